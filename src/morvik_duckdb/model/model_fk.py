"""Whole-model rediscovery of foreign keys, and their registration with the engine.

`register_fks` is the body of `Model.register_fks`: it derives the foreign
keys that the model's properties and relationships imply, checks each against
the database (a single-column PRIMARY KEY/UNIQUE on the parent, a NOT NULL
child column), registers those that qualify with `vesk_register_fk`, and
records every key's outcome on the model as `_fk_registration_report`.
"""

import warnings

from ..sql.execution import first_row
from ..sql.model_session import session_of
from ..dsl.node_utils import get_pk_column
from ..dsl.property import ForeignKey, Property
from ..dsl.relationship import JoinTable, Relationship

_PARENT_PROBE = (
    "SELECT COUNT(*) FROM duckdb_constraints() WHERE table_name = {parent_table}"
    " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1"
    " AND list_contains(constraint_column_names, {parent_column});"
)
_CHILD_PROBE = 'SELECT "notnull" FROM pragma_table_info({child_table}) WHERE name = {child_column};'
_REGISTER = "SELECT vesk_register_fk(?, ?, ?, ?);"


def discover_fk_candidates(model):
    """The (child table, child column, parent table, parent column) keys the model implies.

    In discovery order, duplicates included.
    """
    concepts = model._concepts
    found = []
    for concept in concepts.values():
        table_name = concept.table_name
        if not table_name:
            continue
        for member in concept.properties.values():
            if isinstance(member, Relationship):
                mapping = member.mapped_to
                if not isinstance(mapping, (JoinTable, ForeignKey)):
                    continue
                source = concepts.get(member.source_concept_name) if member.source_concept_name is not None else None
                target = concepts.get(member.target_concept_name) if member.target_concept_name is not None else None
                if source is None or target is None:
                    continue
                source_pk = get_pk_column(source)
                target_pk = get_pk_column(target)
                if isinstance(mapping, JoinTable):
                    found.append((mapping.table_name, mapping.source_key, source.table_name, source_pk))
                    found.append((mapping.table_name, mapping.target_key, target.table_name, target_pk))
                elif member.fk_on_source:
                    found.append((source.table_name, mapping.column_name, target.table_name, target_pk))
                else:
                    found.append((target.table_name, mapping.column_name, source.table_name, source_pk))
            elif isinstance(member, Property) and member.target_concept_name:
                target = concepts.get(member.target_concept_name)
                if target is None:
                    continue
                target_pk = get_pk_column(target)
                found.append((table_name, member.column_name, target.table_name, target_pk))
    return found


def _key_text(key):
    child_table, child_column, parent_table, parent_column = key
    return str(child_table) + "." + str(child_column) + " -> " + str(parent_table) + "." + str(parent_column)


def register_fks(model, connection=None, stacklevel=3):
    """Discovers and registers all valid foreign key constraint hints in DuckDB.

    `stacklevel` places the warning at the caller of `Model.register_fks`
    when that method delegates here.
    """
    from ..sql.quoting import sql_string_literal

    con = connection if connection is not None else model.con
    if con is None:
        return None
    discovered = discover_fk_candidates(model)
    distinct = set(discovered)
    registered = 0
    rejected_nullable_child = []
    rejected_parent_not_unique = []
    rejected_error = []
    from ..schema.concept_schema import _statement_lock

    # Each probe is read before another thread's statement can replace its result.
    with _statement_lock(con):
        for key in distinct:
            child_table, child_column, parent_table, parent_column = key
            try:
                literals = {
                    "child_table": sql_string_literal(child_table),
                    "child_column": sql_string_literal(child_column),
                    "parent_table": sql_string_literal(parent_table),
                    "parent_column": sql_string_literal(parent_column),
                }
                row = first_row(con.execute(_PARENT_PROBE.format(**literals)))
                if not row or row[0] == 0:
                    rejected_parent_not_unique.append(_key_text(key))
                    continue
                row = first_row(con.execute(_CHILD_PROBE.format(**literals)))
                if not row or not row[0]:
                    rejected_nullable_child.append(str(child_table) + "." + str(child_column))
                    continue
                con.execute(_REGISTER, [child_table, child_column, parent_table, parent_column]).fetchall()
                registered += 1
            except Exception as error:
                rejected_error.append(_key_text(key) + ": " + str(error))
    model._fk_registration_report = {
        "discovered": len(distinct),
        "registered": registered,
        "rejected_nullable_child": rejected_nullable_child,
        "rejected_parent_not_unique": rejected_parent_not_unique,
        "rejected_error": rejected_error,
    }
    if discovered and registered == 0 and rejected_parent_not_unique:
        warnings.warn(
            "vesk: discovered " + str(len(distinct)) + " foreign key(s) and registered none -- every "
            "referenced parent lacks a single-column PRIMARY KEY/UNIQUE, so join elimination and "
            "every other foreign-key-dependent optimization is inert. For a benchmark fixture this "
            "usually means the data was generated before its loader began emitting constraints. "
            "First few: " + str(rejected_parent_not_unique[:3]),
            RuntimeWarning,
            stacklevel=stacklevel,
        )
    plan_cache = session_of(model).compiling.plan_cache
    if plan_cache is not None:
        plan_cache.clear()
    return None
