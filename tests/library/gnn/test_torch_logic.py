"""Torch truth functions of constraints: the same values as the numpy truth nodes, autograd gradients equal to
the numpy subgradients, and training on torch pulled towards a constraint."""

import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from morvik_duckdb.dsl.expression import (  # noqa: E402
    AliasedExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
)
from morvik_duckdb.reasoners.predictive.predictive_logic import compile_expr  # noqa: E402
from morvik_duckdb.reasoners.predictive.predictive_logic_numpy import (  # noqa: E402
    compile_expr_numpy,
    logic_loss_and_grad,
    variable_key,
)
from morvik_duckdb.reasoners.predictive.predictive_serving import predict_ids  # noqa: E402

OPS = ["&", "|", "implies", "=", "==", "!="]


def _truth(expr, probs, static=None, v2i=None):
    tensors = {} if static is None else {"x1": torch.tensor(static, dtype=torch.float32)}
    fn = compile_expr(expr, "label", tensors, v2i)
    return fn(torch.tensor(probs, dtype=torch.float32))


# The worked values: operands 0.7 and 0.6, then 0.2 and 0.3, then values outside [0, 1].
@pytest.mark.parametrize(
    "build, probs, static, expected",
    [
        (lambda p: Expression(p.label, "&", p.x1), [0.7], [0.6], [0.3]),
        (lambda p: Expression(p.label, "|", p.x1), [0.7], [0.6], [1.0]),
        (lambda p: Expression(p.label, "implies", p.x1), [0.7], [0.6], [0.9]),
        (lambda p: Expression(p.label, "==", p.x1), [0.7], [0.6], [0.9]),
        (lambda p: Expression(p.label, "!=", p.x1), [0.7], [0.6], [0.1]),
        (lambda p: Expression(p.label, "&", p.x1), [0.2], [0.3], [0.0]),
        (lambda p: Expression(p.label, "|", p.x1), [0.2], [0.3], [0.5]),
        (lambda p: Expression(p.x1, "&", p.label), [0.5], [5.0], [4.5]),
        (lambda p: NegatedExpression(p.x1), [0.5], [5.0], [-4.0]),
        (lambda p: Expression(p.x1, "|", p.label), [0.5], [-2.0], [-1.5]),
        (lambda p: Expression(p.x1, ">=", p.label), [0.5], [9.0], 0.0),
        (lambda p: AliasedExpression(p.label, "l"), [0.25], None, [0.25]),
        (lambda p: AliasedExpression(AliasedExpression(p.label, "l"), "m"), [0.25], None, 0.0),
        (lambda p: PresenceExpression(p.label), [0.25, 0.5], None, [1.0, 1.0]),
        (lambda p: p.x2, [0.25, 0.5], None, [0.0, 0.0]),
        (lambda p: p.label(), [0.25], None, [0.25]),
        (lambda p: p.label(0), [0.25], None, [0.75]),
        (lambda p: True, [0.3], None, 1.0),
        (lambda p: 3, [0.3], None, 3.0),
        (lambda p: "text", [0.3], None, 0.0),
        (lambda p: None, [0.3], None, 0.0),
    ],
)
def test_worked_values(planted, build, probs, static, expected):
    got = _truth(build(planted.person), probs, static)
    np.testing.assert_allclose(got.numpy(), expected, rtol=1e-6, atol=1e-6)
    numpy_node = compile_expr_numpy(build(planted.person), "label",
                                    {} if static is None else {"x1": np.asarray(static, dtype=np.float32)})
    # A constant is one value in torch and filled to the predictions' length in numpy.
    got_b, want_b = np.broadcast_arrays(got.numpy(), numpy_node.forward(np.asarray(probs, dtype=np.float32)))
    np.testing.assert_allclose(got_b, want_b, rtol=1e-6, atol=1e-6)


def test_target_is_the_callers_tensor(planted):
    probs = torch.rand(4)
    assert compile_expr(planted.person.label, "label", {})(probs) is probs


