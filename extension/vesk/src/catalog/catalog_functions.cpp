// SQL surface of the semantic catalog and the foreign-key catalog.
//
// Every registration function returns BOOLEAN true once its row is registered and raises an
// error when it refuses the row. All are volatile and run once per row, so that a
// SELECT f(a0, ...) FROM (VALUES ...) registers every row.
#include "catalog_functions.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "../runtime/scalar_function.hpp"
#include "catalog.hpp"

namespace vesk {
namespace catalog {

namespace {

constexpr SqlType V = SqlType::Varchar;

Catalog &CatalogOf(const CallContext &call) {
	return *call.db->catalog;
}

std::vector<std::string> NameList(const RowArgs &args, size_t index) {
	try {
		if (args.Text(index).size() > kMaxNameBytes * 64) {
			args.Fail(index, "is a list of " + std::to_string(args.Text(index).size()) + " bytes; names are at most " +
			                     std::to_string(kMaxNameBytes) + " bytes");
		}
		return SplitNameList(args.PresentText(index));
	} catch (const std::invalid_argument &e) {
		args.Fail(index, e.what());
	}
}

ScalarValue ClearCatalog(const CallContext &call, const RowArgs &) {
	CatalogOf(call).Clear();
	return true;
}

// The concept entry of a registration row, without what its table says of its key columns.
ConceptEntry ConceptOfRow(const RowArgs &args) {
	ConceptEntry entry;
	entry.table = args.Name(1);
	entry.keys = NameList(args, 2);
	if (entry.keys.empty()) {
		args.Fail(2, "must name at least one key column");
	}
	entry.parents = NameList(args, 3);
	return entry;
}

std::vector<QueryRows> TableColumnsOf(duckdb_connection con, const std::vector<std::string> &tables);

ScalarValue RegisterConceptRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	ConceptEntry entry = ConceptOfRow(args);
	{
		// Read on one of the engine's own connections, so a table of the caller's open
		// transaction is not seen and simply counts as having no primary key and no key type.
		auto lease = call.db->pool.Acquire(call.nested);
		duckdb_connection con = lease.Get();
		NoteKeyColumns([con](const std::string &sql) { return QueryText(con, sql); }, entry);
	}
	CatalogOf(call).RegisterConcept(name, std::move(entry));
	return true;
}

// The rows of a chunk up to the first one `read` refuses, read in order; the refusal is kept in
// `refused`, to be raised once the rows before it are registered, as one row at a time would.
template <class Read>
auto RowsBeforeRefusal(const std::vector<RowArgs> &rows, std::exception_ptr &refused, Read read) {
	std::vector<decltype(read(rows.front()))> out;
	for (const RowArgs &args : rows) {
		try {
			out.push_back(read(args));
		} catch (...) {
			refused = std::current_exception();
			break;
		}
	}
	return out;
}

// RegisterConceptRow for a chunk of rows: the columns of all their tables in one statement.
std::vector<ScalarValue> RegisterConceptChunk(const CallContext &call, const std::vector<RowArgs> &rows) {
	std::exception_ptr refused;
	auto entries = RowsBeforeRefusal(rows, refused, [](const RowArgs &args) {
		std::string name = args.RequiredText(0);
		return std::make_pair(std::move(name), ConceptOfRow(args));
	});
	if (!entries.empty()) {
		auto lease = call.db->pool.Acquire(call.nested);
		duckdb_connection con = lease.Get();
		std::vector<std::string> tables;
		for (const auto &entry : entries) {
			tables.push_back(entry.second.table);
		}
		std::vector<QueryRows> columns = TableColumnsOf(con, tables);
		for (size_t i = 0; i < entries.size(); i++) {
			if (columns.empty()) {
				NoteKeyColumns([con](const std::string &sql) { return QueryText(con, sql); }, entries[i].second);
			} else {
				NoteKeyColumns(columns[i], entries[i].second);
			}
		}
	}
	for (auto &entry : entries) {
		CatalogOf(call).RegisterConcept(entry.first, std::move(entry.second));
	}
	if (refused) {
		std::rethrow_exception(refused);
	}
	return std::vector<ScalarValue>(rows.size(), true);
}

ScalarValue MarkConceptSyntheticRow(const CallContext &call, const RowArgs &args) {
	CatalogOf(call).MarkConceptSynthetic(args.RequiredText(0));
	return true;
}

ScalarValue MarkIdentityCheckedRow(const CallContext &call, const RowArgs &args) {
	CatalogOf(call).MarkIdentityChecked(args.RequiredText(0));
	return true;
}

ScalarValue MarkPrimaryKeyUnheldRow(const CallContext &call, const RowArgs &args) {
	CatalogOf(call).MarkPrimaryKeyUnheld(args.RequiredText(0));
	return true;
}

ScalarValue RegisterPropertyRow(const CallContext &call, const RowArgs &args) {
	std::string concept_name = args.RequiredText(0);
	std::string property = args.RequiredText(1);
	CatalogOf(call).RegisterProperty(concept_name, property, args.RequiredText(2));
	return true;
}

ScalarValue RegisterRelationshipRow(const CallContext &call, const RowArgs &args) {
	std::string concept_name = args.RequiredText(0);
	std::string name = args.RequiredText(1);
	RelationshipEntry entry;
	entry.target = args.PresentText(2);
	if (!args.IsNull(3)) {
		entry.mapping = std::string(args.Text(3));
		try {
			entry.parsed_mapping = ParseMapping(*entry.mapping);
		} catch (const MappingError &e) {
			args.Fail(3, e.what());
		}
	}
	CatalogOf(call).RegisterRelationship(concept_name, name, std::move(entry));
	return true;
}

// Parses a mapping without registering anything: the library asks at declaration time, so a
// mapping the catalog would refuse is refused before any table or registration exists.
ScalarValue CheckMappingRow(const CallContext &, const RowArgs &args) {
	std::string text = args.PresentText(0);
	try {
		return ToString(ParseMapping(text));
	} catch (const MappingError &e) {
		args.Fail(0, e.what());
	}
}

ScalarValue RegisterRelationshipPropertyRow(const CallContext &call, const RowArgs &args) {
	std::string relationship = args.RequiredText(0);
	CatalogOf(call).RegisterRelationshipProperty(relationship, args.RequiredText(1));
	return true;
}

ScalarValue RegisterViewRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	CatalogOf(call).RegisterView(name, args.RequiredText(1));
	return true;
}

ScalarValue RegisterConstraintRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	CatalogOf(call).RegisterConstraint(name, args.RequiredText(1));
	return true;
}

