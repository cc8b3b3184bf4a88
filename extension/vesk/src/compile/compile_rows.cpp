// Rewrites of an assembled block that read the root rows once: aggregates over rollups finest first,
// the root rows pre-aggregated, counts kept per row, aggregates apart from the targets, and the test
// that a block's rows are the entities of an alias.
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

// The offset just past the quote that closes the quoted string or name opening at `open` (a
// doubled quote inside it is one character of it), or the text's end when none closes it.
size_t PastClosingQuote(const std::string &text, size_t open) {
	const char quote = text[open];
	size_t end = open + 1;
	while (end < text.size() && !(text[end] == quote && (end + 1 >= text.size() || text[end + 1] != quote))) {
		end += text[end] == quote ? 2 : 1;
	}
	return std::min(end + 1, text.size());
}

// Calls `visit(i)` at each offset of `text` that lies outside quoted strings ('...') and quoted
// names ("..."), and at the opening quote of each quoted name; `visit` returns how many characters
// it consumed (0: one character is passed over as it stands).
template <class Visit>
void ScanOutsideQuotes(const std::string &text, Visit visit) {
	size_t i = 0;
	while (i < text.size()) {
		if (text[i] == '\'') {
			i = PastClosingQuote(text, i);
			continue;
		}
		size_t used = visit(i);
		i = used ? i + used : text[i] == '"' ? PastClosingQuote(text, i) : i + 1;
	}
}

bool IsWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// `text` with each occurrence of `from` that starts outside quoted strings and inside no quoted
// name replaced by `to`; an occurrence that begins or ends with a word character must not
// continue a word there (`sum(x)` is not replaced within `xsum(x)`).
std::string ReplaceOutsideQuotes(const std::string &text, const std::string &from, const std::string &to) {
	std::string out;
	size_t copied = 0;
	ScanOutsideQuotes(text, [&](size_t i) -> size_t {
		if (from.empty() || text.compare(i, from.size(), from) != 0) {
			return 0;
		}
		size_t after = i + from.size();
		if ((IsWordChar(from.front()) && i > 0 && IsWordChar(text[i - 1])) ||
		    (IsWordChar(from.back()) && after < text.size() && IsWordChar(text[after]))) {
			return 0;
		}
		out += text.substr(copied, i - copied) + to;
		copied = i + from.size();
		return from.size();
	});
	return out + text.substr(copied);
}

// Whether the text reads no column but those of `alias` and holds no subquery: every quoted name
// followed by '.' outside quoted strings is that alias, and no SELECT keyword stands outside them.
bool ReadsOnlyColumnsOf(const std::string &text, const std::string &alias) {
	const std::string quoted = QuoteIdent(alias);
	bool only = true;
	ScanOutsideQuotes(text, [&](size_t i) -> size_t {
		if (text[i] == '"') {
			size_t after = PastClosingQuote(text, i);
			if (after < text.size() && text[after] == '.' && text.compare(i, after - i, quoted) != 0) {
				only = false;
			}
			return after - i;
		}
		static const std::string select = "select";
		bool starts_word = i == 0 || !IsWordChar(text[i - 1]);
		if (starts_word && i + select.size() <= text.size()) {
			bool same = true;
			for (size_t k = 0; k < select.size(); k++) {
				same = same && std::tolower(static_cast<unsigned char>(text[i + k])) == select[k];
			}
			size_t after = i + select.size();
			bool ends_word = after == text.size() || !IsWordChar(text[after]);
			if (same && ends_word) {
				only = false;
			}
		}
		return 0;
	});
	return only;
}

// Whether every column the text reads of `alias` (a quoted name followed by '.' outside quoted
// strings) is one of `columns`; with `subqueries` false, also that no SELECT keyword stands in it.
bool ReadsOfAliasAmong(const std::string &text, const std::string &alias, const std::set<std::string> &columns,
                       bool subqueries) {
	const std::string quoted = QuoteIdent(alias);
	bool among = true;
	if (!subqueries) {
		// Any "select" at all, even inside a name or a string, counts: the answer errs towards no.
		std::string lowered = text;
		for (auto &c : lowered) {
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		}
		among = lowered.find("select") == std::string::npos;
	}
	ScanOutsideQuotes(text, [&](size_t i) -> size_t {
		if (text[i] != '"') {
			return 0;
		}
		size_t after = PastClosingQuote(text, i);
		if (after < text.size() && text[after] == '.' && text.compare(i, after - i, quoted) == 0) {
			size_t end = after + 1 < text.size() && text[after + 1] == '"' ? PastClosingQuote(text, after + 1) : after + 1;
			std::string column = text.substr(after + 1, end - after - 1);
			bool known = false;
			for (auto &c : columns) {
				known = known || column == QuoteIdent(c);
			}
			among = among && known;
			return end - i;
		}
		return after - i;
	});
	return among;
}

} // namespace

