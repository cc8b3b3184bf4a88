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
#include "solve_table.hpp"
#include "runtime/error_kinds.hpp"

#include "../catalog/catalog.hpp"
#include "../runtime/memory_budget.hpp"
#include "../runtime/read_transaction.hpp"
#include "../runtime/scalar_function.hpp"
#include "../runtime/table_function.hpp"
#include "../runtime/statement_result.hpp"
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
namespace {

using catalog::CatalogSnapshot;
using catalog::ConceptEntry;
using catalog::QuoteIdentifier;
using wire::Node;
using wire::NodeType;

constexpr const char *kPrefix = "vesk_solve_prescriptive: ";

[[noreturn]] void Refuse(const std::string &message) {
	throw Error(kPrefix + message);
}

std::string Lower(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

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
std::string KeyText(const Alias &alias) {
	const auto &keys = alias.entry->keys;
	std::string a = QuoteIdentifier(alias.name);
	if (keys.size() == 1) {
		return "CAST(" + a + "." + QuoteIdentifier(keys[0]) + " AS VARCHAR)";
	}
	std::string parts;
	for (const auto &key : keys) {
		parts += parts.empty() ? "" : ", ";
		parts += "replace(replace(CAST(" + a + "." + QuoteIdentifier(key) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return "CONCAT_WS('_', " + parts + ")";
}

// The alias of the bridge row a path alias is reached through.
std::string PathBridge(const Alias &alias) {
	return "__vesk_path_" + alias.name;
}

// Joins key texts the same way, for the key of an instance over several aliases.
std::string CompositeKey(const std::vector<std::string> &parts) {
	if (parts.size() == 1) {
		return parts[0];
	}
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		if (i) {
			out += '_';
		}
		for (char c : parts[i]) {
			if (c == '\\' || c == '_') {
				out += '\\';
			}
			out += c;
		}
	}
	return out;
}

// ---- the aliases an expression uses

bool IsAggregate(const Node &node) {
	return node.type == NodeType::FUNCTION_CALL &&
	       (node.name == "sum" || node.name == "count" || node.name == "min" || node.name == "max" ||
	        node.name == "avg" || node.name == "mean");
}

// Aliases named by the node, not looking inside aggregates (their per aliases are added by the
// caller) unless `into_aggregates`.
void CollectAliases(const Node &node, std::set<std::string> &out, bool into_aggregates) {
	if (node.type == NodeType::COLUMN) {
		out.insert(node.value);
		return;
	}
	if (node.type == NodeType::VARIABLE) {
		out.insert(node.name);
		return;
	}
	if (node.type == NodeType::RELATIONSHIP_CALL) {
		out.insert(node.value);
		for (const auto &child : node.children) {
			if (child.type == NodeType::CONSTANT && child.name.empty()) {
				out.insert(child.value);
			}
		}
		return;
	}
	if (!into_aggregates && IsAggregate(node)) {
		return;
	}
	for (const auto &child : node.children) {
		CollectAliases(child, out, into_aggregates);
	}
}

void CollectAggregates(const Node &node, std::vector<const Node *> &out) {
	if (IsAggregate(node)) {
		out.push_back(&node);
		return;
	}
	for (const auto &child : node.children) {
		CollectAggregates(child, out);
	}
}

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
bool ReadsKeyAsIs(duckdb_type type) {
	return type == DUCKDB_TYPE_VARCHAR || type == DUCKDB_TYPE_UBIGINT || FitsBigint(type);
}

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
               const std::function<void(const Rows &)> &each, const std::function<void(idx_t)> &rows = nullptr) {
	StatementResult result;
	{
		handles::PreparedStatement statement;
		if (duckdb_prepare(con, sql.c_str(), statement.Out()) == DuckDBError) {
			const char *message = statement ? duckdb_prepare_error(statement.Get()) : nullptr;
			Refuse("reading the problem's data failed: " + std::string(message ? message : ""));
		}
		try {
			for (size_t i = 0; i < params.size(); i++) {
				duckdb_state state = params[i].is_text
				                         ? duckdb_bind_varchar_length(statement.Get(), i + 1, params[i].text.data(),
				                                                      params[i].text.size())
				                         : duckdb_bind_double(statement.Get(), i + 1, params[i].number);
				if (state == DuckDBError) {
					Refuse("could not bind a value of the problem's filters");
				}
			}
			result.Check(duckdb_execute_prepared(statement.Get(), result.Get()), "reading the problem's data failed");
		} catch (const Error &e) {
			std::string text = e.what();
			if (text.rfind(kPrefix, 0) == 0) {
				throw;
			}
			Refuse("reading the problem's data failed: " + text);
		}
	}
	if (rows) {
		rows(duckdb_row_count(result.Get()));
	}
	idx_t columns = duckdb_column_count(result.Get());
	std::vector<duckdb_type> types;
	for (idx_t c = 0; c < columns; c++) {
		types.push_back(duckdb_column_type(result.Get(), c));
	}
	while (true) {
		handles::DataChunk chunk(duckdb_fetch_chunk(*result.Get()));
		if (!chunk) {
			break;
		}
		idx_t size = duckdb_data_chunk_get_size(chunk.Get());
		std::vector<duckdb_vector> vectors;
		std::vector<uint64_t *> validity;
		for (idx_t c = 0; c < columns; c++) {
			vectors.push_back(duckdb_data_chunk_get_vector(chunk.Get(), c));
			validity.push_back(duckdb_vector_get_validity(vectors.back()));
		}
		for (idx_t r = 0; r < size; r++) {
			each(Rows(vectors, validity, types, r));
		}
	}
}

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
	         const MemoryBudget &budget)
	    : con_(con), scope_(snapshot), problem_(problem), budget_(budget) {
		for (const auto &reference : problem.references) {
			scope_.AddReference(reference);
		}
	}

	LinearModel model;
	std::vector<VariableColumns> variables;
	std::vector<ConstraintRows> constraints;

	void Run() {
		ProbeTables();
		// Every read of the grounding sees the same committed rows.
		ReadTransaction transaction(con_);
		for (const auto &family : problem_.variables) {
			GroundVariable(family);
		}
		for (const auto &family : problem_.constraints) {
			GroundConstraint(family);
		}
		if (problem_.objective) {
			GroundObjective(*problem_.objective);
		}
		transaction.Commit();
	}

	// About the bytes the grounded problem holds: the model, and a key text for every variable and
	// constraint instance (counted at an average size).
	uint64_t HeldBytes() const {
		return model.Bytes() + (static_cast<uint64_t>(model.NumColumns()) + instances_) * kKeyBytes;
	}
	// Refuses, before it grows further, a grounding that with `more` bytes would pass its share
	// of memory_limit. Cheap enough to ask for every row read.
	void Account(uint64_t more = 0, const char *adding = nullptr) const {
		uint64_t bytes = HeldBytes() + pending_ + more;
		if (bytes > budget_.Limit() / 4) {
			budget_.Require(bytes, std::string(kPrefix) + "the grounded problem (" +
			                           std::to_string(model.NumColumns()) + " variables, " +
			                           std::to_string(model.NumRows()) + " rows so far" +
			                           (adding ? std::string(", ") + adding : std::string()) + ")");
		}
	}
	static constexpr uint64_t kKeyBytes = sizeof(std::string) + 24;

