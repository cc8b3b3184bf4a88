"""Edge-field resolution: where the edges of a relation live.

`Relationship`, `Property` and `JoinTable` are recognised by the names of
their classes (a derived class counts), so this module loads before the
declaration modules exist and never imports them.
"""

from .utils import get_pk_column, has_field, is_kind, read_field, type_name

__all__ = ["resolve_edge_fields"]


def _mapping(relation, concept_name):
    if concept_name and has_field(relation, "bridge_for"):
        return relation.bridge_for(concept_name)
    return relation.mapped_to


def resolve_edge_fields(relation, model, concept_name=None):
    """The (edge table, source key, target key) of a relation.

    `concept_name` names the concept whose edges are wanted (a subtype keeps a
    bridge of its own); without it the declaring concept's mapping is used.
    The names are plain, unquoted text; the target key is None for a
    relation without a target end.
    """
    if is_kind(relation, "Relationship"):
        mapping = _mapping(relation, concept_name)
        if is_kind(mapping, "JoinTable"):
            return mapping.table_name, mapping.source_key, mapping.target_key
        prefix = "rel_" + str(relation.source_concept_name).lower() + "_" + str(relation.name)
        if relation.target_concept_name is None:
            return prefix, "source_id", None
        return prefix + "_" + str(relation.target_concept_name).lower(), "source_id", "target_id"
    if is_kind(relation, "Property"):
        mapping = _mapping(relation, concept_name)
        if is_kind(mapping, "JoinTable"):
            return mapping.table_name, mapping.source_key, mapping.target_key
        target_name = read_field(relation, "target_concept_name")
        concepts = model._concepts
        if target_name is None or target_name not in concepts:
            raise ValueError(
                "Unsupported relation for path traversal: the property "
                + repr(read_field(relation, "name")) + " points at no declared concept "
                "(target " + repr(target_name) + "), so it has no edges to walk"
            )
        return (
            str(relation.source_concept_name).lower(),
            relation.column_name,
            get_pk_column(concepts[target_name]),
        )
    if type_name(relation) == "PropertyReference":
        return resolve_edge_fields(relation.prop_obj, model, concept_name)
    raise ValueError("Unsupported relation type for path traversal: " + type_name(relation))
