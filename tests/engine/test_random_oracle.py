"""Randomized differential test: random small data, random DSL queries, hand SQL per shape.

Each seed fills a small model (companies, persons with an optional employer and manager, a
"knows" bridge between persons, orders with an optional customer) with random rows: NULLs in
every non-identity column, repeated values, dangling and missing foreign keys, empty tables, and,
on the tables made without key constraints, bridge pairs stored twice. Every query shape below
builds a DSL query together with the SQL an analyst would write for it over the same tables; the
two answers are compared as multisets (floats within a relative tolerance, NULL equal to NULL).
The SQL is written from the meaning of the shape, never from the compiled text.

The seeds in `SEEDS` run in the suite. To hunt with more, set `VESK_FUZZ_SEEDS` to a count
(`500`) or a range (`1000-1500`); each failure names its seed and shape, and
`VESK_FUZZ_SHAPES=name,name` runs only those shapes.
"""

import math
import os
import random
from collections import Counter

import pytest

from morvik_duckdb import concat, distinct, union
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import Integer
from morvik_duckdb.std import aggregates as agg

SEEDS = list(range(12))

NAMES = ["ann", "bob", "bob", "cyd", None]
AGES = [20, 30, 30, 40, None]
SALARIES = [10.0, 20.5, 20.5, 0.0, None]
CITIES = ["Oslo", "Bergen", "Oslo", None]
CNAMES = ["Acme", "Bolt", "Acme", None]
AMOUNTS = [5.0, 12.5, 12.5, 100.0, None]

KEYLESS_DDL = """
CREATE TABLE company (cid BIGINT, cname VARCHAR, city VARCHAR);
CREATE TABLE person (pid BIGINT, name VARCHAR, age BIGINT, salary DOUBLE, employer_id BIGINT, manager_id BIGINT);
CREATE TABLE rel_person_friend_person (source_id BIGINT, target_id BIGINT);
CREATE TABLE "order" (oid BIGINT, amount DOUBLE, customer_id BIGINT);
"""


PROPERTIES = [
    "{Concept:Company} has {Primitive:String:cname}", "{Concept:Company} has {Primitive:String:city}",
    "{Concept:Person} has {Primitive:String:name}", "{Concept:Person} has {Primitive:Integer:age}",
    "{Concept:Person} has {Primitive:Float:salary}", "{Concept:Person} works for {Concept:Company:employer}",
    "{Concept:Person} reports to {Concept:Person:manager}", "{Concept:Order} has {Primitive:Float:amount}",
    "{Concept:Order} placed by {Concept:Person:customer}",
]


def _seeds():
    text = os.environ.get("VESK_FUZZ_SEEDS")
    if not text:
        return SEEDS
    if "-" in text:
        low, high = text.split("-")
        return list(range(int(low), int(high)))
    return list(range(int(text)))


class World:
    """The declared model: concepts and the relationship between persons."""

    def __init__(self, model, keyless):
        m = self.model = model
        self.keyless = keyless
        if keyless:
            m.con.execute(KEYLESS_DDL)
        self.company = m.Concept("Company", identify_by={"cid": Integer})
        self.person = m.Concept("Person", identify_by={"pid": Integer})
        self.order = m.Concept("Order", identify_by={"oid": Integer})
        for text in PROPERTIES:
            m.Property(text)
        self.knows = m.Relationship("{Concept:Person} knows {Concept:Person:friend}")

    def fill(self, rng):
        """Replaces every table's rows with a random set; returns nothing."""
        con = self.model.con
        for table in ("company", "person", "rel_person_friend_person", '"order"'):
            con.execute(f"DELETE FROM {table}")
        companies = rng.sample(range(1, 9), rng.choice([0, 2, 3, 5]))
        n_persons = rng.choice([0, 5, 8, 12, 20])
        persons = rng.sample(range(1, 41), n_persons)

        def ref(ids):
            # a key of the table, or none, or one that names no row
            roll = rng.random()
            if roll < 0.2 or not ids:
                return None if roll < 0.15 or not ids else 99
            return rng.choice(ids)

        rows = [(c, rng.choice(CNAMES), rng.choice(CITIES)) for c in companies]
        _insert(con, "company", rows)
        rows = [(p, rng.choice(NAMES), rng.choice(AGES), rng.choice(SALARIES), ref(companies), ref(persons))
                for p in persons]
        _insert(con, "person", rows)
        pairs = [(rng.choice(persons), rng.choice(persons)) for _ in range(rng.choice([0, 4, 10, 25]))] if persons else []
        if self.keyless:
            pairs += pairs[: rng.choice([0, 2])]
        else:
            pairs = sorted(set(pairs))
        _insert(con, "rel_person_friend_person", pairs)
        orders = rng.sample(range(100, 200), rng.choice([0, 5, 10, 30]))
        _insert(con, '"order"', [(o, rng.choice(AMOUNTS), ref(persons)) for o in orders])


def _insert(con, table, rows):
    if rows:
        marks = ", ".join("?" * len(rows[0]))
        con.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)


# ---------------------------------------------------------------------------
# Conditions: a random tree, built as a DSL condition and written as SQL
# ---------------------------------------------------------------------------

COMPARISONS = {"==": "=", "!=": "<>", "<": "<", "<=": "<=", ">": ">", ">=": ">="}
LOCAL_ATOMS = [("age", [20, 30, 40]), ("salary", [10.0, 20.5]), ("name", ["bob", "c"])]


def _sql_literal(value):
    return "'" + value + "'" if isinstance(value, str) else repr(value)


def random_atom(rng):
    column, values = rng.choice(LOCAL_ATOMS)
    roll = rng.random()
    if roll < 0.6:
        return ("cmp", column, rng.choice(list(COMPARISONS)), rng.choice(values))
    if roll < 0.75:
        return ("null", column, rng.choice([True, False]))
    members = rng.sample(values, rng.choice([1, len(values)]))
    return ("in", column, rng.choice([True, False]), members)


def random_condition(rng, depth=2):
    roll = rng.random()
    if depth == 0 or roll < 0.4:
        return random_atom(rng)
    if roll < 0.65:
        return ("and", random_condition(rng, depth - 1), random_condition(rng, depth - 1))
    if roll < 0.9:
        return ("or", random_condition(rng, depth - 1), random_condition(rng, depth - 1))
    return ("not", random_condition(rng, depth - 1))


def dsl_condition(tree, var):
    kind = tree[0]
    if kind == "cmp":
        _, column, op, value = tree
        left = getattr(var, column)
        return {"==": left.__eq__, "!=": left.__ne__, "<": left.__lt__, "<=": left.__le__,
                ">": left.__gt__, ">=": left.__ge__}[op](value)
    if kind == "null":
        _, column, is_null = tree
        return getattr(var, column) == None if is_null else getattr(var, column) != None  # noqa: E711
    if kind == "in":
        _, column, positive, members = tree
        return getattr(var, column).isin(members) if positive else getattr(var, column).not_in(members)
    if kind == "and":
        return dsl_condition(tree[1], var) & dsl_condition(tree[2], var)
    if kind == "or":
        return dsl_condition(tree[1], var) | dsl_condition(tree[2], var)
    return ~dsl_condition(tree[1], var)


def sql_condition(tree, alias):
    kind = tree[0]
    if kind == "cmp":
        _, column, op, value = tree
        return f"({alias}.{column} {COMPARISONS[op]} {_sql_literal(value)})"
    if kind == "null":
        _, column, is_null = tree
        return f"({alias}.{column} IS {'' if is_null else 'NOT '}NULL)"
    if kind == "in":
        _, column, positive, members = tree
        listed = ", ".join(_sql_literal(v) for v in members)
        return f"({alias}.{column} {'' if positive else 'NOT '}IN ({listed}))"
    if kind == "and":
        return f"({sql_condition(tree[1], alias)} AND {sql_condition(tree[2], alias)})"
    if kind == "or":
        return f"({sql_condition(tree[1], alias)} OR {sql_condition(tree[2], alias)})"
    inner = tree[1]
    if inner[0] == "cmp" and inner[2] == "==":
        # the language's negation of an equality holds where the value is missing, too
        _, column, _, value = inner
        return f"(({alias}.{column} <> {_sql_literal(value)}) OR ({alias}.{column} IS NULL))"
    return f"(NOT {sql_condition(inner, alias)})"


# ---------------------------------------------------------------------------
# Shapes: each returns (query, oracle SQL, compare in order?)
# ---------------------------------------------------------------------------

