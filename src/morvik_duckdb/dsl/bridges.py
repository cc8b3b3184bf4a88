"""Bridge tables and the mappings of members onto storage.

`ForeignKey` and `JoinTable` say where a member is stored; the rest is what
every bridge shares: the mapping strings the engine's catalog reads, key
qualification of bridge ends, key column types and index key columns.
"""

from ..schema.catalog_batch import queue
from ..schema.concept_schema import _resolve_concept_identity_sql_type
from ..sql.quoting import ReadsNoTable, quote_identifier, validate_sql_type_name
from .declared_names import check_mapping_names
from .node_utils import get_pk_column
from .nodes import register_kind
from .types import resolve_sql_type
from ..sql.refusals import DeclarationError
from ..sql.model_session import concepts_of, session_of


@register_kind
class ForeignKey:
    """Maps a property or relationship onto one foreign-key column."""

    def __init__(self, column_name):
        self.column_name = column_name
        check_mapping_names(self)


_STRING_TYPE_MARKERS = ("CHAR", "TEXT", "STRING")
# The engine's check of a mapping's text: a parse, reading no table.
_CHECK_MAPPING_SQL = ReadsNoTable("SELECT vesk_check_mapping(?)")
# The texts the engine accepted: its parse depends on the text alone, and a process loads one
# engine, so a text accepted once is not sent again.
_ACCEPTED_MAPPINGS: set = set()


def _is_string_type(type_text):
    text = str(type_text).upper()
    return any(marker in text for marker in _STRING_TYPE_MARKERS)


def concept_descendants(concept):
    """Every concept of the model whose `extends` chain reaches `concept`."""
    model = getattr(concept, "model", None)
    if model is None:
        return []
    result = []
    concept_name = getattr(concept, "_concept_name", None)
    for other in list((concepts_of(model) or {}).values()):
        if other is concept:
            continue
        pending = list(getattr(other, "extends", ()) or ())
        visited = set()
        while pending:
            current = pending.pop(0)
            if current is concept or getattr(current, "_concept_name", None) == concept_name:
                result.append(other)
                break
            if id(current) in visited:
                continue
            visited.add(id(current))
            pending.extend(getattr(current, "extends", ()) or ())
    return result


def bridge_endpoint_is_qualified(model, declared_concept_name):
    """Whether a bridge end declared on this concept stores "<Concept>:<pk>" keys."""
    if not declared_concept_name:
        return False
    concept = (concepts_of(model) or {}).get(declared_concept_name)
    if concept is None:
        return False
    descendants = concept_descendants(concept)
    if not descendants:
        return False
    if not concept.get_identity_scheme():
        return True
    return any(getattr(d, "identify_by", None) for d in descendants)


def bridge_endpoint_key_sql(expr_sql, concept_name, qualified):
    """The SQL text of the key a bridge end stores for the key expression `expr_sql`."""
    if not qualified:
        return expr_sql
    name = str(concept_name).replace("'", "''")
    return "concat('" + name + ":', " + expr_sql + ")"


@register_kind
class JoinTable:
    """The description of one bridge table: its name, key columns and end formats."""

    def __init__(
        self,
        table_name,
        source_key,
        target_key,
        source_qualified=None,
        target_qualified=None,
        index_keys=None,
    ):
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.index_keys = list(index_keys) if index_keys else []
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified
        check_mapping_names(self)


def bridge_key_column_cannot_be_qualified(model, table_name, key_column):
    """True when an existing key column cannot hold a qualified key (not a string type)."""
    if not table_name or not key_column:
        return False
    try:
        rows = session_of(model).database.con.execute(
            "SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?",
            (table_name, key_column),
        ).fetchall()
    except Exception:
        return False
    if not rows:
        return False
    data_type = str(rows[0][0] or "").upper()
    return not _is_string_type(data_type)


