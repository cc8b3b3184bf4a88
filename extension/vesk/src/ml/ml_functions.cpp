// The engine's inference functions: vesk_has_onnxruntime, vesk_gnn_infer (a trained graph network,
// exported to ONNX, run over the current rows of a concept) and vesk_onnx_quantile_regress
// (quantiles of a target for unlabelled rows). Each reads its data on an engine connection, so it
// sees committed tables and views only.
#include "ml/ml_functions.hpp"

#include "../catalog/catalog.hpp"
#include "../runtime/memory_budget.hpp"
#include "../runtime/scalar_function.hpp"
#include "../runtime/settings.hpp"
#include "../runtime/table_function.hpp"
#include "../../../shared/column_types.hpp"
#include "../runtime/statement_result.hpp"
#include "ml/featuriser.hpp"
#include "ml/knn_quantiles.hpp"
#include "ml/onnx_runtime.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {
namespace ml {
namespace {

using catalog::QuoteIdentifier;

// ---- reading query results chunk by chunk

class QueryRows {
public:
	QueryRows(duckdb_connection con, const std::string &sql, const std::string &what) {
		try {
			result_.Check(duckdb_query(con, sql.c_str(), result_.Get()), "query failed");
		} catch (const Error &e) {
			throw Error("vesk: " + what + " failed: " + e.what());
		}
	}
	QueryRows(const QueryRows &) = delete;
	QueryRows &operator=(const QueryRows &) = delete;

	idx_t Columns() {
		return duckdb_column_count(result_.Get());
	}
	std::string ColumnName(idx_t c) {
		const char *name = duckdb_column_name(result_.Get(), c);
		return name ? name : "";
	}
	duckdb_type ColumnType(idx_t c) {
		return duckdb_column_type(result_.Get(), c);
	}
	// Advances to the next chunk; false at the end.
	bool Next() {
		chunk_.Reset();
		*chunk_.Out() = duckdb_fetch_chunk(*result_.Get());
		return static_cast<bool>(chunk_);
	}
	idx_t Size() {
		return duckdb_data_chunk_get_size(chunk_.Get());
	}
	bool Valid(idx_t c, idx_t r) {
		uint64_t *validity = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(chunk_.Get(), c));
		return !validity || duckdb_validity_row_is_valid(validity, r);
	}
	std::string Text(idx_t c, idx_t r) {
		return std::string(View(c, r));
	}
	// The text of a VARCHAR cell, valid until the next chunk.
	std::string_view View(idx_t c, idx_t r) {
		auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_.Get(), c)));
		return std::string_view(duckdb_string_t_data(&strings[r]), duckdb_string_t_length(strings[r]));
	}
	template <class T>
	T At(idx_t c, idx_t r) {
		return static_cast<T *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_.Get(), c)))[r];
	}

private:
	StatementResult result_;
	handles::DataChunk chunk_;
};

// Longest query text the inference functions take: their queries are short SELECTs, and DuckDB's
// parser takes seconds over megabytes of nested brackets before it refuses them.
constexpr size_t kMaxQueryBytes = 1 << 20;

// The SQL text of a caller's query as a subquery: without a trailing semicolon.
std::string Subquery(std::string sql) {
	if (sql.size() > kMaxQueryBytes) {
		throw Error("vesk: a query of " + std::to_string(sql.size()) + " bytes was given; queries are at most " +
		            std::to_string(kMaxQueryBytes) + " bytes");
	}
	while (!sql.empty() && (std::isspace(static_cast<unsigned char>(sql.back())) || sql.back() == ';')) {
		sql.pop_back();
	}
	if (sql.empty()) {
		throw Error("vesk: an empty query was given");
	}
	return "(" + sql + "\n)";
}

std::string TextParameter(const BindInput &input, idx_t index, const char *name) {
	std::optional<std::string> text = input.Text(index);
	if (!text) {
		throw Error(std::string("vesk: the argument ") + name + " is NULL");
	}
	return *text;
}

// What every table function of this file knows after bind.
struct Caller : TableCaller {
	std::string runtime_path;
};

