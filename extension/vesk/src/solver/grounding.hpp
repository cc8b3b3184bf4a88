// vesk_solve_prescriptive: grounds a problem's families over the data and solves it with HiGHS.
//
// Grounding reads the data with SQL written here from the catalog: every concept alias of the
// problem is a table (a path alias is joined through its relationship's foreign key), filters are
// translated to a WHERE clause whose constants are bound parameters, and each family part is one
// SELECT whose rows are its bindings, all of them in one transaction. The rows carry the keys of
// the aliases (as the key text the write-back joins on), the row ids of the rows whose variables a
// sum reads, and the numeric values the expressions read; the model is then built from them in
// memory:
// - a variable family has one column per distinct key of its base concept's filtered rows, with
//   bounds evaluated per row (a NULL bound value is no bound);
// - a constraint family has one instance per binding of its free aliases (those used outside an
//   aggregate, the aliases an aggregate groups by with per, and those of its filters);
// - a sum aggregate is grounded by one SELECT of its own, its rows summed per binding of the
//   aliases it shares with the enclosing family;
// - the objective is summed over the bindings of its free aliases that pass its filters.
// A reference to a decision property of a row that has no variable (the variable's filters left it
// out) drops that term from an aggregate and that instance from a family.
#pragma once

#include "catalog/catalog.hpp"
#include "runtime/error_kinds.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/read_transaction.hpp"
#include "runtime/scalar_function.hpp"
#include "runtime/statement_result.hpp"
#include "runtime/table_function.hpp"
#include "solver/kept_results.hpp"
#include "solver/linear_expr.hpp"
#include "solver/linear_model.hpp"
#include "solver/markers.hpp"
#include "solver/problem_spec.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk {
namespace solver {
namespace grounding {


using catalog::CatalogSnapshot;
using catalog::ConceptEntry;
using catalog::QuoteIdentifier;
using wire::Node;
using wire::NodeType;

constexpr const char *kPrefix = "vesk_solve_prescriptive: ";

[[noreturn]] void Refuse(const std::string &message);

std::string Lower(std::string text);

// ---- aliases and the catalog

struct Alias {
	std::string name;
	std::string concept_name;
	const ConceptEntry *entry = nullptr;
	// A path alias: reached from `parent` through its relationship `relationship`.
	std::string parent;
	std::string relationship;
	// An alias over rows that a SELECT of its own gives (the values a per(...) groups by), and
	// the property whose values they are.
	std::string derived;
	std::string derived_property;
};

class Scope {
public:
	explicit Scope(const CatalogSnapshot &snapshot) : snapshot_(snapshot) {
	}

	const ConceptEntry &ConceptOf(const std::string &name) const {
		auto it = snapshot_.concepts.find(name);
		if (it == snapshot_.concepts.end()) {
			Refuse("the concept '" + name + "' is not registered in the catalog");
		}
		if (it->second.keys.empty()) {
			Refuse("the concept '" + name + "' has no identity columns");
		}
		return it->second;
	}

	void AddReference(const Node &reference) {
		Alias alias;
		alias.name = reference.name;
		alias.concept_name = reference.value;
		// An alias the families never use may name a concept the catalog does not hold.
		auto known = snapshot_.concepts.find(reference.value);
		alias.entry = known == snapshot_.concepts.end() || known->second.keys.empty() ? nullptr : &known->second;
		for (const auto &child : reference.children) {
			if (child.type == NodeType::COLUMN && alias.parent.empty()) {
				alias.parent = child.value;
				alias.relationship = child.name;
			} else {
				Refuse("the reference '" + reference.name + "' has a shape the solver does not take (offset " +
				       std::to_string(reference.offset) + ")");
			}
		}
		aliases_[alias.name] = alias;
	}

	void AddAlias(const std::string &name, const std::string &concept_name) {
		Alias alias;
		alias.name = name;
		alias.concept_name = concept_name;
		alias.entry = &ConceptOf(concept_name);
		aliases_[name] = alias;
	}

	// An alias whose rows are those of `derived`, identified by their one column "k".
	void AddDerivedAlias(const std::string &name, const std::string &derived, const std::string &property) {
		ConceptEntry entry;
		entry.table = name;
		entry.keys = {"k"};
		derived_entries_.push_back(entry);
		Alias alias;
		alias.name = name;
		alias.concept_name = name;
		alias.entry = &derived_entries_.back();
		alias.derived = derived;
		alias.derived_property = property;
		aliases_[name] = alias;
	}

	const Alias *Find(const std::string &name) const {
		auto it = aliases_.find(name);
		return it == aliases_.end() ? nullptr : &it->second;
	}

	const Alias &Get(const std::string &name) const {
		const Alias *alias = Find(name);
		if (!alias) {
			Refuse("'" + name + "' is not a concept reference of the problem");
		}
		if (!alias->entry) {
			ConceptOf(alias->concept_name); // refuses with the reason
		}
		return *alias;
	}

