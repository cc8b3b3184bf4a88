// A check that counts failures and goes on, for the engine's small C++ test programs: each
// program returns the failure count from main.
#pragma once

#include <cstdio>

static int failures = 0;

#define CHECK(condition)                                                                                               \
	do {                                                                                                               \
		if (!(condition)) {                                                                                            \
			std::printf("FAILED line %d: %s\n", __LINE__, #condition);                                                 \
			failures++;                                                                                                \
		}                                                                                                              \
	} while (0)
