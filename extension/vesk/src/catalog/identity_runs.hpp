// The proof that a composite identity is unique because, in one order of the rows, its first
// column never falls and grows over every `kRunRows` rows, and no row's identity equals one of the
// `kRunRows - 1` rows before it (NULLs equal, as a grouping takes them): two equal identities then
// share their first column, so every row between them shares it too (it never falls), so they are
// fewer than `kRunRows` rows apart, and were compared. A NULL first column proves nothing.
//
// The rows arrive in pieces (each thread's chunks), each checked on its own by the caller; a piece
// keeps its first and last `kRunRows` identities and the span of its order numbers (the table's
// row ids). The pieces are sorted by order number at the end; the whole is proven when no two
// spans overlap and the rows at every join pass the same tests against the rows before them.
// Standalone C++17, no DuckDB headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ordered_runs.hpp"

namespace vesk {
namespace catalog {

// Rows `first_row` .. `last_row` in order number, already checked among themselves: their first
// and last `kRunRows` identities (all of them where there are fewer).
struct RunPiece {
	int64_t first_row = 0;
	int64_t last_row = 0;
	std::vector<Key> head;
	std::vector<Key> tail;
};

// Two identities of the same columns that a grouping takes as one (NULLs equal).
bool NotDistinct(const Key &a, const Key &b);

class IdentityRuns {
public:
	// The longest run of rows sharing the first column that is proven (the library's RUN_ROWS).
	static constexpr size_t kRunRows = 4;
	// The most pieces kept: more prove nothing.
	static constexpr size_t kMaxPieces = 1 << 18;

	// Whether `row` breaks the runs after `before` (the rows before it in order, nearest last;
	// only the last `kRunRows` are read).
	static bool Breaks(const std::vector<const Key *> &before, const Key &row);

	bool Failed() const {
		return failed_;
	}
	void Fail();
	// Adds a piece; it is joined to the last piece added where it starts at the next order number
	// and the rows at the join pass (else it is kept apart, to be joined at the end: a piece that
	// spans order numbers of another one's would prove nothing).
	void Add(RunPiece piece);
	// Takes the pieces of `other` (which is left empty).
	void Merge(IdentityRuns &other);
	// Whether every row added is proven to have an identity of its own. No rows are proven.
	bool Proven();
	size_t PieceCount() const {
		return pieces_.size();
	}

private:
	// Whether the rows of `after` that begin it pass after the rows of `before` that end it.
	static bool Joins(const RunPiece &before, const RunPiece &after);
	// `before` followed by `after`, which `Joins` it.
	static void Append(RunPiece &before, RunPiece &after);

	bool failed_ = false;
	std::vector<RunPiece> pieces_;
};

} // namespace catalog
} // namespace vesk
