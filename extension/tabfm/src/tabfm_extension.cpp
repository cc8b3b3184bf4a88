// The anofox_tabfm extension: tabfm_classify and tabfm_regress read a train view and a test view
// by name on a connection of the extension's own, fit the in-context learner on the labelled
// rows and return one prediction per test row. No pretrained weights are bundled.
#include "duckdb_extension.h"
#include "learner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

DUCKDB_EXTENSION_EXTERN

#include "../../shared/duckdb_handles.hpp"
#include "../../shared/memory_size.hpp"

namespace {

namespace handles = duckdb_handles;

const char *kRowId = "__tabicl_rowid";
const char *kModel = "tabicl-v2";

struct State {
	handles::Connection con;
	std::mutex mutex;
};

std::string Quote(const std::string &name) {
	std::string out = "\"";
	for (char c : name) {
		out += c;
		if (c == '"') {
			out += '"';
		}
	}
	return out + "\"";
}

// Owns the result of one statement. DuckDB can report a failure without writing the result at
// all, so it starts zeroed (which duckdb_destroy_result accepts) and its message is read only
// when DuckDB wrote one.
struct Result {
	duckdb_result r;
	Result(duckdb_connection con, const std::string &sql) {
		std::memset(&r, 0, sizeof(r));
		if (duckdb_query(con, sql.c_str(), &r) == DuckDBError) {
			const char *m = r.internal_data ? duckdb_result_error(&r) : nullptr;
			throw std::runtime_error(m && *m ? m : "anofox_tabfm: query failed");
		}
	}
	~Result() {
		duckdb_destroy_result(&r);
	}
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;
	std::string Text(idx_t c, idx_t row) {
		char *t = duckdb_value_varchar(&r, c, row);
		std::string s = t ? t : "";
		duckdb_free(t);
		return s;
	}
};

// DuckDB's memory_limit for the calling connection, read at bind; the machine's memory when unset.
uint64_t MemoryLimit(duckdb_bind_info info) {
	handles::ClientContext client;
	duckdb_table_function_get_client_context(info, client.Out());
	std::string setting;
	if (client) {
		duckdb_config_option_scope scope;
		setting = handles::Value(duckdb_client_context_get_config_option(client.Get(), "memory_limit", &scope)).Text();
	}
	return memory_size::LimitOf(setting);
}

// A message as handed to DuckDB: one that quotes a long argument keeps its start and its end.
std::string ShortMessage(const std::string &message) {
	constexpr size_t kHead = 400, kTail = 160;
	if (message.size() <= kHead + kTail) {
		return message;
	}
	size_t head = kHead, tail = message.size() - kTail;
	while (head > 0 && (static_cast<unsigned char>(message[head]) & 0xC0) == 0x80) {
		head--;
	}
	while (tail < message.size() && (static_cast<unsigned char>(message[tail]) & 0xC0) == 0x80) {
		tail++;
	}
	return message.substr(0, head) + "... (" + std::to_string(tail - head) + " bytes left out) ..." +
	       message.substr(tail);
}

bool IsNumeric(duckdb_type t) {
	switch (t) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
		return true;
	default:
		return false;
	}
}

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
	std::string q = Quote(name);
	if (IsNumeric(type)) {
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
	std::string q = Quote(name);
	if (type == DUCKDB_TYPE_BOOLEAN) {
		return "CASE WHEN " + q + " THEN 'True' ELSE 'False' END";
	}
	return "CAST(" + q + " AS VARCHAR)";
}

void ColumnTypes(duckdb_connection con, const std::string &view, std::vector<std::string> &names,
                 std::vector<duckdb_type> &types) {
	Result res(con, "SELECT * FROM " + Quote(view) + " LIMIT 0");
	for (idx_t c = 0; c < duckdb_column_count(&res.r); c++) {
		names.push_back(duckdb_column_name(&res.r, c));
		types.push_back(duckdb_column_type(&res.r, c));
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
			bool null = duckdb_value_is_null(&res.r, c, r);
			if (col.numeric) {
				col.numbers.push_back(null ? NAN : duckdb_value_double(&res.r, c, r));
			} else if (null) {
				col.texts.emplace_back(std::nullopt);
			} else {
				col.texts.emplace_back(res.Text(c, r));
			}
		}
	}
	return t;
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
	idx_t offset = 0;
};