// Refuses, before the next `chunk` rows are read, a read that at `row_bytes` a row (what the
// rows hold in the engine, the feature matrix built from them included) would pass its share of
// memory_limit.
void RequireRows(const MemoryBudget &budget, size_t held, size_t chunk, uint64_t row_bytes, const std::string &what) {
	budget.Require((static_cast<uint64_t>(held) + chunk) * row_bytes,
	               what + " (" + std::to_string(held + chunk) + " rows so far)");
}

Caller BindCaller(const std::weak_ptr<DatabaseState> &db, const BindInput &input) {
	Caller caller;
	static_cast<TableCaller &>(caller) = ReadTableCaller(db, input);
	handles::ClientContext client = input.Client();
	if (client) {
		caller.runtime_path = ReadSessionSettings(client.Get()).onnxruntime_override_path;
	}
	return caller;
}

// ---- vesk_gnn_infer

struct GnnBind {
	Caller caller;
	std::string model_path;
	std::string concept;
	std::string edges_sql;
	std::string featuriser_json;
	std::string task_type;
	std::optional<std::vector<std::string>> node_order;
	std::optional<std::vector<std::string>> edge_type;
};

struct Predictions {
	std::vector<std::string> ids;
	std::vector<double> probs;
	std::vector<int32_t> labels;
	std::vector<double> values;
	size_t next = 0;
};

// The concept's nodes in row order (the training order first, when given) and their feature rows.
// Node key (as text) -> row of "x". Keys that are all integers in a compact range are looked up
// by position, without hashing: an edge list holds many times as many ends as there are nodes.
class NodeIndex {
public:
	void Build(const std::vector<std::string> &keys) {
		dense_ = !keys.empty();
		int64_t low = 0, high = 0;
		std::vector<int64_t> values(keys.size());
		for (size_t i = 0; dense_ && i < keys.size(); i++) {
			dense_ = Integer(keys[i], values[i]);
			low = i == 0 ? values[i] : std::min(low, values[i]);
			high = i == 0 ? values[i] : std::max(high, values[i]);
		}
		if (dense_ && static_cast<uint64_t>(high - low) <= 4 * keys.size() + 1024) {
			base_ = low;
			slots_.assign(static_cast<size_t>(high - low) + 1, -1);
			for (size_t i = 0; i < keys.size(); i++) {
				slots_[static_cast<size_t>(values[i] - low)] = static_cast<int64_t>(i);
			}
			return;
		}
		dense_ = false;
		for (size_t i = 0; i < keys.size(); i++) {
			text_.emplace(keys[i], i);
		}
	}
	// The row of a key, or -1.
	int64_t Find(std::string_view key) const {
		if (!dense_) {
			auto found = text_.find(key);
			return found == text_.end() ? -1 : static_cast<int64_t>(found->second);
		}
		int64_t value = 0;
		if (!Integer(key, value) || value < base_ || static_cast<uint64_t>(value - base_) >= slots_.size()) {
			return -1;
		}
		return slots_[static_cast<size_t>(value - base_)];
	}

private:
	// The integer a key spells in its one canonical form ("-12", not "+12", "012" or "-0").
	static bool Integer(std::string_view text, int64_t &value) {
		size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
		if (i == text.size() || text.size() - i > 18 || (text[i] == '0' && (text.size() - i > 1 || i == 1))) {
			return false;
		}
		int64_t v = 0;
		for (size_t k = i; k < text.size(); k++) {
			if (text[k] < '0' || text[k] > '9') {
				return false;
			}
			v = v * 10 + (text[k] - '0');
		}
		value = i ? -v : v;
		return true;
	}

	bool dense_ = false;
	int64_t base_ = 0;
	std::vector<int64_t> slots_;
	// Views into the keys, which outlive the index.
	std::unordered_map<std::string_view, size_t> text_;
};

struct Nodes {
	std::vector<std::string> keys;
	NodeIndex row;
	FeatureMatrix features;
};

// The table of a concept, its key column, and its columns by the names the featuriser uses: its
// registered properties (under their property names), then the table's own columns.
struct ConceptColumns {
	std::string key;
	std::string table;
	std::unordered_map<std::string, std::string> column_of;
	std::vector<std::string> names;
};

