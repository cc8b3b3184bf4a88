// The order in which a program of rules is evaluated: relations grouped into strongly connected
// components of the dependency graph (reads -> writes), in dependency order, with the check
// that no rule negates or aggregates a relation of its own component.
//
// Pure C++: no DuckDB API here.
#pragma once

#include "datalog/datalog_rule.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace datalog {

// What one rule writes and reads, by relation key (any text naming where a relation is stored:
// two keys are the same relation exactly when the texts are equal).
struct RuleRelations {
	std::string name;
	// Per head, the keys it writes; a head writing several keys (an entity creation) writes
	// them together, so they always fall into one component.
	std::vector<std::vector<std::string>> head_writes;
	std::vector<std::pair<std::string, ReadKind>> reads;
	// Display names of keys, for messages ("Concept.member"); keys without one show as is.
	std::vector<std::pair<std::string, std::string>> labels;
};

struct Stratum {
	// The relation keys the stratum computes, sorted.
	std::vector<std::string> relations;
	// The component reads itself: it needs iteration to a fixpoint.
	bool recursive = false;
};

// Components of the written relations in an order where every relation a stratum reads is
// computed by an earlier stratum or by the stratum itself. Throws RuleError naming the rule, the
// relation and the cycle when a rule negates or aggregates a relation of its own component.
std::vector<Stratum> Stratify(const std::vector<RuleRelations> &rules);

} // namespace datalog
} // namespace vesk
