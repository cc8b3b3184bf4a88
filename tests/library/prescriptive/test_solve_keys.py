"""How a solve finds the rows of its variables: key types, row ids and key texts, and the rows
the engine keeps for the write-back.

Each case states a small weighted knapsack whose optimum is known and checks the values written
back against hand-written SQL over the fixture, with the keys in DuckDB's own text."""

import itertools

import duckdb
import pytest

from morvik_duckdb import Date, Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem
from morvik_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem
from prescriptive_models import facility_concepts, transport_concepts


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


# (key column type, keys): each key's text must be DuckDB's CAST(key AS VARCHAR), the form the
# write-back joins on.
KEY_TYPES = [
    ("TINYINT", [-128, 0, 127]),
    ("SMALLINT", [-32768, 5, 32767]),
    ("INTEGER", [-7, 0, 2147483647]),
    ("BIGINT", [-9223372036854775808, 1, 9223372036854775807]),
    ("UTINYINT", [0, 9, 255]),
    ("UINTEGER", [0, 10, 4294967295]),
    ("UBIGINT", [0, 7, 18446744073709551615]),
    ("VARCHAR", ["a_1", "b\\2", "c d"]),
    # Texts about the 12 bytes DuckDB holds in a string's own record, in characters of one to
    # three bytes: each must come back whole, whichever way it was stored.
    ("VARCHAR", ["twelve_bytes", "thirteen_byte", "ééééé_é"]),
    ("VARCHAR", ["", "ü" * 7, "日本語の鍵"]),
    ("DATE", ["2024-01-31", "1999-12-31", "2024-02-29"]),
    ("DOUBLE", [-1.5, 0.25, 1e20]),
]


@pytest.mark.parametrize("sql_type, keys", KEY_TYPES, ids=[t + "-" + str(i) for i, (t, _) in enumerate(KEY_TYPES)])
def test_every_key_type_reads_and_writes_back_its_rows(model, sql_type, keys):
    con = model.con
    con.execute("CREATE TABLE item (sku " + sql_type + " PRIMARY KEY, cap DOUBLE, value DOUBLE, qty DOUBLE)")
    # Inserted out of key order, with caps and values that make the optimum unique.
    rows = [(keys[2], 1.0, 5.0), (keys[0], 2.0, 3.0), (keys[1], 4.0, 1.0)]
    con.executemany("INSERT INTO item (sku, cap, value) VALUES (?, ?, ?)", [list(r) for r in rows])
    declared = {"VARCHAR": String, "DATE": Date, "DOUBLE": Float}.get(sql_type, Integer)
    Item = model.Concept("Item", identify_by={"sku": declared})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    problem = Problem(model)
    variable = problem.solve_for(Item.qty, lower=0, upper=Item.cap)
    problem.satisfy(sum(Item.qty) <= 4)
    problem.maximize(sum(Item.value * Item.qty))
    problem.solve()
    # Best first: 1 of the value-5 row, 2 of the value-3 row, 1 of the value-1 row.
    assert problem.solve_info().objective_value == pytest.approx(12.0)
    # The values land on their own rows (value identifies a row here) ...
    assert dict(con.execute("SELECT value, qty FROM item").fetchall()) == pytest.approx({5.0: 1.0, 3.0: 2.0, 1.0: 1.0})
    # ... and are keyed by DuckDB's text of each key.
    written = con.execute("SELECT CAST(sku AS VARCHAR), qty FROM item").fetchall()
    assert variable.solved_values == pytest.approx(dict(written))


@pytest.fixture
def links(model):
    """Facilities and links to customers: a link may be used only as far as its facility is open."""
    Facility, Customer, Link = facility_concepts(model)
    con = model.con
    con.executemany("INSERT INTO facility (name, fixed) VALUES (?, ?)", [[1, 10.0], [2, 4.0], [3, 30.0]])
    con.executemany("INSERT INTO customer (name) VALUES (?)", [[1], [2]])
    # (id, facility, customer, cost), ids out of order
    con.executemany(
        "INSERT INTO link (id, fac_id, cust_id, cost) VALUES (?, ?, ?, ?)",
        [[9, "1", "1", 1.0], [3, "1", "2", 1.0], [5, "2", "1", 6.0], [1, "2", "2", 7.0],
         [8, "3", "1", 0.5], [2, "3", "2", 0.5]],
    )
    return Facility, Customer, Link


