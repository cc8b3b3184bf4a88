"""The engine's inference functions: the runtime probe, vesk_gnn_infer on hand-built ONNX models, quantiles."""

import glob
import importlib.util
import json
import os

import duckdb
import numpy as np
import pandas as pd
import pytest

onnx = pytest.importorskip("onnx")
if importlib.util.find_spec("onnxruntime") is None:
    pytest.skip("onnxruntime is not installed", allow_module_level=True)

from onnx import TensorProto, helper  # noqa: E402

from morvik_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer  # noqa: E402


def runtime_path():
    capi = os.path.join(os.path.dirname(importlib.util.find_spec("onnxruntime").origin), "capi")
    found = sorted(p for p in glob.glob(os.path.join(capi, "libonnxruntime.so*")) if os.path.isfile(p))
    assert found, "the onnxruntime package ships no libonnxruntime"
    return found[-1]


def set_runtime(con, path):
    con.execute("SET vesk_onnxruntime_override_path = '" + path.replace("'", "''") + "'")


@pytest.fixture
def ort_con(con):
    set_runtime(con, runtime_path())
    return con


def save(model, tmp_path, name):
    model.opset_import[0].version = 17
    model.ir_version = 8
    path = str(tmp_path / name)
    onnx.save(model, path)
    return path


def gnn_model(tmp_path, name, nodes, outputs):
    """A model with the inputs of an exported network ("x" [N, F], "edge_index" [2, E]) and output "logits"."""
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "F"]),
         helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "E"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, outputs)])
    return save(helper.make_model(graph), tmp_path, name + ".onnx")


def identity_model(tmp_path):
    return gnn_model(tmp_path, "identity", [helper.make_node("Identity", ["x"], ["logits"])], ["N", "F"])


