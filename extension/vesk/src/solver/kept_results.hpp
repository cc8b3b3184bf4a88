// The rows of solves kept in the engine for the caller to read in parts.
//
// A solve's rows (one per variable instance and solution, one per constraint instance) are what
// the write-back copies into tables. Handing them all to the caller's connection first and then
// filtering them per variable and constraint costs more than the solve for easy problems, so a
// caller can ask the solve to keep its rows under a token, read the rows of one element by
// token, type and name, and release them when done. Header only: the database's state owns one.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// The rows of one solve and the names they point to.
struct SolveRows {
	std::deque<std::string> names; // grows without moving the names rows point to
	std::vector<ResultRow> rows;
	std::string status;
	size_t solutions = 0;
	// Of a kept solve: the positions of the rows of each (element type, name), in row order.
	std::map<std::pair<std::string, std::string>, std::vector<size_t>> positions;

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
