"""The torch side of the graph estimator: the optional-library probe, device selection and node labels.

This module loads on every installation. `HAS_TORCH_PYG` tells callers whether
the torch network can train here; in this build the torch network itself is
not present, so the flag stays false and every caller takes the numpy network
(or the nearest-neighbour model when the user asked for it). The entry points
exist anyway and answer with empty results, so that importers never fail.
"""

import pandas as pd

try:
    import torch  # noqa: F401

    _TORCH_IMPORTABLE = True
except ImportError:
    _TORCH_IMPORTABLE = False

HAS_TORCH_PYG = False

_DEVICE_EXAMPLES = '"cpu", "cuda", "cuda:0", "mps"'


def resolve_torch_device(device):
    """The torch device for `device` (None means the CPU); ValueError for an unreadable or absent one.

    There is never a silent fallback to the CPU. Without the torch network this returns None.
    """
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise ValueError(
                "GNN(device=" + repr(device) + ") is not a device string PyTorch understands "
                "(expected e.g. " + _DEVICE_EXAMPLES + "): " + str(exc)
            ) from None
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    if requested.type in available:
        return requested
    raise ValueError(
        "GNN(device=" + repr(device) + ") was requested but " + repr(requested.type)
        + " is not available in this PyTorch install. Available: " + ", ".join(available)
        + ". Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


def assign_node_labels(node_to_idx, src_cname, ids, labels, mask, y, is_regression):
    """Write the labels of ids of the source concept into `mask` and `y`, indexed by its own rows.

    An id is looked up only in the source concept's own map: an id that resolves
    under another concept would otherwise land in a wrong node's slot.
    """
    if not src_cname:
        return None
    index = (node_to_idx or {}).get(src_cname) or {}
    for nid, label in zip(ids, labels):
        if nid not in index:
            continue
        if pd.isna(label):
            continue
        idx = index[nid]
        mask[idx] = True
        y[idx] = float(label) if is_regression else int(label)
    return None


def train_gnn_local(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                    node_to_idx, hyperparams, id_to_concept=None, pretrained_model=None,
                    logic_losses=None, logic_weight=0.1, device="cpu"):
    """Torch training; (None, None) where the torch network is not available."""
    return None, None


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """Torch inference; three empty lists where the torch network is not available."""
    return [], [], []


def explain_gnn_local(torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname,
                      task_type, top_k, method, noise_std):
    """Torch explanation; two empty lists where the torch network is not available."""
    return [], []
