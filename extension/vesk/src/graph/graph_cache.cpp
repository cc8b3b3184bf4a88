/*
 * Keeps built graphs in a list ordered by recency and hands them out as shared pointers, so
 * eviction never destroys a graph a caller still holds. One mutex guards the list and the
 * succession record, and each method takes it for its whole body. FindUnchecked can hit only on a
 * count of writes that Put or a later Find stored in the entry.
 */
#include "graph_cache.hpp"

namespace vesk {
namespace graph {

std::shared_ptr<const BuiltGraph> GraphCache::Find(const std::string &key, const std::string &fingerprint,
                                                   std::optional<uint64_t> writes) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto it = entries_.begin(); it != entries_.end(); ++it) {
		if (it->key != key) {
			continue;
		}
		// Put leaves at most one entry per key, so a stale match ends the search.
		if (it->fingerprint != fingerprint) {
			entries_.erase(it);
			return nullptr;
		}
		// A hit without a count clears the mark too, which keeps FindUnchecked from returning this
		// entry until a counted hit or Put.
		it->checked_at = writes;
		entries_.splice(entries_.begin(), entries_, it);
		return entries_.front().graph;
	}
	return nullptr;
}

std::shared_ptr<const BuiltGraph> GraphCache::FindUnchecked(const std::string &description, uint64_t writes) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto it = entries_.begin(); it != entries_.end(); ++it) {
		// An entry stored without a description is skipped, and an empty checked_at equals no
		// number.
		if (it->description.empty() || it->description != description || it->checked_at != writes) {
			continue;
		}
		entries_.splice(entries_.begin(), entries_, it);
		return entries_.front().graph;
	}
	return nullptr;
}

void GraphCache::Put(const std::string &key, const std::string &fingerprint, std::shared_ptr<const BuiltGraph> graph,
                     const std::string &description, std::optional<uint64_t> writes) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto it = entries_.begin(); it != entries_.end(); ++it) {
		if (it->key == key) {
			entries_.erase(it);
			break;
		}
	}
	entries_.push_front({key, fingerprint, std::move(graph), description, writes});
	auto size = [](const Entry &entry) { return entry.graph->graph.num_nodes + entry.graph->graph.num_edges; };
	size_t total = 0;
	for (auto &entry : entries_) {
		total += size(entry);
	}
	// Eviction takes the back, the least recently used. With capacity 4, a fifth key drops one
	// entry; a lone graph over the budget stays.
	while (entries_.size() > 1 && (entries_.size() > capacity_ || total > budget_)) {
		total -= size(entries_.back());
		entries_.pop_back();
	}
}

bool GraphCache::Succeed(const StatementNumbers &numbers, uint64_t writes) {
	std::lock_guard<std::mutex> guard(mutex_);
	if (!last_trusted_) {
		return false;
	}
	const Succession &last = *last_trusted_;
	// Compared as unsigned: a wrapped difference can only fail to match.
	auto next = [](int64_t before, uint64_t reads) { return static_cast<uint64_t>(before) + reads + 1; };
	// If the last trusted statement was 10 with 2 reads after it, only statement 13 succeeds it. A
	// mismatch leaves the record as it was.
	if (last.writes != writes || static_cast<uint64_t>(numbers.transaction) != next(last.numbers.transaction, last.transactions) ||
	    static_cast<uint64_t>(numbers.statement) != next(last.numbers.statement, last.statements)) {
		return false;
	}
	last_trusted_ = Succession {numbers, writes, 0, 0};
	return true;
}

void GraphCache::NoteTrusted(const StatementNumbers &numbers, uint64_t writes, uint64_t transactions,
                             uint64_t statements) {
	std::lock_guard<std::mutex> guard(mutex_);
	last_trusted_ = Succession {numbers, writes, transactions, statements};
}

void GraphCache::ForgetSuccession() {
	std::lock_guard<std::mutex> guard(mutex_);
	last_trusted_.reset();
}

size_t GraphCache::Size() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return entries_.size();
}

} // namespace graph
} // namespace vesk