def _facility_problem(model, links):
    Facility, Customer, Link = links
    problem = Problem(model)
    problem.solve_for(Facility.open, type="bin")
    problem.solve_for(Link.share, lower=0, upper=1)
    problem.satisfy(sum(Link.share).per(Customer).where(Link.cust == Customer) == 1)
    problem.satisfy(Link.share <= Link.fac.open)
    problem.minimize(sum(Facility.fixed * Facility.open) + sum(Link.cost * Link.share))
    return problem


def test_decisions_reached_through_a_path_and_read_by_row_id(model, links):
    # Open 1 (10 + 1 + 1 = 12) beats 2 (4 + 6 + 7 = 17) and 3 (30 + 1 = 31).
    problem = _facility_problem(model, links)
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(12.0)
    assert model.con.execute("SELECT name, open FROM facility ORDER BY name").fetchall() == [(1, 1), (2, 0), (3, 0)]
    assert model.con.execute("SELECT id, share FROM link WHERE share > 0.5 ORDER BY id").fetchall() == [
        (3, 1.0), (9, 1.0)]
    # Rows deleted and added move the row ids; the answer follows the data.
    model.con.execute("DELETE FROM link WHERE id IN (9, 3)")
    model.con.execute("INSERT INTO link (id, fac_id, cust_id, cost) VALUES (4, '1', '2', 1.0), (6, '1', '1', 9.0)")
    problem.solve()
    # Open 2: 4 + 6 + 7 = 17; open 1: 10 + 9 + 1 = 20; open 3: 31.
    assert problem.solve_info().objective_value == pytest.approx(17.0)
    assert model.con.execute("SELECT name, open FROM facility ORDER BY name").fetchall() == [(1, 0), (2, 1), (3, 0)]


