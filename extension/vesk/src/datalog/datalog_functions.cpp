// The SQL surface of the Datalog rules: registering and replacing rules, the dependency report,
// the evaluation calls and the walk's values handed to the engine's own statements. The evaluation
// itself is in datalog_evaluation.hpp and the files beside it.
#include "datalog/datalog_functions.hpp"
#include "datalog/datalog_evaluation.hpp"
#include "runtime/error_kinds.hpp"

#include "../catalog/catalog.hpp"
#include "../catalog/catalog_functions.hpp"
#include "../compile/catalog_adapter.hpp"
#include "../compile/compile_error.hpp"
#include "../compile/compiler.hpp"
#include "../runtime/parallel.hpp"
#include "../runtime/scalar_function.hpp"
#include "datalog/datalog_created.hpp"
#include "datalog/datalog_graph.hpp"
#include "../runtime/statement_result.hpp"
#include "../runtime/table_function.hpp"
#include "datalog/datalog_program.hpp"
#include "datalog/datalog_rule.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <pthread.h>
#include <set>
#include <type_traits>

namespace vesk {
namespace datalog {

namespace {

using namespace eval;


// ---------------------------------------------------------------------------------------------
// SQL functions

Rule CheckedRule(const std::string &name, const std::string &text) {
	try {
		return ParseRule(name, text);
	} catch (const RuleError &e) {
		throw Failure(e.what());
	}
}

ScalarValue RegisterRuleRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	std::string text = args.RequiredText(1);
	CheckedRule(name, text);
	call.db->catalog->RegisterDatalogRule(name, text);
	return true;
}

// vesk_replace_datalog_rules(names, texts): the rules become exactly these, all checked before any
// is kept, so one refused text leaves the registered rules as they were.
void ReplaceRules(const CallContext &call, const RowArgs &args) {
	std::vector<std::optional<std::string>> names = args.TextList(0);
	std::vector<std::optional<std::string>> texts = args.TextList(1);
	if (names.size() != texts.size()) {
		args.Fail(1, "must hold one text per name");
	}
	std::map<std::string, std::string> rules;
	for (size_t at = 0; at < names.size(); at++) {
		if (!names[at] || !texts[at]) {
			args.Fail(names[at] ? 1 : 0, "must not hold NULL");
		}
		CheckedRule(*names[at], *texts[at]);
		rules[*names[at]] = *texts[at];
	}
	call.db->catalog->ReplaceDatalogRules(std::move(rules));
}

ScalarValue ReplaceRulesRow(const CallContext &call, const RowArgs &args) {
	ReplaceRules(call, args);
	return true;
}

// The marks of the last evaluation's input tables are taken with it, for a later evaluation from
// the rows inserted since (vesk_evaluate_datalog_inserts); a failed evaluation leaves none.
void ForgetMarks(DatabaseState &db) {
	std::lock_guard<std::mutex> guard(db.datalog_marks_mutex);
	db.datalog_marks.reset();
}

// An evaluation writes derived rows on an engine connection, which no caller reports: noted when
// it ends, however it ends.
struct NoteEvaluationWrites {
	DatabaseState &db;
	~NoteEvaluationWrites() {
		db.NoteWrites();
	}
};

ScalarValue EvaluateRules(const CallContext &call, std::optional<int64_t> max_iterations) {
	if (max_iterations && *max_iterations < 1) {
		throw Failure("vesk_evaluate_datalog_rules: max_iterations must be at least 1");
	}
	ForgetMarks(*call.db);
	catalog::CatalogSnapshot snapshot = call.db->catalog->Snapshot();
	if (snapshot.datalog_rules.empty()) {
		return true;
	}
	auto lease = call.db->pool.Acquire(call.nested);
	NoteEvaluationWrites note {*call.db};
	try {
		// DuckDB's threads setting of the caller bounds the walks as it bounds DuckDB's own work.
		size_t threads = call.threads ? call.threads : ReadThreadLimit(nullptr);
		StatementTally tally;
		InputMarks marks;
		Evaluation(lease.Get(), snapshot, max_iterations, call.settings.datalog_graph_road, threads, *call.db)
		    .Run(&marks);
		// The evaluation's statements, for the caller to tell them from anyone else's. Noted only
		// when it ended well: a failed statement may have taken no number, and a count that runs
		// over could hide someone else's statement.
		call.db->NoteWritesFor(call.connection_id, tally.Transactions(), tally.Count());
		std::lock_guard<std::mutex> guard(call.db->datalog_marks_mutex);
		call.db->datalog_marks = DatabaseState::DatalogMarks {snapshot.datalog_rules, std::move(marks)};
	} catch (const RuleError &e) {
		throw Failure(e.what());
	}
	return true;
}

// vesk_evaluate_datalog_inserts(tables): the registered rules brought up to date from the rows
// inserted into `tables` since the last evaluation (see Evaluation::RunInserts), which the caller
// vouches were the only writes of the tables the rules read. False, with nothing written, when
// that cannot be done exactly (no marks, other rules than those evaluated, a table that is not a
// bridge the rules only read, ...): the caller then evaluates in full.
ScalarValue EvaluateInserts(const CallContext &call, const RowArgs &args) {
	std::set<std::string> tables;
	for (const auto &table : args.TextList(0)) {
		if (!table) {
			args.Fail(0, "must not hold NULL");
		}
		tables.insert(Lower(*table));
	}
	catalog::CatalogSnapshot snapshot = call.db->catalog->Snapshot();
	InputMarks marks;
	{
		std::lock_guard<std::mutex> guard(call.db->datalog_marks_mutex);
		if (!call.db->datalog_marks || call.db->datalog_marks->rules != snapshot.datalog_rules) {
			return false;
		}
		marks = call.db->datalog_marks->tables;
	}
	if (snapshot.datalog_rules.empty() || tables.empty()) {
		return !snapshot.datalog_rules.empty();
	}
	// New rows of a concept's table are new entities, which every variable over the concept may
	// range over; a view may read any table.
	if (!snapshot.views.empty()) {
		return false;
	}
	for (const auto &concept_entry : snapshot.concepts) {
		if (tables.count(Lower(concept_entry.second.table))) {
			return false;
		}
	}
	auto lease = call.db->pool.Acquire(call.nested);
	NoteEvaluationWrites note {*call.db};
	ForgetMarks(*call.db);
	try {
		size_t threads = call.threads ? call.threads : ReadThreadLimit(nullptr);
		StatementTally tally;
		bool done = Evaluation(lease.Get(), snapshot, std::nullopt, call.settings.datalog_graph_road, threads, *call.db)
		                .RunInserts(tables, marks);
		if (!done) {
			return false;
		}
		call.db->NoteWritesFor(call.connection_id, tally.Transactions(), tally.Count());
		std::lock_guard<std::mutex> guard(call.db->datalog_marks_mutex);
		call.db->datalog_marks = DatabaseState::DatalogMarks {snapshot.datalog_rules, std::move(marks)};
	} catch (const RuleError &e) {
		throw Failure(e.what());
	}
	return true;
}

// vesk_datalog_dependencies(): one row per (rule, written relation, read relation).
using DependencyRow = std::array<std::optional<std::string>, 3>;

struct DependencyRows {
	std::vector<DependencyRow> rows;
};

struct DependencyScan {
	size_t next = 0;
};

std::vector<DependencyRow> DependencyRowsOf(const catalog::CatalogSnapshot &snapshot) {
	auto catalog = compile::MakeCatalogAdapter(snapshot);
	Resolver resolver(*catalog);
	std::vector<DependencyRow> rows;
	for (const auto &entry : snapshot.datalog_rules) {
		Rule rule = CheckedRule(entry.first, entry.second);
		std::vector<Read> reads = RelationReads(rule, resolver);
		for (const std::string &write : rule.Writes()) {
			if (reads.empty()) {
				rows.push_back({rule.name, write, std::nullopt});
			}
			for (const Read &read : reads) {
				rows.push_back({rule.name, write, read.Path()});
			}
		}
	}
	return rows;
}

struct DependencyTable {
	static constexpr const char *kName = "vesk_datalog_dependencies";

