// SQL surface of the paths area: the walk of regular path queries and path walks.
//
// vesk_rpq_walk(edges, node_count, starts, labels, pattern, selector, k, restrictor) is a scalar
// function, so that it runs inside the statement that needs it (the caller's own connection and
// transaction: temp tables and uncommitted rows are seen) and takes its edges from a subquery,
// which DuckDB's table functions do not accept as an argument. Nodes are dense indexes 1..n
// assigned by the SQL around the call, which maps them back to the node values.
//   edges      STRUCT(s INTEGER, l INTEGER, d INTEGER)[]  source, label index (0-based), target
//   node_count BIGINT
//   starts     INTEGER[]
//   labels     VARCHAR[]  the labels a label index names, as the pattern writes them
//   pattern    VARCHAR    the regular expression over labels in backticks
//   selector   VARCHAR, k BIGINT, restrictor VARCHAR
// returns STRUCT(path_id BIGINT, src INTEGER, dst INTEGER, length BIGINT, nodes INTEGER[],
//                labels VARCHAR[], group_num BIGINT, rank_num BIGINT)[]
#include "paths_functions.hpp"

#include "paths/rpq_automaton.hpp"
#include "paths/rpq_walk.hpp"

#include <string>
#include <vector>

namespace vesk {
namespace paths {

namespace {

constexpr const char *kName = "vesk_rpq_walk";

duckdb_logical_type Type(duckdb_type type) {
	return duckdb_create_logical_type(type);
}

duckdb_logical_type ListOf(duckdb_logical_type child) {
	duckdb_logical_type list = duckdb_create_list_type(child);
	duckdb_destroy_logical_type(&child);
	return list;
}

duckdb_logical_type StructOf(std::vector<std::pair<const char *, duckdb_logical_type>> members) {
	std::vector<duckdb_logical_type> types;
	std::vector<const char *> names;
	for (auto &m : members) {
		names.push_back(m.first);
		types.push_back(m.second);
	}
	duckdb_logical_type result = duckdb_create_struct_type(types.data(), names.data(), types.size());
	for (auto &t : types) {
		duckdb_destroy_logical_type(&t);
	}
	return result;
}

duckdb_logical_type EdgeListType() {
	return ListOf(StructOf({{"s", Type(DUCKDB_TYPE_INTEGER)},
	                        {"l", Type(DUCKDB_TYPE_INTEGER)},
	                        {"d", Type(DUCKDB_TYPE_INTEGER)}}));
}

duckdb_logical_type ResultType() {
	return ListOf(StructOf({{"path_id", Type(DUCKDB_TYPE_BIGINT)},
	                        {"src", Type(DUCKDB_TYPE_INTEGER)},
	                        {"dst", Type(DUCKDB_TYPE_INTEGER)},
	                        {"length", Type(DUCKDB_TYPE_BIGINT)},
	                        {"nodes", ListOf(Type(DUCKDB_TYPE_INTEGER))},
	                        {"labels", ListOf(Type(DUCKDB_TYPE_VARCHAR))},
	                        {"group_num", Type(DUCKDB_TYPE_BIGINT)},
	                        {"rank_num", Type(DUCKDB_TYPE_BIGINT)}}));
}

bool Valid(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

[[noreturn]] void Fail(const std::string &argument, const std::string &problem) {
	throw WalkError(std::string(kName) + ": argument " + argument + " " + problem);
}

std::string ReadText(duckdb_vector vector, idx_t row, const char *argument) {
	if (!Valid(vector, row)) {
		Fail(argument, "must not be NULL");
	}
	auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
	std::string text(duckdb_string_t_data(&strings[row]), duckdb_string_t_length(strings[row]));
	if (wire::FirstInvalidUtf8(text) != wire::kValidUtf8) {
		Fail(argument, "is not valid UTF-8");
	}
	return text;
}

int64_t ReadBigInt(duckdb_vector vector, idx_t row, const char *argument) {
	if (!Valid(vector, row)) {
		Fail(argument, "must not be NULL");
	}
	return static_cast<int64_t *>(duckdb_vector_get_data(vector))[row];
}

// The list entry of a row of a LIST vector (an empty list for NULL).
duckdb_list_entry ListEntry(duckdb_vector vector, idx_t row) {
	if (!Valid(vector, row)) {
		return {0, 0};
	}
	return static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector))[row];
}

std::vector<int32_t> ReadIntegers(duckdb_vector list, idx_t row, const char *argument) {
	duckdb_list_entry entry = ListEntry(list, row);
	duckdb_vector child = duckdb_list_vector_get_child(list);
	auto *data = static_cast<int32_t *>(duckdb_vector_get_data(child));
	std::vector<int32_t> values;
	values.reserve(entry.length);
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		if (!Valid(child, i)) {
			Fail(argument, "holds a NULL");
		}
		values.push_back(data[i]);
	}
	return values;
}

std::vector<std::string> ReadTexts(duckdb_vector list, idx_t row, const char *argument) {
	duckdb_list_entry entry = ListEntry(list, row);
	duckdb_vector child = duckdb_list_vector_get_child(list);
	std::vector<std::string> values;
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		values.push_back(ReadText(child, i, argument));
	}
	return values;
}