def shape_local_filter(rng, w):
    """Row filters with NULL-sensitive comparisons, membership, negation and disjunction."""
    tree = random_condition(rng)
    p = w.person.ref()
    query = w.model.where(dsl_condition(tree, p)).select(p.pid, p.name, p.age)
    return query, f"SELECT p.pid, p.name, p.age FROM person p WHERE {sql_condition(tree, 'p')}"


def shape_fk_navigation(rng, w):
    """A condition on the employer's values: persons without a (known) employer drop out."""
    city = rng.choice(["Oslo", "Bergen"])
    tree = random_condition(rng, 1)
    p = w.person.ref()
    query = w.model.where(p.employer.city == city, dsl_condition(tree, p)).select(p.pid, p.employer.cname)
    return query, (f"SELECT p.pid, c.cname FROM person p JOIN company c ON c.cid = p.employer_id "
                   f"WHERE c.city = '{city}' AND {sql_condition(tree, 'p')}")


def shape_two_hops(rng, w):
    """Orders through their customer to the customer's employer."""
    city = rng.choice(["Oslo", "Bergen"])
    o = w.order.ref()
    query = w.model.where(o.customer.employer.city == city).select(o.oid, o.customer.name, o.amount)
    return query, ('SELECT o.oid, p.name, o.amount FROM "order" o JOIN person p ON p.pid = o.customer_id '
                   f"JOIN company c ON c.cid = p.employer_id WHERE c.city = '{city}'")


def shape_optional_navigation(rng, w):
    """An optional employer and an optional manager: every person stays, missing targets read NULL."""
    tree = random_condition(rng, 1)
    p = w.person.ref()
    query = w.model.where(dsl_condition(tree, p)).select(
        p.pid, p.employer.ref("e").optional().cname, p.manager.ref("m").optional().name.alias("boss"))
    return query, ("SELECT p.pid, c.cname, m.name FROM person p LEFT JOIN company c ON c.cid = p.employer_id "
                   f"LEFT JOIN person m ON m.pid = p.manager_id WHERE {sql_condition(tree, 'p')}")


def shape_bridge_join(rng, w):
    """Friends joined through the bridge: one row per bridge row reaching a friend."""
    tree = random_condition(rng, 1)
    p, f = w.person.ref(), w.person.ref()
    query = w.model.where(w.knows(p, f), dsl_condition(tree, f)).select(p.pid, f.pid.alias("fid"), f.age)
    return query, ("SELECT p.pid, f.pid, f.age FROM person p JOIN rel_person_friend_person k ON k.source_id = p.pid "
                   f"JOIN person f ON f.pid = k.target_id WHERE {sql_condition(tree, 'f')}")


def shape_optional_bridge(rng, w):
    """An optional friend: persons without one keep a row with NULLs."""
    p, fo = w.person.ref(), w.person.ref().optional()
    query = w.model.where(w.knows(p, fo).optional()).select(p.pid, fo.name.alias("fname"))
    return query, ("SELECT p.pid, f.name FROM person p LEFT JOIN (rel_person_friend_person k "
                   "JOIN person f ON f.pid = k.target_id) ON k.source_id = p.pid")


def shape_existence(rng, w):
    """Existence and absence of a friend meeting a condition."""
    tree = random_condition(rng, 1)
    negated = rng.random() < 0.5
    p, f = w.person.ref(), w.person.ref()
    test = agg.not_exists(f) if negated else agg.exists(f)
    query = w.model.where(test.where(w.knows(p, f), dsl_condition(tree, f))).select(p.pid, p.name)
    return query, (f"SELECT p.pid, p.name FROM person p WHERE {'NOT ' if negated else ''}EXISTS (SELECT 1 FROM "
                   "rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
                   f"WHERE k.source_id = p.pid AND {sql_condition(tree, 'f')})")


def shape_existence_linked(rng, w):
    """Existence tests over the friend bridge in the forms that join it inside the test: incoming
    or outgoing, with the link back as a second call, as exists, not_exists, ~exists or a count
    compared with zero."""
    tree = random_condition(rng, 1)
    p, f = w.person.ref(), w.person.ref()
    incoming = rng.random() < 0.5
    links = [w.knows(f, p) if incoming else w.knows(p, f)]
    sql = ("rel_person_friend_person k JOIN person f ON f.pid = "
           + ("k.source_id WHERE k.target_id = p.pid" if incoming else "k.target_id WHERE k.source_id = p.pid"))
    if rng.random() < 0.4:
        links.append(w.knows(p, f) if incoming else w.knows(f, p))
        sql += (" AND EXISTS (SELECT 1 FROM rel_person_friend_person b WHERE b.source_id = "
                + ("p.pid AND b.target_id = f.pid)" if incoming else "f.pid AND b.target_id = p.pid)"))
    form = rng.choice(["exists", "not_exists", "~exists", "count==0", "count!=0"])
    negated = form in ("not_exists", "~exists", "count==0")
    conditions = [*links, dsl_condition(tree, f)]
    test = {"exists": lambda: agg.exists(f).where(*conditions),
            "not_exists": lambda: agg.not_exists(f).where(*conditions),
            "~exists": lambda: ~agg.exists(f).where(*conditions),
            "count==0": lambda: agg.count(f).where(*conditions) == 0,
            "count!=0": lambda: agg.count(f).where(*conditions) != 0}[form]()
    query = w.model.where(test).select(p.pid, p.name)
    return query, (f"SELECT p.pid, p.name FROM person p WHERE {'NOT ' if negated else ''}EXISTS (SELECT 1 FROM "
                   f"{sql} AND {sql_condition(tree, 'f')})")


def shape_negated_navigation(rng, w):
    """A negated condition on a navigated value holds where no such target exists."""
    city = rng.choice(["Oslo", "Bergen"])
    p = w.person.ref()
    if rng.random() < 0.5:
        query = w.model.where(~(p.employer.city == city)).select(p.pid)
        return query, ("SELECT p.pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM company c "
                       f"WHERE c.cid = p.employer_id AND c.city = '{city}')")
    age = rng.choice([20, 30, 40])
    query = w.model.where(~(p.friend.age >= age)).select(p.pid)
    return query, ("SELECT p.pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_friend_person k "
                   f"JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age >= {age})")


AGGREGATES = [("count", "count"), ("sum", "sum"), ("min", "min"), ("max", "max"), ("avg", "avg")]


def _aggregate(kind, var, column):
    if kind == "count":
        return agg.count(var)
    return getattr(agg, kind)(getattr(var, column))


def _aggregate_sql(kind, alias, column):
    return f"count({alias}.pid)" if kind == "count" else f"{kind}({alias}.{column})"


def shape_scalar_aggregates(rng, w):
    """Aggregates over the filtered persons, count of distinct values among them."""
    tree = random_condition(rng, 1)
    column = rng.choice(["age", "salary"])
    p = w.person.ref()
    projections = [_aggregate(kind, p, column).alias(kind) for kind, _ in AGGREGATES]
    projections.append(agg.count(distinct(getattr(p, column))).alias("nd"))
    query = w.model.where(dsl_condition(tree, p)).select(*projections)
    sql_aggs = ", ".join(_aggregate_sql(kind, "p", column) for kind, _ in AGGREGATES)
    return query, (f"SELECT {sql_aggs}, count(DISTINCT p.{column}) FROM person p WHERE {sql_condition(tree, 'p')}")


def shape_grouped_by_value(rng, w):
    """Grouped by a value with NULLs and repeats: the NULL group is a group."""
    key = rng.choice(["age", "name"])
    column = rng.choice(["age", "salary"])
    kind = rng.choice([k for k, _ in AGGREGATES])
    p = w.person.ref()
    query = w.model.select(getattr(p, key), _aggregate(kind, p, column).alias("v"),
                           agg.count(distinct(p.salary)).alias("nd"))
    return query, (f"SELECT p.{key}, {_aggregate_sql(kind, 'p', column)}, count(DISTINCT p.salary) "
                   f"FROM person p GROUP BY p.{key}")


def shape_grouped_per_entity(rng, w):
    """Aggregates per company over its employees, the companies reached by the join only."""
    kind = rng.choice([k for k, _ in AGGREGATES])
    column = rng.choice(["age", "salary"])
    p, c = w.person.ref(), w.company.ref()
    query = w.model.where(p.employer == c).select(c.cid, _aggregate(kind, p, column).per(c).alias("v"))
    return query, (f"SELECT DISTINCT c.cid, {_aggregate_sql(kind, 'p', column)} OVER (PARTITION BY c.cid) "
                   "FROM person p JOIN company c ON c.cid = p.employer_id")


