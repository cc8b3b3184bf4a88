// The solver library against models whose optima are known by hand.
#include <algorithm>
#include "solver/linear_model.hpp"
#include "solver/linear_expr.hpp"
#include "solver/markers.hpp"
#include "wire/wire_reader.hpp"
#include "solver/problem_spec.hpp"
#include "test_check.hpp"

#include <cmath>

using namespace vesk::solver;

static bool Near(double a, double b) {
	return std::fabs(a - b) < 1e-6;
}

// max 3x + 2y  s.t.  x + y <= 4,  x + 3y <= 9,  0 <= x <= 3,  y >= 0:  x = 3, y = 1, objective 11;
// the first row binds (dual 2), the second does not (dual 0); x sits at its upper bound with
// reduced cost 3 - 2 = 1, y is basic.
static void TwoVariableLp() {
	LinearModel model;
	int x = model.AddColumn(ColumnKind::Continuous, 0, 3, 3);
	int y = model.AddColumn(ColumnKind::Continuous, 0, kInfinity, 2);
	model.AddRow({{x, 1}, {y, 1}}, -kInfinity, 4);
	model.AddRow({{x, 1}, {y, 3}}, -kInfinity, 9);
	model.maximize = true;
	auto result = Solve(model, SolveOptions());
	CHECK(result.status == "OPTIMAL");
	CHECK(Near(result.objective, 11));
	CHECK(result.solutions.size() == 1);
	CHECK(Near(result.solutions[0][x], 3) && Near(result.solutions[0][y], 1));
	CHECK(result.has_duals);
	CHECK(Near(result.row_dual[0], 2) && Near(result.row_dual[1], 0));
	CHECK(Near(result.reduced_cost[x], 1) && Near(result.reduced_cost[y], 0));
	CHECK(std::string(result.basis_status[x]) == "NONBASIC_AT_UPPER" && std::string(result.basis_status[y]) == "BASIC");
	CHECK(Near(result.mip_gap, 0));
}

// Terms on one column are summed, zero terms dropped, and the objective constant kept.
static void RepeatedTermsAndOffset() {
	LinearModel model;
	int x = model.AddColumn(ColumnKind::Continuous, 0, kInfinity, 1);
	model.AddRow({{x, 1}, {x, 1}, {x, 0}}, 6, kInfinity); // 2x >= 6
	model.objective_offset = 5;
	auto result = Solve(model, SolveOptions());
	CHECK(model.row_terms[0].size() == 1);
	CHECK(result.status == "OPTIMAL" && Near(result.objective, 8) && Near(result.solutions[0][x], 3));
}

// 0/1 knapsack: values 10, 13, 7, 8, weights 3, 4, 2, 3, capacity 7: items 0 and 1 (23); the
// next best assignments are {1, 3} (21) and {1, 2} (20).
static LinearModel Knapsack() {
	LinearModel model;
	double value[] = {10, 13, 7, 8};
	double weight[] = {3, 4, 2, 3};
	std::vector<LinearTerm> row;
	for (int i = 0; i < 4; i++) {
		row.push_back({model.AddColumn(ColumnKind::Binary, -kInfinity, kInfinity, value[i]), weight[i]});
	}
	model.AddRow(row, -kInfinity, 7);
	model.maximize = true;
	return model;
}

static void KnapsackAndSeveralSolutions() {
	auto model = Knapsack();
	CHECK(model.col_lower[0] == 0 && model.col_upper[0] == 1);
	auto first = Solve(model, SolveOptions());
	CHECK(first.status == "OPTIMAL" && Near(first.objective, 23));
	CHECK(first.solutions.size() == 1 && !first.has_duals);
	SolveOptions three;
	three.solution_limit = 3;
	auto result = Solve(model, three);
	CHECK(result.status == "OPTIMAL" && result.solutions.size() == 3);
	double expected[] = {23, 21, 20};
	for (size_t s = 0; s < result.solutions.size() && s < 3; s++) {
		double total = 0;
		for (int i = 0; i < 4; i++) {
			total += model.col_cost[i] * result.solutions[s][i];
		}
		CHECK(Near(total, expected[s]));
	}
	// Asking for more solutions than there are feasible assignments stops at the last one.
	LinearModel tiny;
	int b = tiny.AddColumn(ColumnKind::Binary, 0, 1, 1);
	tiny.AddRow({{b, 1}}, 1, 1);
	SolveOptions many;
	many.solution_limit = 5;
	auto only = Solve(tiny, many);
	CHECK(only.status == "OPTIMAL" && only.solutions.size() == 1);
}