def realign_auto_named_bridge_key_types(model, table_name, wanted, concept_names):
    """Drop an empty bridge whose key columns cannot hold the key format now wanted."""
    if not table_name:
        return False
    try:
        rows = session_of(model).database.con.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?",
            (table_name,),
        ).fetchall()
    except Exception:
        return False
    if not rows:
        return False
    have = {}
    for column_name, data_type in rows:
        have[str(column_name)] = str(data_type or "").upper()
    mismatched = [
        column
        for column in wanted
        if column in have and _is_string_type(wanted[column]) and not _is_string_type(have[column])
    ]
    if not mismatched:
        return False
    try:
        count = session_of(model).database.con.execute("SELECT count(*) FROM " + quote_identifier(table_name)).fetchall()[0][0]
    except Exception:
        return False
    if count != 0:
        raise DeclarationError(
            "vesk: the bridge table " + repr(table_name) + " already holds " + str(count)
            + " row(s) with " + ", ".join(c + " " + have[c] for c in mismatched) + ", but "
            + ", ".join(c + " " + str(wanted[c]) for c in mismatched)
            + " is now required -- declaring a subtype of "
            + repr(concept_names.get(mismatched[0], "the endpoint concept"))
            + ' after this relationship changed its key format to the hierarchy-global '
            '"<Concept>:<pk>". DuckDB cannot retype a primary-key column, so this needs the rows '
            "rewritten: declare the subtype before the relationship, or state the format outright "
            "with mapped_to=JoinTable(..., source_qualified=...)."
        )
    session_of(model).database.con.execute("DROP TABLE " + quote_identifier(table_name) + ";")
    return True


def resolve_bridge_qualification(model, mapping, source_concept_name, target_concept_name):
    """The bridge mapping with each unstated end settled from the model."""
    if not isinstance(mapping, JoinTable):
        return mapping
    stated = getattr(mapping, "_stated_qualification", None)
    if stated is None:
        stated = (getattr(mapping, "source_qualified", None), getattr(mapping, "target_qualified", None))
    if stated[0] is not None and stated[1] is not None:
        return mapping
    flags = []
    ends = (
        (stated[0], source_concept_name, mapping.source_key),
        (stated[1], target_concept_name, mapping.target_key),
    )
    for stated_flag, concept_name, key_column in ends:
        if stated_flag is not None:
            flags.append(stated_flag)
            continue
        flag = bridge_endpoint_is_qualified(model, concept_name)
        if flag:
            flag = not bridge_key_column_cannot_be_qualified(model, mapping.table_name, key_column)
        flags.append(flag)
    resolved = JoinTable(
        mapping.table_name,
        mapping.source_key,
        mapping.target_key,
        source_qualified=flags[0],
        target_qualified=flags[1],
        index_keys=list(getattr(mapping, "index_keys", None) or []),
    )
    resolved._stated_qualification = tuple(stated)
    return resolved


def bridge_key_sql_types(mapping, source_concept, target_concept):
    """The checked SQL types of a bridge's source and target key columns.

    A qualified key is VARCHAR; any other key takes its concept's identity type.
    """
    ends = (
        (mapping.source_key, "source_qualified", source_concept),
        (mapping.target_key, "target_qualified", target_concept),
    )
    sql_types = tuple(
        "VARCHAR" if bool(getattr(mapping, flag, False))
        else _resolve_concept_identity_sql_type(concept)
        for _key, flag, concept in ends
    )
    for (key, _flag, _concept), sql_type in zip(ends, sql_types):
        validate_sql_type_name(sql_type, context=str(mapping.table_name) + "." + str(key))
    return sql_types


def queue_bridge_foreign_keys(model, table, ends):
    """Register with the engine the foreign key of each unqualified key column of a bridge.

    `ends` holds (key column, qualified, concept) of the source and of the
    target end; a failed registration is ignored.
    """
    pk_columns = [get_pk_column(concept) for _key, _qualified, concept in ends]
    try:
        for (key, qualified, concept), pk_column in zip(ends, pk_columns):
            if not qualified:
                queue(model, "vesk_register_fk", (table, key, concept.table_name, pk_column))
    except Exception:
        pass