ScalarValue GetConstraints(const CallContext &call, const RowArgs &) {
	return ToJsonObject(CatalogOf(call).Constraints());
}

// Checks the keys' schema on one of the engine's own connections, so against committed tables
// only. Their data is checked when a compile would drop a join through them
// (Catalog::ForeignKeyHolds), so registering the keys of a large database reads none of its rows.
// The keys of a chunk of rows are checked together (CheckForeignKeysAtOnce), each key those reads
// leave open checked alone.
std::vector<ScalarValue> RegisterFkChunk(const CallContext &call, const std::vector<RowArgs> &rows) {
	std::exception_ptr refused;
	auto keys = RowsBeforeRefusal(rows, refused, [](const RowArgs &args) {
		return ForeignKeyRequest {args.Name(0), args.Name(1), args.Name(2), args.Name(3)};
	});
	if (!keys.empty()) {
		auto lease = call.db->pool.Acquire(call.nested);
		duckdb_connection con = lease.Get();
		QueryRunner run = [con](const std::string &sql) { return QueryText(con, sql); };
		std::vector<ForeignKeyCheck> checks = CheckForeignKeysAtOnce(run, keys);
		for (size_t k = 0; k < keys.size(); k++) {
			const ForeignKeyRequest &key = keys[k];
			if (!checks[k].refusal.empty()) {
				throw ForeignKeyRefused(checks[k].refusal);
			}
			ForeignKeyEntry entry = checks[k].entry ? std::move(*checks[k].entry)
			                                        : CheckForeignKey(run, key.table, key.column, key.parent_table,
			                                                          key.parent_column);
			CatalogOf(call).RegisterForeignKey(key.table, key.column, std::move(entry));
		}
	}
	if (refused) {
		std::rethrow_exception(refused);
	}
	return std::vector<ScalarValue>(rows.size(), true);
}