// x + y >= 10 with x <= 3 and y <= 3 as rows is infeasible; the row x - y <= 100 plays no part.
static void InfeasibleWithConflict() {
	LinearModel model;
	int x = model.AddColumn(ColumnKind::Continuous, 0, kInfinity, 1);
	int y = model.AddColumn(ColumnKind::Continuous, 0, kInfinity, 1);
	model.AddRow({{x, 1}, {y, 1}}, 10, kInfinity);
	model.AddRow({{x, 1}}, -kInfinity, 3);
	model.AddRow({{y, 1}}, -kInfinity, 3);
	model.AddRow({{x, 1}, {y, -1}}, -kInfinity, 100);
	auto plain = Solve(model, SolveOptions());
	CHECK(plain.status == "INFEASIBLE" && plain.solutions.empty() && !plain.conflict_found);
	SolveOptions conflict;
	conflict.conflict = true;
	auto result = Solve(model, conflict);
	CHECK(result.status == "INFEASIBLE" && result.conflict_found);
	CHECK(result.row_in_conflict.size() == 4);
	if (result.row_in_conflict.size() == 4) {
		CHECK(result.row_in_conflict[0] && result.row_in_conflict[1] && result.row_in_conflict[2]);
		CHECK(!result.row_in_conflict[3]);
	}
}

// Transportation: supplies 20 and 30, demands 10, 25, 15, costs [[8, 6, 10], [9, 12, 13]]:
// optimum 465 (checked by hand over the basic solutions).
static void Transportation() {
	LinearModel model;
	double cost[2][3] = {{8, 6, 10}, {9, 12, 13}};
	double supply[] = {20, 30};
	double demand[] = {10, 25, 15};
	int col[2][3];
	for (int i = 0; i < 2; i++) {
		for (int j = 0; j < 3; j++) {
			col[i][j] = model.AddColumn(ColumnKind::Continuous, 0, kInfinity, cost[i][j]);
		}
	}
	for (int i = 0; i < 2; i++) {
		model.AddRow({{col[i][0], 1}, {col[i][1], 1}, {col[i][2], 1}}, -kInfinity, supply[i]);
	}
	for (int j = 0; j < 3; j++) {
		model.AddRow({{col[0][j], 1}, {col[1][j], 1}}, demand[j], kInfinity);
	}
	auto result = Solve(model, SolveOptions());
	CHECK(result.status == "OPTIMAL");
	CHECK(Near(result.objective, 465));
}

static void StatusesOtherThanOptimal() {
	LinearModel unbounded;
	unbounded.AddColumn(ColumnKind::Continuous, 0, kInfinity, 1);
	unbounded.maximize = true;
	auto result = Solve(unbounded, SolveOptions());
	CHECK(result.status == "UNBOUNDED" || result.status == "INFEASIBLE_OR_UNBOUNDED");
	CHECK(result.solutions.empty());
	// An empty model is solved: nothing to choose, the objective is its constant.
	LinearModel empty;
	empty.objective_offset = 4;
	auto none = Solve(empty, SolveOptions());
	CHECK(none.status == "OPTIMAL" && none.solutions.size() == 1 && none.solutions[0].empty());
	// Crossed bounds are refused by HiGHS, reported as a status, never thrown.
	LinearModel crossed;
	crossed.AddColumn(ColumnKind::Continuous, 2, 1, 1);
	auto bad = Solve(crossed, SolveOptions());
	CHECK(bad.status != "OPTIMAL");
}

