#include "datalog/datalog_graph.hpp"

#include "../../../shared/thread_team.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <stdexcept>

namespace vesk {
namespace datalog {

size_t KeyIndex::Home(int64_t key) const {
	// The finalizer of splitmix64: consecutive keys spread over the whole table.
	uint64_t x = static_cast<uint64_t>(key);
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	x ^= x >> 31;
	return static_cast<size_t>(x) & (slots_.size() - 1);
}

KeyIndex::KeyIndex(const std::vector<int64_t> &keys) {
	if (keys.empty()) {
		dense_ = true;
		return;
	}
	auto range = std::minmax_element(keys.begin(), keys.end());
	low_ = *range.first;
	// The span as unsigned: hi - lo of two int64 values always fits.
	uint64_t span = static_cast<uint64_t>(*range.second) - static_cast<uint64_t>(low_);
	if (span < 2 * static_cast<uint64_t>(keys.size()) + 1024 && span < kMissing) {
		dense_ = true;
		present_.assign(span + 1, false);
		for (int64_t key : keys) {
			present_[static_cast<uint64_t>(key) - static_cast<uint64_t>(low_)] = true;
		}
		return;
	}
	size_t capacity = 64;
	while (capacity < 2 * keys.size()) {
		capacity *= 2;
	}
	slots_.assign(capacity, Slot {0, kMissing});
	for (int64_t key : keys) {
		size_t at = Home(key);
		while (slots_[at].id != kMissing && slots_[at].key != key) {
			at = (at + 1) & (slots_.size() - 1);
		}
		if (slots_[at].id == kMissing) {
			if (keys_.size() >= kMissing) {
				throw std::length_error("vesk: too many keys in one graph");
			}
			slots_[at] = Slot {key, static_cast<uint32_t>(keys_.size())};
			keys_.push_back(key);
		}
	}
}

namespace {

// The finalizer of splitmix64: nearby values spread over the whole table.
uint64_t Mix(uint64_t x) {
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

} // namespace

// Eight bytes at a time, each word mixed in after the length: a key of up to eight bytes costs
// one mix.
uint64_t TextCodes::Hash(std::string_view text) {
	uint64_t x = text.size() * 0x9e3779b97f4a7c15ULL;
	size_t at = 0;
	for (; at + 8 <= text.size(); at += 8) {
		uint64_t word;
		std::memcpy(&word, text.data() + at, 8);
		x = Mix(x ^ word);
	}
	uint64_t rest = 0;
	if (at < text.size()) {
		std::memcpy(&rest, text.data() + at, text.size() - at);
	}
	return Mix(x ^ rest);
}

TextCodes::TextCodes() : ends_ {0}, slots_(64, Slot {kEmpty, 0, 0, {}}) {
}

bool TextCodes::Holds(const Slot &slot, std::string_view text, uint32_t tag) const {
	if (slot.tag != tag || slot.length != text.size() ||
	    std::memcmp(slot.first, text.data(), std::min(text.size(), kInlined)) != 0) {
		return false;
	}
	return text.size() <= kInlined || Text(slot.code).substr(kInlined) == text.substr(kInlined);
}

int64_t TextCodes::Insert(std::string_view text, uint64_t hash) {
	uint32_t tag = static_cast<uint32_t>(hash >> 32);
	size_t mask = slots_.size() - 1;
	size_t at = static_cast<size_t>(hash) & mask;
	while (slots_[at].code != kEmpty) {
		if (Holds(slots_[at], text, tag)) {
			return slots_[at].code;
		}
		at = (at + 1) & mask;
	}
	if (Size() >= kEmpty - 1 || text.size() >= UINT32_MAX) {
		throw std::length_error("vesk: too many text keys in one graph");
	}
	uint32_t code = static_cast<uint32_t>(Size());
	Slot &slot = slots_[at];
	slot = Slot {code, tag, static_cast<uint32_t>(text.size()), {}};
	std::memcpy(slot.first, text.data(), std::min(text.size(), kInlined));
	bytes_.append(text.data(), text.size());
	ends_.push_back(bytes_.size());
	hashes_.push_back(hash);
	if (2 * Size() > slots_.size()) {
		Grow();
	}
	return code;
}

void TextCodes::CodeMany(const std::string_view *texts, size_t count, int64_t *codes) {
	constexpr size_t kBatch = 16;
	uint64_t hashes[kBatch];
	for (size_t start = 0; start < count; start += kBatch) {
		size_t end = std::min(count, start + kBatch);
		for (size_t i = start; i < end; i++) {
			hashes[i - start] = Hash(texts[i]);
			__builtin_prefetch(slots_.data() + (static_cast<size_t>(hashes[i - start]) & (slots_.size() - 1)));
		}
		for (size_t i = start; i < end; i++) {
			codes[i] = Insert(texts[i], hashes[i - start]);
		}
	}
}

void TextCodes::Grow() {
	std::vector<Slot> old(slots_.size() * 2, Slot {kEmpty, 0, 0, {}});
	old.swap(slots_);
	size_t mask = slots_.size() - 1;
	for (const Slot &slot : old) {
		if (slot.code == kEmpty) {
			continue;
		}
		size_t at = static_cast<size_t>(hashes_[slot.code]) & mask;
		while (slots_[at].code != kEmpty) {
			at = (at + 1) & mask;
		}
		slots_[at] = slot;
	}
}

uint32_t KeyIndex::Find(int64_t key) const {
	if (dense_) {
		uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(low_);
		return key >= low_ && at < present_.size() && present_[at] ? static_cast<uint32_t>(at) : kMissing;
	}
	size_t at = Home(key);
	while (slots_[at].id != kMissing) {
		if (slots_[at].key == key) {
			return slots_[at].id;
		}
		at = (at + 1) & (slots_.size() - 1);
	}
	return kMissing;
}

Adjacency::Adjacency(const KeyIndex &index, const std::vector<WeightedEdge> &edges, bool weighted) {
	size_t n = index.Size();
	if (edges.size() >= UINT32_MAX) {
		throw std::length_error("vesk: too many edges in one graph");
	}
	offsets_.assign(n + 1, 0);
	std::vector<std::pair<uint32_t, uint32_t>> numbered;
	numbered.reserve(edges.size());
	for (const WeightedEdge &edge : edges) {
		numbered.push_back({index.Find(edge.from), index.Find(edge.to)});
		offsets_[numbered.back().first + 1]++;
	}
	for (size_t i = 0; i < n; i++) {
		offsets_[i + 1] += offsets_[i];
	}
	targets_.resize(edges.size());
	if (weighted) {
		weights_.resize(edges.size());
	}
	std::vector<uint32_t> next(offsets_.begin(), offsets_.end() - 1);
	for (size_t i = 0; i < numbered.size(); i++) {
		size_t at = next[numbered[i].first]++;
		targets_[at] = numbered[i].second;
		if (weighted) {
			weights_[at] = edges[i].weight;
		}
	}
}

namespace {

std::vector<int64_t> Endpoints(const std::vector<WeightedEdge> &edges, std::vector<int64_t> keys) {
	keys.reserve(keys.size() + 2 * edges.size());
	for (const WeightedEdge &edge : edges) {
		keys.push_back(edge.from);
		keys.push_back(edge.to);
	}
	return keys;
}

} // namespace

namespace {

// Most walks of a sparse graph reach a handful of nodes: their marks are kept in a short list (in
// cache) and move to the walker's array of marks, one entry per node, only when a walk outgrows it.
constexpr size_t kShortWalk = 32;
// Walks run on several threads, each over its own share of the sources with its own marks; a
// thread takes no further source once it has found kBatchRows rows, the rows found are emitted in
// source order, and the walks go on: the rows held stay bounded by the batch plus one walk.
constexpr size_t kBatchRows = size_t(1) << 20;
// The walks are short and their nodes scattered: the first steps of the walk this many sources
// ahead are loaded while one runs.
constexpr size_t kLookahead = 8;
// Sources each thread must have at least.
constexpr size_t kSourcesPerThread = 4096;

// A graph numbered for walking: its nodes, their out-edges, and one bit per node telling whether
// it has any (so that reaching a node without out-edges reads nothing else of the graph).
struct WalkGraph {
	KeyIndex index;
	Adjacency adjacency;
	std::vector<bool> has_out;

