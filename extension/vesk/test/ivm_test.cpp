// Incremental views without DuckDB: the names a rule reads, column lists, value spellings, the
// rule reader's shapes and the rules written back as SQL.
#include "ivm/ivm_closure.hpp"
#include "ivm/ivm_compact.hpp"
#include "ivm/ivm_rule.hpp"
#include "ivm/ivm_sql.hpp"
#include "ivm/ivm_views.hpp"
#include "test_check.hpp"

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace vesk::ivm;

namespace {

std::string Refusal(const std::string &sql) {
	try {
		ParseRuleSql(sql);
	} catch (const ViewError &e) {
		return e.what();
	}
	return "";
}

// The view's rows as "key=payload" texts, in key order.
std::vector<std::string> Dump(const ViewRegistry &views, const std::string &name) {
	std::vector<std::string> out;
	for (const auto &row : views.Rows(name)) {
		std::string text;
		for (const auto &value : row.first) {
			text += (value ? *value : std::string("NULL")) + ",";
		}
		out.push_back(text + row.second);
	}
	return out;
}

void WeightedViews() {
	using Names = std::vector<std::string>;
	ViewRegistry views;
	ViewStore::ColumnSource columns = [](const std::string &table) {
		if (table == "road") {
			return std::vector<Column> {{"src", "BIGINT"}, {"dst", "BIGINT"}, {"note", "VARCHAR"}};
		}
		return std::vector<Column> {};
	};
	views.Create("dist", "\"id\" BIGINT", "SELECT e.\"dst\" FROM \"dist\" AS p1 JOIN \"road\" AS e ON e.\"src\" = p1.\"id\"",
	             "tropical", true);
	auto road = [&](int op, const char *src, const char *dst, const char *w) {
		return views.Propagate("dist", "road", op, Row {std::string(src), std::string(dst), std::string("n")},
		                       std::string(w), columns);
	};
	// A seed, then roads: inserts relax from the new row; a cheaper way lowers a value.
	CHECK(views.Propagate("dist", "dist", 1, Row {std::string("1")}, std::string("0"), columns) == 1);
	CHECK(road(1, "1", "2", "4") == 1);
	CHECK(road(1, "2", "3", "1") == 1);
	CHECK(road(1, "3", "2", "1") == 0); // round the cycle: nothing cheaper
	CHECK(road(1, "1", "3", "1") == 4); // 3 and then 2 get cheaper: each row out and in
	CHECK(Dump(views, "dist") == (Names {"1,0", "2,2", "3,1"}));
	// A delete evaluates the view again: cut off from the seed, the cycle 2 <-> 3 keeps nothing.
	road(-1, "1", "3", "1");
	road(-1, "1", "2", "4");
	CHECK(Dump(views, "dist") == (Names {"1,0"}));
	// A lower seed relaxes too; a raised one evaluates again.
	road(1, "1", "2", "4");
	views.Propagate("dist", "dist", 1, Row {std::string("2")}, std::string("1"), columns);
	CHECK(Dump(views, "dist") == (Names {"1,0", "2,1", "3,2"}));
	views.Propagate("dist", "dist", 1, Row {std::string("2")}, std::string("9"), columns);
	CHECK(Dump(views, "dist") == (Names {"1,0", "2,4", "3,5"}));
	// The note is no column a rule reads; a reset empties the view and keeps the definition.
	CHECK(views.ColumnsRead("dist", "ROAD") == (Names {"src", "dst"}));
	views.Reset("dist");
	CHECK(Dump(views, "dist").empty() && views.Names() == (Names {"dist"}));

	// Sum-times: an insert is carried from the rows as they stand (a new road changes the keys it
	// feeds and what they feed), a delete evaluates again from the seeds in semi-naive rounds.
	views.Create("paths", "\"id\" BIGINT",
	             "SELECT e.\"dst\" FROM \"paths\" AS p1 JOIN \"road\" AS e ON e.\"src\" = p1.\"id\"", "real", true);
	auto path = [&](int op, const char *src, const char *dst, const char *w) {
		return views.Propagate("paths", "road", op, Row {std::string(src), std::string(dst), std::string("n")},
		                       std::string(w), columns);
	};
	CHECK(views.Propagate("paths", "paths", 1, Row {std::string("1")}, std::string("1"), columns) == 1);
	CHECK(path(1, "2", "3", "3") == 0); // 2 is not reached yet
	CHECK(path(1, "1", "2", "2") == 2); // 2 and, through it, 3 come in
	CHECK(path(1, "1", "3", "0.5") == 2); // 3 by a second way: out and in again
	CHECK(Dump(views, "paths") == (Names {"1,1", "2,2", "3,6.5"}));
	CHECK(views.Propagate("paths", "paths", 1, Row {std::string("2")}, std::string("1"), columns) == 4);
	CHECK(Dump(views, "paths") == (Names {"1,1", "2,3", "3,9.5"}));
	CHECK(path(-1, "1", "2", "2") == 4);
	CHECK(Dump(views, "paths") == (Names {"1,1", "2,1", "3,3.5"}));
	CHECK(views.Propagate("paths", "paths", -1, Row {std::string("2")}, std::string("1"), columns) == 3);
	CHECK(Dump(views, "paths") == (Names {"1,1", "3,0.5"}));
	// A cycle never settles: refused, the rows and the copy as they were.
	path(1, "1", "2", "2");
	bool refused = false;
	try {
		path(1, "3", "1", "2");
	} catch (const ViewError &) {
		refused = true;
	}
	CHECK(refused && Dump(views, "paths") == (Names {"1,1", "2,2", "3,6.5"}));
}

// The rules of a view written back as SQL: one SELECT per mention of the changed table, names and
// constants quoted (a quote inside doubled), the head joined on every output.
void RulesAsSql() {
	using Names = std::vector<std::string>;
	ViewRegistry views;
	views.Create("reach", "\"src\" BIGINT, \"dst\" BIGINT",
	             "SELECT p.\"src\", e.\"dst\" FROM \"reach\" AS p JOIN \"e\"\"dge\" AS e ON e.\"src\" = p.\"dst\"",
	             "boolean", true);
	views.AddRule("reach", "SELECT e.src, 'it''s' FROM \"e\"\"dge\" AS e WHERE e.kind = 'a''b'");
	View view = views.Get("reach");
	RuleSqlRequest all;
	all.reads["reach"] = "held";
	CHECK(RuleSelects(view, all) ==
	      (Names {"SELECT CAST(t0.\"src\" AS BIGINT) AS \"src\", CAST(t1.\"dst\" AS BIGINT) AS \"dst\" FROM \"held\" AS t0, "
	              "\"e\"\"dge\" AS t1 WHERE t1.\"src\" = t0.\"dst\"",
	              "SELECT CAST(t0.\"src\" AS BIGINT) AS \"src\", CAST('it''s' AS BIGINT) AS \"dst\" FROM \"e\"\"dge\" AS t0 "
	              "WHERE t0.\"kind\" = 'a''b'"}));
	RuleSqlRequest delta;
	delta.changed = "e\"dge";
	delta.delta = "new";
	delta.head = "h\"x";
	Names selects = RuleSelects(view, delta);
	CHECK(selects.size() == 2 && selects[0].find("FROM \"h\"\"x\" AS h, \"reach\" AS t0, \"new\" AS t1 WHERE "
	                                            "h.\"src\" IS NOT DISTINCT FROM CAST(t0.\"src\" AS BIGINT) AND "
	                                            "h.\"dst\" IS NOT DISTINCT FROM CAST(t1.\"dst\" AS BIGINT)") !=
	                                  std::string::npos);
	RuleSqlRequest self;
	self.changed = "reach";
	self.delta = "step";
	CHECK(RuleSelects(view, self).size() == 1);
	views.Create("dist", "\"id\" BIGINT", "SELECT e.dst FROM dist AS p JOIN road AS e ON e.src = p.id", "tropical",
	             true);
	bool refused = false;
	try {
		RuleSelects(views.Get("dist"), all);
	} catch (const ViewError &e) {
		refused = std::string(e.what()).find("only the rules of a Boolean view") != std::string::npos;
	}
	CHECK(refused);
}

// With the view's rows known to be derivations, an entity table joined only to check an end that a
// mention of the view holds is left out, where every rule draws that end from that table; an end
// drawn from elsewhere (a constant, another table) keeps its check.
void RulesAsSqlWithoutDrawnChecks() {
	const std::string step = "SELECT x.id, y.id FROM node AS x, node AS a, node AS b, node AS y, parent AS p, sg AS s, "
	                         "parent AS q WHERE p.src = x.id AND p.dst = a.id AND s.a = a.id AND s.b = b.id AND "
	                         "q.src = y.id AND q.dst = b.id";
	struct Case {
		const char *name;
		std::string base;
		size_t nodes_left;
	};
	for (const Case &c : std::vector<Case> {
	         {"both ends drawn from node", "SELECT x.id, y.id FROM node AS x, node AS y, parent AS p WHERE p.src = x.id "
	                                       "AND p.dst = y.id", 2},
	         {"an end a constant", "SELECT x.id, '7' FROM node AS x", 3},
	         {"an end from another table", "SELECT x.id, k.id FROM node AS x, kin AS k WHERE k.id = x.id", 3}}) {
		ViewRegistry views;
		views.Create("sg", "\"a\" BIGINT, \"b\" BIGINT", step, "boolean", true);
		views.AddRule("sg", c.base);
		RuleSqlRequest request;
		request.changed = "sg";
		request.delta = "d";
		request.rows_derived = true;
		auto selects = RuleSelects(views.Get("sg"), request);
		size_t nodes = 0;
		for (size_t at = selects[0].find("\"node\" AS"); at != std::string::npos;
		     at = selects[0].find("\"node\" AS", at + 1)) {
			nodes++;
		}
		CHECK(selects.size() == 1 && nodes == c.nodes_left);
		if (c.nodes_left == 2) {
			CHECK(selects[0].find("t5.\"a\" IS NOT NULL") != std::string::npos &&
			      selects[0].find("t4.\"dst\" = t5.\"a\"") != std::string::npos);
		}
		request.rows_derived = false;
		CHECK(RuleSelects(views.Get("sg"), request)[0].find("\"node\" AS t1") != std::string::npos);
	}
}

// Which views are the transitive closure of their base rule: the three spellings of the recursion,
// the node tables the compiled rules join on either end, and shapes that only look alike.
void ClosureShapes() {
	const std::string node_edge = "SELECT a.id, b.id FROM node AS a, node AS b, edge AS e WHERE e.s = a.id AND e.d = b.id";
	struct Case {
		const char *name;
		std::string base;
		std::string recursive;
		bool closure;
	};
	std::vector<Case> cases = {
	    {"right-linear", "SELECT e.s, e.d FROM edge AS e", "SELECT v.src, e.d FROM v, edge AS e WHERE e.s = v.dst", true},
	    {"left-linear", "SELECT e.s, e.d FROM edge AS e", "SELECT e.s, v.dst FROM edge AS e JOIN v ON v.src = e.d", true},
	    {"doubly", "SELECT e.s, e.d FROM edge AS e", "SELECT p.src, q.dst FROM v AS p, v AS q WHERE p.dst = q.src", true},
	    {"node tables", node_edge,
	     "SELECT a.id, c.id FROM node AS a, node AS b, node AS c, v AS p, edge AS e "
	     "WHERE p.src = a.id AND p.dst = b.id AND e.s = b.id AND e.d = c.id",
	     true},
	    {"doubly with node tables", node_edge,
	     "SELECT a.id, c.id FROM node AS a, node AS b, node AS c, v AS p, v AS q "
	     "WHERE p.src = a.id AND p.dst = b.id AND q.src = b.id AND q.dst = c.id",
	     true},
	    {"constant on both", "SELECT e.s, e.d FROM edge AS e WHERE e.kind = 'k'",
	     "SELECT v.src, e.d FROM v, edge AS e WHERE e.s = v.dst AND e.kind = 'k'", true},
	    {"other constant", "SELECT e.s, e.d FROM edge AS e WHERE e.kind = 'k'",
	     "SELECT v.src, e.d FROM v, edge AS e WHERE e.s = v.dst AND e.kind = 'j'", false},
	    {"other table", "SELECT e.s, e.d FROM edge AS e", "SELECT v.src, f.d FROM v, other AS f WHERE f.s = v.dst", false},
	    {"reversed step", "SELECT e.s, e.d FROM edge AS e", "SELECT v.src, e.s FROM v, edge AS e WHERE e.d = v.dst",
	     false},
	    {"source pinned", "SELECT e.s, e.d FROM edge AS e",
	     "SELECT v.src, e.d FROM v, edge AS e WHERE e.s = v.dst AND v.src = 1", false},
	    {"filter the base lacks", "SELECT e.s, e.d FROM edge AS e",
	     "SELECT v.src, e.d FROM v, edge AS e, node AS n WHERE e.s = v.dst AND n.id = v.src", false},
	    {"step reads the source", "SELECT e.s, e.d FROM edge AS e",
	     "SELECT v.src, e.d FROM v, edge AS e WHERE e.s = v.dst AND e.kind = v.src", false},
	    {"same end twice", "SELECT e.s, e.d FROM edge AS e", "SELECT v.src, v.src FROM v, edge AS e WHERE e.s = v.dst",
	     false},
	    {"two steps", "SELECT e.s, e.d FROM edge AS e",
	     "SELECT v.src, f.d FROM v, edge AS e, edge AS f WHERE e.s = v.dst AND f.s = e.d", false},
	};
	for (const Case &c : cases) {
		ViewRegistry views;
		views.Create("v", "src BIGINT, dst BIGINT", c.recursive, "boolean", true);
		views.AddRule("v", c.base);
		auto base = ClosureBaseRule(views.Get("v"));
		if (base.has_value() != c.closure || (base && *base != 1)) {
			std::fprintf(stderr, "closure shape case '%s'\n", c.name);
		}
		CHECK(base.has_value() == c.closure && (!base || *base == 1));
	}
	// A second base rule, or a weighted view, is no closure of one rule.
	ViewRegistry views;
	views.Create("v", "src BIGINT, dst BIGINT", cases[0].recursive, "boolean", true);
	views.AddRule("v", cases[0].base);
	views.AddRule("v", "SELECT f.s, f.d FROM other AS f");
	CHECK(!ClosureBaseRule(views.Get("v")));
}

// A Boolean view's compact relation against a std::set of the same rows: random inserts and
// erases over a few values (so rows, erased places and hash slots are reused), the index on each
// column against a filter of the set, and the noted changes against the difference of two sets.
void CompactRows() {
	std::mt19937 random(41);
	CompactRelation relation(2);
	std::set<std::vector<ValueId>> oracle;
	std::set<std::vector<ValueId>> noted_from;
	bool recording = false;
	for (int step = 0; step < 200000; step++) {
		// Values 0 (NULL) to 600: up to 361,201 rows, past several blocks and rehashes.
		std::vector<ValueId> row {ValueId(random() % 601), ValueId(random() % 601)};
		if (random() % 3 == 0) {
			CHECK(relation.Erase(row.data()) == (oracle.erase(row) == 1));
		} else {
			CHECK(relation.Insert(row.data()) == oracle.insert(row).second);
		}
		if (step == 150000) {
			relation.RecordChanges();
			recording = true;
			noted_from = oracle;
		}
		if (step % 20000 == 0 || step == 199999) {
			CHECK(relation.Size() == oracle.size());
			for (size_t column = 0; column < 2; column++) {
				ValueId value = ValueId(random() % 600 + 1);
				std::multiset<std::vector<ValueId>> found, expected;
				relation.Lookup(column, value, [&](const ValueId *r) { found.insert({r[0], r[1]}); });
				for (const auto &r : oracle) {
					if (r[column] == value) {
						expected.insert(r);
					}
				}
				CHECK(found == (std::multiset<std::vector<ValueId>>(expected.begin(), expected.end())));
			}
			std::set<std::vector<ValueId>> held;
			relation.Rows().ForEach([&](uint32_t, const ValueId *r) { CHECK(held.insert({r[0], r[1]}).second); });
			CHECK(held == oracle);
		}
	}
	CHECK(recording);
	std::map<std::vector<ValueId>, int> expected;
	for (const auto &r : oracle) {
		if (!noted_from.count(r)) {
			expected[r] = 1;
		}
	}
	for (const auto &r : noted_from) {
		if (!oracle.count(r)) {
			expected[r] = -1;
		}
	}
	std::map<std::vector<ValueId>, int> taken;
	for (auto &change : relation.TakeChanges()) {
		taken[change.first] = change.second;
	}
	CHECK(taken == expected);
	CHECK(relation.ChangeCount() == 0);

	// Interned values keep one id each, and ranks order ids as their texts.
	ValuePool pool;
	ValueId b = pool.Intern("b"), a = pool.Intern("a"), long_text = pool.Intern(std::string(40, 'z'));
	CHECK(pool.Intern("b") == b && pool.Find("a") == a && pool.Find("c") == ValuePool::kAbsent);
	CHECK(pool.Text(long_text) == std::string(40, 'z'));
	std::vector<uint32_t> ranks = pool.Ranks();
	CHECK(ranks[kNullId] < ranks[a] && ranks[a] < ranks[b] && ranks[b] < ranks[long_text]);
}

// A copy of a table counts the rows each of its rows stands for: against a multiset, through
// erased places reused by other rows and the first twin coming after many rows.
void CountedRows() {
	std::mt19937 random(45);
	CompactRelation relation(2);
	std::map<std::vector<ValueId>, uint32_t> oracle;
	for (int step = 0; step < 100000; step++) {
		std::vector<ValueId> row {ValueId(random() % 200), ValueId(random() % 200)};
		if (random() % 2 == 0) {
			uint32_t at = relation.Find(row.data());
			CHECK((at != RowSet::kNone) == (oracle.count(row) == 1));
			if (at == RowSet::kNone) {
				continue;
			}
			bool last = relation.Release(at);
			CHECK(last == (oracle[row] == 1));
			if (last) {
				relation.EraseAt(at);
				oracle.erase(row);
			} else {
				oracle[row]--;
			}
		} else {
			auto held = relation.Hold(row.data());
			CHECK(held.second == (oracle.count(row) == 0));
			oracle[row]++;
			CHECK(relation.Holders(held.first) == oracle[row]);
		}
		if (step % 10000 == 0 || step == 99999) {
			CHECK(relation.Size() == oracle.size());
			relation.Rows().ForEach([&](uint32_t at, const ValueId *r) {
				std::vector<ValueId> held {r[0], r[1]};
				CHECK(relation.Holders(at) == oracle[held]);
			});
		}
	}
}

} // namespace