def shape_grouped_navigated_value(rng, w):
    """Per city of the employer, an aggregate of the employees' managers' values."""
    kind = rng.choice(["sum", "min", "max", "avg"])
    column = rng.choice(["age", "salary"])
    p, c = w.person.ref(), w.company.ref()
    query = w.model.where(p.employer == c).select(
        c.city, getattr(agg, kind)(getattr(p.manager, column)).per(c.city).alias("v"))
    return query, (f"SELECT c.city, {kind}(m.{column}) FROM person p JOIN company c ON c.cid = p.employer_id "
                   "LEFT JOIN person m ON m.pid = p.manager_id GROUP BY c.city")


def shape_per_entity_own_rows(rng, w):
    """Per person, an aggregate of their orders (or a count of their friends) beside their values."""
    p, o, f = w.person.ref(), w.order.ref(), w.person.ref()
    if rng.random() < 0.5:
        kind = rng.choice([k for k, _ in AGGREGATES])
        value = agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)
        sql_value = "count(*)" if kind == "count" else f"{kind}(o.amount)"
        query = w.model.select(p.pid, p.age, value.per(p).where(o.customer == p).alias("v"))
        return query, (f'SELECT p.pid, p.age, (SELECT {sql_value} FROM "order" o WHERE o.customer_id = p.pid) '
                       "FROM person p")
    query = w.model.select(p.pid, agg.count(f).per(p).where(w.knows(p, f)).alias("n"))
    return query, ("SELECT p.pid, (SELECT count(DISTINCT f.pid) FROM rel_person_friend_person k "
                   "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid) FROM person p")


def shape_count_filter(rng, w):
    """Persons with at least (or at most) N distinct friends."""
    n = rng.choice([0, 1, 2])
    op = rng.choice([">=", "<="])
    p, f = w.person.ref(), w.person.ref()
    count = agg.count(f).per(p).where(w.knows(p, f))
    query = w.model.where(count >= n if op == ">=" else count <= n).select(p.pid)
    return query, ("SELECT p.pid FROM person p WHERE (SELECT count(DISTINCT f.pid) FROM rel_person_friend_person k "
                   f"JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid) {op} {n}")


def shape_top_k(rng, w):
    """Top-K on a key with ties and NULLs: with a tie-break the persons, without it the key values."""
    k = rng.choice([1, 2, 3, 5])
    column = rng.choice(["age", "salary"])
    descending = rng.random() < 0.5
    p = w.person.ref()
    key = agg.desc(getattr(p, column)) if descending else getattr(p, column)
    builder = agg.top if descending else agg.bottom
    order = "DESC" if descending else "ASC"
    if rng.random() < 0.5:
        query = w.model.where(builder(k, key, p.pid)).select(p.pid, getattr(p, column))
        return query, (f"SELECT p.pid, p.{column} FROM person p "
                       f"ORDER BY p.{column} {order} NULLS LAST, p.pid {order} LIMIT {k}")
    query = w.model.where(builder(k, key)).select(getattr(p, column))
    return query, f"SELECT p.{column} FROM person p ORDER BY p.{column} {order} NULLS LAST LIMIT {k}"


def shape_rank(rng, w):
    """Ranks with ties, overall or per employer."""
    column = rng.choice(["age", "salary"])
    func = rng.choice(["rank", "dense_rank"])
    p, c = w.person.ref(), w.company.ref()
    if rng.random() < 0.5:
        query = w.model.where(getattr(p, column) != None).select(  # noqa: E711
            p.pid, getattr(agg, func)(agg.desc(getattr(p, column))).alias("r"))
        return query, (f"SELECT p.pid, {func}() OVER (ORDER BY p.{column} DESC) FROM person p "
                       f"WHERE p.{column} IS NOT NULL")
    query = w.model.where(p.employer == c, getattr(p, column) != None).select(  # noqa: E711
        p.pid, getattr(agg, func)(getattr(p, column)).per(c).alias("r"))
    return query, (f"SELECT p.pid, {func}() OVER (PARTITION BY c.cid ORDER BY p.{column}) FROM person p "
                   f"JOIN company c ON c.cid = p.employer_id WHERE p.{column} IS NOT NULL")


def shape_set_operation(rng, w):
    """Union (a set) and concatenation (every row) of two filtered selections."""
    first, second = random_condition(rng, 1), random_condition(rng, 1)
    p, q = w.person.ref(), w.person.ref()
    as_set = rng.random() < 0.5
    combine = union if as_set else concat
    query = combine(w.model.where(dsl_condition(first, p)).select(p.name),
                    w.model.where(dsl_condition(second, q)).select(q.name))
    return query, (f"SELECT p.name FROM person p WHERE {sql_condition(first, 'p')} "
                   f"UNION {'' if as_set else 'ALL '}"
                   f"SELECT q.name FROM person q WHERE {sql_condition(second, 'q')}")


def _ordering_atom(rng):
    """A comparison that is not an equality: its plain and its SQL negation agree."""
    column, values = rng.choice(LOCAL_ATOMS[:2])
    return ("cmp", column, rng.choice(["<", "<=", ">", ">="]), rng.choice(values))


def shape_negated_disjunction(rng, w):
    """A negated disjunction of an own value and a navigated one: each part negated on its own."""
    local = _ordering_atom(rng)
    city = rng.choice(["Oslo", "Bergen"])
    p = w.person.ref()
    query = w.model.where(~(dsl_condition(local, p) | (p.employer.city == city))).select(p.pid)
    return query, (f"SELECT p.pid FROM person p WHERE (NOT {sql_condition(local, 'p')}) AND NOT EXISTS "
                   f"(SELECT 1 FROM company c WHERE c.cid = p.employer_id AND c.city = '{city}')")


def shape_existence_or_value(rng, w):
    """An existence test in a disjunction with an own value: a person without friends may still pass."""
    local = _ordering_atom(rng)
    age = rng.choice([20, 30, 40])
    p, f = w.person.ref(), w.person.ref()
    query = w.model.where(agg.exists(f).where(w.knows(p, f), f.age > age) | dsl_condition(local, p)).select(p.pid)
    return query, ("SELECT p.pid FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_friend_person k "
                   f"JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age > {age}) "
                   f"OR {sql_condition(local, 'p')}")


def shape_two_bridge_hops(rng, w):
    """Friends of friends: one row per pair of bridge rows."""
    tree = random_condition(rng, 1)
    p, f, g = w.person.ref(), w.person.ref(), w.person.ref()
    query = w.model.where(w.knows(p, f), w.knows(f, g), dsl_condition(tree, g)).select(
        p.pid, g.pid.alias("gid"))
    return query, ("SELECT p.pid, g.pid FROM person p JOIN rel_person_friend_person k ON k.source_id = p.pid "
                   "JOIN person f ON f.pid = k.target_id JOIN rel_person_friend_person k2 ON k2.source_id = f.pid "
                   f"JOIN person g ON g.pid = k2.target_id WHERE {sql_condition(tree, 'g')}")


def shape_top_per_group(rng, w):
    """The K best paid employees of each company, ties broken by identity."""
    k = rng.choice([1, 2])
    column = rng.choice(["age", "salary"])
    p, c = w.person.ref(), w.company.ref()
    query = w.model.where(p.employer == c, agg.top(k, agg.desc(getattr(p, column)), p.pid).per(c)).select(
        c.cid, p.pid)
    return query, ("SELECT c.cid, p.pid FROM person p JOIN company c ON c.cid = p.employer_id QUALIFY "
                   f"row_number() OVER (PARTITION BY c.cid ORDER BY p.{column} DESC NULLS LAST, p.pid DESC) <= {k}")


def shape_having(rng, w):
    """Groups of companies by name kept by a condition on an aggregate of their employees."""
    kind = rng.choice(["count", "sum", "max"])
    bound = rng.choice([0, 1, 10, 20])
    p, c = w.person.ref(), w.company.ref()
    value = agg.count(p) if kind == "count" else getattr(agg, kind)(p.salary)
    sql_value = "count(*)" if kind == "count" else f"{kind}(p.salary)"
    query = w.model.where(p.employer == c, value > bound).select(c.cname)
    return query, ("SELECT c.cname FROM person p JOIN company c ON c.cid = p.employer_id GROUP BY c.cname "
                   f"HAVING {sql_value} > {bound}")


def shape_grouped_by_navigated_value(rng, w):
    """Grouped by the employer's city (a NULL city is a group; persons without employer drop out)."""
    p = w.person.ref()
    kind = rng.choice(["sum", "min", "max", "avg"])
    query = w.model.select(p.employer.city, agg.count(p).alias("n"), getattr(agg, kind)(p.age).alias("v"))
    return query, (f"SELECT c.city, count(*), {kind}(p.age) FROM person p JOIN company c ON c.cid = p.employer_id "
                   "GROUP BY c.city")


