// Incremental views without DuckDB: the names a rule reads, column lists, value spellings and the
// rule reader's shapes.
#include "ivm/ivm_rule.hpp"
#include "ivm/ivm_views.hpp"
#include "test_check.hpp"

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

} // namespace

int main() {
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
	CHECK(Refusal("SELECT count(a.x) FROM t AS a").find("unsupported character '('") != std::string::npos);
	return failures;
}
