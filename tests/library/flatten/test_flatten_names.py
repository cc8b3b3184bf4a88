"""Column names and order of the flatten view, and names kept unique the way the database
compares identifiers (ignoring case)."""

import warnings

import pytest

from flatten_support import columns, rows
from morvik_duckdb import Date, DateTime, Float, Integer, String
from morvik_duckdb.reasoners.predictive import predictive_flatten as pf


def _worked_example(m):
    region = m.Concept("Region", identify_by={"rid": Integer})
    m.Property(f"{region} has {String:code}")
    customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{customer} has {String:name}")
    m.Property(f"{customer} has {DateTime:signup_at}")
    m.Property(f"{customer} lives in {region:region}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} placed by {customer:orders}")
    m.Property(f"{order} has {Float:amount}")
    return customer, order


def test_worked_example_columns_in_order(model):
    customer, _ = _worked_example(model)
    assert pf.create_flatten_view(model, customer, "features") == "features"
    assert columns(model, "features") == [
        "id", "name", "signup_at_year", "signup_at_month", "signup_at_dow", "region_code", "orders_count",
        "orders_amount_min", "orders_amount_max", "orders_amount_avg", "orders_amount_sum",
    ]


def test_cutoff_mode_columns_all_time_then_each_window(model):
    customer, order = _worked_example(model)
    model.Property(f"{order} has {Date:placed_on}")
    pf.create_flatten_view(model, customer, "v", cutoff_col="signup_at", windows=["30 days", "1 day 12:00:00"])
    assert columns(model, "v")[6:] == [
        "orders_count", "orders_amount_sum", "orders_amount_min", "orders_amount_max", "orders_amount_avg",
        "orders_count_last_30days", "orders_amount_sum_last_30days", "orders_amount_avg_last_30days",
        "orders_count_last_1day120000", "orders_amount_sum_last_1day120000", "orders_amount_avg_last_1day120000",
    ]


def test_root_alone_has_no_join_line_and_ends_after_from(model):
    lone = model.Concept("Lone", identify_by={"id": Integer})
    model.Property(f"{lone} has {Float:x}")
    sql = pf.build_flatten_sql(model, lone)
    assert sql == 'SELECT "root"."id" AS "id",\n       "root"."x" AS "x"\nFROM "lone" AS "root"\n'


def test_depth_two_names_count_then_min_max_sum_avg(model):
    customer, order = _worked_example(model)
    item = model.Concept("Item", identify_by={"iid": Integer})
    model.Property(f"{item} part of {order:lines}")
    model.Property(f"{item} has {Integer:qty}")
    pf.create_flatten_view(model, customer, "v", max_depth=2)
    assert columns(model, "v")[-5:] == [
        "orders_lines_count", "orders_lines_qty_min", "orders_lines_qty_max", "orders_lines_qty_sum",
        "orders_lines_qty_avg",
    ]
    # A child without grandchildren is rolled up exactly as at depth 1.
    plain = model.Concept("Plain", identify_by={"id": Integer})
    model.Property(f"{plain} has {Float:x}")
    note = model.Concept("Note", identify_by={"nid": Integer})
    model.Property(f"{note} about {plain:notes}")
    model.Property(f"{note} has {Float:w}")
    assert pf.build_flatten_sql(model, plain, max_depth=2) == pf.build_flatten_sql(model, plain)


def test_column_name_not_member_name_and_parent_key_left_out(model):
    region = model.Concept("Region", identify_by={"rid": Integer})
    model.Property(f"{region} has {String:code}", column_name="region_code_txt")
    city = model.Concept("City", identify_by={"id": Integer})
    model.Property(f"{city} has {Date:founded}")
    model.Property(f"{city} in {region:area}")
    pf.create_flatten_view(model, city, "v")
    assert columns(model, "v") == ["id", "founded_year", "founded_month", "founded_dow", "area_region_code_txt"]


