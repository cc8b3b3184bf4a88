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

std::string Column(const std::string &alias, const std::string &column) {
	return QuoteIdent(alias) + "." + QuoteIdent(column);
}

struct OperatorEntry {
	const char *wire;
	const char *sql;
	bool comparison;
};

const OperatorEntry kOperators[] = {
    {"=", "=", true},   {"==", "=", true},  {"!=", "<>", true}, {"<", "<", true},   {"<=", "<=", true},
    {">", ">", true},   {">=", ">=", true}, {"+", "+", false},  {"-", "-", false},  {"*", "*", false},
    {"/", "/", false},  {"%", "%", false},
};

const OperatorEntry *FindOperator(const std::string &op) {
	for (auto &entry : kOperators) {
		if (op == entry.wire) {
			return &entry;
		}
	}
	return nullptr;
}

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
	static const std::regex kZonedStamp(
	    "'[0-9]{4,}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]+)?)?[+-][0-9]{2}(:?[0-9]{2})?'");
	return node.type == NodeType::CONSTANT && node.name.empty() && std::regex_match(node.value, kZonedStamp);
}

// Operand kinds for the OR-versus-coalesce decision of a disjunction.
enum class Truth { Boolean, Value, Unknown };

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

// Leaves of a chain of one node type, in order, without recursion.
std::vector<const Node *> FlattenChain(const Node &root) {
	std::vector<const Node *> leaves;
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == root.type) {
			for (size_t i = n->children.size(); i-- > 0;) {
				stack.push_back(&n->children[i]);
			}
		} else {
			leaves.push_back(n);
		}
	}
	return leaves;
}

// The kind of a disjunction's two operands, an Unknown one taken as the other's; Boolean for a
// chain of more (always read as OR). `*mixed` when one is a condition and the other a value.
Truth DisjunctionOperands(const Node &disjunction, bool *mixed) {
	auto leaves = FlattenChain(disjunction);
	*mixed = false;
	if (leaves.size() != 2 || disjunction.children.size() != 2) {
		return Truth::Boolean; // a child is itself a disjunction
	}
	Truth a = TruthOf(*leaves[0]);
	Truth b = TruthOf(*leaves[1]);
	if (a == Truth::Unknown) {
		a = b;
	}
	if (b == Truth::Unknown) {
		b = a;
	}
	*mixed = a != b;
	return a;
}

// Whether NOT over this disjunction negates conditions (OR), not a chain of values (coalesce): the
// reading RenderChain gives the disjunction under a negation.
bool NegatesConditions(const Node &disjunction) {
	bool mixed = false;
	Truth kind = DisjunctionOperands(disjunction, &mixed);
	return !mixed && kind != Truth::Value;
}

} // namespace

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

std::vector<const Node *> FlattenConjunction(const Node &root) {
	if (root.type != NodeType::CONJUNCTION) {
		return {&root};
	}
	return FlattenChain(root);
}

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

