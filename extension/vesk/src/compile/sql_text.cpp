/*
 * Turns names, strings and constants into SQL text and turns away text outside the accepted forms.
 * ParseLiteral tries the forms in a fixed order, from parameter marker to typed literal, and
 * throws CompileError when none matches; IsLiteralText turns that throw into false, and
 * GroupOrSortKey builds on it. CheckOneQueryText is a separate scanner that takes a whole query
 * and either returns quietly or throws. No state is kept between calls.
 */
#include "compile/sql_text.hpp"
#include "runtime/error_kinds.hpp"

#include "compile/compile_error.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vesk {
namespace compile {

void ThrowNotSupported(const std::string &what) {
	throw CompileError("vesk: " + what + error_kinds::kNotSupported.marker);
}

// The name a"b becomes "a""b"; an empty name gives a pair of quotes with nothing between.
std::string QuoteIdent(const std::string &name) {
	std::string out = "\"";
	for (char c : name) {
		if (c == '"') {
			out += '"';
		}
		out += c;
	}
	out += '"';
	return out;
}

std::string QuoteString(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		if (c == '\'') {
			out += '\'';
		}
		out += c;
	}
	out += '\'';
	return out;
}

// Leading zeros pass and the length has no bound, so a caller that converts the text must handle
// overflow itself.
bool IsUnsignedInteger(const std::string &text) {
	if (text.empty()) {
		return false;
	}
	for (char c : text) {
		if (c < '0' || c > '9') {
			return false;
		}
	}
	return true;
}

namespace {

std::string Upper(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		// The cast to unsigned char is needed because toupper is undefined for negative values,
		// which a plain char above 0x7F can be.
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return out;
}

// A complete single-quoted literal whose inner quotes all come in pairs.
bool IsQuotedString(const std::string &text) {
	if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
		return false;
	}
	for (size_t i = 1; i + 1 < text.size(); i++) {
		if (text[i] == '\'') {
			// The bound i + 2 < size keeps the closing quote from serving as the second half of a
			// pair: in 'a'' the quote at index 2 is followed only by the last one, so the text is
			// refused.
			if (i + 2 < text.size() && text[i + 1] == '\'') {
				i++;
				continue;
			}
			return false;
		}
	}
	return true;
}

bool IsParameterMarker(const std::string &text) {
	const std::string prefix = "'__VESK_PARAM_";
	const std::string suffix = "__'";
	// Using <= demands at least one character between prefix and suffix and keeps the two from
	// overlapping.
	if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
	    text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
		return false;
	}
	for (size_t i = prefix.size(); i < text.size() - suffix.size(); i++) {
		char c = text[i];
		if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
			return false;
		}
	}
	return true;
}

// Number grammar: -?digits[.digits][(e|E)[+-]digits]. Sets `has_fraction`, `has_exponent`.
bool IsNumber(const std::string &text, bool *has_fraction, bool *has_exponent) {
	// One index walks the text once, and the final test i == size refuses leftovers. -12.5e3
	// passes with both flags set; +1, .5, 1. and 1e fail because a sign, a digit run or an
	// exponent does not fit the grammar.
	size_t i = 0;
	*has_fraction = false;
	*has_exponent = false;
	if (i < text.size() && text[i] == '-') {
		i++;
	}
	size_t digits = 0;
	while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
		i++;
		digits++;
	}
	if (digits == 0) {
		return false;
	}
	if (i < text.size() && text[i] == '.') {
		i++;
		size_t fraction = 0;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
			i++;
			fraction++;
		}
		if (fraction == 0) {
			return false;
		}
		*has_fraction = true;
	}
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		i++;
		if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
			i++;
		}
		size_t exponent = 0;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
			i++;
			exponent++;
		}
		if (exponent == 0) {
			return false;
		}
		*has_exponent = true;
	}
	return i == text.size();
}

const char *const kTypedLiteralKeywords[] = {"DATE", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "TIMETZ", "INTERVAL", "UUID"};

} // namespace

