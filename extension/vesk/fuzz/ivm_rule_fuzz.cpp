// Fuzz target of the incremental views' rule reader: a view rule's SELECT text, read into its
// atoms, equalities and conditions, then written back as SQL and read again.
//
// With libFuzzer:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I<src> ivm_rule_fuzz.cpp fuzz_common.cpp \
//       <ivm and wire sources>
// Without libFuzzer (-DVESK_FUZZ_STANDALONE), a seeded random-mutation driver:
//   ./ivm_rule_fuzz [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
//
// Besides crashes, leaks and hangs, each input checks that a refusal is a ViewError naming the rule,
// that an accepted rule's operands index its atoms and its conditions are well formed, and that the
// rule written as SQL reads back into the same SQL.
#include "fuzz_common.hpp"
#include "ivm/ivm_rule.hpp"
#include "ivm/ivm_sql.hpp"
#include "ivm/ivm_views.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vesk::fuzz::Die;
using namespace vesk::ivm;

const char *const kName = "ivm_rule_fuzz";

void CheckOperand(const ParsedRule &rule, const Operand &operand, std::string_view input) {
	if (operand.table < -1 || operand.table >= static_cast<int>(rule.atoms.size())) {
		Die(kName, "an operand outside the rule's atoms", input, std::to_string(operand.table));
	}
	if (operand.table >= 0 && operand.column.empty()) {
		Die(kName, "a column without a name", input, "");
	}
}

void CheckCondition(const ParsedRule &rule, const Condition &condition, std::string_view input) {
	switch (condition.kind) {
	case Condition::Kind::Compare:
		if (condition.op != "=" && condition.op != "<>" && condition.op != "<" && condition.op != "<=" &&
		    condition.op != ">" && condition.op != ">=") {
			Die(kName, "a comparison by an unknown operator", input, condition.op);
		}
		CheckOperand(rule, condition.left, input);
		CheckOperand(rule, condition.right, input);
		if (condition.left.table < 0 && condition.right.table < 0) {
			Die(kName, "a comparison of two constants", input, "");
		}
		return;
	case Condition::Kind::IsNull:
	case Condition::Kind::IsNotNull:
		CheckOperand(rule, condition.left, input);
		if (condition.left.table < 0) {
			Die(kName, "IS NULL of a constant", input, "");
		}
		return;
	case Condition::Kind::Not:
		if (condition.operands.size() != 1) {
			Die(kName, "NOT of other than one condition", input, "");
		}
		break;
	case Condition::Kind::And:
	case Condition::Kind::Or:
		if (condition.operands.size() < 2) {
			Die(kName, "AND or OR of fewer than two conditions", input, "");
		}
		break;
	}
	for (const Condition &operand : condition.operands) {
		CheckCondition(rule, operand, input);
	}
}

// The rule as SQL, its columns read back as plain references (CAST is not a rule's shape).
std::string Written(const std::string &sql, size_t outputs) {
	View view;
	view.name = "fuzz_view";
	for (size_t i = 0; i < outputs; i++) {
		view.columns.push_back({"c" + std::to_string(i), "BIGINT"});
	}
	view.rules.push_back(sql);
	return RuleSelects(view, RuleSqlRequest())[0];
}

// What follows the SELECT list of SQL the engine wrote: its first FROM outside quotes.
size_t FromOf(const std::string &sql) {
	char quote = 0;
	for (size_t i = 0; i + 6 <= sql.size(); i++) {
		char c = sql[i];
		if (quote) {
			quote = c == quote ? 0 : quote; // a doubled quote closes and opens again
		} else if (c == '\'' || c == '"') {
			quote = c;
		} else if (sql.compare(i, 6, " FROM ") == 0) {
			return i;
		}
	}
	return std::string::npos;
}

std::string OperandText(const Operand &operand) {
	if (operand.table >= 0) {
		std::string quoted = "\"";
		for (char c : operand.column) {
			quoted += c;
			if (c == '"') {
				quoted += c;
			}
		}
		return "t" + std::to_string(operand.table) + "." + quoted + "\"";
	}
	std::string quoted = "'";
	for (char c : operand.constant) {
		quoted += c;
		if (c == '\'') {
			quoted += c;
		}
	}
	return quoted + "'";
}

bool CheckOne(std::string_view input) {
	std::string sql(input);
	ParsedRule rule;
	try {
		rule = ParseRuleSql(sql);
	} catch (const ViewError &e) {
		std::string message = e.what();
		if (message.rfind("rule '", 0) != 0) {
			Die(kName, "refusal without the rule", input, message);
		}
		return false;
	}
	if (rule.atoms.empty() || rule.outputs.empty()) {
		Die(kName, "a rule without atoms or columns", input, "");
	}
	for (const Equality &equality : rule.equalities) {
		CheckOperand(rule, equality.left, input);
		CheckOperand(rule, equality.right, input);
	}
	for (const Operand &output : rule.outputs) {
		CheckOperand(rule, output, input);
	}
	for (const Condition &condition : rule.conditions) {
		CheckCondition(rule, condition, input);
		if (condition.kind == Condition::Kind::And ||
		    (condition.kind == Condition::Kind::Compare && condition.op == "=")) {
			Die(kName, "an equality or AND left among the conditions", input, "");
		}
	}
	// Written as SQL and read again, the rule is written the same.
	std::string first;
	try {
		first = Written(sql, rule.outputs.size());
	} catch (const ViewError &e) {
		Die(kName, "a rule read but not written", input, e.what());
	}
	size_t from = FromOf(first);
	if (from == std::string::npos) {
		Die(kName, "SQL written without FROM", input, first);
	}
	std::string again = "SELECT ";
	for (size_t i = 0; i < rule.outputs.size(); i++) {
		again += (i ? ", " : "") + OperandText(rule.outputs[i]);
	}
	again += first.substr(from);
	try {
		std::string second = Written(again, rule.outputs.size());
		if (second != first) {
			Die(kName, "SQL written differs once read again", input, first + "\n" + second);
		}
	} catch (const ViewError &e) {
		Die(kName, "SQL written is not read again", input, again + "\n" + e.what());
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
	    "SELECT p1.src, e.dst FROM reach AS p1 JOIN edge AS e ON e.src = p1.dst WHERE (e.w > 2 OR e.w IS NULL)",
	    "SELECT a.x, 'k' FROM t a, u b WHERE NOT (a.y <> b.y) AND a.s = 'it''s (x)'",
	};
	target.check = CheckOne;
	return vesk::fuzz::RunStandalone(argc, argv, target);
}

#endif
