/*
 * Turns a graph into communities by four methods that share one seeded generator and the habit of
 * starting with each node alone. Label propagation, Louvain and Leiden work on a symmetric
 * weighted copy of the graph, while Infomap works on flows between nodes. Louvain and Infomap
 * alternate local moves with merging communities into nodes of a coarser graph; Leiden refines
 * each partition before merging. A membership vector carries every original node through the
 * levels. Community ids index dense arrays, so they must stay below the node count of the current
 * level and are renumbered before each merge.
 */
#include "graph/graph_community.hpp"

#include "graph/graph_centrality.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vesk {
namespace graph {

namespace {

// A small seeded generator (splitmix64): the same seed gives the same labels on every platform.
struct Random {
	// The whole generator is this one word, so results depend on the exact sequence of draws:
	// adding, dropping or reordering a call changes the labels found for a given seed.
	uint64_t state;
	explicit Random(uint64_t seed) : state(seed) {
	}
	uint64_t Next() {
		uint64_t z = (state += 0x9E3779B97F4A7C15ull);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}
	// Takes the remainder, so the result lies in 0 to bound - 1 (a draw of 17 with bound 5 gives
	// 2). The bound must not be 0.
	uint32_t Below(uint32_t bound) {
		return static_cast<uint32_t>(Next() % bound);
	}
	// Fisher-Yates from the back: slot i - 1 swaps with a random slot at or before it. Written out
	// because the standard does not fix the order std::shuffle produces. Lists of zero or one item
	// draw nothing.
	void Shuffle(std::vector<uint32_t> &items) {
		for (size_t i = items.size(); i > 1; i--) {
			std::swap(items[i - 1], items[Below(static_cast<uint32_t>(i))]);
		}
	}
};

// The undirected weighted reading of a graph (or of an aggregate of one): distinct neighbours
// other than the node itself, the self weight A_uu apart.
struct Weighted {
	uint32_t n = 0;
	// Row u is the range offsets[u] to offsets[u + 1] in targets and weights. Each edge is stored
	// in the rows of both its ends.
	std::vector<size_t> offsets;
	std::vector<uint32_t> targets;
	std::vector<double> weights;
	std::vector<double> self;
	// Row weights plus the self weight, so the degrees add up to total.
	std::vector<double> degree;
	double total = 0.0; // twice the total edge weight
};

// Builds each row by collecting the edges of u, sorting them by neighbour and summing each run of
// equal neighbours. Two directed edges u to v of weight 1 and v to u of weight 2 become one weight
// of 3 in both rows.
Weighted Undirected(const Graph &g) {
	Weighted w;
	w.n = g.num_nodes;
	w.offsets.assign(static_cast<size_t>(w.n) + 1, 0);
	w.self.assign(w.n, 0.0);
	w.degree.assign(w.n, 0.0);
	std::vector<std::pair<uint32_t, double>> row;
	for (uint32_t u = 0; u < w.n; u++) {
		row.clear();
		auto add = [&](const Adjacency &adj) {
			for (size_t i = adj.Begin(u); i < adj.End(u); i++) {
				// A negative weight could make degrees or the total zero or negative, and the gain
				// formulas divide by the total.
				if (adj.weights[i] < 0.0) {
					throw GraphError("vesk: community detection needs non-negative edge weights");
				}
				row.emplace_back(adj.targets[i], adj.weights[i]);
			}
		};
		add(g.out);
		// A directed graph keeps incoming edges apart, so both lists are needed to make the rows
		// symmetric.
		if (g.directed) {
			add(g.in);
		}
		// Pairs sort by neighbour and then by weight, so parallel edges are always summed in the
		// same order and the rounding does not depend on the input order.
		std::sort(row.begin(), row.end());
		for (size_t i = 0; i < row.size();) {
			uint32_t v = row[i].first;
			double sum = 0.0;
			for (; i < row.size() && row[i].first == v; i++) {
				sum += row[i].second;
			}
			if (v == u) {
				// Directed: the loop came once out and once in; undirected: once.
				w.self[u] = g.directed ? sum : 2.0 * sum;
			} else {
				w.targets.push_back(v);
				w.weights.push_back(sum);
				w.degree[u] += sum;
			}
		}
		// Must follow the loop over the row, since only then is the self weight known.
		w.degree[u] += w.self[u];
		w.offsets[u + 1] = w.targets.size();
		w.total += w.degree[u];
	}
	return w;
}

// Renumbers community ids 0, 1, ... in the order of first appearance; returns their number.
uint32_t Renumber(std::vector<uint32_t> &comm) {
	std::vector<uint32_t> map(comm.size(), UINT32_MAX);
	uint32_t next = 0;
	for (auto &c : comm) {
		if (map[c] == UINT32_MAX) {
			map[c] = next++;
		}
		c = map[c];
	}
	return next;
}

// Communities become nodes: weights between them add up, those inside become the self weight.
Weighted Aggregate(const Weighted &g, const std::vector<uint32_t> &comm, uint32_t k) {
	std::vector<std::vector<uint32_t>> members(k);
	for (uint32_t u = 0; u < g.n; u++) {
		members[comm[u]].push_back(u);
	}
	Weighted a;
	a.n = k;
	a.offsets.assign(static_cast<size_t>(k) + 1, 0);
	a.self.assign(k, 0.0);
	a.degree.assign(k, 0.0);
	a.total = g.total;
	std::vector<double> acc(k, 0.0);
	std::vector<uint32_t> touched;
	for (uint32_t c = 0; c < k; c++) {
		touched.clear();
		for (uint32_t u : members[c]) {
			a.self[c] += g.self[u];
			a.degree[c] += g.degree[u];
			for (size_t i = g.offsets[u]; i < g.offsets[u + 1]; i++) {
				uint32_t d = comm[g.targets[i]];
				if (d == c) {
					// An inner edge is met from both ends and so counts twice, as a self weight
					// should. Two nodes joined by weight 1 merge into a node of self weight 2 and
					// degree 2.
					a.self[c] += g.weights[i];
				} else {
					if (acc[d] == 0.0) {
						touched.push_back(d);
					}
					acc[d] += g.weights[i];
				}
			}
		}
		// Sorted so the rows of the coarse graph do not depend on the order in which neighbours
		// were met.
		std::sort(touched.begin(), touched.end());
		for (uint32_t d : touched) {
			a.targets.push_back(d);
			a.weights.push_back(acc[d]);
			// Clearing only the touched entries leaves the array zero for the next community
			// without a pass over all k.
			acc[d] = 0.0;
		}
		a.offsets[c + 1] = a.targets.size();
	}
	return a;
}

// Sums, per community, the share of weight inside it minus resolution times the square of its
// share of the degrees. Two triangles joined by one edge have total 14, inside 6 and degree 7
// each, so q = 2 * (6/14 - 1/4), about 0.357. Ids must be below g.n; unused ids add 0.
double WeightedModularity(const Weighted &g, const std::vector<uint32_t> &comm, double resolution) {
	// Without any weight the shares would divide by zero, so the score is defined as 0.
	if (g.total <= 0.0) {
		return 0.0;
	}
	std::vector<double> inside(g.n, 0.0), tot(g.n, 0.0);
	for (uint32_t u = 0; u < g.n; u++) {
		inside[comm[u]] += g.self[u];
		tot[comm[u]] += g.degree[u];
		for (size_t i = g.offsets[u]; i < g.offsets[u + 1]; i++) {
			if (comm[g.targets[i]] == comm[u]) {
				inside[comm[u]] += g.weights[i];
			}
		}
	}
	double q = 0.0;
	for (uint32_t c = 0; c < g.n; c++) {
		q += inside[c] / g.total - resolution * (tot[c] / g.total) * (tot[c] / g.total);
	}
	return q;
}

// The weights from u to each neighbouring community, gathered in a dense array.
struct NeighbourWeights {
	std::vector<double> weight;
	// Kept apart from the weight so that a community reached only through edges of weight 0 is
	// still listed, and listed once.
	std::vector<bool> seen;
	std::vector<uint32_t> touched;