def shape_aggregate_with_filter(rng, w):
    """An aggregate's own filter beside the query's: orders per customer above an amount."""
    amount = rng.choice([5.0, 12.5, 50.0])
    kind = rng.choice(["count", "sum", "max"])
    p, o = w.person.ref(), w.order.ref()
    value = agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)
    sql_value = "count(*)" if kind == "count" else f"{kind}(o.amount)"
    tree = random_condition(rng, 1)
    query = w.model.where(dsl_condition(tree, p)).select(
        p.pid, value.per(p).where(o.customer == p, o.amount > amount).alias("v"))
    return query, (f'SELECT p.pid, (SELECT {sql_value} FROM "order" o WHERE o.customer_id = p.pid '
                   f"AND o.amount > {amount}) FROM person p WHERE {sql_condition(tree, 'p')}")


def shape_parameter(rng, w):
    """A parameter in a filter, run on the parameterised road."""
    column, values = rng.choice(LOCAL_ATOMS)
    op = rng.choice(list(COMPARISONS))
    value = rng.choice(values)
    p = w.person.ref()
    tree = ("cmp", column, op, Parameter("v"))
    query = w.model.where(dsl_condition(tree, p)).select(p.pid, getattr(p, column))
    query.fuzz_params = {"v": value}
    return query, (f"SELECT p.pid, p.{column} FROM person p WHERE p.{column} {COMPARISONS[op]} {_sql_literal(value)}")


def shape_count_navigated(rng, w):
    """Distinct navigated values per group: the navigation is the aggregate's own, the group's
    persons without an employer still count in the group."""
    p = w.person.ref()
    query = w.model.select(p.age, agg.count(distinct(p.employer.city)).alias("nc"), agg.count(p).alias("n"))
    return query, ("SELECT p.age, (SELECT count(DISTINCT c.city) FROM person p2 JOIN company c ON c.cid = p2.employer_id "
                   "WHERE p2.age IS NOT DISTINCT FROM p.age), count(*) FROM person p GROUP BY p.age")


def shape_grouped_by_aggregate(rng, w):
    """Persons counted per number of their orders (zero orders is a number too)."""
    p, o = w.person.ref(), w.order.ref()
    n = agg.count(o).per(p).where(o.customer == p)
    query = w.model.select(n.alias("n"), agg.count(p).per(n).alias("people"))
    return query, ('SELECT n, count(*) FROM (SELECT p.pid, (SELECT count(*) FROM "order" o '
                   "WHERE o.customer_id = p.pid) AS n FROM person p) GROUP BY n")


def shape_intersect_except(rng, w):
    """Intersection and difference of two filtered selections: sets, NULL equal to NULL."""
    from morvik_duckdb import except_, intersect

    first, second = random_condition(rng, 1), random_condition(rng, 1)
    p, q = w.person.ref(), w.person.ref()
    column = rng.choice(["name", "age"])
    use_intersect = rng.random() < 0.5
    combine = intersect if use_intersect else except_
    query = combine(w.model.where(dsl_condition(first, p)).select(getattr(p, column)),
                    w.model.where(dsl_condition(second, q)).select(getattr(q, column)))
    return query, (f"SELECT p.{column} FROM person p WHERE {sql_condition(first, 'p')} "
                   f"{'INTERSECT' if use_intersect else 'EXCEPT'} "
                   f"SELECT q.{column} FROM person q WHERE {sql_condition(second, 'q')}")


def shape_negated_mixed(rng, w):
    """A negation over a navigated comparison and an own value together."""
    p = w.person.ref()
    age = rng.choice([20, 30, 40])
    if rng.random() < 0.5:
        query = w.model.where(~(p.manager.age > p.age)).select(p.pid)
        return query, ("SELECT p.pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM person m "
                       "WHERE m.pid = p.manager_id AND m.age > p.age)")
    query = w.model.where(~((p.friend.age == age) & (p.salary > 10.0))).select(p.pid)
    return query, ("SELECT p.pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_friend_person k "
                   f"JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age = {age} "
                   "AND p.salary > 10.0)")


def shape_optional_counted(rng, w):
    """Per person, the count of optional friends and of their distinct employers' cities."""
    p, fo = w.person.ref(), w.person.ref().optional()
    query = w.model.where(w.knows(p, fo).optional()).select(p.pid, agg.count(fo).per(p).alias("n"))
    return query, ("SELECT p.pid, count(DISTINCT f.pid) FROM person p LEFT JOIN (rel_person_friend_person k "
                   "JOIN person f ON f.pid = k.target_id) ON k.source_id = p.pid GROUP BY p.pid")


def _person_fragments(rng, w, p, helpers):
    """Per-person values: (DSL value, SQL reading the person `p`)."""
    o, f = helpers["o"](), helpers["f"]()
    knows = w.knows
    kind = rng.choice(["name", "age", "employer", "manager", "orders", "amounts", "friends", "friend_age",
                       "rank", "total"])
    if kind in ("name", "age"):
        return getattr(p, kind), f"p.{kind}"
    if kind == "employer":
        return p.employer.ref(f"e{rng.random()}"[:6].replace(".", "")).optional().cname, (
            "(SELECT c.cname FROM company c WHERE c.cid = p.employer_id)")
    if kind == "manager":
        return p.manager.ref("m").optional().age, "(SELECT m.age FROM person m WHERE m.pid = p.manager_id)"
    if kind == "orders":
        return agg.count(o).per(p).where(o.customer == p), '(SELECT count(*) FROM "order" o WHERE o.customer_id = p.pid)'
    if kind == "amounts":
        return agg.sum(o.amount).per(p).where(o.customer == p), (
            '(SELECT sum(o.amount) FROM "order" o WHERE o.customer_id = p.pid)')
    if kind == "friends":
        return agg.count(f).per(p).where(knows(p, f)), (
            "(SELECT count(DISTINCT f.pid) FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
            "WHERE k.source_id = p.pid)")
    if kind == "friend_age":
        return agg.max(f.age).per(p).where(knows(p, f)), (
            "(SELECT max(f.age) FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
            "WHERE k.source_id = p.pid)")
    if kind == "rank":
        return agg.rank(agg.desc(p.age)), "rank() OVER (ORDER BY p.age DESC)"
    return agg.sum_over(p.salary), "sum(p.salary) OVER ()"


def _person_filters(rng, w, p, helpers):
    """Per-person conditions: (DSL condition, SQL reading the person `p`)."""
    o, f = helpers["o"](), helpers["f"]()
    kind = rng.choice(["local", "local", "exists", "no_orders", "order_count", "not_city", "city", "friend"])
    if kind == "local":
        tree = random_condition(rng, 1)
        return dsl_condition(tree, p), sql_condition(tree, "p")
    if kind == "exists":
        age = rng.choice([20, 30])
        return agg.exists(f).where(w.knows(p, f), f.age > age), (
            "EXISTS (SELECT 1 FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
            f"WHERE k.source_id = p.pid AND f.age > {age})")
    if kind == "no_orders":
        amount = rng.choice([5.0, 12.5])
        return agg.not_exists(o).where(o.customer == p, o.amount > amount), (
            f'NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = p.pid AND o.amount > {amount})')
    if kind == "order_count":
        n = rng.choice([1, 2])
        return agg.count(o).per(p).where(o.customer == p) >= n, (
            f'(SELECT count(*) FROM "order" o WHERE o.customer_id = p.pid) >= {n}')
    city = rng.choice(["Oslo", "Bergen"])
    if kind == "not_city":
        return ~(p.employer.city == city), (
            f"NOT EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id AND c.city = '{city}')")
    if kind == "city":
        return p.employer.city == city, (
            f"EXISTS (SELECT 1 FROM company c WHERE c.cid = p.employer_id AND c.city = '{city}')")
    age = rng.choice([20, 30])
    return ~(p.friend.age < age), ("NOT EXISTS (SELECT 1 FROM rel_person_friend_person k JOIN person f "
                                   f"ON f.pid = k.target_id WHERE k.source_id = p.pid AND f.age < {age})")


