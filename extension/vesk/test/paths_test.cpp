// Checks of the pattern automaton and the walk on their own, without DuckDB.
#include "paths/node_numbering.hpp"
#include "paths/rpq_automaton.hpp"
#include "paths/rpq_walk.hpp"
#include "test_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace vesk::paths;

namespace {

// Whether the automaton accepts the label sequence (labels by index).
bool Accepts(const Automaton &a, const std::vector<int> &word) {
	// The empty word never enters the loop, so it is accepted exactly when the start state is
	// accepting.
	int state = a.start;
	for (int label : word) {
		state = a.Next(state, label);
		// A negative state means no transition for this label. It must not reach the lookup in
		// `accepting`, and no later label could bring the word back.
		if (state < 0) {
			return false;
		}
	}
	return a.accepting[state];
}

// Words are lists of indices into kLabels, so {0, 1} is a followed by b and {} is the empty path.
struct PatternCase {
	const char *text;
	std::vector<std::vector<int>> accepted;
	std::vector<std::vector<int>> rejected;
};

// Labels: 0 = a, 1 = b, 2 = c.
const std::vector<std::string> kLabels {"a", "b", "c"};

// In the long pattern, {0, 0, 2, 0, 0, 0, 0, 1} reads a a, c, a a a a, b and uses each part's
// upper end. Its rejected words have one closing a too few, no leading a, and five closing a's
// where four are the most.
std::vector<PatternCase> PatternCases() {
	return {
	    {"`a`", {{0}}, {{}, {1}, {0, 0}}},
	    {"(`a`) . (`b`)", {{0, 1}}, {{0}, {1, 0}, {0, 1, 1}}},
	    {"(`a`)|(`b`)", {{0}, {1}}, {{}, {2}, {0, 1}}},
	    {"(`a`)?", {{}, {0}}, {{0, 0}}},
	    {"(`a`)*", {{}, {0}, {0, 0, 0, 0}}, {{1}}},
	    {"(`a`)+", {{0}, {0, 0, 0}}, {{}, {0, 1}}},
	    {"(`a`){2,}", {{0, 0}, {0, 0, 0, 0, 0}}, {{}, {0}}},
	    {"(`a`){2,3}", {{0, 0}, {0, 0, 0}}, {{0}, {0, 0, 0, 0}}},
	    {"(`a`){0,0}", {{}}, {{0}}},
	    {"((`a`)+) . ((`b`)|(`c`)) . ((`a`){2,4}) . ((`b`)?)", {{0, 1, 0, 0}, {0, 0, 2, 0, 0, 0, 0, 1}},
	     {{0, 1, 0}, {1, 0, 0}, {0, 1, 0, 0, 0, 0, 0}}},
	    {"((`a`)+)*", {{}, {0, 0}}, {{1}}},
	    {"", {{}}, {{0}}},
	    {"()", {{}}, {{0}}},
	};
}

struct Refusal {
	const char *text;
	// A fragment that has to occur in the error text, so that a pattern refused for another reason
	// does not pass.
	const char *message_part;
};

// The last entry is well formed and is refused for its size: CheckPatterns compiles these with a
// limit of 500 automaton states, which a thousand repeats exceed.
std::vector<Refusal> PatternRefusals() {
	return {
	    {"`a", "not closed by a backtick"},
	    {"`d`", "the label 'd' names no relationship"},
	    {"(`a`){3,1}", "a minimum above its maximum"},
	    {"(`a`){x,1}", "expected a repeat bound"},
	    {"(`a`) `b`", "expected ' . ', '|' or ')'"},
	    {"(`a`", "expected ')'"},
	    {"`a`)", "unexpected ')'"},
	    {"a", "expected a label in backticks"},
	    {"(`a`){2,99999999}", "too large"},
	    {"(`a`){1000,}", "more than"},
	};
}

void CheckPatterns() {
	// Failures are counted by hand here so that each can be printed with its pattern.
	for (auto &c : PatternCases()) {
		Automaton a = CompilePattern(c.text, kLabels);
		for (auto &word : c.accepted) {
			if (!Accepts(a, word)) {
				std::printf("  pattern %s rejects a word it should accept\n", c.text);
				failures++;
			}
		}
		for (auto &word : c.rejected) {
			if (Accepts(a, word)) {
				std::printf("  pattern %s accepts a word it should reject\n", c.text);
				failures++;
			}
		}
	}
	AutomatonLimits small;
	small.max_nfa_states = 500;
	for (auto &r : PatternRefusals()) {
		try {
			CompilePattern(r.text, kLabels, small);
			// Reached only when nothing was thrown, which is the failure being looked for.
			std::printf("  pattern %s was accepted\n", r.text);
			failures++;
		} catch (const PatternError &e) {
			if (std::string(e.what()).find(r.message_part) == std::string::npos) {
				std::printf("  pattern %s: unexpected message %s\n", r.text, e.what());
				failures++;
			}
		}
	}
	// Nesting far past the limit is refused, not followed down the stack.
	std::string deep(100000, '(');
	// The parentheses balance, so depth is the only ground for refusal, and the message must say
	// so.
	try {
		CompilePattern(deep + "`a`" + std::string(100000, ')'), kLabels);
		CHECK(false);
	} catch (const PatternError &e) {
		CHECK(std::string(e.what()).find("nesting") != std::string::npos);
	}
	// Each label is listed once, in order of first appearance, and may contain a space. No label
	// list is needed for this.
	CHECK((PatternLabels("((`x y`)|(`b`)) . (`x y`)") == std::vector<std::string> {"x y", "b"}));
}

// 0 -a-> 1 -a-> 2 -a-> 0 (a triangle), 2 -b-> 3, 1 -a-> 3.
Graph Triangle() {
	// Edges are {source, label, target} over 4 nodes and 2 labels. The last one repeats the first,
	// and node 3 has no way out.
	return BuildGraph(4, 2, {{0, 0, 1}, {1, 0, 2}, {2, 0, 0}, {2, 1, 3}, {1, 0, 3}, {0, 0, 1}});
}

// Walks the triangle, from node 0 unless told otherwise. `k` matters to the selectors that count
// paths or groups; errors from compiling or walking pass through to the caller.
std::vector<FoundPath> Run(const char *pattern, Selector selector, Restrictor restrictor, int64_t k = 0,
                           std::vector<int32_t> starts = {0}) {
	WalkRequest request;
	request.selector = selector;
	request.restrictor = restrictor;
	request.k = k;
	request.starts = starts;
	return RunWalk(Triangle(), CompilePattern(pattern, {"a", "b"}), request);
}

// A multiset ignores the order in which paths are found but still notices one returned twice.
std::multiset<std::vector<int32_t>> NodeLists(const std::vector<FoundPath> &paths) {
	std::multiset<std::vector<int32_t>> lists;
	for (auto &p : paths) {
		lists.insert(p.nodes);
	}
	return lists;
}

void CheckWalks() {
	// The duplicate edge 0 -a-> 1 counts once.
	CHECK(Triangle().targets.size() == 5);

	// One path for each target. The pattern needs at least one edge, so node 0 is reached only by
	// going round, 0 1 2 0. Node 3 is reached from 1, because the edge from 2 carries b.
	auto shortest = Run("(`a`)+", Selector::AnyShortest, Restrictor::Walk);
	CHECK((NodeLists(shortest) == std::multiset<std::vector<int32_t>> {{0, 1}, {0, 1, 2}, {0, 1, 3}, {0, 1, 2, 0}}));
	for (auto &p : shortest) {
		CHECK(p.labels.size() == p.nodes.size() - 1);
		// This selector numbers neither groups nor ranks, so both stay 0; the grouped walk further
		// down counts from 1.
		CHECK(p.group == 0 && p.rank == 0);
	}

	// The star also matches the empty path, so node 0 counts as reached at length 0. Only target
	// and length are reported, without the path itself.
	auto reachable = Run("(`a`)*", Selector::Reachable, Restrictor::Walk);
	std::set<std::pair<int32_t, int64_t>> reached;
	for (auto &p : reachable) {
		CHECK(!p.has_path);
		reached.insert({p.target, p.length});
	}
	CHECK((reached == std::set<std::pair<int32_t, int64_t>> {{0, 0}, {1, 1}, {2, 2}, {3, 2}}));

	// Two shortest paths of the diamond 0 -> {1, 2} -> 3: all of them, or one.
	Graph diamond = BuildGraph(4, 1, {{0, 0, 1}, {0, 0, 2}, {1, 0, 3}, {2, 0, 3}});
	WalkRequest diamond_walk;
	diamond_walk.starts = {0};
	diamond_walk.selector = Selector::AllShortest;
	auto all_shortest = RunWalk(diamond, CompilePattern("(`a`){2,2}", {"a"}), diamond_walk);
	CHECK((NodeLists(all_shortest) == std::multiset<std::vector<int32_t>> {{0, 1, 3}, {0, 2, 3}}));
	diamond_walk.selector = Selector::AnyShortest;
	// Either path is a right answer, so only the count is checked.
	CHECK(RunWalk(diamond, CompilePattern("(`a`){2,2}", {"a"}), diamond_walk).size() == 1);

	// k shortest walks around the cycle to node 1: lengths 1, 4, 7.
	auto k_shortest = Run("(`a`)+", Selector::ShortestK, Restrictor::Walk, 3);
	// Each turn of the triangle adds 3 edges to the direct step. Collecting the lengths as they
	// come also checks that shorter walks are returned first.
	std::vector<int64_t> to_one;
	for (auto &p : k_shortest) {
		if (p.target == 1) {
			to_one.push_back(p.length);
		}
	}
	CHECK((to_one == std::vector<int64_t> {1, 4, 7}));

	// Node 3 is reached by a edges at length 2 (0 1 3) and, after one more turn, at 5. These are
	// two lengths with one path each, so group and rank rise together.
	auto groups = Run("(`a`)+", Selector::ShortestKGroups, Restrictor::Walk, 2);
	std::vector<std::vector<int64_t>> to_three; // (length, group, rank)
	for (auto &p : groups) {
		if (p.target == 3) {
			to_three.push_back({p.length, p.group, p.rank});
		}
	}
	CHECK((to_three == std::vector<std::vector<int64_t>> {{2, 1, 1}, {5, 2, 2}}));

	// Restrictors over every path from 0 of two cycles through it, 0 <-> 1 and 0 <-> 2.
	Graph eight = BuildGraph(3, 1, {{0, 0, 1}, {1, 0, 0}, {0, 0, 2}, {2, 0, 0}});
	struct RestrictorCase {
		Restrictor restrictor;
		std::multiset<std::vector<int32_t>> paths;
	};
	// Acyclic repeats no node; Simple lets only the start return, as the end; Trail may repeat
	// nodes but no edge, so the four edges allow paths of up to 4 steps.
	std::vector<RestrictorCase> restrictor_cases {
	    {Restrictor::Acyclic, {{0, 1}, {0, 2}}},
	    {Restrictor::Simple, {{0, 1}, {0, 2}, {0, 1, 0}, {0, 2, 0}}},
	    {Restrictor::Trail,
	     {{0, 1}, {0, 2}, {0, 1, 0}, {0, 2, 0}, {0, 1, 0, 2}, {0, 2, 0, 1}, {0, 1, 0, 2, 0}, {0, 2, 0, 1, 0}}},
	};
	for (auto &c : restrictor_cases) {
		// AllPaths with an open-ended pattern is accepted here because each of these restrictors
		// makes the number of paths finite.
		WalkRequest every;
		every.selector = Selector::AllPaths;
		every.restrictor = c.restrictor;
		every.starts = {0};
		CHECK(NodeLists(RunWalk(eight, CompilePattern("(`a`)+", {"a"}), every)) == c.paths);
	}
	// Three rather than the four found without a restrictor: 0 1 2 0 repeats its first node.
	CHECK(Run("(`a`)+", Selector::AnyShortest, Restrictor::Acyclic).size() == 3);

	// Each start walks once; zero-length paths when the pattern matches the empty path.
	auto twice = Run("(`a`)?", Selector::AnyShortest, Restrictor::Walk, 0, {3, 3});
	// Node 3 has no outgoing edge and is given twice as a start, yet yields a single path of no
	// edges.
	CHECK(twice.size() == 1 && twice[0].length == 0 && twice[0].nodes == std::vector<int32_t> {3});

	// A walk that keeps every path never ends on a cycle when the pattern has no upper length:
	// refused before it starts.
	WalkRequest endless;
	// The restrictor is left at its default, and the refusal depends on that default letting a
	// walk go round a cycle again. The limit tests below copy this request.
	endless.selector = Selector::AllPaths;
	endless.starts = {0};
	try {
		RunWalk(Triangle(), CompilePattern("(`a`)+", {"a", "b"}), endless);
		CHECK(false);
	} catch (const WalkError &e) {
		CHECK(std::string(e.what()).find("without an upper length") != std::string::npos);
	}
	CHECK(MatchesUnboundedLengths(CompilePattern("`a`*", {"a"})));
	CHECK(MatchesUnboundedLengths(CompilePattern("`a`{2,}", {"a"})));
	// A loop between two fixed labels is enough to make the length unbounded, while `a` . `b`?
	// ends at two edges at most.
	CHECK(MatchesUnboundedLengths(CompilePattern("`b` . (`a`|`b`)+ . `a`", {"a", "b"})));
	CHECK(!MatchesUnboundedLengths(CompilePattern("`a`{1,5}", {"a"})));
	CHECK(!MatchesUnboundedLengths(CompilePattern("`a` . `b`?", {"a", "b"})));
	// A bounded one that keeps too many partial paths stops at the limit ...
	WalkRequest long_walks = endless;
	// The upper bound of 5000 gets past the refusal above, so it is this limit that has to stop
	// the walk.
	long_walks.limits.max_partial_paths = 1000;
	try {
		RunWalk(Triangle(), CompilePattern("(`a`){1,5000}", {"a", "b"}), long_walks);
		CHECK(false);
	} catch (const WalkError &e) {
		CHECK(std::string(e.what()).find("more than 1000 partial paths") != std::string::npos);
	}
	// ... and one whose paths pass the memory it may take stops with the sizes.
	WalkRequest heavy = endless;
	// The two numbers differ so that the message is seen to quote memory_limit and not max_bytes.
	heavy.limits.max_bytes = 100000;
	heavy.limits.memory_limit = 200000;
	try {
		RunWalk(Triangle(), CompilePattern("(`a`){1,5000}", {"a", "b"}), heavy);
		CHECK(false);
	} catch (const WalkError &e) {
		CHECK(std::string(e.what()).find("memory_limit is 200000 bytes") != std::string::npos);
	}
	// The search state itself is counted before it is allocated.
	WalkRequest wide = endless;
	// AnyShortest may run on an open-ended pattern, so the walk gets as far as the memory count,
	// where 10 bytes are too few for the search state alone.
	wide.selector = Selector::AnyShortest;
	wide.limits.max_bytes = 10;
	try {
		RunWalk(Triangle(), CompilePattern("(`a`)+", {"a", "b"}), wide);
		CHECK(false);
	} catch (const WalkError &e) {
		CHECK(std::string(e.what()).find("for its search and paths") != std::string::npos);
	}
	try {
		Run("(`a`)+", Selector::AnyK, Restrictor::Walk, 0);
		CHECK(false);
	} catch (const WalkError &e) {
		CHECK(std::string(e.what()).find("k of at least 1") != std::string::npos);
	}
	try {
		ParseSelector("any");
		CHECK(false);
	} catch (const WalkError &e) {
		CHECK(std::string(e.what()).find("unknown selector 'any'") != std::string::npos);
	}
	// With two nodes the valid numbers are 0 and 1, so target 5 must be refused when the graph is
	// built. Only the type of the error is checked.
	try {
		BuildGraph(2, 1, {{0, 0, 5}});
		CHECK(false);
	} catch (const WalkError &) {
	}
}

} // namespace