	explicit NeighbourWeights(uint32_t n) : weight(n, 0.0), seen(n, false) {
	}
	// Fills weight for the communities around u and lists them in touched, in the order of first
	// meeting. The node's self weight is left out, as it is the same wherever u goes. The result
	// holds until the next Gather or Clear.
	void Gather(const Weighted &g, uint32_t u, const std::vector<uint32_t> &comm) {
		Clear();
		for (size_t i = g.offsets[u]; i < g.offsets[u + 1]; i++) {
			uint32_t c = comm[g.targets[i]];
			if (!seen[c]) {
				seen[c] = true;
				touched.push_back(c);
			}
			weight[c] += g.weights[i];
		}
	}
	// Resets just the listed entries, so a gather costs as much as the node has neighbours and not
	// as much as the graph has nodes.
	void Clear() {
		for (uint32_t c : touched) {
			weight[c] = 0.0;
			seen[c] = false;
		}
		touched.clear();
	}
};

// Works on a copy and numbers the communities by their first node, so equal partitions give equal
// label vectors whatever ids were used inside.
std::vector<int64_t> Labels(const std::vector<uint32_t> &comm) {
	std::vector<uint32_t> renumbered = comm;
	Renumber(renumbered);
	return std::vector<int64_t>(renumbered.begin(), renumbered.end());
}

void CheckAtLeastOne(int64_t value, const char *name) {
	if (value < 1) {
		throw GraphError(std::string("vesk: ") + name + " must be at least 1");
	}
}

void CheckSweeps(int64_t max_sweeps, double tolerance) {
	CheckAtLeastOne(max_sweeps, "max_sweeps");
	// Written as a negated comparison so that NaN is refused too.
	if (!(tolerance >= 0.0)) {
		throw GraphError("vesk: sweep_tolerance must be a non-negative number");
	}
}

// Louvain's local moving: each node, in a seeded random order, joins the neighbouring community
// of largest modularity gain. Returns whether any node moved.
bool LocalMoving(const Weighted &g, std::vector<uint32_t> &comm, double resolution, Random &rng, int64_t max_sweeps,
                 double sweep_tolerance, int64_t *sweeps) {
	// Degrees double as community totals, which holds only while each node is alone under its own
	// index; callers must pass comm as 0, 1, 2 and so on. The graph's total must be above 0.
	std::vector<double> tot(g.degree);
	std::vector<uint32_t> order(g.n);
	std::iota(order.begin(), order.end(), 0u);
	rng.Shuffle(order);
	NeighbourWeights nw(g.n);
	bool moved = false;
	double q = WeightedModularity(g, comm, resolution);
	for (int64_t sweep = 0; sweep < max_sweeps; sweep++) {
		(*sweeps)++;
		bool any = false;
		for (uint32_t u : order) {
			uint32_t own = comm[u];
			double k = g.degree[u];
			nw.Gather(g, u, comm);
			// The node leaves first, so its own community is judged by the same formula as the
			// others, without u in it.
			tot[own] -= k;
			uint32_t best = own;
			// The gain leaves out the terms common to all choices and the factor 2 / total. With
			// weight 1 towards a community of degree 4, k = 2, total 14 and resolution 1, it is 1
			// - 8/14, about 0.43.
			double best_gain = nw.weight[own] - resolution * tot[own] * k / g.total;
			for (uint32_t c : nw.touched) {
				double gain = nw.weight[c] - resolution * tot[c] * k / g.total;
				// Strictly greater, so a tie keeps the node where it is and nodes do not swap back
				// and forth between equal choices.
				if (gain > best_gain) {
					best = c;
					best_gain = gain;
				}
			}
			tot[best] += k;
			if (best != own) {
				comm[u] = best;
				any = moved = true;
			}
		}
		nw.Clear();
		double after = WeightedModularity(g, comm, resolution);
		// The tolerance is measured in modularity gained over the whole sweep. The moves of a
		// sweep that gained too little are kept.
		if (!any || after - q < sweep_tolerance) {
			break;
		}
		q = after;
	}
	return moved;
}

} // namespace

// Needs one label per node, each from 0 to the number of labels minus 1, because Renumber uses
// them as indexes.
double Modularity(const Graph &g, const std::vector<int64_t> &labels, double resolution) {
	Weighted w = Undirected(g);
	std::vector<uint32_t> comm(labels.begin(), labels.end());
	Renumber(comm);
	return WeightedModularity(w, comm, resolution);
}

// Labels change in place, so nodes later in a sweep already see the new labels of earlier ones.
// Counts are added to whatever info already holds.
std::vector<int64_t> LabelPropagation(const Graph &g, int64_t max_sweeps, double sweep_tolerance, uint64_t seed,
                                      CommunityInfo *info) {
	CheckSweeps(max_sweeps, sweep_tolerance);
	CommunityInfo local;
	CommunityInfo &out = info ? *info : local;
	Weighted w = Undirected(g);
	std::vector<uint32_t> label(w.n);
	std::iota(label.begin(), label.end(), 0u);
	std::vector<uint32_t> order(label);
	Random rng(seed);
	NeighbourWeights nw(w.n);
	std::vector<uint32_t> best;
	for (int64_t sweep = 0; sweep < max_sweeps; sweep++) {
		out.sweeps++;
		// Shuffles the previous order again, so each sweep visits the nodes differently.
		rng.Shuffle(order);
		size_t changed = 0;
		for (uint32_t u : order) {
			nw.Gather(w, u, label);
			// A node with no neighbours keeps its own label and ends as a community of one.
			if (nw.touched.empty()) {
				continue;
			}
			double top = 0.0;
			for (uint32_t c : nw.touched) {
				top = std::max(top, nw.weight[c]);
			}
			best.clear();
			for (uint32_t c : nw.touched) {
				// The small relative slack treats sums that differ only by rounding as tied; an
				// exact comparison would let rounding pick the winner.
				if (nw.weight[c] >= top * (1.0 - 1e-12)) {
					best.push_back(c);
				}
			}
			if (std::find(best.begin(), best.end(), label[u]) != best.end()) {
				continue;
			}
			// With the candidates sorted, the draw depends on the set of tied labels and not on
			// the order in which neighbours were met.
			std::sort(best.begin(), best.end());
			label[u] = best[rng.Below(static_cast<uint32_t>(best.size()))];
			changed++;
		}
		// Stops once few enough labels change: with 1000 nodes and a tolerance of 0.01, a sweep
		// that changes 9 is the last one.
		if (changed == 0 || static_cast<double>(changed) < sweep_tolerance * static_cast<double>(w.n)) {
			break;
		}
	}
	out.modularity = WeightedModularity(w, label, 1.0);
	return Labels(label);
}

// Each level moves nodes, folds the result into membership and merges communities into the nodes
// of the next level. Modularity is always taken at resolution 1.
std::vector<int64_t> Louvain(const Graph &g, int64_t max_levels, int64_t max_sweeps, double level_tolerance,
                             double sweep_tolerance, uint64_t seed, CommunityInfo *info) {
	CheckSweeps(max_sweeps, sweep_tolerance);
	CheckAtLeastOne(max_levels, "max_levels");
	CommunityInfo local;
	CommunityInfo &out = info ? *info : local;
	Weighted level = Undirected(g);
	std::vector<uint32_t> membership(level.n);
	std::iota(membership.begin(), membership.end(), 0u);
	Random rng(seed);
	double q = WeightedModularity(level, membership, 1.0);
	out.modularity = q;
	// Returns before the local moves, which divide by the total; every node stays alone.
	if (level.total <= 0.0) {
		return Labels(membership);
	}
	for (int64_t l = 0; l < max_levels; l++) {
		std::vector<uint32_t> comm(level.n);
		std::iota(comm.begin(), comm.end(), 0u);
		if (!LocalMoving(level, comm, 1.0, rng, max_sweeps, sweep_tolerance, &out.sweeps)) {
			break;
		}
		out.levels++;
		uint32_t k = Renumber(comm);
		for (auto &m : membership) {
			// membership holds the current level's node for each original node. If node 5 sits in
			// node 2 of this level and node 2 joins community 0, node 5 now maps to 0.
			m = comm[m];
		}
		// Must come before the merge, as comm refers to the nodes of the present level. The value
		// equals the modularity on the original graph.
		double after = WeightedModularity(level, comm, 1.0);
		level = Aggregate(level, comm, k);
		out.modularity = after;
		// The level that gains too little is already folded into membership, so it is kept.
		if (after - q < level_tolerance) {
			break;
		}
		q = after;
	}
	return Labels(membership);
}

namespace {

// Leiden's fast local moving: a queue of the nodes in a seeded random order; a node joins the
// neighbouring (or an empty) community of largest gain, and its neighbours outside that community
// are queued again. Returns whether any node moved.
bool FastLocalMoving(const Weighted &g, std::vector<uint32_t> &part, double resolution, Random &random) {
	std::vector<double> tot(g.n, 0.0);
	std::vector<uint32_t> size(g.n, 0);
	for (uint32_t u = 0; u < g.n; u++) {
		tot[part[u]] += g.degree[u];
		size[part[u]]++;
	}
	std::vector<uint32_t> empty;
	// Filled from the highest id down, so the smallest empty id is taken first.
	for (uint32_t c = g.n; c-- > 0;) {
		if (size[c] == 0) {
			empty.push_back(c);
		}
	}
	std::vector<uint32_t> queue(g.n);
	std::iota(queue.begin(), queue.end(), 0u);
	random.Shuffle(queue);
	std::vector<bool> queued(g.n, true);
	NeighbourWeights nw(g.n);
	bool moved = false;
	for (size_t head = 0; head < queue.size(); head++) {
		uint32_t u = queue[head];
		// Cleared on leaving the queue so that a later move of a neighbour can queue the node
		// again; the flag keeps a node from waiting twice.
		queued[u] = false;
		uint32_t own = part[u];
		double k = g.degree[u];
		nw.Gather(g, u, part);
		tot[own] -= k;
		size[own]--;
		uint32_t best = own;
		double best_gain = nw.weight[own] - resolution * tot[own] * k / g.total;
		for (uint32_t c : nw.touched) {
			double gain = nw.weight[c] - resolution * tot[c] * k / g.total;
			// On equal gain the lower id wins among other communities, but a tie with the own
			// community means staying.
			if (gain > best_gain || (gain == best_gain && c < best && best != own)) {
				best = c;
				best_gain = gain;
			}
		}
		// An empty community has gain 0, so it wins when every other choice is negative. If the
		// node was not alone, the other n - 1 nodes fill at most n - 1 communities, so an empty
		// one exists. A node already alone gains nothing by moving to another empty id.
		if (size[own] > 0 && 0.0 > best_gain) {
			best = empty.back();
			empty.pop_back();
		}
		tot[best] += k;
		size[best]++;
		if (size[own] == 0 && best != own) {
			empty.push_back(own);
		}
		if (best != own) {
			moved = true;
			part[u] = best;
			// Neighbours in the new community are skipped, since the move only strengthened their
			// tie to it; the others may now prefer a different place.
			for (size_t i = g.offsets[u]; i < g.offsets[u + 1]; i++) {
				uint32_t v = g.targets[i];
				if (!queued[v] && part[v] != best) {
					queued[v] = true;
					queue.push_back(v);
				}
			}
		}
	}
	return moved;
}

// Randomness of the refinement's merges (theta of the publication, in units of edge weight).
constexpr double kRefineTheta = 0.01;

// Leiden's refinement, as published: inside each community of `part`, every node starts alone;
// the nodes are visited in a seeded random order, and a node still alone that is well connected to
// the rest of its community joins a well-connected sub-community of the same community, chosen
// at random with weight exp(gain / theta) among those whose merge does not lower the quality
// (or stays alone when none does). Returns the refined partition (ids are node indices).
std::vector<uint32_t> Refine(const Weighted &g, const std::vector<uint32_t> &part, double resolution,
                             Random &random) {
	std::vector<uint32_t> refined(g.n);
	std::iota(refined.begin(), refined.end(), 0u);
	std::vector<double> part_tot(g.n, 0.0);
	for (uint32_t u = 0; u < g.n; u++) {
		part_tot[part[u]] += g.degree[u];
	}
	// Weight from each sub-community to the rest of its community; its degree; its size.
	std::vector<double> external(g.n, 0.0), tot(g.degree);
	std::vector<uint32_t> size(g.n, 1);
	for (uint32_t u = 0; u < g.n; u++) {
		for (size_t i = g.offsets[u]; i < g.offsets[u + 1]; i++) {
			if (part[g.targets[i]] == part[u]) {
				external[u] += g.weights[i];
			}
		}
	}
	std::vector<uint32_t> order(g.n);
	std::iota(order.begin(), order.end(), 0u);
	random.Shuffle(order);
	NeighbourWeights nw(g.n);
	std::vector<uint32_t> candidates;
	std::vector<double> gains;
	for (uint32_t v : order) {
		// Another node has already joined this one, and moving it away could split that
		// sub-community. Only single nodes move, each at most once.
		if (size[refined[v]] != 1) {
			continue;
		}
		double k = g.degree[v];
		double s_tot = part_tot[part[v]];
		double to_rest = external[v];
		// Well connected means that the weight to the rest of the community is at least what the
		// degrees lead one to expect, scaled by the resolution.
		if (to_rest < resolution * k * (s_tot - k) / g.total) {
			continue;
		}
		nw.Clear();
		for (size_t i = g.offsets[v]; i < g.offsets[v + 1]; i++) {
			uint32_t t = g.targets[i];
			// Gathers by hand instead of through Gather, because only neighbours in the same
			// community may count; merges therefore never cross its border.
			if (part[t] != part[v]) {
				continue;
			}
			uint32_t c = refined[t];
			if (!nw.seen[c]) {
				nw.seen[c] = true;
				nw.touched.push_back(c);
			}
			nw.weight[c] += g.weights[i];
		}
		candidates.clear();
		gains.clear();
		double top = 0.0;
		for (uint32_t c : nw.touched) {
			if (c == refined[v] || external[c] < resolution * tot[c] * (s_tot - tot[c]) / g.total) {
				continue;
			}
			double gain = nw.weight[c] - resolution * tot[c] * k / g.total;
			if (gain >= 0.0) {
				candidates.push_back(c);
				gains.push_back(gain);
				top = std::max(top, gain);
			}
		}
		if (candidates.empty()) {
			continue;
		}
		double sum = 0.0;
		for (double &gain : gains) {
			// Subtracting the top gain makes the largest exponent 0, so exp cannot overflow and
			// the sum is at least 1. A gain 0.02 below the top gets weight exp(-2), about 0.14,
			// against 1 for the top.
			gain = std::exp((gain - top) / kRefineTheta);
			sum += gain;
		}
		// The shift keeps 53 bits, which a double holds exactly; dividing by 2^53 gives a number
		// from 0 up to but not including 1, then stretched to the sum of the weights.
		double draw = static_cast<double>(random.Next() >> 11) * (1.0 / 9007199254740992.0) * sum;
		// The last candidate is the fallback in case rounding in the subtractions leaves the draw
		// past every weight.
		size_t pick = candidates.size() - 1;
		for (size_t i = 0; i < candidates.size(); i++) {
			if (draw < gains[i]) {
				pick = i;
				break;
			}
			draw -= gains[i];
		}
		uint32_t best = candidates[pick];
		uint32_t own = refined[v];
		size[own] = 0;
		tot[own] = 0.0;
		refined[v] = best;
		// The edges between v and the sub-community stop being external on both sides, hence
		// twice. With external 3, to_rest 2 and 1.5 between them, the new value is 3 + 2 - 3 = 2.
		external[best] += to_rest - 2.0 * nw.weight[best];
		tot[best] += k;
		size[best]++;
	}
	nw.Clear();
	return refined;
}

// One run of Leiden from `start` (a community per node of g): local moving, refinement and
// aggregation of the refined partition, level after level, until a level moves nothing or every
// community is one node. Returns the partition of g's nodes.
std::vector<uint32_t> LeidenRun(const Weighted &g, std::vector<uint32_t> start, double resolution, int64_t max_levels,
                                Random &random, CommunityInfo &out) {
	Weighted level = g;
	std::vector<uint32_t> membership(level.n);
	std::iota(membership.begin(), membership.end(), 0u);
	std::vector<uint32_t> part = std::move(start);
	for (int64_t l = 0; l < max_levels; l++) {
		out.levels++;
		FastLocalMoving(level, part, resolution, random);
		// Gives ids below the number of communities. Refinement only splits communities, so the
		// next level has at least that many nodes and the ids stay valid as indexes there.
		uint32_t communities = Renumber(part);
		if (communities == level.n) {
			break;
		}
		std::vector<uint32_t> refined = Refine(level, part, resolution, random);
		uint32_t k = Renumber(refined);
		// Aggregate the refined partition; each aggregate node starts in its community of `part`.
		std::vector<uint32_t> next_part(k);
		for (uint32_t u = 0; u < level.n; u++) {
			// All nodes of a sub-community share one community in part, so repeated writes to a
			// slot store the same value.
			next_part[refined[u]] = part[u];
		}
		for (auto &m : membership) {
			m = refined[m];
		}
		if (k == level.n) {
			part = next_part;
			break; // the refinement merged nothing: no coarser level to move on
		}
		level = Aggregate(level, refined, k);
		part = next_part;
	}
	std::vector<uint32_t> labels(membership.size());
	for (size_t i = 0; i < membership.size(); i++) {
		labels[i] = part[membership[i]];
	}
	Renumber(labels);
	return labels;
}

} // namespace

// Here sweeps counts the runs and levels adds up the levels of all runs, including a last run that
// is thrown away.
std::vector<int64_t> Leiden(const Graph &g, double resolution, int64_t max_levels, uint64_t seed,
                            int64_t max_iterations, CommunityInfo *info) {
	// The comparison refuses negatives and NaN, the second test infinity; 0 is allowed.
	if (!(resolution >= 0.0) || !std::isfinite(resolution)) {
		throw GraphError("vesk: resolution must be a non-negative number");
	}
	CheckAtLeastOne(max_levels, "max_levels");
	CheckAtLeastOne(max_iterations, "max_iterations");
	CommunityInfo local;
	CommunityInfo &out = info ? *info : local;
	Weighted graph = Undirected(g);
	std::vector<uint32_t> labels(graph.n);
	std::iota(labels.begin(), labels.end(), 0u);
	if (graph.total <= 0.0) {
		return Labels(labels);
	}
	// One generator serves all runs, so each continues the random sequence with new visit orders
	// instead of repeating the last run.
	Random random(seed);
	// Iterated until stable: each run starts from the partition the last one found, and the runs
	// stop when one changes nothing (the partition can only improve from run to run).
	double q = WeightedModularity(graph, labels, resolution);
	for (int64_t it = 0; it < max_iterations; it++) {
		out.sweeps++;
		std::vector<uint32_t> next = LeidenRun(graph, labels, resolution, max_levels, random, out);
		double after = WeightedModularity(graph, next, resolution);
		// Plain equality is enough because both vectors are numbered by first appearance.
		bool same = next == labels;
		// A run that scored lower is dropped, so labels and q still belong to the better
		// partition.
		if (after < q) {
			break;
		}
		labels = std::move(next);
		q = after;
		if (same) {
			break;
		}
	}
	out.modularity = q;
	return Labels(labels);
}

} // namespace graph
} // namespace vesk