private:
	friend struct Frame;

	// ---- decisions

	// The variable families an alias's property stands for (none: it is data). Asked once per
	// row and reference, so the answer is kept; families are only added before the families that
	// read them are grounded, and the cache is dropped when one is.
	const std::vector<const VariableColumns *> &Decisions(const std::string &alias_name,
	                                                      const std::string &property) const {
		auto key = std::make_pair(alias_name, property);
		auto cached = decisions_.find(key);
		if (cached != decisions_.end()) {
			return cached->second;
		}
		std::vector<const VariableColumns *> found;
		if (const Alias *alias = scope_.Find(alias_name)) {
			for (const auto &v : variables) {
				if (v.family->concept_name == alias->concept_name && v.family->property == property) {
					found.push_back(&v);
				}
			}
		}
		return decisions_.emplace(key, std::move(found)).first->second;
	}

	bool IsDecision(const std::string &alias_name, const std::string &property) const {
		return !Decisions(alias_name, property).empty();
	}

	// The decision column of an alias's row, or -1 when no family has a variable for it.
	int DecisionColumn(const std::string &alias_name, const std::string &property, const std::string &key) const {
		for (const VariableColumns *v : Decisions(alias_name, property)) {
			int column = v->Column(key);
			if (column >= 0) {
				return column;
			}
		}
		return -1;
	}

	// Adds what the node reads to the frame (not looking inside aggregates).
	void Needs(const Node &node, Frame &frame) const {
		if (node.type == NodeType::COLUMN) {
			if (IsDecision(node.value, node.name)) {
				if (ByRowId(node.value, node.name)) {
					frame.AddRowId(node.value);
				} else {
					frame.AddKey(node.value);
				}
			} else {
				auto key = std::make_pair(node.value, node.name);
				if (frame.value_index.emplace(key, frame.values.size()).second) {
					frame.values.push_back(key);
				}
			}
			return;
		}
		if (IsAggregate(node)) {
			return;
		}
		for (const auto &child : node.children) {
			Needs(child, frame);
		}
	}

	std::string Select(const Frame &frame, SqlWriter &sql, const std::set<std::string> &aliases,
	                   const std::vector<const Node *> &filters, const std::vector<std::string> &order) {
		std::string select;
		for (const auto &alias : frame.key_aliases) {
			select += select.empty() ? "SELECT " : ", ";
			select += KeyColumn(scope_.Get(alias));
		}
		for (const auto &value : frame.values) {
			select += select.empty() ? "SELECT " : ", ";
			select += "CAST(" + sql.Column(value.first, value.second) + " AS DOUBLE)";
		}
		for (const auto &text : frame.extra_text) {
			select += select.empty() ? "SELECT " : ", ";
			select += "CAST(" + text + " AS VARCHAR)";
		}
		for (const auto &alias : frame.row_aliases) {
			select += select.empty() ? "SELECT " : ", ";
			select += QuoteIdentifier(alias) + ".rowid";
		}
		if (select.empty()) {
			select = "SELECT 1";
		}
		std::string from = sql.From(aliases);
		std::string where;
		for (const Node *filter : filters) {
			where += where.empty() ? " WHERE " : " AND ";
			where += "(" + sql.Condition(*filter) + ")";
		}
		std::string order_by;
		for (const auto &alias_name : order) {
			const Alias &alias = scope_.Get(alias_name);
			for (const auto &key : alias.entry->keys) {
				order_by += order_by.empty() ? " ORDER BY " : ", ";
				// Spelt out: a connection's default_order and default_null_order would turn it.
				order_by += QuoteIdentifier(alias.name) + "." + QuoteIdentifier(key) + " ASC NULLS LAST";
			}
		}
		return select + from + where + order_by;
	}

	// Whether the decisions of an alias's property are looked up by row id: every family they
	// stand for was read from the alias's own table with its row ids.
	bool ByRowId(const std::string &alias_name, const std::string &property) const {
		const Alias &alias = scope_.Get(alias_name);
		const auto &decisions = Decisions(alias_name, property);
		return !decisions.empty() && std::all_of(decisions.begin(), decisions.end(), [&](const VariableColumns *v) {
			return v->by_row_id && v->table == alias.entry->table;
		});
	}

	// The type of the one column `sql` reads, if it binds.
	std::optional<duckdb_type> ColumnType(const std::string &sql) const {
		std::optional<duckdb_type> type;
		handles::PreparedStatement statement;
		if (duckdb_prepare(con_, sql.c_str(), statement.Out()) == DuckDBSuccess &&
		    duckdb_prepared_statement_column_count(statement.Get()) == 1) {
			type = duckdb_prepared_statement_column_type(statement.Get(), 0);
		}
		return type;
	}

	// Which tables have row ids to go by (a view has none) and which single keys are read as
	// they are, asked before the grounding's transaction: a statement that fails to bind inside
	// it would abort it.
	void ProbeTables() {
		std::vector<std::string> concepts;
		for (const auto &family : problem_.variables) {
			concepts.push_back(family.concept_name);
		}
		for (const ConceptEntry *entry : scope_.Entries(concepts)) {
			const std::string from = " FROM " + QuoteIdentifier(entry->table);
			std::string probe = entry->keys.size() == 1 ? "SELECT " + QuoteIdentifier(entry->keys[0]) + from : "";
			if (row_ids_.count(entry->table) && (probe.empty() || key_as_is_.count(probe))) {
				continue;
			}
			// A table answers both from its definition, without a statement; anything else (a view)
			// in one prepared statement: its columns, then its row id.
			std::vector<std::pair<std::string, duckdb_type>> columns;
			bool own_row_id = false;
			bool read = ColumnsByDefinition(entry->table, columns, own_row_id);
			bool described = read || own_row_id;
			if (!described) {
				read = ColumnsThenRowId(from, columns);
			}
			if (!row_ids_.count(entry->table)) {
				row_ids_[entry->table] = read        ? columns.back().second == DUCKDB_TYPE_BIGINT
				                         : described ? false
				                                     : !HasColumnNamedRowId(from) &&
				                                           ColumnType("SELECT rowid" + from) == DUCKDB_TYPE_BIGINT;
			}
			if (!probe.empty() && !key_as_is_.count(probe)) {
				std::optional<duckdb_type> type;
				for (size_t c = 0; read && c + 1 < columns.size(); c++) {
					if (columns[c].first == Lower(entry->keys[0])) {
						type = columns[c].second;
					}
				}
				if (!type) {
					type = ColumnType(probe);
				}
				key_as_is_[probe] = type && ReadsKeyAsIs(*type);
				integer_key_[probe] = type && *type != DUCKDB_TYPE_VARCHAR && ReadsKeyAsIs(*type);
			}
		}
	}

	// The lower-case names and types of a table's columns followed by its row id (BIGINT), as
	// ColumnsThenRowId reads them, from the table's definition: a catalog lookup where a prepare
	// parses, binds and plans a statement. The engine's connections hold no temporary table of a
	// caller's, so an unqualified name in their SQL reads this same table of the default schema.
	// False when no table of that name is found (a view has no definition to find) and the caller
	// prepares instead; also false, with `own_row_id` set and `columns` empty, for a table with a
	// column of its own named rowid, which then has no row id to go by.
	bool ColumnsByDefinition(const std::string &table, std::vector<std::pair<std::string, duckdb_type>> &columns,
	                         bool &own_row_id) const {
		own_row_id = false;
		handles::TableDescription description;
		if (duckdb_table_description_create_ext(con_, nullptr, nullptr, table.c_str(), description.Out()) ==
		    DuckDBError) {
			return false;
		}
		idx_t n = duckdb_table_description_get_column_count(description.Get());
		for (idx_t c = 0; c < n; c++) {
			char *name = duckdb_table_description_get_column_name(description.Get(), c);
			handles::LogicalType type(duckdb_table_description_get_column_type(description.Get(), c));
			if (!name || !type) {
				duckdb_free(name);
				columns.clear();
				return false;
			}
			std::string lower = Lower(name);
			duckdb_free(name);
			if (lower == "rowid") {
				own_row_id = true;
				columns.clear();
				return false;
			}
			columns.emplace_back(lower, duckdb_get_type_id(type.Get()));
		}
		if (columns.empty()) {
			return false;
		}
		columns.emplace_back("rowid", DUCKDB_TYPE_BIGINT);
		return true;
	}

	// The lower-case names and types of the relation's columns followed by its row id, from one
	// prepare of `SELECT *, rowid`; false (and `columns` empty) when that does not bind (a view
	// has no row id) or the relation has a column of its own named rowid (which `rowid` would
	// name): the caller then asks each question alone.
	bool ColumnsThenRowId(const std::string &from, std::vector<std::pair<std::string, duckdb_type>> &columns) const {
		handles::PreparedStatement statement;
		if (duckdb_prepare(con_, ("SELECT *, rowid" + from).c_str(), statement.Out()) != DuckDBSuccess) {
			return false;
		}
		bool own_row_id = false;
		idx_t n = duckdb_prepared_statement_column_count(statement.Get());
		for (idx_t c = 0; c < n; c++) {
			const char *name = duckdb_prepared_statement_column_name(statement.Get(), c);
			std::string lower = name ? Lower(name) : std::string();
			duckdb_free(const_cast<char *>(name));
			own_row_id = own_row_id || (c + 1 < n && lower == "rowid");
			columns.emplace_back(lower, duckdb_prepared_statement_column_type(statement.Get(), c));
		}
		if (own_row_id || columns.empty()) {
			columns.clear();
			return false;
		}
		return true;
	}

	// Whether the relation has a column of its own named rowid, which `rowid` would then name.
	bool HasColumnNamedRowId(const std::string &from) const {
		bool found = true; // a relation that does not bind has no row ids to go by either
		handles::PreparedStatement statement;
		if (duckdb_prepare(con_, ("SELECT *" + from).c_str(), statement.Out()) == DuckDBSuccess) {
			found = false;
			for (idx_t c = 0, n = duckdb_prepared_statement_column_count(statement.Get()); c < n; c++) {
				const char *name = duckdb_prepared_statement_column_name(statement.Get(), c);
				found = found || (name && Lower(name) == "rowid");
				duckdb_free(const_cast<char *>(name));
			}
		}
		return found;
	}

	bool HasRowIds(const std::string &table) const {
		auto known = row_ids_.find(table);
		return known != row_ids_.end() && known->second;
	}

	// A key as the SELECT reads it: a single key of a type read as it is goes without a cast
	// (the cast and the longer rows cost more than the read), every other key as its text.
	std::string KeyColumn(const Alias &alias) const {
		const auto &keys = alias.entry->keys;
		if (keys.size() != 1) {
			return KeyText(alias);
		}
		auto known = key_as_is_.find("SELECT " + QuoteIdentifier(keys[0]) + " FROM " + QuoteIdentifier(alias.entry->table));
		if (known == key_as_is_.end() || !known->second) {
			return KeyText(alias);
		}
		return QuoteIdentifier(alias.name) + "." + QuoteIdentifier(keys[0]);
	}

	// Whether the alias's key is a single integer column read as it is.
	bool IntegerKey(const Alias &alias) const {
		const auto &keys = alias.entry->keys;
		if (keys.size() != 1) {
			return false;
		}
		auto known = integer_key_.find("SELECT " + QuoteIdentifier(keys[0]) + " FROM " + QuoteIdentifier(alias.entry->table));
		return known != integer_key_.end() && known->second;
	}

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

	void GroundVariable(const VariableFamily &family) {
		VariableColumns out;
		out.family = &family;
		std::set<std::string> used;
		for (const auto &filter : family.filters) {
			CollectAliases(filter, used, true);
		}
		for (const auto *bound : {&family.lower, &family.upper}) {
			if (*bound) {
				CollectAliases(**bound, used, true);
			}
		}
		// The row's own alias: the first plain alias of the base concept the filters or bounds
		// use, else one of its own.
		std::string base;
		for (const auto &name : used) {
			const Alias &alias = scope_.Get(name);
			if (alias.parent.empty() && alias.concept_name == family.concept_name) {
				base = name;
				break;
			}
		}
		if (base.empty()) {
			base = "__vesk_base_" + family.name;
			scope_.AddAlias(base, family.concept_name);
			used.insert(base);
		}
		used = scope_.Closure(used);
		Frame frame;
		frame.AddKey(base);
		for (const auto *bound : {&family.lower, &family.upper}) {
			if (*bound) {
				Needs(**bound, frame);
			}
		}
		if (frame.key_aliases.size() != 1 || !frame.row_aliases.empty()) {
			Refuse("a bound of variable " + family.name + " depends on a decision variable");
		}
		// The row ids of the base rows, for the sums that read these variables.
		const std::string &table = scope_.Get(base).entry->table;
		bool row_ids = HasRowIds(table);
		bool composite = scope_.Get(base).entry->keys.size() > 1;
		if (row_ids) {
			frame.AddRowId(base);
		}
		std::vector<std::pair<int64_t, int>> rows;
		SqlWriter sql(scope_);
		std::vector<const Node *> filters;
		for (const auto &filter : family.filters) {
			filters.push_back(&filter);
		}
		// The variables are the model's columns in key order (HiGHS's column order, and so which
		// of equal optima it finds, follows it). An integer key is read in the table's own order,
		// which is usually key order already: each row's key is compared with the one before, and
		// only when a key comes out of order are the family's columns put in key order after the
		// read. Any other key is sorted by DuckDB, which compares texts as the caller's settings say.
		const bool integer_key = IntegerKey(scope_.Get(base));
		std::vector<std::string> order;
		if (!integer_key) {
			order.push_back(base);
		}
		std::string text = Select(frame, sql, used, filters, order);
		std::optional<double> fixed_lower;
		std::optional<double> fixed_upper;
		size_t row_id_column = frame.key_aliases.size() + frame.values.size() + frame.extra_text.size();
		std::vector<uint64_t> ranks; // of an integer key, per variable
		bool in_order = true;
		std::unordered_map<uint64_t, int> seen; // rank -> variable, once a key came out of order
		RunSelect(con_, text, sql.params, [&](const Rows &row) {
			if (!row.Valid(0)) {
				return;
			}
			uint64_t rank = 0;
			std::string key;
			int known = -1;
			if (integer_key) {
				rank = row.Rank(0);
				if (!ranks.empty() && ranks.back() == rank) {
					known = static_cast<int>(ranks.size() - 1);
				} else if (!ranks.empty() && (!in_order || rank < ranks.back())) {
					if (in_order) {
						in_order = false;
						Account(ranks.capacity() * 32, "with the lookup of its keys out of order");
						seen.reserve(ranks.capacity());
						for (size_t i = 0; i < ranks.size(); i++) {
							seen.emplace(ranks[i], static_cast<int>(i));
						}
					}
					auto found = seen.find(rank);
					known = found == seen.end() ? -1 : found->second;
				}
			} else {
				key = row.Text(0);
				// Rows come in key order, so a second row with a key follows the first: it reads the
				// same variable. A composite key's text skips NULL parts, so two keys of the same text
				// can lie apart: those are looked up.
				known = !out.keys.empty() && out.keys.back() == key ? static_cast<int>(out.keys.size() - 1)
				        : composite                                ? out.index.Find(key, out.keys)
				                                                   : -1;
			}
			if (known >= 0) {
				if (row_ids) {
					rows.emplace_back(row.BigInt(row_id_column), out.columns[known]);
				}
				return;
			}
			RowResolver resolve {*this, frame, row};
			double lower = BoundOf(family.lower, fixed_lower, resolve, family.name, -kInfinity);
			double upper = BoundOf(family.upper, fixed_upper, resolve, family.name, kInfinity);
			Account();
			if (integer_key) {
				row.AppendText(0, key);
				if (!in_order) {
					seen.emplace(rank, static_cast<int>(ranks.size()));
				}
				ranks.push_back(rank);
			}
			out.keys.push_back(std::move(key));
			out.columns.push_back(model.AddColumn(family.kind, lower, upper));
			if (row_ids) {
				rows.emplace_back(row.BigInt(row_id_column), out.columns.back());
			}
		}, [&](idx_t count) {
			std::string adding = "with the " + std::to_string(count) + " variables of " + family.concept_name + "." + family.property;
			Account(count * (kKeyBytes + sizeof(int) + 3 * sizeof(double) + (row_ids ? 16 : 0)), adding.c_str());
			out.keys.reserve(count);
			out.columns.reserve(count);
			rows.reserve(row_ids ? count : 0);
			ranks.reserve(integer_key ? count : 0);
			model.ReserveColumns(static_cast<size_t>(count));
		});
		if (!in_order) {
			PutInKeyOrder(out, ranks, rows);
		}
		out.table = table;
		if (row_ids) {
			out.IndexRows(rows);
		}
		if (out.keys.empty()) {
			// Said in the words of the library's own check, which the caller turns into its error.
			Refuse(error_kinds::kNoVariableInstances.marker + family.concept_name +
			       ". Make sure your where= filters match active data.");
		}
		variables.push_back(std::move(out));
		decisions_.clear(); // the vector may have moved, and the new family counts from now on
	}

	// Reorders a family's columns, the last ones of the model and read in an order other than
	// their keys', by their keys' ranks; the row ids' columns follow.
	void PutInKeyOrder(VariableColumns &out, const std::vector<uint64_t> &ranks,
	                   std::vector<std::pair<int64_t, int>> &rows) {
		size_t n = ranks.size();
		std::vector<int> by_key(n);
		for (size_t i = 0; i < n; i++) {
			by_key[i] = static_cast<int>(i);
		}
		std::sort(by_key.begin(), by_key.end(), [&](int a, int b) { return ranks[a] < ranks[b]; });
		const size_t first = static_cast<size_t>(out.columns.front());
		auto permute = [&](auto &values) {
			std::vector<typename std::decay_t<decltype(values)>::value_type> sorted;
			sorted.reserve(n);
			for (int i : by_key) {
				sorted.push_back(std::move(values[first + i]));
			}
			std::move(sorted.begin(), sorted.end(), values.begin() + first);
		};
		permute(model.col_lower);
		permute(model.col_upper);
		permute(model.col_cost);
		permute(model.col_kind);
		std::vector<std::string> keys;
		keys.reserve(n);
		std::vector<int> position(n);
		for (size_t at = 0; at < n; at++) {
			keys.push_back(std::move(out.keys[by_key[at]]));
			position[by_key[at]] = static_cast<int>(at);
		}
		out.keys = std::move(keys);
		for (auto &row : rows) {
			row.second = static_cast<int>(first) + position[row.second - static_cast<int>(first)];
		}
	}

	// The bound of a row; a constant bound is worked out at the first row and kept in `fixed`.
	static double BoundOf(const std::optional<Node> &bound, std::optional<double> &fixed, RowResolver &resolve,
	                      const std::string &name, double none) {
		if (fixed) {
			return *fixed;
		}
		double value = BoundValue(bound, resolve, name, none);
		if (!bound || bound->type == NodeType::CONSTANT) {
			fixed = value;
		}
		return value;
	}

	static double BoundValue(const std::optional<Node> &bound, RowResolver &resolve, const std::string &name,
	                         double none) {
		if (!bound || (bound->type == NodeType::CONSTANT && bound->value == "NULL")) {
			return none;
		}
		bool null_seen = false;
		ColumnResolver wrapped = [&](const std::string &alias, const std::string &property) {
			ColumnValue value = resolve(alias, property);
			if (value.kind == ColumnValue::Kind::Data && std::isnan(value.value)) {
				null_seen = true;
				value.value = 0.0;
			}
			return value;
		};
		GroundedExpr grounded = GroundLinear(*bound, wrapped);
		if (null_seen) {
			return none; // a NULL bound value is no bound
		}
		if (!grounded.ok) {
			Refuse("a bound of variable " + name + ": " + grounded.error);
		}
		return grounded.expr.constant;
	}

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
	std::vector<std::string> PerAliases(const Node &aggregate) {
		std::vector<std::string> out;
		for (size_t i = 1; i < aggregate.children.size(); i++) {
			const Node &child = aggregate.children[i];
			if (child.type != NodeType::GROUP_BY) {
				continue;
			}
			for (const auto &item : child.children) {
				if (item.type == NodeType::VARIABLE) {
					out.push_back(item.name);
					continue;
				}
				if (item.type != NodeType::COLUMN || !item.children.empty()) {
					Refuse("an aggregate at offset " + std::to_string(aggregate.offset) + " groups by a " +
					       wire::NodeTypeName(item.type) + " with per(...); group by a concept or a property of one");
				}
				std::string name = "__vesk_per_" + std::to_string(item.offset);
				if (!scope_.Find(name)) {
					const Alias &owner = scope_.Get(item.value);
					SqlWriter sql(scope_);
					std::string value = sql.Column(item.value, item.name);
					scope_.AddDerivedAlias(name, "SELECT DISTINCT " + value + " AS \"k\" FROM " +
					                                 QuoteIdentifier(owner.entry->table) + " AS " +
					                                 QuoteIdentifier(owner.name) + " WHERE " + value + " IS NOT NULL",
					                      item.name);
					Node group;
					group.type = NodeType::VARIABLE;
					group.name = name;
					group.offset = item.offset;
					Node tie;
					tie.type = NodeType::BINARY_OPERATOR;
					tie.name = "==";
					tie.offset = item.offset;
					tie.children = {item, group};
					per_filters_.push_back(std::move(tie));
					per_filters_of_[&aggregate].push_back(&per_filters_.back());
				}
				out.push_back(name);
			}
		}
		return out;
	}

	// The filters of an aggregate node (its FILTERS children, and those tying the values it
	// groups by to its rows) and the aliases they use.
	void AddFilters(const Node &aggregate, std::set<std::string> &used, std::vector<const Node *> &filters) {
		PerAliases(aggregate);
		for (size_t i = 1; i < aggregate.children.size(); i++) {
			const Node &child = aggregate.children[i];
			if (child.type == NodeType::FILTERS) {
				for (const auto &filter : child.children) {
					CollectAliases(filter, used, true);
					filters.push_back(&filter);
				}
			}
		}
		auto ties = per_filters_of_.find(&aggregate);
		if (ties != per_filters_of_.end()) {
			for (const Node *tie : ties->second) {
				CollectAliases(*tie, used, true);
				filters.push_back(tie);
			}
		}
	}

	void GroundAggregate(Aggregate &aggregate, const std::set<std::string> &outer) {
		const Node &node = *aggregate.node;
		if (node.name != "sum") {
			Refuse("the aggregate '" + node.name + "' at offset " + std::to_string(node.offset) +
			       " is not linear; only sum can be used in a problem");
		}
		if (node.children.empty() || node.children[0].type == NodeType::FILTERS ||
		    node.children[0].type == NodeType::GROUP_BY) {
			Refuse("the sum at offset " + std::to_string(node.offset) + " has no argument");
		}
		const Node &arg = node.children[0];
		std::vector<const Node *> nested;
		CollectAggregates(arg, nested);
		if (!nested.empty()) {
			Refuse("an aggregate inside the sum at offset " + std::to_string(node.offset) + " is not supported");
		}
		std::set<std::string> used;
		std::vector<const Node *> filters;
		CollectAliases(arg, used, true);
		AddFilters(node, used, filters);
		for (const Node *filter : aggregate.scope_filters) {
			CollectAliases(*filter, used, true);
			filters.push_back(filter);
		}
		for (const auto &alias : PerAliases(node)) {
			used.insert(alias);
		}
		used = scope_.Closure(used);
		Frame frame;
		for (const auto &alias : used) {
			if (outer.count(alias)) {
				aggregate.correlated.push_back(alias);
			}
		}
		// One plain correlated alias over a table with row ids: its rows are told apart by row id.
		if (aggregate.correlated.size() == 1) {
			const Alias &alias = scope_.Get(aggregate.correlated[0]);
			aggregate.by_row_id = alias.parent.empty() && HasRowIds(alias.entry->table);
		}
		for (const auto &alias : aggregate.correlated) {
			if (aggregate.by_row_id) {
				frame.AddRowId(alias);
			} else {
				frame.AddKey(alias);
			}
		}
		Needs(arg, frame);
		SqlWriter sql(scope_);
		std::string text = Select(frame, sql, used, filters, {});
		size_t correlated = aggregate.correlated.size();
		LinearExpr *whole = correlated == 0 ? &aggregate.sums[std::string()] : nullptr;
		int group_row_id = aggregate.by_row_id ? frame.RowIdColumn(frame.row_index.at(aggregate.correlated[0])) : -1;
		std::vector<size_t> group_columns;
		if (!aggregate.by_row_id) {
			for (const auto &alias : aggregate.correlated) {
				group_columns.push_back(frame.key_index.at(alias));
			}
		}
		auto group_of = [&](const Rows &row) -> LinearExpr & {
			if (whole) {
				return *whole;
			}
			if (group_row_id >= 0) {
				return aggregate.sums_by_row[row.BigInt(static_cast<size_t>(group_row_id))];
			}
			group_key_.clear();
			for (size_t column : group_columns) {
				row.AppendText(column, group_key_);
				group_key_ += '\x1f';
			}
			return aggregate.sums[group_key_];
		};
		const Node *decision = nullptr;
		const Node *factor = nullptr;
		SimpleTerm(arg, decision, factor);
		RunSelect(con_, text, sql.params, [&](const Rows &row) {
			pending_ += sizeof(LinearTerm);
			Account();
			RowResolver resolve {*this, frame, row};
			if (decision) {
				// The common shapes read straight from the row; a row they do not fit (a NULL or
				// unbounded factor) takes the general folding below, which reports it.
				ColumnValue column = resolve(decision->value, decision->name);
				if (resolve.missing) {
					return;
				}
				double coefficient = 1.0;
				if (factor) {
					ColumnValue data = resolve(factor->value, factor->name);
					coefficient = data.kind == ColumnValue::Kind::Data ? data.value : std::nan("");
				}
				if (column.kind == ColumnValue::Kind::Decision && std::isfinite(coefficient)) {
					group_of(row).terms.push_back({column.column, coefficient});
					return;
				}
			}
			GroundedExpr grounded = GroundLinear(arg, std::ref(resolve));
			if (resolve.missing) {
				return;
			}
			if (!grounded.ok) {
				if (grounded.null.alias) {
					RefuseNull("a sum of " + grounding_, grounded.null, resolve);
				}
				Refuse("in the sum at offset " + std::to_string(node.offset) + ": " + grounded.error);
			}
			LinearExpr &sum = group_of(row);
			sum.terms.insert(sum.terms.end(), grounded.expr.terms.begin(), grounded.expr.terms.end());
			sum.constant += grounded.expr.constant;
		});
	}

	// Whether a summed term is a lone decision (`decision` set) or a data value times a decision
	// in either order (`factor` set too): the shapes most sums have.
	void SimpleTerm(const Node &arg, const Node *&decision, const Node *&factor) const {
		auto plain = [](const Node &node) {
			return node.type == NodeType::COLUMN && node.children.empty();
		};
		if (plain(arg) && IsDecision(arg.value, arg.name)) {
			decision = &arg;
			return;
		}
		if (arg.type != NodeType::BINARY_OPERATOR || arg.name != "*" || arg.children.size() != 2) {
			return;
		}
		for (int d = 0; d < 2; d++) {
			const Node &candidate = arg.children[d];
			const Node &other = arg.children[1 - d];
			if (plain(candidate) && plain(other) && IsDecision(candidate.value, candidate.name) &&
			    !IsDecision(other.value, other.name)) {
				decision = &candidate;
				factor = &other;
				return;
			}
		}
	}

	// ---- family parts: the bindings of the free aliases, with their aggregates

	struct Part {
		std::set<std::string> outer;
		Frame frame;
		std::vector<Aggregate> aggregates;
		std::vector<const Node *> filters;
	};

	Part PreparePart(const std::vector<const Node *> &exprs, const std::vector<Node> &filters) {
		Part part;
		std::vector<const Node *> aggregates;
		for (const Node *expr : exprs) {
			CollectAliases(*expr, part.outer, false);
			CollectAggregates(*expr, aggregates);
		}
		for (const Node *aggregate : aggregates) {
			for (const auto &alias : PerAliases(*aggregate)) {
				part.outer.insert(alias);
			}
		}
		// A family filter over rows that only an aggregate reads scopes that aggregate's rows, as
		// in a query: in `where(r.supplier == s).require(sum(r.flow).per(s) <= s.supply)` the
		// routes summed per supplier are those of the supplier, one instance per supplier, the
		// rows `sum(r.flow).per(s).where(r.supplier == s)` gives. Such a filter names an alias
		// that is neither used outside the aggregates nor grouped by; it goes to every aggregate
		// reading that alias, and its aliases are not bound by the family.
		std::set<std::string> direct = scope_.Closure(part.outer);
		std::vector<std::set<std::string>> summed(aggregates.size());
		for (size_t i = 0; i < aggregates.size(); i++) {
			std::vector<const Node *> ignored;
			CollectAliases(aggregates[i]->children.empty() ? *aggregates[i] : aggregates[i]->children[0], summed[i],
			               true);
			AddFilters(*aggregates[i], summed[i], ignored);
			summed[i] = scope_.Closure(summed[i]);
		}
		std::vector<std::vector<const Node *>> scoped(aggregates.size());
		for (const auto &filter : filters) {
			std::set<std::string> named;
			CollectAliases(filter, named, true);
			named = scope_.Closure(named);
			bool pushed = false;
			for (size_t i = 0; i < aggregates.size(); i++) {
				bool reads = std::any_of(named.begin(), named.end(), [&](const std::string &alias) {
					return !direct.count(alias) && summed[i].count(alias);
				});
				if (reads) {
					scoped[i].push_back(&filter);
					pushed = true;
				}
			}
			if (!pushed) {
				CollectAliases(filter, part.outer, true);
				part.filters.push_back(&filter);
			}
		}
		part.outer = scope_.Closure(part.outer);
		for (const auto &alias : part.outer) {
			const Alias &a = scope_.Get(alias);
			if (a.parent.empty() || scope_.ThroughBridge(a)) {
				part.frame.AddKey(alias);
			}
		}
		for (const Node *expr : exprs) {
			Needs(*expr, part.frame);
		}
		for (size_t i = 0; i < aggregates.size(); i++) {
			Aggregate aggregate;
			aggregate.node = aggregates[i];
			aggregate.scope_filters = std::move(scoped[i]);
			part.aggregates.push_back(std::move(aggregate));
		}
		for (auto &aggregate : part.aggregates) {
			// Correlated path aliases are read by key too.
			GroundAggregate(aggregate, part.outer);
			for (const auto &alias : aggregate.correlated) {
				if (aggregate.by_row_id) {
					part.frame.AddRowId(alias);
				} else {
					part.frame.AddKey(alias);
				}
			}
		}
		return part;
	}

	// Calls `each` with the resolvers of every binding of the part, in key order.
	void EachBinding(Part &part, const std::function<void(const Rows *, RowResolver *, const NodeResolver &)> &each) {
		auto aggregates_of = [&](const Rows *row) {
			return NodeResolver([&part, row, this](const Node &node) -> std::optional<GroundedExpr> {
				for (auto &aggregate : part.aggregates) {
					if (aggregate.node != &node) {
						continue;
					}
					GroundedExpr out;
					out.ok = true;
					if (aggregate.by_row_id) {
						size_t at = part.frame.row_index.at(aggregate.correlated[0]);
						auto found = aggregate.sums_by_row.find(row->BigInt(part.frame.RowIdColumn(at)));
						if (found != aggregate.sums_by_row.end()) {
							out.expr = found->second;
						}
						return out;
					}
					std::string key;
					for (const auto &alias : aggregate.correlated) {
						key += row->Text(part.frame.key_index.at(alias));
						key += '\x1f';
					}
					auto found = aggregate.sums.find(key);
					if (found != aggregate.sums.end()) {
						out.expr = found->second;
					}
					return out;
				}
				return std::nullopt;
			});
		};
		if (part.outer.empty()) {
			std::vector<duckdb_vector> none;
			std::vector<uint64_t *> valid;
			std::vector<duckdb_type> types;
			Rows row(none, valid, types, 0);
			Frame empty;
			RowResolver resolve {*this, empty, row};
			each(&row, &resolve, aggregates_of(&row));
			return;
		}
		SqlWriter sql(scope_);
		std::vector<std::string> order(part.frame.key_aliases.begin(), part.frame.key_aliases.end());
		std::string text = Select(part.frame, sql, part.outer, part.filters, order);
		RunSelect(con_, text, sql.params, [&](const Rows &row) {
			Account();
			RowResolver resolve {*this, part.frame, row};
			each(&row, &resolve, aggregates_of(&row));
		});
	}

	// ---- constraints

	std::string InstanceKey(const ConstraintFamily &family, const Part &part, const Rows &row) {
		std::vector<std::string> parts;
		if (family.keys.empty()) {
			for (size_t i = 0; i < part.frame.key_aliases.size(); i++) {
				const Alias &alias = scope_.Get(part.frame.key_aliases[i]);
				if (part.outer.count(alias.name) && (alias.parent.empty() || scope_.ThroughBridge(alias))) {
					parts.push_back(row.Text(i));
				}
			}
			return parts.empty() ? std::string() : CompositeKey(parts);
		}
		size_t extra = part.frame.key_aliases.size() + part.frame.values.size();
		for (size_t i = 0; i < family.keys.size(); i++) {
			parts.push_back(row.Text(extra + i));
		}
		return CompositeKey(parts);
	}

	// The key columns of a keyed family: each key names an alias or its concept (its key), or a
	// property of one of the family's aliases (its value).
	void AddKeyColumns(const ConstraintFamily &family, Part &part) {
		SqlWriter sql(scope_);
		for (const auto &key : family.keys) {
			std::string found;
			for (const auto &alias_name : part.outer) {
				const Alias &alias = scope_.Get(alias_name);
				if (Lower(alias.name) == Lower(key) || Lower(alias.concept_name) == Lower(key) ||
				    (!alias.derived.empty() && Lower(alias.derived_property) == Lower(key))) {
					found = KeyText(alias);
					break;
				}
			}
			if (found.empty()) {
				for (const auto &alias_name : part.outer) {
					const Alias &alias = scope_.Get(alias_name);
					if (scope_.PropertyColumn(alias.concept_name, key)) {
						found = sql.Column(alias_name, key);
						break;
					}
				}
			}
			if (found.empty()) {
				Refuse("constraint " + family.name + " is keyed by '" + key +
				       "', which names neither a concept of the constraint nor one of its properties");
			}
			part.frame.extra_text.push_back(found);
		}
	}

	void GroundConstraint(const ConstraintFamily &family) {
		grounding_ = "constraint " + family.name;
		ConstraintRows out;
		out.family = &family;
		switch (family.kind) {
		case ConstraintKind::Comparison:
		case ConstraintKind::Implies: {
			std::vector<const Node *> exprs;
			if (family.kind == ConstraintKind::Implies) {
				if (family.expr.children.size() != 2) {
					Refuse("constraint " + family.name + ": an implication has two sides");
				}
				exprs = {&family.expr.children[0], &family.expr.children[1]};
			} else {
				exprs = {&family.expr};
			}
			Part part = PreparePart(exprs, family.filters);
			AddKeyColumns(family, part);
			EachBinding(part, [&](const Rows *row, RowResolver *resolve, const NodeResolver &aggregates) {
				Instance instance;
				instance.first_row = model.NumRows();
				if (family.kind == ConstraintKind::Comparison) {
					GroundedRow grounded = GroundComparison(family.expr, std::ref(*resolve), aggregates);
					if (resolve->missing) {
						return;
					}
					if (!grounded.ok) {
						if (grounded.null.alias) {
							RefuseNull(grounding_, grounded.null, *resolve);
						}
						Refuse("constraint " + family.name + ": " + grounded.error);
					}
					model.AddRow(std::move(grounded.terms), grounded.lower, grounded.upper);
				} else {
					GroundImplication(family, *resolve, aggregates);
					if (resolve->missing) {
						return;
					}
				}
				instance.end_row = model.NumRows();
				instance.key = InstanceKey(family, part, *row);
				out.instances.push_back(std::move(instance));
				instances_++;
			});
			break;
		}
		case ConstraintKind::AllDifferent:
			GroundAllDifferent(family, out);
			break;
		case ConstraintKind::Sos1:
		case ConstraintKind::Sos2:
			GroundSos(family, out);
			break;
		}
		constraints.push_back(std::move(out));
		pending_ = 0;
	}

	void GroundImplication(const ConstraintFamily &family, RowResolver &resolve, const NodeResolver &aggregates) {
		const Node &antecedent = family.expr.children[0];
		if (antecedent.type != NodeType::BINARY_OPERATOR || (antecedent.name != "=" && antecedent.name != "==")) {
			Refuse("constraint " + family.name + ": the antecedent of an implication must be an equality");
		}
		GroundedRow when = GroundComparison(antecedent, std::ref(resolve), aggregates);
		GroundedRow then = GroundComparison(family.expr.children[1], std::ref(resolve), aggregates);
		if (resolve.missing) {
			return;
		}
		for (const GroundedRow *side : {&when, &then}) {
			if (!side->ok && side->null.alias) {
				RefuseNull(grounding_, side->null, resolve);
			}
			if (!side->ok) {
				Refuse("constraint " + family.name + ": " + side->error);
			}
		}
		if (when.terms.size() != 1 || when.terms[0].coefficient == 0.0) {
			Refuse("constraint " + family.name + ": the antecedent of an implication must test one 0/1 variable");
		}
		double value = when.lower / when.terms[0].coefficient;
		MarkerResult added = AddImplication(model, when.terms[0].column, value, then.terms, then.lower, then.upper);
		if (!added.ok) {
			Refuse("constraint " + family.name + ": " + added.error);
		}
	}

	void GroundAllDifferent(const ConstraintFamily &family, ConstraintRows &out) {
		const Node &node = family.expr;
		if (node.children.empty() || node.children[0].type != NodeType::COLUMN) {
			Refuse("constraint " + family.name + ": all_different takes a decision property");
		}
		const Node &value = node.children[0];
		if (!IsDecision(value.value, value.name)) {
			Refuse("constraint " + family.name + ": '" + value.value + "." + value.name + "' is not a decision variable");
		}
		std::set<std::string> used {value.value};
		std::vector<const Node *> filters;
		std::vector<std::string> per;
		AddFilters(node, used, filters);
		for (const auto &alias : PerAliases(node)) {
			per.push_back(alias);
			used.insert(alias);
		}
		for (const auto &filter : family.filters) {
			CollectAliases(filter, used, true);
			filters.push_back(&filter);
		}
		used = scope_.Closure(used);
		Frame frame;
		for (const auto &alias : per) {
			frame.AddKey(alias);
		}
		frame.AddKey(value.value);
		SqlWriter sql(scope_);
		std::vector<std::string> order = per;
		order.push_back(value.value);
		std::string text = Select(frame, sql, used, filters, order);
		std::map<std::string, std::vector<int>> groups;
		std::vector<std::string> group_order;
		RunSelect(con_, text, sql.params, [&](const Rows &row) {
			std::vector<std::string> parts;
			for (size_t i = 0; i < per.size(); i++) {
				parts.push_back(row.Text(i));
			}
			std::string key = parts.empty() ? std::string() : CompositeKey(parts);
			int column = DecisionColumn(value.value, value.name, row.Text(frame.key_index.at(value.value)));
			if (column < 0) {
				return;
			}
			auto &columns = groups[key];
			if (columns.empty()) {
				group_order.push_back(key);
			}
			if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
				columns.push_back(column);
			}
		});
		for (const auto &key : group_order) {
			Instance instance;
			instance.key = key;
			instance.first_row = model.NumRows();
			MarkerResult added = AddAllDifferent(model, groups[key]);
			if (!added.ok) {
				Refuse("constraint " + family.name + ": " + added.error);
			}
			instance.end_row = model.NumRows();
			out.instances.push_back(instance);
			instances_++;
			Account();
		}
	}

	void GroundSos(const ConstraintFamily &family, ConstraintRows &out) {
		const Node &node = family.expr;
		if (node.children.size() != 1 || node.children[0].type != NodeType::COLUMN) {
			Refuse("constraint " + family.name + ": a special ordered set takes one decision property");
		}
		const Node &value = node.children[0];
		const Alias &alias = scope_.Get(value.value);
		std::vector<const VariableColumns *> matching;
		for (const auto &v : variables) {
			if (v.family->concept_name == alias.concept_name && v.family->property == value.name) {
				matching.push_back(&v);
			}
		}
		for (const VariableColumns *match : matching) {
			const VariableColumns &v = *match;
			// The family's columns are in the order of the base concept's key.
			Instance instance;
			instance.key = matching.size() > 1 ? v.family->name : std::string();
			instance.first_row = model.NumRows();
			MarkerResult added =
			    family.kind == ConstraintKind::Sos1 ? AddSos1(model, v.columns) : AddSos2(model, v.columns);
			if (!added.ok) {
				Refuse("constraint " + family.name + ": " + added.error);
			}
			instance.end_row = model.NumRows();
			out.instances.push_back(instance);
			instances_++;
			Account();
		}
		if (matching.empty()) {
			Refuse("constraint " + family.name + ": '" + value.value + "." + value.name + "' is not a decision variable");
		}
	}

	// ---- objective

	void GroundObjective(const Objective &objective) {
		grounding_ = "the objective";
		model.maximize = objective.maximize;
		Part part = PreparePart({&objective.expr}, objective.filters);
		std::vector<double> cost(model.NumColumns(), 0.0);
		double offset = 0.0;
		EachBinding(part, [&](const Rows *, RowResolver *resolve, const NodeResolver &aggregates) {
			GroundedExpr grounded = GroundLinear(objective.expr, std::ref(*resolve), aggregates);
			if (resolve->missing) {
				return;
			}
			if (!grounded.ok) {
				if (grounded.null.alias) {
					RefuseNull(grounding_, grounded.null, *resolve);
				}
				Refuse("the objective: " + grounded.error);
			}
			for (const auto &term : grounded.expr.terms) {
				cost[term.column] += term.coefficient;
			}
			offset += grounded.expr.constant;
		});
		for (size_t i = 0; i < cost.size(); i++) {
			model.col_cost[i] = cost[i];
		}
		model.objective_offset = offset;
		pending_ = 0;
	}

	// A NULL data value read by a term that has every decision it reads (or none): the term has no value.
	// (A term whose decision has no variable is dropped before its data is looked at.) Named by
	// the concept and property, and by the key of the entity whose value is missing: the row's
	// own key where the binding reads it, else the key of the decision the term multiplies.
	[[noreturn]] void RefuseNull(const std::string &what, const NullValue &null, const RowResolver &resolve) const {
		const Alias &alias = scope_.Get(*null.alias);
		std::string property = alias.concept_name + "." + *null.property;
		std::string key;
		bool own_key = false;
		auto keyed = resolve.frame.key_index.find(*null.alias);
		if (keyed != resolve.frame.key_index.end() && resolve.row.Valid(keyed->second)) {
			key = resolve.row.Text(keyed->second);
			own_key = true;
		}
		std::string decision_concept;
		if (!own_key && resolve.last_decision >= 0) {
			for (const auto &v : variables) {
				auto at = std::find(v.columns.begin(), v.columns.end(), resolve.last_decision);
				if (at != v.columns.end()) {
					key = v.keys[static_cast<size_t>(at - v.columns.begin())];
					decision_concept = v.family->concept_name;
					break;
				}
			}
		}
		std::string entity;
		if (own_key || decision_concept == alias.concept_name) {
			entity = " for the " + alias.concept_name + " whose key is '" + key + "'";
		} else if (!decision_concept.empty()) {
			entity = " in the term of the " + decision_concept + " whose key is '" + key + "'";
		}
		Refuse(what + " reads " + property + ", which " + error_kinds::kProblemDataNull.marker + entity +
		       ": a term with a NULL value has no meaning (only a term whose decision variable the row lacks is "
		       "left out). Give it a value, or leave such rows out: state the constraint over the rows that have "
		       "one, as in m.where(" + property + ").require(...), or sum only those, as in sum(...).where(" +
		       property + ").");
	}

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

