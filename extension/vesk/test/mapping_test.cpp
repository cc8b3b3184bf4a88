// Unit tests of the relationship mapping parser (catalog/mapping.hpp).
//
// Prints one line per failure and a final "N passed, M failed"; exits
// non-zero on any failure.
#include "catalog/mapping.hpp"
#include "test_report.hpp"

#include <iostream>
#include <string>
#include <vector>

using vesk::catalog::Mapping;
using vesk::catalog::MappingError;
using vesk::catalog::MappingKind;
using vesk::catalog::ParseMapping;
using vesk::catalog::ToString;

namespace {

// The comma goes before each element but the first, so an empty vector gives "" and {"day",
// "hour"} gives "day,hour", the spelling the expected index keys use.
std::string Join(const std::vector<std::string> &v) {
	std::string out;
	for (size_t i = 0; i < v.size(); i++) {
		out += (i ? "," : "") + v[i];
	}
	return out;
}

// One text that must parse, with the parts it must give. Parts a kind does not use are expected
// empty: FK and FKT rows fill only `column`, JT and JV rows leave it empty, and a JV row has its
// last part in `target_key`, not in `value_column`.
struct Good {
	std::string text;
	MappingKind kind;
	// All that follows the kind's colon, further colons included: "FK:a:b" gives "a:b".
	std::string column;
	std::string table, source_key, target_key;
	std::string index_keys; // comma-joined
	std::string value_column;
	// Taken by position from the two letters after '@': "@q-" is true and false, "@-q" false and
	// true; without an '@' part both are false.
	bool source_qualified, target_qualified;
};

void TestAccepted() {
	const MappingKind FK = MappingKind::ForeignKeyOnSource;
	const MappingKind FKT = MappingKind::ForeignKeyOnTarget;
	const MappingKind JT = MappingKind::JoinTable;
	const MappingKind JV = MappingKind::ValueBridge;
	// The rows are filled by position, so their values must keep the order of the fields in Good.
	const std::vector<Good> cases = {
	    {"FK:customer_id", FK, "customer_id", "", "", "", "", "", false, false},
	    {"FKT:order_id", FKT, "order_id", "", "", "", "", "", false, false},
	    {"FK:a:b", FK, "a:b", "", "", "", "", "", false, false},
	    {"FK:Date received", FK, "Date received", "", "", "", "", "", false, false},
	    {"JT:rel_item_link_tgt:source_id:target_id", JT, "", "rel_item_link_tgt", "source_id", "target_id", "", "", false,
	     false},
	    {"JT:rel_item_link_tgt:source_id:target_id!day,hour#value@q-", JT, "", "rel_item_link_tgt", "source_id",
	     "target_id", "day,hour", "value", true, false},
	    {"JT:t:s:g@-q", JT, "", "t", "s", "g", "", "", false, true},
	    {"JT:t:s:g@qq", JT, "", "t", "s", "g", "", "", true, true},
	    {"JT:t:s:g#qty", JT, "", "t", "s", "g", "", "qty", false, false},
	    {"JT:t:s:g!day@q-", JT, "", "t", "s", "g", "day", "", true, false},
	    {"JT:t:s:g!day", JT, "", "t", "s", "g", "day", "", false, false},
	    {"JV:rel_prod_allowed_in:source_id:allowed_in", JV, "", "rel_prod_allowed_in", "source_id", "allowed_in", "", "",
	     false, false},
	    {"JV:rel_p_salary:source_id:salary!day,hour", JV, "", "rel_p_salary", "source_id", "salary", "day,hour", "", false,
	     false},
	};
	for (const auto &c : cases) {
		try {
			Mapping m = ParseMapping(c.text);
			bool ok = m.kind == c.kind && m.column == c.column && m.table == c.table && m.source_key == c.source_key &&
			          m.target_key == c.target_key && Join(m.index_keys) == c.index_keys &&
			          m.value_column == c.value_column && m.source_qualified == c.source_qualified &&
			          m.target_qualified == c.target_qualified;
			// The detail leaves out the kind and the two flags, so a failure whose printed parts
			// all look right comes from one of those.
			Report(ok, "accepted " + c.text,
			      "parsed as table=" + m.table + " src=" + m.source_key + " tgt=" + m.target_key +
			          " idx=" + Join(m.index_keys) + " value=" + m.value_column + " col=" + m.column);
			// Printing must give the very text back, so a case has to spell its optional parts in
			// the printed order, as in "!day,hour#value@q-".
			Report(ToString(m) == c.text, "round trip " + c.text, "printed " + ToString(m));
		} catch (const MappingError &e) {
			// A refusal counts as one failure, and the loop goes on to the next case.
			Report(false, "accepted " + c.text, std::string("refused: ") + e.what());
		}
	}
}

// A text with a piece of the message its refusal must carry; an empty piece marks a text that must
// parse instead.
struct Bad {
	std::string text;
	std::string reason_fragment;
};

void TestRefused() {
	// Keys are compared without regard to case: "day,DAY" repeats an index key, and 'S' repeats
	// the source key 's'. The NUL case gives its length, 10, because a plain literal would end at
	// the NUL and test only "JT:t".
	const std::vector<Bad> cases = {
	    {"", "no kind prefix"},
	    {"customer_id", "no kind prefix"},
	    {"XX:col", "unknown kind prefix \"XX\""},
	    {"fk:col", "unknown kind prefix \"fk\""},
	    {"FK:", "empty foreign-key column"},
	    {"FK:a#b", "contains '#'"},
	    {"FKT:a@q-", "contains '@'"},
	    {"JT:t:s", "got 2 part(s)"},
	    {"JT:t:s:g:h", "got 4 part(s)"},
	    {"JT::s:g", "empty table name"},
	    {"JT:t::g", "empty source key"},
	    {"JT:t:s:", "empty target key"},
	    {"JT:t:s:g@--", "\"@--\" is not a mapping"},
	    {"JT:t:s:g@q", "exactly two flag letters"},
	    {"JT:t:s:g@qqq", "exactly two flag letters"},
	    {"JT:t:s:g@Q-", "flag letters are 'q'"},
	    {"JT:t:s:g@q-#value", "exactly two flag letters"},
	    {"JT:t:s:g#", "empty value column"},
	    {"JT:t:s:g!", "empty index key"},
	    {"JT:t:s:g!day,", "empty index key"},
	    {"JT:t:s:g!day,,hour", "empty index key"},
	    {"JT:t:s:g!day,DAY", "repeats the index key"},
	    {"JT:t:s:g!source_id", ""},
	    {"JT:t:s:g!S", "repeats the source key"},
	    {"JT:t:s:g!day#day", "repeats the index key"},
	    {"JT:t:s:S", "repeats the source key"},
	    {"JV:t:s:v#w", "a JV mapping takes no '#' part"},
	    {"JV:t:s:v@q-", "a JV mapping takes no '@' part"},
	    {"JV:t:s", "<table>:<source key>:<value column>"},
	    {std::string("JT:t\0x:s:g", 10), "NUL"},
	};
	for (const auto &c : cases) {
		try {
			Mapping m = ParseMapping(c.text);
			// "JT:t:s:g!source_id" is well formed: the index key differs from s and g.
			Report(c.reason_fragment.empty(), "refused " + c.text, "accepted as " + ToString(m));
		} catch (const MappingError &e) {
			std::string what = e.what();
			// Comparing with 0 asks for the phrase at the very start of the message; finding it
			// later, or not at all, fails.
			bool quotes = what.find("invalid relationship mapping \"") == 0;
			bool reason = c.reason_fragment.empty() || what.find(c.reason_fragment) != std::string::npos;
			// An empty piece fails here even though `reason` is then true, since a text that must
			// parse has thrown.
			Report(!c.reason_fragment.empty() && quotes && reason, "refused " + c.text, "message: " + what);
		}
	}
}

// Quotes inside the refused text must come out escaped by a backslash, so the end of the quoted
// text stays clear in the message.
void TestMessageQuotesText() {
	try {
		ParseMapping("JT:my \"t\":s");
		Report(false, "message quotes text", "accepted");
	} catch (const MappingError &e) {
		std::string what = e.what();
		Report(what.find("\"JT:my \\\"t\\\":s\"") != std::string::npos, "message quotes text", what);
	}
	// This needs its own try block, as the first one is left by the expected throw. Byte 1 is
	// accepted in a column name, unlike the NUL refused in a table name above.
	try {
		ParseMapping(std::string("FK:\x01"));
		Report(true, "control characters are names", "");
	} catch (const MappingError &e) {
		Report(false, "control characters are names", e.what());
	}
}

} // namespace

int main() {
	TestAccepted();
	TestRefused();
	TestMessageQuotesText();
	// Called last, because its result becomes the exit status and has to cover the reports of all
	// three tests.
	return ReportTotals();
}
