// Registration, dependency report and evaluation of Datalog rules.
//
// Evaluation works stratum by stratum (components of the dependency graph, in dependency order).
// Each relation a stratum computes gets work tables on the engine's connection: its rows so far
// (full), the rows the last round added or improved (delta) and the next round's (next). Rule
// bodies compile through the query compiler; inside a recursive stratum every read of a relation
// of the stratum is renamed to a relationship of an overlay catalog that points at the work
// tables, so each read can be pointed at the full rows or at the delta separately. A recursive
// stratum runs semi-naive rounds (each rule once per read of the stratum, that read on the delta)
// until no round adds anything; a stratum whose semiring adds with SUM, where deriving a row twice
// counts twice, recomputes everything from the full rows each round instead (naive rounds) until
// nothing changes. Finally the rows replace the relation's stored rows, and the stratum commits.
#include "datalog/datalog_functions.hpp"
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

using catalog::QuoteIdentifier;
using catalog::QuoteLiteral;
using compile::CompileCatalog;
using compile::ConceptInfo;
using compile::Mapping;
using compile::MappingKind;
using compile::RelationshipInfo;
using wire::Node;
using wire::NodeType;

// Passes of a component that creates entities, when the call gives no bound.
constexpr int64_t kDefaultMaxIterations = 10000;
// Passes of a recursive component whose entity creations compute a field (an arithmetic value, a
// function call): such a creation may invent a new entity on every pass without end, and each pass
// reads everything again, so it stops far sooner than the rounds' bound.
constexpr int64_t kMaxInventingPasses = 128;
// Rounds of a recursive component that computes new values of a relation holding several values
// per key (a value bridge) without a semiring: `score(q, k + 1) :- link(p, q), score(p, k)` adds a
// value every round round a cycle, and so does a growth that a condition bounds, until the bound;
// the rows derived cannot tell the two apart, so such a component stops here.
constexpr int64_t kMaxGrowingRounds = 256;
// From about this many rows, a plain bridge is stored by making it anew without a key (see Store);
// below, reading its definition from the catalog costs more than that saves.
constexpr int64_t kRemakeBridgeRows = 5000;
// Below this many rows in the tables the rules read, a recursive component that the graph road
// takes is evaluated in full after inserts rather than from the inserted rows (see RunInserts).
constexpr int64_t kGraphRoadFromInsertsRows = 500000;

// Per table a rule reads a relation from (lower-cased name): its row count and largest rowid.
using InputMarks = std::map<std::string, std::pair<int64_t, int64_t>>;

std::string Lower(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(),
	               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return text;
}

// Messages echo names from rule texts and the catalog: a NUL or malformed byte in them is written
// as \xNN, so the message stays whole as a C string.
Error Failure(const std::string &message) {
	return Error(wire::EscapeInvalidUtf8(message));
}

// ---------------------------------------------------------------------------------------------
// Where relations are stored

enum class StorageKind { Unknown, Bridge, ValueBridge, Column, ForeignKey, ForeignKeyOnTarget, Entity };

struct Storage {
	StorageKind kind = StorageKind::Unknown;
	// The physical key: two paths with the same key are one relation.
	std::string key;
	std::string label;
	// The concept that declares the member and its registration.
	std::string declaring;
	ConceptInfo owner;
	// Relationships: the target concept and the mapping.
	std::string target;
	Mapping mapping;
	// Column: the property's column.
	std::string column;
};

class Resolver {
public:
	explicit Resolver(const CompileCatalog &catalog) : catalog_(catalog) {
	}

	// The member as the concept or its nearest ancestor declares it (breadth first).
	Storage Resolve(const std::string &concept_name, const std::string &member) const {
		Storage storage;
		storage.label = concept_name + "." + member;
		storage.key = storage.label;
		std::vector<std::string> queue {concept_name};
		std::set<std::string> seen;
		for (size_t i = 0; i < queue.size(); i++) {
			std::string name = queue[i];
			if (!seen.insert(name).second) {
				continue;
			}
			auto info = catalog_.FindConcept(name);
			if (!info) {
				continue;
			}
			if (auto column = catalog_.FindPropertyColumn(name, member)) {
				storage.kind = StorageKind::Column;
				storage.declaring = name;
				storage.owner = *info;
				storage.column = *column;
				storage.key = "C:" + info->table + "." + *column;
				return storage;
			}
			if (auto relationship = catalog_.FindRelationship(name, member)) {
				if (!relationship->mapping) {
					return storage;
				}
				storage.declaring = name;
				storage.owner = *info;
				storage.target = relationship->target;
				storage.mapping = *relationship->mapping;
				const Mapping &m = storage.mapping;
				switch (m.kind) {
				case MappingKind::JoinTable:
					storage.kind = StorageKind::Bridge;
					storage.key = "T:" + m.table;
					break;
				case MappingKind::ValueBridge:
					storage.kind = StorageKind::ValueBridge;
					storage.key = "T:" + m.table;
					break;
				case MappingKind::ForeignKey:
					storage.kind = StorageKind::ForeignKey;
					storage.key = "C:" + info->table + "." + m.column;
					break;
				case MappingKind::ForeignKeyOnTarget: {
					auto target = catalog_.FindConcept(relationship->target);
					if (target) {
						storage.kind = StorageKind::ForeignKeyOnTarget;
						storage.key = "C:" + target->table + "." + m.column;
					}
					break;
				}
				}
				return storage;
			}
			for (const std::string &parent : info->parents) {
				queue.push_back(parent);
			}
		}
		return storage;
	}

	// True when the member is only an identity column of the concept (or of an ancestor).
	bool IsIdentityColumn(const std::string &concept_name, const std::string &member) const {
		std::vector<std::string> queue {concept_name};
		std::set<std::string> seen;
		for (size_t i = 0; i < queue.size(); i++) {
			if (!seen.insert(queue[i]).second) {
				continue;
			}
			auto info = catalog_.FindConcept(queue[i]);
			if (!info) {
				continue;
			}
			if (std::find(info->keys.begin(), info->keys.end(), member) != info->keys.end()) {
				return true;
			}
			queue.insert(queue.end(), info->parents.begin(), info->parents.end());
		}
		return false;
	}

	std::optional<ConceptInfo> Concept(const std::string &name) const {
		return catalog_.FindConcept(name);
	}

private:
	const CompileCatalog &catalog_;
};

// The relations a rule reads, without identity columns (reading a key reads no relation).
std::vector<Read> RelationReads(const Rule &rule, const Resolver &resolver) {
	std::vector<Read> out;
	for (Read &read : rule.Reads()) {
		Storage storage = resolver.Resolve(read.concept_name, read.member);
		if (storage.kind == StorageKind::Unknown && resolver.IsIdentityColumn(read.concept_name, read.member)) {
			continue;
		}
		out.push_back(std::move(read));
	}
	return out;
}

// The physical keys one head writes. An entity creation names the columns of its concept's table
// that it sets; a column that no member of that name stores (a foreign-key column, or a property
// column named apart from its property) is keyed as that column, the key under which the rules
// reading the member through its name find it.
std::vector<std::string> HeadKeys(const Rule &rule, const Head &head, const Resolver &resolver) {
	std::vector<std::string> keys;
	if (head.kind == HeadKind::Create) {
		auto info = resolver.Concept(head.concept_name);
		for (const std::string &column : head.columns) {
			Storage storage = resolver.Resolve(head.concept_name, column);
			if (storage.kind == StorageKind::Unknown && info) {
				storage.key = "C:" + info->table + "." + column;
			}
			keys.push_back(storage.key);
		}
	} else {
		keys.push_back(resolver.Resolve(head.concept_name, head.member).key);
	}
	return keys;
}

// ---------------------------------------------------------------------------------------------
// Compiling rule bodies

// The catalog with extra relationships that point at the work tables.
class OverlayCatalog : public CompileCatalog {
public:
	explicit OverlayCatalog(const CompileCatalog &base) : base_(base) {
	}
	void Add(const std::string &concept_name, const std::string &name, RelationshipInfo info) {
		extra_[{concept_name, name}] = std::move(info);
	}
	std::optional<ConceptInfo> FindConcept(const std::string &concept_name) const override {
		return base_.FindConcept(concept_name);
	}
	std::optional<std::string> FindPropertyColumn(const std::string &concept_name,
	                                              const std::string &property) const override {
		return base_.FindPropertyColumn(concept_name, property);
	}
	std::vector<std::string> ListPropertyColumns(const std::string &concept_name) const override {
		return base_.ListPropertyColumns(concept_name);
	}
	std::optional<RelationshipInfo> FindRelationship(const std::string &concept_name,
	                                                 const std::string &relationship) const override {
		auto found = extra_.find({concept_name, relationship});
		if (found != extra_.end()) {
			return found->second;
		}
		return base_.FindRelationship(concept_name, relationship);
	}
	std::optional<compile::ForeignKeyInfo> FindForeignKey(const std::string &table,
	                                                      const std::string &column) const override {
		return base_.FindForeignKey(table, column);
	}

private:
	const CompileCatalog &base_;
	std::map<std::pair<std::string, std::string>, RelationshipInfo> extra_;
};

size_t TreeDepth(const Node &root) {
	size_t deepest = 0;
	std::vector<std::pair<const Node *, size_t>> stack {{&root, 1}};
	while (!stack.empty()) {
		auto item = stack.back();
		stack.pop_back();
		deepest = std::max(deepest, item.second);
		for (const Node &child : item.first->children) {
			stack.push_back({&child, item.second + 1});
		}
	}
	return deepest;
}

struct CompileJob {
	const Node *tree;
	const CompileCatalog *catalog;
	std::string sql;
	std::exception_ptr error;
};

void *RunCompileJob(void *data) {
	auto *job = static_cast<CompileJob *>(data);
	try {
		compile::CompileOptions options;
		options.no_asserted_key_elimination = true;
		job->sql = compile::CompileWireTree(*job->tree, *job->catalog, options).sql;
	} catch (...) {
		job->error = std::current_exception();
	}
	return nullptr;
}

// The compiler recurses over the tree; deep trees compile on a thread with a large stack.
std::string CompileBody(const std::string &rule_name, const Node &tree, const CompileCatalog &catalog) {
	constexpr size_t kInlineDepth = 48;
	constexpr size_t kStackBytes = 64u << 20;
	CompileJob job {&tree, &catalog, {}, nullptr};
	if (TreeDepth(tree) <= kInlineDepth) {
		RunCompileJob(&job);
	} else {
		pthread_attr_t attr;
		pthread_t thread;
		bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
		               pthread_create(&thread, &attr, RunCompileJob, &job) == 0;
		pthread_attr_destroy(&attr);
		if (!started) {
			throw Failure("vesk: could not start the compiler's thread");
		}
		pthread_join(thread, nullptr);
	}
	if (job.error) {
		try {
			std::rethrow_exception(job.error);
		} catch (const std::exception &e) {
			throw Failure(error_kinds::kDatalogRule.marker + rule_name + "': " + e.what());
		}
	}
	return job.sql;
}

Node MakeNode(NodeType type, std::string name = "", std::string value = "") {
	Node node;
	node.type = type;
	node.name = std::move(name);
	node.value = std::move(value);
	return node;
}

Node Projection(const std::string &alias, Node expression) {
	Node node = MakeNode(NodeType::ALIAS, alias);
	node.children.push_back(std::move(expression));
	return node;
}

// ---------------------------------------------------------------------------------------------
// Evaluation targets: one per relation a stratum computes

struct Writer {
	size_t rule;
	size_t head;
	// The head writes a link whose target is the head's value (a value head on a relationship).
	bool value_is_target = false;
	std::string sql_full;
	// Per delta table ('a', 'b'): the query once per read of the component, that read on the delta.
	std::array<std::vector<std::string>, 2> sql_delta;
};

struct Target {
	std::string id;
	Storage storage;
	bool has_t = false;
	bool has_v = false;
	// Entity creation: the columns set.
	std::vector<std::string> columns;
	std::string created_table;
	std::vector<std::string> created_keys;
	std::optional<SemiringTerms> semiring;
	std::vector<Writer> writers;
	size_t number = 0;
	// At least the rows the full work table holds (the rows each round and the graph road added).
	int64_t rows_bound = 0;
	// Whether the full work table exists (the graph road makes it only when it needs it), and
	// whether the graph road stored the relation itself, straight from the walk.
	bool work_made = false;
	bool stored = false;
	// Found not plain by the graph road (see PlainBridge), which then stored nothing itself.
	bool not_plain = false;

	std::string Table(char which) const {
		return QuoteIdentifier(std::string("__vesk_dl_") + which + std::to_string(number));
	}
	std::string OverlayName(char which) const {
		return std::string("__vesk_dl_") + which + std::to_string(number);
	}
	std::vector<std::string> WorkColumns() const {
		if (!columns.empty()) {
			std::vector<std::string> out;
			for (size_t i = 0; i < columns.size(); i++) {
				out.push_back("c" + std::to_string(i));
			}
			return out;
		}
		std::vector<std::string> out {"s"};
		if (has_t) {
			out.push_back("t");
		}
		if (has_v) {
			out.push_back("v");
		}
		return out;
	}
	bool Aggregates() const {
		return semiring && has_v;
	}
};

// The statements of one stratum's rounds, prepared once and run every round: planning the same
// statement again each round would cost more than running it on small deltas.
class PreparedStatements {
public:
	explicit PreparedStatements(duckdb_connection con) : con_(con) {
	}
	PreparedStatements(const PreparedStatements &) = delete;
	PreparedStatements &operator=(const PreparedStatements &) = delete;

	// Runs the statement; returns the first value of its first row as a number (for an INSERT,
	// the rows inserted), 0 when there is none. Throws vesk::Error with DuckDB's message.
	int64_t Run(const std::string &sql) {
		auto found = cache_.find(sql);
		if (found == cache_.end()) {
			handles::PreparedStatement statement;
			// Preparing takes a statement number of DuckDB's, as running does.
			StatementTally::Note(sql.c_str());
			if (duckdb_prepare(con_, sql.c_str(), statement.Out()) == DuckDBError) {
				const char *message = statement ? duckdb_prepare_error(statement.Get()) : nullptr;
				throw Error(message ? message : "vesk: a statement could not be prepared");
			}
			found = cache_.emplace(sql, std::move(statement)).first;
		}
		StatementResult result;
		StatementTally::Note(sql.c_str());
		result.Check(duckdb_execute_prepared(found->second.Get(), result.Get()), "vesk: statement failed");
		duckdb_result *rows = result.Get();
		int64_t value = 0;
		if (duckdb_column_count(rows) > 0 && duckdb_row_count(rows) > 0 && !duckdb_value_is_null(rows, 0, 0)) {
			value = duckdb_value_int64(rows, 0, 0);
		}
		return value;
	}

private:
	duckdb_connection con_;
	std::map<std::string, handles::PreparedStatement> cache_;
};

std::string Join(const std::vector<std::string> &items, const std::string &separator) {
	std::string out;
	for (size_t i = 0; i < items.size(); i++) {
		out += (i ? separator : "") + items[i];
	}
	return out;
}

// ---------------------------------------------------------------------------------------------
// Rows in bulk, for the graph road: read from a result chunk by chunk, written with an appender

// The text of a VARCHAR value, read from its layout in duckdb.h: up to 12 bytes inlined, else a
// pointer to them.
std::string_view ViewOf(const duckdb_string_t &value) {
	uint32_t length = value.value.inlined.length;
	return std::string_view(length <= 12 ? value.value.inlined.inlined : value.value.pointer.ptr, length);
}

// A VARCHAR value of `text`, which must outlive every use of it (an inlined copy up to 12 bytes,
// else a pointer to the text).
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

// Key types the graph road reads as text: text itself, and types whose every value DuckDB writes
// as a text that casts back to that very value (integers that fit a BIGINT are read as they are).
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

// A key column of a result chunk, read as 64-bit numbers: BIGINT values as they are, VARCHAR
// values by their numbers in the codes given (those of a whole chunk coded at once).
class KeyColumn {
public:
	KeyColumn(void *data, duckdb_type type, TextCodes *codes, uint64_t *validity, idx_t size) {
		if (type != DUCKDB_TYPE_VARCHAR) {
			integers_ = static_cast<const int64_t *>(data);
			return;
		}
		if (!codes) {
			throw Error("vesk: a text key column read without its codes");
		}
		// A NULL row's text is undefined: it is not coded, and its code (0) never read.
		const auto *strings = static_cast<const duckdb_string_t *>(data);
		coded_.assign(size, 0);
		integers_ = coded_.data();
		if (!validity) {
			std::vector<std::string_view> texts(size);
			for (idx_t i = 0; i < size; i++) {
				texts[i] = ViewOf(strings[i]);
			}
			codes->CodeMany(texts.data(), size, coded_.data());
			return;
		}
		std::vector<std::string_view> texts;
		std::vector<idx_t> rows;
		for (idx_t i = 0; i < size; i++) {
			if (duckdb_validity_row_is_valid(validity, i)) {
				texts.push_back(ViewOf(strings[i]));
				rows.push_back(i);
			}
		}
		std::vector<int64_t> valid(texts.size());
		codes->CodeMany(texts.data(), texts.size(), valid.data());
		for (size_t i = 0; i < rows.size(); i++) {
			coded_[rows[i]] = valid[i];
		}
	}
	int64_t At(idx_t i) const {
		return integers_[i];
	}

private:
	std::vector<int64_t> coded_;
	const int64_t *integers_ = nullptr;
};

// The rows of a read that carried their rowid, counted, and the largest rowid among them.
struct EdgeRowids {
	int64_t rows = 0;
	int64_t largest = -1;
};

class BulkResult {
public:
	BulkResult(duckdb_connection con, const std::string &sql) {
		StatementTally::Note(sql.c_str());
		result_.Check(duckdb_query(con, sql.c_str(), result_.Get()), "vesk: query failed");
	}
	BulkResult(const BulkResult &) = delete;
	BulkResult &operator=(const BulkResult &) = delete;

	std::vector<duckdb_type> Types() {
		std::vector<duckdb_type> types;
		for (idx_t c = 0; c < duckdb_column_count(result_.Get()); c++) {
			types.push_back(duckdb_column_type(result_.Get(), c));
		}
		return types;
	}

	// Calls row(first, second, third) per row whose columns are all valid: the first column a key,
	// the second a key (T = int64_t) or DOUBLE (T = double), a third DOUBLE when there is one. A key
	// is a BIGINT as it is, or a VARCHAR by its number in `codes`.
	template <class T, class F>
	void ForEach(F row, TextCodes *codes = nullptr) {
		std::vector<duckdb_type> types = Types();
		idx_t columns = types.size();
		while (handles::DataChunk owned {duckdb_fetch_chunk(*result_.Get())}) {
			duckdb_data_chunk chunk = owned.Get();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::array<void *, 3> data {};
			std::array<uint64_t *, 3> validity {};
			for (idx_t c = 0; c < columns && c < 3; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				data[c] = duckdb_vector_get_data(vector);
				validity[c] = duckdb_vector_get_validity(vector);
			}
			KeyColumn first(data[0], types[0], codes, validity[0], size);
			std::optional<KeyColumn> second;
			if (std::is_same<T, int64_t>::value) {
				second.emplace(data[1], types[1], codes, validity[1], size);
			}
			for (idx_t i = 0; i < size; i++) {
				bool valid = true;
				for (idx_t c = 0; c < columns && c < 3; c++) {
					valid = valid && (!validity[c] || duckdb_validity_row_is_valid(validity[c], i));
				}
				if (valid) {
					double third = columns > 2 ? static_cast<double *>(data[2])[i] : 0;
					if constexpr (std::is_same<T, int64_t>::value) {
						row(first.At(i), second->At(i), third);
					} else {
						row(first.At(i), static_cast<T *>(data[1])[i], third);
					}
				}
			}
		}
	}