// Every HiGHS model status (by its number in HighsModelStatus) has a termination status, and
// those that do not speak for themselves a message; a number HiGHS does not have is an error.
static void EveryModelStatusIsNamed() {
	const char *expected[] = {"ERROR",          "ERROR",           "ERROR",         "ERROR",
	                          "ERROR",          "ERROR",           "OPTIMAL",       "OPTIMAL",
	                          "INFEASIBLE",     "INFEASIBLE_OR_UNBOUNDED", "UNBOUNDED", "OBJECTIVE_LIMIT",
	                          "OBJECTIVE_LIMIT", "TIME_LIMIT",     "ITERATION_LIMIT", "UNKNOWN",
	                          "SOLUTION_LIMIT", "INTERRUPTED",     "MEMORY_LIMIT",  "INTERRUPTED"};
	for (int status = 0; status < 20; status++) {
		StatusWords words = DescribeModelStatus(status);
		CHECK(std::string(words.status) == expected[status]);
		std::string status_text = words.status;
		bool plain = status_text == "OPTIMAL" || status_text == "INFEASIBLE" || status_text == "UNBOUNDED" ||
		             status_text == "INFEASIBLE_OR_UNBOUNDED" || status_text == "TIME_LIMIT" ||
		             status_text == "ITERATION_LIMIT" || status_text == "SOLUTION_LIMIT";
		CHECK(plain == std::string(words.message).empty());
	}
	StatusWords unknown = DescribeModelStatus(99);
	CHECK(std::string(unknown.status) == "ERROR" && std::string(unknown.message).find("does not know") != std::string::npos);
}

// The library's own writing of a small problem: one variable, one constraint, one objective.
static void ReadsTheLibrarysProblemText() {
	auto read = ReadProblem("[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]]"
	                        "[20,,,[6,Constraint_1,,[2,%3C%3D,,[1,qty,item][5,,10]][12,,,]]]"
	                        "[21,,,[6,minimize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]");
	CHECK(read.ok);
	if (!read.ok) {
		std::printf("%s\n", read.error.c_str());
		return;
	}
	const auto &problem = read.problem;
	CHECK(problem.variables.size() == 1 && problem.constraints.size() == 1);
	const auto &variable = problem.variables[0];
	CHECK(variable.name == "Variable_1" && variable.kind == ColumnKind::Continuous);
	CHECK(variable.lower.has_value() && variable.lower->value == "0" && !variable.upper.has_value());
	CHECK(variable.concept_name == "Item" && variable.property == "qty" && variable.filters.empty());
	const auto &constraint = problem.constraints[0];
	CHECK(constraint.name == "Constraint_1" && constraint.kind == ConstraintKind::Comparison);
	CHECK(constraint.expr.name == "<=" && constraint.keys.empty() && constraint.filters.empty());
	CHECK(problem.objective.has_value() && !problem.objective->maximize);
	CHECK(problem.references.size() == 1 && problem.references[0].name == "item");

	auto empty = ReadProblem("[18,,,[19,,,][20,,,][21,,,][12,,,]]");
	CHECK(empty.ok && empty.problem.variables.empty() && !empty.problem.objective.has_value());
}

static void ReadsMarkersKeysAndFilters() {
	auto read = ReadProblem("[18,,,[19,,,[6,Variable_2,bin,[5,,NULL][1,cap,item][0,Item,Concept][1,pick,Item]"
	                        "[11,,,[2,%3E,,[1,cost,item][5,,1]]]]]"
	                        "[20,,,[6,a,,[2,implies,,[2,%3D%3D,,[1,pick,item][5,,1]][2,%3C%3D,,[1,qty,item][5,,3]]][12,,,]]"
	                        "[6,b,,[6,all_different,,[1,slot,item]][12,,,]]"
	                        "[6,c,,[6,sos1,,[1,pick,item]][11,,,[2,%3D,,[1,g,item][5,,1]]][12,,,[5,,day][5,,shift]]]"
	                        "[6,d,,[6,sos2,,[1,pick,item]][12,,,]]]"
	                        "[21,,,[6,maximize,,[2,%2B,,[6,sum,,[1,pick,item]][1,pick,item_1]]"
	                        "[11,,,[2,%3D,,[1,k,item_1][5,,0]]]]][12,,,[0,item,Item][0,item_1,Item]]]");
	CHECK(read.ok);
	if (!read.ok) {
		std::printf("%s\n", read.error.c_str());
		return;
	}
	const auto &problem = read.problem;
	CHECK(problem.variables[0].kind == ColumnKind::Binary && problem.variables[0].filters.size() == 1);
	CHECK(problem.variables[0].upper.has_value() && problem.variables[0].upper->type == vesk::wire::NodeType::COLUMN);
	CHECK(problem.constraints.size() == 4);
	CHECK(problem.constraints[0].kind == ConstraintKind::Implies);
	CHECK(problem.constraints[1].kind == ConstraintKind::AllDifferent);
	CHECK(problem.constraints[2].kind == ConstraintKind::Sos1 && problem.constraints[2].filters.size() == 1);
	CHECK((problem.constraints[2].keys == std::vector<std::string>{"day", "shift"}));
	CHECK(problem.constraints[3].kind == ConstraintKind::Sos2);
	CHECK(problem.objective.has_value() && problem.objective->maximize);
	CHECK(problem.objective->filters.size() == 1 && problem.objective->filters[0].name == "=");
	CHECK(read.problem.objective->expr.name == "+");
}

