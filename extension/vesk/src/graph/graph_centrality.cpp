/*
 * Scores the nodes of a Graph by PageRank, eigenvector centrality and betweenness. The first two
 * repeat a step that pushes scores from x along the out-edges into next, then swap the two
 * vectors, until the change is small or max_iter is reached; running out of steps is no error, and
 * the caller learns of it through IterationInfo. Betweenness instead runs one shortest-path search
 * per source over simplified adjacency and then walks the nodes backwards to collect their shares
 * of the paths.
 */
#include "graph/graph_centrality.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <random>

namespace vesk {
namespace graph {

namespace {

void CheckIterations(double tolerance, int64_t max_iter) {
	// Written as a negation so that NaN is refused as well. A tolerance of 0 passes, but the
	// strict stopping tests below can then never succeed, so all max_iter steps run.
	if (!(tolerance >= 0.0)) {
		throw GraphError("vesk: tolerance must be a non-negative number");
	}
	if (max_iter < 1) {
		throw GraphError("vesk: max_iter must be at least 1");
	}
}

double L1Change(const std::vector<double> &a, const std::vector<double> &b) {
	double change = 0.0;
	for (size_t i = 0; i < a.size(); i++) {
		change += std::fabs(a[i] - b[i]);
	}
	return change;
}

} // namespace

std::vector<double> PageRank(const Graph &g, double damping, double tolerance, int64_t max_iter, IterationInfo *info) {
	CheckIterations(tolerance, max_iter);
	if (!(damping >= 0.0 && damping <= 1.0)) {
		throw GraphError("vesk: damping_factor must lie between 0 and 1");
	}
	const uint32_t n = g.num_nodes;
	IterationInfo local;
	IterationInfo &out = info ? *info : local;
	if (n == 0) {
		out.converged = true;
		return {};
	}
	const double dn = static_cast<double>(n);
	// The weight each node sends along its out-edges.
	std::vector<double> out_weight(n, 0.0);
	// Parallel edges have an entry each, so their weights add up here just as they do when rank is
	// sent.
	for (uint32_t u = 0; u < n; u++) {
		for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
			out_weight[u] += g.out.weights[i];
		}
	}
	std::vector<double> x(n, 1.0 / dn), next(n);
	for (int64_t iter = 1; iter <= max_iter; iter++) {
		double dangling = 0.0;
		std::fill(next.begin(), next.end(), 0.0);
		for (uint32_t u = 0; u < n; u++) {
			// Covers nodes without out-edges and those whose weights sum to 0, for which the share
			// would divide by zero. Their rank is pooled and spread evenly through base, so it
			// isn't lost from the total.
			if (out_weight[u] == 0.0) {
				dangling += x[u];
				continue;
			}
			double share = x[u] / out_weight[u];
			for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
				next[g.out.targets[i]] += share * g.out.weights[i];
			}
		}
		// With n = 4, damping 0.85 and dangling 0.2, every node gets (0.17 + 0.15) / 4 = 0.08
		// before its incoming shares.
		double base = (damping * dangling + (1.0 - damping)) / dn;
		for (uint32_t u = 0; u < n; u++) {
			next[u] = damping * next[u] + base;
		}
		out.iterations = iter;
		out.last_change = L1Change(next, x);
		x.swap(next);
		// The tolerance is per node: 1e-6 on 100 nodes stops once the summed change is below 1e-4.
		// The swap comes first, so x already holds the newest ranks when the loop ends.
		if (out.last_change < dn * tolerance) {
			out.converged = true;
			break;
		}
	}
	return x;
}

std::vector<double> EigenvectorCentrality(const Graph &g, double tolerance, int64_t max_iter, IterationInfo *info) {
	CheckIterations(tolerance, max_iter);
	const uint32_t n = g.num_nodes;
	IterationInfo local;
	IterationInfo &out = info ? *info : local;
	if (n == 0) {
		out.converged = true;
		return {};
	}
	const double dn = static_cast<double>(n);
	std::vector<double> x(n, 1.0 / dn), next(n);
	for (int64_t iter = 1; iter <= max_iter; iter++) {
		// Starting from x instead of zeros iterates with the adjacency matrix plus the identity.
		// That leaves the eigenvectors unchanged but keeps the scores from swinging between the
		// two sides of a bipartite graph.
		next = x;
		for (uint32_t u = 0; u < n; u++) {
			for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
				next[g.out.targets[i]] += x[u] * g.out.weights[i];
			}
		}
		double norm = 0.0;
		for (double v : next) {
			norm += v * v;
		}
		norm = std::sqrt(norm);
		// Negative weights can cancel everything: a single node with a self-loop of weight -1
		// gives x - x = 0. Dividing by 1 then keeps zeros rather than NaN.
		if (norm == 0.0) {
			norm = 1.0;
		}
		for (double &v : next) {
			v /= norm;
		}
		out.iterations = iter;
		out.last_change = L1Change(next, x);
		x.swap(next);
		if (out.last_change < dn * tolerance) {
			out.converged = true;
			break;
		}
	}
	return x;
}

