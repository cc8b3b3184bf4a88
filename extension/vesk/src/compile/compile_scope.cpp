// Scope stage: which variables a query ranges over, how navigated variables are reached, and
// which scope each variable belongs to.
//
// A variable belongs to the innermost scope that holds every use of it. Scopes are the query
// itself and, inside it, aggregates, negations and presence tests: a variable used only inside
// an aggregate is ranged over by that aggregate alone (a correlated subquery), one used only
// under a negation is quantified inside it (NOT EXISTS), and one used only in a presence test
// is an existence check, not a join. A navigated variable counts as a use of its source.
#include "compile/compile_internal.hpp"
#include "compile/function_table.hpp"

#include <algorithm>
#include <deque>

namespace vesk {
namespace compile {

bool IsJoinTableAlias(const std::string &owner) {
	return owner.size() > 3 && owner.compare(0, 3, "jt_") == 0 && owner.find('\x01') != std::string::npos;
}

bool SplitJoinTableAlias(const std::string &owner, std::string *src, std::string *rel, std::string *alias) {
	if (!IsJoinTableAlias(owner)) {
		return false;
	}
	auto first = owner.find('\x01', 3);
	auto second = owner.find('\x01', first + 1);
	if (second == std::string::npos || owner.find('\x01', second + 1) != std::string::npos) {
		return false;
	}
	*src = owner.substr(3, first - 3);
	*rel = owner.substr(first + 1, second - first - 1);
	*alias = owner.substr(second + 1);
	return true;
}

std::string JoinStrings(const std::vector<std::string> &parts, const std::string &separator) {
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		if (i) {
			out += separator;
		}
		out += parts[i];
	}
	return out;
}

std::vector<const Node *> ArgumentChildren(const Node &node) {
	std::vector<const Node *> out;
	for (auto &child : node.children) {
		if (child.type == NodeType::CONSTANT && !child.name.empty()) {
			continue;
		}
		out.push_back(&child);
	}
	return out;
}

namespace {

bool IsOptionalFlag(const Node &node) {
	return node.type == NodeType::CONSTANT && node.name == "optional" && node.value == "true";
}

int Lca(const std::vector<Scope> &scopes, int a, int b) {
	if (a < 0) {
		return b;
	}
	if (b < 0) {
		return a;
	}
	while (scopes[a].depth > scopes[b].depth) {
		a = scopes[a].parent;
	}
	while (scopes[b].depth > scopes[a].depth) {
		b = scopes[b].parent;
	}
	while (a != b) {
		a = scopes[a].parent;
		b = scopes[b].parent;
	}
	return a;
}

} // namespace

QueryCompiler::QueryCompiler(CompileRun &run, const QueryCompiler *outer) : run_(run), outer_(outer) {
}

const Variable *QueryCompiler::Lookup(const std::string &alias) const {
	auto it = analysis_.by_alias.find(alias);
	if (it != analysis_.by_alias.end()) {
		return &analysis_.variables[it->second];
	}
	return outer_ ? outer_->Lookup(alias) : nullptr;
}

bool QueryCompiler::IsNestedQueryOwner(const std::string &owner) const {
	for (const QueryCompiler *qc = this; qc; qc = qc->outer_) {
		if (qc->analysis.cte_names.count(owner)) {
			return true;
		}
	}
	auto info = run_.catalog->FindConcept(owner);
	return info && info->synthetic;
}

namespace {

struct ScopeWalker {
	QueryCompiler &compiler;
	const CompileCatalog &catalog;
	Analysis &a;
	// Uses: alias -> scopes where it is used.
	std::map<std::string, std::vector<int>> uses;
	// Columns read through each alias, and aliases used in ways that need their row.
	std::map<std::string, std::set<std::string>> columns_read;
	std::set<std::string> row_needed;
	size_t next_order = 0;
	// Scopes made so far, with the nested query (its shadowed aliases) they stand in.
	std::vector<std::pair<int, const std::set<std::string> *>> made_scopes;

