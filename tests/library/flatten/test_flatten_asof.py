"""The as-of rollups at their edges: equal timestamps, a cutoff equal to an event's time, window
boundaries, NULL times, keys and values."""

import pytest

from flatten_support import rows
from morvik_duckdb import Date, DateTime, Float, Integer, String
from morvik_duckdb.reasoners.predictive import predictive_flatten as pf


@pytest.fixture
def ledger(model):
    root = model.Concept("Acct", identify_by={"id": Integer})
    model.Property(f"{root} has {DateTime:cut}")
    entry = model.Concept("Entry", identify_by={"eid": Integer})
    model.Property(f"{entry} of {root:entries}")
    model.Property(f"{entry} has {DateTime:at}")
    model.Property(f"{entry} has {Float:v}")
    model.Property(f"{entry} has {String:ok}")
    return model, root, entry


def _entries(model, data):
    model.con.execute('INSERT INTO entry (eid, entries_id, "at", v, ok) VALUES '
                      + ", ".join(["(?, ?, ?, ?, ?)"] * len(data)), [x for row in data for x in row])


def _view(model, root, windows=("30 days",)):
    pf.create_flatten_view(model, root, "v", cutoff_col="cut", windows=list(windows))
    return rows(model, """SELECT id, entries_count, entries_v_sum, entries_v_min, entries_v_max, entries_v_avg,
                                 entries_ok_rate, entries_count_last_30days, entries_v_sum_last_30days,
                                 entries_v_avg_last_30days, entries_ok_rate_last_30days FROM v ORDER BY id""")


def test_window_boundary_and_equal_timestamps(ledger):
    model, root, _ = ledger
    model.con.execute("INSERT INTO acct VALUES (1, TIMESTAMP '2024-03-31'), (2, TIMESTAMP '2024-03-01'), (3, NULL),"
                      " (4, TIMESTAMP '2024-01-01')")
    _entries(model, [
        (1, 1, "2024-03-01", 1.0, "t"),   # exactly T - 30 days: all time only
        (2, 1, "2024-03-21", 2.0, "f"),
        (3, 1, "2024-03-31", 4.0, "t"),   # exactly T: included
        (4, 1, "2024-04-01", 100.0, "t"),  # after T
        (5, 2, "2024-03-01", 1.0, None),  # two events at T
        (6, 2, "2024-03-01", 3.0, "t"),
        (7, 2, None, 50.0, "t"),          # no time: never counted
        (8, None, "2024-02-01", 60.0, "t"),  # no key
        (9, 4, "2024-02-01", 5.0, "t"),   # only after the cutoff
    ])
    assert _view(model, root) == [
        (1, 3, 7.0, 1.0, 4.0, 7.0 / 3, 2 / 3, 2, 6.0, 3.0, 0.5),
        (2, 2, 4.0, 1.0, 3.0, 2.0, 1.0, 2, 4.0, 2.0, 1.0),
        (3, 0, None, None, None, None, None, 0, 0.0, None, None),
        (4, 0, None, None, None, None, None, 0, 0.0, None, None),
    ]


def test_null_values_in_a_window(ledger):
    """A window whose events hold no value: count 2, sum 0, mean and rate NULL (not 0)."""
    model, root, _ = ledger
    model.con.execute("INSERT INTO acct VALUES (1, TIMESTAMP '2024-03-31')")
    _entries(model, [(1, 1, "2024-01-01", 6.0, "t"), (2, 1, "2024-03-20", None, None),
                     (3, 1, "2024-03-30", None, None)])
    assert _view(model, root) == [(1, 3, 6.0, 6.0, 6.0, 6.0, 1.0, 2, 0.0, None, None)]


def test_cumulative_subquery_without_statistics_has_three_columns(ledger):
    model, _, entry = ledger
    sql = pf._child_cumulative_sql(model, entry, "entries_id", "at", "e", [], rate_props=[], categorical_props=None)
    assert sql == ('SELECT "entries_id" AS "join_key", "at" AS "__cutoff_time", COUNT(*) OVER (PARTITION BY '
                   '"entries_id" ORDER BY "at") AS "e_count" FROM "entry"')


def test_as_of_join_clause_and_window_labels():
    assert pf._asof_rollup_join_sql('"r"', '"id"', '"r"."t"', "SELECT 1", '"a"') == (
        'ASOF LEFT JOIN (SELECT 1) AS "a" ON "r"."id" = "a"."join_key" AND "r"."t" >= "a"."__cutoff_time"')
    assert [pf._window_label(w) for w in ("30 days", "1 day 12:00:00", "30-days", "7 Tage")] == [
        "30days", "1day120000", "30days", "7Tage"]


def test_grouped_rollup_null_foreign_key_and_all_null_columns(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    child = model.Concept("Kid", identify_by={"kid": Integer})
    model.Property(f"{child} of {root:kids}")
    model.Property(f"{child} has {Float:x}")
    model.Property(f"{child} has {String:ok}")
    model.Property(f"{child} has {Date:born}")
    model.con.execute("INSERT INTO root VALUES (1), (2)")
    model.con.execute("INSERT INTO kid (kid, kids_id, x, ok) VALUES (1, 1, NULL, NULL), (2, NULL, 3.0, 't'), "
                      "(3, 2, 1.0, 'f')")
    sql = pf._child_aggregate_sql(model, child, "kids_id", "kids")
    assert rows(model, sql + " ORDER BY 1 NULLS LAST") == [
        (1, 1, None, None, None, None, None), (2, 1, 1.0, 1.0, 1.0, 1.0, 0.0), (None, 1, 3.0, 3.0, 3.0, 3.0, 1.0)]
