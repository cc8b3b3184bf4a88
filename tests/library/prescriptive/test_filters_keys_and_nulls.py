"""Filters that name an entity test its presence, never its key's truth; NULL data has one meaning.

An entity whose key is 0, '' or false is an entity like any other: a family scoped by its
concept, a requirement taken by `satisfy`, a variable family filtered by the concept and a sum
filtered by it all count it. A term whose decision the row has no variable for is left out,
whatever else it reads; a NULL value in a term that is kept is refused, the same way for every
spelling, by the library's error naming the family or objective, the property, the entity's key
and the fix, which then solves. Optima are checked against HiGHS on matrices written by hand."""

import numpy as np
import pytest

from morvik_duckdb import Boolean, Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem

highspy = pytest.importorskip("highspy")


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


def _highs(cost, uppers, maximize=True, rows=()):
    """The optimum of cost . x over 0 <= x <= uppers and rows (coefficients, upper) of <= rows."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)  # HiGHS keeps one thread pool per process, sized by its first user
    n = len(cost)
    h.addVars(n, np.zeros(n), np.array(uppers, dtype=float))
    for j, c in enumerate(cost):
        h.changeColCost(j, c)
    for coefficients, upper in rows:
        index = [j for j, a in enumerate(coefficients) if a]
        h.addRow(-highspy.kHighsInf, upper, len(index), np.array(index), np.array([coefficients[j] for j in index]))
    h.changeObjectiveSense(highspy.ObjSense.kMaximize if maximize else highspy.ObjSense.kMinimize)
    h.run()
    return h.getInfo().objective_function_value


# (identity type, keys with the falsy one first, and their text as the write-back keys them)
KEYS = [
    (Integer, [0, 1, 2], ["0", "1", "2"]),
    (String, ["", "a", "b"], ["", "a", "b"]),
    (Boolean, [False, True], ["false", "true"]),
]
CAPS = [5.0, 10.0, 1.0]


def _items(model, kind, keys):
    Item = model.Concept("Item", identify_by={"k": kind})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    model.con.executemany("INSERT INTO item (k, cap) VALUES (?, ?)", [[k, c] for k, c in zip(keys, CAPS)])
    return Item


# Spellings of "every item's qty is within its cap", each naming the concept as a filter.
SPELLINGS = {
    "satisfy(require(cond))": lambda m, p, I: p.satisfy(m.require(I.qty <= I.cap)),
    "satisfy(where(I).require(cond))": lambda m, p, I: p.satisfy(m.where(I).require(I.qty <= I.cap)),
    "sum(...).per(I).where(I)": lambda m, p, I: p.satisfy(sum(I.qty).per(I).where(I) <= I.cap),
    "plain condition": lambda m, p, I: p.satisfy(I.qty <= I.cap),
}


@pytest.mark.parametrize("kind, keys, texts", KEYS, ids=["0", "empty text", "false"])
@pytest.mark.parametrize("spelling", list(SPELLINGS))
@pytest.mark.parametrize("variable_filter", [False, True], ids=["every row", "where=Item"])
def test_a_falsy_key_is_an_entity_in_every_filter(model, kind, keys, texts, spelling, variable_filter):
    Item = _items(model, kind, keys)
    caps = CAPS[:len(keys)]
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=100, where=Item if variable_filter else None)
    family = SPELLINGS[spelling](model, problem, Item)
    problem.maximize(sum(Item.qty).where(Item))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_highs([1.0] * len(keys), [100.0] * len(keys), rows=[
        ([1.0 if j == i else 0.0 for j in range(len(keys))], cap) for i, cap in enumerate(caps)]))
    got = dict(model.con.execute("SELECT k, qty FROM item").fetchall())
    assert got == {k: pytest.approx(c) for k, c in zip(keys, caps)}
    # One constraint instance per item, the falsy one included.
    assert model.con.execute("SELECT count(*) FROM " + family.table_name).fetchone() == (len(keys),)
    assert sorted(dict(problem.variables[0].solved_values)) == sorted(texts)


def test_an_empty_text_key_is_its_own_instance_beside_the_key_0(model):
    """An unkeyed family that binds no entity stores its one instance under id 0; one that binds
    items keeps the item keyed '' apart from the item keyed '0' (taken for 0, the two met)."""
    Item = _items(model, String, ["", "0", "a"])
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=100)
    per_item = problem.satisfy(Item.qty <= Item.cap)
    whole = problem.satisfy(sum(Item.qty) <= 100)
    problem.maximize(sum(Item.qty))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_highs([1.0] * 3, [5.0, 10.0, 1.0]))
    assert sorted(r[0] for r in model.con.execute("SELECT * FROM " + per_item.table_name).fetchall()) == ["", "0", "a"]
    assert [r[0] for r in model.con.execute("SELECT * FROM " + whole.table_name).fetchall()] == ["0"]


@pytest.fixture
def shop(model):
    """Items 1..4: value and stock are NULL on item 3, which is not ok (no variable), and item 4
    has a value but a NULL stock."""
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.stock = model.Property(f"{Item} has {Float:stock}")
    Item.ok = model.Property(f"{Item} has {Boolean:ok}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    model.con.execute("INSERT INTO item (id, value, stock, ok) VALUES "
                      "(1, 2, 4, true), (2, 3, 6, true), (3, NULL, NULL, false), (4, 1, NULL, true)")
    return Item


# Objectives over the ok items; each reads item 3's NULL value on a row without a variable.
OBJECTIVES = {
    "maximize(sum(value * qty))": ("maximize", lambda I: sum(I.value * I.qty), 1.0),
    "maximize(sum(qty * value))": ("maximize", lambda I: sum(I.qty * I.value), 1.0),
    "minimize(sum(-1.0 * value * qty))": ("minimize", lambda I: sum(-1.0 * I.value * I.qty), -1.0),
    "minimize(sum(value * -1.0 * qty))": ("minimize", lambda I: sum(I.value * -1.0 * I.qty), -1.0),
    "maximize(value * qty)": ("maximize", lambda I: I.value * I.qty, 1.0),
    "maximize(value * qty + value)": ("maximize", lambda I: I.value * I.qty + I.value, None),
}


@pytest.mark.parametrize("spelling", list(OBJECTIVES))
def test_null_data_on_a_row_without_a_variable_is_left_out_by_every_spelling(model, shop, spelling):
    sense, objective, sign = OBJECTIVES[spelling]
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=10, where=shop.ok)
    # The NULL stock of item 3 reads a row without a variable: that instance is left out too.
    problem.satisfy(model.where(shop.stock).require(shop.qty <= shop.stock))
    getattr(problem, sense)(objective(shop))
    problem.solve()
    best = _highs([2.0, 3.0, 1.0], [4.0, 6.0, 10.0])
    expected = best * sign if sign is not None else best + 2.0 + 3.0 + 1.0
    assert problem.solve_info().objective_value == pytest.approx(expected)
    assert model.con.execute("SELECT id, qty FROM item ORDER BY id").fetchall() == [
        (1, 4.0), (2, 6.0), (3, None), (4, 10.0)]


# A NULL datum in a kept term: (how the problem is stated, what the message names).
NULL_IN_A_KEPT_TERM = {
    "constraint's right side": (
        lambda m, p, I: (p.satisfy(I.qty <= I.stock, name="stock_cap"), p.maximize(sum(I.qty))),
        "constraint stock_cap reads Item.stock, which is NULL in the problem's data for the Item whose key is '4'"),
    "constraint's sum grouped per item": (
        # Grouped per item, the family has an instance for every item, item 3 too (its sum is
        # empty: its row has no variable), and item 3 is the first whose stock is NULL.
        lambda m, p, I: (p.satisfy(sum(I.qty).per(I) <= I.stock, name="per_item"), p.maximize(sum(I.qty))),
        "constraint per_item reads Item.stock, which is NULL in the problem's data for the Item whose key is '3'"),
    "objective's sum": (
        lambda m, p, I: p.maximize(sum(I.stock * I.qty)),
        "a sum of the objective reads Item.stock, which is NULL in the problem's data for the Item whose key is '4'"),
    "objective's sum, factor last and negated": (
        lambda m, p, I: p.minimize(sum(-1.0 * I.stock * I.qty)),
        "a sum of the objective reads Item.stock, which is NULL in the problem's data for the Item whose key is '4'"),
    "objective without a sum": (
        lambda m, p, I: p.maximize(I.stock * I.qty),
        "the objective reads Item.stock, which is NULL in the problem's data for the Item whose key is '4'"),
}


@pytest.mark.parametrize("case", list(NULL_IN_A_KEPT_TERM))
def test_null_data_in_a_kept_term_is_refused_by_name_key_and_fix(model, shop, case):
    state, named = NULL_IN_A_KEPT_TERM[case]
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=10, where=[shop.ok])
    state(model, problem, shop)
    before = model.con.execute("SELECT * FROM item ORDER BY id").fetchall()
    with pytest.raises(ValueError) as raised:
        problem.solve()
    text = str(raised.value)
    assert text.startswith("Problem.solve(): " + named)
    assert "m.where(Item.stock).require(...)" in text and "sum(...).where(Item.stock)" in text
    # The library's own words: no wire offsets, no internal alias, no database class.
    assert "offset" not in text and "vesk_solve_prescriptive" not in text and "Invalid Input" not in text
    assert raised.value.__cause__ is None
    assert problem._solve_info is None
    assert model.con.execute("SELECT * FROM item ORDER BY id").fetchall() == before


@pytest.mark.parametrize("fix", ["constraint", "objective"])
def test_the_fix_the_refusal_names_solves(model, shop, fix):
    problem = Problem(model)
    problem.solve_for(shop.qty, lower=0, upper=10, where=[shop.ok])
    if fix == "constraint":
        problem.satisfy(model.where(shop.stock).require(shop.qty <= shop.stock))
        problem.maximize(sum(shop.qty))
        expected = _highs([1.0, 1.0, 1.0], [4.0, 6.0, 10.0])
    else:
        problem.satisfy(shop.qty <= 5)
        problem.maximize(sum(shop.stock * shop.qty).where(shop.stock))
        expected = _highs([4.0, 6.0, 0.0], [5.0, 5.0, 5.0])
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(expected)
