/*
 * Reports failing inputs, turns a wire tree back into text and, under VESK_FUZZ_STANDALONE, drives
 * a target with mutated inputs. RunStandalone builds one pool from the target's seeds and the
 * files named, checks each entry unchanged, then keeps picking an entry, mutating it and passing
 * the result to the target's check. Accepted results return to the pool, so later mutations build
 * on them. The random choices made here all draw from one generator started from the seed.
 */
#include "fuzz_common.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vesk {
namespace fuzz {

void Die(const char *target, const char *what, std::string_view input, const std::string &detail) {
	std::fprintf(stderr, "%s: %s\ndetail: %s\ninput (%zu bytes): ", target, what, detail.c_str(), input.size());
	// Written by length, because the input may hold zero bytes and a string_view need not end in
	// one.
	std::fwrite(input.data(), 1, input.size(), stderr);
	std::fprintf(stderr, "\n");
	std::abort();
}

namespace {

void AppendEncoded(const std::string &field, std::string *out) {
	static const char kHex[] = "0123456789ABCDEF";
	for (char ch : field) {
		// Unsigned, so that a byte such as 0xC3 gives the table indexes 12 and 3, hence "%C3"; a
		// negative char would index outside kHex.
		auto c = static_cast<unsigned char>(ch);
		bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
		            c == '.' || c == '-' || c == '~' || c == '/';
		if (safe) {
			out->push_back(ch);
		} else {
			out->push_back('%');
			out->push_back(kHex[c >> 4]);
			out->push_back(kHex[c & 0xF]);
		}
	}
}

} // namespace

std::string WriteWire(const wire::Node &root) {
	std::string out;
	std::vector<std::pair<const wire::Node *, size_t>> stack; // node, next child
	auto open = [&out](const wire::Node &node) {
		out.push_back('[');
		out.append(std::to_string(static_cast<unsigned>(node.type)));
		out.push_back(',');
		AppendEncoded(node.name, &out);
		out.push_back(',');
		AppendEncoded(node.value, &out);
		// The flag separates two spellings of a childless node: type 5 with value 1 gives "[5,,1]"
		// without it, and an empty type 11 gives "[11,,,]" with it.
		if (node.comma_after_value) {
			out.push_back(',');
		}
	};
	open(root);
	stack.emplace_back(&root, 0);
	while (!stack.empty()) {
		auto &top = stack.back();
		if (top.second < top.first->children.size()) {
			// The index advances before the push below, since emplace_back may move the stack's
			// storage and leave top dangling. The child reference stays good because it points
			// into the tree.
			const wire::Node &child = top.first->children[top.second++];
			open(child);
			stack.emplace_back(&child, 0);
		} else {
			out.push_back(']');
			stack.pop_back();
		}
	}
	return out;
}

} // namespace fuzz
} // namespace vesk

