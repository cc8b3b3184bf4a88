"""Learning: on planted-partition graphs with noisy features both networks reach a plain GraphSAGE.

The baseline is PyTorch Geometric's own SAGEConv, two layers, trained on the same
split with the same width, epochs and learning rate. Scores are averaged over
three generated graphs, since one graph's test half is small enough for a lucky
or unlucky draw to move a single score by a few points.
"""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from torch_geometric.nn import SAGEConv  # noqa: E402

from morvik_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402
from morvik_duckdb.reasoners.predictive import predictive_numpy as pn  # noqa: E402

NODES, EDGES, P_IN, SIGNAL = 600, 3600, 0.9, 0.5
EPOCHS, LR, HIDDEN = 200, 0.02, 16


def planted(seed):
    """Two communities; features carry a weak trace of the community, edges a strong one (undirected)."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, NODES)
    x = np.stack([rng.normal(labels * SIGNAL, 1.0), rng.normal(0.0, 1.0, NODES)], 1).astype(np.float32)
    score = 1.0 + 2.0 * labels + rng.normal(0.0, 0.3, NODES)
    pairs = []
    for _ in range(EDGES):
        a = int(rng.integers(0, NODES))
        same = rng.random() < P_IN
        b = int(rng.choice(np.flatnonzero((labels == labels[a]) == same)))
        pairs += [(a, b), (b, a)]
    perm = rng.permutation(NODES)
    return x, labels, score, pairs, perm[: NODES // 2], perm[NODES // 2:]


class Sage(torch.nn.Module):
    def __init__(self, out):
        super().__init__()
        self.c1 = SAGEConv(-1, HIDDEN)
        self.c2 = SAGEConv(HIDDEN, out)

    def forward(self, x, edge_index):
        return self.c2(self.c1(x, edge_index).relu(), edge_index)


def metric(out, y, test, regression):
    if regression:
        pred = out[test, 0]
        return 1.0 - ((y[test] - pred) ** 2).sum() / ((y[test] - y[test].mean()) ** 2).sum()
    return float((out[test].argmax(1) == y[test]).mean())


def baseline(x, y, pairs, train, regression, seed):
    torch.manual_seed(seed)
    edge_index = torch.tensor(pairs).t().contiguous()
    xt = torch.from_numpy(x)
    model = Sage(1 if regression else 2)
    model(xt, edge_index)
    opt = torch.optim.Adam(model.parameters(), lr=LR)
    yt = torch.tensor(y, dtype=torch.float32 if regression else torch.long)
    criterion = torch.nn.MSELoss() if regression else torch.nn.CrossEntropyLoss()
    for _ in range(EPOCHS):
        opt.zero_grad()
        out = model(xt, edge_index)
        loss = criterion(out[train].squeeze(-1), yt[train]) if regression else criterion(out[train], yt[train])
        loss.backward()
        opt.step()
    with torch.no_grad():
        return model(xt, edge_index).numpy()


def ours(x, y, pairs, train, regression, seed, backend):
    et = ("P", "to", "P")
    features, edges, idx = {"P": x}, {et: pairs}, {"P": {i: i for i in range(NODES)}}
    table = pd.DataFrame({"id": train, "label": y[train]})
    hyper = {"hidden_channels": HIDDEN, "n_epochs": EPOCHS, "lr": LR}
    task = "regression" if regression else "binary_classification"
    with contextlib.redirect_stdout(io.StringIO()):
        if backend == "torch":
            model, data = nn.train_gnn_local(features, edges, table, pd.DataFrame(), "P", task, idx, hyper, seed=seed)
            with torch.no_grad():
                return model(data.x_dict, data.edge_index_dict)["P"].numpy()
        similarity = pn.classify_relationship_homophily_numpy(features, edges)
        model, state = pn.train_gnn_numpy(features, edges, table, pd.DataFrame(), "P", task, idx, hyper,
                                          relation_high_pass={k: v <= 0.3 for k, v in similarity.items()},
                                          seed=seed)
        return model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["P"]


@pytest.mark.parametrize("regression", [False, True], ids=["accuracy", "r2"])
def test_both_networks_reach_graphsage(regression):
    scores = {"baseline": [], "torch": [], "numpy": []}
    for seed in range(3):
        x, labels, score, pairs, train, test = planted(seed)
        y = score if regression else labels
        scores["baseline"].append(metric(baseline(x, y, pairs, train, regression, seed), y, test, regression))
        for backend in ("torch", "numpy"):
            out = ours(x, y, pairs, train, regression, seed, backend)
            scores[backend].append(metric(out, y, test, regression))
    means = {k: float(np.mean(v)) for k, v in scores.items()}
    # The graph carries the signal: a plain GraphSAGE is far above chance / a constant.
    assert means["baseline"] > (0.85 if not regression else 0.5), scores
    for backend in ("torch", "numpy"):
        assert means[backend] >= means["baseline"] - 0.02, scores
