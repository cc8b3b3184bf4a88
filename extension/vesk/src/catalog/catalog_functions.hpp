#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace catalog {

void RegisterCatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace catalog
} // namespace vesk