// Each malformed text is refused with a message naming what is wrong.
static void RefusesMalformedProblems() {
	struct Case {
		const char *text;
		const char *message;
	} cases[] = {
	    {"[18,,,[19,,,][20,,,]", "expected"},
	    {"[9,,,]", "not a PROBLEM node"},
	    {"[18,,,[19,,,][20,,,][21,,,]]", "variables, constraints, objectives and references"},
	    {"[18,,,[20,,,][19,,,][21,,,][12,,,]]", "first child must be PROBLEM_VARIABLES"},
	    {"[18,,,[19,,,[6,V,real,[5,,NULL][5,,NULL][0,I,Concept][1,x,I]]][20,,,][21,,,][12,,,]]", "'real'"},
	    {"[18,,,[19,,,[6,V,cont,[5,,NULL][0,I,Concept][1,x,I]]][20,,,][21,,,][12,,,]]", "needs lower, upper"},
	    {"[18,,,[19,,,[6,V,cont,[5,,NULL][5,,NULL][1,x,I][1,x,I]]][20,,,][21,,,][12,,,]]", "names no base concept"},
	    {"[18,,,[19,,,[6,V,cont,[5,,NULL][5,,NULL][0,I,Concept][1,x,I]][6,V,int,[5,,NULL][5,,NULL][0,I,Concept][1,"
	     "y,I]]][20,,,][21,,,][12,,,]]",
	     "two variables are named V"},
	    {"[18,,,[19,,,][20,,,[6,c,,[2,%3C%3D,,[5,,1][5,,2]]]][21,,,][12,,,]]", "needs an expression"},
	    {"[18,,,[19,,,][20,,,[6,c,,[2,%3C%3D,,[5,,1][5,,2]][11,,,]]][21,,,][12,,,]]", "ends without its keys"},
	    {"[18,,,[19,,,][20,,,][21,,,[6,best,,[5,,1]]][12,,,]]", "'best'"},
	    {"[18,,,[19,,,][20,,,][21,,,[6,minimize,,[5,,1]][6,maximize,,[5,,1]]][12,,,]]", "at most one objective"},
	    {"[18,,,[19,,,][20,,,][21,,,[6,minimize,,[5,,1][5,,2]]][12,,,]]", "second child must be FILTERS"},
	    {"[18,,,[19,,,][20,,,][21,,,[6,minimize,,[5,,1][11,,,][11,,,]]][12,,,]]", "optional filters"},
	    {"[18,,,[19,,,][20,,,][21,,,][12,,,[5,,x]]]", "concept reference"},
	};
	for (const auto &c : cases) {
		auto read = ReadProblem(c.text);
		CHECK(!read.ok && read.error.find(c.message) != std::string::npos);
		if (read.ok || read.error.find(c.message) == std::string::npos) {
			std::printf("  case %s -> %s\n", c.text, read.error.c_str());
		}
	}
}

