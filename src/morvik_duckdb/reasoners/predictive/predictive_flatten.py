"""Flattening a concept's relational neighbourhood into one wide feature row per entity.

`build_flatten_sql` writes one DuckDB SELECT with a row per row of the root
concept's table: the root's own columns, its parents' columns (joined on the
root's foreign keys) and rollups of its children (counts, minima, maxima, means,
sums, rates and category shares), at depth 2 also of its grandchildren. With a
cutoff column the child rollups see only the events at or before each root
row's own cutoff, optionally also over lookback windows ending at it.
`create_flatten_view` stores that statement as a view.

`check_flatten_supported` lists every reason why a root cannot be flattened
safely; the builders trust what it accepted. Every identifier reaches the SQL
text through `quote_identifier`, every value (a category, a Boolean spelling, a
window text) through `_sql_string_literal`; the window probe binds its text.

Names are made unique the way the database compares identifiers (ignoring
case): within each rollup subquery, among the join aliases, and among the
columns of the statement. The first of equal names keeps it; each later one
gets "_2", "_3", ... (a suffix that no other name of the same set has).
"""

import re
import warnings

from morvik_duckdb.dsl.node_utils import get_pk_column
from morvik_duckdb.dsl import types as _types
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.sql.quoting import quote_identifier, sql_string_literal

from .predictive_written import is_written_column, is_written_concept
from ...sql.refusals import ArgumentTypeError, NotSupportedError, OptionError
from ...sql.model_session import session_of

__all__ = ["FlattenError", "build_flatten_sql", "check_flatten_supported", "create_flatten_view", "own_column_feature_names"]

_NUMERIC_TYPES = (_types.Integer, _types.Float)
_DATETIME_TYPES = (_types.Date, _types.DateTime)
_NUMERIC_LIST_ELEMENT_PREFIXES = (
    "DOUBLE", "FLOAT", "REAL", "DECIMAL", "HUGEINT", "BIGINT", "INTEGER", "SMALLINT", "TINYINT",
    "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT",
)
_MAX_MULTI_CATEGORICAL_VALUES = 20

# Calendar parts a Date or DateTime column of the root or a parent becomes.
_DATE_PARTS = ("year", "month", "dow")
# Statistics of a numeric child column in the grouped rollup, in column order.
_FLAT_STATS = ("min", "max", "avg", "sum")
# Statistics of a numeric grandchild column and how they combine over the child rows.
_GRANDCHILD_COMBINERS = (("min", "MIN"), ("max", "MAX"), ("sum", "SUM"), ("navg", "SUM"))
# Running statistics of a numeric child column in the cutoff-aware rollup.
_RUNNING_STATS = (("sum", "SUM"), ("navg", "COUNT"), ("min", "MIN"), ("max", "MAX"))


def _is_one_of(value, candidates):
    return any(value is candidate for candidate in candidates)


def _is_datetime_property(prop):
    return _is_one_of(getattr(prop, "target_type", None), _DATETIME_TYPES)


def _unique_names(names):
    """The names made distinct ignoring case: later duplicates get "_2", "_3", ...

    A generated name never takes a name that another entry asks for, so a name
    that is unique as asked is always kept.
    """
    taken = {name.lower() for name in names}
    seen = set()
    result = []
    for name in names:
        key = name.lower()
        if key in seen:
            suffix = 2
            while (name + "_" + str(suffix)).lower() in taken:
                suffix += 1
            name = name + "_" + str(suffix)
            key = name.lower()
            taken.add(key)
        seen.add(key)
        result.append(name)
    return result


def _name_plan(entries):
    """Map each key of (key, wanted name) entries to its name, made unique over the entries."""
    return dict(zip((key for key, _ in entries), _unique_names([name for _, name in entries])))


def _render_items(items):
    """Select items "expr AS name" from (expression, wanted name) pairs, names made unique."""
    names = _unique_names([name for _, name in items])
    return [expr + " AS " + quote_identifier(name) for (expr, _), name in zip(items, names)]


def _check_budget_options(max_columns=None, categorical_topk=None):
    """Refuse a column budget below 0 and a category count below 1 (or either not a whole number)."""
    for name, value, least in (("max_columns", max_columns, 0), ("categorical_topk", categorical_topk, 1)):
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int):
            raise ArgumentTypeError(
                "predictive_flatten: " + name + " must be a whole number or None, got " + repr(value) + "."
            )
        if value < least:
            raise OptionError(
                "predictive_flatten: " + name + " must be at least " + str(least) + " (or None), got "
                + repr(value) + "."
            )


# ---------------------------------------------------------------------------
# Column typing


def _column_sql_types(model, table_name):
    """Each physical column of the table mapped to its DuckDB type text."""
    rows = session_of(model).database.con.execute("DESCRIBE " + quote_identifier(table_name) + ";").fetchall()
    return {row[0]: row[1] for row in rows}


def _list_element_type(sql_type):
    if not sql_type.endswith("[]"):
        return None
    return sql_type[:-2].upper()


_FIXED_ARRAY_TYPE = re.compile(r"^(?P<element>[^\[\]]+)\[(?P<size>[0-9]+)\]$")


def _fixed_numeric_array_size(sql_type):
    """The size of a fixed-size array of plain numbers (FLOAT[4] -> 4), else None."""
    match = _FIXED_ARRAY_TYPE.match(sql_type.strip())
    if match is None or not match.group("element").strip().upper().startswith(_NUMERIC_LIST_ELEMENT_PREFIXES):
        return None
    return int(match.group("size"))


