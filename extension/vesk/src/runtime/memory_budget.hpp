// DuckDB's memory_limit as the engine reads it for a call, and the check made before a structure
// that grows with the data is allocated.
#pragma once

#include "common.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

class MemoryBudget {
public:
	// With no limit known, the budget is the machine's physical memory.
	explicit MemoryBudget(uint64_t limit_bytes = 0);

	uint64_t Limit() const {
		return limit_;
	}
	// Throws vesk::Error "<what> needs about N bytes, memory_limit is M ..." when `bytes` is more than
	// `share` of the limit (the engine leaves the rest to DuckDB, which holds the query around it).
	void Require(uint64_t bytes, const std::string &what, double share = 0.5) const;
	// The same for a structure that takes the whole limit beside `beside`, what DuckDB holds now:
	// throws when the two together pass the limit.
	void RequireBeside(uint64_t bytes, uint64_t beside, const std::string &what) const;

private:
	uint64_t limit_;
};

// The memory_limit of the calling connection's database, read at call time.
MemoryBudget ReadMemoryBudget(duckdb_client_context context);

} // namespace vesk
