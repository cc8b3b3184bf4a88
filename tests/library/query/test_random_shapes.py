"""Random query shapes against SQL written from the same random choices.

Each seed makes a small database of people, companies and a friendship relationship (NULLs in
every property, people without an employer, companies without a city, values that repeat) and
eight queries: filters (comparisons, NULL tests, membership, `&`/`|`, negations, navigations,
existence tests, counts per entity), plain projections (navigated and optional values, counts per
entity, a top-K overall or per company, friends through an optional relationship) or groupings
with aggregates (filtered ones too). Each query is built twice from the same
choices: once in the language, once as hand-written SQL over the tables. Its rows, read through
`to_df()` and through the text of `to_sql()`, must be the hand SQL's, as a multiset. Run on tables
the model made (with key constraints) and on tables made before the model without any.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random
from collections import Counter

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import people_model
from random_people import atom, cell, make_data

def projections(rng, bound_c):
    pool = [("p.name", "p.name"), ("p.age", "p.age"), ("p.salary", "p.salary"),
            ("p.employer.city", "NAV.city"), ("p.employer.cname", "NAV.cname"), ("(p.age + 1)", "p.age + 1"),
            ("p.employer.ref('opt').optional().cname", "OPT.cname"),
            ("agg.count(f).per(p).where(knows(p, f))",
             "(SELECT count(*) FROM rel_person_friend_person b WHERE b.source_id = p.pid)"),
            ("agg.sum(f.age).per(p).where(knows(p, f))",
             "(SELECT sum(y.age) FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id "
             "WHERE b.source_id = p.pid)"),
            ("agg.max(f.salary).per(p).where(knows(p, f), f.age > 25)",
             "(SELECT max(y.salary) FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id "
             "WHERE b.source_id = p.pid AND y.age > 25)")]
    if bound_c:
        pool += [("c.cname", "c.cname"), ("c.city", "c.city")]
    return rng.sample(pool, rng.randint(1, 3))


def aggregates(rng, bound_c):
    pool = [("agg.count(p)", "count(DISTINCT p.pid)"), ("agg.sum(p.salary)", "sum(p.salary)"),
            ("agg.min(p.age)", "min(p.age)"), ("agg.max(p.salary)", "max(p.salary)"),
            ("agg.avg(p.age)", "avg(p.age)"), ("agg.count(p).where(p.age > 30)", "count(DISTINCT p.pid) FILTER (WHERE p.age > 30)"),
            ("agg.sum(p.age).where(p.salary < 60)", "sum(p.age) FILTER (WHERE p.salary < 60)")]
    return rng.sample(pool, rng.randint(1, 2))


def spec(rng):
    bound_c = rng.random() < 0.4
    filters = [atom(rng, bound_c) for _ in range(rng.randint(0, 3))]
    grouped = rng.random() < 0.5
    if grouped:
        keys = rng.sample([("p.age", "p.age"), ("p.employer.city", "NAV.city"), ("p.name", "p.name")]
                          + ([("c.city", "c.city")] if bound_c else []), rng.randint(0, 2))
        aggs = aggregates(rng, bound_c)
        return bound_c, filters, keys, aggs, rng.random() < 0.3, None, 0
    extra = rng.choice([None, None, "top", "top_per", "optional_friend"])
    if extra == "top_per" and not bound_c:
        extra = "top"
    cols = projections(rng, bound_c)
    return bound_c, filters, cols, None, rng.random() < 0.3, extra, rng.randint(1, 4)


def to_query(m, person, company, knows, s):
    bound_c, filters, cols, aggs, shared, extra, k = s
    env = {"p": person.ref(), "c": company.ref(), "agg": agg, "f": person.ref(), "knows": knows}
    # Some queries write one helper variable `f` for all their filters (each filter's test then
    # ranges over it on its own); the others give each filter a variable of its own.
    fs = [eval(f, {}, env if shared else dict(env, f=person.ref())) for f, _ in filters]
    if bound_c:
        fs.insert(0, env["p"].employer == env["c"])
    if extra == "top":
        fs.append(agg.top(k, agg.desc(env["p"].salary), env["p"].pid))
    elif extra == "top_per":
        fs.append(agg.top(k, agg.desc(env["p"].salary), env["p"].pid).per(env["c"]))
    elif extra == "optional_friend":
        fo = person.ref().optional()
        fs.append(knows(env["p"], fo).optional())
        env = dict(env, fo=fo)
        cols = list(cols) + [("fo.name", "FO.name")]
    items = [eval(c, {}, env).alias(f"k{i}") for i, (c, _) in enumerate(cols)]
    if aggs:
        items += [eval(a, {}, env).alias(f"a{i}") for i, (a, _) in enumerate(aggs)]
    return m.where(*fs).select(*items)


def to_sql(s):
    bound_c, filters, cols, aggs, _, extra, k = s
    if extra == "optional_friend":
        cols = list(cols) + [("fo.name", "FO.name")]
    text = " ".join(f for _, f in filters) + " ".join(c for _, c in cols) + " ".join(a for _, a in (aggs or []))
    frm = "person p"
    if bound_c:
        frm += " JOIN company c ON c.cid = p.employer_id"
    if "NAV." in text:
        frm += " JOIN company NAV ON NAV.cid = p.employer_id"
    if "OPT." in text:
        frm += " LEFT JOIN company OPT ON OPT.cid = p.employer_id"
    if extra == "optional_friend":
        frm += (" LEFT JOIN (rel_person_friend_person OK JOIN person FO ON FO.pid = OK.target_id)"
                " ON OK.source_id = p.pid")
    where = " AND ".join(f"({f})" for _, f in filters) or "TRUE"
    sel = [c for _, c in cols] + [a for _, a in (aggs or [])]
    sql = f"SELECT {', '.join(sel)} FROM {frm} WHERE {where}"
    if aggs and cols:
        sql += " GROUP BY " + ", ".join(c for _, c in cols)
    if extra == "top":
        sql += f" ORDER BY p.salary DESC NULLS LAST, p.pid DESC LIMIT {k}"
    elif extra == "top_per":
        sql += f" QUALIFY row_number() OVER (PARTITION BY c.cid ORDER BY p.salary DESC NULLS LAST, p.pid DESC) <= {k}"
    return sql


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "6"))))
def test_random_shapes_give_the_rows_of_hand_sql(seed, keyless):
    rng = random.Random(seed + (1000 if keyless else 0))
    comps, people, pairs = make_data(rng)
    m, person, company, knows = people_model(comps, people, pairs, keyless)
    try:
        for _ in range(8):
            s = spec(rng)
            sql = to_sql(s)
            expected = Counter(tuple(cell(v) for v in r) for r in m.con.execute(sql).fetchall())
            q = to_query(m, person, company, knows, s)
            got = Counter(tuple(cell(v) for v in r) for r in q.to_df().itertuples(index=False, name=None))
            assert got == expected, (s, sql, q.to_sql())
            text_rows = Counter(tuple(cell(v) for v in r) for r in m.con.execute(q.to_sql()).fetchall())
            assert text_rows == expected, (s, sql, q.to_sql())
    finally:
        m.close()
