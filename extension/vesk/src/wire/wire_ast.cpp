#include "wire/wire_ast.hpp"

#include <utility>

namespace vesk {
namespace wire {

namespace {

// Indexed by type number; nullptr marks a number no node uses.
const char *const kNodeTypeNames[kMaxNodeTypeNumber + 1] = {
    "VARIABLE",          // 0
    "COLUMN",            // 1
    "BINARY_OPERATOR",   // 2
    "CONJUNCTION",       // 3
    "DISJUNCTION",       // 4
    "CONSTANT",          // 5
    "FUNCTION_CALL",     // 6
    "ALIAS",             // 7
    "POSTFIX_OPERATOR",  // 8
    "QUERY",             // 9
    "PROJECTIONS",       // 10
    "FILTERS",           // 11
    "GROUP_BY",          // 12
    "FROM_CONCEPTS",     // 13
    "RELATIONSHIP_CALL", // 14
    "CTES",              // 15
    "OPTIONS",           // 16
    "UNION_QUERY",       // 17
    "PROBLEM",           // 18
    "PROBLEM_VARIABLES", // 19
    "PROBLEM_CONSTRAINTS", // 20
    "PROBLEM_OBJECTIVES",  // 21
    "DATALOG_RULE",      // 22
    nullptr,             // 23: unused
    "SEMIRING",          // 24
    "ENTITY_CREATION",   // 25
    "VALUE_LIST",        // 26
    "PROPERTY_CALL",     // 27
};

} // namespace

const char *NodeTypeName(NodeType type) {
	auto number = static_cast<unsigned>(type);
	if (number > kMaxNodeTypeNumber || kNodeTypeNames[number] == nullptr) {
		return "UNKNOWN";
	}
	return kNodeTypeNames[number];
}

bool NodeTypeFromNumber(unsigned number, NodeType *out) {
	if (number > kMaxNodeTypeNumber || kNodeTypeNames[number] == nullptr) {
		return false;
	}
	*out = static_cast<NodeType>(number);
	return true;
}

Node::~Node() {
	if (children.empty()) {
		return;
	}
	// Move every descendant into one flat worklist; each node popped from it
	// has its children moved out first, so its own destructor returns at once.
	std::vector<Node> pending = std::move(children);
	children.clear();
	while (!pending.empty()) {
		Node last = std::move(pending.back());
		pending.pop_back();
		for (auto &child : last.children) {
			pending.push_back(std::move(child));
		}
		last.children.clear();
	}
}

} // namespace wire
} // namespace vesk
