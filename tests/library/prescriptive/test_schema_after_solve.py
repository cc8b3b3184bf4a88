"""A declaration made after a solve is seen by the next solve and the next query.

The first solve brings the engine's catalog up to the model; each case then changes the model's
schema in one of the ways a model can (a concept, a property, a relationship, a union, a
requirement, a rule, a model rebuilt from its packed declarations) and solves again, against
scipy solving the same transportation matrix.
"""

import numpy as np
import pytest
from scipy.optimize import linprog

from morvik_duckdb import Float, Integer, Model, String, count, sum
from morvik_duckdb.dsl.concept_union import concept_union
from morvik_duckdb.nlq.declarations import pack_declarations, rebuild_from_declarations
from morvik_duckdb.reasoners.prescriptive import Problem

from prescriptive_models import transport_concepts

SUPPLY = {"s0": 6.0, "s1": 5.0}
DEMAND = {"c0": 4.0, "c1": 3.5, "c2": 2.0}
ROUTES = [  # id, supplier, customer, cost, capacity
    (0, "s0", "c0", 2.0, 3.0), (1, "s0", "c1", 4.0, 9.0), (2, "s0", "c2", 1.0, 9.0),
    (3, "s1", "c0", 3.0, 9.0), (4, "s1", "c1", 1.5, 2.0), (5, "s1", "c2", 2.5, 9.0),
]


def _oracle(cost_factor=1.0, capacity=False):
    """The optimum scipy finds for the same matrix: supply rows, demand rows, flows at least 0."""
    cost = [cost_factor * r[3] for r in ROUTES]
    suppliers, customers = list(SUPPLY), list(DEMAND)
    rows = [[1.0 if r[1] == s else 0.0 for r in ROUTES] for s in suppliers]
    rows += [[-1.0 if r[2] == c else 0.0 for r in ROUTES] for c in customers]
    bounds = [(0, r[4] if capacity else None) for r in ROUTES]
    rhs = [SUPPLY[s] for s in suppliers] + [-DEMAND[c] for c in customers]
    result = linprog(cost, A_ub=np.array(rows), b_ub=np.array(rhs), bounds=bounds, method="highs")
    assert result.status == 0
    return result.fun


def _transport():
    m = Model()
    S, C, R = transport_concepts(m)
    m.con.executemany("INSERT INTO supplier (name, supply) VALUES (?, ?)", list(SUPPLY.items()))
    m.con.executemany("INSERT INTO customer (name, demand) VALUES (?, ?)", list(DEMAND.items()))
    m.con.executemany("INSERT INTO route (id, supplier_id, customer_id, cost) VALUES (?, ?, ?, ?)",
                      [r[:4] for r in ROUTES])
    return m, S, C, R


def _solve(m, S, C, R, cost=None, extra=()):
    p = Problem(m)
    p.solve_for(R.flow, lower=0)
    p.satisfy(sum(R.flow).per(S).where(R.supplier == S) <= S.supply)
    p.satisfy(sum(R.flow).per(C).where(R.customer == C) >= C.demand)
    for condition in extra:
        p.satisfy(condition)
    p.minimize(sum((R.cost if cost is None else cost) * R.flow))
    p.solve()
    assert p.termination_status() == "OPTIMAL"
    return p.solve_info().objective_value


def _new_concept(m, S, C, R):
    Depot = m.Concept("Depot", identify_by={"code": String})
    Depot.size = m.Property(f"{Depot} has {Integer:size}")
    m.con.execute("INSERT INTO depot VALUES ('d1', 3), ('d2', NULL)")
    d = Depot.ref()
    frame = m.select(d.code, d.size).to_df()
    assert sorted(frame["code"]) == ["d1", "d2"] and sorted(frame["size"].dropna()) == [3]
    return {}


def _new_property(m, S, C, R):
    R.capacity = m.Property(f"{R} has {Float:capacity}")
    m.con.executemany("UPDATE route SET capacity = ? WHERE id = ?", [(r[4], r[0]) for r in ROUTES])
    r = R.ref()
    frame = m.where(r.capacity < 5).select(r.id).to_df()
    assert sorted(frame["id"]) == [0, 4]
    return {"extra": [R.flow <= R.capacity], "capacity": True}


def _new_relationship(m, S, C, R):
    prefers = m.Relationship(f"{C} prefers {S:preferred}")
    c, s = C.ref(), S.ref()
    assert m.where(prefers(c, s)).select(c.name, s.name).to_df().empty
    return {}


def _new_union(m, S, C, R):
    party = concept_union(S, C, name="Party")
    x = party.ref()
    assert m.select(count(x).alias("n")).to_df()["n"].tolist() == [len(SUPPLY) + len(DEMAND)]
    return {}


def _new_requirement(m, S, C, R):
    m.require(R.cost >= 0, name="cost_not_negative")
    r = R.ref()
    assert len(m.where(r.cost >= 0).select(r.id).to_df()) == len(ROUTES)
    return {}


def _new_rule(m, S, C, R):
    R.doubled = m.Property(f"{R} has {Float:doubled}")
    m.define(R.doubled(R.cost * 2))
    assert m.con.execute("SELECT count(*) FROM route WHERE doubled = 2 * cost").fetchone() == (len(ROUTES),)
    return {"cost": R.doubled, "cost_factor": 2.0}


CHANGES = [_new_concept, _new_property, _new_relationship, _new_union, _new_requirement, _new_rule]


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__.lstrip("_") for c in CHANGES])
def test_a_declaration_after_a_solve_is_seen_by_the_next_solve_and_query(change):
    m, S, C, R = _transport()
    try:
        assert _solve(m, S, C, R) == pytest.approx(_oracle(), abs=1e-7)
        made = change(m, S, C, R)
        cost = made.get("cost")
        extra = made.get("extra", ())
        expected = _oracle(cost_factor=made.get("cost_factor", 1.0), capacity=made.get("capacity", False))
        assert _solve(m, S, C, R, cost=cost, extra=extra) == pytest.approx(expected, abs=1e-7)
        # The solved values are in the table a plain query reads.
        flows = m.con.execute("SELECT sum(cost * flow) FROM route").fetchone()[0]
        assert flows * made.get("cost_factor", 1.0) == pytest.approx(expected, abs=1e-7)
    finally:
        m.close()


def test_a_model_rebuilt_from_its_declarations_after_a_solve_solves_alike():
    m, S, C, R = _transport()
    try:
        assert _solve(m, S, C, R) == pytest.approx(_oracle(), abs=1e-7)
        rebuilt = rebuild_from_declarations(m.con.raw_connection(), pack_declarations(m))
        S2, C2, R2 = (rebuilt._concepts[name] for name in ("Supplier", "Customer", "Route"))
        r = R2.ref()
        assert len(rebuilt.where(r.cost > 0).select(r.id).to_df()) == len(ROUTES)
        assert _solve(rebuilt, S2, C2, R2) == pytest.approx(_oracle(), abs=1e-7)
        rebuilt.close()
    finally:
        m.close()
