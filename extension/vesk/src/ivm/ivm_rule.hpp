// A view rule read from its SELECT text: the tables it joins (each under an alias), the
// equalities between their columns or with constants, the other conditions its rows must meet,
// and the columns it returns.
//
// Pure C++: no DuckDB API here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace ivm {

// A column of a view or table: its name and its SQL type as written.
struct Column {
	std::string name;
	std::string type;
};

// A column of one of the rule's tables, or a constant (table < 0).
struct Operand {
	int table = -1;
	std::string column;
	// The constant's text (a string literal unquoted, a number or true/false as written).
	std::string constant;
};

struct Equality {
	Operand left;
	Operand right;
};

// A condition beyond the rule's equalities, as SQL reads it (NULL makes a comparison unknown; a
// row is kept only when its conditions are true).
struct Condition {
	enum class Kind { Compare, IsNull, IsNotNull, And, Or, Not };
	Kind kind = Kind::Compare;
	// Compare: one of = <> < <= > >=.
	std::string op;
	// Compare: both sides; IS [NOT] NULL: left.
	Operand left, right;
	// And, Or: two or more; Not: one.
	std::vector<Condition> operands;
};

struct RuleAtom {
	// Lower-cased table name, schema dropped.
	std::string table;
	std::string alias;
};

struct ParsedRule {
	std::vector<RuleAtom> atoms;
	// The equalities ANDed at the top of ON and WHERE, each naming a column.
	std::vector<Equality> equalities;
	// Every other condition ANDed there.
	std::vector<Condition> conditions;
	std::vector<Operand> outputs;
};

// Throws ViewError naming what is not supported and where.
ParsedRule ParseRuleSql(const std::string &select_sql);

} // namespace ivm
} // namespace vesk
