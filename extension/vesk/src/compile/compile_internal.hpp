// Shared state of one query compile, passed between the pipeline stages:
//   compile_scope.cpp  variables, navigation and the scope each variable belongs to
//   compile_joins.cpp  identity expressions, mapping conditions and FROM clauses
//   compile_expr.cpp   expressions
//   compile_existence.cpp existence tests, semi- and anti-joins, negation
//   compile_aggregates.cpp aggregates
//   compile_windows.cpp window functions
//   compile_merge.cpp  the query's entry and the merge of navigations that reach one entity
//   compile_nesting.cpp aggregate blocks nested as an inner and an outer block
//   compile_emit.cpp   the SELECT statement, set operations and the entry points
//   compile_rows.cpp   rewrites of an assembled block that read the root rows once
#pragma once

#include "compile/compile_catalog.hpp"
#include "compile/compile_error.hpp"
#include "compile/compiler.hpp"
#include "compile/function_table.hpp"
#include "compile/sql_text.hpp"
#include "wire/wire_ast.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace compile {

using wire::Node;
using wire::NodeType;

enum class VariableKind { Concept, Primitive, DataInput };

struct Variable {
	std::string alias;
	VariableKind kind = VariableKind::Concept;
	// Concept name, or the table name of a data input.
	std::string name;
	ConceptInfo concept;
	// Position in FROM_CONCEPTS (or of first sight when it is not listed there).
	size_t order = 0;
	bool optional = false;

	// Navigation: this variable is the target of `nav_relationship` read on `nav_source`.
	bool navigated = false;
	std::string nav_source;
	std::string nav_relationship;
	Mapping nav_mapping;
	// Alias of the bridge row for a JT navigation.
	std::string bridge_alias;
	// The navigation stands for an optional relationship call of the query's filters: the
	// relationship's own join is LEFT whatever `optional` says; `optional` then governs only the
	// hop from a bridge row to the target's table.
	bool nav_call_optional = false;
	// The call named this variable as its source: the mapping is read backwards (from the
	// call's target to this variable).
	bool nav_inverse = false;
	// Index values of a navigation through a bridge with index keys, one per index column in
	// order, and the value of a weighted link's bridge row (a property call that became this
	// navigation), or null.
	std::vector<const Node *> nav_index;
	const Node *nav_value = nullptr;
	// The bridge cells those values fix, index columns first, then the value column; an entry
	// whose flag is set is a value variable bound to that cell instead.
	std::vector<std::pair<const Node *, std::string>> nav_cells;
	std::vector<bool> nav_cell_binds;

	// Scope the variable belongs to (index into Analysis::scopes); -1 while unused.
	int scope = -1;

	// A value variable bound to a cell of a navigation's bridge row: the row's alias and the
	// column (a value variable bound by the query's filters is bound by the emit stage instead).
	std::string bound_row;
	std::string bound_column;

	// The join of this navigated variable is dropped: only its identity is read, and a total
	// registered foreign key says the source's key column (`nav_mapping.column`) holds it. (A graph
	// call's node variable is dropped so too, its key read from the call's node column.)
	bool eliminated = false;
	// The type that column is cast to to give the identity, empty when it holds it as it is.
	std::string identity_cast;

	// A navigation that only an aggregate of the block reads, joined into the block (LEFT, so that a
	// row without a target stays for the block's other expressions): the aggregate scope it came
	// from, -1 for any other variable.
	int joined_from_aggregate = -1;

	// A navigation of the block that only aggregates read, several of them (an aggregate and the
	// same aggregate as an ordering key, or two conditional sums): joined LEFT, each of those
	// aggregates reading only the rows where it reached its target (see their joined_navigations).
	bool left_for_aggregates = false;
};

enum class ScopeKind { Query, Aggregate, Negation, Presence };

struct Scope {
	ScopeKind kind = ScopeKind::Query;
	int parent = -1;
	int depth = 0;
	const Node *node = nullptr;
	// Variables that belong to this scope, in FROM order.
	std::vector<std::string> locals;
	// An aggregate's navigations joined into its block: the aggregate reads only the rows where they
	// reached their targets.
	std::vector<std::string> joined_navigations;
};

// What the scope stage finds out about one QUERY node: names, structure and pointers into the
// tree, never SQL text. The emit stages only read it.
struct Analysis {
	std::vector<Variable> variables;
	std::map<std::string, size_t> by_alias;
	std::vector<Scope> scopes;
	std::map<const Node *, int> scope_of_node;
	// Bridge rows of navigations named by join-table aliases (jt_<src>\x01<rel>\x01<alias>) -> SQL alias.
	std::map<std::string, std::string> bridge_aliases;
	// Names of the query's own CTEs (a nested query's rows read through `col_<i>` columns).
	std::set<std::string> cte_names;
	// Top-level optional relationship calls that became the navigation of one of their ends.
	std::set<const Node *> absorbed_calls;