namespace vesk {
namespace graph {

namespace {

// Uses the limit value 0 at p = 0, where the logarithm is infinite, and also gives 0 for tiny
// negatives left by rounding. PLogP(0.25) is -0.5.
double PLogP(double p) {
	return p > 0.0 ? p * std::log2(p) : 0.0;
}

// Flow between distinct nodes: for each node, its neighbours with the flow out to and in from them.
struct Flow {
	uint32_t n = 0;
	std::vector<size_t> offsets;
	std::vector<uint32_t> targets;
	// For entry i in the row of u, out_flow is the flow from u to targets[i] and in_flow the flow
	// back from it.
	std::vector<double> out_flow;
	std::vector<double> in_flow;
	std::vector<double> visit;
	std::vector<double> exit; // flow from the node to the others
	std::vector<double> enter;
};

struct FlowEntry {
	uint32_t u, v;
	double out, in;
};

// Sorts the caller's entries in place and adds up those with the same pair (u, v). Entries must
// not join a node to itself, or that flow would count as exit.
Flow MakeFlow(uint32_t n, std::vector<FlowEntry> &entries, std::vector<double> visit) {
	std::sort(entries.begin(), entries.end(),
	          [](const FlowEntry &a, const FlowEntry &b) { return a.u != b.u ? a.u < b.u : a.v < b.v; });
	Flow f;
	f.n = n;
	f.visit = std::move(visit);
	f.offsets.assign(static_cast<size_t>(n) + 1, 0);
	f.exit.assign(n, 0.0);
	f.enter.assign(n, 0.0);
	for (size_t i = 0; i < entries.size();) {
		uint32_t u = entries[i].u, v = entries[i].v;
		double out = 0.0, in = 0.0;
		for (; i < entries.size() && entries[i].u == u && entries[i].v == v; i++) {
			out += entries[i].out;
			in += entries[i].in;
		}
		f.targets.push_back(v);
		f.out_flow.push_back(out);
		f.in_flow.push_back(in);
		f.exit[u] += out;
		f.enter[u] += in;
		f.offsets[u + 1] = f.targets.size();
	}
	for (uint32_t u = 0; u < n; u++) {
		// Nodes without entries still hold offset 0; the running maximum gives them an empty row.
		// With three nodes and rows of 2, 0 and 1 entries, 0, 2, 0, 3 becomes 0, 2, 2, 3.
		f.offsets[u + 1] = std::max(f.offsets[u + 1], f.offsets[u]);
	}
	return f;
}

Flow GraphFlow(const Graph &g, double teleportation_rate, double visit_rate_tolerance) {
	const uint32_t n = g.num_nodes;
	std::vector<FlowEntry> entries;
	std::vector<double> visit(n, 0.0);
	// Each flow is entered twice, as outgoing at u and as incoming at v, so both rows can tell
	// what moves either way. Loops are left out because they never leave a node.
	auto link = [&](uint32_t u, uint32_t v, double f) {
		if (u != v && f > 0.0) {
			entries.push_back({u, v, f, 0.0});
			entries.push_back({v, u, 0.0, f});
		}
	};
	// Checked up front because the directed branch never calls Undirected, which has its own
	// check.
	for (double w : g.out.weights) {
		if (w < 0.0) {
			throw GraphError("vesk: community detection needs non-negative edge weights");
		}
	}
	if (!g.directed) {
		Weighted w = Undirected(g);
		if (w.total > 0.0) {
			for (uint32_t u = 0; u < n; u++) {
				// An edge of weight 1 between two nodes has total 2, so each node is visited at
				// rate 0.5 and 0.5 flows each way.
				visit[u] = w.degree[u] / w.total;
				for (size_t i = w.offsets[u]; i < w.offsets[u + 1]; i++) {
					link(u, w.targets[i], w.weights[i] / w.total);
				}
			}
		}
	} else if (n > 0) {
		visit = PageRank(g, 1.0 - teleportation_rate, visit_rate_tolerance, 1000);
		for (uint32_t u = 0; u < n; u++) {
			double out = 0.0;
			for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
				out += g.out.weights[i];
			}
			// Nodes without outgoing weight send no link flow, and dividing by their sum would
			// fail.
			if (out <= 0.0) {
				continue;
			}
			for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
				// Loops count in the sum out, so they reduce what leaves the node. With visit 0.4,
				// rate 0.15 and weight 1 out of 2, the link carries 0.4 * 0.85 * 0.5 = 0.17.
				link(u, g.out.targets[i], visit[u] * (1.0 - teleportation_rate) * g.out.weights[i] / out);
			}
		}
	}
	return MakeFlow(n, entries, std::move(visit));
}

// The modules of a partition and the sums the map equation reads.
struct MapState {
	std::vector<double> exit, visit;
	double sum_exit = 0.0, sum_exit_log = 0.0, sum_total_log = 0.0, node_log = 0.0;

