"""The torch side of the graph estimator: the optional-library probe, device selection, the torch network,
node labels, and torch training, inference and explanation.

This module loads on every installation and loads fast: torch and PyTorch
Geometric are probed the first time anything asks for them (`HAS_TORCH_PYG`,
a torch-only type, or one of the entry points), not when the module loads, since
importing them takes seconds. `HAS_TORCH_PYG` tells callers whether the torch
network can train here; without it every caller takes the numpy network (or the
nearest-neighbour model when the user asked for it). The entry points exist
anyway and answer with empty results, so that importers never fail.
"""

import logging
import numpy as np
import pandas as pd
from ...sql.refusals import OptionError, ReasonerInputError, StateError

_log = logging.getLogger(__name__)

_DEVICE_EXAMPLES = '"cpu", "cuda", "cuda:0", "mps"'

# Names bound by the probe: the libraries and the types built on them.
_LAZY_NAMES = (
    "HAS_TORCH_PYG", "torch", "F", "HeteroData", "SAGEConv", "to_hetero", "MessagePassing", "HeteroConv",
    "Explainer", "GNNExplainer", "AdaptiveConv", "LocalHeteroSAGE", "classify_relationship_homophily",
    "get_hetero_conv_module", "HeteroModelWrapper",
)
_PROBED = False


def _probe():
    """Import torch and PyTorch Geometric once, set `HAS_TORCH_PYG` and define the torch-only types."""
    global _PROBED
    if _PROBED:
        return
    _PROBED = True
    g = globals()
    g["HAS_TORCH_PYG"] = False
    try:
        import torch
        g["torch"] = torch
        import torch.nn.functional as F
        g["F"] = F
        from torch_geometric.data import HeteroData
        g["HeteroData"] = HeteroData
        from torch_geometric.nn import HeteroConv, MessagePassing, SAGEConv, to_hetero
        g.update(SAGEConv=SAGEConv, to_hetero=to_hetero, MessagePassing=MessagePassing, HeteroConv=HeteroConv)
        from torch_geometric.explain import Explainer, GNNExplainer
        g.update(Explainer=Explainer, GNNExplainer=GNNExplainer)
    except ImportError:
        return
    g["HAS_TORCH_PYG"] = True
    _define_torch_types()


def __getattr__(name):
    if name in _LAZY_NAMES and not _PROBED:
        _probe()
        if name in globals():
            return globals()[name]
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))


def _has_torch():
    _probe()
    return globals()["HAS_TORCH_PYG"]


