"""The negation of a condition, and its rule for missing values, the same in queries, rules and requirements.

`not_(...)` and `~` hold where the condition does not, with one rule for missing (NULL) values:
- the negation of an equality `a == b` also holds where `a` is missing ("differs, or is missing");
- every other comparison (`>`, `>=`, `<`, `<=`, `!=`, `isin`), a conjunction or a disjunction is
  negated as SQL's NOT: where the compared value is missing the condition is unknown, and so is its
  negation, so the row is in neither;
- a value read through a navigation stays under the negation: it holds when nothing reached
  satisfies the condition (a row reaching nothing, or only a missing value, included), whatever
  the operator;
- `not_sql(...)` is SQL's own NOT for equalities too.
Each case runs through a query (its rows and the text of its SQL), a rule deriving a tag and a
requirement's violation query, on tables with and without key constraints, against hand SQL on a
plain DuckDB connection holding the same rows.
"""

import duckdb
import pytest

import morvik_duckdb as md
from morvik_duckdb import String
from people_model import people_model

COMPANIES = [(1, "c1", "Oslo"), (2, "c2", None), (3, "c3", "Rome")]
# bob and eve have no age, cyd has no employer, dan's employer has no row, eve and bob work for a
# company without a city, fay's age equals her salary.
PEOPLE = [(1, "ann", 20, 1.0, 1), (2, "bob", None, 2.0, 2), (3, "cyd", 40, None, None), (4, "dan", 50, 4.0, 77),
          (5, "eve", None, None, 2), (6, "fay", 30, 30.0, 3)]
PAIRS = [(1, 2), (1, 3), (3, 4), (6, 2), (6, 3)]

_NAV = "EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id AND {})"
_FRIEND = ("EXISTS (SELECT 1 FROM rel_person_friend_person r JOIN person f ON f.pid = r.target_id "
           "WHERE r.source_id = p.pid AND {})")

CASES = [
    ("gt", lambda p: md.not_(p.age > 30), "NOT (p.age > 30)"),
    ("gt_invert", lambda p: ~(p.age > 30), "NOT (p.age > 30)"),
    ("ge", lambda p: md.not_(p.age >= 30), "NOT (p.age >= 30)"),
    ("lt", lambda p: md.not_(p.age < 40), "NOT (p.age < 40)"),
    ("le", lambda p: md.not_(p.age <= 40), "NOT (p.age <= 40)"),
    ("ne", lambda p: md.not_(p.age != 40), "NOT (p.age <> 40)"),
    ("eq", lambda p: md.not_(p.age == 40), "p.age <> 40 OR p.age IS NULL"),
    ("eq_invert", lambda p: ~(p.age == 40), "p.age <> 40 OR p.age IS NULL"),
    ("eq_text", lambda p: md.not_(p.name == "ann"), "p.name <> 'ann' OR p.name IS NULL"),
    # Only the left operand's absence is tested.
    ("eq_columns", lambda p: md.not_(p.age == p.salary), "p.age <> p.salary OR p.age IS NULL"),
    ("eq_strict", lambda p: md.not_sql(p.age == 40), "NOT (p.age = 40)"),
    ("gt_strict", lambda p: md.not_sql(p.age > 30), "NOT (p.age > 30)"),
    ("isin", lambda p: md.not_(p.age.isin([20, 40])), "NOT (p.age IN (20, 40))"),
    ("missing_value", lambda p: md.not_(p.salary), "p.salary IS NULL"),
    # The inner negation is two-valued, so the outer one is its plain complement.
    ("double", lambda p: md.not_(md.not_(p.age == 40)), "p.age = 40"),
    ("conjunction", lambda p: md.not_((p.age > 25) & (p.salary > 1)), "NOT (p.age > 25 AND p.salary > 1)"),
    ("several", lambda p: md.not_(p.age > 25, p.salary > 1), "NOT (p.age > 25 AND p.salary > 1)"),
    ("disjunction", lambda p: md.not_((p.age == 40) | (p.salary > 1)), "NOT (p.age = 40 OR p.salary > 1)"),
    ("navigated_eq", lambda p: md.not_(p.employer.city == "Oslo"), "NOT " + _NAV.format("c.city = 'Oslo'")),
    ("navigated_ne", lambda p: md.not_(p.employer.city != "Oslo"), "NOT " + _NAV.format("c.city <> 'Oslo'")),
    ("navigated_gt", lambda p: md.not_(p.employer.cid > 1), "NOT " + _NAV.format("c.cid > 1")),
    ("optional_gt", lambda p: md.not_(p.employer.ref("o").optional().cid > 1), "NOT " + _NAV.format("c.cid > 1")),
    ("friend_gt", lambda p: md.not_(p.friend.age > 30), "NOT " + _FRIEND.format("f.age > 30")),
    ("friend_eq", lambda p: md.not_(p.friend.age == 40), "NOT " + _FRIEND.format("f.age = 40")),
]