def shape_combined(rng, w):
    """Several per-person values and conditions together in one query: each keeps its own meaning."""
    p = w.person.ref()
    shared = {"o": w.order.ref(), "f": w.person.ref()}
    reuse = rng.random() < 0.3
    helpers = {"o": (lambda: shared["o"]) if reuse else w.order.ref,
               "f": (lambda: shared["f"]) if reuse else w.person.ref}
    values = [_person_fragments(rng, w, p, helpers) for _ in range(rng.choice([1, 2, 3]))]
    conditions = [_person_filters(rng, w, p, helpers) for _ in range(rng.choice([0, 1, 2]))]
    if rng.random() < 0.4:
        # a helper the query itself joins, aggregated per person: the person needs one (a helper
        # of its own: a joined helper read inside another aggregate would be the joined row there)
        o = w.order.ref()
        conditions.append((o.customer == p, 'EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = p.pid)'))
        values.append((agg.sum(o.amount).per(p), '(SELECT sum(o.amount) FROM "order" o WHERE o.customer_id = p.pid)'))
        if rng.random() < 0.5:
            values.append((agg.max(o.amount).per(p), '(SELECT max(o.amount) FROM "order" o WHERE o.customer_id = p.pid)'))
    if rng.random() < 0.3:
        f = w.person.ref()
        conditions.append((w.knows(p, f), "EXISTS (SELECT 1 FROM rel_person_friend_person k "
                           "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid)"))
        values.append((agg.count(f).per(p), "(SELECT count(DISTINCT f.pid) FROM rel_person_friend_person k "
                       "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid)"))
    projections = [p.pid] + [value.alias(f"v{i}") for i, (value, _) in enumerate(values)]
    query = w.model.where(*[c for c, _ in conditions]).select(*projections)
    where = " AND ".join(f"({sql})" for _, sql in conditions) or "TRUE"
    return query, (f"SELECT p.pid, {', '.join(sql for _, sql in values)} FROM person p WHERE {where}")


def _company_fragments(rng, w, c):
    """Per-company values: (DSL value, SQL reading the company `c`)."""
    p, o = w.person.ref(), w.order.ref()
    kind = rng.choice(["cname", "city", "count", "sum", "avg", "orders", "order_max", "min_name"])
    if kind in ("cname", "city"):
        return getattr(c, kind), f"c.{kind}"
    if kind in ("count", "sum", "avg"):
        value = {"count": agg.count(p), "sum": agg.sum(p.salary), "avg": agg.avg(p.age)}[kind]
        sql = {"count": "count(*)", "sum": "sum(p.salary)", "avg": "avg(p.age)"}[kind]
        return value.per(c).where(p.employer == c), f"(SELECT {sql} FROM person p WHERE p.employer_id = c.cid)"
    if kind == "orders":
        return agg.count(o).per(c).where(o.customer == p, p.employer == c), (
            '(SELECT count(DISTINCT o.oid) FROM "order" o JOIN person p ON p.pid = o.customer_id '
            "WHERE p.employer_id = c.cid)")
    if kind == "order_max":
        return agg.max(o.amount).per(c).where(o.customer.employer == c), (
            '(SELECT max(o.amount) FROM "order" o JOIN person p ON p.pid = o.customer_id '
            "WHERE p.employer_id = c.cid)")
    return agg.min(p.name).per(c).where(p.employer == c), "(SELECT min(p.name) FROM person p WHERE p.employer_id = c.cid)"


def _company_filters(rng, w, c):
    p = w.person.ref()
    kind = rng.choice(["city", "not_city", "present", "exists", "count"])
    city = rng.choice(["Oslo", "Bergen"])
    if kind == "city":
        return c.city == city, f"c.city = '{city}'"
    if kind == "not_city":
        return ~(c.city == city), f"(c.city <> '{city}' OR c.city IS NULL)"
    if kind == "present":
        return c.cname != None, "c.cname IS NOT NULL"  # noqa: E711
    if kind == "exists":
        age = rng.choice([20, 30])
        return agg.exists(p).where(p.employer == c, p.age > age), (
            f"EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.cid AND p.age > {age})")
    n = rng.choice([1, 2, 3])
    return agg.count(p).per(c).where(p.employer == c) >= n, (
        f"(SELECT count(*) FROM person p WHERE p.employer_id = c.cid) >= {n}")


def shape_combined_companies(rng, w):
    """Several per-company aggregates over the employees and their orders, with conditions."""
    c = w.company.ref()
    values = [_company_fragments(rng, w, c) for _ in range(rng.choice([1, 2, 3]))]
    conditions = [_company_filters(rng, w, c) for _ in range(rng.choice([0, 1, 2]))]
    if rng.random() < 0.5:
        # employees and their orders, both joined by the query and aggregated per company
        p, o = w.person.ref(), w.order.ref()
        conditions += [(p.employer == c, "EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.cid)"),
                       (o.customer.employer == c, 'EXISTS (SELECT 1 FROM "order" o JOIN person p '
                        "ON p.pid = o.customer_id WHERE p.employer_id = c.cid)")]
        values += [(agg.count(p).per(c), "(SELECT count(*) FROM person p WHERE p.employer_id = c.cid)"),
                   (agg.sum(o.amount).per(c), '(SELECT sum(o.amount) FROM "order" o JOIN person p '
                    "ON p.pid = o.customer_id WHERE p.employer_id = c.cid)")]
        if rng.random() < 0.5:
            values.append((agg.rank(agg.desc(c.cid)), "rank() OVER (ORDER BY c.cid DESC)"))
    projections = [c.cid] + [value.alias(f"v{i}") for i, (value, _) in enumerate(values)]
    query = w.model.where(*[x for x, _ in conditions]).select(*projections)
    where = " AND ".join(f"({sql})" for _, sql in conditions) or "TRUE"
    return query, f"SELECT c.cid, {', '.join(sql for _, sql in values)} FROM company c WHERE {where}"


def shape_block_aggregates(rng, w):
    """Per-person aggregates over orders and friends that the query itself joins: neither is
    multiplied by the other, and a person needs both an order and a friend."""
    p, o, f = w.person.ref(), w.order.ref(), w.person.ref()
    kind = rng.choice(["sum", "count", "max"])
    value = agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)
    sql_value = "count(*)" if kind == "count" else f"{kind}(o.amount)"
    tree = random_condition(rng, 1)
    query = w.model.where(o.customer == p, w.knows(p, f), dsl_condition(tree, p)).select(
        p.pid, value.per(p).alias("v"), agg.count(f).per(p).alias("n"))
    return query, (f'SELECT p.pid, (SELECT {sql_value} FROM "order" o WHERE o.customer_id = p.pid), '
                   "(SELECT count(DISTINCT f.pid) FROM rel_person_friend_person k JOIN person f ON f.pid = k.target_id "
                   "WHERE k.source_id = p.pid) FROM person p WHERE EXISTS (SELECT 1 FROM \"order\" o "
                   "WHERE o.customer_id = p.pid) AND EXISTS (SELECT 1 FROM rel_person_friend_person k "
                   "JOIN person f ON f.pid = k.target_id WHERE k.source_id = p.pid) "
                   f"AND {sql_condition(tree, 'p')}")


def _top_cut(rng, w, p):
    """A top or bottom cut with a tie-break, and the SQL of the rows it keeps."""
    k = rng.choice([1, 2, 3, 6])
    column = rng.choice(["age", "salary"])
    descending = rng.random() < 0.5
    order = "DESC" if descending else "ASC"
    cut = (agg.top if descending else agg.bottom)(
        k, agg.desc(getattr(p, column)) if descending else getattr(p, column), p.pid)
    tree = random_condition(rng, 1)
    return [cut, dsl_condition(tree, p)], (
        f"SELECT * FROM person p WHERE {sql_condition(tree, 'p')} "
        f"ORDER BY p.{column} {order} NULLS LAST, p.pid {order} LIMIT {k}")


def shape_aggregate_over_top(rng, w):
    """Aggregates over the rows a top-K cut keeps."""
    p = w.person.ref()
    filters, rows = _top_cut(rng, w, p)
    query = w.model.where(*filters).select(
        agg.count(p).alias("n"), agg.sum(p.salary).alias("s"), agg.max(p.age).alias("m"),
        agg.avg(p.age).alias("a"), agg.count(distinct(p.name)).alias("nd"))
    return query, f"SELECT count(*), sum(salary), max(age), avg(age), count(DISTINCT name) FROM ({rows})"


def shape_distinct_over_top(rng, w):
    """The distinct values among the rows a top-K cut keeps."""
    p = w.person.ref()
    filters, rows = _top_cut(rng, w, p)
    column = rng.choice(["name", "age"])
    query = w.model.where(*filters).select(distinct(getattr(p, column)))
    return query, f"SELECT DISTINCT {column} FROM ({rows})"


def shape_optional_source_aggregates(rng, w):
    """Every company with its optional employees counted and summed: none counts 0, sums NULL."""
    c, po = w.company.ref(), w.person.ref().optional()
    kind = rng.choice(["sum", "min", "avg"])
    query = w.model.where(po.employer(c)).select(
        c.cid, agg.count(po).per(c).alias("n"), getattr(agg, kind)(po.salary).per(c).alias("v"))
    return query, (f"SELECT c.cid, count(p.pid), {kind}(p.salary) FROM company c "
                   "LEFT JOIN person p ON p.employer_id = c.cid GROUP BY c.cid")


