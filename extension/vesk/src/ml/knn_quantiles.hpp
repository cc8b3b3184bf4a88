// Quantiles of a target for unlabelled rows from their nearest labelled rows: the engine's own
// learner for quantile regression when no ONNX model is given or no runtime is loaded. Plain
// C++17, unit-tested on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// Whether `bytes` read as an ONNX model: a well-formed protocol-buffer message, every field of a
// known wire type and in bounds, holding a graph (field 7 of ModelProto). A cheap test that the
// runtime is not needed for; any other file is refused before a learner is chosen.
bool LooksLikeOnnxModel(const std::string &bytes);

// The quantile at `level` (0..1) of ascending `sorted` values, interpolated linearly.
double QuantileOfSorted(const std::vector<double> &sorted, double level);

} // namespace ml
} // namespace vesk
