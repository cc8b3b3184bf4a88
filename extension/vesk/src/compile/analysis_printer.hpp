// Printing of the scope stage's analysis of one query, for golden tests and debugging.
#pragma once

#include "compile/compile_internal.hpp"

#include <string>

namespace vesk {
namespace compile {

// One line per variable (with an indented line for a navigation), per scope, per named bridge row,
// per CTE name and per absorbed relationship call, in that order; every line ends in "\n":
//   variable "c" concept "Company" table "company" keys ["id"] primary_key order 1 scope 0
//     navigation from "p" by "employer" FK "employer_id"
//   scope 0 query locals ["p", "c"]
//   scope 1 aggregate parent 0 depth 1 at FUNCTION_CALL name="count" value="" locals ["o"]
// Names are quoted as the wire printer quotes fields; a tree node is written as its type, name and
// value (not its children). Defaults (false flags, empty lists of navigation cells) are left out.
std::string PrintAnalysis(const Analysis &analysis);

} // namespace compile
} // namespace vesk