@pytest.mark.parametrize("over", ["tables", "views", "own rowid columns", "own RowID columns"])
def test_rows_over_tables_and_views_give_one_answer(model, over):
    # Over tables, variables and per-group sums are found by row id; a view has no row ids, and a
    # column of a table's own named rowid (in any case) hides them, so there they are found by key
    # text. The answer is the same.
    con = model.con
    own = "RowID" if over == "own RowID columns" else "rowid"
    con.execute("CREATE TABLE stock (sku VARCHAR, cap DOUBLE, value DOUBLE, grp VARCHAR, qty DOUBLE, " + own + " BIGINT)")
    con.executemany("INSERT INTO stock VALUES (?, ?, ?, ?, NULL, 0)",
                    [["x", 3.0, 2.0, "g"], ["y", 1.0, 5.0, "g"], ["z", 2.0, 1.0, "h"], ["w", 4.0, 3.0, "h"]])
    con.execute("CREATE TABLE groups (name VARCHAR, limit_ DOUBLE, " + own + " BIGINT)")
    con.executemany("INSERT INTO groups VALUES (?, ?, 0)", [["g", 2.0], ["h", 5.0]])
    if not over.startswith("own"):
        con.execute("ALTER TABLE stock DROP COLUMN rowid")
        con.execute("ALTER TABLE groups DROP COLUMN rowid")
    if over == "views":
        con.execute("CREATE VIEW item AS SELECT * FROM stock")
        con.execute("CREATE VIEW grp AS SELECT * FROM groups")
    else:
        con.execute("ALTER TABLE stock RENAME TO item")
        con.execute("ALTER TABLE groups RENAME TO grp")
    Grp = model.Concept("Grp", identify_by={"name": String})
    Grp.limit_ = model.Property(f"{Grp} has {Float:limit_}")
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.grp = model.Property(f"{Item} has {String:grp}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    problem = Problem(model)
    variable = problem.solve_for(Item.qty, lower=0, upper=Item.cap, populate=False)
    problem.satisfy(sum(Item.qty).per(Grp).where(Item.grp == Grp.name) <= Grp.limit_)
    problem.maximize(sum(Item.value * Item.qty))
    problem.solve()
    # g: 1 of y (5) and 1 of x (2); h: 4 of w (3) and 1 of z (1).
    assert problem.solve_info().objective_value == pytest.approx(5.0 + 2.0 + 12.0 + 1.0)
    assert variable.solved_values == pytest.approx({"w": 4.0, "x": 1.0, "y": 1.0, "z": 1.0})
    assert sorted(con.execute("SELECT id FROM constraint_1").fetchall()) == [("g",), ("h",)]


def _tokens(model, monkeypatch):
    """The tokens the solves of `model` keep their rows under."""
    tokens = []
    real = model.con.execute

    def execute(sql, *args):
        if "keep => ?" in sql:
            tokens.append(args[0][-1])
        return real(sql, *args)

    monkeypatch.setattr(model.con, "execute", execute)
    return tokens


def test_the_kept_rows_are_released_after_the_write_back(model, links, monkeypatch):
    tokens = _tokens(model, monkeypatch)
    problem = _facility_problem(model, links)
    problem.solve()
    # A failing write-back releases them too.
    model.con.execute("ALTER TABLE link DROP COLUMN share")
    with pytest.raises(RuntimeError, match="could not be written back: link.share"):
        problem.solve()
    assert len(tokens) == 2 and len(set(tokens)) == 2
    for token in tokens:
        assert model.con.execute("SELECT vesk_solve_release(?)", [token]).fetchall() == [(False,)]
        with pytest.raises(Exception, match="no solve rows are kept under the token"):
            model.con.execute("SELECT * FROM vesk_solve_rows(?, 'variable', 'Variable_1')", [token])


def test_kept_rows_read_by_element(model, links):
    from morvik_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem

    problem = _facility_problem(model, links)
    problem.solve()
    text = serialize_prescriptive_problem(problem)
    con = model.con
    every = con.execute(
        "SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
        "FROM vesk_solve_prescriptive(?, false, 1)", [text]).fetchall()
    outcome = con.execute(
        "SELECT element_type, value, status FROM vesk_solve_prescriptive(?, false, 1, keep => 'k1')", [text]
    ).fetchall()
    try:
        assert [row[0] for row in outcome] == ["status", "mip_gap", "solve_time", "solutions"]
        assert outcome[0][1] == pytest.approx(12.0) and outcome[3][1:] == (1.0, "OPTIMAL")
        for element_type, name in {(row[0], row[1]) for row in every if row[1] is not None}:
            kept = con.execute(
                "SELECT key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
                "FROM vesk_solve_rows('k1', ?, ?) ORDER BY position", [element_type, name]).fetchall()
            assert kept == [row[2:] for row in every if row[:2] == (element_type, name)]
        assert con.execute("SELECT count(*) FROM vesk_solve_rows('k1', 'variable', 'nothing')").fetchall() == [(0,)]
        with pytest.raises(Exception, match="already holds the rows of a solve"):
            con.execute("SELECT * FROM vesk_solve_prescriptive(?, false, 1, keep => 'k1')", [text]).fetchall()
    finally:
        assert con.execute("SELECT vesk_solve_release('k1')").fetchall() == [(True,)]


def test_a_failure_inside_the_callers_transaction_is_what_the_caller_sees(model, links, monkeypatch):
    tokens = _tokens(model, monkeypatch)
    con = model.con
    Facility, _customer, Link = links
    problem = Problem(model)
    problem.solve_for(Link.share, lower=0, upper=1, where=[Link.cost > 100])
    con.execute("BEGIN")
    with pytest.raises(ValueError, match="^Problem has 0 variable instances for variable on Link"):
        problem.solve()
    con.execute("ROLLBACK")
    problem = _facility_problem(model, links)
    con.execute("BEGIN")
    # The grounding reads committed rows; the write-back runs in this transaction and fails there.
    con.execute("ALTER TABLE link DROP COLUMN share")
    with pytest.raises(RuntimeError, match="could not be written back: link.share"):
        problem.solve()
    con.execute("ROLLBACK")
    assert len(tokens) == 2
    for token in tokens:
        assert con.execute("SELECT vesk_solve_release(?)", [token]).fetchall() == [(False,)]


def test_a_composite_key_whose_text_repeats_apart_is_one_variable(model):
    # A composite key's text leaves NULL parts out, so ('x', NULL) and (NULL, 'x') both read 'x'
    # and lie apart in key order: they stand for one variable, as any two rows of one key do.
    con = model.con
    con.execute("CREATE TABLE item (a VARCHAR, b VARCHAR, qty DOUBLE)")
    con.executemany("INSERT INTO item (a, b) VALUES (?, ?)", [["x", None], ["y", "z"], [None, "x"]])
    Item = model.Concept("Item", identify_by={"a": String, "b": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    problem = Problem(model)
    variable = problem.solve_for(Item.qty, lower=0, upper=1, populate=False)
    problem.maximize(sum(Item.qty))
    problem.solve()
    assert con.execute("SELECT id FROM variable_1 ORDER BY id").fetchall() == [("x",), ("y_z",)]
    # The sum reads every row: the 'x' variable twice.
    assert problem.solve_info().objective_value == pytest.approx(3.0)
    assert variable.solved_values == {"x": 1.0, "y_z": 1.0}


def test_a_repeated_constraint_key_keeps_its_last_instance(model):
    # Keyed by a property that repeats, the bound of each item is an instance of its group's key:
    # the write-back keeps the last instance of each key, which the engine picks for it.
    con = model.con
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.grp = model.Property(f"{Item} has {String:grp}")
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.weight = model.Property(f"{Item} has {Float:weight}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    con.executemany("INSERT INTO item (sku, grp, cap, weight) VALUES (?, ?, ?, ?)",
                    [["a", "g1", 1.0, 1.0], ["b", "g2", 2.0, 2.0], ["c", "g1", 3.0, 3.0], ["d", "g2", 4.0, 5.0],
                     ["e", "g1", 4.0, 4.0]])
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0)
    bound = problem.satisfy(Item.qty <= Item.cap, keyed_by={"grp": String})
    problem.maximize(sum(Item.weight * Item.qty))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(1 + 4 + 9 + 20 + 16)
    text = serialize_prescriptive_problem(problem)
    con.execute("SELECT * FROM vesk_solve_prescriptive(?, false, 1, keep => 'k2')", [text]).fetchall()
    try:
        every = con.execute("SELECT key, value, in_conflict, position FROM vesk_solve_rows('k2', 'constraint', ?)",
                            [bound.name]).fetchall()
        assert len({key for key, *_ in every}) < len(every)
        # The oracle: the last row of each key by position, in row order, in plain SQL.
        expected = con.execute(
            "SELECT key, value, in_conflict, position FROM vesk_solve_rows('k2', 'constraint', ?) "
            "QUALIFY row_number() OVER (PARTITION BY key ORDER BY position DESC) = 1 ORDER BY position",
            [bound.name]).fetchall()
        for last in ("true", "NULL", "false"):
            got = con.execute("SELECT key, value, in_conflict, position FROM vesk_solve_rows('k2', 'constraint', ?, "
                              "last_of_key => " + last + ")", [bound.name]).fetchall()
            assert got == (expected if last == "true" else every), last
    finally:
        con.execute("SELECT vesk_solve_release('k2')").fetchall()
    # The table holds one row per key, its shadow price that of the key's last item.
    rows = dict(con.execute("SELECT grp, shadow_price FROM " + bound.table_name).fetchall())
    assert rows == pytest.approx({key: value for key, value, _c, _p in expected})
    assert rows == pytest.approx({"g1": 4.0, "g2": 5.0})


# What a family's table holds before the solve: the write-back empties a table that holds rows and
# leaves an empty one as it is; either way it ends with this solve's instances only.
BEFORE_THE_SOLVE = [
    ("empty", None),
    ("a stale key", "INSERT INTO cap (id, shadow_price) VALUES ('gone', 9.0)"),
    ("a current key", "INSERT INTO cap (id, shadow_price) VALUES ('s0', 9.0)"),
]


@pytest.mark.parametrize("held, insert", BEFORE_THE_SOLVE, ids=[h for h, _ in BEFORE_THE_SOLVE])
def test_a_familys_table_holds_the_instances_of_the_last_solve(model, held, insert):
    con = model.con
    Supplier, _customer, Route = transport_concepts(model)
    con.execute("INSERT INTO supplier VALUES ('s0', 2), ('s1', 3)")
    con.execute("INSERT INTO route (id, supplier_id, cost) VALUES (0, 's0', -1), (1, 's1', -2), (2, 's1', -1)")
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0, upper=10)
    cap = problem.satisfy(sum(Route.flow).per(Supplier).where(Route.supplier == Supplier) <= Supplier.supply,
                          name="cap")
    other = problem.satisfy(Route.flow <= 5)
    problem.minimize(sum(Route.cost * Route.flow))
    if insert:
        con.execute(insert)
    # The oracle: the instances are the suppliers with a route, in plain SQL.
    instances = "SELECT DISTINCT s.name FROM supplier s JOIN route r ON r.supplier_id = s.name"
    for turn in range(2):
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(-2 * 1 - 2 * 3 if turn == 0 else -2 * 1)
        assert sorted(con.execute("SELECT id FROM " + cap.table_name).fetchall()) == sorted(
            con.execute(instances).fetchall())
        assert con.execute("SELECT count(*) FROM " + other.table_name).fetchall() == [(len(
            con.execute("SELECT id FROM route").fetchall()),)]
        # The second solve: s1 and its routes are gone, its instance with them.
        con.execute("DELETE FROM route WHERE supplier_id = 's1'")
        con.execute("DELETE FROM supplier WHERE name = 's1'")


def test_a_familys_table_dropped_before_the_solve_fails_it_with_nothing_written(model):
    con = model.con
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    con.execute("INSERT INTO item (sku, value) VALUES ('a', 1), ('b', 2)")
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=1)
    bound = problem.satisfy(sum(Item.qty) <= 1)
    problem.maximize(sum(Item.value * Item.qty))
    con.execute("DROP TABLE " + bound.table_name)
    with pytest.raises(duckdb.CatalogException, match=bound.table_name):
        problem.solve()
    assert con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchall() == [(0,)]


