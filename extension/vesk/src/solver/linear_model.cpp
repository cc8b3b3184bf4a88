/*
 * Collects a linear model column by column and row by row, then solves it with HiGHS and copies
 * the outcome into a plain result. Solve converts the model with ToHighs, runs it and lets the
 * model status decide what follows: a feasible outcome is read and may be followed by a search for
 * further solutions, an infeasible one may be followed by a search for the conflicting rows and
 * columns. The helpers share one Highs object, so they depend on the state its last run left
 * behind. Errors come back in the result, not as exceptions.
 */
#include "solver/linear_model.hpp"

#include "Highs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace vesk {
namespace solver {

// Returns the index that terms use to refer to the column. A binary column's bounds are
// intersected with [0, 1], so bounds of 0 and 5 become 0 and 1, while a column fixed at 1 stays
// fixed.
int LinearModel::AddColumn(ColumnKind kind, double lower, double upper, double cost) {
	if (kind == ColumnKind::Binary) {
		lower = std::max(lower, 0.0);
		upper = std::min(upper, 1.0);
	}
	col_lower.push_back(lower);
	col_upper.push_back(upper);
	col_cost.push_back(cost);
	col_kind.push_back(kind);
	return NumColumns() - 1;
}

void LinearModel::ReserveColumns(size_t more) {
	size_t total = col_lower.size() + more;
	col_lower.reserve(total);
	col_upper.reserve(total);
	col_cost.reserve(total);
	col_kind.reserve(total);
}

// Sorting brings equal columns together so that one pass can merge them: 2x + y + 3x becomes 5x +
// y. Terms that cancel to exactly zero are dropped, but the row is added even if none remain, so
// row indices match the order of the calls. The columns must exist by the time the model is
// solved, since ToHighs indexes its arrays by them.
int LinearModel::AddRow(std::vector<LinearTerm> terms, double lower, double upper) {
	std::sort(terms.begin(), terms.end(),
	          [](const LinearTerm &a, const LinearTerm &b) { return a.column < b.column; });
	std::vector<LinearTerm> merged;
	for (const auto &term : terms) {
		if (!merged.empty() && merged.back().column == term.column) {
			merged.back().coefficient += term.coefficient;
		} else {
			merged.push_back(term);
		}
	}
	merged.erase(std::remove_if(merged.begin(), merged.end(), [](const LinearTerm &t) { return t.coefficient == 0.0; }),
	             merged.end());
	// Counted after merging, so the size estimates below need no walk over the rows.
	num_terms += merged.size();
	row_terms.push_back(std::move(merged));
	row_lower.push_back(lower);
	row_upper.push_back(upper);
	return NumRows() - 1;
}

uint64_t LinearModel::Bytes() const {
	const uint64_t column = 3 * sizeof(double) + sizeof(ColumnKind);
	const uint64_t row = 2 * sizeof(double) + sizeof(std::vector<LinearTerm>);
	return col_lower.size() * column + row_lower.size() * row + num_terms * sizeof(LinearTerm);
}

// A rough estimate for the solver's own memory, not a measurement. With 8-byte doubles and 4-byte
// ints, 10 terms, 3 columns and 2 rows make 15 entries of 16 bytes plus 5 times 64, or 560 bytes,
// and four times that is 2240.
uint64_t LinearModel::SolveBytes() const {
	const uint64_t entries = num_terms + col_lower.size() + row_lower.size();
	return 4 * (entries * (sizeof(double) + 2 * sizeof(int)) + (col_lower.size() + row_lower.size()) * 64);
}

bool LinearModel::HasIntegerColumns() const {
	return std::any_of(col_kind.begin(), col_kind.end(), [](ColumnKind k) { return k != ColumnKind::Continuous; });
}

namespace {

// Maps the solver's status to the word reported to callers and an explanation, empty where the
// word says enough. An empty model counts as OPTIMAL, which IsFeasibleOutcome has to agree with.
StatusWords StatusOf(HighsModelStatus status) {
	switch (status) {
	case HighsModelStatus::kNotset:
		return {"ERROR", "HiGHS ended without setting a model status"};
	case HighsModelStatus::kLoadError:
		return {"ERROR", "HiGHS could not load the model"};
	case HighsModelStatus::kModelError:
		return {"ERROR", "HiGHS found the model invalid"};
	case HighsModelStatus::kPresolveError:
		return {"ERROR", "HiGHS failed in presolve"};
	case HighsModelStatus::kSolveError:
		return {"ERROR", "HiGHS failed while solving"};
	case HighsModelStatus::kPostsolveError:
		return {"ERROR", "HiGHS failed in postsolve"};
	case HighsModelStatus::kModelEmpty:
	case HighsModelStatus::kOptimal:
		return {"OPTIMAL", ""};
	case HighsModelStatus::kInfeasible:
		return {"INFEASIBLE", ""};
	case HighsModelStatus::kUnboundedOrInfeasible:
		return {"INFEASIBLE_OR_UNBOUNDED", ""};
	case HighsModelStatus::kUnbounded:
		return {"UNBOUNDED", ""};
	case HighsModelStatus::kObjectiveBound:
		return {"OBJECTIVE_LIMIT", "HiGHS stopped at its objective bound"};
	case HighsModelStatus::kObjectiveTarget:
		return {"OBJECTIVE_LIMIT", "HiGHS stopped at its objective target"};
	case HighsModelStatus::kTimeLimit:
		return {"TIME_LIMIT", ""};
	case HighsModelStatus::kIterationLimit:
		return {"ITERATION_LIMIT", ""};
	case HighsModelStatus::kUnknown:
		return {"UNKNOWN", "HiGHS stopped without proving the model optimal, infeasible or unbounded (often "
		                   "numerical trouble: try rescaling the data or stating the rows another way)"};
	case HighsModelStatus::kSolutionLimit:
		return {"SOLUTION_LIMIT", ""};
	case HighsModelStatus::kInterrupt:
	case HighsModelStatus::kHighsInterrupt:
		return {"INTERRUPTED", "the solve was interrupted"};
	case HighsModelStatus::kMemoryLimit:
		return {"MEMORY_LIMIT", "HiGHS ran out of memory"};
	}
	// Reached for a number outside the cases above, which is possible because DescribeModelStatus
	// casts a plain int.
	return {"ERROR", "HiGHS ended with a model status this engine does not know"};
}

} // namespace

StatusWords DescribeModelStatus(int highs_model_status) {
	return StatusOf(static_cast<HighsModelStatus>(highs_model_status));
}

namespace {

// The texts are literals, so the pointers stay valid after the Highs object is gone.
const char *BasisText(HighsBasisStatus status) {
	switch (status) {
	case HighsBasisStatus::kBasic:
		return "BASIC";
	case HighsBasisStatus::kLower:
		return "NONBASIC_AT_LOWER";
	case HighsBasisStatus::kUpper:
		return "NONBASIC_AT_UPPER";
	case HighsBasisStatus::kZero:
		return "SUPERBASIC";
	default:
		return "NONBASIC";
	}
}

HighsLp ToHighs(const LinearModel &model) {
	HighsLp lp;
	lp.num_col_ = model.NumColumns();
	lp.num_row_ = model.NumRows();
	lp.col_cost_ = model.col_cost;
	lp.col_lower_ = model.col_lower;
	lp.col_upper_ = model.col_upper;
	lp.row_lower_ = model.row_lower;
	lp.row_upper_ = model.row_upper;
	lp.offset_ = model.objective_offset;
	lp.sense_ = model.maximize ? ObjSense::kMaximize : ObjSense::kMinimize;
	// For a purely continuous model the integrality list stays empty, and HiGHS treats it as an
	// LP. Binary columns are passed as integers; the bounds set in AddColumn keep them at 0 or 1.
	if (model.HasIntegerColumns()) {
		lp.integrality_.reserve(model.col_kind.size());
		for (auto kind : model.col_kind) {
			lp.integrality_.push_back(kind == ColumnKind::Continuous ? HighsVarType::kContinuous
			                                                         : HighsVarType::kInteger);
		}
	}
	// Column-wise matrix from the rows.
	std::vector<HighsInt> count(lp.num_col_ + 1, 0);
	// Counts are stored one place to the right so that the running sum turns them into start
	// offsets. With three columns and the rows {x0, x2} and {x2}, the counts 0, 1, 0, 2 become 0,
	// 1, 1, 3: column 1 is empty and column 2 owns entries 1 and 2.
	for (const auto &row : model.row_terms) {
		for (const auto &term : row) {
			count[term.column + 1]++;
		}
	}
	for (HighsInt j = 0; j < lp.num_col_; j++) {
		count[j + 1] += count[j];
	}
	auto &matrix = lp.a_matrix_;
	matrix.format_ = MatrixFormat::kColwise;
	matrix.num_col_ = lp.num_col_;
	matrix.num_row_ = lp.num_row_;
	matrix.start_ = count;
	matrix.index_.assign(count[lp.num_col_], 0);
	matrix.value_.assign(count[lp.num_col_], 0.0);
	// A separate write position per column, because the start offsets must stay unchanged. Rows
	// are visited in order, so the row indices within a column rise.
	std::vector<HighsInt> next(count.begin(), count.end() - 1);
	for (HighsInt i = 0; i < lp.num_row_; i++) {
		for (const auto &term : model.row_terms[i]) {
			HighsInt at = next[term.column]++;
			matrix.index_[at] = i;
			matrix.value_[at] = term.coefficient;
		}
	}
	return lp;
}

// Tells whether there is a solution to read. After a limit the status alone does not say, so the
// primal solution status is asked as well.
bool IsFeasibleOutcome(HighsModelStatus status, const Highs &highs) {
	if (status == HighsModelStatus::kOptimal || status == HighsModelStatus::kModelEmpty) {
		return true;
	}
	// A limit that stopped the search with an incumbent in hand.
	return (status == HighsModelStatus::kTimeLimit || status == HighsModelStatus::kSolutionLimit ||
	        status == HighsModelStatus::kIterationLimit || status == HighsModelStatus::kInterrupt) &&
	       highs.getInfo().primal_solution_status == kSolutionStatusFeasible;
}

void FindConflict(Highs &highs, const LinearModel &model, SolveResult &result) {
	// From the LP, then reduced to an irreducible subsystem; the default is only a light check.
	highs.setOptionValue("iis_strategy", static_cast<HighsInt>(kIisStrategyFromLp + kIisStrategyIrreducible));
	HighsIis iis;
	// Without a valid subsystem the conflict vectors are left as they were, and conflict_found is
	// not set; otherwise they have one flag per model row and column.
	if (highs.getIis(iis) == HighsStatus::kError || !iis.valid_) {
		return;
	}
	result.row_in_conflict.assign(model.NumRows(), false);
	result.col_in_conflict.assign(model.NumColumns(), false);
	for (auto row : iis.row_index_) {
		if (row >= 0 && row < model.NumRows()) {
			result.row_in_conflict[row] = true;
			result.conflict_found = true;
		}
	}
	for (auto col : iis.col_index_) {
		if (col >= 0 && col < model.NumColumns()) {
			result.col_in_conflict[col] = true;
			result.conflict_found = true;
		}
	}
}

// Must run before FindMoreSolutions, which starts from the solution stored here and whose later
// runs replace what the solver holds. The objective, gap, duals and basis therefore describe the
// first solution.
void ReadFirstSolution(Highs &highs, const LinearModel &model, SolveResult &result) {
	const auto &solution = highs.getSolution();
	result.solutions.push_back(solution.col_value);
	result.objective = highs.getInfo().objective_function_value;
	result.mip_gap = model.HasIntegerColumns() ? highs.getInfo().mip_gap : 0.0;
	if (!std::isfinite(result.mip_gap)) {
		result.mip_gap = 0.0;
	}
	// Duals are taken only for a model without integer columns. Otherwise both vectors keep their
	// zeros, so they can still be indexed by column and row.
	result.has_duals = solution.dual_valid && !model.HasIntegerColumns();
	result.reduced_cost.assign(model.NumColumns(), 0.0);
	result.row_dual.assign(model.NumRows(), 0.0);
	if (result.has_duals) {
		result.reduced_cost = solution.col_dual;
		result.row_dual = solution.row_dual;
	}
	result.basis_status.assign(model.NumColumns(), "NONBASIC");
	const auto &basis = highs.getBasis();
	// The size check keeps the loop from reading past a basis that does not match the model; the
	// default text then stays.
	if (basis.valid && static_cast<int>(basis.col_status.size()) == model.NumColumns()) {
		for (int j = 0; j < model.NumColumns(); j++) {
			result.basis_status[j] = BasisText(basis.col_status[j]);
		}
	}
}

// Further solutions: each new solve cuts off every binary assignment found so far, so the next
// one is the best among those left.
void FindMoreSolutions(Highs &highs, const LinearModel &model, const SolveOptions &options, double started,
                       SolveResult &result) {
	std::vector<HighsInt> binaries;
	for (int j = 0; j < model.NumColumns(); j++) {
		if (model.col_kind[j] == ColumnKind::Binary) {
			binaries.push_back(j);
		}
	}
	// The cut is built from binary columns alone, so without them nothing would keep the same
	// solution from coming back.
	if (binaries.empty()) {
		return;
	}
	while (static_cast<int>(result.solutions.size()) < options.solution_limit) {
		const auto &last = result.solutions.back();
		std::vector<double> coefficients;
		double ones = 0;
		for (auto j : binaries) {
			// Solver values can be off from 0 or 1 by a tolerance, hence the threshold. For the
			// assignment 1, 0, 1 the row is -a + b - c >= -1: the assignment itself gives -2 and
			// is cut off, while changing any one value gives -1 and is allowed. Rows from earlier
			// rounds stay in the solver, so the cuts add up.
			bool one = last[j] > 0.5;
			coefficients.push_back(one ? -1.0 : 1.0);
			ones += one ? 1 : 0;
		}
		highs.addRow(1.0 - ones, kHighsInf, static_cast<HighsInt>(binaries.size()), binaries.data(),
		             coefficients.data());
		if (std::isfinite(options.time_limit_sec)) {
			double left = options.time_limit_sec - (highs.getRunTime() - started);
			// Running out of time here is no error: the solutions found so far are kept.
			if (left <= 0) {
				return;
			}
			highs.setOptionValue("time_limit", left);
		}
		highs.run();
		if (!IsFeasibleOutcome(highs.getModelStatus(), highs)) {
			return;
		}
		result.solutions.push_back(highs.getSolution().col_value);
	}
}

} // namespace

// Being noexcept, it has to catch everything itself, since an exception that got out would end the
// process.
SolveResult Solve(const LinearModel &model, const SolveOptions &options) noexcept {
	SolveResult result;
	try {
		Highs highs;
		highs.setOptionValue("output_flag", false);
		highs.setOptionValue("threads", static_cast<HighsInt>(1));
		if (std::isfinite(options.time_limit_sec) && options.time_limit_sec > 0) {
			highs.setOptionValue("time_limit", options.time_limit_sec);
		}
		// Only an error stops here; a model accepted with a warning is still solved.
		if (highs.passModel(ToHighs(model)) == HighsStatus::kError) {
			result.message = "the model could not be handed to HiGHS";
			return result;
		}
		auto started = highs.getRunTime();
		highs.run();
		auto status = highs.getModelStatus();
		StatusWords words = StatusOf(status);
		result.status = words.status;
		result.message = words.message;
		if (IsFeasibleOutcome(status, highs)) {
			ReadFirstSolution(highs, model, result);
			if (options.solution_limit > 1) {
				FindMoreSolutions(highs, model, options, started, result);
			}
		} else if (status == HighsModelStatus::kInfeasible && options.conflict) {
			FindConflict(highs, model, result);
		}
		result.solve_time_sec = highs.getRunTime() - started;
	} catch (const std::exception &error) {
		// Starts from a fresh result so that no half-filled solution or status from before the
		// exception reaches the caller.
		result = SolveResult();
		result.message = error.what();
	} catch (...) {
		result = SolveResult();
		result.message = "HiGHS failed";
	}
	return result;
}

} // namespace solver
} // namespace vesk
