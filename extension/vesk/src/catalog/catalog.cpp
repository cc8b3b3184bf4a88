#include "catalog.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include <cstdio>
#include <optional>

namespace vesk {
namespace catalog {

namespace {

// The entry named `name` of the concept or of its parents, breadth first (nearest first); the walk
// stops after 64 concepts, so a circle of parents cannot hold it.
template <class Entry>
const Entry *FindInherited(const CatalogSnapshot &snapshot, const std::map<NamePair, Entry> &entries,
                           const std::string &concept_name, const std::string &name) {
	std::vector<std::string> pending {concept_name};
	for (size_t i = 0; i < pending.size() && i < 64; i++) {
		auto found = entries.find({pending[i], name});
		if (found != entries.end()) {
			return &found->second;
		}
		auto entry = snapshot.concepts.find(pending[i]);
		if (entry != snapshot.concepts.end()) {
			pending.insert(pending.end(), entry->second.parents.begin(), entry->second.parents.end());
		}
	}
	return nullptr;
}

} // namespace

std::optional<std::string> InheritedPropertyColumn(const CatalogSnapshot &snapshot, const std::string &concept_name,
                                                   const std::string &property) {
	const std::string *column = FindInherited(snapshot, snapshot.properties, concept_name, property);
	return column ? std::optional<std::string>(*column) : std::nullopt;
}

const RelationshipEntry *InheritedRelationship(const CatalogSnapshot &snapshot, const std::string &concept_name,
                                               const std::string &name) {
	return FindInherited(snapshot, snapshot.relationships, concept_name, name);
}

std::vector<std::string> SplitNameList(const std::string &text) {
	std::vector<std::string> names;
	if (text.empty()) {
		return names;
	}
	size_t start = 0;
	while (true) {
		size_t comma = text.find(',', start);
		std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (name.empty()) {
			throw std::invalid_argument("holds an empty name in the list \"" + text + "\"");
		}
		names.push_back(std::move(name));
		if (comma == std::string::npos) {
			return names;
		}
		start = comma + 1;
	}
}

namespace {

void AppendJsonString(std::string &out, const std::string &text) {
	out += '"';
	for (unsigned char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		default:
			if (c < 0x20) {
				char escaped[8];
				std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
				out += escaped;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	out += '"';
}

} // namespace

std::string ToJsonObject(const std::map<std::string, std::string> &entries) {
	std::string out = "{";
	bool first = true;
	for (auto &entry : entries) {
		if (!first) {
			out += ", ";
		}
		first = false;
		AppendJsonString(out, entry.first);
		out += ": ";
		AppendJsonString(out, entry.second);
	}
	out += "}";
	return out;
}

void Catalog::Clear() {
	std::lock_guard<std::mutex> guard(mutex_);
	auto foreign_keys = std::move(state_.foreign_keys);
	state_ = CatalogSnapshot();
	state_.foreign_keys = std::move(foreign_keys);
}

void Catalog::RegisterConcept(const std::string &name, ConceptEntry entry) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.concepts[name] = std::move(entry);
}

void Catalog::MarkConceptSynthetic(const std::string &name) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.synthetic_concepts.insert(name);
}

void Catalog::MarkIdentityChecked(const std::string &name) {
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = state_.concepts.find(name);
	if (it != state_.concepts.end()) {
		it->second.identity_checked = true;
	}
}

void Catalog::MarkPrimaryKeyUnheld(const std::string &name) {
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = state_.concepts.find(name);
	if (it != state_.concepts.end()) {
		it->second.keys_are_primary_key = false;
	}
}

void Catalog::RegisterProperty(const std::string &concept_name, const std::string &property,
                               const std::string &column) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.properties[{concept_name, property}] = column;
}

void Catalog::RegisterRelationship(const std::string &concept_name, const std::string &name,
                                   RelationshipEntry entry) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.relationships[{concept_name, name}] = std::move(entry);
}

void Catalog::RegisterRelationshipProperty(const std::string &relationship, const std::string &word) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.relationship_properties.insert({relationship, word});
}

void Catalog::RegisterView(const std::string &name, const std::string &sql) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.views[name] = sql;
}

void Catalog::RegisterConstraint(const std::string &name, const std::string &sql) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.constraints[name] = sql;
}

void Catalog::RegisterForeignKey(const std::string &table, const std::string &column, ForeignKeyEntry entry) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.foreign_keys[{table, column}] = std::move(entry);
}

void Catalog::RegisterDatalogRule(const std::string &name, const std::string &text) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.datalog_rules[name] = text;
}

