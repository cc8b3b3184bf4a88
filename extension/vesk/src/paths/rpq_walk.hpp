// The walk of a regular path query over a graph of labelled edges: breadth first over the product
// of the graph and the pattern's automaton, with the selector deciding which paths each (start,
// end) pair keeps and the restrictor deciding which extensions of a path are allowed.
//
// Nodes are dense indexes 0..node_count-1 and labels indexes into the pattern's label list.
//
// Pure logic: no DuckDB API here.
#pragma once

#include "paths/rpq_automaton.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace paths {

class WalkError : public std::runtime_error {
public:
	explicit WalkError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class Selector {
	Any,             // one path per pair (a shortest one)
	AnyK,            // up to k paths per pair
	AnyShortest,     // one shortest path per pair
	AllShortest,     // every shortest path per pair
	Reachable,       // one row per reachable pair, with the shortest length and no path
	ShortestK,       // the k shortest paths per pair
	ShortestKGroups, // every path whose length is among the k shortest lengths of its pair
	AllPaths,        // every path (the rows of a path walk; the pattern or restrictor must bound it)
};

enum class Restrictor {
	Walk,    // nodes and edges may repeat
	Trail,   // no edge repeats
	Simple,  // no node repeats, except that the last node may be the start node
	Acyclic, // no node repeats
};

// Parses a selector or restrictor name (exact, case-sensitive); throws WalkError naming the choices.
Selector ParseSelector(const std::string &name);
Restrictor ParseRestrictor(const std::string &name);
// Whether the selector needs k >= 1.
bool SelectorTakesK(Selector selector);

// Edges out of each node, sorted by (label, target), duplicates dropped.
struct Graph {
	int32_t node_count = 0;
	std::vector<int64_t> offsets; // node_count + 1 entries
	std::vector<int32_t> labels;
	std::vector<int32_t> targets;
};

struct EdgeTriple {
	int32_t source;
	int32_t label;
	int32_t target;
};

// Throws WalkError for an edge whose node or label is out of range.
Graph BuildGraph(int32_t node_count, int32_t label_count, std::vector<EdgeTriple> edges);
// The same from parallel arrays of `count` edges; an edge with a negative source or target (an end
// that holds no node) is left out.
Graph BuildGraph(int32_t node_count, int32_t label_count, const int32_t *sources, const int32_t *targets,
                 const int32_t *labels, size_t count);

struct FoundPath {
	int64_t path_id = 0;
	int32_t source = 0;
	int32_t target = 0;
	int64_t length = 0;
	// Empty under REACHABLE (no path is built).
	std::vector<int32_t> nodes;
	std::vector<int32_t> labels;
	bool has_path = true;
	// SHORTEST_K_GROUPS only (0 otherwise): the 1-based length group and the rank within the pair.
	int64_t group = 0;
	int64_t rank = 0;
};

struct WalkLimits {
	// Partial paths kept while walking from one start, and paths returned in all.
	size_t max_partial_paths = 20000000;
	size_t max_paths = 20000000;
	// Bytes the paths found and the partial paths kept may take, and the memory_limit it was
	// derived from (for the message).
	size_t max_bytes = SIZE_MAX;
	size_t memory_limit = 0;
};

struct WalkRequest {
	Selector selector = Selector::AnyShortest;
	int64_t k = 0;
	Restrictor restrictor = Restrictor::Walk;
	std::vector<int32_t> starts;
	WalkLimits limits;
};

// Runs the walk from each start in order (a start given twice walks once) and returns the paths,
// numbered from 1 in the order found: by start, then by length, then by the order of the edges
// (ANY, ANY_SHORTEST and REACHABLE under WALK: by start, then by length, then by end node).
std::vector<FoundPath> RunWalk(const Graph &graph, const Automaton &automaton, const WalkRequest &request);

// The edges as parallel arrays; an edge with a negative source or target is left out.
struct EdgeList {
	int32_t node_count = 0;
	int32_t label_count = 0;
	const int32_t *sources = nullptr;
	const int32_t *targets = nullptr;
	const int32_t *labels = nullptr;
	size_t count = 0;
};

// The same from the edge arrays: the adjacency is built only when the walk needs it.
std::vector<FoundPath> RunWalk(const EdgeList &edges, const Automaton &automaton, const WalkRequest &request);

} // namespace paths
} // namespace vesk
