"""Random small LPs and MIPs stated over a concept of items against the same problem handed to
HiGHS through scipy: continuous, integer and binary variables, bounds read from columns (a NULL
bound is no bound), a weighted capacity over all items, a limit per group of items, a per-item
limit, minimisation and maximisation; infeasible and unbounded problems come up too. The status and
optimum must agree, and the values written back must keep every constraint and give the optimum.
Items on a table the model makes (with a key) and on one made before it without any.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import numpy as np
import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem

optimize = pytest.importorskip("scipy.optimize")

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))
GROUPS = ["g", "h", "k"]


def random_items(rng):
    """(sku, weight, value, cap, grp) rows: weights and values may be 0 or negative, caps NULL."""
    return [(f"i{n}", float(rng.choice([0, 1, 2, 3, 5])), float(rng.choice([-2, 0, 1, 4, 7])),
             rng.choice([None, 0.0, 1.5, 3.0, 6.0]), rng.choice(GROUPS)) for n in range(rng.randint(1, 6))]


def item_model(keyless, items, limits):
    m = Model()
    if keyless:
        m.con.execute("CREATE TABLE item (sku VARCHAR, weight DOUBLE, value DOUBLE, cap DOUBLE, grp VARCHAR, "
                      "qty DOUBLE, n BIGINT)")
        m.con.execute('CREATE TABLE "group" (name VARCHAR, lim DOUBLE)')
    item = m.Concept("Item", identify_by={"sku": String})
    for name, kind in (("weight", Float), ("value", Float), ("cap", Float), ("grp", String), ("qty", Float),
                       ("n", Integer)):
        setattr(item, name, m.Property(f"{item} has {kind:{name}}"))
    group = m.Concept("Group", identify_by={"name": String})
    group.lim = m.Property(f"{group} has {Float:lim}")
    m.con.executemany("INSERT INTO item (sku, weight, value, cap, grp) VALUES (?, ?, ?, ?, ?)", [list(r) for r in items])
    m.con.executemany('INSERT INTO "group" (name, lim) VALUES (?, ?)', list(limits.items()))
    return m, item, group


def scipy_answer(items, limits, kind, use_cap, capacity, per_group, per_item, maximize):
    """(status, objective) of the same problem: status 'OPTIMAL', 'INFEASIBLE' or 'UNBOUNDED'.
    The problems here always have the point 0 when no constraint asks for more, so "infeasible or
    unbounded" is read as unbounded."""
    n = len(items)
    upper = [np.inf if not use_cap or r[3] is None else r[3] for r in items]
    if kind == "bin":
        upper = [min(u, 1.0) for u in upper]
    if per_item is not None:
        upper = [min(u, per_item) for u in upper]
    rows, lo, hi = [], [], []
    if capacity is not None:
        rows.append([r[1] for r in items]), lo.append(-np.inf), hi.append(capacity)
    if per_group:
        for g, lim in limits.items():
            member = [1.0 if r[4] == g else 0.0 for r in items]
            if any(member):
                rows.append(member), lo.append(-np.inf), hi.append(lim)
    cost = np.array([r[2] for r in items])
    result = optimize.milp(
        -cost if maximize else cost,
        constraints=[optimize.LinearConstraint(np.array(rows), lo, hi)] if rows else [],
        bounds=optimize.Bounds([0.0] * n, upper),
        integrality=[0 if kind == "cont" else 1] * n,
    )
    status = {0: "OPTIMAL", 2: "INFEASIBLE", 3: "UNBOUNDED"}.get(result.status, result.message)
    if "unbounded or infeasible" in str(status):
        status = "UNBOUNDED"  # HiGHS's presolve may stop at "one of the two" for an unbounded MIP
    if status != "OPTIMAL":
        return status, None
    return status, -result.fun if maximize else result.fun


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_problems_give_the_optimum_of_scipy(seed, keyless):
    rng = random.Random(seed + (500 if keyless else 0))
    items = random_items(rng)
    limits = {g: rng.choice([0.0, 2.0, 4.5]) for g in GROUPS}
    m, item, group = item_model(keyless, items, limits)
    try:
        for _ in range(2):
            kind = rng.choice(["cont", "int", "bin"])
            use_cap, per_group, maximize = rng.random() < 0.6, rng.random() < 0.5, rng.random() < 0.6
            capacity = rng.choice([None, -1.0, 4.0, 9.5])
            per_item = rng.choice([None, 2.0])
            problem = Problem(m)
            prop = item.n if kind != "cont" else item.qty
            problem.solve_for(prop, type=kind, lower=0, upper=item.cap if use_cap else None)
            if capacity is not None:
                problem.satisfy(sum(item.weight * prop) <= capacity)
            if per_group:
                problem.satisfy(sum(prop).per(group).where(item.grp == group.name) <= group.lim)
            if per_item is not None:
                problem.satisfy(prop <= per_item)
            (problem.maximize if maximize else problem.minimize)(sum(item.value * prop))
            problem.solve()
            info = problem.solve_info()
            status, best = scipy_answer(items, limits, kind, use_cap, capacity, per_group, per_item, maximize)
            context = (kind, use_cap, capacity, per_group, per_item, maximize, items, limits)
            if status == "UNBOUNDED":
                assert info.termination_status in ("UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED"), context
                continue
            assert info.termination_status == status, context
            if status != "OPTIMAL":
                continue
            assert info.objective_value == pytest.approx(best, abs=1e-6), context
            col = "n" if kind != "cont" else "qty"
            got = {sku: (v, w, val, cap, grp) for sku, v, w, val, cap, grp in m.con.execute(
                f"SELECT sku, {col}, weight, value, cap, grp FROM item").fetchall()}
            assert sum_of(got, lambda r: r[2] * r[0]) == pytest.approx(best, abs=1e-6), context
            for v, w, val, cap, grp in got.values():
                assert v >= -1e-9 and (not use_cap or cap is None or v <= cap + 1e-9), context
                assert kind == "cont" or v == int(v), context
                assert kind != "bin" or v in (0, 1), context
                assert per_item is None or v <= per_item + 1e-9, context
            if capacity is not None:
                assert sum_of(got, lambda r: r[1] * r[0]) <= capacity + 1e-6, context
            if per_group:
                for g, lim in limits.items():
                    assert sum_of({k: r for k, r in got.items() if r[4] == g}, lambda r: r[0]) <= lim + 1e-6
    finally:
        m.close()


def sum_of(rows, term):
    return float(np.sum([term(r) for r in rows.values()]))
