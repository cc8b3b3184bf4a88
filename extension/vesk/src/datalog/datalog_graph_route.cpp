// The graph road: a recursive stratum whose rules walk stored links (closures and least-value
// paths) is planned as a walk, its edges read once and the walk run in the engine.
#include "datalog/datalog_evaluation.hpp"

namespace vesk {
namespace datalog {
namespace eval {

size_t Evaluation::AliasUses(const Node &root, const std::string &alias) {
	size_t uses = 0;
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *node = stack.back();
		stack.pop_back();
		if ((node->type == NodeType::VARIABLE && node->name == alias) || node->value == alias) {
			uses++;
		}
		for (const Node &child : node->children) {
			stack.push_back(&child);
		}
	}
	return uses;
}

Node * Evaluation::BodyList(Node &body, NodeType type) {
	Node *found = nullptr;
	for (Node &child : body.children) {
		if (child.type == type) {
			if (found) {
				throw Failure("vesk: two lists of one kind in a rule body");
			}
			found = &child;
		}
	}
	return found;
}

bool Evaluation::PlainBody(Node &body) {
	for (const Node &child : body.children) {
		switch (child.type) {
		case NodeType::PROJECTIONS:
		case NodeType::FILTERS:
		case NodeType::FROM_CONCEPTS:
			break;
		case NodeType::GROUP_BY:
		case NodeType::CTES:
			if (!child.children.empty()) {
				return false;
			}
			break;
		default:
			return false;
		}
	}
	return BodyList(body, NodeType::FILTERS) && BodyList(body, NodeType::FROM_CONCEPTS);
}

bool Evaluation::DropVariable(Node &body, const std::string &alias) {
	Node *from = BodyList(body, NodeType::FROM_CONCEPTS);
	for (auto at = from->children.begin(); at != from->children.end(); ++at) {
		if (at->type == NodeType::VARIABLE && at->name == alias && at->children.empty()) {
			from->children.erase(at);
			return true;
		}
	}
	return false;
}

auto Evaluation::BridgeEdgesOf(const Rule &rule, const Node &body, const std::string &s, const std::string &t) -> BridgeEdges {
	const Node *from = nullptr;
	const Node *filters = nullptr;
	for (const Node &child : body.children) {
		if (child.type == NodeType::FROM_CONCEPTS) {
			from = &child;
		} else if (child.type == NodeType::FILTERS) {
			filters = &child;
		}
	}
	if (!from || !filters || from->children.size() != 2 || filters->children.size() != 1 || s == t) {
		return {};
	}
	for (const Node &variable : from->children) {
		if (variable.type != NodeType::VARIABLE || !variable.children.empty() ||
		    (variable.name != s && variable.name != t)) {
			return {};
		}
	}
	const Node &link = filters->children[0];
	if (link.type != NodeType::RELATIONSHIP_CALL || link.children.size() != 1 ||
	    link.children[0].type != NodeType::CONSTANT || !link.children[0].name.empty() ||
	    !link.children[0].children.empty()) {
		return {};
	}
	const std::string &owner = link.value;
	const std::string &target = link.children[0].value;
	if (!((owner == s && target == t) || (owner == t && target == s))) {
		return {};
	}
	Storage storage = resolver_.Resolve(rule.aliases.at(owner), link.name);
	const Mapping &m = storage.mapping;
	if (storage.kind != StorageKind::Bridge || m.source_qualified || m.target_qualified ||
	    !m.index_columns.empty()) {
		return {};
	}
	std::string source = QuoteIdentifier(owner == s ? m.source_column : m.target_column);
	std::string sink = QuoteIdentifier(owner == s ? m.target_column : m.source_column);
	auto keys = [&](const std::string &alias) {
		Node only = MakeNode(NodeType::QUERY);
		only.children.push_back(MakeNode(NodeType::FILTERS));
		Node list = MakeNode(NodeType::FROM_CONCEPTS);
		list.children.push_back(MakeNode(NodeType::VARIABLE, alias, rule.aliases.at(alias)));
		only.children.push_back(std::move(list));
		return EdgeSql(rule, std::move(only), {Projection("k", KeyOf(rule, alias))});
	};
	// Both ends ranging over one concept: its keys are read once.
	bool target_keys = rule.aliases.at(s) != rule.aliases.at(t);
	std::string last = target_keys ? ", NULL" : "";
	std::string source_keys = keys(s);
	std::string sql = "SELECT \"k\" AS \"a\", NULL AS \"s\", NULL AS \"t\"" +
	                  std::string(target_keys ? ", NULL AS \"b\"" : "") + " FROM (" + source_keys +
	                  ") AS __vesk_dl_k UNION ALL SELECT NULL, " + source + ", " + sink + last + " FROM " +
	                  QuoteIdentifier(m.table);
	std::string target_keys_sql;
	if (target_keys) {
		target_keys_sql = keys(t);
		sql += " UNION ALL SELECT NULL, NULL, NULL, \"k\" FROM (" + target_keys_sql + ") AS __vesk_dl_k";
	}
	return BridgeEdges {sql, target_keys, m.table, source_keys, target_keys_sql, source + ", " + sink};
}

std::string Evaluation::EdgeSql(const Rule &rule, Node body, std::vector<Node> projections) {
	std::vector<std::string> columns;
	for (const Node &projection : projections) {
		columns.push_back(QuoteIdentifier(projection.name));
	}
	Node *list = BodyList(body, NodeType::PROJECTIONS);
	if (!list) {
		body.children.insert(body.children.begin(), MakeNode(NodeType::PROJECTIONS));
		list = &body.children.front();
	}
	list->children = std::move(projections);
	return "SELECT " + Join(columns, ", ") + " FROM (" + CompileBody(rule.name, body, *catalog_) +
	       ") AS __vesk_dl_edges";
}

std::string Evaluation::PairSql(const Rule &rule, Node body, const std::string &s, const std::string &t) {
	return RenamedSql(rule, std::move(body), {Projection("s", KeyOf(rule, s)), Projection("t", KeyOf(rule, t))});
}

std::string Evaluation::RenamedSql(const Rule &rule, Node body, std::vector<Node> projections) {
	Node *list = BodyList(body, NodeType::PROJECTIONS);
	if (!list) {
		body.children.insert(body.children.begin(), MakeNode(NodeType::PROJECTIONS));
		list = &body.children.front();
	}
	list->children = std::move(projections);
	const std::string prefix = "__vesk_v";
	std::map<std::string, std::string> names;
	auto rename = [&](std::string &name) {
		auto found = names.find(name);
		if (found == names.end()) {
			found = names.emplace(name, prefix + std::to_string(names.size())).first;
		}
		name = found->second;
	};
	std::vector<Node *> stack {&body};
	while (!stack.empty()) {
		Node *node = stack.back();
		stack.pop_back();
		if (node->name.rfind(prefix, 0) == 0 || node->value.rfind(prefix, 0) == 0) {
			return "";
		}
		if (node->type == NodeType::VARIABLE && rule.aliases.count(node->name)) {
			rename(node->name);
		}
		if (rule.aliases.count(node->value)) {
			rename(node->value);
		}
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			stack.push_back(&*child);
		}
	}
	return CompileBody(rule.name, body, *catalog_);
}

bool Evaluation::PlainArithmetic(const Node &root) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *node = stack.back();
		stack.pop_back();
		bool arithmetic = node->type == NodeType::BINARY_OPERATOR &&
		                  (node->name == "+" || node->name == "-" || node->name == "*" || node->name == "/" ||
		                   node->name == "%") &&
		                  node->children.size() == 2;
		bool leaf = (node->type == NodeType::COLUMN || node->type == NodeType::VARIABLE ||
		             node->type == NodeType::CONSTANT) &&
		            node->children.empty();
		if (!arithmetic && !leaf) {
			return false;
		}
		for (const Node &child : node->children) {
			stack.push_back(&child);
		}
	}
	return true;
}

