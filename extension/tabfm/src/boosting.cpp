/*
 * Trains and applies gradient-boosted decision trees over a table of numeric and text columns, for
 * regression or classification. Training turns each column into at most 256 bins, starts from a
 * constant score, then adds rounds of small trees, each fitted to the gradients and hessians of
 * the loss at the current scores. The grower sees only bin numbers and works from per-leaf
 * histograms, so raw values matter only while binning. Prediction bins the query with the bins
 * kept from training, sums the same trees and, for classes, turns scores into probabilities. Bins
 * are column-major with the table's row count as stride, while scores are row-major.
 */
#include "boosting.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace tabfm {

namespace {

// Bin numbers are stored in a uint8_t, so 256 is the most this can be. Categories get codes 0 to
// 253; numbers do not use kOther and may fill bins 0 to 254.
constexpr size_t kBins = 256;          // per feature; the last one holds missing values
constexpr size_t kMissing = kBins - 1; // a missing number, a missing or unseen category
constexpr size_t kOther = kBins - 2;   // a category beyond the 254 most frequent
constexpr size_t kMaxLeaves = 31;
constexpr size_t kMinLeafRows = 20;
constexpr double kMinHessian = 1e-3;
constexpr double kLearningRate = 0.1;
constexpr size_t kMaxRounds = 100;
constexpr size_t kEarlyStopRows = 10000;
constexpr size_t kPatience = 10;
constexpr double kCategorySmoothing = 10.0;

// How a column's values become bins: thresholds for numbers, codes for categories.
struct ColumnBins {
	bool numeric = true;
	std::vector<double> upper;               // bin b holds the numbers <= upper[b] (and above upper[b-1])
	std::map<std::string, uint8_t> category; // the most frequent categories
};

// Learns the bins of one column from its training values. Non-finite numbers and absent texts are
// left out here, because BinOf sends them to kMissing without a lookup.
ColumnBins FitBins(const Column &col) {
	ColumnBins bins;
	bins.numeric = col.numeric;
	if (col.numeric) {
		std::vector<double> values;
		for (double v : col.numbers) {
			if (std::isfinite(v)) {
				values.push_back(v);
			}
		}
		std::sort(values.begin(), values.end());
		std::vector<double> distinct;
		for (double v : values) {
			if (distinct.empty() || v != distinct.back()) {
				distinct.push_back(v);
			}
		}
		constexpr size_t kNumberBins = kBins - 1;
		// With few distinct values each gets its own bin: values 1, 2 and 4 give the cuts 1.5 and
		// 3, so 1 falls in bin 0, 2 in bin 1 and 4 in bin 2. At most 254 cuts result, which keeps
		// the highest number bin at 254, below kMissing.
		if (distinct.size() <= kNumberBins) {
			for (size_t i = 0; i + 1 < distinct.size(); i++) {
				bins.upper.push_back(distinct[i] + (distinct[i + 1] - distinct[i]) / 2);
			}
		} else {
			// Quantiles of the values (with repeats), cut midway between neighbouring distinct values.
			for (size_t q = 1; q < kNumberBins; q++) {
				double at = values[q * (values.size() - 1) / kNumberBins];
				auto next = std::upper_bound(distinct.begin(), distinct.end(), at);
				// The quantile is already the largest value, so there is nothing above it to cut
				// off, and later quantiles would be the same.
				if (next == distinct.end()) {
					break;
				}
				double cut = at + (*next - at) / 2;
				// A value repeated often is hit by several quantiles and gives the same cut each
				// time. Keeping only rising cuts leaves `upper` strictly sorted, as the binary
				// search in BinOf needs.
				if (bins.upper.empty() || cut > bins.upper.back()) {
					bins.upper.push_back(cut);
				}
			}
		}
		return bins;
	}
	std::map<std::string, size_t> counts;
	for (const auto &t : col.texts) {
		if (t) {
			counts[*t]++;
		}
	}
	std::vector<std::pair<std::string, size_t>> order(counts.begin(), counts.end());
	// The map hands the categories over in text order and the sort is stable, so equally frequent
	// ones get their codes in text order and the result does not depend on row order.
	std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
	for (size_t i = 0; i < order.size() && i < kOther; i++) {
		bins.category.emplace(order[i].first, static_cast<uint8_t>(i));
	}
	return bins;
}

// The fitted bins, not the column given, decide whether numbers or texts are read, so a query
// column must be of the same kind as the training column at its position.
uint8_t BinOf(const ColumnBins &bins, const Column &col, size_t row) {
	if (bins.numeric) {
		double v = col.numbers[row];
		if (!std::isfinite(v)) {
			return static_cast<uint8_t>(kMissing);
		}
		// lower_bound finds the first cut not below v, so a value equal to a cut belongs to the
		// lower bin. A value above every cut gets upper.size(), the last number bin.
		return static_cast<uint8_t>(std::lower_bound(bins.upper.begin(), bins.upper.end(), v) - bins.upper.begin());
	}
	const auto &t = col.texts[row];
	if (!t) {
		return static_cast<uint8_t>(kMissing);
	}
	auto it = bins.category.find(*t);
	// A text without a code of its own lands in kOther, whether it was too rare in training or
	// never occurred there.
	return it == bins.category.end() ? static_cast<uint8_t>(kOther) : it->second;
}

// Column-major bins of every row of a table.
std::vector<uint8_t> BinTable(const std::vector<ColumnBins> &bins, const Table &table) {
	size_t n = table.rows();
	std::vector<uint8_t> out(bins.size() * n);
	for (size_t f = 0; f < bins.size(); f++) {
		for (size_t i = 0; i < n; i++) {
			out[f * n + i] = BinOf(bins[f], table.columns[f], i);
		}
	}
	return out;
}

// One node of a tree. A row goes to left_child when the bit of its bin in `left` is set, otherwise
// to right_child; `value` is read only at a leaf.
struct Node {
	int feature = -1; // -1: a leaf
	std::bitset<kBins> left;
	uint32_t left_child = 0, right_child = 0;
	double value = 0.0;
};

struct Tree {
	std::vector<Node> nodes;
	// Walks from the root, node 0, to a leaf. `stride` must be the row count of the table that
	// `bins` was made from, since feature f of a row sits at f * stride + row.
	double Predict(const uint8_t *bins, size_t stride, size_t row) const {
		uint32_t at = 0;
		while (nodes[at].feature >= 0) {
			const Node &n = nodes[at];
			at = n.left[bins[static_cast<size_t>(n.feature) * stride + row]] ? n.left_child : n.right_child;
		}
		return nodes[at].value;
	}
};

struct Bin {
	double g = 0.0, h = 0.0;
	uint32_t count = 0;
};

// The best split found for a leaf so far; feature -1 means none is allowed, and the leaf then
// stays a leaf.
struct Split {
	double gain = 0.0;
	int feature = -1;
	std::bitset<kBins> left;
};

// A leaf while the tree grows, with its gradient and hessian sums, its histogram and its best
// split, kept so that each is worked out once. The leaves' row ranges never overlap and together
// cover all rows being fitted.
struct Leaf {
	uint32_t node;
	size_t begin, end; // its rows in the grower's row order
	double g, h;
	std::vector<Bin> hist;
	Split split;
};

// Twice the drop in the second-order approximation of the loss when a leaf takes its best value,
// -g/h. For g = -4 and h = 2 the score is 8. The hessian must not be zero.
double Score(double g, double h) {
	return g * g / h;
}

// Grows one tree on the gradients of the rows `rows` (indices into the binned columns).
class Grower {
public:
	// Keeps references to the bins and the flags, so both must outlive the grower.
	Grower(const std::vector<uint8_t> &bins, size_t stride, const std::vector<bool> &numeric)
	    : bins_(bins), stride_(stride), numeric_(numeric), features_(numeric.size()) {
	}

