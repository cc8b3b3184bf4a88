// Aggregates: a call read into its parts, rendered as an aggregate of the query block (noted for
// the rollups over finer groups) or as a correlated subquery of its own variables.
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

void QueryCompiler::NoteBlockAggregate(const std::string &sql, const AggregateEntry &entry, bool distinct) {
	// Sums, counts, minima and maxima of finer groups give those of their union; a distinct count,
	// an average or a median do not.
	bool combines = !distinct && Combines(entry);
	block_aggregates_.push_back({sql, combines ? &entry : nullptr});
}

void QueryCompiler::NoteAggregateRows(const Node *arg, const AggregateEntry &entry, bool distinct,
                                      const std::vector<std::string> &conds) {
	// Rows outside the aggregate's own conditions are not counted (a FILTER, or NULL under CASE for
	// an aggregate that skips NULLs); so are those outside a conditional value's conditions, read
	// as NULL, and a sum of such a value defaulting to 0 adds 0 for them.
	BlockAggregate &aggregate = block_aggregates_.back();
	std::vector<std::string> rows = conds;
	aggregate.own_rows = JoinStrings(conds, " AND ");
	aggregate.own_conditions = conds;
	const Node *conditional = arg;
	bool zero = false;
	if (arg && arg->type == NodeType::FUNCTION_CALL && arg->name == "coalesce" && arg->children.size() == 1) {
		conditional = &arg->children[0]; // the value or nothing
	} else if (arg && arg->type == NodeType::FUNCTION_CALL && arg->name == "coalesce" && arg->children.size() == 2 &&
	           arg->children[1].type == NodeType::CONSTANT && arg->children[1].name.empty() &&
	           arg->children[1].value == "0") {
		conditional = &arg->children[0];
		zero = true;
	}
	auto found = conditional ? conditional_value_conditions_.find(conditional) : conditional_value_conditions_.end();
	if (found != conditional_value_conditions_.end() && entry.skips_nulls && !distinct && (!zero || entry.zero_neutral)) {
		rows.insert(rows.end(), found->second.begin(), found->second.end());
		aggregate.zero_elsewhere = zero;
	}
	aggregate.rows = JoinStrings(rows, " AND ");
	aggregate.row_conditions = std::move(rows);
}

// The identity a count of a concept variable counts distinct values of. A composite identity is
// counted as the row of its parts rather than as its generated text: distinct texts are exactly
// distinct tuples of parts (the escaping keeps separators apart), and comparing the parts skips
// building a string per row. Like the text, the row is never NULL; a variable that an outer join
// may leave empty (all parts NULL) is not counted on such a row, as a single key would not be.
std::string QueryCompiler::CountedIdentitySql(const Variable &var) const {
	if (var.kind != VariableKind::Concept || var.eliminated || var.concept.synthetic || var.concept.keys.size() < 2) {
		return IdentitySql(var);
	}
	std::vector<std::string> parts;
	std::vector<std::string> present;
	for (auto &key : var.concept.keys) {
		parts.push_back(QuoteIdent(var.alias) + "." + QuoteIdent(key));
		present.push_back(parts.back() + " IS NOT NULL");
	}
	std::string row = "(" + JoinStrings(parts, ", ") + ")";
	if (!var.optional && !var.nav_call_optional) {
		return row;
	}
	return "CASE WHEN " + JoinStrings(present, " OR ") + " THEN " + row + " END";
}

// Whether a COLUMN reads a relationship to entities of a concept (through a foreign key on either
// side, or a bridge without a value column): counting it counts those entities.
bool QueryCompiler::ReadsRelatedEntities(const Node &col) const {
	if (col.type != NodeType::COLUMN || IsJoinTableAlias(col.value)) {
		return false;
	}
	const Variable *var = Lookup(col.value);
	if (!var || var->kind != VariableKind::Concept || (col.children.empty() && FindPropertyColumn(var->name, col.name))) {
		return false;
	}
	auto info = FindRelationship(var->name, col.name);
	if (!info || info->target.empty() || !info->mapping) {
		return false;
	}
	const Mapping &m = *info->mapping;
	return m.kind == MappingKind::ForeignKey || m.kind == MappingKind::ForeignKeyOnTarget ||
	       (m.kind == MappingKind::JoinTable && m.value_column.empty());
}

