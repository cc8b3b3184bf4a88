// Fuzz target of the GEOS layer: arbitrary bytes read as one or two WKB geometries, then every
// geometry operation on what was read.
//
// With libFuzzer:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I<src> geo_fuzz.cpp fuzz_common.cpp \
//       <geo sources> -ldl   (GEOS from VESK_GEOS_LIBRARY in the environment)
// Without libFuzzer (-DVESK_FUZZ_STANDALONE), a seeded random-mutation driver:
//   ./geo_fuzz [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
//
// Besides crashes and leaks (GEOS objects the engine forgets to destroy), each input checks that a
// refusal is a GeosError (bytes GEOS refuses are called "not a valid WKB geometry"), that what the
// engine writes it reads back, that an area is never negative and that the intersection test is
// symmetric.
#include "fuzz_common.hpp"
#include "geo/geometry_ops.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vesk::fuzz::Die;
using vesk::geo::GeosContext;
using vesk::geo::GeosError;
using vesk::geo::Geometry;

const char *const kName = "geo_fuzz";
// Larger inputs are only read, not buffered: buffering is the slow operation.
constexpr size_t kBufferLimit = 4096;

#ifndef VESK_GEOS_LIBRARY
#define VESK_GEOS_LIBRARY ""
#endif

std::string GeosPath() {
	const char *from_environment = std::getenv("VESK_GEOS_LIBRARY");
	return from_environment && *from_environment ? from_environment : VESK_GEOS_LIBRARY;
}

// Runs `step`; a GeosError is an accepted refusal, anything else fails the run.
template <typename Step>
void Tolerate(std::string_view input, const char *what, Step step) {
	try {
		step();
	} catch (const GeosError &) {
	} catch (const std::exception &e) {
		Die(kName, what, input, e.what());
	}
}

std::optional<Geometry> Read(GeosContext &context, std::string_view input, std::string_view bytes) {
	try {
		return context.ReadWkb(bytes);
	} catch (const GeosError &e) {
		if (std::string(e.what()).find("not a valid WKB geometry") == std::string::npos) {
			Die(kName, "a refused read without the reason's prefix", input, e.what());
		}
	} catch (const std::exception &e) {
		Die(kName, "a read failed with an unexpected exception", input, e.what());
	}
	return std::nullopt;
}

// What the engine writes, it reads back.
void CheckRoundTrip(GeosContext &context, std::string_view input, const Geometry &geometry) {
	std::string written = context.WriteWkb(geometry);
	try {
		context.ReadWkb(written);
	} catch (const GeosError &e) {
		Die(kName, "written WKB does not read back", input, e.what());
	}
}

void CheckOne(GeosContext &context, std::string_view input, const Geometry &geometry) {
	Tolerate(input, "area", [&] {
		double area = vesk::geo::Area(context, geometry);
		if (area < 0) {
			Die(kName, "negative area", input, std::to_string(area));
		}
	});
	Tolerate(input, "coordinates", [&] {
		if (vesk::geo::IsPoint(context, geometry)) {
			vesk::geo::PointX(context, geometry);
			vesk::geo::PointY(context, geometry);
		}
	});
	Tolerate(input, "centroid", [&] { CheckRoundTrip(context, input, vesk::geo::Centroid(context, geometry)); });
	Tolerate(input, "boundary", [&] { CheckRoundTrip(context, input, vesk::geo::Boundary(context, geometry)); });
	if (input.size() <= kBufferLimit) {
		Tolerate(input, "buffer", [&] { CheckRoundTrip(context, input, vesk::geo::Buffer(context, geometry, 0.5)); });
	}
	Tolerate(input, "write", [&] { CheckRoundTrip(context, input, geometry); });
}