// A rollup's aggregates over every row of the block, grouping set by grouping set, become the
// aggregates of its finest groups, rolled up: the block is grouped by all the rollup's keys in a
// subquery of the FROM (its filters with it), and the rollup combines those groups' rows (a sum
// of sums, of counts, a minimum of minima, a maximum of maxima). Every other clause reads the
// subquery's columns in place of the keys and aggregates; when one of them reads anything else
// (a property beside the keys, a subquery) the block stays as it was.
bool QueryCompiler::AggregateRollupFinestFirst(BlockClauses &block) const {
	if (aggregates_not_combinable_ || block_aggregates_.empty() || group_keys_sql_.empty() || block.from.empty() ||
	    block.group_by.compare(0, 7, "ROLLUP ") != 0) {
		return false;
	}
	const std::string fine = "__vesk_fine";
	auto column = [&](const std::string &name) { return QuoteIdent(fine) + "." + QuoteIdent(name); };
	std::vector<std::string> inner_items, inner_keys, outer_keys;
	std::vector<std::pair<std::string, std::string>> aggregates, keys;
	std::set<std::string> seen;
	for (auto &k : group_keys_sql_) {
		// A constant key has no text of its own to be found by in the other clauses.
		if (IsLiteralText(k) || !seen.insert(k).second) {
			return false;
		}
		std::string name = "__vesk_key_" + std::to_string(keys.size());
		inner_items.push_back(k + " AS " + QuoteIdent(name));
		inner_keys.push_back(GroupOrSortKey(k));
		outer_keys.push_back(column(name));
		keys.emplace_back(k, column(name));
	}
	for (auto &aggregate : block_aggregates_) {
		if (!aggregate.combine) {
			return false;
		}
		if (!seen.insert(aggregate.sql).second) {
			continue;
		}
		std::string part = column("__vesk_part_" + std::to_string(aggregates.size()));
		inner_items.push_back(aggregate.sql + " AS " + QuoteIdent("__vesk_part_" + std::to_string(aggregates.size())));
		// A count is the sum of its groups' counts, kept a BIGINT, and 0 over no rows at all.
		aggregates.emplace_back(aggregate.sql, aggregate.combine->decomposition == Decomposition::Count
		                                           ? "coalesce(CAST(sum(" + part + ") AS BIGINT), 0)"
		                                           : std::string(aggregate.combine->sql_name) + "(" + part + ")");
	}
	// Longest first, so that a text is replaced before any shorter text within it (an aggregate
	// before its unfiltered form, an aggregate before the keys it reads).
	auto longest_first = [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
		return a.first.size() > b.first.size();
	};
	std::stable_sort(aggregates.begin(), aggregates.end(), longest_first);
	std::stable_sort(keys.begin(), keys.end(), longest_first);
	bool reads_only_fine = true;
	auto rewrite = [&](const std::string &text) {
		std::string out = text;
		for (auto *substitutions : {&aggregates, &keys}) {
			for (auto &entry : *substitutions) {
				out = ReplaceOutsideQuotes(out, entry.first, entry.second);
			}
		}
		reads_only_fine = reads_only_fine && ReadsOnlyColumnsOf(out, fine);
		return out;
	};
	BlockClauses rolled = block;
	for (auto *clause : {&rolled.items, &rolled.having, &rolled.qualify}) {
		for (auto &text : *clause) {
			text = rewrite(text);
		}
	}
	rolled.order_by = rewrite(rolled.order_by);
	if (!reads_only_fine) {
		return false;
	}
	std::string inner = "SELECT " + JoinStrings(inner_items, ", ") + " FROM " + block.from;
	if (!block.where.empty()) {
		inner += " WHERE " + JoinStrings(block.where, " AND ");
	}
	inner += " GROUP BY " + JoinStrings(inner_keys, ", ");
	rolled.from = "(" + inner + ") AS " + QuoteIdent(fine);
	rolled.where.clear();
	rolled.group_by = "ROLLUP (" + JoinStrings(outer_keys, ", ") + ")";
	block = std::move(rolled);
	return true;
}

// A grouped block of combinable aggregates over plain joins, whose inner scopes are aggregates of
// its own rows alone: the shape whose root rows may be aggregated first.
bool QueryCompiler::MayPreAggregateRootRows(const BlockClauses &block) const {
	if (!grouped_ || aggregates_not_combinable_ || block_aggregates_.empty() || block.from.empty() ||
	    block.group_by.empty() || block.group_by.compare(0, 7, "ROLLUP ") == 0 || !block.tail_joins.empty() ||
	    !block.graph_items.empty() || !block.set_only.empty()) {
		return false;
	}
	for (size_t i = 1; i < analysis.scopes.size(); i++) {
		const Scope &scope = analysis.scopes[i];
		if (scope.kind != ScopeKind::Aggregate || scope.parent != 0 || !scope.locals.empty() ||
		    !scope.joined_navigations.empty()) {
			return false; // a subquery or a navigation of an aggregate, a negation, a presence test
		}
	}
	return true;
}

