// Breadth-first walk over the product of a graph and a pattern automaton.
//
// Every partial path is one record (its previous record, node, automaton state, length, last
// label), appended in order of length, so that the records are also the queue. Under WALK a
// product state (node, automaton state) admits only as many records as the selector can use:
// one for reachability and single shortest paths, those of the shortest length for all shortest
// paths, k for the k-path selectors, and those of its first k lengths for length groups. Each
// path a selector keeps has every prefix among those admitted, so nothing it needs is lost, and
// the walk ends on any graph. Under TRAIL, SIMPLE and ACYCLIC every allowed extension is kept
// (no repetition bounds the walk by the graph), up to a limit on the records. The selectors that
// keep one path per end under WALK take a leaner breadth-first search of their own.
#include "paths/rpq_walk.hpp"
#include "runtime/error_kinds.hpp"

#include <algorithm>
#include <unordered_set>

namespace vesk {
namespace paths {

namespace {

struct NamedSelector {
	const char *name;
	Selector selector;
};
constexpr NamedSelector kSelectors[] = {
    {"ANY", Selector::Any},
    {"ANY_K", Selector::AnyK},
    {"ANY_SHORTEST", Selector::AnyShortest},
    {"ALL_SHORTEST", Selector::AllShortest},
    {"REACHABLE", Selector::Reachable},
    {"SHORTEST_K", Selector::ShortestK},
    {"SHORTEST_K_GROUPS", Selector::ShortestKGroups},
    {"ALL_PATHS", Selector::AllPaths},
};

struct NamedRestrictor {
	const char *name;
	Restrictor restrictor;
};
constexpr NamedRestrictor kRestrictors[] = {
    {"WALK", Restrictor::Walk},
    {"TRAIL", Restrictor::Trail},
    {"SIMPLE", Restrictor::Simple},
    {"ACYCLIC", Restrictor::Acyclic},
};

struct Record {
	int32_t prev;
	int32_t node;
	int32_t state;
	int32_t label;
	int32_t length;
	bool closed; // SIMPLE: the path came back to its start and goes no further
};

const char *RestrictorName(Restrictor restrictor) {
	for (auto &entry : kRestrictors) {
		if (entry.restrictor == restrictor) {
			return entry.name;
		}
	}
	return "?";
}

// Per-start bookkeeping over a dense index space, reset by the indexes it touched. The three
// counts of an index sit together, so that the walk's random look-ups touch one cache line each.
struct Counters {
	struct Cell {
		int32_t count = 0;
		int32_t last_length = -1;
		int32_t distinct = 0;
	};
	std::vector<Cell> cells;
	std::vector<int64_t> touched;