ConceptColumns ReadConceptColumns(duckdb_connection con, const catalog::CatalogSnapshot &snapshot,
                                  const std::string &concept) {
	auto entry = snapshot.concepts.find(concept);
	if (entry == snapshot.concepts.end()) {
		throw Error("vesk_gnn_infer: the concept '" + concept + "' is not registered in the catalog");
	}
	if (entry->second.keys.size() > 1) {
		throw Error("vesk_gnn_infer: the concept '" + concept + "' has a composite key");
	}
	ConceptColumns out;
	out.key = entry->second.keys.empty() ? "id" : entry->second.keys[0];
	out.table = QuoteIdentifier(entry->second.table);
	for (const auto &p : snapshot.properties) {
		if (p.first.first == concept && !out.column_of.count(p.first.second)) {
			out.column_of[p.first.second] = p.second;
			out.names.push_back(p.first.second);
		}
	}
	QueryRows probe(con, "SELECT * FROM " + out.table + " LIMIT 0", "reading the columns of " + concept);
	for (idx_t c = 0; c < probe.Columns(); c++) {
		std::string name = probe.ColumnName(c);
		if (!out.column_of.count(name)) {
			out.column_of[name] = name;
			out.names.push_back(name);
		}
	}
	return out;
}

// The SELECT of the nodes' keys and feature values: a date-time feature as four whole numbers.
std::string FeatureSelect(ConceptColumns &concept, const std::vector<FeatureColumn> &columns) {
	std::string select = "SELECT CAST(" + QuoteIdentifier(concept.key) + " AS VARCHAR)";
	for (const FeatureColumn &c : columns) {
		std::string col = QuoteIdentifier(concept.column_of[c.column]);
		switch (c.kind) {
		case FeatureKind::Numeric:
			select += ", TRY_CAST(" + col + " AS DOUBLE)";
			break;
		case FeatureKind::Category:
		case FeatureKind::Text:
			select += ", CAST(" + col + " AS VARCHAR)";
			break;
		case FeatureKind::Datetime: {
			std::string t = "TRY_CAST(" + col + " AS TIMESTAMP)";
			select += ", CAST(year(" + t + ") AS BIGINT), CAST(month(" + t + ") AS BIGINT), CAST(day(" + t +
			          ") AS BIGINT), CAST(isodow(" + t + ") - 1 AS BIGINT)";
			break;
		}
		}
	}
	return select + " FROM " + concept.table + " WHERE " + QuoteIdentifier(concept.key) + " IS NOT NULL";
}

// The bytes a node row holds: its key and values as read, the same again once ordered, and its
// float32 features twice (the matrix, and the runtime's input tensor). `width` is set to the
// number of features a row.
uint64_t NodeRowBytes(const std::vector<FeatureColumn> &columns, uint64_t &width) {
	uint64_t row_bytes = 3 * sizeof(std::string);
	width = 0;
	for (const FeatureColumn &c : columns) {
		switch (c.kind) {
		case FeatureKind::Numeric:
			row_bytes += 2 * sizeof(std::optional<double>);
			width += 1;
			break;
		case FeatureKind::Category:
		case FeatureKind::Text:
			row_bytes += 2 * sizeof(std::optional<std::string>);
			width += c.kind == FeatureKind::Text ? static_cast<uint64_t>(std::max<int64_t>(c.width, 0)) : 1;
			break;
		case FeatureKind::Datetime:
			row_bytes += 2 * sizeof(std::optional<std::array<int32_t, 4>>);
			width += 4;
			break;
		}
	}
	return row_bytes + 2 * std::max<uint64_t>(width, 1) * sizeof(float);
}

// Appends row `r` of the chunk to the values read, column by column from result column 1.
void ReadFeatureRow(QueryRows &rows, idx_t r, const std::vector<FeatureColumn> &columns,
                    std::vector<ColumnValues> &read) {
	idx_t c = 1;
	for (size_t i = 0; i < columns.size(); i++) {
		switch (columns[i].kind) {
		case FeatureKind::Numeric:
			read[i].numbers.push_back(rows.Valid(c, r) ? std::optional<double>(rows.At<double>(c, r)) : std::nullopt);
			c++;
			break;
		case FeatureKind::Category:
		case FeatureKind::Text:
			read[i].texts.push_back(rows.Valid(c, r) ? std::optional<std::string>(rows.Text(c, r)) : std::nullopt);
			c++;
			break;
		case FeatureKind::Datetime:
			if (rows.Valid(c, r)) {
				read[i].dates.push_back(std::array<int32_t, 4> {
				    static_cast<int32_t>(rows.At<int64_t>(c, r)), static_cast<int32_t>(rows.At<int64_t>(c + 1, r)),
				    static_cast<int32_t>(rows.At<int64_t>(c + 2, r)), static_cast<int32_t>(rows.At<int64_t>(c + 3, r))});
			} else {
				read[i].dates.push_back(std::nullopt);
			}
			c += 4;
			break;
		}
	}
}

