/*
 * Learns from a context table and answers for a query table within one call, keeping no fitted
 * state between calls. Classify and Regress each wrap the blend and Boosting in one callable, let
 * ChooseBoosting compare the two on held-out rows, then run the winner on the whole context. The
 * blend encodes both tables with statistics of its context alone, then averages a
 * distance-weighted neighbour vote with a linear model. Row i of a table and entry i of its labels
 * or targets must describe the same example throughout, so Subset and Pick are given the same row
 * list.
 */
#include "learner.hpp"

#include "boosting.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

namespace tabfm {

namespace {

constexpr size_t kMaxCategories = 16;
// Contexts of at least this many rows hold a fifth out to choose between the blend and boosting.
constexpr size_t kChooseRows = 200;
// Two different kept categories differ in two cells, 0.5 + 0.5 = 1. A kept category against a
// missing or rare one differs in a single cell and adds 0.5; two missing or rare ones add nothing.
constexpr double kOneHot = 0.70710678118654752; // a category mismatch adds 1 to the squared distance

// Numeric columns as z-scores of the context (missing: 0, the mean); categorical columns as
// one-hot over the context's most frequent categories (missing or rare: all zero).
struct Encoder {
	struct Numeric {
		double mean = 0, scale = 1;
	};
	// Both vectors are indexed by column position, and the entry of the other kind stays at its
	// default, so a table passed to Encode needs the context's column order and kinds.
	std::vector<Numeric> numeric;
	std::vector<std::vector<std::string>> categories;
	size_t width = 0;

	explicit Encoder(const Table &context) {
		numeric.resize(context.columns.size());
		categories.resize(context.columns.size());
		for (size_t c = 0; c < context.columns.size(); c++) {
			const Column &col = context.columns[c];
			if (col.numeric) {
				double sum = 0, sq = 0;
				size_t n = 0;
				for (double v : col.numbers) {
					if (std::isfinite(v)) {
						sum += v;
						sq += v * v;
						n++;
					}
				}
				if (n > 0) {
					double mean = sum / n;
					// Rounding can push this difference slightly below zero for a nearly constant
					// column; the floor keeps the square root real.
					double var = std::max(0.0, sq / n - mean * mean);
					numeric[c].mean = mean;
					// A constant column keeps scale 1 instead of dividing by zero: its context
					// cells encode to about 0, and a query value to its plain distance from the
					// mean.
					numeric[c].scale = var > 1e-24 ? std::sqrt(var) : 1.0;
				}
				width++;
			} else {
				std::map<std::string, size_t> counts;
				for (const auto &t : col.texts) {
					if (t) {
						counts[*t]++;
					}
				}
				std::vector<std::pair<std::string, size_t>> order(counts.begin(), counts.end());
				// The map yields names in alphabetical order and the sort is stable, so categories
				// of equal count compete for the last places alphabetically, the same way on every
				// run.
				std::stable_sort(order.begin(), order.end(),
				                 [](const auto &a, const auto &b) { return a.second > b.second; });
				for (size_t i = 0; i < order.size() && i < kMaxCategories; i++) {
					categories[c].push_back(order[i].first);
				}
				// Encode finds a category by binary search, which needs name order rather than
				// frequency order.
				std::sort(categories[c].begin(), categories[c].end());
				width += categories[c].size();
			}
		}
	}

