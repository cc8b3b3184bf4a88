#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace paths {

// Registers the walk of regular path queries and path walks (vesk_rpq_walk).
void RegisterPathsFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace paths
} // namespace vesk
