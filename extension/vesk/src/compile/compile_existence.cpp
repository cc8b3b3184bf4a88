// Existence tests and negation: correlated subqueries, semi- and anti-joins, a negation over the
// joined rows or over a disjunction of variables, and the presence of a member.
#include "compile/compile_internal.hpp"
#include "compile/function_table.hpp"
#include "compile/sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <set>

namespace vesk {
namespace compile {

std::string SubquerySql(const std::string &select_list, const std::string &from, const std::vector<std::string> &conds) {
	std::string sql = "SELECT " + select_list;
	if (!from.empty()) {
		sql += " FROM " + from;
	}
	if (conds.empty()) {
		return sql;
	}
	return sql + " WHERE " + JoinStrings(conds, " AND ");
}

std::string QueryCompiler::RenderSubqueryBlock(int scope, const std::string &select_list,
                                               const std::vector<std::string> &conds) {
	std::vector<std::string> where;
	std::vector<std::string> tails;
	std::string from = RenderFrom(analysis.scopes[scope].locals, where, tails);
	for (auto &c : conds) {
		where.push_back(c);
	}
	return SubquerySql(select_list, from, where);
}

// Inside an existence test only whether a row exists is asked, so a relationship kept in a bridge
// that is a plain conjunct of the test's conditions may join its bridge (INNER JOIN ... ON) instead
// of testing it with an EXISTS of its own: the rows the join repeats do not change the answer, nor
// does a NULL end, which meets no bridge row either way. DuckDB plans the joined form as a semi or
// anti join over hash joins; the EXISTS nested inside the test, correlated with both the test's row
// and the block's, ran in quadratic time. A link under OR or NOT, an optional one, one with index
// values, and one whose ends both lie outside the scope keep their EXISTS.
bool QueryCompiler::BridgeJoinInExistence(const Node &conjunct, int scope, std::string *join,
                                          std::vector<std::string> *where, BridgeEnds *ends_out) {
	RelationshipLink link;
	if (!ReadRelationshipLink(conjunct, &link) || link.optional || link.value || IsGraphAlgorithmCall(conjunct)) {
		return false;
	}
	const Variable *src = Lookup(link.source);
	const Variable *tgt = Lookup(link.target);
	if (!src || !tgt || src->kind != VariableKind::Concept || tgt->kind != VariableKind::Concept || src->eliminated ||
	    tgt->eliminated || src->concept.synthetic || tgt->concept.synthetic) {
		return false;
	}
	const auto &locals = analysis.scopes[scope].locals;
	bool src_here = std::find(locals.begin(), locals.end(), src->alias) != locals.end();
	bool tgt_here = std::find(locals.begin(), locals.end(), tgt->alias) != locals.end();
	if (!src_here && !tgt_here) {
		return false;
	}
	auto rel = FindRelationship(src->name, link.relationship);
	if (!rel || !rel->mapping || rel->mapping->kind != MappingKind::JoinTable) {
		return false;
	}
	if (conjunct.type == NodeType::BINARY_OPERATOR &&
	    (rel->target.empty() || FindPropertyColumn(src->name, link.relationship))) {
		return false; // a read of a value, not a link
	}
	if (!join) {
		return true;
	}
	BridgeEnds ends = CallBridgeEnds(*rel->mapping, "__vesk_jt_" + std::to_string(++run_.bridge_counter), *src, *tgt);
	std::vector<std::string> on;
	(src_here ? on : *where).push_back(ends.Source());
	(tgt_here ? on : *where).push_back(ends.Target());
	*join = " INNER JOIN " + ends.item + " ON " + JoinStrings(on, " AND ");
	if (ends_out) {
		*ends_out = ends;
	}
	return true;
}

bool QueryCompiler::JoinsBridgeInExistence(int scope, const std::vector<const Node *> &filters) {
	for (auto *f : filters) {
		for (auto *c : FlattenConjunction(*f)) {
			if (BridgeJoinInExistence(*c, scope, nullptr, nullptr)) {
				return true;
			}
		}
	}
	return false;
}

std::string QueryCompiler::ExistenceSubquerySql(int scope, const std::vector<const Node *> &filters,
                                                const std::vector<std::string> &conds) {
	std::vector<const Node *> conjuncts;
	for (auto *f : filters) {
		auto flat = FlattenConjunction(*f);
		conjuncts.insert(conjuncts.end(), flat.begin(), flat.end());
	}
	std::vector<std::string> where;
	std::vector<std::string> no_tails;
	std::string from = RenderFrom(analysis.scopes[scope].locals, where, no_tails);
	std::vector<std::string> tested;
	for (auto *c : conjuncts) {
		std::string join;
		if (BridgeJoinInExistence(*c, scope, &join, &where)) {
			from += join;
		} else {
			tested.push_back(Condition(*c, scope, nullptr));
		}
	}
	where.insert(where.end(), tested.begin(), tested.end());
	where.insert(where.end(), conds.begin(), conds.end());
	return SubquerySql("1", from, where);
}

namespace {

// The variables an expression names: variables, column owners (both ends of a bridge row's name)
// and the ends of relationship and property calls.
std::vector<std::string> NamedVariables(const Node &root) {
	std::vector<std::string> names;
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::VARIABLE) {
			names.push_back(n->name);
		} else if (n->type == NodeType::COLUMN) {
			std::string src, rel, alias;
			if (SplitJoinTableAlias(n->value, &src, &rel, &alias)) {
				names.push_back(src);
				names.push_back(alias);
			} else {
				names.push_back(n->value);
			}
		} else if (n->type == NodeType::RELATIONSHIP_CALL || n->type == NodeType::PROPERTY_CALL) {
			names.push_back(n->value);
			for (auto &child : n->children) {
				if (child.type == NodeType::CONSTANT && child.name.empty()) {
					names.push_back(child.value);
				}
			}
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	return names;
}

} // namespace

bool ReadsOnly(const Node &root, const std::vector<std::string> &aliases) {
	for (auto &name : NamedVariables(root)) {
		if (std::find(aliases.begin(), aliases.end(), name) == aliases.end()) {
			return false;
		}
	}
	return true;
}

std::vector<std::string> QueryCompiler::VariablesWithin(int scope) const {
	std::vector<std::string> aliases;
	for (auto &v : analysis.variables) {
		for (int s = v.scope; s > 0; s = analysis.scopes[s].parent) {
			if (s == scope) {
				aliases.push_back(v.alias);
				break;
			}
		}
	}
	return aliases;
}

// The filters of an existence test's aggregate, each conjunct apart; false when the aggregate has
// an argument other than its variable and filters (`count(x.value)` counts only non-NULL values).
static bool ExistenceTestFilters(const Node &agg, std::vector<const Node *> *filters) {
	for (auto *arg : ArgumentChildren(agg)) {
		if (arg->type == NodeType::FILTERS) {
			for (auto &f : arg->children) {
				for (auto *conjunct : FlattenConjunction(f)) {
					filters->push_back(conjunct);
				}
			}
		} else if (arg->type != NodeType::GROUP_BY && arg->type != NodeType::VARIABLE) {
			return false;
		}
	}
	return true;
}

bool QueryCompiler::FindBlockRowLink(int scope, const std::vector<const Node *> &filters, bool navigation_links,
                                     bool bridge_links, BlockRowLink *link) {
	std::vector<std::string> inner = VariablesWithin(scope);
	const Variable *reached = nullptr;
	for (auto &alias : inner) {
		const Variable &v = *analysis.Find(alias);
		if (v.eliminated || v.nav_value || !v.nav_index.empty() || !v.bound_row.empty()) {
			return false;
		}
		if (!v.navigated || std::find(inner.begin(), inner.end(), v.nav_source) != inner.end()) {
			continue;
		}
		// Reached from the block's row: that navigation may be the link, when it is the only one and
		// a plain foreign key (one row of the target per key value, no bridge row between).
		const Variable *src = analysis.Find(v.nav_source);
		bool plain = navigation_links && !reached && v.scope == scope && v.kind == VariableKind::Concept &&
		             !v.optional && !v.nav_call_optional && !v.concept.synthetic && src && src->scope == 0 &&
		             src->kind == VariableKind::Concept && !src->eliminated && src->bound_row.empty() &&
		             (v.nav_mapping.kind == MappingKind::ForeignKey ||
		              v.nav_mapping.kind == MappingKind::ForeignKeyOnTarget);
		if (!plain) {
			return false; // its rows are reached from the block's row
		}
		reached = &v;
	}
	// A relationship kept in a bridge from a block variable to one of the scope's: the bridge's end
	// at the block variable is the link, the bridge joined in the scope.
	const Node *bridge_link = nullptr;
	bool block_end_is_source = false;
	if (!reached && bridge_links) {
		for (auto *f : filters) {
			RelationshipLink call;
			if (bridge_link || !BridgeJoinInExistence(*f, scope, nullptr, nullptr) || !ReadRelationshipLink(*f, &call)) {
				continue;
			}
			bool source_in = std::find(inner.begin(), inner.end(), call.source) != inner.end();
			bool target_in = std::find(inner.begin(), inner.end(), call.target) != inner.end();
			const Variable *block_end = Lookup(source_in ? call.target : call.source);
			if (source_in != target_in && block_end->scope == 0 && block_end->bound_row.empty()) {
				bridge_link = f;
				block_end_is_source = !source_in;
			}
		}
	}
	const Node *equality = bridge_link;
	int own_side = 0;
	if (!reached && !bridge_link) {
		for (auto *f : filters) {
			if (equality || f->type != NodeType::BINARY_OPERATOR || (f->name != "=" && f->name != "==") ||
			    f->children.size() != 2) {
				continue;
			}
			for (int side = 0; side < 2 && !equality; side++) {
				const Node &own = f->children[side];
				const Node &other = f->children[1 - side];
				bool plain = (own.type == NodeType::COLUMN || own.type == NodeType::VARIABLE) &&
				             (other.type == NodeType::COLUMN || other.type == NodeType::VARIABLE);
				if (plain && ReadsOnly(own, inner) && !ReferencesAny(other, inner)) {
					equality = f;
					own_side = side;
				}
			}
		}
		if (!equality) {
			return false;
		}
	}
	for (auto *f : filters) {
		if (f != equality && !ReadsOnly(*f, inner)) {
			return false; // another condition reads the block's row: the subquery stays correlated
		}
	}
	link->joins.clear();
	if (bridge_link) {
		std::vector<std::string> block_end;
		BridgeEnds ends;
		link->joins.emplace_back();
		BridgeJoinInExistence(*bridge_link, scope, &link->joins.back(), &block_end, &ends);
		link->own = block_end_is_source ? ends.source_cell : ends.target_cell;
		link->other = block_end_is_source ? ends.source_key : ends.target_key;
		link->navigation.clear();
	} else if (reached) {
		// The condition RenderFrom writes for a navigation whose source lies outside: `own = other`.
		const Variable &src = *analysis.Find(reached->nav_source);
		const Mapping &m = reached->nav_mapping;
		bool forward = m.kind == MappingKind::ForeignKey;
		link->own = forward ? JoinedIdentitySql(*reached) : QuoteIdent(reached->alias) + "." + QuoteIdent(m.column);
		link->other = forward ? QuoteIdent(src.alias) + "." + QuoteIdent(m.column) : JoinedIdentitySql(src);
		link->navigation = link->own + " = " + link->other;
	} else {
		ExprContext ctx;
		ctx.block_scope = scope;
		ctx.condition = true;
		link->own = Expr(equality->children[own_side], ctx);
		link->other = Expr(equality->children[1 - own_side], ctx);
		std::string sql = Condition(*equality, scope, nullptr);
		if (sql != "(" + (own_side == 0 ? link->own + " = " + link->other : link->other + " = " + link->own) + ")") {
			return false; // not a plain comparison of two values (a bridge match, a missing value)
		}
		link->navigation.clear();
	}
	link->conds.clear();
	for (auto *f : filters) {
		std::vector<std::string> outside;
		std::string join;
		if (f == equality) {
			continue;
		}
		if (BridgeJoinInExistence(*f, scope, nullptr, nullptr)) {
			// Between the scope's variables (the filter reads them alone): IN and NOT IN ask only
			// whether a value is among the subquery's, so its bridge is joined too.
			BridgeJoinInExistence(*f, scope, &join, &outside);
			link->joins.push_back(join);
		} else {
			link->conds.push_back(Condition(*f, scope, nullptr));
		}
	}
	return true;
}

std::string QueryCompiler::LinkedSubquerySql(int scope, const BlockRowLink &link, const std::string &first) {
	std::vector<std::string> where;
	std::vector<std::string> tails = link.joins;
	std::string from = RenderFrom(analysis.scopes[scope].locals, where, tails);
	if (!link.navigation.empty()) {
		auto it = std::find(where.begin(), where.end(), link.navigation);
		if (it == where.end()) {
			return ""; // the navigation was joined some other way
		}
		where.erase(it);
	}
	if (!first.empty()) {
		where.insert(where.begin(), first);
	}
	where.insert(where.end(), link.conds.begin(), link.conds.end());
	return SubquerySql(link.own, from, where);
}

std::string QueryCompiler::SemiJoinSql(const Node &test) {
	bool exists = false;
	if (!IsCountZeroTest(test, &exists) || !exists) {
		return "";
	}
	const Node &agg = test.children[0];
	int scope = ScopeOf(agg);
	std::vector<const Node *> filters;
	BlockRowLink link;
	if (!ExistenceTestFilters(agg, &filters) || !FindBlockRowLink(scope, filters, false, true, &link)) {
		return "";
	}
	return "(" + link.other + " IN (" + LinkedSubquerySql(scope, link, "") + "))";
}

std::string QueryCompiler::AntiJoinSql(int scope, const std::vector<const Node *> &filters, bool navigation_links) {
	BlockRowLink link;
	// Not through a bridge: NOT IN's values would be the bridge's, one per row (see below).
	if (!FindBlockRowLink(scope, filters, navigation_links, false, &link)) {
		return "";
	}
	// Only where the subquery's values are the identities of its own entities, the side a foreign
	// key of the block's rows reaches (a supplier per supply): DuckDB builds NOT IN's hash table
	// from the subquery's rows, and NOT EXISTS's from the block's distinct values. Customers
	// without orders (TPC-H query 22) as NOT IN hashed every order: 1.5 times the CPU at sf 1.
	bool identities = false;
	for (auto &alias : VariablesWithin(scope)) {
		const Variable &v = *analysis.Find(alias);
		identities = identities || (v.kind == VariableKind::Concept && !v.concept.synthetic &&
		                            v.concept.keys.size() == 1 && IdentitySql(v) == link.own);
	}
	if (!identities) {
		return "";
	}
	std::string sub = LinkedSubquerySql(scope, link, "(" + link.own + " IS NOT NULL)");
	if (sub.empty()) {
		return "";
	}
	return "((" + link.other + " IS NULL) OR (" + link.other + " NOT IN (" + sub + ")))";
}

std::string QueryCompiler::ExistenceTestAsAntiJoin(const Node &agg) {
	std::vector<const Node *> filters;
	if (!ExistenceTestFilters(agg, &filters)) {
		return "";
	}
	return AntiJoinSql(ScopeOf(agg), filters, false);
}

std::string QueryCompiler::NegationOverJoinedRows(int scope, const Node &operand, const ExprContext &ctx) {
	const Scope &negation = analysis.scopes[scope];
	if (negation.kind != ScopeKind::Negation || negation.parent != 0 || ctx.block_scope != 0) {
		return "";
	}
	for (auto &other : analysis.scopes) {
		if (other.parent == scope) {
			return ""; // an aggregate, negation or presence test inside reads the tree's own nodes
		}
	}
	auto plain_navigation = [](const Variable &v) {
		return v.kind == VariableKind::Concept && v.navigated && !v.nav_inverse && v.nav_index.empty() &&
		       !v.nav_value && v.nav_mapping.kind == MappingKind::ForeignKey && v.concept.KeysAreUnique() &&
		       !v.concept.synthetic && !v.optional && !v.nav_call_optional && !v.eliminated;
	};
	std::map<std::string, std::string> to;
	for (auto &alias : negation.locals) {
		const Variable &v = *analysis.Find(alias);
		if (!plain_navigation(v)) {
			return "";
		}
		auto source = to.find(v.nav_source);
		const std::string &from = source == to.end() ? v.nav_source : source->second;
		const Variable *joined = nullptr;
		for (auto &j : analysis.variables) {
			if (j.scope == 0 && j.joined_from_aggregate < 0 && plain_navigation(j) && j.nav_source == from &&
			    j.nav_relationship == v.nav_relationship && j.name == v.name) {
				joined = &j;
				break;
			}
		}
		if (!joined) {
			return "";
		}
		to[alias] = joined->alias;
	}
	Node over_joined = operand;
	RenameVariables(over_joined, to);
	ExprContext inner = ctx;
	inner.condition = true;
	try {
		return "(" + Expr(over_joined, inner) + " IS NOT TRUE)";
	} catch (const CompileError &) {
		return ""; // a form that reads the analysis of the tree as written
	}
}

// NOT (A OR B) is (NOT A) AND (NOT B), also in SQL's three-valued logic, and a variable quantified
// under the negation ranges over the disjuncts that read it alone. As one NOT EXISTS over every
// variable of the negation, a row that reaches no target of a navigation that only B reads satisfied
// it whatever A said (`~((p.age > 30) | (p.employer.city == "Oslo"))` kept a person of 40 without an
// employer). The disjuncts are grouped by the variables of the negation they share (a navigated
// variable counts with its source there): each group is one NOT EXISTS over its own variables, and a
// disjunct reading none of them is a plain NOT. A conjunction holding a disjunction is read as the
// disjunction of its conjunctions first. Empty when the negation is not split so.
std::string QueryCompiler::NegatedDisjunctionByVariables(int scope, const Node &operand) {
	// Each disjunct as the list of its conjuncts: NOT ((A OR B) AND C) is NOT ((A AND C) OR (B AND C)).
	std::vector<std::vector<const Node *>> leaves;
	if (operand.type == NodeType::DISJUNCTION && NegatesConditions(operand)) {
		for (auto *leaf : FlattenChain(operand)) {
			leaves.push_back({leaf});
		}
	} else if (operand.type == NodeType::CONJUNCTION) {
		auto conjuncts = FlattenChain(operand);
		std::vector<const Node *> rest;
		const Node *either = nullptr;
		for (auto *c : conjuncts) {
			if (!either && c->type == NodeType::DISJUNCTION && NegatesConditions(*c)) {
				either = c;
			} else {
				rest.push_back(c);
			}
		}
		if (!either) {
			return "";
		}
		for (auto *leaf : FlattenChain(*either)) {
			leaves.push_back({leaf});
			leaves.back().insert(leaves.back().end(), rest.begin(), rest.end());
		}
	} else {
		return "";
	}
	const auto &locals = analysis.scopes[scope].locals;
	std::set<std::string> local_set(locals.begin(), locals.end());
	for (auto &alias : locals) {
		const Variable *v = analysis.Find(alias);
		if (!v || v->kind != VariableKind::Concept) {
			return "";
		}
	}
	std::vector<std::set<std::string>> reads(leaves.size());
	for (size_t i = 0; i < leaves.size(); i++) {
		std::vector<std::string> pending;
		for (auto *conjunct : leaves[i]) {
			auto named = NamedVariables(*conjunct);
			pending.insert(pending.end(), named.begin(), named.end());
		}
		while (!pending.empty()) {
			std::string name = pending.back();
			pending.pop_back();
			if (!local_set.count(name) || !reads[i].insert(name).second) {
				continue;
			}
			const Variable *v = analysis.Find(name);
			if (v->navigated) {
				pending.push_back(v->nav_source);
			}
		}
	}
	// Disjuncts sharing a variable of the negation stay under one quantifier.
	std::vector<size_t> group(leaves.size());
	for (size_t i = 0; i < leaves.size(); i++) {
		group[i] = i;
		for (size_t j = 0; j < i; j++) {
			bool shared = std::any_of(reads[i].begin(), reads[i].end(),
			                          [&](const std::string &name) { return reads[j].count(name) > 0; });
			if (shared && group[j] != group[i]) {
				size_t from = group[i], to = group[j];
				for (size_t k = 0; k <= i; k++) {
					group[k] = group[k] == from ? to : group[k];
				}
			}
		}
	}
	std::set<std::string> covered;
	std::set<size_t> groups;
	for (size_t i = 0; i < leaves.size(); i++) {
		covered.insert(reads[i].begin(), reads[i].end());
		if (!reads[i].empty()) {
			groups.insert(group[i]);
		}
	}
	bool plain_leaf = std::any_of(reads.begin(), reads.end(), [](const std::set<std::string> &r) { return r.empty(); });
	if (covered.size() != local_set.size() || (groups.size() <= 1 && !plain_leaf)) {
		return ""; // a variable read by no disjunct, or nothing to split
	}
	auto condition = [&](const std::vector<const Node *> &conjuncts) {
		std::vector<std::string> all;
		for (auto *c : conjuncts) {
			all.push_back(Condition(*c, scope, nullptr));
		}
		return all.size() == 1 ? all[0] : "(" + JoinStrings(all, " AND ") + ")";
	};
	std::vector<std::string> parts;
	for (size_t i = 0; i < leaves.size(); i++) {
		if (reads[i].empty()) {
			parts.push_back("(NOT " + condition(leaves[i]) + ")");
			continue;
		}
		if (group[i] != i && std::find(group.begin(), group.begin() + i, group[i]) != group.begin() + i) {
			continue; // written with the first disjunct of its group
		}
		std::vector<std::string> own_locals;
		std::vector<std::string> either;
		for (size_t j = i; j < leaves.size(); j++) {
			if (group[j] == group[i] && !reads[j].empty()) {
				either.push_back(condition(leaves[j]));
				for (auto &alias : locals) {
					if (reads[j].count(alias) && std::find(own_locals.begin(), own_locals.end(), alias) == own_locals.end()) {
						own_locals.push_back(alias);
					}
				}
			}
		}
		std::vector<std::string> where;
		std::vector<std::string> tails;
		std::string from = RenderFrom(own_locals, where, tails);
		where.push_back(either.size() == 1 ? either[0] : "(" + JoinStrings(either, " OR ") + ")");
		parts.push_back("NOT EXISTS (" + SubquerySql("1", from, where) + ")");
	}
	return "(" + JoinStrings(parts, " AND ") + ")";
}

std::string QueryCompiler::RenderNot(const Node &n, const ExprContext &ctx) {
	if (n.children.size() != 1) {
		throw CompileError("vesk: NOT takes exactly one operand");
	}
	const Node &operand = n.children[0];
	int scope = analysis.scope_of_node.count(&n) ? analysis.scope_of_node.at(&n) : ctx.block_scope;
	if (!analysis.scopes[scope].locals.empty()) {
		std::string over_joined = NegationOverJoinedRows(scope, operand, ctx);
		if (!over_joined.empty()) {
			return over_joined;
		}
		std::string split = NegatedDisjunctionByVariables(scope, operand);
		if (!split.empty()) {
			return split;
		}
		if (&n == block_filter_ && analysis.scopes[scope].kind == ScopeKind::Negation &&
		    analysis.scopes[scope].parent == 0) {
			std::string anti_join = AntiJoinSql(scope, FlattenConjunction(operand), true);
			if (!anti_join.empty()) {
				return anti_join;
			}
		}
		// Variables used only under the negation are quantified inside it.
		if (JoinsBridgeInExistence(scope, {&operand})) {
			return "NOT EXISTS (" + ExistenceSubquerySql(scope, {&operand}, {}) + ")";
		}
		return "NOT EXISTS (" + RenderSubqueryBlock(scope, "1", {Condition(operand, scope, nullptr)}) + ")";
	}
	if (operand.type == NodeType::RELATIONSHIP_CALL) {
		return RenderRelationshipCall(operand, ctx, true);
	}
	bool exists = false;
	if (IsCountZeroTest(operand, &exists)) {
		if (exists && &n == block_filter_) {
			std::string anti_join = ExistenceTestAsAntiJoin(operand.children[0]);
			if (!anti_join.empty()) {
				return anti_join;
			}
		}
		std::string test = RenderBinary(operand, ctx);
		return exists ? "NOT " + test : test.substr(4); // NOT (NOT EXISTS x) is EXISTS x
	}
	ExprContext inner = ctx;
	inner.condition = true;
	std::string sql = Expr(operand, inner);
	if (operand.type == NodeType::FUNCTION_CALL && (operand.name == "like" || operand.name == "ilike") &&
	    operand.children.size() == 2) {
		// NOT LIKE, the same truth (NULL stays NULL), lets DuckDB match the pattern by its
		// specialised form, which it does not do under a NOT.
		ExprContext arg = inner;
		arg.condition = false;
		std::string text = Expr(operand.children[0], arg);
		std::string pattern = Expr(operand.children[1], arg);
		std::string op = operand.name == "like" ? " LIKE " : " ILIKE ";
		if (sql == "(" + text + op + pattern + ")") {
			return "(" + text + " NOT" + op + pattern + ")";
		}
	}
	return "(NOT " + sql + ")";
}

std::string QueryCompiler::RenderPresence(const Node &n, const ExprContext &ctx) {
	if (n.name != "IS NOT NULL") {
		throw CompileError("vesk: unknown postfix operator " + QuoteString(n.name));
	}
	if (n.children.empty()) {
		return "FALSE"; // the operand was None: nothing is present
	}
	if (n.children.size() != 1) {
		throw CompileError("vesk: IS NOT NULL takes exactly one operand");
	}
	const Node &operand = n.children[0];
	if (operand.type == NodeType::VARIABLE) {
		auto it = analysis.scope_of_node.find(&n);
		if (it != analysis.scope_of_node.end() && !analysis.scopes[it->second].locals.empty()) {
			// A concept that appears only here: does a row exist, rather than a join.
			return "EXISTS (" + RenderSubqueryBlock(it->second, "1", {}) + ")";
		}
		const Variable *var = Lookup(operand.name);
		if (var && var->kind == VariableKind::Concept && var->concept.synthetic) {
			ThrowNotSupported("a presence test on a query-result concept joined elsewhere");
		}
	}
	return BridgePresence(operand, ctx, true);
}

} // namespace compile
} // namespace vesk