def test_the_rows_of_several_families_and_solutions_each_read_their_own(model):
    # With several solutions the engine's rows run solution by solution, each family's in turn, so
    # a family's rows lie in several runs; each solution table must still hold every solution of
    # its own family. The oracle enumerates every assignment of the two choices.
    con = model.con
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.w = model.Property(f"{Item} has {Float:w}")
    Item.pick = model.Property(f"{Item} has {Integer:pick}")
    Box = model.Concept("Box", identify_by={"code": Integer})
    Box.w = model.Property(f"{Box} has {Float:w}")
    Box.use = model.Property(f"{Box} has {Integer:use}")
    items = {"item_a": 1.0, "item_b": 2.0, "an_item_of_a_long_name": 4.0}
    boxes = {10: 10.0, 20: 30.0}
    con.executemany("INSERT INTO item (sku, w) VALUES (?, ?)", [list(r) for r in items.items()])
    con.executemany("INSERT INTO box (code, w) VALUES (?, ?)", [list(r) for r in boxes.items()])
    problem = Problem(model)
    picks = problem.solve_for(Item.pick, type="bin")
    uses = problem.solve_for(Box.use, type="bin")
    problem.satisfy(sum(Item.pick) == 1)
    problem.satisfy(sum(Box.use) == 1)
    problem.minimize(sum(Item.w * Item.pick) + sum(Box.w * Box.use))
    problem.solve(solution_limit=3)
    expected = sorted(itertools.product(items, boxes), key=lambda pair: items[pair[0]] + boxes[pair[1]])[:3]
    assert problem.solve_info().num_points == 3
    for variable, keys, at in ((picks, items, 0), (uses, boxes, 1)):
        rows = con.execute("SELECT sol_index, key_id, val FROM " + variable.temp_table_name).fetchall()
        assert sorted(rows) == sorted(
            (s, str(key), 1.0 if key == pair[at] else 0.0) for s, pair in enumerate(expected) for key in keys)
    assert con.execute("SELECT sku, pick FROM item WHERE pick = 1").fetchall() == [(expected[0][0], 1)]
    assert con.execute("SELECT code, use FROM box WHERE use = 1").fetchall() == [(expected[0][1], 1)]


