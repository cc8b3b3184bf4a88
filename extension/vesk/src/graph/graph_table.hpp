// The table function that computes a graph algorithm's rows while a query runs.
#pragma once

#include "../runtime/database_state.hpp"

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

} // namespace graph
} // namespace vesk