void Catalog::ReplaceDatalogRules(std::map<std::string, std::string> rules) {
	std::lock_guard<std::mutex> guard(mutex_);
	state_.datalog_rules = std::move(rules);
}

std::map<std::string, std::string> Catalog::Constraints() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return state_.constraints;
}

CatalogSnapshot Catalog::Snapshot() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return state_;
}

namespace {

constexpr const char *kFk = "vesk_register_fk: ";

// A column as the database names it, with the schema of its table.
struct ResolvedColumn {
	std::string schema;
	std::string table;
	std::string column;
	bool nullable = true;

	std::string QualifiedTable() const {
		return QuoteIdentifier(schema) + "." + QuoteIdentifier(table);
	}
};

// Finds a table (or view) column the way an unqualified SQL name would: names compare without
// regard to case, the main schema first. Throws ForeignKeyRefused when there is none.
ResolvedColumn ResolveColumn(const QueryRunner &run, const std::string &table, const std::string &column,
                             const char *role) {
	auto columns = run("SELECT schema_name, table_name, column_name, is_nullable FROM duckdb_columns() "
	                   "WHERE database_name = current_database() AND lower(table_name) = lower(" +
	                   QuoteLiteral(table) + ") AND lower(column_name) = lower(" + QuoteLiteral(column) +
	                   ") ORDER BY schema_name <> 'main', schema_name, table_name <> " + QuoteLiteral(table) +
	                   ", column_name <> " + QuoteLiteral(column) + " LIMIT 1");
	if (columns.empty() || !columns[0][0] || !columns[0][1] || !columns[0][2]) {
		// Only on the refusal path: say which of the two is missing.
		auto tables = run("SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() "
		                  "AND lower(table_name) = lower(" +
		                  QuoteLiteral(table) + ")");
		if (tables.empty() || !tables[0][0] || *tables[0][0] == "0") {
			throw ForeignKeyRefused(std::string(kFk) + role + " table \"" + table +
			                        "\" does not exist (among committed tables of the database)");
		}
		throw ForeignKeyRefused(std::string(kFk) + role + " table \"" + table + "\" has no column \"" + column +
		                        "\"");
	}
	ResolvedColumn resolved;
	resolved.schema = *columns[0][0];
	resolved.table = *columns[0][1];
	resolved.column = *columns[0][2];
	resolved.nullable = !columns[0][3] || *columns[0][3] != "false";
	return resolved;
}


// True when DuckDB itself enforces this key: a FOREIGN KEY constraint of the child column that
// references the parent column. Its data then needs no check.
// The condition on a row of duckdb_constraints() that it is a FOREIGN KEY of the child column
// referencing the parent column.
std::string DeclaredForeignKeyCondition(const ResolvedColumn &child, const ResolvedColumn &parent) {
	return "schema_name = " + QuoteLiteral(child.schema) + " AND table_name = " + QuoteLiteral(child.table) +
	       " AND constraint_type = 'FOREIGN KEY' AND len(constraint_column_names) = 1 "
	       "AND lower(constraint_column_names[1]) = lower(" +
	       QuoteLiteral(child.column) + ") AND lower(referenced_table) = lower(" + QuoteLiteral(parent.table) +
	       ") AND len(referenced_column_names) = 1 AND lower(referenced_column_names[1]) = lower(" +
	       QuoteLiteral(parent.column) + ")";
}

bool DeclaredForeignKey(const QueryRunner &run, const ResolvedColumn &child, const ResolvedColumn &parent) {
	auto rows = run("SELECT count(*) FROM duckdb_constraints() WHERE database_name = current_database() AND " +
	                DeclaredForeignKeyCondition(child, parent));
	return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
}

bool AnyRow(const QueryRunner &run, const std::string &sql) {
	return !run(sql).empty();
}

bool IsRangeType(const std::string &type) {
	static const std::set<std::string> kTypes = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",
	                                             "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT"};
	return kTypes.count(type) > 0;
}

std::string IntegerText(__int128 value) {
	if (value == 0) {
		return "0";
	}
	bool negative = value < 0;
	std::string digits;
	while (value != 0) {
		int digit = static_cast<int>(value % 10);
		digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
		value /= 10;
	}
	if (negative) {
		digits.push_back('-');
	}
	return std::string(digits.rbegin(), digits.rend());
}

