// The anofox_tabfm extension: tabfm_classify and tabfm_regress read a train view and a test view
// by name on a connection of the extension's own, fit the in-context learner on the labelled
// rows and return one prediction per test row. No pretrained weights are bundled.
//
// That connection keeps its database (memory, threads, file lock) alive after the database's own
// users close theirs; `tabfm_release()` closes it, after which the learners refuse to run on that
// database. DuckDB hands an extension its database only while it loads, so the connection cannot
// be opened again.
#include "duckdb_extension.h"
#include "learner.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

DUCKDB_EXTENSION_EXTERN

#include "../../shared/column_types.hpp"
#include "../../shared/duckdb_handles.hpp"
#include "../../shared/memory_size.hpp"
#include "../../shared/message_text.hpp"
#include "../../shared/sql_quote.hpp"
#include "../../shared/table_function.hpp"

namespace {

namespace handles = duckdb_handles;
using sql_quote::QuoteIdentifier;
using table_function::BindInput;
using table_function::InitInput;
using table_function::Output;

const char *kRowId = "__tabicl_rowid";
const char *kModel = "tabicl-v2";

struct State {
	handles::Connection con;  // empty once released
	std::mutex mutex;
};

// The extension's connection, under `state.mutex`; refused once released.
duckdb_connection OwnConnection(State &state) {
	duckdb_connection con = state.con.Get();
	if (!con) {
		throw std::runtime_error("anofox_tabfm: released on this database (tabfm_release() closed its connection); "
		                         "open the database again to use tabfm_classify or tabfm_regress");
	}
	return con;
}

// Failures read as "anofox_tabfm: ...", a message that quotes a long argument cut to its start
// and its end.
struct Errors {
	static std::string Text(const std::exception &error) {
		if (dynamic_cast<const std::bad_alloc *>(&error)) {
			return "anofox_tabfm: out of memory while fitting the learner";
		}
		return message_text::ShortenMiddle(error.what(), 560, 160);
	}
	static std::string Unexpected(const char *) {
		return "anofox_tabfm: unexpected failure";
	}
	static const char *NoMemory() {
		return "anofox_tabfm: out of memory";
	}
	[[noreturn]] static void NotRegistered(const char *function) {
		throw std::runtime_error(std::string("anofox_tabfm: could not register ") + function);
	}
};

// The result of one statement, read whole.
class Result {
public:
	Result(duckdb_connection con, const std::string &sql) {
		result_.Check(duckdb_query(con, sql.c_str(), result_.Get()), "anofox_tabfm: query failed");
	}
	duckdb_result *Get() {
		return result_.Get();
	}
	idx_t Rows() {
		return duckdb_row_count(Get());
	}
	bool IsNull(idx_t c, idx_t row) {
		return duckdb_value_is_null(Get(), c, row);
	}
	std::string Text(idx_t c, idx_t row) {
		char *t = duckdb_value_varchar(Get(), c, row);
		std::string s = t ? t : "";
		duckdb_free(t);
		return s;
	}

private:
	handles::Result<std::runtime_error> result_;
};

bool IsTime(duckdb_type t) {
	switch (t) {
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return true;
	default:
		return false;
	}
}

// The SQL expression that reads a column as the learner sees it.
std::string FeatureExpr(const std::string &name, duckdb_type type, bool &numeric) {
	std::string q = QuoteIdentifier(name);
	if (column_types::IsNumeric(type)) {
		numeric = true;
		return "TRY_CAST(" + q + " AS DOUBLE)";
	}
	if (IsTime(type)) {
		numeric = true;
		return "epoch(" + q + ")";
	}
	numeric = false;
	return "CAST(" + q + " AS VARCHAR)";
}

// A label's text as the calling library prints it (booleans as True/False).
std::string LabelExpr(const std::string &name, duckdb_type type) {
	std::string q = QuoteIdentifier(name);
	if (type == DUCKDB_TYPE_BOOLEAN) {
		return "CASE WHEN " + q + " THEN 'True' ELSE 'False' END";
	}
	return "CAST(" + q + " AS VARCHAR)";
}

void ColumnTypes(duckdb_connection con, const std::string &view, std::vector<std::string> &names,
                 std::vector<duckdb_type> &types) {
	Result res(con, "SELECT * FROM " + QuoteIdentifier(view) + " LIMIT 0");
	for (idx_t c = 0; c < duckdb_column_count(res.Get()); c++) {
		names.push_back(duckdb_column_name(res.Get(), c));
		types.push_back(duckdb_column_type(res.Get(), c));
	}
}

duckdb_type TypeOf(const std::vector<std::string> &names, const std::vector<duckdb_type> &types,
                   const std::string &name, const std::string &view) {
	for (size_t i = 0; i < names.size(); i++) {
		if (names[i] == name) {
			return types[i];
		}
	}
	throw std::runtime_error("anofox_tabfm: column \"" + name + "\" not found in \"" + view + "\"");
}

// Reads the feature columns (positions first..first+features) of a result into a learner table.
tabfm::Table ReadTable(Result &res, idx_t first, const std::vector<bool> &numeric, const std::vector<size_t> &rows) {
	tabfm::Table t;
	t.columns.resize(numeric.size());
	for (size_t f = 0; f < numeric.size(); f++) {
		auto &col = t.columns[f];
		col.numeric = numeric[f];
		for (size_t r : rows) {
			idx_t c = first + f;
			bool null = res.IsNull(c, r);
			if (col.numeric) {
				col.numbers.push_back(null ? NAN : duckdb_value_double(res.Get(), c, r));
			} else if (null) {
				col.texts.emplace_back(std::nullopt);
			} else {
				col.texts.emplace_back(res.Text(c, r));
			}
		}
	}
	return t;
}

// The arguments of a call, as given.
struct Arguments {
	std::string train;
	std::string target;
	std::string test;
	std::vector<std::string> features;
	std::optional<int64_t> context_rows;
	uint64_t seed = 42;
};

// The options a call's opts map sets: seed and context_rows; other keys are ignored.
void ReadOpts(const handles::Value &opts, Arguments &args) {
	for (idx_t i = 0; i < duckdb_get_map_size(opts.Get()); i++) {
		std::string key = handles::Value(duckdb_get_map_key(opts.Get(), i)).Text();
		std::string val = handles::Value(duckdb_get_map_value(opts.Get(), i)).Text();
		size_t used = 0;
		long long parsed = 0;
		try {
			parsed = std::stoll(val, &used);
		} catch (const std::exception &) {
			used = 0;
		}
		bool integer = !val.empty() && used == val.size();
		if (key == "seed") {
			if (!integer) {
				throw std::runtime_error("anofox_tabfm: opts 'seed' must be an integer, got '" + val + "'");
			}
			args.seed = uint64_t(parsed);
		} else if (key == "context_rows") {
			if (!integer || parsed < 1) {
				throw std::runtime_error("anofox_tabfm: opts 'context_rows' must be an integer >= 1, got '" + val +
				                         "'");
			}
			args.context_rows = parsed;
		}
	}
}

// DuckDB's lookup of a missing name takes time in proportion to its length times the catalog's
// size: a long name is refused at once.
void CheckNameLengths(const Arguments &args) {
	constexpr size_t kMaxName = 1024;
	std::vector<std::pair<const char *, const std::string *>> names = {
	    {"train", &args.train}, {"target", &args.target}, {"test", &args.test}};
	for (const auto &f : args.features) {
		names.push_back({"features", &f});
	}
	for (const auto &name : names) {
		if (name.second->size() > kMaxName) {
			throw std::runtime_error("anofox_tabfm: " + std::string(name.first) + " names a column or view of " +
			                         std::to_string(name.second->size()) + " bytes; names are at most " +
			                         std::to_string(kMaxName) + " bytes");
		}
	}
}

Arguments ReadArguments(const BindInput &input) {
	Arguments args;
	args.train = input.Parameter(0).Text();
	args.target = input.Parameter(1).Text();
	handles::Value test = input.Named("test");
	if (test.IsNull()) {
		throw std::runtime_error("anofox_tabfm: the named argument test := '<view>' is required");
	}
	args.test = test.Text();
	std::string model = kModel;
	if (handles::Value given = input.Named("model"); !given.IsNull()) {
		model = given.Text();
	}
	if (model != kModel) {
		throw std::runtime_error("anofox_tabfm: model '" + model + "' is not available; only '" + kModel +
		                         "' (the built-in in-context learner) is");
	}
	args.features = input.Named("features").Texts();
	if (handles::Value opts = input.Named("opts"); !opts.IsNull()) {
		ReadOpts(opts, args);
	}
	CheckNameLengths(args);
	return args;
}

// What the two views are read as: the feature columns used, their kinds, and the SELECT lists.
struct Columns {
	std::vector<std::string> used;
	std::vector<bool> numeric;
	std::string train_select;
	std::string test_select;
	bool has_rowid = false;
	// The train view numbers its rows too: they are read in that order, so that a fit does not
	// depend on the order a parallel scan returns them in.
	bool train_numbered = false;
	duckdb_type target_type = DUCKDB_TYPE_INVALID;
};

Columns PlanColumns(duckdb_connection con, const Arguments &args) {
	Columns out;
	std::vector<std::string> tr_names, te_names;
	std::vector<duckdb_type> tr_types, te_types;
	ColumnTypes(con, args.train, tr_names, tr_types);
	ColumnTypes(con, args.test, te_names, te_types);
	out.target_type = TypeOf(tr_names, tr_types, args.target, args.train);
	out.train_numbered = std::find(tr_names.begin(), tr_names.end(), kRowId) != tr_names.end();
	for (const auto &f : args.features) {
		if (f == kRowId) {
			out.has_rowid = true;
		} else if (f != args.target) {
			out.used.push_back(f);
		}
	}
	if (out.used.empty()) {
		throw std::runtime_error("anofox_tabfm: no feature column: give features := ['<column>', ...] naming at "
		                         "least one column of the train view besides the target and " +
		                         std::string(kRowId));
	}
	for (const auto &f : out.used) {
		bool num = false;
		out.train_select += FeatureExpr(f, TypeOf(tr_names, tr_types, f, args.train), num) + ", ";
		out.numeric.push_back(num);
		bool num_test = false;
		out.test_select += FeatureExpr(f, TypeOf(te_names, te_types, f, args.test), num_test) + ", ";
		if (num_test != num) {
			throw std::runtime_error("anofox_tabfm: column \"" + f + "\" has different kinds in the train and test views");
		}
	}
	return out;
}

// The train rows the learner fits on: the labelled ones, or the context_rows of them picked by seed.
std::vector<size_t> ContextRowsOf(Result &train, idx_t label_column, const Arguments &args) {
	std::vector<size_t> labelled;
	for (idx_t r = 0; r < train.Rows(); r++) {
		if (!train.IsNull(label_column, r)) {
			labelled.push_back(r);
		}
	}
	if (labelled.empty()) {
		throw std::runtime_error("anofox_tabfm: the train view \"" + args.train + "\" has no labelled rows");
	}
	std::vector<size_t> rows;
	for (size_t i : tabfm::ContextRows(labelled.size(), args.context_rows, args.seed)) {
		rows.push_back(labelled[i]);
	}
	return rows;
}

// Refuses a fit whose learner would pass half of the caller's memory_limit (the machine's memory
// when unset), measured before the rows are copied out of DuckDB's results.
void CheckFitMemory(const BindInput &input, const std::vector<bool> &numeric, size_t rows, size_t query_rows,
                    size_t classes) {
	size_t numeric_columns = static_cast<size_t>(std::count(numeric.begin(), numeric.end(), true));
	handles::ClientContext client = input.Client();
	std::string refusal = memory_size::Refusal(
	    tabfm::FitBytes(rows, query_rows, numeric_columns, numeric.size() - numeric_columns, classes),
	    memory_size::LimitOf(handles::SettingText(client.Get(), "memory_limit")),
	    "anofox_tabfm: fitting on " + std::to_string(rows) + " rows and predicting " + std::to_string(query_rows) +
	        " rows of " + std::to_string(numeric.size()) + " features");
	if (!refusal.empty()) {
		throw std::runtime_error(refusal);
	}
}

struct BindData {
	bool classify = true;
	std::vector<std::optional<int64_t>> rowid;
	std::vector<double> numbers;         // regression yhat
	std::vector<std::string> labels;     // classification yhat
	std::vector<double> score;           // yhat_score
	std::vector<std::string> classes;
	std::vector<std::vector<double>> proba;
};

struct InitData {
	size_t offset = 0;
};

// Fits the learner on the context rows of `train` and predicts every row of `test` into `data`.
void Predict(Result &train, Result &test, const Columns &columns, const std::vector<size_t> &rows,
             const std::vector<std::string> &labels, uint64_t seed, BindData &data) {
	idx_t nf = columns.used.size();
	tabfm::Table context = ReadTable(train, 0, columns.numeric, rows);
	std::vector<size_t> all(test.Rows());
	for (size_t i = 0; i < all.size(); i++) {
		all[i] = i;
	}
	tabfm::Table query = ReadTable(test, 0, columns.numeric, all);
	for (size_t r : all) {
		data.rowid.push_back(test.IsNull(nf, r) ? std::nullopt
		                                        : std::optional<int64_t>(duckdb_value_int64(test.Get(), nf, r)));
	}
	if (data.classify) {
		tabfm::ClassPrediction p = tabfm::Classify(context, labels, query, seed);
		data.classes = p.classes;
		for (size_t q = 0; q < all.size(); q++) {
			data.labels.push_back(p.classes[p.best[q]]);
			data.score.push_back(p.proba[q][p.best[q]]);
		}
		data.proba = std::move(p.proba);
	} else {
		std::vector<double> targets;
		for (size_t r : rows) {
			targets.push_back(duckdb_value_double(train.Get(), nf, r));
		}
		data.numbers = tabfm::Regress(context, targets, query, seed);
		data.score.assign(all.size(), 1.0);
	}
}

template <bool kClassify>
struct LearnerTable {
	static constexpr const char *kName = kClassify ? "tabfm_classify" : "tabfm_regress";