#ifdef VESK_FUZZ_STANDALONE

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk {
namespace fuzz {

namespace {

const char *const kTokens[] = {"[",      "]",       ",",       "%",       "%2C",     "%5B",      "%5D",
                               "%C3",    "%A9",     "%FF",     "%00",     "%ED%A0%80", "0",     "23",
                               "27",     "28",      "01",      "[5,,1]",  "[11,,,]", "[26,,,",   "[7,p,",
                               "[0,a,b", "%2",      "é",       "\xFF",    " ",       "\n",       "[16,l,S,[5,,r]]"};

// Byte-level mutations of a wire text.
std::string Mutate(std::string s, const std::vector<std::string> &pool, std::mt19937_64 &rng) {
	// Gives 0 to n - 1, and 0 for n == 0, which avoids a modulo by zero.
	auto pick = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
	int rounds = 1 + static_cast<int>(pick(4));
	for (int i = 0; i < rounds; i++) {
		switch (pick(8)) {
		case 0: // random byte
			if (!s.empty()) {
				s[pick(s.size())] = static_cast<char>(rng());
			}
			break;
		case 1: // delimiter or digit in place of a byte
			if (!s.empty()) {
				static const char kChars[] = "[],%0123456789AFaf";
				// The - 1 leaves out the literal's terminating zero.
				s[pick(s.size())] = kChars[pick(sizeof kChars - 1)];
			}
			break;
		case 2: { // insert a token
			const char *token = kTokens[pick(sizeof kTokens / sizeof kTokens[0])];
			s.insert(pick(s.size() + 1), token);
			break;
		}
		case 3: // delete a range
			if (!s.empty()) {
				size_t at = pick(s.size());
				// The length stays within the text: with 10 bytes and at == 7 it is 1 to 3.
				s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
			}
			break;
		case 4: // duplicate a range
			if (!s.empty()) {
				size_t at = pick(s.size());
				std::string part = s.substr(at, 1 + pick(64));
				s.insert(pick(s.size() + 1), part);
			}
			break;
		case 5: { // splice with another input
			const std::string &other = pool[pick(pool.size())];
			s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
			break;
		}
		case 6: { // wrap in nested lists, sometimes past the depth limit
			// About one wrap in eight is 990 to 1009 levels deep, the others 1 to 5.
			size_t depth = pick(8) == 0 ? 990 + pick(20) : 1 + pick(5);
			std::string prefix;
			for (size_t d = 0; d < depth; d++) {
				prefix += "[26,,,";
			}
			s = prefix + s + std::string(depth, ']');
			break;
		}
		default: // truncate
			s.resize(pick(s.size() + 1));
			break;
		}
	}
	// Insertions, splices and wraps lengthen the text, and kept inputs are mutated again, so
	// without a cap they could grow from one generation to the next.
	if (s.size() > 65536) {
		s.resize(65536);
	}
	return s;
}

void AddSeeds(const std::filesystem::path &path, std::vector<std::string> *pool) {
	std::error_code ec;
	if (std::filesystem::is_directory(path, ec)) {
		std::vector<std::filesystem::path> files;
		for (const auto &entry : std::filesystem::directory_iterator(path, ec)) {
			// The extension filter covers directory entries only; a file named directly is read
			// whatever its extension.
			if (entry.is_regular_file() && entry.path().extension() == ".txt") {
				files.push_back(entry.path());
			}
		}
		// Directory order varies between machines; a seeded run must not.
		std::sort(files.begin(), files.end());
		for (const auto &file : files) {
			AddSeeds(file, pool);
		}
		return;
	}
	std::ifstream in(path, std::ios::binary);
	std::ostringstream buffer;
	buffer << in.rdbuf();
	pool->push_back(buffer.str());
}

} // namespace

int RunStandalone(int argc, char **argv, const StandaloneTarget &target) {
	uint64_t iterations = 0; // 0: no limit
	double seconds = 0;      // 0: no limit
	uint64_t seed = 1;
	std::vector<std::string> pool = target.seeds;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if ((arg == "-n" || arg == "-t" || arg == "-s") && i + 1 < argc) {
			std::string v = argv[++i];
			if (arg == "-n") {
				iterations = std::strtoull(v.c_str(), nullptr, 10);
			} else if (arg == "-t") {
				seconds = std::strtod(v.c_str(), nullptr);
			} else {
				seed = std::strtoull(v.c_str(), nullptr, 10);
			}
		} else {
			AddSeeds(arg, &pool);
		}
	}
	// With -t alone, iterations stays 0 and only the clock ends the run.
	if (iterations == 0 && seconds == 0) {
		iterations = 100000;
	}
	for (const auto &s : pool) {
		target.check(s);
	}
	std::mt19937_64 rng(seed);
	// Entries below this index are the starting seeds and are never replaced; up to 1000 kept
	// inputs follow them.
	const size_t seeds = pool.size();
	auto start = std::chrono::steady_clock::now();
	uint64_t done = 0, kept = 0;
	while (true) {
		if (iterations != 0 && done >= iterations) {
			break;
		}
		// The clock is read once every 64 inputs, so a run can pass its time limit by up to 63
		// checks.
		if (seconds != 0 && (done & 63) == 0 &&
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
			break;
		}
		const std::string &base = pool[rng() % pool.size()];
		std::string input = target.mutate && rng() % 2 == 0 ? target.mutate(base, pool, rng) : Mutate(base, pool, rng);
		if (target.check(input)) {
			kept++;
			// Keep some inputs to mutate further, replacing old ones.
			if (pool.size() < seeds + 1000) {
				// base may dangle after this push, so it must not be used past this point.
				pool.push_back(std::move(input));
			} else {
				pool[seeds + rng() % 1000] = std::move(input);
			}
		}
		done++;
	}
	std::printf("%s: %llu inputs (%llu kept), seed %llu, no failures%s\n", target.name,
	            static_cast<unsigned long long>(done), static_cast<unsigned long long>(kept),
	            static_cast<unsigned long long>(seed), target.summary ? target.summary().c_str() : "");
	return 0;
}

} // namespace fuzz
} // namespace vesk

#endif
