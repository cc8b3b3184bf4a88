/*
 * Loads the GEOS C library at run time and wraps it in objects that own what it hands out.
 * GeosContext::ForThread finds or makes the calling thread's context, and GeosLibrary::Load
 * supplies its function table from a process-wide map guarded by a mutex. A context then turns WKB
 * into Geometry objects and back with no lock, since its handle, reader and writer belong to one
 * thread. Errors arrive through OnError, which stores the text; Fail throws it, so ClearError has
 * to run before each GEOS call whose failure is reported.
 */
#include "geo/geos_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace vesk {
namespace geo {

namespace {

// WKB settings of the writer: little-endian byte order, ISO type codes, up to X, Y, Z and M.
constexpr int kWkbLittleEndian = 1;
constexpr int kWkbIsoFlavor = 2;
constexpr int kWkbAllDimensions = 4;
// Oldest GEOS whose WKB writer keeps M values.
constexpr int kMinMajor = 3;
constexpr int kMinMinor = 12;

// The pointer type is deduced from the slot, so the declaration in GeosApi must match the GEOS C
// signature; dlsym gives only an address.
template <typename Fn>
void Resolve(void *handle, const std::string &path, const char *symbol, Fn &slot) {
	void *address = dlsym(handle, symbol);
	if (!address) {
		throw GeosError("the library " + path + " is not the GEOS C library (it has no function " + symbol + ")");
	}
	slot = reinterpret_cast<Fn>(address);
}

// Everything is resolved up front, so a library that lacks one function fails at load and not in
// the middle of a query.
void ResolveAll(void *handle, const std::string &path, GeosApi &api) {
	Resolve(handle, path, "GEOSversion", api.version);
	Resolve(handle, path, "GEOS_init_r", api.init);
	Resolve(handle, path, "GEOS_finish_r", api.finish);
	Resolve(handle, path, "GEOSContext_setErrorMessageHandler_r", api.set_error_handler);
	Resolve(handle, path, "GEOSFree_r", api.free_buffer);
	Resolve(handle, path, "GEOSGeom_destroy_r", api.geom_destroy);
	Resolve(handle, path, "GEOSWKBReader_create_r", api.wkb_reader_create);
	Resolve(handle, path, "GEOSWKBReader_destroy_r", api.wkb_reader_destroy);
	Resolve(handle, path, "GEOSWKBReader_read_r", api.wkb_reader_read);
	Resolve(handle, path, "GEOSWKBWriter_create_r", api.wkb_writer_create);
	Resolve(handle, path, "GEOSWKBWriter_destroy_r", api.wkb_writer_destroy);
	Resolve(handle, path, "GEOSWKBWriter_setOutputDimension_r", api.wkb_writer_set_output_dimension);
	Resolve(handle, path, "GEOSWKBWriter_setByteOrder_r", api.wkb_writer_set_byte_order);
	Resolve(handle, path, "GEOSWKBWriter_setFlavor_r", api.wkb_writer_set_flavor);
	Resolve(handle, path, "GEOSWKBWriter_write_r", api.wkb_writer_write);
	Resolve(handle, path, "GEOSisEmpty_r", api.is_empty);
	Resolve(handle, path, "GEOSGeomTypeId_r", api.type_id);
	Resolve(handle, path, "GEOSGeomGetX_r", api.get_x);
	Resolve(handle, path, "GEOSGeomGetY_r", api.get_y);
	Resolve(handle, path, "GEOSArea_r", api.area);
	Resolve(handle, path, "GEOSDistance_r", api.distance);
	Resolve(handle, path, "GEOSIntersects_r", api.intersects);
	Resolve(handle, path, "GEOSContains_r", api.contains);
	Resolve(handle, path, "GEOSEquals_r", api.equals);
	Resolve(handle, path, "GEOSGetCentroid_r", api.centroid);
	Resolve(handle, path, "GEOSBoundary_r", api.boundary);
	Resolve(handle, path, "GEOSBuffer_r", api.buffer);
}

// GEOS version text such as "3.14.1-CAPI-1.20.5".
void CheckVersion(const std::string &path, const char *version) {
	int major = 0;
	int minor = 0;
	if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2) {
		throw GeosError("the GEOS library " + path + " reports no version");
	}
	// 3.11 is refused, 3.12 passes, and 4.0 passes because the minor number counts only when the
	// major one is 3.
	if (major < kMinMajor || (major == kMinMajor && minor < kMinMinor)) {
		throw GeosError("the GEOS library " + path + " is version " + version + "; the geometry functions need " +
		                std::to_string(kMinMajor) + "." + std::to_string(kMinMinor) + " or later");
	}
}

// The position in the table is the GEOS type id, so the order must not change: 0 is Point, 7 is
// GeometryCollection.
const char *const kKindNames[] = {"Point",         "LineString",      "LinearRing",   "Polygon",
                                  "MultiPoint",    "MultiLineString", "MultiPolygon", "GeometryCollection",
                                  "CircularString", "CompoundCurve",  "CurvePolygon", "MultiCurve",
                                  "MultiSurface"};

struct LoadedLibraries {
	std::mutex mutex;
	std::map<std::string, std::unique_ptr<GeosLibrary>> by_path;
};

LoadedLibraries &Loaded() {
	// Never destroyed: thread contexts may still be finished after static destruction has begun.
	static auto *loaded = new LoadedLibraries();
	return *loaded;
}

} // namespace

std::string KindName(int kind) {
	if (kind >= 0 && kind < static_cast<int>(sizeof(kKindNames) / sizeof(kKindNames[0]))) {
		return kKindNames[kind];
	}
	return "geometry of GEOS type " + std::to_string(kind);
}