	static std::unique_ptr<BindData> Bind(State &state, BindInput &input) {
		auto data = std::make_unique<BindData>();
		data->classify = kClassify;
		Arguments args = ReadArguments(input);
		{
			std::lock_guard<std::mutex> guard(state.mutex);
			duckdb_connection con = OwnConnection(state);
			Columns columns = PlanColumns(con, args);
			std::string target = QuoteIdentifier(args.target);
			std::string target_expr =
			    kClassify ? LabelExpr(args.target, columns.target_type) : "TRY_CAST(" + target + " AS DOUBLE)";
			Result train(con, "SELECT " + columns.train_select + target_expr + " FROM " + QuoteIdentifier(args.train) +
			                      " WHERE " + target + " IS NOT NULL" +
			                      (columns.train_numbered ? " ORDER BY " + QuoteIdentifier(kRowId) : std::string()));
			std::string rowid_expr =
			    columns.has_rowid ? "TRY_CAST(" + QuoteIdentifier(kRowId) + " AS BIGINT)" : "NULL::BIGINT";
			Result test(con, "SELECT " + columns.test_select + rowid_expr + " FROM " + QuoteIdentifier(args.test));
			idx_t nf = columns.used.size();
			std::vector<size_t> rows = ContextRowsOf(train, nf, args);
			std::vector<std::string> labels;
			size_t classes = 1;
			if (kClassify) {
				for (size_t r : rows) {
					labels.push_back(train.Text(nf, r));
				}
				classes = std::set<std::string_view>(labels.begin(), labels.end()).size();
			}
			CheckFitMemory(input, columns.numeric, rows.size(), test.Rows(), classes);
			Predict(train, test, columns, rows, labels, args.seed, *data);
		}
		handles::LogicalType varchar = handles::TypeOf(DUCKDB_TYPE_VARCHAR);
		handles::LogicalType dbl = handles::TypeOf(DUCKDB_TYPE_DOUBLE);
		input.AddColumn(kRowId, DUCKDB_TYPE_BIGINT);
		input.AddColumn("yhat", kClassify ? varchar : dbl);
		input.AddColumn("yhat_score", dbl);
		if (kClassify) {
			input.AddColumn("proba", handles::LogicalType(duckdb_create_map_type(varchar.Get(), dbl.Get())));
		}
		return data;
	}

