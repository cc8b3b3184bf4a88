/*
 * Resolves the function names carried by wire call nodes to table rows and writes the DuckDB SQL
 * for scalar calls. RenderScalarCall finds the row, checks the argument counts, then hands the
 * call to the row's form or to PlainCall, which adds default arguments and INTEGER casts.
 * Aggregates have a separate table that is only looked up and listed here, since their SQL is not
 * written in this code. ConstantText and ValidatedTypeName turn constant text into values that can
 * be placed in SQL, and throw CompileError on anything outside their grammar. The tables are
 * constant, so the pointers handed out stay valid for the whole run and no call order is needed.
 */
#include "compile/function_table.hpp"
#include "compile/function_table_geometry.hpp"

#include "compile/compile_error.hpp"
#include "compile/function_forms.hpp"
#include "compile/sql_text.hpp"

#include <cctype>

namespace vesk {
namespace compile {

namespace {

using wire::Node;
using wire::NodeType;

using D = Decomposition;
using E = OverEntities;

// Columns: wire name, DuckDB name, fewest and most arguments, decomposition, skips NULLs, 0 is
// neutral, default separator, over a concept variable. `mean` reads as avg but keeps the FILTER
// form of its conditions.
const AggregateEntry kAggregates[] = {
    {"count", "count", 0, 1, D::Count, true, false, nullptr, E::Counted},
    {"sum", "sum", 1, 1, D::Itself, true, true, nullptr, E::Refused},
    {"min", "min", 1, 1, D::Itself, true, false, nullptr, E::Refused},
    {"max", "max", 1, 1, D::Itself, true, false, nullptr, E::Refused},
    {"avg", "avg", 1, 1, D::Average, true, false, nullptr, E::Refused},
    {"mean", "avg", 1, 1, D::Average, false, false, nullptr, E::Refused},
    {"product", "product", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"median", "median", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"mode", "mode", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"entropy", "entropy", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"stddev_samp", "stddev_samp", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"stddev_pop", "stddev_pop", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"var_samp", "var_samp", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"var_pop", "var_pop", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"approx_count_distinct", "approx_count_distinct", 1, 1, D::None, false, false, nullptr, E::Refused},
    {"any_value", "any_value", 1, 1, D::None, false, false, nullptr, E::OneOf},
    {"string_join", "string_agg", 1, 1, D::None, false, false, "','", E::Refused},
};

// Scalar functions under the names the library writes, one table per family. A row with a form
// writes its own SQL (function_forms.hpp); the others call DuckDB's function of `sql_name`.
// Columns: wire name, DuckDB name, fewest and most arguments (-1: no bound), form, truth value,
// arguments cast to INTEGER.
constexpr bool kTruth = true;
// Bits of ScalarEntry::integer_args, counted from argument 0: set_bit uses kArg1 | kArg2, which is
// 2 | 4 = 6, so its first argument is passed through and the other two are cast.
constexpr unsigned kArg0 = 1u << 0;
constexpr unsigned kArg1 = 1u << 1;
constexpr unsigned kArg2 = 1u << 2;
// Rows are initialised by position, so a row that sets this last field must also write
// integer_args before it, as the 0 in the trim rows does. Rows that stop earlier get 0 and false
// from the defaults in ScalarEntry.
constexpr bool kWhiteSpaceDefault = true;

// Every character Python's str.isspace calls white space: tabs, line breaks, the separators
// U+001C to U+001F, U+0085, the no-break and the other Unicode spaces.
const char *const kWhiteSpace = "\t\n\v\f\r\x1c\x1d\x1e\x1f \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004"
                                "\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";

// An argument DuckDB takes as INTEGER: a value of an integer type (or NULL) cast, any other
// refused when the statement runs, naming the function and the argument. The type test is
// folded when the statement is planned; an integer constant is cast alone.
std::string IntegerArgument(const char *function, size_t index, const std::string &arg) {
	// A leading minus is dropped for the test only; the cast keeps it, so -2 gives CAST(-2 AS
	// INTEGER).
	if (IsUnsignedInteger(!arg.empty() && arg[0] == '-' ? arg.substr(1) : arg)) {
		return "CAST(" + arg + " AS INTEGER)"; // a constant stays one: DECIMAL's round needs it so
	}
	// typeof names the type at run time, so a column is checked as well as a literal. For round(x,
	// 2.5) the type is DECIMAL(2,1), which is not in the list, and the statement fails with "round
	// takes an integer as its argument 2", the zero-based index 1 being shown as 2. An untyped
	// NULL has the type name "NULL" with its double quotes, hence the inner quotes in the list;
	// without that entry a NULL argument would raise the error instead of giving NULL.
	return "CASE WHEN typeof(" + arg +
	       ") IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT', 'USMALLINT', 'UINTEGER', "
	       "'UBIGINT', 'UHUGEINT', '\"NULL\"') THEN CAST(" + arg + " AS INTEGER) ELSE error('vesk: " + function +
	       " takes an integer as its argument " + std::to_string(index + 1) + ", not a ' || typeof(" + arg + ")) END";
}

// A row needs either a form or a sql_name that DuckDB knows: with neither, PlainCall would write a
// bare parenthesised list. Several wire names may share one DuckDB function, as pow and power do.
// minimum and maximum take exactly two values, while least and greatest take one or more.
const ScalarEntry kMath[] = {
    {"abs", "abs", 1, 1, nullptr, false},
    {"round", "round", 1, 2, nullptr, false, kArg1},
    {"floor", "floor", 1, 1, nullptr, false},
    {"ceil", "ceil", 1, 1, nullptr, false},
    {"sqrt", "sqrt", 1, 1, nullptr, false},
    {"cbrt", "cbrt", 1, 1, nullptr, false},
    {"pow", "pow", 2, 2, nullptr, false},
    {"power", "pow", 2, 2, nullptr, false},
    {"exp", "exp", 1, 1, nullptr, false},
    {"log", "ln", 1, 1, nullptr, false}, // the library's log is the natural logarithm; DuckDB's log is base 10
    {"ln", "ln", 1, 1, nullptr, false},
    {"log10", "log10", 1, 1, nullptr, false},
    {"log2", "log2", 1, 1, nullptr, false},
    {"sin", "sin", 1, 1, nullptr, false},
    {"cos", "cos", 1, 1, nullptr, false},
    {"tan", "tan", 1, 1, nullptr, false},
    {"cot", "cot", 1, 1, nullptr, false},
    {"asin", "asin", 1, 1, nullptr, false},
    {"acos", "acos", 1, 1, nullptr, false},
    {"atan", "atan", 1, 1, nullptr, false},
    {"atan2", "atan2", 2, 2, nullptr, false},
    {"sinh", "sinh", 1, 1, nullptr, false},
    {"cosh", "cosh", 1, 1, nullptr, false},
    {"tanh", "tanh", 1, 1, nullptr, false},
    {"asinh", "asinh", 1, 1, nullptr, false},
    {"acosh", "acosh", 1, 1, nullptr, false},
    {"atanh", "atanh", 1, 1, nullptr, false},
    {"degrees", "degrees", 1, 1, nullptr, false},
    {"radians", "radians", 1, 1, nullptr, false},
    {"pi", "pi", 0, 0, nullptr, false},
    {"sign", "sign", 1, 1, nullptr, false},
    {"factorial", "factorial", 1, 1, nullptr, false, kArg0},
    {"gamma", "gamma", 1, 1, nullptr, false},
    {"lgamma", "lgamma", 1, 1, nullptr, false},
    {"isnan", "isnan", 1, 1, nullptr, kTruth},
    {"isinf", "isinf", 1, 1, nullptr, kTruth},
    {"least", "least", 1, -1, nullptr, false},
    {"greatest", "greatest", 1, -1, nullptr, false},
    {"minimum", "least", 2, 2, nullptr, false},
    {"maximum", "greatest", 2, 2, nullptr, false},
    {"random", "random", 0, 0, nullptr, false},
    {"urand", "random", 0, 0, nullptr, false},
    {"coalesce", "", 0, -1, forms::Coalesce, false},
    {"nullif", "nullif", 2, 2, nullptr, false},
    {"ifnull", "ifnull", 2, 2, nullptr, false},
    {"clip", "", 3, 3, forms::Clip, false},
    {"modulo", "", 2, 2, forms::Modulo, false},
    {"haversine", "", 4, 4, forms::Haversine, false},
    {"isclose", "", 3, 3, forms::IsClose, kTruth},
    {"bitwise_and", "", 2, 2, forms::BitwiseAnd, false},
    {"bitwise_or", "", 2, 2, forms::BitwiseOr, false},
    {"bitwise_xor", "xor", 2, 2, nullptr, false},
    {"bitwise_not", "", 1, 1, forms::BitwiseNot, false},
    {"bitwise_shift_left", "", 2, 2, forms::ShiftLeft, false},
    {"bitwise_shift_right", "", 2, 2, forms::ShiftRight, false},
};

// Singular and plural names do different work: day reads a field out of a date, while days goes to
// to_days and builds an interval. Mixing up a pair would still give valid SQL with another
// meaning.
const ScalarEntry kDates[] = {
    {"year", "year", 1, 1, nullptr, false},
    {"month", "month", 1, 1, nullptr, false},
    {"day", "day", 1, 1, nullptr, false},
    {"hour", "hour", 1, 1, nullptr, false},
    {"minute", "minute", 1, 1, nullptr, false},
    {"second", "second", 1, 1, nullptr, false},
    {"dayofweek", "dayofweek", 1, 1, nullptr, false},
    {"days", "to_days", 1, 1, nullptr, false},
    {"hours", "to_hours", 1, 1, nullptr, false},
    {"minutes", "to_minutes", 1, 1, nullptr, false},
    {"seconds", "to_seconds", 1, 1, nullptr, false},
    {"milliseconds", "to_milliseconds", 1, 1, nullptr, false},
    {"microseconds", "to_microseconds", 1, 1, nullptr, false},
    {"weeks", "to_weeks", 1, 1, nullptr, false},
    {"months", "to_months", 1, 1, nullptr, false},
    {"years", "to_years", 1, 1, nullptr, false},
    {"now", "now", 0, 0, nullptr, false},
    {"current_date", "current_date", 0, 0, nullptr, false},
    {"current_time", "current_localtime", 0, 0, nullptr, false}, // a TIME: DuckDB's get_current_time is a TIMETZ
    {"date_trunc", "date_trunc", 2, 2, nullptr, false},
    {"date_diff", "date_diff", 3, 3, nullptr, false},
    {"date_part", "date_part", 2, 2, nullptr, false},
    {"age", "age", 1, 2, nullptr, false},
    {"epoch", "epoch", 1, 1, nullptr, false},
    {"strftime", "strftime", 2, 2, nullptr, false},
    {"strptime", "strptime", 2, 2, nullptr, false},
};

// The three rows with a form take a lambda as their second argument, which has to be parsed and
// written again, so they cannot go through PlainCall.
const ScalarEntry kLists[] = {
    {"list_value", "list_value", 0, -1, nullptr, false},
    {"list_append", "list_append", 2, 2, nullptr, false},
    {"list_prepend", "list_prepend", 2, 2, nullptr, false},
    {"list_concat", "list_concat", 2, 2, nullptr, false},
    {"list_slice", "list_slice", 3, 3, nullptr, false},
    {"list_sort", "list_sort", 1, 1, nullptr, false},
    {"list_distinct", "list_distinct", 1, 1, nullptr, false},
    {"list_contains", "list_contains", 2, 2, nullptr, kTruth},
    {"list_position", "list_position", 2, 2, nullptr, false},
    {"list_reverse", "list_reverse", 1, 1, nullptr, false},
    {"list_filter", "", 2, 2, forms::ListFilter, false},
    {"list_transform", "", 2, 2, forms::ListTransform, false},
    {"list_reduce", "", 2, 2, forms::ListReduce, false},
    {"list_dot_product", "list_dot_product", 2, 2, nullptr, false},
    {"list_inner_product", "list_inner_product", 2, 2, nullptr, false},
    {"list_cosine_similarity", "list_cosine_similarity", 2, 2, nullptr, false},
    {"list_distance", "list_distance", 2, 2, nullptr, false},
};

// element_at has its own form; the other rows keep the same name on both sides.
const ScalarEntry kMaps[] = {
    {"map", "map", 2, 2, nullptr, false},
    {"map_keys", "map_keys", 1, 1, nullptr, false},
    {"map_values", "map_values", 1, 1, nullptr, false},
    {"map_from_entries", "map_from_entries", 1, 1, nullptr, false},
    {"map_entries", "map_entries", 1, 1, nullptr, false},
    {"element_at", "", 2, 2, forms::ElementAt, false},
    {"cardinality", "cardinality", 1, 1, nullptr, false},
};

// Only json_valid is marked as a truth value, so it is the one row here that IsBooleanFunction
// accepts as a condition on its own.
const ScalarEntry kJson[] = {
    {"json_extract", "json_extract", 2, 2, nullptr, false},
    {"json_extract_string", "json_extract_string", 2, 2, nullptr, false},
    {"json_array", "json_array", 0, -1, nullptr, false},
    {"json_object", "json_object", 0, -1, nullptr, false},
    {"json_valid", "json_valid", 1, 1, nullptr, kTruth},
    {"json_type", "json_type", 1, 1, nullptr, false},
    {"json_structure", "json_structure", 1, 1, nullptr, false},
    {"json_keys", "json_keys", 1, 1, nullptr, false},
};

// The bit index of get_bit and the index and new bit of set_bit are cast to INTEGER, because the
// library's integers arrive as BIGINT. The first argument, the bit string, is left alone.
const ScalarEntry kEnumsBitsBlobs[] = {
    {"enum_range", "enum_range", 1, 1, nullptr, false},
    {"enum_first", "enum_first", 1, 1, nullptr, false},
    {"enum_last", "enum_last", 1, 1, nullptr, false},
    {"enum_code", "enum_code", 1, 1, nullptr, false},
    {"bit_count", "bit_count", 1, 1, nullptr, false},
    {"bit_position", "bit_position", 2, 2, nullptr, false},
    {"get_bit", "get_bit", 2, 2, nullptr, false, kArg1},
    {"set_bit", "set_bit", 3, 3, nullptr, false, kArg1 | kArg2},
    {"encode", "encode", 1, 1, nullptr, false},
    {"decode", "", 1, 2, forms::Decode, false},
    {"base64", "to_base64", 1, 1, nullptr, false},
    {"from_base64", "from_base64", 1, 1, nullptr, false},
    {"hex", "hex", 1, 1, nullptr, false},
    {"unhex", "unhex", 1, 1, nullptr, false},
};

// Apart from hash, the rows here have an empty sql_name and depend on their form. Dropping a form
// from one of them would make the emitted call lose its function name.
const ScalarEntry kNumbers[] = {
    {"hash", "hash", 1, -1, nullptr, false},
    {"cast", "", 2, 2, forms::Cast, false},
    {"try_cast", "", 2, 2, forms::TryCast, false},
    {"float", "", 1, 1, forms::ToDouble, false},
    {"parse_uuid", "", 1, 1, forms::ParseUuid, false},
    {"uuid_to_string", "", 1, 1, forms::ToText, false},
    {"parse_float", "", 1, 1, forms::ParseDouble, false},
    {"parse_int64", "", 1, 1, forms::ParseBigint, false},
    {"parse_int128", "", 1, 1, forms::ParseHugeint, false},
    {"decimal", "", 3, 3, forms::Decimal, false},
    {"parse_decimal", "", 3, 3, forms::ParseDecimal, false},
    {"raw_source", "", 1, 1, forms::RawSource, false},
};

// trim, ltrim and rtrim accept the characters to remove as a second argument, and the white-space
// default applies only when it is absent. strip allows one argument, so it gets the default on
// every call. The length given to lpad and rpad and the code point given to chr are cast to
// INTEGER.
const ScalarEntry kStrings[] = {
    {"lower", "lower", 1, 1, nullptr, false},
    {"upper", "upper", 1, 1, nullptr, false},
    {"length", "length", 1, 1, nullptr, false},
    {"concat", "concat", 1, -1, nullptr, false},
    {"concat_ws", "concat_ws", 2, -1, nullptr, false},
    {"join", "", 1, -1, forms::Join, false},
    {"replace", "replace", 3, 3, nullptr, false},
    {"substring", "substring", 2, 3, nullptr, false},
    {"trim", "trim", 1, 2, nullptr, false, 0, kWhiteSpaceDefault},
    {"ltrim", "ltrim", 1, 2, nullptr, false, 0, kWhiteSpaceDefault},
    {"rtrim", "rtrim", 1, 2, nullptr, false, 0, kWhiteSpaceDefault},
    {"strip", "trim", 1, 1, nullptr, false, 0, kWhiteSpaceDefault},
    {"left", "left", 2, 2, nullptr, false},
    {"right", "right", 2, 2, nullptr, false},
    {"lpad", "lpad", 3, 3, nullptr, false, kArg1},
    {"rpad", "rpad", 3, 3, nullptr, false, kArg1},
    {"reverse", "reverse", 1, 1, nullptr, false},
    {"repeat", "repeat", 2, 2, nullptr, false},
    {"split_part", "split_part", 3, 3, nullptr, false},
    {"split", "string_split", 2, 2, nullptr, false},
    {"contains", "contains", 2, 2, nullptr, kTruth},
    {"starts_with", "starts_with", 2, 2, nullptr, kTruth},
    {"startswith", "starts_with", 2, 2, nullptr, kTruth},
    {"ends_with", "ends_with", 2, 2, nullptr, kTruth},
    {"endswith", "ends_with", 2, 2, nullptr, kTruth},
    {"like", "", 2, 2, forms::Like, kTruth},
    {"ilike", "", 2, 2, forms::ILike, kTruth},
    {"glob", "", 2, 2, forms::Glob, kTruth},
    {"instr", "instr", 2, 2, nullptr, false},
    {"levenshtein", "levenshtein", 2, 2, nullptr, false},
    {"soundex", "vesk_soundex", 1, 1, nullptr, false}, // DuckDB has none: the engine's own function
    {"md5", "md5", 1, 1, nullptr, false},
    {"sha256", "sha256", 1, 1, nullptr, false},
    {"ascii", "ascii", 1, 1, nullptr, false},
    {"chr", "chr", 1, 1, nullptr, false, kArg0},
};

// regex_match and regex_search both become regexp_matches, which succeeds on a match anywhere in
// the text. A match tied to the start goes through regex_match_anchored and its form, and one over
// the whole text through regexp_full_match.
const ScalarEntry kRegex[] = {
    {"regex_match", "regexp_matches", 2, 2, nullptr, kTruth},
    {"regex_search", "regexp_matches", 2, 2, nullptr, kTruth},
    {"regex_match_anchored", "", 2, 2, forms::RegexAnchored, kTruth},
    {"regex_fullmatch", "regexp_full_match", 2, 2, nullptr, kTruth},
    {"regex_findall", "regexp_extract_all", 2, 2, nullptr, false},
    {"regex_sub", "", 3, 3, forms::RegexSub, false},
    {"regexp_matches", "regexp_matches", 2, 3, nullptr, kTruth},
    {"regexp_replace", "regexp_replace", 3, 4, nullptr, false},
    {"regexp_extract", "regexp_extract", 2, 3, nullptr, false},
    {"regexp_escape", "regexp_escape", 1, 1, nullptr, false},
    {"regexp_split_to_array", "regexp_split_to_array", 2, 2, nullptr, false},
};

// struct_pack and union_value need forms because DuckDB takes their field names as part of the
// call's syntax (name := value), which a plain list of arguments cannot express.
const ScalarEntry kStructsUnionsSystem[] = {
    {"struct_pack", "", 0, -1, forms::StructPack, false},
    {"struct_extract", "struct_extract", 2, 2, nullptr, false},
    {"union_value", "", 2, 2, forms::UnionValue, false},
    {"union_extract", "union_extract", 2, 2, nullptr, false},
    {"union_tag", "union_tag", 1, 1, nullptr, false},
    {"current_query", "current_query", 0, 0, nullptr, false},
    {"current_schema", "current_schema", 0, 0, nullptr, false},
    {"current_user", "", 0, 0, forms::CurrentUser, false},
    {"version", "version", 0, 0, nullptr, false},
    {"txid_current", "txid_current", 0, 0, nullptr, false},
};

// A view of one table, so that arrays of different lengths can be walked by the same loop. It owns
// nothing.
struct Family {
	const ScalarEntry *rows;
	size_t count;
};

// The row count is deduced from the array type, so adding a row to a table needs no count to be
// updated. It accepts a real array only; a pointer would not compile.
template <size_t N>
constexpr Family FamilyOf(const ScalarEntry (&rows)[N]) {
	return {rows, N};
}

// A table is searched and listed only if it stands here. The order matters too: FindScalar returns
// the first match, so a wire name present in two families resolves to the earlier one, and
// AllScalarFunctions lists the rows in this order.
const Family kFamilies[] = {
    FamilyOf(kMath),    FamilyOf(kDates),   FamilyOf(kLists),   FamilyOf(kMaps),
    FamilyOf(kJson),    FamilyOf(kEnumsBitsBlobs), FamilyOf(kNumbers), FamilyOf(kStrings),
    FamilyOf(kRegex),   FamilyOf(kStructsUnionsSystem), FamilyOf(kGeometryFunctions),
};

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values,
// which bytes of UTF-8 text can have where char is signed.
std::string Lower(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

// Compares with case, so the caller lowers the name first. Returns nullptr when no row matches.
const AggregateEntry *FindAggregateRow(const std::string &name) {
	for (auto &entry : kAggregates) {
		if (name == entry.wire_name) {
			return &entry;
		}
	}
	return nullptr;
}

// Compares the name exactly as given, family by family, and returns nullptr when nothing matches;
// FindScalarFunction adds the lower-cased second attempt.
const ScalarEntry *FindScalar(const std::string &name) {
	for (auto &family : kFamilies) {
		for (size_t i = 0; i < family.count; i++) {
			if (name == family.rows[i].wire_name) {
				return &family.rows[i];
			}
		}
	}
	return nullptr;
}

} // namespace

// The result is nullptr for a name that is no aggregate, and callers must test for it. The DuckDB
// name has to be read from the row, since it can differ from the name looked up: "Mean" finds the
// mean row, whose sql_name is avg.
const AggregateEntry *FindAggregate(const std::string &name) {
	return FindAggregateRow(Lower(name));
}

// Goes by the decomposition and not by the spelling, so "COUNT" is accepted while
// approx_count_distinct, whose decomposition is None, is not. An unknown name gives false.
bool IsCount(const std::string &name) {
	const AggregateEntry *entry = FindAggregate(name);
	return entry && entry->decomposition == Decomposition::Count;
}

std::vector<const AggregateEntry *> AllAggregates() {
	std::vector<const AggregateEntry *> rows;
	for (auto &entry : kAggregates) {
		rows.push_back(&entry);
	}
	return rows;
}

// Average is left out because averages of groups do not average to the whole: {1, 2, 3} gives 2
// and {10} gives 10, whose average is 6, while the four values together average 4. Count qualifies
// because partial counts add up.
bool Combines(const AggregateEntry &entry) {
	return entry.decomposition == Decomposition::Itself || entry.decomposition == Decomposition::Count;
}

// The exact attempt comes first so that a row whose wire name has capitals can be found, which
// lowering at once would prevent. "ABS" fails the first search and finds abs in the second.
const ScalarEntry *FindScalarFunction(const std::string &name) {
	if (auto *entry = FindScalar(name)) {
		return entry;
	}
	return FindScalar(Lower(name));
}

std::vector<const ScalarEntry *> AllScalarFunctions() {
	std::vector<const ScalarEntry *> rows;
	for (auto &family : kFamilies) {
		for (size_t i = 0; i < family.count; i++) {
			rows.push_back(&family.rows[i]);
		}
	}
	return rows;
}

// An unknown name gives false here instead of an error; RenderScalarCall is the place that refuses
// it.
bool IsBooleanFunction(const std::string &name) {
	auto *entry = FindScalarFunction(name);
	return entry && entry->boolean;
}

// The checks run before any SQL is written, so a form can count on an argument total within its
// row's bounds. The wire name itself goes only into the lookup and the error messages.
std::string RenderScalarCall(const Node &call, const std::vector<std::string> &args) {
	const ScalarEntry *entry = FindScalarFunction(call.name);
	if (!entry) {
		throw CompileError("vesk: unknown function " + QuoteString(call.name));
	}
	// Forms read call.children next to args by the same index, so both must have the same length.
	// A mismatch comes from the code that rendered the arguments, not from the query, and
	// therefore has its own message.
	if (args.size() != call.children.size()) {
		throw CompileError("vesk: function " + QuoteString(call.name) + " was given SQL for " +
		                   std::to_string(args.size()) + " of its " + std::to_string(call.children.size()) +
		                   " arguments");
	}
	// Converted to int because the bounds are signed: against an unsigned count, the -1 that
	// stands for no upper bound would compare as a huge number.
	int count = static_cast<int>(args.size());
	if (count < entry->min_args || (entry->max_args >= 0 && count > entry->max_args)) {
		throw CompileError("vesk: function " + QuoteString(call.name) + " called with " + std::to_string(count) +
		                   " arguments");
	}
	// A form takes over the whole call: PlainCall's integer casts and white-space default are not
	// applied to it, so a form that needs them must write them itself. The bounds may admit an
	// empty list, as coalesce does with its minimum of 0, and the form then has to deal with it.
	if (entry->form) {
		return entry->form(call, args);
	}
	return PlainCall(*entry, args);
}

// Takes the arguments by value because it may append one. It checks no counts and does not look at
// the form, so a caller other than RenderScalarCall must do both first. With round's row, the
// arguments x and 2 give round(x, CAST(2 AS INTEGER)); with none, pi gives pi().
std::string PlainCall(const ScalarEntry &entry, std::vector<std::string> args) {
	// Exactly one argument means the caller named no characters to remove. The list contains no
	// single quote, so it can be wrapped in quotes without escaping.
	if (entry.white_space_default && args.size() == 1) {
		args.push_back("'" + std::string(kWhiteSpace) + "'");
	}
	std::string out = std::string(entry.sql_name) + "(";
	for (size_t i = 0; i < args.size(); i++) {
		// The bound of 32 comes first because shifting a 32-bit unsigned by 32 or more is
		// undefined, and rows without an upper limit, such as concat, can have that many
		// arguments. Later arguments are passed without a cast.
		bool integer = i < 32 && (entry.integer_args >> i) & 1u;
		// The wire name goes into the run-time error, so the message shows the library's function
		// and not DuckDB's.
		out += (i ? ", " : "") + (integer ? IntegerArgument(entry.wire_name, i, args[i]) : args[i]);
	}
	return out + ")";
}

// The text must be one complete quoted literal: 'it''s' comes back as it's, and '' gives an empty
// string, which is a valid result and not a refusal.
std::string ConstantText(const Node &node, const std::string &what) {
	const std::string &v = node.value;
	// The size test precedes front and back, which may not be called on an empty string, and it
	// also rejects a lone quote, which would otherwise count as both the opening and the closing
	// one.
	bool quoted = node.type == NodeType::CONSTANT && node.name.empty() && v.size() >= 2 && v.front() == '\'' &&
	              v.back() == '\'';
	std::string text;
	// Runs over the characters between the outer quotes, and not at all when the first test has
	// failed.
	for (size_t i = 1; quoted && i + 1 < v.size(); i++) {
		if (v[i] == '\'') {
			// inside the quotes a quote stands doubled
			if (i + 2 >= v.size() || v[i + 1] != '\'') {
				// Either the quote stands single, or the character after it is the closing quote,
				// which cannot serve as the second half of a pair. Thus 'a'' is refused: at index
				// 2 of 4 characters no inner character is left to pair with.
				quoted = false;
				break;
			}
			// Steps to the second quote of the pair, so that the line below adds a single one.
			i++;
		}
		text += v[i];
	}
	if (!quoted) {
		throw CompileError("vesk: " + what + " must be a text constant");
	}
	return text;
}

// The result is meant to stand in SQL unquoted, so the whole text has to fit the grammar; i marks
// how far it has been matched. For DECIMAL(10, 2) the words end at index 7, the parentheses move i
// to 14, which is the full length, and the text is accepted. Empty text fails at the first letter.
std::string ValidatedTypeName(const std::string &text) {
	std::string t = text;
	// Only the outer quotes are removed. A quote left inside matches no part of the grammar and
	// leads to refusal.
	if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
		t = t.substr(1, t.size() - 2);
	}
	size_t i = 0;
	// Both helpers check the index themselves, so asking about the character after the last one
	// gives false instead of reading past the end.
	auto alpha = [&](size_t k) { return k < t.size() && std::isalpha(static_cast<unsigned char>(t[k])); };
	auto alnum = [&](size_t k) {
		return k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '_');
	};
	bool ok = alpha(0);
	// A space is taken only when a letter follows, so DOUBLE PRECISION passes, while a double or
	// trailing space stops the scan and is refused below. Digits and underscores may follow the
	// first letter.
	while (ok && i < t.size() && (alnum(i) || (t[i] == ' ' && alpha(i + 1)))) {
		i++;
	}
	if (ok && i < t.size() && t[i] == '(') {
		size_t close = t.find(')', i);
		std::string inside = close == std::string::npos ? "" : t.substr(i + 1, close - i - 1);
		size_t comma = inside.find(',');
		std::string a = inside.substr(0, comma);
		// A missing second number is replaced by 0 only so that the check below passes for forms
		// such as VARCHAR(20); the returned text does not gain it.
		std::string b = comma == std::string::npos ? "0" : inside.substr(comma + 1);
		// Spaces are dropped after the comma alone, and only for the check; the returned type
		// keeps them.
		while (!b.empty() && b[0] == ' ') {
			b.erase(0, 1);
		}
		// Without a closing parenthesis i stays at the opening one, and ok turns false.
		ok = close != std::string::npos && IsUnsignedInteger(a) && IsUnsignedInteger(b);
		i = ok ? close + 1 : i;
	}
	// Each pass consumes one pair of brackets, so INTEGER[][] takes two. Anything else after the
	// name or the parentheses ends here as a refusal, including a sized array such as INTEGER[3]
	// and a lone opening bracket, which compares unequal because only one character is left.
	while (ok && i + 1 < t.size() + 1 && i < t.size()) {
		ok = t.compare(i, 2, "[]") == 0;
		i += 2;
	}
	// The message quotes the text as it was given, with its own quotes and case.
	if (!ok || i != t.size()) {
		throw CompileError("vesk: " + QuoteString(text) + " is not a SQL type name");
	}
	for (auto &c : t) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return t;
}

} // namespace compile
} // namespace vesk
