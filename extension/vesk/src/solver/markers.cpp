#include "solver/markers.hpp"

#include <cmath>

namespace vesk {
namespace solver {

namespace {

MarkerResult Refused(std::string message) {
	MarkerResult result;
	result.ok = false;
	result.error = std::move(message);
	return result;
}

bool IsZeroOne(const LinearModel &model, int column) {
	if (column < 0 || column >= model.NumColumns()) {
		return false;
	}
	return model.col_kind[column] != ColumnKind::Continuous && model.col_lower[column] >= 0.0 &&
	       model.col_upper[column] <= 1.0;
}

bool ValidColumns(const LinearModel &model, const std::vector<int> &columns) {
	for (int column : columns) {
		if (column < 0 || column >= model.NumColumns()) {
			return false;
		}
	}
	return true;
}

std::string ColumnText(int column) {
	return "column " + std::to_string(column);
}

// A refusal leaves the model untouched, so every column is checked before anything is added.
MarkerResult CheckFiniteBounds(const LinearModel &model, const std::vector<int> &columns, const char *marker) {
	if (!ValidColumns(model, columns)) {
		return Refused(std::string(marker) + " names an unknown column");
	}
	for (int x : columns) {
		if (!std::isfinite(model.col_lower[x]) || !std::isfinite(model.col_upper[x])) {
			return Refused(std::string(marker) + " needs finite bounds on its variables; " + ColumnText(x) +
			               " has an infinite bound");
		}
	}
	return MarkerResult();
}

// Links each column to the sum of its indicators: lower * w <= x <= upper * w, where w is the sum
// of the indicator columns that allow x to be non-zero.
void LinkToIndicators(LinearModel &model, const std::vector<int> &columns,
                      const std::vector<std::vector<int>> &indicators_of) {
	for (size_t i = 0; i < columns.size(); i++) {
		int x = columns[i];
		double lower = model.col_lower[x];
		double upper = model.col_upper[x];
		if (upper > 0.0) {
			std::vector<LinearTerm> terms {{x, 1.0}};
			for (int z : indicators_of[i]) {
				terms.push_back({z, -upper});
			}
			model.AddRow(std::move(terms), -kInfinity, 0.0);
		}
		if (lower < 0.0) {
			std::vector<LinearTerm> terms {{x, 1.0}};
			for (int z : indicators_of[i]) {
				terms.push_back({z, -lower});
			}
			model.AddRow(std::move(terms), 0.0, kInfinity);
		}
	}
}

} // namespace

void ActivityRange(const LinearModel &model, const std::vector<LinearTerm> &terms, double &low, double &high) {
	low = 0.0;
	high = 0.0;
	for (const auto &term : terms) {
		if (term.coefficient == 0.0) {
			continue;
		}
		double a = term.coefficient * model.col_lower[term.column];
		double b = term.coefficient * model.col_upper[term.column];
		// A zero coefficient times an infinite bound was skipped above, so no NaN arises here.
		low += std::min(a, b);
		high += std::max(a, b);
	}
}

MarkerResult AddImplication(LinearModel &model, int indicator, double indicator_value,
                            const std::vector<LinearTerm> &terms, double lower, double upper) {
	if (!IsZeroOne(model, indicator)) {
		return Refused("an implication's condition must compare a binary variable; " + ColumnText(indicator) +
		               " is not a 0/1 variable");
	}
	if (indicator_value != 0.0 && indicator_value != 1.0) {
		return Refused("an implication's condition must compare its binary variable with 0 or 1");
	}
	for (const auto &term : terms) {
		if (term.column < 0 || term.column >= model.NumColumns()) {
			return Refused("an implication names an unknown " + ColumnText(term.column));
		}
	}
	double low, high;
	ActivityRange(model, terms, low, high);
	// With z the condition (z = b when it asks b = 1, z = 1 - b when it asks b = 0):
	//   sum <= upper + (high - upper) * (1 - z)   and   sum >= lower - (lower - low) * (1 - z).
	bool on_one = indicator_value == 1.0;
	bool bound_above = std::isfinite(upper) && high > upper;
	bool bound_below = std::isfinite(lower) && low < lower;
	if ((bound_above && !std::isfinite(high)) || (bound_below && !std::isfinite(low))) {
		return Refused("an implication needs finite bounds on the variables of its consequence: an infinite "
		               "bound leaves no big-M for it");
	}
	if (bound_above) {
		double m = high - upper;
		std::vector<LinearTerm> row = terms;
		row.push_back({indicator, on_one ? m : -m});
		model.AddRow(std::move(row), -kInfinity, on_one ? upper + m : upper);
	}
	if (bound_below) {
		double m = lower - low;
		std::vector<LinearTerm> row = terms;
		row.push_back({indicator, on_one ? -m : m});
		model.AddRow(std::move(row), on_one ? lower - m : lower, kInfinity);
	}
	return MarkerResult();
}

MarkerResult AddAllDifferent(LinearModel &model, const std::vector<int> &columns) {
	if (!ValidColumns(model, columns)) {
		return Refused("all_different names an unknown column");
	}
	if (columns.size() < 2) {
		return MarkerResult();
	}
	double low = kInfinity, high = -kInfinity;
	for (int x : columns) {
		if (model.col_kind[x] == ColumnKind::Continuous) {
			return Refused("all_different needs integer or binary variables; " + ColumnText(x) + " is continuous");
		}
		if (!std::isfinite(model.col_lower[x]) || !std::isfinite(model.col_upper[x])) {
			return Refused("all_different needs finite bounds on its variables; " + ColumnText(x) +
			               " has an infinite bound");
		}
		low = std::min(low, std::ceil(model.col_lower[x]));
		high = std::max(high, std::floor(model.col_upper[x]));
	}
	if (high < low) {
		// Some column has no integer in its bounds: the model is infeasible as it stands.
		return MarkerResult();
	}
	double values = high - low + 1.0;
	if (values * static_cast<double>(columns.size()) > static_cast<double>(kMaxAllDifferentPairs)) {
		return Refused("all_different over " + std::to_string(columns.size()) + " variables and " +
		               std::to_string(static_cast<long long>(values)) + " values is too large to reformulate");
	}
	long long count = static_cast<long long>(values);
	std::vector<std::vector<LinearTerm>> per_value(count);
	for (int x : columns) {
		std::vector<LinearTerm> pick;
		std::vector<LinearTerm> value_of {{x, -1.0}};
		for (long long k = 0; k < count; k++) {
			double v = low + static_cast<double>(k);
			if (v < model.col_lower[x] || v > model.col_upper[x]) {
				continue;
			}
			int y = model.AddColumn(ColumnKind::Binary, 0.0, 1.0);
			pick.push_back({y, 1.0});
			value_of.push_back({y, v});
			per_value[k].push_back({y, 1.0});
		}
		model.AddRow(std::move(pick), 1.0, 1.0);      // x takes exactly one value
		model.AddRow(std::move(value_of), 0.0, 0.0); // and it is that value
	}
	for (auto &row : per_value) {
		if (row.size() > 1) {
			model.AddRow(std::move(row), -kInfinity, 1.0); // each value at most once
		}
	}
	return MarkerResult();
}

MarkerResult AddSos1(LinearModel &model, const std::vector<int> &columns) {
	auto checked = CheckFiniteBounds(model, columns, "sos1");
	if (!checked.ok) {
		return checked;
	}
	if (columns.size() < 2) {
		return MarkerResult();
	}
	std::vector<std::vector<int>> indicators_of(columns.size());
	std::vector<LinearTerm> at_most_one;
	for (size_t i = 0; i < columns.size(); i++) {
		int z = model.AddColumn(ColumnKind::Binary, 0.0, 1.0);
		indicators_of[i].push_back(z);
		at_most_one.push_back({z, 1.0});
	}
	LinkToIndicators(model, columns, indicators_of);
	model.AddRow(std::move(at_most_one), -kInfinity, 1.0);
	return MarkerResult();
}

MarkerResult AddSos2(LinearModel &model, const std::vector<int> &columns) {
	auto checked = CheckFiniteBounds(model, columns, "sos2");
	if (!checked.ok) {
		return checked;
	}
	if (columns.size() < 3) {
		return MarkerResult(); // one or two columns are always next to each other
	}
	// One binary per segment between neighbours; a column may be non-zero only when one of the
	// (at most two) segments it ends is chosen, and at most one segment is chosen.
	std::vector<std::vector<int>> indicators_of(columns.size());
	std::vector<LinearTerm> at_most_one;
	for (size_t s = 0; s + 1 < columns.size(); s++) {
		int z = model.AddColumn(ColumnKind::Binary, 0.0, 1.0);
		indicators_of[s].push_back(z);
		indicators_of[s + 1].push_back(z);
		at_most_one.push_back({z, 1.0});
	}
	LinkToIndicators(model, columns, indicators_of);
	model.AddRow(std::move(at_most_one), -kInfinity, 1.0);
	return MarkerResult();
}

} // namespace solver
} // namespace vesk