	Variable *Find(const std::string &alias) {
		auto it = by_alias.find(alias);
		return it == by_alias.end() ? nullptr : &variables[it->second];
	}
	const Variable *Find(const std::string &alias) const {
		auto it = by_alias.find(alias);
		return it == by_alias.end() ? nullptr : &variables[it->second];
	}
};

// Counters and flags shared by every query (nested ones included) of one compile.
struct CompileRun {
	const CompileCatalog *catalog = nullptr;
	CompileOptions options;
	bool contradiction = false;
	bool asserted_key = false;
	int bridge_counter = 0;
	int subquery_counter = 0;
	std::set<std::string> cte_names;
};

class QueryCompiler;
class AggregateNesting;

// The sections of a QUERY node (each at most once).
struct Sections {
	const Node *projections = nullptr;
	const Node *filters = nullptr;
	const Node *group_by = nullptr;
	const Node *from = nullptr;
	const Node *ctes = nullptr;
	const Node *options = nullptr;
};

// The sections of a QUERY node; a section held twice or a node of another kind is refused.
Sections ReadSections(const Node &query);

// `alias`.`column`, both quoted.
std::string Column(const std::string &alias, const std::string &column);

// Leaves of a chain of one node type, in order, without recursion.
std::vector<const Node *> FlattenChain(const Node &root);

// Whether NOT over this disjunction negates conditions (OR), not a chain of values (coalesce): the
// reading RenderChain gives the disjunction under a negation.
bool NegatesConditions(const Node &disjunction);

// A node's whole tree as text: equal texts are equal trees.
std::string NodeText(const Node &root);

// Whether `alias` is the entity that a key reading a foreign key (`line.supplier`) reaches: at most
// one entity per value of the key (through a foreign key to a unique key), and the same for every
// row of the key's group.
bool ReachedFromKeyColumn(const Analysis &analysis, const std::string &alias, const Node &key);

// The parts of one SELECT as the emit stages of a query block write them, in SQL text.
struct BlockClauses {
	// The query's filters split at top-level ANDs, and those a binding of a value variable took.
	std::vector<const Node *> conjuncts;
	std::set<const Node *> bindings;
	std::vector<std::string> with;
	bool distinct = false;
	std::vector<std::string> items;
	// The block aggregates its rows and every projection reads them only inside aggregates.
	bool projections_only_aggregate = false;
	// Projected values that are neither aggregates nor windows.
	std::vector<std::string> plain;
	std::string from;
	// Joins written after the FROM clause's own (bridge rows of calls and bound cells).
	std::vector<std::string> tail_joins;
	// Row sources of graph-algorithm calls: the table function item and its join condition.
	std::vector<std::pair<std::string, std::string>> graph_items;
	// Variables that stand only for a graph call's node set: they are left out of the FROM.
	std::set<std::string> set_only;
	std::vector<std::string> where;
	std::vector<std::string> having;
	std::vector<std::string> qualify;
	std::string group_by;
	// Values the GROUP BY holds (a sort key of a grouped block must be one of them or an aggregate).
	std::set<std::string> grouped_values;
	// The partition and sort keys of the block's top-K per group that are neither aggregates nor
	// windows: a grouped block must group each of them.
	std::vector<std::string> grouped_top_keys;
	std::vector<const Node *> grouped_top_key_nodes; // the nodes of grouped_top_keys
	std::string order_by;
	std::string limit;
};

// Where an expression is being rendered.
struct ExprContext {
	// The SELECT block whose FROM the expression sees, as a scope id of the analysis.
	int block_scope = 0;
	// True in a condition position (filters, HAVING, aggregate filters, NOT operands): a
	// disjunction of operands of unknown type reads as OR there, as coalesce elsewhere.
	bool condition = false;
	// Set when an aggregate of the block itself (not a subquery) is rendered.
	bool *saw_aggregate = nullptr;
	// Set when a window function is rendered (a condition holding one goes to QUALIFY).
	bool *saw_window = nullptr;
	// Aggregates of the block itself may appear here (its projections, HAVING, ORDER BY).
	bool allow_block_aggregate = false;
	// A projection of the block: in a grouped block a correlated aggregate is wrapped in
	// any_value so that it may stand beside the group's aggregates.
	bool in_projection = false;
};

class QueryCompiler {
public:
	QueryCompiler(CompileRun &run, const QueryCompiler *outer);

