// The table function that computes a graph algorithm's rows while a query runs.
#pragma once

#include "../runtime/database_state.hpp"

#include <string>
#include <vector>

namespace vesk {
namespace graph {

// vesk_graph_algorithm(algorithm, options, node_keys): the rows of one algorithm call. `options` is a list
// of alternating names and values: the graph's description (node_concept, edge_concept,
// src_rel, dst_rel, weight_rel, directed, weighted, aggregator) and the call's parameters
// (param_<name>). A node-set parameter names a concept; an entry of `node_keys` (a list of lists,
// each a set's name -- of, full, from_, to or between -- followed by node keys) gives that set as
// exactly those nodes instead.
// The edges are read through the catalog when the statement runs; the graph built from them is
// kept per database and reused while the rows it was read from are unchanged.
void RegisterGraphAlgorithmTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

// The value column of an algorithm's rows, after its node columns.
enum class AlgorithmValue { None, Integer, Float, Boolean };

// One graph algorithm as the vocabulary shows it: its result columns (the node columns first),
// the type of its value column ("Integer", "Float", "Boolean"; empty without one) and its numeric
// parameters with their defaults, as text.
struct AlgorithmDescription {
	std::string name;
	int node_columns = 0;
	std::string value;
	std::vector<std::string> columns;
	std::vector<std::pair<std::string, std::string>> parameters;
};

// Every graph algorithm, in table order.
std::vector<AlgorithmDescription> DescribeAlgorithms();

} // namespace graph
} // namespace vesk
