/*
 * Writes a tree as indented text from an explicit stack of nodes and depths. Each popped node
 * gives its line and then pushes its children, so parents come before their children.
 */
#include "wire/wire_printer.hpp"

#include <utility>
#include <vector>

namespace vesk {
namespace wire {

void AppendQuoted(const std::string &field, std::string *out) {
	static const char kHex[] = "0123456789ABCDEF";
	out->push_back('"');
	for (char ch : field) {
		// Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative
		// and pass for a control byte.
		auto c = static_cast<unsigned char>(ch);
		if (c == '"' || c == '\\') {
			out->push_back('\\');
			out->push_back(ch);
		} else if (c < 0x20 || c == 0x7F) {
			out->append("\\x");
			out->push_back(kHex[c >> 4]);
			out->push_back(kHex[c & 0xF]);
		} else {
			out->push_back(ch);
		}
	}
	out->push_back('"');
}

std::string PrintTree(const Node &root) {
	std::string out;
	std::vector<std::pair<const Node *, size_t>> pending; // node, depth
	pending.emplace_back(&root, 0);
	while (!pending.empty()) {
		const Node *node = pending.back().first;
		size_t depth = pending.back().second;
		pending.pop_back();
		out.append(depth * 2, ' ');
		out.append(NodeTypeName(node->type));
		out.push_back('(');
		out.append(std::to_string(static_cast<unsigned>(node->type)));
		out.append(") name=");
		AppendQuoted(node->name, &out);
		out.append(" value=");
		AppendQuoted(node->value, &out);
		if (node->comma_after_value) {
			out.append(" comma");
		}
		out.push_back('\n');
		// Pushed last to first, so the first child is on top and its whole subtree is printed
		// before its next sibling.
		for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
			pending.emplace_back(&*it, depth + 1);
		}
	}
	return out;
}

} // namespace wire
} // namespace vesk
