"""Soft-logic constraint losses for the numpy network backend.

A compiled constraint is a small tree of truth nodes. `forward` gives the
Lukasiewicz truth values of the constraint for a prediction vector; `backward`
pushes a cotangent back towards that vector, so the numpy training loop can add
the gradient of the constraint penalty to its own backward pass without an
autograd system. The node kinds cover exactly what `compile_expr_numpy` emits.

Clamp subgradients pass the gradient on the bound itself (a + b = 1 is what a
just-satisfied disjunction looks like; a strict mask would starve exactly the
constraints on the verge of being violated), and |a - b| has gradient 0 at a = b.
"""

import numpy as np
from ...dsl.concept import Concept
from ...dsl.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from ...dsl.property import Property

_DTYPE = np.float32


def _as_array(v, like):
    """`v` as a float32 array: a scalar filled to the shape of `like`, an array never reshaped."""
    arr = np.asarray(v, dtype=_DTYPE)
    if arr.ndim == 0:
        return np.full_like(like, float(arr), dtype=_DTYPE)
    return arr.astype(_DTYPE, copy=False)


def _is_literal(node):
    return isinstance(node, _Const) and node.indices is None and np.ndim(node.value) == 0


def _operands(left, right, probs):
    """The forward values of a connective's operands, left first.

    A literal has no variable of its own, so against an operand restricted to
    the rows of a join it takes that operand's length, as a scalar broadcasts;
    any other pair of unequal lengths is refused by numpy when combined.
    """
    a = None if _is_literal(left) else _as_array(left.forward(probs), probs)
    b = None if _is_literal(right) else _as_array(right.forward(probs), probs)
    like = a if a is not None else (b if b is not None else probs)
    if a is None:
        a = _literal_values(left, like)
    if b is None:
        b = _literal_values(right, like)
    return a, b


def _literal_values(node, like):
    return _as_array(0.0 if node.value is None else node.value, like)


class _Node:
    def forward(self, probs):
        raise NotImplementedError

    def backward(self, cot, probs, d_probs):
        raise NotImplementedError


class _Probs(_Node):
    """The prediction vector, or its entries at a variable's positions."""

    def __init__(self, indices=None):
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs):
        return probs if self.indices is None else probs[self.indices]

    def backward(self, cot, probs, d_probs):
        if self.indices is None:
            d_probs += cot
        else:
            # Unbuffered: a position bound by several join rows receives every row's share.
            np.add.at(d_probs, self.indices, cot)


class _Const(_Node):
    """A literal, or a static property's per-node values (None: no values, read as 0)."""

    def __init__(self, value, indices=None):
        self.value = value
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs):
        base = np.zeros_like(probs) if self.value is None else _as_array(self.value, probs)
        return base if self.indices is None else base[self.indices]

    def backward(self, cot, probs, d_probs):
        return None


class _Not(_Node):
    def __init__(self, sub):
        self.sub = sub

    def forward(self, probs):
        return 1.0 - self.sub.forward(probs)

    def backward(self, cot, probs, d_probs):
        self.sub.backward(-cot, probs, d_probs)


class _Ones(_Node):
    """A presence test: always satisfied."""

    def __init__(self, sub=None):
        self.sub = sub

    def forward(self, probs):
        return np.ones_like(probs)

    def backward(self, cot, probs, d_probs):
        return None


class _Binary(_Node):
    """A Lukasiewicz connective with its subgradient; an unknown operator is false with no gradient."""

    def __init__(self, op, left, right):
        self.op = op
        self.left = left
        self.right = right
        self._mask = None
        self._sign = None

    def forward(self, probs):
        a, b = _operands(self.left, self.right, probs)
        self._a = a
        self._b = b
        op = self.op
        if op == "&":
            raw = a + b - 1.0
            self._mask = (raw >= 0.0).astype(_DTYPE)
            return np.maximum(raw, 0.0)
        if op == "|":
            raw = a + b
            self._mask = (raw <= 1.0).astype(_DTYPE)
            return np.minimum(raw, 1.0)
        if op == "implies":
            raw = 1.0 - a + b
            self._mask = (raw <= 1.0).astype(_DTYPE)
            return np.minimum(raw, 1.0)
        if op in ("=", "=="):
            self._sign = np.sign(a - b).astype(_DTYPE)
            return 1.0 - np.abs(a - b)
        if op == "!=":
            self._sign = np.sign(a - b).astype(_DTYPE)
            return np.abs(a - b)
        self._mask = np.zeros_like(a)
        return np.zeros_like(a)

    def backward(self, cot, probs, d_probs):
        op = self.op
        if op in ("&", "|"):
            g = cot * self._mask
            left, right = g, g
        elif op == "implies":
            g = cot * self._mask
            left, right = -g, g
        elif op in ("=", "=="):
            g = -cot * self._sign
            left, right = g, -g
        elif op == "!=":
            g = cot * self._sign
            left, right = g, -g
        else:
            return
        self.left.backward(left, probs, d_probs)
        self.right.backward(right, probs, d_probs)


