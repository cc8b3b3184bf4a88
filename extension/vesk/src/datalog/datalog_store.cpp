// The store: the marks of the tables the rules read, the bridges the rules write, and the
// replacement of a relation's stored rows by the rows derived.
#include "datalog/datalog_evaluation.hpp"

namespace vesk {
namespace datalog {
namespace eval {

std::string Join(const std::vector<std::string> &items, const std::string &separator) {
	std::string out;
	for (size_t i = 0; i < items.size(); i++) {
		out += (i ? separator : "") + items[i];
	}
	return out;
}

// DuckDB keeps strings of up to 12 bytes inside the value and longer ones behind a pointer. For a
// short string the view points into value itself, so value must stay in place while the view is
// used.
std::string_view ViewOf(const duckdb_string_t &value) {
	uint32_t length = value.value.inlined.length;
	return std::string_view(length <= 12 ? value.value.inlined.inlined : value.value.pointer.ptr, length);
}

// The reverse of ViewOf. A longer text is not copied: the value holds its first 4 bytes and a
// pointer, so text must outlive the value. Starting from a zeroed value leaves the unused inline
// bytes zero for short texts.
duckdb_string_t ValueOf(std::string_view text) {
	duckdb_string_t value {};
	value.value.inlined.length = static_cast<uint32_t>(text.size());
	if (text.size() <= 12) {
		std::memcpy(value.value.inlined.inlined, text.data(), text.size());
	} else {
		std::memcpy(value.value.pointer.prefix, text.data(), 4);
		value.value.pointer.ptr = const_cast<char *>(text.data());
	}
	return value;
}

bool KeyReadAsText(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_DECIMAL:
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_UUID:
		return true;
	default:
		return false;
	}
}

// Gives the type ids in the order of columns, matched without regard to case, or nullopt when the
// table or one of the columns is not there. With an empty columns list it serves as a test that
// the table exists, as MarkParts uses it.
std::optional<std::vector<duckdb_type>> DefinedColumnTypes(duckdb_connection con, const std::string &table,
                                                          const std::vector<std::string> &columns) {
	handles::TableDescription description;
	if (duckdb_table_description_create_ext(con, nullptr, nullptr, table.c_str(), description.Out()) == DuckDBError) {
		const char *why = description ? duckdb_table_description_error(description.Get()) : nullptr;
		std::string reason = why && *why ? why : "no reason given";
		std::vector<TextRow> found;
		// A failed description does not tell an absent table from one that could not be read, so
		// the catalog is asked. A count of 0 leads to nullopt; a table that exists makes this
		// throw, so that the failure is not taken for absence.
		try {
			found = QueryText(con, "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(" +
			                           QuoteLiteral(table) +
			                           ") AND ((database_name = current_database() AND schema_name = current_schema())"
			                           " OR database_name = 'temp')");
		} catch (const Error &e) {
			throw Failure("vesk: could not read the definition of table " + table + ": " + reason + "; " + e.what());
		}
		if (!found.empty() && !found[0].empty() && found[0][0] && *found[0][0] != "0") {
			throw Failure("vesk: could not read the definition of table " + table + ": " + reason);
		}
		return std::nullopt;
	}
	auto lower = [](std::string text) {
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
		return text;
	};
	std::map<std::string, duckdb_type> defined;
	idx_t count = duckdb_table_description_get_column_count(description.Get());
	for (idx_t i = 0; i < count; i++) {
		char *name = duckdb_table_description_get_column_name(description.Get(), i);
		if (!name) {
			return std::nullopt;
		}
		std::string text(name);
		duckdb_free(name);
		handles::LogicalType type(duckdb_table_description_get_column_type(description.Get(), i));
		if (!type) {
			return std::nullopt;
		}
		defined[lower(text)] = duckdb_get_type_id(type.Get());
	}
	std::vector<duckdb_type> types;
	for (const std::string &column : columns) {
		auto found = defined.find(lower(column));
		if (found == defined.end()) {
			return std::nullopt;
		}
		types.push_back(found->second);
	}
	return types;
}

bool NumericType(duckdb_type type) {
	return type != DUCKDB_TYPE_BOOLEAN && column_types::IsNumeric(type);
}

std::map<std::string, Storage> Evaluation::InputReads() const {
	std::map<std::string, Storage> out;
	for (const Rule &rule : rules_) {
		for (const Read &read : RelationReads(rule, resolver_)) {
			Storage storage = resolver_.Resolve(read.concept_name, read.member);
			bool bridge = storage.kind == StorageKind::Bridge || storage.kind == StorageKind::ValueBridge;
			if (bridge && !writers_.count(storage.key)) {
				out.emplace(storage.key, std::move(storage));
			}
		}
	}
	return out;
}

// InputReads compares storage keys, while this compares table names: a table that another relation
// writes is dropped even when the relation read from it has a key of its own.
std::set<std::string> Evaluation::InputTables() const {
	std::set<std::string> written = WrittenBridges();
	std::set<std::string> tables;
	for (const auto &entry : InputReads()) {
		std::string table = Lower(entry.second.mapping.table);
		if (!written.count(table)) {
			tables.insert(table);
		}
	}
	return tables;
}

std::set<std::string> Evaluation::WrittenBridges() const {
	std::set<std::string> tables;
	for (const Rule &rule : rules_) {
		for (const Head &head : rule.heads) {
			if (head.kind == HeadKind::Create) {
				continue;
			}
			try {
				Storage storage = resolver_.Resolve(head.concept_name, head.member);
				if (storage.kind == StorageKind::Bridge || storage.kind == StorageKind::ValueBridge) {
					tables.insert(Lower(storage.mapping.table));
				}
			} catch (const std::exception &) {
				// A head that resolves to nothing is refused when its stratum runs.
			}
		}
	}
	return tables;
}

void Evaluation::RemakeBridge(const std::string &table) {
	// The marks come first for two reasons: they must describe the tables before this statement
	// changes one, and reading them refills empty_bridges_, which could bring back the entry
	// erased below.
	TakePendingMarks();
	empty_bridges_.erase(Lower(table));
	ends_definition_.erase(Lower(table));
	std::string quoted = QuoteIdentifier(table);
	// Copies column names and types but neither rows nor constraints, so a key or NOT NULL is gone
	// afterwards and the callers put back what they need.
	Exec("CREATE OR REPLACE TABLE " + quoted + " AS SELECT * FROM " + quoted + " WITH NO DATA");
}

void Evaluation::RemakeBridgeWithEnds(const Mapping &m) {
	auto known = ends_definition_.find(Lower(m.table));
	if (known == ends_definition_.end()) {
		RemakeBridge(m.table);
		for (const std::string *end : {&m.source_column, &m.target_column}) {
			Exec("ALTER TABLE " + QuoteIdentifier(m.table) + " ALTER COLUMN " + QuoteIdentifier(*end) + " SET NOT NULL");
		}
		return;
	}
	// Copied before the erase, which destroys the text that known refers to. The note is used
	// once; a later PlainBridge call has to write it afresh.
	std::string create = known->second;
	ends_definition_.erase(known);
	TakePendingMarks();
	empty_bridges_.erase(Lower(m.table));
	Exec(create);
}

void Evaluation::EmptyBridge(const std::string &table) {
	TakePendingMarks();
	// A table known to be empty needs no DELETE. Its entry is erased in either case, because the
	// caller is about to fill the table. TakePendingMarks has to run first, as it may be what
	// finds the table empty.
	if (!empty_bridges_.erase(Lower(table))) {
		Exec("DELETE FROM " + QuoteIdentifier(table));
	}
}

// Reads all marks in one query and returns, for each input table that exists, its row count and
// highest rowid. It also renews empty_bridges_ as a side effect.
InputMarks Evaluation::ReadMarks(const std::set<std::string> &tables, const std::set<std::string> &written) {
	MarkRead read = MarkParts(tables, written);
	if (read.parts.empty()) {
		empty_bridges_.clear();
		return {};
	}
	std::vector<TextRow> text;
	try {
		text = QueryText(con_, Join(read.parts, " UNION ALL "));
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules: reading their input tables: " + std::string(e.what()));
	}
	std::vector<std::array<int64_t, 3>> rows;
	for (const TextRow &row : text) {
		if (row.size() == 3 && row[0] && row[1] && row[2]) {
			rows.push_back({std::stoll(*row[0]), std::stoll(*row[1]), std::stoll(*row[2])});
		}
	}
	return TakeMarkRows(read, rows);
}

auto Evaluation::MarkParts(const std::set<std::string> &tables, const std::set<std::string> &written) -> MarkRead {
	MarkRead read;
	for (const std::string &table : tables) {
		if (DefinedColumnTypes(con_, table, {})) {
			// UNION ALL promises no order, so each row carries its table's place in read.tables.
			// With inputs a and b and written c, the places are 0, 1 and 2 and read.inputs is 2.
			// An input without rows gives count 0 and rowid -1.
			read.parts.push_back("SELECT CAST(" + std::to_string(read.tables.size()) +
			                     " AS BIGINT), count(*), coalesce(max(rowid), -1) FROM " + QuoteIdentifier(table));
			read.tables.push_back(table);
		}
	}
	read.inputs = read.tables.size();
	// A bridge written is asked only whether it holds a row: a row of its part when it does, none
	// when it is empty (a scan stopped at its first row, where a count reads them all and takes
	// an aggregate's pipeline).
	for (const std::string &table : written) {
		if (DefinedColumnTypes(con_, table, {})) {
			read.parts.push_back("SELECT CAST(" + std::to_string(read.tables.size()) +
			                     " AS BIGINT), CAST(1 AS BIGINT), CAST(-1 AS BIGINT) FROM (SELECT 1 FROM " +
			                     QuoteIdentifier(table) + " LIMIT 1) AS __vesk_dl_any");
			read.tables.push_back(table);
		}
	}
	return read;
}

InputMarks Evaluation::TakeMarkRows(const MarkRead &read, const std::vector<std::array<int64_t, 3>> &rows) {
	InputMarks marks;
	empty_bridges_.clear();
	std::vector<bool> holds_rows(read.tables.size(), false);
	for (const auto &row : rows) {
		if (row[0] < 0 || static_cast<size_t>(row[0]) >= read.tables.size()) {
			continue;
		}
		const std::string &table = read.tables[static_cast<size_t>(row[0])];
		// Places below read.inputs are input tables and become marks; those from there on are
		// written bridges, where the row only shows that the table is not empty.
		if (static_cast<size_t>(row[0]) < read.inputs) {
			marks[table] = {row[1], row[2]};
		} else if (row[1] != 0) {
			holds_rows[static_cast<size_t>(row[0])] = true;
		}
	}
	// A written bridge whose part gave no row holds none.
	for (size_t place = read.inputs; place < read.tables.size(); place++) {
		if (!holds_rows[place]) {
			empty_bridges_.insert(read.tables[place]);
		}
	}
	return marks;
}

void Evaluation::TakePendingMarks() {
	if (pending_marks_) {
		InputMarks *out = pending_marks_;
		// Cleared before the read, so the marks are taken once at most, even when ReadMarks
		// throws.
		pending_marks_ = nullptr;
		*out = ReadMarks(InputTables(), WrittenBridges());
	}
}

// Decides whether the bridge can be remade without losing part of its definition. Keyed means a
// primary key over source and target in that order, Unkeyed means no key but NOT NULL on both
// ends. Other things the query finds, such as a default, a comment, a further index or a foreign
// key, give Other.
auto Evaluation::PlainBridge(const Mapping &m) -> BridgeDefinition {
	std::string table = "lower(" + QuoteLiteral(m.table) + ")";
	std::string here = "database_name = current_database() AND schema_name = current_schema() AND lower(table_name) = " +
	                   table;
	std::string source = "lower(" + QuoteLiteral(m.source_column) + ")";
	std::string target = "lower(" + QuoteLiteral(m.target_column) + ")";
	std::string names = "constraint_column_names";
	std::string nothing = ", NULL, NULL, NULL";
	// A primary key accounts for one index: with a key, one index is accepted and a second makes
	// the table OTHER; without a key the first already does.
	std::string lost = "comment IS NOT NULL OR cardinality(tags) > 0 OR index_count > CASE WHEN has_primary_key THEN 1 ELSE 0 END";
	// Rows of all parts share nine columns: the kind, the number of constrained columns, whether
	// the first is the source, whether it is the target, whether the second is the target, whether
	// the row is about this table, and three that only MARK rows fill.
	std::string sql =
	    "SELECT constraint_type, len(" + names + "), lower(" + names + "[1]) = " + source + ", lower(" + names +
	    "[1]) = " + target + ", lower(" + names + "[2]) = " + target + ", " + here + nothing +
	    " FROM duckdb_constraints() WHERE " + here + " OR (constraint_type = 'FOREIGN KEY' AND lower(referenced_table) = " +
	    table + ") UNION ALL SELECT 'OTHER', NULL, NULL, NULL, NULL, true" + nothing + " FROM duckdb_columns() WHERE " +
	    here + " AND (column_default IS NOT NULL OR comment IS NOT NULL OR cardinality(tags) > 0) UNION ALL SELECT "
	    "CASE WHEN " + lost + " THEN 'OTHER' ELSE 'COLLATED' END, NULL, NULL, NULL, NULL, true" + nothing +
	    " FROM duckdb_tables() WHERE " + here + " AND (" + lost + " OR contains(upper(sql), 'COLLATE'))";
	std::optional<MarkRead> marks;
	// Pending marks ride along in this query, which spares one of their own; each part's three
	// values land in columns 6 to 8.
	if (pending_marks_) {
		marks = MarkParts(InputTables(), WrittenBridges());
		for (const std::string &part : marks->parts) {
			sql += " UNION ALL SELECT 'MARK', NULL, NULL, NULL, NULL, true, * FROM (" + part +
			       ") AS __vesk_dl_m";
		}
	}
	std::vector<TextRow> rows;
	try {
		rows = QueryText(con_, sql);
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
	}
	// A NULL or absent cell matches no text, so a condition the catalog could not answer counts as
	// not met.
	auto is = [](const TextRow &row, size_t column, const char *text) {
		return row.size() > column && row[column] && *row[column] == text;
	};
	if (marks) {
		std::vector<std::array<int64_t, 3>> mark_rows;
		for (const TextRow &row : rows) {
			if (is(row, 0, "MARK") && row.size() > 8 && row[6] && row[7] && row[8]) {
				mark_rows.push_back({std::stoll(*row[6]), std::stoll(*row[7]), std::stoll(*row[8])});
			}
		}
		InputMarks *out = pending_marks_;
		pending_marks_ = nullptr;
		*out = TakeMarkRows(*marks, mark_rows);
	}
	size_t keys = 0;
	std::set<std::string> not_null_ends;
	bool collated = false;
	for (const TextRow &row : rows) {
		if (is(row, 0, "MARK")) {
			continue;
		}
		if (is(row, 0, "COLLATED")) {
			// A collation does not prevent a remake; it only keeps NoteEndsDefinition from writing
			// the definition out, since its type names carry no collation.
			collated = true;
			continue;
		}
		if (!is(row, 5, "true")) {
			return BridgeDefinition::Other; // a foreign key of another table pointing at it
		}
		// A key on (source, target) arrives as PRIMARY KEY, 2, true, false, true. A key on
		// (target, source) fails the test on the first column and ends as Other.
		if (is(row, 0, "PRIMARY KEY") && is(row, 1, "2") && is(row, 2, "true") && is(row, 4, "true")) {
			keys++;
		} else if (is(row, 0, "NOT NULL") && is(row, 1, "1") && (is(row, 2, "true") || is(row, 3, "true"))) {
			not_null_ends.insert(is(row, 2, "true") ? "source" : "target");
		} else {
			return BridgeDefinition::Other;
		}
	}
	// Without a key both ends must be NOT NULL, which is the state StoreBridge leaves a remade
	// link bridge in, so such a bridge is recognised again next time.
	if (keys != 1 && not_null_ends.size() != 2) {
		return BridgeDefinition::Other;
	}
	if (!collated) {
		NoteEndsDefinition(m);
	}
	return keys > 0 ? BridgeDefinition::Keyed : BridgeDefinition::Unkeyed;
}

// Writes out the CREATE statement that RemakeBridgeWithEnds runs. It returns without writing one
// whenever the table does not fit; with no note, RemakeBridgeWithEnds falls back on ALTER
// statements.
void Evaluation::NoteEndsDefinition(const Mapping &m) {
	// Only types whose id alone gives their full SQL name belong here; DECIMAL, for one, needs a
	// width and scale and is left out.
	static const std::map<duckdb_type, const char *> spelt {
	    {DUCKDB_TYPE_BOOLEAN, "BOOLEAN"},   {DUCKDB_TYPE_TINYINT, "TINYINT"},   {DUCKDB_TYPE_SMALLINT, "SMALLINT"},
	    {DUCKDB_TYPE_INTEGER, "INTEGER"},   {DUCKDB_TYPE_BIGINT, "BIGINT"},     {DUCKDB_TYPE_HUGEINT, "HUGEINT"},
	    {DUCKDB_TYPE_UTINYINT, "UTINYINT"}, {DUCKDB_TYPE_USMALLINT, "USMALLINT"}, {DUCKDB_TYPE_UINTEGER, "UINTEGER"},
	    {DUCKDB_TYPE_UBIGINT, "UBIGINT"},   {DUCKDB_TYPE_UHUGEINT, "UHUGEINT"}, {DUCKDB_TYPE_VARCHAR, "VARCHAR"},
	    {DUCKDB_TYPE_UUID, "UUID"},         {DUCKDB_TYPE_DATE, "DATE"},         {DUCKDB_TYPE_TIME, "TIME"},
	    {DUCKDB_TYPE_TIMESTAMP, "TIMESTAMP"}, {DUCKDB_TYPE_TIMESTAMP_TZ, "TIMESTAMP WITH TIME ZONE"},
	    {DUCKDB_TYPE_FLOAT, "FLOAT"},       {DUCKDB_TYPE_DOUBLE, "DOUBLE"},     {DUCKDB_TYPE_BLOB, "BLOB"}};
	handles::TableDescription description;
	if (duckdb_table_description_create_ext(con_, nullptr, nullptr, m.table.c_str(), description.Out()) ==
	    DuckDBError) {
		return;
	}
	if (duckdb_table_description_get_column_count(description.Get()) != 2) {
		return;
	}
	std::set<std::string> ends {Lower(m.source_column), Lower(m.target_column)};
	std::vector<std::string> defined;
	for (idx_t i = 0; i < 2; i++) {
		char *name = duckdb_table_description_get_column_name(description.Get(), i);
		if (!name) {
			return;
		}
		std::string text(name);
		duckdb_free(name);
		handles::LogicalType type(duckdb_table_description_get_column_type(description.Get(), i));
		auto found = type ? spelt.find(duckdb_get_type_id(type.Get())) : spelt.end();
		// Erasing each matched end means the two columns must be the source and the target, once
		// each, in whatever order the table has them. For src BIGINT and tgt VARCHAR the statement
		// declares both, each with NOT NULL.
		if (found == spelt.end() || !ends.erase(Lower(text))) {
			return;
		}
		defined.push_back(QuoteIdentifier(text) + " " + found->second + " NOT NULL");
	}
	ends_definition_[Lower(m.table)] =
	    "CREATE OR REPLACE TABLE " + QuoteIdentifier(m.table) + " (" + Join(defined, ", ") + ")";
}

// Brings the stored rows of one target in line with its derived rows, in the way its storage
// needs. Only created entities give a count; the other kinds return 0.
int64_t Evaluation::Store(const Target &target) {
	if (!target.columns.empty()) {
		return StoreCreated(target);
	}
	const Storage &s = target.storage;
	const Mapping &m = s.mapping;
	if (OneValuePerKey(target) && s.kind == StorageKind::Bridge) {
		RefuseSecondValue(target);
	}
	switch (s.kind) {
	case StorageKind::Bridge:
		return StoreBridge(target);
	case StorageKind::ValueBridge: {
		std::string table = QuoteIdentifier(m.table);
		EmptyBridge(m.table);
		Exec("INSERT INTO " + table + " (" + QuoteIdentifier(m.source_column) + ", " +
		     QuoteIdentifier(m.target_column) + ") SELECT \"s\", \"v\" FROM " + target.Table('f'));
		return 0;
	}
	case StorageKind::Column:
		SetColumnFromRows(target, s.owner.table, s.owner.keys.at(0), s.column, "\"s\"", "\"v\"");
		return 0;
	case StorageKind::ForeignKey:
		SetColumnFromRows(target, s.owner.table, s.owner.keys.at(0), m.column, "\"s\"", "\"t\"");
		return 0;
	// The foreign key sits in the target's table, so the roles swap: t finds the row and s is the
	// value written.
	case StorageKind::ForeignKeyOnTarget: {
		auto info = resolver_.Concept(s.target);
		SetColumnFromRows(target, info->table, info->keys.at(0), m.column, "\"t\"", "\"s\"");
		return 0;
	}
	case StorageKind::Unknown:
	case StorageKind::Entity:
		break;
	}
	throw Failure("vesk: Datalog evaluation cannot store " + s.label);
}

int64_t Evaluation::StoreCreated(const Target &target) {
	std::string full = target.Table('f');
	std::vector<std::string> stored;
	std::vector<std::string> work;
	for (size_t i = 0; i < target.columns.size(); i++) {
		stored.push_back(QuoteIdentifier(target.columns[i]));
		work.push_back(QuoteIdentifier("c" + std::to_string(i)));
	}
	// The rows the rules created are the ledger's: those no longer derived go, the others take
	// the derived fields, and entities whose key no row has are created. A row of the data is
	// never touched (see CreatedLedger).
	CreatedLedger ledger = LedgerOf(target);
	std::vector<std::string> named;
	// TRUE keeps the WHERE clause valid when no key condition is added. For a keyed ledger, a row
	// with a NULL in a key column is left out, both from the check for two rows and from the rows
	// stored.
	std::vector<std::string> key_present {"TRUE"};
	for (size_t i = 0; i < target.columns.size(); i++) {
		named.push_back(work[i] + " AS " + stored[i]);
		if (ledger.Keyed() && std::find(target.created_keys.begin(), target.created_keys.end(),
		                                target.columns[i]) != target.created_keys.end()) {
			key_present.push_back(work[i] + " IS NOT NULL");
		}
	}
	std::string where = " FROM " + full + " WHERE " + Join(key_present, " AND ");
	if (ledger.Keyed()) {
		RefuseTwoRowsForOneEntity(target, "SELECT DISTINCT " + Join(work, ", ") + where);
	}
	std::string derived = "SELECT DISTINCT " + Join(named, ", ") + where;
	Exec(ledger.Make());
	std::vector<std::string> statements =
	    ledger.Reconcile(derived, target.columns, "__vesk_dl_x" + std::to_string(target.number));
	try {
		// The last statement is held back because its result is read below, so Reconcile has to
		// return at least one.
		for (size_t i = 0; i + 1 < statements.size(); i++) {
			Exec(statements[i]);
		}
	} catch (const Error &e) {
		std::string message = e.what();
		if (message.find("foreign key") == std::string::npos) {
			throw;
		}
		// An entity the rules created and no longer derive is still referred to by the data.
		throw Failure(message + " (the rules no longer derive an entity of " + target.created_table +
		              " that they created, and a row of another table refers to it: delete or change "
		              "that row, then query again)");
	}
	std::vector<TextRow> inserted;
	TakePendingMarks();
	try {
		inserted = QueryText(con_, statements.back());
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
	}
	if (inserted.empty() || inserted[0].empty() || !inserted[0][0]) {
		return 0;
	}
	return std::stoll(*inserted[0][0]);
}

// by and value are SQL expressions already quoted, while table, key and column are bare names
// quoted here. by must give the key of the row to change in table.
void Evaluation::SetColumnFromRows(const Target &target, const std::string &table, const std::string &key,
                                   const std::string &column, const std::string &by, const std::string &value) {
	const Storage &s = target.storage;
	std::string full = target.Table('f');
	std::string t = QuoteIdentifier(table);
	std::string c = QuoteIdentifier(column);
	if (!target.Aggregates()) {
		// Without a semiring to combine them, two values derived for one entity are a conflict
		// in the rules, never a choice the evaluator makes.
		std::vector<TextRow> clash;
		try {
			// count(DISTINCT) ignores NULL: rows (7, a) and (7, b) are refused naming 7, while (7,
			// a) twice or (7, a) with (7, NULL) pass.
			clash = QueryText(con_, "SELECT CAST(\"k\" AS VARCHAR) FROM (SELECT " + by + " AS \"k\" FROM " +
			                            full + " GROUP BY " + by + " HAVING count(DISTINCT " + value +
			                            ") > 1) LIMIT 1");
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
		if (!clash.empty()) {
			std::string entity = clash[0].empty() || !clash[0][0] ? "NULL" : *clash[0][0];
			throw Failure("vesk: rules deriving " + s.label + " give more than one value for the entity " +
			              entity);
		}
	}
	// Entities no longer derived have to lose their value, and the second UPDATE reaches only
	// those that are. The condition spares rows that are already NULL.
	Exec("UPDATE " + t + " SET " + c + " = NULL WHERE " + c + " IS NOT NULL");
	// Grouping gives each key one row, so the UPDATE never has several matches to choose from.
	// Where the check above ran, the values of a group agree and min merely picks that value.
	Exec("UPDATE " + t + " SET " + c + " = w.\"v\" FROM (SELECT " + by + " AS \"k\", min(" + value +
	     ") AS \"v\" FROM " + full + " GROUP BY " + by + ") AS w WHERE " + t + "." + QuoteIdentifier(key) +
	     " = w.\"k\"");
}

int64_t Evaluation::StoreBridge(const Target &target) {
	const Mapping &m = target.storage.mapping;
	const Storage &s = target.storage;
	std::string full = target.Table('f');
	// A qualified end is stored with its concept in front: for Person and key 7 the text Person:7.
	auto qualified = [](bool qualify, const std::string &concept_name, const std::string &column) {
		return qualify ? "concat(" + QuoteLiteral(concept_name + ":") + ", " + column + ")" : column;
	};
	std::string table = QuoteIdentifier(m.table);
	std::string columns = QuoteIdentifier(m.source_column) + ", " + QuoteIdentifier(m.target_column);
	std::string values = qualified(m.source_qualified, s.declaring, "\"s\"") + ", " +
	                     qualified(m.target_qualified, s.target, "\"t\"");
	if (target.has_v) {
		columns += ", " + QuoteIdentifier(m.value_column);
		values += ", \"v\"";
	}
	std::string insert = "INSERT INTO " + table + " (" + columns + ") SELECT " + values + " FROM " + full;
	// Small or already ruled out targets skip the catalog query and are emptied and refilled; for
	// these EmptyBridge takes any pending marks.
	BridgeDefinition definition = target.rows_bound < kRemakeBridgeRows || target.not_plain
	                                  ? BridgeDefinition::Other
	                                  : PlainBridge(m);
	// A weighted bridge without a key also goes this way, as the remake below would give it a
	// primary key it did not have.
	if (definition == BridgeDefinition::Other || (target.has_v && definition == BridgeDefinition::Unkeyed)) {
		EmptyBridge(m.table);
		// In key order: a primary key over the bridge's ends takes its rows faster so.
		Exec(insert + " ORDER BY 1, 2");
		return 0;
	}
	// The table is made anew from its columns (a new table object: its table_oid changes).
	if (target.has_v) {
		RemakeBridge(m.table);
		// A weighted bridge keeps its key: DuckDB builds it over stored rows in about half the
		// time it takes to check them into a keyed table (and emptying a keyed table first
		// costs as much again), so it is filled in key order and keyed afterwards.
		Exec(insert + " ORDER BY 1, 2");
		Exec("ALTER TABLE " + table + " ADD PRIMARY KEY (" + QuoteIdentifier(m.source_column) + ", " +
		     QuoteIdentifier(m.target_column) + ")");
		return 0;
	}
	// The evaluation owns a derived link bridge's rows and they are distinct, so the bridge
	// needs no key to stay a set; its writers leave out stored rows by themselves. Keeping the
	// key would cost most of the evaluation: DuckDB builds it at the COMMIT, 20 to 100 times
	// slower than storing the rows. The ends stay NOT NULL.
	RemakeBridgeWithEnds(m);
	Exec(insert);
	return 0;
}

} // namespace eval
} // namespace datalog
} // namespace vesk
