// Compact storage of a Boolean view's rows: every value is interned once per view (a 32-bit id,
// 0 for NULL) and a relation keeps its rows as fixed-width arrays of ids in blocks, found by an
// open-addressing hash table, with per-column indexes chained through the rows themselves. A row
// of two columns costs about 30 bytes where a tree of vectors of texts cost about 175.
//
// Pure C++: no DuckDB API here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace ivm {

using ValueId = uint32_t;
constexpr ValueId kNullId = 0;

// The texts of one view's values, each kept once: the texts in blocks that never move, an entry
// (where, how long) per id, and an open-addressing table of ids by text.
class ValuePool {
public:
	ValueId Intern(std::string_view text);
	// The id of `text`, or kAbsent when the pool never saw it.
	ValueId Find(std::string_view text) const;
	std::string_view Text(ValueId id) const {
		return texts_[id - 1];
	}
	size_t Size() const {
		return texts_.size();
	}
	size_t Bytes() const;
	// Each id's place in the order of the texts (kNullId first): rows compared by ranks compare as
	// their texts do.
	std::vector<uint32_t> Ranks() const;

	static constexpr ValueId kAbsent = UINT32_MAX;

private:
	size_t SlotOf(std::string_view text) const;
	void Rehash(size_t count);

	std::vector<std::unique_ptr<char[]>> blocks_;
	size_t block_used_ = 0, block_size_ = 0, block_bytes_ = 0;
	std::vector<std::string_view> texts_;
	std::vector<ValueId> slots_; // 0 empty
};

// A copy of a Boolean view's rows for a reader: `ids` holds the rows (the view's width each), id i
// the text at texts[starts[i - 1]] (NUL-terminated), 0 NULL.
struct ViewSnapshot {
	std::vector<ValueId> ids;
	std::string texts;
	std::vector<size_t> starts;
	const char *Text(ValueId id) const {
		return texts.data() + starts[id - 1];
	}
	size_t Size(ValueId id) const {
		return starts[id] - starts[id - 1] - 1;
	}
};

// A set of fixed-width rows of ids. Rows live in blocks that never move, so a row's address stays
// valid until it is erased; an erased row's place is reused.
class RowSet {
public:
	explicit RowSet(size_t width = 0) : width_(width) {
	}
	size_t Width() const {
		return width_;
	}
	size_t Size() const {
		return live_;
	}
	// The row's index and whether it is new.
	std::pair<uint32_t, bool> Insert(const ValueId *row);
	// The index of the row, or kNone.
	uint32_t Find(const ValueId *row) const;
	// Erases the row at `index`; needs no memory.
	void EraseAt(uint32_t index);
	void Clear();
	const ValueId *At(uint32_t index) const {
		return blocks_[index >> kBlockShift].get() + static_cast<size_t>(index & kBlockMask) * width_;
	}
	bool Live(uint32_t index) const {
		return index < capacity_ && (alive_[index >> 6] >> (index & 63) & 1) != 0;
	}
	// Rows ever placed (live or erased): indexes run below this.
	uint32_t Extent() const {
		return extent_;
	}
	template <class F>
	void ForEach(F &&visit) const {
		for (uint32_t index = 0; index < extent_; index++) {
			if (Live(index)) {
				visit(index, At(index));
			}
		}
	}
	size_t Bytes() const;

	static constexpr uint32_t kNone = UINT32_MAX;
	static constexpr uint32_t kBlockShift = 14;
	static constexpr uint32_t kBlockMask = (1u << kBlockShift) - 1;

private:
	ValueId *Cells(uint32_t index) {
		return blocks_[index >> kBlockShift].get() + static_cast<size_t>(index & kBlockMask) * width_;
	}
	size_t Hash(const ValueId *row) const;
	bool Same(const ValueId *a, const ValueId *b) const;
	void Grow();
	void Rehash(size_t slots);

