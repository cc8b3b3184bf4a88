"""Autocomplete of a table's NULL cells: the predictions against the same tabular call written by
hand, the write-back, and the refusals."""

import pandas as pd
import pytest
from tabular_fixtures import model  # noqa: F401 (the fixture)

from morvik_duckdb import Integer
from morvik_duckdb.reasoners.predictive.tabfm_loading import load_anofox_tabfm_extension
from morvik_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete


def people(model, table="people", target_type="VARCHAR", n=30, unlabeled=(3, 8, 14, 21, 27)):
    """pid, age, city and a label that follows age; the rows at the given positions unlabeled."""
    q = '"' + table.replace('"', '""') + '"'
    model.con.execute(f"CREATE TABLE {q} (pid INTEGER, age DOUBLE, city VARCHAR, label {target_type})")
    for i in range(n):
        if target_type == "VARCHAR":
            label = "old" if i >= n / 2 else "young"
        elif target_type == "INTEGER":
            label = 1 if i >= n / 2 else 0
        else:
            label = 2.0 * i + 1.0
        model.con.execute(f"INSERT INTO {q} VALUES (?, ?, ?, ?)",
                          [1000 - i * 13, float(i), "north" if i % 3 else "south", None if i in unlabeled else label])
    return q


def hand_call(model, q_table, function, features, extra=""):
    """The tabular call over a working view written here; rows of the NULL targets, by pid."""
    assert load_anofox_tabfm_extension(model)
    model.con.execute(
        f"CREATE OR REPLACE VIEW hand_work AS SELECT pid, label, {', '.join(features)},"
        f" ROW_NUMBER() OVER (ORDER BY hash(pid), pid) AS __tabicl_rowid FROM {q_table}")
    model.con.execute("CREATE OR REPLACE VIEW hand_train AS SELECT * FROM hand_work WHERE label IS NOT NULL")
    model.con.execute("CREATE OR REPLACE VIEW hand_test AS SELECT * EXCLUDE (label) FROM hand_work")
    names = ", ".join(f"'{f}'" for f in features + ["__tabicl_rowid"])
    return model.con.execute(
        f"SELECT w.pid, t.yhat, t.yhat_score FROM {function}('hand_train', 'label', test := 'hand_test',"
        f" model := 'tabicl-v2', features := [{names}], opts := MAP {{'seed': '42'{extra}}}) AS t"
        f" JOIN hand_work w USING (__tabicl_rowid) WHERE w.label IS NULL ORDER BY w.pid").df()


def test_classification_fills_the_null_cells(model):
    q = people(model)
    before = model.con.execute(f"SELECT pid, label FROM {q} WHERE label IS NOT NULL ORDER BY pid").fetchall()
    want = hand_call(model, q, "tabfm_classify", ["age", "city"])
    auto = TabICLAutocomplete(model, "people", "label", "pid")
    out = auto.autocomplete()
    assert list(out.columns) == ["pid", "predicted_label", "confidence"]
    assert list(out.index) == list(range(5))
    got = out.sort_values("pid").reset_index(drop=True)
    assert got["pid"].tolist() == want["pid"].tolist()
    assert got["predicted_label"].tolist() == want["yhat"].tolist()
    assert got["confidence"].tolist() == pytest.approx(want["yhat_score"].tolist())
    assert got["predicted_label"].tolist() == ["young", "young", "young", "old", "old"][::-1]
    after = dict(model.con.execute(f"SELECT pid, label FROM {q}").fetchall())
    assert all(after[pid] == label for pid, label in zip(got["pid"], got["predicted_label"]))
    assert all(after[pid] == label for pid, label in before)
    # a second call finds nothing left to fill
    again = auto.autocomplete()
    assert len(again) == 0 and list(again.columns) == ["pid", "predicted_label", "confidence"]


