"""Truth nodes of the numpy constraint losses: values, subgradients, and finite differences."""

import numpy as np
import pytest

from morvik_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _Binary,
    _Const,
    _Not,
    _Ones,
    _Probs,
    logic_loss_and_grad,
)

OPS = ["&", "|", "implies", "=", "==", "!="]


def _fd_grad(nodes, probs, eps=1e-2):
    grad = np.zeros_like(probs, dtype=np.float64)
    for i in range(len(probs)):
        up = probs.astype(np.float64).copy()
        down = up.copy()
        up[i] += eps
        down[i] -= eps
        grad[i] = (logic_loss_and_grad(nodes, up)[0] - logic_loss_and_grad(nodes, down)[0]) / (2 * eps)
    return grad


def _trees(n, rng):
    static = rng.uniform(0.0, 1.0, n).astype(np.float32)
    i = rng.integers(0, n, 9)
    j = (i + rng.integers(1, n, 9)) % n  # never the same node as i in one row
    trees = {
        "probs": _Probs(),
        "not": _Not(_Probs()),
        "probs-indexed-repeats": _Probs([1, 1, 3]),
        "ones": _Ones(),
        "const": _Const(static),
    }
    for op in OPS:
        trees[op + " probs/static"] = _Binary(op, _Probs(), _Const(static))
        trees[op + " join"] = _Binary(op, _Probs(i), _Probs(j))
        trees[op + " join/static"] = _Binary(op, _Probs(i), _Const(static, j))
        trees[op + " join/literal"] = _Binary(op, _Const(0.4), _Probs(i))
    trees["nested"] = _Binary(
        "implies", _Binary("&", _Probs(i), _Const(static, j)), _Not(_Binary("!=", _Probs(j), _Probs(i)))
    )
    trees["unknown op"] = _Binary(">", _Probs(), _Const(static))
    return trees


def _near_kink(tree, probs, margin=0.03):
    """Whether `probs` lies within `margin` of a clamp or |.| kink of `tree` (the difference quotient crosses it)."""
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, _Binary):
            node.forward(probs)
            a, b = node._a, node._b
            raw = {"&": a + b - 1.0, "|": a + b - 1.0, "implies": b - a}.get(node.op, a - b)
            if np.any(np.abs(raw) < margin):
                return True
            stack += [node.left, node.right]
        elif isinstance(node, _Not):
            stack.append(node.sub)
    return False


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("kind", list(_trees(6, np.random.default_rng(0))))
def test_gradient_matches_finite_differences(kind, seed):
    rng = np.random.default_rng(seed)
    n = 6
    tree = _trees(n, rng)[kind]
    for _attempt in range(50):
        probs = rng.uniform(0.0, 1.0, n).astype(np.float32)
        if not _near_kink(tree, probs):
            break
    else:
        pytest.fail("no draw away from the kinks")
    _total, grad = logic_loss_and_grad([tree], probs)
    assert grad.dtype == np.float32
    np.testing.assert_allclose(grad, _fd_grad([tree], probs), atol=2e-3)


def test_several_terms_add_their_losses_and_gradients():
    rng = np.random.default_rng(5)
    probs = rng.uniform(0.0, 1.0, 5).astype(np.float32)
    a = _Binary("implies", _Probs([0, 1]), _Probs([2, 3]))
    b = _Not(_Probs())
    total_a, grad_a = logic_loss_and_grad([a], probs)
    total_b, grad_b = logic_loss_and_grad([b], probs)
    total, grad = logic_loss_and_grad([a, b], probs)
    assert total == pytest.approx(total_a + total_b)
    np.testing.assert_allclose(grad, grad_a + grad_b, rtol=1e-6)


