"""Problems solved end to end by the engine: grounding over the data, HiGHS, the rows back.

Each case states a small model on the DSL and checks the optimum against the same model built
by hand and handed to HiGHS through scipy (the oracle), and the values written back against
hand-written SQL over the fixture."""

import numpy as np
import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import (
    Problem,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)

optimize = pytest.importorskip("scipy.optimize")


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


def _oracle(cost, rows=(), bounds=None, integrality=None, maximize=False):
    """The optimum of min/max cost.x subject to lo <= A.x <= hi (rows of (coefficients, lo, hi))."""
    cost = np.asarray(cost, dtype=float)
    constraints = []
    if rows:
        a = np.array([r[0] for r in rows], dtype=float)
        constraints = [optimize.LinearConstraint(a, [r[1] for r in rows], [r[2] for r in rows])]
    lower, upper = zip(*bounds) if bounds else ([0] * len(cost), [np.inf] * len(cost))
    result = optimize.milp(
        -cost if maximize else cost,
        constraints=constraints,
        bounds=optimize.Bounds(lower, upper),
        integrality=integrality,
    )
    assert result.success, result.message
    return -result.fun if maximize else result.fun


# -- transportation -----------------------------------------------------------------------------

SUPPLY = {"s1": 20.0, "s2": 30.0}
DEMAND = {"d1": 25.0, "d2": 25.0}
ROUTES = [(1, "s1", "d1", 1.0), (2, "s1", "d2", 4.0), (3, "s2", "d1", 3.0), (4, "s2", "d2", 2.0)]


@pytest.fixture
def transport(model):
    Source = model.Concept("Source", identify_by={"name": String})
    Source.supply = model.Property(f"{Source} has {Float:supply}")
    Sink = model.Concept("Sink", identify_by={"name": String})
    Sink.demand = model.Property(f"{Sink} has {Float:demand}")
    Route = model.Concept("Route", identify_by={"id": Integer})
    Route.src = model.Property(f"{Route} has {Source}")
    Route.dst = model.Property(f"{Route} has {Sink}")
    Route.cost = model.Property(f"{Route} has {Float:cost}")
    Route.flow = model.Property(f"{Route} has {Float:flow}")
    con = model.con
    con.executemany("INSERT INTO source VALUES (?, ?)", list(SUPPLY.items()))
    con.executemany("INSERT INTO sink VALUES (?, ?)", list(DEMAND.items()))
    con.executemany("INSERT INTO route (id, src_id, dst_id, cost) VALUES (?, ?, ?, ?)", ROUTES)
    return Source, Sink, Route


def _transport_oracle():
    cost = [r[3] for r in ROUTES]
    rows = [([1.0 if r[1] == s else 0.0 for r in ROUTES], -np.inf, cap) for s, cap in SUPPLY.items()]
    rows += [([1.0 if r[2] == d else 0.0 for r in ROUTES], need, np.inf) for d, need in DEMAND.items()]
    return _oracle(cost, rows)


def test_transportation_lp(model, transport):
    Source, Sink, Route = transport
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0)
    problem.satisfy(sum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply, name="supply")
    problem.satisfy(
        sum(Route.flow).per(Sink).where(Route.dst == Sink) >= Sink.demand, name="demand", keyed_by={"sink": String}
    )
    problem.minimize(sum(Route.cost * Route.flow))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_transport_oracle())
    # the values written back satisfy the model and give the optimum
    con = model.con
    total = con.execute("SELECT sum(cost * flow) FROM route").fetchone()[0]
    assert total == pytest.approx(info.objective_value)
    shipped = dict(con.execute("SELECT src_id, sum(flow) FROM route GROUP BY src_id").fetchall())
    assert all(shipped[s] <= SUPPLY[s] + 1e-9 for s in SUPPLY)
    received = dict(con.execute("SELECT dst_id, sum(flow) FROM route GROUP BY dst_id").fetchall())
    assert all(received[d] >= DEMAND[d] - 1e-9 for d in DEMAND)
    # one constraint instance per source and per sink, keyed by its concept
    assert sorted(r[0] for r in con.execute("SELECT id FROM supply").fetchall()) == ["s1", "s2"]
    duals = dict(con.execute("SELECT sink, shadow_price FROM demand").fetchall())
    assert set(duals) == {"d1", "d2"} and all(v is not None for v in duals.values())
