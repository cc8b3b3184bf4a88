// Datalog rule text and strata, without DuckDB.
#include "datalog/datalog_program.hpp"
#include "datalog/datalog_rule.hpp"
#include "test_check.hpp"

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
	return failures;
}
