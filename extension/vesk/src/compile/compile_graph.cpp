// Graph-algorithm relationship calls: a top-level call `algo(a, b, ...)` whose last child is the
// OPTIONS node of the graph and the call's parameters becomes a row source, the table function
// vesk_graph_algorithm joined into the block. Its arguments bind, in order, to the algorithm's
// result columns: a concept variable is matched on its identity (node columns hold node keys as
// text), a value variable not bound elsewhere takes the column's value, a bound one must equal it.
// The graph and the parameters reach the function as quoted text, which it parses itself.
//
// A node-set parameter (`of`, `from_`, `to`, `between`, `full`) given a variable of the query names
// the nodes that variable takes under the block's filters on it alone. The function computes over
// the set's concept (narrowed to the keys a filter pins the variable to, `v.key == c` or
// `v.key in [...]`), and the rows keep the columns the set covers inside a subquery of those
// filters. A variable that stands in the query only for its set (its own filters, the node-set
// parameters) leaves the block's FROM: it adds no rows. One that is read elsewhere stays a variable
// of the block; `of`, `from_` and `to` then bind it to the set's column, while `between` and
// `full`, which cover two columns or three, bind it only as one of the call's arguments.
#include "compile/compile_internal.hpp"
#include "compile/function_table.hpp"

#include <algorithm>

