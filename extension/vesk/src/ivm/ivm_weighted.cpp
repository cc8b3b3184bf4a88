// Weighted views: a change applied to a view whose rows carry a payload (a semiring value), the
// payloads combined per key, undone on a failure, and recomputed from the rows where a delta
// cannot tell them.
#include "ivm/ivm_store.hpp"
#include "runtime/error_kinds.hpp"

#include "ivm/ivm_views.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vesk {
namespace ivm {

namespace {

std::string DoubleText(double value) {
	char buffer[40];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return CanonicalValue("DOUBLE", buffer);
}

} // namespace

size_t ViewStore::ApplyWeighted(const std::vector<std::string> &rules, const std::string &table_name, int op,
                                const Row &given, const std::optional<std::string> &weight,
                                const ColumnSource &columns, const Budget &budget) {
	Compile(rules, columns);
	std::string table = Lower(table_name);
	Row row = CanonicalRow(table, given, columns);
	double one = payload_ == Payload::Tropical ? 0.0 : 1.0;
	double value = weight ? std::strtod(CanonicalValue("DOUBLE", *weight).c_str(), nullptr) : one;
	if (table != view_) {
		CheckReads(table);
		Row stored = row;
		stored.push_back(DoubleText(value));
		if (base_[table].Recount(stored, op)) {
			return 0; // another table row stands for it (or none ever did): the view stays as it is
		}
	}
	if (payload_ == Payload::Tropical && op > 0) {
		// An insert under min-plus only lowers values: relax from the new row alone.
		size_t changed = 0;
		if (table == view_) {
			auto seed = seeds_.find(row);
			if (seed != seeds_.end() && seed->second <= value) {
				if (seed->second == value) {
					return 0;
				}
			} else {
				std::optional<double> previous;
				if (seed != seeds_.end()) {
					previous = seed->second;
				}
				seeds_[row] = value;
				bool settled;
				try {
					settled = RelaxTropical(table, nullptr, &row, value, changed, budget);
				} catch (...) {
					if (previous) {
						seeds_[row] = *previous;
					} else {
						seeds_.erase(row);
					}
					throw;
				}
				if (settled) {
					return changed;
				}
				if (previous) {
					seeds_[row] = *previous;
				} else {
					seeds_.erase(row);
				}
			}
		} else {
			CheckReads(table);
			Row stored = row;
			stored.push_back(DoubleText(value));
			Relation &base = base_[table];
			if (!base.Insert(stored)) {
				return 0;
			}
			bool settled;
			try {
				settled = RelaxTropical(table, &*base.Rows().find(stored), nullptr, 0.0, changed, budget);
			} catch (...) {
				base.Erase(stored);
				throw;
			}
			if (settled) {
				return changed;
			}
			base.Erase(stored);
		}
	}
	if (payload_ == Payload::Real && op > 0) {
		size_t changed = 0;
		if (InsertReal(table, row, value, budget, changed)) {
			return changed;
		}
	}
	std::set<Row> before = derived_.Rows();
	// The copy above, held while the view is evaluated again.
	size_t held = derived_.Bytes();
	if (budget) {
		budget(Bytes() + held);
	}
	if (table == view_) {
		auto saved = seeds_;
		if (op > 0) {
			seeds_[row] = value;
		} else {
			seeds_.erase(row);
		}
		try {
			RecomputeWeighted(budget, held);
		} catch (...) {
			seeds_ = std::move(saved);
			throw;
		}
	} else {
		CheckReads(table);
		row.push_back(DoubleText(value));
		Relation &base = base_[table];
		bool changed = op > 0 ? base.Insert(row) : base.Erase(row);
		if (!changed) {
			return 0;
		}
		try {
			RecomputeWeighted(budget, held);
		} catch (...) {
			if (op > 0) {
				base.Erase(row);
			} else {
				base.Insert(row);
			}
			throw;
		}
	}
	size_t differ = 0;
	for (const Row &out : derived_.Rows()) {
		differ += before.count(out) ? 0 : 1;
	}
	for (const Row &out : before) {
		differ += derived_.Contains(out) ? 0 : 1;
	}
	return differ;
}

bool ViewStore::InsertReal(const std::string &table, const Row &row, double value, const Budget &budget,
                           size_t &changed) {
	// Under sum-times an insert only adds derivations (a seed only changes its key's own term):
	// the view is carried from its rows as they stand, evaluating again the keys the new row
	// feeds, then what those changed feed, round after round.
	std::optional<double> previous;
	std::set<Row> affected;
	Row stored = row;
	if (table == view_) {
		auto seed = seeds_.find(row);
		if (seed != seeds_.end()) {
			if (seed->second == value) {
				return true;
			}
			previous = seed->second;
		}
		seeds_[row] = value;
		affected.insert(row);
	} else {
		CheckReads(table);
		stored.push_back(DoubleText(value));
		Relation &base = base_[table];
		if (!base.Insert(stored)) {
			return true;
		}
		affected = KeysDerivedFrom(table, {&*base.Rows().find(stored)});
	}
	auto take_back = [&]() {
		if (table != view_) {
			base_[table].Erase(stored);
		} else if (previous) {
			seeds_[row] = *previous;
		} else {
			seeds_.erase(row);
		}
	};
	std::map<Row, std::optional<Row>> undo;
	auto undo_rows = [&]() { UndoWeighted(undo); };
	bool settled;
	try {
		if (budget) {
			budget(Bytes());
		}
		settled = SettleWeighted(std::move(affected), RoundBound(), budget, 0, &undo);
	} catch (...) {
		undo_rows();
		take_back();
		throw;
	}
	if (!settled) {
		// Evaluated again from the seeds by the caller, which refuses what does not settle then.
		undo_rows();
		take_back();
		return false;
	}
	changed = 0;
	for (const auto &entry : undo) {
		const Row *now = WeightedRow(entry.first);
		changed += !entry.second ? (now ? 1 : 0) : !now ? 1 : (*now == *entry.second ? 0 : 2);
	}
	return true;
}

std::pair<Row, double> ViewStore::Weigh(Row &&out) const {
	bool tropical = payload_ == Payload::Tropical;
	size_t keys = view_columns_.size();
	double value = tropical ? 0.0 : 1.0;
	for (size_t i = keys; i < out.size(); i++) {
		double factor = out[i] ? std::strtod(out[i]->c_str(), nullptr) : (tropical ? 0.0 : 1.0);
		value = tropical ? value + factor : value * factor;
	}
	out.resize(keys);
	return {std::move(out), value};
}

size_t ViewStore::WeightedRoundBytes(size_t count) const {
	// A map entry (its node, the key's values and the payload) and the view row it becomes.
	size_t width = view_columns_.size() + 1;
	return count * 2 * (kNodeBytes + sizeof(Row) + width * sizeof(std::optional<std::string>) + sizeof(double));
}

bool ViewStore::RelaxTropical(const std::string &table, const Row *fixed, const Row *key, double value,
                              size_t &changed, const Budget &budget) {
	// Undo log: each key changed, with the view row it had (none when it was not there).
	std::map<Row, std::optional<Row>> undo;
	auto current = [&](const Row &k) -> const Row * {
		const auto &rows = derived_.Lookup(0, *k[0]);
		return rows.empty() ? nullptr : rows.front();
	};
	std::map<Row, double> offers;
	auto offer = [&](Row &&k, double v) {
		if (k.size() != 1 || !k[0]) {
			return; // NULL keys join nothing and are never stored
		}
		const Row *now = current(k);
		if (now && std::strtod(now->back()->c_str(), nullptr) <= v) {
			return;
		}
		auto found = offers.find(k);
		if (found == offers.end() || v < found->second) {
			offers[std::move(k)] = v;
		}
	};
	auto undo_all = [&]() { UndoWeighted(undo); };
	if (key) {
		offer(Row(*key), value);
	} else {
		for (const Plan &plan : plans_) {
			for (size_t atom = 0; atom < plan.tables.size(); atom++) {
				if (plan.tables[atom] == table) {
					Evaluate(plan, static_cast<int>(atom), {fixed}, [&](Row &&out) {
						auto weighed = Weigh(std::move(out));
						offer(std::move(weighed.first), weighed.second);
					});
				}
			}
		}
	}
	size_t bound = RoundBound();
	for (size_t round = 0; !offers.empty(); round++) {
		if (round > bound) {
			undo_all();
			return false;
		}
		if (budget) {
			try {
				budget(Bytes() + WeightedRoundBytes(offers.size()));
			} catch (...) {
				undo_all();
				throw;
			}
		}
		std::vector<Row> fresh;
		for (auto &entry : offers) {
			const Row *now = current(entry.first);
			if (!undo.count(entry.first)) {
				undo[entry.first] = now ? std::optional<Row>(*now) : std::nullopt;
			}
			if (now) {
				derived_.Erase(Row(*now));
			}
			Row stored = entry.first;
			stored.push_back(DoubleText(entry.second));
			derived_.Insert(stored);
			fresh.push_back(std::move(stored));
		}
		offers.clear();
		std::vector<const Row *> rows;
		for (const Row &row : fresh) {
			rows.push_back(&*derived_.Rows().find(row));
		}
		for (const Plan &plan : plans_) {
			for (size_t atom = 0; atom < plan.tables.size(); atom++) {
				if (plan.tables[atom] == view_) {
					Evaluate(plan, static_cast<int>(atom), rows, [&](Row &&out) {
						auto weighed = Weigh(std::move(out));
						offer(std::move(weighed.first), weighed.second);
					});
				}
			}
		}
	}
	changed = 0;
	for (const auto &entry : undo) {
		changed += entry.second ? 2 : 1;
	}
	return true;
}

size_t ViewStore::RoundBound() const {
	size_t bound = seeds_.size() + 2;
	for (const auto &entry : base_) {
		bound += entry.second.Rows().size();
	}
	return bound;
}

double ViewStore::Combine(double sum, double value) const {
	return payload_ == Payload::Tropical ? std::min(sum, value) : sum + value;
}

std::set<Row> ViewStore::KeysDerivedFrom(const std::string &table, const std::vector<const Row *> &rows) {
	std::set<Row> keys;
	size_t width = view_columns_.size();
	for (const Plan &plan : plans_) {
		for (size_t atom = 0; atom < plan.tables.size(); atom++) {
			if (plan.tables[atom] == table) {
				Evaluate(plan, static_cast<int>(atom), rows, [&](Row &&out) {
					out.resize(width);
					keys.insert(std::move(out));
				});
			}
		}
	}
	return keys;
}

std::optional<double> ViewStore::WeightedValue(const Row &key) {
	std::optional<double> sum;
	auto seed = seeds_.find(key);
	if (seed != seeds_.end()) {
		sum = seed->second;
	}
	for (const Plan &plan : plans_) {
		// The rule with its key outputs bound to the key's values (a NULL value binds nothing and is
		// matched on the rows derived).
		Plan bound = plan;
		bool possible = true;
		for (size_t i = 0; i < key.size(); i++) {
			const Bound &output = plan.outputs[i];
			if (output.table < 0) {
				possible = possible && key[i] && *key[i] == output.constant;
			} else if (key[i]) {
				Bound constant;
				constant.constant = *key[i];
				bound.equalities.emplace(bound.equalities.begin(), output, constant);
			}
		}
		if (!possible) {
			continue;
		}
		Evaluate(bound, -1, {}, [&](Row &&out) {
			auto weighed = Weigh(std::move(out));
			if (weighed.first == key) {
				sum = sum ? Combine(*sum, weighed.second) : weighed.second;
			}
		});
	}
	return sum;
}

void ViewStore::UndoWeighted(const std::map<Row, std::optional<Row>> &undo) {
	for (const auto &entry : undo) {
		if (const Row *now = WeightedRow(entry.first)) {
			derived_.Erase(Row(*now));
		}
		if (entry.second) {
			derived_.Insert(*entry.second);
		}
	}
}

const Row *ViewStore::WeightedRow(const Row &key) const {
	if (!key[0]) {
		for (const Row &row : derived_.Rows()) {
			if (!row[0]) {
				return &row;
			}
		}
		return nullptr;
	}
	const auto &rows = derived_.Lookup(0, *key[0]);
	return rows.empty() ? nullptr : rows.front();
}

bool ViewStore::SettleWeighted(std::set<Row> affected, size_t bound, const Budget &budget, size_t held,
                               std::map<Row, std::optional<Row>> *undo) {
	for (size_t round = 0; !affected.empty(); round++) {
		if (round > bound) {
			return false;
		}
		// Each affected key's value from every derivation, on the rows of the round before.
		std::map<Row, std::optional<Row>> next;
		for (const Row &key : affected) {
			std::optional<double> value = WeightedValue(key);
			const Row *now = WeightedRow(key);
			std::optional<Row> row;
			if (value) {
				row = key;
				row->push_back(DoubleText(*value));
			}
			if (now ? (!row || *row != *now) : bool(row)) {
				next.emplace(key, std::move(row));
			}
		}
		if (budget) {
			budget(Bytes() + held + WeightedRoundBytes(next.size()));
		}
		std::vector<const Row *> changed;
		for (auto &entry : next) {
			const Row *now = WeightedRow(entry.first);
			if (undo && !undo->count(entry.first)) {
				(*undo)[entry.first] = now ? std::optional<Row>(*now) : std::nullopt;
			}
			if (now) {
				derived_.Erase(Row(*now));
			}
			if (entry.second) {
				derived_.Insert(*entry.second);
			}
		}
		for (auto &entry : next) {
			// A key whose row went is tied to what it fed through its row as it was.
			if (const Row *now = WeightedRow(entry.first)) {
				changed.push_back(now);
			}
		}
		affected = KeysDerivedFrom(view_, changed);
		for (auto &entry : next) {
			if (!entry.second) {
				// Keys no rule derives any more feed nothing: what they fed is evaluated again from the
				// rows their keys joined.
				Row probe = entry.first;
				probe.push_back(std::string("0"));
				auto fed = KeysDerivedFrom(view_, {&probe});
				affected.insert(fed.begin(), fed.end());
			}
		}
	}
	return true;
}

void ViewStore::RecomputeWeighted(const Budget &budget, size_t held) {
	std::set<Row> saved = derived_.Rows();
	held += derived_.Bytes();
	auto restore = [&]() {
		derived_.Clear();
		for (const Row &out : saved) {
			derived_.Insert(out);
		}
	};
	// From the seeds up, not from the rows before the write: values that only a deleted row
	// supported would otherwise feed each other round a cycle and never settle. The first round
	// evaluates every rule over the copies (the view empty); each later one only the keys some rule
	// derives from a key whose value the round before changed (semi-naive: a round costs what it
	// changes, and the rounds of a long chain no longer each evaluate the whole view).
	derived_.Clear();
	bool settled;
	try {
		std::set<Row> affected;
		for (const auto &entry : seeds_) {
			affected.insert(entry.first);
		}
		for (const Plan &plan : plans_) {
			Evaluate(plan, -1, {}, [&](Row &&out) {
				out.resize(view_columns_.size());
				affected.insert(std::move(out));
			});
		}
		settled = SettleWeighted(std::move(affected), RoundBound(), budget, held, nullptr);
	} catch (...) {
		// Refused by the budget: the rows as they were.
		restore();
		throw;
	}
	if (settled) {
		return;
	}
	restore();
	throw ViewError("view '" + view_ + "' did not settle within " + std::to_string(RoundBound()) +
	                " rounds: its payloads keep changing around a cycle");
}
} // namespace ivm
} // namespace vesk