void Bind(duckdb_bind_info info, bool classify) {
	auto *state = static_cast<State *>(duckdb_bind_get_extra_info(info));
	auto data = std::make_unique<BindData>();
	data->classify = classify;
	try {
		std::string train = handles::Value(duckdb_bind_get_parameter(info, 0)).Text();
		std::string target = handles::Value(duckdb_bind_get_parameter(info, 1)).Text();
		std::string test, model = kModel;
		std::vector<std::string> features;
		std::optional<int64_t> context_rows;
		uint64_t seed = 42;
		handles::Value tv(duckdb_bind_get_named_parameter(info, "test"));
		if (tv.IsNull()) {
			throw std::runtime_error("anofox_tabfm: the named argument test := '<view>' is required");
		}
		test = tv.Text();
		if (handles::Value mv(duckdb_bind_get_named_parameter(info, "model")); !mv.IsNull()) {
			model = mv.Text();
		}
		if (model != kModel) {
			throw std::runtime_error("anofox_tabfm: model '" + model + "' is not available; only '" + kModel +
			                         "' (the built-in in-context learner) is");
		}
		handles::Value fv(duckdb_bind_get_named_parameter(info, "features"));
		for (idx_t i = 0, n = fv.ListSize(); i < n; i++) {
			features.push_back(fv.ListChild(i).Text());
		}
		if (handles::Value ov(duckdb_bind_get_named_parameter(info, "opts")); !ov.IsNull()) {
			for (idx_t i = 0; i < duckdb_get_map_size(ov.Get()); i++) {
				std::string key = handles::Value(duckdb_get_map_key(ov.Get(), i)).Text();
				std::string val = handles::Value(duckdb_get_map_value(ov.Get(), i)).Text();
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
					seed = uint64_t(parsed);
				} else if (key == "context_rows") {
					if (!integer || parsed < 1) {
						throw std::runtime_error("anofox_tabfm: opts 'context_rows' must be an integer >= 1, got '" +
						                         val + "'");
					}
					context_rows = parsed;
				}
			}
		}

		// DuckDB's lookup of a missing name takes time in proportion to its length times the
		// catalog's size: a long name is refused here, at once.
		constexpr size_t kMaxName = 1024;
		std::vector<std::pair<const char *, const std::string *>> names = {
		    {"train", &train}, {"target", &target}, {"test", &test}};
		for (const auto &f : features) {
			names.push_back({"features", &f});
		}
		for (const auto &name : names) {
			if (name.second->size() > kMaxName) {
				throw std::runtime_error("anofox_tabfm: " + std::string(name.first) + " names a column or view of " +
				                         std::to_string(name.second->size()) + " bytes; names are at most " +
				                         std::to_string(kMaxName) + " bytes");
			}
		}
		std::lock_guard<std::mutex> guard(state->mutex);
		std::vector<std::string> tr_names, te_names;
		std::vector<duckdb_type> tr_types, te_types;
		ColumnTypes(state->con.Get(), train, tr_names, tr_types);
		ColumnTypes(state->con.Get(), test, te_names, te_types);
		duckdb_type target_type = TypeOf(tr_names, tr_types, target, train);
		bool has_rowid = false;
		std::vector<std::string> used;
		for (const auto &f : features) {
			if (f == kRowId) {
				has_rowid = true;
			} else if (f != target) {
				used.push_back(f);
			}
		}
		if (used.empty()) {
			throw std::runtime_error("anofox_tabfm: no feature column: give features := ['<column>', ...] naming at "
			                         "least one column of the train view besides the target and " +
			                         std::string(kRowId));
		}
		std::vector<bool> numeric;
		std::string train_cols, test_cols;
		for (const auto &f : used) {
			bool num = false;
			train_cols += FeatureExpr(f, TypeOf(tr_names, tr_types, f, train), num) + ", ";
			numeric.push_back(num);
			bool num_test = false;
			test_cols += FeatureExpr(f, TypeOf(te_names, te_types, f, test), num_test) + ", ";
			if (num_test != num) {
				throw std::runtime_error("anofox_tabfm: column \"" + f + "\" has different kinds in the train and test views");
			}
		}
		std::string target_expr = classify ? LabelExpr(target, target_type) : "TRY_CAST(" + Quote(target) + " AS DOUBLE)";
		Result tr(state->con.Get(), "SELECT " + train_cols + target_expr + " FROM " + Quote(train) + " WHERE " +
		                          Quote(target) + " IS NOT NULL");
		std::string rowid_expr = has_rowid ? "TRY_CAST(" + Quote(kRowId) + " AS BIGINT)" : "NULL::BIGINT";
		Result te(state->con.Get(), "SELECT " + test_cols + rowid_expr + " FROM " + Quote(test));
		idx_t nf = used.size();
		std::vector<size_t> labelled;
		for (idx_t r = 0; r < duckdb_row_count(&tr.r); r++) {
			if (!duckdb_value_is_null(&tr.r, nf, r)) {
				labelled.push_back(r);
			}
		}
		if (labelled.empty()) {
			throw std::runtime_error("anofox_tabfm: the train view \"" + train + "\" has no labelled rows");
		}
		std::vector<size_t> picked = tabfm::ContextRows(labelled.size(), context_rows, seed);
		std::vector<size_t> rows;
		for (size_t i : picked) {
			rows.push_back(labelled[i]);
		}
		std::vector<std::string> labels;
		size_t classes = 1;
		if (classify) {
			for (size_t r : rows) {
				labels.push_back(tr.Text(nf, r));
			}
			classes = std::set<std::string_view>(labels.begin(), labels.end()).size();
		}
		// The fit and the predictions, measured before the rows are copied out of DuckDB's results.
		size_t numeric_columns = static_cast<size_t>(std::count(numeric.begin(), numeric.end(), true));
		size_t query_rows = duckdb_row_count(&te.r);
		std::string refusal = memory_size::Refusal(
		    tabfm::FitBytes(rows.size(), query_rows, numeric_columns, numeric.size() - numeric_columns, classes),
		    MemoryLimit(info),
		    "anofox_tabfm: fitting on " + std::to_string(rows.size()) + " rows and predicting " +
		        std::to_string(query_rows) + " rows of " + std::to_string(numeric.size()) + " features");
		if (!refusal.empty()) {
			throw std::runtime_error(refusal);
		}
		tabfm::Table context = ReadTable(tr, 0, numeric, rows);
		std::vector<size_t> all(query_rows);
		for (size_t i = 0; i < all.size(); i++) {
			all[i] = i;
		}
		tabfm::Table query = ReadTable(te, 0, numeric, all);
		for (size_t r : all) {
			data->rowid.push_back(duckdb_value_is_null(&te.r, nf, r) ? std::nullopt
			                                                         : std::optional<int64_t>(duckdb_value_int64(&te.r, nf, r)));
		}
		if (classify) {
			tabfm::ClassPrediction p = tabfm::Classify(context, labels, query, seed);
			data->classes = p.classes;
			for (size_t q = 0; q < all.size(); q++) {
				data->labels.push_back(p.classes[p.best[q]]);
				data->score.push_back(p.proba[q][p.best[q]]);
			}
			data->proba = std::move(p.proba);
		} else {
			std::vector<double> targets;
			for (size_t r : rows) {
				targets.push_back(duckdb_value_double(&tr.r, nf, r));
			}
			data->numbers = tabfm::Regress(context, targets, query, seed);
			data->score.assign(all.size(), 1.0);
		}
	} catch (const std::bad_alloc &) {
		duckdb_bind_set_error(info, "anofox_tabfm: out of memory while fitting the learner");
		return;
	} catch (const std::exception &e) {
		duckdb_bind_set_error(info, ShortMessage(e.what()).c_str());
		return;
	} catch (...) {
		duckdb_bind_set_error(info, "anofox_tabfm: unexpected failure");
		return;
	}

	handles::LogicalType varchar = handles::TypeOf(DUCKDB_TYPE_VARCHAR);
	handles::LogicalType dbl = handles::TypeOf(DUCKDB_TYPE_DOUBLE);
	duckdb_bind_add_result_column(info, kRowId, handles::TypeOf(DUCKDB_TYPE_BIGINT).Get());
	duckdb_bind_add_result_column(info, "yhat", classify ? varchar.Get() : dbl.Get());
	duckdb_bind_add_result_column(info, "yhat_score", dbl.Get());
	if (classify) {
		duckdb_bind_add_result_column(info, "proba",
		                              handles::LogicalType(duckdb_create_map_type(varchar.Get(), dbl.Get())).Get());
	}
	duckdb_bind_set_bind_data(info, data.release(), [](void *p) { delete static_cast<BindData *>(p); });
}