// Row order: the training order given, then the nodes added since, as the table holds them; a key
// read twice keeps its first row.
std::vector<size_t> NodeOrder(const std::vector<std::string> &read_keys,
                              const std::optional<std::vector<std::string>> &node_order) {
	std::vector<size_t> order;
	std::unordered_map<std::string, size_t> read_row;
	for (size_t i = 0; i < read_keys.size(); i++) {
		read_row.emplace(read_keys[i], i);
	}
	std::vector<bool> placed(read_keys.size(), false);
	if (node_order) {
		for (const std::string &k : *node_order) {
			auto found = read_row.find(k);
			if (found != read_row.end() && !placed[found->second]) {
				placed[found->second] = true;
				order.push_back(found->second);
			}
		}
	}
	for (size_t i = 0; i < read_keys.size(); i++) {
		if (!placed[i] && read_row[read_keys[i]] == i) {
			order.push_back(i);
		}
	}
	return order;
}

Nodes ReadNodes(duckdb_connection con, const catalog::CatalogSnapshot &snapshot, const GnnBind &bind) {
	ConceptColumns concept = ReadConceptColumns(con, snapshot, bind.concept);
	Featuriser featuriser = Featuriser::Parse(bind.featuriser_json);
	std::vector<FeatureColumn> columns = featuriser.ColumnsFor(bind.concept, concept.names);
	std::string select = FeatureSelect(concept, columns);
	uint64_t width = 0;
	const uint64_t row_bytes = NodeRowBytes(columns, width);
	const std::string what = "vesk_gnn_infer: the feature rows of " + bind.concept + " (" + std::to_string(width) +
	                         " features a row)";

	std::vector<std::string> read_keys;
	std::vector<ColumnValues> read(columns.size());
	QueryRows rows(con, select, "reading the nodes of " + bind.concept);
	while (rows.Next()) {
		idx_t size = rows.Size();
		RequireRows(bind.caller.budget, read_keys.size(), size, row_bytes, what);
		for (idx_t r = 0; r < size; r++) {
			read_keys.push_back(rows.Text(0, r));
			ReadFeatureRow(rows, r, columns, read);
		}
	}

	std::vector<size_t> order = NodeOrder(read_keys, bind.node_order);
	Nodes nodes;
	std::vector<ColumnValues> ordered(columns.size());
	for (size_t i = 0; i < columns.size(); i++) {
		for (size_t r : order) {
			if (!read[i].numbers.empty()) {
				ordered[i].numbers.push_back(read[i].numbers[r]);
			}
			if (!read[i].texts.empty()) {
				ordered[i].texts.push_back(read[i].texts[r]);
			}
			if (!read[i].dates.empty()) {
				ordered[i].dates.push_back(read[i].dates[r]);
			}
		}
	}
	nodes.keys.reserve(order.size());
	for (size_t r : order) {
		nodes.keys.push_back(read_keys[r]);
	}
	nodes.features = BuildFeatures(columns, ordered, nodes.keys.size());
	return nodes;
}

