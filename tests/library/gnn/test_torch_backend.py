"""The torch network of the graph estimator: device choice, convolution, homophily, training, inference,
explanation, and its agreement with the numpy network given the same weights."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from morvik_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402
from morvik_duckdb.reasoners.predictive import predictive_numpy as pn  # noqa: E402

AA = ("A", "to", "A")
AB = ("A", "r", "B")
BA = ("B", "s", "A")


def hetero_graph(seed=0, n_a=12, n_b=7):
    """Two concepts with features of different widths and three relations, one of them heterophilous."""
    rng = np.random.default_rng(seed)
    features = {"A": rng.normal(0.0, 1.0, (n_a, 3)).astype(np.float32),
                "B": rng.normal(0.0, 1.0, (n_b, 2)).astype(np.float32)}
    edges = {
        AA: [(int(u), int(v)) for u, v in rng.integers(0, n_a, (30, 2))],
        AB: [(int(u), int(v)) for u, v in zip(rng.integers(0, n_a, 20), rng.integers(0, n_b, 20))],
        BA: [(int(u), int(v)) for u, v in zip(rng.integers(0, n_b, 20), rng.integers(0, n_a, 20))],
    }
    node_to_idx = {"A": {i: i for i in range(n_a)}, "B": {100 + i: i for i in range(n_b)}}
    return features, edges, node_to_idx


def frame(ids, labels):
    return pd.DataFrame({"id": list(ids), "label": list(labels)})


def torch_fit(features, edges, node_to_idx, train, val=None, task="multiclass_classification", **kw):
    hyper = {"hidden_channels": kw.pop("hidden_channels", 8), "n_epochs": kw.pop("n_epochs", 0),
             "lr": kw.pop("lr", 0.01)}
    val = val if val is not None else pd.DataFrame()
    return nn.train_gnn_local(features, edges, train, val, "A", task, node_to_idx, hyper, **kw)


# -- the probe and the device --------------------------------------------------------------------------------------


def test_package_import_does_not_load_torch():
    code = ("import sys; import morvik_duckdb.reasoners.predictive as p; "
            "from morvik_duckdb.reasoners.predictive import predictive_nn; "
            "assert 'torch' not in sys.modules, 'torch loaded at import'; "
            "assert predictive_nn.HAS_TORCH_PYG is True; assert 'torch' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())


def test_without_the_graph_library_everything_answers_empty():
    code = (
        "import sys; sys.modules['torch_geometric'] = None\n"
        "from morvik_duckdb.reasoners.predictive import predictive_nn as nn\n"
        "assert nn.HAS_TORCH_PYG is False and 'torch' in sys.modules\n"
        "for name in ('AdaptiveConv', 'LocalHeteroSAGE', 'classify_relationship_homophily', "
        "'get_hetero_conv_module'):\n"
        "    assert not hasattr(nn, name), name\n"
        "assert nn.resolve_torch_device('cuda') is None\n"
        "assert nn.train_gnn_local({}, {}, None, None, 'A', 'regression', {}, {}) == (None, None)\n"
        "assert nn.evaluate_gnn_local(1, 1, [1], {}, 'A', 'regression') == ([], [], [])\n"
        "assert nn.explain_gnn_local(1, 1, 1, {}, {}, 'A', 'regression', 5) == ([], [])\n"
        "from morvik_duckdb.reasoners.predictive.predictive_pretrain import pretrain_gnn_local\n"
        "assert pretrain_gnn_local({}, {}) is None\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())


def _env():
    import os

    import morvik_duckdb

    env = dict(os.environ)
    src = os.path.dirname(os.path.dirname(morvik_duckdb.__file__))
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.mark.parametrize(
    "device, expected, error",
    [
        (None, "cpu", None),
        ("cpu", "cpu", None),
        ("gpu", None, "GNN(device='gpu') is not a device string PyTorch understands (expected e.g. "
                       '"cpu", "cuda", "cuda:0", "mps"): '),
        ("meta", None, "GNN(device='meta') was requested but 'meta' is not available in this PyTorch install. "
                       "Available: cpu"),
    ],
)
def test_device_resolution(device, expected, error):
    if error is None:
        assert nn.resolve_torch_device(device) == torch.device(expected)
    else:
        with pytest.raises(ValueError) as caught:
            nn.resolve_torch_device(device)
        assert str(caught.value).startswith(error)
        assert caught.value.__cause__ is None


def test_device_object_is_returned_as_is_and_cuda_is_never_downgraded():
    cpu = torch.device("cpu")
    assert nn.resolve_torch_device(cpu) is cpu
    if not torch.cuda.is_available():
        with pytest.raises(ValueError, match="Training will NOT silently fall back to CPU"):
            nn.resolve_torch_device("cuda:7")


# -- the convolution ------------------------------------------------------------------------------------------------


def _conv(high_pass, out=4, seed=0):
    torch.manual_seed(seed)
    conv = nn.AdaptiveConv((-1, -1), out)
    conv.high_pass = high_pass
    return conv


def _by_hand(conv, x_src, x_dst, edge_index, mask=None):
    ws, wd = conv.lin_src.weight.detach().numpy(), conv.lin_dst.weight.detach().numpy()
    w, b = conv.lin_self.weight.detach().numpy(), conv.lin_self.bias.detach().numpy()
    out = x_dst @ w.T + b
    agg = np.zeros_like(out)
    deg = np.zeros(len(x_dst))
    for e, (u, v) in enumerate(edge_index.T):
        msg = (wd @ x_dst[v] - ws @ x_src[u]) if conv.high_pass else ws @ x_src[u]
        agg[v] += msg * (1.0 if mask is None else mask[e])
        deg[v] += 1
    return out + agg / np.maximum(deg, 1)[:, None]


@pytest.mark.parametrize("high_pass", [False, True])
@pytest.mark.parametrize("mask", [None, "random", "ones", "zeros"])
def test_convolution_matches_its_formula(high_pass, mask):
    rng = np.random.default_rng(1)
    x_src = rng.normal(size=(5, 3)).astype(np.float32)
    x_dst = rng.normal(size=(4, 2)).astype(np.float32)
    # Node 3 has no incoming edge; 1 -> 0 is a parallel edge that counts twice.
    edge_index = np.array([[0, 1, 1, 4, 2], [0, 0, 0, 1, 2]], dtype=np.int64)
    conv = _conv(high_pass)
    ei = torch.from_numpy(edge_index)
    conv((torch.from_numpy(x_src), torch.from_numpy(x_dst)), ei)
    factors = {None: None, "random": rng.uniform(size=5), "ones": np.ones(5), "zeros": np.zeros(5)}[mask]
    if factors is not None:
        conv._edge_mask = torch.tensor(factors, dtype=torch.float32)
    got = conv((torch.from_numpy(x_src), torch.from_numpy(x_dst)), ei).detach().numpy()
    np.testing.assert_allclose(got, _by_hand(conv, x_src, x_dst, edge_index, factors), rtol=1e-5, atol=1e-5)


def test_self_loop_high_pass_message_is_not_zero():
    conv = _conv(True)
    x = torch.tensor([[1.0, 2.0]])
    ei = torch.tensor([[0], [0]])
    conv(x, ei)
    without_edges = conv(x, torch.zeros((2, 0), dtype=torch.long))
    assert not torch.allclose(conv(x, ei), without_edges)


# -- homophily and the per-relation switch -------------------------------------------------------------------------


def test_homophily_equals_the_numpy_measure():
    features, edges, _ = hetero_graph()
    got = nn.classify_relationship_homophily(features, edges)
    want = pn.classify_relationship_homophily_numpy(features, edges)
    assert list(got) == list(edges)
    for et in edges:
        assert got[et] == pytest.approx(want[et], abs=1e-6)


@pytest.mark.parametrize(
    "features, pairs, expected",
    [
        ({"A": np.ones((2, 2)), "B": np.ones((2, 2))}, [], 1.0),
        ({"A": np.ones((2, 2))}, [(0, 0)], 1.0),
        ({"A": np.ones((2, 2)), "B": np.zeros((2, 0))}, [(0, 0)], 1.0),
        ({"A": np.zeros((2, 2)), "B": np.zeros((2, 2))}, [(0, 1)], 0.0),
        ({"A": np.array([[1.0, 0, 0, 5, 5]]), "B": np.array([[-1.0, 0, 0]])}, [(0, 0)], -1.0),
        ({"A": np.array([[np.nan, 1.0]]), "B": np.array([[1.0, 1.0]])}, [(0, 0)], 1.0),
    ],
    ids=["no-edges", "featureless-end", "zero-width", "all-zero", "width-prefix-opposite", "nan"],
)
def test_homophily_edge_cases(features, pairs, expected):
    got = nn.classify_relationship_homophily(features, {AB: pairs})
    assert got[AB] == pytest.approx(expected, abs=1e-6)


def test_relations_switch_at_the_threshold(logged, monkeypatch):
    features, edges, idx = hetero_graph()
    values = {AA: 0.3, AB: 0.30000001192092896, BA: -0.5}
    monkeypatch.setattr(nn, "classify_relationship_homophily", lambda f, e: values)
    model, _data = torch_fit(features, edges, idx, frame([0, 1], [0, 1]))
    for et, high in ((AA, True), (AB, False), (BA, True)):
        for layer in (model.conv1, model.conv2):
            assert nn.get_hetero_conv_module(layer, et).high_pass is high
    lines = logged().splitlines()
    assert "Vesk Dynamic Harmonization - Relation ('A', 'to', 'A'): homophily = 0.3000 -> HETEROPHILY (High-Pass Conv)" \
        in lines
    assert any(line.endswith("HOMOPHILY (Low-Pass SAGE)") and "('A', 'r', 'B')" in line for line in lines)


# -- training --------------------------------------------------------------------------------------------------------


def test_training_graph_and_outputs(capsys):
    features, edges, idx = hetero_graph()
    idx["C"] = {"c": 0}
    features["C"] = np.ones((1, 4), dtype=np.float32)  # in no edge: left out of the graph
    model, data = torch_fit(features, edges, idx, frame([0, 1, 2, "nope"], [0, 2, None, 1]),
                            val=frame([5, 6], [1, 1]), n_epochs=3)
    assert set(data.node_types) == {"A", "B"}
    assert data["A"].train_mask.nonzero().flatten().tolist() == [0, 1]
    assert data["A"].val_mask.nonzero().flatten().tolist() == [5, 6]
    assert data["A"].y.dtype == torch.long and data["A"].y[[1, 5]].tolist() == [2, 1]
    assert data[AA].edge_index.tolist() == np.asarray(edges[AA]).T.tolist()
    out = model(data.x_dict, data.edge_index_dict)
    assert out["A"].shape == (12, 3) and not model.training


@pytest.mark.parametrize(
    "train, val, message",
    [
        (frame([], []), None, "the training relationship for concept 'A' matched zero nodes"),
        (frame([100, "x"], [1, 1]), None, "matched zero nodes"),
        (frame([0, 1, 2], [0, 1, 1]), frame([2, 3], [1, 0]), "1 node(s) of concept 'A' are in both"),
    ],
    ids=["empty", "ids-of-another-concept", "overlapping-splits"],
)
def test_training_refusals(train, val, message):
    features, edges, idx = hetero_graph()
    with pytest.raises(ValueError) as caught:
        torch_fit(features, edges, idx, train, val=val)
    assert str(caught.value).startswith("GNN training failed: ") and message in str(caught.value)


def test_same_seed_same_network_and_the_global_generator_is_left_alone():
    features, edges, idx = hetero_graph()
    train = frame(range(6), [0, 1, 0, 1, 1, 0])
    state = torch.random.get_rng_state()
    runs = [torch_fit(features, edges, idx, train, n_epochs=5, seed=s) for s in (7, 7, 8)]
    assert torch.equal(torch.random.get_rng_state(), state)
    outs = [m(d.x_dict, d.edge_index_dict)["A"] for m, d in runs]
    assert torch.equal(outs[0], outs[1]) and not torch.allclose(outs[0], outs[2])


def test_single_class_training_has_one_output_and_logic_sees_its_sigmoid():
    features, edges, idx = hetero_graph()
    seen = []

    def term(probs):
        seen.append(probs.detach().clone())
        return probs[:0]

    model, data = torch_fit(features, edges, idx, frame([0, 1], [0, 0]), n_epochs=1, logic_losses=[term])
    assert model(data.x_dict, data.edge_index_dict)["A"].shape == (12, 1)
    assert seen and seen[0].shape == (12,) and bool(((seen[0] > 0) & (seen[0] < 1)).all())


def test_pretrained_weights_are_copied_by_name_and_shape(logged):
    features, edges, idx = hetero_graph()
    reference, _ = torch_fit(features, edges, idx, frame([0, 1], [0, 1]), seed=1)
    state = reference.state_dict()
    key = "conv1.A__to__A.lin_self.weight"
    wanted = torch.full_like(state[key], 0.5)

    class Encoder(torch.nn.Module):
        def state_dict(self):
            return {key: wanted, "conv2.A__to__A.lin_self.weight": torch.zeros(99), "nothing.here": wanted}

    class Pretrained:
        encoder = Encoder()

    model, _ = torch_fit(features, edges, idx, frame([0, 1], [0, 1]), pretrained_model=Pretrained(), seed=2)
    assert torch.equal(model.state_dict()[key], wanted)
    assert "Successfully loaded 1 matching parameter weights from pretrained encoder." in logged()


# -- agreement with the numpy network -------------------------------------------------------------------------------


def _numpy_pair(features, edges, idx, high_pass, hidden, out, seed):
    x_dict, edge_arrays, counts = pn.build_numpy_gnn(features, edges, idx, "A")
    dims = {t: x.shape[1] for t, x in x_dict.items()}
    model = pn.NumpyHeteroSAGE(dims, list(edge_arrays), hidden, out, high_pass, seed)
    return model, (x_dict, edge_arrays, counts)


class _NumpyWeights(torch.nn.Module):
    """A stand-in pretrained encoder whose state is the numpy network's weights under the torch names."""

    def __init__(self, model):
        super().__init__()
        self.entries = {}
        for layer in ("conv1", "conv2"):
            for et, conv in getattr(model, layer).items():
                key = layer + "." + "__".join(et)
                for name in ("lin_src", "lin_dst", "lin_self"):
                    lin = getattr(conv, name)
                    self.entries[key + "." + name + ".weight"] = torch.from_numpy(lin.W.copy())
                    if lin.b is not None:
                        self.entries[key + "." + name + ".bias"] = torch.from_numpy(lin.b.copy())

    def state_dict(self):
        return dict(self.entries)


