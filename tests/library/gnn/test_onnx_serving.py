"""Serving a trained torch network in the database: ONNX export, the engine's inference, the routes.

The engine rebuilds the feature rows and the edges from the database and runs
the exported network; its predictions must equal the torch network's in
process, also after nodes were added or the table's rows were reordered.
"""

import contextlib
import io
import os
import stat
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")
pytest.importorskip("onnxscript")
pytest.importorskip("onnxruntime")

from morvik_duckdb.reasoners.predictive import predictive, predictive_onnx, predictive_serving  # noqa: E402
from morvik_duckdb.reasoners.predictive.predictive_data import get_edges_query  # noqa: E402
from morvik_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local  # noqa: E402

TOLERANCE = 1e-5


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


def trained(world, **kwargs):
    args = dict(n_epochs=8, eval_metric=None)
    args.update(kwargs)
    gnn = world.gnn(**args)
    quiet(gnn.fit)
    return gnn


def table(model, gnn):
    rows = model.con.execute(
        'SELECT id, probs, predicted_labels, predicted_value FROM "vesk_pred_' + gnn.gnn_name + '" ORDER BY id'
    ).fetchall()
    return {r[0]: r[1:] for r in rows}


def in_process(gnn, ids, cname="Person"):
    probs, labels, values = evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, cname,
                                               gnn.task_type)
    return {str(i): (p, int(lab), v) for i, p, lab, v in zip(ids, probs, labels, values)}


def assert_same(got, expected):
    assert set(got) == set(expected)
    for key, (p, lab, v) in expected.items():
        assert got[key][0] == pytest.approx(p, abs=TOLERANCE), key
        assert got[key][1] == lab, key
        assert got[key][2] == pytest.approx(v, abs=TOLERANCE), key


# ---- export


def test_export_refuses_without_a_torch_network(planted):
    gnn = planted.gnn()
    gnn.onnx_model_path = "kept"
    with pytest.raises(RuntimeError, match="requires a trained PyTorch/PyG model or a pretrained model"):
        gnn.export_onnx()
    assert gnn.onnx_model_path == "kept"


def test_default_export_lands_in_a_private_directory(planted):
    gnn = trained(planted)
    path = quiet(gnn.export_onnx)
    directory = os.path.dirname(path)
    assert os.path.basename(path) == "vesk_gnn_" + gnn.gnn_name + ".onnx"
    # Not the shared temporary directory itself, and readable by this user only.
    assert directory != os.path.realpath("/tmp") and os.path.basename(directory).startswith("vesk_onnx_")
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert gnn.onnx_model_path == path and os.path.isfile(path)


def test_explicit_path_quantised_in_place(planted, tmp_path, logged):
    gnn = trained(planted)
    target = tmp_path / "model.bin"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert gnn.export_onnx(str(target)) == str(target)
    out = logged()
    assert out.count("Successfully dynamically quantized exported GNN model to INT8.") == 1
    assert target.is_file() and not (tmp_path / "model.bin.quant").exists()


