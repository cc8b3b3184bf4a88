/*
 * Turns DuckDB's memory_limit text into a byte budget and refuses, by throwing, work whose
 * estimated size does not fit it.
 */
#include "memory_budget.hpp"
#include "runtime/error_kinds.hpp"

#include "../../../shared/memory_size.hpp"

namespace vesk {

MemoryBudget::MemoryBudget(uint64_t limit_bytes) : limit_(limit_bytes ? limit_bytes : memory_size::PhysicalMemory()) {
}

void MemoryBudget::Require(uint64_t bytes, const std::string &what, double share) const {
	// Refusal answers an empty string when the work fits, so any text at all is the error to
	// throw.
	std::string refusal = memory_size::Refusal(bytes, limit_, what, share);
	if (!refusal.empty()) {
		throw Error(refusal);
	}
}

void MemoryBudget::RequireBeside(uint64_t bytes, uint64_t beside, const std::string &what) const {
	if (bytes + beside > limit_) {
		// The marker comes from the table so that callers can tell this refusal by its kind.
		throw Error(what + " needs about " + memory_size::Format(bytes) + ", " + std::string(error_kinds::kMemoryLimit.marker) + " " +
		            memory_size::Format(limit_) + " (DuckDB holds " + memory_size::Format(beside) +
		            " of it); narrow it or raise memory_limit");
	}
}

MemoryBudget ReadMemoryBudget(duckdb_client_context context) {
	// A parsed limit of 0 makes the constructor take the machine's physical memory.
	return MemoryBudget(memory_size::Parse(handles::SettingText(context, "memory_limit")));
}

} // namespace vesk
