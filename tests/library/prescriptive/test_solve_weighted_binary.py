"""Decision variables over the pairs of a weighted property's bridge table."""

import re
import types

import pytest

from morvik_duckdb import Float, Model, String
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.reasoners.prescriptive import Problem
from prescriptive_scripted import scripted_execute


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


@pytest.fixture
def ledger(model):
    """Plants p1, p2 shipping to markets m1 (north), m2 (south); the bridge starts empty."""
    Plant = model.Concept("Plant", identify_by={"pid": String})
    Market = model.Concept("Market", identify_by={"mid": String})
    Market.region = model.Property(f"{Market} has {String:region}")
    Plant.ship = model.Property(
        f"{Plant} to {Market} has {Float:ship}", mapped_to=JoinTable("plant_ship", "plant_id", "market_id")
    )
    model.con.execute("INSERT INTO plant VALUES ('p1'), ('p2')")
    model.con.execute("INSERT INTO market VALUES ('m1', 'n'), ('m2', 's')")
    return types.SimpleNamespace(Plant=Plant, Market=Market)


def _rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


ALL_PAIRS = [("p1", "m1"), ("p1", "m2"), ("p2", "m1"), ("p2", "m2")]


@pytest.mark.parametrize(
    "ask, pairs",
    [
        # every pair of the two concepts
        (lambda L: (L.Market, None), ALL_PAIRS),
        # a lookup on the target keeps the targets with that attribute value
        (lambda L: (L.Market.lookup(region="n"), None), [("p1", "m1"), ("p2", "m1")]),
        # where filters on a reference
        (lambda L: (L.Market, "m2"), [("p1", "m2"), ("p2", "m2")]),
    ],
)
def test_domain_is_the_asked_pairs_of_the_bridge_table(model, ledger, ask, pairs):
    target, only_market = ask(ledger)
    where = None
    if only_market is not None:
        target = ledger.Market.ref()
        where = [target.mid == only_market]
    problem = Problem(model)
    variable = problem.solve_for(ledger.Plant.ship(target, 123.0), type="bin", where=where)
    assert variable.name == "Variable_1" and problem.variables == [variable]
    domain = variable.base_concept
    assert domain._concept_name == "Variable_1_domain" and domain.table_name == "plant_ship"
    assert _rows(model, "SELECT plant_id, market_id, ship FROM plant_ship") == [p + (None,) for p in pairs]
    assert _rows(model, "SELECT plant_id, market_id FROM variable_1_domain_pairs") == pairs


def test_existing_bridge_values_are_kept_and_value_reads_the_bridge_column(model, ledger):
    model.con.execute("INSERT INTO plant_ship VALUES ('p1', 'm1', 4.5)")
    problem = Problem(model)
    variable = problem.solve_for(ledger.Plant.ship(ledger.Market, None))
    assert _rows(model, "SELECT * FROM plant_ship") == [
        ("p1", "m1", 4.5), ("p1", "m2", None), ("p2", "m1", None), ("p2", "m2", None),
    ]
    assert variable.prop_ref.prop_obj.column_name == "ship"
    assert variable.prop_ref.prop_obj is not ledger.Plant.ship.prop_obj


def test_bridge_rows_outside_the_asked_pairs_are_refused_and_a_fixed_call_succeeds(model, ledger):
    model.con.execute("INSERT INTO plant_ship VALUES ('p1', 'm2', 1.0), ('p2', 'm2', 2.0)")
    problem = Problem(model)
    north = ledger.Market.lookup(region="n")
    message = (
        "solve_for('ship') would take 2 row(s) already in 'plant_ship' as decision variables and overwrite them: "
        "they lie outside the (source, target) pairs this call asks for, and the variable's domain is the "
        "whole bridge table.\nEither widen `where=` so those pairs are part of the problem, or remove them "
        "from 'plant_ship' first. Nothing has been written."
    )
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        problem.solve_for(ledger.Plant.ship(north, 0))
    assert _rows(model, "SELECT * FROM plant_ship") == [("p1", "m2", 1.0), ("p2", "m2", 2.0)]
    assert problem.variables == []
    # The message asks to fix the cause and call again: that call is not taken for a second use.
    model.con.execute("DELETE FROM plant_ship")
    variable = problem.solve_for(ledger.Plant.ship(north, 0))
    assert variable.name == "Variable_2" and problem.variables == [variable]


def test_a_property_is_used_once_per_problem_but_again_in_another(model, ledger):
    first = Problem(model)
    first.solve_for(ledger.Plant.ship(ledger.Market, 0))
    with pytest.raises(
        ValueError,
        match=r"^Variables already defined for 'ship'\. Each weighted-binary property can only be used once "
              r"in solve_for\(\)\.$",
    ):
        first.solve_for(ledger.Plant.ship(ledger.Market, 1))
    second = Problem(model).solve_for(ledger.Plant.ship(ledger.Market, 7))
    assert second.name == "Variable_2" and second.base_concept.table_name == "plant_ship"


def test_unsupported_type_records_nothing(model, ledger):
    problem = Problem(model)
    with pytest.raises(ValueError, match="^Unsupported variable type: real$"):
        problem.solve_for(ledger.Plant.ship(ledger.Market, 0), type="real")
    assert problem._weighted_binary_var_props == {}
    assert problem.solve_for(ledger.Plant.ship(ledger.Market, 0)).name == "Variable_1"


