// The record of the entities that rules created in one concept table, and the statements that keep
// the table's created rows equal to what the rules derive now.
//
// A concept's table holds the entities of the data and those that rules create side by side, so
// the rows rules created are told apart by a ledger table of the engine's own beside it,
// `__vesk_created_<table>`: the key columns of each created entity (typed as in the table) and the
// writer that created it (the columns its creation sets, comma-joined). A row of the data is never
// in the ledger, so it is never deleted nor changed here; a key both the data and a rule give
// stays the data's. A key two writers derive is in the ledger once per writer and goes when the
// last of them no longer derives it. A creation that does not set the table's key (an entity
// whose key a column default makes) is told by the columns it sets instead, in a ledger of that
// writer alone, `__vesk_created_<table>(<columns>)`.
//
// Pure C++: statements as text, no DuckDB API here.
#pragma once

#include "../../../shared/sql_quote.hpp"

#include <string>
#include <vector>

namespace vesk {
namespace datalog {

class CreatedLedger {
public:
	// `table`: the concept's table; `keys`: its key columns; `columns`: the columns the creation
	// sets.
	CreatedLedger(std::string table, const std::vector<std::string> &keys, const std::vector<std::string> &columns);

	// The columns a created row is told by, and whether they are the table's keys.
	const std::vector<std::string> &Matched() const {
		return matched_;
	}
	bool Keyed() const {
		return keyed_;
	}
	const std::string &Writer() const {
		return writer_;
	}
	// The ledger's table.
	std::string Name() const;

	// Makes the ledger when it is not there (a database saved before it keeps working: what rules
	// created then is taken for the data's own).
	std::string Make() const;

	// The statements that bring the table's rows of this writer to `derived`, a SELECT of distinct
	// rows whose columns are named as the table's columns `columns` (the keys among them, none NULL,
	// when the ledger is keyed), in order: the ledger's rows of keys no longer derived go to the temporary table `gone`, leave
	// the ledger, and their rows leave the table once no writer holds them (one row per key: in a
	// table without a key constraint a row the data added later with the same key stays); created
	// rows take the derived fields; derived keys that no row has, and keys another writer created,
	// are recorded; rows of keys no row has are inserted (the last statement's count is the number
	// of entities created).
	std::vector<std::string> Reconcile(const std::string &derived, const std::vector<std::string> &columns,
	                                   const std::string &gone) const;

	// Before a recursive component that reads the entities it creates is evaluated, the rows of
	// `writers` (the component's writers on this table) leave the table and the ledger, so that the
	// component starts from the data's own rows and cannot keep a row on its own say; rows that
	// another writer also holds stay. Their rows are kept in the temporary table `hidden` first.
	std::vector<std::string> Hide(const std::vector<std::string> &writers, const std::string &hidden) const;
	// After the component: the rows it created again take back the values of `columns` (the
	// table's columns its creations do not set) from `hidden`.
	std::vector<std::string> Restore(const std::vector<std::string> &columns, const std::string &hidden) const;

private:
	std::string Match(const std::string &left, const std::string &right) const;
	std::string KeyList(const std::string &alias) const;
	std::string OneRowPerKey(const std::string &keys_sql) const;
	std::string Ledger() const {
		return sql_quote::QuoteIdentifier(Name());
	}

	std::string table_;
	std::vector<std::string> matched_;
	bool keyed_ = false;
	std::string writer_;
};

} // namespace datalog
} // namespace vesk
