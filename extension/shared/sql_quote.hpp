// Quoting of names and text written into SQL, for both extensions. Header only, no DuckDB.
#pragma once

#include <string>

namespace sql_quote {

// `text` between two `quote` characters, each `quote` in it doubled.
inline std::string Quoted(const std::string &text, char quote) {
	std::string out(1, quote);
	for (char c : text) {
		out += c;
		if (c == quote) {
			out += quote;
		}
	}
	return out + quote;
}

// `"name"`: a name read as a name, whatever it holds.
inline std::string QuoteIdentifier(const std::string &name) {
	return Quoted(name, '"');
}

// `'text'`: a text literal.
inline std::string QuoteLiteral(const std::string &text) {
	return Quoted(text, '\'');
}

} // namespace sql_quote
