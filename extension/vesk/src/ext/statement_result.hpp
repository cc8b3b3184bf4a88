// The result of one statement the engine runs through DuckDB's C API.
#pragma once

#include "common.hpp"

namespace vesk {

// Owns a duckdb_result and destroys it on every path. duckdb_query and duckdb_execute_prepared
// can report failure without writing their result at all (DuckDB ends the call early when an
// exception escapes inside it, for instance when it could not start or join one of its
// threads), so the result starts zeroed, which duckdb_destroy_result accepts, and its error
// message is read only when DuckDB wrote one.
class StatementResult {
public:
	StatementResult();
	~StatementResult();
	StatementResult(const StatementResult &) = delete;
	StatementResult &operator=(const StatementResult &) = delete;

	duckdb_result *Get() {
		return &result_;
	}

	// Throws vesk::Error with DuckDB's message, or `fallback` when it gave none, if `state` is
	// DuckDBError.
	void Check(duckdb_state state, const char *fallback);

private:
	duckdb_result result_;
};

} // namespace vesk
