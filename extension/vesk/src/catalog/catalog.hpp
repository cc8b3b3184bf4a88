// The semantic catalog of one database, and its separate foreign-key catalog.
//
// Every registration kind is its own table keyed the way the library keys its registration
// batch, and the last registration of a key wins. Entries do not depend on each other: a
// property may arrive for a concept that is not (or no longer) registered, because the catalog
// is shared by every connection and another model may clear it between two flushes; the full
// resynchronisation repairs that. Everything here is thread-safe.
#pragma once

#include "mapping.hpp"

#include "../../../shared/sql_quote.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace catalog {

struct ConceptEntry {
	std::string table;
	std::vector<std::string> keys;
	std::vector<std::string> parents;
	// True when the table's PRIMARY KEY is exactly the key columns at registration: one row per
	// entity, never a NULL key.
	bool keys_are_primary_key = false;
	// The type the table declared for the concept's one key column at registration, as
	// pragma_table_info spells it ("VARCHAR", "BIGINT", ...); empty for a composite key or a table
	// that could not be read.
	std::string key_type;
	// True when the library checks, before each query it runs, that no two rows of the table
	// share a non-NULL value of the key columns (the model's declared identity). A new
	// registration of the concept clears it.
	bool identity_checked = false;
};

struct RelationshipEntry {
	// Empty for a relationship to a primitive value (a value bridge).
	std::string target;
	// The mapping text exactly as registered; nullopt when none was given.
	std::optional<std::string> mapping;
	// Its parsed form, present exactly when `mapping` is.
	std::optional<Mapping> parsed_mapping;
};

// One check of a foreign key's data: the engine's write count it ran at, and its outcome.
struct ForeignKeyDataCheck {
	uint64_t writes = 0;
	bool holds = false;
};

struct ForeignKeyEntry {
	std::string parent_table;
	std::string parent_column;
	// True when the child column was NOT NULL at registration: every child row then has a parent.
	bool total = false;
	// True when DuckDB enforces the key itself (a FOREIGN KEY constraint): its data always holds.
	bool enforced = false;
	// The last check of the data (every non-NULL child value has a parent row); none before the
	// first one. It stands only while the engine's write count has not moved since.
	std::optional<ForeignKeyDataCheck> data_check;
};

using NamePair = std::pair<std::string, std::string>;

// A copy of everything the catalog holds, for readers that need a consistent view.
struct CatalogSnapshot {
	std::map<std::string, ConceptEntry> concepts;
	std::set<std::string> synthetic_concepts;
	std::map<NamePair, std::string> properties;              // (concept, property) -> column
	std::map<NamePair, RelationshipEntry> relationships;     // (concept, relationship)
	std::set<NamePair> relationship_properties;              // (relationship, property word)
	std::map<std::string, std::string> views;                // name -> SQL
	std::map<std::string, std::string> constraints;          // name -> violation SQL
	std::map<NamePair, ForeignKeyEntry> foreign_keys;        // (child table, child column)
	std::map<std::string, std::string> datalog_rules;        // name -> DATALOG_RULE text (checked)
};

// The column of a property of a concept or, nearest first, of one of its parents; nullopt when
// none of them has it.
std::optional<std::string> InheritedPropertyColumn(const CatalogSnapshot &snapshot, const std::string &concept_name,
                                                   const std::string &property);
// The relationship of a concept or, nearest first, of one of its parents; nullptr when none of
// them has it.
const RelationshipEntry *InheritedRelationship(const CatalogSnapshot &snapshot, const std::string &concept_name,
                                               const std::string &name);

// Splits a comma list into its names; the empty text is the empty list. Throws
// std::invalid_argument when an element is empty (as in "a,,b").
std::vector<std::string> SplitNameList(const std::string &text);

// Renders a map of names to texts as one JSON object, keys in the map's (sorted) order.
std::string ToJsonObject(const std::map<std::string, std::string> &entries);

// One result row, every value as text (NULL as nullopt).
using QueryRows = std::vector<std::vector<std::optional<std::string>>>;
// Runs one SQL statement on a connection that sees committed data and returns its rows;
// throws on failure.
using QueryRunner = std::function<QueryRows(const std::string &sql)>;

class Catalog {
public:
	// Empties the semantic catalog and the rule state; foreign keys stay.
	void Clear();