	// For two nodes joined by one edge, exit and visit are 0.5 each: kept apart they cost 0 + 2 +
	// 1 + 0 = 3 bits, merged 0 - 0 + 1 + 0 = 1 bit.
	double Codelength() const {
		return PLogP(sum_exit) - 2.0 * sum_exit_log - node_log + sum_total_log;
	}
	// The sums hold the terms of the stored exit and visit. Call Drop before changing either value
	// of a module and Add afterwards, or the sums no longer match the modules.
	void Drop(uint32_t m) {
		sum_exit -= exit[m];
		sum_exit_log -= PLogP(exit[m]);
		sum_total_log -= PLogP(exit[m] + visit[m]);
	}
	void Add(uint32_t m) {
		sum_exit += exit[m];
		sum_exit_log += PLogP(exit[m]);
		sum_total_log += PLogP(exit[m] + visit[m]);
	}
};

// One round of moves: each node, in a seeded random order, joins the neighbouring module that
// shortens the description most. Returns whether any node moved.
bool MapMoving(const Flow &f, std::vector<uint32_t> &module, double node_log, Random &rng, int64_t max_sweeps,
               double sweep_tolerance, int64_t *sweeps) {
	MapState s;
	s.exit = f.exit;
	s.visit = f.visit;
	s.node_log = node_log;
	for (uint32_t m = 0; m < f.n; m++) {
		s.Add(m);
	}
	std::vector<uint32_t> order(f.n);
	std::iota(order.begin(), order.end(), 0u);
	rng.Shuffle(order);
	std::vector<double> to(f.n, 0.0), from(f.n, 0.0);
	std::vector<bool> seen(f.n, false);
	std::vector<uint32_t> touched;
	bool moved = false;
	for (int64_t sweep = 0; sweep < max_sweeps; sweep++) {
		(*sweeps)++;
		double before = s.Codelength();
		bool any = false;
		for (uint32_t a : order) {
			uint32_t own = module[a];
			touched.clear();
			for (size_t i = f.offsets[a]; i < f.offsets[a + 1]; i++) {
				uint32_t m = module[f.targets[i]];
				if (!seen[m]) {
					seen[m] = true;
					touched.push_back(m);
				}
				// Flow from the node to module m and from m to the node, kept apart because the
				// two differ in a directed graph.
				to[m] += f.out_flow[i];
				from[m] += f.in_flow[i];
			}
			// Leave the own module.
			double own_exit = s.exit[own] - (f.exit[a] - to[own]) + from[own];
			double own_visit = s.visit[own] - f.visit[a];
			// Takes the node out of its module for the trial. What it sent outside no longer
			// counts as exit, while what the rest sends to it now does.
			s.Drop(own);
			double saved_exit = s.exit[own], saved_visit = s.visit[own];
			s.exit[own] = own_exit;
			s.visit[own] = own_visit;
			s.Add(own);
			// The description length with a joining module m (the own module included: staying).
			auto length_with = [&](uint32_t m) {
				double exit = s.exit[m], visit = s.visit[m];
				// Joining adds the node's flow to places outside m and removes m's flow to the
				// node. With exits 0.3 and 0.2, 0.1 towards m and 0.15 back, the new exit is 0.3 +
				// 0.1 - 0.15 = 0.25.
				double new_exit = exit + (f.exit[a] - to[m]) - from[m];
				double new_visit = visit + f.visit[a];
				return PLogP(s.sum_exit - exit + new_exit) - 2.0 * (s.sum_exit_log - PLogP(exit) + PLogP(new_exit)) -
				       s.node_log + (s.sum_total_log - PLogP(exit + visit) + PLogP(new_exit + new_visit));
			};
			uint32_t target = own;
			// Stay unless a move is clearly shorter.
			double best_length = length_with(own) - 1e-10;
			for (uint32_t m : touched) {
				if (m != own) {
					double length = length_with(m);
					if (length < best_length) {
						target = m;
						best_length = length;
					}
				}
			}
			// Puts the saved values back instead of adding the node again, so a node that stays
			// leaves its module's exit and visit exactly as they were.
			s.Drop(own);
			s.exit[own] = saved_exit;
			s.visit[own] = saved_visit;
			s.Add(own);
			if (target != own) {
				s.Drop(own);
				s.exit[own] = own_exit;
				s.visit[own] = own_visit;
				s.Add(own);
				s.Drop(target);
				s.exit[target] = s.exit[target] + (f.exit[a] - to[target]) - from[target];
				s.visit[target] += f.visit[a];
				s.Add(target);
				module[a] = target;
				any = moved = true;
			}
			// The arrays must be zero again before the next node; only the touched entries can
			// differ.
			for (uint32_t m : touched) {
				to[m] = from[m] = 0.0;
				seen[m] = false;
			}
		}
		// The tolerance is in bits saved over the whole sweep.
		if (!any || before - s.Codelength() < sweep_tolerance) {
			break;
		}
	}
	return moved;
}

// Flow between two modules adds up and flow inside one drops out; MakeFlow then derives the module
// exits from what remains. The ids must run from 0 to k - 1.
Flow AggregateFlow(const Flow &f, const std::vector<uint32_t> &module, uint32_t k) {
	std::vector<FlowEntry> entries;
	std::vector<double> visit(k, 0.0);
	for (uint32_t u = 0; u < f.n; u++) {
		visit[module[u]] += f.visit[u];
		for (size_t i = f.offsets[u]; i < f.offsets[u + 1]; i++) {
			uint32_t a = module[u], b = module[f.targets[i]];
			if (a != b) {
				entries.push_back({a, b, f.out_flow[i], f.in_flow[i]});
			}
		}
	}
	return MakeFlow(k, entries, std::move(visit));
}

// Counts each node of f as a module of its own. On an aggregated flow this is the length of the
// partition that was merged, provided node_log still comes from the original nodes.
double Codelength(const Flow &f, double node_log) {
	MapState s;
	s.exit = f.exit;
	s.visit = f.visit;
	s.node_log = node_log;
	for (uint32_t m = 0; m < f.n; m++) {
		s.Add(m);
	}
	return s.Codelength();
}

} // namespace

