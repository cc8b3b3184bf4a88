// The table function that computes a graph algorithm's rows while a query runs.
#pragma once

#include "../ext/database_state.hpp"

namespace vesk {
namespace graph {

// vesk_graph_algorithm(algorithm, options): the rows of one algorithm call. `options` is a list
// of alternating names and values: the graph's description (node_concept, edge_concept,
// src_rel, dst_rel, weight_rel, directed, weighted, aggregator) and the call's parameters
// (param_<name>). The edges are read through the catalog when the statement runs.
void RegisterGraphAlgorithmTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace graph
} // namespace vesk