// ---- the table function

struct BindData {
	std::shared_ptr<DatabaseState> db;
	bool nested = false;
	// memory_limit of the calling connection's database, read at bind.
	MemoryBudget budget;
	std::string problem;
	bool conflict = false;
	int32_t solution_limit = 1;
	double time_limit_sec = kInfinity;
	// Set: the rows are kept under this token and only the summary rows are returned.
	std::optional<std::string> keep;
};

struct ScanState {
	SolveRows solve;
	size_t next = 0;
};

// The rows a kept solve returns: the outcome rows and the number of solutions.
SolveRows SummaryRows(const SolveRows &solve) {
	SolveRows out;
	out.status = solve.status;
	for (const auto &row : solve.rows) {
		if (!row.name) {
			out.rows.push_back(row);
		}
	}
	out.rows.push_back({"solutions", nullptr, "", static_cast<double>(solve.solutions), std::nullopt,
	                    std::nullopt, nullptr, std::nullopt});
	return out;
}

// A zero HiGHS reports as -0.0 (a negated or scaled zero) is written as 0.0.
double UnsignedZero(double value) {
	return value == 0.0 ? 0.0 : value;
}

std::optional<double> Finite(double value) {
	return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

SolveRows RunSolve(const BindData &bind) {
	ProblemReadResult read = ReadProblem(bind.problem);
	if (!read.ok) {
		Refuse("the problem text is malformed: " + read.error);
	}
	catalog::CatalogSnapshot snapshot = bind.db->catalog->Snapshot();
	auto lease = bind.db->pool.Acquire(bind.nested);
	Grounder grounder(lease.Get(), snapshot, read.problem, bind.budget);
	grounder.Run();
	bind.budget.Require(grounder.HeldBytes() + grounder.model.SolveBytes(),
	                    "vesk_solve_prescriptive: solving the grounded problem (" +
	                        std::to_string(grounder.model.NumColumns()) + " variables, " +
	                        std::to_string(grounder.model.NumRows()) + " rows, " +
	                        std::to_string(grounder.model.num_terms) + " terms)");
	SolveOptions options;
	options.conflict = bind.conflict;
	options.solution_limit = bind.solution_limit;
	options.time_limit_sec = bind.time_limit_sec;
	// Every outcome of HiGHS is a status with its rows, a failure included (the status ERROR, its
	// message in the key of the status row): the caller records it like any other.
	SolveResult result = Solve(grounder.model, options);
	// The rows returned: one per variable and solution, one per constraint instance.
	uint64_t result_rows = static_cast<uint64_t>(grounder.model.NumColumns()) * result.solutions.size();
	for (const auto &c : grounder.constraints) {
		result_rows += c.instances.size();
	}
	bind.budget.Require(grounder.HeldBytes() + result_rows * (sizeof(ResultRow) + Grounder::kKeyBytes),
	                    "vesk_solve_prescriptive: the " + std::to_string(result_rows) + " result rows");
	SolveRows out;
	out.status = result.status;
	out.solutions = result.solutions.size();
	auto &rows = out.rows;
	rows.reserve(result_rows + 3);
	bool solved = !result.solutions.empty();
	rows.push_back({"status", nullptr, result.message, solved ? Finite(UnsignedZero(result.objective)) : std::nullopt,
	                result.conflict_found ? 1 : 0, std::nullopt, nullptr, std::nullopt});
	rows.push_back({"mip_gap", nullptr, "", solved ? Finite(result.mip_gap) : std::nullopt, std::nullopt,
	                std::nullopt, nullptr, std::nullopt});
	rows.push_back({"solve_time", nullptr, "", result.solve_time_sec, std::nullopt, std::nullopt, nullptr,
	                std::nullopt});
	std::vector<const std::string *> variable_names;
	for (const auto &v : grounder.variables) {
		out.names.push_back(v.family->name);
		variable_names.push_back(&out.names.back());
	}
	for (size_t s = 0; s < result.solutions.size(); s++) {
		const auto &values = result.solutions[s];
		// The grounder's keys are not read again after the rows of the last solution take them.
		bool last = s + 1 == result.solutions.size();
		for (size_t f = 0; f < grounder.variables.size(); f++) {
			auto &v = grounder.variables[f];
			for (size_t i = 0; i < v.keys.size(); i++) {
				int column = v.columns[i];
				ResultRow row {"variable", variable_names[f], last ? std::move(v.keys[i]) : v.keys[i],
				               UnsignedZero(values[column]), std::nullopt, std::nullopt, nullptr,
				               static_cast<int32_t>(s)};
				if (s == 0) {
					if (static_cast<size_t>(column) < result.reduced_cost.size()) {
						row.reduced_cost = Finite(UnsignedZero(result.reduced_cost[column]));
					}
					if (static_cast<size_t>(column) < result.basis_status.size()) {
						row.basis_status = result.basis_status[column];
					}
				}
				rows.push_back(std::move(row));
			}
		}
	}
	for (auto &c : grounder.constraints) {
		out.names.push_back(c.family->name);
		const std::string *name = &out.names.back();
		for (auto &instance : c.instances) {
			ResultRow row {"constraint", name, std::move(instance.key), std::nullopt, 0, std::nullopt, nullptr,
			               std::nullopt};
			bool comparison = c.family->kind == ConstraintKind::Comparison;
			if (comparison && result.has_duals && instance.end_row == instance.first_row + 1 &&
			    static_cast<size_t>(instance.first_row) < result.row_dual.size()) {
				row.value = Finite(UnsignedZero(result.row_dual[instance.first_row]));
			}
			if (result.conflict_found) {
				for (int r = instance.first_row; r < instance.end_row; r++) {
					if (static_cast<size_t>(r) < result.row_in_conflict.size() && result.row_in_conflict[r]) {
						row.in_conflict = 1;
					}
				}
			}
			rows.push_back(std::move(row));
		}
	}
	return out;
}

using table_function::SetNull;
using table_function::SetOptional;
using table_function::SetText;

// A text of at most 12 bytes lives inside DuckDB's string record itself, so it is written there in
// place: a call per cell that copies and checks it costs more than the rest of a row. The texts
// here are keys DuckDB read, keys joined from those, names and fixed words, all valid UTF-8.
void SetShortText(duckdb_vector vector, idx_t row, std::string_view text) {
	constexpr size_t kInlined = sizeof(duckdb_string_t::value.inlined.inlined);
	if (text.size() > kInlined) {
		SetText(vector, row, text);
		return;
	}
	auto *cell = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector)) + row;
	std::memset(cell, 0, sizeof(*cell));
	cell->value.inlined.length = static_cast<uint32_t>(text.size());
	std::memcpy(cell->value.inlined.inlined, text.data(), text.size());
}

