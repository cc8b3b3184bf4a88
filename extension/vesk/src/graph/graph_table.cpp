// vesk_graph_algorithm: reads a graph's nodes and edges through the catalog into the compact form
// of graph_algorithms.hpp when the statement runs, computes one algorithm and returns its rows.
// The compiler writes a call of it for each graph-algorithm relationship call of a query; the
// plan cache holds only that SQL, so every run checks the current rows, and reuses the graph
// built from them before (graph_cache.hpp) only when they are unchanged.
#include "graph_table.hpp"

#include "../catalog/catalog.hpp"
#include "../runtime/read_transaction.hpp"
#include "../runtime/memory_budget.hpp"
#include "../runtime/parallel.hpp"
#include "../runtime/scalar_function.hpp"
#include "../runtime/table_function.hpp"
#include "../runtime/statement_result.hpp"
#include "graph_algorithms.hpp"
#include "graph_cache.hpp"
#include "graph_centrality.hpp"
#include "graph_community.hpp"

#include <limits>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk {
namespace graph {
namespace {

struct Run;

// A numeric parameter an algorithm reads, under the name the library's call gives it, and its
// value when the call does not give it; `whole` for a count.
struct Parameter {
	const char *name;
	double fallback;
	bool whole;
};

// One graph algorithm of the vocabulary: its result shape (node columns, then at most one value
// column), its numeric parameters and how it computes its rows. The table of them (Algorithms(),
// below Run) is the one list of graph algorithms; the bind, the computation and the library's own
// table (read through vesk_vocabulary()) all read it.
struct AlgorithmSpec {
	const char *name;
	int node_columns;
	AlgorithmValue value;
	std::vector<const char *> columns;
	std::vector<Parameter> parameters;
	void (*compute)(Run &run);
};

const std::vector<AlgorithmSpec> &Algorithms();

const AlgorithmSpec *FindAlgorithm(const std::string &name) {
	for (auto &spec : Algorithms()) {
		if (name == spec.name) {
			return &spec;
		}
	}
	return nullptr;
}

struct Options {
	std::map<std::string, std::string> values;

	std::string Get(const std::string &key) const {
		auto it = values.find(key);
		return it == values.end() ? std::string() : it->second;
	}
	bool Flag(const std::string &key) const {
		return Get(key) == "1";
	}
	const std::string *Param(const std::string &name) const {
		auto it = values.find("param_" + name);
		return it == values.end() || it->second.empty() ? nullptr : &it->second;
	}
	// A numeric parameter, or its default when not given; other text is refused.
	double Number(const std::string &name, double fallback) const {
		const std::string *text = Param(name);
		if (!text) {
			return fallback;
		}
		char *end = nullptr;
		double value = std::strtod(text->c_str(), &end);
		if (end == text->c_str() || *end != '\0' || !std::isfinite(value)) {
			throw GraphError("vesk: the graph parameter " + name + " must be a number, not '" + *text + "'");
		}
		return value;
	}
	int64_t Count(const std::string &name, int64_t fallback) const {
		double value = Number(name, static_cast<double>(fallback));
		if (value != std::floor(value) || std::fabs(value) > 9.0e15) {
			throw GraphError("vesk: the graph parameter " + name + " must be a whole number");
		}
		return static_cast<int64_t>(value);
	}
};

// The node-set parameters; each may also come as a list of node keys.
const char *const kNodeSets[] = {"of", "full", "from_", "to", "between"};

// What the registered function keeps for its database: the engine state and the built graphs.
struct FunctionState {
	std::weak_ptr<DatabaseState> db;
	std::shared_ptr<GraphCache> cache;
};

struct BindData {
	std::shared_ptr<DatabaseState> db;
	std::shared_ptr<GraphCache> cache;
	bool nested = false;
	// The calling connection, outside nested calls: the engine's reads for it are counted.
	std::optional<uint64_t> caller;
	// memory_limit of the calling connection's database, read at bind.
	MemoryBudget budget;
	// The threads DuckDB's `threads` setting allows, read at bind.
	size_t threads = 1;
	const AlgorithmSpec *spec = nullptr;
	Options options;
	std::map<std::string, std::vector<std::string>> node_keys;
	// DuckDB's numbers of the calling statement (the named arguments `transaction` and
	// `statement`, evaluated when the statement binds), when given.
	std::optional<GraphCache::StatementNumbers> numbers;
};

constexpr size_t kShortKeyBytes = sizeof(duckdb_string_t::value.inlined.inlined);

// A key of at most kShortKeyBytes as DuckDB holds a short string in a vector: its length, then
// its bytes, zero-padded.
duckdb_string_t ShortKey(const std::string &key) {
	duckdb_string_t out;
	std::memset(&out, 0, sizeof(out));
	out.value.inlined.length = static_cast<uint32_t>(key.size());
	std::memcpy(out.value.inlined.inlined, key.data(), std::min(key.size(), kShortKeyBytes));
	return out;
}

// Rows a streamed result computes ahead of the scan (about 0.5 MiB of node indices and values).
constexpr size_t kStreamPartRows = 32768;

// The computed rows, column by column: node columns hold node indices. Results that can be
// quadratic in the nodes (pairs) are not held whole: `more` appends the rows of the next sources
// once the scan has read the ones before, so only about kStreamPartRows rows are kept at a time.
struct Rows {
	std::shared_ptr<const BuiltGraph> graph;
	std::vector<uint32_t> nodes[3];
	std::vector<int64_t> integers;
	std::vector<double> reals;
	size_t count = 0;
	size_t next = 0;
	// Appends the rows of the next part of the result; false when nothing is left.
	std::function<bool(Rows &)> more;
	// Of a streamed result: every node key as DuckDB holds a short string, written once so that
	// each row copies 16 bytes; a key too long to be held so is copied from the node index.
	std::vector<duckdb_string_t> short_keys;