bool QueryCompiler::PreAggregateRootRows(BlockClauses &block) {
	if (!MayPreAggregateRootRows(block)) {
		return false;
	}
	// The root: the one variable of the block that is not navigated; every other one is reached
	// from it through foreign keys to unique keys, so each root row meets one row of each.
	const Variable *root = nullptr;
	std::map<std::string, const Variable *> first_hops;
	for (auto &alias : analysis.scopes[0].locals) {
		const Variable &v = *analysis.Find(alias);
		if (v.kind != VariableKind::Concept || v.optional || v.nav_call_optional || v.eliminated ||
		    !v.bound_row.empty()) {
			return false;
		}
		if (!v.navigated) {
			if (root) {
				return false;
			}
			root = &v;
			continue;
		}
		if (v.nav_inverse || !v.nav_index.empty() || v.nav_value || v.nav_mapping.kind != MappingKind::ForeignKey ||
		    !v.concept.KeysAreUnique() || v.concept.keys.size() != 1) {
			return false;
		}
	}
	if (!root || root->concept.synthetic) {
		return false;
	}
	std::set<std::string> fk_columns;
	for (auto &alias : analysis.scopes[0].locals) {
		const Variable &v = *analysis.Find(alias);
		const Variable *hop = &v;
		for (size_t steps = 0; hop->navigated && hop->nav_source != root->alias; steps++) {
			hop = analysis.Find(hop->nav_source);
			if (!hop || steps > analysis.variables.size()) {
				return false;
			}
		}
		if (hop->navigated) {
			first_hops[hop->alias] = hop;
		}
	}
	for (auto &[alias, hop] : first_hops) {
		// The groups are the first hops' entities (or their foreign key's values), so one group is
		// the rows of one key value.
		auto grouped_by = [&](const std::string &sql) {
			return std::find(group_keys_sql_.begin(), group_keys_sql_.end(), sql) != group_keys_sql_.end();
		};
		if (!grouped_by(IdentitySql(*hop)) && !grouped_by(Column(root->alias, hop->nav_mapping.column))) {
			return false;
		}
		fk_columns.insert(hop->nav_mapping.column);
	}
	if (fk_columns.empty()) {
		return false;
	}
	for (auto &key : group_keys_sql_) {
		if (!ReadsOfAliasAmong(key, root->alias, fk_columns, true)) {
			return false; // a key of the root's own makes groups finer than the foreign keys' values
		}
	}
	std::string root_item = TableSql(*root) + " AS " + QuoteIdent(root->alias);
	if (block.from.compare(0, root_item.size(), root_item) != 0) {
		return false;
	}
	const std::set<std::string> none;
	const std::string cte = "__vesk_pre_" + std::to_string(++run_.subquery_counter);
	std::vector<std::string> inner_items, inner_keys;
	for (auto &column : fk_columns) {
		inner_items.push_back(Column(root->alias, column) + " AS " + QuoteIdent(column));
		inner_keys.push_back(Column(root->alias, column));
	}
	std::vector<std::pair<std::string, std::string>> aggregates;
	std::set<std::string> seen;
	for (auto &aggregate : block_aggregates_) {
		if (!ReadsOnlyColumnsOf(aggregate.sql, root->alias)) {
			return false;
		}
		if (!seen.insert(aggregate.sql).second) {
			continue;
		}
		std::string name = "__vesk_pre_agg_" + std::to_string(aggregates.size());
		inner_items.push_back(aggregate.sql + " AS " + QuoteIdent(name));
		aggregates.emplace_back(aggregate.sql, Column(root->alias, name));
	}
	// Longest first, so that a text is replaced before any shorter text within it.
	std::stable_sort(aggregates.begin(), aggregates.end(),
	                 [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
		                 return a.first.size() > b.first.size();
	                 });
	std::set<std::string> outer_columns = fk_columns;
	for (size_t i = 0; i < aggregates.size(); i++) {
		outer_columns.insert("__vesk_pre_agg_" + std::to_string(i));
	}
	BlockClauses pre = block;
	bool reads_kept_columns = true;
	auto rewrite = [&](std::string &text) {
		for (auto &entry : aggregates) {
			text = ReplaceOutsideQuotes(text, entry.first, entry.second);
		}
		reads_kept_columns = reads_kept_columns && ReadsOfAliasAmong(text, root->alias, outer_columns, false);
	};
	for (auto *clause : {&pre.items, &pre.having, &pre.qualify}) {
		for (auto &text : *clause) {
			rewrite(text);
		}
	}
	rewrite(pre.order_by);
	std::string from_rest = block.from.substr(root_item.size());
	reads_kept_columns = reads_kept_columns && ReadsOfAliasAmong(from_rest, root->alias, fk_columns, true);
	// Row conditions on the root alone filter the rows before they are aggregated; the others, on
	// the rows reached, filter whole groups, as each such row stands for its group.
	std::vector<std::string> inner_where;
	pre.where.clear();
	for (auto &cond : block.where) {
		if (ReadsOfAliasAmong(cond, root->alias, none, true) || (!ReadsOnlyColumnsOf(cond, root->alias) &&
		                                                         ReadsOfAliasAmong(cond, root->alias, fk_columns, true))) {
			pre.where.push_back(cond);
		} else if (ReadsOnlyColumnsOf(cond, root->alias)) {
			inner_where.push_back(cond);
		} else {
			return false;
		}
	}
	if (!reads_kept_columns) {
		return false;
	}
	if (pre.where.size() > 0 && block.having.empty()) {
		// The entities' own conditions meet fewer root rows when the block joins first, and no
		// condition on the groups keeps few of them to join: DuckDB does better as written.
		return false;
	}
	std::string inner = "SELECT " + JoinStrings(inner_items, ", ") + " FROM " + root_item;
	if (!inner_where.empty()) {
		inner += " WHERE " + JoinStrings(inner_where, " AND ");
	}
	inner += " GROUP BY " + JoinStrings(inner_keys, ", ");
	pre.with.push_back(QuoteIdent(cte) + " AS (" + inner + ")");
	pre.from = QuoteIdent(cte) + " AS " + QuoteIdent(root->alias) + from_rest;
	// One row per group: the group's conditions are row conditions.
	pre.where.insert(pre.where.end(), pre.having.begin(), pre.having.end());
	pre.having.clear();
	pre.group_by.clear();
	block = std::move(pre);
	return true;
}