Literal ParseLiteral(const std::string &text) {
	Literal literal;
	// The marker has to be tried before the quoted string, since it is itself a complete quoted
	// string and would otherwise come back as String.
	if (IsParameterMarker(text)) {
		literal.kind = LiteralKind::Parameter;
		literal.sql = text;
		return literal;
	}
	if (IsQuotedString(text)) {
		literal.kind = LiteralKind::String;
		literal.sql = text;
		return literal;
	}
	bool has_fraction = false;
	bool has_exponent = false;
	if (IsNumber(text, &has_fraction, &has_exponent)) {
		// The double may round while the SQL text keeps each digit: 9007199254740993 is stored as
		// the number 9007199254740992 but is emitted unchanged.
		literal.number = std::strtod(text.c_str(), nullptr);
		literal.sql = text;
		if (has_exponent) {
			literal.kind = LiteralKind::Float;
			// An exponent makes DuckDB read the literal as DOUBLE already; a bare "1E+2" from an
			// exact decimal keeps its value.
		} else if (has_fraction) {
			literal.kind = LiteralKind::Decimal;
		} else {
			literal.kind = LiteralKind::Integer;
		}
		return literal;
	}
	std::string upper = Upper(text);
	if (upper == "TRUE" || upper == "FALSE") {
		literal.kind = LiteralKind::Boolean;
		literal.sql = upper;
		literal.number = upper == "TRUE" ? 1 : 0;
		return literal;
	}
	// NULL matches in any letter case, None just as spelled here; none in lower case ends in the
	// throw below.
	if (upper == "NULL" || text == "None") {
		literal.kind = LiteralKind::Null;
		literal.sql = "NULL";
		return literal;
	}
	if (upper == "NAN" || upper == "INF" || upper == "-INF" || upper == "INFINITY" || upper == "-INFINITY") {
		literal.kind = LiteralKind::Float;
		bool negative = upper[0] == '-';
		if (upper == "NAN") {
			literal.sql = "CAST('NaN' AS DOUBLE)";
			literal.number = std::numeric_limits<double>::quiet_NaN();
		} else {
			literal.sql = negative ? "CAST('-Infinity' AS DOUBLE)" : "CAST('Infinity' AS DOUBLE)";
			literal.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
		}
		return literal;
	}
	// The split is at the first space and the rest must be a complete quoted string, so date
	// '2024-01-31' becomes DATE '2024-01-31', while two spaces or a keyword of several words are
	// refused.
	auto space = text.find(' ');
	if (space != std::string::npos) {
		std::string keyword = Upper(text.substr(0, space));
		std::string rest = text.substr(space + 1);
		for (auto *allowed : kTypedLiteralKeywords) {
			if (keyword == allowed && IsQuotedString(rest)) {
				literal.kind = LiteralKind::Typed;
				literal.sql = keyword + " " + rest;
				return literal;
			}
		}
	}
	throw CompileError("vesk: the constant " + QuoteString(text) +
	                   " is not a literal the compiler accepts (expected a quoted SQL string, a number, True/False, "
	                   "NULL, nan/inf, a typed literal such as DATE '2024-01-31', or a query parameter)");
}

void CheckOneQueryText(const std::string &sql, const std::string &what) {
	auto refuse = [&](const std::string &why, size_t at) {
		throw CompileError("vesk: " + what + " is not one query: " + why + " at offset " + std::to_string(at));
	};
	// Bytes from 0x80 up count as word characters, so a UTF-8 letter is never taken for the end of
	// a word.
	auto word_char = [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (static_cast<unsigned char>(c) & 0x80);
	};
	size_t start = 0;
	while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) {
		start++;
	}
	size_t end = start;
	while (end < sql.size() && word_char(sql[end])) {
		end++;
	}
	std::string first = Upper(sql.substr(start, end - start));
	bool query_start = (start < sql.size() && sql[start] == '(' && end == start) || first == "SELECT" ||
	                   first == "WITH" || first == "FROM" || first == "VALUES";
	if (!query_start) {
		refuse("it does not begin with SELECT, WITH, FROM, VALUES or '('", start);
	}
	long depth = 0;
	for (size_t i = 0; i < sql.size(); i++) {
		char c = sql[i];
		if (c == '\'' || c == '"') {
			// A word character or & directly before the quote means a prefix such as E or U&,
			// whose escapes this scanner does not follow. SELECT'a' is refused for the same
			// reason.
			if (c == '\'' && i > 0 && (word_char(sql[i - 1]) || sql[i - 1] == '&')) {
				refuse("a string with a prefix", i);
			}
			size_t j = i + 1;
			// A doubled quote is stepped over as a pair: in 'a''b' j goes 1, 2, 4 and stops at 5,
			// the closing quote.
			while (j < sql.size() && !(sql[j] == c && (j + 1 >= sql.size() || sql[j + 1] != c))) {
				j += sql[j] == c ? 2 : 1;
			}
			if (j >= sql.size()) {
				refuse(c == '"' ? "an unclosed quoted name" : "an unclosed string", i);
			}
			if (sql.find('\0', i) < j) {
				refuse("a NUL byte", sql.find('\0', i));
			}
			i = j;
			continue;
		}
		// A lone $1 or $name passes as a parameter; a second $ right after the word, or at once as
		// in $$, opens a dollar-quoted string.
		if (c == '$') {
			size_t j = i + 1;
			while (j < sql.size() && word_char(sql[j])) {
				j++;
			}
			if (j < sql.size() && sql[j] == '$') {
				refuse("a dollar-quoted string", i);
			}
			continue;
		}
		if (c == ';') {
			refuse("a ';'", i);
		}
		if (c == '\0') {
			refuse("a NUL byte", i);
		}
		if ((c == '-' || c == '/') && i + 1 < sql.size() && sql[i + 1] == (c == '-' ? '-' : '*')) {
			refuse("a comment", i);
		}
		if (c == '(') {
			// The count may not dip below zero even if it ends at zero: a) (b is balanced in
			// number but its first parenthesis would close the one put around the text.
			depth++;
		} else if (c == ')' && --depth < 0) {
			refuse("a ')' that closes more than the text opened", i);
		}
	}
	if (depth != 0) {
		refuse("a '(' that is never closed", sql.size());
	}
}

bool IsLiteralText(const std::string &sql) {
	try {
		ParseLiteral(sql);
	} catch (const CompileError &) {
		return false;
	}
	return true;
}

std::string GroupOrSortKey(const std::string &sql) {
	// The key 1 becomes coalesce(1); text that is not a literal passes unchanged.
	return IsLiteralText(sql) ? "coalesce(" + sql + ")" : sql;
}

} // namespace compile
} // namespace vesk
