// Whether a Boolean view of two columns is the transitive closure of one of its rules, read from
// the shape of its rules: one base rule B that does not read the view, and one rule that reads
// the view and is, up to the names of its aliases, one of
//   V(x, z) :- V(x, y), B(y, z)     V(x, z) :- B(x, y), V(y, z)     V(x, z) :- V(x, y), V(y, z)
// where the recursive rule may also join tables on x or z that B joins on its own source or
// target alone (a membership test every row of the view passes already, such as the table of
// the nodes). A view of that shape is maintained from its own rows: an edge (a, b) of B added
// adds {(x, y) : (x = a or V(x, a)) and (y = b or V(b, y))}, without a round of rules.
//
// Pure C++: no DuckDB API here.
#pragma once

#include "ivm/ivm_views.hpp"

#include <optional>

namespace vesk {
namespace ivm {

// The index in `view.rules` of the rule whose transitive closure the view is, or nothing.
std::optional<size_t> ClosureBaseRule(const View &view);

} // namespace ivm
} // namespace vesk
