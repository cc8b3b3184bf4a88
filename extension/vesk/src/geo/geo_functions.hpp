#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace geo {

// Registers the st_* geometry functions that DuckDB itself lacks (its core GEOMETRY type brings
// only input and output functions such as st_astext and st_asgeojson). They run on GEOS, loaded
// on first use from the path in the vesk_geos_library_path setting; without it only they fail.
void RegisterGeoFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace geo
} // namespace vesk
