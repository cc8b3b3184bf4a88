"""Numeric feature data shared by the estimators that run outside the database: the numeric-only
check, the training fill values and the (X, y) extraction."""

import duckdb
import numpy as np
import pandas as pd
import pytest

from morvik_duckdb.reasoners.predictive.predictive_tabicl_numeric import (
    _check_features_are_numeric,
    _check_handle_missing,
    _compute_train_fill_stats,
    _extract_xy,
    _fill_missing_in_frame,
)


@pytest.fixture
def con():
    c = duckdb.connect()
    yield c
    c.close()


@pytest.fixture
def typed_view(con):
    con.execute(
        "CREATE VIEW dv AS SELECT 1 AS id, 1.5::DECIMAL(18,3) AS price, true AS flag, 2::UTINYINT AS small,"
        " 'x' AS colour, DATE '2024-01-01' AS day, TIMESTAMP '2024-01-01 10:00' AS at, [1.0, 2.0]::DOUBLE[] AS vec,"
        " 3.0 AS target, 1 AS __tabicl_rowid"
    )
    return "dv"


@pytest.mark.parametrize("features, bad", [
    (["price", "flag", "small"], None),
    (["price", "colour"], [("colour", "VARCHAR")]),
    (["day", "price", "at", "vec"], [("day", "DATE"), ("at", "TIMESTAMP"), ("vec", "DOUBLE[]")]),
    (["ghost"], [("ghost", "?")]),
])
def test_numeric_check_accepts_numbers_and_names_every_other_column(con, typed_view, features, bad):
    if bad is None:
        assert _check_features_are_numeric(con, typed_view, features, "Caller") is None
        return
    with pytest.raises(ValueError) as info:
        _check_features_are_numeric(con, typed_view, features, "Caller", mechanism="the runner")
    message = str(info.value)
    assert message.startswith("Caller: non-numeric feature column(s) " + str(bad) + " -- unlike TabICL.predict()")
    assert message.endswith("the runner only accepts numeric features directly. Restrict the schema to numeric"
                            " properties for this call.")


def test_default_mechanism_names_the_onnx_graph(con, typed_view):
    with pytest.raises(ValueError, match="this ONNX graph only accepts numeric"):
        _check_features_are_numeric(con, typed_view, ["colour"], "TabICLQuantiles")


@pytest.mark.parametrize("value, ok", [("error", True), ("mean", True), ("indicator", True), ("median", False),
                                       ("Mean", False), (None, False)])
def test_handle_missing_modes(value, ok):
    if ok:
        _check_handle_missing("Cls", value)
        return
    with pytest.raises(ValueError) as info:
        _check_handle_missing("Cls", value)
    assert str(info.value) == ("Cls: handle_missing must be one of ['error', 'indicator', 'mean'], got "
                               + repr(value) + ".")


@pytest.fixture
def fill_view(con):
    # labelled rows: 1, 2, 3 (target not NULL); unlabelled: 4, 5
    con.execute("""
        CREATE VIEW fv AS SELECT * FROM (VALUES
            ('k1', 1.0, NULL,  NULL, 10, 'a'),
            ('k2', 3.0, 4.0,   NULL, NULL, 'b'),
            ('k3', NULL, 8.0,  NULL, 30, 'a'),
            ('k4', 100.0, NULL, 5.0, NULL, NULL),
            ('k5', 200.0, 9.0, 7.0, 50, NULL)
        ) AS t(id, a, b, only_unlabelled, c, target)
    """)
    return "fv"


def test_fill_values_come_from_labelled_rows_only(con, fill_view):
    means, with_nulls = _compute_train_fill_stats(con, fill_view, "target", ["a", "b", "only_unlabelled", "c"])
    assert list(means) == ["a", "b", "only_unlabelled", "c"]
    # a: (1+3)/2; b: (4+8)/2; only_unlabelled: no labelled value -> 0.0; c: (10+30)/2
    assert means == {"a": 2.0, "b": 6.0, "only_unlabelled": 0.0, "c": 20.0}
    # NULLs among labelled rows: a (k3), b (k1), only_unlabelled (all), c (k2)
    assert with_nulls == {"a", "b", "only_unlabelled", "c"}


