"""Problems solved end to end by the engine: grounding over the data, HiGHS, the rows back.

Each case states a small model on the DSL and checks the optimum against the same model built
by hand and handed to HiGHS through scipy (the oracle), and the values written back against
hand-written SQL over the fixture."""

import builtins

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
from prescriptive_models import facility_concepts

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



@pytest.mark.parametrize("shuffled", [False, True])
@pytest.mark.parametrize("sources, sinks", [(1, 1), (7, 9), (20, 31)])
def test_transportation_grids_of_many_routes(model, transport, sources, sinks, shuffled):
    """Every route's flow column found by its key, for key counts around and past the lookup's
    growth steps, with the routes stored in key order or not: the optimum, the limits and the
    written-back values all agree."""
    Source, Sink, Route = transport
    con = model.con
    con.execute("DELETE FROM route")
    con.execute("DELETE FROM source")
    con.execute("DELETE FROM sink")
    rng = np.random.default_rng(sources * 100 + sinks)
    demand = rng.uniform(1, 5, sinks).round(2)
    supply = (np.full(sources, demand.sum() * 1.3 / sources)).round(2)
    cost = rng.uniform(1, 9, (sources, sinks)).round(2)
    con.executemany("INSERT INTO source VALUES (?, ?)", [("s" + str(i), float(v)) for i, v in enumerate(supply)])
    con.executemany("INSERT INTO sink VALUES (?, ?)", [("d" + str(j), float(v)) for j, v in enumerate(demand)])
    routes = [(i * sinks + j, "s" + str(i), "d" + str(j), float(cost[i, j]))
              for i in range(sources) for j in range(sinks)]
    stored = [routes[k] for k in rng.permutation(len(routes))] if shuffled else routes
    con.executemany("INSERT INTO route (id, src_id, dst_id, cost) VALUES (?, ?, ?, ?)", stored)
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0)
    problem.satisfy(sum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply)
    problem.satisfy(sum(Route.flow).per(Sink).where(Route.dst == Sink) >= Sink.demand)
    problem.minimize(sum(Route.cost * Route.flow))
    problem.solve()
    rows = [([1.0 if r[1] == "s" + str(i) else 0.0 for r in routes], -np.inf, supply[i]) for i in range(sources)]
    rows += [([1.0 if r[2] == "d" + str(j) else 0.0 for r in routes], demand[j], np.inf) for j in range(sinks)]
    expected = _oracle([r[3] for r in routes], rows)
    assert problem.solve_info().objective_value == pytest.approx(expected)
    assert con.execute("SELECT count(flow), sum(cost * flow) FROM route").fetchone() == (
        len(routes), pytest.approx(expected))
    shipped = dict(con.execute("SELECT src_id, sum(flow) FROM route GROUP BY src_id").fetchall())
    assert all(shipped["s" + str(i)] <= supply[i] + 1e-6 for i in range(sources))
    received = dict(con.execute("SELECT dst_id, sum(flow) FROM route GROUP BY dst_id").fetchall())
    assert all(received["d" + str(j)] >= demand[j] - 1e-6 for j in range(sinks))


# -- small shops: one concept of items --------------------------------------------------------

ITEMS = [
    # sku, weight, value, cap, grp
    ("a", 3.0, 4.0, 2.0, "g"),
    ("b", 4.0, 5.0, 4.0, "g"),
    ("c", 2.0, 3.0, None, "h"),
    ("d_1", 5.0, 8.0, 6.0, "h"),
]


@pytest.fixture
def shop(model):
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.weight = model.Property(f"{Item} has {Float:weight}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.grp = model.Property(f"{Item} has {String:grp}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.pick = model.Property(f"{Item} has {Integer:pick}")
    model.con.executemany(
        "INSERT INTO item (sku, weight, value, cap, grp) VALUES (?, ?, ?, ?, ?)", [list(r) for r in ITEMS]
    )
    return Item


def _column(model, sql):
    return dict(model.con.execute(sql).fetchall())


def test_the_worked_example_minimises_to_zero_and_maximises_to_the_caps(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0)
    problem.satisfy(shop.qty <= 10)
    problem.minimize(sum(shop.qty))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(0.0)
    assert _column(model, "SELECT sku, qty FROM item") == {r[0]: 0.0 for r in ITEMS}

    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0)
    problem.satisfy(shop.qty <= 10)
    problem.maximize(sum(shop.qty))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(10.0 * len(ITEMS))
    # one unkeyed instance per item, keyed by the item
    assert sorted(r[0] for r in model.con.execute("SELECT id FROM constraint_1").fetchall()) == sorted(
        r[0] for r in ITEMS
    )


