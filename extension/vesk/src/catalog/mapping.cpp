/*
 * Turns the text form of a relationship mapping into a `Mapping` and writes one back as text.
 * `ParseMapping` picks the kind from the prefix, checks a foreign-key column itself and hands the
 * two bridge kinds to `ParseBridge`, which cuts the suffixes off from the right before it splits
 * the base. Each helper receives the whole text as well as its own part, so that `Fail` can quote
 * the full mapping in the `MappingError` it throws. No partly filled mapping reaches the caller,
 * because every error leaves by that exception.
 */
#include "mapping.hpp"

#include <algorithm>
#include <cctype>

namespace vesk {
namespace catalog {

namespace {

[[noreturn]] void Fail(const std::string &text, const std::string &reason) {
	std::string shown;
	// Quotes, backslashes and control bytes are escaped so the message stays on one line: a
	// newline (0x0A) shows as \x0A. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names
	// readable.
	for (unsigned char c : text) {
		if (c == '"' || c == '\\') {
			shown += '\\';
			shown += static_cast<char>(c);
		} else if (c < 0x20 || c == 0x7F) {
			static const char *hex = "0123456789ABCDEF";
			shown += "\\x";
			shown += hex[c >> 4];
			shown += hex[c & 0xF];
		} else {
			shown += static_cast<char>(c);
		}
	}
	throw MappingError("invalid relationship mapping \"" + shown + "\": " + reason +
	                   " (expected FK:<col>, FKT:<col>, JT:<table>:<src>:<tgt>[!<idx>,...][#<value>][@<s><t>] "
	                   "or JV:<table>:<src>:<value>[!<idx>,...])");
}

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one empty part.
// `CheckName` can therefore refuse a doubled or trailing separator instead of it vanishing here.
std::vector<std::string> Split(const std::string &s, char sep) {
	std::vector<std::string> parts;
	std::string::size_type start = 0;
	while (true) {
		auto pos = s.find(sep, start);
		if (pos == std::string::npos) {
			parts.push_back(s.substr(start));
			return parts;
		}
		parts.push_back(s.substr(start, pos - start));
		start = pos + 1;
	}
}

std::string Lower(const std::string &s) {
	std::string out = s;
	// Taking `unsigned char` keeps bytes above 0x7F within the range `std::tolower` accepts.
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
	return out;
}

// A name inside a mapping: non-empty, no NUL, and none of the separators that
// the reader splits at.
void CheckName(const std::string &text, const std::string &name, const std::string &what, const char *forbidden) {
	if (name.empty()) {
		Fail(text, "empty " + what);
	}
	// NUL needs a test of its own because the loop below stops at the terminator of `forbidden`.
	if (name.find('\0') != std::string::npos) {
		Fail(text, what + " contains a NUL character");
	}
	for (const char *f = forbidden; *f; ++f) {
		if (name.find(*f) != std::string::npos) {
			Fail(text, what + " \"" + name + "\" contains '" + std::string(1, *f) + "'");
		}
	}
}

void ParseFlags(const std::string &text, const std::string &flags, Mapping &m) {
	if (flags.size() != 2) {
		Fail(text, "the '@' part must be exactly two flag letters, got \"" + flags + "\"");
	}
	for (size_t i = 0; i < 2; i++) {
		if (flags[i] != 'q' && flags[i] != '-') {
			Fail(text, "flag letters are 'q' (qualified) or '-' (bare), got \"" + flags + "\"");
		}
	}
	m.source_qualified = flags[0] == 'q';
	m.target_qualified = flags[1] == 'q';
	// With "@--" refused, a mapping with two bare ends has a single spelling, the one without '@',
	// as `ToString` writes it.
	if (!m.source_qualified && !m.target_qualified) {
		Fail(text, "an '@' part is written only when an end is qualified; \"@--\" is not a mapping");
	}
}

// The suffixes must come in the order '!', '#', '@'. From "t:s:g!a,b#v@q-" the flags "q-" are cut
// first, then the value column "v", then the keys "a" and "b", leaving the base "t:s:g". A suffix
// out of order ends up inside another part and is refused there: "t:s:g#v!a" gives the value
// column "v!a", which contains '!'.
void ParseBridge(const std::string &text, const std::string &body, Mapping &m) {
	const bool value_bridge = m.kind == MappingKind::ValueBridge;
	std::string rest = body;
	auto at = rest.find('@');
	if (at != std::string::npos) {
		if (value_bridge) {
			Fail(text, "a JV mapping takes no '@' part");
		}
		ParseFlags(text, rest.substr(at + 1), m);
		rest = rest.substr(0, at);
	}
	auto hash = rest.find('#');
	if (hash != std::string::npos) {
		if (value_bridge) {
			Fail(text, "a JV mapping takes no '#' part");
		}
		m.value_column = rest.substr(hash + 1);
		CheckName(text, m.value_column, "value column", "!#@");
		rest = rest.substr(0, hash);
	}
	auto bang = rest.find('!');
	if (bang != std::string::npos) {
		auto keys = Split(rest.substr(bang + 1), ',');
		for (auto &key : keys) {
			CheckName(text, key, "index key", "!#@:,");
			m.index_keys.push_back(key);
		}
		rest = rest.substr(0, bang);
	}
	auto base = Split(rest, ':');
	if (base.size() != 3) {
		Fail(text, "the base must be <table>:<source key>:<" + std::string(value_bridge ? "value column" : "target key") +
		               ">, got " + std::to_string(base.size()) + " part(s)");
	}
	CheckName(text, base[0], "table name", "!#@:");
	CheckName(text, base[1], "source key", "!#@:");
	CheckName(text, base[2], value_bridge ? "value column" : "target key", "!#@:");
	m.table = base[0];
	m.source_key = base[1];
	// For a JV mapping this holds the value column; `value_column` is filled only from a '#' part.
	m.target_key = base[2];

	// Every column of the bridge is a distinct column (DuckDB compares names
	// without regard to case).
	std::vector<std::pair<std::string, std::string>> columns = {{m.source_key, "source key"},
	                                                            {m.target_key, value_bridge ? "value column" : "target key"}};
	for (auto &key : m.index_keys) {
		columns.emplace_back(key, "index key");
	}
	if (!m.value_column.empty()) {
		columns.emplace_back(m.value_column, "value column");
	}
	// Each column is compared with those listed before it, so the message names the later one as
	// the repeat: in "JT:t:Id:x#ID" the value column "ID" repeats the source key "Id".
	for (size_t i = 0; i < columns.size(); i++) {
		for (size_t j = 0; j < i; j++) {
			if (Lower(columns[i].first) == Lower(columns[j].first)) {
				Fail(text, columns[i].second + " \"" + columns[i].first + "\" repeats the " + columns[j].second + " \"" +
				               columns[j].first + "\"");
			}
		}
	}
}

} // namespace

Mapping ParseMapping(const std::string &text) {
	Mapping m;
	auto colon = text.find(':');
	if (colon == std::string::npos) {
		Fail(text, "no kind prefix");
	}
	// Only the first colon separates the prefix, so "FK:a:b" names the column "a:b". Prefixes are
	// matched exactly, and "fk" is unknown.
	const std::string prefix = text.substr(0, colon);
	const std::string body = text.substr(colon + 1);
	if (prefix == "FK" || prefix == "FKT") {
		m.kind = prefix == "FK" ? MappingKind::ForeignKeyOnSource : MappingKind::ForeignKeyOnTarget;
		// The column is the whole remainder; it takes no suffix.
		CheckName(text, body, "foreign-key column", "!#@");
		m.column = body;
		return m;
	}
	if (prefix == "JT" || prefix == "JV") {
		m.kind = prefix == "JT" ? MappingKind::JoinTable : MappingKind::ValueBridge;
		ParseBridge(text, body, m);
		return m;
	}
	Fail(text, "unknown kind prefix \"" + prefix + "\"");
}

std::string ToString(const Mapping &m) {
	switch (m.kind) {
	case MappingKind::ForeignKeyOnSource:
		return "FK:" + m.column;
	case MappingKind::ForeignKeyOnTarget:
		return "FKT:" + m.column;
	case MappingKind::JoinTable:
	case MappingKind::ValueBridge:
		break;
	}
	// Both bridge kinds share this base, and the suffixes follow in the order `ParseBridge` needs
	// to read them back. Names are written as they stand, without checks.
	std::string out = (m.kind == MappingKind::JoinTable ? "JT:" : "JV:") + m.table + ":" + m.source_key + ":" + m.target_key;
	if (!m.index_keys.empty()) {
		out += "!";
		for (size_t i = 0; i < m.index_keys.size(); i++) {
			if (i) {
				out += ",";
			}
			out += m.index_keys[i];
		}
	}
	if (!m.value_column.empty()) {
		out += "#" + m.value_column;
	}
	if (m.source_qualified || m.target_qualified) {
		out += "@";
		out += m.source_qualified ? 'q' : '-';
		out += m.target_qualified ? 'q' : '-';
	}
	return out;
}

} // namespace catalog
} // namespace vesk