# (identity columns with their types, keys in insertion order, the identity's fields when
# composite, whether the model makes the table): integer keys inserted in and out of key order
# (the lookup's guess hits, or misses and searches by halves), texts whose byte order is not their
# key order, a composite identity (looked up by its text), and keys past BIGINT. A table the model
# adopts is written through the join on the solution table, whatever its key column's type (a
# HUGEINT or a DECIMAL declared Integer, which the lookup does not take); one it made, and a
# composite identity, by the lookup.
LOOKUP_CASES = [
    ("sku BIGINT", [3, 1, 2, -5, 40], None, True),
    ("sku BIGINT", list(range(0, 6000, 2)), None, True),
    ("sku VARCHAR", ["b", "a_1", "B", "10", "9", "é", ""], None, True),
    ("sku BIGINT", [3, 1, 2, -5, 40], None, False),
    ("sku INTEGER", [7, -1, 0], None, False),
    ("sku UBIGINT", [18446744073709551615, 9223372036854775808, 0, 5], None, False),
    ("sku HUGEINT", [-(2 ** 100), 0, 2 ** 100], None, False),
    ("sku DECIMAL(38,0)", [10 ** 30, 1, 2], None, False),
    ("sku VARCHAR", ["b", "a_1", "B", "10", "9", "é", ""], None, False),
    ("a VARCHAR, b INTEGER", [("x", 1), ("x_y", 2), ("x", None), ("z\\", 3)], ("a", "b"), False),
]