	// Row-major matrix of `table.rows()` rows and `width` columns.
	std::vector<double> Encode(const Table &table) const {
		size_t rows = table.rows();
		std::vector<double> out(rows * width, 0.0);
		// First output cell of the current column. It must advance exactly as the constructor grew
		// width: one per numeric column, the number of kept categories per categorical one, which
		// is zero if the context column was all missing.
		size_t offset = 0;
		for (size_t c = 0; c < table.columns.size(); c++) {
			const Column &col = table.columns[c];
			if (col.numeric) {
				for (size_t r = 0; r < rows; r++) {
					double v = col.numbers[r];
					double z = std::isfinite(v) ? (v - numeric[c].mean) / numeric[c].scale : 0.0;
					// Limits how far one outlier can dominate distances and linear scores: with
					// mean 50 and scale 10, a value of 500 has z = 45 and is stored as 10.
					out[r * width + offset] = std::max(-10.0, std::min(10.0, z));
				}
				offset++;
			} else {
				const auto &cats = categories[c];
				for (size_t r = 0; r < rows; r++) {
					if (!col.texts[r]) {
						continue;
					}
					auto it = std::lower_bound(cats.begin(), cats.end(), *col.texts[r]);
					if (it != cats.end() && *it == *col.texts[r]) {
						out[r * width + offset + size_t(it - cats.begin())] = kOneHot;
					}
				}
				offset += cats.size();
			}
		}
		return out;
	}
};

// The rounded square root of n, held between 3 and 25 but never above n: 2 rows give 2, 4 give 3,
// 100 give 10, 10,000 give 25.
size_t NeighbourCount(size_t n) {
	size_t k = size_t(std::lround(std::sqrt(double(n))));
	return std::min(n, std::max<size_t>(3, std::min<size_t>(25, k)));
}

// Indices and distances of the k nearest context rows of query row q, nearest first
// (ties by context order, so the result is deterministic).
void Nearest(const std::vector<double> &ctx, size_t n, const std::vector<double> &qry, size_t q, size_t width,
             size_t k, std::vector<std::pair<double, size_t>> &scratch) {
	// The caller's buffer is grown to n and cut back to k on each call, so reusing it across query
	// rows avoids a new allocation per row.
	scratch.resize(n);
	const double *a = qry.data() + q * width;
	for (size_t i = 0; i < n; i++) {
		const double *b = ctx.data() + i * width;
		double d = 0;
		for (size_t j = 0; j < width; j++) {
			double t = a[j] - b[j];
			d += t * t;
		}
		scratch[i] = {d, i};
	}
	k = std::min(k, n);
	// Pairs compare by distance first and then by index, which is what settles ties by context
	// order. Only the first k places are ordered.
	std::partial_sort(scratch.begin(), scratch.begin() + k, scratch.end());
	scratch.resize(k);
}

// Inverse distance, taking the squared distance that Nearest returns. The small term keeps an
// exact match finite: distance 0 weighs 1000, distance 1 about 0.999, so an identical context row
// nearly decides the vote.
double Weight(double squared_distance) {
	return 1.0 / (std::sqrt(squared_distance) + 1e-3);
}

// Solves the symmetric positive definite system a x = b in place (Cholesky).
std::vector<double> SolveSpd(std::vector<double> a, std::vector<double> b, size_t n) {
	// Factorises a into L times its transpose, column by column, writing L over the lower
	// triangle. Both arguments are copies, so the caller's system is untouched.
	for (size_t j = 0; j < n; j++) {
		double d = a[j * n + j];
		for (size_t k = 0; k < j; k++) {
			d -= a[j * n + k] * a[j * n + k];
		}
		// Rounding can leave a pivot at or below zero when columns are nearly dependent; the floor
		// avoids a NaN root and a division by zero below.
		d = std::sqrt(std::max(d, 1e-12));
		a[j * n + j] = d;
		for (size_t i = j + 1; i < n; i++) {
			double s = a[i * n + j];
			for (size_t k = 0; k < j; k++) {
				s -= a[i * n + k] * a[j * n + k];
			}
			a[i * n + j] = s / d;
		}
	}
	// Forward substitution with L; b then holds the intermediate solution.
	for (size_t i = 0; i < n; i++) {
		double s = b[i];
		for (size_t k = 0; k < i; k++) {
			s -= a[i * n + k] * b[k];
		}
		b[i] = s / a[i * n + i];
	}
	// Back substitution with the transpose of L, hence the swapped index a[k * n + i]. The test
	// decrements after comparing, so the unsigned counter ends cleanly at row 0.
	for (size_t i = n; i-- > 0;) {
		double s = b[i];
		for (size_t k = i + 1; k < n; k++) {
			s -= a[k * n + i] * b[k];
		}
		b[i] = s / a[i * n + i];
	}
	return b;
}

} // namespace

std::vector<size_t> ContextRows(size_t available, std::optional<int64_t> cap, uint64_t seed) {
	std::vector<size_t> rows(available);
	std::iota(rows.begin(), rows.end(), 0);
	// A missing or negative cap means no limit, whereas a cap of 0 yields no rows.
	if (!cap || *cap < 0 || size_t(*cap) >= available) {
		return rows;
	}
	std::mt19937_64 rng(seed);
	size_t take = size_t(*cap);
	// A Fisher-Yates shuffle stopped after `take` steps: the prefix is the sample, and each swap
	// moves a chosen row out of the later draws. Since take < available, the modulus is at least
	// 1.
	for (size_t i = 0; i < take; i++) {
		// Uniform in [i, available) without the implementation-defined distributions.
		size_t j = i + size_t(rng() % (available - i));
		std::swap(rows[i], rows[j]);
	}
	rows.resize(take);
	std::sort(rows.begin(), rows.end());
	return rows;
}

namespace {

// The neighbour and logistic blend: class probabilities of the query rows.
std::vector<std::vector<double>> BlendProba(const Table &context, const std::vector<size_t> &y, size_t classes,
                                            const Table &query) {
	size_t n = y.size();
	Encoder enc(context);
	size_t width = enc.width;
	std::vector<double> x = enc.Encode(context);
	std::vector<double> xq = enc.Encode(query);
	size_t m = query.rows();

	// Multinomial logistic regression with an L2 penalty, by full-batch gradient descent.
	size_t stride = width + 1;
	// One block of `stride` weights per class, the intercept last. With a single class training is
	// skipped, the weights stay zero and the softmax gives that class probability 1.
	std::vector<double> w(classes * stride, 0.0);
	if (classes > 1) {
		double lambda = 1e-2;
		double lr = 0.5;
		double work = double(n) * double(stride) * double(classes);
		// Trades steps for size, between 30 and 300: 10,000 rows, stride 50 and 4 classes make
		// 2,000,000 units of work and thus 100 steps.
		size_t iterations = size_t(std::max(30.0, std::min(300.0, 2e8 / std::max(work, 1.0))));
		std::vector<double> grad(w.size()), logits(classes);
		for (size_t it = 0; it < iterations; it++) {
			std::fill(grad.begin(), grad.end(), 0.0);
			for (size_t i = 0; i < n; i++) {
				const double *xi = x.data() + i * width;
				double top = -1e300;
				for (size_t c = 0; c < classes; c++) {
					const double *wc = w.data() + c * stride;
					double s = wc[width];
					for (size_t j = 0; j < width; j++) {
						s += wc[j] * xi[j];
					}
					logits[c] = s;
					top = std::max(top, s);
				}
				double total = 0;
				for (size_t c = 0; c < classes; c++) {
					// Subtracting the largest score leaves the softmax unchanged but makes the
					// largest exponent 0, so exp cannot overflow and total is at least 1.
					logits[c] = std::exp(logits[c] - top);
					total += logits[c];
				}
				for (size_t c = 0; c < classes; c++) {
					// Gradient of the log loss for this score, predicted probability minus the
					// one-hot label: a true class predicted at 0.7 gives -0.3, which raises its
					// score in the update.
					double g = logits[c] / total - (y[i] == c ? 1.0 : 0.0);
					double *gc = grad.data() + c * stride;
					for (size_t j = 0; j < width; j++) {
						gc[j] += g * xi[j];
					}
					gc[width] += g;
				}
			}
			for (size_t c = 0; c < classes; c++) {
				for (size_t j = 0; j < stride; j++) {
					// The intercept is left unpenalised, so class frequencies are not shrunk
					// towards equal shares.
					double penalty = j < width ? lambda * w[c * stride + j] : 0.0;
					w[c * stride + j] -= lr * (grad[c * stride + j] / double(n) + penalty);
				}
			}
		}
	}

	size_t k = NeighbourCount(n);
	std::vector<std::pair<double, size_t>> scratch;
	std::vector<std::vector<double>> proba(m, std::vector<double>(classes, 0.0));
	std::vector<double> knn(classes), logit(classes);
	for (size_t q = 0; q < m; q++) {
		Nearest(x, n, xq, q, width, k, scratch);
		std::fill(knn.begin(), knn.end(), 0.0);
		double total = 0;
		for (const auto &nb : scratch) {
			double wt = Weight(nb.first);
			// Uses the label as an index, so y must stay below `classes`. Classes with no
			// neighbour among the k keep a share of 0.
			knn[y[nb.second]] += wt;
			total += wt;
		}
		const double *xr = xq.data() + q * width;
		double top = -1e300;
		for (size_t c = 0; c < classes; c++) {
			const double *wc = w.data() + c * stride;
			double s = wc[width];
			for (size_t j = 0; j < width; j++) {
				s += wc[j] * xr[j];
			}
			logit[c] = s;
			top = std::max(top, s);
		}
		double lt = 0;
		for (size_t c = 0; c < classes; c++) {
			logit[c] = std::exp(logit[c] - top);
			lt += logit[c];
		}
		auto &p = proba[q];
		for (size_t c = 0; c < classes; c++) {
			// Each half sums to 1 over the classes, and so does their average. The caller must
			// supply at least one context row, or total would be 0.
			p[c] = 0.5 * (knn[c] / total) + 0.5 * (logit[c] / lt);
		}
	}
	return proba;
}

// The neighbour and ridge blend: predictions of the query rows.
std::vector<double> BlendRegress(const Table &context, const std::vector<double> &targets, const Table &query) {
	size_t n = targets.size();
	Encoder enc(context);
	size_t width = enc.width;
	std::vector<double> x = enc.Encode(context);
	std::vector<double> xq = enc.Encode(query);
	size_t m = query.rows();

	double mean = std::accumulate(targets.begin(), targets.end(), 0.0) / double(n);
	// Ridge on the centred target; the intercept column carries a negligible penalty.
	size_t d = width + 1;
	// Accumulates the normal equations, X'X in a and X't in b, filling the lower triangle first
	// and mirroring it afterwards.
	std::vector<double> a(d * d, 0.0), b(d, 0.0);
	std::vector<double> row(d);
	for (size_t i = 0; i < n; i++) {
		std::copy(x.begin() + i * width, x.begin() + (i + 1) * width, row.begin());
		row[width] = 1.0;
		double t = targets[i] - mean;
		for (size_t p = 0; p < d; p++) {
			b[p] += row[p] * t;
			for (size_t q = 0; q <= p; q++) {
				a[p * d + q] += row[p] * row[q];
			}
		}
	}
	for (size_t p = 0; p < d; p++) {
		for (size_t q = 0; q < p; q++) {
			a[q * d + p] = a[p * d + q];
		}
		// The unit penalty keeps the system solvable when a column is constant or there are more
		// columns than rows. It is added to sums over rows, not means, so its pull fades as the
		// context grows.
		a[p * d + p] += p < width ? 1.0 : 1e-6;
	}
	std::vector<double> beta = SolveSpd(a, b, d);

	size_t k = NeighbourCount(n);
	std::vector<std::pair<double, size_t>> scratch;
	std::vector<double> out(m);
	for (size_t q = 0; q < m; q++) {
		Nearest(x, n, xq, q, width, k, scratch);
		double num = 0, den = 0;
		for (const auto &nb : scratch) {
			double wt = Weight(nb.first);
			num += wt * targets[nb.second];
			den += wt;
		}
		const double *xr = xq.data() + q * width;
		// The model was fitted to targets minus their mean, so the mean is added back here.
		double linear = mean + beta[width];
		for (size_t j = 0; j < width; j++) {
			linear += beta[j] * xr[j];
		}
		out[q] = 0.5 * (num / den) + 0.5 * linear;
	}
	return out;
}

// Copies the rows in the order listed; Pick with the same list keeps labels or targets aligned.
Table Subset(const Table &table, const std::vector<size_t> &rows) {
	Table out;
	for (const Column &col : table.columns) {
		Column c;
		c.numeric = col.numeric;
		for (size_t r : rows) {
			if (col.numeric) {
				c.numbers.push_back(col.numbers[r]);
			} else {
				c.texts.push_back(col.texts[r]);
			}
		}
		out.columns.push_back(std::move(c));
	}
	return out;
}

// A seeded split of n rows: (fit rows, held-out rows), the held-out ones a fifth, both ascending.
std::pair<std::vector<size_t>, std::vector<size_t>> HoldOut(size_t n, uint64_t seed) {
	// 200 rows give 40 held out and 160 to fit on. The altered seed separates this draw from one a
	// caller makes through ContextRows with the same seed.
	std::vector<size_t> held = ContextRows(n, int64_t(n / 5), seed ^ 0x5DEECE66Dull);
	std::vector<size_t> fit;
	size_t h = 0;
	for (size_t i = 0; i < n; i++) {
		// A single forward pass suffices because ContextRows returns ascending rows.
		if (h < held.size() && held[h] == i) {
			h++;
		} else {
			fit.push_back(i);
		}
	}
	return {fit, held};
}

template <class T>
std::vector<T> Pick(const std::vector<T> &values, const std::vector<size_t> &rows) {
	std::vector<T> out;
	for (size_t r : rows) {
		out.push_back(values[r]);
	}
	return out;
}

double LogLoss(const std::vector<std::vector<double>> &proba, const std::vector<size_t> &y) {
	double total = 0.0;
	for (size_t i = 0; i < y.size(); i++) {
		// The floor caps one row's loss at about 34.5, so a true class given probability 0, such
		// as one absent from the fit rows, cannot make the loss infinite.
		total -= std::log(std::max(proba[i][y[i]], 1e-15));
	}
	return total / double(std::max<size_t>(1, y.size()));
}

double SquaredError(const std::vector<double> &predicted, const std::vector<double> &actual) {
	double total = 0.0;
	for (size_t i = 0; i < actual.size(); i++) {
		total += (predicted[i] - actual[i]) * (predicted[i] - actual[i]);
	}
	return total / double(std::max<size_t>(1, actual.size()));
}

// Whether boosting, rather than the blend, answers for a context of n rows: with enough rows to
// hold a fifth out, the one of lower held-out loss; fewer rows give the blend.
bool ChooseBoosting(const Table &context, size_t n, uint64_t seed,
                    const std::function<double(const Table &, const std::vector<size_t> &, const Table &,
                                               const std::vector<size_t> &, bool)> &held_out_loss) {
	if (n < kChooseRows || context.columns.empty()) {
		return false;
	}
	auto split = HoldOut(n, seed);
	// The callback gets the split as separate tables, so encodings and models are derived from the
	// fit rows and the held-out rows do not influence them.
	Table fit = Subset(context, split.first), held = Subset(context, split.second);
	// Both learners see the same split. The comparison is strict, so a tie goes to the blend.
	return held_out_loss(fit, split.first, held, split.second, true) <
	       held_out_loss(fit, split.first, held, split.second, false);
}

} // namespace

uint64_t FitBytes(size_t context_rows, size_t query_rows, size_t numeric, size_t categorical, size_t classes) {
	const uint64_t n = context_rows, q = query_rows, columns = numeric + categorical;
	// Counts a categorical column at its largest one-hot width: 3 numeric and 2 categorical
	// columns make 35.
	const uint64_t width = numeric + categorical * kMaxCategories;
	const uint64_t outputs = std::max<size_t>(classes, 1);
	// A categorical cell is a text of its own: about 48 bytes with its string.
	const uint64_t cells = numeric * sizeof(double) + categorical * (sizeof(std::optional<std::string>) + 16);
	uint64_t tables = (n + q) * cells + n * cells; // read, and the held-out split's copies
	uint64_t encoded = (n + q) * width * sizeof(double) + (width + 1) * (width + 1) * sizeof(double);
	// One byte per binned cell, plus three doubles per context row and output.
	uint64_t boosting = (n + q) * columns + n * outputs * 3 * sizeof(double);
	uint64_t answers = q * (outputs * sizeof(double) + sizeof(std::vector<double>) + 48);
	// Encoded matrices and boosting's data are counted as alternatives, so the larger is taken:
	// for 1000 context rows, 100 query rows and 10 numeric columns in regression, 88,968 against
	// 35,000 bytes.
	return tables + std::max(encoded, boosting) + answers;
}

ClassPrediction Classify(const Table &context, const std::vector<std::string> &labels, const Table &query,
                         uint64_t seed) {
	ClassPrediction out;
	size_t n = labels.size();
	if (n == 0) {
		throw std::runtime_error("no context rows to learn from");
	}
	out.classes = labels;
	std::sort(out.classes.begin(), out.classes.end());
	out.classes.erase(std::unique(out.classes.begin(), out.classes.end()), out.classes.end());
	size_t classes = out.classes.size();
	std::vector<size_t> y(n);
	std::vector<double> y_number(n);
	for (size_t i = 0; i < n; i++) {
		// Finds the label's position in the sorted distinct list, where it is sure to exist:
		// labels b, a, b give classes a, b and y = 1, 0, 1.
		y[i] = size_t(std::lower_bound(out.classes.begin(), out.classes.end(), labels[i]) - out.classes.begin());
		y_number[i] = double(y[i]);
	}
	// `rows` are positions in the full label list, while ctx is already cut down to them. The
	// class count stays that of the full context, so probabilities keep the same columns in the
	// trial and final fits.
	auto proba = [&](const Table &ctx, const std::vector<size_t> &rows, const Table &qry, bool boost) {
		if (!boost) {
			return BlendProba(ctx, Pick(y, rows), classes, qry);
		}
		return Boosting(ctx, Pick(y_number, rows), classes, seed).PredictProba(qry);
	};
	std::vector<size_t> all(n);
	std::iota(all.begin(), all.end(), 0);
	bool boost = classes > 1 && ChooseBoosting(context, n, seed,
	                                          [&](const Table &fit, const std::vector<size_t> &fit_rows, const Table &held,
	                                              const std::vector<size_t> &held_rows, bool b) {
		                                          return LogLoss(proba(fit, fit_rows, held, b), Pick(y, held_rows));
	                                          });
	out.proba = proba(context, all, query, boost);
	out.best.resize(out.proba.size());
	for (size_t q = 0; q < out.proba.size(); q++) {
		// On equal probabilities max_element returns the first, so the class earliest in sorted
		// order wins.
		out.best[q] = size_t(std::max_element(out.proba[q].begin(), out.proba[q].end()) - out.proba[q].begin());
	}
	return out;
}

std::vector<double> Regress(const Table &context, const std::vector<double> &targets, const Table &query,
                            uint64_t seed) {
	size_t n = targets.size();
	if (n == 0) {
		throw std::runtime_error("no context rows to learn from");
	}
	auto predict = [&](const Table &ctx, const std::vector<size_t> &rows, const Table &qry, bool boost) {
		if (!boost) {
			return BlendRegress(ctx, Pick(targets, rows), qry);
		}
		// A class count of 0 puts Boosting in regression mode.
		return Boosting(ctx, Pick(targets, rows), 0, seed).PredictValues(qry);
	};
	std::vector<size_t> all(n);
	std::iota(all.begin(), all.end(), 0);
	bool boost = ChooseBoosting(context, n, seed,
	                            [&](const Table &fit, const std::vector<size_t> &fit_rows, const Table &held,
	                                const std::vector<size_t> &held_rows, bool b) {
		                            return SquaredError(predict(fit, fit_rows, held, b), Pick(targets, held_rows));
	                            });
	return predict(context, all, query, boost);
}

std::vector<std::vector<double>> NeighbourTargets(const Table &context, const std::vector<double> &targets,
                                                  const Table &query, size_t k) {
	size_t n = targets.size();
	if (n == 0) {
		throw std::runtime_error("no context rows to learn from");
	}
	Encoder enc(context);
	std::vector<double> x = enc.Encode(context);
	std::vector<double> xq = enc.Encode(query);
	std::vector<std::pair<double, size_t>> scratch;
	std::vector<std::vector<double>> out(query.rows());
	for (size_t q = 0; q < out.size(); q++) {
		// Here k comes from the caller rather than NeighbourCount. Nearest cuts it to n, so a
		// small context gives shorter lists, and k = 0 gives empty ones.
		Nearest(x, n, xq, q, enc.width, k, scratch);
		for (const auto &nb : scratch) {
			out[q].push_back(targets[nb.second]);
		}
		// Replaces the nearest-first order by ascending targets, so positions no longer tell how
		// close a neighbour was.
		std::sort(out[q].begin(), out[q].end());
	}
	return out;
}

} // namespace tabfm