	// Grows best first: the leaf with the largest gain is split next, wherever it is, until 31
	// leaves exist or none can be split. `rows` is reordered in place so that each leaf owns one
	// contiguous range; the caller passes a copy if it needs the order again.
	Tree Grow(std::vector<uint32_t> &rows, const std::vector<double> &g, const std::vector<double> &h) {
		Tree tree;
		tree.nodes.emplace_back();
		std::vector<Leaf> leaves;
		Leaf root {0, 0, rows.size(), 0.0, 0.0, {}, {}};
		for (uint32_t r : rows) {
			root.g += g[r];
			root.h += h[r];
		}
		root.hist = Histogram(rows, 0, rows.size(), g, h);
		FindSplit(root);
		leaves.push_back(std::move(root));
		size_t count = 1;
		while (count < kMaxLeaves) {
			size_t best = leaves.size();
			for (size_t i = 0; i < leaves.size(); i++) {
				if (leaves[i].split.feature >= 0 && (best == leaves.size() || leaves[i].split.gain > leaves[best].split.gain)) {
					best = i;
				}
			}
			if (best == leaves.size()) {
				break;
			}
			Leaf parent = std::move(leaves[best]);
			leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(best));
			size_t f = static_cast<size_t>(parent.split.feature);
			// Partitioning only the parent's range leaves the other leaves' ranges valid. Being
			// stable, it also keeps rows ascending within a leaf when they started so, and the
			// histogram then reads each column front to back.
			auto middle = std::stable_partition(rows.begin() + static_cast<std::ptrdiff_t>(parent.begin),
			                                    rows.begin() + static_cast<std::ptrdiff_t>(parent.end),
			                                    [&](uint32_t r) { return parent.split.left[bins_[f * stride_ + r]]; });
			size_t mid = static_cast<size_t>(middle - rows.begin());
			Leaf left {static_cast<uint32_t>(tree.nodes.size()), parent.begin, mid, 0.0, 0.0, {}, {}};
			Leaf right {static_cast<uint32_t>(tree.nodes.size() + 1), mid, parent.end, 0.0, 0.0, {}, {}};
			tree.nodes.emplace_back();
			tree.nodes.emplace_back();
			// The reference is taken after both children are appended, because growing the vector
			// may move its nodes.
			Node &node = tree.nodes[parent.node];
			node.feature = parent.split.feature;
			node.left = parent.split.left;
			node.left_child = left.node;
			node.right_child = right.node;
			for (size_t i = left.begin; i < left.end; i++) {
				left.g += g[rows[i]];
				left.h += h[rows[i]];
			}
			// The right sums are the parent's less the left ones, which spares a pass over the
			// right rows.
			right.g = parent.g - left.g;
			right.h = parent.h - left.h;
			// The smaller child's histogram is counted, the larger one's is the parent's less it.
			Leaf &small = (left.end - left.begin) <= (right.end - right.begin) ? left : right;
			Leaf &large = &small == &left ? right : left;
			// Only the smaller side is counted row by row: splitting 1000 rows into 100 and 900
			// reads 100 rows per feature. `large` takes over the parent's storage, and subtracting
			// in place leaves its own counts.
			small.hist = Histogram(rows, small.begin, small.end, g, h);
			large.hist = std::move(parent.hist);
			for (size_t b = 0; b < large.hist.size(); b++) {
				large.hist[b].g -= small.hist[b].g;
				large.hist[b].h -= small.hist[b].h;
				large.hist[b].count -= small.hist[b].count;
			}
			FindSplit(left);
			FindSplit(right);
			leaves.push_back(std::move(left));
			leaves.push_back(std::move(right));
			// A split replaces one leaf by two, so `count` equals leaves.size().
			count++;
		}
		for (const Leaf &leaf : leaves) {
			// The Newton step -g/h scaled by the learning rate: g = -30 and h = 20 give 0.15. The
			// rate is already in the value, so predictions add tree values as they are.
			tree.nodes[leaf.node].value = -kLearningRate * leaf.g / std::max(leaf.h, 1e-12);
		}
		return tree;
	}

private:
	std::vector<Bin> Histogram(const std::vector<uint32_t> &rows, size_t begin, size_t end, const std::vector<double> &g,
	                           const std::vector<double> &h) const {
		std::vector<Bin> hist(features_ * kBins);
		for (size_t f = 0; f < features_; f++) {
			Bin *out = hist.data() + f * kBins;
			const uint8_t *column = bins_.data() + f * stride_;
			for (size_t i = begin; i < end; i++) {
				uint32_t r = rows[i];
				Bin &b = out[column[r]];
				b.g += g[r];
				b.h += h[r];
				b.count++;
			}
		}
		return hist;
	}