def test_view_name_with_a_double_quote_and_replacement(model):
    customer, _ = _worked_example(model)
    name = 'my "flat" view'
    assert pf.create_flatten_view(model, customer, name) == name
    model.con.execute("INSERT INTO customer (id, name) VALUES (1, 'a')")
    pf.create_flatten_view(model, customer, name)
    assert rows(model, 'SELECT id, orders_count FROM "my ""flat"" view"') == [(1, 0)]


# -- unique names ------------------------------------------------------------


@pytest.mark.parametrize(
    "names, unique",
    [
        (["a", "b"], ["a", "b"]),
        (["a", "A"], ["a", "A_2"]),
        (["x", "x", "x"], ["x", "x_2", "x_3"]),
        # A generated name never takes a name asked for elsewhere.
        (["x", "x", "x_2"], ["x", "x_3", "x_2"]),
        (["x_2", "x", "X"], ["x_2", "x", "X_3"]),
    ],
)
def test_unique_names(names, unique):
    assert pf._unique_names(names) == unique


def _distinct_ignoring_case(names):
    return len({n.lower() for n in names}) == len(names)


def test_root_column_named_like_a_rollup_column(model):
    customer, _ = _worked_example(model)
    model.Property(f"{customer} has {Integer:orders_count}")
    model.con.execute("INSERT INTO customer (id, name, orders_count) VALUES (1, 'a', 42)")
    model.con.execute('INSERT INTO "order" (oid, orders_id, amount) VALUES (1, 1, 2.0), (2, 1, 3.0)')
    pf.create_flatten_view(model, customer, "v")
    names = columns(model, "v")
    assert _distinct_ignoring_case(names)
    assert rows(model, 'SELECT orders_count, orders_count_2 FROM v') == [(42, 2)]


def test_parent_and_child_with_the_same_via_name(model):
    team = model.Concept("Team", identify_by={"tid": Integer})
    model.Property(f"{team} has {Integer:count}")
    player = model.Concept("Player", identify_by={"id": Integer})
    model.Property(f"{player} plays for {team:team}")
    badge = model.Concept("Badge", identify_by={"bid": Integer})
    model.Property(f"{badge} held by {player:team}")
    model.con.execute("INSERT INTO team VALUES (1, 7)")
    model.con.execute("INSERT INTO player (id, team_id) VALUES (1, 1)")
    model.con.execute("INSERT INTO badge (bid, team_id) VALUES (1, 1), (2, 1), (3, 1)")
    pf.create_flatten_view(model, player, "v")
    assert columns(model, "v") == ["id", "team_count", "team_count_2"]
    assert rows(model, "SELECT * FROM v") == [(1, 7, 3)]


def test_windows_with_equal_labels_get_distinct_aliases_and_names(model):
    customer, order = _worked_example(model)
    model.Property(f"{order} has {Date:placed_on}")
    model.con.execute("INSERT INTO customer (id, signup_at) VALUES (1, TIMESTAMP '2024-03-01')")
    model.con.execute("""INSERT INTO "order" (oid, orders_id, amount, placed_on) VALUES
                         (1, 1, 1.0, DATE '2024-02-28'), (2, 1, 2.0, DATE '2024-01-15')""")
    windows = ["30 days", "30  days", "30 DAYS", "1 year"]
    pf.create_flatten_view(model, customer, "v", cutoff_col="signup_at", windows=windows)
    counts = [n for n in columns(model, "v") if n.startswith("orders_count_last_")]
    assert counts == ["orders_count_last_30days", "orders_count_last_30days_2", "orders_count_last_30DAYS_3",
                      "orders_count_last_1year"]
    assert _distinct_ignoring_case(columns(model, "v"))
    assert rows(model, "SELECT " + ", ".join(counts) + " FROM v") == [(1, 1, 1, 2)]