def _is_multi_categorical_sql_type(sql_type):
    """A list type whose elements are not numbers."""
    element = _list_element_type(sql_type)
    return element is not None and not element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _is_embedding_sql_type(sql_type):
    """A list type whose elements are numbers."""
    element = _list_element_type(sql_type)
    return element is not None and element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _multi_categorical_top_values(model, table_name, column_name):
    """The most frequent non-NULL elements of a list column, most frequent first, equal counts by value."""
    sql = (
        "SELECT v FROM " + quote_identifier(table_name) + ", unnest(" + quote_identifier(column_name)
        + ") AS u(v) WHERE v IS NOT NULL GROUP BY v ORDER BY COUNT(*) DESC, v LIMIT "
        + str(_MAX_MULTI_CATEGORICAL_VALUES) + ";"
    )
    return [row[0] for row in session_of(model).database.con.execute(sql).fetchall()]


_BOOLEAN_STRING_PAIRS = (("t", "f"), ("true", "false"), ("yes", "no"), ("y", "n"))


def _boolean_true_value_for_string_column(model, table_name, column_name, sql_type):
    """The true spelling of the Boolean pair a VARCHAR column's values fit, or None."""
    if sql_type.upper() != "VARCHAR":
        return None
    q_col = quote_identifier(column_name)
    rows = session_of(model).database.con.execute(
        "SELECT DISTINCT lower(trim(" + q_col + ")) FROM " + quote_identifier(table_name)
        + " WHERE " + q_col + " IS NOT NULL;"
    ).fetchall()
    values = {row[0] for row in rows if row[0] is not None}
    if not values or len(values) > 2:
        return None
    for pair in _BOOLEAN_STRING_PAIRS:
        if values <= set(pair):
            return pair[0]
    return None


def _column_features(model, table_name, sql_alias, col, out_prefix, sql_type, stacklevel):
    """(expression, output name) pairs of one physical column; see `_emit_column_sql`."""
    q_ref = quote_identifier(sql_alias) + "." + quote_identifier(col)
    out_name = out_prefix + col
    if _is_multi_categorical_sql_type(sql_type):
        return [
            ("list_contains(" + q_ref + ", " + _sql_string_literal(value) + ")::INTEGER",
             out_name + "_is_" + str(value))
            for value in _multi_categorical_top_values(model, table_name, col)
        ]
    size = _fixed_numeric_array_size(sql_type)
    if size is not None:
        # One feature per element, named by its position from 0; the database counts from 1.
        return [("CAST(" + q_ref + "[" + str(i + 1) + "] AS DOUBLE)", out_name + "_" + str(i)) for i in range(size)]
    if _is_embedding_sql_type(sql_type):
        warnings.warn(
            "predictive_flatten: column '" + col + "' on '" + table_name + "' is an embedding ("
            + sql_type + ") -- pruned from TabICL's feature set (no dimensionality-reduction support yet).",
            UserWarning,
            stacklevel=stacklevel + 1,
        )
        return []
    return [(q_ref, out_name)]


def _emit_column_sql(model, table_name, sql_alias, col, out_prefix, sql_type):
    """Select items of one physical column: passed through, one 0/1 item per frequent list
    element, or none for an embedding (with a warning attributed to the caller's caller)."""
    pairs = _column_features(model, table_name, sql_alias, col, out_prefix, sql_type, stacklevel=3)
    return [expr + " AS " + quote_identifier(name) for expr, name in pairs]


def _sql_string_literal(value):
    """The text of the value as an SQL string literal."""
    return sql_string_literal(value)


class FlattenError(Exception):
    """A concept's schema cannot be flattened safely into one table."""


# ---------------------------------------------------------------------------
# Schema edges


def _fk_lives_on_declaring_concept(prop):
    return getattr(prop, "fk_on_source", True)


def _is_plain_fk(prop):
    if not getattr(prop, "is_concept_to_concept", False):
        return False
    return not isinstance(prop.mapped_to, JoinTable)


def _has_many_to_many(concept):
    return any(isinstance(prop.mapped_to, JoinTable) for prop in concept.properties.values())


def _targeted_by_many_to_many(model, concept):
    for other in session_of(model).schema.concepts.values():
        if other is concept:
            continue
        for prop in other.properties.values():
            if (isinstance(prop.mapped_to, JoinTable)
                    and getattr(prop, "target_concept_name", None) == concept._concept_name):
                return True
    return False


def _fk_column_name(prop):
    mapping = getattr(prop, "mapped_to", None)
    if mapping is not None:
        return mapping.column_name
    return prop.column_name


def _is_prediction_companion_concept(concept):
    """Companions that store an estimator's own answers (predictions, explanations): never features."""
    return is_written_concept(concept.model, concept)


def _edges_declared_on_root(model, root_concept, fk_on_root):
    """Candidates from the root's own plain foreign keys whose column lives on the root (or not)."""
    candidates = []
    for name, prop in root_concept.properties.items():
        if not _is_plain_fk(prop) or bool(_fk_lives_on_declaring_concept(prop)) != fk_on_root:
            continue
        other = session_of(model).schema.concepts.get(prop.target_concept_name)
        if other is None or _is_prediction_companion_concept(other):
            continue
        candidates.append((other, _fk_column_name(prop), name, prop))
    return candidates


def _edges_declared_elsewhere(model, root_concept, fk_on_declaring):
    """Candidates from other concepts' plain foreign keys to the root."""
    candidates = []
    for concept in session_of(model).schema.concepts.values():
        if concept is root_concept or _is_prediction_companion_concept(concept):
            continue
        for name, prop in concept.properties.items():
            if (_is_plain_fk(prop)
                    and bool(_fk_lives_on_declaring_concept(prop)) == fk_on_declaring
                    and prop.target_concept_name == root_concept._concept_name):
                candidates.append((concept, _fk_column_name(prop), name, prop))
    return candidates