	void Declare(const Node &node) {
		if (node.type != NodeType::VARIABLE) {
			throw CompileError(std::string("vesk: FROM_CONCEPTS may hold only variables, found ") +
			                   wire::NodeTypeName(node.type));
		}
		const std::string &alias = node.name;
		if (alias.empty()) {
			throw CompileError("vesk: a variable without an alias cannot be compiled");
		}
		Variable *var = a.Find(alias);
		if (!var) {
			Variable fresh;
			fresh.alias = alias;
			fresh.name = node.value;
			fresh.order = next_order++;
			if (node.value == "Primitive") {
				fresh.kind = VariableKind::Primitive;
			} else if (auto info = catalog.FindConcept(node.value)) {
				fresh.kind = VariableKind::Concept;
				fresh.concept = *info;
			} else if (node.value == alias) {
				fresh.kind = VariableKind::DataInput;
			} else {
				throw CompileError("vesk: unknown concept " + QuoteString(node.value) + " (variable " +
				                   QuoteString(alias) + "): it is not registered in the catalog");
			}
			a.by_alias[alias] = a.variables.size();
			a.variables.push_back(std::move(fresh));
			var = &a.variables.back();
		} else if (var->name != node.value) {
			throw CompileError("vesk: the alias " + QuoteString(alias) + " names both " + QuoteString(var->name) +
			                   " and " + QuoteString(node.value));
		}
		for (auto &child : node.children) {
			var = a.Find(alias); // declaring an index variable may move the variables
			if (IsOptionalFlag(child)) {
				var->optional = true;
			} else if (child.type == NodeType::OPTIONS) {
				// The walk stage turns every walk variable into a CTE of its query first.
				throw CompileError("vesk: internal error: the walk of variable " + QuoteString(alias) +
				                   " was not rewritten into a CTE");
			} else if (!var->navigated) {
				ResolveNavigation(*var, child);
			}
		}
	}

	void ResolveNavigation(Variable &var, const Node &path) {
		const Node *column = &path;
		if (path.type == NodeType::ALIAS && path.children.size() == 1 && path.children[0].type == NodeType::COLUMN) {
			column = &path.children[0];
		}
		if (column->type != NodeType::COLUMN) {
			ThrowNotSupported(std::string("navigation through a ") + wire::NodeTypeName(path.type) + " (variable " +
			                  QuoteString(var.alias) + ")");
		}
		if (var.kind != VariableKind::Concept) {
			throw CompileError("vesk: only a concept variable can be reached by navigation (variable " +
			                   QuoteString(var.alias) + ")");
		}
		// Index values of the navigation: literals fix an index column, value variables read it.
		std::string alias = var.alias;
		std::vector<const Node *> index;
		for (auto &child : column->children) {
			if (child.type == NodeType::CONSTANT && child.name.empty()) {
				index.push_back(&child);
			} else if (child.type == NodeType::VARIABLE && child.value == "Primitive") {
				Declare(child);
				Use(child.name, 0);
				index.push_back(&child);
			} else {
				ThrowNotSupported(std::string("an index value of navigation that is a ") +
				                  wire::NodeTypeName(child.type) + " (variable " + QuoteString(alias) + ")");
			}
		}
		Variable &target = *a.Find(alias); // Declare may have grown the variable list
		target.nav_index = std::move(index);
		target.navigated = true;
		target.nav_source = column->value;
		target.nav_relationship = column->name;
	}

	void Use(const std::string &alias, int scope) {
		uses[alias].push_back(scope);
	}

	int NewScope(ScopeKind kind, int parent, const Node *node) {
		Scope scope;
		scope.kind = kind;
		scope.parent = parent;
		scope.depth = a.scopes[parent].depth + 1;
		scope.node = node;
		a.scopes.push_back(scope);
		int id = static_cast<int>(a.scopes.size() - 1);
		a.scope_of_node[node] = id;
		return id;
	}

	// The scope of an aggregate, negation or presence test. The same one written twice (`total +
	// total`, or the presence test a negation adds beside a comparison of an aggregate) is one value
	// of its row: both copies are one scope, under the lowest common scope of the places they stand
	// in. As two scopes, what they range over would meet at that common scope and be joined into its
	// rows: every row of the block crossed with every row the aggregate reads, and no row left when
	// it reads none.
	int SharedScope(ScopeKind kind, int parent, const Node *node, const std::set<std::string> *shadow) {
		for (auto &known : made_scopes) {
			Scope &scope = a.scopes[known.first];
			if (known.second != shadow || scope.kind != kind || !SameTree(*scope.node, *node)) {
				continue;
			}
			int common = Lca(a.scopes, scope.parent, parent);
			if (common != scope.parent) {
				scope.parent = common;
				// Parents come before their children, so one pass in order renumbers the depths.
				for (size_t i = 1; i < a.scopes.size(); i++) {
					a.scopes[i].depth = a.scopes[a.scopes[i].parent].depth + 1;
				}
			}
			a.scope_of_node[node] = known.first;
			return known.first;
		}
		int id = NewScope(kind, parent, node);
		made_scopes.emplace_back(id, shadow);
		return id;
	}

