// Walk stage: path walks and regular path queries become CTEs of their query.
//
// A variable whose child is path options ([16,<rel>,<min>,...]) or the RPQ marker
// ([16,__vesk_rpq__,<regex>,...]) has rows that no table holds. Before a query is compiled, each
// such variable gets a CTE named after its alias that builds those rows with vesk_rpq_walk, the
// marker is dropped from the variable (so that it reads the CTE like a table), and the query's
// filters gain the conditions that bind the walk to its endpoint variables:
//   a path walk's src / dst to the start / end variables, its node_id to the node references
//   (variables named <walk name>_node, the walk's alias being <walk name>_tbl);
//   an RPQ result's dst to its end variable.
// Values of the walk (start ids, labels, the pattern) reach the SQL as quoted literals only.
#include "compile/compile_internal.hpp"
#include "compile/sql_text.hpp"
#include "paths/rpq_automaton.hpp"
#include "paths/rpq_walk.hpp"

#include <algorithm>
#include <deque>
#include <set>

namespace vesk {
namespace compile {

namespace {

constexpr const char *kRpqMarker = "__vesk_rpq__";

std::string Col(const std::string &alias, const std::string &column) {
	return QuoteIdent(alias) + "." + QuoteIdent(column);
}

struct Endpoint {
	std::string alias;
	std::string concept_name;
};

struct LabelledRelationship {
	std::string label;
	std::string concept_name;
	std::string relationship;
};

struct WalkSpec {
	std::string alias;
	bool rpq = false;
	std::string pattern;
	std::vector<std::string> labels; // distinct, in order: the index of a label is its position
	std::vector<LabelledRelationship> relationships;
	std::string selector;
	int64_t k = 0;
	std::string restrictor;
	// Start: literal values, or every row of a concept (narrowed by a query of its keys).
	std::vector<std::string> start_values;
	std::string start_concept;
	std::string start_sql;
	Endpoint start; // path walks: the variable bound to the first node
	Endpoint end;   // the variable bound to the last node
};

class CatalogView {
public:
	explicit CatalogView(const CompileCatalog &catalog) : catalog_(catalog) {
	}

	// The concept when its rows are entities with an identity to read, else nothing.
	std::optional<ConceptInfo> EntityConcept(const std::string &name) const {
		auto info = catalog_.FindConcept(name);
		if (!info || info->synthetic || info->keys.empty()) {
			return std::nullopt;
		}
		return info;
	}

	ConceptInfo Concept(const std::string &name) const {
		auto info = catalog_.FindConcept(name);
		if (!info) {
			throw CompileError("vesk: unknown concept " + QuoteString(name) + " in a path walk");
		}
		if (info->synthetic || info->keys.empty()) {
			throw CompileError("vesk: concept " + QuoteString(name) +
			                   " has no identity column, so a path cannot walk its entities");
		}
		return *info;
	}

	// The identity of a row of `concept` read through `alias`.
	std::string Identity(const ConceptInfo &concept, const std::string &alias) const {
		if (concept.keys.size() == 1) {
			return Col(alias, concept.keys[0]);
		}
		std::vector<std::string> parts;
		for (auto &key : concept.keys) {
			parts.push_back(Col(alias, key));
		}
		return CompositeIdentitySql(parts);
	}

	// SELECT s, d: the (source, target) identities of the links of a relationship.
	std::string EdgeSql(const std::string &concept_name, const std::string &relationship) const {
		auto owned = Owner(concept_name, relationship);
		return EdgeSqlOf(owned.first, relationship, owned.second);
	}

	// The concept that the links of a relationship lead to.
	std::string Target(const std::string &concept_name, const std::string &relationship) const {
		return Owner(concept_name, relationship).second.target;
	}

