/*
 * Opens an ONNX Runtime library with dlopen, keeps one runtime per path in a process-wide map, and
 * runs models through the runtime's function table. Load must come first: it supplies the table
 * and the environment that a session is built from, and the session then serves repeated Run
 * calls. Calls that return a status pass through Check, so a failure surfaces as OnnxError.
 * Runtime objects are raw pointers released by hand or by small guard structs, which makes the
 * order of creation and release matter.
 */
#include "ml/onnx_runtime.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace vesk {
namespace ml {

// The runtime's API table: function pointers only, each at a fixed slot. The engine reads the
// slots it uses by position and casts them to the signatures below.
struct OrtApiTable {
	// Points into memory of the loaded library, so it stays valid only while that library remains
	// open.
	void *const *slots;
};

namespace {

// The API version the engine asks for: every slot it calls exists from this version on.
constexpr uint32_t kApiVersion = 16;

// Slots of the API table (0-based).
enum Slot : size_t {
	// The cast in At hides a wrong position from the compiler: a mistaken number would call some
	// other function with the wrong arguments.
	kGetErrorMessage = 2,
	kCreateEnv = 3,
	kDisableTelemetryEvents = 6,
	kCreateSession = 7,
	kRun = 9,
	kCreateSessionOptions = 10,
	kSetSessionGraphOptimizationLevel = 23,
	kSetIntraOpNumThreads = 24,
	kSetInterOpNumThreads = 25,
	kSessionGetInputCount = 30,
	kSessionGetOutputCount = 31,
	kSessionGetInputName = 36,
	kSessionGetOutputName = 37,
	kCreateTensorWithDataAsOrtValue = 49,
	kGetTensorMutableData = 51,
	kGetTensorElementType = 60,
	kGetDimensionsCount = 61,
	kGetDimensions = 62,
	kGetTensorTypeAndShape = 65,
	kCreateCpuMemoryInfo = 69,
	kAllocatorFree = 76,
	kGetAllocatorWithDefaultOptions = 78,
	kReleaseStatus = 93,
	kReleaseMemoryInfo = 94,
	kReleaseSession = 95,
	kReleaseValue = 96,
	kReleaseTensorTypeAndShapeInfo = 99,
	kReleaseSessionOptions = 100,
};

// Tensor element types and other enumeration values of the runtime.
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kLoggingError = 3;
constexpr int kOptimizeAll = 99;
constexpr int kArenaAllocator = 1;
constexpr int kDefaultMemory = 0;

using Status = void *;

// Mirrors the struct that the library's entry point returns; the order of the two pointers is
// binary layout and must not change.
struct OrtApiBase {
	const void *(*get_api)(uint32_t version);
	const char *(*get_version_string)();
};

// Nothing checks Fn against the slot, so each call site must spell out the exact C signature.
// At(api, kRun), for example, reads slots[9].
template <typename Fn>
Fn At(const OrtApiTable &api, Slot slot) {
	return reinterpret_cast<Fn>(api.slots[slot]);
}

// Throws the message of a failed status (and frees the status); does nothing on success.
void Check(const OrtApiTable &api, Status status, const std::string &what) {
	if (!status) {
		return;
	}
	// The message belongs to the status, so it is copied into a string before the status is
	// released.
	const char *message = At<const char *(*)(Status)>(api, kGetErrorMessage)(status);
	std::string text = message ? message : "unknown error";
	At<void (*)(Status)>(api, kReleaseStatus)(status);
	throw OnnxError("ONNX Runtime: " + what + ": " + text);
}

// Outcome of one load attempt. A set runtime means success; a null runtime means the attempt
// failed and error holds the message to repeat.
struct Loaded {
	std::unique_ptr<OnnxRuntime> runtime;
	std::unique_ptr<OrtApiTable> api;
	std::string error;
};

// Guards the map of loaded runtimes, including the whole of a first load, so two threads asking
// for the same path cannot both initialise it.
std::mutex &LoadMutex() {
	static std::mutex mutex;
	return mutex;
}

// Allocated once and never deleted, so runtimes stay usable even by sessions destroyed during
// static destruction at exit. Map nodes do not move, so references returned by Load survive later
// insertions.
std::map<std::string, Loaded> &LoadedRuntimes() {
	static auto *loaded = new std::map<std::string, Loaded>();
	return *loaded;
}

} // namespace

const OnnxRuntime &OnnxRuntime::Load(const std::string &path) {
	if (path.empty()) {
		throw OnnxError("ONNX Runtime is not available: no library path is set (vesk_onnxruntime_override_path); "
		                "install the onnxruntime package");
	}
	std::lock_guard<std::mutex> guard(LoadMutex());
	auto &loaded = LoadedRuntimes();
	auto found = loaded.find(path);
	if (found != loaded.end()) {
		// A failure is remembered: later calls for this path get the same message without another
		// attempt, even if a working library has since been put there.
		if (!found->second.runtime) {
			throw OnnxError(found->second.error);
		}
		return *found->second.runtime;
	}
	// Creates the entry before loading, so that the catch block below has somewhere to record the
	// error.
	Loaded &entry = loaded[path];
	try {
		// RTLD_NOW resolves undefined functions here, so a missing dependency fails at load and
		// not in a later call. RTLD_LOCAL keeps this copy's symbols from serving libraries loaded
		// afterwards.
		void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!handle) {
			const char *reason = dlerror();
			throw OnnxError("ONNX Runtime could not be loaded from " + path + ": " + (reason ? reason : "unknown"));
		}
		auto get_base = reinterpret_cast<const OrtApiBase *(*)()>(dlsym(handle, "OrtGetApiBase"));
		if (!get_base) {
			throw OnnxError("the library " + path + " is not ONNX Runtime (it has no function OrtGetApiBase)");
		}
		const OrtApiBase *base = get_base();
		const void *table = base ? base->get_api(kApiVersion) : nullptr;
		// Read before the table is tested, because the error for a null table quotes the version.
		std::string version = base && base->get_version_string() ? base->get_version_string() : "unknown";
		if (!table) {
			throw OnnxError("the ONNX Runtime at " + path + " is version " + version +
			                ", older than the engine needs (API version " + std::to_string(kApiVersion) + ")");
		}
		entry.api = std::make_unique<OrtApiTable>(OrtApiTable {static_cast<void *const *>(table)});
		std::unique_ptr<OnnxRuntime> runtime(new OnnxRuntime());
		runtime->api_ = entry.api.get();
		runtime->version_ = version;
		const OrtApiTable &api = *entry.api;
		Check(api, At<Status (*)(int, const char *, void **)>(api, kCreateEnv)(kLoggingError, "vesk", &runtime->env_),
		      "creating the environment");
		Check(api, At<Status (*)(const void *)>(api, kDisableTelemetryEvents)(runtime->env_), "switching off telemetry");
		// Stored last: an entry with a runtime always has its environment created and telemetry
		// switched off.
		entry.runtime = std::move(runtime);
	} catch (const OnnxError &e) {
		entry.error = e.what();
		throw;
	}
	return *entry.runtime;
}