def _expressions(person):
    """Conditions over one variable and over a join of two, mixing predictions, static values and literals."""
    p1, p2 = person.ref(), person.ref()
    exprs = {"probs": person.label, "not": NegatedExpression(person.label), "static": person.x1}
    for op in OPS:
        exprs[op + " probs/static"] = Expression(person.label, op, person.x1)
        exprs[op + " literal/probs"] = Expression(0.4, op, person.label)
        exprs[op + " join"] = Expression(p1.label, op, p2.label)
        exprs[op + " join/static"] = Expression(p1.label, op, p2.x1)
    exprs["nested join"] = Expression(Expression(p1.label, "&", p2.x1), "implies",
                                      NegatedExpression(Expression(p2.label, "!=", p1.label)))
    exprs["call"] = person.label(1)
    return exprs, (p1, p2)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_numpy_and_torch_agree_in_value_and_gradient(planted, seed):
    rng = np.random.default_rng(seed)
    n = 9
    exprs, (p1, p2) = _expressions(planted.person)
    i = rng.integers(0, n, 12)
    v2i = {variable_key(p1): [int(v) for v in i], variable_key(p2): [int(v) for v in (i + 1 + rng.integers(0, n - 1, 12)) % n]}
    static = rng.uniform(0.0, 1.0, n).astype(np.float32)
    for name, expr in exprs.items():
        probs = rng.uniform(0.0, 1.0, n).astype(np.float32)
        node = compile_expr_numpy(expr, "label", {"x1": static}, v2i)
        total, grad = logic_loss_and_grad([node], probs)
        t_probs = torch.tensor(probs, requires_grad=True)
        truth = compile_expr(expr, "label", {"x1": torch.from_numpy(static)}, v2i)(t_probs)
        loss = (1.0 - truth).mean()
        if loss.requires_grad:
            loss.backward()
        t_grad = t_probs.grad if t_probs.grad is not None else torch.zeros(n)
        assert float(loss.detach()) == pytest.approx(total, abs=1e-5), name
        np.testing.assert_allclose(t_grad.numpy(), grad, rtol=1e-5, atol=1e-6, err_msg=name)


@pytest.mark.parametrize(
    "op, a, b",
    [("&", 0.5, 0.5), ("|", 0.5, 0.5), ("implies", 0.5, 0.5), ("=", 0.5, 0.5), ("!=", 0.25, 0.25)],
)
def test_gradients_at_the_kinks_agree(planted, op, a, b):
    p1, p2 = planted.person.ref(), planted.person.ref()
    expr = Expression(p1.label, op, p2.label)
    v2i = {variable_key(p1): [0], variable_key(p2): [1]}
    probs = np.array([a, b], dtype=np.float32)
    _total, grad = logic_loss_and_grad([compile_expr_numpy(expr, "label", {}, v2i)], probs)
    t_probs = torch.tensor(probs, requires_grad=True)
    (1.0 - compile_expr(expr, "label", {}, v2i)(t_probs)).mean().backward()
    np.testing.assert_allclose(t_probs.grad.numpy(), grad)


def _probs(gnn, n):
    return np.asarray(predict_ids(gnn, list(range(n)), "Person")[0], dtype=float)


def _fit(gnn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gnn.fit()
    return [str(w.message) for w in caught]


def test_constraint_moves_torch_training_towards_it(planted):
    n = len(planted.labels)
    free = planted.gnn(n_epochs=30, eval_metric=None)
    _fit(free)
    constrained = planted.gnn(n_epochs=30, eval_metric=None, logic_constraints=[planted.person.label == 0],
                              logic_weight=5.0)
    messages = _fit(constrained)
    assert free.backend == "torch" == constrained.backend
    assert not any("NOT being enforced" in m for m in messages)
    assert _probs(constrained, n).mean() < _probs(free, n).mean() - 0.2