	explicit Counters(size_t size) : cells(size) {
	}
	void Reset() {
		for (int64_t index : touched) {
			cells[index] = Cell();
		}
		touched.clear();
	}
	// Whether one more path of `length` is kept at `index` under the selector; records it.
	bool Admit(int64_t index, int32_t length, Selector selector, int64_t k) {
		Cell &cell = cells[index];
		if (cell.count == 0 && cell.last_length == -1 && cell.distinct == 0) {
			touched.push_back(index);
		}
		switch (selector) {
		case Selector::Any:
		case Selector::AnyShortest:
		case Selector::Reachable:
			if (cell.count > 0) {
				return false;
			}
			cell.count = 1;
			return true;
		case Selector::AllShortest:
			if (cell.last_length == -1) {
				cell.last_length = length;
			}
			if (length != cell.last_length) {
				return false;
			}
			cell.count++;
			return true;
		case Selector::AnyK:
		case Selector::ShortestK:
			if (cell.count >= k) {
				return false;
			}
			cell.count++;
			return true;
		case Selector::ShortestKGroups:
			if (cell.distinct == 0 || length != cell.last_length) {
				if (cell.distinct >= k) {
					return false;
				}
				cell.distinct++;
				cell.last_length = length;
			}
			cell.count++;
			return true;
		case Selector::AllPaths:
			cell.count++;
			return true;
		}
		return false;
	}
};

// Whether the path of record `at` may go on along (from, label, to) under the restrictor.
bool Allowed(const std::vector<Record> &records, int32_t at, int32_t from, int32_t label, int32_t to, int32_t start,
             Restrictor restrictor, bool *closes) {
	*closes = false;
	if (restrictor == Restrictor::Simple && to == start) {
		*closes = true;
		return true;
	}
	for (int32_t j = at; j >= 0; j = records[j].prev) {
		const Record &r = records[j];
		if (restrictor == Restrictor::Trail) {
			if (r.prev >= 0 && r.label == label && r.node == to && records[r.prev].node == from) {
				return false;
			}
		} else if (r.node == to) {
			return false;
		}
	}
	return true;
}

} // namespace

Selector ParseSelector(const std::string &name) {
	for (auto &entry : kSelectors) {
		if (name == entry.name) {
			return entry.selector;
		}
	}
	throw WalkError("vesk_rpq_walk: unknown selector '" + name +
	                "' (expected ANY, ANY_K, ANY_SHORTEST, ALL_SHORTEST, REACHABLE, SHORTEST_K or SHORTEST_K_GROUPS)");
}

Restrictor ParseRestrictor(const std::string &name) {
	for (auto &entry : kRestrictors) {
		if (name == entry.name) {
			return entry.restrictor;
		}
	}
	throw WalkError("vesk_rpq_walk: unknown restrictor '" + name + "' (expected WALK, TRAIL, SIMPLE or ACYCLIC)");
}

bool SelectorTakesK(Selector selector) {
	return selector == Selector::AnyK || selector == Selector::ShortestK || selector == Selector::ShortestKGroups;
}

namespace {

void CheckEdges(int32_t node_count, int32_t label_count, const int32_t *sources, const int32_t *targets,
                const int32_t *labels, size_t count) {
	for (size_t i = 0; i < count; i++) {
		if (sources[i] < 0 || targets[i] < 0) {
			continue;
		}
		if (sources[i] >= node_count || targets[i] >= node_count) {
			throw WalkError("vesk_rpq_walk: an edge names node " + std::to_string(std::max(sources[i], targets[i])) +
			                ", outside 0.." + std::to_string(node_count - 1));
		}
		if (labels[i] < 0 || labels[i] >= label_count) {
			throw WalkError("vesk_rpq_walk: an edge has label index " + std::to_string(labels[i]) + ", outside 0.." +
			                std::to_string(label_count - 1));
		}
	}
}

// The bits that hold the numbers 0..count-1.
int BitsFor(int64_t count) {
	int bits = 0;
	while (bits < 63 && (int64_t(1) << bits) < count) {
		bits++;
	}
	return bits;
}

// Sorts by the low `bits` bits of the keys, 8 bits a pass from the lowest; a pass whose digit is
// the same in every key is skipped.
void RadixSort(std::vector<uint64_t> &keys, int bits) {
	std::vector<uint64_t> buffer(keys.size());
	for (int shift = 0; shift < bits; shift += 8) {
		size_t start[257] = {0};
		for (uint64_t k : keys) {
			start[((k >> shift) & 255) + 1]++;
		}
		bool one_digit = false;
		for (int d = 1; d <= 256; d++) {
			one_digit = one_digit || start[d] == keys.size();
			start[d] += start[d - 1];
		}
		if (one_digit) {
			continue;
		}
		for (uint64_t k : keys) {
			buffer[start[(k >> shift) & 255]++] = k;
		}
		keys.swap(buffer);
	}
}

} // namespace

Graph BuildGraph(int32_t node_count, int32_t label_count, std::vector<EdgeTriple> edges) {
	std::vector<int32_t> sources(edges.size()), targets(edges.size()), labels(edges.size());
	for (size_t i = 0; i < edges.size(); i++) {
		if (edges[i].source < 0 || edges[i].target < 0) {
			throw WalkError("vesk_rpq_walk: an edge names node " +
			                std::to_string(std::min(edges[i].source, edges[i].target)) + ", outside 0.." +
			                std::to_string(node_count - 1));
		}
		sources[i] = edges[i].source;
		targets[i] = edges[i].target;
		labels[i] = edges[i].label;
	}
	return BuildGraph(node_count, label_count, sources.data(), targets.data(), labels.data(), edges.size());
}

Graph BuildGraph(int32_t node_count, int32_t label_count, const int32_t *sources, const int32_t *targets,
                 const int32_t *labels, size_t count) {
	CheckEdges(node_count, label_count, sources, targets, labels, count);
	// Each edge packed in one 64-bit word (source, label, target from high bits to low), sorted by
	// a radix sort of 8 bits a pass (sequential reads, 256 write streams), then read off in order
	// with the duplicates dropped.
	const int target_bits = BitsFor(node_count);
	const int label_bits = BitsFor(label_count);
	const int source_bits = BitsFor(node_count);
	if (target_bits + label_bits + source_bits > 64) {
		throw WalkError("vesk_rpq_walk: too many nodes and labels to pack an edge in 64 bits");
	}
	std::vector<uint64_t> keys;
	keys.reserve(count);
	for (size_t i = 0; i < count; i++) {
		if (sources[i] >= 0 && targets[i] >= 0) {
			keys.push_back((static_cast<uint64_t>(sources[i]) << (label_bits + target_bits)) |
			               (static_cast<uint64_t>(labels[i]) << target_bits) | static_cast<uint64_t>(targets[i]));
		}
	}
	RadixSort(keys, source_bits + label_bits + target_bits);
	Graph graph;
	graph.node_count = node_count;
	graph.offsets.assign(static_cast<size_t>(node_count) + 1, 0);
	graph.labels.reserve(keys.size());
	graph.targets.reserve(keys.size());
	const uint64_t target_mask = (uint64_t(1) << target_bits) - 1;
	const uint64_t label_mask = (uint64_t(1) << label_bits) - 1;
	for (size_t i = 0; i < keys.size(); i++) {
		if (i > 0 && keys[i] == keys[i - 1]) {
			continue;
		}
		graph.offsets[(keys[i] >> (label_bits + target_bits)) + 1]++;
		graph.labels.push_back(static_cast<int32_t>((keys[i] >> target_bits) & label_mask));
		graph.targets.push_back(static_cast<int32_t>(keys[i] & target_mask));
	}
	for (int32_t n = 0; n < node_count; n++) {
		graph.offsets[n + 1] += graph.offsets[n];
	}
	return graph;
}

namespace {

void CheckFoundLimit(size_t found, const WalkLimits &limits) {
	if (found >= limits.max_paths) {
		throw WalkError("vesk_rpq_walk: more than " + std::to_string(limits.max_paths) +
		                " paths; narrow the start, bound the pattern or choose a selector that keeps fewer paths");
	}
}

// The memory a walk holds: the paths found and the partial paths of the current start. It is
// checked as they grow, so a walk that would pass the budget stops before it allocates much more.
class WalkMeter {
public:
	explicit WalkMeter(const WalkLimits &limits) : limits_(limits) {
	}
	// A path costs its own vectors here and, once returned, DuckDB's copy: a struct entry, and per
	// node its value (up to 16 bytes) and per label a string entry (16 bytes).
	void AddPath(const FoundPath &path) {
		found_bytes_ += sizeof(FoundPath) + 64 + (sizeof(int32_t) + 16) * (path.nodes.size() + path.labels.size());
		Check(0);
	}
	// The search's own state (a bit or a counter per product state), counted before it is allocated.
	void Reserve(size_t bytes) {
		found_bytes_ += bytes;
		Check(0);
	}
	void Check(size_t records) const {
		size_t bytes = found_bytes_ + records * sizeof(Record);
		if (bytes > limits_.max_bytes) {
			throw WalkError("vesk_rpq_walk: the walk needs about " + std::to_string(bytes) +
			                " bytes or more for its search and paths, " + error_kinds::kMemoryLimit.marker + " " + std::to_string(limits_.memory_limit) +
			                " bytes; narrow the start, bound the pattern or choose a selector that keeps fewer paths");
		}
	}

private:
	const WalkLimits &limits_;
	size_t found_bytes_ = 0;
};

// Automata with at most this many states take the level walk below (which reads every edge for
// each state of a source) ...
constexpr int64_t kMaxLevelStates = 4;
// ... and it reads the whole edge list for at most this many levels in all before it builds the
// adjacency and follows only the edges of each level's product states.
constexpr size_t kMaxEdgeScans = 16;
constexpr size_t kPrefetchAhead = 8;
constexpr size_t kScanBlock = 4096;

class Bits {
public:
	explicit Bits(size_t size) : words_((size + 63) / 64, 0) {
	}
	bool Test(int64_t i) const {
		return (words_[static_cast<size_t>(i >> 6)] >> (i & 63)) & 1;
	}
	void Set(int64_t i) {
		words_[static_cast<size_t>(i >> 6)] |= uint64_t(1) << (i & 63);
	}
	// Clears the word of bit i (and with it its neighbours): for resetting what a walk set.
	void ClearWord(int64_t i) {
		words_[static_cast<size_t>(i >> 6)] = 0;
	}
	// Appends the set bits to `out` in increasing order.
	void AppendSet(std::vector<int64_t> &out) const {
		for (size_t w = 0; w < words_.size(); w++) {
			for (uint64_t word = words_[w]; word != 0; word &= word - 1) {
				out.push_back(static_cast<int64_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
			}
		}
	}

private:
	std::vector<uint64_t> words_;
};

// ANY, ANY_SHORTEST and REACHABLE under WALK: one path per reachable end, a shortest one. A
// breadth-first search over the product states (node, automaton state), level by level, each state
// entered once. A level is expanded either by reading the whole edge list (cheap and sequential
// while the levels are few, and no adjacency needs building) or, once the edge list has been read
// kMaxEdgeScans times, through the adjacency of the level's states. Either way a state entered at
// a level keeps as its predecessor the smallest (product state, label) of the level before that
// reaches it, and each level's states are taken in increasing order, so both ways give the same
// paths, and the paths do not depend on the order of the edges.
class LevelWalk {
public:
	LevelWalk(const EdgeList &edges, const Graph *given, const Automaton &automaton, const WalkRequest &request)
	    : edges_(edges), automaton_(automaton), request_(request), states_(automaton.StateCount()),
	      product_(static_cast<int64_t>(edges.node_count) * states_), build_paths_(request.selector != Selector::Reachable),
	      accepting_(automaton.accepting.begin(), automaton.accepting.end()), meter_(request.limits),
	      entered_(Reserved(product_)), this_level_(static_cast<size_t>(product_)),
	      in_frontier_(static_cast<size_t>(product_)), in_frontier_nodes_(static_cast<size_t>(edges.node_count)),
	      picked_edges_(kScanBlock), ended_(static_cast<size_t>(edges.node_count)), graph_(given) {
		if (build_paths_) {
			from_state_.assign(static_cast<size_t>(product_), -1);
			from_label_.assign(static_cast<size_t>(product_), -1);
		}
		found_.reserve(
		    std::min<size_t>({request.limits.max_paths, static_cast<size_t>(edges.node_count), size_t(1) << 20}));
	}