def _parent_edges(model, root_concept):
    """(parent, foreign-key column on the root, via name) of every many-to-one neighbour."""
    return _dedupe_edges(
        _edges_declared_on_root(model, root_concept, True)
        + _edges_declared_elsewhere(model, root_concept, False)
    )


def _child_edges(model, root_concept):
    """(child, foreign-key column on the child, via name) of every one-to-many neighbour."""
    return _dedupe_edges(
        _edges_declared_elsewhere(model, root_concept, True)
        + _edges_declared_on_root(model, root_concept, False)
    )


def _dedupe_edges(edges):
    """Drop repeated declaration objects, then number repeated via names _2, _3, ..."""
    seen_ids = set()
    kept = []
    for concept, fk_column, via, declaration in edges:
        if id(declaration) in seen_ids:
            continue
        seen_ids.add(id(declaration))
        kept.append((concept, fk_column, via))
    used_names = {}
    result = []
    for concept, fk_column, via in kept:
        count = used_names.get(via, 0)
        used_names[via] = count + 1
        result.append((concept, fk_column, via if count == 0 else via + "_" + str(count + 1)))
    return result


# ---------------------------------------------------------------------------
# Child feature selection


def _own_scalar_properties(concept):
    """(name, property) of the concept's own members that are not foreign keys, without the
    columns an estimator wrote (a prediction or an embedding is never a feature)."""
    return [
        (name, prop) for name, prop in concept.properties.items()
        if not getattr(prop, "is_concept_to_concept", False)
        and not is_written_column(concept.model, concept.table_name, getattr(prop, "column_name", None) or name)
    ]


def _numeric_agg_properties(concept):
    pk = get_pk_column(concept)
    return [
        (name, prop) for name, prop in _own_scalar_properties(concept)
        if _is_one_of(getattr(prop, "target_type", None), _NUMERIC_TYPES) and prop.column_name != pk
    ]


def _rate_agg_properties(model, concept):
    """(name, property, true spelling or None) of the Boolean and Boolean-spelled text columns."""
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    result = []
    for name, prop in _own_scalar_properties(concept):
        if prop.column_name == pk:
            continue
        target = getattr(prop, "target_type", None)
        if target is _types.Boolean:
            result.append((name, prop, None))
            continue
        if target is not None and target is not _types.String:
            continue
        spelling = _boolean_true_value_for_string_column(
            model, concept.table_name, prop.column_name, sql_types.get(prop.column_name, "")
        )
        if spelling is not None:
            result.append((name, prop, spelling))
    return result


def _rate_bool_expr_sql(q_col, true_value):
    if true_value is None:
        return "(" + q_col + ")::INTEGER"
    return "(lower(trim(" + q_col + ")) = " + _sql_string_literal(true_value) + ")::INTEGER"


_NEAR_CONSTANT_SHARE_THRESHOLD = 0.995


def _column_variability_and_coverage(model, table_name, col):
    """(near-constant, share of non-NULL rows) of one column."""
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(col)
    row = session_of(model).database.con.execute(
        "SELECT COUNT(*), COUNT(" + q_col + "), COALESCE((SELECT COUNT(*) FROM " + q_table + " WHERE "
        + q_col + " IS NOT NULL GROUP BY " + q_col + " ORDER BY COUNT(*) DESC LIMIT 1), 0), COUNT(DISTINCT "
        + q_col + ") FROM " + q_table + ";"
    ).fetchall()[0]
    total, not_null, top_count, ndistinct = row
    if not total or not not_null:
        return True, 0.0
    coverage = not_null / total
    near_constant = ndistinct <= 1 or top_count / not_null > _NEAR_CONSTANT_SHARE_THRESHOLD
    return near_constant, coverage


def _budgeted_child_agg_properties(model, child_concept, max_columns):
    """(numeric entries, rate entries) of the child, at most `max_columns` source columns together.

    Varying columns are preferred to near-constant ones, then better-covered ones; ties keep
    pool order (numeric before rate). Each list keeps its own order.
    """
    _check_budget_options(max_columns=max_columns)
    numeric = _numeric_agg_properties(child_concept)
    rate = _rate_agg_properties(model, child_concept)
    if max_columns is None or len(numeric) + len(rate) <= max_columns:
        return numeric, rate
    pool = [("numeric", i, entry) for i, entry in enumerate(numeric)]
    pool += [("rate", i, entry) for i, entry in enumerate(rate)]
    scored = []
    for position, (kind, index, entry) in enumerate(pool):
        near_constant, coverage = _column_variability_and_coverage(
            model, child_concept.table_name, entry[1].column_name
        )
        scored.append((position, kind, index, near_constant, coverage))
    survivors = [item for item in scored if not item[3]] or scored
    survivors.sort(key=lambda item: (-item[4], item[0]))
    kept = {(kind, index) for _, kind, index, _, _ in survivors[:max_columns]}
    return (
        [entry for i, entry in enumerate(numeric) if ("numeric", i) in kept],
        [entry for i, entry in enumerate(rate) if ("rate", i) in kept],
    )


def _top_category_shares(model, table_name, column_name, k, min_category_share):
    """The k most frequent values with their shares, or [] unless all k reach the floor.

    Equal counts are ordered by the value, so repeated calls pick the same k values.
    """
    _check_budget_options(categorical_topk=k)
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    result = session_of(model).database.con.execute("SELECT COUNT(" + q_col + ") FROM " + q_table + ";").fetchall()
    total = result[0][0] if result else 0
    if not total:
        return []
    rows = session_of(model).database.con.execute(
        "SELECT " + q_col + ", COUNT(*) FROM " + q_table + " WHERE " + q_col + " IS NOT NULL GROUP BY "
        + q_col + " ORDER BY COUNT(*) DESC, " + q_col + " LIMIT " + str(k) + ";"
    ).fetchall()
    kept = [(value, count / total) for value, count in rows if count / total >= min_category_share]
    if len(kept) < k:
        return []
    return kept


