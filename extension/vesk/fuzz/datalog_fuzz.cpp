// Fuzz target of the Datalog rule reader: the DATALOG_RULE text, its checks, the relations it
// reads and writes, and the strata of the rule on its own.
//
// With libFuzzer:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I<src> datalog_fuzz.cpp fuzz_common.cpp \
//       <datalog and wire sources>
// Without libFuzzer (-DVESK_FUZZ_STANDALONE), a seeded random-mutation driver:
//   ./datalog_fuzz [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
//
// Besides crashes, leaks and hangs, each input checks that a refusal is a RuleError that names the
// rule and an offset, and that an accepted rule's heads index real nodes.
#include "datalog/datalog_program.hpp"
#include "datalog/datalog_rule.hpp"
#include "fuzz_common.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vesk::datalog::ReadKind;
using vesk::datalog::Rule;
using vesk::datalog::RuleError;
using vesk::datalog::RuleRelations;
using vesk::fuzz::Die;

const char *const kName = "datalog_fuzz";

bool CheckOne(std::string_view input) {
	Rule rule;
	try {
		rule = vesk::datalog::ParseRule("fuzz", input);
	} catch (const RuleError &e) {
		std::string message = e.what();
		if (message.find("Datalog rule 'fuzz'") == std::string::npos || message.find("offset") == std::string::npos) {
			Die(kName, "refusal without the rule's name or an offset", input, message);
		}
		return false;
	}
	RuleRelations relations;
	relations.name = rule.name;
	for (const auto &head : rule.heads) {
		if (head.child >= rule.body || rule.root.children[head.child].offset >= input.size()) {
			Die(kName, "a head outside the rule", input, "");
		}
		for (size_t i = 0; i < std::max<size_t>(1, head.columns.size()); i++) {
			rule.HeadValue(head, i);
		}
		relations.head_writes.push_back({head.Path()});
	}
	for (const auto &read : rule.Reads()) {
		relations.reads.push_back({read.Path(), read.kind});
	}
	rule.Writes();
	try {
		vesk::datalog::Stratify({relations});
	} catch (const RuleError &) {
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	CheckOne(std::string_view(reinterpret_cast<const char *>(data), size));
	return 0;
}

#ifdef VESK_FUZZ_STANDALONE

int main(int argc, char **argv) {
	vesk::fuzz::StandaloneTarget target;
	target.name = kName;
	target.seeds = {
	    "[22,s,,[14,reach,a,[5,,c]][9,,,[10,,,][11,,,[14,reach,a,[5,,b]][27,edge,b,[5,,c][0,w,Primitive]]][12,,,]"
	    "[13,,,[0,a,Node][0,b,Node][0,c,Node]][15,,,]]]",
	    "[22,d,,[2,%3D,,[1,dist,b][2,%2B,,[1,dist,a][0,w,Primitive]]][9,,,[10,,,][11,,,[6,NOT,,[14,x,a,[5,,b]]]]"
	    "[12,,,][13,,,[0,a,Node][0,b,Node]][15,,,]][24,tropical,MIN,[6,%2B,weight][5,zero_literal,0][5,p_stable,1]"
	    "[5,absorptive,0]]]",
	    "[22,f,,[25,Node,,[7,id,,[5,,1]][7,x,,]][9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]]",
	};
	target.check = CheckOne;
	return vesk::fuzz::RunStandalone(argc, argv, target);
}

#endif
