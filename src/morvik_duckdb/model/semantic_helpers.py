"""The DSL without naming a model: free `where`, `select`, `define`, `require` and the node builders.

`where`, `select` and `define` run against the one model whose concepts (or
nested queries) their arguments reference; only when they reference none do
they fall back to the calling thread's active model. Arguments from two
models are refused rather than one of them being picked: a query built from
an earlier model's concepts must never run on a later model's connection.
`require` resolves each condition by itself; `data` always uses the active
model. The node builders (`New`,
`rank_asc`, `rank_desc`, `not_`, `not_sql`, `alias`, `distinct`) resolve no
model. The module keeps no state; what it needs of the query and compiler
modules (which bring in duckdb and pandas) it imports when it is called, so
importing the package stays cheap.
"""

from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference, EntityCreation
from ..dsl.expression import AliasedExpression, DistinctExpression, NegatedExpression
from ..dsl.nodes import walk
from ..std.aggregates import asc, desc, rank
from ..dsl.node_utils import extract_variables

__all__ = [
    "New",
    "alias",
    "data",
    "define",
    "distinct",
    "not_",
    "not_sql",
    "rank_asc",
    "rank_desc",
    "require",
    "select",
    "where",
]

_MIXED_MODELS_MESSAGE = (
    "this call references concepts from more than one Model -- concepts from different models "
    "don't share a connection or catalog and can't be combined in a single where()/select() call."
)


def _query_models(node):
    """The models of the queries `node` is, or holds as a column's source.

    A query, a set operation over queries (its members, found through the
    `queries` field), and the column of either carry their model even when no
    concept of theirs appears in the tree around them.
    """
    from ..query.query import Query, QueryColumnReference

    found = []
    stack = [node]
    seen = set()
    while stack:
        item = stack.pop()
        if item is None or id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, Query):
            found.append(item.model)
        elif isinstance(item, QueryColumnReference):
            stack.append(item.query)
        else:
            fields = getattr(item, "__dict__", None)
            if not isinstance(fields, dict):
                continue
            stack.append(fields.get("union_query"))
            members = fields.get("queries")
            if isinstance(members, list):
                stack.extend(members)
    return found


def _infer_model(*args):
    """The one model that the arguments reference, or None when they reference none.

    Concepts and concept references are found with `extract_variables`; an
    entity creation counts its concept, and a nested query (or set operation,
    or a column of one) its model. Models are told apart by identity. Raises
    `ValueError` when the arguments reference more than one model.
    """
    variables = set()
    for arg in args:
        extract_variables(arg, variables)
    candidates = []
    for variable in variables:
        if isinstance(variable, ConceptReference):
            candidates.append(variable.concept)
        elif isinstance(variable, Concept):
            candidates.append(variable)
    models = []
    for concept in candidates:
        models.append(getattr(concept, "model", None))
    for arg in args:
        for node in walk(arg):
            if isinstance(node, EntityCreation):
                models.append(getattr(node.__dict__.get("_concept"), "model", None))
            else:
                models.extend(_query_models(node))
    distinct_models = []
    seen = set()
    for model in models:
        if model is None or id(model) in seen:
            continue
        seen.add(id(model))
        distinct_models.append(model)
    if len(distinct_models) > 1:
        raise ValueError(_MIXED_MODELS_MESSAGE)
    return distinct_models[0] if distinct_models else None


def _model_for(*args):
    from ..query.query import get_active_model

    model = _infer_model(*args)
    return model if model is not None else get_active_model()


def where(*filters):
    """Starts a query context with initial filters."""
    return _model_for(*filters).where(*filters)


def select(*projections):
    """Starts a query context with projections."""
    return _model_for(*projections).select(*projections)


def define(*rules):
    """Declarative rule definition."""
    return _model_for(*rules).define(*rules)


def require(*conditions, name=None):
    """Register each condition as a requirement on the model it references.

    A trailing string is the name (not together with the keyword `name`).
    With several conditions each is named after the name, an underscore and
    its position from 1, so none overwrites another. Returns one requirement
    wrapper, or a list of them in the order of the conditions.
    """
    conditions = list(conditions)
    if conditions and isinstance(conditions[-1], str):
        if name is not None:
            raise TypeError("require() got a name both positionally and as a keyword")
        name = conditions.pop()
    if not conditions:
        raise TypeError("require() needs at least one condition")
    results = []
    for position, condition in enumerate(conditions):
        model = _model_for(condition)
        if name is None:
            chosen = None
        elif len(conditions) == 1:
            chosen = name
        else:
            chosen = str(name) + "_" + str(position + 1)
        results.append(model.require(condition, name=chosen))
    return results[0] if len(results) == 1 else results


def data(frame, columns=None):
    """Bring outside rows into the active model as a data input (what `Model.data` returns).

    A pandas DataFrame or an Arrow table goes on unchanged; anything else (rows
    as a list of tuples or of dicts, a dict of columns) is first made into a
    DataFrame, with `columns` as its column names.
    """
    import pandas

    from ..query.query import get_active_model

    if not isinstance(frame, pandas.DataFrame) and getattr(frame, "column_names", None) is None:
        frame = pandas.DataFrame(frame, columns=columns)
    return get_active_model().data(frame)


def New(concept, *args, **kwargs):
    """The entity creation of `concept` for these fields (what `concept.new` gives)."""
    return concept.new(*args, **kwargs)


def rank_asc(*sort_keys):
    """`rank` over the keys, each in ascending order."""
    return rank(*[asc(key) for key in sort_keys])


def rank_desc(*sort_keys):
    """`rank` over the keys, each in descending order."""
    return rank(*[desc(key) for key in sort_keys])


def _negation(exprs, function_name, strict_sql):
    if not exprs:
        raise ValueError(function_name + " requires at least one expression")
    combined = exprs[0]
    for expr in exprs[1:]:
        combined = combined & expr
    if strict_sql:
        return NegatedExpression(combined, strict_sql=True)
    return NegatedExpression(combined)


def not_(*exprs):
    """Negates the expression logic."""
    return _negation(exprs, "not_", False)


def not_sql(*exprs):
    """Negate the conjunction of the expressions with SQL's own NOT: a NULL operand of `=` does not satisfy it."""
    return _negation(exprs, "not_sql", True)


def alias(expr, alias_name):
    """Aliases an expression projection."""
    if expr is None:
        raise ValueError(
            "alias(expr, " + repr(alias_name) + ") received expr=None -- did you forget to build the "
            "expression before aliasing it?"
        )
    return AliasedExpression(expr, alias_name)


def distinct(*exprs):
    """Forces distinct projection."""
    return DistinctExpression(exprs)
