"""The graph estimator's backends, behind one protocol: fit, predict, explain, export.

`choose_backend` picks one when a `GNN` is made, once: the torch network where torch and PyTorch
Geometric import, else the structure-blind nearest-neighbour model when the user allowed it, else
the numpy network. The estimator keeps the trained state (`torch_model`, `numpy_model`,
`fallback_model`, ...); a backend is the code that reads and writes it.
"""

import logging
from typing import Protocol

import numpy as np
import pandas as pd

from .predictive_serving import FallbackModel, predictions_fallback

_log = logging.getLogger(__name__)

_NUMPY_NOTE = (
    "Vesk GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture "
    "(2-layer hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same "
    "training objective; no GPU, and explain() is supported but slower."
)

_FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor "
    "model over raw node features. This does NOT perform any graph message passing and is not equivalent "
    "to the requested GNN; predictions may differ materially from a real GNN trained on the same data."
)


class GNNBackend(Protocol):
    """What the estimator asks of a backend; each method reads or fills the estimator's state."""

    name: str  # the estimator's `backend` once trained
    route: str  # the in-process prediction route, kept in `prediction_route`
    logic_backend: str  # the tensor library its logic-constraint losses are written for

    def fit(self, gnn, train_df, val_df, train_cname, logic_losses):
        """Train on the labelled rows; the trained network stays on `gnn`."""

    def predict(self, gnn, ids, src_cname):
        """(probabilities, labels, values) for `ids`, nodes of concept `src_cname`."""

    def explain(self, gnn, target_id, train_cname, top_k, method, noise_std, seed):
        """(weighted nodes, weighted edges) that explain the prediction of `target_id`."""

    def export(self, gnn, path):
        """Write the network to an ONNX file and return its path; refused where there is no torch network."""


class TorchBackend:
    """The heterogeneous SAGE network in torch and PyTorch Geometric; exported to ONNX for serving."""

    name = "torch"
    route = "torch"
    logic_backend = "torch"

    def fit(self, gnn, train_df, val_df, train_cname, logic_losses):
        from .predictive_nn import train_gnn_local

        gnn.torch_model, gnn.pyg_data = train_gnn_local(
            gnn.features_dict, gnn.edge_index_dict, train_df, val_df, train_cname, gnn.task_type,
            gnn.node_to_idx, gnn.hyperparams, gnn.id_to_concept, pretrained_model=gnn.pretrained_model,
            logic_losses=logic_losses, logic_weight=gnn.logic_weight, device=gnn.device, seed=gnn.seed,
        )

    def predict(self, gnn, ids, src_cname):
        from .predictive_nn import evaluate_gnn_local

        return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type)

    def explain(self, gnn, target_id, train_cname, top_k, method, noise_std, seed):
        from .predictive_nn import explain_gnn_local

        if gnn.torch_model is None or gnn.pyg_data is None:
            return neighbour_heuristic(gnn, target_id, train_cname)
        return explain_gnn_local(
            gnn.torch_model, gnn.pyg_data, target_id, gnn.node_to_idx, gnn.idx_to_node, train_cname,
            gnn.task_type, top_k, method, noise_std, seed=seed,
        )

    def export(self, gnn, path):
        from .predictive_onnx import export_onnx

        return export_onnx(gnn, path)


