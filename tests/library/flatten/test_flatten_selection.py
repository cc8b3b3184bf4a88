"""Which child columns become features: numeric, rate and share selection, the column budget,
list columns, and the same choice on every call (equal counts ordered by the value)."""

import pytest

from flatten_support import columns, rows
from morvik_duckdb import Boolean, Date, Float, Integer, String
from morvik_duckdb.reasoners.predictive import predictive_flatten as pf


@pytest.fixture
def events(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    event = model.Concept("Event", identify_by={"eid": Integer})
    model.Property(f"{event} of {root:events}")
    return model, root, event


def _insert(model, table, cols, data):
    """All rows in one statement (one execute per row through the proxy is slow)."""
    marks = "(" + ", ".join("?" * len(cols)) + ")"
    model.con.execute("INSERT INTO " + table + " (" + ", ".join(cols) + ") VALUES " + ", ".join([marks] * len(data)),
                      [value for row in data for value in row])


def _fill(model, table, column, values):
    _insert(model, table, ["eid", column], [[i, v] for i, v in enumerate(values)])


@pytest.mark.parametrize(
    "values, spelling",
    [
        ([" T", "f", None], "t"),
        (["yes", "yes"], "yes"),
        (["Yes", "NO"], "yes"),
        (["Y", " n "], "y"),
        (["f"], "t"),
        (["t", "yes"], None),
        (["t", "f", "true"], None),
        ([None, None], None),
    ],
)
def test_boolean_spelling_of_a_text_column(events, values, spelling):
    model, _, event = events
    model.Property(f"{event} has {String:flag}")
    _fill(model, "event", "flag", values)
    assert pf._boolean_true_value_for_string_column(model, "event", "flag", "VARCHAR") == spelling
    expected = [] if spelling is None else [("flag", spelling)]
    assert [(n, t) for n, _, t in pf._rate_agg_properties(model, event)] == expected


def test_selection_kinds(events):
    model, _, event = events
    model.Property(f"{event} has {Float:score}")
    model.Property(f"{event} has {Integer:n}")
    model.Property(f"{event} has {Date:day}")
    model.Property(f"{event} has {Boolean:ok}")
    model.Property(f"{event} has {String:kind}")
    model.con.execute("ALTER TABLE event ADD COLUMN labels VARCHAR[]")
    model.Property(f"{event} has {String:labels}")
    model.con.execute("INSERT INTO event (eid, kind, labels) VALUES (1, 'a', ['t']), (2, 'b', ['f'])")
    assert [n for n, _ in pf._own_scalar_properties(event)] == ["eid", "score", "n", "day", "ok", "kind", "labels"]
    assert [n for n, _ in pf._numeric_agg_properties(event)] == ["score", "n"]
    assert [(n, t) for n, _, t in pf._rate_agg_properties(model, event)] == [("ok", None)]
    assert pf._categorical_agg_properties(model, event, None, 0.01) == []
    assert [(n, s) for n, _, s in pf._categorical_agg_properties(model, event, 2, 0.01)] == [
        ("kind", [("a", 0.5), ("b", 0.5)])
    ]


@pytest.mark.parametrize(
    "counts, k, floor, shares",
    [
        ({"a": 50, "b": 30, "c": 20}, 3, 0.01, [("a", 0.5), ("b", 0.3), ("c", 0.2)]),
        ({"a": 50, "b": 50}, 3, 0.01, []),
        ({"a": 500, "b": 497, "c": 3}, 3, 0.01, []),
        # Equal counts at the k-th place: the smaller value, on every call.
        ({"x": 2, "b": 1, "a": 1, "c": 1}, 2, 0.01, [("x", 0.4), ("a", 0.2)]),
        ({"it's": 2, "o": 2}, 2, 0.01, [("it's", 0.5), ("o", 0.5)]),
    ],
)
def test_top_category_shares(events, counts, k, floor, shares):
    model, _, event = events
    model.Property(f"{event} has {String:kind}")
    values = [value for value, n in counts.items() for _ in range(n)] + [None]
    _fill(model, "event", "kind", values)
    for _ in range(3):
        assert pf._top_category_shares(model, "event", "kind", k, floor) == pytest.approx(shares)


def test_tied_categories_give_the_same_columns_to_view_and_subquery(events):
    """Many equal counts at the boundary: the view is created and its shares are right."""
    model, root, event = events
    model.Property(f"{event} has {String:kind}")
    model.con.execute("INSERT INTO root VALUES (1)")
    values = [chr(ord("a") + i % 26) for i in range(26 * 4)]
    model.con.executemany("INSERT INTO event (eid, events_id, kind) VALUES (?, 1, ?)",
                          [[i, v] for i, v in enumerate(values)])
    pf.create_flatten_view(model, root, "v", categorical_topk=3)
    assert columns(model, "v")[-3:] == ["events_kind_share_a", "events_kind_share_b", "events_kind_share_c"]
    assert rows(model, "SELECT events_kind_share_a FROM v") == [(1 / 26,)]


def test_rate_column_is_never_a_category(events):
    model, _, event = events
    model.Property(f"{event} has {String:flag}")
    _fill(model, "event", "flag", ["t", "f", "t"])
    assert pf._categorical_agg_properties(model, event, 1, 0.01) == []


def test_list_type_classification():
    assert [pf._is_embedding_sql_type(t) for t in ("DOUBLE[]", "decimal(18,3)[]", "INTEGER[]", "UHUGEINT[]")] == [
        True, True, True, False]
    assert [pf._is_multi_categorical_sql_type(t) for t in ("VARCHAR[]", "BOOLEAN[]", "UHUGEINT[]", "FLOAT[384]",
                                                           "VARCHAR", "")] == [True, True, True, False, False, False]


def test_list_column_skips_null_elements_and_caps_values(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.con.execute("ALTER TABLE item ADD COLUMN tags VARCHAR[]")
    model.Property(f"{item} has {String:tags}")
    model.con.execute("INSERT INTO item VALUES (1, ['red', NULL, NULL, NULL]), (2, ['red', 'it''s']), (3, [])")
    assert pf._multi_categorical_top_values(model, "item", "tags") == ["red", "it's"]
    pf.create_flatten_view(model, item, "v")
    assert columns(model, "v") == ["id", "tags_is_red", "tags_is_it's"]
    assert rows(model, "SELECT * FROM v ORDER BY id") == [(1, 1, 0), (2, 1, 1), (3, 0, 0)]
    model.con.execute("INSERT INTO item SELECT 10 + i, ['v' || i] FROM range(25) t(i)")
    assert len(pf._multi_categorical_top_values(model, "item", "tags")) == 20


# -- the column budget -------------------------------------------------------


def _budget_child(model, event, specs, n_rows=1000):
    """Columns given as (name, kind, non-NULL share, distinct values)."""
    for name, kind, _, _ in specs:
        model.Property(f"{event} has {Float if kind == 'num' else String:{name}}")
    data = []
    for i in range(n_rows):
        row = [i]
        for _, kind, share, distinct in specs:
            if i >= share * n_rows:
                row.append(None)
            elif kind == "num":
                row.append(float(i % distinct))
            else:
                row.append("t" if distinct == 1 or i % 2 else "f")
        data.append(row)
    _insert(model, "event", ["eid"] + [name for name, _, _, _ in specs], data)


@pytest.mark.parametrize(
    "specs, max_columns, kept",
    [
        # An always-"t" flag loses against two varying numeric columns.
        ([("a", "num", 0.8, 5), ("b", "num", 0.6, 5), ("flag", "txt", 1.0, 1)], 2, (["a", "b"], [])),
        # Varying beats near-constant; free slots are not refilled.
        ([("a", "num", 1.0, 1), ("b", "num", 0.5, 3), ("c", "num", 1.0, 1), ("flag", "txt", 1.0, 1)], 3,
         (["b"], [])),
        # Coverage decides membership, each list keeps its own order.
        ([("a", "num", 0.5, 3), ("b", "num", 0.7, 3), ("flag", "txt", 0.9, 2)], 2, (["b"], ["flag"])),
        # Equal coverage: numeric before rate.
        ([("flag", "txt", 1.0, 2), ("a", "num", 1.0, 3)], 1, (["a"], [])),
        ([("a", "num", 1.0, 3), ("flag", "txt", 1.0, 2)], 0, ([], [])),
        ([("a", "num", 1.0, 3), ("flag", "txt", 1.0, 2)], None, (["a"], ["flag"])),
        ([("a", "num", 1.0, 3), ("flag", "txt", 1.0, 2)], 2, (["a"], ["flag"])),
    ],
)
def test_column_budget(events, specs, max_columns, kept):
    model, _, event = events
    _budget_child(model, event, specs)
    numeric, rate = pf._budgeted_child_agg_properties(model, event, max_columns)
    assert ([n for n, _ in numeric], [n for n, _, _ in rate]) == kept


def test_all_near_constant_keeps_the_first_in_pool_order(events):
    model, _, event = events
    model.Property(f"{event} has {Float:a}")
    model.Property(f"{event} has {Float:b}")
    model.Property(f"{event} has {Float:c}")
    numeric, rate = pf._budgeted_child_agg_properties(model, event, 2)  # empty table
    assert [n for n, _ in numeric] == ["a", "b"] and rate == []


@pytest.mark.parametrize("top, near_constant", [(995, False), (996, True)])
def test_near_constant_threshold_is_strict(events, top, near_constant):
    model, _, event = events
    model.Property(f"{event} has {Float:a}")
    _fill(model, "event", "a", [1.0] * top + [float(i + 2) for i in range(1000 - top)] + [None] * 10)
    flag, coverage = pf._column_variability_and_coverage(model, "event", "a")
    assert (flag, coverage) == (near_constant, pytest.approx(1000 / 1010))


def test_shares_are_outside_the_budget(events):
    model, root, event = events
    _budget_child(model, event, [("a", "num", 1.0, 3), ("b", "num", 1.0, 4)], n_rows=10)
    model.Property(f"{event} has {String:kind}")
    model.con.execute("UPDATE event SET kind = CASE WHEN eid % 2 = 0 THEN 'x' ELSE 'y' END")
    sql = pf._child_aggregate_sql(model, event, "events_id", "events", max_columns=1, categorical_topk=2)
    assert sql == (
        'SELECT "events_id" AS "join_key", COUNT(*) AS "events_count", MIN("a") AS "events_a_min", '
        'MAX("a") AS "events_a_max", AVG("a") AS "events_a_avg", SUM("a") AS "events_a_sum", '
        'AVG(("kind" = \'x\')::INTEGER) AS "events_kind_share_x", AVG(("kind" = \'y\')::INTEGER) AS '
        '"events_kind_share_y" FROM "event" GROUP BY "events_id"'
    )