def test_bridge_without_a_key_over_the_pair_is_refused(model):
    model.con.execute("CREATE TABLE loose (a_id VARCHAR, b_id VARCHAR, w DOUBLE)")
    A = model.Concept("A", identify_by={"id": String})
    B = model.Concept("B", identify_by={"id": String})
    A.w = model.Property(f"{A} to {B} has {Float:w}", mapped_to=JoinTable("loose", "a_id", "b_id"))
    model.con.execute("INSERT INTO a VALUES ('x')")
    model.con.execute("INSERT INTO b VALUES ('y')")
    with pytest.raises(ValueError) as raised:
        Problem(model).solve_for(A.w(B, 0))
    text = str(raised.value)
    assert text.startswith("solve_for('w') could not add its domain rows to bridge table 'loose'.\n  ")
    assert text.endswith(
        "A table vesk created from JoinTable('loose', 'a_id', 'b_id') already has that shape. Nothing has been written."
    )
    assert raised.value.__cause__ is not None
    assert _rows(model, "SELECT * FROM loose") == []


def test_property_without_a_bridge_mapping_is_refused_before_anything_is_recorded(model, ledger):
    # a weighted property whose bridge mapping is not set yet
    loose = types.SimpleNamespace(name="loose", mapped_to=None, column_name="loose")
    call = types.SimpleNamespace(prop_obj=loose, concept_ref=ledger.Plant)
    problem = Problem(model)
    with pytest.raises(TypeError, match=r"^solve_for received `loose\(\.\.\.\)`, a weighted-binary property with no "
                                        r"JoinTable mapping synced yet -- attach it to a concept \(e\.g\. "
                                        r"`Concept\.loose = \.\.\.`\) before calling solve_for on it\.$"):
        problem._solve_for_weighted_binary(call, (ledger.Market, 0), "bin", None, None, None, None, True)
    assert problem._weighted_binary_var_props == {} and problem.variables == []


def test_solved_values_land_in_the_bridge_table(model, ledger, monkeypatch):
    problem = Problem(model)
    problem.solve_for(ledger.Plant.ship(ledger.Market.lookup(region="n"), 0), type="bin")
    rows = [
        ("status", None, None, 1.0, 0, "OPTIMAL", None, None, None),
        ("variable", "Variable_1", "p1_m1", 1.0, None, "OPTIMAL", None, None, 0),
        ("variable", "Variable_1", "p2_m1", 0.0, None, "OPTIMAL", None, None, 0),
    ]
    monkeypatch.setattr(model.con, "execute", scripted_execute(model.con.execute, rows))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert _rows(model, "SELECT * FROM plant_ship") == [("p1", "m1", 1.0), ("p2", "m1", 0.0)]


# (target spelling, value argument, the markets asked): a reference and a value variable with
# no where= is the pair rule's own shape, whose head names a reference its body must bind.
TARGET_SPELLINGS = [
    ("a reference", lambda L: L.Market.ref(), lambda: Float.ref(), ["m1", "m2"]),
    ("the concept", lambda L: L.Market, lambda: Float.ref(), ["m1", "m2"]),
    ("a lookup", lambda L: L.Market.lookup(region="s"), lambda: Float.ref(), ["m2"]),
    ("a reference, a number", lambda L: L.Market.ref(), lambda: 0.0, ["m1", "m2"]),
]


@pytest.mark.parametrize("label, target, value, markets", TARGET_SPELLINGS, ids=[t[0] for t in TARGET_SPELLINGS])
def test_pairs_asked_without_where_solve_against_highspy(model, ledger, label, target, value, markets):
    highspy = pytest.importorskip("highspy")
    import numpy as np

    from morvik_duckdb import sum

    problem = Problem(model)
    variable = problem.solve_for(ledger.Plant.ship(target(ledger), value()), type="bin")
    pairs = [(p, m) for p in ("p1", "p2") for m in markets]
    assert _rows(model, "SELECT plant_id, market_id FROM plant_ship") == pairs
    domain = variable.base_concept
    # Each plant ships to one market at most.
    family = problem.satisfy(sum(domain.value).per(domain.plant_id) <= 1)
    problem.maximize(sum(domain.value))
    problem.solve()
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)  # HiGHS keeps one thread pool per process, sized by its first user
    n = len(pairs)
    h.addVars(n, np.zeros(n), np.ones(n))
    for j in range(n):
        h.changeColCost(j, 1.0)
        h.changeColIntegrality(j, highspy.HighsVarType.kInteger)
    for plant in ("p1", "p2"):
        index = np.array([j for j, (p, _m) in enumerate(pairs) if p == plant])
        h.addRow(-highspy.kHighsInf, 1.0, len(index), index, np.ones(len(index)))
    h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    assert problem.solve_info().objective_value == pytest.approx(h.getInfo().objective_function_value)
    shipped = model.con.execute("SELECT plant_id, sum(ship), count(*) FROM plant_ship GROUP BY ALL ORDER BY ALL").fetchall()
    assert shipped == [("p1", 1.0, len(markets)), ("p2", 1.0, len(markets))]
    assert model.con.execute("SELECT count(*) FROM " + family.table_name).fetchone() == (2,)


@pytest.mark.parametrize("where", [lambda t: t.mid == "m2", lambda t: [t.mid == "m2"]], ids=["one condition", "a list"])
def test_one_where_condition_asks_the_same_pairs_as_a_list(model, ledger, where):
    target = ledger.Market.ref()
    Problem(model).solve_for(ledger.Plant.ship(target, 0.0), type="bin", where=where(target))
    assert _rows(model, "SELECT plant_id, market_id FROM plant_ship") == [("p1", "m2"), ("p2", "m2")]