def in_degree_model(tmp_path):
    """logits = [in-degree, 0] per row of "x": the edges reach the model as rows of "x"."""
    c = helper.make_tensor
    nodes = [
        helper.make_node("Constant", [], ["one_i"], value=c("one_i", TensorProto.INT64, [], [1])),
        helper.make_node("Constant", [], ["zero_i"], value=c("zero_i", TensorProto.INT64, [], [0])),
        helper.make_node("Gather", ["edge_index", "one_i"], ["dst"], axis=0),
        helper.make_node("Shape", ["x"], ["shape"]),
        helper.make_node("Gather", ["shape", "zero_i"], ["n"], axis=0),
        helper.make_node("Range", ["zero_i", "n", "one_i"], ["rows"]),
        helper.make_node("Constant", [], ["ax1"], value=c("ax1", TensorProto.INT64, [1], [1])),
        helper.make_node("Constant", [], ["ax0"], value=c("ax0", TensorProto.INT64, [1], [0])),
        helper.make_node("Unsqueeze", ["rows", "ax1"], ["rows_col"]),
        helper.make_node("Unsqueeze", ["dst", "ax0"], ["dst_row"]),
        helper.make_node("Equal", ["rows_col", "dst_row"], ["hit"]),
        helper.make_node("Cast", ["hit"], ["hit_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["hit_f", "ax1"], ["degree"], keepdims=1),
        helper.make_node("Sub", ["degree", "degree"], ["zeros"]),
        helper.make_node("Concat", ["degree", "zeros"], ["logits"], axis=1),
    ]
    return gnn_model(tmp_path, "degree", nodes, ["N", 2])


class Ref:
    def __init__(self, concept, name):
        self.concept_ref = type("C", (), {"_concept_name": concept})()
        self.name = name


ROWS = pd.DataFrame({
    "id": [1, 2, 3, 4, 5],
    "age": [30.0, None, 41.5, 22.0, 35.0],
    "city": ["Oslo", None, "Bergen", "Oslo", "Tromsø"],
    "joined": ["2001-05-06", "2019-12-31", None, "2024-02-29", "2010-10-10"],
    "bio": ["Likes SKIING and skiing", None, "İstanbul café", "", "ΟΔΟΣ"],
})


def people(con):
    con.execute("CREATE TABLE people (id INTEGER, age_years DOUBLE, city VARCHAR, joined DATE, bio VARCHAR)")
    for row in ROWS.itertuples(index=False):
        con.execute("INSERT INTO people VALUES (?, ?, ?, ?, ?)", [None if pd.isna(v) else v for v in row])
    con.execute("SELECT vesk_register_concept('Person', 'people', 'id', '')").fetchall()
    for prop, column in (("age", "age_years"), ("city", "city"), ("joined", "joined"), ("bio", "bio")):
        con.execute("SELECT vesk_register_property('Person', ?, ?)", [prop, column]).fetchall()
    con.execute("CREATE TABLE links (a INTEGER, b INTEGER)")
    con.execute("INSERT INTO links VALUES (1, 2), (3, 2), (2, 4), (5, 5), (1, 99)")


def featuriser():
    p = lambda name: Ref("Person", name)  # noqa: E731
    t = PropertyTransformer(continuous=[p("age")], category=[p("city")], datetime=[p("joined")], text=[p("bio")])
    frame = ROWS
    t.fit_transform("Person", frame.iloc[:3])
    return t, np.asarray(t.transform("Person", frame), dtype=np.float32)


EDGES = "SELECT a AS src, 'Person' AS src_type, b AS dst, 'Person' AS dst_type, 1.0 AS weight FROM links"


def infer(con, path, task, edges=EDGES, json_text=None, **named):
    extra = "".join(", " + k + " := ?" for k in named)
    return con.execute(
        "SELECT id, probs, predicted_labels, predicted_value FROM vesk_gnn_infer(?, 'Person', ?, ?, ?" + extra + ")",
        [path, edges, json_text if json_text is not None else featuriser()[0].to_json(), task] + list(named.values()),
    ).fetchall()


@pytest.mark.parametrize("path, expected", [
    pytest.param("", False, id="unset"),
    pytest.param("/nonexistent/libonnxruntime.so", False, id="missing-file"),
    pytest.param("/lib/x86_64-linux-gnu/libm.so.6", False, id="not-the-runtime"),
    pytest.param(None, True, id="the-package-library"),
])
def test_runtime_probe(con, path, expected):
    set_runtime(con, runtime_path() if path is None else path)
    assert con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0] is expected


def test_feature_rows_equal_the_featuriser(ort_con, tmp_path):
    people(ort_con)
    _t, x = featuriser()
    rows = infer(ort_con, identity_model(tmp_path), "multiclass_classification", node_order=["1", "2", "3", "4", "5"])
    assert [r[0] for r in rows] == ["1", "2", "3", "4", "5"]
    e = np.exp(x.astype(np.float64) - x.max(axis=1, keepdims=True))
    soft = e / e.sum(axis=1, keepdims=True)
    np.testing.assert_allclose([r[1] for r in rows], soft[:, 1], atol=1e-7)
    assert [r[2] for r in rows] == np.argmax(x, axis=1).tolist()
    assert all(r[3] == 0.0 for r in rows)
    # The JSON form without its per-concept list gives the same rows.
    dotted = {k: v for k, v in json.loads(featuriser()[0].to_json()).items() if k != "features"}
    again = infer(ort_con, identity_model(tmp_path), "multiclass_classification", json_text=json.dumps(dotted),
                  node_order=["1", "2", "3", "4", "5"])
    assert again == rows


@pytest.mark.parametrize("order, edge_type, expected", [
    pytest.param(["1", "2", "3", "4", "5"], None, {"1": 0, "2": 2, "3": 0, "4": 1, "5": 1}, id="own-edges"),
    pytest.param(["5", "4", "3", "2", "1"], None, {"1": 0, "2": 2, "3": 0, "4": 1, "5": 1}, id="any-order"),
    pytest.param(None, ["Person", "to", "Company"], {"1": 0, "2": 0, "3": 0, "4": 0, "5": 0}, id="edges-held-by-model"),
])
def test_edges_reach_the_model_as_rows(ort_con, tmp_path, order, edge_type, expected):
    people(ort_con)
    named = {}
    if order is not None:
        named["node_order"] = order
    if edge_type is not None:
        named["edge_type"] = edge_type
    rows = infer(ort_con, in_degree_model(tmp_path), "regression", **named)
    assert {r[0]: r[3] for r in rows} == expected
    assert all(r[1] == 1.0 and r[2] == int(r[3]) for r in rows)
    if order is not None:
        assert [r[0] for r in rows] == order


def test_rows_follow_the_training_order_then_new_nodes(ort_con, tmp_path):
    people(ort_con)
    rows = infer(ort_con, in_degree_model(tmp_path), "regression", node_order=["4", "gone", "2"])
    assert [r[0] for r in rows] == ["4", "2", "1", "3", "5"]


@pytest.mark.parametrize("setup, call, message", [
    pytest.param(None, dict(concept="Nobody"), "not registered", id="unknown-concept"),
    pytest.param("", {}, "ONNX Runtime is not available", id="no-runtime"),
    pytest.param(None, dict(json_text='{"text": ["bio"], "text_dims": {"Person.bio": 384}}'), "sentence model",
                 id="sentence-model-text"),
    pytest.param(None, dict(json_text="{not json"), "featuriser JSON", id="bad-json"),
    pytest.param(None, dict(edges="SELECT nothing FROM nowhere"), "edges query", id="bad-edges-query"),
])
def test_inference_errors(ort_con, tmp_path, setup, call, message):
    people(ort_con)
    if setup is not None:
        set_runtime(ort_con, setup)
    concept = call.pop("concept", "Person")
    json_text = call.pop("json_text", featuriser()[0].to_json())
    edges = call.pop("edges", EDGES)
    with pytest.raises(duckdb.Error, match=message):
        ort_con.execute("SELECT * FROM vesk_gnn_infer(?, ?, ?, ?, 'regression')",
                        [in_degree_model(tmp_path), concept, edges, json_text]).fetchall()


# ---- quantiles


X_SQL = ("SELECT * FROM (VALUES ('a', 0.0, 1), ('b', 0.1, 1), ('c', 10.0, 2), ('d', 10.2, 2), ('p', 0.05, 1), "
         "('q', 10.1, NULL)) t(id, f, g)")
Y_SQL = "SELECT * FROM (VALUES (1.0), (3.0), (100.0), (300.0)) t(y)"


def quantiles(con, path):
    rows = con.execute("SELECT id, quantiles FROM vesk_onnx_quantile_regress(?, ?, ?)", [path, X_SQL, Y_SQL]).fetchall()
    return {r[0]: r[1] for r in rows}


def test_quantiles_of_the_nearest_labelled_rows(con, tmp_path):
    # A model that no runtime is there to run: the engine's own learner answers.
    set_runtime(con, "")
    got = quantiles(con, quantile_model(tmp_path))
    assert sorted(got) == ["p", "q"]
    for q in got.values():
        assert len(q) == 999 and q == sorted(q)
    # Every labelled row is among the 20 nearest here: the quantiles span all four targets.
    assert got["p"][0] == pytest.approx(1.0 + 0.003 * 2.0) and got["p"][-1] == pytest.approx(300.0 - 0.003 * 200)


@pytest.mark.parametrize("content", [b"not a model", b"", b"\x08\x08", b'{"graph": []}'])
def test_a_file_that_is_no_model_is_refused_by_name(con, tmp_path, content):
    dummy = tmp_path / "it's no model.onnx"
    dummy.write_bytes(content)
    for runtime in ("", runtime_path()):
        set_runtime(con, runtime)
        with pytest.raises(duckdb.Error, match="the file '.*it's no model.onnx' is not an ONNX model"):
            quantiles(con, str(dummy))
    with pytest.raises(duckdb.Error, match="cannot read the model file '.*absent.onnx'"):
        quantiles(con, str(tmp_path / "absent.onnx"))


def test_a_model_shaped_file_the_runtime_refuses_is_named(ort_con, tmp_path):
    # The shape of a model (a version and a graph) whose graph is empty bytes: ONNX Runtime refuses it.
    dummy = tmp_path / "hollow.onnx"
    dummy.write_bytes(b"\x08\x08\x3a\x00")
    with pytest.raises(duckdb.Error, match="the file '.*hollow.onnx' is not a model ONNX Runtime can load"):
        quantiles(ort_con, str(dummy))


def quantile_model(tmp_path):
    """Quantiles (i / 1000) * f for i = 1 .. 999, given in descending order (the engine sorts them)."""
    levels = np.arange(999, 0, -1, dtype=np.float32).reshape(1, 999) / 1000.0
    nodes = [
        helper.make_node("Constant", [], ["levels"], value=helper.make_tensor(
            "levels", TensorProto.FLOAT, [1, 999], levels.ravel().tolist())),
        helper.make_node("Constant", [], ["first"], value=helper.make_tensor("first", TensorProto.INT64, [1], [0])),
        helper.make_node("Constant", [], ["second"], value=helper.make_tensor("second", TensorProto.INT64, [1], [1])),
        helper.make_node("Constant", [], ["ax"], value=helper.make_tensor("ax", TensorProto.INT64, [1], [1])),
        helper.make_node("Slice", ["features", "first", "second", "ax"], ["f"]),
        helper.make_node("MatMul", ["f", "levels"], ["q"]),
    ]
    graph = helper.make_graph(nodes, "quantiles",
                              [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", 2])],
                              [helper.make_tensor_value_info("q", TensorProto.FLOAT, ["N", 999])])
    return save(helper.make_model(graph), tmp_path, "quantiles.onnx")


def test_quantiles_from_an_onnx_model(ort_con, tmp_path):
    got = quantiles(ort_con, quantile_model(tmp_path))
    expected = np.float32(np.float32(0.05) * (np.arange(1, 1000, dtype=np.float32) / np.float32(1000.0)))
    np.testing.assert_allclose(got["p"], expected, rtol=1e-6)
    np.testing.assert_allclose(got["q"], np.float32(10.1) * np.arange(1, 1000) / 1000.0, rtol=1e-5)
    # Without the runtime the same file cannot run: the engine's own learner answers.
    set_runtime(ort_con, "")
    assert quantiles(ort_con, quantile_model(tmp_path))["p"][-1] > 100.0


@pytest.mark.parametrize("keys, links", [
    pytest.param(["p1", "p2", "p3"], [("p1", "p2"), ("p3", "p2"), ("p2", "zz")], id="text-keys"),
    pytest.param(["-5", "7", "1000000000000"], [("-5", "7"), ("1000000000000", "7"), ("7", "07")],
                 id="integers-far-apart"),
    pytest.param(["0", "1", "2"], [("0", "1"), ("2", "1"), ("1", "+2"), ("1", "-0")], id="integers-close"),
])
def test_edge_ends_match_node_keys_as_text(ort_con, tmp_path, keys, links):
    ort_con.execute("CREATE TABLE things (id VARCHAR, w DOUBLE)")
    ort_con.executemany("INSERT INTO things VALUES (?, 1.0)", [[k] for k in keys])
    ort_con.execute("SELECT vesk_register_concept('Thing', 'things', 'id', '')").fetchall()
    ort_con.execute("CREATE TABLE thing_links (a VARCHAR, b VARCHAR)")
    ort_con.executemany("INSERT INTO thing_links VALUES (?, ?)", [list(pair) for pair in links])
    edges = "SELECT a AS src, 'Thing' AS src_type, b AS dst, 'Thing' AS dst_type, 1.0 AS weight FROM thing_links"
    rows = ort_con.execute("SELECT id, predicted_value FROM vesk_gnn_infer(?, 'Thing', ?, '{}', 'regression')",
                           [in_degree_model(tmp_path), edges]).fetchall()
    # Only the first two links join two nodes: the second key has in-degree 2.
    assert dict(rows) == {keys[0]: 0.0, keys[1]: 2.0, keys[2]: 0.0}


def test_a_concept_without_rows_gives_no_rows(ort_con, tmp_path):
    ort_con.execute("CREATE TABLE empty_things (id INTEGER)")
    ort_con.execute("SELECT vesk_register_concept('Thing', 'empty_things', 'id', '')").fetchall()
    edges = "SELECT 1 AS src, 'Thing' AS src_type, 2 AS dst, 'Thing' AS dst_type, 1.0 AS weight"
    rows = ort_con.execute("SELECT * FROM vesk_gnn_infer(?, 'Thing', ?, '{}', 'binary_classification')",
                           [identity_model(tmp_path), edges]).fetchall()
    assert rows == []


def test_inference_rows_are_measured_against_memory_limit(ort_con, tmp_path):
    """The nodes, their features and the edges are sized as they are read: a concept too large for
    memory_limit is refused with its size before its rows are held; a small one under the same
    limit gives the same answers as without it (in-degrees here)."""
    model = in_degree_model(tmp_path)
    ort_con.execute("CREATE TABLE things AS SELECT range AS id FROM range(400000)")
    ort_con.execute("SELECT vesk_register_concept('Thing', 'things', 'id', '')").fetchall()
    ort_con.execute("CREATE TABLE few AS SELECT range AS id FROM range(300)")
    ort_con.execute("SELECT vesk_register_concept('Few', 'few', 'id', '')").fetchall()
    ort_con.execute("CREATE TABLE few_links AS SELECT range AS a, (range * 7) % 300 AS b FROM range(2000)")
    few_edges = "SELECT a AS src, 'Few' AS src_type, b AS dst, 'Few' AS dst_type, 1.0 AS weight FROM few_links"
    things_edges = "SELECT id AS src, 'Thing' AS src_type, id AS dst, 'Thing' AS dst_type, 1.0 AS weight FROM things"
    call = "SELECT id, predicted_value FROM vesk_gnn_infer(?, ?, ?, '{}', 'regression')"
    expected = dict(ort_con.execute("SELECT CAST(b AS VARCHAR), count(*)::DOUBLE FROM few_links WHERE a < 300 "
                                    "GROUP BY b").fetchall())
    ort_con.execute("SET memory_limit = '24MB'")
    got = dict(ort_con.execute(call, [model, "Few", few_edges]).fetchall())
    assert got == {str(k): expected.get(str(k), 0.0) for k in range(300)}
    with pytest.raises(duckdb.Error, match=r"vesk_gnn_infer: the feature rows of Thing \(0 features a row\) \(\d+ "
                                           r"rows so far\) needs about .*, memory_limit is 22\.8 MiB"):
        ort_con.execute(call, [model, "Thing", things_edges]).fetchall()
    # Quantiles: 999 a row to predict.
    ort_con.execute("CREATE TABLE qx AS SELECT 'r' || range AS id, range * 1.0 AS f FROM range(40000)")
    ort_con.execute("CREATE TABLE qy AS SELECT range * 1.0 AS y FROM range(10)")
    with pytest.raises(duckdb.Error, match=r"vesk_onnx_quantile_regress: the feature rows \(1 features a row\) .*"
                                           r"needs about .*, memory_limit is 22\.8 MiB"):
        ort_con.execute("SELECT count(*) FROM vesk_onnx_quantile_regress(?, 'SELECT id, f FROM qx', "
                        "'SELECT y FROM qy')", [quantile_model(tmp_path)]).fetchall()