// The edges of the primary edge type (the concept to itself) as rows of "x": [sources..., destinations...].
std::vector<int64_t> ReadEdges(duckdb_connection con, const GnnBind &bind, const Nodes &nodes) {
	std::vector<int64_t> src, dst;
	if (bind.edge_type) {
		const auto &t = *bind.edge_type;
		if (t.size() != 3) {
			throw Error("vesk_gnn_infer: edge_type must name a source type, a relation and a destination type");
		}
		if (t[0] != bind.concept || t[2] != bind.concept) {
			return {}; // the network holds that edge type itself; its "edge_index" input is unused
		}
	}
	// Edges whose two ends are of the concept: a type may come quoted, and a generic type (none,
	// "Node") stands for whichever concept the key belongs to.
	auto type_matches = [&](const char *column) {
		return "coalesce(trim(CAST(" + std::string(column) + " AS VARCHAR), ''''), '') IN (" +
		       catalog::QuoteLiteral(bind.concept) + ", '', 'Node', 'None')";
	};
	std::string sql = "SELECT CAST(src AS VARCHAR), CAST(dst AS VARCHAR) FROM " + Subquery(bind.edges_sql) + " AS " +
	                  QuoteIdentifier("__vesk_edges") + " WHERE src IS NOT NULL AND dst IS NOT NULL AND " +
	                  type_matches("src_type") + " AND " + type_matches("dst_type");
	QueryRows rows(con, sql, "the edges query");
	while (rows.Next()) {
		idx_t size = rows.Size();
		// Two ends read, and both again in the edge index handed to the runtime.
		RequireRows(bind.caller.budget, src.size(), size, 4 * sizeof(int64_t), "vesk_gnn_infer: the edges");
		for (idx_t r = 0; r < size; r++) {
			int64_t a = nodes.row.Find(rows.View(0, r));
			int64_t b = nodes.row.Find(rows.View(1, r));
			if (a < 0 || b < 0) {
				continue;
			}
			src.push_back(a);
			dst.push_back(b);
		}
	}
	src.insert(src.end(), dst.begin(), dst.end());
	return src;
}

Predictions Infer(const GnnBind &bind) {
	const OnnxRuntime &runtime = OnnxRuntime::Load(bind.caller.runtime_path);
	catalog::CatalogSnapshot snapshot = bind.caller.db->catalog->Snapshot();
	Nodes nodes;
	std::vector<int64_t> edges;
	{
		auto lease = bind.caller.db->pool.Acquire(bind.caller.nested);
		nodes = ReadNodes(lease.Get(), snapshot, bind);
		nodes.row.Build(nodes.keys);
		edges = ReadEdges(lease.Get(), bind, nodes);
	}
	Predictions out;
	size_t n = nodes.keys.size();
	if (n == 0) {
		return out;
	}
	OnnxSession session(runtime, bind.model_path);
	std::vector<InputTensor> inputs;
	const auto &names = session.InputNames();
	if (std::find(names.begin(), names.end(), "x") == names.end()) {
		throw Error("vesk_gnn_infer: the model " + bind.model_path + " has no input named x");
	}
	InputTensor x;
	x.name = "x";
	x.shape = {static_cast<int64_t>(n), static_cast<int64_t>(nodes.features.width)};
	x.floats = nodes.features.values.data();
	inputs.push_back(x);
	if (std::find(names.begin(), names.end(), "edge_index") != names.end()) {
		InputTensor e;
		e.name = "edge_index";
		e.shape = {2, static_cast<int64_t>(edges.size() / 2)};
		e.integers = edges.data();
		inputs.push_back(e);
	}
	OutputTensor logits = session.Run(inputs, "logits");
	if (logits.shape.size() != 2 || logits.shape[0] != static_cast<int64_t>(n) || logits.shape[1] < 1) {
		throw Error("vesk_gnn_infer: the model's logits are not one row per node");
	}
	size_t classes = static_cast<size_t>(logits.shape[1]);
	bool regression = bind.task_type == "regression";
	out.ids = std::move(nodes.keys);
	for (size_t r = 0; r < n; r++) {
		const float *row = &logits.values[r * classes];
		if (regression) {
			double v = row[0];
			double clipped = v > 0.0 ? v : 0.0;
			out.probs.push_back(1.0);
			out.labels.push_back(static_cast<int32_t>(std::trunc(clipped)));
			out.values.push_back(clipped);
			continue;
		}
		// The probability of class 1 by softmax (1.0 for a network of one output column); the label
		// is the first largest logit.
		size_t best = 0;
		for (size_t c = 1; c < classes; c++) {
			if (row[c] > row[best]) {
				best = c;
			}
		}
		double top = row[best];
		double total = 0.0;
		for (size_t c = 0; c < classes; c++) {
			total += std::exp(static_cast<double>(row[c]) - top);
		}
		double p = classes > 1 ? std::exp(static_cast<double>(row[1]) - top) / total : 1.0;
		out.probs.push_back(p);
		out.labels.push_back(static_cast<int32_t>(best));
		out.values.push_back(0.0);
	}
	return out;
}

