// Unit tests of the wire-AST compiler: golden SQL per node shape on a small in-memory catalog,
// refusals, contradiction detection, the printed analysis of the scope stage, determinism and deep
// trees.
//
// Usage: compile_test [--dump]
// Prints one line per failure and a final "N passed, M failed"; exits non-zero on any failure.
// With --dump it prints "<case>\t<sql>" for every golden case instead (for running the SQL
// against a real database).
#include "compile/compiler.hpp"
#include "compile/compile_error.hpp"
#include "compile/compile_sessions.hpp"
#include "test_catalog.hpp"
#include "test_report.hpp"

#include <cctype>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace vesk::compile;

namespace {

// A QUERY node from its sections' children.
std::string Q(const std::string &projections, const std::string &filters, const std::string &group_by,
              const std::string &from, const std::string &extra = "") {
	// Children follow one another without separators inside their section. What is passed as extra
	// lands after section 15 but still inside the query node, which is where the cases put a
	// section 16 with limits and sort keys. Section 15 stays empty here, so a case with a CTE, or
	// with the word rollup in section 12, writes its text out by hand. Q("[1,name,p]", "", "", P)
	// gives [9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]].
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,," + group_by + "][13,,," + from + "][15,,,]" +
	       extra + "]";
}

// A variable node: its name becomes the alias in the SQL and its value is the concept, so in a
// FROM section this is "person" AS "p". The same text also serves as an expression, in the case
// that projects a whole concept and gets one output column per declared property.
const std::string P = "[0,p,Person]";
// What a projection of p's name compiles to, up to the end of FROM; the cases append their WHERE,
// QUALIFY, ORDER BY or LIMIT to it. It fits a case that lists more variables only when the others
// leave the outer FROM, as o does in the count cases by moving into a subquery.
const std::string kSelPerson = "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\"";

// The whole SQL text is compared, so a changed bracket, alias or join order fails a case even
// where the database would give the same answer. Generated names are part of the text as well:
// __vesk_jt_1 is numbered from 1 in each compile, and a case with two bridges also fixes which of
// them is numbered first. After a change to the SQL that the compiler writes, the cases that
// differ have to be judged one by one.
struct Golden {
	// Names the case in a failure and is the field before the tab in the dump, so a tab or a line
	// break in it would spoil the dump's layout of one line per case.
	const char *name;
	// Bytes that belong to the wire syntax have to be percent-encoded inside a field, such as %2C
	// for a comma and %5B for a bracket. Others may stay plain: the tables hold both "IS NOT NULL"
	// and "IS%20NOT%20NULL". The byte %01 separates the parts of a bridge row's name, so
	// jt_p%01friends%01f is the bridge row that leads from p by friends to f.
	std::string wire;
	// Output names follow a rule that the cases fix. Two reads of a member called name, on p and
	// on c, would collide, so the alias goes in front and they become p_name and c_name. A member
	// that occurs once keeps the name used in the query even if its column is called otherwise:
	// customer is read from customer_id and comes out as customer. A computed expression without a
	// node 7 around it is called val, and several columns of one query may share that name.
	std::string sql;
};

