"""What requirement checks add to a query, and how fast they find violations.

A model of 20,000 customers and 100,000 orders carries 20 requirements that all hold:
plain comparisons, presence tests, implications, requirements narrowed with `where`, a
condition read through a relationship, aggregates over the whole table, per joined group
and per traversed group, a `Query.require`, and conditions on the customers.

1. `to_df` of a query returning about 10,000 orders, with the checks (they run before every
   query) against the same run with the checks bypassed (ratio), on unchanged tables (a passed
   check stands: goal <= 0.5 ms added with five requirements, measured with the first five
   alone) and after a read by someone else on every run (the checks then probe).
2. `check_requirements` alone when it probes, and the same 20 violation statements run one by
   one on the raw connection, each stopping at its first row (what checking by hand would cost).
3. A violated requirement, "every customer has at least one order" (400 customers have
   none), against a hand-written anti-join: detecting the violation as the check does (the
   probe stops at its first row) and listing every violation; the counts are compared.

Run: PYTHONPATH=src python bench/bench_requirements.py [orders]
"""

import statistics
import sys

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.dsl.expression import Expression
from morvik_duckdb.reasoners.rules.model_requirements import build_violation_sql
from morvik_duckdb.std import aggregates as agg

from timing_support import median_time

ORDERS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
CUSTOMERS = ORDERS // 5
REPEAT = 15

ANTI_JOIN = (
    'SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid)'
)


def build():
    model = Model("bench_requirements")
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order = model.Concept("Order", identify_by={"oid": Integer})
    model.Property(f"{customer} has {String:name}")
    model.Property(f"{customer} has {Integer:tier}")
    model.Property(f"{customer} has {Integer:credit}")
    model.Property(f"{order} has {Integer:amount}")
    model.Property(f"{order} has {Integer:qty}")
    model.Property(f"{order} has {Integer:status}")
    model.Property(f"{order} placed by {customer:customer}")
    con = model.con
    con.execute(
        f"INSERT INTO customer SELECT i, 'customer ' || i, 1 + i % 3, i % 1000 FROM range({CUSTOMERS}) t(i)"
    )
    # every 50th customer places no order
    con.execute(
        f"INSERT INTO \"order\" SELECT i, i % 10000, 1 + i % 20, i % 4, "
        f"i % {CUSTOMERS} + CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END FROM range({ORDERS}) t(i)"
    )
    return model, customer, order


def implies(a, b):
    return Expression(a, "implies", b)


def require_twenty(model, customer, order):
    o, c = order.ref(), customer.ref()
    model.require(order.amount >= 0)
    model.require(order.amount < 10_000)
    model.require(order.qty >= 1)
    model.require(order.qty <= 20)
    model.require(order.status >= 0)
    model.require(order.status <= 3)
    model.require(order.customer)
    model.require(implies(order.status == 3, order.qty >= 1))
    model.require(implies(order.amount > 5000, order.qty >= 1))
    model.require(order.amount >= 1).where(order.status > 0)
    model.require(order.qty <= 18).where(order.status == 1)
    model.require(o.customer.tier >= 1)
    model.require(agg.count(order) <= 10 * ORDERS)
    model.require(agg.sum(o.amount).per(c) <= 10**9).where(o.customer == c)
    model.require(agg.count(order).per(order.customer) <= ORDERS)
    model.where(order.status == 2).require(order.amount >= 0)
    model.require(customer.tier >= 1)
    model.require(customer.credit >= 0)
    model.require(customer.name)
    customer.require(implies(customer.tier == 3, customer.credit >= 0))
    assert len(model.requirements) == 20, len(model.requirements)


def bypassed_and_checked(model, query, rounds=REPEAT):
    """Median times of `query` with the checks bypassed and with them on unchanged tables.

    The two are run in alternating blocks, so that a machine whose load drifts
    weighs on both alike. The first run after the checks are switched back on
    probes (the bypassed runs are not counted as the library's own reads) and
    is left out.
    """
    bare, checked = [], []
    for _ in range(rounds):
        model._bypass_requirements = True
        bare.append(median_time(query, 5))
        model._bypass_requirements = False
        query()
        checked.append(median_time(query, 5))
    return statistics.median(bare), statistics.median(checked)