def _categorical_agg_properties(model, concept, categorical_topk, min_category_share):
    """(name, property, [(value, share), ...]) of the text columns whose top values qualify."""
    if categorical_topk is None:
        return []
    _check_budget_options(categorical_topk=categorical_topk)
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    rate_names = {name for name, _, _ in _rate_agg_properties(model, concept)}
    result = []
    for name, prop in _own_scalar_properties(concept):
        if prop.column_name == pk or name in rate_names:
            continue
        target = getattr(prop, "target_type", None)
        if target is not None and target is not _types.String:
            continue
        if sql_types.get(prop.column_name, "").upper() != "VARCHAR":
            continue
        shares = _top_category_shares(
            model, concept.table_name, prop.column_name, categorical_topk, min_category_share
        )
        if shares:
            result.append((name, prop, shares))
    return result


def _category_share_expr_sql(q_col, value):
    return "(" + q_col + " = " + _sql_string_literal(value) + ")::INTEGER"


# ---------------------------------------------------------------------------
# Support checks


def check_flatten_supported(model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None,
                            windows=None):
    """Every reason why the root's neighbourhood cannot be flattened; [] when it can."""
    if max_depth != 1 and max_depth != 2:
        raise NotSupportedError(
            "predictive_flatten only supports max_depth=1 (direct parents + direct children) or "
            "max_depth=2 (also grandchildren, numeric rollup only) today; deeper multi-hop rollups are "
            "future work, not yet implemented."
        )
    if max_depth == 2 and cutoff_col is not None:
        raise NotSupportedError(
            "predictive_flatten does not yet support max_depth=2 together with cutoff_col -- "
            "cutoff-aware grandchild rollup is future work, not yet implemented."
        )
    root = root_concept._concept_name
    reasons = []
    if len(root_concept.identify_by) > 1:
        reasons.append(
            root + " has a composite primary key (" + repr(list(root_concept.identify_by))
            + ") -- flattening only supports a single-column PK."
        )
    if _has_many_to_many(root_concept):
        reasons.append(
            root + " itself has a many-to-many (JoinTable) relationship -- flattening only supports "
            "1:N/N:1 schemas."
        )
    if _targeted_by_many_to_many(model, root_concept):
        reasons.append(
            root + " is the target of a many-to-many (JoinTable) relationship declared on another "
            "concept -- flattening only supports 1:N/N:1 schemas."
        )
    for parent, _, via in _parent_edges(model, root_concept):
        if parent is root_concept:
            reasons.append(root + "." + via + " is a self-referential FK (parent side).")
    for child, _, via in _child_edges(model, root_concept):
        if child is root_concept:
            reasons.append(root + "." + via + " is a self-referential FK (child side).")
        elif _has_many_to_many(child):
            reasons.append(
                child._concept_name + " (a child of " + root + " via " + via + ") has a many-to-many "
                "(JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."
            )
    if max_depth == 2:
        reasons.extend(_grandchild_reasons(model, root_concept))
    if cutoff_col is not None:
        prop = root_concept.properties.get(cutoff_col)
        if prop is None or not _is_datetime_property(prop):
            reasons.append(
                "cutoff_col=" + repr(cutoff_col) + " is not a Date/DateTime property on " + root + "."
            )
        for child, _, via in _child_edges(model, root_concept):
            reason = _child_time_column_reason(child, via, child_time_cols)
            if reason is not None:
                reasons.append(reason)
    if windows:
        if cutoff_col is None:
            reasons.append(
                "windows requires cutoff_col to also be set -- a lookback window is measured from the "
                "cutoff, and has no effect without one."
            )
        for window in windows:
            reason = _window_duration_reason(model, window)
            if reason is not None:
                reasons.append(reason)
    return reasons


def _grandchild_reasons(model, root_concept):
    root = root_concept._concept_name
    reasons = []
    for child, _, via in _child_edges(model, root_concept):
        grandchild_edges = _child_edges(model, child)
        if not grandchild_edges:
            continue
        name = child._concept_name
        if len(child.identify_by) > 1:
            reasons.append(
                name + " (a child of " + root + " via " + via + ") has a composite primary key -- "
                "depth-2 rollup requires a single-column PK on the child."
            )
            continue
        for grandchild, _, gc_via in grandchild_edges:
            if grandchild is child:
                reasons.append(
                    name + "." + gc_via + " is a self-referential FK (grandchild side, via " + root + "."
                    + via + ")."
                )
            elif grandchild is root_concept:
                reasons.append(
                    name + "." + gc_via + " (a grandchild edge of " + root + " via " + via
                    + ") points back to " + root + " itself -- a depth-2 rollup cycle back to root is "
                    "not supported."
                )
            elif _has_many_to_many(grandchild):
                reasons.append(
                    grandchild._concept_name + " (a grandchild of " + root + " via " + via + "."
                    + gc_via + ") has a many-to-many (JoinTable) relationship -- flattening only "
                    "supports 1:N/N:1 schemas."
                )
    return reasons


def _window_duration_reason(model, window):
    """None when the window text is a positive duration, else the reason.

    The text is bound, and read with TRY_CAST (the parser of an INTERVAL literal), so a bad
    window fails no statement: a failed statement would abort the caller's open transaction.
    """
    try:
        parsed, positive = session_of(model).database.con.execute(
            "SELECT TRY_CAST(? AS INTERVAL) IS NOT NULL, TRY_CAST(? AS INTERVAL) > INTERVAL '0 seconds';",
            [str(window), str(window)],
        ).fetchall()[0]
    except Exception:
        parsed, positive = False, None
    if not parsed:
        return "windows entry " + repr(window) + " could not be parsed as a duration (e.g. '30 days')."
    if not positive:
        return (
            "windows entry " + repr(window) + " must be a positive duration (e.g. '30 days') -- zero or "
            "negative durations are not supported."
        )
    return None


