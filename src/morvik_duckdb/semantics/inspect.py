"""Read-only inspection of a model's declarations: `schema`, `fields`, `to_concept`.

Everything is read from the model's in-memory registries at the moment of
each call; nothing touches the database or the engine, and nothing is
written. A member is a relationship when its `is_concept_to_concept` flag is
set, whatever its class: a unary flag or a value bridge is a property, a
foreign key onto another concept a relationship.
"""

from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference
from ..dsl.expression import PropertyReference
from ..dsl.property import Property
from ..dsl.relationship import Relationship
from ..sql.refusals import NotFoundError, OptionError
from ..sql.model_session import session_of

__all__ = ["ModelSchema", "fields", "schema", "to_concept"]

_SENTINEL = object()


def _identity_names(concept):
    identify_by = getattr(concept, "identify_by", None)
    if identify_by:
        return list(identify_by.keys())
    return ["id"]


def _split_members(concept):
    """(properties, relationships): member name to member, each in member order."""
    properties = {}
    relationships = {}
    for name, member in concept.properties.items():
        if member.is_concept_to_concept:
            relationships[name] = member
        else:
            properties[name] = member
    return properties, relationships


class ModelSchema:
    """Overview of the model's concepts, properties, relationships, and data sources."""

    def __init__(self, model):
        self.model = model

    def __getitem__(self, concept_name):
        concept = session_of(self.model).schema.concepts.get(concept_name)
        if concept is None:
            raise NotFoundError("Concept '" + format(concept_name, "") + "' not found in model.")
        return self._concept_to_dict(concept_name, concept)

    def _concept_to_dict(self, cname, concept):
        properties, relationships = _split_members(concept)
        return {
            "name": cname,
            "identity": _identity_names(concept),
            "properties": {
                name: {
                    "type": getattr(member, "target_type", "Any"),
                    "column": getattr(member, "column_name", None),
                }
                for name, member in properties.items()
            },
            "relationships": {
                name: {
                    "target": member.target_concept_name,
                    "inverse": getattr(member, "inverse", None),
                }
                for name, member in relationships.items()
            },
        }

    def to_dict(self):
        return {
            "concepts": {
                cname: self._concept_to_dict(cname, concept)
                for cname, concept in session_of(self.model).schema.concepts.items()
            }
        }

    def __repr__(self):
        lines = ["Model: " + str(self.model.name)]
        for cname, concept in session_of(self.model).schema.concepts.items():
            properties, relationships = _split_members(concept)
            lines.append("  Concept: " + str(cname))
            lines.append("    Identity: " + ", ".join(_identity_names(concept)))
            if properties:
                lines.append("    Properties: " + ", ".join(properties))
            if relationships:
                lines.append("    Relationships: " + ", ".join(relationships))
        return "\n".join(lines)


def schema(model):
    """Returns the ModelSchema overview for a model instance."""
    return ModelSchema(model)


def _value_field_names(concept):
    return [name for name, member in concept.properties.items() if not member.is_concept_to_concept]


def _registered(member, concept_name):
    """The concept registered under `concept_name` in the member's own model, or None."""
    if not concept_name:
        return None
    return session_of(member.model).schema.concepts.get(concept_name)


def _fields_through(path, target):
    """The value fields of `target`, all read through one traversal of `path`.

    One shared traversal keeps the fields of one related row together: read
    one by one through `path`, each field would walk the relationship anew,
    and a multi-valued one would pair every related row's field with every
    other's.
    """
    traversal = path.ref()
    return tuple(getattr(traversal, name) for name in _value_field_names(target))


def fields(rel):
    """Returns a tuple of PropertyReference objects representing the fields of a relation."""
    if isinstance(rel, Concept):
        return tuple(getattr(rel, name) for name in _value_field_names(rel))
    if isinstance(rel, ConceptReference):
        return tuple(getattr(rel, name) for name in _value_field_names(rel.concept))
    if isinstance(rel, PropertyReference):
        member = rel.prop_obj
        target = _registered(member, member.target_concept_name) if member.is_concept_to_concept else None
        if target is None:
            return (rel,)
        return _fields_through(rel, target)
    if isinstance(rel, (Property, Relationship)):
        if not rel.is_concept_to_concept:
            return (rel,)
        target = _registered(rel, rel.target_concept_name)
        source = _registered(rel, rel.source_concept_name) if target is not None else None
        if source is None:
            return (rel,)
        return _fields_through(PropertyReference(source, rel.name, rel), target)
    return (rel,)


def to_concept(obj, default=_SENTINEL):
    """Resolves a DSL handle to its underlying Concept instance."""
    handle = obj
    member = getattr(handle, "prop_obj", None)
    if member:
        handle = member
    if isinstance(handle, Concept):
        return handle
    if isinstance(handle, ConceptReference):
        return handle.concept
    if isinstance(handle, (Property, Relationship)):
        if handle.is_concept_to_concept and handle.target_concept_name:
            found = _registered(handle, handle.target_concept_name)
        else:
            found = _registered(handle, handle.source_concept_name)
        if found is not None:
            return found
    if default is not _SENTINEL:
        return default
    raise OptionError("Could not resolve handle " + format(handle, "") + " to a Concept.")