	// The column of a property of a concept or of one of its parents.
	std::optional<std::string> PropertyColumn(const std::string &concept_name, const std::string &property) const {
		return catalog::InheritedPropertyColumn(snapshot_, concept_name, property);
	}

	const catalog::RelationshipEntry *Relationship(const std::string &concept_name, const std::string &name) const {
		return catalog::InheritedRelationship(snapshot_, concept_name, name);
	}

	// The catalog entries of the aliases and of the named concepts (those the catalog knows).
	std::vector<const ConceptEntry *> Entries(const std::vector<std::string> &concepts) const {
		std::vector<const ConceptEntry *> out;
		for (const auto &alias : aliases_) {
			if (alias.second.entry) {
				out.push_back(alias.second.entry);
			}
		}
		for (const auto &name : concepts) {
			auto it = snapshot_.concepts.find(name);
			if (it != snapshot_.concepts.end() && !it->second.keys.empty()) {
				out.push_back(&it->second);
			}
		}
		return out;
	}

	// A path alias reached through a bridge table: several entities may be linked to one parent
	// row, so the alias is a binding of its own.
	bool ThroughBridge(const Alias &alias) const {
		if (alias.parent.empty()) {
			return false;
		}
		const auto *rel = Relationship(Get(alias.parent).concept_name, alias.relationship);
		return rel && rel->parsed_mapping && rel->parsed_mapping->kind == catalog::MappingKind::JoinTable;
	}

	// Adds the aliases the given ones are reached through.
	std::set<std::string> Closure(std::set<std::string> names) const {
		std::vector<std::string> pending(names.begin(), names.end());
		while (!pending.empty()) {
			std::string name = pending.back();
			pending.pop_back();
			const Alias &alias = Get(name);
			if (!alias.parent.empty() && names.insert(alias.parent).second) {
				pending.push_back(alias.parent);
			}
		}
		return names;
	}

private:
	const CatalogSnapshot &snapshot_;
	std::map<std::string, Alias> aliases_;
	std::deque<ConceptEntry> derived_entries_;
};

// The key text of an alias's row: the single key cast to text, or the composite form the
// write-back joins on (parts joined by '_', a backslash doubled and an underscore escaped).
std::string KeyText(const Alias &alias);

// The alias of the bridge row a path alias is reached through.
std::string PathBridge(const Alias &alias);

// Joins key texts the same way, for the key of an instance over several aliases.
std::string CompositeKey(const std::vector<std::string> &parts);

// ---- the aliases an expression uses

bool IsAggregate(const Node &node);

// Aliases named by the node, not looking inside aggregates (their per aliases are added by the
// caller) unless `into_aggregates`.
void CollectAliases(const Node &node, std::set<std::string> &out, bool into_aggregates);

void CollectAggregates(const Node &node, std::vector<const Node *> &out);

// ---- SQL over the aliases

struct SqlParameter {
	bool is_text = false;
	std::string text;
	double number = 0.0;
};

class SqlWriter {
public:
	explicit SqlWriter(const Scope &scope) : scope_(scope) {
	}

	std::vector<SqlParameter> params;

	std::string Column(const std::string &alias_name, const std::string &property) {
		const Alias &alias = scope_.Get(alias_name);
		std::string a = QuoteIdentifier(alias.name);
		if (auto column = scope_.PropertyColumn(alias.concept_name, property)) {
			return a + "." + QuoteIdentifier(*column);
		}
		const auto *rel = scope_.Relationship(alias.concept_name, property);
		if (rel && rel->parsed_mapping && rel->parsed_mapping->kind == catalog::MappingKind::ForeignKeyOnSource) {
			return a + "." + QuoteIdentifier(rel->parsed_mapping->column);
		}
		Refuse("'" + alias.concept_name + "' has no property '" + property + "' stored in a column");
	}

	std::string Key(const std::string &alias_name) {
		const Alias &alias = scope_.Get(alias_name);
		if (alias.entry->keys.size() != 1) {
			Refuse("the concept '" + alias.concept_name + "' has a composite identity and cannot be compared as a value");
		}
		return QuoteIdentifier(alias.name) + "." + QuoteIdentifier(alias.entry->keys[0]);
	}

	std::string Bind(SqlParameter parameter) {
		params.push_back(std::move(parameter));
		return "$" + std::to_string(params.size());
	}

	// An entity's presence: every key column of its row has a value (a key of 0, '' or false is
	// an entity like any other).
	std::string Present(const std::string &alias_name) {
		const Alias &alias = scope_.Get(alias_name);
		std::string out;
		for (const auto &key : alias.entry->keys) {
			out += out.empty() ? "(" : " AND ";
			out += QuoteIdentifier(alias.name) + "." + QuoteIdentifier(key) + " IS NOT NULL";
		}
		return out.empty() ? "TRUE" : out + ")";
	}

