// The in-context learner without DuckDB: context sampling, and predictions on tiny tables whose
// answers are known.
#include "../../vesk/test/test_check.hpp"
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

	bool threw = false;
	try {
		tabfm::Classify(Numbers({}), {}, Numbers({1}));
	} catch (const std::exception &) {
		threw = true;
	}
	CHECK(threw);
	return failures;
}