// A basis status is a fixed word or NULL.
void SetWord(duckdb_vector vector, idx_t row, const char *word) {
	if (word) {
		SetShortText(vector, row, word);
	} else {
		SetNull(vector, row);
	}
}

// What a result column of the two table functions holds.
enum class Field { ElementType, Name, Key, Value, InConflict, Status, ReducedCost, BasisStatus, SolIndex, Position };

struct Column {
	const char *name;
	duckdb_type type;
};

// The column of each field, in the order of Field.
const Column kFieldColumns[] = {
    {"element_type", DUCKDB_TYPE_VARCHAR}, {"name", DUCKDB_TYPE_VARCHAR},         {"key", DUCKDB_TYPE_VARCHAR},
    {"value", DUCKDB_TYPE_DOUBLE},         {"in_conflict", DUCKDB_TYPE_INTEGER},  {"status", DUCKDB_TYPE_VARCHAR},
    {"reduced_cost", DUCKDB_TYPE_DOUBLE},  {"basis_status", DUCKDB_TYPE_VARCHAR}, {"sol_index", DUCKDB_TYPE_INTEGER},
    {"position", DUCKDB_TYPE_BIGINT}};

// The result columns of vesk_solve_prescriptive and of vesk_solve_rows.
const Field kColumns[] = {Field::ElementType, Field::Name,        Field::Key,         Field::Value,   Field::InConflict,
                          Field::Status,      Field::ReducedCost, Field::BasisStatus, Field::SolIndex};
