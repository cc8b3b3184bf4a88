"""The solve around the solver call: options, reading the rows, writing the solution back.

The solver's rows are scripted here, so each case fixes exactly what the engine reports."""

import math

import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem
from prescriptive_scripted import scripted_execute


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


class ScriptedSolver:
    """Answers the solver call with scripted rows; every other statement runs for real."""

    def __init__(self, model, monkeypatch):
        self.rows = []
        self.calls = []
        real = model.con.execute

        def execute(sql, *args):
            return scripted_execute(real, self.rows, self.calls)(sql, *args)

        monkeypatch.setattr(model.con, "execute", execute)


@pytest.fixture
def solver(model, monkeypatch):
    return ScriptedSolver(model, monkeypatch)


@pytest.fixture
def items(model):
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.cost = model.Property(f"{Item} has {Float:cost}")
    model.con.execute("INSERT INTO item (sku, cost) VALUES ('a', 1), ('b', 2), ('c', 3)")
    return Item


def _var(name, key, value, sol=0, status="OPTIMAL", reduced=None, basis=None):
    return ("variable", name, key, value, None, status, reduced, basis, sol)


def _status(objective, status="OPTIMAL", conflict=0, message=None):
    return ("status", None, message, objective, conflict, status, None, None, None)


def _rows(con, sql):
    return con.execute(sql).fetchall()


@pytest.mark.parametrize(
    "options, sql_has_limit, params",
    [
        ({}, False, [False, 1]),
        ({"solution_limit": 0}, False, [False, 1]),
        ({"solution_limit": None}, False, [False, 1]),
        ({"solution_limit": 3.9, "conflict": "yes"}, False, [True, 3]),
        ({"time_limit_sec": 5, "conflict": 0}, True, [False, 1, 5.0]),
        ({"time_limit_sec": None}, False, [False, 1]),
        ({"time_limit": 5}, True, [False, 1, 5.0]),
        ({"time_limit": None, "time_limit_sec": 0.3}, True, [False, 1, 0.3]),
        ({"sensitivity": True}, False, [False, 1]),
    ],
)
def test_options_reach_the_solver(model, items, solver, options, sql_has_limit, params):
    problem = Problem(model)
    problem.solve_for(items.qty)
    problem.solve(**options)
    sql, args = solver.calls[-1]
    assert ("time_limit_sec => ?" in sql) == sql_has_limit
    # The last parameter is the token the solve keeps its rows under.
    assert args[1:-1] == params and args[0].startswith("[18,,,") and args[-1].startswith("vesk_prescriptive_")


@pytest.mark.parametrize(
    "options, message",
    [
        ({"solution_limit": -2}, r"^solution_limit must be >= 1, got -2$"),
        ({"solution_limit": 0.5}, r"^solution_limit must be >= 1, got 0$"),
        ({"time_limit_sec": 0}, r"^time_limit_sec must be a positive number of seconds, got 0\.0$"),
        ({"time_limit_sec": math.nan}, r"got nan$"),
        ({"time_limit": -1}, r"^time_limit must be a positive number of seconds, got -1\.0$"),
    ],
)
def test_bad_options_are_refused_before_the_solver_runs(model, items, solver, options, message):
    problem = Problem(model)
    problem.solve_for(items.qty)
    with pytest.raises(ValueError, match=message):
        problem.solve(**options)
    assert solver.calls == [] and model._writing_solution is False


@pytest.mark.parametrize(
    "options, message",
    [
        ({"time_limt": 5}, r"unknown option\(s\) 'time_limt'; the options are conflict, solution_limit, "
                           r"time_limit_sec, time_limit, sensitivity$"),
        ({"timeout": 5, "threads": 2}, r"unknown option\(s\) 'timeout', 'threads'"),
        ({"time_limit": 5, "time_limit_sec": 5}, r"both time_limit and time_limit_sec"),
    ],
)
def test_unknown_options_are_refused_before_anything_runs(model, items, solver, options, message):
    problem = Problem(model)
    problem.solve_for(items.qty)
    model.require(items.cost >= 5)  # violated: the option is refused before the requirements are checked
    with pytest.raises(TypeError, match=message):
        problem.solve(**options)
    assert solver.calls == [] and model._writing_solution is False
    with pytest.raises(TypeError, match="unknown option"):
        problem.solve(Time_limit=1)


