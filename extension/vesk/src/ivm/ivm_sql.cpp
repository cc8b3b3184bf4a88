#include "ivm/ivm_sql.hpp"

#include "ivm/ivm_rule.hpp"

namespace vesk {
namespace ivm {

namespace {

std::string Quoted(const std::string &text, char quote) {
	std::string out(1, quote);
	for (char c : text) {
		out += c;
		if (c == quote) {
			out += c;
		}
	}
	out += quote;
	return out;
}

std::string Identifier(const std::string &name) {
	return Quoted(name, '"');
}

std::string Alias(int table) {
	return "t" + std::to_string(table);
}

std::string OperandSql(const Operand &operand) {
	if (operand.table < 0) {
		return Quoted(operand.constant, '\'');
	}
	return Alias(operand.table) + "." + Identifier(operand.column);
}

std::string ConditionSql(const Condition &condition) {
	switch (condition.kind) {
	case Condition::Kind::Compare:
		return "(" + OperandSql(condition.left) + " " + condition.op + " " + OperandSql(condition.right) + ")";
	case Condition::Kind::IsNull:
		return "(" + OperandSql(condition.left) + " IS NULL)";
	case Condition::Kind::IsNotNull:
		return "(" + OperandSql(condition.left) + " IS NOT NULL)";
	case Condition::Kind::Not:
		return "(NOT " + ConditionSql(condition.operands[0]) + ")";
	case Condition::Kind::And:
	case Condition::Kind::Or:
		break;
	}
	std::string sql = "(";
	for (size_t i = 0; i < condition.operands.size(); i++) {
		sql += (i ? (condition.kind == Condition::Kind::And ? " AND " : " OR ") : "") +
		       ConditionSql(condition.operands[i]);
	}
	return sql + ")";
}

// `mention` is the atom that reads `request.delta` (-1: none).
std::string Select(const View &view, const ParsedRule &rule, const RuleSqlRequest &request, int mention) {
	if (rule.outputs.size() != view.columns.size()) {
		throw ViewError("a rule of view '" + view.name + "' returns " + std::to_string(rule.outputs.size()) +
		                " columns, the view has " + std::to_string(view.columns.size()));
	}
	std::string sql = "SELECT ";
	for (size_t i = 0; i < rule.outputs.size(); i++) {
		const Operand &output = rule.outputs[i];
		sql += i ? ", " : "";
		sql += "CAST(" + OperandSql(output) + " AS " + view.columns[i].type + ") AS " +
		       Identifier(view.columns[i].name);
	}
	sql += " FROM ";
	std::vector<std::string> conditions;
	if (request.head) {
		sql += Identifier(*request.head) + " AS h, ";
		for (size_t i = 0; i < rule.outputs.size(); i++) {
			conditions.push_back("h." + Identifier(view.columns[i].name) +
			                     (request.head_equal ? " = CAST(" : " IS NOT DISTINCT FROM CAST(") +
			                     OperandSql(rule.outputs[i]) + " AS " + view.columns[i].type + ")");
		}
	}
	for (size_t i = 0; i < rule.atoms.size(); i++) {
		std::string table = rule.atoms[i].table;
		std::string source = table;
		if (static_cast<int>(i) == mention) {
			source = request.delta;
		} else {
			auto read = request.reads.find(table);
			if (read != request.reads.end()) {
				source = read->second;
			}
		}
		sql += (i ? ", " : "") + Identifier(source) + " AS " + Alias(static_cast<int>(i));
	}
	for (const Equality &equality : rule.equalities) {
		conditions.push_back(OperandSql(equality.left) + " = " + OperandSql(equality.right));
	}
	for (const Condition &condition : rule.conditions) {
		conditions.push_back(ConditionSql(condition));
	}
	for (size_t i = 0; i < conditions.size(); i++) {
		sql += (i ? " AND " : " WHERE ") + conditions[i];
	}
	return sql;
}

} // namespace

std::vector<std::string> RuleSelects(const View &view, const RuleSqlRequest &request) {
	std::vector<std::string> selects;
	if (view.semiring != Semiring::Boolean) {
		throw ViewError("view '" + view.name + "' weighs its rows under the " + SemiringName(view.semiring) +
		                " semiring; only the rules of a Boolean view are written as SQL");
	}
	for (size_t r = 0; r < view.rules.size(); r++) {
		if (request.only_rule && *request.only_rule != r) {
			continue;
		}
		ParsedRule rule = ParseRuleSql(view.rules[r]);
		if (!request.changed) {
			selects.push_back(Select(view, rule, request, -1));
			continue;
		}
		for (size_t i = 0; i < rule.atoms.size(); i++) {
			if (rule.atoms[i].table == *request.changed) {
				selects.push_back(Select(view, rule, request, static_cast<int>(i)));
			}
		}
	}
	return selects;
}

} // namespace ivm
} // namespace vesk
