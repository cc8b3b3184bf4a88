#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {

// Functions about the engine itself (its kept connections).
void RegisterEngineFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace vesk
