// Reader of wire AST text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/wire_ast.hpp"

namespace vesk {
namespace wire {

// Deepest nesting the writer can produce: it writes one node per call of a
// recursive function under the interpreter's default limit of 1000 frames.
constexpr size_t kDefaultMaxDepth = 1000;

struct ReadOptions {
	// Nodes nested deeper than this (the outermost node is depth 1) are
	// refused. A CONJUNCTION whose parent is a CONJUNCTION, or a DISJUNCTION
	// whose parent is a DISJUNCTION, is a link of its parent's chain and
	// stays on its parent's level, so callers must walk such chains without
	// recursion per link. Callers that walk the tree recursively may lower it.
	size_t max_depth = kDefaultMaxDepth;
};

struct ReadError {
	// 0-based byte offset in the text where reading failed.
	size_t offset = 0;
	// Full message, naming what was expected and the offset, e.g.
	// "wire AST: expected ',' after the node type at offset 2, found ']'".
	std::string message;
	// The text is well formed as far as it was read, but nested deeper than
	// the limit: the tree is refused for its depth, not for its form.
	bool too_deep = false;
};

struct ReadResult {
	bool ok = false;
	Node root;       // valid when ok
	ReadError error; // valid when !ok

	explicit operator bool() const {
		return ok;
	}
};

// Reads one wire AST text: exactly one node, nothing before or after it.
// Every name and value field is percent-decoded and must decode to valid
// UTF-8. All four shapes of the comma after the value are accepted: with or
// without the comma, each with or without children. Malformed text is
// refused with an error naming the byte offset. Runs in time linear in the
// text, without recursion, and never throws except std::bad_alloc.
ReadResult ParseWireAst(std::string_view text, const ReadOptions &options = ReadOptions());

} // namespace wire
} // namespace vesk
