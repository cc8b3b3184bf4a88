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
#include "ordered_runs.hpp"

namespace vesk {
namespace catalog {

namespace {

// The most identity columns an overload takes (the library's ORDERED_COLUMNS).
constexpr idx_t kMaxKeyColumns = 8;

constexpr const char *kName = "vesk_ordered_identity";

struct DestroyAggregate {
	void operator()(duckdb_aggregate_function *handle) const {
		duckdb_destroy_aggregate_function(handle);
	}
};
struct DestroyAggregateSet {
	void operator()(duckdb_aggregate_function_set *handle) const {
		duckdb_destroy_aggregate_function_set(handle);
	}
};
using AggregateHandle = handles::Owned<duckdb_aggregate_function, DestroyAggregate>;
using AggregateSetHandle = handles::Owned<duckdb_aggregate_function_set, DestroyAggregateSet>;

// Column types the proof compares besides the whole numbers a BIGINT holds: as 64-bit counts
// (booleans, dates, times, timestamps), unsigned, floating point, or bytes (text, blobs).
bool ComparedBeyondBigint(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_BLOB:
		return true;
	default:
		return false;
	}
}

// Whether `row` of a vector whose validity mask is `validity` holds a value (no mask: every row),
// read in place: the C API's call per row would cost more than the comparison it guards.
inline bool RowValid(const uint64_t *validity, idx_t row) {
	return !validity || ((validity[row / 64] >> (row % 64)) & 1) != 0;
}

// One identity column of a chunk, read as the class of values the proof compares.
class ColumnReader {
public:
	explicit ColumnReader(duckdb_vector vector) {
		handles::LogicalType type(duckdb_vector_get_column_type(vector));
		type_ = duckdb_get_type_id(type.Get());
		data_ = duckdb_vector_get_data(vector);
		validity_ = duckdb_vector_get_validity(vector);
		supported_ = FitsBigint(type_) || ComparedBeyondBigint(type_);
	}

	bool Supported() const {
		return supported_;
	}

	bool IsVarchar() const {
		return type_ == DUCKDB_TYPE_VARCHAR;
	}

	bool IsNull(idx_t row) const {
		return !RowValid(validity_, row);
	}

	// The value at `row` (Missing where it is NULL).
	KeyPart Part(idx_t row) const {
		if (IsNull(row)) {
			return KeyPart::Missing();
		}
		switch (type_) {
		case DUCKDB_TYPE_UBIGINT:
			return KeyPart::OfUnsigned(static_cast<const uint64_t *>(data_)[row]);
		case DUCKDB_TYPE_FLOAT:
			return KeyPart::OfDouble(static_cast<const float *>(data_)[row]);
		case DUCKDB_TYPE_DOUBLE:
			return KeyPart::OfDouble(static_cast<const double *>(data_)[row]);
		case DUCKDB_TYPE_VARCHAR:
		case DUCKDB_TYPE_BLOB: {
			duckdb_string_t *text = &static_cast<duckdb_string_t *>(data_)[row];
			return KeyPart::OfText(std::string(duckdb_string_t_data(text), duckdb_string_t_length(*text)));
		}
		default:
			return KeyPart::OfSigned(Signed(row));
		}
	}

	// How the value at `a` compares with the one at `b`; Unknown where either is NULL.
	Order Compare(idx_t a, idx_t b) const {
		if (IsNull(a) || IsNull(b)) {
			return Order::Unknown;
		}
		switch (type_) {
		case DUCKDB_TYPE_UBIGINT:
			return Three(static_cast<const uint64_t *>(data_)[a], static_cast<const uint64_t *>(data_)[b]);
		case DUCKDB_TYPE_FLOAT:
			return CompareDoubles(static_cast<const float *>(data_)[a], static_cast<const float *>(data_)[b]);
		case DUCKDB_TYPE_DOUBLE:
			return CompareDoubles(static_cast<const double *>(data_)[a], static_cast<const double *>(data_)[b]);
		case DUCKDB_TYPE_VARCHAR:
		case DUCKDB_TYPE_BLOB:
			return CompareText(a, b);
		default:
			return Three(Signed(a), Signed(b));
		}
	}

