/*
 * Defines thirteen table entries that carry the same st_ name in both name fields and an equal
 * pair of numbers, 1 or 2; the closing flag is true just for st_intersects, st_contains and
 * st_equals.
 */
#include "compile/function_table_geometry.hpp"

namespace vesk {
namespace compile {

// The header's extern declaration must be visible here, since a const array at namespace scope
// otherwise has internal linkage.
const ScalarEntry kGeometryFunctions[13] = {
    {"st_point", "st_point", 2, 2, nullptr, false},
    {"st_distance", "st_distance", 2, 2, nullptr, false},
    {"st_area", "st_area", 1, 1, nullptr, false},
    {"st_intersects", "st_intersects", 2, 2, nullptr, true},
    {"st_centroid", "st_centroid", 1, 1, nullptr, false},
    {"st_asgeojson", "st_asgeojson", 1, 1, nullptr, false},
    {"st_astext", "st_astext", 1, 1, nullptr, false},
    {"st_boundary", "st_boundary", 1, 1, nullptr, false},
    {"st_buffer", "st_buffer", 2, 2, nullptr, false},
    {"st_contains", "st_contains", 2, 2, nullptr, true},
    {"st_equals", "st_equals", 2, 2, nullptr, true},
    {"st_x", "st_x", 1, 1, nullptr, false},
    {"st_y", "st_y", 1, 1, nullptr, false},
};

} // namespace compile
} // namespace vesk
