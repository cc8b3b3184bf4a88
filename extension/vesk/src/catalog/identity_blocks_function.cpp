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
		idx_t first_end = 1;
		while (first_end < size_ && place_[first_end] != 0) {
			first_end++;
		}
		idx_t last_start = size_ - 1 - place_[size_ - 1];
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

	// Whether the chunk's rows pass among themselves (see the top of this file); sets `place_`, each
	// row's place in its block (0 for a block's first row).
	bool Holds() {
		const ColumnReader &first = keys_[0];
		if (!first.AllValid(size_)) {
			return false;
		}
		std::vector<Order> order(size_, Order::Equal);
		first.CompareBack(order.data(), size_, 1);
		place_.assign(size_, 0);
		uint32_t longest = 0;
		for (idx_t row = 1; row < size_; row++) {
			if (order[row] != Order::Less && order[row] != Order::Equal) {
				return false;
			}
			place_[row] = order[row] == Order::Equal ? place_[row - 1] + 1 : 0;
			longest = std::max(longest, place_[row]);
		}
		if (longest >= IdentityBlocks::kMaxBlockRows) {
			return false;
		}
		if (longest == 0) {
			return true;
		}
		// Fingerprints of the other columns: rows whose fingerprints differ differ; rows whose
		// fingerprints are equal are compared.
		std::vector<uint64_t> hashes(size_, 0);
		for (idx_t c = 1; c < keys_.size(); c++) {
			keys_[c].MixInto(hashes.data(), size_, c == 1);
		}
		for (idx_t start = 0; start < size_;) {
			idx_t end = start + 1;
			while (end < size_ && place_[end] != 0) {
				end++;
			}
			if (end - start > 1 && !BlockDistinct(hashes, start, end)) {
				return false;
			}
			start = end;
		}
		return true;
	}

private:
	// Whether no two rows of the block `start` .. `end` are alike: each row's fingerprint against
	// those before it in a short block, the fingerprints sorted in a long one.
	bool BlockDistinct(const std::vector<uint64_t> &hashes, idx_t start, idx_t end) const {
		if (end - start <= kComparedBack) {
			const uint64_t *hash = hashes.data();
			for (idx_t row = start + 1; row < end; row++) {
				bool seen = false;
				for (idx_t before = start; before < row; before++) {
					seen |= hash[before] == hash[row];
				}
				if (seen) {
					for (idx_t before = start; before < row; before++) {
						if (hash[before] == hash[row] && Alike(before, row)) {
							return false;
						}
					}
				}
			}
			return true;
		}
		std::vector<std::pair<uint64_t, idx_t>> sorted;
		sorted.reserve(end - start);
		for (idx_t row = start; row < end; row++) {
			sorted.emplace_back(hashes[row], row);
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

	std::vector<uint32_t> place_;
};

} // namespace

void RegisterIdentityBlocksFunction(duckdb_connection con) {
	RegisterProofAggregate<IdentityBlocks>(con, kName, kMinKeyColumns, kMaxKeyColumns,
	                                       UpdatePieces<IdentityBlocks, ChunkBlocks>);
}

} // namespace catalog
} // namespace vesk