	// For each row i from 1 whose `order` is still Equal (the columns before this one are equal),
	// how row i - 1 compares with row i in this column.
	void CompareNeighbours(Order *order, idx_t count) const {
		switch (type_) {
		case DUCKDB_TYPE_BOOLEAN:
		case DUCKDB_TYPE_UTINYINT:
			return Neighbours<uint8_t>(order, count, Three<uint8_t>);
		case DUCKDB_TYPE_TINYINT:
			return Neighbours<int8_t>(order, count, Three<int8_t>);
		case DUCKDB_TYPE_SMALLINT:
			return Neighbours<int16_t>(order, count, Three<int16_t>);
		case DUCKDB_TYPE_USMALLINT:
			return Neighbours<uint16_t>(order, count, Three<uint16_t>);
		case DUCKDB_TYPE_INTEGER:
		case DUCKDB_TYPE_DATE:
			return Neighbours<int32_t>(order, count, Three<int32_t>);
		case DUCKDB_TYPE_UINTEGER:
			return Neighbours<uint32_t>(order, count, Three<uint32_t>);
		case DUCKDB_TYPE_UBIGINT:
			return Neighbours<uint64_t>(order, count, Three<uint64_t>);
		case DUCKDB_TYPE_FLOAT:
			return Neighbours<float>(order, count, [](float a, float b) { return CompareDoubles(a, b); });
		case DUCKDB_TYPE_DOUBLE:
			return Neighbours<double>(order, count, CompareDoubles);
		case DUCKDB_TYPE_VARCHAR:
		case DUCKDB_TYPE_BLOB:
			for (idx_t i = 1; i < count; i++) {
				if (order[i] == Order::Equal) {
					order[i] = IsNull(i - 1) || IsNull(i) ? Order::Unknown : CompareText(i - 1, i);
				}
			}
			return;
		default:
			// BIGINT, TIME and the timestamps: 64-bit counts.
			return Neighbours<int64_t>(order, count, Three<int64_t>);
		}
	}

private:
	template <class T, class Compare>
	void Neighbours(Order *order, idx_t count, Compare compare) const {
		const T *values = static_cast<const T *>(data_);
		if (AllValid(count)) {
			// No NULL: a loop without branches that the compiler can vectorise.
			for (idx_t i = 1; i < count; i++) {
				Order here = compare(values[i - 1], values[i]);
				order[i] = order[i] == Order::Equal ? here : order[i];
			}
			return;
		}
		for (idx_t i = 1; i < count; i++) {
			if (order[i] == Order::Equal) {
				order[i] = IsNull(i - 1) || IsNull(i) ? Order::Unknown : compare(values[i - 1], values[i]);
			}
		}
	}

	bool AllValid(idx_t count) const {
		if (!validity_) {
			return true;
		}
		for (idx_t word = 0; word < count / 64; word++) {
			if (validity_[word] != ~uint64_t(0)) {
				return false;
			}
		}
		for (idx_t row = count - count % 64; row < count; row++) {
			if (IsNull(row)) {
				return false;
			}
		}
		return true;
	}

	template <class T>
	static Order Three(T a, T b) {
		// Less 0, Equal 1, Greater 2, without a branch.
		return static_cast<Order>(static_cast<uint8_t>(a >= b) + static_cast<uint8_t>(a > b));
	}

	int64_t Signed(idx_t row) const {
		switch (type_) {
		case DUCKDB_TYPE_BOOLEAN:
			return static_cast<const bool *>(data_)[row] ? 1 : 0;
		case DUCKDB_TYPE_TINYINT:
			return static_cast<const int8_t *>(data_)[row];
		case DUCKDB_TYPE_SMALLINT:
			return static_cast<const int16_t *>(data_)[row];
		case DUCKDB_TYPE_INTEGER:
		case DUCKDB_TYPE_DATE:
			return static_cast<const int32_t *>(data_)[row];
		case DUCKDB_TYPE_UTINYINT:
			return static_cast<const uint8_t *>(data_)[row];
		case DUCKDB_TYPE_USMALLINT:
			return static_cast<const uint16_t *>(data_)[row];
		case DUCKDB_TYPE_UINTEGER:
			return static_cast<const uint32_t *>(data_)[row];
		default:
			// BIGINT, TIME and the timestamps: 64-bit counts.
			return static_cast<const int64_t *>(data_)[row];
		}
	}