	// A filter: as a value expression, except that a bare concept stands for its entity's
	// presence, as in a query's filters, and the presence test of a value reads IS NOT NULL.
	std::string Condition(const Node &node) {
		if (node.type == NodeType::VARIABLE) {
			return Present(node.name);
		}
		if (node.type == NodeType::POSTFIX_OPERATOR && node.name == "IS NOT NULL" && node.children.size() == 1) {
			const Node &operand = node.children[0];
			return operand.type == NodeType::VARIABLE ? Present(operand.name) : "(" + Expr(operand) + " IS NOT NULL)";
		}
		if (node.type == NodeType::CONJUNCTION || node.type == NodeType::DISJUNCTION) {
			std::string out;
			for (const auto &child : node.children) {
				out += out.empty() ? "(" : (node.type == NodeType::CONJUNCTION ? " AND " : " OR ");
				out += Condition(child);
			}
			return out.empty() ? "TRUE" : out + ")";
		}
		if (node.type == NodeType::BINARY_OPERATOR && (node.name == "&" || node.name == "|") && node.children.size() == 2) {
			return "(" + Condition(node.children[0]) + (node.name == "&" ? " AND " : " OR ") +
			       Condition(node.children[1]) + ")";
		}
		return Expr(node);
	}

	std::string Expr(const Node &node) {
		switch (node.type) {
		case NodeType::CONSTANT: {
			const std::string &v = node.value;
			if (v == "NULL") {
				return "NULL";
			}
			if (v == "True" || v == "true") {
				return "TRUE";
			}
			if (v == "False" || v == "false") {
				return "FALSE";
			}
			if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
				SqlParameter p;
				p.is_text = true;
				for (size_t i = 1; i + 1 < v.size(); i++) {
					p.text += v[i];
					if (v[i] == '\'' && i + 2 < v.size() && v[i + 1] == '\'') {
						i++;
					}
				}
				return Bind(p);
			}
			SqlParameter p;
			if (!ParseNumber(v, p.number)) {
				Refuse("the constant '" + v + "' at offset " + std::to_string(node.offset) +
				       " is neither a number nor a text");
			}
			return Bind(p);
		}
		case NodeType::COLUMN:
			return Column(node.value, node.name);
		case NodeType::VARIABLE:
			return Key(node.name);
		case NodeType::CONJUNCTION:
		case NodeType::DISJUNCTION: {
			std::string out;
			for (const auto &child : node.children) {
				out += out.empty() ? "(" : (node.type == NodeType::CONJUNCTION ? " AND " : " OR ");
				out += Expr(child);
			}
			return out.empty() ? "TRUE" : out + ")";
		}
		case NodeType::BINARY_OPERATOR: {
			static const std::map<std::string, std::string> ops = {
			    {"+", "+"},   {"-", "-"},   {"*", "*"}, {"/", "/"}, {"=", "="},   {"==", "="},  {"!=", "<>"},
			    {"<", "<"},   {">", ">"},   {"<=", "<="}, {">=", ">="}, {"&", "AND"}, {"|", "OR"}};
			auto op = ops.find(node.name);
			if (op == ops.end() || node.children.size() != 2) {
				Refuse("the operator '" + node.name + "' at offset " + std::to_string(node.offset) +
				       " cannot be used in a filter");
			}
			return "(" + Expr(node.children[0]) + " " + op->second + " " + Expr(node.children[1]) + ")";
		}
		case NodeType::RELATIONSHIP_CALL: {
			// `r.rel(s)`: the two entities are linked, as `r.rel == s` tests a stored link.
			if (node.children.size() != 1 || node.children[0].type != NodeType::CONSTANT ||
			    !node.children[0].name.empty()) {
				Refuse("the relationship call '" + node.name + "' at offset " + std::to_string(node.offset) +
				       " must name its two concepts (source.relationship(target)) to be used in a filter");
			}
			const Alias &source = scope_.Get(node.value);
			const Alias &target = scope_.Get(node.children[0].value);
			return "(" + Link(source, node.name, target) + ")";
		}
		default:
			Refuse(std::string("a ") + wire::NodeTypeName(node.type) + " node at offset " +
			       std::to_string(node.offset) + " cannot be used in a filter");
		}
	}

	// FROM over the aliases (closed over their paths): plain aliases cross joined, path aliases
	// joined through their relationship.
	std::string From(const std::set<std::string> &names) {
		std::string out;
		std::set<std::string> placed;
		for (const auto &name : names) {
			const Alias &alias = scope_.Get(name);
			if (alias.parent.empty()) {
				out += out.empty() ? " FROM " : " CROSS JOIN ";
				out += alias.derived.empty() ? QuoteIdentifier(alias.entry->table) : "(" + alias.derived + ")";
				out += " AS " + QuoteIdentifier(alias.name);
				placed.insert(name);
			}
		}
		if (out.empty()) {
			Refuse("a family reaches its concepts only through paths");
		}
		bool progress = true;
		while (placed.size() < names.size() && progress) {
			progress = false;
			for (const auto &name : names) {
				const Alias &alias = scope_.Get(name);
				if (placed.count(name) || !placed.count(alias.parent)) {
					continue;
				}
				out += PathJoin(alias);
				placed.insert(name);
				progress = true;
			}
		}
		return out;
	}

private:
	const catalog::Mapping &StoredMapping(const Alias &source, const std::string &relationship) {
		const auto *rel = scope_.Relationship(source.concept_name, relationship);
		if (!rel || !rel->parsed_mapping) {
			Refuse("'" + source.concept_name + "' has no stored relationship '" + relationship + "'");
		}
		if (rel->parsed_mapping->kind == catalog::MappingKind::ValueBridge) {
			Refuse("the relationship '" + relationship + "' of '" + source.concept_name +
			       "' holds values, not entities, so it cannot link two concepts");
		}
		return *rel->parsed_mapping;
	}

