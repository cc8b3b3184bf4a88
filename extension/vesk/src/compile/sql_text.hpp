// SQL text pieces the compiler emits: quoted identifiers and literals parsed from the wire.
#pragma once

#include <string>

namespace vesk {
namespace compile {

// "name" with embedded double quotes doubled. Every identifier the compiler writes goes
// through here.
std::string QuoteIdent(const std::string &name);

// 'text' with embedded single quotes doubled.
std::string QuoteString(const std::string &text);

enum class LiteralKind { String, Integer, Decimal, Float, Boolean, Null, Typed, Parameter };

struct Literal {
	LiteralKind kind = LiteralKind::Null;
	// The SQL text to emit for the literal.
	std::string sql;
	// Numeric value for Integer, Decimal and Float literals (NaN and infinities included);
	// 1/0 for Boolean. Used only to decide constant comparisons.
	double number = 0;
};

// Parses the text of a CONSTANT. Accepted: a single-quoted SQL string (inner quotes doubled),
// the parameter marker '__VESK_PARAM_<name>__', an integer or decimal number, a float with an
// exponent, nan / inf / -inf (and the Decimal spellings NaN / Infinity / -Infinity),
// True / False, NULL / null / None, and a typed literal such as DATE '2024-01-31'. Anything
// else throws CompileError naming the text.
Literal ParseLiteral(const std::string &text);

// True when the text is a non-negative decimal integer without sign.
bool IsUnsignedInteger(const std::string &text);

// Checks that SQL text handed in whole (a CTE's query) is one query that cannot reach past the
// parentheses it is put in: it begins with SELECT, WITH, FROM, VALUES or "(", its parentheses
// balance without closing more than they opened, every quoted string and identifier is closed,
// and outside them it holds no ";", no comment, no dollar-quoted or prefixed (E'', U&'', X'')
// string and no NUL byte. Anything else throws CompileError naming `what` and the offset.
void CheckOneQueryText(const std::string &sql, const std::string &what);

// True when the SQL text is a literal as ParseLiteral reads them (a constant the compiler wrote).
bool IsLiteralText(const std::string &sql);

// A key of GROUP BY or ORDER BY: a bare literal there would be read as a column position (or
// refused), so it is written as an expression of the same value and type.
std::string GroupOrSortKey(const std::string &sql);

} // namespace compile
} // namespace vesk
