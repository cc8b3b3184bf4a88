"""One problem, every spelling the docs show: the same rows, the same optimum as HiGHS on the
matrix built by hand.

Random small supply problems (integer or continuous flows with bounds read from the data, some
of them NULL, a binary open decision per supplier, families over navigations, a sum grouped by
a property's value) are stated once per spelling of each constraint family: a filter on the sum
written as an equality or as a call, the filter given to `where(...).require(...)` of the model
or to the requirement itself, with the concepts themselves or with references to them. Every
spelling must give the same instance count per family and the optimum highspy finds on the
matrix written here from the data, and its written-back values must meet that matrix."""

import math

import numpy as np
import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem

highspy = pytest.importorskip("highspy")

LANE_CAP = 9.0


def _instance(seed):
    """Suppliers (cap, fixed), customers (demand), routes (supplier, customer, cost, upper bound
    or None, lane or None); every customer reachable and the whole demand within the caps."""
    rng = np.random.default_rng(seed)
    suppliers = [("s" + str(i), float(rng.integers(6, 15)), float(rng.integers(1, 9))) for i in range(rng.integers(2, 4))]
    customers = [("c" + str(j), float(rng.integers(1, 6))) for j in range(rng.integers(2, 4))]
    routes = []
    for j, (c, _d) in enumerate(customers):
        linked = [s for s, _cap, _f in suppliers if rng.random() < 0.7] or [suppliers[j % len(suppliers)][0]]
        for s in linked:
            upper = None if rng.random() < 0.4 else float(rng.integers(2, 7))
            lane = None if rng.random() < 0.25 else "l" + str(rng.integers(0, 2))
            routes.append((len(routes) + 1, s, c, float(rng.integers(1, 10)), upper, lane))
    integer = bool(seed % 2)
    return suppliers, customers, routes, integer


def _oracle(suppliers, customers, routes, integer):
    """(status, objective) highspy gives for the matrix of the instance written by hand."""
    n_r, n_s = len(routes), len(suppliers)
    inf = highspy.kHighsInf
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)
    lower = [0.0] * n_r + [0.0] * n_s
    upper = [inf if r[4] is None else r[4] for r in routes] + [1.0] * n_s
    cost = [r[3] for r in routes] + [f for _s, _cap, f in suppliers]
    h.addVars(n_r + n_s, np.array(lower), np.array(upper))
    for j, c in enumerate(cost):
        h.changeColCost(j, c)
        if j >= n_r or integer:
            h.changeColIntegrality(j, highspy.HighsVarType.kInteger)
    rows = []
    for k, (s, cap, _f) in enumerate(suppliers):  # sum of a supplier's flows <= cap * open
        mine = [i for i, r in enumerate(routes) if r[1] == s]
        rows.append((mine + [n_r + k], [1.0] * len(mine) + [-cap], -inf, 0.0))
    for c, demand in customers:  # sum of a customer's flows >= demand
        mine = [i for i, r in enumerate(routes) if r[2] == c]
        rows.append((mine, [1.0] * len(mine), demand, inf))
    caps = {s: cap for s, cap, _f in suppliers}
    for i, r in enumerate(routes):  # a route's flow <= its supplier's cap (a family over a navigation)
        rows.append(([i], [1.0], -inf, caps[r[1]]))
    for lane in sorted({r[5] for r in routes if r[5] is not None}):  # per non-NULL lane
        mine = [i for i, r in enumerate(routes) if r[5] == lane]
        rows.append((mine, [1.0] * len(mine), -inf, LANE_CAP))
    for index, values, lo, hi in rows:
        h.addRow(lo, hi, len(index), np.array(index, dtype=np.int32), np.array(values))
    h.run()
    status = h.getModelStatus()
    if status == highspy.HighsModelStatus.kOptimal:
        return "OPTIMAL", h.getInfo().objective_function_value, rows
    return "INFEASIBLE", None, rows


def _model(suppliers, customers, routes):
    m = Model()
    S = m.Concept("Supplier", identify_by={"name": String})
    S.cap = m.Property(f"{S} has {Float:cap}")
    S.fixed = m.Property(f"{S} has {Float:fixed}")
    S.open = m.Property(f"{S} has {Integer:open}")
    C = m.Concept("Customer", identify_by={"name": String})
    C.demand = m.Property(f"{C} has {Float:demand}")
    R = m.Concept("Route", identify_by={"id": Integer})
    R.supplier = m.Property(f"{R} has {S:supplier}")
    R.customer = m.Property(f"{R} has {C:customer}")
    R.cost = m.Property(f"{R} has {Float:cost}")
    R.ub = m.Property(f"{R} has {Float:ub}")
    R.lane = m.Property(f"{R} has {String:lane}")
    R.flow = m.Property(f"{R} has {Float:flow}")
    Lane = m.Concept("Lane", identify_by={"name": String})
    con = m.con
    con.executemany("INSERT INTO supplier (name, cap, fixed) VALUES (?, ?, ?)", suppliers)
    con.executemany("INSERT INTO customer VALUES (?, ?)", customers)
    con.executemany(
        "INSERT INTO route (id, supplier_id, customer_id, cost, ub, lane) VALUES (?, ?, ?, ?, ?, ?)", routes
    )
    con.executemany("INSERT INTO lane VALUES (?)", [(lane,) for lane in sorted({r[5] for r in routes if r[5]})])
    return m, S, C, R, Lane


