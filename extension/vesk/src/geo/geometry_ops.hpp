// The geometry operations behind the st_* SQL functions, over GEOS geometries of one thread's
// context. Planar (Cartesian) measures throughout; no coordinate system is looked at.
#pragma once

#include "geo/geos_library.hpp"

#include <optional>
#include <string>

namespace vesk {
namespace geo {

// WKB of the 2D point (x, y), built without GEOS.
std::string PointWkb(double x, double y);

// GEOS's kind of the geometry ("Point", "LineString", ...).
std::string KindNameOf(GeosContext &context, const Geometry &geometry);
bool IsPoint(GeosContext &context, const Geometry &geometry);

// The coordinate of a point; nullopt for the empty point. Throws GeosError for any other kind
// of geometry, naming it.
std::optional<double> PointX(GeosContext &context, const Geometry &geometry);
std::optional<double> PointY(GeosContext &context, const Geometry &geometry);

double Area(GeosContext &context, const Geometry &geometry);
// Shortest distance; nullopt when either geometry is empty (there is no distance to nothing).
std::optional<double> Distance(GeosContext &context, const Geometry &a, const Geometry &b);

bool Intersects(GeosContext &context, const Geometry &a, const Geometry &b);
// Whether `container` contains `contained`.
bool Contains(GeosContext &context, const Geometry &container, const Geometry &contained);
// Topological equality: the same point set, whatever the vertex order or repetition.
bool Equals(GeosContext &context, const Geometry &a, const Geometry &b);

Geometry Centroid(GeosContext &context, const Geometry &geometry);
Geometry Boundary(GeosContext &context, const Geometry &geometry);
// Every point within `distance`, arcs approximated by 8 segments per quarter circle; a negative
// distance shrinks polygons. Throws GeosError for a distance that is not a finite number.
Geometry Buffer(GeosContext &context, const Geometry &geometry, double distance);

} // namespace geo
} // namespace vesk
