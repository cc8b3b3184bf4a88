// Pieces shared by the fuzz targets: failure reports, a wire text writer, and the seeded
// random-mutation driver that stands in for libFuzzer (built with -DVESK_FUZZ_STANDALONE).
#pragma once

#include "wire/wire_ast.hpp"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace fuzz {

// Reports a failed check with the input that caused it, then aborts (so that a sanitizer or
// libFuzzer keeps the input).
[[noreturn]] void Die(const char *target, const char *what, std::string_view input, const std::string &detail);

// Writes a tree back as wire text, every field percent-encoded, keeping each node's comma shape.
// Iterative, like the reader.
std::string WriteWire(const wire::Node &root);

#ifdef VESK_FUZZ_STANDALONE

struct StandaloneTarget {
	const char *name = "";
	// Inputs tried first and mutated, besides the files named on the command line.
	std::vector<std::string> seeds;
	// Runs every check on one input (a failure ends the program through Die). True when the
	// input is worth keeping to mutate further.
	std::function<bool(std::string_view input)> check;
	// A mutation of the target's own, used for about half of the inputs when set.
	std::function<std::string(const std::string &input, const std::vector<std::string> &pool, std::mt19937_64 &rng)>
	    mutate;
	// Appended to the closing line of the run.
	std::function<std::string()> summary;
};

// Runs the driver: <target> [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
// Seeds come from the target and from the .txt files named; inputs that the target keeps are
// mutated further. Stops after the iterations or the seconds, whichever comes first.
int RunStandalone(int argc, char **argv, const StandaloneTarget &target);

#endif

} // namespace fuzz
} // namespace vesk
