// Expression stage: one wire expression node to SQL.
//
// Every operator is parenthesised, every identifier quoted, every literal parsed. Chains of
// AND / OR are flattened without recursion. Aggregates whose variables belong to them alone
// become correlated subqueries; the others are aggregates of the query block.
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

namespace {

// Pairs an operator's wire spelling with its SQL spelling. The comparison flag marks operators
// that yield a truth value. TruthOf uses it to classify operands, and RenderBinary uses it to
// decide whether NULL tests, bridge matches and zoned timestamps need their special forms.
struct OperatorEntry {
	const char *wire;
	const char *sql;
	bool comparison;
};

// Both "=" and "==" map to SQL "=", so code that tests the wire name for equality must check both
// spellings. The operators "in", "not in" and "vesk_values" are absent because RenderBinary
// handles them before it looks here.
const OperatorEntry kOperators[] = {
    {"=", "=", true},   {"==", "=", true},  {"!=", "<>", true}, {"<", "<", true},   {"<=", "<=", true},
    {">", ">", true},   {">=", ">=", true}, {"+", "+", false},  {"-", "-", false},  {"*", "*", false},
    {"/", "/", false},  {"%", "%", false},
};

// Returns a pointer into the static table, or null for a name it does not hold. TruthOf takes null
// as a kind it cannot tell, while RenderBinary turns it into a compile error.
const OperatorEntry *FindOperator(const std::string &op) {
	for (auto &entry : kOperators) {
		if (op == entry.wire) {
			return &entry;
		}
	}
	return nullptr;
}

// A constant with a non-empty name is a flag, not a literal, so it does not count as NULL. The
// match is on the exact spelling, and a text constant carries its quotes in the value, so the text
// 'null' stays a text.
bool IsNullConstant(const Node &node) {
	if (node.type != NodeType::CONSTANT || !node.name.empty()) {
		return false;
	}
	return node.value == "null" || node.value == "NULL" || node.value == "None";
}

// A text constant of a timestamp with a zone offset, as the library's datetime writes one
// ('2024-01-05T09:00:00+05:30'). DuckDB's cast of such a text to TIMESTAMP drops the offset, so
// a comparison with a date or timestamp reads it as a TIMESTAMPTZ, as it reads a zone-aware
// datetime value.
bool IsZonedStampText(const Node &node) {
	// The pattern includes the surrounding quotes because a text constant keeps them in its value.
	// Seconds, fraction and offset minutes are optional: '2024-01-05 09:00+05' matches, while a
	// stamp without a numeric offset, or one ending in Z, does not. Being static, the expression
	// is built once.
	static const std::regex kZonedStamp(
	    "'[0-9]{4,}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]+)?)?[+-][0-9]{2}(:?[0-9]{2})?'");
	return node.type == NodeType::CONSTANT && node.name.empty() && std::regex_match(node.value, kZonedStamp);
}

// Operand kinds for the OR-versus-coalesce decision of a disjunction.
enum class Truth { Boolean, Value, Unknown };

// Classifies a node by its own type and name without looking into its children. Node types that
// may hold either kind, such as a column, fall to Unknown, and the callers settle those from the
// other operand or from the context.
Truth TruthOf(const Node &node) {
	switch (node.type) {
	case NodeType::BINARY_OPERATOR: {
		auto *op = FindOperator(node.name);
		if (op) {
			return op->comparison ? Truth::Boolean : Truth::Value;
		}
		return (node.name == "in" || node.name == "not in") ? Truth::Boolean : Truth::Unknown;
	}
	case NodeType::CONJUNCTION:
	case NodeType::DISJUNCTION:
	case NodeType::POSTFIX_OPERATOR:
	case NodeType::RELATIONSHIP_CALL:
	case NodeType::PROPERTY_CALL:
		return Truth::Boolean;
	case NodeType::CONSTANT: {
		if (!node.name.empty()) {
			return Truth::Unknown;
		}
		if (node.value == "True" || node.value == "False" || node.value == "TRUE" || node.value == "FALSE" ||
		    node.value == "true" || node.value == "false") {
			return Truth::Boolean;
		}
		// NULL fits a condition as well as a value, so it stays Unknown and takes the kind of the
		// operand beside it.
		return IsNullConstant(node) ? Truth::Unknown : Truth::Value;
	}
	case NodeType::FUNCTION_CALL:
		if (node.name == "NOT" || IsBooleanFunction(node.name)) {
			return Truth::Boolean;
		}
		if (FindAggregate(node.name) || node.name == "coalesce" || node.name == "join") {
			return Truth::Value;
		}
		return Truth::Unknown;
	case NodeType::VARIABLE:
	case NodeType::VALUE_LIST:
	case NodeType::ENTITY_CREATION:
		return Truth::Value;
	default:
		return Truth::Unknown;
	}
}


// The kind of a disjunction's two operands, an Unknown one taken as the other's; Boolean for a
// chain of more (always read as OR). `*mixed` when one is a condition and the other a value.
Truth DisjunctionOperands(const Node &disjunction, bool *mixed) {
	auto leaves = FlattenChain(disjunction);
	*mixed = false;
	// A chain such as a | b | c flattens to three leaves and is reported as Boolean without
	// classifying them. The test on the child count also catches a disjunction that wraps another
	// one, where two leaves do not mean two direct operands.
	if (leaves.size() != 2 || disjunction.children.size() != 2) {
		return Truth::Boolean; // a child is itself a disjunction
	}
	Truth a = TruthOf(*leaves[0]);
	Truth b = TruthOf(*leaves[1]);
	// One known side decides for the other: a column beside the constant 5 makes both a Value, and
	// a column beside x > 1 makes both Boolean. Two Unknown sides stay Unknown and are not mixed,
	// which leaves the choice to the caller.
	if (a == Truth::Unknown) {
		a = b;
	}
	if (b == Truth::Unknown) {
		b = a;
	}
	*mixed = a != b;
	return a;
}


} // namespace

// Whether NOT over this disjunction negates conditions (OR), not a chain of values (coalesce): the
// reading RenderChain gives the disjunction under a negation.
bool NegatesConditions(const Node &disjunction) {
	bool mixed = false;
	Truth kind = DisjunctionOperands(disjunction, &mixed);
	// Unknown counts as conditions here, because RenderChain reads two Unknown operands as OR when
	// its context expects a condition. The two must change together, or a negation would be
	// rendered for a different reading than its operand.
	return !mixed && kind != Truth::Value;
}

// Leaves of a chain of one node type, in order, without recursion.
std::vector<const Node *> FlattenChain(const Node &root) {
	std::vector<const Node *> leaves;
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == root.type) {
			// Children are pushed last to first so that they pop first to last: (a AND b) AND c
			// gives a, b, c. The leaves point into the caller's tree, which must outlive the list.
			for (size_t i = n->children.size(); i-- > 0;) {
				stack.push_back(&n->children[i]);
			}
		} else {
			leaves.push_back(n);
		}
	}
	return leaves;
}