	std::vector<FoundPath> Run() {
		std::unordered_set<int32_t> walked;
		for (int32_t start : request_.starts) {
			if (!walked.insert(start).second || states_ == 0 || !automaton_.live[automaton_.start]) {
				continue;
			}
			WalkFrom(start);
		}
		return std::move(found_);
	}

private:
	// The search's state is counted against the budget before it is allocated.
	size_t Reserved(int64_t product) {
		meter_.Reserve(static_cast<size_t>(product) * (build_paths_ ? 13 : 1) + static_cast<size_t>(edges_.node_count) / 4);
		return static_cast<size_t>(product);
	}

	void WalkFrom(int32_t start) {
		for (int64_t p : touched_) {
			entered_.ClearWord(p);
			ended_.ClearWord(p / states_);
		}
		touched_.clear();
		frontier_.assign(1, start * states_ + automaton_.start);
		entered_.Set(frontier_[0]);
		for (int32_t level = 0; !frontier_.empty(); level++) {
			touched_.insert(touched_.end(), frontier_.begin(), frontier_.end());
			EndPaths(start, level);
			reached_.clear();
			if (!graph_ && states_ <= kMaxLevelStates && scans_ < kMaxEdgeScans) {
				scans_++;
				ScanEdgeList();
			} else {
				FollowAdjacency();
			}
			OrderReached();
			frontier_.swap(reached_);
		}
	}