void BindClassify(duckdb_bind_info info) {
	Bind(info, true);
}
void BindRegress(duckdb_bind_info info) {
	Bind(info, false);
}

void Init(duckdb_init_info info) {
	duckdb_init_set_init_data(info, new InitData(), [](void *p) { delete static_cast<InitData *>(p); });
}

void Emit(duckdb_function_info info, duckdb_data_chunk output) {
	auto *data = static_cast<BindData *>(duckdb_function_get_bind_data(info));
	auto *init = static_cast<InitData *>(duckdb_function_get_init_data(info));
	idx_t total = data->rowid.size();
	idx_t count = std::min<idx_t>(duckdb_vector_size(), total - init->offset);
	duckdb_vector rowid = duckdb_data_chunk_get_vector(output, 0);
	duckdb_vector yhat = duckdb_data_chunk_get_vector(output, 1);
	duckdb_vector score = duckdb_data_chunk_get_vector(output, 2);
	duckdb_vector_ensure_validity_writable(rowid);
	uint64_t *rowid_valid = duckdb_vector_get_validity(rowid);
	auto *rowid_data = static_cast<int64_t *>(duckdb_vector_get_data(rowid));
	auto *score_data = static_cast<double *>(duckdb_vector_get_data(score));
	size_t classes = data->classes.size();
	if (data->classify) {
		duckdb_vector proba = duckdb_data_chunk_get_vector(output, 3);
		duckdb_list_vector_reserve(proba, count * classes);
		duckdb_list_vector_set_size(proba, count * classes);
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(proba));
		duckdb_vector child = duckdb_list_vector_get_child(proba);
		duckdb_vector keys = duckdb_struct_vector_get_child(child, 0);
		duckdb_vector values = duckdb_struct_vector_get_child(child, 1);
		auto *value_data = static_cast<double *>(duckdb_vector_get_data(values));
		for (idx_t i = 0; i < count; i++) {
			idx_t r = init->offset + i;
			entries[i].offset = i * classes;
			entries[i].length = classes;
			for (size_t c = 0; c < classes; c++) {
				const std::string &k = data->classes[c];
				duckdb_vector_assign_string_element_len(keys, i * classes + c, k.data(), k.size());
				value_data[i * classes + c] = data->proba[r][c];
			}
		}
	}
	auto *yhat_numbers = data->classify ? nullptr : static_cast<double *>(duckdb_vector_get_data(yhat));
	for (idx_t i = 0; i < count; i++) {
		idx_t r = init->offset + i;
		if (data->rowid[r]) {
			rowid_data[i] = *data->rowid[r];
		} else {
			duckdb_validity_set_row_invalid(rowid_valid, i);
		}
		if (data->classify) {
			const std::string &l = data->labels[r];
			duckdb_vector_assign_string_element_len(yhat, i, l.data(), l.size());
		} else {
			yhat_numbers[i] = data->numbers[r];
		}
		score_data[i] = data->score[r];
	}
	init->offset += count;
	duckdb_data_chunk_set_size(output, count);
}

