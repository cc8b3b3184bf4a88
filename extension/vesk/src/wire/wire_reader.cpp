/*
 * Reads bracketed text into a node tree in one forward pass, with an explicit stack of open nodes
 * in place of recursion. A header is read and its node opened; each "]" then closes the innermost
 * node and moves it into its parent, until a "[" starts another child or the root closes. All
 * steps share one position, and the first error ends the read.
 */
#include "wire/wire_reader.hpp"

#include "wire/utf8.hpp"

#include <utility>
#include <vector>

namespace vesk {
namespace wire {

namespace {

int HexValue(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	return -1;
}

// The byte is shown in hex unless it is printable ASCII, so that a piece of a multi-byte character
// cannot make the error message malformed.
std::string Describe(std::string_view text, size_t pos) {
	if (pos >= text.size()) {
		return "end of text";
	}
	auto c = static_cast<unsigned char>(text[pos]);
	if (c >= 0x20 && c < 0x7F) {
		return std::string("'") + static_cast<char>(c) + "'";
	}
	static const char kHex[] = "0123456789ABCDEF";
	return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
}

class Reader {
public:
	Reader(std::string_view text, const ReadOptions &options) : text_(text), options_(options) {
	}

	ReadResult Run() {
		ReadResult result;
		std::vector<Node> open;     // the node being read and its open ancestors
		// Pushed and popped together with `open`; kept apart because the level can be lower than
		// the number of open nodes.
		std::vector<size_t> levels; // the nesting level of each open node
		while (true) {
			// A node starts here.
			size_t start = pos_;
			Node node;
			if (!ReadHeader(&node)) {
				return Finish(std::move(result));
			}
			// A link of a chain of AND or OR (a CONJUNCTION inside a CONJUNCTION, a DISJUNCTION
			// inside a DISJUNCTION) stays on its parent's level: a long chain is not nesting.
			bool link = !open.empty() && open.back().type == node.type &&
			            (node.type == NodeType::CONJUNCTION || node.type == NodeType::DISJUNCTION);
			// With a CONJUNCTION as root, a CONJUNCTION inside it stays on level 1 and a COLUMN
			// inside that one is on level 2, although three nodes are open.
			size_t level = open.empty() ? 1 : levels.back() + (link ? 0 : 1);
			if (level > options_.max_depth) {
				Fail("too deeply nested: more than " + std::to_string(options_.max_depth) +
				         " levels (a chain of AND or OR counts as one)",
				     start);
				// Set after Fail(), which fills in only the offset and the message.
				error_.too_deep = true;
				return Finish(std::move(result));
			}
			open.push_back(std::move(node));
			levels.push_back(level);
			// Close as many nodes as end here, until a child starts.
			while (true) {
				if (pos_ < text_.size() && text_[pos_] == '[') {
					break;
				}
				if (pos_ >= text_.size() || text_[pos_] != ']') {
					Expected("'[' (a child node) or ']'", pos_);
					return Finish(std::move(result));
				}
				pos_++;
				Node done = std::move(open.back());
				open.pop_back();
				levels.pop_back();
				if (open.empty()) {
					// The root must end exactly where the text does, so even a trailing space or a
					// second node is an error.
					if (pos_ != text_.size()) {
						Unexpected("text after the end of the node", pos_);
						return Finish(std::move(result));
					}
					result.ok = true;
					result.root = std::move(done);
					return result;
				}
				// Children are attached as they close, which keeps them in the order of the text.
				open.back().children.push_back(std::move(done));
			}
		}
	}

private:
	// Moves the error out, so it is called once, as the last step of a failed run. Nodes read so
	// far are dropped with the stack.
	ReadResult Finish(ReadResult result) {
		result.ok = false;
		result.error = std::move(error_);
		return result;
	}

	void Fail(const std::string &what, size_t offset) {
		error_.offset = offset;
		error_.message = "wire AST: " + what + " at offset " + std::to_string(offset);
	}

	void Expected(const std::string &what, size_t offset) {
		error_.offset = offset;
		error_.message =
		    "wire AST: expected " + what + " at offset " + std::to_string(offset) + ", found " + Describe(text_, offset);
	}

	void Unexpected(const std::string &what, size_t offset) {
		error_.offset = offset;
		error_.message = "wire AST: unexpected " + what + " at offset " + std::to_string(offset) + ", found " +
		                 Describe(text_, offset);
	}

