"""A looked-up entity in a problem stands for that entity only, wherever it is read.

`Item.lookup(k=...)` read through a property, on either side of a constraint, inside or outside
a sum, in the objective, with a composite key, with the keys 0 and '' and shared by several
families: the families and the objective cover the entities the lookup names and no others. A
lookup that names no entity, or one read where it cannot narrow the rows, is refused before
anything is solved or written. Optima are checked against HiGHS on matrices written by hand."""

import numpy as np
import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem
from morvik_duckdb.sql.refusals import NotSupportedError, ReasonerInputError

highspy = pytest.importorskip("highspy")

CAPS = [5.0, 10.0, 1.0]
UPPER = 100.0


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


def _highs(cost, rows=(), uppers=None, maximize=True):
    """The optimum of cost . x over 0 <= x <= uppers (UPPER each) and rows (coefficients, lower, upper)."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)  # HiGHS keeps one thread pool per process, sized by its first user
    n = len(cost)
    h.addVars(n, np.zeros(n), np.array(uppers or [UPPER] * n, dtype=float))
    for j, c in enumerate(cost):
        h.changeColCost(j, c)
    inf = highspy.kHighsInf
    for coefficients, lower, upper in rows:
        index = [j for j, a in enumerate(coefficients) if a]
        h.addRow(-inf if lower is None else lower, inf if upper is None else upper, len(index),
                 np.array(index, dtype=np.int32), np.array([coefficients[j] for j in index], dtype=float))
    h.changeObjectiveSense(highspy.ObjSense.kMaximize if maximize else highspy.ObjSense.kMinimize)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return h.getInfo().objective_function_value


# (identity type, keys: the falsy one first)
KEYS = [(Integer, [0, 1, 2]), (String, ["", "a", "b"])]


def _items(model, kind, keys):
    Shelf = model.Concept("Shelf", identify_by={"code": String})
    Shelf.room = model.Property(f"{Shelf} has {Float:room}")
    Item = model.Concept("Item", identify_by={"k": kind})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.home = model.Property(f"{Item} sits on {Shelf:home}")
    model.con.execute("INSERT INTO shelf VALUES ('t', 2), ('u', 7)")
    model.con.executemany("INSERT INTO item (k, cap, home_id) VALUES (?, ?, ?)",
                          [[k, c, h] for k, c, h in zip(keys, CAPS, ["t", "u", "u"])])
    return Item


def _row(*coefficients):
    return list(coefficients)


# Constraint spellings: (the constraint given Item, the model and the keys k0 k1; the rows it
# must become over (qty_k0, qty_k1, qty_k2) as (coefficients, lower, upper); its instance count).
CONSTRAINTS = {
    "lookup on the left": (
        lambda I, m, k: I.lookup(k=k[0]).qty <= 3, [(_row(1, 0, 0), None, 3)], 1),
    "lookup on the right": (
        lambda I, m, k: 3 >= I.lookup(k=k[0]).qty, [(_row(1, 0, 0), None, 3)], 1),
    "lookup compared with its own data": (
        lambda I, m, k: I.lookup(k=k[1]).qty <= I.lookup(k=k[1]).cap, [(_row(0, 1, 0), None, 10)], 1),
    "two lookups in one sum of terms": (
        lambda I, m, k: I.lookup(k=k[0]).qty + I.lookup(k=k[1]).qty <= 4, [(_row(1, 1, 0), None, 4)], 1),
    "a looked-up value bounding every row": (
        lambda I, m, k: I.qty <= I.lookup(k=k[0]).cap, [(_row(1, 0, 0), None, 5), (_row(0, 1, 0), None, 5),
                                                       (_row(0, 0, 1), None, 5)], 3),
    "lookup inside a sum": (
        lambda I, m, k: sum(I.lookup(k=k[1]).qty) <= 2, [(_row(0, 1, 0), None, 2)], 1),
    "lookup read through a navigation": (
        lambda I, m, k: I.lookup(k=k[0]).qty <= I.lookup(k=k[0]).home.room, [(_row(1, 0, 0), None, 2)], 1),
    "lookup inside an equality": (
        lambda I, m, k: I.lookup(k=k[2]).qty == 0.5, [(_row(0, 0, 1), 0.5, 0.5)], 1),
    "lookup under where(...).require(...)": (
        lambda I, m, k: (lambda r: m.where(r.cap > 0).require(r.qty <= 3))(I.lookup(k=k[0])),
        [(_row(1, 0, 0), None, 3)], 1),
}


@pytest.mark.parametrize("kind, keys", KEYS, ids=["0", "empty text"])
@pytest.mark.parametrize("spelling", list(CONSTRAINTS))
def test_a_lookup_in_a_constraint_covers_the_looked_up_entity_only(model, kind, keys, spelling):
    build, rows, instances = CONSTRAINTS[spelling]
    Item = _items(model, kind, keys)
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=UPPER)
    family = problem.satisfy(build(Item, model, keys))
    problem.maximize(sum(Item.qty))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_highs([1.0] * 3, rows))
    assert model.con.execute("SELECT count(*) FROM " + family.table_name).fetchone() == (instances,)
    # The rows the constraint does not name keep their whole range.
    got = dict(model.con.execute("SELECT k, qty FROM item").fetchall())
    for position, key in enumerate(keys):
        if not any(coefficients[position] for coefficients, _lo, _hi in rows):
            assert got[key] == pytest.approx(UPPER)


# Objective spellings over qty <= cap: (the objective given Item and keys, its cost vector).
OBJECTIVES = {
    "outside a sum": (lambda I, k: I.lookup(k=k[1]).qty * 2 - sum(I.qty), [-1.0, 1.0, -1.0]),
    "alone": (lambda I, k: I.lookup(k=k[2]).qty, [0.0, 0.0, 1.0]),
    "weighted by its own data": (lambda I, k: I.lookup(k=k[0]).cap * I.lookup(k=k[0]).qty, [5.0, 0.0, 0.0]),
    "inside a sum": (lambda I, k: sum(I.lookup(k=k[1]).qty) - sum(I.qty) * 0.5, [-0.5, 0.5, -0.5]),
    "two lookups": (lambda I, k: I.lookup(k=k[0]).qty - I.lookup(k=k[1]).qty, [1.0, -1.0, 0.0]),
}


@pytest.mark.parametrize("kind, keys", KEYS, ids=["0", "empty text"])
@pytest.mark.parametrize("spelling", list(OBJECTIVES))
def test_a_lookup_in_the_objective_counts_the_looked_up_entity_only(model, kind, keys, spelling):
    build, cost = OBJECTIVES[spelling]
    Item = _items(model, kind, keys)
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=UPPER)
    problem.satisfy(Item.qty <= Item.cap)
    problem.maximize(build(Item, keys))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_highs(cost, uppers=CAPS))
    got = dict(model.con.execute("SELECT k, qty FROM item").fetchall())
    assert [got[key] for key in keys] == pytest.approx([cap if c > 0 else 0.0 for c, cap in zip(cost, CAPS)])


def test_one_lookup_shared_by_families_and_the_objective_restricts_each(model):
    """A lookup object read by two constraints and the objective restricts all three, also on a
    second solve of the same problem and in another problem."""
    Item = _items(model, Integer, [0, 1, 2])
    first = Item.lookup(k=1)
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=UPPER)
    most = problem.satisfy(first.qty <= 4)
    least = problem.satisfy(first.qty >= 1)
    problem.minimize(first.qty - sum(Item.qty) * 0.1)
    expected = _highs([-0.1, 0.9, -0.1], [(_row(0, 1, 0), 1, 4)], maximize=False)
    for _solve in range(2):
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(expected)
        assert model.con.execute("SELECT k, qty FROM item ORDER BY k").fetchall() == [(0, UPPER), (1, 1.0), (2, UPPER)]
        for family in (most, least):
            assert model.con.execute("SELECT count(*) FROM " + family.table_name).fetchone() == (1,)
    # Another problem reading the same lookup after this one consumed its fields.
    again = Problem(model)
    again.solve_for(Item.qty, lower=0, upper=UPPER)
    capped = again.satisfy(first.qty <= 2)
    again.maximize(sum(Item.qty) + first.qty)
    again.solve()
    assert again.solve_info().objective_value == pytest.approx(_highs([1.0, 2.0, 1.0], [(_row(0, 1, 0), None, 2)]))
    assert model.con.execute("SELECT count(*) FROM " + capped.table_name).fetchone() == (1,)


@pytest.fixture
def slots(model):
    Slot = model.Concept("Slot", identify_by={"day": Integer, "shift": String})
    Slot.hours = model.Property(f"{Slot} has {Float:hours}")
    model.con.execute("INSERT INTO slot (day, shift) VALUES (0, ''), (0, 'a'), (1, '')")
    return Slot


# (lookup fields, the slots (day, shift) it names)
COMPOSITE = [
    ({"day": 0, "shift": ""}, [(0, "")]),
    ({"day": 0, "shift": "a"}, [(0, "a")]),
    ({"shift": "", "day": 1}, [(1, "")]),
    ({"day": 0}, [(0, ""), (0, "a")]),  # a part of the key names every slot holding it
]


@pytest.mark.parametrize("fields, named", COMPOSITE, ids=["0 and ''", "0 and a", "fields reordered", "one part"])
def test_a_composite_key_lookup_covers_the_slots_it_names(model, slots, fields, named):
    problem = Problem(model)
    problem.solve_for(slots.hours, lower=0, upper=8)
    family = problem.satisfy(slots.lookup(**fields).hours <= 3)
    problem.maximize(sum(slots.hours))
    problem.solve()
    got = dict(((d, s), h) for d, s, h in model.con.execute("SELECT day, shift, hours FROM slot").fetchall())
    assert got == {slot: (3.0 if slot in named else 8.0) for slot in [(0, ""), (0, "a"), (1, "")]}
    assert problem.solve_info().objective_value == pytest.approx(24.0 - 5.0 * len(named))
    assert model.con.execute("SELECT count(*) FROM " + family.table_name).fetchone() == (len(named),)


# Lookups that name no entity, in each place a lookup restricts: (the place, given the lookup).
PLACES = {
    "a constraint": lambda p, I, ref: (p.satisfy(ref.qty <= 3), p.maximize(sum(I.qty))),
    "inside a sum": lambda p, I, ref: (p.satisfy(sum(ref.qty) <= 3), p.maximize(sum(I.qty))),
    "the objective": lambda p, I, ref: p.maximize(ref.qty),
    "inside the objective's sum": lambda p, I, ref: p.maximize(sum(ref.qty)),
}
MISSING = [(Integer, [0, 1, 2], {"k": 9}), (Integer, [0, 1, 2], {"k": None}), (String, ["", "a", "b"], {"k": "0"}),
           (Integer, [1, 2, 3], {"k": 0}), (String, ["a", "b", "c"], {"k": ""})]


@pytest.mark.parametrize("kind, keys, fields", MISSING, ids=["9", "None", "'0' beside ''", "0 absent", "'' absent"])
@pytest.mark.parametrize("place", list(PLACES))
def test_a_lookup_that_names_no_entity_is_refused(model, kind, keys, fields, place):
    Item = _items(model, kind, keys)
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=UPPER)
    PLACES[place](problem, Item, Item.lookup(**fields))
    with pytest.raises(ReasonerInputError) as refused:
        problem.solve()
    text = str(refused.value)
    assert text.startswith("Problem.solve(): Item.lookup(k=" + repr(fields["k"]) + ") matches no row of Item")
    assert "correct the lookup" in text
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchone() == (0,)


def test_a_composite_lookup_that_names_no_slot_is_refused(model, slots):
    problem = Problem(model)
    problem.solve_for(slots.hours, lower=0, upper=8)
    problem.satisfy(slots.lookup(day=1, shift="a").hours <= 3)
    problem.maximize(sum(slots.hours))
    with pytest.raises(ReasonerInputError, match=r"Slot.lookup\(day=1, shift='a'\) matches no row of Slot"):
        problem.solve()


# Places where a lookup cannot narrow the rows it is read with.
UNPLACED = {
    "a sum's per()": lambda p, I: (p.solve_for(I.qty, lower=0, upper=UPPER),
                                   p.satisfy(sum(I.qty).per(I.lookup(k=0)) <= 3)),
    "a variable's bound": lambda p, I: p.solve_for(I.qty, lower=0, upper=I.lookup(k=0).cap),
}


@pytest.mark.parametrize("place", list(UNPLACED))
def test_a_lookup_read_where_it_cannot_narrow_is_refused_with_the_fix(model, place):
    Item = _items(model, Integer, [0, 1, 2])
    problem = Problem(model)
    UNPLACED[place](problem, Item)
    problem.maximize(sum(Item.qty))
    with pytest.raises(NotSupportedError) as refused:
        problem.solve()
    text = str(refused.value)
    assert text.startswith("Problem.solve(): Item.lookup(k=0) is read where a lookup cannot narrow the rows")
    assert "where=[Item.k == 0]" in text
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchone() == (0,)
