"""Random requirements over random data, each decided by hand-written SQL.

Regions, customers and orders (keyed and keyless tables, NULLs in every column but the identities,
duplicated identities on the keyless ones, foreign keys that reach nothing, empty tables) carry a
few requirements of random shapes: comparisons, negated equalities, presence tests, implications,
navigations one and two hops away, counts and sums over a concept, sums and counts per entity
joined by the requirement's `where` or by the aggregate's own, existence and its negation, and
requirements scoped by `model.where(...)`. A check must refuse exactly when the SQL finds a row:
with the first duplicated identity when there is one, else with the first requirement, in the
order registered, that the SQL finds violated. Requirements are declared before or after the rows
are loaded, and checked again after random writes through the model's connection, by
`check_requirements()` and by a query run; the same writes reach a twin database in memory where
the SQL runs, so the oracle takes no statement number of the model's database. Fixed seeds here;
MORVIK_REQUIREMENT_FUZZ_SEEDS=300 (or 100-400) runs more.
"""

import random

import duckdb
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.dsl.expression import Expression
from morvik_duckdb.std import aggregates as agg
from engine_release import release_and_close
from fuzz_seeds import fuzz_seeds
from violation_messages import same_violation, violation_message

SEEDS = fuzz_seeds("MORVIK_REQUIREMENT_FUZZ_SEEDS", range(12))
WRITES = 6

TABLES = {
    "region": ("rid", ["cap"]),
    "customer": ("cid", ["budget", "tier", "region_id"]),
    "order": ("oid", ["amount", "qty", "customer_id"]),
}
# Concepts in the order they are declared: the identity checks run in this order.
CONCEPTS = [("Region", "region"), ("Customer", "customer"), ("Order", "order")]


def quoted(table):
    return '"' + table + '"'


def schema(keyed):
    texts = []
    for table, (key, columns) in TABLES.items():
        key_sql = key + " INTEGER" + (" PRIMARY KEY" if keyed[table] else " NOT NULL")
        texts.append("CREATE TABLE " + quoted(table) + " (" + ", ".join(
            [key_sql] + [c + " INTEGER" for c in columns]) + ")")
    return texts


def random_value(rng, column):
    if rng.random() < 0.25:
        return None
    if column.endswith("_id"):
        return rng.choice([1, 2, 3, 4, 9])  # 9 reaches nothing
    return rng.choice([0, 1, 2, 5, 10, 20, 40, 60])


def random_row(rng, table, keyed, taken):
    key, columns = TABLES[table]
    keys = [k for k in (1, 2, 3, 4, 5) if not (keyed[table] and k in taken)]
    if not keys:
        return None
    k = rng.choice(keys)
    taken.add(k)
    return [k] + [random_value(rng, c) for c in columns]


def insert_sql(table, row):
    return "INSERT INTO " + quoted(table) + " VALUES (" + ", ".join(
        "NULL" if v is None else str(v) for v in row) + ")"


def random_rows(rng, keyed):
    statements = []
    for table in TABLES:
        taken = set()
        for _ in range(rng.choice([0, 1, 2, 3, 4, 5])):
            row = random_row(rng, table, keyed, taken)
            if row is not None:
                statements.append(insert_sql(table, row))
    return statements


def random_write(rng, keyed, twin):
    """One statement through the model's connection; a key a keyed table would refuse is avoided."""
    table = rng.choice(sorted(TABLES))
    key, columns = TABLES[table]
    kind = rng.randrange(4)
    taken = {r[0] for r in twin.execute("SELECT " + key + " FROM " + quoted(table)).fetchall()}
    if kind == 0:
        row = random_row(rng, table, keyed, taken)
        return insert_sql(table, row) if row is not None else "SELECT 1"
    if kind == 1:
        return "DELETE FROM " + quoted(table) + " WHERE " + key + " = " + str(rng.choice([1, 2, 3, 4, 5]))
    if kind == 2:
        column = rng.choice(columns)
        value = random_value(rng, column)
        return ("UPDATE " + quoted(table) + " SET " + column + " = " + ("NULL" if value is None else str(value))
                + " WHERE " + key + " = " + str(rng.choice([1, 2, 3, 4, 5])))
    if not keyed[table]:
        # Duplicates gone again: a keyless table whose identity holds once more.
        return ("DELETE FROM " + quoted(table) + " WHERE rowid NOT IN (SELECT min(rowid) FROM " + quoted(table)
                + " GROUP BY " + key + ")")
    return "DELETE FROM " + quoted(table)