def _own_order_value(rng, w, p, o, kinds):
    """One aggregate of a person's orders with its own conditions, and its correlated SQL."""
    kind = rng.choice(kinds)
    cut = rng.choice([None, 5.0, 12.5])
    value = agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)
    sql_value = "count(*)" if kind == "count" else f"{kind}(o.amount)"
    conditions, sql_conditions = [o.customer == p], ["o.customer_id = p.pid"]
    if cut is not None:
        conditions.append(o.amount > cut)
        sql_conditions.append(f"o.amount > {cut}")
    return (value.per(p).where(*conditions),
            f'(SELECT {sql_value} FROM "order" o WHERE {" AND ".join(sql_conditions)})')


REPEATED_KINDS = ["count", "sum", "min", "max", "avg"]


def shape_repeated_aggregate(rng, w):
    """One aggregate used twice in an expression, or two aggregates over the same own rows, in a
    projection, a filter, a negation, a disjunction or conjunction, or per a navigated value: each
    is a value of its row, which keeps every person (none are crossed with the orders, and an
    empty order table leaves them all)."""
    p, o = w.person.ref(), w.order.ref()
    first, first_sql = _own_order_value(rng, w, p, o, REPEATED_KINDS)
    second, second_sql = _own_order_value(rng, w, p, o, REPEATED_KINDS)
    t = rng.choice([0.0, 10.0, 25.0])
    v = rng.choice([1.0, 5.0, 12.5])
    form = rng.choice(["twice", "pair", "not_equal", "filter_twice", "filter_pair", "filter_not_equal",
                       "or", "and", "not_and", "navigated"])
    persons = "FROM person p"
    if form == "twice":
        return w.model.select(p.pid, (first + first).alias("v")), f"SELECT p.pid, {first_sql} + {first_sql} {persons}"
    if form == "pair":
        return (w.model.select(p.pid, (first + second).alias("v")),
                f"SELECT p.pid, {first_sql} + {second_sql} {persons}")
    if form == "not_equal":
        # the language's negation of an equality holds where the value is missing, too
        return (w.model.select(p.pid, (~(first == v)).alias("ne")),
                f"SELECT p.pid, ({first_sql} <> {v}) OR ({first_sql} IS NULL) {persons}")
    if form == "filter_twice":
        return (w.model.where(first + first > t).select(p.pid),
                f"SELECT p.pid {persons} WHERE {first_sql} + {first_sql} > {t}")
    if form == "filter_pair":
        return (w.model.where(first + second > t).select(p.pid),
                f"SELECT p.pid {persons} WHERE {first_sql} + {second_sql} > {t}")
    if form == "filter_not_equal":
        return (w.model.where(~(first == v)).select(p.pid, p.age),
                f"SELECT p.pid, p.age {persons} WHERE ({first_sql} <> {v}) OR ({first_sql} IS NULL)")
    if form == "or":
        return (w.model.where((first > t) | (first < v)).select(p.pid),
                f"SELECT p.pid {persons} WHERE {first_sql} > {t} OR {first_sql} < {v}")
    if form == "and":
        return (w.model.where((first > v) & (second <= t)).select(p.pid, first.alias("v")),
                f"SELECT p.pid, {first_sql} {persons} WHERE {first_sql} > {v} AND {second_sql} <= {t}")
    if form == "not_and":
        return (w.model.where(~((first > v) & (second > t))).select(p.pid),
                f"SELECT p.pid {persons} WHERE NOT ({first_sql} > {v} AND {second_sql} > {t})")
    # per the employer of the person, the orders of everyone working there (persons of a stored
    # employer: what a key naming no company matches is another question)
    c = w.company.ref()
    total = agg.sum(o.amount).per(p.employer).where(o.customer.employer == p.employer)
    count = agg.count(o).per(p.employer).where(o.customer.employer == p.employer)
    sql_rows = 'FROM "order" o JOIN person q ON q.pid = o.customer_id WHERE q.employer_id = c.cid'
    return (w.model.where(p.employer == c).select(
                p.pid, total.alias("s"), (total + total).alias("t"), (total + count).alias("tc")),
            f"SELECT p.pid, (SELECT sum(o.amount) {sql_rows}), 2 * (SELECT sum(o.amount) {sql_rows}), "
            f"(SELECT sum(o.amount) {sql_rows}) + (SELECT count(*) {sql_rows}) "
            "FROM person p JOIN company c ON c.cid = p.employer_id")


PER_NAVIGATION_FORMS = ["compare", "filter", "beside", "per_group", "optional", "related", "per_name"]


def shape_per_navigation_value(rng, w, form=None):
    """An aggregate per an order's customer (or the customer's manager, or the customer's name)
    beside, compared with, or filtered against a value of that same navigation. Each order keeps its row and reads its group's
    value (as a window would give it); read through the navigation, an order that reaches no one
    drops out, its whole group with it; an optional navigation keeps every order, and the orders
    that reach no one are one group."""
    o = w.order.ref()
    kind = rng.choice([k for k, _ in AGGREGATES])
    column = rng.choice(["age", "salary"])
    op = rng.choice(list(COMPARISONS))
    cmp = {"==": "__eq__", "!=": "__ne__", "<": "__lt__", "<=": "__le__", ">": "__gt__", ">=": "__ge__"}[op]
    sql_of = "count(o2.oid)" if kind == "count" else f"{kind}(o2.amount)"
    form = form or rng.choice(PER_NAVIGATION_FORMS)
    if form == "per_name":
        # grouped by a value of the customer, each order compared with its own customer's value
        value = agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)
        group = (f'(SELECT {sql_of} FROM "order" o2 JOIN person t2 ON t2.pid = o2.customer_id '
                 "WHERE t2.name IS NOT DISTINCT FROM t.name)")
        return (w.model.select(o.oid, getattr(value.per(o.customer.name), cmp)(getattr(o.customer, column)).alias("x")),
                f'SELECT o.oid, ({group} {COMPARISONS[op]} t.{column}) FROM "order" o JOIN person t ON t.pid = o.customer_id')
    if form == "related":
        # the customer as a variable of its own, set equal to the order's
        c = w.person.ref()
        value = agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)
        group = f'(SELECT {sql_of} FROM "order" o2 WHERE o2.customer_id = t.pid)'
        rows = 'FROM "order" o JOIN person t ON t.pid = o.customer_id'
        if rng.random() < 0.5:
            return (w.model.where(o.customer == c).select(o.oid, getattr(value.per(c), cmp)(getattr(c, column))),
                    f"SELECT o.oid, ({group} {COMPARISONS[op]} t.{column}) {rows}")
        return (w.model.where(o.customer == c).select(c.name, value.per(o.customer).alias("v")),
                f'SELECT t.name, {group} FROM person t WHERE t.pid IN (SELECT customer_id FROM "order")')
    if form == "optional":
        target = o.customer.ref("cu").optional()
        rows = 'FROM "order" o LEFT JOIN person t ON t.pid = o.customer_id'
        group = (f'(SELECT {sql_of} FROM "order" o2 LEFT JOIN person t2 ON t2.pid = o2.customer_id '
                 "WHERE t2.pid IS NOT DISTINCT FROM t.pid)")
    elif rng.random() < 0.5:
        target = o.customer
        rows = 'FROM "order" o JOIN person t ON t.pid = o.customer_id'
        group = f'(SELECT {sql_of} FROM "order" o2 WHERE o2.customer_id = t.pid)'
        reached = 'SELECT customer_id FROM "order"'
    else:
        target = o.customer.manager
        rows = 'FROM "order" o JOIN person q ON q.pid = o.customer_id JOIN person t ON t.pid = q.manager_id'
        group = (f'(SELECT {sql_of} FROM "order" o2 JOIN person q2 ON q2.pid = o2.customer_id '
                 "WHERE q2.manager_id = t.pid)")
        reached = 'SELECT q.manager_id FROM "order" o JOIN person q ON q.pid = o.customer_id'

    def value():
        return (agg.count(o) if kind == "count" else getattr(agg, kind)(o.amount)).per(target)

    def compared():
        return getattr(value(), cmp)(getattr(target, column))

    sql_cmp = f"({group} {COMPARISONS[op]} t.{column})"
    if form == "compare":
        return (w.model.where(o).select(o.oid, compared().alias("x")), f"SELECT o.oid, {sql_cmp} {rows}")
    if form == "filter":
        return (w.model.where(compared()).select(o.oid, o.amount), f"SELECT o.oid, o.amount {rows} WHERE {sql_cmp}")
    if form == "beside":
        return (w.model.where(o).select(o.oid, o.amount, value().alias("v"), getattr(target, column)),
                f"SELECT o.oid, o.amount, {group}, t.{column} {rows}")
    if form == "optional":
        return (w.model.where(o).select(o.oid, value().alias("v"), compared().alias("x")),
                f"SELECT o.oid, {group}, {sql_cmp} {rows}")
    # only values of the target: one row per target reached
    return (w.model.select(target.name, getattr(target, column), (value() - getattr(target, column)).alias("d")),
            f"SELECT t.name, t.{column}, {group} - t.{column} FROM person t WHERE t.pid IN ({reached})")


