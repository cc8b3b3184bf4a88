"""A property value or a primitive relationship, written by a filter-less define.

The consequence is a property call (`p.age(30)`, `p.manager(q)`) or a call of
a relationship whose value is not a concept (`tagged(p, "x")`). It becomes
one set-based statement over its rows, by the member's storage:

- a value column of the source's table: UPDATE ... FROM;
- a foreign key: UPDATE ... FROM of the column, on the source's table (a
  property, or a relationship whose column is on its source) or on the
  target's table; a target of None clears the link;
- a bridge, a value bridge or a three-ended edge table: the edges not yet
  stored are inserted.

An entity given two different values is refused, as is a link to something
that is not an entity.
"""

from ..dsl.expression import PropertyReferenceCall
from ..dsl.property import ForeignKey, Property
from ..dsl.relationship import JoinTable
from .query_define_relationship import write_edges
from .query_define_rows import End, refuse_non_entity, identity_columns, select_rows, storage_of, update_from_rows
from ..sql.refusals import LoadError
from ..sql.model_session import session_of

__all__ = ["apply_property_or_primitive_relationship"]


def _read_consequence(cons):
    """(relation, source, target value as written)."""
    if isinstance(cons, PropertyReferenceCall):
        return cons.prop_ref.prop_obj, cons.prop_ref.concept_ref, cons.target
    args = list(cons.args)
    # A unary relationship called on its one end states its flag.
    return cons.rel, args[0], (args[1] if len(args) > 1 else ())


def _reset_traversal_state(nodes):
    for node in nodes:
        if node is None:
            continue
        targets = getattr(node, "_traversed_targets", None)
        if targets is not None:
            try:
                targets.clear()
            except Exception:
                pass
        if hasattr(node, "relationship_path"):
            node.relationship_path = None


def apply_property_or_primitive_relationship(self, cons):
    """Write one property call or primitive relationship call; returns None."""
    rel, source, written_target = _read_consequence(cons)
    label = "define(" + str(getattr(rel, "name", "?")) + "(...)) with no .where(...)"
    ternary = len(getattr(rel, "concepts_and_roles", None) or ()) > 2
    target = written_target
    if not ternary and isinstance(target, tuple):
        if len(target) == 2:
            source, target = target
        elif not target:
            target = None
    _reset_traversal_state([source] + (list(target) if isinstance(target, (list, tuple)) else [target]))
    source_end = End(source)
    if source_end.concept is None:
        raise LoadError(label + ": the subject " + repr(source) + " is not a concept or a concept reference")
    if ternary:
        if not (isinstance(target, tuple) and len(target) == 2):
            raise LoadError(label + ": a relation of three ends takes its other two ends as a pair (a, b)")
        write_edges(self, rel, [source, target[0], target[1]], label)
        return None
    target_end = End(target)
    storage = storage_of(rel, source_end.concept._concept_name)
    if isinstance(storage, JoinTable) or (
        getattr(rel, "is_concept_to_concept", False) and not isinstance(storage, ForeignKey)
    ):
        if getattr(rel, "is_concept_to_concept", False) and (target is None or target_end.is_bare_value()):
            refuse_non_entity(label, target)
        write_edges(self, rel, [source, target], label)
        return None
    con = session_of(self.model).database.con
    if not getattr(rel, "is_concept_to_concept", False):
        column = getattr(rel, "column_name", None) or rel.name
        if target is None and written_target is not None:
            target_end = End(True)  # the empty call, or a pair without its second end: the flag is set
        rows = select_rows(self, [source_end, target_end], label)
        update_from_rows(
            con, source_end.concept.table_name, identity_columns(source_end.concept), rows.parts(0),
            column, rows.part(1), rows, "the member " + repr(str(rel.name)),
        )
        return None
    if target_end.is_bare_value():
        refuse_non_entity(label, target)
    what = "the link " + repr(str(rel.name))
    on_source = isinstance(rel, Property) or getattr(rel, "fk_on_source", False)
    if on_source:
        rows = select_rows(self, [source_end, target_end], label)
        value = rows.key(1) if target_end.concept is not None else rows.part(1)
        update_from_rows(
            con, source_end.concept.table_name, identity_columns(source_end.concept), rows.parts(0),
            storage.column_name, value, rows, what,
        )
        return None
    if target_end.concept is None:
        raise LoadError(label + ": the link is stored on the target's table, so the target must be an entity")
    rows = select_rows(self, [source_end, target_end], label)
    update_from_rows(
        con, target_end.concept.table_name, identity_columns(target_end.concept), rows.parts(1),
        storage.column_name, rows.key(0), rows, what,
    )
    return None