auto Evaluation::ClosureDomainPart(const Rule &rule, const Head &head, const Node &filters, const Node *read,
                                       const std::string &alias, const std::string &other_end) -> ClosureDomain {
	std::set<std::string> helpers;
	for (const auto &entry : rule.aliases) {
		if (entry.first != alias && entry.first != other_end && entry.first != head.owner &&
		    entry.first != head.target) {
			helpers.insert(entry.first);
		}
	}
	while (true) {
		ClosureDomain part;
		for (size_t i = 0; i < filters.children.size(); i++) {
			const Node &filter = filters.children[i];
			if (&filter == read) {
				continue;
			}
			bool any = false;
			bool inside = true;
			for (const auto &other : rule.aliases) {
				if (AliasUses(filter, other.first) == 0) {
					continue;
				}
				any = true;
				inside = inside && (other.first == alias || helpers.count(other.first));
			}
			if (any && inside) {
				part.filters.push_back(i);
			}
		}
		// A helper used anywhere but in its FROM entry and those filters is none.
		std::vector<std::string> dropped;
		for (const std::string &helper : helpers) {
			size_t uses = 0;
			for (size_t i : part.filters) {
				uses += AliasUses(filters.children[i], helper);
			}
			if (AliasUses(rule.root, helper) != 1 + uses) {
				dropped.push_back(helper);
			}
		}
		if (dropped.empty()) {
			part.helpers.assign(helpers.begin(), helpers.end());
			return part;
		}
		for (const std::string &helper : dropped) {
			helpers.erase(helper);
		}
	}
}