SHAPES = {fn.__name__[len("shape_"):]: fn for fn in [
    shape_local_filter, shape_fk_navigation, shape_two_hops, shape_optional_navigation, shape_bridge_join,
    shape_optional_bridge, shape_existence, shape_existence_linked, shape_negated_navigation, shape_scalar_aggregates,
    shape_grouped_by_value, shape_grouped_per_entity, shape_grouped_navigated_value, shape_per_entity_own_rows,
    shape_count_filter, shape_top_k, shape_rank, shape_set_operation, shape_negated_disjunction,
    shape_existence_or_value, shape_two_bridge_hops, shape_top_per_group, shape_having,
    shape_grouped_by_navigated_value, shape_aggregate_with_filter, shape_parameter, shape_count_navigated,
    shape_grouped_by_aggregate, shape_intersect_except, shape_negated_mixed, shape_optional_counted,
    shape_combined, shape_combined_companies, shape_block_aggregates, shape_aggregate_over_top,
    shape_distinct_over_top, shape_optional_source_aggregates, shape_repeated_aggregate,
    shape_per_navigation_value,
]}


def _shapes():
    text = os.environ.get("VESK_FUZZ_SHAPES")
    return [SHAPES[name] for name in text.split(",")] if text else list(SHAPES.values())


# ---------------------------------------------------------------------------
# Comparison
# ---------------------------------------------------------------------------

def _cell(value):
    if value is None:
        return None
    if hasattr(value, "item"):
        value = value.item()
    try:
        import pandas as pd

        if not isinstance(value, (list, tuple)) and pd.isna(value):
            return None
    except (TypeError, ValueError):
        pass
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)) or hasattr(value, "as_integer_ratio"):
        value = float(value)
        if math.isnan(value):
            return None
        return float(f"{value:.9g}")
    return value


def _rows(records):
    return sorted((tuple(_cell(v) for v in row) for row in records), key=repr)


def frame_rows(df):
    return _rows(df.itertuples(index=False, name=None))


def oracle_rows(con, sql):
    return _rows(con.execute(sql).fetchall())


def check(w, seed, shape):
    rng = random.Random(f"{seed}:{shape.__name__}")
    query, sql = shape(rng, w)
    expected = oracle_rows(w.model.con, sql)
    params = getattr(query, "fuzz_params", None)
    roads = [("to_df", lambda: frame_rows(query.to_df(params) if params else query.to_df()))]
    if not hasattr(query, "set_op"):
        roads.append(("to_sql", lambda: oracle_rows(w.model.con, query.to_sql()) if not params
                      else _rows(w.model.con.execute(query.to_sql(), params).fetchall())))
    for road, run in roads:
        got = run()
        assert Counter(got) == Counter(expected), (
            f"seed {seed} {shape.__name__} {road} ({'keyless' if w.keyless else 'keyed'}):\n"
            f"oracle: {sql}\nexpected {expected}\ngot      {got}")


@pytest.fixture(scope="module", params=["keyed", "keyless"])
def world(request, extension_path):
    from morvik_duckdb.model.model import Model

    model = Model("random_oracle_" + request.param)
    yield World(model, keyless=request.param == "keyless")
    model.close()


def test_random_queries_match_hand_sql(world):
    failures = []
    for seed in _seeds():
        world.fill(random.Random(seed))
        for shape in _shapes():
            try:
                check(world, seed, shape)
            except AssertionError as error:
                failures.append(str(error))
            except Exception as error:  # an error is a finding too: report it with its seed
                failures.append(f"seed {seed} {shape.__name__}: {type(error).__name__}: {error}")
    assert not failures, f"{len(failures)} mismatches:\n" + "\n\n".join(failures[:20])


# ---------------------------------------------------------------------------
# Shrunk findings, kept as named cases
# ---------------------------------------------------------------------------

def _small_world(model, keyless, persons, orders=(), pairs=()):
    w = World(model, keyless)
    _insert(model.con, "person", [(pid, None, age, None, None, None) for pid, age in persons])
    _insert(model.con, '"order"', list(orders))
    _insert(model.con, "rel_person_friend_person", list(pairs))
    return w


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_filter_over_a_helper_of_one_aggregate_keeps_the_rows_of_the_others(extension_path, keyless):
    """Two per-person aggregates over different helpers, a window, and an absence test written
    over the helper of one aggregate: the absence test is a condition on the person, so every
    person it keeps has its rank among those persons (the rank was computed over different rows
    for each aggregate's part and the parts met on it: person 2 vanished)."""
    from morvik_duckdb.model.model import Model

    m = Model("split_filter_scope")
    try:
        w = _small_world(m, keyless, persons=[(1, 30), (2, 20)], orders=[(100, 50.0, 1)], pairs=[(2, 1)])
        p, f, o = w.person.ref(), w.person.ref(), w.order.ref()
        query = m.where(agg.not_exists(o).where(o.customer == p, o.amount > 5.0)).select(
            p.pid, agg.rank(agg.desc(p.age)).alias("r"),
            agg.max(f.age).per(p).where(w.knows(p, f)).alias("fa"),
            agg.sum(o.amount).per(p).where(o.customer == p).alias("s"))
        expected = [(2.0, 1.0, 30.0, None)]
        assert frame_rows(query.to_df()) == expected
        assert oracle_rows(m.con, query.to_sql()) == expected
    finally:
        m.close()


DUPLICATE_IDENTITY_SHAPES = {
    "count_of_persons": lambda w, p, c: w.model.select(agg.count(p).alias("n")),
    "sum_per_company": lambda w, p, c: w.model.where(p.employer == c).select(
        c.cid, agg.sum(p.salary).per(c).alias("s")),
    "count_per_age": lambda w, p, c: w.model.select(p.age, agg.count(p).alias("n")),
}


@pytest.mark.parametrize("shape", list(DUPLICATE_IDENTITY_SHAPES), ids=list(DUPLICATE_IDENTITY_SHAPES))
def test_a_duplicated_identity_is_refused_by_the_queries_resting_on_it(extension_path, shape):
    """On tables without key constraints, a person stored twice under one identity is refused by
    queries that count or group persons; a plain filter is answered over the rows as they are."""
    from morvik_duckdb.model.model import Model

    m = Model("duplicate_identity")
    try:
        w = _small_world(m, True, persons=[(1, 20), (2, 30)])
        m.con.execute("INSERT INTO company VALUES (1, 'Acme', 'Oslo'); UPDATE person SET employer_id = 1")
        build = DUPLICATE_IDENTITY_SHAPES[shape]
        build(w, w.person.ref(), w.company.ref()).to_df()  # unique identities: answered
        m.con.execute("INSERT INTO person VALUES (2, 'bob', 31, 1.0, 1, NULL)")
        with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Person'"):
            build(w, w.person.ref(), w.company.ref()).to_df()
        p = w.person.ref()
        assert frame_rows(m.where(p.age > 25).select(p.pid, p.age).to_df()) == [(2.0, 30.0), (2.0, 31.0)]
    finally:
        m.close()


