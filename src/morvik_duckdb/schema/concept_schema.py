"""Concept tables: create or adopt each concept's table and queue its registration.

Also answers, for the whole system, which SQL type a column must have to hold
a concept's key, and warns when an adopted table's identity columns disagree
with the declared identity types.
"""

from __future__ import annotations

import warnings
from contextlib import nullcontext
from typing import Any

from morvik_duckdb.sql.quoting import quote_identifier, validate_sql_type_name
from morvik_duckdb.schema.catalog_batch import queue
from morvik_duckdb.schema.column_cache import note_table_created
from morvik_duckdb.schema.composite_key import composite_key_sql
from morvik_duckdb.schema.tables import concept_key_facts_known, create_concept_table
from ..sql.model_session import concepts_of, session_of

__all__ = ["identity_is_checked", "register_concept_class", "registered_key_columns", "sync_concept_schema"]

_TYPE_FAMILIES: dict[str, frozenset[str]] = {
    "integer": frozenset({
        "BIGINT", "HUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "INTEGER", "LONG",
        "SHORT", "SIGNED", "SMALLINT", "TINYINT", "UBIGINT", "UHUGEINT", "UINTEGER",
        "USMALLINT", "UTINYINT",
    }),
    "fractional": frozenset({"DECIMAL", "DOUBLE", "FLOAT", "FLOAT4", "FLOAT8", "NUMERIC", "REAL"}),
    "string": frozenset({"BPCHAR", "CHAR", "ENUM", "STRING", "TEXT", "UUID", "VARCHAR"}),
    "boolean": frozenset({"BOOL", "BOOLEAN", "LOGICAL"}),
    "temporal": frozenset({
        "DATE", "DATETIME", "INTERVAL", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_MS",
        "TIMESTAMP_NS", "TIMESTAMP_S", "TIMETZ",
    }),
    "binary": frozenset({"BINARY", "BIT", "BLOB", "BYTEA", "VARBINARY"}),
}

# The table (or view) is looked for where an unqualified CREATE TABLE would
# put it or an unqualified name would find it: the current schema of the
# current database, or a temporary one. Every table and view has a column, and
# DuckDB's listing of columns answers what information_schema.tables would at a
# fraction of its planning, and in about half the time of a listing of tables
# beside one of views (the tables' listing writes out each table's definition).
TABLE_PROBE_SQL = (
    "SELECT 1 FROM duckdb_columns() WHERE lower(table_name) = lower($1) AND schema_name = current_schema() "
    "AND database_name IN (current_database(), 'temp') LIMIT 1"
)

_UUID_ID_COLUMN = '"id" VARCHAR DEFAULT (uuid()::VARCHAR)'


# The concept class, registered by the layer that defines it when it is imported.
_CONCEPT_CLASSES: list = []


def register_concept_class(klass: type) -> None:
    """Let the schema tell concept-typed fields by `klass`."""
    if klass not in _CONCEPT_CLASSES:
        _CONCEPT_CLASSES.append(klass)


def _is_concept(value: Any) -> bool:
    """Tell a concept-typed field by its kind, never by truth value."""
    return isinstance(value, tuple(_CONCEPT_CLASSES))


def _declares_direct_supertype(child: Any, parent: Any) -> bool:
    extends = getattr(child, "extends", None)
    if extends is None:
        return False
    return any(p is parent for p in extends)


def _statement_lock(con: Any) -> Any:
    return con.statement_lock() if hasattr(type(con), "statement_lock") else nullcontext()


def _type_family(sql_type: Any) -> str | None:
    """The family of a DuckDB type name (integer, string, ...), or None if unrecognised."""
    if sql_type is None or (isinstance(sql_type, str) and not sql_type):
        return None
    head = str(sql_type).strip().upper()
    for cut in ("(", "[", "<", " "):
        pos = head.find(cut)
        if pos > 0:
            head = head[:pos]
    for family, names in _TYPE_FAMILIES.items():
        if head in names:
            return family
    return None


