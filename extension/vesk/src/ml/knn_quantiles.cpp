/*
 * Predicts by averaging nothing: the raw targets of the nearest labelled rows become a small
 * sorted sample, and each quantile is read off that sample. KnnQuantiles first picks the labelled
 * rows with a target, takes each feature's mean and scale from them, then ranks them by distance
 * for each query and passes the sorted targets to QuantileOfSorted. Separately, LooksLikeOnnxModel
 * walks the top-level fields of a byte string with ReadVarint, skipping over payloads without
 * parsing them. No state is kept between calls.
 */
#include "ml/knn_quantiles.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>

namespace vesk {
namespace ml {

namespace {

// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: AC 02 gives
// 44 + (2 << 7) = 300. It fails when the input ends early or a tenth byte still has its top bit
// set; `pos` has moved by then.
bool ReadVarint(const std::string &bytes, size_t &pos, uint64_t &value) {
	value = 0;
	for (int shift = 0; shift < 64; shift += 7) {
		if (pos >= bytes.size()) {
			return false;
		}
		auto byte = static_cast<unsigned char>(bytes[pos++]);
		value |= static_cast<uint64_t>(byte & 0x7F) << shift;
		if ((byte & 0x80) == 0) {
			return true;
		}
	}
	return false;
}

} // namespace

bool LooksLikeOnnxModel(const std::string &bytes) {
	constexpr uint64_t kGraphField = 7;
	bool graph = false;
	size_t pos = 0;
	while (pos < bytes.size()) {
		uint64_t key = 0, value = 0;
		if (!ReadVarint(bytes, pos, key) || (key >> 3) == 0) {
			return false;
		}
		switch (key & 7) {
		case 0:
			if (!ReadVarint(bytes, pos, value)) {
				return false;
			}
			break;
		case 1:
			value = 8;
			if (bytes.size() - pos < value) {
				return false;
			}
			pos += value;
			break;
		case 2:
			// The length is compared with the bytes left, not added to `pos`, because a huge
			// 64-bit length could wrap the sum and pass.
			if (!ReadVarint(bytes, pos, value) || bytes.size() - pos < value) {
				return false;
			}
			graph = graph || (key >> 3) == kGraphField;
			pos += static_cast<size_t>(value);
			break;
		case 5:
			if (bytes.size() - pos < 4) {
				return false;
			}
			pos += 4;
			break;
		default:
			return false;
		}
	}
	return graph;
}

double QuantileOfSorted(const std::vector<double> &sorted, double level) {
	if (sorted.empty()) {
		return std::numeric_limits<double>::quiet_NaN();
	}
	double position = level * static_cast<double>(sorted.size() - 1);
	size_t low = static_cast<size_t>(std::floor(position));
	// Clamped because level 1 puts `low` on the last element. For 10, 20, 40 at level 0.75 the
	// position is 1.5, so the result is 20 + 20 * 0.5 = 30.
	size_t high = std::min(low + 1, sorted.size() - 1);
	double fraction = position - static_cast<double>(low);
	return sorted[low] + (sorted[high] - sorted[low]) * fraction;
}

std::vector<std::vector<double>> KnnQuantiles(const std::vector<FeatureRow> &labelled,
                                              const std::vector<std::optional<double>> &targets,
                                              const std::vector<FeatureRow> &queries, size_t k) {
	// Holds indexes into both `labelled` and `targets`, so rows beyond the shorter of the two are
	// ignored.
	std::vector<size_t> usable;
	for (size_t i = 0; i < labelled.size() && i < targets.size(); i++) {
		if (targets[i] && !std::isnan(*targets[i])) {
			usable.push_back(i);
		}
	}
	size_t width = 0;
	for (const auto &row : labelled) {
		width = std::max(width, row.size());
	}
	for (const auto &row : queries) {
		width = std::max(width, row.size());
	}
	// z-scores from the usable labelled rows
	std::vector<double> mean(width, 0.0), scale(width, 1.0);
	for (size_t f = 0; f < width; f++) {
		double sum = 0, sq = 0;
		size_t n = 0;
		for (size_t i : usable) {
			if (f < labelled[i].size() && labelled[i][f] && std::isfinite(*labelled[i][f])) {
				sum += *labelled[i][f];
				n++;
			}
		}
		mean[f] = n ? sum / static_cast<double>(n) : 0.0;
		for (size_t i : usable) {
			if (f < labelled[i].size() && labelled[i][f] && std::isfinite(*labelled[i][f])) {
				double d = *labelled[i][f] - mean[f];
				sq += d * d;
			}
		}
		double sd = n ? std::sqrt(sq / static_cast<double>(n)) : 0.0;
		scale[f] = sd > 0 ? sd : 1.0;
	}
	auto z = [&](const FeatureRow &row, size_t f) {
		// NaN and infinite values count as missing too, matching the sums above; one of them would
		// otherwise spoil every distance.
		if (f >= row.size() || !row[f] || !std::isfinite(*row[f])) {
			return 0.0;
		}
		return (*row[f] - mean[f]) / scale[f];
	};
	std::vector<std::vector<double>> out;
	out.reserve(queries.size());
	size_t take = std::min(k, usable.size());
	std::vector<std::pair<double, size_t>> distances(usable.size());
	for (const auto &query : queries) {
		for (size_t u = 0; u < usable.size(); u++) {
			double d = 0;
			for (size_t f = 0; f < width; f++) {
				double diff = z(query, f) - z(labelled[usable[u]], f);
				d += diff * diff;
			}
			// `u` is a position in `usable`, not in `labelled`; as the pair's second member it
			// also settles equal distances.
			distances[u] = {d, u};
		}
		std::partial_sort(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(take), distances.end());
		std::vector<double> values;
		for (size_t j = 0; j < take; j++) {
			values.push_back(*targets[usable[distances[j].second]]);
		}
		std::sort(values.begin(), values.end());
		std::vector<double> quantiles(kQuantileCount);
		for (size_t q = 0; q < kQuantileCount; q++) {
			quantiles[q] = QuantileOfSorted(values, static_cast<double>(q + 1) / 1000.0);
		}
		out.push_back(std::move(quantiles));
	}
	return out;
}

} // namespace ml
} // namespace vesk