	// What a stored end of a link holds for the alias's entity: its key, or the qualified key
	// "<Concept>:<key>" of a bridge end that stores one.
	std::string StoredKey(const Alias &alias, bool qualified) {
		std::string key = alias.entry->keys.size() == 1 ? Key(alias.name) : KeyText(alias);
		if (!qualified) {
			return key;
		}
		SqlParameter prefix;
		prefix.is_text = true;
		prefix.text = alias.concept_name + ":";
		return "concat(" + Bind(prefix) + ", CAST(" + key + " AS VARCHAR))";
	}

	// The condition that `source` is linked to `target` through the relationship: a foreign key
	// on either side, or a row of its bridge table.
	std::string Link(const Alias &source, const std::string &relationship, const Alias &target) {
		const catalog::Mapping &m = StoredMapping(source, relationship);
		std::string s = QuoteIdentifier(source.name), t = QuoteIdentifier(target.name);
		switch (m.kind) {
		case catalog::MappingKind::ForeignKeyOnSource:
			return StoredKey(target, false) + " = " + s + "." + QuoteIdentifier(m.column);
		case catalog::MappingKind::ForeignKeyOnTarget:
			return t + "." + QuoteIdentifier(m.column) + " = " + StoredKey(source, false);
		default: {
			std::string b = QuoteIdentifier("__vesk_link_" + std::to_string(++bridges_));
			return "EXISTS (SELECT 1 FROM " + QuoteIdentifier(m.table) + " AS " + b + " WHERE " + b + "." +
			       QuoteIdentifier(m.source_key) + " = " + StoredKey(source, m.source_qualified) + " AND " + b +
			       "." + QuoteIdentifier(m.target_key) + " = " + StoredKey(target, m.target_qualified) + ")";
		}
		}
	}

	// The join that reaches a path alias from its parent: through the foreign key, or through the
	// rows of the bridge table (one binding per linked entity).
	std::string PathJoin(const Alias &alias) {
		const Alias &parent = scope_.Get(alias.parent);
		const catalog::Mapping &m = StoredMapping(parent, alias.relationship);
		std::string item = " LEFT JOIN " + QuoteIdentifier(alias.entry->table) + " AS " + QuoteIdentifier(alias.name);
		if (m.kind != catalog::MappingKind::JoinTable) {
			return item + " ON " + Link(parent, alias.relationship, alias);
		}
		std::string b = QuoteIdentifier(PathBridge(alias));
		return " LEFT JOIN " + QuoteIdentifier(m.table) + " AS " + b + " ON " + b + "." + QuoteIdentifier(m.source_key) +
		       " = " + StoredKey(parent, m.source_qualified) + item + " ON " + b + "." + QuoteIdentifier(m.target_key) +
		       " = " + StoredKey(alias, m.target_qualified);
	}

	const Scope &scope_;
	int bridges_ = 0;
};

// ---- running a SELECT on the engine connection

// Whether a key column of this type is read as it is, its text written here exactly as DuckDB
// casts it to VARCHAR; any other key type is cast in the SELECT.
bool ReadsKeyAsIs(duckdb_type type);

template <class T>
void AppendInteger(const void *data, idx_t row, std::string &out) {
	char buffer[24];
	auto done = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<const T *>(data)[row]);
	out.append(buffer, done.ptr);
}