namespace {

// The number of distinct non-NULL elements of the lists an aggregate `list(...)` gathered.
std::string CountListedDistinct(const std::string &lists) {
	return "coalesce(list_unique(flatten(" + lists + ")), 0)";
}

} // namespace

// One aggregate node as its render stages read it: its children by role, where it aggregates, and
// the SQL of what it aggregates and of its conditions as the stages write them.
struct QueryCompiler::AggregateCall {
	const Node &n;
	const AggregateEntry *entry = nullptr;
	const Node *arg = nullptr;
	const Node *sep = nullptr;
	const Node *filters = nullptr;
	const Node *per = nullptr;
	bool scalar_flag = false;
	int scope = 0;
	const std::vector<std::string> *locals = nullptr;
	// Over its own variables the aggregate is a subquery; when only its conditions use variables
	// of its own, it aggregates the block's rows and those variables are an existence test.
	bool subquery = false;
	bool exists_filter = false;
	int inner_block = 0;
	ExprContext value;
	std::string inner;
	bool bridge_partial = false;
	// A count of a relationship to a concept counts the distinct entities it reaches, however many
	// rows reach each of them.
	bool counts_related = false;
	// ... over a bridge read per row: the rows' lists of targets are gathered and counted once each.
	bool distinct_lists = false;
	// `inner` before a separator was added to it.
	std::string aggregated;
	std::string separator;
	std::string call;
	std::vector<std::string> conds;

	explicit AggregateCall(const Node &node) : n(node) {
	}
	// The value each row gives (`1` for a count of rows), without DISTINCT; and whether it is distinct.
	bool Distinct() const {
		return aggregated.compare(0, 9, "DISTINCT ") == 0;
	}
	std::string Each() const {
		return aggregated == "*" ? "1" : Distinct() ? aggregated.substr(9) : aggregated;
	}
};

// Sorts the children of an aggregate node into argument, separator, filters, keys and flags.
void QueryCompiler::ReadAggregateParts(AggregateCall &a) {
	const Node &n = a.n;
	for (auto &child : n.children) {
		if (child.type == NodeType::FILTERS) {
			a.filters = &child;
		} else if (child.type == NodeType::GROUP_BY) {
			a.per = &child;
		} else if (child.type == NodeType::CONSTANT && child.name == "vesk_scalar_agg") {
			a.scalar_flag = true;
		} else if (child.type == NodeType::CONSTANT && !child.name.empty()) {
			throw CompileError("vesk: unknown flag " + QuoteString(child.name) + " on aggregate " + QuoteString(n.name));
		} else if (child.type == NodeType::FUNCTION_CALL && child.name == "string_join_sep") {
			if (child.children.size() != 1) {
				throw CompileError("vesk: string_join's separator holds one value");
			}
			a.sep = &child.children[0];
		} else if (!a.arg) {
			a.arg = &child;
		} else {
			throw CompileError("vesk: aggregate " + QuoteString(n.name) + " takes one argument");
		}
	}
}

// The SQL of what the aggregate aggregates (`a.inner`), and how it reads several values per row.
void QueryCompiler::RenderAggregatedValue(AggregateCall &a, const ExprContext &ctx) {
	const Node &n = a.n;
	const Node *arg = a.arg;
	a.counts_related = a.entry->over_entities == OverEntities::Counted && arg && ReadsRelatedEntities(*arg);
	if (!arg) {
		if (a.entry->min_args > 0) {
			throw CompileError("vesk: aggregate " + QuoteString(n.name) + " needs an argument");
		}
		a.inner = "*";
	} else if (arg->type == NodeType::FUNCTION_CALL && arg->name == "distinct") {
		std::vector<std::string> parts;
		for (auto &e : arg->children) {
			parts.push_back(Expr(e, a.value));
		}
		if (parts.empty()) {
			throw CompileError("vesk: distinct(...) inside an aggregate needs an expression");
		}
		a.inner = "DISTINCT " + (parts.size() == 1 ? parts[0] : "(" + JoinStrings(parts, ", ") + ")");
	} else if (BridgeValue bridge;
	           !joined_bridge_values_.count(NodeText(*arg)) && ReadBridgeValue(*arg, a.value, &bridge)) {
		// Several values per row: aggregate each row's values in a subquery over the bridge and
		// combine those partial results over the rows.
		if (!Combines(*a.entry)) {
			ThrowNotSupported("aggregate " + QuoteString(n.name) + " of relationship " + QuoteString(arg->name) +
			                  ", which holds several values");
		}
		a.bridge_partial = true;
		a.distinct_lists = a.counts_related;
		std::string per_row = a.distinct_lists ? "list" : a.entry->sql_name;
		a.inner = "(" + SubquerySql(per_row + "(" + bridge.value + ")", bridge.item, bridge.conds) + ")";
	} else if (arg->type == NodeType::VARIABLE && arg->value != "Primitive") {
		// A value variable (a weighted link's value bound in the body) is aggregated as any value.
		a.inner = AggregatedVariableSql(a, ctx);
	} else {
		a.inner = (a.counts_related ? "DISTINCT " : "") + Expr(*arg, a.value);
	}
}