class Shop:
    def __init__(self, keyed):
        self.keyed = keyed
        self.con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        self.twin = duckdb.connect()
        for text in schema(keyed):
            self.con.execute(text)
            self.twin.execute(text)
        m = self.model = Model("reqhunt", connection=self.con)
        self.Region = m.Concept("Region", table_name="region", identify_by={"rid": Integer})
        m.Property(f"{self.Region} has {Integer:cap}", column_name="cap")
        self.Customer = m.Concept("Customer", table_name="customer", identify_by={"cid": Integer})
        m.Property(f"{self.Customer} has {Integer:budget}", column_name="budget")
        m.Property(f"{self.Customer} has {Integer:tier}", column_name="tier")
        m.Property(f"{self.Customer} lives in {self.Region:region}", column_name="region_id")
        self.Order = m.Concept("Order", table_name="order", identify_by={"oid": Integer})
        m.Property(f"{self.Order} has {Integer:amount}", column_name="amount")
        m.Property(f"{self.Order} has {Integer:qty}", column_name="qty")
        m.Property(f"{self.Order} placed by {self.Customer:customer}", column_name="customer_id")
        self.registered = []  # (name, oracle SQL), in registration order

    def run(self, text):
        self.model.con.execute(text)
        self.twin.execute(text)

    def violated(self, sql):
        return bool(self.twin.execute("SELECT 1 FROM (" + sql + ") LIMIT 1").fetchall())

    def broken_rows(self, sql):
        return self.twin.execute(sql).fetchall()

    def broken(self):
        """The messages of the broken checks: duplicated identities in declaration order, then the
        first violated requirement in registration order."""
        found = []
        for name, table in CONCEPTS:
            key = TABLES[table][0]
            if self.violated("SELECT " + key + " FROM " + quoted(table) + " GROUP BY " + key + " HAVING count(*) > 1"):
                found.append("Identity uniqueness violation for concept '" + name + "'")
        for name, sql in self.registered:
            if self.violated(sql):
                found.append(violation_message(name, self.broken_rows(sql)))
                break
        return found

    def close(self):
        self.model.close()
        release_and_close(self.con)
        self.twin.close()


# ---------------------------------------------------------------------------
# Requirement shapes: each registers on the shop with constants drawn from `rng` and returns the
# SQL of the rows that break it. `o`, `c`, `r` are rows of order, customer and region.

OPS = {">": "NOT ({x} > {k})", ">=": "NOT ({x} >= {k})", "<": "NOT ({x} < {k})", "<=": "NOT ({x} <= {k})",
       # The library's negation of an equality counts a missing value as breaking it.
       "==": "({x} <> {k} OR {x} IS NULL)"}


def compare(x, op, k):
    return {">": x > k, ">=": x >= k, "<": x < k, "<=": x <= k, "==": x == k}[op]


def pick(rng):
    return rng.choice(sorted(OPS)), rng.choice([0, 5, 10, 20, 40])


def plain_comparison(s, rng, name):
    op, k = pick(rng)
    column = rng.choice(["amount", "qty"])
    o = s.Order.ref()
    s.model.require(name, compare(getattr(o, column), op, k))
    return 'SELECT o.oid FROM "order" o WHERE ' + OPS[op].format(x="o." + column, k=k)


def navigated_comparison(s, rng, name):
    """Under the negation the navigation is quantified: no customer, or none whose value holds."""
    op, k = pick(rng)
    o = s.Order.ref()
    s.model.require(name, compare(o.customer.budget, op, k))
    holds = "c.budget = " + str(k) if op == "==" else "c.budget " + op + " " + str(k)
    return ('SELECT o.oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c '
            "WHERE c.cid = o.customer_id AND " + holds + ")")


def two_hops(s, rng, name):
    op, k = pick(rng)
    o = s.Order.ref()
    s.model.require(name, compare(o.customer.region.cap, op, k))
    holds = "r.cap = " + str(k) if op == "==" else "r.cap " + op + " " + str(k)
    return ('SELECT o.oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c JOIN region r '
            "ON r.rid = c.region_id WHERE c.cid = o.customer_id AND " + holds + ")")