void RegisterTable(duckdb_connection con, State *state, const char *name, duckdb_table_function_bind_t bind) {
	handles::TableFunction f(duckdb_create_table_function());
	duckdb_table_function_set_name(f.Get(), name);
	handles::LogicalType varchar = handles::TypeOf(DUCKDB_TYPE_VARCHAR);
	handles::LogicalType list(duckdb_create_list_type(varchar.Get()));
	handles::LogicalType map(duckdb_create_map_type(varchar.Get(), varchar.Get()));
	duckdb_table_function_add_parameter(f.Get(), varchar.Get());
	duckdb_table_function_add_parameter(f.Get(), varchar.Get());
	duckdb_table_function_add_named_parameter(f.Get(), "test", varchar.Get());
	duckdb_table_function_add_named_parameter(f.Get(), "model", varchar.Get());
	duckdb_table_function_add_named_parameter(f.Get(), "features", list.Get());
	duckdb_table_function_add_named_parameter(f.Get(), "opts", map.Get());
	duckdb_table_function_set_extra_info(f.Get(), state, nullptr);
	duckdb_table_function_set_bind(f.Get(), bind);
	duckdb_table_function_set_init(f.Get(), Init);
	duckdb_table_function_set_function(f.Get(), Emit);
	if (duckdb_register_table_function(con, f.Get()) == DuckDBError) {
		throw std::runtime_error(std::string("anofox_tabfm: could not register ") + name);
	}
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
		RegisterTable(con, state.get(), "tabfm_classify", BindClassify);
		RegisterTable(con, state.get(), "tabfm_regress", BindRegress);
		RegisterRefusal(con, "tabfm_download");
		RegisterRefusal(con, "tabfm_register_model");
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