const GeosLibrary &GeosLibrary::Load(const std::string &path) {
	if (path.empty()) {
		throw GeosError("the geometry functions need the GEOS library, and no path to it is set "
		                "(SET vesk_geos_library_path to the libgeos_c library file)");
	}
	auto &loaded = Loaded();
	// Held across the whole load, so threads that ask for the same path at once get one library
	// between them.
	std::lock_guard<std::mutex> guard(loaded.mutex);
	auto found = loaded.by_path.find(path);
	if (found != loaded.by_path.end()) {
		// Entries are never removed and the map holds pointers, so this reference stays valid for
		// as long as the process runs.
		return *found->second;
	}
	// RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
	// library's symbols out of the lookup of libraries loaded later.
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		const char *reason = dlerror();
		throw GeosError("could not load the GEOS library " + path + ": " + (reason ? reason : "unknown reason"));
	}
	std::unique_ptr<GeosLibrary> library(new GeosLibrary());
	library->path_ = path;
	try {
		ResolveAll(handle, path, library->api_);
		CheckVersion(path, library->api_.version());
	} catch (...) {
		// Nothing has been stored in the map yet, so a later call with this path tries the load
		// again.
		dlclose(handle);
		throw;
	}
	// The handle stays open for the life of the process: thread contexts hold its functions.
	auto &kept = loaded.by_path[path];
	kept = std::move(library);
	return *kept;
}

// The context must still be alive here, as GEOS needs its handle to destroy the geometry.
Geometry::~Geometry() {
	if (geom_) {
		context_->Api().geom_destroy(context_->Handle(), geom_);
	}
}

GeosContext &GeosContext::ForThread(const std::string &path) {
	// One entry per path the thread has used; contexts are held by pointer so that references
	// already given out survive growth of the vector.
	thread_local std::vector<std::unique_ptr<GeosContext>> contexts;
	for (auto &context : contexts) {
		if (context->Library().Path() == path) {
			return *context;
		}
	}
	contexts.push_back(std::make_unique<GeosContext>(GeosLibrary::Load(path)));
	return *contexts.back();
}

GeosContext::GeosContext(const GeosLibrary &library) : library_(&library), api_(&library.Api()) {
	handle_ = api_->init();
	if (!handle_) {
		throw GeosError("GEOS could not start a context");
	}
	// Set before the reader and writer are made so that their failures leave a reason. GEOS keeps
	// `this`, so the context must stay at one address.
	api_->set_error_handler(handle_, &GeosContext::OnError, this);
	reader_ = api_->wkb_reader_create(handle_);
	writer_ = api_->wkb_writer_create(handle_);
	if (!reader_ || !writer_) {
		// The destructor does not run when a constructor throws, so Finish is called by hand.
		std::string reason = last_error_;
		Finish();
		throw GeosError("GEOS could not make its WKB reader and writer: " + reason);
	}
	api_->wkb_writer_set_byte_order(handle_, writer_, kWkbLittleEndian);
	api_->wkb_writer_set_flavor(handle_, writer_, kWkbIsoFlavor);
	api_->wkb_writer_set_output_dimension(handle_, writer_, kWkbAllDimensions);
}

GeosContext::~GeosContext() {
	Finish();
}

// The reader and writer go first because destroying them needs the handle.
void GeosContext::Finish() {
	if (reader_) {
		api_->wkb_reader_destroy(handle_, reader_);
		reader_ = nullptr;
	}
	if (writer_) {
		api_->wkb_writer_destroy(handle_, writer_);
		writer_ = nullptr;
	}
	if (handle_) {
		api_->finish(handle_);
		handle_ = nullptr;
	}
}

void GeosContext::OnError(const char *message, void *user_data) {
	// Called by GEOS on the thread that made the failing call; it never throws.
	try {
		auto *context = static_cast<GeosContext *>(user_data);
		std::string text = message ? message : "";
		while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
			text.pop_back();
		}
		context->last_error_ = std::move(text);
	} catch (...) {
	}
}

void GeosContext::Fail(const char *operation) const {
	throw GeosError(std::string(operation) + ": " + (last_error_.empty() ? "GEOS gave no reason" : last_error_));
}

Geometry GeosContext::ReadWkb(std::string_view wkb) {
	ClearError();
	GeosGeom *geom =
	    api_->wkb_reader_read(handle_, reader_, reinterpret_cast<const unsigned char *>(wkb.data()), wkb.size());
	// Adopt owns the geometry before its kind is checked, so a refused curved geometry is still
	// destroyed.
	Geometry geometry = Adopt(geom, "not a valid WKB geometry");
	int kind = KindOf(geometry);
	if (kind > kLastLinearKind) {
		throw GeosError("not a valid WKB geometry: curved geometries (" + KindName(kind) + ") are not supported");
	}
	return geometry;
}

int GeosContext::KindOf(const Geometry &geometry) {
	ClearError();
	int kind = api_->type_id(handle_, geometry.Get());
	if (kind < 0) {
		Fail("could not read the geometry's kind");
	}
	return kind;
}

Geometry GeosContext::Adopt(GeosGeom *geom, const char *operation) {
	if (!geom) {
		Fail(operation);
	}
	return Geometry(*this, geom);
}

std::string GeosContext::WriteWkb(const Geometry &geometry) {
	ClearError();
	size_t size = 0;
	unsigned char *bytes = api_->wkb_writer_write(handle_, writer_, geometry.Get(), &size);
	if (!bytes) {
		Fail("could not write WKB");
	}
	// GEOS allocated the buffer, so GEOS must free it; the owner does so even if making the string
	// throws.
	auto release = [this](unsigned char *p) { api_->free_buffer(handle_, p); };
	std::unique_ptr<unsigned char, decltype(release)> owned(bytes, release);
	return std::string(reinterpret_cast<const char *>(owned.get()), size);
}

} // namespace geo
} // namespace vesk
