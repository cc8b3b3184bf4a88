// Printing of decoded wire AST trees, for golden tests and debugging.
#pragma once

#include <string>

#include "wire/wire_ast.hpp"

namespace vesk {
namespace wire {

// One line per node, children indented two spaces under their parent:
//   QUERY(9) name="" value="" comma
//     PROJECTIONS(10) name="" value="" comma
//       COLUMN(1) name="age" value="Person_1"
// Fields are printed decoded, inside double quotes; '"' and '\' are
// backslash-escaped and control bytes are written as \xNN. " comma" marks a
// node written with the comma after its value. Every line ends in "\n".
// Iterative: printing a deep tree uses no recursion.
std::string PrintTree(const Node &root);

// Appends a field as PrintTree writes it: in double quotes, '"' and '\' backslash-escaped,
// control bytes as \xNN.
void AppendQuoted(const std::string &field, std::string *out);

} // namespace wire
} // namespace vesk
