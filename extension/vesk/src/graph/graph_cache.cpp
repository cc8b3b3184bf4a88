#include "graph_cache.hpp"

namespace vesk {
namespace graph {

std::shared_ptr<const BuiltGraph> GraphCache::Find(const std::string &key, const std::string &fingerprint) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto it = entries_.begin(); it != entries_.end(); ++it) {
		if (it->key != key) {
			continue;
		}
		if (it->fingerprint != fingerprint) {
			entries_.erase(it);
			return nullptr;
		}
		entries_.splice(entries_.begin(), entries_, it);
		return entries_.front().graph;
	}
	return nullptr;
}

void GraphCache::Put(const std::string &key, const std::string &fingerprint, std::shared_ptr<const BuiltGraph> graph) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto it = entries_.begin(); it != entries_.end(); ++it) {
		if (it->key == key) {
			entries_.erase(it);
			break;
		}
	}
	entries_.push_front({key, fingerprint, std::move(graph)});
	auto size = [](const Entry &entry) { return entry.graph->graph.num_nodes + entry.graph->graph.num_edges; };
	size_t total = 0;
	for (auto &entry : entries_) {
		total += size(entry);
	}
	while (entries_.size() > 1 && (entries_.size() > capacity_ || total > budget_)) {
		total -= size(entries_.back());
		entries_.pop_back();
	}
}

size_t GraphCache::Size() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return entries_.size();
}

} // namespace graph
} // namespace vesk
