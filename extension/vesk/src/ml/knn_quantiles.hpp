// Quantiles of a target for unlabelled rows from their nearest labelled rows: the engine's own
// learner for quantile regression when no ONNX model is given or no runtime is loaded. Plain
// C++17, unit-tested on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace vesk {
namespace ml {

// How many quantiles a prediction holds: the levels i/1000 for i = 1 .. 999.
constexpr size_t kQuantileCount = 999;

using FeatureRow = std::vector<std::optional<double>>;

// For each row of `queries`, the kQuantileCount quantiles (ascending, linear interpolation between
// order statistics) of the targets of its `k` nearest rows of `labelled` (fewer when fewer are
// labelled). Distance: Euclidean over the features z-scored with the labelled rows' mean and
// standard deviation (a constant feature counts as standard deviation 1); a missing feature sits
// at the mean. Ties go to the earlier labelled row. Labelled rows without a target are left out;
// with none left, every quantile is NaN.
std::vector<std::vector<double>> KnnQuantiles(const std::vector<FeatureRow> &labelled,
                                              const std::vector<std::optional<double>> &targets,
                                              const std::vector<FeatureRow> &queries, size_t k);

// The quantile at `level` (0..1) of ascending `sorted` values, interpolated linearly.
double QuantileOfSorted(const std::vector<double> &sorted, double level);

} // namespace ml
} // namespace vesk
