"""The estimator on the torch network: backend choice, seeding, write-back, explanations and embeddings."""

import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from morvik_duckdb.reasoners.predictive.predictive_serving import predict_ids  # noqa: E402


def fit(gnn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()
    return gnn


def test_torch_is_chosen_and_learns(planted, logged):
    gnn = fit(planted.gnn())
    out = logged()
    assert gnn.backend == "torch" and gnn.numpy_model is None
    assert "Vesk Dynamic Harmonization - Relation ('Person', 'to', 'Person')" in out
    assert gnn.eval_score >= 0.8


def test_regression_target_reaches_a_high_r2(larger_planted):
    world = larger_planted
    gnn = fit(world.gnn(train=world.train_score, validation=world.validation_score, task_type="regression",
                        eval_metric="r2", n_epochs=100, lr=0.01))
    assert gnn.backend == "torch"
    assert gnn.eval_score >= world.feature_only_r2(gnn) + 0.3
    # The printed score is the R² of the network's own values for the validation half.
    ids = list(range(100, 200))
    truth = np.array([s for (s,) in world.model.con.execute("SELECT score FROM person WHERE id >= 100 ORDER BY id")
                      .fetchall()])
    values = np.array(predict_ids(gnn, ids, "Person")[2])
    by_hand = 1.0 - np.sum((truth - values) ** 2) / np.sum((truth - truth.mean()) ** 2)
    assert gnn.eval_score == pytest.approx(by_hand, abs=1e-9)


def test_same_seed_same_predictions(planted):
    ids = list(range(len(planted.labels)))
    runs = [predict_ids(fit(planted.gnn(n_epochs=15, seed=s)), ids, "Person") for s in (4, 4, 9)]
    assert runs[0] == runs[1] and runs[0] != runs[2]


def test_overlapping_splits_are_refused(planted):
    p = planted.person.ref()
    overlapping = planted.model.select(p.id, p.label).where(p.id >= 50)
    with pytest.raises(ValueError, match="GNN training failed: 10 node\\(s\\) of concept 'Person' are in both"):
        fit(planted.gnn(validation=overlapping))


def test_network_answers_the_export_call_form(planted):
    gnn = fit(planted.gnn(n_epochs=5))
    x_dict = {t: torch.as_tensor(np.asarray(f, dtype=np.float32)) for t, f in gnn.features_dict.items()}
    edge_index_dict = {et: torch.tensor(pairs, dtype=torch.long).t().contiguous()
                       for et, pairs in gnn.edge_index_dict.items()}
    with torch.no_grad():
        out = gnn.torch_model(x_dict, edge_index_dict)
    assert set(out) == {"Person"} and out["Person"].shape == (len(planted.labels), 2)
    assert gnn.train_cname == "Person" and gnn.gnn_name.startswith("gnn_")
    probs = torch.softmax(out["Person"], -1)[:, 1]
    index = gnn.node_to_idx["Person"]
    got = predict_ids(gnn, [3, 70], "Person")[0]
    assert got == pytest.approx([float(probs[index[3]]), float(probs[index[70]])], abs=1e-6)


def test_write_back_explanation_and_embeddings(planted):
    gnn = fit(planted.gnn(n_epochs=10))
    gnn.predictions()
    stored = dict(planted.model.con.execute("SELECT id, predictions_probs FROM person").fetchall())
    ids = sorted(stored)
    assert [stored[i] for i in ids] == pytest.approx(predict_ids(gnn, ids, "Person")[0], abs=1e-6)
    gnn.explain(3, top_k=4)
    edges = planted.model.con.execute("SELECT src, dst, weight FROM explain_edges_" + gnn.gnn_name).fetchall()
    real = {(str(a), str(b)) for _e, a, b in planted.pairs} | {(str(b), str(a)) for _e, a, b in planted.pairs}
    assert 0 < len(edges) <= 4 and all((s, d) in real and 0.0 < w < 1.0 for s, d, w in edges)
    emb = gnn.get_embeddings("Person")
    assert set(emb) == set(gnn.node_to_idx["Person"]) and len(emb[3]) == 2


def explained(gnn, target, method):
    gnn.explain(target, top_k=6, method=method)
    con = gnn.model.con
    nodes = con.execute("SELECT node_id, weight FROM vesk_explain_nodes_" + gnn.gnn_name + " ORDER BY ALL").fetchall()
    edges = con.execute("SELECT src_id, dst_id, weight FROM vesk_explain_edges_" + gnn.gnn_name
                        + " ORDER BY ALL").fetchall()
    return nodes, edges


@pytest.mark.parametrize("method", ["ood_robust", "gnnexplainer"])
def test_explanations_follow_the_estimator_seed(planted, method):
    gnn = fit(planted.gnn(n_epochs=10, seed=3))
    torch.manual_seed(100)
    first = explained(gnn, 3, method)
    torch.manual_seed(200)
    state = torch.random.get_rng_state()
    again = explained(gnn, 3, method)
    assert torch.equal(torch.random.get_rng_state(), state)
    assert first == again and first[1]
    gnn.seed = 4
    assert explained(gnn, 3, method) != first
