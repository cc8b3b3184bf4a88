// Graph algorithms over a compact adjacency (CSR) form of an edge list. Standalone C++17, no
// DuckDB: the table function of graph_functions.cpp reads the edges and hands them here.
//
// Conventions (those of the usual graph libraries):
// - Nodes are 0..n-1. An undirected edge u-v is adjacent both ways; a self-loop counts twice in
//   an undirected degree and once in each of the in- and out-degree of a directed one.
// - Without an aggregator parallel edges stay apart (a multigraph): each counts in degrees and
//   edge counts. With one, the edges between one ordered pair (an unordered pair when the graph
//   is undirected) merge into one edge whose weight is the aggregate of theirs.
// - An unweighted graph reads every edge's weight as 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace graph {

class GraphError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

enum class Aggregator { None, Sum, Max, Min, Mean };

// The aggregator named by the library ("" for none); throws GraphError for another name.
Aggregator ParseAggregator(const std::string &name);

struct EdgeList {
	std::vector<uint32_t> src;
	std::vector<uint32_t> dst;
	// One weight per edge; empty when the graph is unweighted.
	std::vector<double> weight;
};

// A compressed sparse row adjacency: the entries of row u are [offsets[u], offsets[u + 1]).
struct Adjacency {
	std::vector<size_t> offsets;
	std::vector<uint32_t> targets;
	std::vector<double> weights;

	size_t Begin(uint32_t u) const {
		return offsets[u];
	}
	size_t End(uint32_t u) const {
		return offsets[u + 1];
	}
};

class Graph {
public:
	static Graph Build(uint32_t num_nodes, const EdgeList &edges, bool directed, bool weighted, Aggregator aggregator);

	uint32_t num_nodes = 0;
	// Edges after parallel edges were merged (when an aggregator asks for it).
	size_t num_edges = 0;
	bool directed = false;

	// Edges leaving and entering each node, one entry per edge (parallel edges repeat). For an
	// undirected graph both hold every edge both ways (a self-loop once).
	Adjacency out;
	Adjacency in;
	// Distinct successors, predecessors and neighbours (either direction) of each node, sorted;
	// a node with a self-loop is its own neighbour.
	Adjacency succ;
	Adjacency pred;
	Adjacency nbr;

	std::vector<int64_t> in_degree;
	std::vector<int64_t> out_degree;
	std::vector<int64_t> degree;
	std::vector<double> weighted_in_degree;
	std::vector<double> weighted_out_degree;
	std::vector<double> weighted_degree;

	// Whether v is a distinct neighbour of u (binary search in nbr).
	bool Adjacent(uint32_t u, uint32_t v) const;
};

constexpr double kUnreached = -1.0;

// Hop counts (unweighted) or shortest path lengths (weighted, Dijkstra) from `source` along the
// edges' direction, or against it when `reverse`; kUnreached where no path leads. A negative
// weight is refused.
std::vector<double> Distances(const Graph &g, uint32_t source, bool weighted, bool reverse);
// Nodes reachable from `source` (itself included) along the direction, or against it.
std::vector<uint32_t> Reachable(const Graph &g, uint32_t source, bool reverse);

// Weakly connected components: for each node, the smallest node index of its component.
std::vector<uint32_t> WeakComponents(const Graph &g);
bool IsConnected(const Graph &g);
// Directed: no directed cycle (a self-loop is one). Undirected: a forest (a self-loop or two
// parallel edges make a cycle).
bool IsAcyclic(const Graph &g);
// Bounds on the longest shortest path (in hops, along the direction) between two nodes joined by
// a path; exact (lower == upper) on graphs small enough to search from every node.
void DiameterRange(const Graph &g, int64_t *lower, int64_t *upper);

// Triangles of the underlying undirected simple graph (direction, self-loops and parallel
// edges ignored). Calls visit(a, b, c) once per triangle with a < b < c.
template <class Visit>
void ForEachTriangle(const Graph &g, Visit visit) {
	for (uint32_t a = 0; a < g.num_nodes; a++) {
		for (size_t i = g.nbr.Begin(a); i < g.nbr.End(a); i++) {
			uint32_t b = g.nbr.targets[i];
			if (b <= a) {
				continue;
			}
			// The common neighbours c > b of a and b: a merge of two sorted lists.
			size_t x = g.nbr.Begin(a), xe = g.nbr.End(a);
			size_t y = g.nbr.Begin(b), ye = g.nbr.End(b);
			while (x < xe && y < ye) {
				uint32_t p = g.nbr.targets[x], q = g.nbr.targets[y];
				if (p < q) {
					x++;
				} else if (q < p) {
					y++;
				} else {
					if (p > b) {
						visit(a, b, p);
					}
					x++;
					y++;
				}
			}
		}
	}
}
std::vector<int64_t> TriangleCounts(const Graph &g);
// The local clustering coefficient of every node on the underlying undirected simple graph.
std::vector<double> Clustering(const Graph &g);

// Neighbours of both u and v other than u and v themselves, sorted.
std::vector<uint32_t> CommonNeighbors(const Graph &g, uint32_t u, uint32_t v);
double Jaccard(const Graph &g, uint32_t u, uint32_t v);
double Cosine(const Graph &g, uint32_t u, uint32_t v);
double AdamicAdar(const Graph &g, uint32_t u, uint32_t v);
double PreferentialAttachment(const Graph &g, uint32_t u, uint32_t v);

} // namespace graph
} // namespace vesk
