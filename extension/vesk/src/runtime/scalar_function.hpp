// A small layer over DuckDB's scalar-function C API: a function is a name, typed parameters,
// a return type and a row callback. Every engine function is registered through it, so that
// argument checks, error reporting and the bind-time context are handled in one place.
#pragma once

#include "common.hpp"
#include "database_state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk {

// Longest table or column name the engine accepts as an argument.
constexpr size_t kMaxNameBytes = 1024;

// VarcharList is a LIST of VARCHAR; Geometry is DuckDB's GEOMETRY, WKB bytes in a string.
// UBigInt is a parameter type only (DuckDB's own counters, such as txid_current(), are unsigned),
// read as BigInt: values from 2^63 up are refused.
enum class SqlType { Varchar, Boolean, BigInt, Double, VarcharList, Geometry, UBigInt };

// Values of the settings the engine registers, read at bind time for the calling connection.
struct SessionSettings {
	bool enable_vesk_join = true;
	bool no_asserted_key_elimination = false;
	bool datalog_graph_road = true;
	std::string onnxruntime_override_path;
	std::string geos_library_path;
};

// What a function call knows about its caller, fixed at bind time.
struct CallContext {
	std::shared_ptr<DatabaseState> db;
	uint64_t connection_id = 0;
	// True when the statement runs on one of the engine's own connections.
	bool nested = false;
	SessionSettings settings;
	// The caller's memory_limit in bytes (0: not known).
	uint64_t memory_limit = 0;
	// The threads the caller's `threads` setting allows (0: no caller to ask).
	uint64_t threads = 0;
	// What the function's bind work (ScalarFunctionSpec::at_bind) answered, for its rows.
	bool bind_answer = false;
};

// The arguments of one row.
class RowArgs {
public:
	RowArgs(const std::string &function, const std::vector<std::string> &names, duckdb_data_chunk input,
	        const std::vector<SqlType> &types, idx_t row);
	// The arguments of a call carried inside another call's list: `values` (text arguments only, one
	// per parameter, NULL entries absent) stand for a row of `function`, checked as that row would be.
	RowArgs(const std::string &function, const std::vector<std::string> &names, const std::vector<SqlType> &types,
	        const std::optional<std::string> *values);

	size_t Count() const {
		return types_.size();
	}
	bool IsNull(size_t index) const;
	// Text of a VARCHAR argument; NULL reads as the empty string.
	std::string_view Text(size_t index) const;
	// Text of a VARCHAR argument that must be present and non-empty.
	std::string RequiredText(size_t index) const;
	// Text of a VARCHAR argument that must be present (it may be empty).
	std::string PresentText(size_t index) const;
	// A table or column name the engine hands to DuckDB: present, non-empty, at most kMaxNameBytes
	// (DuckDB's catalog lookups take time in proportion to a name's length times the catalog's size).
	std::string Name(size_t index) const;
	bool Bool(size_t index) const;
	// A BigInt or UBigInt argument that must be present.
	int64_t BigInt(size_t index) const;
	double Double(size_t index) const;
	// The WKB bytes of a Geometry argument that must be present.
	std::string_view GeometryBytes(size_t index) const;
	// The entries of a VarcharList argument that must be present; NULL entries stay NULL.
	std::vector<std::optional<std::string>> TextList(size_t index) const;

	// Error naming the function and the argument.
	[[noreturn]] void Fail(size_t index, const std::string &problem) const;

private:
	const std::string &function_;
	const std::vector<std::string> &names_;
	duckdb_data_chunk input_;
	const std::vector<SqlType> &types_;
	idx_t row_;
	const std::optional<std::string> *values_ = nullptr;
};

// A Varchar or Geometry result is a std::string.
using ScalarValue = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<std::string>>;
using RowCallback = std::function<ScalarValue(const CallContext &, const RowArgs &)>;
// The values of every row of a chunk, in row order, from their arguments.
using ChunkCallback = std::function<std::vector<ScalarValue>(const CallContext &, const std::vector<RowArgs> &)>;
// A whole chunk read and written through DuckDB's vectors, for functions called on every row of
// a large table, where building each row's arguments and value costs more than the answer. The
// callback checks its own arguments; the output is a flat vector of the return type.
using VectorCallback = std::function<void(const CallContext &, duckdb_data_chunk input, duckdb_vector output)>;

struct ScalarFunctionSpec {
	std::string name;
	// Parameter names are used in error messages only.
	std::vector<std::pair<std::string, SqlType>> parameters;
	SqlType return_type;
	RowCallback callback;
	// Set: a statement's rows are answered a chunk at a time by this instead of `callback`, so that
	// what the rows share (reading the catalog for all of them) is one statement, not one per row.
	// `callback` still answers a row met alone (a registration carried inside another call).
	ChunkCallback chunk_callback;
	// Set: every chunk goes to this instead of `callback` or `chunk_callback`.
	VectorCallback vector_callback;
	// Whether the function still runs once the engine's connections were released for good;
	// every other function then fails with ReleasedMessage().
	bool usable_after_release = false;
	// A pure function (same arguments, same result, no side effect) may be folded into a constant
	// and evaluated once for repeated arguments; every other function is registered volatile.
	bool pure = false;
	// Whether the call reads the caller's settings and memory limit (CallContext::settings,
	// memory_limit), read at every bind; a function that needs only the connection leaves them
	// unread, which keeps a statement calling it as cheap as one that does not.
	bool reads_session = true;
	// Whether the arguments are the same on every row of a statement (statement constants such as
	// txid_current()): the callback then runs for the first row of each chunk only, and its value
	// is written to every row.
	bool once_per_chunk = false;
	// Runs once when a statement calling the function is bound: on the thread that runs the
	// statement, never on one of DuckDB's worker threads, where the rows may be computed. Work that
	// must not run on a worker (closing a connection of DuckDB's: its clean-up may restart the
	// workers, the calling one among them) goes here; a failure fails the statement. Its answer is
	// kept as CallContext::bind_answer.
	std::function<bool(const CallContext &)> at_bind;
};

// Writes `value` as row `row` of `output`, a vector of `type` (std::monostate: NULL).
void WriteValue(duckdb_vector output, SqlType type, idx_t row, const ScalarValue &value);

// Registers the function on `con`, volatile unless pure, with NULLs passed through to the callback.
// Throws vesk::Error when DuckDB refuses the registration.
void RegisterScalarFunction(duckdb_connection con, const std::shared_ptr<DatabaseState> &db,
                            ScalarFunctionSpec spec);

// Registers several overloads under one name (for optional trailing arguments).
void RegisterScalarFunctionSet(duckdb_connection con, const std::shared_ptr<DatabaseState> &db,
                               std::vector<ScalarFunctionSpec> overloads);

} // namespace vesk
