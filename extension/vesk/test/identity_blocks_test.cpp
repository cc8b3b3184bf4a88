// Checks of the blocks proof of a composite identity on its own, without DuckDB: blocks that go on
// across pieces joined as they come and at the end, a duplicate on either side of a join, pieces
// that overlap, a block longer than the proof takes, and against a brute force over random rows
// (NULLs, ties, falls, blocks of 1 to 40 rows) cut into random pieces dealt to threads.
#include "catalog/identity_blocks.hpp"
#include "catalog/identity_runs.hpp"
#include "proof_pieces.hpp"
#include "test_check.hpp"

#include <algorithm>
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

// Whether rows `begin` .. `end` (exclusive) pass among themselves, compared pair by pair.
static bool PassAmongThemselves(const std::vector<Key> &rows, size_t begin, size_t end) {
	size_t block = 0;
	for (size_t i = begin; i < end; i++) {
		if (rows[i][0].kind == KeyPart::Kind::Null) {
			return false;
		}
		if (i > begin) {
			Order step = ComparePart(rows[i - 1][0], rows[i][0]);
			if (step != Order::Less && step != Order::Equal) {
				return false;
			}
			block = step == Order::Equal ? block + 1 : 0;
		}
		if (block >= IdentityBlocks::kMaxBlockRows) {
			return false;
		}
		for (size_t j = begin; j < i; j++) {
			if (NotDistinct(rows[j], rows[i])) {
				return false;
			}
		}
	}
	return true;
}

// The piece of `rows` from `begin` to `end` (exclusive), order numbers from `first_row`; false
// where its rows break among themselves (the caller then proves nothing).
static bool MakePiece(const std::vector<Key> &rows, size_t begin, size_t end, int64_t first_row, BlockPiece &piece) {
	if (!PassAmongThemselves(rows, begin, end)) {
		return false;
	}
	piece.first_row = first_row;
	piece.last_row = first_row + static_cast<int64_t>(end - begin) - 1;
	size_t first_end = begin + 1;
	while (first_end < end && ComparePart(rows[first_end][0], rows[begin][0]) == Order::Equal) {
		first_end++;
	}
	size_t last_start = end - 1;
	while (last_start > begin && ComparePart(rows[last_start - 1][0], rows[end - 1][0]) == Order::Equal) {
		last_start--;
	}
	piece.one_block = first_end == end;
	piece.head.assign(rows.begin() + begin, rows.begin() + first_end);
	piece.tail.clear();
	if (!piece.one_block) {
		piece.tail.assign(rows.begin() + last_start, rows.begin() + end);
	}
	return true;
}

// The whole property, written out directly: a grouping of the rows finds no two alike, and the
// first column is never NULL, never falls, and holds no block longer than the proof takes.
static bool BruteForce(const std::vector<Key> &rows) {
	return PassAmongThemselves(rows, 0, rows.size());
}

// Adds pieces of `rows` of the given sizes, one order number apart, to one proof.
static bool ProvenInPieces(const std::vector<Key> &rows, const std::vector<size_t> &sizes, int64_t gap) {
	IdentityBlocks blocks;
	size_t begin = 0;
	int64_t number = 0;
	for (size_t size : sizes) {
		BlockPiece piece;
		if (!MakePiece(rows, begin, begin + size, number, piece)) {
			return false;
		}
		blocks.Add(piece);
		begin += size;
		number += static_cast<int64_t>(size) + gap;
	}
	return blocks.Proven();
}