def _same_start(features, edges, idx, task, train, n_epochs, hidden=8, logic=(None, None), lr=0.02):
    """Train both networks from the numpy network's initial weights; their outputs for concept A."""
    is_reg = task == "regression"
    labels = train["label"].astype(float if is_reg else int)
    out = 1 if is_reg else int(labels.max()) + 1
    high = {et: s <= 0.3 for et, s in pn.classify_relationship_homophily_numpy(features, edges).items()}
    start, _ = _numpy_pair(features, edges, idx, high, hidden, out, seed=3)

    class Pretrained:
        encoder = _NumpyWeights(start)

    hyper = {"hidden_channels": hidden, "n_epochs": n_epochs, "lr": lr}
    tmodel, data = nn.train_gnn_local(features, edges, train, pd.DataFrame(), "A", task, idx, hyper,
                                      pretrained_model=Pretrained(), logic_losses=logic[0], logic_weight=2.0)
    nmodel, state = pn.train_gnn_numpy(features, edges, train, pd.DataFrame(), "A", task, idx, hyper,
                                       relation_high_pass=high, seed=3, logic_losses=logic[1], logic_weight=2.0)
    with torch.no_grad():
        t_out = tmodel(data.x_dict, data.edge_index_dict)["A"].numpy()
    n_out = nmodel.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["A"]
    return t_out, n_out, (tmodel, data, nmodel, state)