bool Evaluation::PlanClosureStep(const Rule &rule, const Head &head, const std::set<std::string> &own, GraphPlan &plan,
                     int &direction, std::string &domain) {
	Node body = rule.Body();
	if (head.kind != HeadKind::Link || !PlainBody(body)) {
		return false;
	}
	std::vector<std::pair<Node *, const Target *>> reads = Occurrences(body, rule, own);
	if (reads.size() != 1) {
		return false;
	}
	Node *read = reads[0].first;
	Node *filters = BodyList(body, NodeType::FILTERS);
	auto at = std::find_if(filters->children.begin(), filters->children.end(),
	                       [read](const Node &filter) { return &filter == read; });
	if (at == filters->children.end() || read->type != NodeType::RELATIONSHIP_CALL ||
	    read->children.size() != 1 || read->children[0].type != NodeType::CONSTANT ||
	    !read->children[0].name.empty() || !rule.aliases.count(read->value) ||
	    !rule.aliases.count(read->children[0].value)) {
		return false;
	}
	std::string from = read->value;
	std::string to = read->children[0].value;
	// Filters that test the kept alias alone (a pinned source, `a.id == 1`), or together with
	// helper aliases that nothing else uses, pick the entities the steps extend (ClosureDomainPart).
	auto uses_in = [&](const std::vector<size_t> &picked, const std::string &alias) {
		size_t uses = 0;
		for (size_t i : picked) {
			uses += AliasUses(filters->children[i], alias);
		}
		return uses;
	};
	ClosureDomain from_part = ClosureDomainPart(rule, head, *filters, read, from, to);
	ClosureDomain to_part = ClosureDomainPart(rule, head, *filters, read, to, from);
	// Forward: the head keeps the read's source, bound by nothing else (its FROM entry, the read,
	// the head and the domain's filters are its only uses); backward: the same with the read's target.
	bool forward =
	    head.owner == from && from != to && AliasUses(rule.root, from) == 3 + uses_in(from_part.filters, from);
	bool backward =
	    head.target == to && from != to && AliasUses(rule.root, to) == 3 + uses_in(to_part.filters, to);
	if (direction == 0) {
		direction = forward ? 1 : backward ? 2 : 0;
	}
	if ((direction == 1 && !forward) || (direction == 2 && !backward) || direction == 0) {
		return false;
	}
	std::string kept = direction == 1 ? from : to;
	const std::string &concept_name = rule.aliases.at(kept);
	if (!domain.empty() && domain != concept_name) {
		return false;
	}
	const ClosureDomain &part = direction == 1 ? from_part : to_part;
	size_t read_index = static_cast<size_t>(at - filters->children.begin());
	std::optional<Node> domain_body = TakeDomain(rule, body, part, kept, read_index);
	if (!domain_body) {
		return false;
	}
	std::string domain_sql = EdgeSql(rule, *domain_body, {Projection("k", KeyOf(rule, kept))});
	std::string domain_key = RenamedSql(rule, std::move(*domain_body), {Projection("k", KeyOf(rule, kept))});
	// Every step extends the same entities (of one concept, with the same filters on them), or
	// the rounds run.
	bool filtered = !part.filters.empty();
	if (!domain.empty() &&
	    (domain != concept_name || ((filtered || plan.domain_filtered) && domain_sql != plan.domain_sql))) {
		return false;
	}
	domain = concept_name;
	plan.domain_sql = domain_sql;
	plan.domain_key = domain_key;
	plan.domain_filtered = filtered;
	plan.edge_pairs.push_back(direction == 1 ? PairSql(rule, body, to, head.target)
	                                         : PairSql(rule, body, head.owner, from));
	plan.walk_from.push_back(rule.aliases.at(direction == 1 ? to : from));
	plan.bridge_edges.push_back(
	    BridgeEdgesOf(rule, body, direction == 1 ? to : head.owner, direction == 1 ? head.target : from));
	if (direction == 1) {
		plan.edge_sql.push_back(
		    EdgeSql(rule, std::move(body), {Projection("s", KeyOf(rule, to)), Projection("t", KeyOf(rule, head.target))}));
	} else {
		plan.edge_sql.push_back(
		    EdgeSql(rule, std::move(body), {Projection("s", KeyOf(rule, head.owner)), Projection("t", KeyOf(rule, from))}));
	}
	plan.backward = direction == 2;
	return true;
}

bool Evaluation::PlanLeastValueStep(const Rule &rule, const Head &head, const Writer &writer, const std::set<std::string> &own,
                        GraphPlan &plan) {
	Node body = rule.Body();
	const Node *value = rule.HeadValue(head);
	if (head.kind != HeadKind::SetValue || writer.value_is_target || !value || !PlainBody(body) ||
	    value->type != NodeType::BINARY_OPERATOR || value->name != "+" || value->children.size() != 2) {
		return false;
	}
	if (!Occurrences(body, rule, own).empty()) {
		return false;
	}
	for (size_t side = 0; side < 2; side++) {
		Node read = value->children[side];
		Node weight = value->children[1 - side];
		if (read.type != NodeType::COLUMN || !read.children.empty() || Occurrences(read, rule, own).size() != 1 ||
		    !Occurrences(weight, rule, own).empty() || !PlainArithmetic(weight)) {
			continue;
		}
		plan.edge_sql.push_back(EdgeSql(rule, std::move(body),
		                                {Projection("s", KeyOf(rule, read.value)),
		                                 Projection("t", KeyOf(rule, head.owner)), Projection("w", weight)}));
		return true;
	}
	return false;
}

