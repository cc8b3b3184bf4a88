"""Self-supervised pretraining of a heterogeneous graph encoder: link prediction or attribute masking.

The pretrained model's `encoder` is a two-layer SAGE encoder made heterogeneous;
the torch training copies its weights (SAGE names translated to the adaptive
convolution's) where names and shapes match, and the
embedding extraction and the ONNX export call the whole model with
(node type -> features, edge type -> 2 x E edge index) and read node type -> embeddings.
Torch and PyTorch Geometric are optional: without them `pretrain_gnn_local`
returns None, and the classes are not defined.
"""

import numpy as np

from . import predictive_nn
from ...sql.refusals import OptionError

_METHODS = ("link_prediction", "attribute_masking")


def _define_types():
    torch = predictive_nn.torch
    SAGEConv = predictive_nn.SAGEConv
    to_hetero = predictive_nn.to_hetero

    class BaseSAGEEncoder(torch.nn.Module):
        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = SAGEConv((-1, -1), hidden_channels)
            self.conv2 = SAGEConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            return self.conv2(self.conv1(x, edge_index).relu(), edge_index)

    class GNNPretrainModel(torch.nn.Module):
        def __init__(self, metadata, hidden_channels, out_channels, features_dict, method="link_prediction"):
            super().__init__()
            self.method = method
            self.encoder = to_hetero(BaseSAGEEncoder(hidden_channels, out_channels), metadata, aggr="sum")
            if method == "attribute_masking":
                self.decoders = torch.nn.ModuleDict({
                    name: torch.nn.Linear(out_channels, np.asarray(x).shape[1])
                    for name, x in features_dict.items()
                })

        def forward(self, x_dict, edge_index_dict):
            return self.encoder(x_dict, edge_index_dict)

        def decode_features(self, z_dict):
            if self.method != "attribute_masking":
                return {}
            return {name: dec(z_dict[name]) for name, dec in self.decoders.items()}

    return BaseSAGEEncoder, GNNPretrainModel


def __getattr__(name):
    if name in ("BaseSAGEEncoder", "GNNPretrainModel") and predictive_nn.HAS_TORCH_PYG:
        base, model = _define_types()
        globals().update(BaseSAGEEncoder=base, GNNPretrainModel=model)
        return globals()[name]
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))


def sample_negative_edges(edge_index, num_nodes_src, num_nodes_dst, num_neg_samples=None):
    """Up to `num_neg_samples` (default: as many as edges) (source, destination) pairs that are no edge; [2, K] int64.

    Candidates are drawn in batches of at least 4096, at most ten times the
    request in all; a dense edge list yields fewer pairs, or none.
    """
    torch = predictive_nn.torch
    if num_neg_samples is None:
        num_neg_samples = edge_index.size(1)
    pos_flat = edge_index[0] * num_nodes_dst + edge_index[1]
    pos_flat_unique = torch.unique(pos_flat)
    neg_src = torch.empty(0, dtype=torch.long)
    neg_dst = torch.empty(0, dtype=torch.long)
    batch_size = max(num_neg_samples, 4096)
    attempts = 0
    max_attempts = num_neg_samples * 10
    while neg_src.numel() < num_neg_samples and attempts < max_attempts:
        src_cand = torch.randint(0, num_nodes_src, (batch_size,), dtype=torch.long)
        dst_cand = torch.randint(0, num_nodes_dst, (batch_size,), dtype=torch.long)
        cand_flat = src_cand * num_nodes_dst + dst_cand
        keep = ~torch.isin(cand_flat, pos_flat_unique.to(cand_flat.device))
        neg_src = torch.cat([neg_src, src_cand[keep]])
        neg_dst = torch.cat([neg_dst, dst_cand[keep]])
        attempts += batch_size
    if neg_src.numel() > num_neg_samples:
        neg_src = neg_src[:num_neg_samples]
        neg_dst = neg_dst[:num_neg_samples]
    return torch.stack([neg_src, neg_dst])