# Each spelling states one family from (model, R, G, the group's property on R, the bound):
# `sum(flow of the group's routes) <op> bound(G)`.
def _sum_equals(m, R, G, link, op, bound):
    return _compare(sum(R.flow).per(G).where(getattr(R, link) == G), op, bound(G))


def _sum_called(m, R, G, link, op, bound):
    return _compare(sum(R.flow).per(G).where(getattr(R, link)(G)), op, bound(G))


def _query_equals(m, R, G, link, op, bound):
    return m.where(getattr(R, link) == G).require(_compare(sum(R.flow).per(G), op, bound(G)))


def _query_called(m, R, G, link, op, bound):
    return m.where(getattr(R, link)(G)).require(_compare(sum(R.flow).per(G), op, bound(G)))


def _requirement_narrowed(m, R, G, link, op, bound):
    return m.require(_compare(sum(R.flow).per(G), op, bound(G))).where(getattr(R, link) == G)


def _reversed_equals(m, R, G, link, op, bound):
    return _compare(sum(R.flow).per(G).where(G == getattr(R, link)), op, bound(G))


SUM_SPELLINGS = [_sum_equals, _sum_called, _query_equals, _query_called, _requirement_narrowed, _reversed_equals]


def _compare(left, op, right):
    return left <= right if op == "<=" else left >= right


def _state(m, S, C, R, Lane, integer, spelling, refs):
    """The problem in spelling number `spelling`, over references to the concepts when `refs`."""
    p = Problem(m)
    p.solve_for(R.flow, type="int" if integer else "cont", lower=0, upper=R.ub)
    p.solve_for(S.open, type="bin")
    r, s, c = (R.ref(), S.ref(), C.ref()) if refs else (R, S, C)
    state = SUM_SPELLINGS[spelling]
    p.satisfy(state(m, r, s, "supplier", "<=", lambda g: g.cap * g.open), name="cap_rows")
    p.satisfy(state(m, r, c, "customer", ">=", lambda g: g.demand), name="demand_rows")
    # a family over a navigation: the path, or the link as the family's filter
    if spelling % 2:
        p.satisfy(m.where(r.supplier == s).require(r.flow <= s.cap), name="route_rows")
    else:
        p.satisfy(r.flow <= r.supplier.cap, name="route_rows")
    # a sum per a property's value, or per a concept of its values
    if spelling % 3 == 0:
        p.satisfy(sum(r.flow).per(r.lane) <= LANE_CAP, name="lane_rows", keyed_by={"lane": String})
    else:
        p.satisfy(sum(r.flow).per(Lane).where(r.lane == Lane.name) <= LANE_CAP, name="lane_rows", keyed_by={"lane": String})
    p.minimize(sum(r.cost * r.flow) + sum(s.fixed * s.open))
    return p


def _meets(rows, values):
    return all(
        lo - 1e-6 <= math.fsum(v * values[i] for i, v in zip(index, coefficients)) <= hi + 1e-6
        for index, coefficients, lo, hi in rows
    )


@pytest.mark.parametrize("seed", range(3))
def test_every_spelling_grounds_the_rows_highspy_solves(seed):
    suppliers, customers, routes, integer = _instance(seed)
    status, objective, rows = _oracle(suppliers, customers, routes, integer)
    m, S, C, R, Lane = _model(suppliers, customers, routes)
    try:
        counts = set()
        for spelling in range(len(SUM_SPELLINGS)):
            refs = bool((spelling + seed) % 2)
            p = _state(m, S, C, R, Lane, integer, spelling, refs)
            p.solve()
            info = p.solve_info()
            label = (seed, spelling, refs)
            assert info.termination_status == status, label
            counts.add(tuple(m.con.execute(f"SELECT count(*) FROM {c.table_name}").fetchone()[0] for c in p.constraints))
            if status != "OPTIMAL":
                continue
            assert info.objective_value == pytest.approx(objective, abs=1e-6), label
            flows = dict(m.con.execute("SELECT id, flow FROM route").fetchall())
            opened = dict(m.con.execute("SELECT name, open FROM supplier").fetchall())
            values = [flows[r[0]] for r in routes] + [opened[s[0]] for s in suppliers]
            assert _meets(rows, values), label
            # a zero is written as 0.0, never -0.0
            assert all(math.copysign(1.0, v) > 0 for v in flows.values() if v == 0), label
        # one instance per supplier, per customer, per route and per non-NULL lane, whatever the spelling
        lanes = len({r[5] for r in routes if r[5] is not None})
        assert counts == {(len(suppliers), len(customers), len(routes), lanes)}
    finally:
        m.close()