// Looks for a variable or column of one of the given aliases anywhere below the root. A VARIABLE
// keeps its alias in the name and a COLUMN keeps it in the value, with the column's own name in
// the name field, so each type reads a different field.
bool ReferencesAny(const Node &root, const std::vector<std::string> &aliases) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if ((n->type == NodeType::VARIABLE || n->type == NodeType::COLUMN)) {
			const std::string &alias = n->type == NodeType::VARIABLE ? n->name : n->value;
			for (auto &a : aliases) {
				if (a == alias) {
					return true;
				}
			}
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

// A node that is not a conjunction comes back as a list of one, so callers can loop over conjuncts
// without a special case. A conjunction without children gives an empty list.
std::vector<const Node *> FlattenConjunction(const Node &root) {
	if (root.type != NodeType::CONJUNCTION) {
		return {&root};
	}
	return FlattenChain(root);
}

// Finds the expression being aggregated by skipping what only modifies the aggregate: its filters,
// its grouping, its named flag constants and the join separator. Returns null when nothing but
// modifiers is present, so callers must check before they dereference it.
const Node *AggregateArgument(const Node &aggregate) {
	for (auto &child : aggregate.children) {
		bool modifier = child.type == NodeType::FILTERS || child.type == NodeType::GROUP_BY ||
		                (child.type == NodeType::CONSTANT && !child.name.empty()) ||
		                (child.type == NodeType::FUNCTION_CALL && child.name == "string_join_sep");
		if (!modifier) {
			return &child;
		}
	}
	return nullptr;
}

// The aggregate gets its own subquery only if its scope has local variables and its argument reads
// at least one of them. Scopes are looked up by node address, so the node must be the one that was
// analysed and not a copy of it.
bool QueryCompiler::IsSubqueryAggregate(const Node &aggregate) const {
	auto it = analysis.scope_of_node.find(&aggregate);
	if (it == analysis.scope_of_node.end()) {
		return false;
	}
	const auto &locals = analysis.scopes[it->second].locals;
	const Node *arg = AggregateArgument(aggregate);
	return !locals.empty() && arg && ReferencesAny(*arg, locals);
}

// Tells whether a subquery aggregate keeps one value within each group of the outer block. It
// gathers the aliases the subquery depends on, then requires each outer one among them to be
// determined by the grouping keys; a single undetermined alias makes the answer false.
bool QueryCompiler::SubqueryFollowsKeys(const Node &aggregate, int scope) const {
	std::vector<std::string> read;
	std::vector<const Node *> stack {&aggregate};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		std::string src, rel, alias;
		if (n->type == NodeType::VARIABLE) {
			read.push_back(n->name);
		} else if (n->type == NodeType::COLUMN && SplitJoinTableAlias(n->value, &src, &rel, &alias)) {
			// A column of a bridge row depends on both ends of the link, so the source and the
			// target alias are both recorded.
			read.push_back(src);
			read.push_back(alias);
		} else if (n->type == NodeType::COLUMN) {
			read.push_back(n->value);
		} else if (n->type == NodeType::RELATIONSHIP_CALL || n->type == NodeType::PROPERTY_CALL) {
			read.push_back(n->value);
			if (!n->children.empty() && n->children[0].type == NodeType::CONSTANT && n->children[0].name.empty()) {
				read.push_back(n->children[0].value); // the called target
			}
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	// A local variable reached by navigation ties the subquery to its source even when the
	// aggregate's text does not name that source. Without this step such a dependence on an outer
	// row would go unnoticed.
	for (auto &local : analysis.scopes[scope].locals) {
		const Variable *var = analysis.Find(local);
		if (var && var->navigated) {
			read.push_back(var->nav_source);
		}
	}
	for (auto &alias : read) {
		const Variable *var = analysis.Find(alias);
		// Only entity and data input variables of the outer block, scope 0, matter here. Locals
		// vary inside the subquery by design, and an alias that the analysis does not know is
		// passed over.
		if (!var || var->scope != 0 || var->kind == VariableKind::Primitive) {
			continue;
		}
		// A data input's rows are no entities that keys determine.
		bool determined = var->kind == VariableKind::DataInput ? key_aliases_.count(alias) > 0
		                                                        : DeterminedByKeys(alias, key_aliases_);
		if (!determined) {
			return false;
		}
	}
	return true;
}

// Throws instead of falling back to the outer scope: a node without a recorded scope stands where
// the analysis did not expect an expression, and guessing would attach its variables to the wrong
// block.
int QueryCompiler::ScopeOf(const Node &node) const {
	auto it = analysis.scope_of_node.find(&node);
	if (it == analysis.scope_of_node.end()) {
		throw CompileError(std::string("vesk: a ") + wire::NodeTypeName(node.type) + " node " + QuoteString(node.name) +
		                   " stands where the compiler does not read expressions");
	}
	return it->second;
}

// The saw_aggregate pointer is both an output and a permission. Block aggregates are allowed only
// when the caller passes it and the condition belongs to scope 0; with nullptr, as in the filters
// of a count test, they are not. Entity creations are refused before any SQL is built.
std::string QueryCompiler::Condition(const Node &node, int block_scope, bool *saw_aggregate) {
	ExprContext ctx;
	ctx.block_scope = block_scope;
	ctx.condition = true;
	ctx.saw_aggregate = saw_aggregate;
	ctx.allow_block_aggregate = saw_aggregate != nullptr && block_scope == 0;
	RefuseEntityCondition(node);
	return Expr(node, ctx);
}

// Dispatches on the node type and recurses through the Render methods, which hand the context
// down. Its condition flag says whether a truth value or a plain value is wanted, and that decides
// how an ambiguous disjunction is read. A variable standing alone renders as its entity's
// identity.
std::string QueryCompiler::Expr(const Node &n, const ExprContext &ctx) {
	switch (n.type) {
	case NodeType::VARIABLE: {
		const Variable *var = Lookup(n.name);
		if (!var) {
			throw CompileError("vesk: unknown variable " + QuoteString(n.name));
		}
		if (var->kind == VariableKind::Primitive && !IsBound(*var)) {
			throw CompileError("vesk: the value variable " + QuoteString(var->alias) +
			                   " is not bound: compare it with a value in the query's filters");
		}
		return IdentitySql(*var);
	}
	case NodeType::COLUMN:
		return RenderColumn(n, ctx);
	case NodeType::BINARY_OPERATOR:
		return RenderBinary(n, ctx);
	case NodeType::CONJUNCTION:
	case NodeType::DISJUNCTION:
		return RenderChain(n, ctx);
	case NodeType::CONSTANT:
		if (!n.name.empty()) {
			throw CompileError("vesk: the flag " + QuoteString(n.name) + " cannot stand as a value");
		}
		return ParseLiteral(n.value).sql;
	case NodeType::FUNCTION_CALL:
		return RenderFunction(n, ctx);
	case NodeType::ALIAS:
		// An alias without an expression stands for a missing value. With one expression only that
		// expression is rendered; the alias name does not reach the SQL here.
		if (n.children.empty()) {
			return "NULL";
		}
		if (n.children.size() != 1) {
			throw CompileError("vesk: an ALIAS node holds exactly one expression");
		}
		return Expr(n.children[0], ctx);
	case NodeType::POSTFIX_OPERATOR:
		return RenderPresence(n, ctx);
	case NodeType::RELATIONSHIP_CALL:
		return RenderRelationshipCall(n, ctx, false);
	case NodeType::VALUE_LIST:
		return RenderValueList(n, ctx);
	case NodeType::PROPERTY_CALL:
		return RenderPropertyCall(n, ctx);
	case NodeType::QUERY:
	case NodeType::UNION_QUERY: {
		// The nested compiler receives this one as its outer compiler, so names of the enclosing
		// query can still be resolved, as RenderColumn does for bridge rows. Sharing run_ keeps
		// the alias counters common, so generated names do not collide between nesting levels.
		QueryCompiler inner(run_, this);
		return "(" + inner.CompileAny(n) + ")";
	}
	case NodeType::ENTITY_CREATION:
		return RenderEntityCreation(n, ctx);
	default:
		ThrowNotSupported(std::string("the node ") + wire::NodeTypeName(n.type) + " in an expression");
	}
}

// An entity creation inside a query stands for the entity its fields describe: its value is that
// entity's identity, computed from the fields given for the concept's key columns exactly as a
// variable's identity is (one key: the field's value; a composite key: the generated id text).
std::string QueryCompiler::RenderEntityCreation(const Node &n, const ExprContext &ctx) {
	auto info = run_.catalog->FindConcept(n.name);
	if (!info) {
		throw CompileError("vesk: unknown concept " + QuoteString(n.name) + " in an ENTITY_CREATION in an expression");
	}
	if (info->synthetic || info->keys.empty()) {
		throw CompileError("vesk: the ENTITY_CREATION in an expression of concept " + QuoteString(n.name) +
		                   " has no identity columns to compare");
	}
	std::map<std::string, const Node *> fields;
	for (auto &field : n.children) {
		if (field.type != NodeType::ALIAS || field.name.empty() || field.children.size() > 1) {
			throw CompileError("vesk: an ENTITY_CREATION holds one ALIAS per field");
		}
		// A repeated field is refused, since the map would otherwise keep the first value and
		// silently drop the second.
		if (!fields.emplace(field.name, &field).second) {
			throw CompileError("vesk: the ENTITY_CREATION of concept " + QuoteString(n.name) + " gives the field " +
			                   QuoteString(field.name) + " twice");
		}
	}
	std::vector<std::string> parts;
	// Parts follow the catalog's key order, not the order of the fields in the node. With keys (a,
	// b) and fields given as b, a, the parts are still a, b, which the composite identity needs to
	// equal the one computed for a variable. Fields that are not keys are not rendered.
	for (auto &key : info->keys) {
		auto it = fields.find(key);
		if (it == fields.end() || it->second->children.empty()) {
			throw CompileError("vesk: the ENTITY_CREATION in an expression gives no value for the identity field " +
			                   QuoteString(key) + " of concept " + QuoteString(n.name));
		}
		// A key is a value even when the creation stands inside a condition. Clearing the flag
		// makes a disjunction of two columns read as coalesce instead of OR.
		ExprContext value = ctx;
		value.condition = false;
		parts.push_back(Expr(it->second->children[0], value));
	}
	return parts.size() == 1 ? parts[0] : CompositeIdentitySql(parts);
}

// An entity creation standing where a condition is expected (a filter, an operand of AND, OR or
// NOT, an aggregate's filter) would be read as a truth value: refused.
void RefuseEntityCondition(const Node &root) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::ENTITY_CREATION) {
			ThrowNotSupported("an ENTITY_CREATION of concept " + QuoteString(n->name) +
			                  " used as a condition (compare a variable with it instead)");
		}
		// Descends only through nodes whose children are themselves read as conditions. A
		// comparison is not entered, so comparing a variable with an entity creation passes while
		// a bare creation under AND, OR or NOT is refused.
		if (n->type == NodeType::CONJUNCTION || n->type == NodeType::DISJUNCTION ||
		    (n->type == NodeType::FUNCTION_CALL && n->name == "NOT") ||
		    (n->type == NodeType::ALIAS && n->children.size() == 1)) {
			for (auto &child : n->children) {
				stack.push_back(&child);
			}
		}
	}
}