const Field kKeptColumns[] = {Field::SolIndex,    Field::Key,         Field::Value,      Field::InConflict,
                              Field::Status,      Field::ReducedCost, Field::BasisStatus, Field::Position};

void AddColumns(BindInput &input, const Field *fields, size_t count) {
	for (size_t i = 0; i < count; i++) {
		const Column &column = kFieldColumns[static_cast<size_t>(fields[i])];
		input.AddColumn(column.name, column.type);
	}
}

// Writes `field` of the row at `position` into row `at` of `v`. The outcome rows have no name and
// no key.
void WriteCell(duckdb_vector v, Field field, idx_t at, const SolveRows &solve, size_t position) {
	const ResultRow &row = solve.rows[position];
	switch (field) {
	case Field::ElementType:
		SetShortText(v, at, row.element_type);
		break;
	case Field::Name:
	case Field::Key:
		if (!row.name) {
			SetNull(v, at);
		} else {
			SetShortText(v, at, field == Field::Name ? std::string_view(*row.name) : std::string_view(row.key));
		}
		break;
	case Field::Value:
		SetOptional<double>(v, at, row.value);
		break;
	case Field::InConflict:
		SetOptional<int32_t>(v, at, row.in_conflict);
		break;
	case Field::Status:
		SetShortText(v, at, solve.status);
		break;
	case Field::ReducedCost:
		SetOptional<double>(v, at, row.reduced_cost);
		break;
	case Field::BasisStatus:
		SetWord(v, at, row.basis_status);
		break;
	case Field::SolIndex:
		SetOptional<int32_t>(v, at, row.sol_index);
		break;
	case Field::Position:
		static_cast<int64_t *>(duckdb_vector_get_data(v))[at] = static_cast<int64_t>(position);
		break;
	}
}