auto Evaluation::PlanGraphRoad(const std::vector<size_t> &members) -> std::optional<GraphPlan> {
	if (!graph_road_ || members.size() != 1) {
		return std::nullopt;
	}
	const Target &target = targets_[members[0]];
	GraphPlan plan;
	bool closure = target.columns.empty() && target.has_t && !target.has_v &&
	               target.storage.kind == StorageKind::Bridge;
	plan.least_values = target.columns.empty() && !target.has_t && target.Aggregates() &&
	                    target.semiring->add_op == "MIN" &&
	                    (target.semiring->zero.empty() || target.semiring->zero == "'Infinity'::DOUBLE") &&
	                    (target.storage.kind == StorageKind::Column || target.storage.kind == StorageKind::ValueBridge);
	if (!closure && !plan.least_values) {
		return std::nullopt;
	}
	std::set<std::string> own {target.id};
	int direction = 0;
	std::string domain;
	try {
		for (const Writer &writer : target.writers) {
			const Rule &rule = rules_[writer.rule];
			const Head &head = rule.heads[writer.head];
			Node query = CandidateQuery(rule, head, writer);
			if (Occurrences(query, rule, own).empty()) {
				continue; // a rule of the base rows, evaluated as usual
			}
			bool planned = closure ? PlanClosureStep(rule, head, own, plan, direction, domain)
			                       : PlanLeastValueStep(rule, head, writer, own, plan);
			if (!planned) {
				return std::nullopt;
			}
		}
	} catch (const std::exception &) {
		return std::nullopt; // a shape the compiler does not take apart this way: the rounds
	}
	if (plan.edge_sql.empty()) {
		return std::nullopt;
	}
	if (closure) {
		plan.base_is_edges = BaseIsEdges(target, plan);
		// Then every source walked from is an entity of the edges' end; when that is the
		// extended concept and no filter picks among its entities, each source extends.
		plan.every_source_extends = plan.base_is_edges && !plan.domain_filtered && plan.walk_from[0] == domain;
	}
	return plan;
}

bool Evaluation::BaseIsEdges(const Target &target, const GraphPlan &plan) {
	if (plan.edge_pairs.size() != 1 || plan.edge_pairs[0].empty()) {
		return false;
	}
	std::set<std::string> own {target.id};
	const Writer *base = nullptr;
	for (const Writer &writer : target.writers) {
		const Rule &rule = rules_[writer.rule];
		Node query = CandidateQuery(rule, rule.heads[writer.head], writer);
		if (!Occurrences(query, rule, own).empty()) {
			continue;
		}
		if (base) {
			return false;
		}
		base = &writer;
	}
	if (!base || base->value_is_target) {
		return false;
	}
	const Rule &rule = rules_[base->rule];
	const Head &head = rule.heads[base->head];
	Node body = rule.Body();
	if (rule.heads.size() != 1 || head.kind != HeadKind::Link || !PlainBody(body)) {
		return false;
	}
	try {
		if (plan.domain_filtered && !SplitBaseDomain(rule, head, body, plan)) {
			return false;
		}
		return PairSql(rule, std::move(body), head.owner, head.target) == plan.edge_pairs[0];
	} catch (const std::exception &) {
		return false;
	}
}

bool Evaluation::SplitBaseDomain(const Rule &rule, const Head &head, Node &body, const GraphPlan &plan) {
	const std::string &kept = plan.backward ? head.target : head.owner;
	const std::string &other = plan.backward ? head.owner : head.target;
	Node *filters = BodyList(body, NodeType::FILTERS);
	if (!filters || kept == other || !rule.aliases.count(kept)) {
		return false;
	}
	ClosureDomain part = ClosureDomainPart(rule, head, *filters, nullptr, kept, other);
	if (part.filters.empty() || plan.domain_key.empty()) {
		return false;
	}
	std::optional<Node> domain_body = TakeDomain(rule, body, part, kept, std::nullopt);
	return domain_body &&
	       RenamedSql(rule, std::move(*domain_body), {Projection("k", KeyOf(rule, kept))}) == plan.domain_key;
}