	// Visits one expression tree without recursion.
	void Walk(const Node &root, int root_scope) {
		struct Frame {
			const Node *node;
			int scope;
			const std::set<std::string> *shadow;
		};
		std::deque<std::set<std::string>> shadows;
		std::vector<Frame> stack {{&root, root_scope, nullptr}};
		auto visible = [](const Frame &f, const std::string &alias) {
			return !f.shadow || f.shadow->count(alias) == 0;
		};
		while (!stack.empty()) {
			Frame f = stack.back();
			stack.pop_back();
			const Node &n = *f.node;
			int scope = f.scope;
			size_t first_child = 0;
			switch (n.type) {
			case NodeType::VARIABLE:
				if (visible(f, n.name)) {
					// A variable of an enclosing query is correlated, not ranged over again.
					bool outer = !a.Find(n.name) && compiler.Lookup(n.name);
					if (!f.shadow && !outer) {
						Declare(n);
					}
					Use(n.name, scope);
				}
				continue;
			case NodeType::COLUMN: {
				std::string src, rel, alias;
				if (SplitJoinTableAlias(n.value, &src, &rel, &alias)) {
					if (visible(f, alias)) {
						Use(alias, scope);
						row_needed.insert(alias);
					}
				} else if (visible(f, n.value)) {
					if (!f.shadow && !a.Find(n.value) && !compiler.Lookup(n.value) &&
					    compiler.IsNestedQueryOwner(n.value)) {
						// A column of a nested query's rows (`col_<i>` of `query_<n>`): its owner ranges
						// over the CTE (or the query-result concept) of that name.
						Node owner;
						owner.type = NodeType::VARIABLE;
						owner.name = n.value;
						owner.value = n.value;
						Declare(owner);
					}
					Use(n.value, scope);
					columns_read[n.value].insert(n.name);
					if (!n.children.empty()) {
						row_needed.insert(n.value);
					}
				}
				break;
			}
			case NodeType::RELATIONSHIP_CALL:
			case NodeType::PROPERTY_CALL:
				if (visible(f, n.value)) {
					Use(n.value, scope);
					row_needed.insert(n.value);
				}
				if (!n.children.empty() && n.children[0].type == NodeType::CONSTANT && n.children[0].name.empty()) {
					if (visible(f, n.children[0].value)) {
						Use(n.children[0].value, scope);
						row_needed.insert(n.children[0].value);
					}
					first_child = 1;
				}
				break;
			case NodeType::FUNCTION_CALL:
				if (n.name == "NOT") {
					scope = SharedScope(ScopeKind::Negation, scope, &n, f.shadow);
				} else if (FindAggregate(n.name)) {
					scope = SharedScope(ScopeKind::Aggregate, scope, &n, f.shadow);
				}
				break;
			case NodeType::POSTFIX_OPERATOR:
				if (n.children.size() == 1 && n.children[0].type == NodeType::VARIABLE) {
					scope = SharedScope(ScopeKind::Presence, scope, &n, f.shadow);
				}
				break;
			case NodeType::QUERY:
			case NodeType::UNION_QUERY: {
				// A nested query ranges over its own variables; only its references to ours
				// are uses here.
				std::set<std::string> inner = f.shadow ? *f.shadow : std::set<std::string>();
				CollectDeclared(n, inner);
				shadows.push_back(std::move(inner));
				for (size_t i = n.children.size(); i-- > 0;) {
					stack.push_back({&n.children[i], scope, &shadows.back()});
				}
				continue;
			}
			default:
				break;
			}
			for (size_t i = n.children.size(); i-- > first_child;) {
				stack.push_back({&n.children[i], scope, f.shadow});
			}
		}
	}

	static void CollectDeclared(const Node &query, std::set<std::string> &out) {
		std::vector<const Node *> stack {&query};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			if (n->type == NodeType::FROM_CONCEPTS) {
				for (auto &v : n->children) {
					out.insert(v.name);
				}
			} else if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
				for (auto &c : n->children) {
					stack.push_back(&c);
				}
			}
		}
	}
};

} // namespace

