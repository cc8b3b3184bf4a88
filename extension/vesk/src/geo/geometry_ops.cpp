/*
 * Runs single geometry operations through the GEOS function table and turns C-style results into
 * C++ ones. Each GEOS call made here follows the same path: clear the context's last error, call,
 * then check the return value, so that a failure throws GeosError with the reason GEOS gave for
 * that call. Results that are geometries go through Adopt, which takes ownership or throws.
 * PointWkb stands apart and writes its bytes without GEOS.
 */
#include "geo/geometry_ops.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vesk {
namespace geo {

namespace {

// A full circle is four quadrants, so a buffered point becomes a polygon of 4 x 8 = 32 sides.
constexpr int kBufferQuadrantSegments = 8;

// Emits the lowest byte first whatever the machine's own byte order: the value 1 over 4 bytes
// comes out as 01 00 00 00.
void AppendLittleEndian(std::string &out, uint64_t bits, int bytes) {
	for (int i = 0; i < bytes; i++) {
		out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
	}
}

bool IsEmpty(GeosContext &context, const Geometry &geometry) {
	context.ClearError();
	char empty = context.Api().is_empty(context.Handle(), geometry.Get());
	// GEOS predicates return 0 for false, 1 for true and 2 for an exception, so 2 must not be read
	// as true.
	if (empty == 2) {
		context.Fail("could not tell whether a geometry is empty");
	}
	return empty == 1;
}

using Coordinate = int (*)(GeosHandle *, const GeosGeom *, double *);

std::optional<double> PointCoordinate(GeosContext &context, const Geometry &geometry, Coordinate read) {
	if (!IsPoint(context, geometry)) {
		throw GeosError("expects a Point, not a " + KindNameOf(context, geometry));
	}
	// The empty point has no coordinate to read, so it is answered with nullopt before GEOS is
	// asked.
	if (IsEmpty(context, geometry)) {
		return std::nullopt;
	}
	context.ClearError();
	double value = 0;
	if (!read(context.Handle(), geometry.Get(), &value)) {
		context.Fail("could not read the point's coordinate");
	}
	return value;
}

using Predicate = char (*)(GeosHandle *, const GeosGeom *, const GeosGeom *);

bool Test(GeosContext &context, Predicate predicate, const Geometry &a, const Geometry &b, const char *operation) {
	context.ClearError();
	char result = predicate(context.Handle(), a.Get(), b.Get());
	if (result == 2) {
		context.Fail(operation);
	}
	return result == 1;
}

} // namespace

std::string PointWkb(double x, double y) {
	std::string out;
	// One byte-order byte, a 4-byte type and two 8-byte doubles: 1 + 4 + 8 + 8 = 21.
	out.reserve(21);
	out.push_back('\x01'); // little-endian
	AppendLittleEndian(out, 1, 4); // Point
	uint64_t bits;
	// Copying the bits keeps the double exactly, including negative zero and NaN payloads.
	std::memcpy(&bits, &x, sizeof bits);
	AppendLittleEndian(out, bits, 8);
	std::memcpy(&bits, &y, sizeof bits);
	AppendLittleEndian(out, bits, 8);
	return out;
}

std::string KindNameOf(GeosContext &context, const Geometry &geometry) {
	return KindName(context.KindOf(geometry));
}

bool IsPoint(GeosContext &context, const Geometry &geometry) {
	return context.KindOf(geometry) == kPointKind;
}

std::optional<double> PointX(GeosContext &context, const Geometry &geometry) {
	return PointCoordinate(context, geometry, context.Api().get_x);
}

std::optional<double> PointY(GeosContext &context, const Geometry &geometry) {
	return PointCoordinate(context, geometry, context.Api().get_y);
}

double Area(GeosContext &context, const Geometry &geometry) {
	context.ClearError();
	double area = 0;
	if (!context.Api().area(context.Handle(), geometry.Get(), &area)) {
		context.Fail("could not compute the area");
	}
	return area;
}

std::optional<double> Distance(GeosContext &context, const Geometry &a, const Geometry &b) {
	if (IsEmpty(context, a) || IsEmpty(context, b)) {
		return std::nullopt;
	}
	context.ClearError();
	double distance = 0;
	if (!context.Api().distance(context.Handle(), a.Get(), b.Get(), &distance)) {
		context.Fail("could not compute the distance");
	}
	return distance;
}

bool Intersects(GeosContext &context, const Geometry &a, const Geometry &b) {
	return Test(context, context.Api().intersects, a, b, "could not test the intersection");
}

bool Contains(GeosContext &context, const Geometry &container, const Geometry &contained) {
	return Test(context, context.Api().contains, container, contained, "could not test containment");
}

bool Equals(GeosContext &context, const Geometry &a, const Geometry &b) {
	return Test(context, context.Api().equals, a, b, "could not test equality");
}

Geometry Centroid(GeosContext &context, const Geometry &geometry) {
	context.ClearError();
	return context.Adopt(context.Api().centroid(context.Handle(), geometry.Get()), "could not compute the centroid");
}

Geometry Boundary(GeosContext &context, const Geometry &geometry) {
	context.ClearError();
	return context.Adopt(context.Api().boundary(context.Handle(), geometry.Get()), "could not compute the boundary");
}

Geometry Buffer(GeosContext &context, const Geometry &geometry, double distance) {
	// Checked before the call, so NaN and infinity never reach GEOS; zero and negative distances
	// pass.
	if (!std::isfinite(distance)) {
		throw GeosError("the buffer distance must be a finite number");
	}
	context.ClearError();
	return context.Adopt(context.Api().buffer(context.Handle(), geometry.Get(), distance, kBufferQuadrantSegments),
	                     "could not compute the buffer");
}

} // namespace geo
} // namespace vesk