@pytest.fixture(scope="module")
def oracle():
    """A plain DuckDB connection with the same rows, no model."""
    con = duckdb.connect()
    con.execute("CREATE TABLE company (cid BIGINT, cname VARCHAR, city VARCHAR)")
    con.execute("CREATE TABLE person (pid BIGINT, name VARCHAR, age BIGINT, salary DOUBLE, employer_id BIGINT)")
    con.execute("CREATE TABLE rel_person_friend_person (source_id BIGINT, target_id BIGINT)")
    con.executemany("INSERT INTO company VALUES (?, ?, ?)", COMPANIES)
    con.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?)", PEOPLE)
    con.executemany("INSERT INTO rel_person_friend_person VALUES (?, ?)", PAIRS)
    yield lambda where: sorted(r[0] for r in con.execute("SELECT p.pid FROM person p WHERE " + where).fetchall())
    con.close()


def _ids(rows):
    return sorted(int(r[0]) for r in rows)


def _tagged_by_rule(m, person, body):
    """The people a rule with the filters `body(ref)` tags; the rule is taken off again."""
    q = person.ref()
    m.where(*body(q)).define(q.tag("tagged"))
    try:
        return _ids(m.con.execute("SELECT pid FROM person WHERE tag = 'tagged'").fetchall())
    finally:
        m.datalog_rules.pop()
        m.con.execute("UPDATE person SET tag = NULL")


@pytest.fixture(scope="module", params=[False, True], ids=["keyed", "keyless"])
def people(request):
    m, person, _, _ = people_model(COMPANIES, PEOPLE, PAIRS, request.param)
    m.Property(f"{person} has {String:tag}")
    yield m, person
    m.close()


@pytest.mark.parametrize("negation, sql", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_negation_holds_the_same_rows_in_a_query_a_rule_and_a_requirement(oracle, people, negation, sql):
    expected = oracle(sql)
    m, person = people
    p = person.ref()
    query = m.where(negation(p)).select(p.pid)
    assert _ids(query.to_df().itertuples(index=False)) == expected, query.to_sql()
    assert _ids(m.con.execute(query.to_sql()).fetchall()) == expected, query.to_sql()
    # A rule whose body is the negation tags the same rows.
    assert _tagged_by_rule(m, person, lambda q: [negation(q)]) == expected
    # A requirement's violations are the rows where the negation of its condition holds (a
    # requirement negates as not_ does).
    r = person.ref()
    negated = negation(r)
    if negated.strict_sql:
        return
    m.where(r.pid > 0).require(negated.expr, name="kept")
    try:
        violations = m.con.execute("SELECT pid FROM (" + m.constraints["kept"] + ")").fetchall()
        assert _ids(violations) == expected
        if expected:
            with pytest.raises(Exception, match="kept"):
                m.check_requirements()
        else:
            m.check_requirements()
    finally:
        m._requirements.pop()
        del m.constraints["kept"]


JOINED = [
    ("eq", lambda p: md.not_(p.employer.city == "Oslo"), "c.city = 'Oslo'"),
    ("ne", lambda p: md.not_(p.employer.city != "Oslo"), "c.city <> 'Oslo'"),
    ("gt", lambda p: md.not_(p.employer.cid > 1), "c.cid > 1"),
    ("like", lambda p: md.not_(md.strings.like(p.employer.city, "R%")), "c.city LIKE 'R%'"),
]


@pytest.mark.parametrize("negation, sql", [c[1:] for c in JOINED], ids=[c[0] for c in JOINED])
def test_a_negation_over_a_navigation_the_block_joins_keeps_the_rows_it_cannot_confirm(oracle, people,
                                                                                      negation, sql):
    # Beside a filter that joins the employer, the negation reads the joined row (`IS NOT TRUE`):
    # a company without a city keeps its people, as NOT EXISTS does.
    expected = oracle("EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id AND c.cname IS NOT NULL "
                      "AND (" + sql + ") IS NOT TRUE)")
    m, person = people
    p = person.ref()
    query = m.where(p.employer.cname != "", negation(p)).select(p.pid)
    assert _ids(query.to_df().itertuples(index=False)) == expected, query.to_sql()
    assert _tagged_by_rule(m, person, lambda q: [q.employer.cname != "", negation(q)]) == expected
