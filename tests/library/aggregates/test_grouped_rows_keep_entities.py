"""A query grouped by an entity keeps the rows of the other entities it projects, and orders its
groups (also within partitions) by values of the grouped entity.

People with repeated names and NULLs, on tables with and without key constraints; every query is
checked on both roads against hand-written SQL over the same tables.
"""

from collections import Counter

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import people_model

PEOPLE = [(1, "ann", 30, 10.0, 1), (2, "bob", 40, 20.0, 1), (3, "bob", None, 30.0, 2), (4, None, 20, None, 2),
          (5, None, 25, 40.0, None), (6, "bob", 35, 50.0, 1)]
KNOWS = [(1, 2), (1, 3), (1, 4), (1, 5), (2, 4), (2, 5)]
FRIENDS = ("LEFT JOIN (rel_person_friend_person k JOIN person fo ON fo.pid = k.target_id) "
           "ON k.source_id = p.pid")
FRIEND_COUNT = "(SELECT count(*) FROM rel_person_friend_person b WHERE b.source_id = p.pid)"


@pytest.fixture(params=[False, True], ids=["keyed", "keyless"])
def people(request):
    m, person, company, knows = people_model([(1, "a", None), (2, "b", None)], PEOPLE, KNOWS, request.param)
    try:
        yield m, person, company, knows
    finally:
        m.close()


def count_friends(p, person, knows):
    f = person.ref()
    return agg.count(f).per(p).where(knows(p, f))


def friends_beside_count(person, company, knows):
    p, fo = person.ref(), person.ref().optional()
    return [knows(p, fo).optional()], [p.name, fo.name, count_friends(p, person, knows)]


def names_beside_company_total(person, company, knows):
    p, c = person.ref(), company.ref()
    return [p.employer == c], [c.cname, p.name, agg.sum(p.salary).per(c)]


def top_by_grouped_salary(person, company, knows):
    p = person.ref()
    return [agg.top(3, agg.desc(p.salary), p.pid)], [p.name, count_friends(p, person, knows)]


def top_by_employer_name(person, company, knows):
    p = person.ref()
    return [agg.top(4, agg.asc(p.employer.cname), agg.asc(p.pid))], [p.name, count_friends(p, person, knows)]


def top_per_company_by_grouped_salary(person, company, knows):
    p, c = person.ref(), company.ref()
    return ([p.employer == c, agg.top(1, agg.desc(p.salary), p.pid).per(c)],
            [c.cname, p.name, count_friends(p, person, knows)])


def names_beside_city_total(person, company, knows):
    p, c = person.ref(), company.ref()
    return [p.employer == c], [p.name, agg.sum(p.salary).per(c.city)]


def rank_in_company_beside_count(person, company, knows):
    p, c = person.ref(), company.ref()
    return [p.employer == c], [p.name, count_friends(p, person, knows), agg.rank(agg.desc(p.salary)).per(c)]


CASES = [
    # Two friends of one name (or both without one) are two rows, as without the count.
    (friends_beside_count,
     f"SELECT p.name, fo.name, {FRIEND_COUNT} FROM person p {FRIENDS}"),
    # Three people named bob in company a: three rows, each with the company's total.
    (names_beside_company_total,
     "SELECT c.cname, p.name, sum(p.salary) OVER (PARTITION BY c.cid) FROM person p "
     "JOIN company c ON c.cid = p.employer_id"),
    # Grouped by a value: the names beside it are still one per person.
    (names_beside_city_total,
     "SELECT p.name, sum(p.salary) OVER (PARTITION BY c.city) FROM person p JOIN company c ON c.cid = p.employer_id"),
    # A window over the groups reads the grouped person's salary and company.
    (rank_in_company_beside_count,
     f"SELECT p.name, {FRIEND_COUNT}, rank() OVER (PARTITION BY c.cid ORDER BY p.salary DESC NULLS LAST) "
     "FROM person p JOIN company c ON c.cid = p.employer_id"),
    # The grouped person's own salary orders the groups.
    (top_by_grouped_salary,
     f"SELECT p.name, {FRIEND_COUNT} FROM person p ORDER BY p.salary DESC NULLS LAST, p.pid DESC LIMIT 3"),
    # So does a property of the company the person reaches through a foreign key.
    (top_by_employer_name,
     f"SELECT p.name, {FRIEND_COUNT} FROM person p JOIN company e ON e.cid = p.employer_id "
     "ORDER BY e.cname ASC NULLS LAST, p.pid ASC LIMIT 4"),
    # The best paid person of each company: the company is fixed by the person's foreign key, so
    # the partition and the order are values of the grouped person.
    (top_per_company_by_grouped_salary,
     f"SELECT c.cname, p.name, {FRIEND_COUNT} FROM person p JOIN company c ON c.cid = p.employer_id "
     "QUALIFY row_number() OVER (PARTITION BY c.cid ORDER BY p.salary DESC NULLS LAST, p.pid DESC) <= 1"),
]


def rows(records):
    return Counter(tuple(None if v != v else v for v in r) for r in records)


@pytest.mark.parametrize("shape, sql", CASES, ids=[c[0].__name__ for c in CASES])
def test_grouped_query_gives_the_rows_of_hand_sql(people, shape, sql):
    m, person, company, knows = people
    filters, items = shape(person, company, knows)
    q = m.where(*filters).select(*[item.alias(f"c{i}") for i, item in enumerate(items)])
    expected = rows(m.con.execute(sql).fetchall())
    assert rows(q.to_df().itertuples(index=False, name=None)) == expected
    assert rows(m.con.execute(q.to_sql()).fetchall()) == expected


def test_order_by_a_friend_value_in_a_grouped_query_is_refused(people):
    # The friend is no key of the groups: its salary is not one value per group.
    m, person, company, knows = people
    p, fo = person.ref(), person.ref()
    q = m.where(knows(p, fo), agg.top(2, agg.desc(fo.salary))).select(p.name, count_friends(p, person, knows))
    with pytest.raises(Exception, match="neither grouped nor aggregated"):
        q.to_df()