class Rows {
public:
	Rows(const std::vector<duckdb_vector> &vectors, const std::vector<uint64_t *> &validity,
	     const std::vector<duckdb_type> &types, idx_t row)
	    : vectors_(vectors), validity_(validity), types_(types), row_(row) {
	}
	bool Valid(size_t column) const {
		return !validity_[column] || duckdb_validity_row_is_valid(validity_[column], row_);
	}
	std::string Text(size_t column) const {
		std::string out;
		AppendText(column, out);
		return out;
	}
	// The text of a key or text column; integer keys are read as they are and written as text here.
	void AppendText(size_t column, std::string &out) const {
		if (!Valid(column)) {
			return;
		}
		void *data = duckdb_vector_get_data(vectors_[column]);
		switch (types_[column]) {
		case DUCKDB_TYPE_TINYINT:
			return AppendInteger<int8_t>(data, row_, out);
		case DUCKDB_TYPE_SMALLINT:
			return AppendInteger<int16_t>(data, row_, out);
		case DUCKDB_TYPE_INTEGER:
			return AppendInteger<int32_t>(data, row_, out);
		case DUCKDB_TYPE_BIGINT:
			return AppendInteger<int64_t>(data, row_, out);
		case DUCKDB_TYPE_UTINYINT:
			return AppendInteger<uint8_t>(data, row_, out);
		case DUCKDB_TYPE_USMALLINT:
			return AppendInteger<uint16_t>(data, row_, out);
		case DUCKDB_TYPE_UINTEGER:
			return AppendInteger<uint32_t>(data, row_, out);
		case DUCKDB_TYPE_UBIGINT:
			return AppendInteger<uint64_t>(data, row_, out);
		default: {
			auto *strings = static_cast<duckdb_string_t *>(data);
			out.append(duckdb_string_t_data(&strings[row_]), duckdb_string_t_length(strings[row_]));
		}
		}
	}
	int64_t BigInt(size_t column) const {
		return static_cast<int64_t *>(duckdb_vector_get_data(vectors_[column]))[row_];
	}
	// An integer column's value as an unsigned number of the same order (signed values offset by
	// 2^63), so that keys of any integer type compare as one type.
	uint64_t Rank(size_t column) const {
		const void *data = duckdb_vector_get_data(vectors_[column]);
		constexpr uint64_t offset = uint64_t(1) << 63;
		switch (types_[column]) {
		case DUCKDB_TYPE_TINYINT:
			return static_cast<uint64_t>(static_cast<int64_t>(static_cast<const int8_t *>(data)[row_])) ^ offset;
		case DUCKDB_TYPE_SMALLINT:
			return static_cast<uint64_t>(static_cast<int64_t>(static_cast<const int16_t *>(data)[row_])) ^ offset;
		case DUCKDB_TYPE_INTEGER:
			return static_cast<uint64_t>(static_cast<int64_t>(static_cast<const int32_t *>(data)[row_])) ^ offset;
		case DUCKDB_TYPE_BIGINT:
			return static_cast<uint64_t>(static_cast<const int64_t *>(data)[row_]) ^ offset;
		case DUCKDB_TYPE_UTINYINT:
			return static_cast<const uint8_t *>(data)[row_];
		case DUCKDB_TYPE_USMALLINT:
			return static_cast<const uint16_t *>(data)[row_];
		case DUCKDB_TYPE_UINTEGER:
			return static_cast<const uint32_t *>(data)[row_];
		case DUCKDB_TYPE_UBIGINT:
			return static_cast<const uint64_t *>(data)[row_];
		default:
			throw Error(std::string(kPrefix) + "an integer key was read as another type");
		}
	}
	double Number(size_t column) const {
		if (!Valid(column)) {
			return std::nan("");
		}
		return static_cast<double *>(duckdb_vector_get_data(vectors_[column]))[row_];
	}

private:
	const std::vector<duckdb_vector> &vectors_;
	const std::vector<uint64_t *> &validity_;
	const std::vector<duckdb_type> &types_;
	idx_t row_;
};

// Runs the SELECT and calls `each` with every row; `rows`, when given, first learns how many
// rows there are.
void RunSelect(duckdb_connection con, const std::string &sql, const std::vector<SqlParameter> &params,
               const std::function<void(const Rows &)> &each, const std::function<void(idx_t)> &rows = nullptr);

// ---- the grounding

// The position of each key of a variable family in its key list. Every row of every sum over the
// family looks a key up, so the table is one flat array probed in place (a node per key would
// cost a cache miss or two more per lookup); the keys themselves stay in the list.
class KeyIndex {
public:
	// The position of `key`, or -1. Rows often come in the order of the family's keys (a scan of
	// the same table), so the key after the last one found is tried first, without hashing. The
	// table is built at the first lookup: most sums find their variables by row id instead.
	int Find(const std::string &key, const std::vector<std::string> &keys) const {
		if (next_ < keys.size() && keys[next_] == key) {
			return static_cast<int>(next_++);
		}
		if (indexed_ < keys.size()) {
			Index(keys);
		}
		if (slots_.empty()) {
			return -1;
		}
		size_t hash = std::hash<std::string>()(key);
		for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
			const Slot &slot = slots_[at];
			if (slot.position < 0) {
				return -1;
			}
			if (slot.hash == hash && keys[slot.position] == key) {
				next_ = static_cast<size_t>(slot.position) + 1;
				return slot.position;
			}
		}
	}

private:
	struct Slot {
		size_t hash;
		int position;
	};
	void Index(const std::vector<std::string> &keys) const {
		for (; indexed_ < keys.size(); indexed_++) {
			if ((count_ + 1) * 2 > slots_.size()) {
				Grow();
			}
			Place(std::hash<std::string>()(keys[indexed_]), static_cast<int>(indexed_));
			count_++;
		}
	}
	void Place(size_t hash, int position) const {
		for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
			if (slots_[at].position < 0) {
				slots_[at] = {hash, position};
				return;
			}
		}
	}
	void Grow() const {
		std::vector<Slot> old = std::move(slots_);
		slots_.assign(std::max<size_t>(16, old.size() * 2), Slot {0, -1});
		mask_ = slots_.size() - 1;
		for (const auto &slot : old) {
			if (slot.position >= 0) {
				Place(slot.hash, slot.position);
			}
		}
	}
	// Filled in place by lookups: the grounding of one problem runs on one thread.
	mutable std::vector<Slot> slots_;
	mutable size_t mask_ = 0;
	mutable size_t count_ = 0;
	mutable size_t indexed_ = 0;
	mutable size_t next_ = 0; // a guess only
};

