// vesk_identity_blocks(rowid, k1, ..., kn): an aggregate (TINYINT) over a composite identity, 1
// when the rows it reads have pairwise distinct identities because, ordered by `rowid`, the first
// column is never NULL and never falls, and no two rows of one block (the rows sharing the first
// column) have equal identities, NULLs equal (identity_blocks.hpp); 2 when that holds but VARCHAR
// values were compared, by their bytes (which says nothing where a collation decides how they
// group: the caller must know that none applies); 3 when a column is of a type it does not compare
// (the caller needs another pass); 0 when it cannot tell (a NULL first column, a fall, a block of
// more than 4,096 rows, an equal pair, rows of a chunk out of row id order). It runs in parallel:
// each thread checks its chunks, which are joined at the end.
#include "catalog_functions.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../runtime/common.hpp"
#include "identity_blocks.hpp"
#include "identity_runs.hpp"
#include "key_columns.hpp"
#include "proof_aggregate.hpp"

namespace vesk {
namespace catalog {

namespace {

// The fewest and most identity columns an overload takes (a single column has the ordered pass).
constexpr idx_t kMinKeyColumns = 2;
constexpr idx_t kMaxKeyColumns = 8;

constexpr const char *kName = "vesk_identity_blocks";

// The longest block within a chunk whose rows' fingerprints are compared with each of those before
// them; a longer block has its fingerprints sorted.
constexpr idx_t kComparedBack = 64;

// The rows of one chunk, checked among themselves, then kept as a piece.
class ChunkBlocks : public PieceChunk<IdentityBlocks, ChunkBlocks> {
public:
	using PieceChunk::PieceChunk;

	// The chunk's first and last blocks (once where they are one), after `Holds()`.
	BlockPiece Piece() const {
		BlockPiece piece;
		piece.first_row = row_ids_[0];
		piece.last_row = row_ids_[size_ - 1];
		idx_t first_end = NextBlock(0);
		idx_t last_start = size_ - 1;
		while (last_start > 0 && Continues(last_start)) {
			last_start--;
		}
		piece.one_block = first_end == size_;
		for (idx_t row = 0; row < first_end; row++) {
			piece.head.push_back(KeyOfRow(keys_, row));
		}
		if (!piece.one_block) {
			for (idx_t row = last_start; row < size_; row++) {
				piece.tail.push_back(KeyOfRow(keys_, row));
			}
		}
		return piece;
	}

	// Whether the chunk's rows pass among themselves (see the top of this file); keeps how each row
	// compares with the one before it in the first column (`order_`: Less where a block begins,
	// Equal where it goes on).
	bool Holds() {
		const ColumnReader &first = keys_[0];
		if (!first.AllValid(size_)) {
			return false;
		}
		order_.assign(size_, Order::Equal);
		first.CompareBack(order_.data(), size_, 1);
		const uint8_t *decided = reinterpret_cast<const uint8_t *>(order_.data());
		// A fall (Greater) anywhere proves nothing.
		if (AnyAbove(decided, 1, size_, static_cast<uint8_t>(Order::Equal))) {
			return false;
		}
		// Every block of one row: nothing to compare.
		if (!AnySet(decided, 1, size_)) {
			return true;
		}
		// Fingerprints of the other columns: rows whose fingerprints differ differ; rows whose
		// fingerprints are equal are compared. One other column of 64-bit numbers is read in place.
		std::vector<uint64_t> mixed;
		const uint64_t *hashes = keys_.size() == 2 ? keys_[1].OwnFingerprints(size_) : nullptr;
		if (!hashes) {
			mixed.assign(size_, 0);
			for (idx_t c = 1; c < keys_.size(); c++) {
				keys_[c].MixInto(mixed.data(), size_, c == 1);
			}
			hashes = mixed.data();
		}
		switch (Sieved(hashes)) {
		case Sieve::Distinct:
			return true;
		case Sieve::Alike:
			return false;
		default:
			break;
		}
		for (idx_t start = 0; start < size_;) {
			idx_t end = NextBlock(start);
			if (end - start > IdentityBlocks::kMaxBlockRows || !BlockDistinct(hashes, start, end)) {
				return false;
			}
			start = end;
		}
		return true;
	}

private:
	enum class Sieve : uint8_t { Distinct, Alike, LongBlock };

