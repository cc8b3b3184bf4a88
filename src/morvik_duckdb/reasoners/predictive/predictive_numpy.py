"""The numpy network of the graph estimator: a two-layer heterogeneous SAGE with hand-written gradients.

Each relation (edge type) has one adaptive convolution per layer; a relation
passes the source's features (low pass, mean of neighbours) or destination
minus source (high pass) depending on how alike its endpoints are. Every array
is float32; each layer's `forward` caches what its `backward` needs, and
`backward` adds parameter gradients in place.
"""

import numpy as np

from .predictive_nn import assign_node_labels
from ...sql.refusals import ReasonerInputError

_ADAM_BETAS = (0.9, 0.999)
_ADAM_EPS = 1e-08
_DTYPE = np.float32


def _kaiming_uniform_bound(fan_in):
    """The bound of torch's default uniform initialisation of a linear layer: 1/sqrt(fan_in)."""
    return 1.0 / np.sqrt(fan_in) if fan_in > 0 else 0.0


class _Linear:
    """y = x·Wᵀ + b, with its gradient accumulated in place."""

    def __init__(self, in_features, out_features, bias, rng):
        bound = _kaiming_uniform_bound(in_features)
        self.W = rng.uniform(-bound, bound, size=(out_features, in_features)).astype(_DTYPE)
        self.dW = np.zeros_like(self.W)
        if bias:
            self.b = rng.uniform(-bound, bound, size=(out_features,)).astype(_DTYPE)
            self.db = np.zeros_like(self.b)
        else:
            self.b = None
            self.db = None
        self._x = None

    def forward(self, x):
        self._x = x
        y = x @ self.W.T
        if self.b is not None:
            y = y + self.b
        return y

    def backward(self, dy):
        x = self._x
        if x is None:
            raise AttributeError("_Linear.backward called before forward")
        self.dW += dy.T @ x
        if self.b is not None:
            self.db += dy.sum(axis=0)
        return dy @ self.W

    def zero_grad(self):
        self.dW.fill(0.0)
        if self.db is not None:
            self.db.fill(0.0)

    def params_and_grads(self):
        yield self.W, self.dW
        if self.b is not None:
            yield self.b, self.db


class _AdaptiveConv:
    """One relation's convolution: lin_self(x_dst) + mean over incoming edges of the (masked) message."""

    def __init__(self, in_src, in_dst, out_features, rng, high_pass=False):
        self.lin_src = _Linear(in_src, out_features, False, rng)
        self.lin_dst = _Linear(in_dst, out_features, False, rng)
        self.lin_self = _Linear(in_dst, out_features, True, rng)
        self.high_pass = high_pass
        self.edge_mask = None
        self._cache = None

    def forward(self, x_src, x_dst, edge_index, num_dst):
        u = edge_index[0]
        v = edge_index[1]
        feat_src = self.lin_src.forward(x_src)
        feat_dst = self.lin_dst.forward(x_dst)
        self_out = self.lin_self.forward(x_dst)
        if u.shape[0] == 0:
            self._cache = (u, v, None, None, np.zeros(num_dst, dtype=_DTYPE))
            return self_out
        msg = feat_dst[v] - feat_src[u] if self.high_pass else feat_src[u]
        pre_mask = msg
        if self.edge_mask is not None:
            msg = msg * self.edge_mask[:, None]
        deg = np.bincount(v, minlength=num_dst).astype(_DTYPE)
        agg = np.zeros((num_dst, feat_src.shape[1]), dtype=_DTYPE)
        np.add.at(agg, v, msg)
        agg /= np.maximum(deg, 1.0)[:, None]
        self._cache = (u, v, pre_mask, feat_src.shape, deg)
        return self_out + agg

    def backward(self, d_out, x_src_shape, x_dst_shape):
        if self._cache is None:
            raise AttributeError("_AdaptiveConv.backward called before forward")
        u, v, pre_mask, feat_src_shape, deg = self._cache
        d_x_src = np.zeros(x_src_shape, dtype=_DTYPE)
        d_x_dst = self.lin_self.backward(d_out)
        if u.shape[0] == 0:
            return d_x_src, d_x_dst
        d_msg = d_out[v] / np.maximum(deg[v], 1.0)[:, None]
        if self.edge_mask is not None:
            self.d_edge_mask = (d_msg * pre_mask).sum(axis=1)
            d_msg = d_msg * self.edge_mask[:, None]
        d_feat_src = np.zeros(feat_src_shape, dtype=_DTYPE)
        d_feat_dst = np.zeros((x_dst_shape[0], d_out.shape[1]), dtype=_DTYPE)
        if self.high_pass:
            np.add.at(d_feat_dst, v, d_msg)
            np.add.at(d_feat_src, u, -d_msg)
        else:
            np.add.at(d_feat_src, u, d_msg)
        d_x_dst = d_x_dst + self.lin_dst.backward(d_feat_dst)
        d_x_src = d_x_src + self.lin_src.backward(d_feat_src)
        return d_x_src, d_x_dst

    def modules(self):
        return self.lin_src, self.lin_dst, self.lin_self


