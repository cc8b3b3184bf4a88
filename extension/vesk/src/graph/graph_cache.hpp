// The per-database cache of built graphs. An entry is the node index and adjacency read for one
// graph description (the statements that read its nodes and edges, the direction, the weight and
// the aggregator), kept with the fingerprint of the stored rows it was read from. A lookup hands
// an entry out only when the caller's fingerprint of the current rows is the same, so any write
// to a table the graph reads -- through the library, raw SQL or another connection -- makes the
// next lookup miss. Least recently used entries go first, once there are more than `capacity`
// or their nodes and edges together pass `budget` (the newest entry is always kept). An entry
// checked at a count of the database's writes is handed out without a fingerprint while that
// count stands (FindUnchecked).
// Thread-safe; standalone C++17.
#pragma once

#include "graph_algorithms.hpp"
#include "node_index.hpp"

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vesk {
namespace graph {

struct BuiltGraph {
	NodeIndex nodes;
	Graph graph;
};

class GraphCache {
public:
	explicit GraphCache(size_t capacity = 4, size_t budget = size_t(1) << 24) : capacity_(capacity), budget_(budget) {
	}

	// The entry of `key` when it was read from rows with this fingerprint; otherwise null (and
	// an entry under `key` with another fingerprint is dropped). A hit is marked as checked at
	// `writes` (see FindUnchecked).
	std::shared_ptr<const BuiltGraph> Find(const std::string &key, const std::string &fingerprint,
	                                       std::optional<uint64_t> writes = std::nullopt);
	// The entry described by `description` (the graph's description before its column types
	// are probed) when its rows were last checked at this count of the database's writes: no
	// write was counted since, so the rows are the ones it was read from. Otherwise null.
	std::shared_ptr<const BuiltGraph> FindUnchecked(const std::string &description, uint64_t writes);
	// Keeps `graph` under `key`, replacing what was there; `writes` is the count of writes at
	// which its rows were read (none when writes could not be counted).
	void Put(const std::string &key, const std::string &fingerprint, std::shared_ptr<const BuiltGraph> graph,
	         const std::string &description = std::string(), std::optional<uint64_t> writes = std::nullopt);
	size_t Size() const;

private:
	struct Entry {
		std::string key;
		std::string fingerprint;
		std::shared_ptr<const BuiltGraph> graph;
		std::string description;
		std::optional<uint64_t> checked_at;
	};
	mutable std::mutex mutex_;
	size_t capacity_;
	size_t budget_;
	// Most recently used first.
	std::list<Entry> entries_;
};

} // namespace graph
} // namespace vesk