def _time_override(child_concept, child_time_cols):
    return (child_time_cols or {}).get(child_concept._concept_name)


def _datetime_property_names(child_concept):
    return [name for name, prop in _own_scalar_properties(child_concept) if _is_datetime_property(prop)]


def _child_time_column_reason(child_concept, via_name, child_time_cols):
    """None when the child's event-time column resolves unambiguously, else the reason."""
    name = child_concept._concept_name
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        prop = child_concept.properties.get(override)
        if prop is not None and _is_datetime_property(prop):
            return None
        return (
            "child_time_cols override " + repr(override) + " for " + name
            + " is not a Date/DateTime property on that concept."
        )
    candidates = _datetime_property_names(child_concept)
    if len(candidates) == 1:
        return None
    if not candidates:
        return (
            name + " (a child via " + via_name + ") has no Date/DateTime column for cutoff-aware rollup "
            "-- pass child_time_cols={...} to name one, or omit cutoff_col."
        )
    return (
        name + " (a child via " + via_name + ") has " + str(len(candidates)) + " Date/DateTime columns "
        + repr(candidates) + " -- ambiguous for cutoff-aware rollup; pass child_time_cols={" + repr(name)
        + ": '<name>'} to disambiguate."
    )


def _resolve_child_time_column(child_concept, child_time_cols):
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        return child_concept.properties[override].column_name
    for _, prop in _own_scalar_properties(child_concept):
        if _is_datetime_property(prop):
            return prop.column_name
    return None


# ---------------------------------------------------------------------------
# Cutoff-aware cumulative rollups


def _cumulative_column_names(prefix, numeric_props, rate_props=None, categorical_props=None):
    """Names of the cumulative subquery's columns by role, unique ignoring case.

    Every rate and categorical column also carries its running count of non-NULL values
    ("_navg", as a numeric column does), the denominator of its rates and shares.
    """
    entries = [("join_key", "join_key"), ("time", "__cutoff_time"), ("count", prefix + "_count")]
    for i, (_, prop) in enumerate(numeric_props):
        for stat, _ in _RUNNING_STATS:
            entries.append((("numeric", i, stat), prefix + "_" + prop.column_name + "_" + stat))
    for i, (_, prop, _) in enumerate(rate_props or ()):
        entries.append((("rate", i), prefix + "_" + prop.column_name + "_rate_sum"))
        entries.append((("rate_n", i), prefix + "_" + prop.column_name + "_navg"))
    for i, (_, prop, shares) in enumerate(categorical_props or ()):
        for j, (value, _) in enumerate(shares):
            entries.append((("share", i, j), prefix + "_" + prop.column_name + "_share_" + str(value) + "_sum"))
        if shares:
            entries.append((("share_n", i), prefix + "_" + prop.column_name + "_navg"))
    return _name_plan(entries)


def _child_cumulative_sql(model, child_concept, fk_column_name, time_column_name, prefix, numeric_props,
                          rate_props=None, categorical_props=None):
    """One row per child event with running counts, sums, minima and maxima of its key up to its time."""
    names = _cumulative_column_names(prefix, numeric_props, rate_props, categorical_props)
    q_fk = quote_identifier(fk_column_name)
    q_time = quote_identifier(time_column_name)
    window = "(PARTITION BY " + q_fk + " ORDER BY " + q_time + ")"

    def running(func, arg, key):
        return func + "(" + arg + ") OVER " + window + " AS " + quote_identifier(names[key])

    items = [q_fk + ' AS "join_key"', q_time + ' AS "__cutoff_time"', running("COUNT", "*", "count")]
    for i, (_, prop) in enumerate(numeric_props):
        q_col = quote_identifier(prop.column_name)
        items += [running(func, q_col, ("numeric", i, stat)) for stat, func in _RUNNING_STATS]
    for i, (_, prop, true_value) in enumerate(rate_props or ()):
        q_col = quote_identifier(prop.column_name)
        items.append(running("SUM", _rate_bool_expr_sql(q_col, true_value), ("rate", i)))
        items.append(running("COUNT", q_col, ("rate_n", i)))
    for i, (_, prop, shares) in enumerate(categorical_props or ()):
        q_col = quote_identifier(prop.column_name)
        for j, (value, _) in enumerate(shares):
            items.append(running("SUM", _category_share_expr_sql(q_col, value), ("share", i, j)))
        if shares:
            items.append(running("COUNT", q_col, ("share_n", i)))
    return "SELECT " + ", ".join(items) + " FROM " + quote_identifier(child_concept.table_name)


def _asof_rollup_join_sql(q_root_alias, q_root_join_col, root_time_expr_sql, cum_sql, q_agg_alias):
    return (
        "ASOF LEFT JOIN (" + cum_sql + ") AS " + q_agg_alias + " ON " + q_root_alias + "." + q_root_join_col
        + " = " + q_agg_alias + '."join_key" AND ' + root_time_expr_sql + " >= " + q_agg_alias
        + '."__cutoff_time"'
    )


def _window_label(window):
    """The letters and digits of a window text, for use inside identifiers."""
    return "".join(ch for ch in str(window) if ch.isalnum())


# ---------------------------------------------------------------------------
# Grouped child rollups