class NumpyHeteroSAGE:
    """conv1, ReLU, conv2; one convolution per edge type per layer, summed per destination type.

    Every convolution has its own self term, so a node type with three incoming
    edge types gets three independent projections of its own features.
    """

    def __init__(self, node_feature_dims, edge_types, hidden_channels, out_channels,
                 relation_high_pass, seed=42):
        rng = np.random.default_rng(seed)
        self.edge_types = list(edge_types)
        self.node_feature_dims = dict(node_feature_dims)
        self._hidden = hidden_channels
        self.conv1 = {}
        self.conv2 = {}
        for et in self.edge_types:
            s, _r, d = et
            high = bool(relation_high_pass.get(et, False))
            self.conv1[et] = _AdaptiveConv(
                self.node_feature_dims[s], self.node_feature_dims[d], hidden_channels, rng, high
            )
            self.conv2[et] = _AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high)
        self.output_node_types = {et[2] for et in self.edge_types}

    def _layer_forward(self, convs, x_dict, edge_index_dict, node_counts):
        out = {}
        for et in self.edge_types:
            s, _r, d = et
            contrib = convs[et].forward(x_dict[s], x_dict[d], edge_index_dict[et], node_counts[d])
            out[d] = out[d] + contrib if d in out else contrib
        return out

    def forward(self, x_dict, edge_index_dict, node_counts):
        h = self._layer_forward(self.conv1, x_dict, edge_index_dict, node_counts)
        self._relu_mask = {t: h[t] > 0 for t in h}
        h_relu = {t: h[t] * self._relu_mask[t] for t in h}
        for s, _r, _d in self.edge_types:
            if s not in h_relu:
                h_relu[s] = np.zeros((node_counts[s], self._hidden), dtype=_DTYPE)
        self._h_relu = h_relu
        self._x_dict = x_dict
        self._node_counts = node_counts
        return self._layer_forward(self.conv2, h_relu, edge_index_dict, node_counts)

    def backward(self, d_out_dict):
        d_h_relu = {t: np.zeros(a.shape, dtype=_DTYPE) for t, a in self._h_relu.items()}
        for et in self.edge_types:
            s, _r, d = et
            if d not in d_out_dict:
                continue
            d_src, d_dst = self.conv2[et].backward(d_out_dict[d], self._h_relu[s].shape, self._h_relu[d].shape)
            d_h_relu[s] += d_src
            d_h_relu[d] += d_dst
        d_h = {t: d_h_relu[t] * self._relu_mask[t] for t in d_h_relu if t in self._relu_mask}
        for et in self.edge_types:
            s, _r, d = et
            if d in d_h:
                self.conv1[et].backward(d_h[d], self._x_dict[s].shape, self._x_dict[d].shape)

    def modules(self):
        for convs in (self.conv1, self.conv2):
            for conv in convs.values():
                yield from conv.modules()

    def zero_grad(self):
        for layer in self.modules():
            layer.zero_grad()


