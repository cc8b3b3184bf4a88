// The one table of function names the compiler may emit. A FUNCTION_CALL whose name is not in
// it is refused, so no text from the wire ever becomes a function name of its own accord.
//
// Scalar functions are grouped by family (function_table.cpp); a row either renames the call
// (the library's name to DuckDB's) or names a form of its own (function_forms.cpp) for the
// calls that are no plain DuckDB call: operators, casts, composed formulas, named struct
// fields, lambdas.
#pragma once

#include "wire/wire_ast.hpp"

#include <string>
#include <vector>

namespace vesk {
namespace compile {

struct FunctionEntry {
	// Name as the wire writes it (lower case).
	const char *wire_name;
	// Name of the DuckDB function emitted for it.
	const char *sql_name;
	// Accepted argument counts; max_args < 0 means no upper bound.
	int min_args;
	int max_args;
};

// Writes one call from the call node and the SQL text of its arguments, in order. A form reads
// the argument nodes themselves where it needs a constant (a type name, a struct field name).
using ScalarForm = std::string (*)(const wire::Node &call, const std::vector<std::string> &args);

struct ScalarEntry {
	const char *wire_name;
	// DuckDB's function for a plain call; unused when `form` is set.
	const char *sql_name;
	int min_args;
	int max_args;
	ScalarForm form;
	// The call yields a truth value (it may stand as a condition without a comparison).
	bool boolean;
	// Arguments DuckDB takes as INTEGER only (bit i: argument i), cast so since the library's
	// integers are BIGINT; a value of any other type is refused when the call runs, naming the
	// function (a cast would round 2.5 to 3).
	unsigned integer_args = 0;
	// Called with its text alone, the characters to remove are the white space that Python's
	// str.strip removes (DuckDB's own default is the plain space alone).
	bool white_space_default = false;
};

// Aggregates: count, sum, min, max, avg, ... (looked up lower-cased).
const FunctionEntry *FindAggregate(const std::string &name);

// Scalar functions, looked up by their exact name first, then lower-cased.
const ScalarEntry *FindScalarFunction(const std::string &name);

// Every scalar row, in table order (for tests that walk the whole table).
std::vector<const ScalarEntry *> AllScalarFunctions();

// The SQL of a scalar call whose arguments are already rendered: checks the argument count and
// writes the row's plain call or form. Throws CompileError for an unknown name or a wrong count.
std::string RenderScalarCall(const wire::Node &call, const std::vector<std::string> &args);

// The plain call of a row without a form: its DuckDB name over the arguments, with the row's
// INTEGER arguments checked and cast and its white-space default added. Shared by the calls of
// queries and those of lambdas.
std::string PlainCall(const ScalarEntry &entry, std::vector<std::string> args);

// True when the scalar function of that name yields a truth value.
bool IsBooleanFunction(const std::string &name);

// A SQL type name as the library's validator admits it: words, an optional (p[, s]) and list
// brackets, optionally in single quotes. Returned upper-cased; anything else is refused.
std::string ValidatedTypeName(const std::string &text);

// The text of a string CONSTANT ('...' with '' inside), unquoted; refused (naming `what`) for any
// other node.
std::string ConstantText(const wire::Node &node, const std::string &what);

// The body of list_filter / list_transform / list_reduce: lambda text parsed under a small
// grammar and written again from its parts (function_lambda.cpp). Never pasted.
std::string RenderLambda(const std::string &text, size_t params);

} // namespace compile
} // namespace vesk