	// Compiles a QUERY node to one SELECT (with its WITH clause).
	std::string CompileQuery(const Node &query);
	// The compile of a QUERY node, again counting rows where its rows are the counted entities.
	std::string CompileBlockCountingEntities(const Node &query);
	// One compile of a QUERY node with this compiler's settings: the scope stage, then the emit
	// stages in order (compile_emit.cpp).
	std::string CompileQueryBlock(const Node &query);
	std::vector<const Node *> TopLevelConjuncts(const Sections &s);
	// A top-level property call between two variables whose value or index is an unbound value
	// variable joins the bridge row and binds the variable to the bridge's column.
	void BindByPropertyCalls(BlockClauses &block);
	// Value variables take the value of the expression a top-level equality binds them to.
	void BindByEqualities(BlockClauses &block);
	// A top-level solution read of a decision variable binds its unbound value variable to the
	// solved value (compile_expr.cpp).
	void BindBySolutionValues(BlockClauses &block);
	std::string SolutionValueSql(const Node &n);
	// A top-level graph-algorithm call is a row source joined into the block (compile_graph.cpp).
	void BindByGraphCalls(const Node &query, BlockClauses &block);
	// What a variable given as a graph node set stands for in the block.
	struct GraphNodeSet {
		// The block's filters on the variable alone, and the subquery of the keys they leave
		// (empty without such filters: the set is then every entity of the concept).
		std::vector<const Node *> own_filters;
		std::string members_sql;
		// Keys a filter pins the variable to, which narrow what the function computes.
		std::vector<std::string> keys;
		// Nothing but its filters and node-set parameters reads the variable.
		bool set_only = false;
	};
	// Whether the variable bound to result column `column` of a graph call is read nowhere but
	// there and as its projected key, so that the call's rows stand for its table's rows.
	// `cast`: the type the column is read as to give the key (empty: as it is).
	bool CallRowsStandFor(const Node &options, const Variable &var, const Node &query, const Node &call,
	                      const std::string &column, std::string *cast);
	// `keys_are_nodes`: the set's concept is the graph's node concept, with one key.
	GraphNodeSet ReadGraphNodeSet(const Variable &var, const Node &query, const BlockClauses &block,
	                              bool keys_are_nodes);
	std::vector<std::string> PinnedKeys(const Variable &var, const Node &filter);
	void EmitCtes(const Sections &s, BlockClauses &block);
	bool EmitGrouping(const Sections &s, BlockClauses &block);
	// Whether the expression reads no variable but inside aggregates of the block (and holds no window).
	bool ReadsOnlyInAggregates(const Node &root) const;
	void EmitFilters(BlockClauses &block);
	// A block of one concept's rows grouped by its identity, whose one aggregate is a projected count
	// of another concept's entities tied to each row by the count's conditions: those entities are
	// LEFT JOINed on the conditions and counted by key (0 for a row that reaches none), one join
	// instead of a correlated subquery per row. Nothing when the block is of no such form.
	void JoinPerEntityCount(const Sections &s, BlockClauses &block);
	// A top-level filter of the block as SQL; the flags tell whether it holds an aggregate of the
	// block (HAVING) or a window (QUALIFY).
	std::string FilterSql(const Node &filter, bool *saw_aggregate, bool *saw_window);
	void EmitFrom(BlockClauses &block);
	void EmitProjections(const Sections &s, BlockClauses &block);
	void EmitGroupBy(const Sections &s, bool rollup, BlockClauses &block);
	void ForEachWindowValue(const Sections &s, const BlockClauses &block,
	                        const std::function<void(const Node &)> &take) const;
	std::vector<std::string> WindowValuesDeterminedByKeys(const Sections &s, const BlockClauses &block);
	void RefuseWindowValuesNotGrouped(const Sections &s, const BlockClauses &block);
	std::vector<std::string> ValuesOfGroupedEntitiesBesideAggregates(const Sections &s, const BlockClauses &block,
	                                                                  const std::set<std::string> &grouped);
	void EmitOrderAndLimit(const Sections &s, BlockClauses &block);
	static std::string AssembleSelect(const BlockClauses &block);
	void NoteRowsAreCountedEntities(const BlockClauses &block);
	// Compiles a QUERY or UNION_QUERY node.
	std::string CompileAny(const Node &node);

	// ---- compile_scope.cpp
	void Analyze(const Node &query);
	void ResolveNavigation(Variable &var);
	void JoinNavigationBridge(Variable &var);
	void AbsorbOptionalCalls(const Node &query);
	void JoinAggregateNavigations();
	void JoinNavigationsOfAggregatesLeft(const std::map<std::string, std::vector<int>> &uses);
	void EliminateAssertedJoins(const std::map<std::string, std::set<std::string>> &columns_read,
	                            const std::set<std::string> &row_needed);
	const Variable *Lookup(const std::string &alias) const;
	// A CTE of this query or of an enclosing one, or a concept backed by a query result: a
	// column owner of that name that is not a variable ranges over those rows.
	bool IsNestedQueryOwner(const std::string &owner) const;
	// The scope an aggregate, negation or presence node opened.
	int ScopeOf(const Node &node) const;