std::optional<Node> Evaluation::TakeDomain(const Rule &rule, Node &body, const ClosureDomain &part, const std::string &kept,
                               std::optional<size_t> read_index) {
	Node *filters = BodyList(body, NodeType::FILTERS);
	Node domain_filters = MakeNode(NodeType::FILTERS);
	std::vector<size_t> moved = part.filters;
	if (read_index) {
		moved.push_back(*read_index);
	}
	std::sort(moved.rbegin(), moved.rend());
	for (size_t i : moved) {
		if (i != read_index) {
			domain_filters.children.insert(domain_filters.children.begin(), filters->children[i]);
		}
		filters->children.erase(filters->children.begin() + static_cast<std::ptrdiff_t>(i));
	}
	if (read_index && !DropVariable(body, kept)) {
		return std::nullopt;
	}
	Node domain_body = MakeNode(NodeType::QUERY);
	domain_body.children.push_back(std::move(domain_filters));
	Node list = MakeNode(NodeType::FROM_CONCEPTS);
	list.children.push_back(MakeNode(NodeType::VARIABLE, kept, rule.aliases.at(kept)));
	for (const std::string &helper : part.helpers) {
		if (!DropVariable(body, helper)) {
			return std::nullopt;
		}
		list.children.push_back(MakeNode(NodeType::VARIABLE, helper, rule.aliases.at(helper)));
	}
	domain_body.children.push_back(std::move(list));
	return domain_body;
}

std::vector<duckdb_type> Evaluation::TypesOf(const std::string &sql) {
	return BulkResult(con_, "SELECT * FROM (" + sql + ") AS __vesk_dl_probe LIMIT 0").Types();
}

bool Evaluation::ReadBridgeEdges(const BridgeEdges &plan, bool backward, std::vector<WeightedEdge> &edges, TextCodes *codes) {
	// The marks Run waits for ride on this read as rows of three columns of their own after the
	// edges' (NULL on the edges' rows; the edges' columns NULL on theirs, which leaves their
	// types as they are): one statement less.
	std::optional<MarkRead> marks;
	std::string sql = plan.sql;
	// The edge table's place among the marks, when its mark is counted from the edges' rows.
	std::optional<size_t> counted;
	if (pending_marks_) {
		marks = MarkParts(InputTables(), WrittenBridges());
		// The edges' part reads every row of its table: their number and largest rowid are the
		// table's mark, without a count and a max of their own (each an aggregate's pipeline).
		for (size_t place = 0; place < marks->inputs; place++) {
			if (Lower(marks->tables[place]) == Lower(plan.table)) {
				counted = place;
			}
		}
		std::string nulls = plan.target_keys ? "NULL, NULL, NULL, NULL, " : "NULL, NULL, NULL, ";
		sql = plan.WithTail(counted.has_value());
		for (size_t place = 0; place < marks->parts.size(); place++) {
			if (counted != place) {
				sql += " UNION ALL SELECT " + nulls + "* FROM (" + marks->parts[place] + ") AS __vesk_dl_m";
			}
		}
	}
	BulkResult read(con_, sql);
	std::vector<duckdb_type> types = read.Types();
	if (marks) {
		types.resize(types.size() >= 3 ? types.size() - 3 : 0);
	}
	duckdb_type key_type = codes ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
	if (types.size() != (plan.target_keys ? 4u : 3u) ||
	    std::any_of(types.begin(), types.end(), [&](duckdb_type type) { return type != key_type; })) {
		// The marks are still to read: no write came before this read.
		return false;
	}
	std::vector<std::array<int64_t, 3>> mark_rows;
	EdgeRowids rowids;
	// The parts come in no fixed order: the rows are kept until every key is known.
	size_t first = edges.size();
	std::vector<int64_t> source_keys;
	std::vector<int64_t> target_keys;
	read.ForEachKeyRow(
	    [&](const std::array<int64_t, 4> &row, unsigned valid) {
		    if (valid & 1u) {
			    source_keys.push_back(row[0]);
		    } else if ((valid & 6u) == 6u) {
			    edges.push_back(WeightedEdge {row[1], row[2], 0});
		    } else if (valid & 8u) {
			    target_keys.push_back(row[3]);
		    }
	    },
	    codes, marks ? &mark_rows : nullptr, counted ? &rowids : nullptr);
	if (counted) {
		mark_rows.push_back({static_cast<int64_t>(*counted), rowids.rows, rowids.rows ? rowids.largest : -1});
	}
	if (marks) {
		InputMarks *out = pending_marks_;
		pending_marks_ = nullptr;
		*out = TakeMarkRows(*marks, mark_rows);
	}
	KeyIndex sources(source_keys);
	std::optional<KeyIndex> own_targets;
	if (plan.target_keys) {
		own_targets.emplace(target_keys);
	}
	const KeyIndex &targets = own_targets ? *own_targets : sources;
	auto kept = std::remove_if(edges.begin() + static_cast<std::ptrdiff_t>(first), edges.end(),
	                           [&](const WeightedEdge &edge) {
		                           return sources.Find(edge.from) == KeyIndex::kMissing ||
		                                  targets.Find(edge.to) == KeyIndex::kMissing;
	                           });
	edges.erase(kept, edges.end());
	if (backward) {
		for (size_t at = first; at < edges.size(); at++) {
			std::swap(edges[at].from, edges[at].to);
		}
	}
	return true;
}