	// A path to each accepting state of the level whose node no shorter path ended at.
	void EndPaths(int32_t start, int32_t level) {
		for (int64_t p : frontier_) {
			const int32_t node = static_cast<int32_t>(p / states_);
			if (!accepting_[p % states_] || ended_.Test(node)) {
				continue;
			}
			ended_.Set(node);
			CheckFoundLimit(found_.size(), request_.limits);
			FoundPath path;
			path.path_id = next_id_++;
			path.source = start;
			path.target = node;
			path.length = level;
			path.has_path = build_paths_;
			if (build_paths_) {
				path.nodes.resize(static_cast<size_t>(level) + 1);
				path.labels.resize(static_cast<size_t>(level));
				int64_t at = p;
				for (int32_t step = level; step >= 0; step--) {
					path.nodes[step] = static_cast<int32_t>(at / states_);
					if (step > 0) {
						path.labels[step - 1] = from_label_[at];
						at = from_state_[at];
					}
				}
			}
			meter_.AddPath(path);
			found_.push_back(std::move(path));
		}
	}

	// Enters state `to` from `from` along `label`, or makes (from, label) its predecessor when it
	// was entered at this level from a larger one.
	void Enter(int64_t from, int32_t label, int64_t to) {
		if (!entered_.Test(to)) {
			entered_.Set(to);
			this_level_.Set(to);
			reached_.push_back(to);
			if (build_paths_) {
				from_state_[to] = from;
				from_label_[to] = label;
			}
		} else if (build_paths_ && this_level_.Test(to) &&
		           (from < from_state_[to] || (from == from_state_[to] && label < from_label_[to]))) {
			from_state_[to] = from;
			from_label_[to] = label;
		}
	}