def _rollup_column_names(prefix, numeric_props, rate_props, categorical_props, grandchild_meta=()):
    """Names of a grouped child rollup's columns by role, unique ignoring case."""
    entries = [("join_key", "join_key"), ("count", prefix + "_count")]
    for i, (_, prop) in enumerate(numeric_props):
        for stat in _FLAT_STATS:
            entries.append((("numeric", i, stat), prefix + "_" + prop.column_name + "_" + stat))
    for i, (_, prop, _) in enumerate(rate_props):
        entries.append((("rate", i), prefix + "_" + prop.column_name + "_rate"))
    for i, (_, prop, shares) in enumerate(categorical_props):
        for j, (value, _) in enumerate(shares):
            entries.append((("share", i, j), prefix + "_" + prop.column_name + "_share_" + str(value)))
    for g, (gc_via, _, _, gc_numeric) in enumerate(grandchild_meta):
        gc_prefix = prefix + "_" + gc_via
        entries.append((("gc_count", g), gc_prefix + "_count"))
        for i, (_, prop) in enumerate(gc_numeric):
            for stat, _ in _GRANDCHILD_COMBINERS:
                entries.append((("gc", g, i, stat), gc_prefix + "_" + prop.column_name + "_" + stat))
    return _name_plan(entries)


def _grandchild_column_names(gc_prefix, numeric_props):
    entries = [("join_key", "join_key"), ("count", gc_prefix + "_count")]
    for i, (_, prop) in enumerate(numeric_props):
        for stat, _ in _GRANDCHILD_COMBINERS:
            entries.append((("numeric", i, stat), gc_prefix + "_" + prop.column_name + "_" + stat))
    return _name_plan(entries)


def _grouped_rollup_sql(child_concept, fk_column_name, prefix, numeric, rate, categorical,
                        grandchild_meta=()):
    """The grouped rollup of a child from already chosen lists; with grandchild entries it joins
    each grandchild's rollup to the child rows before grouping by the child's foreign key."""
    names = _rollup_column_names(prefix, numeric, rate, categorical, grandchild_meta)
    q_fk = quote_identifier(fk_column_name)
    qualifier = "__depth2_child." if grandchild_meta else ""
    from_clause = quote_identifier(child_concept.table_name)
    combined = []
    if grandchild_meta:
        q_child_pk = quote_identifier(get_pk_column(child_concept))
        from_clause += " AS __depth2_child"
        for g, (gc_via, gc_fk, grandchild, gc_numeric) in enumerate(grandchild_meta):
            gc_prefix = prefix + "_" + gc_via
            gc_names = _grandchild_column_names(gc_prefix, gc_numeric)
            q_alias = quote_identifier("__depth2_gc_" + str(g))
            from_clause += (
                " LEFT JOIN (" + _grandchild_numeric_aggregate_sql(None, grandchild, gc_fk, gc_prefix, gc_numeric)
                + ") AS " + q_alias + " ON __depth2_child." + q_child_pk + " = " + q_alias + '."join_key"'
            )
            sources = [(q_alias + "." + quote_identifier(gc_names["count"]), "SUM", ("gc_count", g))]
            for i in range(len(gc_numeric)):
                for stat, func in _GRANDCHILD_COMBINERS:
                    sources.append((q_alias + "." + quote_identifier(gc_names[("numeric", i, stat)]), func,
                                    ("gc", g, i, stat)))
            for source, func, key in sources:
                arg = "COALESCE(" + source + ", 0)" if func == "SUM" else source
                combined.append(func + "(" + arg + ") AS " + quote_identifier(names[key]))
    items = [qualifier + q_fk + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(names["count"])]
    for i, (_, prop) in enumerate(numeric):
        q_col = qualifier + quote_identifier(prop.column_name)
        items += [stat.upper() + "(" + q_col + ") AS " + quote_identifier(names[("numeric", i, stat)])
                  for stat in _FLAT_STATS]
    for i, (_, prop, true_value) in enumerate(rate):
        q_col = qualifier + quote_identifier(prop.column_name)
        items.append("AVG(" + _rate_bool_expr_sql(q_col, true_value) + ") AS "
                     + quote_identifier(names[("rate", i)]))
    for i, (_, prop, shares) in enumerate(categorical):
        q_col = qualifier + quote_identifier(prop.column_name)
        for j, (value, _) in enumerate(shares):
            items.append("AVG(" + _category_share_expr_sql(q_col, value) + ") AS "
                         + quote_identifier(names[("share", i, j)]))
    items += combined
    return "SELECT " + ", ".join(items) + " FROM " + from_clause + " GROUP BY " + qualifier + q_fk


def _child_aggregate_sql(model, child_concept, fk_column_name, prefix, max_columns=None,
                         categorical_topk=None, min_category_share=0.01):
    """One row per foreign-key value of the child: count, numeric statistics, rates and shares."""
    numeric, rate = _budgeted_child_agg_properties(model, child_concept, max_columns)
    categorical = _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share)
    return _grouped_rollup_sql(child_concept, fk_column_name, prefix, numeric, rate, categorical)


def _grandchild_rollup_metadata(model, child_concept, max_columns=None):
    """(via name, foreign-key column, grandchild, budgeted numeric entries) per grandchild edge."""
    return [
        (gc_via, gc_fk, grandchild, _budgeted_child_agg_properties(model, grandchild, max_columns)[0])
        for grandchild, gc_fk, gc_via in _child_edges(model, child_concept)
    ]


def _child_aggregate_sql_with_grandchildren(model, child_concept, fk_column_name, prefix, grandchild_meta,
                                            max_columns=None, categorical_topk=None, min_category_share=0.01):
    """The child's rollup with each grandchild's count, extremes, sums and non-NULL counts combined in."""
    numeric, rate = _budgeted_child_agg_properties(model, child_concept, max_columns)
    categorical = _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share)
    return _grouped_rollup_sql(child_concept, fk_column_name, prefix, numeric, rate, categorical,
                               grandchild_meta)