	// ---- compile_joins.cpp
	std::string IdentitySql(const Variable &var) const;
	// IdentitySql of a variable whose rows a join condition finds by their identity (a navigation's
	// target, an inverse navigation's or a bridge's source, an entity set equal to another
	// variable's value): each row found adds a row to the answer, so the answer counts one entity
	// once only while no two rows share the identity. The identity is noted for the compile as one
	// the plan rests on (Concept::KeysAreUnique), where the library checks it or a primary key holds.
	std::string JoinedIdentitySql(const Variable &var) const;
	// Notes, as JoinedIdentitySql does, the identity of the concept variable `node` names.
	void NoteJoinedIdentity(const Node &node) const;
	std::string CountedIdentitySql(const Variable &var) const;
	std::string TableSql(const Variable &var) const;
	std::optional<RelationshipInfo> FindRelationship(const std::string &concept_name, const std::string &name) const;
	std::optional<std::string> FindPropertyColumn(const std::string &concept_name, const std::string &name) const;
	// FROM clause (without the keyword) of the variables of one scope; conditions that cannot
	// sit in an ON clause are appended to `where`.
	std::string RenderFrom(const std::vector<std::string> &aliases, std::vector<std::string> &where,
	                       std::vector<std::string> &tail_joins);
	// The condition that links src to tgt through a relationship (used for relationship calls).
	std::string LinkCondition(const Variable &src, const std::string &relationship, const Variable &tgt,
	                          bool as_join, std::string *bridge_join, bool optional);
	// The mapping of a relationship called on `src`; refused when src is no concept variable or
	// the relationship is unknown or unmapped.
	Mapping CallMapping(const Variable &src, const std::string &relationship) const;
	// A bridge row (alias `bridge`) of a call from src to tgt: its FROM item and the condition
	// each end puts on it.
	struct BridgeEnds {
		std::string item;
		// `<cell> = <key>` of each end: the bridge's column and the end's key as the bridge stores it.
		std::string source_cell, source_key, target_cell, target_key;
		std::string Source() const { return source_cell + " = " + source_key; }
		std::string Target() const { return target_cell + " = " + target_key; }
	};
	BridgeEnds CallBridgeEnds(const Mapping &m, const std::string &bridge, const Variable &src,
	                          const Variable &tgt) const;

	// ---- compile_expr.cpp
	std::string Expr(const Node &node, const ExprContext &ctx);
	std::string Condition(const Node &node, int block_scope, bool *saw_aggregate);
	bool IsCountZeroTest(const Node &node, bool *exists) const;
	bool ComputedOverTheGroups(const Node &key) const;
	bool IsBlockAggregate(const Node &node) const;
	// An aggregate whose argument reads variables that belong to it alone: a subquery.
	bool IsSubqueryAggregate(const Node &aggregate) const;
	bool ReadsRelatedEntities(const Node &column) const;
	std::string OutputName(const Node &projection, const std::map<std::string, int> &name_counts) const;
	std::string MemberName(const Node &projection) const;

	// What the scope stage found, read-only: only the scope stage (compile_scope.cpp) writes it.
	const Analysis &analysis = analysis_;

	QueryCompiler(const QueryCompiler &) = delete;
	QueryCompiler &operator=(const QueryCompiler &) = delete;