class _Adam:
    """torch.optim.Adam, including bias correction."""

    def __init__(self, params_and_grads, lr):
        self.entries = list(params_and_grads)
        self.lr = lr
        self.m = [np.zeros_like(p) for p, _g in self.entries]
        self.v = [np.zeros_like(p) for p, _g in self.entries]
        self.t = 0

    def step(self):
        self.t += 1
        b1, b2 = _ADAM_BETAS
        bc1 = 1.0 - b1 ** self.t
        bc2 = 1.0 - b2 ** self.t
        for i, (p, g) in enumerate(self.entries):
            self.m[i] = b1 * self.m[i] + (1 - b1) * g
            self.v[i] = b2 * self.v[i] + (1 - b2) * (g * g)
            p -= self.lr * (self.m[i] / bc1) / (np.sqrt(self.v[i] / bc2) + _ADAM_EPS)


def _softmax(z):
    e = np.exp(z - np.max(z, axis=-1, keepdims=True))
    return e / np.sum(e, axis=-1, keepdims=True)


def _cross_entropy(logits, targets):
    """Mean cross-entropy and its gradient, matching torch's CrossEntropyLoss."""
    p = _softmax(logits)
    n = logits.shape[0]
    picked = p[np.arange(n), targets]
    loss = float(-np.mean(np.log(np.maximum(picked, 1e-12))))
    grad = p.copy()
    grad[np.arange(n), targets] -= 1.0
    return loss, grad / n


def _mse(pred, target):
    diff = pred - target
    loss = float(np.mean(diff ** 2))
    return loss, (2.0 / diff.size) * diff


def build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname):
    """The graph inputs as the network's maps: (float32 features, 2 × E edge arrays, row counts)."""
    all_node_types = {train_cname} if train_cname else set()
    edge_arrays = {}
    for et, edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        s, _r, d = et
        all_node_types.add(s)
        all_node_types.add(d)
        edge_arrays[et] = np.asarray(edges, dtype=np.int64).reshape(-1, 2).T
    node_counts = {}
    for cname in all_node_types:
        if cname in features_dict:
            node_counts[cname] = int(np.asarray(features_dict[cname]).shape[0])
        elif node_to_idx and cname in node_to_idx:
            node_counts[cname] = len(node_to_idx[cname])
        else:
            node_counts[cname] = 1
    for (s, _r, d), arr in edge_arrays.items():
        if arr.shape[1]:
            node_counts[s] = max(node_counts[s], int(arr[0].max()) + 1)
            node_counts[d] = max(node_counts[d], int(arr[1].max()) + 1)
    x_dict = {}
    for cname in all_node_types:
        if cname in features_dict:
            x = np.asarray(features_dict[cname]).astype(_DTYPE, copy=False)
            missing = node_counts[cname] - x.shape[0]
            if missing > 0:
                x = np.vstack([x, np.zeros((missing, x.shape[1]), dtype=_DTYPE)])
            x_dict[cname] = x
        else:
            x_dict[cname] = np.ones((node_counts[cname], 1), dtype=_DTYPE)
    return x_dict, edge_arrays, node_counts


def _label_column(frame, position):
    """Column `position` of a label table as a list; an empty list for a table without it."""
    if frame is None or len(frame.columns) <= position:
        return []
    return frame.iloc[:, position].tolist()