def _grandchild_numeric_aggregate_sql(model, grandchild_concept, fk_column_name, prefix, numeric_props):
    """One row per child key: count, and min, max, sum and non-NULL count of each numeric column."""
    names = _grandchild_column_names(prefix, numeric_props)
    q_fk = quote_identifier(fk_column_name)
    items = [q_fk + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(names["count"])]
    for i, (_, prop) in enumerate(numeric_props):
        q_col = quote_identifier(prop.column_name)
        for stat, _ in _GRANDCHILD_COMBINERS:
            func = "COUNT" if stat == "navg" else stat.upper()
            items.append(func + "(" + q_col + ") AS " + quote_identifier(names[("numeric", i, stat)]))
    return ("SELECT " + ", ".join(items) + " FROM " + quote_identifier(grandchild_concept.table_name)
            + " GROUP BY " + q_fk)


# ---------------------------------------------------------------------------
# Assembly


def _own_column_items(model, concept, alias, out_prefix):
    """(expression, name) pairs of a root's or parent's own columns, its key left out."""
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    q_alias = quote_identifier(alias)
    items = []
    for _, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk:
            continue
        if _is_datetime_property(prop):
            items += [
                ("EXTRACT(" + part + " FROM " + q_alias + "." + quote_identifier(col) + ")",
                 out_prefix + col + "_" + part)
                for part in _DATE_PARTS
            ]
        else:
            # Attributed to the caller of build_flatten_sql, as by _emit_column_sql.
            items += _column_features(model, concept.table_name, alias, col, out_prefix,
                                      sql_types.get(col, ""), stacklevel=3)
    return items


def own_column_feature_names(model, concept, column_name):
    """The names of the features the flatten makes of one of the concept's own columns when the
    concept is the root; the column's own name for a column that is no property."""
    for _, prop in _own_scalar_properties(concept):
        if prop.column_name != column_name:
            continue
        if _is_datetime_property(prop):
            return [column_name + "_" + part for part in _DATE_PARTS]
        sql_type = _column_sql_types(model, concept.table_name).get(column_name, "")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [name for _, name in _column_features(model, concept.table_name, "root", column_name, "",
                                                         sql_type, stacklevel=1)]
    return [column_name]


def _flat_child_items(q_agg, names, prefix, numeric, rate, categorical, grandchild_meta):
    """(expression, name) pairs the statement reads from a grouped child rollup."""
    def column(key):
        return q_agg + "." + quote_identifier(names[key])

    items = [("COALESCE(" + column("count") + ", 0)", names["count"])]
    for i in range(len(numeric)):
        items += [(column(("numeric", i, stat)), names[("numeric", i, stat)]) for stat in _FLAT_STATS]
    items += [(column(("rate", i)), names[("rate", i)]) for i in range(len(rate))]
    for i, (_, _, shares) in enumerate(categorical):
        items += [(column(("share", i, j)), names[("share", i, j)]) for j in range(len(shares))]
    for g, (gc_via, _, _, gc_numeric) in enumerate(grandchild_meta):
        items.append(("COALESCE(" + column(("gc_count", g)) + ", 0)", names[("gc_count", g)]))
        for i, (_, prop) in enumerate(gc_numeric):
            items += [(column(("gc", g, i, stat)), names[("gc", g, i, stat)]) for stat in ("min", "max", "sum")]
            # The mean over all grandchild values: combined sum over combined non-NULL count.
            items.append((_ratio(column(("gc", g, i, "sum")), column(("gc", g, i, "navg"))),
                          prefix + "_" + gc_via + "_" + prop.column_name + "_avg"))
    return items


def _ratio(numerator, denominator):
    return "CASE WHEN " + denominator + " > 0 THEN " + numerator + " / " + denominator + " ELSE NULL END"


def _cutoff_child_items(names, q_all, window_aliases, prefix, numeric, rate, categorical):
    """(expression, name) pairs of a child's as-of statistics: all time, then per window.

    Means, rates and shares divide by the non-NULL count of their column, as the grouped
    rollup's AVG does, so both modes give the same value for the same events.
    """
    def at(q_alias, key):
        return q_alias + "." + quote_identifier(names[key])

    items = [("COALESCE(" + at(q_all, "count") + ", 0)", prefix + "_count")]
    for i, (_, prop) in enumerate(numeric):
        base = prefix + "_" + prop.column_name + "_"
        items += [(at(q_all, ("numeric", i, stat)), base + stat) for stat in ("sum", "min", "max")]
        items.append((_ratio(at(q_all, ("numeric", i, "sum")), at(q_all, ("numeric", i, "navg"))), base + "avg"))
    for i, (_, prop, _) in enumerate(rate):
        items.append((_ratio(at(q_all, ("rate", i)), at(q_all, ("rate_n", i))),
                      prefix + "_" + prop.column_name + "_rate"))
    for i, (_, prop, shares) in enumerate(categorical):
        for j, (value, _) in enumerate(shares):
            items.append((_ratio(at(q_all, ("share", i, j)), at(q_all, ("share_n", i))),
                          prefix + "_" + prop.column_name + "_share_" + str(value)))
    for q_before, label in window_aliases:
        def diff(key):
            return "(COALESCE(" + at(q_all, key) + ", 0) - COALESCE(" + at(q_before, key) + ", 0))"

        last = "_last_" + label
        items.append((diff("count"), prefix + "_count" + last))
        for i, (_, prop) in enumerate(numeric):
            base = prefix + "_" + prop.column_name + "_"
            items.append((diff(("numeric", i, "sum")), base + "sum" + last))
            items.append((_ratio(diff(("numeric", i, "sum")), diff(("numeric", i, "navg"))), base + "avg" + last))
        for i, (_, prop, _) in enumerate(rate):
            items.append((_ratio(diff(("rate", i)), diff(("rate_n", i))),
                          prefix + "_" + prop.column_name + "_rate" + last))
        for i, (_, prop, shares) in enumerate(categorical):
            for j, (value, _) in enumerate(shares):
                items.append((_ratio(diff(("share", i, j)), diff(("share_n", i))),
                              prefix + "_" + prop.column_name + "_share_" + str(value) + last))
    return items