// The positional arguments and the named time_limit_sec and keep, checked.
void ReadArguments(BindInput &input, BindData &data) {
	handles::Value problem = input.Parameter(0);
	handles::Value conflict = input.Parameter(1);
	handles::Value limit = input.Parameter(2);
	bool nulls = problem.IsNull() || conflict.IsNull() || limit.IsNull();
	if (!nulls) {
		data.problem = problem.Text();
		data.conflict = duckdb_get_bool(conflict.Get());
		data.solution_limit = duckdb_get_int32(limit.Get());
	}
	if (nulls) {
		Refuse("the problem, the conflict flag and the solution limit must not be NULL");
	}
	if (data.solution_limit < 1) {
		Refuse("solution_limit must be at least 1, got " + std::to_string(data.solution_limit));
	}
	handles::Value time_limit = input.Named("time_limit_sec");
	if (time_limit) {
		bool null_limit = time_limit.IsNull();
		double seconds = null_limit ? kInfinity : duckdb_get_double(time_limit.Get());
		if (!null_limit && !(seconds > 0)) {
			Refuse("time_limit_sec must be a positive number of seconds");
		}
		data.time_limit_sec = seconds;
	}
	handles::Value keep = input.Named("keep");
	if (keep) {
		if (!keep.IsNull()) {
			data.keep = keep.Text();
		}
		if (data.keep && data.keep->empty()) {
			Refuse("keep must name a token");
		}
	}
}