@pytest.mark.parametrize("columns, keys, composite, made", LOOKUP_CASES,
                         ids=[c[0] + ("-made" if c[3] else "-adopted") + "-" + str(i) for i, c in enumerate(LOOKUP_CASES)])
@pytest.mark.parametrize("threads", [1, 4])
def test_written_values_match_the_join_on_the_solution_table(model, columns, keys, composite, made, threads,
                                                             monkeypatch):
    """The write-back's UPDATE looks each row's value up in the kept rows where it can; it must
    write exactly what the UPDATE joined on the solution table writes: every row of a key with a
    value in the first solution, and NULL on every other row (a row the variable's filter leaves
    out holds no decision, whatever it held before)."""
    from morvik_duckdb.reasoners.prescriptive import prescriptive_compiler

    looked_up = []
    statement = prescriptive_compiler._value_update_statement
    monkeypatch.setattr(prescriptive_compiler, "_value_update_statement",
                        lambda *args: looked_up.append(args) or statement(*args))
    con = model.con
    con.execute("SET threads = " + str(threads))
    fields = composite or ("sku",)
    declared = {"a": String, "b": Integer}
    kind = String if "VARCHAR" in columns else Integer
    if not made:
        con.execute("CREATE TABLE item (" + columns + ", cap DOUBLE, active BOOLEAN, qty DOUBLE)")
    Item = model.Concept("Item", identify_by={f: declared.get(f, kind) for f in fields})
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.active = model.Property(f"{Item} has {Integer:active}")
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    rows = [(*(key if composite else (key,)), float(i % 7 + 1), i % 5 != 3, -1.0) for i, key in enumerate(keys)]
    marks = ", ".join("?" * len(rows[0]))
    con.executemany("INSERT INTO item (" + ", ".join(fields) + ", cap, active, qty) VALUES (" + marks + ")",
                    [list(r) for r in rows])
    problem = Problem(model)
    variable = problem.solve_for(Item.qty, lower=0, upper=Item.cap, where=[Item.active == 1])
    problem.maximize(sum(Item.qty))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert bool(looked_up) == (made or composite is not None)
    # The oracle: the same solution table joined as the UPDATE used to join it.
    join = prescriptive_compiler._resolve_populate_target(variable)[0]
    key_cols = ", ".join(fields)
    expected = con.execute(
        "SELECT " + key_cols + ", (SELECT sol.val FROM vesk_sol_variable_1 sol WHERE " + join
        + ") FROM item tbl ORDER BY ALL").fetchall()
    assert con.execute("SELECT " + key_cols + ", qty FROM item ORDER BY ALL").fetchall() == expected
    left_out = [r for r in rows if not r[-2]]
    assert con.execute("SELECT qty FROM item WHERE NOT active::BOOLEAN").fetchall() == [(None,)] * len(left_out)
    assert len(variable.solved_values) > 0


def test_the_value_lookup_refuses_what_it_cannot_answer(model, links):
    problem = _facility_problem(model, links)
    con = model.con
    text = serialize_prescriptive_problem(problem)
    con.execute("SELECT * FROM vesk_solve_prescriptive(?, false, 1, keep => 'kv')", [text]).fetchall()
    try:
        got = con.execute(
            "SELECT k, vesk_solve_value('kv', 'Variable_2', k) FROM (VALUES (9), (3), (4), (NULL)) t(k) ORDER BY k"
        ).fetchall()
        kept = dict(con.execute(
            "SELECT key, value FROM vesk_solve_rows('kv', 'variable', 'Variable_2') WHERE sol_index = 0").fetchall())
        # Present keys by value, absent and NULL keys NULL, a text key as an integer's digits.
        assert got == [(3, kept["3"]), (4, None), (9, kept["9"]), (None, None)]
        assert con.execute("SELECT vesk_solve_value('kv', 'Variable_2', '9')").fetchall() == [(kept["9"],)]
        assert con.execute("SELECT vesk_solve_value('kv', 'nothing', '9')").fetchall() == [(None,)]
        with pytest.raises(Exception, match="no solve rows are kept under the token 'other'"):
            con.execute("SELECT vesk_solve_value('other', 'Variable_2', 9)").fetchall()
        with pytest.raises(Exception, match="the token and the name must not be NULL"):
            con.execute("SELECT vesk_solve_value(NULL, 'Variable_2', 9)").fetchall()
    finally:
        con.execute("SELECT vesk_solve_release('kv')").fetchall()