std::vector<EdgeTriple> ReadEdges(duckdb_vector list, idx_t row) {
	duckdb_list_entry entry = ListEntry(list, row);
	duckdb_vector edge = duckdb_list_vector_get_child(list);
	uint64_t *valid[4] = {duckdb_vector_get_validity(edge), nullptr, nullptr, nullptr};
	int32_t *data[3];
	for (idx_t p = 0; p < 3; p++) {
		duckdb_vector part = duckdb_struct_vector_get_child(edge, p);
		data[p] = static_cast<int32_t *>(duckdb_vector_get_data(part));
		valid[p + 1] = duckdb_vector_get_validity(part);
	}
	std::vector<EdgeTriple> edges;
	edges.reserve(entry.length);
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		bool present = true;
		for (auto *mask : valid) {
			present = present && (!mask || duckdb_validity_row_is_valid(mask, i));
		}
		if (present) { // an edge with a missing end joins nothing
			edges.push_back({data[0][i], data[1][i], data[2][i]});
		}
	}
	return edges;
}

std::vector<FoundPath> WalkRow(duckdb_data_chunk input, idx_t row, std::vector<std::string> *labels) {
	auto arg = [&](idx_t i) { return duckdb_data_chunk_get_vector(input, i); };
	int64_t node_count = ReadBigInt(arg(1), row, "2 (node_count)");
	if (node_count < 0 || node_count > INT32_MAX) {
		Fail("2 (node_count)", "is out of range: " + std::to_string(node_count));
	}
	*labels = ReadTexts(arg(3), row, "4 (labels)");
	std::string pattern = ReadText(arg(4), row, "5 (pattern)");
	WalkRequest request;
	request.selector = ParseSelector(ReadText(arg(5), row, "6 (selector)"));
	request.k = ReadBigInt(arg(6), row, "7 (k)");
	request.restrictor = ParseRestrictor(ReadText(arg(7), row, "8 (restrictor)"));
	request.starts = ReadIntegers(arg(2), row, "3 (starts)");
	for (auto &start : request.starts) {
		start -= 1; // 1-based in SQL
	}
	Automaton automaton = CompilePattern(pattern, *labels);
	std::vector<EdgeTriple> edges = ReadEdges(arg(0), row);
	for (auto &e : edges) {
		e.source -= 1;
		e.target -= 1;
	}
	Graph graph = BuildGraph(static_cast<int32_t>(node_count), static_cast<int32_t>(labels->size()), std::move(edges));
	return RunWalk(graph, automaton, request);
}

