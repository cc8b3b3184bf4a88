"""Graph estimator: graph preparation from the model and training time per epoch of the numpy network.

A planted-partition graph of `--nodes` nodes (two communities, noisy features)
and `--edges` stored edges (undirected, so twice as many messages) is loaded
into a model. The table shows the time `prepare_gnn_data` takes to read the
graph out of the database into arrays, and the numpy network's training time
per epoch (full batch, forward + backward + Adam), measured over `--epochs`
epochs after one warm-up epoch, with the set-up of a run (arrays, labels,
weights) taken out. Where torch and torch_geometric are importable, the torch
network's time per epoch is measured the same way and the ratio numpy / torch
stands beside it (otherwise those columns read "n/a"). Torch runs on
`--threads` threads (default 1, like the numpy network).

Run: PYTHONPATH=src python bench/bench_gnn.py [--nodes 10000] [--edges 100000] [--epochs 5] [--threads 1]
"""

import argparse
import time

import numpy as np


class _Graph:
    def __init__(self, model, node, edge, src, dst):
        self.model = model
        self._node_concept = node
        self._edge_concept = edge
        self._edge_src_relationship = src
        self._edge_dst_relationship = dst
        self._edge_weight_relationship = None
        self.weighted = False
        self.directed = False


def build(nodes, edges, seed=0):
    import pandas as pd

    from morvik_duckdb import Float, Integer, Model

    rng = np.random.default_rng(seed)
    m = Model("bench_gnn")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {Float:x1}")
    m.Property(f"{person} has {Float:x2}")
    m.Property(f"{person} has {Integer:label}")
    edge = m.Concept("Edge", identify_by={"eid": Integer})
    src = m.Property(f"{edge} has {person:src}")
    dst = m.Property(f"{edge} has {person:dst}")
    labels = rng.integers(0, 2, nodes)
    people = pd.DataFrame({
        "id": np.arange(nodes), "x1": rng.normal(labels * 0.4, 1.0), "x2": rng.normal(0.0, 1.0, nodes),
        "label": labels,
    })
    a = rng.integers(0, nodes, edges)
    by_label = [np.flatnonzero(labels == k) for k in (0, 1)]
    same = rng.random(edges) < 0.9
    target_label = np.where(same, labels[a], 1 - labels[a])
    b = np.array([by_label[k][rng.integers(0, len(by_label[k]))] for k in target_label])
    links = pd.DataFrame({"eid": np.arange(edges), "src_id": a, "dst_id": b})
    m.con.register("people_df", people)
    m.con.execute("INSERT INTO person SELECT id, x1, x2, label FROM people_df")
    m.con.register("links_df", links)
    m.con.execute("INSERT INTO edge SELECT eid, src_id, dst_id FROM links_df")
    return m, person, _Graph(m, person, edge, src, dst)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=10_000)
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    from morvik_duckdb.reasoners.predictive import GNN, PropertyTransformer
    from morvik_duckdb.reasoners.predictive.predictive_data import get_df, prepare_gnn_data
    from morvik_duckdb.reasoners.predictive.predictive_numpy import train_gnn_numpy

    m, person, graph = build(args.nodes, args.edges)
    p = person.ref()
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[person.x1, person.x2]),
              train=m.select(p.id, p.label).where(p.id < args.nodes // 2))
    start = time.perf_counter()
    prepare_gnn_data(gnn)
    prepare = time.perf_counter() - start
    train_df = get_df(gnn, gnn.train_rel)
    args_ = (gnn.features_dict, gnn.edge_index_dict, train_df, None, "Person", gnn.task_type, gnn.node_to_idx)
    train_gnn_numpy(*args_, {"n_epochs": 1})
    start = time.perf_counter()
    train_gnn_numpy(*args_, {"n_epochs": 0})
    setup = time.perf_counter() - start
    start = time.perf_counter()
    train_gnn_numpy(*args_, {"n_epochs": args.epochs})
    per_epoch = (time.perf_counter() - start - setup) / args.epochs
    torch_epoch = _torch_per_epoch(args_, args.epochs, args.threads)
    torch_text = "n/a" if torch_epoch is None else f"{torch_epoch:.3f}"
    ratio = "n/a" if torch_epoch is None else f"{per_epoch / torch_epoch:.2f}"
    print(f"{'nodes':>8} {'edges':>8} {'prepare s':>10} {'numpy s/epoch':>14} {'torch s/epoch':>14} {'ratio':>6}")
    print(f"{args.nodes:>8} {args.edges:>8} {prepare:>10.3f} {per_epoch:>14.3f} {torch_text:>14} {ratio:>6}")
    m.close()


def _torch_per_epoch(args_, epochs, threads):
    """Seconds per epoch of the torch network (set-up taken out), or None without torch."""
    import contextlib
    import io

    from morvik_duckdb.reasoners.predictive import predictive_nn

    if not predictive_nn.HAS_TORCH_PYG:
        return None
    predictive_nn.torch.set_num_threads(threads)
    quiet = contextlib.redirect_stdout(io.StringIO())
    with quiet:
        predictive_nn.train_gnn_local(*args_, {"n_epochs": 1}, seed=0)
        start = time.perf_counter()
        predictive_nn.train_gnn_local(*args_, {"n_epochs": 0}, seed=0)
        setup = time.perf_counter() - start
        start = time.perf_counter()
        predictive_nn.train_gnn_local(*args_, {"n_epochs": epochs}, seed=0)
    return (time.perf_counter() - start - setup) / epochs


if __name__ == "__main__":
    main()
