"""Hand-written gradients of the numpy network against central finite differences.

The layers are run in float64 (the module's element type is patched) so that
the differences are exact enough to catch a wrong sign, a missing term or a
gradient routed to the wrong rows.
"""

import numpy as np
import pytest

from morvik_duckdb.reasoners.predictive import predictive_numpy as pn

EPS = 1e-6


@pytest.fixture(autouse=True)
def float64(monkeypatch):
    monkeypatch.setattr(pn, "_DTYPE", np.float64)


def numeric_grad(f, arr):
    """d f / d arr by central differences, perturbing `arr` in place."""
    grad = np.zeros_like(arr)
    it = np.nditer(arr, flags=["multi_index"])
    for _ in it:
        i = it.multi_index
        old = arr[i]
        arr[i] = old + EPS
        up = f()
        arr[i] = old - EPS
        down = f()
        arr[i] = old
        grad[i] = (up - down) / (2 * EPS)
    return grad


# A small graph: 4 source rows, 3 destination rows; a duplicated edge, a
# destination without incoming edges (row 2), a source used twice.
EDGES = np.array([[0, 1, 1, 3, 0], [0, 0, 1, 1, 0]], dtype=np.int64)


def make_conv(high_pass, mask):
    rng = np.random.default_rng(3)
    conv = pn._AdaptiveConv(2, 3, 4, rng, high_pass=high_pass)
    if mask:
        conv.edge_mask = np.array([0.2, 0.9, 0.5, 1.0, 0.7])
    return conv


CONV_CASES = [
    pytest.param(False, False, id="low-pass"),
    pytest.param(True, False, id="high-pass"),
    pytest.param(False, True, id="low-pass-masked"),
    pytest.param(True, True, id="high-pass-masked"),
]


@pytest.mark.parametrize("high_pass, mask", CONV_CASES)
def test_adaptive_conv_gradients_match_finite_differences(high_pass, mask):
    rng = np.random.default_rng(0)
    conv = make_conv(high_pass, mask)
    x_src = rng.normal(size=(4, 2))
    x_dst = rng.normal(size=(3, 3))
    d_out = rng.normal(size=(3, 4))

    def loss():
        return float(np.sum(conv.forward(x_src, x_dst, EDGES, 3) * d_out))

    loss()
    d_src, d_dst = conv.backward(d_out, x_src.shape, x_dst.shape)
    np.testing.assert_allclose(d_src, numeric_grad(loss, x_src), atol=1e-6)
    np.testing.assert_allclose(d_dst, numeric_grad(loss, x_dst), atol=1e-6)
    for layer in conv.modules():
        for param, grad in layer.params_and_grads():
            analytic = grad.copy()
            np.testing.assert_allclose(analytic, numeric_grad(loss, param), atol=1e-6)
    if mask:
        np.testing.assert_allclose(conv.d_edge_mask, numeric_grad(loss, conv.edge_mask), atol=1e-6)


def test_low_pass_leaves_the_destination_projection_without_gradient():
    conv = make_conv(False, False)
    rng = np.random.default_rng(1)
    conv.forward(rng.normal(size=(4, 2)), rng.normal(size=(3, 3)), EDGES, 3)
    conv.backward(rng.normal(size=(3, 4)), (4, 2), (3, 3))
    assert not conv.lin_dst.dW.any()


def test_high_pass_message_is_destination_minus_source():
    rng = np.random.default_rng(0)
    conv = pn._AdaptiveConv(1, 1, 1, rng, high_pass=True)
    conv.lin_src.W[:] = 1.0
    conv.lin_dst.W[:] = 1.0
    conv.lin_self.W[:] = 0.0
    conv.lin_self.b[:] = 0.0
    out = conv.forward(np.array([[1.0]]), np.array([[5.0]]), np.array([[0], [0]]), 1)
    assert out[0, 0] == pytest.approx(4.0)


def hetero_graph():
    """Two node types with edges both ways and a self relation: every type is a destination."""
    rng = np.random.default_rng(5)
    x = {"A": rng.normal(size=(4, 3)), "B": rng.normal(size=(3, 2))}
    edges = {
        ("A", "to", "B"): np.array([[0, 1, 3], [0, 2, 2]], dtype=np.int64),
        ("B", "to", "A"): np.array([[0, 2, 2], [0, 1, 3]], dtype=np.int64),
        ("A", "knows", "A"): np.array([[0, 1, 2], [1, 2, 2]], dtype=np.int64),
    }
    counts = {"A": 4, "B": 3}
    return x, edges, counts


