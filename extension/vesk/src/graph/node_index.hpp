// The nodes of a graph in key-text order and the lookup from a node key to its index. Keys come
// as text, or as whole numbers when the key columns are integers (then no text is built per
// edge end). Standalone C++17, no DuckDB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace graph {

constexpr uint32_t kNoNode = UINT32_MAX;

class NodeIndex {
public:
	// Text keys; duplicates are dropped and the rest sorted.
	static NodeIndex FromText(std::vector<std::string> keys);
	// Whole-number keys; duplicates are dropped and the rest sorted by their decimal text, so a
	// graph has the same node order whichever way its keys were read.
	static NodeIndex FromIntegers(std::vector<int64_t> keys);

	uint32_t Size() const {
		return static_cast<uint32_t>(keys_.size());
	}
	bool IntegerKeys() const {
		return integer_keys_;
	}
	// The key text of each node, in node order.
	const std::vector<std::string> &Keys() const {
		return keys_;
	}
	// The node of a key given as text, or kNoNode. With whole-number keys only the canonical
	// decimal text of a key finds it ("7", not "07" or "+7"), as comparing texts would.
	uint32_t Find(std::string_view text) const;
	// The node of a whole-number key, or kNoNode (always kNoNode for text keys).
	uint32_t FindInteger(int64_t key) const;
	// The nodes of many keys at once (kNoNode for a key of no node): the table's memory is
	// fetched for a whole batch before it is probed, which is several times faster than one
	// key after another on a large graph.
	void FindMany(const std::string_view *texts, size_t count, uint32_t *nodes) const;
	void FindManyIntegers(const int64_t *keys, size_t count, uint32_t *nodes) const;
	// Which nodes the keys name (keys of no node are passed over).
	std::vector<bool> Mask(const std::vector<std::string> &keys) const;

private:
	struct TextSlot {
		uint32_t node;
		uint32_t tag; // high bits of the key's hash: most mismatches are told without the key
	};
	struct IntegerSlot {
		int64_t key;
		uint32_t node;
	};
	void BuildSlots(const std::vector<int64_t> &integers);
	uint32_t Probe(std::string_view text, uint64_t hash) const;
	uint32_t ProbeInteger(int64_t key, uint64_t hash) const;

	bool integer_keys_ = false;
	std::vector<std::string> keys_;
	// Open addressing (linear probing, power-of-two size); kNoNode marks an empty slot.
	std::vector<TextSlot> text_slots_;
	std::vector<IntegerSlot> integer_slots_;
	uint64_t mask_ = 0;
};

// The whole number a text writes in canonical decimal form (optional '-', no leading zeros,
// not "-0"), or false.
bool ParseCanonicalInteger(std::string_view text, int64_t *value);

} // namespace graph
} // namespace vesk