def train_gnn_numpy(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                    node_to_idx, hyperparams, id_to_concept=None, relation_high_pass=None, seed=42,
                    logic_losses=None, logic_weight=0.1):
    """Train the numpy network on the labelled nodes of the training concept; (network, state).

    The training and validation splits must be disjoint: an id in both would
    train on its validation label and be scored on a row the network learnt.
    """
    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    is_regression = task_type == "regression"
    if not relation_high_pass:
        relation_high_pass = {}
    x_dict, edge_arrays, node_counts = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname)
    if not edge_arrays:
        raise ReasonerInputError(
            "GNN training failed: the graph has no edges, so there is nothing for message passing to "
            "propagate along. Check that the Graph's edge relationships actually matched rows."
        )
    src_cname = train_cname if train_cname else next(iter(node_to_idx))
    n = node_counts[src_cname]
    train_mask = np.zeros(n, dtype=bool)
    val_mask = np.zeros(n, dtype=bool)
    y = np.zeros(n, dtype=_DTYPE if is_regression else np.int64)
    assign_node_labels(node_to_idx, src_cname, _label_column(train_df, 0), _label_column(train_df, 1),
                       train_mask, y, is_regression)
    if not train_mask.any():
        raise ReasonerInputError(
            "GNN training failed: the training relationship for concept '" + str(src_cname) + "' matched "
            "zero nodes (train_mask is entirely False). This happens when the training relationship matches "
            "zero rows (e.g. an over-restrictive .where() filter) or when every matched training id failed "
            "to resolve against the graph's node index for this concept."
        )
    shared = {str(v) for v in _label_column(train_df, 0)} & {str(v) for v in _label_column(val_df, 0)}
    if shared:
        raise ReasonerInputError(
            "GNN training failed: " + str(len(shared)) + " id(s) appear in BOTH the training and validation "
            "splits for concept '" + str(src_cname) + "' (e.g. " + str(sorted(shared)[:5]) + "). A shared id "
            "would train on its validation label and be scored on a row the model learnt. Make the splits "
            "disjoint."
        )
    assign_node_labels(node_to_idx, src_cname, _label_column(val_df, 0), _label_column(val_df, 1),
                       val_mask, y, is_regression)
    out_channels = 1 if is_regression else int(y[train_mask].max()) + 1
    feature_dims = {t: x_dict[t].shape[1] for t in x_dict}
    model = NumpyHeteroSAGE(feature_dims, list(edge_arrays), hidden_channels, out_channels,
                            relation_high_pass, seed)
    if src_cname not in model.output_node_types:
        raise ReasonerInputError(
            "GNN training failed: concept '" + str(src_cname) + "' is never the destination of any edge, so "
            "message passing produces no representation for it. Give the graph an edge whose target is this "
            "concept (an undirected graph, or the reverse relationship, is usually what is wanted)."
        )
    source_only = sorted({et[0] for et in model.edge_types} - model.output_node_types)
    if source_only:
        raise ReasonerInputError(
            "GNN training failed: concept(s) " + ", ".join(repr(c) for c in source_only) + " are the source "
            "of an edge but never the destination of one, so message passing produces no layer-1 "
            "representation for them and their contribution to the next layer is zero. Give each an incoming "
            "edge (an undirected graph, or the reverse relationship, is usually what is wanted), or drop the "
            "relation. The torch backend rejects this same graph outright rather than training on it."
        )
    optimizer = _Adam([pair for layer in model.modules() for pair in layer.params_and_grads()], lr)
    for _epoch in range(n_epochs):
        model.zero_grad()
        pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname]
        d_pred = np.zeros(pred.shape, dtype=_DTYPE)
        if is_regression:
            _loss, g = _mse(pred[train_mask][:, 0], y[train_mask])
            d_pred[train_mask] = g.reshape(-1, 1)
        else:
            _loss, g = _cross_entropy(pred[train_mask], y[train_mask].astype(np.int64))
            d_pred[train_mask] = g
        if logic_losses:
            _add_logic_gradient(d_pred, pred, logic_losses, logic_weight, is_regression)
        model.backward({src_cname: d_pred})
        optimizer.step()
    state = {
        "x_dict": x_dict,
        "edge_arrays": edge_arrays,
        "node_counts": node_counts,
        "src_cname": src_cname,
        "task_type": task_type,
    }
    return model, state