	// The SQL of a value variable (of this query or an enclosing one): its bridge cell, or the
	// expression a filter binds it to; empty while unbound.
	std::string ValueSql(const Variable &var) const;
	bool IsBound(const Variable &var) const {
		return !ValueSql(var).empty();
	}
	// The SQL alias of a bridge row of this query named by a join-table alias (a navigation's, or
	// one joined for a relationship call); null when there is none.
	const std::string *BridgeAlias(const std::string &key) const;

private:
	friend struct ExprRenderer;
	friend class AggregateNesting;
	std::string RenderColumn(const Node &node, const ExprContext &ctx);
	// A COLUMN that reads a relationship kept in a bridge table as a value (several values per
	// source row): the bridge item under a fresh alias, the conditions tying its rows to the
	// source, and the value column. False when the node is no such read.
	struct BridgeValue {
		std::string item;
		std::vector<std::string> conds;
		std::string value;
	};
	bool ReadBridgeValue(const Node &column, const ExprContext &ctx, BridgeValue *out);
	// A filter of the block that reads a relationship with several values inside a computation
	// (not as a comparison's operand, which is a match among the bridge rows): true when some
	// value makes it hold. Empty when the filter reads no such value.
	std::string RenderFilterOverBridgeValues(const Node &filter);
	// Projected bridge reads of the query block, joined into its FROM: the read's text -> the
	// joined value column (the same read elsewhere in the block, a key or a sort key, reads it).
	std::map<std::string, std::string> joined_bridge_values_;
	void JoinProjectedBridgeValues(const Node &projections, std::vector<std::string> &tail_joins);
	std::string RenderFunction(const Node &node, const ExprContext &ctx);
	std::string RenderAggregate(const Node &node, const ExprContext &ctx);
	// The render stages of one aggregate (RenderAggregate), and what they share.
	struct AggregateCall;
	static void ReadAggregateParts(AggregateCall &a);
	void RenderAggregatedValue(AggregateCall &a, const ExprContext &ctx);
	std::string AggregatedVariableSql(const AggregateCall &a, const ExprContext &ctx);
	void AggregateConditions(AggregateCall &a);
	std::string RenderSubqueryAggregate(const AggregateCall &a, const ExprContext &ctx);
	std::string RenderBlockAggregate(AggregateCall &a, const ExprContext &ctx);
	std::string CombinedOverCoarserGroups(const AggregateCall &a, const std::vector<std::string> &per_keys,
	                                      const std::string &filter_sql);
	std::string RenderBinary(const Node &node, const ExprContext &ctx);
	std::string BridgeComparison(const Node &node, const ExprContext &ctx, const std::string &sql_op);
	std::string RenderChain(const Node &node, const ExprContext &ctx);
	// An equality operand inside a subquery that reads the foreign key of a variable of the block,
	// whose target the ungrouped block joins INNER through that key: the target's key column, the
	// same value in every row the block keeps. DuckDB then recognises the subquery as a part of the
	// block's own join (a minimum over the part's offers is taken from the block's rows, not from a
	// second scan). Empty when the operand is of no such form.
	std::string JoinedTargetKey(const Node &column, const ExprContext &ctx) const;
	std::string RenderNot(const Node &node, const ExprContext &ctx);
	// A negation whose variables are all foreign-key navigations to unique keys that the block
	// itself joins (INNER, from the same source through the same relationship): no row of them
	// satisfies the operand exactly when the one joined row does not, `(X) IS NOT TRUE` over that
	// row, without a second scan of the target. Empty when the negation is of no such form.
	std::string NegationOverJoinedRows(int scope, const Node &operand, const ExprContext &ctx);
	std::string NegatedDisjunctionByVariables(int scope, const Node &operand);
	// Aliases of the variables of a scope and of the scopes inside it.
	std::vector<std::string> VariablesWithin(int scope) const;
	// How the rows of a subquery scope meet the block's row: one equality `own = other` of a value
	// of theirs with a value of the block (an equality among the filters, the foreign key of a
	// navigation from a block variable, or the bridge end of a relationship between a block variable
	// and one of the scope's), every other condition reading the scope's variables alone.
	struct BlockRowLink {
		std::string own;
		std::string other;
		// The navigation's condition as RenderFrom writes it, when the link is a navigation.
		std::string navigation;
		// The other conditions, rendered in the scope.
		std::vector<std::string> conds;
		// Bridges joined in the scope's FROM: the link's own, when it is a relationship between a
		// block variable and one of the scope's, and those of links between the scope's variables.
		std::vector<std::string> joins;
	};
	// Finds the link of `scope` among `filters` (and, when `navigation_links`, a navigation; when
	// `bridge_links`, a relationship kept in a bridge); false when the rows meet the block's row any
	// other way or more than once.
	bool FindBlockRowLink(int scope, const std::vector<const Node *> &filters, bool navigation_links,
	                      bool bridge_links, BlockRowLink *link);
	// `SELECT own FROM <the scope's variables> WHERE [first AND] <conds>`, the link itself left out;
	// empty when the navigation's condition is not where RenderFrom puts it.
	std::string LinkedSubquerySql(int scope, const BlockRowLink &link, const std::string &first);
	// A negation or a failed existence test that is the whole of a filter of the block, linked to
	// the block's row as FindBlockRowLink says: `((other IS NULL) OR (other NOT IN (SELECT own ...
	// WHERE (own IS NOT NULL) AND ...)))`. In a filter of the block it keeps the rows NOT EXISTS
	// keeps: NOT IN is NULL (the row dropped) for a NULL `other`, which the first disjunct keeps, and
	// for a NULL among the values, which the subquery leaves out; DuckDB then plans the hash join of
	// the official `NOT IN` texts instead of decorrelating a NOT EXISTS. Empty when of no such form.
	std::string AntiJoinSql(int scope, const std::vector<const Node *> &filters, bool navigation_links);
	std::string ExistenceTestAsAntiJoin(const Node &agg);
	// The filter of the block being rendered (EmitFilters): only that whole node may take a form
	// that holds in a filter alone (a negation as NOT IN).
	const Node *block_filter_ = nullptr;
	struct BlockFilterMark {
		BlockFilterMark(const Node *&slot, const Node *filter) : slot_(slot) {
			slot_ = filter;
		}
		~BlockFilterMark() {
			slot_ = nullptr;
		}
		const Node *&slot_;
	};
public:
	// A top-level existence test (count compared with zero) whose subquery meets the block's row
	// only through one equality of a value of its own rows with a value of the block: that value IN
	// the subquery's values, a semi join of an uncorrelated subquery. Both forms drop the same rows
	// in a filter of the block (a NULL on either side matches nothing); elsewhere (under NOT, OR, in
	// a value) they differ, so only the block's filters take it. Empty when the test is of no such
	// form.
	std::string SemiJoinSql(const Node &test);
private:
	std::string RenderPresence(const Node &node, const ExprContext &ctx);
	// A COLUMN that reads a relationship kept in a bridge table (JT or JV), tested against the
	// bridge's rows: `EXISTS (SELECT 1 FROM bridge WHERE <source and index match> AND <test>)`, where
	// `test(b, m)` writes the test of one row (alias `b`). Empty when the node is no bridge read.
	// `(x IS NOT NULL)` / `(x IS NULL)`, or the existence of a bridge row when x reads a bridge.
	std::string BridgePresence(const Node &operand, const ExprContext &ctx, bool present);
	template <class Test>
	std::string BridgeRowExists(const Node &column, const ExprContext &ctx, Test test);
	std::string RenderRelationshipCall(const Node &node, const ExprContext &ctx, bool negated);
	std::string RenderWindow(const Node &node, const ExprContext &ctx);
	std::string GroupedTop(const Node &node, std::vector<std::string> *plain_keys,
	                       std::vector<const Node *> *plain_key_nodes = nullptr);
public:
	// "PARTITION BY ... ORDER BY ..." of a window; `invert` flips every direction.
	std::string WindowClause(const Node *partition, const Node *sort_keys, const ExprContext &ctx, bool invert);
private:
	std::string RenderSubqueryBlock(int scope, const std::string &select_list, const std::vector<std::string> &conds);
	// `SELECT 1 FROM ...` over the variables of `scope`, asked only whether it has a row: `filters`
	// are its conditions (nodes), `conds` more conditions written already. A link through a bridge
	// that is a plain conjunct of the filters and reaches a variable of the scope is joined in;
	// JoinsBridgeInExistence tells whether the filters hold one (otherwise the caller's own form).
	bool JoinsBridgeInExistence(int scope, const std::vector<const Node *> &filters);
	std::string ExistenceSubquerySql(int scope, const std::vector<const Node *> &filters,
	                                 const std::vector<std::string> &conds);
	// The bridge join of a conjunct of an existence test over `scope` (see ExistenceSubquerySql),
	// with the conditions its ends outside the scope put in the WHERE; false for any other conjunct.
	bool BridgeJoinInExistence(const Node &conjunct, int scope, std::string *join, std::vector<std::string> *where,
	                           BridgeEnds *ends = nullptr);
	std::string RenderValueList(const Node &node, const ExprContext &ctx);
	std::string RenderEntityCreation(const Node &node, const ExprContext &ctx);
	std::string RenderPropertyCall(const Node &node, const ExprContext &ctx);