def _identity_column(concept: Any, key: str) -> str:
    """The physical column of an identity field: its property's column_name, else its name."""
    try:
        props = concept.properties or {}
        entry = props.get(key) if hasattr(props, "get") else None
        col = getattr(entry, "column_name", None) if entry is not None else None
        if col:
            return col
    except Exception:
        pass
    return key


def _warn_on_brownfield_identity_type_mismatch(concept: Any, identity: Any) -> None:
    """Warn when an adopted table's identity columns are of another type family."""
    if not identity:
        return
    try:
        con = session_of(concept.model).database.con
        with _statement_lock(con):
            rows = con.execute("PRAGMA table_info(" + quote_identifier(concept.table_name) + ")").fetchall()
    except Exception:
        return
    real = {str(row[1]).lower(): row[2] for row in rows}
    if not real:
        return
    mismatches = []
    for key, declared in identity.items():
        col = _identity_column(concept, key)
        actual = real.get(str(col).lower())
        if actual is None:
            continue
        if _is_concept(declared):
            declared_sql = _resolve_concept_identity_sql_type(declared)
        else:
            declared_sql = getattr(declared, "sql_type", None)
        if not declared_sql:
            continue
        want = _type_family(declared_sql)
        got = _type_family(actual)
        if want is None or got is None or want == got:
            continue
        mismatches.append((key, col, declared_sql, actual))
    if not mismatches:
        return
    details = "; ".join(
        repr(key) + " declared " + str(declared_sql) + " but column " + repr(col) + " is " + str(actual)
        for key, col, declared_sql, actual in mismatches
    )
    warnings.warn(
        "vesk: concept " + repr(concept._concept_name)
        + " is declared over the pre-existing table " + repr(concept.table_name)
        + " with an identify_by type that disagrees with the real column: " + details
        + ". Comparisons still work (DuckDB casts across types), but the model's idea of the"
        " key's type is what propagates to generated identity columns and to any concept keyed"
        " on this one, so the two will stay out of step. Declare the type the column actually"
        " has, or change the column.",
        UserWarning,
        stacklevel=2,
    )


def _resolve_concept_identity_sql_type(target_concept: Any, _visiting: frozenset = frozenset()) -> str:
    """The SQL type of a column that holds ``target_concept``'s key."""
    # A walk that comes back to a concept already on it has no answer of its
    # own; such a key is held as text.
    if id(target_concept) in _visiting:
        return "VARCHAR"
    visiting = _visiting | {id(target_concept)}
    scheme = target_concept.get_identity_scheme()
    if len(scheme) == 1:
        field_type = next(iter(scheme.values()))
        if _is_concept(field_type):
            return _resolve_concept_identity_sql_type(field_type, visiting)
        sql_type = getattr(field_type, "sql_type", None)
        return sql_type if sql_type is not None else "VARCHAR"
    if len(scheme) > 1:
        return "VARCHAR"
    registry = concepts_of(target_concept.model) or {}
    candidates = registry.values() if hasattr(registry, "values") else registry
    found = set()
    for sub in candidates:
        if not _declares_direct_supertype(sub, target_concept):
            continue
        if len(sub.get_identity_scheme()) != 1:
            continue
        found.add(_resolve_concept_identity_sql_type(sub, visiting))
    if len(found) == 1:
        return next(iter(found))
    return "VARCHAR"


def _field_column_type(field_type: Any) -> str:
    if _is_concept(field_type):
        return _resolve_concept_identity_sql_type(field_type)
    sql_type = getattr(field_type, "sql_type", None)
    return sql_type if sql_type is not None else "VARCHAR"


def _table_exists(con: Any, table_name: str) -> bool | None:
    """Whether the table exists; None when the probe failed."""
    # A raw connection has no registrations waiting, so its plain execute is neutral too.
    run = getattr(con, "execute_catalog_neutral", None) or getattr(con, "execute", None)
    try:
        with _statement_lock(con):
            rows = run(TABLE_PROBE_SQL, (table_name.lower(),)).fetchall()
    except Exception:
        return None
    return len(rows) > 0


