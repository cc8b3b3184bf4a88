#include "ivm_functions.hpp"

#include "ivm_closure.hpp"
#include "ivm_sql.hpp"
#include "ivm_views.hpp"

#include "../catalog/catalog.hpp"
#include "../runtime/memory_budget.hpp"
#include "../runtime/scalar_function.hpp"
#include "../runtime/table_function.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <optional>
#include <utility>

namespace vesk {
namespace ivm {

namespace {

template <class Fn>
ScalarValue Guarded(Fn &&fn) {
	try {
		return fn();
	} catch (const ViewError &e) {
		throw Error(e.what());
	}
}

ScalarValue CreateView(const CallContext &call, const std::string &function, const RowArgs &args, bool recursive,
                       bool with_schema) {
	size_t at = 0;
	std::string name = args.RequiredText(at++);
	std::string schema = with_schema ? args.PresentText(at++) : std::string();
	std::string select_sql = args.RequiredText(at++);
	std::string semiring = args.RequiredText(at++);
	return Guarded([&]() -> ScalarValue {
		try {
			call.db->ivm_views->Create(name, schema, select_sql, semiring, recursive);
		} catch (const ViewError &e) {
			throw ViewError(function + ": " + e.what());
		}
		return true;
	});
}

ScalarValue AddRule(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	std::string select_sql = args.RequiredText(1);
	return Guarded([&]() -> ScalarValue {
		try {
			call.db->ivm_views->AddRule(name, select_sql);
		} catch (const ViewError &e) {
			throw ViewError(std::string("vesk_add_incremental_view_rule: ") + e.what());
		}
		return true;
	});
}

// ---------------------------------------------------------------------------------------------
// vesk_fivm_view(name): the view's columns in order, then its payload.

enum class OutType { Varchar, BigInt, Integer, Double, Boolean };

OutType OutTypeOf(const std::string &type) {
	std::string t = Lower(type);
	if (t == "bigint" || t == "int8" || t == "long") {
		return OutType::BigInt;
	}
	if (t == "integer" || t == "int" || t == "int4" || t == "signed") {
		return OutType::Integer;
	}
	if (t == "double" || t == "float8") {
		return OutType::Double;
	}
	if (t == "boolean" || t == "bool" || t == "logical") {
		return OutType::Boolean;
	}
	return OutType::Varchar;
}

duckdb_type DuckTypeOf(OutType type) {
	switch (type) {
	case OutType::BigInt:
		return DUCKDB_TYPE_BIGINT;
	case OutType::Integer:
		return DUCKDB_TYPE_INTEGER;
	case OutType::Double:
		return DUCKDB_TYPE_DOUBLE;
	case OutType::Boolean:
		return DUCKDB_TYPE_BOOLEAN;
	case OutType::Varchar:
		break;
	}
	return DUCKDB_TYPE_VARCHAR;
}

// What DuckDB's buffer manager holds now (every connection of the database), read on an engine
// connection.
uint64_t DuckDbMemoryUse(DatabaseState &db, bool nested) {
	auto lease = db.pool.Acquire(nested);
	auto rows = QueryText(lease.Get(), "SELECT CAST(sum(memory_usage_bytes) AS BIGINT) FROM duckdb_memory()");
	if (rows.empty() || rows[0].empty() || !rows[0][0]) {
		return 0;
	}
	return std::strtoull(rows[0][0]->c_str(), nullptr, 10);
}

// What the views may hold before their memory is checked against memory_limit beside DuckDB's use:
// a 64th of the limit (reading DuckDB's use costs a statement).
uint64_t UncheckedViewBytes(const MemoryBudget &budget) {
	return budget.Limit() / 64;
}

// What the bind of a view scan keeps: the view and the types of its result columns.
struct ViewScan {
	std::weak_ptr<DatabaseState> db;
	std::string name;
	std::vector<OutType> types;
	bool nested = false;
	MemoryBudget budget;
};

// The rows a scan hands out: each row's columns, its payload, and for the changes of a view the
// sign of the change. They are read at init, once per run of the statement: a statement bound
// again takes the changes of a view once.
// A Boolean view's rows come as ids into their texts, `width` ids a row.
struct ScanRows {
	std::vector<std::vector<std::optional<std::string>>> rows;
	std::vector<int64_t> signs;
	bool compact = false;
	size_t width = 0;
	ViewSnapshot snapshot;
	size_t next = 0;