	void Node(int column, uint32_t u) {
		nodes[column].push_back(u);
	}
	void End() {
		count++;
	}
	void Real(double value) {
		reals.push_back(value);
		End();
	}
	// Replaces the rows read by the next part's; false when the result has no row left.
	bool Refill() {
		while (more) {
			for (auto &column : nodes) {
				column.clear();
			}
			integers.clear();
			reals.clear();
			count = next = 0;
			if (!more(*this)) {
				more = nullptr;
			}
			if (count > 0) {
				return true;
			}
		}
		return false;
	}
};

// ---- reading the graph through the catalog

using catalog::CatalogSnapshot;
using catalog::ConceptEntry;
using catalog::QuoteIdentifier;
using catalog::QuoteLiteral;

const ConceptEntry &ConceptOf(const CatalogSnapshot &snapshot, const std::string &name, const std::string &role) {
	auto it = snapshot.concepts.find(name);
	if (it == snapshot.concepts.end()) {
		throw Error("vesk: graph " + role + " concept '" + name + "' is not registered in the catalog");
	}
	return it->second;
}

std::string KeyColumn(const ConceptEntry &entry, const std::string &name) {
	if (entry.keys.size() != 1) {
		throw Error("vesk: graph concept '" + name + "' needs an identity of one column (it has " +
		            std::to_string(entry.keys.size()) + ")");
	}
	return entry.keys[0];
}

// The tables and columns a graph reads, so that a fingerprint of those rows can tell whether the
// stored graph changed.
using ReadColumns = std::map<std::string, std::set<std::string>>;

// A bridge an edge end is read through, and the text of its join in the edge read.
struct BridgeJoin {
	std::string table, source_key, target_key;
	std::string join; // " INNER JOIN <table> AS <alias> ON "
};

// The SQL of the node key an edge's end leads to, adding the joins it needs.
std::string EndpointSql(const CatalogSnapshot &snapshot, const std::string &edge_concept, const std::string &edge_key,
                        const std::string &relationship, const std::string &alias, std::string *joins,
                        ReadColumns *read, std::vector<BridgeJoin> *bridges) {
	const catalog::RelationshipEntry *rel = catalog::InheritedRelationship(snapshot, edge_concept, relationship);
	if (!rel) {
		throw Error("vesk: graph edge concept '" + edge_concept + "' has no relationship '" + relationship + "'");
	}
	if (!rel->parsed_mapping) {
		throw Error("vesk: graph edge relationship '" + relationship + "' is not mapped to storage");
	}
	const catalog::Mapping &m = *rel->parsed_mapping;
	const ConceptEntry &edges = ConceptOf(snapshot, edge_concept, "edge");
	std::string e = QuoteIdentifier("__vesk_edge");
	std::string a = QuoteIdentifier(alias);
	std::string edge_id = e + "." + QuoteIdentifier(edge_key);
	switch (m.kind) {
	case catalog::MappingKind::ForeignKeyOnSource:
		(*read)[edges.table].insert(m.column);
		return e + "." + QuoteIdentifier(m.column);
	case catalog::MappingKind::ForeignKeyOnTarget: {
		const ConceptEntry &target = ConceptOf(snapshot, rel->target, "node");
		std::string target_key = KeyColumn(target, rel->target);
		(*read)[target.table].insert({m.column, target_key});
		*joins += " INNER JOIN " + QuoteIdentifier(target.table) + " AS " + a + " ON " + a + "." +
		          QuoteIdentifier(m.column) + " = " + edge_id;
		return a + "." + QuoteIdentifier(target_key);
	}
	case catalog::MappingKind::JoinTable: {
		(*read)[m.table].insert({m.source_key, m.target_key});
		std::string source =
		    m.source_qualified ? "concat(" + QuoteLiteral(edge_concept + ":") + ", " + edge_id + ")" : edge_id;
		std::string join = " INNER JOIN " + QuoteIdentifier(m.table) + " AS " + a + " ON ";
		bridges->push_back({m.table, m.source_key, m.target_key, join});
		*joins += join + a + "." + QuoteIdentifier(m.source_key) + " = " + source;
		std::string target = a + "." + QuoteIdentifier(m.target_key);
		return m.target_qualified ? "substr(" + target + ", strpos(" + target + ", ':') + 1)" : target;
	}
	default:
		throw Error("vesk: graph edge relationship '" + relationship + "' must lead to a concept");
	}
}

// Every chunk of a query's result on an engine connection, kept for the object's life.
class ResultChunks {
public:
	ResultChunks(duckdb_connection con, const std::string &sql) {
		try {
			StatementTally::Note();
			result_.Check(duckdb_query(con, sql.c_str(), result_.Get()), "query failed");
		} catch (const Error &e) {
			throw Error(std::string("vesk: reading the graph failed: ") + e.what());
		}
		offsets_.push_back(0);
		while (true) {
			handles::DataChunk chunk(duckdb_fetch_chunk(*result_.Get()));
			if (!chunk) {
				break;
			}
			offsets_.push_back(offsets_.back() + duckdb_data_chunk_get_size(chunk.Get()));
			chunks_.push_back(std::move(chunk));
		}
	}
	ResultChunks(const ResultChunks &) = delete;
	ResultChunks &operator=(const ResultChunks &) = delete;

