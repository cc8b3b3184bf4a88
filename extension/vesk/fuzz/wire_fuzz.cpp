// Fuzz target of the wire AST reader.
//
// With libFuzzer:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I<src> wire_fuzz.cpp <wire sources>
//   ./wire_fuzz <corpus dir> -max_total_time=300
// Without libFuzzer (-DVESK_FUZZ_STANDALONE), a seeded random-mutation driver:
//   ./wire_fuzz [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
//
// Besides crashes, leaks and hangs, each input checks that:
// - a refusal names an offset inside the text and says so in its message;
// - an accepted tree, written back out with every field percent-encoded,
//   reads back to the same tree;
// - a tighter depth limit accepts only what the default accepts, unchanged.
#include "wire/wire_ast.hpp"
#include "wire/wire_printer.hpp"
#include "wire/wire_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vesk::wire::Node;
using vesk::wire::ParseWireAst;
using vesk::wire::PrintTree;
using vesk::wire::ReadOptions;
using vesk::wire::ReadResult;

[[noreturn]] void Die(const char *what, std::string_view input, const std::string &detail) {
	std::fprintf(stderr, "wire_fuzz: %s\ndetail: %s\ninput (%zu bytes): ", what, detail.c_str(), input.size());
	std::fwrite(input.data(), 1, input.size(), stderr);
	std::fprintf(stderr, "\n");
	std::abort();
}

void AppendEncoded(const std::string &field, std::string *out) {
	static const char kHex[] = "0123456789ABCDEF";
	for (char ch : field) {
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

// Writes a tree back as wire text, every field encoded, keeping each node's
// comma shape. Iterative, like the reader.
std::string Write(const Node &root) {
	std::string out;
	std::vector<std::pair<const Node *, size_t>> stack; // node, next child
	auto open = [&out](const Node &node) {
		out.push_back('[');
		out.append(std::to_string(static_cast<unsigned>(node.type)));
		out.push_back(',');
		AppendEncoded(node.name, &out);
		out.push_back(',');
		AppendEncoded(node.value, &out);
		if (node.comma_after_value) {
			out.push_back(',');
		}
	};
	open(root);
	stack.emplace_back(&root, 0);
	while (!stack.empty()) {
		auto &top = stack.back();
		if (top.second < top.first->children.size()) {
			const Node &child = top.first->children[top.second++];
			open(child);
			stack.emplace_back(&child, 0);
		} else {
			out.push_back(']');
			stack.pop_back();
		}
	}
	return out;
}

void CheckOne(std::string_view input) {
	ReadResult result = ParseWireAst(input);
	if (!result.ok) {
		const auto &error = result.error;
		std::string at = "at offset " + std::to_string(error.offset);
		if (error.offset > input.size() || error.message.rfind("wire AST: ", 0) != 0 ||
		    error.message.find(at) == std::string::npos) {
			Die("malformed refusal", input, error.message);
		}
	} else {
		std::string tree = PrintTree(result.root);
		std::string written = Write(result.root);
		ReadResult again = ParseWireAst(written);
		if (!again.ok) {
			Die("written-back tree refused", input, again.error.message + " in " + written);
		}
		if (PrintTree(again.root) != tree) {
			Die("written-back tree differs", input, written);
		}
	}
	if (!input.empty()) {
		ReadOptions tight;
		tight.max_depth = static_cast<unsigned char>(input[0]) % 8;
		ReadResult limited = ParseWireAst(input, tight);
		if (limited.ok && (!result.ok || PrintTree(limited.root) != PrintTree(result.root))) {
			Die("depth limit changed an accepted tree", input, "");
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	CheckOne(std::string_view(reinterpret_cast<const char *>(data), size));
	return 0;
}

#ifdef VESK_FUZZ_STANDALONE

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

const char *const kTokens[] = {"[",      "]",       ",",       "%",       "%2C",     "%5B",      "%5D",
                               "%C3",    "%A9",     "%FF",     "%00",     "%ED%A0%80", "0",     "23",
                               "27",     "28",      "01",      "[5,,1]",  "[11,,,]", "[26,,,",   "[7,p,",
                               "[0,a,b", "%2",      "é",       "\xFF",    " ",       "\n",       "[16,l,S,[5,,r]]"};

std::string Mutate(std::string s, const std::vector<std::string> &pool, std::mt19937_64 &rng) {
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
	if (s.size() > 65536) {
		s.resize(65536);
	}
	return s;
}

void AddSeeds(const std::filesystem::path &path, std::vector<std::string> *pool) {
	std::error_code ec;
	if (std::filesystem::is_directory(path, ec)) {
		for (const auto &entry : std::filesystem::directory_iterator(path, ec)) {
			if (entry.is_regular_file() && entry.path().extension() == ".txt") {
				AddSeeds(entry.path(), pool);
			}
		}
		return;
	}
	std::ifstream in(path, std::ios::binary);
	std::ostringstream buffer;
	buffer << in.rdbuf();
	pool->push_back(buffer.str());
}

} // namespace

int main(int argc, char **argv) {
	uint64_t iterations = 0; // 0: no limit
	double seconds = 0;      // 0: no limit
	uint64_t seed = 1;
	std::vector<std::string> pool = {"[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", "[1,a,b]", "[7,p,[1,c,a]]"};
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
	if (iterations == 0 && seconds == 0) {
		iterations = 100000;
	}
	for (const auto &s : pool) {
		CheckOne(s);
	}
	std::mt19937_64 rng(seed);
	const size_t seeds = pool.size();
	auto start = std::chrono::steady_clock::now();
	uint64_t done = 0, accepted = 0;
	while (true) {
		if (iterations != 0 && done >= iterations) {
			break;
		}
		if (seconds != 0 && (done & 255) == 0 &&
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
			break;
		}
		std::string input = Mutate(pool[rng() % pool.size()], pool, rng);
		CheckOne(input);
		if (ParseWireAst(input).ok) {
			accepted++;
			// Keep some accepted inputs to mutate further, replacing old ones.
			if (pool.size() < seeds + 1000) {
				pool.push_back(std::move(input));
			} else {
				pool[seeds + rng() % 1000] = std::move(input);
			}
		}
		done++;
	}
	std::printf("wire_fuzz: %llu inputs (%llu accepted), seed %llu, no failures\n",
	            static_cast<unsigned long long>(done), static_cast<unsigned long long>(accepted),
	            static_cast<unsigned long long>(seed));
	return 0;
}

#endif
