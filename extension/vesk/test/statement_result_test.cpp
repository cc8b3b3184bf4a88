// Checks of the engine's statement result against a stand-in for DuckDB's C API: a failed
// statement whose result DuckDB never wrote must give an error, never a read of stale memory.
#include "runtime/statement_result.hpp"
#include "test_check.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

DUCKDB_EXTENSION_GLOBAL

// The API names are macros that read the table's members of the same name; the stand-in fills
// the members themselves.
#undef duckdb_query
#undef duckdb_result_error
#undef duckdb_destroy_result

namespace {

// What the stand-in does on the next query, and what it saw.
struct Behaviour {
	duckdb_state state = DuckDBSuccess;
	bool writes_result = true;
	const char *message = nullptr;
};
Behaviour next;
int sentinel_data;
int destroy_calls = 0;
void *destroyed_data = nullptr;
bool error_read_without_data = false;

duckdb_state FakeQuery(duckdb_connection, const char *, duckdb_result *out) {
	if (next.writes_result) {
		std::memset(out, 0, sizeof(*out));
		out->internal_data = &sentinel_data;
	}
	return next.state;
}

const char *FakeResultError(duckdb_result *result) {
	// DuckDB reads the message through the result's internal data.
	if (result->internal_data != &sentinel_data) {
		error_read_without_data = true;
		return nullptr;
	}
	return next.message;
}

void FakeDestroyResult(duckdb_result *result) {
	destroy_calls++;
	destroyed_data = result->internal_data;
	std::memset(result, 0, sizeof(*result));
}

struct Case {
	const char *name;
	Behaviour behaviour;
	// The error text expected, or nullptr when the statement succeeds.
	const char *error;
};

} // namespace

int main() {
	duckdb_ext_api.duckdb_query = FakeQuery;
	duckdb_ext_api.duckdb_result_error = FakeResultError;
	duckdb_ext_api.duckdb_destroy_result = FakeDestroyResult;

	const Case cases[] = {
	    // DuckDB ends the call early (an exception inside it, e.g. a thread it could not start).
	    {"failure, result not written", {DuckDBError, false, nullptr},
	     "fallback text (ended unfinished by DuckDB, without an error; it may have been unable to start a thread)"},
	    {"failure with DuckDB's message", {DuckDBError, true, "Catalog Error: no such table"},
	     "Catalog Error: no such table"},
	    {"failure with an empty message", {DuckDBError, true, ""}, "fallback text"},
	    {"failure without a message", {DuckDBError, true, nullptr}, "fallback text"},
	    {"success", {DuckDBSuccess, true, nullptr}, nullptr},
	};
	for (const Case &c : cases) {
		next = c.behaviour;
		destroy_calls = 0;
		destroyed_data = reinterpret_cast<void *>(0x1);
		error_read_without_data = false;
		std::string error;
		bool threw = false;
		const uint64_t unwritten_before = duckdb_handles::UnwrittenResults();
		{
			// Stale bytes where the result lives, as on a reused stack.
			alignas(vesk::StatementResult) unsigned char storage[sizeof(vesk::StatementResult)];
			std::memset(storage, 0xAB, sizeof(storage));
			auto *result = new (storage) vesk::StatementResult();
			try {
				result->Check(duckdb_ext_api.duckdb_query(nullptr, "SELECT 1", result->Get()), "fallback text");
			} catch (const vesk::Error &e) {
				threw = true;
				error = e.what();
			}
			std::destroy_at(result);
		}
		if (c.error) {
			CHECK(threw);
			CHECK(error == c.error);
		} else {
			CHECK(!threw);
		}
		CHECK(!error_read_without_data);
		// Only a failure that left the result unwritten counts (the pool checks its connection then).
		CHECK(duckdb_handles::UnwrittenResults() - unwritten_before ==
		      (c.behaviour.state == DuckDBError && !c.behaviour.writes_result ? 1u : 0u));
		CHECK(destroy_calls == 1);
		CHECK(destroyed_data == (c.behaviour.writes_result ? static_cast<void *>(&sentinel_data) : nullptr));
		if (failures) {
			std::printf("  in case: %s\n", c.name);
			break;
		}
	}
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