	// The concept at the top of a concept's parents: the entities of one hierarchy share their
	// identities, those of two unrelated concepts may hold equal values and still differ.
	std::string IdentityRoot(const std::string &name) const {
		std::string current = name;
		std::set<std::string> seen;
		while (seen.insert(current).second) {
			auto info = catalog_.FindConcept(current);
			if (!info || info->parents.empty()) {
				break;
			}
			current = info->parents.back();
		}
		return current;
	}

private:
	const CompileCatalog &catalog_;

	// The concept (the one named, or one of its parents) that declares the relationship, with it.
	std::pair<std::string, RelationshipInfo> Owner(const std::string &concept_name,
	                                               const std::string &relationship) const {
		std::deque<std::string> queue {concept_name};
		std::set<std::string> seen;
		while (!queue.empty()) {
			std::string name = queue.front();
			queue.pop_front();
			if (!seen.insert(name).second) {
				continue;
			}
			if (auto info = catalog_.FindRelationship(name, relationship)) {
				return {name, *info};
			}
			if (auto c = catalog_.FindConcept(name)) {
				for (auto &parent : c->parents) {
					queue.push_back(parent);
				}
			}
		}
		throw CompileError("vesk: concept " + QuoteString(concept_name) + " has no relationship " +
		                   QuoteString(relationship) + " for a path to walk");
	}

	static std::string BridgeEnd(const std::string &column, bool qualified) {
		if (!qualified) {
			return column;
		}
		return "substr(" + column + ", strpos(" + column + ", ':') + 1)";
	}