# Operand values 0.7 and 0.6 at one position of a root over k = 1 value.
@pytest.mark.parametrize(
    "op, truth, d_left, d_right",
    [
        ("&", 0.3, -1.0, -1.0),
        ("|", 1.0, 0.0, 0.0),
        ("implies", 0.9, 1.0, -1.0),
        ("==", 0.9, 1.0, -1.0),
        ("=", 0.9, 1.0, -1.0),
        ("!=", 0.1, -1.0, 1.0),
    ],
)
def test_connectives_on_the_worked_values(op, truth, d_left, d_right):
    probs = np.array([0.7, 0.6], dtype=np.float32)
    node = _Binary(op, _Probs([0]), _Probs([1]))
    total, grad = logic_loss_and_grad([node], probs)
    assert node.forward(probs)[0] == pytest.approx(truth, abs=1e-6)
    assert total == pytest.approx(1.0 - truth, abs=1e-6)
    np.testing.assert_allclose(grad, [d_left, d_right], atol=1e-6)


# On the boundary itself the clamp passes the gradient; past it, none flows.
@pytest.mark.parametrize(
    "op, a, b, truth, flows",
    [
        ("&", 0.5, 0.5, 0.0, True),
        ("&", 0.25, 0.5, 0.0, False),
        ("|", 0.5, 0.5, 1.0, True),
        ("|", 0.75, 0.5, 1.0, False),
        ("implies", 0.5, 0.5, 1.0, True),
        ("implies", 0.25, 0.5, 1.0, False),
        ("=", 0.5, 0.5, 1.0, False),
        ("!=", 0.5, 0.5, 0.0, False),
    ],
)
def test_subgradient_at_the_edges(op, a, b, truth, flows):
    probs = np.array([a, b], dtype=np.float32)
    node = _Binary(op, _Probs([0]), _Probs([1]))
    _total, grad = logic_loss_and_grad([node], probs)
    assert node.forward(probs)[0] == pytest.approx(truth)
    assert bool(np.any(grad != 0.0)) is flows


@pytest.mark.parametrize(
    "node, total, grad",
    [
        (_Probs(), 0.5, [-0.25] * 4),
        (_Not(_Probs()), 0.5, [0.25] * 4),
        (_Probs([2, 2]), 0.8, [0.0, 0.0, -1.0, 0.0]),
        (_Ones(), 0.0, [0.0] * 4),
        (_Const(None), 1.0, [0.0] * 4),
        (_Const(0.3, [0, 1, 2]), 0.7, [0.0] * 4),
        (_Binary(">", _Probs(), _Probs()), 1.0, [0.0] * 4),
        (_Probs([]), 0.0, [0.0] * 4),
    ],
    ids=["probs", "not", "repeated-index", "ones", "missing-static", "literal-indexed", "unknown-op", "empty"],
)
def test_single_roots(node, total, grad):
    probs = [0.1, 0.3, 0.2, 1.4]
    got_total, got_grad = logic_loss_and_grad([node], probs)
    assert got_total == pytest.approx(total, abs=1e-6)
    assert got_grad.dtype == np.float32
    np.testing.assert_allclose(got_grad, grad, atol=1e-6)


def test_no_terms_is_zero_loss_and_gradient():
    total, grad = logic_loss_and_grad([], np.array([0.2, 0.9]))
    assert total == 0.0
    assert grad.dtype == np.float32
    assert not grad.any()


def test_literal_takes_the_length_of_an_indexed_partner():
    probs = np.array([0.9, 0.1, 0.5], dtype=np.float32)
    node = _Binary("implies", _Probs([0, 1]), _Const(0.5))
    np.testing.assert_allclose(node.forward(probs), [0.6, 1.0], atol=1e-6)
    _total, grad = logic_loss_and_grad([node], probs)
    np.testing.assert_allclose(grad, [0.5, 0.0, 0.0], atol=1e-6)


def test_indexed_operands_of_different_lengths_are_refused():
    node = _Binary("&", _Probs([0, 1]), _Probs())
    with pytest.raises(ValueError):
        logic_loss_and_grad([node], np.array([0.2, 0.4, 0.6]))
