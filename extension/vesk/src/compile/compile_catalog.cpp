/*
 * Records, per thread, which concepts a compile relied on for unique keys, and implements the
 * catalog held in maps. A CheckedIdentityUses makes itself the thread's current collector while it
 * lives; ConceptInfo::KeysAreUnique reaches it through the two Note functions. The in-memory
 * catalog is filled through its Add methods, and its lookups return copies.
 */
#include "compile/compile_catalog.hpp"

#include <algorithm>

namespace vesk {
namespace compile {

namespace {

// Points to the innermost live collector of this thread without owning it; null when there is
// none.
thread_local CheckedIdentityUses *current_uses = nullptr;

} // namespace

// The previous collector is saved before the body replaces it. With B created inside A, notes go
// to B alone and are not passed on to A.
CheckedIdentityUses::CheckedIdentityUses() : outer_(current_uses) {
	current_uses = this;
}

// Collectors must end in reverse order of creation, on the thread that created them, or the
// pointer restored here would be the wrong one.
CheckedIdentityUses::~CheckedIdentityUses() {
	current_uses = outer_;
}

namespace {

// Sorting comes first because std::unique drops only adjacent repeats: B, A, B becomes A, B. The
// parameter is a copy, so the collector's own list stays as it was.
std::vector<std::string> SortedOnce(std::vector<std::string> names) {
	std::sort(names.begin(), names.end());
	names.erase(std::unique(names.begin(), names.end()), names.end());
	return names;
}

} // namespace

std::vector<std::string> CheckedIdentityUses::Names() const {
	return SortedOnce(names_);
}

std::vector<std::string> CheckedIdentityUses::KeyedNames() const {
	return SortedOnce(keyed_);
}

void NoteCheckedIdentityUse(const std::string &concept_name) {
	if (current_uses) {
		// Repeats are kept here and dropped when the names are read.
		current_uses->names_.push_back(concept_name);
	}
}

void NotePrimaryKeyUse(const std::string &concept_name) {
	if (current_uses) {
		current_uses->keyed_.push_back(concept_name);
	}
}

void InMemoryCompileCatalog::AddConcept(const std::string &name, ConceptInfo info) {
	concepts_[name] = std::move(info);
}

void InMemoryCompileCatalog::AddProperty(const std::string &concept_name, const std::string &property,
                                         const std::string &column) {
	// Adding a property again replaces its column but keeps its place: a to c1, b to c2, then a to
	// c3 lists c3, c2.
	auto &list = properties_[concept_name];
	for (auto &entry : list) {
		if (entry.first == property) {
			entry.second = column;
			return;
		}
	}
	list.emplace_back(property, column);
}

void InMemoryCompileCatalog::AddRelationship(const std::string &concept_name, const std::string &relationship,
                                             RelationshipInfo info) {
	relationships_[{concept_name, relationship}] = std::move(info);
}

void InMemoryCompileCatalog::AddForeignKey(const std::string &table, const std::string &column, ForeignKeyInfo info) {
	foreign_keys_[{table, column}] = std::move(info);
}

std::optional<ConceptInfo> InMemoryCompileCatalog::FindConcept(const std::string &concept_name) const {
	auto it = concepts_.find(concept_name);
	if (it == concepts_.end()) {
		return std::nullopt;
	}
	ConceptInfo info = it->second;
	// The lookup name overrides whatever the added info held, so KeysAreUnique notes the name the
	// concept was found under.
	info.name = concept_name;
	return info;
}

std::optional<std::string> InMemoryCompileCatalog::FindPropertyColumn(const std::string &concept_name,
                                                                      const std::string &property) const {
	auto it = properties_.find(concept_name);
	if (it == properties_.end()) {
		return std::nullopt;
	}
	for (auto &entry : it->second) {
		if (entry.first == property) {
			return entry.second;
		}
	}
	return std::nullopt;
}

std::vector<std::string> InMemoryCompileCatalog::ListPropertyColumns(const std::string &concept_name) const {
	std::vector<std::string> columns;
	auto it = properties_.find(concept_name);
	if (it != properties_.end()) {
		for (auto &entry : it->second) {
			columns.push_back(entry.second);
		}
	}
	return columns;
}

std::optional<RelationshipInfo> InMemoryCompileCatalog::FindRelationship(const std::string &concept_name,
                                                                         const std::string &relationship) const {
	auto it = relationships_.find({concept_name, relationship});
	if (it == relationships_.end()) {
		return std::nullopt;
	}
	return it->second;
}

std::optional<ForeignKeyInfo> InMemoryCompileCatalog::FindForeignKey(const std::string &table,
                                                                     const std::string &column) const {
	auto it = foreign_keys_.find({table, column});
	if (it == foreign_keys_.end()) {
		return std::nullopt;
	}
	return it->second;
}

} // namespace compile
} // namespace vesk
