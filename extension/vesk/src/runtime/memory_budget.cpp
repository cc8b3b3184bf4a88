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
	return MemoryBudget(memory_size::Parse(handles::SettingText(context, "memory_limit")));
}

} // namespace vesk
