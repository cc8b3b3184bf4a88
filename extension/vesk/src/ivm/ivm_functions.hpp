// SQL functions of the incremental views.
#pragma once

#include "../runtime/common.hpp"
#include "../runtime/database_state.hpp"

#include <memory>

namespace vesk {
namespace ivm {

void RegisterIvmFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace ivm
} // namespace vesk