int main() {
	CompactRows();
	CountedRows();
	WeightedViews();
	RulesAsSql();
	RulesAsSqlWithoutDrawnChecks();
	ClosureShapes();
	using Names = std::vector<std::string>;
	// A string literal or a quoted name holding FROM is no table; a schema prefix is dropped; a
	// subquery's tables count; each table once.
	CHECK(TablesRead("SELECT 'from x' FROM main.\"Edge\" AS e JOIN \"a\"\"b\" ON TRUE") == (Names {"edge", "a\"b"}));
	CHECK(TablesRead("SELECT \"from\" FROM (SELECT * FROM t) AS s, t") == (Names {"t"}));
	CHECK(TableMentions("SELECT 1 FROM t AS a JOIN T AS b ON a.x = b.x") == (Names {"t", "t"}));

	// Types keep their parentheses; a comma inside them separates nothing.
	auto columns = ParseSchema("\"a\" DECIMAL(10, 2), b VARCHAR");
	CHECK(columns.size() == 2 && columns[0].name == "a" && columns[0].type == "DECIMAL(10, 2)" &&
	      columns[1].name == "b" && columns[1].type == "VARCHAR");

	struct Spelling {
		const char *type, *text, *canonical;
	};
	for (const Spelling &s : std::vector<Spelling> {{"BIGINT", " 07", "7"},
	                                                {"INTEGER", "-3.0", "-3"},
	                                                {"DOUBLE", "1.50", "1.5"},
	                                                {"DOUBLE", "-0", "0"},
	                                                {"DOUBLE", "0.10000000000000001", "0.1"},
	                                                {"BOOLEAN", "True", "true"},
	                                                {"BOOLEAN", "0", "false"},
	                                                {"VARCHAR", " x ", " x "}}) {
		CHECK(CanonicalValue(s.type, s.text) == s.canonical);
	}
	for (const Spelling &s : std::vector<Spelling> {{"BIGINT", "1.5", ""}, {"BIGINT", "", ""}, {"DOUBLE", "x", ""},
	                                                {"BOOLEAN", "maybe", ""}}) {
		bool refused = false;
		try {
			CanonicalValue(s.type, s.text);
		} catch (const ViewError &) {
			refused = true;
		}
		CHECK(refused);
	}

	// The joins and conditions a rule is read into.
	ParsedRule rule = ParseRuleSql("SELECT p1.\"src\", e.dst FROM \"reach\" AS p1 JOIN main.edge e ON e.src = p1.\"dst\" "
	                               "WHERE e.kind = 'road' AND 1 = p1.src;");
	CHECK(rule.atoms.size() == 2 && rule.atoms[1].table == "edge" && rule.atoms[1].alias == "e");
	CHECK(rule.equalities.size() == 3 && rule.equalities[1].right.table < 0 &&
	      rule.equalities[1].right.constant == "road" && rule.equalities[2].left.constant == "1");
	CHECK(rule.outputs.size() == 2 && rule.outputs[0].table == 0 && rule.outputs[1].column == "dst");
	CHECK(Refusal("SELECT a.x FROM t AS a GROUP BY a.x").find("unexpected 'GROUP'") != std::string::npos);
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE a.x = 'open").find("unterminated quote") != std::string::npos);
	// Conditions beyond equalities: the equalities ANDed at the top still join, the rest filter.
	struct Shape {
		const char *where;
		size_t equalities;
		std::vector<Condition::Kind> conditions;
	};
	using K = Condition::Kind;
	for (const Shape &shape : std::vector<Shape> {
	         {"(a.x = b.x)", 1, {}},
	         {"((a.x = b.x) AND (a.y = 'it''s (x)'))", 2, {}},
	         {"(a.x = b.x) AND (a.w < 5 OR a.t = 'y')", 1, {K::Or}},
	         {"a.w != 2 AND NOT (a.w IS NOT NULL) AND b.w IS NULL", 0, {K::Compare, K::Not, K::IsNull}},
	         {"NOT a.x = b.x OR a.w >= -1.5 AND a.w <= b.w", 0, {K::Or}},
	         {"a.t = 'x) OR (1=1' AND a.x = b.x", 2, {}},
	     }) {
		ParsedRule parsed = ParseRuleSql(std::string("SELECT a.x, b.x FROM t AS a, t AS b WHERE ") + shape.where);
		std::vector<Condition::Kind> kinds;
		for (const Condition &condition : parsed.conditions) {
			kinds.push_back(condition.kind);
		}
		CHECK(parsed.equalities.size() == shape.equalities && kinds == shape.conditions);
	}
	// AND binds tighter than OR, NOT tighter than AND; != reads as <>.
	ParsedRule mixed = ParseRuleSql("SELECT a.x FROM t AS a WHERE NOT a.x = 1 OR a.w >= -1.5 AND a.w != 3");
	CHECK(mixed.conditions.size() == 1 && mixed.conditions[0].operands.size() == 2 &&
	      mixed.conditions[0].operands[0].kind == K::Not && mixed.conditions[0].operands[1].kind == K::And &&
	      mixed.conditions[0].operands[1].operands[0].right.constant == "-1.5" &&
	      mixed.conditions[0].operands[1].operands[1].op == "<>");
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE (a.x = 1").find("expected ')'") != std::string::npos);
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE a.x = NULL").find("IS [NOT] NULL") != std::string::npos);
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE 1 < 2").find("must name a column") != std::string::npos);
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE a.x IN (1)").find("only comparisons") != std::string::npos);
	CHECK(Refusal("SELECT a.\"\" FROM t AS a").find("must not be empty") != std::string::npos);
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE " + std::string(100, '(') + "a.x = 1" + std::string(100, ')'))
	          .find("nested more than") != std::string::npos);
	CHECK(Refusal("SELECT count(a.x) FROM t AS a").find("expected from") != std::string::npos);
	CHECK(Refusal("SELECT a.x FROM t AS a WHERE a.x ~ 'y'").find("unsupported character '~'") != std::string::npos);
	return failures;
}