def test_categories_differing_only_in_case(model):
    """Two values that differ only in case give two share columns, each with its own value."""
    customer, order = _worked_example(model)
    model.Property(f"{order} has {String:tag}")
    model.con.execute("INSERT INTO customer (id) VALUES (1)")
    model.con.execute("""INSERT INTO "order" (oid, orders_id, tag) VALUES
                         (1, 1, 'A'), (2, 1, 'a'), (3, 1, 'a'), (4, 1, 'b')""")
    pf.create_flatten_view(model, customer, "v", categorical_topk=2)
    assert columns(model, "v")[-2:] == ["orders_tag_share_a", "orders_tag_share_A_2"]
    assert rows(model, "SELECT orders_tag_share_a, orders_tag_share_A_2 FROM v") == [(0.5, 0.25)]
    # The same in the as-of rollup.
    model.Property(f"{order} has {Date:placed_on}")
    model.con.execute("UPDATE \"order\" SET placed_on = DATE '2024-01-01'")
    model.con.execute("UPDATE customer SET signup_at = TIMESTAMP '2024-02-01'")
    pf.create_flatten_view(model, customer, "c", categorical_topk=2, cutoff_col="signup_at", windows=["60 days"])
    assert rows(model, """SELECT orders_tag_share_a, orders_tag_share_A_2, orders_tag_share_a_last_60days,
                                 orders_tag_share_A_last_60days_2 FROM c""") == [(0.5, 0.25, 0.5, 0.25)]


def test_list_elements_differing_only_in_case(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.con.execute("ALTER TABLE item ADD COLUMN tags VARCHAR[]")
    model.Property(f"{item} has {String:tags}")
    model.con.execute("INSERT INTO item VALUES (1, ['Red', 'red']), (2, ['red', NULL]), (3, NULL)")
    pf.create_flatten_view(model, item, "v")
    assert columns(model, "v") == ["id", "tags_is_red", "tags_is_Red_2"]
    assert rows(model, "SELECT * FROM v ORDER BY id") == [(1, 1, 1), (2, 1, 0), (3, None, None)]


@pytest.mark.parametrize("sql_type, values, want", [
    ("FLOAT[4]", "[0.5, 1.0, NULL, -2.0]", (0.5, 1.0, None, -2.0)),
    ("INTEGER[2]", "[3, 4]", (3.0, 4.0)),
    ("DECIMAL(6,2)[3]", "[1.25, 2.50, 3.75]", (1.25, 2.5, 3.75)),
])
def test_fixed_size_numeric_array_becomes_one_feature_per_element(model, sql_type, values, want):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.con.execute(f"ALTER TABLE item ADD COLUMN emb {sql_type}")
    model.Property(f"{item} has {Float:emb}")
    model.con.execute(f"INSERT INTO item VALUES (1, {values}), (2, NULL)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pf.create_flatten_view(model, item, "v")
    assert columns(model, "v") == ["id"] + ["emb_" + str(i) for i in range(len(want))]
    # oracle: the elements read straight from the table
    oracle = rows(model, "SELECT " + ", ".join(f"CAST(emb[{i + 1}] AS DOUBLE)" for i in range(len(want)))
                  + " FROM item ORDER BY id")
    assert rows(model, "SELECT * EXCLUDE (id) FROM v ORDER BY id") == oracle == [want, (None,) * len(want)]


@pytest.mark.parametrize("sql_type", ["FLOAT[2][3]", "VARCHAR[2]", "FLOAT[3][]"])
def test_arrays_that_are_not_flat_numbers_are_not_expanded(sql_type):
    assert pf._fixed_numeric_array_size(sql_type) is None


def test_embedding_column_pruned_with_a_warning_at_the_callers_line(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.con.execute("ALTER TABLE item ADD COLUMN vec DOUBLE[]")
    model.Property(f"{item} has {Float:vec}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sql = pf.build_flatten_sql(model, item)
    assert '"vec"' not in sql
    assert [str(w.message) for w in caught] == [
        "predictive_flatten: column 'vec' on 'item' is an embedding (DOUBLE[]) -- pruned from TabICL's "
        "feature set (no dimensionality-reduction support yet)."
    ]
    assert caught[0].filename == __file__