namespace vesk {
namespace compile {

namespace {

const char *const kNodeSetParams[] = {"param_of", "param_full", "param_from_", "param_to", "param_between"};

const Node *GraphOptions(const Node &call) {
	if (call.type != NodeType::RELATIONSHIP_CALL || call.children.empty() ||
	    call.children.back().type != NodeType::OPTIONS) {
		return nullptr;
	}
	return &call.children.back();
}

bool IsNodeSetParam(const std::string &name) {
	return std::find(std::begin(kNodeSetParams), std::end(kNodeSetParams), name) != std::end(kNodeSetParams);
}

// The query aliases a call of a graph algorithm takes as arguments: its source, then its unnamed
// constants (the node-set and other parameters sit in its OPTIONS node).
std::vector<std::string> GraphArguments(const Node &call) {
	std::vector<std::string> args {call.value};
	for (size_t i = 0; i + 1 < call.children.size(); i++) {
		args.push_back(call.children[i].value);
	}
	return args;
}

// Every alias a subtree names: variables, column owners (the source and alias of a join-table
// owner too) and the ends of relationship and property calls. Over-collecting a literal that
// happens to spell an alias only makes the caller more careful.
void CollectAliases(const Node &root, std::set<std::string> &out) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node &n = *stack.back();
		stack.pop_back();
		switch (n.type) {
		case NodeType::VARIABLE:
			out.insert(n.name);
			break;
		case NodeType::COLUMN: {
			std::string src, rel, alias;
			if (SplitJoinTableAlias(n.value, &src, &rel, &alias)) {
				out.insert(src);
				out.insert(alias);
			} else {
				out.insert(n.value);
			}
			break;
		}
		case NodeType::RELATIONSHIP_CALL:
		case NodeType::PROPERTY_CALL:
			out.insert(n.value);
			for (auto &child : n.children) {
				if (child.type == NodeType::CONSTANT && child.name.empty()) {
					out.insert(child.value);
				}
			}
			break;
		default:
			break;
		}
		for (auto &child : n.children) {
			stack.push_back(&child);
		}
	}
}

bool Names(const Node &n, const std::string &alias) {
	std::set<std::string> aliases;
	CollectAliases(n, aliases);
	return aliases.count(alias) > 0;
}

// The result columns a node set covers: `of` and `from_` the first, `to` the second, `between`
// and `full` the pair (the three nodes of a triangle listing).
std::vector<size_t> NodeSetColumns(const std::string &set, const std::string &algorithm, size_t column_count) {
	std::vector<size_t> columns;
	if (set == "of" || set == "from_") {
		columns = {0};
	} else if (set == "to") {
		columns = {1};
	} else if (set == "full" && (algorithm == "triangle" || algorithm == "unique_triangle")) {
		columns = {0, 1, 2};
	} else {
		columns = {0, 1};
	}
	columns.erase(std::remove_if(columns.begin(), columns.end(), [&](size_t c) { return c >= column_count; }),
	              columns.end());
	return columns;
}

// Whether a node column's text gives back a key of the declared type `key_type` exactly, and the
// type to cast it to (`*cast`, empty for VARCHAR): the function spells a node as its key's text,
// which for a whole number is its canonical digits. Any other type keeps the node table's join.
bool NodeKeyCast(const std::string &key_type, std::string *cast) {
	static const char *const kWholeNumbers[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
	                                            "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
	cast->clear();
	if (key_type == "VARCHAR") {
		return true;
	}
	for (const char *type : kWholeNumbers) {
		if (key_type == type) {
			*cast = type; // a name of this list, never the catalog's text
			return true;
		}
	}
	return false;
}

// The value of a named constant of a call's OPTIONS node, empty when absent.
std::string OptionValue(const Node &options, const std::string &name) {
	for (auto &child : options.children) {
		if (child.type == NodeType::CONSTANT && child.name == name) {
			return child.value;
		}
	}
	return std::string();
}

// Whether the keys of `var`'s concept are the graph's nodes: the call's node concept, one key.
// The function's nodes are then the distinct non-NULL keys of that concept's table.
bool KeysAreGraphNodes(const Node &options, const Variable &var) {
	return var.kind == VariableKind::Concept && !var.concept.synthetic && var.concept.keys.size() == 1 &&
	       var.name == OptionValue(options, "node_concept");
}

// Whether a result column holds nodes (node, node_u, node_a, neighbor_node, ...), not a value.
bool IsNodeColumn(const std::string &column) {
	static const char *const kNodeColumns[] = {"node", "node_u", "node_v", "node_a", "node_b", "node_c"};
	const std::string suffix = "_node";
	return std::find(std::begin(kNodeColumns), std::end(kNodeColumns), column) != std::end(kNodeColumns) ||
	       (column.size() > suffix.size() && column.compare(column.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Whether a subtree names `alias` anywhere outside `skip`'s subtree: as a variable, a column's
// owner, a call's end or argument, or a constant (a node-set parameter names its set by alias).
bool NamesOutside(const Node &root, const std::string &alias, const Node *skip) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node &n = *stack.back();
		stack.pop_back();
		if (&n == skip) {
			continue;
		}
		if (n.type == NodeType::CONSTANT || n.type == NodeType::VARIABLE) {
			if (n.value == alias || n.name == alias) {
				return true;
			}
		} else if (n.type == NodeType::COLUMN || n.type == NodeType::RELATIONSHIP_CALL ||
		           n.type == NodeType::PROPERTY_CALL) {
			Node shallow;
			shallow.type = n.type;
			shallow.value = n.value;
			if (n.value == alias || Names(shallow, alias)) {
				return true;
			}
		}
		for (auto &child : n.children) {
			stack.push_back(&child);
		}
	}
	return false;
}

// Whether a query reads `alias` nowhere but as one argument of `call` and as the projection of its
// key column (`is_key`) among the query's own projections: no other filter, call, parameter,
// navigation, ordering or nested query names it.
template <class IsKey>
bool ReadOnlyAsCallNode(const Node &query, const Node &call, const std::string &alias, IsKey is_key) {
	auto args = GraphArguments(call);
	if (std::count(args.begin(), args.end(), alias) != 1 || NamesOutside(call.children.back(), alias, nullptr)) {
		return false;
	}
	for (auto &section : query.children) {
		for (auto &child : section.children) {
			if (section.type == NodeType::FROM_CONCEPTS && child.type == NodeType::VARIABLE && child.name == alias) {
				if (!child.children.empty()) {
					return false; // navigated or optional
				}
				continue;
			}
			if (section.type == NodeType::PROJECTIONS) {
				const Node *read = &child;
				if (read->type == NodeType::ALIAS && read->children.size() == 1) {
					read = &read->children[0];
				}
				if (read->type == NodeType::COLUMN && read->value == alias && read->children.empty() &&
				    is_key(read->name)) {
					continue;
				}
			}
			if (NamesOutside(child, alias, &call)) {
				return false;
			}
		}
	}
	return true;
}

} // namespace

bool IsGraphAlgorithmCall(const Node &node) {
	return GraphOptions(node) != nullptr;
}

// The keys a filter pins a single-key variable to (`v.<key> == c`, `v.<key> in [c, ...]` with
// constants), as texts in SQL; empty for any other filter.
std::vector<std::string> QueryCompiler::PinnedKeys(const Variable &var, const Node &filter) {
	std::vector<std::string> keys;
	if (var.concept.keys.size() != 1 || filter.type != NodeType::BINARY_OPERATOR || filter.children.size() != 2) {
		return keys;
	}
	const std::string &key_column = var.concept.keys[0];
	auto is_key = [&](const Node &n) {
		if (n.type != NodeType::COLUMN || n.value != var.alias || !n.children.empty()) {
			return false;
		}
		auto column = FindPropertyColumn(var.name, n.name);
		return column ? *column == key_column : n.name == key_column;
	};
	auto is_constant = [](const Node &n) { return n.type == NodeType::CONSTANT && n.name.empty(); };
	std::vector<const Node *> constants;
	if (filter.name == "=" || filter.name == "==") {
		for (int side = 0; side < 2; side++) {
			if (is_key(filter.children[side]) && is_constant(filter.children[1 - side])) {
				constants.push_back(&filter.children[1 - side]);
				break;
			}
		}
	} else if (filter.name == "in" && is_key(filter.children[0]) && filter.children[1].type == NodeType::VALUE_LIST) {
		for (auto &item : filter.children[1].children) {
			if (!is_constant(item)) {
				return keys;
			}
			constants.push_back(&item);
		}
	}
	for (auto *constant : constants) {
		ExprContext ctx;
		keys.push_back("CAST(" + Expr(*constant, ctx) + " AS VARCHAR)");
	}
	return keys;
}

bool QueryCompiler::CallRowsStandFor(const Node &options, const Variable &var, const Node &query, const Node &call,
                                     const std::string &column, std::string *cast) {
	if (!KeysAreGraphNodes(options, var) || !NodeKeyCast(var.concept.key_type, cast) || var.scope != 0 ||
	    var.optional || var.navigated || var.nav_call_optional || var.eliminated || !IsNodeColumn(column)) {
		return false;
	}
	const std::string &key = var.concept.keys[0];
	auto is_key = [&](const std::string &name) {
		auto property = FindPropertyColumn(var.name, name);
		return property ? *property == key : name == key;
	};
	// The node table's join found one row per node only where no two rows share a key.
	return ReadOnlyAsCallNode(query, call, var.alias, is_key) && var.concept.KeysAreUnique();
}

QueryCompiler::GraphNodeSet QueryCompiler::ReadGraphNodeSet(const Variable &var, const Node &query,
                                                            const BlockClauses &block, bool keys_are_nodes) {
	GraphNodeSet set;
	set.set_only = !var.navigated && !var.optional;
	// The block's filters on the variable alone, when they can stand in a subquery of their own.
	std::vector<std::string> conditions;
	for (auto *c : block.conjuncts) {
		if (IsGraphAlgorithmCall(*c) || IsGroupedTop(*c)) {
			continue;
		}
		std::set<std::string> aliases;
		CollectAliases(*c, aliases);
		if (aliases != std::set<std::string> {var.alias}) {
			continue;
		}
		bool saw_aggregate = false;
		bool saw_window = false;
		std::string sql = FilterSql(*c, &saw_aggregate, &saw_window);
		if (saw_aggregate || saw_window) {
			continue;
		}
		conditions.push_back(sql);
		set.own_filters.push_back(c);
	}
	if (!conditions.empty()) {
		set.members_sql = "(SELECT CAST(" + IdentitySql(var) + " AS VARCHAR) FROM " + TableSql(var) + " AS " +
		                  QuoteIdent(var.alias) + " WHERE " + JoinStrings(conditions, " AND ") + ")";
	}
	for (auto *c : set.own_filters) {
		set.keys = PinnedKeys(var, *c);
		if (!set.keys.empty()) {
			break;
		}
	}
	if (keys_are_nodes && set.own_filters.size() == 1 && !set.keys.empty()) {
		// The one filter pins the keys the function is given, and it computes over those of them
		// that are nodes, which are rows of the set's table: the subquery would keep every row.
		set.members_sql.clear();
	}
	// Whether anything else reads the variable: another filter, a call's argument, a section of the
	// query, or a variable navigated from it.
	for (auto *c : block.conjuncts) {
		if (!set.set_only) {
			break;
		}
		if (std::find(set.own_filters.begin(), set.own_filters.end(), c) != set.own_filters.end()) {
			continue;
		}
		if (IsGraphAlgorithmCall(*c)) {
			auto args = GraphArguments(*c);
			set.set_only = std::find(args.begin(), args.end(), var.alias) == args.end();
		} else {
			set.set_only = !Names(*c, var.alias);
		}
	}
	for (auto &section : query.children) {
		if (!set.set_only) {
			break;
		}
		if (section.type == NodeType::FILTERS) {
			continue;
		}
		for (auto &child : section.children) {
			if (section.type == NodeType::FROM_CONCEPTS && child.name == var.alias) {
				continue;
			}
			if (Names(child, var.alias)) {
				set.set_only = false;
				break;
			}
		}
	}
	return set;
}

void QueryCompiler::BindByGraphCalls(const Node &query, BlockClauses &block) {
	std::map<std::string, GraphNodeSet> sets;
	for (auto *c : block.conjuncts) {
		const Node *options = GraphOptions(*c);
		if (!options) {
			continue;
		}
		std::vector<std::string> args = GraphArguments(*c);
		for (size_t i = 0; i + 1 < c->children.size(); i++) {
			const Node &child = c->children[i];
			if (child.type != NodeType::CONSTANT || !child.name.empty()) {
				throw CompileError("vesk: graph algorithm " + QuoteString(c->name) +
				                   " takes query variables as its arguments");
			}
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
			const Variable *var = IsNodeSetParam(child.name) ? Lookup(value) : nullptr;
			if (var && var->kind == VariableKind::Concept) {
				// The function reads the set's concept by name, or the keys its filters leave.
				value = var->name;
				if (analysis.Find(var->alias) == var && var->scope == 0) {
					auto found = sets.find(var->alias);
					if (found == sets.end()) {
						found = sets.emplace(var->alias, ReadGraphNodeSet(*var, query, block,
						                                                  KeysAreGraphNodes(*options, *var)))
						            .first;
					}
					const GraphNodeSet &set = found->second;
					std::string name = child.name.substr(6);
					if (!set.keys.empty()) {
						key_lists.push_back("[" + QuoteString(name) + ", " + JoinStrings(set.keys, ", ") + "]");
					}
					bool argument = std::find(args.begin(), args.end(), var->alias) != args.end();
					bool ties = !set.set_only && (name == "of" || name == "from_" || name == "to");
					if (!set.set_only && !ties && !argument) {
						throw CompileError(
						    "vesk: graph algorithm " + QuoteString(c->name) + ": " + name + "=" + var->alias +
						    " names a node set that covers several columns, but " + QuoteString(var->alias) +
						    " is also read elsewhere in the query without being one of the call's arguments, so "
						    "every row would repeat for each node of the set; give the set a reference of its own (" +
						    name + "=Node.ref()) that only its filters read");
					}
					for (size_t column : NodeSetColumns(name, c->name, columns.size())) {
						if (ties) {
							conds.push_back("CAST(" + IdentitySql(*var) + " AS VARCHAR) = " + cell(column));
						} else if (!set.members_sql.empty()) {
							conds.push_back(cell(column) + " IN " + set.members_sql);
						}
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
			std::string cast;
			if (var->kind == VariableKind::Concept && CallRowsStandFor(*options, *var, query, *c, columns[i], &cast)) {
				// Each row of the call is one node, whose key is the column itself: the variable's
				// table adds nothing and leaves the block, its key read from the call's row.
				Variable &node = *analysis_.Find(args[i]);
				node.eliminated = true;
				node.nav_source = g;
				node.nav_mapping.column = columns[i];
				node.identity_cast = cast;
				block.set_only.insert(node.alias);
			} else if (var->kind == VariableKind::Concept) {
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
		                   "]::VARCHAR[][], transaction := txid_current(), statement := current_query_id()) AS " +
		                   QuoteIdent(g);
		block.graph_items.push_back({item, JoinStrings(conds, " AND ")});
		block.bindings.insert(c);
	}
	for (auto &entry : sets) {
		if (!entry.second.set_only) {
			continue;
		}
		block.set_only.insert(entry.first);
		for (auto *c : entry.second.own_filters) {
			block.bindings.insert(c);
		}
	}
}

} // namespace compile
} // namespace vesk
