"""Logic constraints as training losses for the graph estimator.

`compile_logic_constraints` turns conditions on the predicted property into loss
terms that the training loops add to the supervised loss (Lukasiewicz soft
logic). The analysis of a constraint -- which static properties it reads, which
variables it ranges over, how a relational constraint's join becomes per-variable
index lists -- is backend-independent; the torch backend compiles the condition
into truth functions over a prediction tensor (`compile_expr`, differentiated by
autograd), the numpy backend into truth nodes with hand-written subgradients
(predictive_logic_numpy); both compute the same values.
"""

import numpy as np
import pandas as pd
from ...dsl.concept import Concept, ConceptReference
from ...dsl.relationship import Relationship
from ...dsl.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...dsl.node_utils import extract_variables
from ...sql.model_session import session_of


def load_static_property_values(model, concept_name, prop_name, node_to_idx):
    """Property `prop_name` of every node of `concept_name`, as float32 in node-index order (0.0 where unusable)."""
    from ...sql.quoting import quote_identifier
    from .predictive_data import get_gnn_pk_column

    concept = session_of(model).schema.concepts[concept_name]
    pk_col = get_gnn_pk_column(concept)
    sql = (
        "SELECT " + quote_identifier(pk_col) + ", " + quote_identifier(prop_name)
        + " FROM " + quote_identifier(concept.table_name)
    )
    try:
        df = session_of(model).database.con.execute(sql).df()
    except Exception:
        df = pd.DataFrame()
    c_map = node_to_idx.get(concept_name, {})
    # One value per node row: the largest row index, not the number of entries (a plain mapping
    # may hold a key both as read and as text).
    values = np.zeros(max(c_map.values(), default=-1) + 1, dtype=np.float32)
    if len(df) == 0:
        return values
    c_map_str = {str(k): v for k, v in c_map.items()}
    idx = df.iloc[:, 0].map(lambda key: c_map_str.get(str(key)))
    keep = idx.notna()
    if not keep.any():
        return values
    raw = df.iloc[:, 1][keep]
    if not pd.api.types.is_numeric_dtype(raw):
        text = raw.map(lambda v: str(v).lower())
        raw = text.map(lambda v: "1.0" if v == "true" else ("0.0" if v == "false" else v))
    vals = pd.to_numeric(raw, errors="coerce").fillna(0.0)
    values[idx[keep].astype(np.int64).to_numpy()] = vals.to_numpy(dtype=np.float32)
    return values


def extract_properties_and_variables(expr, target_concept_name, target_prop_name, props, vars_set):
    """Add to `props` the target concept's static properties that `expr` reads, to `vars_set` its variables."""
    from ...query.query import Query

    def walk(expr):
        if expr is None:
            return
        if isinstance(expr, (list, tuple)):
            for e in expr:
                walk(e)
            return
        if isinstance(expr, Query):
            for f in expr.filters:
                walk(f)
            return
        if hasattr(expr, "expr"):
            walk(expr.expr)
            return
        if isinstance(expr, PropertyReferenceCall):
            walk(expr.prop_ref)
            walk(expr.target)
            return
        if isinstance(expr, RelationshipCall):
            walk(expr.args)
            return
        if isinstance(expr, PropertyReference):
            name = expr.name
            concept_ref = expr.concept_ref
            if concept_ref is None:
                return
            concept_obj = _concept_of(concept_ref)
            cname = getattr(concept_obj, "_concept_name", None)
            if cname == target_concept_name:
                vars_set.add(concept_ref)
                prop_obj = getattr(expr, "prop_obj", None)
                is_relationship = prop_obj is not None and type(prop_obj) is Relationship
                if not is_relationship and name != target_prop_name:
                    props.add(name)
            return
        if isinstance(expr, ConceptReference):
            if getattr(expr.concept, "_concept_name", None) == target_concept_name:
                vars_set.add(expr)
            return
        if isinstance(expr, Concept):
            if expr._concept_name == target_concept_name:
                vars_set.add(expr)
            return
        if isinstance(expr, Expression):
            walk(expr.left)
            walk(expr.right)

    walk(expr)


def _concept_of(ref):
    """The concept behind a variable: a reference's concept, or a concept written directly."""
    if isinstance(ref, Concept):
        return ref
    return getattr(ref, "concept", ref)


def compile_expr(expr, target_prop_name, node_tensors, var_to_indices=None):
    """Recursively compiles a Morvik AST expression into a differentiable PyTorch function.

    The truth function takes the per-node predictions `probs` (a 1-D tensor) and
    returns Lukasiewicz truth values built from tensor operations only, so autograd
    carries a penalty's gradient back into the network. It computes what the
    numpy truth nodes compute, node kind for node kind.
    """
    from .predictive_logic_numpy import walk_condition

    return walk_condition(expr, target_prop_name, var_to_indices, _TorchFunctions(node_tensors))


class _TorchFunctions:
    """Truth functions of the predictions tensor, built from tensor operations only."""

    def __init__(self, node_tensors):
        self.node_tensors = node_tensors

    def target(self, indices):
        return _target_fn(indices)

    def static(self, name, indices):
        return _static_fn(self.node_tensors.get(name), indices)

    def negate(self, sub_fn):
        return lambda probs: 1.0 - sub_fn(probs)

    def ones(self):
        return lambda probs: _torch().ones_like(probs)

    def binary(self, op, left_fn, right_fn):
        connective = _CONNECTIVES.get(op)
        if connective is None:
            return None
        return lambda probs: connective(left_fn(probs), right_fn(probs))

    def constant(self, value):
        return _constant_fn(value)


def _torch():
    import torch

    return torch


