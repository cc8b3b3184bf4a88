"""Random composite query shapes against SQL written from the same random choices.

Beside the filters and groupings of test_random_shapes.py: rollups over navigated properties,
windows (ranks within a group, counts and sums over a partition, also beside a count per person, a
grouped query ordered by its rank), an aggregate per a key beside each person's own values, conditional aggregates (also per entity), nested queries as values and under aggregates, set
operations of two queries, relationships derived by rules (one step and recursive), distinct rows,
and limits with every tie broken. Each seed makes a database (people_model.py, random rows with
NULLs and repeated values) and runs every shape once with its own random choices; the rows of
`to_df()` and of the text of `to_sql()` must be the hand SQL's, as a multiset, on tables the model
made (with key constraints) and on tables made before the model without any.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

import morvik_duckdb as md
from morvik_duckdb.std import aggregates as agg
from people_model import derive_rules, people_model
from random_people import assert_rows_of_hand_sql, atom, make_data

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


class Db:
    """The model under test and the references a shape builds its query from."""

    def __init__(self, m, person, company, knows, meets, reaches):
        self.m, self.person, self.company, self.knows = m, person, company, knows
        self.meets, self.reaches = meets, reaches

    def env(self):
        return {"p": self.person.ref(), "c": self.company.ref(), "agg": agg, "knows": self.knows}


def filters(rng, db, env, bound_c=False, most=2):
    """Random filters as conditions over `env` and as their SQL texts."""
    chosen = [atom(rng, bound_c) for _ in range(rng.randint(0, most))]
    return ([eval(f, {}, dict(env, f=db.person.ref())) for f, _ in chosen], [s for _, s in chosen])


def from_where(conds, reads=(), bound_c=False, joined=""):
    """FROM and WHERE of hand SQL over `person p` (and `joined` items) with the conditions `conds`;
    the company a person works for is joined as NAV when they or the texts `reads` read it."""
    frm = "person p" + joined
    if bound_c:
        frm += " JOIN company c ON c.cid = p.employer_id"
    if any("NAV." in t for t in list(conds) + list(reads)):
        frm += " JOIN company NAV ON NAV.cid = p.employer_id"
    return f"FROM {frm} WHERE " + (" AND ".join(f"({t})" for t in conds) or "TRUE")


def aliased(items):
    return [item.alias(f"k{i}") for i, item in enumerate(items)]


def rollup_over_navigation(rng, db):
    env = env0 = db.env()
    keys = rng.sample([("p.employer.city", "NAV.city"), ("p.employer.cname", "NAV.cname"), ("p.name", "p.name"),
                       ("p.age", "p.age")], rng.randint(1, 2))
    aggs = rng.sample([("agg.sum(p.salary)", "sum(p.salary)"), ("agg.count(p)", "count(DISTINCT p.pid)"),
                       ("agg.min(p.age)", "min(p.age)"), ("agg.max(p.salary)", "max(p.salary)"),
                       ("agg.avg(p.age)", "avg(p.age)"),
                       ("agg.sum(p.salary).where(p.age > 25)", "sum(p.salary) FILTER (WHERE p.age > 25)")],
                      rng.randint(1, 2))
    fs, ft = filters(rng, db, env0)
    key_exprs = [eval(k, {}, env) for k, _ in keys]
    # The dimensions are written again (each a navigation of its own) or are the projected nodes.
    dims = [eval(k, {}, env) for k, _ in keys] if rng.random() < 0.5 else key_exprs
    q = db.m.where(*fs).select(*aliased(key_exprs + [eval(a, {}, env) for a, _ in aggs])).rollup(*dims)
    cols = [s for _, s in keys]
    sql = (f"SELECT {', '.join(cols + [s for _, s in aggs])} {from_where(ft, cols)} "
           f"GROUP BY ROLLUP ({', '.join(cols)})")
    return q, sql


def window_in_group(rng, db):
    env = db.env()
    key, key_sql = rng.choice([("p.salary", "p.salary"), ("p.age", "p.age")])
    direction = rng.choice(["asc", "desc"])
    part, part_sql = rng.choice([("c", "c.cid"), ("c.city", "c.city"), (None, None)])
    kind = rng.choice(["rank", "dense_rank", "row_number", "count_over", "sum_over"])
    p = env["p"]
    if kind in ("count_over", "sum_over"):
        window = agg.count_over(p) if kind == "count_over" else agg.sum_over(p.salary)
        window_sql = "count(p.pid)" if kind == "count_over" else "sum(p.salary)"
        order_sql = ""
    else:
        keys = [getattr(agg, direction)(eval(key, {}, env))]
        order_sql = f"ORDER BY {key_sql} {direction.upper()} NULLS LAST"
        if kind == "row_number":
            keys.append(agg.asc(p.pid))
            order_sql += ", p.pid ASC"
        window = getattr(agg, kind)(*keys)
        window_sql = f"{kind}()"
    if part:
        window = window.per(eval(part, {}, env))
    over = " ".join(x for x in [f"PARTITION BY {part_sql}" if part else "", order_sql] if x)
    fs, ft = filters(rng, db, env, bound_c=True)
    fs.insert(0, p.employer == env["c"])
    items = [p.name, env["c"].cname, window]
    counted = rng.random() < 0.3  # beside a count per person, which groups the query by person
    if counted:
        f = db.person.ref()
        items.append(agg.count(f).per(p).where(db.knows(p, f)))
    cut = kind in ("rank", "dense_rank", "row_number") and rng.random() < 0.4
    if cut:
        fs.append(window <= 2)
    q = db.m.where(*fs).select(*aliased(items))
    count_sql = ", (SELECT count(*) FROM rel_person_friend_person b WHERE b.source_id = p.pid)" if counted else ""
    sql = f"SELECT p.name, c.cname, {window_sql} OVER ({over}){count_sql} {from_where(ft, bound_c=True)}"
    if cut:
        sql += f" QUALIFY {window_sql} OVER ({over}) <= 2"
    return q, sql


def aggregate_per_key_beside_rows(rng, db):
    env = db.env()
    p, c = env["p"], env["c"]
    key, key_sql = rng.choice([("c", "c.cid"), ("c.city", "c.city"), ("p.employer", "p.employer_id"),
                               ("c.cname", "c.cname")])
    func, arg, arg_sql = rng.choice([("sum", "p.salary", "p.salary"), ("count", "p", "p.pid"), ("max", "p.age", "p.age"),
                                     ("min", "p.salary", "p.salary")])
    # A person's value is projected, so the rows are the people's (grouped by the key alone, they
    # would be the key's groups).
    cols = [rng.choice([("p.name", "p.name"), ("p.age", "p.age")])]
    cols += rng.sample([("c.cname", "c.cname"), ("c.city", "c.city"), ("p.salary", "p.salary")], rng.randint(0, 1))
    fs, ft = filters(rng, db, env, bound_c=True)
    total = getattr(agg, func)(eval(arg, {}, env)).per(eval(key, {}, env))
    q = db.m.where(p.employer == c, *fs).select(*aliased([eval(col, {}, env) for col, _ in cols] + [total]))
    sel = [s for _, s in cols] + [f"{func}({arg_sql}) OVER (PARTITION BY {key_sql})"]
    return q, f"SELECT {', '.join(sel)} {from_where(ft, bound_c=True)}"


def grouped_query_ordered_by_rank(rng, db):
    env = db.env()
    p, c = env["p"], env["c"]
    key, key_sql = rng.choice([("c.city", "c.city"), ("c.cname", "c.cname"), ("p.name", "p.name")])
    total, total_sql = rng.choice([("agg.sum(p.salary)", "sum(p.salary)"), ("agg.count(p)", "count(DISTINCT p.pid)"),
                                   ("agg.max(p.age)", "max(p.age)")])
    k = rng.randint(1, 4)
    group = eval(key, {}, env)
    rank = agg.rank(agg.desc(eval(total, {}, env)))
    fs, ft = filters(rng, db, env, bound_c=True)
    fs = [p.employer == c] + fs + [agg.top(k, agg.asc(rank), agg.asc(group))]
    q = db.m.where(*fs).select(*aliased([group, eval(total, {}, env), rank]))
    r = f"rank() OVER (ORDER BY {total_sql} DESC NULLS LAST)"
    sql = (f"SELECT {key_sql}, {total_sql}, {r} {from_where(ft, bound_c=True)} GROUP BY {key_sql} "
           f"ORDER BY {r} ASC NULLS LAST, {key_sql} ASC NULLS LAST LIMIT {k}")
    return q, sql


CONDITIONS = [("p.age > 25", "p.age > 25"), ("p.name == 'bob'", "p.name = 'bob'"),
              ("p.salary == None", "p.salary IS NULL"),
              ("p.employer.city == 'Oslo'", "EXISTS (SELECT 1 FROM company e WHERE e.cid = p.employer_id AND e.city = 'Oslo')")]


def conditional_aggregates(rng, db):
    env = db.env()
    p, c = env["p"], env["c"]
    per_company = rng.random() < 0.4
    aggs = []
    for _ in range(rng.randint(1, 3)):
        cond, cond_sql = rng.choice(CONDITIONS)
        func, arg, arg_sql = rng.choice([("sum", "p.salary", "p.salary"), ("count", "p", "DISTINCT p.pid"),
                                         ("max", "p.age", "p.age"), ("avg", "p.salary", "p.salary")])
        node = getattr(agg, func)(eval(arg, {}, env)).where(eval(cond, {}, env))
        aggs.append((node.per(c) if per_company else node, f"{func}({arg_sql}) FILTER (WHERE {cond_sql})"))
    fs, ft = filters(rng, db, env, bound_c=True)
    if per_company:
        keys, keys_sql = [c.cname], ["c.cname"]
        group_sql = "c.cid, c.cname"
    else:
        choice = rng.sample([("c.city", "c.city"), ("p.name", "p.name"), ("p.age", "p.age")], rng.randint(0, 2))
        keys, keys_sql = [eval(k, {}, env) for k, _ in choice], [s for _, s in choice]
        group_sql = ", ".join(keys_sql)
    q = db.m.where(p.employer == c, *fs).select(*aliased(keys + [a for a, _ in aggs]))
    sql = f"SELECT {', '.join(keys_sql + [s for _, s in aggs])} {from_where(ft, bound_c=True)}"
    if group_sql:
        sql += f" GROUP BY {group_sql}"
    return q, sql


def conditional_aggregates_alone(rng, db):
    """Only aggregates with conditions, over a person variable nothing else names: each ranges over
    a copy of its own, and what its conditions navigate to must follow that copy."""
    env = db.env()
    p = env["p"]
    aggs = []
    for _ in range(rng.randint(2, 3)):
        cond, cond_sql = rng.choice(CONDITIONS)
        if rng.random() < 0.3:
            # A case-chain arm: the salary where the condition holds, else 0. A navigation the arm
            # reads is a join of the sum's own rows: a person whose company row is missing is no
            # row of that sum (over no row at all the sum is NULL, not 0).
            node = agg.sum(db.m.where(eval(cond, {}, env)).select(p.salary) | 0)
            text = f"sum(coalesce(CASE WHEN {cond_sql} THEN p.salary END, 0))"
            if "p.employer" in cond:
                text = (f"sum(CASE WHEN EXISTS (SELECT 1 FROM company e WHERE e.cid = p.employer_id) THEN "
                        f"coalesce(CASE WHEN {cond_sql} THEN p.salary END, 0) END)")
            if rng.random() < 0.5:
                other, other_sql = rng.choice(CONDITIONS)
                node, text = node.where(eval(other, {}, env)), text + f" FILTER (WHERE {other_sql})"
        else:
            func, arg, arg_sql = rng.choice([("sum", "p.salary", "p.salary"), ("count", "p", "DISTINCT p.pid"),
                                             ("max", "p.age", "p.age")])
            node = getattr(agg, func)(eval(arg, {}, env)).where(eval(cond, {}, env))
            text = f"{func}({arg_sql}) FILTER (WHERE {cond_sql})"
        aggs.append((node, text))
    q = db.m.select(*aliased([a for a, _ in aggs]))
    return q, f"SELECT {', '.join(s for _, s in aggs)} FROM person p"


def nested_queries(rng, db):
    env = db.env()
    p, q = env["p"], db.person.ref()
    k = rng.choice([20, 30, 40])
    counted = f"(SELECT count(*) FROM person q WHERE q.age > {k})"
    values = [(lambda: db.m.where(q.age > k).select(agg.count(q)), counted),
              (lambda: db.m.where(q.salary < 60).select(agg.max(q.age)),
               "(SELECT max(q.age) FROM person q WHERE q.salary < 60)")]
    # An aggregate over a query stands alone (beside other projections it is refused).
    over_queries = [(lambda: agg.count(db.m.where(q.age > k).select(q.name)), counted),
                    (lambda: agg.sum(db.m.where(q.age > k).select(q.salary)),
                     f"(SELECT sum(q.salary) FROM person q WHERE q.age > {k})")]
    fs, ft = filters(rng, db, env)
    if rng.random() < 0.5:
        inner, inner_sql = rng.choice(values)
        query = db.m.where(*fs).select(p.name.alias("k0"), p.age.alias("k1"), inner())
        return query, f"SELECT p.name, p.age, {inner_sql} {from_where(ft)}"
    inner, inner_sql = rng.choice(values + over_queries)
    return db.m.select(inner()), f"SELECT {inner_sql}"


SET_OPERATIONS = [(md.union, "UNION"), (md.concat, "UNION ALL"), (md.intersect, "INTERSECT"), (md.except_, "EXCEPT")]


def set_operation(rng, db):
    cols = rng.choice([[("p.name", "p.name")], [("p.name", "p.name"), ("p.age", "p.age")],
                       [("p.employer.city", "NAV.city")], [("p.age", "p.age"), ("p.employer.cname", "NAV.cname")]])
    op, op_sql = rng.choice(SET_OPERATIONS)
    queries, texts = [], []
    for _ in range(2):
        env = db.env()
        fs, ft = filters(rng, db, env)
        queries.append(db.m.where(*fs).select(*aliased([eval(c, {}, env) for c, _ in cols])))
        sel = [s for _, s in cols]
        texts.append(f"(SELECT {', '.join(sel)} {from_where(ft, sel)})")
    return op(*queries), f" {op_sql} ".join(texts)


PAIRS = {
    "meets": "SELECT DISTINCT a.source_id AS s, b.target_id AS t FROM rel_person_friend_person a "
             "JOIN rel_person_friend_person b ON b.source_id = a.target_id",
    "reaches": "SELECT * FROM reach",
}
REACH = ("WITH RECURSIVE reach(s, t) AS (SELECT source_id, target_id FROM rel_person_friend_person UNION "
         "SELECT reach.s, k.target_id FROM reach JOIN rel_person_friend_person k ON k.source_id = reach.t) ")


def derived_relationship(rng, db):
    env = db.env()
    p, g = env["p"], db.person.ref()
    name = rng.choice(["meets", "reaches"])
    rel = getattr(db, name)
    fs, ft = filters(rng, db, env)
    if rng.random() < 0.5:
        q = db.m.where(rel(p, g), *fs).select(*aliased([p.pid, g.pid, g.name]))
        sql = (f"SELECT p.pid, g.pid, g.name {from_where(ft, joined=' CROSS JOIN person g')} AND EXISTS "
               f"(SELECT 1 FROM ({PAIRS[name]}) r WHERE r.s = p.pid AND r.t = g.pid)")
    else:
        h = db.person.ref()
        q = db.m.where(*fs).select(*aliased([p.pid, agg.count(h).per(p).where(rel(p, h))]))
        sql = (f"SELECT p.pid, (SELECT count(*) FROM ({PAIRS[name]}) r WHERE r.s = p.pid) {from_where(ft)}")
    return q, REACH + sql


def distinct_rows(rng, db):
    env = db.env()
    cols = rng.sample([("p.name", "p.name"), ("p.age", "p.age"), ("p.employer.city", "NAV.city"),
                       ("p.employer.cname", "NAV.cname")], rng.randint(1, 2))
    fs, ft = filters(rng, db, env)
    q = db.m.where(*fs).select(md.distinct(*[eval(c, {}, env).alias(f"k{i}") for i, (c, _) in enumerate(cols)]))
    sel = [s for _, s in cols]
    return q, f"SELECT DISTINCT {', '.join(sel)} {from_where(ft, sel)}"


def limit_with_ties_broken(rng, db):
    env = db.env()
    p = env["p"]
    key, key_sql = rng.choice([("p.age", "p.age"), ("p.salary", "p.salary"), ("p.employer.cname", "NAV.cname")])
    k = rng.randint(1, 6)
    kind = rng.choice(["top", "bottom", "limit_asc", "limit_desc"])
    expr = eval(key, {}, env)
    if kind == "top":
        cut, order = agg.top(k, expr, p.pid), f"{key_sql} DESC NULLS LAST, p.pid DESC"
    elif kind == "bottom":
        cut, order = agg.bottom(k, expr, p.pid), f"{key_sql} ASC NULLS LAST, p.pid ASC"
    else:
        d = kind.split("_")[1]
        cut = agg.limit(k, getattr(agg, d)(expr), agg.asc(p.pid))
        order = f"{key_sql} {d.upper()} NULLS LAST, p.pid ASC"
    fs, ft = filters(rng, db, env)
    cols = rng.sample([("p.name", "p.name"), ("p.age", "p.age"), ("p.salary", "p.salary")], rng.randint(1, 2))
    q = db.m.where(*fs, cut).select(*aliased([eval(c, {}, env) for c, _ in cols]))
    sel = [s for _, s in cols]
    return q, f"SELECT {', '.join(sel)} {from_where(ft, [key_sql])} ORDER BY {order} LIMIT {k}"


SHAPES = [rollup_over_navigation, window_in_group, aggregate_per_key_beside_rows, grouped_query_ordered_by_rank,
          conditional_aggregates, conditional_aggregates_alone, nested_queries, set_operation, derived_relationship, distinct_rows,
          limit_with_ties_broken]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_composite_shapes_give_the_rows_of_hand_sql(seed, keyless):
    rng = random.Random(seed + (5000 if keyless else 0))
    m, person, company, knows = people_model(*make_data(rng, n_people=30), keyless)
    try:
        db = Db(m, person, company, knows, *derive_rules(m, person, knows))
        for shape in SHAPES:
            q, sql = shape(rng, db)
            assert_rows_of_hand_sql(m, q, sql, shape.__name__)
    finally:
        m.close()