std::string QueryCompiler::RenderValueList(const Node &n, const ExprContext &ctx) {
	std::vector<std::string> items;
	for (auto &child : n.children) {
		items.push_back(Expr(child, ctx));
	}
	return "[" + JoinStrings(items, ", ") + "]";
}

namespace {

// A COLUMN that reads a relationship stored in a bridge (JT or JV), with its parts.
struct BridgeRead {
	const Variable *src = nullptr;
	Mapping mapping;
	std::string relationship;
};

} // namespace

// Describes a bridge read in three parts: the FROM item, the conditions that tie it to the source
// and the index values, and the column that holds the value. Returns false without touching the
// output when the column is not such a read, so the caller can fall back to another form.
bool QueryCompiler::ReadBridgeValue(const Node &col, const ExprContext &ctx, BridgeValue *out) {
	if (col.type != NodeType::COLUMN || IsJoinTableAlias(col.value)) {
		return false;
	}
	const Variable *var = Lookup(col.value);
	// Without index values a property column of the same name wins over the relationship. Index
	// values can only belong to a relationship, so with them the property lookup is skipped.
	if (!var || var->kind != VariableKind::Concept || var->eliminated ||
	    (col.children.empty() && FindPropertyColumn(var->name, col.name))) {
		return false;
	}
	auto info = FindRelationship(var->name, col.name);
	if (!info || !info->mapping ||
	    (info->mapping->kind != MappingKind::JoinTable && info->mapping->kind != MappingKind::ValueBridge)) {
		return false;
	}
	const Mapping &m = *info->mapping;
	// Fewer index values than index columns are accepted: with two index columns and one value,
	// only the first is constrained and several rows may match. More values than columns would run
	// past the end of the column list, hence the error.
	if (col.children.size() > m.index_columns.size()) {
		throw CompileError("vesk: relationship " + QuoteString(col.name) + " has " +
		                   std::to_string(m.index_columns.size()) + " index columns but is read with " +
		                   std::to_string(col.children.size()) + " index values");
	}
	std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
	std::string key = IdentitySql(*var);
	// A source-qualified bridge stores the concept name in front of the key. For a concept Person
	// with key 7 the source column is compared with 'Person:7', so an unprefixed key would match
	// nothing.
	if (m.source_qualified) {
		key = "concat(" + QuoteString(var->name + ":") + ", " + key + ")";
	}
	out->item = QuoteIdent(m.table) + " AS " + QuoteIdent(b);
	out->conds = {Column(b, m.source_column) + " = " + key};
	for (size_t i = 0; i < col.children.size(); i++) {
		out->conds.push_back(Column(b, m.index_columns[i]) + " = " + Expr(col.children[i], ctx));
	}
	// A value bridge keeps its value in the target column. A join table gives its value column
	// when it has one, and otherwise the identity of the linked target.
	out->value = Column(b, m.kind == MappingKind::ValueBridge
	                           ? m.target_column
	                           : (m.value_column.empty() ? m.target_column : m.value_column));
	return true;
}

// A relationship with several values read in a projection gives one row per value: its bridge
// is joined into the block (LEFT when the source is optional, so an absent source keeps its
// row) and the projection reads the joined row. Reads nested in aggregates, windows or nested
// queries are left to them. Two reads of the same relationship with the same index values share
// one join, so they name the same value.
namespace {

} // namespace


// Serialises a subtree in preorder, with separators and child counts, so that equal text means
// equal structure. It serves as the key for joined bridge values: two reads at different places in
// the query get the same key, which node addresses could not provide.
std::string NodeText(const Node &root) {
		std::string out;
		std::vector<const Node *> stack {&root};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			out += std::to_string(static_cast<int>(n->type)) + '\x01' + n->name + '\x01' + n->value + '\x02' +
			       std::to_string(n->children.size()) + '\x03';
			for (size_t i = n->children.size(); i-- > 0;) {
				stack.push_back(&n->children[i]);
			}
		}
		return out;
}