struct SolveTable {
	static constexpr const char *kName = "vesk_solve_prescriptive";

	static std::unique_ptr<BindData> Bind(std::weak_ptr<DatabaseState> &db, BindInput &input) {
		auto data = std::make_unique<BindData>();
		TableCaller caller = ReadTableCaller(db, input);
		data->db = std::move(caller.db);
		data->nested = caller.nested;
		data->budget = caller.budget;
		ReadArguments(input, *data);
		AddColumns(input, kColumns, std::size(kColumns));
		return data;
	}

	static std::unique_ptr<ScanState> Init(BindData &bind, InitInput &) {
		auto state = std::make_unique<ScanState>();
		state->solve = RunSolve(bind);
		if (bind.keep) {
			SolveRows summary = SummaryRows(state->solve);
			auto kept = std::make_shared<SolveRows>(std::move(state->solve));
			kept->IndexPositions();
			state->solve = std::move(summary);
			if (!bind.db->kept_solves->Keep(*bind.keep, std::move(kept))) {
				Refuse("the token '" + *bind.keep + "' already holds the rows of a solve");
			}
		}
		return state;
	}

	static idx_t Scan(BindData &, ScanState &state, Output &output) {
		table_function::Chunk chunk = table_function::NextChunk(state.next, state.solve.rows.size(), output.Capacity());
		for (idx_t c = 0; c < std::size(kColumns); c++) {
			duckdb_vector v = output.Vector(c);
			for (idx_t at = 0; at < chunk.count; at++) {
				WriteCell(v, kColumns[c], at, state.solve, chunk.first + at);
			}
		}
		return chunk.count;
	}
};

// ---- reading kept rows: vesk_solve_rows(token, element_type, name, last_of_key => false)

struct KeptBindData {
	std::shared_ptr<const SolveRows> solve;
	const std::vector<size_t> *rows = nullptr; // positions of the matching rows, in row order
	// With last_of_key: the positions of the last row of each key, in row order (`rows` points here).
	std::vector<size_t> last_of_key;
};

// The positions of the last row of each key among `rows`, in row order: a constraint instance
// grounded twice under one key is reported once, by its last row, as the write-back stores it.
std::vector<size_t> LastOfKey(const SolveRows &solve, const std::vector<size_t> &rows) {
	std::vector<size_t> out;
	std::unordered_set<std::string_view> seen;
	seen.reserve(rows.size());
	for (auto at = rows.rbegin(); at != rows.rend(); ++at) {
		if (seen.insert(solve.rows[*at].key).second) {
			out.push_back(*at);
		}
	}
	std::reverse(out.begin(), out.end());
	return out;
}