void CheckNumbering() {
	// Integers: numbered in value order, each value once, entries without a value left out; values
	// far apart go through the hash table and must number the same way.
	struct IntegerCase {
		const char *name;
		std::vector<int64_t> values;
		std::vector<uint8_t> present;
		// One per entry: the number of its value, or -1 where the entry is absent.
		std::vector<int32_t> ids;
		// One per number: the position at which that value first occurs.
		std::vector<int64_t> first;
	};
	// In the dense case 3, 4, 5 get 0, 1, 2, so 5 3 5 4 becomes 2 0 2 1, and they first occur at
	// positions 1, 3, 0. An absent 9 takes no number, so 5 follows 3 directly. The far case spans
	// the whole int64 range, whose width does not fit in an int64.
	std::vector<IntegerCase> integers {
	    {"dense", {5, 3, 5, 4}, {1, 1, 1, 1}, {2, 0, 2, 1}, {1, 3, 0}},
	    {"absent entries", {5, 9, 3, 5}, {1, 0, 1, 1}, {1, -1, 0, 1}, {2, 0}},
	    {"far apart", {INT64_MAX, -7, INT64_MIN, -7}, {1, 1, 1, 1}, {2, 1, 0, 1}, {2, 1, 0}},
	    {"none present", {1, 2}, {0, 0}, {-1, -1}, {}},
	};
	for (auto &c : integers) {
		NodeNumbers n = NumberIntegers(c.values, c.present);
		if (n.ids != c.ids || n.first != c.first) {
			std::printf("  numbering %s: wrong ids or first positions\n", c.name);
			failures++;
		}
	}
	// The explicit length keeps the zero byte, which makes this text longer than "a" and places it
	// between "a" and "b".
	std::vector<std::string> texts {"b", "a", std::string("a\0", 2), "b", ""};
	// The views point into `texts`, which must stay alive and unchanged while they are used.
	std::vector<std::string_view> views(texts.begin(), texts.end());
	// The last entry is absent by its flag, not because its text is empty, and so gets -1.
	NodeNumbers n = NumberByteStrings(views, {1, 1, 1, 1, 0});
	CHECK((n.ids == std::vector<int32_t> {2, 0, 1, 2, -1}));
	CHECK((n.first == std::vector<int64_t> {1, 2, 0}));

	// The walk from the edge arrays (edges with a missing end left out) gives what the walk over
	// the built adjacency gives.
	std::vector<int32_t> sources {0, 1, 2, 2, 1, 0, -1, 3};
	// The first six entries are the edges of Triangle(), the repeated one included; the last two
	// each lack one end, marked -1, and must not affect the walk.
	std::vector<int32_t> targets {1, 2, 0, 3, 3, 1, 2, -1};
	std::vector<int32_t> labels {0, 0, 0, 1, 0, 0, 0, 0};
	// Holds bare pointers into the three vectors, so these must outlive it and must not be
	// resized.
	EdgeList edges;
	edges.node_count = 4;
	edges.label_count = 2;
	edges.sources = sources.data();
	edges.targets = targets.data();
	edges.labels = labels.data();
	edges.count = sources.size();
	for (Selector selector : {Selector::AnyShortest, Selector::Reachable, Selector::AllShortest}) {
		WalkRequest request;
		request.selector = selector;
		request.starts = {0};
		Automaton automaton = CompilePattern("(`a`)+ . (`b`)?", {"a", "b"});
		auto from_arrays = RunWalk(edges, automaton, request);
		auto from_graph = RunWalk(Triangle(), automaton, request);
		CHECK(from_arrays.size() == from_graph.size());
		// Bounded by both sizes, so that a difference in count is reported by the check above
		// without reading past the shorter result.
		for (size_t i = 0; i < from_arrays.size() && i < from_graph.size(); i++) {
			// Compared position by position, so both ways of walking must also return their paths
			// in the same order.
			CHECK(from_arrays[i].target == from_graph[i].target && from_arrays[i].length == from_graph[i].length &&
			      from_arrays[i].nodes == from_graph[i].nodes);
		}
	}
}

int main() {
	CheckPatterns();
	CheckWalks();
	CheckNumbering();
	if (failures == 0) {
		std::printf("OK\n");
	}
	// The exit code tells only pass from fail; the count of failures is not passed on.
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