	static std::unique_ptr<InitData> Init(BindData &, InitInput &) {
		return std::make_unique<InitData>();
	}

	static idx_t Scan(BindData &data, InitData &init, Output &output) {
		table_function::Chunk chunk = table_function::NextChunk(init.offset, data.rowid.size(), output.Capacity());
		if (kClassify) {
			WriteProba(data, chunk, output.Vector(3));
		}
		duckdb_vector rowid = output.Vector(0);
		duckdb_vector yhat = output.Vector(1);
		auto *rowid_data = output.Data<int64_t>(0);
		auto *score_data = output.Data<double>(2);
		auto *yhat_numbers = kClassify ? nullptr : output.Data<double>(1);
		for (idx_t i = 0; i < chunk.count; i++) {
			size_t r = chunk.first + i;
			if (data.rowid[r]) {
				rowid_data[i] = *data.rowid[r];
			} else {
				table_function::SetNull(rowid, i);
			}
			if (kClassify) {
				table_function::SetText(yhat, i, data.labels[r]);
			} else {
				yhat_numbers[i] = data.numbers[r];
			}
			score_data[i] = data.score[r];
		}
		return chunk.count;
	}

	// The class probabilities of the chunk's rows, a MAP of class to probability each.
	static void WriteProba(const BindData &data, table_function::Chunk chunk, duckdb_vector proba) {
		size_t classes = data.classes.size();
		duckdb_list_vector_reserve(proba, chunk.count * classes);
		duckdb_list_vector_set_size(proba, chunk.count * classes);
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(proba));
		duckdb_vector child = duckdb_list_vector_get_child(proba);
		duckdb_vector keys = duckdb_struct_vector_get_child(child, 0);
		auto *value_data = static_cast<double *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(child, 1)));
		for (idx_t i = 0; i < chunk.count; i++) {
			entries[i].offset = i * classes;
			entries[i].length = classes;
			for (size_t c = 0; c < classes; c++) {
				table_function::SetText(keys, i * classes + c, data.classes[c]);
				value_data[i * classes + c] = data.proba[chunk.first + i][c];
			}
		}
	}
};