def presence(s, rng, name):
    c = s.Customer.ref()
    column = rng.choice(["budget", "tier"])
    s.model.require(name, getattr(c, column))
    return "SELECT c.cid FROM customer c WHERE c." + column + " IS NULL"


def implication(s, rng, name):
    o = s.Order.ref()
    q, k = rng.choice([0, 1, 2, 5]), rng.choice([0, 5, 10, 20])
    s.model.require(name, Expression(o.qty > q, "implies", o.amount >= k))
    return 'SELECT o.oid FROM "order" o WHERE NOT (NOT (o.qty > ' + str(q) + ") OR o.amount >= " + str(k) + ")"


def scoped_plain(s, rng, name):
    op, k = pick(rng)
    o = s.Order.ref()
    t = rng.choice([0, 1, 2, 5])
    if rng.random() < 0.5:
        s.model.where(o.qty > t).require(compare(o.amount, op, k), name=name)
        return 'SELECT o.oid FROM "order" o WHERE o.qty > ' + str(t) + " AND " + OPS[op].format(x="o.amount", k=k)
    s.model.where(o.customer.tier > t).require(compare(o.amount, op, k), name=name)
    return ('SELECT o.oid FROM "order" o JOIN customer c ON c.cid = o.customer_id WHERE c.tier > ' + str(t)
            + " AND " + OPS[op].format(x="o.amount", k=k))


def narrowed_plain(s, rng, name):
    op, k = pick(rng)
    o = s.Order.ref()
    t = rng.choice([0, 1, 2, 5])
    s.model.require(name, compare(o.amount, op, k)).where(o.qty >= t)
    return 'SELECT o.oid FROM "order" o WHERE o.qty >= ' + str(t) + " AND " + OPS[op].format(x="o.amount", k=k)


def count_all(s, rng, name):
    k = rng.choice([0, 1, 2, 3, 4])
    o = s.Order.ref()
    s.model.require(name, agg.count(o) >= k)
    return 'SELECT 1 FROM "order" HAVING NOT (count(DISTINCT oid) >= ' + str(k) + ")"


def sum_all(s, rng, name):
    k = rng.choice([0, 10, 50, 100, 150])
    o = s.Order.ref()
    s.model.require(name, agg.sum(o.amount) <= k)
    return 'SELECT 1 FROM "order" HAVING NOT (sum(amount) <= ' + str(k) + ")"


def sum_per_customer_joined(s, rng, name):
    """A sum per customer, the customers joined to their orders by the requirement's `where`."""
    k = rng.choice([0, 10, 50, 100])
    o, c = s.Order.ref(), s.Customer.ref()
    s.model.require(name, agg.sum(o.amount).per(c) <= k).where(o.customer == c)
    return ('SELECT c.cid FROM "order" o JOIN customer c ON c.cid = o.customer_id GROUP BY c.cid '
            "HAVING NOT (sum(o.amount) <= " + str(k) + ")")


def sum_per_customer_budget(s, rng, name):
    """A sum per customer against the customer's own budget, scoped to the customers of a tier."""
    op = rng.choice(["<=", "=="])
    t = rng.choice([0, 1, 2])
    o, c = s.Order.ref(), s.Customer.ref()
    total = agg.sum(o.amount).per(c).where(o.customer == c)
    s.model.where(c.tier >= t).require(compare(total, op, c.budget), name=name)
    total_sql = '(SELECT sum(o.amount) FROM "order" o WHERE o.customer_id = c.cid)'
    return "SELECT c.cid FROM customer c WHERE c.tier >= " + str(t) + " AND " + OPS[op].format(x=total_sql, k="c.budget")


def count_per_customer(s, rng, name):
    k = rng.choice([1, 2])
    t = rng.choice([0, 1, 2])
    o, c = s.Order.ref(), s.Customer.ref()
    s.model.where(c.tier >= t).require(agg.count(o).per(c).where(o.customer == c) >= k, name=name)
    return ('SELECT c.cid FROM customer c WHERE c.tier >= ' + str(t) + ' AND (SELECT count(DISTINCT o.oid) '
            'FROM "order" o WHERE o.customer_id = c.cid) < ' + str(k))