def test_knapsack_mip_matches_highs_on_the_same_model(model, shop):
    capacity = 9.0
    problem = Problem(model)
    problem.solve_for(shop.pick, type="bin")
    problem.satisfy(sum(shop.weight * shop.pick) <= capacity)
    problem.maximize(sum(shop.value * shop.pick))
    problem.solve()
    expected = _oracle(
        [r[2] for r in ITEMS], [([r[1] for r in ITEMS], -np.inf, capacity)],
        bounds=[(0, 1)] * len(ITEMS), integrality=[1] * len(ITEMS), maximize=True,
    )
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(expected)
    weight, value = model.con.execute("SELECT sum(weight * pick), sum(value * pick) FROM item").fetchone()
    assert weight <= capacity and value == pytest.approx(expected)
    assert set(_column(model, "SELECT sku, pick FROM item").values()) <= {0, 1}


@pytest.mark.parametrize(
    "lower, upper, sense, expected",
    [
        # bounds per row; a NULL cap (item c) is no upper bound, so it is bounded by the constraint
        (0, "cap", "max", {"a": 2.0, "b": 4.0, "c": 10.0, "d_1": 6.0}),
        # an expression bound per row
        ("half_weight", None, "min", {"a": 1.5, "b": 2.0, "c": 1.0, "d_1": 2.5}),
        (1, 1, "min", {"a": 1.0, "b": 1.0, "c": 1.0, "d_1": 1.0}),
    ],
)
def test_bounds_per_row(model, shop, lower, upper, sense, expected):
    def bound(spec):
        return {"cap": shop.cap, "half_weight": shop.weight / 2}.get(spec, spec)

    problem = Problem(model)
    problem.solve_for(shop.qty, lower=bound(lower), upper=bound(upper))
    problem.satisfy(shop.qty <= 10)
    (problem.maximize if sense == "max" else problem.minimize)(sum(shop.qty))
    problem.solve()
    assert _column(model, "SELECT sku, qty FROM item") == pytest.approx(expected)


def test_a_variable_filter_leaves_other_rows_without_variables(model, shop):
    problem = Problem(model)
    variable = problem.solve_for(shop.qty, lower=0, upper=shop.weight, where=[shop.grp == "g"])
    # the per-item constraint has no instance for rows without a variable
    problem.satisfy(shop.qty <= 3)
    problem.maximize(sum(shop.qty))
    problem.solve()
    assert variable.solved_values == {"a": 3.0, "b": 3.0}
    assert problem.solve_info().objective_value == pytest.approx(6.0)
    assert _column(model, "SELECT sku, qty FROM item WHERE grp = 'h'") == {"c": None, "d_1": None}
    assert sorted(r[0] for r in model.con.execute("SELECT id FROM constraint_1").fetchall()) == ["a", "b"]


def test_an_objective_without_sum_is_summed_over_its_bindings(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=1, upper=2)
    problem.minimize(shop.value * shop.qty + 1)
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(builtins.sum(r[2] for r in ITEMS) + len(ITEMS))


def test_aggregate_filters_and_per_group_the_rows(model, shop):
    Group = model.Concept("Group", identify_by={"name": String})
    Group.limit = model.Property(f"{Group} has {Float:limit}")
    model.con.execute("INSERT INTO \"group\" VALUES ('g', 5), ('h', 7)")
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=10)
    problem.satisfy(sum(shop.qty).per(Group).where(shop.grp == Group.name) <= Group.limit, keyed_by={"group": String})
    problem.maximize(sum(shop.value * shop.qty))
    problem.solve()
    totals = _column(model, "SELECT grp, sum(qty) FROM item GROUP BY grp")
    assert totals == pytest.approx({"g": 5.0, "h": 7.0})
    # all of a group's limit goes to its most valuable item per unit
    assert _column(model, "SELECT sku, qty FROM item WHERE qty > 0") == pytest.approx({"b": 5.0, "d_1": 7.0})
    assert sorted(r[0] for r in model.con.execute("SELECT \"group\" FROM constraint_1").fetchall()) == ["g", "h"]