// An aggregate of a concept variable: its count, or one of its entities.
std::string QueryCompiler::AggregatedVariableSql(const AggregateCall &a, const ExprContext &ctx) {
	const Node &n = a.n;
	const Variable *var = Lookup(a.arg->name);
	if (!var) {
		throw CompileError("vesk: unknown variable " + QuoteString(a.arg->name));
	}
	if (a.entry->over_entities == OverEntities::Refused) {
		throw CompileError("vesk: aggregate " + QuoteString(n.name) + " of the concept variable " +
		                   QuoteString(var->alias) + ": aggregate one of its properties instead");
	}
	// A count of a concept counts its distinct entities; a query-result concept has no
	// identity and counts its rows. So does a concept whose primary key is its identity,
	// when its table alone makes the rows of the block (decided once the block is built).
	// One of the entities (any_value) is its identity.
	if (a.entry->over_entities == OverEntities::OneOf) {
		return IdentitySql(*var);
	}
	if (var->kind == VariableKind::Concept && var->concept.synthetic) {
		return "*";
	}
	std::string inner;
	// Rows of a table whose keys are unique are distinct entities: a primary key is never
	// NULL, and a checked identity leaves no two rows with the same key (NULLs alike), so
	// only a single key's NULL row is no entity to count.
	const std::string rows =
	    var->kind == VariableKind::Concept && !var->concept.keys_are_primary_key && var->concept.keys.size() == 1
	        ? IdentitySql(*var)
	        : std::string("*");
	if (var->kind == VariableKind::Concept && var->concept.KeysAreUnique() && !a.subquery && ctx.block_scope == 0 &&
	    var->scope == 0 && !var->optional && !var->nav_call_optional) {
		counted_entities_.insert(var->alias);
		if (count_rows_) {
			inner = rows;
		}
	}
	// A subquery over that one table alone (not reached through a navigation), whose
	// value is read as it stands, counts its rows: each is a distinct entity. Gathered
	// over several rows of a group, the same entity may come from two of them.
	if (var->kind == VariableKind::Concept && var->concept.KeysAreUnique() && a.subquery && var->scope == a.scope &&
	    a.locals->size() == 1 && !var->navigated && !var->optional && !var->nav_call_optional &&
	    (!(ctx.in_projection && grouped_) || SubqueryFollowsKeys(n, a.scope))) {
		inner = rows;
	}
	if (inner.empty()) {
		inner = "DISTINCT " + CountedIdentitySql(*var);
	}
	return inner;
}

// The aggregate's conditions: its filters (an existence test over its own variables), and the
// rows where the navigations joined for it reached their targets.
void QueryCompiler::AggregateConditions(AggregateCall &a) {
	std::vector<const Node *> filters;
	if (a.filters) {
		for (auto &f : a.filters->children) {
			filters.push_back(&f);
		}
	}
	if (a.exists_filter && JoinsBridgeInExistence(a.scope, filters)) {
		a.conds = {"EXISTS (" + ExistenceSubquerySql(a.scope, filters, a.conds) + ")"};
	} else {
		std::vector<std::string> conds;
		for (auto *f : filters) {
			conds.push_back(Condition(*f, a.exists_filter ? a.scope : a.inner_block, nullptr));
		}
		if (a.exists_filter) {
			conds.insert(conds.begin(), a.conds.begin(), a.conds.end());
			a.conds = {"EXISTS (" + RenderSubqueryBlock(a.scope, "1", conds) + ")"};
		} else {
			a.conds.insert(a.conds.end(), conds.begin(), conds.end());
		}
	}
	for (auto &alias : analysis.scopes[a.scope].joined_navigations) {
		// A navigation joined into the block for this aggregate: the rows where it reached its target.
		const Variable &joined = *analysis.Find(alias);
		a.conds.push_back((joined.eliminated ? IdentitySql(joined) : Column(joined.alias, joined.concept.keys[0])) +
		                  " IS NOT NULL");
	}
}

