// Numbering of node values. Integers whose values lie close together index a flat array by value
// (ids of a table are usually dense); other integers and byte strings go through a hash table, and
// their distinct values are then sorted to give the numbers their value order.
#include "paths/node_numbering.hpp"

#include "paths/rpq_walk.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace vesk {
namespace paths {

namespace {

// Fills `first` from `ids`: the first position of each node.
void FirstPositions(NodeNumbers &numbers, int32_t count) {
	numbers.first.assign(static_cast<size_t>(count), -1);
	for (size_t i = 0; i < numbers.ids.size(); i++) {
		int32_t id = numbers.ids[i];
		if (id >= 0 && numbers.first[id] < 0) {
			numbers.first[id] = static_cast<int64_t>(i);
		}
	}
}

void CheckCount(size_t count) {
	if (count > static_cast<size_t>(INT32_MAX)) {
		throw WalkError("vesk_rpq_walk: more than 2^31 - 1 distinct node values");
	}
}

// Renumbers provisional ids (order of first appearance) so that they follow the order of the
// distinct values.
template <class Value>
void SortNumbers(NodeNumbers &numbers, const std::vector<Value> &distinct) {
	std::vector<int32_t> order(distinct.size());
	std::iota(order.begin(), order.end(), 0);
	std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return distinct[a] < distinct[b]; });
	std::vector<int32_t> rank(distinct.size());
	for (size_t r = 0; r < order.size(); r++) {
		rank[order[r]] = static_cast<int32_t>(r);
	}
	for (auto &id : numbers.ids) {
		if (id >= 0) {
			id = rank[id];
		}
	}
	FirstPositions(numbers, static_cast<int32_t>(distinct.size()));
}

template <class Value, class Hash>
NodeNumbers NumberByHash(const std::vector<Value> &values, const std::vector<uint8_t> &present) {
	NodeNumbers numbers;
	numbers.ids.assign(values.size(), -1);
	std::unordered_map<Value, int32_t, Hash> seen;
	std::vector<Value> distinct;
	for (size_t i = 0; i < values.size(); i++) {
		if (!present[i]) {
			continue;
		}
		auto inserted = seen.emplace(values[i], static_cast<int32_t>(distinct.size()));
		if (inserted.second) {
			distinct.push_back(values[i]);
		}
		numbers.ids[i] = inserted.first->second;
	}
	CheckCount(distinct.size());
	SortNumbers(numbers, distinct);
	return numbers;
}

struct MixHash {
	size_t operator()(int64_t v) const {
		uint64_t x = static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ULL;
		return static_cast<size_t>(x ^ (x >> 29));
	}
};

} // namespace

NodeNumbers NumberIntegers(const std::vector<int64_t> &values, const std::vector<uint8_t> &present) {
	CheckCount(values.size()); // first positions are held in 32 bits
	bool any = false;
	int64_t low = 0, high = 0;
	for (size_t i = 0; i < values.size(); i++) {
		if (present[i]) {
			low = any ? std::min(low, values[i]) : values[i];
			high = any ? std::max(high, values[i]) : values[i];
			any = true;
		}
	}
	uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
	if (span > 4 * static_cast<uint64_t>(values.size()) + 1024) {
		return NumberByHash<int64_t, MixHash>(values, present);
	}
	// Close together: mark the values present in an array indexed by value, number the marks in
	// order, and read each entry's number back. A value's number and first position sit side by
	// side, so that each entry touches one place of the array.
	NodeNumbers numbers;
	numbers.ids.assign(values.size(), -1);
	if (!any) {
		return numbers;
	}
	struct Cell {
		int32_t id;
		int32_t first;
	};
	std::vector<Cell> cells(static_cast<size_t>(span) + 1, Cell {-1, -1});
	for (size_t i = 0; i < values.size(); i++) {
		if (present[i]) {
			cells[static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(low)].id = 0;
		}
	}
	size_t count = 0;
	for (auto &cell : cells) {
		if (cell.id == 0) {
			cell.id = static_cast<int32_t>(count++);
		}
	}
	CheckCount(count);
	for (size_t i = 0; i < values.size(); i++) {
		if (present[i]) {
			Cell &cell = cells[static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(low)];
			numbers.ids[i] = cell.id;
			if (cell.first < 0) {
				cell.first = static_cast<int32_t>(i);
			}
		}
	}
	numbers.first.resize(count);
	for (auto &cell : cells) {
		if (cell.id >= 0) {
			numbers.first[cell.id] = cell.first;
		}
	}
	return numbers;
}

NodeNumbers NumberByteStrings(const std::vector<std::string_view> &values, const std::vector<uint8_t> &present) {
	return NumberByHash<std::string_view, std::hash<std::string_view>>(values, present);
}

} // namespace paths
} // namespace vesk