def build_bridge_index_columns(declaration, table_name, mapping=None, reserved=None):
    """The (column name, SQL type) pairs of a bridge's index roles; recorded on `mapping`."""
    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    columns = []
    taken = {str(name).lower() for name in (reserved or ()) if name}
    for type_name, role in roles:
        if not role:
            continue
        if str(role).lower() in taken:
            raise DeclarationError(
                "Relationship " + repr(getattr(declaration, "name", "?")) + " declares an index role "
                + repr(role) + ", but its bridge table " + repr(table_name) + " already has a column "
                "of that name (an endpoint key or the value). Index roles become real columns beside "
                "them, so the name has to be distinct -- rename the role in the reading."
            )
        taken.add(str(role).lower())
        sql_type = resolve_sql_type(type_name)
        validate_sql_type_name(sql_type, context=str(table_name) + "." + str(role))
        columns.append((role, sql_type))
    if mapping is not None:
        mapping.index_keys = [name for name, _sql_type in columns]
    return columns


def middle_columns(declaration):
    """The bridge columns of the concepts between the first and the last of an n-ary reading.

    One VARCHAR column each, named field_1, field_2, ... in reading order, between the
    source and the target key; none for a reading of two concepts, or one with a value.
    """
    ends = getattr(declaration, "concepts_and_roles", None) or ()
    if getattr(declaration, "value_type", None) is not None or len(ends) < 3:
        return []
    return ["field_" + str(i) for i in range(1, len(ends) - 1)]


def jt_mapping_string(mapping, prefix="JT", value_col=None):
    """The catalog mapping string of a bridge: base, then "!", "#" and "@" parts."""
    text = (
        str(prefix) + ":" + str(mapping.table_name) + ":" + str(mapping.source_key) + ":"
        + str(mapping.target_key)
    )
    index_keys = list(getattr(mapping, "index_keys", None) or [])
    if index_keys:
        text += "!" + ",".join(str(key) for key in index_keys)
    if value_col:
        text += "#" + str(value_col)
    source_q = bool(getattr(mapping, "source_qualified", False))
    target_q = bool(getattr(mapping, "target_qualified", False))
    if source_q or target_q:
        text += "@" + ("q" if source_q else "-") + ("q" if target_q else "-")
    return text


def refuse_mapping_the_engine_rejects(declaration, mapping, value_col=None):
    """Refuse, before anything is created or registered, a given mapping the engine's catalog rejects.

    The engine reads mapping strings (`JT:<table>:<source>:<target>...`,
    `FK:<column>`) at registration, which happens later, in a batch; a name it
    cannot read (one holding ':' or '!', an empty one, two keys that differ
    only in case) used to leave a printed warning and a bridge table behind,
    and the first query then failed for a relationship the catalog never got.
    Models without the engine skip the check.
    """
    if isinstance(mapping, ForeignKey):
        text = "FK:" + str(mapping.column_name)
    elif isinstance(mapping, JoinTable):
        # The library's own refusal of an index role named like a key comes first.
        columns = build_bridge_index_columns(
            declaration, mapping.table_name, reserved=(mapping.source_key, mapping.target_key, value_col)
        )
        roles = [name for name, _sql_type in columns]
        shown = JoinTable(
            mapping.table_name, mapping.source_key, mapping.target_key,
            source_qualified=mapping.source_qualified, target_qualified=mapping.target_qualified,
            index_keys=roles or mapping.index_keys,
        )
        text = jt_mapping_string(shown, value_col=value_col)
    else:
        return
    model = declaration.model
    if not session_of(model).database.extension_loaded or text in _ACCEPTED_MAPPINGS:
        return
    import duckdb

    try:
        session_of(model).database.con.execute(_CHECK_MAPPING_SQL, [text]).fetchall()
        _ACCEPTED_MAPPINGS.add(text)
    except duckdb.Error as exc:
        reason = str(exc)
        marker = reason.find("invalid relationship mapping")
        raise DeclarationError(
            type(declaration).__name__ + " " + repr(str(declaration.name)) + ": the engine refuses "
            "its mapped_to -- " + (reason[marker:] if marker >= 0 else reason)
        ) from None
