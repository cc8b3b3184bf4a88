// The in-context tabular learner: fitted on the context rows at call time, then asked for the
// rows to predict. Needs no DuckDB; the table functions feed it columns they have read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tabfm {

// One feature column: numeric (NaN for missing) or categorical (nullopt for missing).
struct Column {
	bool numeric = true;
	std::vector<double> numbers;
	std::vector<std::optional<std::string>> texts;
	size_t size() const {
		return numeric ? numbers.size() : texts.size();
	}
};

struct Table {
	std::vector<Column> columns; // same order and kinds in the context and the query tables
	size_t rows() const {
		return columns.empty() ? 0 : columns[0].size();
	}
};

// Rows to keep as context: all of them, or `cap` of them drawn without replacement with the seed,
// in their original order.
std::vector<size_t> ContextRows(size_t available, std::optional<int64_t> cap, uint64_t seed);

struct ClassPrediction {
	std::vector<std::string> classes; // sorted
	std::vector<std::vector<double>> proba; // per query row, per class
	std::vector<size_t> best;               // per query row, index into classes
};

// Two learners, and the context chooses between them. The blend: k nearest neighbours and a
// multinomial ridge-logistic model (classification) or ridge regression, their answers averaged.
// Histogram gradient boosting (boosting.hpp). A context of at least 200 rows holds a seeded fifth
// out, fits both on the rest, and the one of lower held-out loss (log loss, squared error) is
// fitted again on every row; a smaller context gets the blend. Deterministic for a seed.
ClassPrediction Classify(const Table &context, const std::vector<std::string> &labels, const Table &query,
                         uint64_t seed = 42);
std::vector<double> Regress(const Table &context, const std::vector<double> &targets, const Table &query,
                            uint64_t seed = 42);

// About the bytes a fit on `context_rows` rows and a prediction of `query_rows` rows hold at their
// peak, for `numeric` and `categorical` feature columns and `classes` classes (1 for regression):
// the tables read, the encoded matrices, the held-out copies and boosting's binned rows and gradients.
uint64_t FitBytes(size_t context_rows, size_t query_rows, size_t numeric, size_t categorical, size_t classes);

// For each query row, the targets of its nearest context rows (ascending), for quantiles.
std::vector<std::vector<double>> NeighbourTargets(const Table &context, const std::vector<double> &targets,
                                                  const Table &query, size_t k);

} // namespace tabfm