# -- assignment ---------------------------------------------------------------------------------

COSTS = {("w1", "t1"): 4.0, ("w1", "t2"): 1.0, ("w1", "t3"): 3.0,
         ("w2", "t1"): 2.0, ("w2", "t2"): 0.0, ("w2", "t3"): 5.0,
         ("w3", "t1"): 3.0, ("w3", "t2"): 2.0, ("w3", "t3"): 2.0}


@pytest.fixture
def assignment(model):
    Worker = model.Concept("Worker", identify_by={"name": String})
    Task = model.Concept("Task", identify_by={"name": String})
    Assign = model.Concept("Assign", identify_by={"worker": Worker, "task": Task})
    Assign.cost = model.Property(f"{Assign} has {Float:cost}")
    Assign.x = model.Property(f"{Assign} has {Integer:x}")
    con = model.con
    con.executemany("INSERT INTO worker VALUES (?)", [["w1"], ["w2"], ["w3"]])
    con.executemany("INSERT INTO task VALUES (?)", [["t1"], ["t2"], ["t3"]])
    columns = [r[0] for r in con.execute("DESCRIBE assign").fetchall()]
    return Worker, Task, Assign, columns


def test_assignment_over_a_composite_identity(model, assignment):
    Worker, Task, Assign, columns = assignment
    worker_col = next(c for c in columns if c.startswith("worker"))
    task_col = next(c for c in columns if c.startswith("task"))
    model.con.executemany(
        f'INSERT INTO assign ("{worker_col}", "{task_col}", cost) VALUES (?, ?, ?)',
        [[w, t, c] for (w, t), c in COSTS.items()],
    )
    problem = Problem(model)
    variable = problem.solve_for(Assign.x, type="bin")
    problem.satisfy(sum(Assign.x).per(Worker).where(Assign.worker == Worker) == 1)
    problem.satisfy(sum(Assign.x).per(Task).where(Assign.task == Task) == 1)
    problem.minimize(sum(Assign.cost * Assign.x))
    problem.solve()
    pairs = list(COSTS)
    rows = [([1.0 if p[0] == w else 0.0 for p in pairs], 1, 1) for w in ("w1", "w2", "w3")]
    rows += [([1.0 if p[1] == t else 0.0 for p in pairs], 1, 1) for t in ("t1", "t2", "t3")]
    expected = _oracle([COSTS[p] for p in pairs], rows, bounds=[(0, 1)] * 9, integrality=[1] * 9)
    assert problem.solve_info().objective_value == pytest.approx(expected)
    # keys are in the composite form; the write-back joined on it
    assert len(variable.solved_values) == 9 and all("_" in key for key in variable.solved_values)
    chosen = model.con.execute(
        f'SELECT "{worker_col}", "{task_col}" FROM assign WHERE x = 1 ORDER BY 1'
    ).fetchall()
    assert len(chosen) == 3 and len({t for _w, t in chosen}) == 3
    assert builtins.sum(COSTS[c] for c in chosen) == pytest.approx(expected)


# -- infeasible models and their conflict -------------------------------------------------------


@pytest.mark.parametrize("conflict", [True, False])
def test_an_infeasible_model_reports_its_conflict(model, shop, conflict):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0)
    problem.satisfy(shop.qty <= 1, name="small")
    problem.satisfy(sum(shop.qty) >= 100, name="large")
    problem.satisfy(shop.qty >= 0, name="harmless")
    problem.minimize(sum(shop.qty))
    problem.solve(conflict=conflict)
    info = problem.solve_info()
    assert info.termination_status == "INFEASIBLE"
    assert info.objective_value is None
    assert info.conflict_status == ("CONFLICT_FOUND" if conflict else "NO_CONFLICT_EXISTS")
    flagged = {
        name: _column(model, f"SELECT id, in_conflict FROM {name}") for name in ("small", "large", "harmless")
    }
    if conflict:
        assert set(flagged["small"].values()) == {1} and list(flagged["large"].values()) == [1]
        assert set(flagged["harmless"].values()) == {None}
    else:
        assert all(v is None for rows in flagged.values() for v in rows.values())
    assert _column(model, "SELECT sku, qty FROM item") == {r[0]: None for r in ITEMS}


