// Nesting of aggregate blocks: a query whose aggregates are grouped apart (per keys, ranked, over
// windows) is compiled as an inner block per grouping, joined back to the entities outside.
#include "compile/analysis_printer.hpp"
#include "compile/compile_internal.hpp"
#include "compile/function_table.hpp"
#include "compile/sql_text.hpp"
#include "wire/wire_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <tuple>


namespace vesk {
namespace compile {

namespace {

bool IsAggregateCall(const Node &n) {
	return n.type == NodeType::FUNCTION_CALL && FindAggregate(n.name) != nullptr;
}

const Node *PerKeys(const Node &aggregate) {
	for (auto &child : aggregate.children) {
		if (child.type == NodeType::GROUP_BY) {
			return &child;
		}
	}
	return nullptr;
}

// Aggregates with keys of their own inside the window functions of a tree (a rank of a per-entity
// sum), outermost first; nested queries are not entered.
void CollectWindowedAggregates(const Node &root, std::vector<const Node *> &out, bool in_window = false) {
	std::vector<std::pair<const Node *, bool>> stack {{&root, in_window}};
	while (!stack.empty()) {
		auto [n, in_window] = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			continue;
		}
		if (in_window && IsAggregateCall(*n)) {
			const Node *per = PerKeys(*n);
			if (per && !per->children.empty()) {
				out.push_back(n);
			}
			continue;
		}
		bool window = in_window || (n->type == NodeType::FUNCTION_CALL && IsWindowFunction(n->name));
		for (auto &c : n->children) {
			stack.push_back({&c, window});
		}
	}
}

bool ContainsAny(const Node &root, const std::vector<const Node *> &targets) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		for (auto *t : targets) {
			if (SameTree(*n, *t)) {
				return true;
			}
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

bool ContainsAggregate(const Node &root) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (IsAggregateCall(*n)) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

Node ColumnNode(const std::string &column, const std::string &owner) {
	Node n;
	n.type = NodeType::COLUMN;
	n.name = column;
	n.value = owner;
	return n;
}

Node AliasNode(const std::string &name, Node child) {
	Node n;
	n.type = NodeType::ALIAS;
	n.name = name;
	n.children.push_back(std::move(child));
	return n;
}


} // namespace

// Whether `alias` is the entity that a key reading a foreign key (`line.supplier`) reaches: at most
// one entity per value of the key (through a foreign key to a unique key), and the same for every
// row of the key's group.
bool ReachedFromKeyColumn(const Analysis &analysis, const std::string &alias, const Node &key) {
	if (key.type != NodeType::COLUMN || !key.children.empty()) {
		return false;
	}
	const Variable *var = analysis.Find(alias);
	return var && var->kind == VariableKind::Concept && var->navigated && !var->nav_inverse && !var->optional &&
	       !var->nav_call_optional && var->nav_index.empty() && var->nav_mapping.kind == MappingKind::ForeignKey &&
	       var->concept.KeysAreUnique() && var->nav_source == key.value && var->nav_relationship == key.name;
}

// A query grouped by an aggregate (customers counted per number of orders: `count(c).per(n)` with
// `n = count(o).per(c)`), or ranking on an aggregate with keys of its own over rows that are not
// its groups (`rank(desc(sum(x).per(c))) == 1` beside properties of `c`), is two blocks. The
// inner block groups the query's rows by the aggregate's keys and computes the aggregate (and the
// windows over it, so a rank ranks the keys' entities). The outer block reads them as columns:
// over the inner rows when it reads nothing else but the keys and their properties, otherwise over
// its own rows joined to the inner row of their keys. In one block the aggregate would be grouped
// by itself, or one window would hold another. The stages below build the two blocks in order;
// the state they share is the class's.
class AggregateNesting {
public:
	AggregateNesting(QueryCompiler &compiler, const Node &query)
	    : run_(compiler.run_), outer_(compiler.outer_),
	      shared_aggregate_navigations_(compiler.shared_aggregate_navigations_), query_(query),
	      s(ReadSections(query)) {
	}

