// What the compiler needs to know about the semantic catalog, as a read-only interface.
//
// The compiler never touches the catalog's storage: it asks these questions only, so that it
// can be unit-tested against the small in-memory catalog below and run against the database's
// real catalog through an adapter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace compile {

// Notes that the compile running on this thread relies on the checked identity of `concept_name`
// (see ConceptInfo::KeysAreUnique); a thread that runs no compile notes nothing.
void NoteCheckedIdentityUse(const std::string &concept_name);

// Notes that the compile running on this thread relies on the primary key that the catalog
// recorded for `concept_name` when it was registered (ConceptInfo::keys_are_primary_key).
void NotePrimaryKeyUse(const std::string &concept_name);

// While alive, collects the concepts the compiles on this thread note through
// NoteCheckedIdentityUse and NotePrimaryKeyUse. One compile at a time per thread; a nested collector
// takes over until it ends.
class CheckedIdentityUses {
public:
	CheckedIdentityUses();
	~CheckedIdentityUses();
	CheckedIdentityUses(const CheckedIdentityUses &) = delete;
	CheckedIdentityUses &operator=(const CheckedIdentityUses &) = delete;

	// The concepts noted through NoteCheckedIdentityUse, sorted, each once.
	std::vector<std::string> Names() const;
	// The concepts noted through NotePrimaryKeyUse, sorted, each once.
	std::vector<std::string> KeyedNames() const;

private:
	friend void NoteCheckedIdentityUse(const std::string &concept_name);
	friend void NotePrimaryKeyUse(const std::string &concept_name);
	std::vector<std::string> names_;
	std::vector<std::string> keyed_;
	CheckedIdentityUses *outer_;
};

struct ConceptInfo {
	// The table (or view, or CTE name for a synthetic concept) that holds the concept's rows.
	std::string table;
	// Identity key columns: one column, or the component columns of a composite identity.
	std::vector<std::string> keys;
	// Parent concepts, nearest first; properties and relationships are inherited from them.
	std::vector<std::string> parents;
	// Rows come from a CTE of the query itself; there is no identity column to read.
	bool synthetic = false;
	// The table's PRIMARY KEY is the key columns: each row is a distinct entity.
	bool keys_are_primary_key = false;
	// The declared type of the one key column ("VARCHAR", "BIGINT", ...), empty when unknown.
	std::string key_type;
	// The library checks before each query that no two rows share a key, NULLs alike (the model's
	// declared identity), whether or not the database holds a key constraint.
	bool identity_checked = false;
	// The concept's name in the catalog.
	std::string name;

	// No two rows share a non-NULL key, so a join on the key columns finds at most one row of the
	// concept. Unlike a primary key, a checked identity may leave one row with a NULL key. An answer
	// from the checked identity is noted for the compile (CompileResult::checked_identities): the
	// library checks the data of exactly those identities before it returns the compiled rows.
	// An answer from the primary key is noted too (CompileResult::keyed_identities): the key was
	// read when the concept was registered, and the table may have lost it since (replaced,
	// shadowed by a temporary table), so the library checks that it still holds.
	bool KeysAreUnique() const {
		if (keys_are_primary_key) {
			NotePrimaryKeyUse(name);
			return true;
		}
		if (identity_checked) {
			NoteCheckedIdentityUse(name);
		}
		return identity_checked;
	}
};

// A parsed relationship mapping string.
enum class MappingKind {
	ForeignKey,         // "FK:<col>": column on the source table holding the target's key
	ForeignKeyOnTarget, // "FKT:<col>": column on the target table holding the source's key
	JoinTable,          // "JT:<table>:<src>:<tgt>[!idx,...][#value][@flags]": bridge between concepts
	ValueBridge,        // "JV:<table>:<src>:<value>[!idx,...]": bridge from a concept to values
};

struct Mapping {
	MappingKind kind = MappingKind::ForeignKey;
	// FK / FKT: the key column.
	std::string column;
	// JT / JV: the bridge table and its columns. For JV, target_column holds the value.
	std::string table;
	std::string source_column;
	std::string target_column;
	std::vector<std::string> index_columns;
	// JT only: the weighted value column ("#"), and whether each end stores "<Concept>:<pk>".
	std::string value_column;
	bool source_qualified = false;
	bool target_qualified = false;
};

struct RelationshipInfo {
	// Target concept; empty for a relationship to primitive values.
	std::string target;
	// Absent when the relationship was registered without a mapping.
	std::optional<Mapping> mapping;
};

struct ForeignKeyInfo {
	std::string parent_table;
	std::string parent_column;
	// The parent column is unique (the catalog refuses keys whose parent is not).
	bool unique = true;
	// The child column was NOT NULL when the key was registered: every child row has a parent.
	bool total = false;
};

class CompileCatalog {
public:
	virtual ~CompileCatalog() = default;

	virtual std::optional<ConceptInfo> FindConcept(const std::string &concept_name) const = 0;
	// Column of a property registered on exactly this concept (no inheritance here).
	virtual std::optional<std::string> FindPropertyColumn(const std::string &concept_name,
	                                                      const std::string &property) const = 0;
	// Columns of the value properties registered on exactly this concept, in the catalog's
	// order; a projected concept expands to these.
	virtual std::vector<std::string> ListPropertyColumns(const std::string &concept_name) const = 0;
	// A relationship registered on exactly this concept.
	virtual std::optional<RelationshipInfo> FindRelationship(const std::string &concept_name,
	                                                         const std::string &relationship) const = 0;
	// A registered foreign key from (table, column).
	virtual std::optional<ForeignKeyInfo> FindForeignKey(const std::string &table, const std::string &column) const = 0;
	// Whether the data of that key holds now: every non-NULL child value has a parent row. Asked
	// only right before a join is dropped through the key, since answering may read the tables.
	// A catalog built up front asserts its keys.
	virtual bool ForeignKeyHolds(const std::string &table, const std::string &column) const {
		return true;
	}
};

// A catalog held in plain maps, for tests and for callers that build one up front.
class InMemoryCompileCatalog : public CompileCatalog {
public:
	void AddConcept(const std::string &name, ConceptInfo info);
	// Properties keep the order in which they are added.
	void AddProperty(const std::string &concept_name, const std::string &property, const std::string &column);
	void AddRelationship(const std::string &concept_name, const std::string &relationship, RelationshipInfo info);
	void AddForeignKey(const std::string &table, const std::string &column, ForeignKeyInfo info);

	std::optional<ConceptInfo> FindConcept(const std::string &concept_name) const override;
	std::optional<std::string> FindPropertyColumn(const std::string &concept_name,
	                                              const std::string &property) const override;
	std::vector<std::string> ListPropertyColumns(const std::string &concept_name) const override;
	std::optional<RelationshipInfo> FindRelationship(const std::string &concept_name,
	                                                 const std::string &relationship) const override;
	std::optional<ForeignKeyInfo> FindForeignKey(const std::string &table, const std::string &column) const override;

private:
	std::map<std::string, ConceptInfo> concepts_;
	std::map<std::string, std::vector<std::pair<std::string, std::string>>> properties_;
	std::map<std::pair<std::string, std::string>, RelationshipInfo> relationships_;
	std::map<std::pair<std::string, std::string>, ForeignKeyInfo> foreign_keys_;
};

} // namespace compile
} // namespace vesk