	size_t width_;
	std::vector<std::unique_ptr<ValueId[]>> blocks_;
	std::vector<uint64_t> alive_;
	uint32_t capacity_ = 0; // rows the blocks hold
	uint32_t extent_ = 0;   // rows ever placed
	uint32_t free_ = kNone; // erased rows, chained through their first cell
	size_t live_ = 0;
	size_t tombs_ = 0;
	// Row index + 1; 0 empty, kTomb an erased row's slot.
	std::vector<uint32_t> slots_;
	static constexpr uint32_t kTomb = UINT32_MAX;
};

// A relation of a Boolean view: its rows, indexes on the columns joins probe (built on first use),
// and, once asked, the changes noted since they were last taken.
class CompactRelation {
public:
	explicit CompactRelation(size_t width = 0) : rows_(width), notes_(width) {
	}
	size_t Width() const {
		return rows_.Width();
	}
	size_t Size() const {
		return rows_.Size();
	}
	// False when the row was there already.
	bool Insert(const ValueId *row);
	// False when the row was not there.
	bool Erase(const ValueId *row);
	// Erases the row at `index`, which is live; needs no memory unless changes are noted.
	void EraseAt(uint32_t index);
	// A copy of a base table counts the table rows each of its rows stands for (rows agreeing on
	// every column the copy keeps). One more of them: the row's index and whether it is new.
	std::pair<uint32_t, bool> Hold(const ValueId *row);
	// One fewer of them for the live row at `index`: true when it was the last, for the caller to
	// take the row away (EraseAt); needs no memory.
	bool Release(uint32_t index);
	// How many table rows the live row at `index` stands for.
	uint32_t Holders(uint32_t index) const {
		return 1 + (index < extra_holders_.size() ? extra_holders_[index] : 0);
	}
	bool Contains(const ValueId *row) const {
		return rows_.Find(row) != RowSet::kNone;
	}
	uint32_t Find(const ValueId *row) const {
		return rows_.Find(row);
	}
	const RowSet &Rows() const {
		return rows_;
	}
	// Visits the rows whose `column` holds `value` (not NULL); the relation must not change meanwhile.
	template <class F>
	void Lookup(size_t column, ValueId value, F &&visit) const {
		if (rows_.Size() == 0) {
			return; // no index is built on an empty relation
		}
		const Index &index = IndexOn(column);
		uint32_t row = index.Head(value);
		while (row != RowSet::kNone) {
			uint32_t next = index.next[row];
			visit(rows_.At(row));
			row = next;
		}
	}
	void RecordChanges();
	bool RecordsChanges() const {
		return recording_;
	}
	// The rows noted, each with +1 (gained) or -1 (lost); the notes start empty again.
	std::vector<std::pair<std::vector<ValueId>, int>> TakeChanges();
	size_t ChangeCount() const {
		return notes_.Size();
	}
	size_t Bytes() const;

private:
	struct Index {
		size_t column = 0;
		// Open addressing, value id -> first row (kNone once its rows are gone); 0 keys are empty.
		std::vector<std::pair<ValueId, uint32_t>> heads;
		size_t used = 0;
		std::vector<uint32_t> next, prev;
		uint32_t Head(ValueId value) const;
		uint32_t &HeadSlot(ValueId value);
		void Link(uint32_t row, ValueId value);
		void Unlink(uint32_t row, ValueId value);
		size_t Bytes() const {
			return heads.capacity() * sizeof(heads[0]) + (next.capacity() + prev.capacity()) * sizeof(uint32_t);
		}
	};
	const Index &IndexOn(size_t column) const;
	void Note(const ValueId *row, int change);

	RowSet rows_;
	mutable std::vector<Index> indexes_;
	bool recording_ = false;
	RowSet notes_;
	std::vector<int8_t> signs_;
	// Per row, the table rows it stands for beyond the first; empty until a second one comes, and
	// rows past its end stand for one.
	std::vector<uint32_t> extra_holders_;
};

} // namespace ivm
} // namespace vesk
