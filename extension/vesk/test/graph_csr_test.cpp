// Checks of the compact graph form and its algorithms on their own, without DuckDB.
#include "graph/graph_algorithms.hpp"
#include "graph/graph_cache.hpp"
#include "graph/graph_centrality.hpp"
#include "graph/graph_community.hpp"
#include "test_check.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace vesk::graph;

namespace {

std::vector<uint32_t> Row(const Adjacency &adj, uint32_t u) {
	return std::vector<uint32_t>(adj.targets.begin() + adj.Begin(u), adj.targets.begin() + adj.End(u));
}

// 0->1 twice (weights 1 and 3), 1->2, 2->0, 3->3 (a self-loop), node 4 isolated.
EdgeList Sample() {
	EdgeList e;
	e.src = {0, 0, 1, 2, 3};
	e.dst = {1, 1, 2, 0, 3};
	e.weight = {1.0, 3.0, 2.0, 4.0, 5.0};
	return e;
}

} // namespace

int main() {
	// A directed multigraph keeps parallel edges apart in the edge rows and the degrees, but not
	// in the distinct neighbour lists.
	Graph multi = Graph::Build(5, Sample(), true, true, Aggregator::None);
	CHECK(multi.num_edges == 5);
	CHECK((Row(multi.out, 0) == std::vector<uint32_t> {1, 1}));
	CHECK((Row(multi.succ, 0) == std::vector<uint32_t> {1}));
	CHECK((Row(multi.pred, 0) == std::vector<uint32_t> {2}));
	CHECK((Row(multi.nbr, 0) == std::vector<uint32_t> {1, 2}));
	CHECK(multi.out_degree[0] == 2 && multi.in_degree[1] == 2 && multi.degree[3] == 2);
	CHECK(multi.weighted_out_degree[0] == 4.0);
	CHECK(Row(multi.out, 4).empty() && multi.degree[4] == 0);

	// Merged by each aggregator: one edge 0->1 whose weight is the aggregate.
	struct {
		Aggregator aggregator;
		double weight;
	} merges[] = {{Aggregator::Sum, 4.0}, {Aggregator::Max, 3.0}, {Aggregator::Min, 1.0}, {Aggregator::Mean, 2.0}};
	for (auto &m : merges) {
		Graph g = Graph::Build(5, Sample(), true, true, m.aggregator);
		CHECK(g.num_edges == 4);
		CHECK((Row(g.out, 0) == std::vector<uint32_t> {1}));
		CHECK(g.out.weights[g.out.Begin(0)] == m.weight);
	}
	// An unweighted graph merged by an aggregator reads each merged edge as weight 1.
	Graph counted = Graph::Build(5, Sample(), true, false, Aggregator::Sum);
	CHECK(counted.weighted_out_degree[0] == 1.0);

	// Undirected: u->v and v->u are one pair when merged; a self-loop counts twice in a degree.
	EdgeList both;
	both.src = {0, 1, 2};
	both.dst = {1, 0, 2};
	Graph undirected = Graph::Build(3, both, false, false, Aggregator::Max);
	CHECK(undirected.num_edges == 2);
	CHECK(undirected.degree[0] == 1 && undirected.degree[2] == 2);
	CHECK((Row(undirected.nbr, 2) == std::vector<uint32_t> {2}));
	Graph undirected_multi = Graph::Build(3, both, false, false, Aggregator::None);
	CHECK(undirected_multi.degree[0] == 2 && undirected_multi.num_edges == 3);

	// Paths, components, cycles.
	auto hops = Distances(multi, 0, false, false);
	CHECK(hops[0] == 0 && hops[1] == 1 && hops[2] == 2 && hops[3] == kUnreached);
	auto weighted = Distances(multi, 0, true, false);
	CHECK(weighted[1] == 1.0 && weighted[2] == 3.0);
	auto back = Distances(multi, 0, false, true);
	CHECK(back[2] == 1 && back[1] == 2);
	auto comp = WeakComponents(multi);
	CHECK((comp == std::vector<uint32_t> {0, 0, 0, 3, 4}));
	CHECK(!IsConnected(multi) && !IsAcyclic(multi));
	EdgeList chain;
	chain.src = {0, 1};
	chain.dst = {1, 2};
	Graph path = Graph::Build(3, chain, true, false, Aggregator::None);
	CHECK(IsAcyclic(path) && IsConnected(path));
	int64_t lower = -1, upper = -1;
	DiameterRange(path, &lower, &upper);
	CHECK(lower == 2 && upper == 2);

	// Triangles ignore direction, self-loops and parallel edges.
	CHECK((TriangleCounts(multi) == std::vector<int64_t> {1, 1, 1, 0, 0}));
	auto clustering = Clustering(multi);
	CHECK(clustering[0] == 1.0 && clustering[3] == 0.0);
	CHECK((CommonNeighbors(multi, 0, 1) == std::vector<uint32_t> {2}));

	// Malformed input is refused.
	EdgeList outside;
	outside.src = {0};
	outside.dst = {9};
	bool refused = false;
	try {
		Graph::Build(2, outside, true, false, Aggregator::None);
	} catch (const GraphError &) {
		refused = true;
	}
	CHECK(refused);
	refused = false;
	try {
		ParseAggregator("median");
	} catch (const GraphError &) {
		refused = true;
	}
	CHECK(refused);

	// Centralities on the sample read each way: PageRank sums to one (dangling and isolated
	// nodes included), and sampled betweenness runs on a subset of sources.
	for (bool directed : {true, false}) {
		Graph g = Graph::Build(5, Sample(), directed, true, Aggregator::None);
		auto rank = PageRank(g, 0.85, 1e-12, 1000);
		double sum = 0.0;
		for (double r : rank) {
			sum += r;
		}
		CHECK(std::fabs(sum - 1.0) < 1e-9);
		CHECK(EigenvectorCentrality(g, 1e-9, 1000).size() == 5);
		auto exact = BetweennessCentrality(g, true, 100);
		CHECK(exact[4] == 0.0 && exact[3] == 0.0);
		CHECK(BetweennessCentrality(g, false, 2).size() == 5);
	}

	// Two triangles joined by one edge, node 6 isolated: every community algorithm separates them.
	EdgeList two;
	two.src = {0, 1, 2, 3, 4, 5, 2};
	two.dst = {1, 2, 0, 4, 5, 3, 3};
	for (bool directed : {false, true}) {
		Graph g = Graph::Build(7, two, directed, false, Aggregator::None);
		std::vector<std::vector<int64_t>> found = {
		    LabelPropagation(g, 10, 1e-4, 1), Louvain(g, 10, 10, 0.01, 1e-4, 1), Leiden(g, 1.0, 100, 1, 100),
		    Infomap(g, 10, 10, 0.01, 1e-4, 0.15, 1e-15, 1)};
		for (auto &labels : found) {
			CHECK((labels == std::vector<int64_t> {0, 0, 0, 1, 1, 1, 2}));
		}
		CHECK(Modularity(g, found[1]) > 0.3);
	}

	// The cache hands an entry out without a fingerprint only at the count of writes it was
	// last checked at; a fingerprint that matches checks it again at the caller's count.
	{
		GraphCache cache;
		auto built = std::make_shared<BuiltGraph>();
		built->graph = Graph::Build(5, Sample(), true, true, Aggregator::None);
		cache.Put("key", "rows-1", built, "graph", uint64_t(5));
		CHECK(cache.FindUnchecked("graph", 5) == built);
		CHECK(cache.FindUnchecked("graph", 6) == nullptr);
		CHECK(cache.FindUnchecked("other graph", 5) == nullptr);
		CHECK(cache.Find("key", "rows-1", uint64_t(6)) == built);
		CHECK(cache.FindUnchecked("graph", 6) == built && cache.FindUnchecked("graph", 5) == nullptr);
		// Checked while writes could not be counted: never handed out unchecked.
		CHECK(cache.Find("key", "rows-1", std::nullopt) == built);
		CHECK(cache.FindUnchecked("graph", 6) == nullptr);
		CHECK(cache.Find("key", "rows-1", uint64_t(7)) == built && cache.FindUnchecked("graph", 7) == built);
		// Other rows drop the entry, whatever the count.
		CHECK(cache.Find("key", "rows-2", uint64_t(7)) == nullptr);
		CHECK(cache.FindUnchecked("graph", 7) == nullptr && cache.Size() == 0);
		// An entry kept without a description is found by its fingerprint only.
		cache.Put("key", "rows-1", built, "", uint64_t(8));
		CHECK(cache.FindUnchecked("", 8) == nullptr && cache.Find("key", "rows-1", uint64_t(8)) == built);
	}

	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