// What both table functions bind first: the caller, and the model file (argument 1). Reading a
// file named in the query is external access: a connection that has it turned off is refused.
template <class Bound>
std::unique_ptr<Bound> BindModelCall(std::weak_ptr<DatabaseState> &db, const BindInput &input,
                                     const char *function) {
	auto data = std::make_unique<Bound>();
	data->caller = BindCaller(db, input);
	data->model_path = TextParameter(input, 0, "model_path");
	handles::ClientContext client = input.Client();
	if (client && !ExternalAccessEnabled(client.Get())) {
		throw Error(std::string(function) + ": reading the model file '" + data->model_path +
		            "' is external access, which is disabled (enable_external_access = false)");
	}
	return data;
}

struct GnnTable {
	static constexpr const char *kName = "vesk_gnn_infer";

	static std::unique_ptr<GnnBind> Bind(std::weak_ptr<DatabaseState> &db, BindInput &input) {
		auto data = BindModelCall<GnnBind>(db, input, kName);
		data->concept = TextParameter(input, 1, "concept");
		data->edges_sql = TextParameter(input, 2, "edges_sql");
		data->featuriser_json = TextParameter(input, 3, "featuriser_json");
		data->task_type = TextParameter(input, 4, "task_type");
		data->node_order = input.NamedTexts("node_order");
		data->edge_type = input.NamedTexts("edge_type");
		input.AddColumn("id", DUCKDB_TYPE_VARCHAR);
		input.AddColumn("probs", DUCKDB_TYPE_DOUBLE);
		input.AddColumn("predicted_labels", DUCKDB_TYPE_INTEGER);
		input.AddColumn("predicted_value", DUCKDB_TYPE_DOUBLE);
		return data;
	}

	static std::unique_ptr<Predictions> Init(GnnBind &bind, InitInput &) {
		return std::make_unique<Predictions>(Infer(bind));
	}

	static idx_t Scan(GnnBind &, Predictions &rows, Output &output) {
		duckdb_vector ids = output.Vector(0);
		auto *probs = output.Data<double>(1);
		auto *labels = output.Data<int32_t>(2);
		auto *values = output.Data<double>(3);
		table_function::Chunk chunk = table_function::NextChunk(rows.next, rows.ids.size(), output.Capacity());
		for (idx_t i = 0; i < chunk.count; i++) {
			size_t r = chunk.first + i;
			table_function::SetText(ids, i, rows.ids[r]);
			probs[i] = rows.probs[r];
			labels[i] = rows.labels[r];
			values[i] = rows.values[r];
		}
		return chunk.count;
	}
};

// ---- vesk_onnx_quantile_regress

struct QuantileBind {
	Caller caller;
	std::string model_path;
	std::string x_sql;
	std::string y_sql;
};

struct QuantileRows {
	std::vector<std::string> ids;
	std::vector<std::vector<double>> quantiles;
	size_t next = 0;
};

// The nearest labelled rows whose targets give a prediction's quantiles.
constexpr size_t kNeighbours = 20;

// Refuses a model file that cannot be read or is no ONNX model, naming the file.
void CheckQuantileModelFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		throw Error("vesk_onnx_quantile_regress: cannot read the model file '" + path + "'");
	}
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (in.bad() || !LooksLikeOnnxModel(bytes)) {
		throw Error("vesk_onnx_quantile_regress: the file '" + path + "' is not an ONNX model");
	}
}

