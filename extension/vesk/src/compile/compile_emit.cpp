// Emit stage: one QUERY node to one SELECT statement, set operations, and the entry points.
//
//   [WITH ctes] SELECT [DISTINCT] projections FROM joins WHERE row conditions
//   GROUP BY keys HAVING aggregate conditions ORDER BY keys LIMIT n
//
// Conditions on aggregates go to HAVING here, never to WHERE, and negations come out as
// NOT EXISTS / IS NOT TRUE, so the library's text repairs find nothing to mend.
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

namespace {

Sections ReadSections(const Node &query) {
	Sections s;
	for (auto &child : query.children) {
		const Node **slot = nullptr;
		switch (child.type) {
		case NodeType::PROJECTIONS:
			slot = &s.projections;
			break;
		case NodeType::FILTERS:
			slot = &s.filters;
			break;
		case NodeType::GROUP_BY:
			slot = &s.group_by;
			break;
		case NodeType::FROM_CONCEPTS:
			slot = &s.from;
			break;
		case NodeType::CTES:
			slot = &s.ctes;
			break;
		case NodeType::OPTIONS:
			slot = &s.options;
			break;
		default:
			throw CompileError(std::string("vesk: a QUERY node cannot hold a ") + wire::NodeTypeName(child.type) +
			                   " node");
		}
		if (*slot) {
			throw CompileError(std::string("vesk: a QUERY node holds two ") + wire::NodeTypeName(child.type) +
			                   " nodes");
		}
		*slot = &child;
	}
	return s;
}

std::string Column(const std::string &alias, const std::string &column) {
	return QuoteIdent(alias) + "." + QuoteIdent(column);
}

// The truth of a condition built from literals alone (1 = 2, True, ...); nullopt otherwise.
std::optional<bool> ConstantTruth(const Node &n) {
	auto literal = [](const Node &c, Literal *out) {
		if (c.type != NodeType::CONSTANT || !c.name.empty()) {
			return false;
		}
		try {
			*out = ParseLiteral(c.value);
		} catch (const CompileError &) {
			return false;
		}
		return out->kind == LiteralKind::Integer || out->kind == LiteralKind::Decimal ||
		       out->kind == LiteralKind::Float || out->kind == LiteralKind::Boolean;
	};
	Literal single;
	if (literal(n, &single) && single.kind == LiteralKind::Boolean) {
		return single.number != 0;
	}
	if (n.type == NodeType::POSTFIX_OPERATOR && n.children.empty()) {
		return false;
	}
	if (n.type != NodeType::BINARY_OPERATOR || n.children.size() != 2) {
		return std::nullopt;
	}
	Literal l, r;
	if (!literal(n.children[0], &l) || !literal(n.children[1], &r)) {
		return std::nullopt;
	}
	double a = l.number, b = r.number;
	const std::string &op = n.name;
	if (op == "=" || op == "==") {
		return a == b;
	}
	if (op == "!=") {
		return a != b;
	}
	if (op == "<") {
		return a < b;
	}
	if (op == "<=") {
		return a <= b;
	}
	if (op == ">") {
		return a > b;
	}
	if (op == ">=") {
		return a >= b;
	}
	return std::nullopt;
}

bool Mentions(const Node &root, const std::string &alias) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::VARIABLE && n->name == alias) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

const char *const kGroupedTopKinds[] = {"top", "bottom", "top_distinct", "bottom_distinct"};

} // namespace

bool SameTree(const Node &a, const Node &b) {
	std::vector<std::pair<const Node *, const Node *>> stack {{&a, &b}};
	while (!stack.empty()) {
		auto [x, y] = stack.back();
		stack.pop_back();
		if (x->type != y->type || x->name != y->name || x->value != y->value ||
		    x->children.size() != y->children.size()) {
			return false;
		}
		for (size_t i = 0; i < x->children.size(); i++) {
			stack.push_back({&x->children[i], &y->children[i]});
		}
	}
	return true;
}

bool IsGroupedTop(const Node &n) {
	if (n.type != NodeType::FUNCTION_CALL) {
		return false;
	}
	for (auto *kind : kGroupedTopKinds) {
		if (n.name == kind) {
			return true;
		}
	}
	return false;
}

// A grouping key that computes with an aggregate of the block (`p.age - avg(p.age)`, which the
// to_df road's grouping takes from the projections) is no key: it is a value of each group, as
// the same projection is where it is not listed among the keys. An aggregate key itself is
// grouped by in two blocks (AggregateNesting) and is not one of these.
bool QueryCompiler::ComputedOverTheGroups(const Node &key) const {
	const Node &read = key.type == NodeType::ALIAS && key.children.size() == 1 ? key.children[0] : key;
	bool aggregate_call = read.type == NodeType::FUNCTION_CALL && FindAggregate(read.name) != nullptr;
	return !aggregate_call && IsBlockAggregate(read);
}