void QueryCompiler::EliminateAssertedJoins(const std::map<std::string, std::set<std::string>> &columns_read,
                                           const std::set<std::string> &row_needed) {
	if (run_.options.no_asserted_key_elimination) {
		return;
	}
	Analysis &a = analysis_;
	std::set<std::string> sources;
	for (auto &var : a.variables) {
		if (var.navigated) {
			sources.insert(var.nav_source);
		}
	}
	for (auto &var : a.variables) {
		if (!var.navigated || var.optional || var.nav_call_optional || var.nav_mapping.kind != MappingKind::ForeignKey ||
		    var.concept.synthetic || var.concept.keys.size() != 1 || row_needed.count(var.alias) ||
		    sources.count(var.alias)) {
			continue;
		}
		const std::string &key = var.concept.keys[0];
		auto read = columns_read.find(var.alias);
		bool identity_only = true;
		if (read != columns_read.end()) {
			for (auto &column : read->second) {
				auto property = FindPropertyColumn(var.name, column);
				identity_only = identity_only && (property ? *property == key : column == key);
			}
		}
		Variable *src = a.Find(var.nav_source);
		if (!identity_only || !src || src->scope != var.scope) {
			continue;
		}
		auto fk = run_.catalog->FindForeignKey(src->concept.table, var.nav_mapping.column);
		if (!fk || !fk->total || !fk->unique || fk->parent_table != var.concept.table || fk->parent_column != key ||
		    !run_.catalog->ForeignKeyHolds(src->concept.table, var.nav_mapping.column)) {
			continue;
		}
		// Every source row has exactly one target row, so the join changes nothing but cost.
		var.eliminated = true;
		run_.asserted_key = true;
	}
}

namespace {

// The same relationship read from its target to its source.
Mapping InverseMapping(const Mapping &m) {
	Mapping inv = m;
	switch (m.kind) {
	case MappingKind::ForeignKey:
		inv.kind = MappingKind::ForeignKeyOnTarget;
		break;
	case MappingKind::ForeignKeyOnTarget:
		inv.kind = MappingKind::ForeignKey;
		break;
	case MappingKind::JoinTable:
		std::swap(inv.source_column, inv.target_column);
		std::swap(inv.source_qualified, inv.target_qualified);
		break;
	case MappingKind::ValueBridge:
		break;
	}
	return inv;
}

} // namespace

bool ReadRelationshipLink(const Node &c, RelationshipLink *out) {
	if (c.type == NodeType::RELATIONSHIP_CALL) {
		if (c.children.empty() || c.children[0].type != NodeType::CONSTANT || !c.children[0].name.empty()) {
			return false;
		}
		bool optional = false;
		for (size_t i = 1; i < c.children.size(); i++) {
			if (!IsOptionalFlag(c.children[i])) {
				return false; // index values, a graph algorithm: not a plain link
			}
			optional = true;
		}
		*out = {c.name, c.value, c.children[0].value, optional};
		return true;
	}
	if (c.type == NodeType::PROPERTY_CALL) {
		if (c.children.size() < 2 || c.children[0].type != NodeType::CONSTANT || !c.children[0].name.empty()) {
			return false;
		}
		*out = {c.name, c.value, c.children[0].value, false, &c.children[1], {}};
		for (size_t i = 2; i < c.children.size(); i++) {
			out->index.push_back(&c.children[i]);
		}
		return true;
	}
	if (c.type != NodeType::BINARY_OPERATOR || (c.name != "=" && c.name != "==") || c.children.size() != 2) {
		return false;
	}
	for (int side = 0; side < 2; side++) {
		const Node &read = c.children[side];
		const Node &other = c.children[1 - side];
		// The variable as declared: its optional flag and navigation may be repeated here.
		bool plain_variable = other.type == NodeType::VARIABLE &&
		                      std::none_of(other.children.begin(), other.children.end(),
		                                   [](const Node &child) { return child.type == NodeType::OPTIONS; });
		if (read.type == NodeType::COLUMN && read.children.empty() && !IsJoinTableAlias(read.value) && plain_variable) {
			*out = {read.name, read.value, other.name, false};
			return true;
		}
	}
	return false;
}