def main():
    model, customer, order = build()
    require_twenty(model, customer, order)
    model.check_requirements()

    def query():
        return model.where(order.amount >= 9000).select(order.oid, order.amount).to_df()

    raw = model.con._con

    def after_someone_else(run):
        # Any transaction the library did not start makes the next check probe.
        def timed():
            raw.execute("SELECT 1").fetchall()
            return run()

        return median_time(timed, REPEAT) - median_time(lambda: raw.execute("SELECT 1").fetchall(), REPEAT)

    rows = len(query())
    bare, checked = bypassed_and_checked(model, query)
    probed = after_someone_else(query)
    checks = after_someone_else(model.check_requirements)
    registered = list(model.requirements)
    model._requirements[:] = registered[:5]
    bare_five, five = bypassed_and_checked(model, query)
    model._requirements[:] = registered
    statements = [
        "SELECT 1 FROM (" + sql + ") probe LIMIT 1" for sql in model.constraints.values()
    ]
    assert len(statements) == 20
    by_hand = median_time(lambda: [raw.execute(sql).fetchall() for sql in statements], REPEAT)

    o, c = order.ref(), customer.ref()
    wrapper = model.where(c).require(agg.exists(o).where(o.customer == c), name="has_order")
    triple = wrapper.req_tuple
    expected = len(raw.execute(ANTI_JOIN).fetchall())

    def detect():
        try:
            model.check_requirements()
        except ValueError as exc:
            assert "has_order" in str(exc), exc
            return
        raise AssertionError("the violation was not found")

    twenty = list(model.requirements[:-1])
    model._requirements[:] = [triple]
    detected = median_time(detect, REPEAT)
    model._requirements[:] = twenty + [triple]
    detected_all = median_time(detect, REPEAT)
    first = median_time(lambda: raw.execute(ANTI_JOIN + " LIMIT 1").fetchall(), REPEAT)

    def listing():
        sql = build_violation_sql(model, triple[1], triple[2])[0]
        return len(model.con.execute(sql).fetchall())

    assert listing() == expected, (listing(), expected)
    listed = median_time(listing, REPEAT)
    anti = median_time(lambda: raw.execute(ANTI_JOIN).fetchall(), REPEAT)

    print(f"{len(model.requirements) - 1} requirements over {ORDERS:,} orders and {CUSTOMERS:,} customers")
    print(f"to_df ({rows:,} rows), checks bypassed: {bare * 1e3:8.2f} ms")
    print(f"to_df, checks on unchanged tables:   {checked * 1e3:8.2f} ms   ratio {checked / bare:5.1f}"
          f"   added {(checked - bare) * 1e3:6.2f} ms")
    print(f"  the same with five requirements:   {five * 1e3:8.2f} ms   added {(five - bare_five) * 1e3:6.2f} ms"
          " (goal <= 0.5 ms)")
    print(f"to_df, checks probing (a foreign read first): {probed * 1e3:8.2f} ms   ratio {probed / bare:5.1f}")
    print(f"check_requirements alone, probing:   {checks * 1e3:8.2f} ms")
    print(f"its 20 statements one by one, raw:   {by_hand * 1e3:8.2f} ms")
    print(f"violated requirement ({expected:,} customers without an order):")
    print(f"  hand-written anti-join, first row: {first * 1e3:8.2f} ms")
    print(f"  check, this requirement only:      {detected * 1e3:8.2f} ms   ratio {detected / first:5.1f}")
    print(f"  check, all 21 requirements:        {detected_all * 1e3:8.2f} ms")
    print(f"  hand-written anti-join, all rows:  {anti * 1e3:8.2f} ms")
    print(f"  violation SQL built and run:       {listed * 1e3:8.2f} ms   ratio {listed / anti:5.1f}")
    model.close()


if __name__ == "__main__":
    main()
