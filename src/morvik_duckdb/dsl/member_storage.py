"""Where the rows of a relationship or property live: its physical descriptor.

`resolve_relation_physical` classifies a relationship or property into one of
six storage kinds and names its table and columns (a dict). The column kinds
keep one value per row of a concept's table; the others are bridge tables.
"""

from .node_utils import get_pk_column
from .property import ForeignKey, Property
from .relationship import JoinTable, Relationship
from ..sql.refusals import DeclarationError
from ..sql.model_session import session_of

__all__ = ["COLUMN_KINDS", "resolve_relation_physical"]

COLUMN_KINDS = frozenset({"flag_column", "scalar_column", "fk_column"})


def _column_descriptor(kind, concept, value_col):
    return {
        "kind": kind,
        "table": concept.table_name,
        "pk_col": get_pk_column(concept),
        "value_col": value_col,
    }


def _bridge_descriptor(kind, mapping):
    phys = {
        "kind": kind,
        "table": mapping.table_name,
        "src_col": mapping.source_key,
        "tgt_col": mapping.target_key,
    }
    # Ends that store "<Concept>:<key>" are written in that form (see the builders).
    if getattr(mapping, "source_qualified", False):
        phys["src_qualified"] = True
    if getattr(mapping, "target_qualified", False):
        phys["tgt_qualified"] = True
    return phys


def _name_or_column(relation):
    return relation.column_name or relation.name


def _resolve_relationship(rel, model):
    mapping = rel.mapped_to
    if rel.is_concept_to_concept and getattr(rel, "value_type", None) is not None:
        if not isinstance(mapping, JoinTable):
            raise DeclarationError(
                "Weighted-binary relationship " + repr(str(rel.name)) + " must be JoinTable-mapped for "
                "procedural DML -- weighted-binary relations are always JoinTable-backed."
            )
        phys = _bridge_descriptor("weighted_join_table", mapping)
        phys["value_col"] = rel.value_column_name or "value"
        return phys
    bridge = getattr(rel, "primitive_bridge_mapping", None)
    if bridge is not None and bridge() and isinstance(mapping, JoinTable):
        return _bridge_descriptor("value_join_table", mapping)
    if isinstance(mapping, JoinTable):
        return _bridge_descriptor("join_table", mapping)
    if rel.target_concept_name is None:
        concept = session_of(model).schema.concepts[rel.source_concept_name]
        phys = _column_descriptor("flag_column", concept, _name_or_column(rel))
        target_type = getattr(rel, "target_type", None)
        phys["is_boolean"] = target_type is not None and getattr(target_type, "sql_type", None) == "BOOLEAN"
        return phys
    if isinstance(mapping, ForeignKey):
        if getattr(rel, "fk_on_source", False):
            return _column_descriptor("fk_column", session_of(model).schema.concepts[rel.source_concept_name], mapping.column_name)
        # The column lives on the target's table and holds the source's key:
        # a row of the source's key and the target's key selects the target's
        # row by the target's key and stores the source's key there.
        phys = _column_descriptor("fk_column", session_of(model).schema.concepts[rel.target_concept_name], mapping.column_name)
        phys["keyed_by_target"] = True
        return phys
    return {
        "kind": "join_table",
        "table": "rel_" + str(rel.source_concept_name).lower() + "_" + str(rel.name) + "_"
        + str(rel.target_concept_name).lower(),
        "src_col": "source_id",
        "tgt_col": "target_id",
    }


def _resolve_property(prop, model):
    mapping = prop.mapped_to
    if prop.is_concept_to_concept and getattr(prop, "target_type", None) is not None:
        if not isinstance(mapping, JoinTable):
            raise DeclarationError(
                "Weighted-binary property " + repr(str(prop.name)) + " must be JoinTable-mapped for "
                "procedural DML -- weighted-binary properties are always JoinTable-backed."
            )
        phys = _bridge_descriptor("weighted_join_table", mapping)
        phys["value_col"] = _name_or_column(prop)
        return phys
    if len(getattr(prop, "concepts_and_roles", None) or ()) > 2:
        raise DeclarationError(
            "Ternary (edge-table) Property " + repr(str(prop.name))
            + " is not yet supported by the procedural wendel DSL."
        )
    concept_of = lambda: session_of(model).schema.concepts[prop.source_concept_name]  # noqa: E731
    if prop.is_concept_to_concept:
        if isinstance(mapping, JoinTable):
            return _bridge_descriptor("join_table", mapping)
        column = mapping.column_name if isinstance(mapping, ForeignKey) else _name_or_column(prop)
        return _column_descriptor("fk_column", concept_of(), column)
    return _column_descriptor("scalar_column", concept_of(), _name_or_column(prop))


def resolve_relation_physical(relation, model):
    """The physical descriptor of a `Relationship` or `Property`: kind, table and columns."""
    if isinstance(relation, Relationship):
        return _resolve_relationship(relation, model)
    if isinstance(relation, Property):
        return _resolve_property(relation, model)
    raise DeclarationError("Unsupported relation type for procedural DML: " + type(relation).__name__)