	// Written by the scope stage alone.
	Analysis analysis_;
	CompileRun &run_;
	const QueryCompiler *outer_;
	// Emit-stage state of the block, kept apart from the analysis:
	// value variables bound by the block's filters (alias -> SQL of the value),
	std::map<std::string, std::string> bound_sql_;
	// and bridge rows joined for the block's relationship calls (join-table alias -> SQL alias).
	std::map<std::string, std::string> call_bridge_aliases_;
	// The query's GROUP BY keys as SQL, and whether its SELECT is grouped.
	std::vector<std::string> group_keys_sql_;
	bool grouped_ = false;
	// A plain projection reads an entity that is not among the query's keys (nor reached from one
	// by a foreign key): its value joins the GROUP BY and makes the groups finer than the keys.
	bool finer_than_keys_ = false;
	// The identities of those entities, grouped after the keys.
	std::vector<std::string> refining_identities_;
	// Concept variables counted by aggregates of the block whose identity is their table's
	// primary key; when the block reads that one table alone, its rows are those entities and
	// the second compile (count_rows_) counts rows.
	std::set<std::string> counted_entities_;
	bool rows_are_counted_entities_ = false;
	bool RowsAreEntitiesOf(const std::string &alias, const std::vector<const Node *> &filters) const;
	bool count_rows_ = false;
	// Navigations joined for aggregates that every aggregate of an ungrouped block reads only where
	// they reached their target: joined INNER (see EmitFrom).
	std::set<std::string> read_only_where_reached_;
	// Counts that JoinPerEntityCount made aggregates of the block's rows: the node -> its SQL.
	std::map<const Node *, std::string> joined_counts_;
	// The query as compiled when navigations were merged (the analysis points into it).
	std::unique_ptr<Node> merged_tree_;
	std::unique_ptr<Node> MergeFunctionalNavigations(const Node &query);
	// Merged navigations that stand for navigations joined into the block for several aggregates:
	// joined LEFT for each aggregate that reads them (JoinAggregateNavigations).
	std::set<std::string> shared_aggregate_navigations_;
	// The query as compiled when an aggregate it is grouped by (or ranks on) became an inner block.
	std::unique_ptr<Node> nested_tree_;
	// This compiler builds such an inner block: compiled as one block as it stands.
	bool inner_block_ = false;
	std::unique_ptr<Node> NestAggregateBlocks(const Node &query);
	bool ProjectionRefinesKeys(const Node &projection, const std::set<std::string> &key_aliases) const;
	std::vector<std::string> EntitiesRefiningKeys(const Node &projection,
	                                              const std::set<std::string> &key_aliases) const;
	void GroupByRefiningIdentities(const std::vector<std::string> &aliases, bool keys_name_groups);
	// Whether the variable is one of the keys or reached from one through foreign keys.
	bool DeterminedByKeys(const std::string &alias, const std::set<std::string> &key_aliases) const;
	// A plain read of the block's key entities and of entities they reach through foreign keys:
	// one value per group.
	bool ValueDeterminedByKeys(const Node &value) const;
	bool ReadsOnlyDetermined(const Node &value, const std::set<std::string> &determined) const;
	void CollectDeterminedByKeys(const std::vector<const Node *> &filters);
	bool ReadsOneValue(const Node &column) const;
	// Variables of the query's GROUP BY keys (not a rollup's).
	std::set<std::string> key_aliases_;
	// The key entities and the entities they determine (CollectDeterminedByKeys).
	std::set<std::string> determined_by_keys_;
	// Aggregates of the block over its own rows, as rendered, and the aggregate's row when the
	// aggregates of finer groups combine into theirs (sum, count, min, max; nullptr otherwise).
	struct BlockAggregate {
		std::string sql;
		const AggregateEntry *combine = nullptr;
		// The condition a row of the block meets to count in the aggregate (empty: every row
		// counts), and within it the aggregate's own conditions; a sum of a value that defaults to
		// 0 outside its condition counts 0 for each row that meets only its own conditions.
		std::string rows;
		std::string own_rows;
		// The conditions of `rows` and the own conditions, one by one.
		std::vector<std::string> row_conditions;
		std::vector<std::string> own_conditions;
		bool zero_elsewhere = false;
	};
	std::vector<BlockAggregate> block_aggregates_;
	// The conditions of each conditional value rendered (CASE WHEN conditions THEN value END).
	std::map<const Node *, std::vector<std::string>> conditional_value_conditions_;
	// Notes on the last block aggregate which of the block's rows count in it: those of its own
	// conditions `conds`, and of its argument's when that is a conditional value.
	void NoteAggregateRows(const Node *arg, const AggregateEntry &entry, bool distinct,
	                       const std::vector<std::string> &conds);
	// An ungrouped block whose every aggregate counts only the rows that meet a condition keeps only
	// the rows that meet one of those conditions; false (the block unchanged) when it is not of that form.
	bool KeepRowsAggregatesCount(BlockClauses &block);
	static std::string RowsBeyondBlockConditions(const BlockAggregate &aggregate, const std::vector<std::string> &where);
	// An ungrouped block over one root and navigations from it joined LEFT for its aggregates alone,
	// where each aggregate that reads such a target counts only the rows where it was reached: the
	// root's rows are kept once (a MATERIALIZED CTE under the root's alias) and the aggregates are
	// computed over them, those reading targets joined INNER to them. DuckDB joins INNER on a key
	// far faster than LEFT. False (the block unchanged) when it is not of that form.
	bool AggregateRowsApartFromTargets(BlockClauses &block);
	// The block's one root (a concept or data input, not navigated) and the navigations from it joined
	// LEFT through a unique single-column foreign key; false when the block's variables are not so.
	bool RootAndLeftTargets(const Variable *&root, std::vector<const Variable *> &targets);
	// An aggregate of the block was rendered in another form (over coarser groups, as a subquery,
	// over a bridge's values): a rollup is then aggregated over the block's rows as written.
	bool aggregates_not_combinable_ = false;
	void NoteBlockAggregate(const std::string &sql, const AggregateEntry &entry, bool distinct);
	// A rollup whose aggregates combine, aggregated first at its finest level and rolled up over
	// those groups' rows; false (the block unchanged) when it is not of that form.
	bool AggregateRollupFinestFirst(BlockClauses &block) const;
	// A grouped block over one root concept and the entities it reaches through foreign keys to
	// unique keys, grouped by (at least) the entities of the first hops, whose aggregates read the
	// root's rows alone: the root's rows are aggregated first, per foreign key value, with the
	// conditions on the root alone, and the aggregated rows are joined to the entities, one row per
	// group (its HAVING a WHERE). The join then meets one row per group instead of every root row.
	// False (the block unchanged) when it is not of that form.
	bool PreAggregateRootRows(BlockClauses &block);
	bool MayPreAggregateRootRows(const BlockClauses &block) const;
	// Whether every variable of the block that the aggregate's subquery reads is determined by the
	// keys, so that the subquery has one value per group.
	bool SubqueryFollowsKeys(const Node &aggregate, int scope) const;
};

