/*
 * Turns a set of node keys into dense node numbers and answers which number a key has. The two
 * factories sort and deduplicate the keys, so a node's number is its position in text order, then
 * call BuildSlots to fill one hash table, for text or for integers. Lookups need that table: they
 * hash the key, start at the slot given by the hash's low bits and walk forward until the key or
 * an empty slot turns up. The batch forms give the same answers as single lookups, with
 * prefetching where they probe the table directly.
 */
#include "node_index.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

namespace vesk {
namespace graph {
namespace {

uint64_t MixInteger(int64_t key) {
	// The splitmix64 finaliser: spreads nearby keys over the whole table.
	uint64_t x = static_cast<uint64_t>(key);
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

uint64_t MixText(std::string_view text) {
	return static_cast<uint64_t>(std::hash<std::string_view>()(text));
}

} // namespace

// On false, *value is left unwritten, so callers must test the result first.
bool ParseCanonicalInteger(std::string_view text, int64_t *value) {
	size_t i = 0;
	bool negative = !text.empty() && text[0] == '-';
	if (negative) {
		i = 1;
	}
	// Rejects "" and "-", where no digit follows, as well as "07" and "-0"; a lone "0" passes.
	if (i == text.size() || (text[i] == '0' && (text.size() > i + 1 || negative))) {
		return false;
	}
	uint64_t magnitude = 0;
	// The negative range reaches one further, so "-9223372036854775808" still parses.
	const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
	                                : uint64_t(std::numeric_limits<int64_t>::max());
	for (; i < text.size(); i++) {
		char c = text[i];
		if (c < '0' || c > '9') {
			return false;
		}
		uint64_t digit = static_cast<uint64_t>(c - '0');
		// Tests before multiplying, so magnitude never wraps. With the positive limit and
		// magnitude 922337203685477580, a next digit of 7 is accepted, but 8 lowers the quotient
		// to 922337203685477579 and is refused.
		if (magnitude > (limit - digit) / 10) {
			return false;
		}
		magnitude = magnitude * 10 + digit;
	}
	*value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
	return true;
}

NodeIndex NodeIndex::FromText(std::vector<std::string> keys) {
	std::sort(keys.begin(), keys.end());
	keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
	NodeIndex index;
	index.keys_ = std::move(keys);
	index.BuildSlots({});
	return index;
}

// The numeric sort only serves to drop duplicates; node order comes from sorting the texts. Keys 2
// and 10 become node 0 for "10" and node 1 for "2".
NodeIndex NodeIndex::FromIntegers(std::vector<int64_t> keys) {
	std::sort(keys.begin(), keys.end());
	keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
	std::vector<std::string> texts(keys.size());
	for (size_t i = 0; i < keys.size(); i++) {
		texts[i] = std::to_string(keys[i]);
	}
	std::vector<uint32_t> order(keys.size());
	std::iota(order.begin(), order.end(), 0u);
	std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
	NodeIndex index;
	index.integer_keys_ = true;
	index.keys_.resize(keys.size());
	std::vector<int64_t> integers(keys.size());
	// Texts and integers go through the same permutation, so integers[node] and keys_[node] name
	// the same key when the slots are built.
	for (size_t i = 0; i < order.size(); i++) {
		index.keys_[i] = std::move(texts[order[i]]);
		integers[i] = keys[order[i]];
	}
	index.BuildSlots(integers);
	return index;
}

void NodeIndex::BuildSlots(const std::vector<int64_t> &integers) {
	size_t capacity = 16;
	// Keeps the table at most half full: 8 keys get 16 slots, 9 get 32. The empty slots are what
	// ends a probe for an absent key.
	while (capacity < keys_.size() * 2) {
		capacity *= 2;
	}
	mask_ = capacity - 1;
	if (integer_keys_) {
		integer_slots_.assign(capacity, IntegerSlot {0, kNoNode});
	} else {
		text_slots_.assign(capacity, TextSlot {kNoNode, 0});
	}
	// Keys are already distinct, so insertion looks only for a free slot and never compares keys.
	for (uint32_t node = 0; node < Size(); node++) {
		uint64_t hash = integer_keys_ ? MixInteger(integers[node]) : MixText(keys_[node]);
		uint64_t at = hash & mask_;
		if (integer_keys_) {
			while (integer_slots_[at].node != kNoNode) {
				at = (at + 1) & mask_;
			}
			integer_slots_[at] = {integers[node], node};
		} else {
			while (text_slots_[at].node != kNoNode) {
				at = (at + 1) & mask_;
			}
			text_slots_[at] = {node, static_cast<uint32_t>(hash >> 32)};
		}
	}
}

uint32_t NodeIndex::Probe(std::string_view text, uint64_t hash) const {
	const uint32_t tag = static_cast<uint32_t>(hash >> 32);
	for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
		const TextSlot &slot = text_slots_[at];
		// An empty slot holds kNoNode, so returning its node reports a miss. A tag match alone
		// proves nothing; the text decides.
		if (slot.node == kNoNode || (slot.tag == tag && keys_[slot.node] == text)) {
			return slot.node;
		}
	}
}

uint32_t NodeIndex::ProbeInteger(int64_t key, uint64_t hash) const {
	for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
		const IntegerSlot &slot = integer_slots_[at];
		if (slot.node == kNoNode || slot.key == key) {
			return slot.node;
		}
	}
}

uint32_t NodeIndex::Find(std::string_view text) const {
	if (integer_keys_) {
		int64_t key;
		return ParseCanonicalInteger(text, &key) ? FindInteger(key) : kNoNode;
	}
	return Probe(text, MixText(text));
}

uint32_t NodeIndex::FindInteger(int64_t key) const {
	return integer_keys_ ? ProbeInteger(key, MixInteger(key)) : kNoNode;
}

namespace {
constexpr size_t kBatch = 256;
}

void NodeIndex::FindMany(const std::string_view *texts, size_t count, uint32_t *nodes) const {
	if (integer_keys_) {
		for (size_t i = 0; i < count; i++) {
			nodes[i] = Find(texts[i]);
		}
		return;
	}
	uint64_t hashes[kBatch];
	for (size_t start = 0; start < count; start += kBatch) {
		size_t size = std::min(kBatch, count - start);
		// First every slot of the batch is fetched, then the key each slot names, then the keys
		// are compared: the memory waits overlap instead of adding up.
		for (size_t i = 0; i < size; i++) {
			hashes[i] = MixText(texts[start + i]);
			__builtin_prefetch(&text_slots_[hashes[i] & mask_]);
		}
		for (size_t i = 0; i < size; i++) {
			// This is only the first slot of the probe and may hold another key after a collision.
			// That costs a useful prefetch, not correctness, since Probe walks on from there.
			uint32_t node = text_slots_[hashes[i] & mask_].node;
			if (node != kNoNode) {
				__builtin_prefetch(keys_[node].data());
			}
		}
		for (size_t i = 0; i < size; i++) {
			nodes[start + i] = Probe(texts[start + i], hashes[i]);
		}
	}
}

void NodeIndex::FindManyIntegers(const int64_t *keys, size_t count, uint32_t *nodes) const {
	if (!integer_keys_) {
		std::fill(nodes, nodes + count, kNoNode);
		return;
	}
	uint64_t hashes[kBatch];
	for (size_t start = 0; start < count; start += kBatch) {
		size_t size = std::min(kBatch, count - start);
		for (size_t i = 0; i < size; i++) {
			hashes[i] = MixInteger(keys[start + i]);
			__builtin_prefetch(&integer_slots_[hashes[i] & mask_]);
		}
		// Integer slots hold the key itself, so no second prefetch pass is needed.
		for (size_t i = 0; i < size; i++) {
			nodes[start + i] = ProbeInteger(keys[start + i], hashes[i]);
		}
	}
}

std::vector<bool> NodeIndex::Mask(const std::vector<std::string> &keys) const {
	std::vector<bool> mask(keys_.size(), false);
	for (auto &key : keys) {
		uint32_t node = Find(key);
		if (node != kNoNode) {
			mask[node] = true;
		}
	}
	return mask;
}

} // namespace graph
} // namespace vesk