def build_flatten_sql(model, root_concept, max_depth=1, max_columns=None, categorical_topk=None,
                      min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None,
                      exclude_concepts=()):
    """The flatten statement of the root: one row per root row, one column per feature; the parents
    and children named in `exclude_concepts` are left out (a concept that holds the labels)."""
    _check_budget_options(max_columns, categorical_topk)
    reasons = check_flatten_supported(
        model, root_concept, max_depth=max_depth, cutoff_col=cutoff_col, child_time_cols=child_time_cols,
        windows=windows,
    )
    if reasons:
        raise FlattenError("; ".join(reasons))

    excluded = set(exclude_concepts)
    parents = [edge for edge in _parent_edges(model, root_concept) if edge[0]._concept_name not in excluded]
    children = [edge for edge in _child_edges(model, root_concept) if edge[0]._concept_name not in excluded]
    windows = list(windows or ()) if cutoff_col is not None else []
    labels = [_window_label(window) for window in windows]
    alias_entries = [("root", "root")]
    alias_entries += [(("parent", p), "parent_" + via) for p, (_, _, via) in enumerate(parents)]
    for c, (_, _, via) in enumerate(children):
        alias_entries.append((("child", c), "agg_" + via))
        alias_entries += [(("window", c, w), "agg_" + via + "_before_" + label) for w, label in enumerate(labels)]
    aliases = _name_plan(alias_entries)

    root_pk = get_pk_column(root_concept)
    q_root = quote_identifier(aliases["root"])
    q_root_pk = quote_identifier(root_pk)
    items = [(q_root + "." + q_root_pk, root_pk)]
    joins = []
    items += _own_column_items(model, root_concept, aliases["root"], "")

    for p, (parent, fk_column, via) in enumerate(parents):
        alias = aliases[("parent", p)]
        q_alias = quote_identifier(alias)
        joins.append(
            "LEFT JOIN " + quote_identifier(parent.table_name) + " AS " + q_alias + " ON " + q_root + "."
            + quote_identifier(fk_column) + " = " + q_alias + "." + quote_identifier(get_pk_column(parent))
        )
        items += _own_column_items(model, parent, alias, via + "_")

    q_cutoff = None
    if cutoff_col is not None:
        q_cutoff = quote_identifier(root_concept.properties[cutoff_col].column_name)

    for c, (child, fk_column, via) in enumerate(children):
        prefix = str(via)
        numeric, rate = _budgeted_child_agg_properties(model, child, max_columns)
        categorical = _categorical_agg_properties(model, child, categorical_topk, min_category_share)
        q_agg = quote_identifier(aliases[("child", c)])
        if q_cutoff is not None:
            time_column = _resolve_child_time_column(child, child_time_cols)
            cum_sql = _child_cumulative_sql(model, child, fk_column, time_column, prefix, numeric,
                                            rate_props=rate, categorical_props=categorical)
            names = _cumulative_column_names(prefix, numeric, rate, categorical)
            joins.append(_asof_rollup_join_sql(q_root, q_root_pk, q_root + "." + q_cutoff, cum_sql, q_agg))
            window_aliases = []
            for w, window in enumerate(windows):
                q_before = quote_identifier(aliases[("window", c, w)])
                boundary = "(" + q_root + "." + q_cutoff + " - INTERVAL " + _sql_string_literal(window) + ")"
                joins.append(_asof_rollup_join_sql(q_root, q_root_pk, boundary, cum_sql, q_before))
                window_aliases.append((q_before, labels[w]))
            items += _cutoff_child_items(names, q_agg, window_aliases, prefix, numeric, rate, categorical)
            continue
        grandchild_meta = _grandchild_rollup_metadata(model, child, max_columns) if max_depth == 2 else []
        sub_sql = _grouped_rollup_sql(child, fk_column, prefix, numeric, rate, categorical, grandchild_meta)
        names = _rollup_column_names(prefix, numeric, rate, categorical, grandchild_meta)
        joins.append("LEFT JOIN (" + sub_sql + ") AS " + q_agg + " ON " + q_root + "." + q_root_pk + " = "
                     + q_agg + '."join_key"')
        items += _flat_child_items(q_agg, names, prefix, numeric, rate, categorical, grandchild_meta)

    return (
        "SELECT " + ",\n       ".join(_render_items(items)) + "\nFROM "
        + quote_identifier(root_concept.table_name) + " AS " + q_root + "\n" + "\n".join(joins)
    )


def create_flatten_view(model, root_concept, view_name, max_depth=1, max_columns=None, categorical_topk=None,
                        min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None,
                        exclude_concepts=()):
    """Create or replace the view `view_name` over the flatten statement; returns the name."""
    sql = build_flatten_sql(
        model, root_concept, max_depth=max_depth, max_columns=max_columns, categorical_topk=categorical_topk,
        min_category_share=min_category_share, cutoff_col=cutoff_col, child_time_cols=child_time_cols,
        windows=windows, exclude_concepts=exclude_concepts,
    )
    session_of(model).database.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS " + sql + ";")
    return view_name