def sync_concept_schema(concept: Any, member_columns: tuple[tuple[str, str], ...] = ()) -> None:
    """Create or adopt the concept's table and queue its catalog registration.

    `member_columns` are (name, SQL type) pairs of member columns a table made here gets in its
    CREATE statement, after the key columns, as if each were added after it; an adopted table
    gets them from its members' own schema sync, as any other member column.
    """
    model = concept.model
    con = session_of(model).database.con
    known = session_of(model).schema.known_tables
    # On a database of the model's own where nothing but its declarations ran, the tables there
    # are the ones they made.
    exists = concept.table_name.lower() in known if known is not None else _table_exists(con, concept.table_name)
    concept._table_pre_existed = bool(exists)
    identity = concept.get_identity_scheme()
    if exists:
        try:
            _warn_on_brownfield_identity_type_mismatch(concept, identity)
        except Exception:
            pass
    else:
        columns: list[str] = []
        keys: list[str] = []
        if identity:
            for name, field_type in identity.items():
                sql_type = _field_column_type(field_type)
                validate_sql_type_name(sql_type, context=str(concept.table_name) + "." + str(name))
                columns.append(quote_identifier(name) + " " + sql_type)
                keys.append(quote_identifier(name))
            if len(identity) > 1:
                expr = composite_key_sql([quote_identifier(n) for n in identity])
                if not any(n == "id" for n in identity):
                    columns.append('"id" VARCHAR GENERATED ALWAYS AS (' + expr + ")")
        else:
            columns.append(_UUID_ID_COLUMN)
            keys.append('"id"')
        for name, sql_type in member_columns:
            validate_sql_type_name(sql_type, context=str(concept.table_name) + "." + str(name))
            columns.append(quote_identifier(name) + " " + sql_type)
        create_concept_table(concept, columns, keys)
        if exists is False:
            # The table holds what the statement made: the member syncs that follow need no probe.
            note_table_created(model, concept.table_name, _created_column_names(identity, member_columns))
        # Only a table the probe saw missing was made here; a failed declaration drops only such a table.
        concept._table_created = exists is False
    try:
        parents = ",".join(p._concept_name for p in (concept.extends or ()))
        keys = registered_key_columns(concept) or ["id"]
        queue(
            model,
            "vesk_register_concept",
            (concept._concept_name, concept.table_name, ",".join(keys), parents),
            key_type=concept_key_facts_known(model, concept.table_name, keys),
        )
        if identity_is_checked(concept):
            queue(model, "vesk_mark_identity_checked", (concept._concept_name,))
    except Exception:
        pass


def _created_column_names(identity: Any, member_columns: tuple[tuple[str, str], ...]) -> list[str]:
    """The columns of a concept table made by `sync_concept_schema`, in order."""
    names = [str(name) for name in identity] if identity else ["id"]
    if identity and len(identity) > 1 and "id" not in names:
        names.append("id")
    return names + [str(name) for name, _sql_type in member_columns]


def registered_key_columns(concept: Any) -> list[str]:
    """The columns of the concept's declared identity, in declaration order (empty without one)."""
    props = concept.properties or {}
    columns = []
    for name in concept.get_identity_scheme() or ():
        entry = props.get(name) if hasattr(props, "get") else None
        column = getattr(entry, "column_name", None) if entry is not None else None
        columns.append(column if column is not None else name)
    return [str(c) for c in columns]


def identity_is_checked(concept: Any) -> bool:
    """Whether the model's identity check covers the concept's registered key columns.

    Before each query the requirement checks look for two rows of a synced
    concept's table that share its declared identity, read under the
    identity's own names; so the engine may join a navigation on those
    columns as on a unique key even where the database holds no key
    constraint. A concept without a declared identity, one not synced, one
    that stands for a query result, or one whose identity is stored under
    other column names keeps the engine's form for keys that may repeat.
    """
    scheme = concept.get_identity_scheme()
    if not scheme or not getattr(concept, "_synced", True) or getattr(concept, "_is_cte_backed", False):
        return False
    return registered_key_columns(concept) == [str(name) for name in scheme]
