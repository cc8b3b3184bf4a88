// The one table of function names the compiler may emit. A FUNCTION_CALL whose name is not in
// it is refused, so no text from the wire ever becomes a function name of its own accord.
#pragma once

#include <string>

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

// Aggregates: count, sum, min, max, avg, ... (looked up lower-cased).
const FunctionEntry *FindAggregate(const std::string &name);

// Scalar functions, looked up by their exact name first, then lower-cased.
const FunctionEntry *FindScalarFunction(const std::string &name);

} // namespace compile
} // namespace vesk