bool QueryCompiler::IsBlockAggregate(const Node &root) const {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			continue;
		}
		auto it = analysis.scope_of_node.find(n);
		bool has_locals = it != analysis.scope_of_node.end() && !analysis.scopes[it->second].locals.empty();
		if (n->type == NodeType::FUNCTION_CALL && FindAggregate(n->name)) {
			if (!IsSubqueryAggregate(*n)) {
				return true;
			}
			continue;
		}
		if (has_locals) {
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

std::string QueryCompiler::MemberName(const Node &p) const {
	if (p.type == NodeType::ALIAS) {
		return p.name;
	}
	if (p.type == NodeType::COLUMN && !IsJoinTableAlias(p.value)) {
		const Variable *var = Lookup(p.value);
		if (var && var->kind == VariableKind::Concept) {
			return p.name;
		}
	}
	if (p.type == NodeType::VARIABLE) {
		const Variable *var = Lookup(p.name);
		if (var && var->kind == VariableKind::Primitive) {
			return var->alias;
		}
	}
	return "";
}

std::string QueryCompiler::OutputName(const Node &p, const std::map<std::string, int> &name_counts) const {
	std::string name = MemberName(p);
	if (name.empty()) {
		return "val";
	}
	if (p.type == NodeType::COLUMN) {
		auto it = name_counts.find(name);
		if (it != name_counts.end() && it->second > 1) {
			return p.value + "_" + name;
		}
	}
	return name;
}

namespace {

// Columns a projected concept expands to: its value properties, then those it inherits.
std::vector<std::string> ExpansionColumns(const CompileCatalog &catalog, const Variable &var) {
	std::vector<std::string> columns;
	std::set<std::string> seen;
	std::vector<std::string> queue {var.name};
	std::set<std::string> visited;
	for (size_t i = 0; i < queue.size(); i++) {
		if (!visited.insert(queue[i]).second) {
			continue;
		}
		for (auto &column : catalog.ListPropertyColumns(queue[i])) {
			if (seen.insert(column).second) {
				columns.push_back(column);
			}
		}
		if (auto info = catalog.FindConcept(queue[i])) {
			for (auto &parent : info->parents) {
				queue.push_back(parent);
			}
		}
	}
	return columns;
}

} // namespace

std::string QueryCompiler::GroupedTop(const Node &n, std::vector<std::string> *plain_keys,
                                      std::vector<const Node *> *plain_key_nodes) {
	// The first <limit> rows of each partition in the node's own order; the distinct kinds keep
	// the rows whose sort values are among the first <limit> distinct ones.
	const Node *partition = nullptr;
	const Node *sort_keys = nullptr;
	for (auto &child : n.children) {
		if (child.type == NodeType::GROUP_BY && !partition) {
			partition = &child;
		} else if (child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys" && !sort_keys) {
			sort_keys = &child;
		} else {
			throw CompileError("vesk: a top-K per group holds its partition and its sort keys");
		}
	}
	std::string limit = n.value;
	bool ok = IsUnsignedInteger(limit);
	if (!ok) {
		try {
			ok = ParseLiteral(limit).kind == LiteralKind::Parameter;
		} catch (const CompileError &) {
			ok = false;
		}
	}
	if (!ok) {
		throw CompileError("vesk: the limit " + QuoteString(limit) + " of a top-K per group is neither a whole number "
		                   "nor a query parameter");
	}
	bool bottom = n.name == "bottom" || n.name == "bottom_distinct";
	bool distinct = n.name == "top_distinct" || n.name == "bottom_distinct";
	ExprContext ctx;
	std::string over = WindowClause(partition, sort_keys, ctx, bottom);
	for (const Node *keys : {partition, sort_keys}) {
		for (size_t i = 0; keys && i < keys->children.size(); i++) {
			const Node &key = keys == sort_keys && keys->children[i].children.size() == 1 ? keys->children[i].children[0]
			                                                                               : keys->children[i];
			ExprContext probe;
			bool saw = false;
			bool window = false;
			probe.allow_block_aggregate = true;
			probe.saw_aggregate = &saw;
			probe.saw_window = &window;
			std::string sql = Expr(key, probe);
			if (!saw && !window && !IsLiteralText(sql)) {
				plain_keys->push_back(sql);
				if (plain_key_nodes) {
					plain_key_nodes->push_back(&key);
				}
			}
		}
	}
	return std::string(distinct ? "dense_rank()" : "row_number()") + " OVER (" + over + ") <= " + limit;
}

bool QueryCompiler::DeterminedByKeys(const std::string &alias, const std::set<std::string> &key_aliases) const {
	std::string current = alias;
	for (int hops = 0; hops < 64; hops++) {
		if (key_aliases.count(current)) {
			return true;
		}
		auto it = analysis.by_alias.find(current);
		const Variable *var = it == analysis.by_alias.end() ? nullptr : &analysis.variables[it->second];
		if (!var || var->kind != VariableKind::Concept) {
			return true; // value variables, data inputs: not entities of the query
		}
		if (!var->navigated || var->nav_mapping.kind != MappingKind::ForeignKey) {
			return false;
		}
		current = var->nav_source;
	}
	return false;
}

bool QueryCompiler::ProjectionRefinesKeys(const Node &projection, const std::set<std::string> &key_aliases) const {
	return !EntitiesRefiningKeys(projection, key_aliases).empty();
}

std::vector<std::string> QueryCompiler::EntitiesRefiningKeys(const Node &projection,
                                                             const std::set<std::string> &key_aliases) const {
	// Conservative: a projection holding any function call (an aggregate, a window, or a scalar
	// function) is left alone, so only plain reads of properties and variables count.
	std::vector<const Node *> stack {&projection};
	std::vector<std::string> aliases;
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::FUNCTION_CALL) {
			return {};
		}
		if (n->type == NodeType::COLUMN && !IsJoinTableAlias(n->value)) {
			aliases.push_back(n->value);
		} else if (n->type == NodeType::VARIABLE) {
			aliases.push_back(n->name);
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	std::vector<std::string> refining;
	for (auto &alias : aliases) {
		if (!DeterminedByKeys(alias, key_aliases) &&
		    std::find(refining.begin(), refining.end(), alias) == refining.end()) {
			refining.push_back(alias);
		}
	}
	return refining;
}

// A read of a concept variable's property, key column or foreign key: one value per entity.
bool QueryCompiler::ReadsOneValue(const Node &column) const {
	const Variable *var = analysis.Find(column.value);
	if (!var || var->kind != VariableKind::Concept || !column.children.empty()) {
		return false;
	}
	const auto &keys = var->concept.keys;
	if (FindPropertyColumn(var->name, column.name) ||
	    std::find(keys.begin(), keys.end(), column.name) != keys.end()) {
		return true;
	}
	auto info = FindRelationship(var->name, column.name);
	return info && info->mapping && info->mapping->kind == MappingKind::ForeignKey;
}

bool QueryCompiler::ValueDeterminedByKeys(const Node &value) const {
	return !key_aliases_.empty() && ReadsOnlyDetermined(value, determined_by_keys_);
}

bool QueryCompiler::ReadsOnlyDetermined(const Node &value, const std::set<std::string> &determined) const {
	std::vector<const Node *> stack {&value};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		std::string alias;
		if (n->type == NodeType::FUNCTION_CALL || n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			return false;
		}
		if (n->type == NodeType::COLUMN) {
			if (IsJoinTableAlias(n->value) || !ReadsOneValue(*n)) {
				return false; // a bridge row or relationship: several values per entity
			}
			alias = n->value;
		} else if (n->type == NodeType::VARIABLE) {
			alias = n->name;
		}
		if (!alias.empty() && !determined.count(alias)) {
			return false;
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	return true;
}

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

namespace {

bool IsAggregateCall(const Node &n) {
	return n.type == NodeType::FUNCTION_CALL && FindAggregate(n.name) != nullptr;
}

const Node *PerKeys(const Node &aggregate) {
	for (auto &child : aggregate.children) {
		if (child.type == NodeType::GROUP_BY) {
			return &child;
		}
	}
	return nullptr;
}

// Aggregates with keys of their own inside the window functions of a tree (a rank of a per-entity
// sum), outermost first; nested queries are not entered.
void CollectWindowedAggregates(const Node &root, std::vector<const Node *> &out, bool in_window = false) {
	std::vector<std::pair<const Node *, bool>> stack {{&root, in_window}};
	while (!stack.empty()) {
		auto [n, in_window] = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			continue;
		}
		if (in_window && IsAggregateCall(*n)) {
			const Node *per = PerKeys(*n);
			if (per && !per->children.empty()) {
				out.push_back(n);
			}
			continue;
		}
		bool window = in_window || (n->type == NodeType::FUNCTION_CALL && IsWindowFunction(n->name));
		for (auto &c : n->children) {
			stack.push_back({&c, window});
		}
	}
}

bool ContainsAny(const Node &root, const std::vector<const Node *> &targets) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		for (auto *t : targets) {
			if (SameTree(*n, *t)) {
				return true;
			}
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

bool ContainsAggregate(const Node &root) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (IsAggregateCall(*n)) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

Node ColumnNode(const std::string &column, const std::string &owner) {
	Node n;
	n.type = NodeType::COLUMN;
	n.name = column;
	n.value = owner;
	return n;
}

Node AliasNode(const std::string &name, Node child) {
	Node n;
	n.type = NodeType::ALIAS;
	n.name = name;
	n.children.push_back(std::move(child));
	return n;
}

// Whether `alias` is the entity that a key reading a foreign key (`line.supplier`) reaches: at most
// one entity per value of the key (through a foreign key to a unique key), and the same for every
// row of the key's group.
bool ReachedFromKeyColumn(const Analysis &analysis, const std::string &alias, const Node &key) {
	if (key.type != NodeType::COLUMN || !key.children.empty()) {
		return false;
	}
	const Variable *var = analysis.Find(alias);
	return var && var->kind == VariableKind::Concept && var->navigated && !var->nav_inverse && !var->optional &&
	       !var->nav_call_optional && var->nav_index.empty() && var->nav_mapping.kind == MappingKind::ForeignKey &&
	       var->concept.KeysAreUnique() && var->nav_source == key.value && var->nav_relationship == key.name;
}

} // namespace

// A query grouped by an aggregate (customers counted per number of orders: `count(c).per(n)` with
// `n = count(o).per(c)`), or ranking on an aggregate with keys of its own over rows that are not
// its groups (`rank(desc(sum(x).per(c))) == 1` beside properties of `c`), is two blocks. The
// inner block groups the query's rows by the aggregate's keys and computes the aggregate (and the
// windows over it, so a rank ranks the keys' entities). The outer block reads them as columns:
// over the inner rows when it reads nothing else but the keys and their properties, otherwise over
// its own rows joined to the inner row of their keys. In one block the aggregate would be grouped
// by itself, or one window would hold another. The stages below build the two blocks in order;
// the state they share is the class's.
class AggregateNesting {
public:
	AggregateNesting(QueryCompiler &compiler, const Node &query)
	    : run_(compiler.run_), outer_(compiler.outer_),
	      shared_aggregate_navigations_(compiler.shared_aggregate_navigations_), query_(query),
	      s(ReadSections(query)) {
	}

	// The outer block, its inner block a CTE of it; null when the query has no such aggregate.
	std::unique_ptr<Node> Build();

private:
	// Reads of the keys' properties, each a column of the inner rows: (owner, property) -> column.
	using KeyColumns = std::map<std::pair<std::string, std::string>, std::string>;

	void CollectGroupingAggregates();
	void CollectRankedAggregates();
	void AddTopWindow(const Node &n);
	void AnalyzeAsWritten();
	const Node *KeysOf(const Node &agg);
	void ChooseKeys();
	bool IsKey(const Node &n) const;
	bool OneBlockSuffices() const;
	void NameOutputs();
	bool GroupedByKey(const Node &key) const;
	const std::string *KeyColumn(const Node &n, KeyColumns &columns) const;
	void Replace(Node &root, bool entity, KeyColumns &columns) const;
	void CollectOuterAggregates();
	std::unique_ptr<Node> BuildOuter(bool entity, KeyColumns &columns);
	void JoinReachedEntitiesOutside(Node &outer, const KeyColumns &columns);
	Node EntityNode(const std::string &alias) const;
	void OuterFilters(const Node &section, Node &copy, bool entity, KeyColumns &columns);
	Node KeyMatch(size_t i) const;
	void OuterProjections(Node &copy, bool entity, KeyColumns &columns) const;
	void OuterGroupBy(const Node &section, Node &copy, bool entity, KeyColumns &columns) const;
	bool ReadsRows(const Node &root) const;
	bool OuterReadsRows(const Node &outer) const;
	bool DeterminedByKeys(const Node &root) const;
	void ReadOncePerGroup(Node &read, bool whole, KeyColumns &columns) const;
	std::string CompileInner(KeyColumns &columns);
	static void AddUnique(std::vector<const Node *> &list, const Node *n);

	CompileRun &run_;
	const QueryCompiler *outer_;
	const std::set<std::string> &shared_aggregate_navigations_;
	const Node &query_;
	Sections s;
	std::vector<const Node *> inner_aggs;
	std::vector<const Node *> windows;
	// Grouped top-K filters, each with the window of its row numbers; the windows made for them.
	std::vector<std::pair<const Node *, size_t>> tops;
	std::deque<Node> made;
	// The query grouped by an aggregate (rather than ranking on one).
	bool by_aggregate = false;
	// The query analysed as written: output names stay those of the query.
	std::optional<QueryCompiler> probe;
	// Keys made for aggregates that take them from their filters.
	std::deque<Node> correlated_keys;
	// The keys of the inner block.
	const Node *keys = nullptr;
	std::map<std::string, int> counts;
	std::vector<std::string> declared;
	std::string cte;
	// Aggregates of the outer block itself: the query's, but for the inner ones.
	std::vector<const Node *> outer_aggs;
	Node inner_filters;
	// Entities reached from key columns that the outer block joins itself: the inner block keeps
	// only their identity, and projects none of the key columns named here.
	std::vector<std::string> reached_outside;
	std::set<std::string> columns_outside;
};

void AggregateNesting::AddUnique(std::vector<const Node *> &list, const Node *n) {
	for (auto *known : list) {
		if (SameTree(*known, *n)) {
			return;
		}
	}
	list.push_back(n);
}

std::unique_ptr<Node> AggregateNesting::Build() {
	CollectGroupingAggregates();
	by_aggregate = !inner_aggs.empty();
	if (!by_aggregate) {
		CollectRankedAggregates();
	}
	if (inner_aggs.empty()) {
		return nullptr;
	}
	if (by_aggregate && s.group_by->name == "rollup") {
		ThrowNotSupported("a rollup over an aggregate");
	}
	AnalyzeAsWritten();
	ChooseKeys();
	if (OneBlockSuffices()) {
		return nullptr;
	}
	NameOutputs();
	CollectOuterAggregates();
	inner_filters.type = NodeType::FILTERS;
	KeyColumns columns;
	auto outer = BuildOuter(true, columns);
	if (OuterReadsRows(*outer)) {
		columns.clear();
		outer = BuildOuter(false, columns);
	} else {
		JoinReachedEntitiesOutside(*outer, columns);
	}
	std::string inner_sql = CompileInner(columns);
	Node ctes;
	ctes.type = NodeType::CTES;
	if (s.ctes) {
		ctes.children = s.ctes->children;
	}
	Node entry;
	entry.type = NodeType::CONSTANT;
	entry.name = cte;
	entry.value = inner_sql;
	ctes.children.push_back(std::move(entry));
	outer->children.push_back(std::move(ctes));
	return outer;
}

// Aggregates the query is grouped by.
void AggregateNesting::CollectGroupingAggregates() {
	if (s.group_by) {
		for (auto &key : s.group_by->children) {
			if (IsAggregateCall(key)) {
				AddUnique(inner_aggs, &key);
			}
		}
	}
}

// Outermost windows that hold an aggregate with keys of its own.
void AggregateNesting::CollectRankedAggregates() {
	std::vector<const Node *> stack;
	for (const Node *section : {s.projections, s.filters, s.options}) {
		if (section) {
			stack.push_back(section);
		}
	}
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			continue;
		}
		bool top = IsGroupedTop(*n);
		if (n->type == NodeType::FUNCTION_CALL && (IsWindowFunction(n->name) || top)) {
			std::vector<const Node *> held;
			CollectWindowedAggregates(*n, held, top);
			if (!held.empty()) {
				if (top) {
					AddTopWindow(*n);
				} else {
					AddUnique(windows, n);
				}
				for (auto *agg : held) {
					AddUnique(inner_aggs, agg);
				}
				continue;
			}
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

// The first rows of each partition of a grouped top-K: their row numbers in the inner block.
void AggregateNesting::AddTopWindow(const Node &n) {
	Node &numbered = made.emplace_back();
	numbered.type = NodeType::FUNCTION_CALL;
	numbered.name = n.name == "top" || n.name == "bottom" ? "row_number" : "dense_rank";
	numbered.children = n.children;
	bool bottom = n.name == "bottom" || n.name == "bottom_distinct";
	for (auto &child : numbered.children) {
		for (auto &key : child.children) {
			if (bottom && child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				key.name = key.name == "sort_key_ASC" ? "sort_key_DESC" : "sort_key_ASC";
			}
		}
	}
	tops.emplace_back(&n, windows.size());
	windows.push_back(&numbered);
}

// Output names stay those of the query as written.
void AggregateNesting::AnalyzeAsWritten() {
	probe.emplace(run_, outer_);
	probe->shared_aggregate_navigations_ = shared_aggregate_navigations_;
	CompileRun before = run_;
	probe->Analyze(query_);
	run_ = before;
}

// An aggregate without keys of its own whose filters read entities beside its argument's
// (`count(line).where(line.order == o)`) is one value per entity of those: they are its keys, as
// the aggregate alone in a projection reads them.
const Node *AggregateNesting::KeysOf(const Node &agg) {
	const Node *per = PerKeys(agg);
	const Node *arg = AggregateArgument(agg);
	if ((per && !per->children.empty()) || !arg) {
		return per;
	}
	auto aliases_read = [&](const Node &root, std::vector<std::string> &out) {
		std::vector<const Node *> stack {&root};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			for (size_t i = n->children.size(); i-- > 0;) {
				stack.push_back(&n->children[i]);
			}
			std::string alias = n->type == NodeType::VARIABLE ? n->name : n->type == NodeType::COLUMN ? n->value : "";
			const Variable *var = alias.empty() ? nullptr : probe->analysis.Find(alias);
			if (var && var->kind == VariableKind::Concept) {
				out.push_back(alias);
			}
		}
	};
	std::vector<std::string> own, filtered;
	aliases_read(*arg, own);
	for (auto &child : agg.children) {
		if (child.type == NodeType::FILTERS) {
			aliases_read(child, filtered);
		}
	}
	Node &made_keys = correlated_keys.emplace_back();
	made_keys.type = NodeType::GROUP_BY;
	std::set<std::string> seen(own.begin(), own.end());
	for (auto &alias : filtered) {
		if (seen.insert(alias).second) {
			Node key;
			key.type = NodeType::VARIABLE;
			key.name = alias;
			key.value = probe->analysis.Find(alias)->name;
			made_keys.children.push_back(std::move(key));
		}
	}
	return &made_keys;
}

// Every inner aggregate is grouped by the same keys: those of the inner block.
void AggregateNesting::ChooseKeys() {
	keys = KeysOf(*inner_aggs[0]);
	for (auto *agg : inner_aggs) {
		const Node *per = KeysOf(*agg);
		if (!per || per->children.empty() || !SameTree(*per, *keys)) {
			ThrowNotSupported("grouping by an aggregate, or ranking on one, whose keys differ from another's (" +
			                  QuoteString(agg->name) + ")");
		}
	}
	for (auto &key : keys->children) {
		if (ContainsAny(key, inner_aggs)) {
			ThrowNotSupported("an aggregate grouped by itself");
		}
	}
}

bool AggregateNesting::IsKey(const Node &n) const {
	for (auto &k : keys->children) {
		if (SameTree(n, k)) {
			return true;
		}
	}
	return false;
}

// Ranking over groups that are the aggregate's own: one block does it.
bool AggregateNesting::OneBlockSuffices() const {
	if (by_aggregate || !s.group_by || !s.group_by->name.empty() || !s.projections) {
		return false;
	}
	bool same_keys = s.group_by->children.size() == keys->children.size();
	for (auto &key : s.group_by->children) {
		same_keys = same_keys && IsKey(key);
	}
	std::set<std::string> key_aliases;
	for (auto &key : keys->children) {
		if (key.type == NodeType::VARIABLE) {
			key_aliases.insert(key.name);
		}
	}
	bool finer = false;
	for (auto &p : s.projections->children) {
		const Node &read = p.type == NodeType::ALIAS && p.children.size() == 1 ? p.children[0] : p;
		finer = finer || (!IsKey(read) && probe->ProjectionRefinesKeys(p, key_aliases));
	}
	return same_keys && !finer;
}

// The query's member names, its declared variables and the name of the inner block's CTE.
void AggregateNesting::NameOutputs() {
	if (s.projections) {
		for (auto &p : s.projections->children) {
			std::string name = probe->MemberName(p);
			if (!name.empty()) {
				counts[name]++;
			}
		}
	}
	if (s.from) {
		for (auto &v : s.from->children) {
			declared.push_back(v.name);
		}
	}
	cte = "__vesk_nested_" + std::to_string(++run_.subquery_counter);
}

// Whether the query is grouped by the key (a key that reads a foreign key stands for the entity it
// reaches only then: otherwise the query's rows are those of the key's source, several per key).
bool AggregateNesting::GroupedByKey(const Node &key) const {
	if (!s.group_by || !s.group_by->name.empty()) {
		return false;
	}
	for (auto &grouped : s.group_by->children) {
		if (SameTree(grouped, key)) {
			return true;
		}
	}
	return false;
}

const std::string *AggregateNesting::KeyColumn(const Node &n, KeyColumns &columns) const {
	if (n.type != NodeType::COLUMN || !n.children.empty()) {
		return nullptr;
	}
	for (auto &key : keys->children) {
		if ((key.type == NodeType::VARIABLE && key.name == n.value) ||
		    (ReachedFromKeyColumn(probe->analysis, n.value, key) && GroupedByKey(key))) {
			auto at = columns.emplace(std::make_pair(n.value, n.name), "__vesk_col_" + std::to_string(columns.size()));
			return &at.first->second;
		}
	}
	return nullptr;
}

// Rewrites a tree of the outer block: the inner aggregates and windows become columns of the
// inner rows; over those rows alone (`entity`), so do the keys and their properties.
void AggregateNesting::Replace(Node &root, bool entity, KeyColumns &columns) const {
	std::vector<Node *> stack {&root};
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		bool cut = false;
		for (auto &top : tops) {
			if (!cut && SameTree(*n, *top.first)) {
				// Kept when its row number is within the limit.
				Node within;
				within.type = NodeType::BINARY_OPERATOR;
				within.name = "<=";
				Node limit;
				limit.type = NodeType::CONSTANT;
				limit.value = top.first->value;
				within.children = {ColumnNode("__vesk_win_" + std::to_string(top.second), cte), std::move(limit)};
				*n = std::move(within);
				cut = true;
			}
		}
		if (cut) {
			continue;
		}
		std::string column;
		for (size_t i = 0; i < inner_aggs.size() && column.empty(); i++) {
			if (SameTree(*n, *inner_aggs[i])) {
				column = "__vesk_agg_" + std::to_string(i);
			}
		}
		for (size_t i = 0; i < windows.size() && column.empty(); i++) {
			if (SameTree(*n, *windows[i])) {
				column = "__vesk_win_" + std::to_string(i);
			}
		}
		for (size_t i = 0; entity && i < keys->children.size() && column.empty(); i++) {
			if (SameTree(*n, keys->children[i])) {
				column = "__vesk_key_" + std::to_string(i);
			}
		}
		if (entity && column.empty()) {
			if (const std::string *read = KeyColumn(*n, columns)) {
				column = *read;
			}
		}
		if (!column.empty()) {
			*n = ColumnNode(column, cte);
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

namespace {

bool HoldsWindow(const Node &root) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::FUNCTION_CALL && IsWindowFunction(n->name)) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

} // namespace

// Aggregates of the outer block itself: the query's, but for the inner ones.
void AggregateNesting::CollectOuterAggregates() {
	std::vector<const Node *> stack;
	for (auto *sec : {s.projections, s.filters, s.options}) {
		if (sec) {
			stack.push_back(sec);
		}
	}
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (IsAggregateCall(*n)) {
			bool inner_one = false;
			for (auto *a : inner_aggs) {
				inner_one = inner_one || SameTree(*n, *a);
			}
			if (!inner_one) {
				outer_aggs.push_back(n);
			}
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

std::unique_ptr<Node> AggregateNesting::BuildOuter(bool entity, KeyColumns &columns) {
	auto outer = std::make_unique<Node>();
	outer->type = NodeType::QUERY;
	inner_filters.children.clear();
	for (auto &section : query_.children) {
		Node copy = section;
		switch (section.type) {
		case NodeType::FILTERS:
			OuterFilters(section, copy, entity, columns);
			break;
		case NodeType::PROJECTIONS:
			OuterProjections(copy, entity, columns);
			break;
		case NodeType::GROUP_BY:
			OuterGroupBy(section, copy, entity, columns);
			break;
		case NodeType::OPTIONS:
			Replace(copy, entity, columns);
			break;
		case NodeType::FROM_CONCEPTS:
			if (entity) {
				copy.children.clear();
			}
			break;
		case NodeType::CTES:
			continue;
		default:
			break;
		}
		outer->children.push_back(std::move(copy));
	}
	return outer;
}

void AggregateNesting::OuterFilters(const Node &section, Node &copy, bool entity, KeyColumns &columns) {
	copy.children.clear();
	for (auto &f : section.children) {
		// A condition on the inner aggregates, or holding a window, filters the outer rows;
		// the others restrict the rows of both blocks.
		if (HoldsWindow(f) || ContainsAny(f, inner_aggs)) {
			copy.children.push_back(f);
			Replace(copy.children.back(), entity, columns);
			continue;
		}
		inner_filters.children.push_back(f);
		if (!entity) {
			copy.children.push_back(f);
		}
	}
	if (!entity) {
		// Each row of the outer block meets the inner row of its keys.
		for (size_t i = 0; i < keys->children.size(); i++) {
			copy.children.push_back(KeyMatch(i));
		}
	}
}

// Over the inner rows alone, a ranked query reads the properties of the entities that its key
// columns reach (`line.supplier.name` beside `rank_desc(sum(x).per(line.supplier)) == 1`) from
// those entities joined to the outer block on the key, rather than carrying them through the
// inner block's window: the window then orders the groups' keys and values alone, and the join
// meets only the rows its filter keeps (TPC-H Q15: one supplier of 10,000). The inner block still
// reads each such entity's identity, so a key that reaches no entity ranks nowhere, as before;
// the entity's key is unique (a navigation to it is one), so the outer join adds no row. An outer
// aggregate of its own would count the rows of the outer block: such a query stays as it is.
void AggregateNesting::JoinReachedEntitiesOutside(Node &outer, const KeyColumns &columns) {
	if (by_aggregate || windows.empty() || !outer_aggs.empty() || columns.empty()) {
		return;
	}
	// The one variable joined per key, and the outer block's read of each column.
	std::map<size_t, std::string> joined;
	std::map<std::string, std::pair<std::string, std::string>> reads;
	for (auto &entry : columns) {
		const std::string &alias = entry.first.first;
		size_t i = 0;
		while (i < keys->children.size() && !ReachedFromKeyColumn(probe->analysis, alias, keys->children[i])) {
			i++;
		}
		const Variable *var = probe->analysis.Find(alias);
		if (i == keys->children.size() || !var || var->concept.synthetic || var->concept.keys.size() != 1) {
			return; // a property of a key variable itself, or an identity of several columns
		}
		auto at = joined.emplace(i, alias).first;
		reads[entry.second] = {at->second, entry.first.second};
	}
	Node *from = nullptr;
	Node *filters = nullptr;
	for (auto &section : outer.children) {
		from = section.type == NodeType::FROM_CONCEPTS ? &section : from;
		filters = section.type == NodeType::FILTERS ? &section : filters;
	}
	if (!from || !s.from) {
		return;
	}
	if (!filters) {
		Node made_filters;
		made_filters.type = NodeType::FILTERS;
		outer.children.push_back(std::move(made_filters));
		filters = &outer.children.back();
	}
	for (auto &target : joined) {
		for (auto &declared_var : s.from->children) {
			if (declared_var.name == target.second) {
				Node plain = declared_var;
				plain.children.clear();
				from->children.push_back(std::move(plain));
			}
		}
		Node equal;
		equal.type = NodeType::BINARY_OPERATOR;
		equal.name = "=";
		equal.children = {EntityNode(target.second), ColumnNode("__vesk_key_" + std::to_string(target.first), cte)};
		filters->children.push_back(std::move(equal));
		reached_outside.push_back(target.second);
	}
	std::vector<Node *> stack {&outer};
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		auto read = n->type == NodeType::COLUMN && n->value == cte ? reads.find(n->name) : reads.end();
		if (read != reads.end()) {
			*n = ColumnNode(read->second.second, read->second.first);
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	for (auto &read : reads) {
		columns_outside.insert(read.first);
	}
}

// A read of the entity of a concept variable of the query (its identity).
Node AggregateNesting::EntityNode(const std::string &alias) const {
	Node entity;
	entity.type = NodeType::VARIABLE;
	entity.name = alias;
	entity.value = probe->analysis.Find(alias)->name;
	return entity;
}

// The condition that an outer row's i-th key is that of the inner row.
Node AggregateNesting::KeyMatch(size_t i) const {
	const Node &key = keys->children[i];
	Node equal;
	equal.type = NodeType::BINARY_OPERATOR;
	equal.name = "=";
	equal.children = {key, ColumnNode("__vesk_key_" + std::to_string(i), cte)};
	if (key.type != NodeType::VARIABLE) {
		// A key without a value is a group too.
		Node null;
		null.type = NodeType::CONSTANT;
		null.value = "NULL";
		Node both_null;
		both_null.type = NodeType::CONJUNCTION;
		both_null.children.resize(2);
		for (int side = 0; side < 2; side++) {
			both_null.children[side].type = NodeType::BINARY_OPERATOR;
			both_null.children[side].name = "=";
			both_null.children[side].children = {equal.children[side], null};
		}
		Node either;
		either.type = NodeType::DISJUNCTION;
		either.children = {std::move(equal), std::move(both_null)};
		equal = std::move(either);
	}
	return equal;
}

void AggregateNesting::OuterProjections(Node &copy, bool entity, KeyColumns &columns) const {
	for (auto &p : copy.children) {
		std::string name = probe->OutputName(p, counts);
		bool renamed = p.type != NodeType::ALIAS && !probe->MemberName(p).empty();
		Replace(p, entity, columns);
		if (renamed) {
			p = AliasNode(name, std::move(p));
		}
	}
}

void AggregateNesting::OuterGroupBy(const Node &section, Node &copy, bool entity, KeyColumns &columns) const {
	copy.children.clear();
	for (auto &key : section.children) {
		// Grouped by an aggregate, the outer block is grouped by the keys of its own
		// aggregates: not by the inner block's keys, unless one of them names a key too.
		bool named_outside = !by_aggregate || !IsKey(key);
		for (auto *a : outer_aggs) {
			const Node *per = PerKeys(*a);
			for (size_t i = 0; per && i < per->children.size(); i++) {
				named_outside = named_outside || SameTree(per->children[i], key);
			}
		}
		if (named_outside) {
			copy.children.push_back(key);
			Replace(copy.children.back(), entity, columns);
		}
	}
}

// A variable of the query, a bridge row of one, or a call between them.
bool AggregateNesting::ReadsRows(const Node &root) const {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		bool call = n->type == NodeType::RELATIONSHIP_CALL || n->type == NodeType::PROPERTY_CALL;
		if ((n->type == NodeType::COLUMN && IsJoinTableAlias(n->value)) || call) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return ReferencesAny(root, declared);
}

// Whether the outer block built over the inner rows alone still reads rows of the query: it is
// then built over its own rows, joined to the inner row of their keys.
bool AggregateNesting::OuterReadsRows(const Node &outer) const {
	bool expands = false;
	if (s.projections) {
		for (auto &p : s.projections->children) {
			// A projected entity expands to its properties: its own variable must stay.
			expands = expands || (p.type == NodeType::VARIABLE && p.value != "Primitive");
		}
	}
	for (auto &section : outer.children) {
		if (expands || ReadsRows(section)) {
			return true;
		}
	}
	return false;
}

// Whether every entity a tree reads is reached from the keys through foreign keys: a key
// variable, or the target of a foreign key that a key column holds or that such an entity has.
bool AggregateNesting::DeterminedByKeys(const Node &root) const {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
		std::string current = n->type == NodeType::COLUMN ? n->value : n->type == NodeType::VARIABLE ? n->name : "";
		if (current.empty() || IsJoinTableAlias(current)) {
			continue;
		}
		bool reached = false;
		for (int hops = 0; hops < 64 && !reached; hops++) {
			for (auto &k : keys->children) {
				reached = reached || (k.type == NodeType::VARIABLE && k.name == current);
			}
			const Variable *var = reached ? nullptr : probe->analysis.Find(current);
			if (reached || (var && var->kind != VariableKind::Concept)) {
				reached = true; // value variables and data inputs are no entities of the query
				break;
			}
			if (!var || !var->navigated || var->nav_inverse || var->nav_mapping.kind != MappingKind::ForeignKey) {
				return false;
			}
			for (auto &k : keys->children) {
				reached = reached || (k.type == NodeType::COLUMN && k.children.empty() && k.value == var->nav_source &&
				                      k.name == var->nav_relationship);
			}
			current = var->nav_source;
		}
		if (!reached) {
			return false;
		}
	}
	return true;
}

// A read of a window's partition or sort values in the inner block, grouped by the keys: one
// that is neither an aggregate, a key nor a property of a key entity is read once per group
// (each is one value per key when it belongs to entities the keys reach). Inside a value that
// holds an aggregate (`o.amount * count(l)`), a read is taken once per group only when the keys
// determine every entity it reads; any other is left as written for the database to refuse.
void AggregateNesting::ReadOncePerGroup(Node &read, bool whole, KeyColumns &columns) const {
	if (IsAggregateCall(read)) {
		return;
	}
	if (ContainsAggregate(read)) {
		for (auto &c : read.children) {
			ReadOncePerGroup(c, false, columns);
		}
		return;
	}
	if (IsKey(read) || KeyColumn(read, columns) || (!whole && !DeterminedByKeys(read))) {
		return;
	}
	Node once;
	once.type = NodeType::FUNCTION_CALL;
	once.name = "any_value";
	once.children.push_back(std::move(read));
	read = std::move(once);
}

// The inner block: the query's rows grouped by the keys, with the inner aggregates, the windows
// over them and the key properties the outer block reads.
std::string AggregateNesting::CompileInner(KeyColumns &columns) {
	Node inner;
	inner.type = NodeType::QUERY;
	Node projections;
	projections.type = NodeType::PROJECTIONS;
	for (size_t i = 0; i < keys->children.size(); i++) {
		projections.children.push_back(AliasNode("__vesk_key_" + std::to_string(i), keys->children[i]));
	}
	for (size_t i = 0; i < inner_aggs.size(); i++) {
		projections.children.push_back(AliasNode("__vesk_agg_" + std::to_string(i), *inner_aggs[i]));
	}
	for (size_t i = 0; i < windows.size(); i++) {
		Node window = *windows[i];
		for (auto &child : window.children) {
			std::vector<Node *> reads;
			if (child.type == NodeType::GROUP_BY) {
				for (auto &part : child.children) {
					reads.push_back(&part);
				}
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				for (auto &key : child.children) {
					for (auto &value : key.children) {
						reads.push_back(&value);
					}
				}
			}
			for (Node *read : reads) {
				ReadOncePerGroup(*read, true, columns);
			}
		}
		projections.children.push_back(AliasNode("__vesk_win_" + std::to_string(i), std::move(window)));
	}
	for (auto &entry : columns) {
		if (!columns_outside.count(entry.second)) {
			projections.children.push_back(AliasNode(entry.second, ColumnNode(entry.first.second, entry.first.first)));
		}
	}
	for (size_t i = 0; i < reached_outside.size(); i++) {
		projections.children.push_back(AliasNode("__vesk_reached_" + std::to_string(i), EntityNode(reached_outside[i])));
	}
	Node group;
	group.type = NodeType::GROUP_BY;
	group.children = keys->children;
	inner.children.push_back(std::move(projections));
	inner.children.push_back(std::move(inner_filters));
	inner.children.push_back(std::move(group));
	for (const Node *section : {s.from, s.ctes}) {
		if (section) {
			inner.children.push_back(*section);
		}
	}
	QueryCompiler inner_compiler(run_, outer_);
	inner_compiler.inner_block_ = true;
	inner_compiler.shared_aggregate_navigations_ = shared_aggregate_navigations_;
	return inner_compiler.CompileQuery(inner);
}

// Null when the query has no aggregate to nest.
std::unique_ptr<Node> QueryCompiler::NestAggregateBlocks(const Node &query) {
	return AggregateNesting(*this, query).Build();
}

std::string QueryCompiler::CompileBlockCountingEntities(const Node &query) {
	CompileRun before = run_;
	std::string sql = CompileQueryBlock(query);
	if (!count_rows_ && rows_are_counted_entities_) {
		// Every row of the block is a distinct entity of the one concept it counts: compile again,
		// counting rows instead of distinct identities, from the same starting point.
		run_ = before;
		QueryCompiler again(run_, outer_);
		again.count_rows_ = true;
		again.shared_aggregate_navigations_ = shared_aggregate_navigations_;
		return again.CompileQueryBlock(query);
	}
	return sql;
}

// The query block in stages. The scope stage (Analyze) reads the tree into the analysis; each emit
// stage below writes one part of the SELECT into `block` and reads the analysis without changing it.
std::string QueryCompiler::CompileQueryBlock(const Node &query) {
	Sections s = ReadSections(query);
	Analyze(query);
	BlockClauses block;
	block.conjuncts = TopLevelConjuncts(s);
	BindByPropertyCalls(block);
	BindByGraphCalls(query, block);
	BindBySolutionValues(block);
	BindByEqualities(block);
	EmitCtes(s, block);
	if (s.projections) {
		JoinProjectedBridgeValues(*s.projections, block.tail_joins);
	}
	bool rollup = EmitGrouping(s, block);
	EmitFilters(block);
	if (!rollup) {
		JoinPerEntityCount(s, block);
	}
	EmitFrom(block);
	EmitProjections(s, block);
	EmitGroupBy(s, rollup, block);
	RefuseWindowValuesNotGrouped(s, block);
	EmitOrderAndLimit(s, block);
	if (rollup) {
		AggregateRollupFinestFirst(block);
	} else if (!PreAggregateRootRows(block) && !KeepRowsAggregatesCount(block)) {
		AggregateRowsApartFromTargets(block);
	}
	std::string sql = AssembleSelect(block);
	NoteRowsAreCountedEntities(block);
	return sql;
}

std::vector<const Node *> QueryCompiler::TopLevelConjuncts(const Sections &s) {
	std::vector<const Node *> conjuncts;
	if (s.filters) {
		for (auto &f : s.filters->children) {
			for (auto *c : FlattenConjunction(f)) {
				conjuncts.push_back(c);
			}
		}
	}
	return conjuncts;
}

void QueryCompiler::BindByPropertyCalls(BlockClauses &block) {
	const std::vector<const Node *> &conjuncts = block.conjuncts;
	std::set<const Node *> &bindings = block.bindings;
	std::vector<std::string> &tail_joins = block.tail_joins;
	for (auto *c : conjuncts) {
		if (c->type != NodeType::PROPERTY_CALL || c->children.size() < 2 || c->children[0].type != NodeType::CONSTANT ||
		    !c->children[0].name.empty() || analysis.absorbed_calls.count(c)) {
			continue;
		}
		const Variable *src = analysis.Find(c->value);
		const Variable *tgt = analysis.Find(c->children[0].value);
		if (!src || !tgt || src->kind != VariableKind::Concept || tgt->kind != VariableKind::Concept ||
		    src->scope != 0 || tgt->scope != 0) {
			continue;
		}
		auto unbound = [&](const Node &child) -> const Variable * {
			if (child.type != NodeType::VARIABLE) {
				return nullptr;
			}
			const Variable *v = analysis.Find(child.name);
			return v && v->kind == VariableKind::Primitive && !IsBound(*v) && v->scope == 0 ? v : nullptr;
		};
		bool binds = false;
		for (size_t i = 1; i < c->children.size(); i++) {
			binds = binds || unbound(c->children[i]) != nullptr;
		}
		if (!binds) {
			continue;
		}
		auto info = FindRelationship(src->name, c->name);
		if (!info || !info->mapping || info->mapping->kind != MappingKind::JoinTable) {
			continue; // RenderPropertyCall gives the reason
		}
		const Mapping &m = *info->mapping;
		if (c->children.size() - 2 > m.index_columns.size()) {
			continue;
		}
		std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
		auto key = [&](const Variable &v, bool qualified) {
			std::string k = IdentitySql(v);
			return qualified ? "concat(" + QuoteString(v.name + ":") + ", " + k + ")" : k;
		};
		std::vector<std::string> conds {QuoteIdent(b) + "." + QuoteIdent(m.source_column) + " = " +
		                                    key(*src, m.source_qualified),
		                                QuoteIdent(b) + "." + QuoteIdent(m.target_column) + " = " +
		                                    key(*tgt, m.target_qualified)};
		for (size_t i = 1; i < c->children.size(); i++) {
			std::string column = i == 1 ? (m.value_column.empty() ? "value" : m.value_column) : m.index_columns[i - 2];
			std::string cell = QuoteIdent(b) + "." + QuoteIdent(column);
			if (const Variable *v = unbound(c->children[i])) {
				bound_sql_[v->alias] = cell;
			} else {
				ExprContext ctx;
				conds.push_back(cell + " = " + Expr(c->children[i], ctx));
			}
		}
		tail_joins.push_back(" INNER JOIN " + QuoteIdent(m.table) + " AS " + QuoteIdent(b) + " ON " +
		                     JoinStrings(conds, " AND "));
		bindings.insert(c);
	}
}

void QueryCompiler::BindByEqualities(BlockClauses &block) {
	const std::vector<const Node *> &conjuncts = block.conjuncts;
	std::set<const Node *> &bindings = block.bindings;
	for (bool progress = true; progress;) {
		progress = false;
		for (auto *c : conjuncts) {
			if (bindings.count(c) || c->type != NodeType::BINARY_OPERATOR || c->children.size() != 2 ||
			    (c->name != "=" && c->name != "==")) {
				continue;
			}
			for (int side = 0; side < 2 && !bindings.count(c); side++) {
				const Node &v = c->children[side];
				const Node &other = c->children[1 - side];
				if (v.type != NodeType::VARIABLE) {
					continue;
				}
				const Variable *var = analysis.Find(v.name);
				if (!var || var->kind != VariableKind::Primitive || IsBound(*var) || Mentions(other, v.name)) {
					continue;
				}
				bool ready = true;
				for (auto &p : analysis.variables) {
					if (p.kind == VariableKind::Primitive && !IsBound(p) && Mentions(other, p.alias)) {
						ready = false;
					}
				}
				if (!ready) {
					continue;
				}
				ExprContext ctx;
				bound_sql_[var->alias] = Expr(other, ctx);
				bindings.insert(c);
				progress = true;
			}
		}
	}
}

void QueryCompiler::EmitCtes(const Sections &s, BlockClauses &block) {
	std::vector<std::string> &with = block.with;
	if (s.ctes) {
		for (auto &cte : s.ctes->children) {
			if (cte.type != NodeType::CONSTANT || cte.name.empty() || cte.value.empty()) {
				throw CompileError("vesk: a CTES entry is a CONSTANT with a name and its SQL");
			}
			// The CTE's SQL comes from the library's own compile of the sub-query and is kept as
			// it stands once it is known to be one query that stays inside its parentheses; its
			// name is quoted like every identifier.
			CheckOneQueryText(cte.value, "the SQL of CTE " + QuoteString(cte.name));
			with.push_back(QuoteIdent(cte.name) + " AS (" + cte.value + ")");
		}
	}
}

// The block's GROUP BY keys, its key variables, whether a projection makes its groups finer than
// the keys, and whether it is grouped at all; true for a rollup.
bool QueryCompiler::EmitGrouping(const Sections &s, BlockClauses &block) {
	const std::vector<const Node *> &conjuncts = block.conjuncts;
	bool rollup = false;
	if (s.group_by) {
		if (s.group_by->name == "rollup") {
			rollup = true;
		} else if (!s.group_by->name.empty()) {
			throw CompileError("vesk: unknown grouping " + QuoteString(s.group_by->name));
		}
		for (auto &key : s.group_by->children) {
			if (!rollup && ComputedOverTheGroups(key)) {
				continue;
			}
			ExprContext ctx;
			group_keys_sql_.push_back(Expr(key, ctx));
		}
	}
	grouped_ = !group_keys_sql_.empty();
	if (s.group_by && !rollup) {
		for (auto &key : s.group_by->children) {
			if (ComputedOverTheGroups(key)) {
				continue;
			}
			if (key.type == NodeType::VARIABLE) {
				key_aliases_.insert(key.name);
			}
			for (auto &var : analysis.variables) {
				if (ReachedFromKeyColumn(analysis, var.alias, key)) {
					key_aliases_.insert(var.alias); // as grouped by the entity the key reaches
				}
			}
		}
	}
	CollectDeterminedByKeys(conjuncts);
	if (s.group_by && !rollup && s.projections) {
		const std::set<std::string> &key_aliases = key_aliases_;
		bool keys_name_groups = false; // some key is more than a constant
		for (auto &key : s.group_by->children) {
			keys_name_groups = keys_name_groups || key.type != NodeType::CONSTANT;
		}
		for (auto &p : s.projections->children) {
			// A renamed key is still the key.
			const Node &read = p.type == NodeType::ALIAS && p.children.size() == 1 ? p.children[0] : p;
			bool is_key = false;
			for (auto &key : s.group_by->children) {
				const Node &keyed = key.type == NodeType::ALIAS && key.children.size() == 1 ? key.children[0] : key;
				is_key = is_key || (!ComputedOverTheGroups(key) && SameTree(read, keyed));
			}
			if (!is_key) {
				GroupByRefiningIdentities(EntitiesRefiningKeys(p, key_aliases), keys_name_groups);
			}
		}
	}
	if (s.projections) {
		for (auto &p : s.projections->children) {
			grouped_ = grouped_ || IsBlockAggregate(p);
		}
	}
	for (auto *c : conjuncts) {
		grouped_ = grouped_ || IsBlockAggregate(*c);
	}
	block.projections_only_aggregate = grouped_ && s.projections && !rollup;
	if (block.projections_only_aggregate) {
		for (auto &p : s.projections->children) {
			block.projections_only_aggregate = block.projections_only_aggregate && ReadsOnlyInAggregates(p);
		}
	}
	return rollup;
}

// Marks the groups finer than the keys when a projection reads entities the keys do not
// determine, and keeps those entities' identities for the GROUP BY: a value projected beside an
// aggregate's own keys is a value of each of its entities, one row each.
void QueryCompiler::GroupByRefiningIdentities(const std::vector<std::string> &aliases, bool keys_name_groups) {
	for (auto &alias : aliases) {
		finer_than_keys_ = true;
		if (!keys_name_groups) {
			continue; // no keys: the projected values are the groups, whoever holds them
		}
		const Variable *var = analysis.Find(alias);
		const auto &locals = analysis.scopes[0].locals;
		if (!var || var->kind != VariableKind::Concept || var->concept.synthetic ||
		    std::find(locals.begin(), locals.end(), alias) == locals.end()) {
			continue;
		}
		std::string identity = IdentitySql(*var);
		if (std::find(refining_identities_.begin(), refining_identities_.end(), identity) ==
		    refining_identities_.end()) {
			refining_identities_.push_back(identity);
		}
	}
}

bool QueryCompiler::ReadsOnlyInAggregates(const Node &root) const {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::FUNCTION_CALL && IsWindowFunction(n->name)) {
			return false;
		}
		if (n->type == NodeType::FUNCTION_CALL && FindAggregate(n->name)) {
			if (IsSubqueryAggregate(*n)) {
				return false; // a value per row
			}
			continue;
		}
		if (n->type == NodeType::VARIABLE || n->type == NodeType::COLUMN || n->type == NodeType::QUERY ||
		    n->type == NodeType::UNION_QUERY) {
			return false;
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	return true;
}

// WHERE, HAVING and QUALIFY conditions of the filters not taken by a binding, and the joins of
// top-level relationship calls.
void QueryCompiler::EmitFilters(BlockClauses &block) {
	const std::vector<const Node *> &conjuncts = block.conjuncts;
	const std::set<const Node *> &bindings = block.bindings;
	std::vector<std::string> &tail_joins = block.tail_joins;
	std::vector<std::string> &where = block.where;
	std::vector<std::string> &having = block.having;
	std::vector<std::string> &qualify = block.qualify;
	for (auto *c : conjuncts) {
		if (bindings.count(c) || analysis.absorbed_calls.count(c)) {
			continue;
		}
		RefuseEntityCondition(*c);
		auto truth = ConstantTruth(*c);
		if (truth && *truth) {
			continue; // the constant-true filter that stands in for a query-level top-K
		}
		if (truth && !*truth && !outer_) {
			run_.contradiction = true;
		}
		if (c->type == NodeType::RELATIONSHIP_CALL && !c->children.empty() &&
		    c->children[0].type == NodeType::CONSTANT) {
			const Variable *src = analysis.Find(c->value);
			const Variable *tgt = analysis.Find(c->children[0].value);
			bool has_options = false;
			bool optional = false;
			for (auto &child : c->children) {
				has_options = has_options || child.type == NodeType::OPTIONS;
				optional = optional || (child.type == NodeType::CONSTANT && child.name == "optional");
			}
			if (src && tgt && src->scope == 0 && tgt->scope == 0 && !has_options) {
				// A top-level relationship call is a join of the two variables.
				std::string bridge;
				std::string cond = LinkCondition(*src, c->name, *tgt, true, &bridge, optional);
				if (!bridge.empty()) {
					tail_joins.push_back(bridge);
				} else if (!optional) {
					where.push_back("(" + cond + ")");
				}
				continue;
			}
		}
		if (IsGroupedTop(*c)) {
			qualify.push_back(GroupedTop(*c, &block.grouped_top_keys, &block.grouped_top_key_nodes));
			continue;
		}
		std::string semi_join = SemiJoinSql(*c);
		if (!semi_join.empty()) {
			where.push_back(semi_join);
			continue;
		}
		bool saw = false;
		bool window = false;
		std::string sql;
		{
			BlockFilterMark mark(block_filter_, c);
			sql = FilterSql(*c, &saw, &window);
		}
		(window ? qualify : saw ? having : where).push_back(sql);
	}
}

std::string QueryCompiler::FilterSql(const Node &filter, bool *saw_aggregate, bool *saw_window) {
	std::string over_values = RenderFilterOverBridgeValues(filter);
	if (!over_values.empty()) {
		return over_values;
	}
	ExprContext ctx;
	ctx.condition = true;
	ctx.saw_aggregate = saw_aggregate;
	ctx.saw_window = saw_window;
	ctx.allow_block_aggregate = true;
	return Expr(filter, ctx);
}

void QueryCompiler::JoinPerEntityCount(const Sections &s, BlockClauses &block) {
	if (!grouped_ || !s.projections || analysis.scopes[0].locals.size() != 1 || !block.graph_items.empty()) {
		return;
	}
	const Variable &row = *analysis.Find(analysis.scopes[0].locals[0]);
	if (row.kind != VariableKind::Concept || row.concept.synthetic ||
	    std::find(group_keys_sql_.begin(), group_keys_sql_.end(), IdentitySql(row)) == group_keys_sql_.end()) {
		return; // several rows may make one group (unless its keys are unique, asked last)
	}
	int count_scope = -1;
	for (size_t i = 1; i < analysis.scopes.size(); i++) {
		const Scope &scope = analysis.scopes[i];
		if (scope.kind == ScopeKind::Aggregate && scope.parent == 0) {
			if (count_scope >= 0) {
				return; // another aggregate would see the joined rows
			}
			count_scope = static_cast<int>(i);
		} else if (scope.parent > 0 && (!scope.locals.empty() || scope.kind == ScopeKind::Aggregate)) {
			return;
		}
	}
	if (count_scope < 0) {
		return;
	}
	const Node &n = *analysis.scopes[count_scope].node;
	bool projected = false;
	for (auto &p : s.projections->children) {
		projected = projected || &p == &n || (p.type == NodeType::ALIAS && p.children.size() == 1 && &p.children[0] == &n);
	}
	const auto &locals = analysis.scopes[count_scope].locals;
	if (!projected || !IsCount(n.name) || locals.size() != 1) {
		return;
	}
	const Variable &counted = *analysis.Find(locals[0]);
	if (counted.kind != VariableKind::Concept || counted.concept.synthetic || counted.navigated || counted.optional ||
	    counted.concept.keys.size() != 1) {
		return;
	}
	const std::vector<std::string> both {row.alias, counted.alias};
	std::vector<std::string> conds;
	bool counts_the_variable = false;
	for (auto &child : n.children) {
		if (child.type == NodeType::VARIABLE && child.name == counted.alias) {
			counts_the_variable = true;
		} else if (child.type == NodeType::GROUP_BY) {
			if (ReferencesAny(child, {counted.alias})) {
				return;
			}
		} else if (child.type == NodeType::FILTERS) {
			for (auto &f : child.children) {
				if (!ReadsOnly(f, both)) {
					return;
				}
				conds.push_back(Condition(f, count_scope, nullptr));
			}
		} else if (child.type != NodeType::CONSTANT || child.name != "vesk_scalar_agg") {
			return; // a separator, another argument
		}
	}
	for (auto &c : conds) {
		if (c.find("SELECT ") != std::string::npos) {
			return; // a subquery stays out of an outer join's condition
		}
	}
	// Asked only now, so that a compile rests on a checked identity only where the join is made.
	if (!counts_the_variable || !row.concept.KeysAreUnique() || !counted.concept.KeysAreUnique()) {
		return;
	}
	block.tail_joins.push_back(" LEFT JOIN " + TableSql(counted) + " AS " + QuoteIdent(counted.alias) + " ON " +
	                           (conds.empty() ? std::string("TRUE") : JoinStrings(conds, " AND ")));
	// No two rows share a non-NULL key: the joined rows with a key are the distinct entities.
	joined_counts_[&n] = "count(" + IdentitySql(counted) + ")";
}

void QueryCompiler::EmitFrom(BlockClauses &block) {
	std::vector<std::string> &where = block.where;
	std::vector<std::string> &tail_joins = block.tail_joins;
	std::string &from = block.from;
	std::vector<std::string> join_conditions;
	std::vector<std::string> locals;
	for (auto &alias : analysis.scopes[0].locals) {
		if (!block.set_only.count(alias)) {
			locals.push_back(alias);
		}
	}
	if (group_keys_sql_.empty() && block.projections_only_aggregate) {
		// An ungrouped block whose every aggregate reads only the rows where a navigation joined
		// for aggregates reached its target (and so holds nothing but aggregates): the rows without
		// one count nowhere, and without them the block still aggregates to its one row, so the
		// join may drop them.
		for (auto &alias : analysis.scopes[0].locals) {
			const Variable &v = *analysis.Find(alias);
			bool everywhere = v.joined_from_aggregate >= 0 && !v.optional && !v.nav_call_optional;
			bool any = false;
			for (auto &scope : analysis.scopes) {
				if (scope.kind == ScopeKind::Aggregate && scope.parent == 0) {
					any = true;
					everywhere = everywhere && std::find(scope.joined_navigations.begin(), scope.joined_navigations.end(),
					                                     alias) != scope.joined_navigations.end();
				}
			}
			if (any && everywhere) {
				read_only_where_reached_.insert(alias);
			}
		}
	}
	from = RenderFrom(locals, join_conditions, tail_joins);
	where.insert(where.begin(), join_conditions.begin(), join_conditions.end());
	for (auto &graph : block.graph_items) {
		if (from.empty()) {
			from = graph.first;
			if (!graph.second.empty()) {
				where.push_back(graph.second);
			}
		} else {
			from += " INNER JOIN " + graph.first + " ON " + (graph.second.empty() ? "TRUE" : graph.second);
		}
	}
}

void QueryCompiler::EmitProjections(const Sections &s, BlockClauses &block) {
	bool &distinct = block.distinct;
	std::vector<std::string> &items = block.items;
	std::vector<std::string> &plain = block.plain;
	if (!s.projections || s.projections->children.empty()) {
		throw CompileError("vesk: a query needs at least one projection");
	}
	std::map<std::string, int> counts;
	for (auto &p : s.projections->children) {
		const Variable *var = p.type == NodeType::VARIABLE ? Lookup(p.name) : nullptr;
		if (var && var->kind == VariableKind::Concept) {
			for (auto &column : ExpansionColumns(*run_.catalog, *var)) {
				counts[column]++;
			}
			continue;
		}
		std::string name = MemberName(p);
		if (!name.empty()) {
			counts[name]++;
		}
	}
	for (auto &p : s.projections->children) {
		const Variable *var = p.type == NodeType::VARIABLE ? Lookup(p.name) : nullptr;
		if (var && var->kind == VariableKind::Concept) {
			auto columns = ExpansionColumns(*run_.catalog, *var);
			if (columns.empty()) {
				throw CompileError("vesk: concept " + QuoteString(var->name) +
				                   " has no registered value properties to project");
			}
			for (auto &column : columns) {
				items.push_back(Column(var->alias, column) + " AS " + QuoteIdent(column));
				plain.push_back(Column(var->alias, column));
			}
			continue;
		}
		if (var && var->kind == VariableKind::DataInput) {
			throw CompileError("vesk: project the columns of the data input " + QuoteString(var->alias) +
			                   ", not the input itself");
		}
		std::vector<const Node *> exprs {&p};
		if (p.type == NodeType::FUNCTION_CALL && p.name == "distinct") {
			distinct = true;
			exprs.clear();
			for (auto &e : p.children) {
				exprs.push_back(&e);
			}
		}
		for (auto *e : exprs) {
			bool saw = false;
			bool window = false;
			ExprContext ctx;
			ctx.saw_aggregate = &saw;
			ctx.saw_window = &window;
			ctx.allow_block_aggregate = true;
			ctx.in_projection = true;
			std::string sql = Expr(*e, ctx);
			items.push_back(sql + " AS " + QuoteIdent(OutputName(*e, counts)));
			if (!saw && !window) {
				plain.push_back(sql);
			}
		}
	}
}

void QueryCompiler::EmitGroupBy(const Sections &s, bool rollup, BlockClauses &block) {
	const std::vector<std::string> &plain = block.plain;
	std::string &group_by = block.group_by;
	std::set<std::string> &grouped_values = block.grouped_values;
	grouped_values.insert(group_keys_sql_.begin(), group_keys_sql_.end());
	if (grouped_) {
		if (rollup) {
			if (!group_keys_sql_.empty()) {
				std::vector<std::string> keys;
				for (auto &k : group_keys_sql_) {
					keys.push_back(GroupOrSortKey(k));
				}
				group_by = "ROLLUP (" + JoinStrings(keys, ", ") + ")";
			}
		} else {
			std::vector<std::string> keys;
			std::set<std::string> seen;
			for (auto &k : group_keys_sql_) {
				if (seen.insert(k).second) {
					keys.push_back(k);
				}
			}
			// An entity a projection reads beside the keys is grouped by its identity, so two of
			// its entities with equal values stay two rows, as they are without the aggregate.
			for (auto &k : refining_identities_) {
				if (seen.insert(k).second) {
					keys.push_back(k);
				}
			}
			// Projected values that are not aggregates are grouped too: they are functions of
			// the keys when the keys are entities, and the groups of the query otherwise.
			for (auto &k : plain) {
				if (seen.insert(k).second) {
					keys.push_back(k);
				}
			}
			// A partition or sort key of a top-K per group that is one value per group is grouped
			// too: it splits no group, and the window over the groups can read it.
			for (size_t i = 0; i < block.grouped_top_key_nodes.size(); i++) {
				const std::string &k = block.grouped_top_keys[i];
				if (!seen.count(k) && ValueDeterminedByKeys(*block.grouped_top_key_nodes[i])) {
					seen.insert(k);
					keys.push_back(k);
				}
			}
			// So is such a value read by a window of the block (its argument, partition or order).
			for (auto &k : WindowValuesDeterminedByKeys(s, block)) {
				if (seen.insert(k).second) {
					keys.push_back(k);
				}
			}
			for (auto &k : ValuesOfGroupedEntitiesBesideAggregates(s, block, seen)) {
				if (seen.insert(k).second) {
					keys.push_back(k);
				}
			}
			grouped_values.insert(keys.begin(), keys.end());
			for (auto &k : keys) {
				k = GroupOrSortKey(k);
			}
			group_by = JoinStrings(keys, ", ");
		}
	}
}

// Calls `take` with each value a window of the block reads: its argument, partition and sort keys
// (nested queries and aggregates are computed over rows of their own and are not walked).
void QueryCompiler::ForEachWindowValue(const Sections &s, const BlockClauses &block,
                                       const std::function<void(const Node &)> &take) const {
	std::vector<const Node *> stack;
	if (s.projections) {
		for (auto &p : s.projections->children) {
			stack.push_back(&p);
		}
	}
	for (auto *c : block.conjuncts) {
		stack.push_back(c);
	}
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY ||
		    (n->type == NodeType::FUNCTION_CALL && FindAggregate(n->name))) {
			continue; // computed over rows of their own
		}
		bool window = n->type == NodeType::FUNCTION_CALL && IsWindowFunction(n->name) && !IsGroupedTop(*n);
		for (auto &child : n->children) {
			if (window && child.type == NodeType::GROUP_BY) {
				for (auto &key : child.children) {
					take(key);
				}
			} else if (window && child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				for (auto &key : child.children) {
					if (key.children.size() == 1) {
						take(key.children[0]);
					}
				}
			} else if (window) {
				take(child);
			}
			stack.push_back(&child);
		}
	}
}

// The values that windows of a grouped block read and that are one per group (see
// ValueDeterminedByKeys), as SQL: a window over the groups reads them from the GROUP BY.
std::vector<std::string> QueryCompiler::WindowValuesDeterminedByKeys(const Sections &s, const BlockClauses &block) {
	std::vector<std::string> values;
	ForEachWindowValue(s, block, [&](const Node &value) {
		if (ValueDeterminedByKeys(value)) {
			values.push_back(Expr(value, ExprContext()));
		}
	});
	return values;
}

// The values that a projection or a filter computes beside an aggregate or a window and that are
// one value per group: a value of an entity whose identity is grouped (among `grouped`, as SQL;
// `p.salary / sum(..).per(..)` beside `p.pid`) or that one of those reaches through foreign keys
// (the order's customer beside `o.oid`), or of an entity the keys determine (the customer a
// grouped foreign key reaches, `sum(o.amount).per(o.customer) > o.customer.budget`). Grouping by
// them splits no group and lets the projection, HAVING or QUALIFY read them.
std::vector<std::string> QueryCompiler::ValuesOfGroupedEntitiesBesideAggregates(const Sections &s,
                                                                                const BlockClauses &block,
                                                                                const std::set<std::string> &grouped) {
	std::vector<std::string> values;
	std::vector<const Node *> roots;
	if (s.projections) {
		for (auto &p : s.projections->children) {
			roots.push_back(&p);
		}
	}
	for (auto *c : block.conjuncts) {
		if (!block.bindings.count(c) && !analysis.absorbed_calls.count(c)) {
			roots.push_back(c);
		}
	}
	auto computed_over_own_rows = [](const Node &n) {
		return n.type == NodeType::QUERY || n.type == NodeType::UNION_QUERY ||
		       (n.type == NodeType::FUNCTION_CALL && (FindAggregate(n.name) || IsWindowFunction(n.name)));
	};
	const auto &locals = analysis.scopes[0].locals;
	std::set<std::string> identity_grouped; // the block's entities whose identity is grouped
	for (auto &alias : locals) {
		const Variable *var = analysis.Find(alias);
		if (var && var->kind == VariableKind::Concept && !var->concept.synthetic && grouped.count(IdentitySql(*var))) {
			identity_grouped.insert(alias);
		}
	}
	for (auto *root : roots) {
		std::vector<const Node *> columns;
		bool beside = false;
		std::vector<const Node *> stack {root};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			if (computed_over_own_rows(*n)) {
				beside = true;
				continue;
			}
			if (n->type == NodeType::COLUMN) {
				columns.push_back(n);
			}
			for (auto &child : n->children) {
				stack.push_back(&child);
			}
		}
		if (!beside) {
			continue; // a plain projection is grouped as it stands, a plain filter is a WHERE
		}
		for (auto *column : columns) {
			const Variable *var = analysis.Find(column->value);
			if (!var || var->kind != VariableKind::Concept || var->concept.synthetic ||
			    IsJoinTableAlias(column->value) || !ReadsOneValue(*column) ||
			    std::find(locals.begin(), locals.end(), var->alias) == locals.end() ||
			    !(DeterminedByKeys(var->alias, identity_grouped) || ValueDeterminedByKeys(*column))) {
				continue;
			}
			values.push_back(Expr(*column, ExprContext()));
		}
	}
	return values;
}

// The windows of a grouped block are computed over its groups, so a window's partition, order or
// argument must be one value per group. A variable or one of its values that is neither grouped
// nor fixed by the keys (a company's city where the groups are company names, which several
// companies in several cities share) has no such value: refused here rather than by DuckDB's binder.
void QueryCompiler::RefuseWindowValuesNotGrouped(const Sections &s, const BlockClauses &block) {
	if (!grouped_) {
		return;
	}
	ForEachWindowValue(s, block, [&](const Node &value) {
		bool plain = value.type == NodeType::VARIABLE ||
		             (value.type == NodeType::COLUMN && !IsJoinTableAlias(value.value) && ReadsOneValue(value));
		if (!plain || ValueDeterminedByKeys(value)) {
			return;
		}
		std::string sql = Expr(value, ExprContext());
		if (!block.grouped_values.count(sql)) {
			throw CompileError("vesk: a window over the groups of a grouped query (a rank or a window aggregate, its "
			                   "per(...) or its order) reads " + sql + ", which is neither a grouping key nor one "
			                   "value per group, so the window has no value of it for a group: group the query by "
			                   "it too, or aggregate it");
		}
	});
}

void QueryCompiler::EmitOrderAndLimit(const Sections &s, BlockClauses &block) {
	const std::set<std::string> &grouped_values = block.grouped_values;
	if (grouped_) {
		for (auto &key : block.grouped_top_keys) {
			if (!grouped_values.count(key)) {
				// The rows of a grouped SELECT are its groups: a partition or order of its top-K per
				// group by a value it does not group cannot be computed over them.
				ThrowNotSupported("a top-K per group by a value that is neither grouped nor aggregated in a grouped "
				                  "query");
			}
		}
	}
	bool &distinct = block.distinct;
	std::string &order_by = block.order_by;
	std::string &limit = block.limit;
	if (s.options) {
		if (!s.options->name.empty() || !s.options->value.empty()) {
			ThrowNotSupported("query options named " + QuoteString(s.options->name));
		}
		std::string kind = "top";
		std::vector<std::pair<std::string, std::string>> keys;
		for (auto &option : s.options->children) {
			if (option.type == NodeType::CONSTANT && option.name == "limit") {
				Literal lit;
				bool ok = IsUnsignedInteger(option.value);
				if (!ok) {
					try {
						lit = ParseLiteral(option.value);
						ok = lit.kind == LiteralKind::Parameter;
					} catch (const CompileError &) {
						ok = false;
					}
				}
				if (!ok) {
					throw CompileError("vesk: the limit " + QuoteString(option.value) +
					                   " is neither a whole number nor a query parameter");
				}
				limit = option.value;
			} else if (option.type == NodeType::CONSTANT && option.name == "limit_kind") {
				kind = option.value;
				bool known = false;
				for (auto *k : kGroupedTopKinds) {
					known = known || kind == k;
				}
				if (!known) {
					throw CompileError("vesk: unknown limit kind " + QuoteString(kind));
				}
			} else if (option.type == NodeType::FUNCTION_CALL &&
			           (option.name == "sort_key_ASC" || option.name == "sort_key_DESC") &&
			           option.children.size() == 1) {
				ExprContext ctx;
				ctx.allow_block_aggregate = true;
				bool saw = false;
				bool window = false;
				ctx.saw_aggregate = &saw;
				ctx.saw_window = &window;
				keys.emplace_back(Expr(option.children[0], ctx), option.name.substr(9));
				if (grouped_ && !saw && !window && !grouped_values.count(keys.back().first) &&
				    !IsLiteralText(keys.back().first) && ValueDeterminedByKeys(option.children[0])) {
					// One value per group: a property of a grouped entity (or of one it reaches
					// through foreign keys) is read from any of the group's rows.
					keys.back().first = "any_value(" + keys.back().first + ")";
				} else if (grouped_ && !saw && !window && !grouped_values.count(keys.back().first) &&
				           !IsLiteralText(keys.back().first)) {
					// The rows of a grouped SELECT are its groups: a key that is neither grouped nor
					// aggregated nor constant orders nothing there (a limit over the input rows is a
					// sub-query). A window is computed over the groups, after them, so it orders them.
					ThrowNotSupported("a query-level top-K or ordering by a value that is neither grouped nor "
					                  "aggregated in a grouped query");
				}
			} else {
				throw CompileError(std::string("vesk: unknown query option ") + wire::NodeTypeName(option.type) + " " +
				                   QuoteString(option.name));
			}
		}
		bool bottom = kind == "bottom" || kind == "bottom_distinct";
		distinct = distinct || kind == "top_distinct" || kind == "bottom_distinct";
		std::vector<std::string> parts;
		for (auto &key : keys) {
			std::string dir = key.second;
			if (bottom) {
				dir = dir == "ASC" ? "DESC" : "ASC";
			}
			parts.push_back(GroupOrSortKey(key.first) + " " + dir);
		}
		order_by = JoinStrings(parts, ", ");
	}
}

namespace {

// The offset just past the quote that closes the quoted string or name opening at `open` (a
// doubled quote inside it is one character of it), or the text's end when none closes it.
size_t PastClosingQuote(const std::string &text, size_t open) {
	const char quote = text[open];
	size_t end = open + 1;
	while (end < text.size() && !(text[end] == quote && (end + 1 >= text.size() || text[end + 1] != quote))) {
		end += text[end] == quote ? 2 : 1;
	}
	return std::min(end + 1, text.size());
}

// Calls `visit(i)` at each offset of `text` that lies outside quoted strings ('...') and quoted
// names ("..."), and at the opening quote of each quoted name; `visit` returns how many characters
// it consumed (0: one character is passed over as it stands).
template <class Visit>
void ScanOutsideQuotes(const std::string &text, Visit visit) {
	size_t i = 0;
	while (i < text.size()) {
		if (text[i] == '\'') {
			i = PastClosingQuote(text, i);
			continue;
		}
		size_t used = visit(i);
		i = used ? i + used : text[i] == '"' ? PastClosingQuote(text, i) : i + 1;
	}
}

bool IsWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// `text` with each occurrence of `from` that starts outside quoted strings and inside no quoted
// name replaced by `to`; an occurrence that begins or ends with a word character must not
// continue a word there (`sum(x)` is not replaced within `xsum(x)`).
std::string ReplaceOutsideQuotes(const std::string &text, const std::string &from, const std::string &to) {
	std::string out;
	size_t copied = 0;
	ScanOutsideQuotes(text, [&](size_t i) -> size_t {
		if (from.empty() || text.compare(i, from.size(), from) != 0) {
			return 0;
		}
		size_t after = i + from.size();
		if ((IsWordChar(from.front()) && i > 0 && IsWordChar(text[i - 1])) ||
		    (IsWordChar(from.back()) && after < text.size() && IsWordChar(text[after]))) {
			return 0;
		}
		out += text.substr(copied, i - copied) + to;
		copied = i + from.size();
		return from.size();
	});
	return out + text.substr(copied);
}

// Whether the text reads no column but those of `alias` and holds no subquery: every quoted name
// followed by '.' outside quoted strings is that alias, and no SELECT keyword stands outside them.
bool ReadsOnlyColumnsOf(const std::string &text, const std::string &alias) {
	const std::string quoted = QuoteIdent(alias);
	bool only = true;
	ScanOutsideQuotes(text, [&](size_t i) -> size_t {
		if (text[i] == '"') {
			size_t after = PastClosingQuote(text, i);
			if (after < text.size() && text[after] == '.' && text.compare(i, after - i, quoted) != 0) {
				only = false;
			}
			return after - i;
		}
		static const std::string select = "select";
		bool starts_word = i == 0 || !IsWordChar(text[i - 1]);
		if (starts_word && i + select.size() <= text.size()) {
			bool same = true;
			for (size_t k = 0; k < select.size(); k++) {
				same = same && std::tolower(static_cast<unsigned char>(text[i + k])) == select[k];
			}
			size_t after = i + select.size();
			bool ends_word = after == text.size() || !IsWordChar(text[after]);
			if (same && ends_word) {
				only = false;
			}
		}
		return 0;
	});
	return only;
}

// Whether every column the text reads of `alias` (a quoted name followed by '.' outside quoted
// strings) is one of `columns`; with `subqueries` false, also that no SELECT keyword stands in it.
bool ReadsOfAliasAmong(const std::string &text, const std::string &alias, const std::set<std::string> &columns,
                       bool subqueries) {
	const std::string quoted = QuoteIdent(alias);
	bool among = true;
	if (!subqueries) {
		// Any "select" at all, even inside a name or a string, counts: the answer errs towards no.
		std::string lowered = text;
		for (auto &c : lowered) {
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		}
		among = lowered.find("select") == std::string::npos;
	}
	ScanOutsideQuotes(text, [&](size_t i) -> size_t {
		if (text[i] != '"') {
			return 0;
		}
		size_t after = PastClosingQuote(text, i);
		if (after < text.size() && text[after] == '.' && text.compare(i, after - i, quoted) == 0) {
			size_t end = after + 1 < text.size() && text[after + 1] == '"' ? PastClosingQuote(text, after + 1) : after + 1;
			std::string column = text.substr(after + 1, end - after - 1);
			bool known = false;
			for (auto &c : columns) {
				known = known || column == QuoteIdent(c);
			}
			among = among && known;
			return end - i;
		}
		return after - i;
	});
	return among;
}

} // namespace

// A rollup's aggregates over every row of the block, grouping set by grouping set, become the
// aggregates of its finest groups, rolled up: the block is grouped by all the rollup's keys in a
// subquery of the FROM (its filters with it), and the rollup combines those groups' rows (a sum
// of sums, of counts, a minimum of minima, a maximum of maxima). Every other clause reads the
// subquery's columns in place of the keys and aggregates; when one of them reads anything else
// (a property beside the keys, a subquery) the block stays as it was.
bool QueryCompiler::AggregateRollupFinestFirst(BlockClauses &block) const {
	if (aggregates_not_combinable_ || block_aggregates_.empty() || group_keys_sql_.empty() || block.from.empty() ||
	    block.group_by.compare(0, 7, "ROLLUP ") != 0) {
		return false;
	}
	const std::string fine = "__vesk_fine";
	auto column = [&](const std::string &name) { return QuoteIdent(fine) + "." + QuoteIdent(name); };
	std::vector<std::string> inner_items, inner_keys, outer_keys;
	std::vector<std::pair<std::string, std::string>> aggregates, keys;
	std::set<std::string> seen;
	for (auto &k : group_keys_sql_) {
		// A constant key has no text of its own to be found by in the other clauses.
		if (IsLiteralText(k) || !seen.insert(k).second) {
			return false;
		}
		std::string name = "__vesk_key_" + std::to_string(keys.size());
		inner_items.push_back(k + " AS " + QuoteIdent(name));
		inner_keys.push_back(GroupOrSortKey(k));
		outer_keys.push_back(column(name));
		keys.emplace_back(k, column(name));
	}
	for (auto &aggregate : block_aggregates_) {
		if (!aggregate.combine) {
			return false;
		}
		if (!seen.insert(aggregate.sql).second) {
			continue;
		}
		std::string part = column("__vesk_part_" + std::to_string(aggregates.size()));
		inner_items.push_back(aggregate.sql + " AS " + QuoteIdent("__vesk_part_" + std::to_string(aggregates.size())));
		// A count is the sum of its groups' counts, kept a BIGINT, and 0 over no rows at all.
		aggregates.emplace_back(aggregate.sql, aggregate.combine->decomposition == Decomposition::Count
		                                           ? "coalesce(CAST(sum(" + part + ") AS BIGINT), 0)"
		                                           : std::string(aggregate.combine->sql_name) + "(" + part + ")");
	}
	// Longest first, so that a text is replaced before any shorter text within it (an aggregate
	// before its unfiltered form, an aggregate before the keys it reads).
	auto longest_first = [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
		return a.first.size() > b.first.size();
	};
	std::stable_sort(aggregates.begin(), aggregates.end(), longest_first);
	std::stable_sort(keys.begin(), keys.end(), longest_first);
	bool reads_only_fine = true;
	auto rewrite = [&](const std::string &text) {
		std::string out = text;
		for (auto *substitutions : {&aggregates, &keys}) {
			for (auto &entry : *substitutions) {
				out = ReplaceOutsideQuotes(out, entry.first, entry.second);
			}
		}
		reads_only_fine = reads_only_fine && ReadsOnlyColumnsOf(out, fine);
		return out;
	};
	BlockClauses rolled = block;
	for (auto *clause : {&rolled.items, &rolled.having, &rolled.qualify}) {
		for (auto &text : *clause) {
			text = rewrite(text);
		}
	}
	rolled.order_by = rewrite(rolled.order_by);
	if (!reads_only_fine) {
		return false;
	}
	std::string inner = "SELECT " + JoinStrings(inner_items, ", ") + " FROM " + block.from;
	if (!block.where.empty()) {
		inner += " WHERE " + JoinStrings(block.where, " AND ");
	}
	inner += " GROUP BY " + JoinStrings(inner_keys, ", ");
	rolled.from = "(" + inner + ") AS " + QuoteIdent(fine);
	rolled.where.clear();
	rolled.group_by = "ROLLUP (" + JoinStrings(outer_keys, ", ") + ")";
	block = std::move(rolled);
	return true;
}

// A grouped block of combinable aggregates over plain joins, whose inner scopes are aggregates of
// its own rows alone: the shape whose root rows may be aggregated first.
bool QueryCompiler::MayPreAggregateRootRows(const BlockClauses &block) const {
	if (!grouped_ || aggregates_not_combinable_ || block_aggregates_.empty() || block.from.empty() ||
	    block.group_by.empty() || block.group_by.compare(0, 7, "ROLLUP ") == 0 || !block.tail_joins.empty() ||
	    !block.graph_items.empty() || !block.set_only.empty()) {
		return false;
	}
	for (size_t i = 1; i < analysis.scopes.size(); i++) {
		const Scope &scope = analysis.scopes[i];
		if (scope.kind != ScopeKind::Aggregate || scope.parent != 0 || !scope.locals.empty() ||
		    !scope.joined_navigations.empty()) {
			return false; // a subquery or a navigation of an aggregate, a negation, a presence test
		}
	}
	return true;
}

bool QueryCompiler::PreAggregateRootRows(BlockClauses &block) {
	if (!MayPreAggregateRootRows(block)) {
		return false;
	}
	// The root: the one variable of the block that is not navigated; every other one is reached
	// from it through foreign keys to unique keys, so each root row meets one row of each.
	const Variable *root = nullptr;
	std::map<std::string, const Variable *> first_hops;
	for (auto &alias : analysis.scopes[0].locals) {
		const Variable &v = *analysis.Find(alias);
		if (v.kind != VariableKind::Concept || v.optional || v.nav_call_optional || v.eliminated ||
		    !v.bound_row.empty()) {
			return false;
		}
		if (!v.navigated) {
			if (root) {
				return false;
			}
			root = &v;
			continue;
		}
		if (v.nav_inverse || !v.nav_index.empty() || v.nav_value || v.nav_mapping.kind != MappingKind::ForeignKey ||
		    !v.concept.KeysAreUnique() || v.concept.keys.size() != 1) {
			return false;
		}
	}
	if (!root || root->concept.synthetic) {
		return false;
	}
	std::set<std::string> fk_columns;
	for (auto &alias : analysis.scopes[0].locals) {
		const Variable &v = *analysis.Find(alias);
		const Variable *hop = &v;
		for (size_t steps = 0; hop->navigated && hop->nav_source != root->alias; steps++) {
			hop = analysis.Find(hop->nav_source);
			if (!hop || steps > analysis.variables.size()) {
				return false;
			}
		}
		if (hop->navigated) {
			first_hops[hop->alias] = hop;
		}
	}
	for (auto &[alias, hop] : first_hops) {
		// The groups are the first hops' entities (or their foreign key's values), so one group is
		// the rows of one key value.
		auto grouped_by = [&](const std::string &sql) {
			return std::find(group_keys_sql_.begin(), group_keys_sql_.end(), sql) != group_keys_sql_.end();
		};
		if (!grouped_by(IdentitySql(*hop)) && !grouped_by(Column(root->alias, hop->nav_mapping.column))) {
			return false;
		}
		fk_columns.insert(hop->nav_mapping.column);
	}
	if (fk_columns.empty()) {
		return false;
	}
	for (auto &key : group_keys_sql_) {
		if (!ReadsOfAliasAmong(key, root->alias, fk_columns, true)) {
			return false; // a key of the root's own makes groups finer than the foreign keys' values
		}
	}
	std::string root_item = TableSql(*root) + " AS " + QuoteIdent(root->alias);
	if (block.from.compare(0, root_item.size(), root_item) != 0) {
		return false;
	}
	const std::set<std::string> none;
	const std::string cte = "__vesk_pre_" + std::to_string(++run_.subquery_counter);
	std::vector<std::string> inner_items, inner_keys;
	for (auto &column : fk_columns) {
		inner_items.push_back(Column(root->alias, column) + " AS " + QuoteIdent(column));
		inner_keys.push_back(Column(root->alias, column));
	}
	std::vector<std::pair<std::string, std::string>> aggregates;
	std::set<std::string> seen;
	for (auto &aggregate : block_aggregates_) {
		if (!ReadsOnlyColumnsOf(aggregate.sql, root->alias)) {
			return false;
		}
		if (!seen.insert(aggregate.sql).second) {
			continue;
		}
		std::string name = "__vesk_pre_agg_" + std::to_string(aggregates.size());
		inner_items.push_back(aggregate.sql + " AS " + QuoteIdent(name));
		aggregates.emplace_back(aggregate.sql, Column(root->alias, name));
	}
	// Longest first, so that a text is replaced before any shorter text within it.
	std::stable_sort(aggregates.begin(), aggregates.end(),
	                 [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
		                 return a.first.size() > b.first.size();
	                 });
	std::set<std::string> outer_columns = fk_columns;
	for (size_t i = 0; i < aggregates.size(); i++) {
		outer_columns.insert("__vesk_pre_agg_" + std::to_string(i));
	}
	BlockClauses pre = block;
	bool reads_kept_columns = true;
	auto rewrite = [&](std::string &text) {
		for (auto &entry : aggregates) {
			text = ReplaceOutsideQuotes(text, entry.first, entry.second);
		}
		reads_kept_columns = reads_kept_columns && ReadsOfAliasAmong(text, root->alias, outer_columns, false);
	};
	for (auto *clause : {&pre.items, &pre.having, &pre.qualify}) {
		for (auto &text : *clause) {
			rewrite(text);
		}
	}
	rewrite(pre.order_by);
	std::string from_rest = block.from.substr(root_item.size());
	reads_kept_columns = reads_kept_columns && ReadsOfAliasAmong(from_rest, root->alias, fk_columns, true);
	// Row conditions on the root alone filter the rows before they are aggregated; the others, on
	// the rows reached, filter whole groups, as each such row stands for its group.
	std::vector<std::string> inner_where;
	pre.where.clear();
	for (auto &cond : block.where) {
		if (ReadsOfAliasAmong(cond, root->alias, none, true) || (!ReadsOnlyColumnsOf(cond, root->alias) &&
		                                                         ReadsOfAliasAmong(cond, root->alias, fk_columns, true))) {
			pre.where.push_back(cond);
		} else if (ReadsOnlyColumnsOf(cond, root->alias)) {
			inner_where.push_back(cond);
		} else {
			return false;
		}
	}
	if (!reads_kept_columns) {
		return false;
	}
	if (pre.where.size() > 0 && block.having.empty()) {
		// The entities' own conditions meet fewer root rows when the block joins first, and no
		// condition on the groups keeps few of them to join: DuckDB does better as written.
		return false;
	}
	std::string inner = "SELECT " + JoinStrings(inner_items, ", ") + " FROM " + root_item;
	if (!inner_where.empty()) {
		inner += " WHERE " + JoinStrings(inner_where, " AND ");
	}
	inner += " GROUP BY " + JoinStrings(inner_keys, ", ");
	pre.with.push_back(QuoteIdent(cte) + " AS (" + inner + ")");
	pre.from = QuoteIdent(cte) + " AS " + QuoteIdent(root->alias) + from_rest;
	// One row per group: the group's conditions are row conditions.
	pre.where.insert(pre.where.end(), pre.having.begin(), pre.having.end());
	pre.having.clear();
	pre.group_by.clear();
	block = std::move(pre);
	return true;
}

// The condition on a row of the block, which meets `where`, to count in `aggregate`: its conditions
// but those the block's own already states (empty: every row of the block counts). DuckDB pushes
// a condition that every alternative of the kept rows repeats into the scan a second time beside
// the block's own, where the two cost more than one.
std::string QueryCompiler::RowsBeyondBlockConditions(const BlockAggregate &aggregate,
                                                     const std::vector<std::string> &where) {
	std::vector<std::string> beyond;
	for (auto &condition : aggregate.row_conditions) {
		if (std::find(where.begin(), where.end(), condition) == where.end()) {
			beyond.push_back(condition);
		}
	}
	return beyond.empty() ? std::string() : "(" + JoinStrings(beyond, " AND ") + ")";
}

// The rows of an ungrouped block outside every aggregate's condition add nothing to any of them:
// the block keeps the rows that meet one of the conditions. A sum of a value that defaults to 0
// adds 0 for each row that meets its own conditions, which tells a sum of no values (NULL) from
// one of zeros when no kept row meets them: the sum is then 0 where any row of the block meets
// them (a CTE answers that once for all the sums with the same conditions). Each aggregate then
// has the value it had, NULLs alike; the other clauses read nothing but the aggregates.
bool QueryCompiler::KeepRowsAggregatesCount(BlockClauses &block) {
	if (outer_ || !group_keys_sql_.empty() || aggregates_not_combinable_ || block_aggregates_.empty() ||
	    block.from.empty() || !block.group_by.empty() || !block.having.empty() || !block.qualify.empty() || !block.tail_joins.empty() ||
	    !block.graph_items.empty() || !block.set_only.empty()) {
		return false;
	}
	std::vector<std::string> alternatives;
	std::vector<std::pair<std::string, std::string>> tokens;
	std::set<std::string> seen;
	bool every_row_counts = false;
	for (auto &aggregate : block_aggregates_) {
		std::string lowered = aggregate.rows;
		std::transform(lowered.begin(), lowered.end(), lowered.begin(),
		               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
		if (aggregate.rows.empty() || lowered.find("select") != std::string::npos) {
			return false; // every row counts in it, or telling which do would run a subquery twice
		}
		std::string alternative = RowsBeyondBlockConditions(aggregate, block.where);
		every_row_counts = every_row_counts || alternative.empty();
		if (std::find(alternatives.begin(), alternatives.end(), alternative) == alternatives.end()) {
			alternatives.push_back(alternative);
		}
		if (seen.insert(aggregate.sql).second) {
			tokens.emplace_back(aggregate.sql, "__vesk_aggregate_" + std::to_string(tokens.size()) + "__");
		}
	}
	// Longest first, so that a text is replaced before any shorter text within it.
	std::stable_sort(tokens.begin(), tokens.end(),
	                 [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
		                 return a.first.size() > b.first.size();
	                 });
	bool reads_only_aggregates = true;
	auto tokenize = [&](std::string &text) {
		for (auto &entry : tokens) {
			text = ReplaceOutsideQuotes(text, entry.first, entry.second);
		}
		reads_only_aggregates = reads_only_aggregates && ReadsOnlyColumnsOf(text, "__vesk_no_alias") &&
		                        text.find(" OVER (") == std::string::npos;
	};
	BlockClauses kept = block;
	for (auto &text : kept.items) {
		tokenize(text);
	}
	tokenize(kept.order_by);
	if (!reads_only_aggregates) {
		return false;
	}
	if (!every_row_counts) {
		kept.where.push_back("(" + JoinStrings(alternatives, " OR ") + ")");
	}
	bool zero_elsewhere = false;
	for (auto &aggregate : block_aggregates_) {
		zero_elsewhere = zero_elsewhere || aggregate.zero_elsewhere;
	}
	std::vector<std::pair<std::string, std::string>> values;
	if (!zero_elsewhere) {
		for (auto &entry : tokens) {
			values.emplace_back(entry.second, entry.first);
		}
	} else {
		// A sum defaulting to 0 is 0 when none of the kept rows meets its condition but some row of
		// the block meets its own conditions. The kept rows are aggregated in a derived table that
		// also counts those meeting each set of own conditions; only where that count is 0 does a
		// test, correlated with it, look for such a row among all of the block's rows (DuckDB then
		// skips the test's scans when the count already answers).
		const std::string rows = "__vesk_kept_" + std::to_string(++run_.subquery_counter);
		std::vector<std::string> inner;
		std::map<std::string, std::string> guards; // own conditions -> the column of their guard
		std::vector<std::string> guard_columns;
		for (size_t i = 0; i < tokens.size(); i++) {
			auto aggregate = std::find_if(block_aggregates_.begin(), block_aggregates_.end(),
			                              [&](const BlockAggregate &a) { return a.sql == tokens[i].first; });
			inner.push_back(tokens[i].first + " AS " + QuoteIdent("a" + std::to_string(i)));
			std::string value = Column(rows, "a" + std::to_string(i));
			if (aggregate->zero_elsewhere) {
				auto guard = guards.find(aggregate->own_rows);
				if (guard == guards.end()) {
					std::string n = "n" + std::to_string(guards.size());
					std::string z = "z" + std::to_string(guards.size());
					inner.push_back(
					    (aggregate->own_rows.empty() ? std::string("count(*)")
					                                 : "count(CASE WHEN " + aggregate->own_rows + " THEN 1 END)") +
					    " AS " + QuoteIdent(n));
					std::vector<std::string> where = block.where;
					if (!aggregate->own_rows.empty()) {
						where.push_back("(" + aggregate->own_rows + ")");
					}
					where.push_back(Column("__vesk_counted", n) + " = 0");
					guard_columns.push_back("CASE WHEN " + Column("__vesk_counted", n) + " > 0 OR EXISTS (SELECT 1 FROM " +
					                        block.from + " WHERE " + JoinStrings(where, " AND ") + ") THEN 0 END AS " +
					                        QuoteIdent(z));
					guard = guards.emplace(aggregate->own_rows, z).first;
				}
				value = "coalesce(" + value + ", " + Column(rows, guard->second) + ")";
			}
			values.emplace_back(tokens[i].second, value);
		}
		std::string counted = "SELECT " + JoinStrings(inner, ", ") + " FROM " + kept.from + " WHERE " +
		                      JoinStrings(kept.where, " AND ");
		kept.from = "(SELECT " + QuoteIdent("__vesk_counted") + ".*, " + JoinStrings(guard_columns, ", ") + " FROM (" +
		            counted + ") AS " + QuoteIdent("__vesk_counted") + ") AS " + QuoteIdent(rows);
		kept.where.clear();
	}
	for (auto *text : {&kept.order_by}) {
		for (auto &entry : values) {
			*text = ReplaceOutsideQuotes(*text, entry.first, entry.second);
		}
	}
	for (auto &text : kept.items) {
		for (auto &entry : values) {
			text = ReplaceOutsideQuotes(text, entry.first, entry.second);
		}
	}
	block = std::move(kept);
	return true;
}

bool QueryCompiler::RootAndLeftTargets(const Variable *&root, std::vector<const Variable *> &targets) {
	root = nullptr;
	targets.clear();
	for (auto &alias : analysis.scopes[0].locals) {
		const Variable &v = *analysis.Find(alias);
		if (v.eliminated) {
			continue; // its identity is a column of its source
		}
		if (!v.navigated) {
			if (root || (v.kind != VariableKind::Concept && v.kind != VariableKind::DataInput)) {
				return false;
			}
			root = &v;
			continue;
		}
		bool left = v.optional || v.nav_call_optional || v.left_for_aggregates ||
		            (v.joined_from_aggregate >= 0 && !read_only_where_reached_.count(v.alias));
		if (!left || v.kind != VariableKind::Concept || v.nav_mapping.kind != MappingKind::ForeignKey ||
		    v.nav_inverse || !v.bridge_alias.empty() || !v.nav_cells.empty() || v.concept.synthetic ||
		    v.concept.keys.size() != 1 || !v.concept.KeysAreUnique()) {
			return false;
		}
		targets.push_back(&v);
	}
	return root && !targets.empty();
}

bool QueryCompiler::AggregateRowsApartFromTargets(BlockClauses &block) {
	if (outer_ || !group_keys_sql_.empty() || aggregates_not_combinable_ || block_aggregates_.empty() ||
	    block.from.empty() || !block.group_by.empty() || !block.having.empty() || !block.qualify.empty() ||
	    !block.tail_joins.empty() || !block.graph_items.empty() || !block.set_only.empty()) {
		return false;
	}
	// One root and the targets joined LEFT from it; the FROM must read exactly so.
	const Variable *root = nullptr;
	std::vector<const Variable *> targets;
	if (!RootAndLeftTargets(root, targets)) {
		return false;
	}
	const std::string root_item = TableSql(*root) + " AS " + QuoteIdent(root->alias);
	std::map<std::string, std::string> inner_joins; // target alias -> its INNER JOIN
	std::string rest = block.from;
	if (rest.compare(0, root_item.size(), root_item) != 0) {
		return false;
	}
	rest = rest.substr(root_item.size());
	for (auto *target : targets) {
		if (target->nav_source != root->alias) {
			return false;
		}
		std::string joined = TableSql(*target) + " AS " + QuoteIdent(target->alias) + " ON " + JoinedIdentitySql(*target) +
		                     " = " + Column(root->alias, target->nav_mapping.column);
		inner_joins[target->alias] = " INNER JOIN " + joined;
		const std::string left_join = " LEFT JOIN " + joined;
		size_t at = rest.find(left_join);
		if (at == std::string::npos) {
			return false;
		}
		rest.erase(at, left_join.size());
	}
	if (!rest.empty()) {
		return false;
	}
	auto reads = [](const std::string &text, const Variable &v) { return !ReadsOfAliasAmong(text, v.alias, {}, true); };
	for (auto &condition : block.where) {
		for (auto *target : targets) {
			if (reads(condition, *target)) {
				return false;
			}
		}
	}
	// Each aggregate with the targets it reads; it must count only the rows where they were reached.
	std::vector<std::pair<const BlockAggregate *, std::vector<std::string>>> aggregates;
	std::set<std::string> seen;
	bool any_target_read = false;
	for (auto &aggregate : block_aggregates_) {
		if (!seen.insert(aggregate.sql).second) {
			continue;
		}
		std::vector<std::string> read;
		for (auto *target : targets) {
			if (!reads(aggregate.sql, *target)) {
				continue;
			}
			const std::string reached = Column(target->alias, target->concept.keys[0]) + " IS NOT NULL";
			const auto &own = aggregate.own_conditions;
			if (std::find(own.begin(), own.end(), reached) == own.end()) {
				return false;
			}
			read.push_back(target->alias);
		}
		any_target_read = any_target_read || !read.empty();
		aggregates.emplace_back(&aggregate, read);
	}
	if (!any_target_read) {
		return false;
	}
	// The projections and sort keys must read nothing but those aggregates.
	std::vector<std::pair<std::string, std::string>> tokens;
	for (size_t i = 0; i < aggregates.size(); i++) {
		tokens.emplace_back(aggregates[i].first->sql, "__vesk_aggregate_" + std::to_string(i) + "__");
	}
	std::vector<size_t> longest_first(tokens.size());
	for (size_t i = 0; i < longest_first.size(); i++) {
		longest_first[i] = i;
	}
	std::stable_sort(longest_first.begin(), longest_first.end(),
	                 [&](size_t a, size_t b) { return tokens[a].first.size() > tokens[b].first.size(); });
	BlockClauses kept = block;
	bool reads_only_aggregates = true;
	std::vector<std::string *> texts {&kept.order_by};
	for (auto &item : kept.items) {
		texts.push_back(&item);
	}
	for (auto *text : texts) {
		for (size_t i : longest_first) {
			*text = ReplaceOutsideQuotes(*text, tokens[i].first, tokens[i].second);
		}
		reads_only_aggregates = reads_only_aggregates && ReadsOnlyColumnsOf(*text, "__vesk_no_alias") &&
		                        text->find(" OVER (") == std::string::npos;
	}
	if (!reads_only_aggregates) {
		return false;
	}
	// The root's rows once; then one row of aggregates per set of targets read.
	const std::string rows = "__vesk_rows_" + std::to_string(++run_.subquery_counter);
	std::string rows_sql = "SELECT " + QuoteIdent(root->alias) + ".* FROM " + root_item;
	if (!block.where.empty()) {
		rows_sql += " WHERE " + JoinStrings(block.where, " AND ");
	}
	kept.with.push_back(QuoteIdent(rows) + " AS MATERIALIZED (" + rows_sql + ")");
	std::map<std::vector<std::string>, std::pair<std::string, std::vector<std::string>>> per_targets;
	std::vector<std::vector<std::string>> order;
	std::vector<std::pair<std::string, std::string>> values;
	for (size_t i = 0; i < aggregates.size(); i++) {
		auto &group = per_targets[aggregates[i].second];
		if (group.first.empty()) {
			group.first = "__vesk_aggregates_" + std::to_string(++run_.subquery_counter);
			order.push_back(aggregates[i].second);
		}
		std::string column = "a" + std::to_string(group.second.size());
		group.second.push_back(aggregates[i].first->sql + " AS " + QuoteIdent(column));
		values.emplace_back(tokens[i].second, Column(group.first, column));
	}
	std::vector<std::string> items;
	for (auto &read : order) {
		auto &group = per_targets[read];
		std::string sql = "SELECT " + JoinStrings(group.second, ", ") + " FROM " + QuoteIdent(rows) + " AS " +
		                  QuoteIdent(root->alias);
		for (auto &alias : read) {
			sql += inner_joins[alias];
		}
		kept.with.push_back(QuoteIdent(group.first) + " AS (" + sql + ")");
		items.push_back(QuoteIdent(group.first));
	}
	for (auto *text : texts) {
		for (auto &entry : values) {
			*text = ReplaceOutsideQuotes(*text, entry.first, entry.second);
		}
	}
	kept.from = JoinStrings(items, " CROSS JOIN ");
	kept.where.clear();
	block = std::move(kept);
	return true;
}

std::string QueryCompiler::AssembleSelect(const BlockClauses &block) {
	const std::vector<std::string> &with = block.with;
	const std::vector<std::string> &items = block.items;
	const std::vector<std::string> &where = block.where;
	const std::vector<std::string> &having = block.having;
	const std::vector<std::string> &qualify = block.qualify;
	const std::string &from = block.from, &group_by = block.group_by, &order_by = block.order_by, &limit = block.limit;
	bool distinct = block.distinct;
	std::string sql;
	if (!with.empty()) {
		sql = "WITH " + JoinStrings(with, ", ") + " ";
	}
	sql += "SELECT ";
	if (distinct) {
		sql += "DISTINCT ";
	}
	sql += JoinStrings(items, ", ");
	if (!from.empty()) {
		sql += " FROM " + from;
	}
	if (!where.empty()) {
		sql += " WHERE " + JoinStrings(where, " AND ");
	}
	if (!group_by.empty()) {
		sql += " GROUP BY " + group_by;
	}
	if (!having.empty()) {
		sql += " HAVING " + JoinStrings(having, " AND ");
	}
	if (!qualify.empty()) {
		sql += " QUALIFY " + JoinStrings(qualify, " AND ");
	}
	if (!order_by.empty()) {
		sql += " ORDER BY " + order_by;
	}
	if (!limit.empty()) {
		sql += " LIMIT " + limit;
	}
	return sql;
}

// Whether each row of the block is a distinct entity of the one concept its aggregates count.
void QueryCompiler::NoteRowsAreCountedEntities(const BlockClauses &block) {
	const std::vector<const Node *> &conjuncts = block.conjuncts;
	const std::set<const Node *> &bindings = block.bindings;
	const std::vector<std::string> &tail_joins = block.tail_joins;
	if (counted_entities_.size() == 1 && tail_joins.empty() && block.graph_items.empty()) {
		std::vector<const Node *> filters;
		for (auto *c : conjuncts) {
			if (!bindings.count(c) && !analysis.absorbed_calls.count(c)) {
				filters.push_back(c);
			}
		}
		rows_are_counted_entities_ = RowsAreEntitiesOf(*counted_entities_.begin(), filters);
	}
}

namespace {

// Whether `node` reads nothing but columns and identities of the variables in `reached`.
bool ReadsOnly(const Node &node, const std::set<std::string> &reached) {
	std::vector<const Node *> stack {&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		switch (n->type) {
		case NodeType::CONSTANT:
			continue;
		case NodeType::COLUMN:
			if (IsJoinTableAlias(n->value) || !reached.count(n->value)) {
				return false;
			}
			break;
		case NodeType::VARIABLE:
			if (!reached.count(n->name)) {
				return false;
			}
			break;
		case NodeType::BINARY_OPERATOR:
			break;
		case NodeType::FUNCTION_CALL:
			if (FindAggregate(n->name) || IsWindowFunction(n->name)) {
				return false;
			}
			break;
		default:
			return false;
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	return true;
}

// Whether a filter among `filters` sets the variable `alias` equal to a value that `reads_only`
// accepts (`alias = value`, either side).
template <class ReadsOnlyFn>
bool SetEqualByFilter(const std::string &alias, const std::vector<const Node *> &filters, ReadsOnlyFn reads_only) {
	for (auto *f : filters) {
		if (f->type != NodeType::BINARY_OPERATOR || (f->name != "=" && f->name != "==") || f->children.size() != 2) {
			continue;
		}
		for (int side = 0; side < 2; side++) {
			const Node &key = f->children[side];
			if (key.type == NodeType::VARIABLE && key.name == alias && reads_only(f->children[1 - side])) {
				return true;
			}
		}
	}
	return false;
}

} // namespace

// Whether each row of the block is a distinct entity of `alias`: it is the block's one root, and
// every other variable adds at most one row to each of its rows, because it is reached from the
// root through a foreign key to a unique key, or its unique key is set equal to values of
// variables already reached by a filter of the block.
bool QueryCompiler::RowsAreEntitiesOf(const std::string &alias, const std::vector<const Node *> &filters) const {
	const Variable *root = analysis.Find(alias);
	if (!root || root->kind != VariableKind::Concept || root->navigated || root->optional || root->scope != 0) {
		return false;
	}
	std::set<std::string> reached {root->alias};
	std::vector<const Variable *> pending;
	for (auto &local : analysis.scopes[0].locals) {
		const Variable *v = analysis.Find(local);
		if (v == root || v->kind == VariableKind::Primitive) {
			continue; // a value variable is an expression, not a row source
		}
		if (v->kind != VariableKind::Concept || !v->concept.KeysAreUnique()) {
			return false;
		}
		bool functional_hop = v->navigated && !v->nav_inverse && v->nav_index.empty() &&
		                      v->nav_mapping.kind == MappingKind::ForeignKey;
		bool keyed_by_filter = !v->navigated && !v->optional && v->concept.keys.size() == 1;
		if (!functional_hop && !keyed_by_filter) {
			return false;
		}
		pending.push_back(v);
	}
	auto keyed = [&](const Variable &v) {
		return SetEqualByFilter(v.alias, filters, [&](const Node &value) { return ReadsOnly(value, reached); });
	};
	// Take each variable once what determines it is reached.
	for (bool progress = true; progress && !pending.empty();) {
		progress = false;
		for (auto it = pending.begin(); it != pending.end();) {
			const Variable &v = **it;
			if (v.navigated ? reached.count(v.nav_source) > 0 : keyed(v)) {
				reached.insert(v.alias);
				it = pending.erase(it);
				progress = true;
			} else {
				++it;
			}
		}
	}
	return pending.empty();
}

// The key entities of a grouped block and the entities each of them determines: reached from one
// through a foreign key, or with a unique single key set equal by a filter of the block to values
// of entities already determined. Each has one row per group.
void QueryCompiler::CollectDeterminedByKeys(const std::vector<const Node *> &filters) {
	determined_by_keys_ = key_aliases_;
	auto keyed = [&](const Variable &v) {
		return SetEqualByFilter(v.alias, filters,
		                        [&](const Node &value) { return ReadsOnlyDetermined(value, determined_by_keys_); });
	};
	for (bool progress = !determined_by_keys_.empty(); progress;) {
		progress = false;
		for (auto &local : analysis.scopes[0].locals) {
			const Variable *v = analysis.Find(local);
			if (!v || v->kind != VariableKind::Concept || determined_by_keys_.count(v->alias)) {
				continue;
			}
			bool hop = v->navigated && !v->nav_inverse && v->nav_index.empty() &&
			           v->nav_mapping.kind == MappingKind::ForeignKey && determined_by_keys_.count(v->nav_source);
			bool by_filter = !v->navigated && !v->optional && v->concept.keys.size() == 1 &&
			                 v->concept.KeysAreUnique() && keyed(*v);
			if (hop || by_filter) {
				determined_by_keys_.insert(v->alias);
				progress = true;
			}
		}
	}
}

std::string QueryCompiler::CompileAny(const Node &node) {
	if (node.type == NodeType::QUERY) {
		return CompileQuery(node);
	}
	if (node.type != NodeType::UNION_QUERY) {
		throw CompileError(std::string("vesk: expected a QUERY or UNION_QUERY node, found ") +
		                   wire::NodeTypeName(node.type));
	}
	const std::string &op = node.value.empty() ? std::string("UNION") : node.value;
	if (op != "UNION" && op != "UNION ALL" && op != "INTERSECT" && op != "EXCEPT") {
		throw CompileError("vesk: unknown set operation " + QuoteString(op));
	}
	std::vector<std::string> members;
	// The result is empty when every member is (UNION), any member is (INTERSECT), or the
	// first member is (EXCEPT).
	bool before = run_.contradiction;
	bool all = true, any = false, first = false;
	for (auto &member : node.children) {
		if (member.type == NodeType::PROJECTIONS) {
			if (!member.children.empty()) {
				ThrowNotSupported("projections of a set operation as a whole");
			}
			continue;
		}
		QueryCompiler inner(run_, outer_);
		run_.contradiction = false;
		members.push_back("(" + inner.CompileAny(member) + ")");
		all = all && run_.contradiction;
		any = any || run_.contradiction;
		if (members.size() == 1) {
			first = run_.contradiction;
		}
	}
	if (members.empty()) {
		throw CompileError("vesk: a set operation without member queries has no columns to return");
	}
	bool empty = op == "INTERSECT" ? any : op == "EXCEPT" ? first : all;
	run_.contradiction = before || empty;
	if (members.size() == 1) {
		std::string member = members[0].substr(1, members[0].size() - 2);
		if (op == "UNION ALL") {
			return member;
		}
		// UNION, INTERSECT and EXCEPT answer a set: one member alone still loses its duplicate rows.
		return "SELECT DISTINCT * FROM " + members[0] + " AS " + QuoteIdent("__vesk_set");
	}
	return JoinStrings(members, " " + op + " ");
}

CompileResult CompileWireTree(const wire::Node &root, const CompileCatalog &catalog, const CompileOptions &options) {
	CompileRun run;
	run.catalog = &catalog;
	run.options = options;
	QueryCompiler compiler(run, nullptr);
	CompileResult result;
	CheckedIdentityUses uses;
	std::unique_ptr<Node> walked = RewriteWalks(root, catalog);
	result.sql = compiler.CompileAny(walked ? *walked : root);
	result.contradiction = run.contradiction;
	result.used_asserted_key = run.asserted_key;
	result.checked_identities = uses.Names();
	result.keyed_identities = uses.KeyedNames();
	return result;
}

namespace {

// Writes every chain of AND (or of OR) as one node holding all its operands, in order, without
// recursion. The reader puts no bound on the length of a chain, so that no later walk of the tree
// recurses once per link.
void FlattenChains(Node &root) {
	std::vector<Node *> work {&root};
	while (!work.empty()) {
		Node *n = work.back();
		work.pop_back();
		bool chain = n->type == NodeType::CONJUNCTION || n->type == NodeType::DISJUNCTION;
		bool linked = false;
		for (auto &child : n->children) {
			linked = linked || (chain && child.type == n->type);
		}
		if (linked) {
			std::vector<Node> operands;
			std::vector<Node> pending(std::make_move_iterator(n->children.rbegin()),
			                          std::make_move_iterator(n->children.rend()));
			n->children.clear();
			while (!pending.empty()) {
				Node next = std::move(pending.back());
				pending.pop_back();
				if (next.type != n->type) {
					operands.push_back(std::move(next));
					continue;
				}
				for (size_t i = next.children.size(); i-- > 0;) {
					pending.push_back(std::move(next.children[i]));
				}
			}
			n->children = std::move(operands);
		}
		for (auto &child : n->children) {
			work.push_back(&child);
		}
	}
}

} // namespace

namespace {

// The tree of a wire text with its AND / OR chains flattened; reader errors become CompileError.
wire::Node ReadWireText(const std::string &text) {
	auto read = wire::ParseWireAst(text);
	if (!read) {
		if (read.error.too_deep) {
			throw CompileError("vesk: the query is " + read.error.message.substr(std::string("wire AST: ").size()));
		}
		throw CompileError("vesk: malformed wire AST: " + read.error.message);
	}
	FlattenChains(read.root);
	return std::move(read.root);
}

} // namespace

CompileResult CompileWireText(const std::string &text, const CompileCatalog &catalog, const CompileOptions &options) {
	return CompileWireTree(ReadWireText(text), catalog, options);
}

std::string DescribeAnalysis(const std::string &text, const CompileCatalog &catalog, const CompileOptions &options) {
	wire::Node root = ReadWireText(text);
	if (root.type != NodeType::QUERY) {
		throw CompileError(std::string("vesk: expected a QUERY node, found ") + wire::NodeTypeName(root.type));
	}
	CompileRun run;
	run.catalog = &catalog;
	run.options = options;
	QueryCompiler compiler(run, nullptr);
	std::unique_ptr<Node> walked = RewriteWalks(root, catalog);
	compiler.Analyze(walked ? *walked : root);
	return PrintAnalysis(compiler.analysis);
}

} // namespace compile
} // namespace vesk
