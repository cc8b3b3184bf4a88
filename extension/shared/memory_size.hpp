// Sizes of memory as DuckDB writes and reads memory_limit, and the refusal of a structure that
// would not fit in its share of it. Plain C++, header only: both extensions use it.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace memory_size {

// Bytes of a size as DuckDB writes and reads memory_limit ("953.6 MiB", "1GB", "512 bytes");
// 0 when the text is no size.
inline uint64_t Parse(std::string_view text) {
	size_t i = 0;
	while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
		i++;
	}
	size_t number_start = i;
	while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
		i++;
	}
	if (i == number_start || i - number_start > 30) {
		return 0;
	}
	double number = std::strtod(std::string(text.substr(number_start, i - number_start)).c_str(), nullptr);
	while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
		i++;
	}
	std::string unit;
	for (char c : text.substr(i)) {
		unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.back()))) {
		unit.pop_back();
	}
	struct Unit {
		const char *name;
		double factor;
	};
	static const Unit kUnits[] = {
	    {"", 1},           {"b", 1},           {"byte", 1},        {"bytes", 1},       {"kb", 1e3},
	    {"mb", 1e6},       {"gb", 1e9},        {"tb", 1e12},       {"pb", 1e15},       {"k", 1e3},
	    {"m", 1e6},        {"g", 1e9},         {"t", 1e12},        {"kib", 1024.0},    {"mib", 1048576.0},
	    {"gib", 1073741824.0}, {"tib", 1099511627776.0}, {"pib", 1125899906842624.0},
	};
	for (const auto &u : kUnits) {
		if (unit == u.name) {
			double bytes = number * u.factor;
			if (!(bytes >= 1) || bytes > 1.8e19) {
				return 0;
			}
			return static_cast<uint64_t>(bytes);
		}
	}
	return 0;
}

// "1.2 GiB"
inline std::string Format(uint64_t bytes) {
	static const char *kNames[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
	double value = static_cast<double>(bytes);
	int unit = 0;
	while (value >= 1024 && unit < 5) {
		value /= 1024;
		unit++;
	}
	char buffer[64];
	if (unit == 0) {
		std::snprintf(buffer, sizeof(buffer), "%llu bytes", static_cast<unsigned long long>(bytes));
	} else {
		std::snprintf(buffer, sizeof(buffer), "%.1f %s", value, kNames[unit]);
	}
	return buffer;
}

inline uint64_t PhysicalMemory() {
	long pages = sysconf(_SC_PHYS_PAGES);
	long page_size = sysconf(_SC_PAGE_SIZE);
	if (pages <= 0 || page_size <= 0) {
		return uint64_t(8) << 30;
	}
	return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// The limit a structure is measured against: memory_limit's text as DuckDB reports it, or the
// machine's memory when there is none.
inline uint64_t LimitOf(std::string_view setting) {
	uint64_t limit = Parse(setting);
	return limit ? limit : PhysicalMemory();
}

// Empty when `bytes` fits in `share` of `limit` (the rest is DuckDB's, which holds the query around
// the structure); else the refusal "<what> needs about N, memory_limit is M; ...".
inline std::string Refusal(uint64_t bytes, uint64_t limit, const std::string &what, double share = 0.5) {
	if (static_cast<double>(bytes) <= static_cast<double>(limit) * share) {
		return std::string();
	}
	std::string text = what + " needs about " + Format(bytes) + ", memory_limit is " + Format(limit);
	if (share < 1.0) {
		// The rest of the limit is left to DuckDB, which holds the query around the engine's work.
		text += " (the engine takes at most " + Format(static_cast<uint64_t>(static_cast<double>(limit) * share)) +
		        " of it)";
	}
	return text + "; narrow it or raise memory_limit";
}

} // namespace memory_size
