// Node values of the walked edges, numbered densely so that the walk runs over flat arrays.
//
// The walk takes its edges as the raw end values of the edge relation: integers of any width
// (read as 64-bit values) or byte strings (texts, and other values by their fixed-width bytes).
// Equal values are one node; nodes are numbered 0..count-1 in the order of their values (integers
// by value, byte strings by their bytes), so that the numbering, and with it the order in which the
// walk takes the edges of a node, does not depend on the order of the rows.
//
// Pure logic: no DuckDB API here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk {
namespace paths {

struct NodeNumbers {
	// Per entry, its node number, or -1 for an entry that holds no value (NULL).
	std::vector<int32_t> ids;
	// Per node, the position of the first entry that holds it.
	std::vector<int64_t> first;

	int32_t Count() const {
		return static_cast<int32_t>(first.size());
	}
};

// `present[i]` is false for an entry without a value; its value is then ignored.
NodeNumbers NumberIntegers(const std::vector<int64_t> &values, const std::vector<uint8_t> &present);
NodeNumbers NumberByteStrings(const std::vector<std::string_view> &values, const std::vector<uint8_t> &present);

} // namespace paths
} // namespace vesk
