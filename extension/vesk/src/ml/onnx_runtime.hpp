// ONNX Runtime, loaded at run time from a path (the library hands over the copy that ships with
// the onnxruntime Python package). Plain C++17: nothing here touches DuckDB, so it is
// unit-tested on its own.
//
// The runtime's C API is a table of function pointers whose slots never move between versions;
// the engine declares the few slots it calls itself (see onnx_runtime.cpp) and holds every
// runtime object behind an opaque pointer. The loaded library is never unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace ml {

// A failure of the runtime or of loading it; the message says what went wrong.
class OnnxError : public std::runtime_error {
public:
	explicit OnnxError(const std::string &message) : std::runtime_error(message) {
	}
};

struct OrtApiTable;

// One loaded copy of the runtime. Loaded once per path for the life of the process.
class OnnxRuntime {
public:
	// The runtime at `path`, loaded on first use. Throws OnnxError when `path` is empty, cannot
	// be loaded, has no entry point or is older than the engine's API version.
	static const OnnxRuntime &Load(const std::string &path);
	// Whether the runtime at `path` loads; never throws.
	static bool Available(const std::string &path);

	const std::string &Version() const {
		return version_;
	}
	const OrtApiTable &Api() const {
		return *api_;
	}
	void *Env() const {
		return env_;
	}

private:
	OnnxRuntime() = default;
	const OrtApiTable *api_ = nullptr;
	void *env_ = nullptr;
	std::string version_;
};

// A float32 or int64 tensor handed to a session, row-major; the data stays owned by the caller.
struct InputTensor {
	std::string name;
	std::vector<int64_t> shape;
	const float *floats = nullptr;
	const int64_t *integers = nullptr;
};

// A float32 output: its shape and values, row-major.
struct OutputTensor {
	std::vector<int64_t> shape;
	std::vector<float> values;
};

// One model loaded into the runtime: a session with one intra-op thread (DuckDB's threads call it).
class OnnxSession {
public:
	OnnxSession(const OnnxRuntime &runtime, const std::string &model_path);
	~OnnxSession();
	OnnxSession(const OnnxSession &) = delete;
	OnnxSession &operator=(const OnnxSession &) = delete;

	const std::vector<std::string> &InputNames() const {
		return inputs_;
	}
	const std::vector<std::string> &OutputNames() const {
		return outputs_;
	}
	// Runs the model on `inputs` and returns the float32 output named `output`.
	OutputTensor Run(const std::vector<InputTensor> &inputs, const std::string &output) const;

private:
	void Close();

	const OnnxRuntime *runtime_;
	void *session_ = nullptr;
	void *options_ = nullptr;
	std::vector<std::string> inputs_;
	std::vector<std::string> outputs_;
};

} // namespace ml
} // namespace vesk