	Order CompareText(idx_t a, idx_t b) const {
		duckdb_string_t *left = &static_cast<duckdb_string_t *>(data_)[a];
		duckdb_string_t *right = &static_cast<duckdb_string_t *>(data_)[b];
		uint32_t left_size = duckdb_string_t_length(*left);
		uint32_t right_size = duckdb_string_t_length(*right);
		int c = std::memcmp(duckdb_string_t_data(left), duckdb_string_t_data(right), std::min(left_size, right_size));
		if (c != 0) {
			return c < 0 ? Order::Less : Order::Greater;
		}
		return Three(left_size, right_size);
	}

	duckdb_type type_ = DUCKDB_TYPE_INVALID;
	void *data_ = nullptr;
	uint64_t *validity_ = nullptr;
	bool supported_ = false;
};

// The state of one aggregate: its runs, made at its first row, whether it proves nothing (set
// too when the runs could not be made or grown, so that running out of memory proves nothing
// rather than failing the statement), and whether it compared VARCHAR values (by their bytes).
struct RunsState {
	OrderedRuns *runs;
	bool failed;
	bool text;
};

RunsState &StateOf(duckdb_aggregate_state state) {
	return *reinterpret_cast<RunsState *>(state);
}

idx_t StateSize(duckdb_function_info) {
	return sizeof(RunsState);
}

void InitState(duckdb_function_info, duckdb_aggregate_state state) {
	StateOf(state) = RunsState {nullptr, false, false};
}

void DestroyStates(duckdb_aggregate_state *states, idx_t count) {
	for (idx_t i = 0; i < count; i++) {
		delete StateOf(states[i]).runs;
		StateOf(states[i]).runs = nullptr;
	}
}

// The runs of `state`, made at its first row; null when it proves nothing.
OrderedRuns *RunsFor(RunsState &state) {
	if (state.failed) {
		return nullptr;
	}
	if (!state.runs) {
		state.runs = new (std::nothrow) OrderedRuns();
		state.failed = !state.runs;
	}
	return state.runs && !state.runs->Failed() ? state.runs : nullptr;
}

// The rows of one chunk, cut into runs of increasing row ids and identities.
class ChunkRuns {
public:
	explicit ChunkRuns(duckdb_data_chunk input) : size_(duckdb_data_chunk_get_size(input)) {
		duckdb_vector rows = duckdb_data_chunk_get_vector(input, 0);
		row_ids_ = static_cast<const int64_t *>(duckdb_vector_get_data(rows));
		row_validity_ = duckdb_vector_get_validity(rows);
		idx_t columns = duckdb_data_chunk_get_column_count(input);
		for (idx_t c = 1; c < columns; c++) {
			keys_.emplace_back(duckdb_data_chunk_get_vector(input, c));
			supported_ = supported_ && keys_.back().Supported();
			text_ = text_ || keys_.back().IsVarchar();
		}
	}