	// Expands the level by reading the whole edge list.
	void ScanEdgeList() {
		for (int64_t p : frontier_) {
			in_frontier_.Set(p);
			in_frontier_nodes_.Set(p / states_);
		}
		// Pick the edges out of the level's nodes without a branch per edge (the level may hold half
		// the nodes, so a branch would be a coin toss), then follow them.
		for (size_t block = 0; block < edges_.count; block += kScanBlock) {
			const size_t end = std::min(edges_.count, block + kScanBlock);
			size_t picked = 0;
			for (size_t i = block; i < end; i++) {
				const int32_t s = edges_.sources[i];
				picked_edges_[picked] = static_cast<uint32_t>(i - block);
				picked += s >= 0 && in_frontier_nodes_.Test(s);
			}
			for (size_t j = 0; j < picked; j++) {
				const size_t i = block + picked_edges_[j];
				const int32_t s = edges_.sources[i];
				const int32_t t = edges_.targets[i];
				if (t < 0) {
					continue;
				}
				for (int64_t q = 0; q < states_; q++) {
					const int64_t from = s * states_ + q;
					if (!in_frontier_.Test(from)) {
						continue;
					}
					const int32_t next_state = automaton_.Next(static_cast<int>(q), edges_.labels[i]);
					if (next_state >= 0) {
						Enter(from, edges_.labels[i], t * states_ + next_state);
					}
				}
			}
		}
		for (int64_t p : frontier_) {
			in_frontier_.ClearWord(p);
			in_frontier_nodes_.ClearWord(p / states_);
		}
	}