	std::string EdgeSqlOf(const std::string &owner, const std::string &relationship,
	                      const RelationshipInfo &info) const {
		if (!info.mapping) {
			throw CompileError("vesk: relationship " + QuoteString(relationship) + " of concept " +
			                   QuoteString(owner) + " has no registered mapping, so a path cannot walk it");
		}
		const Mapping &m = *info.mapping;
		switch (m.kind) {
		case MappingKind::ForeignKey: {
			ConceptInfo src = Concept(owner);
			std::string key = Col("r", m.column);
			return "SELECT " + Identity(src, "r") + " AS s, " + key + " AS d FROM " + QuoteIdent(src.table) +
			       " AS r WHERE " + key + " IS NOT NULL";
		}
		case MappingKind::ForeignKeyOnTarget: {
			ConceptInfo tgt = Concept(info.target);
			std::string key = Col("r", m.column);
			return "SELECT " + key + " AS s, " + Identity(tgt, "r") + " AS d FROM " + QuoteIdent(tgt.table) +
			       " AS r WHERE " + key + " IS NOT NULL";
		}
		case MappingKind::JoinTable: {
			std::string s = BridgeEnd(Col("r", m.source_column), m.source_qualified);
			std::string d = BridgeEnd(Col("r", m.target_column), m.target_qualified);
			return "SELECT " + s + " AS s, " + d + " AS d FROM " + QuoteIdent(m.table) + " AS r WHERE " + s +
			       " IS NOT NULL AND " + d + " IS NOT NULL";
		}
		case MappingKind::ValueBridge:
			break;
		}
		throw CompileError("vesk: relationship " + QuoteString(relationship) + " of concept " + QuoteString(owner) +
		                   " holds values, not entities, so a path cannot walk it");
	}
};

const Node &Child(const Node &options, size_t index, const std::string &what) {
	if (index >= options.children.size()) {
		throw CompileError("vesk: " + what + " is missing from the options of walk variable");
	}
	return options.children[index];
}

int64_t ParseHops(const std::string &text, const std::string &what) {
	if (!IsUnsignedInteger(text) || text.size() > 6) {
		throw CompileError("vesk: the " + what + " of a path walk must be a non-negative integer, got " +
		                   QuoteString(text));
	}
	return std::stoll(text);
}

WalkSpec ReadPathOptions(const std::string &alias, const Node &options) {
	WalkSpec spec;
	spec.alias = alias;
	if (options.name.empty()) {
		throw CompileError("vesk: the path walk " + QuoteString(alias) + " names no relationship");
	}
	int64_t min = ParseHops(options.value, "minimum hop count");
	const std::string &max_text = Child(options, 0, "the maximum hop count").value;
	bool unbounded = max_text == "None" || max_text.empty();
	int64_t max = unbounded ? -1 : ParseHops(max_text, "maximum hop count");
	if (!unbounded && min > max) {
		throw CompileError("vesk: the path walk " + QuoteString(alias) + " has a minimum of " + std::to_string(min) +
		                   " hops above its maximum of " + std::to_string(max));
	}
	spec.start = {Child(options, 3, "the start alias").value, Child(options, 1, "the start concept").value};
	spec.end = {Child(options, 4, "the end alias").value, Child(options, 2, "the end concept").value};
	spec.labels = {options.name};
	spec.relationships = {{options.name, spec.start.concept_name, options.name}};
	std::string atom = "(`" + options.name + "`)";
	spec.pattern = atom + "{" + std::to_string(min) + "," + (unbounded ? "" : std::to_string(max)) + "}";
	spec.selector = "ALL_PATHS";
	// Walks of a bounded length may repeat nodes; without a bound a walk repeats no node (but may
	// close on its start), so that the graph bounds it.
	spec.restrictor = unbounded ? "SIMPLE" : "WALK";
	spec.start_concept = spec.start.concept_name;
	return spec;
}

WalkSpec ReadRpqMarker(const std::string &alias, const Node &marker) {
	WalkSpec spec;
	spec.alias = alias;
	spec.rpq = true;
	spec.pattern = marker.value;
	spec.selector = Child(marker, 0, "the selector").value;
	const std::string &k = Child(marker, 1, "k").value;
	bool negative = !k.empty() && k[0] == '-';
	if (!IsUnsignedInteger(negative ? k.substr(1) : k) || k.size() > 12) {
		throw CompileError("vesk: the k of regular path query " + QuoteString(alias) + " must be an integer, got " +
		                   QuoteString(k));
	}
	spec.k = std::stoll(k);
	spec.restrictor = Child(marker, 2, "the restrictor").value;
	const Node &end = Child(marker, 3, "the end");
	const Node &start = Child(marker, 4, "the start concept");
	const Node &start_sql = Child(marker, 5, "the start query");
	if (end.type != NodeType::OPTIONS || start.type != NodeType::OPTIONS || start_sql.type != NodeType::CONSTANT) {
		throw CompileError("vesk: the marker of regular path query " + QuoteString(alias) +
		                   " does not have the end, start concept and start query children in place");
	}
	spec.end = {end.name, end.value};
	spec.start_concept = start.value;
	spec.start_sql = start_sql.value;
	for (size_t i = 6; i < marker.children.size(); i++) {
		const Node &c = marker.children[i];
		if (c.type == NodeType::CONSTANT) {
			spec.start_values.push_back(c.value);
		} else if (c.type == NodeType::OPTIONS && c.children.size() == 1 &&
		           c.children[0].type == NodeType::CONSTANT) {
			spec.relationships.push_back({c.name, c.value, c.children[0].value});
			if (std::find(spec.labels.begin(), spec.labels.end(), c.name) == spec.labels.end()) {
				spec.labels.push_back(c.name);
			}
		} else {
			throw CompileError("vesk: child " + std::to_string(i + 1) + " of the marker of regular path query " +
			                   QuoteString(alias) + " is neither a start value nor a relationship spec");
		}
	}
	if (!spec.start_values.empty() && !spec.start_concept.empty()) {
		throw CompileError("vesk: regular path query " + QuoteString(alias) +
		                   " starts both from literal values and from a concept");
	}
	if (!spec.start_sql.empty() && spec.start_concept.empty()) {
		throw CompileError("vesk: regular path query " + QuoteString(alias) + " has a start query but no start concept");
	}
	return spec;
}

// Checks what the walk function would refuse, so that the query fails as it is compiled.
void CheckWalk(const WalkSpec &spec) {
	try {
		paths::CompilePattern(spec.pattern, spec.labels);
		paths::Selector selector = paths::ParseSelector(spec.selector);
		if (spec.rpq && selector == paths::Selector::AllPaths) {
			throw CompileError("vesk: unknown selector 'ALL_PATHS' of regular path query " + QuoteString(spec.alias) +
			                   " (expected ANY, ANY_K, ANY_SHORTEST, ALL_SHORTEST, REACHABLE, SHORTEST_K or "
			                   "SHORTEST_K_GROUPS)");
		}
		paths::ParseRestrictor(spec.restrictor);
		if (paths::SelectorTakesK(selector) && spec.k < 1) {
			throw CompileError("vesk: selector " + spec.selector + " of regular path query " + QuoteString(spec.alias) +
			                   " needs k of at least 1, got " + std::to_string(spec.k));
		}
	} catch (const std::runtime_error &e) {
		if (dynamic_cast<const CompileError *>(&e)) {
			throw;
		}
		std::string message = e.what();
		if (message.compare(0, 6, "vesk: ") != 0) {
			message = "vesk: " + message;
		}
		throw CompileError(message + " (variable " + QuoteString(spec.alias) + ")");
	}
}

std::string StringList(const std::vector<std::string> &items) {
	std::vector<std::string> quoted;
	for (auto &item : items) {
		quoted.push_back(QuoteString(item));
	}
	return "CAST([" + JoinStrings(quoted, ", ") + "] AS VARCHAR[])";
}

// The identity spaces of a walk: one per root concept that its relationships lead from or to.
struct NodeKinds {
	std::vector<std::string> roots;

