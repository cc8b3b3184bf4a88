"""Edges of a filter-less define: a relationship between concepts, called on its ends.

The edge table is the one the relation's rows live in for the subject's
concept (its bridge, or the default `rel_` table, created when missing with
the key types of its concepts). One INSERT ... SELECT adds the edges not yet
stored: edges accumulate over definitions, and a repeated one is skipped.
"""

from ..compiler.path_rewrite import resolve_edge_fields
from ..dsl.relationship import JoinTable, bridge_endpoint_key_sql, middle_columns
from .query_define_rows import (
    End,
    ensure_edge_table,
    insert_new_rows,
    key_type,
    refuse_non_entity,
    select_rows,
    storage_of,
)
from ..sql.refusals import LoadError
from ..sql.model_session import session_of

__all__ = ["apply_relationship_call", "write_edges"]

def _edge_columns(rel, src_col, dst_col, n_ends, label):
    middle = middle_columns(rel) or ["field_1"]
    if dst_col is not None and n_ends >= 3 and n_ends == len(middle) + 2:
        return [src_col] + middle + [dst_col]
    if dst_col is not None and n_ends == 2:
        return [src_col, dst_col]
    if dst_col is None and n_ends == 1:
        return [src_col]
    raise LoadError(
        label + ": " + str(n_ends) + " end(s) given, but its edges hold "
        + ("a source and a target (two ends, or " + str(len(middle) + 2) + " with the ones between them)"
           if dst_col is not None else "one end")
    )


def _concept_name(end, declared):
    concept = end.concept if end.concept is not None else declared
    return getattr(concept, "_concept_name", "")


def write_edges(query, rel, nodes, label):
    """Add the edges between `nodes` (the ends, in order) to the relation's edge table."""
    model = query.model
    ends = [End(node) for node in nodes]
    subject = ends[0].concept if ends else None
    subject_name = subject._concept_name if subject is not None else None
    table, src_col, dst_col = resolve_edge_fields(rel, model, subject_name)
    columns = _edge_columns(rel, src_col, dst_col, len(ends), label)
    if subject is None:
        subject = session_of(model).schema.concepts.get(getattr(rel, "source_concept_name", None))
    target = session_of(model).schema.concepts.get(getattr(rel, "target_concept_name", None) or "")
    types = [key_type(subject)] + ["VARCHAR"] * (len(columns) - 1)
    if dst_col is not None:
        types[-1] = key_type(target)
    rows = select_rows(query, ends, label)
    values = [rows.key(i) if end.concept is not None else rows.part(i) for i, end in enumerate(ends)]
    mapping = storage_of(rel, subject_name)
    if isinstance(mapping, JoinTable):
        values[0] = bridge_endpoint_key_sql(values[0], _concept_name(ends[0], subject), mapping.source_qualified)
        if dst_col is not None:
            values[-1] = bridge_endpoint_key_sql(values[-1], _concept_name(ends[-1], target), mapping.target_qualified)
    ensure_edge_table(session_of(model).database.con, table, columns, types)
    insert_new_rows(session_of(model).database.con, table, columns, values, rows)


def apply_relationship_call(self, cons):
    """Write the edges of one concept-to-concept relationship call; returns None.

    Its first and last ends are entities; a bare value there would be
    written as a key that no entity may have, and is refused.
    """
    label = "define(" + str(cons.rel.name) + "(...)) with no .where(...)"
    nodes = list(cons.args)
    for node in nodes[:1] + nodes[1:][-1:]:
        if End(node).is_bare_value() or node is None:
            refuse_non_entity(label, node)
    write_edges(self, cons.rel, nodes, label)