std::vector<int64_t> Infomap(const Graph &g, int64_t max_levels, int64_t max_sweeps, double level_tolerance,
                             double sweep_tolerance, double teleportation_rate, double visit_rate_tolerance,
                             uint64_t seed, CommunityInfo *info) {
	CheckSweeps(max_sweeps, sweep_tolerance);
	CheckAtLeastOne(max_levels, "max_levels");
	// Negated so that NaN is refused as well as the end points.
	if (!(teleportation_rate > 0.0 && teleportation_rate < 1.0)) {
		throw GraphError("vesk: teleportation_rate must lie strictly between 0 and 1");
	}
	if (!(visit_rate_tolerance > 0.0)) {
		throw GraphError("vesk: visit_rate_tolerance must be a positive number");
	}
	CommunityInfo local;
	CommunityInfo &out = info ? *info : local;
	Flow flow = GraphFlow(g, teleportation_rate, visit_rate_tolerance);
	// Summed once, before any merge: afterwards visit holds module totals, and the term must stay
	// that of the single nodes for lengths to be comparable across levels.
	double node_log = 0.0;
	for (double p : flow.visit) {
		node_log += PLogP(p);
	}
	std::vector<uint32_t> membership(flow.n);
	std::iota(membership.begin(), membership.end(), 0u);
	Random rng(seed);
	double length = Codelength(flow, node_log);
	for (int64_t l = 0; l < max_levels; l++) {
		std::vector<uint32_t> module(flow.n);
		std::iota(module.begin(), module.end(), 0u);
		if (!MapMoving(flow, module, node_log, rng, max_sweeps, sweep_tolerance, &out.sweeps)) {
			break;
		}
		out.levels++;
		uint32_t k = Renumber(module);
		for (auto &m : membership) {
			m = module[m];
		}
		flow = AggregateFlow(flow, module, k);
		double after = Codelength(flow, node_log);
		// The level is already folded into membership, so its length is recorded even when the
		// saving is too small to go on.
		bool small = length - after < level_tolerance;
		length = after;
		if (small) {
			break;
		}
	}
	out.codelength = length;
	return Labels(membership);
}

} // namespace graph
} // namespace vesk
