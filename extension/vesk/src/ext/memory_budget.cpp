#include "memory_budget.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace vesk {

namespace {

uint64_t PhysicalMemory() {
	long pages = sysconf(_SC_PHYS_PAGES);
	long page_size = sysconf(_SC_PAGE_SIZE);
	if (pages <= 0 || page_size <= 0) {
		return uint64_t(8) << 30;
	}
	return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::string Lower(std::string_view text) {
	std::string out;
	for (char c : text) {
		out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

} // namespace

uint64_t ParseMemorySize(std::string_view text) {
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
	std::string unit = Lower(text.substr(i));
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

std::string FormatBytes(uint64_t bytes) {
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

MemoryBudget::MemoryBudget(uint64_t limit_bytes) : limit_(limit_bytes ? limit_bytes : PhysicalMemory()) {
}

void MemoryBudget::Require(uint64_t bytes, const std::string &what, double share) const {
	if (static_cast<double>(bytes) <= static_cast<double>(limit_) * share) {
		return;
	}
	throw Error(what + " needs about " + FormatBytes(bytes) + ", memory_limit is " + FormatBytes(limit_) +
	            "; narrow it or raise memory_limit");
}

MemoryBudget ReadMemoryBudget(duckdb_client_context context) {
	uint64_t limit = 0;
	if (context) {
		duckdb_config_option_scope scope;
		if (duckdb_value value = duckdb_client_context_get_config_option(context, "memory_limit", &scope)) {
			if (!duckdb_is_null_value(value)) {
				char *text = duckdb_get_varchar(value);
				limit = text ? ParseMemorySize(text) : 0;
				duckdb_free(text);
			}
			duckdb_destroy_value(&value);
		}
	}
	return MemoryBudget(limit);
}

} // namespace vesk