# -- several solutions, and reading them in queries ---------------------------------------------


def test_several_solutions_are_kept_and_read_back_through_queries(model, shop):
    problem = Problem(model)
    variable = problem.solve_for(shop.pick, type="bin")
    problem.satisfy(sum(shop.pick) == 1)
    problem.minimize(sum(shop.weight * shop.pick))
    problem.solve(solution_limit=3)
    info = problem.solve_info()
    assert info.num_points == 3
    # solution 0 is the lightest single item; the later ones are the next lightest
    assert variable.solved_values == {"a": 0.0, "b": 0.0, "c": 1.0, "d_1": 0.0}
    by_solution = model.con.execute(
        f"SELECT sol_index, key_id FROM {variable.temp_table_name} WHERE val > 0.5 ORDER BY sol_index"
    ).fetchall()
    assert by_solution == [(0, "c"), (1, "a"), (2, "b")]
    value = Float.ref()
    for sol_index, sku in by_solution:
        frame = (
            model.select(shop.sku, value)
            .where(variable.values(sol_index, value), getattr(variable, "item") == shop, value > 0.5)
            .to_df()
        )
        assert list(frame.iloc[:, 0]) == [sku]


def test_a_time_limit_reaches_the_solver(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.pick, type="bin")
    problem.satisfy(sum(shop.weight * shop.pick) <= 9)
    problem.maximize(sum(shop.value * shop.pick))
    problem.solve(time_limit_sec=30)
    assert problem.solve_info().termination_status == "OPTIMAL"


# -- markers ------------------------------------------------------------------------------------


def test_implication_switches_a_bound_on_and_off(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.pick, type="bin")
    problem.solve_for(shop.qty, lower=0, upper=10)
    # an item not picked ships nothing; picking costs 6, each unit brings its value
    problem.satisfy(implies(shop.pick == 0, shop.qty <= 0))
    problem.maximize(sum(shop.value * shop.qty - 6 * shop.pick))
    problem.solve()
    rows = model.con.execute("SELECT sku, pick, qty FROM item ORDER BY sku").fetchall()
    for sku, pick, qty in rows:
        assert pick == 1 and qty == pytest.approx(10.0), sku
    # with the implication the other way round nothing may be shipped by a picked item
    problem = Problem(model)
    problem.solve_for(shop.pick, type="bin")
    problem.solve_for(shop.qty, lower=0, upper=10)
    problem.satisfy(implies(shop.pick == 1, shop.qty <= 0))
    problem.satisfy(sum(shop.pick) >= 2)
    problem.maximize(sum(shop.value * shop.qty))
    problem.solve()
    rows = model.con.execute("SELECT sku, pick, qty FROM item ORDER BY value").fetchall()
    assert [(p, q) for _s, p, q in rows] == [(1, 0.0), (1, 0.0), (0, 10.0), (0, 10.0)]


def test_all_different_gives_each_item_its_own_slot(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.pick, type="int", lower=1, upper=len(ITEMS))
    problem.satisfy(all_different(shop.pick))
    # the heaviest item takes slot 1, the next slot 2, ...
    problem.minimize(sum(shop.weight * shop.pick))
    problem.solve()
    slots = _column(model, "SELECT sku, pick FROM item")
    by_weight = [r[0] for r in sorted(ITEMS, key=lambda r: -r[1])]
    assert [slots[s] for s in by_weight] == [1, 2, 3, 4]