	// Expands the level through the adjacency of its states (built on first use).
	void FollowAdjacency() {
		if (!graph_) {
			built_ = BuildGraph(edges_.node_count, edges_.label_count, edges_.sources, edges_.targets, edges_.labels,
			                    edges_.count);
			graph_ = &built_;
		}
		const Graph &graph = *graph_;
		for (size_t i = 0; i < frontier_.size(); i++) {
			// The states a few places ahead sit in random places of the graph: ask for their
			// offsets, and the edges of nearer ones, before they are needed.
			if (i + 2 * kPrefetchAhead < frontier_.size()) {
				__builtin_prefetch(&graph.offsets[frontier_[i + 2 * kPrefetchAhead] / states_]);
			}
			if (i + kPrefetchAhead < frontier_.size()) {
				int64_t ahead = graph.offsets[frontier_[i + kPrefetchAhead] / states_];
				__builtin_prefetch(graph.labels.data() + ahead);
				__builtin_prefetch(graph.targets.data() + ahead);
			}
			const int64_t from = frontier_[i];
			const int32_t node = static_cast<int32_t>(from / states_);
			const int state = static_cast<int>(from % states_);
			for (int64_t e = graph.offsets[node]; e < graph.offsets[node + 1]; e++) {
				const int32_t next_state = automaton_.Next(state, graph.labels[e]);
				if (next_state >= 0) {
					Enter(from, graph.labels[e], graph.targets[e] * states_ + next_state);
				}
			}
		}
	}

	// The level's states in increasing order: read off their bits when they are many, else sorted.
	void OrderReached() {
		if (reached_.size() * 64 > static_cast<size_t>(product_)) {
			reached_.clear();
			this_level_.AppendSet(reached_);
		} else {
			std::sort(reached_.begin(), reached_.end());
		}
		for (int64_t p : reached_) {
			this_level_.ClearWord(p);
		}
	}

