"""The compile road: a `Query` or `UnionQuery` to DuckDB SQL text through the engine.

Around the engine's `vesk_compile_ast` it keeps the model's plan cache, runs
the compile road's pre-passes on a working copy, brings the engine's catalog
up to date, probes for a contradiction, refuses to cache a plan that rested
on a merely asserted foreign key, and repairs the returned text.
"""

import re

from ..dsl.expression import AliasedExpression
from ..dsl.nodes import any_operand, node_classes, reachable
from ..dsl.upper_kinds import DataFrameKind, ModelKind, SetOperationKind
from ..sql.execution import first_row
from ..sql.session import catalog_epoch
from ..sql.model_session import connection_of, session_of
from .alias_canon import stable_reference_aliases
from ..dsl.parameter import Parameter
from ..dsl.node_utils import is_aggregate_or_window_shaped
from ..dsl.ast_clone import clone_query
from ..sql.refusals import QueryShapeError

__all__ = ["compile_query", "find_in_query", "query_holds_parameter"]

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")

# The flags a compile leaves on the query and the plan cache keeps, in order.
QUERY_FLAGS = ("is_contradiction", "_graph_ctes", "is_unsolvable")
_PARAMETER_MARKER = "__VESK_PARAM_"

# Objects a search of a query tree never enters, and fields it never follows:
# the model, declarations and data sources are not part of a query's tree.
_SEARCH_STOP_KINDS = frozenset(
    {"CallableDict", "Concept", "ForeignKey", "Property", "Relationship", "RpqQuery", "Type", "JoinTable"}
)
_SEARCH_STOP_BASES = (DataFrameKind, ModelKind)
_SEARCH_SKIP_ATTRS = frozenset(
    {"_model", "con", "concept", "model", "pattern", "prop_obj", "properties", "ref_obj", "rel",
     "type_obj", "_graph_ctes", "_traversed_targets"}
)


def find_in_query(root, predicate, seen=None):
    """The first object of the query tree under `root` for which `predicate` holds, else None.

    The search follows every field of the library's own nodes (aggregate
    filters and groupings, sort keys, collections, tuples, nested queries)
    and every element of lists, tuples, sets and mapping values; it never
    enters the model, declarations or data sources, and visits each object once.
    `seen`: the numbers of the objects searched through already (by earlier searches with the same
    predicate that found nothing), whose fields are not followed again; the set grows.
    """
    for obj in reachable(root, _SEARCH_STOP_KINDS, _SEARCH_SKIP_ATTRS, seen=seen, stop_bases=_SEARCH_STOP_BASES):
        if predicate(obj):
            return obj
    return None


def _is_parameter(obj):
    return isinstance(obj, Parameter)


def query_holds_parameter(query, seen=None):
    """Whether any filter or projection of the query holds a `Parameter`, at any depth.

    One search per filter and projection, sharing what they searched: a navigation shared by
    many projections is followed once. Sharing is exact because a search that found nothing
    went through every object it reached.
    """
    if seen is None:
        seen = set()
    for node in list(getattr(query, "filters", None) or []) + list(
        getattr(query, "projections", None) or []
    ):
        if find_in_query(node, _is_parameter, seen) is not None:
            return True
    for member in getattr(query, "queries", None) or []:
        if query_holds_parameter(member, seen):
            return True
    return False


def _reject_marker_literals(query):
    """Refuse a text value that carries the parameter placeholder.

    Placeholders become bound parameters in the compiled SQL; a user value
    spelled like one would otherwise be bound to another parameter's value.
    """
    found = find_in_query(
        query, lambda obj: isinstance(obj, str) and _PARAMETER_MARKER in obj
    )
    if found is not None:
        raise QueryShapeError(
            "vesk: the text value " + repr(found) + " contains " + repr(_PARAMETER_MARKER)
            + ", which this library reserves for query parameters -- use Parameter(name) "
            "for a value bound when the query runs, or choose another literal."
        )


def _contains_aggregate_or_window(node):
    """Whether an aggregate or a window/ranking node stands anywhere along the operands
    of `node`."""
    return any_operand(node, is_aggregate_or_window_shaped)


