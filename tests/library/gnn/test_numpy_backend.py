"""The numpy network's graph set-up, training refusals, inference, explanation and relation measure."""

import numpy as np
import pandas as pd
import pytest

from morvik_duckdb.reasoners.predictive import predictive_numpy as pn
from morvik_duckdb.reasoners.predictive.predictive_nn import assign_node_labels


def test_build_pads_rows_reached_by_edges_and_drops_empty_relations():
    x, edges, counts = pn.build_numpy_gnn(
        {"A": np.ones((3, 2), dtype=np.float64)},
        {("A", "to", "B"): [(0, 6), (5, 2)], ("A", "to", "C"): []},
        {"B": {i: i for i in range(4)}},
        "",
    )
    assert list(edges) == [("A", "to", "B")]
    np.testing.assert_array_equal(edges[("A", "to", "B")], [[0, 5], [6, 2]])
    assert counts == {"A": 6, "B": 7}
    assert x["A"].dtype == np.float32 and x["A"].shape == (6, 2) and not x["A"][3:].any()
    assert x["B"].shape == (7, 1) and (x["B"] == 1.0).all()
    assert "C" not in x


def split(rows):
    return pd.DataFrame(rows, columns=["id", "label"]) if rows else pd.DataFrame()


def ring(n=6):
    """A ring over concept A in both directions, with features that separate the two labels."""
    edges = [(i, (i + 1) % n) for i in range(n)] + [((i + 1) % n, i) for i in range(n)]
    feats = np.array([[1.0, 0.0] if i % 2 else [0.0, 1.0] for i in range(n)])
    index = {i: i for i in range(n)}
    index.update({str(i): i for i in range(n)})
    return {"A": feats}, {("A", "to", "A"): edges}, {"A": index}


@pytest.mark.parametrize("edges, train, val, message", [
    pytest.param({("A", "to", "A"): []}, [(0, 1)], [], "the graph has no edges", id="no-edges"),
    pytest.param(None, [(99, 1)], [], "concept 'A' matched zero nodes", id="no-training-node"),
    pytest.param(None, [(0, None)], [], "concept 'A' matched zero nodes", id="labels-missing"),
    pytest.param({("A", "to", "B"): [(0, 0)], ("B", "to", "B"): [(0, 0)]}, [(0, 1)], [],
                 "concept 'A' is never the destination", id="never-destination"),
    pytest.param({("B", "to", "A"): [(0, 0)], ("C", "to", "A"): [(0, 0)]}, [(0, 1)], [],
                 "concept(s) 'B', 'C' are the source", id="source-only"),
    pytest.param(None, [(0, 1), (1, 0), (2, 1)], [("1", 1), (4, 0)], "1 id(s) appear in BOTH", id="overlap"),
])
def test_training_refusals(edges, train, val, message):
    feats, ring_edges, index = ring()
    with pytest.raises(ValueError, match="^GNN training failed: ") as info:
        pn.train_gnn_numpy(feats, ring_edges if edges is None else edges, split(train), split(val), "A",
                           "binary_classification", index, {"n_epochs": 1})
    assert message in str(info.value)


def test_training_learns_a_separable_ring_and_inference_shapes():
    feats, edges, index = ring()
    train = split([(0, 0), (1, 1), (2, 0), (3, 1)])
    model, state = pn.train_gnn_numpy(feats, edges, train, split([]), "A", "binary_classification", index,
                                      {"n_epochs": 60, "hidden_channels": 8, "lr": 0.05})
    probs, labels, values = pn.evaluate_gnn_numpy(model, state, [4, "5", 99], index, "A", "binary_classification")
    assert labels == [0, 1, 0] and values == [0.0, 0.0, 0.0]
    assert probs[0] < 0.5 < probs[1] and probs[2] == 0.0
    assert state["src_cname"] == "A" and state["task_type"] == "binary_classification"


