/*
 * Builds the SQL st_* functions and hands each to the engine's function registry. Spec wraps a
 * short GEOS body in OnGeos, which settles NULL, picks the thread's context and turns GEOS errors
 * into SQL errors; the body then reads its arguments with ReadArg, calls one geometry operation
 * and returns a number, a boolean or fresh WKB. st_point is the exception: it needs no context, so
 * it fills in its own spec and does its own NULL check.
 */
#include "geo/geo_functions.hpp"

#include "runtime/scalar_function.hpp"
#include "geo/geometry_ops.hpp"

namespace vesk {
namespace geo {

namespace {

using GeosBody = std::function<ScalarValue(GeosContext &, const RowArgs &)>;

// A row callback over GEOS: NULL when any argument is NULL, otherwise `body` on the calling
// thread's GEOS context; a GEOS failure becomes an error naming the function.
RowCallback OnGeos(const std::string &name, GeosBody body) {
	return [name, body](const CallContext &call, const RowArgs &args) -> ScalarValue {
		// NULL is settled before the context is asked for, so a row with a NULL argument gives
		// NULL even when no GEOS path is set.
		for (size_t i = 0; i < args.Count(); i++) {
			if (args.IsNull(i)) {
				return std::monostate();
			}
		}
		try {
			// ForThread sits inside the try because loading the library can throw GeosError too; a
			// failed load is then reported under the SQL function's name.
			return body(GeosContext::ForThread(call.settings.geos_library_path), args);
		} catch (const GeosError &e) {
			throw Error(name + ": " + e.what());
		}
	};
}

// The geometry of argument `index`; WKB that GEOS refuses is an error naming the argument.
Geometry ReadArg(GeosContext &context, const RowArgs &args, size_t index) {
	std::string_view bytes = args.GeometryBytes(index);
	try {
		return context.ReadWkb(bytes);
	} catch (const GeosError &e) {
		args.Fail(index, std::string("is ") + e.what());
	}
}

// The point of argument `index`; any other kind of geometry is an error naming the argument.
Geometry ReadPointArg(GeosContext &context, const RowArgs &args, size_t index) {
	Geometry geometry = ReadArg(context, args, index);
	// The kind is checked here, ahead of PointX and PointY, so that the error can name the
	// argument; their own check knows only the geometry.
	if (!IsPoint(context, geometry)) {
		args.Fail(index, "is a " + KindNameOf(context, geometry) + ", not a Point");
	}
	return geometry;
}

// nullopt becomes SQL NULL, which is how st_x of an empty point and st_distance to an empty
// geometry come out.
ScalarValue Optional(const std::optional<double> &value) {
	if (!value) {
		return std::monostate();
	}
	return *value;
}

ScalarFunctionSpec Spec(std::string name, std::vector<std::pair<std::string, SqlType>> parameters, SqlType result,
                        GeosBody body) {
	ScalarFunctionSpec spec;
	// OnGeos copies the name into its callback, so this must come before the name is moved into
	// the spec.
	spec.callback = OnGeos(name, std::move(body));
	spec.name = std::move(name);
	spec.parameters = std::move(parameters);
	spec.return_type = result;
	// GEOS needs none of the engine's connections.
	spec.usable_after_release = true;
	spec.pure = true;
	return spec;
}

const std::pair<std::string, SqlType> kGeom {"geom", SqlType::Geometry};
const std::pair<std::string, SqlType> kGeom1 {"geom1", SqlType::Geometry};
const std::pair<std::string, SqlType> kGeom2 {"geom2", SqlType::Geometry};

} // namespace

void RegisterGeoFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	// st_point needs no GEOS: it writes the WKB of the point itself.
	ScalarFunctionSpec point;
	point.name = "st_point";
	point.parameters = {{"x", SqlType::Double}, {"y", SqlType::Double}};
	point.return_type = SqlType::Geometry;
	point.usable_after_release = true;
	point.pure = true;
	point.callback = [](const CallContext &, const RowArgs &args) -> ScalarValue {
		if (args.IsNull(0) || args.IsNull(1)) {
			return std::monostate();
		}
		return PointWkb(args.Double(0), args.Double(1));
	};

	std::vector<ScalarFunctionSpec> specs;
	specs.push_back(std::move(point));
	specs.push_back(Spec("st_x", {kGeom}, SqlType::Double, [](GeosContext &c, const RowArgs &args) {
		return Optional(PointX(c, ReadPointArg(c, args, 0)));
	}));
	specs.push_back(Spec("st_y", {kGeom}, SqlType::Double, [](GeosContext &c, const RowArgs &args) {
		return Optional(PointY(c, ReadPointArg(c, args, 0)));
	}));
	specs.push_back(Spec("st_area", {kGeom}, SqlType::Double, [](GeosContext &c, const RowArgs &args) {
		return ScalarValue(Area(c, ReadArg(c, args, 0)));
	}));
	specs.push_back(Spec("st_distance", {kGeom1, kGeom2}, SqlType::Double, [](GeosContext &c, const RowArgs &args) {
		return Optional(Distance(c, ReadArg(c, args, 0), ReadArg(c, args, 1)));
	}));
	specs.push_back(Spec("st_intersects", {kGeom1, kGeom2}, SqlType::Boolean, [](GeosContext &c, const RowArgs &args) {
		return ScalarValue(Intersects(c, ReadArg(c, args, 0), ReadArg(c, args, 1)));
	}));
	specs.push_back(Spec("st_contains", {kGeom1, kGeom2}, SqlType::Boolean, [](GeosContext &c, const RowArgs &args) {
		// The first argument is the container, so swapping the two reads would answer the opposite
		// question.
		return ScalarValue(Contains(c, ReadArg(c, args, 0), ReadArg(c, args, 1)));
	}));
	specs.push_back(Spec("st_equals", {kGeom1, kGeom2}, SqlType::Boolean, [](GeosContext &c, const RowArgs &args) {
		return ScalarValue(Equals(c, ReadArg(c, args, 0), ReadArg(c, args, 1)));
	}));
	specs.push_back(Spec("st_centroid", {kGeom}, SqlType::Geometry, [](GeosContext &c, const RowArgs &args) {
		// WriteWkb copies the result into a string before the temporary geometries are destroyed
		// at the end of the statement.
		return ScalarValue(c.WriteWkb(Centroid(c, ReadArg(c, args, 0))));
	}));
	specs.push_back(Spec("st_boundary", {kGeom}, SqlType::Geometry, [](GeosContext &c, const RowArgs &args) {
		return ScalarValue(c.WriteWkb(Boundary(c, ReadArg(c, args, 0))));
	}));
	specs.push_back(Spec("st_buffer", {kGeom, {"distance", SqlType::Double}}, SqlType::Geometry,
	                     [](GeosContext &c, const RowArgs &args) {
		                     return ScalarValue(c.WriteWkb(Buffer(c, ReadArg(c, args, 0), args.Double(1))));
	                     }));
	for (auto &spec : specs) {
		RegisterScalarFunction(con, db, std::move(spec));
	}
}

} // namespace geo
} // namespace vesk