void QueryCompiler::JoinProjectedBridgeValues(const Node &projections, std::vector<std::string> &tail_joins) {
	std::vector<const Node *> stack;
	for (size_t i = projections.children.size(); i-- > 0;) {
		stack.push_back(&projections.children[i]);
	}
	// The stack was filled in reverse, so projections are visited from left to right and the joins
	// are emitted in that order. Index values below a column are not visited, because reading the
	// bridge renders them itself.
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY ||
		    (n->type == NodeType::FUNCTION_CALL && (n->name == "NOT" || FindAggregate(n->name) || IsWindowFunction(n->name)))) {
			continue;
		}
		if (n->type == NodeType::COLUMN) {
			const Variable *var = analysis.Find(n->value);
			BridgeValue bridge;
			if (var && var->scope == 0) {
				std::string key = NodeText(*n);
				// The key is checked first, since a successful read takes a new alias number that
				// a repeated read must not use. Default context values are enough here because the
				// read belongs to the outer block.
				if (!joined_bridge_values_.count(key) && ReadBridgeValue(*n, ExprContext(), &bridge)) {
					// An INNER JOIN drops a source that has no matching bridge row. Joins of
					// different relationships multiply: a source with two values in one and three
					// in the other gives six rows.
					tail_joins.push_back(std::string(var->optional || var->nav_call_optional ? " LEFT JOIN " : " INNER JOIN ") +
					                     bridge.item + " ON " + JoinStrings(bridge.conds, " AND "));
					// From here on RenderColumn finds this key and returns the joined column
					// instead of building a scalar subquery.
					joined_bridge_values_[key] = bridge.value;
				}
			}
			continue;
		}
		for (size_t i = n->children.size(); i-- > 0;) {
			stack.push_back(&n->children[i]);
		}
	}
}

// Returns the filter wrapped in an EXISTS over the bridges it reads, or an empty string when it
// reads none this way or holds an aggregate or window, so the caller can render it normally.
std::string QueryCompiler::RenderFilterOverBridgeValues(const Node &filter) {
	// Reads of the block's own variables outside comparisons, presence tests, negations,
	// aggregates, windows, calls and nested queries (those read bridges their own way).
	std::vector<std::pair<const Node *, bool>> stack {{&filter, false}};
	std::vector<const Node *> reads;
	bool aggregates = false;
	while (!stack.empty()) {
		auto [n, operand_of_test] = stack.back();
		stack.pop_back();
		if (n->type == NodeType::FUNCTION_CALL && (FindAggregate(n->name) || IsWindowFunction(n->name))) {
			aggregates = true;
			continue;
		}
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY || n->type == NodeType::RELATIONSHIP_CALL ||
		    n->type == NodeType::PROPERTY_CALL || n->type == NodeType::ENTITY_CREATION ||
		    (n->type == NodeType::FUNCTION_CALL && n->name == "NOT")) {
			continue;
		}
		if (n->type == NodeType::COLUMN) {
			const Variable *var = analysis.Find(n->value);
			if (!operand_of_test && var && var->scope == 0 && !joined_bridge_values_.count(NodeText(*n))) {
				reads.push_back(n);
			}
			continue;
		}
		// The flag concerns direct operands only. In a.b = 1 the column is an operand of the test
		// and is left to BridgeComparison; in (a.b + 1) > 3 its parent is the addition, so it is
		// collected and joined.
		bool test = n->type == NodeType::POSTFIX_OPERATOR ||
		            (n->type == NodeType::BINARY_OPERATOR && FindOperator(n->name) && FindOperator(n->name)->comparison);
		for (size_t i = n->children.size(); i-- > 0;) {
			stack.push_back({&n->children[i], test});
		}
	}
	std::string from;
	std::vector<std::string> keys;
	if (aggregates) {
		return ""; // a condition on the groups: each read stays one value of its source
	}
	for (auto *read : reads) {
		BridgeValue bridge;
		std::string key = NodeText(*read);
		// A second read with the same key is skipped, so both occurrences in the filter test the
		// same bridge row rather than two independent ones.
		if (joined_bridge_values_.count(key) || !ReadBridgeValue(*read, ExprContext(), &bridge)) {
			continue;
		}
		// Joined LEFT to one row, so a source without values still tests the filter once, with
		// NULL for the missing value (a disjunction may hold without it).
		if (from.empty()) {
			from = "(SELECT 1) AS " + QuoteIdent("__vesk_any_" + std::to_string(++run_.subquery_counter));
		}
		from += " LEFT JOIN " + bridge.item + " ON " + JoinStrings(bridge.conds, " AND ");
		joined_bridge_values_[key] = bridge.value;
		keys.push_back(key);
	}
	if (keys.empty()) {
		return "";
	}
	ExprContext ctx;
	ctx.condition = true;
	// The filter must be rendered while its keys are registered, because that is what makes
	// RenderColumn use the joined columns.
	std::string test = Expr(filter, ctx);
	// These aliases are visible only inside the EXISTS. Leaving the keys registered would make
	// later expressions of the block name a bridge that is not in their FROM clause. Only keys
	// added by this call are removed; those of joined projections stay.
	for (auto &key : keys) {
		joined_bridge_values_.erase(key);
	}
	return "EXISTS (SELECT 1 FROM " + from + " WHERE " + test + ")";
}