def pretrain_gnn_local(features_dict, edge_index_dict, method="link_prediction", hyperparams=None,
                       node_to_idx=None, seed=None):
    """Performs self-supervised pretraining over a heterogeneous graph.

    Returns the pretrained model in evaluation mode, or None without torch and
    PyTorch Geometric. `seed`, when given, fixes initial weights, negatives and masks.
    """
    if method not in _METHODS:
        raise OptionError("pretrain_gnn_local: unknown method " + repr(method) + ", expected one of "
                         + str(_METHODS))
    if not predictive_nn.HAS_TORCH_PYG:
        return None
    torch = predictive_nn.torch
    F = predictive_nn.F
    hyperparams = hyperparams or {}
    hidden_channels = hyperparams.get("hidden_channels", 32)
    out_channels = hyperparams.get("out_channels", 16)
    n_epochs = hyperparams.get("n_epochs", 50)
    lr = hyperparams.get("lr", 0.01)
    mask_ratio = hyperparams.get("mask_ratio", 0.2)
    has_edges = any(len(pairs) > 0 for pairs in edge_index_dict.values())
    extra = () if has_edges else tuple(features_dict)
    data, _sizes = predictive_nn.build_hetero_graph(features_dict, edge_index_dict, node_to_idx, extra)
    GNNPretrainModel = globals().get("GNNPretrainModel") or __getattr__("GNNPretrainModel")
    with predictive_nn._SeededRandom(seed):
        model = GNNPretrainModel(data.metadata(), hidden_channels, out_channels, features_dict, method)
        with torch.no_grad():
            model(data.x_dict, data.edge_index_dict)
        optimizer = torch.optim.Adam(model.parameters(), lr=lr)
        model.train()
        for _epoch in range(max(int(n_epochs), 0)):
            optimizer.zero_grad()
            if method == "link_prediction":
                loss, count = _link_prediction_loss(model, data, torch, F)
            else:
                loss, count = _attribute_masking_loss(model, data, mask_ratio, torch, F)
            if count > 0:
                (loss / count).backward()
                optimizer.step()
    model.eval()
    return model


def _link_prediction_loss(model, data, torch, F):
    z_dict = model(data.x_dict, data.edge_index_dict)
    loss = torch.tensor(0.0)
    total_edges = 0
    for (s, _r, d), edge_index in data.edge_index_dict.items():
        if edge_index.size(1) == 0:
            continue
        z_src, z_dst = z_dict[s], z_dict[d]
        pos = (z_src[edge_index[0]] * z_dst[edge_index[1]]).sum(dim=1)
        neg_index = sample_negative_edges(edge_index, z_src.size(0), z_dst.size(0)).to(edge_index.device)
        if neg_index.size(1) == 0:
            continue
        neg = (z_src[neg_index[0]] * z_dst[neg_index[1]]).sum(dim=1)
        pos_loss = F.binary_cross_entropy_with_logits(pos, torch.ones_like(pos))
        neg_loss = F.binary_cross_entropy_with_logits(neg, torch.zeros_like(neg))
        loss = loss + (pos_loss + neg_loss)
        total_edges += 1
    return loss, total_edges


def _attribute_masking_loss(model, data, mask_ratio, torch, F):
    masks, masked_x = {}, {}
    for t, x in data.x_dict.items():
        mask = torch.rand(x.shape) < mask_ratio
        copy = x.clone()
        copy[mask] = 0.0
        masks[t] = mask
        masked_x[t] = copy
    z_dict = model(masked_x, data.edge_index_dict)
    rec_x_dict = model.decode_features(z_dict)
    loss = torch.tensor(0.0)
    total = 0
    for t, mask in masks.items():
        # A node type without features has no decoder: there is nothing of it to reconstruct.
        if not bool(mask.any()) or t not in rec_x_dict:
            continue
        loss = loss + F.mse_loss(rec_x_dict[t][mask], data[t].x[mask])
        total += 1
    return loss, total