bool Evaluation::RunGraph(const GraphPlan &plan, Target &target, const std::string &base_values) {
	GraphRead read;
	// The work tables are made from TypedEmpty, so they have its types.
	read.kept = TypedEmptyTypes(target);
	const std::vector<duckdb_type> &kept = read.kept;
	// The keys of the graph's nodes: the link's targets, or its sources when the steps add them.
	read.node_type = plan.least_values ? kept[0] : kept[plan.backward ? 0 : 1];
	read.text = KeyReadAsText(kept[0]) && (plan.least_values || KeyReadAsText(kept[1]));
	// The type a key is read in as it is; other key types are read cast to it.
	read.read_type = read.text ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
	if (!read.text &&
	    (!FitsBigint(kept[0]) || (plan.least_values ? kept[1] != DUCKDB_TYPE_DOUBLE : !FitsBigint(kept[1])))) {
		return false;
	}
	if (plan.least_values && kept[1] != DUCKDB_TYPE_DOUBLE) {
		return false;
	}
	read.codes = read.text ? &read.text_codes : nullptr;
	// Least values of a column, not through the full work table: set from the walk's values.
	// Keys of an integer type narrower than BIGINT are matched to the walk's BIGINT keys by the
	// UPDATE's join, exactly.
	read.values_straight = plan.least_values && (kept[0] == read.read_type || !read.text) && !target.work_made &&
	                       ValuesGoStraightIn(target);
	return ReadWalkEdges(plan, target, base_values, read) && ReadWalkStart(plan, target, base_values, read) &&
	       WriteWalk(plan, target, base_values, read);
}

std::string Evaluation::GraphRead::Key(const char *column) const {
	return "CAST(\"" + std::string(column) + "\" AS " + (text ? "VARCHAR)" : "BIGINT)");
}

void Evaluation::GraphRead::AddValue(int64_t node, double value) {
	base_usable = base_usable && !std::isnan(value);
	values.push_back({node, value});
}

bool Evaluation::ReadWalkEdges(const GraphPlan &plan, const Target &target, const std::string &base_values,
                               GraphRead &read) {
	const std::vector<duckdb_type> &kept = read.kept;
	TextCodes *codes = read.codes;
	auto key = [&](const char *column) { return read.Key(column); };
	auto add_value = [&](int64_t node, double value) { read.AddValue(node, value); };
	for (size_t step = 0; step < plan.edge_sql.size(); step++) {
		const std::string &sql = plan.edge_sql[step];
		if (!plan.least_values && read.node_type == read.read_type && step < plan.bridge_edges.size() &&
		    !plan.bridge_edges[step].sql.empty() &&
		    ReadBridgeEdges(plan.bridge_edges[step], plan.backward, read.edges, codes)) {
			continue;
		}
		bool usable = true;
		auto add = [&](int64_t from, int64_t to, double weight) {
			if (plan.least_values && (!std::isfinite(weight) || std::signbit(weight))) {
				usable = false;
			}
			if (plan.backward) {
				std::swap(from, to);
			}
			read.edges.push_back(WeightedEdge {from, to, weight});
		};
		if (plan.least_values && !base_values.empty() && step + 1 == plan.edge_sql.size()) {
			// The base values ride on the last edges' read, as rows of two columns of their own
			// after the edges' three (NULL on the edges' rows, the edges' NULL on theirs, which
			// leaves each column's type as it is): one statement less. Read again cast where a
			// type is not the one read, as the two reads apart would be.
			// Where the values go straight into their column, the column's count of values rides
			// too, as a row of its own: read before any write of the evaluation's transaction to it.
			std::string counted;
			if (read.values_straight) {
				counted = " UNION ALL SELECT NULL, NULL, NULL, NULL, CAST(count(" +
				          QuoteIdentifier(target.storage.column) + ") AS DOUBLE) FROM " +
				          QuoteIdentifier(target.storage.owner.table);
			}
			auto both = [&](const std::string &edge_columns, const std::string &value_columns) {
				return "SELECT " + edge_columns + ", NULL, NULL FROM (" + sql +
				       ") AS __vesk_dl_e UNION ALL SELECT NULL, NULL, NULL, " + value_columns + " FROM (" +
				       base_values + ") AS __vesk_dl_base" + counted;
			};
			auto count = [&](double number) { read.column_values = number; };
			BulkResult plain(con_, both("\"s\", \"t\", \"w\"", "\"s\", CAST(\"v\" AS DOUBLE)"));
			std::vector<duckdb_type> types = plain.Types();
			if (types.size() != 5 || types[0] != read.node_type || types[1] != read.node_type ||
			    !NumericType(types[2]) || types[3] != kept[0] || types[4] != DUCKDB_TYPE_DOUBLE) {
				return false;
			}
			if (types[0] == read.read_type && types[2] == DUCKDB_TYPE_DOUBLE && types[3] == read.read_type) {
				plain.ForEachEdgeOrValue(add, add_value, count, codes);
			} else {
				BulkResult(con_, both(key("s") + ", " + key("t") + ", CAST(\"w\" AS DOUBLE)",
				                      key("s") + ", CAST(\"v\" AS DOUBLE)"))
				    .ForEachEdgeOrValue(add, add_value, count, codes);
			}
			if (!usable) {
				return false;
			}
			read.base_read = true;
			continue;
		}
		// Read as they are: one statement when they are of the type read (and DOUBLE) already,
		// else read again cast to those types.
		BulkResult plain(con_, "SELECT \"s\", \"t\"" + std::string(plan.least_values ? ", \"w\"" : "") +
		                           " FROM (" + sql + ") AS __vesk_dl_e");
		std::vector<duckdb_type> types = plain.Types();
		if (types[0] != read.node_type || types[1] != read.node_type ||
		    (plan.least_values && !NumericType(types[2]))) {
			return false;
		}
		if (types[0] == read.read_type && (!plan.least_values || types[2] == DUCKDB_TYPE_DOUBLE)) {
			plain.ForEach<int64_t>(add, codes);
		} else {
			std::string cast = "SELECT " + key("s") + ", " + key("t") +
			                   std::string(plan.least_values ? ", CAST(\"w\" AS DOUBLE)" : "") + " FROM (" + sql +
			                   ") AS __vesk_dl_e";
			BulkResult(con_, cast).ForEach<int64_t>(add, codes);
		}
		if (!usable) {
			return false;
		}
	}
	return true;
}