	explicit WalkGraph(const std::vector<WeightedEdge> &edges)
	    : index(Endpoints(edges, {})), adjacency(index, edges, false), has_out(index.Size(), false) {
		for (uint32_t node = 0; node < index.Size(); node++) {
			has_out[node] = adjacency.Begin(node) != adjacency.End(node);
		}
	}
};

struct Walker {
	size_t nodes = 0;
	size_t next = 0, last = 0;
	std::vector<uint32_t> seen;
	uint32_t walk = 1;             // marks of the current long walk in `seen` (0: none)
	std::vector<uint32_t> reached; // this walk's nodes, while it is short
	bool long_walk = false;
	std::vector<uint32_t> frontier;
	std::vector<KeyPair> found;

	void Begin() {
		if (long_walk && ++walk == 0) {
			std::fill(seen.begin(), seen.end(), 0);
			walk = 1;
		}
		reached.clear();
		long_walk = false;
		frontier.clear();
	}
	// Marks `node` reached; false when it was already.
	bool Reach(uint32_t node) {
		if (!long_walk) {
			if (std::find(reached.begin(), reached.end(), node) != reached.end()) {
				return false;
			}
			if (reached.size() < kShortWalk) {
				reached.push_back(node);
				return true;
			}
			if (seen.empty()) {
				seen.assign(nodes, 0); // at the first long walk, on the walker's own thread
			}
			long_walk = true;
			for (uint32_t earlier : reached) {
				seen[earlier] = walk;
			}
		}
		if (seen[node] == walk) {
			return false;
		}
		seen[node] = walk;
		return true;
	}
	// Walks on from the frontier, depth first (the order of discovery does not matter, only the
	// set reached), each node reached a row of `source`.
	void Expand(const WalkGraph &graph, int64_t source) {
		while (!frontier.empty()) {
			uint32_t node = frontier.back();
			frontier.pop_back();
			for (const uint32_t *next = graph.adjacency.Begin(node); next != graph.adjacency.End(node); ++next) {
				if (Reach(*next)) {
					if (graph.has_out[*next]) {
						frontier.push_back(*next);
					}
					found.push_back({source, graph.index.Key(*next)});
				}
			}
		}
	}
};

// Runs walk(walker, g) for every source g in [0, sources) on up to `threads` threads and emits the
// rows found, in source order; `prefetch(g)` loads the first steps of source g.
template <class Walk, class Prefetch>
void RunWalks(size_t sources, size_t nodes, size_t threads, Walk walk, Prefetch prefetch,
              const std::function<void(int64_t, int64_t)> &emit) {
	threads = std::max<size_t>(1, threads);
	if (sources < kSourcesPerThread * threads) {
		threads = std::max<size_t>(1, sources / kSourcesPerThread);
	}
	std::vector<Walker> walkers(threads);
	for (size_t t = 0; t < threads; t++) {
		walkers[t].nodes = nodes;
		walkers[t].next = sources * t / threads;
		walkers[t].last = sources * (t + 1) / threads;
	}
	auto run = [&](Walker &w) {
		while (w.next < w.last && w.found.size() < kBatchRows) {
			if (w.next + kLookahead < w.last) {
				prefetch(w.next + kLookahead);
			}
			w.Begin();
			walk(w, w.next++);
		}
	};
	while (true) {
		bool more = false;
		for (const Walker &w : walkers) {
			more = more || w.next < w.last;
		}
		if (!more) {
			break;
		}
		// Each walker on a thread of its own; one whose thread does not start walks on this one.
		thread_team::RunEach(threads, [&](size_t t) { run(walkers[t]); });
		for (Walker &w : walkers) {
			for (const KeyPair &row : w.found) {
				emit(row.first, row.second);
			}
			w.found.clear();
		}
	}
}

} // namespace

void ExtendAlongEdges(std::vector<KeyPair> base, const std::vector<WeightedEdge> &edges, size_t threads,
                      const std::function<bool(int64_t)> &extends, const std::function<void(int64_t, int64_t)> &emit) {
	WalkGraph graph(edges);
	if (!std::is_sorted(base.begin(), base.end())) {
		std::sort(base.begin(), base.end());
	}
	base.erase(std::unique(base.begin(), base.end()), base.end());
	// The sources to walk from: [begin, end) of base per source.
	std::vector<std::pair<size_t, size_t>> groups;
	for (size_t begin = 0; begin < base.size();) {
		size_t end = begin;
		while (end < base.size() && base[end].first == base[begin].first) {
			end++;
		}
		if (extends(base[begin].first)) {
			groups.push_back({begin, end});
		}
		begin = end;
	}
	RunWalks(
	    groups.size(), graph.index.Size(), threads,
	    [&](Walker &w, size_t g) {
		    for (size_t i = groups[g].first; i < groups[g].second; i++) {
			    uint32_t node = graph.index.Find(base[i].second);
			    if (node != KeyIndex::kMissing && w.Reach(node) && graph.has_out[node]) {
				    w.frontier.push_back(node);
			    }
		    }
		    w.Expand(graph, base[groups[g].first].first);
	    },
	    [&](size_t g) {
		    for (size_t i = groups[g].first; i < groups[g].second; i++) {
			    uint32_t node = graph.index.Find(base[i].second);
			    if (node != KeyIndex::kMissing && graph.has_out[node]) {
				    graph.adjacency.Prefetch(node);
			    }
		    }
	    },
	    emit);
}

void ExtendEdges(const std::vector<WeightedEdge> &edges, size_t threads, const std::function<bool(int64_t)> &keeps,
                 const std::function<bool(int64_t)> &extends, const std::function<void(int64_t, int64_t)> &emit) {
	WalkGraph graph(edges);
	// The sources: nodes with out-edges whose edges are kept, in node order.
	std::vector<uint32_t> sources;
	std::vector<bool> extended;
	for (uint32_t node = 0; node < graph.index.Size(); node++) {
		if (graph.has_out[node] && keeps(graph.index.Key(node))) {
			sources.push_back(node);
			extended.push_back(extends(graph.index.Key(node)));
		}
	}
	RunWalks(
	    sources.size(), graph.index.Size(), threads,
	    [&](Walker &w, size_t g) {
		    int64_t source = graph.index.Key(sources[g]);
		    // The source's edges are its base rows, each once.
		    const Adjacency &adjacency = graph.adjacency;
		    for (const uint32_t *next = adjacency.Begin(sources[g]); next != adjacency.End(sources[g]); ++next) {
			    if (w.Reach(*next)) {
				    w.found.push_back({source, graph.index.Key(*next)});
				    if (extended[g] && graph.has_out[*next]) {
					    w.frontier.push_back(*next);
				    }
			    }
		    }
		    w.Expand(graph, source);
	    },
	    [&](size_t g) {
		    const Adjacency &adjacency = graph.adjacency;
		    for (const uint32_t *next = adjacency.Begin(sources[g]); next != adjacency.End(sources[g]); ++next) {
			    if (graph.has_out[*next]) {
				    adjacency.Prefetch(*next);
			    }
		    }
	    },
	    emit);
}

std::vector<std::pair<int64_t, double>> LeastPathValues(const std::vector<std::pair<int64_t, double>> &base,
                                                        const std::vector<WeightedEdge> &edges, bool drop_infinity) {
	std::vector<int64_t> keys;
	for (const auto &row : base) {
		keys.push_back(row.first);
	}
	KeyIndex index(Endpoints(edges, std::move(keys)));
	Adjacency adjacency(index, edges, true);
	const double inf = std::numeric_limits<double>::infinity();
	std::vector<double> value(index.Size(), 0);
	std::vector<bool> has(index.Size(), false);
	std::vector<bool> done(index.Size(), false);
	using Entry = std::pair<double, uint32_t>;
	std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
	auto offer = [&](uint32_t node, double candidate) {
		if (drop_infinity && candidate == inf) {
			return;
		}
		if (!has[node] || candidate < value[node]) {
			has[node] = true;
			value[node] = candidate;
			queue.push({candidate, node});
		}
	};
	for (const auto &row : base) {
		offer(index.Find(row.first), row.second);
	}
	while (!queue.empty()) {
		Entry top = queue.top();
		queue.pop();
		uint32_t node = top.second;
		if (done[node] || top.first != value[node]) {
			continue;
		}
		done[node] = true;
		for (const uint32_t *next = adjacency.Begin(node); next != adjacency.End(node); ++next) {
			if (!done[*next]) {
				offer(*next, value[node] + adjacency.Weight(next));
			}
		}
	}
	std::vector<std::pair<int64_t, double>> out;
	for (uint32_t node = 0; node < index.Size(); node++) {
		if (has[node]) {
			out.push_back({index.Key(node), value[node]});
		}
	}
	return out;
}

} // namespace datalog
} // namespace vesk
