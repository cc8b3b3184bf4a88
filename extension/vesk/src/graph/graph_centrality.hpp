// Centralities over the CSR graph of graph_algorithms.hpp. Standalone C++17, no DuckDB.
//
// Each follows the common published definition, as the usual graph libraries compute it:
// - PageRank (Page, Brin, Motwani, Winograd 1999): power iteration from the uniform vector;
//   each node passes damping * its score along its out-edges in proportion to their weights; the
//   score of dangling nodes (no out-weight) is spread uniformly over all nodes, and (1 - damping)
//   teleports uniformly. Stops when the L1 change is below n * tolerance.
// - Eigenvector centrality (Bonacich 1972): power iteration on (A + I) with A^T for a directed
//   graph (a node is central when central nodes point at it), L2-normalised each step, from the
//   uniform vector; stops when the L1 change is below n * tolerance.
// - Betweenness centrality (Brandes 2001): shortest paths along the direction (hops, or edge
//   weights on a weighted graph), parallel edges counted once at their smallest weight; edges of
//   weight 0 may tie paths, but not form a cycle (refused);
//   normalised by 1 / ((n - 1)(n - 2)). Exact from every source when n <= num_pivots, otherwise
//   from num_pivots sources drawn with a fixed seed and scaled by n / num_pivots.
#pragma once

#include "graph/graph_algorithms.hpp"

namespace vesk {
namespace graph {

// How an iterative algorithm ended.
struct IterationInfo {
	int64_t iterations = 0;
	bool converged = false;
	double last_change = 0.0;
};

std::vector<double> PageRank(const Graph &g, double damping, double tolerance, int64_t max_iter,
                             IterationInfo *info = nullptr);
std::vector<double> EigenvectorCentrality(const Graph &g, double tolerance, int64_t max_iter,
                                          IterationInfo *info = nullptr);
std::vector<double> BetweennessCentrality(const Graph &g, bool weighted, int64_t num_pivots);

} // namespace graph
} // namespace vesk