bool QueryCompiler::IsSubqueryAggregate(const Node &aggregate) const {
	auto it = analysis.scope_of_node.find(&aggregate);
	if (it == analysis.scope_of_node.end()) {
		return false;
	}
	const auto &locals = analysis.scopes[it->second].locals;
	const Node *arg = AggregateArgument(aggregate);
	return !locals.empty() && arg && ReferencesAny(*arg, locals);
}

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
	for (auto &local : analysis.scopes[scope].locals) {
		const Variable *var = analysis.Find(local);
		if (var && var->navigated) {
			read.push_back(var->nav_source);
		}
	}
	for (auto &alias : read) {
		const Variable *var = analysis.Find(alias);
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

int QueryCompiler::ScopeOf(const Node &node) const {
	auto it = analysis.scope_of_node.find(&node);
	if (it == analysis.scope_of_node.end()) {
		throw CompileError(std::string("vesk: a ") + wire::NodeTypeName(node.type) + " node " + QuoteString(node.name) +
		                   " stands where the compiler does not read expressions");
	}
	return it->second;
}

std::string QueryCompiler::Condition(const Node &node, int block_scope, bool *saw_aggregate) {
	ExprContext ctx;
	ctx.block_scope = block_scope;
	ctx.condition = true;
	ctx.saw_aggregate = saw_aggregate;
	ctx.allow_block_aggregate = saw_aggregate != nullptr && block_scope == 0;
	RefuseEntityCondition(node);
	return Expr(node, ctx);
}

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
		if (!fields.emplace(field.name, &field).second) {
			throw CompileError("vesk: the ENTITY_CREATION of concept " + QuoteString(n.name) + " gives the field " +
			                   QuoteString(field.name) + " twice");
		}
	}
	std::vector<std::string> parts;
	for (auto &key : info->keys) {
		auto it = fields.find(key);
		if (it == fields.end() || it->second->children.empty()) {
			throw CompileError("vesk: the ENTITY_CREATION in an expression gives no value for the identity field " +
			                   QuoteString(key) + " of concept " + QuoteString(n.name));
		}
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

bool QueryCompiler::ReadBridgeValue(const Node &col, const ExprContext &ctx, BridgeValue *out) {
	if (col.type != NodeType::COLUMN || IsJoinTableAlias(col.value)) {
		return false;
	}
	const Variable *var = Lookup(col.value);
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
	if (col.children.size() > m.index_columns.size()) {
		throw CompileError("vesk: relationship " + QuoteString(col.name) + " has " +
		                   std::to_string(m.index_columns.size()) + " index columns but is read with " +
		                   std::to_string(col.children.size()) + " index values");
	}
	std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
	std::string key = IdentitySql(*var);
	if (m.source_qualified) {
		key = "concat(" + QuoteString(var->name + ":") + ", " + key + ")";
	}
	out->item = QuoteIdent(m.table) + " AS " + QuoteIdent(b);
	out->conds = {Column(b, m.source_column) + " = " + key};
	for (size_t i = 0; i < col.children.size(); i++) {
		out->conds.push_back(Column(b, m.index_columns[i]) + " = " + Expr(col.children[i], ctx));
	}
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

} // namespace

void QueryCompiler::JoinProjectedBridgeValues(const Node &projections, std::vector<std::string> &tail_joins) {
	std::vector<const Node *> stack;
	for (size_t i = projections.children.size(); i-- > 0;) {
		stack.push_back(&projections.children[i]);
	}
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
				if (!joined_bridge_values_.count(key) && ReadBridgeValue(*n, ExprContext(), &bridge)) {
					tail_joins.push_back(std::string(var->optional || var->nav_call_optional ? " LEFT JOIN " : " INNER JOIN ") +
					                     bridge.item + " ON " + JoinStrings(bridge.conds, " AND "));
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
	std::string test = Expr(filter, ctx);
	for (auto &key : keys) {
		joined_bridge_values_.erase(key);
	}
	return "EXISTS (SELECT 1 FROM " + from + " WHERE " + test + ")";
}

std::string QueryCompiler::RenderColumn(const Node &n, const ExprContext &ctx) {
	if (!joined_bridge_values_.empty()) {
		auto joined = joined_bridge_values_.find(NodeText(n));
		if (joined != joined_bridge_values_.end()) {
			return joined->second;
		}
	}
	std::string src_alias, rel, alias;
	if (SplitJoinTableAlias(n.value, &src_alias, &rel, &alias)) {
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
			return Column(var->alias, m.column);
		case MappingKind::ForeignKeyOnTarget: {
			auto target = run_.catalog->FindConcept(info->target);
			if (!target) {
				throw CompileError("vesk: relationship " + QuoteString(n.name) + " of concept " + QuoteString(var->name) +
				                   " leads to the unknown concept " + QuoteString(info->target));
			}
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
				if (m.target_qualified) {
					const Variable *tgt = other.type == NodeType::VARIABLE ? Lookup(other.name) : nullptr;
					if (!tgt) {
						ThrowNotSupported("comparing a qualified bridge end with a computed value");
					}
					value = "concat(" + QuoteString(tgt->name + ":") + ", " + value + ")";
				}
			}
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
	if (IsCountZeroTest(n, &exists)) {
		// count(x) compared with zero over the aggregate's own variables: an existence test.
		const Node &agg = n.children[0];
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
	if (entry->comparison && (op == "=" || op == "==" || op == "!=") && (IsNullConstant(l) || IsNullConstant(r))) {
		// Equality with NULL never holds in SQL; the intent is a missing value.
		const Node &other = IsNullConstant(r) ? l : r;
		if (IsNullConstant(other)) {
			return op == "!=" ? "FALSE" : "TRUE";
		}
		return BridgePresence(other, ctx, op == "!=");
	}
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
	if (!entry->comparison || IsZonedStampText(l) == IsZonedStampText(r)) {
		return plain;
	}
	// Read as an instant beside a date or timestamp only; beside a text it stays a text. The
	// type test is folded when the statement is planned.
	bool stamp_left = IsZonedStampText(l);
	std::string zoned = stamp_left ? "(CAST(" + left + " AS TIMESTAMPTZ) " + entry->sql + " " + right + ")"
	                               : "(" + left + " " + entry->sql + " CAST(" + right + " AS TIMESTAMPTZ))";
	return "CASE WHEN typeof(" + (stamp_left ? right : left) +
	       ") IN ('DATE', 'TIMESTAMP', 'TIMESTAMP_S', 'TIMESTAMP_MS', 'TIMESTAMP_NS', 'TIMESTAMP WITH TIME ZONE') THEN " +
	       zoned + " ELSE " + plain + " END";
}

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
	if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
		throw CompileError("vesk: the solution number " + QuoteString(number) + " is not a whole number >= 0");
	}
	std::string table = var->name;
	for (char &c : table) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	std::string s = QuoteIdent("__vesk_sol_" + std::to_string(++run_.bridge_counter));
	return "(SELECT " + s + ".\"val\" FROM " + QuoteIdent("vesk_sol_" + table) + " AS " + s + " WHERE " + s +
	       ".\"sol_index\" = " + number + " AND " + s + ".\"key_id\" = CAST(" + IdentitySql(*var) + " AS VARCHAR))";
}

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
	bool use_or = !disjunction;
	if (disjunction) {
		bool mixed = false;
		Truth a = DisjunctionOperands(n, &mixed);
		if (mixed) {
			throw CompileError("vesk: '|' joins a condition with a value; use '|' between two conditions "
			                   "(either holds) or between two values (the first that is present)");
		}
		use_or = a == Truth::Boolean || (a == Truth::Unknown && ctx.condition);
	}
	ExprContext inner = ctx;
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

std::string QueryCompiler::RenderRelationshipCall(const Node &n, const ExprContext &ctx, bool negated) {
	(void)ctx;
	if (IsGraphAlgorithmCall(n)) {
		ThrowNotSupported("the graph algorithm " + QuoteString(n.name) + " other than as a filter of its own");
	}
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
	bool exists_form = cond.compare(0, 7, "EXISTS ") == 0;
	if (exists_form) {
		return negated ? "NOT " + cond : cond;
	}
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
	if (n.children.size() - 2 > m.index_columns.size()) {
		throw CompileError("vesk: property call " + QuoteString(n.name) + " has more index values than its bridge");
	}
	std::string b = "__vesk_jt_" + std::to_string(++run_.bridge_counter);
	auto key = [&](const Variable &v, bool qualified) {
		std::string k = IdentitySql(v);
		return qualified ? "concat(" + QuoteString(v.name + ":") + ", " + k + ")" : k;
	};
	ExprContext value = ctx;
	value.condition = false;
	std::vector<std::string> conds {Column(b, m.source_column) + " = " + key(*src, m.source_qualified),
	                                Column(b, m.target_column) + " = " + key(*tgt, m.target_qualified),
	                                Column(b, value_column) + " = " + Expr(n.children[1], value)};
	for (size_t i = 2; i < n.children.size(); i++) {
		conds.push_back(Column(b, m.index_columns[i - 2]) + " = " + Expr(n.children[i], value));
	}
	return "EXISTS (SELECT 1 FROM " + QuoteIdent(m.table) + " AS " + QuoteIdent(b) + " WHERE " +
	       JoinStrings(conds, " AND ") + ")";
}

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
