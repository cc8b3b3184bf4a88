// Checks of the GEOS layer on its own, without DuckDB: loading, per-thread contexts, the
// operations, and refusals. Run with the path of a libgeos_c; without one it is skipped.
#include "geo/geometry_ops.hpp"
#include "test_check.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vesk::geo;

namespace {

constexpr int kSkipped = 77;

void Put32(std::string &out, uint32_t v) {
	for (int i = 0; i < 4; i++) {
		out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
	}
}

void PutDouble(std::string &out, double d) {
	uint64_t bits;
	std::memcpy(&bits, &d, sizeof bits);
	for (int i = 0; i < 8; i++) {
		out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
	}
}

using Ring = std::vector<std::pair<double, double>>;

// Little-endian WKB of a polygon with the given rings, written as they are (closed or not).
std::string PolygonWkb(const std::vector<Ring> &rings) {
	std::string out(1, '\x01');
	Put32(out, 3);
	Put32(out, static_cast<uint32_t>(rings.size()));
	for (auto &ring : rings) {
		Put32(out, static_cast<uint32_t>(ring.size()));
		for (auto &p : ring) {
			PutDouble(out, p.first);
			PutDouble(out, p.second);
		}
	}
	return out;
}

std::string LineWkb(const Ring &points) {
	std::string out(1, '\x01');
	Put32(out, 2);
	Put32(out, static_cast<uint32_t>(points.size()));
	for (auto &p : points) {
		PutDouble(out, p.first);
		PutDouble(out, p.second);
	}
	return out;
}

Ring Square(double x0, double y0, double side) {
	return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}, {x0, y0}};
}

// The message of the GeosError `action` throws, or "" when it throws none.
std::string ErrorOf(const std::function<void()> &action) {
	try {
		action();
	} catch (const GeosError &e) {
		return e.what();
	}
	return "";
}

bool Contains(const std::string &text, const std::string &part) {
	return text.find(part) != std::string::npos;
}

void CheckLoading(const std::string &path) {
	CHECK(Contains(ErrorOf([] { GeosLibrary::Load(""); }), "no path to it is set"));
	std::string missing = ErrorOf([] { GeosLibrary::Load("/nonexistent/libgeos_c.so.1"); });
	CHECK(Contains(missing, "could not load the GEOS library /nonexistent/libgeos_c.so.1"));
	// A real shared library that is not GEOS: named, and the program goes on.
	std::string not_geos = ErrorOf([] { GeosLibrary::Load("libm.so.6"); });
	CHECK(Contains(not_geos, "is not the GEOS C library"));
	// Loading twice gives the one library.
	CHECK(&GeosLibrary::Load(path) == &GeosLibrary::Load(path));
}

void CheckOperations(const std::string &path) {
	GeosContext &c = GeosContext::ForThread(path);
	CHECK(&c == &GeosContext::ForThread(path));

	std::string point = PointWkb(1.5, -2.0);
	CHECK(point.size() == 21);
	CHECK(point[0] == '\x01' && point[1] == '\x01' && point[2] == 0 && point[3] == 0 && point[4] == 0);
	Geometry p = c.ReadWkb(point);
	CHECK(IsPoint(c, p));
	CHECK(PointX(c, p) == 1.5);
	CHECK(PointY(c, p) == -2.0);
	// Written back, the point's WKB is the same bytes.
	CHECK(c.WriteWkb(p) == point);

	// The NaN point is DuckDB's POINT EMPTY: no coordinate, no distance.
	Geometry empty = c.ReadWkb(PointWkb(NAN, NAN));
	CHECK(!PointX(c, empty).has_value());
	CHECK(!Distance(c, empty, p).has_value());

	// A 4 x 4 square with a 2 x 2 hole.
	Geometry holed = c.ReadWkb(PolygonWkb({Square(0, 0, 4), Square(1, 1, 2)}));
	CHECK(Area(c, holed) == 12.0);
	CHECK(KindNameOf(c, holed) == "Polygon");
	CHECK(Contains(ErrorOf([&] { PointX(c, holed); }), "expects a Point, not a Polygon"));
	Geometry inside_hole = c.ReadWkb(PointWkb(2, 2));
	Geometry inside = c.ReadWkb(PointWkb(0.5, 0.5));
	CHECK(!Intersects(c, holed, inside_hole));
	CHECK(Intersects(c, holed, inside));
	CHECK(Contains(c, holed, inside));
	CHECK(!Contains(c, inside, holed));
	CHECK(*Distance(c, holed, c.ReadWkb(PointWkb(7, 0))) == 3.0);
	CHECK(*Distance(c, holed, inside_hole) == 1.0);

	Geometry center = Centroid(c, holed);
	CHECK(PointX(c, center) == 2.0 && PointY(c, center) == 2.0);
	Geometry rim = Boundary(c, holed);
	CHECK(KindNameOf(c, rim) == "MultiLineString");

	// Equality is topological: the same line drawn the other way round.
	Geometry forward = c.ReadWkb(LineWkb({{0, 0}, {1, 1}, {2, 2}}));
	Geometry backward = c.ReadWkb(LineWkb({{2, 2}, {0, 0}}));
	CHECK(Equals(c, forward, backward));
	CHECK(!Equals(c, forward, c.ReadWkb(LineWkb({{0, 0}, {1, 1}}))));

	Geometry disc = Buffer(c, p, 1.0);
	double area = Area(c, disc);
	CHECK(area > 3.1 && area < M_PI);
	CHECK(Area(c, Buffer(c, holed, -5.0)) == 0.0);
	CHECK(Contains(ErrorOf([&] { Buffer(c, p, INFINITY); }), "finite"));
	CHECK(Contains(ErrorOf([&] { Buffer(c, p, NAN); }), "finite"));
}