	bool At(char c) const {
		return pos_ < text_.size() && text_[pos_] == c;
	}

	// Reads "[" type "," name "," value [","] and leaves pos_ on what follows.
	bool ReadHeader(Node *node) {
		node->offset = pos_;
		if (!At('[')) {
			Expected("'[' (the start of a node)", pos_);
			return false;
		}
		pos_++;
		size_t digits_start = pos_;
		while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
			pos_++;
		}
		size_t digits = pos_ - digits_start;
		if (digits == 0) {
			Expected("a node type (decimal digits)", pos_);
			return false;
		}
		std::string_view number_text = text_.substr(digits_start, digits);
		if (digits > 1 && number_text[0] == '0') {
			Fail("node type \"" + std::string(number_text.substr(0, 8)) + "\" has a leading zero", digits_start);
			return false;
		}
		unsigned number = 0;
		// Longer numbers are refused before the conversion, so a long run of digits cannot
		// overflow `number`.
		bool in_range = digits <= 2;
		if (in_range) {
			for (char c : number_text) {
				number = number * 10 + static_cast<unsigned>(c - '0');
			}
			in_range = NodeTypeFromNumber(number, &node->type);
		}
		if (!in_range) {
			std::string shown(number_text.substr(0, 8));
			if (digits > 8) {
				shown += "...";
			}
			Fail("unknown node type " + shown + " (expected 0 to 27, not 23)", digits_start);
			return false;
		}
		if (!At(',')) {
			Expected("',' after the node type", pos_);
			return false;
		}
		pos_++;

		size_t name_start = pos_;
		// Fields are split on the raw text and decoded afterwards, so an escaped comma (%2C)
		// becomes part of the name without ending it.
		while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '[' && text_[pos_] != ']') {
			pos_++;
		}
		if (!At(',')) {
			Expected("',' after the name field", pos_);
			return false;
		}
		size_t name_end = pos_;
		pos_++;

		size_t value_start = pos_;
		while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '[' && text_[pos_] != ']') {
			pos_++;
		}
		if (pos_ >= text_.size()) {
			Expected("',', '[' or ']' after the value field", pos_);
			return false;
		}
		size_t value_end = pos_;
		// Only one comma is taken here; a second one fails in Run(), which expects a child or "]".
		if (At(',')) {
			node->comma_after_value = true;
			pos_++;
		}
		return Decode(name_start, name_end, &node->name) && Decode(value_start, value_end, &node->value);
	}

	// Percent-decodes text_[begin, end) into *out.
	bool Decode(size_t begin, size_t end, std::string *out) {
		out->clear();
		out->reserve(end - begin);
		for (size_t i = begin; i < end; i++) {
			char c = text_[i];
			if (c != '%') {
				out->push_back(c);
				continue;
			}
			// Both digits must lie before `end`: an escape cut off by the end of its field may not
			// borrow characters from what follows.
			int hi = i + 1 < end ? HexValue(text_[i + 1]) : -1;
			int lo = i + 2 < end ? HexValue(text_[i + 2]) : -1;
			if (hi < 0 || lo < 0) {
				Fail("invalid percent-escape: '%' must be followed by two hexadecimal digits", i);
				return false;
			}
			out->push_back(static_cast<char>(hi * 16 + lo));
			i += 2;
		}
		// Checked on the decoded bytes, since a character may be spread over several escapes, as
		// in %C3%A9.
		size_t bad = FirstInvalidUtf8(*out);
		if (bad != kValidUtf8) {
			// Point at the text that produced the offending decoded byte.
			size_t raw = begin;
			for (size_t decoded = 0; decoded < bad; decoded++) {
				// Each escape is three characters of text for one decoded byte. In a%C3%28 the bad
				// byte is decoded index 1, so `raw` steps over "a" and stops at the "%" of %C3.
				raw += text_[raw] == '%' ? 3 : 1;
			}
			Fail("field does not decode to valid UTF-8", raw);
			return false;
		}
		return true;
	}

	std::string_view text_;
	// A reference, as `text_` is a view: both must outlive the reader.
	const ReadOptions &options_;
	size_t pos_ = 0;
	ReadError error_;
};

} // namespace

// The reader borrows both arguments for this one call; the decoded nodes own their strings, so the
// tree does not depend on `text` afterwards.
ReadResult ParseWireAst(std::string_view text, const ReadOptions &options) {
	return Reader(text, options).Run();
}

} // namespace wire
} // namespace vesk
