// Rows cut into random pieces and dealt to threads, as a parallel scan hands them out, for the
// checks of the identity proofs on their own (identity_runs_test, identity_blocks_test).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "catalog/ordered_runs.hpp"

// Whether `Proof` proves `rows` cut into pieces of 1 to `longest_piece` rows (`make(rows, begin,
// end, first_number, piece)` makes one, false where its rows break among themselves), with gaps
// in the order numbers as deletes leave them, dealt to one to three threads, each adding its
// pieces in order (or, with `may_reverse`, at random in reverse), then merged.
template <class Proof, class Piece, class Make>
bool ProvenWhenDealt(const std::vector<vesk::catalog::Key> &rows, std::mt19937 &random, size_t longest_piece,
                     bool may_reverse, Make make) {
	std::vector<Proof> threads(1 + random() % 3);
	bool broken = false;
	int64_t number = static_cast<int64_t>(random() % 5);
	size_t begin = 0;
	std::vector<std::pair<size_t, Piece>> dealt;
	while (begin < rows.size()) {
		size_t end = std::min(rows.size(), begin + 1 + random() % longest_piece);
		Piece piece;
		broken = broken || !make(rows, begin, end, number, piece);
		number += static_cast<int64_t>(end - begin) + (random() % 4 == 0 ? 3 : 0);
		dealt.emplace_back(random() % threads.size(), piece);
		begin = end;
	}
	if (may_reverse && random() % 2 == 0) {
		std::reverse(dealt.begin(), dealt.end());
	}
	for (auto &entry : dealt) {
		threads[entry.first].Add(entry.second);
	}
	for (size_t t = 1; t < threads.size(); t++) {
		threads[0].Merge(threads[t]);
	}
	return !broken && threads[0].Proven();
}