def _add_logic_gradient(d_pred, pred, logic_losses, logic_weight, is_regression):
    """Add the gradient of logic_weight × (the logic terms' penalties) with respect to `pred`."""
    from .predictive_logic_numpy import logic_loss_and_grad

    if is_regression:
        _total, d_probs = logic_loss_and_grad(logic_losses, pred[:, 0])
        d_pred[:, 0] += logic_weight * d_probs
    elif pred.shape[1] > 1:
        sm = np.stack([_softmax(row) for row in pred])
        _total, d_probs = logic_loss_and_grad(logic_losses, sm[:, 1])
        w = logic_weight * d_probs
        e = np.eye(pred.shape[1], dtype=pred.dtype)[1]
        d_pred += w[:, None] * sm[:, 1:2] * (e - sm)
    else:
        probs = 1.0 / (1.0 + np.exp(-pred[:, 0]))
        _total, d_probs = logic_loss_and_grad(logic_losses, probs)
        d_pred[:, 0] += ((logic_weight * d_probs) * probs) * (1.0 - probs)


def evaluate_gnn_numpy(model, state, ids, node_to_idx, src_cname, task_type):
    """Predictions in evaluate_gnn_local's exact (probs, labels, values) shape."""
    if model is None or state is None:
        return [], [], []
    out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])
    preds = out[src_cname]
    index = node_to_idx[src_cname]
    probs, labels, values = [], [], []
    for nid in ids:
        idx = index.get(nid)
        if idx is None or idx >= preds.shape[0]:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = preds[idx]
        if task_type == "regression":
            x = float(row[0])
            v = x if x > 0.0 else 0.0
            values.append(v)
            probs.append(1.0)
            labels.append(v)
        else:
            p = _softmax(row)
            probs.append(float(p[1]) if p.shape[0] > 1 else float(p[0]))
            labels.append(int(np.argmax(row)))
            values.append(0.0)
    return probs, labels, values


def _clear_masks(model):
    for et in model.edge_types:
        model.conv1[et].edge_mask = None
        model.conv2[et].edge_mask = None


def explain_gnn_numpy(model, state, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k,
                      noise_std=0.1, seed=42):
    """Weight the edges of the graph by how far the target's prediction rests on them.

    Twenty Adam steps over one mask logit per edge: the masked network under
    feature noise should keep the target's reference prediction (fidelity),
    with small masks (sparsity) and a steady prediction across noise draws
    (variance). Returns (node entries, edge entries), heaviest edges first per
    edge type, at most `top_k` of them.
    """
    if model is None or state is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    rng = np.random.default_rng(seed)
    x_dict, edge_arrays, node_counts = state["x_dict"], state["edge_arrays"], state["node_counts"]
    is_regression = task_type == "regression"
    _clear_masks(model)
    try:
        mask_logits = _optimise_masks(model, rng, x_dict, edge_arrays, node_counts, src_cname, target_idx,
                                      is_regression, noise_std)
    finally:
        _clear_masks(model)
    node_weights, edge_weights = [], []
    for et, logits in mask_logits.items():
        s, _r, d = et
        weights = (1.0 / (1.0 + np.exp(-logits))).astype(_DTYPE)
        edge_index = edge_arrays[et]
        for idx in np.argsort(weights)[::-1][:top_k]:
            w = float(weights[idx])
            if w <= 0.0:
                continue
            u, v = int(edge_index[0, idx]), int(edge_index[1, idx])
            src_name = idx_to_node.get(s, {}).get(u)
            dst_name = idx_to_node.get(d, {}).get(v)
            if src_name is None or dst_name is None:
                continue
            edge_weights.append((src_name, dst_name, w))
            node_weights.append((src_name, w))
            node_weights.append((dst_name, w))
    return node_weights, edge_weights


