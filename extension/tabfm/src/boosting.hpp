// Histogram gradient boosting over the learner's tables: the in-context learner's model for
// context sets large enough to hold out rows from. Needs no DuckDB.
//
// As scikit-learn's HistGradientBoosting and LightGBM grow trees: features binned into at most 255
// quantile bins of the context (a missing value in a bin of its own), trees grown leaf-wise to at
// most 31 leaves of at least 20 rows, learning rate 0.1, at most 100 rounds; with more than 10,000
// rows a seeded tenth is held out and boosting stops after 10 rounds without a lower held-out
// loss. A categorical column's categories are ordered by gradient over hessian in each node, so a
// split can send any set of them to one side. Losses: squared error; log loss (binary); softmax
// (one tree per class and round). Deterministic for a seed.
#pragma once

#include "learner.hpp"

#include <cstdint>
#include <vector>

namespace tabfm {

struct BoostingModel;

class Boosting {
public:
	// classes == 0: regression on `targets`; otherwise `labels` are class indices 0..classes-1.
	Boosting(const Table &context, const std::vector<double> &targets, size_t classes, uint64_t seed);
	~Boosting();
	Boosting(const Boosting &) = delete;
	Boosting &operator=(const Boosting &) = delete;

	// Per query row: the predicted value (regression), or the class probabilities.
	std::vector<double> PredictValues(const Table &query) const;
	std::vector<std::vector<double>> PredictProba(const Table &query) const;

	size_t Rounds() const;

private:
	BoostingModel *model_;
};

} // namespace tabfm
