/*
 * Turns a problem text into a ProblemSpec. ReadProblem parses the text into a node tree, then
 * ReadProblemNode checks the root and passes its entries to ReadVariable, ReadConstraint and
 * ReadObjective in turn. Children are told apart by position, so a reader checks how many there
 * are before it indexes them. A failed check throws a ShapeError, which ends the whole read and
 * becomes the error text of the result. Expressions and filters are taken over unexamined; only
 * their place in the tree is checked.
 */
#include "solver/problem_spec.hpp"

#include "wire/wire_reader.hpp"

#include <stdexcept>

namespace vesk {
namespace solver {

namespace {

using wire::Node;
using wire::NodeType;

// A type of its own, so that the catch in ReadProblem takes shape failures alone and lets others,
// such as std::bad_alloc, pass through.
struct ShapeError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// The message is an ordinary argument, built even when the condition holds. Whatever it reads,
// such as a child given to Where, must therefore exist before the call.
void Expect(bool condition, const std::string &message) {
	if (!condition) {
		throw ShapeError("problem: " + message);
	}
}

std::string Where(const Node &node) {
	return " (at offset " + std::to_string(node.offset) + ")";
}

// The comparison is exact: a constant that carries a name, or whose value is "null" in lower case,
// counts as a value.
bool IsNull(const Node &node) {
	return node.type == NodeType::CONSTANT && node.name.empty() && node.value == "NULL" && node.children.empty();
}

// Bounds have fixed places among the children, so a missing one is written as a NULL constant
// instead of being left out.
std::optional<Node> Bound(const Node &node) {
	if (IsNull(node)) {
		return std::nullopt;
	}
	return node;
}

// The type word stands in the entry's value and is matched with its case, so "INT" is refused.
ColumnKind KindOf(const Node &entry) {
	if (entry.value == "cont") {
		return ColumnKind::Continuous;
	}
	if (entry.value == "int") {
		return ColumnKind::Integer;
	}
	if (entry.value == "bin") {
		return ColumnKind::Binary;
	}
	throw ShapeError("problem: variable " + entry.name + " has the type '" + entry.value +
	                 "'; expected cont, int or bin" + Where(entry));
}

VariableFamily ReadVariable(const Node &entry) {
	Expect(entry.type == NodeType::FUNCTION_CALL, "a variable entry must be a FUNCTION_CALL node" + Where(entry));
	Expect(!entry.name.empty(), "a variable entry has no name" + Where(entry));
	auto count = entry.children.size();
	// Guards the indexing below: children 0 to 3 are read unconditionally, child 4 only when the
	// count is 5.
	Expect(count == 4 || count == 5, "variable " + entry.name + " needs lower, upper, concept, property" +
	                                     " and optional filters" + Where(entry));
	VariableFamily family;
	family.name = entry.name;
	family.kind = KindOf(entry);
	family.lower = Bound(entry.children[0]);
	family.upper = Bound(entry.children[1]);
	const auto &concept_node = entry.children[2];
	const auto &property_node = entry.children[3];
	Expect(concept_node.type == NodeType::VARIABLE && !concept_node.name.empty(),
	       "variable " + entry.name + " names no base concept" + Where(concept_node));
	Expect(property_node.type == NodeType::COLUMN && !property_node.name.empty(),
	       "variable " + entry.name + " names no property" + Where(property_node));
	family.concept_name = concept_node.name;
	family.property = property_node.name;
	if (count == 5) {
		Expect(entry.children[4].type == NodeType::FILTERS,
		       "variable " + entry.name + ": its fifth child must be FILTERS" + Where(entry.children[4]));
		family.filters = entry.children[4].children;
	}
	return family;
}

// Falls back to Comparison without checking that the expression is one: a call named "sos3" comes
// out as Comparison and raises no error here.
ConstraintKind KindOfConstraint(const Node &expr) {
	if (expr.type == NodeType::BINARY_OPERATOR && expr.name == "implies") {
		return ConstraintKind::Implies;
	}
	if (expr.type == NodeType::FUNCTION_CALL) {
		if (expr.name == "all_different") {
			return ConstraintKind::AllDifferent;
		}
		if (expr.name == "sos1") {
			return ConstraintKind::Sos1;
		}
		if (expr.name == "sos2") {
			return ConstraintKind::Sos2;
		}
	}
	return ConstraintKind::Comparison;
}

ConstraintFamily ReadConstraint(const Node &entry) {
	Expect(entry.type == NodeType::FUNCTION_CALL, "a constraint entry must be a FUNCTION_CALL node" + Where(entry));
	Expect(!entry.name.empty(), "a constraint entry has no name" + Where(entry));
	auto count = entry.children.size();
	Expect(count == 2 || count == 3,
	       "constraint " + entry.name + " needs an expression, optional filters and its keys" + Where(entry));
	ConstraintFamily family;
	family.name = entry.name;
	family.expr = entry.children[0];
	family.kind = KindOfConstraint(family.expr);
	// With three children the order is expression, filters, keys; with two it is expression, keys,
	// and the filters stay empty.
	if (count == 3) {
		Expect(entry.children[1].type == NodeType::FILTERS,
		       "constraint " + entry.name + ": its second child must be FILTERS" + Where(entry.children[1]));
		family.filters = entry.children[1].children;
	}
	// The keys come last in both forms, so back() is child 1 of two or child 2 of three. An empty
	// GROUP_BY is accepted and leaves the family without keys.
	const auto &keys = entry.children.back();
	Expect(keys.type == NodeType::GROUP_BY, "constraint " + entry.name + " ends without its keys" + Where(keys));
	for (const auto &key : keys.children) {
		Expect(key.type == NodeType::CONSTANT && !key.value.empty(),
		       "constraint " + entry.name + " has a key that is not a name" + Where(key));
		family.keys.push_back(key.value);
	}
	return family;
}

Objective ReadObjective(const Node &entry) {
	Expect(entry.type == NodeType::FUNCTION_CALL && (entry.children.size() == 1 || entry.children.size() == 2),
	       "an objective entry must be a FUNCTION_CALL node with one expression and optional filters" + Where(entry));
	Expect(entry.name == "minimize" || entry.name == "maximize",
	       "the objective's sense is '" + entry.name + "'; expected minimize or maximize" + Where(entry));
	Objective objective;
	// The check above leaves two possible names, so false here means minimize.
	objective.maximize = entry.name == "maximize";
	objective.expr = entry.children[0];
	if (entry.children.size() == 2) {
		Expect(entry.children[1].type == NodeType::FILTERS,
		       "the objective's second child must be FILTERS" + Where(entry.children[1]));
		objective.filters = entry.children[1].children;
	}
	return objective;
}

ProblemSpec ReadProblemNode(const Node &root) {
	Expect(root.type == NodeType::PROBLEM, "the text is not a PROBLEM node" + Where(root));
	Expect(root.children.size() == 4, "a PROBLEM node has variables, constraints, objectives and references" +
	                                      Where(root));
	const auto &variables = root.children[0];
	const auto &constraints = root.children[1];
	const auto &objectives = root.children[2];
	const auto &references = root.children[3];
	Expect(variables.type == NodeType::PROBLEM_VARIABLES, "the first child must be PROBLEM_VARIABLES" + Where(variables));
	Expect(constraints.type == NodeType::PROBLEM_CONSTRAINTS,
	       "the second child must be PROBLEM_CONSTRAINTS" + Where(constraints));
	Expect(objectives.type == NodeType::PROBLEM_OBJECTIVES,
	       "the third child must be PROBLEM_OBJECTIVES" + Where(objectives));
	Expect(references.type == NodeType::GROUP_BY, "the fourth child must be the GROUP_BY of concept references" +
	                                                  Where(references));
	// With no entry the objective stays unset, which is distinct from an objective that is
	// present.
	Expect(objectives.children.size() <= 1, "a problem has at most one objective" + Where(objectives));
	ProblemSpec problem;
	for (const auto &entry : variables.children) {
		problem.variables.push_back(ReadVariable(entry));
		// The new family is already in the list, so the loop stops before the last element: for
		// the third entry, i takes 0 and 1.
		for (size_t i = 0; i + 1 < problem.variables.size(); i++) {
			Expect(problem.variables[i].name != entry.name, "two variables are named " + entry.name + Where(entry));
		}
	}
	for (const auto &entry : constraints.children) {
		problem.constraints.push_back(ReadConstraint(entry));
	}
	if (!objectives.children.empty()) {
		problem.objective = ReadObjective(objectives.children[0]);
	}
	for (const auto &reference : references.children) {
		Expect(reference.type == NodeType::VARIABLE && !reference.name.empty(),
		       "a concept reference must be a VARIABLE node with an alias" + Where(reference));
		problem.references.push_back(reference);
	}
	return problem;
}

} // namespace

ProblemReadResult ReadProblem(const std::string &text) {
	ProblemReadResult result;
	auto read = wire::ParseWireAst(text);
	if (!read) {
		// The parser reports failure in its result, not by a ShapeError, so its message goes out
		// without the "problem: " prefix.
		result.error = read.error.message;
		return result;
	}
	try {
		// If this throws, nothing has been assigned: the problem stays empty and ok stays false,
		// which is why ok is set afterwards.
		result.problem = ReadProblemNode(read.root);
		result.ok = true;
	} catch (const ShapeError &error) {
		result.error = error.what();
	}
	return result;
}

} // namespace solver
} // namespace vesk