@pytest.mark.parametrize("task", ["multiclass_classification", "regression"])
@pytest.mark.parametrize("n_epochs", [0, 25])
def test_both_networks_compute_and_learn_the_same_function(task, n_epochs, capsys):
    features, edges, idx = hetero_graph(seed=4)
    labels = [0, 1, 2, 1, 0, 2, 1] if task != "regression" else [0.5, 2.0, 1.5, 3.0, 0.1, 2.2, 1.0]
    train = frame(range(7), labels)
    t_out, n_out, (tmodel, data, nmodel, state) = _same_start(features, edges, idx, task, train, n_epochs)
    np.testing.assert_allclose(t_out, n_out, rtol=1e-3, atol=1e-4)
    ids = [0, 3, 11, "missing"]
    t_pred = nn.evaluate_gnn_local(tmodel, data, ids, idx, "A", task)
    n_pred = pn.evaluate_gnn_numpy(nmodel, state, ids, idx, "A", task)
    for t_list, n_list in zip(t_pred, n_pred):
        np.testing.assert_allclose(np.asarray(t_list, float), np.asarray(n_list, float), rtol=1e-3, atol=1e-4)


# -- inference ------------------------------------------------------------------------------------------------------


class _Fixed(torch.nn.Module):
    def __init__(self, out):
        super().__init__()
        self.out = out

    def forward(self, x_dict, edge_index_dict):
        return {"A": self.out}


