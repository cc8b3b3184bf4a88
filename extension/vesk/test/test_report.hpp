// Named checks for the engine's C++ test programs that print what they got when they fail: each
// program counts them and ends with `return ReportTotals();`.
#pragma once

#include <iostream>
#include <string>

inline int g_passed = 0;
inline int g_failed = 0;

inline void Report(bool ok, const std::string &test, const std::string &detail) {
	if (ok) {
		g_passed++;
		return;
	}
	g_failed++;
	std::cout << "FAIL " << test << ": " << detail << "\n";
}

// Prints the counts; the program's exit status (0 when nothing failed).
inline int ReportTotals() {
	std::cout << g_passed << " passed, " << g_failed << " failed\n";
	return g_failed == 0 ? 0 : 1;
}
