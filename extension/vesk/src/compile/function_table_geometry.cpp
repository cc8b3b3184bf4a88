#include "compile/function_table_geometry.hpp"

namespace vesk {
namespace compile {

const FunctionEntry kGeometryFunctions[13] = {
    {"st_point", "st_point", 2, 2},
    {"st_distance", "st_distance", 2, 2},
    {"st_area", "st_area", 1, 1},
    {"st_intersects", "st_intersects", 2, 2},
    {"st_centroid", "st_centroid", 1, 1},
    {"st_asgeojson", "st_asgeojson", 1, 1},
    {"st_astext", "st_astext", 1, 1},
    {"st_boundary", "st_boundary", 1, 1},
    {"st_buffer", "st_buffer", 2, 2},
    {"st_contains", "st_contains", 2, 2},
    {"st_equals", "st_equals", 2, 2},
    {"st_x", "st_x", 1, 1},
    {"st_y", "st_y", 1, 1},
};

} // namespace compile
} // namespace vesk