def test_column_with_nulls_only_on_unlabelled_rows_gets_no_indicator(con):
    con.execute("CREATE VIEW v AS SELECT * FROM (VALUES (1, 2.0, 'y'), (2, 4.0, 'n'), (3, NULL, NULL))"
                " AS t(id, x, target)")
    means, with_nulls = _compute_train_fill_stats(con, "v", "target", ["x"])
    assert means == {"x": 3.0} and with_nulls == set()


def test_view_without_labelled_rows_fills_zero(con):
    con.execute("CREATE VIEW v AS SELECT * FROM (VALUES (1, 2.0, NULL::VARCHAR), (2, NULL, NULL))"
                " AS t(id, x, target)")
    assert _compute_train_fill_stats(con, "v", "target", ["x"]) == ({"x": 0.0}, set())


@pytest.mark.parametrize("mode, features, a_values, indicators", [
    ("error", ["a", "b"], [1.0, 3.0, None, 100.0, 200.0], {}),
    ("mean", ["a", "b"], [1.0, 3.0, 2.0, 100.0, 200.0], {}),
    # indicators follow the features in ascending name order, and mark the stored NULLs
    ("indicator", ["b", "a", "a_was_null", "b_was_null"], [1.0, 3.0, 2.0, 100.0, 200.0],
     {"a_was_null": [0, 0, 1, 0, 0], "b_was_null": [1, 0, 0, 1, 0]}),
])
def test_missing_modes_on_a_frame(con, fill_view, mode, features, a_values, indicators):
    frame = con.execute("SELECT id, b, a FROM fv ORDER BY id").df()
    given = ["b", "a"] if mode == "indicator" else ["a", "b"]
    got = _fill_missing_in_frame(con, frame, fill_view, "target", given, mode)
    assert got == features
    assert given == (["b", "a"] if mode == "indicator" else ["a", "b"])  # the caller's list is left alone
    assert [None if pd.isna(v) else v for v in frame["a"]] == a_values
    for name, values in indicators.items():
        assert frame[name].tolist() == values
    if mode != "error":
        assert frame["b"].tolist() == [6.0, 4.0, 8.0, 6.0, 9.0]


def full_frame():
    return pd.DataFrame({"pk": ["1", "2", "3", "4"], "f1": [1.0, 2.0, 3.0, None], "f2": [10, 20, 30, 40]})


def test_extract_xy_follows_the_relation_order_and_matches_by_text():
    ids = pd.DataFrame({"cid": [3, 1], "label": ["yes", "no"]})
    x, y = _extract_xy(full_frame(), ids, "pk", ["f2", "f1"])
    assert x.dtype == np.float64
    assert x.tolist() == [[30.0, 3.0], [10.0, 1.0]]
    assert y.tolist() == ["yes", "no"]
    assert ids["cid"].tolist() == [3, 1] and ids["cid"].dtype.kind == "i"  # caller's frame unchanged


@pytest.mark.parametrize("ids, caller, message", [
    # a missing id is reported even when another row has a NULL feature
    ([4, 9], "TabICLFineTuner", "TabICLFineTuner: some rows in `train`/`validation` had no matching feature row"),
    ([1, 4], "TabICLExplainer", "TabICLExplainer: feature column(s) ['f1'] contain a NULL value on an"
                                " otherwise-matched row"),
])
def test_extract_xy_refusals(ids, caller, message):
    frame = pd.DataFrame({"id": ids, "y": [0.5] * len(ids)})
    with pytest.raises(ValueError) as info:
        _extract_xy(full_frame(), frame, "pk", ["f1", "f2"], caller_name=caller)
    assert str(info.value).startswith(message)


def test_extract_xy_relation_columns_named_like_features():
    # the relation's id column shares the name of the key, its target a feature's name
    frame = pd.DataFrame({"pk": ["2"], "f1": [7.5]})
    x, y = _extract_xy(full_frame(), frame, "pk", ["f1"])
    assert x.tolist() == [[2.0]] and y.tolist() == [7.5]