// A top-level link of two variables of the query through a relationship, `R(s, t)` or
// `s.R == t`, that is an optional call or names an optional end is the navigation of one end from
// the other: the relationship is joined LEFT from the end that stays, and the other end is reached
// through it. Left as a join of two independent variables, the reached end would first be crossed
// with every row of the other, and an optional end would lose the rows of the other end that have
// none.
//
// An optional call reaches its target, unless only the source is marked optional. A link that is
// not an optional call reaches only an optional end (the target first): that end's own join is
// LEFT, bridge row and target alike, as when it is reached by navigation. An end already reached
// by navigation, or one whose navigation would form a cycle, is not taken, and the link stays as
// it is (a required one then still constrains its two ends). Optional calls are taken first, so
// that which end a required link reaches does not depend on the order of the filters.
void QueryCompiler::AbsorbOptionalCalls(const Node &query) {
	Analysis &a = analysis_;
	for (int pass = 0; pass < 2; pass++) {
		for (auto &section : query.children) {
			if (section.type != NodeType::FILTERS) {
				continue;
			}
			for (auto &filter : section.children) {
				for (const Node *c : FlattenConjunction(filter)) {
					RelationshipLink link;
					if (!ReadRelationshipLink(*c, &link) || link.optional != (pass == 0)) {
						continue;
					}
					Variable *src = a.Find(link.source);
					Variable *tgt = a.Find(link.target);
					if (!src || !tgt || src == tgt || src->kind != VariableKind::Concept ||
					    tgt->kind != VariableKind::Concept || src->scope != 0 || tgt->scope != 0 ||
					    !(link.optional || src->optional || tgt->optional)) {
						continue;
					}
					auto rel = FindRelationship(src->name, link.relationship);
					if (!rel || !rel->mapping || rel->mapping->kind == MappingKind::ValueBridge ||
					    (c->type == NodeType::BINARY_OPERATOR &&
					     (rel->target.empty() || FindPropertyColumn(src->name, link.relationship))) ||
					    (link.value && (rel->mapping->kind != MappingKind::JoinTable ||
					                    link.index.size() > rel->mapping->index_columns.size()))) {
						continue; // the filter's own rendering gives the reason, or reads a value
					}
					// The cells of a weighted link's bridge row: literals, or value variables that read them.
					bool cells_plain = true;
					std::vector<const Node *> cells = link.index;
					if (link.value) {
						cells.push_back(link.value);
					}
					for (const Node *cell : cells) {
						cells_plain = cells_plain && (cell->type == NodeType::CONSTANT ||
						                              (cell->type == NodeType::VARIABLE && cell->value == "Primitive"));
					}
					if (link.value && !cells_plain) {
						continue;
					}
					bool prefer_source = src->optional && !tgt->optional;
					Variable *ends[2][2] = {{tgt, src}, {src, tgt}};
					for (auto &pair : prefer_source ? std::vector<int> {1, 0} : std::vector<int> {0, 1}) {
						Variable *reached = ends[pair][0];
						Variable *anchor = ends[pair][1];
						if (!link.optional && !reached->optional) {
							continue;
						}
						if (reached->navigated) {
							if (reached->nav_source == anchor->alias && reached->nav_relationship == link.relationship &&
							    reached->nav_inverse == (reached == src)) {
								a.absorbed_calls.insert(c); // the very navigation that reached it
								break;
							}
							continue;
						}
						bool cycle = false;
						size_t steps = 0;
						for (Variable *v = anchor; v && v->navigated && !cycle; v = a.Find(v->nav_source)) {
							cycle = v->nav_source == reached->alias || ++steps > a.variables.size();
						}
						if (cycle) {
							continue;
						}
						reached->navigated = true;
						reached->nav_source = anchor->alias;
						reached->nav_relationship = link.relationship;
						reached->nav_call_optional = link.optional;
						reached->nav_inverse = reached == src;
						reached->nav_index = link.index;
						reached->nav_value = link.value;
						a.absorbed_calls.insert(c);
						break;
					}
				}
			}
		}
	}
}

