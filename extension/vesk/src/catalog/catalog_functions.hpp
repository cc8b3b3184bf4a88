#pragma once

#include "../runtime/database_state.hpp"
#include "../runtime/scalar_function.hpp"

namespace vesk {
namespace catalog {

void RegisterCatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

// The catalog cleared and given the registration rows of `args` (two VARCHAR lists: the functions
// at `first`, their flat arguments at `first + 1`), as vesk_register_catalog gives them: for a
// call that registers a whole model before its own work. The first row refused stops it with that
// row's error (the rows before it stay registered).
void ReplaceCatalogRows(const CallContext &call, const RowArgs &args, size_t first);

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
