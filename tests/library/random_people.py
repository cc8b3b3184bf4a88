"""Random rows for the people model (people_model.py) and pieces of random queries over it: NULLs
in every property, people without an employer, companies without a city, values that repeat; a pool
of filters, each written in the language and as the SQL condition it means; result cells made
comparable across the two roads, and the check that both roads give the rows of hand SQL."""

import datetime
import math
from collections import Counter

import pandas as pd

CITIES = ["Oslo", "Bergen", None, "Oslo", "Tromso"]
NAMES = ["ann", "bob", "cyd", "dan", "eve", None]


def make_data(rng, n_people=40, n_comp=6):
    comps = [(i, f"c{i % 4}", rng.choice(CITIES)) for i in range(1, n_comp + 1)]
    people = []
    for i in range(1, n_people + 1):
        people.append((i, rng.choice(NAMES), rng.choice([None, 20, 25, 30, 35, 40, 45]),
                       rng.choice([None, 10.5, 20.0, 50.25, 75.0, 100.0]),
                       rng.choice([None, None] + [c[0] for c in comps])))
    pairs = sorted({(rng.randint(1, n_people), rng.randint(1, n_people)) for _ in range(n_people)})
    return comps, people, pairs


def atom(rng, bound_c):
    k = rng.choice([20, 25, 30, 35, 40])
    x = rng.choice([15.0, 30.0, 60.0, 90.0])
    nm = rng.sample(["ann", "bob", "cyd", "zed"], 2)
    pool = [
        (f"p.age > {k}", f"p.age > {k}"),
        (f"p.age <= {k}", f"p.age <= {k}"),
        ("p.age == None", "p.age IS NULL"),
        ("p.salary != None", "p.salary IS NOT NULL"),
        (f"p.salary < {x}", f"p.salary < {x}"),
        (f"p.name.isin({nm!r})", f"p.name IN ('{nm[0]}', '{nm[1]}')"),
        (f"(p.age < {k}) | (p.salary > {x})", f"(p.age < {k} OR p.salary > {x})"),
        (f"(p.age >= {k}) & (p.name != 'bob')", f"(p.age >= {k} AND p.name <> 'bob')"),
        ("p.employer.city == 'Oslo'", "NAV.city = 'Oslo'"),
        ("p.employer.city != 'Oslo'", "NAV.city <> 'Oslo'"),
        (f"p.salary * 2 > {x}", f"p.salary * 2 > {x}"),
        (f"p.name.not_in({nm!r})", f"p.name NOT IN ('{nm[0]}', '{nm[1]}')"),
        (f"~(p.age > {k})", f"NOT (p.age > {k})"),
        ("~(p.employer.city == 'Oslo')",
         "NOT EXISTS (SELECT 1 FROM company x WHERE x.cid = p.employer_id AND x.city = 'Oslo')"),
        (f"agg.exists(f).where(knows(p, f), f.age > {k})",
         f"EXISTS (SELECT 1 FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id "
         f"WHERE b.source_id = p.pid AND y.age > {k})"),
        ("agg.not_exists(f).where(knows(p, f))",
         "NOT EXISTS (SELECT 1 FROM rel_person_friend_person b WHERE b.source_id = p.pid)"),
        (f"~(p.friend.age == {k})",
         f"NOT EXISTS (SELECT 1 FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id "
         f"WHERE b.source_id = p.pid AND y.age = {k})"),
        (f"~(p.friend.age > {k})",
         f"NOT EXISTS (SELECT 1 FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id "
         f"WHERE b.source_id = p.pid AND y.age > {k})"),
        (f"agg.count(f).per(p).where(knows(p, f)) >= 1",
         "(SELECT count(*) FROM rel_person_friend_person b WHERE b.source_id = p.pid) >= 1"),
    ]
    if bound_c:
        pool += [("c.city == 'Bergen'", "c.city = 'Bergen'"), ("c.cname != 'c1'", "c.cname <> 'c1'"),
                 ("c.city == None", "c.city IS NULL")]
    return rng.choice(pool)


def cell(v):
    if v is None: return None
    try:
        if pd.isna(v): return None
    except (TypeError, ValueError): pass
    if isinstance(v, (datetime.date, pd.Timestamp)):
        # A DATE reaches a DataFrame as a timestamp at midnight, and a fetched row as a date.
        return pd.Timestamp(v).isoformat()
    if hasattr(v, "item"): v = v.item()
    if isinstance(v, float):
        if math.isfinite(v) and v == int(v): return int(v)
        return round(v, 6)
    if hasattr(v, "as_integer_ratio") and not isinstance(v, int): return cell(float(v))
    return v


def rows(records):
    return Counter(tuple(cell(v) for v in r) for r in records)


def assert_rows_of_hand_sql(m, q, sql, context=None):
    """The rows of `q`, through `to_df()` and through the text of `to_sql()` run on the model's
    connection, are those of the hand SQL `sql`, as a multiset."""
    expected = rows(m.con.execute(sql).fetchall())
    assert rows(q.to_df().itertuples(index=False, name=None)) == expected, (context, sql, q.to_sql())
    assert rows(m.con.execute(q.to_sql()).fetchall()) == expected, (context, sql, q.to_sql())