// Walk stage (compile_walks.cpp): a copy of the tree in which every path walk and regular path
// query variable reads a CTE of its query that builds its rows, bound to its endpoints by filters;
// null when the tree holds no walk.
std::unique_ptr<Node> RewriteWalks(const Node &root, const CompileCatalog &catalog);

// Helpers shared by the stages.
// A relationship call whose last child is the OPTIONS node of a graph algorithm.
bool IsGraphAlgorithmCall(const Node &node);
// A filter that links two variables through a relationship: a call `R(s, t)` (its own optional
// flag read), a weighted call `R(s, t, value, index...)`, or an equality `s.R == t` of a
// relationship read with a variable. Only what the node says: whether the relationship and its
// mapping make it a link is the caller's to ask.
struct RelationshipLink {
	std::string relationship;
	std::string source;
	std::string target;
	bool optional = false;
	// A weighted link `R(s, t, value, index...)`: the value and index values its bridge row holds.
	const Node *value = nullptr;
	std::vector<const Node *> index;
};
bool ReadRelationshipLink(const Node &c, RelationshipLink *out);
// A grouped top-K filter (`top`, `bottom` and their distinct forms), which becomes a QUALIFY.
bool IsGroupedTop(const Node &n);
bool IsJoinTableAlias(const std::string &owner);
// Splits jt_<src>\x01<rel>\x01<alias>; false when the text is not of that form.
bool SplitJoinTableAlias(const std::string &owner, std::string *src, std::string *rel, std::string *alias);
std::string JoinStrings(const std::vector<std::string> &parts, const std::string &separator);
// Children of a node that are not flags ([5,<name>,...] with a non-empty name).
std::vector<const Node *> ArgumentChildren(const Node &node);
// Structural equality of two trees: the same types, names, values and children.
bool SameTree(const Node &a, const Node &b);
bool IsWindowFunction(const std::string &name);
// The aggregated expression of an aggregate node (not its separator, filters, keys or flags).
const Node *AggregateArgument(const Node &aggregate);
// "SELECT <list> FROM <from> WHERE <conditions>".
std::string SubquerySql(const std::string &select_list, const std::string &from, const std::vector<std::string> &conds);
// The identity of an entity whose key has several parts, from the parts' SQL: the text the concept
// table's generated id column holds (each part escaped, joined with '_').
std::string CompositeIdentitySql(const std::vector<std::string> &parts);
// Refuses an ENTITY_CREATION that stands in a condition position of the expression.
void RefuseEntityCondition(const Node &root);
// Renames variables throughout a tree: declarations, references, column owners (bridge-row
// owners too) and the ends of relationship and property calls.
void RenameVariables(Node &root, const std::map<std::string, std::string> &to);
// Whether every variable the tree names (variables, column owners, ends of calls) is one of the aliases.
bool ReadsOnly(const Node &root, const std::vector<std::string> &aliases);
// Whether the tree reads (as a variable or a column owner) one of the aliases.
bool ReferencesAny(const Node &root, const std::vector<std::string> &aliases);
// The conjuncts of a chain of CONJUNCTION nodes, in order, without recursion.
std::vector<const Node *> FlattenConjunction(const Node &root);

} // namespace compile
} // namespace vesk
