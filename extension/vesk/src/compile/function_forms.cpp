#include "compile/function_forms.hpp"

#include "compile/compile_error.hpp"
#include "compile/sql_text.hpp"

#include <cctype>

namespace vesk {
namespace compile {
namespace forms {

namespace {

using wire::Node;
using wire::NodeType;

std::string Joined(const std::vector<std::string> &args) {
	std::string out;
	for (size_t i = 0; i < args.size(); i++) {
		out += (i ? ", " : "") + args[i];
	}
	return out;
}

std::string Infix(const std::vector<std::string> &args, const char *op) {
	return "(" + args[0] + " " + op + " " + args[1] + ")";
}

std::string CastTo(const std::string &value, const std::string &type, bool try_cast) {
	return std::string(try_cast ? "TRY_CAST(" : "CAST(") + value + " AS " + type + ")";
}

// A DECIMAL(p, s) type from the call's precision and scale constants.
std::string DecimalType(const Node &call) {
	const Node &p = call.children[1];
	const Node &s = call.children[2];
	bool constants = p.type == NodeType::CONSTANT && s.type == NodeType::CONSTANT && p.name.empty() &&
	                 s.name.empty() && IsUnsignedInteger(p.value) && IsUnsignedInteger(s.value) &&
	                 p.value.size() <= 2 && s.value.size() <= 2;
	int precision = constants ? std::stoi(p.value) : 0;
	int scale = constants ? std::stoi(s.value) : 0;
	if (!constants || precision < 1 || precision > 38 || scale > precision) {
		throw CompileError("vesk: " + call.name +
		                   " takes a precision from 1 to 38 and a scale from 0 to the precision, as integer constants");
	}
	return "DECIMAL(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
}

// name := value pairs of a call written as field name constants, each followed by its value.
std::string NamedFields(const char *function, const Node &call, const std::vector<std::string> &args) {
	if (args.size() % 2 != 0) {
		throw CompileError(std::string("vesk: ") + function + " takes field names each followed by its value");
	}
	std::vector<std::string> fields;
	for (size_t i = 0; i < args.size(); i += 2) {
		std::string name = ConstantText(call.children[i], std::string("a field name of ") + function);
		fields.push_back(QuoteIdent(name) + " := " + args[i + 1]);
	}
	return std::string(function) + "(" + Joined(fields) + ")";
}

std::string Lambda(const char *function, const Node &call, const std::vector<std::string> &args, size_t params) {
	std::string text = ConstantText(call.children[1], std::string("the function argument of ") + function);
	return std::string(function) + "(" + args[0] + ", " + RenderLambda(text, params) + ")";
}

} // namespace

std::string Coalesce(const Node &, const std::vector<std::string> &args) {
	return args.empty() ? "NULL" : "coalesce(" + Joined(args) + ")";
}

// A missing value stays missing: DuckDB's least and greatest skip a NULL, so the bounds alone
// would stand in for it. A missing bound bounds nothing.
std::string Clip(const Node &, const std::vector<std::string> &args) {
	return "CASE WHEN (" + args[0] + ") IS NULL THEN NULL ELSE least(greatest(" + args[0] + ", " + args[1] + "), " +
	       args[2] + ") END";
}

std::string Modulo(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "%");
}

// Great-circle distance in kilometres on a sphere of the Earth's mean radius, 6371 km; the
// coordinates are in degrees.
std::string Haversine(const Node &, const std::vector<std::string> &args) {
	const std::string &lat1 = args[0], &lon1 = args[1], &lat2 = args[2], &lon2 = args[3];
	return "(2 * 6371.0 * asin(sqrt(pow(sin(radians((" + lat2 + ") - (" + lat1 + ")) / 2), 2) + cos(radians(" + lat1 +
	       ")) * cos(radians(" + lat2 + ")) * pow(sin(radians((" + lon2 + ") - (" + lon1 + ")) / 2), 2))))";
}

std::string IsClose(const Node &, const std::vector<std::string> &args) {
	return "(abs((" + args[0] + ") - (" + args[1] + ")) <= " + args[2] + ")";
}

std::string BitwiseAnd(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "&");
}

std::string BitwiseOr(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "|");
}

std::string BitwiseNot(const Node &, const std::vector<std::string> &args) {
	return "(~" + args[0] + ")";
}

std::string ShiftLeft(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "<<");
}

std::string ShiftRight(const Node &, const std::vector<std::string> &args) {
	return Infix(args, ">>");
}

std::string Cast(const Node &call, const std::vector<std::string> &args) {
	return CastTo(args[0], ValidatedTypeName(ConstantText(call.children[1], "the type name of cast")), false);
}

std::string TryCast(const Node &call, const std::vector<std::string> &args) {
	return CastTo(args[0], ValidatedTypeName(ConstantText(call.children[1], "the type name of try_cast")), true);
}

