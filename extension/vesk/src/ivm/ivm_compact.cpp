/*
 * Stores a view's rows as small ids: the pool turns each text into an id, a set keeps one copy of
 * each row of ids at a fixed index, and the relation ties column indexes, change notes and holder
 * counts to that index. The hash tables have a power of two slots, so a mask cuts a hash to a
 * slot, and a probe steps on by one until it meets its key or an empty slot. They grow before they
 * fill, or a probe for a missing key would not end. Inserting places the row before linking it
 * into the indexes; erasing unlinks first, because that reads the row's cells.
 */
#include "ivm/ivm_compact.hpp"

#include "ivm/ivm_views.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vesk {
namespace ivm {

namespace {

// Texts go into blocks of this many bytes (a longer text into a block of its own).
constexpr size_t kTextBlockBytes = 1 << 16;

// Folds high bits into the low ones, as a slot is taken from the low bits alone: with 16 slots the
// mask keeps just four of them.
inline size_t Mix(size_t hash) {
	hash ^= hash >> 33;
	hash *= 0xff51afd7ed558ccdULL;
	hash ^= hash >> 33;
	return hash;
}

size_t HashText(std::string_view text) {
	size_t hash = 1469598103934665603ULL;
	// Read as unsigned, so a text hashes alike whether or not the platform's char is signed.
	for (unsigned char c : text) {
		hash = (hash ^ c) * 1099511628211ULL;
	}
	return Mix(hash);
}

[[noreturn]] void TooManyRows() {
	throw ViewError("a view's relation holds 4 billion rows, the most it can hold");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ValuePool

size_t ValuePool::SlotOf(std::string_view text) const {
	// Needs a table with slots, which the callers see to: with none, the mask would wrap round to
	// all ones. The result is the slot holding the text, or the empty slot where it belongs.
	size_t mask = slots_.size() - 1;
	size_t slot = HashText(text) & mask;
	while (slots_[slot] != 0 && texts_[slots_[slot] - 1] != text) {
		slot = (slot + 1) & mask;
	}
	return slot;
}

void ValuePool::Rehash(size_t count) {
	std::vector<ValueId> slots(count, 0);
	slots_.swap(slots);
	// The ids stay as they were and only their slots change, so ids already stored in rows remain
	// valid.
	for (ValueId id = 1; id <= texts_.size(); id++) {
		slots_[SlotOf(texts_[id - 1])] = id;
	}
}

ValueId ValuePool::Intern(std::string_view text) {
	if (!slots_.empty()) {
		ValueId held = slots_[SlotOf(text)];
		if (held != 0) {
			return held;
		}
	}
	// The last id given out is UINT32_MAX - 1, which keeps kAbsent from ever naming a text.
	if (texts_.size() >= kAbsent - 1) {
		throw ViewError("a view holds 4 billion distinct values, the most it can hold");
	}
	// Keeps the table at most half full: 16 slots take 8 texts, and the ninth (9 * 2 > 16) doubles
	// them to 32. The slot is looked up again below, since growing moves the ids.
	if ((texts_.size() + 1) * 2 > slots_.size()) {
		Rehash(std::max<size_t>(16, slots_.size() * 2));
	}
	if (block_used_ + text.size() > block_size_) {
		size_t size = std::max(kTextBlockBytes, text.size());
		blocks_.emplace_back(new char[size]);
		block_used_ = 0;
		block_size_ = size;
		block_bytes_ += size;
	}
	char *place = blocks_.back().get() + block_used_;
	if (!text.empty()) {
		std::memcpy(place, text.data(), text.size());
	}
	block_used_ += text.size();
	// The entry goes in before the id is taken, so the first text gets id 1 and 0 stays free for
	// NULL and for empty slots.
	texts_.emplace_back(place, text.size());
	ValueId id = static_cast<ValueId>(texts_.size());
	slots_[SlotOf(text)] = id;
	return id;
}

ValueId ValuePool::Find(std::string_view text) const {
	if (slots_.empty()) {
		return kAbsent;
	}
	ValueId held = slots_[SlotOf(text)];
	return held == 0 ? kAbsent : held;
}

size_t ValuePool::Bytes() const {
	return block_bytes_ + texts_.capacity() * sizeof(std::string_view) + slots_.capacity() * sizeof(ValueId) +
	       blocks_.capacity() * sizeof(blocks_[0]);
}

std::vector<uint32_t> ValuePool::Ranks() const {
	std::vector<uint32_t> order(texts_.size());
	std::iota(order.begin(), order.end(), 0);
	std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts_[a] < texts_[b]; });
	std::vector<uint32_t> ranks(texts_.size() + 1, 0);
	for (size_t place = 0; place < order.size(); place++) {
		// Texts "b" (id 1) and "a" (id 2) sort to the order 1, 0, which gives the ranks 0, 2, 1:
		// NULL first, then "a", then "b".
		ranks[order[place] + 1] = static_cast<uint32_t>(place + 1);
	}
	return ranks;
}

// ---------------------------------------------------------------------------------------------
// RowSet

size_t RowSet::Hash(const ValueId *row) const {
	size_t hash = 0x9e3779b97f4a7c15ULL;
	for (size_t i = 0; i < width_; i++) {
		// Each step feeds on the hash so far, so (1, 2) and (2, 1) hash differently as a rule.
		hash = Mix(hash ^ (row[i] + 0x9e3779b9u + (hash << 6)));
	}
	return hash;
}

bool RowSet::Same(const ValueId *a, const ValueId *b) const {
	return std::memcmp(a, b, width_ * sizeof(ValueId)) == 0;
}

uint32_t RowSet::Find(const ValueId *row) const {
	if (slots_.empty()) {
		return kNone;
	}
	size_t mask = slots_.size() - 1;
	for (size_t slot = Hash(row) & mask;; slot = (slot + 1) & mask) {
		uint32_t held = slots_[slot];
		if (held == 0) {
			return kNone;
		}
		// An erased row's mark is stepped over, not taken as the end: a row placed after a
		// collision may lie beyond it.
		if (held != kTomb && Same(At(held - 1), row)) {
			return held - 1;
		}
	}
}

void RowSet::Rehash(size_t count) {
	std::vector<uint32_t> slots(count, 0);
	size_t mask = count - 1;
	// Rows keep their index and marks of erased rows are dropped, which is why a rehash to the
	// same size can still free slots.
	for (uint32_t held : slots_) {
		if (held == 0 || held == kTomb) {
			continue;
		}
		size_t slot = Hash(At(held - 1)) & mask;
		while (slots[slot] != 0) {
			slot = (slot + 1) & mask;
		}
		slots[slot] = held;
	}
	slots_.swap(slots);
	tombs_ = 0;
}

void RowSet::Grow() {
	// Stops while each index is still below kNone and each index + 1 below kTomb, so neither
	// marker can be mistaken for a row.
	if (capacity_ >= kNone - (kBlockMask + 1)) {
		TooManyRows();
	}
	blocks_.emplace_back(new ValueId[static_cast<size_t>(kBlockMask + 1) * std::max<size_t>(width_, 1)]);
	capacity_ += kBlockMask + 1;
	// A block holds 16,384 rows, exactly 256 words of live bits, so the division leaves no
	// remainder.
	alive_.resize(capacity_ / 64, 0);
}

std::pair<uint32_t, bool> RowSet::Insert(const ValueId *row) {
	uint32_t found = Find(row);
	if (found != kNone) {
		return {found, false};
	}
	// At most 3/4 of the slots in use (rows and the erased ones' marks).
	if ((live_ + tombs_ + 1) * 4 > slots_.size() * 3) {
		size_t count = std::max<size_t>(16, slots_.size());
		// With 12 live rows in 16 slots the count doubles to 32; with 3 live rows and 9 marks it
		// stays 16, and the rehash just clears the marks.
		while ((live_ + 1) * 2 > count) {
			count *= 2;
		}
		Rehash(count);
	}
	uint32_t index;
	if (free_ != kNone) {
		index = free_;
		// The next free place is read from the first cell before the new row overwrites it.
		free_ = Cells(index)[0];
	} else {
		if (extent_ == capacity_) {
			Grow();
		}
		index = extent_++;
	}
	if (width_ > 0) {
		std::memcpy(Cells(index), row, width_ * sizeof(ValueId));
	}
	alive_[index >> 6] |= uint64_t(1) << (index & 63);
	size_t mask = slots_.size() - 1;
	size_t slot = Hash(row) & mask;
	// The first mark or empty slot will do, because Find has already shown that the row is not
	// further along.
	while (slots_[slot] != 0 && slots_[slot] != kTomb) {
		slot = (slot + 1) & mask;
	}
	if (slots_[slot] == kTomb) {
		tombs_--;
	}
	slots_[slot] = index + 1;
	live_++;
	return {index, true};
}

void RowSet::EraseAt(uint32_t index) {
	size_t mask = slots_.size() - 1;
	// The row must be live with its cells untouched: they give the hash that leads to its slot,
	// and the search ends only on finding it.
	for (size_t slot = Hash(At(index)) & mask;; slot = (slot + 1) & mask) {
		if (slots_[slot] == index + 1) {
			slots_[slot] = kTomb;
			break;
		}
	}
	tombs_++;
	live_--;
	alive_[index >> 6] &= ~(uint64_t(1) << (index & 63));
	if (width_ > 0) {
		// Overwrites the first cell, so this comes after the hash above, and nobody may read the
		// row from here on.
		Cells(index)[0] = free_;
		free_ = index;
	}
}

void RowSet::Clear() {
	// Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
	std::vector<std::unique_ptr<ValueId[]>>().swap(blocks_);
	std::vector<uint64_t>().swap(alive_);
	std::vector<uint32_t>().swap(slots_);
	capacity_ = extent_ = 0;
	free_ = kNone;
	live_ = tombs_ = 0;
}

size_t RowSet::Bytes() const {
	return static_cast<size_t>(capacity_) * std::max<size_t>(width_, 1) * sizeof(ValueId) +
	       alive_.capacity() * sizeof(uint64_t) + slots_.capacity() * sizeof(uint32_t) +
	       blocks_.capacity() * sizeof(blocks_[0]);
}

// ---------------------------------------------------------------------------------------------
// CompactRelation

uint32_t CompactRelation::Index::Head(ValueId value) const {
	if (heads.empty()) {
		return RowSet::kNone;
	}
	size_t mask = heads.size() - 1;
	for (size_t slot = Mix(value) & mask;; slot = (slot + 1) & mask) {
		if (heads[slot].first == value) {
			return heads[slot].second;
		}
		if (heads[slot].first == kNullId) {
			return RowSet::kNone;
		}
	}
}

// Finds or adds the value's entry. The reference holds only until the next call, which may move
// the table. The value must not be kNullId, the mark of an empty entry.
uint32_t &CompactRelation::Index::HeadSlot(ValueId value) {
	if ((used + 1) * 2 > heads.size()) {
		std::vector<std::pair<ValueId, uint32_t>> grown(std::max<size_t>(16, heads.size() * 2), {kNullId, 0});
		size_t mask = grown.size() - 1;
		for (const auto &entry : heads) {
			if (entry.first == kNullId) {
				continue;
			}
			size_t slot = Mix(entry.first) & mask;
			while (grown[slot].first != kNullId) {
				slot = (slot + 1) & mask;
			}
			grown[slot] = entry;
		}
		heads.swap(grown);
	}
	size_t mask = heads.size() - 1;
	size_t slot = Mix(value) & mask;
	while (heads[slot].first != kNullId && heads[slot].first != value) {
		slot = (slot + 1) & mask;
	}
	if (heads[slot].first == kNullId) {
		heads[slot] = {value, RowSet::kNone};
		used++;
	}
	return heads[slot].second;
}

void CompactRelation::Index::Link(uint32_t row, ValueId value) {
	if (next.size() <= row) {
		// Grows by half at least, so rows linked one by one do not each cause a resize: from 100
		// entries, row 100 leads to 150.
		size_t size = std::max<size_t>(row + 1, next.size() + next.size() / 2);
		next.resize(size, RowSet::kNone);
		prev.resize(size, RowSet::kNone);
	}
	uint32_t &head = HeadSlot(value);
	next[row] = head;
	prev[row] = RowSet::kNone;
	if (head != RowSet::kNone) {
		prev[head] = row;
	}
	// The newest row leads its chain, so rows linked after the index was built come before the
	// older ones.
	head = row;
}

// The value must be the one the row was linked under. The row's own links are left stale until
// Link sets them again.
void CompactRelation::Index::Unlink(uint32_t row, ValueId value) {
	uint32_t before = prev[row];
	uint32_t after = next[row];
	if (before != RowSet::kNone) {
		next[before] = after;
	} else {
		// The head's slot exists: the row was linked under it. Looked up without growing the table.
		size_t mask = heads.size() - 1;
		size_t slot = Mix(value) & mask;
		while (heads[slot].first != value) {
			slot = (slot + 1) & mask;
		}
		// The entry stays with kNone when its last row goes; emptying it would cut off values that
		// were probed past it.
		heads[slot].second = after;
	}
	if (after != RowSet::kNone) {
		prev[after] = before;
	}
}

const CompactRelation::Index &CompactRelation::IndexOn(size_t column) const {
	for (const Index &index : indexes_) {
		if (index.column == column) {
			return index;
		}
	}
	// Adding an index can move the others in memory, so a reference obtained earlier must not be
	// used after another column's first lookup.
	indexes_.emplace_back();
	Index &index = indexes_.back();
	index.column = column;
	index.next.assign(rows_.Extent(), RowSet::kNone);
	index.prev.assign(rows_.Extent(), RowSet::kNone);
	// Linked from the last row to the first, so each chain runs in the rows' order.
	for (uint32_t row = rows_.Extent(); row-- > 0;) {
		if (rows_.Live(row) && rows_.At(row)[column] != kNullId) {
			index.Link(row, rows_.At(row)[column]);
		}
	}
	return index;
}

bool CompactRelation::Insert(const ValueId *row) {
	auto inserted = rows_.Insert(row);
	if (!inserted.second) {
		return false;
	}
	for (Index &index : indexes_) {
		ValueId value = row[index.column];
		if (value != kNullId) {
			index.Link(inserted.first, value);
		}
	}
	if (recording_) {
		Note(row, 1);
	}
	return true;
}

void CompactRelation::EraseAt(uint32_t at) {
	if (at < extra_holders_.size()) {
		extra_holders_[at] = 0; // the place may be reused by another row
	}
	const ValueId *row = rows_.At(at);
	if (recording_) {
		// Noted while the row is still whole, and before the unlinking, since noting may need
		// memory and can throw.
		Note(row, -1);
	}
	for (Index &index : indexes_) {
		ValueId value = row[index.column];
		if (value != kNullId) {
			index.Unlink(at, value);
		}
	}
	rows_.EraseAt(at);
}

// Takes the row away whatever its holder count; Release is the way to give up one holder.
bool CompactRelation::Erase(const ValueId *row) {
	uint32_t at = rows_.Find(row);
	if (at == RowSet::kNone) {
		return false;
	}
	EraseAt(at);
	return true;
}

// Three calls for one row insert it, then count 1 and 2 extra, so Holders gives 3. Release then
// answers false twice and true the third time, leaving the row in place for the caller to erase.
std::pair<uint32_t, bool> CompactRelation::Hold(const ValueId *row) {
	uint32_t at = rows_.Find(row);
	if (at == RowSet::kNone) {
		Insert(row);
		return {rows_.Find(row), true};
	}
	if (extra_holders_.size() <= at) {
		extra_holders_.resize(std::max<size_t>(rows_.Extent(), at + 1), 0);
	}
	// The limit leaves room for the 1 that Holders adds, so its sum cannot overflow.
	if (extra_holders_[at] == UINT32_MAX - 1) {
		throw ViewError("a row of a view's copy of a table stands for 4 billion rows, the most it can count");
	}
	extra_holders_[at]++;
	return {at, false};
}

bool CompactRelation::Release(uint32_t at) {
	if (at < extra_holders_.size() && extra_holders_[at] > 0) {
		extra_holders_[at]--;
		return false;
	}
	return true;
}

// Called only when a row really came or went, so a row's changes alternate and a second one always
// undoes the noted one.
void CompactRelation::Note(const ValueId *row, int change) {
	uint32_t noted = notes_.Find(row);
	if (noted != RowSet::kNone) {
		// The opposite change was noted: together they change nothing.
		notes_.EraseAt(noted);
		return;
	}
	uint32_t at = notes_.Insert(row).first;
	if (signs_.size() <= at) {
		signs_.resize(std::max<size_t>(at + 1, signs_.size() + signs_.size() / 2), 0);
	}
	// Kept at the row's index in the notes; a reused place simply gets its sign overwritten.
	signs_[at] = static_cast<int8_t>(change);
}

// Calling this again drops the notes not yet taken.
void CompactRelation::RecordChanges() {
	recording_ = true;
	notes_.Clear();
	std::vector<int8_t>().swap(signs_);
}

std::vector<std::pair<std::vector<ValueId>, int>> CompactRelation::TakeChanges() {
	std::vector<std::pair<std::vector<ValueId>, int>> taken;
	taken.reserve(notes_.Size());
	// Rows come out by their place in the notes, not in the order they changed. They are copied
	// because the notes are cleared next.
	notes_.ForEach([&](uint32_t at, const ValueId *row) {
		taken.emplace_back(std::vector<ValueId>(row, row + notes_.Width()), signs_[at]);
	});
	notes_.Clear();
	std::vector<int8_t>().swap(signs_);
	return taken;
}

size_t CompactRelation::Bytes() const {
	size_t bytes = rows_.Bytes() + notes_.Bytes() + signs_.capacity() + extra_holders_.capacity() * sizeof(uint32_t);
	for (const Index &index : indexes_) {
		bytes += index.Bytes();
	}
	return bytes;
}

} // namespace ivm
} // namespace vesk