@pytest.mark.parametrize("window", ["rank", "total"])
def test_a_window_beside_aggregates_of_two_joined_helpers_ranges_over_the_answer(extension_path, window):
    """Per-person sums of orders and counts of friends, both joined by the query, beside a window:
    the window ranges over the persons of the answer (those with an order and a friend), not
    over the rows of one aggregate's part (which gave each part another number, and no rows)."""
    from morvik_duckdb.model.model import Model

    m = Model("split_window")
    try:
        w = _small_world(m, False, persons=[(1, 30), (2, 50), (3, 40)],
                         orders=[(100, 5.0, 1), (101, 7.0, 1), (102, 1.0, 2), (103, 2.0, 3)],
                         pairs=[(1, 2), (1, 3), (3, 1)])
        m.con.execute("UPDATE person SET salary = pid * 10.0")
        p, o, f = w.person.ref(), w.order.ref(), w.person.ref()
        value = agg.rank(agg.desc(p.age)) if window == "rank" else agg.sum_over(p.salary)
        query = m.where(o.customer == p, w.knows(p, f)).select(
            p.pid, value.alias("w"), agg.sum(o.amount).per(p).alias("s"), agg.count(f).per(p).alias("n"))
        # persons 1 and 3 have both an order and a friend; person 2 has no friend
        if window == "rank":
            expected = [(1.0, 2.0, 12.0, 2.0), (3.0, 1.0, 2.0, 1.0)]
        else:
            expected = [(1.0, 40.0, 12.0, 2.0), (3.0, 40.0, 2.0, 1.0)]
        assert frame_rows(query.to_df()) == expected
        assert oracle_rows(m.con, query.to_sql()) == expected
    finally:
        m.close()


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_two_aggregates_over_one_joined_helper_beside_another_helper_are_not_multiplied(extension_path, keyless):
    """The sum and the maximum of a person's orders beside the count of their friends, all three
    helpers joined by the query: the sum is not multiplied by the number of friends (two
    aggregates over the same orders made the split decline, and the one statement doubled it)."""
    from morvik_duckdb.model.model import Model

    m = Model("split_shared_subject")
    try:
        w = _small_world(m, keyless, persons=[(1, 30), (2, 50)], orders=[(100, 5.0, 1), (101, 7.0, 1)],
                         pairs=[(1, 2), (1, 1)])
        p, o, f = w.person.ref(), w.order.ref(), w.person.ref()
        query = m.where(o.customer == p, w.knows(p, f)).select(
            p.pid, agg.sum(o.amount).per(p).alias("s"), agg.max(o.amount).per(p).alias("mx"),
            agg.count(f).per(p).alias("n"))
        expected = [(1.0, 12.0, 7.0, 2.0)]
        assert frame_rows(query.to_df()) == expected
        assert oracle_rows(m.con, query.to_sql()) == expected
    finally:
        m.close()


def test_random_queries_from_threads_match_hand_sql(world):
    """The queries of one seed run from three threads at once on one model: every run answers
    the rows of its own query (the plan cache and the connection are shared)."""
    import threading

    world.fill(random.Random(7))
    cases = []
    for shape in _shapes():
        query, sql = shape(random.Random(f"7:{shape.__name__}"), world)
        if not getattr(query, "fuzz_params", None):
            cases.append((shape.__name__, query, oracle_rows(world.model.con, sql)))
    failures = []

    def run(offset):
        try:
            for i in range(len(cases)):
                name, query, expected = cases[(i + offset) % len(cases)]
                got = frame_rows(query.to_df())
                if Counter(got) != Counter(expected):
                    failures.append(f"{name}: expected {expected}, got {got}")
        except Exception as error:  # reported with the others below
            failures.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=run, args=(k * 7,)) for k in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures, "\n".join(failures[:10])


def _repeated_aggregate_query(w, case):
    m, p, o, c = w.model, w.person.ref(), w.order.ref(), w.company.ref()
    total = agg.sum(o.amount).per(p).where(o.customer == p)
    count = agg.count(o).per(p).where(o.customer == p)
    at_employer = agg.sum(o.amount).per(p.employer).where(o.customer.employer == p.employer)
    return {
        "twice": lambda: m.select(p.pid, (total + total).alias("v")),
        "not_equal": lambda: m.select(p.pid, (~(total == 4.0)).alias("ne")),
        "filter_twice": lambda: m.where(~(total + total == 8.0)).select(p.pid),
        "filter_not_equal": lambda: m.where(~(total == 4.0)).select(p.pid),
        "or": lambda: m.where((total > 5.0) | ~(total == 4.0)).select(p.pid),
        "pair": lambda: m.select(p.pid, (total + count).alias("v")),
        "and_pair": lambda: m.where((count < 2) & ~(total == 4.0)).select(p.pid),
        "navigated": lambda: m.where(p.employer == c).select(p.pid, (at_employer + at_employer).alias("v")),
    }[case]()


# Persons 1 and 2 of company 1, with no orders or with one order of 4.0 by person 1.
REPEATED_AGGREGATE_CASES = [
    ("twice", [(1.0, None), (2.0, None)], [(1.0, 8.0), (2.0, None)]),
    ("not_equal", [(1.0, True), (2.0, True)], [(1.0, False), (2.0, True)]),
    ("filter_twice", [(1.0,), (2.0,)], [(2.0,)]),
    ("filter_not_equal", [(1.0,), (2.0,)], [(2.0,)]),
    ("or", [(1.0,), (2.0,)], [(2.0,)]),
    ("pair", [(1.0, None), (2.0, None)], [(1.0, 5.0), (2.0, None)]),
    ("and_pair", [(1.0,), (2.0,)], [(2.0,)]),
    ("navigated", [(1.0, None), (2.0, None)], [(1.0, 8.0), (2.0, 8.0)]),
]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("case, without_orders, with_order", REPEATED_AGGREGATE_CASES,
                         ids=[case for case, _, _ in REPEATED_AGGREGATE_CASES])
def test_an_aggregate_used_twice_keeps_every_row_of_the_block(extension_path, keyless, case, without_orders,
                                                              with_order):
    """One aggregate used twice in an expression (or repeated by a negation's presence test), or
    two aggregates over the same own rows: each is a value of its row, as a single use is. Their
    orders were crossed into the query's rows, so an empty order table left no row at all."""
    from morvik_duckdb.model.model import Model

    m = Model("repeated_aggregate")
    try:
        w = _small_world(m, keyless, persons=[(1, 30), (2, 20)])
        m.con.execute("INSERT INTO company VALUES (1, 'Acme', 'Oslo'); UPDATE person SET employer_id = 1")
        for orders, expected in (((), without_orders), ([(100, 4.0, 1)], with_order)):
            m.con.execute('DELETE FROM "order"')
            _insert(m.con, '"order"', list(orders))
            query = _repeated_aggregate_query(w, case)
            assert frame_rows(query.to_df()) == expected, f"{case} with orders {orders}"
            assert oracle_rows(m.con, query.to_sql()) == expected, f"{case} with orders {orders}"
    finally:
        m.close()


# Customers 1 (age 1, salary 17.5) and 2 (age 3, no salary); orders of 1, of 2 (no amount), of no
# customer and of a customer that does not exist.
PER_NAVIGATION_CASES = [
    ("compared", lambda o, s: (s(o.amount).per(o.customer) == o.customer.salary).alias("x"),
     [(100.0, True), (101.0, True), (102.0, None)]),
    ("counted", lambda o, s: (agg.count(o).per(o.customer) > o.customer.age).alias("x"),
     [(100.0, True), (101.0, True), (102.0, False)]),
    ("filter", None, [(100.0,), (101.0,)]),
]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("case,projection,expected", PER_NAVIGATION_CASES, ids=[c[0] for c in PER_NAVIGATION_CASES])
def test_an_aggregate_per_a_navigation_reads_the_navigation_s_values_per_group(extension_path, keyless, case,
                                                                                 projection, expected):
    """The group's key is the order's customer, so a value of that customer is one per group: the
    block groups it too instead of leaving it to DuckDB's binder to refuse."""
    from morvik_duckdb.model.model import Model

    m = Model("per_navigation_value")
    try:
        w = World(m, keyless)
        _insert(m.con, "person", [(1, None, 1, 17.5, None, None), (2, None, 3, None, None, None)])
        _insert(m.con, '"order"', [(100, 5.0, 1), (101, 12.5, 1), (102, None, 2), (103, 7.0, None), (104, 1.0, 99)])
        o = w.order.ref()
        if projection is None:
            query = m.where(agg.sum(o.amount).per(o.customer) >= o.customer.salary).select(o.oid)
        else:
            query = m.where(o).select(o.oid, projection(o, agg.sum))
        assert frame_rows(query.to_df()) == expected
        assert oracle_rows(m.con, query.to_sql()) == expected
    finally:
        m.close()


def test_every_form_of_an_aggregate_per_a_navigation_matches_hand_sql(world):
    """Each form of the shape above on a few seeds, whichever forms the suite's seeds draw."""
    failures = []
    for seed in range(4):
        world.fill(random.Random(seed))
        for form in PER_NAVIGATION_FORMS:
            def shape(rng, w, form=form):
                return shape_per_navigation_value(rng, w, form)
            shape.__name__ = f"shape_per_navigation_value[{form}]"
            try:
                check(world, seed, shape)
            except AssertionError as error:
                failures.append(str(error))
    assert not failures, f"{len(failures)} mismatches:\n" + "\n\n".join(failures[:10])