struct VariableColumns {
	const VariableFamily *family = nullptr;
	std::vector<std::string> keys;
	std::vector<int> columns;
	KeyIndex index;

	// The model column of the variable with `key`, or -1.
	int Column(const std::string &key) const {
		int at = index.Find(key, keys);
		return at < 0 ? -1 : columns[at];
	}

	// The same by the row id of a row of `table`, the table the family was read from (when
	// `by_row_id`): a row a sum reads is found without its key's text.
	std::string table;
	bool by_row_id = false;
	std::vector<int> dense_rows; // row id -> column, -1 for none
	std::unordered_map<int64_t, int> sparse_rows;

	int ColumnOfRow(int64_t row_id) const {
		if (!dense_rows.empty() || sparse_rows.empty()) {
			return row_id >= 0 && static_cast<uint64_t>(row_id) < dense_rows.size() ? dense_rows[row_id] : -1;
		}
		auto found = sparse_rows.find(row_id);
		return found == sparse_rows.end() ? -1 : found->second;
	}

	void IndexRows(const std::vector<std::pair<int64_t, int>> &rows) {
		int64_t high = -1;
		bool negative = false;
		for (const auto &row : rows) {
			high = std::max(high, row.first);
			negative = negative || row.first < 0;
		}
		if (!negative && high < static_cast<int64_t>(4 * rows.size() + 1024)) {
			dense_rows.assign(static_cast<size_t>(high + 1), -1);
			for (const auto &row : rows) {
				dense_rows[static_cast<size_t>(row.first)] = row.second;
			}
		} else {
			sparse_rows.reserve(rows.size());
			for (const auto &row : rows) {
				sparse_rows.emplace(row.first, row.second);
			}
		}
		by_row_id = true;
	}
};

// One instance of a constraint family: the model rows it became.
struct Instance {
	std::string key;
	int first_row = 0;
	int end_row = 0;
};

struct ConstraintRows {
	const ConstraintFamily *family = nullptr;
	std::vector<Instance> instances;
};

// What one SELECT of a family part reads: the key text of some aliases and numeric values.
struct Frame {
	std::vector<std::string> key_aliases;
	std::map<std::string, size_t> key_index;
	std::vector<std::pair<std::string, std::string>> values;
	std::map<std::pair<std::string, std::string>, size_t> value_index;
	std::vector<std::string> extra_text; // further text columns (instance keys from properties)
	// Aliases whose decisions are looked up by row id: their row ids are the last columns.
	std::vector<std::string> row_aliases;
	std::map<std::string, size_t> row_index;

	void AddKey(const std::string &alias) {
		if (key_index.emplace(alias, key_aliases.size()).second) {
			key_aliases.push_back(alias);
		}
	}
	void AddRowId(const std::string &alias) {
		if (row_index.emplace(alias, row_aliases.size()).second) {
			row_aliases.push_back(alias);
		}
	}
	// The column of the `at`-th row id, once every other column is known.
	int RowIdColumn(size_t at) const {
		return static_cast<int>(key_aliases.size() + values.size() + extra_text.size() + at);
	}

	// What a column reference reads in this frame's rows, worked out at its first row and kept
	// under the addresses of the reference's names (the nodes outlive the frame's rows).
	struct Reference {
		const std::string *alias;
		const std::string *property;
		const std::vector<const VariableColumns *> *decisions; // null: data
		size_t key_column;
		int value_column;  // -1: unknown
		int row_id_column; // -1: a decision is looked up by its key's text
	};
	template <class Grounder>
	const Reference &Resolve(const Grounder &g, const std::string &alias, const std::string &property) const {
		for (const auto &ref : references) {
			if (ref.alias == &alias && ref.property == &property) {
				return ref;
			}
		}
		Reference ref {&alias, &property, nullptr, 0, -1, -1};
		auto key = key_index.find(alias);
		auto row = row_index.find(alias);
		bool decision = g.IsDecision(alias, property);
		if (decision && row != row_index.end() && g.ByRowId(alias, property)) {
			ref.decisions = &g.Decisions(alias, property);
			ref.row_id_column = RowIdColumn(row->second);
		} else if (decision && key != key_index.end()) {
			ref.decisions = &g.Decisions(alias, property);
			ref.key_column = key->second;
		} else {
			auto value = value_index.find({alias, property});
			if (value != value_index.end()) {
				ref.value_column = static_cast<int>(key_aliases.size() + value->second);
			}
		}
		references.push_back(ref);
		return references.back();
	}
	mutable std::vector<Reference> references;
};

