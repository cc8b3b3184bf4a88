"""A planted-partition graph in a model: two communities, noisy features, mostly within-community edges."""

import importlib.util

import numpy as np
import pytest


@pytest.fixture(autouse=True, scope="session")
def _one_torch_thread():
    """Run torch on one thread: on a shared, loaded machine its spinning worker threads slow it a hundredfold."""
    if importlib.util.find_spec("torch") is not None:
        import torch

        torch.set_num_threads(1)
    yield


class Graph:
    """The fields of a graph that the estimator reads: the model, node and edge concepts and endpoints."""

    def __init__(self, model, node, edge, src, dst, directed=False):
        self.model = model
        self._node_concept = node
        self._edge_concept = edge
        self._edge_src_relationship = src
        self._edge_dst_relationship = dst
        self._edge_weight_relationship = None
        self.weighted = False
        self.directed = directed


class Planted:
    def __init__(self, n=120, n_edges=600, p_in=0.9, signal=0.4, seed=0):
        from morvik_duckdb import Float, Integer, Model

        rng = np.random.default_rng(seed)
        m = Model("gnn_planted")
        person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{person} has {Float:x1}")
        m.Property(f"{person} has {Float:x2}")
        m.Property(f"{person} has {Integer:label}")
        m.Property(f"{person} has {Float:score}")
        edge = m.Concept("Edge", identify_by={"eid": Integer})
        src = m.Property(f"{edge} has {person:src}")
        dst = m.Property(f"{edge} has {person:dst}")
        labels = rng.integers(0, 2, n)
        # The features carry a weak trace of the community; the edges a strong one.
        rows = [
            (i, float(rng.normal(labels[i] * signal, 1.0)), float(rng.normal(0.0, 1.0)), int(labels[i]),
             float(1.0 + 2.0 * labels[i] + rng.normal(0.0, 0.2)))
            for i in range(n)
        ]
        m.con.execute("INSERT INTO person VALUES " + ", ".join(str(r) for r in rows))
        pairs = []
        for e in range(n_edges):
            a = int(rng.integers(0, n))
            same = rng.random() < p_in
            b = int(rng.choice(np.flatnonzero((labels == labels[a]) == same)))
            pairs.append((e, a, b))
        m.con.execute("INSERT INTO edge VALUES " + ", ".join(str(p) for p in pairs))
        self.model, self.person, self.edge, self.labels, self.pairs = m, person, edge, labels, pairs
        self.graph = Graph(m, person, edge, src, dst)
        p = person.ref()
        half = n // 2
        self.train = m.select(p.id, p.label).where(p.id < half)
        self.validation = m.select(p.id, p.label).where(p.id >= half)
        self.train_score = m.select(p.id, p.score).where(p.id < half)
        self.validation_score = m.select(p.id, p.score).where(p.id >= half)

    def transformer(self):
        from morvik_duckdb.reasoners.predictive import PropertyTransformer

        return PropertyTransformer(continuous=[self.person.x1, self.person.x2])

    def feature_only_r2(self, gnn):
        """R² on the validation half of a plain least-squares fit of the score on the node features, blind to edges."""
        x = gnn.features_dict["Person"]
        design = np.hstack([x, np.ones((len(x), 1))])
        scores = self.model.con.execute("SELECT score FROM person ORDER BY id").fetchall()
        y = np.array([s for (s,) in scores])
        n = len(y)
        design = design[[gnn.node_to_idx["Person"][i] for i in range(n)]]
        half = n // 2
        coef, *_ = np.linalg.lstsq(design[:half], y[:half], rcond=None)
        residual = y[half:] - design[half:] @ coef
        return 1.0 - np.sum(residual ** 2) / np.sum((y[half:] - y[half:].mean()) ** 2)

    def gnn(self, **kwargs):
        from morvik_duckdb.reasoners.predictive import GNN

        args = dict(graph=self.graph, property_transformer=self.transformer(), train=self.train,
                    validation=self.validation, eval_metric="accuracy", n_epochs=60, hidden_channels=32,
                    lr=0.05)
        args.update(kwargs)
        return GNN(**args)


@pytest.fixture
def planted():
    world = Planted()
    yield world
    world.model.close()


@pytest.fixture
def larger_planted():
    """Room enough for a regression score to be learnt steadily from a 100-node training half."""
    world = Planted(n=200, n_edges=1200)
    yield world
    world.model.close()


@pytest.fixture
def graph_class():
    """The graph stand-in, for tests that build a model of their own."""
    return Graph


@pytest.fixture
def numpy_backend(monkeypatch):
    """Train on the numpy network even where torch and PyTorch Geometric are installed."""
    from morvik_duckdb.reasoners.predictive import predictive_nn

    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
