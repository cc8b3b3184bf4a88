/*
 * Checks byte requests against a limit taken from DuckDB's memory_limit, throwing Error with the
 * text that memory_size::Refusal returns.
 */
#include "memory_budget.hpp"

#include "../../../shared/memory_size.hpp"

namespace vesk {

MemoryBudget::MemoryBudget(uint64_t limit_bytes) : limit_(limit_bytes ? limit_bytes : memory_size::PhysicalMemory()) {
}

void MemoryBudget::Require(uint64_t bytes, const std::string &what, double share) const {
	std::string refusal = memory_size::Refusal(bytes, limit_, what, share);
	if (!refusal.empty()) {
		throw Error(refusal);
	}
}

MemoryBudget ReadMemoryBudget(duckdb_client_context context) {
	// Stays 0 without a context, and the constructor then takes physical memory as the limit.
	uint64_t limit = 0;
	if (context) {
		duckdb_config_option_scope scope;
		handles::Value value(duckdb_client_context_get_config_option(context, "memory_limit", &scope));
		limit = memory_size::Parse(value.Text());
	}
	return MemoryBudget(limit);
}

} // namespace vesk