class Grounder {
public:
	Grounder(duckdb_connection con, const CatalogSnapshot &snapshot, const ProblemSpec &problem,
	         const MemoryBudget &budget);

	LinearModel model;
	std::vector<VariableColumns> variables;
	std::vector<ConstraintRows> constraints;

	void Run();

	// About the bytes the grounded problem holds: the model, and a key text for every variable and
	// constraint instance (counted at an average size).
	uint64_t HeldBytes() const;
	// Refuses, before it grows further, a grounding that with `more` bytes would pass its share
	// of memory_limit. Cheap enough to ask for every row read.
	void Account(uint64_t more = 0, const char *adding = nullptr) const;
	static constexpr uint64_t kKeyBytes = sizeof(std::string) + 24;

private:
	friend struct Frame;

	// ---- decisions

	// The variable families an alias's property stands for (none: it is data). Asked once per
	// row and reference, so the answer is kept; families are only added before the families that
	// read them are grounded, and the cache is dropped when one is.
	const std::vector<const VariableColumns *> &Decisions(const std::string &alias_name,
	                                                      const std::string &property) const;

	bool IsDecision(const std::string &alias_name, const std::string &property) const;

	// The decision column of an alias's row, or -1 when no family has a variable for it.
	int DecisionColumn(const std::string &alias_name, const std::string &property, const std::string &key) const;

	// Adds what the node reads to the frame (not looking inside aggregates).
	void Needs(const Node &node, Frame &frame) const;

	std::string Select(const Frame &frame, SqlWriter &sql, const std::set<std::string> &aliases,
	                   const std::vector<const Node *> &filters, const std::vector<std::string> &order);

	// Whether the decisions of an alias's property are looked up by row id: every family they
	// stand for was read from the alias's own table with its row ids.
	bool ByRowId(const std::string &alias_name, const std::string &property) const;

	// The type of the one column `sql` reads, if it binds.
	std::optional<duckdb_type> ColumnType(const std::string &sql) const;

	// Which tables have row ids to go by (a view has none) and which single keys are read as
	// they are, asked before the grounding's transaction: a statement that fails to bind inside
	// it would abort it.
	void ProbeTables();

	// The lower-case names and types of a table's columns followed by its row id (BIGINT), as
	// ColumnsThenRowId reads them, from the table's definition: a catalog lookup where a prepare
	// parses, binds and plans a statement. The engine's connections hold no temporary table of a
	// caller's, so an unqualified name in their SQL reads this same table of the default schema.
	// False when no table of that name is found (a view has no definition to find) and the caller
	// prepares instead; also false, with `own_row_id` set and `columns` empty, for a table with a
	// column of its own named rowid, which then has no row id to go by.
	bool ColumnsByDefinition(const std::string &table, std::vector<std::pair<std::string, duckdb_type>> &columns,
	                         bool &own_row_id) const;

	// The lower-case names and types of the relation's columns followed by its row id, from one
	// prepare of `SELECT *, rowid`; false (and `columns` empty) when that does not bind (a view
	// has no row id) or the relation has a column of its own named rowid (which `rowid` would
	// name): the caller then asks each question alone.
	bool ColumnsThenRowId(const std::string &from, std::vector<std::pair<std::string, duckdb_type>> &columns) const;

	// Whether the relation has a column of its own named rowid, which `rowid` would then name.
	bool HasColumnNamedRowId(const std::string &from) const;

	bool HasRowIds(const std::string &table) const;

	// A key as the SELECT reads it: a single key of a type read as it is goes without a cast
	// (the cast and the longer rows cost more than the read), every other key as its text.
	std::string KeyColumn(const Alias &alias) const;

	// Whether the alias's key is a single integer column read as it is.
	bool IntegerKey(const Alias &alias) const;

	// The resolver of one row of a frame; `missing` is set when a decision reference has no
	// variable for the row and `null_seen` when a data value is NULL.
	struct RowResolver {
		const Grounder &g;
		const Frame &frame;
		const Rows &row;
		bool missing = false;
		int last_decision = -1; // the model column of the last decision resolved

		ColumnValue operator()(const std::string &alias, const std::string &property) {
			ColumnValue out;
			const Frame::Reference &ref = frame.Resolve(g, alias, property);
			if (ref.decisions) {
				out.column = -1;
				if (ref.row_id_column >= 0) {
					size_t at = static_cast<size_t>(ref.row_id_column);
					if (row.Valid(at)) {
						int64_t row_id = row.BigInt(at);
						for (const VariableColumns *v : *ref.decisions) {
							out.column = v->ColumnOfRow(row_id);
							if (out.column >= 0) {
								break;
							}
						}
					}
				} else {
					g.scratch_.clear();
					row.AppendText(ref.key_column, g.scratch_);
					for (const VariableColumns *v : *ref.decisions) {
						out.column = v->Column(g.scratch_);
						if (out.column >= 0) {
							break;
						}
					}
				}
				if (out.column < 0) {
					missing = true;
					out.kind = ColumnValue::Kind::Data;
					out.value = 0.0;
					return out;
				}
				out.kind = ColumnValue::Kind::Decision;
				last_decision = out.column;
				return out;
			}
			if (ref.value_column < 0) {
				return out;
			}
			out.kind = ColumnValue::Kind::Data;
			out.value = row.Number(static_cast<size_t>(ref.value_column));
			return out;
		}
	};

