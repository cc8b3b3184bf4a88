"""The engine's compiler against hand-written SQL: one DSL query per node shape.

A small model (people, companies, projects, orders, order lines) is declared through the
library's `Model` and filled with plain SQL. Every case runs a DSL query end to end
(`to_df()`) and compares its rows, as a multiset with floats rounded, with a SQL oracle
written by hand over the same tables. Each case also checks that compiling the query twice
gives byte-identical SQL without a trailing semicolon.
"""

import functools
import math
import operator
import re
from collections import Counter

import pytest

from morvik_duckdb.dsl.expression import DistinctExpression
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.types import Float, Integer
from morvik_duckdb.std import aggregates as agg

DATA = """
INSERT INTO company (cid, cname, city) VALUES (1, 'Acme', 'Oslo'), (2, 'Bolt', 'Bergen'), (3, 'Crux', NULL);
INSERT INTO person (pid, name, age, salary, employer_id, manager_id, ceo_of) VALUES
    (1, 'ann', 40, 100.0, 1, NULL, 1),
    (2, 'bob', 20, 50.5, 1, 1, NULL),
    (3, 'cyd', NULL, 75.25, 2, 1, 2),
    (4, 'dan', 35, NULL, NULL, 3, NULL),
    (5, 'eve', 28, 60.0, 2, 3, NULL),
    (6, 'fay', NULL, NULL, 3, 4, NULL);
INSERT INTO project (prid, title) VALUES (10, 'alpha'), (11, 'beta'), (12, 'gamma');
INSERT INTO rel_person_project_project (source_id, target_id, year, hours) VALUES
    (1, 10, 2023, 5.5), (1, 10, 2024, 7.0), (1, 11, 2024, 2.0), (2, 10, 2024, 3.0),
    (3, 12, 2023, 8.0), (5, 11, 2023, 1.5);
INSERT INTO rel_person_friend_person (source_id, target_id) VALUES
    (1, 2), (1, 3), (2, 3), (3, 1), (4, 5), (5, 5);
INSERT INTO rel_person_language (source_id, language) VALUES
    (1, 'en'), (1, 'no'), (2, 'en'), (3, 'de'), (5, 'en');
INSERT INTO "order" (oid, amount, customer_id) VALUES
    (100, 250.0, 1), (101, 75.5, 1), (102, 20.0, 2), (103, NULL, 3), (104, 500.0, 5), (105, 12.5, NULL);
INSERT INTO line (order_no, line_no, qty) VALUES (100, 1, 3), (100, 2, 1), (101, 1, NULL), (104, 1, 7), (104, 2, 2);
"""


class World:
    """The declared model and its concepts."""

    def __init__(self, model):
        self.model = model
        m = model
        self.company = m.Concept("Company", identify_by={"cid": Integer})
        m.Property("{Concept:Company} has {Primitive:String:cname}")
        m.Property("{Concept:Company} has {Primitive:String:city}")
        self.person = m.Concept("Person", identify_by={"pid": Integer})
        m.Property("{Concept:Person} has {Primitive:String:name}")
        m.Property("{Concept:Person} has {Primitive:Integer:age}")
        m.Property("{Concept:Person} has {Primitive:Float:salary}")
        m.Property("{Concept:Person} works for {Concept:Company:employer}")
        m.Property("{Concept:Person} reports to {Concept:Person:manager}")
        self.knows = m.Relationship("{Concept:Person} knows {Concept:Person:friend}")
        self.project = m.Concept("Project", identify_by={"prid": Integer})
        m.Property("{Concept:Project} has {Primitive:String:title}")
        m.Relationship(
            "{Concept:Person} works on {Concept:Project:project} {Primitive:Integer:year} {Primitive:Float:hours}"
        )
        self.led_by = m.Relationship("{Concept:Company} is led by {Concept:Person:ceo}", mapped_to=ForeignKey("ceo_of"))
        m.Relationship("{Concept:Person} speaks {Primitive:String:language}")
        self.order = m.Concept("Order", identify_by={"oid": Integer})
        m.Property("{Concept:Order} has {Primitive:Float:amount}")
        m.Property("{Concept:Order} placed by {Concept:Person:customer}")
        self.line = m.Concept("Line", identify_by={"order_no": Integer, "line_no": Integer})
        m.Property("{Concept:Line} has {Primitive:Integer:qty}")
        m.con.execute(DATA)


@pytest.fixture(scope="module")
def world(extension_path):
    from morvik_duckdb.model.model import Model

    model = Model("compile_oracle")
    yield World(model)
    model.close()


def _cell(value):
    if value is None:
        return None
    try:
        import pandas as pd

        if pd.isna(value):
            return None
    except (TypeError, ValueError):
        pass
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, bool):
        return value
    if isinstance(value, float):
        if math.isnan(value):
            return None
        if value == int(value):
            return int(value)
        return round(value, 6)
    if hasattr(value, "as_integer_ratio") and not isinstance(value, int):  # Decimal
        return _cell(float(value))
    return value


def _rows(records):
    return [tuple(_cell(v) for v in row) for row in records]


def _df_rows(df):
    return _rows(df.itertuples(index=False, name=None))


# ---------------------------------------------------------------------------
# The cases: (id, query builder, oracle SQL, options)
# A builder gets the World and returns (query, params or None).
# ---------------------------------------------------------------------------


# Each builder returns the query (or, for the shapes the library does not build, a wire text)
# and the parameters to run it with.
def case_q(filters, projections, params=None):
    def build(w):
        env = {"p": w.person.ref(), "w": w}
        env["c"] = w.company.ref()
        env["o"] = w.order.ref()
        env["f"] = w.person.ref()
        env["f2"] = w.person.ref()
        env["j"] = w.project.ref()
        env["L"] = w.line.ref()
        env["co"] = w.company.ref().optional()
        env["fo"] = w.person.ref().optional()
        env["po"] = w.person.ref().optional()
        env["pm"] = env["p"].manager.ref("k").optional()
        env["jo"] = w.project.ref().optional()
        env["knows"] = w.knows
        env["led_by"] = w.led_by
        env["yr"] = Integer.ref()
        env["hrs"] = Float.ref()
        fs = [eval(f, globals(), env) for f in filters]
        ps = [eval(x, globals(), env) for x in projections]
        return w.model.where(*fs).select(*ps), params

    return build


XFAIL = "xfail"


def wire_only(builder):
    """Marks a case built as a wire text (a shape the library does not build): it has no SQL text road."""
    builder.wire_only = True
    return builder


def _grouped_by_orders(w, own_rows, amounts=False):
    """People counted per number of orders (orders counted inside the aggregate, or joined to the rows)."""
    p, o = w.person.ref(), w.order.ref()
    if own_rows:
        n = agg.count(o).per(p).where(o.customer == p)
        query = w.model.select(n.alias("n"), agg.count(p).per(n).alias("people"))
    else:
        n = agg.count(o).per(p)
        last = agg.sum(o.amount).per(n).alias("total") if amounts else agg.count(p).per(n).alias("people")
        query = w.model.where(o.customer == p).select(n.alias("n"), last)
    return query, None


def _wire(projections, filters, from_concepts):
    """A QUERY wire text, for the shapes the DSL cannot write."""
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,][13,,,{from_concepts}][15,,,]]"