	static std::unique_ptr<DependencyRows> Bind(std::weak_ptr<DatabaseState> &weak, BindInput &input) {
		auto db = LiveState(weak);
		auto rows = std::make_unique<DependencyRows>();
		rows->rows = DependencyRowsOf(db->catalog->Snapshot());
		for (const char *name : {"rule_name", "writes", "reads"}) {
			input.AddColumn(name, DUCKDB_TYPE_VARCHAR);
		}
		return rows;
	}

	static std::unique_ptr<DependencyScan> Init(DependencyRows &, InitInput &) {
		return std::make_unique<DependencyScan>();
	}

	static idx_t Scan(DependencyRows &rows, DependencyScan &scan, Output &output) {
		table_function::Chunk chunk = table_function::NextChunk(scan.next, rows.rows.size(), output.Capacity());
		for (idx_t at = 0; at < chunk.count; at++) {
			const DependencyRow &row = rows.rows[chunk.first + at];
			for (idx_t column = 0; column < row.size(); column++) {
				if (row[column]) {
					table_function::SetText(output.Vector(column), at, *row[column]);
				} else {
					table_function::SetNull(output.Vector(column), at);
				}
			}
		}
		return chunk.count;
	}
};

// vesk_walk_values(number): the (k, v) pairs an evaluation handed to the statement that reads them
// (DatabaseState::HandedValues), for the engine's own statements only; a number handed to no
// statement that runs now is refused.
struct HandedRead {
	// Held so that the rows' owner, the evaluation, cannot outlive the database under the scan.
	std::shared_ptr<DatabaseState> db;
	const DatabaseState::HandedValues *rows = nullptr;
};

struct HandedScan {
	size_t next = 0;
};

struct WalkValuesTable {
	static constexpr const char *kName = "vesk_walk_values";