# Name of an unaliased projection's result column (the serializer's naming).
_UNNAMED_COLUMN = "val"


def _detect_rank_and_top(query):
    """(rank projections as (rank, name) pairs, top filters), in query order."""
    c = node_classes()
    rank_projs = []
    for projection in getattr(query, "projections", None) or []:
        inner = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(inner, c.RankExpression):
            if isinstance(projection, AliasedExpression):
                name = projection.alias_name
            else:
                name = _UNNAMED_COLUMN
            rank_projs.append((inner, name))
    top_filters = [
        f for f in getattr(query, "filters", None) or [] if isinstance(f, c.TopExpression)
    ]
    return rank_projs, top_filters


def _keys_group_the_query(query):
    """Whether the query's sort keys came from an ungrouped top-K filter.

    Its aggregate-bearing keys group the query as the run road groups it (the
    table-name road projects them too). The keys of a ranking projection or of
    a top-K per group are the library's post-processing's alone: the query is
    compiled without them on the run road, so projected they would group it
    differently.
    """

    ranks, tops = _detect_rank_and_top(query)
    return not ranks and bool(tops) and not getattr(tops[-1], "grouping", None)


def _strip_postprocess_only_columns(query):
    """Drop the sort/group-key projections that only the library's post-processing reads.

    A key of an ungrouped top-K filter that holds an aggregate or a window
    stays projected: it is what makes the query grouped (the serializer does
    not look for aggregates inside a top-K node). Returns the names of the keys
    kept, in the first member's order for a set operation, which the SQL text
    then drops from its result.
    """
    if isinstance(query, SetOperationKind):
        names = [_strip_postprocess_only_columns(member) for member in query.queries]
        return names[0] if names else []
    grouping = _keys_group_the_query(query)
    kept = []
    kept_keys = []
    for projection in query.projections:
        if isinstance(projection, AliasedExpression) and _POSTPROCESS_ONLY_ALIAS_RE.match(
            projection.alias_name or ""
        ):
            if not (grouping and _contains_aggregate_or_window(projection.expr)):
                continue
            kept_keys.append(projection.alias_name)
        kept.append(projection)
    query.projections = kept
    return kept_keys


def _without_columns(sql, names):
    """The statement's rows without the named columns, in the statement's own order.

    DuckDB keeps the order of a subquery's rows through a projection over it,
    so an ORDER BY inside still orders the result.
    """
    if not names:
        return sql
    from ..sql.quoting import quote_identifier

    excluded = ", ".join(quote_identifier(name) for name in dict.fromkeys(names))
    return "SELECT * EXCLUDE (" + excluded + ") FROM (" + sql + ")"


def _asserted_key_compile_count(model):
    """Compiles on the model's connection that rested on an assumed foreign key, or None."""
    try:
        row = first_row(session_of(model).database.con.execute("SELECT vesk_asserted_key_compile_count()"))
        if row is None or row[0] is None:
            return None
        return int(row[0])
    except Exception:
        return None


def _report_unseen_writes(model):
    """Statements the library did not see may have written (a connection closed since): the engine
    hears of them before it confirms a foreign key for this compile."""
    if getattr(connection_of(model), "__dict__", {}).get("_engine_database") is not None:
        session_of(model).requirements.checker.report_unseen_writes(model)


def _model_of(query):
    queries = getattr(query, "queries", None)
    if queries:
        return queries[0].model
    return query.model


def _schema_clean(model):
    if session_of(model).schema.dirty:
        return False
    return session_of(model).schema.synced_epoch == catalog_epoch(model)


# ---------------------------------------------------------------------------
# The plan bracket: what both compiling roads do around their compile.
#
# `compile_query` below and the table-name road of `Query` (query/query.py)
# share one plan-cache entry per key: each writes its own statement field
# ("compiled_sql", "sql") and the query flags. Opening: canonical traversal
# names, the cache, the schema test, the key and the lookup. Closing: the
# contradiction probe, the asserted-key verdict, and the entry stored or
# dropped.


