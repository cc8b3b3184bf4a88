// One instance of a problem's expression made linear: the wire expression of an objective or a
// constraint, with every column reference resolved for the current binding either to a decision
// column of the model or to a data value, folded into terms plus a constant. A product or a
// quotient of two decision expressions is refused: the model is linear.
#pragma once

#include "solver/linear_model.hpp"
#include "wire/wire_ast.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace solver {

struct LinearExpr {
	std::vector<LinearTerm> terms;
	double constant = 0.0;
};

// What a column reference `[1,property,alias]` stands for in the current binding.
struct ColumnValue {
	enum class Kind { Decision, Data, Unknown } kind = ColumnValue::Kind::Unknown;
	int column = -1;    // Decision: the model column
	double value = 0.0; // Data: the row's value (NaN for NULL)
};
using ColumnResolver = std::function<ColumnValue(const std::string &alias, const std::string &property)>;

// A data value that is NULL where a term reads it: the reference's alias and property (the
// nodes' own texts), for the caller to name in its refusal.
struct NullValue {
	const std::string *alias = nullptr;
	const std::string *property = nullptr;
};

struct GroundedExpr {
	bool ok = false;
	LinearExpr expr;
	std::string error;
	NullValue null; // set when the failure is a NULL data value
};

// Reads a whole text as a finite decimal number.
bool ParseNumber(const std::string &text, double &out);

// Grounds a node the folding does not know itself (an aggregate, say); nullopt leaves it refused.
using NodeResolver = std::function<std::optional<GroundedExpr>(const wire::Node &node)>;

// Folds an arithmetic expression (constants, column references, + - * /); any other node goes to
// `other` when one is given. Every reference of the expression is resolved, also after a part of
// it failed, so that a resolver learns of each decision the expression reads (a term whose
// decision has no variable is dropped, whatever else it reads).
GroundedExpr GroundLinear(const wire::Node &node, const ColumnResolver &resolve,
                          const NodeResolver &other = NodeResolver());

struct GroundedRow {
	bool ok = false;
	std::vector<LinearTerm> terms;
	double lower = -kInfinity;
	double upper = kInfinity;
	std::string error;
	NullValue null;
};

// A comparison (<=, >=, <, >, =, ==) as lower <= terms <= upper, the constants of both sides
// moved to the bounds. A strict comparison is kept as its non-strict form, as a linear solver
// can only state those.
GroundedRow GroundComparison(const wire::Node &node, const ColumnResolver &resolve,
                             const NodeResolver &other = NodeResolver());

} // namespace solver
} // namespace vesk