class NumpyBackend:
    """The same network in numpy: no torch needed, no ONNX export."""

    name = "numpy"
    route = "numpy"
    logic_backend = "numpy"

    def fit(self, gnn, train_df, val_df, train_cname, logic_losses):
        from .predictive_numpy import classify_relationship_homophily_numpy, train_gnn_numpy

        similarity = classify_relationship_homophily_numpy(gnn.features_dict, gnn.edge_index_dict)
        high_pass = {et: s <= 0.3 for et, s in similarity.items()}
        gnn.numpy_model, gnn.numpy_state = train_gnn_numpy(
            gnn.features_dict, gnn.edge_index_dict, train_df, val_df, train_cname, gnn.task_type,
            gnn.node_to_idx, gnn.hyperparams, gnn.id_to_concept, relation_high_pass=high_pass,
            seed=gnn.seed, logic_losses=logic_losses, logic_weight=gnn.logic_weight,
        )
        note = _NUMPY_NOTE
        if logic_losses:
            note += " " + str(len(logic_losses)) + " logic constraint(s) enforced."
        _log.info(note)

    def predict(self, gnn, ids, src_cname):
        from .predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type)

    def explain(self, gnn, target_id, train_cname, top_k, method, noise_std, seed):
        from .predictive_numpy import explain_gnn_numpy

        if gnn.numpy_model is None:
            return neighbour_heuristic(gnn, target_id, train_cname)
        return explain_gnn_numpy(
            gnn.numpy_model, gnn.numpy_state, target_id, gnn.node_to_idx, gnn.idx_to_node, train_cname,
            gnn.task_type, top_k, noise_std, seed=seed,
        )

    def export(self, gnn, path):
        from .predictive_onnx import export_onnx

        return export_onnx(gnn, path)  # refuses: there is no torch network


class NearestNeighbourBackend:
    """The structure-blind 1-nearest-neighbour model over raw node features, only when asked for."""

    name = "nearest-neighbour"
    route = "fallback"
    logic_backend = "numpy"

    def fit(self, gnn, train_df, val_df, train_cname, logic_losses):
        _log.warning(_FALLBACK_WARNING)
        src_cname = train_cname if train_cname else list(gnn.node_to_idx)[0]
        features = gnn.features_dict[src_cname]
        index = gnn.node_to_idx.get(src_cname, {})
        x_train, y_train = [], []
        for i in range(len(train_df)):
            nid = train_df.iloc[i, 0]
            label = train_df.iloc[i, 1]
            if pd.isna(label) or not hashable_in(nid, index):
                continue
            x_train.append(features[index[nid]])
            y_train.append(label)
        gnn.fallback_model = FallbackModel(gnn.task_type)
        if x_train:
            gnn.fallback_model.fit(np.array(x_train), np.array(y_train))
        else:
            _log.warning("X_train is empty!")

    def predict(self, gnn, ids, src_cname):
        return predictions_fallback(gnn, ids, src_cname)

    def explain(self, gnn, target_id, train_cname, top_k, method, noise_std, seed):
        return neighbour_heuristic(gnn, target_id, train_cname)

    def export(self, gnn, path):
        from .predictive_onnx import export_onnx

        return export_onnx(gnn, path)  # refuses unless a pretrained torch encoder is there


def choose_backend(allow_fallback):
    """The backend a new estimator trains on (see the module docstring)."""
    from . import predictive_nn

    if predictive_nn.HAS_TORCH_PYG:
        return TorchBackend()
    if allow_fallback:
        return NearestNeighbourBackend()
    return NumpyBackend()


def hashable_in(key, mapping):
    try:
        return key in mapping
    except TypeError:
        return False


def neighbour_heuristic(gnn, target_id, train_cname):
    """Every edge at the target, each end and edge weighted 0.8: the explanation without a network."""
    nodes, edges = [], []
    index = gnn.node_to_idx.get(train_cname, {})
    if target_id not in index:
        return nodes, edges
    adjacency = {}
    for et, pairs in gnn.edge_index_dict.items():
        s, _r, d = et
        for u, v in pairs:
            adjacency.setdefault((s, u), []).append((et, u, v))
            adjacency.setdefault((d, v), []).append((et, u, v))
    for (s, _r, d), u, v in adjacency.get((train_cname, index[target_id]), []):
        src = gnn.idx_to_node.get(s, {}).get(u)
        dst = gnn.idx_to_node.get(d, {}).get(v)
        edges.append((src, dst, 0.8))
        nodes.append((src, 0.8))
        nodes.append((dst, 0.8))
    return nodes, edges