	const EdgeList &edges_;
	const Automaton &automaton_;
	const WalkRequest &request_;
	const int64_t states_;
	const int64_t product_;
	const bool build_paths_;
	const std::vector<uint8_t> accepting_;
	WalkMeter meter_;
	Bits entered_;
	Bits this_level_;
	Bits in_frontier_;
	Bits in_frontier_nodes_;
	std::vector<uint32_t> picked_edges_;
	Bits ended_;
	std::vector<int64_t> from_state_;
	std::vector<int32_t> from_label_;
	Graph built_;
	const Graph *graph_;
	size_t scans_ = 0;
	std::vector<int64_t> frontier_, reached_, touched_;
	std::vector<FoundPath> found_;
	int64_t next_id_ = 1;
};

std::vector<FoundPath> RunLevels(const EdgeList &edges, const Graph *given, const Automaton &automaton,
                                 const WalkRequest &request) {
	return LevelWalk(edges, given, automaton, request).Run();
}

void CheckStarts(int32_t node_count, const WalkRequest &request) {
	for (int32_t start : request.starts) {
		if (start < 0 || start >= node_count) {
			throw WalkError("vesk_rpq_walk: start node " + std::to_string(start) + " is outside 0.." +
			                std::to_string(node_count - 1));
		}
	}
	if (SelectorTakesK(request.selector) && request.k < 1) {
		throw WalkError("vesk_rpq_walk: the selector needs k of at least 1, got " + std::to_string(request.k));
	}
}

bool OnePathPerEnd(const WalkRequest &request) {
	return request.restrictor == Restrictor::Walk &&
	       (request.selector == Selector::Any || request.selector == Selector::AnyShortest ||
	        request.selector == Selector::Reachable);
}

} // namespace

std::vector<FoundPath> RunWalk(const EdgeList &edges, const Automaton &automaton, const WalkRequest &request) {
	CheckEdges(edges.node_count, edges.label_count, edges.sources, edges.targets, edges.labels, edges.count);
	CheckStarts(edges.node_count, request);
	if (OnePathPerEnd(request)) {
		return RunLevels(edges, nullptr, automaton, request);
	}
	Graph graph =
	    BuildGraph(edges.node_count, edges.label_count, edges.sources, edges.targets, edges.labels, edges.count);
	return RunWalk(graph, automaton, request);
}

std::vector<FoundPath> RunWalk(const Graph &graph, const Automaton &automaton, const WalkRequest &request) {
	CheckStarts(graph.node_count, request);
	if (request.selector == Selector::AllPaths && request.restrictor == Restrictor::Walk &&
	    MatchesUnboundedLengths(automaton)) {
		throw WalkError("vesk_rpq_walk: ALL_PATHS under WALK lists every walk the pattern matches, and a pattern "
		                "without an upper length matches endless walks around any cycle: give the pattern an upper "
		                "length (such as {1,5}) or use TRAIL, SIMPLE or ACYCLIC");
	}
	if (OnePathPerEnd(request)) {
		EdgeList none;
		none.node_count = graph.node_count;
		none.label_count = automaton.label_count;
		return RunLevels(none, &graph, automaton, request);
	}
	const Selector selector = request.selector;
	const int64_t k = request.k;
	const bool walk = request.restrictor == Restrictor::Walk;
	const int32_t states = automaton.StateCount();
	WalkMeter meter(request.limits);
	meter.Reserve((walk ? static_cast<size_t>(graph.node_count) * states + 1 : 1) * sizeof(Counters::Cell) +
	              static_cast<size_t>(graph.node_count) * sizeof(Counters::Cell));
	Counters product(walk ? static_cast<size_t>(graph.node_count) * states : 0);
	Counters targets(graph.node_count);
	std::vector<FoundPath> found;
	std::vector<Record> records;
	std::unordered_set<int32_t> walked;
	int64_t next_id = 1;

	for (int32_t start : request.starts) {
		if (!walked.insert(start).second || automaton.StateCount() == 0 || !automaton.live[automaton.start]) {
			continue;
		}
		records.clear();
		records.push_back({-1, start, automaton.start, -1, 0, false});
		if (walk) {
			product.Admit(static_cast<int64_t>(start) * states + automaton.start, 0, selector, k);
		}
		for (size_t i = 0; i < records.size(); i++) {
			const Record r = records[i];
			if (automaton.accepting[r.state]) {
				int64_t index = r.node;
				int64_t rank = 0;
				int64_t group = 0;
				bool keep = targets.Admit(index, r.length, selector, k);
				if (keep && selector == Selector::ShortestKGroups) {
					group = targets.cells[index].distinct;
					rank = targets.cells[index].count;
				}
				if (keep) {
					CheckFoundLimit(found.size(), request.limits);
					FoundPath path;
					path.path_id = next_id++;
					path.source = start;
					path.target = r.node;
					path.length = r.length;
					path.group = group;
					path.rank = rank;
					if (selector == Selector::Reachable) {
						path.has_path = false;
					} else {
						for (int32_t j = static_cast<int32_t>(i); j >= 0; j = records[j].prev) {
							path.nodes.push_back(records[j].node);
							if (records[j].prev >= 0) {
								path.labels.push_back(records[j].label);
							}
						}
						std::reverse(path.nodes.begin(), path.nodes.end());
						std::reverse(path.labels.begin(), path.labels.end());
					}
					meter.AddPath(path);
					found.push_back(std::move(path));
				}
			}
			if (r.closed) {
				continue;
			}
			for (int64_t e = graph.offsets[r.node]; e < graph.offsets[r.node + 1]; e++) {
				int32_t label = graph.labels[e];
				int32_t next_state = automaton.Next(r.state, label);
				if (next_state < 0) {
					continue;
				}
				int32_t to = graph.targets[e];
				bool closes = false;
				if (walk) {
					if (!product.Admit(static_cast<int64_t>(to) * states + next_state, r.length + 1, selector, k)) {
						continue;
					}
				} else if (!Allowed(records, static_cast<int32_t>(i), r.node, label, to, start, request.restrictor,
				                    &closes)) {
					continue;
				}
				if (records.size() >= request.limits.max_partial_paths) {
					throw WalkError(std::string("vesk_rpq_walk: the ") + RestrictorName(request.restrictor) +
					                " walk from one start holds more than " +
					                std::to_string(request.limits.max_partial_paths) +
					                " partial paths; TRAIL, SIMPLE and ACYCLIC enumerate paths one by one "
					                "(NP-hard in general): narrow the start, bound the pattern, or use WALK");
				}
				records.push_back({static_cast<int32_t>(i), to, next_state, label, r.length + 1, closes});
				if (records.size() % 1024 == 0) {
					meter.Check(records.size());
				}
			}
		}
		product.Reset();
		targets.Reset();
	}
	return found;
}

} // namespace paths
} // namespace vesk
