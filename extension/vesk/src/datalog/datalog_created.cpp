/*
 * Builds the SQL that keeps a table's created rows and their ledger in step. The constructor
 * settles which columns identify a row, and Match, KeyList and OneRowPerKey carry that choice into
 * the statements. Reconcile is one road; Hide followed later by Restore, with the same temporary
 * table name, is the other. Both read the ledger, so Make has to have run first, and the
 * statements of a list must run in the order given.
 */
#include "datalog/datalog_created.hpp"

#include <algorithm>
#include <utility>

namespace vesk {
namespace datalog {

namespace {

using sql_quote::QuoteIdentifier;
using sql_quote::QuoteLiteral;

// Already quoted, so it is pasted into statements as it is.
const char *const kWriterColumn = "\"__vesk_by\"";

std::string Join(const std::vector<std::string> &items, const std::string &separator) {
	std::string out;
	for (size_t i = 0; i < items.size(); i++) {
		out += (i ? separator : "") + items[i];
	}
	return out;
}

std::string WriterIn(const std::string &alias, const std::vector<std::string> &writers, bool in) {
	std::vector<std::string> texts;
	for (const std::string &writer : writers) {
		texts.push_back(QuoteLiteral(writer));
	}
	return alias + "." + kWriterColumn + (in ? " IN (" : " NOT IN (") + Join(texts, ", ") + ")";
}

} // namespace

// Keys {id} with columns {id, name} match by id; with columns {name} the key is not set, so rows
// match by name and keyed_ is false. A table without keys is treated like the second case.
CreatedLedger::CreatedLedger(std::string table, const std::vector<std::string> &keys,
                             const std::vector<std::string> &columns)
    : table_(std::move(table)), writer_(Join(columns, ",")) {
	keyed_ = !keys.empty();
	for (const std::string &key : keys) {
		keyed_ = keyed_ && std::find(columns.begin(), columns.end(), key) != columns.end();
	}
	matched_ = keyed_ ? keys : columns;
}

std::string CreatedLedger::Name() const {
	// Adding the writer gives a creation without keys a ledger of its own, such as
	// __vesk_created_person(name), because ledgers matched by different columns cannot share one
	// table.
	return "__vesk_created_" + table_ + (keyed_ ? "" : "(" + writer_ + ")");
}

// IS NOT DISTINCT FROM lets NULL match NULL, which matters when rows are told by ordinary columns.
// The two sides are pasted unquoted, so a caller passes an alias or a name it has quoted.
std::string CreatedLedger::Match(const std::string &left, const std::string &right) const {
	std::vector<std::string> parts;
	for (const std::string &key : matched_) {
		parts.push_back(left + "." + QuoteIdentifier(key) + " IS NOT DISTINCT FROM " + right + "." +
		                QuoteIdentifier(key));
	}
	return Join(parts, " AND ");
}

std::string CreatedLedger::KeyList(const std::string &alias) const {
	std::vector<std::string> parts;
	for (const std::string &key : matched_) {
		parts.push_back(alias + "." + QuoteIdentifier(key));
	}
	return Join(parts, ", ");
}

// The row ids of one row of the table per key that `keys_sql` gives.
std::string CreatedLedger::OneRowPerKey(const std::string &keys_sql) const {
	// If key 7 sits in rows 3 and 9, min gives row 3 alone, and row 9 stays.
	return "SELECT min(e.rowid) FROM " + QuoteIdentifier(table_) + " AS e JOIN (" + keys_sql + ") AS g ON " +
	       Match("e", "g") + " GROUP BY " + KeyList("g");
}

std::string CreatedLedger::Make() const {
	// LIMIT 0 copies the column types without rows; the cast gives the writer column a type that a
	// bare NULL would not fix.
	return "CREATE TABLE IF NOT EXISTS " + Ledger() + " AS SELECT " + KeyList("e") +
	       ", CAST(NULL AS VARCHAR) AS " + kWriterColumn + " FROM " + QuoteIdentifier(table_) + " AS e LIMIT 0";
}

std::vector<std::string> CreatedLedger::Reconcile(const std::string &derived, const std::vector<std::string> &columns,
                                                  const std::string &gone) const {
	std::string ledger = Ledger();
	std::string table = QuoteIdentifier(table_);
	std::string mine = "b." + std::string(kWriterColumn) + " = " + QuoteLiteral(writer_);
	// The derived query is pasted into several statements and evaluated again in each, so it has
	// to give the same rows while the table and the ledger change.
	std::string rows = "(" + derived + ") AS w";
	std::vector<std::string> out;
	out.push_back("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(gone) + " AS SELECT " + KeyList("b") + " FROM " +
	              ledger + " AS b WHERE " + mine + " AND NOT EXISTS (SELECT 1 FROM " + rows + " WHERE " +
	              Match("w", "b") + ")");
	// This writer's entries must go before the next statement, which deletes the table rows whose
	// key has no ledger entry left from any writer.
	out.push_back("DELETE FROM " + ledger + " AS b USING " + QuoteIdentifier(gone) + " AS g WHERE " + mine + " AND " +
	              Match("b", "g"));
	out.push_back("DELETE FROM " + table + " WHERE rowid IN (" +
	              OneRowPerKey("SELECT * FROM " + QuoteIdentifier(gone) + " AS x WHERE NOT EXISTS (SELECT 1 FROM " +
	                           ledger + " AS b WHERE " + Match("b", "x") + ")") +
	              ")");
	out.push_back("DROP TABLE " + QuoteIdentifier(gone));
	std::vector<std::string> set;
	std::vector<std::string> differs;
	for (const std::string &column : columns) {
		bool key = false;
		for (const std::string &k : matched_) {
			key = key || k == column;
		}
		if (!key) {
			std::string c = QuoteIdentifier(column);
			set.push_back(c + " = w." + c);
			// Comparing first keeps rows that already hold the derived values from being
			// rewritten. IS DISTINCT FROM also sees a change to or from NULL.
			differs.push_back(table + "." + c + " IS DISTINCT FROM w." + c);
		}
	}
	if (!set.empty()) {
		out.push_back("UPDATE " + table + " SET " + Join(set, ", ") + " FROM " + rows + " WHERE " + Match(table, "w") +
		              " AND EXISTS (SELECT 1 FROM " + ledger + " AS b WHERE " + mine + " AND " + Match("b", "w") +
		              ") AND (" + Join(differs, " OR ") + ")");
	}
	// The ledger is filled before the table. Once the rows were inserted, each derived key would
	// have a row, and the new ones would look like the data's own and go unrecorded.
	out.push_back("INSERT INTO " + ledger + " SELECT " + KeyList("w") + ", " + QuoteLiteral(writer_) + " FROM " + rows +
	              " WHERE NOT EXISTS (SELECT 1 FROM " + ledger + " AS b WHERE " + mine + " AND " + Match("b", "w") +
	              ") AND (NOT EXISTS (SELECT 1 FROM " + table + " AS e WHERE " + Match("e", "w") +
	              ") OR EXISTS (SELECT 1 FROM " + ledger + " AS b WHERE " + Match("b", "w") + "))");
	std::vector<std::string> quoted;
	std::vector<std::string> from_rows;
	for (const std::string &column : columns) {
		quoted.push_back(QuoteIdentifier(column));
		from_rows.push_back("w." + QuoteIdentifier(column));
	}
	out.push_back("INSERT INTO " + table + " (" + Join(quoted, ", ") + ") SELECT " + Join(from_rows, ", ") + " FROM " +
	              rows + " WHERE NOT EXISTS (SELECT 1 FROM " + table + " AS e WHERE " + Match("e", "w") + ")");
	return out;
}

std::vector<std::string> CreatedLedger::Hide(const std::vector<std::string> &writers, const std::string &hidden) const {
	std::string ledger = Ledger();
	std::string table = QuoteIdentifier(table_);
	// Two of the writers may hold one key, hence DISTINCT. The inner NOT EXISTS drops keys that a
	// writer outside the list also holds.
	std::string held = "SELECT DISTINCT " + KeyList("b") + " FROM " + ledger + " AS b WHERE " +
	                   WriterIn("b", writers, true) + " AND NOT EXISTS (SELECT 1 FROM " + ledger + " AS o WHERE " +
	                   Match("o", "b") + " AND " + WriterIn("o", writers, false) + ")";
	std::string rows = "rowid IN (" + OneRowPerKey(held) + ")";
	// Copy and delete use the same condition, which reads the ledger, so the ledger's entries can
	// go only after both.
	return {"CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(hidden) + " AS SELECT * FROM " + table + " WHERE " + rows,
	        "DELETE FROM " + table + " WHERE " + rows,
	        "DELETE FROM " + ledger + " AS b WHERE " + WriterIn("b", writers, true)};
}

std::vector<std::string> CreatedLedger::Restore(const std::vector<std::string> &columns,
                                                const std::string &hidden) const {
	std::string table = QuoteIdentifier(table_);
	std::vector<std::string> out;
	std::vector<std::string> set;
	for (const std::string &column : columns) {
		set.push_back(QuoteIdentifier(column) + " = h." + QuoteIdentifier(column));
	}
	if (!set.empty()) {
		// A hidden row whose key did not come back to the ledger is not restored; its copy goes
		// with the dropped table.
		out.push_back("UPDATE " + table + " SET " + Join(set, ", ") + " FROM " + QuoteIdentifier(hidden) +
		              " AS h WHERE " + Match(table, "h") + " AND EXISTS (SELECT 1 FROM " +
		              Ledger() + " AS b WHERE " + Match("b", "h") + ")");
	}
	out.push_back("DROP TABLE " + QuoteIdentifier(hidden));
	return out;
}

} // namespace datalog
} // namespace vesk