// The condition on a row of the block, which meets `where`, to count in `aggregate`: its conditions
// but those the block's own already states (empty: every row of the block counts). DuckDB pushes
// a condition that every alternative of the kept rows repeats into the scan a second time beside
// the block's own, where the two cost more than one.
std::string QueryCompiler::RowsBeyondBlockConditions(const BlockAggregate &aggregate,
                                                     const std::vector<std::string> &where) {
	std::vector<std::string> beyond;
	for (auto &condition : aggregate.row_conditions) {
		if (std::find(where.begin(), where.end(), condition) == where.end()) {
			beyond.push_back(condition);
		}
	}
	return beyond.empty() ? std::string() : "(" + JoinStrings(beyond, " AND ") + ")";
}

// The rows of an ungrouped block outside every aggregate's condition add nothing to any of them:
// the block keeps the rows that meet one of the conditions. A sum of a value that defaults to 0
// adds 0 for each row that meets its own conditions, which tells a sum of no values (NULL) from
// one of zeros when no kept row meets them: the sum is then 0 where any row of the block meets
// them (a CTE answers that once for all the sums with the same conditions). Each aggregate then
// has the value it had, NULLs alike; the other clauses read nothing but the aggregates.
bool QueryCompiler::KeepRowsAggregatesCount(BlockClauses &block) {
	if (outer_ || !group_keys_sql_.empty() || aggregates_not_combinable_ || block_aggregates_.empty() ||
	    block.from.empty() || !block.group_by.empty() || !block.having.empty() || !block.qualify.empty() || !block.tail_joins.empty() ||
	    !block.graph_items.empty() || !block.set_only.empty()) {
		return false;
	}
	std::vector<std::string> alternatives;
	std::vector<std::pair<std::string, std::string>> tokens;
	std::set<std::string> seen;
	bool every_row_counts = false;
	for (auto &aggregate : block_aggregates_) {
		std::string lowered = aggregate.rows;
		std::transform(lowered.begin(), lowered.end(), lowered.begin(),
		               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
		if (aggregate.rows.empty() || lowered.find("select") != std::string::npos) {
			return false; // every row counts in it, or telling which do would run a subquery twice
		}
		std::string alternative = RowsBeyondBlockConditions(aggregate, block.where);
		every_row_counts = every_row_counts || alternative.empty();
		if (std::find(alternatives.begin(), alternatives.end(), alternative) == alternatives.end()) {
			alternatives.push_back(alternative);
		}
		if (seen.insert(aggregate.sql).second) {
			tokens.emplace_back(aggregate.sql, "__vesk_aggregate_" + std::to_string(tokens.size()) + "__");
		}
	}
	// Longest first, so that a text is replaced before any shorter text within it.
	std::stable_sort(tokens.begin(), tokens.end(),
	                 [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
		                 return a.first.size() > b.first.size();
	                 });
	bool reads_only_aggregates = true;
	auto tokenize = [&](std::string &text) {
		for (auto &entry : tokens) {
			text = ReplaceOutsideQuotes(text, entry.first, entry.second);
		}
		reads_only_aggregates = reads_only_aggregates && ReadsOnlyColumnsOf(text, "__vesk_no_alias") &&
		                        text.find(" OVER (") == std::string::npos;
	};
	BlockClauses kept = block;
	for (auto &text : kept.items) {
		tokenize(text);
	}
	tokenize(kept.order_by);
	if (!reads_only_aggregates) {
		return false;
	}
	if (!every_row_counts) {
		kept.where.push_back("(" + JoinStrings(alternatives, " OR ") + ")");
	}
	bool zero_elsewhere = false;
	for (auto &aggregate : block_aggregates_) {
		zero_elsewhere = zero_elsewhere || aggregate.zero_elsewhere;
	}
	std::vector<std::pair<std::string, std::string>> values;
	if (!zero_elsewhere) {
		for (auto &entry : tokens) {
			values.emplace_back(entry.second, entry.first);
		}
	} else {
		// A sum defaulting to 0 is 0 when none of the kept rows meets its condition but some row of
		// the block meets its own conditions. The kept rows are aggregated in a derived table that
		// also counts those meeting each set of own conditions; only where that count is 0 does a
		// test, correlated with it, look for such a row among all of the block's rows (DuckDB then
		// skips the test's scans when the count already answers).
		const std::string rows = "__vesk_kept_" + std::to_string(++run_.subquery_counter);
		std::vector<std::string> inner;
		std::map<std::string, std::string> guards; // own conditions -> the column of their guard
		std::vector<std::string> guard_columns;
		for (size_t i = 0; i < tokens.size(); i++) {
			auto aggregate = std::find_if(block_aggregates_.begin(), block_aggregates_.end(),
			                              [&](const BlockAggregate &a) { return a.sql == tokens[i].first; });
			inner.push_back(tokens[i].first + " AS " + QuoteIdent("a" + std::to_string(i)));
			std::string value = Column(rows, "a" + std::to_string(i));
			if (aggregate->zero_elsewhere) {
				auto guard = guards.find(aggregate->own_rows);
				if (guard == guards.end()) {
					std::string n = "n" + std::to_string(guards.size());
					std::string z = "z" + std::to_string(guards.size());
					inner.push_back(
					    (aggregate->own_rows.empty() ? std::string("count(*)")
					                                 : "count(CASE WHEN " + aggregate->own_rows + " THEN 1 END)") +
					    " AS " + QuoteIdent(n));
					std::vector<std::string> where = block.where;
					if (!aggregate->own_rows.empty()) {
						where.push_back("(" + aggregate->own_rows + ")");
					}
					where.push_back(Column("__vesk_counted", n) + " = 0");
					guard_columns.push_back("CASE WHEN " + Column("__vesk_counted", n) + " > 0 OR EXISTS (SELECT 1 FROM " +
					                        block.from + " WHERE " + JoinStrings(where, " AND ") + ") THEN 0 END AS " +
					                        QuoteIdent(z));
					guard = guards.emplace(aggregate->own_rows, z).first;
				}
				value = "coalesce(" + value + ", " + Column(rows, guard->second) + ")";
			}
			values.emplace_back(tokens[i].second, value);
		}
		std::string counted = "SELECT " + JoinStrings(inner, ", ") + " FROM " + kept.from + " WHERE " +
		                      JoinStrings(kept.where, " AND ");
		kept.from = "(SELECT " + QuoteIdent("__vesk_counted") + ".*, " + JoinStrings(guard_columns, ", ") + " FROM (" +
		            counted + ") AS " + QuoteIdent("__vesk_counted") + ") AS " + QuoteIdent(rows);
		kept.where.clear();
	}
	for (auto *text : {&kept.order_by}) {
		for (auto &entry : values) {
			*text = ReplaceOutsideQuotes(*text, entry.first, entry.second);
		}
	}
	for (auto &text : kept.items) {
		for (auto &entry : values) {
			text = ReplaceOutsideQuotes(text, entry.first, entry.second);
		}
	}
	block = std::move(kept);
	return true;
}

bool QueryCompiler::RootAndLeftTargets(const Variable *&root, std::vector<const Variable *> &targets) {
	root = nullptr;
	targets.clear();
	for (auto &alias : analysis.scopes[0].locals) {
		const Variable &v = *analysis.Find(alias);
		if (v.eliminated) {
			continue; // its identity is a column of its source
		}
		if (!v.navigated) {
			if (root || (v.kind != VariableKind::Concept && v.kind != VariableKind::DataInput)) {
				return false;
			}
			root = &v;
			continue;
		}
		bool left = v.optional || v.nav_call_optional || v.left_for_aggregates ||
		            (v.joined_from_aggregate >= 0 && !read_only_where_reached_.count(v.alias));
		if (!left || v.kind != VariableKind::Concept || v.nav_mapping.kind != MappingKind::ForeignKey ||
		    v.nav_inverse || !v.bridge_alias.empty() || !v.nav_cells.empty() || v.concept.synthetic ||
		    v.concept.keys.size() != 1 || !v.concept.KeysAreUnique()) {
			return false;
		}
		targets.push_back(&v);
	}
	return root && !targets.empty();
}

bool QueryCompiler::AggregateRowsApartFromTargets(BlockClauses &block) {
	if (outer_ || !group_keys_sql_.empty() || aggregates_not_combinable_ || block_aggregates_.empty() ||
	    block.from.empty() || !block.group_by.empty() || !block.having.empty() || !block.qualify.empty() ||
	    !block.tail_joins.empty() || !block.graph_items.empty() || !block.set_only.empty()) {
		return false;
	}
	// One root and the targets joined LEFT from it; the FROM must read exactly so.
	const Variable *root = nullptr;
	std::vector<const Variable *> targets;
	if (!RootAndLeftTargets(root, targets)) {
		return false;
	}
	const std::string root_item = TableSql(*root) + " AS " + QuoteIdent(root->alias);
	std::map<std::string, std::string> inner_joins; // target alias -> its INNER JOIN
	std::string rest = block.from;
	if (rest.compare(0, root_item.size(), root_item) != 0) {
		return false;
	}
	rest = rest.substr(root_item.size());
	for (auto *target : targets) {
		if (target->nav_source != root->alias) {
			return false;
		}
		std::string joined = TableSql(*target) + " AS " + QuoteIdent(target->alias) + " ON " + JoinedIdentitySql(*target) +
		                     " = " + Column(root->alias, target->nav_mapping.column);
		inner_joins[target->alias] = " INNER JOIN " + joined;
		const std::string left_join = " LEFT JOIN " + joined;
		size_t at = rest.find(left_join);
		if (at == std::string::npos) {
			return false;
		}
		rest.erase(at, left_join.size());
	}
	if (!rest.empty()) {
		return false;
	}
	auto reads = [](const std::string &text, const Variable &v) { return !ReadsOfAliasAmong(text, v.alias, {}, true); };
	for (auto &condition : block.where) {
		for (auto *target : targets) {
			if (reads(condition, *target)) {
				return false;
			}
		}
	}
	// Each aggregate with the targets it reads; it must count only the rows where they were reached.
	std::vector<std::pair<const BlockAggregate *, std::vector<std::string>>> aggregates;
	std::set<std::string> seen;
	bool any_target_read = false;
	for (auto &aggregate : block_aggregates_) {
		if (!seen.insert(aggregate.sql).second) {
			continue;
		}
		std::vector<std::string> read;
		for (auto *target : targets) {
			if (!reads(aggregate.sql, *target)) {
				continue;
			}
			const std::string reached = Column(target->alias, target->concept.keys[0]) + " IS NOT NULL";
			const auto &own = aggregate.own_conditions;
			if (std::find(own.begin(), own.end(), reached) == own.end()) {
				return false;
			}
			read.push_back(target->alias);
		}
		any_target_read = any_target_read || !read.empty();
		aggregates.emplace_back(&aggregate, read);
	}
	if (!any_target_read) {
		return false;
	}
	// The projections and sort keys must read nothing but those aggregates.
	std::vector<std::pair<std::string, std::string>> tokens;
	for (size_t i = 0; i < aggregates.size(); i++) {
		tokens.emplace_back(aggregates[i].first->sql, "__vesk_aggregate_" + std::to_string(i) + "__");
	}
	std::vector<size_t> longest_first(tokens.size());
	for (size_t i = 0; i < longest_first.size(); i++) {
		longest_first[i] = i;
	}
	std::stable_sort(longest_first.begin(), longest_first.end(),
	                 [&](size_t a, size_t b) { return tokens[a].first.size() > tokens[b].first.size(); });
	BlockClauses kept = block;
	bool reads_only_aggregates = true;
	std::vector<std::string *> texts {&kept.order_by};
	for (auto &item : kept.items) {
		texts.push_back(&item);
	}
	for (auto *text : texts) {
		for (size_t i : longest_first) {
			*text = ReplaceOutsideQuotes(*text, tokens[i].first, tokens[i].second);
		}
		reads_only_aggregates = reads_only_aggregates && ReadsOnlyColumnsOf(*text, "__vesk_no_alias") &&
		                        text->find(" OVER (") == std::string::npos;
	}
	if (!reads_only_aggregates) {
		return false;
	}
	// The root's rows once; then one row of aggregates per set of targets read.
	const std::string rows = "__vesk_rows_" + std::to_string(++run_.subquery_counter);
	std::string rows_sql = "SELECT " + QuoteIdent(root->alias) + ".* FROM " + root_item;
	if (!block.where.empty()) {
		rows_sql += " WHERE " + JoinStrings(block.where, " AND ");
	}
	kept.with.push_back(QuoteIdent(rows) + " AS MATERIALIZED (" + rows_sql + ")");
	std::map<std::vector<std::string>, std::pair<std::string, std::vector<std::string>>> per_targets;
	std::vector<std::vector<std::string>> order;
	std::vector<std::pair<std::string, std::string>> values;
	for (size_t i = 0; i < aggregates.size(); i++) {
		auto &group = per_targets[aggregates[i].second];
		if (group.first.empty()) {
			group.first = "__vesk_aggregates_" + std::to_string(++run_.subquery_counter);
			order.push_back(aggregates[i].second);
		}
		std::string column = "a" + std::to_string(group.second.size());
		group.second.push_back(aggregates[i].first->sql + " AS " + QuoteIdent(column));
		values.emplace_back(tokens[i].second, Column(group.first, column));
	}
	std::vector<std::string> items;
	for (auto &read : order) {
		auto &group = per_targets[read];
		std::string sql = "SELECT " + JoinStrings(group.second, ", ") + " FROM " + QuoteIdent(rows) + " AS " +
		                  QuoteIdent(root->alias);
		for (auto &alias : read) {
			sql += inner_joins[alias];
		}
		kept.with.push_back(QuoteIdent(group.first) + " AS (" + sql + ")");
		items.push_back(QuoteIdent(group.first));
	}
	for (auto *text : texts) {
		for (auto &entry : values) {
			*text = ReplaceOutsideQuotes(*text, entry.first, entry.second);
		}
	}
	kept.from = JoinStrings(items, " CROSS JOIN ");
	kept.where.clear();
	block = std::move(kept);
	return true;
}

std::string QueryCompiler::AssembleSelect(const BlockClauses &block) {
	const std::vector<std::string> &with = block.with;
	const std::vector<std::string> &items = block.items;
	const std::vector<std::string> &where = block.where;
	const std::vector<std::string> &having = block.having;
	const std::vector<std::string> &qualify = block.qualify;
	const std::string &from = block.from, &group_by = block.group_by, &order_by = block.order_by, &limit = block.limit;
	bool distinct = block.distinct;
	std::string sql;
	if (!with.empty()) {
		sql = "WITH " + JoinStrings(with, ", ") + " ";
	}
	sql += "SELECT ";
	if (distinct) {
		sql += "DISTINCT ";
	}
	sql += JoinStrings(items, ", ");
	if (!from.empty()) {
		sql += " FROM " + from;
	}
	if (!where.empty()) {
		sql += " WHERE " + JoinStrings(where, " AND ");
	}
	if (!group_by.empty()) {
		sql += " GROUP BY " + group_by;
	}
	if (!having.empty()) {
		sql += " HAVING " + JoinStrings(having, " AND ");
	}
	if (!qualify.empty()) {
		sql += " QUALIFY " + JoinStrings(qualify, " AND ");
	}
	if (!order_by.empty()) {
		sql += " ORDER BY " + order_by;
	}
	if (!limit.empty()) {
		sql += " LIMIT " + limit;
	}
	return sql;
}

// Whether each row of the block is a distinct entity of the one concept its aggregates count.
void QueryCompiler::NoteRowsAreCountedEntities(const BlockClauses &block) {
	const std::vector<const Node *> &conjuncts = block.conjuncts;
	const std::set<const Node *> &bindings = block.bindings;
	const std::vector<std::string> &tail_joins = block.tail_joins;
	if (counted_entities_.size() == 1 && tail_joins.empty() && block.graph_items.empty()) {
		std::vector<const Node *> filters;
		for (auto *c : conjuncts) {
			if (!bindings.count(c) && !analysis.absorbed_calls.count(c)) {
				filters.push_back(c);
			}
		}
		rows_are_counted_entities_ = RowsAreEntitiesOf(*counted_entities_.begin(), filters);
	}
}

namespace {

// Whether `node` reads nothing but columns and identities of the variables in `reached`.
bool ReadsOnly(const Node &node, const std::set<std::string> &reached) {
	std::vector<const Node *> stack {&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		switch (n->type) {
		case NodeType::CONSTANT:
			continue;
		case NodeType::COLUMN:
			if (IsJoinTableAlias(n->value) || !reached.count(n->value)) {
				return false;
			}
			break;
		case NodeType::VARIABLE:
			if (!reached.count(n->name)) {
				return false;
			}
			break;
		case NodeType::BINARY_OPERATOR:
			break;
		case NodeType::FUNCTION_CALL:
			if (FindAggregate(n->name) || IsWindowFunction(n->name)) {
				return false;
			}
			break;
		default:
			return false;
		}
		for (auto &child : n->children) {
			stack.push_back(&child);
		}
	}
	return true;
}

// Whether a filter among `filters` sets the variable `alias` equal to a value that `reads_only`
// accepts (`alias = value`, either side).
template <class ReadsOnlyFn>
bool SetEqualByFilter(const std::string &alias, const std::vector<const Node *> &filters, ReadsOnlyFn reads_only) {
	for (auto *f : filters) {
		if (f->type != NodeType::BINARY_OPERATOR || (f->name != "=" && f->name != "==") || f->children.size() != 2) {
			continue;
		}
		for (int side = 0; side < 2; side++) {
			const Node &key = f->children[side];
			if (key.type == NodeType::VARIABLE && key.name == alias && reads_only(f->children[1 - side])) {
				return true;
			}
		}
	}
	return false;
}

} // namespace

// Whether each row of the block is a distinct entity of `alias`: it is the block's one root, and
// every other variable adds at most one row to each of its rows, because it is reached from the
// root through a foreign key to a unique key, or its unique key is set equal to values of
// variables already reached by a filter of the block.
bool QueryCompiler::RowsAreEntitiesOf(const std::string &alias, const std::vector<const Node *> &filters) const {
	const Variable *root = analysis.Find(alias);
	if (!root || root->kind != VariableKind::Concept || root->navigated || root->optional || root->scope != 0) {
		return false;
	}
	std::set<std::string> reached {root->alias};
	std::vector<const Variable *> pending;
	for (auto &local : analysis.scopes[0].locals) {
		const Variable *v = analysis.Find(local);
		if (v == root || v->kind == VariableKind::Primitive) {
			continue; // a value variable is an expression, not a row source
		}
		if (v->kind != VariableKind::Concept || !v->concept.KeysAreUnique()) {
			return false;
		}
		bool functional_hop = v->navigated && !v->nav_inverse && v->nav_index.empty() &&
		                      v->nav_mapping.kind == MappingKind::ForeignKey;
		bool keyed_by_filter = !v->navigated && !v->optional && v->concept.keys.size() == 1;
		if (!functional_hop && !keyed_by_filter) {
			return false;
		}
		pending.push_back(v);
	}
	auto keyed = [&](const Variable &v) {
		return SetEqualByFilter(v.alias, filters, [&](const Node &value) { return ReadsOnly(value, reached); });
	};
	// Take each variable once what determines it is reached.
	for (bool progress = true; progress && !pending.empty();) {
		progress = false;
		for (auto it = pending.begin(); it != pending.end();) {
			const Variable &v = **it;
			if (v.navigated ? reached.count(v.nav_source) > 0 : keyed(v)) {
				reached.insert(v.alias);
				it = pending.erase(it);
				progress = true;
			} else {
				++it;
			}
		}
	}
	return pending.empty();
}

// The key entities of a grouped block and the entities each of them determines: reached from one
// through a foreign key, or with a unique single key set equal by a filter of the block to values
// of entities already determined. Each has one row per group.
void QueryCompiler::CollectDeterminedByKeys(const std::vector<const Node *> &filters) {
	determined_by_keys_ = key_aliases_;
	auto keyed = [&](const Variable &v) {
		return SetEqualByFilter(v.alias, filters,
		                        [&](const Node &value) { return ReadsOnlyDetermined(value, determined_by_keys_); });
	};
	for (bool progress = !determined_by_keys_.empty(); progress;) {
		progress = false;
		for (auto &local : analysis.scopes[0].locals) {
			const Variable *v = analysis.Find(local);
			if (!v || v->kind != VariableKind::Concept || determined_by_keys_.count(v->alias)) {
				continue;
			}
			bool hop = v->navigated && !v->nav_inverse && v->nav_index.empty() &&
			           v->nav_mapping.kind == MappingKind::ForeignKey && determined_by_keys_.count(v->nav_source);
			bool by_filter = !v->navigated && !v->optional && v->concept.keys.size() == 1 &&
			                 v->concept.KeysAreUnique() && keyed(*v);
			if (hop || by_filter) {
				determined_by_keys_.insert(v->alias);
				progress = true;
			}
		}
	}
}


} // namespace compile
} // namespace vesk
