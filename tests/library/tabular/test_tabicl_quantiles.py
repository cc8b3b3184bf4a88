"""Quantile prediction: the two query texts against hand-written SQL over the same rows, the road
from the engine's answer back to the root's keys (through a stand-in table function), and the real
engine function where this build has it."""

import numpy as np
import pandas as pd
import pytest
from tabular_fixtures import FrameRelation, model  # noqa: F401 (the fixture)

from morvik_duckdb import Boolean, Float, Integer, String  # noqa: F401
from morvik_duckdb.reasoners.predictive import predictive_tabicl_quantiles as ptq
from morvik_duckdb.reasoners.predictive.predictive_tabicl_quantiles import TabICLQuantiles


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "it's a $x$ model.onnx"
    path.write_bytes(b"not an onnx graph")
    return str(path)


UNLABELED = (2, 5, 9)


def houses(model, key="id", area_column=None, extra=None):
    """Twelve houses: area (NULL on labeled house 3), rooms (NULL only on unlabeled house 5), age
    (NULL on every labeled house); price 1000 + 50 i, labeled except houses 2, 5 and 9."""
    house = model.Concept("House", identify_by={key: Integer})
    model.Property(f"{house} has {Float:area}", **({"column_name": area_column} if area_column else {}))
    model.Property(f"{house} has {Integer:rooms}")
    model.Property(f"{house} has {Integer:age}")
    model.Property(f"{house} has {Float:price}")
    if extra is not None:
        model.Property(f"{house} has " + format(extra[0], extra[1]))
    model.con.execute("SELECT 1")
    area = area_column or "area"
    for i in range(12):
        model.con.execute(
            f'INSERT INTO house ("{key}", "{area}", rooms, age, price) VALUES (?, ?, ?, ?, ?)',
            [100 + 7 * i, None if i == 3 else 10.0 * i, None if i == 5 else i % 4, i if i in UNLABELED else None,
             1000.0 + 50 * i])
    labeled = model.con.execute(f'SELECT "{key}", price FROM house ORDER BY "{key}"').df()
    labeled = labeled[~labeled.index.isin(UNLABELED)].reset_index(drop=True)
    model.con.register("hand_labels", labeled)
    model.con.execute("CREATE OR REPLACE TABLE hand_labels_t AS SELECT * FROM hand_labels")
    model.con.unregister("hand_labels")
    return house, FrameRelation(house, "price", labeled)


HAND_DATA = """
    CREATE OR REPLACE VIEW hand_data AS
    SELECT h.id, h.area, h.rooms, h.age, ROW_NUMBER() OVER (ORDER BY hash(h.id), h.id) AS rid, l.price
    FROM house h LEFT JOIN hand_labels_t l ON h.id = l.id
"""
HAND_FILLS = """
    CREATE OR REPLACE VIEW hand_fill AS SELECT
        coalesce(avg(area) FILTER (WHERE price IS NOT NULL), 0.0) AS area_m,
        coalesce(avg(rooms) FILTER (WHERE price IS NOT NULL), 0.0) AS rooms_m,
        coalesce(avg(age) FILTER (WHERE price IS NOT NULL), 0.0) AS age_m
    FROM hand_data
"""
HAND_X = {
    "error": "SELECT rid, area, rooms, age FROM hand_data",
    "mean": "SELECT rid, coalesce(area, area_m), coalesce(rooms, rooms_m), coalesce(age, age_m)"
            " FROM hand_data, hand_fill",
    # indicators of the columns NULL on some labeled row, in name order: age, area (not rooms)
    "indicator": "SELECT rid, coalesce(area, area_m), coalesce(rooms, rooms_m), coalesce(age, age_m),"
                 " CAST(age IS NULL AS INTEGER), CAST(area IS NULL AS INTEGER) FROM hand_data, hand_fill",
}
X_COLUMNS = {
    "error": ["id", "area", "rooms", "age"],
    "mean": ["id", "area", "rooms", "age"],
    "indicator": ["id", "area", "rooms", "age", "age_was_null", "area_was_null"],
}


def as_floats(rows):
    return [tuple(None if v is None else float(v) for v in row) for row in rows]


