"""Where the rows of a property or relationship are stored.

`get_dest_table` names the table that holds a member's rows: a relationship
(or a member mapped onto a bridge table) lives in its bridge table; every
other member, a foreign-key member included, is a column of its declaring
concept's table. `get_relation_value_sum` adds up a member's stored values.
`entity_field_column` names the column of a concept's own table that holds
one field of a new entity.
"""

from ..dsl.property import ForeignKey
from ..dsl.relationship import JoinTable, Relationship
from ..schema.tables import CONFLICT_KEY_SQL
from ..sql.quoting import quote_identifier
from ..sql.model_session import session_of

__all__ = [
    "bridge_rows_insert_sql",
    "entity_field_column",
    "get_dest_table",
    "get_relation_value_sum",
    "rule_written_bridges",
]


def entity_field_column(field, member):
    """The column of the new entity's own table that stores `field`; None when `member` is stored elsewhere.

    A field the concept does not declare (`member` None) is a column of that
    name. A foreign-key member stores the key of the entity it links to in its
    foreign-key column (a property's, or a relationship's whose key lies on
    its source or that links a concept to itself); a relationship whose key
    lies on its target, or any member kept in a bridge table, is not a column
    of the entity's table.
    """
    if member is None:
        return field
    mapping = getattr(member, "mapped_to", None)
    if isinstance(mapping, ForeignKey):
        if isinstance(member, Relationship) and not (
            member.fk_on_source or member.source_concept_name == member.target_concept_name
        ):
            return None
        return mapping.column_name
    if isinstance(member, Relationship) or isinstance(mapping, JoinTable):
        return None
    return getattr(member, "column_name", None) or field


def get_dest_table(model, prop):
    """The name of the table holding the rows of `prop`; None for a relationship without a mapping.

    A member is looked up through its mapping when it is a relationship or a
    concept-to-concept member mapped onto a bridge table. A foreign-key
    member is a column of its owner's table, like any plain member. The owner
    is the concept named by `source_concept_name`; a name that names no
    concept of the model gives the name lower-cased, the table a concept of
    that name gets by default.
    """
    mapping = prop.mapped_to
    if isinstance(prop, Relationship):
        return mapping.table_name if mapping else prop.table_name
    if getattr(prop, "is_concept_to_concept", False) and mapping and hasattr(mapping, "table_name"):
        return mapping.table_name
    name = prop.source_concept_name
    owner = session_of(model).schema.concepts.get(name)
    if owner is not None and hasattr(owner, "table_name"):
        return owner.table_name
    return name.lower()


def get_relation_value_sum(model, prop):
    """The sum of the non-NULL stored values of `prop` as a float; 0.0 when it cannot be read."""
    table = get_dest_table(model, prop)
    column = prop.column_name or prop.name
    try:
        quoted = quote_identifier(column)
        row = session_of(model).database.con.execute(
            "SELECT SUM(" + quoted + ") FROM " + quote_identifier(table) + " WHERE " + quoted
            + " IS NOT NULL"
        ).fetchone()
        if row is not None and row[0] is not None:
            return float(row[0])
    except Exception:
        pass
    return 0.0


def rule_written_bridges(model):
    """Lower-case names of the plain bridge tables that the model's rules write, now or before.

    The rule engine owns such a bridge's rows and may store it without a key
    (its rows are distinct by construction), so its other writers leave out
    stored rows themselves instead of relying on INSERT OR IGNORE. A table
    stays in the set once a rule wrote it: the key does not come back when
    the rule goes.
    """
    written = session_of(model).compiling.rule_written_bridges
    for rule in list(session_of(model).rules.registered or ()):
        for prop in getattr(rule, "head_properties", ()):
            mapping = getattr(prop, "mapped_to", None)
            weighted = getattr(prop, "value_column_name", None)
            valued = getattr(prop, "is_primitive_valued", False)
            if isinstance(mapping, JoinTable) and not (mapping.index_keys or weighted or valued):
                written.add(str(mapping.table_name).lower())
    return written


def _has_key(model, table):
    """Whether the table has a primary key or a unique constraint, read once per model and table.

    A bridge made without a key (a database whose rules stored it so in an
    earlier session) then takes the set-based insert as well.
    """
    known = session_of(model).compiling.bridge_has_key
    name = str(table)
    if name not in known:
        known[name] = bool(session_of(model).database.con.execute(CONFLICT_KEY_SQL, [name]).fetchall())
    return known[name]


def bridge_rows_insert_sql(model, table, columns, select_sql):
    """The INSERT of the rows of `select_sql` into the bridge `table`, leaving out rows it holds.

    A keyed bridge takes them with INSERT OR IGNORE, in the order of their
    columns: DuckDB inserts keys into the key's index, and keys in order into
    it, in well under the time of the same keys in the order of a frame (10^6
    random edges: about 0.6x DuckDB's own INSERT of the frame). A bridge the rules write
    may have no key, and so may one without a key of its own, so there the
    stored rows are taken out set-based (EXCEPT, which also leaves one of
    equal rows). `columns` are quoted.
    """
    select_sql = select_sql.strip().rstrip(";").rstrip()
    target = quote_identifier(table) + " (" + ", ".join(columns) + ") "
    if str(table).lower() not in rule_written_bridges(model) and _has_key(model, table):
        return "INSERT OR IGNORE INTO " + target + "SELECT * FROM (" + select_sql + ") ORDER BY ALL;"
    return (
        "INSERT INTO " + target + select_sql + " EXCEPT SELECT " + ", ".join(columns) + " FROM "
        + quote_identifier(table) + ";"
    )
