"""Writing the rows that non-recursive rules derive, on the model's connection.

The engine evaluates rules; this writer stands in for it on the groups of
rules without recursion that the engine refuses (a head on a concept whose
identity has several columns). Each consequence
of a rule becomes one or more writes; each write's rows come from the rule's
body compiled through the query compiler (the road `to_sql` takes) with the
written values as projections, and reach the table with one set-based
statement:

- an entity (`Concept.new(...)`, `Adult(p)`): the identities not yet in the
  concept's table are inserted; each other field is then written like a
  property value;
- a link (a relationship, or a member mapped onto a bridge table): the rows
  not yet in the bridge table are inserted;
- a property value (a column of the owner's table, a foreign key included):
  one UPDATE ... FROM over the bodies of every rule of the step that writes
  it, refusing an entity given two different values.

Derived rows are added, never retracted: a row whose support later goes away
stays until it is deleted. NULL keys and NULL values are never written.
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
from ...dsl.relationship import JoinTable, Relationship
from ...sql.quoting import quote_identifier
from ...compiler.datalog_helpers import entity_field_column, get_dest_table
from .datalog_rule import consequence_text, describe_rule, member_label

__all__ = ["write_derived_rows"]


class _Insert:
    """Rows of `columns` added to `table` unless an equal row is there."""

    def __init__(self, rule, table, columns, exprs):
        self.rule, self.table, self.columns, self.exprs = rule, table, columns, exprs


class _Update:
    """`column` of `table` set, on the row whose `key_columns` match, to the derived value."""

    def __init__(self, rule, table, key_columns, key_exprs, column, expr, member):
        self.rule, self.table, self.key_columns, self.key_exprs = rule, table, key_columns, key_exprs
        self.column, self.expr, self.member = column, expr, member

    def group_key(self):
        return (self.table, tuple(self.key_columns), self.column)


def _not_evaluated(rule, what):
    return NotImplementedError(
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
    key_columns, key_exprs, updates = [], [], []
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
        if field in scheme or not scheme:
            key_columns.append(column)
            key_exprs.append(value)
        else:
            updates.append((column, value, member))
    missing = [name for name in scheme if name not in creation._properties]
    if missing:
        raise ValueError(
            "rule " + describe_rule(rule) + ": a new " + str(concept._concept_name)
            + " needs its identity field(s) " + ", ".join(missing)
        )
    writes = [_Insert(rule, concept.table_name, key_columns, key_exprs)]
    for column, value, member in updates:
        writes.append(_Update(rule, concept.table_name, key_columns, key_exprs, column, value, member))
    return writes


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
    derived = _quoted(["k" + str(i) for i in range(len(write.columns))], "s.")
    present = " AND ".join(
        "d." + c + " = " + s for c, s in zip(_quoted(write.columns), derived)
    )
    return (
        "INSERT INTO " + table + " (" + ", ".join(_quoted(write.columns)) + ") SELECT DISTINCT "
        + ", ".join(derived) + " FROM (" + body + ") AS s WHERE "
        + " AND ".join(s + " IS NOT NULL" for s in derived)
        + " AND NOT EXISTS (SELECT 1 FROM " + table + " AS d WHERE " + present + ")"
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

    New entities and links first, then property values: one UPDATE per
    written column, over the bodies of every rule of the step that writes it.
    """
    inserts, updates = [], {}
    for rule in rules:
        for write in plan_rule_writes(model, rule):
            if isinstance(write, _Insert):
                inserts.append(write)
            else:
                updates.setdefault(write.group_key(), []).append(write)
    for write in inserts:
        model.con.execute(_insert_sql(model, write))
    for group in updates.values():
        model.con.execute(_update_sql(model, group))
