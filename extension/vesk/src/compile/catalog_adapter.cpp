/*
 * Answers the compiler's catalog lookups from a snapshot that the adapter holds by value.
 * MakeCatalogAdapter moves the snapshot and the callback into a SnapshotCatalog, whose lookups
 * copy entries into the compiler's own structs and give nullopt for a key that is not there.
 * Relationship mappings stay text until FindRelationship passes them through Convert, so each
 * lookup parses again. Only ForeignKeyHolds asks something outside the snapshot.
 */
#include "compile/catalog_adapter.hpp"

#include "../catalog/mapping.hpp"

namespace vesk {
namespace compile {

namespace {

// An absent text and one that ParseMapping rejects with MappingError both give nullopt, so the
// caller cannot tell them apart; other exceptions pass through.
std::optional<Mapping> Convert(const std::optional<std::string> &text) {
	if (!text) {
		return std::nullopt;
	}
	catalog::Mapping parsed;
	try {
		parsed = catalog::ParseMapping(*text);
	} catch (const catalog::MappingError &) {
		return std::nullopt;
	}
	Mapping m;
	// A new catalog kind needs its own case here: with no default branch, m.kind would keep its
	// initial ForeignKey.
	switch (parsed.kind) {
	case catalog::MappingKind::ForeignKeyOnSource:
		m.kind = MappingKind::ForeignKey;
		break;
	case catalog::MappingKind::ForeignKeyOnTarget:
		m.kind = MappingKind::ForeignKeyOnTarget;
		break;
	case catalog::MappingKind::JoinTable:
		m.kind = MappingKind::JoinTable;
		break;
	case catalog::MappingKind::ValueBridge:
		m.kind = MappingKind::ValueBridge;
		break;
	}
	m.column = parsed.column;
	m.table = parsed.table;
	m.source_column = parsed.source_key;
	m.target_column = parsed.target_key;
	m.index_columns = parsed.index_keys;
	m.value_column = parsed.value_column;
	m.source_qualified = parsed.source_qualified;
	m.target_qualified = parsed.target_qualified;
	return m;
}

class SnapshotCatalog : public CompileCatalog {
public:
	SnapshotCatalog(catalog::CatalogSnapshot snapshot, ForeignKeyConfirmer confirm)
	    : s_(std::move(snapshot)), confirm_(std::move(confirm)) {
	}

	std::optional<ConceptInfo> FindConcept(const std::string &concept_name) const override {
		auto it = s_.concepts.find(concept_name);
		if (it == s_.concepts.end()) {
			return std::nullopt;
		}
		ConceptInfo info;
		info.name = concept_name;
		info.table = it->second.table;
		info.keys = it->second.keys;
		info.parents = it->second.parents;
		// A synthetic concept has both uniqueness facts cleared, whatever its entry says, so
		// KeysAreUnique returns false for it and notes nothing.
		info.synthetic = s_.synthetic_concepts.count(concept_name) > 0;
		info.keys_are_primary_key = it->second.keys_are_primary_key && !info.synthetic;
		info.identity_checked = it->second.identity_checked && !info.synthetic;
		info.key_type = info.synthetic ? std::string() : it->second.key_type;
		return info;
	}

	std::optional<std::string> FindPropertyColumn(const std::string &concept_name,
	                                              const std::string &property) const override {
		auto it = s_.properties.find({concept_name, property});
		if (it == s_.properties.end()) {
			return std::nullopt;
		}
		return it->second;
	}

	std::vector<std::string> ListPropertyColumns(const std::string &concept_name) const override {
		// The catalog keeps properties by name; a projected concept lists them in name order.
		std::vector<std::string> columns;
		// Keys sort by concept first, so one concept's properties are adjacent and the loop stops
		// at the next concept. With keys (A,x), (B,a), (B,b), (C,a), asking for B gives two
		// columns.
		for (auto it = s_.properties.lower_bound({concept_name, ""});
		     it != s_.properties.end() && it->first.first == concept_name; ++it) {
			columns.push_back(it->second);
		}
		return columns;
	}

	std::optional<RelationshipInfo> FindRelationship(const std::string &concept_name,
	                                                 const std::string &relationship) const override {
		auto it = s_.relationships.find({concept_name, relationship});
		if (it == s_.relationships.end()) {
			return std::nullopt;
		}
		RelationshipInfo info;
		info.target = it->second.target;
		// The relationship is returned even when its mapping is empty, so callers must test the
		// mapping separately.
		info.mapping = Convert(it->second.mapping);
		return info;
	}

	std::optional<ForeignKeyInfo> FindForeignKey(const std::string &table, const std::string &column) const override {
		auto it = s_.foreign_keys.find({table, column});
		if (it == s_.foreign_keys.end()) {
			return std::nullopt;
		}
		ForeignKeyInfo info;
		info.parent_table = it->second.parent_table;
		info.parent_column = it->second.parent_column;
		info.unique = true; // the catalog refuses a key whose parent column is not unique
		info.total = it->second.total;
		return info;
	}

	bool ForeignKeyHolds(const std::string &table, const std::string &column) const override {
		// The callback is tested first because calling an empty std::function throws. Nothing is
		// cached: each call asks again.
		return confirm_ && confirm_(table, column);
	}

private:
	catalog::CatalogSnapshot s_;
	ForeignKeyConfirmer confirm_;
};

} // namespace

std::shared_ptr<const CompileCatalog> MakeCatalogAdapter(catalog::CatalogSnapshot snapshot,
                                                         ForeignKeyConfirmer confirm) {
	return std::make_shared<SnapshotCatalog>(std::move(snapshot), std::move(confirm));
}

} // namespace compile
} // namespace vesk
