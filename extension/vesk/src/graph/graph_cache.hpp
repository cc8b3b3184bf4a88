// The per-database cache of built graphs. An entry is the node index and adjacency read for one
// graph description (the statements that read its nodes and edges, the direction, the weight and
// the aggregator), kept with the fingerprint of the stored rows it was read from. A lookup hands
// an entry out only when the caller's fingerprint of the current rows is the same, so any write
// to a table the graph reads -- through the library, raw SQL or another connection -- makes the
// next lookup miss. Least recently used entries go first, once there are more than `capacity`
// or their nodes and edges together pass `budget` (the newest entry is always kept). An entry
// checked at a count of the database's writes is handed out without a fingerprint while that
// count stands (FindUnchecked).
//
// The cache also keeps the succession of warm calls (Succeed, NoteTrusted): DuckDB numbers every
// statement of a database, whatever connection runs it, from one counter (`current_query_id()`)
// and every transaction from another (`txid_current()`). A call whose count of writes was trusted
// (every open connection was one the engine knows) leaves its statement's numbers; a call whose
// statement is numbered right after them (one more of each, past the engine's own reads in
// between) knows that nobody began a statement since, so no connection the engine does not know
// could have written, and needs no count of open connections.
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

	// DuckDB's transaction and statement numbers of a caller's statement.
	struct StatementNumbers {
		int64_t transaction = 0;
		int64_t statement = 0;
	};
	// True when `numbers` come right after those of the last trusted call (NoteTrusted), past the
	// engine's reads it noted, at the same count of writes; they then become the last trusted
	// call's, with no reads after them.
	bool Succeed(const StatementNumbers &numbers, uint64_t writes);
	// The call numbered `numbers` trusted the count `writes`; the engine then ran `transactions`
	// transactions and `statements` statements of its own for it.
	void NoteTrusted(const StatementNumbers &numbers, uint64_t writes, uint64_t transactions, uint64_t statements);
	// No call to succeed (the engine ran reads it did not count, or the count was not trusted).
	void ForgetSuccession();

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
	struct Succession {
		StatementNumbers numbers;
		uint64_t writes = 0;
		uint64_t transactions = 0;
		uint64_t statements = 0;
	};
	std::optional<Succession> last_trusted_;
};

} // namespace graph
} // namespace vesk