	// Judges one division of the leaf, given the sums of its left side, and keeps it if it beats
	// the best so far. The right side is what remains of the leaf. Both sides need 20 rows and
	// enough hessian, which also keeps Score from dividing by almost nothing.
	void Consider(Leaf &leaf, size_t f, const Bin &left, const std::bitset<kBins> &mask, uint32_t rows) const {
		uint32_t right_rows = rows - left.count;
		double right_h = leaf.h - left.h;
		if (left.count < kMinLeafRows || right_rows < kMinLeafRows || left.h < kMinHessian || right_h < kMinHessian) {
			return;
		}
		double gain = Score(left.g, left.h) + Score(leaf.g - left.g, right_h) - Score(leaf.g, leaf.h);
		// The margin makes rounding noise no gain, and on a tie the split found first stays.
		if (gain > leaf.split.gain + 1e-12) {
			leaf.split.gain = gain;
			leaf.split.feature = static_cast<int>(f);
			leaf.split.left = mask;
		}
	}

	void FindSplit(Leaf &leaf) const {
		leaf.split = Split();
		uint32_t rows = static_cast<uint32_t>(leaf.end - leaf.begin);
		// Below 40 rows no division can leave 20 on each side, so the scan is skipped.
		if (rows < 2 * kMinLeafRows || leaf.h < 2 * kMinHessian) {
			return;
		}
		std::vector<size_t> order;
		for (size_t f = 0; f < features_; f++) {
			const Bin *hist = leaf.hist.data() + f * kBins;
			order.clear();
			for (size_t b = 0; b < kMissing; b++) {
				if (hist[b].count > 0) {
					order.push_back(b);
				}
			}
			const Bin &missing = hist[kMissing];
			if (!numeric_[f]) {
				// Categories (missing among them) ordered by gradient over hessian in this node.
				if (missing.count > 0) {
					order.push_back(kMissing);
				}
				// Sorting by this ratio lets a single pass over prefixes stand in for trying every
				// subset of categories. The smoothing pulls rare categories towards 0: g = -1, h =
				// 1 gives about -0.09, while g = -50, h = 50 gives about -0.83, though both are -1
				// without it.
				std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
					return hist[a].g / (hist[a].h + kCategorySmoothing) < hist[b].g / (hist[b].h + kCategorySmoothing);
				});
			}
			// Scan the ordered bins; for numbers, missing values go with either side.
			for (int missing_left = 0; missing_left < (numeric_[f] && missing.count > 0 ? 2 : 1); missing_left++) {
				Bin left;
				std::bitset<kBins> mask;
				if (missing_left) {
					left = missing;
					mask.set(kMissing);
				}
				// Each step moves one more bin to the left and tries that division. When all bins
				// are left, Consider refuses for want of right rows, except where missing numbers
				// stay right, which tests present against missing. Bins whose bit is not set go
				// right, such as a category with no rows in this leaf.
				for (size_t i = 0; i < order.size(); i++) {
					size_t b = order[i];
					left.g += hist[b].g;
					left.h += hist[b].h;
					left.count += hist[b].count;
					mask.set(b);
					if (numeric_[f]) {
						// Every bin up to b goes left, the empty ones too, so unseen values follow order.
						for (size_t e = (i == 0 ? 0 : order[i - 1] + 1); e <= b; e++) {
							mask.set(e);
						}
					}
					Consider(leaf, f, left, mask, rows);
				}
			}
		}
	}

	const std::vector<uint8_t> &bins_;
	size_t stride_;
	const std::vector<bool> &numeric_;
	size_t features_;
};

