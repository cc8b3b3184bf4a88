"""Parameterised queries (`to_df(params)`) run again and again with changing values, NULL among
them, against hand SQL bound with the same values: each run after the first is a plan-cache hit and
must bind its own values, never the ones of an earlier run. Parameters stand in a filter of the
block, under a negation, in a navigation's filter, in an aggregate's own filter, in a comparison
with a per-person count and in a projected value; the people and companies of random_people.py
(NULLs everywhere, people without an employer or with one that has no row), on tables with and
without key constraints. The text of `to_sql()` run with the same values gives the same rows.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.std import aggregates as agg
from people_model import people_model
from random_people import make_data, rows

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

FRIEND = "SELECT 1 FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id WHERE b.source_id = p.pid"

# (language over p, f, knows and the parameters' reader P; the hand SQL condition; the parameters
# it reads and the values each may take)
FILTERS = [
    (lambda p, f, knows, P: p.age > P("lo"), "p.age > $lo", {"lo": [20, 30, 40, None]}),
    (lambda p, f, knows, P: (p.age >= P("lo")) & (p.age <= P("hi")), "p.age BETWEEN $lo AND $hi",
     {"lo": [20, 30, None], "hi": [30, 45]}),
    (lambda p, f, knows, P: p.name == P("nm"), "p.name = $nm", {"nm": ["ann", "bob", "zed", None]}),
    (lambda p, f, knows, P: ~(p.salary < P("x")), "NOT (p.salary < $x)", {"x": [15.0, 60.0, None]}),
    (lambda p, f, knows, P: p.employer.city == P("city"),
     "EXISTS (SELECT 1 FROM company x WHERE x.cid = p.employer_id AND x.city = $city)",
     {"city": ["Oslo", "Bergen", None]}),
    (lambda p, f, knows, P: agg.exists(f).where(knows(p, f), f.age > P("k")), f"EXISTS ({FRIEND} AND y.age > $k)",
     {"k": [20, 35, None]}),
    (lambda p, f, knows, P: agg.count(f).per(p).where(knows(p, f)) >= P("n"),
     "(SELECT count(*) FROM rel_person_friend_person b WHERE b.source_id = p.pid "
     "AND EXISTS (SELECT 1 FROM person y WHERE y.pid = b.target_id)) >= $n", {"n": [0, 1, 2]}),
    (lambda p, f, knows, P: (p.age < P("lo")) | (p.name == P("nm")), "(p.age < $lo OR p.name = $nm)",
     {"lo": [25, 40, None], "nm": ["cyd", None]}),
]
PROJECTIONS = [
    (lambda p, P: p.name, "p.name", {}),
    (lambda p, P: (p.age + P("d")).alias("v"), "p.age + $d", {"d": [1, -5, None]}),
    (lambda p, P: (p.salary * P("m")).alias("v"), "p.salary * $m", {"m": [2.0, 0.5]}),
]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_parameterised_queries_bind_each_run_s_values(seed, keyless):
    rng = random.Random(seed + (900 if keyless else 100))
    comps, people, pairs = make_data(rng, n_people=25)
    people += [(90, "ann", 30, 20.0, 77), (91, None, None, 50.25, None)]
    m, person, company, knows = people_model(comps, people, pairs, keyless)
    try:
        for _ in range(3):
            chosen = rng.sample(FILTERS, rng.randint(1, 2))
            project, project_sql, project_values = rng.choice(PROJECTIONS)
            p, f = person.ref(), person.ref()
            q = m.where(*[make(p, f, knows, Parameter) for make, _, _ in chosen]).select(
                p.pid, project(p, Parameter))
            sql = (f"SELECT p.pid, {project_sql} FROM person p WHERE "
                   + " AND ".join(f"({cond})" for _, cond, _ in chosen))
            values = {}
            for _, _, taken in chosen:
                values.update(taken)
            values.update(project_values)
            for _ in range(4):
                params = {name: rng.choice(options) for name, options in values.items()}
                expected = rows(m.con.execute(sql, params).fetchall())
                assert rows(q.to_df(params).itertuples(index=False, name=None)) == expected, (sql, params)
                assert rows(m.con.execute(q.to_sql(), params).fetchall()) == expected, (sql, params, q.to_sql())
    finally:
        m.close()
