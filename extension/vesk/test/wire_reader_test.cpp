// Unit tests of the wire AST reader and printer, plus the shared corpus.
//
// Usage: wire_reader_test <corpus dir>
// The corpus dir holds <case>.txt (one wire text, optionally ending in one
// newline) and <case>.tree (its printed tree). Prints one line per failure
// and a final "N passed, M failed"; exits non-zero on any failure.
#include "wire/wire_ast.hpp"
#include "wire/wire_printer.hpp"
#include "wire/wire_reader.hpp"
#include "wire/utf8.hpp"
#include "test_report.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using vesk::wire::Node;
using vesk::wire::NodeType;
using vesk::wire::ParseWireAst;
using vesk::wire::PrintTree;
using vesk::wire::ReadOptions;
using vesk::wire::ReadResult;

namespace {

// Makes bytes readable in failure lines: printable ASCII stays, while control bytes, DEL and bytes
// from 0x80 up become \xNN, so a newline shows as \x0A and é as \xC3\xA9. A backslash already in
// the text is not doubled, so the result is for reading, not for turning back into bytes.
std::string Show(const std::string &s) {
	std::string out;
	// Unsigned matters here: a plain char may be signed, and 0xC3 would then reach %02X as a
	// negative int and print as FFFFFFC3, cut to fit the buffer.
	for (unsigned char c : s) {
		if (c < 0x20 || c >= 0x7F) {
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\x%02X", c);
			out += buf;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

// Builds a chain of nodes with one child each, the innermost having none: Nested(2) is
// "[26,,,[26,,,]]". An opening is 6 bytes long, so the node at level k, counted from 0, starts at
// offset 6 * k; the depth checks below rely on that.
std::string Nested(size_t depth) {
	std::string text;
	for (size_t i = 0; i < depth; i++) {
		text += "[26,,,";
	}
	text.append(depth, ']');
	return text;
}

// Texts that must read, with their printed tree.
void TestAcceptedShapes() {
	struct Case {
		const char *label;
		std::string text;
		std::string tree;
	};
	// The printed form is compared whole, so indentation (two blanks a level), the " comma" mark
	// and the last newline all count. The mark tells "[11,,,]" from "[5,,]": a comma after the
	// value is recorded even when no child follows. Doubled backslashes in an expected tree are
	// characters the printer writes: %01 decodes to one byte and is printed as the four characters
	// \x01.
	const std::vector<Case> cases = {
	    {"no comma, no children", "[1,age,Person_1]", "COLUMN(1) name=\"age\" value=\"Person_1\"\n"},
	    {"no comma, children follow the value", "[0,p,Person[5,optional,true]]",
	     "VARIABLE(0) name=\"p\" value=\"Person\"\n  CONSTANT(5) name=\"optional\" value=\"true\"\n"},
	    {"comma, children", "[16,l,S,[5,,r]]",
	     "OPTIONS(16) name=\"l\" value=\"S\" comma\n  CONSTANT(5) name=\"\" value=\"r\"\n"},
	    {"comma, no children", "[11,,,]", "FILTERS(11) name=\"\" value=\"\" comma\n"},
	    {"empty value, child at once", "[7,p,[1,c,a]]",
	     "ALIAS(7) name=\"p\" value=\"\"\n  COLUMN(1) name=\"c\" value=\"a\"\n"},
	    {"all fields empty", "[5,,]", "CONSTANT(5) name=\"\" value=\"\"\n"},
	    {"highest type", "[27,r,a,]", "PROPERTY_CALL(27) name=\"r\" value=\"a\" comma\n"},
	    {"raw words with blanks and '='", "[2,=,,[8,IS NOT NULL,,]]",
	     "BINARY_OPERATOR(2) name=\"=\" value=\"\" comma\n  POSTFIX_OPERATOR(8) name=\"IS NOT NULL\" value=\"\" comma\n"},
	    {"encoded delimiters decode", "[5,%2C%5B%5D,a%2Cb]", "CONSTANT(5) name=\",[]\" value=\"a,b\"\n"},
	    {"'+' stays '+', %20 is a blank", "[5,,1e+5%201]", "CONSTANT(5) name=\"\" value=\"1e+5 1\"\n"},
	    {"upper- and lower-case hex", "[5,%C3%A9,%c3%a9]", "CONSTANT(5) name=\"é\" value=\"é\"\n"},
	    {"escaped percent, quote and backslash", "[5,%25,%22%5C%27]",
	     "CONSTANT(5) name=\"%\" value=\"\\\"\\\\'\"\n"},
	    {"control bytes printed as hex", "[1,since,jt%01x%00y%7F]",
	     "COLUMN(1) name=\"since\" value=\"jt\\x01x\\x00y\\x7F\"\n"},
	    {"raw UTF-8 passes", "[0,p,Caf\xC3\xA9]", "VARIABLE(0) name=\"p\" value=\"Café\"\n"},
	    {"four-byte UTF-8", "[5,,%F0%9F%98%80]", "CONSTANT(5) name=\"\" value=\"\xF0\x9F\x98\x80\"\n"},
	    {"siblings and nesting", "[3,%26,,[2,%3E,,[1,a,x][5,,1]][4,%7C,,[5,,True][5,,False]]]",
	     "CONJUNCTION(3) name=\"&\" value=\"\" comma\n"
	     "  BINARY_OPERATOR(2) name=\">\" value=\"\" comma\n"
	     "    COLUMN(1) name=\"a\" value=\"x\"\n"
	     "    CONSTANT(5) name=\"\" value=\"1\"\n"
	     "  DISJUNCTION(4) name=\"|\" value=\"\" comma\n"
	     "    CONSTANT(5) name=\"\" value=\"True\"\n"
	     "    CONSTANT(5) name=\"\" value=\"False\"\n"},
	};
	for (const auto &c : cases) {
		ReadResult r = ParseWireAst(c.text);
		// A refused text has no tree to compare, so the reader's message is reported in its place.
		if (!r) {
			Report(false, std::string("accepts ") + c.label, "refused: " + r.error.message);
			continue;
		}
		std::string tree = PrintTree(r.root);
		Report(tree == c.tree, std::string("accepts ") + c.label, "got\n" + tree + "expected\n" + c.tree);
	}
}

void TestNodeFields() {
	// Offsets point at each node's '['; the comma flag follows the text.
	ReadResult r = ParseWireAst("[9,,,[10,,,[1,a,b]][11,,,]]");
	// The offsets follow from the text: "[9,,," is 5 bytes, so the first child starts at 5;
	// "[10,,," adds 6, giving 11; "[1,a,b]" and the closing bracket take 8 more, giving 19. The
	// order of the conditions matters: r.ok and the sizes of the child lists are tested before a
	// child is indexed, so a wrong shape fails the check and does not read past a list.
	bool ok = r.ok && r.root.type == NodeType::QUERY && r.root.offset == 0 && r.root.comma_after_value &&
	          r.root.children.size() == 2 && r.root.children[0].offset == 5 &&
	          r.root.children[0].children.size() == 1 && r.root.children[0].children[0].offset == 11 &&
	          !r.root.children[0].children[0].comma_after_value && r.root.children[1].offset == 19 &&
	          r.root.children[1].type == NodeType::FILTERS && r.root.children[1].children.empty();
	Report(ok, "node fields: type, offset, comma flag, children", r.ok ? PrintTree(r.root) : r.error.message);
}

void TestNodeTypeTable() {
	// The index is the type number, so the order of the names is part of the check. The nullptr at
	// 23 marks a number with no type, which the reader must refuse although its neighbours 22 and
	// 24 are valid. A new type needs its entry here and a new upper bound in the loop below.
	const char *expected[] = {"VARIABLE",         "COLUMN",         "BINARY_OPERATOR",
	                          "CONJUNCTION",      "DISJUNCTION",    "CONSTANT",
	                          "FUNCTION_CALL",    "ALIAS",          "POSTFIX_OPERATOR",
	                          "QUERY",            "PROJECTIONS",    "FILTERS",
	                          "GROUP_BY",         "FROM_CONCEPTS",  "RELATIONSHIP_CALL",
	                          "CTES",             "OPTIONS",        "UNION_QUERY",
	                          "PROBLEM",          "PROBLEM_VARIABLES", "PROBLEM_CONSTRAINTS",
	                          "PROBLEM_OBJECTIVES", "DATALOG_RULE", nullptr,
	                          "SEMIRING",         "ENTITY_CREATION", "VALUE_LIST",
	                          "PROPERTY_CALL"};
	std::string detail;
	// Runs past the last entry, 27, to see that 28 to 30 are refused too.
	for (unsigned n = 0; n <= 30; n++) {
		// Left unset, and read below only when the lookup says the number is known.
		NodeType t;
		bool known = vesk::wire::NodeTypeFromNumber(n, &t);
		// The range test comes first because expected has no entry beyond 27.
		bool should = n <= 27 && expected[n] != nullptr;
		if (known != should) {
			detail += "number " + std::to_string(n) + (known ? " accepted; " : " refused; ");
		} else if (known && (static_cast<unsigned>(t) != n || std::string(vesk::wire::NodeTypeName(t)) != expected[n])) {
			detail += "number " + std::to_string(n) + " named " + vesk::wire::NodeTypeName(t) + "; ";
		}
	}
	// Mismatches are gathered over the whole loop and count as one check; an empty detail means
	// the table agrees.
	Report(detail.empty(), "node type table", detail);
}

// Malformed texts: each is refused at the given offset, with a message that
// says what was wrong and names that offset.
void TestErrors() {
	// The needle is a part of the message, not the whole of it; the offset is compared separately
	// as a number.
	struct Case {
		std::string text;
		size_t offset;
		const char *needle;
	};
	// Offsets count bytes of the raw text, not of the decoded field. In "[1,a,ok%C3]" the bad
	// sequence starts at the '%', byte 7, and in "[1,ab%C3%A9\x80,b]" the two valid escapes take
	// six bytes, so the stray byte is at 11. A text that ends too early is refused at its length,
	// and a bad type number at its first digit.
	const std::vector<Case> cases = {
	    {"", 0, "expected '[' (the start of a node) at offset 0, found end of text"},
	    {" [1,a,b]", 0, "expected '[' (the start of a node) at offset 0, found ' '"},
	    {"]", 0, "found ']'"},
	    {"x", 0, "found 'x'"},
	    {"[1,a,b] ", 7, "unexpected text after the end of the node at offset 7"},
	    {"[1,a,b]\n", 7, "found byte 0x0A"},
	    {"[1,a,b][1,a,b]", 7, "unexpected text after the end of the node at offset 7, found '['"},
	    {"[1,a,b]]", 7, "unexpected text after the end of the node"},
	    {"[", 1, "expected a node type (decimal digits) at offset 1, found end of text"},
	    {"[,a,b]", 1, "expected a node type (decimal digits) at offset 1, found ','"},
	    {"[-1,a,b]", 1, "expected a node type"},
	    {"[ 1,a,b]", 1, "expected a node type"},
	    {"[01,a,b]", 1, "node type \"01\" has a leading zero at offset 1"},
	    {"[00,a,b]", 1, "leading zero"},
	    {"[23,a,b]", 1, "unknown node type 23 (expected 0 to 27, not 23) at offset 1"},
	    {"[28,a,b]", 1, "unknown node type 28"},
	    {"[100,a,b]", 1, "unknown node type 100"},
	    {"[99999999999999999999999,a,b]", 1, "unknown node type 99999999..."},
	    {"[1a,b]", 2, "expected ',' after the node type at offset 2, found 'a'"},
	    {"[1", 2, "expected ',' after the node type at offset 2, found end of text"},
	    {"[1]", 2, "expected ',' after the node type"},
	    {"[1,a]", 4, "expected ',' after the name field at offset 4, found ']'"},
	    {"[1,a[5,,]]", 4, "expected ',' after the name field at offset 4, found '['"},
	    {"[1,a", 4, "expected ',' after the name field at offset 4, found end of text"},
	    {"[1,a,b", 6, "expected ',', '[' or ']' after the value field at offset 6, found end of text"},
	    {"[1,a,b,", 7, "expected '[' (a child node) or ']' at offset 7, found end of text"},
	    {"[1,a,b,c]", 7, "expected '[' (a child node) or ']' at offset 7, found 'c'"},
	    {"[1,a,b,,]", 7, "found ','"},
	    {"[9,,,[1,a,b]", 12, "expected '[' (a child node) or ']' at offset 12, found end of text"},
	    {"[9,,,[1,a,b]x]", 12, "found 'x'"},
	    {"[9,,,[1,a,b],]", 12, "found ','"},
	    {"[9,,,[1,a,b][]]", 13, "expected a node type"},
	    {"[1,a%2,b]", 4, "invalid percent-escape: '%' must be followed by two hexadecimal digits at offset 4"},
	    {"[1,a%,b]", 4, "invalid percent-escape"},
	    {"[1,a,%]", 5, "invalid percent-escape"},
	    {"[1,a,b%]", 6, "invalid percent-escape"},
	    {"[1,a,b%G0]", 6, "invalid percent-escape"},
	    {"[1,a,b%0g]", 6, "invalid percent-escape"},
	    {"[1,%%41,b]", 3, "invalid percent-escape"},
	    {"[1,a,%FF]", 5, "field does not decode to valid UTF-8 at offset 5"},
	    {"[1,a,ok%C3]", 7, "does not decode to valid UTF-8"},
	    {"[1,a,%C3x]", 5, "does not decode to valid UTF-8"},
	    {"[1,a,%ED%A0%80]", 5, "does not decode to valid UTF-8"},
	    {"[1,a,%C0%AF]", 5, "does not decode to valid UTF-8"},
	    {"[1,a,%F4%90%80%80]", 5, "does not decode to valid UTF-8"},
	    {"[1,a,x\xFF]", 6, "does not decode to valid UTF-8"},
	    {"[1,ab%C3%A9\x80,b]", 11, "does not decode to valid UTF-8"},
	};
	for (const auto &c : cases) {
		ReadResult r = ParseWireAst(c.text);
		std::string label = "refuses \"" + Show(c.text) + "\"";
		if (r.ok) {
			Report(false, label, "accepted");
			continue;
		}
		std::string at = "at offset " + std::to_string(c.offset);
		// rfind with position 0 matches only at the start, so the last condition asks for the
		// "wire AST: " prefix.
		bool ok = r.error.offset == c.offset && r.error.message.find(c.needle) != std::string::npos &&
		          r.error.message.find(at) != std::string::npos && r.error.message.rfind("wire AST: ", 0) == 0;
		Report(ok, label,
		       "offset " + std::to_string(r.error.offset) + ", message \"" + Show(r.error.message) + "\"");
	}
}

// Covers both sides of the limit, what counts as a level, and trees so deep that reading, freeing
// or printing them by recursion could run out of stack.
void TestDepthLimits() {
	using vesk::wire::kDefaultMaxDepth;
	{
		ReadResult r = ParseWireAst(Nested(kDefaultMaxDepth));
		Report(r.ok, "default depth limit: deepest allowed nesting reads", r.ok ? "" : r.error.message);
	}
	{
		ReadResult r = ParseWireAst(Nested(kDefaultMaxDepth + 1));
		size_t at = kDefaultMaxDepth * 6; // the '[' of the node one level too deep
		// The whole message is compared, and it spells out 1000, so a change of kDefaultMaxDepth
		// needs this text changed as well. With 1000 levels allowed, the refused node is the
		// 1001st, at offset 6000.
		bool ok = !r.ok && r.error.offset == at &&
		          r.error.message == "wire AST: too deeply nested: more than 1000 levels (a chain of AND or OR "
		                             "counts as one) at offset " + std::to_string(at) &&
		          r.error.too_deep;
		Report(ok, "default depth limit: one more level is refused", r.ok ? "accepted" : r.error.message);
	}
	{
		ReadOptions options;
		options.max_depth = 3;
		// Four nodes on three levels: the second "[5" is a sibling of the inner list and adds no
		// depth. The next text has a fourth level, which starts at 3 * 6 = 18.
		bool ok = ParseWireAst("[26,,,[26,,,[5,,1]][5,,2]]", options).ok;
		ReadResult deep = ParseWireAst("[26,,,[26,,,[26,,,[5,,1]]]]", options);
		ok = ok && !deep.ok && deep.error.offset == 18 &&
		     deep.error.message.find("too deeply nested: more than 3 levels") != std::string::npos;
		Report(ok, "custom depth limit counts levels, not siblings", deep.ok ? "accepted" : deep.error.message);
	}
	{
		// A chain of AND (or of OR) is one level however long it is; a CONJUNCTION under a
		// DISJUNCTION (or any other parent) is a level of its own.
		auto chain = [](const char *node, size_t links) {
			// The next link is the first child and a constant the second: two links of node give
			// node node "[5,,1]" "[5,,2]]" "[5,,2]]". The brackets balance, so a refusal can't
			// come from the shape of the text.
			std::string text;
			for (size_t i = 0; i < links; i++) {
				text += node;
			}
			text += "[5,,1]";
			for (size_t i = 0; i < links; i++) {
				text += "[5,,2]]";
			}
			return text;
		};
		ReadOptions options;
		options.max_depth = 3;
		bool ok = true;
		for (const char *node : {"[3,%26,,", "[4,%7C,,"}) {
			ReadResult r = ParseWireAst(chain(node, 50000));
			// The 50000 links are read under the default limit, far beyond it if links counted
			// singly. Inside FILTERS with a limit of 3, the parent, the chain and the constants
			// use up exactly the three levels.
			ok = ok && r.ok && ParseWireAst("[11,,," + chain(node, 500) + "]", options).ok;
		}
		std::string alternating;
		for (int i = 0; i < 2; i++) {
			// Changing between AND and OR starts a new level at each step. An opening is 8 bytes,
			// so the four nodes start at 0, 8, 16 and 24, and the one at 24 is the first beyond
			// the limit of 3.
			alternating += "[3,%26,,[4,%7C,,";
		}
		alternating += "[5,,1][5,,2]][5,,3]][5,,4]][5,,5]]";
		ReadResult mixed = ParseWireAst(alternating, options);
		ok = ok && !mixed.ok && mixed.error.too_deep && mixed.error.offset == 24;
		// Both links are left open, so this fails at the end of the text; too_deep must stay
		// false, since callers could not otherwise tell bad syntax from excess depth.
		ReadResult malformed = ParseWireAst("[3,%26,,[3,%26,,[5,,1]", options);
		ok = ok && !malformed.ok && !malformed.error.too_deep;
		Report(ok, "a chain of AND or OR is one level", mixed.ok ? "accepted" : mixed.error.message);
	}
	{
		// Far deeper than any stack could recurse: reading and dropping the
		// tree must work without recursion.
		const size_t depth = 500000;
		ReadOptions options;
		options.max_depth = depth;
		size_t reached = 0;
		{
			// The inner block ends the life of the tree before the result is reported. Freeing it
			// is part of the test: a recursive destructor would likely crash the program here
			// instead of counting a failure.
			ReadResult r = ParseWireAst(Nested(depth), options);
			const Node *node = r.ok ? &r.root : nullptr;
			// Follows first children in a loop, for the same reason; a refused text leaves reached
			// at 0 and so fails the check.
			while (node != nullptr) {
				reached++;
				node = node->children.empty() ? nullptr : &node->children[0];
			}
			// Moves the tree only after the walk, whose pointer led into r.root. Both moved and r
			// are destroyed at the end of this block.
			Node moved = std::move(r.root);
			(void)moved;
		}
		Report(reached == depth, "very deep tree reads and is freed without recursion",
		       std::to_string(reached) + " levels read");
	}
	{
		// The printer walks without recursion too (its output grows with the
		// square of the depth, so this one stays moderate).
		const size_t depth = 5000;
		ReadOptions options;
		options.max_depth = depth;
		ReadResult r = ParseWireAst(Nested(depth), options);
		std::string tree = r.ok ? PrintTree(r.root) : "";
		size_t lines = static_cast<size_t>(std::count(tree.begin(), tree.end(), '\n'));
		// The deepest node is printed last, indented by 2 * 4999 = 9998 blanks. Indentation alone
		// adds up to about 25 million bytes at this depth.
		std::string last = std::string(2 * (depth - 1), ' ') + "VALUE_LIST(26) name=\"\" value=\"\" comma\n";
		// The size is tested before the subtraction below, which would wrap round for a tree
		// shorter than the expected last line.
		bool ok = lines == depth && tree.size() >= last.size() &&
		          tree.compare(tree.size() - last.size(), last.size(), last) == 0;
		Report(ok, "deep tree prints one line per node", std::to_string(lines) + " lines printed");
	}
	{
		// Unclosed nesting fails at the end of the text, not by exhausting anything.
		std::string text;
		for (int i = 0; i < 200000; i++) {
			text += "[26,,,";
		}
		ReadOptions options;
		// Well above the 200000 levels opened, so the depth limit is not what refuses the text;
		// the error must be at byte 1200000, its end.
		options.max_depth = 1000000;
		ReadResult r = ParseWireAst(text, options);
		Report(!r.ok && r.error.offset == text.size(), "deep unclosed text is refused at its end",
		       r.ok ? "accepted" : r.error.message);
	}
}

// Reads bytes unchanged, without newline translation. Returns false and leaves out alone when the
// file can't be opened; an empty file gives an empty string and true.
bool ReadFile(const std::filesystem::path &path, std::string *out) {
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		return false;
	}
	std::ostringstream buffer;
	buffer << in.rdbuf();
	*out = buffer.str();
	return true;
}

// The checks the engine's text boundary uses: which byte is the first bad one, and how
// a message that echoes bad bytes is written.
void TestUtf8() {
	struct Case {
		std::string text;
		size_t first_invalid;
		std::string escaped;
	};
	// The value that stands for "no bad byte", returned in place of a position.
	const size_t ok = vesk::wire::kValidUtf8;
	// A bad position is where the faulty sequence starts, but escaping goes byte by byte, so a
	// surrogate gives three \xNN groups. Valid multi-byte characters stay as they are. The NUL
	// case passes its length, 3, because a string built from a plain literal would stop at the
	// NUL.
	const std::vector<Case> cases = {
	    {"", ok, ""},
	    {"plain", ok, "plain"},
	    {"Caf\xC3\xA9 \xF0\x9F\x98\x80", ok, "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
	    {"x\xFFy", 1, "x\\xFFy"},
	    {"ok\xC3", 2, "ok\\xC3"},                        // truncated sequence at the end
	    {"\xC0\xAF", 0, "\\xC0\\xAF"},                 // overlong
	    {"\xED\xA0\x80", 0, "\\xED\\xA0\\x80"},        // surrogate
	    {"\xF4\x90\x80\x80", 0, "\\xF4\\x90\\x80\\x80"}, // above U+10FFFF
	    {std::string("a\0b", 3), ok, "a\\x00b"},          // well formed, but NUL is written out
	};
	for (const auto &c : cases) {
		size_t got = vesk::wire::FirstInvalidUtf8(c.text);
		Report(got == c.first_invalid, "FirstInvalidUtf8 " + Show(c.text), "got " + std::to_string(got));
		std::string escaped = vesk::wire::EscapeInvalidUtf8(c.text);
		Report(escaped == c.escaped, "EscapeInvalidUtf8 " + Show(c.text), "got " + Show(escaped));
		// Whatever went in, the escaped text must itself be valid.
		Report(vesk::wire::FirstInvalidUtf8(escaped) == ok, "escaped is UTF-8 " + Show(c.text), Show(escaped));
	}
	// A long message keeps its start and end, cut on character boundaries.
	using vesk::wire::ShortenMiddle;
	Report(ShortenMiddle("short", 10, 4) == "short", "ShortenMiddle keeps short text", "");
	// The text has 5 + 1000 + 5 = 1010 bytes. Of the 40 to keep, the last 5 are " tail" and the
	// first 35 are "head " with 30 x, which leaves 970 out.
	std::string cut = ShortenMiddle("head " + std::string(1000, 'x') + " tail", 40, 5);
	Report(cut == "head " + std::string(30, 'x') + "... (970 bytes left out) ... tail", "ShortenMiddle cuts the middle",
	       Show(cut));
	std::string accents;
	for (int i = 0; i < 100; i++) {
		accents += "\xC3\xA9";
	}
	// The 200 bytes are two-byte characters. Keeping 41 with 10 at the end leaves 31 for the
	// start, an odd number that would split the sixteenth character if the cut were made there.
	std::string cut_accents = ShortenMiddle(accents, 41, 10);
	Report(vesk::wire::FirstInvalidUtf8(cut_accents) == ok, "ShortenMiddle cuts between characters", Show(cut_accents));
}

void TestCorpus(const std::filesystem::path &dir) {
	std::vector<std::filesystem::path> texts;
	std::error_code ec;
	// With ec, a directory that can't be opened leaves the list empty instead of throwing.
	for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
		if (entry.path().extension() == ".txt") {
			texts.push_back(entry.path());
		}
	}
	// Directory order is unspecified; sorting keeps the order of failure lines the same between
	// runs.
	std::sort(texts.begin(), texts.end());
	// An empty corpus is a failure, so a wrong path can't pass as a run with nothing to check.
	Report(!ec && !texts.empty(), "corpus found", "no .txt files in " + dir.string());
	for (const auto &path : texts) {
		std::string label = "corpus " + path.filename().string();
		std::string text, tree;
		if (!ReadFile(path, &text)) {
			Report(false, label, "cannot read");
			continue;
		}
		// Takes off one newline at most, because the reader refuses text after the node. A second
		// newline, or a carriage return before the first, stays and makes the case fail. The tree
		// file is not trimmed, as the printed tree ends in a newline itself.
		if (!text.empty() && text.back() == '\n') {
			text.pop_back();
		}
		std::filesystem::path tree_path = path;
		// Changes the path in place, hence the copy: a.txt is paired with a.tree.
		tree_path.replace_extension(".tree");
		if (!ReadFile(tree_path, &tree)) {
			Report(false, label, "missing " + tree_path.filename().string());
			continue;
		}
		ReadResult r = ParseWireAst(text);
		if (!r) {
			Report(false, label, "refused: " + r.error.message);
			continue;
		}
		std::string printed = PrintTree(r.root);
		Report(printed == tree, label, "printed tree differs:\n" + printed);
	}
}

} // namespace

int main(int argc, char **argv) {
	if (argc != 2) {
		std::cerr << "usage: " << argv[0] << " <wire corpus dir>\n";
		// Differs from the 1 that ReportTotals returns for failed checks, so a wrong call can be
		// told from a failing test.
		return 2;
	}
	TestAcceptedShapes();
	TestNodeFields();
	TestNodeTypeTable();
	TestErrors();
	TestDepthLimits();
	TestUtf8();
	TestCorpus(argv[1]);
	return ReportTotals();
}
