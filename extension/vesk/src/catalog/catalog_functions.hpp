#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace catalog {

void RegisterCatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

// vesk_ordered_identity, the parallel proof that a keyless table's identity is unique
// (ordered_identity_function.cpp).
void RegisterOrderedIdentityFunction(duckdb_connection con);

// vesk_identity_runs, the parallel proof that a keyless composite identity in short runs of its
// first column is unique (identity_runs_function.cpp).
void RegisterIdentityRunsFunction(duckdb_connection con);

// vesk_identity_blocks, the parallel proof that a keyless composite identity in blocks of its first
// column, of any order within a block, is unique (identity_blocks_function.cpp).
void RegisterIdentityBlocksFunction(duckdb_connection con);

} // namespace catalog
} // namespace vesk