def test_all_different_per_group(model, shop):
    Group = model.Concept("Group", identify_by={"name": String})
    model.con.execute("INSERT INTO \"group\" VALUES ('g'), ('h')")
    problem = Problem(model)
    problem.solve_for(shop.pick, type="int", lower=1, upper=2)
    problem.satisfy(all_different(shop.pick).per(Group).where(shop.grp == Group.name))
    problem.minimize(sum(shop.weight * shop.pick))
    problem.solve()
    assert _column(model, "SELECT sku, pick FROM item") == {"a": 2, "b": 1, "c": 2, "d_1": 1}


@pytest.mark.parametrize("marker, nonzero", [(special_ordered_set_type_1, 1), (special_ordered_set_type_2, 2)])
def test_special_ordered_sets(model, shop, marker, nonzero):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=1)
    problem.satisfy(marker(shop.qty))
    problem.maximize(sum(shop.value * shop.qty))
    problem.solve()
    values = _column(model, "SELECT sku, qty FROM item")
    picked = sorted(s for s, v in values.items() if v > 1e-9)
    assert len(picked) == nonzero
    if nonzero == 1:
        assert picked == ["d_1"]
    else:
        # two neighbours in key order: c then d_1 are the best adjacent pair
        assert picked == ["c", "d_1"]


# -- refusals -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "state, message",
    [
        (lambda p, i: p.satisfy(i.qty * i.pick <= 3), "product of two decision expressions"),
        (lambda p, i: p.minimize(_aggregate("min", i.qty)), "only sum can be used"),
        (lambda p, i: p.satisfy(sum(i.qty).per(i.weight * 2) <= 3), "group by a concept or a property of one"),
        (lambda p, i: p.satisfy(i.qty <= i.cap), "reads Item.cap, which is NULL in the problem's data for the Item whose key is 'c'"),
        (lambda p, i: p.satisfy(i.qty <= i.grp), "reading the problem's data failed"),
    ],
)
def test_refusals_name_the_reason(model, shop, state, message):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=5)
    problem.solve_for(shop.pick, type="bin")
    state(problem, shop)
    with pytest.raises(Exception, match=message):
        problem.solve()



# qty is held at its item's weight by its bounds, so each objective has one value by hand.
_W = {r[0]: r[1] for r in ITEMS}
_V = {r[0]: r[2] for r in ITEMS}


@pytest.mark.parametrize(
    "term, expected",
    [
        (lambda i: i.qty, builtins.sum(_W.values())),
        (lambda i: i.value * i.qty, builtins.sum(_V[k] * _W[k] for k in _W)),
        (lambda i: i.qty * i.value, builtins.sum(_V[k] * _W[k] for k in _W)),
        (lambda i: 2 * i.qty, 2 * builtins.sum(_W.values())),
        (lambda i: i.qty * i.value * i.value, builtins.sum(_V[k] ** 2 * _W[k] for k in _W)),
        (lambda i: i.value * i.qty + i.value, builtins.sum(_V[k] * _W[k] + _V[k] for k in _W)),
        (lambda i: i.qty * -1.5, -1.5 * builtins.sum(_W.values())),
    ],
)
def test_the_shapes_of_a_summed_term(model, shop, term, expected):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=shop.weight, upper=shop.weight)
    problem.minimize(sum(term(shop)))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(expected)


def test_a_null_factor_of_a_summed_term_is_refused(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=5)
    problem.minimize(sum(shop.cap * shop.qty))
    with pytest.raises(ValueError, match="a sum of the objective reads Item.cap, which is NULL in the problem's data"):
        problem.solve()


def _aggregate(name, arg):
    import morvik_duckdb

    return getattr(morvik_duckdb, name)(arg)


@pytest.mark.parametrize(
    "args, message",
    [
        (("[18,,,[19,,,][20,,,][21,,,][12,,,]]", False, 0), "solution_limit must be at least 1"),
        (("[18,,,[19,,,]", False, 1), "malformed"),
        ((None, False, 1), "must not be NULL"),
        (("[18,,,[19,,,[6,V,cont,[5,,0][5,,NULL][0,Nope,Concept][1,q,Nope]]][20,,,][21,,,][12,,,]]", False, 1),
         "'Nope' is not registered"),
    ],
)
def test_direct_calls_are_refused_with_a_message(model, args, message):
    with pytest.raises(Exception, match=message):
        model.con.execute("SELECT * FROM vesk_solve_prescriptive(?, ?, ?)", list(args)).fetchall()


