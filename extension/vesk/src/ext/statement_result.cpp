#include "statement_result.hpp"

#include <cstring>
#include <string>

namespace vesk {

StatementResult::StatementResult() {
	std::memset(&result_, 0, sizeof(result_));
}

StatementResult::~StatementResult() {
	duckdb_destroy_result(&result_);
}

void StatementResult::Check(duckdb_state state, const char *fallback) {
	if (state != DuckDBError) {
		return;
	}
	// An unwritten result has no internal data, and DuckDB's error accessor reads through it.
	const char *message = result_.internal_data ? duckdb_result_error(&result_) : nullptr;
	std::string text = message && *message ? message : fallback;
	throw Error(text);
}

} // namespace vesk
