// Fuzz target of the wire AST reader.
//
// With libFuzzer:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I<src> wire_fuzz.cpp fuzz_common.cpp <wire sources>
//   ./wire_fuzz <corpus dir> -max_total_time=300
// Without libFuzzer (-DVESK_FUZZ_STANDALONE), a seeded random-mutation driver:
//   ./wire_fuzz [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
//
// Besides crashes, leaks and hangs, each input checks that:
// - a refusal names an offset inside the text and says so in its message;
// - an accepted tree, written back out with every field percent-encoded,
//   reads back to the same tree;
// - a tighter depth limit accepts only what the default accepts, unchanged.
#include "fuzz_common.hpp"
#include "wire/wire_ast.hpp"
#include "wire/wire_printer.hpp"
#include "wire/wire_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vesk::fuzz::Die;
using vesk::fuzz::WriteWire;
using vesk::wire::ParseWireAst;
using vesk::wire::PrintTree;
using vesk::wire::ReadOptions;
using vesk::wire::ReadResult;

const char *const kName = "wire_fuzz";

// Runs every check on one input; true when the reader accepted it.
bool CheckOne(std::string_view input) {
	ReadResult result = ParseWireAst(input);
	if (!result.ok) {
		const auto &error = result.error;
		std::string at = "at offset " + std::to_string(error.offset);
		if (error.offset > input.size() || error.message.rfind("wire AST: ", 0) != 0 ||
		    error.message.find(at) == std::string::npos) {
			Die(kName, "malformed refusal", input, error.message);
		}
	} else {
		std::string tree = PrintTree(result.root);
		std::string written = WriteWire(result.root);
		ReadResult again = ParseWireAst(written);
		if (!again.ok) {
			Die(kName, "written-back tree refused", input, again.error.message + " in " + written);
		}
		if (PrintTree(again.root) != tree) {
			Die(kName, "written-back tree differs", input, written);
		}
	}
	if (!input.empty()) {
		ReadOptions tight;
		tight.max_depth = static_cast<unsigned char>(input[0]) % 8;
		ReadResult limited = ParseWireAst(input, tight);
		if (limited.ok && (!result.ok || PrintTree(limited.root) != PrintTree(result.root))) {
			Die(kName, "depth limit changed an accepted tree", input, "");
		}
	}
	return result.ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	CheckOne(std::string_view(reinterpret_cast<const char *>(data), size));
	return 0;
}

#ifdef VESK_FUZZ_STANDALONE

int main(int argc, char **argv) {
	vesk::fuzz::StandaloneTarget target;
	target.name = kName;
	target.seeds = {"[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", "[1,a,b]", "[7,p,[1,c,a]]"};
	target.check = CheckOne;
	return vesk::fuzz::RunStandalone(argc, argv, target);
}

#endif
