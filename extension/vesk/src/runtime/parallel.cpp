/*
 * Reads DuckDB's `threads` setting as a whole number, falling back to the core count.
 */
#include "parallel.hpp"

#include "../../../shared/duckdb_handles.hpp"

#include <cstdlib>
#include <string>

namespace vesk {

size_t ReadThreadLimit(duckdb_client_context context) {
	std::string text = handles::SettingText(context, "threads");
	char *end = nullptr;
	long long threads = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
	if (threads < 1 || (end && *end != '\0')) {
		// hardware_concurrency() may answer 0 when the count is unknown, hence the floor of 1.
		return std::max<size_t>(1, std::thread::hardware_concurrency());
	}
	return static_cast<size_t>(threads);
}

} // namespace vesk