static void BlocksAcrossPieces() {
	// One order's lines in any order, then the next order's, cut in every place.
	std::vector<Key> rows = {Row(1, 5), Row(1, 2), Row(1, 9), Row(2, 9), Row(2, 1), Row(2, 3), Row(2, 2)};
	for (int64_t gap : {0, 3}) {
		CHECK(ProvenInPieces(rows, {7}, gap));
		CHECK(ProvenInPieces(rows, {1, 1, 1, 1, 1, 1, 1}, gap));
		CHECK(ProvenInPieces(rows, {2, 3, 2}, gap));
		CHECK(ProvenInPieces(rows, {4, 3}, gap));
	}
	// A line twice in an order, the two on either side of a join, or one at a block's start and
	// the other at its end of a piece in between.
	std::vector<Key> twice = {Row(1, 1), Row(2, 7), Row(2, 3), Row(2, 4), Row(2, 7), Row(3, 1)};
	for (int64_t gap : {0, 3}) {
		CHECK(!ProvenInPieces(twice, {6}, gap));
		CHECK(!ProvenInPieces(twice, {2, 4}, gap));
		CHECK(!ProvenInPieces(twice, {3, 3}, gap));
		CHECK(!ProvenInPieces(twice, {2, 1, 1, 2}, gap));
		CHECK(!ProvenInPieces(twice, {1, 1, 1, 1, 1, 1}, gap));
	}
	// NULL second columns are equal, as a grouping takes them; a NULL first column proves nothing.
	CHECK(!ProvenInPieces({Row(1, -1), Row(1, 2), Row(1, -1)}, {1, 1, 1}, 2));
	CHECK(ProvenInPieces({Row(1, -1), Row(1, 2), Row(2, -1)}, {1, 1, 1}, 2));
	CHECK(!ProvenInPieces({Row(1, 1), Row(-1, 2)}, {1, 1}, 0));
	// A fall across a join.
	CHECK(!ProvenInPieces({Row(2, 1), Row(1, 2)}, {1, 1}, 0));
	CHECK(!ProvenInPieces({Row(2, 1), Row(1, 2)}, {1, 1}, 5));
}

static void OverlappingPiecesProveNothing() {
	std::vector<Key> rows = {Row(1, 1), Row(2, 1), Row(3, 1), Row(4, 1)};
	BlockPiece first;
	BlockPiece second;
	CHECK(MakePiece(rows, 0, 2, 0, first));
	CHECK(MakePiece(rows, 2, 4, 1, second));
	IdentityBlocks blocks;
	blocks.Add(first);
	blocks.Add(second);
	CHECK(!blocks.Proven());
}

static void LongBlocksProveNothing() {
	// A block of the longest length proven, in pieces of 64 rows, then one row more.
	size_t longest = IdentityBlocks::kMaxBlockRows;
	std::vector<Key> rows;
	for (size_t i = 0; i < longest + 1; i++) {
		rows.push_back(Row(7, static_cast<int64_t>((i * 37) % (longest + 1))));
	}
	std::vector<size_t> sizes(longest / 64, 64);
	std::vector<Key> proven(rows.begin(), rows.begin() + static_cast<long>(longest));
	CHECK(ProvenInPieces(proven, sizes, 0));
	CHECK(ProvenInPieces(proven, sizes, 2));
	sizes.push_back(1);
	CHECK(!ProvenInPieces(rows, sizes, 0));
	CHECK(!ProvenInPieces(rows, sizes, 2));
	CHECK(!ProvenInPieces(rows, {longest / 2, longest / 2, 1}, 1));
}

static void AgreesWithBruteForce() {
	std::mt19937 random(23);
	int proven_count = 0;
	int refused_count = 0;
	for (int trial = 0; trial < 3000; trial++) {
		// Blocks of 1 to 40 rows, seconds drawn from a range a little wider than the block, so
		// that some blocks hold a value twice anywhere in them.
		std::vector<Key> rows;
		int blocks = 1 + static_cast<int>(random() % 6);
		for (int64_t part = 0; part < blocks; part++) {
			int length = 1 + static_cast<int>(random() % 40);
			bool sure = random() % 2 == 0;
			std::vector<int64_t> seconds;
			for (int i = 0; i < length; i++) {
				seconds.push_back(i);
			}
			std::shuffle(seconds.begin(), seconds.end(), random);
			for (int i = 0; i < length; i++) {
				int64_t b = sure ? seconds[i] : static_cast<int64_t>(random() % (length * 12));
				b = random() % 80 == 0 ? -1 : b;
				int64_t a = random() % 400 == 0 ? -1 : (random() % 300 == 0 ? part - 1 : part);
				rows.push_back(Row(a, b));
			}
		}
		bool expected = BruteForce(rows);
		// Pieces added in reverse too: a scan may hand them out so.
		bool proven = ProvenWhenDealt<IdentityBlocks, BlockPiece>(rows, random, 30, true, MakePiece);
		proven_count += proven ? 1 : 0;
		refused_count += proven ? 0 : 1;
		CHECK(proven == expected);
	}
	CHECK(proven_count > 300);
	CHECK(refused_count > 300);
}

int main() {
	BlocksAcrossPieces();
	OverlappingPiecesProveNothing();
	LongBlocksProveNothing();
	AgreesWithBruteForce();
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