double Sigmoid(double x) {
	return 1.0 / (1.0 + std::exp(-x));
}

} // namespace

// What training leaves for prediction. rounds[r][k] is the tree that round r adds to output k, and
// `base` holds the score each output starts from; `classes` 0 means regression.
struct BoostingModel {
	std::vector<ColumnBins> bins;
	size_t outputs = 1; // trees per round: 1 (regression, two classes) or the number of classes
	size_t classes = 0;
	std::vector<double> base;
	std::vector<std::vector<Tree>> rounds;

	// Raw scores (row-major, `outputs` per row) of the rows of a binned table.
	std::vector<double> Raw(const std::vector<uint8_t> &binned, size_t n, size_t upto) const {
		// `binned` must come from this model's bins and hold exactly n rows, as n is also the
		// stride. With `upto` 0 the scores are just the base.
		std::vector<double> raw(n * outputs);
		for (size_t i = 0; i < n; i++) {
			for (size_t k = 0; k < outputs; k++) {
				raw[i * outputs + k] = base[k];
			}
		}
		for (size_t r = 0; r < upto; r++) {
			for (size_t k = 0; k < outputs; k++) {
				for (size_t i = 0; i < n; i++) {
					raw[i * outputs + k] += rounds[r][k].Predict(binned.data(), n, i);
				}
			}
		}
		return raw;
	}
};

