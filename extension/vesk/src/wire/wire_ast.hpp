// The wire AST: the bracketed, percent-encoded text in which the library
// hands queries, Datalog rules and optimisation problems to the engine.
//
// A text is exactly one node:
//   "[" type "," name "," value [","] child* "]"
// where type is a decimal node type without sign or leading zeros, and name
// and value are fields free of ",", "[" and "]" whose percent-escapes the
// reader decodes. This header holds the decoded node and the table of node
// types; wire_reader.hpp reads text into nodes, wire_printer.hpp prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {
namespace wire {

// Node type numbers as the library writes them. 23 is unused.
enum class NodeType : uint8_t {
	VARIABLE = 0,
	COLUMN = 1,
	BINARY_OPERATOR = 2,
	CONJUNCTION = 3,
	DISJUNCTION = 4,
	CONSTANT = 5,
	FUNCTION_CALL = 6,
	ALIAS = 7,
	POSTFIX_OPERATOR = 8,
	QUERY = 9,
	PROJECTIONS = 10,
	FILTERS = 11,
	GROUP_BY = 12,
	FROM_CONCEPTS = 13,
	RELATIONSHIP_CALL = 14,
	CTES = 15,
	OPTIONS = 16,
	UNION_QUERY = 17,
	PROBLEM = 18,
	PROBLEM_VARIABLES = 19,
	PROBLEM_CONSTRAINTS = 20,
	PROBLEM_OBJECTIVES = 21,
	DATALOG_RULE = 22,
	SEMIRING = 24,
	ENTITY_CREATION = 25,
	VALUE_LIST = 26,
	PROPERTY_CALL = 27,
};

// Highest node type number in use.
constexpr unsigned kMaxNodeTypeNumber = 27;

// One node kind of the vocabulary: its type, its upper-case name, and what its name field, its
// value field and its children hold. The table of them (wire_ast.cpp) is the one list of node
// kinds: the reader's numbers, the printer's names and the library's own table (read through
// vesk_vocabulary()) come from it.
struct NodeKind {
	NodeType type;
	const char *name;
	const char *name_field;
	const char *value_field;
	const char *children;
};

// Every node kind, in number order.
const std::vector<NodeKind> &NodeKinds();

// Upper-case name of a node type ("VARIABLE", "BINARY_OPERATOR", ...).
const char *NodeTypeName(NodeType type);

// Maps a type number to its NodeType; false for a number no node uses
// (23, or anything above 27).
bool NodeTypeFromNumber(unsigned number, NodeType *out);

// One decoded node. Name and value hold the percent-decoded bytes of their
// fields (valid UTF-8). `comma_after_value` records whether the text had the
// optional comma after the value; it carries no meaning of its own, but keeps
// the node's written shape visible for golden tests and diagnostics.
// `offset` is the 0-based byte offset of the node's "[" in the source text.
struct Node {
	NodeType type = NodeType::VARIABLE;
	std::string name;
	std::string value;
	bool comma_after_value = false;
	size_t offset = 0;
	std::vector<Node> children;

	Node() = default;
	Node(const Node &) = default;
	Node &operator=(const Node &) = default;
	Node(Node &&) noexcept = default;
	Node &operator=(Node &&) noexcept = default;
	// Tears the subtree down without recursion, so that dropping a deep tree
	// cannot exhaust the stack.
	~Node();
};

} // namespace wire
} // namespace vesk