def _target_fn(indices):
    if indices is None:
        return lambda probs: probs
    return lambda probs: probs[indices]


def _static_fn(val_tensor, indices):
    if val_tensor is None:
        def missing(probs):
            zeros = _torch().zeros_like(probs)
            return zeros if indices is None else zeros[indices]
        return missing
    if indices is None:
        return lambda probs: val_tensor.to(probs.device)
    return lambda probs: val_tensor.to(probs.device)[indices]


def _constant_fn(val):
    return lambda probs: _torch().tensor(val, device=probs.device)


def _equal(a, b):
    return 1.0 - _torch().abs(a - b)


_CONNECTIVES = {
    "&": lambda a, b: _torch().clamp(a + b - 1.0, min=0.0),
    "|": lambda a, b: _torch().clamp(a + b, max=1.0),
    "implies": lambda a, b: _torch().clamp(1.0 - a + b, max=1.0),
    "=": _equal,
    "==": _equal,
    "!=": lambda a, b: _torch().abs(a - b),
}


def _torch_term(expr, target_prop_name, node_tensors, var_to_indices=None):
    """The loss term 1 - truth of a condition, for the torch training loop."""
    truth = compile_expr(expr, target_prop_name, node_tensors, var_to_indices)
    return lambda probs: 1.0 - truth(probs)


class _TorchLogic:
    """Loss terms as truth functions of a prediction tensor, differentiated by autograd."""

    term = staticmethod(_torch_term)

    @staticmethod
    def tensor(values):
        return _torch().from_numpy(values)


class _NumpyLogic:
    """Loss terms as truth nodes with hand-written subgradients."""

    def __init__(self):
        from .predictive_logic_numpy import compile_expr_numpy

        self.term = compile_expr_numpy

    @staticmethod
    def tensor(values):
        return values


# The tensor library a learner's loss terms are written for (its `logic_backend`) -> how they are built.
_LOGIC_FLAVOURS = {"torch": _TorchLogic, "numpy": _NumpyLogic}


def compile_logic_constraints(model, target_concept_name, target_prop_name, node_to_idx,
                              constraints_list=None, backend="torch"):
    """Loss terms for the constraints on `target_prop_name`, in constraint order.

    `constraints_list`, when given (even empty), replaces the model's
    requirements. A constraint that does not range over the target concept, or
    whose join binds no known node, yields no term.
    """
    from .predictive_logic_numpy import variable_key

    flavour = _LOGIC_FLAVOURS[backend]()
    compiled_losses = []
    if constraints_list is not None:
        requirements = [("custom_constraint_" + str(i), c, None) for i, c in enumerate(constraints_list)]
    else:
        requirements = session_of(model).requirements.registered
        if requirements is None:
            requirements = []
    for _name, condition, violation_query in requirements:
        props = set()
        vars_set = set()
        walked = condition if condition is not None else violation_query
        extract_properties_and_variables(walked, target_concept_name, target_prop_name, props, vars_set)
        if not vars_set:
            continue
        node_tensors = {}
        for p in props:
            values = load_static_property_values(model, target_concept_name, p, node_to_idx)
            node_tensors[p] = flavour.tensor(values)
        if len(vars_set) > 1:
            v_query = violation_query if violation_query is not None else condition
            var_to_indices = _join_indices(model, v_query.filters[:-1], node_to_idx, variable_key)
            if var_to_indices is None:
                continue
            actual_condition = _unnegated(v_query.filters[-1])
            compiled_losses.append(flavour.term(actual_condition, target_prop_name, node_tensors, var_to_indices))
            continue
        actual_condition = _single_variable_condition(condition, violation_query)
        compiled_losses.append(flavour.term(actual_condition, target_prop_name, node_tensors, None))
    return compiled_losses


def _unnegated(last_filter):
    return last_filter.expr if isinstance(last_filter, NegatedExpression) else last_filter


def _single_variable_condition(condition, violation_query):
    from ...query.query import Query

    if isinstance(condition, Query):
        return _unnegated(condition.filters[-1])
    if condition is None:
        return _unnegated(violation_query.filters[-1])
    return condition


def _join_indices(model, join_filters, node_to_idx, variable_key):
    """Index lists per variable key for the rows of the join, or None when it yields no usable row."""
    from ...query.query import Query

    collected = set()
    for f in join_filters:
        extract_variables(f, collected)
    ref_vars = list(collected)
    if not ref_vars:
        return None
    try:
        df = Query(model, join_filters).select(*[rv.id for rv in ref_vars]).to_df()
    except Exception:
        return None
    if len(df) == 0:
        return None
    df_mapped = pd.DataFrame()
    for i, rv in enumerate(ref_vars):
        c_idx_map_str = {str(k): v for k, v in node_to_idx.get(_variable_concept_name(rv), {}).items()}
        df_mapped[i] = df.iloc[:, i].map(lambda v, m=c_idx_map_str: m.get(str(v)))
    df_mapped = df_mapped.dropna()
    if len(df_mapped) == 0:
        return None
    valid_rows = df_mapped.to_numpy(dtype=np.int64)
    var_to_indices = {}
    for i, rv in enumerate(ref_vars):
        key = variable_key(rv)
        if key is not None:
            var_to_indices[key] = [int(x) for x in valid_rows[:, i]]
    return var_to_indices


def _variable_concept_name(rv):
    """The concept name a join variable ranges over: its concept's, its own, or its name."""
    for candidate in (
        getattr(_concept_of(rv), "_concept_name", None),
        getattr(rv, "_concept_name", None),
        getattr(rv, "name", None),
    ):
        if candidate:
            return candidate
    return None