bool ParseInteger(const std::optional<std::string> &text, __int128 &out) {
	if (!text || text->empty()) {
		return false;
	}
	size_t i = (*text)[0] == '-' ? 1 : 0;
	if (i == text->size()) {
		return false;
	}
	__int128 value = 0;
	for (; i < text->size(); i++) {
		char c = (*text)[i];
		if (c < '0' || c > '9') {
			return false;
		}
		value = value * 10 + (c - '0');
	}
	out = (*text)[0] == '-' ? -value : value;
	return true;
}

// Parent keys per step of the orphan search: a step's hash table holds at most about this many.
constexpr __int128 kParentKeysPerStep = 1 << 20;

// Looks for one child value without a parent row and stops at the first. An integer key is
// searched in ranges of the parent's key values, so that each anti-join builds a bounded hash
// table (and, where the tables are stored in key order, reads only the row groups of its range);
// other types take one anti-join.
bool HasOrphan(const QueryRunner &run, const ResolvedColumn &child, const ResolvedColumn &parent) {
	const std::string child_value = "c." + QuoteIdentifier(child.column);
	const std::string parent_value = "p." + QuoteIdentifier(parent.column);
	auto anti_join = [&]() {
		return "SELECT 1 FROM " + child.QualifiedTable() + " AS c WHERE " + child_value +
		       " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + parent.QualifiedTable() + " AS p WHERE " + parent_value + " = " +
		       child_value + ") LIMIT 1";
	};
	auto types = run("SELECT c.data_type, p.data_type FROM duckdb_columns() c, duckdb_columns() p "
	                 "WHERE c.database_name = current_database() AND c.schema_name = " +
	                 QuoteLiteral(child.schema) + " AND c.table_name = " + QuoteLiteral(child.table) +
	                 " AND c.column_name = " + QuoteLiteral(child.column) +
	                 " AND p.database_name = current_database() AND p.schema_name = " + QuoteLiteral(parent.schema) +
	                 " AND p.table_name = " + QuoteLiteral(parent.table) + " AND p.column_name = " +
	                 QuoteLiteral(parent.column));
	bool ranged = !types.empty() && types[0][0] && types[0][1] && IsRangeType(*types[0][0]) &&
	              IsRangeType(*types[0][1]);
	if (!ranged) {
		return AnyRow(run, anti_join());
	}
	auto bounds = run("SELECT CAST(min(" + parent_value + ") AS VARCHAR), CAST(max(" + parent_value +
	                  ") AS VARCHAR), count(" + parent_value + ") FROM " + parent.QualifiedTable() + " AS p");
	__int128 low = 0, high = 0, count = 0;
	if (bounds.empty() || !ParseInteger(bounds[0][2], count) || count == 0) {
		return AnyRow(run, "SELECT 1 FROM " + child.QualifiedTable() + " AS c WHERE " + child_value +
		                       " IS NOT NULL LIMIT 1");
	}
	if (!ParseInteger(bounds[0][0], low) || !ParseInteger(bounds[0][1], high)) {
		return AnyRow(run, anti_join());
	}
	if (AnyRow(run, "SELECT 1 FROM " + child.QualifiedTable() + " AS c WHERE " + child_value + " < " +
	                    IntegerText(low) + " OR " + child_value + " > " + IntegerText(high) + " LIMIT 1")) {
		return true;
	}
	__int128 steps = (count + kParentKeysPerStep - 1) / kParentKeysPerStep;
	__int128 width = (high - low) / steps + 1;
	for (__int128 first = low; first <= high; first += width) {
		__int128 last = first + width - 1 < high ? first + width - 1 : high;
		// The parent side carries the range too, so that its hash table holds this range's keys only.
		std::string sql = "SELECT 1 FROM " + child.QualifiedTable() + " AS c WHERE " + child_value + " BETWEEN " +
		                  IntegerText(first) + " AND " + IntegerText(last) + " AND NOT EXISTS (SELECT 1 FROM " +
		                  parent.QualifiedTable() + " AS p WHERE " + parent_value + " BETWEEN " + IntegerText(first) +
		                  " AND " + IntegerText(last) + " AND " + parent_value + " = " + child_value + ") LIMIT 1";
		if (AnyRow(run, sql)) {
			return true;
		}
	}
	return false;
}
} // namespace

std::string TableColumnsQuery(const std::string &table) {
	// The table name is one identifier, as the compiler writes it.
	return "SELECT name, CAST(pk AS VARCHAR), type FROM pragma_table_info(" + QuoteLiteral(QuoteIdentifier(table)) +
	       ")";
}