	static std::unique_ptr<HandedRead> Bind(std::weak_ptr<DatabaseState> &weak, BindInput &input) {
		TableCaller caller = ReadTableCaller(weak, input);
		if (!caller.nested) {
			throw Failure("vesk_walk_values: the rows an evaluation hands to its own statements; not for a caller's");
		}
		handles::Value given = input.Parameter(0);
		if (given.IsNull()) {
			throw Failure("vesk_walk_values: number must not be NULL");
		}
		uint64_t number = static_cast<uint64_t>(duckdb_get_int64(given.Get()));
		auto read = std::make_unique<HandedRead>();
		{
			std::lock_guard<std::mutex> guard(caller.db->handed_values_mutex);
			auto found = caller.db->handed_values.find(number);
			if (found == caller.db->handed_values.end()) {
				throw Failure("vesk_walk_values: no rows are handed as number " + std::to_string(number));
			}
			read->rows = found->second;
		}
		read->db = std::move(caller.db);
		input.AddColumn("k", read->rows->text ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT);
		input.AddColumn("v", DUCKDB_TYPE_DOUBLE);
		input.SetCardinality(read->rows->values.size(), true);
		return read;
	}

	static std::unique_ptr<HandedScan> Init(HandedRead &, InitInput &) {
		return std::make_unique<HandedScan>();
	}