	// Calls row(values, valid) per row of a result of at most four key columns (as ForEach reads
	// them); bit c of `valid` is set when column c is not NULL (a NULL column's value is undefined).
	// With `tail`, the result's last three columns are BIGINT columns of rows of their own (their
	// key columns all NULL, and their first column NULL on every other row): each such row goes to
	// `tail` instead of `row`. With `rowids`, a row of `row`'s whose last column holds a value (its
	// rowid) is counted there, with the largest of those values.
	template <class F>
	void ForEachKeyRow(F row, TextCodes *codes = nullptr, std::vector<std::array<int64_t, 3>> *tail = nullptr,
	                   EdgeRowids *rowids = nullptr) {
		std::vector<duckdb_type> types = Types();
		idx_t columns = std::min<idx_t>(types.size() - (tail ? 3 : 0), 4);
		while (handles::DataChunk owned {duckdb_fetch_chunk(*result_.Get())}) {
			duckdb_data_chunk chunk = owned.Get();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::vector<KeyColumn> data;
			std::array<uint64_t *, 4> validity {};
			for (idx_t c = 0; c < columns; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				validity[c] = duckdb_vector_get_validity(vector);
				data.emplace_back(duckdb_vector_get_data(vector), types[c], codes, validity[c], size);
			}
			std::array<const int64_t *, 3> tail_data {};
			std::array<uint64_t *, 3> tail_validity {};
			if (tail) {
				for (idx_t c = 0; c < 3; c++) {
					duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, types.size() - 3 + c);
					tail_data[c] = static_cast<const int64_t *>(duckdb_vector_get_data(vector));
					tail_validity[c] = duckdb_vector_get_validity(vector);
				}
			}
			std::array<int64_t, 4> values {};
			for (idx_t i = 0; i < size; i++) {
				if (tail && (!tail_validity[0] || duckdb_validity_row_is_valid(tail_validity[0], i))) {
					std::array<int64_t, 3> taken {};
					for (idx_t c = 0; c < 3; c++) {
						bool valid = !tail_validity[c] || duckdb_validity_row_is_valid(tail_validity[c], i);
						taken[c] = valid ? tail_data[c][i] : -1;
					}
					tail->push_back(taken);
					continue;
				}
				if (rowids && tail && (!tail_validity[2] || duckdb_validity_row_is_valid(tail_validity[2], i))) {
					rowids->rows++;
					rowids->largest = std::max(rowids->largest, tail_data[2][i]);
				}
				unsigned valid = 0;
				for (idx_t c = 0; c < columns; c++) {
					if (!validity[c] || duckdb_validity_row_is_valid(validity[c], i)) {
						valid |= 1u << c;
						values[c] = data[c].At(i);
					}
				}
				row(values, valid);
			}
		}
	}

	// Calls edge(from, to, weight) per row whose first three columns are all valid, value(key,
	// value) per row whose last two are, and other(value) per row whose last alone is, in a result of
	// the five columns (s, t, w, s, v) that is the UNION ALL of a walk's edges (the last two NULL), its
	// base values (the first three NULL) and rows of one number (the first four NULL): the keys as
	// ForEach reads them, the weights and values DOUBLE.
	template <class E, class V, class O>
	void ForEachEdgeOrValue(E edge, V value, O other, TextCodes *codes) {
		while (handles::DataChunk owned {duckdb_fetch_chunk(*result_.Get())}) {
			duckdb_data_chunk chunk = owned.Get();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::array<void *, 5> data {};
			std::array<uint64_t *, 5> validity {};
			std::array<duckdb_type, 5> types {};
			for (idx_t c = 0; c < 5; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				data[c] = duckdb_vector_get_data(vector);
				validity[c] = duckdb_vector_get_validity(vector);
				types[c] = duckdb_column_type(result_.Get(), c);
			}
			KeyColumn from(data[0], types[0], codes, validity[0], size);
			KeyColumn to(data[1], types[1], codes, validity[1], size);
			KeyColumn key(data[3], types[3], codes, validity[3], size);
			auto valid = [&](idx_t c, idx_t i) { return !validity[c] || duckdb_validity_row_is_valid(validity[c], i); };
			for (idx_t i = 0; i < size; i++) {
				if (valid(3, i)) {
					if (valid(4, i)) {
						value(key.At(i), static_cast<double *>(data[4])[i]);
					}
				} else if (valid(4, i)) {
					other(static_cast<double *>(data[4])[i]);
				} else if (valid(0, i) && valid(1, i) && valid(2, i)) {
					edge(from.At(i), to.At(i), static_cast<double *>(data[2])[i]);
				}
			}
		}
	}

private:
	StatementResult result_;
};

// The type of each named column of a table of the connection's default schema, as the table's
// definition holds them (a catalog lookup, no statement); none when the table is not found (a view,
// say) or lacks one of the columns. A lookup that fails for a table that is there throws: read as
// "not found", it would leave the table's rows out of what the caller derives. The engine's
// connections see no temporary table of a caller, so an unqualified name in their SQL reads this
// same table.
std::optional<std::vector<duckdb_type>> DefinedColumnTypes(duckdb_connection con, const std::string &table,
                                                          const std::vector<std::string> &columns) {
	handles::TableDescription description;
	if (duckdb_table_description_create_ext(con, nullptr, nullptr, table.c_str(), description.Out()) == DuckDBError) {
		const char *why = description ? duckdb_table_description_error(description.Get()) : nullptr;
		std::string reason = why && *why ? why : "no reason given";
		std::vector<TextRow> found;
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

// Appends rows of (BIGINT, BIGINT) or (BIGINT, DOUBLE) to a temporary table, a chunk at a time. A
// key column given codes (`texts`) is VARCHAR instead, and each number is written as its text.
template <class T>
class BulkAppender {
public:
	using Texts = std::array<const TextCodes *, 2>;

	BulkAppender(duckdb_connection con, const std::string &table, Texts texts = {})
	    : BulkAppender(con, "temp", "main", table, {}, texts) {
	}
	// A table of the connection's current schema (catalog and schema null), or of the given ones; with
	// `columns`, only those two columns are appended (the others take their defaults).
	BulkAppender(duckdb_connection con, const char *catalog, const char *schema, const std::string &table,
	             const std::vector<std::string> &columns, Texts texts = {})
	    : texts_(texts) {
		if (std::is_same<T, double>::value && texts_[1]) {
			throw Error("vesk: a value column written as text");
		}
		// Each code's VARCHAR value, made once: a row then costs a copy, as a number does. The
		// appender copies the texts out of each chunk it is given.
		const TextCodes *codes = texts_[0] ? texts_[0] : texts_[1];
		if (texts_[0] && texts_[1] && texts_[0] != texts_[1]) {
			throw Error("vesk: two key columns written with different codes");
		}
		if (codes) {
			strings_.reserve(codes->Size());
			for (size_t code = 0; code < codes->Size(); code++) {
				strings_.push_back(ValueOf(codes->Text(static_cast<int64_t>(code))));
			}
		}
		if (duckdb_appender_create_ext(con, catalog, schema, table.c_str(), appender_.Out()) == DuckDBError) {
			Fail("could not append to " + table);
		}
		for (const std::string &column : columns) {
			if (duckdb_appender_add_column(appender_.Get(), column.c_str()) == DuckDBError) {
				Fail("could not append to " + table + "." + column);
			}
		}
		handles::LogicalType first = handles::TypeOf(texts_[0] ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT);
		handles::LogicalType second = handles::TypeOf(texts_[1]                             ? DUCKDB_TYPE_VARCHAR
		                                              : std::is_same<T, double>::value ? DUCKDB_TYPE_DOUBLE
		                                                                                : DUCKDB_TYPE_BIGINT);
		duckdb_logical_type types[2] = {first.Get(), second.Get()};
		chunk_ = handles::DataChunk(duckdb_create_data_chunk(types, 2));
		capacity_ = duckdb_vector_size();
		Bind();
	}
	BulkAppender(const BulkAppender &) = delete;
	BulkAppender &operator=(const BulkAppender &) = delete;

	void Add(int64_t first, T second) {
		if (texts_[0]) {
			reinterpret_cast<duckdb_string_t *>(first_)[size_] = strings_[static_cast<size_t>(first)];
		} else {
			first_[size_] = first;
		}
		if constexpr (std::is_same<T, int64_t>::value) {
			if (texts_[1]) {
				reinterpret_cast<duckdb_string_t *>(second_)[size_] = strings_[static_cast<size_t>(second)];
			} else {
				second_[size_] = second;
			}
		} else {
			second_[size_] = second;
		}
		if (++size_ == capacity_) {
			Send();
		}
	}
	void Close() {
		if (size_) {
			Send();
		}
		// The close flushes what waits, which takes a statement number of DuckDB's.
		if (pending_) {
			StatementTally::Note();
		}
		if (duckdb_appender_close(appender_.Get()) == DuckDBError) {
			Fail("could not finish appending");
		}
	}

private:
	void Bind() {
		first_ = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_.Get(), 0)));
		second_ = static_cast<T *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_.Get(), 1)));
	}
	void Send() {
		duckdb_data_chunk_set_size(chunk_.Get(), size_);
		if (duckdb_append_data_chunk(appender_.Get(), chunk_.Get()) == DuckDBError) {
			Fail("could not append rows");
		}
		duckdb_data_chunk_reset(chunk_.Get());
		Bind();
		size_ = 0;
		// Flushed here, well before DuckDB would flush on its own: each flush takes a statement
		// number of DuckDB's, and the evaluation counts its statements.
		if (++pending_ == kChunksPerFlush) {
			StatementTally::Note();
			if (duckdb_appender_flush(appender_.Get()) == DuckDBError) {
				Fail("could not append rows");
			}
			pending_ = 0;
		}
	}
	static constexpr idx_t kChunksPerFlush = 32;
	[[noreturn]] void Fail(const std::string &what) {
		const char *message = appender_ ? duckdb_appender_error(appender_.Get()) : nullptr;
		throw Error("vesk: " + what + (message ? std::string(": ") + message : std::string()));
	}

	Texts texts_;
	std::vector<duckdb_string_t> strings_;
	handles::Appender appender_;
	handles::DataChunk chunk_;
	idx_t capacity_ = 0;
	idx_t size_ = 0;
	// Chunks sent since the last flush.
	idx_t pending_ = 0;
	int64_t *first_ = nullptr;
	T *second_ = nullptr;
};

// Numbers that DuckDB adds to a DOUBLE by casting them to DOUBLE first (a BOOLEAN is no such number).
bool NumericType(duckdb_type type) {
	return type != DUCKDB_TYPE_BOOLEAN && column_types::IsNumeric(type);
}

class Evaluation {
public:
	// `round_cap`: the caller's bound on the rounds of a component; none by default, since the
	// rounds stop by themselves at a fixpoint and divergence is detected from the rows derived.
	// `threads`: how many threads the graph road's walks may use (the caller's DuckDB setting).
	// `db`: the database's state, through which rows are handed to the engine's own statements.
	Evaluation(duckdb_connection con, const catalog::CatalogSnapshot &snapshot, std::optional<int64_t> round_cap,
	           bool graph_road, size_t threads, DatabaseState &db)
	    : con_(con), catalog_(compile::MakeCatalogAdapter(snapshot)), resolver_(*catalog_),
	      round_cap_(round_cap), max_iterations_(round_cap.value_or(kDefaultMaxIterations)), graph_road_(graph_road),
	      threads_(threads), db_(db) {
		for (const auto &entry : snapshot.datalog_rules) {
			rules_.push_back(ParseRule(entry.first, entry.second));
		}
	}

	// Evaluates every rule; with `marks`, also reads the marks of the tables the rules read a
	// relation from (see InputMarks) inside the evaluation's transaction.
	void Run(InputMarks *marks = nullptr) {
		Prepare();
		// One transaction for the whole program: a stratum that fails leaves every relation as it was
		// before the evaluation, those of the strata before it included, so that a refused rule
		// leaves nothing half-written behind.
		Exec("BEGIN TRANSACTION");
		try {
			// Read before any write, with the row counts of the bridges the rules write: the rules
			// write none of the tables marked, and a bridge found empty needs no DELETE before its
			// store (TakePendingMarks).
			pending_marks_ = marks;
			for (const Stratum &stratum : strata_) {
				RunStratum(stratum, HeadsOf(stratum));
			}
			TakePendingMarks();
			Exec("COMMIT");
		} catch (...) {
			pending_marks_ = nullptr;
			Rollback();
			throw;
		}
	}

	// Brings the derived relations up to date after rows were only inserted into `tables` since the
	// evaluation that took `marks` (the library vouches for that: no other write of a table the
	// rules read, no change of the rules or the catalog). Semi-naive from the inserted rows: each
	// stratum that reads a relation that gained rows derives from them alone (each read of such a
	// relation in turn on its new rows), appends the rows not stored yet, and a recursive stratum
	// then runs its rounds from those. Returns false, having written nothing, where that cannot be
	// told exactly: a table that is not a bridge the rules read but do not write, rowids that no
	// longer part the old rows from the new (DuckDB renumbers rows when it compacts a table), or a
	// stratum to bring up to date that negates or aggregates a relation that gained rows or writes
	// anything but links stored as they are (values, entity creations, semirings): the caller then
	// evaluates in full. `marks` takes the tables' new marks.
	bool RunInserts(const std::set<std::string> &tables, InputMarks &marks) {
		Prepare();
		std::map<std::string, Storage> inputs;
		std::set<std::string> found;
		for (const auto &entry : InputReads()) {
			std::string table = Lower(entry.second.mapping.table);
			if (tables.count(table)) {
				inputs.emplace(entry.first, entry.second);
				found.insert(table);
			}
		}
		if (found.size() != tables.size()) {
			return false;
		}
		for (const std::string &table : tables) {
			if (!marks.count(table)) {
				return false;
			}
		}
		input_rows_ = 0;
		for (const auto &mark : marks) {
			input_rows_ += mark.second.first;
		}
		if (WalkedWholeAgain(inputs)) {
			return false;
		}
		Exec("BEGIN TRANSACTION");
		std::vector<std::string> made;
		try {
			// The rows inserted since the marks: those after the largest rowid then, provided the rows
			// up to it are exactly as many as the table held.
			std::map<std::string, std::string> new_rows;
			InputMarks now;
			for (const std::string &table : tables) {
				auto mark = marks.at(table);
				std::vector<TextRow> rows = QueryText(
				    con_, "SELECT count(*) FILTER (WHERE rowid <= " + std::to_string(mark.second) +
				              "), count(*), coalesce(max(rowid), -1) FROM " + QuoteIdentifier(table));
				if (rows.empty() || rows[0].size() < 3 || !rows[0][0] || std::stoll(*rows[0][0]) != mark.first) {
					throw NotFromInserts();
				}
				now[table] = {std::stoll(*rows[0][1]), std::stoll(*rows[0][2])};
				if (now[table].first == mark.first) {
					continue;
				}
				std::string name = "__vesk_dl_i" + std::to_string(new_rows.size());
				Exec("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(name) + " AS SELECT * FROM " +
				     QuoteIdentifier(table) + " WHERE rowid > " + std::to_string(mark.second));
				made.push_back(QuoteIdentifier(name));
				new_rows[table] = name;
			}
			// The relations that gained rows, each with where its new rows are.
			std::map<std::string, RelationshipInfo> grown;
			for (const auto &input : inputs) {
				auto rows = new_rows.find(Lower(input.second.mapping.table));
				if (rows != new_rows.end()) {
					RelationshipInfo info {input.second.target, input.second.mapping};
					info.mapping->table = rows->second;
					grown.emplace(input.first, std::move(info));
					grown_from_[input.first] = input.second.mapping;
				}
			}
			for (const Stratum &stratum : strata_) {
				if (!grown.empty()) {
					RunStratumFromInserts(stratum, HeadsOf(stratum), grown, made);
				}
			}
			for (const std::string &table : made) {
				Exec("DROP TABLE IF EXISTS " + table);
			}
			Exec("COMMIT");
			for (const auto &entry : now) {
				marks[entry.first] = entry.second;
			}
			return true;
		} catch (const NotFromInserts &) {
			Rollback();
			return false;
		} catch (...) {
			Rollback();
			throw;
		}
	}

private:
	// Thrown inside RunInserts where the inserted rows alone cannot tell the new rows exactly.
	struct NotFromInserts {};

	void Rollback() {
		statements_.reset();
		try {
			Execute(con_, "ROLLBACK");
		} catch (...) {
		}
	}

	// The relations of every rule, their strata and the heads writing each relation.
	void Prepare() {
		std::vector<RuleRelations> relations;
		for (const Rule &rule : rules_) {
			RuleRelations r;
			r.name = rule.name;
			for (const Head &head : rule.heads) {
				r.head_writes.push_back(HeadKeys(rule, head, resolver_));
				if (head.kind != HeadKind::Create) {
					r.labels.push_back({r.head_writes.back()[0], head.Path()});
				}
			}
			for (const Read &read : RelationReads(rule, resolver_)) {
				std::string key = resolver_.Resolve(read.concept_name, read.member).key;
				r.reads.push_back({key, read.kind});
				r.labels.push_back({key, read.Path()});
			}
			relations.push_back(std::move(r));
		}
		RefuseColumnsOfCreatedEntities(relations);
		strata_ = Stratify(relations);
		writers_.clear();
		for (size_t r = 0; r < rules_.size(); r++) {
			for (size_t h = 0; h < rules_[r].heads.size(); h++) {
				writers_[relations[r].head_writes[h].at(0)].push_back({r, h});
			}
		}
		relations_ = std::move(relations);
	}

	// The heads (rule, head) writing the relations of a stratum, in rule order.
	std::vector<std::pair<size_t, size_t>> HeadsOf(const Stratum &stratum) const {
		std::vector<std::pair<size_t, size_t>> heads;
		for (const std::string &key : stratum.relations) {
			auto found = writers_.find(key);
			if (found != writers_.end()) {
				heads.insert(heads.end(), found->second.begin(), found->second.end());
			}
		}
		std::sort(heads.begin(), heads.end());
		return heads;
	}