def open_plan_bracket(query, model, field, key_tag=None, known_key=None):
    """(key, statement): the plan-cache key of `query`, and its stored `field` on a hit, else None.

    Traversal variables get their canonical names first (in place). A model
    whose schema is not clean has its whole cache emptied and never hits. A
    hit copies the stored query flags onto `query`. `key_tag` makes a key of
    its own kind, never equal to a plain key. `known_key` is the key of an
    unchanged query that its memo already vouched for, or the structural key
    of a query built anew that the plan cache already knows.
    """
    from .alias_canon import memoized_plan_cache_key, structural_plan_cache_key
    from .ast_serializer_query import serialize_query
    from .plan_cache import new_plan_cache
    from .traversal_canon import canonicalize_traversal_vars

    compiling = session_of(model).compiling
    if compiling.plan_cache is None:
        compiling.plan_cache = new_plan_cache()
    key = known_key
    structural = False
    if key is None:
        # A query with a traversal has no structural key: its key makes the
        # traversal names canonical (in place), before the schema test.
        key = structural_plan_cache_key(query)
        structural = key is not None
    if key is None:
        key = memoized_plan_cache_key(query, serialize_query, canonicalize_traversal_vars)
    if key_tag is not None:
        key = (key_tag, key)
    entry = plan_cache_hit(query, model, field, key)
    if entry is not None:
        return key, entry[field]
    if structural:
        # A miss: the query as written meets the serializer's refusals, as a
        # key serialized from it would (an entry is only stored for a query
        # that met them, and its structural key stands for that query alone).
        serialize_query(query)
    return key, None


def plan_cache_hit(query, model, field, key):
    """The plan-cache entry under `key` when it holds `field`, its query flags copied onto `query`;
    None on a miss. A model whose schema is not clean has its whole cache emptied and never hits."""
    cache = session_of(model).compiling.plan_cache
    if not _schema_clean(model):
        cache.clear()
        return None
    entry = cache.get(key)
    if entry is None or field not in entry:
        return None
    copy_query_flags(entry, query)
    return entry


def copy_query_flags(source, query):
    """Give `query` each of the query flags that the mapping `source` holds, in order."""
    for flag in QUERY_FLAGS:
        if flag in source:
            setattr(query, flag, source[flag])


def query_flags(query, defaults=None):
    """The query flags `query` carries, in order; with `defaults`, every flag (absent ones defaulted)."""
    fields = query.__dict__
    if defaults is None:
        return {flag: fields[flag] for flag in QUERY_FLAGS if flag in fields}
    return {flag: fields[flag] if flag in fields else defaults[flag]() for flag in QUERY_FLAGS}


def last_compile_was_contradiction(con):
    """Whether the engine's last compile on `con` proved the query's filters contradictory."""
    row = first_row(con.execute("SELECT vesk_last_compile_was_contradiction()"))
    return row is not None and bool(row[0])


def last_compile_outcome(con):
    """(whether the engine's last compile on `con` proved the query's filters contradictory, the
    names the engine gives for the identities its SQL rests on: see `rested_identities`), read in
    one statement."""
    row = first_row(con.execute(
        "SELECT vesk_last_compile_was_contradiction(), vesk_last_compile_checked_identities()"
    ))
    if row is None:
        return False, frozenset()
    return bool(row[0]), frozenset(row[1] or ())


# The engine names a concept whose primary key a compile rested on after this character; the
# others are concepts whose identity the library checks.
PRIMARY_KEY_MARK = "\x01"


def rested_identities(model, names):
    """The names of the concepts whose identity a compile rested on, from the engine's `names`.

    A plan rests on an identity where it joins through it or counts its rows as entities, whether
    the catalog knew the identity as a primary key or as one the library checks. A primary key was
    read when the catalog was registered, and the table may have lost it since (replaced by a
    table without it, shadowed by a temporary table): the concepts whose key the compile rested
    on are noted on the session (`requirements.registered_keys_rested_on`), and a check that finds such a key
    gone sends the next query into a full resynchronisation (`note_lost_primary_key`).
    """
    keyed = [name[1:] for name in names if name.startswith(PRIMARY_KEY_MARK)]
    if not keyed:
        return frozenset(names)
    session_of(model).requirements.registered_keys_rested_on.update(keyed)
    return frozenset(name[1:] if name.startswith(PRIMARY_KEY_MARK) else name for name in names)


