// The storage mapping of a relationship, as the library registers it.
//
// The fourth argument of vesk_register_relationship names where a member's
// rows live:
//
//   FK:<col>     key column <col> on the source concept's table
//   FKT:<col>    key column <col> on the target concept's table
//   JT:<table>:<src>:<tgt>[!<idx>,<idx>...][#<value col>][@<s><t>]
//                a bridge table between two concepts; index key columns,
//                a weighted binary's value column, and per-end key format
//                ('q' = "<Concept>:<pk>", '-' = bare); "@" only when an end
//                is qualified
//   JV:<table>:<src>:<value col>[!<idx>,<idx>...]
//                a value bridge: source key column and a value column
//
// Reading order: everything from "@" to the end is the flags, the rest is
// split at "#", then at "!". '!', '#' and '@' never occur inside a name.
//
// Pure logic: no DuckDB API here, so it can be unit-tested on its own.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace catalog {

// A mapping text that does not follow the grammar. The message quotes the text.
class MappingError : public std::runtime_error {
public:
	explicit MappingError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class MappingKind {
	ForeignKeyOnSource, // FK:
	ForeignKeyOnTarget, // FKT:
	JoinTable,          // JT:
	ValueBridge,        // JV:
};

struct Mapping {
	MappingKind kind = MappingKind::ForeignKeyOnSource;
	// FK / FKT: the key column.
	std::string column;
	// JT / JV: the bridge table and its two columns (for JV, target_key is the value column).
	std::string table;
	std::string source_key;
	std::string target_key;
	std::vector<std::string> index_keys;
	// JT only: a weighted binary's value column ("" when absent).
	std::string value_column;
	// JT only: whether each end stores the qualified key "<Concept>:<pk>".
	bool source_qualified = false;
	bool target_qualified = false;

	bool IsForeignKey() const {
		return kind == MappingKind::ForeignKeyOnSource || kind == MappingKind::ForeignKeyOnTarget;
	}
	bool IsBridge() const {
		return kind == MappingKind::JoinTable || kind == MappingKind::ValueBridge;
	}
};

// Parse and validate one mapping text; throws MappingError for a malformed one.
Mapping ParseMapping(const std::string &text);

// The canonical text of a mapping (ParseMapping(ToString(m)) gives m back).
std::string ToString(const Mapping &mapping);

} // namespace catalog
} // namespace vesk
