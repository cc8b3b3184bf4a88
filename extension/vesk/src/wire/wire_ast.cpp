/*
 * Keeps the table of node kinds, the lookups by type number and the teardown of node trees. An
 * index derived from the table on first use serves both the name lookup and the number check, so a
 * number without a row has no name and is refused as input.
 */
#include "wire/wire_ast.hpp"

#include <iterator>
#include <utility>

namespace vesk {
namespace wire {

namespace {

// A new kind needs a row here, in number order because NodeKinds() hands the rows out as they
// stand. If its number is above kMaxNodeTypeNumber, that limit must rise too, since it sizes the
// index below.
const NodeKind kNodeKinds[] = {
    {NodeType::VARIABLE, "VARIABLE", "alias", "concept name (Primitive: a value)", "path options, flags"},
    {NodeType::COLUMN, "COLUMN", "column or member", "alias read", "index values"},
    {NodeType::BINARY_OPERATOR, "BINARY_OPERATOR", "operator", "", "two operands"},
    {NodeType::CONJUNCTION, "CONJUNCTION", "", "", "conjuncts"},
    {NodeType::DISJUNCTION, "DISJUNCTION", "", "", "disjuncts"},
    {NodeType::CONSTANT, "CONSTANT", "flag name or empty", "literal", ""},
    {NodeType::FUNCTION_CALL, "FUNCTION_CALL", "function", "", "arguments, filters, keys"},
    {NodeType::ALIAS, "ALIAS", "output name", "", "the value"},
    {NodeType::POSTFIX_OPERATOR, "POSTFIX_OPERATOR", "operator", "", "the operand"},
    {NodeType::QUERY, "QUERY", "", "", "projections, filters, group by, from, CTEs, options"},
    {NodeType::PROJECTIONS, "PROJECTIONS", "", "", "projected values"},
    {NodeType::FILTERS, "FILTERS", "", "", "conditions"},
    {NodeType::GROUP_BY, "GROUP_BY", "rollup or empty", "", "keys"},
    {NodeType::FROM_CONCEPTS, "FROM_CONCEPTS", "", "", "variables"},
    {NodeType::RELATIONSHIP_CALL, "RELATIONSHIP_CALL", "relationship", "alias of the source", "further ends, options"},
    {NodeType::CTES, "CTES", "", "", "named SQL texts"},
    {NodeType::OPTIONS, "OPTIONS", "option or algorithm", "option value", "constants"},
    {NodeType::UNION_QUERY, "UNION_QUERY", "", "set operation", "projections, members"},
    {NodeType::PROBLEM, "PROBLEM", "", "", "variables, constraints, objectives"},
    {NodeType::PROBLEM_VARIABLES, "PROBLEM_VARIABLES", "", "", "variable calls"},
    {NodeType::PROBLEM_CONSTRAINTS, "PROBLEM_CONSTRAINTS", "", "", "constraint calls"},
    {NodeType::PROBLEM_OBJECTIVES, "PROBLEM_OBJECTIVES", "", "", "objective calls"},
    {NodeType::DATALOG_RULE, "DATALOG_RULE", "rule name", "", "consequence, body, semiring"},
    {NodeType::SEMIRING, "SEMIRING", "semiring name", "", "flags"},
    {NodeType::ENTITY_CREATION, "ENTITY_CREATION", "concept name", "", "fields as ALIAS nodes"},
    {NodeType::VALUE_LIST, "VALUE_LIST", "", "", "values"},
    {NodeType::PROPERTY_CALL, "PROPERTY_CALL", "property", "alias of the source", "target alias, value, indexes"},
};

// Row of each type number in kNodeKinds; nullptr marks a number no node uses (23).
const std::vector<const NodeKind *> &KindsByNumber() {
	static const std::vector<const NodeKind *> by_number = [] {
		// One slot more than the highest number, so that 27 is itself a valid index. The loop
		// writes without a bounds check.
		std::vector<const NodeKind *> rows(kMaxNodeTypeNumber + 1, nullptr);
		for (auto &kind : kNodeKinds) {
			rows[static_cast<unsigned>(kind.type)] = &kind;
		}
		return rows;
	}();
	return by_number;
}

} // namespace

const std::vector<NodeKind> &NodeKinds() {
	static const std::vector<NodeKind> kinds(std::begin(kNodeKinds), std::end(kNodeKinds));
	return kinds;
}

const char *NodeTypeName(NodeType type) {
	auto number = static_cast<unsigned>(type);
	// The bound is tested first because the index may only be read up to its last slot.
	if (number > kMaxNodeTypeNumber || KindsByNumber()[number] == nullptr) {
		return "UNKNOWN";
	}
	return KindsByNumber()[number]->name;
}

// `*out` is written only on success; on false the caller's value stays as it was.
bool NodeTypeFromNumber(unsigned number, NodeType *out) {
	if (number > kMaxNodeTypeNumber || KindsByNumber()[number] == nullptr) {
		return false;
	}
	*out = static_cast<NodeType>(number);
	return true;
}

Node::~Node() {
	// Ends the recursion: leaves and nodes already emptied by the loop below stop here.
	if (children.empty()) {
		return;
	}
	// Move every descendant into one flat worklist; each node popped from it
	// has its children moved out first, so its own destructor returns at once.
	std::vector<Node> pending = std::move(children);
	children.clear();
	while (!pending.empty()) {
		// Moved out before the pop, because the pushes below can reallocate `pending`. That growth
		// moves nodes instead of copying whole subtrees only while Node's move constructor is
		// noexcept.
		Node last = std::move(pending.back());
		pending.pop_back();
		for (auto &child : last.children) {
			pending.push_back(std::move(child));
		}
		// What is left here are moved-from nodes without children, so destroying them goes no
		// deeper.
		last.children.clear();
	}
}

} // namespace wire
} // namespace vesk