	// The outer block, its inner block a CTE of it; null when the query has no such aggregate.
	std::unique_ptr<Node> Build();

private:
	// Reads of the keys' properties, each a column of the inner rows: (owner, property) -> column.
	using KeyColumns = std::map<std::pair<std::string, std::string>, std::string>;

	void CollectGroupingAggregates();
	void CollectRankedAggregates();
	void AddTopWindow(const Node &n);
	void AnalyzeAsWritten();
	const Node *KeysOf(const Node &agg);
	void ChooseKeys();
	bool IsKey(const Node &n) const;
	bool OneBlockSuffices() const;
	void NameOutputs();
	bool GroupedByKey(const Node &key) const;
	const std::string *KeyColumn(const Node &n, KeyColumns &columns) const;
	void Replace(Node &root, bool entity, KeyColumns &columns) const;
	void CollectOuterAggregates();
	std::unique_ptr<Node> BuildOuter(bool entity, KeyColumns &columns);
	void JoinReachedEntitiesOutside(Node &outer, const KeyColumns &columns);
	Node EntityNode(const std::string &alias) const;
	void OuterFilters(const Node &section, Node &copy, bool entity, KeyColumns &columns);
	Node KeyMatch(size_t i) const;
	void OuterProjections(Node &copy, bool entity, KeyColumns &columns) const;
	void OuterGroupBy(const Node &section, Node &copy, bool entity, KeyColumns &columns) const;
	bool ReadsRows(const Node &root) const;
	bool OuterReadsRows(const Node &outer) const;
	bool DeterminedByKeys(const Node &root) const;
	void ReadOncePerGroup(Node &read, bool whole, KeyColumns &columns) const;
	std::string CompileInner(KeyColumns &columns);
	static void AddUnique(std::vector<const Node *> &list, const Node *n);