	size_t Count() const {
		return chunks_.size();
	}
	duckdb_data_chunk At(size_t i) const {
		return chunks_[i].Get();
	}
	idx_t Size(size_t i) const {
		return offsets_[i + 1] - offsets_[i];
	}
	// The rows of the chunks before chunk i.
	size_t Offset(size_t i) const {
		return offsets_[i];
	}
	size_t Rows() const {
		return offsets_.back();
	}

private:
	StatementResult result_;
	std::vector<handles::DataChunk> chunks_;
	std::vector<size_t> offsets_;
};

// Runs a query on an engine connection and hands each chunk and its row count to `chunk_fn`.
template <class ChunkFn>
void ForEachChunk(duckdb_connection con, const std::string &sql, ChunkFn chunk_fn) {
	ResultChunks chunks(con, sql);
	for (size_t i = 0; i < chunks.Count(); i++) {
		chunk_fn(chunks.At(i), chunks.Size(i));
	}
}

bool Valid(uint64_t *validity, idx_t row) {
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

std::string_view TextView(duckdb_string_t *strings, idx_t row) {
	return std::string_view(duckdb_string_t_data(&strings[row]), duckdb_string_t_length(strings[row]));
}

// The keys of a concept's rows, as text.
std::vector<std::string> ReadKeys(duckdb_connection con, const ConceptEntry &entry, const std::string &name) {
	std::string key = QuoteIdentifier(KeyColumn(entry, name));
	std::string sql = "SELECT DISTINCT CAST(" + key + " AS VARCHAR) FROM " + QuoteIdentifier(entry.table) +
	                  " WHERE " + key + " IS NOT NULL";
	std::vector<std::string> keys;
	ForEachChunk(con, sql, [&](duckdb_data_chunk chunk, idx_t size) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, 0);
		auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
		for (idx_t r = 0; r < size; r++) {
			keys.emplace_back(TextView(strings, r));
		}
	});
	return keys;
}

// A graph's description resolved against the catalog: what its nodes and edges are read from.
struct GraphSource {
	std::string node_key;    // SQL of the node key, over the node table
	std::string node_table;  // quoted
	std::string edge_from;   // FROM and joins of the edge read
	std::string src, dst;    // SQL of the edge ends
	std::string weight;      // SQL of the weight; empty when unweighted
	ReadColumns read;
	std::vector<BridgeJoin> bridges;
	std::string edge_table, edge_key;  // as named in the catalog
	std::string edge_head;             // the FROM of the edge table, before the joins
};

GraphSource ResolveGraph(const CatalogSnapshot &snapshot, const Options &options) {
	std::string node_concept = options.Get("node_concept");
	std::string edge_concept = options.Get("edge_concept");
	const ConceptEntry &nodes = ConceptOf(snapshot, node_concept, "node");
	const ConceptEntry &edges = ConceptOf(snapshot, edge_concept, "edge");
	std::string src_rel = options.Get("src_rel"), dst_rel = options.Get("dst_rel");
	if (src_rel.empty() || dst_rel.empty()) {
		throw Error("vesk: the graph names no source or destination relationship of its edges");
	}
	GraphSource source;
	std::string node_key = KeyColumn(nodes, node_concept);
	source.node_key = QuoteIdentifier(node_key);
	source.node_table = QuoteIdentifier(nodes.table);
	source.read[nodes.table].insert(node_key);
	std::string edge_key = KeyColumn(edges, edge_concept);
	source.read[edges.table].insert(edge_key);
	std::string joins;
	source.src = EndpointSql(snapshot, edge_concept, edge_key, src_rel, "__vesk_src", &joins, &source.read,
	                         &source.bridges);
	source.dst = EndpointSql(snapshot, edge_concept, edge_key, dst_rel, "__vesk_dst", &joins, &source.read,
	                         &source.bridges);
	if (options.Flag("weighted")) {
		std::string weight_rel = options.Get("weight_rel");
		auto column = weight_rel.empty() ? std::nullopt : catalog::InheritedPropertyColumn(snapshot, edge_concept, weight_rel);
		if (!column) {
			throw Error("vesk: the weighted graph's edge concept '" + edge_concept + "' has no weight property '" +
			            weight_rel + "'");
		}
		source.read[edges.table].insert(*column);
		source.weight = "CAST(" + QuoteIdentifier("__vesk_edge") + "." + QuoteIdentifier(*column) + " AS DOUBLE)";
	}
	source.edge_table = edges.table;
	source.edge_key = edge_key;
	source.edge_head = " FROM " + QuoteIdentifier(edges.table) + " AS " + QuoteIdentifier("__vesk_edge");
	source.edge_from = source.edge_head + joins;
	return source;
}

// A table and the columns whose rows may or may not be kept unique.
struct UniqueCandidate {
	std::string table;
	std::vector<std::string> columns;
};

// For each candidate, whether DuckDB keeps the rows of its table unique over its columns (a
// PRIMARY KEY or UNIQUE constraint on exactly those); one catalog read for all of them.
std::vector<bool> RowsUnique(duckdb_connection con, const std::vector<UniqueCandidate> &candidates) {
	std::string rows;
	for (size_t i = 0; i < candidates.size(); i++) {
		std::string names;
		for (auto &column : candidates[i].columns) {
			names += (names.empty() ? "" : ", ") + std::string("lower(") + QuoteLiteral(column) + ")";
		}
		rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
		        QuoteLiteral(candidates[i].table) + ", [" + names + "])";
	}
	std::string sql = "SELECT c.i::BIGINT, count(k.constraint_type)::BIGINT FROM (VALUES " + rows +
	                  ") AS c(i, t, cols) LEFT JOIN duckdb_constraints() AS k ON k.database_name = current_database() "
	                  "AND lower(k.table_name) = lower(c.t) AND k.constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
	                  "list_sort(list_transform(k.constraint_column_names, lambda x: lower(x))) = list_sort(c.cols) "
	                  "GROUP BY c.i";
	std::vector<bool> unique(candidates.size(), false);
	ForEachChunk(con, sql, [&](duckdb_data_chunk chunk, idx_t size) {
		auto *index = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
		auto *count = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
		for (idx_t row = 0; row < size; row++) {
			unique[static_cast<size_t>(index[row])] = count[row] > 0;
		}
	});
	return unique;
}

// A row written twice states the same thing once. A bridge without a key over its two columns
// may hold such repeats, and joined as it is each would repeat its edge (two repeated rows at
// both ends, four edges): it is read through its distinct rows instead. So is an edge table
// without a key over its identity: an edge stored twice is one edge, as it is one entity to
// every other query (edges stored under one identity with different ends or weights stay apart).
void ReadRowsOnce(duckdb_connection con, GraphSource &source) {
	std::vector<UniqueCandidate> candidates;
	for (auto &bridge : source.bridges) {
		candidates.push_back({bridge.table, {bridge.source_key, bridge.target_key}});
	}
	candidates.push_back({source.edge_table, {source.edge_key}});
	std::vector<bool> unique = RowsUnique(con, candidates);
	for (size_t i = 0; i < source.bridges.size(); i++) {
		auto &bridge = source.bridges[i];
		if (unique[i]) {
			continue;
		}
		std::string distinct = " INNER JOIN (SELECT DISTINCT " + QuoteIdentifier(bridge.source_key) + ", " +
		                       QuoteIdentifier(bridge.target_key) + " FROM " + QuoteIdentifier(bridge.table) + ")" +
		                       bridge.join.substr(bridge.join.find(" AS "));
		auto at = source.edge_from.find(bridge.join);
		source.edge_from.replace(at, bridge.join.size(), distinct);
	}
	if (unique.back()) {
		return;
	}
	std::string columns;
	for (auto &column : source.read[source.edge_table]) {
		columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(column);
	}
	std::string distinct = " FROM (SELECT DISTINCT " + columns + " FROM " + QuoteIdentifier(source.edge_table) +
	                       ") AS " + QuoteIdentifier("__vesk_edge");
	source.edge_from.replace(0, source.edge_head.size(), distinct);
}

// The column types a query would return, learnt by planning it (it reads no rows).
std::vector<duckdb_type> ColumnTypes(duckdb_connection con, const std::string &sql) {
	StatementResult result;
	std::string probe = "SELECT * FROM (" + sql + ") LIMIT 0";
	try {
		StatementTally::Note();
		result.Check(duckdb_query(con, probe.c_str(), result.Get()), "query failed");
	} catch (const Error &e) {
		throw Error(std::string("vesk: reading the graph failed: ") + e.what());
	}
	std::vector<duckdb_type> types;
	for (idx_t c = 0; c < duckdb_column_count(result.Get()); c++) {
		types.push_back(duckdb_column_type(result.Get(), c));
	}
	return types;
}

// The two statements that read a graph: its node keys, and its edges (from, to[, weight]) with
// both ends present. When the node keys and both edge ends are stored as whole numbers they are
// read as BIGINT; otherwise every key is compared as text.
struct GraphReads {
	bool integer_keys = false;
	std::string nodes;
	std::string edges;
};

GraphReads PlanReads(duckdb_connection con, const GraphSource &source) {
	auto node_types = ColumnTypes(con, "SELECT " + source.node_key + " FROM " + source.node_table);
	auto end_types = ColumnTypes(con, "SELECT " + source.src + ", " + source.dst + source.edge_from);
	GraphReads reads;
	reads.integer_keys = FitsBigint(node_types.at(0)) && FitsBigint(end_types.at(0)) &&
	                     FitsBigint(end_types.at(1));
	std::string as = reads.integer_keys ? " AS BIGINT)" : " AS VARCHAR)";
	reads.nodes = "SELECT CAST(" + source.node_key + as + " FROM " + source.node_table + " WHERE " + source.node_key +
	              " IS NOT NULL";
	reads.edges = "SELECT CAST(" + source.src + as + ", CAST(" + source.dst + as +
	              (source.weight.empty() ? "" : ", " + source.weight) + source.edge_from + " WHERE " + source.src +
	              " IS NOT NULL AND " + source.dst + " IS NOT NULL";
	return reads;
}

// A fingerprint of every row the graph reads: per table, the row count and the sum of the
// hashes of the columns read. Any insert, delete or change of a read value changes it (short of
// a hash collision); rows whose read columns are unchanged leave it as it was.
std::string Fingerprint(duckdb_connection con, const ReadColumns &read) {
	std::string sql = "SELECT concat_ws('|'";
	for (auto &table : read) {
		std::string columns;
		for (auto &column : table.second) {
			columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(column);
		}
		sql += ", (SELECT CAST(count(*) AS VARCHAR) || ':' || CAST(coalesce(sum(hash(" + columns +
		       ")), 0) AS VARCHAR) FROM " + QuoteIdentifier(table.first) + ")";
	}
	sql += ")";
	auto rows = QueryText(con, sql);
	return rows.at(0).at(0).value_or("");
}

// Bytes a built graph takes per edge and per node (its adjacencies in both directions, distinct
// neighbour lists, weights, the node index), for the check against memory_limit.
constexpr uint64_t kGraphBytesPerEdge = 80;
constexpr uint64_t kGraphBytesPerNode = 96;
// Chunks of edges (2048 rows each) a thread takes at least when their ends are looked up.
constexpr size_t kChunksPerThread = 16;

std::shared_ptr<const BuiltGraph> ReadGraph(duckdb_connection con, const GraphReads &reads, const Options &options,
                                            const MemoryBudget &budget, size_t threads) {
	auto built = std::make_shared<BuiltGraph>();
	bool weighted = options.Flag("weighted");
	if (reads.integer_keys) {
		std::vector<int64_t> keys;
		ForEachChunk(con, reads.nodes, [&](duckdb_data_chunk chunk, idx_t size) {
			auto *data = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
			keys.insert(keys.end(), data, data + size);
		});
		built->nodes = NodeIndex::FromIntegers(std::move(keys));
	} else {
		std::vector<std::string> keys;
		ForEachChunk(con, reads.nodes, [&](duckdb_data_chunk chunk, idx_t size) {
			auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
			for (idx_t r = 0; r < size; r++) {
				keys.emplace_back(TextView(strings, r));
			}
		});
		built->nodes = NodeIndex::FromText(std::move(keys));
	}
	// The ends of every edge looked up chunk by chunk, chunks spread over the threads the call may
	// use, at least kChunksPerThread chunks to a thread.
	ResultChunks chunks(con, reads.edges);
	budget.Require(chunks.Rows() * kGraphBytesPerEdge + built->nodes.Size() * kGraphBytesPerNode,
	               "vesk_graph_algorithm: the graph of " + std::to_string(built->nodes.Size()) + " nodes and " +
	                   std::to_string(chunks.Rows()) + " edges");
	std::vector<uint32_t> ends[2] = {std::vector<uint32_t>(chunks.Rows()), std::vector<uint32_t>(chunks.Rows())};
	const NodeIndex &nodes = built->nodes;
	ParallelFor(threads, chunks.Count(), kChunksPerThread, [&](size_t i) {
		std::vector<std::string_view> texts;
		for (idx_t c = 0; c < 2; c++) {
			void *data = duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunks.At(i), c));
			uint32_t *out = ends[c].data() + chunks.Offset(i);
			if (reads.integer_keys) {
				nodes.FindManyIntegers(static_cast<int64_t *>(data), chunks.Size(i), out);
				continue;
			}
			auto *strings = static_cast<duckdb_string_t *>(data);
			texts.resize(chunks.Size(i));
			for (idx_t r = 0; r < chunks.Size(i); r++) {
				texts[r] = TextView(strings, r);
			}
			nodes.FindMany(texts.data(), texts.size(), out);
		}
	});
	// An edge whose end is no node of the graph is left out; an edge without a weight weighs 1.
	EdgeList list;
	list.src.reserve(chunks.Rows());
	list.dst.reserve(chunks.Rows());
	for (size_t i = 0; i < chunks.Count(); i++) {
		duckdb_vector w = weighted ? duckdb_data_chunk_get_vector(chunks.At(i), 2) : nullptr;
		uint64_t *validity = w ? duckdb_vector_get_validity(w) : nullptr;
		auto *weights = w ? static_cast<double *>(duckdb_vector_get_data(w)) : nullptr;
		for (idx_t r = 0; r < chunks.Size(i); r++) {
			size_t at = chunks.Offset(i) + r;
			if (ends[0][at] == kNoNode || ends[1][at] == kNoNode) {
				continue;
			}
			list.src.push_back(ends[0][at]);
			list.dst.push_back(ends[1][at]);
			if (weighted) {
				list.weight.push_back(Valid(validity, r) ? weights[r] : 1.0);
			}
		}
	}
	built->graph = Graph::Build(built->nodes.Size(), list, options.Flag("directed"), weighted,
	                            ParseAggregator(options.Get("aggregator")));
	return built;
}

