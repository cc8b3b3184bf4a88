#include "compile/function_table.hpp"
#include "compile/function_table_geometry.hpp"

#include <cctype>

namespace vesk {
namespace compile {

namespace {

const FunctionEntry kAggregates[] = {
    {"count", "count", 0, 1},
    {"sum", "sum", 1, 1},
    {"min", "min", 1, 1},
    {"max", "max", 1, 1},
    {"avg", "avg", 1, 1},
    {"mean", "avg", 1, 1},
    {"product", "product", 1, 1},
    {"median", "median", 1, 1},
    {"mode", "mode", 1, 1},
    {"entropy", "entropy", 1, 1},
    {"stddev_samp", "stddev_samp", 1, 1},
    {"stddev_pop", "stddev_pop", 1, 1},
    {"var_samp", "var_samp", 1, 1},
    {"var_pop", "var_pop", 1, 1},
    {"approx_count_distinct", "approx_count_distinct", 1, 1},
    {"any_value", "any_value", 1, 1},
    {"string_join", "string_agg", 1, 1},
};

// Scalar functions: the common numeric, text and date functions, under the names the library
// writes. Rows whose two names differ translate a library name into DuckDB's.
const FunctionEntry kScalars[] = {
    // numbers
    {"abs", "abs", 1, 1},
    {"round", "round", 1, 2},
    {"floor", "floor", 1, 1},
    {"ceil", "ceil", 1, 1},
    {"sqrt", "sqrt", 1, 1},
    {"cbrt", "cbrt", 1, 1},
    {"pow", "pow", 2, 2},
    {"power", "pow", 2, 2},
    {"exp", "exp", 1, 1},
    {"log", "ln", 1, 1}, // the library's log is the natural logarithm; DuckDB's log is base 10
    {"ln", "ln", 1, 1},
    {"log10", "log10", 1, 1},
    {"log2", "log2", 1, 1},
    {"sin", "sin", 1, 1},
    {"cos", "cos", 1, 1},
    {"tan", "tan", 1, 1},
    {"asin", "asin", 1, 1},
    {"acos", "acos", 1, 1},
    {"atan", "atan", 1, 1},
    {"atan2", "atan2", 2, 2},
    {"sinh", "sinh", 1, 1},
    {"cosh", "cosh", 1, 1},
    {"tanh", "tanh", 1, 1},
    {"degrees", "degrees", 1, 1},
    {"radians", "radians", 1, 1},
    {"pi", "pi", 0, 0},
    {"sign", "sign", 1, 1},
    {"isnan", "isnan", 1, 1},
    {"isinf", "isinf", 1, 1},
    {"least", "least", 1, -1},
    {"greatest", "greatest", 1, -1},
    {"minimum", "least", 1, -1},
    {"maximum", "greatest", 1, -1},
    {"random", "random", 0, 0},
    {"urand", "random", 0, 0},
    {"hash", "hash", 1, -1},
    {"nullif", "nullif", 2, 2},
    {"ifnull", "ifnull", 2, 2},
    // text
    {"lower", "lower", 1, 1},
    {"upper", "upper", 1, 1},
    {"length", "length", 1, 1},
    {"concat", "concat", 1, -1},
    {"concat_ws", "concat_ws", 2, -1},
    {"replace", "replace", 3, 3},
    {"substring", "substring", 2, 3},
    {"trim", "trim", 1, 2},
    {"ltrim", "ltrim", 1, 2},
    {"rtrim", "rtrim", 1, 2},
    {"strip", "trim", 1, 2},
    {"left", "left", 2, 2},
    {"right", "right", 2, 2},
    {"lpad", "lpad", 3, 3},
    {"rpad", "rpad", 3, 3},
    {"reverse", "reverse", 1, 1},
    {"repeat", "repeat", 2, 2},
    {"split_part", "split_part", 3, 3},
    {"contains", "contains", 2, 2},
    {"starts_with", "starts_with", 2, 2},
    {"startswith", "starts_with", 2, 2},
    {"ends_with", "ends_with", 2, 2},
    {"endswith", "ends_with", 2, 2},
    {"instr", "instr", 2, 2},
    {"levenshtein", "levenshtein", 2, 2},
    {"md5", "md5", 1, 1},
    {"sha256", "sha256", 1, 1},
    {"ascii", "ascii", 1, 1},
    {"chr", "chr", 1, 1},
    {"regexp_matches", "regexp_matches", 2, 3},
    {"regexp_replace", "regexp_replace", 3, 4},
    {"regexp_extract", "regexp_extract", 2, 3},
    // dates and times
    {"year", "year", 1, 1},
    {"month", "month", 1, 1},
    {"day", "day", 1, 1},
    {"hour", "hour", 1, 1},
    {"minute", "minute", 1, 1},
    {"second", "second", 1, 1},
    {"dayofweek", "dayofweek", 1, 1},
    {"date_trunc", "date_trunc", 2, 2},
    {"date_diff", "date_diff", 3, 3},
    {"date_part", "date_part", 2, 2},
    {"now", "now", 0, 0},
    {"current_date", "current_date", 0, 0},
    {"strftime", "strftime", 2, 2},
    {"strptime", "strptime", 2, 2},
    {"epoch", "epoch", 1, 1},
    {"age", "age", 1, 2},
};

std::string Lower(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

template <size_t N>
const FunctionEntry *Find(const FunctionEntry (&table)[N], const std::string &name) {
	for (auto &entry : table) {
		if (name == entry.wire_name) {
			return &entry;
		}
	}
	return nullptr;
}

} // namespace

const FunctionEntry *FindAggregate(const std::string &name) {
	return Find(kAggregates, Lower(name));
}

const FunctionEntry *FindScalarFunction(const std::string &name) {
	if (auto *entry = Find(kScalars, name)) {
		return entry;
	}
	std::string lower = Lower(name);
	if (auto *entry = Find(kScalars, lower)) {
		return entry;
	}
	return Find(kGeometryFunctions, lower);
}

} // namespace compile
} // namespace vesk
