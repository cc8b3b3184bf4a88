// Datalog rule text and strata, without DuckDB.
#include "compile/function_table.hpp"
#include "datalog/datalog_graph.hpp"
#include "datalog/datalog_program.hpp"
#include "datalog/datalog_rule.hpp"
#include "test_check.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

using namespace vesk::datalog;

namespace {

const std::string kStep = "[22,tc_step,,[14,reach,a,[5,,c]][9,,,[10,,,][11,,,[14,reach,a,[5,,b]]"
                          "[27,edge,b,[5,,c][0,w,Primitive]]][12,,,][13,,,[0,a,Node][0,b,Node][0,c,Node]][15,,,]]]";

std::string Refusal(const std::string &text) {
	try {
		ParseRule("r", text);
	} catch (const RuleError &e) {
		return e.what();
	}
	return "";
}

std::string Upper(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return text;
}

ReadKind KindOf(const std::string &filter, const std::string &member) {
	Rule rule = ParseRule("r", "[22,r,,[2,%3D,,[1,hub,a][5,,1]][9,,,[10,,,][11,,," + filter +
	                               "][12,,,][13,,,[0,a,Node][0,b,Node]][15,,,]]]");
	for (const Read &read : rule.Reads()) {
		if (read.member == member) {
			return read.kind;
		}
	}
	return ReadKind::Positive;
}

RuleRelations Relations(const std::string &name, std::vector<std::string> writes,
                        std::vector<std::pair<std::string, ReadKind>> reads) {
	RuleRelations r;
	r.name = name;
	r.head_writes.push_back(std::move(writes));
	r.reads = std::move(reads);
	return r;
}

std::string StratifyRefusal(const std::vector<RuleRelations> &rules) {
	try {
		Stratify(rules);
	} catch (const RuleError &e) {
		return e.what();
	}
	return "";
}

// The closure the slow way: rows added until nothing changes.
std::set<KeyPair> ClosureByRounds(const std::vector<KeyPair> &base, const std::vector<WeightedEdge> &edges,
                                  const std::set<int64_t> &extends) {
	std::multimap<int64_t, int64_t> out;
	for (const WeightedEdge &edge : edges) {
		out.emplace(edge.from, edge.to);
	}
	std::set<KeyPair> rows(base.begin(), base.end());
	std::vector<KeyPair> delta(rows.begin(), rows.end());
	while (!delta.empty()) {
		std::vector<KeyPair> next;
		for (const KeyPair &row : delta) {
			if (!extends.count(row.first)) {
				continue;
			}
			auto range = out.equal_range(row.second);
			for (auto it = range.first; it != range.second; ++it) {
				if (rows.insert({row.first, it->second}).second) {
					next.push_back({row.first, it->second});
				}
			}
		}
		delta = std::move(next);
	}
	return rows;
}

// ExtendAlongEdges' rows added to the base, checking that none repeats and none is a base row.
std::set<KeyPair> Extended(const std::vector<KeyPair> &base, const std::vector<WeightedEdge> &edges,
                           const std::set<int64_t> &extends, size_t threads = 4) {
	std::set<KeyPair> rows(base.begin(), base.end());
	size_t emitted = 0;
	ExtendAlongEdges(
	    base, edges, threads, [&](int64_t source) { return extends.count(source) > 0; },
	    [&](int64_t source, int64_t node) {
		    emitted++;
		    rows.insert({source, node});
	    });
	std::set<KeyPair> unique_base(base.begin(), base.end());
	CHECK(rows.size() == unique_base.size() + emitted);
	return rows;
}

// ExtendEdges' rows, checking that none repeats, against the closure the slow way from the edges of
// the kept sources.
void CheckEdgesExtended(const std::vector<WeightedEdge> &edges, const std::set<int64_t> &keeps,
                        const std::set<int64_t> &extends, size_t threads) {
	std::vector<KeyPair> rows;
	ExtendEdges(
	    edges, threads, [&](int64_t source) { return keeps.count(source) > 0; },
	    [&](int64_t source) { return extends.count(source) > 0; },
	    [&](int64_t source, int64_t node) { rows.push_back({source, node}); });
	std::set<KeyPair> unique(rows.begin(), rows.end());
	CHECK(unique.size() == rows.size());
	std::vector<KeyPair> base;
	for (const WeightedEdge &edge : edges) {
		if (keeps.count(edge.from)) {
			base.push_back({edge.from, edge.to});
		}
	}
	CHECK(unique == ClosureByRounds(base, edges, extends));
}

} // namespace