	size_t Count() const {
		return compact ? (width == 0 ? 0 : snapshot.ids.size() / width) : rows.size();
	}
	// The text of column `column` of row `row` (the payload after the columns), NUL-terminated, and
	// its length; null for NULL.
	const char *Cell(size_t row, size_t column, size_t &size) const {
		if (!compact) {
			const auto &cell = rows[row][column];
			size = cell ? cell->size() : 0;
			return cell ? cell->c_str() : nullptr;
		}
		if (column == width) {
			size = 4;
			return "true";
		}
		ValueId id = snapshot.ids[row * width + column];
		if (id == kNullId) {
			return nullptr;
		}
		size = snapshot.Size(id);
		return snapshot.Text(id);
	}
};

std::vector<std::optional<std::string>> ScanRow(const View &view, std::pair<Row, std::string> &&entry) {
	Row row = std::move(entry.first);
	row.resize(view.columns.size());
	row.push_back(std::move(entry.second));
	return row;
}

void WriteCell(duckdb_vector vector, OutType type, idx_t row, const char *text, size_t size) {
	if (!text) {
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	void *data = duckdb_vector_get_data(vector);
	const char *begin = text;
	char *end = nullptr;
	errno = 0;
	switch (type) {
	case OutType::Varchar:
		duckdb_vector_assign_string_element_len(vector, row, text, size);
		return;
	case OutType::BigInt:
		static_cast<int64_t *>(data)[row] = std::strtoll(begin, &end, 10);
		break;
	case OutType::Integer:
		static_cast<int32_t *>(data)[row] = static_cast<int32_t>(std::strtol(begin, &end, 10));
		break;
	case OutType::Double:
		static_cast<double *>(data)[row] = std::strtod(begin, &end);
		break;
	case OutType::Boolean: {
		std::string word = Lower(std::string(text, size));
		static_cast<bool *>(data)[row] = word == "true" || word == "t" || word == "1";
		return;
	}
	}
	if (end == begin || errno == ERANGE) {
		throw Error("vesk_fivm_view: stored value '" + std::string(text, size) + "' does not fit its column");
	}
}

// vesk_fivm_view(name) and vesk_fivm_view_changes(name): the rows of a view, or the changes
// recorded since they were last taken, each with the sign of its change.
template <bool kChanges>
struct ViewTable {
	static constexpr const char *kName = kChanges ? "vesk_fivm_view_changes" : "vesk_fivm_view";

	static std::unique_ptr<ViewScan> Bind(std::weak_ptr<DatabaseState> &weak, BindInput &input) {
		TableCaller caller = ReadTableCaller(weak, input);
		auto db = caller.db;
		std::optional<std::string> name = input.Text(0);
		if (!name || name->empty()) {
			throw Error(std::string(kName) + ": argument 1 (view) must name an incremental view");
		}
		View view = Get(*db, *name);
		auto scan = std::make_unique<ViewScan>();
		scan->db = db;
		scan->name = *name;
		scan->nested = caller.nested;
		scan->budget = caller.budget;
		auto add_column = [&](const std::string &column, OutType out) {
			scan->types.push_back(out);
			input.AddColumn(column.c_str(), DuckTypeOf(out));
		};
		for (const Column &column : view.columns) {
			add_column(column.name, OutTypeOf(column.type));
		}
		add_column("payload", view.semiring == Semiring::Boolean   ? OutType::Boolean
		                      : view.semiring == Semiring::Natural ? OutType::BigInt
		                                                           : OutType::Double);
		if (kChanges) {
			add_column("change", OutType::BigInt);
		}
		return scan;
	}

	static std::unique_ptr<ScanRows> Init(ViewScan &scan, InitInput &) {
		auto db = LiveState(scan.db);
		auto rows = std::make_unique<ScanRows>();
		View view = Get(*db, scan.name);
		if (view.columns.size() + (kChanges ? 2 : 1) != scan.types.size()) {
			// Defined again since the statement was bound (a prepared statement run later).
			throw Error(std::string(kName) + ": view '" + scan.name + "' has " + std::to_string(view.columns.size()) +
			            " columns now, not the " + std::to_string(scan.types.size() - (kChanges ? 2 : 1)) +
			            " it had when the statement was prepared; prepare it again");
		}
		try {
			// The rows are copied out at once (a snapshot: a write to the view while they are read
			// changes nothing of them); the copy, the views and DuckDB share memory_limit.
			size_t count = db->ivm_views->RowCount(scan.name, kChanges);
			size_t bytes = db->ivm_views->CopyBytes(scan.name, kChanges);
			if (bytes > UncheckedViewBytes(scan.budget)) {
				scan.budget.RequireBeside(bytes + db->ivm_views->Bytes(), DuckDbMemoryUse(*db, scan.nested),
				                          std::string(kName) + " of view '" + scan.name + "' (" +
				                              std::to_string(count) + " rows, with the views)");
			}
			if (!kChanges && db->ivm_views->Snapshot(scan.name, rows->snapshot)) {
				rows->compact = true;
				rows->width = view.columns.size();
				if (rows->snapshot.ids.size() % std::max<size_t>(rows->width, 1) != 0) {
					throw Error(std::string(kName) + ": view '" + scan.name + "' changed while it was read");
				}
			} else if (!kChanges) {
				rows->rows.reserve(count);
				for (auto &entry : db->ivm_views->Rows(scan.name)) {
					rows->rows.push_back(ScanRow(view, std::move(entry)));
				}
			} else {
				for (auto &change : db->ivm_views->TakeChanges(scan.name)) {
					rows->rows.push_back(ScanRow(view, std::move(change.first)));
					rows->signs.push_back(change.second);
				}
			}
		} catch (const ViewError &e) {
			throw Error(std::string(kName) + ": " + e.what());
		}
		return rows;
	}

	static idx_t Scan(ViewScan &scan, ScanRows &rows, Output &output) {
		idx_t count = 0;
		size_t cells = scan.types.size() - (kChanges ? 1 : 0);
		size_t total = rows.Count();
		while (rows.next < total && count < output.Capacity()) {
			for (idx_t column = 0; column < cells; column++) {
				size_t size = 0;
				const char *text = rows.Cell(rows.next, column, size);
				WriteCell(output.Vector(column), scan.types[column], count, text, size);
			}
			if (kChanges) {
				output.Data<int64_t>(cells)[count] = rows.signs[rows.next];
			}
			rows.next++;
			count++;
		}
		return count;
	}

private:
	// The view of that name; a refusal names the function.
	static View Get(DatabaseState &db, const std::string &name) {
		try {
			return db.ivm_views->Get(name);
		} catch (const ViewError &e) {
			throw Error(std::string(kName) + ": " + e.what());
		}
	}
};

template <bool kChanges>
void RegisterViewScan(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	Signature signature;
	signature.Parameter(DUCKDB_TYPE_VARCHAR);
	Table<ViewTable<kChanges>>::Register(con, signature, std::make_unique<std::weak_ptr<DatabaseState>>(db));
}

// The columns of a table as the database declares them (the first match in any case, the main
// schema first), read on an engine connection.
std::vector<Column> DeclaredColumns(const CallContext &call, const std::string &table) {
	auto lease = call.db->pool.Acquire(call.nested);
	std::string sql = "SELECT column_name, data_type FROM duckdb_columns() WHERE table_oid = ("
	                  "SELECT table_oid FROM duckdb_tables() WHERE lower(table_name) = lower(" +
	                  catalog::QuoteLiteral(table) +
	                  ") ORDER BY schema_name <> 'main', database_name <> current_database() LIMIT 1) "
	                  "ORDER BY column_index";
	std::vector<Column> columns;
	for (const TextRow &row : QueryText(lease.Get(), sql)) {
		columns.push_back({row[0].value_or(""), row[1].value_or("")});
	}
	return columns;
}

// The views' check against memory_limit, read at call time. The views are held in the engine's
// memory, outside DuckDB's buffer manager, so what they hold and what DuckDB holds must fit the limit
// together. DuckDB's use is read again when the views have grown by more than a 64th of the limit
// since the last reading (between writes too), and before a write is refused; views that hold less
// than that 64th are not checked. So the views pass what the limit leaves them by at most a 64th of
// it, and only while DuckDB's use grows between readings.
void CheckViewMemory(const CallContext &call, const MemoryBudget &budget, const std::string &what, size_t bytes,
                     MemoryReading &reading) {
	uint64_t slack = UncheckedViewBytes(budget);
	if (bytes <= slack) {
		return;
	}
	auto read = [&]() {
		reading.duckdb_bytes = DuckDbMemoryUse(*call.db, call.nested);
		reading.views_bytes = bytes;
		reading.taken = true;
	};
	// Views that shrank since count their growth from what they hold now.
	reading.views_bytes = std::min(reading.views_bytes, bytes);
	bool fresh = false;
	if (!reading.taken || bytes > reading.views_bytes + slack) {
		read();
		fresh = true;
	}
	if (!fresh && reading.duckdb_bytes + bytes > budget.Limit()) {
		read(); // DuckDB may have let go of memory since
	}
	budget.RequireBeside(bytes, reading.duckdb_bytes, what);
}

ScalarValue Propagate(const CallContext &call, const RowArgs &args) {
	std::string view = args.RequiredText(0);
	std::string table = args.RequiredText(1);
	int64_t op = args.BigInt(2);
	if (op != 1 && op != -1) {
		args.Fail(2, "must be 1 (insert) or -1 (delete), got " + std::to_string(op));
	}
	Row row = args.TextList(3);
	std::optional<std::string> weight;
	if (!args.IsNull(4)) {
		weight = args.PresentText(4);
	}
	return Guarded([&]() -> ScalarValue {
		try {
			// A write that would pass the limit is refused and undone.
			MemoryBudget budget(call.memory_limit);
			std::string what = "incremental view '" + view + "' (with the other views)";
			size_t changed = call.db->ivm_views->Propagate(
			    view, table, static_cast<int>(op), row, weight,
			    [&](const std::string &name) { return DeclaredColumns(call, name); },
			    [&](size_t bytes, MemoryReading &reading) { CheckViewMemory(call, budget, what, bytes, reading); });
			return static_cast<int64_t>(changed);
		} catch (const ViewError &e) {
			throw ViewError(std::string("vesk_fivm_propagate: ") + e.what());
		}
	});
}

ScalarFunctionSpec ViewsForTable(const std::string &function, bool boolean_only) {
	return {function, {{"table", SqlType::Varchar}}, SqlType::VarcharList,
	        [boolean_only](const CallContext &call, const RowArgs &args) -> ScalarValue {
		        return call.db->ivm_views->ViewsForTable(args.PresentText(0), boolean_only);
	        }};
}

// vesk_fivm_reset(view): the view emptied, its definition kept; returns the base tables its rules
// read, so that the caller can propagate their rows again.
ScalarValue Reset(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	return Guarded([&]() -> ScalarValue {
		try {
			call.db->ivm_views->Reset(name);
			return call.db->ivm_views->Get(name).tables;
		} catch (const ViewError &e) {
			throw ViewError(std::string("vesk_fivm_reset: ") + e.what());
		}
	});
}

// vesk_drop_incremental_view(view): the view forgotten, definition and rows; true.
ScalarValue Drop(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	return Guarded([&]() -> ScalarValue {
		try {
			call.db->ivm_views->Drop(name);
			return true;
		} catch (const ViewError &e) {
			throw ViewError(std::string("vesk_drop_incremental_view: ") + e.what());
		}
	});
}

// A function of one view argument whose refusals name the function.
ScalarFunctionSpec OfOneView(const std::string &function, SqlType returns,
                             std::function<ScalarValue(const CallContext &, const std::string &)> body) {
	return {function, {{"view", SqlType::Varchar}}, returns,
	        [function, body](const CallContext &call, const RowArgs &args) -> ScalarValue {
		        std::string name = args.RequiredText(0);
		        return Guarded([&]() -> ScalarValue {
			        try {
				        return body(call, name);
			        } catch (const ViewError &e) {
				        throw ViewError(function + ": " + e.what());
			        }
		        });
	        }};
}

// vesk_fivm_rule_sql(view, tables, reads, changed, delta, head[, rows_derived]): the view's rules as
// SELECTs that DuckDB runs set-based (see ivm_sql.hpp). `tables[i]` reads `reads[i]`; `changed`,
// `delta` and `head` may be NULL; `rows_derived` (false when absent or NULL) says that the view's
// table holds the rules' derivations alone (RuleSqlRequest::rows_derived). With `closure_only`, only the rule whose transitive closure the view is
// (ivm_closure.hpp), its head joined with `=` (such a view is kept without NULLs), and NULL when
// the view is no such closure.
ScalarValue RuleSql(const CallContext &call, const RowArgs &args, const std::string &function, bool closure_only) {
	std::string name = args.RequiredText(0);
	auto tables = args.TextList(1);
	auto reads = args.TextList(2);
	if (tables.size() != reads.size()) {
		args.Fail(2, "must name one table for each entry of argument 2 (" + std::to_string(tables.size()) +
		                 "), got " + std::to_string(reads.size()));
	}
	RuleSqlRequest request;
	auto check = [&](size_t argument, const std::optional<std::string> &entry) {
		if (!entry || entry->empty() || entry->size() > kMaxNameBytes) {
			args.Fail(argument, "entries must be names of 1 to " + std::to_string(kMaxNameBytes) + " bytes");
		}
	};
	for (size_t i = 0; i < tables.size(); i++) {
		check(1, tables[i]);
		check(2, reads[i]);
		request.reads[Lower(*tables[i])] = *reads[i];
	}
	if (!args.IsNull(3)) {
		request.changed = Lower(args.Name(3));
		request.delta = args.Name(4);
	}
	if (!args.IsNull(5)) {
		request.head = args.Name(5);
	}
	request.rows_derived = args.Count() > 6 && !args.IsNull(6) && args.Bool(6);
	return Guarded([&]() -> ScalarValue {
		try {
			View view = call.db->ivm_views->Get(name);
			if (closure_only) {
				if (view.semiring != Semiring::Boolean) {
					return RuleSelects(view, request); // refused as for every weighted view
				}
				request.only_rule = ClosureBaseRule(view);
				request.head_equal = true;
				if (!request.only_rule) {
					return std::monostate {};
				}
			}
			return RuleSelects(view, request);
		} catch (const ViewError &e) {
			throw ViewError(function + ": " + e.what());
		}
	});
}

} // namespace

void RegisterIvmFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	const std::vector<std::pair<std::string, SqlType>> kRecursive = {{"name", SqlType::Varchar},
	                                                                 {"columns", SqlType::Varchar},
	                                                                 {"select_sql", SqlType::Varchar},
	                                                                 {"semiring", SqlType::Varchar}};
	RegisterScalarFunctionSet(
	    con, db,
	    {{"vesk_create_incremental_view",
	      {{"name", SqlType::Varchar}, {"select_sql", SqlType::Varchar}, {"semiring", SqlType::Varchar}},
	      SqlType::Boolean,
	      [](const CallContext &call, const RowArgs &args) {
		      return CreateView(call, "vesk_create_incremental_view", args, false, false);
	      }},
	     {"vesk_create_incremental_view", kRecursive, SqlType::Boolean,
	      [](const CallContext &call, const RowArgs &args) {
		      return CreateView(call, "vesk_create_incremental_view", args, false, true);
	      }}});
	RegisterScalarFunction(con, db,
	                       {"vesk_create_incremental_view_recursive", kRecursive, SqlType::Boolean,
	                        [](const CallContext &call, const RowArgs &args) {
		                        return CreateView(call, "vesk_create_incremental_view_recursive", args, true, true);
	                        }});
	RegisterScalarFunction(con, db,
	                       {"vesk_add_incremental_view_rule",
	                        {{"name", SqlType::Varchar}, {"select_sql", SqlType::Varchar}},
	                        SqlType::Boolean,
	                        AddRule});
	RegisterScalarFunction(con, db, ViewsForTable("vesk_fivm_views_for_table", false));
	RegisterScalarFunction(con, db, ViewsForTable("vesk_fivm_boolean_views_for_table", true));
	// The address of the database's count of changes to its views' definitions (one 64-bit
	// integer, there for as long as the database is open): while it reads 0, no table has a view
	// to look up; when it moves, remembered view lists are stale.
	ScalarFunctionSpec created_address {"vesk_fivm_created_count_address", {}, SqlType::BigInt,
	                                    [](const CallContext &call, const RowArgs &) {
		                                    const auto &count = call.db->ivm_views->CreatedCount();
		                                    return ScalarValue(static_cast<int64_t>(reinterpret_cast<intptr_t>(&count)));
	                                    }};
	created_address.usable_after_release = true;
	created_address.reads_session = false;
	RegisterScalarFunction(con, db, std::move(created_address));
	RegisterViewScan<false>(con, db);
	RegisterViewScan<true>(con, db);
	RegisterScalarFunction(con, db, OfOneView("vesk_fivm_record_changes", SqlType::Boolean,
	                                          [](const CallContext &call, const std::string &view) -> ScalarValue {
		                                          call.db->ivm_views->RecordChanges(view);
		                                          return true;
	                                          }));
	RegisterScalarFunction(con, db, {"vesk_fivm_reset", {{"view", SqlType::Varchar}}, SqlType::VarcharList, Reset});
	RegisterScalarFunction(con, db, {"vesk_drop_incremental_view", {{"view", SqlType::Varchar}}, SqlType::Boolean, Drop});
	RegisterScalarFunction(con, db, OfOneView("vesk_fivm_view_tables", SqlType::VarcharList,
	                                          [](const CallContext &call, const std::string &view) -> ScalarValue {
		                                          return call.db->ivm_views->Get(view).tables;
	                                          }));
	// vesk_fivm_closure_edges(view): for a view that is the transitive closure of its base rule, the
	// read of the rule's edges without the tables that only test an end (ClosureEdgesOf) and which
	// ends are tested: [sql, bits], the bits' sum 1 (the source is tested against the keys "a"), 2
	// (the target against "b") and 4 (the target against "a"). NULL for any other view or rule.
	RegisterScalarFunction(con, db, OfOneView("vesk_fivm_closure_edges", SqlType::VarcharList,
	                                          [](const CallContext &call, const std::string &name) -> ScalarValue {
		                                          View view = call.db->ivm_views->Get(name);
		                                          std::optional<size_t> base = ClosureBaseRule(view);
		                                          std::optional<ClosureEdgesRead> read;
		                                          if (base) {
			                                          read = ClosureEdgesOf(view, *base);
		                                          }
		                                          if (!read) {
			                                          return std::monostate {};
		                                          }
		                                          int bits = (read->source_tested ? 1 : 0) |
		                                                     (read->target_tested && !read->target_as_source ? 2 : 0) |
		                                                     (read->target_as_source ? 4 : 0);
		                                          return std::vector<std::string> {read->sql, std::to_string(bits)};
	                                          }));
	RegisterScalarFunction(con, db,
	                       {"vesk_fivm_view_columns",
	                        {{"view", SqlType::Varchar}, {"table", SqlType::Varchar}},
	                        SqlType::VarcharList,
	                        [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		                        std::string name = args.RequiredText(0);
		                        std::string table = args.RequiredText(1);
		                        return Guarded([&]() -> ScalarValue {
			                        try {
				                        return call.db->ivm_views->ColumnsRead(name, table);
			                        } catch (const ViewError &e) {
				                        throw ViewError(std::string("vesk_fivm_view_columns: ") + e.what());
			                        }
		                        });
	                        }});
	const std::vector<std::pair<std::string, SqlType>> kRuleSql = {{"view", SqlType::Varchar},
	                                                               {"tables", SqlType::VarcharList},
	                                                               {"reads", SqlType::VarcharList},
	                                                               {"changed", SqlType::Varchar},
	                                                               {"delta", SqlType::Varchar},
	                                                               {"head", SqlType::Varchar}};
	auto kRuleSqlDerived = kRuleSql;
	kRuleSqlDerived.push_back({"rows_derived", SqlType::Boolean});
	for (bool closure_only : {false, true}) {
		std::string function = closure_only ? "vesk_fivm_closure_rule_sql" : "vesk_fivm_rule_sql";
		auto body = [function, closure_only](const CallContext &call, const RowArgs &args) {
			return RuleSql(call, args, function, closure_only);
		};
		RegisterScalarFunctionSet(con, db,
		                          {{function, kRuleSql, SqlType::VarcharList, body},
		                           {function, kRuleSqlDerived, SqlType::VarcharList, body}});
	}
	RegisterScalarFunction(con, db,
	                       {"vesk_fivm_view_names",
	                        {},
	                        SqlType::VarcharList,
	                        [](const CallContext &call, const RowArgs &) -> ScalarValue {
		                        return call.db->ivm_views->Names();
	                        }});
	// (view, table, op, row, weight[, flag]): the weight is the text of the row's payload for a
	// weighted view, and the flag is accepted for the callers that send it.
	std::vector<std::pair<std::string, SqlType>> propagate = {{"view", SqlType::Varchar},
	                                                          {"table", SqlType::Varchar},
	                                                          {"op", SqlType::BigInt},
	                                                          {"row", SqlType::VarcharList},
	                                                          {"weight", SqlType::Varchar}};
	ScalarFunctionSpec five{"vesk_fivm_propagate", propagate, SqlType::BigInt, Propagate};
	propagate.push_back({"flag", SqlType::Boolean});
	ScalarFunctionSpec six{"vesk_fivm_propagate", propagate, SqlType::BigInt, Propagate};
	RegisterScalarFunctionSet(con, db, {five, six});
}

} // namespace ivm
} // namespace vesk