namespace {

// Each node's distinct successors with the smallest weight among the parallel edges to them.
Adjacency SimpleSuccessors(const Graph &g) {
	Adjacency adj;
	adj.offsets.assign(static_cast<size_t>(g.num_nodes) + 1, 0);
	std::vector<std::pair<uint32_t, double>> row;
	for (uint32_t u = 0; u < g.num_nodes; u++) {
		row.clear();
		for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
			// A self-loop can't lie on a shortest path between two different nodes when weights
			// are non-negative.
			if (g.out.targets[i] != u) {
				row.emplace_back(g.out.targets[i], g.out.weights[i]);
			}
		}
		// Pairs sort by target, then weight, so the first of each run is the lightest: of (3, 2.0)
		// and (3, 0.5) the second is kept.
		std::sort(row.begin(), row.end());
		for (size_t i = 0; i < row.size(); i++) {
			if (i == 0 || row[i].first != row[i - 1].first) {
				adj.targets.push_back(row[i].first);
				adj.weights.push_back(row[i].second);
			}
		}
		adj.offsets[u + 1] = adj.targets.size();
	}
	return adj;
}

// Weighted shortest paths from s for Brandes' accumulation: the distances by Dijkstra, then each
// node's predecessors on a shortest path and the path counts in a topological order of those
// predecessors. Counting in that order, rather than in the order Dijkstra settles nodes, keeps
// the counts right when edges of weight 0 join nodes at one distance (a node settled before a
// tied predecessor would otherwise miss the paths through it). Edges of weight 0 that form a
// cycle give endless ties: refused.
void ShortestPathOrder(const Adjacency &adj, uint32_t s, std::vector<double> &dist, std::vector<double> &sigma,
                       std::vector<std::vector<uint32_t>> &preds, std::vector<uint32_t> &order) {
	// Expects dist at infinity, sigma at 0 and preds empty, as BetweennessCentrality resets them
	// for each source; order is overwritten.
	const size_t n = dist.size();
	using Item = std::pair<double, uint32_t>;
	std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
	std::vector<bool> done(n, false);
	std::vector<uint32_t> settled;
	dist[s] = 0.0;
	heap.emplace(0.0, s);
	while (!heap.empty()) {
		auto top = heap.top();
		heap.pop();
		uint32_t v = top.second;
		// The heap has no decrease-key, so a node may be queued several times; entries made
		// obsolete by a shorter distance are dropped here.
		if (done[v] || top.first > dist[v]) {
			continue;
		}
		done[v] = true;
		settled.push_back(v);
		for (size_t i = adj.Begin(v); i < adj.End(v); i++) {
			uint32_t w = adj.targets[i];
			double d = dist[v] + adj.weights[i];
			if (d < dist[w]) {
				dist[w] = d;
				heap.emplace(d, w);
			}
		}
	}
	std::vector<uint32_t> waiting(n, 0);
	for (uint32_t v : settled) {
		for (size_t i = adj.Begin(v); i < adj.End(v); i++) {
			uint32_t w = adj.targets[i];
			// Exact comparison is sound for the link that set dist[w]: it repeats the same sum
			// from the same final dist[v], so each reached node other than s gets at least one
			// predecessor.
			if (dist[v] + adj.weights[i] == dist[w]) {
				preds[w].push_back(v);
				waiting[w]++;
			}
		}
	}
	// A link back into s closes a cycle of weight 0 through it; any other such cycle leaves its
	// nodes waiting below.
	bool tie_cycle = waiting[s] != 0;
	// Kahn's order over the predecessor links, from s (the only node without a predecessor).
	order.assign(1, s);
	sigma[s] = 1.0;
	// A node enters the order once its last predecessor has been counted, so sigma[v] is final
	// when read. With s-a and s-b of weight 1 and a-b of weight 0, all directed, b waits for both
	// s and a and ends with sigma 2.
	for (size_t head = 0; !tie_cycle && head < order.size(); head++) {
		uint32_t v = order[head];
		for (size_t i = adj.Begin(v); i < adj.End(v); i++) {
			uint32_t w = adj.targets[i];
			if (dist[v] + adj.weights[i] == dist[w]) {
				sigma[w] += sigma[v];
				if (--waiting[w] == 0) {
					order.push_back(w);
				}
			}
		}
	}
	// Nodes on a cycle of ties never count down to 0, so they and whatever depends on them are
	// absent from the order.
	if (tie_cycle || order.size() != settled.size()) {
		throw GraphError("vesk: betweenness_centrality on a weighted graph: edges of weight 0 form a cycle (an "
		                 "undirected edge of weight 0 is one), so shortest paths through it tie without end; give "
		                 "those edges a positive weight");
	}
}

} // namespace

