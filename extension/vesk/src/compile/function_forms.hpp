// The forms of the scalar calls that are no plain DuckDB call (the rows of function_table.cpp
// that name a form). Each takes the call node and its arguments' SQL, in order, with the count
// already checked against its row.
#pragma once

#include "compile/function_table.hpp"

namespace vesk {
namespace compile {
namespace forms {

// numbers and bits
std::string Coalesce(const wire::Node &call, const std::vector<std::string> &args);
// Takes the value, the lower bound and the upper bound. The upper bound is applied last and wins
// if the two cross: 5 with bounds 10 and 3 gives 3.
std::string Clip(const wire::Node &call, const std::vector<std::string> &args);
std::string Modulo(const wire::Node &call, const std::vector<std::string> &args);
// The arguments run latitude then longitude for the first point, then the same for the second.
std::string Haversine(const wire::Node &call, const std::vector<std::string> &args);
// The tolerance is absolute and inclusive: 10 and 12 are close at tolerance 2.
std::string IsClose(const wire::Node &call, const std::vector<std::string> &args);
std::string BitwiseAnd(const wire::Node &call, const std::vector<std::string> &args);
std::string BitwiseOr(const wire::Node &call, const std::vector<std::string> &args);
std::string BitwiseNot(const wire::Node &call, const std::vector<std::string> &args);
std::string ShiftLeft(const wire::Node &call, const std::vector<std::string> &args);
std::string ShiftRight(const wire::Node &call, const std::vector<std::string> &args);

// casts and parsers
std::string Cast(const wire::Node &call, const std::vector<std::string> &args);
// The type name is read from the call's second child, which must be a constant. A value that does
// not convert gives NULL, where Cast raises an error.
std::string TryCast(const wire::Node &call, const std::vector<std::string> &args);
std::string ToDouble(const wire::Node &call, const std::vector<std::string> &args);
std::string ToText(const wire::Node &call, const std::vector<std::string> &args);
std::string ParseDouble(const wire::Node &call, const std::vector<std::string> &args);
// Text that is no integer gives NULL because the CASE has no ELSE, and an integer out of range
// gives NULL through TRY_CAST.
std::string ParseBigint(const wire::Node &call, const std::vector<std::string> &args);
std::string ParseHugeint(const wire::Node &call, const std::vector<std::string> &args);
std::string ParseUuid(const wire::Node &call, const std::vector<std::string> &args);
std::string Decimal(const wire::Node &call, const std::vector<std::string> &args);
std::string ParseDecimal(const wire::Node &call, const std::vector<std::string> &args);
std::string RawSource(const wire::Node &call, const std::vector<std::string> &args);

// text and patterns
std::string Like(const wire::Node &call, const std::vector<std::string> &args);
std::string ILike(const wire::Node &call, const std::vector<std::string> &args);
std::string Glob(const wire::Node &call, const std::vector<std::string> &args);
std::string Join(const wire::Node &call, const std::vector<std::string> &args);
// The group makes the anchor cover every alternative: a|b becomes ^(?:a|b), while ^a|b would also
// find a b further on.
std::string RegexAnchored(const wire::Node &call, const std::vector<std::string> &args);
// The 'g' option replaces every match; without it DuckDB replaces the first one only.
std::string RegexSub(const wire::Node &call, const std::vector<std::string> &args);

// nested values
std::string ElementAt(const wire::Node &call, const std::vector<std::string> &args);
std::string Decode(const wire::Node &call, const std::vector<std::string> &args);
// Names and values alternate, so children a, 1, b, 2 give a := 1, b := 2, and an odd count is
// refused.
std::string StructPack(const wire::Node &call, const std::vector<std::string> &args);
std::string UnionValue(const wire::Node &call, const std::vector<std::string> &args);
std::string ListFilter(const wire::Node &call, const std::vector<std::string> &args);
std::string ListTransform(const wire::Node &call, const std::vector<std::string> &args);
// The lambda must name two parameters, or three with the index.
std::string ListReduce(const wire::Node &call, const std::vector<std::string> &args);

// the session
std::string CurrentUser(const wire::Node &call, const std::vector<std::string> &args);

} // namespace forms
} // namespace compile
} // namespace vesk
