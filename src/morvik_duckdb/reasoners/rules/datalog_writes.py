"""Writing the rows that non-recursive rules derive, on the model's connection.

The engine evaluates rules; this writer stands in for it on the groups of
rules without recursion that the engine refuses (a head on a concept whose
identity has several columns). Each consequence
of a rule becomes one or more writes; each write's rows come from the rule's
body compiled through the query compiler (the road `to_sql` takes) with the
written values as projections, and reach the table with one set-based
statement:

- an entity (`Concept.new(...)`, `Adult(p)`): the concept's table holds the
  data's entities beside those rules created, so the created ones are kept in
  a ledger table beside it (the engine's, `__vesk_created_<table>`: the key of
  each created entity and the columns its creation sets). Created entities no
  longer derived are deleted, the others take the derived fields, and keys no
  row has are created; a row of the data is never deleted nor changed;
- a link (a relationship, or a member mapped onto a bridge table): the bridge
  table is emptied and refilled with the derived rows;
- a property value (a column of the owner's table, a foreign key included):
  the column is cleared, then set by one UPDATE ... FROM over the bodies of
  every rule of the step that writes it, refusing an entity given two
  different values.

A group's rules are every rule writing what it writes, so a relation is
recomputed whole; the writes of one call take effect together. NULL keys and
NULL values are never written.
"""