def existence(s, rng, name):
    o, c = s.Order.ref(), s.Customer.ref()
    k = rng.choice([0, 10, 40])
    if rng.random() < 0.5:
        s.model.where(c).require(agg.exists(o).where(o.customer == c, o.amount >= k), name=name)
        return ('SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o '
                "WHERE o.customer_id = c.cid AND o.amount >= " + str(k) + ")")
    s.model.where(c).require(agg.not_exists(o).where(o.customer == c, o.amount >= k), name=name)
    return ('SELECT c.cid FROM customer c WHERE EXISTS (SELECT 1 FROM "order" o '
            "WHERE o.customer_id = c.cid AND o.amount >= " + str(k) + ")")


def sum_per_navigation(s, rng, name):
    """A sum per the customer an order reaches, against that customer's budget (the reported form)."""
    q = rng.choice([0, 1])
    o = s.Order.ref()
    s.model.where(o.qty >= q).require(agg.sum(o.amount).per(o.customer) == o.customer.budget, name=name)
    return ('SELECT o.oid FROM "order" o WHERE o.qty >= ' + str(q) + " AND NOT EXISTS (SELECT 1 FROM customer c "
            'WHERE c.cid = o.customer_id AND c.budget = (SELECT sum(o2.amount) FROM "order" o2 WHERE o2.qty >= '
            + str(q) + " AND o2.customer_id = o.customer_id))")


def two_columns(s, rng, name):
    o = s.Order.ref()
    op = rng.choice(["<=", ">", "=="])
    s.model.require(name, compare(o.amount, op, o.qty))
    return 'SELECT o.oid FROM "order" o WHERE ' + OPS[op].format(x="o.amount", k="o.qty")


def navigated_against_column(s, rng, name):
    o = s.Order.ref()
    s.model.require(name, o.amount <= o.customer.budget)
    return ('SELECT o.oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c '
            "WHERE c.cid = o.customer_id AND o.amount <= c.budget)")


def negated_equality(s, rng, name):
    """The negation of the library's negation of an equality: broken where the value equals."""
    o = s.Order.ref()
    k = rng.choice([0, 5, 10])
    s.model.require(name, ~(o.qty == k))
    return 'SELECT o.oid FROM "order" o WHERE o.qty = ' + str(k)


def membership(s, rng, name):
    o = s.Order.ref()
    values = rng.sample([0, 1, 2, 5, 10, 20], 3)
    s.model.require(name, o.qty.isin(values))
    return 'SELECT o.oid FROM "order" o WHERE NOT (o.qty IN (' + ", ".join(map(str, values)) + "))"


def query_condition(s, rng, name):
    o = s.Order.ref()
    k = rng.choice([0, 5, 10])
    s.model.require(name, s.model.where(o.amount < k).select(o.oid))
    return 'SELECT o.oid FROM "order" o WHERE o.amount < ' + str(k)


def sum_per_navigation_bounded(s, rng, name):
    """A sum per the customer an order reaches (orders reaching none form the group of none)."""
    k = rng.choice([0, 10, 50, 100])
    o = s.Order.ref()
    s.model.require(name, agg.sum(o.amount).per(o.customer) <= k)
    return 'SELECT customer_id FROM "order" GROUP BY customer_id HAVING NOT (sum(amount) <= ' + str(k) + ")"


def count_per_joined_customer(s, rng, name):
    k = rng.choice([1, 2, 3])
    o, c = s.Order.ref(), s.Customer.ref()
    s.model.require(name, agg.count(o).per(c) <= k).where(o.customer == c)
    return ('SELECT c.cid FROM "order" o JOIN customer c ON c.cid = o.customer_id GROUP BY c.cid '
            "HAVING count(DISTINCT o.oid) > " + str(k))


def max_per_joined_customer(s, rng, name):
    k = rng.choice([5, 20, 40])
    o, c = s.Order.ref(), s.Customer.ref()
    s.model.require(name, agg.max(o.amount).per(c) < k).where(o.customer == c, c.tier > 0)
    return ('SELECT c.cid FROM "order" o JOIN customer c ON c.cid = o.customer_id WHERE c.tier > 0 '
            "GROUP BY c.cid HAVING NOT (max(o.amount) < " + str(k) + ")")


