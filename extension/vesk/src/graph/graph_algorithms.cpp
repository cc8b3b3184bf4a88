/*
 * Turns an edge list into compressed adjacency rows and answers graph questions over them. Build
 * validates the edges, optionally merges parallel ones, then fills two families of rows: out and
 * in keep every stored edge with its weight, while succ, pred and nbr hold each neighbour once, in
 * ascending order and without weights. Distances, WeakComponents and the acyclicity and diameter
 * checks walk the weighted rows; the scores based on shared neighbours rely on nbr being sorted.
 * Node arguments must be below num_nodes. In an undirected graph both directions are the same
 * rows.
 */
#include "graph_algorithms.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <queue>
#include <utility>

namespace vesk {
namespace graph {

Aggregator ParseAggregator(const std::string &name) {
	if (name.empty()) {
		return Aggregator::None;
	}
	if (name == "sum") {
		return Aggregator::Sum;
	}
	if (name == "max") {
		return Aggregator::Max;
	}
	if (name == "min") {
		return Aggregator::Min;
	}
	if (name == "mean" || name == "avg") {
		return Aggregator::Mean;
	}
	throw GraphError("vesk: unknown graph aggregator '" + name + "' (expected sum, max, min, mean or avg)");
}

namespace {

struct RawEdge {
	uint32_t u;
	uint32_t v;
	double w;
};

// Parallel edges merged into one per (ordered or unordered) pair, in pair order.
std::vector<RawEdge> Merge(std::vector<RawEdge> edges, bool directed, Aggregator aggregator) {
	// An undirected pair is keyed with the smaller index first, so edges 3-1 and 1-3 share the key
	// (1, 3) and merge.
	auto key = [directed](const RawEdge &e) {
		return directed || e.u <= e.v ? std::make_pair(e.u, e.v) : std::make_pair(e.v, e.u);
	};
	std::stable_sort(edges.begin(), edges.end(), [&](const RawEdge &a, const RawEdge &b) { return key(a) < key(b); });
	std::vector<RawEdge> merged;
	for (size_t i = 0; i < edges.size();) {
		size_t j = i;
		double acc = edges[i].w;
		while (++j < edges.size() && key(edges[j]) == key(edges[i])) {
			double w = edges[j].w;
			switch (aggregator) {
			case Aggregator::Max:
				acc = std::max(acc, w);
				break;
			case Aggregator::Min:
				acc = std::min(acc, w);
				break;
			default:
				acc += w;
				break;
			}
		}
		// Mean was summed by the default case; j - i is the number of edges in the group, so
		// weights 2, 4 and 6 give 12 / 3 = 4.
		if (aggregator == Aggregator::Mean) {
			acc /= static_cast<double>(j - i);
		}
		auto k = key(edges[i]);
		merged.push_back({k.first, k.second, acc});
		i = j;
	}
	return merged;
}

// Counting-sort construction of one adjacency from (row, target, weight) entries, taken as rows
// by `e.u`, or by `e.v` (then the entry's target is `e.u`) when `by_target`. Entries keep their
// order within a row.
Adjacency MakeAdjacency(uint32_t n, const std::vector<RawEdge> &entries, bool by_target) {
	Adjacency adj;
	adj.offsets.assign(static_cast<size_t>(n) + 1, 0);
	for (auto &e : entries) {
		// Counts go one slot to the right so that the running sum below turns them into row
		// starts: rows of 2, 0 and 1 entries give offsets 0, 2, 2, 3.
		adj.offsets[(by_target ? e.v : e.u) + 1]++;
	}
	for (uint32_t u = 0; u < n; u++) {
		adj.offsets[u + 1] += adj.offsets[u];
	}
	adj.targets.resize(entries.size());
	adj.weights.resize(entries.size());
	std::vector<size_t> next(adj.offsets.begin(), adj.offsets.end() - 1);
	for (auto &e : entries) {
		size_t at = next[by_target ? e.v : e.u]++;
		adj.targets[at] = by_target ? e.u : e.v;
		adj.weights[at] = e.w;
	}
	return adj;
}

// The entries of `a` with rows and targets swapped. Rows come out sorted by target, and entries
// with the same row and target keep their order in `a`.
Adjacency Transpose(uint32_t n, const Adjacency &a) {
	Adjacency t;
	t.offsets.assign(static_cast<size_t>(n) + 1, 0);
	for (uint32_t v : a.targets) {
		t.offsets[v + 1]++;
	}
	for (uint32_t u = 0; u < n; u++) {
		t.offsets[u + 1] += t.offsets[u];
	}
	t.targets.resize(a.targets.size());
	t.weights.resize(a.targets.size());
	std::vector<size_t> next(t.offsets.begin(), t.offsets.end() - 1);
	// Rows are visited in ascending order, which is what leaves each new row sorted by target.
	for (uint32_t u = 0; u < n; u++) {
		for (size_t i = a.Begin(u); i < a.End(u); i++) {
			size_t at = next[a.targets[i]]++;
			t.targets[at] = u;
			t.weights[at] = a.weights[i];
		}
	}
	return t;
}

// The distinct targets of each row of `a` and (when given) `b`, both with rows sorted by target;
// weights are not kept.
Adjacency Distinct(uint32_t n, const Adjacency &a, const Adjacency *b) {
	Adjacency d;
	d.offsets.assign(static_cast<size_t>(n) + 1, 0);
	d.targets.reserve(a.targets.size() + (b ? b->targets.size() : 0));
	for (uint32_t u = 0; u < n; u++) {
		size_t i = a.Begin(u), ie = a.End(u);
		size_t j = b ? b->Begin(u) : 0, je = b ? b->End(u) : 0;
		while (i < ie || j < je) {
			// Merges two sorted rows. Without `b`, j equals je from the start, so `b` is never
			// dereferenced.
			uint32_t next = j == je || (i < ie && a.targets[i] <= b->targets[j]) ? a.targets[i++] : b->targets[j++];
			// The size test marks the first target of a row, which must be kept even when it
			// equals the last target of the row before.
			if (d.targets.size() == d.offsets[u] || d.targets.back() != next) {
				d.targets.push_back(next);
			}
		}
		d.offsets[u + 1] = d.targets.size();
	}
	return d;
}

} // namespace

Graph Graph::Build(uint32_t num_nodes, const EdgeList &edges, bool directed, bool weighted, Aggregator aggregator) {
	if (edges.src.size() != edges.dst.size() || (weighted && edges.weight.size() != edges.src.size())) {
		throw GraphError("vesk: graph edge list columns differ in length");
	}
	std::vector<RawEdge> raw(edges.src.size());
	for (size_t i = 0; i < raw.size(); i++) {
		// Every later array is indexed by these values, so none may reach num_nodes.
		if (edges.src[i] >= num_nodes || edges.dst[i] >= num_nodes) {
			throw GraphError("vesk: graph edge names a node outside the node list");
		}
		raw[i] = {edges.src[i], edges.dst[i], weighted ? edges.weight[i] : 1.0};
	}
	if (aggregator != Aggregator::None) {
		raw = Merge(std::move(raw), directed, aggregator);
		// Merging an unweighted graph by sum would leave edge counts as weights, so they are set
		// back to 1.
		if (!weighted) {
			for (auto &e : raw) {
				e.w = 1.0;
			}
		}
	}
	Graph g;
	g.num_nodes = num_nodes;
	g.num_edges = raw.size();
	g.directed = directed;
	g.in_degree.assign(num_nodes, 0);
	g.out_degree.assign(num_nodes, 0);
	g.weighted_in_degree.assign(num_nodes, 0.0);
	g.weighted_out_degree.assign(num_nodes, 0.0);
	if (directed) {
		for (auto &e : raw) {
			g.out_degree[e.u]++;
			g.in_degree[e.v]++;
			g.weighted_out_degree[e.u] += e.w;
			g.weighted_in_degree[e.v] += e.w;
		}
		// Rows sorted by target, parallel edges in their given order: bucketing by the target
		// first and then by the source (each a stable counting sort).
		g.out = Transpose(num_nodes, MakeAdjacency(num_nodes, raw, true));
		g.in = Transpose(num_nodes, g.out);
		g.degree.resize(num_nodes);
		g.weighted_degree.resize(num_nodes);
		for (uint32_t u = 0; u < num_nodes; u++) {
			g.degree[u] = g.in_degree[u] + g.out_degree[u];
			g.weighted_degree[u] = g.weighted_in_degree[u] + g.weighted_out_degree[u];
		}
		g.succ = Distinct(num_nodes, g.out, nullptr);
		g.pred = Distinct(num_nodes, g.in, nullptr);
		g.nbr = Distinct(num_nodes, g.out, &g.in);
	} else {
		std::vector<RawEdge> both;
		both.reserve(raw.size() * 2);
		for (auto &e : raw) {
			both.push_back(e);
			// A self-loop is stored once in its row but adds 2 to the degree of its node below,
			// the same degree it gets in a directed graph.
			if (e.u != e.v) {
				both.push_back({e.v, e.u, e.w});
			}
			g.out_degree[e.u]++;
			g.out_degree[e.v]++;
			g.weighted_out_degree[e.u] += e.w;
			g.weighted_out_degree[e.v] += e.w;
		}
		// Every edge is listed both ways, so bucketing by the target gives the same rows, sorted.
		g.out = Transpose(num_nodes, MakeAdjacency(num_nodes, both, true));
		g.in = g.out;
		g.in_degree = g.out_degree;
		g.degree = g.out_degree;
		g.weighted_in_degree = g.weighted_out_degree;
		g.weighted_degree = g.weighted_out_degree;
		g.succ = Distinct(num_nodes, g.out, nullptr);
		g.pred = g.succ;
		g.nbr = g.succ;
	}
	return g;
}

// nbr joins both directions, so in a directed graph an edge either way makes the pair adjacent.
// The binary search needs the rows sorted.
bool Graph::Adjacent(uint32_t u, uint32_t v) const {
	auto begin = nbr.targets.begin() + nbr.Begin(u);
	auto end = nbr.targets.begin() + nbr.End(u);
	return std::binary_search(begin, end, v);
}

// Unweighted search goes level by level; weighted search is Dijkstra's algorithm with a heap. With
// `reverse` the rows of incoming edges are followed, giving distances to `source`. Nodes not
// reached keep kUnreached.
std::vector<double> Distances(const Graph &g, uint32_t source, bool weighted, bool reverse) {
	const Adjacency &adj = reverse ? g.in : g.out;
	std::vector<double> dist(g.num_nodes, kUnreached);
	dist[source] = 0;
	if (!weighted) {
		std::vector<uint32_t> frontier {source};
		std::vector<uint32_t> next;
		double level = 0;
		while (!frontier.empty()) {
			level += 1;
			next.clear();
			for (uint32_t u : frontier) {
				for (size_t i = adj.Begin(u); i < adj.End(u); i++) {
					uint32_t v = adj.targets[i];
					// A negative distance marks a node not seen yet, so the first level to reach a
					// node fixes its distance.
					if (dist[v] < 0) {
						dist[v] = level;
						next.push_back(v);
					}
				}
			}
			frontier.swap(next);
		}
		return dist;
	}
	using Item = std::pair<double, uint32_t>;
	std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
	std::vector<bool> done(g.num_nodes, false);
	queue.push({0.0, source});
	while (!queue.empty()) {
		auto [d, u] = queue.top();
		queue.pop();
		// The heap has no way to lower an entry, so a shorter path pushes a second one. If v is
		// queued at 7 and then at 5, the 7 is skipped here.
		if (done[u]) {
			continue;
		}
		done[u] = true;
		for (size_t i = adj.Begin(u); i < adj.End(u); i++) {
			double w = adj.weights[i];
			// A settled node is never revisited, which is right only when weights are not
			// negative; NaN needs its own test because comparisons with it are false. Only edges
			// leaving reached nodes are checked.
			if (w < 0 || std::isnan(w)) {
				throw GraphError("vesk: distance on a weighted graph needs non-negative edge weights");
			}
			uint32_t v = adj.targets[i];
			double nd = d + w;
			if (!done[v] && (dist[v] < 0 || nd < dist[v])) {
				dist[v] = nd;
				queue.push({nd, v});
			}
		}
	}
	return dist;
}

// `order` is both the result and the queue: k walks over it while new nodes are appended, so the
// source comes first and the rest follow breadth-first.
std::vector<uint32_t> Reachable(const Graph &g, uint32_t source, bool reverse) {
	const Adjacency &adj = reverse ? g.pred : g.succ;
	std::vector<bool> seen(g.num_nodes, false);
	std::vector<uint32_t> order {source};
	seen[source] = true;
	for (size_t k = 0; k < order.size(); k++) {
		uint32_t u = order[k];
		for (size_t i = adj.Begin(u); i < adj.End(u); i++) {
			uint32_t v = adj.targets[i];
			if (!seen[v]) {
				seen[v] = true;
				order.push_back(v);
			}
		}
	}
	return order;
}

std::vector<uint32_t> WeakComponents(const Graph &g) {
	std::vector<uint32_t> parent(g.num_nodes);
	std::iota(parent.begin(), parent.end(), 0u);
	std::function<uint32_t(uint32_t)> find = [&](uint32_t x) {
		while (parent[x] != x) {
			// Points x at its grandparent, which shortens the path for later finds.
			parent[x] = parent[parent[x]];
			x = parent[x];
		}
		return x;
	};
	for (uint32_t u = 0; u < g.num_nodes; u++) {
		for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
			uint32_t a = find(u), b = find(g.out.targets[i]);
			if (a != b) {
				// The smaller index is the root, so each component is named by its smallest node.
				if (a < b) {
					parent[b] = a;
				} else {
					parent[a] = b;
				}
			}
		}
	}
	for (uint32_t u = 0; u < g.num_nodes; u++) {
		parent[u] = find(u);
	}
	return parent;
}

bool IsConnected(const Graph &g) {
	if (g.num_nodes == 0) {
		return false;
	}
	auto comp = WeakComponents(g);
	// Components are named by their smallest node, so one component means every label is 0. An
	// empty graph counts as not connected.
	return std::all_of(comp.begin(), comp.end(), [](uint32_t c) { return c == 0; });
}

bool IsAcyclic(const Graph &g) {
	// Removes nodes with no incoming edges until none are left. Nodes on a cycle, a self-loop
	// included, never get down to zero, so `removed` falls short of the node count.
	if (g.directed) {
		std::vector<int64_t> indeg(g.num_nodes, 0);
		for (uint32_t u = 0; u < g.num_nodes; u++) {
			indeg[u] = static_cast<int64_t>(g.in.End(u) - g.in.Begin(u));
		}
		std::vector<uint32_t> ready;
		for (uint32_t u = 0; u < g.num_nodes; u++) {
			if (indeg[u] == 0) {
				ready.push_back(u);
			}
		}
		size_t removed = 0;
		while (!ready.empty()) {
			uint32_t u = ready.back();
			ready.pop_back();
			removed++;
			for (size_t i = g.out.Begin(u); i < g.out.End(u); i++) {
				if (--indeg[g.out.targets[i]] == 0) {
					ready.push_back(g.out.targets[i]);
				}
			}
		}
		return removed == g.num_nodes;
	}
	auto comp = WeakComponents(g);
	size_t components = 0;
	for (uint32_t u = 0; u < g.num_nodes; u++) {
		components += comp[u] == u;
	}
	// A forest has exactly nodes minus components edges. A path of 3 nodes gives 2 + 1 = 3; a
	// triangle gives 3 + 1 = 4, not 3. A self-loop or a parallel edge also breaks the equality.
	return g.num_edges + components == g.num_nodes;
}

namespace {

// The largest finite hop count from `source` and the node where it is reached.
std::pair<int64_t, uint32_t> Eccentricity(const Graph &g, uint32_t source) {
	auto dist = Distances(g, source, false, false);
	int64_t best = 0;
	uint32_t far = source;
	for (uint32_t v = 0; v < g.num_nodes; v++) {
		if (dist[v] > best) {
			best = static_cast<int64_t>(dist[v]);
			far = v;
		}
	}
	return {best, far};
}

// Searches from every node stay below this many steps; larger graphs get bounds.
constexpr double kExactDiameterWork = 5e7;

} // namespace

void DiameterRange(const Graph &g, int64_t *lower, int64_t *upper) {
	*lower = 0;
	*upper = 0;
	if (g.num_nodes == 0) {
		return;
	}
	// Cost of one search from every node: 1,000 nodes with 9,000 entries give 1e7 steps and an
	// exact answer; 10,000 nodes with 40,000 entries give 5e8 and bounds.
	double work = static_cast<double>(g.num_nodes) * static_cast<double>(g.num_nodes + g.out.targets.size());
	if (work <= kExactDiameterWork) {
		int64_t diameter = 0;
		for (uint32_t u = 0; u < g.num_nodes; u++) {
			diameter = std::max(diameter, Eccentricity(g, u).first);
		}
		*lower = *upper = diameter;
		return;
	}
	auto comp = WeakComponents(g);
	int64_t low = 0;
	int64_t high = 0;
	for (uint32_t r = 0; r < g.num_nodes; r++) {
		if (comp[r] != r) {
			continue;
		}
		auto first = Eccentricity(g, r);
		low = std::max(low, first.first);
		// Distances in a directed graph are not symmetric, so twice an eccentricity bounds
		// nothing; the upper bound falls back to nodes minus one.
		if (g.directed) {
			continue;
		}
		// A second sweep from the farthest node often finds the diameter itself; in an undirected
		// component no two nodes are further apart than twice any node's eccentricity.
		auto second = Eccentricity(g, first.second);
		low = std::max(low, second.first);
		// On a 5-node path whose root is the middle, first is 2 and second is 4, so low is 4 and
		// high is min(4, 8) = 4, the exact diameter.
		high = std::max(high, std::min<int64_t>(2 * first.first, 2 * second.first));
	}
	*lower = low;
	*upper = g.directed ? static_cast<int64_t>(g.num_nodes) - 1 : std::max(high, low);
}

std::vector<int64_t> TriangleCounts(const Graph &g) {
	std::vector<int64_t> counts(g.num_nodes, 0);
	ForEachTriangle(g, [&](uint32_t a, uint32_t b, uint32_t c) {
		counts[a]++;
		counts[b]++;
		counts[c]++;
	});
	return counts;
}

std::vector<double> Clustering(const Graph &g) {
	auto triangles = TriangleCounts(g);
	std::vector<double> result(g.num_nodes, 0.0);
	for (uint32_t u = 0; u < g.num_nodes; u++) {
		// A self-loop is taken off because a node is not its own neighbour here. With k = 3 and
		// one triangle the result is 2 / (3 * 2), about 0.33; below two neighbours it stays 0.
		int64_t k = static_cast<int64_t>(g.nbr.End(u) - g.nbr.Begin(u)) - (g.Adjacent(u, u) ? 1 : 0);
		if (k >= 2) {
			result[u] = 2.0 * static_cast<double>(triangles[u]) / static_cast<double>(k * (k - 1));
		}
	}
	return result;
}

std::vector<uint32_t> CommonNeighbors(const Graph &g, uint32_t u, uint32_t v) {
	std::vector<uint32_t> common;
	std::set_intersection(g.nbr.targets.begin() + g.nbr.Begin(u), g.nbr.targets.begin() + g.nbr.End(u),
	                      g.nbr.targets.begin() + g.nbr.Begin(v), g.nbr.targets.begin() + g.nbr.End(v),
	                      std::back_inserter(common));
	// An endpoint can be in both rows when it has a self-loop; it does not count as a common
	// neighbour.
	common.erase(std::remove_if(common.begin(), common.end(), [&](uint32_t w) { return w == u || w == v; }),
	             common.end());
	return common;
}

double Jaccard(const Graph &g, uint32_t u, uint32_t v) {
	size_t du = g.nbr.End(u) - g.nbr.Begin(u), dv = g.nbr.End(v) - g.nbr.Begin(v);
	size_t both = 0;
	std::vector<uint32_t> inter;
	std::set_intersection(g.nbr.targets.begin() + g.nbr.Begin(u), g.nbr.targets.begin() + g.nbr.End(u),
	                      g.nbr.targets.begin() + g.nbr.Begin(v), g.nbr.targets.begin() + g.nbr.End(v),
	                      std::back_inserter(inter));
	both = inter.size();
	// Size of the union: rows {1, 2, 3} and {2, 3, 4} give 3 + 3 - 2 = 4 and, when neither
	// endpoint is in both rows, a score of 2 / 4.
	size_t united = du + dv - both;
	if (united == 0) {
		return 0.0;
	}
	return static_cast<double>(CommonNeighbors(g, u, v).size()) / static_cast<double>(united);
}

double Cosine(const Graph &g, uint32_t u, uint32_t v) {
	size_t du = g.nbr.End(u) - g.nbr.Begin(u), dv = g.nbr.End(v) - g.nbr.Begin(v);
	if (du == 0 || dv == 0) {
		return 0.0;
	}
	return static_cast<double>(CommonNeighbors(g, u, v).size()) /
	       std::sqrt(static_cast<double>(du) * static_cast<double>(dv));
}

double AdamicAdar(const Graph &g, uint32_t u, uint32_t v) {
	double sum = 0.0;
	for (uint32_t w : CommonNeighbors(g, u, v)) {
		// A common neighbour other than u and v has degree two or more, so the logarithm is positive.
		sum += 1.0 / std::log(static_cast<double>(g.degree[w]));
	}
	return sum;
}

double PreferentialAttachment(const Graph &g, uint32_t u, uint32_t v) {
	// Multiplied as doubles so that large degrees cannot overflow an integer.
	return static_cast<double>(g.degree[u]) * static_cast<double>(g.degree[v]);
}

} // namespace graph
} // namespace vesk
