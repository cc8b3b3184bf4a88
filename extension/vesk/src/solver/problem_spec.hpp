// The PROBLEM node of the wire AST read into the families a solve grounds: decision-variable
// families, constraint families (comparisons and the markers), the objective and the concept
// references. Pure C++ over the wire reader; the grounding over the data builds on it.
#pragma once

#include "solver/linear_model.hpp"
#include "wire/wire_ast.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace solver {

struct VariableFamily {
	std::string name;
	ColumnKind kind = ColumnKind::Continuous;
	// A bound is a constant or an expression evaluated per row; none for no bound.
	std::optional<wire::Node> lower;
	std::optional<wire::Node> upper;
	// The base concept (by its declared name) and the property the family stands for.
	std::string concept_name;
	std::string property;
	std::vector<wire::Node> filters;
};

enum class ConstraintKind { Comparison, Implies, AllDifferent, Sos1, Sos2 };

struct ConstraintFamily {
	std::string name;
	ConstraintKind kind = ConstraintKind::Comparison;
	wire::Node expr;
	std::vector<wire::Node> filters;
	std::vector<std::string> keys;
};

struct Objective {
	bool maximize = false;
	wire::Node expr;
	// Conditions on the references the objective reads outside its aggregates.
	std::vector<wire::Node> filters;
};

struct ProblemSpec {
	std::vector<VariableFamily> variables;
	std::vector<ConstraintFamily> constraints;
	std::optional<Objective> objective;
	// Every concept reference the problem's expressions use, as the library wrote them.
	std::vector<wire::Node> references;
};

struct ProblemReadResult {
	bool ok = false;
	ProblemSpec problem;
	std::string error;
};

// Reads a problem text; a malformed text or a node of the wrong shape is an error naming it.
// Never throws except std::bad_alloc.
ProblemReadResult ReadProblem(const std::string &text);

} // namespace solver
} // namespace vesk
