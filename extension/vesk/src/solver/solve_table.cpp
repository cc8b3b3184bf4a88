// vesk_solve_prescriptive and vesk_solve_rows: the table functions that ground and solve a problem
// (solver/grounding.hpp) and read the rows a solve kept.
#include "solve_table.hpp"
#include "solver/grounding.hpp"

namespace vesk {
namespace solver {
namespace {

using namespace grounding;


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