	static idx_t Scan(HandedRead &read, HandedScan &scan, Output &output) {
		const DatabaseState::HandedValues &rows = *read.rows;
		table_function::Chunk chunk = table_function::NextChunk(scan.next, rows.values.size(), output.Capacity());
		duckdb_vector keys = output.Vector(0);
		double *values = output.Data<double>(1);
		for (idx_t at = 0; at < chunk.count; at++) {
			size_t row = chunk.first + at;
			if (rows.text) {
				table_function::SetText(keys, at, rows.texts[row]);
			} else {
				output.Data<int64_t>(0)[at] = rows.keys[row];
			}
			values[at] = rows.values[row];
		}
		return chunk.count;
	}
};

// vesk_closure_pairs_into(table, source, target, edges, tested): the transitive closure of the
// edges that the SELECT `edges` gives, appended to the columns `source` and `target` of `table` (of
// the engine connections' default schema), each pair once, by the graph road's walk; the number of
// pairs written. `edges` returns four columns, each part of the read in its own: "a" keys, "s" and
// "t" the ends of an edge, "b" keys; the bits of `tested` say which ends an edge must have among
// which keys to be one (1: the source among "a"; 2: the target among "b"; 4: the target among "a"),
// an end tested against no keys being any value but NULL. -1, with nothing written, when the edges
// are outside the walk's terms: an untested NULL end, keys neither BIGINT nor VARCHAR, or any of the
// four columns or the table's two of another type than "s". The statement and the appends run on an engine connection,
// which sees only what is committed: the caller commits the table and the tables the edges read,
// and on any failure drops the table (the appends commit as they go).
ScalarValue ClosurePairsInto(const CallContext &call, const RowArgs &args) {
	std::string table = args.Name(0);
	std::string source = args.Name(1);
	std::string target = args.Name(2);
	std::string edges_sql = args.RequiredText(3);
	int64_t tested = args.BigInt(4);
	if (tested < 0 || tested > 7 || (tested & 6) == 6) {
		args.Fail(4, "must be 0 to 7, with 2 and 4 not both set");
	}
	bool source_tested = tested & 1, target_tested = tested & 6, target_as_source = tested & 4;
	auto lease = call.db->pool.Acquire(call.nested);
	NoteEvaluationWrites note {*call.db};
	duckdb_connection con = lease.Get();
	StatementTally tally;
	// Read as a subquery: `edges` can only be a query.
	BulkResult read(con, "SELECT \"a\", \"s\", \"t\", \"b\" FROM (" + edges_sql + ") AS __vesk_dl_e");
	std::vector<duckdb_type> types = read.Types();
	// Every column of the keys' type, used or not: a column is read as the keys are.
	duckdb_type key_type = types.size() == 4 ? types[1] : DUCKDB_TYPE_INVALID;
	if ((key_type != DUCKDB_TYPE_BIGINT && key_type != DUCKDB_TYPE_VARCHAR) ||
	    std::any_of(types.begin(), types.end(), [&](duckdb_type type) { return type != key_type; })) {
		return int64_t {-1};
	}
	std::optional<std::vector<duckdb_type>> defined = DefinedColumnTypes(con, table, {source, target});
	if (!defined || (*defined)[0] != key_type || (*defined)[1] != key_type) {
		return int64_t {-1};
	}
	TextCodes text_codes;
	TextCodes *codes = key_type == DUCKDB_TYPE_VARCHAR ? &text_codes : nullptr;
	std::vector<WeightedEdge> edges;
	std::vector<int64_t> source_keys, target_keys;
	bool untested_null = false;
	read.ForEachKeyRow(
	    [&](const std::array<int64_t, 4> &row, unsigned valid) {
		    if (valid & 1u) {
			    source_keys.push_back(row[0]);
		    } else if (valid & 8u) {
			    target_keys.push_back(row[3]);
		    } else if ((valid & 6u) == 6u) {
			    edges.push_back(WeightedEdge {row[1], row[2], 0});
		    } else if ((!(valid & 2u) && !source_tested) || (!(valid & 4u) && !target_tested)) {
			    // A NULL end (or a NULL key, read as such) that no test drops: a row of its own.
			    untested_null = true;
		    }
	    },
	    codes);
	if (untested_null) {
		return int64_t {-1};
	}
	if (source_tested || target_tested) {
		KeyIndex sources(source_keys);
		KeyIndex targets(target_as_source ? source_keys : target_keys);
		auto untested = std::remove_if(edges.begin(), edges.end(), [&](const WeightedEdge &edge) {
			return (source_tested && sources.Find(edge.from) == KeyIndex::kMissing) ||
			       (target_tested && targets.Find(edge.to) == KeyIndex::kMissing);
		});
		edges.erase(untested, edges.end());
	}
	size_t threads = call.threads ? call.threads : ReadThreadLimit(nullptr);
	BulkAppender<int64_t> out(con, nullptr, nullptr, table, {source, target}, {codes, codes});
	int64_t written = 0;
	auto every = [](int64_t) { return true; };
	ExtendEdges(edges, threads, every, every, [&](int64_t from, int64_t to) {
		out.Add(from, to);
		written++;
	});
	out.Close();
	call.db->NoteWritesFor(call.connection_id, tally.Transactions(), tally.Count());
	return written;
}

} // namespace

void RegisterDatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	RegisterScalarFunction(con, db,
	                       {"vesk_register_datalog_rule",
	                        {{"name", SqlType::Varchar}, {"ast", SqlType::Varchar}},
	                        SqlType::Boolean,
	                        RegisterRuleRow});
	RegisterScalarFunction(con, db,
	                       {"vesk_replace_datalog_rules",
	                        {{"names", SqlType::VarcharList}, {"texts", SqlType::VarcharList}},
	                        SqlType::Boolean,
	                        ReplaceRulesRow});
	RegisterScalarFunctionSet(
	    con, db,
	    {{"vesk_evaluate_datalog_rules",
	      {},
	      SqlType::Boolean,
	      [](const CallContext &call, const RowArgs &) -> ScalarValue {
		      return EvaluateRules(call, std::nullopt);
	      }},
	     {"vesk_evaluate_datalog_rules",
	      {{"max_iterations", SqlType::BigInt}},
	      SqlType::Boolean,
	      [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		      return EvaluateRules(call, args.IsNull(0) ? std::nullopt : std::optional<int64_t>(args.BigInt(0)));
	      }},
	     // The rules become these (as vesk_replace_datalog_rules makes them), then they are evaluated:
	     // a refused text leaves the registered rules as they were and evaluates nothing.
	     {"vesk_evaluate_datalog_rules",
	      {{"names", SqlType::VarcharList}, {"texts", SqlType::VarcharList}},
	      SqlType::Boolean,
	      [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		      ReplaceRules(call, args);
		      return EvaluateRules(call, std::nullopt);
	      }},
	     // A model's whole registration, then its rules, then the evaluation, in that order inside
	     // one call: the catalog is cleared and given the rows (functions, arguments) as
	     // vesk_register_catalog gives them, the rules become the texts, and they are evaluated. A
	     // refused row stops the call with its own error before the rules are touched (they stay
	     // cleared with the catalog); a refused text leaves no rule registered; either evaluates
	     // nothing.
	     {"vesk_evaluate_datalog_rules",
	      {{"names", SqlType::VarcharList},
	       {"texts", SqlType::VarcharList},
	       {"functions", SqlType::VarcharList},
	       {"arguments", SqlType::VarcharList}},
	      SqlType::Boolean,
	      [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		      catalog::ReplaceCatalogRows(call, args, 2);
		      ReplaceRules(call, args);
		      return EvaluateRules(call, std::nullopt);
	      }}});
	RegisterScalarFunction(con, db,
	                       {"vesk_evaluate_datalog_inserts",
	                        {{"tables", SqlType::VarcharList}},
	                        SqlType::Boolean,
	                        EvaluateInserts});
	RegisterScalarFunction(con, db,
	                       {"vesk_closure_pairs_into",
	                        {{"table", SqlType::Varchar},
	                         {"source", SqlType::Varchar},
	                         {"target", SqlType::Varchar},
	                         {"edges", SqlType::Varchar},
	                         {"tested", SqlType::BigInt}},
	                        SqlType::BigInt,
	                        ClosurePairsInto});
	Table<DependencyTable>::Register(con, Signature(), std::make_unique<std::weak_ptr<DatabaseState>>(db));
	Table<WalkValuesTable>::Register(con, Signature().Parameter(DUCKDB_TYPE_BIGINT),
	                                 std::make_unique<std::weak_ptr<DatabaseState>>(db));
}

} // namespace datalog
} // namespace vesk
