/*
 * Turns a view's rules into SELECT text by parsing them into ParsedRule and printing the parts
 * again under aliases made from atom positions. RuleSelects parses the rules, may work out which
 * view columns are drawn straight from a table, and then prints one SELECT per rule or per changed
 * mention. DrawnColumns and WithoutDrawnChecks serve the middle step, removing joins whose answer
 * a view row already carries. ClosureEdgesOf stands apart and tests whether one rule has the shape
 * of an edge read. No state outlives a call.
 */
#include "ivm/ivm_sql.hpp"

#include "ivm/ivm_rule.hpp"

#include <set>
#include <utility>

namespace vesk {
namespace ivm {

namespace {

// Doubles the quote character wherever it occurs inside the text, so the text cannot end the
// literal early: a"b in double quotes becomes "a""b", and an empty text becomes two quotes.
std::string Quoted(const std::string &text, char quote) {
	std::string out(1, quote);
	for (char c : text) {
		out += c;
		if (c == quote) {
			out += c;
		}
	}
	out += quote;
	return out;
}

std::string Identifier(const std::string &name) {
	return Quoted(name, '"');
}

// Aliases come from the atom's index, not from the alias in the rule, so two mentions of one table
// stay apart and a dropped atom leaves a gap (t0, t2) without renaming the rest.
std::string Alias(int table) {
	return "t" + std::to_string(table);
}

// Constants are printed as string literals whatever they were in the rule, so the number 5 becomes
// '5'; DuckDB then reads the literal as the type of what it is compared with or cast to.
std::string OperandSql(const Operand &operand) {
	if (operand.table < 0) {
		return Quoted(operand.constant, '\'');
	}
	return Alias(operand.table) + "." + Identifier(operand.column);
}

// Each node puts itself in parentheses, so nested AND, OR and NOT keep their tree without leaning
// on SQL precedence. NOT reads operands[0] and therefore needs its one operand to be present.
std::string ConditionSql(const Condition &condition) {
	switch (condition.kind) {
	case Condition::Kind::Compare:
		return "(" + OperandSql(condition.left) + " " + condition.op + " " + OperandSql(condition.right) + ")";
	case Condition::Kind::IsNull:
		return "(" + OperandSql(condition.left) + " IS NULL)";
	case Condition::Kind::IsNotNull:
		return "(" + OperandSql(condition.left) + " IS NOT NULL)";
	case Condition::Kind::Not:
		return "(NOT " + ConditionSql(condition.operands[0]) + ")";
	case Condition::Kind::And:
	case Condition::Kind::Or:
		break;
	}
	std::string sql = "(";
	for (size_t i = 0; i < condition.operands.size(); i++) {
		sql += (i ? (condition.kind == Condition::Kind::And ? " AND " : " OR ") : "") +
		       ConditionSql(condition.operands[i]);
	}
	return sql + ")";
}

// (table, column) a view column's values are drawn from.
using Source = std::pair<std::string, std::string>;

int ViewColumn(const View &view, const std::string &column) {
	for (size_t i = 0; i < view.columns.size(); i++) {
		if (Lower(view.columns[i].name) == Lower(column)) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

// For each column of the view, the (table, column) every rule takes its value from, directly or
// through a mention of the view whose column is drawn from the same; nullopt when the rules differ
// or one returns a constant.
std::vector<std::optional<Source>> DrawnColumns(const View &view, const std::vector<ParsedRule> &rules) {
	std::string self = Lower(view.name);
	std::vector<std::optional<Source>> drawn(view.columns.size());
	// First guess: a column is drawn from what the first rule returning it from a table other than
	// the view reads. Indexing outputs by j needs each rule to return as many columns as the view
	// has, which RuleSelects checks beforehand.
	for (size_t j = 0; j < drawn.size(); j++) {
		for (const ParsedRule &rule : rules) {
			const Operand &out = rule.outputs[j];
			if (out.table >= 0 && rule.atoms[out.table].table != self) {
				drawn[j] = Source {rule.atoms[out.table].table, Lower(out.column)};
				break;
			}
		}
	}
	// Withdraws guesses that some rule contradicts, and repeats because a withdrawn column may
	// have backed another. Say rule 1 returns e.src, e.dst and rule 2 returns v.dst, e.dst, with v
	// the view: column 0 is guessed as (e, src), but rule 2 takes it from view column 1, drawn
	// from (e, dst), so it is reset while column 1 stays. Entries only go from set to empty, so
	// the loop ends.
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t j = 0; j < drawn.size(); j++) {
			if (!drawn[j]) {
				continue;
			}
			for (const ParsedRule &rule : rules) {
				const Operand &out = rule.outputs[j];
				bool same = false;
				if (out.table >= 0 && rule.atoms[out.table].table == self) {
					int from = ViewColumn(view, out.column);
					same = from >= 0 && drawn[from] == drawn[j];
				} else if (out.table >= 0) {
					same = Source {rule.atoms[out.table].table, Lower(out.column)} == *drawn[j];
				}
				if (!same) {
					drawn[j].reset();
					changed = true;
					break;
				}
			}
		}
	}
	return drawn;
}

// Walks the whole condition tree. left and right default to table -1, which matches no atom index,
// so a node that does not use them adds nothing.
bool Mentions(const Condition &condition, int atom) {
	if (condition.left.table == atom || condition.right.table == atom) {
		return true;
	}
	for (const Condition &operand : condition.operands) {
		if (Mentions(operand, atom)) {
			return true;
		}
	}
	return false;
}

// The rule without the atoms that only check a view mention's value against the table that value is
// drawn from (see RuleSqlRequest::rows_derived); `dropped` gets their indexes. Each such atom's
// column reads the view mention's instead, which must not be NULL (the join refused NULL).
ParsedRule WithoutDrawnChecks(const View &view, ParsedRule rule, int mention, bool mention_is_view,
                              const std::vector<std::optional<Source>> &drawn, std::set<int> &dropped) {
	std::string self = Lower(view.name);
	auto is_view = [&](int atom) {
		return atom == mention ? mention_is_view : rule.atoms[atom].table == self;
	};
	for (int k = 0; k < static_cast<int>(rule.atoms.size()); k++) {
		// The mention reading the delta has to stay, or the SELECT would no longer be limited to
		// the changed rows; mentions of the view stay because they supply the value that replaces
		// a check.
		if (k == mention || rule.atoms[k].table == self) {
			continue;
		}
		bool in_condition = false;
		for (const Condition &condition : rule.conditions) {
			in_condition = in_condition || Mentions(condition, k);
		}
		// The replacement below rewrites outputs and equalities but not conditions, so an atom
		// that a condition reads cannot be taken out.
		if (in_condition) {
			continue;
		}
		// One column of the atom is read, and one equality ties it to a drawn column of a view mention.
		std::set<std::string> columns;
		std::optional<Operand> view_side;
		auto note = [&](const Operand &operand) {
			if (operand.table == k) {
				columns.insert(Lower(operand.column));
			}
		};
		for (const Operand &out : rule.outputs) {
			note(out);
		}
		for (const Equality &equality : rule.equalities) {
			note(equality.left);
			note(equality.right);
			for (auto [mine, other] : {std::make_pair(equality.left, equality.right),
			                           std::make_pair(equality.right, equality.left)}) {
				if (mine.table != k || other.table < 0 || !is_view(other.table) || view_side) {
					continue;
				}
				int column = ViewColumn(view, other.column);
				if (column >= 0 && drawn[column] == Source {rule.atoms[k].table, Lower(mine.column)}) {
					view_side = other;
				}
			}
		}
		// A second column read from the atom, such as a name returned next to the key it is joined
		// on, could not be supplied by the view row, so the atom stays.
		if (columns.size() != 1 || !view_side) {
			continue;
		}
		auto replace = [&](Operand &operand) {
			if (operand.table == k) {
				operand = *view_side;
			}
		};
		for (Operand &out : rule.outputs) {
			replace(out);
		}
		std::vector<Equality> kept;
		for (Equality equality : rule.equalities) {
			replace(equality.left);
			replace(equality.right);
			bool same = equality.left.table == equality.right.table && equality.left.table >= 0 &&
			            Lower(equality.left.column) == Lower(equality.right.column);
			// After the replacement the equality that tied the atom to the view compares a column
			// with itself and is left out. It also refused NULL, which is why IS NOT NULL is added
			// below.
			if (!same) {
				kept.push_back(equality);
			}
		}
		rule.equalities = kept;
		Condition not_null;
		not_null.kind = Condition::Kind::IsNotNull;
		not_null.left = *view_side;
		rule.conditions.push_back(not_null);
		// The atom stays in rule.atoms and is merely listed, because operands and aliases refer to
		// atoms by index.
		dropped.insert(k);
	}
	return rule;
}

// `mention` is the atom that reads `request.delta` (-1: none); the atoms in `dropped` are left out.
std::string Select(const View &view, const ParsedRule &rule, const RuleSqlRequest &request, int mention,
                   const std::set<int> &dropped = {}) {
	if (rule.outputs.size() != view.columns.size()) {
		throw ViewError("a rule of view '" + view.name + "' returns " + std::to_string(rule.outputs.size()) +
		                " columns, the view has " + std::to_string(view.columns.size()));
	}
	std::string sql = "SELECT ";
	for (size_t i = 0; i < rule.outputs.size(); i++) {
		const Operand &output = rule.outputs[i];
		sql += i ? ", " : "";
		sql += "CAST(" + OperandSql(output) + " AS " + view.columns[i].type + ") AS " +
		       Identifier(view.columns[i].name);
	}
	sql += " FROM ";
	std::vector<std::string> conditions;
	// The head table joins as h, which cannot clash with the t aliases. With IS NOT DISTINCT FROM
	// a NULL in a head row matches a derived NULL; plain = would lose that row.
	if (request.head) {
		sql += Identifier(*request.head) + " AS h, ";
		for (size_t i = 0; i < rule.outputs.size(); i++) {
			conditions.push_back("h." + Identifier(view.columns[i].name) +
			                     (request.head_equal ? " = CAST(" : " IS NOT DISTINCT FROM CAST(") +
			                     OperandSql(rule.outputs[i]) + " AS " + view.columns[i].type + ")");
		}
	}
	// Index 0 may be dropped, so the comma depends on this flag and not on i. At least one atom is
	// left, since dropping one takes a view mention and those are kept.
	bool first = true;
	for (size_t i = 0; i < rule.atoms.size(); i++) {
		if (dropped.count(static_cast<int>(i))) {
			continue;
		}
		std::string table = rule.atoms[i].table;
		std::string source = table;
		if (static_cast<int>(i) == mention) {
			source = request.delta;
		} else {
			auto read = request.reads.find(table);
			if (read != request.reads.end()) {
				source = read->second;
			}
		}
		sql += (first ? "" : ", ") + Identifier(source) + " AS " + Alias(static_cast<int>(i));
		first = false;
	}
	for (const Equality &equality : rule.equalities) {
		conditions.push_back(OperandSql(equality.left) + " = " + OperandSql(equality.right));
	}
	for (const Condition &condition : rule.conditions) {
		conditions.push_back(ConditionSql(condition));
	}
	for (size_t i = 0; i < conditions.size(); i++) {
		sql += (i ? " AND " : " WHERE ") + conditions[i];
	}
	return sql;
}

} // namespace

std::vector<std::string> RuleSelects(const View &view, const RuleSqlRequest &request) {
	std::vector<std::string> selects;
	if (view.semiring != Semiring::Boolean) {
		throw ViewError("view '" + view.name + "' weighs its rows under the " + SemiringName(view.semiring) +
		                " semiring; only the rules of a Boolean view are written as SQL");
	}
	std::vector<ParsedRule> rules;
	for (const std::string &text : view.rules) {
		rules.push_back(ParseRuleSql(text));
	}
	std::vector<std::optional<Source>> drawn;
	if (request.rows_derived && !request.head) {
		for (const ParsedRule &rule : rules) {
			if (rule.outputs.size() != view.columns.size()) {
				throw ViewError("a rule of view '" + view.name + "' returns " + std::to_string(rule.outputs.size()) +
				                " columns, the view has " + std::to_string(view.columns.size()));
			}
		}
		drawn = DrawnColumns(view, rules);
	}
	auto select = [&](const ParsedRule &rule, int mention) {
		if (drawn.empty()) {
			return Select(view, rule, request, mention);
		}
		// A mention reading the delta of the view itself reads rows the rules derived too.
		bool mention_is_view = mention >= 0 && rule.atoms[mention].table == Lower(view.name);
		std::set<int> dropped;
		ParsedRule lean = WithoutDrawnChecks(view, rule, mention, mention_is_view, drawn, dropped);
		return Select(view, lean, request, mention, dropped);
	};
	for (size_t r = 0; r < rules.size(); r++) {
		if (request.only_rule && *request.only_rule != r) {
			continue;
		}
		const ParsedRule &rule = rules[r];
		if (!request.changed) {
			selects.push_back(select(rule, -1));
			continue;
		}
		// A rule joining the changed table to itself gives two SELECTs, one with t0 on the delta
		// and one with t1. The comparison is exact, so changed has to be lower-cased like the
		// atoms' names.
		for (size_t i = 0; i < rule.atoms.size(); i++) {
			if (rule.atoms[i].table == *request.changed) {
				selects.push_back(select(rule, static_cast<int>(i)));
			}
		}
	}
	return selects;
}

// Tries the atoms in turn as the edge table E and returns the read for the first that fits. For
// SELECT e.src, e.dst FROM edge e JOIN node n ON e.src = n.id, E is atom 0, node tests the source
// end, and the result reads edge into "s" and "t" and node's id into "a".
std::optional<ClosureEdgesRead> ClosureEdgesOf(const View &view, size_t base_rule) {
	ParsedRule rule = ParseRuleSql(view.rules.at(base_rule));
	if (!rule.conditions.empty() || rule.outputs.size() != 2 || rule.atoms.empty() || rule.atoms.size() > 3) {
		return std::nullopt;
	}
	for (const Operand &output : rule.outputs) {
		if (output.table < 0) {
			return std::nullopt;
		}
	}
	int atoms = static_cast<int>(rule.atoms.size());
	for (int edges = 0; edges < atoms; edges++) {
		// Per tested table: the column of E it is equated with, and its own column.
		std::map<int, std::pair<std::string, std::string>> tests;
		bool fits = true;
		for (const Equality &equality : rule.equalities) {
			const Operand &l = equality.left, &r = equality.right;
			// Refuses constants, and equalities that lie wholly inside E or wholly outside it: a
			// test has to tie one other table to E.
			if (l.table < 0 || r.table < 0 || (l.table == edges) == (r.table == edges)) {
				fits = false;
				break;
			}
			const Operand &own = l.table == edges ? l : r;
			const Operand &other = l.table == edges ? r : l;
			fits = tests.emplace(other.table, std::make_pair(Lower(own.column), other.column)).second;
			if (!fits) {
				break;
			}
		}
		// Every table but E tested, once.
		if (!fits || static_cast<int>(tests.size()) != atoms - 1) {
			continue;
		}
		// The ends: E's column each output is (or is equated with), and the table testing it.
		std::string ends[2];
		int tested[2] = {-1, -1};
		for (size_t i = 0; i < 2 && fits; i++) {
			const Operand &output = rule.outputs[i];
			if (output.table == edges) {
				ends[i] = Lower(output.column);
			} else {
				const auto &test = tests.at(output.table);
				fits = Lower(test.second) == Lower(output.column);
				ends[i] = test.first;
			}
		}
		if (!fits || ends[0] == ends[1]) {
			continue;
		}
		for (const auto &test : tests) {
			// 2 marks a test on a column of E that is neither end. That, or a second table testing
			// the same end, is not the shape read here.
			size_t end = test.second.first == ends[0] ? 0 : test.second.first == ends[1] ? 1 : 2;
			if (end == 2 || tested[end] >= 0) {
				fits = false;
				break;
			}
			tested[end] = test.first;
		}
		if (!fits) {
			continue;
		}
		ClosureEdgesRead read;
		read.source_tested = tested[0] >= 0;
		read.target_tested = tested[1] >= 0;
		read.target_as_source = read.source_tested && read.target_tested &&
		                        rule.atoms[tested[0]].table == rule.atoms[tested[1]].table &&
		                        Lower(tests.at(tested[0]).second) == Lower(tests.at(tested[1]).second);
		std::string e = Alias(edges);
		// A column that another part fills is a plain NULL here, so that it takes that part's type as
		// it is (the reader asks for every column to be of one type: no test by a cast); one that no
		// part fills is NULL of the source end's type.
		std::string none = "CASE WHEN false THEN " + e + "." + Identifier(ends[0]) + " END";
		bool a_filled = read.source_tested, b_filled = read.target_tested && !read.target_as_source;
		// UNION ALL matches columns by position and takes names from the first part, so the later
		// parts give bare values in the order a, s, t, b.
		read.sql = "SELECT " + (a_filled ? std::string("NULL") : none) + " AS \"a\", " + e + "." +
		           Identifier(ends[0]) + " AS \"s\", " + e + "." + Identifier(ends[1]) + " AS \"t\", " +
		           (b_filled ? std::string("NULL") : none) + " AS \"b\" FROM " + Identifier(rule.atoms[edges].table) +
		           " AS " + e;
		if (read.source_tested) {
			int atom = tested[0];
			read.sql += " UNION ALL SELECT " + Alias(atom) + "." + Identifier(tests.at(atom).second) +
			            ", NULL, NULL, NULL FROM " + Identifier(rule.atoms[atom].table) + " AS " + Alias(atom);
		}
		if (read.target_tested && !read.target_as_source) {
			int atom = tested[1];
			read.sql += " UNION ALL SELECT NULL, NULL, NULL, " + Alias(atom) + "." + Identifier(tests.at(atom).second) +
			            " FROM " + Identifier(rule.atoms[atom].table) + " AS " + Alias(atom);
		}
		return read;
	}
	return std::nullopt;
}

} // namespace ivm
} // namespace vesk