def test_quantiser_missing_keeps_the_float_file(planted, tmp_path, monkeypatch, logged):
    gnn = trained(planted)
    monkeypatch.setitem(sys.modules, "onnxruntime.quantization", None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        path = gnn.export_onnx(str(tmp_path / "f.onnx"))
    out = logged()
    assert "Could not quantize ONNX model to INT8: " in out and "Proceeding with FP32 model." in out
    assert os.path.isfile(path) and gnn.onnx_model_path == path


# ---- the in-database route against torch in process


@pytest.mark.parametrize("task", ["binary_classification", "regression"])
def test_in_database_equals_torch_in_process(planted, task):
    if task == "regression":
        gnn = trained(planted, task_type=task, train=planted.train_score, validation=planted.validation_score)
    else:
        gnn = trained(planted)
    rel = gnn.predictions()
    assert gnn.prediction_route == "in-database" and rel.name == "predictions"
    ids = list(range(len(planted.labels)))
    assert_same(table(planted.model, gnn), in_process(gnn, ids))
    # The source rows carry the same values.
    stored = planted.model.con.execute(
        "SELECT CAST(id AS VARCHAR), predictions_probs, predictions_predicted_labels, predictions_predicted_value "
        "FROM person").fetchall()
    assert_same({r[0]: r[1:] for r in stored}, in_process(gnn, ids))


def test_companion_concept_reads_the_prediction_table(planted):
    gnn = trained(planted)
    gnn.predictions()
    comp = planted.model._concepts["GNNPredictions_" + gnn.gnn_name]
    c = comp.ref()
    got = planted.model.select(c.person, c.probs).where(c.predicted_labels == 1).to_df()
    expected = planted.model.con.execute(
        'SELECT id, probs FROM "vesk_pred_' + gnn.gnn_name + '" WHERE predicted_labels = 1').fetchall()
    assert sorted((str(a), b) for a, b in got.itertuples(index=False)) == sorted(expected)


def current_torch_predictions(world, gnn):
    """The torch network over the rows as they stand now: training order first, then the new nodes."""
    con = world.model.con
    rows = con.execute("SELECT id, x1, x2 FROM person").df()
    old = [gnn.idx_to_node["Person"][i] for i in range(len(gnn.idx_to_node["Person"]))]
    order = old + [k for k in rows["id"].tolist() if k not in set(old)]
    frame = rows.set_index("id").loc[order].reset_index()
    x = np.asarray(gnn.property_transformer.transform("Person", frame), dtype=np.float32)
    index = {k: i for i, k in enumerate(order)}
    edges = con.execute(get_edges_query(world.graph, undirected=True)).df()
    pairs = np.array([[index[s], index[d]] for s, d in zip(edges["src"], edges["dst"])], dtype=np.int64).T
    with torch.no_grad():
        out = gnn.torch_model({"Person": torch.as_tensor(x)},
                              {("Person", "to", "Person"): torch.as_tensor(pairs)})["Person"]
    soft = torch.softmax(out, dim=-1)
    return {str(k): (float(soft[i, 1]), int(torch.argmax(out[i])), 0.0) for k, i in index.items()}


def test_nodes_added_after_training_are_predicted(planted):
    gnn = trained(planted)
    con = planted.model.con
    con.execute("INSERT INTO person VALUES (500, 2.5, -1.0, NULL, NULL), (501, NULL, 0.3, NULL, NULL)")
    con.execute("INSERT INTO edge VALUES (9000, 500, 3), (9001, 7, 500), (9002, 501, 500)")
    gnn.predictions()
    assert gnn.prediction_route == "in-database"
    got = table(planted.model, gnn)
    assert {"500", "501"} <= set(got)
    assert_same(got, current_torch_predictions(planted, gnn))


def test_domain_keeps_only_its_ids_and_a_smaller_domain_rewrites_the_table(planted):
    gnn = trained(planted)
    p = planted.person.ref()
    gnn.predictions(planted.model.select(p.id).where(p.id < 10))
    assert sorted(table(planted.model, gnn), key=int) == [str(i) for i in range(10)]
    con = planted.model.con
    con.execute("UPDATE person SET predictions_probs = -1 WHERE id >= 5")
    gnn.predictions(planted.model.select(p.id).where(p.id < 5), use_cached_onnx_export=True)
    assert sorted(table(planted.model, gnn), key=int) == [str(i) for i in range(5)]
    # Rows outside the smaller domain keep what they held.
    assert con.execute("SELECT count(*) FROM person WHERE id BETWEEN 5 AND 9 AND predictions_probs = -1"
                       ).fetchone()[0] == 5


# ---- node order: a network whose other edge types are frozen into the file


class Bipartite:
    """People linked to companies only: the file freezes the edges, "x" comes fresh from the table."""

    def __init__(self, graph_class):
        from morvik_duckdb import Float, Integer, Model
        from morvik_duckdb.reasoners.predictive import GNN, PropertyTransformer

        rng = np.random.default_rng(3)
        m = Model("gnn_bipartite")
        person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{person} has {Float:x1}")
        m.Property(f"{person} has {Integer:label}")
        company = m.Concept("Company", identify_by={"id": Integer})
        m.Property(f"{company} has {Float:size}")
        edge = m.Concept("Edge", identify_by={"eid": Integer})
        src = m.Property(f"{edge} has {person:src}")
        dst = m.Property(f"{edge} has {company:dst}")
        m.con.execute("INSERT INTO person VALUES " + ", ".join(
            str((i, float(rng.normal(i % 2, 1.0)), i % 2)) for i in range(40)))
        m.con.execute("INSERT INTO company VALUES " + ", ".join(
            str((100 + j, float(rng.normal(0, 1.0)))) for j in range(6)))
        m.con.execute("INSERT INTO edge VALUES " + ", ".join(
            str((e, int(rng.integers(0, 40)), 100 + int(rng.integers(0, 6)))) for e in range(90)))
        p = person.ref()
        self.model = m
        self.gnn = GNN(graph=graph_class(m, person, edge, src, dst),
                       property_transformer=PropertyTransformer(continuous=[person.x1, company.size]),
                       train=m.select(p.id, p.label).where(p.id < 30), n_epochs=5, hidden_channels=8)


def test_reordered_rows_keep_their_training_rows(graph_class):
    world = Bipartite(graph_class)
    try:
        gnn = world.gnn
        quiet(gnn.fit)
        assert next(iter(gnn.edge_index_dict))[2] != next(iter(gnn.edge_index_dict))[0]
        con = world.model.con
        # The same rows, stored in the reverse order.
        con.execute("CREATE TABLE person_copy AS SELECT * FROM person ORDER BY id DESC")
        con.execute("DELETE FROM person")
        con.execute("INSERT INTO person SELECT * FROM person_copy")
        gnn.predictions()
        assert gnn.prediction_route == "in-database"
        expected = in_process(gnn, list(range(40)))
        assert_same(table(world.model, gnn), expected)
        # Without the training order the rows would meet the wrong frozen edges.
        rows = con.execute(
            "SELECT id, probs FROM vesk_gnn_infer(?, 'Person', ?, ?, ?)",
            [gnn.onnx_model_path, get_edges_query(gnn.graph, undirected=True), gnn.property_transformer.to_json(),
             gnn.task_type]).fetchall()
        assert max(abs(p - expected[i][0]) for i, p in rows) > TOLERANCE
    finally:
        world.model.close()


# ---- the routes


def test_without_the_runtime_torch_answers_the_same(planted, monkeypatch):
    gnn = trained(planted)
    gnn.predictions()
    in_db = table(planted.model, gnn)
    monkeypatch.setattr(predictive, "_probe_onnxruntime", lambda con: False)
    gnn.predictions()
    assert gnn.prediction_route == "torch"
    assert_same(table(planted.model, gnn), {k: (p, lab, v) for k, (p, lab, v) in in_db.items()})


def test_a_failing_in_database_run_falls_back_silently(planted, monkeypatch, logged):
    gnn = trained(planted)

    def broken(*args, **kwargs):
        raise RuntimeError("engine down")

    monkeypatch.setattr(predictive_onnx, "run_onnx_inference", broken)
    logged()
    gnn.predictions()
    assert gnn.prediction_route == "torch" and logged() == ""
    assert_same(table(planted.model, gnn), in_process(gnn, list(range(len(planted.labels)))))


def test_numpy_and_fallback_routes_fill_the_same_table(planted, numpy_backend):
    gnn = trained(planted)
    gnn.predictions()
    assert gnn.prediction_route == "numpy"
    assert len(table(planted.model, gnn)) == len(planted.labels)
    fallback = planted.gnn(allow_fallback=True, eval_metric=None)
    quiet(fallback.fit)
    p = planted.person.ref()
    fallback.predictions(planted.model.select(p.id).where(p.id < 3))
    assert fallback.prediction_route == "fallback"
    got = table(planted.model, fallback)
    probs, labels, values = predictive_serving.predictions_fallback(fallback, [0, 1, 2], "Person")
    assert got == {str(i): (probs[i], labels[i], values[i]) for i in range(3)}
    # The companion concept reads the table.
    comp = planted.model._concepts["GNNPredictions_" + fallback.gnn_name]
    assert comp.table_name == "vesk_pred_" + fallback.gnn_name


# ---- the nearest-neighbour fallback


@pytest.mark.parametrize("train_y, query, label, prob_1", [
    pytest.param([0, 1, 1], [[0.0]], 0, None, id="exact-match"),
    pytest.param([5, 7], [[0.5]], 5, None, id="tie-goes-to-first"),
    pytest.param([0, 2, -0.5], [[0.0]], 0, 0.0, id="no-label-is-one"),
    pytest.param([1, 1.0, 1.7], [[0.0]], 1, 1.0, id="labels-truncating-to-one"),
])
def test_fallback_model(train_y, query, label, prob_1):
    model = predictive_serving.FallbackModel("binary_classification")
    model.fit(np.array([[0.0], [1.0], [2.0]])[:len(train_y)], np.array(train_y))
    assert model.predict(np.array(query))[0] == label
    if prob_1 is not None:
        assert model.predict_proba(np.array(query))[0][1] == pytest.approx(prob_1)


def test_fallback_model_edges():
    model = predictive_serving.FallbackModel("binary_classification")
    for call in (model.predict, model.predict_proba):
        with pytest.raises(RuntimeError, match="FallbackModel was never fit"):
            call(np.zeros((1, 1)))
    model.fit(np.array([[0.0], [1.0]]), np.array([1, 0]))
    assert model.predict(np.zeros((0, 1))).shape == (0,)
    assert model.predict_proba(np.zeros((0, 1))).shape == (0,)
    # So far away that every similarity underflows: uniform weights.
    assert model.predict_proba(np.array([[1e6]]))[0][1] == pytest.approx(0.5)
    weights = np.exp(-np.array([0.0, 1.0]))
    assert model.predict_proba(np.array([[0.0]]))[0][1] == pytest.approx(weights[0] / weights.sum())


class _Est:
    def __init__(self, task_type, model):
        self.node_to_idx = {"P": {"a": 0, "b": 1}}
        self.features_dict = {"P": np.array([[0.0], [1.0]])}
        self.fallback_model = model
        self.task_type = task_type


@pytest.mark.parametrize("task, target, expected", [
    pytest.param("regression", 2.5, (1.0, 2.5, 2.5), id="regression"),
    pytest.param("regression", -3.2, (1.0, 0.0, 0.0), id="negative-clipped"),
    pytest.param("regression", float("nan"), (1.0, 0.0, 0.0), id="nan-clipped"),
    pytest.param("multiclass_classification", 2.9, (None, 2, 0.0), id="label-truncated"),
])
def test_predictions_fallback(task, target, expected):
    model = predictive_serving.FallbackModel(task)
    model.fit(np.array([[0.0]]), np.array([target]))
    probs, labels, values = predictive_serving.predictions_fallback(_Est(task, model), ["a", "zz", "a"], "P")
    p, lab, v = expected
    if p is not None:
        assert probs[0] == p
    assert labels[0] == lab and values[0] == v
    assert labels[2] == lab and (probs[1], labels[1], values[1]) == (0.0, 0, 0.0)


def test_predictions_fallback_without_a_model_or_ids():
    assert predictive_serving.predictions_fallback(_Est("regression", None), [], "P") == ([], [], [])
    assert predictive_serving.predictions_fallback(_Est("regression", None), ["a"], "P") == ([0.0], [0], [0.0])
