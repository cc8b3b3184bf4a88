// Graph-algorithm relationship calls: a top-level call `algo(a, b, ...)` whose last child is the
// OPTIONS node of the graph and the call's parameters becomes a row source, the table function
// vesk_graph_algorithm joined into the block. Its arguments bind, in order, to the algorithm's
// result columns: a concept variable is matched on its identity (node columns hold node keys as
// text), a value variable not bound elsewhere takes the column's value, a bound one must equal it.
// The graph and the parameters reach the function as quoted text, which it parses itself.
#include "compile/compile_internal.hpp"

namespace vesk {
namespace compile {

namespace {

const Node *GraphOptions(const Node &call) {
	if (call.type != NodeType::RELATIONSHIP_CALL || call.children.empty() ||
	    call.children.back().type != NodeType::OPTIONS) {
		return nullptr;
	}
	return &call.children.back();
}

} // namespace

bool IsGraphAlgorithmCall(const Node &node) {
	return GraphOptions(node) != nullptr;
}

// The keys a block's top-level filters pin a node-set variable to (`v.<key> == constant`), as a
// list literal after the set's name; empty when no such filter narrows the set. The engine then
// searches from those nodes alone, so a single-source distance costs one search.
std::string QueryCompiler::GraphNodeSetKeys(const std::string &set, const Variable &var, const BlockClauses &block) {
	if (var.navigated || var.kind != VariableKind::Concept || var.concept.keys.size() != 1) {
		return std::string();
	}
	const std::string &key_column = var.concept.keys[0];
	auto is_key = [&](const Node &n) {
		if (n.type != NodeType::COLUMN || n.value != var.alias || !n.children.empty()) {
			return false;
		}
		auto column = FindPropertyColumn(var.name, n.name);
		return column ? *column == key_column : n.name == key_column;
	};
	for (auto *c : block.conjuncts) {
		if (c->type != NodeType::BINARY_OPERATOR || c->children.size() != 2 || (c->name != "=" && c->name != "==")) {
			continue;
		}
		for (int side = 0; side < 2; side++) {
			const Node &column = c->children[side];
			const Node &constant = c->children[1 - side];
			if (is_key(column) && constant.type == NodeType::CONSTANT && constant.name.empty()) {
				ExprContext ctx;
				return "[" + QuoteString(set) + ", CAST(" + Expr(constant, ctx) + " AS VARCHAR)]";
			}
		}
	}
	return std::string();
}

void QueryCompiler::BindByGraphCalls(BlockClauses &block) {
	for (auto *c : block.conjuncts) {
		const Node *options = GraphOptions(*c);
		if (!options) {
			continue;
		}
		std::vector<std::string> args {c->value};
		for (size_t i = 0; i + 1 < c->children.size(); i++) {
			const Node &child = c->children[i];
			if (child.type != NodeType::CONSTANT || !child.name.empty()) {
				throw CompileError("vesk: graph algorithm " + QuoteString(c->name) +
				                   " takes query variables as its arguments");
			}
			args.push_back(child.value);
		}
		std::vector<std::string> columns;
		for (auto &child : options->children) {
			if (child.type != NodeType::CONSTANT) {
				throw CompileError("vesk: graph algorithm " + QuoteString(c->name) + " has a malformed option");
			}
			if (child.name.empty()) {
				columns.push_back(child.value);
			}
		}
		if (args.size() > columns.size()) {
			throw CompileError("vesk: graph algorithm " + QuoteString(c->name) + " has " +
			                   std::to_string(columns.size()) + " result columns but is called with " +
			                   std::to_string(args.size()) + " arguments");
		}
		std::string g = "__vesk_graph_" + std::to_string(++run_.bridge_counter);
		auto cell = [&](size_t i) { return QuoteIdent(g) + "." + QuoteIdent(columns[i]); };
		std::vector<std::string> settings;
		std::vector<std::string> key_lists;
		std::vector<std::string> conds;
		for (auto &child : options->children) {
			if (child.name.empty()) {
				continue;
			}
			std::string value = child.value;
			const Variable *var = child.name.compare(0, 6, "param_") == 0 ? Lookup(value) : nullptr;
			if (var && var->kind == VariableKind::Concept) {
				// A node set named by a query variable: the engine reads its concept's entities, and
				// the rows keep the nodes the variable takes (so filters on it narrow the set). A
				// source set ties the first column, a target set the second.
				value = var->name;
				size_t column = child.name == "param_to" ? 1 : 0;
				bool ties = child.name == "param_of" || child.name == "param_from_" || child.name == "param_to";
				if (ties && column < columns.size() && analysis.Find(var->alias) == var && var->scope == 0) {
					conds.push_back("CAST(" + IdentitySql(*var) + " AS VARCHAR) = " + cell(column));
				}
				if (analysis.Find(var->alias) == var && var->scope == 0) {
					std::string keys = GraphNodeSetKeys(child.name.substr(6), *var, block);
					if (!keys.empty()) {
						key_lists.push_back(keys);
					}
				}
			}
			settings.push_back(QuoteString(child.name));
			settings.push_back(QuoteString(value));
		}
		for (size_t i = 0; i < args.size(); i++) {
			const Variable *var = analysis.Find(args[i]);
			if (!var || var->scope != 0) {
				throw CompileError("vesk: graph algorithm " + QuoteString(c->name) + " names " + QuoteString(args[i]) +
				                   ", which is not a variable of the query");
			}
			if (var->kind == VariableKind::Concept) {
				conds.push_back("CAST(" + IdentitySql(*var) + " AS VARCHAR) = " + cell(i));
			} else if (var->kind == VariableKind::Primitive && !IsBound(*var)) {
				bound_sql_[var->alias] = cell(i);
			} else if (var->kind == VariableKind::Primitive) {
				conds.push_back(ValueSql(*var) + " = " + cell(i));
			} else {
				throw CompileError("vesk: graph algorithm " + QuoteString(c->name) + " cannot bind " +
				                   QuoteString(args[i]));
			}
		}
		std::string item = "vesk_graph_algorithm(" + QuoteString(options->name) + ", [" +
		                   JoinStrings(settings, ", ") + "]::VARCHAR[], [" + JoinStrings(key_lists, ", ") +
		                   "]::VARCHAR[][]) AS " + QuoteIdent(g);
		block.graph_items.push_back({item, JoinStrings(conds, " AND ")});
		block.bindings.insert(c);
	}
}

} // namespace compile
} // namespace vesk