void CheckRefusals(const std::string &path) {
	GeosContext &c = GeosContext::ForThread(path);
	const std::string truncated = PointWkb(1, 2).substr(0, 12);
	CHECK(Contains(ErrorOf([&] { c.ReadWkb(truncated); }), "not a valid WKB geometry"));
	CHECK(Contains(ErrorOf([&] { c.ReadWkb(""); }), "not a valid WKB geometry"));
	std::string unclosed = ErrorOf([&] { c.ReadWkb(PolygonWkb({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}})); });
	CHECK(Contains(unclosed, "closed"));
	// A ring count far beyond the bytes that follow.
	std::string huge(1, '\x01');
	Put32(huge, 3);
	Put32(huge, 0x7FFFFFFF);
	CHECK(!ErrorOf([&] { c.ReadWkb(huge); }).empty());
	// An unknown geometry type code.
	std::string unknown(1, '\x01');
	Put32(unknown, 99);
	CHECK(!ErrorOf([&] { c.ReadWkb(unknown); }).empty());
	// Curved kinds are refused when read: GEOS recurses without end on the boundary of a
	// MultiCurve. MULTICURVE ((0 0, 1 1)):
	std::string multicurve(1, '\x01');
	Put32(multicurve, 11);
	Put32(multicurve, 1);
	multicurve += LineWkb({{0, 0}, {1, 1}});
	CHECK(Contains(ErrorOf([&] { c.ReadWkb(multicurve); }),
	               "not a valid WKB geometry: curved geometries (MultiCurve) are not supported"));
	// Messages carry no trailing line break.
	CHECK(unclosed.back() != '\n');
	// The context still works after failures.
	CHECK(Area(c, c.ReadWkb(PolygonWkb({Square(0, 0, 3)}))) == 9.0);
}

// Threads each get a context of their own, finished when the thread ends.
void CheckThreads(const std::string &path) {
	std::vector<std::thread> threads;
	std::vector<double> totals(8, 0.0);
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&path, &totals, t] {
			GeosContext &c = GeosContext::ForThread(path);
			for (int i = 1; i <= 200; i++) {
				totals[t] += Area(c, c.ReadWkb(PolygonWkb({Square(t, i, i)})));
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	double expected = 0;
	for (int i = 1; i <= 200; i++) {
		expected += static_cast<double>(i) * i;
	}
	for (double total : totals) {
		CHECK(total == expected);
	}
}

} // namespace

int main(int argc, char **argv) {
	if (argc < 2 || argv[1][0] == '\0') {
		std::printf("SKIPPED: no GEOS library given (shapely not installed at configure time)\n");
		return kSkipped;
	}
	std::string path = argv[1];
	CheckLoading(path);
	CheckOperations(path);
	CheckRefusals(path);
	CheckThreads(path);
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