void CheckPair(GeosContext &context, std::string_view input, const Geometry &a, const Geometry &b) {
	Tolerate(input, "distance", [&] { vesk::geo::Distance(context, a, b); });
	Tolerate(input, "contains", [&] { vesk::geo::Contains(context, a, b); });
	Tolerate(input, "equals", [&] { vesk::geo::Equals(context, a, b); });
	Tolerate(input, "intersects", [&] {
		bool ab = vesk::geo::Intersects(context, a, b);
		bool ba = vesk::geo::Intersects(context, b, a);
		if (ab != ba) {
			Die(kName, "intersects is not symmetric", input, ab ? "a-b only" : "b-a only");
		}
	});
}

// The first byte splits the rest into two WKB texts.
bool Check(GeosContext &context, std::string_view input) {
	if (input.empty()) {
		return false;
	}
	std::string_view rest = input.substr(1);
	size_t split = rest.empty() ? 0 : static_cast<unsigned char>(input[0]) % (rest.size() + 1);
	auto first = Read(context, input, rest);
	auto a = Read(context, input, rest.substr(0, split));
	auto b = Read(context, input, rest.substr(split));
	for (auto *geometry : {&first, &a, &b}) {
		if (*geometry) {
			CheckOne(context, input, **geometry);
		}
	}
	if (a && b) {
		CheckPair(context, input, *a, *b);
	}
	return first.has_value() || a.has_value() || b.has_value();
}

GeosContext *Context() {
	static GeosContext *context = [] () -> GeosContext * {
		try {
			return &GeosContext::ForThread(GeosPath());
		} catch (const GeosError &e) {
			std::fprintf(stderr, "%s: %s\n", kName, e.what());
			return nullptr;
		}
	}();
	return context;
}

std::string FromHex(const char *hex) {
	std::string out;
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
		out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (GeosContext *context = Context()) {
		Check(*context, std::string_view(reinterpret_cast<const char *>(data), size));
	}
	return 0;
}

#ifdef VESK_FUZZ_STANDALONE

int main(int argc, char **argv) {
	if (GeosPath().empty()) {
		std::printf("SKIPPED: no GEOS library given (shapely not installed at configure time)\n");
		return 77;
	}
	if (!Context()) {
		return EXIT_FAILURE;
	}
	vesk::fuzz::StandaloneTarget target;
	target.name = kName;
	// A split byte, then WKB: POINT (1 2), POINT EMPTY, LINESTRING (0 0, 4 4, 5 1), a square with a
	// square hole, a MULTIPOLYGON of two triangles, a GEOMETRYCOLLECTION, POINT ZM (1 2 3 4), and
	// a MULTIPOINT followed by a POINT.
	for (const char *hex : {
	         "150101000000000000000000F03F0000000000000040",
	         "000101000000000000000000F87F000000000000F87F",
	         "0001020000000300000000000000000000000000000000000000000000000000104000000000000010400000000000001440"
	         "000000000000F03F",
	         "0001030000000200000005000000000000000000000000000000000000000000000000001040000000000000000000000000"
	         "000010400000000000001040000000000000000000000000000010400000000000000000000000000000000005000000000000"
	         "000000F03F000000000000F03F0000000000000840000000000000F03F00000000000008400000000000000840000000000000"
	         "F03F0000000000000840000000000000F03F000000000000F03F",
	         "000106000000020000000103000000010000000400000000000000000000000000000000000000000000000000F03F000000"
	         "0000000000000000000000F03F000000000000F03F0000000000000000000000000000000001030000000100000004000000"
	         "000000000000144000000000000014400000000000001C4000000000000014400000000000001C400000000000001C400000"
	         "0000000014400000000000001440",
	         "000107000000020000000101000000000000000000F03F000000000000F03F0102000000020000000000000000000000000000"
	         "0000000000000000000000F03F0000000000000000",
	         "0001B90B0000000000000000F03F000000000000004000000000000008400000000000001040",
	         "3301040000000200000001010000000000000000000000000000000000000001010000000000000000000840000000000000"
	         "F03F0101000000000000000000F03F0000000000000040",
	     }) {
		target.seeds.push_back(FromHex(hex));
	}
	target.check = [](std::string_view input) { return Check(*Context(), input); };
	return vesk::fuzz::RunStandalone(argc, argv, target);
}

#endif
