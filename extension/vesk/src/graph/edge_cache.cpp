/*
 * Appends edges to a keyed map and copies them out under one mutex, so a reader's list stays valid
 * while other threads add more.
 */
#include "edge_cache.hpp"

namespace vesk {
namespace graph {

void EdgeCache::Add(const EdgeSetKey &key, std::string from, std::string to) {
	std::lock_guard<std::mutex> guard(mutex_);
	edges_[key].emplace_back(std::move(from), std::move(to));
}

std::vector<Edge> EdgeCache::Edges(const EdgeSetKey &key) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = edges_.find(key);
	return found == edges_.end() ? std::vector<Edge>() : found->second;
}

} // namespace graph
} // namespace vesk