// Resolves a column by trying the more specific meanings first: a bridge value already joined, a
// bridge row alias, a data input, an eliminated variable, a property, a relationship, and at last
// the plain column name. Changing the order changes which meaning wins when names coincide.
std::string QueryCompiler::RenderColumn(const Node &n, const ExprContext &ctx) {
	if (!joined_bridge_values_.empty()) {
		auto joined = joined_bridge_values_.find(NodeText(n));
		if (joined != joined_bridge_values_.end()) {
			return joined->second;
		}
	}
	std::string src_alias, rel, alias;
	if (SplitJoinTableAlias(n.value, &src_alias, &rel, &alias)) {
		// The bridge row may have been joined by an enclosing query, so the compilers are searched
		// from the innermost outwards and the nearest one that joined it is used.
		for (const QueryCompiler *qc = this; qc; qc = qc->outer_) {
			if (const std::string *bridge = qc->BridgeAlias(n.value)) {
				return Column(*bridge, n.name);
			}
		}
		throw CompileError("vesk: the bridge row of relationship " + QuoteString(rel) + " between " +
		                   QuoteString(src_alias) + " and " + QuoteString(alias) +
		                   " is not joined in this query (it is joined when the navigation goes through a bridge)");
	}
	const Variable *var = Lookup(n.value);
	if (!var) {
		throw CompileError("vesk: the column " + QuoteString(n.name) + " belongs to " + QuoteString(n.value) +
		                   ", which is not a variable of the query");
	}
	if (var->kind == VariableKind::DataInput) {
		return Column(var->alias, n.name);
	}
	// An eliminated variable has no table of its own to read from, so whatever column is named,
	// its identity is rendered.
	if (var->eliminated) {
		return IdentitySql(*var); // only its key is read
	}
	if (var->kind == VariableKind::Primitive) {
		throw CompileError("vesk: the value variable " + QuoteString(var->alias) + " has no column " +
		                   QuoteString(n.name));
	}
	if (n.children.empty()) {
		if (auto column = FindPropertyColumn(var->name, n.name)) {
			return Column(var->alias, *column);
		}
	}
	if (auto info = FindRelationship(var->name, n.name)) {
		if (!info->mapping) {
			throw CompileError("vesk: relationship " + QuoteString(n.name) + " of concept " + QuoteString(var->name) +
			                   " has no registered mapping");
		}
		const Mapping &m = *info->mapping;
		if (!n.children.empty() && m.kind != MappingKind::ValueBridge && m.kind != MappingKind::JoinTable) {
			throw CompileError("vesk: relationship " + QuoteString(n.name) + " takes no index arguments");
		}
		switch (m.kind) {
		case MappingKind::ForeignKey:
			// The key of the target lies on the source's own row, so no join or subquery is
			// needed.
			return Column(var->alias, m.column);
		case MappingKind::ForeignKeyOnTarget: {
			auto target = run_.catalog->FindConcept(info->target);
			if (!target) {
				throw CompileError("vesk: relationship " + QuoteString(n.name) + " of concept " + QuoteString(var->name) +
				                   " leads to the unknown concept " + QuoteString(info->target));
			}
			// Without key columns the target has no identity to return, so there is nothing the
			// subquery could select.
			if (target->synthetic || target->keys.empty()) {
				ThrowNotSupported("reading relationship " + QuoteString(n.name) +
				                  " stored on the table of a concept without identity columns");
			}
			// The target's identity, read from its row that holds this entity's key.
			std::string t = "__vesk_t_" + std::to_string(++run_.subquery_counter);
			std::vector<std::string> parts;
			for (auto &key : target->keys) {
				parts.push_back(Column(t, key));
			}
			std::string identity = parts.size() == 1 ? parts[0] : CompositeIdentitySql(parts);
			return "(" +
			       SubquerySql(identity, QuoteIdent(target->table) + " AS " + QuoteIdent(t),
			                   {Column(t, m.column) + " = " + IdentitySql(*var)}) +
			       ")";
		}
		// A bridge read that was not joined into the block becomes a correlated scalar subquery.
		// The source condition ties it to the current row, and each index value given narrows it
		// further.
		case MappingKind::JoinTable:
		case MappingKind::ValueBridge: {
			std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
			std::string value = m.kind == MappingKind::ValueBridge
			                        ? m.target_column
			                        : (m.value_column.empty() ? m.target_column : m.value_column);
			std::string key = IdentitySql(*var);
			if (m.source_qualified) {
				key = "concat(" + QuoteString(var->name + ":") + ", " + key + ")";
			}
			std::vector<std::string> conds {Column(b, m.source_column) + " = " + key};
			if (n.children.size() > m.index_columns.size()) {
				throw CompileError("vesk: relationship " + QuoteString(n.name) + " has " +
				                   std::to_string(m.index_columns.size()) + " index columns but is read with " +
				                   std::to_string(n.children.size()) + " index values");
			}
			for (size_t i = 0; i < n.children.size(); i++) {
				conds.push_back(Column(b, m.index_columns[i]) + " = " + Expr(n.children[i], ctx));
			}
			return "(" + SubquerySql(Column(b, value), QuoteIdent(m.table) + " AS " + QuoteIdent(b), conds) + ")";
		}
		}
	}
	if (!n.children.empty()) {
		throw CompileError("vesk: " + QuoteString(n.name) + " of concept " + QuoteString(var->name) +
		                   " is read with index values but is not a relationship");
	}
	// An identity column, or a column of a table the catalog describes only in part (a CTE's
	// col_<i>): read it as it stands; the name is quoted.
	return Column(var->alias, n.name);
}

// Recognises a count over the aggregate's own variables compared with the literal 0, with the
// count on the left. A count cannot be negative, so > and != mean that a row exists, while <= and
// = mean that none does. The output is written only when the result is true.
bool QueryCompiler::IsCountZeroTest(const Node &n, bool *exists) const {
	if (n.type != NodeType::BINARY_OPERATOR || n.children.size() != 2) {
		return false;
	}
	const Node &agg = n.children[0];
	const Node &zero = n.children[1];
	if (agg.type != NodeType::FUNCTION_CALL || !IsCount(agg.name) || zero.type != NodeType::CONSTANT ||
	    !zero.name.empty() || zero.value != "0") {
		return false;
	}
	auto it = analysis.scope_of_node.find(&agg);
	if (it == analysis.scope_of_node.end() || analysis.scopes[it->second].locals.empty()) {
		return false;
	}
	if (n.name == "!=" || n.name == ">") {
		*exists = true;
		return true;
	}
	if (n.name == "=" || n.name == "==" || n.name == "<=") {
		*exists = false;
		return true;
	}
	return false;
}

// Builds an EXISTS over the bridge behind a column, correlated with the source entity and the
// index values. The callback receives the bridge alias and the mapping and supplies the last
// condition. An empty result means the column does not read a bridge, and the caller then uses its
// ordinary form.
template <class Test>
std::string QueryCompiler::BridgeRowExists(const Node &col, const ExprContext &ctx, Test test) {
	if (col.type != NodeType::COLUMN || IsJoinTableAlias(col.value)) {
		return "";
	}
	const Variable *var = Lookup(col.value);
	if (!var || var->kind != VariableKind::Concept || var->eliminated || FindPropertyColumn(var->name, col.name)) {
		return "";
	}
	auto info = FindRelationship(var->name, col.name);
	if (!info || !info->mapping ||
	    (info->mapping->kind != MappingKind::JoinTable && info->mapping->kind != MappingKind::ValueBridge)) {
		return "";
	}
	const Mapping &m = *info->mapping;
	std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
	std::string key = IdentitySql(*var);
	if (m.source_qualified) {
		key = "concat(" + QuoteString(var->name + ":") + ", " + key + ")";
	}
	std::vector<std::string> conds {Column(b, m.source_column) + " = " + key};
	if (col.children.size() > m.index_columns.size()) {
		throw CompileError("vesk: relationship " + QuoteString(col.name) + " is read with too many index values");
	}
	for (size_t i = 0; i < col.children.size(); i++) {
		conds.push_back(Column(b, m.index_columns[i]) + " = " + Expr(col.children[i], ctx));
	}
	conds.push_back(test(b, m));
	return "EXISTS (SELECT 1 FROM " + QuoteIdent(m.table) + " AS " + QuoteIdent(b) + " WHERE " +
	       JoinStrings(conds, " AND ") + ")";
}

std::string QueryCompiler::BridgePresence(const Node &operand, const ExprContext &ctx, bool present) {
	// A relationship kept in a bridge is present when the bridge holds a row with a value for it.
	std::string test = BridgeRowExists(operand, ctx, [&](const std::string &b, const Mapping &m) {
		std::string value =
		    m.kind == MappingKind::ValueBridge || m.value_column.empty() ? m.target_column : m.value_column;
		return Column(b, value) + " IS NOT NULL";
	});
	// The negated form holds both for a source without bridge rows and for one whose rows carry
	// only NULL, so either case counts as absent.
	if (!test.empty()) {
		return present ? test : "(NOT " + test + ")";
	}
	return "(" + Expr(operand, ctx) + (present ? " IS NOT NULL)" : " IS NULL)");
}