// Cases for counts come in groups that differ in one detail. A count of Line, which has a primary
// key, is count(*) while the rows cannot repeat a line: over its table alone, or beside a Depot
// reached by l's foreign key, where the primary key of Depot allows one match at most. Beside an
// Order, which has no primary key, one line may meet several rows, so the count becomes
// count(DISTINCT (order_id, line_no)). The vector is built anew on each call.
std::vector<Golden> GoldenCases() {
	// Counts the orders o whose customer is the outer p, by a filter in the aggregate's own
	// section 11. Three cases compare it with zero, and none keeps a count in its SQL, since the
	// question is whether such a row exists. As the whole filter, != 0 becomes p.id IN (SELECT
	// o.customer_id ...); beside vip under a disjunction it becomes EXISTS; == 0 becomes NOT
	// EXISTS. A case further on adds a condition that reads p's age, and there IN gives way to
	// EXISTS too.
	const std::string count_orders_of_p =
	    "[6,count,,[0,o,Order][11,,,[2,%3D,,[1,customer,o][0,p,Person]]]]";
	// Aggregates over coarser groups than the query's are put together from the groups' results. A
	// sum is the sum of the groups' sums. An average is not the average of averages: for ages 10
	// and 20 in one group and 60 in another that would be (15 + 60) / 2 = 37.5, while the SQL
	// divides the sums by the counts, 90 / 3 = 30. NULLIF turns a count of 0 into NULL, so a
	// partition without values gives NULL. A median cannot be combined like that, so the values
	// themselves are gathered into a list.
	return {
	    {"property read and comparison", Q("[1,name,p][1,age,p]", "[2,%3E,,[1,age,p][5,,30]]", "", P),
	     "SELECT \"p\".\"name\" AS \"name\", \"p\".\"age\" AS \"age\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > "
	     "30)"},
	    {"equality spelled ==, arithmetic", Q("[7,next,,[2,%2B,,[1,age,p][5,,1]]]", "[2,%3D%3D,,[1,age,p][5,,7]]", "", P),
	     "SELECT (\"p\".\"age\" + 1) AS \"next\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" = 7)"},
	    {"colliding member names take the alias prefix",
	     Q("[1,name,p][1,name,c]", "[2,%3D,,[1,employer,p][0,c,Company]]", "", "[0,p,Person][0,c,Company]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" CROSS JOIN "
	     "\"company\" AS \"c\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\")"},
	    {"member alias over a declared column", Q("[7,mail,[1,email,p]]", "", "", P),
	     "SELECT \"p\".\"email_addr\" AS \"mail\" FROM \"person\" AS \"p\""},
	    {"FK navigation", Q("[1,name,c]", "", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	     "SELECT \"c\".\"name\" AS \"name\" FROM \"person\" AS \"p\" INNER JOIN \"company\" AS \"c\" ON \"c\".\"id\" = "
	     "\"p\".\"employer_id\""},
	    {"optional navigation is a LEFT JOIN, listed before its source",
	     Q("[1,name,p][1,name,c]", "", "", "[0,c,Company[1,employer,p][5,optional,true]][0,p,Person]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" LEFT JOIN "
	     "\"company\" AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\""},
	    {"FKT value read on a single-key target",
	     Q("[1,name,c][1,ceo,c]", "", "", "[0,c,Company]"),
	     "SELECT \"c\".\"name\" AS \"name\", (SELECT \"__vesk_t_1\".\"id\" FROM \"person\" AS \"__vesk_t_1\" WHERE \"__vesk_t_1\".\"ceo_of\" = \"c\".\"id\") AS \"ceo\" FROM \"company\" AS \"c\""},
	    {"FKT value read on a composite-key target is the target's identity text",
	     Q("[1,name,c][1,flagship,c]", "", "", "[0,c,Company]"),
	     "SELECT \"c\".\"name\" AS \"name\", (SELECT CONCAT_WS('_', replace(replace(CAST(\"__vesk_t_1\".\"sku\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), replace(replace(CAST(\"__vesk_t_1\".\"batch\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')) FROM \"item\" AS \"__vesk_t_1\" WHERE \"__vesk_t_1\".\"flagship_of\" = \"c\".\"id\") AS \"flagship\" FROM \"company\" AS \"c\""},
	    {"FKT navigation", Q("[1,name,x]", "", "", "[0,c,Company][0,x,Person[1,ceo,c]]"),
	     "SELECT \"x\".\"name\" AS \"name\" FROM \"company\" AS \"c\" INNER JOIN \"person\" AS \"x\" ON "
	     "\"x\".\"ceo_of\" = \"c\".\"id\""},
	    {"JT navigation and a property of the bridge row",
	     Q("[1,name,f][1,since,jt_p%01friends%01f]", "", "", "[0,p,Person][0,f,Person[1,friends,p]]"),
	     "SELECT \"f\".\"name\" AS \"name\", \"__vesk_jt_1\".\"since\" AS \"val\" FROM \"person\" AS \"p\" INNER JOIN "
	     "\"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" INNER JOIN \"person\" AS "
	     "\"f\" ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\""},
	    {"navigation through an indexed bridge, index fixed by a literal",
	     Q("[1,name,f][1,weight,jt_p%01friends%01f]", "", "", "[0,p,Person][0,f,Person[1,friends,p[5,,2024]]]"),
	     "SELECT \"f\".\"name\" AS \"name\", \"__vesk_jt_1\".\"weight\" AS \"val\" FROM \"person\" AS \"p\" INNER JOIN "
	     "\"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 "
	     "INNER JOIN \"person\" AS \"f\" ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\""},
	    {"navigation through an indexed bridge, index read by a value variable",
	     Q("[1,name,f][0,y,Primitive]", "[2,%3E,,[0,y,Primitive][5,,2000]]", "",
	       "[0,p,Person][0,f,Person[1,friends,p[0,y,Primitive]]]"),
	     "SELECT \"f\".\"name\" AS \"name\", \"__vesk_jt_1\".\"year\" AS \"y\" FROM \"person\" AS \"p\" INNER JOIN "
	     "\"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" INNER JOIN \"person\" AS \"f\" "
	     "ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\" WHERE (\"__vesk_jt_1\".\"year\" > 2000)"},
	    {"optional navigation through an indexed bridge",
	     Q("[1,name,p][1,name,f]", "", "", "[0,p,Person][0,f,Person[1,friends,p[5,,2024]][5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"f\".\"name\" AS \"f_name\" FROM \"person\" AS \"p\" LEFT JOIN "
	     "\"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 "
	     "LEFT JOIN \"person\" AS \"f\" ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\""},
	    {"column of a nested query held in a CTE",
	     "[9,,,[10,,,[1,name,p][7,n,,[1,col_1,query_3]]][11,,,[2,%3D,,[1,employer,p][1,col_0,query_3]]][12,,,][13,,,"
	     "[0,p,Person]][15,,,[5,query_3,SELECT%201%20AS%20col_0%2C%202%20AS%20col_1]]]",
	     "WITH \"query_3\" AS (SELECT 1 AS col_0, 2 AS col_1) SELECT \"p\".\"name\" AS \"name\", \"query_3\".\"col_1\" AS \"n\" FROM \"person\" AS \"p\" CROSS JOIN \"query_3\" AS \"query_3\" WHERE (\"p\".\"employer_id\" = \"query_3\".\"col_0\")"},
	    {"column of a nested query held in a CTE, read only inside an aggregate",
	     "[9,,,[10,,,[1,name,p][7,m,,[6,max,,[1,col_1,query_3][11,,,[2,%3D,,[1,col_0,query_3][1,id,p]]]]]][11,,,]"
	     "[12,,,][13,,,[0,p,Person]][15,,,[5,query_3,SELECT%201%20AS%20col_0%2C%202%20AS%20col_1]]]",
	     "WITH \"query_3\" AS (SELECT 1 AS col_0, 2 AS col_1) SELECT \"p\".\"name\" AS \"name\", (SELECT max(\"query_3\".\"col_1\") FROM \"query_3\" AS \"query_3\" WHERE (\"query_3\".\"col_0\" = \"p\".\"id\")) AS \"m\" FROM \"person\" AS \"p\""},
	    {"column of a nested query registered as a query-result concept",
	     Q("[1,name,p]", "[2,%3D,,[1,id,p][1,col_0,Sub]]", "", P, ""),
	     "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" CROSS JOIN \"q1\" AS \"Sub\" WHERE (\"p\".\"id\" = \"Sub\".\"col_0\")"},
	    {"entity creation compared with a variable is its identity",
	     Q("[1,name,p]", "[2,%3D,,[0,p,Person][25,Person,,[7,name,,[5,,%27x%27]][7,id,,[5,,3]]]]", "", P), "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"id\" = 3)"},
	    {"entity creation of a composite identity",
	     Q("[1,price,i]", "[2,%3D,,[0,i,Item][25,Item,,[7,batch,,[5,,2]][7,sku,,[5,,%27a_1%27]]]]", "", "[0,i,Item]"),
	     "SELECT \"i\".\"price\" AS \"price\" FROM \"item\" AS \"i\" WHERE (CONCAT_WS('_', replace(replace(CAST(\"i\".\"sku\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), replace(replace(CAST(\"i\".\"batch\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')) = CONCAT_WS('_', replace(replace(CAST('a_1' AS VARCHAR), '\\', '\\\\'), '_', '\\_'), replace(replace(CAST(2 AS VARCHAR), '\\', '\\\\'), '_', '\\_')))"},
	    {"entity creation projected, its key read from a relationship",
	     Q("[1,name,p][25,Company,,[7,id,,[1,employer,p]]]", "", "", P), "SELECT \"p\".\"name\" AS \"name\", \"p\".\"employer_id\" AS \"val\" FROM \"person\" AS \"p\""},
	    {"qualified bridge end", Q("[1,name,h]", "", "", "[0,a,Asset][0,h,Person[1,holder,a]]"),
	     "SELECT \"h\".\"name\" AS \"name\" FROM \"asset\" AS \"a\" INNER JOIN \"holding\" AS \"__vesk_jt_1\" ON "
	     "\"__vesk_jt_1\".\"asset\" = \"a\".\"id\" INNER JOIN \"person\" AS \"h\" ON \"__vesk_jt_1\".\"holder\" = "
	     "concat('Person:', \"h\".\"id\")"},
	    {"relationship call through a bridge is a join",
	     Q("[1,name,a][1,name,b]", "[14,friends,a,[5,,b]]", "", "[0,a,Person][0,b,Person]"),
	     "SELECT \"a\".\"name\" AS \"a_name\", \"b\".\"name\" AS \"b_name\" FROM \"person\" AS \"a\" CROSS JOIN "
	     "\"person\" AS \"b\" INNER JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = "
	     "\"a\".\"id\" AND \"__vesk_jt_1\".\"friend_id\" = \"b\".\"id\""},
	    {"optional relationship call joins the bridge LEFT",
	     Q("[1,name,a][1,name,b]", "[14,friends,a,[5,,b][5,optional,true]]", "", "[0,a,Person][0,b,Person]"),
	     "SELECT \"a\".\"name\" AS \"a_name\", \"b\".\"name\" AS \"b_name\" FROM \"person\" AS \"a\" LEFT "
	     "JOIN (\"friendship\" AS \"__vesk_jt_1\" INNER JOIN \"person\" AS \"b\" ON "
	     "\"__vesk_jt_1\".\"friend_id\" = \"b\".\"id\") ON \"__vesk_jt_1\".\"person_id\" = \"a\".\"id\""},
	    {"optional call to an optional target: both joins LEFT",
	     Q("[1,name,a][1,name,b]", "[14,friends,a,[5,,b][5,optional,true]]", "", "[0,a,Person][0,b,Person[5,optional,true]]"),
	     "SELECT \"a\".\"name\" AS \"a_name\", \"b\".\"name\" AS \"b_name\" FROM \"person\" AS \"a\" LEFT "
	     "JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"a\".\"id\" LEFT JOIN "
	     "\"person\" AS \"b\" ON \"__vesk_jt_1\".\"friend_id\" = \"b\".\"id\""},
	    {"optional call, target listed first",
	     Q("[1,name,a][1,name,b]", "[14,friends,a,[5,,b][5,optional,true]]", "", "[0,b,Person[5,optional,true]][0,a,Person]"),
	     "SELECT \"a\".\"name\" AS \"a_name\", \"b\".\"name\" AS \"b_name\" FROM \"person\" AS \"a\" LEFT "
	     "JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"a\".\"id\" LEFT JOIN "
	     "\"person\" AS \"b\" ON \"__vesk_jt_1\".\"friend_id\" = \"b\".\"id\""},
	    {"optional FK call is a LEFT JOIN of the target",
	     Q("[1,name,p][1,name,c]", "[14,employer,p,[5,,c][5,optional,true]]", "", "[0,p,Person][0,c,Company[5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" LEFT "
	     "JOIN \"company\" AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\""},
	    {"optional FK call, target not optional",
	     Q("[1,name,p][1,name,c]", "[14,employer,p,[5,,c][5,optional,true]]", "", "[0,p,Person][0,c,Company]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" LEFT "
	     "JOIN \"company\" AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\""},
	    {"optional FKT call",
	     Q("[1,name,c][1,name,x]", "[14,ceo,c,[5,,x][5,optional,true]]", "", "[0,c,Company][0,x,Person[5,optional,true]]"),
	     "SELECT \"c\".\"name\" AS \"c_name\", \"x\".\"name\" AS \"x_name\" FROM \"company\" AS \"c\" LEFT "
	     "JOIN \"person\" AS \"x\" ON \"x\".\"ceo_of\" = \"c\".\"id\""},
	    {"optional FK call, only the source optional: read backwards",
	     Q("[1,name,c][1,name,p]", "[14,employer,p,[5,,c][5,optional,true]]", "", "[0,c,Company][0,p,Person[5,optional,true]]"),
	     "SELECT \"c\".\"name\" AS \"c_name\", \"p\".\"name\" AS \"p_name\" FROM \"company\" AS \"c\" LEFT "
	     "JOIN \"person\" AS \"p\" ON \"p\".\"employer_id\" = \"c\".\"id\""},
	    {"optional bridge call read backwards, qualified end",
	     Q("[1,name,h][1,id,a]", "[14,holder,a,[5,,h][5,optional,true]]", "", "[0,a,Asset[5,optional,true]][0,h,Person]"),
	     "SELECT \"h\".\"name\" AS \"name\", \"a\".\"id\" AS \"id\" FROM \"person\" AS \"h\" LEFT JOIN "
	     "\"holding\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"holder\" = concat('Person:', \"h\".\"id\") LEFT "
	     "JOIN \"asset\" AS \"a\" ON \"__vesk_jt_1\".\"asset\" = \"a\".\"id\""},
	    {"two optional calls with optional targets",
	     Q("[1,name,p][1,name,c][1,name,f]", "[3,,,[14,employer,p,[5,,c][5,optional,true]][14,friends,p,[5,,f][5,optional,true]]]", "",
	       "[0,p,Person][0,c,Company[5,optional,true]][0,f,Person[5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\", \"f\".\"name\" AS \"f_name\" "
	     "FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\" "
	     "LEFT JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" LEFT "
	     "JOIN \"person\" AS \"f\" ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\""},
	    {"optional call whose target is also joined by a required call",
	     Q("[1,name,a][1,name,b][1,name,c]", "[3,,,[14,friends,a,[5,,b][5,optional,true]][14,employer,b,[5,,c]]]", "",
	       "[0,a,Person][0,b,Person[5,optional,true]][0,c,Company]"),
	     "SELECT \"a\".\"name\" AS \"a_name\", \"b\".\"name\" AS \"b_name\", \"c\".\"name\" AS \"c_name\" "
	     "FROM \"person\" AS \"a\" LEFT JOIN \"friendship\" AS \"__vesk_jt_1\" ON "
	     "\"__vesk_jt_1\".\"person_id\" = \"a\".\"id\" LEFT JOIN \"person\" AS \"b\" ON "
	     "\"__vesk_jt_1\".\"friend_id\" = \"b\".\"id\" CROSS JOIN \"company\" AS \"c\" WHERE (\"c\".\"id\" = "
	     "\"b\".\"employer_id\")"},
	    {"optional call between variables that navigate to each other stays a call",
	     Q("[1,name,p][1,name,c]", "[14,employer,p,[5,,c][5,optional,true]]", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" INNER "
	     "JOIN \"company\" AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\""},
	    {"optional call whose target is read through its bridge row",
	     Q("[1,name,b][1,since,jt_a%01friends%01b]", "[14,friends,a,[5,,b][5,optional,true]]", "", "[0,a,Person][0,b,Person[5,optional,true]]"),
	     "SELECT \"b\".\"name\" AS \"name\", \"__vesk_jt_1\".\"since\" AS \"val\" FROM \"person\" AS \"a\" "
	     "LEFT JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"a\".\"id\" LEFT "
	     "JOIN \"person\" AS \"b\" ON \"__vesk_jt_1\".\"friend_id\" = \"b\".\"id\""},
	    {"relationship call through a foreign key",
	     Q("[1,name,p][1,name,c]", "[14,employer,p,[5,,c]]", "", "[0,p,Person][0,c,Company]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" CROSS JOIN "
	     "\"company\" AS \"c\" WHERE (\"c\".\"id\" = \"p\".\"employer_id\")"},
	    {"negated relationship call quantifies its own variable",
	     Q("[1,name,p]", "[6,NOT,,[14,friends,p,[5,,q]]]", "", "[0,p,Person][0,q,Person]"),
	     kSelPerson + " WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"q\" INNER JOIN \"friendship\" AS "
	                  "\"__vesk_jt_1\" ON \"__vesk_jt_1\".\"friend_id\" = \"q\".\"id\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\")"},
	    {"negated relationship call under OR keeps its own test",
	     Q("[1,name,p]", "[6,NOT,,[4,%7C,,[14,friends,p,[5,,q]][2,%3D,,[1,name,q][5,,%27x%27]]]]", "",
	       "[0,p,Person][0,q,Person]"),
	     kSelPerson + " WHERE NOT EXISTS (SELECT 1 FROM \"person\" AS \"q\" WHERE (EXISTS (SELECT 1 FROM "
	                  "\"friendship\" AS \"__vesk_jt_1\" WHERE \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND "
	                  "\"__vesk_jt_1\".\"friend_id\" = \"q\".\"id\") OR (\"q\".\"name\" = 'x')))"},
	    {"existence test through a bridge is a semi join on the bridge's end, a second link joined",
	     Q("[1,name,p]",
	       "[2,%21%3D,,[6,count,,[0,q,Person][11,,,[3,,,[14,friends,p,[5,,q]][14,friends,q,[5,,r]]]]][5,,0]]",
	       "", "[0,p,Person][0,q,Person][0,r,Person]"),
	     kSelPerson + " WHERE (\"p\".\"id\" IN (SELECT \"__vesk_jt_1\".\"person_id\" FROM \"person\" AS \"q\" CROSS "
	                  "JOIN \"person\" AS \"r\" INNER JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"friend_id\" = "
	                  "\"q\".\"id\" INNER JOIN \"friendship\" AS \"__vesk_jt_2\" ON \"__vesk_jt_2\".\"person_id\" = "
	                  "\"q\".\"id\" AND \"__vesk_jt_2\".\"friend_id\" = \"r\".\"id\"))"},
	    {"existence test through a bridge beside an own value joins the bridge inside EXISTS",
	     Q("[1,name,p]",
	       "[4,%7C,,[2,%21%3D,,[6,count,,[0,q,Person][11,,,[14,friends,p,[5,,q]]]][5,,0]][2,%3E,,[1,age,p][5,,30]]]",
	       "", "[0,p,Person][0,q,Person]"),
	     kSelPerson + " WHERE (EXISTS (SELECT 1 FROM \"person\" AS \"q\" INNER JOIN \"friendship\" AS \"__vesk_jt_1\" "
	                  "ON \"__vesk_jt_1\".\"friend_id\" = \"q\".\"id\" WHERE \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\") "
	                  "OR (\"p\".\"age\" > 30))"},
	    {"negated FK link between joined variables",
	     Q("[1,name,p][1,name,c]", "[6,NOT,,[14,employer,p,[5,,c]]]", "", "[0,p,Person][0,c,Company]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"c\".\"name\" AS \"c_name\" FROM \"person\" AS \"p\" CROSS JOIN "
	     "\"company\" AS \"c\" WHERE ((\"c\".\"id\" = \"p\".\"employer_id\") IS NOT TRUE)"},
	    {"negation over a navigated variable used nowhere else",
	     Q("[1,name,p]", "[6,NOT,,[2,%3D,,[1,name,c][5,,%27x%27]]]", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	     kSelPerson + " WHERE ((\"p\".\"employer_id\" IS NULL) OR (\"p\".\"employer_id\" NOT IN (SELECT "
	                  "\"c\".\"id\" FROM \"company\" AS \"c\" WHERE (\"c\".\"id\" IS NOT NULL) AND "
	                  "(\"c\".\"name\" = 'x'))))"},
	    {"negation over a navigated variable, not the whole filter, stays NOT EXISTS",
	     Q("[1,name,p]", "[4,%7C,,[6,NOT,,[2,%3D,,[1,name,c][5,,%27x%27]]][2,%3E,,[1,age,p][5,,30]]]", "",
	       "[0,p,Person][0,c,Company[1,employer,p]]"),
	     kSelPerson + " WHERE (NOT EXISTS (SELECT 1 FROM \"company\" AS \"c\" WHERE \"c\".\"id\" = "
	                  "\"p\".\"employer_id\" AND (\"c\".\"name\" = 'x')) OR (\"p\".\"age\" > 30))"},
	    {"negation over an optional navigation keeps the source without a target",
	     Q("[1,name,p]", "[6,NOT,,[8,IS NOT NULL,,[1,name,c]]]", "", "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE NOT EXISTS (SELECT 1 FROM (SELECT 1) AS \"__vesk_opt_1\" LEFT JOIN \"company\" AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\" WHERE (\"c\".\"name\" IS NOT NULL))"},
	    {"optional navigation through a bridge inside an aggregate",
	     Q("[1,name,p][6,count,,[1,name,f][12,,,[0,p,Person]]]", "", "",
	       "[0,p,Person][0,f,Person[1,friends,p[5,,2024]][5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"name\", (SELECT count(\"f\".\"name\") FROM (SELECT 1) AS \"__vesk_opt_1\" LEFT JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 LEFT JOIN \"person\" AS \"f\" ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\") AS \"val\" FROM \"person\" AS \"p\""},
	    {"filter computing on a relationship with several values holds for some value",
	     Q("[1,name,p]", "[6,startswith,,[1,tags,p][5,,%27a%27]]", "", P),
	     "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE EXISTS (SELECT 1 FROM (SELECT 1) AS \"__vesk_any_1\" LEFT JOIN \"person_tags\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" WHERE starts_with(\"__vesk_jt_1\".\"tag\", 'a'))"},
	    {"disjunction computing on an indexed value bridge keeps sources without values",
	     Q("[1,name,p]", "[4,%7C,,[2,%3E,,[2,*,,[1,score,p[5,,2024]][5,,2]][5,,10]][2,%3E,,[1,age,p][5,,60]]]", "", P),
	     "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE EXISTS (SELECT 1 FROM (SELECT 1) AS \"__vesk_any_1\" LEFT JOIN \"person_score\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 WHERE (((\"__vesk_jt_1\".\"value\" * 2) > 10) OR (\"p\".\"age\" > 60)))"},
	    {"NULL-inclusive negation of equality",
	     Q("[1,name,p]", "[4,%7C,,[2,%21%3D,,[1,age,p][5,,5]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]", "", P),
	     kSelPerson + " WHERE ((\"p\".\"age\" <> 5) OR (NOT (\"p\".\"age\" IS NOT NULL)))"},
	    {"three-valued negation", Q("[1,name,p]", "[6,NOT,,[2,%3D,,[1,age,p][5,,5]]]", "", P),
	     kSelPerson + " WHERE (NOT (\"p\".\"age\" = 5))"},
	    {"disjunction of values is coalesce", Q("[4,%7C,,[1,email,p][5,,%27none%27]]", "", "", P),
	     "SELECT coalesce(\"p\".\"email_addr\", 'none') AS \"val\" FROM \"person\" AS \"p\""},
	    {"disjunction of Boolean properties in a filter is OR",
	     Q("[1,name,p]", "[4,%7C,,[1,active,p][1,vip,p]]", "", P),
	     kSelPerson + " WHERE (\"p\".\"active\" OR \"p\".\"vip\")"},
	    {"nested disjunction chain is OR",
	     Q("[1,name,p]", "[4,%7C,,[4,%7C,,[2,%3C,,[1,age,p][5,,1]][2,%3E,,[1,age,p][5,,9]]][1,vip,p]]", "", P),
	     kSelPerson + " WHERE ((\"p\".\"age\" < 1) OR (\"p\".\"age\" > 9) OR \"p\".\"vip\")"},
	    {"conjunction chain is flattened",
	     Q("[1,name,p]", "[3,%26,,[3,%26,,[1,vip,p][1,active,p]][2,%3E%3D,,[1,age,p][5,,18]]]", "", P),
	     kSelPerson + " WHERE \"p\".\"vip\" AND \"p\".\"active\" AND (\"p\".\"age\" >= 18)"},
	    {"aggregate over its own variables is a correlated subquery",
	     Q("[1,name,p][7,n,,[6,count,,[0,o,Order][11,,,[2,%3D,,[1,customer,o][0,p,Person]]][12,,,[0,p,Person]][5,"
	       "vesk_scalar_agg,true]]]",
	       "", "[0,p,Person]", "[0,p,Person][0,o,Order]"),
	     "SELECT \"p\".\"name\" AS \"name\", any_value((SELECT count(DISTINCT \"o\".\"id\") FROM \"orders\" AS \"o\" "
	     "WHERE (\"o\".\"customer_id\" = \"p\".\"id\"))) AS \"n\" FROM \"person\" AS "
	     "\"p\" GROUP BY \"p\".\"id\", \"p\".\"name\""},
	    {"private aggregate beside an aggregate of the block",
	     Q("[1,name,p][6,count,,[0,o,Order][11,,,[2,%3D,,[1,customer,o][0,p,Person]][2,%3E,,[1,amount,o][5,,1]]][12,,,[0,"
	       "p,Person]]][6,sum,,[1,amount,x][12,,,[0,p,Person]]]",
	       "[2,%3D,,[1,customer,x][0,p,Person]]", "[0,p,Person]", "[0,p,Person][0,o,Order][0,x,Order]"),
	     "SELECT \"p\".\"name\" AS \"name\", any_value((SELECT count(DISTINCT \"o\".\"id\") FROM \"orders\" AS \"o\" "
	     "WHERE (\"o\".\"customer_id\" = \"p\".\"id\") AND (\"o\".\"amount\" > 1))) AS "
	     "\"val\", sum(\"x\".\"amount\") AS \"val\" FROM \"person\" AS \"p\" CROSS JOIN \"orders\" AS \"x\" WHERE "
	     "(\"x\".\"customer_id\" = \"p\".\"id\") GROUP BY \"p\".\"id\", \"p\".\"name\""},
	    {"variables only in an aggregate's condition are an existence test",
	     Q("[6,count,,[0,p,Person][11,,,[2,%3D,,[1,employer,p][0,k,Company]]]]", "[1,vip,p]", "", "[0,p,Person][0,k,Company]"),
	     "SELECT count(DISTINCT CASE WHEN EXISTS (SELECT 1 FROM \"company\" AS \"k\" WHERE "
	     "(\"p\".\"employer_id\" = \"k\".\"id\")) THEN \"p\".\"id\" END) AS \"val\" FROM \"person\" AS \"p\" WHERE \"p\".\"vip\""},
	    {"grouped aggregate of the query, with HAVING",
	     Q("[1,name,p][7,total,,[6,sum,,[1,amount,o][12,,,[0,p,Person]]]]",
	       "[2,%3D,,[1,customer,o][0,p,Person]][2,%3E,,[6,sum,,[1,amount,o][12,,,[0,p,Person]]][5,,100]]",
	       "[0,p,Person]", "[0,p,Person][0,o,Order]"),
	     "SELECT \"p\".\"name\" AS \"name\", sum(\"o\".\"amount\") AS \"total\" FROM \"person\" AS \"p\" CROSS JOIN "
	     "\"orders\" AS \"o\" WHERE (\"o\".\"customer_id\" = \"p\".\"id\") GROUP BY \"p\".\"id\", \"p\".\"name\" "
	     "HAVING (sum(\"o\".\"amount\") > 100)"},
	    {"aggregate with its own filter and the flag after its keys",
	     Q("[1,region,c][7,n,,[6,count,,[0,p,Person][11,,,[1,vip,p]][12,,,[1,region,c]][5,vesk_scalar_agg,true]]]",
	       "[2,%3D,,[1,employer,p][0,c,Company]]", "[1,region,c]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"region\" AS \"region\", count(DISTINCT CASE WHEN \"p\".\"vip\" THEN \"p\".\"id\" END) AS \"n\" FROM "
	     "\"company\" AS \"c\" CROSS JOIN \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\") GROUP BY "
	     "\"c\".\"region\""},
	    {"ungrouped aggregate of the whole query", Q("[6,avg,,[1,age,p]][6,count,,]", "[1,vip,p]", "", P),
	     "SELECT avg(\"p\".\"age\") AS \"val\", count(*) AS \"val\" FROM \"person\" AS \"p\" WHERE \"p\".\"vip\""},
	    {"count of a concept alone is a scalar subquery", Q("[6,count,,[0,p,Person]]", "", "", P),
	     "SELECT (SELECT count(DISTINCT \"p\".\"id\") FROM \"person\" AS \"p\") AS \"val\""},
	    {"string_join with its separator",
	     Q("[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%2C%20%27]]]", "", "", P),
	     "SELECT (SELECT string_agg(\"p\".\"name\", ', ') FROM \"person\" AS \"p\") AS \"val\""},
	    {"count distinct", Q("[6,count,,[6,distinct,,[1,age,p]]]", "[1,vip,p]", "", P),
	     "SELECT count(DISTINCT \"p\".\"age\") AS \"val\" FROM \"person\" AS \"p\" WHERE \"p\".\"vip\""},
	    {"count compared with zero, met through one equality, is a semi join",
	     Q("[1,name,p]", "[2,%21%3D,," + count_orders_of_p + "[5,,0]]", "", "[0,p,Person][0,o,Order]"),
	     kSelPerson + " WHERE (\"p\".\"id\" IN (SELECT \"o\".\"customer_id\" FROM \"orders\" AS \"o\"))"},
	    {"count compared with zero whose other condition reads the row is EXISTS",
	     Q("[1,name,p]",
	       "[2,%21%3D,,[6,count,,[0,o,Order][11,,,[2,%3D,,[1,customer,o][0,p,Person]][2,%3E,,[1,amount,o][1,age,p]]]]"
	       "[5,,0]]",
	       "", "[0,p,Person][0,o,Order]"),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"orders\" AS \"o\" WHERE (\"o\".\"customer_id\" = "
	                  "\"p\".\"id\") AND (\"o\".\"amount\" > \"p\".\"age\"))"},
	    {"count compared with zero under a disjunction is EXISTS",
	     Q("[1,name,p]", "[4,,,[2,%21%3D,," + count_orders_of_p + "[5,,0]][1,vip,p]]", "", "[0,p,Person][0,o,Order]"),
	     kSelPerson + " WHERE (EXISTS (SELECT 1 FROM \"orders\" AS \"o\" WHERE (\"o\".\"customer_id\" = "
	                  "\"p\".\"id\")) OR \"p\".\"vip\")"},
	    {"negated pattern match is NOT LIKE",
	     Q("[1,name,p]", "[6,NOT,,[6,like,,[1,name,p][5,,%27a%25%27]]][6,NOT,,[6,ilike,,[1,name,p][5,,%27b%25%27]]]", "", P),
	     kSelPerson + " WHERE (\"p\".\"name\" NOT LIKE 'a%') AND (\"p\".\"name\" NOT ILIKE 'b%')"},
	    {"count equal to zero is NOT EXISTS",
	     Q("[1,name,p]", "[2,%3D%3D,," + count_orders_of_p + "[5,,0]]", "", "[0,p,Person][0,o,Order]"),
	     kSelPerson + " WHERE NOT EXISTS (SELECT 1 FROM \"orders\" AS \"o\" WHERE (\"o\".\"customer_id\" = "
	                  "\"p\".\"id\"))"},
	    {"presence of a concept used nowhere else is EXISTS",
	     Q("[1,name,p]", "[8,IS NOT NULL,,[0,c,Company[1,employer,p]]]", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"company\" AS \"c\" WHERE \"c\".\"id\" = \"p\".\"employer_id\")"},
	    {"presence of an optional joined concept",
	     Q("[1,name,c]", "[8,IS NOT NULL,,[0,c,Company]]", "", "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
	     "SELECT \"c\".\"name\" AS \"name\" FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON \"c\".\"id\" = "
	     "\"p\".\"employer_id\" WHERE (\"c\".\"id\" IS NOT NULL)"},
	    {"presence of a value and of nothing", Q("[1,name,p]", "[8,IS NOT NULL,,[1,email,p]][8,IS NOT NULL,,]", "", P),
	     kSelPerson + " WHERE (\"p\".\"email_addr\" IS NOT NULL) AND FALSE"},
	    {"membership in a value list",
	     Q("[1,name,p]", "[2,in,,[1,age,p][26,,,[5,,1][5,,2]]][2,not%20in,,[1,name,p][26,,,[5,,%27a%27]]]", "", P),
	     kSelPerson + " WHERE (\"p\".\"age\" IN (1, 2)) AND (\"p\".\"name\" NOT IN ('a'))"},
	    {"membership in an empty list", Q("[1,name,p]", "[2,in,,[1,age,p][26,,,]][2,not%20in,,[1,age,p][26,,,]]", "", P),
	     kSelPerson + " WHERE FALSE AND TRUE"},
	    {"membership in a nested query",
	     Q("[1,name,p]", "[2,in,,[1,id,p]" + Q("[1,customer,o]", "", "", "[0,o,Order]") + "]", "", P),
	     kSelPerson + " WHERE (\"p\".\"id\" IN (SELECT \"o\".\"customer_id\" AS \"customer\" FROM \"orders\" AS "
	                  "\"o\"))"},
	    {"correlated nested query",
	     Q("[1,name,c]", "[2,in,,[1,name,c]" + Q("[1,name,q]", "[2,%3D,,[1,employer,q][0,c,Company]]", "", "[0,q,Person]") + "]",
	       "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	     "SELECT \"c\".\"name\" AS \"name\" FROM \"person\" AS \"p\" INNER JOIN \"company\" AS \"c\" ON \"c\".\"id\" = "
	     "\"p\".\"employer_id\" WHERE (\"c\".\"name\" IN (SELECT \"q\".\"name\" AS \"name\" FROM \"person\" AS "
	     "\"q\" WHERE (\"q\".\"employer_id\" = \"c\".\"id\")))"},
	    {"equality with null is a missing-value test",
	     Q("[1,name,p]", "[2,%3D,,[1,email,p][5,,null]][2,%21%3D,,[1,age,p]]", "", P),
	     kSelPerson + " WHERE (\"p\".\"email_addr\" IS NULL) AND (\"p\".\"age\" IS NOT NULL)"},
	    {"literals",
	     Q("[7,a,,[5,,%27O%27%27Neil%27]][7,b,,[5,,1.50]][7,c,,[5,,1e%2B20]][7,d,,[5,,nan]][7,e,,[5,,True]][7,f,,[5,,"
	       "NULL]][7,g,,[5,,DATE%20%272024-01-31%27]][7,h,,[5,,-5]][7,i,,[5,,-inf]]",
	       "[2,%3E%3D,,[1,age,p][5,,%27__VESK_PARAM_min_age__%27]]", "", P),
	     "SELECT 'O''Neil' AS \"a\", 1.50 AS \"b\", 1e+20 AS \"c\", CAST('NaN' AS DOUBLE) AS \"d\", TRUE AS \"e\", NULL "
	     "AS \"f\", DATE '2024-01-31' AS \"g\", -5 AS \"h\", CAST('-Infinity' AS DOUBLE) AS \"i\" FROM \"person\" AS "
	     "\"p\" WHERE (\"p\".\"age\" >= '__VESK_PARAM_min_age__')"},
	    {"scalar functions through the name table",
	     Q("[6,upper,,[1,name,p]][6,log,,[1,age,p]][6,startswith,,[1,name,p][5,,%27A%27]]", "", "", P),
	     "SELECT upper(\"p\".\"name\") AS \"val\", ln(\"p\".\"age\") AS \"val\", starts_with(\"p\".\"name\", 'A') AS "
	     "\"val\" FROM \"person\" AS \"p\""},
	    {"case chain with a conditional arm",
	     Q("[6,coalesce,,[6,,,[5,,1][11,,,[2,%3E,,[1,age,p][5,,10]]]][5,,0]]", "", "", P),
	     "SELECT coalesce(CASE WHEN (\"p\".\"age\" > 10) THEN 1 END, 0) AS \"val\" FROM \"person\" AS \"p\""},
	    {"join of parts", Q("[6,join,,[5,,%27-%27][1,name,p][1,email,p]]", "", "", P),
	     "SELECT concat_ws('-', \"p\".\"name\", \"p\".\"email_addr\") AS \"val\" FROM \"person\" AS \"p\""},
	    {"top-K options", Q("[1,name,p]", "[2,=,,[5,,1][5,,1]]", "", P,
	                        "[16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]][6,sort_key_ASC,,[1,name,p]]]"),
	     kSelPerson + " ORDER BY \"p\".\"age\" DESC, \"p\".\"name\" ASC LIMIT 10"},
	    {"bottom inverts the directions, parameter limit",
	     Q("[1,name,p]", "", "", P, "[16,,,[5,limit,%27__VESK_PARAM_k__%27][5,limit_kind,bottom][6,sort_key_DESC,,[1,age,p]]]"),
	     kSelPerson + " ORDER BY \"p\".\"age\" ASC LIMIT '__VESK_PARAM_k__'"},
	    {"distinct top", Q("[1,name,p]", "", "", P, "[16,,,[5,limit,3][5,limit_kind,top_distinct][6,sort_key_DESC,,[1,name,p]]]"),
	     "SELECT DISTINCT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" ORDER BY \"p\".\"name\" DESC LIMIT 3"},
	    {"constant sort key", Q("[1,name,p]", "", "", P, "[16,,,[5,limit_kind,top][6,sort_key_DESC,,[5,,2]]]"),
	     kSelPerson + " ORDER BY coalesce(2) DESC"},
	    {"constant group key", Q("[1,name,p][7,n,,[6,count,,]]", "", "[5,,2]", P),
	     "SELECT \"p\".\"name\" AS \"name\", count(*) AS \"n\" FROM \"person\" AS \"p\" GROUP BY coalesce(2), "
	     "\"p\".\"name\""},
	    {"constant rollup key", "[9,,,[10,,,[7,n,,[6,count,,]]][11,,,][12,rollup,,[5,,2][1,name,p]][13,,,[0,p,Person]][15,,,]]",
	     "SELECT count(*) AS \"n\" FROM \"person\" AS \"p\" GROUP BY ROLLUP (coalesce(2), \"p\".\"name\")"},
	    {"rollup aggregated at its finest level first",
	     "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[1,age,p]]][7,m,,[6,max,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,2]]]]]]"
	     "[11,,,][12,rollup,,[1,name,p][1,email_addr,p]][13,,,[0,p,Person]][15,,,]]",
	     "SELECT \"__vesk_fine\".\"__vesk_key_0\" AS \"name\", coalesce(CAST(sum(\"__vesk_fine\".\"__vesk_part_0\") AS "
	     "BIGINT), 0) AS \"n\", max(\"__vesk_fine\".\"__vesk_part_1\") AS \"m\" FROM (SELECT \"p\".\"name\" AS "
	     "\"__vesk_key_0\", \"p\".\"email_addr\" AS \"__vesk_key_1\", count(\"p\".\"age\") AS \"__vesk_part_0\", "
	     "max(CASE WHEN (\"p\".\"age\" > 2) THEN \"p\".\"age\" END) AS \"__vesk_part_1\" FROM \"person\" AS \"p\" GROUP BY "
	     "\"p\".\"name\", \"p\".\"email_addr\") AS \"__vesk_fine\" GROUP BY ROLLUP (\"__vesk_fine\".\"__vesk_key_0\", "
	     "\"__vesk_fine\".\"__vesk_key_1\")"},
	    {"rollup aggregated finest first leaves a key's text inside a string as it stands",
	     "[9,,,[10,,,[1,name,p]][11,,,[2,%3D,,[6,max,,[1,email_addr,p]][5,,%27%22p%22.%22name%22%27]]]"
	     "[12,rollup,,[1,name,p]][13,,,[0,p,Person]][15,,,]]",
	     "SELECT \"__vesk_fine\".\"__vesk_key_0\" AS \"name\" FROM (SELECT \"p\".\"name\" AS \"__vesk_key_0\", "
	     "max(\"p\".\"email_addr\") AS \"__vesk_part_0\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\") AS "
	     "\"__vesk_fine\" GROUP BY ROLLUP (\"__vesk_fine\".\"__vesk_key_0\") HAVING (max(\"__vesk_fine\".\"__vesk_part_0\") "
	     "= '\"p\".\"name\"')"},
	    {"rollup with an average aggregated over its rows",
	     "[9,,,[10,,,[1,name,p][7,a,,[6,avg,,[1,age,p]]]][11,,,][12,rollup,,[1,name,p]][13,,,[0,p,Person]][15,,,]]",
	     "SELECT \"p\".\"name\" AS \"name\", avg(\"p\".\"age\") AS \"a\" FROM \"person\" AS \"p\" GROUP BY ROLLUP "
	     "(\"p\".\"name\")"},
	    {"ordering without a limit", Q("[1,name,p]", "", "", P, "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[1,name,p]]]"),
	     kSelPerson + " ORDER BY \"p\".\"name\" ASC"},
	    {"CTE behind a synthetic concept",
	     "[9,,,[10,,,[1,col_0,s][7,n,,[6,count,,[0,s,Sub]]]][11,,,][12,,,][13,,,[0,s,Sub]][15,,,[5,q1,SELECT%201%20AS%"
	     "20col_0]]]",
	     "WITH \"q1\" AS (SELECT 1 AS col_0) SELECT \"s\".\"col_0\" AS \"col_0\", count(*) AS \"n\" FROM \"q1\" AS "
	     "\"s\" GROUP BY \"s\".\"col_0\""},
	    {"projected concept expands to its columns", Q(P, "", "", P),
	     "SELECT \"p\".\"name\" AS \"name\", \"p\".\"age\" AS \"age\", \"p\".\"email_addr\" AS \"email_addr\", "
	     "\"p\".\"active\" AS \"active\", \"p\".\"vip\" AS \"vip\" FROM \"person\" AS \"p\""},
	    {"composite identity", Q("[1,price,i]", "[2,%3D,,[0,i,Item][5,,%27a%5C_1%27]]", "", "[0,i,Item]"),
	     "SELECT \"i\".\"price\" AS \"price\" FROM \"item\" AS \"i\" WHERE (CONCAT_WS('_', "
	     "replace(replace(CAST(\"i\".\"sku\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
	     "replace(replace(CAST(\"i\".\"batch\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')) = 'a\\_1')"},
	    {"count of a primary-keyed concept over its table alone counts rows",
	     Q("[1,qty,l][6,count,,[0,l,Line]]", "", "[1,qty,l]", "[0,l,Line]"),
	     "SELECT \"l\".\"qty\" AS \"qty\", count(*) AS \"val\" FROM \"line\" AS \"l\" GROUP BY \"l\".\"qty\""},
	    {"count of a primary-keyed concept beside a join counts distinct identities",
	     Q("[1,amount,o][6,count,,[0,l,Line]]", "[2,%3D,,[1,order,l][0,o,Order]]", "[1,amount,o]", "[0,l,Line][0,o,Order]"),
	     "SELECT \"o\".\"amount\" AS \"amount\", count(DISTINCT (\"l\".\"order_id\", \"l\".\"line_no\")) AS \"val\" FROM "
	     "\"line\" AS \"l\" CROSS JOIN \"orders\" AS \"o\" WHERE (\"l\".\"order_id\" = \"o\".\"id\") GROUP BY \"o\".\"amount\""},
	    {"count of a primary-keyed concept over coarser groups counts rows",
	     Q("[1,qty,l][6,count,,[0,l,Line][5,vesk_scalar_agg,true]]", "", "[1,qty,l]", "[0,l,Line]"),
	     "SELECT \"l\".\"qty\" AS \"qty\", sum(count(*)) OVER () AS \"val\" FROM \"line\" AS \"l\" GROUP BY \"l\".\"qty\""},
	    {"one foreign key navigated twice from one source is one join, names kept",
	     Q("[1,city,d1][1,city,d2][1,qty,l]", "[2,%3D,,[1,city,d2][5,,%27Oslo%27]]", "",
	       "[0,l,Line][0,d1,Depot[1,depot,l]][0,d2,Depot[1,depot,l]]"),
	     "SELECT \"d1\".\"city\" AS \"d1_city\", \"d1\".\"city\" AS \"d2_city\", \"l\".\"qty\" AS \"qty\" FROM \"line\" AS \"l\" INNER JOIN \"depot\" AS \"d1\" ON \"d1\".\"id\" = \"l\".\"depot_id\" WHERE (\"d1\".\"city\" = 'Oslo')"},
	    {"navigations of different optionality stay apart; an aggregate's reads the block's inner join",
	     Q("[1,city,d1][1,city,d3][6,count,,[1,city,d2]]", "", "[1,city,d1][1,city,d3]",
	       "[0,l,Line][0,d1,Depot[1,depot,l]][0,d2,Depot[1,depot,l]][0,d3,Depot[1,depot,l][5,optional,true]]"),
	     "SELECT \"d1\".\"city\" AS \"d1_city\", \"d3\".\"city\" AS \"d3_city\", count(\"d1\".\"city\") AS \"val\" FROM \"line\" AS \"l\" INNER JOIN \"depot\" AS \"d1\" ON \"d1\".\"id\" = \"l\".\"depot_id\" LEFT JOIN \"depot\" AS \"d3\" ON \"d3\".\"id\" = \"l\".\"depot_id\" GROUP BY \"d1\".\"city\", \"d3\".\"city\""},
	    {"an aggregate's navigation beside an optional join of the block stays its own",
	     Q("[1,city,d3][6,count,,[1,city,d2]]", "", "[1,city,d3]",
	       "[0,l,Line][0,d2,Depot[1,depot,l]][0,d3,Depot[1,depot,l][5,optional,true]]"),
	     "SELECT \"d3\".\"city\" AS \"city\", count(CASE WHEN \"d2\".\"id\" IS NOT NULL THEN \"d2\".\"city\" END) AS \"val\" FROM "
	     "\"line\" AS \"l\" LEFT JOIN \"depot\" AS \"d2\" ON \"d2\".\"id\" = \"l\".\"depot_id\" LEFT JOIN \"depot\" AS "
	     "\"d3\" ON \"d3\".\"id\" = \"l\".\"depot_id\" GROUP BY \"d3\".\"city\""},
	    {"an aggregate of a navigation that only it reads joins the navigation into the block",
	     Q("[1,qty,l][6,min,,[1,city,d]]", "", "[1,qty,l]", "[0,l,Line][0,d,Depot[1,depot,l]]"),
	     "SELECT \"l\".\"qty\" AS \"qty\", min(CASE WHEN \"d\".\"id\" IS NOT NULL THEN \"d\".\"city\" END) AS \"val\" FROM \"line\" AS \"l\" LEFT JOIN \"depot\" AS \"d\" ON \"d\".\"id\" = \"l\".\"depot_id\" GROUP BY \"l\".\"qty\""},
	    {"an aggregate's navigation joined into the block keeps its own filter and the block's aggregates",
	     Q("[1,qty,l][2,/,,[6,count,,[1,city,d][11,,,[2,%3E,,[1,qty,l][5,,1]]]][6,count,,]]", "", "[1,qty,l]",
	       "[0,l,Line][0,d,Depot[1,depot,l]]"),
	     "SELECT \"l\".\"qty\" AS \"qty\", (count(CASE WHEN (\"l\".\"qty\" > 1) AND \"d\".\"id\" IS NOT NULL THEN \"d\".\"city\" END) / count(*)) AS \"val\" FROM \"line\" AS \"l\" LEFT JOIN \"depot\" AS \"d\" ON \"d\".\"id\" = \"l\".\"depot_id\" GROUP BY \"l\".\"qty\""},
	    {"grouped by an aggregate: the aggregate per its keys is an inner block, the outer reads its rows",
	     Q("[7,n,,[6,count,,[0,o,Order][12,,,[0,p,Person]]]][7,people,,[6,count,,[0,p,Person][12,,,[6,count,,[0,o,Order][12,,,[0,p,Person]]]]]]", "[2,%3D,,[1,customer,o][0,p,Person]]",
	       "[0,p,Person][6,count,,[0,o,Order][12,,,[0,p,Person]]]", "[0,o,Order][0,p,Person]"),
	     "WITH \"__vesk_nested_1\" AS (SELECT \"p\".\"id\" AS \"__vesk_key_0\", count(DISTINCT \"o\".\"id\") AS \"__vesk_agg_0\" FROM \"orders\" AS \"o\" CROSS JOIN \"person\" AS \"p\" WHERE (\"o\".\"customer_id\" = \"p\".\"id\") GROUP BY \"p\".\"id\") SELECT \"__vesk_nested_1\".\"__vesk_agg_0\" AS \"n\", count(\"__vesk_nested_1\".\"__vesk_key_0\") AS \"people\" FROM \"__vesk_nested_1\" AS \"__vesk_nested_1\" GROUP BY \"__vesk_nested_1\".\"__vesk_agg_0\""},
	    {"ranked on a per-entity aggregate beside rows of other variables: the rows meet their keys' inner row",
	     Q("[1,name,p][1,amount,o]", "[2,%3D,,[1,customer,o][0,p,Person]][2,%3C%3D,,[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[6,sum,,[1,amount,o][12,,,[0,p,Person]]]]]][5,,2]]", "",
	       "[0,o,Order][0,p,Person]"),
	     "WITH \"__vesk_nested_1\" AS (SELECT \"p\".\"id\" AS \"__vesk_key_0\", sum(\"o\".\"amount\") AS \"__vesk_agg_0\", rank() OVER (ORDER BY sum(\"o\".\"amount\") DESC) AS \"__vesk_win_0\" FROM \"orders\" AS \"o\" CROSS JOIN \"person\" AS \"p\" WHERE (\"o\".\"customer_id\" = \"p\".\"id\") GROUP BY \"p\".\"id\") SELECT \"p\".\"name\" AS \"name\", \"o\".\"amount\" AS \"amount\" FROM \"orders\" AS \"o\" CROSS JOIN \"person\" AS \"p\" CROSS JOIN \"__vesk_nested_1\" AS \"__vesk_nested_1\" WHERE (\"o\".\"customer_id\" = \"p\".\"id\") AND (\"__vesk_nested_1\".\"__vesk_win_0\" <= 2) AND (\"p\".\"id\" = \"__vesk_nested_1\".\"__vesk_key_0\")"},
	    {"an aggregate over targets several per row, grouped apart from its source, gathers every row's values",
	     Q("[1,region,c][6,sum,,[1,age,f][12,,,[1,region,c]]]", "[2,%3D,,[1,employer,p][0,c,Company]]", "[1,region,c]",
	       "[0,p,Person][0,c,Company][0,f,Person[1,friends,p]]"),
	     "SELECT \"c\".\"region\" AS \"region\", list_aggregate(flatten(list((SELECT list(\"f\".\"age\") FROM \"friendship\" AS \"__vesk_jt_1\" CROSS JOIN \"person\" AS \"f\" WHERE \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\"))), 'sum') AS \"val\" FROM \"person\" AS \"p\" CROSS JOIN \"company\" AS \"c\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\") GROUP BY \"c\".\"region\""},
	    {"navigations to a target without a primary key stay apart",
	     Q("[1,amount,o1][1,amount,o2]", "", "", "[0,l,Line][0,o1,Order[1,order,l]][0,o2,Order[1,order,l]]"),
	     "SELECT \"o1\".\"amount\" AS \"o1_amount\", \"o2\".\"amount\" AS \"o2_amount\" FROM \"line\" AS \"l\" INNER JOIN \"orders\" AS \"o1\" ON \"o1\".\"id\" = \"l\".\"order_id\" INNER JOIN \"orders\" AS \"o2\" ON \"o2\".\"id\" = \"l\".\"order_id\""},
	    {"count of a primary-keyed concept beside its foreign-key targets counts rows",
	     Q("[1,city,d][6,count,,[0,l,Line]]", "", "[1,city,d]", "[0,l,Line][0,d,Depot[1,depot,l][5,optional,true]]"),
	     "SELECT \"d\".\"city\" AS \"city\", count(*) AS \"val\" FROM \"line\" AS \"l\" LEFT JOIN \"depot\" AS \"d\" ON \"d\".\"id\" = \"l\".\"depot_id\" GROUP BY \"d\".\"city\""},
	    {"count beside a variable whose primary key a filter sets from the counted one counts rows",
	     Q("[1,city,d][6,count,,[0,l,Line]]", "[2,%3D,,[1,depot,l][0,d,Depot]]", "[1,city,d]", "[0,l,Line][0,d,Depot]"),
	     "SELECT \"d\".\"city\" AS \"city\", count(*) AS \"val\" FROM \"line\" AS \"l\" CROSS JOIN \"depot\" AS \"d\" WHERE (\"l\".\"depot_id\" = \"d\".\"id\") GROUP BY \"d\".\"city\""},
	    {"count of the variable whose key a filter sets counts distinct identities",
	     Q("[1,qty,l][6,count,,[0,d,Depot]]", "[2,%3D,,[1,depot,l][0,d,Depot]]", "[1,qty,l]", "[0,d,Depot][0,l,Line]"),
	     "SELECT \"l\".\"qty\" AS \"qty\", count(DISTINCT \"d\".\"id\") AS \"val\" FROM \"depot\" AS \"d\" CROSS JOIN \"line\" AS \"l\" WHERE (\"l\".\"depot_id\" = \"d\".\"id\") GROUP BY \"l\".\"qty\""},
	    {"count of a navigated target counts distinct identities",
	     Q("[1,city,d][6,count,,[0,d,Depot]]", "", "[1,city,d]", "[0,l,Line][0,d,Depot[1,depot,l]]"),
	     "SELECT \"d\".\"city\" AS \"city\", count(DISTINCT \"d\".\"id\") AS \"val\" FROM \"line\" AS \"l\" INNER JOIN \"depot\" AS \"d\" ON \"d\".\"id\" = \"l\".\"depot_id\" GROUP BY \"d\".\"city\""},
	    {"count beside a foreign-key target without a primary key counts distinct identities",
	     Q("[1,amount,o][6,count,,[0,l,Line]]", "", "[1,amount,o]", "[0,l,Line][0,o,Order[1,order,l]]"),
	     "SELECT \"o\".\"amount\" AS \"amount\", count(DISTINCT (\"l\".\"order_id\", \"l\".\"line_no\")) AS \"val\" FROM \"line\" AS \"l\" INNER JOIN \"orders\" AS \"o\" ON \"o\".\"id\" = \"l\".\"order_id\" GROUP BY \"o\".\"amount\""},
	    {"a correlated count of a primary-keyed concept over its table alone counts rows",
	     Q("[1,city,d][7,n,,[6,count,,[0,l,Line][11,,,[2,%3D,,[1,depot,l][0,d,Depot]]]]]", "", "", "[0,d,Depot]"),
	     "SELECT \"d\".\"city\" AS \"city\", (SELECT count(*) FROM \"line\" AS \"l\" WHERE "
	     "(\"l\".\"depot_id\" = \"d\".\"id\")) AS \"n\" FROM \"depot\" AS \"d\""},
	    {"a correlated count of a primary-keyed concept beside a navigation counts distinct identities",
	     Q("[1,city,d][7,n,,[6,count,,[0,l,Line][11,,,[2,%3D,,[1,depot,l][0,d,Depot]][2,%3E,,[1,amount,o][5,,1]]]]]",
	       "", "", "[0,d,Depot][0,o,Order[1,order,l]]"),
	     "SELECT \"d\".\"city\" AS \"city\", (SELECT count(DISTINCT (\"l\".\"order_id\", \"l\".\"line_no\")) FROM "
	     "\"line\" AS \"l\" INNER JOIN \"orders\" AS \"o\" ON \"o\".\"id\" = \"l\".\"order_id\" WHERE "
	     "(\"l\".\"depot_id\" = \"d\".\"id\") AND (\"o\".\"amount\" > 1)) AS \"n\" FROM \"depot\" AS \"d\""},
	    {"count of a composite identity counts the rows of its parts",
	     Q("[7,n,,[6,count,,[0,i,Item]]]", "", "", "[0,i,Item]"),
	     "SELECT (SELECT count(DISTINCT (\"i\".\"sku\", \"i\".\"batch\")) FROM \"item\" AS \"i\") AS \"n\""},
	    {"count of an optional composite identity skips the absent entity",
	     Q("[1,name,p][7,n,,[6,count,,[0,i,Item]]]", "[14,gadgets,p,[5,,i][5,optional,true]]", "",
	       "[0,p,Person][0,i,Item[5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"name\", count(DISTINCT CASE WHEN \"i\".\"sku\" IS NOT NULL OR "
	     "\"i\".\"batch\" IS NOT NULL THEN (\"i\".\"sku\", \"i\".\"batch\") END) AS \"n\" FROM \"person\" AS "
	     "\"p\" LEFT JOIN \"gadget\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" LEFT "
	     "JOIN \"item\" AS \"i\" ON \"__vesk_jt_1\".\"item_id\" = CONCAT_WS('_', "
	     "replace(replace(CAST(\"i\".\"sku\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
	     "replace(replace(CAST(\"i\".\"batch\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')) GROUP BY "
	     "\"p\".\"name\""},
	    {"a renamed key is the key: a per-key aggregate with the scalar flag stays plain",
	     Q("[7,r,,[1,region,c]][7,n,,[6,count,,[0,p,Person][12,,,[1,region,c]][5,vesk_scalar_agg,true]]]",
	       "[2,%3D,,[1,employer,p][0,c,Company]]", "[1,region,c]", "[0,p,Person][0,c,Company]"),
	     "SELECT \"c\".\"region\" AS \"r\", count(DISTINCT \"p\".\"id\") AS \"n\" FROM \"person\" AS \"p\" "
	     "CROSS JOIN \"company\" AS \"c\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\") GROUP BY "
	     "\"c\".\"region\""},
	    {"inherited property", Q("[1,name,e][1,salary,e]", "", "", "[0,e,Employee]"),
	     "SELECT \"e\".\"name\" AS \"name\", \"e\".\"salary\" AS \"salary\" FROM \"employee\" AS \"e\""},
	    {"value bridge equality is a bridge match", Q("[1,name,p]", "[2,%3D,,[1,tags,p][5,,%27x%27]]", "", P),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"person_tags\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"tag\" = 'x')"},
	    {"indexed value bridge equality", Q("[1,name,p]", "[2,%3D,,[1,score,p[5,,2024]][5,,4.5]]", "", P),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"person_score\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 AND "
	                  "\"__vesk_jt_1\".\"value\" = 4.5)"},
	    {"value bridge inequality is a bridge match (a set of values is never one scalar)",
	     Q("[1,name,p]", "[2,%21%3D,,[1,tags,p][5,,%27x%27]]", "", P),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"person_tags\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"tag\" <> 'x')"},
	    {"value bridge on the right of an ordering keeps the operand order",
	     Q("[1,name,p]", "[2,%3C,,[5,,%27m%27][1,tags,p]]", "", P),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"person_tags\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND 'm' < \"__vesk_jt_1\".\"tag\")"},
	    {"value bridge presence is a bridge row", Q("[1,name,p]", "[8,IS%20NOT%20NULL,,[1,tags,p]]", "", P),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"person_tags\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"tag\" IS NOT NULL)"},
	    {"value bridge compared with None is a missing row", Q("[1,name,p]", "[2,%3D,,[1,tags,p][5,,null]]", "", P),
	     kSelPerson + " WHERE (NOT EXISTS (SELECT 1 FROM \"person_tags\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"tag\" IS NOT NULL))"},
	    {"value bridge one-sided inequality is a present row", Q("[1,name,p]", "[2,%21%3D,,[1,tags,p]]", "", P),
	     kSelPerson + " WHERE EXISTS (SELECT 1 FROM \"person_tags\" AS \"__vesk_jt_1\" WHERE "
	                  "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"tag\" IS NOT NULL)"},
	    {"value bridge read as a value joins the bridge: one row per value", Q("[1,tags,p]", "", "", P),
	     "SELECT \"__vesk_jt_1\".\"tag\" AS \"tags\" FROM \"person\" AS \"p\" INNER JOIN \"person_tags\" AS "
	     "\"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\""},
	    {"two reads of one bridge share its join; a sort key reads it too",
	     Q("[1,name,p][1,tags,p][7,t2,,[6,upper,,[1,tags,p]]]", "", "", P, "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[1,tags,p]]]"),
	     "SELECT \"p\".\"name\" AS \"name\", \"__vesk_jt_1\".\"tag\" AS \"tags\", "
	     "upper(\"__vesk_jt_1\".\"tag\") AS \"t2\" FROM \"person\" AS \"p\" INNER JOIN \"person_tags\" AS "
	     "\"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" ORDER BY \"__vesk_jt_1\".\"tag\" ASC"},
	    {"indexed bridge value projected, grouped with a count",
	     Q("[1,score,p[5,,2024]][7,n,,[6,count,,[0,p,Person]]]", "", "", P),
	     "SELECT \"__vesk_jt_1\".\"value\" AS \"score\", count(DISTINCT \"p\".\"id\") AS \"n\" FROM "
	     "\"person\" AS \"p\" INNER JOIN \"person_score\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" "
	     "= \"p\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 GROUP BY \"__vesk_jt_1\".\"value\""},
	    {"bridge value of an optional variable joins LEFT",
	     Q("[1,name,p][1,tags,f]", "", "", "[0,p,Person][0,f,Person[1,friends,p][5,optional,true]]"),
	     "SELECT \"p\".\"name\" AS \"name\", \"__vesk_jt_2\".\"tag\" AS \"tags\" FROM \"person\" AS \"p\" "
	     "LEFT JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" LEFT "
	     "JOIN \"person\" AS \"f\" ON \"__vesk_jt_1\".\"friend_id\" = \"f\".\"id\" LEFT JOIN \"person_tags\" "
	     "AS \"__vesk_jt_2\" ON \"__vesk_jt_2\".\"person_id\" = \"f\".\"id\""},
	    {"count of a bridge's values counts each row's values",
	     Q("[1,name,p][7,n,,[6,count,,[1,tags,p]]]", "", "", P),
	     "SELECT \"p\".\"name\" AS \"name\", coalesce(sum((SELECT count(\"__vesk_jt_1\".\"tag\") FROM "
	     "\"person_tags\" AS \"__vesk_jt_1\" WHERE "
	     "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\")), 0) AS \"n\" FROM \"person\" AS \"p\" GROUP BY "
	     "\"p\".\"name\""},
	    {"sum of an indexed bridge's values, ungrouped",
	     Q("[7,s,,[6,sum,,[1,score,p[5,,2024]]]]", "[2,%3E,,[1,age,p][5,,30]]", "", P),
	     "SELECT sum((SELECT sum(\"__vesk_jt_1\".\"value\") FROM \"person_score\" AS \"__vesk_jt_1\" WHERE "
	     "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND "
	     "\"__vesk_jt_1\".\"year\" = 2024)) AS \"s\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > 30)"},
	    {"count of a projected bridge value counts the joined rows",
	     Q("[1,tags,p][7,n,,[6,count,,[1,tags,p]]]", "", "", P),
	     "SELECT \"__vesk_jt_1\".\"tag\" AS \"tags\", count(\"__vesk_jt_1\".\"tag\") AS \"n\" FROM \"person\" "
	     "AS \"p\" INNER JOIN \"person_tags\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = "
	     "\"p\".\"id\" GROUP BY \"__vesk_jt_1\".\"tag\""},
	    {"value variable bound by an equality", Q("[0,x,Primitive][1,name,p]", "[2,%3D,,[0,x,Primitive][1,age,p]]", "",
	                                             "[0,p,Person][0,x,Primitive]"),
	     "SELECT \"p\".\"age\" AS \"x\", \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\""},
	    {"set operation", "[17,,UNION%20ALL," + Q("[1,name,p]", "", "", P) + Q("[1,name,c]", "", "", "[0,c,Company]") + "]",
	     "(" + kSelPerson + ") UNION ALL (SELECT \"c\".\"name\" AS \"name\" FROM \"company\" AS \"c\")"},
	    {"one-member union answers a set", "[17,,UNION," + Q("[1,name,p]", "", "", P) + "]",
	     "SELECT DISTINCT * FROM (" + kSelPerson + ") AS \"__vesk_set\""},
	    {"one-member concat keeps every row", "[17,,UNION%20ALL," + Q("[1,name,p]", "", "", P) + "]", kSelPerson},
	    {"data inputs, dotted names quoted per part",
	     Q("[1,amount,df_3][1,total,main.orders]", "[2,%3D,,[1,id,df_3][1,id,main.orders]]", "",
	       "[0,df_3,df_3][0,main.orders,main.orders]"),
	     "SELECT \"df_3\".\"amount\" AS \"val\", \"main.orders\".\"total\" AS \"val\" FROM \"df_3\" AS \"df_3\" CROSS "
	     "JOIN \"main\".\"orders\" AS \"main.orders\" WHERE (\"df_3\".\"id\" = \"main.orders\".\"id\")"},
	    {"identifiers with quotes are doubled", Q("[1,x,a%22b]", "", "", "[0,a%22b,Odd%22Name]"),
	     "SELECT \"a\"\"b\".\"x\"\"col\" AS \"x\" FROM \"odd\"\"table\" AS \"a\"\"b\""},
	    {"rollup", "[9,,,[10,,,[1,region,c][6,count,,[0,c,Company]]][11,,,][12,rollup,,[1,region,c]][13,,,[0,c,Company]][15,,,]]",
	     "SELECT \"c\".\"region\" AS \"region\", count(DISTINCT \"c\".\"id\") AS \"val\" FROM \"company\" AS \"c\" "
	     "GROUP BY ROLLUP (\"c\".\"region\")"},
	    {"a rollup ordered by a window over its groups",
	     "[9,,,[10,,,[1,region,c][6,count,,[0,c,Company]]][11,,,][12,rollup,,[1,region,c]][13,,,[0,c,Company]][15,,,]"
	     "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[6,count,,[0,c,"
	     "Company]]]]]]]]",
	     "SELECT \"c\".\"region\" AS \"region\", count(DISTINCT \"c\".\"id\") AS \"val\" FROM \"company\" AS \"c\" "
	     "GROUP BY ROLLUP (\"c\".\"region\") ORDER BY rank() OVER (ORDER BY count(DISTINCT \"c\".\"id\") DESC) ASC"},
	    {"ranks over partitions and sort keys",
	     Q("[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][7,r,,[6,dense_rank,,[12,,,[1,vip,p]][6,"
	       "sort_keys,,[6,sort_key_ASC,,[1,age,p]][6,sort_key_DESC,,[1,name,p]]]]]",
	       "", "", P),
	     "SELECT rank() OVER (ORDER BY \"p\".\"age\" DESC) AS \"val\", dense_rank() OVER (PARTITION BY "
	     "\"p\".\"vip\" ORDER BY \"p\".\"age\" ASC, \"p\".\"name\" DESC) AS \"r\" FROM \"person\" AS \"p\""},
	    {"value windows see the whole sorted partition",
	     Q("[6,last_value,,[1,name,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]][6,nth_value,,[1,name,p][12,,,]"
	       "[6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]][6,window_index,,[5,,2]]]",
	       "", "", P),
	     "SELECT last_value(\"p\".\"name\") OVER (ORDER BY \"p\".\"age\" ASC ROWS BETWEEN UNBOUNDED PRECEDING AND "
	     "UNBOUNDED FOLLOWING) AS \"val\", nth_value(\"p\".\"name\", 2) OVER (ORDER BY \"p\".\"age\" ASC ROWS "
	     "BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS \"val\" FROM \"person\" AS \"p\""},
	    {"running and broadcast aggregates",
	     Q("[6,cumsum_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]]][6,cummax_asc,,[1,age,p][12,,,"
	       "[1,vip,p]][6,sort_keys,,[6,sort_key_DESC,,[1,name,p]]]][6,sum_over,,[1,age,p][12,,,[1,vip,p]]][6,count_over,"
	       ",[12,,,]]",
	       "", "", P),
	     "SELECT sum(\"p\".\"age\") OVER (ORDER BY \"p\".\"name\" ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) "
	     "AS \"val\", max(\"p\".\"age\") OVER (PARTITION BY \"p\".\"vip\" ORDER BY \"p\".\"name\" DESC ROWS BETWEEN "
	     "UNBOUNDED PRECEDING AND CURRENT ROW) AS \"val\", sum(\"p\".\"age\") OVER (PARTITION BY \"p\".\"vip\") AS "
	     "\"val\", count(*) OVER () AS \"val\" FROM \"person\" AS \"p\""},
	    {"lag and lead with offset and default",
	     Q("[6,lag,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,lag_offset,,[5,,1]]][6,lead,,[1,age,p]"
	       "[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,lag_offset,,[5,,2]][6,lag_default,,[5,,0]]]",
	       "", "", P),
	     "SELECT lag(\"p\".\"age\", 1) OVER (ORDER BY \"p\".\"name\" ASC) AS \"val\", lead(\"p\".\"age\", 2, 0) OVER "
	     "(ORDER BY \"p\".\"name\" ASC) AS \"val\" FROM \"person\" AS \"p\""},
	    {"top-K per group and a window condition go to QUALIFY",
	     Q("[1,name,p]",
	       "[6,top,2,[12,,,[1,vip,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][2,%3E,,[6,sum_over,,[1,age,p][12,,,]][5,,"
	       "50]]",
	       "", P),
	     kSelPerson + " QUALIFY row_number() OVER (PARTITION BY \"p\".\"vip\" ORDER BY \"p\".\"age\" DESC) <= 2 AND "
	                  "(sum(\"p\".\"age\") OVER () > 50)"},
	    {"bottom and distinct tops per group",
	     Q("[1,name,p]",
	       "[6,bottom,1,[12,,,[1,vip,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][6,top_distinct,%27__VESK_PARAM_k__%"
	       "27,[12,,,[1,vip,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
	       "", P),
	     kSelPerson + " QUALIFY row_number() OVER (PARTITION BY \"p\".\"vip\" ORDER BY \"p\".\"age\" ASC) <= 1 AND "
	                  "dense_rank() OVER (PARTITION BY \"p\".\"vip\" ORDER BY \"p\".\"age\" DESC) <= "
	                  "'__VESK_PARAM_k__'"},
	    {"aggregates over coarser groups than the query's",
	     Q("[1,region,c][1,vip,p][6,count,,[0,p,Person][12,,,[1,region,c][1,vip,p]]][6,sum,,[1,age,p][12,,,[1,region,c]]"
	       "[5,vesk_scalar_agg,true]][6,max,,[1,age,p][5,vesk_scalar_agg,true]]",
	       "[2,%3D,,[1,employer,p][0,c,Company]]", "[1,region,c][1,vip,p]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"region\" AS \"region\", \"p\".\"vip\" AS \"vip\", count(DISTINCT \"p\".\"id\") AS \"val\", "
	     "sum(sum(\"p\".\"age\")) OVER (PARTITION BY \"c\".\"region\") AS \"val\", max(max(\"p\".\"age\")) OVER () AS "
	     "\"val\" FROM \"company\" AS \"c\" CROSS JOIN \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\") "
	     "GROUP BY \"c\".\"region\", \"p\".\"vip\""},
	    {"count of a primary-keyed concept over coarser groups beside a join gathers the identities",
	     Q("[1,amount,o][6,count,,[0,l,Line][5,vesk_scalar_agg,true]]", "[2,%3D,,[1,order,l][0,o,Order]]", "[1,amount,o]",
	       "[0,l,Line][0,o,Order]"),
	     "SELECT \"o\".\"amount\" AS \"amount\", list_aggregate(list_distinct(flatten(list(list((\"l\".\"order_id\", "
	     "\"l\".\"line_no\"))) OVER ())), 'count') AS \"val\" FROM \"line\" AS \"l\" CROSS JOIN \"orders\" AS \"o\" "
	     "WHERE (\"l\".\"order_id\" = \"o\".\"id\") GROUP BY \"o\".\"amount\""},
	    {"median over coarser groups gathers the groups' values",
	     Q("[1,name,p][1,vip,p][6,median,,[1,age,p][12,,,[1,vip,p]]]", "", "[1,name,p][1,vip,p]", P),
	     "SELECT \"p\".\"name\" AS \"name\", \"p\".\"vip\" AS \"vip\", list_aggregate(flatten(list(list(\"p\".\"age\")) "
	     "OVER (PARTITION BY \"p\".\"vip\")), 'median') AS \"val\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\", "
	     "\"p\".\"vip\""},
	    {"average over coarser groups is the groups' sums over their counts",
	     Q("[1,name,p][1,vip,p][6,avg,,[1,age,p][12,,,[1,vip,p]]]", "", "[1,name,p][1,vip,p]", P),
	     "SELECT \"p\".\"name\" AS \"name\", \"p\".\"vip\" AS \"vip\", (CAST(sum(sum(\"p\".\"age\")) OVER (PARTITION BY "
	     "\"p\".\"vip\") AS DOUBLE) / NULLIF(sum(count(\"p\".\"age\")) OVER (PARTITION BY \"p\".\"vip\"), 0)) AS \"val\" "
	     "FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\", \"p\".\"vip\""},
	    {"aggregate per the keys beside a projection that refines the groups combines the groups",
	     Q("[1,region,c][1,name,p][7,s,,[6,sum,,[1,age,p][12,,,[0,c,Company]][5,vesk_scalar_agg,true]]]",
	       "[2,%3D,,[1,employer,p][0,c,Company]]", "[0,c,Company]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"region\" AS \"region\", \"p\".\"name\" AS \"name\", sum(sum(\"p\".\"age\")) OVER (PARTITION BY "
	     "\"c\".\"id\") AS \"s\" FROM \"company\" AS \"c\" CROSS JOIN \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" = "
	     "\"c\".\"id\") GROUP BY \"c\".\"id\", \"p\".\"id\", \"c\".\"region\", \"p\".\"name\""},
	    {"aggregate per the keys beside properties of the keys stays plain",
	     Q("[1,region,c][7,s,,[6,sum,,[1,age,p][12,,,[0,c,Company]][5,vesk_scalar_agg,true]]]",
	       "[2,%3D,,[1,employer,p][0,c,Company]]", "[0,c,Company]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"region\" AS \"region\", sum(\"p\".\"age\") AS \"s\" FROM \"company\" AS \"c\" CROSS JOIN "
	     "\"person\" AS \"p\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\") GROUP BY \"c\".\"id\", \"c\".\"region\""},
	    {"top-K of a grouped query by a grouped value and by an aggregate",
	     "[9,,,[10,,,[1,region,c][7,n,,[6,count,,]]][11,,,][12,,,][13,,,[0,c,Company]][15,,,]"
	     "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[6,count,,]][6,sort_key_ASC,,[1,region,c]]]]",
	     "SELECT \"c\".\"region\" AS \"region\", count(*) AS \"n\" FROM \"company\" AS \"c\" GROUP BY \"c\".\"region\" "
	     "ORDER BY count(*) DESC, \"c\".\"region\" ASC LIMIT 2"},
	    {"top-K of a query grouped by an entity by that entity's property reads it once per group",
	     "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[1,age,p][12,,,[0,p,Person]][5,vesk_scalar_agg,true]]]][11,,,]"
	     "[12,,,[0,p,Person]][13,,,[0,p,Person]][15,,,][16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
	     "SELECT \"p\".\"name\" AS \"name\", count(\"p\".\"age\") AS \"n\" FROM \"person\" AS \"p\" GROUP BY "
	     "\"p\".\"id\", \"p\".\"name\" ORDER BY any_value(\"p\".\"age\") DESC LIMIT 2"},
	    {"window of a query grouped by an entity reads the entity's values from the GROUP BY",
	     "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[1,age,p][12,,,[0,p,Person]][5,vesk_scalar_agg,true]]]"
	     "[7,r,,[6,rank,,[6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]][12,,,[1,employer,p]]]]]"
	     "[11,,,][12,,,[0,p,Person]][13,,,[0,p,Person]][15,,,]]",
	     "SELECT \"p\".\"name\" AS \"name\", count(\"p\".\"age\") AS \"n\", rank() OVER (PARTITION BY "
	     "\"p\".\"employer_id\" ORDER BY \"p\".\"age\" DESC) AS \"r\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"id\", "
	     "\"p\".\"name\", \"p\".\"age\", \"p\".\"employer_id\""},
	    {"a person's value computed with a total per region is grouped beside the person",
	     "[9,,,[10,,,[7,k,,[1,name,p]][7,s,,[2,/,,[1,age,p][6,sum,,[1,age,p][12,,,[1,region,c]][5,vesk_scalar_agg,"
	     "true]]]]][11,,,[2,%3D,,[1,employer,p][0,c,Company]]][12,,,[1,region,c]][13,,,[0,p,Person][0,c,Company]]"
	     "[15,,,]]",
	     "SELECT \"p\".\"name\" AS \"k\", (\"p\".\"age\" / sum(sum(\"p\".\"age\")) OVER (PARTITION BY \"c\".\"region\")) AS "
	     "\"s\" FROM \"person\" AS \"p\" CROSS JOIN \"company\" AS \"c\" WHERE (\"p\".\"employer_id\" = \"c\".\"id\") GROUP BY "
	     "\"c\".\"region\", \"p\".\"id\", \"p\".\"name\", \"p\".\"age\""},
	    {"a grouping key computing with the block's aggregate is a value of each group, not a key",
	     "[9,,,[10,,,[7,i,,[1,id,p]][7,d,,[2,-,,[1,age,p][6,avg,,[1,age,p]]]]][11,,,][12,,,[7,i,,[1,id,p]]"
	     "[7,d,,[2,-,,[1,age,p][6,avg,,[1,age,p]]]]][13,,,[0,p,Person]][15,,,]]",
	     "SELECT \"p\".\"id\" AS \"i\", (\"p\".\"age\" - avg(\"p\".\"age\")) AS \"d\" FROM \"person\" AS \"p\" GROUP BY "
	     "\"p\".\"id\", \"p\".\"age\""},
	    {"weighted link and casts",
	     Q("[6,cast,,[1,age,p][5,,%27decimal(10%2C%202)%27]][6,try_cast,,[1,name,p][5,,%27INTEGER%5B%5D%27]]",
	       "[27,friends,p,[5,,q][5,,0.5][5,,2024]]", "", "[0,p,Person][0,q,Person]"),
	     "SELECT CAST(\"p\".\"age\" AS DECIMAL(10, 2)) AS \"val\", TRY_CAST(\"p\".\"name\" AS INTEGER[]) AS \"val\" "
	     "FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\" WHERE EXISTS (SELECT 1 FROM \"friendship\" AS "
	     "\"__vesk_jt_1\" WHERE \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"friend_id\" = "
	     "\"q\".\"id\" AND \"__vesk_jt_1\".\"weight\" = 0.5 AND \"__vesk_jt_1\".\"year\" = 2024)"},
	    {"weighted link binds its value variables to the bridge row",
	     Q("[1,name,q][0,w,Primitive][0,y,Primitive]", "[27,friends,p,[5,,q][0,w,Primitive][0,y,Primitive]]", "",
	       "[0,p,Person][0,q,Person][0,w,Primitive][0,y,Primitive]"),
	     "SELECT \"q\".\"name\" AS \"name\", \"__vesk_jt_1\".\"weight\" AS \"w\", \"__vesk_jt_1\".\"year\" AS \"y\" "
	     "FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\" INNER JOIN \"friendship\" AS \"__vesk_jt_1\" ON "
	     "\"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND \"__vesk_jt_1\".\"friend_id\" = \"q\".\"id\""},
	    {"weighted link binds its value, a fixed index stays a join condition",
	     Q("[0,w,Primitive]", "[27,friends,p,[5,,q][0,w,Primitive][5,,2024]][2,%3E,,[0,w,Primitive][5,,1]]", "",
	       "[0,p,Person][0,q,Person][0,w,Primitive]"),
	     "SELECT \"__vesk_jt_1\".\"weight\" AS \"w\" FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\" "
	     "INNER JOIN \"friendship\" AS \"__vesk_jt_1\" ON \"__vesk_jt_1\".\"person_id\" = \"p\".\"id\" AND "
	     "\"__vesk_jt_1\".\"friend_id\" = \"q\".\"id\" AND \"__vesk_jt_1\".\"year\" = 2024 WHERE "
	     "(\"__vesk_jt_1\".\"weight\" > 1)"},
	    {"constant-false filter kept in the SQL", Q("[1,name,p]", "[2,%3D%3D,,[5,,1][5,,2]]", "", P),
	     kSelPerson + " WHERE (1 = 2)"},
	};
}

// A text that must not compile. One fragment of the message is expected and not the whole, so the
// wording around it may change freely. The prefix and the type of the error are the same for all
// entries and are checked in TestRefusals.
struct Refusal {
	const char *name;
	std::string wire;
	// Looked for anywhere in the message, so it should be particular to the reason. "is not a
	// literal" would pass whichever value was refused, while "'1; DROP TABLE person' is not a
	// literal" also proves that the field was decoded before it was judged, since the wire text
	// has %3B and %20 in those places.
	std::string message_part;
};

// Several entries have a neighbour in GoldenCases that does compile, and the pair marks the
// border. Here a sum of ages is sorted by p's age: the single group has many ages, so there is no
// value to sort by. The golden case that is grouped by p sorts by the same age and gets
// any_value(age), because a group of one person has one age.
std::vector<Refusal> Refusals() {
	// Some entries put a piece of SQL where a constant, a limit, a hop count or a type name
	// belongs. They must stop in the compiler, because an accepted value of these kinds ends up in
	// the SQL text: limit 10 becomes LIMIT 10. Others are well formed but make no sense together:
	// in the path walk the node's value 3 is the minimum of hops and its first child 1 the
	// maximum, an empty range, and the message names both numbers.
	return {
	    {"top-K by an ungrouped value of a grouped query",
	     "[9,,,[10,,,[7,s,,[6,sum,,[1,age,p]]]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]"
	     "[16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
	     "neither grouped nor aggregated"},
	    {"unknown concept", Q("[1,name,x]", "", "", "[0,x,Nobody]"), "unknown concept 'Nobody'"},
	    {"window over groups partitioned by a value that is neither grouped nor one per group",
	     "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[0,p,Person]]][7,r,,[6,rank,,[6,sort_keys,,[6,sort_key_DESC,,"
	     "[6,count,,[0,p,Person]]]][12,,,[1,age,p]]]]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]",
	     "which is neither a grouping key nor one value per group"},
	    {"rollup over an aggregate",
	     "[9,,,[10,,,[7,n,,[6,count,,[0,o,Order][12,,,[0,p,Person]]]][6,count,,[0,p,Person][12,,,[6,count,,[0,o,Order][12,,,[0,p,Person]]]]]][11,,,][12,rollup,,[6,count,,[0,o,Order][12,,,[0,p,Person]]]]"
	     "[13,,,[0,o,Order][0,p,Person]][15,,,]]",
	     "a rollup over an aggregate is not supported"},
	    {"grouped by aggregates of different keys",
	     Q("[7,n,,[6,count,,[0,o,Order][12,,,[0,p,Person]]]][7,m,,[6,sum,,[1,amount,o][12,,,[0,o,Order]]]][6,count,,[0,p,Person][12,,,[6,count,,[0,o,Order][12,,,[0,p,Person]]][6,sum,,[1,amount,o][12,,,[0,o,Order]]]]]", "", "[6,count,,[0,o,Order][12,,,[0,p,Person]]][6,sum,,[1,amount,o][12,,,[0,o,Order]]]", "[0,o,Order][0,p,Person]"),
	     "whose keys differ from another's"},
	    {"function outside the name table", Q("[6,system,,[5,,%27ls%27]]", "", "", P), "unknown function 'system'"},
	    {"spliced SQL in a constant", Q("[1,name,p]", "[2,%3D,,[1,age,p][5,,1%3B%20DROP%20TABLE%20person]]", "", P),
	     "'1; DROP TABLE person' is not a literal"},
	    {"bare date text", Q("[1,name,p]", "[2,%3D,,[1,age,p][5,,2024-01-31]]", "", P), "'2024-01-31' is not a literal"},
	    {"bare word", Q("[1,name,p]", "[2,%3D,,[1,name,p][5,,abc]]", "", P), "'abc' is not a literal"},
	    {"string with a lone quote", Q("[1,name,p]", "[2,%3D,,[1,name,p][5,,%27a%27%20OR%201%3D1%20--%27]]", "", P),
	     "is not a literal"},
	    {"typed literal with an unknown type", Q("[1,name,p]", "[2,%3D,,[1,name,p][5,,EVIL%20%27x%27]]", "", P),
	     "is not a literal"},
	    {"limit that is not a number", Q("[1,name,p]", "", "", P, "[16,,,[5,limit,1%3B%20DROP]]"),
	     "is neither a whole number nor a query parameter"},
	    {"unknown operator", Q("[1,name,p]", "[2,%3C%3E,,[1,age,p][5,,1]]", "", P), "unknown operator '<>'"},
	    {"path walk with its minimum above its maximum",
	     Q("[1,step,w]", "", "", "[0,w,w[16,friends,3,[5,,1][5,,Person][5,,Person][5,,a][5,,b]]]"),
	     "has a minimum of 3 hops above its maximum of 1"},
	    {"path walk with a hop count that is SQL",
	     Q("[1,step,w]", "", "", "[0,w,w[16,friends,1,[5,,3%29%20UNION%20SELECT%201][5,,Person][5,,Person][5,,a][5,,b]]]"),
	     "must be a non-negative integer"},
	    {"regular path query without its fixed children", Q("[1,step,w]", "", "", "[0,w,w[16,__vesk_rpq__,x,[5,,ANY]]]"),
	     "is missing"},
	    {"regular path query with an unknown selector",
	     Q("[1,dst,w]", "", "", "[0,w,w[16,__vesk_rpq__,%60friends%60,[5,,SOME][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]"
	                            "[16,friends,Person,[5,,friends]]]]"),
	     "unknown selector 'SOME'"},
	    {"regular path query with an unknown restrictor",
	     Q("[1,dst,w]", "", "", "[0,w,w[16,__vesk_rpq__,%60friends%60,[5,,ANY][5,,0][5,,walk][16,,][16,,][5,,][5,,1]"
	                            "[16,friends,Person,[5,,friends]]]]"),
	     "unknown restrictor 'walk'"},
	    {"regular path query with k below 1",
	     Q("[1,dst,w]", "", "", "[0,w,w[16,__vesk_rpq__,%60friends%60,[5,,ANY_K][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]"
	                            "[16,friends,Person,[5,,friends]]]]"),
	     "needs k of at least 1"},
	    {"regular path query whose pattern names no spec",
	     Q("[1,dst,w]", "", "", "[0,w,w[16,__vesk_rpq__,%60enemies%60,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]"
	                            "[16,friends,Person,[5,,friends]]]]"),
	     "the label 'enemies' names no relationship"},
	    {"regular path query over a value relationship",
	     Q("[1,dst,w]", "", "", "[0,w,w[16,__vesk_rpq__,%60tags%60,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]"
	                            "[16,tags,Person,[5,,tags]]]]"),
	     "holds values, not entities"},
	    {"regular path query with a start query that is two statements",
	     Q("[1,dst,w]", "", "", "[0,w,w[16,__vesk_rpq__,%60friends%60,[5,,ANY][5,,0][5,,WALK][16,,][16,,Person]"
	                            "[5,,SELECT%201%3B%20DROP%20TABLE%20person][16,friends,Person,[5,,friends]]]]"),
	     "is not one query"},
	    {"type name that is SQL", Q("[6,cast,,[1,age,p][5,,%27INT)%20FROM%20x%20--%27]]", "", "", P),
	     "is not a SQL type name"},
	    {"weighted link on a foreign key", Q("[1,name,p]", "[27,employer,p,[5,,c][5,,1]]", "", "[0,p,Person][0,c,Company]"),
	     "is not a relationship stored in a bridge table"},
	    {"graph algorithm", Q("[1,name,p]", "[14,pagerank,p,[5,,p][16,pagerank,,]]", "", P), "graph algorithm"},
	    {"top-K per group with a spliced limit",
	     Q("[1,name,p]", "[6,top,3%20OR%201,[12,,,[1,vip,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]", "", P),
	     "is neither a whole number nor a query parameter"},
	    {"window without its argument", Q("[6,lag,,[12,,,][6,sort_keys,,]]", "", "", P), "needs an argument"},
	    {"entity creation in an expression", Q("[1,name,p]", "[2,%3D,,[1,name,p][25,Person,,]]", "", P),
	     "ENTITY_CREATION in an expression"},
	    {"navigation with an index on a foreign key", Q("[1,name,c]", "", "", "[0,p,Person][0,c,Company[1,employer,p[5,,1]]]"),
	     "takes no index arguments"},
	    {"navigation with too many index values",
	     Q("[1,name,f]", "", "", "[0,p,Person][0,f,Person[1,friends,p[5,,1][5,,2]]]"), "navigated with 2 index values"},
	    {"navigation with a computed index value",
	     Q("[1,name,f]", "", "", "[0,p,Person][0,f,Person[1,friends,p[1,age,p]]]"), "an index value of navigation"},
	    {"column of an owner that is neither a variable nor a nested query", Q("[1,col_0,query_9]", "", "", P),
	     "'query_9' is used in the query but is not one"},
	    {"entity creation as a condition",
	     Q("[1,name,p]", "[3,%26,,[25,Person,,[7,id,,[5,,1]]][2,%3E,,[1,age,p][5,,1]]]", "", P),
	     "ENTITY_CREATION of concept 'Person' used as a condition"},
	    {"entity creation without its composite key's second part",
	     Q("[1,price,i]", "[2,%3D,,[0,i,Item][25,Item,,[7,sku,,[5,,1]]]]", "", "[0,i,Item]"),
	     "no value for the identity field 'batch'"},
	    {"entity creation of a query-result concept", Q("[1,col_0,s]", "[2,%3D,,[0,s,Sub][25,Sub,,[7,id,,[5,,1]]]]", "",
	     "[0,s,Sub]"), "has no identity column"},
	    {"set operation without members", "[17,,UNION,]", "without member queries"},
	    {"query without projections", Q("", "", "", P), "at least one projection"},
	    {"alias that is not a variable", Q("[1,name,zz]", "", "", P), "'zz' is used in the query but is not one"},
	    {"relationship without a mapping", Q("[1,name,c]", "", "", "[0,p,Person][0,c,Company[1,unmapped,p]]"),
	     "has no registered mapping"},
	    {"aggregate keyed apart from the query",
	     Q("[1,name,p][6,sum,,[1,age,p][12,,,[1,vip,p]]]", "", "[1,name,p]", P),
	     "keys that are not among the query's GROUP BY keys"},
	    {"condition or value", Q("[1,name,p]", "[4,%7C,,[2,%3E,,[1,age,p][5,,1]][5,,3]]", "", P),
	     "'|' joins a condition with a value"},
	    {"malformed text", "[9,,,[10,,", "malformed wire AST"},
	    {"not a query", "[1,name,p]", "expected a QUERY or UNION_QUERY node"},
	    {"aggregate of a concept other than count", Q("[6,sum,,[0,p,Person]]", "", "", P), "aggregate one of its properties"},
	    {"identity of a query-result concept", Q("[1,col_0,s]", "[2,%3D,,[0,s,Sub][5,,1]]", "", "[0,s,Sub]"),
	     "has no identity column"},
	};
}

// A wire field: every byte but letters and digits percent-encoded.
std::string Field(const std::string &text) {
	static const char kHex[] = "0123456789ABCDEF";
	std::string out;
	// The type matters twice where plain char is signed: std::isalnum is undefined for a negative
	// value other than EOF, and a negative c would shift to a negative index into kHex. Both would
	// happen for bytes from 128 up.
	for (unsigned char c : text) {
		// Commas and brackets are wire syntax, so a SQL text such as "SELECT 1, 2" would otherwise
		// end its field at the comma. Encoding spaces and quotes as well does no harm, since the
		// reader decodes the whole field. In the "C" locale, which a program starts with, isalnum
		// holds for ASCII letters and digits alone.
		if (std::isalnum(c)) {
			out += static_cast<char>(c);
		} else {
			out += '%';
			// The high half comes first: ';' is byte 3B in hexadecimal, so c >> 4 is 3 and c & 0xF
			// is 11, which gives %3B. Both indexes stay within 0 to 15.
			out += kHex[c >> 4];
			out += kHex[c & 0xF];
		}
	}
	return out;
}

// The SQL text of a CTE is kept as it stands only when it is one query inside its parentheses.
void TestCteTexts(const InMemoryCompileCatalog &catalog) {
	struct Case {
		const char *name;
		// A std::string and not a const char *, because one case has a zero byte inside and gives
		// its length explicitly. A C string would end at that byte and leave "SELECT 1 AS col_0",
		// a query that compiles.
		std::string sql;
		const char *refusal; // nullptr: compiles, with the text kept as it stands
	};
	// The compiler puts the text between the parentheses of WITH "q1" AS ( ... ). The text "SELECT
	// 1 AS col_0); DROP TABLE person; --" would close that parenthesis itself and go on as a
	// statement of its own, so a text may not close more than it has opened. Inside quotes the
	// same bytes are data, and ';--)' in a string is accepted. The dollar sign has two readings as
	// well: $lim is a parameter, while $$x$$ and $t$x$t$ are strings and refused.
	const std::vector<Case> cases = {
	    {"plain query", "SELECT 1 AS col_0", nullptr},
	    {"set operation", "(SELECT 1 AS col_0) UNION (SELECT 2)", nullptr},
	    {"quotes holding what is refused outside them", "SELECT ';--)' AS \"a;)\"\"--\", 'it''s' AS col_0", nullptr},
	    {"named parameter", "SELECT $lim AS col_0", nullptr},
	    {"second statement", "SELECT 1 AS col_0; DROP TABLE person", "a ';'"},
	    {"second statement after the CTE", "SELECT 1 AS col_0); DROP TABLE person; --", "closes more than"},
	    {"query of its own after the CTE", "SELECT 1 AS col_0) SELECT * FROM secret WHERE (1 = 1", "closes more than"},
	    {"comment eating the rest", "SELECT 1 AS col_0 --", "a comment"},
	    {"block comment", "SELECT /* x */ 1 AS col_0", "a comment"},
	    {"unclosed string", "SELECT 'abc AS col_0", "an unclosed string"},
	    {"unclosed quoted name", "SELECT 1 AS \"col_0", "an unclosed quoted name"},
	    {"escape string", "SELECT E'\\'' AS col_0", "a string with a prefix"},
	    {"dollar-quoted string", "SELECT $$x$$ AS col_0", "a dollar-quoted string"},
	    {"tagged dollar quote", "SELECT $t$x$t$ AS col_0", "a dollar-quoted string"},
	    {"unclosed parenthesis", "SELECT (1 AS col_0", "never closed"},
	    {"not a query", "DELETE FROM person", "does not begin with SELECT"},
	    {"NUL byte", std::string("SELECT 1 AS col_0\0; DROP TABLE person", 38), "a NUL byte"},
	};
	for (auto &c : cases) {
		// The concept Sub stands for the rows of a table called q1, so a variable s of Sub makes
		// the outer query read the CTE of that name in section 15. The names must agree, or the
		// CTE would be defined without being read.
		std::string wire = "[9,,,[10,,,[1,col_0,s]][11,,,][12,,,][13,,,[0,s,Sub]][15,,,[5,q1," + Field(c.sql) + "]]]";
		std::string label = std::string("CTE text: ") + c.name;
		try {
			auto result = CompileWireText(wire, catalog);
			// rfind with start position 0 can match at the very beginning only, so this tests a
			// prefix without searching the rest. The CTE text must stand there byte for byte, be
			// closed by one parenthesis and be followed by the outer SELECT. A case with a refusal
			// fails here whatever it compiled to, as the first operand is false.
			Report(!c.refusal && result.sql.rfind("WITH \"q1\" AS (" + c.sql + ") SELECT ", 0) == 0, label,
			       "compiled: " + result.sql);
		} catch (const std::exception &e) {
			std::string message = e.what();
			// The pointer is tested first for a reason: it is null for a case that should compile,
			// && stops there, and message.find is not called with a null pointer, which would be
			// undefined. The prefix holds the CTE's name, so the message must also say which CTE
			// was refused.
			Report(c.refusal && message.rfind("vesk: the SQL of CTE 'q1' is not one query: ", 0) == 0 &&
			           message.find(c.refusal) != std::string::npos,
			       label, message);
		}
	}
}

// Puts leaf between depth copies of open and as many of tail: Nest(2, "[6,NOT,,", "[1,vip,p]",
// "]") is [6,NOT,,[6,NOT,,[1,vip,p]]]. An operand at the end of open gives a tree that grows on
// its right side, an operand at the start of tail one that grows on its left. Depth 0 gives the
// bare leaf. Loops build the text, so a depth of 20000 costs no stack here. The caller must see to
// it that the brackets of open and tail match.
std::string Nest(size_t depth, const std::string &open, const std::string &leaf, const std::string &tail) {
	std::string text;
	for (size_t i = 0; i < depth; i++) {
		text += open;
	}
	text += leaf;
	for (size_t i = 0; i < depth; i++) {
		text += tail;
	}
	return text;
}

// Every golden case compiles to its SQL, twice alike, without a semicolon; with `dump`, prints what
// each compiles to instead.
void TestGoldenCases(const InMemoryCompileCatalog &catalog, bool dump) {
	// GoldenCases returns a temporary; the range-based for keeps it alive for the whole loop, so g
	// may refer into it.
	for (auto &g : GoldenCases()) {
		try {
			// Stands before the test of dump, so both modes compile in the same way. A case that
			// throws during a dump goes to Report and has no line with its SQL, and main returns 0
			// all the same, so a script that reads the dump must not take the exit status as proof
			// that it is complete.
			auto result = CompileWireText(g.wire, catalog);
			// The dump writes the SQL just compiled and not the expected one, so it also serves
			// while a golden text is out of date. The comparisons below are skipped.
			if (dump) {
				std::cout << g.name << "\t" << result.sql << "\n";
				continue;
			}
			Report(result.sql == g.sql, g.name, "\n  got      " + result.sql + "\n  expected " + g.sql);
			// A second compile on the same catalog brings out state that survives the first. A
			// counter kept between compiles would turn __vesk_jt_1 into __vesk_jt_2, and a
			// container ordered by address could swap two joins from one run to the next.
			auto again = CompileWireText(g.wire, catalog);
			Report(again.sql == result.sql, std::string(g.name) + " (deterministic)", "second compile differs");
			// back() is undefined on an empty string, so the test for empty has to come first. An
			// empty text passes this line, but it has already failed the comparison above, since
			// none of the golden cases expects one.
			Report(result.sql.empty() || result.sql.back() != ';', std::string(g.name) + " (no semicolon)", result.sql);
		} catch (const std::exception &e) {
			// An exception fails this case alone; the loop goes on with the next one.
			Report(false, g.name, std::string("threw: ") + e.what());
		}
	}
}

// Walk variables read a CTE of their query and are bound to their endpoints by filters; every
// value of the walk is a quoted literal.
void TestWalks(const InMemoryCompileCatalog &catalog) {
	// A walk is a variable whose FROM entry has a node 16 as its child. That node holds the
	// relationship, the hop range and the ends, and the compiler turns it into a CTE named after
	// the variable, which the rest of the query reads like a table.
	struct WalkCase {
		const char *name;
		// In the first case the last two children of the walk name the variables a and b. The
		// compiler ties them to the walk's src and dst by filters, and it ties w_node, listed as a
		// Person beside w_tbl, to the walk's node_id. In the last case the node 16 that names e
		// does the same for the end of the path.
		std::string wire;
		// Each fragment must occur somewhere in the SQL. Neither their order nor the text between
		// them is checked, so a change elsewhere in the walk's CTE passes unnoticed here.
		std::vector<std::string> parts;
	};
	// The hop range, traced: value 1 with first child 3 becomes (friends){1,3}, and a first child
	// None leaves the range open, {2,}. The open range runs as SIMPLE and not as WALK, because in
	// a graph with a cycle there is no end to the walks of two or more hops, while paths that
	// repeat no node are finite in number. The start value x'); DROP TABLE person; -- comes out
	// inside one literal with its quote doubled, and the start value True is passed in two
	// spellings, 'True' and 'true'.
	std::vector<WalkCase> walks = {
	    {"path walk bound to its ends and node references",
	     Q("[1,name,a][1,step,w_tbl][1,name,w_node]", "", "",
	       "[0,a,Person][0,b,Person][0,w_tbl,w_tbl[16,friends,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]"
	       "[0,w_node,Person]"),
	     {"WITH \"w_tbl\" AS (WITH \"__vesk_e\" AS NOT MATERIALIZED (SELECT s, d, CAST(0 AS INTEGER) AS l FROM (SELECT "
	      "\"r\".\"person_id\" AS s, \"r\".\"friend_id\" AS d FROM \"friendship\" AS r",
	      "'(`friends`){1,3}', 'ALL_PATHS', 0, 'WALK')",
	      "(\"w_tbl\".\"src\" = \"a\".\"id\") AND (\"w_tbl\".\"dst\" = \"b\".\"id\") AND "
	      "(\"w_tbl\".\"node_id\" = \"w_node\".\"id\")"}},
	    {"unbounded path walk repeats no node",
	     Q("[1,step,w]", "", "", "[0,w,w[16,friends,2,[5,,None][5,,Person][5,,Person][5,,a][5,,b]]]"),
	     {"'(`friends`){2,}', 'ALL_PATHS', 0, 'SIMPLE')"}},
	    {"regular path query with quoted start values and its end",
	     Q("[1,dst,r][1,name,e]", "", "",
	       "[0,r,r[16,__vesk_rpq__,%28%60friends%60%29%2B,[5,,SHORTEST_K][5,,2][5,,TRAIL][16,e,Person][16,,][5,,]"
	       "[5,,x%27%29%3B%20DROP%20TABLE%20person%3B%20--][5,,True][16,friends,Person,[5,,friends]]]][0,e,Person]"),
	     {"CAST(['x''); DROP TABLE person; --', 'True', 'true'] AS VARCHAR[])",
	      "'(`friends`)+', 'SHORTEST_K', 2, 'TRAIL')", "\"r\".\"dst\" = \"e\".\"id\""}},
	};
	for (auto &w : walks) {
		try {
			std::string sql = CompileWireText(w.wire, catalog).sql;
			bool ok = true;
			for (auto &part : w.parts) {
				// Once a fragment is missing, ok stays false and && no longer searches for the
				// others. The failure prints the whole SQL and does not say which fragment was
				// missing, so the parts have to be compared by hand.
				ok = ok && sql.find(part) != std::string::npos;
			}
			Report(ok, w.name, sql);
		} catch (const std::exception &e) {
			Report(false, w.name, std::string("refused: ") + e.what());
		}
	}
}

// Every refusal is a compile error whose message says what was refused.
void TestRefusals(const InMemoryCompileCatalog &catalog) {
	for (auto &r : Refusals()) {
		try {
			auto result = CompileWireText(r.wire, catalog);
			// Compiling at all is the failure here. The SQL goes into the report because it shows
			// how the refused piece was read.
			Report(false, r.name, "compiled to " + result.sql);
		} catch (const CompileError &e) {
			std::string message = e.what();
			// compare(0, 6, ...) looks at the six characters of "vesk: " at the start of the
			// message. The fragment alone is not enough, since it could also stand in a message
			// that reached the caller without the prefix.
			Report(message.find(r.message_part) != std::string::npos && message.compare(0, 6, "vesk: ") == 0, r.name,
			       "message: " + message);
		} catch (const std::exception &e) {
			// Handlers are tried from the top, so CompileError has to be caught before the general
			// type. What arrives here fails the case even if its words would have matched, because
			// a caller that catches CompileError would miss it.
			Report(false, r.name, std::string("threw a non-compile error: ") + e.what());
		}
	}
}

// Contradictions: a constant-false top-level filter, and nothing else.
void TestContradictions(const InMemoryCompileCatalog &catalog) {
	struct Flag {
		const char *name;
		// Goes in as section 11 of a plain query on p. Several entries side by side in that
		// section all have to hold, just like the operands of a conjunction.
		std::string filters;
		bool contradiction;
	};
	// A filter is flagged when an operand of the top-level conjunction is false by its constants
	// alone: 2 < 1 beside vip makes the conjunction false whatever vip is. Under a disjunction the
	// same kind of operand proves nothing, as vip may still hold. The comparison of age with 2
	// depends on the rows, so it is not flagged either. The flag does not replace the SQL: the
	// last golden case keeps WHERE (1 = 2).
	std::vector<Flag> flags = {
	    {"1 == 2", "[2,%3D%3D,,[5,,1][5,,2]]", true},
	    {"False", "[5,,False]", true},
	    {"2 < 1 inside a conjunction", "[3,%26,,[1,vip,p][2,%3C,,[5,,2][5,,1]]]", true},
	    {"1 = 1", "[2,=,,[5,,1][5,,1]]", false},
	    {"a data comparison", "[2,%3D,,[1,age,p][5,,2]]", false},
	    {"false only under OR", "[4,%7C,,[2,%3D,,[5,,1][5,,2]][1,vip,p]]", false},
	};
	for (auto &f : flags) {
		try {
			auto result = CompileWireText(Q("[1,name,p]", f.filters, "", P), catalog);
			// A false alarm counts as much as a miss, since it would call a query empty that can
			// return rows. The SQL is not compared here; the golden cases cover how such filters
			// are written.
			Report(result.contradiction == f.contradiction, std::string("contradiction: ") + f.name,
			       result.contradiction ? "flagged" : "not flagged");
		} catch (const std::exception &e) {
			Report(false, std::string("contradiction: ") + f.name, e.what());
		}
	}
}

// A set operation is a contradiction as its operator combines its members'.
void TestSetOperationContradictions(const InMemoryCompileCatalog &catalog) {
	struct UnionFlag {
		// Written into the wire text as it stands, without a pass through Field, so the space has
		// to be encoded here already: UNION%20ALL.
		const char *op;
		bool first_false, second_false, contradiction;
	};
	// A union is a contradiction when all its members are, an intersection when one of them is, a
	// difference when its first member is. EXCEPT with a false second member is therefore not
	// flagged, because taking nothing away leaves the first member's rows, while INTERSECT with
	// the same two members is. UNION with a false first member still returns the rows of the
	// second.
	std::vector<UnionFlag> union_flags = {
	    {"UNION", true, false, false},     {"UNION%20ALL", true, true, true}, {"INTERSECT", false, true, true},
	    {"INTERSECT", false, false, false}, {"EXCEPT", false, true, false},  {"EXCEPT", true, false, true},
	};
	for (auto &u : union_flags) {
		// The two kinds of member differ in the filter 1 == 2 and in nothing else, so a changed
		// flag of the set operation can be traced to the members' own flags.
		auto member = [&](bool contradictory) {
			return Q("[1,name,p]", contradictory ? "[2,%3D%3D,,[5,,1][5,,2]]" : "", "", P);
		};
		// The suffix gives the truth of the members and so turns the flags round: first_false
		// prints F. The EXCEPT case whose second member is false is reported as "EXCEPT TF". Both
		// letters are needed to tell apart the entries that share an operator.
		std::string name = std::string("set operation contradiction: ") + u.op + (u.first_false ? " F" : " T") +
		                   (u.second_false ? "F" : "T");
		try {
			// Node 17 has an empty name, the operator as its value and the members as its
			// children. The order of the members is the order in the SQL, and for EXCEPT it
			// decides the result.
			auto result = CompileWireText("[17,," + std::string(u.op) + "," + member(u.first_false) +
			                                  member(u.second_false) + "]",
			                              catalog);
			Report(result.contradiction == u.contradiction, name, result.contradiction ? "flagged" : "not flagged");
		} catch (const std::exception &e) {
			Report(false, name, e.what());
		}
	}
}

// The scope stage's analysis, printed: what each variable is, how it is reached, the scope it
// belongs to, bridge rows, CTE names and absorbed calls, before any SQL is written.
void TestAnalyses(const InMemoryCompileCatalog &catalog) {
	// Fixes the decisions that come before the SQL, so when a golden case breaks, these cases help
	// to tell a wrong decision about a variable or scope from a wrong way of writing it down.
	struct AnalysisGolden {
		const char *name;
		std::string wire;
		// Control bytes are printed in escaped form: \\x01 in this source is the four characters
		// \x01 in the text, where the wire had the single byte 1. Variables come first, each with
		// its navigation indented below it, then the scopes, and then the bridge rows, CTE names
		// and absorbed calls that the query has.
		std::string printed;
		// Registers a total foreign key from a person's employer_id to the company, which the case
		// with the eliminated navigation needs. The other cases run on the catalog without it.
		bool total_employer_key;
	};
	// The line of a variable p that is listed first in a query: order 0 is its place among the
	// variables and scope 0 is the query itself. Cases that start with p share it and append the
	// lines of their other variables and scopes.
	const std::string person_p = "variable \"p\" concept \"Person\" table \"person\" keys [\"id\"] order 0 scope 0\n";
	// Scope 0 is the query, and the scopes below it name their parent. In the negated call q
	// belongs to scope 1, the NOT, so it will be quantified there and not joined in the query. In
	// the Depot case the first count alone reads d, yet d is a local of scope 0 and scope 1 lists
	// it as joined: the aggregate's navigation has moved into the block. An eliminated variable
	// keeps its line, but is missing from the locals of its scope. An aggregate written twice has
	// one scope line.
	std::vector<AnalysisGolden> analyses = {
	    {"bridge navigation whose index binds a value variable",
	     Q("[1,name,f][0,y,Primitive]", "[2,%3E,,[0,y,Primitive][5,,2000]]", "",
	       "[0,p,Person][0,f,Person[1,friends,p[0,y,Primitive]]]"),
	     person_p +
	         "variable \"f\" concept \"Person\" table \"person\" keys [\"id\"] order 1 scope 0\n"
	         "  navigation from \"p\" by \"friends\" JT \"friendship\" \"person_id\" \"friend_id\" index [\"year\"] value "
	         "\"weight\" bridge \"__vesk_jt_1\"\n"
	         "    cell \"year\" binds VARIABLE name=\"y\" value=\"Primitive\"\n"
	         "variable \"y\" primitive order 2 scope 0 bound_to \"__vesk_jt_1\".\"year\"\n"
	         "scope 0 query locals [\"p\", \"f\"]\n"
	         "bridge \"jt_p\\x01friends\\x01f\" \"__vesk_jt_1\"\n",
	     false},
	    {"optional relationship call absorbed as the navigation of its target",
	     Q("[1,name,a][1,name,b]", "[14,friends,a,[5,,b][5,optional,true]]", "", "[0,a,Person][0,b,Person]"),
	     "variable \"a\" concept \"Person\" table \"person\" keys [\"id\"] order 0 scope 0\n"
	     "variable \"b\" concept \"Person\" table \"person\" keys [\"id\"] order 1 scope 0\n"
	     "  navigation from \"a\" by \"friends\" JT \"friendship\" \"person_id\" \"friend_id\" index [\"year\"] value "
	     "\"weight\" call_optional bridge \"__vesk_jt_1\"\n"
	     "scope 0 query locals [\"a\", \"b\"]\n"
	     "bridge \"jt_a\\x01friends\\x01b\" \"__vesk_jt_1\"\n"
	     "absorbed RELATIONSHIP_CALL name=\"friends\" value=\"a\"\n",
	     false},
	    {"negated call quantifies its variable in a scope of its own",
	     Q("[1,name,p]", "[6,NOT,,[14,friends,p,[5,,q]]]", "", "[0,p,Person][0,q,Person]"),
	     person_p + "variable \"q\" concept \"Person\" table \"person\" keys [\"id\"] order 1 scope 1\n"
	                "scope 0 query locals [\"p\"]\n"
	                "scope 1 negation parent 0 depth 1 at FUNCTION_CALL name=\"NOT\" value=\"\" locals [\"q\"]\n",
	     false},
	    {"navigation read for its identity alone over a total key is eliminated",
	     Q("[1,name,p]", "[2,%3D,,[0,c,Company][5,,10]]", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	     person_p + "variable \"c\" concept \"Company\" table \"company\" keys [\"id\"] order 1 scope 0 eliminated\n"
	                "  navigation from \"p\" by \"employer\" FK \"employer_id\"\n"
	                "scope 0 query locals [\"p\"]\n",
	     true},
	    {"aggregate's navigation joined into the block",
	     Q("[1,qty,l][2,/,,[6,count,,[1,city,d][11,,,[2,%3E,,[1,qty,l][5,,1]]]][6,count,,]]", "", "[1,qty,l]",
	       "[0,l,Line][0,d,Depot[1,depot,l]]"),
	     "variable \"l\" concept \"Line\" table \"line\" keys [\"order_id\", \"line_no\"] primary_key order 0 scope 0\n"
	     "variable \"d\" concept \"Depot\" table \"depot\" keys [\"id\"] primary_key order 1 scope 0 "
	     "joined_from_aggregate 1\n"
	     "  navigation from \"l\" by \"depot\" FK \"depot_id\"\n"
	     "scope 0 query locals [\"l\", \"d\"]\n"
	     "scope 1 aggregate parent 0 depth 1 at FUNCTION_CALL name=\"count\" value=\"\" locals [] joined [\"d\"]\n"
	     "scope 2 aggregate parent 0 depth 1 at FUNCTION_CALL name=\"count\" value=\"\" locals []\n",
	     false},
	    {"one aggregate written twice is one scope, under the common scope of its places",
	     Q("[1,name,c][2,%2B,,[6,sum,,[1,id,p][11,,,[2,%3D,,[1,employer,p][0,c,Company]]]][6,NOT,,"
	       "[8,IS%20NOT%20NULL,,[6,sum,,[1,id,p][11,,,[2,%3D,,[1,employer,p][0,c,Company]]]]]]]",
	       "", "", "[0,c,Company][0,p,Person]"),
	     "variable \"c\" concept \"Company\" table \"company\" keys [\"id\"] order 0 scope 0\n"
	     "variable \"p\" concept \"Person\" table \"person\" keys [\"id\"] order 1 scope 1\n"
	     "scope 0 query locals [\"c\"]\n"
	     "scope 1 aggregate parent 0 depth 1 at FUNCTION_CALL name=\"sum\" value=\"\" locals [\"p\"]\n"
	     "scope 2 negation parent 0 depth 1 at FUNCTION_CALL name=\"NOT\" value=\"\" locals []\n",
	     false},
	    {"nested query's rows in a CTE",
	     "[9,,,[10,,,[1,name,p][7,n,,[1,col_1,query_3]]][11,,,[2,%3D,,[1,employer,p][1,col_0,query_3]]][12,,,][13,,,"
	     "[0,p,Person]][15,,,[5,query_3,SELECT%201%20AS%20col_0%2C%202%20AS%20col_1]]]",
	     person_p + "variable \"query_3\" data_input \"query_3\" order 1 scope 0\n"
	                "scope 0 query locals [\"p\", \"query_3\"]\n"
	                "cte \"query_3\"\n",
	     false},
	};
	for (auto &a : analyses) {
		// Each case gets a catalog of its own, because AddForeignKey changes it. A key added to a
		// shared one would stay there for the cases that follow and for the other tests.
		InMemoryCompileCatalog with_key = MakeCatalog();
		if (a.total_employer_key) {
			// The last flag is the one that makes the key total; TestJoinElimination passes
			// e.total in the same place. With it a person has a company for certain, so the
			// analysis may read c's identity from employer_id and mark c as eliminated.
			with_key.AddForeignKey("person", "employer_id", {"company", "id", true, true});
		}
		try {
			std::string printed = DescribeAnalysis(a.wire, with_key);
			// The printed text is compared to its last line break, so an added or missing line for
			// a scope, bridge or absorbed call fails as much as a wrong one.
			Report(printed == a.printed, std::string("analysis: ") + a.name,
			       "\n--- got\n" + printed + "--- expected\n" + a.printed);
			// The same text gives the same analysis, a compile of it in between.
			CompileWireText(a.wire, with_key);
			// Runs on the same with_key as the first analysis, so anything that the analysis or
			// the compile left behind in the catalog would show as a difference. Scope and bridge
			// numbers have to start again from their first values as well.
			Report(DescribeAnalysis(a.wire, with_key) == printed, std::string("analysis: ") + a.name + " (deterministic)",
			       "second analysis differs");
		} catch (const std::exception &e) {
			Report(false, std::string("analysis: ") + a.name, std::string("threw: ") + e.what());
		}
	}
	try {
		// A section on its own is well-formed wire text but not a query. CompileWireText also
		// takes a set operation and says "expected a QUERY or UNION_QUERY node" in its refusal.
		// The fragment looked for below does not match that sentence, so it also shows that the
		// analysis takes a single QUERY and no set operation.
		DescribeAnalysis("[10,,,]", catalog);
		Report(false, "analysis: of a node that is no QUERY", "printed an analysis");
	} catch (const CompileError &e) {
		// CompileError is the one type caught around this call. An error of another type would
		// leave this function, and main does not catch it, so the program would end without its
		// totals.
		Report(std::string(e.what()).find("expected a QUERY node") != std::string::npos,
		       "analysis: of a node that is no QUERY", e.what());
	}
}

// Join elimination on a registered foreign key: only when the key is total, the target is
// read for its identity alone, and the setting allows it; the compile then reports it.
void TestJoinElimination(const InMemoryCompileCatalog &catalog) {
	struct Elimination {
		const char *name;
		// Why it matters: for a person whose employer_id is NULL the inner join drops the row,
		// while the SQL without the join would return it with a NULL id. A key that is not total
		// therefore has to keep the join.
		bool total;
		// Sets no_asserted_key_elimination, which keeps the join even where the key would allow
		// dropping it.
		bool disabled;
		std::string wire;
		std::string sql;
		// Whether the compile must report that its SQL relies on the registered key. It goes
		// together with the dropped join. The cases that keep the join expect false, since their
		// SQL gives the right rows whatever the data says about the key.
		bool asserted;
	};
	// Reaches c from p by employer, which the catalog maps to the column employer_id. The optional
	// case writes a FROM section of its own, because the flag has to sit on c's node.
	const std::string nav = "[0,p,Person][0,c,Company[1,employer,p]]";
	// The SQL with the join kept. Two cases expect it for different reasons, one because the
	// setting forbids the elimination and one because the key is not total.
	const std::string joined = "SELECT \"c\".\"id\" AS \"id\" FROM \"person\" AS \"p\" INNER JOIN \"company\" AS \"c\" ON "
	                           "\"c\".\"id\" = \"p\".\"employer_id\"";
	// The join condition is c.id = p.employer_id, so with a total key c.id can be read from p and
	// company leaves the FROM clause; the output column is still called id. In a filter the
	// comparison of c with 10 becomes employer_id = 10 by the same step. Once c's name is read
	// too, the company row is needed anyway, the join stays and id comes from c again. The
	// optional navigation keeps its LEFT JOIN, although nothing but the identity is read there.
	std::vector<Elimination> eliminations = {
	    {"identity read through a total key", true, false, Q("[1,id,c]", "", "", nav),
	     "SELECT \"p\".\"employer_id\" AS \"id\" FROM \"person\" AS \"p\"", true},
	    {"identity compared through a total key", true, false, Q("[1,name,p]", "[2,%3D,,[0,c,Company][5,,10]]", "", nav),
	     kSelPerson + " WHERE (\"p\".\"employer_id\" = 10)", true},
	    {"setting forbids it", true, true, Q("[1,id,c]", "", "", nav), joined, false},
	    {"key not total", false, false, Q("[1,id,c]", "", "", nav), joined, false},
	    {"a property of the target is read", true, false, Q("[1,id,c][1,name,c]", "", "", nav),
	     "SELECT \"c\".\"id\" AS \"id\", \"c\".\"name\" AS \"name\" FROM \"person\" AS \"p\" INNER JOIN \"company\" "
	     "AS \"c\" ON \"c\".\"id\" = \"p\".\"employer_id\"",
	     false},
	    {"optional navigation", true, false, Q("[1,id,c]", "", "", "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
	     "SELECT \"c\".\"id\" AS \"id\" FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON \"c\".\"id\" = "
	     "\"p\".\"employer_id\"",
	     false},
	};
	for (auto &e : eliminations) {
		InMemoryCompileCatalog with_key = MakeCatalog();
		// The key is registered in each case and its total flag alone varies. So the case with a
		// key that is not total shows that knowing the key is not enough to drop the join.
		with_key.AddForeignKey("person", "employer_id", {"company", "id", true, e.total});
		// New options for each case, so that the setting turned on by one of them does not carry
		// over to the next.
		CompileOptions options;
		options.no_asserted_key_elimination = e.disabled;
		try {
			auto result = CompileWireText(e.wire, with_key, options);
			// SQL and flag have to be right together. A compile that drops the join without
			// reporting it fails as well, since its caller could not tell that the rows are right
			// only as long as the key holds in the data.
			Report(result.sql == e.sql && result.used_asserted_key == e.asserted, std::string("elimination: ") + e.name,
			       "\n  got      " + result.sql + (result.used_asserted_key ? " [asserted]" : "") + "\n  expected " + e.sql);
		} catch (const std::exception &ex) {
			Report(false, std::string("elimination: ") + e.name, ex.what());
		}
	}
}

// A checked identity (the library's uniqueness check, no key constraint) makes navigations to the
// concept reach one row, as a primary key does; a row with a NULL key may remain, so a count of the
// concept over its table alone counts the rows with a key (each a distinct identity).
void TestCheckedIdentities(const InMemoryCompileCatalog &catalog) {
	// Each text is compiled on three catalogs: a plain one, one where Order's identity is marked
	// as checked and one where it is a primary key. The first shows that the mark makes a
	// difference, the second gives the expected SQL, and the third shows that reliance on a key
	// goes into another list.
	struct CheckedIdentityCase {
		const char *name;
		std::string wire;
		// The SQL expected from the catalog in which Order's identity is marked as checked. For
		// the other two catalogs no SQL is written down.
		std::string checked_sql;
		// Whether the SQL rests on Order's checked identity (the compile reports it).
		bool rests_on_order = true;
	};
	// Two navigations from l by order reach the same row if an order's id is unique, so o2 is
	// folded into o1: there is one join, and o2's amount is read from o1 but still named
	// o2_amount. The sort by o2's status becomes one by o1's status, which is a grouping key. The
	// count reads count(o.id) and not count(*): for ids 1, 2 and NULL in one status it gives 2, as
	// a count of distinct ids would. The first two cases would give the same rows even if ids were
	// repeated, so they rest on nothing.
	const std::vector<CheckedIdentityCase> checked_identities = {
	    {"a read of the concept's own rows rests on nothing",
	     Q("[1,status,o]", "", "", "[0,o,Order]"),
	     "SELECT \"o\".\"status\" AS \"status\" FROM \"orders\" AS \"o\"", false},
	    {"a sum over the concept's own rows rests on nothing",
	     Q("[6,sum,,[1,amount,o]]", "", "", "[0,o,Order]"),
	     "SELECT (SELECT sum(\"o\".\"amount\") FROM \"orders\" AS \"o\") AS \"val\"", false},
	    {"navigations to the same target are one entity",
	     Q("[1,amount,o1][1,amount,o2]", "", "", "[0,l,Line][0,o1,Order[1,order,l]][0,o2,Order[1,order,l]]"),
	     "SELECT \"o1\".\"amount\" AS \"o1_amount\", \"o1\".\"amount\" AS \"o2_amount\" FROM \"line\" AS \"l\" "
	     "INNER JOIN \"orders\" AS \"o1\" ON \"o1\".\"id\" = \"l\".\"order_id\""},
	    {"a grouped query orders by a navigated value spelled again",
	     Q("[1,status,o1][6,sum,,[1,qty,l][12,,,[1,status,o1]]]", "", "[1,status,o1]",
	       "[0,l,Line][0,o1,Order[1,order,l]][0,o2,Order[1,order,l]]", "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[1,status,o2]]]"),
	     "SELECT \"o1\".\"status\" AS \"status\", sum(\"l\".\"qty\") AS \"val\" FROM \"line\" AS \"l\" INNER JOIN "
	     "\"orders\" AS \"o1\" ON \"o1\".\"id\" = \"l\".\"order_id\" GROUP BY \"o1\".\"status\" ORDER BY "
	     "\"o1\".\"status\" ASC"},
	    {"count of the concept over its table alone counts the rows with a key",
	     Q("[1,status,o][6,count,,[0,o,Order]]", "", "[1,status,o]", "[0,o,Order]"),
	     "SELECT \"o\".\"status\" AS \"status\", count(\"o\".\"id\") AS \"val\" FROM \"orders\" AS \"o\" "
	     "GROUP BY \"o\".\"status\""},
	};
	for (auto &c : checked_identities) {
		InMemoryCompileCatalog checked = MakeCatalog();
		// The entry is copied, changed and added again under the same name, so the caller's plain
		// catalog stays as it was for the comparison. This counts on AddConcept putting the new
		// entry in the place of the old one. The mark set on the next line is the one difference
		// between the two catalogs.
		ConceptInfo order = *checked.FindConcept("Order");
		order.identity_checked = true;
		checked.AddConcept("Order", order);
		// Declared outside the try because the checks further down need it. If the plain catalog
		// refuses the query, the message takes the place of the SQL: a refusal then also counts as
		// a difference, and the number of identities stays 0.
		std::string unchecked_sql;
		size_t unchecked_rests = 0;
		try {
			CompileResult unchecked = CompileWireText(c.wire, catalog);
			unchecked_sql = unchecked.sql;
			unchecked_rests = unchecked.checked_identities.size();
		} catch (const std::exception &ex) {
			unchecked_sql = ex.what();
		}
		try {
			CompileResult result = CompileWireText(c.wire, checked);
			const std::string &checked_sql = result.sql;
			Report(checked_sql == c.checked_sql, std::string("checked identity: ") + c.name,
			       "\n  got      " + checked_sql + "\n  expected " + c.checked_sql);
			if (c.rests_on_order) {
				// Unless the expected SQL itself counts distinct values, the plain catalog must
				// give other SQL for the same text. That shows that the checked identity, and not
				// the query alone, led to the shorter form; if both were equal, the case would
				// prove nothing about the mark.
				Report(unchecked_sql != c.checked_sql || c.checked_sql.find("count(DISTINCT") != std::string::npos,
				       std::string("checked identity: ") + c.name + " (unchecked differs)", unchecked_sql);
			}
			// One name per concept and not per variable: the case with o1 and o2 still expects a
			// single "Order". A case that rests on nothing expects an empty list, so a compile
			// that lists an identity merely because it is there fails.
			const std::vector<std::string> expected = c.rests_on_order ? std::vector<std::string> {"Order"}
			                                                           : std::vector<std::string> {};
			// Besides the exact list, two others must be empty. The plain catalog has no checked
			// identity to rest on, and in the checked one Order has no primary key, so its name
			// must not turn up among the keyed identities as well.
			Report(result.checked_identities == expected && unchecked_rests == 0 && result.keyed_identities.empty(),
			       std::string("checked identity: ") + c.name + " (identities it rests on)",
			       std::to_string(result.checked_identities.size()) + " noted, unchecked " +
			           std::to_string(unchecked_rests));
			// The same reliance on a primary key is noted apart: the library checks that the key
			// the catalog recorded still holds.
			InMemoryCompileCatalog keyed = MakeCatalog();
			ConceptInfo keyed_order = *keyed.FindConcept("Order");
			// This time the primary key is set and identity_checked is left as MakeCatalog made
			// it, so the name has to move from one list to the other.
			keyed_order.keys_are_primary_key = true;
			keyed.AddConcept("Order", keyed_order);
			CompileResult on_key = CompileWireText(c.wire, keyed);
			// The SQL is not compared, because it need not be the same. A primary key admits no
			// NULL, so a count over the table alone can be count(*), as the golden cases show for
			// Line, whereas a merely checked identity needs count(o.id) to skip rows without a
			// key.
			Report(on_key.keyed_identities == expected && on_key.checked_identities.empty(),
			       std::string("checked identity: ") + c.name + " (primary keys it rests on)",
			       std::to_string(on_key.keyed_identities.size()) + " keys noted, " +
			           std::to_string(on_key.checked_identities.size()) + " checked identities");
		} catch (const std::exception &ex) {
			Report(false, std::string("checked identity: ") + c.name, ex.what());
		}
	}
}

// Deep trees: chains are flattened, nesting does not exhaust the stack.
void TestDeepTrees(const InMemoryCompileCatalog &catalog) {
	try {
		// Each of the 990 conjunctions has vip as its first operand and the next conjunction as
		// its second, with active innermost. Flattened, that is 991 operands with 990 ANDs between
		// them. For the reader the links are one chain and stay on one level, so the depth limit
		// does not come into play.
		std::string chain = Nest(990, "[3,%26,,[1,vip,p]", "[1,active,p]", "]");
		auto result = CompileWireText(Q("[1,name,p]", chain, "", P), catalog);
		size_t ands = 0;
		// The next search starts one character after the last match. No AND is counted twice,
		// since an operand stands between two of them, and npos ends the loop.
		for (size_t at = result.sql.find(" AND "); at != std::string::npos; at = result.sql.find(" AND ", at + 1)) {
			ands++;
		}
		Report(ands == 990, "deep conjunction chain", "AND count " + std::to_string(ands));
		// Additions are not a chain for the reader, so each of the 900 is a real level. Query,
		// projections, alias and comparison take the depths 1 to 4, the additions 5 to 904, and
		// the leaf stands at 905, below the limit of 1000. The operand 1 sits in the tail, so the
		// tree grows on its left side.
		std::string arith = Nest(900, "[2,%2B,,", "[1,age,p]", "[5,,1]]");
		result = CompileWireText(Q("[7,n,,[2,%3E,," + arith + "[5,,0]]]", "", "", P), catalog);
		// The innermost addition is the one that reads age, so finding it shows that the compiler
		// got down to the leaf. substr keeps the output of a failure short, as the SQL holds 900
		// additions.
		Report(result.sql.find("\"p\".\"age\" + 1") != std::string::npos, "deep arithmetic", result.sql.substr(0, 80));
		std::string deep_or = Nest(990, "[4,%7C,,[1,vip,p]", "[1,active,p]", "]");
		result = CompileWireText(Q("[1,name,p]", deep_or, "", P), catalog);
		// In a filter a disjunction of Boolean properties is written with OR, whereas as a
		// projected value it is coalesce, as a golden case shows. A long chain must not slip into
		// the form for values, hence the second search.
		Report(result.sql.find(" OR ") != std::string::npos && result.sql.find("coalesce") == std::string::npos,
		       "deep disjunction chain", result.sql.substr(0, 80));
		// Chains far longer than the nesting limit: read as one level, compiled flat.
		std::string long_chain = Nest(20000, "[3,%26,,[1,vip,p]", "[1,active,p]", "]");
		// Wrapped in a disjunction, the chain is not the top-level conjunction whose operands make
		// up the WHERE clause. It has to be flattened as an operand inside OR, which is another
		// place where a walk over the links could go deep.
		result = CompileWireText(Q("[1,name,p]", "[4,%7C,," + long_chain + "[1,active,p]]", "", P), catalog);
		// The variable still holds the 990 of the first chain. The new one has 20001 operands and
		// so 20000 ANDs, and the OR around it adds none.
		ands = 0;
		for (size_t at = result.sql.find(" AND "); at != std::string::npos; at = result.sql.find(" AND ", at + 1)) {
			ands++;
		}
		Report(ands == 20000 && result.sql.find(" OR ") != std::string::npos, "long conjunction chain inside OR",
		       "AND count " + std::to_string(ands));
		// If each link counted as a level, 20000 of them would go far beyond the limit of 1000.
		// That the text compiles shows that disjunctions, too, stay on the level of their parent.
		std::string long_or = Nest(20000, "[4,%7C,,[1,vip,p]", "[1,active,p]", "]");
		result = CompileWireText(Q("[1,name,p]", long_or, "", P), catalog);
		Report(result.sql.find(" OR ") != std::string::npos, "long disjunction chain", result.sql.substr(0, 80));
	} catch (const std::exception &e) {
		// The steps above share one try, so the first one that throws ends the rest, and the
		// report does not say which step it was.
		Report(false, "deep trees", e.what());
	}
	try {
		// NOT is not a chain, so each one counts as a level. With the query at depth 1 and its
		// filter section at 2, the k-th NOT stands at depth k + 2, and the 999th is the first one
		// past 1000. With 1001 of them the text would be too deep even if the two outer nodes did
		// not count.
		CompileWireText(Q("[1,name,p]", Nest(1001, "[6,NOT,,", "[1,vip,p]", "]"), "", P), catalog);
		Report(false, "real nesting past the limit is refused", "accepted");
	} catch (const std::exception &e) {
		std::string message = e.what();
		// The message has to begin with the depth as its reason and must nowhere call the text
		// malformed. This is the distinction that ReadError draws with too_deep: the text is well
		// formed as far as it was read, and whoever gets the message should not go looking for a
		// syntax error.
		Report(message.rfind("vesk: the query is too deeply nested: more than 1000 levels", 0) == 0 &&
		           message.find("malformed") == std::string::npos,
		       "real nesting past the limit is refused", message);
	}
}

// The slot of a thread's last replacement-scan compile, as the library reads it from outside.
std::string SlotNames(const CompileSessions::OutcomeSlot &slot) {
	// values[5] holds the address of the names and values[4] their length in bytes, both stored as
	// integers. The length is needed because zero bytes stand between the names, and a C string
	// would end at the first. The bytes are copied into a string of its own, so a text taken here
	// does not change when the slot is filled again.
	auto *data = reinterpret_cast<const char *>(static_cast<intptr_t>(slot.values[5].load()));
	return std::string(data, static_cast<size_t>(slot.values[4].load()));
}

int64_t SlotCount(const CompileSessions::OutcomeSlot &slot) {
	// values[0] is not the count but its address, so each call reads the count as it stands now.
	// The count moves with each outcome recorded in the sessions, whichever thread or connection
	// it came from, while values[1] keeps the number of the compile that last filled this slot.
	// Once a compile has been recorded, equal numbers mean that no other one came after the slot's
	// own.
	return reinterpret_cast<const std::atomic<int64_t> *>(static_cast<intptr_t>(slot.values[0].load()))->load();
}

void TestOutcomeSlots() {
	// A fresh object, so the count starts at 0 and the numbers 1 to 4 below belong to the four
	// records made in this function. The checks depend on the order of these records; one more in
	// between would shift the numbers after it.
	CompileSessions sessions;
	// Held by reference through the whole test: the records below have to change this very slot in
	// place, as code that has been handed its address would read it.
	auto &slot = sessions.ThreadSlot();
	Report(&slot == &sessions.ThreadSlot(), "a thread keeps one outcome slot", "a second address");
	// SlotNames is called on a slot that no compile has filled, so the length must be 0 from the
	// start, and the address of the count has to be readable by then.
	Report(slot.values[1].load() == 0 && SlotCount(slot) == 0 && SlotNames(slot).empty(),
	       "an outcome slot starts empty", std::to_string(slot.values[1].load()));
	CompileResult result;
	result.contradiction = true;
	result.checked_identities = {"Person", "Company"};
	// The probes below ask with the same number 7. The false marks a compile without a connection,
	// the kind that goes into the thread's slot.
	sessions.Record(7, false, result);
	// A zero byte follows each name: Person takes 7 bytes and Company 8, together 15, and the
	// explicit length keeps the inner zero byte in the expected string. values[2] is the
	// contradiction as 1 or 0, and values[3] is the number of names.
	Report(slot.values[1].load() == 1 && SlotCount(slot) == 1 && slot.values[2].load() == 1 &&
	           slot.values[3].load() == 2 && SlotNames(slot) == std::string("Person\0Company\0", 15),
	       "the scan's compile fills its thread's slot", SlotNames(slot));
	// The probes find the outcome by number and the slot is found by thread; both have to tell of
	// the same compile.
	Report(sessions.LastContradiction(7) && sessions.LastCheckedIdentities(7).size() == 2,
	       "the probes answer as the slot does", "differ");
	// A compile with a connection, or on another thread, moves the count and leaves the slot.
	CompileResult plain;
	sessions.Record(7, true, plain);
	// The count has gone to 2, so the record was made. The slot still has number 1 and the
	// contradiction of the first compile, although this result has none, so it was left alone.
	Report(slot.values[1].load() == 1 && SlotCount(slot) == 2 && slot.values[2].load() == 1,
	       "a compile with a connection leaves the thread's slot", std::to_string(SlotCount(slot)));
	// Written by the other thread and read after join, which puts the write before the read, so a
	// plain pointer is enough. The slot is read when its thread has already ended, so the sessions
	// must not release it together with the thread.
	const CompileSessions::OutcomeSlot *other_slot = nullptr;
	std::thread other([&] {
		sessions.Record(8, false, plain);
		other_slot = &sessions.ThreadSlot();
	});
	other.join();
	// This is the third record, so the other slot carries number 3, with no contradiction and no
	// names. A different address matters as much as the contents: one slot for both threads would
	// have lost the outcome of the first.
	Report(other_slot != &slot && other_slot->values[1].load() == 3 && other_slot->values[2].load() == 0 &&
	           other_slot->values[3].load() == 0 && SlotNames(*other_slot).empty(),
	       "another thread's compile fills its own slot", std::to_string(other_slot->values[1].load()));
	// The count is 3 and this slot still says 1: from the two numbers a reader can tell that the
	// last recorded compile was not the one in this slot.
	Report(slot.values[1].load() == 1 && SlotCount(slot) == 3, "another thread's compile leaves this slot",
	       std::to_string(slot.values[1].load()));
	// Until here the slot held the contradiction and the two names of the first compile, as the
	// two records since went elsewhere. A failure has to wipe them, or a reader would take them
	// for the outcome of the compile that failed. Its number moves on to 4 like that of any other
	// record.
	sessions.RecordFailure(7, false);
	Report(slot.values[1].load() == 4 && slot.values[2].load() == 0 && slot.values[3].load() == 0 &&
	           SlotNames(slot).empty(),
	       "a failed compile empties its thread's slot", SlotNames(slot));
}

} // namespace

int main(int argc, char **argv) {
	// Looked for as the first argument only. argc is tested first because argv[1] is a null
	// pointer when there is no argument, and strcmp must not be given one.
	bool dump = argc > 1 && std::strcmp(argv[1], "--dump") == 0;
	// Shared by the tests, which take it as const. Those that need another key or mark build a
	// catalog of their own with MakeCatalog, so the order of the calls below does not matter.
	InMemoryCompileCatalog catalog = MakeCatalog();
	TestGoldenCases(catalog, dump);
	if (dump) {
		// Leaves before the other tests, so their reports do not mix with the dump. The status is
		// 0 even if a golden case threw.
		return 0;
	}
	TestWalks(catalog);
	TestRefusals(catalog);
	TestContradictions(catalog);
	TestSetOperationContradictions(catalog);
	TestAnalyses(catalog);
	TestJoinElimination(catalog);
	TestCheckedIdentities(catalog);
	TestDeepTrees(catalog);
	TestCteTexts(catalog);
	TestOutcomeSlots();

	return ReportTotals();
}
