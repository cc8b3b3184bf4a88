"""Randomly generated queries over a small random model: the same rows with and without the optimizer."""

import random

import pytest

from optimizer_helpers import both_ways, rows_of

from morvik_duckdb import not_, not_sql
from morvik_duckdb.dsl.expression import Expression

OPS = ("==", "!=", ">", ">=", "<", "<=")


def _random_model(rng):
    """A partitioned concept over random range and value partitions, and people with bosses."""
    from morvik_duckdb import Integer, Model

    m = Model()
    cuts = sorted(rng.sample(range(1, 30), rng.randint(1, 3)))
    ranges = [(None, cuts[0])] + list(zip(cuts, cuts[1:])) + [(cuts[-1], None)]
    if rng.random() < 0.2:
        ranges.append((None, None))
    item = m.Concept(
        "Item", identify_by={"iid": Integer}, partition_by="k",
        partitions={"p" + str(i): r for i, r in enumerate(ranges)},
    )
    m.Property("{Concept:Item} has {Primitive:Integer:k}")
    m.Property("{Concept:Item} has {Primitive:Integer:a}")
    m.Property("{Concept:Item} has {Primitive:String:c}")
    rows = []
    for iid in range(1, rng.randint(4, 12)):
        a = rng.choice([None, rng.randint(0, 9)])
        rows.append(
            "(" + str(iid) + ", " + str(rng.randint(0, 31)) + ", "
            + ("NULL" if a is None else str(a)) + ", '" + rng.choice("xyz") + "')"
        )
    m.con.execute("INSERT INTO item (iid, k, a, c) VALUES " + ", ".join(rows))

    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property("{Concept:Person} has {Primitive:Integer:age}")
    m.Property("{Concept:Person} has {Concept:Person:boss}", inverse="manages")
    m.Relationship("{Concept:Person} manages {Concept:Person:manages}", inverse="boss")
    people, edges = [], []
    for pid in range(1, rng.randint(3, 9)):
        boss = rng.choice([None] + list(range(1, pid)))
        age = rng.choice([None, rng.randint(20, 60)])
        people.append(
            "(" + str(pid) + ", " + ("NULL" if age is None else str(age)) + ", "
            + ("NULL" if boss is None else str(boss)) + ")"
        )
        if boss is not None:
            edges.append("(" + str(boss) + ", " + str(pid) + ")")
    m.con.execute("INSERT INTO person (pid, age, boss_id) VALUES " + ", ".join(people))
    if edges:
        m.con.execute("INSERT INTO rel_person_manages_person VALUES " + ", ".join(edges))
    return m, item, person


def _atom(rng, ref):
    column = rng.choice(["k", "k", "a", "c"])
    if column == "c":
        return Expression(ref.c, rng.choice(["==", "!="]), rng.choice("xyzw"))
    value = rng.randint(-1, 32) if column == "k" else rng.randint(0, 10)
    op = rng.choice(OPS)
    if rng.random() < 0.25:
        return Expression(value, op, getattr(ref, column))
    return Expression(getattr(ref, column), op, value)


def _condition(rng, ref, depth=0):
    roll = rng.random()
    if depth >= 2 or roll < 0.45:
        return _atom(rng, ref)
    if roll < 0.65:
        return _condition(rng, ref, depth + 1) & _condition(rng, ref, depth + 1)
    if roll < 0.85:
        return _condition(rng, ref, depth + 1) | _condition(rng, ref, depth + 1)
    negate = not_sql if rng.random() < 0.5 else not_
    return negate(_condition(rng, ref, depth + 1))


def _person_condition(rng, ref):
    value = rng.randint(15, 65)
    atom = Expression(ref.age, rng.choice(OPS), value)
    return atom if rng.random() < 0.7 else not_(atom)


@pytest.mark.parametrize("seed", range(6))
def test_random_queries_keep_their_rows(monkeypatch, seed):
    rng = random.Random(seed)
    m, item, person = _random_model(rng)
    try:
        for _ in range(40):
            t = item.ref("t")
            filters = [_condition(rng, t) for _ in range(rng.randint(1, 3))]
            projections = rng.sample([t.iid, t.k, t.a, t.c], rng.randint(1, 3))
            query = m.where(*filters).select(*projections)
            optimized, plain, _t, _p = both_ways(monkeypatch, m, query)
            assert rows_of(optimized) == rows_of(plain), repr(filters)
        for _ in range(8):
            x, y, z = person.ref("x"), person.ref("y"), person.ref("z")
            filters = [x.manages(y), y.boss(z)]
            filters += [_person_condition(rng, rng.choice([x, y, z])) for _ in range(rng.randint(0, 2))]
            rng.shuffle(filters)
            projections = rng.sample([x.age, y.age, z.age, z.pid, x.pid], rng.randint(1, 3))
            query = m.where(*filters).select(*projections)
            optimized, plain, _t, _p = both_ways(monkeypatch, m, query)
            assert rows_of(optimized) == rows_of(plain), repr(filters)
            assert list(optimized.columns) == list(plain.columns)
    finally:
        m.close()
