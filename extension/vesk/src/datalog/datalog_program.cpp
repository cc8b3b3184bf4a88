/*
 * Rules go in as lists of relation keys written and read, and come out as strata in evaluation
 * order. Keys that one head writes together are first merged into units with a union-find; each
 * unit becomes a graph node, with an edge from a read unit to each unit the same rule writes. The
 * component search groups nodes that depend on each other, and its output is reversed so that what
 * is read comes before what reads it. The check on negation and aggregation runs last, because it
 * needs the component each relation ended up in.
 */
#include "datalog/datalog_program.hpp"
#include "runtime/error_kinds.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vesk {
namespace datalog {

namespace {

// Ids are handed out densely from 0 in order of first Add and index parent_ and keys_ alike. A
// parent's id is never greater than its child's, so the representative of a unit is its smallest
// id.
class UnionFind {
public:
	size_t Add(const std::string &key) {
		auto found = index_.find(key);
		if (found != index_.end()) {
			return found->second;
		}
		size_t id = parent_.size();
		parent_.push_back(id);
		keys_.push_back(key);
		index_.emplace(key, id);
		return id;
	}
	size_t Find(size_t id) {
		while (parent_[id] != id) {
			// Path halving: each visited id is pointed at its grandparent, which shortens later
			// walks without a second pass.
			parent_[id] = parent_[parent_[id]];
			id = parent_[id];
		}
		return id;
	}
	void Union(size_t a, size_t b) {
		a = Find(a);
		b = Find(b);
		if (a != b) {
			parent_[std::max(a, b)] = std::min(a, b);
		}
	}
	bool Has(const std::string &key) const {
		return index_.count(key) > 0;
	}
	// The key must have been added, since at() throws std::out_of_range otherwise; Stratify asks
	// Has first for keys that are only read.
	size_t Of(const std::string &key) {
		return Find(index_.at(key));
	}
	size_t Size() const {
		return parent_.size();
	}
	const std::string &Key(size_t id) const {
		return keys_[id];
	}

private:
	std::vector<size_t> parent_;
	std::vector<std::string> keys_;
	std::map<std::string, size_t> index_;
};

// Tarjan's algorithm without recursion. Components come out with every component reachable
// from a component before it, i.e. in reverse topological order of the edges.
std::vector<std::vector<size_t>> Components(const std::vector<std::set<size_t>> &edges) {
	size_t n = edges.size();
	std::vector<long> index(n, -1), low(n, 0);
	std::vector<bool> on_stack(n, false);
	std::vector<size_t> stack;
	std::vector<std::vector<size_t>> out;
	long counter = 0;
	struct Frame {
		size_t node;
		std::set<size_t>::const_iterator next;
	};
	for (size_t start = 0; start < n; start++) {
		if (index[start] >= 0) {
			continue;
		}
		std::vector<Frame> frames;
		auto enter = [&](size_t v) {
			index[v] = low[v] = counter++;
			stack.push_back(v);
			on_stack[v] = true;
			frames.push_back(Frame {v, edges[v].begin()});
		};
		enter(start);
		while (!frames.empty()) {
			Frame &frame = frames.back();
			size_t v = frame.node;
			if (frame.next != edges[v].end()) {
				// The iterator is advanced before enter runs: enter pushes to frames, which may
				// reallocate and leave the frame reference dangling. That is also why v is a copy
				// and the loop continues right after.
				size_t w = *frame.next++;
				if (index[w] < 0) {
					enter(w);
				} else if (on_stack[w]) {
					low[v] = std::min(low[v], index[w]);
				}
				continue;
			}
			// No node below v reaches an older node still on the stack, so v and all that lies
			// above it there form one component.
			if (low[v] == index[v]) {
				std::vector<size_t> component;
				size_t w;
				do {
					w = stack.back();
					stack.pop_back();
					on_stack[w] = false;
					component.push_back(w);
				} while (w != v);
				out.push_back(std::move(component));
			}
			frames.pop_back();
			if (!frames.empty()) {
				size_t parent = frames.back().node;
				// Does what the return from a recursive call would do: the parent takes over the
				// oldest index its child could reach.
				low[parent] = std::min(low[parent], low[v]);
			}
		}
	}
	return out;
}

} // namespace

std::vector<Stratum> Stratify(const std::vector<RuleRelations> &rules) {
	std::map<std::string, std::string> labels;
	UnionFind units;
	for (const RuleRelations &rule : rules) {
		for (const auto &label : rule.labels) {
			labels.emplace(label.first, label.second);
		}
		for (const auto &keys : rule.head_writes) {
			for (size_t i = 0; i < keys.size(); i++) {
				// At i = 0 the key is united with itself, which is what registers a head with a
				// single key as a unit.
				units.Union(units.Add(keys[i]), units.Add(keys[0]));
			}
		}
	}
	auto label = [&labels](const std::string &key) {
		auto found = labels.find(key);
		return found == labels.end() ? key : found->second;
	};
	// Nodes are the units' representatives, renumbered densely.
	std::map<size_t, size_t> node_of_unit;
	std::vector<size_t> unit_of_node;
	for (size_t id = 0; id < units.Size(); id++) {
		size_t unit = units.Find(id);
		if (!node_of_unit.count(unit)) {
			node_of_unit.emplace(unit, unit_of_node.size());
			unit_of_node.push_back(unit);
		}
	}
	size_t n = unit_of_node.size();
	std::vector<std::set<size_t>> edges(n);
	std::vector<bool> self_loop(n, false);
	for (const RuleRelations &rule : rules) {
		for (const auto &read : rule.reads) {
			// A relation that no rule writes has no node, so reading it puts no constraint on the
			// order.
			if (!units.Has(read.first)) {
				continue;
			}
			size_t from = node_of_unit.at(units.Of(read.first));
			for (const auto &keys : rule.head_writes) {
				if (keys.empty()) {
					continue;
				}
				size_t to = node_of_unit.at(units.Of(keys[0]));
				edges[from].insert(to);
				if (from == to) {
					self_loop[from] = true;
				}
			}
		}
	}
	std::vector<std::vector<size_t>> components = Components(edges);
	// Edges run from read to written, and the search emits reachable components first. With b
	// reading a, it yields {b}, {a}; reversed, a is computed before b.
	std::reverse(components.begin(), components.end());
	std::vector<size_t> component_of(n);
	for (size_t c = 0; c < components.size(); c++) {
		for (size_t node : components[c]) {
			component_of[node] = c;
		}
	}
	std::vector<std::vector<std::string>> keys_of_node(n);
	for (size_t id = 0; id < units.Size(); id++) {
		keys_of_node[node_of_unit.at(units.Find(id))].push_back(units.Key(id));
	}
	std::vector<Stratum> strata;
	for (const auto &component : components) {
		Stratum stratum;
		// A component of one node is recursive only when a rule writing that node also reads it.
		stratum.recursive = component.size() > 1 || self_loop[component[0]];
		for (size_t node : component) {
			stratum.relations.insert(stratum.relations.end(), keys_of_node[node].begin(), keys_of_node[node].end());
		}
		std::sort(stratum.relations.begin(), stratum.relations.end());
		strata.push_back(std::move(stratum));
	}
	// A rule may not negate or aggregate a relation of its own component.
	for (const RuleRelations &rule : rules) {
		for (const auto &keys : rule.head_writes) {
			if (keys.empty()) {
				continue;
			}
			size_t head_component = component_of[node_of_unit.at(units.Of(keys[0]))];
			const Stratum &stratum = strata[head_component];
			if (!stratum.recursive) {
				continue;
			}
			for (const auto &read : rule.reads) {
				// Only a non-positive read from the head's own component is refused; one from an
				// earlier stratum is fine, as that relation is complete by then.
				if (read.second == ReadKind::Positive || !units.Has(read.first) ||
				    component_of[node_of_unit.at(units.Of(read.first))] != head_component) {
					continue;
				}
				std::string cycle;
				for (const std::string &key : stratum.relations) {
					cycle += (cycle.empty() ? "" : ", ") + label(key);
				}
				bool negated = read.second == ReadKind::Negated;
				throw RuleError(error_kinds::kDatalogRule.marker + rule.name + "' " + (negated ? "negates " : "aggregates ") +
				                label(read.first) + " inside its own recursive component {" + cycle +
				                "}; the program cannot be stratified: " +
				                (negated ? "break the cycle"
				                         : "break the cycle, or let a semiring on the head combine the derivations "
				                           "instead of an aggregate in the rule"));
			}
		}
	}
	return strata;
}

} // namespace datalog
} // namespace vesk