bool Evaluation::ReadWalkStart(const GraphPlan &plan, Target &target, const std::string &base_values,
                               GraphRead &read) {
	const std::vector<duckdb_type> &kept = read.kept;
	TextCodes *codes = read.codes;
	std::string full = target.Table('f');
	auto key = [&](const char *column) { return read.Key(column); };
	if (plan.least_values) {
		auto add = [&](int64_t node, double value, double) { read.AddValue(node, value); };
		if (base_values.empty()) {
			BulkResult(con_, "SELECT " + key("s") + ", \"v\" FROM " + full).ForEach<double>(add, codes);
		} else if (!read.base_read) {
			// The values as the full rows would hold them: DOUBLE as an INSERT casts them, the key of
			// the full rows' type (else they take the full rows), read again cast where that is not
			// the type read.
			std::string from = " FROM (" + base_values + ") AS __vesk_dl_base";
			BulkResult plain(con_, "SELECT \"s\", CAST(\"v\" AS DOUBLE)" + from);
			if (plain.Types()[0] != kept[0]) {
				return false;
			}
			if (kept[0] == read.read_type) {
				plain.ForEach<double>(add, codes);
			} else {
				BulkResult(con_, "SELECT " + key("s") + ", CAST(\"v\" AS DOUBLE)" + from).ForEach<double>(add, codes);
			}
		}
		if (!read.base_usable) {
			return false;
		}
		if (!base_values.empty()) {
			target.rows_bound += static_cast<int64_t>(read.values.size());
		}
		return true;
	}
	if (!plan.every_source_extends) {
		// The domain's keys, read as they are when BIGINT, else read again cast.
		std::string keys = " FROM (" + plan.domain_sql + ") AS __vesk_dl_d";
		BulkResult domain(con_, "SELECT \"k\", \"k\"" + keys);
		duckdb_type type = domain.Types()[0];
		if (type != kept[plan.backward ? 1 : 0]) {
			return false;
		}
		auto add = [&](int64_t node, int64_t, double) { read.domain_keys.push_back(node); };
		if (type == read.read_type) {
			domain.ForEach<int64_t>(add, codes);
		} else {
			BulkResult(con_, "SELECT " + key("k") + ", " + key("k") + keys).ForEach<int64_t>(add, codes);
		}
	}
	if (!plan.base_is_edges) {
		BulkResult(con_, "SELECT " + key(plan.backward ? "t" : "s") + ", " + key(plan.backward ? "s" : "t") +
		                     " FROM " + full)
		    .ForEach<int64_t>([&](int64_t source, int64_t node, double) { read.base.push_back({source, node}); },
		                      codes);
	}
	return true;
}