def scoped_by_existence(s, rng, name):
    o, c = s.Order.ref(), s.Customer.ref()
    k = rng.choice([0, 5, 10])
    s.model.where(c, agg.exists(o).where(o.customer == c)).require(c.budget > k, name=name)
    return ('SELECT c.cid FROM customer c WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid) '
            "AND NOT (c.budget > " + str(k) + ")")


def per_nav_le_budget(s, rng, name):
    o = s.Order.ref()
    s.model.require(name, agg.sum(o.amount).per(o.customer) <= o.customer.budget)
    return ('SELECT o.oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c WHERE c.cid = o.customer_id '
            'AND (SELECT sum(o2.amount) FROM "order" o2 WHERE o2.customer_id = o.customer_id) <= c.budget)')


def per_nav_min_eq(s, rng, name):
    o = s.Order.ref()
    s.model.require(name, agg.min(o.amount).per(o.customer) == o.customer.tier)
    return ('SELECT o.oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c WHERE c.cid = o.customer_id '
            'AND (SELECT min(o2.amount) FROM "order" o2 WHERE o2.customer_id = o.customer_id) = c.tier)')


def count_per_joined_eq(s, rng, name):
    o, c = s.Order.ref(), s.Customer.ref()
    s.model.require(name, agg.count(o).per(c) == c.tier).where(o.customer == c)
    return ('SELECT c.cid FROM "order" o JOIN customer c ON c.cid = o.customer_id GROUP BY c.cid, c.tier '
            'HAVING count(DISTINCT o.oid) <> c.tier')


def avg_per_joined(s, rng, name):
    k = rng.choice([5, 10, 20])
    o, c = s.Order.ref(), s.Customer.ref()
    s.model.require(name, agg.avg(o.amount).per(c) >= k).where(o.customer == c)
    return ('SELECT c.cid FROM "order" o JOIN customer c ON c.cid = o.customer_id GROUP BY c.cid '
            'HAVING NOT (avg(o.amount) >= ' + str(k) + ')')


def per_two_hops(s, rng, name):
    """Grouped by the region key of the customer an order reaches, as a group by `o.customer` is by
    the order's customer key (a key that reaches nothing is a group too)."""
    k = rng.choice([0, 10, 50])
    o = s.Order.ref()
    s.model.require(name, agg.sum(o.amount).per(o.customer.region) <= k)
    return ('SELECT c.region_id FROM "order" o JOIN customer c ON c.cid = o.customer_id '
            'GROUP BY c.region_id HAVING NOT (sum(o.amount) <= ' + str(k) + ')')


def disjunction(s, rng, name):
    o = s.Order.ref()
    a, b = rng.choice([5, 10, 20]), rng.choice([1, 2, 5])
    s.model.require(name, (o.amount > a) | (o.qty > b))
    return 'SELECT oid FROM "order" o WHERE NOT (o.amount > %d OR o.qty > %d)' % (a, b)


def double_negated_nav(s, rng, name):
    o = s.Order.ref()
    k = rng.choice([0, 5, 10])
    s.model.require(name, ~(o.customer.budget == k))
    return ('SELECT oid FROM "order" o WHERE EXISTS (SELECT 1 FROM customer c WHERE c.cid = o.customer_id AND c.budget = %d)' % k)


def scoped_nav_implication(s, rng, name):
    o = s.Order.ref()
    k = rng.choice([0, 5, 10])
    s.model.where(o.qty > 0).require(Expression(o.amount > k, "implies", o.customer.tier >= 1), name=name)
    return ('SELECT oid FROM "order" o WHERE o.qty > 0 AND o.amount > %d AND NOT EXISTS (SELECT 1 FROM customer c '
            'WHERE c.cid = o.customer_id AND c.tier >= 1)' % k)


def count_all_concept(s, rng, name):
    k = rng.choice([0, 1, 2, 3])
    s.model.require(name, agg.count(s.Customer) <= k)
    return 'SELECT 1 FROM customer HAVING count(DISTINCT cid) > %d' % k


