#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace graph {

// Registers the graph functions of one database; they share that database's edge cache.
void RegisterGraphFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace graph
} // namespace vesk