	// The relations the rules read from a bridge table (links, weighted links, values kept in a
	// table of their own) that no rule writes, by relation key.
	std::map<std::string, Storage> InputReads() const {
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

	// The lower-cased tables of InputReads, each once, but a table that some rule writes as well.
	std::set<std::string> InputTables() const {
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

	// The lower-cased bridge tables the rules' heads write (links, weighted links, values kept in a
	// table of their own), each once.
	std::set<std::string> WrittenBridges() const {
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

	// Makes a bridge that the rules write anew from its columns, empty, before its rows are stored
	// (a new table object: its table_oid changes).
	void RemakeBridge(const std::string &table) {
		TakePendingMarks();
		empty_bridges_.erase(Lower(table));
		ends_definition_.erase(Lower(table));
		std::string quoted = QuoteIdentifier(table);
		Exec("CREATE OR REPLACE TABLE " + quoted + " AS SELECT * FROM " + quoted + " WITH NO DATA");
	}

	// Empties a bridge that the rules write, before its rows are stored: no statement when the
	// bridge held no rows as the evaluation began (ReadMarks) and was not emptied since.
	// Makes a plain link bridge anew for its rows, empty, its two ends NOT NULL and no key: by one
	// CREATE of its columns when the bridge's check read them (PlainBridge), else from its columns
	// and then the ends set NOT NULL.
	void RemakeBridgeWithEnds(const Mapping &m) {
		auto known = ends_definition_.find(Lower(m.table));
		if (known == ends_definition_.end()) {
			RemakeBridge(m.table);
			for (const std::string *end : {&m.source_column, &m.target_column}) {
				Exec("ALTER TABLE " + QuoteIdentifier(m.table) + " ALTER COLUMN " + QuoteIdentifier(*end) + " SET NOT NULL");
			}
			return;
		}
		std::string create = known->second;
		ends_definition_.erase(known);
		TakePendingMarks();
		empty_bridges_.erase(Lower(m.table));
		Exec(create);
	}

	void EmptyBridge(const std::string &table) {
		TakePendingMarks();
		if (!empty_bridges_.erase(Lower(table))) {
			Exec("DELETE FROM " + QuoteIdentifier(table));
		}
	}

	// The row count and largest rowid (-1 when empty) of each table, by one statement. A view among
	// them (a user may keep a bridge's rows in one) has no rowid and takes no mark: rows inserted
	// into what it reads cannot be told apart, and the next evaluation is a full one. The same
	// statement asks the tables of `written`, which take no mark, whether they hold a row: those it finds
	// empty are noted for EmptyBridge.
	InputMarks ReadMarks(const std::set<std::string> &tables, const std::set<std::string> &written = {}) {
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

	// The parts of the marks' read, each a SELECT of three BIGINTs: the table's place in `tables`
	// (then `written`), its row count and its largest rowid (-1 when empty, and for `written`).
	struct MarkRead {
		std::vector<std::string> tables;
		size_t inputs = 0;
		std::vector<std::string> parts;
	};
	MarkRead MarkParts(const std::set<std::string> &tables, const std::set<std::string> &written) {
		MarkRead read;
		for (const std::string &table : tables) {
			if (DefinedColumnTypes(con_, table, {})) {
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
	InputMarks TakeMarkRows(const MarkRead &read, const std::vector<std::array<int64_t, 3>> &rows) {
		InputMarks marks;
		empty_bridges_.clear();
		std::vector<bool> holds_rows(read.tables.size(), false);
		for (const auto &row : rows) {
			if (row[0] < 0 || static_cast<size_t>(row[0]) >= read.tables.size()) {
				continue;
			}
			const std::string &table = read.tables[static_cast<size_t>(row[0])];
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

	// The marks Run was asked for and has not read yet: the first read of a walk's edges reads them
	// in its own statement (ReadBridgeEdges); any write of the evaluation before that reads them by
	// a statement of their own first, as does the end of an evaluation that reached no such read.
	// The rules write none of the tables marked, and the bridges' row counts are taken before the
	// first write, so the marks are those at the start of the transaction either way.
	void TakePendingMarks() {
		if (pending_marks_) {
			InputMarks *out = pending_marks_;
			pending_marks_ = nullptr;
			*out = ReadMarks(InputTables(), WrittenBridges());
		}
	}

	// Runs one statement; a failure names the relations being computed.
	// Runs one statement (prepared once per stratum while its rounds run); returns the first value
	// of its result as a number (an INSERT's row count). A failure names the relations computed.
	int64_t Count(const std::string &sql) {
		TakePendingMarks();
		try {
			if (statements_) {
				return statements_->Run(sql);
			}
			Execute(con_, sql);
			return 0;
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
	}
	// What a failed statement names: the relations of the stratum being computed, or, for one run
	// before the first stratum (the start of the evaluation's transaction), every relation the rules
	// write.
	std::string Subject() const {
		if (!current_.empty()) {
			return current_;
		}
		std::set<std::string> written;
		for (const Rule &rule : rules_) {
			for (const Head &head : rule.heads) {
				// An entity-creating head writes its concept's table.
				written.insert(head.kind == HeadKind::Create ? head.concept_name : head.Path());
			}
		}
		return "{" + Join(std::vector<std::string>(written.begin(), written.end()), ", ") + "}";
	}
	void Exec(const std::string &sql) {
		Count(sql);
	}
	// Runs one INSERT outside the prepared statements; returns the rows it inserted. `marked`: the
	// statement may write a table the marks count (false for one that writes only the evaluation's
	// own temporary tables, which the marks may follow).
	int64_t Inserted(const std::string &sql, bool marked = true) {
		if (marked) {
			TakePendingMarks();
		}
		std::vector<TextRow> rows;
		try {
			rows = QueryText(con_, sql);
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
		return rows.empty() || rows[0].empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
	}

	[[noreturn]] void Refuse(const Rule &rule, const std::string &what) const {
		throw Failure(error_kinds::kDatalogRule.marker + rule.name + "': " + what);
	}

	// A column that a rule sets while creating entities is that rule's to write: a value or link
	// head on the same column would replace it wholesale on every evaluation, clearing the values
	// the entities were created with.
	void RefuseColumnsOfCreatedEntities(const std::vector<RuleRelations> &relations) const {
		std::map<std::string, std::pair<size_t, std::string>> created;
		for (size_t r = 0; r < rules_.size(); r++) {
			for (size_t h = 0; h < rules_[r].heads.size(); h++) {
				if (rules_[r].heads[h].kind == HeadKind::Create) {
					for (const std::string &key : relations[r].head_writes[h]) {
						created.emplace(key, std::make_pair(r, rules_[r].heads[h].concept_name));
					}
				}
			}
		}
		for (size_t r = 0; r < rules_.size(); r++) {
			for (size_t h = 0; h < rules_[r].heads.size(); h++) {
				const Head &head = rules_[r].heads[h];
				auto found = created.find(relations[r].head_writes[h].at(0));
				if (head.kind == HeadKind::Create || found == created.end()) {
					continue;
				}
				// Not a shape the evaluator lacks (a refusal of one rule), but a conflict between two.
				throw Failure("vesk: Datalog rules '" + rules_[r].name + "' and '" + rules_[found->second.first].name +
				              "' both write " + head.Path() + ": the second sets it on the " + found->second.second +
				              " entities it creates; one column takes one writer: set it in one of the rules");
			}
		}
	}

	ConceptInfo ConceptOf(const Rule &rule, const std::string &concept_name) const {
		auto info = resolver_.Concept(concept_name);
		if (!info) {
			Refuse(rule, "the concept '" + concept_name + "' is not registered");
		}
		return *info;
	}

	std::string SingleKey(const Rule &rule, const std::string &concept_name) const {
		ConceptInfo info = ConceptOf(rule, concept_name);
		if (info.keys.size() != 1) {
			Refuse(rule, "a head on '" + concept_name +
			                 "', whose identity has several key columns, is not supported by the evaluator yet");
		}
		return info.keys[0];
	}

	Node KeyOf(const Rule &rule, const std::string &alias) const {
		return MakeNode(NodeType::COLUMN, SingleKey(rule, rule.aliases.at(alias)), alias);
	}

	// The target one head writes, made on first use; the writer is added to it.
	Target &TargetFor(size_t rule_index, size_t head_index) {
		const Rule &rule = rules_[rule_index];
		const Head &head = rule.heads[head_index];
		Writer writer {rule_index, head_index, false, {}, {}};
		Target target;
		if (head.kind == HeadKind::Create) {
			ConceptInfo info = ConceptOf(rule, head.concept_name);
			target.id = "E:" + info.table + "|" + Join(head.columns, ",");
			target.columns = head.columns;
			target.created_table = info.table;
			target.created_keys = info.keys;
		} else {
			Storage storage = resolver_.Resolve(head.concept_name, head.member);
			target.id = storage.key;
			bool link_store = storage.kind == StorageKind::Bridge || storage.kind == StorageKind::ForeignKey ||
			                  storage.kind == StorageKind::ForeignKeyOnTarget;
			bool value_store = storage.kind == StorageKind::Column || storage.kind == StorageKind::ValueBridge;
			if (storage.kind == StorageKind::Bridge && !storage.mapping.index_columns.empty()) {
				Refuse(rule, "the head writes " + head.Path() +
				                 ", a bridge with index columns, which the evaluator does not write yet");
			}
			bool weighted_bridge = storage.kind == StorageKind::Bridge && !storage.mapping.value_column.empty();
			switch (head.kind) {
			case HeadKind::Link:
				if (!link_store || weighted_bridge) {
					Refuse(rule, "the link head writes " + head.Path() +
					                 ", which is not a relationship stored in a bridge table without values or in a "
					                 "foreign key");
				}
				target.has_t = true;
				break;
			case HeadKind::WeightedLink:
				if (!weighted_bridge) {
					Refuse(rule, "the weighted head writes " + head.Path() +
					                 ", which is not a relationship stored in a bridge table with a value column");
				}
				target.has_t = true;
				target.has_v = true;
				break;
			case HeadKind::SetValue:
				if (value_store) {
					target.has_v = true;
				} else if (link_store && !weighted_bridge) {
					target.has_t = true;
					writer.value_is_target = true;
				} else {
					Refuse(rule, "the head sets " + head.Path() + ", which is not a registered property or relationship");
				}
				break;
			case HeadKind::Create:
				break;
			}
			target.storage = std::move(storage);
		}
		auto found = index_.find(target.id);
		if (found == index_.end()) {
			target.number = targets_.size();
			index_.emplace(target.id, targets_.size());
			targets_.push_back(std::move(target));
			found = index_.find(targets_.back().id);
		}
		Target &existing = targets_[found->second];
		if (existing.has_t != target.has_t || existing.has_v != target.has_v) {
			Refuse(rule, "its head writes " + head.Path() + " in a different shape than the other rules writing it");
		}
		if (rule.semiring && existing.has_v) {
			if (existing.semiring && existing.semiring->add_op != rule.semiring->add_op) {
				Refuse(rule, "its semiring adds with " + rule.semiring->add_op + " while another rule writing " +
				                 head.Path() + " adds with " + existing.semiring->add_op);
			}
			existing.semiring = rule.semiring;
		}
		existing.writers.push_back(std::move(writer));
		return existing;
	}

	// The candidate query of a writer: the body with the head's columns as its projections.
	Node CandidateQuery(const Rule &rule, const Head &head, const Writer &writer) const {
		Node query = rule.Body();
		std::vector<Node> projections;
		auto value = [&](size_t column) -> Node {
			const Node *node = rule.HeadValue(head, column);
			if (!node) {
				return MakeNode(NodeType::CONSTANT, "", "NULL");
			}
			// A concept variable as a value stands for the entity: its key.
			if (node->type == NodeType::VARIABLE && node->children.empty() && rule.aliases.count(node->name)) {
				return KeyOf(rule, node->name);
			}
			return *node;
		};
		if (head.kind == HeadKind::Create) {
			for (size_t i = 0; i < head.columns.size(); i++) {
				projections.push_back(Projection("c" + std::to_string(i), value(i)));
			}
		} else {
			projections.push_back(Projection("s", KeyOf(rule, head.owner)));
			if (head.kind == HeadKind::Link || head.kind == HeadKind::WeightedLink) {
				projections.push_back(Projection("t", KeyOf(rule, head.target)));
			}
			if (writer.value_is_target) {
				projections.push_back(Projection("t", value(0)));
			} else if (head.kind == HeadKind::WeightedLink || head.kind == HeadKind::SetValue) {
				projections.push_back(Projection("v", value(0)));
			}
		}
		// An aggregate head value's own keys (its per) group the body, as the query road lifts them.
		std::vector<Node> keys;
		for (const Node &projection : projections) {
			const Node &value = projection.children[0];
			if (value.type != NodeType::FUNCTION_CALL) {
				continue;
			}
			for (const Node &child : value.children) {
				if (child.type == NodeType::GROUP_BY) {
					keys.insert(keys.end(), child.children.begin(), child.children.end());
				}
			}
		}
		if (!keys.empty()) {
			auto group = std::find_if(query.children.begin(), query.children.end(),
			                          [](const Node &child) { return child.type == NodeType::GROUP_BY; });
			if (group == query.children.end()) {
				query.children.push_back(MakeNode(NodeType::GROUP_BY));
				group = query.children.end() - 1;
			}
			for (Node &key : keys) {
				bool present = std::any_of(group->children.begin(), group->children.end(), [&key](const Node &known) {
					return known.type == key.type && known.name == key.name && known.value == key.value &&
					       known.children.empty() && key.children.empty();
				});
				if (!present) {
					group->children.push_back(std::move(key));
				}
			}
		}
		bool placed = false;
		for (Node &child : query.children) {
			if (child.type == NodeType::PROJECTIONS) {
				child.children = std::move(projections);
				placed = true;
				break;
			}
		}
		if (!placed) {
			Node list = MakeNode(NodeType::PROJECTIONS);
			list.children = std::move(projections);
			query.children.insert(query.children.begin(), std::move(list));
		}
		return query;
	}

	// The reads inside a candidate query of the relations of `keys`, with each one's key.
	std::vector<std::pair<Node *, std::string>> ReadsOf(Node &query, const Rule &rule,
	                                                    const std::set<std::string> &keys) const {
		std::vector<std::pair<Node *, std::string>> out;
		std::vector<Node *> stack {&query};
		while (!stack.empty()) {
			Node *node = stack.back();
			stack.pop_back();
			if (node->type == NodeType::COLUMN || node->type == NodeType::RELATIONSHIP_CALL ||
			    node->type == NodeType::PROPERTY_CALL) {
				auto alias = rule.aliases.find(node->value);
				if (alias != rule.aliases.end()) {
					std::string key = resolver_.Resolve(alias->second, node->name).key;
					if (keys.count(key)) {
						out.push_back({node, key});
					}
				}
			}
			for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
				stack.push_back(&*child);
			}
		}
		return out;
	}

	// The reads of the stratum's own relations inside a candidate query.
	std::vector<std::pair<Node *, const Target *>> Occurrences(Node &query, const Rule &rule,
	                                                           const std::set<std::string> &own) {
		std::vector<std::pair<Node *, const Target *>> out;
		for (auto &read : ReadsOf(query, rule, own)) {
			out.push_back({read.first, &targets_[index_.at(read.second)]});
		}
		return out;
	}

	// Points the overlay relationships of a target, on `concept_name`, at its work tables.
	void AddOverlay(OverlayCatalog &overlay, const std::string &concept_name, const Target &target) {
		RelationshipInfo info;
		Mapping m;
		if (target.has_t) {
			m.kind = MappingKind::JoinTable;
			m.source_column = "s";
			m.target_column = "t";
			if (target.has_v) {
				m.value_column = "v";
			}
			info.target = target.storage.target;
		} else {
			m.kind = MappingKind::ValueBridge;
			m.source_column = "s";
			m.target_column = "v";
		}
		for (char which : {'f', 'a', 'b'}) {
			m.table = target.OverlayName(which);
			info.mapping = m;
			overlay.Add(concept_name, target.OverlayName(which), info);
		}
	}

	std::string CandidateSql(const std::string &sql, const Target &target) const {
		std::vector<std::string> columns;
		for (const std::string &column : target.WorkColumns()) {
			columns.push_back(QuoteIdentifier(column));
		}
		return "SELECT " + Join(columns, ", ") + " FROM (" + sql + ") AS __vesk_dl_candidate";
	}

	void CompileWriters(const std::vector<size_t> &members, bool recursive) {
		std::set<std::string> own;
		if (recursive) {
			for (size_t t : members) {
				own.insert(targets_[t].id);
			}
		}
		OverlayCatalog overlay(*catalog_);
		struct Pending {
			Writer *writer;
			Target *target;
			Node query;
			std::vector<std::pair<Node *, const Target *>> occurrences;
		};
		std::vector<Pending> pending;
		for (size_t t : members) {
			Target &target = targets_[t];
			for (Writer &writer : target.writers) {
				const Rule &rule = rules_[writer.rule];
				pending.push_back(Pending {&writer, &target, CandidateQuery(rule, rule.heads[writer.head], writer), {}});
			}
		}
		for (Pending &p : pending) {
			const Rule &rule = rules_[p.writer->rule];
			p.occurrences = Occurrences(p.query, rule, own);
			for (auto &occurrence : p.occurrences) {
				if (occurrence.second->columns.size()) {
					Refuse(rule, "it reads " + occurrence.second->storage.label +
					                 ", which entity creations of its own recursive component write");
				}
				AddOverlay(overlay, rule.aliases.at(occurrence.first->value), *occurrence.second);
			}
		}
		for (Pending &p : pending) {
			const Rule &rule = rules_[p.writer->rule];
			for (auto &occurrence : p.occurrences) {
				occurrence.first->name = occurrence.second->OverlayName('f');
			}
			p.writer->sql_full = CandidateSql(CompileBody(rule.name, p.query, overlay), *p.target);
			for (size_t i = 0; i < p.occurrences.size() && recursive; i++) {
				for (size_t parity = 0; parity < 2; parity++) {
					p.occurrences[i].first->name = p.occurrences[i].second->OverlayName(parity ? 'b' : 'a');
					p.writer->sql_delta[parity].push_back(
					    CandidateSql(CompileBody(rule.name, p.query, overlay), *p.target));
				}
				p.occurrences[i].first->name = p.occurrences[i].second->OverlayName('f');
			}
		}
	}

	// -----------------------------------------------------------------------------------------
	// The graph road: a component of one relation whose recursive rules each extend it by one
	// step along an edge relation computed once, evaluated on that graph in the engine instead of
	// round by round. Two shapes:
	// - closure: a link relation, each recursive rule reach(a, c) :- reach(a, b), <edges b -> c>
	//   where a is bound by nothing else (or the mirror image reach(a, c) :- <edges a -> b>,
	//   reach(b, c)); every source walks the edges from the targets it has;
	// - least path values: a property under MIN, each recursive rule value(y) = value(a) + w over
	//   the rows (a, y, w) of a body that does not read the property; Dijkstra's algorithm when
	//   every weight is a finite number not below zero.
	// Anything else, and data outside those terms, stays on the semi-naive rounds.

	// A step's edges as a bridge's rows ("s", "t") and the keys "k" of the concepts of their two ends
	// (no query for the target's when it is the source's concept).
	// One statement reads the keys of the concept(s) and the bridge's rows, each in columns of its
	// own (NULL in the others), so that every part keeps its own column type: "a" the keys of the
	// source concept, "s", "t" the rows' ends, "b" the keys of the target concept when the two ends
	// range over different concepts (else there is no "b").
	struct BridgeEdges {
		std::string sql;
		bool target_keys = false;
		// The table whose rows the edges' part reads, every one of them (no filter), and the parts of
		// the read apart: the keys of the two ends' concepts and the edges' columns.
		std::string table;
		std::string source_keys;
		std::string target_keys_sql;
		std::string ends;

		// The read with three BIGINT columns after the keys' and edges' ones: NULL on every row but
		// the edges', which carry their rowid in the last (when `rowid`), so that the edge table's
		// mark is counted from the rows the walk reads anyway.
		std::string WithTail(bool rowid) const {
			std::string nulls = "CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), ";
			std::string sql = "SELECT \"k\" AS \"a\", NULL AS \"s\", NULL AS \"t\"" +
			                  std::string(target_keys ? ", NULL AS \"b\"" : "") + ", " + nulls +
			                  "CAST(NULL AS BIGINT) FROM (" + source_keys + ") AS __vesk_dl_k UNION ALL SELECT NULL, " + ends +
			                  (target_keys ? ", NULL" : "") + ", NULL, NULL, " + (rowid ? "rowid" : "NULL") + " FROM " +
			                  QuoteIdentifier(table);
			if (target_keys) {
				sql += " UNION ALL SELECT NULL, NULL, NULL, \"k\", NULL, NULL, NULL FROM (" + target_keys_sql +
				       ") AS __vesk_dl_k";
			}
			return sql;
		}
	};

	struct GraphPlan {
		bool least_values = false;
		// Closure: the steps add a source before the link (reach(a, c) :- <edges a -> b>, reach(b, c)).
		bool backward = false;
		// Per recursive rule, a query of the edges: "s", "t" (and "w") of the step.
		std::vector<std::string> edge_sql;
		// Closure: per step, when its edges are a bridge's rows between entities of the concepts its
		// two ends range over, the queries of the bridge's rows and of those concepts' keys: the
		// entities are looked up in memory instead of joined (see BridgeEdgesOf). Empty otherwise.
		std::vector<BridgeEdges> bridge_edges;
		// Closure: the keys "k" of the concept whose entities the steps extend (those its filters pass,
		// when the steps test the extended entity), and the same query with its variables renamed
		// (see PairSql), to compare a base rule's filters with.
		std::string domain_sql;
		std::string domain_key;
		bool domain_filtered = false;
		// Closure: per step, its edges compiled with the variables renamed (see PairSql), and the
		// concept of the end a walk starts from.
		std::vector<std::string> edge_pairs;
		std::vector<std::string> walk_from;
		// Closure: the one rule of the base rows derives exactly the one step's edges (the usual
		// reach(a, b) :- edge(a, b) beside reach(a, c) :- reach(a, b), edge(b, c)), so the edges
		// read once give the base rows as well. When the steps filter the extended entity, the base
		// rule must filter its own the same way: the base rows are then the edges from the domain.
		bool base_is_edges = false;
		// Closure: every source of the base rows is in the domain, which then is not read.
		bool every_source_extends = false;
	};

	// Node references to an alias: a variable of that name, or any node whose value names it.
	static size_t AliasUses(const Node &root, const std::string &alias) {
		size_t uses = 0;
		std::vector<const Node *> stack {&root};
		while (!stack.empty()) {
			const Node *node = stack.back();
			stack.pop_back();
			if ((node->type == NodeType::VARIABLE && node->name == alias) || node->value == alias) {
				uses++;
			}
			for (const Node &child : node->children) {
				stack.push_back(&child);
			}
		}
		return uses;
	}

	// The body's list of the given type, when the body has at most one; nullptr when none.
	static Node *BodyList(Node &body, NodeType type) {
		Node *found = nullptr;
		for (Node &child : body.children) {
			if (child.type == type) {
				if (found) {
					throw Failure("vesk: two lists of one kind in a rule body");
				}
				found = &child;
			}
		}
		return found;
	}

	// A conjunctive body: projections (replaced), filters, the FROM list, empty GROUP BY and CTEs.
	static bool PlainBody(Node &body) {
		for (const Node &child : body.children) {
			switch (child.type) {
			case NodeType::PROJECTIONS:
			case NodeType::FILTERS:
			case NodeType::FROM_CONCEPTS:
				break;
			case NodeType::GROUP_BY:
			case NodeType::CTES:
				if (!child.children.empty()) {
					return false;
				}
				break;
			default:
				return false;
			}
		}
		return BodyList(body, NodeType::FILTERS) && BodyList(body, NodeType::FROM_CONCEPTS);
	}

	// Removes the plain variable `alias` from the body's FROM list; false when it is not there.
	static bool DropVariable(Node &body, const std::string &alias) {
		Node *from = BodyList(body, NodeType::FROM_CONCEPTS);
		for (auto at = from->children.begin(); at != from->children.end(); ++at) {
			if (at->type == NodeType::VARIABLE && at->name == alias && at->children.empty()) {
				from->children.erase(at);
				return true;
			}
		}
		return false;
	}

	// The rows (s, t) of a body that is one link `x.member(y)` between its two variables and nothing
	// else, as queries of the bridge's rows and of the keys of x's and y's concepts; empty for any
	// other body, or a bridge whose ends hold qualified keys or that has more columns to match. The
	// compiled body joins the bridge with both concepts' tables; looking the keys up in memory
	// instead costs a fraction of the two joins on a large graph (10^6 edges: 0.1 s against 0.4 s).
	BridgeEdges BridgeEdgesOf(const Rule &rule, const Node &body, const std::string &s, const std::string &t) {
		const Node *from = nullptr;
		const Node *filters = nullptr;
		for (const Node &child : body.children) {
			if (child.type == NodeType::FROM_CONCEPTS) {
				from = &child;
			} else if (child.type == NodeType::FILTERS) {
				filters = &child;
			}
		}
		if (!from || !filters || from->children.size() != 2 || filters->children.size() != 1 || s == t) {
			return {};
		}
		for (const Node &variable : from->children) {
			if (variable.type != NodeType::VARIABLE || !variable.children.empty() ||
			    (variable.name != s && variable.name != t)) {
				return {};
			}
		}
		const Node &link = filters->children[0];
		if (link.type != NodeType::RELATIONSHIP_CALL || link.children.size() != 1 ||
		    link.children[0].type != NodeType::CONSTANT || !link.children[0].name.empty() ||
		    !link.children[0].children.empty()) {
			return {};
		}
		const std::string &owner = link.value;
		const std::string &target = link.children[0].value;
		if (!((owner == s && target == t) || (owner == t && target == s))) {
			return {};
		}
		Storage storage = resolver_.Resolve(rule.aliases.at(owner), link.name);
		const Mapping &m = storage.mapping;
		if (storage.kind != StorageKind::Bridge || m.source_qualified || m.target_qualified ||
		    !m.index_columns.empty()) {
			return {};
		}
		std::string source = QuoteIdentifier(owner == s ? m.source_column : m.target_column);
		std::string sink = QuoteIdentifier(owner == s ? m.target_column : m.source_column);
		auto keys = [&](const std::string &alias) {
			Node only = MakeNode(NodeType::QUERY);
			only.children.push_back(MakeNode(NodeType::FILTERS));
			Node list = MakeNode(NodeType::FROM_CONCEPTS);
			list.children.push_back(MakeNode(NodeType::VARIABLE, alias, rule.aliases.at(alias)));
			only.children.push_back(std::move(list));
			return EdgeSql(rule, std::move(only), {Projection("k", KeyOf(rule, alias))});
		};
		// Both ends ranging over one concept: its keys are read once.
		bool target_keys = rule.aliases.at(s) != rule.aliases.at(t);
		std::string last = target_keys ? ", NULL" : "";
		std::string source_keys = keys(s);
		std::string sql = "SELECT \"k\" AS \"a\", NULL AS \"s\", NULL AS \"t\"" +
		                  std::string(target_keys ? ", NULL AS \"b\"" : "") + " FROM (" + source_keys +
		                  ") AS __vesk_dl_k UNION ALL SELECT NULL, " + source + ", " + sink + last + " FROM " +
		                  QuoteIdentifier(m.table);
		std::string target_keys_sql;
		if (target_keys) {
			target_keys_sql = keys(t);
			sql += " UNION ALL SELECT NULL, NULL, NULL, \"k\" FROM (" + target_keys_sql + ") AS __vesk_dl_k";
		}
		return BridgeEdges {sql, target_keys, m.table, source_keys, target_keys_sql, source + ", " + sink};
	}

	std::string EdgeSql(const Rule &rule, Node body, std::vector<Node> projections) {
		std::vector<std::string> columns;
		for (const Node &projection : projections) {
			columns.push_back(QuoteIdentifier(projection.name));
		}
		Node *list = BodyList(body, NodeType::PROJECTIONS);
		if (!list) {
			body.children.insert(body.children.begin(), MakeNode(NodeType::PROJECTIONS));
			list = &body.children.front();
		}
		list->children = std::move(projections);
		return "SELECT " + Join(columns, ", ") + " FROM (" + CompileBody(rule.name, body, *catalog_) +
		       ") AS __vesk_dl_edges";
	}

	// The pairs (s, t) of a body compiled with its variables renamed in the order it names them
	// ("__vesk_v0", ...): two bodies that differ only in their variables' names give one text. A
	// name counts as a variable where the compiler reads it as one: a variable, or a node whose
	// value names an alias of the rule. Empty when the body already uses such a name.
	std::string PairSql(const Rule &rule, Node body, const std::string &s, const std::string &t) {
		return RenamedSql(rule, std::move(body), {Projection("s", KeyOf(rule, s)), Projection("t", KeyOf(rule, t))});
	}

	// A body with the given projections compiled with its variables renamed as PairSql does.
	std::string RenamedSql(const Rule &rule, Node body, std::vector<Node> projections) {
		Node *list = BodyList(body, NodeType::PROJECTIONS);
		if (!list) {
			body.children.insert(body.children.begin(), MakeNode(NodeType::PROJECTIONS));
			list = &body.children.front();
		}
		list->children = std::move(projections);
		const std::string prefix = "__vesk_v";
		std::map<std::string, std::string> names;
		auto rename = [&](std::string &name) {
			auto found = names.find(name);
			if (found == names.end()) {
				found = names.emplace(name, prefix + std::to_string(names.size())).first;
			}
			name = found->second;
		};
		std::vector<Node *> stack {&body};
		while (!stack.empty()) {
			Node *node = stack.back();
			stack.pop_back();
			if (node->name.rfind(prefix, 0) == 0 || node->value.rfind(prefix, 0) == 0) {
				return "";
			}
			if (node->type == NodeType::VARIABLE && rule.aliases.count(node->name)) {
				rename(node->name);
			}
			if (rule.aliases.count(node->value)) {
				rename(node->value);
			}
			for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
				stack.push_back(&*child);
			}
		}
		return CompileBody(rule.name, body, *catalog_);
	}

	// Only plain arithmetic of columns, variables and constants: an edge weight computed alone
	// exactly as it is inside the head's value.
	static bool PlainArithmetic(const Node &root) {
		std::vector<const Node *> stack {&root};
		while (!stack.empty()) {
			const Node *node = stack.back();
			stack.pop_back();
			bool arithmetic = node->type == NodeType::BINARY_OPERATOR &&
			                  (node->name == "+" || node->name == "-" || node->name == "*" || node->name == "/" ||
			                   node->name == "%") &&
			                  node->children.size() == 2;
			bool leaf = (node->type == NodeType::COLUMN || node->type == NodeType::VARIABLE ||
			             node->type == NodeType::CONSTANT) &&
			            node->children.empty();
			if (!arithmetic && !leaf) {
				return false;
			}
			for (const Node &child : node->children) {
				stack.push_back(&child);
			}
		}
		return true;
	}

	// The filters (indexes into `filters`) and helper aliases that pick the entities a closure step
	// extends from `alias`: filters that test `alias` alone (a pinned source, `a.id == 1`), or
	// together with helper aliases that nothing else uses (entities joined on the kept one only, such
	// as a set of pinned keys `m.id == a.id`). They move into the domain, with the helpers' FROM
	// entries. `read` is the step's read of the relation, never part of the domain.
	struct ClosureDomain {
		std::vector<size_t> filters;
		std::vector<std::string> helpers;
	};

	static ClosureDomain ClosureDomainPart(const Rule &rule, const Head &head, const Node &filters, const Node *read,
	                                       const std::string &alias, const std::string &other_end) {
		std::set<std::string> helpers;
		for (const auto &entry : rule.aliases) {
			if (entry.first != alias && entry.first != other_end && entry.first != head.owner &&
			    entry.first != head.target) {
				helpers.insert(entry.first);
			}
		}
		while (true) {
			ClosureDomain part;
			for (size_t i = 0; i < filters.children.size(); i++) {
				const Node &filter = filters.children[i];
				if (&filter == read) {
					continue;
				}
				bool any = false;
				bool inside = true;
				for (const auto &other : rule.aliases) {
					if (AliasUses(filter, other.first) == 0) {
						continue;
					}
					any = true;
					inside = inside && (other.first == alias || helpers.count(other.first));
				}
				if (any && inside) {
					part.filters.push_back(i);
				}
			}
			// A helper used anywhere but in its FROM entry and those filters is none.
			std::vector<std::string> dropped;
			for (const std::string &helper : helpers) {
				size_t uses = 0;
				for (size_t i : part.filters) {
					uses += AliasUses(filters.children[i], helper);
				}
				if (AliasUses(rule.root, helper) != 1 + uses) {
					dropped.push_back(helper);
				}
			}
			if (dropped.empty()) {
				part.helpers.assign(helpers.begin(), helpers.end());
				return part;
			}
			for (const std::string &helper : dropped) {
				helpers.erase(helper);
			}
		}
	}

	// The plan of a closure step (false: the rule is no such step); `direction` is fixed by the
	// first step (0 none yet, 1 forward, 2 backward), `domain` is the extended alias's concept.
	bool PlanClosureStep(const Rule &rule, const Head &head, const std::set<std::string> &own, GraphPlan &plan,
	                     int &direction, std::string &domain) {
		Node body = rule.Body();
		if (head.kind != HeadKind::Link || !PlainBody(body)) {
			return false;
		}
		std::vector<std::pair<Node *, const Target *>> reads = Occurrences(body, rule, own);
		if (reads.size() != 1) {
			return false;
		}
		Node *read = reads[0].first;
		Node *filters = BodyList(body, NodeType::FILTERS);
		auto at = std::find_if(filters->children.begin(), filters->children.end(),
		                       [read](const Node &filter) { return &filter == read; });
		if (at == filters->children.end() || read->type != NodeType::RELATIONSHIP_CALL ||
		    read->children.size() != 1 || read->children[0].type != NodeType::CONSTANT ||
		    !read->children[0].name.empty() || !rule.aliases.count(read->value) ||
		    !rule.aliases.count(read->children[0].value)) {
			return false;
		}
		std::string from = read->value;
		std::string to = read->children[0].value;
		// Filters that test the kept alias alone (a pinned source, `a.id == 1`), or together with
		// helper aliases that nothing else uses, pick the entities the steps extend (ClosureDomainPart).
		auto uses_in = [&](const std::vector<size_t> &picked, const std::string &alias) {
			size_t uses = 0;
			for (size_t i : picked) {
				uses += AliasUses(filters->children[i], alias);
			}
			return uses;
		};
		ClosureDomain from_part = ClosureDomainPart(rule, head, *filters, read, from, to);
		ClosureDomain to_part = ClosureDomainPart(rule, head, *filters, read, to, from);
		// Forward: the head keeps the read's source, bound by nothing else (its FROM entry, the read,
		// the head and the domain's filters are its only uses); backward: the same with the read's target.
		bool forward =
		    head.owner == from && from != to && AliasUses(rule.root, from) == 3 + uses_in(from_part.filters, from);
		bool backward =
		    head.target == to && from != to && AliasUses(rule.root, to) == 3 + uses_in(to_part.filters, to);
		if (direction == 0) {
			direction = forward ? 1 : backward ? 2 : 0;
		}
		if ((direction == 1 && !forward) || (direction == 2 && !backward) || direction == 0) {
			return false;
		}
		std::string kept = direction == 1 ? from : to;
		const std::string &concept_name = rule.aliases.at(kept);
		if (!domain.empty() && domain != concept_name) {
			return false;
		}
		const ClosureDomain &part = direction == 1 ? from_part : to_part;
		size_t read_index = static_cast<size_t>(at - filters->children.begin());
		std::optional<Node> domain_body = TakeDomain(rule, body, part, kept, read_index);
		if (!domain_body) {
			return false;
		}
		std::string domain_sql = EdgeSql(rule, *domain_body, {Projection("k", KeyOf(rule, kept))});
		std::string domain_key = RenamedSql(rule, std::move(*domain_body), {Projection("k", KeyOf(rule, kept))});
		// Every step extends the same entities (of one concept, with the same filters on them), or
		// the rounds run.
		bool filtered = !part.filters.empty();
		if (!domain.empty() &&
		    (domain != concept_name || ((filtered || plan.domain_filtered) && domain_sql != plan.domain_sql))) {
			return false;
		}
		domain = concept_name;
		plan.domain_sql = domain_sql;
		plan.domain_key = domain_key;
		plan.domain_filtered = filtered;
		plan.edge_pairs.push_back(direction == 1 ? PairSql(rule, body, to, head.target)
		                                         : PairSql(rule, body, head.owner, from));
		plan.walk_from.push_back(rule.aliases.at(direction == 1 ? to : from));
		plan.bridge_edges.push_back(
		    BridgeEdgesOf(rule, body, direction == 1 ? to : head.owner, direction == 1 ? head.target : from));
		if (direction == 1) {
			plan.edge_sql.push_back(
			    EdgeSql(rule, std::move(body), {Projection("s", KeyOf(rule, to)), Projection("t", KeyOf(rule, head.target))}));
		} else {
			plan.edge_sql.push_back(
			    EdgeSql(rule, std::move(body), {Projection("s", KeyOf(rule, head.owner)), Projection("t", KeyOf(rule, from))}));
		}
		plan.backward = direction == 2;
		return true;
	}

	// The plan of a step value(y) = value(a) + w (false: the rule is no such step).
	bool PlanLeastValueStep(const Rule &rule, const Head &head, const Writer &writer, const std::set<std::string> &own,
	                        GraphPlan &plan) {
		Node body = rule.Body();
		const Node *value = rule.HeadValue(head);
		if (head.kind != HeadKind::SetValue || writer.value_is_target || !value || !PlainBody(body) ||
		    value->type != NodeType::BINARY_OPERATOR || value->name != "+" || value->children.size() != 2) {
			return false;
		}
		if (!Occurrences(body, rule, own).empty()) {
			return false;
		}
		for (size_t side = 0; side < 2; side++) {
			Node read = value->children[side];
			Node weight = value->children[1 - side];
			if (read.type != NodeType::COLUMN || !read.children.empty() || Occurrences(read, rule, own).size() != 1 ||
			    !Occurrences(weight, rule, own).empty() || !PlainArithmetic(weight)) {
				continue;
			}
			plan.edge_sql.push_back(EdgeSql(rule, std::move(body),
			                                {Projection("s", KeyOf(rule, read.value)),
			                                 Projection("t", KeyOf(rule, head.owner)), Projection("w", weight)}));
			return true;
		}
		return false;
	}

	std::optional<GraphPlan> PlanGraphRoad(const std::vector<size_t> &members) {
		if (!graph_road_ || members.size() != 1) {
			return std::nullopt;
		}
		const Target &target = targets_[members[0]];
		GraphPlan plan;
		bool closure = target.columns.empty() && target.has_t && !target.has_v &&
		               target.storage.kind == StorageKind::Bridge;
		plan.least_values = target.columns.empty() && !target.has_t && target.Aggregates() &&
		                    target.semiring->add_op == "MIN" &&
		                    (target.semiring->zero.empty() || target.semiring->zero == "'Infinity'::DOUBLE") &&
		                    (target.storage.kind == StorageKind::Column || target.storage.kind == StorageKind::ValueBridge);
		if (!closure && !plan.least_values) {
			return std::nullopt;
		}
		std::set<std::string> own {target.id};
		int direction = 0;
		std::string domain;
		try {
			for (const Writer &writer : target.writers) {
				const Rule &rule = rules_[writer.rule];
				const Head &head = rule.heads[writer.head];
				Node query = CandidateQuery(rule, head, writer);
				if (Occurrences(query, rule, own).empty()) {
					continue; // a rule of the base rows, evaluated as usual
				}
				bool planned = closure ? PlanClosureStep(rule, head, own, plan, direction, domain)
				                       : PlanLeastValueStep(rule, head, writer, own, plan);
				if (!planned) {
					return std::nullopt;
				}
			}
		} catch (const std::exception &) {
			return std::nullopt; // a shape the compiler does not take apart this way: the rounds
		}
		if (plan.edge_sql.empty()) {
			return std::nullopt;
		}
		if (closure) {
			plan.base_is_edges = BaseIsEdges(target, plan);
			// Then every source walked from is an entity of the edges' end; when that is the
			// extended concept and no filter picks among its entities, each source extends.
			plan.every_source_extends = plan.base_is_edges && !plan.domain_filtered && plan.walk_from[0] == domain;
		}
		return plan;
	}

	// Whether the target's one base rule derives the pairs of the one step's edges (GraphPlan); with
	// a filtered domain, those pairs whose kept end passes the domain's very filters.
	bool BaseIsEdges(const Target &target, const GraphPlan &plan) {
		if (plan.edge_pairs.size() != 1 || plan.edge_pairs[0].empty()) {
			return false;
		}
		std::set<std::string> own {target.id};
		const Writer *base = nullptr;
		for (const Writer &writer : target.writers) {
			const Rule &rule = rules_[writer.rule];
			Node query = CandidateQuery(rule, rule.heads[writer.head], writer);
			if (!Occurrences(query, rule, own).empty()) {
				continue;
			}
			if (base) {
				return false;
			}
			base = &writer;
		}
		if (!base || base->value_is_target) {
			return false;
		}
		const Rule &rule = rules_[base->rule];
		const Head &head = rule.heads[base->head];
		Node body = rule.Body();
		if (rule.heads.size() != 1 || head.kind != HeadKind::Link || !PlainBody(body)) {
			return false;
		}
		try {
			if (plan.domain_filtered && !SplitBaseDomain(rule, head, body, plan)) {
				return false;
			}
			return PairSql(rule, std::move(body), head.owner, head.target) == plan.edge_pairs[0];
		} catch (const std::exception &) {
			return false;
		}
	}

	// Takes out of a base rule's body the filters on its kept end (and the helper aliases only they
	// use), as a step's domain is taken out (PlanClosureStep); true when they compile to the steps'
	// very domain query, so that the body left gives the pairs to restrict to the domain.
	bool SplitBaseDomain(const Rule &rule, const Head &head, Node &body, const GraphPlan &plan) {
		const std::string &kept = plan.backward ? head.target : head.owner;
		const std::string &other = plan.backward ? head.owner : head.target;
		Node *filters = BodyList(body, NodeType::FILTERS);
		if (!filters || kept == other || !rule.aliases.count(kept)) {
			return false;
		}
		ClosureDomain part = ClosureDomainPart(rule, head, *filters, nullptr, kept, other);
		if (part.filters.empty() || plan.domain_key.empty()) {
			return false;
		}
		std::optional<Node> domain_body = TakeDomain(rule, body, part, kept, std::nullopt);
		return domain_body &&
		       RenamedSql(rule, std::move(*domain_body), {Projection("k", KeyOf(rule, kept))}) == plan.domain_key;
	}

	// Takes a closure's domain out of a rule's body: the filters of `part` become the body of a query
	// over the kept alias and the helper aliases, which leave the body. A step's read (`read_index`)
	// leaves the body too, and so does its kept alias, which its edges do not use; a base rule keeps
	// it as the end of its pairs. None when an alias cannot be taken out.
	std::optional<Node> TakeDomain(const Rule &rule, Node &body, const ClosureDomain &part, const std::string &kept,
	                               std::optional<size_t> read_index) {
		Node *filters = BodyList(body, NodeType::FILTERS);
		Node domain_filters = MakeNode(NodeType::FILTERS);
		std::vector<size_t> moved = part.filters;
		if (read_index) {
			moved.push_back(*read_index);
		}
		std::sort(moved.rbegin(), moved.rend());
		for (size_t i : moved) {
			if (i != read_index) {
				domain_filters.children.insert(domain_filters.children.begin(), filters->children[i]);
			}
			filters->children.erase(filters->children.begin() + static_cast<std::ptrdiff_t>(i));
		}
		if (read_index && !DropVariable(body, kept)) {
			return std::nullopt;
		}
		Node domain_body = MakeNode(NodeType::QUERY);
		domain_body.children.push_back(std::move(domain_filters));
		Node list = MakeNode(NodeType::FROM_CONCEPTS);
		list.children.push_back(MakeNode(NodeType::VARIABLE, kept, rule.aliases.at(kept)));
		for (const std::string &helper : part.helpers) {
			if (!DropVariable(body, helper)) {
				return std::nullopt;
			}
			list.children.push_back(MakeNode(NodeType::VARIABLE, helper, rule.aliases.at(helper)));
		}
		domain_body.children.push_back(std::move(list));
		return domain_body;
	}

	// Column types of a query's result.
	std::vector<duckdb_type> TypesOf(const std::string &sql) {
		return BulkResult(con_, "SELECT * FROM (" + sql + ") AS __vesk_dl_probe LIMIT 0").Types();
	}

	// Adds the edges of a step read as its BridgeEdges say: the bridge's rows whose two ends are keys
	// of their concepts (a row with a NULL end is no edge). False, with nothing added, when the
	// bridge's ends or the keys are not BIGINT; the compiled edges are read then.
	bool ReadBridgeEdges(const BridgeEdges &plan, bool backward, std::vector<WeightedEdge> &edges, TextCodes *codes) {
		// The marks Run waits for ride on this read as rows of three columns of their own after the
		// edges' (NULL on the edges' rows; the edges' columns NULL on theirs, which leaves their
		// types as they are): one statement less.
		std::optional<MarkRead> marks;
		std::string sql = plan.sql;
		// The edge table's place among the marks, when its mark is counted from the edges' rows.
		std::optional<size_t> counted;
		if (pending_marks_) {
			marks = MarkParts(InputTables(), WrittenBridges());
			// The edges' part reads every row of its table: their number and largest rowid are the
			// table's mark, without a count and a max of their own (each an aggregate's pipeline).
			for (size_t place = 0; place < marks->inputs; place++) {
				if (Lower(marks->tables[place]) == Lower(plan.table)) {
					counted = place;
				}
			}
			std::string nulls = plan.target_keys ? "NULL, NULL, NULL, NULL, " : "NULL, NULL, NULL, ";
			sql = plan.WithTail(counted.has_value());
			for (size_t place = 0; place < marks->parts.size(); place++) {
				if (counted != place) {
					sql += " UNION ALL SELECT " + nulls + "* FROM (" + marks->parts[place] + ") AS __vesk_dl_m";
				}
			}
		}
		BulkResult read(con_, sql);
		std::vector<duckdb_type> types = read.Types();
		if (marks) {
			types.resize(types.size() >= 3 ? types.size() - 3 : 0);
		}
		duckdb_type key_type = codes ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
		if (types.size() != (plan.target_keys ? 4u : 3u) ||
		    std::any_of(types.begin(), types.end(), [&](duckdb_type type) { return type != key_type; })) {
			// The marks are still to read: no write came before this read.
			return false;
		}
		std::vector<std::array<int64_t, 3>> mark_rows;
		EdgeRowids rowids;
		// The parts come in no fixed order: the rows are kept until every key is known.
		size_t first = edges.size();
		std::vector<int64_t> source_keys;
		std::vector<int64_t> target_keys;
		read.ForEachKeyRow(
		    [&](const std::array<int64_t, 4> &row, unsigned valid) {
			    if (valid & 1u) {
				    source_keys.push_back(row[0]);
			    } else if ((valid & 6u) == 6u) {
				    edges.push_back(WeightedEdge {row[1], row[2], 0});
			    } else if (valid & 8u) {
				    target_keys.push_back(row[3]);
			    }
		    },
		    codes, marks ? &mark_rows : nullptr, counted ? &rowids : nullptr);
		if (counted) {
			mark_rows.push_back({static_cast<int64_t>(*counted), rowids.rows, rowids.rows ? rowids.largest : -1});
		}
		if (marks) {
			InputMarks *out = pending_marks_;
			pending_marks_ = nullptr;
			*out = TakeMarkRows(*marks, mark_rows);
		}
		KeyIndex sources(source_keys);
		std::optional<KeyIndex> own_targets;
		if (plan.target_keys) {
			own_targets.emplace(target_keys);
		}
		const KeyIndex &targets = own_targets ? *own_targets : sources;
		auto kept = std::remove_if(edges.begin() + static_cast<std::ptrdiff_t>(first), edges.end(),
		                           [&](const WeightedEdge &edge) {
			                           return sources.Find(edge.from) == KeyIndex::kMissing ||
			                                  targets.Find(edge.to) == KeyIndex::kMissing;
		                           });
		edges.erase(kept, edges.end());
		if (backward) {
			for (size_t at = first; at < edges.size(); at++) {
				std::swap(edges[at].from, edges[at].to);
			}
		}
		return true;
	}

	// Runs the graph road on a target whose full rows hold the base rows (none yet when the base
	// rows are the edges: they are added here); afterwards they hold the fixpoint. False, with
	// nothing written, when the data is outside the road's terms.
	//
	// The walks run on 64-bit keys: integer keys as they are, others (when every key of the
	// relation is text, or of a type whose text casts back to the same value: KeyReadAsText) by
	// their numbers in one TextCodes, given as each text is read and written back as the text, so
	// that text keys take the road at about the cost of integer keys.
	//
	// `base_values`, for least path values: a SELECT of the base values (s, v), read in place of the
	// full rows, which are then still empty.
	bool RunGraph(const GraphPlan &plan, Target &target, const std::string &base_values = std::string()) {
		std::string full = target.Table('f');
		// The work tables are made from TypedEmpty, so they have its types.
		std::vector<duckdb_type> kept = TypedEmptyTypes(target);
		// The keys of the graph's nodes: the link's targets, or its sources when the steps add them.
		duckdb_type node_type = plan.least_values ? kept[0] : kept[plan.backward ? 0 : 1];
		bool text = KeyReadAsText(kept[0]) && (plan.least_values || KeyReadAsText(kept[1]));
		// The type a key is read in as it is; other key types are read cast to it.
		duckdb_type read_type = text ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
		if (!text &&
		    (!FitsBigint(kept[0]) || (plan.least_values ? kept[1] != DUCKDB_TYPE_DOUBLE : !FitsBigint(kept[1])))) {
			return false;
		}
		if (plan.least_values && kept[1] != DUCKDB_TYPE_DOUBLE) {
			return false;
		}
		TextCodes text_codes;
		TextCodes *codes = text ? &text_codes : nullptr;
		// A key column cast to the type it is read in.
		auto key = [&](const char *column) {
			return "CAST(\"" + std::string(column) + "\" AS " + (text ? "VARCHAR)" : "BIGINT)");
		};
		std::vector<WeightedEdge> edges;
		std::vector<std::pair<int64_t, double>> values;
		// Least values of a column, not through the full work table: set from the walk's values.
		// Keys of an integer type narrower than BIGINT are matched to the walk's BIGINT keys by the
		// UPDATE's join, exactly.
		bool values_straight = plan.least_values && (kept[0] == read_type || !text) && !target.work_made &&
		                       ValuesGoStraightIn(target);
		// The column's values before the store, when read with the base values: none means there
		// is nothing to clear.
		std::optional<double> column_values;
		// Whether the base values were read with the last step's edges (below).
		bool base_read = false;
		bool base_usable = true;
		auto add_value = [&](int64_t node, double value) {
			base_usable = base_usable && !std::isnan(value);
			values.push_back({node, value});
		};
		for (size_t step = 0; step < plan.edge_sql.size(); step++) {
			const std::string &sql = plan.edge_sql[step];
			if (!plan.least_values && node_type == read_type && step < plan.bridge_edges.size() &&
			    !plan.bridge_edges[step].sql.empty() &&
			    ReadBridgeEdges(plan.bridge_edges[step], plan.backward, edges, codes)) {
				continue;
			}
			bool usable = true;
			auto add = [&](int64_t from, int64_t to, double weight) {
				if (plan.least_values && (!std::isfinite(weight) || std::signbit(weight))) {
					usable = false;
				}
				if (plan.backward) {
					std::swap(from, to);
				}
				edges.push_back(WeightedEdge {from, to, weight});
			};
			if (plan.least_values && !base_values.empty() && step + 1 == plan.edge_sql.size()) {
				// The base values ride on the last edges' read, as rows of two columns of their own
				// after the edges' three (NULL on the edges' rows, the edges' NULL on theirs, which
				// leaves each column's type as it is): one statement less. Read again cast where a
				// type is not the one read, as the two reads apart would be.
				// Where the values go straight into their column, the column's count of values rides
				// too, as a row of its own: read before any write of the evaluation's transaction to it.
				std::string counted;
				if (values_straight) {
					counted = " UNION ALL SELECT NULL, NULL, NULL, NULL, CAST(count(" +
					          QuoteIdentifier(target.storage.column) + ") AS DOUBLE) FROM " +
					          QuoteIdentifier(target.storage.owner.table);
				}
				auto both = [&](const std::string &edge_columns, const std::string &value_columns) {
					return "SELECT " + edge_columns + ", NULL, NULL FROM (" + sql +
					       ") AS __vesk_dl_e UNION ALL SELECT NULL, NULL, NULL, " + value_columns + " FROM (" +
					       base_values + ") AS __vesk_dl_base" + counted;
				};
				auto count = [&](double number) { column_values = number; };
				BulkResult plain(con_, both("\"s\", \"t\", \"w\"", "\"s\", CAST(\"v\" AS DOUBLE)"));
				std::vector<duckdb_type> types = plain.Types();
				if (types.size() != 5 || types[0] != node_type || types[1] != node_type || !NumericType(types[2]) ||
				    types[3] != kept[0] || types[4] != DUCKDB_TYPE_DOUBLE) {
					return false;
				}
				if (types[0] == read_type && types[2] == DUCKDB_TYPE_DOUBLE && types[3] == read_type) {
					plain.ForEachEdgeOrValue(add, add_value, count, codes);
				} else {
					BulkResult(con_, both(key("s") + ", " + key("t") + ", CAST(\"w\" AS DOUBLE)",
					                      key("s") + ", CAST(\"v\" AS DOUBLE)"))
					    .ForEachEdgeOrValue(add, add_value, count, codes);
				}
				if (!usable) {
					return false;
				}
				base_read = true;
				continue;
			}
			// Read as they are: one statement when they are of the type read (and DOUBLE) already,
			// else read again cast to those types.
			BulkResult plain(con_, "SELECT \"s\", \"t\"" + std::string(plan.least_values ? ", \"w\"" : "") +
			                           " FROM (" + sql + ") AS __vesk_dl_e");
			std::vector<duckdb_type> types = plain.Types();
			if (types[0] != node_type || types[1] != node_type || (plan.least_values && !NumericType(types[2]))) {
				return false;
			}
			if (types[0] == read_type && (!plan.least_values || types[2] == DUCKDB_TYPE_DOUBLE)) {
				plain.ForEach<int64_t>(add, codes);
			} else {
				std::string read = "SELECT " + key("s") + ", " + key("t") +
				                   std::string(plan.least_values ? ", CAST(\"w\" AS DOUBLE)" : "") + " FROM (" + sql +
				                   ") AS __vesk_dl_e";
				BulkResult(con_, read).ForEach<int64_t>(add, codes);
			}
			if (!usable) {
				return false;
			}
		}
		std::vector<KeyPair> base;
		std::vector<int64_t> domain_keys;
		if (plan.least_values) {
			auto add = [&](int64_t node, double value, double) { add_value(node, value); };
			if (base_values.empty()) {
				BulkResult(con_, "SELECT " + key("s") + ", \"v\" FROM " + full).ForEach<double>(add, codes);
			} else if (!base_read) {
				// The values as the full rows would hold them: DOUBLE as an INSERT casts them, the key of
				// the full rows' type (else they take the full rows), read again cast where that is not
				// the type read.
				std::string from = " FROM (" + base_values + ") AS __vesk_dl_base";
				BulkResult plain(con_, "SELECT \"s\", CAST(\"v\" AS DOUBLE)" + from);
				if (plain.Types()[0] != kept[0]) {
					return false;
				}
				if (kept[0] == read_type) {
					plain.ForEach<double>(add, codes);
				} else {
					BulkResult(con_, "SELECT " + key("s") + ", CAST(\"v\" AS DOUBLE)" + from).ForEach<double>(add, codes);
				}
			}
			if (!base_usable) {
				return false;
			}
			if (!base_values.empty()) {
				target.rows_bound += static_cast<int64_t>(values.size());
			}
		} else {
			if (!plan.every_source_extends) {
				// The domain's keys, read as they are when BIGINT, else read again cast.
				std::string keys = " FROM (" + plan.domain_sql + ") AS __vesk_dl_d";
				BulkResult domain(con_, "SELECT \"k\", \"k\"" + keys);
				duckdb_type type = domain.Types()[0];
				if (type != kept[plan.backward ? 1 : 0]) {
					return false;
				}
				auto add = [&](int64_t key, int64_t, double) { domain_keys.push_back(key); };
				if (type == read_type) {
					domain.ForEach<int64_t>(add, codes);
				} else {
					BulkResult(con_, "SELECT " + key("k") + ", " + key("k") + keys).ForEach<int64_t>(add, codes);
				}
			}
			if (!plan.base_is_edges) {
				BulkResult(con_, "SELECT " + key(plan.backward ? "t" : "s") + ", " + key(plan.backward ? "s" : "t") +
				                     " FROM " + full)
				    .ForEach<int64_t>([&](int64_t source, int64_t node, double) { base.push_back({source, node}); },
				                      codes);
			}
		}
		// The rows go straight into the full rows when those are of the type read (and DOUBLE)
		// already, else through a table of those types, from which an INSERT casts them.
		bool direct = kept[0] == read_type && kept[1] == (plan.least_values ? DUCKDB_TYPE_DOUBLE : read_type);
		BulkAppender<int64_t>::Texts texts {codes, plan.least_values ? nullptr : codes};
		std::string into = direct ? target.OverlayName('f') : "__vesk_dl_g" + std::to_string(target.number);
		if (plan.least_values) {
			values = LeastPathValues(values, edges, !target.semiring->zero.empty());
			if (values_straight) {
				SetValuesStraight(target, values, codes, column_values && *column_values == 0);
				target.stored = true;
				return true;
			}
		}
		// Plain pairs into a link bridge go there straight from the walk, without the full work table.
		bool straight = direct && !plan.least_values && !target.work_made && PairsGoStraightIn(target);
		if (!straight && !target.work_made) {
			MakeWork(target);
		}
		if (!direct) {
			std::string read_as = text ? "VARCHAR" : "BIGINT";
			Exec("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(into) + " (\"s\" " + read_as + ", \"" +
			     (plan.least_values ? "v\" DOUBLE)" : "t\" " + read_as + ")"));
		}
		if (plan.least_values) {
			if (base_values.empty()) {
				Exec("DELETE FROM " + full);
			}
			BulkAppender<double> out(con_, into, {codes, nullptr});
			for (const auto &row : values) {
				out.Add(row.first, row.second);
			}
			out.Close();
		} else {
			KeyIndex domain(domain_keys);
			auto in_domain = [&](int64_t source) { return domain.Find(source) != KeyIndex::kMissing; };
			PairWriter out(*this, target, straight ? std::string() : into, texts);
			auto emit = [&](int64_t source, int64_t node) {
				target.rows_bound++;
				if (plan.backward) {
					out.Add(node, source);
				} else {
					out.Add(source, node);
				}
			};
			auto extends = [&](int64_t source) { return plan.every_source_extends || in_domain(source); };
			if (plan.base_is_edges) {
				// The walk's orientation: from the kept end (the edges are turned round for a backward
				// walk). When the base rule filters its kept end as the steps do, the base rows are the
				// edges from the domain.
				ExtendEdges(
				    edges, threads_, [&](int64_t source) { return !plan.domain_filtered || in_domain(source); },
				    extends, emit);
			} else {
				ExtendAlongEdges(std::move(base), edges, threads_, extends, emit);
			}
			out.Close();
		}
		if (!direct) {
			Exec("INSERT INTO " + full + " SELECT * FROM " + QuoteIdentifier(into));
			Exec("DROP TABLE " + QuoteIdentifier(into));
		}
		return true;
	}

	// Whether the relation is a value column whose values a semiring combines, so that the walk's
	// least values, one per entity, are its values as the store would set them from the full rows.
	static bool ValuesGoStraightIn(const Target &target) {
		return target.columns.empty() && target.storage.kind == StorageKind::Column && !target.has_t &&
		       target.has_v && target.Aggregates();
	}

	// The column's values set from the walk's (node, value) pairs, after its old values are cleared:
	// the store's two UPDATEs, the second reading the pairs where the walk left them (handed to it
	// as vesk_walk_values), without the full work table made, appended to and dropped, and without
	// a statement prepared for parameters. `codes`: the text keys' codes, when the keys are text.
	// `empty`: the column was found to hold no value in this transaction, before any write to it,
	// so there is nothing to clear.
	void SetValuesStraight(const Target &target, const std::vector<std::pair<int64_t, double>> &values,
	                       const TextCodes *codes, bool empty) {
		const Storage &s = target.storage;
		std::string t = QuoteIdentifier(s.owner.table);
		std::string c = QuoteIdentifier(s.column);
		if (!empty) {
			Exec("UPDATE " + t + " SET " + c + " = NULL WHERE " + c + " IS NOT NULL");
		}
		if (values.empty()) {
			return;
		}
		DatabaseState::HandedValues handed;
		handed.text = codes != nullptr;
		if (codes) {
			handed.texts.reserve(values.size());
		} else {
			handed.keys.reserve(values.size());
		}
		handed.values.reserve(values.size());
		for (const auto &entry : values) {
			if (codes) {
				handed.texts.push_back(codes->Text(entry.first));
			} else {
				handed.keys.push_back(entry.first);
			}
			handed.values.push_back(entry.second);
		}
		HandedValuesEntry entry(db_, handed);
		Inserted("UPDATE " + t + " SET " + c + " = w.\"v\" FROM (SELECT \"k\", min(\"v\") AS \"v\" FROM vesk_walk_values(" +
		         std::to_string(entry.number) + ") GROUP BY \"k\") AS w WHERE " + t + "." +
		         QuoteIdentifier(s.owner.keys.at(0)) + " = w.\"k\"");
	}

	// A HandedValues entry of the database's, for as long as this lives.
	struct HandedValuesEntry {
		HandedValuesEntry(DatabaseState &db, const DatabaseState::HandedValues &rows) : db_(db) {
			std::lock_guard<std::mutex> guard(db_.handed_values_mutex);
			number = ++db_.next_handed_values;
			db_.handed_values[number] = &rows;
		}
		~HandedValuesEntry() {
			std::lock_guard<std::mutex> guard(db_.handed_values_mutex);
			db_.handed_values.erase(number);
		}
		HandedValuesEntry(const HandedValuesEntry &) = delete;
		HandedValuesEntry &operator=(const HandedValuesEntry &) = delete;
		uint64_t number = 0;

	private:
		DatabaseState &db_;
	};

	void MakeWork(Target &target) {
		Exec("CREATE OR REPLACE TEMP TABLE " + target.Table('f') + " AS " + TypedEmpty(target));
		target.work_made = true;
	}

	// Whether the relation is a link bridge whose ends hold the keys as they are, so that the walk's
	// pairs are its rows.
	static bool PairsGoStraightIn(const Target &target) {
		const Storage &s = target.storage;
		return target.columns.empty() && s.kind == StorageKind::Bridge && target.has_t && !target.has_v &&
		       !s.mapping.source_qualified && !s.mapping.target_qualified;
	}

	// Where the walk's pairs go: the full work table `into`, or (`into` empty) the bridge itself. The
	// bridge is stored as `Store` would store it from the work table: below kRemakeBridgeRows pairs
	// emptied and refilled in key order, from there made anew without a key when it is plain; a
	// bridge that is not plain, or that takes no appender, gets the pairs through the work table.
	class PairWriter {
	public:
		// `texts`: the codes of the text keys, as BulkAppender takes them.
		PairWriter(Evaluation &evaluation, Target &target, const std::string &into, BulkAppender<int64_t>::Texts texts)
		    : evaluation_(evaluation), target_(target), texts_(texts) {
			if (!into.empty()) {
				out_.emplace(evaluation.con_, into, texts_);
			}
		}
		void Add(int64_t first, int64_t second) {
			if (out_) {
				out_->Add(first, second);
				return;
			}
			pending_.push_back({first, second});
			if (static_cast<int64_t>(pending_.size()) >= kRemakeBridgeRows) {
				OpenLarge();
				Flush();
			}
		}
		void Close() {
			if (!out_) {
				if (texts_[0]) {
					const TextCodes &codes = *texts_[0];
					std::sort(pending_.begin(), pending_.end(), [&](const KeyPair &a, const KeyPair &b) {
						std::string_view a_first = codes.Text(a.first);
						std::string_view b_first = codes.Text(b.first);
						return a_first != b_first ? a_first < b_first : codes.Text(a.second) < codes.Text(b.second);
					});
				} else {
					std::sort(pending_.begin(), pending_.end());
				}
				OpenSmall();
				Flush();
			}
			out_->Close();
		}

	private:
		void Flush() {
			for (const KeyPair &pair : pending_) {
				out_->Add(pair.first, pair.second);
			}
			pending_.clear();
			pending_.shrink_to_fit();
		}
		bool OpenBridge() {
			const Mapping &m = target_.storage.mapping;
			try {
				out_.emplace(evaluation_.con_, nullptr, nullptr, m.table,
				             std::vector<std::string> {m.source_column, m.target_column}, texts_);
			} catch (const Error &) {
				return false;
			}
			target_.stored = true;
			return true;
		}
		void ThroughWork() {
			evaluation_.MakeWork(target_);
			out_.emplace(evaluation_.con_, target_.OverlayName('f'), texts_);
		}
		void OpenSmall() {
			evaluation_.EmptyBridge(target_.storage.mapping.table);
			if (!OpenBridge()) {
				ThroughWork();
			}
		}
		void OpenLarge() {
			const Mapping &m = target_.storage.mapping;
			if (evaluation_.PlainBridge(m) == BridgeDefinition::Other) {
				target_.not_plain = true;
				ThroughWork();
				return;
			}
			evaluation_.RemakeBridgeWithEnds(m);
			if (!OpenBridge()) {
				ThroughWork();
			}
		}

		Evaluation &evaluation_;
		Target &target_;
		BulkAppender<int64_t>::Texts texts_;
		std::optional<BulkAppender<int64_t>> out_;
		std::vector<KeyPair> pending_;
	};

	// A column of a work table: the stored column it takes its type from, and its name there.
	struct KeptColumn {
		std::string table;
		std::string column;
		std::string as;
	};

	// The columns of a target's work tables, from the stored relation.
	std::vector<KeptColumn> KeptColumns(const Target &target) const {
		std::vector<KeptColumn> parts;
		if (!target.columns.empty()) {
			for (size_t i = 0; i < target.columns.size(); i++) {
				parts.push_back({target.created_table, target.columns[i], "c" + std::to_string(i)});
			}
			return parts;
		}
		const Storage &s = target.storage;
		const ConceptInfo &owner = s.owner;
		parts.push_back({owner.table, owner.keys.at(0), "s"});
		if (target.has_t) {
			auto info = resolver_.Concept(s.target);
			if (!info || info->keys.size() != 1) {
				throw Failure("vesk: Datalog evaluation: the target concept '" + s.target + "' of " + s.label +
				              " is not registered with a single key column");
			}
			parts.push_back({info->table, info->keys[0], "t"});
		}
		if (target.has_v) {
			if (s.kind == StorageKind::Column) {
				parts.push_back({owner.table, s.column, "v"});
			} else if (s.kind == StorageKind::ValueBridge) {
				parts.push_back({s.mapping.table, s.mapping.target_column, "v"});
			} else {
				parts.push_back({s.mapping.table, s.mapping.value_column, "v"});
			}
		}
		return parts;
	}

	// The SELECT that gives a work table its column types, from the stored relation.
	std::string TypedEmpty(const Target &target) const {
		std::vector<std::string> parts;
		for (const KeptColumn &part : KeptColumns(target)) {
			parts.push_back("(SELECT " + QuoteIdentifier(part.column) + " AS " + QuoteIdentifier(part.as) + " FROM " +
			                QuoteIdentifier(part.table) + " LIMIT 0)");
		}
		return "SELECT * FROM " + Join(parts, " CROSS JOIN ");
	}

	// The column types of TypedEmpty(target), from the tables' definitions; where one of them is no
	// table (a view, say), from TypedEmpty's result.
	std::vector<duckdb_type> TypedEmptyTypes(const Target &target) {
		std::vector<duckdb_type> types;
		for (const KeptColumn &part : KeptColumns(target)) {
			auto defined = DefinedColumnTypes(con_, part.table, {part.column});
			if (!defined) {
				return TypesOf(TypedEmpty(target));
			}
			types.push_back(defined->at(0));
		}
		return types;
	}

	// The columns of a target's work rows, quoted.
	static std::vector<std::string> QuotedWorkColumns(const Target &target) {
		std::vector<std::string> columns;
		for (const std::string &column : target.WorkColumns()) {
			columns.push_back(QuoteIdentifier(column));
		}
		return columns;
	}

	// The rows the rules `sources` derive for a round, as one FROM item and its WHERE: the rows with
	// a NULL column are no rows, unless the target creates entities (whose fields may be NULL).
	static std::string RoundCandidates(const Target &target, const std::vector<std::string> &sources) {
		std::vector<std::string> present;
		if (target.columns.empty()) {
			for (const std::string &column : QuotedWorkColumns(target)) {
				present.push_back(column + " IS NOT NULL");
			}
		} else {
			present.push_back("TRUE");
		}
		return "(" + Join(sources, " UNION ALL ") + ") AS __vesk_dl_c WHERE " + Join(present, " AND ");
	}

	// The key columns of a target whose value a semiring combines.
	static std::vector<std::string> ValueKeys(const Target &target) {
		std::vector<std::string> keys {"\"s\""};
		if (target.has_t) {
			keys.push_back("\"t\"");
		}
		return keys;
	}

	// The condition (after TRUE) that leaves out a combined value equal to the semiring's zero.
	static std::string NotZero(const Target &target) {
		const SemiringTerms &semiring = *target.semiring;
		return semiring.zero.empty() ? "" : " AND c.\"v\" IS DISTINCT FROM (" + semiring.zero + ")";
	}

	// One combined value per key of the candidate rows (RoundCandidates).
	static std::string CombinedValues(const Target &target, const std::string &candidates) {
		std::string key_list = Join(ValueKeys(target), ", ");
		return "SELECT " + key_list + ", " + target.semiring->AggregateSql() + "(\"v\") AS \"v\" FROM " + candidates +
		       " GROUP BY " + key_list;
	}

	// The rows a base round of a target whose value a semiring combines adds: the combined values
	// of the candidates that are not the semiring's zero.
	static std::string ValueRows(const Target &target, const std::string &candidates) {
		return "SELECT * FROM (" + CombinedValues(target, candidates) + ") AS c WHERE TRUE" + NotZero(target);
	}

	// The base round's rows of a target whose value a semiring combines, from the rules that do not
	// read the stratum's relations (Round with `only_base_rules`); empty when there are none.
	static std::string BaseValueRows(const Target &target) {
		std::vector<std::string> sources;
		for (const Writer &writer : target.writers) {
			if (writer.sql_delta[0].empty()) {
				sources.push_back(writer.sql_full);
			}
		}
		return sources.empty() ? std::string() : ValueRows(target, RoundCandidates(target, sources));
	}

	// Computes a round's rows of a target into the delta table `into` ('a' or 'b'); a semi-naive
	// round reads the other delta table. Returns the number of rows that change the full rows.
	// The base round starts from empty full rows. With `only_base_rules` it leaves out the rules
	// reading the stratum's relations, which the graph road has checked to join them: on empty
	// rows they derive nothing.
	int64_t Round(const Target &target, bool base, bool naive, char into, bool only_base_rules) {
		std::vector<std::string> sources;
		for (const Writer &writer : target.writers) {
			if (base && only_base_rules && !writer.sql_delta[0].empty()) {
				continue;
			}
			if (base || naive) {
				sources.push_back(writer.sql_full);
			} else {
				const auto &reads = writer.sql_delta[into == 'a' ? 1 : 0];
				sources.insert(sources.end(), reads.begin(), reads.end());
			}
		}
		std::string next = target.Table(into);
		std::string full = target.Table('f');
		if (!base) {
			Exec("DELETE FROM " + next); // the base round's table was made empty with the pass
		}
		if (sources.empty()) {
			return 0;
		}
		std::vector<std::string> columns = QuotedWorkColumns(target);
		std::string list = Join(columns, ", ");
		std::string candidates = RoundCandidates(target, sources);
		// A base round's statements run once a pass: prepared, each would cost DuckDB a second statement.
		auto counted = [&](const std::string &sql) { return base || !statements_ ? Inserted(sql) : Count(sql); };
		auto changes = [&]() {
			return counted("SELECT count(*) FROM ((SELECT * FROM " + next + " EXCEPT SELECT * FROM " + full +
			             ") UNION ALL (SELECT * FROM " + full + " EXCEPT SELECT * FROM " + next + "))");
		};
		if (!target.Aggregates()) {
			std::string rows = "SELECT DISTINCT " + list + " FROM " + candidates;
			if (naive) {
				counted("INSERT INTO " + next + " " + rows);
				return changes();
			}
			if (base) {
				return counted("INSERT INTO " + next + " " + rows);
			}
			// Rows not derived before: an anti-join on every column (NULL matching NULL).
			std::vector<std::string> on;
			std::vector<std::string> selected;
			for (const std::string &column : columns) {
				on.push_back("f." + column + " IS NOT DISTINCT FROM c." + column);
				selected.push_back("c." + column);
			}
			return counted("INSERT INTO " + next + " SELECT " + Join(selected, ", ") + " FROM (" + rows +
			             ") AS c LEFT JOIN (SELECT *, TRUE AS __vesk_dl_known FROM " + full + ") AS f ON " +
			             Join(on, " AND ") + " WHERE f.__vesk_dl_known IS NULL");
		}
		const SemiringTerms &semiring = *target.semiring;
		std::vector<std::string> keys = ValueKeys(target);
		std::string not_zero = NotZero(target);
		std::string combined = CombinedValues(target, candidates);
		std::string all = "INSERT INTO " + next + " " + ValueRows(target, candidates);
		if (naive) {
			counted(all);
			return changes();
		}
		if (base) {
			return counted(all);
		}
		// Keys derived for the first time, and keys whose value the addition improves.
		std::string better;
		if (semiring.add_op == "MIN") {
			better = "c.\"v\" < f.\"v\"";
		} else if (semiring.add_op == "MAX") {
			better = "c.\"v\" > f.\"v\"";
		} else {
			better = "c.\"v\" AND NOT f.\"v\"";
		}
		std::vector<std::string> on;
		std::vector<std::string> selected;
		for (const std::string &key : keys) {
			on.push_back("f." + key + " = c." + key);
			selected.push_back("c." + key);
		}
		return counted("INSERT INTO " + next + " SELECT " + Join(selected, ", ") + ", c.\"v\" FROM (" + combined +
		             ") AS c LEFT JOIN " + full + " AS f ON " + Join(on, " AND ") + " WHERE (f.\"s\" IS NULL OR " +
		             better + ")" + not_zero);
	}

	// A recursive component of one link relation without values, whose rules each read it at most
	// once, is computed by one statement: a recursive CTE whose base term is the rules that do not
	// read the relation and whose recursive term is the others, each reading the CTE where the
	// rounds read the delta table. DuckDB runs it semi-naively as the rounds do (each step reads the
	// rows the step before added; UNION keeps the rows not derived before), so the rows are the
	// rounds' rows, without a statement per round. A rule reading the relation twice needs the full
	// rows beside the delta, and values or entity creations may never stop growing (the rounds'
	// divergence check stops them), so those stay on the rounds; so does an evaluation with a bound
	// on its rounds, which the CTE cannot keep.
	bool OneStatement(const Stratum &stratum, const std::vector<size_t> &members, bool naive) const {
		if (!stratum.recursive || naive || round_cap_ || members.size() != 1) {
			return false;
		}
		const Target &target = targets_[members[0]];
		if (!target.columns.empty() || !target.has_t || target.has_v) {
			return false;
		}
		bool steps = false;
		for (const Writer &writer : target.writers) {
			if (writer.sql_delta[0].size() > 1) {
				return false;
			}
			steps = steps || !writer.sql_delta[0].empty();
		}
		return steps;
	}

	// A step of two sides around the one read of the relation, R(x, y) :- <side x, a>, R(a, b),
	// <side y, b> (same generation's parent(x, a), sg(a, b), parent(y, b)), or with the read the
	// other way round (R(b, a)): every other filter and variable belongs to one side, and each side's
	// variables have no other use. Each side compiles once into its pairs (x, a) and (y, b), a
	// MATERIALIZED CTE of the statement (added to `ctes`; one for both when they compile to one
	// text), and the step joins the relation's rows with them: the entity tables of the four
	// variables are joined once, where the compiled step joins them again in every round of the
	// recursion. The rows are the step's: the sides' pairs are its bindings of (x, a) and (y, b),
	// and the relation's two columns are tied to a and b as its join ties them. Empty when the step
	// has another shape (it is then compiled as it is). `sides_read` takes each side's text with the
	// name of its CTE.
	std::string TwoSidedStep(const Target &target, const Writer &writer, size_t step, std::vector<std::string> &ctes,
	                         std::map<std::string, std::string> &sides_read) {
		const Rule &rule = rules_[writer.rule];
		const Head &head = rule.heads[writer.head];
		Node body = rule.Body();
		if (head.kind != HeadKind::Link || !target.columns.empty() || !target.has_t || target.has_v ||
		    !PlainBody(body)) {
			return {};
		}
		std::set<std::string> own {target.id};
		std::vector<std::pair<Node *, const Target *>> reads = Occurrences(body, rule, own);
		if (reads.size() != 1) {
			return {};
		}
		const Node *read = reads[0].first;
		if (read->type != NodeType::RELATIONSHIP_CALL || read->children.size() != 1 ||
		    read->children[0].type != NodeType::CONSTANT || !read->children[0].name.empty() ||
		    !read->children[0].children.empty()) {
			return {};
		}
		// The read's source and target, each with the relation's column that holds it.
		std::vector<std::pair<std::string, std::string>> read_ends {{read->value, "s"}, {read->children[0].value, "t"}};
		std::set<std::string> ends {read_ends[0].first, read_ends[1].first, head.owner, head.target};
		if (ends.size() != 4) {
			return {};
		}
		for (const std::string &alias : ends) {
			if (!rule.aliases.count(alias)) {
				return {};
			}
		}
		Node *filters = BodyList(body, NodeType::FILTERS);
		for (size_t crossed = 0; crossed < 2; crossed++) {
			// Side 0 holds the head's owner and one end of the read, side 1 the head's target and the other.
			const auto &inner0 = read_ends[crossed];
			const auto &inner1 = read_ends[1 - crossed];
			std::vector<std::pair<std::string, std::string>> pairs {{head.owner, inner0.first}, {head.target, inner1.first}};
			std::vector<std::vector<size_t>> picked;
			std::vector<std::set<std::string>> sides;
			if (!SplitSides(rule, *filters, read, pairs, picked, sides)) {
				continue;
			}
			std::vector<std::string> texts;
			for (size_t side = 0; side < 2; side++) {
				Node part = body;
				Node *list = BodyList(part, NodeType::FILTERS);
				list->children.clear();
				for (size_t i : picked[side]) {
					list->children.push_back(filters->children[i]);
				}
				for (const std::string &alias : sides[1 - side]) {
					if (!DropVariable(part, alias)) {
						return {};
					}
				}
				// The pair's two variables first, so that two sides written alike compile to one text.
				Node *from = BodyList(part, NodeType::FROM_CONCEPTS);
				if (from->children.size() < 2) {
					return {};
				}
				std::stable_partition(from->children.begin(), from->children.end(), [&](const Node &variable) {
					return variable.name == pairs[side].first;
				});
				std::stable_partition(from->children.begin() + 1, from->children.end(), [&](const Node &variable) {
					return variable.name == pairs[side].second;
				});
				texts.push_back(PairSql(rule, std::move(part), pairs[side].first, pairs[side].second));
				if (texts.back().empty()) {
					return {};
				}
			}
			std::string prefix = "__vesk_dl_side" + std::to_string(target.number) + "_" + std::to_string(step) + "_";
			std::vector<std::string> names {QuoteIdentifier(prefix + "0"), QuoteIdentifier(prefix + "1")};
			ctes.push_back(names[0] + " AS MATERIALIZED (" + texts[0] + ")");
			if (texts[1] == texts[0]) {
				names[1] = names[0];
			} else {
				ctes.push_back(names[1] + " AS MATERIALIZED (" + texts[1] + ")");
			}
			for (size_t side = 0; side < 2; side++) {
				sides_read.emplace(texts[side], names[side]);
			}
			return "SELECT __vesk_dl_sx.\"s\" AS \"s\", __vesk_dl_sy.\"s\" AS \"t\" FROM " + target.Table('a') +
			       " AS __vesk_dl_r INNER JOIN " + names[0] + " AS __vesk_dl_sx ON __vesk_dl_sx.\"t\" = __vesk_dl_r.\"" +
			       inner0.second + "\" INNER JOIN " + names[1] + " AS __vesk_dl_sy ON __vesk_dl_sy.\"t\" = __vesk_dl_r.\"" +
			       inner1.second + "\"";
		}
		return {};
	}

	// A base rule of two sides meeting at one variable, R(x, y) :- <side x, p>, <side y, p> (same
	// generation's parent(x, p), parent(y, p)), each side compiling to the text of a side that a step
	// reads apart (`sides_read`, TwoSidedStep's): its rows are the pairs of those sides' CTEs that meet
	// at p, where the compiled rule joins the entity tables of x, p and y again. The rows are the
	// rule's: each CTE is the side's own query, and its column t holds p's key there. Every filter
	// must use exactly one of x and y, and the rule no other variable. Empty for any other shape.
	std::string TwoSidedBase(const Target &target, const Writer &writer,
	                         const std::map<std::string, std::string> &sides_read) {
		const Rule &rule = rules_[writer.rule];
		const Head &head = rule.heads[writer.head];
		Node body = rule.Body();
		if (sides_read.empty() || head.kind != HeadKind::Link || !target.columns.empty() || !target.has_t ||
		    target.has_v || !PlainBody(body) || head.owner == head.target || rule.aliases.size() != 3 ||
		    !rule.aliases.count(head.owner) || !rule.aliases.count(head.target)) {
			return {};
		}
		const std::string ends[2] = {head.owner, head.target};
		std::string middle;
		for (const auto &alias : rule.aliases) {
			if (alias.first != ends[0] && alias.first != ends[1]) {
				middle = alias.first;
			}
		}
		Node *filters = BodyList(body, NodeType::FILTERS);
		std::vector<size_t> picked[2];
		size_t uses[2] = {0, 0};
		size_t middle_uses = 0;
		for (size_t i = 0; i < filters->children.size(); i++) {
			const Node &filter = filters->children[i];
			size_t on[2] = {AliasUses(filter, ends[0]), AliasUses(filter, ends[1])};
			if ((on[0] > 0) == (on[1] > 0)) {
				return {};
			}
			size_t side = on[0] > 0 ? 0 : 1;
			picked[side].push_back(i);
			uses[side] += on[side];
			middle_uses += AliasUses(filter, middle);
		}
		// Each end in its FROM entry, the head and its side's filters; the middle in its FROM entry and
		// the filters.
		if (AliasUses(rule.root, middle) != 1 + middle_uses) {
			return {};
		}
		std::string names[2];
		for (size_t side = 0; side < 2; side++) {
			if (picked[side].empty() || AliasUses(rule.root, ends[side]) != 2 + uses[side]) {
				return {};
			}
			Node part = body;
			Node *list = BodyList(part, NodeType::FILTERS);
			list->children.clear();
			for (size_t i : picked[side]) {
				list->children.push_back(filters->children[i]);
			}
			if (!DropVariable(part, ends[1 - side])) {
				return {};
			}
			// As TwoSidedStep orders a side: the side's end first, then the variable the sides meet at.
			Node *from = BodyList(part, NodeType::FROM_CONCEPTS);
			std::stable_partition(from->children.begin(), from->children.end(),
			                      [&](const Node &variable) { return variable.name == ends[side]; });
			auto found = sides_read.find(PairSql(rule, std::move(part), ends[side], middle));
			if (found == sides_read.end()) {
				return {};
			}
			names[side] = found->second;
		}
		return "SELECT __vesk_dl_sx.\"s\" AS \"s\", __vesk_dl_sy.\"s\" AS \"t\" FROM " + names[0] +
		       " AS __vesk_dl_sx INNER JOIN " + names[1] + " AS __vesk_dl_sy ON __vesk_dl_sx.\"t\" = __vesk_dl_sy.\"t\"";
	}

	// Splits the filters of a body, all but `read`, between two sides, each seeded with its pair of
	// aliases: a filter joins the side whose aliases it uses, with the other aliases it uses. False
	// when a filter uses both sides' aliases or neither's, an alias is on no side or on both, or an
	// alias has a use outside its FROM entry, its side's filters and (for the four seeded ones) its
	// one place in the head or the read. `picked` takes each side's filter indexes, `sides` its aliases.
	static bool SplitSides(const Rule &rule, const Node &filters, const Node *read,
	                       const std::vector<std::pair<std::string, std::string>> &pairs,
	                       std::vector<std::vector<size_t>> &picked, std::vector<std::set<std::string>> &sides) {
		sides = {{pairs[0].first, pairs[0].second}, {pairs[1].first, pairs[1].second}};
		std::vector<std::vector<size_t>> chosen(2);
		std::vector<bool> placed(filters.children.size(), false);
		for (bool grew = true; grew;) {
			grew = false;
			for (size_t i = 0; i < filters.children.size(); i++) {
				const Node &filter = filters.children[i];
				if (placed[i] || &filter == read) {
					continue;
				}
				std::set<std::string> used;
				for (const auto &alias : rule.aliases) {
					if (AliasUses(filter, alias.first) > 0) {
						used.insert(alias.first);
					}
				}
				std::vector<bool> touches(2, false);
				for (size_t side = 0; side < 2; side++) {
					for (const std::string &alias : used) {
						touches[side] = touches[side] || sides[side].count(alias) > 0;
					}
				}
				if (touches[0] && touches[1]) {
					return false;
				}
				for (size_t side = 0; side < 2; side++) {
					if (touches[side]) {
						sides[side].insert(used.begin(), used.end());
						chosen[side].push_back(i);
						placed[i] = true;
						grew = true;
					}
				}
			}
		}
		for (size_t i = 0; i < filters.children.size(); i++) {
			if (!placed[i] && &filters.children[i] != read) {
				return false;
			}
		}
		for (const auto &alias : rule.aliases) {
			bool on0 = sides[0].count(alias.first) > 0;
			bool on1 = sides[1].count(alias.first) > 0;
			if (on0 == on1) {
				return false;
			}
			size_t side = on0 ? 0 : 1;
			size_t uses = 0;
			for (size_t i : chosen[side]) {
				uses += AliasUses(filters.children[i], alias.first);
			}
			bool seeded = alias.first == pairs[side].first || alias.first == pairs[side].second;
			if (AliasUses(rule.root, alias.first) != 1 + (seeded ? 1 : 0) + uses) {
				return false;
			}
		}
		picked = std::move(chosen);
		return true;
	}

	// The statement of OneStatement: the full rows of the component into its work table. The CTE
	// takes the name of delta table 'a', which the rules' delta queries read; a step of two sides
	// (TwoSidedStep) reads its sides' pairs from CTEs before it, and so does a base rule made of
	// those sides (TwoSidedBase).
	// Whether a base rule writes the relation (one that does not read it).
	static bool HasBaseRule(const Target &target) {
		for (const Writer &writer : target.writers) {
			if (writer.sql_delta[0].empty()) {
				return true;
			}
		}
		return false;
	}

	// The one statement of OneStatement: an INSERT of the relation's rows into the full work table,
	// or, with `make`, the work table made with them (its columns of TypedEmpty's types, as
	// MakeWork makes it: the rows are appended to TypedEmpty's none, so that one statement does
	// both; the rows are entity keys of the concepts that TypedEmpty reads the types from). A
	// component without a base rule reads the work table in its base term, so it needs `make` false.
	std::string OneStatementSql(const Target &target, bool make = false) {
		std::vector<std::string> base;
		std::vector<std::string> steps;
		std::vector<std::string> ctes;
		std::map<std::string, std::string> sides_read;
		std::vector<const Writer *> base_writers;
		for (const Writer &writer : target.writers) {
			if (writer.sql_delta[0].empty()) {
				base_writers.push_back(&writer);
				continue;
			}
			std::string two_sided;
			try {
				two_sided = TwoSidedStep(target, writer, steps.size(), ctes, sides_read);
			} catch (const std::exception &) {
				two_sided.clear(); // a shape the compiler does not take apart this way
			}
			steps.push_back(two_sided.empty() ? writer.sql_delta[0][0] : two_sided);
		}
		// The base rules after the steps: one made of the steps' sides reads their CTEs.
		for (const Writer *writer : base_writers) {
			std::string from_sides;
			try {
				from_sides = TwoSidedBase(target, *writer, sides_read);
			} catch (const std::exception &) {
				from_sides.clear();
			}
			base.push_back(from_sides.empty() ? writer->sql_full : from_sides);
		}
		std::vector<std::string> columns;
		std::vector<std::string> present;
		for (const std::string &column : target.WorkColumns()) {
			columns.push_back(QuoteIdentifier(column));
			present.push_back(QuoteIdentifier(column) + " IS NOT NULL");
		}
		std::string list = Join(columns, ", ");
		std::string where = " AS __vesk_dl_c WHERE " + Join(present, " AND ");
		// Without a base rule nothing is derived: the base term is then empty.
		std::string first = base.empty() ? "SELECT " + list + " FROM " + target.Table('f') + " WHERE FALSE"
		                                 : "SELECT DISTINCT " + list + " FROM (" + Join(base, " UNION ALL ") + ")" + where;
		std::string cte = target.Table('a');
		ctes.push_back("");
		std::string rows = "WITH RECURSIVE " + Join(ctes, ", ") + cte + " (" + list + ") AS (" + first + " UNION SELECT " +
		                   list + " FROM (" + Join(steps, " UNION ALL ") + ")" + where + ") SELECT " + list + " FROM " + cte;
		if (make) {
			return "CREATE OR REPLACE TEMP TABLE " + target.Table('f') + " AS " + TypedEmpty(target) + " UNION ALL (" +
			       rows + ")";
		}
		return "INSERT INTO " + target.Table('f') + " " + rows;
	}

	// Adds the round's rows (delta table `from`) to the full rows, replacing the values they
	// improve; a naive round's rows replace the full rows.
	void Promote(const Target &target, bool naive, char from) {
		std::string next = target.Table(from);
		std::string full = target.Table('f');
		if (naive) {
			Exec("DELETE FROM " + full);
		} else if (target.Aggregates()) {
			std::string on = "f.\"s\" = n.\"s\"" + std::string(target.has_t ? " AND f.\"t\" = n.\"t\"" : "");
			Exec("DELETE FROM " + full + " AS f USING " + next + " AS n WHERE " + on);
		}
		Exec("INSERT INTO " + full + " SELECT * FROM " + next);
	}

	// Two different rows derived for one identity are a conflict in the rules (two rules, or one
	// rule over several matches, give the entity different fields), never a choice the evaluator
	// makes; without this check the first row would win or the insert would break the key.
	void RefuseTwoRowsForOneEntity(const Target &target, const std::string &rows) {
		std::vector<std::string> keys;
		std::vector<std::string> shown;
		for (const std::string &key : target.created_keys) {
			auto at = std::find(target.columns.begin(), target.columns.end(), key);
			std::string work = QuoteIdentifier("c" + std::to_string(at - target.columns.begin()));
			keys.push_back(work);
			shown.push_back(QuoteLiteral(key + " = ") + " || coalesce(CAST(" + work + " AS VARCHAR), 'NULL')");
		}
		std::vector<TextRow> clash;
		try {
			clash = QueryText(con_, "SELECT " + Join(shown, " || ', ' || ") + " FROM (" + rows + ") GROUP BY " +
			                            Join(keys, ", ") + " HAVING count(*) > 1 LIMIT 1");
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
		if (!clash.empty()) {
			std::string entity = clash[0].empty() || !clash[0][0] ? "NULL" : *clash[0][0];
			throw Failure("vesk: rules creating " + target.created_table +
			              " entities give one entity different fields: the entity " + entity + " (" +
			              Join(target.columns, ", ") + ")");
		}
	}

	// Whether the relation holds one value per key (a column, or a valued bridge keyed by its ends),
	// so that, without a semiring to combine them, a second value derived for a key is a conflict.
	static bool OneValuePerKey(const Target &target) {
		if (!target.has_v || target.Aggregates() || !target.columns.empty()) {
			return false;
		}
		return target.storage.kind == StorageKind::Column || target.storage.kind == StorageKind::Bridge;
	}

	// Without a semiring the rules give each key of such a relation one value. A key given two is a
	// conflict in the rules, never a choice the evaluator makes; in a recursion it is also how a value
	// that grows along a cycle shows (a longer path, a larger sum, round after round), which would
	// otherwise never stop. Checked on the full rows after each round of a recursive component, and
	// before a valued bridge is stored (its key would refuse the second row).
	void RefuseSecondValue(const Target &target) {
		std::string keys = target.has_t ? "\"s\", \"t\"" : "\"s\"";
		std::string shown = target.has_t ? "CAST(\"s\" AS VARCHAR) || ' -> ' || CAST(\"t\" AS VARCHAR)"
		                                 : "CAST(\"s\" AS VARCHAR)";
		std::vector<TextRow> clash;
		try {
			clash = QueryText(con_, "SELECT " + shown + " FROM " + target.Table('f') + " GROUP BY " + keys +
			                            " HAVING count(DISTINCT \"v\") > 1 LIMIT 1");
		} catch (const Error &e) {
			throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
		}
		if (clash.empty()) {
			return;
		}
		std::string key = clash[0].empty() || !clash[0][0] ? "NULL" : *clash[0][0];
		throw Failure("vesk: rules deriving " + target.storage.label + " give more than one value for the " +
		              std::string(target.has_t ? "pair " : "entity ") + key +
		              ": it holds one, and nothing combines them (an aggregate in a head combines the rows of its "
		              "own rule; a recursion, which would go on deriving new ones, combines them under a semiring "
		              "when its heads take min(...) or max(...) of the value, such as min(w) in the base rule and "
		              "min(d + w) in the recursive one for a shortest distance)");
	}

	// What a bridge table's definition is, when it is its columns, NOT NULL on its two ends (keyed:
	// a primary key over them) and nothing a table made anew from its columns would lose: no other
	// constraint, no default or generated column, no index, no comment or tag, no foreign key of
	// another table pointing at it. A temporary table is not in the current database, so it is
	// never plain here.
	enum class BridgeDefinition { Other, Unkeyed, Keyed };
	// One statement reads what the catalog holds about the table: each constraint on it or pointing
	// at it (a foreign key of another table), with whether it is on this table and whether its
	// columns are the ends, and a row for a column or table detail a table made anew would lose (a
	// default, a comment, a tag, an index beyond the one a primary key makes, which shows in the
	// table's index count). The constraints are told apart here rather than by a CASE in the
	// statement, and each catalog function is read once: DuckDB's planning of the statement costs
	// more than reading the catalog (as one CASE over duckdb_constraints() plus duckdb_indexes() the
	// check took 3.5 ms, 2.6 ms so).
	// The same statement tells whether the table's definition spells a collation (its description's
	// types leave it out), so that a plain bridge of its two ends alone is made anew by one CREATE
	// with them NOT NULL (NoteEndsDefinition, RemakeBridgeWithEnds); and the marks Run waits for ride
	// on it (TakePendingMarks): it comes before the first write of a table they count.
	BridgeDefinition PlainBridge(const Mapping &m) {
		std::string table = "lower(" + QuoteLiteral(m.table) + ")";
		std::string here = "database_name = current_database() AND schema_name = current_schema() AND lower(table_name) = " +
		                   table;
		std::string source = "lower(" + QuoteLiteral(m.source_column) + ")";
		std::string target = "lower(" + QuoteLiteral(m.target_column) + ")";
		std::string names = "constraint_column_names";
		std::string nothing = ", NULL, NULL, NULL";
		std::string lost = "comment IS NOT NULL OR cardinality(tags) > 0 OR index_count > CASE WHEN has_primary_key THEN 1 ELSE 0 END";
		std::string sql =
		    "SELECT constraint_type, len(" + names + "), lower(" + names + "[1]) = " + source + ", lower(" + names +
		    "[1]) = " + target + ", lower(" + names + "[2]) = " + target + ", " + here + nothing +
		    " FROM duckdb_constraints() WHERE " + here + " OR (constraint_type = 'FOREIGN KEY' AND lower(referenced_table) = " +
		    table + ") UNION ALL SELECT 'OTHER', NULL, NULL, NULL, NULL, true" + nothing + " FROM duckdb_columns() WHERE " +
		    here + " AND (column_default IS NOT NULL OR comment IS NOT NULL OR cardinality(tags) > 0) UNION ALL SELECT "
		    "CASE WHEN " + lost + " THEN 'OTHER' ELSE 'COLLATED' END, NULL, NULL, NULL, NULL, true" + nothing +
		    " FROM duckdb_tables() WHERE " + here + " AND (" + lost + " OR contains(upper(sql), 'COLLATE'))";
		std::optional<MarkRead> marks;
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
				collated = true;
				continue;
			}
			if (!is(row, 5, "true")) {
				return BridgeDefinition::Other; // a foreign key of another table pointing at it
			}
			if (is(row, 0, "PRIMARY KEY") && is(row, 1, "2") && is(row, 2, "true") && is(row, 4, "true")) {
				keys++;
			} else if (is(row, 0, "NOT NULL") && is(row, 1, "1") && (is(row, 2, "true") || is(row, 3, "true"))) {
				not_null_ends.insert(is(row, 2, "true") ? "source" : "target");
			} else {
				return BridgeDefinition::Other;
			}
		}
		if (keys != 1 && not_null_ends.size() != 2) {
			return BridgeDefinition::Other;
		}
		if (!collated) {
			NoteEndsDefinition(m);
		}
		return keys > 0 ? BridgeDefinition::Keyed : BridgeDefinition::Unkeyed;
	}

	// Notes the CREATE that makes the bridge anew as a table of its two ends NOT NULL, when its
	// columns are those two and of built-in types that their names spell whole (no width, no
	// collation: the caller has seen that the definition spells none), read from the table's
	// description (no statement); nothing otherwise, and RemakeBridgeWithEnds makes it from its
	// columns then.
	void NoteEndsDefinition(const Mapping &m) {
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
			if (found == spelt.end() || !ends.erase(Lower(text))) {
				return;
			}
			defined.push_back(QuoteIdentifier(text) + " " + found->second + " NOT NULL");
		}
		ends_definition_[Lower(m.table)] =
		    "CREATE OR REPLACE TABLE " + QuoteIdentifier(m.table) + " (" + Join(defined, ", ") + ")";
	}

	// Replaces the stored rows of the relation with the full rows; returns the number of entities
	// created (0 for every other relation).
	int64_t Store(const Target &target) {
		std::string full = target.Table('f');
		if (!target.columns.empty()) {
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
		const Storage &s = target.storage;
		const Mapping &m = s.mapping;
		auto qualified = [](bool qualify, const std::string &concept_name, const std::string &column) {
			return qualify ? "concat(" + QuoteLiteral(concept_name + ":") + ", " + column + ")" : column;
		};
		auto set_column = [&](const std::string &table, const std::string &key, const std::string &column,
		                      const std::string &by, const std::string &value) {
			std::string t = QuoteIdentifier(table);
			std::string c = QuoteIdentifier(column);
			if (!target.Aggregates()) {
				// Without a semiring to combine them, two values derived for one entity are a conflict
				// in the rules, never a choice the evaluator makes.
				std::vector<TextRow> clash;
				try {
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
			Exec("UPDATE " + t + " SET " + c + " = NULL WHERE " + c + " IS NOT NULL");
			Exec("UPDATE " + t + " SET " + c + " = w.\"v\" FROM (SELECT " + by + " AS \"k\", min(" + value +
			     ") AS \"v\" FROM " + full + " GROUP BY " + by + ") AS w WHERE " + t + "." + QuoteIdentifier(key) +
			     " = w.\"k\"");
		};
		if (OneValuePerKey(target) && s.kind == StorageKind::Bridge) {
			RefuseSecondValue(target);
		}
		switch (s.kind) {
		case StorageKind::Bridge: {
			std::string table = QuoteIdentifier(m.table);
			std::string columns = QuoteIdentifier(m.source_column) + ", " + QuoteIdentifier(m.target_column);
			std::string values = qualified(m.source_qualified, s.declaring, "\"s\"") + ", " +
			                     qualified(m.target_qualified, s.target, "\"t\"");
			if (target.has_v) {
				columns += ", " + QuoteIdentifier(m.value_column);
				values += ", \"v\"";
			}
			std::string insert = "INSERT INTO " + table + " (" + columns + ") SELECT " + values + " FROM " + full;
			BridgeDefinition definition = target.rows_bound < kRemakeBridgeRows || target.not_plain
			                                  ? BridgeDefinition::Other
			                                  : PlainBridge(m);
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
		case StorageKind::ValueBridge: {
			std::string table = QuoteIdentifier(m.table);
			EmptyBridge(m.table);
			Exec("INSERT INTO " + table + " (" + QuoteIdentifier(m.source_column) + ", " +
			     QuoteIdentifier(m.target_column) + ") SELECT \"s\", \"v\" FROM " + full);
			return 0;
		}
		case StorageKind::Column:
			set_column(s.owner.table, s.owner.keys.at(0), s.column, "\"s\"", "\"v\"");
			return 0;
		case StorageKind::ForeignKey:
			set_column(s.owner.table, s.owner.keys.at(0), m.column, "\"s\"", "\"t\"");
			return 0;
		case StorageKind::ForeignKeyOnTarget: {
			auto info = resolver_.Concept(s.target);
			set_column(info->table, info->keys.at(0), m.column, "\"t\"", "\"s\"");
			return 0;
		}
		case StorageKind::Unknown:
		case StorageKind::Entity:
			break;
		}
		throw Failure("vesk: Datalog evaluation cannot store " + s.label);
	}

	static CreatedLedger LedgerOf(const Target &target) {
		return CreatedLedger(target.created_table, target.created_keys, target.columns);
	}

	// The ledgers of the entity creations of the stratum, with the creations writing each.
	std::map<std::string, std::vector<size_t>> CreatedTables(const std::vector<size_t> &members) const {
		std::map<std::string, std::vector<size_t>> ledgers;
		for (size_t t : members) {
			if (!targets_[t].columns.empty()) {
				ledgers[LedgerOf(targets_[t]).Name()].push_back(t);
			}
		}
		return ledgers;
	}

	// A recursive component that reads the entities it creates starts from the data's own rows: what
	// it created before leaves the table for the evaluation (else a created row could keep itself,
	// along a cycle of the rules), and the rows it creates again take back their other columns.
	void HideCreated(const std::map<std::string, std::vector<size_t>> &tables) {
		for (const auto &table : tables) {
			std::vector<std::string> writers;
			for (size_t t : table.second) {
				writers.push_back(LedgerOf(targets_[t]).Writer());
			}
			CreatedLedger ledger = LedgerOf(targets_[table.second[0]]);
			Exec(ledger.Make());
			for (const std::string &statement : ledger.Hide(writers, HiddenName(table.second[0]))) {
				Exec(statement);
			}
		}
	}
	void RestoreCreated(const std::map<std::string, std::vector<size_t>> &tables) {
		for (const auto &table : tables) {
			std::set<std::string> set;
			for (size_t t : table.second) {
				set.insert(targets_[t].columns.begin(), targets_[t].columns.end());
			}
			// A generated column (the joined identity of a concept identified by several fields) follows
			// its row's fields by itself and cannot be set.
			std::vector<TextRow> rows;
			try {
				rows = QueryText(con_, "SELECT column_name FROM duckdb_columns() WHERE database_name = current_database() "
				                       "AND schema_name = current_schema() AND lower(table_name) = lower(" +
				                           QuoteLiteral(targets_[table.second[0]].created_table) +
				                           ") AND NOT is_generated ORDER BY column_index");
			} catch (const Error &e) {
				throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
			}
			std::vector<std::string> others;
			for (const TextRow &row : rows) {
				if (!row.empty() && row[0] && !set.count(*row[0])) {
					others.push_back(*row[0]);
				}
			}
			for (const std::string &statement :
			     LedgerOf(targets_[table.second[0]]).Restore(others, HiddenName(table.second[0]))) {
				Exec(statement);
			}
		}
	}
	static std::string HiddenName(size_t number) {
		return "__vesk_dl_h" + std::to_string(number);
	}

	// Whether an entity creation of the stratum sets a field to a computed value rather than to a value
	// read from the data (a column, a variable, a constant): only such a creation can make new values,
	// and with them new entities, on every pass.
	bool CreationsComputeFields(const std::vector<size_t> &members) const {
		for (size_t t : members) {
			for (const Writer &writer : targets_[t].writers) {
				const Rule &rule = rules_[writer.rule];
				const Head &head = rule.heads[writer.head];
				if (head.kind != HeadKind::Create) {
					continue;
				}
				for (size_t i = 0; i < head.columns.size(); i++) {
					if (!ReadFromTheData(rule.HeadValue(head, i))) {
						return true;
					}
				}
			}
		}
		return false;
	}

	// Whether a relation of several values per key, without a semiring, is given computed values by
	// one of its writers (see kMaxGrowingRounds).
	bool ComputesValuesOfSeveral(const std::vector<size_t> &members) const {
		for (size_t t : members) {
			const Target &target = targets_[t];
			if (!target.has_v || target.Aggregates() || !target.columns.empty() || OneValuePerKey(target)) {
				continue;
			}
			for (const Writer &writer : target.writers) {
				const Rule &rule = rules_[writer.rule];
				if (!writer.value_is_target && !ReadFromTheData(rule.HeadValue(rule.heads[writer.head]))) {
					return true;
				}
			}
		}
		return false;
	}

	// A value read as it is (a column, a variable, a constant), not computed.
	static bool ReadFromTheData(const Node *value) {
		return !value || value->type == NodeType::COLUMN || value->type == NodeType::CONSTANT ||
		       (value->type == NodeType::VARIABLE && value->children.empty());
	}

	// The rows derived so far by the targets of one stratum.
	int64_t DerivedRows(const std::vector<size_t> &members) {
		int64_t total = 0;
		for (size_t t : members) {
			std::vector<TextRow> rows;
			try {
				rows = QueryText(con_, "SELECT count(*) FROM " + targets_[t].Table('f'));
			} catch (const Error &e) {
				throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
			}
			if (!rows.empty() && !rows[0].empty() && rows[0][0]) {
				total += std::stoll(*rows[0][0]);
			}
		}
		return total;
	}

	// One stratum of RunInserts. `grown` holds the relations that gained rows so far, each as a
	// relationship over its new rows; the stratum's relations that gain rows join it. The rows the
	// stratum derives from the new rows (each read of a grown relation in turn on its new rows, the
	// other reads on all rows) that its relations do not hold yet are appended to them, and a
	// recursive stratum runs semi-naive rounds from those until a round adds nothing. Temporary tables
	// that outlive the stratum go to `made`.
	void RunStratumFromInserts(const Stratum &stratum, const std::vector<std::pair<size_t, size_t>> &heads,
	                           std::map<std::string, RelationshipInfo> &grown, std::vector<std::string> &made) {
		bool touched = false;
		for (const auto &head : heads) {
			for (const auto &read : relations_[head.first].reads) {
				if (grown.count(read.first)) {
					if (read.second != ReadKind::Positive) {
						throw NotFromInserts(); // a negation or an aggregate may lose rows
					}
					touched = true;
				}
			}
		}
		if (!touched) {
			return;
		}
		std::vector<size_t> members = MembersOf(heads);
		std::vector<std::string> labels;
		for (size_t t : members) {
			const Target &target = targets_[t];
			if (!PairsGoStraightIn(target) || target.semiring || !target.storage.mapping.index_columns.empty()) {
				throw NotFromInserts();
			}
			labels.push_back(target.storage.label);
		}
		current_ = "{" + Join(labels, ", ") + "}";
		std::set<std::string> own;
		if (stratum.recursive) {
			for (size_t t : members) {
				own.insert(targets_[t].id);
			}
		}
		std::set<std::string> new_keys;
		std::map<std::string, std::string> new_names;
		for (const auto &entry : grown) {
			new_keys.insert(entry.first);
			new_names[entry.first] = "__vesk_dl_r" + std::to_string(new_names.size());
		}
		OverlayCatalog overlay(*catalog_);
		struct Pending {
			const Writer *writer;
			size_t target;
			Node query;
			std::vector<std::pair<Node *, std::string>> news;
			std::vector<std::pair<Node *, const Target *>> owns;
		};
		std::vector<Pending> pending;
		for (size_t t : members) {
			for (const Writer &writer : targets_[t].writers) {
				const Rule &rule = rules_[writer.rule];
				pending.push_back(Pending {&writer, t, CandidateQuery(rule, rule.heads[writer.head], writer), {}, {}});
			}
		}
		for (Pending &p : pending) {
			const Rule &rule = rules_[p.writer->rule];
			p.news = ReadsOf(p.query, rule, new_keys);
			p.owns = Occurrences(p.query, rule, own);
			bool reads_new = std::any_of(relations_[p.writer->rule].reads.begin(), relations_[p.writer->rule].reads.end(),
			                             [&grown](const auto &read) { return grown.count(read.first) > 0; });
			if (reads_new && p.news.empty()) {
				throw NotFromInserts(); // read where the body's own variables do not show it
			}
			for (auto &read : p.news) {
				// Two relationships may keep one table in different columns: the new rows are read as
				// the relationship they were made from.
				const std::string &concept_name = rule.aliases.at(read.first->value);
				if (!SameColumns(resolver_.Resolve(concept_name, read.first->name).mapping, grown_from_.at(read.second))) {
					throw NotFromInserts();
				}
				overlay.Add(concept_name, new_names.at(read.second), grown.at(read.second));
			}
			for (auto &occurrence : p.owns) {
				AddOverlay(overlay, rule.aliases.at(occurrence.first->value), *occurrence.second);
			}
		}
		// Per target: the queries of the rows derived from the new rows, and per delta table ('a',
		// 'b') the rounds' queries reading it.
		std::map<size_t, std::vector<std::string>> seeds;
		std::map<size_t, std::array<std::vector<std::string>, 2>> rounds;
		for (Pending &p : pending) {
			const Rule &rule = rules_[p.writer->rule];
			const Target &target = targets_[p.target];
			auto compile_with = [&](Node *read, const std::string &name) {
				std::string kept = read->name;
				read->name = name;
				std::string sql = CandidateSql(CompileBody(rule.name, p.query, overlay), target);
				read->name = kept;
				return sql;
			};
			for (auto &read : p.news) {
				seeds[p.target].push_back(compile_with(read.first, new_names.at(read.second)));
			}
			for (auto &occurrence : p.owns) {
				for (size_t parity = 0; parity < 2; parity++) {
					rounds[p.target][parity].push_back(
					    compile_with(occurrence.first, occurrence.second->OverlayName(parity ? 'b' : 'a')));
				}
			}
		}
		// The rows of `sources` that the relation does not hold.
		auto not_held = [&](const Target &target, const std::vector<std::string> &sources) {
			const Mapping &m = target.storage.mapping;
			return "SELECT c.\"s\", c.\"t\" FROM (SELECT DISTINCT \"s\", \"t\" FROM (" + Join(sources, " UNION ALL ") +
			       ") AS __vesk_dl_c WHERE \"s\" IS NOT NULL AND \"t\" IS NOT NULL) AS c WHERE NOT EXISTS (SELECT 1 FROM " +
			       QuoteIdentifier(m.table) + " AS b WHERE b." + QuoteIdentifier(m.source_column) + " = c.\"s\" AND b." +
			       QuoteIdentifier(m.target_column) + " = c.\"t\")";
		};
		// One relation whose rules each read it at most once: its new rows are one statement, a
		// recursive CTE whose base term is the rows derived from the new rows and whose recursive term
		// is the rounds' queries, each reading the CTE where a round reads the delta table (named as
		// that table, as OneStatementSql does); each term keeps only the rows the relation does not
		// hold, and UNION those the CTE derived before, so its steps are the rounds.
		if (members.size() == 1) {
			size_t t = members[0];
			const Target &target = targets_[t];
			bool linear = true;
			size_t steps = 0;
			for (const Writer &writer : target.writers) {
				size_t reads = 0;
				for (Pending &p : pending) {
					if (p.writer == &writer) {
						reads = p.owns.size();
					}
				}
				linear = linear && reads <= 1;
				steps += reads;
			}
			if (linear) {
				if (seeds[t].empty()) {
					return;
				}
				std::string rows = not_held(target, seeds[t]);
				if (steps > 0) {
					std::string cte = target.Table('a');
					rows = "WITH RECURSIVE " + cte + " (\"s\", \"t\") AS (" + rows + " UNION " +
					       not_held(target, rounds[t][0]) + ") SELECT \"s\", \"t\" FROM " + cte;
				}
				const Mapping &m = target.storage.mapping;
				std::string into = "INSERT INTO " + QuoteIdentifier(m.table) + " (" + QuoteIdentifier(m.source_column) +
				                   ", " + QuoteIdentifier(m.target_column) + ") ";
				if (!ReadLater(target.id, heads)) {
					Inserted(into + rows);
					return;
				}
				Exec("CREATE OR REPLACE TEMP TABLE " + target.Table('n') + " AS " + rows);
				made.push_back(target.Table('n'));
				if (Inserted(into + "SELECT \"s\", \"t\" FROM " + target.Table('n')) > 0) {
					grown[target.id] = NewRows(target);
					grown_from_[target.id] = target.storage.mapping;
				}
				return;
			}
		}
		for (size_t t : members) {
			for (char which : {'a', 'b', 'n'}) {
				Exec("CREATE OR REPLACE TEMP TABLE " + targets_[t].Table(which) + " AS " + TypedEmpty(targets_[t]));
			}
			made.push_back(targets_[t].Table('n'));
		}
		// Rows of `sources` that the relation does not hold, into `into`; how many.
		auto add_new = [&](const Target &target, const std::vector<std::string> &sources, const std::string &into) {
			if (sources.empty()) {
				return int64_t(0);
			}
			return Inserted("INSERT INTO " + into + " " + not_held(target, sources));
		};
		auto keep = [&](const Target &target, const std::string &from) {
			const Mapping &m = target.storage.mapping;
			Exec("INSERT INTO " + QuoteIdentifier(m.table) + " (" + QuoteIdentifier(m.source_column) + ", " +
			     QuoteIdentifier(m.target_column) + ") SELECT \"s\", \"t\" FROM " + from);
			Exec("INSERT INTO " + target.Table('n') + " SELECT * FROM " + from);
		};
		std::map<size_t, int64_t> added;
		for (size_t t : members) {
			added[t] = add_new(targets_[t], seeds[t], targets_[t].Table('a'));
		}
		char from = 'a';
		while (true) {
			bool any = false;
			for (size_t t : members) {
				if (added[t] > 0) {
					keep(targets_[t], targets_[t].Table(from));
					any = true;
				}
			}
			if (!any || !stratum.recursive) {
				break;
			}
			char into = from == 'a' ? 'b' : 'a';
			for (size_t t : members) {
				Exec("DELETE FROM " + targets_[t].Table(into));
				added[t] = add_new(targets_[t], rounds[t][from == 'a' ? 0 : 1], targets_[t].Table(into));
			}
			from = into;
		}
		for (size_t t : members) {
			Exec("DROP TABLE IF EXISTS " + targets_[t].Table('a'));
			Exec("DROP TABLE IF EXISTS " + targets_[t].Table('b'));
			std::vector<TextRow> rows = QueryText(con_, "SELECT count(*) FROM " + targets_[t].Table('n'));
			if (!rows.empty() && !rows[0].empty() && rows[0][0] && std::stoll(*rows[0][0]) > 0) {
				grown[targets_[t].id] = NewRows(targets_[t]);
				grown_from_[targets_[t].id] = targets_[t].storage.mapping;
			}
		}
	}

	// Whether a recursive stratum that the new rows of `inputs` may reach (through the strata between)
	// is one the graph road walks whole again in less time than the steps from the new rows take:
	// decided before any statement, from the rules alone.
	bool WalkedWholeAgain(const std::map<std::string, Storage> &inputs) {
		if (input_rows_ >= kGraphRoadFromInsertsRows) {
			return false;
		}
		std::set<std::string> reached;
		for (const auto &input : inputs) {
			reached.insert(input.first);
		}
		for (const Stratum &stratum : strata_) {
			std::vector<std::pair<size_t, size_t>> heads = HeadsOf(stratum);
			bool reads = std::any_of(heads.begin(), heads.end(), [&](const auto &head) {
				const auto &rule_reads = relations_[head.first].reads;
				return std::any_of(rule_reads.begin(), rule_reads.end(),
				                   [&](const auto &read) { return reached.count(read.first) > 0; });
			});
			if (!reads) {
				continue;
			}
			reached.insert(stratum.relations.begin(), stratum.relations.end());
			if (!stratum.recursive) {
				continue;
			}
			if (PlanGraphRoad(MembersOf(heads))) {
				return true;
			}
		}
		return false;
	}

	// The targets the heads (rule, head) write, each once; a head becomes its target's writer at its
	// first use only.
	std::vector<size_t> MembersOf(const std::vector<std::pair<size_t, size_t>> &heads) {
		std::vector<size_t> members;
		for (const auto &head : heads) {
			auto known = target_of_.find(head);
			size_t number = known != target_of_.end() ? known->second
			                                          : (target_of_[head] = TargetFor(head.first, head.second).number);
			if (std::find(members.begin(), members.end(), number) == members.end()) {
				members.push_back(number);
			}
		}
		return members;
	}

	// Whether two mappings keep a relation in the same columns of their table.
	static bool SameColumns(const Mapping &a, const Mapping &b) {
		return a.kind == b.kind && Lower(a.table) == Lower(b.table) && a.source_column == b.source_column &&
		       a.target_column == b.target_column && a.value_column == b.value_column &&
		       a.index_columns == b.index_columns && a.source_qualified == b.source_qualified &&
		       a.target_qualified == b.target_qualified;
	}

	// The relationship over a target's new rows (work table 'n'), for the strata after it.
	static RelationshipInfo NewRows(const Target &target) {
		Mapping m;
		m.kind = MappingKind::JoinTable;
		m.table = target.OverlayName('n');
		m.source_column = "s";
		m.target_column = "t";
		return RelationshipInfo {target.storage.target, m};
	}

	// Whether a rule other than the writers `heads` reads the relation `key`.
	bool ReadLater(const std::string &key, const std::vector<std::pair<size_t, size_t>> &heads) const {
		for (size_t r = 0; r < relations_.size(); r++) {
			bool writer = std::any_of(heads.begin(), heads.end(), [r](const auto &head) { return head.first == r; });
			if (writer) {
				continue;
			}
			for (const auto &read : relations_[r].reads) {
				if (read.first == key) {
					return true;
				}
			}
		}
		return false;
	}

	// Evaluates the heads (rule, head) of one stratum.
	void RunStratum(const Stratum &stratum, const std::vector<std::pair<size_t, size_t>> &heads) {
		std::vector<size_t> members = MembersOf(heads);
		if (members.empty()) {
			return;
		}
		std::vector<std::string> labels;
		for (size_t t : members) {
			labels.push_back(targets_[t].columns.empty() ? targets_[t].storage.label : targets_[t].id);
		}
		current_ = "{" + Join(labels, ", ") + "}";
		CompileWriters(members, stratum.recursive);
		bool naive = false;
		for (size_t t : members) {
			const Target &target = targets_[t];
			if (stratum.recursive && target.Aggregates() && !target.semiring->Idempotent()) {
				naive = true;
			}
		}
		// A recursive component that creates entities may read the entities it creates (their fields,
		// or the concept's rows): the component runs again over what it stored until it creates none.
		bool creates = false;
		for (size_t t : members) {
			creates = creates || !targets_[t].columns.empty();
		}
		bool invents = stratum.recursive && creates && CreationsComputeFields(members);
		bool grows = stratum.recursive && !round_cap_ && ComputesValuesOfSeveral(members);
		int64_t max_passes = round_cap_ || !invents ? max_iterations_ : std::min(max_iterations_, kMaxInventingPasses);
		std::optional<GraphPlan> graph = stratum.recursive ? PlanGraphRoad(members) : std::nullopt;
		std::map<std::string, std::vector<size_t>> hidden;
		if (stratum.recursive && creates) {
			hidden = CreatedTables(members);
		}
		try {
			HideCreated(hidden);
			for (int64_t pass = 1;; pass++) {
				// The graph road of a closure whose base rows are the edges makes the full work table
				// only when it needs one; so does the one statement, which makes it with its rows.
				// So does the graph road of least values of a column, which sets them from the walk's.
				bool least_lazy = graph && graph->least_values && !graph->base_is_edges && !naive && members.size() == 1 &&
				                  ValuesGoStraightIn(targets_[members[0]]);
				bool lazy = (graph && graph->base_is_edges && !graph->least_values) || least_lazy ||
				            (!graph && OneStatement(stratum, members, naive) && HasBaseRule(targets_[members[0]]));
				for (size_t t : members) {
					Target &target = targets_[t];
					target.work_made = target.stored = target.not_plain = false;
					if (!lazy) {
						MakeWork(target);
					}
				}
				// Where the base rows are the edges, the graph road reads them once for both; on data
				// outside its terms it writes nothing and the rounds run from the base round.
				bool done = graph && graph->base_is_edges && RunGraph(*graph, targets_[members[0]]);
				bool one_statement = !done && !graph && OneStatement(stratum, members, naive) &&
				                     !targets_[members[0]].work_made;
				for (size_t t : members) {
					if (!targets_[t].work_made && !targets_[t].stored && !one_statement && !least_lazy) {
						MakeWork(targets_[t]);
					}
				}
				// Where the graph road takes over after the base rules, they write the full rows
				// themselves; the delta tables are made only when the data turns out to be outside the
				// road's terms, and the rounds go on from the base round then.
				bool based = false;
				if (!done && graph && !naive && members.size() == 1) {
					Target &target = targets_[members[0]];
					// Least path values start from the base rules' values read as they are, without
					// holding them in the full rows first; only data outside the road's terms puts them
					// there, for the rounds.
					std::string base_values = graph->least_values ? BaseValueRows(target) : std::string();
					done = !base_values.empty() && RunGraph(*graph, target, base_values);
					if (!done) {
						// The data is outside the road's terms: the rounds go on from the base round.
						if (!target.work_made) {
							MakeWork(target);
						}
						int64_t added = Round(target, true, false, 'f', true);
						target.rows_bound += added;
						done = added == 0 || RunGraph(*graph, target);
					}
					based = true;
				}
				// A component the one statement computes whole runs no rounds (see OneStatement); so does
				// one the graph road planned for but found its data outside its terms, before any round.
				if (!done && !based && OneStatement(stratum, members, naive)) {
					Target &target = targets_[members[0]];
					bool make = !target.work_made && HasBaseRule(target);
					if (!target.work_made && !make) {
						MakeWork(target);
					}
					// It writes only the work table: the marks may ride on a later read.
					target.rows_bound += Inserted(OneStatementSql(target, make), false);
					target.work_made = true;
					done = true;
				}
				// The delta tables of the rounds, made only when rounds run.
				bool deltas = !done;
				for (size_t t : members) {
					for (char delta : {'a', 'b'}) {
						if (done) {
							break;
						}
						Exec("CREATE OR REPLACE TEMP TABLE " + targets_[t].Table(delta) + " AS SELECT * FROM " +
						     targets_[t].Table('f'));
					}
				}
				statements_ = std::make_unique<PreparedStatements>(con_);
				// Round k writes delta table 'a' or 'b' and reads the other one, written by round k - 1
				// (after a base round into the full rows, 'a' holds its rows as a copy of them).
				int64_t rounds = based ? 1 : 0;
				bool base = !based;
				char into = based ? 'b' : 'a';
				while (!done) {
					int64_t changed = 0;
					for (size_t t : members) {
						int64_t added = Round(targets_[t], base, naive, into, graph.has_value());
						targets_[t].rows_bound += added;
						changed += added;
					}
					if (changed == 0 && !base) {
						break;
					}
					for (size_t t : members) {
						Promote(targets_[t], naive, into);
						if (stratum.recursive && OneValuePerKey(targets_[t])) {
							RefuseSecondValue(targets_[t]);
						}
					}
					bool first = base;
					base = false;
					into = into == 'a' ? 'b' : 'a';
					if (!stratum.recursive || changed == 0) {
						break;
					}
					// The base rows are in: the graph road takes the rest when the data fits it.
					if (first && graph && RunGraph(*graph, targets_[members[0]])) {
						break;
					}
					if (grows && ++rounds >= kMaxGrowingRounds) {
						throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint within " +
						              std::to_string(kMaxGrowingRounds) +
						              " rounds: they keep computing new values of a relation that holds several values "
						              "per entity (a value computed from the relation's own, as score(q, k + 1) from "
						              "score(p, k), grows without end round a cycle): bound it with a condition on the "
						              "value, or combine the values with an aggregate in the head; evaluation stopped");
					}
					if (!grows && ++rounds >= max_iterations_ && round_cap_) {
						throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint within " +
						              std::to_string(max_iterations_) +
						              " rounds: they keep deriving new rows or values (for example counting paths "
						              "around a cycle, or a value that grows along one); evaluation stopped");
					}
					// A round that changes something either adds a row or carries a value one step further
					// along a path; a path through the rows derived so far has fewer steps than there are
					// rows. Still changing after more rounds than that, the rules diverge: stopped early
					// (checked every 64 rounds, so the count costs little).
					if (!grows && rounds % 64 == 0) {
						int64_t derived = DerivedRows(members);
						if (rounds > derived + 1) {
							throw Failure("vesk: the Datalog rules of " + current_ +
							              " did not reach a fixpoint: after " + std::to_string(rounds) +
							              " rounds they still change, more rounds than the " + std::to_string(derived) +
							              " rows they derive could need: they keep deriving new values (for example "
							              "counting paths around a cycle, or a value that grows along one); evaluation "
							              "stopped");
						}
					}
				}
				statements_.reset();
				int64_t created = 0;
				for (size_t t : members) {
					if (!targets_[t].stored) {
						created += Store(targets_[t]);
					}
				}
				for (size_t t : members) {
					for (char which : {'f', 'a', 'b'}) {
						if (which == 'f' ? targets_[t].work_made : deltas) {
							Exec("DROP TABLE IF EXISTS " + targets_[t].Table(which));
						}
					}
				}
				if (!stratum.recursive || !creates || created == 0) {
					break;
				}
				if (pass >= max_passes) {
					throw Failure("vesk: the Datalog rules of " + current_ + " did not reach a fixpoint within " +
					              std::to_string(max_passes) + " passes: they keep creating new entities" +
					              (invents ? std::string(", whose fields they compute (a creation such as E.new(n = e.n + 1) "
					                                     "over E grows without end: bound it with a condition on the data)")
					                       : std::string()) +
					              "; evaluation stopped");
				}
			}
			RestoreCreated(hidden);
		} catch (...) {
			statements_.reset();
			throw;
		}
	}

	duckdb_connection con_;
	std::shared_ptr<const CompileCatalog> catalog_;
	Resolver resolver_;
	std::optional<int64_t> round_cap_;
	int64_t max_iterations_;
	// Components that fit it are evaluated on the graph road (see GraphPlan).
	bool graph_road_;
	size_t threads_;
	std::vector<Rule> rules_;
	// Prepare's: what each rule reads and writes, the strata, and the heads writing each relation.
	std::vector<RuleRelations> relations_;
	std::vector<Stratum> strata_;
	std::map<std::string, std::vector<std::pair<size_t, size_t>>> writers_;
	std::vector<Target> targets_;
	// RunInserts: the rows of the tables the rules read, at the marks, and the mapping each relation
	// that gained rows was read through.
	int64_t input_rows_ = 0;
	std::map<std::string, Mapping> grown_from_;
	// MembersOf: the target each head (rule, head) writes.
	std::map<std::pair<size_t, size_t>, size_t> target_of_;
	std::map<std::string, size_t> index_;
	// ReadMarks's: the lower-cased bridges the rules write that held no rows as the evaluation began
	// and were not emptied since (EmptyBridge).
	std::set<std::string> empty_bridges_;
	// PlainBridge's: the CREATE that makes a plain link bridge of its two ends anew, by lower-cased
	// table (RemakeBridgeWithEnds).
	std::map<std::string, std::string> ends_definition_;
	// Run's marks while they wait for the read that takes them (TakePendingMarks).
	InputMarks *pending_marks_ = nullptr;
	DatabaseState &db_;
	std::string current_;
	std::unique_ptr<PreparedStatements> statements_;
};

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
