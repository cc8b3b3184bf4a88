// The rounds of a stratum: the statements that derive a round's rows into the work tables, the
// one-statement road of a stratum, and the checks of the values derived.
#include "datalog/datalog_evaluation.hpp"

namespace vesk {
namespace datalog {
namespace eval {

// Maps each work column to the stored column whose type it takes, in the order s, t, v for
// relations. A target that creates entities uses c0, c1 and so on, numbered by position in
// target.columns.
auto Evaluation::KeptColumns(const Target &target) const -> std::vector<KeptColumn> {
	std::vector<KeptColumn> parts;
	if (!target.columns.empty()) {
		for (size_t i = 0; i < target.columns.size(); i++) {
			parts.push_back({target.created_table, target.columns[i], "c" + std::to_string(i)});
		}
		return parts;
	}
	const Storage &s = target.storage;
	const ConceptInfo &owner = s.owner;
	parts.push_back({owner.table, owner.keys.at(0), "s"});
	if (target.has_t) {
		auto info = resolver_.Concept(s.target);
		// The work table has one column for the target, so a concept keyed by several columns, or
		// by none, cannot be represented.
		if (!info || info->keys.size() != 1) {
			throw Failure("vesk: Datalog evaluation: the target concept '" + s.target + "' of " + s.label +
			              " is not registered with a single key column");
		}
		parts.push_back({info->table, info->keys[0], "t"});
	}
	if (target.has_v) {
		if (s.kind == StorageKind::Column) {
			parts.push_back({owner.table, s.column, "v"});
		} else if (s.kind == StorageKind::ValueBridge) {
			parts.push_back({s.mapping.table, s.mapping.target_column, "v"});
		} else {
			parts.push_back({s.mapping.table, s.mapping.value_column, "v"});
		}
	}
	return parts;
}

// Builds a query that returns no rows but has the names and types of the work columns: each part
// selects one stored column under LIMIT 0, and the cross join sets them side by side.
std::string Evaluation::TypedEmpty(const Target &target) const {
	std::vector<std::string> parts;
	for (const KeptColumn &part : KeptColumns(target)) {
		parts.push_back("(SELECT " + QuoteIdentifier(part.column) + " AS " + QuoteIdentifier(part.as) + " FROM " +
		                QuoteIdentifier(part.table) + " LIMIT 0)");
	}
	return "SELECT * FROM " + Join(parts, " CROSS JOIN ");
}

std::vector<duckdb_type> Evaluation::TypedEmptyTypes(const Target &target) {
	std::vector<duckdb_type> types;
	for (const KeptColumn &part : KeptColumns(target)) {
		auto defined = DefinedColumnTypes(con_, part.table, {part.column});
		if (!defined) {
			// One column without a defined type discards the types gathered so far, and all of
			// them are taken from the query instead, so the result is never a mix of both.
			return TypesOf(TypedEmpty(target));
		}
		types.push_back(defined->at(0));
	}
	return types;
}

std::vector<std::string> Evaluation::QuotedWorkColumns(const Target &target) {
	std::vector<std::string> columns;
	for (const std::string &column : target.WorkColumns()) {
		columns.push_back(QuoteIdentifier(column));
	}
	return columns;
}

// Returns the text that follows FROM, including a WHERE, so callers can append only GROUP BY or a
// closing bracket. Sources must not be empty. UNION ALL keeps duplicates, which callers remove
// with DISTINCT or fold with the semiring's aggregate.
std::string Evaluation::RoundCandidates(const Target &target, const std::vector<std::string> &sources) {
	std::vector<std::string> present;
	if (target.columns.empty()) {
		for (const std::string &column : QuotedWorkColumns(target)) {
			present.push_back(column + " IS NOT NULL");
		}
	} else {
		// Fields of a created entity may be NULL, so no row is dropped here; TRUE keeps the WHERE
		// valid.
		present.push_back("TRUE");
	}
	return "(" + Join(sources, " UNION ALL ") + ") AS __vesk_dl_c WHERE " + Join(present, " AND ");
}

std::vector<std::string> Evaluation::ValueKeys(const Target &target) {
	std::vector<std::string> keys {"\"s\""};
	if (target.has_t) {
		keys.push_back("\"t\"");
	}
	return keys;
}

// The text starts with AND and names the alias c, so it fits only after an existing condition over
// a subquery called c. It is empty when the semiring names no zero.
std::string Evaluation::NotZero(const Target &target) {
	const SemiringTerms &semiring = *target.semiring;
	return semiring.zero.empty() ? "" : " AND c.\"v\" IS DISTINCT FROM (" + semiring.zero + ")";
}

// Folds candidates to one row per key with the semiring's addition. Zeros are still in the result:
// Round filters them itself in its improving statement, and ValueRows does so for the other uses.
std::string Evaluation::CombinedValues(const Target &target, const std::string &candidates) {
	std::string key_list = Join(ValueKeys(target), ", ");
	return "SELECT " + key_list + ", " + target.semiring->AggregateSql() + "(\"v\") AS \"v\" FROM " + candidates +
	       " GROUP BY " + key_list;
}

// The zero test comes after the grouping, so it judges the combined value and not the single
// derivations.
std::string Evaluation::ValueRows(const Target &target, const std::string &candidates) {
	return "SELECT * FROM (" + CombinedValues(target, candidates) + ") AS c WHERE TRUE" + NotZero(target);
}

// Takes only the writers without delta statements, the base rules. An empty string means there are
// none, and callers must not run it as a query.
std::string Evaluation::BaseValueRows(const Target &target) {
	std::vector<std::string> sources;
	for (const Writer &writer : target.writers) {
		if (writer.sql_delta[0].empty()) {
			sources.push_back(writer.sql_full);
		}
	}
	return sources.empty() ? std::string() : ValueRows(target, RoundCandidates(target, sources));
}

// Derives one round into the table named by into and returns a count that is 0 when nothing new
// came. A base round counts inserted rows, a naive round counts differences from the full table,
// and a delta round counts rows that are new or improved. Promote must then merge the result into
// the full table before the next round compares against it.
int64_t Evaluation::Round(const Target &target, bool base, bool naive, char into, bool only_base_rules) {
	std::vector<std::string> sources;
	for (const Writer &writer : target.writers) {
		if (base && only_base_rules && !writer.sql_delta[0].empty()) {
			continue;
		}
		if (base || naive) {
			sources.push_back(writer.sql_full);
		} else {
			// The delta statements at index 0 read table 'a', so they fill the other work table;
			// those at index 1 are used when 'a' itself is written. The two tables thus take turns
			// as input and output.
			const auto &reads = writer.sql_delta[into == 'a' ? 1 : 0];
			sources.insert(sources.end(), reads.begin(), reads.end());
		}
	}
	std::string next = target.Table(into);
	std::string full = target.Table('f');
	if (!base) {
		// Emptied before the early return below, so a target with nothing to derive leaves no rows
		// of an earlier round behind.
		Exec("DELETE FROM " + next); // the base round's table was made empty with the pass
	}
	if (sources.empty()) {
		return 0;
	}
	std::vector<std::string> columns = QuotedWorkColumns(target);
	std::string list = Join(columns, ", ");
	std::string candidates = RoundCandidates(target, sources);
	// A base round's statements run once a pass: prepared, each would cost DuckDB a second statement.
	auto counted = [&](const std::string &sql) { return base || !statements_ ? Inserted(sql) : Count(sql); };
	// Counts the symmetric difference, because a naive round recomputes the whole relation and
	// rows may vanish as well as appear. With full {1, 2} and next {2, 3} the count is 2; at 0 the
	// fixpoint is reached. EXCEPT treats NULLs as equal, so they cause no endless change.
	auto changes = [&]() {
		return counted("SELECT count(*) FROM ((SELECT * FROM " + next + " EXCEPT SELECT * FROM " + full +
		             ") UNION ALL (SELECT * FROM " + full + " EXCEPT SELECT * FROM " + next + "))");
	};
	if (!target.Aggregates()) {
		std::string rows = "SELECT DISTINCT " + list + " FROM " + candidates;
		if (naive) {
			counted("INSERT INTO " + next + " " + rows);
			return changes();
		}
		if (base) {
			return counted("INSERT INTO " + next + " " + rows);
		}
		// Rows not derived before: an anti-join on every column (NULL matching NULL).
		std::vector<std::string> on;
		std::vector<std::string> selected;
		for (const std::string &column : columns) {
			on.push_back("f." + column + " IS NOT DISTINCT FROM c." + column);
			selected.push_back("c." + column);
		}
		// The constant marker tells an unmatched row from a matched one whose columns are all
		// NULL, which testing an ordinary column could not do.
		return counted("INSERT INTO " + next + " SELECT " + Join(selected, ", ") + " FROM (" + rows +
		             ") AS c LEFT JOIN (SELECT *, TRUE AS __vesk_dl_known FROM " + full + ") AS f ON " +
		             Join(on, " AND ") + " WHERE f.__vesk_dl_known IS NULL");
	}
	const SemiringTerms &semiring = *target.semiring;
	std::vector<std::string> keys = ValueKeys(target);
	std::string not_zero = NotZero(target);
	std::string combined = CombinedValues(target, candidates);
	std::string all = "INSERT INTO " + next + " " + ValueRows(target, candidates);
	if (naive) {
		counted(all);
		return changes();
	}
	if (base) {
		return counted(all);
	}
	// Keys derived for the first time, and keys whose value the addition improves.
	std::string better;
	// The comparison is strict, so an equal value does not count as progress and the rounds can
	// end. With MIN and a known 7, a new 5 is written while a new 7 is not. The last case is a
	// boolean addition, where only false turning into true improves.
	if (semiring.add_op == "MIN") {
		better = "c.\"v\" < f.\"v\"";
	} else if (semiring.add_op == "MAX") {
		better = "c.\"v\" > f.\"v\"";
	} else {
		better = "c.\"v\" AND NOT f.\"v\"";
	}
	std::vector<std::string> on;
	std::vector<std::string> selected;
	for (const std::string &key : keys) {
		on.push_back("f." + key + " = c." + key);
		selected.push_back("c." + key);
	}
	// Plain equality is enough for the keys, since RoundCandidates drops rows with NULL in them;
	// for the same reason a NULL f."s" can only mean that the key is not known yet.
	return counted("INSERT INTO " + next + " SELECT " + Join(selected, ", ") + ", c.\"v\" FROM (" + combined +
	             ") AS c LEFT JOIN " + full + " AS f ON " + Join(on, " AND ") + " WHERE (f.\"s\" IS NULL OR " +
	             better + ")" + not_zero);
}

// Decides whether a stratum can run as one recursive query in place of separate rounds. It must be
// a single relation of pairs without a value, and no round cap may be set, because the rounds of
// such a query are not counted here.
bool Evaluation::OneStatement(const Stratum &stratum, const std::vector<size_t> &members, bool naive) const {
	if (!stratum.recursive || naive || round_cap_ || members.size() != 1) {
		return false;
	}
	const Target &target = targets_[members[0]];
	if (!target.columns.empty() || !target.has_t || target.has_v) {
		return false;
	}
	bool steps = false;
	for (const Writer &writer : target.writers) {
		// The recursive term sees only the rows of the previous step, so a writer with several
		// delta statements is left to the rounds.
		if (writer.sql_delta[0].size() > 1) {
			return false;
		}
		steps = steps || !writer.sql_delta[0].empty();
	}
	// At least one writer must step from the relation itself; base rules alone give the recursive
	// term nothing to run.
	return steps;
}

// Rewrites a recursive rule whose body falls into two independent halves around its one read of
// the target. For sg(x, y) from parent(x, p), sg(p, q), parent(y, q), side 0 is the pairs (x, p)
// and side 1 the pairs (y, q); each is computed once, and a step only joins them to the new (p, q)
// rows. An empty result means the rule lacks this shape, and the caller keeps its ordinary delta
// statement.
std::string Evaluation::TwoSidedStep(const Target &target, const Writer &writer, size_t step, std::vector<std::string> &ctes,
                         std::map<std::string, std::string> &sides_read) {
	const Rule &rule = rules_[writer.rule];
	const Head &head = rule.heads[writer.head];
	Node body = rule.Body();
	if (head.kind != HeadKind::Link || !target.columns.empty() || !target.has_t || target.has_v ||
	    !PlainBody(body)) {
		return {};
	}
	std::set<std::string> own {target.id};
	// The pointers lead into body, and SplitSides recognises the read by its address, so body must
	// stay unmodified; the sides below are edited on copies.
	std::vector<std::pair<Node *, const Target *>> reads = Occurrences(body, rule, own);
	if (reads.size() != 1) {
		return {};
	}
	const Node *read = reads[0].first;
	if (read->type != NodeType::RELATIONSHIP_CALL || read->children.size() != 1 ||
	    read->children[0].type != NodeType::CONSTANT || !read->children[0].name.empty() ||
	    !read->children[0].children.empty()) {
		return {};
	}
	// The read's source and target, each with the relation's column that holds it.
	std::vector<std::pair<std::string, std::string>> read_ends {{read->value, "s"}, {read->children[0].value, "t"}};
	std::set<std::string> ends {read_ends[0].first, read_ends[1].first, head.owner, head.target};
	// The set folds repeated variables. In path(x, z) from path(x, y), edge(y, z) the ends are
	// only x, y and z, so one side would have nothing to join and the rule is left alone.
	if (ends.size() != 4) {
		return {};
	}
	for (const std::string &alias : ends) {
		if (!rule.aliases.count(alias)) {
			return {};
		}
	}
	Node *filters = BodyList(body, NodeType::FILTERS);
	// The head's owner may belong with either end of the read, so both pairings are tried: with
	// parent(x, q), sg(p, q), parent(y, p), pairing x with p fails and the crossed one succeeds.
	for (size_t crossed = 0; crossed < 2; crossed++) {
		// Side 0 holds the head's owner and one end of the read, side 1 the head's target and the other.
		const auto &inner0 = read_ends[crossed];
		const auto &inner1 = read_ends[1 - crossed];
		std::vector<std::pair<std::string, std::string>> pairs {{head.owner, inner0.first}, {head.target, inner1.first}};
		std::vector<std::vector<size_t>> picked;
		std::vector<std::set<std::string>> sides;
		if (!SplitSides(rule, *filters, read, pairs, picked, sides)) {
			continue;
		}
		std::vector<std::string> texts;
		for (size_t side = 0; side < 2; side++) {
			Node part = body;
			Node *list = BodyList(part, NodeType::FILTERS);
			list->children.clear();
			for (size_t i : picked[side]) {
				list->children.push_back(filters->children[i]);
			}
			// The other side's variables go, so that each half ranges over its own variables only
			// and the halves form no cross product.
			for (const std::string &alias : sides[1 - side]) {
				if (!DropVariable(part, alias)) {
					return {};
				}
			}
			// The pair's two variables first, so that two sides written alike compile to one text.
			Node *from = BodyList(part, NodeType::FROM_CONCEPTS);
			if (from->children.size() < 2) {
				return {};
			}
			std::stable_partition(from->children.begin(), from->children.end(), [&](const Node &variable) {
				return variable.name == pairs[side].first;
			});
			std::stable_partition(from->children.begin() + 1, from->children.end(), [&](const Node &variable) {
				return variable.name == pairs[side].second;
			});
			texts.push_back(PairSql(rule, std::move(part), pairs[side].first, pairs[side].second));
			if (texts.back().empty()) {
				return {};
			}
		}
		// The target's number and the step keep the names distinct when several rules of one
		// statement are split.
		std::string prefix = "__vesk_dl_side" + std::to_string(target.number) + "_" + std::to_string(step) + "_";
		std::vector<std::string> names {QuoteIdentifier(prefix + "0"), QuoteIdentifier(prefix + "1")};
		// Both texts are complete before anything is added to ctes, so giving up earlier leaves
		// the caller's lists as they were.
		ctes.push_back(names[0] + " AS MATERIALIZED (" + texts[0] + ")");
		if (texts[1] == texts[0]) {
			names[1] = names[0];
		} else {
			ctes.push_back(names[1] + " AS MATERIALIZED (" + texts[1] + ")");
		}
		for (size_t side = 0; side < 2; side++) {
			// A text already recorded keeps its first name; TwoSidedBase looks sides up by their
			// text.
			sides_read.emplace(texts[side], names[side]);
		}
		// Table 'a' is here the name of the recursive CTE itself. In each side "s" is the head's
		// variable and "t" the end of the read it meets.
		return "SELECT __vesk_dl_sx.\"s\" AS \"s\", __vesk_dl_sy.\"s\" AS \"t\" FROM " + target.Table('a') +
		       " AS __vesk_dl_r INNER JOIN " + names[0] + " AS __vesk_dl_sx ON __vesk_dl_sx.\"t\" = __vesk_dl_r.\"" +
		       inner0.second + "\" INNER JOIN " + names[1] + " AS __vesk_dl_sy ON __vesk_dl_sy.\"t\" = __vesk_dl_r.\"" +
		       inner1.second + "\"";
	}
	return {};
}

// Lets a base rule reuse sides already computed for the steps. For sg(x, y) from parent(x, p),
// parent(y, p), both halves compile to the pairs of a child and its parent, so the rule becomes a
// join of that CTE with itself on "t". It needs exactly three variables: the two head ends and the
// one where the halves meet.
std::string Evaluation::TwoSidedBase(const Target &target, const Writer &writer,
                         const std::map<std::string, std::string> &sides_read) {
	const Rule &rule = rules_[writer.rule];
	const Head &head = rule.heads[writer.head];
	Node body = rule.Body();
	if (sides_read.empty() || head.kind != HeadKind::Link || !target.columns.empty() || !target.has_t ||
	    target.has_v || !PlainBody(body) || head.owner == head.target || rule.aliases.size() != 3 ||
	    !rule.aliases.count(head.owner) || !rule.aliases.count(head.target)) {
		return {};
	}
	const std::string ends[2] = {head.owner, head.target};
	std::string middle;
	for (const auto &alias : rule.aliases) {
		if (alias.first != ends[0] && alias.first != ends[1]) {
			middle = alias.first;
		}
	}
	Node *filters = BodyList(body, NodeType::FILTERS);
	std::vector<size_t> picked[2];
	size_t uses[2] = {0, 0};
	size_t middle_uses = 0;
	for (size_t i = 0; i < filters->children.size(); i++) {
		const Node &filter = filters->children[i];
		size_t on[2] = {AliasUses(filter, ends[0]), AliasUses(filter, ends[1])};
		// Each filter must mention exactly one end. One such as x <> y mentions both and belongs
		// to neither half, so the rule is left as it is.
		if ((on[0] > 0) == (on[1] > 0)) {
			return {};
		}
		size_t side = on[0] > 0 ? 0 : 1;
		picked[side].push_back(i);
		uses[side] += on[side];
		middle_uses += AliasUses(filter, middle);
	}
	// Each end in its FROM entry, the head and its side's filters; the middle in its FROM entry and
	// the filters.
	if (AliasUses(rule.root, middle) != 1 + middle_uses) {
		return {};
	}
	std::string names[2];
	for (size_t side = 0; side < 2; side++) {
		// An end without a filter has no tie to the middle variable, and an extra use of it
		// outside the counted places would be lost by the split.
		if (picked[side].empty() || AliasUses(rule.root, ends[side]) != 2 + uses[side]) {
			return {};
		}
		Node part = body;
		Node *list = BodyList(part, NodeType::FILTERS);
		list->children.clear();
		for (size_t i : picked[side]) {
			list->children.push_back(filters->children[i]);
		}
		if (!DropVariable(part, ends[1 - side])) {
			return {};
		}
		// As TwoSidedStep orders a side: the side's end first, then the variable the sides meet at.
		Node *from = BodyList(part, NodeType::FROM_CONCEPTS);
		std::stable_partition(from->children.begin(), from->children.end(),
		                      [&](const Node &variable) { return variable.name == ends[side]; });
		// Reuse rests on equal text: unless a step has compiled the very same side, no CTE exists
		// for it and the ordinary base statement is used.
		auto found = sides_read.find(PairSql(rule, std::move(part), ends[side], middle));
		if (found == sides_read.end()) {
			return {};
		}
		names[side] = found->second;
	}
	return "SELECT __vesk_dl_sx.\"s\" AS \"s\", __vesk_dl_sy.\"s\" AS \"t\" FROM " + names[0] +
	       " AS __vesk_dl_sx INNER JOIN " + names[1] + " AS __vesk_dl_sy ON __vesk_dl_sx.\"t\" = __vesk_dl_sy.\"t\"";
}

// Assigns every filter but the read to one of two sides, and fails if that cannot be done without
// loss. picked is set only on success, but sides changes along the way, so callers must ignore it
// after a false.
bool Evaluation::SplitSides(const Rule &rule, const Node &filters, const Node *read,
                       const std::vector<std::pair<std::string, std::string>> &pairs,
                       std::vector<std::vector<size_t>> &picked, std::vector<std::set<std::string>> &sides) {
	sides = {{pairs[0].first, pairs[0].second}, {pairs[1].first, pairs[1].second}};
	std::vector<std::vector<size_t>> chosen(2);
	std::vector<bool> placed(filters.children.size(), false);
	// Repeats until a pass places nothing, because a filter may reach a side only through a
	// variable that a later filter brings in. With b(m, n) before a(x, m), the first pass places a
	// and adds m to the side of x, and the second places b.
	for (bool grew = true; grew;) {
		grew = false;
		for (size_t i = 0; i < filters.children.size(); i++) {
			const Node &filter = filters.children[i];
			if (placed[i] || &filter == read) {
				continue;
			}
			std::set<std::string> used;
			for (const auto &alias : rule.aliases) {
				if (AliasUses(filter, alias.first) > 0) {
					used.insert(alias.first);
				}
			}
			std::vector<bool> touches(2, false);
			for (size_t side = 0; side < 2; side++) {
				for (const std::string &alias : used) {
					touches[side] = touches[side] || sides[side].count(alias) > 0;
				}
			}
			// A filter touching both sides ties them together, so they could not be computed
			// apart.
			if (touches[0] && touches[1]) {
				return false;
			}
			for (size_t side = 0; side < 2; side++) {
				if (touches[side]) {
					sides[side].insert(used.begin(), used.end());
					chosen[side].push_back(i);
					placed[i] = true;
					grew = true;
				}
			}
		}
	}
	// A filter connected to neither side would drop out of both halves, and with it a condition of
	// the rule.
	for (size_t i = 0; i < filters.children.size(); i++) {
		if (!placed[i] && &filters.children[i] != read) {
			return false;
		}
	}
	for (const auto &alias : rule.aliases) {
		bool on0 = sides[0].count(alias.first) > 0;
		bool on1 = sides[1].count(alias.first) > 0;
		if (on0 == on1) {
			return false;
		}
		size_t side = on0 ? 0 : 1;
		size_t uses = 0;
		for (size_t i : chosen[side]) {
			uses += AliasUses(filters.children[i], alias.first);
		}
		bool seeded = alias.first == pairs[side].first || alias.first == pairs[side].second;
		// Expected uses are one in FROM, one more for a variable that stands in the head or the
		// read, and those in the side's filters. For x in parent(x, p) that is 1 + 1 + 1 = 3; a
		// higher count means a use elsewhere that the halves would not carry.
		if (AliasUses(rule.root, alias.first) != 1 + (seeded ? 1 : 0) + uses) {
			return false;
		}
	}
	picked = std::move(chosen);
	return true;
}

bool Evaluation::HasBaseRule(const Target &target) {
	for (const Writer &writer : target.writers) {
		if (writer.sql_delta[0].empty()) {
			return true;
		}
	}
	return false;
}

// Builds the whole evaluation of a target accepted by OneStatement: base rules form the first term
// of a recursive CTE, steps the second. With make the full table is created from it, otherwise the
// rows go into the existing one.
std::string Evaluation::OneStatementSql(const Target &target, bool make) {
	std::vector<std::string> base;
	std::vector<std::string> steps;
	std::vector<std::string> ctes;
	std::map<std::string, std::string> sides_read;
	std::vector<const Writer *> base_writers;
	for (const Writer &writer : target.writers) {
		if (writer.sql_delta[0].empty()) {
			base_writers.push_back(&writer);
			continue;
		}
		std::string two_sided;
		try {
			two_sided = TwoSidedStep(target, writer, steps.size(), ctes, sides_read);
		} catch (const std::exception &) {
			two_sided.clear(); // a shape the compiler does not take apart this way
		}
		// OneStatement has made sure that no writer has more than one delta statement at index 0,
		// so its first entry is the complete step.
		steps.push_back(two_sided.empty() ? writer.sql_delta[0][0] : two_sided);
	}
	// The base rules after the steps: one made of the steps' sides reads their CTEs.
	for (const Writer *writer : base_writers) {
		std::string from_sides;
		try {
			from_sides = TwoSidedBase(target, *writer, sides_read);
		} catch (const std::exception &) {
			from_sides.clear();
		}
		base.push_back(from_sides.empty() ? writer->sql_full : from_sides);
	}
	std::vector<std::string> columns;
	std::vector<std::string> present;
	for (const std::string &column : target.WorkColumns()) {
		columns.push_back(QuoteIdentifier(column));
		present.push_back(QuoteIdentifier(column) + " IS NOT NULL");
	}
	std::string list = Join(columns, ", ");
	std::string where = " AS __vesk_dl_c WHERE " + Join(present, " AND ");
	// Without a base rule nothing is derived: the base term is then empty.
	std::string first = base.empty() ? "SELECT " + list + " FROM " + target.Table('f') + " WHERE FALSE"
	                                 : "SELECT DISTINCT " + list + " FROM (" + Join(base, " UNION ALL ") + ")" + where;
	std::string cte = target.Table('a');
	// The empty last entry makes the joined list end in a separator before the recursive CTE, and
	// leaves it empty when there are no side CTEs.
	ctes.push_back("");
	// UNION, not UNION ALL, drops pairs already derived, which is what ends the recursion on
	// cyclic data.
	std::string rows = "WITH RECURSIVE " + Join(ctes, ", ") + cte + " (" + list + ") AS (" + first + " UNION SELECT " +
	                   list + " FROM (" + Join(steps, " UNION ALL ") + ")" + where + ") SELECT " + list + " FROM " + cte;
	if (make) {
		// The empty typed query comes first so that the new table takes its column names and
		// brings the stored types into the union.
		return "CREATE OR REPLACE TEMP TABLE " + target.Table('f') + " AS " + TypedEmpty(target) + " UNION ALL (" +
		       rows + ")";
	}
	return "INSERT INTO " + target.Table('f') + " " + rows;
}

// Merges a round's table into the full one. A naive round holds the whole relation and replaces
// it; otherwise only the new rows are added.
void Evaluation::Promote(const Target &target, bool naive, char from) {
	std::string next = target.Table(from);
	std::string full = target.Table('f');
	if (naive) {
		Exec("DELETE FROM " + full);
	} else if (target.Aggregates()) {
		std::string on = "f.\"s\" = n.\"s\"" + std::string(target.has_t ? " AND f.\"t\" = n.\"t\"" : "");
		// Old values of the improved keys must go before the insert, or a key would have two rows:
		// with full (1, 9) and next (1, 5), only (1, 5) remains.
		Exec("DELETE FROM " + full + " AS f USING " + next + " AS n WHERE " + on);
	}
	Exec("INSERT INTO " + full + " SELECT * FROM " + next);
}

// Groups the rows by the entity's key columns; since the check counts rows and not differing
// fields, the query passed in must yield distinct rows.
void Evaluation::RefuseTwoRowsForOneEntity(const Target &target, const std::string &rows) {
	std::vector<std::string> keys;
	std::vector<std::string> shown;
	for (const std::string &key : target.created_keys) {
		// A key's position among the target's columns gives its work column: with columns id, name
		// and key id it is c0. Each created key must therefore be one of those columns.
		auto at = std::find(target.columns.begin(), target.columns.end(), key);
		std::string work = QuoteIdentifier("c" + std::to_string(at - target.columns.begin()));
		keys.push_back(work);
		// Without the coalesce a NULL key part would turn the whole concatenated message text into
		// NULL.
		shown.push_back(QuoteLiteral(key + " = ") + " || coalesce(CAST(" + work + " AS VARCHAR), 'NULL')");
	}
	std::vector<TextRow> clash;
	try {
		clash = QueryText(con_, "SELECT " + Join(shown, " || ', ' || ") + " FROM (" + rows + ") GROUP BY " +
		                            Join(keys, ", ") + " HAVING count(*) > 1 LIMIT 1");
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
	}
	if (!clash.empty()) {
		std::string entity = clash[0].empty() || !clash[0][0] ? "NULL" : *clash[0][0];
		throw Failure("vesk: rules creating " + target.created_table +
		              " entities give one entity different fields: the entity " + entity + " (" +
		              Join(target.columns, ", ") + ")");
	}
}

// Says which targets need RefuseSecondValue: those with a value kept in a column or bridge. Under
// a semiring the rows of a key are already combined, so there is nothing to check.
bool Evaluation::OneValuePerKey(const Target &target) {
	if (!target.has_v || target.Aggregates() || !target.columns.empty()) {
		return false;
	}
	return target.storage.kind == StorageKind::Column || target.storage.kind == StorageKind::Bridge;
}

// Reads the full table, so it judges only what has been promoted there. Rows (1, 5) and (1, 7)
// give two distinct values for entity 1 and raise the error; one such key is enough, hence the
// LIMIT 1.
void Evaluation::RefuseSecondValue(const Target &target) {
	std::string keys = target.has_t ? "\"s\", \"t\"" : "\"s\"";
	std::string shown = target.has_t ? "CAST(\"s\" AS VARCHAR) || ' -> ' || CAST(\"t\" AS VARCHAR)"
	                                 : "CAST(\"s\" AS VARCHAR)";
	std::vector<TextRow> clash;
	try {
		clash = QueryText(con_, "SELECT " + shown + " FROM " + target.Table('f') + " GROUP BY " + keys +
		                            " HAVING count(DISTINCT \"v\") > 1 LIMIT 1");
	} catch (const Error &e) {
		throw Failure("vesk: evaluating the Datalog rules of " + Subject() + ": " + e.what());
	}
	if (clash.empty()) {
		return;
	}
	std::string key = clash[0].empty() || !clash[0][0] ? "NULL" : *clash[0][0];
	throw Failure("vesk: rules deriving " + target.storage.label + " give more than one value for the " +
	              std::string(target.has_t ? "pair " : "entity ") + key +
	              ": it holds one, and nothing combines them (an aggregate in a head combines the rows of its "
	              "own rule; a recursion, which would go on deriving new ones, combines them under a semiring "
	              "when its heads take min(...) or max(...) of the value, such as min(w) in the base rule and "
	              "min(d + w) in the recursive one for a shortest distance)");
}

} // namespace eval
} // namespace datalog
} // namespace vesk