def query_texts(q):
    est = q._tabicl
    root, target, train = est._resolve_predict_inputs()
    pk_col, features = est._build_data_view(root, target, train, q._data_view_name())
    return q._query_texts(q._data_view_name(), target, features)


@pytest.mark.parametrize("mode", ["error", "mean", "indicator"])
def test_query_texts_read_the_rows_hand_sql_reads(model, mode):
    _, train = houses(model)
    q = TabICLQuantiles(model, train=train, handle_missing=mode)
    x_sql, y_sql = query_texts(q)
    model.con.execute(HAND_DATA)
    model.con.execute(HAND_FILLS)
    got = model.con.execute(x_sql)
    assert [d[0] for d in got.description] == X_COLUMNS[mode]
    rows = as_floats(got.fetchall())
    labeled = as_floats(model.con.execute(HAND_X[mode] + " WHERE price IS NOT NULL ORDER BY rid").fetchall())
    unlabeled = as_floats(model.con.execute(HAND_X[mode] + " WHERE price IS NULL ORDER BY rid").fetchall())
    assert rows == labeled + unlabeled
    assert len(labeled) == 9 and len(unlabeled) == 3
    assert model.con.execute(y_sql).fetchall() == model.con.execute(
        "SELECT price FROM hand_data WHERE price IS NOT NULL ORDER BY rid").fetchall()
    if mode == "error":
        assert any(None in row for row in rows)
    else:
        assert not any(None in row for row in rows)


STAND_IN = """
    CREATE OR REPLACE MACRO stand_in_quantiles(p, x, y) AS TABLE
    WITH xs AS (SELECT row_number() OVER () AS pos, id FROM query(x)),
         ys AS (SELECT count(*) AS k, avg(COLUMNS(*)) AS m FROM query(y))
    SELECT xs.id, list_transform(range(1, 1000), lambda i: ys.m + length(p) + xs.id + i / 1000.0) AS quantiles
    FROM xs, ys WHERE xs.pos > ys.k
"""


@pytest.fixture
def stand_in(model, monkeypatch):
    """A table function of the engine's shape: for each row after the labeled ones, 999 ascending
    values whose mean is the labeled targets' mean + the path's length + the row's id + 0.5."""
    model.con.execute(STAND_IN)
    monkeypatch.setattr(ptq, "_QUANTILE_FUNCTION", "stand_in_quantiles")


def hand_predictions(model, path):
    model.con.execute(HAND_DATA)
    return model.con.execute(
        f"SELECT d.id, (SELECT avg(price) FROM hand_data) + {len(path)} + d.rid + 0.5 AS v"
        " FROM hand_data d WHERE d.price IS NULL ORDER BY d.id").df()


def test_answer_maps_back_to_keys_and_domain(model, model_file, stand_in):
    _, train = houses(model)
    q = TabICLQuantiles(model, train=train, onnx_model_path=model_file)
    out = q.predict()
    assert list(out.columns) == ["id", "predicted_value", "quantiles"]
    assert list(out.index) == [0, 1, 2]
    want = hand_predictions(model, model_file)
    got = out.sort_values("id")
    assert got["id"].tolist() == want["id"].tolist() == [100 + 7 * i for i in UNLABELED]
    assert got["predicted_value"].tolist() == pytest.approx(want["v"].tolist())
    first = np.asarray(got["quantiles"].iloc[0], dtype=float)
    assert len(first) == 999 and np.all(np.diff(first) > 0)
    assert got["predicted_value"].iloc[0] == pytest.approx(first.mean())
    # the domain keeps the rows its ids name, given as integers or as text; labeled ids give nothing
    domain = pd.DataFrame({"id": [114, "135", 100, 999]})

    class Domain:
        def to_df(self):
            return domain

    assert sorted(q.predict(domain=Domain())["id"]) == [114, 135]
    domain = pd.DataFrame({"id": [100]})
    empty = q.predict(domain=Domain())
    assert len(empty) == 0 and list(empty.columns) == ["id", "predicted_value", "quantiles"]


def test_query_texts_are_bound_not_spliced(model, model_file, stand_in):
    # a column holding the old literal's closing tag and quotes travels inside the query text intact
    _, train = houses(model, area_column="ar$x$'ea")
    out = TabICLQuantiles(model, train=train, onnx_model_path=model_file).predict()
    assert len(out) == 3


