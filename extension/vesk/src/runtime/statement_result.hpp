// The result of one statement the engine runs through DuckDB's C API: a failed statement throws
// vesk::Error (see duckdb_handles::Result).
#pragma once

#include "common.hpp"

namespace vesk {

using StatementResult = handles::Result<Error>;

} // namespace vesk