void SetNull(duckdb_vector vector, idx_t row) {
	duckdb_vector_ensure_validity_writable(vector);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

void WriteRows(duckdb_vector output, const std::vector<std::vector<FoundPath>> &rows,
               const std::vector<std::vector<std::string>> &labels) {
	size_t total = 0;
	size_t total_nodes = 0;
	size_t total_labels = 0;
	for (auto &paths : rows) {
		total += paths.size();
		for (auto &p : paths) {
			total_nodes += p.nodes.size();
			total_labels += p.labels.size();
		}
	}
	if (duckdb_list_vector_reserve(output, total) == DuckDBError) {
		throw WalkError(std::string(kName) + ": could not allocate the result");
	}
	duckdb_vector item = duckdb_list_vector_get_child(output);
	duckdb_vector field[8];
	for (idx_t f = 0; f < 8; f++) {
		field[f] = duckdb_struct_vector_get_child(item, f);
	}
	if (duckdb_list_vector_reserve(field[4], total_nodes) == DuckDBError ||
	    duckdb_list_vector_reserve(field[5], total_labels) == DuckDBError) {
		throw WalkError(std::string(kName) + ": could not allocate the result");
	}
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	auto *path_id = static_cast<int64_t *>(duckdb_vector_get_data(field[0]));
	auto *src = static_cast<int32_t *>(duckdb_vector_get_data(field[1]));
	auto *dst = static_cast<int32_t *>(duckdb_vector_get_data(field[2]));
	auto *length = static_cast<int64_t *>(duckdb_vector_get_data(field[3]));
	auto *node_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(field[4]));
	auto *label_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(field[5]));
	auto *group = static_cast<int64_t *>(duckdb_vector_get_data(field[6]));
	auto *rank = static_cast<int64_t *>(duckdb_vector_get_data(field[7]));
	duckdb_vector node_values = duckdb_list_vector_get_child(field[4]);
	duckdb_vector label_values = duckdb_list_vector_get_child(field[5]);
	auto *nodes = static_cast<int32_t *>(duckdb_vector_get_data(node_values));

	size_t at = 0, node_at = 0, label_at = 0;
	for (size_t r = 0; r < rows.size(); r++) {
		entries[r] = {at, rows[r].size()};
		for (auto &p : rows[r]) {
			path_id[at] = p.path_id;
			src[at] = p.source + 1;
			dst[at] = p.target + 1;
			length[at] = p.length;
			if (p.has_path) {
				node_entries[at] = {node_at, p.nodes.size()};
				for (int32_t n : p.nodes) {
					nodes[node_at++] = n + 1;
				}
				label_entries[at] = {label_at, p.labels.size()};
				for (int32_t l : p.labels) {
					const std::string &text = labels[r][l];
					duckdb_vector_assign_string_element_len(label_values, label_at++, text.data(), text.size());
				}
			} else {
				node_entries[at] = {node_at, 0};
				label_entries[at] = {label_at, 0};
				SetNull(field[4], at);
				SetNull(field[5], at);
			}
			if (p.group > 0) {
				group[at] = p.group;
				rank[at] = p.rank;
			} else {
				SetNull(field[6], at);
				SetNull(field[7], at);
			}
			at++;
		}
	}
	duckdb_list_vector_set_size(field[4], node_at);
	duckdb_list_vector_set_size(field[5], label_at);
	duckdb_list_vector_set_size(output, at);
}

void Execute(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		idx_t count = duckdb_data_chunk_get_size(input);
		std::vector<std::vector<FoundPath>> rows(count);
		std::vector<std::vector<std::string>> labels(count);
		std::vector<bool> null_row(count, false);
		for (idx_t row = 0; row < count; row++) {
			if (!Valid(duckdb_data_chunk_get_vector(input, 0), row)) {
				null_row[row] = true;
				continue;
			}
			rows[row] = WalkRow(input, row, &labels[row]);
		}
		WriteRows(output, rows, labels);
		for (idx_t row = 0; row < count; row++) {
			if (null_row[row]) {
				SetNull(output, row);
			}
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, ErrorText(e.what()).c_str());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "vesk_rpq_walk: unexpected failure");
	}
}

} // namespace

void RegisterPathsFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, kName);
	duckdb_logical_type parameters[] = {
	    EdgeListType(),
	    Type(DUCKDB_TYPE_BIGINT),
	    ListOf(Type(DUCKDB_TYPE_INTEGER)),
	    ListOf(Type(DUCKDB_TYPE_VARCHAR)),
	    Type(DUCKDB_TYPE_VARCHAR),
	    Type(DUCKDB_TYPE_VARCHAR),
	    Type(DUCKDB_TYPE_BIGINT),
	    Type(DUCKDB_TYPE_VARCHAR),
	};
	for (auto &type : parameters) {
		duckdb_scalar_function_add_parameter(function, type);
		duckdb_destroy_logical_type(&type);
	}
	duckdb_logical_type result = ResultType();
	duckdb_scalar_function_set_return_type(function, result);
	duckdb_destroy_logical_type(&result);
	duckdb_scalar_function_set_special_handling(function);
	duckdb_scalar_function_set_function(function, Execute);
	duckdb_state state = duckdb_register_scalar_function(con, function);
	duckdb_destroy_scalar_function(&function);
	if (state == DuckDBError) {
		throw Error(std::string("vesk: could not register function ") + kName);
	}
}

} // namespace paths
} // namespace vesk