void NoteKeyColumns(const QueryRows &columns, ConceptEntry &entry) {
	auto lower = [](std::string text) {
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
		return text;
	};
	std::set<std::string> wanted;
	for (auto &key : entry.keys) {
		wanted.insert(lower(key));
	}
	std::set<std::string> primary;
	std::string type;
	for (auto &row : columns) {
		if (row.size() < 3 || !row[0]) {
			continue;
		}
		std::string name = lower(*row[0]);
		if (row[1] && *row[1] == "true") {
			primary.insert(name);
		}
		if (entry.keys.size() == 1 && name == *wanted.begin()) {
			type = row[2].value_or("");
		}
	}
	entry.keys_are_primary_key = !primary.empty() && primary == wanted;
	entry.key_type = type;
}

void NoteKeyColumns(const QueryRunner &run, ConceptEntry &entry) {
	QueryRows rows;
	try {
		rows = run(TableColumnsQuery(entry.table));
	} catch (const std::exception &) {
		rows.clear();
	}
	NoteKeyColumns(rows, entry);
}

namespace {

// The key's two columns, with the schema checks every use of the key needs.
struct ResolvedKey {
	ResolvedColumn child;
	ResolvedColumn parent;
	// Whether DuckDB enforces the key (DeclaredForeignKey), when ResolveKey read it already.
	std::optional<bool> declared;
};

// The condition on a row of duckdb_constraints() that it is a PRIMARY KEY or UNIQUE constraint of
// the parent column alone.
std::string UniqueCondition(const ResolvedColumn &parent) {
	return "schema_name = " + QuoteLiteral(parent.schema) + " AND table_name = " + QuoteLiteral(parent.table) +
	       " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
	       "AND lower(constraint_column_names[1]) = lower(" +
	       QuoteLiteral(parent.column) + ")";
}

// The condition on a row of duckdb_columns() that it names `column` of `table` (ResolveColumn's).
std::string NamesColumn(const std::string &table, const std::string &column) {
	return "lower(table_name) = lower(" + QuoteLiteral(table) + ") AND lower(column_name) = lower(" +
	       QuoteLiteral(column) + ")";
}

// The row of `rows` (schema, table, column, is_nullable, then flags) flagged "true" at `flag` that
// ResolveColumn's ordering puts first: the main schema first, then by schema, then the exact
// spellings of the table and the column; false when no row is flagged.
bool FirstFlagged(const QueryRows &rows, size_t flag, const std::string &table, const std::string &column,
                  ResolvedColumn &out) {
	bool found = false;
	std::tuple<bool, std::string, bool, bool> best;
	for (const auto &row : rows) {
		ResolvedColumn candidate;
		if (row.size() <= flag || !row[flag] || *row[flag] != "true" || !row[0] || !row[1] || !row[2]) {
			continue;
		}
		candidate.schema = *row[0];
		candidate.table = *row[1];
		candidate.column = *row[2];
		candidate.nullable = !row[3] || *row[3] != "false";
		auto order = std::make_tuple(candidate.schema != "main", candidate.schema, candidate.table != table,
		                             candidate.column != column);
		if (!found || order < best) {
			best = order;
			out = candidate;
			found = true;
		}
	}
	return found;
}

bool MentionsWord(const std::string &text, const std::string &upper_word) {
	std::string upper = text;
	std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
	return upper.find(upper_word) != std::string::npos;
}

// The key's constraints read without duckdb_constraints(), whose first listing in a database costs
// several milliseconds: the tables' definitions (duckdb_tables()'s `sql`) and the parent's primary
// key columns, in one statement. A child whose definition says nothing of REFERENCES declares no
// foreign key, and a parent whose definition says nothing of UNIQUE has its column unique only as
// its primary key alone. False when a definition mentions either word (or the read fails): the
// constraints are then listed.
bool KeyFromDefinitions(const QueryRunner &run, ResolvedKey &key, bool &unique) {
	QueryRows rows;
	try {
		rows = run("SELECT 'key', name FROM pragma_table_info(" +
		           QuoteLiteral(QuoteIdentifier(key.parent.schema) + "." + QuoteIdentifier(key.parent.table)) +
		           ") WHERE pk UNION ALL SELECT CASE WHEN schema_name = " + QuoteLiteral(key.child.schema) +
		           " AND table_name = " + QuoteLiteral(key.child.table) +
		           " THEN 'child' ELSE 'parent' END, sql FROM duckdb_tables() WHERE database_name = current_database() "
		           "AND ((schema_name = " +
		           QuoteLiteral(key.child.schema) + " AND table_name = " + QuoteLiteral(key.child.table) +
		           ") OR (schema_name = " + QuoteLiteral(key.parent.schema) + " AND table_name = " +
		           QuoteLiteral(key.parent.table) + "))");
	} catch (const std::exception &) {
		return false;
	}
	std::vector<std::string> primary;
	for (const auto &row : rows) {
		if (row.size() != 2 || !row[0]) {
			return false;
		}
		const std::string text = row[1].value_or("");
		if ((*row[0] == "child" && MentionsWord(text, "REFERENCES")) ||
		    (*row[0] == "parent" && MentionsWord(text, "UNIQUE"))) {
			return false;
		}
		if (*row[0] == "key") {
			primary.push_back(text);
		}
	}
	auto lower = [](std::string text) {
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
		return text;
	};
	unique = primary.size() == 1 && lower(primary[0]) == lower(key.parent.column);
	key.declared = false;
	return true;
}

// ResolveKey's reads in two statements, one of each catalog function: the usual case, where both
// columns are there. False when a column is missing or a statement failed: ResolveKey then asks
// step by step to say which.
bool ResolveKeyAtOnce(const QueryRunner &run, const std::string &table, const std::string &column,
                      const std::string &parent_table, const std::string &parent_column, ResolvedKey &key,
                      bool &unique) {
	try {
		std::string child = NamesColumn(table, column);
		std::string parent = NamesColumn(parent_table, parent_column);
		auto columns = run("SELECT schema_name, table_name, column_name, is_nullable, " + child + ", " + parent +
		                   " FROM duckdb_columns() WHERE database_name = current_database() AND ((" + child +
		                   ") OR (" + parent + "))");
		if (!FirstFlagged(columns, 4, table, column, key.child) ||
		    !FirstFlagged(columns, 5, parent_table, parent_column, key.parent)) {
			return false;
		}
		if (KeyFromDefinitions(run, key, unique)) {
			return true;
		}
		auto constraints = run("SELECT " + UniqueCondition(key.parent) + ", " +
		                       DeclaredForeignKeyCondition(key.child, key.parent) +
		                       " FROM duckdb_constraints() WHERE database_name = current_database() AND "
		                       "table_name IN (" +
		                       QuoteLiteral(key.parent.table) + ", " + QuoteLiteral(key.child.table) + ")");
		unique = false;
		bool declared = false;
		for (const auto &row : constraints) {
			unique = unique || (row.size() == 2 && row[0] && *row[0] == "true");
			declared = declared || (row.size() == 2 && row[1] && *row[1] == "true");
		}
		key.declared = declared;
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

// The refusal of a key whose parent column no constraint keeps unique.
ForeignKeyRefused NotUnique(const std::string &table, const std::string &column, const std::string &parent_table,
                            const std::string &parent_column) {
	return ForeignKeyRefused(std::string(kFk) + "parent column \"" + parent_table + "\".\"" + parent_column +
	                         "\" is not unique: it has no PRIMARY KEY or UNIQUE constraint of its own (key \"" +
	                         table + "\".\"" + column + "\" -> \"" + parent_table + "\".\"" + parent_column + "\")");
}

ResolvedKey ResolveKey(const QueryRunner &run, const std::string &table, const std::string &column,
                       const std::string &parent_table, const std::string &parent_column) {
	ResolvedKey key;
	bool unique = false;
	if (!ResolveKeyAtOnce(run, table, column, parent_table, parent_column, key, unique)) {
		key = ResolvedKey {};
		key.child = ResolveColumn(run, table, column, "child");
		key.parent = ResolveColumn(run, parent_table, parent_column, "parent");
		// Join elimination needs the parent column to stay unique, so only a constraint counts,
		// not data that happens to be unique today.
		auto count = run("SELECT count(*) FROM duckdb_constraints() WHERE database_name = current_database() AND " +
		                 UniqueCondition(key.parent));
		unique = !count.empty() && count[0][0] && *count[0][0] != "0";
	}
	if (!unique) {
		throw NotUnique(table, column, parent_table, parent_column);
	}
	return key;
}

// The entry to record for a resolved key.
ForeignKeyEntry EntryOf(const QueryRunner &run, const ResolvedKey &key, const std::string &parent_table,
                        const std::string &parent_column) {
	ForeignKeyEntry entry;
	entry.parent_table = parent_table;
	entry.parent_column = parent_column;
	entry.total = !key.child.nullable;
	entry.enforced = key.declared ? *key.declared : DeclaredForeignKey(run, key.child, key.parent);
	return entry;
}

} // namespace

ForeignKeyEntry CheckForeignKey(const QueryRunner &run, const std::string &table, const std::string &column,
                                const std::string &parent_table, const std::string &parent_column) {
	return EntryOf(run, ResolveKey(run, table, column, parent_table, parent_column), parent_table, parent_column);
}

namespace {

// What a group's reads give: each key's two columns (when both were found), the parents' primary
// key columns per key, and the definitions of the tables named, by schema and table.
struct GroupReads {
	std::vector<ResolvedKey> resolved;
	std::vector<bool> found;
	std::vector<std::vector<std::string>> primary;
	std::map<std::pair<std::string, std::string>, std::string> definitions;

	explicit GroupReads(size_t keys) : resolved(keys), found(keys, false), primary(keys) {
	}
};

// ResolveKeyAtOnce's read of the columns for every key of `keys`, two flags per key: the select
// list after the four columns, and the condition on duckdb_columns() of any of them.
void ColumnFlags(const std::vector<ForeignKeyRequest> &keys, std::string &flags, std::string &any) {
	for (const auto &key : keys) {
		std::string child = NamesColumn(key.table, key.column);
		std::string parent = NamesColumn(key.parent_table, key.parent_column);
		flags += ", " + child + ", " + parent;
		any += (any.empty() ? "(" : " OR (") + child + ") OR (" + parent + ")";
	}
}

// Resolves each key's two columns from `columns` (schema, table, column, is_nullable, then the
// flags of ColumnFlags).
void ResolveGroup(const QueryRows &columns, const std::vector<ForeignKeyRequest> &keys, GroupReads &reads) {
	for (size_t k = 0; k < keys.size(); k++) {
		reads.found[k] =
		    FirstFlagged(columns, 4 + 2 * k, keys[k].table, keys[k].column, reads.resolved[k].child) &&
		    FirstFlagged(columns, 5 + 2 * k, keys[k].parent_table, keys[k].parent_column, reads.resolved[k].parent);
	}
}

// The rows of a parent's primary key columns for key `k`, led by its position: `i`, then three
// columns (NULL, NULL, the column's name), then `padding`.
std::string PrimaryKeyRows(size_t k, const std::string &qualified_parent, const std::string &padding) {
	return "SELECT " + std::to_string(k) + " AS i, NULL AS schema_name, NULL AS table_name, name" + padding +
	       " FROM pragma_table_info(" + QuoteLiteral(qualified_parent) + ") WHERE pk";
}

// Files a row (i, schema, table, text) of PrimaryKeyRows or of a table's definition into `reads`;
// false for a row of neither shape.
bool NoteKeyOrDefinition(const std::vector<std::optional<std::string>> &row, size_t first, size_t keys,
                         GroupReads &reads) {
	const auto &i = row[first];
	const auto &schema = row[first + 1];
	const auto &table = row[first + 2];
	const auto &text = row[first + 3];
	if (i) {
		size_t k = std::stoull(*i);
		if (k >= keys || !text) {
			return false;
		}
		reads.primary[k].push_back(*text);
		return true;
	}
	if (schema && table) {
		reads.definitions[{*schema, *table}] = text.value_or("");
		return true;
	}
	return false;
}

// The group's reads in one statement, where both columns of a key are found and its parent is in
// the main schema (the usual case): every column of the tables of the group's names and their
// definitions (in any schema), the names of each key lowered as DuckDB lowers them, and the primary
// key of each parent as the main schema holds it. The columns are matched to the keys here, not by
// a condition per key that DuckDB would test on every column. False when the statement failed (a
// table named is missing from the main schema, say) or a parent resolved elsewhere: the reads are
// then taken one after the other.
bool ReadGroupAtOnce(const QueryRunner &run, const std::vector<ForeignKeyRequest> &keys, GroupReads &reads) {
	std::string names;
	for (const auto &key : keys) {
		for (const std::string *table : {&key.table, &key.parent_table}) {
			names += (names.empty() ? "lower(" : ", lower(") + QuoteLiteral(*table) + ")";
		}
	}
	// Each row is tagged, then i and six texts: 'c' a column (schema, table, column, is_nullable,
	// then the table's and the column's names lowered); 'd' a table's definition and 'k' a parent's
	// primary key column (NoteKeyOrDefinition's i, schema, table, text); 'n' key i's four names lowered.
	std::string sql = "SELECT 'c' AS tag, CAST(NULL AS BIGINT) AS i, schema_name, table_name, column_name, "
	                  "CAST(is_nullable AS VARCHAR), lower(table_name), lower(column_name) FROM duckdb_columns() "
	                  "WHERE database_name = current_database() AND lower(table_name) IN (" +
	                  names +
	                  ") UNION ALL SELECT 'd', NULL, schema_name, table_name, sql, NULL, NULL, NULL FROM duckdb_tables() "
	                  "WHERE database_name = current_database() AND lower(table_name) IN (" +
	                  names + ")";
	for (size_t k = 0; k < keys.size(); k++) {
		const ForeignKeyRequest &key = keys[k];
		sql += " UNION ALL SELECT 'n', " + std::to_string(k);
		for (const std::string *name : {&key.table, &key.column, &key.parent_table, &key.parent_column}) {
			sql += ", lower(" + QuoteLiteral(*name) + ")";
		}
		sql += ", NULL, NULL UNION ALL SELECT 'k', * FROM (" +
		       PrimaryKeyRows(k, QuoteIdentifier("main") + "." + QuoteIdentifier(key.parent_table),
		                      ", NULL, NULL, NULL") +
		       ")";
	}
	QueryRows rows;
	try {
		rows = run(sql);
	} catch (const std::exception &) {
		return false;
	}
	QueryRows found_columns;
	std::vector<std::optional<std::vector<std::string>>> lowered(keys.size());
	for (const auto &row : rows) {
		if (row.size() != 8 || !row[0]) {
			return false;
		}
		if (*row[0] == "c") {
			if (!row[6] || !row[7]) {
				return false;
			}
			found_columns.push_back(row);
		} else if (*row[0] == "n") {
			size_t k = row[1] ? std::stoull(*row[1]) : keys.size();
			if (k >= keys.size() || !row[2] || !row[3] || !row[4] || !row[5]) {
				return false;
			}
			lowered[k] = std::vector<std::string> {*row[2], *row[3], *row[4], *row[5]};
		} else if (!NoteKeyOrDefinition(row, 1, keys.size(), reads)) {
			return false;
		}
	}
	// The columns as ResolveGroup reads them: schema, table, column, is_nullable, then two flags per
	// key (the column is its child's, its parent's).
	QueryRows columns;
	for (const auto &row : found_columns) {
		std::vector<std::optional<std::string>> column(row.begin() + 2, row.begin() + 6);
		for (const auto &names_of_key : lowered) {
			if (!names_of_key) {
				return false;
			}
			const auto &lower = *names_of_key;
			column.emplace_back(*row[6] == lower[0] && *row[7] == lower[1] ? "true" : "false");
			column.emplace_back(*row[6] == lower[2] && *row[7] == lower[3] ? "true" : "false");
		}
		columns.push_back(std::move(column));
	}
	ResolveGroup(columns, keys, reads);
	for (size_t k = 0; k < keys.size(); k++) {
		if (reads.found[k] && reads.resolved[k].parent.schema != "main") {
			return false;
		}
	}
	return true;
}

// The group's reads one after the other: the columns, then the definitions and primary keys of
// the tables the keys found resolve to. False when a read failed.
bool ReadGroupInTurn(const QueryRunner &run, const std::vector<ForeignKeyRequest> &keys, GroupReads &reads) {
	std::string flags;
	std::string any;
	ColumnFlags(keys, flags, any);
	try {
		ResolveGroup(run("SELECT schema_name, table_name, column_name, is_nullable" + flags +
		                 " FROM duckdb_columns() WHERE database_name = current_database() AND (" + any + ")"),
		             keys, reads);
	} catch (const std::exception &) {
		return false;
	}
	std::string sql;
	std::string tables;
	for (size_t k = 0; k < keys.size(); k++) {
		if (!reads.found[k]) {
			continue;
		}
		const ResolvedKey &key = reads.resolved[k];
		sql += (sql.empty() ? "" : " UNION ALL ") +
		       PrimaryKeyRows(k, QuoteIdentifier(key.parent.schema) + "." + QuoteIdentifier(key.parent.table), "");
		for (const ResolvedColumn *side : {&key.child, &key.parent}) {
			tables += (tables.empty() ? "(" : " OR (") + std::string("schema_name = ") + QuoteLiteral(side->schema) +
			          " AND table_name = " + QuoteLiteral(side->table) + ")";
		}
	}
	if (sql.empty()) {
		return true;
	}
	sql += " UNION ALL SELECT NULL, schema_name, table_name, sql FROM duckdb_tables() WHERE database_name = "
	       "current_database() AND (" +
	       tables + ")";
	QueryRows rows;
	try {
		rows = run(sql);
	} catch (const std::exception &) {
		return false;
	}
	for (const auto &row : rows) {
		if (row.size() != 4 || !NoteKeyOrDefinition(row, 0, keys.size(), reads)) {
			return false;
		}
	}
	return true;
}

// CheckForeignKeysAtOnce for one group of keys.
std::vector<ForeignKeyCheck> CheckForeignKeyGroup(const QueryRunner &run, const std::vector<ForeignKeyRequest> &keys) {
	std::vector<ForeignKeyCheck> out(keys.size());
	if (keys.empty()) {
		return out;
	}
	GroupReads reads(keys.size());
	if (!ReadGroupAtOnce(run, keys, reads)) {
		reads = GroupReads(keys.size());
		if (!ReadGroupInTurn(run, keys, reads)) {
			return out;
		}
	}
	auto definition = [&](const ResolvedColumn &side) {
		auto at = reads.definitions.find({side.schema, side.table});
		return at == reads.definitions.end() ? std::string() : at->second;
	};
	auto lower = [](std::string text) {
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
		return text;
	};
	for (size_t k = 0; k < keys.size(); k++) {
		const ResolvedKey &key = reads.resolved[k];
		if (!reads.found[k] || MentionsWord(definition(key.child), "REFERENCES") ||
		    MentionsWord(definition(key.parent), "UNIQUE")) {
			continue;
		}
		const std::vector<std::string> &primary = reads.primary[k];
		if (primary.size() != 1 || lower(primary[0]) != lower(key.parent.column)) {
			// What CheckForeignKey concludes from the same reads (the parent's definition names no
			// UNIQUE, and its primary key is not the column alone).
			out[k].refusal = NotUnique(keys[k].table, keys[k].column, keys[k].parent_table, keys[k].parent_column).what();
			continue;
		}
		ForeignKeyEntry entry;
		entry.parent_table = keys[k].parent_table;
		entry.parent_column = keys[k].parent_column;
		entry.total = !key.child.nullable;
		entry.enforced = false;
		out[k].entry = std::move(entry);
	}
	return out;
}

// Keys read together at most: the reads test every key against every column and table of the
// database, so a group much larger costs more than its statements save.
constexpr size_t kKeysPerRead = 8;

} // namespace

std::vector<ForeignKeyCheck> CheckForeignKeysAtOnce(const QueryRunner &run, const std::vector<ForeignKeyRequest> &keys) {
	std::vector<ForeignKeyCheck> out;
	bool refused = false;
	for (size_t first = 0; first < keys.size() && !refused; first += kKeysPerRead) {
		std::vector<ForeignKeyRequest> group(keys.begin() + first,
		                                     keys.begin() + std::min(keys.size(), first + kKeysPerRead));
		for (auto &check : CheckForeignKeyGroup(run, group)) {
			refused = refused || !check.refusal.empty();
			out.push_back(std::move(check));
		}
	}
	// The keys after a refused one are not read: the registration stops at the refusal.
	out.resize(keys.size());
	return out;
}

bool ForeignKeyHoldsNow(const QueryRunner &run, const std::string &table, const std::string &column,
                        const std::string &parent_table, const std::string &parent_column) {
	try {
		ResolvedKey key = ResolveKey(run, table, column, parent_table, parent_column);
		ForeignKeyEntry entry = EntryOf(run, key, parent_table, parent_column);
		return entry.total && (entry.enforced || !HasOrphan(run, key.child, key.parent));
	} catch (const std::exception &) {
		// A refused schema, or values that cannot be compared.
		return false;
	}
}

bool Catalog::ForeignKeyHolds(const std::string &table, const std::string &column, const QueryRunner &run,
                              std::optional<uint64_t> writes) {
	ForeignKeyEntry registered;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		auto it = state_.foreign_keys.find({table, column});
		if (it == state_.foreign_keys.end()) {
			return false;
		}
		registered = it->second;
	}
	if (registered.enforced) {
		return registered.total;
	}
	if (writes && registered.data_check && registered.data_check->writes == *writes) {
		return registered.data_check->holds;
	}
	// Checked again in full: the child column may have lost its NOT NULL, the parent its
	// constraint, since the key was registered.
	bool holds = ForeignKeyHoldsNow(run, table, column, registered.parent_table, registered.parent_column);
	if (writes) {
		std::lock_guard<std::mutex> guard(mutex_);
		auto it = state_.foreign_keys.find({table, column});
		// Kept only on the registration it checked: a key registered again meanwhile is checked anew.
		if (it != state_.foreign_keys.end() && it->second.parent_table == registered.parent_table &&
		    it->second.parent_column == registered.parent_column && !it->second.enforced) {
			it->second.data_check = ForeignKeyDataCheck {*writes, holds};
		}
	}
	return holds && registered.total;
}

} // namespace catalog
} // namespace vesk
