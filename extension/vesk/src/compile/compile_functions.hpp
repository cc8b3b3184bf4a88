// SQL surface of the compiler:
//   vesk_compile_ast(ast VARCHAR) -> VARCHAR   the SQL of a QUERY or UNION_QUERY wire text
//   vesk_last_compile_was_contradiction() -> BOOLEAN
//   vesk_asserted_key_compile_count() -> BIGINT
//   tables named vesk_query_<wire text>        compiled and run through DuckDB's query(sql)
#pragma once

#include "../ext/database_state.hpp"
#include "compile/compile_catalog.hpp"

#include <functional>
#include <memory>

namespace vesk {
namespace compile {

// How the compile functions obtain the catalog of a database for one compile. The default
// reads a snapshot of `DatabaseState::catalog` (and refuses with "the semantic catalog is not
// available" when there is none).
using CompileCatalogProvider = std::function<std::shared_ptr<const CompileCatalog>(const DatabaseState &)>;
void SetCompileCatalogProvider(CompileCatalogProvider provider);

void RegisterCompileFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);
void RegisterCompileReplacementScan(duckdb_database database, const std::shared_ptr<DatabaseState> &db);

} // namespace compile
} // namespace vesk