	void Update(duckdb_aggregate_state *states) {
		if (text_) {
			for (idx_t row = 0; row < size_; row++) {
				StateOf(states[row]).text = true;
			}
		}
		if (UpdateAsOneRun(states)) {
			return;
		}
		for (idx_t row = 0; row < size_; row++) {
			OrderedRuns *runs = RunsFor(StateOf(states[row]));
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
		for (idx_t row = 1; row < size_; row++) {
			if (states[row] != states[0]) {
				return false;
			}
		}
		for (idx_t row = 0; row < size_; row++) {
			if (!RowIdValid(row) || (row > 0 && row_ids_[row] <= row_ids_[row - 1])) {
				return false;
			}
		}
		OrderedRuns *runs = RunsFor(StateOf(states[0]));
		if (!runs) {
			return true;
		}
		if (!supported_) {
			runs->Fail();
			return true;
		}
		std::vector<Order> order(size_, Order::Equal);
		for (const ColumnReader &key : keys_) {
			key.CompareNeighbours(order.data(), size_);
		}
		for (idx_t row = 1; row < size_; row++) {
			if (order[row] != Order::Less) {
				runs->Fail();
				return true;
			}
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
		Key key;
		key.reserve(keys_.size());
		for (const ColumnReader &column : keys_) {
			key.push_back(column.Part(row));
		}
		return key;
	}

	void Close() {
		if (!open_runs_) {
			return;
		}
		open_runs_->Add(Run {row_ids_[first_], row_ids_[last_], KeyAt(first_), KeyAt(last_)});
		open_runs_ = nullptr;
	}

	idx_t size_;
	const int64_t *row_ids_;
	uint64_t *row_validity_;
	std::vector<ColumnReader> keys_;
	bool supported_ = true;
	bool text_ = false;
	OrderedRuns *open_runs_ = nullptr;
	idx_t first_ = 0;
	idx_t last_ = 0;
};

// Every failure here (only running out of memory) makes the states it touched prove nothing: an
// error set on the function would stay on it for every later statement.
void FailAll(duckdb_aggregate_state *states, idx_t count) {
	for (idx_t i = 0; i < count; i++) {
		StateOf(states[i]).failed = true;
	}
}

void Update(duckdb_function_info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	try {
		ChunkRuns(input).Update(states);
	} catch (...) {
		FailAll(states, duckdb_data_chunk_get_size(input));
	}
}

void Combine(duckdb_function_info, duckdb_aggregate_state *source, duckdb_aggregate_state *target, idx_t count) {
	for (idx_t i = 0; i < count; i++) {
		RunsState &from = StateOf(source[i]);
		RunsState &into = StateOf(target[i]);
		into.text = into.text || from.text;
		if (from.failed || into.failed) {
			into.failed = true;
			continue;
		}
		if (!from.runs) {
			continue;
		}
		if (!into.runs) {
			into.runs = from.runs;
			from.runs = nullptr;
			continue;
		}
		try {
			into.runs->Merge(*from.runs);
		} catch (...) {
			into.failed = true;
		}
	}
}

// The answers of the function (see the top of this file).
constexpr int8_t kNotProven = 0;
constexpr int8_t kProven = 1;
constexpr int8_t kProvenByTextBytes = 2;

void Finalize(duckdb_function_info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count, idx_t offset) {
	int8_t *out = static_cast<int8_t *>(duckdb_vector_get_data(result));
	for (idx_t i = 0; i < count; i++) {
		RunsState &state = StateOf(source[i]);
		bool proven = false;
		try {
			proven = !state.failed && (!state.runs || state.runs->Proven());
		} catch (...) {
			proven = false;
		}
		out[offset + i] = !proven ? kNotProven : (state.text ? kProvenByTextBytes : kProven);
	}
}

} // namespace

void RegisterOrderedIdentityFunction(duckdb_connection con) {
	AggregateSetHandle set(duckdb_create_aggregate_function_set(kName));
	handles::LogicalType row_id(duckdb_create_logical_type(DUCKDB_TYPE_BIGINT));
	handles::LogicalType any(duckdb_create_logical_type(DUCKDB_TYPE_ANY));
	handles::LogicalType answer(duckdb_create_logical_type(DUCKDB_TYPE_TINYINT));
	bool ok = true;
	for (idx_t columns = 1; columns <= kMaxKeyColumns && ok; columns++) {
		AggregateHandle function(duckdb_create_aggregate_function());
		duckdb_aggregate_function_set_name(function.Get(), kName);
		duckdb_aggregate_function_add_parameter(function.Get(), row_id.Get());
		for (idx_t c = 0; c < columns; c++) {
			duckdb_aggregate_function_add_parameter(function.Get(), any.Get());
		}
		duckdb_aggregate_function_set_return_type(function.Get(), answer.Get());
		duckdb_aggregate_function_set_functions(function.Get(), StateSize, InitState, Update, Combine, Finalize);
		duckdb_aggregate_function_set_destructor(function.Get(), DestroyStates);
		// Rows with a NULL argument are read too: a NULL identity is part of what is proven.
		duckdb_aggregate_function_set_special_handling(function.Get());
		ok = duckdb_add_aggregate_function_to_set(set.Get(), function.Get()) == DuckDBSuccess;
	}
	if (!ok || duckdb_register_aggregate_function_set(con, set.Get()) == DuckDBError) {
		throw Error(std::string("vesk: could not register function ") + kName);
	}
}

} // namespace catalog
} // namespace vesk
