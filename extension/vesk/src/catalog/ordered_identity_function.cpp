// vesk_ordered_identity(rowid, k1, ..., kn): an aggregate (TINYINT), 1 when the rows it reads have
// pairwise distinct identities (k1, ..., kn) because, ordered by `rowid`, the identities strictly
// increase (ordered_runs.hpp); 2 when that holds but VARCHAR values were compared, by their bytes,
// which says nothing where a collation decides how they group (the function cannot see one: the
// caller must know that none applies); 0 when it cannot tell (rows out of order, a NULL deciding a
// comparison, a column of a type it does not compare). It runs in parallel: each thread cuts its
// chunks into runs of increasing rows, and the runs are chained at the end.
#include "catalog_functions.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "../runtime/common.hpp"
#include "key_columns.hpp"
#include "ordered_runs.hpp"
#include "proof_aggregate.hpp"

namespace vesk {
namespace catalog {

namespace {

// The most identity columns an overload takes (the library's ORDERED_COLUMNS).
constexpr idx_t kMaxKeyColumns = 8;

constexpr const char *kName = "vesk_ordered_identity";

// The rows of one chunk, cut into runs of increasing row ids and identities.
class ChunkRuns : public ProofChunk {
public:
	using ProofChunk::ProofChunk;

	void Update(duckdb_aggregate_state *states) {
		if (text_) {
			for (idx_t row = 0; row < size_; row++) {
				StateOf<OrderedRuns>(states[row]).text = true;
			}
		}
		if (UpdateAsOneRun(states)) {
			return;
		}
		for (idx_t row = 0; row < size_; row++) {
			OrderedRuns *runs = ProofFor(StateOf<OrderedRuns>(states[row]));
			if (runs != open_runs_ || !Continues(row)) {
				Close();
				if (!runs || runs->Failed()) {
					continue;
				}
				if (!supported_ || !RowIdValid(row)) {
					runs->Fail();
					continue;
				}
				open_runs_ = runs;
				first_ = row;
			}
			last_ = row;
		}
		Close();
	}

private:
	// The common case, column by column: every row of the chunk has one state (an aggregate over
	// the whole table) and the row ids strictly increase. Then the chunk is one run, or its state
	// fails at the first neighbours whose identities do not increase. False (nothing done) where
	// the case does not hold.
	bool UpdateAsOneRun(duckdb_aggregate_state *states) {
		if (size_ == 0) {
			return true;
		}
		if (!OneState(states, size_)) {
			return false;
		}
		// A state that proves nothing learns nothing more from the chunk, whatever its row ids.
		OrderedRuns *runs = ProofFor(StateOf<OrderedRuns>(states[0]));
		if (!runs) {
			return true;
		}
		if (!RowIdsIncrease(row_ids_, row_validity_, size_)) {
			return false;
		}
		if (!supported_) {
			runs->Fail();
			return true;
		}
		std::vector<Order> order(size_, Order::Equal);
		for (const ColumnReader &key : keys_) {
			key.CompareNeighbours(order.data(), size_);
		}
		// Every neighbour Less (0): no byte but the first's is set.
		if (AnySet(reinterpret_cast<const uint8_t *>(order.data()), 1, size_)) {
			runs->Fail();
			return true;
		}
		runs->Add(Run {row_ids_[0], row_ids_[size_ - 1], KeyAt(0), KeyAt(size_ - 1)});
		return true;
	}

	bool RowIdValid(idx_t row) const {
		return RowValid(row_validity_, row);
	}

	// Whether `row` extends the open run; a row after it in row id whose identity does not come
	// after it fails the state (no order by row id has increasing identities).
	bool Continues(idx_t row) {
		if (!open_runs_ || !RowIdValid(row) || row_ids_[row] <= row_ids_[last_]) {
			return false;
		}
		if (CompareRows(last_, row) == Order::Less) {
			return true;
		}
		open_runs_->Fail();
		open_runs_ = nullptr;
		return false;
	}

	Order CompareRows(idx_t a, idx_t b) const {
		for (const ColumnReader &key : keys_) {
			Order order = key.Compare(a, b);
			if (order != Order::Equal) {
				return order;
			}
		}
		return Order::Equal;
	}

	Key KeyAt(idx_t row) const {
		return KeyOfRow(keys_, row);
	}

	void Close() {
		if (!open_runs_) {
			return;
		}
		open_runs_->Add(Run {row_ids_[first_], row_ids_[last_], KeyAt(first_), KeyAt(last_)});
		open_runs_ = nullptr;
	}

	OrderedRuns *open_runs_ = nullptr;
	idx_t first_ = 0;
	idx_t last_ = 0;
};

// Every failure here (only running out of memory) makes the states it touched prove nothing.
void Update(duckdb_function_info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	try {
		ChunkRuns(input).Update(states);
	} catch (...) {
		FailStates<OrderedRuns>(states, duckdb_data_chunk_get_size(input));
	}
}

} // namespace

void RegisterOrderedIdentityFunction(duckdb_connection con) {
	RegisterProofAggregate<OrderedRuns>(con, kName, 1, kMaxKeyColumns, Update);
}

} // namespace catalog
} // namespace vesk