// An implication by big-M: a facility b (0/1) and its output x in [0, 10]. Each case states
// max gain*x - cost*b with one implication and the optimum worked out by hand.
static void ImplicationsByBigM() {
	struct Case {
		const char *name;
		double gain, cost;
		double when;         // the implication holds when b equals this
		double lower, upper; // on x
		double b_lower;      // b's lower bound (1 forces the facility open)
		double objective, x;
	};
	const Case cases[] = {
	    // b = 0 implies x <= 0: opening pays 10 - 3.
	    {"closed means no output, opening pays", 1, 3, 0, -kInfinity, 0, 0, 7, 10},
	    // the same when opening costs more than it yields.
	    {"closed means no output, opening does not pay", 1, 12, 0, -kInfinity, 0, 0, 0, 0},
	    // b = 1 implies x >= 4, b forced to 1, minimising x (max -x).
	    {"open means at least four", -1, 0, 1, 4, kInfinity, 1, -4, 4},
	    // b = 1 implies 2 <= x <= 6, b forced to 1, maximising x.
	    {"open means between two and six", 1, 0, 1, 2, 6, 1, 6, 6},
	};
	for (const auto &c : cases) {
		LinearModel model;
		int b = model.AddColumn(ColumnKind::Binary, c.b_lower, 1, -c.cost);
		int x = model.AddColumn(ColumnKind::Continuous, 0, 10, c.gain);
		model.maximize = true;
		auto added = AddImplication(model, b, c.when, {{x, 1}}, c.lower, c.upper);
		CHECK(added.ok);
		auto result = Solve(model, SolveOptions());
		bool good = result.status == "OPTIMAL" && Near(result.objective, c.objective) &&
		            Near(result.solutions[0][x], c.x);
		CHECK(good);
		if (!good) {
			std::printf("  case %s -> %s %g\n", c.name, result.status.c_str(), result.objective);
		}
	}
}

// Refusals leave the model as it was.
static void ImplicationsRefused() {
	LinearModel model;
	int b = model.AddColumn(ColumnKind::Binary, 0, 1);
	int x = model.AddColumn(ColumnKind::Continuous, 0, kInfinity);
	int y = model.AddColumn(ColumnKind::Continuous, 0, 5);
	int n = model.AddColumn(ColumnKind::Integer, 0, 3);
	struct Case {
		int indicator;
		double when;
		std::vector<LinearTerm> terms;
		double lower, upper;
		const char *message;
	};
	const Case cases[] = {
	    {b, 0, {{x, 1}}, -kInfinity, 0, "infinite bound"},
	    {b, 1, {{y, 1}, {x, -1}}, 1, kInfinity, "infinite bound"},
	    {y, 1, {{y, 1}}, -kInfinity, 0, "not a 0/1 variable"},
	    {n, 1, {{y, 1}}, -kInfinity, 0, "not a 0/1 variable"},
	    {b, 2, {{y, 1}}, -kInfinity, 0, "with 0 or 1"},
	    {b, 1, {{7, 1}}, -kInfinity, 0, "unknown column 7"},
	};
	for (const auto &c : cases) {
		auto added = AddImplication(model, c.indicator, c.when, c.terms, c.lower, c.upper);
		CHECK(!added.ok && added.error.find(c.message) != std::string::npos);
		if (added.ok || added.error.find(c.message) == std::string::npos) {
			std::printf("  case %s -> %s\n", c.message, added.error.c_str());
		}
	}
	CHECK(model.NumRows() == 0 && model.NumColumns() == 4);
	// A consequence that always holds within the bounds needs no row.
	CHECK(AddImplication(model, b, 1, {{y, 1}}, -kInfinity, 5).ok && model.NumRows() == 0);
}

// max x0 + 2 x1 + 3 x2 over integers in [1, 3]: 18 unconstrained, 14 (1, 2, 3) all different;
// four variables over three values cannot differ.
static void AllDifferent() {
	for (int variables : {3, 4}) {
		LinearModel model;
		std::vector<int> columns;
		for (int i = 0; i < variables; i++) {
			columns.push_back(model.AddColumn(ColumnKind::Integer, 1, 3, i + 1));
		}
		model.maximize = true;
		CHECK(AddAllDifferent(model, columns).ok);
		auto result = Solve(model, SolveOptions());
		if (variables == 3) {
			CHECK(result.status == "OPTIMAL" && Near(result.objective, 14));
			CHECK(Near(result.solutions[0][columns[0]], 1) && Near(result.solutions[0][columns[1]], 2) &&
			      Near(result.solutions[0][columns[2]], 3));
		} else {
			CHECK(result.status == "INFEASIBLE");
		}
	}
	LinearModel model;
	int x = model.AddColumn(ColumnKind::Integer, 0, kInfinity);
	int y = model.AddColumn(ColumnKind::Integer, 0, 3);
	int z = model.AddColumn(ColumnKind::Continuous, 0, 3);
	int w = model.AddColumn(ColumnKind::Integer, 0, 2e6);
	CHECK(AddAllDifferent(model, {x, y}).error.find("infinite bound") != std::string::npos);
	CHECK(AddAllDifferent(model, {y, z}).error.find("continuous") != std::string::npos);
	CHECK(AddAllDifferent(model, {y, w}).error.find("too large") != std::string::npos);
	CHECK(model.NumRows() == 0 && model.NumColumns() == 4);
}

