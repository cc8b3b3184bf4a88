// GEOS, the geometry library behind the engine's st_* functions, loaded at run time from a path
// (the library hands over the copy that ships with the shapely package). Plain C++17: nothing
// here touches DuckDB, so it is unit-tested on its own.
//
// Only GEOS's reentrant C functions are used: each thread gets a context of its own, with its
// own WKB reader and writer, and GEOS reports an error to that context's message handler. The
// declarations below are the engine's own; the loaded library is never unloaded.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {
namespace geo {

// Opaque GEOS objects: the engine only ever holds pointers to them.
struct GeosHandle;
struct GeosGeom;
struct GeosWkbReader;
struct GeosWkbWriter;

using GeosMessageHandler = void (*)(const char *message, void *user_data);

// The GEOS C functions the engine calls, resolved from the loaded library.
struct GeosApi {
	const char *(*version)();
	GeosHandle *(*init)();
	void (*finish)(GeosHandle *);
	GeosMessageHandler (*set_error_handler)(GeosHandle *, GeosMessageHandler, void *);
	void (*free_buffer)(GeosHandle *, void *);
	void (*geom_destroy)(GeosHandle *, GeosGeom *);

	GeosWkbReader *(*wkb_reader_create)(GeosHandle *);
	void (*wkb_reader_destroy)(GeosHandle *, GeosWkbReader *);
	GeosGeom *(*wkb_reader_read)(GeosHandle *, GeosWkbReader *, const unsigned char *, size_t);
	GeosWkbWriter *(*wkb_writer_create)(GeosHandle *);
	void (*wkb_writer_destroy)(GeosHandle *, GeosWkbWriter *);
	void (*wkb_writer_set_output_dimension)(GeosHandle *, GeosWkbWriter *, int);
	void (*wkb_writer_set_byte_order)(GeosHandle *, GeosWkbWriter *, int);
	void (*wkb_writer_set_flavor)(GeosHandle *, GeosWkbWriter *, int);
	unsigned char *(*wkb_writer_write)(GeosHandle *, GeosWkbWriter *, const GeosGeom *, size_t *);

	char (*is_empty)(GeosHandle *, const GeosGeom *);
	int (*type_id)(GeosHandle *, const GeosGeom *);
	int (*get_x)(GeosHandle *, const GeosGeom *, double *);
	int (*get_y)(GeosHandle *, const GeosGeom *, double *);
	int (*area)(GeosHandle *, const GeosGeom *, double *);
	int (*distance)(GeosHandle *, const GeosGeom *, const GeosGeom *, double *);
	char (*intersects)(GeosHandle *, const GeosGeom *, const GeosGeom *);
	char (*contains)(GeosHandle *, const GeosGeom *, const GeosGeom *);
	char (*equals)(GeosHandle *, const GeosGeom *, const GeosGeom *);
	GeosGeom *(*centroid)(GeosHandle *, const GeosGeom *);
	GeosGeom *(*boundary)(GeosHandle *, const GeosGeom *);
	GeosGeom *(*buffer)(GeosHandle *, const GeosGeom *, double, int);
};

// A failure of GEOS or of loading it; the message says what went wrong.
class GeosError : public std::runtime_error {
public:
	explicit GeosError(const std::string &message) : std::runtime_error(message) {
	}
};

// One loaded copy of the GEOS C library. Loaded once per path for the life of the process.
class GeosLibrary {
public:
	// The library at `path`, loaded on first use. Throws GeosError when `path` is empty, cannot be
	// loaded, lacks a function the engine needs or is older than GEOS 3.12.
	static const GeosLibrary &Load(const std::string &path);

	const GeosApi &Api() const {
		return api_;
	}
	const std::string &Path() const {
		return path_;
	}

private:
	GeosLibrary() = default;
	std::string path_;
	GeosApi api_ {};
};

class GeosContext;

// GEOS's kinds of geometry, by type id: the seven linear kinds of DuckDB's GEOMETRY (Point 0 to
// GeometryCollection 7), then the curved kinds, which the engine refuses.
constexpr int kPointKind = 0;
constexpr int kLastLinearKind = 7;
// "Point", "LineString", ...; an unknown id is named by its number.
std::string KindName(int kind);

// A geometry owned by the context that made it; destroyed with it.
class Geometry {
public:
	Geometry(GeosContext &context, GeosGeom *geom) : context_(&context), geom_(geom) {
	}
	Geometry(Geometry &&other) noexcept : context_(other.context_), geom_(other.geom_) {
		other.geom_ = nullptr;
	}
	Geometry(const Geometry &) = delete;
	Geometry &operator=(const Geometry &) = delete;
	Geometry &operator=(Geometry &&) = delete;
	~Geometry();

	const GeosGeom *Get() const {
		return geom_;
	}

private:
	GeosContext *context_;
	GeosGeom *geom_;
};

// The calling thread's GEOS context for one library: GEOS's handle, a WKB reader and a WKB writer
// (little-endian ISO WKB with Z and M kept, the form DuckDB's GEOMETRY holds).
class GeosContext {
public:
	// The calling thread's context for the library at `path`, made on first use and finished
	// when the thread ends. Throws GeosError as GeosLibrary::Load does.
	static GeosContext &ForThread(const std::string &path);

	explicit GeosContext(const GeosLibrary &library);
	~GeosContext();
	GeosContext(const GeosContext &) = delete;
	GeosContext &operator=(const GeosContext &) = delete;

	const GeosApi &Api() const {
		return *api_;
	}
	GeosHandle *Handle() const {
		return handle_;
	}
	const GeosLibrary &Library() const {
		return *library_;
	}

	// Reads WKB; throws GeosError with GEOS's reason when the bytes are not a geometry GEOS accepts,
	// or are a curved geometry (GEOS fails on some of those by recursing without end).
	Geometry ReadWkb(std::string_view wkb);
	// The type id of a geometry (kPointKind, ...).
	int KindOf(const Geometry &geometry);
	// Writes a geometry as WKB.
	std::string WriteWkb(const Geometry &geometry);
	// Takes ownership of a geometry a GEOS call returned; a null result throws what GEOS reported.
	Geometry Adopt(GeosGeom *geom, const char *operation);

	// Clears the last error before a GEOS call.
	void ClearError() {
		last_error_.clear();
	}
	// Throws the error GEOS reported during the last call of `operation`.
	[[noreturn]] void Fail(const char *operation) const;

private:
	static void OnError(const char *message, void *user_data);
	// Destroys the reader, the writer and the handle (each once).
	void Finish();

	const GeosLibrary *library_;
	const GeosApi *api_;
	GeosHandle *handle_ = nullptr;
	GeosWkbReader *reader_ = nullptr;
	GeosWkbWriter *writer_ = nullptr;
	std::string last_error_;
};

} // namespace geo
} // namespace vesk