	void RegisterConcept(const std::string &name, ConceptEntry entry);
	void MarkConceptSynthetic(const std::string &name);
	// Marks the key columns of a registered concept as its checked identity; a concept that is not
	// registered is left alone.
	void MarkIdentityChecked(const std::string &name);
	// Takes back the primary key the registration of a concept found: the caller sees the table
	// without it (a temporary table of the caller's connection shadows it, which the engine's
	// connections cannot see). A concept that is not registered is left alone.
	void MarkPrimaryKeyUnheld(const std::string &name);
	void RegisterProperty(const std::string &concept_name, const std::string &property, const std::string &column);
	void RegisterRelationship(const std::string &concept_name, const std::string &name, RelationshipEntry entry);
	void RegisterRelationshipProperty(const std::string &relationship, const std::string &word);
	void RegisterView(const std::string &name, const std::string &sql);
	void RegisterConstraint(const std::string &name, const std::string &sql);
	void RegisterForeignKey(const std::string &table, const std::string &column, ForeignKeyEntry entry);
	// Whether the registered key from (table, column) holds for the data as it is now; false for
	// a key that is not registered. A key DuckDB enforces always holds. Otherwise the last check of its data stands while
	// `writes` (the engine's write count, read before this call; nullopt when a write may have
	// gone uncounted) equals the count it ran at; else the key is checked again through `run`
	// (schema and data) and the outcome is kept for that count.
	bool ForeignKeyHolds(const std::string &table, const std::string &column, const QueryRunner &run,
	                     std::optional<uint64_t> writes);
	// Adds or replaces a rule; the caller has checked the text.
	void RegisterDatalogRule(const std::string &name, const std::string &text);
	// Replaces every rule by `rules` (name -> text) at once; the caller has checked the texts.
	void ReplaceDatalogRules(std::map<std::string, std::string> rules);

	std::map<std::string, std::string> Constraints() const;
	CatalogSnapshot Snapshot() const;

private:
	mutable std::mutex mutex_;
	CatalogSnapshot state_;
};

// A foreign key that does not hold; the message says why.
class ForeignKeyRefused : public std::runtime_error {
public:
	explicit ForeignKeyRefused(const std::string &message) : std::runtime_error(message) {
	}
};

// Notes in `entry` what the definition of its table says of its key columns (`keys_are_primary_key`,
// `key_type`). A table that cannot be read (missing, a view, a name of a query's own) has no
// primary key and no key type.
void NoteKeyColumns(const QueryRunner &run, ConceptEntry &entry);
// The query NoteKeyColumns runs: every column of `table`, one row each: its name, whether it is
// of the PRIMARY KEY ("true" or "false") and its type.
std::string TableColumnsQuery(const std::string &table);
// NoteKeyColumns from the rows TableColumnsQuery read.
void NoteKeyColumns(const QueryRows &columns, ConceptEntry &entry);

// Checks a foreign key against the schema that `run` sees and returns the entry to record, its
// data not yet checked. Throws ForeignKeyRefused for a missing table or column, or a parent
// column without a PRIMARY KEY or UNIQUE constraint of its own.
ForeignKeyEntry CheckForeignKey(const QueryRunner &run, const std::string &table, const std::string &column,
                                const std::string &parent_table, const std::string &parent_column);

// One foreign key to check: the child column and the parent column it refers to.
struct ForeignKeyRequest {
	std::string table;
	std::string column;
	std::string parent_table;
	std::string parent_column;
};

// What CheckForeignKeysAtOnce settles of one key: the entry CheckForeignKey would return, or the
// message it would refuse the key with; neither when the reads leave the key open.
struct ForeignKeyCheck {
	std::optional<ForeignKeyEntry> entry;
	std::string refusal;
};

// CheckForeignKey of every key of `keys` at once, eight keys to a statement: the columns of all of
// them, their tables' definitions and their parents' primary keys read together (in two statements
// when a parent is outside the main schema or a table named is missing). A key whose parent's definition
// names no UNIQUE and whose primary key is not the parent column alone is refused as CheckForeignKey
// refuses it; a key these reads do not settle otherwise (a column missing, a definition that
// mentions REFERENCES or UNIQUE, a read that failed) is left open, for CheckForeignKey to check alone.
std::vector<ForeignKeyCheck> CheckForeignKeysAtOnce(const QueryRunner &run, const std::vector<ForeignKeyRequest> &keys);

// Whether the key holds for the schema and data that `run` sees: its schema passes
// CheckForeignKey, the child column is NOT NULL, and every child value has a parent row (not
// searched when DuckDB enforces the key). Values that cannot be compared do not hold.
bool ForeignKeyHoldsNow(const QueryRunner &run, const std::string &table, const std::string &column,
                        const std::string &parent_table, const std::string &parent_column);

// SQL quoting: an identifier in double quotes, a text literal in single quotes, embedded
// quotes doubled.
using sql_quote::QuoteIdentifier;
using sql_quote::QuoteLiteral;

} // namespace catalog
} // namespace vesk
