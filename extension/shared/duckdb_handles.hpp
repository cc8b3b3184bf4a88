// Owners of the handles DuckDB's C API hands out: each handle has exactly one owner, which
// destroys it on every path (returns, exceptions). Header only: both extensions use it. The
// including file declares the extension's API table (DUCKDB_EXTENSION_EXTERN) first.
#pragma once

#include "duckdb_extension.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace duckdb_handles {

template <class Handle, class Destroy>
class Owned {
public:
	Owned() = default;
	explicit Owned(Handle handle) : handle_(handle) {
	}
	~Owned() {
		Reset();
	}
	Owned(Owned &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {
	}
	Owned &operator=(Owned &&other) noexcept {
		if (this != &other) {
			Reset();
			handle_ = std::exchange(other.handle_, nullptr);
		}
		return *this;
	}
	Owned(const Owned &) = delete;
	Owned &operator=(const Owned &) = delete;

	Handle Get() const {
		return handle_;
	}
	explicit operator bool() const {
		return handle_ != nullptr;
	}
	// Where a C API call writes a new handle; the one held before is destroyed first.
	Handle *Out() {
		Reset();
		return &handle_;
	}
	// Gives the handle up to a caller that takes ownership of it.
	Handle Release() {
		return std::exchange(handle_, nullptr);
	}
	void Reset() {
		if (handle_) {
			Destroy()(&handle_);
			handle_ = nullptr;
		}
	}

private:
	Handle handle_ = nullptr;
};

// The destroy call of each kind of handle, as a type Owned can name.
#define DUCKDB_HANDLES_DESTROYER(Name, Handle, destroy)                                                              \
	struct Name {                                                                                                    \
		void operator()(Handle *handle) const {                                                                      \
			destroy(handle);                                                                                         \
		}                                                                                                            \
	};
DUCKDB_HANDLES_DESTROYER(DestroyValue, duckdb_value, duckdb_destroy_value)
DUCKDB_HANDLES_DESTROYER(DestroyLogicalType, duckdb_logical_type, duckdb_destroy_logical_type)
DUCKDB_HANDLES_DESTROYER(DestroyDataChunk, duckdb_data_chunk, duckdb_destroy_data_chunk)
DUCKDB_HANDLES_DESTROYER(DestroyPrepared, duckdb_prepared_statement, duckdb_destroy_prepare)
DUCKDB_HANDLES_DESTROYER(DestroyClientContext, duckdb_client_context, duckdb_destroy_client_context)
DUCKDB_HANDLES_DESTROYER(DestroyTableFunction, duckdb_table_function, duckdb_destroy_table_function)
DUCKDB_HANDLES_DESTROYER(DestroyScalarFunction, duckdb_scalar_function, duckdb_destroy_scalar_function)
DUCKDB_HANDLES_DESTROYER(DestroyScalarFunctionSet, duckdb_scalar_function_set, duckdb_destroy_scalar_function_set)
DUCKDB_HANDLES_DESTROYER(DestroyConfigOption, duckdb_config_option, duckdb_destroy_config_option)
DUCKDB_HANDLES_DESTROYER(Disconnect, duckdb_connection, duckdb_disconnect)
DUCKDB_HANDLES_DESTROYER(DestroyAppender, duckdb_appender, duckdb_appender_destroy)
DUCKDB_HANDLES_DESTROYER(DestroyTableDescription, duckdb_table_description, duckdb_table_description_destroy)
#undef DUCKDB_HANDLES_DESTROYER

// A value: parameters, list children, map entries, settings.
class Value : public Owned<duckdb_value, DestroyValue> {
public:
	using Owned::Owned;
	// Absent (no value was given) or SQL NULL.
	bool IsNull() const {
		return !Get() || duckdb_is_null_value(Get());
	}
	// The value as text; NULL and absent read as the empty string.
	std::string Text() const {
		if (IsNull()) {
			return std::string();
		}
		char *text = duckdb_get_varchar(Get());
		std::string out = text ? text : "";
		duckdb_free(text);
		return out;
	}
	// Entries of a LIST value; 0 for NULL or absent.
	idx_t ListSize() const {
		return IsNull() ? 0 : duckdb_get_list_size(Get());
	}
	Value ListChild(idx_t index) const {
		return Value(duckdb_get_list_child(Get(), index));
	}
	// The entries of a LIST value as text (NULL entries as the empty string); none for NULL or absent.
	std::vector<std::string> Texts() const {
		std::vector<std::string> out;
		for (idx_t i = 0, size = ListSize(); i < size; i++) {
			out.push_back(ListChild(i).Text());
		}
		return out;
	}
};

using LogicalType = Owned<duckdb_logical_type, DestroyLogicalType>;
using DataChunk = Owned<duckdb_data_chunk, DestroyDataChunk>;
using PreparedStatement = Owned<duckdb_prepared_statement, DestroyPrepared>;
using ClientContext = Owned<duckdb_client_context, DestroyClientContext>;
using TableFunction = Owned<duckdb_table_function, DestroyTableFunction>;
using ScalarFunction = Owned<duckdb_scalar_function, DestroyScalarFunction>;
using ScalarFunctionSet = Owned<duckdb_scalar_function_set, DestroyScalarFunctionSet>;
using ConfigOption = Owned<duckdb_config_option, DestroyConfigOption>;
using Connection = Owned<duckdb_connection, Disconnect>;
// An appender; DuckDB's appender_create writes one even when it fails, to carry the error.
using Appender = Owned<duckdb_appender, DestroyAppender>;
// A table's column names and types as its definition holds them; written even when the table is
// not found, to carry the error.
using TableDescription = Owned<duckdb_table_description, DestroyTableDescription>;

// The value of a setting as the calling connection sees it, as text; empty when there is no context.
inline std::string SettingText(duckdb_client_context context, const char *name) {
	if (!context) {
		return std::string();
	}
	duckdb_config_option_scope scope;
	return Value(duckdb_client_context_get_config_option(context, name, &scope)).Text();
}

// How many statements run on the calling thread DuckDB ended without writing their result (see
// Result). After such an end DuckDB 2.0 can keep the connection marked as holding an open result
// that nobody owns any more, so that it refuses every later statement; the owner of a connection
// compares this count before and after its use to know when to check the connection.
inline uint64_t &UnwrittenResults() {
	static thread_local uint64_t count = 0;
	return count;
}

// Owns a duckdb_result and destroys it on every path. duckdb_query and duckdb_execute_prepared
// can report failure without writing their result at all (DuckDB ends the call early when an
// exception escapes inside it, for instance when it could not start or join one of its threads),
// so the result starts zeroed, which duckdb_destroy_result accepts, and its error message is read
// only when DuckDB wrote one. `Failure` is the exception a failed statement throws.
template <class Failure>
class Result {
public:
	Result() {
		std::memset(&result_, 0, sizeof(result_));
	}
	~Result() {
		duckdb_destroy_result(&result_);
	}
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;

	duckdb_result *Get() {
		return &result_;
	}

	// Throws Failure with DuckDB's message, or `fallback` when it gave none, if `state` is
	// DuckDBError.
	void Check(duckdb_state state, const char *fallback) {
		if (state != DuckDBError) {
			return;
		}
		// An unwritten result has no internal data, and DuckDB's error accessor reads through it.
		if (!result_.internal_data) {
			UnwrittenResults()++;
		}
		const char *message = result_.internal_data ? duckdb_result_error(&result_) : nullptr;
		if (message && *message) {
			throw Failure(std::string(message));
		}
		throw Failure(std::string(fallback) + (result_.internal_data ? "" : " (ended unfinished by DuckDB, without an error; "
		                                                                  "it may have been unable to start a thread)"));
	}

private:
	duckdb_result result_;
};

// A logical type of a plain type id.
inline LogicalType TypeOf(duckdb_type type) {
	return LogicalType(duckdb_create_logical_type(type));
}

} // namespace duckdb_handles
