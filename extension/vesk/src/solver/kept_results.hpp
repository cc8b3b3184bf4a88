// The rows of solves kept in the engine for the caller to read in parts.
//
// A solve's rows (one per variable instance and solution, one per constraint instance) are what
// the write-back copies into tables. Handing them all to the caller's connection first and then
// filtering them per variable and constraint costs more than the solve for easy problems, so a
// caller can ask the solve to keep its rows under a token, read the rows of one element by
// token, type and name, and release them when done. Header only: the database's state owns one.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk {
namespace solver {

struct ResultRow {
	const char *element_type; // "status", "mip_gap", "solve_time", "solutions", "variable", "constraint"
	const std::string *name;  // of the variable or constraint; null for the outcome rows
	std::string key;
	std::optional<double> value;
	std::optional<int32_t> in_conflict;
	std::optional<double> reduced_cost;
	const char *basis_status; // a static text, or null
	std::optional<int32_t> sol_index;
};

// The rows of one variable's first solution by key, for the write-back's UPDATE, which asks for
// the value of every row of a concept table. The grounding gives each key of a family one
// variable, in the order of the family's key, and a concept table is usually scanned in that
// order too, so the row after the last one found is tried first. A miss searches the keys by
// halves when they are in order (integers by value, texts by their bytes, as DuckDB sorts them),
// else a hash table built at the first miss. Lookups may run on several threads at once.
class FirstSolutionRows {
public:
	explicit FirstSolutionRows(std::vector<const ResultRow *> rows) : rows_(std::move(rows)) {
		integers_.reserve(rows_.size());
		bool texts = true;
		for (size_t i = 0; i < rows_.size(); i++) {
			const std::string &key = rows_[i]->key;
			int64_t value = 0;
			if (!integers_.empty() || i == 0) {
				if (CanonicalInteger(key, value) && (integers_.empty() || integers_.back() < value)) {
					integers_.push_back(value);
				} else {
					integers_.clear();
					integers_.shrink_to_fit();
				}
			}
			texts = texts && (i == 0 || rows_[i - 1]->key < key);
		}
		if (integers_.size() != rows_.size()) {
			integers_.clear();
		}
		texts_in_order_ = texts;
	}

	// The row of `key`, or null. `next` is the caller's guess of its position, moved past the row
	// found.
	const ResultRow *Find(std::string_view key, size_t &next) const {
		if (next < rows_.size() && rows_[next]->key == key) {
			return rows_[next++];
		}
		size_t at = rows_.size();
		if (texts_in_order_) {
			auto found = std::lower_bound(rows_.begin(), rows_.end(), key,
			                              [](const ResultRow *row, std::string_view k) { return row->key < k; });
			at = found != rows_.end() && (*found)->key == key ? static_cast<size_t>(found - rows_.begin()) : at;
		} else {
			at = Hashed(key);
		}
		if (at == rows_.size()) {
			return nullptr;
		}
		next = at + 1;
		return rows_[at];
	}

	// The same for an integer key, whose text is its decimal digits.
	const ResultRow *Find(int64_t key, size_t &next, std::string &scratch) const {
		if (integers_.empty()) {
			char buffer[24];
			auto done = std::to_chars(buffer, buffer + sizeof(buffer), key);
			scratch.assign(buffer, done.ptr);
			return Find(std::string_view(scratch), next);
		}
		if (next >= integers_.size() || integers_[next] != key) {
			auto found = std::lower_bound(integers_.begin(), integers_.end(), key);
			if (found == integers_.end() || *found != key) {
				return nullptr;
			}
			next = static_cast<size_t>(found - integers_.begin());
		}
		return rows_[next++];
	}

private:
	static constexpr size_t kEmpty = static_cast<size_t>(-1);
	struct Slot {
		size_t hash;
		size_t position;
	};

	// Whether `key` is an integer written as DuckDB writes one (no sign but a minus, no leading zero).
	static bool CanonicalInteger(const std::string &key, int64_t &value) {
		if (key.empty() || (key[0] == '0' && key.size() > 1) || (key[0] == '-' && (key.size() == 1 || key[1] == '0'))) {
			return false;
		}
		auto done = std::from_chars(key.data(), key.data() + key.size(), value);
		return done.ec == std::errc() && done.ptr == key.data() + key.size();
	}

