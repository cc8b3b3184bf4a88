"""Random shapes against SQL written from the same random choices, beside those of
test_random_composite_shapes.py: value windows (first, last, previous and next values, running
maxima, minima and sums) over a partition or the whole result; rows in the order `order_by` and
`limit` ask for, NULLs among the keys; each person's aggregates over friends through the
relationship's own condition and through an optional call, on a friendship table that holds
repeated rows and rows whose end is NULL or no person; and the composite shapes run from several
threads at once on one model under a small memory_limit. Each seed makes a database of random
people (random_people.py); tables with and without key constraints.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import derive_rules, people_model
from random_people import assert_rows_of_hand_sql, cell, make_data, rows

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

# A friendship row stored twice states one friend: the hand SQL reads the distinct rows.
FRIENDS = "(SELECT DISTINCT source_id, target_id FROM rel_person_friend_person)"


def database(seed, keyless, offset, odd_friendships=True):
    rng = random.Random(seed + offset + (5000 if keyless else 0))
    comps, people, pairs = make_data(rng, n_people=25)
    if keyless and odd_friendships:
        pairs = pairs + pairs[:3] + [(1, 999), (2, None)]  # repeated rows, ends that are no person
    m, person, company, knows = people_model(comps, people, pairs, keyless)
    return rng, m, person, company, knows


WINDOWS = {
    "first_value": "first_value(p.salary) OVER ({part} ORDER BY {order} ROWS BETWEEN UNBOUNDED PRECEDING "
                   "AND UNBOUNDED FOLLOWING)",
    "last_value": "last_value(p.salary) OVER ({part} ORDER BY {order} ROWS BETWEEN UNBOUNDED PRECEDING "
                  "AND UNBOUNDED FOLLOWING)",
    "lag": "lag(p.salary) OVER ({part} ORDER BY {order})",
    "lead": "lead(p.salary) OVER ({part} ORDER BY {order})",
    "cummax_asc": "max(p.salary) OVER ({part} ORDER BY {order} ROWS UNBOUNDED PRECEDING)",
    "cummin_asc": "min(p.salary) OVER ({part} ORDER BY {order} ROWS UNBOUNDED PRECEDING)",
    "cumsum_asc": "sum(p.salary) OVER ({part} ORDER BY {order} ROWS UNBOUNDED PRECEDING)",
}


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_value_windows_give_the_rows_of_hand_sql(seed, keyless):
    rng, m, person, _, _ = database(seed, keyless, 100)
    try:
        for kind, text in WINDOWS.items():
            p = person.ref()
            key, key_sql = rng.choice([(p.age, "p.age"), (p.name, "p.name"), (p.salary, "p.salary")])
            direction = rng.choice(["asc", "desc"])
            window = getattr(agg, kind)(p.salary, getattr(agg, direction)(key), agg.asc(p.pid))
            part, part_sql = rng.choice([(p.employer, "p.employer_id"), (p.name, "p.name"), (None, None)])
            if part is not None:
                window = window.per(part)
            order = f"{key_sql} {direction.upper()}, p.pid ASC"
            sql = "SELECT p.pid, " + text.format(part=f"PARTITION BY {part_sql}" if part is not None else "",
                                                 order=order) + " FROM person p"
            assert_rows_of_hand_sql(m, m.select(p.pid.alias("k"), window.alias("v")), sql, kind)
    finally:
        m.close()


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_rows_come_in_the_order_asked_for(seed, keyless):
    """The order of the rows is compared, not only the rows: NULLs sort last either way."""
    rng, m, person, _, _ = database(seed, keyless, 200)
    try:
        for _ in range(6):
            p = person.ref()
            keys = rng.sample([(p.age, "p.age"), (p.name, "p.name"), (p.salary, "p.salary"),
                               (p.employer.city, "NAV.city")], 2)
            directions = [rng.choice(["asc", "desc"]) for _ in keys]
            sort_keys = [getattr(agg, d)(k) for (k, _), d in zip(keys, directions)] + [agg.asc(p.pid)]
            order = ", ".join(f"{s} {d.upper()}" for (_, s), d in zip(keys, directions)) + ", p.pid ASC"
            source = "person p"
            if any("NAV." in s for _, s in keys):
                source += " JOIN company NAV ON NAV.cid = p.employer_id"
            k = rng.randint(1, 10)
            if rng.random() < 0.5:
                q, sql = m.where(agg.order_by(*sort_keys)), f"SELECT p.pid FROM {source} ORDER BY {order}"
            else:
                q, sql = m.where(agg.limit(k, *sort_keys)), f"SELECT p.pid FROM {source} ORDER BY {order} LIMIT {k}"
            q = q.select(p.pid.alias("k"))
            expected = [r[0] for r in m.con.execute(sql).fetchall()]
            assert [cell(v) for v in q.to_df().iloc[:, 0]] == expected, sql
            assert [r[0] for r in m.con.execute(q.to_sql()).fetchall()] == expected, sql
    finally:
        m.close()


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_aggregates_over_friends_give_the_rows_of_hand_sql(seed, keyless):
    """Over each person's friends: a friend is counted once, however often the row stating it is
    stored; through an optional call a person without friends keeps a row, and a stored row
    repeats what it reads, as every stored row is a row of the query."""
    rng, m, person, _, knows = database(seed, keyless, 300)
    try:
        p, f = person.ref(), person.ref()
        func = rng.choice(["sum", "min", "max", "avg", "count"])
        arg, arg_sql = (f, "DISTINCT y.pid") if func == "count" else (f.age, "y.age")
        assert_rows_of_hand_sql(
            m, m.select(p.pid.alias("k"), getattr(agg, func)(arg).per(p).where(knows(p, f)).alias("v")),
            f"SELECT p.pid, (SELECT {func}({arg_sql}) FROM {FRIENDS} b JOIN person y ON y.pid = b.target_id "
            "WHERE b.source_id = p.pid) FROM person p", func)
        joined = ("FROM person p LEFT JOIN (rel_person_friend_person b JOIN person y ON y.pid = b.target_id) "
                  "ON b.source_id = p.pid")
        cases = [
            (lambda: [p.pid, f.name], f"SELECT p.pid, y.name {joined}"),
            (lambda: [p.pid, agg.count(f).alias("n")], f"SELECT p.pid, count(DISTINCT y.pid) {joined} GROUP BY p.pid"),
            (lambda: [p.pid, agg.sum(f.age).alias("s")], f"SELECT p.pid, sum(y.age) {joined} GROUP BY p.pid"),
            (lambda: [p.name, agg.min(f.salary).alias("s"), agg.count(p).alias("n")],
             f"SELECT p.name, min(y.salary), count(DISTINCT p.pid) {joined} GROUP BY p.name"),
        ]
        for projections, sql in cases:
            assert_rows_of_hand_sql(m, m.where(knows(p, f).optional()).select(*projections()), sql)
    finally:
        m.close()


@pytest.mark.parametrize("seed", SEEDS)
def test_shapes_run_from_several_threads_under_a_small_memory_limit(seed):
    import test_random_composite_shapes as composite

    # The composite shapes' hand SQL reads friendships stored once each.
    rng, m, person, company, knows = database(seed, True, 400, odd_friendships=False)
    try:
        m.con.execute("SET memory_limit = '64MB'")
        db = composite.Db(m, person, company, knows, *derive_rules(m, person, knows))
        work = []
        for shape in composite.SHAPES * 2:
            q, sql = shape(rng, db)
            work.append((shape.__name__, q, rows(m.con.execute(sql).fetchall())))

        def run(item):
            name, q, expected = item
            return name, rows(q.to_df().itertuples(index=False, name=None)) == expected

        with ThreadPoolExecutor(6) as pool:
            wrong = [name for name, same in pool.map(run, work * 3) if not same]
        assert wrong == []
    finally:
        m.close()