// The graph as stored now: from the cache when the rows it was read from are unchanged, else
// read anew (and cached). When no write was counted on the database since a kept graph's rows
// were last checked, it is handed out at once. Otherwise the fingerprint and the rows are read in
// one transaction of an engine connection, which sees committed data only, so an entry always
// matches committed rows; the count is read before that transaction, so a write committed while
// it runs leaves the entry checked at an older count.
// The count of writes the graph may trust for the calling statement (nullopt: none). A statement
// numbered right after the last call that trusted it, by a connection that retained the engine,
// trusts it as that call did (GraphCache::Succeed); any other asks DuckDB how many connections are
// open (WriteCount), and leaves its numbers for the next call to follow when that count is trusted.
std::optional<uint64_t> TrustedWrites(duckdb_connection con, DatabaseState &db, GraphCache &cache,
                                      std::optional<uint64_t> caller,
                                      const std::optional<GraphCache::StatementNumbers> &numbers) {
	if (caller && numbers) {
		std::optional<uint64_t> writes = db.WritesOfRetainer(*caller);
		if (writes && cache.Succeed(*numbers, *writes)) {
			return writes;
		}
	}
	std::optional<uint64_t> writes = db.WriteCount(con, caller);
	if (writes && caller && numbers && db.WritesOfRetainer(*caller) == writes) {
		// The count's statement ran after the caller's: one transaction and one statement.
		cache.NoteTrusted(*numbers, *writes, 1, 1);
	} else {
		cache.ForgetSuccession();
	}
	return writes;
}

std::shared_ptr<const BuiltGraph> LoadGraph(duckdb_connection con, DatabaseState &db, const CatalogSnapshot &snapshot,
                                            const Options &options, GraphCache &cache, const MemoryBudget &budget,
                                            size_t threads, std::optional<uint64_t> caller,
                                            const std::optional<GraphCache::StatementNumbers> &numbers) {
	GraphSource source = ResolveGraph(snapshot, options);
	std::string description = source.node_key + '\n' + source.node_table + '\n' + source.src + '\n' + source.dst +
	                          '\n' + source.weight + '\n' + source.edge_from + "\ndirected=" +
	                          options.Get("directed") + "\naggregator=" + options.Get("aggregator");
	std::optional<uint64_t> writes = TrustedWrites(con, db, cache, caller, numbers);
	if (writes) {
		if (auto kept = cache.FindUnchecked(description, *writes)) {
			return kept;
		}
	}
	// The reads below are statements of the engine's that a later call does not count.
	cache.ForgetSuccession();
	StatementTally tally;
	ReadTransaction transaction(con);
	std::optional<int64_t> number = caller ? CurrentTransactionNumber(con) : std::nullopt;
	ReadRowsOnce(con, source);
	GraphReads reads = PlanReads(con, source);
	std::string fingerprint = Fingerprint(con, source.read);
	std::string key = reads.nodes + '\n' + reads.edges + "\ndirected=" + options.Get("directed") +
	                  "\naggregator=" + options.Get("aggregator");
	auto built = cache.Find(key, fingerprint, writes);
	if (!built) {
		built = ReadGraph(con, reads, options, budget, threads);
		cache.Put(key, fingerprint, built, description, writes);
	}
	transaction.Commit();
	if (caller) {
		db.NoteReadsFor(*caller, 1, tally.Count(), number);
	}
	return built;
}

