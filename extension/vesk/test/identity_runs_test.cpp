// Checks of the runs proof of a composite identity on its own, without DuckDB: pieces joined as
// they are added and at the end, pieces of fewer rows than a run, pieces that overlap, and against
// a brute force over random rows (NULLs, ties, falls) cut into random pieces dealt to threads.
#include "catalog/identity_runs.hpp"
#include "proof_pieces.hpp"
#include "test_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace vesk::catalog;

static Key Row(int64_t a, int64_t b) {
	Key key;
	key.push_back(a < 0 ? KeyPart::Missing() : KeyPart::OfSigned(a));
	key.push_back(b < 0 ? KeyPart::Missing() : KeyPart::OfSigned(b));
	return key;
}

// The piece of `rows` from `begin` to `end` (exclusive), order numbers from `first_row`; false
// where its rows break among themselves (the caller then proves nothing).
static bool MakePiece(const std::vector<Key> &rows, size_t begin, size_t end, int64_t first_row, RunPiece &piece) {
	std::vector<const Key *> before;
	for (size_t i = begin; i < end; i++) {
		if (IdentityRuns::Breaks(before, rows[i])) {
			return false;
		}
		before.push_back(&rows[i]);
	}
	piece.first_row = first_row;
	piece.last_row = first_row + static_cast<int64_t>(end - begin) - 1;
	size_t ends = std::min(IdentityRuns::kRunRows, end - begin);
	piece.head.assign(rows.begin() + begin, rows.begin() + begin + ends);
	piece.tail.assign(rows.begin() + end - ends, rows.begin() + end);
	return true;
}

// The whole property over every row, written out directly.
static bool BruteForce(const std::vector<Key> &rows) {
	for (size_t i = 0; i < rows.size(); i++) {
		const Key &row = rows[i];
		if (row[0].kind == KeyPart::Kind::Null) {
			return false;
		}
		if (i >= 1 && ComparePart(rows[i - 1][0], row[0]) == Order::Greater) {
			return false;
		}
		if (i >= 4 && ComparePart(rows[i - 4][0], row[0]) != Order::Less) {
			return false;
		}
		for (size_t back = 1; back <= 3 && back <= i; back++) {
			if (NotDistinct(rows[i - back], row)) {
				return false;
			}
		}
	}
	return true;
}

static void ShortPiecesTakeTheirRowsBeforeThemFromEarlierPieces() {
	// Five rows of one part, one a piece: only the pieces together show the run of five.
	std::vector<Key> rows = {Row(1, 1), Row(1, 2), Row(1, 3), Row(1, 4), Row(1, 5)};
	IdentityRuns runs;
	for (size_t i = 0; i < rows.size(); i++) {
		RunPiece piece;
		CHECK(MakePiece(rows, i, i + 1, static_cast<int64_t>(10 * i), piece));
		runs.Add(piece);
	}
	CHECK(runs.PieceCount() == 5);
	CHECK(!runs.Proven());
	// The same rows one number apart are joined as they come; four of them are proven.
	IdentityRuns joined;
	for (size_t i = 0; i < 4; i++) {
		RunPiece piece;
		CHECK(MakePiece(rows, i, i + 1, static_cast<int64_t>(i), piece));
		joined.Add(piece);
	}
	CHECK(joined.PieceCount() == 1);
	CHECK(joined.Proven());
	// NULL second columns are equal, as a grouping takes them.
	std::vector<Key> nulls = {Row(1, -1), Row(1, 2), Row(1, -1)};
	IdentityRuns null_runs;
	for (size_t i = 0; i < nulls.size(); i++) {
		RunPiece piece;
		CHECK(MakePiece(nulls, i, i + 1, static_cast<int64_t>(5 - i), piece));
		null_runs.Add(piece);
	}
	CHECK(!null_runs.Proven());
}

static void OverlappingPiecesProveNothing() {
	std::vector<Key> rows = {Row(1, 1), Row(2, 1), Row(3, 1), Row(4, 1)};
	RunPiece first;
	RunPiece second;
	CHECK(MakePiece(rows, 0, 2, 0, first));
	CHECK(MakePiece(rows, 2, 4, 1, second));
	IdentityRuns runs;
	runs.Add(first);
	runs.Add(second);
	CHECK(!runs.Proven());
}

static void AgreesWithBruteForce() {
	std::mt19937 random(11);
	int proven_count = 0;
	int refused_count = 0;
	for (int trial = 0; trial < 4000; trial++) {
		int count = 1 + static_cast<int>(random() % 30);
		std::vector<Key> rows;
		int64_t part = 0;
		for (int i = 0; i < count; i++) {
			part += random() % 3 == 0 ? 1 : 0;
			int64_t a = random() % 60 == 0 ? -1 : (random() % 50 == 0 ? part - 1 : part);
			int64_t b = random() % 10 == 0 ? -1 : static_cast<int64_t>(random() % 6);
			rows.push_back(Row(a, b));
		}
		bool expected = BruteForce(rows);
		bool proven = ProvenWhenDealt<IdentityRuns, RunPiece>(rows, random, 6, false, MakePiece);
		proven_count += proven ? 1 : 0;
		refused_count += proven ? 0 : 1;
		CHECK(proven == expected);
	}
	CHECK(proven_count > 200);
	CHECK(refused_count > 200);
}

int main() {
	ShortPiecesTakeTheirRowsBeforeThemFromEarlierPieces();
	OverlappingPiecesProveNothing();
	AgreesWithBruteForce();
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