namespace {

// Gradients and hessians of the loss at the raw scores, and the loss itself.
void Gradients(const BoostingModel &m, const std::vector<double> &raw, const std::vector<double> &y,
               const std::vector<uint32_t> &rows, std::vector<std::vector<double>> &g, std::vector<std::vector<double>> &h) {
	// Only the entries of `rows` are written, so held-out rows never lend a gradient to a tree.
	std::vector<double> p(m.outputs);
	for (uint32_t r : rows) {
		if (m.classes == 0) {
			// Squared error: with a hessian of 1 per row, a leaf's -g/h is the mean residual of
			// its rows.
			g[0][r] = raw[r] - y[r];
			h[0][r] = 1.0;
		} else if (m.outputs == 1) {
			double q = Sigmoid(raw[r]);
			// For a raw score of 0 and a target of 1, q is 0.5, the gradient -0.5 and the hessian
			// 0.25. The floor below keeps the hessian positive when q rounds to 0 or 1.
			g[0][r] = q - y[r];
			h[0][r] = std::max(q * (1.0 - q), 1e-16);
		} else {
			const double *z = raw.data() + static_cast<size_t>(r) * m.outputs;
			// Softmax with the largest score subtracted first: no exponent is above 0, so exp
			// cannot overflow, and the total is at least 1.
			double top = *std::max_element(z, z + m.outputs), total = 0.0;
			for (size_t k = 0; k < m.outputs; k++) {
				p[k] = std::exp(z[k] - top);
				total += p[k];
			}
			for (size_t k = 0; k < m.outputs; k++) {
				double q = p[k] / total;
				g[k][r] = q - (static_cast<size_t>(y[r]) == k ? 1.0 : 0.0);
				h[k][r] = std::max(q * (1.0 - q), 1e-16);
			}
		}
	}
}

// Mean loss over `rows`: squared error, or the negative log-likelihood of the true class. It is
// only compared with itself between rounds, so its scale against the gradients does not matter.
double Loss(const BoostingModel &m, const std::vector<double> &raw, const std::vector<double> &y,
            const std::vector<uint32_t> &rows) {
	double total = 0.0;
	for (uint32_t r : rows) {
		if (m.classes == 0) {
			double d = raw[r] - y[r];
			total += d * d;
		} else if (m.outputs == 1) {
			double z = raw[r];
			// log(1 + e^z) - y z, computed without overflow
			total += std::max(z, 0.0) + std::log1p(std::exp(-std::fabs(z))) - y[r] * z;
		} else {
			const double *z = raw.data() + static_cast<size_t>(r) * m.outputs;
			double top = *std::max_element(z, z + m.outputs), total_exp = 0.0;
			for (size_t k = 0; k < m.outputs; k++) {
				total_exp += std::exp(z[k] - top);
			}
			total += top + std::log(total_exp) - z[static_cast<size_t>(y[r])];
		}
	}
	return rows.empty() ? 0.0 : total / static_cast<double>(rows.size());
}

} // namespace

