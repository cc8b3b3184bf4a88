// The proof that a composite identity is unique because, in one order of the rows, its first
// column is never NULL and never falls, and no two rows of one block (the rows that share a first
// column, which then come together) have equal identities (NULLs equal, as a grouping takes them):
// two equal identities share their first column, so every row between them shares it too (it
// never falls), so they are in one block, and were compared. Unlike the runs proof
// (identity_runs.hpp) a block may be of any length up to `kMaxBlockRows`: an order's lines listed
// under it in any order. A longer block proves nothing (its rows are kept while it is open).
//
// The rows arrive in pieces (each thread's chunks), each checked among itself by the caller; a
// piece keeps the identities of its first and last blocks and the span of its order numbers (the
// table's row ids). A piece that starts at the next order number after the last one added is joined
// to it at once; the rest are sorted by order number at the end, and the whole is proven when no
// two spans overlap and every join passes: the first column does not fall across it, and where a
// block continues across it, no identity on one side equals one on the other.
// Standalone C++17, no DuckDB headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ordered_runs.hpp"

namespace vesk {
namespace catalog {

// Rows `first_row` .. `last_row` in order number (at least one), already checked among
// themselves: the identities of their first block and of their last one. Where all the rows are
// one block, `head` holds them and `tail` is empty.
struct BlockPiece {
	int64_t first_row = 0;
	int64_t last_row = 0;
	bool one_block = false;
	std::vector<Key> head;
	std::vector<Key> tail;
};

// Whether no two of `rows` (of one block, so of one first column) are taken as one identity by a
// grouping; sorts `rows`.
bool NoTwoAlike(std::vector<const Key *> &rows);

class IdentityBlocks {
public:
	// The longest block proven.
	static constexpr size_t kMaxBlockRows = 4096;
	// The most pieces, and the most identities kept in all of them: more prove nothing.
	static constexpr size_t kMaxPieces = 1 << 18;
	static constexpr size_t kMaxKeptRows = 1 << 20;

	bool Failed() const {
		return failed_;
	}
	void Fail();
	// Adds a piece (it must hold a row); joined to the last piece added where it starts at the
	// next order number, and failing everything where that join does not pass.
	void Add(BlockPiece piece);
	// Takes the pieces of `other` (which is left empty).
	void Merge(IdentityBlocks &other);
	// Whether every row added is proven to have an identity of its own. No rows are proven.
	bool Proven();
	size_t PieceCount() const {
		return pieces_.size();
	}

private:
	// `before` followed by `after` (the rows of the next order numbers), as one piece in `before`;
	// false (both left as they were) where the join does not pass.
	static bool Join(BlockPiece &before, BlockPiece &after);
	static size_t Kept(const BlockPiece &piece) {
		return piece.head.size() + piece.tail.size();
	}

	bool failed_ = false;
	size_t kept_ = 0;
	std::vector<BlockPiece> pieces_;
};

} // namespace catalog
} // namespace vesk