// max 3 x0 + x1 + 4 x2 over [0, 1] each (8 unconstrained): SOS1 keeps one (4), SOS2 two
// neighbours ({x1, x2}: 5, not {x0, x2}). Negative bounds too: over [-1, 1] minimising
// x0 + x1 + x2 with SOS2 gives -2.
static void SpecialOrderedSets() {
	struct Case {
		const char *name;
		bool sos2;
		double lower;
		double cost[3];
		bool maximize;
		double objective;
	};
	const Case cases[] = {
	    {"sos1 keeps the best one", false, 0, {3, 1, 4}, true, 4},
	    {"sos2 keeps the best neighbours", true, 0, {3, 1, 4}, true, 5},
	    {"sos1 below zero", false, -1, {1, 1, 1}, false, -1},
	    {"sos2 below zero", true, -1, {1, 1, 1}, false, -2},
	};
	for (const auto &c : cases) {
		LinearModel model;
		std::vector<int> columns;
		for (double cost : c.cost) {
			columns.push_back(model.AddColumn(ColumnKind::Continuous, c.lower, 1, cost));
		}
		model.maximize = c.maximize;
		CHECK((c.sos2 ? AddSos2(model, columns) : AddSos1(model, columns)).ok);
		auto result = Solve(model, SolveOptions());
		bool good = result.status == "OPTIMAL" && Near(result.objective, c.objective);
		CHECK(good);
		if (!good) {
			std::printf("  case %s -> %s %g\n", c.name, result.status.c_str(), result.objective);
		}
	}
	LinearModel model;
	int x = model.AddColumn(ColumnKind::Continuous, 0, 1);
	int y = model.AddColumn(ColumnKind::Continuous, 0, 1);
	int z = model.AddColumn(ColumnKind::Continuous, -kInfinity, 1);
	CHECK(AddSos1(model, {x, y, z}).error.find("infinite bound") != std::string::npos);
	CHECK(AddSos2(model, {x, y, z}).error.find("infinite bound") != std::string::npos);
	CHECK(model.NumRows() == 0 && model.NumColumns() == 3);
	// One or two columns always satisfy SOS2; one always satisfies SOS1.
	CHECK(AddSos2(model, {x, y}).ok && AddSos1(model, {x}).ok && model.NumRows() == 0);
}

// One binding: item.qty is decision column 0, item.load column 1, item.cost the value 2.5,
// item.gone NULL, anything else unknown.
static ColumnValue ItemBinding(const std::string &alias, const std::string &property) {
	ColumnValue found;
	if (alias != "item") {
		return found;
	}
	if (property == "qty" || property == "load") {
		found.kind = ColumnValue::Kind::Decision;
		found.column = property == "qty" ? 0 : 1;
	} else if (property == "cost" || property == "gone") {
		found.kind = ColumnValue::Kind::Data;
		found.value = property == "cost" ? 2.5 : std::nan("");
	}
	return found;
}

static vesk::wire::Node Parsed(const char *text) {
	auto read = vesk::wire::ParseWireAst(text);
	CHECK(read.ok);
	return read.root;
}