from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from ...dsl.expression import (
    AliasedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...dsl.property import ForeignKey
from ...dsl.relationship import JoinTable, Relationship, middle_columns
from ...sql.execution import transaction_is_open
from ...sql.quoting import quote_identifier
from ...compiler.datalog_helpers import entity_field_column, get_dest_table
from .datalog_rule import consequence_text, describe_rule, member_label
from ...sql.refusals import NotSupportedError, RuleError
from ...sql.model_session import session_of

__all__ = ["write_derived_rows"]


class _Insert:
    """Rows of `columns` of a link bridge `table`, which is filled anew; the `text_columns` among
    them hold the keys of their entities as text (the middle ends of an n-ary link)."""

    def __init__(self, rule, table, columns, exprs, text_columns=()):
        self.rule, self.table, self.columns, self.exprs = rule, table, columns, exprs
        self.text_columns = tuple(text_columns)


class _Update:
    """`column` of `table` set, on the row whose `key_columns` match, to the derived value."""

    def __init__(self, rule, table, key_columns, key_exprs, column, expr, member):
        self.rule, self.table, self.key_columns, self.key_exprs = rule, table, key_columns, key_exprs
        self.column, self.expr, self.member = column, expr, member

    def group_key(self):
        return (self.table, tuple(self.key_columns), self.column)


class _Create:
    """Entities of `table` with the `columns` (the `key_columns` among them) set to `exprs`."""

    def __init__(self, rule, table, columns, exprs, key_columns):
        self.rule, self.table, self.columns, self.exprs = rule, table, columns, exprs
        self.key_columns = key_columns


def _not_evaluated(rule, what):
    return NotSupportedError(
        "rule " + describe_rule(rule) + ": " + what + " is not evaluated by this build yet"
    )


# ---------------------------------------------------------------------------
# From consequences to writes


def _concept_of(ref):
    return ref.concept if isinstance(ref, ConceptReference) else ref


def _identity_member(concept, name):
    """The declared identity member `name` of a concept or of its nearest ancestor."""
    queue = [concept]
    while queue:
        current = queue.pop(0)
        member = (getattr(current, "properties", None) or {}).get(name)
        if member is not None:
            return member
        queue.extend(getattr(current, "extends", None) or ())
    return None


def _identity(ref):
    """(column, expression) per identity part of the entity a concept or reference stands for."""
    concept = _concept_of(ref)
    scheme = concept.get_identity_scheme()
    if not scheme:
        return [("id", ref)]
    parts = []
    for name in scheme:
        member = _identity_member(concept, name)
        column = getattr(member, "column_name", None) or name
        parts.append((column, PropertyReference(ref, name, member) if member is not None else ref))
    return parts


def _single_identity(rule, ref, role):
    if not isinstance(ref, (Concept, ConceptReference)):
        raise _not_evaluated(rule, "a " + role + " that is not a concept or a concept reference (" + str(ref) + ")")
    parts = _identity(ref)
    if len(parts) != 1:
        raise _not_evaluated(rule, "a " + role + " with a composite identity (" + str(ref) + ")")
    return parts[0][1]


def _link_write(rule, prop, subject, target):
    mapping = prop.mapped_to
    if not isinstance(mapping, JoinTable):
        raise _not_evaluated(rule, "writing " + member_label(prop) + ", which has no bridge table,")
    if mapping.index_keys or mapping.source_qualified or mapping.target_qualified or isinstance(target, tuple):
        raise _not_evaluated(rule, "writing the indexed, weighted or qualified bridge of " + member_label(prop))
    source = _single_identity(rule, subject, "link source")
    if prop.is_concept_to_concept:
        column, value = mapping.target_key, _single_identity(rule, target, "link target")
    else:
        column, value = prop.column_name, target
    return [_Insert(rule, mapping.table_name, [mapping.source_key, column], [source, value])]


def _n_ary_link_write(rule, rel, ends):
    """The row of an n-ary link: the first end's key, the keys of the ends between as text, the last
    end's key, in the columns the bridge keeps them in."""
    mapping = rel.mapped_to
    middle = middle_columns(rel)
    if not isinstance(mapping, JoinTable) or mapping.source_qualified or mapping.target_qualified:
        raise _not_evaluated(rule, "writing the qualified bridge of " + member_label(rel))
    if len(ends) != len(middle) + 2:
        raise RuleError(
            "rule " + describe_rule(rule) + ": " + member_label(rel) + " links " + str(len(middle) + 2)
            + " concepts, but its head gives " + str(len(ends)) + " ends -- give one per concept of its reading, in order."
        )
    keys = [_single_identity(rule, end, "link end") for end in ends]
    return [_Insert(rule, mapping.table_name, [mapping.source_key] + middle + [mapping.target_key], keys, middle)]


def _value_write(model, rule, prop, subject, value):
    if not isinstance(subject, (Concept, ConceptReference)):
        raise _not_evaluated(rule, "a value written through a navigation (" + str(subject) + ")")
    if isinstance(prop.mapped_to, ForeignKey):
        column = prop.mapped_to.column_name
        value = _single_identity(rule, value, "foreign-key target")
    else:
        column = prop.column_name or prop.name
    keys = _identity(subject)
    return _Update(
        rule, get_dest_table(model, prop), [k for k, _ in keys], [e for _, e in keys], column, value, prop
    )


def _is_stored_apart(prop):
    return isinstance(prop, Relationship) or isinstance(prop.mapped_to, JoinTable)


def _entity_writes(model, rule, creation):
    concept = creation._concept
    declared = concept.properties
    scheme = concept.get_identity_scheme()
    columns, exprs, key_columns = [], [], []
    for field, value in creation._properties.items():
        member = declared.get(field) or (_identity_member(concept, field) if field in scheme else None)
        if member is None and (scheme or field != "id"):
            raise _not_evaluated(rule, "the field " + repr(field) + ", which " + str(concept._concept_name)
                                 + " does not declare,")
        column = entity_field_column(field, member)
        if column is None:
            raise _not_evaluated(rule, "the linked field " + repr(field) + " of a new entity")
        if isinstance(value, (Concept, ConceptReference)):
            value = _single_identity(rule, value, "value of " + repr(field))
        columns.append(column)
        exprs.append(value)
        # The table's key: the identity's columns, else `id` (a creation that does not set it is
        # told by the columns it sets, as the engine tells it)
        if field in scheme or (not scheme and field == "id"):
            key_columns.append(column)
    missing = [name for name in scheme if name not in creation._properties]
    if missing:
        raise RuleError(
            "rule " + describe_rule(rule) + ": a new " + str(concept._concept_name)
            + " needs its identity field(s) " + ", ".join(missing)
        )
    return [_Create(rule, concept.table_name, columns, exprs, key_columns)]


def plan_rule_writes(model, rule):
    """The writes of one rule's consequences, in order."""
    writes = []
    for consequence in rule.consequences:
        if isinstance(consequence, PropertyReferenceCall):
            prop = consequence.prop_ref.prop_obj
            subject = consequence.prop_ref.concept_ref
            if _is_stored_apart(prop):
                writes.extend(_link_write(rule, prop, subject, consequence.target))
            else:
                writes.append(_value_write(model, rule, prop, subject, consequence.target))
        elif isinstance(consequence, RelationshipCall):
            args = list(consequence.args)
            if middle_columns(consequence.rel):
                writes.extend(_n_ary_link_write(rule, consequence.rel, args))
                continue
            if len(args) != 2:
                raise _not_evaluated(rule, "a link of " + str(len(args)) + " ends")
            writes.extend(_link_write(rule, consequence.rel, args[0], args[1]))
        elif isinstance(consequence, EntityCreation):
            writes.extend(_entity_writes(model, rule, consequence))
        elif not isinstance(consequence, PropertyFact):
            # A fact on an entity creation of the same rule is one of its fields already.
            raise _not_evaluated(rule, "the consequence " + consequence_text(consequence))
    return writes


# ---------------------------------------------------------------------------
# SQL


def _body_sql(model, rule, exprs):
    """The rule's body compiled with `exprs` projected as k0, k1, ..."""
    from ...query.query import Query

    body = Query(model, list(rule.query.filters))
    body.select(*[AliasedExpression(e, "k" + str(i)) for i, e in enumerate(exprs)])
    body.cross_join()
    return body.to_sql()


def _quoted(names, prefix=""):
    return [prefix + quote_identifier(n) for n in names]


def _insert_sql(model, write):
    table = quote_identifier(write.table)
    body = _body_sql(model, write.rule, write.exprs)
    derived = [
        "CAST(" + value + " AS VARCHAR)" if column in write.text_columns else value
        for column, value in zip(write.columns, _quoted(["k" + str(i) for i in range(len(write.columns))], "s."))
    ]
    present = " AND ".join(
        "d." + c + " = " + s for c, s in zip(_quoted(write.columns), derived)
    )
    return (
        "INSERT INTO " + table + " (" + ", ".join(_quoted(write.columns)) + ") SELECT DISTINCT "
        + ", ".join(derived) + " FROM (" + body + ") AS s WHERE "
        + " AND ".join(s + " IS NOT NULL" for s in derived)
        + " AND NOT EXISTS (SELECT 1 FROM " + table + " AS d WHERE " + present + ")"
    )


# The ledger of created entities, as the engine keeps it (see the module's docstring).
_WRITER = quote_identifier("__vesk_by")


def _match(names, left, right):
    return " AND ".join(left + "." + n + " IS NOT DISTINCT FROM " + right + "." + n for n in names)


def _creation_sql(model, write):
    """The statements that bring the entities `write` created to what its rule derives now."""
    table = quote_identifier(write.table)
    keyed = bool(write.key_columns)
    writer = ",".join(write.columns)
    ledger = quote_identifier("__vesk_created_" + write.table + ("" if keyed else "(" + writer + ")"))
    keys = _quoted(write.key_columns if keyed else write.columns)
    named = ", ".join(
        "s." + quote_identifier("k" + str(i)) + " AS " + c for i, c in enumerate(_quoted(write.columns))
    )
    present = ["TRUE"] + [
        "s." + quote_identifier("k" + str(i)) + " IS NOT NULL"
        for i, c in enumerate(write.columns) if keyed and c in write.key_columns
    ]
    derived = ("(SELECT DISTINCT " + named + " FROM (" + _body_sql(model, write.rule, write.exprs)
               + ") AS s WHERE " + " AND ".join(present) + ") AS w")
    mine = "b." + _WRITER + " = " + _sql_text(writer)

    def key_list(alias):
        return ", ".join(alias + "." + k for k in keys)

    gone = quote_identifier("__vesk_dl_gone")
    one_row_per_key = (
        "SELECT min(e.rowid) FROM " + table + " AS e JOIN (SELECT * FROM " + gone + " AS x WHERE NOT EXISTS "
        "(SELECT 1 FROM " + ledger + " AS b WHERE " + _match(keys, "b", "x") + ")) AS g ON "
        + _match(keys, "e", "g") + " GROUP BY " + key_list("g")
    )
    others = [c for c in _quoted(write.columns) if c not in keys]
    statements = [
        "CREATE TABLE IF NOT EXISTS " + ledger + " AS SELECT " + key_list("e") + ", CAST(NULL AS VARCHAR) AS "
        + _WRITER + " FROM " + table + " AS e LIMIT 0",
        "CREATE OR REPLACE TEMP TABLE " + gone + " AS SELECT " + key_list("b") + " FROM " + ledger + " AS b WHERE "
        + mine + " AND NOT EXISTS (SELECT 1 FROM " + derived + " WHERE " + _match(keys, "w", "b") + ")",
        "DELETE FROM " + ledger + " AS b USING " + gone + " AS g WHERE " + mine + " AND " + _match(keys, "b", "g"),
        "DELETE FROM " + table + " WHERE rowid IN (" + one_row_per_key + ")",
        "DROP TABLE " + gone,
    ]
    if others:
        statements.append(
            "UPDATE " + table + " SET " + ", ".join(c + " = w." + c for c in others) + " FROM " + derived
            + " WHERE " + _match(keys, table, "w") + " AND EXISTS (SELECT 1 FROM " + ledger + " AS b WHERE "
            + mine + " AND " + _match(keys, "b", "w") + ") AND ("
            + " OR ".join(table + "." + c + " IS DISTINCT FROM w." + c for c in others) + ")"
        )
    statements += [
        "INSERT INTO " + ledger + " SELECT " + key_list("w") + ", " + _sql_text(writer) + " FROM " + derived
        + " WHERE NOT EXISTS (SELECT 1 FROM " + ledger + " AS b WHERE " + mine + " AND " + _match(keys, "b", "w")
        + ") AND (NOT EXISTS (SELECT 1 FROM " + table + " AS e WHERE " + _match(keys, "e", "w")
        + ") OR EXISTS (SELECT 1 FROM " + ledger + " AS b WHERE " + _match(keys, "b", "w") + "))",
        "INSERT INTO " + table + " (" + ", ".join(_quoted(write.columns)) + ") SELECT "
        + ", ".join("w." + c for c in _quoted(write.columns)) + " FROM " + derived + " WHERE NOT EXISTS (SELECT 1 FROM "
        + table + " AS e WHERE " + _match(keys, "e", "w") + ")",
    ]
    return statements


def _creation_conflict(model, write):
    """Refuse two different rows derived for one created entity."""
    if not write.key_columns:
        return
    at = [write.columns.index(c) for c in write.key_columns]
    keys = _quoted(["k" + str(i) for i in at])
    shown = " || ', ' || ".join(
        _sql_text(c + " = ") + " || CAST(" + k + " AS VARCHAR)" for c, k in zip(write.key_columns, keys)
    )
    row = session_of(model).database.con.execute(
        "SELECT " + shown + " FROM (SELECT DISTINCT * FROM (" + _body_sql(model, write.rule, write.exprs)
        + ") WHERE " + " AND ".join(k + " IS NOT NULL" for k in keys) + ") GROUP BY " + ", ".join(keys)
        + " HAVING count(*) > 1 LIMIT 1"
    ).fetchone()
    if row is not None:
        raise RuleError(
            "rules creating " + write.table + " entities give one entity different fields: the entity " + row[0]
            + " (" + ", ".join(write.columns) + ")"
        )


def _sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def _update_sql(model, writes):
    first = writes[0]
    n = len(first.key_columns)
    keys = _quoted(["k" + str(i) for i in range(n)])
    value = quote_identifier("k" + str(n))
    bodies = " UNION ALL ".join(
        "SELECT * FROM (" + _body_sql(model, w.rule, list(w.key_exprs) + [w.expr]) + ")" for w in writes
    )
    key_text = " || ', ' || ".join("CAST(" + k + " AS VARCHAR)" for k in keys)
    conflict = _sql_text(
        "rules deriving " + member_label(first.member) + " give more than one value for the entity "
    )
    table = quote_identifier(first.table)
    column = quote_identifier(first.column)
    return (
        "UPDATE " + table + " SET " + column + " = s." + value + " FROM (SELECT " + ", ".join(keys)
        + ", CASE WHEN count(DISTINCT " + value + ") > 1 THEN error(" + conflict + " || " + key_text
        + ") ELSE min(" + value + ") END AS " + value + " FROM (" + bodies + ") AS u WHERE " + value
        + " IS NOT NULL GROUP BY " + ", ".join(keys) + ") AS s WHERE "
        + " AND ".join(table + "." + c + " = s." + k for c, k in zip(_quoted(first.key_columns), keys))
        + " AND " + table + "." + column + " IS DISTINCT FROM s." + value
    )


def write_derived_rows(model, rules):
    """Write what `rules` (one step of an evaluation, none reading another's output) derive.

    Entities first, then links, then property values: one UPDATE per written
    column, over the bodies of every rule of the step that writes it. All in
    one transaction: a refusal leaves the tables as they were.
    """
    creations, inserts, updates = [], [], {}
    for rule in rules:
        for write in plan_rule_writes(model, rule):
            if isinstance(write, _Create):
                creations.append(write)
            elif isinstance(write, _Insert):
                inserts.append(write)
            else:
                updates.setdefault(write.group_key(), []).append(write)
    for write in creations:
        _creation_conflict(model, write)
    statements = []
    for write in creations:
        statements += _creation_sql(model, write)
    for table in dict.fromkeys(write.table for write in inserts):
        statements.append("DELETE FROM " + quote_identifier(table))
    statements += [_insert_sql(model, write) for write in inserts]
    for (table, _keys, column), group in updates.items():
        column = quote_identifier(column)
        statements.append(
            "UPDATE " + quote_identifier(table) + " SET " + column + " = NULL WHERE " + column + " IS NOT NULL"
        )
        statements.append(_update_sql(model, group))
    _run_together(session_of(model).database.con, statements)


def _run_together(con, statements):
    if transaction_is_open(con):
        for statement in statements:
            con.execute(statement)
        return
    con.execute("BEGIN TRANSACTION")
    try:
        for statement in statements:
            con.execute(statement)
        con.execute("COMMIT")
    except BaseException:
        try:
            con.execute("ROLLBACK")
        except Exception:
            pass
        raise
