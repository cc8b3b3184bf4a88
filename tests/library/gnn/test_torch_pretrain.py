"""Self-supervised pretraining: negative sampling, the pretraining network and driver, and the estimator's use."""

import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from morvik_duckdb.reasoners.predictive import predictive_pretrain as pp  # noqa: E402


def _keys(edge_index, n_dst):
    return set((edge_index[0] * n_dst + edge_index[1]).tolist())


@pytest.mark.parametrize(
    "pairs, n_src, n_dst, wanted, expected",
    [
        ([], 5, 4, None, 0),
        ([(u, v) for u in range(5) for v in range(4)], 5, 4, None, 0),
        ([(0, 1), (0, 1)], 50, 50, None, 2),
        ([(i, (i * 7) % 300) for i in range(300)], 300, 300, 100, 100),
        ([(i, i) for i in range(300)], 300, 300, 5000, 5000),
    ],
    ids=["no-edges", "complete", "repeated-positive", "sparse-100", "batches-of-5000"],
)
def test_negative_sampling(pairs, n_src, n_dst, wanted, expected):
    edge_index = torch.tensor(pairs, dtype=torch.long).reshape(-1, 2).t()
    torch.manual_seed(0)
    neg = pp.sample_negative_edges(edge_index, n_src, n_dst, wanted)
    assert neg.dtype == torch.long and tuple(neg.shape) == (2, expected)
    assert not (_keys(neg, n_dst) & _keys(edge_index, n_dst))
    if expected:
        assert int(neg[0].max()) < n_src and int(neg[1].max()) < n_dst


def test_unknown_method_is_refused():
    with pytest.raises(ValueError) as caught:
        pp.pretrain_gnn_local({}, {}, method="node_cut")
    assert str(caught.value) == ("pretrain_gnn_local: unknown method 'node_cut', expected one of "
                                 "('link_prediction', 'attribute_masking')")


def _graph():
    rng = np.random.default_rng(0)
    features = {"A": rng.normal(size=(10, 8)).astype(np.float32), "B": rng.normal(size=(6, 3)).astype(np.float32)}
    edges = {("A", "r", "B"): [(int(u), int(v)) for u, v in zip(rng.integers(0, 10, 25), rng.integers(0, 6, 25))],
             ("B", "s", "A"): [(int(u), int(v)) for u, v in zip(rng.integers(0, 6, 25), rng.integers(0, 10, 25))]}
    return features, edges


@pytest.mark.parametrize("method", ["link_prediction", "attribute_masking"])
def test_pretraining_learns_reproducibly(method):
    features, edges = _graph()
    hyper = {"n_epochs": 15, "out_channels": 5, "lr": 0.05}
    untrained = pp.pretrain_gnn_local(features, edges, method, dict(hyper, n_epochs=0), seed=3)
    runs = [pp.pretrain_gnn_local(features, edges, method, hyper, seed=3) for _ in range(2)]
    assert not untrained.training and not runs[0].training
    from morvik_duckdb.reasoners.predictive.predictive_nn import build_hetero_graph

    data, _ = build_hetero_graph(features, edges, None)
    with torch.no_grad():
        z = [m(data.x_dict, data.edge_index_dict) for m in (untrained, *runs)]
    assert z[1]["A"].shape == (10, 5) and z[1]["B"].shape == (6, 5)
    assert torch.equal(z[1]["A"], z[2]["A"]) and not torch.allclose(z[0]["A"], z[1]["A"])
    if method == "attribute_masking":
        assert [(k, d.out_features) for k, d in runs[0].decoders.items()] == [("A", 8), ("B", 3)]
        assert {k: v.shape[1] for k, v in runs[0].decode_features(z[1]).items()} == {"A": 8, "B": 3}
    else:
        assert not hasattr(runs[0], "decoders") and runs[0].decode_features(z[1]) == {}


def test_link_prediction_scores_real_edges_above_non_edges():
    features, edges = _graph()
    model = pp.pretrain_gnn_local(features, edges, hyperparams={"n_epochs": 60, "lr": 0.02}, seed=1)
    from morvik_duckdb.reasoners.predictive.predictive_nn import build_hetero_graph

    data, _ = build_hetero_graph(features, edges, None)
    with torch.no_grad():
        z = model(data.x_dict, data.edge_index_dict)
    ei = data["A", "r", "B"].edge_index
    pos = (z["A"][ei[0]] * z["B"][ei[1]]).sum(1).mean()
    torch.manual_seed(0)
    neg_ei = pp.sample_negative_edges(ei, 10, 6)
    neg = (z["A"][neg_ei[0]] * z["B"][neg_ei[1]]).sum(1).mean()
    assert pos > neg


