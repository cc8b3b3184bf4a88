"""Creating the physical schema: concept tables, member columns and bridge tables.

Every table and column a declaration needs is created here, through the
model's connection, with one failure handling: a statement the database
refuses raises ``ValueError`` naming the declaration and what it needed, with
the database error as its cause. A refused statement is harmless only when
what it was to create is there after all (another writer made it, or the
column cache was behind); callers say how to look for it.

The statement texts are fixed: the connection proxy recognises them as
schema-only DDL, and stored databases hold the tables they made.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Iterable, Sequence

from morvik_duckdb.sql.quoting import quote_identifier
from ..sql.model_session import session_of
from .catalog_batch import forget_known_keys
from ..sql.refusals import DeclarationError

__all__ = [
    "CONFLICT_KEY_SQL",
    "add_column",
    "add_column_or_raise",
    "add_flag_column",
    "bridge_table_sql",
    "column_really_exists",
    "copy_bridge_rows",
    "create_bridge_table",
    "create_concept_table",
    "create_table_sql",
    "declaration_label",
    "concept_key_facts_known",
    "key_facts_known",
    "quoted_columns",
]


# The constraints of the table that the bare name reaches: a temporary table
# of that name, or the one in the current database and schema. A table of the
# same name elsewhere is not the one the merge statement writes.
CONFLICT_KEY_SQL = (
    "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() WHERE table_name = ? "
    "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND (database_name = 'temp' OR "
    "(database_name = current_database() AND schema_name = current_schema()))"
)


def declaration_label(declaration: Any) -> str:
    """How messages name a declaration: "Concept 'X'", "Property 'p'", "Relationship 'r'"."""
    fields = getattr(declaration, "__dict__", {})
    if "_concept_name" in fields:
        return "Concept " + repr(str(fields["_concept_name"]))
    # A declaration class says how messages call it; a property is the default.
    kind = getattr(type(declaration), "message_kind", "Property")
    return kind + " " + repr(str(declaration.name))


def _refused(declaration: Any, needed: str, verb: str, error: BaseException) -> ValueError:
    return DeclarationError(
        declaration_label(declaration) + " needs " + needed + ", but " + verb + " it failed: " + str(error)
    )


def _run(
    declaration: Any,
    sql: str,
    present: Callable[[], bool] | None = None,
    own: bool = False,
    makes: str | None = None,
    made: tuple | None = None,
) -> Exception | None:
    """Run one statement; the database's error when it failed and what it makes is missing.

    `own`: the statement is the declaration's own schema statement, which keeps the model's
    knowledge of its tables (`known_tables` of its schema state) standing; `makes` names the
    table it creates, recorded there once it ran. `made`: (table, primary key columns, plain
    columns[, the key columns' types]) the statement gave the table, recorded in `made_tables`
    once it ran.
    """
    session = session_of(declaration.model)
    con = session.database.con
    declaring = getattr(con, "execute_declaration", None) if own and session.schema.known_tables is not None else None
    try:
        (declaring or con.execute)(sql)
    except Exception as error:
        # What a refused statement left behind is not known here.
        session.schema.known_tables = None
        forget_known_keys(declaration.model)
        if present is not None and present():
            return None
        return error
    known = session.schema.known_tables
    if makes is not None and known is not None:
        known.add(makes.lower())
    if made is not None and known is not None:
        _note_made(session.schema, *made)
    return None


# A type with nothing after it that could constrain the column: one word, its parameters, and
# list brackets ("BIGINT", "DECIMAL(18, 3)", "VARCHAR[]"). A column of such a type that a
# declaration's own statement made outside the primary key is nullable and declares no key.
_PLAIN_TYPE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\([0-9 ,]*\))?(\[[0-9]*\])*")


def _plain_type(sql_type: str) -> bool:
    return _PLAIN_TYPE.fullmatch(sql_type.strip()) is not None


def _definition_parts(definition: str) -> tuple[str, str] | None:
    """The column a definition `"name" TYPE ...` names and the text after the name, else None."""
    if not definition.startswith('"'):
        return None
    end = 1
    while True:
        end = definition.find('"', end)
        if end < 0:
            return None
        if definition[end + 1:end + 2] != '"':
            break
        end += 2
    return _unquoted(definition[:end + 1]), definition[end + 1:]


def _definition_column(definition: str) -> str | None:
    """The column a definition `"name" TYPE` names when its type is plain, else None."""
    parts = _definition_parts(definition)
    return parts[0] if parts is not None and _plain_type(parts[1]) else None


def _key_types(definitions: Sequence[str], keys: Sequence[str]) -> dict[str, str]:
    """The types the definitions give the primary key's columns, by lower-cased column name."""
    wanted = {_unquoted(key).lower() for key in keys}
    types = {}
    for parts in filter(None, map(_definition_parts, definitions)):
        if parts[0].lower() in wanted:
            types[parts[0].lower()] = parts[1].strip()
    return types


def _note_made(schema: Any, table: str, keys: Sequence[str], columns: Sequence[str],
               key_types: dict[str, str] | None = None) -> None:
    """Record in `made_tables` what a declaration's own statement gave `table`: a CREATE
    records its primary key (`keys`), plain columns and the key columns' types (`key_types`); an
    ADD COLUMN (`keys` None) adds to a table recorded so."""
    made = schema.made_tables
    if made is None:
        return
    name = table.lower()
    if keys is not None:
        made[name] = (tuple(_unquoted(key).lower() for key in keys), set(), dict(key_types or {}))
    elif name not in made:
        return
    made[name][1].update(column.lower() for column in columns)


def key_facts_known(model: Any, table: str, column: str, parent_table: str, parent_column: str) -> bool:
    """Whether the model knows, without asking the database, what the engine's check of the key
    `table.column` -> `parent_table.parent_column` would find: both tables made by its own
    declarations on a database where nothing else ran, the child column of a plain type outside
    its table's primary key (nullable, declaring no key) and the parent column its table's
    primary key alone."""
    schema = session_of(model).schema
    known, made = schema.known_tables, schema.made_tables
    if known is None or made is None:
        return False
    child, parent = made.get(str(table).lower()), made.get(str(parent_table).lower())
    if child is None or parent is None or str(table).lower() not in known or str(parent_table).lower() not in known:
        return False
    wanted = str(column).lower()
    return wanted in child[1] and wanted not in child[0] and parent[0] == (str(parent_column).lower(),)


# Types that DuckDB's column listing spells exactly as a CREATE TABLE of the library names them.
_SPELLED_AS_GIVEN = frozenset({"BIGINT", "VARCHAR", "DOUBLE", "BOOLEAN", "DATE", "TIMESTAMP", "INTEGER"})


def concept_key_facts_known(model: Any, table: str, keys: Sequence[str]) -> str | None:
    """What the engine's read of a concept's table would find of its key, when the model knows it
    without asking the database: `table` made by its own declarations on a database where nothing
    else ran, with exactly `keys` as its primary key. The one key column's type as DuckDB spells
    it ("" for several key columns); None where the model does not know (another table, another
    primary key, or a type whose spelling DuckDB may change)."""
    schema = session_of(model).schema
    known, made = schema.known_tables, schema.made_tables
    name = str(table).lower()
    if known is None or made is None or name not in known or name not in made:
        return None
    primary, _plain, types = made[name]
    wanted = tuple(str(key).lower() for key in keys)
    if not wanted or sorted(primary) != sorted(wanted) or len(set(wanted)) != len(wanted):
        return None
    if len(wanted) > 1:
        return ""
    key_type = types.get(wanted[0])
    return key_type if key_type in _SPELLED_AS_GIVEN else None


def _create(
    declaration: Any,
    sql: str,
    needed: str,
    verb: str,
    present: Callable[[], bool] | None = None,
    makes: str | None = None,
    made: tuple | None = None,
) -> None:
    """Run one statement of the schema; ValueError, caused by the database's error, when it failed.

    `makes`: the table a declaration's own CREATE makes (see `_run`)."""
    error = _run(declaration, sql, present, own=makes is not None, makes=makes, made=made)
    if error is not None:
        raise _refused(declaration, needed, verb, error) from error


def column_really_exists(model: Any, table_name: str, column_name: str) -> bool:
    """Whether the table has the column, asked of the column cache and then of the database."""
    from morvik_duckdb.schema.column_cache import column_exists

    if column_exists(model, table_name, column_name):
        return True
    try:
        rows = session_of(model).database.con.execute(
            "SELECT column_name FROM information_schema.columns WHERE table_name = ?",
            [table_name],
        ).fetchall()
    except Exception:
        return False
    wanted = str(column_name).lower()
    return any(str(row[0]).lower() == wanted for row in rows)


def create_table_sql(table_name: str, definitions: Sequence[str], keys: Sequence[str]) -> str:
    """The CREATE TABLE IF NOT EXISTS text of a table from its column definitions and key columns."""
    primary_key = ", PRIMARY KEY (" + ", ".join(keys) + ")" if keys else ""
    return (
        "CREATE TABLE IF NOT EXISTS " + quote_identifier(table_name) + " (" + ", ".join(definitions)
        + primary_key + ");"
    )


def create_concept_table(concept: Any, definitions: Sequence[str], keys: Sequence[str]) -> None:
    """Create a concept's table."""
    table = concept.table_name
    plain = [name for name in map(_definition_column, definitions) if name is not None]
    _create(concept, create_table_sql(table, definitions, keys), "the table " + repr(table), "creating",
            makes=table, made=(table, keys, plain, _key_types(definitions, keys)))


def _alter_add_sql(table_name: str, column_name: str, sql_type: str) -> str:
    return (
        "ALTER TABLE " + quote_identifier(table_name) + " ADD COLUMN " + quote_identifier(column_name)
        + " " + sql_type
    )


def _needs_column(table_name: str, column_name: str) -> str:
    return "the column " + repr(column_name) + " on table " + repr(table_name)


def add_column(declaration: Any, table_name: str, column_name: str, sql_type: str) -> Exception | None:
    """Add a member's column; the database's error when that failed and the column is still missing."""
    model = declaration.model
    return _run(
        declaration,
        _alter_add_sql(table_name, column_name, sql_type) + ";",
        lambda: column_really_exists(model, table_name, column_name),
        own=True,
        made=(table_name, None, [column_name] if _plain_type(sql_type) else []),
    )


def add_column_or_raise(declaration: Any, table_name: str, column_name: str, sql_type: str) -> None:
    """Add a member's column; ValueError, caused by the database's error, when it cannot be added."""
    error = add_column(declaration, table_name, column_name, sql_type)
    if error is not None:
        raise _refused(declaration, _needs_column(table_name, column_name), "adding", error) from error


def add_flag_column(declaration: Any, table_name: str, column_name: str, sql_type: str, default: str) -> None:
    """Add a unary flag's column with its default, then give every row the default.

    A column that turns out to be there already keeps its values.
    """
    needed = _needs_column(table_name, column_name)
    error = _run(declaration, _alter_add_sql(table_name, column_name, sql_type) + " DEFAULT " + default + ";")
    if error is not None:
        if column_really_exists(declaration.model, table_name, column_name):
            return
        raise _refused(declaration, needed, "adding", error) from error
    _create(
        declaration,
        "UPDATE " + quote_identifier(table_name) + " SET " + quote_identifier(column_name) + " = " + default
        + ";",
        needed,
        "filling",
    )


def bridge_table_sql(
    table_name: str,
    keys: Sequence[tuple[str, str]],
    index_columns: Sequence[tuple[str, str]] = (),
    value_column: tuple[str, str] | None = None,
) -> str:
    """The CREATE text of a bridge: key columns, index columns, then the value column.

    Every column is a (name as SQL text, type) pair: names come quoted, so a
    fixed column can stand bare. The primary key is the key columns followed
    by the index columns; the value column is never part of it.
    """
    columns = list(keys) + list(index_columns)
    if value_column is not None:
        columns.append(value_column)
    definitions = [name + " " + sql_type for name, sql_type in columns]
    primary_key = [name for name, _sql_type in list(keys) + list(index_columns)]
    return create_table_sql(table_name, definitions, primary_key)


def create_bridge_table(
    declaration: Any,
    table_name: str,
    source_key: str,
    keys: Sequence[tuple[str, str]],
    index_columns: Sequence[tuple[str, str]] = (),
    value_column: tuple[str, str] | None = None,
) -> None:
    """Create a bridge (`bridge_table_sql`); a failure is harmless when it is there with its source key.

    A table of that name that is there already must have every column of the
    bridge: one made for something else is refused, not taken over.
    """
    model = declaration.model
    # Where the model knows its tables and this one is not among them, the statement makes it as
    # written: its own statement, recorded with its key. One already there is left as it is.
    known = session_of(model).schema.known_tables
    fresh = known is not None and str(table_name).lower() not in known
    sql = bridge_table_sql(table_name, keys, index_columns, value_column)
    definitions = [name + " " + sql_type for name, sql_type in list(keys) + list(index_columns)
                   + ([value_column] if value_column is not None else [])]
    plain = [name for name in map(_definition_column, definitions) if name is not None]
    primary_key = [name for name, _sql_type in list(keys) + list(index_columns)]
    _create(
        declaration,
        sql,
        "the bridge table " + repr(table_name),
        "creating",
        lambda: column_really_exists(model, table_name, source_key),
        makes=table_name if fresh else None,
        made=(table_name, primary_key, plain) if fresh else None,
    )
    wanted = [_unquoted(name) for name, _sql_type in list(keys) + list(index_columns) + (
        [value_column] if value_column is not None else [])]
    present = _table_columns(model, table_name)
    if present is None:
        return
    missing = [name for name in wanted if name.lower() not in {column.lower() for column in present}]
    if missing:
        raise DeclarationError(
            declaration_label(declaration) + " needs the bridge table " + repr(table_name) + " with the "
            "columns " + ", ".join(wanted) + ", but a table of that name is there already with the columns "
            + ", ".join(present) + " (no " + ", ".join(missing) + "), so it was made for something else and is "
            "not taken over. Rename or drop that table, or map the member onto it with "
            "mapped_to=JoinTable(" + repr(table_name) + ", <source column>, <target column>)."
        )


def _unquoted(name: str) -> str:
    """A column name as the database lists it: quoted names lose their quotes."""
    if len(name) >= 2 and name.startswith('"') and name.endswith('"'):
        return name[1:-1].replace('""', '"')
    return name


def quoted_columns(columns: Iterable[tuple[str, str]]) -> list[tuple[str, str]]:
    """(name, type) pairs with each name quoted, as `bridge_table_sql` takes them."""
    return [(quote_identifier(name), sql_type) for name, sql_type in columns]


def _table_columns(model: Any, table_name: str) -> list[str] | None:
    """The column names of a table, or None when it cannot be read."""
    try:
        rows = session_of(model).database.con.execute("SELECT name FROM pragma_table_info(?)", [table_name]).fetchall()
    except Exception:
        return None
    return [str(row[0]) for row in rows]


def copy_bridge_rows(declaration: Any, old_table: str, new_table: str, key_sources: dict) -> bool:
    """Copy the rows of a bridge's old table into its new one, column by column name.

    `key_sources` maps a column of the new table to (old column, SELECT
    expression over the old table); every other column is matched by name.
    False when the old table cannot be read. Refuses (ValueError) rather than
    lose a column or leave rows behind.
    """
    model = declaration.model
    label = declaration_label(declaration)
    old_cols = _table_columns(model, old_table)
    if old_cols is None:
        return False
    new_cols = _table_columns(model, new_table)
    if not new_cols:
        raise DeclarationError(
            label + ": the rows of " + repr(old_table) + " cannot be carried over, because the new "
            "bridge table " + repr(new_table) + " cannot be read."
        )
    old_by_lower = {c.lower(): c for c in old_cols}
    sources = {str(k).lower(): v for k, v in key_sources.items()}
    targets, selects, covered = [], [], set()
    for new_col in new_cols:
        source = sources.get(new_col.lower())
        if source is not None:
            old_col, expr = source
            if str(old_col).lower() not in old_by_lower:
                raise DeclarationError(
                    label + ": the old bridge table " + repr(old_table) + " has no column "
                    + repr(old_col) + " to carry into " + repr(new_table) + "." + repr(new_col)
                    + "; its rows stay where they are."
                )
        else:
            old_col = old_by_lower.get(new_col.lower())
            if old_col is None:
                continue
            expr = quote_identifier(old_col)
        covered.add(str(old_col).lower())
        targets.append(quote_identifier(new_col))
        selects.append(expr)
    lost = [c for c in old_cols if c.lower() not in covered]
    if lost:
        raise DeclarationError(
            label + ": the old bridge table " + repr(old_table) + " has column(s) " + repr(lost)
            + " with no place in the new table " + repr(new_table) + "; its rows stay where they are."
        )
    sql = (
        "INSERT OR IGNORE INTO " + quote_identifier(new_table) + " (" + ", ".join(targets) + ") SELECT "
        + ", ".join(selects) + " FROM " + quote_identifier(old_table) + ";"
    )
    error = _run(declaration, sql)
    if error is not None:
        raise DeclarationError(
            label + ": copying the rows of the bridge table " + repr(old_table) + " into "
            + repr(new_table) + " failed: " + str(error) + " -- the relationship still uses "
            + repr(old_table) + ", with its rows."
        ) from error
    return True