// One key, as a chunk of one row: a whole catalog's registration sends its keys so.
ScalarValue RegisterFkRow(const CallContext &call, const RowArgs &args) {
	return RegisterFkChunk(call, {args}).front();
}

// vesk_register_fk_known(table, column, parent_table, parent_column): a key whose schema the caller
// made itself and vouches for, registered without reading the database: a nullable child column
// that declares no FOREIGN KEY, onto a parent column that is its table's primary key alone. The
// entry is the one RegisterFkChunk's check would record for such a key (not total, not enforced);
// its data is checked as any key's, when a compile would drop a join through it.
ScalarValue RegisterFkKnownRow(const CallContext &call, const RowArgs &args) {
	std::string table = args.Name(0);
	std::string column = args.Name(1);
	ForeignKeyEntry entry;
	entry.parent_table = args.Name(2);
	entry.parent_column = args.Name(3);
	entry.total = false;
	entry.enforced = false;
	CatalogOf(call).RegisterForeignKey(table, column, std::move(entry));
	return true;
}

// vesk_register_concept_known(name, table, keys, parents, key_type): a concept whose table the caller
// made itself and vouches for, registered without reading the database: the table's PRIMARY KEY is
// exactly the key columns, and `key_type` is the one key column's type as pragma_table_info spells
// it (empty for a composite key). The entry is the one RegisterConceptRow would record for it.
ScalarValue RegisterConceptKnownRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	ConceptEntry entry = ConceptOfRow(args);
	entry.keys_are_primary_key = true;
	entry.key_type = entry.keys.size() == 1 ? args.PresentText(4) : std::string();
	CatalogOf(call).RegisterConcept(name, std::move(entry));
	return true;
}

// `spec`, answering a statement's rows a chunk at a time with `chunk`.
ScalarFunctionSpec InChunks(ScalarFunctionSpec spec, ChunkCallback chunk) {
	spec.chunk_callback = std::move(chunk);
	return spec;
}

// The registration functions a whole catalog is made of, in the order a model registers them.
const std::vector<ScalarFunctionSpec> &RowFunctions() {
	static const std::vector<ScalarFunctionSpec> functions = {
	    InChunks({"vesk_register_concept",
	              {{"name", V}, {"table", V}, {"keys", V}, {"parents", V}},
	              SqlType::Boolean,
	              RegisterConceptRow},
	             RegisterConceptChunk),
	    {"vesk_mark_concept_synthetic", {{"concept", V}}, SqlType::Boolean, MarkConceptSyntheticRow},
	    {"vesk_mark_identity_checked", {{"concept", V}}, SqlType::Boolean, MarkIdentityCheckedRow},
	    {"vesk_mark_primary_key_unheld", {{"concept", V}}, SqlType::Boolean, MarkPrimaryKeyUnheldRow},
	    {"vesk_register_property",
	     {{"concept", V}, {"property", V}, {"column", V}},
	     SqlType::Boolean,
	     RegisterPropertyRow},
	    {"vesk_register_relationship",
	     {{"concept", V}, {"name", V}, {"target", V}, {"mapping", V}},
	     SqlType::Boolean,
	     RegisterRelationshipRow},
	    {"vesk_register_relationship_property",
	     {{"relationship", V}, {"property", V}},
	     SqlType::Boolean,
	     RegisterRelationshipPropertyRow},
	    InChunks({"vesk_register_fk",
	              {{"table", V}, {"column", V}, {"parent_table", V}, {"parent_column", V}},
	              SqlType::Boolean,
	              RegisterFkRow},
	             RegisterFkChunk),
	    {"vesk_register_fk_known",
	     {{"table", V}, {"column", V}, {"parent_table", V}, {"parent_column", V}},
	     SqlType::Boolean,
	     RegisterFkKnownRow},
	    {"vesk_register_concept_known",
	     {{"name", V}, {"table", V}, {"keys", V}, {"parents", V}, {"key_type", V}},
	     SqlType::Boolean,
	     RegisterConceptKnownRow},
	};
	return functions;
}