// An aggregate of the block whose argument reads entities that only it reaches, each through a
// foreign key to a unique key of its table (see ConceptInfo::KeysAreUnique) from a variable of the block (or from another of them),
// aggregates over the block's rows with those entities joined: the navigations join the block, LEFT
// so that a row whose navigation finds no target stays for the block's other expressions, and the
// aggregate reads only the rows where they found one. Ranged over by a correlated subquery
// instead, the aggregate would give one value per row, and a grouped block would keep one row's.
// Navigations that may reach several rows (bridges, foreign keys on the target) stay subqueries.
void QueryCompiler::JoinAggregateNavigations() {
	Analysis &a = analysis_;
	for (size_t s = 1; s < a.scopes.size(); s++) {
		Scope &scope = a.scopes[s];
		if (scope.kind != ScopeKind::Aggregate || scope.parent != 0) {
			continue;
		}
		std::vector<Variable *> own;
		std::vector<std::string> aliases;
		for (auto &var : a.variables) {
			if (var.scope == static_cast<int>(s)) {
				own.push_back(&var);
				aliases.push_back(var.alias);
			}
		}
		bool joinable = !own.empty();
		for (Variable *v : own) {
			const Variable *src = v->navigated ? a.Find(v->nav_source) : nullptr;
			joinable = joinable && v->kind == VariableKind::Concept && !v->concept.synthetic && src &&
			           !v->nav_inverse && v->nav_index.empty() && v->nav_mapping.kind == MappingKind::ForeignKey &&
			           v->concept.KeysAreUnique() && !v->concept.keys.empty() &&
			           (src->scope == 0 || std::find(aliases.begin(), aliases.end(), src->alias) != aliases.end());
		}
		const Node *arg = joinable ? AggregateArgument(*scope.node) : nullptr;
		if (!arg || !ReferencesAny(*arg, aliases)) {
			continue; // only its conditions read them: an existence test over the block's rows
		}
		for (Variable *v : own) {
			v->scope = 0;
			v->joined_from_aggregate = static_cast<int>(s);
			if (!v->optional) {
				scope.joined_navigations.push_back(v->alias);
			}
		}
	}
	// A navigation that stands for one such navigation of each of several aggregates (merged as one
	// variable, so its uses meet at the block): joined for each of them in the same way.
	for (auto &alias : shared_aggregate_navigations_) {
		Variable *v = a.Find(alias);
		if (!v || v->scope != 0 || v->joined_from_aggregate >= 0 || !v->navigated) {
			continue;
		}
		for (size_t s = 1; s < a.scopes.size(); s++) {
			Scope &scope = a.scopes[s];
			if (scope.kind != ScopeKind::Aggregate || scope.parent != 0 || !ReferencesAny(*scope.node, {alias})) {
				continue;
			}
			if (v->joined_from_aggregate < 0) {
				v->joined_from_aggregate = static_cast<int>(s);
			}
			if (!v->optional) {
				scope.joined_navigations.push_back(alias);
			}
		}
	}
}

// A navigation that only aggregates of the block read, from two or more of them, belongs to the
// block (the lowest scope of its uses), yet no row of the block needs it: joined INNER it would drop
// the rows without a target from every other expression of the block. It is joined LEFT, and each
// aggregate that reads it (directly or through a navigation from it) reads only the rows where it
// reached its target. Only a foreign key to a unique key qualifies: at most one target per row.
void QueryCompiler::JoinNavigationsOfAggregatesLeft(const std::map<std::string, std::vector<int>> &uses) {
	Analysis &a = analysis_;
	auto block_aggregate = [&](int s) {
		return s > 0 && a.scopes[s].kind == ScopeKind::Aggregate && a.scopes[s].parent == 0;
	};
	// The aggregates reading each variable of the block; absent when a use is not such an aggregate.
	std::map<std::string, std::set<int>> readers;
	std::set<std::string> needed;
	for (auto &var : a.variables) {
		if (var.scope != 0) {
			continue;
		}
		auto it = uses.find(var.alias);
		if (it == uses.end()) {
			continue;
		}
		for (int s : it->second) {
			if (block_aggregate(s)) {
				readers[var.alias].insert(s);
			} else {
				needed.insert(var.alias);
			}
		}
	}
	// A navigation needed by the block needs its source; one read by aggregates is read by theirs.
	for (bool changed = true; changed;) {
		changed = false;
		for (auto &var : a.variables) {
			if (var.scope != 0 || !var.navigated || !a.Find(var.nav_source)) {
				continue;
			}
			const std::string &src = var.nav_source;
			if (needed.count(var.alias) || var.optional || var.nav_call_optional || var.joined_from_aggregate >= 0) {
				changed = needed.insert(src).second || changed;
				continue;
			}
			for (int s : readers[var.alias]) {
				changed = readers[src].insert(s).second || changed;
			}
		}
	}
	for (auto &var : a.variables) {
		auto it = readers.find(var.alias);
		if (var.scope != 0 || needed.count(var.alias) || it == readers.end() || it->second.empty() ||
		    var.kind != VariableKind::Concept || var.concept.synthetic || !var.navigated || var.nav_inverse ||
		    !var.nav_index.empty() || var.nav_mapping.kind != MappingKind::ForeignKey || var.optional ||
		    var.nav_call_optional || var.joined_from_aggregate >= 0 || !var.concept.KeysAreUnique() ||
		    var.concept.keys.empty() || !a.Find(var.nav_source)) {
			continue;
		}
		var.left_for_aggregates = true;
		for (int s : it->second) {
			a.scopes[s].joined_navigations.push_back(var.alias);
		}
	}
}