def test_regression_dry_run(model):
    q = people(model, target_type="DOUBLE")
    want = hand_call(model, q, "tabfm_regress", ["age", "city"], extra=", 'context_rows': '10'")
    out = TabICLAutocomplete(model, "people", "label", "pid", task_type="regression").autocomplete(
        context_rows=10, write_back=False)
    assert list(out.columns) == ["pid", "predicted_value"]
    got = out.sort_values("pid")
    assert got["pid"].tolist() == want["pid"].tolist()
    assert got["predicted_value"].tolist() == pytest.approx(want["yhat"].astype(float).tolist())
    assert model.con.execute(f"SELECT count(*) FROM {q} WHERE label IS NULL").fetchone()[0] == 5


def test_integer_labels_come_back_as_text_and_are_stored_as_integers(model):
    q = people(model, target_type="INTEGER")
    out = TabICLAutocomplete(model, "people", "label", "pid").autocomplete()
    assert set(out["predicted_label"]) == {"0", "1"}
    stored = dict(model.con.execute(f"SELECT pid, label FROM {q}").fetchall())
    assert all(stored[pid] == int(label) for pid, label in zip(out["pid"], out["predicted_label"]))


def test_nothing_to_fill_makes_no_call(model):
    q = people(model, unlabeled=())
    auto = TabICLAutocomplete(model, "people", "label", "pid", task_type="regression")
    out = auto.autocomplete()
    assert list(out.columns) == ["pid", "predicted_value"] and len(out) == 0
    views = {r[0] for r in model.con.execute("SELECT view_name FROM duckdb_views()").fetchall()}
    assert auto._working_view() in views and auto._working_view() + "_train" not in views
    assert model.con.execute(f"SELECT count(*) FROM {q} WHERE label IS NULL").fetchone()[0] == 0


def test_no_labeled_row_is_refused(model):
    people(model, n=4, unlabeled=(0, 1, 2, 3))
    with pytest.raises(ValueError, match=r"^TabICL: 'label' has no non-NULL \(labeled\) rows to train on"):
        TabICLAutocomplete(model, "people", "label", "pid").autocomplete()


@pytest.mark.parametrize("features, message", [
    (["age", "pid"], r"\(\['pid'\]\)\.$"),
    (["label", "pid"], r"\(\['label', 'pid'\]\)\.$"),
])
def test_features_may_not_name_the_id_or_target(model, features, message):
    people(model)
    auto = TabICLAutocomplete(model, "people", "label", "pid", feature_cols=features)
    with pytest.raises(ValueError, match=r"^TabICLAutocomplete: feature_cols cannot include id_col/target_col " + message):
        auto.autocomplete()
    assert model.con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'vesk_%'").fetchone()[0] == 0


@pytest.mark.parametrize("features, columns", [
    (["city", "age"], ["pid", "label", "city", "age", "__tabicl_rowid"]),
    (None, ["pid", "label", "age", "city", "__tabicl_rowid"]),
])
def test_working_view_columns(model, features, columns):
    people(model)
    auto = TabICLAutocomplete(model, "people", "label", "pid", feature_cols=features)
    auto.autocomplete(write_back=False)
    got = [r[0] for r in model.con.execute(f'DESCRIBE "{auto._working_view()}"').fetchall()]
    assert got == columns


def test_odd_names_and_a_concept_as_table(model):
    q = people(model, table='we.ird"t')
    out = TabICLAutocomplete(model, 'we.ird"t', "label", "pid").autocomplete()
    assert len(out) == 5
    assert model.con.execute(f"SELECT count(*) FROM {q} WHERE label IS NULL").fetchone()[0] == 0
    thing = model.Concept("Thing", identify_by={"code": Integer})
    model.con.execute("SELECT 1")
    model.con.execute("ALTER TABLE thing ADD COLUMN x DOUBLE")
    model.con.execute("ALTER TABLE thing ADD COLUMN kind VARCHAR")
    model.con.execute("INSERT INTO thing SELECT i, i, CASE WHEN i % 4 = 0 THEN NULL WHEN i < 10 THEN 'lo' ELSE 'hi' END"
                      " FROM range(20) t(i)")
    out = TabICLAutocomplete(model, thing, "kind", "code").autocomplete()
    assert sorted(out["code"]) == [0, 4, 8, 12, 16]
    assert model.con.execute("SELECT count(*) FROM thing WHERE kind IS NULL").fetchone()[0] == 0


