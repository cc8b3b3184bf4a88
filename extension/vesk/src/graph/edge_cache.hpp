// The per-database cache of graph edges that the fact loaders keep current and the graph
// algorithms read: for each edge table and (from column, to column) pair, the edges in the
// order they were added. Values are kept as text. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vesk {
namespace graph {

struct EdgeSetKey {
	std::string table;
	std::string from_column;
	std::string to_column;

	bool operator<(const EdgeSetKey &other) const {
		return std::tie(table, from_column, to_column) < std::tie(other.table, other.from_column, other.to_column);
	}
};

using Edge = std::pair<std::string, std::string>;

class EdgeCache {
public:
	// Appends one edge; an edge added twice is held twice.
	void Add(const EdgeSetKey &key, std::string from, std::string to);
	// A copy of the edges of one key, in the order they were added (empty when none).
	std::vector<Edge> Edges(const EdgeSetKey &key) const;

private:
	mutable std::mutex mutex_;
	std::map<EdgeSetKey, std::vector<Edge>> edges_;
};

} // namespace graph
} // namespace vesk