// A value read from a bridge compared with another: a match among the bridge's rows (the
// relationship may hold many values, so it is never read as one scalar value). Empty when neither
// side reads a bridge. Kept apart from RenderBinary, whose frame every level of a deep arithmetic
// chain holds.
std::string QueryCompiler::BridgeComparison(const Node &n, const ExprContext &ctx, const std::string &sql_op) {
	// The left side is tried first. When both sides read a bridge, the left one becomes the EXISTS
	// and the right one is rendered inside it through Expr as an ordinary operand.
	for (int side = 0; side < 2; side++) {
		const Node &col = n.children[side];
		const Node &other = n.children[1 - side];
		std::string test = BridgeRowExists(col, ctx, [&](const std::string &b, const Mapping &m) {
			std::string cell, value;
			if (m.kind == MappingKind::ValueBridge) {
				cell = Column(b, m.target_column);
				value = Expr(other, ctx);
			} else if (!m.value_column.empty() && other.type != NodeType::VARIABLE) {
				cell = Column(b, m.value_column);
				value = Expr(other, ctx);
			} else {
				cell = Column(b, m.target_column);
				value = Expr(other, ctx);
				// The stored target carries its concept name as a prefix, so the compared identity
				// needs the same prefix. Only a variable tells which concept that is; a computed
				// value does not, and is refused.
				if (m.target_qualified) {
					const Variable *tgt = other.type == NodeType::VARIABLE ? Lookup(other.name) : nullptr;
					if (!tgt) {
						ThrowNotSupported("comparing a qualified bridge end with a computed value");
					}
					value = "concat(" + QuoteString(tgt->name + ":") + ", " + value + ")";
				}
			}
			// The operands keep their written order, since < and > are not symmetric: 5 < a.b must
			// become 5 < cell and not cell < 5.
			return side == 0 ? cell + " " + sql_op + " " + value : value + " " + sql_op + " " + cell;
		});
		if (!test.empty()) {
			return test;
		}
	}
	return "";
}

std::string QueryCompiler::RenderBinary(const Node &n, const ExprContext &ctx) {
	const std::string &op = n.name;
	bool exists = false;
	// This test comes before the general operator handling, which would render the aggregate
	// itself and compare its number with zero.
	if (IsCountZeroTest(n, &exists)) {
		// count(x) compared with zero over the aggregate's own variables: an existence test.
		const Node &agg = n.children[0];
		// The anti-join form is tried only for a NOT EXISTS test that is itself the block's
		// current filter, checked by node address. Nested under OR, for example, it could not be
		// turned into a join. An empty result falls through to the subquery form.
		if (!exists && &n == block_filter_) {
			std::string anti_join = ExistenceTestAsAntiJoin(agg);
			if (!anti_join.empty()) {
				return anti_join;
			}
		}
		int scope = ScopeOf(agg);
		std::vector<const Node *> filters;
		for (auto &child : agg.children) {
			if (child.type == NodeType::FILTERS) {
				for (auto &f : child.children) {
					filters.push_back(&f);
				}
			}
		}
		// A count over an expression skips NULLs, so an existence test must also require the
		// argument to be present. Rows 3 and NULL count as one, and a single NULL row counts as
		// zero. A bare variable adds no such condition.
		auto present = [&]() {
			std::vector<std::string> conds;
			for (auto *arg : ArgumentChildren(agg)) {
				if (arg->type != NodeType::FILTERS && arg->type != NodeType::GROUP_BY && arg->type != NodeType::VARIABLE) {
					ExprContext inner;
					inner.block_scope = scope;
					conds.push_back("(" + Expr(*arg, inner) + " IS NOT NULL)");
				}
			}
			return conds;
		};
		std::string sub;
		// Some filters need their bridges joined inside the existence test. In the other case each
		// filter is rendered as a condition of the aggregate's scope, with nullptr so that block
		// aggregates stay out of it.
		if (JoinsBridgeInExistence(scope, filters)) {
			sub = ExistenceSubquerySql(scope, filters, present());
		} else {
			std::vector<std::string> conds;
			for (auto *f : filters) {
				conds.push_back(Condition(*f, scope, nullptr));
			}
			auto more = present();
			conds.insert(conds.end(), more.begin(), more.end());
			sub = RenderSubqueryBlock(scope, "1", conds);
		}
		return std::string(exists ? "EXISTS (" : "NOT EXISTS (") + sub + ")";
	}
	if (op == "in" || op == "not in") {
		if (n.children.size() != 2) {
			throw CompileError("vesk: " + QuoteString(op) + " takes two operands");
		}
		std::string left = Expr(n.children[0], ctx);
		const Node &right = n.children[1];
		bool negated = op == "not in";
		if (right.type == NodeType::VALUE_LIST) {
			// SQL has no empty IN list, so the result is written as a constant: nothing is in an
			// empty list, and everything is outside it, even a NULL left side.
			if (right.children.empty()) {
				return negated ? "TRUE" : "FALSE";
			}
			std::vector<std::string> items;
			for (auto &item : right.children) {
				items.push_back(Expr(item, ctx));
			}
			return "(" + left + (negated ? " NOT IN (" : " IN (") + JoinStrings(items, ", ") + "))";
		}
		if (right.type == NodeType::QUERY || right.type == NodeType::UNION_QUERY) {
			QueryCompiler inner(run_, this);
			return "(" + left + (negated ? " NOT IN (" : " IN (") + inner.CompileAny(right) + "))";
		}
		throw CompileError("vesk: " + QuoteString(op) + " needs a value list or a query on its right");
	}
	if (op == "vesk_values") {
		// Holds where the entity has a value in that solution equal to the value side.
		return "(" + SolutionValueSql(n) + " = " + Expr(n.children[1], ctx) + ")";
	}
	auto *entry = FindOperator(op);
	if (!entry) {
		throw CompileError("vesk: unknown operator " + QuoteString(op));
	}
	if (n.children.size() == 1 && (op == "=" || op == "==" || op == "!=")) {
		// An equality whose other side was None: a test for a missing value.
		return BridgePresence(n.children[0], ctx, op == "!=");
	}
	if (n.children.size() != 2) {
		throw CompileError("vesk: the operator " + QuoteString(op) + " takes two operands, found " +
		                   std::to_string(n.children.size()));
	}
	const Node &l = n.children[0];
	const Node &r = n.children[1];
	// The NULL may stand on either side. Two NULL constants are settled at once: equality gives
	// TRUE and inequality FALSE. Otherwise the remaining side gets a presence test that also
	// understands bridges.
	if (entry->comparison && (op == "=" || op == "==" || op == "!=") && (IsNullConstant(l) || IsNullConstant(r))) {
		// Equality with NULL never holds in SQL; the intent is a missing value.
		const Node &other = IsNullConstant(r) ? l : r;
		if (IsNullConstant(other)) {
			return op == "!=" ? "FALSE" : "TRUE";
		}
		return BridgePresence(other, ctx, op == "!=");
	}
	// Bridge matches must be tried before the operands are rendered as scalars below, since a
	// relationship with several values would not fit one scalar. Arithmetic operators skip this
	// step.
	if (entry->comparison) {
		std::string test = BridgeComparison(n, ctx, entry->sql);
		if (!test.empty()) {
			return test;
		}
	}
	if (op == "=" || op == "==") {
		// An entity set equal to a value read elsewhere is found by its identity.
		if (r.type != NodeType::CONSTANT) {
			NoteJoinedIdentity(l);
		}
		if (l.type != NodeType::CONSTANT) {
			NoteJoinedIdentity(r);
		}
		// An empty string means that no joined key can replace the operand. If either side has a
		// replacement, the other is rendered normally and the comparison is complete.
		std::string left = JoinedTargetKey(l, ctx);
		std::string right = JoinedTargetKey(r, ctx);
		if (!left.empty() || !right.empty()) {
			return "(" + (left.empty() ? Expr(l, ctx) : left) + " " + entry->sql + " " +
			       (right.empty() ? Expr(r, ctx) : right) + ")";
		}
	}
	std::string left = Expr(l, ctx);
	std::string right = Expr(r, ctx);
	std::string plain = "(" + left + " " + entry->sql + " " + right + ")";
	// The cast matters only when exactly one side is a zoned stamp text. Two such texts are
	// compared as texts, and arithmetic is left as it is.
	if (!entry->comparison || IsZonedStampText(l) == IsZonedStampText(r)) {
		return plain;
	}
	// Read as an instant beside a date or timestamp only; beside a text it stays a text. The
	// type test is folded when the statement is planned.
	bool stamp_left = IsZonedStampText(l);
	// For x = '2024-01-05T09:00:00+05:30' the CASE compares x with the text cast to TIMESTAMPTZ if
	// x has a date or timestamp type, and with the text itself otherwise. The operand order is
	// kept here too, so < and > hold their meaning.
	std::string zoned = stamp_left ? "(CAST(" + left + " AS TIMESTAMPTZ) " + entry->sql + " " + right + ")"
	                               : "(" + left + " " + entry->sql + " CAST(" + right + " AS TIMESTAMPTZ))";
	return "CASE WHEN typeof(" + (stamp_left ? right : left) +
	       ") IN ('DATE', 'TIMESTAMP', 'TIMESTAMP_S', 'TIMESTAMP_MS', 'TIMESTAMP_NS', 'TIMESTAMP WITH TIME ZONE') THEN " +
	       zoned + " ELSE " + plain + " END";
}