// Goes through Load, so a true result leaves the runtime loaded, and a failure for a non-empty
// path is remembered there.
bool OnnxRuntime::Available(const std::string &path) {
	try {
		Load(path);
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

namespace {

// Serves inputs and outputs alike; count_slot and name_slot must belong to the same side. Each
// name is allocated by the runtime, so it is copied and then handed back to the same allocator.
std::vector<std::string> SessionNames(const OrtApiTable &api, void *session, Slot count_slot, Slot name_slot) {
	size_t count = 0;
	Check(api, At<Status (*)(const void *, size_t *)>(api, count_slot)(session, &count), "reading the model's names");
	void *allocator = nullptr;
	Check(api, At<Status (*)(void **)>(api, kGetAllocatorWithDefaultOptions)(&allocator), "getting the allocator");
	std::vector<std::string> names;
	for (size_t i = 0; i < count; i++) {
		char *name = nullptr;
		Check(api, At<Status (*)(const void *, size_t, void *, char **)>(api, name_slot)(session, i, allocator, &name),
		      "reading the model's names");
		names.emplace_back(name ? name : "");
		Check(api, At<Status (*)(void *, void *)>(api, kAllocatorFree)(allocator, name), "freeing a name");
	}
	return names;
}

// Releases runtime values on every path.
struct Values {
	const OrtApiTable &api;
	std::vector<void *> items;
	~Values() {
		for (void *v : items) {
			if (v) {
				At<void (*)(void *)>(api, kReleaseValue)(v);
			}
		}
	}
};

} // namespace

OnnxSession::OnnxSession(const OnnxRuntime &runtime, const std::string &model_path) : runtime_(&runtime) {
	const OrtApiTable &api = runtime.Api();
	try {
		Check(api, At<Status (*)(void **)>(api, kCreateSessionOptions)(&options_), "creating session options");
		Check(api, At<Status (*)(void *, int)>(api, kSetIntraOpNumThreads)(options_, 1), "setting threads");
		Check(api, At<Status (*)(void *, int)>(api, kSetInterOpNumThreads)(options_, 1), "setting threads");
		Check(api, At<Status (*)(void *, int)>(api, kSetSessionGraphOptimizationLevel)(options_, kOptimizeAll),
		      "setting the optimisation level");
		Check(api,
		      At<Status (*)(const void *, const char *, const void *, void **)>(api, kCreateSession)(
		          runtime.Env(), model_path.c_str(), options_, &session_),
		      "loading the model " + model_path);
		inputs_ = SessionNames(api, session_, kSessionGetInputCount, kSessionGetInputName);
		outputs_ = SessionNames(api, session_, kSessionGetOutputCount, kSessionGetOutputName);
	} catch (...) {
		// The destructor does not run when a constructor throws, so whatever was already created
		// is released here.
		Close();
		throw;
	}
}

OnnxSession::~OnnxSession() {
	Close();
}

// Works on a partly built session, since null members are skipped, and can be repeated because
// released pointers are reset.
void OnnxSession::Close() {
	const OrtApiTable &api = runtime_->Api();
	if (session_) {
		At<void (*)(void *)>(api, kReleaseSession)(session_);
		session_ = nullptr;
	}
	if (options_) {
		At<void (*)(void *)>(api, kReleaseSessionOptions)(options_);
		options_ = nullptr;
	}
}

OutputTensor OnnxSession::Run(const std::vector<InputTensor> &inputs, const std::string &output) const {
	const OrtApiTable &api = runtime_->Api();
	void *memory = nullptr;
	Check(api, At<Status (*)(int, int, void **)>(api, kCreateCpuMemoryInfo)(kArenaAllocator, kDefaultMemory, &memory),
	      "describing CPU memory");
	struct MemoryGuard {
		const OrtApiTable &api;
		void *memory;
		~MemoryGuard() {
			At<void (*)(void *)>(api, kReleaseMemoryInfo)(memory);
		}
	} memory_guard {api, memory};

	// Declared after memory_guard and therefore destroyed before it: the tensors go first, then
	// the memory description they were created with.
	Values values {api, {}};
	std::vector<const char *> names;
	for (const InputTensor &input : inputs) {
		// Starts at 1 so that an empty shape counts as a scalar. Shape {2, 3} gives 6 elements: 24
		// bytes as floats, 48 as int64. A zero dimension gives 0 bytes.
		size_t count = 1;
		for (int64_t d : input.shape) {
			count *= static_cast<size_t>(d);
		}
		// The runtime reads the buffer without copying it and never writes it.
		void *data = input.floats ? const_cast<float *>(input.floats) : static_cast<void *>(const_cast<int64_t *>(input.integers));
		size_t bytes = count * (input.floats ? sizeof(float) : sizeof(int64_t));
		static float empty_float;
		// Gives the runtime a non-null address for a tensor without data. The byte count still
		// comes from the shape, so a null buffer is only valid with a zero dimension.
		if (!data) {
			data = &empty_float;
		}
		void *value = nullptr;
		Check(api,
		      At<Status (*)(const void *, void *, size_t, const int64_t *, size_t, int, void **)>(
		          api, kCreateTensorWithDataAsOrtValue)(memory, data, bytes, input.shape.data(), input.shape.size(),
		                                                input.floats ? kElementFloat : kElementInt64, &value),
		      "creating the input " + input.name);
		values.items.push_back(value);
		// Borrows the caller's string, which outlives the call, and keeps names in step with
		// values.items, as the two are matched by index.
		names.push_back(input.name.c_str());
	}
	const char *output_name = output.c_str();
	void *result = nullptr;
	Check(api,
	      At<Status (*)(void *, const void *, const char *const *, const void *const *, size_t, const char *const *,
	                    size_t, void **)>(api, kRun)(session_, nullptr, names.data(), values.items.data(),
	                                                 values.items.size(), &output_name, 1, &result),
	      "running the model");
	Values outputs {api, {result}};
	void *info = nullptr;
	Check(api, At<Status (*)(const void *, void **)>(api, kGetTensorTypeAndShape)(result, &info),
	      "reading the output's shape");
	OutputTensor out;
	int element = 0;
	try {
		Check(api, At<Status (*)(const void *, int *)>(api, kGetTensorElementType)(info, &element),
		      "reading the output's type");
		size_t rank = 0;
		Check(api, At<Status (*)(const void *, size_t *)>(api, kGetDimensionsCount)(info, &rank),
		      "reading the output's shape");
		out.shape.resize(rank);
		Check(api, At<Status (*)(const void *, int64_t *, size_t)>(api, kGetDimensions)(info, out.shape.data(), rank),
		      "reading the output's shape");
	} catch (...) {
		// The shape info has no guard struct, so it is released both here and on the normal path;
		// the type check comes after that release and can throw freely.
		At<void (*)(void *)>(api, kReleaseTensorTypeAndShapeInfo)(info);
		throw;
	}
	At<void (*)(void *)>(api, kReleaseTensorTypeAndShapeInfo)(info);
	if (element != kElementFloat) {
		throw OnnxError("ONNX Runtime: the output " + output + " is not a float32 tensor");
	}
	size_t count = 1;
	for (int64_t d : out.shape) {
		// A negative dimension counts as 0, so it cannot wrap to a huge size. Shape {4, 1} yields
		// 4 values and an empty shape yields 1.
		count *= static_cast<size_t>(d < 0 ? 0 : d);
	}
	void *data = nullptr;
	Check(api, At<Status (*)(void *, void **)>(api, kGetTensorMutableData)(result, &data), "reading the output");
	const float *floats = static_cast<const float *>(data);
	// Copies the values out, because the buffer belongs to result, which is released when this
	// function returns.
	out.values.assign(floats, floats + count);
	return out;
}

} // namespace ml
} // namespace vesk