def test_key_named_id_and_reserved_key_names(model, model_file, stand_in):
    _, train = houses(model, key="quantiles")
    with pytest.raises(ValueError, match=r"^TabICLQuantiles.predict\(\): the root concept's PK column is named"
                                         r" 'quantiles', which collides .*\(\['predicted_value', 'quantiles'\]\)"):
        TabICLQuantiles(model, train=train, onnx_model_path=model_file).predict()


@pytest.mark.parametrize("extra, accepted", [((Boolean, "garage"), True), ((String, "street"), False)])
def test_numeric_features_only(model, model_file, stand_in, extra, accepted):
    _, train = houses(model, extra=extra)
    q = TabICLQuantiles(model, train=train, onnx_model_path=model_file)
    if accepted:
        assert len(q.predict()) == 3
    else:
        with pytest.raises(ValueError, match=r"^TabICLQuantiles: non-numeric feature column\(s\) \[\('street',"
                                             r" 'VARCHAR'\)\] -- .*this ONNX graph only accepts numeric"):
            q.predict()


def test_construction_and_model_file_refusals(model, tmp_path):
    with pytest.raises(ValueError, match=r"^TabICLQuantiles: handle_missing must be one of"
                                         r" \['error', 'indicator', 'mean'\], got 'median'\.$"):
        TabICLQuantiles(model, handle_missing="median")
    for given in (None, ""):
        assert TabICLQuantiles(model, onnx_model_path=given).onnx_model_path == ptq._DEFAULT_ONNX_MODEL_PATH
    missing = str(tmp_path / "absent.onnx")
    with pytest.raises(RuntimeError, match=r"^TabICLQuantiles: no ONNX model found at '.*absent\.onnx' -- ") as refused:
        TabICLQuantiles(model, onnx_model_path=missing).predict()
    # The fix named must be one that works in this build, where tabfm_download always fails.
    assert "onnx_model_path=" in str(refused.value) and "task_type='regression'" in str(refused.value)
    assert "tabfm_download is refused here" in str(refused.value)
    assert model.con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'vesk_%'").fetchone()[0] == 0


def test_two_instances_use_their_own_views(model, model_file, stand_in):
    _, train = houses(model)
    first = TabICLQuantiles(model, train=train, onnx_model_path=model_file)
    second = TabICLQuantiles(model, train=train, onnx_model_path=model_file)
    first.predict()
    first.predict()
    second.predict()
    views = {r[0] for r in model.con.execute("SELECT view_name FROM duckdb_views()").fetchall()}
    assert {first._data_view_name(), second._data_view_name()} <= views
    assert first._data_view_name() != second._data_view_name()


def onnx_model_file(tmp_path):
    """A well-formed ONNX model (an identity graph); without a runtime to run it the engine's own
    learner answers."""
    from onnx import TensorProto, helper, save

    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 999])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 999])])
    path = str(tmp_path / "quantiles.onnx")
    save(helper.make_model(graph), path)
    return path


@pytest.mark.parametrize("mode", ["error", "indicator"])
def test_engine_quantiles(model, tmp_path, mode):
    model.con.execute("SET vesk_onnxruntime_override_path = ''")
    _, train = houses(model, area_column="ar$x$'ea")
    out = TabICLQuantiles(model, train=train, onnx_model_path=onnx_model_file(tmp_path),
                          handle_missing=mode).predict()
    assert sorted(out["id"]) == [100 + 7 * i for i in UNLABELED]
    labeled_prices = [1000.0 + 50 * i for i in range(12) if i not in UNLABELED]
    for quantiles, mean in zip(out["quantiles"], out["predicted_value"]):
        values = np.asarray(quantiles, dtype=float)
        assert len(values) == 999 and np.all(np.diff(values) >= 0)
        assert min(labeled_prices) <= values[0] and values[-1] <= max(labeled_prices)
        assert mean == pytest.approx(values.mean())


def test_engine_refuses_a_file_that_is_no_model(model, model_file):
    _, train = houses(model)
    with pytest.raises(Exception, match=r"the file '.*it's a \$x\$ model\.onnx' is not an ONNX model"):
        TabICLQuantiles(model, train=train, onnx_model_path=model_file).predict()