// The nodes of a node-set parameter: the rows of the concept it names (by name, or by table).
std::vector<bool> NodeSet(duckdb_connection con, const CatalogSnapshot &snapshot, const NodeIndex &nodes,
                          const std::string &parameter, const std::string &value) {
	const ConceptEntry *entry = nullptr;
	std::string name = value;
	auto found = snapshot.concepts.find(value);
	if (found != snapshot.concepts.end()) {
		entry = &found->second;
	} else {
		auto lower = [](std::string s) {
			std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
			return s;
		};
		for (auto &concept_entry : snapshot.concepts) {
			if (lower(concept_entry.second.table) == lower(value)) {
				entry = &concept_entry.second;
				name = concept_entry.first;
				break;
			}
		}
	}
	if (!entry) {
		throw Error("vesk: graph parameter " + parameter + " names '" + value +
		            "', which is neither a concept nor a variable of the query (a reference given as a node set "
		            "must also stand in the query)");
	}
	return nodes.Mask(ReadKeys(con, *entry, name));
}

// ---- computing the rows

struct Run {
	duckdb_connection con;
	const CatalogSnapshot &snapshot;
	const BindData &bind;
	const BuiltGraph &loaded;
	Rows &rows;

	const Graph &G() const {
		return loaded.graph;
	}
	std::optional<std::vector<bool>> Set(const char *name) {
		auto keys = bind.node_keys.find(name);
		if (keys != bind.node_keys.end()) {
			return loaded.nodes.Mask(keys->second);
		}
		const std::string *value = bind.options.Param(name);
		if (!value) {
			return std::nullopt;
		}
		return NodeSet(con, snapshot, loaded.nodes, name, *value);
	}
	void Node(int column, uint32_t u) {
		rows.Node(column, u);
	}
	void End() {
		rows.End();
	}
	void Integer(int64_t value) {
		rows.integers.push_back(value);
		End();
	}
	void Real(double value) {
		rows.Real(value);
	}

	template <class PerNode>
	void EachNode(PerNode per_node) {
		auto of = Set("of");
		for (uint32_t u = 0; u < G().num_nodes; u++) {
			if (!of || (*of)[u]) {
				per_node(u);
			}
		}
	}

	// The sources and targets of a pair algorithm; all pairs only when a node set asks for them.
	struct Pairs {
		std::optional<std::vector<bool>> from;
		std::optional<std::vector<bool>> to;
	};
	Pairs PairSets() {
		Pairs pairs;
		auto full = Set("full");
		auto between = Set("between");
		pairs.from = Set("from_");
		pairs.to = Set("to");
		for (auto *set : {&full, &between}) {
			if (*set) {
				pairs.from = pairs.from ? Intersect(*pairs.from, **set) : **set;
				pairs.to = pairs.to ? Intersect(*pairs.to, **set) : **set;
			}
		}
		if (!pairs.from && !pairs.to) {
			throw Error(std::string("vesk: graph algorithm '") + bind.spec->name +
			            "' produces node pairs only for a node set: pass from_, to, between or full");
		}
		return pairs;
	}
	static std::vector<bool> Intersect(const std::vector<bool> &a, const std::vector<bool> &b) {
		std::vector<bool> out(a.size());
		for (size_t i = 0; i < a.size(); i++) {
			out[i] = a[i] && b[i];
		}
		return out;
	}
	static bool In(const std::optional<std::vector<bool>> &set, uint32_t u) {
		return !set || (*set)[u];
	}

	void Neighbours(const Adjacency &adj) {
		EachNode([&](uint32_t u) {
			for (size_t i = adj.Begin(u); i < adj.End(u); i++) {
				Node(0, u);
				Node(1, adj.targets[i]);
				End();
			}
		});
	}
	template <class Value>
	void PerNodeInteger(const std::vector<Value> &values) {
		EachNode([&](uint32_t u) {
			Node(0, u);
			Integer(static_cast<int64_t>(values[u]));
		});
	}
	void PerNodeReal(const std::vector<double> &values) {
		EachNode([&](uint32_t u) {
			Node(0, u);
			Real(values[u]);
		});
	}

	// Rows per source node, produced as the scan reads them: `per_source(out, u)` appends the
	// rows of source u. Sources are taken until a part holds kStreamPartRows rows, so that a
	// source with few rows does not cost a part of its own; a part is that many rows plus at most
	// one source's. The graph stays alive with the rows.
	template <class PerSource>
	void StreamPerSource(std::vector<bool> sources, PerSource per_source) {
		bind.budget.Require(loaded.nodes.Keys().size() * sizeof(duckdb_string_t) + loaded.graph.num_nodes * 16,
		                    std::string("vesk_graph_algorithm: the streamed rows of '") + bind.spec->name + "'");
		rows.short_keys.reserve(loaded.nodes.Keys().size());
		for (const std::string &key : loaded.nodes.Keys()) {
			rows.short_keys.push_back(ShortKey(key));
		}
		rows.more = [sources = std::move(sources), per_source, next = uint32_t(0)](Rows &out) mutable {
			const uint32_t n = static_cast<uint32_t>(sources.size());
			for (; next < n && out.count < kStreamPartRows; next++) {
				if (sources[next]) {
					per_source(out, out.graph->graph, next);
				}
			}
			return next < n;
		};
	}

	// Reachability and distances: searched from the sources, or back from the targets when only
	// targets are given. Streamed one source at a time (all pairs of a large graph are far more
	// rows than memory holds).
	void Paths(bool with_distance) {
		Pairs pairs = PairSets();
		bool weighted = bind.options.Flag("weighted");
		bool backward = !pairs.from;
		std::vector<bool> starts = backward ? *pairs.to : *pairs.from;
		std::optional<std::vector<bool>> ends = backward ? pairs.from : pairs.to;
		StreamPerSource(std::move(starts), [=](Rows &out, const Graph &g, uint32_t s) {
			auto emit = [&](uint32_t t) {
				out.Node(0, backward ? t : s);
				out.Node(1, backward ? s : t);
			};
			if (with_distance) {
				auto dist = Distances(g, s, weighted, backward);
				for (uint32_t t = 0; t < g.num_nodes; t++) {
					if (dist[t] >= 0 && In(ends, t)) {
						emit(t);
						out.Real(dist[t]);
					}
				}
			} else {
				// In node order: a source that reaches a good share of the nodes has them marked
				// and read in order (linear), one that reaches few has them sorted.
				auto reached = Reachable(g, s, backward);
				auto take = [&](uint32_t t) {
					if (In(ends, t)) {
						emit(t);
						out.End();
					}
				};
				if (reached.size() * 16 >= g.num_nodes) {
					std::vector<uint8_t> marked(g.num_nodes, 0);
					for (uint32_t t : reached) {
						marked[t] = 1;
					}
					for (uint32_t t = 0; t < g.num_nodes; t++) {
						if (marked[t]) {
							take(t);
						}
					}
				} else {
					std::sort(reached.begin(), reached.end());
					for (uint32_t t : reached) {
						take(t);
					}
				}
			}
		});
	}

