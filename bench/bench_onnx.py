"""Graph estimator serving: predicting every node in the database (ONNX) against torch in process.

A planted-partition graph of `--nodes` nodes and `--edges` stored edges
(undirected) is loaded into a model and a torch network is trained on it for
two epochs. Then `GNN.predictions()` materialises the predictions of every node
(prediction table, companion concept, write-back to the node table) by each
route, the median of `--repeat` runs:

- in-db: the engine reads the nodes and edges from the database, rebuilds the
  feature rows, runs the exported network and creates the table itself
  (the file exported once beforehand: use_cached_onnx_export=True);
- in-db+export: the same with the default fresh export at every call;
- torch: the network in process over the graph as it was read at training
  time, the predictions moved into the table through a data frame;
- torch+read: torch after reading the graph out of the database again
  (`prepare_gnn_data`), which is what it takes to see rows added since training.

The ratio columns are torch time / in-db time (above 1: the database is faster).
Torch runs on `--threads` threads, ONNX Runtime on one.

Run: PYTHONPATH=src python bench/bench_onnx.py [--nodes 100000] [--edges 300000] [--repeat 3] [--threads 1]
"""

import argparse
import contextlib
import io
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_gnn import build  # noqa: E402
from timing_support import median_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=300_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    from morvik_duckdb.reasoners.predictive import GNN, PropertyTransformer, predictive_nn, predictive_serving
    from morvik_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data

    if not predictive_nn.HAS_TORCH_PYG:
        print("torch / torch_geometric are not installed: nothing to compare")
        return
    predictive_nn.torch.set_num_threads(args.threads)
    m, person, graph = build(args.nodes, args.edges)
    p = person.ref()
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[person.x1, person.x2]),
              train=m.select(p.id, p.label).where(p.id < args.nodes // 2), n_epochs=2, hidden_channels=16)
    quiet = contextlib.redirect_stdout(io.StringIO())
    with quiet, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()
        gnn.predictions()  # exports once; later in-db runs reuse the file
    if gnn.prediction_route != "in-database":
        print("the engine cannot run ONNX models here (route: " + str(gnn.prediction_route) + ")")
        return

    def in_db():
        gnn.predictions(use_cached_onnx_export=True)
        assert gnn.prediction_route == "in-database"

    def in_db_export():
        with contextlib.redirect_stdout(io.StringIO()):
            gnn.predictions()

    probe = predictive_serving._probe_onnxruntime

    def torch_route():
        predictive_serving._probe_onnxruntime = lambda con: False
        try:
            gnn.predictions()
        finally:
            predictive_serving._probe_onnxruntime = probe
        assert gnn.prediction_route == "torch"

    def torch_read():
        prepare_gnn_data(gnn)
        torch_route()

    t_db = median_time(in_db, args.repeat)
    t_export = median_time(in_db_export, args.repeat)
    t_torch = median_time(torch_route, args.repeat)
    t_read = median_time(torch_read, args.repeat)
    print(f"{'nodes':>8} {'edges':>8} {'in-db s':>8} {'in-db+export s':>15} {'torch s':>8} {'torch+read s':>13} "
          f"{'torch/in-db':>12} {'torch+read/in-db':>17}")
    print(f"{args.nodes:>8} {args.edges:>8} {t_db:>8.3f} {t_export:>15.3f} {t_torch:>8.3f} {t_read:>13.3f} "
          f"{t_torch / t_db:>12.2f} {t_read / t_db:>17.2f}")
    m.close()


if __name__ == "__main__":
    main()