def resolve_torch_device(device):
    """The torch device for `device` (None means the CPU); ValueError for an unreadable or absent one.

    There is never a silent fallback to the CPU. Without torch and PyTorch Geometric this returns None.
    """
    if not _has_torch():
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise OptionError(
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
    raise OptionError(
        "GNN(device=" + repr(device) + ") was requested but " + repr(requested.type)
        + " is not available in this PyTorch install. Available: " + ", ".join(available)
        + ". Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


def _edge_key(etype):
    """The key under which the heterogeneous network keeps the convolution of one edge type."""
    return "__".join(str(part) for part in etype)


def _define_torch_types():
    g = globals()

    class AdaptiveConv(MessagePassing):
        """One relation's convolution: mean of neighbours (low pass) or of (self - neighbour) (high pass)."""

        def __init__(self, in_channels, out_channels):
            super().__init__(aggr="mean")
            self.lin_src = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_dst = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_self = torch.nn.LazyLinear(out_channels, bias=True)
            self.high_pass = False
            self._edge_mask = None

        def forward(self, x, edge_index):
            if isinstance(x, torch.Tensor):
                x_src, x_dst = x, x
            else:
                x_src, x_dst = x[0], x[1]
            feat_src = self.lin_src(x_src)
            feat_dst = self.lin_dst(x_dst)
            agg = self.propagate(edge_index, x=(feat_src, feat_dst), size=(x_src.size(0), x_dst.size(0)))
            return self.lin_self(x_dst) + agg

        def message(self, x_i, x_j):
            msg = x_i - x_j if self.high_pass else x_j
            if self._edge_mask is not None:
                msg = msg * self._edge_mask.view(-1, 1)
            return msg

    class LocalHeteroSAGE(torch.nn.Module):
        """Two adaptive convolutions with a relu between; made heterogeneous by `to_hetero`."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            h = self.conv1(x, edge_index)
            h = h.relu()
            return self.conv2(h, edge_index)

    def classify_relationship_homophily(features_dict, edge_index_dict):
        """Edge type -> mean cosine similarity of its endpoints' features (1.0 where it cannot be measured)."""
        result = {}
        for etype, edges in edge_index_dict.items():
            src_type, _rel, dst_type = etype
            if len(edges) == 0 or src_type not in features_dict or dst_type not in features_dict:
                result[etype] = 1.0
                continue
            edge_index = torch.tensor(np.asarray(edges), dtype=torch.long).reshape(-1, 2).t()
            x_src = torch.as_tensor(np.asarray(features_dict[src_type]), dtype=torch.float32)
            x_dst = torch.as_tensor(np.asarray(features_dict[dst_type]), dtype=torch.float32)
            src_feats = x_src[edge_index[0]]
            dst_feats = x_dst[edge_index[1]]
            if src_feats.shape[-1] == 0 or dst_feats.shape[-1] == 0:
                result[etype] = 1.0
                continue
            min_dim = min(src_feats.shape[-1], dst_feats.shape[-1])
            sim = F.cosine_similarity(src_feats[:, :min_dim], dst_feats[:, :min_dim], dim=-1).mean().item()
            result[etype] = 1.0 if pd.isna(sim) else float(sim)
        return result

    def get_hetero_conv_module(hetero_conv, etype):
        """The layer of `hetero_conv` that belongs to edge type `etype`, or None."""
        convs = getattr(hetero_conv, "convs", None)
        if convs is not None:
            if etype in convs:
                return convs[etype]
            if "___".join(etype) in convs:
                return convs["___".join(etype)]
        if not hasattr(hetero_conv, "__contains__"):
            return None
        try:
            if etype in hetero_conv:
                return hetero_conv[etype]
        except TypeError:
            pass
        for key in ("___".join(etype), "__".join(etype), ", ".join(etype), str(tuple(etype))):
            if key in hetero_conv:
                return hetero_conv[key]
        for key in hetero_conv.keys():
            if all(part in str(key) for part in etype):
                return hetero_conv[key]
        return None

    class HeteroModelWrapper(torch.nn.Module):
        """The network seen as one output matrix: the target node type's."""

        def __init__(self, model, target_node_type):
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict, edge_index_dict):
            return self.model(x_dict, edge_index_dict)[self.target_node_type]

    g.update(AdaptiveConv=AdaptiveConv, LocalHeteroSAGE=LocalHeteroSAGE,
             classify_relationship_homophily=classify_relationship_homophily,
             get_hetero_conv_module=get_hetero_conv_module, HeteroModelWrapper=HeteroModelWrapper)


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


def _node_sizes(all_node_types, features_dict, edge_index_dict, node_to_idx):
    sizes = {}
    for t in all_node_types:
        if t in features_dict:
            sizes[t] = len(features_dict[t])
        elif node_to_idx and t in node_to_idx:
            sizes[t] = len(node_to_idx[t])
        else:
            sizes[t] = 1
    for (s, _r, d), pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        arr = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        sizes[s] = max(sizes.get(s, 0), int(arr[:, 0].max()) + 1)
        sizes[d] = max(sizes.get(d, 0), int(arr[:, 1].max()) + 1)
    return sizes


def build_hetero_graph(features_dict, edge_index_dict, node_to_idx, extra_node_types=()):
    """The `HeteroData` of the estimator's arrays: `x` per node type, `edge_index` (2 x E, int64) per edge type.

    Node types are the endpoints of the non-empty edge types and `extra_node_types`;
    a type without features gets one column of ones. Also returns the node counts.
    """
    all_node_types = set(t for t in extra_node_types if t)
    for (s, _r, d), pairs in edge_index_dict.items():
        if len(pairs) > 0:
            all_node_types.add(s)
            all_node_types.add(d)
    sizes = _node_sizes(all_node_types, features_dict, edge_index_dict, node_to_idx)
    data = HeteroData()
    for t in all_node_types:
        if t in features_dict:
            data[t].x = torch.as_tensor(np.asarray(features_dict[t], dtype=np.float32))
        else:
            data[t].x = torch.ones((sizes.get(t, 1), 1), dtype=torch.float32)
    for etype, pairs in edge_index_dict.items():
        data[etype].edge_index = _edge_tensor(pairs)
    return data, sizes


def torch_embeddings(network, features_dict, edge_index_dict, node_to_idx):
    """Node type -> float array of `network`'s output over a graph rebuilt from the estimator's arrays."""
    if not _has_torch():
        raise StateError("PyTorch/PyG is required to extract GNN embeddings.")
    data, _sizes = build_hetero_graph(features_dict, edge_index_dict, node_to_idx,
                                      list(features_dict) + list(node_to_idx or {}))
    device = next(iter(network.parameters())).device
    data = data.to(device)
    with torch.no_grad():
        out = network(data.x_dict, data.edge_index_dict)
    return {t: z.detach().cpu().numpy() for t, z in out.items()}


def _edge_tensor(pairs):
    return torch.as_tensor(np.asarray(pairs, dtype=np.int64).reshape(-1, 2)).t().contiguous()


class _SeededRandom:
    """Runs a block on torch's global generator seeded with `seed`, restoring the generator afterwards.

    With `seed` None the block draws from the process-wide generator as it stands.
    """

    def __init__(self, seed):
        self.seed = seed
        self._fork = None

    def __enter__(self):
        if self.seed is not None:
            self._fork = torch.random.fork_rng(devices=[])
            self._fork.__enter__()
            torch.manual_seed(int(self.seed))
        return self

    def __exit__(self, *exc):
        if self._fork is not None:
            return self._fork.__exit__(*exc)
        return False


def _refuse_overlap(src_cname, train_mask, val_mask):
    both = int((train_mask & val_mask).sum())
    if both:
        raise ReasonerInputError(
            "GNN training failed: " + str(both) + " node(s) of concept '" + str(src_cname) + "' are in both "
            "the training and the validation split, so the network would train on validation labels. Make "
            "the training and validation relationships select disjoint ids."
        )


def _label_columns(df):
    if df is None or len(df.columns) < 2 or len(df) == 0:
        return [], []
    return df.iloc[:, 0].tolist(), df.iloc[:, 1].tolist()


def train_gnn_local(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                    node_to_idx, hyperparams, id_to_concept=None, pretrained_model=None,
                    logic_losses=None, logic_weight=0.1, device="cpu", seed=None):
    """Train the heterogeneous adaptive network on torch; (network, graph), or (None, None) without torch.

    `seed`, when given, fixes the initial weights: the same seed gives the same
    network. Ids in both splits are refused.
    """
    if not _has_torch():
        return None, None
    dev = resolve_torch_device(device)
    data, node_sizes = build_hetero_graph(features_dict, edge_index_dict, node_to_idx, [train_cname])
    src_cname = train_cname if train_cname else next(iter(node_to_idx))
    num_nodes = node_sizes[src_cname]
    is_regression = task_type == "regression"
    train_mask = torch.zeros(num_nodes, dtype=torch.bool)
    val_mask = torch.zeros(num_nodes, dtype=torch.bool)
    y = torch.zeros(num_nodes, dtype=torch.float32 if is_regression else torch.long)
    ids, labels = _label_columns(train_df)
    assign_node_labels(node_to_idx, src_cname, ids, labels, train_mask, y, is_regression)
    if not bool(train_mask.any()):
        raise ReasonerInputError(
            "GNN training failed: the training relationship for concept '" + str(src_cname) + "' matched zero "
            "nodes (train_mask is entirely False). This happens when the training relationship/query matches "
            "zero rows (e.g. an over-restrictive .where() filter) or when every matched training id failed to "
            "resolve against the graph's node index for this concept. Check that the training relationship "
            "returns at least one row whose id exists among the graph nodes for '" + str(src_cname) + "'."
        )
    val_ids, val_labels = _label_columns(val_df)
    assign_node_labels(node_to_idx, src_cname, val_ids, val_labels, val_mask, y, is_regression)
    _refuse_overlap(src_cname, train_mask, val_mask)
    data[src_cname].y = y
    data[src_cname].train_mask = train_mask
    data[src_cname].val_mask = val_mask
    data = data.to(dev)
    y = data[src_cname].y
    train_mask = data[src_cname].train_mask

    hyperparams = hyperparams or {}
    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    out_channels = 1 if is_regression else int(torch.unique(y[train_mask]).max().item()) + 1

    relation_homophily = classify_relationship_homophily(features_dict, edge_index_dict)
    with _SeededRandom(seed):
        model = to_hetero(LocalHeteroSAGE(hidden_channels, out_channels), data.metadata(), aggr="sum").to(dev)
        for etype in data.metadata()[1]:
            homophily_val = relation_homophily.get(etype, 1.0)
            is_high_pass = homophily_val <= 0.3
            verdict = "HETEROPHILY (High-Pass Conv)" if is_high_pass else "HOMOPHILY (Low-Pass SAGE)"
            _log.info("Vesk Dynamic Harmonization - Relation " + str(etype) + ": homophily = "
                  + format(homophily_val, ".4f") + " -> " + verdict)
            for layer in (model.conv1, model.conv2):
                conv = get_hetero_conv_module(layer, etype)
                if conv is not None:
                    conv.high_pass = is_high_pass
        with torch.no_grad():
            model(data.x_dict, data.edge_index_dict)
        model = model.to(dev)
        if pretrained_model is not None:
            _load_pretrained(model, pretrained_model)
        optimizer = torch.optim.Adam(model.parameters(), lr=lr)
        criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
        model.train()
        for _epoch in range(n_epochs):
            optimizer.zero_grad()
            pred = model(data.x_dict, data.edge_index_dict)[src_cname]
            if is_regression:
                loss = criterion(pred[train_mask].squeeze(), y[train_mask].squeeze())
            else:
                loss = criterion(pred[train_mask], y[train_mask])
            if logic_losses:
                probs = _logic_probs(pred, is_regression)
                for term in logic_losses:
                    val = term(probs)
                    if val.numel() > 0:
                        loss = loss + logic_weight * val.mean()
            loss.backward()
            optimizer.step()
    model.eval()
    return model, data


def _logic_probs(pred, is_regression):
    if is_regression:
        return pred.squeeze()
    if pred.shape[-1] > 1:
        return F.softmax(pred, dim=-1)[:, 1]
    return torch.sigmoid(pred.squeeze())


# The pretraining encoder's SAGE convolution computes lin_l(mean of neighbours) + lin_r(self), the bias
# inside lin_l; the adaptive convolution computes lin_self(self) + mean of lin_src(neighbour), the bias
# inside lin_self. Over a low-pass relation the two are the same function under these names.
_SAGE_TO_ADAPTIVE = (
    (".lin_l.weight", ".lin_src.weight"),
    (".lin_l.bias", ".lin_self.bias"),
    (".lin_r.weight", ".lin_self.weight"),
)


def _network_name(name):
    """The network's name for a pretrained encoder entry: SAGE names translated, any other name as it is."""
    for sage, adaptive in _SAGE_TO_ADAPTIVE:
        if name.endswith(sage):
            return name[: -len(sage)] + adaptive
    return name


def _load_pretrained(model, pretrained_model):
    """Copy the pretrained encoder's entries whose name (translated) and shape match the network's."""
    source = {_network_name(k): v for k, v in pretrained_model.encoder.state_dict().items()}
    target = model.state_dict()
    kept = {k: v for k, v in source.items() if k in target and tuple(v.shape) == tuple(target[k].shape)}
    target.update({k: v.to(target[k].device) for k, v in kept.items()})
    model.load_state_dict(target)
    _log.info("Successfully loaded " + str(len(kept)) + " matching parameter weights from pretrained encoder.")


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """(probs, labels, values) of the torch network for `ids`; zeros for ids that are no node; empty without torch."""
    if not _has_torch() or torch_model is None or pyg_data is None:
        return [], [], []
    probs, labels, values = [], [], []
    with torch.no_grad():
        out = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname].cpu()
        index = node_to_idx[src_cname] if ids else {}
        regression = task_type == "regression"
        soft = None if regression else F.softmax(out, dim=-1)
        for nid in ids:
            if nid not in index:
                probs.append(0.0)
                labels.append(0)
                values.append(0.0)
                continue
            r = index[nid]
            if regression:
                v = float(out[r, 0])
                clipped = v if v > 0.0 else 0.0
                values.append(clipped)
                probs.append(1.0)
                labels.append(clipped)
            else:
                row = soft[r]
                probs.append(float(row[1] if row.shape[0] > 1 else row[0]))
                labels.append(int(torch.argmax(out[r]).item()))
                values.append(0.0)
    return probs, labels, values


