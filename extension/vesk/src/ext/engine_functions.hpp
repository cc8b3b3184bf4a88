#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {

// Functions about the engine itself (its kept connections).
void RegisterEngineFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

// vesk_temporary_entry(name): whether the caller's temporary catalog holds a table or view of that
// name (temporary_entry.cpp).
void RegisterTemporaryEntryFunction(duckdb_connection con);

} // namespace vesk