	// A score for every pair of the sets, streamed one source at a time.
	template <class Score>
	void PairScores(Score score) {
		Pairs pairs = PairSets();
		std::vector<bool> sources = pairs.from ? *pairs.from : std::vector<bool>(G().num_nodes, true);
		std::optional<std::vector<bool>> targets = pairs.to;
		StreamPerSource(std::move(sources), [=](Rows &out, const Graph &g, uint32_t u) {
			for (uint32_t v = 0; v < g.num_nodes; v++) {
				if (v != u && In(targets, v)) {
					out.Node(0, u);
					out.Node(1, v);
					out.Real(score(g, u, v));
				}
			}
		});
	}

	void CommonNeighbourRows() {
		Pairs pairs = PairSets();
		const Adjacency &nbr = G().nbr;
		for (uint32_t u = 0; u < G().num_nodes; u++) {
			if (!In(pairs.from, u)) {
				continue;
			}
			std::vector<std::pair<uint32_t, uint32_t>> found;
			for (size_t i = nbr.Begin(u); i < nbr.End(u); i++) {
				uint32_t w = nbr.targets[i];
				if (w == u) {
					continue;
				}
				for (size_t j = nbr.Begin(w); j < nbr.End(w); j++) {
					uint32_t v = nbr.targets[j];
					if (v != u && v != w && In(pairs.to, v)) {
						found.emplace_back(v, w);
					}
				}
			}
			std::sort(found.begin(), found.end());
			for (auto &vw : found) {
				Node(0, u);
				Node(1, vw.first);
				Node(2, vw.second);
				End();
			}
		}
	}

	void Triangles(bool every_order) {
		auto full = Set("full");
		ForEachTriangle(G(), [&](uint32_t a, uint32_t b, uint32_t c) {
			if (full && !((*full)[a] && (*full)[b] && (*full)[c])) {
				return;
			}
			uint32_t t[3] = {a, b, c};
			do {
				Node(0, t[0]);
				Node(1, t[1]);
				Node(2, t[2]);
				End();
			} while (every_order && std::next_permutation(t, t + 3));
		});
	}

	// The value of a numeric parameter of the algorithm: the call's, else the table's default.
	double Number(const char *name) const {
		for (auto &parameter : bind.spec->parameters) {
			if (std::strcmp(parameter.name, name) == 0) {
				return parameter.whole ? static_cast<double>(bind.options.Count(name, static_cast<int64_t>(parameter.fallback)))
				                       : bind.options.Number(name, parameter.fallback);
			}
		}
		throw Error(std::string("vesk: graph algorithm '") + bind.spec->name + "' declares no parameter " + name);
	}
	int64_t Count(const char *name) const {
		return static_cast<int64_t>(Number(name));
	}
	uint64_t Seed() const {
		return static_cast<uint64_t>(Count("randomization_seed"));
	}
};

using V = AlgorithmValue;

// The seed of the seeded community algorithms.
const Parameter kSeed {"randomization_seed", 8675309, true};