// Expressions folded to terms (qty, load coefficients) and a constant, or refused with a message.
static void LinearExpressions() {
	struct Case {
		const char *text;
		double qty, load, constant;
		const char *message; // nullptr when it folds
	};
	const Case cases[] = {
	    {"[1,qty,item]", 1, 0, 0, nullptr},
	    {"[2,%2A,,[1,cost,item][1,qty,item]]", 2.5, 0, 0, nullptr},
	    {"[2,-,,[2,%2B,,[1,qty,item][1,load,item]][2,/,,[1,qty,item][5,,4]]]", 0.75, 1, 0, nullptr},
	    {"[2,-,,[5,,10][2,%2A,,[1,load,item][2,-,,[1,cost,item][5,,0.5]]]]", 0, -2, 10, nullptr},
	    {"[2,%2A,,[2,%2B,,[1,qty,item][5,,1]][5,,3]]", 3, 0, 3, nullptr},
	    {"[2,%2A,,[1,qty,item][1,load,item]]", 0, 0, 0, "product of two decision expressions"},
	    {"[2,/,,[5,,1][1,qty,item]]", 0, 0, 0, "division by a decision expression"},
	    {"[2,/,,[1,qty,item][2,-,,[1,cost,item][5,,2.5]]]", 0, 0, 0, "division by zero"},
	    {"[1,gone,item]", 0, 0, 0, "'item.gone' at offset 0 is NULL"},
	    {"[1,qty,other]", 0, 0, 0, "neither a decision variable nor a value"},
	    {"[5,,NULL]", 0, 0, 0, "'NULL' at offset 0 is not a finite number"},
	    {"[5,,'a']", 0, 0, 0, "is not a finite number"},
	    {"[5,,1e999]", 0, 0, 0, "is not a finite number"},
	    {"[2,%2A,,[5,,1e300][5,,1e300]]", 0, 0, 0, "overflows"},
	    {"[2,%25,,[1,qty,item][5,,2]]", 0, 0, 0, "'%' at offset 0 is not a linear arithmetic operator"},
	    {"[6,sum,,[1,qty,item]]", 0, 0, 0, "a FUNCTION_CALL node at offset 0 is not part of a linear expression"},
	};
	for (const auto &c : cases) {
		auto grounded = GroundLinear(Parsed(c.text), ItemBinding);
		bool good;
		if (c.message == nullptr) {
			double qty = 0, load = 0;
			for (const auto &term : grounded.expr.terms) {
				(term.column == 0 ? qty : load) += term.coefficient;
			}
			good = grounded.ok && Near(qty, c.qty) && Near(load, c.load) && Near(grounded.expr.constant, c.constant);
		} else {
			good = !grounded.ok && grounded.error.find(c.message) != std::string::npos;
		}
		CHECK(good);
		if (!good) {
			std::printf("  case %s -> %s\n", c.text, grounded.error.c_str());
		}
	}
}

// Equal, infinite bounds included.
static bool Same(double a, double b) {
	return a == b || Near(a, b);
}

// Comparisons as bounded rows: constants of both sides move to the bounds.
static void LinearComparisons() {
	struct Case {
		const char *text;
		double lower, upper;
		bool ok;
	};
	const Case cases[] = {
	    // qty + 3 <= 10  ->  qty <= 7
	    {"[2,%3C%3D,,[2,%2B,,[1,qty,item][5,,3]][5,,10]]", -kInfinity, 7, true},
	    // 4 < qty - 1  ->  qty - ... : -qty < -5, kept as -qty <= -5
	    {"[2,%3C,,[5,,4][2,-,,[1,qty,item][5,,1]]]", -kInfinity, -5, true},
	    {"[2,%3E%3D,,[1,qty,item][1,cost,item]]", 2.5, kInfinity, true},
	    {"[2,%3E,,[1,qty,item][5,,1]]", 1, kInfinity, true},
	    {"[2,%3D,,[1,qty,item][5,,2]]", 2, 2, true},
	    {"[2,%3D%3D,,[2,%2A,,[5,,2][1,qty,item]][5,,6]]", 6, 6, true},
	    {"[2,%21%3D,,[1,qty,item][5,,2]]", 0, 0, false},
	    {"[2,%2B,,[1,qty,item][5,,2]]", 0, 0, false},
	    {"[2,%3C%3D,,[1,qty,item][1,gone,item]]", 0, 0, false},
	};
	for (const auto &c : cases) {
		auto row = GroundComparison(Parsed(c.text), ItemBinding);
		bool good = row.ok == c.ok && (!c.ok || (row.terms.size() == 1 && row.terms[0].column == 0 &&
		                                         Same(row.lower, c.lower) && Same(row.upper, c.upper)));
		if (c.ok && good && std::string(c.text).find("%3C,,[5,,4]") != std::string::npos) {
			good = Near(row.terms[0].coefficient, -1);
		}
		CHECK(good);
		if (!good) {
			std::printf("  case %s -> %s [%g, %g]\n", c.text, row.error.c_str(), row.lower, row.upper);
		}
	}
}