// tabfm_classify or tabfm_regress: the train view, the target column, and the named test, model,
// features and opts.
template <bool kClassify>
void RegisterLearner(duckdb_connection con, State *state) {
	handles::LogicalType varchar = handles::TypeOf(DUCKDB_TYPE_VARCHAR);
	table_function::Signature signature;
	signature.Parameter(varchar).Parameter(varchar);
	signature.Named("test", varchar).Named("model", varchar);
	signature.Named("features", handles::LogicalType(duckdb_create_list_type(varchar.Get())));
	signature.Named("opts", handles::LogicalType(duckdb_create_map_type(varchar.Get(), varchar.Get())));
	// The state is kept in States() for the life of the process, not by the function.
	table_function::Table<LearnerTable<kClassify>, Errors>::Register(con, signature, state, nullptr);
}

void NoWeights(duckdb_function_info info, duckdb_data_chunk, duckdb_vector) {
	duckdb_scalar_function_set_error(
	    info, "anofox_tabfm: pretrained model weights are not bundled and cannot be downloaded or registered; "
	          "tabfm_classify and tabfm_regress use the built-in in-context learner (model 'tabicl-v2')");
}

void RegisterRefusal(duckdb_connection con, const char *name) {
	handles::ScalarFunction f(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(f.Get(), name);
	duckdb_scalar_function_set_varargs(f.Get(), handles::TypeOf(DUCKDB_TYPE_ANY).Get());
	duckdb_scalar_function_set_return_type(f.Get(), handles::TypeOf(DUCKDB_TYPE_BOOLEAN).Get());
	duckdb_scalar_function_set_volatile(f.Get());
	duckdb_scalar_function_set_function(f.Get(), NoWeights);
	if (duckdb_register_scalar_function(con, f.Get()) == DuckDBError) {
		throw std::runtime_error(std::string("anofox_tabfm: could not register ") + name);
	}
}

// tabfm_release(): closes the extension's connection to the calling database (waiting for a
// learner that is reading on it), so that the database can shut down when its users close it.
// True; a second call finds nothing to close. The closing happens at bind, on the thread that runs
// the statement: closed on one of DuckDB's worker threads, the connection's clean-up can restart
// the workers, that thread among them, which ends the process.
void ReleaseAtBind(duckdb_bind_info info) {
	auto *state = static_cast<State *>(duckdb_scalar_function_bind_get_extra_info(info));
	try {
		std::lock_guard<std::mutex> guard(state->mutex);
		state->con.Reset();
	} catch (...) {
		// Nothing may leave a callback of DuckDB's (the lock can fail with std::system_error).
		duckdb_scalar_function_bind_set_error(info, "anofox_tabfm: tabfm_release could not take the extension's lock");
	}
}

void Release(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	idx_t rows = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
	for (idx_t i = 0; i < rows; i++) {
		out[i] = true;
	}
}

void RegisterRelease(duckdb_connection con, State *state) {
	handles::ScalarFunction f(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(f.Get(), "tabfm_release");
	duckdb_scalar_function_set_return_type(f.Get(), handles::TypeOf(DUCKDB_TYPE_BOOLEAN).Get());
	duckdb_scalar_function_set_volatile(f.Get());
	// The state is kept in States() for the life of the process, not by the function.
	duckdb_scalar_function_set_extra_info(f.Get(), state, nullptr);
	duckdb_scalar_function_set_bind(f.Get(), ReleaseAtBind);
	duckdb_scalar_function_set_function(f.Get(), Release);
	if (duckdb_register_scalar_function(con, f.Get()) == DuckDBError) {
		throw std::runtime_error("anofox_tabfm: could not register tabfm_release");
	}
}

// One state per database the extension is loaded into, kept for the life of the process. The list
// is never destroyed: at process exit the databases may already be gone or half torn down, and
// disconnecting from them then corrupts the heap.
std::vector<std::unique_ptr<State>> &States() {
	static auto *states = new std::vector<std::unique_ptr<State>>();
	return *states;
}
std::mutex states_mutex;

bool InitExtension(duckdb_extension_info info, struct duckdb_extension_access *access) {
	try {
		// The connection the functions are registered through, closed on every path.
		handles::Connection registering;
		duckdb_database *db = access->get_database(info);
		if (!db || duckdb_connect(*db, registering.Out()) == DuckDBError) {
			access->set_error(info, "anofox_tabfm: could not connect to the database being loaded into");
			return false;
		}
		auto state = std::make_unique<State>();
		if (duckdb_connect(*db, state->con.Out()) == DuckDBError) {
			throw std::runtime_error("anofox_tabfm: could not open its connection");
		}
		duckdb_connection con = registering.Get();
		RegisterLearner<true>(con, state.get());
		RegisterLearner<false>(con, state.get());
		RegisterRefusal(con, "tabfm_download");
		RegisterRefusal(con, "tabfm_register_model");
		RegisterRelease(con, state.get());
		std::lock_guard<std::mutex> guard(states_mutex);
		States().push_back(std::move(state));
		return true;
	} catch (const std::exception &e) {
		access->set_error(info, e.what());
		return false;
	}
}

} // namespace

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	return InitExtension(info, access);
}
