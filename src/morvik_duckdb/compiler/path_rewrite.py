"""Edge-field resolution: where the edges of a relation live.

`Relationship`, `Property`, `JoinTable` and property references are told
apart by their classes (a derived class counts), found in the node registry
when a relation is resolved: the declaration modules load after this one.
"""

from ..dsl.nodes import node_classes
from ..dsl.node_utils import get_pk_column
from ..sql.refusals import QueryShapeError
from ..sql.model_session import session_of

__all__ = ["resolve_edge_fields"]


def _mapping(relation, concept_name):
    if concept_name and hasattr(relation, "bridge_for"):
        return relation.bridge_for(concept_name)
    return relation.mapped_to


def resolve_edge_fields(relation, model, concept_name=None):
    """The (edge table, source key, target key) of a relation.

    `concept_name` names the concept whose edges are wanted (a subtype keeps a
    bridge of its own); without it the declaring concept's mapping is used.
    The names are plain, unquoted text; the target key is None for a
    relation without a target end.
    """
    c = node_classes()
    if isinstance(relation, c.Relationship):
        mapping = _mapping(relation, concept_name)
        if isinstance(mapping, c.JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        prefix = "rel_" + str(relation.source_concept_name).lower() + "_" + str(relation.name)
        if relation.target_concept_name is None:
            return prefix, "source_id", None
        return prefix + "_" + str(relation.target_concept_name).lower(), "source_id", "target_id"
    if isinstance(relation, c.Property):
        mapping = _mapping(relation, concept_name)
        if isinstance(mapping, c.JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        target_name = getattr(relation, "target_concept_name", None)
        concepts = session_of(model).schema.concepts
        if target_name is None or target_name not in concepts:
            raise QueryShapeError(
                "Unsupported relation for path traversal: the property "
                + repr(getattr(relation, "name", None)) + " points at no declared concept "
                "(target " + repr(target_name) + "), so it has no edges to walk"
            )
        return (
            str(relation.source_concept_name).lower(),
            relation.column_name,
            get_pk_column(concepts[target_name]),
        )
    if type(relation) is c.PropertyReference:
        return resolve_edge_fields(relation.prop_obj, model, concept_name)
    raise QueryShapeError("Unsupported relation type for path traversal: " + type(relation).__name__)