	bool Continues(idx_t row) const {
		return order_[row] == Order::Equal;
	}

	// The first row after `start` that begins a block (the chunk's size where none does).
	idx_t NextBlock(idx_t start) const {
		idx_t end = start + 1;
		while (end < size_ && Continues(end)) {
			end++;
		}
		return end;
	}

	// The bit of a 64-bit sieve that fingerprint `hash` picks: the top six bits of a multiplicative
	// hash, so that raw values (a single other column's fingerprint is its value) spread too.
	static uint64_t SieveBit(uint64_t hash) {
		return uint64_t(1) << ((hash * 0x9e3779b97f4a7c15ULL) >> 58);
	}

	// Whether row `row` is alike one of the rows `start` .. `row` - 1 before it (out of line: the
	// sieve's loop keeps its registers).
	__attribute__((noinline)) bool AlikeBefore(const uint64_t *hash, idx_t start, idx_t row) const {
		for (idx_t before = start; before < row; before++) {
			if (hash[before] == hash[row] && Alike(before, row)) {
				return true;
			}
		}
		return false;
	}

	// All the chunk's blocks in one pass over its rows, each row's bit set in the sieve of its block
	// so far: only a row whose bit is already set is compared with those before it in its block
	// (few are, in blocks of a dozen rows). LongBlock where a block has more than `kComparedBack`
	// rows (the sieve would be full): the blocks are then checked one by one.
	Sieve Sieved(const uint64_t *hash) const {
		const uint8_t *decided = reinterpret_cast<const uint8_t *>(order_.data());
		idx_t start = 0;
		uint64_t sieve = SieveBit(hash[0]);
		for (idx_t row = 1; row < size_; row++) {
			// All ones where the row goes on with its block (Equal, 1), none where it begins one:
			// the sieve and the block's start are kept or reset without a branch.
			uint64_t goes_on = uint64_t(0) - decided[row];
			start = (start & goes_on) | (row & ~goes_on);
			sieve &= goes_on;
			if (row - start >= kComparedBack) {
				return Sieve::LongBlock;
			}
			uint64_t bit = SieveBit(hash[row]);
			if ((sieve & bit) != 0 && AlikeBefore(hash, start, row)) {
				return Sieve::Alike;
			}
			sieve |= bit;
		}
		return Sieve::Distinct;
	}

	// Whether no two rows of the block `start` .. `end` are alike: by the sieve in a short block,
	// the fingerprints sorted in a long one.
	bool BlockDistinct(const uint64_t *hash, idx_t start, idx_t end) const {
		if (end - start <= kComparedBack) {
			uint64_t sieve = 0;
			for (idx_t row = start; row < end; row++) {
				uint64_t bit = SieveBit(hash[row]);
				if ((sieve & bit) != 0 && AlikeBefore(hash, start, row)) {
					return false;
				}
				sieve |= bit;
			}
			return true;
		}
		std::vector<std::pair<uint64_t, idx_t>> sorted;
		sorted.reserve(end - start);
		for (idx_t row = start; row < end; row++) {
			sorted.emplace_back(hash[row], row);
		}
		std::sort(sorted.begin(), sorted.end());
		for (size_t i = 1; i < sorted.size(); i++) {
			// Rows of one fingerprint, each against the others of it.
			for (size_t j = i; j > 0 && sorted[j - 1].first == sorted[i].first; j--) {
				if (Alike(sorted[j - 1].second, sorted[i].second)) {
					return false;
				}
			}
		}
		return true;
	}

	bool Alike(idx_t a, idx_t b) const {
		return NotDistinct(KeyOfRow(keys_, a), KeyOfRow(keys_, b));
	}

	std::vector<Order> order_;
};

} // namespace

void RegisterIdentityBlocksFunction(duckdb_connection con) {
	RegisterProofAggregate<IdentityBlocks>(con, kName, kMinKeyColumns, kMaxKeyColumns,
	                                       UpdatePieces<IdentityBlocks, ChunkBlocks>);
}

} // namespace catalog
} // namespace vesk
