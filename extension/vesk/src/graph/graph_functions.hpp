#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace graph {

// Registers the graph functions of one database.
void RegisterGraphFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace graph
} // namespace vesk