namespace {

// Declares the query's variables and walks its sections, noting the CTE names it defines.
void WalkQuery(ScopeWalker &walker, const Node &query) {
	Analysis &a = walker.a;
	const Node *from = nullptr;
	for (auto &child : query.children) {
		if (child.type == NodeType::FROM_CONCEPTS) {
			from = &child;
		} else if (child.type == NodeType::CTES) {
			for (auto &cte : child.children) {
				a.cte_names.insert(cte.name);
			}
		}
	}
	if (from) {
		for (auto &var : from->children) {
			walker.Declare(var);
		}
	}
	for (auto &section : query.children) {
		switch (section.type) {
		case NodeType::PROJECTIONS:
		case NodeType::FILTERS:
		case NodeType::GROUP_BY:
			for (auto &expr : section.children) {
				walker.Walk(expr, 0);
			}
			break;
		case NodeType::OPTIONS:
			for (auto &option : section.children) {
				if (option.type == NodeType::FUNCTION_CALL) {
					for (auto &key : option.children) {
						walker.Walk(key, 0);
					}
				}
			}
			break;
		default:
			break;
		}
	}
}

// Aliases used but never declared, and not variables of an enclosing query.
void CheckUsesDeclared(const Analysis &a, const QueryCompiler *outer,
                       const std::map<std::string, std::vector<int>> &uses) {
	for (auto &entry : uses) {
		if (!a.Find(entry.first) && !(outer && outer->Lookup(entry.first))) {
			throw CompileError("vesk: " + QuoteString(entry.first) + " is used in the query but is not one of its variables");
		}
	}
}

// Scope of each variable: the lowest common scope of its uses.
void PlaceVariables(Analysis &a, const std::map<std::string, std::vector<int>> &uses) {
	for (auto &var : a.variables) {
		auto it = uses.find(var.alias);
		int scope = -1;
		if (it != uses.end()) {
			for (int s : it->second) {
				scope = Lca(a.scopes, scope, s);
			}
		}
		var.scope = scope;
	}
}

// A navigation's source is visible wherever its target is: raised to the common scope of both.
void RaiseNavigationSources(Analysis &a) {
	for (size_t pass = 0; pass <= a.variables.size(); pass++) {
		bool changed = false;
		for (auto &var : a.variables) {
			if (!var.navigated || var.scope < 0) {
				continue;
			}
			Variable *src = a.Find(var.nav_source);
			if (!src) {
				continue; // a variable of an enclosing query: correlated
			}
			int scope = Lca(a.scopes, src->scope, var.scope);
			if (scope != src->scope) {
				src->scope = scope;
				changed = true;
			}
		}
		if (!changed) {
			break;
		}
	}
}

// The variables each scope joins, in declaration order (unused ones belong to the query).
void ListScopeLocals(Analysis &a) {
	std::vector<size_t> order(a.variables.size());
	for (size_t i = 0; i < order.size(); i++) {
		order[i] = i;
	}
	std::stable_sort(order.begin(), order.end(),
	                 [&](size_t x, size_t y) { return a.variables[x].order < a.variables[y].order; });
	for (size_t i : order) {
		auto &var = a.variables[i];
		if (var.scope < 0) {
			var.scope = 0;
		}
		if (var.kind != VariableKind::Primitive && !var.eliminated) {
			a.scopes[var.scope].locals.push_back(var.alias);
		}
	}
}

} // namespace