int main() {
	// Heads, body and reads of a recursive rule.
	Rule step = ParseRule("tc_step", kStep);
	CHECK(step.heads.size() == 1 && step.heads[0].kind == HeadKind::Link);
	CHECK(step.heads[0].owner == "a" && step.heads[0].target == "c" && step.heads[0].Path() == "Node.reach");
	CHECK(step.Body().type == vesk::wire::NodeType::QUERY && !step.semiring);
	CHECK(step.Writes() == std::vector<std::string> {"Node.reach"});
	auto reads = step.Reads();
	CHECK(reads.size() == 2 && reads[0].Path() == "Node.reach" && reads[1].Path() == "Node.edge");
	CHECK(reads[0].kind == ReadKind::Positive && reads[1].kind == ReadKind::Positive);

	// How a read is used.
	CHECK(KindOf("[6,NOT,,[14,reach,a,[5,,b]]]", "reach") == ReadKind::Negated);
	CHECK(KindOf("[2,%3D%3D,,[6,count,,[0,b,Node][11,,,[14,reach,a,[5,,b]]]][5,,0]]", "reach") == ReadKind::Negated);
	CHECK(KindOf("[2,%21%3D,,[6,count,,[0,b,Node][11,,,[14,reach,a,[5,,b]]]][5,,0]]", "reach") == ReadKind::Positive);
	CHECK(KindOf("[2,%3E,,[6,min,,[1,dist,b]][5,,0]]", "dist") == ReadKind::Aggregated);
	// Every aggregate of the compiler's table, in any case, and the window functions (compared with
	// 1: a count compared with 0 is an existence test).
	for (const vesk::compile::AggregateEntry *aggregate : vesk::compile::AllAggregates()) {
		for (std::string name : {std::string(aggregate->wire_name), Upper(aggregate->wire_name)}) {
			CHECK(KindOf("[2,%3E,,[6," + name + ",,[1,dist,b]][5,,1]]", "dist") == ReadKind::Aggregated);
		}
	}
	CHECK(KindOf("[2,%3E,,[6,sum_over,,[1,dist,b][12,,,]][5,,0]]", "dist") == ReadKind::Aggregated);
	CHECK(KindOf("[2,%3E,,[6,abs,,[1,dist,b]][5,,0]]", "dist") == ReadKind::Positive);
	CHECK(KindOf("[2,%3D%3D,,[6,COUNT,,[0,b,Node][11,,,[14,reach,a,[5,,b]]]][5,,0]]", "reach") == ReadKind::Negated);
	CHECK(KindOf("[2,not%20in,,[1,id,a][9,,,[10,,,[1,id,b]][11,,,[14,reach,b,[5,,b]]][12,,,][13,,,[0,b,Node]]"
	             "[15,,,]]]",
	             "reach") == ReadKind::Negated);
	// Positive use first, negated later: the negated use is what counts.
	CHECK(KindOf("[14,reach,a,[5,,b]][6,NOT,,[14,reach,b,[5,,a]]]", "reach") == ReadKind::Negated);

	// A semiring and its checks.
	Rule weighted = ParseRule("w", "[22,w,,[2,%3D,,[1,dist,a][5,,0]][9,,,[10,,,][11,,,][12,,,][13,,,[0,a,Node]]"
	                               "[15,,,]][24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE]"
	                               "[5,p_stable,1][5,absorptive,0]]]");
	CHECK(weighted.semiring && weighted.semiring->AggregateSql() == "min" && weighted.semiring->Idempotent());
	CHECK(weighted.semiring->zero == "'Infinity'::DOUBLE" && weighted.semiring->p_stable == "1");
	CHECK(Refusal("[22,r,,[9,,,]]").find("no head before its body at offset 7") != std::string::npos);
	CHECK(Refusal("[22,r,,[14,x,a,[5,,b]][9,,,[13,,,[0,a,Node]]]]").find("'b' is not a concept variable") !=
	      std::string::npos);
	CHECK(Refusal("[22,r,,[9,,,]").find("wire AST:") != std::string::npos);

	// Strata: dependency order, recursion, and refusals inside a component.
	std::vector<RuleRelations> program = {
	    Relations("c", {"C"}, {{"B", ReadKind::Negated}}),
	    Relations("b1", {"B"}, {{"A", ReadKind::Positive}}),
	    Relations("b2", {"B"}, {{"B", ReadKind::Positive}, {"E", ReadKind::Positive}}),
	    Relations("a", {"A"}, {}),
	};
	auto strata = Stratify(program);
	CHECK(strata.size() == 3);
	CHECK(strata[0].relations == std::vector<std::string> {"A"} && !strata[0].recursive);
	CHECK(strata[1].relations == std::vector<std::string> {"B"} && strata[1].recursive);
	CHECK(strata[2].relations == std::vector<std::string> {"C"} && !strata[2].recursive);
	program.push_back(Relations("back", {"A"}, {{"C", ReadKind::Positive}}));
	std::string refusal = StratifyRefusal(program);
	CHECK(refusal.find("'c' negates B inside its own recursive component {A, B, C}") != std::string::npos);
	// Keys written by one head (an entity creation) form one relation.
	RuleRelations create;
	create.name = "create";
	create.head_writes.push_back({"P", "Q"});
	auto joined = Stratify({create, Relations("p", {"P"}, {{"Q", ReadKind::Positive}})});
	CHECK(joined.size() == 1 && joined[0].relations == (std::vector<std::string> {"P", "Q"}) && joined[0].recursive);

	// A long chain of relations is ordered without recursion in the algorithm.
	std::vector<RuleRelations> chain;
	for (int i = 0; i < 200000; i++) {
		chain.push_back(Relations("r" + std::to_string(i), {"R" + std::to_string(i + 1)},
		                          {{"R" + std::to_string(i), ReadKind::Positive}}));
	}
	auto ordered = Stratify(chain);
	CHECK(ordered.size() == 200000 && ordered.front().relations[0] == "R1" && ordered.back().relations[0] == "R200000");
	// Key numbering: a filled range by place, scattered keys through the table; absent keys missing.
	for (const std::vector<int64_t> &keys :
	     {std::vector<int64_t> {5, 3, 4, 5, 9}, std::vector<int64_t> {std::numeric_limits<int64_t>::min(), -1, 0,
	                                                                  std::numeric_limits<int64_t>::max(), 1000000007}}) {
		KeyIndex index(keys);
		for (int64_t key : keys) {
			uint32_t id = index.Find(key);
			CHECK(id != KeyIndex::kMissing && id < index.Size() && index.Key(id) == key);
		}
		for (int64_t absent : {int64_t(6), int64_t(2), int64_t(-2), int64_t(10)}) {
			CHECK(index.Find(absent) == KeyIndex::kMissing);
		}
	}
	CHECK(KeyIndex({}).Find(0) == KeyIndex::kMissing);
	// Text codes: numbered in the order first given, equal texts one number, texts that differ in
	// case, a trailing space, a byte past the inlined twelve or only in length kept apart, across
	// the table's growth; many at once as one by one.
	{
		std::vector<std::string> texts {"", "a", "A", "a ", std::string("a\0", 2), "twelve bytes", "twelve bytes!",
		                                "twelve bytes?", "ünïcode"};
		for (int i = 0; i < 5000; i++) {
			texts.push_back("k" + std::to_string(i) + (i % 3 ? "" : " with a longer tail than twelve"));
		}
		TextCodes one;
		for (size_t i = 0; i < texts.size(); i++) {
			CHECK(one.Code(texts[i]) == static_cast<int64_t>(i));
		}
		CHECK(one.Size() == texts.size());
		std::vector<std::string_view> again(texts.rbegin(), texts.rend());
		again.push_back("new");
		std::vector<int64_t> codes(again.size());
		one.CodeMany(again.data(), again.size(), codes.data());
		for (size_t i = 0; i + 1 < again.size(); i++) {
			CHECK(codes[i] == static_cast<int64_t>(texts.size() - 1 - i) && one.Text(codes[i]) == again[i]);
		}
		CHECK(codes.back() == static_cast<int64_t>(texts.size()) && one.Text(codes.back()) == "new");
	}

	// Closure along edges: cycles, a self-loop, sources that are not extended, base rows repeated,
	// targets without out-edges, scattered and negative keys.
	{
		const int64_t big = int64_t(1) << 50;
		std::vector<WeightedEdge> edges = {{1, 2, 0}, {2, 3, 0}, {3, 1, 0}, {3, -big, 0}, {-big, -big, 0}, {7, 8, 0}};
		std::vector<KeyPair> base = {{10, 1}, {10, 1}, {11, 7}, {12, 3}, {13, 99}, {-big, 2}};
		std::set<int64_t> extends = {10, 11, 13, -big};
		std::set<KeyPair> rows = Extended(base, edges, extends);
		CHECK(rows == ClosureByRounds(base, edges, extends));
		// The edges as the base rows, given twice over (repeated edges are one row each).
		std::vector<WeightedEdge> twice = edges;
		twice.insert(twice.end(), edges.begin(), edges.end());
		CheckEdgesExtended(twice, {1, 2, 3, -big, 7}, {1, 3, -big}, 1);
		CheckEdgesExtended(twice, {}, {1}, 1);
		CHECK(rows.count({10, -big}) && rows.count({10, 3}) && rows.count({11, 8}) && !rows.count({12, 1}));
		CHECK(rows.count({-big, -big}) && rows.count({-big, 1}));
	}
	// Enough sources for the walks to run on several threads, and batches of found rows.
	{
		std::mt19937_64 random(7);
		std::vector<WeightedEdge> edges;
		std::vector<KeyPair> base;
		std::set<int64_t> extends;
		for (int i = 0; i < 60000; i++) {
			edges.push_back({int64_t(random() % 90000), int64_t(random() % 90000), 0});
			base.push_back({int64_t(random() % 40000), int64_t(random() % 90000)});
		}
		for (int64_t s = 0; s < 40000; s += 3) {
			extends.insert(s);
		}
		// A long chain from one source: more rows than one batch.
		for (int64_t i = 0; i < 1200000; i++) {
			edges.push_back({1000000 + i, 1000000 + i + 1, 0});
		}
		base.push_back({-5, 1000000});
		extends.insert(-5);
		std::set<KeyPair> expected = ClosureByRounds(base, edges, extends);
		// The same rows on one thread, on a few, and when asked for none (one is used).
		for (size_t threads : {size_t(0), size_t(1), size_t(3), size_t(8)}) {
			CHECK(Extended(base, edges, extends, threads) == expected);
		}
		// The edges as the base rows: every source kept, some extended; or the extended ones only.
		std::set<int64_t> sources;
		for (const WeightedEdge &edge : edges) {
			sources.insert(edge.from);
		}
		CheckEdgesExtended(edges, sources, extends, 3);
		CheckEdgesExtended(edges, extends, extends, 2);
	}

	// Walks long and short in turn on one walker: sources reaching a cycle of 40 nodes (more than a
	// short walk's marks hold) between sources reaching a node or two, a long walk right after
	// another, and short walks meeting nodes that a long walk marked before.
	{
		std::vector<WeightedEdge> edges;
		for (int64_t i = 0; i < 40; i++) {
			edges.push_back({1000 + i, 1000 + (i + 1) % 40, 0});
		}
		edges.push_back({1005, 2000, 0});
		edges.push_back({2000, 2001, 0});
		std::vector<KeyPair> base;
		std::set<int64_t> extends;
		for (int64_t s = 0; s < 300; s++) {
			base.push_back({s, s % 3 == 0 || s % 7 == 0 ? 1000 + s % 40 : 2000 + s % 2});
			extends.insert(s);
		}
		std::set<KeyPair> expected = ClosureByRounds(base, edges, extends);
		for (size_t threads : {size_t(1), size_t(2)}) {
			CHECK(Extended(base, edges, extends, threads) == expected);
		}
		for (const WeightedEdge &edge : std::vector<WeightedEdge>(edges)) {
			edges.push_back({edge.from - 1000, edge.from, 0}); // sources into the cycle, walks long
		}
		CheckEdgesExtended(edges, {1000, 1005, 2000, 0, 5, 39}, {1000, 2000, 0, 39}, 1);
	}

	// Least path values: zero weights on a cycle, two sources, a source improved by another path.
	{
		std::vector<WeightedEdge> edges = {{1, 2, 0.0}, {2, 3, 1.5}, {3, 1, 0.0}, {3, 4, 2.0}, {5, 4, 0.25}, {5, 3, 7}};
		auto values = LeastPathValues({{1, 0.0}, {5, -1.0}, {3, 9.0}}, edges, true);
		std::map<int64_t, double> got(values.begin(), values.end());
		CHECK((got == std::map<int64_t, double> {{1, 0.0}, {2, 0.0}, {3, 1.5}, {4, -0.75}, {5, -1.0}}));
		CHECK(values.size() == got.size());
	}
	// A sum that overflows to +infinity is the zero when asked, a value otherwise.
	{
		std::vector<WeightedEdge> edges = {{1, 2, 1e308}, {2, 3, 1e308}, {3, 4, 1.0}};
		auto dropped = LeastPathValues({{1, 0.0}}, edges, true);
		CHECK(dropped.size() == 2);
		auto kept = LeastPathValues({{1, 0.0}}, edges, false);
		std::map<int64_t, double> got(kept.begin(), kept.end());
		CHECK(got.size() == 4 && std::isinf(got[3]) && std::isinf(got[4]));
	}
	return failures;
}
