// The markers of a problem reformulated into plain rows and columns of a LinearModel: an
// implication by big-M from the bounds of its variables, all-different by one binary per
// variable and value, and SOS1/SOS2 sets by auxiliary binary indicator columns. HiGHS is given
// only the result, so every marker solves as an ordinary MIP.
#pragma once

#include "solver/linear_model.hpp"

#include <string>
#include <vector>

namespace vesk {
namespace solver {

struct MarkerResult {
	bool ok = true;
	std::string error;
};

// The lowest and highest value the terms can take within the bounds of their columns (either may
// be infinite).
void ActivityRange(const LinearModel &model, const std::vector<LinearTerm> &terms, double &low, double &high);

// When the binary column `indicator` equals `indicator_value` (0 or 1), lower <= sum(terms) <=
// upper must hold; otherwise the row is free. Each finite side becomes one row whose big-M is
// taken from the activity range of the terms; a side whose range is infinite is refused, as is an
// indicator that is not a 0/1 column.
MarkerResult AddImplication(LinearModel &model, int indicator, double indicator_value,
                            const std::vector<LinearTerm> &terms, double lower, double upper);

// No two of the columns take the same value: each must be integer with finite bounds; one binary
// per column and value of the columns' common range picks the value. Refused past
// kMaxAllDifferentPairs binaries.
constexpr long long kMaxAllDifferentPairs = 1000000;
MarkerResult AddAllDifferent(LinearModel &model, const std::vector<int> &columns);

// At most one of the columns is non-zero (SOS1), or at most two and those next to each other in
// the order given (SOS2). Each column needs finite bounds, which give the big-M of its link to the
// indicators.
MarkerResult AddSos1(LinearModel &model, const std::vector<int> &columns);
MarkerResult AddSos2(LinearModel &model, const std::vector<int> &columns);

} // namespace solver
} // namespace vesk