	// ---- variables

	void GroundVariable(const VariableFamily &family);

	// Reorders a family's columns, the last ones of the model and read in an order other than
	// their keys', by their keys' ranks; the row ids' columns follow.
	void PutInKeyOrder(VariableColumns &out, const std::vector<uint64_t> &ranks,
	                   std::vector<std::pair<int64_t, int>> &rows);

	// The bound of a row; a constant bound is worked out at the first row and kept in `fixed`.
	static double BoundOf(const std::optional<Node> &bound, std::optional<double> &fixed, RowResolver &resolve,
	                      const std::string &name, double none);

	static double BoundValue(const std::optional<Node> &bound, RowResolver &resolve, const std::string &name,
	                         double none);

	// ---- aggregates

	struct Aggregate {
		const Node *node = nullptr;
		// Filters of the enclosing family over the rows this aggregate sums (see PreparePart).
		std::vector<const Node *> scope_filters;
		std::vector<std::string> correlated;
		std::unordered_map<std::string, LinearExpr> sums;
		// Grouped by the row id of its one correlated alias instead of by key text.
		bool by_row_id = false;
		std::unordered_map<int64_t, LinearExpr> sums_by_row;
	};

	// The aliases an aggregate groups by with per(...): a concept's alias, or for a property
	// (`per(i.grp)`) an alias over that property's distinct non-NULL values, which a filter of
	// the aggregate ties to its rows (`i.grp == value`), as the spelling with a concept of groups does.
	std::vector<std::string> PerAliases(const Node &aggregate);

	// The filters of an aggregate node (its FILTERS children, and those tying the values it
	// groups by to its rows) and the aliases they use.
	void AddFilters(const Node &aggregate, std::set<std::string> &used, std::vector<const Node *> &filters);

	void GroundAggregate(Aggregate &aggregate, const std::set<std::string> &outer);

	// Whether a summed term is a lone decision (`decision` set) or a data value times a decision
	// in either order (`factor` set too): the shapes most sums have.
	void SimpleTerm(const Node &arg, const Node *&decision, const Node *&factor) const;

	// ---- family parts: the bindings of the free aliases, with their aggregates

	struct Part {
		std::set<std::string> outer;
		Frame frame;
		std::vector<Aggregate> aggregates;
		std::vector<const Node *> filters;
	};

	Part PreparePart(const std::vector<const Node *> &exprs, const std::vector<Node> &filters);

	// Calls `each` with the resolvers of every binding of the part, in key order.
	void EachBinding(Part &part, const std::function<void(const Rows *, RowResolver *, const NodeResolver &)> &each);

	// ---- constraints

	std::string InstanceKey(const ConstraintFamily &family, const Part &part, const Rows &row);

	// The key columns of a keyed family: each key names an alias or its concept (its key), or a
	// property of one of the family's aliases (its value).
	void AddKeyColumns(const ConstraintFamily &family, Part &part);

	void GroundConstraint(const ConstraintFamily &family);

	void GroundImplication(const ConstraintFamily &family, RowResolver &resolve, const NodeResolver &aggregates);

	void GroundAllDifferent(const ConstraintFamily &family, ConstraintRows &out);

	void GroundSos(const ConstraintFamily &family, ConstraintRows &out);

	// ---- objective

	void GroundObjective(const Objective &objective);

	// A NULL data value read by a term that has every decision it reads (or none): the term has no value.
	// (A term whose decision has no variable is dropped before its data is looked at.) Named by
	// the concept and property, and by the key of the entity whose value is missing: the row's
	// own key where the binding reads it, else the key of the decision the term multiplies.
	[[noreturn]] void RefuseNull(const std::string &what, const NullValue &null, const RowResolver &resolve) const;

	duckdb_connection con_;
	Scope scope_;
	const ProblemSpec &problem_;
	const MemoryBudget &budget_;
	// Constraint instances grounded, and the terms of the sums read for the family being grounded.
	uint64_t instances_ = 0;
	uint64_t pending_ = 0;
	std::string grounding_; // what is being grounded, as its refusals name it
	mutable std::map<std::pair<std::string, std::string>, std::vector<const VariableColumns *>> decisions_;
	mutable std::string scratch_;
	std::string group_key_;
	std::map<std::string, bool> key_as_is_;
	std::map<std::string, bool> integer_key_; // of the single keys read as they are: an integer type
	std::map<std::string, bool> row_ids_;
	// The filters that tie an aggregate's rows to the values it groups by (per over a property).
	std::deque<Node> per_filters_;
	std::map<const Node *, std::vector<const Node *>> per_filters_of_;
};

} // namespace grounding
} // namespace solver
} // namespace vesk