struct KeptScanState {
	size_t next = 0;
	std::vector<idx_t> columns; // the result columns the statement reads, in output order
};

struct KeptRowsTable {
	static constexpr const char *kName = "vesk_solve_rows";

	static std::unique_ptr<KeptBindData> Bind(std::weak_ptr<DatabaseState> &weak, BindInput &input) {
		auto db = LiveState(weak);
		auto token = input.Text(0);
		auto type = input.Text(1);
		auto name = input.Text(2);
		if (!token || !type || !name) {
			throw Error("vesk_solve_rows: the token, the element type and the name must not be NULL");
		}
		auto data = std::make_unique<KeptBindData>();
		data->solve = db->kept_solves->Find(*token);
		if (!data->solve) {
			throw Error("vesk_solve_rows: no solve rows are kept under the token '" + *token + "'");
		}
		static const std::vector<size_t> none;
		auto found = data->solve->positions.find({*type, *name});
		data->rows = found == data->solve->positions.end() ? &none : &found->second;
		handles::Value last = input.Named("last_of_key");
		if (last && !last.IsNull() && duckdb_get_bool(last.Get())) {
			data->last_of_key = LastOfKey(*data->solve, *data->rows);
			data->rows = &data->last_of_key;
		}
		AddColumns(input, kKeptColumns, std::size(kKeptColumns));
		input.SetCardinality(data->rows->size(), true);
		return data;
	}

	static std::unique_ptr<KeptScanState> Init(KeptBindData &, InitInput &input) {
		auto state = std::make_unique<KeptScanState>();
		state->columns = input.Columns();
		return state;
	}

	static idx_t Scan(KeptBindData &bind, KeptScanState &state, Output &output) {
		table_function::Chunk chunk = table_function::NextChunk(state.next, bind.rows->size(), output.Capacity());
		// Only the columns the statement reads are written (projection pushdown).
		for (size_t out = 0; out < state.columns.size(); out++) {
			if (state.columns[out] >= std::size(kKeptColumns)) {
				continue; // not a column of the result (a row id): nothing to write
			}
			duckdb_vector v = output.Vector(out);
			Field field = kKeptColumns[state.columns[out]];
			for (idx_t at = 0; at < chunk.count; at++) {
				WriteCell(v, field, at, *bind.solve, (*bind.rows)[chunk.first + at]);
			}
		}
		return chunk.count;
	}
};

// A VARCHAR input vector of a scalar function, read in place.
struct TextColumn {
	explicit TextColumn(duckdb_vector vector)
	    : strings(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))),
	      validity(duckdb_vector_get_validity(vector)) {
	}
	bool Valid(idx_t row) const {
		return !validity || duckdb_validity_row_is_valid(validity, row);
	}
	std::string_view Text(idx_t row) const {
		return std::string_view(duckdb_string_t_data(&strings[row]), duckdb_string_t_length(strings[row]));
	}
	duckdb_string_t *strings;
	uint64_t *validity;
};

// Whether two texts are the same, first by their bytes' address: a statement's constant reaches
// every row as the same record.
bool SameText(const duckdb_string_t &a, const duckdb_string_t &b) {
	return std::memcmp(&a, &b, sizeof(a)) == 0 ||
	       std::string_view(duckdb_string_t_data(const_cast<duckdb_string_t *>(&a)), duckdb_string_t_length(a)) ==
	           std::string_view(duckdb_string_t_data(const_cast<duckdb_string_t *>(&b)), duckdb_string_t_length(b));
}

// vesk_solve_value(token, name, key): the value of variable `name` at `key` in the first solution
// of the solve kept under `token`; NULL for a key without one (and for a NULL key). The
// write-back's UPDATE asks it for every row of a concept table, in place of a join of the table
// with the solution table on the key's text. An integer key (BIGINT, which DuckDB widens the
// smaller integers to, or UBIGINT) is compared by its decimal digits, as the grounding wrote the
// keys it read (and as DuckDB casts an integer to VARCHAR).
enum class KeyKind { Text, Signed, Unsigned };

template <KeyKind kKey>
void FirstSolutionValues(const CallContext &context, duckdb_data_chunk input, duckdb_vector output) {
	idx_t count = duckdb_data_chunk_get_size(input);
	TextColumn tokens(duckdb_data_chunk_get_vector(input, 0));
	TextColumn names(duckdb_data_chunk_get_vector(input, 1));
	duckdb_vector key_vector = duckdb_data_chunk_get_vector(input, 2);
	TextColumn keys(key_vector);
	const void *integers = duckdb_vector_get_data(key_vector);
	std::string text;
	auto *values = static_cast<double *>(duckdb_vector_get_data(output));
	duckdb_vector_ensure_validity_writable(output);
	uint64_t *valid = duckdb_vector_get_validity(output);
	std::shared_ptr<const SolveRows> solve;
	const FirstSolutionRows *first = nullptr;
	idx_t asked = 0; // the row whose token and name `first` answers
	// The position guessed for the next key, kept across the chunks a thread scans in turn.
	thread_local const FirstSolutionRows *guessed_in = nullptr;
	thread_local size_t guess = 0;
	size_t next = guess;
	for (idx_t row = 0; row < count; row++) {
		if (!tokens.Valid(row) || !names.Valid(row)) {
			throw Error("vesk_solve_value: the token and the name must not be NULL");
		}
		if (!first || !SameText(tokens.strings[row], tokens.strings[asked]) ||
		    !SameText(names.strings[row], names.strings[asked])) {
			std::string token(tokens.Text(row));
			solve = context.db->kept_solves->Find(token);
			if (!solve) {
				throw Error("vesk_solve_value: no solve rows are kept under the token '" + token + "'");
			}
			first = &solve->FirstSolution(std::string(names.Text(row)));
			asked = row;
			if (guessed_in != first) {
				guessed_in = first;
				next = 0;
			}
		}
		const ResultRow *found = nullptr;
		if (keys.Valid(row)) {
			if constexpr (kKey == KeyKind::Signed) {
				found = first->Find(static_cast<const int64_t *>(integers)[row], next, text);
			} else if constexpr (kKey == KeyKind::Unsigned) {
				uint64_t key = static_cast<const uint64_t *>(integers)[row];
				if (key <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
					found = first->Find(static_cast<int64_t>(key), next, text);
				} else {
					char buffer[24];
					auto done = std::to_chars(buffer, buffer + sizeof(buffer), key);
					found = first->Find(std::string_view(buffer, static_cast<size_t>(done.ptr - buffer)), next);
				}
			} else {
				found = first->Find(keys.Text(row), next);
			}
		}
		if (found && found->value) {
			values[row] = *found->value;
		} else {
			duckdb_validity_set_row_invalid(valid, row);
		}
	}
	guess = next;
}

void RegisterKeptRows(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	Signature signature;
	for (int i = 0; i < 3; i++) {
		signature.Parameter(DUCKDB_TYPE_VARCHAR);
	}
	signature.Named("last_of_key", DUCKDB_TYPE_BOOLEAN);
	signature.ProjectionPushdown();
	Table<KeptRowsTable>::Register(con, signature, std::make_unique<std::weak_ptr<DatabaseState>>(db));
	ScalarFunctionSpec release;
	release.name = "vesk_solve_release";
	release.parameters = {{"token", SqlType::Varchar}};
	release.return_type = SqlType::Boolean;
	release.usable_after_release = true;
	release.callback = [](const CallContext &context, const RowArgs &args) -> ScalarValue {
		return context.db && context.db->kept_solves &&
		       context.db->kept_solves->Release(args.PresentText(0));
	};
	RegisterScalarFunction(con, db, std::move(release));
	const std::pair<SqlType, VectorCallback> keys[] = {{SqlType::Varchar, FirstSolutionValues<KeyKind::Text>},
	                                                  {SqlType::BigInt, FirstSolutionValues<KeyKind::Signed>},
	                                                  {SqlType::UBigInt, FirstSolutionValues<KeyKind::Unsigned>}};
	std::vector<ScalarFunctionSpec> value(std::size(keys));
	for (size_t k = 0; k < std::size(keys); k++) {
		ScalarFunctionSpec &spec = value[k];
		spec.name = "vesk_solve_value";
		spec.parameters = {{"token", SqlType::Varchar}, {"name", SqlType::Varchar}, {"key", keys[k].first}};
		spec.return_type = SqlType::Double;
		spec.reads_session = false;
		spec.callback = [](const CallContext &, const RowArgs &) -> ScalarValue {
			throw Error("vesk_solve_value: internal error: a row was asked for alone");
		};
		spec.vector_callback = keys[k].second;
	}
	RegisterScalarFunctionSet(con, db, std::move(value));
}

} // namespace

void RegisterSolveTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	Signature signature;
	signature.Parameter(DUCKDB_TYPE_VARCHAR).Parameter(DUCKDB_TYPE_BOOLEAN).Parameter(DUCKDB_TYPE_INTEGER);
	signature.Named("time_limit_sec", DUCKDB_TYPE_DOUBLE).Named("keep", DUCKDB_TYPE_VARCHAR);
	Table<SolveTable>::Register(con, signature, std::make_unique<std::weak_ptr<DatabaseState>>(db));
	RegisterKeptRows(con, db);
}

} // namespace solver
} // namespace vesk