// An aggregate over variables of its own: a subquery.
std::string QueryCompiler::RenderSubqueryAggregate(const AggregateCall &a, const ExprContext &ctx) {
	const Node &n = a.n;
	if (a.per && ReferencesAny(*a.per, *a.locals)) {
		ThrowNotSupported("an aggregate grouped by keys that only the aggregate itself ranges over (" +
		                  QuoteString(n.name) + ")");
	}
	// A distinct count of a relationship read per row gathers each row's targets and counts them once.
	const std::string selected = a.distinct_lists ? CountListedDistinct(a.call) : a.call;
	if (ctx.in_projection && grouped_) {
		aggregates_not_combinable_ = true;
		if (ctx.saw_aggregate) {
			*ctx.saw_aggregate = true;
		}
		if (SubqueryFollowsKeys(n, a.scope)) {
			// One value per group: the subquery depends on the group's keys only.
			return "any_value((" + RenderSubqueryBlock(a.scope, selected, a.conds) + "))";
		}
		// Each row of the group has values of its own: the aggregate of all of them, as if they
		// were joined to their rows (without multiplying the rows for the block's other aggregates).
		std::string values =
		    "flatten(list((" + RenderSubqueryBlock(a.scope, "list(" + a.Each() + ")", a.conds) + ")))";
		if (a.distinct_lists) {
			// Each value is the list of one row's targets.
			return CountListedDistinct(values);
		}
		if (a.Distinct()) {
			values = "list_distinct(" + values + ")";
		}
		return "list_aggregate(" + values + ", " + QuoteString(a.entry->sql_name) +
		       (a.separator.empty() ? std::string() : ", " + a.separator) + ")";
	}
	return "(" + RenderSubqueryBlock(a.scope, selected, a.conds) + ")";
}

std::string QueryCompiler::RenderAggregate(const Node &n, const ExprContext &ctx) {
	auto joined_count = joined_counts_.find(&n);
	if (joined_count != joined_counts_.end()) {
		if (ctx.saw_aggregate) {
			*ctx.saw_aggregate = true;
		}
		aggregates_not_combinable_ = true;
		return joined_count->second;
	}
	AggregateCall a(n);
	a.entry = FindAggregate(n.name);
	ReadAggregateParts(a);
	a.scope = ScopeOf(n);
	a.locals = &analysis.scopes[a.scope].locals;
	a.subquery = IsSubqueryAggregate(n);
	a.exists_filter = !a.subquery && !a.locals->empty();
	a.inner_block = a.subquery ? a.scope : ctx.block_scope;
	a.value.block_scope = a.inner_block;
	RenderAggregatedValue(a, ctx);
	a.aggregated = a.inner;
	if (a.entry->default_separator) {
		a.separator = a.sep ? Expr(*a.sep, a.value) : std::string(a.entry->default_separator);
		a.inner += ", " + a.separator;
	}
	const bool counts = a.entry->decomposition == Decomposition::Count;
	a.call = std::string(a.distinct_lists ? "list" : a.bridge_partial && counts ? "sum" : a.entry->sql_name) +
	         "(" + a.inner + ")";
	AggregateConditions(a);
	if (a.subquery) {
		return RenderSubqueryAggregate(a, ctx);
	}
	if (!ctx.allow_block_aggregate) {
		ThrowNotSupported("an aggregate over the rows of an enclosing negation or aggregate (" + QuoteString(n.name) + ")");
	}
	return RenderBlockAggregate(a, ctx);
}