// One registration row of a whole catalog: its function and its arguments.
struct CatalogRow {
	const ScalarFunctionSpec *function;
	std::vector<std::string> names;
	std::vector<SqlType> types;
	const std::optional<std::string> *values;
	RowArgs Args() const {
		return RowArgs(function->name, names, types, values);
	}
};

// The statement reading the columns of the tables of `tables` that `present` marks, each row led by
// the table's position in `tables`; empty when none is.
std::string TableColumnsStatement(const std::vector<std::string> &tables, const std::vector<bool> &present) {
	std::string sql;
	for (size_t i = 0; i < tables.size(); i++) {
		if (!present[i]) {
			continue;
		}
		sql += (sql.empty() ? "SELECT " : " UNION ALL SELECT ") + std::to_string(i) + " AS i, * FROM (" +
		       TableColumnsQuery(tables[i]) + ")";
	}
	return sql;
}

std::string AsciiLower(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

// Which of `tables` the connection finds as a table or view of the main schema of its database,
// the names compared as DuckDB compares identifiers; one listing of the catalog functions, kept to
// that database (a listing that reaches DuckDB's system catalog costs several milliseconds the
// first time).
std::vector<bool> TablesListed(duckdb_connection con, const std::vector<std::string> &tables) {
	std::set<std::string> found;
	for (const TextRow &row :
	     QueryText(con, "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() AND "
	                    "schema_name = 'main' UNION ALL SELECT view_name FROM duckdb_views() WHERE database_name = "
	                    "current_database() AND schema_name = 'main'")) {
		if (!row.empty() && row[0]) {
			found.insert(AsciiLower(*row[0]));
		}
	}
	std::vector<bool> present;
	for (const std::string &table : tables) {
		present.push_back(found.count(AsciiLower(table)) > 0);
	}
	return present;
}

// Whether the connection finds `table` as a table of its default schema by the table's definition
// (a catalog lookup, no statement). The engine's connections hold no temporary table of a caller's,
// so the table found is the one of the database's main schema that TablesListed would list.
bool TableDefined(duckdb_connection con, const std::string &table) {
	handles::TableDescription description;
	return duckdb_table_description_create_ext(con, nullptr, nullptr, table.c_str(), description.Out()) != DuckDBError;
}

// Which of `tables` are there for the connection (TablesListed): found by their definitions when
// every one of them is a table, which is the usual case and costs no statement; listed otherwise
// (a view, or a table that is not there), as a view has no table definition to find.
std::vector<bool> TablesPresent(duckdb_connection con, const std::vector<std::string> &tables) {
	for (const std::string &table : tables) {
		if (!TableDefined(con, table)) {
			return TablesListed(con, tables);
		}
	}
	return std::vector<bool>(tables.size(), true);
}

// The columns of every table in `tables` as TableColumnsQuery reads them, in one statement (index:
// position in `tables`), after one listing of the tables there: a table not there for the engine's
// connections (a temporary table of the caller's, as a solve's variable tables are) has no columns,
// as its own read would find, and is never named to DuckDB, whose error for a missing table lists
// the names of every catalog, the system's included (about 10 ms the first time). Empty when the
// listing or the read fails: each concept then reads its own.
std::vector<QueryRows> TableColumnsOf(duckdb_connection con, const std::vector<std::string> &tables) {
	std::vector<QueryRows> columns(tables.size());
	if (tables.empty()) {
		return columns;
	}
	std::vector<TextRow> rows;
	try {
		std::string sql = TableColumnsStatement(tables, TablesPresent(con, tables));
		if (!sql.empty()) {
			rows = QueryText(con, sql);
		}
	} catch (const std::exception &) {
		return {};
	}
	for (const TextRow &row : rows) {
		if (row.size() == 4 && row[0]) {
			columns.at(std::stoull(*row[0])).push_back({row[1], row[2], row[3]});
		}
	}
	return columns;
}

// vesk_tables_not_defined(names): the names of `names` that the engine's connections find no table
// definition for (TableDefined), in their order: views, tables that are not there and a caller's
// temporary tables. No statement runs; NULL entries are left out.
ScalarValue TablesNotDefinedRow(const CallContext &call, const RowArgs &args) {
	std::vector<std::string> undefined;
	std::vector<std::optional<std::string>> names = args.TextList(0);
	if (names.empty()) {
		return undefined;
	}
	auto lease = call.db->pool.Acquire(call.nested);
	for (const std::optional<std::string> &name : names) {
		if (name && !TableDefined(lease.Get(), *name)) {
			undefined.push_back(*name);
		}
	}
	return undefined;
}

// The registration rows of vesk_register_catalog and vesk_register_rows: row i calls functions[i],
// one of RowFunctions(), with the next entries of `arguments`, as many as that function takes.
std::vector<CatalogRow> CatalogRowsOf(const RowArgs &args, size_t first,
                                      const std::vector<std::optional<std::string>> &functions,
                                      const std::vector<std::optional<std::string>> &arguments) {
	std::vector<CatalogRow> rows;
	size_t next = 0;
	for (size_t i = 0; i < functions.size(); i++) {
		const ScalarFunctionSpec *found = nullptr;
		for (const ScalarFunctionSpec &function : RowFunctions()) {
			if (functions[i] && *functions[i] == function.name) {
				found = &function;
			}
		}
		if (!found) {
			args.Fail(first, "entry " + std::to_string(i + 1) + " is not a registration function: " +
			                 (functions[i] ? "'" + *functions[i] + "'" : std::string("NULL")));
		}
		if (arguments.size() - next < found->parameters.size()) {
			args.Fail(first + 1, "ends before the arguments of entry " + std::to_string(i + 1) + " (" + found->name + ")");
		}
		CatalogRow row {found, {}, {}, arguments.data() + next};
		for (const auto &parameter : found->parameters) {
			row.names.push_back(parameter.first);
			row.types.push_back(parameter.second);
		}
		next += found->parameters.size();
		rows.push_back(std::move(row));
	}
	if (next != arguments.size()) {
		args.Fail(first + 1, "holds " + std::to_string(arguments.size() - next) + " entries beyond the last row's arguments");
	}
	return rows;
}

// Registers the rows of `args` (functions, arguments: the arguments at `first` and `first + 1`) in
// their order, the catalog cleared first when `clear`. The columns of all the concepts' tables are
// read in one statement, before the clear; a run of rows of a function that takes a chunk at a time
// (the foreign keys) goes to it as one chunk, so their checks read the database once. The first row
// refused stops the call with that row's own error (the rows before it stay registered).
void RegisterRows(const CallContext &call, const RowArgs &args, bool clear, size_t first = 0) {
	std::vector<std::optional<std::string>> functions = args.TextList(first);
	std::vector<std::optional<std::string>> arguments = args.TextList(first + 1);
	std::vector<CatalogRow> rows = CatalogRowsOf(args, first, functions, arguments);
	const ScalarFunctionSpec *concept_function = &RowFunctions().front();
	std::vector<std::string> tables;
	for (const CatalogRow &row : rows) {
		if (row.function == concept_function) {
			tables.push_back(ConceptOfRow(row.Args()).table);
		}
	}
	std::vector<QueryRows> primary;
	if (!tables.empty()) {
		auto lease = call.db->pool.Acquire(call.nested);
		primary = TableColumnsOf(lease.Get(), tables);
	}
	if (clear) {
		CatalogOf(call).Clear();
	}
	size_t concept_number = 0;
	for (size_t i = 0; i < rows.size();) {
		const CatalogRow &row = rows[i];
		if (row.function == concept_function && !primary.empty()) {
			RowArgs row_args = row.Args();
			ConceptEntry entry = ConceptOfRow(row_args);
			NoteKeyColumns(primary.at(concept_number++), entry);
			CatalogOf(call).RegisterConcept(row_args.RequiredText(0), std::move(entry));
			i++;
			continue;
		}
		if (row.function != concept_function && row.function->chunk_callback) {
			std::vector<RowArgs> run;
			for (; i < rows.size() && rows[i].function == row.function; i++) {
				run.push_back(rows[i].Args());
			}
			row.function->chunk_callback(call, run);
			continue;
		}
		row.function->callback(call, row.Args());
		i++;
	}
}

// vesk_register_catalog(functions, arguments): the catalog is cleared and gets the rows given, in
// their order (RegisterRows), each checked as its own function checks it. A whole model is so
// registered in one call. The caller registers row by row after a refusal to learn every refusal.
ScalarValue RegisterCatalogRow(const CallContext &call, const RowArgs &args) {
	RegisterRows(call, args, true);
	return true;
}

// vesk_register_rows(functions, arguments): the rows given are added to the catalog as it is, in
// their order, as vesk_register_catalog adds them: the registrations a model queued since its
// catalog was last complete, several functions' rows in one statement.
ScalarValue RegisterRowsRow(const CallContext &call, const RowArgs &args) {
	RegisterRows(call, args, false);
	return true;
}

} // namespace