def test_a_time_limit_must_be_positive(model):
    empty = "[18,,,[19,,,][20,,,][21,,,][12,,,]]"
    sql = "SELECT element_type, status FROM vesk_solve_prescriptive(?, ?, ?, time_limit_sec => ?)"
    with pytest.raises(Exception, match="time_limit_sec must be a positive"):
        model.con.execute(sql, [empty, False, 1, 0.0]).fetchall()
    rows = model.con.execute(sql, [empty, False, 1, 1.5]).fetchall()
    assert rows == [("status", "OPTIMAL"), ("mip_gap", "OPTIMAL"), ("solve_time", "OPTIMAL")]


def test_filter_constants_are_bound_not_spliced(model, shop):
    problem = Problem(model)
    variable = problem.solve_for(shop.qty, lower=0, upper=1, where=[shop.grp == "g' OR '1'='1"])
    problem.maximize(sum(shop.qty))
    with pytest.raises(ValueError, match="0 variable instances"):
        problem.solve()
    variable.where = [shop.grp == "it's"]
    model.con.execute("UPDATE item SET grp = 'it''s' WHERE sku = 'a'")
    problem.solve()
    assert variable.solved_values == {"a": 1.0}


def test_weighted_binary_variables_solve_over_the_bridge_rows(model):
    from morvik_duckdb.dsl.relationship import JoinTable

    Plant = model.Concept("Plant", identify_by={"pid": String})
    Market = model.Concept("Market", identify_by={"mid": String})
    Plant.ship = model.Property(
        f"{Plant} to {Market} has {Float:ship}", mapped_to=JoinTable("plant_ship", "plant_id", "market_id")
    )
    model.con.execute("INSERT INTO plant VALUES ('p1'), ('p2')")
    model.con.execute("INSERT INTO market VALUES ('m1'), ('m2')")
    problem = Problem(model)
    variable = problem.solve_for(Plant.ship(Market, 0.0), lower=0, upper=10)
    domain = variable.base_concept
    problem.satisfy(sum(domain.value) <= 25)
    problem.maximize(sum(domain.value))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(25.0)
    assert set(variable.solved_values) == {"p1_m1", "p1_m2", "p2_m1", "p2_m2"}
    shipped = model.con.execute("SELECT sum(ship), max(ship) FROM plant_ship").fetchone()
    assert shipped[0] == pytest.approx(25.0) and shipped[1] <= 10.0


def test_grounding_reads_committed_data_only(model, shop):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=1)
    problem.maximize(sum(shop.qty))
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO item (sku) VALUES ('uncommitted')")
    rows = model.con.execute(
        "SELECT key FROM vesk_solve_prescriptive(?, ?, ?) WHERE element_type = 'variable'",
        [_problem_text(problem), False, 1],
    ).fetchall()
    model.con.execute("ROLLBACK")
    assert sorted(r[0] for r in rows) == sorted(r[0] for r in ITEMS)


def _problem_text(problem):
    from morvik_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem

    return serialize_prescriptive_problem(problem)


WORKED_TEXT = (
    "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]]"
    "[20,,,[6,Constraint_1,,[2,%3C%3D,,[1,qty,item][5,,10]][12,,,]]]"
    "[21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]"
)


def test_the_result_rows_of_a_problem_text(model, shop):
    rows = model.con.execute(
        "SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
        "FROM vesk_solve_prescriptive(?, ?, ?)",
        [WORKED_TEXT, False, 1],
    ).fetchall()
    assert {r[5] for r in rows} == {"OPTIMAL"}
    head = {r[0]: r for r in rows[:3]}
    assert head["status"][3] == pytest.approx(40.0) and head["status"][4] == 0
    assert head["mip_gap"][3] == pytest.approx(0.0) and head["solve_time"][3] >= 0
    variables = [r for r in rows if r[0] == "variable"]
    assert [(r[1], r[2], r[3], r[8]) for r in variables] == [("Variable_1", r[0], 10.0, 0) for r in ITEMS]
    assert all(r[6] is not None and r[7] for r in variables)
    constraints = [r for r in rows if r[0] == "constraint"]
    assert [(r[1], r[2]) for r in constraints] == [("Constraint_1", r[0]) for r in ITEMS]
    # an LP reports the duals: each cap holds one unit of the objective
    assert [r[3] for r in constraints] == pytest.approx([1.0] * len(ITEMS))