def _optimise_masks(model, rng, x_dict, edge_arrays, node_counts, src_cname, target_idx, is_regression,
                    noise_std, steps=20, samples=5):
    orig_pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname][target_idx].copy()
    target_label = int(np.argmax(orig_pred)) if not is_regression and orig_pred.shape[0] > 1 else None
    mask_logits = {et: np.zeros(edge_arrays[et].shape[1], dtype=_DTYPE) for et in model.edge_types}
    mask_grads = {et: np.zeros(edge_arrays[et].shape[1], dtype=_DTYPE) for et in model.edge_types}
    opt = _Adam([(mask_logits[et], mask_grads[et]) for et in model.edge_types], 0.1)
    for _step in range(steps):
        for et in model.edge_types:
            mask_grads[et].fill(0.0)
            sig = (1.0 / (1.0 + np.exp(-mask_logits[et]))).astype(_DTYPE)
            model.conv1[et].edge_mask = sig
            model.conv2[et].edge_mask = sig
            model.conv1[et].d_edge_mask = np.zeros(sig.shape[0], dtype=_DTYPE)
            model.conv2[et].d_edge_mask = np.zeros(sig.shape[0], dtype=_DTYPE)
        perturbations, preds = [], []
        for _s in range(samples):
            perturbed = {
                t: x + rng.normal(0.0, noise_std, size=x.shape).astype(_DTYPE) for t, x in x_dict.items()
            }
            out = model.forward(perturbed, edge_arrays, node_counts)
            perturbations.append(perturbed)
            preds.append(out[src_cname][target_idx].copy())
        stacked = np.stack(preds)
        mean_pred = stacked.mean(axis=0)
        n_out = int(np.prod(stacked.shape[1:])) or 1
        var_scale = 2.0 / (max(stacked.shape[0] - 1, 1) * n_out)
        for s, perturbed in enumerate(perturbations):
            model.zero_grad()
            out = model.forward(perturbed, edge_arrays, node_counts)
            row = out[src_cname][target_idx]
            d_pred = np.zeros(out[src_cname].shape, dtype=_DTYPE)
            if is_regression:
                diff = row - orig_pred
                d_pred[target_idx] = (2.0 / max(diff.size, 1)) * diff / float(samples)
            elif target_label is not None:
                g = _softmax(row).copy()
                g[target_label] -= 1.0
                d_pred[target_idx] = g / float(samples)
            else:
                z = float(row[0])
                t = 1.0 if float(orig_pred[0]) > 0.0 else 0.0
                d_pred[target_idx] = np.array([(1.0 / (1.0 + np.exp(-z)) - t) / float(samples)], dtype=_DTYPE)
            d_pred[target_idx] += (var_scale * (stacked[s] - mean_pred)).astype(_DTYPE)
            model.backward({src_cname: d_pred})
            for et in model.edge_types:
                sig = model.conv1[et].edge_mask
                dsig = sig * (1.0 - sig)
                mask_grads[et] += (model.conv1[et].d_edge_mask + model.conv2[et].d_edge_mask) * dsig
        for et in model.edge_types:
            sig = model.conv1[et].edge_mask
            mask_grads[et] += 0.05 * (sig * (1.0 - sig)) / max(sig.shape[0], 1)
        opt.step()
    return mask_logits


def classify_relationship_homophily_numpy(features_dict, edge_index_dict):
    """Average feature cosine similarity per relation; <= 0.3 means high pass."""
    result = {}
    for et, edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        s, _r, d = et
        if s not in features_dict or d not in features_dict:
            result[et] = 1.0
            continue
        xs = np.asarray(features_dict[s], dtype=_DTYPE)
        xd = np.asarray(features_dict[d], dtype=_DTYPE)
        arr = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
        if xs.shape[0] == 0 or xd.shape[0] == 0:
            raise ReasonerInputError(
                "relation " + repr(et) + " has edges but one of its endpoint types has no feature rows"
            )
        u = np.clip(arr[:, 0], 0, xs.shape[0] - 1)
        v = np.clip(arr[:, 1], 0, xd.shape[0] - 1)
        k = min(xs.shape[1], xd.shape[1])
        if k == 0:
            result[et] = 1.0
            continue
        a = xs[u][:, :k]
        b = xd[v][:, :k]
        denom = np.maximum(np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1), 1e-08)
        with np.errstate(invalid="ignore", over="ignore"):
            sim = float(np.mean(np.sum(a * b, axis=1) / denom))
        result[et] = sim if np.isfinite(sim) else 1.0
    return result
