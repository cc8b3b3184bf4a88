// Community detection over the CSR graph of graph_algorithms.hpp. Standalone C++17, no DuckDB.
//
// Every algorithm here reads the graph as undirected and weighted: the weight between u and v is
// the sum of the weights of all edges joining them in either direction, and a self-loop of
// weight w adds 2w to its node's degree (the usual modularity convention). Labels are numbered
// 0, 1, ... in the order of each community's first node.
// - Label propagation (Raghavan, Albert, Kumara 2007): asynchronous sweeps in a seeded random
//   order; a node takes the label of largest total weight among its neighbours, ties broken by
//   the seeded generator, keeping its own label when that is among the best.
// - Louvain (Blondel, Guillaume, Lambiotte, Lefebvre 2008): local moving in a seeded random order,
//   then aggregation of communities into nodes, level after level.
// - Leiden (Traag, Waltman, van Eck 2019) with modularity and a resolution, as published: fast
//   local moving, refinement into well-connected sub-communities (random merges weighted by
//   exp(gain / 0.01)), aggregation of the refined partition with each aggregate node starting in
//   its community; the whole run is repeated from the partition found until one changes nothing.
//   Visit orders and merges draw from a generator seeded by `seed`: the same graph and seed give
//   the same labels. Every community returned is connected.
// - Infomap (Rosvall, Bergstrom 2008): the two-level map equation, minimised by the same local
//   moving and aggregation as Louvain. Undirected: a node's visit rate is its share of the total
//   degree, each direction of an edge carries w / 2m. Directed (edges taken along their
//   direction here): visit rates are PageRank with the teleportation rate, link flow is
//   p_u (1 - rate) w_uv / out_u, and teleportation is not recorded in the exit flows (Lambiotte,
//   Rosvall 2012).
#pragma once

#include "graph/graph_algorithms.hpp"

namespace vesk {
namespace graph {

struct CommunityInfo {
	int64_t levels = 0;
	int64_t sweeps = 0;
	double modularity = 0.0;
	// Infomap: the description length (bits) of the partition found.
	double codelength = 0.0;
};

std::vector<int64_t> LabelPropagation(const Graph &g, int64_t max_sweeps, double sweep_tolerance, uint64_t seed,
                                      CommunityInfo *info = nullptr);
std::vector<int64_t> Louvain(const Graph &g, int64_t max_levels, int64_t max_sweeps, double level_tolerance,
                             double sweep_tolerance, uint64_t seed, CommunityInfo *info = nullptr);
std::vector<int64_t> Leiden(const Graph &g, double resolution, int64_t max_levels, uint64_t seed,
                            int64_t max_iterations, CommunityInfo *info = nullptr);

std::vector<int64_t> Infomap(const Graph &g, int64_t max_levels, int64_t max_sweeps, double level_tolerance,
                             double sweep_tolerance, double teleportation_rate, double visit_rate_tolerance,
                             uint64_t seed, CommunityInfo *info = nullptr);

// Newman's modularity of a labelling (with a resolution), on the undirected reading above.
double Modularity(const Graph &g, const std::vector<int64_t> &labels, double resolution = 1.0);

} // namespace graph
} // namespace vesk