def test_write_back_touches_only_cells_still_null(model):
    q = people(model)
    auto = TabICLAutocomplete(model, "people", "label", "pid")
    # a cell filled by someone else after the read keeps its value; a NULL id is never matched
    model.con.execute(f"UPDATE {q} SET label = 'kept' WHERE pid = 1000 - 3 * 13")
    model.con.execute(f"INSERT INTO {q} VALUES (NULL, 5.0, 'north', NULL)")
    out = pd.DataFrame({"pid": [1000 - 3 * 13, 1000 - 8 * 13, None], "predicted_label": ["x", "y", "z"],
                        "confidence": [1.0, 1.0, 1.0]})
    auto._write_back(out)
    rows = dict(model.con.execute(f"SELECT coalesce(pid, -1), label FROM {q} WHERE pid IN (961, 896) OR pid IS NULL"
                                  ).fetchall())
    assert rows == {961: "kept", 896: "y", -1: None}
    names = {r[0] for r in model.con.execute("SHOW TABLES").fetchall()}
    assert not any(name.endswith("_writeback") for name in names)


def test_failed_update_unregisters_the_frame(model):
    people(model)
    auto = TabICLAutocomplete(model, "people", "nosuchcolumn", "pid")
    with pytest.raises(Exception):
        auto._write_back(pd.DataFrame({"pid": [1], "predicted_label": ["x"], "confidence": [1.0]}))
    with pytest.raises(Exception):
        model.con.execute(f'SELECT * FROM "vesk_{auto._name}_writeback"')


def test_date_keys_are_matched_and_written(model):
    model.con.execute("CREATE TABLE days (day DATE, temp DOUBLE, weather VARCHAR)")
    model.con.execute(
        "INSERT INTO days SELECT DATE '2024-01-01' + CAST(i AS INTEGER), i, CASE WHEN i % 5 = 0 THEN NULL WHEN i < 10 THEN 'cold'"
        " ELSE 'warm' END FROM range(20) t(i)")
    out = TabICLAutocomplete(model, "days", "weather", "day").autocomplete()
    assert len(out) == 4
    assert model.con.execute("SELECT count(*) FROM days WHERE weather IS NULL").fetchone()[0] == 0


def test_a_table_without_feature_columns_is_refused_without_a_crash(model):
    """Only the id and the target: nothing to learn from. The tabular call refuses it clearly (it
    used to index past the end of its feature list)."""
    model.con.execute("CREATE TABLE t (id INTEGER, label VARCHAR)")
    model.con.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, NULL)")
    with pytest.raises(Exception, match="no feature column"):
        TabICLAutocomplete(model, "t", "label", "id").autocomplete()


@pytest.mark.parametrize("target_type, refused", [("VARCHAR", True), ("INTEGER", False), ("DOUBLE", False)])
def test_a_regression_over_labels_that_are_no_numbers_is_refused_by_name(model, target_type, refused):
    q = people(model, target_type=target_type)
    auto = TabICLAutocomplete(model, "people", "label", "pid", task_type="regression")
    if not refused:
        assert len(auto.autocomplete(write_back=False)) == 5
        return
    with pytest.raises(ValueError, match=r"^TabICLAutocomplete\(task_type='regression'\): the label '(old|young)' of"
                                         r" 'label' is not a number.*task_type='classification'"):
        auto.autocomplete()
    assert model.con.execute(f"SELECT count(*) FROM {q} WHERE label IS NULL").fetchone()[0] == 5