// Quantiles from an ONNX model: one float32 input [rows, features] (a missing feature as 0), one
// output of kQuantileCount columns per row, sorted ascending here. nullopt when no runtime is
// loaded; a model the runtime refuses is an error that names the file.
std::optional<std::vector<std::vector<double>>> OnnxQuantiles(const QuantileBind &bind,
                                                               const std::vector<FeatureRow> &queries, size_t width) {
	if (!OnnxRuntime::Available(bind.caller.runtime_path)) {
		return std::nullopt;
	}
	const OnnxRuntime &runtime = OnnxRuntime::Load(bind.caller.runtime_path);
	std::unique_ptr<OnnxSession> session;
	try {
		session = std::make_unique<OnnxSession>(runtime, bind.model_path);
	} catch (const OnnxError &e) {
		throw Error("vesk_onnx_quantile_regress: the file '" + bind.model_path +
		            "' is not a model ONNX Runtime can load: " + e.what());
	}
	if (session->InputNames().size() != 1 || session->OutputNames().empty()) {
		throw Error("vesk_onnx_quantile_regress: the model " + bind.model_path +
		            " must take one input (the feature rows) and give the quantiles first");
	}
	std::vector<std::vector<double>> out;
	if (queries.empty()) {
		return out;
	}
	std::vector<float> x;
	x.reserve(queries.size() * width);
	for (const auto &row : queries) {
		for (size_t f = 0; f < width; f++) {
			x.push_back(f < row.size() && row[f] ? static_cast<float>(*row[f]) : 0.0f);
		}
	}
	InputTensor input;
	input.name = session->InputNames()[0];
	input.shape = {static_cast<int64_t>(queries.size()), static_cast<int64_t>(width)};
	input.floats = x.data();
	OutputTensor result = session->Run({input}, session->OutputNames()[0]);
	if (result.shape.size() != 2 || result.shape[0] != static_cast<int64_t>(queries.size()) ||
	    result.shape[1] != static_cast<int64_t>(kQuantileCount)) {
		throw Error("vesk_onnx_quantile_regress: the model's output is not " + std::to_string(kQuantileCount) +
		            " quantiles per row");
	}
	for (size_t r = 0; r < queries.size(); r++) {
		std::vector<double> q(result.values.begin() + static_cast<std::ptrdiff_t>(r * kQuantileCount),
		                      result.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * kQuantileCount));
		std::sort(q.begin(), q.end());
		out.push_back(std::move(q));
	}
	return out;
}

QuantileRows Regress(const QuantileBind &bind) {
	CheckQuantileModelFile(bind.model_path);
	std::vector<std::string> ids;
	std::vector<FeatureRow> features;
	std::vector<std::optional<double>> targets;
	size_t width = 0;
	{
		auto lease = bind.caller.db->pool.Acquire(bind.caller.nested);
		duckdb_connection con = lease.Get();
		std::string x = Subquery(bind.x_sql);
		idx_t id_column = 0;
		std::vector<idx_t> feature_columns;
		{
			QueryRows probe(con, "SELECT * FROM " + x + " AS __vesk_x LIMIT 0", "the feature query");
			for (idx_t c = 0; c < probe.Columns(); c++) {
				if (probe.ColumnName(c) == "id") {
					id_column = c;
				}
			}
			for (idx_t c = 0; c < probe.Columns(); c++) {
				if (c != id_column && column_types::IsNumeric(probe.ColumnType(c))) {
					feature_columns.push_back(c);
				}
			}
		}
		// Columns by position: the query's own names may repeat.
		std::string select = "SELECT CAST(#" + std::to_string(id_column + 1) + " AS VARCHAR)";
		for (idx_t c : feature_columns) {
			select += ", TRY_CAST(#" + std::to_string(c + 1) + " AS DOUBLE)";
		}
		width = feature_columns.size();
		// A row holds its id, its features as read and as copied into train or queries, and as
		// float32 for the model; a row to predict, its quantiles as the model gives them and as kept.
		const uint64_t row_bytes = sizeof(std::string) + 2 * (sizeof(FeatureRow) + width * sizeof(std::optional<double>)) +
		                           width * sizeof(float) + sizeof(std::vector<double>) +
		                           kQuantileCount * (sizeof(double) + sizeof(float));
		const std::string what =
		    "vesk_onnx_quantile_regress: the feature rows (" + std::to_string(width) + " features a row)";
		QueryRows rows(con, select + " FROM " + x + " AS __vesk_x", "the feature query");
		while (rows.Next()) {
			RequireRows(bind.caller.budget, ids.size(), rows.Size(), row_bytes, what);
			for (idx_t r = 0; r < rows.Size(); r++) {
				ids.push_back(rows.Valid(0, r) ? rows.Text(0, r) : "");
				FeatureRow row;
				for (size_t f = 0; f < width; f++) {
					row.push_back(rows.Valid(f + 1, r) ? std::optional<double>(rows.At<double>(f + 1, r)) : std::nullopt);
				}
				features.push_back(std::move(row));
			}
		}
		QueryRows y(con, "SELECT TRY_CAST(#1 AS DOUBLE) FROM " + Subquery(bind.y_sql) + " AS __vesk_y",
		            "the target query");
		while (y.Next()) {
			for (idx_t r = 0; r < y.Size(); r++) {
				targets.push_back(y.Valid(0, r) ? std::optional<double>(y.At<double>(0, r)) : std::nullopt);
			}
		}
	}
	size_t labelled = std::min(targets.size(), features.size());
	std::vector<FeatureRow> train(features.begin(), features.begin() + static_cast<std::ptrdiff_t>(labelled));
	std::vector<FeatureRow> queries(features.begin() + static_cast<std::ptrdiff_t>(labelled), features.end());
	QuantileRows out;
	out.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(labelled), ids.end());
	auto from_model = OnnxQuantiles(bind, queries, width);
	out.quantiles = from_model ? std::move(*from_model) : KnnQuantiles(train, targets, queries, kNeighbours);
	return out;
}