@pytest.mark.parametrize("name", ["gurobi", "HiGHS", "cbc"])
def test_solvers_other_than_highs_are_refused(model, solver, name):
    with pytest.raises(ValueError, match="^Solver '" + name + "' is not supported. VESK only supports the 'highs' solver.$"):
        Problem(model).solve(name)
    assert solver.calls == []


def test_minizinc_is_solved_by_highs(model, items, solver):
    problem = Problem(model)
    problem.solve_for(items.qty)
    problem.solve("minizinc")
    assert len(solver.calls) == 1


def test_solved_values_are_written_back(model, items, solver):
    problem = Problem(model)
    variable = problem.solve_for(items.qty, lower=0)
    problem.minimize(sum(items.qty))
    solver.rows = [
        _status(3.0),
        ("mip_gap", None, None, 0.0, None, "OPTIMAL", None, None, None),
        ("solve_time", None, None, 0.25, None, "OPTIMAL", None, None, None),
        _var("Variable_1", "a", 1.0, reduced=0.5, basis="BASIC"),
        _var("Variable_1", "b", 2.0),
        _var("Variable_1", "b", 7.0, sol=1),
        _var("Variable_1", "c", 9.0, sol=2),
    ]
    problem.solve(solution_limit=3)
    info = problem.solve_info()
    assert (info.termination_status, info.objective_value, info.num_points, info.solve_time_sec) == (
        "OPTIMAL", 3.0, 3, 0.25,
    )
    assert variable.solved_values == {"a": 1.0, "b": 2.0}
    assert _rows(model.con, "SELECT sku, CAST(qty AS DOUBLE) FROM item ORDER BY sku") == [
        ("a", 1.0), ("b", 2.0), ("c", None),
    ]
    assert sorted(_rows(model.con, "SELECT * FROM vesk_sol_variable_1")) == [
        (0, "a", 1.0), (0, "b", 2.0), (1, "b", 7.0), (2, "c", 9.0),
    ]
    assert sorted(_rows(model.con, "SELECT * FROM variable_1")) == [
        ("a", 0.5, "BASIC", "OPTIMAL"), ("b", 0.0, "NONBASIC", "OPTIMAL"),
    ]
    assert model._writing_solution is False


def test_solved_values_stay_true_to_their_solve(model, items, solver):
    # The map is read from the solution table at its first use: one held across a later solve
    # keeps its own solve's values, and one not read before the model closes is read then.
    problem = Problem(model)
    variable = problem.solve_for(items.qty)
    solver.rows = [_status(1.0), _var("Variable_1", "a", 1.0), _var("Variable_1", "b", 2.0)]
    problem.solve()
    first = variable.solved_values
    solver.rows = [_status(1.0), _var("Variable_1", "a", 5.0), _var("Variable_1", "a", 6.0)]
    problem.solve()
    second = variable.solved_values
    assert (first, second) == ({"a": 1.0, "b": 2.0}, {"a": 6.0})
    assert (len(first), list(first), dict(first.items()), bool(first)) == (2, ["a", "b"], {"a": 1.0, "b": 2.0}, True)
    solver.rows = [_status(1.0), _var("Variable_1", "c", 3.0)]
    problem.solve()
    third = variable.solved_values
    model.close()
    assert third == {"c": 3.0} and third["c"] == 3.0 and "a" not in third


def test_an_unsolved_solve_resets_the_previous_solution(model, items, solver):
    problem = Problem(model)
    variable = problem.solve_for(items.qty)
    solver.rows = [_status(1.0), _var("Variable_1", "a", 1.0)]
    problem.solve()
    solver.rows = [_status(None, status="INFEASIBLE")]
    problem.solve()
    info = problem.solve_info()
    assert (info.termination_status, info.objective_value, info.error, info.num_points) == ("INFEASIBLE", None, None, 0)
    assert variable.solved_values == {}
    assert _rows(model.con, "SELECT qty FROM item WHERE sku = 'a'") == [(None,)]
    # the variable's tables keep the last solved rows
    assert _rows(model.con, "SELECT key_id FROM vesk_sol_variable_1") == [("a",)]