CASES = [
    # projections and row filters
    ("project_properties", case_q(["p.age > 0"], ["p.name", "p.age", "p.salary"]),
     "SELECT name, age, salary FROM person WHERE age > 0", {}),
    ("arith_filter", case_q(["p.salary * 2 + 1 > 120"], ["p.name", "(p.salary - 10).alias('s')"]),
     "SELECT name, salary - 10 FROM person WHERE salary * 2 + 1 > 120", {}),
    ("arith_division", case_q(["p.age - 5 >= 30"], ["p.name", "(p.salary / 4).alias('q')"]),
     "SELECT name, salary / 4 FROM person WHERE age - 5 >= 30", {}),
    ("string_filter", case_q(["p.name >= 'c'", "p.name != 'eve'"], ["p.name"]),
     "SELECT name FROM person WHERE name >= 'c' AND name <> 'eve'", {}),
    ("conjunction", case_q(["(p.age > 21) & (p.salary < 90)"], ["p.name"]),
     "SELECT name FROM person WHERE age > 21 AND salary < 90", {}),
    ("disjunction", case_q(["(p.age < 25) | (p.salary > 90)"], ["p.name"]),
     "SELECT name FROM person WHERE age < 25 OR salary > 90", {}),
    ("isin", case_q(["p.name.isin(['ann', 'dan', 'zed'])"], ["p.name"]),
     "SELECT name FROM person WHERE name IN ('ann', 'dan', 'zed')", {}),
    ("not_in", case_q(["p.age.not_in([20, 40])"], ["p.name"]),
     "SELECT name FROM person WHERE age NOT IN (20, 40)", {}),
    ("null_equality", case_q(["p.age == None"], ["p.name"]), "SELECT name FROM person WHERE age IS NULL", {}),
    ("null_inequality", case_q(["p.salary != None"], ["p.name"]),
     "SELECT name FROM person WHERE salary IS NOT NULL", {}),
    ("parameter", case_q(["p.age > Parameter('a')"], ["p.name"], params={"a": 30}),
     "SELECT name FROM person WHERE age > 30", {}),
    ("distinct", case_q(["p.employer == c"], ["DistinctExpression([c.city])"]),
     "SELECT DISTINCT c.city FROM person p JOIN company c ON c.cid = p.employer_id", {}),
    # navigation
    ("fk_navigation", case_q(["p.employer.ref('k').city == 'Oslo'"], ["p.name"]),
     "SELECT p.name FROM person p JOIN company c ON c.cid = p.employer_id WHERE c.city = 'Oslo'", {}),
    ("fk_navigated_twice_is_one_entity", case_q(["p.employer.city == 'Oslo'"],
                                                ["p.name", "p.employer.cname", "p.employer.city"]),
     "SELECT p.name, c.cname, c.city FROM person p JOIN company c ON c.cid = p.employer_id WHERE c.city = 'Oslo'",
     {}),
    ("fk_equality_join", case_q(["p.employer == c", "c.city == 'Oslo'"], ["p.name", "c.cname"]),
     "SELECT p.name, c.cname FROM person p JOIN company c ON c.cid = p.employer_id WHERE c.city = 'Oslo'", {}),
    ("fk_relationship_call", case_q(["p.employer(c)", "c.cname == 'Acme'"], ["p.name"]),
     "SELECT p.name FROM person p JOIN company c ON c.cid = p.employer_id WHERE c.cname = 'Acme'", {}),
    ("fk_self", case_q(["p.manager == f", "f.age > 30"], ["p.name", "f.name.alias('boss')"]),
     "SELECT p.name, b.name FROM person p JOIN person b ON b.pid = p.manager_id WHERE b.age > 30", {}),
    ("fk_two_hops", case_q(["o.customer == p", "p.employer == c", "c.cname == 'Bolt'"], ["o.oid", "p.name"]),
     'SELECT o.oid, p.name FROM "order" o JOIN person p ON p.pid = o.customer_id '
     "JOIN company c ON c.cid = p.employer_id WHERE c.cname = 'Bolt'", {}),
    ("fkt_relationship_call", case_q(["c.ceo(f)"], ["c.cname", "f.name"]),
     "SELECT c.cname, b.name FROM company c JOIN person b ON b.ceo_of = c.cid", {}),
    ("fkt_equality", case_q(["c.ceo == f", "f.age > 0"], ["c.cname", "f.name"]),
     "SELECT c.cname, b.name FROM company c JOIN person b ON b.ceo_of = c.cid WHERE b.age > 0", {}),
    ("jt_navigation", case_q(["p.friend(f)"], ["p.name", "f.name.alias('fname')"]),
     "SELECT p.name, f.name FROM person p JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "JOIN person f ON f.pid = k.target_id", {}),
    ("jt_negated_call", case_q(["~p.friend(f)", "f.name == 'cyd'"], ["p.name"]),
     "SELECT p.name FROM person p, person f WHERE f.name = 'cyd' AND NOT EXISTS "
     "(SELECT 1 FROM rel_person_friend_person k WHERE k.source_id = p.pid AND k.target_id = f.pid)", {}),
    ("jt_weighted_link_constants", case_q(["p.project(j, 2024, 7.0)"], ["p.name", "j.title"]),
     "SELECT p.name, j.title FROM person p JOIN rel_person_project_project b ON b.source_id = p.pid "
     "JOIN project j ON j.prid = b.target_id WHERE b.year = 2024 AND b.hours = 7.0", {}),
    ("jt_value_and_index_bound", case_q(
        ["p.project(j, yr, hrs)"], ["p.name", "j.title", "yr", "hrs"]),
     "SELECT p.name, j.title, b.year, b.hours FROM person p JOIN rel_person_project_project b "
     "ON b.source_id = p.pid JOIN project j ON j.prid = b.target_id", {}),
    ("jt_value_filtered_index_fixed", case_q(
        ["p.project(j, 2024, hrs)", "hrs > 2.5"], ["p.name", "hrs"]),
     "SELECT p.name, b.hours FROM person p JOIN rel_person_project_project b ON b.source_id = p.pid "
     "WHERE b.year = 2024 AND b.hours > 2.5", {}),
    # navigation through a bridge with an index key (year): one row per bridge row
    ("jt_indexed_navigation_fixed", wire_only(lambda w: (_wire(
        "[1,name,p][1,title,j][1,hours,jt_p%01project%01j]", "",
        "[0,p,Person][0,j,Project[1,project,p[5,,2024]]]"), None)),
     "SELECT p.name, j.title, b.hours FROM person p JOIN rel_person_project_project b ON b.source_id = p.pid "
     "JOIN project j ON j.prid = b.target_id WHERE b.year = 2024", {}),
    ("jt_indexed_navigation_read", wire_only(lambda w: (_wire(
        "[1,name,p][1,title,j][0,yr,Primitive]", "[2,%3C,,[0,yr,Primitive][5,,2024]]",
        "[0,p,Person][0,j,Project[1,project,p[0,yr,Primitive]]]"), None)),
     "SELECT p.name, j.title, b.year FROM person p JOIN rel_person_project_project b ON b.source_id = p.pid "
     "JOIN project j ON j.prid = b.target_id WHERE b.year < 2024", {}),
    ("jt_indexed_navigation_optional", wire_only(lambda w: (_wire(
        "[1,name,p][1,title,j]", "",
        "[0,p,Person][0,j,Project[1,project,p[5,,2023]][5,optional,true]]"), None)),
     "SELECT p.name, j.title FROM person p LEFT JOIN rel_person_project_project b ON b.source_id = p.pid "
     "AND b.year = 2023 LEFT JOIN project j ON j.prid = b.target_id", {}),
    # an optional navigation inside an aggregate or negation keeps a source without a target
    ("optional_navigation_in_aggregate_filter", wire_only(lambda w: (
        "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[11,,,[6,NOT,,[8,IS NOT NULL,,[1,cname,c]]]][12,,,[0,p,Person]]]]]"
        "[11,,,][12,,,[0,p,Person]][13,,,[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]][15,,,]]", None)),
     "SELECT p.name, CASE WHEN EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id "
     "AND c.cname IS NOT NULL) THEN 0 ELSE 1 END FROM person p", {}),
    ("optional_jt_navigation_counted_in_subquery", wire_only(lambda w: (
        "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[1,title,j][12,,,[0,p,Person]]]]][11,,,][12,,,[0,p,Person]]"
        "[13,,,[0,p,Person][0,j,Project[1,project,p[5,,2024]][5,optional,true]]][15,,,]]", None)),
     "SELECT p.name, (SELECT count(j.title) FROM rel_person_project_project b JOIN project j "
     "ON j.prid = b.target_id WHERE b.source_id = p.pid AND b.year = 2024) FROM person p", {}),
    # columns of a nested query kept in a CTE: its rows are ranged over like a variable's
    ("nested_query_columns_joined", wire_only(lambda w: (
        "[9,,,[10,,,[1,name,p][7,co,,[1,col_1,query_3]]][11,,,[2,%3D,,[1,employer,p][1,col_0,query_3]]][12,,,]"
        "[13,,,[0,p,Person]][15,,,[5,query_3,SELECT%20cid%20AS%20col_0%2C%20cname%20AS%20col_1%20FROM%20company"
        "%20WHERE%20city%20%3D%20%27Oslo%27]]]", None)),
     "SELECT p.name, c.cname FROM person p JOIN company c ON c.cid = p.employer_id WHERE c.city = 'Oslo'", {}),
    ("nested_query_columns_in_aggregate", wire_only(lambda w: (
        "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[1,col_0,query_3][11,,,[2,%3D,,[1,col_1,query_3][1,pid,p]]]]]]"
        "[11,,,][12,,,][13,,,[0,p,Person]][15,,,[5,query_3,SELECT%20oid%20AS%20col_0%2C%20customer_id%20AS%20col_1"
        "%20FROM%20%22order%22]]]", None)),
     'SELECT p.name, (SELECT count(o.oid) FROM "order" o WHERE o.customer_id = p.pid) FROM person p', {}),
    # entity creations inside a query stand for the identity of the entity they describe
    ("entity_creation_compared", case_q(["p == w.person.new(pid=3, name='other')"], ["p.name"]),
     "SELECT name FROM person WHERE pid = 3", {}),
    ("entity_creation_compared_with_fk", case_q(["o.customer == w.person.new(pid=1)"], ["o.oid"]),
     'SELECT oid FROM "order" WHERE customer_id = 1', {}),
    ("entity_creation_composite_identity", case_q(["L == w.line.new(line_no=2, order_no=100)"], ["L.qty"]),
     "SELECT qty FROM line WHERE order_no = 100 AND line_no = 2", {}),
    ("entity_creation_projected", case_q(["p.age > 30"], ["p.name", "w.company.new(cid=p.employer)"]),
     "SELECT name, employer_id FROM person WHERE age > 30", {}),
    ("optional_fk", case_q(["p.age > 0"], ["p.name", "p.employer.ref('k').optional().cname"]),
     "SELECT p.name, c.cname FROM person p LEFT JOIN company c ON c.cid = p.employer_id WHERE p.age > 0", {}),
    ("optional_fk_missing_rows", case_q(["o.oid > 0"], ["o.oid", "o.customer.ref('k').optional().name"]),
     'SELECT o.oid, p.name FROM "order" o LEFT JOIN person p ON p.pid = o.customer_id', {}),
    ("optional_fk_absent", case_q(["p.manager.ref('k').optional().name == None"], ["p.name"]),
     "SELECT p.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id WHERE m.name IS NULL", {}),
    ("optional_jt", case_q(["p.age > 0"], ["p.name", "p.friend.ref('k').optional().name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id WHERE p.age > 0", {}),
    # optional relationship calls: the relationship is joined LEFT from the end that stays
    ("optional_jt_call", case_q(["knows(p, fo).optional()"], ["p.name", "fo.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id", {}),
    ("optional_jt_call_required_target", case_q(["knows(p, f).optional()"], ["p.name", "f.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN (rel_person_friend_person k "
     "JOIN person f ON f.pid = k.target_id) ON k.source_id = p.pid", {}),
    ("optional_fk_call", wire_only(lambda w: (_wire("[1,name,p][1,cname,c]", "[14,employer,p,[5,,c][5,optional,true]]",
                                          "[0,p,Person][0,c,Company[5,optional,true]]"), None)),
     "SELECT p.name, c.cname FROM person p LEFT JOIN company c ON c.cid = p.employer_id", {}),
    ("optional_fkt_call", case_q(["led_by(c, fo).optional()"], ["c.cname", "fo.name"]),
     "SELECT c.cname, b.name FROM company c LEFT JOIN person b ON b.ceo_of = c.cid", {}),
    ("optional_call_source_side", case_q(["knows(po, f).optional()"], ["f.name.alias('fn')", "po.name"]),
     "SELECT f.name, p.name FROM person f LEFT JOIN rel_person_friend_person k ON k.target_id = f.pid "
     "LEFT JOIN person p ON p.pid = k.source_id", {}),
    ("optional_fkt_call_source_side", case_q(["led_by(co, f).optional()"], ["f.name", "co.cname"]),
     "SELECT p.name, c.cname FROM person p LEFT JOIN company c ON c.cid = p.ceo_of", {}),
    ("optional_calls_two_targets", case_q(["led_by(co, p).optional()", "knows(p, fo).optional()"],
                                          ["p.name", "co.cname", "fo.name.alias('fn')"]),
     "SELECT p.name, c.cname, f.name FROM person p LEFT JOIN company c ON c.cid = p.ceo_of "
     "LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid LEFT JOIN person f ON f.pid = k.target_id", {}),
    ("optional_call_target_filtered", case_q(["knows(p, fo).optional()", "fo.age > 25"],
                                             ["p.name", "fo.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id WHERE f.age > 25", {}),
    ("optional_call_target_required_elsewhere", case_q(["knows(p, fo).optional()", "fo.employer(c)"],
                                                       ["p.name", "fo.name.alias('fn')", "c.cname"]),
     "SELECT p.name, f.name, c.cname FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id JOIN company c ON c.cid = f.employer_id", {}),
    ("optional_call_counted", case_q(["knows(p, fo).optional()"], ["p.name", "agg.count(fo).per(p).alias('n')"]),
     "SELECT p.name, count(DISTINCT f.pid) FROM person p LEFT JOIN rel_person_friend_person k "
     "ON k.source_id = p.pid LEFT JOIN person f ON f.pid = k.target_id GROUP BY p.pid, p.name", {}),
    # a required call whose end is an optional reference: that end is joined LEFT, whatever the mapping
    ("optional_end_fk_member_call", case_q(["p.manager(fo)"], ["p.name", "fo.name.alias('boss')"]),
     "SELECT p.name, m.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id", {}),
    ("optional_end_fk_class_call", case_q(["w.person.manager(p, fo)"], ["p.name", "fo.name.alias('boss')"]),
     "SELECT p.name, m.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id", {}),
    ("optional_end_fkt_member_call", case_q(["c.ceo(fo)"], ["c.cname", "fo.name"]),
     "SELECT c.cname, b.name FROM company c LEFT JOIN person b ON b.ceo_of = c.cid", {}),
    ("optional_end_fkt_class_call", case_q(["led_by(c, fo)"], ["c.cname", "fo.name"]),
     "SELECT c.cname, b.name FROM company c LEFT JOIN person b ON b.ceo_of = c.cid", {}),
    ("optional_end_jt_member_call", case_q(["p.friend(fo)"], ["p.name", "fo.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id", {}),
    ("optional_end_jt_class_call", case_q(["knows(p, fo)"], ["p.name", "fo.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id", {}),
    ("optional_source_fk_call", case_q(["po.employer(c)"], ["c.cname", "po.name"]),
     "SELECT c.cname, p.name FROM company c LEFT JOIN person p ON p.employer_id = c.cid", {}),
    ("optional_source_jt_call", case_q(["knows(po, f)"], ["f.name.alias('fn')", "po.name"]),
     "SELECT f.name, p.name FROM person f LEFT JOIN rel_person_friend_person k ON k.target_id = f.pid "
     "LEFT JOIN person p ON p.pid = k.source_id", {}),
    ("optional_end_counted", case_q(["c.ceo(fo)"], ["c.cname", "agg.count(fo).per(c).alias('n')"]),
     "SELECT c.cname, count(b.pid) FROM company c LEFT JOIN person b ON b.ceo_of = c.cid GROUP BY c.cid, c.cname",
     {}),
    # the optional call is taken first, whichever order the filters come in
    ("optional_end_required_call_after_optional_call", case_q(["fo.employer(c)", "knows(p, fo).optional()"],
                                                              ["p.name", "fo.name.alias('fn')", "c.cname"]),
     "SELECT p.name, f.name, c.cname FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id JOIN company c ON c.cid = f.employer_id", {}),
    ("optional_end_weighted_link_constants", case_q(["p.project(jo, 2024, 7.0)"], ["p.name", "jo.title"]),
     "SELECT p.name, j.title FROM person p LEFT JOIN rel_person_project_project b ON b.source_id = p.pid "
     "AND b.year = 2024 AND b.hours = 7.0 LEFT JOIN project j ON j.prid = b.target_id", {}),
    ("optional_end_weighted_link_bound", case_q(["p.project(jo, 2024, hrs)"], ["p.name", "jo.title", "hrs"]),
     "SELECT p.name, j.title, b.hours FROM person p LEFT JOIN rel_person_project_project b ON b.source_id = p.pid "
     "AND b.year = 2024 LEFT JOIN project j ON j.prid = b.target_id", {}),
    ("optional_source_weighted_link", case_q(["po.project(j, 2023, hrs)"], ["j.title", "po.name", "hrs"]),
     "SELECT j.title, p.name, b.hours FROM project j LEFT JOIN rel_person_project_project b ON b.target_id = j.prid "
     "AND b.year = 2023 LEFT JOIN person p ON p.pid = b.source_id", {}),
    # the link is the navigation that reached the optional end: nothing more to require
    ("optional_end_link_is_its_navigation", case_q(["p.manager(pm)"], ["p.name", "pm.name.alias('boss')"]),
     "SELECT p.name, m.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id", {}),
    ("optional_end_equality_is_its_navigation", case_q(["p.manager == pm"], ["p.name", "pm.name.alias('boss')"]),
     "SELECT p.name, m.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id", {}),
    # an equality of a relationship read with an optional reference joins it like a call
    ("optional_end_fk_equality", case_q(["p.manager == fo"], ["p.name", "fo.name.alias('boss')"]),
     "SELECT p.name, m.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id", {}),
    ("optional_end_fk_equality_reversed", case_q(["fo == p.manager"], ["p.name", "fo.name.alias('boss')"]),
     "SELECT p.name, m.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id", {}),
    ("optional_end_fkt_equality", case_q(["c.ceo == fo"], ["c.cname", "fo.name"]),
     "SELECT c.cname, b.name FROM company c LEFT JOIN person b ON b.ceo_of = c.cid", {}),
    ("optional_end_jt_equality", case_q(["p.friend == fo"], ["p.name", "fo.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid "
     "LEFT JOIN person f ON f.pid = k.target_id", {}),
    ("optional_source_fk_equality", case_q(["po.employer == c"], ["c.cname", "po.name"]),
     "SELECT c.cname, p.name FROM company c LEFT JOIN person p ON p.employer_id = c.cid", {}),
    # already reached by navigation: the required call stays a link of its two ends
    ("optional_end_already_navigated", case_q(["p.manager.ref('k').optional().name != 'ann'", "f.manager(p.manager.ref('k').optional())"],
                                              ["p.name", "f.name.alias('fn')"]),
     "SELECT p.name, f.name FROM person p LEFT JOIN person m ON m.pid = p.manager_id JOIN person f "
     "ON f.manager_id = m.pid WHERE m.name <> 'ann'", {}),
    # value bridges
    ("jv_equality", case_q(["p.language == 'en'"], ["p.name"]),
     "SELECT name FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_language l "
     "WHERE l.source_id = p.pid AND l.language = 'en')", {}),
    ("jv_isin_holds_for_some_value", case_q(["p.language.isin(['de', 'no'])"], ["p.name"]),
     "SELECT name FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_language l "
     "WHERE l.source_id = p.pid AND l.language IN ('de', 'no'))", {}),
    ("jv_computed_in_disjunction", case_q(["(p.language.isin(['de'])) | (p.age > 34)"], ["p.name"]),
     "SELECT name FROM person p WHERE p.age > 34 OR EXISTS (SELECT 1 FROM rel_person_language l "
     "WHERE l.source_id = p.pid AND l.language = 'de')", {}),
    ("jv_ordering", case_q(["p.language > 'e'"], ["p.name"]),
     "SELECT name FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_language l "
     "WHERE l.source_id = p.pid AND l.language > 'e')", {}),
    ("jv_inequality", case_q(["p.language != 'en'"], ["p.name"]),
     "SELECT name FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_language l "
     "WHERE l.source_id = p.pid AND l.language <> 'en')", {}),
    ("jv_presence", case_q(["p.language != None"], ["p.name"]),
     "SELECT name FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_language l WHERE l.source_id = p.pid)", {}),
    ("jv_absence", case_q(["p.language == None"], ["p.name"]),
     "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_language l WHERE l.source_id = p.pid)",
     {}),
    ("jv_negated_call", case_q(["~p.language('en')"], ["p.name"]),
     "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_language l "
     "WHERE l.source_id = p.pid AND l.language = 'en')", {}),
    ("jv_projected", case_q(["p.age > 0"], ["p.name", "p.language"]),
     "SELECT p.name, l.language FROM person p JOIN rel_person_language l ON l.source_id = p.pid WHERE p.age > 0",
     {}),
    ("jv_projected_grouped", case_q([], ["p.language", "agg.count(p).alias('n')"]),
     "SELECT l.language, count(*) FROM person p JOIN rel_person_language l ON l.source_id = p.pid GROUP BY 1", {}),
    ("jv_projected_twice_filtered", case_q(["p.language != 'de'"], ["p.name", "p.language",
                                                                       "p.language.alias('again')"]),
     "SELECT p.name, l.language, l.language FROM person p JOIN rel_person_language l ON l.source_id = p.pid "
     "WHERE EXISTS (SELECT 1 FROM rel_person_language k WHERE k.source_id = p.pid AND k.language <> 'de')", {}),
    # negation, presence, existence
    ("negation", case_q(["~(p.age > 30)"], ["p.name"]), "SELECT name FROM person WHERE NOT (age > 30)", {}),
    ("negated_navigation", case_q(["~((p.employer == c) & (c.city == 'Oslo'))"], ["p.name"]),
     "SELECT p.name FROM person p WHERE NOT EXISTS (SELECT 1 FROM company c "
     "WHERE c.cid = p.employer_id AND c.city = 'Oslo')", {}),
    # a navigated value compared under a negation: the navigation is quantified inside it, so a row
    # that reaches nothing (or a missing value) satisfies it, and a row reaching several values is
    # one row
    ("negated_navigated_equality", case_q(["~(p.employer.city == 'Oslo')"], ["p.name"]),
     "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM company c "
     "WHERE c.cid = p.employer_id AND c.city = 'Oslo')", {}),
    ("negated_navigated_equality_many", case_q(["~(p.friend.age == 20)"], ["p.name"]),
     "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_friend_person k "
     "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age = 20)", {}),
    ("negated_navigated_comparison_many", case_q(["~(p.friend.age > 30)"], ["p.name"]),
     "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_friend_person k "
     "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age > 30)", {}),
    ("negated_navigated_equality_projected", case_q(["~(p.employer.city == 'Oslo')"], ["p.name", "p.employer.cname"]),
     "SELECT p.name, c.cname FROM person p JOIN company c ON c.cid = p.employer_id "
     "WHERE c.city IS DISTINCT FROM 'Oslo'", {}),
    ("negated_equality_with_navigated_right", case_q(["~(p.age == p.manager.age)"], ["p.name"]),
     "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM person m "
     "WHERE m.pid = p.manager_id AND m.age = p.age)", {}),
    # two tests in filters written over one helper variable: each ranges over it on its own
    ("two_existence_tests_over_one_variable",
     case_q(["agg.exists(f).where(knows(p, f), f.age > 30)", "agg.exists(f).where(knows(p, f), f.age < 30)"],
            ["p.employer.ref('k').optional().city"]),
     "SELECT c.city FROM person p LEFT JOIN company c ON c.cid = p.employer_id WHERE "
     "EXISTS (SELECT 1 FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
     "WHERE k.source_id = p.pid AND f.age > 30) AND "
     "EXISTS (SELECT 1 FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
     "WHERE k.source_id = p.pid AND f.age < 30)", {}),
    ("existence_and_count_tests_over_one_variable",
     case_q(["agg.not_exists(f).where(knows(p, f), f.age > 30)", "agg.count(f).per(p).where(knows(p, f)) >= 1"],
            ["agg.count(p).alias('n')"]),
     "SELECT count(*) FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_friend_person k "
     "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age > 30) AND "
     "(SELECT count(*) FROM rel_person_friend_person k WHERE k.source_id = p.pid) >= 1", {}),
    ("projected_aggregates_over_one_variable_beside_a_window",
     case_q(["p.employer == c"], ["c.cname", "p.name", "agg.sum(f.age).per(p).where(knows(p, f)).alias('fa')",
                                  "agg.max(f.salary).per(p).where(knows(p, f)).alias('fs')",
                                  "agg.sum(p.salary).per(c).alias('cs')"]),
     "SELECT c.cname, p.name, (SELECT sum(f.age) FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
     "WHERE k.source_id = p.pid), (SELECT max(f.salary) FROM rel_person_friend_person k JOIN person f "
     "ON f.pid = k.target_id WHERE k.source_id = p.pid), sum(p.salary) OVER (PARTITION BY c.cid) "
     "FROM person p JOIN company c ON c.cid = p.employer_id", {}),
    ("exists", case_q(["agg.exists(o).where(o.customer == p)"], ["p.name"]),
     'SELECT name FROM person p WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = p.pid)', {}),
    ("not_exists", case_q(["agg.not_exists(o).where(o.customer == p, o.amount > 50)"], ["p.name"]),
     'SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = p.pid '
     "AND o.amount > 50)", {}),
    # aggregates
    ("scalar_aggregates", case_q([], ["agg.count(p).alias('n')", "agg.sum(p.salary).alias('s')",
                                      "agg.avg(p.age).alias('a')", "agg.min(p.salary).alias('lo')",
                                      "agg.max(p.age).alias('hi')"]),
     "SELECT count(*), sum(salary), avg(age), min(salary), max(age) FROM person", {}),
    ("grouped_aggregates", case_q(["p.employer == c"], ["c.cname", "agg.avg(p.salary).alias('a')",
                                                          "agg.min(p.age).alias('mi')", "agg.max(p.age).alias('ma')",
                                                          "agg.count(p).alias('n')"]),
     "SELECT c.cname, avg(p.salary), min(p.age), max(p.age), count(*) FROM person p "
     "JOIN company c ON c.cid = p.employer_id GROUP BY c.cname", {}),
    ("aggregate_with_filter", case_q(["p.employer == c"], ["c.cname", "agg.count(p).where(p.age > 25).alias('n')"]),
     "SELECT c.cname, count(*) FILTER (WHERE p.age > 25) FROM person p JOIN company c ON c.cid = p.employer_id "
     "GROUP BY c.cname", {}),
    ("count_per_with_own_rows", case_q([], ["p.name", "agg.count(o).per(p).where(o.customer == p).alias('n')"]),
     'SELECT p.name, (SELECT count(*) FROM "order" o WHERE o.customer_id = p.pid) FROM person p', {}),
    ("sum_per_with_own_rows", case_q([], ["c.cname", "agg.sum(p.salary).per(c).where(p.employer == c).alias('s')",
                                          "agg.count(p).per(c).where(p.employer == c).alias('n')"]),
     "SELECT c.cname, (SELECT sum(salary) FROM person p WHERE p.employer_id = c.cid), "
     "(SELECT count(*) FROM person p WHERE p.employer_id = c.cid) FROM company c", {}),
    ("count_per_in_filter", case_q(["agg.count(o).per(p).where(o.customer == p) >= 2"], ["p.name"]),
     'SELECT p.name FROM person p WHERE (SELECT count(*) FROM "order" o WHERE o.customer_id = p.pid) >= 2', {}),
    ("aggregate_per_broadcast", case_q(["p.employer == c"], ["c.cname", "p.name",
                                                               "agg.sum(p.salary).per(c).alias('s')"]),
     "SELECT c.cname, p.name, sum(p.salary) OVER (PARTITION BY c.cid) FROM person p "
     "JOIN company c ON c.cid = p.employer_id", {}),
    ("avg_over_coarser_groups", case_q(["p.employer == c"], ["c.city", "c.cname", "agg.sum(p.salary).alias('s')",
                                                               "agg.avg(p.salary).per(c.city).alias('a')"]),
     "SELECT c.city, c.cname, sum(p.salary), (SELECT avg(p2.salary) FROM person p2 JOIN company c2 "
     "ON c2.cid = p2.employer_id WHERE c2.city IS NOT DISTINCT FROM c.city) FROM person p "
     "JOIN company c ON c.cid = p.employer_id GROUP BY c.cid, c.city, c.cname", {}),
    ("count_jt_per", case_q([], ["p.name", "agg.count(f).per(p).where(p.friend(f)).alias('nf')"]),
     "SELECT p.name, (SELECT count(*) FROM rel_person_friend_person k WHERE k.source_id = p.pid) FROM person p",
     {}),
    # A correlated aggregate in a filter leaves the rows one per person: persons sharing a salary
    # or an age (NULL ones too) keep their own per-person values.
    ("count_per_beside_a_filter_count", case_q(["agg.count(f2).per(p).where(knows(p, f2)) >= 0"],
                                               ["p.salary", "agg.count(f).per(p).where(knows(p, f)).alias('n')"]),
     "SELECT p.salary, (SELECT count(*) FROM rel_person_friend_person k WHERE k.source_id = p.pid) FROM person p",
     {}),
    ("filter_count_keeps_the_rows_of_other_variables",
     case_q(["knows(p, f)", "agg.count(f2).per(p).where(knows(p, f2)) >= 1"], ["p.salary"]),
     "SELECT p.salary FROM person p JOIN rel_person_friend_person k ON k.source_id = p.pid", {}),
    ("sum_per_beside_a_filter_count", case_q(["agg.count(f2).where(knows(p, f2)) <= 1"],
                                             ["p.age", "agg.sum(f.salary).per(p).where(knows(p, f)).alias('s')"]),
     "SELECT p.age, (SELECT sum(f.salary) FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
     "WHERE k.source_id = p.pid) FROM person p "
     "WHERE (SELECT count(*) FROM rel_person_friend_person k WHERE k.source_id = p.pid) <= 1", {}),
    ("min_per_beside_a_filter_min", case_q(["agg.max(f2.age).per(p).where(knows(p, f2)) > 0"],
                                           ["p.employer.cname", "agg.min(f.name).per(p).where(knows(p, f)).alias('lo')"]),
     "SELECT c.cname, (SELECT min(f.name) FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
     "WHERE k.source_id = p.pid) FROM person p JOIN company c ON c.cid = p.employer_id "
     "WHERE (SELECT max(f.age) FROM rel_person_friend_person k "
     "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid) > 0", {}),
    # counting a relationship to a concept counts the distinct entities it reaches
    ("count_fk_entities_per_group", case_q([], ["p.age", "agg.count(p.employer).per(p.age).alias('n')"]),
     "SELECT age, count(DISTINCT employer_id) FROM person GROUP BY age", {}),
    ("count_fk_entities", case_q([], ["agg.count(o.customer).alias('n')"]),
     'SELECT count(DISTINCT customer_id) FROM "order"', {}),
    ("count_fk_entities_beside_rows", case_q(["p.employer == c"], ["c.city", "agg.count(p.employer).alias('n')",
                                                                   "agg.count(p).alias('np')"]),
     "SELECT c.city, count(DISTINCT p.employer_id), count(*) FROM person p JOIN company c ON c.cid = p.employer_id "
     "GROUP BY c.city", {}),
    ("count_fkt_entities", case_q([], ["agg.count(c.ceo).alias('n')"]),
     "SELECT count(DISTINCT p.pid) FROM company c JOIN person p ON p.ceo_of = c.cid", {}),
    ("count_jt_entities", case_q([], ["agg.count(p.friend).alias('n')"]),
     "SELECT count(DISTINCT target_id) FROM rel_person_friend_person", {}),
    ("count_jt_entities_per_group", case_q(["p.employer == c"], ["c.cname", "agg.count(p.friend).alias('n')"]),
     "SELECT c.cname, count(DISTINCT k.target_id) FROM person p JOIN company c ON c.cid = p.employer_id "
     "LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid GROUP BY c.cname", {}),
    ("count_jv_values", case_q([], ["p.name", "agg.count(p.language).alias('nl')"]),
     "SELECT p.name, (SELECT count(*) FROM rel_person_language l WHERE l.source_id = p.pid) FROM person p",
     {}),
    ("count_jv_values_total", case_q(["p.age > 25"], ["agg.count(p.language).alias('nl')"]),
     "SELECT count(*) FROM person p JOIN rel_person_language l ON l.source_id = p.pid WHERE p.age > 25", {}),
    ("count_jv_values_none", case_q(["p.age > 99"], ["agg.count(p.language).alias('nl')"]),
     "SELECT count(*) FROM person p JOIN rel_person_language l ON l.source_id = p.pid WHERE p.age > 99", {}),
    ("min_jv_values_per_company", case_q(["p.employer == c"], ["c.cname", "agg.min(p.language).alias('lo')",
                                                              "agg.count(p.language).alias('nl')"]),
     "SELECT c.cname, min(l.language), count(l.language) FROM person p JOIN company c ON c.cid = p.employer_id "
     "LEFT JOIN rel_person_language l ON l.source_id = p.pid GROUP BY c.cname", {}),
    ("having_on_aggregate", case_q(["p.employer == c", "agg.sum(p.salary) > 100"], ["c.cname"]),
     "SELECT c.cname FROM person p JOIN company c ON c.cid = p.employer_id GROUP BY c.cname "
     "HAVING sum(p.salary) > 100", {}),
    # an aggregate of entities that only it reaches through a foreign key aggregates the group's rows
    ("aggregate_of_navigation_per_key", case_q(["p.employer == c"], [
        "c.city", "agg.sum(p.manager.salary).per(c.city).alias('s')", "agg.avg(p.manager.age).per(c.city).alias('a')"]),
     "SELECT c.city, sum(m.salary), avg(m.age) FROM person p JOIN company c ON c.cid = p.employer_id "
     "LEFT JOIN person m ON m.pid = p.manager_id GROUP BY c.city", {}),
    ("aggregate_of_navigation_case_chain", case_q(["p.employer == c"], [
        "c.city", "agg.sum(w.model.where(p.manager.age > 30).select(1) | 0).alias('n')"]),
     "SELECT c.city, sum(CASE WHEN m.age > 30 THEN 1 ELSE 0 END) FROM person p "
     "JOIN company c ON c.cid = p.employer_id JOIN person m ON m.pid = p.manager_id GROUP BY c.city", {}),
    ("aggregate_of_navigation_beside_block_aggregate", case_q(["p.employer == c"], [
        "c.city", "(100 * agg.sum(w.model.where(p.manager.age > 30).select(p.salary) | 0) / agg.sum(p.salary)).alias('r')"]),
     "SELECT c.city, 100 * sum(CASE WHEN m.age > 30 THEN p.salary ELSE 0 END) / sum(p.salary) FROM person p "
     "JOIN company c ON c.cid = p.employer_id LEFT JOIN person m ON m.pid = p.manager_id GROUP BY c.city", {}),
    ("aggregate_of_two_navigations", case_q([], ["(o.amount > 50).alias('big')",
                                                 "agg.min(o.customer.employer.cname).alias('lo')",
                                                 "agg.count(o).alias('n')"]),
     'SELECT g.big, (SELECT min(c.cname) FROM "order" o JOIN person p ON p.pid = o.customer_id '
     "JOIN company c ON c.cid = p.employer_id WHERE (o.amount > 50) IS NOT DISTINCT FROM g.big), "
     '(SELECT count(*) FROM "order" o WHERE (o.amount > 50) IS NOT DISTINCT FROM g.big) '
     'FROM (SELECT DISTINCT amount > 50 AS big FROM "order") g', {}),
    # entities reached through several rows each (a bridge, a foreign key on the target): each row's
    # values are gathered, so the group's aggregate is over all of them
    ("aggregate_of_bridge_navigation_per_key", case_q(["p.employer == c"], [
        "c.city", "agg.sum(p.friend.salary).per(c.city).alias('s')", "agg.avg(p.friend.salary).per(c.city).alias('a')",
        "agg.min(p.friend.name).per(c.city).alias('lo')"]),
     "SELECT c.city, sum(f.salary), avg(f.salary), min(f.name) FROM person p JOIN company c ON c.cid = p.employer_id "
     "LEFT JOIN rel_person_friend_person k ON k.source_id = p.pid LEFT JOIN person f ON f.pid = k.target_id "
     "GROUP BY c.city", {}),
    ("aggregate_of_fkt_navigation_per_key", case_q(["p.employer == c"], [
        "c.city", "agg.max(c.ceo.age).per(c.city).alias('m')", "agg.min(c.ceo.name).per(c.city).alias('lo')"]),
     "SELECT c.city, max(b.age), min(b.name) FROM person p JOIN company c ON c.cid = p.employer_id "
     "LEFT JOIN person b ON b.ceo_of = c.cid GROUP BY c.city", {}),
    # grouped by an aggregate: the aggregate is computed per its keys in an inner block
    ("grouped_by_aggregate", lambda w: _grouped_by_orders(w, own_rows=True),
     "SELECT n, count(*) FROM (SELECT p.pid, (SELECT count(*) FROM \"order\" o WHERE o.customer_id = p.pid) AS n "
     "FROM person p) GROUP BY n", {}),
    ("grouped_by_aggregate_of_joined_rows", lambda w: _grouped_by_orders(w, own_rows=False),
     'SELECT n, count(*) FROM (SELECT customer_id, count(*) AS n FROM "order" WHERE customer_id IS NOT NULL '
     "GROUP BY customer_id) GROUP BY n", {}),
    ("grouped_by_aggregate_reading_other_rows", lambda w: _grouped_by_orders(w, own_rows=False, amounts=True),
     'SELECT k.n, sum(o.amount) FROM "order" o JOIN (SELECT customer_id, count(*) AS n FROM "order" '
     "GROUP BY customer_id) k ON k.customer_id = o.customer_id GROUP BY k.n", {}),
    # ranked on a per-entity aggregate: ranks the entities, then filters or reads them
    ("rank_of_per_entity_sum_filtered", case_q(["o.customer == p", "agg.rank(agg.desc(agg.sum(o.amount).per(p))) <= 2"],
                                               ["p.name", "p.age"]),
     "SELECT name, age FROM person WHERE pid IN (SELECT customer_id FROM \"order\" WHERE customer_id IS NOT NULL "
     "GROUP BY customer_id ORDER BY sum(amount) DESC NULLS LAST LIMIT 2)", {}),
    ("rank_of_per_entity_sum_beside_rows", case_q(["o.customer == p", "agg.rank(agg.desc(agg.sum(o.amount).per(p))) <= 2"],
                                                  ["p.name", "o.oid"]),
     'SELECT p.name, o.oid FROM "order" o JOIN person p ON p.pid = o.customer_id WHERE p.pid IN '
     '(SELECT customer_id FROM "order" WHERE customer_id IS NOT NULL GROUP BY customer_id '
     "ORDER BY sum(amount) DESC NULLS LAST LIMIT 2)", {}),
    ("rank_of_per_entity_sum_entity_projected", case_q(["o.customer == p",
                                                        "agg.rank(agg.desc(agg.sum(o.amount).per(p))) == 1"], ["p"]),
     'SELECT p.age, p.name, p.pid, p.salary FROM "order" o JOIN person p ON p.pid = o.customer_id WHERE p.pid = '
     '(SELECT customer_id FROM "order" GROUP BY customer_id ORDER BY sum(amount) DESC NULLS LAST LIMIT 1)', {}),
    ("rank_of_per_entity_sum_projected_beside_rows", case_q(["o.customer == p"], [
        "p.name", "o.oid", "agg.rank(agg.desc(agg.sum(o.amount).per(p))).alias('r')"]),
     'SELECT p.name, o.oid, k.r FROM "order" o JOIN person p ON p.pid = o.customer_id JOIN (SELECT customer_id, '
     'rank() OVER (ORDER BY sum(amount) DESC NULLS LAST) AS r FROM "order" WHERE customer_id IS NOT NULL '
     "GROUP BY customer_id) k ON k.customer_id = p.pid", {}),
    ("rank_of_per_entity_sum_per_company", case_q(["o.customer == p", "p.employer == c",
                                                   "agg.rank(agg.desc(agg.sum(o.amount).per(p))).per(c) == 1"],
                                                  ["p.name", "c.cname"]),
     'SELECT p.name, c.cname FROM "order" o JOIN person p ON p.pid = o.customer_id '
     "JOIN company c ON c.cid = p.employer_id JOIN (SELECT p2.pid, rank() OVER (PARTITION BY p2.employer_id "
     'ORDER BY sum(o2.amount) DESC NULLS LAST) AS r FROM "order" o2 JOIN person p2 ON p2.pid = o2.customer_id '
     "GROUP BY p2.pid, p2.employer_id) k ON k.pid = p.pid WHERE k.r = 1", {}),
    ("top_of_per_entity_sum_per_company", case_q(["o.customer == p", "p.employer == c",
                                                  "agg.top(1, agg.desc(agg.sum(o.amount).per(p))).per(c)"],
                                                 ["c.cname", "p.name"]),
     'SELECT c.cname, p.name FROM "order" o JOIN person p ON p.pid = o.customer_id '
     "JOIN company c ON c.cid = p.employer_id JOIN (SELECT p2.pid, row_number() OVER (PARTITION BY p2.employer_id "
     'ORDER BY sum(o2.amount) DESC NULLS LAST) AS n FROM "order" o2 JOIN person p2 ON p2.pid = o2.customer_id '
     "GROUP BY p2.pid, p2.employer_id) k ON k.pid = p.pid WHERE k.n <= 1", {}),
    # ranks, windows, top-K, ordering
    ("rank", case_q(["p.age > 0"], ["p.name", "agg.rank(agg.desc(p.age)).alias('r')"]),
     "SELECT name, rank() OVER (ORDER BY age DESC) FROM person WHERE age > 0", {}),
    ("rank_per", case_q(["p.employer == c"], ["c.cname", "p.name", "agg.rank(agg.desc(p.salary)).per(c).alias('r')"]),
     "SELECT c.cname, p.name, rank() OVER (PARTITION BY c.cid ORDER BY p.salary DESC) FROM person p "
     "JOIN company c ON c.cid = p.employer_id", {}),
    ("dense_rank", case_q(["p.employer == c"], ["p.name", "agg.dense_rank(agg.asc(c.cid)).alias('r')"]),
     "SELECT p.name, dense_rank() OVER (ORDER BY c.cid) FROM person p JOIN company c ON c.cid = p.employer_id", {}),
    ("cumsum", case_q([], ["p.name", "agg.cumsum_asc(p.salary, p.pid).alias('cs')"]),
     "SELECT name, sum(salary) OVER (ORDER BY pid ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM person", {}),
    ("lag", case_q([], ["p.name", "agg.lag(p.name, p.pid).alias('prev')"]),
     "SELECT name, lag(name) OVER (ORDER BY pid) FROM person", {}),
    ("sum_over", case_q([], ["p.name", "agg.sum_over(p.salary).alias('t')"]),
     "SELECT name, sum(salary) OVER () FROM person", {}),
    ("top_ungrouped", case_q(["agg.top(2, agg.desc(p.salary))"], ["p.name", "p.salary"]),
     "SELECT name, salary FROM person ORDER BY salary DESC NULLS LAST LIMIT 2", {"ordered": True}),
    ("bottom_ungrouped", case_q(["agg.bottom(2, p.age)"], ["p.name", "p.age"]),
     "SELECT name, age FROM person ORDER BY age ASC NULLS LAST LIMIT 2", {"ordered": True}),
    ("top_per_group", case_q(["agg.top(1, agg.desc(p.salary)).per(c)", "p.employer == c"], ["c.cname", "p.name"]),
     "SELECT c.cname, p.name FROM person p JOIN company c ON c.cid = p.employer_id "
     "QUALIFY row_number() OVER (PARTITION BY c.cid ORDER BY p.salary DESC NULLS LAST) <= 1", {}),
    ("order_by", case_q(["agg.order_by(p.name)"], ["p.name"]), "SELECT name FROM person ORDER BY name",
     {"ordered": True}),
    # constants as sort or group keys stay constants (a bare integer there is a column position)
    ("sort_key_constant_first", case_q(["agg.top(3, agg.desc(2), p.name)"], ["p.name"]),
     "SELECT name FROM person ORDER BY name DESC LIMIT 3", {"ordered": True}),
    ("order_by_constant", case_q(["agg.order_by(agg.desc(2), p.name)"], ["p.name"]),
     "SELECT name FROM person ORDER BY name", {"ordered": True}),
    ("grouped_top_with_constant_key", case_q(["p.employer == c", "agg.top(2, agg.desc(agg.count(p)), 1)"],
                                             ["c.cname", "agg.count(p).alias('n')"]),
     "SELECT c.cname, count(*) FROM person p JOIN company c ON c.cid = p.employer_id GROUP BY c.cname "
     "HAVING count(*) = 2", {}),
    # composite identity
    ("composite_identity_columns", case_q(["L.qty > 1"], ["L.order_no", "L.line_no", "L.qty"]),
     "SELECT order_no, line_no, qty FROM line WHERE qty > 1", {}),
    ("composite_identity_concept", case_q(["L.qty > 1"], ["L"]),
     "SELECT line_no, order_no, qty FROM line WHERE qty > 1", {}),
    ("composite_identity_count", case_q([], ["agg.count(L).alias('n')", "agg.sum(L.qty).alias('q')"]),
     "SELECT count(*), sum(qty) FROM line", {}),
    ("composite_identity_count_grouped", case_q(["L.qty > 0"], ["L.order_no", "agg.count(L).alias('n')"]),
     "SELECT order_no, count(*) FROM line WHERE qty > 0 GROUP BY order_no", {}),
    ("composite_identity_count_per_key", case_q([], ["L.order_no.alias('o')",
                                                     "agg.count(L).per(L.order_no).alias('n')"]),
     "SELECT order_no, count(*) FROM line GROUP BY order_no", {}),
    # a CTE made by the library: the aggregate over a top-K
    ("cte_sum_over_top", case_q(["agg.top(3, agg.desc(p.salary))"], ["agg.sum(p.salary).alias('s')"]),
     "SELECT sum(salary) FROM (SELECT salary FROM person ORDER BY salary DESC NULLS LAST LIMIT 3)", {}),
]


def _set_operation(op):
    def build(w):
        from morvik_duckdb.compiler.ast_serializer_query import serialize_query

        p, q = w.person.ref(), w.person.ref()
        first = w.model.where(p.age > 25).select(p.name)
        second = w.model.where(q.salary < 80).select(q.name)
        return "[17,," + op.replace(" ", "%20") + "," + serialize_query(first) + serialize_query(second) + "]", None

    return wire_only(build)


# The library builds no set operations yet: their wire texts are written from two serialized queries.
for _op, _sql in [("UNION", "UNION"), ("UNION ALL", "UNION ALL"), ("INTERSECT", "INTERSECT"), ("EXCEPT", "EXCEPT")]:
    CASES.append((
        "set_" + _op.lower().replace(" ", "_"), _set_operation(_op),
        f"(SELECT name FROM person WHERE age > 25) {_sql} (SELECT name FROM person WHERE salary < 80)", {},
    ))



def _one_member_set_operation(op):
    def build(w):
        from morvik_duckdb.compiler.ast_serializer_query import serialize_query

        p = w.person.ref()
        only = w.model.where(p.age > 0).select((p.age > 30).alias("old"))
        return "[17,," + op.replace(" ", "%20") + "," + serialize_query(only) + "]", None

    return wire_only(build)


# One member alone: a set under UNION, INTERSECT and EXCEPT, every row under UNION ALL.
for _op, _sql in [("UNION", "SELECT DISTINCT age > 30"), ("UNION ALL", "SELECT age > 30"),
                  ("INTERSECT", "SELECT DISTINCT age > 30"), ("EXCEPT", "SELECT DISTINCT age > 30")]:
    CASES.append((
        "one_member_" + _op.lower().replace(" ", "_"), _one_member_set_operation(_op),
        _sql + " FROM person WHERE age > 0", {},
    ))

# Shapes the compiler refuses by design, written as wire texts (the DSL builds none of them): each is
# refused with a message that names what was refused.
REFUSED = [
    ("path_walk_min_above_max",
     _wire("[1,step,w]", "", "[0,w,w[16,friend,3,[5,,1][5,,Person][5,,Person][5,,a][5,,b]]]"),
     "has a minimum of 3 hops above its maximum of 1"),
    ("regular_path_query_without_its_fixed_children",
     _wire("[1,step,w]", "", "[0,w,w[16,__vesk_rpq__,x,[5,,ANY]]]"), "is missing"),
    # a graph-algorithm call binds its arguments to result columns: one without columns is refused
    ("graph_algorithm_call", _wire("[1,name,p]", "[14,pagerank,p,[5,,p][16,pagerank,,]]", "[0,p,Person]"),
     "graph algorithm 'pagerank' has 0 result columns but is called with 2 arguments"),
    ("graph_algorithm_call_under_negation",
     _wire("[1,name,p]", "[6,NOT,,[14,degree,p,[5,,p][16,degree,,[5,,node][5,,node_degree]]]]", "[0,p,Person]"),
     "the graph algorithm 'degree' other than as a filter of its own is not supported"),
    # top-level ones are rewritten to key comparisons by the library
    ("entity_creation_as_condition",
     _wire("[1,name,p]", "[3,%26,,[25,Person,,[7,pid,,[5,,1]]][2,%3E,,[1,age,p][5,,1]]]", "[0,p,Person]"),
     "an ENTITY_CREATION of concept 'Person' used as a condition"),
]


def _compile_wire(world, wire):
    (sql,) = world.model.con.execute("SELECT vesk_compile_ast(?)", [wire]).fetchone()
    return sql


def _run(world, built):
    query, params = built
    if isinstance(query, str):
        return _rows(world.model.con.execute(_compile_wire(world, query)).fetchall())
    df = query.to_df(params) if params is not None else query.to_df()
    return _df_rows(df)


def _params(options):
    marks = []
    if options.get(XFAIL):
        marks.append(pytest.mark.xfail(reason=options[XFAIL], strict=True))
    return marks


PARAMS = [pytest.param(name, builder, oracle, options, id=name, marks=_params(options))
          for name, builder, oracle, options in CASES]


@pytest.mark.parametrize("name, builder, oracle, options", PARAMS)
def test_rows_match_the_oracle(world, name, builder, oracle, options):
    got = _run(world, builder(world))
    expected = _rows(world.model.con.execute(oracle).fetchall())
    if options.get("ordered"):
        assert got == expected
    else:
        assert Counter(got) == Counter(expected), (got, expected)


@pytest.mark.parametrize("name, builder, oracle, options", [pytest.param(*c, id=c[0]) for c in CASES])
def test_compiled_sql_is_deterministic(world, name, builder, oracle, options):
    query, _ = builder(world)
    if isinstance(query, str):
        first, second = _compile_wire(world, query), _compile_wire(world, query)
    else:
        first, second = query.to_sql(), query.to_sql()
    assert first == second
    assert first == first.rstrip() and not first.endswith(";")


# Only the cases the library builds: a wire text has no SQL text road.
_BUILT_CASES = [c for c in CASES if not getattr(c[1], "wire_only", False)]


@pytest.mark.parametrize("name, builder, oracle, options", [pytest.param(*c, id=c[0]) for c in _BUILT_CASES])
def test_to_sql_text_gives_the_rows_of_to_df(world, name, builder, oracle, options):
    """The SQL text, run on the connection as it stands, returns the query's columns and rows."""
    query, params = builder(world)
    assert not isinstance(query, str), "a case built as a wire text must be marked wire_only"
    result = world.model.con.execute(query.to_sql(), params) if params else world.model.con.execute(query.to_sql())
    columns, rows = [d[0] for d in result.description], _rows(result.fetchall())
    df = query.to_df(params) if params else query.to_df()
    # A split query names a key without an alias "_split_key_<i>" in its frame.
    assert len(columns) == len(df.columns)
    assert [c for c, d in zip(columns, df.columns) if not d.startswith("_split_")] == [
        d for d in df.columns if not d.startswith("_split_")]
    assert Counter(rows) == Counter(_df_rows(df))


@pytest.mark.parametrize("wire, message", [pytest.param(w, m, id=n) for n, w, m in REFUSED])
def test_shapes_refused_by_design(world, wire, message):
    import duckdb

    with pytest.raises(duckdb.Error, match=re.escape(message)):
        _compile_wire(world, wire)


def test_top_k_of_an_aggregate_query_is_refused_unsplit(world):
    """The library splits this shape into a CTE; compiled as it stands it must be refused, not given
    an ORDER BY that DuckDB cannot bind."""
    import duckdb

    p = world.person.ref()
    query = world.model.where(agg.top(3, agg.desc(p.salary))).select(agg.sum(p.salary).alias("s"))
    statement = query._compile_table_name_statement()
    wire = statement[len('SELECT * FROM "vesk_query_'):-1].replace('""', '"')
    with pytest.raises(duckdb.Error, match="neither grouped nor aggregated"):
        _compile_wire(world, wire)


@pytest.mark.parametrize(
    "combine, oracle",
    [
        (operator.and_, "SELECT name FROM person WHERE age NOT BETWEEN 1000 AND 2199"),
        (operator.or_, "SELECT name FROM person WHERE age BETWEEN 30 AND 39"),
    ],
    ids=["and", "or"],
)
def test_a_long_chain_of_conditions_is_answered(world, combine, oracle):
    """1200 conditions chained with & (or |) nest 1200 deep on the wire: a chain, not nesting."""
    p = world.person.ref()
    if combine is operator.and_:
        conditions = [p.age != 1000 + i for i in range(1200)]
    else:
        conditions = [p.age == 30 + i % 10 for i in range(1200)]
    query = world.model.where(functools.reduce(combine, conditions)).select(p.name)
    expected = _rows(world.model.con.execute(oracle).fetchall())
    assert Counter(_df_rows(query.to_df())) == Counter(expected)


PER_PERSON_FRIENDS = "(SELECT {agg} FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid)"


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_per_entity_aggregates_beside_a_filter_aggregate_keep_one_row_per_entity(extension_path, keyless):
    """Persons sharing the projected values (NULL ones too), on tables with and without keys:
    a correlated aggregate in the filter leaves each `per(p)` value to its own person."""
    from morvik_duckdb.model.model import Model

    m = Model("per_beside_filter")
    try:
        if keyless:
            m.con.execute("CREATE TABLE person (pid BIGINT, name VARCHAR, salary DOUBLE)")
        person = m.Concept("Person", identify_by={"pid": Integer})
        m.Property("{Concept:Person} has {Primitive:String:name}")
        m.Property("{Concept:Person} has {Primitive:Float:salary}")
        knows = m.Relationship("{Concept:Person} knows {Concept:Person:friend}")
        m.con.execute(
            "INSERT INTO person VALUES (1, 'ann', 10.0), (2, 'bob', 10.0), (3, 'cyd', NULL), (4, 'dan', NULL), "
            "(5, 'eve', 10.0); INSERT INTO rel_person_friend_person VALUES (1, 2), (1, 3), (2, 4), (3, 1), (4, 5), "
            "(4, 1), (4, 2), (5, 5)"
        )
        in_filter = {"count": "count(*)", "sum": "sum(f.salary)", "min": "min(f.name)"}
        for kind, oracle_agg in in_filter.items():
            p, f, f2 = person.ref(), person.ref(), person.ref()
            projected = getattr(agg, kind)(f if kind == "count" else f.salary if kind == "sum" else f.name)
            query = m.where(agg.count(f2).per(p).where(knows(p, f2)) >= 1).select(
                p.salary.alias("s"), projected.per(p).where(knows(p, f)).alias("v")
            )
            oracle = (
                f"SELECT p.salary, {PER_PERSON_FRIENDS.format(agg=oracle_agg)} FROM person p "
                f"WHERE {PER_PERSON_FRIENDS.format(agg='count(*)')} >= 1"
            )
            expected = Counter(_rows(m.con.execute(oracle).fetchall()))
            assert Counter(_df_rows(query.to_df())) == expected, kind
            assert Counter(_rows(m.con.execute(query.to_sql()).fetchall())) == expected, kind
    finally:
        m.close()


def test_top_k_per_group_in_a_query_grouped_by_person(world):
    """The company and the salary of a person are one value per person, so each company's best
    paid person is found among the person-grouped rows; a friend's salary is not (refused, where
    DuckDB failed to bind the QUALIFY: "column ... must appear in the GROUP BY")."""
    import duckdb

    p, c, o = world.person.ref(), world.company.ref(), world.order.ref()
    best = world.model.where(p.employer == c, agg.top(1, agg.desc(p.salary), p.pid).per(c)).select(
        p.name, agg.count(o).per(p).where(o.customer == p).alias("n"))
    oracle = ('SELECT p.name, (SELECT count(*) FROM "order" o WHERE o.customer_id = p.pid) FROM person p '
              "JOIN company c ON c.cid = p.employer_id "
              "QUALIFY row_number() OVER (PARTITION BY c.cid ORDER BY p.salary DESC NULLS LAST, p.pid DESC) <= 1")
    expected = Counter(_rows(world.model.con.execute(oracle).fetchall()))
    assert Counter(_df_rows(best.to_df())) == expected
    assert Counter(_rows(world.model.con.execute(best.to_sql()).fetchall())) == expected
    p, c, o, f = world.person.ref(), world.company.ref(), world.order.ref(), world.person.ref()
    refused = world.model.where(p.employer == c, world.knows(p, f), agg.top(1, agg.desc(f.salary)).per(c)).select(
        p.name, agg.count(o).per(p).where(o.customer == p).alias("n"))
    with pytest.raises(duckdb.Error, match="top-K per group by a value that is neither grouped nor aggregated"):
        refused.to_df()