struct QuantileTable {
	static constexpr const char *kName = "vesk_onnx_quantile_regress";

	static std::unique_ptr<QuantileBind> Bind(std::weak_ptr<DatabaseState> &db, BindInput &input) {
		auto data = BindModelCall<QuantileBind>(db, input, kName);
		data->x_sql = TextParameter(input, 1, "x_sql");
		data->y_sql = TextParameter(input, 2, "y_sql");
		input.AddColumn("id", DUCKDB_TYPE_VARCHAR);
		input.AddColumn("quantiles", handles::LogicalType(duckdb_create_list_type(handles::TypeOf(DUCKDB_TYPE_DOUBLE).Get())));
		return data;
	}

	static std::unique_ptr<QuantileRows> Init(QuantileBind &bind, InitInput &) {
		return std::make_unique<QuantileRows>(Regress(bind));
	}

	static idx_t Scan(QuantileBind &, QuantileRows &rows, Output &output) {
		table_function::Chunk chunk = table_function::NextChunk(rows.next, rows.ids.size(), output.Capacity());
		duckdb_vector ids = output.Vector(0);
		duckdb_vector lists = output.Vector(1);
		duckdb_list_vector_reserve(lists, chunk.count * kQuantileCount);
		duckdb_vector child = duckdb_list_vector_get_child(lists);
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		auto *values = static_cast<double *>(duckdb_vector_get_data(child));
		for (idx_t i = 0; i < chunk.count; i++) {
			size_t r = chunk.first + i;
			table_function::SetText(ids, i, rows.ids[r]);
			entries[i].offset = i * kQuantileCount;
			entries[i].length = kQuantileCount;
			std::copy(rows.quantiles[r].begin(), rows.quantiles[r].end(), values + i * kQuantileCount);
		}
		duckdb_list_vector_set_size(lists, chunk.count * kQuantileCount);
		return chunk.count;
	}
};

// The model path and the text arguments after it; vesk_gnn_infer also takes node_order and edge_type.
Signature TextSignature(size_t text_parameters, bool named_lists) {
	Signature signature;
	for (size_t i = 0; i < text_parameters; i++) {
		signature.Parameter(DUCKDB_TYPE_VARCHAR);
	}
	if (named_lists) {
		handles::LogicalType list(duckdb_create_list_type(handles::TypeOf(DUCKDB_TYPE_VARCHAR).Get()));
		signature.Named("node_order", list).Named("edge_type", list);
	}
	return signature;
}

} // namespace

void RegisterMlFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	ScalarFunctionSpec has_runtime;
	has_runtime.name = "vesk_has_onnxruntime";
	has_runtime.return_type = SqlType::Boolean;
	has_runtime.usable_after_release = true;
	has_runtime.callback = [](const CallContext &call, const RowArgs &) -> ScalarValue {
		return OnnxRuntime::Available(call.settings.onnxruntime_override_path);
	};
	RegisterScalarFunction(con, db, std::move(has_runtime));
	Table<GnnTable>::Register(con, TextSignature(5, true), std::make_unique<std::weak_ptr<DatabaseState>>(db));
	Table<QuantileTable>::Register(con, TextSignature(3, false), std::make_unique<std::weak_ptr<DatabaseState>>(db));
}

} // namespace ml
} // namespace vesk
