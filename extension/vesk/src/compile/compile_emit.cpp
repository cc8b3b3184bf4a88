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

namespace {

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
