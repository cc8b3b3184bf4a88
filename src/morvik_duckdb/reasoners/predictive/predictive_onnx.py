"""ONNX export of a trained graph network and its inference inside the database.

`export_onnx` writes the heterogeneous torch network as a file with one feature
matrix ("x", the primary node type) and one edge list ("edge_index", the
primary edge type); the other node and edge types travel inside the file as
constants. `run_onnx_inference` hands that file to the engine's
`vesk_gnn_infer`, which rebuilds the feature rows from the featuriser's JSON
form and the edges from the graph's edge query, runs the model and maps the
logits as the in-process routes do.
"""

import atexit
import logging
import os
import shutil
import tempfile
import threading
import warnings

import numpy as np

from .predictive_data import get_edges_query
from ...sql.refusals import StateError
from ...sql.model_session import session_of

_log = logging.getLogger(__name__)

_REFUSAL = (
    "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. The 1-nearest-neighbor "
    "fallback model cannot be exported to ONNX."
)

_EXPORT_DIR = None
_EXPORT_DIR_LOCK = threading.Lock()


def _export_dir():
    """A directory of this process's own (mode 0700, a name nobody can predict), removed at exit.

    Default export files live here rather than under a fixed name in the shared
    temporary directory, where another user could plant or swap the file the
    engine is about to load.
    """
    global _EXPORT_DIR
    with _EXPORT_DIR_LOCK:
        if _EXPORT_DIR is None or not os.path.isdir(_EXPORT_DIR):
            _EXPORT_DIR = tempfile.mkdtemp(prefix="vesk_onnx_")
            atexit.register(shutil.rmtree, _EXPORT_DIR, True)
        return _EXPORT_DIR


def default_export_path(gnn):
    return os.path.join(_export_dir(), "vesk_gnn_" + str(gnn.gnn_name) + ".onnx")


def primary_node_type(gnn):
    train_cname = getattr(gnn, "train_cname", None)
    if isinstance(train_cname, str) and train_cname:
        return train_cname
    return next(iter(gnn.node_to_idx))


def primary_edge_type(gnn, node_type=None):
    if gnn.edge_index_dict:
        return next(iter(gnn.edge_index_dict))
    node_type = node_type if node_type is not None else primary_node_type(gnn)
    return (node_type, "to", node_type)


def _edge_tensor(torch, pairs):
    if len(pairs) == 0:
        return torch.zeros((2, 0), dtype=torch.int64)
    return torch.as_tensor(np.asarray(pairs, dtype=np.int64).reshape(-1, 2)).t().contiguous()


def _wrapper_class(torch):
    class HomoONNXWrapper(torch.nn.Module):
        """The heterogeneous network seen through one node type's features and one edge type's edges."""

        def __init__(self, hetero_model, node_type, edge_type, features_dict, edge_index_dict):
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = edge_type
            self.other_features = torch.nn.ParameterDict()
            for name, matrix in features_dict.items():
                if name == node_type:
                    continue
                tensor = torch.as_tensor(np.asarray(matrix, dtype=np.float32))
                self.other_features[name] = torch.nn.Parameter(tensor, requires_grad=False)
            self.can_map_edges = edge_type[0] == node_type and edge_type[2] == node_type
            self.other_edges = torch.nn.ParameterDict()
            for etype, pairs in edge_index_dict.items():
                if self.can_map_edges and tuple(etype) == tuple(edge_type):
                    continue
                key = "__".join(str(part) for part in etype)
                self.other_edges[key] = torch.nn.Parameter(_edge_tensor(torch, pairs), requires_grad=False)

        def forward(self, x, edge_index):
            x_dict = {self.node_type: x}
            for name, tensor in self.other_features.items():
                x_dict[name] = tensor
            edges = {}
            for key, tensor in self.other_edges.items():
                edges[tuple(key.split("__"))] = tensor
            if tuple(self.edge_type) not in edges:
                edges[tuple(self.edge_type)] = edge_index
            return self.hetero_model(x_dict, edges)[self.node_type]

    return HomoONNXWrapper