void ReplaceCatalogRows(const CallContext &call, const RowArgs &args, size_t first) {
	RegisterRows(call, args, true, first);
}

void RegisterCatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	std::vector<ScalarFunctionSpec> functions = RowFunctions();
	functions.push_back({"vesk_clear_catalog", {}, SqlType::Boolean, ClearCatalog});
	functions.push_back({"vesk_register_catalog",
	                     {{"functions", SqlType::VarcharList}, {"arguments", SqlType::VarcharList}},
	                     SqlType::Boolean,
	                     RegisterCatalogRow});
	functions.push_back({"vesk_register_rows",
	                     {{"functions", SqlType::VarcharList}, {"arguments", SqlType::VarcharList}},
	                     SqlType::Boolean,
	                     RegisterRowsRow});
	ScalarFunctionSpec not_defined {"vesk_tables_not_defined", {{"names", SqlType::VarcharList}},
	                                SqlType::VarcharList, TablesNotDefinedRow};
	not_defined.reads_session = false;
	functions.push_back(std::move(not_defined));
	functions.push_back({"vesk_check_mapping", {{"mapping", V}}, SqlType::Varchar, CheckMappingRow});
	functions.push_back({"vesk_register_view", {{"name", V}, {"sql", V}}, SqlType::Boolean, RegisterViewRow});
	functions.push_back(
	    {"vesk_register_constraint", {{"name", V}, {"sql", V}}, SqlType::Boolean, RegisterConstraintRow});
	functions.push_back({"vesk_get_constraints", {}, SqlType::Varchar, GetConstraints});
	for (auto &function : functions) {
		RegisterScalarFunction(con, db, function);
	}
	RegisterOrderedIdentityFunction(con);
	RegisterIdentityRunsFunction(con);
	RegisterIdentityBlocksFunction(con);
}

} // namespace catalog
} // namespace vesk
