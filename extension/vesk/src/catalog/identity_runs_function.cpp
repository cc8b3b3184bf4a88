// vesk_identity_runs(rowid, k1, ..., kn): an aggregate (TINYINT) over a composite identity, 1 when
// the rows it reads have pairwise distinct identities because, ordered by `rowid`, the first
// column never falls, grows over every four rows and no identity equals one of the three before it
// (identity_runs.hpp); 2 when that holds but VARCHAR values were compared, by their bytes (which
// says nothing where a collation decides how they group: the caller must know that none applies);
// 3 when a column is of a type it does not compare (the caller needs another pass); 0 when it
// cannot tell (a NULL first column, a fall, a longer run, an equal pair, rows of a chunk out of
// row id order). It runs in parallel: each thread checks its chunks, which are joined at the end.
#include "catalog_functions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "../runtime/common.hpp"
#include "identity_runs.hpp"
#include "key_columns.hpp"
#include "proof_aggregate.hpp"

namespace vesk {
namespace catalog {

namespace {

// The fewest and most identity columns an overload takes (a single column has the ordered pass).
constexpr idx_t kMinKeyColumns = 2;
constexpr idx_t kMaxKeyColumns = 8;

constexpr const char *kName = "vesk_identity_runs";

constexpr idx_t kRunRows = IdentityRuns::kRunRows;

// The rows of one chunk, checked among themselves column by column, then kept as a piece.
class ChunkPiece : public PieceChunk<IdentityRuns, ChunkPiece> {
public:
	using PieceChunk::PieceChunk;

	RunPiece Piece() const {
		RunPiece piece;
		piece.first_row = row_ids_[0];
		piece.last_row = row_ids_[size_ - 1];
		idx_t ends = std::min<idx_t>(kRunRows, size_);
		for (idx_t row = 0; row < ends; row++) {
			piece.head.push_back(KeyOfRow(keys_, row));
		}
		for (idx_t row = size_ - ends; row < size_; row++) {
			piece.tail.push_back(KeyOfRow(keys_, row));
		}
		return piece;
	}

	// Whether the chunk's rows pass among themselves (see the top of this file).
	bool Holds() const {
		const ColumnReader &first = keys_[0];
		if (!first.AllValid(size_)) {
			return false;
		}
		std::vector<Order> order(size_, Order::Equal);
		first.CompareBack(order.data(), size_, 1);
		// How many rows before each share its first column (it never falls, so they are the ones
		// just before it): at most `kRunRows - 1`.
		std::vector<uint8_t> place(size_, 0);
		for (idx_t row = 1; row < size_; row++) {
			if (order[row] != Order::Less && order[row] != Order::Equal) {
				return false;
			}
			place[row] = order[row] == Order::Equal ? place[row - 1] + 1 : 0;
			if (place[row] >= kRunRows) {
				return false;
			}
		}
		return NoneAlikeBack(place, kRunRows - 1, order);
	}
};

} // namespace

void RegisterIdentityRunsFunction(duckdb_connection con) {
	RegisterProofAggregate<IdentityRuns>(con, kName, kMinKeyColumns, kMaxKeyColumns,
	                                     UpdatePieces<IdentityRuns, ChunkPiece>);
}

} // namespace catalog
} // namespace vesk