// Inside a subquery, replaces a relationship column of an outer entity by the key of the target
// the outer block has already joined through that relationship. For example, o.customer becomes
// the key column of c when c was navigated from o. Returns an empty string when that does not
// apply, including in grouped queries and in the outer block itself.
std::string QueryCompiler::JoinedTargetKey(const Node &column, const ExprContext &ctx) const {
	if (column.type != NodeType::COLUMN || !column.children.empty() || grouped_ || ctx.block_scope == 0) {
		return "";
	}
	auto found = analysis.by_alias.find(column.value);
	if (found == analysis.by_alias.end()) {
		return "";
	}
	const Variable &source = analysis.variables[found->second];
	if (source.scope != 0 || source.kind != VariableKind::Concept || source.eliminated) {
		return "";
	}
	for (const Variable &target : analysis.variables) {
		// The swap is valid only where the joined row must exist and its key equals the source's
		// column. So optional and left-joined targets, inverse, indexed or value navigations and
		// composite keys are passed over; a missing target row, for instance, would give NULL in
		// place of the stored key.
		if (!target.navigated || target.nav_source != source.alias || target.nav_relationship != column.name ||
		    target.scope != 0 || target.nav_mapping.kind != MappingKind::ForeignKey || target.nav_inverse ||
		    target.optional || target.nav_call_optional || target.left_for_aggregates ||
		    target.joined_from_aggregate >= 0 || target.eliminated || !target.nav_index.empty() ||
		    target.nav_value || target.concept.synthetic || target.concept.keys.size() != 1) {
			continue;
		}
		return Column(target.alias, target.concept.keys[0]);
	}
	return "";
}

// The value of solution `sol_index` of a decision variable for the variable's entity: the row of
// the variable's solution table (a temporary table of the caller's connection, "vesk_sol_" and the
// variable's name in lower case) whose key is the entity's key text.
std::string QueryCompiler::SolutionValueSql(const Node &n) {
	if (n.children.size() != 3 || n.children[0].type != NodeType::VARIABLE || n.children[2].type != NodeType::CONSTANT) {
		throw CompileError("vesk: a solution read takes the decision variable, the value and the solution number");
	}
	const Variable *var = Lookup(n.children[0].name);
	if (!var || var->kind != VariableKind::Concept) {
		throw CompileError("vesk: the solution read names " + QuoteString(n.children[0].name) +
		                   ", which is not a decision variable of the query");
	}
	const std::string &number = n.children[2].value;
	// The number goes into the SQL unquoted, so only digits pass. The limit of nine digits keeps
	// it within a 32-bit integer: 999999999 is accepted, while a sign, a space or a tenth digit is
	// refused.
	if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
		throw CompileError("vesk: the solution number " + QuoteString(number) + " is not a whole number >= 0");
	}
	std::string table = var->name;
	for (char &c : table) {
		// The cast to unsigned char is needed because tolower has undefined behaviour for negative
		// char values, which bytes outside ASCII can be.
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	std::string s = QuoteIdent("__vesk_sol_" + std::to_string(++run_.bridge_counter));
	// Keys are compared as text, hence the cast of the identity. As a scalar subquery it gives
	// NULL when the solution has no row for the entity, and an equality with it then does not
	// hold.
	return "(SELECT " + s + ".\"val\" FROM " + QuoteIdent("vesk_sol_" + table) + " AS " + s + " WHERE " + s +
	       ".\"sol_index\" = " + number + " AND " + s + ".\"key_id\" = CAST(" + IdentitySql(*var) + " AS VARCHAR))";
}

// Gives an unbound value variable its value from a solution read: where a conjunct equates the
// two, the subquery becomes the variable's SQL. It must run before expressions that use the
// variable are rendered, since Expr refuses an unbound one. Only variables of the outer scope that
// are not yet bound are taken.
void QueryCompiler::BindBySolutionValues(BlockClauses &block) {
	for (auto *c : block.conjuncts) {
		if (c->type != NodeType::BINARY_OPERATOR || c->name != "vesk_values" || c->children.size() != 3 ||
		    c->children[1].type != NodeType::VARIABLE) {
			continue;
		}
		const Variable *value = analysis.Find(c->children[1].name);
		if (value && value->kind == VariableKind::Primitive && !IsBound(*value) && value->scope == 0) {
			bound_sql_[value->alias] = SolutionValueSql(*c);
		}
	}
}

std::string QueryCompiler::RenderChain(const Node &n, const ExprContext &ctx) {
	auto leaves = FlattenChain(n);
	bool disjunction = n.type == NodeType::DISJUNCTION;
	// The flag means that the parts are joined as conditions, so it starts true for a conjunction.
	// Only a disjunction can turn it off and become a coalesce.
	bool use_or = !disjunction;
	if (disjunction) {
		bool mixed = false;
		Truth a = DisjunctionOperands(n, &mixed);
		if (mixed) {
			throw CompileError("vesk: '|' joins a condition with a value; use '|' between two conditions "
			                   "(either holds) or between two values (the first that is present)");
		}
		// Two operands of unknown kind follow the context: a.x | a.y is (a.x OR a.y) in a filter
		// and coalesce(a.x, a.y) in a projection.
		use_or = a == Truth::Boolean || (a == Truth::Unknown && ctx.condition);
	}
	ExprContext inner = ctx;
	// The leaves inherit the reading chosen here, so an ambiguous disjunction deeper down, for
	// instance below an alias, is resolved the same way.
	inner.condition = use_or;
	std::vector<std::string> parts;
	for (auto *leaf : leaves) {
		parts.push_back(Expr(*leaf, inner));
	}
	if (!use_or) {
		return "coalesce(" + JoinStrings(parts, ", ") + ")";
	}
	return "(" + JoinStrings(parts, disjunction ? " OR " : " AND ") + ")";
}