def test_estimator_pretraining_and_embeddings(planted, logged):
    gnn = planted.gnn(n_epochs=20, seed=5)
    gnn.pretrain(epochs=3, out_channels=4)
    assert not gnn.pretrained_model.training
    emb = gnn.get_embeddings("Person")
    assert len(next(iter(emb.values()))) == 4 and set(emb) == set(gnn.node_to_idx["Person"])
    again = planted.gnn(n_epochs=20, seed=5)
    again.pretrain(epochs=3, out_channels=4)
    assert again.get_embeddings("Person") == emb
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()
    assert gnn.backend == "torch" and "Successfully loaded " in logged()
    # The pretrained encoder still answers for the embeddings after training.
    assert len(next(iter(gnn.get_embeddings("Person").values()))) == 4


# -- training starts from the pretrained encoder --------------------------------------------------------------------


def _low_pass_graph():
    """Positive features on both concepts: every relation is homophilous, so every convolution is low pass."""
    rng = np.random.default_rng(2)
    features = {"A": rng.uniform(0.5, 1.5, (10, 3)).astype(np.float32),
                "B": rng.uniform(0.5, 1.5, (6, 2)).astype(np.float32)}
    edges = {("A", "r", "B"): [(i, i % 6) for i in range(10)] + [(3, 0), (7, 2)],
             ("B", "s", "A"): [(i % 6, i) for i in range(10)]}
    idx = {"A": {i: i for i in range(10)}, "B": {"b" + str(i): i for i in range(6)}}
    return features, edges, idx


# Per relation: lin_l.weight -> lin_src.weight, lin_r.weight -> lin_self.weight, lin_l.bias -> lin_self.bias.
_COPIED = [("lin_l.weight", "lin_src.weight"), ("lin_r.weight", "lin_self.weight"), ("lin_l.bias", "lin_self.bias")]


@pytest.mark.parametrize("method", ["link_prediction", "attribute_masking"])
@pytest.mark.parametrize(
    "out_channels, layers",
    [(16, ("conv1",)), (3, ("conv1", "conv2"))],
    ids=["second-layer-too-wide", "both-layers-fit"],
)
def test_training_starts_from_the_pretrained_encoder(method, out_channels, layers, logged):
    import pandas as pd

    from morvik_duckdb.reasoners.predictive import predictive_nn as nn

    features, edges, idx = _low_pass_graph()
    encoder = pp.pretrain_gnn_local(features, edges, method,
                                    {"n_epochs": 5, "hidden_channels": 8, "out_channels": out_channels}, seed=4)
    train = pd.DataFrame({"id": [0, 1, 2], "label": [0, 1, 2]})
    model, data = nn.train_gnn_local(features, edges, train, pd.DataFrame(), "A", "multiclass_classification",
                                     idx, {"n_epochs": 0, "hidden_channels": 8}, pretrained_model=encoder, seed=9)
    out = logged()
    assert "HETEROPHILY" not in out
    assert ("Successfully loaded " + str(3 * len(edges) * len(layers))
            + " matching parameter weights from pretrained encoder.") in out
    source, target = encoder.encoder.state_dict(), model.state_dict()
    for layer in ("conv1", "conv2"):
        for et in edges:
            key = layer + "." + "__".join(et) + "."
            for sage, adaptive in _COPIED:
                copied = torch.equal(target[key + adaptive], source[key + sage]) \
                    if target[key + adaptive].shape == source[key + sage].shape else False
                assert copied is (layer in layers), key + adaptive
    # Over a low-pass relation the first layers compute the same function.
    with torch.no_grad():
        for et in edges:
            s, _r, d = et
            pair = (data[s].x, data[d].x)
            ours = model.conv1["__".join(et)](pair, data[et].edge_index)
            theirs = encoder.encoder.conv1["__".join(et)](pair, data[et].edge_index)
            torch.testing.assert_close(ours, theirs, rtol=1e-5, atol=1e-6)


def test_estimator_fit_after_pretrain_begins_from_the_encoder(planted, logged):
    gnn = planted.gnn(n_epochs=0, seed=5, eval_metric=None)
    gnn.pretrain(epochs=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()
    relations = [et for et, pairs in gnn.edge_index_dict.items() if pairs]
    assert ("Successfully loaded " + str(3 * len(relations)) + " matching") in logged()
    source, target = gnn.pretrained_model.encoder.state_dict(), gnn.torch_model.state_dict()
    for et in relations:
        key = "conv1." + "__".join(et) + "."
        for sage, adaptive in _COPIED:
            assert torch.equal(target[key + adaptive], source[key + sage]), key + adaptive
