"""Values read over the groups of a grouped query: windows over the groups, and a row's value
computed with an aggregate.

Company names repeat across companies in different cities, so a query grouped by the name has no
single city (nor company) for a group: a rank or window aggregate partitioned or ordered by one is
refused with a message saying so (it used to fail in DuckDB's binder). Grouped by the name and the
city, the same window is computed. A person's value divided by a total per a key of the person's
company is one value per person (it used to fail in DuckDB's binder), and a person's value less an
aggregate of the person's own group gives the same rows on both roads (the `to_df` road refused
it). Checked against hand SQL on both roads, with and without key constraints.
"""

from collections import Counter

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import people_model

COMPANIES = [(1, "a", "Oslo"), (2, "a", "Bergen"), (3, "b", "Oslo"), (4, "b", None), (5, "c", None)]
PEOPLE = [(1, "ann", 30, 10.0, 1), (2, "bob", 40, 20.0, 2), (3, "bob", None, 30.0, 2), (4, None, 20, None, 3),
          (5, None, 25, 40.0, 4), (6, "eve", 35, 50.0, 5), (7, "dan", 45, 5.0, None)]
KNOWS = [(1, 2), (1, 3), (2, 3), (5, 1)]


@pytest.fixture(scope="module", params=[False, True], ids=["keyed", "keyless"])
def db(request):
    m, person, company, knows = people_model(COMPANIES, PEOPLE, KNOWS, request.param)
    try:
        yield m, person, company, knows
    finally:
        m.close()


def by_name_ranked_per_city(p, c):
    return [c.cname, agg.sum(p.salary), agg.rank(agg.desc(agg.sum(p.salary))).per(c.city)]


def by_name_ranked_per_company(p, c):
    return [c.cname, agg.sum(p.salary), agg.rank(agg.desc(agg.sum(p.salary))).per(c)]


def by_name_ranked_by_city(p, c):
    return [c.cname, agg.count(p), agg.rank(agg.desc(c.city))]


@pytest.mark.parametrize("items", [by_name_ranked_per_city, by_name_ranked_per_company, by_name_ranked_by_city])
def test_window_over_a_value_several_per_group_is_refused(db, items):
    m, person, company, _ = db
    p, c = person.ref(), company.ref()
    q = m.where(p.employer == c).select(*[item.alias(f"c{i}") for i, item in enumerate(items(p, c))])
    with pytest.raises(Exception, match="neither a grouping key nor one value per group"):
        q.to_df()


def by_name_and_city_ranked_per_city(p, c, person, knows):
    return [c.cname, c.city, agg.sum(p.salary), agg.rank(agg.desc(agg.sum(p.salary))).per(c.city)]


def by_person_summed_per_name(p, c, person, knows):
    # Grouped by the person (a count of friends per person): the name of the person's company is one
    # per group.
    f = person.ref()
    return [p.name, agg.count(f).per(p).where(knows(p, f)), agg.sum(p.salary).per(c.cname)]


def share_of_city_total(p, c, person, knows):
    return [p.pid, p.salary / agg.sum(p.salary).per(c.city)]


def age_less_own_group_average(p, c, person, knows):
    # The groups are the people (their key is projected): each average is the person's own age.
    return [p.pid, p.age - agg.avg(p.age)]


CASES = [
    (by_name_and_city_ranked_per_city,
     "SELECT c.cname, c.city, sum(p.salary), rank() OVER (PARTITION BY c.city ORDER BY sum(p.salary) DESC NULLS LAST) "
     "FROM person p JOIN company c ON c.cid = p.employer_id GROUP BY c.cname, c.city"),
    (by_person_summed_per_name,
     "SELECT p.name, (SELECT count(*) FROM rel_person_friend_person b WHERE b.source_id = p.pid), "
     "sum(p.salary) OVER (PARTITION BY c.cname) FROM person p JOIN company c ON c.cid = p.employer_id"),
    (share_of_city_total,
     "SELECT p.pid, p.salary / sum(p.salary) OVER (PARTITION BY c.city) FROM person p JOIN company c ON c.cid = p.employer_id"),
    (age_less_own_group_average,
     "SELECT p.pid, p.age - p.age FROM person p JOIN company c ON c.cid = p.employer_id"),
]


@pytest.mark.parametrize("items, sql", CASES, ids=[c[0].__name__ for c in CASES])
def test_window_over_values_one_per_group_gives_the_rows_of_hand_sql(db, items, sql):
    m, person, company, knows = db
    p, c = person.ref(), company.ref()
    q = m.where(p.employer == c).select(*[item.alias(f"c{i}") for i, item in enumerate(items(p, c, person, knows))])

    def rows(records):
        return Counter(tuple(None if v != v else v for v in r) for r in records)

    expected = rows(m.con.execute(sql).fetchall())
    assert rows(q.to_df().itertuples(index=False, name=None)) == expected
    assert rows(m.con.execute(q.to_sql()).fetchall()) == expected