std::string ToDouble(const Node &, const std::vector<std::string> &args) {
	return CastTo(args[0], "DOUBLE", false);
}

std::string ToText(const Node &, const std::vector<std::string> &args) {
	return CastTo(args[0], "VARCHAR", false);
}

std::string ParseDouble(const Node &, const std::vector<std::string> &args) {
	return CastTo(args[0], "DOUBLE", true);
}

// A text of an integer only: an optional sign and decimal digits (single underscores between them),
// white space around them. DuckDB's cast alone reads more, and rounds: '1.5' as 2, '1e5' as 100000,
// '0x1F' as 31.
std::string ParseInteger(const std::string &text, const char *type) {
	return "CASE WHEN regexp_full_match(CAST(" + text + " AS VARCHAR), '\\s*[+-]?[0-9](_?[0-9])*\\s*') THEN " + CastTo(text, type, true) +
	       " END";
}

std::string ParseBigint(const Node &, const std::vector<std::string> &args) {
	return ParseInteger(args[0], "BIGINT");
}

std::string ParseHugeint(const Node &, const std::vector<std::string> &args) {
	return ParseInteger(args[0], "HUGEINT");
}

std::string ParseUuid(const Node &, const std::vector<std::string> &args) {
	return CastTo(args[0], "UUID", true);
}

std::string Decimal(const Node &call, const std::vector<std::string> &args) {
	return CastTo(args[0], DecimalType(call), false);
}

std::string ParseDecimal(const Node &call, const std::vector<std::string> &args) {
	return CastTo(args[0], DecimalType(call), true);
}

// Source text the model's author wrote into the query: placed as one parenthesised expression,
// after checking that it cannot reach past those parentheses (balanced, quotes closed, no
// statement separator or comment).
std::string RawSource(const Node &call, const std::vector<std::string> &) {
	std::string source = ConstantText(call.children[0], "the source of raw_source");
	CheckOneQueryText("SELECT (" + source + ")", "the source of raw_source");
	return "(" + source + ")";
}

std::string Like(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "LIKE");
}

std::string ILike(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "ILIKE");
}

std::string Glob(const Node &, const std::vector<std::string> &args) {
	return Infix(args, "GLOB");
}

// Two arguments are a list value and its separator. Any other count is the list form the
// writer makes of a list of texts: the separator, then the elements (at least two; NULLs are
// skipped), or the separator alone for an empty list.
std::string Join(const Node &, const std::vector<std::string> &args) {
	if (args.size() == 2) {
		return "array_to_string(" + args[0] + ", " + args[1] + ")";
	}
	if (args.size() == 1) {
		return "CAST('' AS VARCHAR)";
	}
	return "concat_ws(" + Joined(args) + ")";
}

// A match at the start of the text, as Python's re.match: the pattern anchored as a group.
std::string RegexAnchored(const Node &, const std::vector<std::string> &args) {
	return "regexp_matches(" + args[0] + ", '^(?:' || (" + args[1] + ") || ')')";
}

std::string RegexSub(const Node &, const std::vector<std::string> &args) {
	return "regexp_replace(" + args[0] + ", " + args[1] + ", " + args[2] + ", 'g')";
}

// DuckDB's map_extract gives the list of the key's values: its first element is the value.
std::string ElementAt(const Node &, const std::vector<std::string> &args) {
	return "map_extract(" + args[0] + ", " + args[1] + ")[1]";
}

// DuckDB decodes UTF-8 only; another encoding is refused rather than read as UTF-8.
std::string Decode(const Node &call, const std::vector<std::string> &args) {
	if (args.size() == 2) {
		std::string encoding = ConstantText(call.children[1], "the encoding of decode");
		for (auto &c : encoding) {
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		}
		if (encoding != "utf-8" && encoding != "utf8") {
			throw CompileError("vesk: decode reads UTF-8 only, not " + QuoteString(encoding));
		}
	}
	return "decode(" + args[0] + ")";
}

std::string StructPack(const Node &call, const std::vector<std::string> &args) {
	return NamedFields("struct_pack", call, args);
}

std::string UnionValue(const Node &call, const std::vector<std::string> &args) {
	return NamedFields("union_value", call, args);
}

std::string ListFilter(const Node &call, const std::vector<std::string> &args) {
	return Lambda("list_filter", call, args, 1);
}

std::string ListTransform(const Node &call, const std::vector<std::string> &args) {
	return Lambda("list_transform", call, args, 1);
}

std::string ListReduce(const Node &call, const std::vector<std::string> &args) {
	return Lambda("list_reduce", call, args, 2);
}

std::string CurrentUser(const Node &, const std::vector<std::string> &) {
	return "current_user";
}

} // namespace forms
} // namespace compile
} // namespace vesk
