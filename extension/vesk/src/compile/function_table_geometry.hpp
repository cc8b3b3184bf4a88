// The geometry rows of the function table, kept apart from the other rows.
#pragma once

#include "compile/function_table.hpp"

namespace vesk {
namespace compile {

// The geometry functions under the names the library writes. The engine registers the st_*
// functions itself (over GEOS); st_astext and st_asgeojson are DuckDB's own, which come with its
// GEOMETRY type.
extern const ScalarEntry kGeometryFunctions[13];

} // namespace compile
} // namespace vesk