def test_same_seed_gives_same_network_and_regression_outputs_are_clipped():
    feats, edges, index = ring()
    train = split([(0, -3.0), (1, 2.5), (2, -1.0)])
    runs = [pn.train_gnn_numpy(feats, edges, train, split([]), "A", "regression", index, {"n_epochs": 5})
            for _ in range(2)]
    a = pn.evaluate_gnn_numpy(*runs[0], list(range(6)), index, "A", "regression")
    b = pn.evaluate_gnn_numpy(*runs[1], list(range(6)), index, "A", "regression")
    assert a == b
    probs, labels, values = a
    assert probs == [1.0] * 6 and labels == values and min(values) >= 0.0


@pytest.mark.parametrize("row, prob, label", [
    ([0.0, 0.0], 0.5, 0),
    ([2.0, 1.0, 0.0], pytest.approx(0.2447, abs=1e-4), 0),
    ([3.0], 1.0, 0),
])
def test_inference_reads_class_one_probability(row, prob, label):
    class Fixed:
        def forward(self, x, e, c):
            return {"A": np.array([row], dtype=np.float32)}

    probs, labels, values = pn.evaluate_gnn_numpy(Fixed(), {"x_dict": 0, "edge_arrays": 0, "node_counts": 0},
                                                  [7], {"A": {7: 0}}, "A", "multiclass_classification")
    assert probs == [prob] and labels == [label] and values == [0.0]


def test_explanation_is_seeded_bounded_and_leaves_no_mask():
    feats, edges, index = ring()
    model, state = pn.train_gnn_numpy(feats, edges, split([(0, 0), (1, 1)]), split([]), "A",
                                      "binary_classification", index, {"n_epochs": 5})
    idx_to_node = {"A": {i: i for i in range(6)}}
    first = pn.explain_gnn_numpy(model, state, 0, index, idx_to_node, "A", "binary_classification", 3)
    again = pn.explain_gnn_numpy(model, state, 0, index, idx_to_node, "A", "binary_classification", 3)
    assert first == again
    nodes, edge_weights = first
    assert len(edge_weights) == 3 and len(nodes) == 6
    weights = [w for _s, _d, w in edge_weights]
    assert weights == sorted(weights, reverse=True) and all(0.0 < w < 1.0 for w in weights)
    assert all(conv.edge_mask is None for conv in list(model.conv1.values()) + list(model.conv2.values()))
    assert pn.explain_gnn_numpy(model, state, 99, index, idx_to_node, "A", "binary_classification", 3) == ([], [])


def test_adam_first_step_moves_by_the_learning_rate():
    p = np.array([1.0, 1.0, 1.0], dtype=np.float32)
    g = np.array([0.5, -2.0, 0.0], dtype=np.float32)
    opt = pn._Adam([(p, g)], 0.1)
    opt.step()
    np.testing.assert_allclose(p, [0.9, 1.1, 1.0], atol=1e-6)


@pytest.mark.parametrize("features, edges, expected", [
    ({"A": [[1, 0], [0, 1]]}, [(0, 1)], 0.0),
    ({"A": [[1, 2], [-1, -2]]}, [(0, 1)], -1.0),
    ({"A": [[1, 0], [0, 1], [1, 2], [-1, -2]]}, [(0, 1), (2, 3)], -0.5),
    ({"A": [[1, 2], [1, 2]]}, [(0, 1)], 1.0),
    ({"A": [[1, 0], [0, 1]]}, [(-1, 5)], 0.0),
    ({"A": [[np.nan, 0], [0, 1]]}, [(0, 1)], 1.0),
    ({"A": np.zeros((2, 0))}, [(0, 1)], 1.0),
    ({}, [(0, 1)], 1.0),
])
def test_relation_homophily(features, edges, expected):
    features = {k: np.asarray(v, dtype=float) for k, v in features.items()}
    got = pn.classify_relationship_homophily_numpy(features, {("A", "to", "A"): edges, ("A", "r", "A"): []})
    assert got == {("A", "to", "A"): pytest.approx(expected, abs=1e-6)}


def test_labels_land_only_in_the_source_concepts_rows():
    mask = np.zeros(3, dtype=bool)
    y = np.zeros(3, dtype=np.int64)
    assign_node_labels({"A": {1: 0}, "B": {2: 1}}, "A", [1, 2, 5], [2.9, 1, 1], mask, y, False)
    assert mask.tolist() == [True, False, False] and y.tolist() == [2, 0, 0]
