// Checks of the ordered-identity proof on its own, without DuckDB: how values compare (NULLs,
// floating-point zeros and NaN, text by bytes), how runs chain across pieces, and against a brute
// force over random rows cut into random pieces.
#include "catalog/ordered_runs.hpp"
#include "test_check.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

using namespace vesk::catalog;

static Key Ints(std::initializer_list<int64_t> values) {
	Key key;
	for (int64_t v : values) {
		key.push_back(KeyPart::OfSigned(v));
	}
	return key;
}

static void ComparesAsDuckDbOrdersAndGroups() {
	double nan = std::nan("");
	CHECK(CompareDoubles(-0.0, 0.0) == Order::Equal);
	CHECK(CompareDoubles(nan, -nan) == Order::Equal);
	CHECK(CompareDoubles(nan, INFINITY) == Order::Greater);
	CHECK(CompareDoubles(INFINITY, nan) == Order::Less);
	CHECK(CompareDoubles(-1.5, 2.0) == Order::Less);
	CHECK(ComparePart(KeyPart::OfText("ab"), KeyPart::OfText("b")) == Order::Less);
	CHECK(ComparePart(KeyPart::OfText("a"), KeyPart::OfText("ab")) == Order::Less);
	CHECK(ComparePart(KeyPart::OfText(std::string("a\0b", 3)), KeyPart::OfText("a")) == Order::Greater);
	CHECK(ComparePart(KeyPart::OfUnsigned(UINT64_MAX), KeyPart::OfUnsigned(1)) == Order::Greater);
	CHECK(ComparePart(KeyPart::Missing(), KeyPart::Missing()) == Order::Unknown);
	// A NULL decides only where the columns before it are equal.
	Key with_null = {KeyPart::OfSigned(1), KeyPart::Missing()};
	CHECK(CompareKeys(with_null, Ints({2, 0})) == Order::Less);
	CHECK(CompareKeys(with_null, Ints({1, 0})) == Order::Unknown);
	CHECK(CompareKeys(Ints({1, 2}), Ints({1, 2})) == Order::Equal);
}

static Run RunOf(int64_t first_row, int64_t last_row, Key first, Key last) {
	return Run {first_row, last_row, std::move(first), std::move(last)};
}

static void ChainsRunsOfSeveralPieces() {
	// Two threads' pieces interleaved by row groups: proven once gathered.
	OrderedRuns one, two;
	one.Add(RunOf(0, 9, Ints({0}), Ints({9})));
	one.Add(RunOf(20, 29, Ints({20}), Ints({29})));
	two.Add(RunOf(10, 19, Ints({10}), Ints({19})));
	one.Merge(two);
	CHECK(one.RunCount() == 3 && one.Proven());

	// A run that jumps over another piece's rows overlaps it: nothing is proven.
	OrderedRuns jumping;
	jumping.Add(RunOf(0, 9, Ints({0}), Ints({9})));
	jumping.Add(RunOf(20, 29, Ints({20}), Ints({29})));
	CHECK(jumping.RunCount() == 2);
	OrderedRuns spanning;
	spanning.Add(RunOf(5, 25, Ints({5}), Ints({25})));
	jumping.Merge(spanning);
	CHECK(!jumping.Proven());

	// The next row id continues a run; a later row id with a smaller identity fails at once.
	OrderedRuns next;
	next.Add(RunOf(0, 9, Ints({0}), Ints({9})));
	next.Add(RunOf(10, 19, Ints({10}), Ints({19})));
	CHECK(next.RunCount() == 1 && next.Proven());
	next.Add(RunOf(40, 49, Ints({5}), Ints({6})));
	CHECK(next.Failed() && !next.Proven());

	// Equal identities across runs, and a NULL deciding the boundary, prove nothing.
	OrderedRuns equal;
	equal.Add(RunOf(0, 0, Ints({1}), Ints({1})));
	OrderedRuns other;
	other.Add(RunOf(1, 1, Ints({1}), Ints({1})));
	equal.Merge(other);
	CHECK(!equal.Proven());
	OrderedRuns null_boundary;
	null_boundary.Add(RunOf(0, 0, Key {KeyPart::Missing()}, Key {KeyPart::Missing()}));
	OrderedRuns after_null;
	after_null.Add(RunOf(3, 3, Ints({1}), Ints({1})));
	null_boundary.Merge(after_null);
	CHECK(!null_boundary.Proven());

	// A failed piece fails the whole; no rows at all are proven.
	OrderedRuns good, failed;
	good.Add(RunOf(0, 0, Ints({1}), Ints({1})));
	failed.Fail();
	good.Merge(failed);
	CHECK(!good.Proven());
	OrderedRuns empty;
	CHECK(empty.Proven());
}

static void TooManyRunsProveNothing() {
	OrderedRuns runs;
	for (size_t i = 0; i <= OrderedRuns::kMaxRuns; i++) {
		// Each run starts before the last one ended: never continued.
		int64_t row = static_cast<int64_t>(OrderedRuns::kMaxRuns - i) * 2;
		runs.Add(RunOf(row, row, Ints({row}), Ints({row})));
	}
	CHECK(runs.Failed() && !runs.Proven());
}

// Random rows (row id = position), values drawn from a small range so that duplicates and falls
// happen; cut into runs as a scan would, and the runs dealt to pieces at random. Proven must
// imply distinct values, and sorted distinct values must be proven.
static void AgreesWithBruteForce() {
	std::mt19937 random(7);
	int proven_count = 0;
	for (int round = 0; round < 2000; round++) {
		int rows = 1 + static_cast<int>(random() % 40);
		std::vector<int64_t> values(rows);
		bool sorted = random() % 2 == 0;
		for (int i = 0; i < rows; i++) {
			values[i] = sorted ? i * 2 + static_cast<int64_t>(random() % 3) : static_cast<int64_t>(random() % 50);
		}
		std::set<int64_t> distinct(values.begin(), values.end());
		bool increasing = true;
		for (int i = 1; i < rows; i++) {
			increasing = increasing && values[i - 1] < values[i];
		}
		int pieces = 1 + static_cast<int>(random() % 3);
		std::vector<OrderedRuns> piece(pieces);
		int at = 0;
		while (at < rows) {
			int end = at;
			while (end + 1 < rows && values[end] < values[end + 1] && random() % 4 != 0) {
				end++;
			}
			piece[random() % pieces].Add(RunOf(at, end, Ints({values[at]}), Ints({values[end]})));
			at = end + 1;
		}
		for (int p = 1; p < pieces; p++) {
			piece[0].Merge(piece[p]);
		}
		bool proven = piece[0].Proven();
		proven_count += proven ? 1 : 0;
		CHECK(!proven || distinct.size() == values.size());
		CHECK(proven == increasing);
	}
	CHECK(proven_count > 100);
}

int main() {
	ComparesAsDuckDbOrdersAndGroups();
	ChainsRunsOfSeveralPieces();
	TooManyRunsProveNothing();
	AgreesWithBruteForce();
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