	size_t Hashed(std::string_view key) const {
		std::call_once(built_, [this] { Build(); });
		if (slots_.empty()) {
			return rows_.size();
		}
		size_t hash = std::hash<std::string_view>()(key);
		for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
			const Slot &slot = slots_[at];
			if (slot.position == kEmpty) {
				return rows_.size();
			}
			if (slot.hash == hash && rows_[slot.position]->key == key) {
				return slot.position;
			}
		}
	}

	void Build() const {
		if (rows_.empty()) {
			return;
		}
		size_t size = 16;
		while (size < rows_.size() * 2) {
			size *= 2;
		}
		slots_.assign(size, Slot {0, kEmpty});
		mask_ = size - 1;
		for (size_t i = 0; i < rows_.size(); i++) {
			size_t hash = std::hash<std::string_view>()(rows_[i]->key);
			for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
				Slot &slot = slots_[at];
				if (slot.position == kEmpty || (slot.hash == hash && rows_[slot.position]->key == rows_[i]->key)) {
					slot = {hash, i};
					break;
				}
			}
		}
	}

	std::vector<const ResultRow *> rows_;
	// The keys' values when every key is an integer and they rise; else empty.
	std::vector<int64_t> integers_;
	bool texts_in_order_ = false;
	mutable std::once_flag built_;
	mutable std::vector<Slot> slots_;
	mutable size_t mask_ = 0;
};

// The rows of one solve and the names they point to.
struct SolveRows {
	std::deque<std::string> names; // grows without moving the names rows point to
	std::vector<ResultRow> rows;
	std::string status;
	size_t solutions = 0;
	// Of a kept solve: the positions of the rows of each (element type, name), in row order.
	std::map<std::pair<std::string, std::string>, std::vector<size_t>> positions;

	// The first solution's rows of a variable by key, made at the first call for the variable.
	const FirstSolutionRows &FirstSolution(const std::string &name) const {
		std::lock_guard<std::mutex> guard(first_solution_->mutex);
		auto &made = first_solution_->by_name[name];
		if (!made) {
			std::vector<const ResultRow *> first;
			auto found = positions.find({"variable", name});
			if (found != positions.end()) {
				for (size_t at : found->second) {
					if (rows[at].sol_index == 0) {
						first.push_back(&rows[at]);
					}
				}
			}
			made = std::make_unique<FirstSolutionRows>(std::move(first));
		}
		return *made;
	}

	// The rows of one element come in one run, so the map is looked up once per run, not per row.
	void IndexPositions() {
		std::vector<size_t> *run = nullptr;
		const ResultRow *first = nullptr;
		for (size_t i = 0; i < rows.size(); i++) {
			const ResultRow &row = rows[i];
			if (!row.name) {
				continue;
			}
			if (!first || first->name != row.name || first->element_type != row.element_type) {
				first = &row;
				run = &positions[{row.element_type, *row.name}];
			}
			run->push_back(i);
		}
	}

private:
	struct FirstSolutions {
		std::mutex mutex;
		std::map<std::string, std::unique_ptr<FirstSolutionRows>> by_name;
	};
	std::unique_ptr<FirstSolutions> first_solution_ = std::make_unique<FirstSolutions>();
};

class KeptResults {
public:
	// False when the token is already in use.
	bool Keep(const std::string &token, std::shared_ptr<const SolveRows> solve) {
		std::lock_guard<std::mutex> guard(mutex_);
		return kept_.emplace(token, std::move(solve)).second;
	}
	std::shared_ptr<const SolveRows> Find(const std::string &token) const {
		std::lock_guard<std::mutex> guard(mutex_);
		auto found = kept_.find(token);
		return found == kept_.end() ? nullptr : found->second;
	}
	// True when the token held rows.
	bool Release(const std::string &token) {
		std::lock_guard<std::mutex> guard(mutex_);
		return kept_.erase(token) > 0;
	}

private:
	mutable std::mutex mutex_;
	std::map<std::string, std::shared_ptr<const SolveRows>> kept_;
};

} // namespace solver
} // namespace vesk