const std::vector<AlgorithmSpec> &Algorithms() {
	static const std::vector<AlgorithmSpec> specs = {
	    {"num_nodes", 0, V::Integer, {"count"}, {}, [](Run &r) { r.Integer(r.G().num_nodes); }},
	    {"num_edges", 0, V::Integer, {"count"}, {}, [](Run &r) { r.Integer(static_cast<int64_t>(r.G().num_edges)); }},
	    {"degree", 1, V::Integer, {"node", "node_degree"}, {}, [](Run &r) { r.PerNodeInteger(r.G().degree); }},
	    {"indegree", 1, V::Integer, {"node", "node_indegree"}, {}, [](Run &r) { r.PerNodeInteger(r.G().in_degree); }},
	    {"outdegree", 1, V::Integer, {"node", "node_outdegree"}, {}, [](Run &r) { r.PerNodeInteger(r.G().out_degree); }},
	    {"weighted_degree", 1, V::Float, {"node", "node_weighted_degree"}, {},
	     [](Run &r) { r.PerNodeReal(r.G().weighted_degree); }},
	    {"weighted_indegree", 1, V::Float, {"node", "node_weighted_indegree"}, {},
	     [](Run &r) { r.PerNodeReal(r.G().weighted_in_degree); }},
	    {"weighted_outdegree", 1, V::Float, {"node", "node_weighted_outdegree"}, {},
	     [](Run &r) { r.PerNodeReal(r.G().weighted_out_degree); }},
	    {"degree_centrality", 1, V::Float, {"node", "centrality"}, {},
	     [](Run &r) {
		     const Graph &g = r.G();
		     std::vector<double> centrality(g.num_nodes, 1.0);
		     if (g.num_nodes > 1) {
			     for (uint32_t u = 0; u < g.num_nodes; u++) {
				     centrality[u] = static_cast<double>(g.degree[u]) / static_cast<double>(g.num_nodes - 1);
			     }
		     }
		     r.PerNodeReal(centrality);
	     }},
	    {"pagerank", 1, V::Float, {"node", "score"},
	     {{"damping_factor", 0.85, false}, {"tolerance", 1e-6, false}, {"max_iter", 200, true}},
	     [](Run &r) {
		     r.PerNodeReal(PageRank(r.G(), r.Number("damping_factor"), r.Number("tolerance"), r.Count("max_iter")));
	     }},
	    {"eigenvector_centrality", 1, V::Float, {"node", "centrality"},
	     {{"tolerance", 1e-6, false}, {"max_iter", 200, true}},
	     [](Run &r) { r.PerNodeReal(EigenvectorCentrality(r.G(), r.Number("tolerance"), r.Count("max_iter"))); }},
	    {"betweenness_centrality", 1, V::Float, {"node", "centrality"}, {{"num_pivots", 100, true}},
	     [](Run &r) {
		     r.PerNodeReal(BetweennessCentrality(r.G(), r.bind.options.Flag("weighted"), r.Count("num_pivots")));
	     }},
	    {"reachable", 2, V::None, {"node_u", "node_v"}, {}, [](Run &r) { r.Paths(false); }},
	    {"distance", 2, V::Float, {"node_u", "node_v", "score"}, {}, [](Run &r) { r.Paths(true); }},
	    {"weakly_connected_component", 1, V::Integer, {"node", "component_id"}, {},
	     [](Run &r) { r.PerNodeInteger(WeakComponents(r.G())); }},
	    {"min_bound", 0, V::Integer, {"value"}, {},
	     [](Run &r) {
		     int64_t lower = 0, upper = 0;
		     DiameterRange(r.G(), &lower, &upper);
		     r.Integer(lower);
	     }},
	    {"max_bound", 0, V::Integer, {"value"}, {},
	     [](Run &r) {
		     int64_t lower = 0, upper = 0;
		     DiameterRange(r.G(), &lower, &upper);
		     r.Integer(upper);
	     }},
	    {"is_connected", 0, V::Boolean, {"connected"}, {}, [](Run &r) { r.Integer(IsConnected(r.G()) ? 1 : 0); }},
	    {"is_acyclic", 0, V::Boolean, {"acyclic"}, {}, [](Run &r) { r.Integer(IsAcyclic(r.G()) ? 1 : 0); }},
	    {"jaccard_similarity", 2, V::Float, {"node_u", "node_v", "score"}, {}, [](Run &r) { r.PairScores(Jaccard); }},
	    {"cosine_similarity", 2, V::Float, {"node_u", "node_v", "score"}, {}, [](Run &r) { r.PairScores(Cosine); }},
	    {"adamic_adar", 2, V::Float, {"node_u", "node_v", "score"}, {}, [](Run &r) { r.PairScores(AdamicAdar); }},
	    {"preferential_attachment", 2, V::Float, {"node_u", "node_v", "score"}, {},
	     [](Run &r) { r.PairScores(PreferentialAttachment); }},
	    {"infomap", 1, V::Integer, {"node", "community_label"},
	     {{"max_levels", 1, true}, {"max_sweeps", 10, true}, {"level_tolerance", 0.01, false},
	      {"sweep_tolerance", 1e-4, false}, {"teleportation_rate", 0.15, false}, {"visit_rate_tolerance", 1e-15, false},
	      kSeed},
	     [](Run &r) {
		     r.PerNodeInteger(Infomap(r.G(), r.Count("max_levels"), r.Count("max_sweeps"), r.Number("level_tolerance"),
		                              r.Number("sweep_tolerance"), r.Number("teleportation_rate"),
		                              r.Number("visit_rate_tolerance"), r.Seed()));
	     }},
	    {"louvain", 1, V::Integer, {"node", "community_label"},
	     {{"max_levels", 1, true}, {"max_sweeps", 10, true}, {"level_tolerance", 0.01, false},
	      {"sweep_tolerance", 1e-4, false}, kSeed},
	     [](Run &r) {
		     r.PerNodeInteger(Louvain(r.G(), r.Count("max_levels"), r.Count("max_sweeps"), r.Number("level_tolerance"),
		                              r.Number("sweep_tolerance"), r.Seed()));
	     }},
	    {"label_propagation", 1, V::Integer, {"node", "community_label"},
	     {{"max_sweeps", 10, true}, {"sweep_tolerance", 1e-4, false}, kSeed},
	     [](Run &r) {
		     r.PerNodeInteger(LabelPropagation(r.G(), r.Count("max_sweeps"), r.Number("sweep_tolerance"), r.Seed()));
	     }},
	    {"leiden", 1, V::Integer, {"node", "community_label"},
	     {{"resolution", 1.0, false}, {"max_levels", 100, true}, kSeed, {"max_iterations", 100, true}},
	     [](Run &r) {
		     r.PerNodeInteger(Leiden(r.G(), r.Number("resolution"), r.Count("max_levels"), r.Seed(),
		                             r.Count("max_iterations")));
	     }},
	    {"local_clustering_coefficient", 1, V::Float, {"node", "coefficient"}, {},
	     [](Run &r) { r.PerNodeReal(Clustering(r.G())); }},
	    {"average_clustering_coefficient", 0, V::Float, {"coefficient"}, {},
	     [](Run &r) {
		     auto c = Clustering(r.G());
		     double sum = 0;
		     for (double x : c) {
			     sum += x;
		     }
		     r.Real(c.empty() ? 0.0 : sum / static_cast<double>(c.size()));
	     }},
	    {"neighbor", 2, V::None, {"node", "neighbor_node"}, {}, [](Run &r) { r.Neighbours(r.G().nbr); }},
	    {"inneighbor", 2, V::None, {"node", "inneighbor_node"}, {}, [](Run &r) { r.Neighbours(r.G().pred); }},
	    {"outneighbor", 2, V::None, {"node", "outneighbor_node"}, {}, [](Run &r) { r.Neighbours(r.G().succ); }},
	    {"common_neighbor", 3, V::None, {"node_u", "node_v", "common_neighbor_node"}, {},
	     [](Run &r) { r.CommonNeighbourRows(); }},
	    {"triangle", 3, V::None, {"node_a", "node_b", "node_c"}, {}, [](Run &r) { r.Triangles(true); }},
	    {"unique_triangle", 3, V::None, {"node_a", "node_b", "node_c"}, {}, [](Run &r) { r.Triangles(false); }},
	    {"num_triangles", 0, V::Integer, {"count"}, {},
	     [](Run &r) {
		     int64_t count = 0;
		     ForEachTriangle(r.G(), [&](uint32_t, uint32_t, uint32_t) { count++; });
		     r.Integer(count);
	     }},
	    {"triangle_count", 1, V::Integer, {"node", "triangle_count"}, {},
	     [](Run &r) { r.PerNodeInteger(TriangleCounts(r.G())); }},
	};
	return specs;
}

// A parameter's default as Python's repr writes it (200, 0.85, 1e-06, 0.0001).
std::string FormatParameter(const Parameter &parameter) {
	if (parameter.whole) {
		return std::to_string(static_cast<int64_t>(parameter.fallback));
	}
	char text[32];
	for (int digits = 1; digits <= 17; digits++) {
		std::snprintf(text, sizeof(text), "%.*g", digits, parameter.fallback);
		if (std::strtod(text, nullptr) == parameter.fallback) {
			break;
		}
	}
	std::string out = text;
	if (out.find_first_of(".e") == std::string::npos) {
		out += ".0";
	}
	return out;
}

// ---- the table function

// Node sets given as keys: lists of a set's name followed by its node keys; a list without a known
// set name is ignored.
std::map<std::string, std::vector<std::string>> NodeKeySets(const handles::Value &sets) {
	std::map<std::string, std::vector<std::string>> out;
	for (idx_t s = 0, set_count = sets.ListSize(); s < set_count; s++) {
		handles::Value entry = sets.ListChild(s);
		std::vector<std::string> keys;
		for (idx_t i = 0, count = entry.ListSize(); i < count; i++) {
			handles::Value key = entry.ListChild(i);
			if (!key.IsNull()) {
				keys.push_back(key.Text());
			}
		}
		if (keys.empty() || std::find(std::begin(kNodeSets), std::end(kNodeSets), keys[0]) == std::end(kNodeSets)) {
			continue;
		}
		std::string name = keys[0];
		keys.erase(keys.begin());
		out[name] = std::move(keys);
	}
	return out;
}

// The algorithm named by argument 1, refused when unknown or not available.
const AlgorithmSpec *BoundAlgorithm(const handles::Value &algorithm) {
	std::string name = algorithm.Text();
	if (algorithm.IsNull()) {
		throw Error("vesk_graph_algorithm: argument 1 (algorithm) must not be NULL");
	}
	const AlgorithmSpec *spec = FindAlgorithm(name);
	if (!spec) {
		throw Error("vesk: unknown graph algorithm '" + name + "'");
	}
	return spec;
}

// Writes a node key into row `row` of a VARCHAR vector: a short key in place, a longer one
// copied into the vector's own string storage.
inline void WriteKey(duckdb_vector vector, duckdb_string_t *data, idx_t row, const std::string &key) {
	if (key.size() <= kShortKeyBytes) {
		data[row] = ShortKey(key);
	} else {
		duckdb_vector_assign_string_element_len(vector, row, key.data(), key.size());
	}
}

