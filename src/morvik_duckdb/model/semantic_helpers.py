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

from ..dsl.expression import AliasedExpression, DistinctExpression, NegatedExpression
from ..query.model_membership import models_of, other_models_error
from ..std.aggregates import asc, desc, rank
from ..sql.refusals import ArgumentTypeError, QueryShapeError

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


def _infer_model(*args, word="this call"):
    """The one model that the arguments reference, or None when they reference none.

    Concepts and concept references count their model, an entity creation
    its concept's, a nested query (or set operation, or a column of one) its
    own. Models are told apart by identity. Raises `ValueError`, naming
    the call `word` and two of the models, when the arguments reference
    more than one.
    """
    models = models_of(*args)
    if len(models) > 1:
        raise other_models_error(word, models[0], models[1])
    return models[0] if models else None


def _model_for(word, *args):
    from ..query.query import get_active_model

    model = _infer_model(*args, word=word)
    return model if model is not None else get_active_model()


def where(*filters):
    """Starts a query context with initial filters."""
    return _model_for("where", *filters).where(*filters)


def select(*projections):
    """Starts a query context with projections."""
    return _model_for("select", *projections).select(*projections)


def define(*rules):
    """Declarative rule definition."""
    return _model_for("define", *rules).define(*rules)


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
            raise ArgumentTypeError("require() got a name both positionally and as a keyword")
        name = conditions.pop()
    if not conditions:
        raise ArgumentTypeError("require() needs at least one condition")
    results = []
    for position, condition in enumerate(conditions):
        model = _model_for("require", condition)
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
        raise QueryShapeError(function_name + " requires at least one expression")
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
        raise QueryShapeError(
            "alias(expr, " + repr(alias_name) + ") received expr=None -- did you forget to build the "
            "expression before aliasing it?"
        )
    return AliasedExpression(expr, alias_name)


def distinct(*exprs):
    """Forces distinct projection."""
    return DistinctExpression(exprs)