@pytest.mark.parametrize(
    "rows, solved, status, error",
    [
        ([], False, "ERROR", "Solver error or model error"),
        ([_status(5.0, status="INFEASIBLE"), _var("Variable_1", "a", 1.0, status="OPTIMAL")], True, "OPTIMAL", None),
        ([_status(5.0), _var("Variable_1", "a", 1.0, status="UNBOUNDED")], False, "UNBOUNDED", None),
        ([_status(5.0, status="TIME_LIMIT"), _var("Variable_1", "a", 1.0, status="TIME_LIMIT")], True, "TIME_LIMIT", None),
        ([_status(5.0, status="TIME_LIMIT")], False, "TIME_LIMIT", None),
        # a status HiGHS ends with beside the usual ones keeps its status and says what it means
        ([_status(None, status="UNKNOWN", message="HiGHS stopped")], False, "UNKNOWN", "HiGHS stopped"),
        ([_status(None, status="ERROR", message="HiGHS failed in presolve")], False, "ERROR",
         "Solver error or model error: HiGHS failed in presolve"),
        ([_status(None, status="MEMORY_LIMIT", message="HiGHS ran out of memory")], False, "MEMORY_LIMIT",
         "HiGHS ran out of memory"),
    ],
)
def test_the_last_row_decides_the_status(model, items, solver, rows, solved, status, error):
    problem = Problem(model)
    variable = problem.solve_for(items.qty)
    solver.rows = rows
    problem.solve()
    info = problem.solve_info()
    assert (info.termination_status, info.error) == (status, error)
    assert (info.objective_value is not None) == solved
    assert bool(variable.solved_values) == solved


@pytest.mark.parametrize("spelling", ["query", "wrapper"])
def test_values_that_break_a_requirement_are_not_reported_solved(model, items, solver, spelling):
    """A requirement taken by `satisfy` is checked on the written values: a solver that met its
    rows but not the requirement's meaning gives the status ERROR, never OPTIMAL."""
    problem = Problem(model)
    problem.solve_for(items.qty, lower=0)
    if spelling == "query":
        problem.satisfy(model.where(items.cost >= 2).require(sum(items.qty) <= 4))
    else:
        problem.satisfy(model.require(sum(items.qty) <= 4).where(items.cost >= 2))
    problem.maximize(sum(items.qty))
    # b and c (cost 2 and 3) sum to 5 > 4; a is outside the requirement's rows
    solver.rows = [_status(9.0), _var("Variable_1", "a", 4.0), _var("Variable_1", "b", 2.0),
                   _var("Variable_1", "c", 3.0)]
    with pytest.raises(RuntimeError, match="violates the requirement behind constraint"):
        problem.solve()
    info = problem.solve_info()
    assert (info.termination_status, info.objective_value) == ("ERROR", None)
    assert "violates" in info.error and model._writing_solution is False
    # values within the solver's tolerance of the bound hold
    solver.rows = [_status(8.0), _var("Variable_1", "a", 4.0), _var("Variable_1", "b", 2.0),
                   _var("Variable_1", "c", 2.0 + 1e-7)]
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"


def test_a_failed_write_back_raises_and_is_not_reported_solved(model, items, solver, logged):
    problem = Problem(model)
    problem.solve_for(items.qty)
    model.con.execute("ALTER TABLE item DROP COLUMN qty")
    solver.rows = [_status(1.0), _var("Variable_1", "a", 1.0)]
    with pytest.raises(RuntimeError, match="could not be written back: item.qty"):
        problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "ERROR" and not info.is_proven_optimal and not info.proven_optimal
    assert [target for target, _error in info.write_back_errors] == ["item.qty"]
    assert "PRESCRIPTIVE UPDATE ERROR:" in logged()
    assert model._writing_solution is False


def test_write_back_finds_the_property_by_its_member_name(model, solver):
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}", column_name="quantity_col")
    model.con.execute("INSERT INTO item (sku) VALUES ('a')")
    problem = Problem(model)
    problem.solve_for(Item.qty)
    solver.rows = [_status(1.0), _var("Variable_1", "a", 4.0)]
    problem.solve()
    assert _rows(model.con, "SELECT sku, CAST(quantity_col AS DOUBLE) FROM item") == [("a", 4.0)]