class _Data:
    x_dict = {}
    edge_index_dict = {}


@pytest.mark.parametrize(
    "task, rows, expected",
    [
        ("regression", [[2.5], [-1.0], [float("nan")]],
         ([1.0, 1.0, 1.0, 0.0], [2.5, 0.0, 0.0, 0], [2.5, 0.0, 0.0, 0.0])),
        ("binary_classification", [[0.0], [3.0], [-3.0]], ([1.0, 1.0, 1.0, 0.0], [0, 0, 0, 0], [0.0] * 4)),
        ("multiclass_classification", [[0.0, 1.0, 5.0], [2.0, 2.0, 0.0], [0.0, 0.0, 0.0]],
         (None, [2, 0, 0, 0], [0.0] * 4)),
    ],
)
def test_inference_rows(task, rows, expected):
    out = torch.tensor(rows, dtype=torch.float32)
    idx = {"A": {"a": 0, "b": 1, "c": 2}}
    probs, labels, values = nn.evaluate_gnn_local(_Fixed(out), _Data(), ["a", "b", "c", "zz"], idx, "A", task)
    if expected[0] is not None:
        assert probs == pytest.approx(expected[0])
    else:
        soft = torch.softmax(out, dim=-1)[:, 1].tolist()
        assert probs == pytest.approx(soft + [0.0])
    assert labels == expected[1] and values == expected[2]
    assert nn.evaluate_gnn_local(None, _Data(), ["a"], idx, "A", task) == ([], [], [])