// Trains the whole model. `targets` holds one entry per context row, in row order; with classes
// they are class indices from 0 to classes - 1 stored as doubles, and `classes` 0 asks for
// regression.
Boosting::Boosting(const Table &context, const std::vector<double> &targets, size_t classes, uint64_t seed)
    : model_(new BoostingModel()) {
	BoostingModel &m = *model_;
	size_t n = targets.size();
	if (n == 0) {
		throw std::runtime_error("no context rows to learn from");
	}
	m.classes = classes;
	// Two classes need only one score, the log-odds of class 1; more classes get one tree each per
	// round.
	m.outputs = classes > 2 ? classes : 1;
	std::vector<bool> numeric;
	for (const Column &col : context.columns) {
		m.bins.push_back(FitBins(col));
		numeric.push_back(col.numeric);
	}
	std::vector<uint8_t> binned = BinTable(m.bins, context);

	// Rows to fit on, and with many rows a seeded tenth held out for stopping.
	std::vector<uint32_t> fit(n), held;
	std::iota(fit.begin(), fit.end(), 0u);
	// At 10000 rows or fewer nothing is held out, the seed has no effect and all 100 rounds run.
	// With 10001 rows, 1000 are held out and 9001 fitted.
	if (n > kEarlyStopRows) {
		std::mt19937_64 rng(seed);
		// A Fisher-Yates shuffle written out on the raw generator output, since the results of the
		// standard distributions and std::shuffle may differ between library implementations.
		for (size_t i = n - 1; i > 0; i--) {
			std::swap(fit[i], fit[static_cast<size_t>(rng() % (i + 1))]);
		}
		held.assign(fit.begin(), fit.begin() + static_cast<std::ptrdiff_t>(n / 10));
		fit.erase(fit.begin(), fit.begin() + static_cast<std::ptrdiff_t>(n / 10));
		// Only the choice of rows should be random; ascending order lets later passes go through
		// memory forwards.
		std::sort(held.begin(), held.end());
		std::sort(fit.begin(), fit.end());
	}

	m.base.assign(m.outputs, 0.0);
	if (classes == 0) {
		double sum = 0.0;
		for (uint32_t r : fit) {
			sum += targets[r];
		}
		m.base[0] = sum / static_cast<double>(fit.size());
	} else {
		std::vector<double> prior(classes, 0.0);
		for (uint32_t r : fit) {
			prior[static_cast<size_t>(targets[r])] += 1.0;
		}
		for (auto &p : prior) {
			// A class absent from the fitted rows would otherwise give log(0), a score of minus
			// infinity.
			p = std::max(p / static_cast<double>(fit.size()), 1e-12);
		}
		if (m.outputs == 1) {
			double p = std::min(std::max(prior[1], 1e-12), 1.0 - 1e-12);
			// If 30 of 40 rows are class 1, p is 0.75 and the base score is log(3), about 1.1,
			// which Sigmoid turns back into 0.75.
			m.base[0] = std::log(p / (1.0 - p));
		} else {
			for (size_t k = 0; k < classes; k++) {
				m.base[k] = std::log(prior[k]);
			}
		}
	}

	std::vector<double> raw(n * m.outputs);
	for (size_t i = 0; i < n; i++) {
		for (size_t k = 0; k < m.outputs; k++) {
			raw[i * m.outputs + k] = m.base[k];
		}
	}
	std::vector<std::vector<double>> g(m.outputs, std::vector<double>(n)), h(m.outputs, std::vector<double>(n));
	Grower grower(binned, n, numeric);
	double best_loss = held.empty() ? 0.0 : Loss(m, raw, targets, held);
	size_t best_rounds = 0;
	std::vector<uint32_t> rows;
	for (size_t round = 0; round < kMaxRounds; round++) {
		// All outputs' gradients are taken before any tree of the round is added, so the trees of
		// one round start from the same scores.
		Gradients(m, raw, targets, fit, g, h);
		std::vector<Tree> trees;
		for (size_t k = 0; k < m.outputs; k++) {
			// Grow reorders the rows it is given, so each tree gets a fresh copy of `fit`.
			rows = fit;
			trees.push_back(grower.Grow(rows, g[k], h[k]));
		}
		for (size_t k = 0; k < m.outputs; k++) {
			// Held-out rows are scored too, since the stopping check reads their raw scores.
			for (size_t i = 0; i < n; i++) {
				raw[i * m.outputs + k] += trees[k].Predict(binned.data(), n, i);
			}
		}
		m.rounds.push_back(std::move(trees));
		if (held.empty()) {
			continue;
		}
		double loss = Loss(m, raw, targets, held);
		if (loss < best_loss - 1e-7) {
			best_loss = loss;
			// Counts the rounds up to and including this one. If the best is 12, training stops
			// once 22 rounds exist without a better loss.
			best_rounds = m.rounds.size();
		} else if (m.rounds.size() - best_rounds >= kPatience) {
			break;
		}
	}
	if (!held.empty()) {
		// Drops the rounds after the best one. If no round improved on the base scores, none
		// remain and predictions are the base alone.
		m.rounds.resize(best_rounds);
	}
}

