"""Random rollups and negations against SQL written from the same random choices.

Beside the shapes of test_random_composite_shapes.py: rollups over navigated dimension properties
(also through an optional navigation, which keeps the people whose company row is missing as a
NULL dimension) with conditional aggregates; negated existence (`~exists`, `not_exists`, `not_` of
a relationship between two variables, a negated navigation, a negated conjunction) and existence
correlated on the company of the enclosing person; a comparison with a nested query's single value;
a person's value computed with an aggregate per a key of the person's company (a share of the
company's or the city's total).
People work for companies that do not exist (a dangling key) or for none, and every property holds
NULLs. Each query's rows through `to_df()` and through the text of `to_sql()` must be the hand SQL's,
as a multiset, on tables with and without key constraints.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

import morvik_duckdb as md
from morvik_duckdb.std import aggregates as agg
from people_model import people_model
from random_people import assert_rows_of_hand_sql, atom, make_data

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

# Rollup dimensions: (language, hand SQL, the company join it needs).
DIMENSIONS = [("p.employer.city", "NAV.city", "JOIN"), ("p.employer.cname", "NAV.cname", "JOIN"),
              ("p.employer.ref('o').optional().city", "NAV.city", "LEFT JOIN"), ("p.name", "p.name", None),
              ("p.age", "p.age", None)]
CONDITIONS = [("p.age > 25", "p.age > 25"), ("p.name == 'bob'", "p.name = 'bob'"), ("p.salary == None", "p.salary IS NULL"),
              ("p.age <= 30", "p.age <= 30")]
MEASURES = [("agg.sum(p.salary)", "sum(p.salary)"), ("agg.count(p)", "count(DISTINCT p.pid)"), ("agg.min(p.age)", "min(p.age)"),
            ("agg.max(p.salary)", "max(p.salary)"), ("agg.avg(p.age)", "avg(p.age)")]


def rollup_with_conditional_aggregates(rng, m, person, company, knows):
    p = person.ref()
    env = {"p": p, "agg": agg}
    dims = rng.sample(DIMENSIONS, rng.randint(1, 2))
    joins = {join for _, _, join in dims if join}
    if len(joins) > 1:  # one company per person: keep one join kind
        dims = [d for d in dims if d[2] in (None, "JOIN")]
        joins = {"JOIN"} if any(d[2] for d in dims) else set()
    aggs = []
    for _ in range(rng.randint(1, 3)):
        measure, measure_sql = rng.choice(MEASURES)
        if rng.random() < 0.6:
            cond, cond_sql = rng.choice(CONDITIONS)
            aggs.append((f"{measure}.where({cond})", f"{measure_sql} FILTER (WHERE {cond_sql})"))
        else:
            aggs.append((measure, measure_sql))
    items = [eval(d, {}, env).alias(f"k{i}") for i, (d, _, _) in enumerate(dims)]
    items += [eval(a, {}, env).alias(f"a{i}") for i, (a, _) in enumerate(aggs)]
    fs = []
    ft = []
    if rng.random() < 0.5:
        cond, cond_sql = rng.choice(CONDITIONS)
        fs.append(eval(cond, {}, env))
        ft.append(cond_sql)
    q = m.where(*fs).select(*items).rollup(*[eval(d, {}, env) for d, _, _ in dims])
    frm = "person p" + (f" {joins.pop()} company NAV ON NAV.cid = p.employer_id" if joins else "")
    cols = [s for _, s, _ in dims]
    sql = (f"SELECT {', '.join(cols + [s for _, s in aggs])} FROM {frm} WHERE "
           f"{' AND '.join(ft) or 'TRUE'} GROUP BY ROLLUP ({', '.join(cols)})")
    return q, sql


def negated_existence(rng, m, person, company, knows):
    p = person.ref()
    k = rng.choice([20, 30, 40])
    city = rng.choice(["Oslo", "Bergen"])
    friend = f"SELECT 1 FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id WHERE b.source_id = p.pid"
    # Each condition ranges over a helper variable of its own.
    shapes = [
        (lambda f: ~agg.exists(f).where(knows(p, f), f.age > k), f"NOT EXISTS ({friend} AND y.age > {k})"),
        (lambda f: agg.not_exists(f).where(knows(p, f), f.salary == None), f"NOT EXISTS ({friend} AND y.salary IS NULL)"),
        (lambda f: md.not_(p.employer.city == city),
         f"NOT EXISTS (SELECT 1 FROM company x WHERE x.cid = p.employer_id AND x.city = '{city}')"),
        (lambda f: ~((p.age > k) & (p.employer.city == city)),
         f"NOT EXISTS (SELECT 1 FROM company x WHERE x.cid = p.employer_id AND p.age > {k} AND x.city = '{city}')"),
        (lambda f: agg.not_exists(f).where(f.employer == p.employer, f.age > p.age),
         "NOT EXISTS (SELECT 1 FROM person y WHERE y.employer_id = p.employer_id AND y.age > p.age)"),
        (lambda f: agg.exists(f).where(f.employer == p.employer, f.pid != p.pid, f.name == p.name),
         "EXISTS (SELECT 1 FROM person y WHERE y.employer_id = p.employer_id AND y.pid <> p.pid AND y.name = p.name)"),
        (lambda f: p.age > m.where(f.salary > 40).select(agg.avg(f.age)),
         "p.age > (SELECT avg(y.age) FROM person y WHERE y.salary > 40)"),
    ]
    conds = rng.sample(shapes, rng.randint(1, 2))
    extra = [atom(rng, False) for _ in range(rng.randint(0, 1))]
    fs = [make(person.ref()) for make, _ in conds] + [eval(e, {}, {"p": p, "agg": agg, "knows": knows, "f": person.ref()})
                                          for e, _ in extra]
    texts = [s for _, s in conds] + [s for _, s in extra]
    cols = rng.sample([("p.pid", "p.pid"), ("p.name", "p.name"), ("p.age", "p.age")], rng.randint(1, 2))
    frm = "person p"
    if any("NAV." in t for t in texts):
        frm += " JOIN company NAV ON NAV.cid = p.employer_id"
    if rng.random() < 0.3:
        # A negated relationship between two variables of the query.
        g = person.ref()
        fs.append(md.not_(knows(p, g)))
        fs.append(g.age == k)
        texts.append("NOT EXISTS (SELECT 1 FROM rel_person_friend_person b WHERE b.source_id = p.pid "
                     "AND b.target_id = g.pid)")
        texts.append(f"g.age = {k}")
        frm += " CROSS JOIN person g"
        cols.append(("g.pid", "g.pid"))
    env = {"p": p, "g": locals().get("g")}
    q = m.where(*fs).select(*[eval(e, {}, env).alias(f"k{i}") for i, (e, _) in enumerate(cols)])
    sql = f"SELECT {', '.join(s for _, s in cols)} FROM {frm} WHERE {' AND '.join(f'({t})' for t in texts)}"
    return q, sql


def row_value_against_per_key_aggregate(rng, m, person, company, knows):
    """A person's value computed with an aggregate per a key of the person's company (a share, a
    difference from the average), beside the person's own values: one row per person."""
    p, c = person.ref(), company.ref()
    env = {"p": p, "c": c, "agg": agg}
    key, key_sql = rng.choice([("c", "c.cid"), ("c.city", "c.city"), ("c.cname", "c.cname")])
    value, value_sql = rng.choice([("p.salary", "p.salary"), ("p.age", "p.age")])
    func = rng.choice(["sum", "avg", "max", "min"])
    op = rng.choice(["/", "-", "+"])
    per = getattr(agg, func)(eval(value, {}, env)).per(eval(key, {}, env))
    mixed = eval(f"x {op} per", {}, {"x": eval(value, {}, env), "per": per})
    cols = [("p.pid", "p.pid")] + rng.sample([("p.name", "p.name"), ("c.cname", "c.cname"), (value, value_sql)],
                                             rng.randint(0, 1))
    fs, ft = [], []
    if rng.random() < 0.5:
        cond, cond_sql = rng.choice(CONDITIONS)
        fs.append(eval(cond, {}, env))
        ft.append(cond_sql)
    q = m.where(p.employer == c, *fs).select(*[eval(e, {}, env).alias(f"k{i}") for i, (e, _) in enumerate(cols)],
                                             mixed.alias("v"))
    window = f"{func}({value_sql}) OVER (PARTITION BY {key_sql})"
    sql = (f"SELECT {', '.join(t for _, t in cols)}, {value_sql} {op} {window} FROM person p "
           f"JOIN company c ON c.cid = p.employer_id WHERE {' AND '.join(ft) or 'TRUE'}")
    return q, sql


SHAPES = [rollup_with_conditional_aggregates, negated_existence, row_value_against_per_key_aggregate]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_rollups_and_negations_give_the_rows_of_hand_sql(seed, keyless):
    rng = random.Random(seed + (7000 if keyless else 3000))
    comps, people, pairs = make_data(rng, n_people=25)
    # Two people work for a company that has no row.
    people += [(90, "ann", 30, 20.0, 77), (91, None, None, 50.25, 77)]
    m, person, company, knows = people_model(comps, people, pairs, keyless)
    try:
        for _ in range(2):
            for shape in SHAPES:
                q, sql = shape(rng, m, person, company, knows)
                assert_rows_of_hand_sql(m, q, sql, shape.__name__)
    finally:
        m.close()
