// Join stage: identity expressions, the conditions a relationship mapping stands for, and the
// FROM clause of a block of variables.
//
// FROM items follow the order of FROM_CONCEPTS, except that a navigated variable waits for its
// source. Independent variables are joined with CROSS JOIN (never a comma, so that every later
// ON clause may name every earlier alias); a navigated variable is joined with INNER JOIN, or
// LEFT JOIN when it is optional, ON its mapping's condition.
#include "compile/compile_internal.hpp"
#include "compile/sql_text.hpp"

#include <deque>
#include <set>

namespace vesk {
namespace compile {

namespace {

// Breadth-first over a concept and its parents, nearest first; each concept once.
template <class Fn>
auto SearchConcepts(const CompileCatalog &catalog, const std::string &start, Fn &&fn) -> decltype(fn(start)) {
	// The search ends at the first name for which `fn` returns something, so a definition on the
	// concept itself hides one of the same name on a parent. `seen` also stops the loop when
	// parents form a cycle or are shared by two concepts. An empty result means no concept on the
	// way had a match.
	std::deque<std::string> queue {start};
	std::set<std::string> seen;
	while (!queue.empty()) {
		std::string name = queue.front();
		queue.pop_front();
		if (!seen.insert(name).second) {
			continue;
		}
		if (auto found = fn(name)) {
			return found;
		}
		if (auto info = catalog.FindConcept(name)) {
			for (auto &parent : info->parents) {
				queue.push_back(parent);
			}
		}
	}
	return {};
}

// The key a bridge end stores for a row of `concept_name`: the bare key, or "<Concept>:<key>".
std::string BridgeKey(const std::string &key_sql, const std::string &concept_name, bool qualified) {
	// With `qualified` set, a key column of concept Customer is compared as 'Customer:' joined to
	// its value, so key 7 matches a stored "Customer:7" and not "Supplier:7".
	if (!qualified) {
		return key_sql;
	}
	return "concat(" + QuoteString(concept_name + ":") + ", " + key_sql + ")";
}

} // namespace

std::string Column(const std::string &alias, const std::string &column) {
	return QuoteIdent(alias) + "." + QuoteIdent(column);
}

std::optional<RelationshipInfo> QueryCompiler::FindRelationship(const std::string &concept_name,
                                                                const std::string &name) const {
	const auto &catalog = *run_.catalog;
	return SearchConcepts(catalog, concept_name,
	                      [&](const std::string &c) { return catalog.FindRelationship(c, name); });
}

std::optional<std::string> QueryCompiler::FindPropertyColumn(const std::string &concept_name,
                                                             const std::string &name) const {
	const auto &catalog = *run_.catalog;
	return SearchConcepts(catalog, concept_name,
	                      [&](const std::string &c) { return catalog.FindPropertyColumn(c, name); });
}

std::string QueryCompiler::ValueSql(const Variable &var) const {
	// A variable bound to a column of a row is read straight from that row, before any search for
	// a bound expression.
	if (!var.bound_row.empty()) {
		return Column(var.bound_row, var.bound_column);
	}
	// The compiler of the query the variable belongs to holds its binding.
	for (const QueryCompiler *qc = this; qc; qc = qc->outer_) {
		// The test compares addresses, not names: an inner query may use the same alias for
		// another variable, and only the compiler whose analysis holds this very object has its
		// binding. An empty string means unbound, or owned by none of the compilers on the chain.
		if (qc->analysis.Find(var.alias) == &var) {
			auto it = qc->bound_sql_.find(var.alias);
			return it == qc->bound_sql_.end() ? std::string() : it->second;
		}
	}
	return std::string();
}

// Looks first among the aliases the analysis assigned, then among those LinkCondition recorded for
// calls it wrote as joins. The pointer leads into one of these maps; null means the key has no
// bridge yet.
const std::string *QueryCompiler::BridgeAlias(const std::string &key) const {
	auto it = analysis.bridge_aliases.find(key);
	if (it != analysis.bridge_aliases.end()) {
		return &it->second;
	}
	auto call = call_bridge_aliases_.find(key);
	return call == call_bridge_aliases_.end() ? nullptr : &call->second;
}

std::string QueryCompiler::IdentitySql(const Variable &var) const {
	if (var.kind == VariableKind::Primitive) {
		return ValueSql(var);
	}
	// An eliminated variable's identity is taken from the column on its source that refers to it,
	// so the SQL does not name the variable's own alias. This must come before the checks below,
	// which concern the concept's own table and key columns.
	if (var.eliminated) {
		std::string column = Column(var.nav_source, var.nav_mapping.column);
		return var.identity_cast.empty() ? column : "CAST(" + column + " AS " + var.identity_cast + ")";
	}
	if (var.kind != VariableKind::Concept) {
		throw CompileError("vesk: the data input " + QuoteString(var.alias) + " has no identity to compare or count");
	}
	if (var.concept.synthetic) {
		throw CompileError("vesk: concept " + QuoteString(var.name) + " (variable " + QuoteString(var.alias) +
		                   ") is backed by a query result and has no identity column");
	}
	const auto &keys = var.concept.keys;
	if (keys.empty()) {
		throw CompileError("vesk: concept " + QuoteString(var.name) + " is registered without identity columns");
	}
	// A single key keeps its column type. Two or more become one text value, whose parts follow
	// the order of `keys`.
	if (keys.size() == 1) {
		return Column(var.alias, keys[0]);
	}
	std::vector<std::string> parts;
	for (auto &key : keys) {
		parts.push_back(Column(var.alias, key));
	}
	return CompositeIdentitySql(parts);
}

// Yields the same SQL as IdentitySql. The result of KeysAreUnique is dropped, so it does not
// influence the text; join conditions go through here so that the call is made for each
// non-synthetic concept whose identity they compare.
std::string QueryCompiler::JoinedIdentitySql(const Variable &var) const {
	if (var.kind == VariableKind::Concept && !var.concept.synthetic) {
		var.concept.KeysAreUnique();
	}
	return IdentitySql(var);
}

// Makes the same KeysAreUnique call for an expression node when it is a bare concept variable.
// Other expressions, unknown names and synthetic concepts are passed over without an error.
void QueryCompiler::NoteJoinedIdentity(const Node &node) const {
	if (node.type != NodeType::VARIABLE) {
		return;
	}
	const Variable *var = Lookup(node.name);
	if (var && var->kind == VariableKind::Concept && !var->concept.synthetic) {
		var->concept.KeysAreUnique();
	}
}

// The composite identity, exactly as the concept table's generated id column computes it.
std::string CompositeIdentitySql(const std::vector<std::string> &parts) {
	// Escaping keeps different keys apart: ('a_b', 'c') gives a\_b_c and ('a', 'b_c') gives
	// a_b\_c, where plain joining would give a_b_c for both. Backslashes are doubled first; in the
	// other order, the ones added before underscores would be doubled too.
	std::string sql = "CONCAT_WS('_'";
	for (auto &part : parts) {
		sql += ", replace(replace(CAST(" + part + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return sql + ")";
}

std::string QueryCompiler::TableSql(const Variable &var) const {
	if (var.kind == VariableKind::DataInput) {
		// A table input may be schema-qualified: quote each dotted part.
		std::string sql;
		size_t start = 0;
		while (true) {
			auto dot = var.name.find('.', start);
			std::string part = var.name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
			// "main.orders" becomes two quoted identifiers joined by a dot. An empty name, a
			// leading or trailing dot and two dots in a row each produce an empty part and are
			// refused.
			if (part.empty()) {
				throw CompileError("vesk: the data input name " + QuoteString(var.name) + " is malformed");
			}
			sql += (sql.empty() ? "" : ".") + QuoteIdent(part);
			if (dot == std::string::npos) {
				break;
			}
			start = dot + 1;
		}
		return sql;
	}
	// A concept's table name is quoted whole: a dot in it would be part of the identifier, not a
	// schema separator.
	return QuoteIdent(var.concept.table);
}

namespace {

// An empty `bridge_item` is how RenderFrom recognises a mapping without a bridge table.
struct NavigationSql {
	// JT only: the bridge item and the condition joining it to the source.
	std::string bridge_item;
	std::string bridge_condition;
	// The condition joining the target.
	std::string target_condition;
};

// Only builds the texts; RenderFrom decides the join type and whether a condition goes into ON or
// WHERE. For ForeignKey the column `m.column` lies on the source, for ForeignKeyOnTarget on the
// target. A join table gives two conditions, kept apart because the bridge is joined to the source
// before the target is joined to the bridge.
NavigationSql Navigation(const QueryCompiler &qc, const Variable &var, const Variable &src) {
	NavigationSql nav;
	const Mapping &m = var.nav_mapping;
	switch (m.kind) {
	case MappingKind::ForeignKey:
		nav.target_condition = qc.JoinedIdentitySql(var) + " = " + Column(src.alias, m.column);
		break;
	case MappingKind::ForeignKeyOnTarget:
		nav.target_condition = Column(var.alias, m.column) + " = " + qc.JoinedIdentitySql(src);
		break;
	case MappingKind::JoinTable:
		nav.bridge_item = QuoteIdent(m.table) + " AS " + QuoteIdent(var.bridge_alias);
		nav.bridge_condition = Column(var.bridge_alias, m.source_column) + " = " +
		                       BridgeKey(qc.JoinedIdentitySql(src), src.name, m.source_qualified);
		nav.target_condition = Column(var.bridge_alias, m.target_column) + " = " +
		                       BridgeKey(qc.JoinedIdentitySql(var), var.name, m.target_qualified);
		break;
	case MappingKind::ValueBridge:
		throw CompileError("vesk: a value bridge cannot be navigated to a concept");
	}
	return nav;
}

} // namespace

// Returns the FROM text without the keyword. Conditions on a source in an enclosing block may be
// appended to `where`, which the caller therefore has to emit after this call.
std::string QueryCompiler::RenderFrom(const std::vector<std::string> &aliases, std::vector<std::string> &where,
                                      std::vector<std::string> &tail_joins) {
	std::set<std::string> members(aliases.begin(), aliases.end());
	std::set<std::string> placed;
	std::string from;
	auto add_item = [&](const std::string &item) {
		from += from.empty() ? item : " CROSS JOIN " + item;
	};
	// Each pass places what it can. For [c, o] with c navigated from o, the first pass skips c and
	// places o, and the second places c. The aliases must be distinct and known to Lookup:
	// `placed` is a set, so a repeated alias would keep it short of the list's length and end in
	// the cycle error.
	while (placed.size() < aliases.size()) {
		bool progress = false;
		for (auto &alias : aliases) {
			if (placed.count(alias)) {
				continue;
			}
			const Variable &var = *Lookup(alias);
			// A source outside `members` belongs to an enclosing block, so there is nothing to
			// wait for.
			bool source_here = var.navigated && members.count(var.nav_source);
			if (source_here && !placed.count(var.nav_source)) {
				continue;
			}
			std::string item = TableSql(var) + " AS " + QuoteIdent(var.alias);
			if (!var.navigated) {
				add_item(item);
			} else {
				const Variable &src = *Lookup(var.nav_source);
				NavigationSql nav = Navigation(*this, var, src);
				// Each remaining cell narrows the bridge row by one more column, so the test
				// belongs to the bridge's condition and not to the target's.
				for (size_t i = 0; i < var.nav_cells.size(); i++) {
					if (var.nav_cell_binds[i]) {
						continue; // the value variable reads this column
					}
					ExprContext ctx;
					nav.bridge_condition += " AND " + Column(var.bridge_alias, var.nav_cells[i].second) + " = " +
					                        Expr(*var.nav_cells[i].first, ctx);
				}
				// The parentheses matter. If a source row has three bridge rows and one lacks its
				// target, this form gives two rows; two chained LEFT JOINs would give three, and a
				// LEFT JOIN followed by an INNER JOIN would lose source rows without any bridge
				// row.
				if (source_here && var.nav_call_optional && !var.optional && !nav.bridge_item.empty()) {
					// An optional relationship to a target that is not optional itself: a source row
					// keeps its bridge rows whose target exists, or one row without any.
					from += " LEFT JOIN (" + nav.bridge_item + " INNER JOIN " + item + " ON " + nav.target_condition +
					        ") ON " + nav.bridge_condition;
				} else if (source_here) {
					// LEFT keeps source rows that reach no target. It is also used for a
					// navigation moved up from an aggregate, since the block's other readers still
					// need those rows, unless the alias is in `read_only_where_reached_`.
					std::string join =
					    var.optional || var.nav_call_optional || var.left_for_aggregates ||
					            (var.joined_from_aggregate >= 0 && !read_only_where_reached_.count(var.alias))
					        ? " LEFT JOIN "
					        : " INNER JOIN ";
					// The step from bridge to target depends on `var.optional` alone; without a
					// bridge this value is unused and `join` applies to the target directly.
					std::string hop = var.optional ? " LEFT JOIN " : " INNER JOIN ";
					if (!nav.bridge_item.empty()) {
						from += join + nav.bridge_item + " ON " + nav.bridge_condition;
					}
					from += (nav.bridge_item.empty() ? join : hop) + item + " ON " + nav.target_condition;
				} else {
					// The source belongs to an enclosing block: the condition correlates.
					if (var.optional) {
						// The block keeps one row, without the target, for a source that has none.
						std::string chain = "(SELECT 1) AS " +
						                    QuoteIdent("__vesk_opt_" + std::to_string(++run_.subquery_counter));
						// The conditions stay in ON: moved to WHERE, they would reject the row of
						// nulls that the one-row seed is there to preserve.
						if (!nav.bridge_item.empty()) {
							chain += " LEFT JOIN " + nav.bridge_item + " ON " + nav.bridge_condition;
						}
						add_item(chain + " LEFT JOIN " + item + " ON " + nav.target_condition);
					} else {
						if (!nav.bridge_item.empty()) {
							add_item(nav.bridge_item);
							where.push_back(nav.bridge_condition);
						}
						add_item(item);
						where.push_back(nav.target_condition);
					}
				}
			}
			placed.insert(alias);
			progress = true;
		}
		// A full pass that places nothing means every remaining variable waits for another
		// unplaced one, and further passes would not change that.
		if (!progress) {
			throw CompileError("vesk: the navigations of the query form a cycle");
		}
	}
	// These go last so that their ON clauses can name any alias placed above. Each text brings its
	// own join keyword and so needs an item to its left.
	for (auto &join : tail_joins) {
		if (from.empty()) {
			throw CompileError("vesk: a relationship call needs its variables in the FROM clause");
		}
		from += join;
	}
	return from;
}

// Returns the mapping by value because the looked-up relationship is a local that ends with this
// call. The relationship may be inherited from a parent concept.
Mapping QueryCompiler::CallMapping(const Variable &src, const std::string &relationship) const {
	if (src.kind != VariableKind::Concept) {
		throw CompileError("vesk: relationship " + QuoteString(relationship) + " is called on " +
		                   QuoteString(src.alias) + ", which is not a concept variable");
	}
	auto rel = FindRelationship(src.name, relationship);
	if (!rel) {
		throw CompileError("vesk: concept " + QuoteString(src.name) + " has no relationship " +
		                   QuoteString(relationship));
	}
	if (!rel->mapping) {
		throw CompileError("vesk: relationship " + QuoteString(relationship) + " of concept " +
		                   QuoteString(src.name) + " has no registered mapping");
	}
	return *rel->mapping;
}

QueryCompiler::BridgeEnds QueryCompiler::CallBridgeEnds(const Mapping &m, const std::string &bridge,
                                                        const Variable &src, const Variable &tgt) const {
	BridgeEnds ends;
	ends.item = QuoteIdent(m.table) + " AS " + QuoteIdent(bridge);
	ends.source_cell = Column(bridge, m.source_column);
	ends.source_key = BridgeKey(JoinedIdentitySql(src), src.name, m.source_qualified);
	ends.target_cell = Column(bridge, m.target_column);
	ends.target_key = BridgeKey(JoinedIdentitySql(tgt), tgt.name, m.target_qualified);
	return ends;
}

// `as_join` matters only for a join table: the join is then written to `bridge_join`, which must
// not be null, and the returned condition is empty. The foreign key cases return their condition
// either way and leave `bridge_join` untouched.
std::string QueryCompiler::LinkCondition(const Variable &src, const std::string &relationship, const Variable &tgt,
                                         bool as_join, std::string *bridge_join, bool optional) {
	const Mapping m = CallMapping(src, relationship);
	switch (m.kind) {
	case MappingKind::ForeignKey:
		return JoinedIdentitySql(tgt) + " = " + Column(src.alias, m.column);
	case MappingKind::ForeignKeyOnTarget:
		return Column(tgt.alias, m.column) + " = " + JoinedIdentitySql(src);
	case MappingKind::JoinTable: {
		// The key has the form that RenameVariables rebuilds when it renames the variables of a
		// bridge column.
		std::string key = "jt_" + src.alias + '\x01' + relationship + '\x01' + tgt.alias;
		std::string bridge = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
		// The first alias recorded for a call stays. A later join of the same call gets a bridge
		// alias of its own, while lookups by key still lead to the first.
		if (as_join && !BridgeAlias(key)) {
			call_bridge_aliases_[key] = bridge;
		}
		BridgeEnds ends = CallBridgeEnds(m, bridge, src, tgt);
		std::string cond = ends.Source() + " AND " + ends.Target();
		if (as_join) {
			*bridge_join = std::string(optional ? " LEFT JOIN " : " INNER JOIN ") + ends.item + " ON " + cond;
			return "";
		}
		// EXISTS tests the link without multiplying rows: a pair with three bridge rows counts
		// once here, but would appear three times through the join above.
		return "EXISTS (SELECT 1 FROM " + ends.item + " WHERE " + cond + ")";
	}
	case MappingKind::ValueBridge:
		throw CompileError("vesk: relationship " + QuoteString(relationship) + " of concept " + QuoteString(src.name) +
		                   " leads to values; compare it with a value instead of calling it with a concept");
	}
	return "";
}

} // namespace compile
} // namespace vesk