// Navigation: the source must be a concept variable of the query with the relationship, whose
// mapping the navigation takes (and the bridge row it joins).
void QueryCompiler::ResolveNavigation(Variable &var) {
	const Variable *src = Lookup(var.nav_source);
	if (!src) {
		throw CompileError("vesk: variable " + QuoteString(var.alias) + " is reached from " + QuoteString(var.nav_source) +
		                   ", which is not a variable of the query");
	}
	if (src->kind != VariableKind::Concept) {
		throw CompileError("vesk: variable " + QuoteString(var.alias) + " is reached from " + QuoteString(var.nav_source) +
		                   ", which is not a concept variable");
	}
	// A backwards navigation reads the relationship of the variable itself.
	const std::string &owner = var.nav_inverse ? var.name : src->name;
	auto rel = FindRelationship(owner, var.nav_relationship);
	if (!rel) {
		throw CompileError("vesk: concept " + QuoteString(owner) + " has no relationship " +
		                   QuoteString(var.nav_relationship));
	}
	if (!rel->mapping) {
		throw CompileError("vesk: relationship " + QuoteString(var.nav_relationship) + " of concept " +
		                   QuoteString(owner) + " has no registered mapping");
	}
	if (rel->mapping->kind == MappingKind::ValueBridge) {
		throw CompileError("vesk: relationship " + QuoteString(var.nav_relationship) + " of concept " +
		                   QuoteString(owner) + " leads to values, not to concept " + QuoteString(var.name));
	}
	var.nav_mapping = var.nav_inverse ? InverseMapping(*rel->mapping) : *rel->mapping;
	if (!var.nav_index.empty() && var.nav_mapping.kind != MappingKind::JoinTable) {
		throw CompileError("vesk: relationship " + QuoteString(var.nav_relationship) + " of concept " +
		                   QuoteString(owner) + " takes no index arguments");
	}
	if (var.nav_index.size() > var.nav_mapping.index_columns.size()) {
		throw CompileError("vesk: relationship " + QuoteString(var.nav_relationship) + " has " +
		                   std::to_string(var.nav_mapping.index_columns.size()) + " index columns but is navigated with " +
		                   std::to_string(var.nav_index.size()) + " index values");
	}
	if (var.nav_mapping.kind == MappingKind::JoinTable) {
		JoinNavigationBridge(var);
	}
}

// A navigation through a bridge table joins a bridge row, named after the relationship's own
// source and target.
void QueryCompiler::JoinNavigationBridge(Variable &var) {
	Analysis &a = analysis_;
	var.bridge_alias = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
	const std::string &from_end = var.nav_inverse ? var.alias : var.nav_source;
	const std::string &to_end = var.nav_inverse ? var.nav_source : var.alias;
	a.bridge_aliases["jt_" + from_end + '\x01' + var.nav_relationship + '\x01' + to_end] = var.bridge_alias;
	// A value variable given as an index value (or as a weighted link's value) reads that cell
	// of the bridge row, when the bridge is joined into the query block itself; elsewhere it
	// must be bound already.
	for (size_t i = 0; i < var.nav_index.size(); i++) {
		var.nav_cells.emplace_back(var.nav_index[i], var.nav_mapping.index_columns[i]);
	}
	if (var.nav_value) {
		const std::string &column = var.nav_mapping.value_column;
		var.nav_cells.emplace_back(var.nav_value, column.empty() ? "value" : column);
	}
	var.nav_cell_binds.assign(var.nav_cells.size(), false);
	for (size_t i = 0; i < var.nav_cells.size(); i++) {
		const Node &value = *var.nav_cells[i].first;
		if (value.type != NodeType::VARIABLE) {
			continue;
		}
		Variable *bound = a.Find(value.name);
		if (!bound || bound->kind != VariableKind::Primitive || !bound->bound_row.empty()) {
			continue;
		}
		if (var.scope > 0) {
			ThrowNotSupported("a value variable read from the index of a navigation inside an aggregate, "
			                  "negation or presence test (variable " +
			                  QuoteString(var.alias) + ")");
		}
		bound->bound_row = var.bridge_alias;
		bound->bound_column = var.nav_cells[i].second;
		var.nav_cell_binds[i] = true;
	}
}

void QueryCompiler::Analyze(const Node &query) {
	Analysis &a = analysis_;
	a.scopes.push_back(Scope());
	a.scope_of_node[&query] = 0;
	ScopeWalker walker {*this, *run_.catalog, a, {}, {}, {}, 0};
	WalkQuery(walker, query);
	CheckUsesDeclared(a, outer_, walker.uses);
	PlaceVariables(a, walker.uses);
	AbsorbOptionalCalls(query);
	for (auto &var : a.variables) {
		if (var.navigated) {
			ResolveNavigation(var);
		}
	}
	RaiseNavigationSources(a);
	JoinAggregateNavigations();
	JoinNavigationsOfAggregatesLeft(walker.uses);
	EliminateAssertedJoins(walker.columns_read, walker.row_needed);
	ListScopeLocals(a);
}

} // namespace compile
} // namespace vesk