	CompileRun &run_;
	const QueryCompiler *outer_;
	const std::set<std::string> &shared_aggregate_navigations_;
	const Node &query_;
	Sections s;
	std::vector<const Node *> inner_aggs;
	std::vector<const Node *> windows;
	// Grouped top-K filters, each with the window of its row numbers; the windows made for them.
	std::vector<std::pair<const Node *, size_t>> tops;
	std::deque<Node> made;
	// The query grouped by an aggregate (rather than ranking on one).
	bool by_aggregate = false;
	// The query analysed as written: output names stay those of the query.
	std::optional<QueryCompiler> probe;
	// Keys made for aggregates that take them from their filters.
	std::deque<Node> correlated_keys;
	// The keys of the inner block.
	const Node *keys = nullptr;
	std::map<std::string, int> counts;
	std::vector<std::string> declared;
	std::string cte;
	// Aggregates of the outer block itself: the query's, but for the inner ones.
	std::vector<const Node *> outer_aggs;
	Node inner_filters;
	// Entities reached from key columns that the outer block joins itself: the inner block keeps
	// only their identity, and projects none of the key columns named here.
	std::vector<std::string> reached_outside;
	std::set<std::string> columns_outside;
};

void AggregateNesting::AddUnique(std::vector<const Node *> &list, const Node *n) {
	for (auto *known : list) {
		if (SameTree(*known, *n)) {
			return;
		}
	}
	list.push_back(n);
}

std::unique_ptr<Node> AggregateNesting::Build() {
	CollectGroupingAggregates();
	by_aggregate = !inner_aggs.empty();
	if (!by_aggregate) {
		CollectRankedAggregates();
	}
	if (inner_aggs.empty()) {
		return nullptr;
	}
	if (by_aggregate && s.group_by->name == "rollup") {
		ThrowNotSupported("a rollup over an aggregate");
	}
	AnalyzeAsWritten();
	ChooseKeys();
	if (OneBlockSuffices()) {
		return nullptr;
	}
	NameOutputs();
	CollectOuterAggregates();
	inner_filters.type = NodeType::FILTERS;
	KeyColumns columns;
	auto outer = BuildOuter(true, columns);
	if (OuterReadsRows(*outer)) {
		columns.clear();
		outer = BuildOuter(false, columns);
	} else {
		JoinReachedEntitiesOutside(*outer, columns);
	}
	std::string inner_sql = CompileInner(columns);
	Node ctes;
	ctes.type = NodeType::CTES;
	if (s.ctes) {
		ctes.children = s.ctes->children;
	}
	Node entry;
	entry.type = NodeType::CONSTANT;
	entry.name = cte;
	entry.value = inner_sql;
	ctes.children.push_back(std::move(entry));
	outer->children.push_back(std::move(ctes));
	return outer;
}

// Aggregates the query is grouped by.
void AggregateNesting::CollectGroupingAggregates() {
	if (s.group_by) {
		for (auto &key : s.group_by->children) {
			if (IsAggregateCall(key)) {
				AddUnique(inner_aggs, &key);
			}
		}
	}
}

// Outermost windows that hold an aggregate with keys of its own.
void AggregateNesting::CollectRankedAggregates() {
	std::vector<const Node *> stack;
	for (const Node *section : {s.projections, s.filters, s.options}) {
		if (section) {
			stack.push_back(section);
		}
	}
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::QUERY || n->type == NodeType::UNION_QUERY) {
			continue;
		}
		bool top = IsGroupedTop(*n);
		if (n->type == NodeType::FUNCTION_CALL && (IsWindowFunction(n->name) || top)) {
			std::vector<const Node *> held;
			CollectWindowedAggregates(*n, held, top);
			if (!held.empty()) {
				if (top) {
					AddTopWindow(*n);
				} else {
					AddUnique(windows, n);
				}
				for (auto *agg : held) {
					AddUnique(inner_aggs, agg);
				}
				continue;
			}
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

// The first rows of each partition of a grouped top-K: their row numbers in the inner block.
void AggregateNesting::AddTopWindow(const Node &n) {
	Node &numbered = made.emplace_back();
	numbered.type = NodeType::FUNCTION_CALL;
	numbered.name = n.name == "top" || n.name == "bottom" ? "row_number" : "dense_rank";
	numbered.children = n.children;
	bool bottom = n.name == "bottom" || n.name == "bottom_distinct";
	for (auto &child : numbered.children) {
		for (auto &key : child.children) {
			if (bottom && child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				key.name = key.name == "sort_key_ASC" ? "sort_key_DESC" : "sort_key_ASC";
			}
		}
	}
	tops.emplace_back(&n, windows.size());
	windows.push_back(&numbered);
}

// Output names stay those of the query as written.
void AggregateNesting::AnalyzeAsWritten() {
	probe.emplace(run_, outer_);
	probe->shared_aggregate_navigations_ = shared_aggregate_navigations_;
	CompileRun before = run_;
	probe->Analyze(query_);
	run_ = before;
}

// An aggregate without keys of its own whose filters read entities beside its argument's
// (`count(line).where(line.order == o)`) is one value per entity of those: they are its keys, as
// the aggregate alone in a projection reads them.
const Node *AggregateNesting::KeysOf(const Node &agg) {
	const Node *per = PerKeys(agg);
	const Node *arg = AggregateArgument(agg);
	if ((per && !per->children.empty()) || !arg) {
		return per;
	}
	auto aliases_read = [&](const Node &root, std::vector<std::string> &out) {
		std::vector<const Node *> stack {&root};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			for (size_t i = n->children.size(); i-- > 0;) {
				stack.push_back(&n->children[i]);
			}
			std::string alias = n->type == NodeType::VARIABLE ? n->name : n->type == NodeType::COLUMN ? n->value : "";
			const Variable *var = alias.empty() ? nullptr : probe->analysis.Find(alias);
			if (var && var->kind == VariableKind::Concept) {
				out.push_back(alias);
			}
		}
	};
	std::vector<std::string> own, filtered;
	aliases_read(*arg, own);
	for (auto &child : agg.children) {
		if (child.type == NodeType::FILTERS) {
			aliases_read(child, filtered);
		}
	}
	Node &made_keys = correlated_keys.emplace_back();
	made_keys.type = NodeType::GROUP_BY;
	std::set<std::string> seen(own.begin(), own.end());
	for (auto &alias : filtered) {
		if (seen.insert(alias).second) {
			Node key;
			key.type = NodeType::VARIABLE;
			key.name = alias;
			key.value = probe->analysis.Find(alias)->name;
			made_keys.children.push_back(std::move(key));
		}
	}
	return &made_keys;
}

// Every inner aggregate is grouped by the same keys: those of the inner block.
void AggregateNesting::ChooseKeys() {
	keys = KeysOf(*inner_aggs[0]);
	for (auto *agg : inner_aggs) {
		const Node *per = KeysOf(*agg);
		if (!per || per->children.empty() || !SameTree(*per, *keys)) {
			ThrowNotSupported("grouping by an aggregate, or ranking on one, whose keys differ from another's (" +
			                  QuoteString(agg->name) + ")");
		}
	}
	for (auto &key : keys->children) {
		if (ContainsAny(key, inner_aggs)) {
			ThrowNotSupported("an aggregate grouped by itself");
		}
	}
}

bool AggregateNesting::IsKey(const Node &n) const {
	for (auto &k : keys->children) {
		if (SameTree(n, k)) {
			return true;
		}
	}
	return false;
}

// Ranking over groups that are the aggregate's own: one block does it.
bool AggregateNesting::OneBlockSuffices() const {
	if (by_aggregate || !s.group_by || !s.group_by->name.empty() || !s.projections) {
		return false;
	}
	bool same_keys = s.group_by->children.size() == keys->children.size();
	for (auto &key : s.group_by->children) {
		same_keys = same_keys && IsKey(key);
	}
	std::set<std::string> key_aliases;
	for (auto &key : keys->children) {
		if (key.type == NodeType::VARIABLE) {
			key_aliases.insert(key.name);
		}
	}
	bool finer = false;
	for (auto &p : s.projections->children) {
		const Node &read = p.type == NodeType::ALIAS && p.children.size() == 1 ? p.children[0] : p;
		finer = finer || (!IsKey(read) && probe->ProjectionRefinesKeys(p, key_aliases));
	}
	return same_keys && !finer;
}

// The query's member names, its declared variables and the name of the inner block's CTE.
void AggregateNesting::NameOutputs() {
	if (s.projections) {
		for (auto &p : s.projections->children) {
			std::string name = probe->MemberName(p);
			if (!name.empty()) {
				counts[name]++;
			}
		}
	}
	if (s.from) {
		for (auto &v : s.from->children) {
			declared.push_back(v.name);
		}
	}
	cte = "__vesk_nested_" + std::to_string(++run_.subquery_counter);
}

// Whether the query is grouped by the key (a key that reads a foreign key stands for the entity it
// reaches only then: otherwise the query's rows are those of the key's source, several per key).
bool AggregateNesting::GroupedByKey(const Node &key) const {
	if (!s.group_by || !s.group_by->name.empty()) {
		return false;
	}
	for (auto &grouped : s.group_by->children) {
		if (SameTree(grouped, key)) {
			return true;
		}
	}
	return false;
}

const std::string *AggregateNesting::KeyColumn(const Node &n, KeyColumns &columns) const {
	if (n.type != NodeType::COLUMN || !n.children.empty()) {
		return nullptr;
	}
	for (auto &key : keys->children) {
		if ((key.type == NodeType::VARIABLE && key.name == n.value) ||
		    (ReachedFromKeyColumn(probe->analysis, n.value, key) && GroupedByKey(key))) {
			auto at = columns.emplace(std::make_pair(n.value, n.name), "__vesk_col_" + std::to_string(columns.size()));
			return &at.first->second;
		}
	}
	return nullptr;
}

// Rewrites a tree of the outer block: the inner aggregates and windows become columns of the
// inner rows; over those rows alone (`entity`), so do the keys and their properties.
void AggregateNesting::Replace(Node &root, bool entity, KeyColumns &columns) const {
	std::vector<Node *> stack {&root};
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		bool cut = false;
		for (auto &top : tops) {
			if (!cut && SameTree(*n, *top.first)) {
				// Kept when its row number is within the limit.
				Node within;
				within.type = NodeType::BINARY_OPERATOR;
				within.name = "<=";
				Node limit;
				limit.type = NodeType::CONSTANT;
				limit.value = top.first->value;
				within.children = {ColumnNode("__vesk_win_" + std::to_string(top.second), cte), std::move(limit)};
				*n = std::move(within);
				cut = true;
			}
		}
		if (cut) {
			continue;
		}
		std::string column;
		for (size_t i = 0; i < inner_aggs.size() && column.empty(); i++) {
			if (SameTree(*n, *inner_aggs[i])) {
				column = "__vesk_agg_" + std::to_string(i);
			}
		}
		for (size_t i = 0; i < windows.size() && column.empty(); i++) {
			if (SameTree(*n, *windows[i])) {
				column = "__vesk_win_" + std::to_string(i);
			}
		}
		for (size_t i = 0; entity && i < keys->children.size() && column.empty(); i++) {
			if (SameTree(*n, keys->children[i])) {
				column = "__vesk_key_" + std::to_string(i);
			}
		}
		if (entity && column.empty()) {
			if (const std::string *read = KeyColumn(*n, columns)) {
				column = *read;
			}
		}
		if (!column.empty()) {
			*n = ColumnNode(column, cte);
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

namespace {

bool HoldsWindow(const Node &root) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->type == NodeType::FUNCTION_CALL && IsWindowFunction(n->name)) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

} // namespace

// Aggregates of the outer block itself: the query's, but for the inner ones.
void AggregateNesting::CollectOuterAggregates() {
	std::vector<const Node *> stack;
	for (auto *sec : {s.projections, s.filters, s.options}) {
		if (sec) {
			stack.push_back(sec);
		}
	}
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (IsAggregateCall(*n)) {
			bool inner_one = false;
			for (auto *a : inner_aggs) {
				inner_one = inner_one || SameTree(*n, *a);
			}
			if (!inner_one) {
				outer_aggs.push_back(n);
			}
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

std::unique_ptr<Node> AggregateNesting::BuildOuter(bool entity, KeyColumns &columns) {
	auto outer = std::make_unique<Node>();
	outer->type = NodeType::QUERY;
	inner_filters.children.clear();
	for (auto &section : query_.children) {
		Node copy = section;
		switch (section.type) {
		case NodeType::FILTERS:
			OuterFilters(section, copy, entity, columns);
			break;
		case NodeType::PROJECTIONS:
			OuterProjections(copy, entity, columns);
			break;
		case NodeType::GROUP_BY:
			OuterGroupBy(section, copy, entity, columns);
			break;
		case NodeType::OPTIONS:
			Replace(copy, entity, columns);
			break;
		case NodeType::FROM_CONCEPTS:
			if (entity) {
				copy.children.clear();
			}
			break;
		case NodeType::CTES:
			continue;
		default:
			break;
		}
		outer->children.push_back(std::move(copy));
	}
	return outer;
}

void AggregateNesting::OuterFilters(const Node &section, Node &copy, bool entity, KeyColumns &columns) {
	copy.children.clear();
	for (auto &f : section.children) {
		// A condition on the inner aggregates, or holding a window, filters the outer rows;
		// the others restrict the rows of both blocks.
		if (HoldsWindow(f) || ContainsAny(f, inner_aggs)) {
			copy.children.push_back(f);
			Replace(copy.children.back(), entity, columns);
			continue;
		}
		inner_filters.children.push_back(f);
		if (!entity) {
			copy.children.push_back(f);
		}
	}
	if (!entity) {
		// Each row of the outer block meets the inner row of its keys.
		for (size_t i = 0; i < keys->children.size(); i++) {
			copy.children.push_back(KeyMatch(i));
		}
	}
}

// Over the inner rows alone, a ranked query reads the properties of the entities that its key
// columns reach (`line.supplier.name` beside `rank_desc(sum(x).per(line.supplier)) == 1`) from
// those entities joined to the outer block on the key, rather than carrying them through the
// inner block's window: the window then orders the groups' keys and values alone, and the join
// meets only the rows its filter keeps (TPC-H Q15: one supplier of 10,000). The inner block still
// reads each such entity's identity, so a key that reaches no entity ranks nowhere, as before;
// the entity's key is unique (a navigation to it is one), so the outer join adds no row. An outer
// aggregate of its own would count the rows of the outer block: such a query stays as it is.
void AggregateNesting::JoinReachedEntitiesOutside(Node &outer, const KeyColumns &columns) {
	if (by_aggregate || windows.empty() || !outer_aggs.empty() || columns.empty()) {
		return;
	}
	// The one variable joined per key, and the outer block's read of each column.
	std::map<size_t, std::string> joined;
	std::map<std::string, std::pair<std::string, std::string>> reads;
	for (auto &entry : columns) {
		const std::string &alias = entry.first.first;
		size_t i = 0;
		while (i < keys->children.size() && !ReachedFromKeyColumn(probe->analysis, alias, keys->children[i])) {
			i++;
		}
		const Variable *var = probe->analysis.Find(alias);
		if (i == keys->children.size() || !var || var->concept.synthetic || var->concept.keys.size() != 1) {
			return; // a property of a key variable itself, or an identity of several columns
		}
		auto at = joined.emplace(i, alias).first;
		reads[entry.second] = {at->second, entry.first.second};
	}
	Node *from = nullptr;
	Node *filters = nullptr;
	for (auto &section : outer.children) {
		from = section.type == NodeType::FROM_CONCEPTS ? &section : from;
		filters = section.type == NodeType::FILTERS ? &section : filters;
	}
	if (!from || !s.from) {
		return;
	}
	if (!filters) {
		Node made_filters;
		made_filters.type = NodeType::FILTERS;
		outer.children.push_back(std::move(made_filters));
		filters = &outer.children.back();
	}
	for (auto &target : joined) {
		for (auto &declared_var : s.from->children) {
			if (declared_var.name == target.second) {
				Node plain = declared_var;
				plain.children.clear();
				from->children.push_back(std::move(plain));
			}
		}
		Node equal;
		equal.type = NodeType::BINARY_OPERATOR;
		equal.name = "=";
		equal.children = {EntityNode(target.second), ColumnNode("__vesk_key_" + std::to_string(target.first), cte)};
		filters->children.push_back(std::move(equal));
		reached_outside.push_back(target.second);
	}
	std::vector<Node *> stack {&outer};
	while (!stack.empty()) {
		Node *n = stack.back();
		stack.pop_back();
		auto read = n->type == NodeType::COLUMN && n->value == cte ? reads.find(n->name) : reads.end();
		if (read != reads.end()) {
			*n = ColumnNode(read->second.second, read->second.first);
			continue;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	for (auto &read : reads) {
		columns_outside.insert(read.first);
	}
}

// A read of the entity of a concept variable of the query (its identity).
Node AggregateNesting::EntityNode(const std::string &alias) const {
	Node entity;
	entity.type = NodeType::VARIABLE;
	entity.name = alias;
	entity.value = probe->analysis.Find(alias)->name;
	return entity;
}

// The condition that an outer row's i-th key is that of the inner row.
Node AggregateNesting::KeyMatch(size_t i) const {
	const Node &key = keys->children[i];
	Node equal;
	equal.type = NodeType::BINARY_OPERATOR;
	equal.name = "=";
	equal.children = {key, ColumnNode("__vesk_key_" + std::to_string(i), cte)};
	if (key.type != NodeType::VARIABLE) {
		// A key without a value is a group too.
		Node null;
		null.type = NodeType::CONSTANT;
		null.value = "NULL";
		Node both_null;
		both_null.type = NodeType::CONJUNCTION;
		both_null.children.resize(2);
		for (int side = 0; side < 2; side++) {
			both_null.children[side].type = NodeType::BINARY_OPERATOR;
			both_null.children[side].name = "=";
			both_null.children[side].children = {equal.children[side], null};
		}
		Node either;
		either.type = NodeType::DISJUNCTION;
		either.children = {std::move(equal), std::move(both_null)};
		equal = std::move(either);
	}
	return equal;
}

void AggregateNesting::OuterProjections(Node &copy, bool entity, KeyColumns &columns) const {
	for (auto &p : copy.children) {
		std::string name = probe->OutputName(p, counts);
		bool renamed = p.type != NodeType::ALIAS && !probe->MemberName(p).empty();
		Replace(p, entity, columns);
		if (renamed) {
			p = AliasNode(name, std::move(p));
		}
	}
}

void AggregateNesting::OuterGroupBy(const Node &section, Node &copy, bool entity, KeyColumns &columns) const {
	copy.children.clear();
	for (auto &key : section.children) {
		// Grouped by an aggregate, the outer block is grouped by the keys of its own
		// aggregates: not by the inner block's keys, unless one of them names a key too.
		bool named_outside = !by_aggregate || !IsKey(key);
		for (auto *a : outer_aggs) {
			const Node *per = PerKeys(*a);
			for (size_t i = 0; per && i < per->children.size(); i++) {
				named_outside = named_outside || SameTree(per->children[i], key);
			}
		}
		if (named_outside) {
			copy.children.push_back(key);
			Replace(copy.children.back(), entity, columns);
		}
	}
}

// A variable of the query, a bridge row of one, or a call between them.
bool AggregateNesting::ReadsRows(const Node &root) const {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		bool call = n->type == NodeType::RELATIONSHIP_CALL || n->type == NodeType::PROPERTY_CALL;
		if ((n->type == NodeType::COLUMN && IsJoinTableAlias(n->value)) || call) {
			return true;
		}
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return ReferencesAny(root, declared);
}

// Whether the outer block built over the inner rows alone still reads rows of the query: it is
// then built over its own rows, joined to the inner row of their keys.
bool AggregateNesting::OuterReadsRows(const Node &outer) const {
	bool expands = false;
	if (s.projections) {
		for (auto &p : s.projections->children) {
			// A projected entity expands to its properties: its own variable must stay.
			expands = expands || (p.type == NodeType::VARIABLE && p.value != "Primitive");
		}
	}
	for (auto &section : outer.children) {
		if (expands || ReadsRows(section)) {
			return true;
		}
	}
	return false;
}

// Whether every entity a tree reads is reached from the keys through foreign keys: a key
// variable, or the target of a foreign key that a key column holds or that such an entity has.
bool AggregateNesting::DeterminedByKeys(const Node &root) const {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		for (auto &c : n->children) {
			stack.push_back(&c);
		}
		std::string current = n->type == NodeType::COLUMN ? n->value : n->type == NodeType::VARIABLE ? n->name : "";
		if (current.empty() || IsJoinTableAlias(current)) {
			continue;
		}
		bool reached = false;
		for (int hops = 0; hops < 64 && !reached; hops++) {
			for (auto &k : keys->children) {
				reached = reached || (k.type == NodeType::VARIABLE && k.name == current);
			}
			const Variable *var = reached ? nullptr : probe->analysis.Find(current);
			if (reached || (var && var->kind != VariableKind::Concept)) {
				reached = true; // value variables and data inputs are no entities of the query
				break;
			}
			if (!var || !var->navigated || var->nav_inverse || var->nav_mapping.kind != MappingKind::ForeignKey) {
				return false;
			}
			for (auto &k : keys->children) {
				reached = reached || (k.type == NodeType::COLUMN && k.children.empty() && k.value == var->nav_source &&
				                      k.name == var->nav_relationship);
			}
			current = var->nav_source;
		}
		if (!reached) {
			return false;
		}
	}
	return true;
}

// A read of a window's partition or sort values in the inner block, grouped by the keys: one
// that is neither an aggregate, a key nor a property of a key entity is read once per group
// (each is one value per key when it belongs to entities the keys reach). Inside a value that
// holds an aggregate (`o.amount * count(l)`), a read is taken once per group only when the keys
// determine every entity it reads; any other is left as written for the database to refuse.
void AggregateNesting::ReadOncePerGroup(Node &read, bool whole, KeyColumns &columns) const {
	if (IsAggregateCall(read)) {
		return;
	}
	if (ContainsAggregate(read)) {
		for (auto &c : read.children) {
			ReadOncePerGroup(c, false, columns);
		}
		return;
	}
	if (IsKey(read) || KeyColumn(read, columns) || (!whole && !DeterminedByKeys(read))) {
		return;
	}
	Node once;
	once.type = NodeType::FUNCTION_CALL;
	once.name = "any_value";
	once.children.push_back(std::move(read));
	read = std::move(once);
}

// The inner block: the query's rows grouped by the keys, with the inner aggregates, the windows
// over them and the key properties the outer block reads.
std::string AggregateNesting::CompileInner(KeyColumns &columns) {
	Node inner;
	inner.type = NodeType::QUERY;
	Node projections;
	projections.type = NodeType::PROJECTIONS;
	for (size_t i = 0; i < keys->children.size(); i++) {
		projections.children.push_back(AliasNode("__vesk_key_" + std::to_string(i), keys->children[i]));
	}
	for (size_t i = 0; i < inner_aggs.size(); i++) {
		projections.children.push_back(AliasNode("__vesk_agg_" + std::to_string(i), *inner_aggs[i]));
	}
	for (size_t i = 0; i < windows.size(); i++) {
		Node window = *windows[i];
		for (auto &child : window.children) {
			std::vector<Node *> reads;
			if (child.type == NodeType::GROUP_BY) {
				for (auto &part : child.children) {
					reads.push_back(&part);
				}
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				for (auto &key : child.children) {
					for (auto &value : key.children) {
						reads.push_back(&value);
					}
				}
			}
			for (Node *read : reads) {
				ReadOncePerGroup(*read, true, columns);
			}
		}
		projections.children.push_back(AliasNode("__vesk_win_" + std::to_string(i), std::move(window)));
	}
	for (auto &entry : columns) {
		if (!columns_outside.count(entry.second)) {
			projections.children.push_back(AliasNode(entry.second, ColumnNode(entry.first.second, entry.first.first)));
		}
	}
	for (size_t i = 0; i < reached_outside.size(); i++) {
		projections.children.push_back(AliasNode("__vesk_reached_" + std::to_string(i), EntityNode(reached_outside[i])));
	}
	Node group;
	group.type = NodeType::GROUP_BY;
	group.children = keys->children;
	inner.children.push_back(std::move(projections));
	inner.children.push_back(std::move(inner_filters));
	inner.children.push_back(std::move(group));
	for (const Node *section : {s.from, s.ctes}) {
		if (section) {
			inner.children.push_back(*section);
		}
	}
	QueryCompiler inner_compiler(run_, outer_);
	inner_compiler.inner_block_ = true;
	inner_compiler.shared_aggregate_navigations_ = shared_aggregate_navigations_;
	return inner_compiler.CompileQuery(inner);
}

// Null when the query has no aggregate to nest.
std::unique_ptr<Node> QueryCompiler::NestAggregateBlocks(const Node &query) {
	return AggregateNesting(*this, query).Build();
}


} // namespace compile
} // namespace vesk