def total_equals(s, rng, name):
    """A sum or a count of every order equal to a constant: an empty table breaks both."""
    k = rng.choice([0, 1, 10, 60])
    o = s.Order.ref()
    if rng.random() < 0.5:
        s.model.require(name, agg.count(o) == k)
        return 'SELECT 1 FROM "order" HAVING count(DISTINCT oid) <> %d' % k
    s.model.require(name, agg.sum(o.amount) == k)
    return 'SELECT 1 FROM "order" HAVING sum(amount) <> %d OR sum(amount) IS NULL' % k


SHAPES = {
    "sum per navigation bounded by its budget": per_nav_le_budget,
    "least per navigation against its tier": per_nav_min_eq,
    "count per joined customer against its tier": count_per_joined_eq,
    "average per joined customer": avg_per_joined,
    "sum per a navigation two hops away": per_two_hops,
    "disjunction": disjunction,
    "negated navigated equality": double_negated_nav,
    "scoped navigated implication": scoped_nav_implication,
    "count of customers": count_all_concept,
    "total equal to a constant": total_equals,
    "two columns": two_columns,
    "navigated against a column": navigated_against_column,
    "negated equality": negated_equality,
    "membership": membership,
    "query condition": query_condition,
    "sum per navigation": sum_per_navigation_bounded,
    "count per joined customer": count_per_joined_customer,
    "max per joined customer": max_per_joined_customer,
    "scoped by existence": scoped_by_existence,
    "plain comparison": plain_comparison,
    "navigated comparison": navigated_comparison,
    "two hops": two_hops,
    "presence": presence,
    "implication": implication,
    "scoped plain": scoped_plain,
    "narrowed plain": narrowed_plain,
    "count of a concept": count_all,
    "sum of a concept": sum_all,
    "sum per joined customer": sum_per_customer_joined,
    "sum per customer against its budget": sum_per_customer_budget,
    "count per customer": count_per_customer,
    "existence": existence,
    "sum per navigation against its budget": sum_per_navigation,
}


def check(s, how):
    """The library's answer: the message it raised, or None; by `check_requirements` or a query."""
    try:
        if how == "check":
            s.model.check_requirements()
        else:
            o = s.Order.ref()
            s.model.select(agg.count(o).alias("n")).to_df()
    except ValueError as exc:
        return str(exc)
    return None


def run_seed(seed, shapes=None, steps=WRITES):
    rng = random.Random(seed)
    keyed = {table: rng.random() < 0.5 for table in TABLES}
    s = Shop(keyed)
    trace = ["keyed " + str(sorted(t for t in keyed if keyed[t]))]
    try:
        rows = random_rows(rng, keyed)
        chosen = shapes or rng.sample(sorted(SHAPES), rng.choice([1, 2, 3]))
        before = rng.random() < 0.5
        if not before:
            for text in rows:
                s.run(text)
        for i, shape in enumerate(chosen):
            name = "r" + str(i)
            s.registered.append((name, SHAPES[shape](s, rng, name)))
        if before:
            for text in rows:
                s.run(text)
        trace += ["shapes " + str(chosen), "declared " + ("before" if before else "after")] + rows
        for step in range(steps + 1):
            if step:
                text = random_write(rng, keyed, s.twin)
                s.run(text)
                trace.append(text)
            how = rng.choice(["check", "query"])
            got, broken = check(s, how), s.broken()
            if how == "check":
                # Every identity first, then the requirements.
                assert same_violation(got, broken[0] if broken else None), (seed, how, got, broken, s.registered, trace)
            elif broken and broken[0].startswith("Identity"):
                # A query checks the identities its plan rests on, and every requirement; a
                # requirement over a duplicated identity reads the duplicates (a count of them),
                # where the SQL here counts identities: what it finds is the library's to say.
                assert got is None or got.startswith(("Identity", "Requirement")), (seed, how, got, trace)
            elif got is None:
                assert not broken, (seed, how, broken, s.registered, trace)
            else:
                assert any(same_violation(got, b) for b in broken), (seed, how, got, broken, s.registered, trace)
    finally:
        s.close()


@pytest.mark.parametrize("seed", SEEDS)
def test_random_requirements_refuse_exactly_when_the_sql_finds_a_violation(seed):
    run_seed(seed)


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_every_shape_against_the_sql(shape):
    """Each shape on a few seeds of its own, so that none is left to chance."""
    for seed in range(2):
        run_seed(1000 + seed, [shape], steps=2)
