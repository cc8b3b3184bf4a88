#include "catalog.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <cstdio>

namespace vesk {
namespace catalog {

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

std::string QuoteIdentifier(const std::string &name) {
	std::string out = "\"";
	for (char c : name) {
		out += c;
		if (c == '"') {
			out += '"';
		}
	}
	return out + "\"";
}

std::string QuoteLiteral(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		out += c;
		if (c == '\'') {
			out += '\'';
		}
	}
	return out + "'";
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

} // namespace

bool KeysArePrimaryKey(const QueryRunner &run, const std::string &table, const std::vector<std::string> &keys) {
	auto lower = [](std::string text) {
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
		return text;
	};
	QueryRows rows;
	try {
		// The table name is one identifier, as the compiler writes it.
		rows = run("SELECT name FROM pragma_table_info(" + QuoteLiteral(QuoteIdentifier(table)) + ") WHERE pk");
	} catch (const std::exception &) {
		return false;
	}
	std::set<std::string> primary;
	for (auto &row : rows) {
		if (!row.empty() && row[0]) {
			primary.insert(lower(*row[0]));
		}
	}
	std::set<std::string> wanted;
	for (auto &key : keys) {
		wanted.insert(lower(key));
	}
	return !primary.empty() && primary == wanted;
}

ForeignKeyEntry CheckForeignKey(const QueryRunner &run, const std::string &table, const std::string &column,
                                const std::string &parent_table, const std::string &parent_column) {
	const std::string key_text = "\"" + table + "\".\"" + column + "\" -> \"" + parent_table + "\".\"" +
	                             parent_column + "\"";
	ResolvedColumn child = ResolveColumn(run, table, column, "child");
	ResolvedColumn parent = ResolveColumn(run, parent_table, parent_column, "parent");

	// Join elimination needs the parent column to stay unique, so only a constraint counts,
	// not data that happens to be unique today.
	auto unique = run("SELECT count(*) FROM duckdb_constraints() WHERE database_name = current_database() "
	                  "AND schema_name = " +
	                  QuoteLiteral(parent.schema) + " AND table_name = " + QuoteLiteral(parent.table) +
	                  " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
	                  "AND lower(constraint_column_names[1]) = lower(" +
	                  QuoteLiteral(parent.column) + ")");
	if (unique.empty() || !unique[0][0] || *unique[0][0] == "0") {
		throw ForeignKeyRefused(std::string(kFk) + "parent column \"" + parent_table + "\".\"" + parent_column +
		                        "\" is not unique: it has no PRIMARY KEY or UNIQUE constraint of its own (key " +
		                        key_text + ")");
	}

	QueryRows orphans;
	const std::string child_value = "c." + QuoteIdentifier(child.column);
	try {
		orphans = run("SELECT count(*), min(CAST(" + child_value + " AS VARCHAR)) FROM " + child.QualifiedTable() +
		              " AS c WHERE " + child_value + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
		              parent.QualifiedTable() + " AS p WHERE p." + QuoteIdentifier(parent.column) + " = " +
		              child_value + ")");
	} catch (const std::exception &e) {
		throw ForeignKeyRefused(std::string(kFk) + "could not compare the values of key " + key_text + ": " +
		                        e.what());
	}
	if (!orphans.empty() && orphans[0][0] && *orphans[0][0] != "0") {
		const std::string count = *orphans[0][0];
		std::string sample = orphans[0][1] ? *orphans[0][1] : "";
		constexpr size_t kMaxSample = 100;
		if (sample.size() > kMaxSample) {
			size_t cut = kMaxSample;
			while (cut > 0 && (static_cast<unsigned char>(sample[cut]) & 0xC0) == 0x80) {
				cut--; // do not split a UTF-8 sequence
			}
			sample = sample.substr(0, cut) + "...";
		}
		throw ForeignKeyRefused(std::string(kFk) + "\"" + table + "\".\"" + column + "\" value " + QuoteLiteral(sample) +
		                        " does not reference any row of \"" + parent_table + "\".\"" + parent_column +
		                        "\" (" + count + (count == "1" ? " child value has" : " child values have") +
		                        " no parent row)");
	}

	ForeignKeyEntry entry;
	entry.parent_table = parent_table;
	entry.parent_column = parent_column;
	entry.total = !child.nullable;
	return entry;
}

} // namespace catalog
} // namespace vesk