Boosting::~Boosting() {
	delete model_;
}

size_t Boosting::Rounds() const {
	return model_->rounds.size();
}

// Returns raw scores, which are the predicted values for regression; for classes they are
// untransformed scores, `outputs` per row. Query columns must come in the order of the training
// columns.
std::vector<double> Boosting::PredictValues(const Table &query) const {
	size_t n = query.rows();
	return model_->Raw(BinTable(model_->bins, query), n, model_->rounds.size());
}

// Returns one row of class probabilities per query row, adding up to 1 apart from rounding. It
// needs a model trained with at least two classes.
std::vector<std::vector<double>> Boosting::PredictProba(const Table &query) const {
	const BoostingModel &m = *model_;
	size_t n = query.rows();
	std::vector<double> raw = m.Raw(BinTable(m.bins, query), n, m.rounds.size());
	std::vector<std::vector<double>> out(n, std::vector<double>(m.classes, 0.0));
	for (size_t i = 0; i < n; i++) {
		if (m.outputs == 1) {
			double q = Sigmoid(raw[i]);
			out[i][0] = 1.0 - q;
			out[i][1] = q;
			continue;
		}
		const double *z = raw.data() + i * m.outputs;
		// The same shifted softmax as in Gradients, so the probabilities match those the trees
		// were fitted against.
		double top = *std::max_element(z, z + m.outputs), total = 0.0;
		for (size_t k = 0; k < m.outputs; k++) {
			out[i][k] = std::exp(z[k] - top);
			total += out[i][k];
		}
		for (auto &p : out[i]) {
			p /= total;
		}
	}
	return out;
}

} // namespace tabfm