# -- explanation ----------------------------------------------------------------------------------------------------


def _overlapping_names():
    """Concepts whose relation keys contain one another: 'A__to__A' is inside 'BA__to__A'."""
    rng = np.random.default_rng(5)
    features = {"A": rng.normal(size=(6, 2)).astype(np.float32), "BA": rng.normal(size=(4, 2)).astype(np.float32)}
    edges = {("BA", "to", "A"): [(0, 1), (1, 2), (3, 0)], ("A", "to", "A"): [(0, 1), (1, 2), (2, 3), (4, 5), (5, 0)],
             ("A", "to", "BA"): [(0, 0), (2, 1), (3, 2), (5, 3)]}
    idx = {"A": {"a" + str(i): i for i in range(6)}, "BA": {"b" + str(i): i for i in range(4)}}
    return features, edges, idx


def test_masks_attach_to_their_own_relation_only():
    features, edges, idx = _overlapping_names()
    model, data = nn.train_gnn_local(features, edges, frame(["a0", "a1"], [0, 1]), pd.DataFrame(), "A",
                                     "binary_classification", idx, {"n_epochs": 1}, seed=0)
    masks = {et: torch.zeros(ei.size(1)) for et, ei in data.edge_index_dict.items()}
    nn._set_masks(model, masks)
    for et, ei in data.edge_index_dict.items():
        for layer in (model.conv1, model.conv2):
            assert nn.get_hetero_conv_module(layer, et)._edge_mask.shape == (ei.size(1),), et
    model(data.x_dict, data.edge_index_dict)
    nn._set_masks(model, None)


@pytest.mark.parametrize("task", ["binary_classification", "regression"])
def test_ood_explanation_ranks_real_edges_reproducibly(task):
    features, edges, idx = _overlapping_names()
    labels = [0, 1] if task != "regression" else [1.0, 2.0]
    model, data = nn.train_gnn_local(features, edges, frame(["a0", "a1"], labels), pd.DataFrame(), "A", task,
                                     idx, {"n_epochs": 2}, seed=0)
    inverse = {c: {i: k for k, i in m.items()} for c, m in idx.items()}
    runs = [nn.explain_gnn_local(model, data, "a1", idx, inverse, "A", task, 2, seed=11) for _ in range(2)]
    assert runs[0] == runs[1]
    nodes, edge_list = runs[0]
    real = {(inverse[s][u], inverse[d][v]) for (s, _r, d), pairs in edges.items() for u, v in pairs}
    assert edge_list and all((s, d) in real and 0.0 < w < 1.0 for s, d, w in edge_list)
    assert len(edge_list) <= 2 * len(edges) and len(nodes) == 2 * len(edge_list)
    assert all(m._edge_mask is None for m in model.modules() if isinstance(m, nn.MessagePassing))
    assert nn.explain_gnn_local(model, data, "nope", idx, inverse, "A", task, 2) == ([], [])
    assert nn.explain_gnn_local(model, data, "a1", idx, inverse, "A", task, 0) == ([], [])


def test_library_explainer_route_returns_real_edges():
    features, edges, idx = _overlapping_names()
    model, data = nn.train_gnn_local(features, edges, frame(["a0", "a1"], [0, 1]), pd.DataFrame(), "A",
                                     "binary_classification", idx, {"n_epochs": 1}, seed=0)
    inverse = {c: {i: k for k, i in m.items()} for c, m in idx.items()}
    nodes, edge_list = nn.explain_gnn_local(model, data, "a1", idx, inverse, "A", "binary_classification", 3,
                                            method="gnnexplainer", seed=1)
    real = {(inverse[s][u], inverse[d][v]) for (s, _r, d), pairs in edges.items() for u, v in pairs}
    assert all((s, d) in real for s, d, _w in edge_list) and len(nodes) == 2 * len(edge_list)