def export_onnx(gnn, path=None, quantize=True):
    """Write the trained (else the pretrained) torch network to an ONNX file; returns its path.

    With `quantize` the weights are then shrunk to INT8 by ONNX Runtime's dynamic
    quantisation where it can run (a failure only prints a warning and keeps the
    float file). The in-database route exports without it, so that its
    predictions equal the in-process torch route's.
    """
    from . import predictive_nn

    network = gnn.torch_model if gnn.torch_model is not None else getattr(gnn, "pretrained_model", None)
    if not predictive_nn.HAS_TORCH_PYG or network is None:
        raise StateError(_REFUSAL)
    import torch

    if path is None:
        path = default_export_path(gnn)
    node_type = primary_node_type(gnn)
    features = np.asarray(gnn.features_dict[node_type])
    edge_type = primary_edge_type(gnn, node_type)
    wrapper = _wrapper_class(torch)(network, node_type, edge_type, gnn.features_dict, gnn.edge_index_dict)
    wrapper.eval()
    x0 = torch.zeros((features.shape[0], features.shape[1]), dtype=torch.float32)
    pairs = gnn.edge_index_dict.get(edge_type, [])
    if wrapper.can_map_edges and len(pairs) > 0:
        e0 = _edge_tensor(torch, pairs)
    else:
        e0 = torch.zeros((2, 0), dtype=torch.int64)
    dim = torch.export.Dim.DYNAMIC
    with torch.no_grad(), warnings.catch_warnings():
        # The exporter's own deprecation notices are no news to the user.
        warnings.simplefilter("ignore", FutureWarning)
        torch.onnx.export(
            wrapper, (x0, e0), path, input_names=["x", "edge_index"], output_names=["logits"],
            dynamic_shapes={"x": {0: dim}, "edge_index": {1: dim}}, opset_version=17, dynamo=True,
            verbose=False,
        )
    if quantize:
        _quantize(path)
    gnn.onnx_model_path = path
    return path


def _quantize(path):
    try:
        from onnxruntime.quantization import QuantType, quantize_dynamic

        quantized = path + ".quant"
        quantize_dynamic(model_input=path, model_output=quantized, weight_type=QuantType.QInt8)
        if os.path.exists(quantized):
            os.replace(quantized, path)
            _log.info("Successfully dynamically quantized exported GNN model to INT8.")
    except Exception as exc:
        _log.warning("Could not quantize ONNX model to INT8: " + str(exc) + ". Proceeding with FP32 model.")


def run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=False):
    """Create table `tbl_name` (id, probs, predicted_labels, predicted_value) from the engine's inference."""
    from ...sql.quoting import quote_identifier

    if not use_cached_onnx_export or getattr(gnn, "onnx_model_path", None) is None:
        export_onnx(gnn, quantize=False)
    node_type = primary_node_type(gnn)
    if src_cname != node_type:
        raise StateError("the exported network predicts " + str(node_type) + ", not " + str(src_cname))
    edge_type = primary_edge_type(gnn, node_type)
    if edge_type[1] != "to" and edge_type[0] == node_type and edge_type[2] == node_type:
        # Edges of a relationship: the graph's edge query does not produce them.
        raise StateError("the primary edge type " + str(edge_type) + " is not one of the graph's edges")
    edges_sql = get_edges_query(gnn.graph, undirected=not gnn.graph.directed)
    featuriser_json = gnn.property_transformer.to_json()
    order = [str(key) for _idx, key in sorted(gnn.idx_to_node.get(node_type, {}).items())]
    q = quote_identifier(tbl_name)
    con = session_of(gnn.model).database.con
    con.execute("DROP TABLE IF EXISTS " + q + ";")
    con.execute(
        "\n        CREATE TABLE " + q + " AS\n        SELECT * FROM vesk_gnn_infer(?, ?, ?, ?, ?, node_order := ?, "
        "edge_type := ?);\n    ",
        [gnn.onnx_model_path, src_cname, edges_sql, featuriser_json, gnn.task_type, order,
         [str(part) for part in edge_type]],
    )
    if domain is not None:
        if ids:
            con.execute("DELETE FROM " + q + " WHERE id NOT IN (" + ", ".join("?" for _ in ids) + ");",
                        [str(i) for i in ids])
        else:
            con.execute("DELETE FROM " + q + ";")
    return None
