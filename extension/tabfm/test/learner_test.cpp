// The in-context learner without DuckDB: context sampling, and predictions on tiny tables whose
// answers are known.
#include "../../vesk/test/test_check.hpp"
#include "boosting.hpp"
#include "learner.hpp"

#include <cmath>
#include <set>

using tabfm::Column;
using tabfm::Table;

static Table Numbers(std::vector<double> values) {
	Table t;
	Column c;
	c.numeric = true;
	c.numbers = std::move(values);
	t.columns.push_back(std::move(c));
	return t;
}

int main() {
	// Sampling: the cap, uniqueness, ascending order, the seed's effect and no cap at all.
	auto a = tabfm::ContextRows(100, 10, 7), b = tabfm::ContextRows(100, 10, 7), c = tabfm::ContextRows(100, 10, 8);
	CHECK(a.size() == 10 && a == b && a != c);
	CHECK(std::set<size_t>(a.begin(), a.end()).size() == 10);
	for (size_t i = 1; i < a.size(); i++) {
		CHECK(a[i - 1] < a[i] && a[i] < 100);
	}
	CHECK(tabfm::ContextRows(5, std::nullopt, 1).size() == 5);
	CHECK(tabfm::ContextRows(5, 50, 1).size() == 5);

	// Two separated clusters; missing values in the query fall back to the mean.
	Table ctx = Numbers({0, 0.1, 0.2, 0.3, 10, 10.1, 10.2, 10.3});
	std::vector<std::string> labels = {"a", "a", "a", "a", "b", "b", "b", "b"};
	auto p = tabfm::Classify(ctx, labels, Numbers({0.05, 10.25, NAN}));
	CHECK(p.classes.size() == 2 && p.classes[p.best[0]] == "a" && p.classes[p.best[1]] == "b");
	for (const auto &row : p.proba) {
		CHECK(std::fabs(row[0] + row[1] - 1.0) < 1e-9);
	}

	// One class only: certain.
	auto single = tabfm::Classify(Numbers({1, 2}), {"z", "z"}, Numbers({5}));
	CHECK(single.classes.size() == 1 && single.proba[0][0] == 1.0);

	// Categorical column: exact category match decides; an unseen category still predicts.
	Table cat;
	Column col;
	col.numeric = false;
	col.texts = {std::string("x"), std::string("x"), std::string("y"), std::string("y"), std::nullopt};
	cat.columns.push_back(col);
	Table q;
	Column qc;
	qc.numeric = false;
	qc.texts = {std::string("y"), std::string("unseen"), std::nullopt};
	q.columns.push_back(qc);
	auto pc = tabfm::Classify(cat, {"0", "0", "1", "1", "0"}, q);
	CHECK(pc.classes[pc.best[0]] == "1");
	CHECK(pc.best.size() == 3);

	// Regression on a line, and a constant column (no spread) that must not divide by zero.
	auto r = tabfm::Regress(Numbers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {0, 2, 4, 6, 8, 10, 12, 14, 16, 18},
	                        Numbers({4.5}));
	CHECK(std::fabs(r[0] - 9.0) < 1.0);
	auto flat = tabfm::Regress(Numbers({3, 3, 3}), {1, 2, 3}, Numbers({3}));
	CHECK(std::isfinite(flat[0]) && std::fabs(flat[0] - 2.0) < 1e-6);

	// No features at all: the prior and the mean.
	Table none;
	none.columns.clear();
	Table none_q;
	auto empty_reg = tabfm::Regress(none, {1, 3}, none_q);
	CHECK(empty_reg.empty());

	// Neighbour targets come back sorted.
	auto nt = tabfm::NeighbourTargets(Numbers({0, 1, 2, 3}), {5, 1, 3, 2}, Numbers({1.5}), 3);
	CHECK(nt.size() == 1 && nt[0].size() == 3 && nt[0][0] <= nt[0][1] && nt[0][1] <= nt[0][2]);

	// Boosting: a step that a blend of neighbours and a line smooths over is learnt sharp, the same
	// for the same seed; with a large context the learner chooses it.
	std::vector<double> xs, ys;
	for (size_t i = 0; i < 1000; i++) {
		double x = double((i * 7919) % 1000) / 1000.0;
		xs.push_back(x);
		ys.push_back(x > 0.5 ? 10.0 : 0.0);
	}
	tabfm::Boosting step(Numbers(xs), ys, 0, 1);
	auto at = step.PredictValues(Numbers({0.45, 0.55, NAN}));
	CHECK(std::fabs(at[0]) < 0.5 && std::fabs(at[1] - 10.0) < 0.5 && std::isfinite(at[2]));
	CHECK(step.Rounds() == 100);
	tabfm::Boosting again(Numbers(xs), ys, 0, 1);
	CHECK(again.PredictValues(Numbers({0.45, 0.55, NAN})) == at);
	auto chosen = tabfm::Regress(Numbers(xs), ys, Numbers({0.45, 0.55}), 3);
	CHECK(std::fabs(chosen[0]) < 0.5 && std::fabs(chosen[1] - 10.0) < 0.5);

	// Three classes named by a categorical column (one category never seen, one missing); a
	// numeric column of noise beside it.
	Table three;
	Column kind, noise;
	kind.numeric = false;
	noise.numeric = true;
	std::vector<double> cls;
	for (size_t i = 0; i < 300; i++) {
		kind.texts.push_back(std::string(1, char('a' + i % 3)));
		noise.numbers.push_back(double((i * 31) % 17));
		cls.push_back(double(i % 3));
	}
	three.columns = {kind, noise};
	tabfm::Boosting by_kind(three, cls, 3, 7);
	Table ask;
	Column ask_kind = kind, ask_noise = noise;
	ask_kind.texts = {std::string("b"), std::string("c"), std::string("zz"), std::nullopt};
	ask_noise.numbers = {1, 2, 3, 4};
	ask.columns = {ask_kind, ask_noise};
	auto pk = by_kind.PredictProba(ask);
	CHECK(pk.size() == 4 && pk[0][1] > 0.9 && pk[1][2] > 0.9);
	for (const auto &row : pk) {
		CHECK(row.size() == 3 && std::fabs(row[0] + row[1] + row[2] - 1.0) < 1e-9);
	}

	// Two classes with a fifth of the labels flipped; more than 10,000 rows hold a tenth out, and
	// boosting stops once the held-out loss no longer falls.
	std::vector<double> big_x, big_y;
	for (size_t i = 0; i < 12000; i++) {
		big_x.push_back(double(i % 100));
		bool flipped = (i / 100) % 5 == 0; // a fifth of the blocks, whatever x is
		big_y.push_back((i % 100 < 30) != flipped ? 1.0 : 0.0);
	}
	tabfm::Boosting early(Numbers(big_x), big_y, 2, 5);
	auto pe = early.PredictProba(Numbers({11, 71}));
	CHECK(early.Rounds() < 100 && pe[0][1] > 0.7 && pe[1][0] > 0.7);

	bool threw = false;
	try {
		tabfm::Classify(Numbers({}), {}, Numbers({1}));
	} catch (const std::exception &) {
		threw = true;
	}
	CHECK(threw);
	return failures;
}
