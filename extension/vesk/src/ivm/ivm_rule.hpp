// A view rule read from its SELECT text: the tables it joins (each under an alias), the
// equalities between their columns or with constants, and the columns it returns. Only this
// conjunctive shape is maintained incrementally.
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

struct RuleAtom {
	// Lower-cased table name, schema dropped.
	std::string table;
	std::string alias;
};

struct ParsedRule {
	std::vector<RuleAtom> atoms;
	std::vector<Equality> equalities;
	std::vector<Operand> outputs;
};

// Throws ViewError naming what is not supported and where.
ParsedRule ParseRuleSql(const std::string &select_sql);

} // namespace ivm
} // namespace vesk
