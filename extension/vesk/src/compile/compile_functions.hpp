// SQL surface of the compiler:
//   vesk_compile_ast(ast VARCHAR) -> VARCHAR   the SQL of a QUERY or UNION_QUERY wire text
//   vesk_last_compile_was_contradiction() -> BOOLEAN
//   vesk_asserted_key_compile_count() -> BIGINT
//   vesk_last_compile_checked_identities() -> VARCHAR[]   concepts whose checked identity it rested on
//   vesk_compile_outcome_address() -> BIGINT   where the binding thread's last compile outcome is kept
//   tables named vesk_query_<wire text>        compiled and run through DuckDB's query(sql)
#pragma once

#include "../runtime/database_state.hpp"
#include "compile/compile_catalog.hpp"

#include <memory>

namespace vesk {
namespace compile {

// Each compile reads a snapshot of `DatabaseState::catalog` (and refuses with "the semantic
// catalog is not available" when there is none); the probes read `DatabaseState::compile_sessions`.
void RegisterCompileFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);
void RegisterCompileReplacementScan(duckdb_database database, const std::shared_ptr<DatabaseState> &db);

} // namespace compile
} // namespace vesk
