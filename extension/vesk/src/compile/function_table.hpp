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

// How the results of an aggregate over finer groups give its result over their union.
enum class Decomposition {
	None,    // they do not (a median, a product, a distinct count): the values are gathered again
	Itself,  // the same aggregate of the results (sum, min, max)
	Count,   // their sum, 0 over no rows (count)
	Average, // their sums over their counts of values (avg)
};

// What an aggregate of a concept variable gives.
enum class OverEntities {
	Refused, // nothing: aggregate one of its properties instead
	Counted, // the number of its distinct entities
	OneOf,   // the identity of one of them
};

// One aggregate of the vocabulary: its names, its argument counts and, as fields, how the
// compiler treats it. The table of them (function_table.cpp) is the one list of aggregates; the
// compiler, the Datalog analysis and the library's own table (read through vesk_vocabulary())
// all read it.
struct AggregateEntry {
	// Name as the wire writes it (lower case).
	const char *wire_name;
	// Name of the DuckDB aggregate emitted for it.
	const char *sql_name;
	// Accepted argument counts.
	int min_args;
	int max_args;
	Decomposition decomposition;
	// NULLs are skipped: the rows outside a condition are read as NULL under CASE WHEN (DuckDB
	// runs several of those faster than as many FILTER clauses).
	bool skips_nulls;
	// Adding 0 leaves it unchanged: a value defaulting to 0 outside its conditions adds nothing.
	bool zero_neutral;
	// It takes a separator after its argument: the separator's default; nullptr when it takes none.
	const char *default_separator;
	OverEntities over_entities;
};

// True when the aggregates of finer groups give that of their union by an aggregate of the same
// kind (sum, count, min, max), so that a block's aggregates can be rolled up from them.
bool Combines(const AggregateEntry &entry);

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
const AggregateEntry *FindAggregate(const std::string &name);

// True when `name` is an aggregate that counts (its decomposition is Count), in any case.
bool IsCount(const std::string &name);

// Every aggregate, in table order.
std::vector<const AggregateEntry *> AllAggregates();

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