@pytest.mark.parametrize("option", ["time_limit_sec", "time_limit"])
def test_a_time_limit_stops_a_hard_model(model, option):
    rng = np.random.default_rng(3)
    Facility, Customer, Link = facility_concepts(model)
    facilities, customers = 30, 120
    con = model.con
    con.execute(f"INSERT INTO facility (name, fixed) SELECT i, 50 + (i * 37) % 100 FROM range({facilities}) t(i)")
    con.execute(f"INSERT INTO customer SELECT i FROM range({customers}) t(i)")
    costs = rng.uniform(1, 30, facilities * customers).tolist()
    con.execute(
        "INSERT INTO link (id, fac_id, cust_id, cost) SELECT i, CAST(i // ? AS VARCHAR), CAST(i % ? AS VARCHAR), "
        "list_extract(?, i + 1) FROM range(?) t(i)",
        [customers, customers, costs, facilities * customers],
    )
    problem = Problem(model)
    problem.solve_for(Facility.open, type="bin")
    problem.solve_for(Link.share, lower=0, upper=1)
    problem.satisfy(sum(Link.share).per(Customer).where(Link.cust == Customer) == 1)
    problem.satisfy(Link.share <= Link.fac.open)
    problem.minimize(sum(Facility.fixed * Facility.open) + sum(Link.cost * Link.share))
    problem.solve(**{option: 0.01})
    info = problem.solve_info()
    assert info.termination_status == "TIME_LIMIT"
    # solved exactly when an incumbent came back
    solved = bool(problem.variables[0].solved_values)
    assert (info.objective_value is not None) == solved


# -- links written as calls, paths through bridge tables, groups by a value --------------------

CAPS = {"s1": 5.0, "s2": 7.0, "s3": 2.0}
ROUTE_IDS = [1, 2, 3, 4]
FK_LINKS = {1: "s1", 2: "s1", 3: "s2", 4: "s3"}
BRIDGE_LINKS = [(1, "s1"), (2, "s1"), (2, "s2"), (3, "s3"), (3, "s2"), (4, "s3")]


@pytest.fixture(params=[True, False], ids=["keyed", "no-key"])
def supply(model, request):
    """Suppliers with a capacity, and routes linked to one supplier by a foreign key (`supplier`)
    and to several through a bridge table (`served_by`); tables with or without primary keys."""
    key = " PRIMARY KEY" if request.param else ""
    model.con.execute(f"CREATE TABLE supplier (name VARCHAR{key}, cap DOUBLE)")
    model.con.execute(f"CREATE TABLE route (id INTEGER{key}, supplier_id VARCHAR, flow DOUBLE)")
    model.con.executemany("INSERT INTO supplier VALUES (?, ?)", list(CAPS.items()))
    model.con.executemany("INSERT INTO route (id, supplier_id) VALUES (?, ?)", list(FK_LINKS.items()))
    Supplier = model.Concept("Supplier", table_name="supplier", identify_by={"name": String})
    Supplier.cap = model.Property(f"{Supplier} has {Float:cap}")
    Route = model.Concept("Route", table_name="route", identify_by={"id": Integer})
    Route.supplier = model.Property(f"{Route} has {Supplier:supplier}")
    Route.served_by = model.Relationship(f"{Route} is served by {Supplier:served_by}")
    Route.flow = model.Property(f"{Route} has {Float:flow}")
    model.con.executemany("INSERT INTO rel_route_served_by_supplier VALUES (?, ?)", BRIDGE_LINKS)
    return Supplier, Route