bool Evaluation::WriteWalk(const GraphPlan &plan, Target &target, const std::string &base_values, GraphRead &read) {
	const std::vector<duckdb_type> &kept = read.kept;
	TextCodes *codes = read.codes;
	std::string full = target.Table('f');
	// The rows go straight into the full rows when those are of the type read (and DOUBLE)
	// already, else through a table of those types, from which an INSERT casts them.
	bool direct = kept[0] == read.read_type && kept[1] == (plan.least_values ? DUCKDB_TYPE_DOUBLE : read.read_type);
	BulkAppender<int64_t>::Texts texts {codes, plan.least_values ? nullptr : codes};
	std::string into = direct ? target.OverlayName('f') : "__vesk_dl_g" + std::to_string(target.number);
	if (plan.least_values) {
		read.values = LeastPathValues(read.values, read.edges, !target.semiring->zero.empty());
		if (read.values_straight) {
			SetValuesStraight(target, read.values, codes, read.column_values && *read.column_values == 0);
			target.stored = true;
			return true;
		}
	}
	// Plain pairs into a link bridge go there straight from the walk, without the full work table.
	bool straight = direct && !plan.least_values && !target.work_made && PairsGoStraightIn(target);
	if (!straight && !target.work_made) {
		MakeWork(target);
	}
	if (!direct) {
		std::string read_as = read.text ? "VARCHAR" : "BIGINT";
		Exec("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(into) + " (\"s\" " + read_as + ", \"" +
		     (plan.least_values ? "v\" DOUBLE)" : "t\" " + read_as + ")"));
	}
	if (plan.least_values) {
		if (base_values.empty()) {
			Exec("DELETE FROM " + full);
		}
		BulkAppender<double> out(con_, into, {codes, nullptr});
		for (const auto &row : read.values) {
			out.Add(row.first, row.second);
		}
		out.Close();
	} else {
		KeyIndex domain(read.domain_keys);
		auto in_domain = [&](int64_t source) { return domain.Find(source) != KeyIndex::kMissing; };
		PairWriter out(*this, target, straight ? std::string() : into, texts);
		auto emit = [&](int64_t source, int64_t node) {
			target.rows_bound++;
			if (plan.backward) {
				out.Add(node, source);
			} else {
				out.Add(source, node);
			}
		};
		auto extends = [&](int64_t source) { return plan.every_source_extends || in_domain(source); };
		if (plan.base_is_edges) {
			// The walk's orientation: from the kept end (the edges are turned round for a backward
			// walk). When the base rule filters its kept end as the steps do, the base rows are the
			// edges from the domain.
			ExtendEdges(
			    read.edges, threads_, [&](int64_t source) { return !plan.domain_filtered || in_domain(source); },
			    extends, emit);
		} else {
			ExtendAlongEdges(std::move(read.base), read.edges, threads_, extends, emit);
		}
		out.Close();
	}
	if (!direct) {
		Exec("INSERT INTO " + full + " SELECT * FROM " + QuoteIdentifier(into));
		Exec("DROP TABLE " + QuoteIdentifier(into));
	}
	return true;
}

bool Evaluation::ValuesGoStraightIn(const Target &target) {
	return target.columns.empty() && target.storage.kind == StorageKind::Column && !target.has_t &&
	       target.has_v && target.Aggregates();
}

void Evaluation::SetValuesStraight(const Target &target, const std::vector<std::pair<int64_t, double>> &values,
                       const TextCodes *codes, bool empty) {
	const Storage &s = target.storage;
	std::string t = QuoteIdentifier(s.owner.table);
	std::string c = QuoteIdentifier(s.column);
	if (!empty) {
		Exec("UPDATE " + t + " SET " + c + " = NULL WHERE " + c + " IS NOT NULL");
	}
	if (values.empty()) {
		return;
	}
	DatabaseState::HandedValues handed;
	handed.text = codes != nullptr;
	if (codes) {
		handed.texts.reserve(values.size());
	} else {
		handed.keys.reserve(values.size());
	}
	handed.values.reserve(values.size());
	for (const auto &entry : values) {
		if (codes) {
			handed.texts.push_back(codes->Text(entry.first));
		} else {
			handed.keys.push_back(entry.first);
		}
		handed.values.push_back(entry.second);
	}
	HandedValuesEntry entry(db_, handed);
	Inserted("UPDATE " + t + " SET " + c + " = w.\"v\" FROM (SELECT \"k\", min(\"v\") AS \"v\" FROM vesk_walk_values(" +
	         std::to_string(entry.number) + ") GROUP BY \"k\") AS w WHERE " + t + "." +
	         QuoteIdentifier(s.owner.keys.at(0)) + " = w.\"k\"");
}

void Evaluation::MakeWork(Target &target) {
	Exec("CREATE OR REPLACE TEMP TABLE " + target.Table('f') + " AS " + TypedEmpty(target));
	target.work_made = true;
}

bool Evaluation::PairsGoStraightIn(const Target &target) {
	const Storage &s = target.storage;
	return target.columns.empty() && s.kind == StorageKind::Bridge && target.has_t && !target.has_v &&
	       !s.mapping.source_qualified && !s.mapping.target_qualified;
}

} // namespace eval
} // namespace datalog
} // namespace vesk
