// Fixpoints of linear recursions over one fixed edge relation, computed on the graph instead of
// round by round: the closure of a link relation along edges, and least path values (MIN of a sum
// along the path) over edges with non-negative weights.
//
// Pure C++: no DuckDB API here.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {
namespace datalog {

using KeyPair = std::pair<int64_t, int64_t>;

struct WeightedEdge {
	int64_t from = 0;
	int64_t to = 0;
	double weight = 0;
};

// Keys numbered 0, 1, ... Keys that fill most of a range (entity ids usually do) are numbered by
// their place in it; others through an open-addressing table, since with millions of keys a
// node-based map is the slowest part of a walk.
class KeyIndex {
public:
	static constexpr uint32_t kMissing = UINT32_MAX;

	// Numbers the keys given (repeats allowed).
	explicit KeyIndex(const std::vector<int64_t> &keys);

	uint32_t Find(int64_t key) const;
	int64_t Key(uint32_t id) const {
		return dense_ ? low_ + static_cast<int64_t>(id) : keys_[id];
	}
	// Numbers are below this; in a range, a number may stand for no key given (Find never gives it).
	size_t Size() const {
		return dense_ ? present_.size() : keys_.size();
	}

private:
	struct Slot {
		int64_t key;
		uint32_t id; // kMissing: empty
	};
	size_t Home(int64_t key) const;

	bool dense_ = false;
	int64_t low_ = 0;
	std::vector<bool> present_;
	std::vector<Slot> slots_;
	std::vector<int64_t> keys_;
};

// Text keys numbered 0, 1, ... in the order they are first given, so that a walk over text keys
// runs on the numbers as over integer keys, and writes each number back as its text. The texts lie
// end to end in one buffer and are found through an open-addressing table whose slots hold a
// text's first bytes, so that a key of up to twelve bytes is found without reading the buffer (a
// node-based map costs several times more per key with hundreds of thousands of keys).
class TextCodes {
public:
	TextCodes();
	int64_t Code(std::string_view text) {
		return Insert(text, Hash(text));
	}
	// The codes of many texts at once: the table's memory is fetched for a batch before it is probed.
	void CodeMany(const std::string_view *texts, size_t count, int64_t *codes);
	// Valid until the next text is coded.
	std::string_view Text(int64_t code) const {
		size_t at = static_cast<size_t>(code);
		return std::string_view(bytes_.data() + ends_[at], ends_[at + 1] - ends_[at]);
	}
	size_t Size() const {
		return ends_.size() - 1;
	}

private:
	static constexpr size_t kInlined = 12;
	struct Slot {
		uint32_t code; // kEmpty: empty
		uint32_t tag;  // high bits of the text's hash
		uint32_t length;
		char first[kInlined];
	};
	static constexpr uint32_t kEmpty = UINT32_MAX;
	static uint64_t Hash(std::string_view text);
	int64_t Insert(std::string_view text, uint64_t hash);
	bool Holds(const Slot &slot, std::string_view text, uint32_t tag) const;
	void Grow();

	std::string bytes_;
	// Text i is bytes_[ends_[i], ends_[i + 1]).
	std::vector<size_t> ends_;
	std::vector<uint64_t> hashes_;
	std::vector<Slot> slots_;
};

// Out-edges of every numbered key, in compressed rows; edges given in order of their sources
// build it with sequential writes only.
class Adjacency {
public:
	// `edges` over keys of `index` (every endpoint numbered, fewer than 2^32 edges); the weights are
	// kept when asked for.
	Adjacency(const KeyIndex &index, const std::vector<WeightedEdge> &edges, bool weighted);

	const uint32_t *Begin(uint32_t node) const {
		return targets_.data() + offsets_[node];
	}
	const uint32_t *End(uint32_t node) const {
		return targets_.data() + offsets_[node + 1];
	}
	// Asks the processor to load where the node's out-edges start, ahead of its use.
	void Prefetch(uint32_t node) const {
		__builtin_prefetch(offsets_.data() + node);
	}
	double Weight(const uint32_t *at) const {
		return weights_[at - targets_.data()];
	}

private:
	std::vector<uint32_t> offsets_;
	std::vector<uint32_t> targets_;
	std::vector<double> weights_;
};

// The least relation R holding every row of `base` such that (s, t) in R, `extends`(s) and an edge
// t -> u give (s, u) in R. Calls `emit` once for each row of R that is not in `base` (on the
// caller's thread; the walks run on up to `threads` threads, at least one).
void ExtendAlongEdges(std::vector<KeyPair> base, const std::vector<WeightedEdge> &edges, size_t threads,
                      const std::function<bool(int64_t)> &extends, const std::function<void(int64_t, int64_t)> &emit);

// The same least relation where the base rows are the edges themselves from the sources that
// `keeps` (each such edge once, however often it is given): calls `emit` once for each row of R,
// the base rows included, in no particular order. Reads the edges once, where ExtendAlongEdges
// would need them copied and sorted as base rows too.
void ExtendEdges(const std::vector<WeightedEdge> &edges, size_t threads, const std::function<bool(int64_t)> &keeps,
                 const std::function<bool(int64_t)> &extends, const std::function<void(int64_t, int64_t)> &emit);

// The least values V with V(k) <= base(k) and V(u) <= V(t) + w for every edge t -> u of weight w,
// over the keys reached from `base`, by Dijkstra's algorithm. Every weight must be finite and not
// negative (not -0.0 either) and no base value NaN; the caller checks. A value adds its weights in
// path order, as V(t) + w, so each equals the smallest such sum over the paths exactly. With
// `drop_infinity`, a value that reaches +infinity is no value (and goes no further).
std::vector<std::pair<int64_t, double>> LeastPathValues(const std::vector<std::pair<int64_t, double>> &base,
                                                        const std::vector<WeightedEdge> &edges, bool drop_infinity);

} // namespace datalog
} // namespace vesk