def rested_on_asserted_key(count_before, count_after):
    """Whether a compile between the two asserted-key counts rested on an assumed foreign key.

    A count that could not be read counts as yes: such a plan depends on the
    data as well as on the query, while the cache is keyed on the query alone.
    """
    return count_before is None or count_after is None or count_before != count_after


def _inside_transaction(con):
    """Whether `con` is inside a transaction it began: its transaction number then stays put.

    Unknown counts as inside.
    """
    try:
        marks = getattr(con, "transaction_marks", None)
        if marks is not None:
            first, second = marks()
        else:
            first = first_row(con.execute("SELECT txid_current()"))[0]
            second = first_row(con.execute("SELECT txid_current()"))[0]
    except Exception:
        return True
    return first == second


def close_plan_bracket(model, key, field, statement, flags, rested):
    """Store `statement` under `field` of the key's entry with `flags`, or drop the entry.

    The entry already under the key is kept and filled, so the other road's
    field survives. A plan that rested on an asserted key drops the whole
    entry (whichever road wrote it) and stores nothing; returns None then,
    else the stored entry.
    """
    cache = session_of(model).compiling.plan_cache
    if rested:
        cache.pop(key, None)
        return None
    entry = cache.setdefault(key, {})
    entry[field] = statement
    entry.update(flags)
    # Stored again: the cache charges an entry at its filled size.
    cache[key] = entry
    return entry


def compile_query(query, for_sql_text=False):
    """Compile a `Query` or `UnionQuery` to DuckDB SQL text; parameters stay `$name`."""
    return compile_query_resting(query, for_sql_text)[0]


def compile_query_resting(query, for_sql_text=False):
    """(`compile_query`'s text, the names of the concepts whose identity it rests on, or None
    where they are not known: then it may rest on any)."""
    from .prepass_roads import run_prepasses
    from .ast_serializer_query import serialize_query
    from ..sql.session import _catalog_lock, _connection_lock
    from .catalog_sync import sync_catalog_to_cpp
    from .sql_postprocess import postprocess_sql

    model = _model_of(query)
    key, compiled = open_plan_bracket(
        query, model, "compiled_sql", "for_sql_text" if for_sql_text else None
    )
    if compiled is not None:
        return compiled, session_of(model).compiling.plan_cache.get(key, {}).get("compiled_identities")

    _reject_marker_literals(query)
    count_before = _asserted_key_compile_count(model)
    work = clone_query(query)
    run_prepasses(work, "compile_query")
    internal_columns = _strip_postprocess_only_columns(work) if for_sql_text else []
    work_model = work.queries[0].model if isinstance(work, SetOperationKind) else work.model
    # From the sync to the probe the catalog must stay as this model left it: another
    # model's resynchronisation on the same database waits for the database's lock.
    with _connection_lock(work_model), _catalog_lock(work_model):
        _report_unseen_writes(work_model)
        sync_catalog_to_cpp(work_model)
        with stable_reference_aliases(work):
            ast = serialize_query(work)
        con = work_model.con
        row = first_row(con.execute("SELECT vesk_compile_ast(?)", [ast]))
        if row is None or not row[0]:
            raise ValueError("C++ AST compilation failed")
        raw_sql = row[0]
        contradiction, names = last_compile_outcome(con)
        identities = rested_identities(work_model, names)
        count_after = _asserted_key_compile_count(work_model)
        rested = rested_on_asserted_key(count_before, count_after)
        if rested and _inside_transaction(con):
            # The engine checked the key on committed data: rows this transaction wrote, or a
            # snapshot older than the check, may hold values without a parent. Keep the join.
            row = first_row(con.execute("SELECT vesk_scan_sql(?)", [ast]))
            if row is None or not row[0]:
                raise ValueError("C++ AST compilation failed")
            raw_sql = row[0]
            identities = None
    copy_query_flags(work.__dict__, query)
    if contradiction:
        query.is_contradiction = True
    compiled = _without_columns(postprocess_sql(raw_sql), internal_columns)
    entry = close_plan_bracket(model, key, "compiled_sql", compiled, query_flags(query), rested)
    if entry is not None:
        entry["compiled_identities"] = identities
    return compiled, identities
