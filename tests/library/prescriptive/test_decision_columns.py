"""What a decision column may be, and what it holds after each solve.

A decision is written back as a number over its property's column, so a property whose values
are no numbers (a text, a date, an entity, an identity field) is refused before anything is
declared. After a solved solve the column says what that solve decided: the value on a row with
a variable, NULL on a row without one, whatever the row held before. The optima are checked
against HiGHS on the matrix written here by hand."""

import datetime

import numpy as np
import pytest

from morvik_duckdb import Boolean, Date, DateTime, Float, Integer, Model, Number, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem

highspy = pytest.importorskip("highspy")


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


def _highs_max(values, uppers):
    """max sum(values[i] * x[i]) over 0 <= x[i] <= uppers[i], by highspy: (objective, x)."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)  # HiGHS keeps one thread pool per process, sized by its first user
    n = len(values)
    h.addVars(n, np.zeros(n), np.array(uppers, dtype=float))
    for j, v in enumerate(values):
        h.changeColCost(j, v)
    h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    return h.getInfo().objective_function_value, list(h.getSolution().col_value)


# (declaration of the property, a value to store, the kind the message names)
REFUSED = [
    ("{Item} has {String:d}", "'keep'", "a String property"),
    ("{Item} has {Date:d}", "DATE '2024-01-31'", "a Date property"),
    ("{Item} has {DateTime:d}", "TIMESTAMP '2024-01-31 10:00:00'", "a DateTime property"),
    ("{Item} has {Shelf:d}", "'s1'", "an entity-valued property"),
]


@pytest.mark.parametrize("declaration, stored, kind", REFUSED, ids=[r[2] for r in REFUSED])
@pytest.mark.parametrize("through", ["concept", "reference"])
def test_a_property_that_holds_no_number_is_refused_at_solve_for(model, declaration, stored, kind, through):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Shelf = model.Concept("Shelf", identify_by={"sid": String})
    Item.d = model.Property(declaration.format(Item=Item, Shelf=Shelf, String=String, Date=Date, DateTime=DateTime))
    model.con.execute("INSERT INTO shelf VALUES ('s1')")
    column = Item.d.prop_obj.column_name or "d"
    model.con.execute("INSERT INTO item (id, " + column + ") VALUES (1, " + stored + "), (2, " + stored + ")")
    before = model.con.execute("SELECT * FROM item ORDER BY id").fetchall()
    problem = Problem(model)
    ref = Item if through == "concept" else Item.ref()
    with pytest.raises(TypeError) as raised:
        problem.solve_for(ref.d, lower=0, upper=1)
    text = str(raised.value)
    assert text.startswith("solve_for(Item.d): a decision variable needs a numeric or Boolean property, and "
                           "Item.d is " + kind)
    assert 'Item.amount = model.Property(f"{Item} has {Float:amount}")' in text
    assert problem.variables == []
    assert model.con.execute("SELECT * FROM item ORDER BY id").fetchall() == before
    # Nothing was drawn: the next family is still the model's first.
    Item.n = model.Property(f"{Item} has {Float:n}")
    assert problem.solve_for(Item.n).name == "Variable_1"


def test_an_identity_field_is_refused_and_keeps_its_keys(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    model.con.execute("INSERT INTO item (id) VALUES (4), (9)")
    with pytest.raises(TypeError, match=r"^solve_for\(Item\.id\): .* is an identity field of Item"):
        Problem(model).solve_for(Item.id, lower=0, upper=1)
    assert model.con.execute("SELECT id FROM item ORDER BY id").fetchall() == [(4,), (9,)]


def test_a_weighted_property_with_a_text_value_is_refused(model):
    from morvik_duckdb.dsl.relationship import JoinTable

    Plant = model.Concept("Plant", identify_by={"pid": String})
    Market = model.Concept("Market", identify_by={"mid": String})
    Plant.note = model.Property(f"{Plant} to {Market} has {String:note}",
                                mapped_to=JoinTable("plant_note", "plant_id", "market_id"))
    problem = Problem(model)
    with pytest.raises(TypeError, match=r"^solve_for\(Plant\.note\): .* is a String property"):
        problem.solve_for(Plant.note(Market, None), type="bin")
    assert problem.variables == [] and problem._weighted_binary_var_props == {}
    assert model.con.execute("SELECT count(*) FROM plant_note").fetchone() == (0,)


# (declared type, SQL of the values written back): every numeric type and Boolean take a decision.
ACCEPTED = [
    (Float, [2.0, 3.0]),
    (Integer, [2, 3]),
    (Number.size(10, 2), [2, 3]),
    (Boolean, [True, True]),
]


@pytest.mark.parametrize("kind, written", ACCEPTED, ids=["Float", "Integer", "Decimal", "Boolean"])
def test_numeric_and_boolean_properties_take_the_solution(model, kind, written):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.q = model.Property(f"{Item} has {kind:q}")
    model.con.execute("INSERT INTO item (id, cap) VALUES (1, 2), (2, 3)")
    problem = Problem(model)
    problem.solve_for(Item.q, type="bin" if kind is Boolean else "int", lower=0,
                      upper=1 if kind is Boolean else Item.cap)
    problem.maximize(sum(Item.q))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    got = [r[0] for r in model.con.execute("SELECT q FROM item ORDER BY id").fetchall()]
    assert [float(v) for v in got] == [float(v) for v in written]


@pytest.fixture
def items(model):
    """Items 1..4 with a cap, a value and a flag; item 3 is not ok."""
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.ok = model.Property(f"{Item} has {Boolean:ok}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    model.con.execute("INSERT INTO item (id, cap, value, ok) VALUES "
                      "(1, 5, 1, true), (2, 10, 2, true), (3, 4, 3, false), (4, 2, 1, true)")
    return Item


# The spellings of one restriction of the family to the ok items.
WHERE_SPELLINGS = {
    "one condition": lambda I: I.ok == True,  # noqa: E712 - the DSL's equality
    "a list of one": lambda I: [I.ok == True],  # noqa: E712
    "a tuple of one": lambda I: (I.ok == True,),  # noqa: E712
    "the Boolean itself": lambda I: I.ok,
}


@pytest.mark.parametrize("spelling", list(WHERE_SPELLINGS))
def test_one_where_condition_reads_as_a_list_of_one(model, items, spelling):
    problem = Problem(model)
    variable = problem.solve_for(items.qty, lower=0, upper=items.cap, where=WHERE_SPELLINGS[spelling](items))
    assert isinstance(variable.where, list)
    problem.maximize(sum(items.value * items.qty))
    problem.solve()
    objective, x = _highs_max([1.0, 2.0, 1.0], [5.0, 10.0, 2.0])
    assert problem.solve_info().objective_value == pytest.approx(objective)
    rows = model.con.execute("SELECT id, qty FROM item ORDER BY id").fetchall()
    assert rows == [(1, pytest.approx(x[0])), (2, pytest.approx(x[1])), (3, None), (4, pytest.approx(x[2]))]


@pytest.mark.parametrize("table", ["made by the model", "adopted"])
def test_the_column_says_what_the_last_solve_decided(model, table):
    """A row left out of the second solve holds NULL, not the first solve's value, and a row
    never given a variable loses what it held: SUM over the column is the objective each time."""
    if table == "adopted":
        # A key type the value lookup does not take: written through the join on the solution table.
        model.con.execute("CREATE TABLE item (id HUGEINT PRIMARY KEY, cap DOUBLE, ok BOOLEAN, qty DOUBLE)")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.ok = model.Property(f"{Item} has {Boolean:ok}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    model.con.execute("INSERT INTO item (id, cap, ok, qty) VALUES "
                      "(0, 5, true, NULL), (1, 10, true, NULL), (2, 7, false, 99)")
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=Item.cap, where=[Item.ok == True])  # noqa: E712
    problem.maximize(sum(Item.qty))

    def state():
        return model.con.execute("SELECT id, qty FROM item ORDER BY id").fetchall()

    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_highs_max([1, 1], [5, 10])[0])
    assert state() == [(0, 5.0), (1, 10.0), (2, None)]
    model.con.execute("UPDATE item SET ok = false WHERE id = 0")
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_highs_max([1], [10])[0])
    assert state() == [(0, None), (1, 10.0), (2, None)]
    total = model.con.execute("SELECT sum(qty) FROM item").fetchone()[0]
    assert total == pytest.approx(problem.solve_info().objective_value)


def test_an_unsolved_solve_clears_the_last_solution_and_populate_false_keeps_the_column(model, items):
    model.con.execute("UPDATE item SET qty = 7 WHERE id = 3")
    problem = Problem(model)
    problem.solve_for(items.qty, lower=0, upper=items.cap, where=items.ok)
    problem.maximize(sum(items.qty))
    problem.solve()
    assert model.con.execute("SELECT id, qty FROM item ORDER BY id").fetchall() == [
        (1, 5.0), (2, 10.0), (3, None), (4, 2.0)]
    # An infeasible problem: the last solution's values go, nothing else is written.
    problem.satisfy(sum(items.qty) >= 100)
    problem.solve()
    assert problem.solve_info().termination_status != "OPTIMAL"
    assert model.con.execute("SELECT qty FROM item ORDER BY id").fetchall() == [(None,)] * 4

    items_value_before = model.con.execute("SELECT id, value FROM item ORDER BY id").fetchall()
    other = Problem(model)
    other.solve_for(items.value, lower=0, upper=1, where=[items.ok], populate=False)
    other.maximize(sum(items.value))
    other.solve()
    assert other.solve_info().objective_value == pytest.approx(3.0)
    assert model.con.execute("SELECT id, value FROM item ORDER BY id").fetchall() == items_value_before
    assert dict(other.variables[0].solved_values) == {"1": 1.0, "2": 1.0, "4": 1.0}


def test_a_date_column_is_untouched_by_a_refused_call_then_a_numeric_one_solves(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.due = model.Property(f"{Item} has {Date:due}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    model.con.execute("INSERT INTO item (id, due) VALUES (1, DATE '2024-05-01')")
    problem = Problem(model)
    with pytest.raises(TypeError):
        problem.solve_for(Item.due)
    problem.solve_for(Item.qty, lower=0, upper=3)
    problem.maximize(sum(Item.qty))
    problem.solve()
    assert model.con.execute("SELECT due, qty FROM item").fetchall() == [(datetime.date(2024, 5, 1), 3.0)]


def test_two_families_of_one_column_keep_each_others_values(model, items):
    """Two families over disjoint rows write one column: each row holds its own family's value,
    and only the row neither family has is NULL."""
    model.con.execute("UPDATE item SET qty = 99")
    problem = Problem(model)
    problem.solve_for(items.qty, lower=0, upper=items.cap, where=[items.ok, items.value >= 2])
    problem.solve_for(items.qty, lower=0, upper=1, where=[items.ok, items.value < 2])
    problem.maximize(sum(items.qty))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(_highs_max([1, 1, 1], [10, 1, 1])[0])
    assert model.con.execute("SELECT id, qty FROM item ORDER BY id").fetchall() == [
        (1, 1.0), (2, 10.0), (3, None), (4, 1.0)]