// An aggregate of the block's rows: over the block's groups, or over coarser ones.
std::string QueryCompiler::RenderBlockAggregate(AggregateCall &a, const ExprContext &ctx) {
	const Node &n = a.n;
	if (a.bridge_partial || a.distinct_lists) {
		aggregates_not_combinable_ = true;
	}
	std::vector<std::string> per_keys;
	if (a.per) {
		for (auto &key : a.per->children) {
			per_keys.push_back(Expr(key, a.value));
		}
	}
	const std::string filter_sql = a.conds.empty() ? "" : " FILTER (" + JoinStrings(a.conds, " AND ") + ")";
	if (!a.conds.empty() && a.entry->skips_nulls && !a.bridge_partial && !a.distinct_lists && a.separator.empty()) {
		// An aggregate that skips NULLs reads the rows outside its condition as NULL: DuckDB runs
		// several such conditional aggregates of one block faster than as many FILTER clauses.
		a.call = std::string(a.entry->sql_name) + "(" + (a.Distinct() ? "DISTINCT " : "") + "CASE WHEN " +
		         JoinStrings(a.conds, " AND ") + " THEN " + a.Each() + " END)";
	} else {
		a.call += filter_sql;
	}
	std::set<std::string> mine(per_keys.begin(), per_keys.end());
	std::set<std::string> query(group_keys_sql_.begin(), group_keys_sql_.end());
	bool coarser = (!per_keys.empty() && (mine != query || finer_than_keys_)) ||
	               (per_keys.empty() && a.scalar_flag && !query.empty());
	if (coarser && a.distinct_lists) {
		// Distinct counts of finer partitions do not add up to the count of a coarser one.
		ThrowNotSupported("a count of relationship " + QuoteString(a.arg->name) + " over other groups than the query's");
	}
	if (coarser) {
		aggregates_not_combinable_ = true;
	}
	if (coarser && !grouped_) {
		// Rows are not grouped: the aggregate of each row's partition.
		if (ctx.saw_window) {
			*ctx.saw_window = true;
		}
		return a.call + " OVER (" + (per_keys.empty() ? "" : "PARTITION BY " + JoinStrings(per_keys, ", ")) + ")";
	}
	if (ctx.saw_aggregate) {
		*ctx.saw_aggregate = true;
	}
	if (!coarser) {
		// A sum of per-row counts over no rows is NULL where a count is 0.
		if (a.distinct_lists) {
			return CountListedDistinct(a.call);
		}
		if (a.bridge_partial && a.entry->decomposition == Decomposition::Count) {
			return "coalesce(" + a.call + ", 0)";
		}
		NoteBlockAggregate(a.call, *a.entry, a.Distinct());
		NoteAggregateRows(a.arg, *a.entry, a.Distinct(), a.conds);
		return a.call;
	}
	// Grouped more coarsely than the query: combine the aggregates of the query's groups over
	// the coarser partition (its keys must be some of the query's keys).
	for (auto &key : mine) {
		if (!query.count(key)) {
			ThrowNotSupported("an aggregate grouped by keys that are not among the query's GROUP BY keys (" +
			                  QuoteString(n.name) + ")");
		}
	}
	if (ctx.saw_window) {
		*ctx.saw_window = true;
	}
	return CombinedOverCoarserGroups(a, per_keys, filter_sql);
}

// An aggregate over coarser groups than the block's, from the aggregates of the block's groups.
std::string QueryCompiler::CombinedOverCoarserGroups(const AggregateCall &a, const std::vector<std::string> &per_keys,
                                                     const std::string &filter_sql) {
	const Decomposition decomposition = a.entry->decomposition;
	const char *combine = decomposition == Decomposition::Count    ? "sum"
	                      : decomposition == Decomposition::Itself ? a.entry->sql_name
	                                                               : nullptr;
	std::string over = " OVER (" + (per_keys.empty() ? "" : "PARTITION BY " + JoinStrings(per_keys, ", ")) + ")";
	bool distinct = a.Distinct();
	if (decomposition == Decomposition::None || distinct) {
		// The aggregates of the query's groups do not combine (a median, a distinct count): the
		// values of every group of the coarser partition are gathered and aggregated at once. The
		// query's groups part the rows, so each value is gathered once.
		std::string values = "flatten(list(list(" + a.Each() + ")" + filter_sql + ")" + over + ")";
		if (distinct) {
			values = "list_distinct(" + values + ")";
		}
		return "list_aggregate(" + values + ", " + QuoteString(a.entry->sql_name) +
		       (a.separator.empty() ? std::string() : ", " + a.separator) + ")";
	}
	if (!combine) {
		// An average over coarser groups: the groups' sums over the groups' counts of values.
		return "(CAST(sum(sum(" + a.inner + ")" + filter_sql + ")" + over + " AS DOUBLE) / NULLIF(sum(count(" +
		       a.inner + ")" + filter_sql + ")" + over + ", 0))";
	}
	return std::string(combine) + "(" + a.call + ")" + over;
}


} // namespace compile
} // namespace vesk
