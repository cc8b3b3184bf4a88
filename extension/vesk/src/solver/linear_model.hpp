// A linear or mixed-integer model in plain C++ and its solve by HiGHS (no DuckDB here): the
// grounded form of a prescriptive problem, unit-tested on its own by solver_test.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace solver {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

enum class ColumnKind { Continuous, Integer, Binary };

struct LinearTerm {
	int column;
	double coefficient;
};

// Columns, rows given row-wise by their terms, and a linear objective with a constant.
struct LinearModel {
	std::vector<double> col_lower;
	std::vector<double> col_upper;
	std::vector<double> col_cost;
	std::vector<ColumnKind> col_kind;
	std::vector<double> row_lower;
	std::vector<double> row_upper;
	std::vector<std::vector<LinearTerm>> row_terms;
	bool maximize = false;
	double objective_offset = 0.0;
	// Terms over all rows, kept as rows are added.
	size_t num_terms = 0;

	// Adds a column and returns its index; a binary column gets the bounds [0, 1] within the
	// bounds given.
	int AddColumn(ColumnKind kind, double lower, double upper, double cost = 0.0);
	// Room for `more` columns beyond those there are.
	void ReserveColumns(size_t more);
	// Adds the row lower <= sum(terms) <= upper and returns its index; terms on one column are
	// summed.
	int AddRow(std::vector<LinearTerm> terms, double lower, double upper);
	int NumColumns() const {
		return static_cast<int>(col_lower.size());
	}
	int NumRows() const {
		return static_cast<int>(row_lower.size());
	}
	bool HasIntegerColumns() const;
	// About the bytes the model holds.
	uint64_t Bytes() const;
	// About the bytes HiGHS needs to solve it besides the model: its own copy of the matrix by
	// rows and by columns, presolve's reduced copy and the factorisation's work arrays.
	uint64_t SolveBytes() const;
};

struct SolveOptions {
	// Analyse an infeasible model for an irreducible infeasible subsystem.
	bool conflict = false;
	// Solutions wanted; more than one are found by no-good cuts over the binary columns.
	int solution_limit = 1;
	// Seconds for the whole solve, every further solution included; infinity for none.
	double time_limit_sec = kInfinity;
};

struct SolveResult {
	// OPTIMAL, INFEASIBLE, UNBOUNDED, INFEASIBLE_OR_UNBOUNDED, TIME_LIMIT, ITERATION_LIMIT,
	// SOLUTION_LIMIT, INTERRUPTED, OBJECTIVE_LIMIT, MEMORY_LIMIT, UNKNOWN or ERROR.
	std::string status = "ERROR";
	// What the status means where it does not say it itself (always set for ERROR and UNKNOWN).
	std::string message;
	double objective = 0.0;
	double mip_gap = 0.0;
	double solve_time_sec = 0.0;
	// Column values of each solution found, the best first.
	std::vector<std::vector<double>> solutions;
	// Of the first solution; duals only for a model without integer columns.
	bool has_duals = false;
	std::vector<double> reduced_cost;
	std::vector<double> row_dual;
	std::vector<const char *> basis_status; // static texts
	// Set when conflict analysis found a conflict: the rows and columns in it.
	bool conflict_found = false;
	std::vector<bool> row_in_conflict;
	std::vector<bool> col_in_conflict;
};

// The termination status of a HiGHS model status (its number in HighsModelStatus), and what it
// means where the status does not say it itself: every status HiGHS has, and ERROR with a
// message for a number it does not have.
struct StatusWords {
	const char *status;
	const char *message;
};
StatusWords DescribeModelStatus(int highs_model_status);

// Solves the model; never throws (a failure is the status ERROR with a message).
SolveResult Solve(const LinearModel &model, const SolveOptions &options) noexcept;

} // namespace solver
} // namespace vesk