def _conv_copies(network, etype):
    """The convolutions of `etype` in both layers, found by their exact key."""
    key = _edge_key(etype)
    found = []
    for layer_name in ("conv1", "conv2"):
        layer = getattr(network, layer_name, None)
        if layer is None or not hasattr(layer, "__contains__"):
            continue
        if key in layer:
            found.append(layer[key])
    return found


def _rank_edges(edge_masks_weights, data, idx_to_node, top_k, node_weights, edge_weights):
    for (s, _r, d), weights in edge_masks_weights:
        edge_index = data[(s, _r, d)].edge_index.cpu().numpy()
        indices = np.argsort(weights)[::-1][:top_k]
        for idx in indices:
            u = int(edge_index[0, idx])
            v = int(edge_index[1, idx])
            w = float(weights[idx])
            if w > 0.0:
                src_id = idx_to_node[s][u]
                dst_id = idx_to_node[d][v]
                edge_weights.append((src_id, dst_id, w))
                node_weights.append((src_id, w))
                node_weights.append((dst_id, w))


def explain_gnn_local(torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname, task_type,
                      top_k, method="ood_robust", noise_std=0.1, seed=None):
    """Computes node & edge feature attributions via GNNExplainer or custom OOD robust explainer.

    Returns (node weights, edge weights). `seed`, when given, fixes the feature noise.
    """
    if not _has_torch() or torch_model is None or pyg_data is None:
        return [], []
    node_weights, edge_weights = [], []
    index = node_to_idx[src_cname]
    if target_id not in index:
        return node_weights, edge_weights
    target_idx = index[target_id]
    with _SeededRandom(seed):
        if method == "ood_robust":
            ranked = _ood_masks(torch_model, pyg_data, target_idx, src_cname, task_type, noise_std)
        else:
            ranked = _library_masks(torch_model, pyg_data, target_idx, src_cname, task_type)
    _rank_edges(ranked, pyg_data, idx_to_node, top_k, node_weights, edge_weights)
    return node_weights, edge_weights


