// One identity column of a DuckDB chunk, read as the classes of values the identity proofs
// compare (ordered_runs.hpp): whole numbers, unsigned, floating point as DuckDB orders and groups
// it, and text or blobs by their bytes. Shared by the aggregates that prove a keyless table's
// identity unique (ordered_identity_function.cpp, identity_runs_function.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "../runtime/common.hpp"
#include "ordered_runs.hpp"

namespace vesk {
namespace catalog {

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
inline bool ComparedBeyondBigint(duckdb_type type) {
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

// Whether no row of the first `count` of a vector whose validity mask is `validity` is NULL.
inline bool NoneNull(const uint64_t *validity, idx_t count) {
	if (!validity) {
		return true;
	}
	uint64_t missing = 0;
	for (idx_t word = 0; word < count / 64; word++) {
		missing |= ~validity[word];
	}
	if (count % 64 != 0) {
		missing |= ~validity[count / 64] & ((uint64_t(1) << (count % 64)) - 1);
	}
	return missing == 0;
}

// Whether the first `count` states are one (an aggregate over the whole table: else a grouped use).
inline bool OneState(duckdb_aggregate_state *states, idx_t count) {
	uintptr_t first = reinterpret_cast<uintptr_t>(states[0]);
	uintptr_t differ = 0;
	for (idx_t row = 0; row < count; row++) {
		differ |= reinterpret_cast<uintptr_t>(states[row]) ^ first;
	}
	return differ == 0;
}

// The loops below read every row of a table once per pass: each is built twice, for AVX2 (where
// 64-bit comparisons vectorise) and for the baseline, and the loader picks the one the CPU runs.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define VESK_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define VESK_ROW_LOOP
#endif

// Whether no row id of `row_ids[1 .. count)` is at most the one before it.
VESK_ROW_LOOP inline bool StrictlyRising(const int64_t *__restrict row_ids, idx_t count) {
	uint8_t falls = 0;
	for (idx_t row = 1; row < count; row++) {
		falls |= static_cast<uint8_t>(row_ids[row] <= row_ids[row - 1]);
	}
	return falls == 0;
}

// Whether the first `count` row ids are never NULL and strictly increase.
inline bool RowIdsIncrease(const int64_t *row_ids, const uint64_t *validity, idx_t count) {
	return NoneNull(validity, count) && StrictlyRising(row_ids, count);
}

// For each row i from `back` whose `decided[i]` is still Equal (1), how `values[i - back]`
// compares with `values[i]` (Less 0, Equal 1, Greater 2): a row still Equal takes this column's
// answer, any other keeps its own, as o + (o == 1) * (here - 1) in bytes, which wraps to `here`
// where o is 1 and adds nothing elsewhere. No branch, so the loop vectorises.
template <class T>
VESK_ROW_LOOP void DecideBack(uint8_t *__restrict decided, const T *__restrict values, idx_t count, idx_t back) {
	for (idx_t i = back; i < count; i++) {
		T a = values[i - back];
		T b = values[i];
		uint8_t here = static_cast<uint8_t>(static_cast<uint8_t>(a >= b) + static_cast<uint8_t>(a > b));
		uint8_t open = static_cast<uint8_t>(decided[i] == 1);
		decided[i] = static_cast<uint8_t>(decided[i] + open * static_cast<uint8_t>(here - 1));
	}
}

// Whether any of `bytes[from .. count)` is set.
inline bool AnySet(const uint8_t *bytes, idx_t from, idx_t count) {
	uint8_t set = 0;
	for (idx_t i = from; i < count; i++) {
		set |= bytes[i];
	}
	return set != 0;
}

// Whether any of `bytes[from .. count)` is above `limit`.
inline bool AnyAbove(const uint8_t *bytes, idx_t from, idx_t count, uint8_t limit) {
	uint8_t above = 0;
	for (idx_t i = from; i < count; i++) {
		above |= static_cast<uint8_t>(bytes[i] > limit);
	}
	return above != 0;
}

// `value` mixed into the fingerprint `hash` (a 64-bit finaliser of both).
inline uint64_t MixHash(uint64_t hash, uint64_t value) {
	uint64_t x = value ^ (hash + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ULL;
	x ^= x >> 33;
	return x;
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

	// The fingerprints `MixInto` would set (`first`) for the first `count` rows, read in place: a
	// column of 64-bit whole numbers without a NULL is its own fingerprint. Null otherwise.
	const uint64_t *OwnFingerprints(idx_t count) const {
		static constexpr duckdb_type kOwn[] = {DUCKDB_TYPE_BIGINT,       DUCKDB_TYPE_UBIGINT,      DUCKDB_TYPE_TIME,
		                                       DUCKDB_TYPE_TIMESTAMP,    DUCKDB_TYPE_TIMESTAMP_S,  DUCKDB_TYPE_TIMESTAMP_MS,
		                                       DUCKDB_TYPE_TIMESTAMP_NS, DUCKDB_TYPE_TIMESTAMP_TZ};
		bool own = std::find(std::begin(kOwn), std::end(kOwn), type_) != std::end(kOwn);
		return own && AllValid(count) ? static_cast<const uint64_t *>(data_) : nullptr;
	}

	// Mixes each of the first `count` rows' values into `hashes[row]` (or, with `first`, sets it to
	// the value's bits), so that values a grouping takes as one (two NULLs, -0.0 and 0.0, two NaNs)
	// give alike: a fingerprint, where equal hashes prove nothing and different ones prove the
	// values differ.
	void MixInto(uint64_t *hashes, idx_t count, bool first) const {
		if (first) {
			return Fingerprints<true>(hashes, count);
		}
		Fingerprints<false>(hashes, count);
	}

private:
	template <bool kSet>
	void Fingerprints(uint64_t *hashes, idx_t count) const {
		switch (type_) {
		case DUCKDB_TYPE_BOOLEAN:
		case DUCKDB_TYPE_UTINYINT:
			return MixValues<uint8_t, kSet>(hashes, count, [](uint8_t v) { return uint64_t(v); });
		case DUCKDB_TYPE_TINYINT:
			return MixValues<int8_t, kSet>(hashes, count, [](int8_t v) { return uint64_t(int64_t(v)); });
		case DUCKDB_TYPE_SMALLINT:
			return MixValues<int16_t, kSet>(hashes, count, [](int16_t v) { return uint64_t(int64_t(v)); });
		case DUCKDB_TYPE_USMALLINT:
			return MixValues<uint16_t, kSet>(hashes, count, [](uint16_t v) { return uint64_t(v); });
		case DUCKDB_TYPE_INTEGER:
		case DUCKDB_TYPE_DATE:
			return MixValues<int32_t, kSet>(hashes, count, [](int32_t v) { return uint64_t(int64_t(v)); });
		case DUCKDB_TYPE_UINTEGER:
			return MixValues<uint32_t, kSet>(hashes, count, [](uint32_t v) { return uint64_t(v); });
		case DUCKDB_TYPE_UBIGINT:
			return MixValues<uint64_t, kSet>(hashes, count, [](uint64_t v) { return v; });
		case DUCKDB_TYPE_FLOAT:
			return MixValues<float, kSet>(hashes, count, [](float v) { return DoubleBits(v); });
		case DUCKDB_TYPE_DOUBLE:
			return MixValues<double, kSet>(hashes, count, DoubleBits);
		case DUCKDB_TYPE_VARCHAR:
		case DUCKDB_TYPE_BLOB:
			for (idx_t row = 0; row < count; row++) {
				hashes[row] = Mixed<kSet>(hashes[row], IsNull(row) ? kNullBits : TextBits(row));
			}
			return;
		default:
			// BIGINT, TIME and the timestamps: 64-bit counts.
			return MixValues<int64_t, kSet>(hashes, count, [](int64_t v) { return uint64_t(v); });
		}
	}

	template <bool kSet>
	static uint64_t Mixed(uint64_t hash, uint64_t bits) {
		return kSet ? bits : MixHash(hash, bits);
	}

public:
	// For each row i from 1 whose `order` is still Equal (the columns before this one are equal),
	// how row i - 1 compares with row i in this column.
	void CompareNeighbours(Order *order, idx_t count) const {
		CompareBack(order, count, 1);
	}

	// For each row i from `back` whose `order` is still Equal, how row i - `back` compares with
	// row i in this column (Unknown where either is NULL).
	void CompareBack(Order *order, idx_t count, idx_t back) const {
		Compared(order, count, back, false);
	}

	// As `CompareBack`, but two NULLs are equal, as a grouping takes them, and a NULL differs from
	// every value (Less).
	void MatchBack(Order *order, idx_t count, idx_t back) const {
		Compared(order, count, back, true);
	}

	// Whether no row of the first `count` is NULL.
	bool AllValid(idx_t count) const {
		return NoneNull(validity_, count);
	}

private:
	void Compared(Order *order, idx_t count, idx_t back, bool nulls_equal) const {
		switch (type_) {
		case DUCKDB_TYPE_BOOLEAN:
		case DUCKDB_TYPE_UTINYINT:
			return Back<uint8_t>(order, count, back, nulls_equal, Three<uint8_t>);
		case DUCKDB_TYPE_TINYINT:
			return Back<int8_t>(order, count, back, nulls_equal, Three<int8_t>);
		case DUCKDB_TYPE_SMALLINT:
			return Back<int16_t>(order, count, back, nulls_equal, Three<int16_t>);
		case DUCKDB_TYPE_USMALLINT:
			return Back<uint16_t>(order, count, back, nulls_equal, Three<uint16_t>);
		case DUCKDB_TYPE_INTEGER:
		case DUCKDB_TYPE_DATE:
			return Back<int32_t>(order, count, back, nulls_equal, Three<int32_t>);
		case DUCKDB_TYPE_UINTEGER:
			return Back<uint32_t>(order, count, back, nulls_equal, Three<uint32_t>);
		case DUCKDB_TYPE_UBIGINT:
			return Back<uint64_t>(order, count, back, nulls_equal, Three<uint64_t>);
		case DUCKDB_TYPE_FLOAT:
			return Back<float>(order, count, back, nulls_equal, [](float a, float b) { return CompareDoubles(a, b); });
		case DUCKDB_TYPE_DOUBLE:
			return Back<double>(order, count, back, nulls_equal, CompareDoubles);
		case DUCKDB_TYPE_VARCHAR:
		case DUCKDB_TYPE_BLOB:
			for (idx_t i = back; i < count; i++) {
				if (order[i] == Order::Equal) {
					order[i] = NullOrder(i - back, i, nulls_equal);
					if (order[i] == Order::Equal && !IsNull(i)) {
						order[i] = CompareText(i - back, i);
					}
				}
			}
			return;
		default:
			// BIGINT, TIME and the timestamps: 64-bit counts.
			return Back<int64_t>(order, count, back, nulls_equal, Three<int64_t>);
		}
	}

	// How rows `a` and `b` compare where a NULL is among them: Unknown (or, where two NULLs are
	// equal, Equal for two and Less for one); Equal where neither is NULL (the values decide).
	Order NullOrder(idx_t a, idx_t b, bool nulls_equal) const {
		bool null_a = IsNull(a);
		bool null_b = IsNull(b);
		if (!null_a && !null_b) {
			return Order::Equal;
		}
		if (!nulls_equal) {
			return Order::Unknown;
		}
		return null_a && null_b ? Order::Equal : Order::Less;
	}

	template <class T, class Compare>
	void Back(Order *order, idx_t count, idx_t back, bool nulls_equal, Compare compare) const {
		const T *values = static_cast<const T *>(data_);
		if (AllValid(count)) {
			if constexpr (std::is_integral<T>::value) {
				// Whole numbers: the loop without branches.
				DecideBack<T>(reinterpret_cast<uint8_t *>(order), values, count, back);
				return;
			}
			for (idx_t i = back; i < count; i++) {
				Order here = compare(values[i - back], values[i]);
				order[i] = order[i] == Order::Equal ? here : order[i];
			}
			return;
		}
		for (idx_t i = back; i < count; i++) {
			if (order[i] == Order::Equal) {
				order[i] = NullOrder(i - back, i, nulls_equal);
				if (order[i] == Order::Equal && !IsNull(i)) {
					order[i] = compare(values[i - back], values[i]);
				}
			}
		}
	}

	template <class T>
	static Order Three(T a, T b) {
		// Less 0, Equal 1, Greater 2, without a branch.
		return static_cast<Order>(static_cast<uint8_t>(a >= b) + static_cast<uint8_t>(a > b));
	}

	// What a NULL mixes into a fingerprint (a value may mix the same: equal hashes prove nothing).
	static constexpr uint64_t kNullBits = 0x6b2f1d3e5a7c9b81ULL;

	template <class T, bool kSet, class Bits>
	void MixValues(uint64_t *hashes, idx_t count, Bits bits) const {
		const T *values = static_cast<const T *>(data_);
		if (AllValid(count)) {
			for (idx_t row = 0; row < count; row++) {
				hashes[row] = Mixed<kSet>(hashes[row], bits(values[row]));
			}
			return;
		}
		for (idx_t row = 0; row < count; row++) {
			hashes[row] = Mixed<kSet>(hashes[row], IsNull(row) ? kNullBits : bits(values[row]));
		}
	}

	// The bits of a floating-point value, alike for the values DuckDB groups as one.
	static uint64_t DoubleBits(double value) {
		if (value == 0) {
			return 0;
		}
		if (std::isnan(value)) {
			return 0x7ff8000000000000ULL;
		}
		uint64_t bits;
		std::memcpy(&bits, &value, sizeof bits);
		return bits;
	}

	uint64_t TextBits(idx_t row) const {
		duckdb_string_t *text = &static_cast<duckdb_string_t *>(data_)[row];
		const char *bytes = duckdb_string_t_data(text);
		uint32_t size = duckdb_string_t_length(*text);
		uint64_t hash = size;
		uint32_t at = 0;
		for (; at + 8 <= size; at += 8) {
			uint64_t word;
			std::memcpy(&word, bytes + at, 8);
			hash = MixHash(hash, word);
		}
		if (at < size) {
			uint64_t word = 0;
			std::memcpy(&word, bytes + at, size - at);
			hash = MixHash(hash, word);
		}
		return hash;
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

// The identity of `row` read from its `columns`.
inline Key KeyOfRow(const std::vector<ColumnReader> &columns, idx_t row) {
	Key key;
	key.reserve(columns.size());
	for (const ColumnReader &column : columns) {
		key.push_back(column.Part(row));
	}
	return key;
}

// The columns of one chunk of a proof's input: the row ids, then the identity columns.
class ProofChunk {
public:
	explicit ProofChunk(duckdb_data_chunk input) : size_(duckdb_data_chunk_get_size(input)) {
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

protected:
	// Whether no row has the same other columns (NULLs equal) as one of the `longest` rows before
	// it that share its first column: `place[row]` is how many rows just before `row` share it.
	// `order` is scratch of the chunk's size.
	template <class Place>
	bool NoneAlikeBack(const std::vector<Place> &place, idx_t longest, std::vector<Order> &order) const {
		for (idx_t back = 1; back <= longest; back++) {
			for (idx_t row = 0; row < size_; row++) {
				order[row] = place[row] >= back ? Order::Equal : Order::Less;
			}
			for (idx_t c = 1; c < keys_.size(); c++) {
				keys_[c].MatchBack(order.data(), size_, back);
			}
			for (idx_t row = back; row < size_; row++) {
				if (order[row] == Order::Equal) {
					return false;
				}
			}
		}
		return true;
	}

	idx_t size_;
	const int64_t *row_ids_;
	uint64_t *row_validity_;
	std::vector<ColumnReader> keys_;
	bool supported_ = true;
	bool text_ = false;
};

} // namespace catalog
} // namespace vesk
