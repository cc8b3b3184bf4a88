/*
 * Works bottom-up through an expression tree: GroundLinear folds both operands of an operator by
 * calling itself, then combines the two results with Sum or Scaled. GroundComparison runs it on
 * both sides of a comparison and moves the difference into one bounded row. Failures travel as
 * values, with ok left false and a message that names the offset, and the callers pass them up
 * unchanged. No state is shared between calls; what varies per instance comes in through the two
 * resolvers.
 */
#include "solver/linear_expr.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vesk {
namespace solver {

namespace {

using wire::Node;
using wire::NodeType;

GroundedExpr Failed(std::string message) {
	GroundedExpr result;
	result.error = std::move(message);
	return result;
}

GroundedExpr Constant(double value) {
	GroundedExpr result;
	result.ok = true;
	result.expr.constant = value;
	return result;
}

LinearExpr Scaled(LinearExpr expr, double factor) {
	for (auto &term : expr.terms) {
		term.coefficient *= factor;
	}
	expr.constant *= factor;
	return expr;
}

// Appends the right side's terms without merging equal columns, so x - x stays as two terms here;
// LinearModel::AddRow merges such duplicates.
LinearExpr Sum(LinearExpr left, const LinearExpr &right, double sign) {
	for (const auto &term : right.terms) {
		left.terms.push_back({term.column, sign * term.coefficient});
	}
	left.constant += sign * right.constant;
	return left;
}

bool Finite(const LinearExpr &expr) {
	if (!std::isfinite(expr.constant)) {
		return false;
	}
	for (const auto &term : expr.terms) {
		if (!std::isfinite(term.coefficient)) {
			return false;
		}
	}
	return true;
}

std::string At(const Node &node) {
	return " at offset " + std::to_string(node.offset);
}

} // namespace

bool ParseNumber(const std::string &text, double &out) {
	if (text.empty()) {
		return false;
	}
	// strtod sets errno on a range error but does not clear it on success, so an old value would
	// reject a good number. The whole text must be consumed: "1.5x" fails on the end pointer,
	// "1e999" on errno and "inf" on the finite check. `out` may be written even when the result is
	// false.
	errno = 0;
	char *end = nullptr;
	out = std::strtod(text.c_str(), &end);
	return end == text.c_str() + text.size() && errno == 0 && std::isfinite(out);
}

GroundedExpr GroundLinear(const Node &node, const ColumnResolver &resolve, const NodeResolver &other) {
	switch (node.type) {
	case NodeType::CONSTANT: {
		double value;
		if (!ParseNumber(node.value, value)) {
			return Failed("the constant '" + node.value + "'" + At(node) + " is not a finite number");
		}
		return Constant(value);
	}
	case NodeType::COLUMN: {
		if (node.children.size() != 0) {
			return Failed("a column reference" + At(node) + " has children");
		}
		ColumnValue found = resolve(node.value, node.name);
		switch (found.kind) {
		case ColumnValue::Kind::Decision: {
			GroundedExpr result;
			result.ok = true;
			result.expr.terms.push_back({found.column, 1.0});
			return result;
		}
		case ColumnValue::Kind::Data:
			// NaN stands for NULL and has to be caught here: a lone reference would otherwise
			// succeed with NaN, and one inside an operator would be reported as an overflow.
			if (std::isnan(found.value)) {
				GroundedExpr failed = Failed("'" + node.value + "." + node.name + "'" + At(node) +
				                             " is NULL for this instance, so the expression has no value");
				// These point into the node's own strings, so they are valid only as long as the
				// tree is.
				failed.null = {&node.value, &node.name};
				return failed;
			}
			return Constant(found.value);
		default:
			return Failed("'" + node.value + "." + node.name + "'" + At(node) +
			              " is neither a decision variable nor a value of the problem's data");
		}
	}
	case NodeType::BINARY_OPERATOR: {
		const std::string &op = node.name;
		if (node.children.size() != 2 || (op != "+" && op != "-" && op != "*" && op != "/")) {
			return Failed("the operator '" + op + "'" + At(node) + " is not a linear arithmetic operator");
		}
		auto left = GroundLinear(node.children[0], resolve, other);
		auto right = GroundLinear(node.children[1], resolve, other);
		// When both sides failed, the left one's message is reported.
		if (!left.ok) {
			return left;
		}
		if (!right.ok) {
			return right;
		}
		GroundedExpr result;
		result.ok = true;
		if (op == "+" || op == "-") {
			result.expr = Sum(std::move(left.expr), right.expr, op == "+" ? 1.0 : -1.0);
		} else if (op == "*") {
			if (!left.expr.terms.empty() && !right.expr.terms.empty()) {
				return Failed("a product of two decision expressions" + At(node) + " is not linear");
			}
			// With two constants the left has no terms, so the right is scaled and the result is
			// again a constant. For 3 * (2x + 4) the right side is scaled by 3, giving 6x + 12.
			result.expr = left.expr.terms.empty() ? Scaled(std::move(right.expr), left.expr.constant)
			                                      : Scaled(std::move(left.expr), right.expr.constant);
		} else {
			if (!right.expr.terms.empty()) {
				return Failed("a division by a decision expression" + At(node) + " is not linear");
			}
			if (right.expr.constant == 0.0) {
				return Failed("a division by zero" + At(node));
			}
			result.expr = Scaled(std::move(left.expr), 1.0 / right.expr.constant);
		}
		// Catches 1e200 * 1e200, and also a divisor so small that its reciprocal is infinite, such
		// as 1e-310.
		if (!Finite(result.expr)) {
			return Failed("the expression" + At(node) + " overflows");
		}
		return result;
	}
	default:
		if (other) {
			// A resolver's answer is returned as it is, a failure with its own message included;
			// nullopt falls through to the general refusal.
			if (auto grounded = other(node)) {
				return *grounded;
			}
		}
		return Failed(std::string("a ") + wire::NodeTypeName(node.type) + " node" + At(node) +
		              " is not part of a linear expression");
	}
}

GroundedRow GroundComparison(const Node &node, const ColumnResolver &resolve, const NodeResolver &other) {
	GroundedRow row;
	const std::string &op = node.name;
	bool known = op == "<=" || op == ">=" || op == "<" || op == ">" || op == "=" || op == "==";
	if (node.type != NodeType::BINARY_OPERATOR || node.children.size() != 2 || !known) {
		row.error = "a constraint" + At(node) + " must compare two expressions with <=, >=, <, >, = or ==";
		return row;
	}
	auto left = GroundLinear(node.children[0], resolve, other);
	auto right = GroundLinear(node.children[1], resolve, other);
	for (const GroundedExpr *side : {&left, &right}) {
		if (!side->ok) {
			row.error = side->error;
			row.null = side->null;
			return row;
		}
	}
	// left - right compared with 0: the terms on the left, the constant on the right.
	LinearExpr difference = Sum(std::move(left.expr), right.expr, -1.0);
	// For 2x + 3 <= y + 10 the difference is 2x - y - 7, so the bound is 7 and the row reads 2x -
	// y <= 7.
	double bound = -difference.constant;
	row.terms = std::move(difference.terms);
	// The first character covers both the strict and the non-strict form. The side not set here
	// keeps its infinite default.
	if (op[0] == '<') {
		row.upper = bound;
	} else if (op[0] == '>') {
		row.lower = bound;
	} else {
		row.lower = bound;
		row.upper = bound;
	}
	row.ok = true;
	return row;
}

} // namespace solver
} // namespace vesk
