// Quoting of names and text written into SQL, for both extensions. Header only, no DuckDB.
#pragma once

#include <string>

namespace sql_quote {

// `"name"` with each " doubled: a name read as a name, whatever it holds.
inline std::string QuoteIdentifier(const std::string &name) {
	std::string out = "\"";
	for (char c : name) {
		out += c;
		if (c == '"') {
			out += '"';
		}
	}
	return out + "\"";
}

// `'text'` with each ' doubled.
inline std::string QuoteLiteral(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		out += c;
		if (c == '\'') {
			out += '\'';
		}
	}
	return out + "'";
}

} // namespace sql_quote
