// The entry of a query block's compile, and the merge of the navigations that reach one entity
// (a repeated `o.customer` read as one variable) before the blocks are nested and emitted.
#include "compile/analysis_printer.hpp"
#include "compile/compile_internal.hpp"
#include "compile/function_table.hpp"
#include "compile/sql_text.hpp"
#include "wire/wire_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <tuple>


namespace vesk {
namespace compile {

void RenameVariables(Node &root, const std::map<std::string, std::string> &to) {
	auto renamed = [&](const std::string &alias) {
		auto it = to.find(alias);
		return it == to.end() ? alias : it->second;
	};
	std::vector<Node *> stack {&root};
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::VARIABLE) {
			n->name = renamed(n->name);
		} else if (n->type == NodeType::COLUMN) {
			std::string src, rel, alias;
			if (SplitJoinTableAlias(n->value, &src, &rel, &alias)) {
				n->value = "jt_" + renamed(src) + '\x01' + rel + '\x01' + renamed(alias);
			} else {
				n->value = renamed(n->value);
			}
		} else if (n->type == NodeType::RELATIONSHIP_CALL || n->type == NodeType::PROPERTY_CALL) {
			n->value = renamed(n->value);
			for (auto &child : n->children) {
				if (child.type == NodeType::CONSTANT && child.name.empty()) {
					child.value = renamed(child.value);
				}
			}
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
}

namespace {

// Two variables reached from the same source through the same foreign key, in the same scope and
// with the same optionality, are one entity when the target's key is unique (its table's primary
// key, or an identity the library checks): each join yields the same single row (or none). In a rollup they are one entity whatever the
// key: a subtotal row is found by the projected value equal to its key, so a key and a projection
// of the same navigation, spelled twice, must read one joined row.
std::map<std::string, std::string> FunctionalNavigationMerges(const Analysis &a, bool rollup,
                                                              std::set<std::string> *shared) {
	std::map<std::string, std::string> to;
	auto canonical = [&](const std::string &alias) {
		auto it = to.find(alias);
		return it == to.end() ? alias : it->second;
	};
	for (bool changed = true; changed;) {
		changed = false;
		std::map<std::tuple<int, std::string, std::string, std::string, bool, bool>, std::string> first;
		for (auto &v : a.variables) {
			if (v.kind != VariableKind::Concept || !v.navigated || v.nav_inverse || !v.nav_index.empty() ||
			    v.nav_mapping.kind != MappingKind::ForeignKey || !(v.concept.KeysAreUnique() || rollup) ||
			    v.scope < 0 ||
			    to.count(v.alias)) {
				continue;
			}
			// Navigations joined into the block for different aggregates stay apart: each is LEFT
			// and read only by its own aggregate.
			int scope = v.joined_from_aggregate >= 0 ? v.joined_from_aggregate : v.scope;
			auto key = std::make_tuple(scope, canonical(v.nav_source), v.nav_relationship, v.name, v.optional,
			                           v.nav_call_optional);
			auto [it, inserted] = first.emplace(key, v.alias);
			if (!inserted) {
				to[v.alias] = it->second;
				changed = true;
			}
		}
	}
	// Navigations joined into the block for different aggregates (each LEFT, each aggregate reading
	// only the rows where its own found the target) reach the same row from the same source row:
	// one LEFT join serves them all, each aggregate still reading only the rows where it found one.
	std::map<std::tuple<std::string, std::string, std::string, bool, bool>, std::string> joined_for_aggregates;
	for (auto &v : a.variables) {
		if (v.kind != VariableKind::Concept || !v.navigated || v.nav_inverse || !v.nav_index.empty() ||
		    v.nav_value || v.nav_mapping.kind != MappingKind::ForeignKey || !v.concept.KeysAreUnique() ||
		    v.joined_from_aggregate < 0 || v.eliminated || to.count(v.alias)) {
			continue;
		}
		auto key = std::make_tuple(canonical(v.nav_source), v.nav_relationship, v.name, v.optional,
		                           v.nav_call_optional);
		auto [it, inserted] = joined_for_aggregates.emplace(key, v.alias);
		if (!inserted) {
			to[v.alias] = it->second;
			shared->insert(it->second);
		}
	}
	for (auto &entry : to) {
		// Mentions merged into a variable that is itself merged now: to where that one goes.
		for (size_t steps = 0; to.count(entry.second) && steps < to.size(); steps++) {
			entry.second = to.at(entry.second);
		}
	}
	// An aggregate of the block that navigates again from a row of the block to a target the block
	// itself joins (INNER, to a unique key: a primary key or a checked identity) reads that joined
	// row: it is the one row its own navigation would reach. Its subquery then no longer joins the
	// target table again.
	std::map<std::tuple<std::string, std::string, std::string>, std::string> joined;
	for (auto &v : a.variables) {
		if (v.kind == VariableKind::Concept && v.navigated && !v.nav_inverse && v.nav_index.empty() &&
		    v.nav_mapping.kind == MappingKind::ForeignKey && v.concept.KeysAreUnique() && v.scope == 0 &&
		    v.joined_from_aggregate < 0 && !v.left_for_aggregates && !v.optional && !v.nav_call_optional &&
		    !to.count(v.alias)) {
			joined.emplace(std::make_tuple(canonical(v.nav_source), v.nav_relationship, v.name), v.alias);
		}
	}
	for (auto &v : a.variables) {
		if (v.kind != VariableKind::Concept || !v.navigated || v.nav_inverse || !v.nav_index.empty() ||
		    v.nav_mapping.kind != MappingKind::ForeignKey || !v.concept.KeysAreUnique() || v.optional ||
		    v.nav_call_optional || to.count(v.alias)) {
			continue;
		}
		int scope = v.joined_from_aggregate >= 0 ? v.joined_from_aggregate : v.scope;
		if (scope <= 0 || a.scopes[scope].kind != ScopeKind::Aggregate || a.scopes[scope].parent != 0) {
			continue;
		}
		auto it = joined.find(std::make_tuple(canonical(v.nav_source), v.nav_relationship, v.name));
		if (it != joined.end()) {
			to[v.alias] = it->second;
		}
	}
	return to;
}

// Whether two declared variables are reached through the same relationship of the same source.
bool HasRepeatedNavigation(const Node &query) {
	std::set<std::tuple<std::string, std::string, std::string>> seen;
	for (auto &child : query.children) {
		if (child.type != NodeType::FROM_CONCEPTS) {
			continue;
		}
		for (auto &decl : child.children) {
			for (auto &path : decl.children) {
				if (decl.type == NodeType::VARIABLE && path.type == NodeType::COLUMN &&
				    !seen.emplace(decl.value, path.name, path.value).second) {
					return true;
				}
			}
		}
	}
	return false;
}

} // namespace

std::string QueryCompiler::CompileQuery(const Node &query) {
	if (HasRepeatedNavigation(query)) {
		merged_tree_ = MergeFunctionalNavigations(query);
	}
	const Node &tree = merged_tree_ ? *merged_tree_ : query;
	nested_tree_ = inner_block_ ? nullptr : NestAggregateBlocks(tree);
	return CompileBlockCountingEntities(nested_tree_ ? *nested_tree_ : tree);
}

// The query with each group of navigations that are one entity written as one variable, or null
// when there is none. A probe of the scopes decides the groups.
std::unique_ptr<Node> QueryCompiler::MergeFunctionalNavigations(const Node &query) {
	CompileRun before = run_;
	QueryCompiler probe(run_, outer_);
	probe.Analyze(query);
	bool rollup = false;
	for (auto &child : query.children) {
		rollup = rollup || (child.type == NodeType::GROUP_BY && child.name == "rollup");
	}
	auto merges = FunctionalNavigationMerges(probe.analysis, rollup, &shared_aggregate_navigations_);
	run_ = before;
	if (merges.empty()) {
		return nullptr;
	}
	auto tree = std::make_unique<Node>(query);
	for (auto &child : tree->children) {
		if (child.type == NodeType::PROJECTIONS) {
			// Output names stay those of the query as written.
			std::map<std::string, int> counts;
			for (auto &p : child.children) {
				std::string name = probe.MemberName(p);
				if (!name.empty()) {
					counts[name]++;
				}
			}
			for (auto &p : child.children) {
				if (p.type == NodeType::COLUMN) {
					Node alias;
					alias.type = NodeType::ALIAS;
					alias.name = probe.OutputName(p, counts);
					alias.children.push_back(std::move(p));
					p = std::move(alias);
				}
			}
		}
	}
	RenameVariables(*tree, merges);
	for (auto &child : tree->children) {
		if (child.type == NodeType::FROM_CONCEPTS) {
			std::set<std::string> seen;
			std::vector<Node> kept;
			for (auto &decl : child.children) {
				if (decl.type != NodeType::VARIABLE || seen.insert(decl.name).second) {
					kept.push_back(std::move(decl));
				}
			}
			child.children = std::move(kept);
		}
	}
	return tree;
}

} // namespace compile
} // namespace vesk