std::string QueryCompiler::RenderRelationshipCall(const Node &n, const ExprContext &ctx, bool negated) {
	(void)ctx;
	if (IsGraphAlgorithmCall(n)) {
		ThrowNotSupported("the graph algorithm " + QuoteString(n.name) + " other than as a filter of its own");
	}
	// The target travels as an unnamed constant whose value is the alias of the other variable;
	// the source alias is the node's own value.
	if (n.children.empty() || n.children[0].type != NodeType::CONSTANT || !n.children[0].name.empty()) {
		throw CompileError("vesk: relationship call " + QuoteString(n.name) + " has no target");
	}
	const Variable *src = Lookup(n.value);
	const Variable *tgt = Lookup(n.children[0].value);
	if (!src || !tgt) {
		throw CompileError("vesk: relationship call " + QuoteString(n.name) + " names " +
		                   QuoteString(src ? n.children[0].value : n.value) + ", which is not a variable of the query");
	}
	std::string cond = LinkCondition(*src, n.name, *tgt, false, nullptr, false);
	// The form is recognised by its text, so it depends on LinkCondition starting such a condition
	// with exactly "EXISTS ". EXISTS yields no NULL, and a plain NOT is enough to negate it.
	bool exists_form = cond.compare(0, 7, "EXISTS ") == 0;
	if (exists_form) {
		return negated ? "NOT " + cond : cond;
	}
	// A comparison can be NULL, for example when the foreign key is empty. NOT NULL is again NULL
	// and would drop the row, whereas (NULL) IS NOT TRUE holds, so an entity without a link counts
	// as not linked.
	return negated ? "((" + cond + ") IS NOT TRUE)" : "(" + cond + ")";
}

std::string QueryCompiler::RenderPropertyCall(const Node &n, const ExprContext &ctx) {
	// A weighted link: the bridge holds a row (source, target, indexes) with this value.
	if (n.children.size() < 2 || n.children[0].type != NodeType::CONSTANT || !n.children[0].name.empty()) {
		throw CompileError("vesk: property call " + QuoteString(n.name) + " needs its target and its value");
	}
	const Variable *src = Lookup(n.value);
	const Variable *tgt = Lookup(n.children[0].value);
	if (!src || !tgt || src->kind != VariableKind::Concept || tgt->kind != VariableKind::Concept) {
		throw CompileError("vesk: property call " + QuoteString(n.name) + " links two concept variables of the query");
	}
	auto info = FindRelationship(src->name, n.name);
	if (!info || !info->mapping || info->mapping->kind != MappingKind::JoinTable) {
		throw CompileError("vesk: " + QuoteString(n.name) + " of concept " + QuoteString(src->name) +
		                   " is not a relationship stored in a bridge table");
	}
	const Mapping &m = *info->mapping;
	std::string value_column = m.value_column.empty() ? "value" : m.value_column;
	// The first two children are the target and the value, and the rest are index values. The
	// check above guarantees at least two children, so the unsigned subtraction cannot wrap
	// around.
	if (n.children.size() - 2 > m.index_columns.size()) {
		throw CompileError("vesk: property call " + QuoteString(n.name) + " has more index values than its bridge");
	}
	std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
	auto key = [&](const Variable &v, bool qualified) {
		std::string k = IdentitySql(v);
		return qualified ? "concat(" + QuoteString(v.name + ":") + ", " + k + ")" : k;
	};
	// The value and the indexes are rendered as values even when the call itself is a condition,
	// so a disjunction of unknown kind inside them becomes a coalesce.
	ExprContext value = ctx;
	value.condition = false;
	std::vector<std::string> conds {Column(b, m.source_column) + " = " + key(*src, m.source_qualified),
	                                Column(b, m.target_column) + " = " + key(*tgt, m.target_qualified),
	                                Column(b, value_column) + " = " + Expr(n.children[1], value)};
	// Index values start at the third child, so child 2 pairs with index column 0. Trailing index
	// columns without a value stay unconstrained.
	for (size_t i = 2; i < n.children.size(); i++) {
		conds.push_back(Column(b, m.index_columns[i - 2]) + " = " + Expr(n.children[i], value));
	}
	return "EXISTS (SELECT 1 FROM " + QuoteIdent(m.table) + " AS " + QuoteIdent(b) + " WHERE " +
	       JoinStrings(conds, " AND ") + ")";
}

// The order of the tests matters: negations, aggregates, conditional values and windows read their
// own children, so they branch off before the arguments are rendered as plain scalars. A name that
// matches none of the special cases ends in RenderScalarCall.
std::string QueryCompiler::RenderFunction(const Node &n, const ExprContext &ctx) {
	const std::string &name = n.name;
	if (name == "NOT") {
		return RenderNot(n, ctx);
	}
	if (FindAggregate(name)) {
		return RenderAggregate(n, ctx);
	}
	if (name.empty()) {
		// A conditional value: CASE WHEN the conditions THEN the value END.
		const Node *value = nullptr;
		const Node *filters = nullptr;
		for (auto &child : n.children) {
			// The value and the filters may come in either order. A second value is an error,
			// because the CASE has only one result.
			if (child.type == NodeType::FILTERS) {
				filters = &child;
			} else if (!value) {
				value = &child;
			} else {
				throw CompileError("vesk: a conditional value holds one value and its conditions");
			}
		}
		if (!value || !filters || filters->children.empty()) {
			ThrowNotSupported("a conditional value without conditions");
		}
		ExprContext cond = ctx;
		cond.condition = true;
		std::vector<std::string> conds;
		for (auto &f : filters->children) {
			conds.push_back(Expr(f, cond));
		}
		ExprContext val = ctx;
		val.condition = false;
		// The rendered conditions are kept under the node's address, beside the SQL that is
		// returned. The CASE has no ELSE, so the value is NULL wherever the conditions do not
		// hold.
		conditional_value_conditions_[&n] = conds;
		return "CASE WHEN " + JoinStrings(conds, " AND ") + " THEN " + Expr(*value, val) + " END";
	}
	ExprContext arg_ctx = ctx;
	arg_ctx.condition = false;
	if (name == "distinct") {
		throw CompileError("vesk: distinct(...) stands only as a projection or as an aggregate's argument");
	}
	if (IsWindowFunction(name)) {
		return RenderWindow(n, ctx);
	}
	if (name == "grouping" || name == "grouping_id") {
		std::vector<std::string> args;
		for (auto &child : n.children) {
			args.push_back(Expr(child, arg_ctx));
		}
		if (args.empty()) {
			throw CompileError("vesk: " + name + " needs the grouping keys it reports on");
		}
		if (ctx.saw_aggregate) {
			*ctx.saw_aggregate = true; // evaluated per group: conditions on it belong to HAVING
		}
		return std::string(name == "grouping" ? "GROUPING(" : "GROUPING_ID(") + JoinStrings(args, ", ") + ")";
	}
	std::vector<std::string> args;
	for (auto &child : n.children) {
		args.push_back(Expr(child, arg_ctx));
	}
	return RenderScalarCall(n, args);
}

} // namespace compile
} // namespace vesk
