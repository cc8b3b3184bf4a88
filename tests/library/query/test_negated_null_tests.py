"""The negation of an equality with None is the presence of the value.

`~(x == None)` and `not_(x == None)` once compiled to `x IS NOT NULL OR x IS NULL` (the NULL-inclusive
form of a negated equality), true for every row: a query kept the rows without a value, a rule
derived facts for them, and a satisfied requirement `x == None` was reported violated. Checked
against hand SQL on tables with and without key constraints, through a query (both roads), a rule
and a requirement.
"""

import pytest

import morvik_duckdb as md
from morvik_duckdb import String
from people_model import people_model
from random_people import assert_rows_of_hand_sql

COMPANIES = [(1, "c1", "Oslo"), (2, "c2", None)]
# bob has no age, cyd no employer, dan an employer with no row, eve an employer whose city is NULL.
PEOPLE = [(1, "ann", 20, 1.0, 1), (2, "bob", None, 2.0, 2), (3, "cyd", 40, None, None), (4, "dan", 50, 4.0, 77),
          (5, "eve", None, None, 2)]


@pytest.fixture(params=[False, True], ids=["keyed", "keyless"])
def people(request):
    m, person, company, knows = people_model(COMPANIES, PEOPLE, [], request.param)
    yield m, person
    m.close()


CASES = [
    ("negated", lambda p: ~(p.age == None), "p.age IS NOT NULL"),
    ("not_", lambda p: md.not_(p.salary == None), "p.salary IS NOT NULL"),
    ("beside_a_negated_value", lambda p: ~(p.age == None) & ~(p.age == 20), "p.age IS NOT NULL AND p.age <> 20"),
    ("in_a_disjunction", lambda p: ~(p.age == None) | (p.salary == None), "p.age IS NOT NULL OR p.salary IS NULL"),
    # Under a navigation the test stays quantified inside the negation: no company row, no NULL city.
    ("navigated", lambda p: ~(p.employer.city == None),
     "NOT EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id AND c.city IS NULL)"),
    # Through an optional navigation a missing company reads as a NULL city: the negation keeps
    # exactly the people whose company has a city, the complement of `city == None`.
    ("optional_navigation", lambda p: ~(p.employer.ref("o").optional().city == None),
     "EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id AND c.city IS NOT NULL)"),
    ("strict", lambda p: md.not_sql(p.age == None), "p.age IS NOT NULL"),
]


@pytest.mark.parametrize("condition, sql", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_negated_null_test_keeps_the_rows_with_a_value(people, condition, sql):
    m, person = people
    p = person.ref()
    assert_rows_of_hand_sql(m, m.where(condition(p)).select(p.pid), f"SELECT p.pid FROM person p WHERE {sql}")


def test_rule_over_a_negated_null_test_derives_only_for_rows_with_a_value(people):
    m, person = people
    m.Property(f"{person} has {String:tag}")
    p, q = person.ref(), person.ref()
    m.where(~(p.age == None)).define(p.tag("aged"))
    assert_rows_of_hand_sql(m, m.where(q.tag == "aged").select(q.pid), "SELECT pid FROM person WHERE age IS NOT NULL")


def test_satisfied_requirement_of_a_missing_value_holds(people):
    m, person = people
    p, q = person.ref(), person.ref()
    m.where(p.name == "bob").require(p.age == None)
    assert_rows_of_hand_sql(m, m.where(q.pid > 0).select(q.pid), "SELECT pid FROM person")
    m.con.execute("UPDATE person SET age = 3 WHERE name = 'bob'")
    with pytest.raises(Exception, match="violated"):
        m.where(q.pid > 0).select(q.pid).to_df()