// The named arguments `transaction` and `statement` (txid_current() and current_query_id() of
// the calling statement), when both are given and fit a BIGINT.
std::optional<GraphCache::StatementNumbers> StatementNumbersOf(const BindInput &input) {
	handles::Value transaction = input.Named("transaction");
	handles::Value statement = input.Named("statement");
	if (transaction.IsNull() || statement.IsNull()) {
		return std::nullopt;
	}
	uint64_t numbers[2] = {duckdb_get_uint64(transaction.Get()), duckdb_get_uint64(statement.Get())};
	for (uint64_t number : numbers) {
		if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
			return std::nullopt;
		}
	}
	return GraphCache::StatementNumbers {static_cast<int64_t>(numbers[0]), static_cast<int64_t>(numbers[1])};
}

struct GraphAlgorithmTable {
	static constexpr const char *kName = "vesk_graph_algorithm";

	static std::unique_ptr<BindData> Bind(FunctionState &state, BindInput &input) {
		auto data = std::make_unique<BindData>();
		TableCaller caller = ReadTableCaller(state.db, input);
		data->db = std::move(caller.db);
		data->nested = caller.nested;
		if (!caller.nested) {
			data->caller = caller.connection_id;
		}
		data->budget = caller.budget;
		data->threads = caller.threads;
		data->cache = state.cache;
		data->spec = BoundAlgorithm(input.Parameter(0));
		handles::Value list = input.Parameter(1);
		idx_t size = list.ListSize();
		if (size % 2 != 0) {
			throw Error("vesk_graph_algorithm: options must alternate names and values");
		}
		for (idx_t i = 0; i + 1 < size; i += 2) {
			data->options.values[list.ListChild(i).Text()] = list.ListChild(i + 1).Text();
		}
		data->node_keys = NodeKeySets(input.Parameter(2));
		data->numbers = StatementNumbersOf(input);
		ParseAggregator(data->options.Get("aggregator"));
		for (int i = 0; i < data->spec->node_columns; i++) {
			input.AddColumn(data->spec->columns[i], DUCKDB_TYPE_VARCHAR);
		}
		if (data->spec->value != AlgorithmValue::None) {
			duckdb_type type = data->spec->value == AlgorithmValue::Integer ? DUCKDB_TYPE_BIGINT
			                   : data->spec->value == AlgorithmValue::Float ? DUCKDB_TYPE_DOUBLE
			                                                            : DUCKDB_TYPE_BOOLEAN;
			input.AddColumn(data->spec->columns[data->spec->node_columns], type);
		}
		return data;
	}

	static std::unique_ptr<Rows> Init(BindData &bind, InitInput &) {
		auto rows = std::make_unique<Rows>();
		if (bind.caller && bind.numbers) {
			// The call notes its statement's mark as vesk_statement_mark_limit would, before any
			// read of its own: a statement calling the graph needs no clause of its own for it.
			bind.db->NoteStatementMark(*bind.caller, bind.numbers->transaction, bind.numbers->statement);
		}
		catalog::CatalogSnapshot snapshot = bind.db->catalog->Snapshot();
		auto lease = bind.db->pool.Acquire(bind.nested);
		rows->graph = LoadGraph(lease.Get(), *bind.db, snapshot, bind.options, *bind.cache, bind.budget, bind.threads,
		                         bind.caller, bind.numbers);
		Run run {lease.Get(), snapshot, bind, *rows->graph, *rows};
		bind.spec->compute(run);
		return rows;
	}

	// Fills the output chunk from the computed rows, a column at a time over each run of rows held.
	static idx_t Scan(BindData &bind, Rows &rows, Output &output) {
		const AlgorithmSpec &spec = *bind.spec;
		const std::vector<std::string> &keys = rows.graph->nodes.Keys();
		duckdb_vector node_vectors[3] = {};
		duckdb_string_t *node_data[3] = {};
		for (int c = 0; c < spec.node_columns; c++) {
			node_vectors[c] = output.Vector(c);
			node_data[c] = output.Data<duckdb_string_t>(c);
		}
		void *value_data = spec.value == AlgorithmValue::None ? nullptr : output.Data<void>(spec.node_columns);
		const idx_t capacity = output.Capacity();
		idx_t count = 0;
		while (count < capacity && (rows.next < rows.count || rows.Refill())) {
			const size_t first = rows.next;
			const idx_t take = std::min<idx_t>(capacity - count, rows.count - first);
			for (int c = 0; c < spec.node_columns; c++) {
				const uint32_t *nodes = rows.nodes[c].data() + first;
				duckdb_string_t *out = node_data[c] + count;
				if (rows.short_keys.empty()) {
					for (idx_t i = 0; i < take; i++) {
						WriteKey(node_vectors[c], node_data[c], count + i, keys[nodes[i]]);
					}
					continue;
				}
				const duckdb_string_t *short_keys = rows.short_keys.data();
				for (idx_t i = 0; i < take; i++) {
					out[i] = short_keys[nodes[i]];
					if (out[i].value.inlined.length > kShortKeyBytes) {
						const std::string &key = keys[nodes[i]];
						duckdb_vector_assign_string_element_len(node_vectors[c], count + i, key.data(), key.size());
					}
				}
			}
			switch (spec.value) {
			case AlgorithmValue::Integer:
				std::memcpy(static_cast<int64_t *>(value_data) + count, rows.integers.data() + first,
				            take * sizeof(int64_t));
				break;
			case AlgorithmValue::Float:
				std::memcpy(static_cast<double *>(value_data) + count, rows.reals.data() + first,
				            take * sizeof(double));
				break;
			case AlgorithmValue::Boolean:
				for (idx_t i = 0; i < take; i++) {
					static_cast<bool *>(value_data)[count + i] = rows.integers[first + i] != 0;
				}
				break;
			case AlgorithmValue::None:
				break;
			}
			rows.next += take;
			count += take;
		}
		return count;
	}
};

} // namespace

std::vector<AlgorithmDescription> DescribeAlgorithms() {
	std::vector<AlgorithmDescription> out;
	for (auto &spec : Algorithms()) {
		AlgorithmDescription row;
		row.name = spec.name;
		row.node_columns = spec.node_columns;
		row.value = spec.value == AlgorithmValue::Integer   ? "Integer"
		            : spec.value == AlgorithmValue::Float   ? "Float"
		            : spec.value == AlgorithmValue::Boolean ? "Boolean"
		                                                    : "";
		row.columns.assign(spec.columns.begin(), spec.columns.end());
		for (auto &parameter : spec.parameters) {
			row.parameters.emplace_back(parameter.name, FormatParameter(parameter));
		}
		out.push_back(std::move(row));
	}
	return out;
}

void RegisterGraphAlgorithmTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	handles::LogicalType varchar = handles::TypeOf(DUCKDB_TYPE_VARCHAR);
	handles::LogicalType list(duckdb_create_list_type(varchar.Get()));
	handles::LogicalType lists(duckdb_create_list_type(list.Get()));
	Signature signature;
	signature.Parameter(varchar).Parameter(list).Parameter(lists);
	signature.Named("transaction", DUCKDB_TYPE_UBIGINT).Named("statement", DUCKDB_TYPE_UBIGINT);
	// One cache per database: this runs once for each database the extension is loaded into.
	Table<GraphAlgorithmTable>::Register(con, signature,
	                                     std::make_unique<FunctionState>(FunctionState {db, std::make_shared<GraphCache>()}));
}

} // namespace graph
} // namespace vesk
