"""Argument checks that the DSL runs before it builds or extends a node."""

_NONE_MESSAGE = (
    "{method}(...) received None where a Morvik expression/column was expected -- check for a "
    "variable that was never assigned, or a typo'd attribute access that silently returned None."
)

_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")


def _classes(*candidates):
    """The classes named by (module, name) pairs that can be imported now.

    The aggregate vocabulary and the query classes depend on the aggregate
    node, whose methods call these checks, so they are looked up when a check
    runs, never when this module loads. A class whose module is not available
    cannot have instances to test either.
    """
    import importlib

    found = []
    for module_name, class_name in candidates:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        cls = getattr(module, class_name, None)
        if isinstance(cls, type) and cls not in found:
            found.append(cls)
    return tuple(found)


def reject_none(values, method_name):
    for value in values:
        if value is None:
            raise ValueError(_NONE_MESSAGE.replace("{method}", method_name))


def reject_per_builder(values):
    per_builder = _classes(("morvik_duckdb.std.aggregates", "PerBuilder"))
    if not per_builder:
        return
    for value in values:
        if isinstance(value, per_builder):
            raise ValueError(
                ".per(...) received a PerBuilder object (from an earlier per(...) call) where a "
                "column was expected -- .per(...)'s argument is always the raw column(s) to group "
                "by, not another grouping object. Did you mean to pass the column directly "
                "instead of wrapping it in per(...)?"
            )


def reject_non_numeric_property(arg, func_name):
    prop = getattr(arg, "prop_obj", None)
    if prop is None:
        return
    tt = getattr(prop, "target_type", None)
    if tt is None:
        return
    type_name = getattr(tt, "name", None)
    if not isinstance(type_name, str):
        type_name = tt if isinstance(tt, str) else None
    if type_name not in ("String", "Boolean"):
        return
    label = getattr(arg, "name", None)
    if not (isinstance(label, str) and label):
        label = getattr(prop, "name", None)
        if not (isinstance(label, str) and label):
            label = "?"
    raise ValueError(
        func_name + "(...) requires a numeric argument to sum; " + repr(label) + " is a "
        + type_name + " property -- running sums only make sense over numeric quantities."
    )


def normalize_single_value_query_argument(arg, func_name):
    func_lower = func_name.lower()
    if func_lower not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    query_classes = _classes(("morvik_duckdb.query.query", "Query"))
    union_classes = _classes(
        ("morvik_duckdb.query.query", "UnionQuery"),
        ("morvik_duckdb.model.semantic_helpers", "UnionQuery"),
    )
    is_union = bool(union_classes) and isinstance(arg, union_classes)
    is_query = bool(query_classes) and isinstance(arg, query_classes)
    if not is_union and not is_query:
        return arg
    projections = arg.queries[0].projections if is_union else arg.projections
    num_columns = 0
    for projection in projections:
        exprs = getattr(projection, "exprs", None)
        num_columns += len(exprs) if exprs is not None else 1
    if num_columns != 1:
        raise ValueError(
            func_lower + "(<query>) requires the query to select exactly one column -- got "
            + str(num_columns) + ". A query with no .select(...) implicitly projects every column "
            "of its base concept, which has no single well-defined value to " + func_lower
            + ". Select the one column you mean, e.g. " + func_lower
            + "(where(...).select(SomeConcept.some_property))."
        )
    if is_union:
        union = arg
    elif union_classes:
        union = union_classes[0]([arg])
    else:
        # The query's one column is read through a one-member set operation.
        raise ValueError(
            func_lower + "(<query>) is not supported yet: an aggregate over the rows of another "
            "query reads them as a set operation, and set operations are not available in this "
            "version. Aggregate inside that query instead, e.g. where(...).select("
            + func_lower + "(SomeConcept.some_property))."
        )
    return union[0]


def reject_sort_key_or_distinct(filters):
    from .expression import DistinctExpression

    sort_key = _classes(("morvik_duckdb.std.aggregates", "SortKey"))
    for value in filters:
        if sort_key and isinstance(value, sort_key):
            raise ValueError(
                "where(...) received a sort marker (asc(...)/desc()) where a boolean filter "
                "condition was expected -- asc()/desc() are only valid inside top(k, "
                "asc(...)/desc(...)), not as a where() argument."
            )
        if isinstance(value, DistinctExpression):
            raise ValueError(
                "where(...) received a distinct(...) expression where a boolean filter condition "
                "was expected -- distinct(...) can only be used inside an aggregate (e.g. "
                "count(distinct(x))) or as a top-level select() projection, not as a where() "
                "argument."
            )


def reject_multiple_top_filters(filters):
    top = _classes(("morvik_duckdb.std.aggregates", "TopExpression"))
    if not top:
        return
    if sum(1 for value in filters if isinstance(value, top)) > 1:
        raise ValueError(
            "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) "
            "filter -- only the first is honored, silently ignoring the rest, so this is "
            "rejected instead. Use a single top(k, ...)/bottom(k, ...) call to combine sorting "
            "and limiting in one filter."
        )