std::vector<double> BetweennessCentrality(const Graph &g, bool weighted, int64_t num_pivots) {
	const uint32_t n = g.num_nodes;
	std::vector<double> centrality(n, 0.0);
	if (n == 0) {
		return centrality;
	}
	if (num_pivots < 1) {
		throw GraphError("vesk: num_pivots must be at least 1");
	}
	Adjacency adj = SimpleSuccessors(g);
	if (weighted) {
		for (double w : adj.weights) {
			if (w < 0.0) {
				throw GraphError("vesk: betweenness_centrality on a weighted graph needs non-negative edge weights");
			}
		}
	}
	std::vector<uint32_t> sources(n);
	std::iota(sources.begin(), sources.end(), 0u);
	// The check above makes the unsigned cast valid. With n or more pivots every node is a source
	// and the result is exact.
	bool sampled = static_cast<uint64_t>(num_pivots) < n;
	if (sampled) {
		// A fixed seed: the same graph always gives the same estimate.
		std::mt19937_64 rng(8675309);
		// A partial Fisher-Yates shuffle: each step draws from the positions not yet fixed, so the
		// pivots are distinct.
		for (uint32_t i = 0; i < static_cast<uint32_t>(num_pivots); i++) {
			std::uniform_int_distribution<uint32_t> pick(i, n - 1);
			std::swap(sources[i], sources[pick(rng)]);
		}
		sources.resize(static_cast<size_t>(num_pivots));
		std::sort(sources.begin(), sources.end());
	}
	const double inf = std::numeric_limits<double>::infinity();
	std::vector<double> sigma(n), dist(n), delta(n);
	std::vector<uint32_t> order;
	std::vector<std::vector<uint32_t>> preds(n);
	std::vector<uint32_t> queue;
	for (uint32_t s : sources) {
		order.clear();
		for (uint32_t v = 0; v < n; v++) {
			sigma[v] = 0.0;
			dist[v] = inf;
			delta[v] = 0.0;
			preds[v].clear();
		}
		sigma[s] = 1.0;
		dist[s] = 0.0;
		if (!weighted) {
			queue.assign(1, s);
			for (size_t head = 0; head < queue.size(); head++) {
				uint32_t v = queue[head];
				order.push_back(v);
				for (size_t i = adj.Begin(v); i < adj.End(v); i++) {
					uint32_t w = adj.targets[i];
					if (dist[w] == inf) {
						dist[w] = dist[v] + 1.0;
						queue.push_back(w);
					}
					// Also true for a node discovered just above. All predecessors of w sit one
					// level nearer and leave the queue before it, so sigma[w] is complete by the
					// time w is expanded.
					if (dist[w] == dist[v] + 1.0) {
						sigma[w] += sigma[v];
						preds[w].push_back(v);
					}
				}
			}
		} else {
			ShortestPathOrder(adj, s, dist, sigma, preds, order);
		}
		// Farthest nodes come first, so delta[w] is complete before it is passed on. If w has two
		// shortest paths through two predecessors with sigma 1 each, and delta[w] is 0, each
		// predecessor receives 1/2 * (1 + 0) = 0.5.
		for (size_t k = order.size(); k-- > 0;) {
			uint32_t w = order[k];
			for (uint32_t v : preds[w]) {
				delta[v] += sigma[v] / sigma[w] * (1.0 + delta[w]);
			}
			// The source is an endpoint of its own paths, not an intermediate node.
			if (w != s) {
				centrality[w] += delta[w];
			}
		}
	}
	// Up to two nodes leave no room for a node in between, and the divisor would be 0.
	if (n > 2) {
		// Counts ordered pairs, which suits undirected graphs too because each pair is searched
		// from both ends. In the path a-b-c, b collects 1 from a and 1 from c, and 2 / (2 * 1)
		// gives 1.
		double scale = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
		if (sampled) {
			// Scales the sample up to all sources: 10 pivots out of 100 nodes multiply by 10.
			scale *= static_cast<double>(n) / static_cast<double>(num_pivots);
		}
		for (double &c : centrality) {
			c *= scale;
		}
	}
	return centrality;
}

} // namespace graph
} // namespace vesk