	size_t Of(const std::string &root) {
		size_t i = std::find(roots.begin(), roots.end(), root) - roots.begin();
		if (i == roots.size()) {
			roots.push_back(root);
		}
		return i;
	}
};

// A node value made distinct per identity space: "<kind>:" and the value's text.
std::string Tagged(size_t kind, const std::string &value) {
	return "(" + QuoteString(std::to_string(kind) + ":") + " || CAST(" + value + " AS VARCHAR))";
}

// The SQL of the walk's rows. The edges go to the walk as lists of their raw end values (the walk
// numbers the nodes itself and returns node values of their own type). Empty members of the edges'
// UNION ALL (the ends swapped, the start rows) give both ends and the starts one common type.
//
// When the relationships lead between concepts of different identity spaces (a person and a city
// may both have the identity 3), the walk takes each value tagged with its space instead, so that
// a city is never taken for the person of the same value, and the values are read back untagged
// through a map of the tagged texts after the walk.
//
// Tagged walks also give the identity space of their first and last node (and, for path walks,
// of each node) as `__vesk_src_kind`, `__vesk_dst_kind` (`__vesk_node_kind`): the number of the
// space in `kinds`, as text. A variable bound to an end must be of that space as well as of
// that value, or a path ending at person 3 would bind city 3.
std::string WalkSql(const WalkSpec &spec, const CatalogView &catalog, NodeKinds &kinds) {
	struct Ends {
		std::string sql;
		size_t source_kind;
		size_t target_kind;
	};
	std::vector<Ends> rels;
	// A literal start names a node of the concepts that the pattern's first hops leave from (of
	// every concept the pattern's relationships leave from, when no hop can come first).
	paths::Automaton automaton = paths::CompilePattern(spec.pattern, spec.labels);
	std::vector<size_t> start_kinds, source_kinds;
	for (auto &rel : spec.relationships) {
		std::string target = catalog.Target(rel.concept_name, rel.relationship);
		size_t source_kind = kinds.Of(catalog.IdentityRoot(rel.concept_name));
		size_t target_kind = kinds.Of(catalog.IdentityRoot(target.empty() ? rel.concept_name : target));
		rels.push_back({catalog.EdgeSql(rel.concept_name, rel.relationship), source_kind, target_kind});
		int label = static_cast<int>(std::find(spec.labels.begin(), spec.labels.end(), rel.label) - spec.labels.begin());
		int next = automaton.Next(automaton.start, label);
		bool first = next >= 0 && automaton.live[next];
		for (auto *list : {&source_kinds, first ? &start_kinds : nullptr}) {
			if (list && std::find(list->begin(), list->end(), source_kind) == list->end()) {
				list->push_back(source_kind);
			}
		}
	}
	if (start_kinds.empty()) {
		start_kinds = source_kinds;
	}
	size_t start_concept_kind = spec.start_concept.empty() ? 0 : kinds.Of(catalog.IdentityRoot(spec.start_concept));
	bool tagged = kinds.roots.size() > 1;
	// Columns of the edge rows: s, d, l, and when tagged the untagged values os, od.
	auto edge_row = [&](const std::string &s, const std::string &d, const std::string &l, size_t sk, size_t dk) {
		if (!tagged) {
			return "SELECT " + s + ", " + d + ", " + l;
		}
		return "SELECT " + Tagged(sk, s) + ", " + Tagged(dk, d) + ", " + l + ", " + s + ", " + d;
	};
	std::vector<std::string> edges;
	std::vector<std::string> widen;
	for (size_t i = 0; i < rels.size(); i++) {
		auto &rel = spec.relationships[i];
		size_t label = std::find(spec.labels.begin(), spec.labels.end(), rel.label) - spec.labels.begin();
		std::string l = "CAST(" + std::to_string(label) + " AS INTEGER)";
		std::string row = tagged ? Tagged(rels[i].source_kind, "s") + " AS s, " + Tagged(rels[i].target_kind, "d") +
		                               " AS d, " + l + " AS l, s AS os, d AS od"
		                         : "s, d, " + l + " AS l";
		edges.push_back("SELECT " + row + " FROM (" + rels[i].sql + ")");
		widen.push_back(edge_row("d", "s", "NULL", 0, 0) + " FROM (" + rels[i].sql + ") WHERE false");
	}
	// Start rows: (v) the start's value, or when tagged (t, v) its tagged text and its value.
	std::string start_rows;
	std::string start_texts = "NULL";
	auto start_row = [&](const std::string &identity, size_t kind) {
		return tagged ? Tagged(kind, identity) + ", " + identity : identity;
	};
	if (!spec.start_concept.empty()) {
		if (!spec.start_sql.empty()) {
			CheckOneQueryText(spec.start_sql, "the start query of regular path query " + QuoteString(spec.alias));
			start_rows = "SELECT " + start_row("q.v", start_concept_kind) + " FROM (SELECT * FROM (" + spec.start_sql +
			             ")) AS q(v)";
		} else {
			ConceptInfo concept = catalog.Concept(spec.start_concept);
			start_rows = "SELECT " + start_row(catalog.Identity(concept, "c"), start_concept_kind) + " FROM " +
			             QuoteIdent(concept.table) + " AS c";
		}
	} else if (!spec.start_values.empty()) {
		std::vector<std::string> values;
		for (auto &value : spec.start_values) {
			values.push_back(value);
			if (value == "True" || value == "False") {
				values.push_back(value == "True" ? "true" : "false");
			}
		}
		std::vector<std::string> texts;
		for (size_t kind : start_kinds) {
			for (auto &value : values) {
				texts.push_back(tagged ? std::to_string(kind) + ":" + value : value);
			}
		}
		start_texts = StringList(tagged ? texts : values);
		// A literal start that is an entity of a concept the pattern starts from is a node even
		// when no edge of the pattern touches it (its empty path, under a pattern that accepts
		// one); the entity rows give it the node values' own type. Texts that only edges hold
		// are matched by the walk itself.
		std::vector<std::string> entity_rows;
		std::set<std::string> seen;
		for (size_t i = 0; i < spec.relationships.size(); i++) {
			auto &rel = spec.relationships[i];
			bool starts_here = std::find(start_kinds.begin(), start_kinds.end(), rels[i].source_kind) != start_kinds.end();
			if (!starts_here || !seen.insert(rel.concept_name).second) {
				continue;
			}
			if (auto concept = catalog.EntityConcept(rel.concept_name)) {
				std::string identity = catalog.Identity(*concept, "c");
				entity_rows.push_back("SELECT " + start_row(identity, rels[i].source_kind) + " FROM " +
				                      QuoteIdent(concept->table) + " AS c WHERE CAST(" + identity +
				                      " AS VARCHAR) IN (SELECT unnest(" + StringList(values) + "))");
			}
		}
		start_rows = JoinStrings(entity_rows, " UNION ALL ");
	}
	std::string start_cols = tagged ? "t, v" : "v";
	if (!start_rows.empty()) {
		widen.push_back((tagged ? "SELECT NULL, NULL, NULL, v, v" : "SELECT v, v, NULL") + std::string(" FROM (") +
		                start_rows + ") AS q(" + start_cols + ") WHERE false");
	}
	edges.insert(edges.end(), widen.begin(), widen.end());
	std::string start_value = tagged ? "t" : "v";
	std::string starts = start_rows.empty() ? "NULL"
	                                        : "(SELECT list(" + start_value + ") FROM (SELECT s AS " + start_value +
	                                              (tagged ? ", os AS v" : "") + " FROM \"__vesk_e\" WHERE false UNION ALL " +
	                                              start_rows + ") AS q)";
	std::string walk = "vesk_rpq_walk(g.s, g.d, g.l, " + starts + ", " + start_texts + ", " + StringList(spec.labels) +
	                   ", " + QuoteString(spec.pattern) + ", " + QuoteString(spec.selector) + ", " +
	                   std::to_string(spec.k) + ", " + QuoteString(spec.restrictor) + ")";
	std::string with = "WITH \"__vesk_e\" AS NOT MATERIALIZED (" + JoinStrings(edges, " UNION ALL ") + "), ";
	std::string lists = " FROM (SELECT list(s) AS s, list(d) AS d, list(l) AS l FROM \"__vesk_e\") AS g) ";
	if (!tagged) {
		with += "\"__vesk_w\" AS (SELECT unnest(" + walk + ") AS p" + lists;
	} else {
		std::string values = "SELECT s AS t, os AS v FROM \"__vesk_e\" UNION ALL SELECT d, od FROM \"__vesk_e\"";
		if (!start_rows.empty()) {
			values += " UNION ALL SELECT * FROM (" + start_rows + ") AS q(t, v)";
		}
		with += "\"__vesk_t\" AS (SELECT unnest(" + walk + ") AS p" + lists + ", \"__vesk_m\" AS (SELECT "
		        "map(list(t), list(v)) AS m FROM (SELECT DISTINCT t, v FROM (" + values + ") WHERE t IS NOT NULL)), "
		        "\"__vesk_w\" AS (SELECT struct_pack(path_id := r.p.path_id, src := m.m[r.p.src], dst := m.m[r.p.dst], "
		        "length := r.p.length, nodes := list_transform(r.p.nodes, lambda x: m.m[x]), labels := r.p.labels, "
		        "group_num := r.p.group_num, rank_num := r.p.rank_num, src_kind := split_part(r.p.src, ':', 1), "
		        "dst_kind := split_part(r.p.dst, ':', 1), node_kinds := list_transform(r.p.nodes, lambda x: "
		        "split_part(x, ':', 1))) AS p FROM \"__vesk_t\" AS r, \"__vesk_m\" AS m) ";
	}
	if (spec.rpq) {
		return with + "SELECT CAST(w.p.path_id AS VARCHAR) AS path_id, w.p.length AS length, w.p.src AS src, "
		              "w.p.dst AS dst, w.p.nodes AS nodes, w.p.labels AS labels, w.p.group_num AS group_num, "
		              "w.p.rank_num AS rank_num, w.p.group_num AS \"group\", w.p.rank_num AS \"rank\"" +
		       std::string(tagged ? ", w.p.src_kind AS __vesk_src_kind, w.p.dst_kind AS __vesk_dst_kind" : "") +
		       " FROM \"__vesk_w\" AS w";
	}
	return with + "SELECT CAST(x.path_id AS VARCHAR) AS path_id, x.step AS step, x.length AS length, "
	              "x.nodes[x.step + 1] AS node_id, CASE WHEN x.step > 0 THEN x.step - 1 END AS fidx, "
	              "CASE WHEN x.step > 0 THEN x.labels[x.step] END AS field_1, x.src AS src, x.dst AS dst" +
	       std::string(tagged ? ", x.src_kind AS __vesk_src_kind, x.dst_kind AS __vesk_dst_kind, "
	                            "x.node_kinds[x.step + 1] AS __vesk_node_kind" : "") +
	       " FROM (SELECT w.p.path_id AS path_id, w.p.length AS length, w.p.nodes AS nodes, w.p.labels AS labels, "
	       "w.p.src AS src, w.p.dst AS dst, " +
	       std::string(tagged ? "w.p.src_kind AS src_kind, w.p.dst_kind AS dst_kind, w.p.node_kinds AS node_kinds, " : "") +
	       "unnest(generate_series(0, w.p.length)) AS step FROM \"__vesk_w\" AS w) AS x";
}

Node MakeNode(NodeType type, std::string name, std::string value) {
	Node n;
	n.type = type;
	n.name = std::move(name);
	n.value = std::move(value);
	return n;
}

// [2,=,,[1,<column>,<walk>][0,<alias>,<concept>]]
Node BindingFilter(const std::string &walk, const std::string &column, const Endpoint &to) {
	Node eq = MakeNode(NodeType::BINARY_OPERATOR, "=", "");
	eq.children.push_back(MakeNode(NodeType::COLUMN, column, walk));
	eq.children.push_back(MakeNode(NodeType::VARIABLE, to.alias, to.concept_name));
	return eq;
}

// [2,=,,[1,<kind column>,<walk>][5,,'<kind>']]: the bound node is of `to`'s identity space
// (a tagged walk; a concept that none of its relationships touches matches no node).
Node KindFilter(const std::string &walk, const std::string &kind_column, const Endpoint &to,
                const CatalogView &catalog, const NodeKinds &kinds) {
	std::string root = catalog.IdentityRoot(to.concept_name);
	size_t kind = std::find(kinds.roots.begin(), kinds.roots.end(), root) - kinds.roots.begin();
	Node eq = MakeNode(NodeType::BINARY_OPERATOR, "=", "");
	eq.children.push_back(MakeNode(NodeType::COLUMN, kind_column, walk));
	eq.children.push_back(MakeNode(NodeType::CONSTANT, "", QuoteString(std::to_string(kind))));
	return eq;
}

bool IsWalkOptions(const Node &child) {
	return child.type == NodeType::OPTIONS;
}

// Variables of the query's own expressions (not of nested queries) that carry walk options.
void CollectWalks(Node &query, std::vector<std::pair<std::string, const Node *>> &found) {
	std::vector<Node *> stack;
	for (auto &section : query.children) {
		stack.push_back(&section);
	}
	std::set<std::string> seen;
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			continue;
		}
		if (n->type == NodeType::VARIABLE) {
			for (auto &child : n->children) {
				if (IsWalkOptions(child) && seen.insert(n->name).second) {
					found.push_back({n->name, &child});
				}
			}
			continue;
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
}

// Drops the walk options of the variables named `aliases` in the whole subtree.
void StripWalkOptions(Node &root, const std::set<std::string> &aliases) {
	std::vector<Node *> stack {&root};
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::VARIABLE && aliases.count(n->name)) {
			std::vector<Node> kept;
			for (auto &child : n->children) {
				if (!IsWalkOptions(child)) {
					kept.push_back(std::move(child));
				}
			}
			n->children = std::move(kept);
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
}

Node &Section(Node &query, NodeType type) {
	for (auto &child : query.children) {
		if (child.type == type) {
			return child;
		}
	}
	Node section = MakeNode(type, "", "");
	section.comma_after_value = true;
	query.children.push_back(std::move(section));
	return query.children.back();
}

bool RewriteQuery(Node &query, const CatalogView &catalog) {
	std::vector<std::pair<std::string, const Node *>> walks;
	CollectWalks(query, walks);
	if (walks.empty()) {
		return false;
	}
	std::vector<WalkSpec> specs;
	for (auto &walk : walks) {
		const Node &options = *walk.second;
		specs.push_back(options.name == kRpqMarker ? ReadRpqMarker(walk.first, options)
		                                           : ReadPathOptions(walk.first, options));
		CheckWalk(specs.back());
	}
	std::map<std::string, std::string> declared; // alias -> concept of the query's variables
	for (auto &section : query.children) {
		if (section.type == NodeType::FROM_CONCEPTS) {
			for (auto &var : section.children) {
				declared.emplace(var.name, var.value);
			}
		}
	}
	std::vector<Node> filters;
	std::vector<Node> ctes;
	std::set<std::string> aliases;
	for (auto &spec : specs) {
		aliases.insert(spec.alias);
		NodeKinds kinds;
		ctes.push_back(MakeNode(NodeType::CONSTANT, spec.alias, WalkSql(spec, catalog, kinds)));
		bool tagged = kinds.roots.size() > 1;
		auto bound = [&](const std::string &column, const std::string &kind_column, const Endpoint &end) {
			filters.push_back(BindingFilter(spec.alias, column, end));
			if (tagged) {
				filters.push_back(KindFilter(spec.alias, kind_column, end, catalog, kinds));
			}
		};
		auto bind = [&](const std::string &column, const Endpoint &end) {
			auto it = declared.find(end.alias);
			if (!end.alias.empty() && it != declared.end() && it->second == end.concept_name && end.alias != spec.alias) {
				bound(column, "__vesk_" + column + "_kind", end);
			}
		};
		if (!spec.rpq) {
			bind("src", spec.start);
			bind("dst", spec.end);
			const std::string suffix = "_tbl";
			if (spec.alias.size() > suffix.size() &&
			    spec.alias.compare(spec.alias.size() - suffix.size(), suffix.size(), suffix) == 0) {
				std::string node_alias = spec.alias.substr(0, spec.alias.size() - suffix.size()) + "_node";
				auto it = declared.find(node_alias);
				if (it != declared.end()) {
					bound("node_id", "__vesk_node_kind", {node_alias, it->second});
				}
			}
		} else {
			bind("dst", spec.end);
		}
	}
	StripWalkOptions(query, aliases);
	Node &cte_section = Section(query, NodeType::CTES);
	for (auto &cte : ctes) {
		cte_section.children.push_back(std::move(cte));
	}
	if (!filters.empty()) {
		Node &filter_section = Section(query, NodeType::FILTERS);
		for (auto &f : filters) {
			filter_section.children.push_back(std::move(f));
		}
	}
	return true;
}

} // namespace

std::unique_ptr<Node> RewriteWalks(const Node &root, const CompileCatalog &catalog) {
	// Find whether any variable carries walk options before copying the tree.
	bool any = false;
	std::vector<const Node *> stack {&root};
	while (!stack.empty() && !any) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::VARIABLE) {
			for (auto &child : n->children) {
				any = any || IsWalkOptions(child);
			}
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	if (!any) {
		return nullptr;
	}
	auto copy = std::make_unique<Node>(root);
	CatalogView view(catalog);
	std::vector<Node *> queries {copy.get()};
	while (!queries.empty()) {
		Node *n = queries.back();
		queries.pop_back();
		if (n->type == NodeType::QUERY) {
			RewriteQuery(*n, view);
		}
		for (auto &child : n->children) {
			queries.push_back(&child);
		}
	}
	return copy;
}

} // namespace compile
} // namespace vesk