@pytest.mark.parametrize("high", [False, True], ids=["low-pass", "high-pass"])
def test_hetero_network_weight_gradients_match_finite_differences(high):
    x, edges, counts = hetero_graph()
    flags = {et: high for et in edges}
    net = pn.NumpyHeteroSAGE({"A": 3, "B": 2}, list(edges), 5, 2, flags, seed=7)
    d_out = np.random.default_rng(2).normal(size=(4, 2))

    def loss():
        return float(np.sum(net.forward(x, edges, counts)["A"] * d_out))

    net.zero_grad()
    loss()
    net.backward({"A": d_out})
    checked = 0
    for layer in net.modules():
        for param, grad in layer.params_and_grads():
            analytic = grad.copy()
            np.testing.assert_allclose(analytic, numeric_grad(loss, param), atol=1e-5)
            checked += 1
    assert checked == 4 * 2 * len(edges)


def test_hetero_network_mask_gradients_through_both_layers():
    x, edges, counts = hetero_graph()
    net = pn.NumpyHeteroSAGE({"A": 3, "B": 2}, list(edges), 5, 2, {}, seed=7)
    masks = {et: np.linspace(0.3, 0.9, arr.shape[1]) for et, arr in edges.items()}
    for et in edges:
        net.conv1[et].edge_mask = masks[et]
        net.conv2[et].edge_mask = masks[et]
        net.conv1[et].d_edge_mask = np.zeros(edges[et].shape[1])
        net.conv2[et].d_edge_mask = np.zeros(edges[et].shape[1])
    d_out = np.random.default_rng(2).normal(size=(4, 2))

    def loss():
        return float(np.sum(net.forward(x, edges, counts)["A"] * d_out))

    loss()
    net.backward({"A": d_out})
    for et in edges:
        analytic = net.conv1[et].d_edge_mask + net.conv2[et].d_edge_mask
        np.testing.assert_allclose(analytic, numeric_grad(loss, masks[et]), atol=1e-5)


def test_linear_gradients_and_accumulation():
    rng = np.random.default_rng(0)
    lin = pn._Linear(3, 2, True, rng)
    x = rng.normal(size=(5, 3))
    dy = rng.normal(size=(5, 2))

    def loss():
        return float(np.sum(lin.forward(x) * dy))

    loss()
    dx = lin.backward(dy)
    np.testing.assert_allclose(dx, numeric_grad(loss, x), atol=1e-6)
    np.testing.assert_allclose(lin.dW, numeric_grad(loss, lin.W), atol=1e-6)
    np.testing.assert_allclose(lin.db, numeric_grad(loss, lin.b), atol=1e-6)
    once = lin.dW.copy()
    lin.forward(x)
    lin.backward(dy)
    np.testing.assert_allclose(lin.dW, 2 * once)
    weights = lin.dW
    lin.zero_grad()
    assert lin.dW is weights and not lin.dW.any() and not lin.db.any()


def cross_entropy_loss(z):
    return pn._cross_entropy(z, np.array([0, 2, 1, 2]))


def mse_loss(z):
    return pn._mse(z, np.array([0.5, -1.0, 2.0, 0.0]))


@pytest.mark.parametrize("loss_fn, shape", [
    pytest.param(cross_entropy_loss, (4, 3), id="cross-entropy"),
    pytest.param(mse_loss, (4,), id="mse"),
])
def test_loss_gradients_match_finite_differences(loss_fn, shape):
    z = np.random.default_rng(4).normal(size=shape) * 3
    _loss, grad = loss_fn(z)
    np.testing.assert_allclose(grad, numeric_grad(lambda: loss_fn(z)[0], z), atol=1e-6)


def test_cross_entropy_does_not_overflow_on_large_logits():
    loss, grad = pn._cross_entropy(np.array([[1000.0, 0.0]]), np.array([1]))
    assert np.isfinite(loss) and loss == pytest.approx(-np.log(1e-12))
    np.testing.assert_allclose(grad, [[1.0, -1.0]])