// A node the folding does not know (an aggregate) is grounded by the caller's resolver, inside
// arithmetic and on either side of a comparison; a resolver that declines leaves it refused.
static void NodesGroundedByTheCaller() {
	NodeResolver sums = [](const vesk::wire::Node &node) -> std::optional<GroundedExpr> {
		if (node.name != "sum") {
			return std::nullopt;
		}
		GroundedExpr out;
		out.ok = true;
		out.expr.terms = {{0, 1.0}, {1, 2.0}};
		out.expr.constant = 1.0;
		return out;
	};
	auto scaled = GroundLinear(Parsed("[2,%2A,,[5,,3][6,sum,,[1,qty,item]]]"), ItemBinding, sums);
	CHECK(scaled.ok && scaled.expr.terms.size() == 2 && Near(scaled.expr.terms[1].coefficient, 6.0) &&
	      Near(scaled.expr.constant, 3.0));
	auto row = GroundComparison(Parsed("[2,%3C%3D,,[6,sum,,[1,qty,item]][1,cost,item]]"), ItemBinding, sums);
	CHECK(row.ok && row.terms.size() == 2 && Same(row.upper, 1.5) && Same(row.lower, -kInfinity));
	auto declined = GroundLinear(Parsed("[6,max,,[1,qty,item]]"), ItemBinding, sums);
	CHECK(!declined.ok && declined.error.find("FUNCTION_CALL") != std::string::npos);
	double number = 0;
	CHECK(ParseNumber("2.5", number) && Near(number, 2.5));
	CHECK(!ParseNumber("", number) && !ParseNumber("2x", number) && !ParseNumber("inf", number));
}

// A NULL value is reported with its reference, and every reference of the expression is
// resolved first, whichever side it is on: a caller told of each decision the expression reads
// can leave out a term whose decision has no variable, in any order of the factors.
static void NullValuesAndEveryReferenceResolved() {
	const char *texts[] = {
	    "[2,%2A,,[1,gone,item][1,qty,item]]",
	    "[2,%2A,,[2,%2A,,[5,,-1][1,gone,item]][1,qty,item]]",
	    "[2,%3C%3D,,[1,gone,item][1,qty,item]]",
	    "[2,%3C%3D,,[1,qty,item][1,gone,item]]",
	};
	for (const char *text : texts) {
		std::vector<std::string> read;
		ColumnResolver recording = [&read](const std::string &alias, const std::string &property) {
			read.push_back(property);
			return ItemBinding(alias, property);
		};
		auto node = Parsed(text);
		bool comparison = std::string(text).find("%3C%3D") != std::string::npos;
		std::string error;
		NullValue null;
		bool ok;
		if (comparison) {
			auto row = GroundComparison(node, recording);
			ok = row.ok, error = row.error, null = row.null;
		} else {
			auto grounded = GroundLinear(node, recording);
			ok = grounded.ok, error = grounded.error, null = grounded.null;
		}
		bool good = !ok && null.alias && *null.alias == "item" && null.property && *null.property == "gone" &&
		            std::find(read.begin(), read.end(), "qty") != read.end();
		CHECK(good);
		if (!good) {
			std::printf("  case %s -> %s\n", text, error.c_str());
		}
	}
	// Any other failure carries no NULL reference.
	CHECK(!GroundLinear(Parsed("[2,%2A,,[1,qty,item][1,load,item]]"), ItemBinding).null.alias);
}

int main() {
	TwoVariableLp();
	RepeatedTermsAndOffset();
	KnapsackAndSeveralSolutions();
	InfeasibleWithConflict();
	Transportation();
	StatusesOtherThanOptimal();
	EveryModelStatusIsNamed();
	ReadsTheLibrarysProblemText();
	ReadsMarkersKeysAndFilters();
	RefusesMalformedProblems();
	ImplicationsByBigM();
	ImplicationsRefused();
	AllDifferent();
	SpecialOrderedSets();
	LinearExpressions();
	LinearComparisons();
	NodesGroundedByTheCaller();
	NullValuesAndEveryReferenceResolved();
	if (failures == 0) {
		std::printf("solver_test: all passed\n");
	}
	return failures;
}