def _max_flow_oracle(links, per_supplier):
    """max sum(flow), 0 <= flow <= 100, under the capacity rows the links give."""
    rows = []
    if per_supplier:  # sum of the flows of a supplier's routes <= its cap
        for s, cap in CAPS.items():
            rows.append(([1.0 if (r, s) in links else 0.0 for r in ROUTE_IDS], -np.inf, cap))
    else:  # each route's flow <= the cap of every supplier it is linked to
        for r, s in sorted(links):
            rows.append(([1.0 if x == r else 0.0 for x in ROUTE_IDS], -np.inf, CAPS[s]))
    return _oracle([1.0] * len(ROUTE_IDS), rows, bounds=[(0, 100)] * len(ROUTE_IDS), maximize=True)


@pytest.mark.parametrize(
    "condition, links",
    [
        (lambda R, S: R.supplier(S), set(FK_LINKS.items())),
        (lambda R, S: R.supplier == S, set(FK_LINKS.items())),
        (lambda R, S: R.served_by(S), set(BRIDGE_LINKS)),
    ],
    ids=["call-fk", "equals-fk", "call-bridge"],
)
def test_a_link_as_a_filter_of_a_sum(model, supply, condition, links):
    Supplier, Route = supply
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0, upper=100)
    problem.satisfy(sum(Route.flow).per(Supplier).where(condition(Route, Supplier)) <= Supplier.cap, name="cap")
    problem.maximize(sum(Route.flow))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_max_flow_oracle(links, True))
    flows = _column(model, "SELECT id, flow FROM route")
    for s, cap in CAPS.items():
        assert builtins.sum(flows[r] for r in ROUTE_IDS if (r, s) in links) <= cap + 1e-9
    assert sorted(r[0] for r in model.con.execute("SELECT id FROM cap").fetchall()) == sorted(CAPS)


@pytest.mark.parametrize(
    "path, links",
    [(lambda R: R.supplier, set(FK_LINKS.items())), (lambda R: R.served_by, set(BRIDGE_LINKS))],
    ids=["fk", "bridge"],
)
def test_a_path_to_the_linked_entities(model, supply, path, links):
    Supplier, Route = supply
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0, upper=100)
    problem.satisfy(Route.flow <= path(Route).cap, name="cap")
    problem.maximize(sum(Route.flow))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_max_flow_oracle(links, False))
    flows = _column(model, "SELECT id, flow FROM route")
    assert flows == pytest.approx({r: min(CAPS[s] for x, s in links if x == r) for r in ROUTE_IDS})
    # one instance per link: a route with two suppliers has two
    assert model.con.execute("SELECT count(*) FROM cap").fetchone()[0] == len(links)


def test_a_sum_grouped_by_a_value(model, shop):
    model.con.execute("UPDATE item SET grp = NULL WHERE sku = 'c'")
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=10)
    problem.satisfy(sum(shop.qty).per(shop.grp) <= 3, name="per_grp", keyed_by={"grp": String})
    problem.maximize(sum(shop.value * shop.qty))
    problem.solve()
    # brute force: each group's 3 units go to its most valuable item; an item without a group is
    # held only by its bound
    groups = {}
    for sku, _, value, _, grp in ITEMS:
        if sku != "c":
            groups.setdefault(grp, []).append(value)
    expected = builtins.sum(3 * max(values) for values in groups.values()) + 10 * _V["c"]
    assert problem.solve_info().objective_value == pytest.approx(expected)
    assert _column(model, "SELECT grp, sum(qty) FROM item WHERE grp IS NOT NULL GROUP BY grp") == pytest.approx(
        {"g": 3.0, "h": 3.0})
    assert sorted(r[0] for r in model.con.execute("SELECT grp FROM per_grp").fetchall()) == ["g", "h"]
    # the same groups spelled with a concept of groups give the same optimum
    Group = model.Concept("Group", identify_by={"name": String})
    model.con.execute("INSERT INTO \"group\" VALUES ('g'), ('h')")
    spelled = Problem(model)
    spelled.solve_for(shop.qty, lower=0, upper=10)
    spelled.satisfy(sum(shop.qty).per(Group).where(shop.grp == Group.name) <= 3)
    spelled.maximize(sum(shop.value * shop.qty))
    spelled.solve()
    assert spelled.solve_info().objective_value == pytest.approx(expected)