def _set_masks(network, edge_masks):
    """Attach sigmoid(logits) to the convolutions of each edge type (matched by exact key); None detaches all."""
    if edge_masks is None:
        for module in network.modules():
            if isinstance(module, MessagePassing):
                module._edge_mask = None
        return
    for etype, logits in edge_masks.items():
        for conv in _conv_copies(network, etype):
            conv._edge_mask = torch.sigmoid(logits)


def _ood_masks(network, data, target_idx, src_cname, task_type, noise_std):
    edge_masks = {}
    for etype, edge_index in data.edge_index_dict.items():
        # The logits live with the graph: a network on an accelerator multiplies its messages by them.
        edge_masks[etype] = torch.nn.Parameter(
            torch.zeros(edge_index.size(1), dtype=torch.float32, device=edge_index.device))
    mask_params = list(edge_masks.values())
    network.eval()
    with torch.no_grad():
        _set_masks(network, None)
        orig_pred = network(data.x_dict, data.edge_index_dict)[src_cname][target_idx].clone()
    optimizer = torch.optim.Adam(mask_params, lr=0.1)
    regression = task_type == "regression"
    criterion = torch.nn.MSELoss() if regression else torch.nn.CrossEntropyLoss()
    try:
        for _epoch in range(20):
            optimizer.zero_grad()
            _set_masks(network, edge_masks)
            preds = []
            for _p in range(5):
                perturbed = {t: x + torch.randn_like(x) * noise_std for t, x in data.x_dict.items()}
                preds.append(network(perturbed, data.edge_index_dict)[src_cname][target_idx])
            P = torch.stack(preds)
            if regression:
                loss_pred = criterion(P.mean(dim=0), orig_pred)
            elif orig_pred.shape[-1] > 1:
                target_label = torch.argmax(orig_pred, dim=-1).view(1).expand(5)
                loss_pred = criterion(P, target_label)
            else:
                target_label = torch.tensor([1.0 if float(orig_pred[0]) > 0.0 else 0.0],
                                            device=P.device).expand(5)
                loss_pred = F.binary_cross_entropy_with_logits(P.squeeze(-1), target_label)
            loss_sparse = 0.0
            for logits in mask_params:
                if logits.numel():
                    loss_sparse = loss_sparse + torch.sigmoid(logits).mean()
            loss_var = P.var(dim=0).mean()
            loss = loss_pred + 0.05 * loss_sparse + 1.0 * loss_var
            loss.backward()
            optimizer.step()
    finally:
        _set_masks(network, None)
    return [(etype, torch.sigmoid(logits).detach().cpu().numpy().astype(np.float32))
            for etype, logits in edge_masks.items()]


def _library_masks(network, data, target_idx, src_cname, task_type):
    wrapped = HeteroModelWrapper(network, src_cname)
    explainer = Explainer(
        model=wrapped, algorithm=GNNExplainer(epochs=10), explanation_type="model",
        node_mask_type="attributes", edge_mask_type="object",
        model_config={"mode": "regression" if task_type == "regression" else "multiclass_classification",
                      "task_level": "node", "return_type": "raw"},
    )
    explanation = explainer(data.x_dict, data.edge_index_dict, index=target_idx)
    known = dict(data.edge_index_dict)
    return [(etype, mask.detach().cpu().numpy()) for etype, mask in explanation.edge_mask_dict.items()
            if etype in known]