def test_composite_identities_join_on_the_escaped_key(model, solver):
    Slot = model.Concept("Slot", identify_by={"a": String, "b": String})
    Slot.x = model.Property(f"{Slot} has {Float:x}")
    model.con.execute("INSERT INTO slot (a, b) VALUES ('1', 'a_b'), ('1_a', 'b'), ('c\\d', 'e')")
    problem = Problem(model)
    problem.solve_for(Slot.x)
    solver.rows = [_status(0.0), _var("Variable_1", "1_a\\_b", 5.0), _var("Variable_1", "c\\\\d_e", 6.0)]
    problem.solve()
    assert sorted(_rows(model.con, "SELECT a, b, CAST(x AS DOUBLE) FROM slot")) == [
        ("1", "a_b", 5.0), ("1_a", "b", None), ("c\\d", "e", 6.0),
    ]


def test_only_the_solves_own_temporary_tables_are_dropped(model, items, solver):
    model.con.execute("CREATE TABLE vesk_sol_variable_1 (keep INTEGER)")
    model.con.execute("INSERT INTO vesk_sol_variable_1 VALUES (42)")
    problem = Problem(model)
    problem.solve_for(items.qty)
    solver.rows = [_status(0.0), _var("Variable_1", "a", 1.0)]
    problem.solve()
    problem.solve()
    database = _rows(model.con, "SELECT current_database()")[0][0]
    assert _rows(model.con, "SELECT keep FROM " + database + ".main.vesk_sol_variable_1") == [(42,)]
    assert _rows(model.con, "SELECT key_id FROM temp.main.vesk_sol_variable_1") == [("a",)]


def test_relations_a_user_registered_are_left_alone(model, items, solver):
    import pandas as pd

    raw = model.con._con
    raw.register("df_temp", pd.DataFrame({"mine": [1]}))
    raw.register("df_ids", pd.DataFrame({"mine": [2]}))
    problem = Problem(model)
    problem.solve_for(items.qty)
    solver.rows = [_status(0.0), _var("Variable_1", "a", 1.0)]
    problem.solve()
    assert raw.execute("SELECT mine FROM df_temp").fetchall() == [(1,)]
    assert raw.execute("SELECT mine FROM df_ids").fetchall() == [(2,)]


def test_constraint_rows(model, items, solver):
    Shift = model.Concept("Shift", identify_by={"day": Integer, "slot": String})
    Shift.load = model.Property(f"{Shift} has {Float:load}")
    problem = Problem(model)
    problem.solve_for(items.qty)
    single = problem.satisfy(items.qty <= 10)
    many = problem.satisfy(items.qty >= 0)
    keyed = problem.satisfy(Shift.load <= 3, name="cap", keyed_by={"day": Integer, "slot": String})
    solver.rows = [
        _status(0.0, conflict=1),
        _var("Variable_1", "a", 1.0),
        ("constraint", single.name, "", 0.25, 0, "OPTIMAL", None, None, None),
        ("constraint", many.name, "a", 1.0, 1, "OPTIMAL", None, None, None),
        ("constraint", many.name, "b", 2.0, None, "OPTIMAL", None, None, None),
        ("constraint", "cap", "1_early\\_am", 0.5, 1, "OPTIMAL", None, None, None),
        ("constraint", "cap", "2_late", -0.5, 0, "OPTIMAL", None, None, None),
    ]
    problem.solve()
    assert problem.solve_info().conflict_status == "CONFLICT_FOUND"
    assert _rows(model.con, "SELECT CAST(id AS VARCHAR), in_conflict, shadow_price FROM constraint_1") == [
        ("0", None, 0.25),
    ]
    assert sorted(_rows(model.con, "SELECT CAST(id AS VARCHAR), in_conflict, shadow_price FROM constraint_2")) == [
        ("a", 1, 1.0), ("b", None, 2.0),
    ]
    assert sorted(_rows(model.con, "SELECT day, slot, in_conflict, shadow_price FROM cap")) == [
        (1, "early_am", 1, 0.5), (2, "late", None, -0.5),
    ]
    # an empty result empties every constraint table
    solver.rows = []
    problem.solve()
    for table in ("constraint_1", "constraint_2", "cap"):
        assert _rows(model.con, "SELECT count(*) FROM " + table) == [(0,)]
