"""Range tables: the rows of DuckDB's own range(), fixed or per row of a concept, under names no one else holds."""
import pandas
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.model.model_range import create_range_table

PER_ROW_SQL = 'SELECT o.number, r.range FROM "order" AS o, range({bounds}) AS r(range)'


@pytest.fixture
def model():
    m = Model("ranges")
    yield m
    m.close()


@pytest.fixture
def orders(model):
    order = model.Concept("Order", identify_by={"number": Integer})
    model.Property(f"{order} has {Integer:qty}")
    model.con.execute('INSERT INTO "order" VALUES (10, 3), (11, 0), (12, -1), (13, 2)')
    return order


def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def table_rows(model, name):
    return rows(model, 'SELECT * FROM "' + name + '"')


def registered(model, name):
    found = model.con.execute(
        "SELECT count(*) FROM duckdb_views() WHERE temporary AND view_name = ?", [name]
    ).fetchone()[0]
    return found > 0


@pytest.mark.parametrize("bounds, sql_bounds", [
    ((5,), "5"),
    ((2, 5), "2, 5"),
    ((0, 10, 3), "0, 10, 3"),
    ((10, 0, -3), "10, 0, -3"),
    ((5, 2), "5, 2"),
    ((2.9,), "2"),
    ((-2.9, 1), "-2, 1"),
    ((True,), "1"),
])
def test_fixed_range_holds_what_sql_range_gives(model, bounds, sql_bounds):
    name, frame = create_range_table(model, *bounds)
    expected = rows(model, "SELECT * FROM range(" + sql_bounds + ")")
    assert name == "vesk_range_1"
    assert table_rows(model, name) == expected
    assert list(frame.columns) == ["range"]
    assert sorted((int(v),) for v in frame["range"]) == expected
    assert not registered(model, name)


@pytest.mark.parametrize("make_bounds, sql_bounds", [
    (lambda o, ref: (o.qty,), "o.qty"),
    (lambda o, ref: (0, o.qty), "0, o.qty"),
    (lambda o, ref: (o.qty * 2,), "o.qty * 2"),
    (lambda o, ref: (ref.qty, o.qty + 2), "o.qty, o.qty + 2"),
    (lambda o, ref: (o.qty, 6, 2), "o.qty, 6, 2"),
], ids=["stop", "start-stop", "expression", "reference-and-concept", "step"])
def test_per_row_range_matches_sql_range_joined_per_row(model, orders, make_bounds, sql_bounds):
    name, frame = create_range_table(model, *make_bounds(orders, orders.ref()))
    expected = rows(model, PER_ROW_SQL.format(bounds=sql_bounds))
    assert table_rows(model, name) == expected
    assert list(frame.columns) == ["number", "range"]
    assert registered(model, name)
    assert rows(model, 'SELECT * FROM "' + name + '"') == expected


def test_per_row_range_of_a_composite_identity(model):
    line = model.Concept("Line", identify_by={"region": Integer, "seq": Integer})
    model.Property(f"{line} has {Integer:n}")
    model.con.execute("INSERT INTO line VALUES (1, 1, 2), (1, 2, 1), (2, 1, 3)")
    name, frame = create_range_table(model, line.n)
    assert list(frame.columns) == ["region", "seq", "range"]
    assert table_rows(model, name) == rows(
        model, "SELECT l.region, l.seq, r.range FROM line AS l, range(l.n) AS r(range)"
    )


def test_names_count_up_over_both_kinds(model, orders):
    assert [create_range_table(model, *b)[0] for b in [(2,), (orders.qty,), (1, 3)]] == [
        "vesk_range_1", "vesk_range_2", "vesk_range_3",
    ]


@pytest.mark.parametrize("make_bounds, error, message", [
    (lambda m, o: (), ValueError, "range() takes 1 to 3 integer arguments"),
    (lambda m, o: (1, 2, 3, 4), ValueError, "range() takes 1 to 3 integer arguments"),
    (lambda m, o: ("x",), ValueError, "invalid literal"),
    (lambda m, o: (o.qty, m.Concept("Other", identify_by={"k": Integer}).k), ValueError,
     "range() bounds reference more than one concept (Order, Other)"),
    (lambda m, o: (m.Concept("Loose").ref(),), ValueError, "range() needs Loose to have an identity"),
])
def test_refused_bounds_take_no_name_and_create_nothing(model, orders, make_bounds, error, message):
    bounds = make_bounds(model, orders)
    tables_before = rows(model, "SELECT table_name FROM information_schema.tables")
    with pytest.raises(error) as caught:
        create_range_table(model, *bounds)
    assert message in str(caught.value)
    assert getattr(model, "_range_counter", 0) == 0
    assert rows(model, "SELECT table_name FROM information_schema.tables") == tables_before


def test_models_sharing_a_database_never_take_each_others_tables(model, clean_env):
    other = Model("other", connection=model.con._con)
    try:
        first, _ = create_range_table(model, 3)
        second, _ = create_range_table(other, 2)
        assert (first, second) == ("vesk_range_1", "vesk_range_2")
        assert table_rows(model, first) == [(0,), (1,), (2,)]
        assert table_rows(other, second) == [(0,), (1,)]
    finally:
        other.close()


def test_a_table_already_named_like_a_range_is_left_alone(model):
    squatter = model.Concept("Squatter", table_name="vesk_range_1", identify_by={"k": Integer})
    model.con.execute("INSERT INTO vesk_range_1 VALUES (42)")
    model.con.execute("CREATE VIEW vesk_range_2 AS SELECT 7 AS v")
    model.con.register("vesk_range_3", pandas.DataFrame({"v": [8]}))
    name, _ = create_range_table(model, 2)
    assert name == "vesk_range_4"
    assert table_rows(model, "vesk_range_3") == [(8,)]
    assert table_rows(model, squatter.table_name) == [(42,)]
    assert table_rows(model, "vesk_range_2") == [(7,)]


def test_model_range_wraps_the_table(model, orders):
    wrapper = model.range(orders.qty)
    assert wrapper._wrapper_name == "vesk_range_1" and wrapper._model is model
    assert sorted(map(tuple, wrapper.df.itertuples(index=False))) == table_rows(model, "vesk_range_1")