def logic_loss_and_grad(nodes, probs):
    """(sum over the terms of mean(1 - truth), its float32 gradient with respect to `probs`), unweighted."""
    probs = np.asarray(probs, dtype=_DTYPE)
    total = 0.0
    d_probs = np.zeros_like(probs)
    for node in nodes:
        truth = _as_array(node.forward(probs), probs)
        if truth.size:
            total += float(np.mean(1.0 - truth))
        k = max(truth.size, 1)
        node.backward(np.full_like(truth, -1.0 / k, dtype=_DTYPE), probs, d_probs)
    return total, d_probs


def variable_key(ref):
    """The key of a variable in a join's index lists: its alias, else its concept name; None without either.

    A concept written directly carries no alias of its own and is keyed by its
    name; its attribute lookup would read a property named `alias` instead.
    """
    if ref is None:
        return None
    if isinstance(ref, Concept):
        name = ref.__dict__.get("_concept_name")
        return None if name is None else str(name)
    alias = getattr(ref, "alias", None)
    if alias:
        return str(alias)
    name = getattr(ref, "_concept_name", None)
    return None if name is None else str(name)


def walk_condition(expr, target_prop_name, var_to_indices, build):
    """Compile a condition by walking its expression tree once, with `build` making the nodes.

    `build` has `target(indices)` (the predictions), `static(name, indices)` (a property's known
    values), `negate(sub)`, `ones()` (a presence test), `binary(op, left, right)` (None for an
    operator it does not know) and `constant(value)`; `indices` selects a join variable's nodes.
    """
    def compile_node(expr):
        if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
            expr = expr.expr
        if isinstance(expr, PropertyReferenceCall):
            return compile_call(expr)
        if isinstance(expr, (PropertyReference, Property)):
            name = expr.name if hasattr(expr, "name") else expr.prop_obj.name
            key = variable_key(getattr(expr, "concept_ref", None))
            indices = None
            if var_to_indices and key is not None and key in var_to_indices:
                indices = var_to_indices[key]
            if name == target_prop_name:
                return build.target(indices)
            return build.static(name, indices)
        if isinstance(expr, NegatedExpression):
            return build.negate(compile_node(expr.expr))
        if isinstance(expr, PresenceExpression):
            return build.ones()
        if isinstance(expr, Expression):
            node = build.binary(expr.op, compile_node(expr.left), compile_node(expr.right))
            if node is not None:
                return node
        return build.constant(_literal(expr))

    def compile_call(call):
        # `p.flag()` asserts the property holds, `p.label(v)` that it holds the value v; a
        # traversal `o.customer(c)` reads the relationship the call goes through.
        read = compile_node(call.prop_ref)
        target = call.target
        if target is True or not isinstance(target, (bool, int, float)):
            return read
        return build.binary("=", read, build.constant(float(target)))

    return compile_node(expr)


class _NumpyNodes:
    """Truth nodes over a numpy prediction vector; an unknown operator is false with no gradient."""

    def __init__(self, node_values):
        self.node_values = node_values

    def target(self, indices):
        return _Probs(indices)

    def static(self, name, indices):
        return _Const(self.node_values.get(name), indices)

    def negate(self, sub):
        return _Not(sub)

    def ones(self):
        return _Ones()

    def binary(self, op, left, right):
        return _Binary(op, left, right)

    def constant(self, value):
        return _Const(value)


def compile_expr_numpy(expr, target_prop_name, node_values, var_to_indices=None):
    """Compile a condition into the root of a truth-node tree over the prediction vector."""
    return walk_condition(expr, target_prop_name, var_to_indices, _NumpyNodes(node_values))


def _literal(value):
    if isinstance(value, (bool, int, float)):
        return float(value)
    return 0.0
