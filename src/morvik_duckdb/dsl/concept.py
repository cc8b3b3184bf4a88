"""Concepts: entity types backed by one table each."""

from .concept_helpers import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    AttributeRepresentation,
    CallableDict,
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
    _real_column_exists,
    describe_property_reachability,
    find_sibling_property_concepts,
)
from ..schema.concept_schema import register_concept_class, sync_concept_schema
from ..sql.quoting import quote_identifier
from .declared_names import check_concept_name, check_identity_field_names, is_reading_name
from .expression import BaseExpression, PropertyReference, PropertyReferenceCall
from .later_classes import later
from .path import PathNodeConceptReference, PathTraversalNodes
from .property import Property
from .relationship import Relationship
from .types import PRIMITIVE_TYPE_NAMES, resolve_primitive_type_name, resolve_type_role
from ..sql.model_session import concepts_of, session_of
from ..sql.refusals import ArgumentTypeError

__all__ = [
    "Concept",
    "RelationshipFact",
    "PropertyFact",
    "EntityCreation",
    "CallableString",
    "ConceptReference",
    "AttributeRepresentation",
    "CallableDict",
]


def _is_declaration(value):
    """Whether `value` is a Property or Relationship declaration object."""
    return isinstance(value, (Property, Relationship))


def _check_declaration_arguments(name, identify_by, extends):
    """Refuse parents and identity types that cannot be declared, before anything is registered."""
    for parent in extends or ():
        if not isinstance(parent, Concept):
            raise ArgumentTypeError(
                "Concept(" + repr(name) + ", extends=...) received " + repr(parent) + " ("
                + type(parent).__name__ + ") where a parent concept was expected -- pass the "
                "concepts themselves, e.g. extends=[Person]."
            )
    for field, value in (identify_by or {}).items():
        if isinstance(value, Concept) or getattr(resolve_type_role(value), "sql_type", None) is not None:
            continue
        if isinstance(value, str):
            resolve_primitive_type_name(value)
        raise ArgumentTypeError(
            "Concept(" + repr(name) + ", identify_by=...) gives the identity field " + repr(field)
            + " the type " + repr(value) + " (" + type(value).__name__ + ") -- an identity field "
            "takes a primitive type (Integer, String, ...), a type name such as \"String\", or a "
            "concept."
        )


def _undo_failed_declaration(concept, model, name, error):
    """Take back what a declaration that raised had registered: the model entry and its new table."""
    concepts = concepts_of(model)
    if concepts is not None and concepts.get(name) is concept:
        del concepts[name]
    session_of(model).schema.dirty = True
    if not concept.__dict__.get("_table_created", False):
        return
    try:
        session_of(model).database.con.execute("DROP TABLE IF EXISTS " + quote_identifier(concept.table_name))
    except Exception as exc:
        error.add_note(
            "The table " + repr(concept.table_name) + " this declaration created could not be "
            "dropped: " + str(exc)
        )


class Concept(
    BaseExpression,
    fields=(
        "_concept_name", "_identity_includes_type", "_synced", "_traversed_targets", "base_concept",
        "extends", "identify_by", "lookup_fields", "model", "partition_by", "partitions",
        "properties", "table_name",
    ),
):
    """Represents a domain entity type (maps directly to a database table)."""

    def __init__(
        self,
        model,
        name,
        table_name=None,
        identify_by=None,
        extends=None,
        identity_includes_type=False,
        partition_by=None,
        partitions=None,
        sync=True,
    ):
        check_concept_name(name)
        check_identity_field_names(name, identify_by)
        # A declaration that fails registers nothing: its arguments are checked
        # first, and a later failure takes back the model entry and the table.
        _check_declaration_arguments(name, identify_by, extends)
        try:
            self._declare(
                model, name, table_name, identify_by, extends, identity_includes_type, partition_by,
                partitions, sync,
            )
        except BaseException as error:
            _undo_failed_declaration(self, model, name, error)
            raise

    def _declare(
        self,
        model,
        name,
        table_name,
        identify_by,
        extends,
        identity_includes_type,
        partition_by,
        partitions,
        sync,
    ):
        self.model = model
        self._concept_name = name
        self.name = name
        self.table_name = table_name if table_name else str(self._concept_name).lower()
        self.identify_by = CallableDict(self, identify_by if identify_by else {})
        self.extends = extends if extends is not None and len(extends) else []
        self._identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions if partitions else {}
        self.properties = {}
        self._synced = sync

        session_of(model).schema.concepts[self._concept_name] = self

        for parent in self.extends:
            for member_name, member in list(parent.properties.items()):
                if member_name not in self.properties:
                    self.properties[member_name] = member
                    setattr(self, member_name, PropertyReference(self, member_name, member))

        if sync:
            self._sync_schema()
            for parent in self.extends:
                for member in list(parent.properties.values()):
                    member._sync_schema(self)

        for other in list(session_of(model).schema.concepts.values()):
            if other is self:
                continue
            for member in list(other.properties.values()):
                if getattr(member, "is_concept_to_concept", False) and getattr(
                    member, "target_concept_name", None
                ) == self._concept_name:
                    member._sync_schema(other)

        if self.identify_by:
            for field, value in list(self.identify_by.items()):
                # A field that a reading cannot carry as a role (a column name
                # of an existing table, say) is given as the member's name.
                role = ":" + field if is_reading_name(field) else ""
                short_name = None if role else field
                if isinstance(value, Concept):
                    text = (
                        "{Concept:" + self._concept_name + "} has {Concept:"
                        + value._concept_name + role + "}"
                    )
                else:
                    # A type named as text ("String", "Number.size(10,2)") has
                    # no `name` of its own; its resolved Type does.
                    type_name = getattr(resolve_type_role(value), "name", None)
                    if not isinstance(type_name, str):
                        type_name = str(value)
                    text = (
                        "{Concept:" + self._concept_name + "} has {Primitive:" + type_name
                        + role + "}"
                    )
                member = Property(self.model, text, column_name=field, short_name=short_name)
                member.name = field
                member.is_concept_to_concept = isinstance(value, Concept)
                self.properties[field] = member
                setattr(self, field, PropertyReference(self, field, member))

    def ref(self, alias=None):
        """Creates a new aliased reference variable of this concept."""
        if alias is None:
            number = session_of(self.model).compiling.next_ref_number()
            reference = ConceptReference(self, self._concept_name + "_" + str(number))
            reference._auto_alias = True
            return reference
        return ConceptReference(self, alias)

    def new(self, *args, **kwargs):
        """Creates an entity-creation description for data loading."""
        fields = {}
        if args and isinstance(args[0], dict):
            fields.update(args[0])
        fields.update(kwargs)
        for key in fields:
            if key not in self.properties:
                member = Property(
                    self.model, "{Concept:" + self._concept_name + "} has {Primitive:String:" + key + "}"
                )
                self.properties[key] = member
                setattr(self, key, PropertyReference(self, key, member))
        return EntityCreation(self, fields)

    def __call__(self, arg):
        """Enables casting path nodes or defining subclass insertions."""
        if isinstance(arg, PathTraversalNodes):
            traversal = arg.traversal
            if not hasattr(traversal, "_node_concept_refs"):
                traversal._node_concept_refs = {}
            memo = traversal._node_concept_refs
            if self._concept_name not in memo:
                memo[self._concept_name] = PathNodeConceptReference(self, traversal)
            return memo[self._concept_name]
        if isinstance(arg, (Concept, ConceptReference, PropertyReference, PropertyReferenceCall)):
            scheme = self.get_identity_scheme()
            if len(scheme) > 1 and isinstance(arg, (Concept, ConceptReference)):
                arg_concept = arg.concept if isinstance(arg, ConceptReference) else arg
                if set(arg_concept.get_identity_scheme()) == set(scheme):
                    return arg
            key = next(iter(scheme)) if scheme else "id"
            return Concept.new(self, **{key: arg})
        raise ArgumentTypeError(
            "Concept '" + str(self._concept_name) + "' is not callable with argument of type "
            + type(arg).__name__
        )

    def to_identity(self, **kwargs):
        """A fresh auto-aliased reference standing for the entity these identity values name."""
        number = session_of(self.model).compiling.next_ref_number()
        reference = ConceptReference(self, str(self._concept_name) + "_" + str(number))
        reference._auto_alias = True
        reference.lookup_fields = dict(kwargs)
        return reference

    lookup = to_identity

    def get_identity_scheme(self):
        """The concept's identity fields, own or inherited, with type roles resolved."""
        if self.identify_by:
            merged = dict(self.identify_by)
        else:
            merged = {}
            for parent in self.extends:
                merged.update(parent.get_identity_scheme())
        return {field: resolve_type_role(value) for field, value in merged.items()}

    def get_identity_includes_type(self):
        """Whether identity constraints are partitioned by concept type, own or inherited."""
        if self._identity_includes_type:
            return True
        for parent in self.extends:
            if parent.get_identity_includes_type():
                return True
        return False

    def get_labels(self):
        """The concept's name, then every ancestor's, each once."""
        labels = [self._concept_name]
        for parent in self.extends:
            labels.extend(parent.get_labels())
        seen = set()
        unique = []
        for label in labels:
            if label not in seen:
                seen.add(label)
                unique.append(label)
        return unique

    @property
    def _attributes(self):
        attributes = {}
        for parent in self.extends:
            attributes.update(parent._attributes)
        for member_name, member in self.properties.items():
            if getattr(member, "is_concept_to_concept", False):
                target_name = getattr(member, "target_concept_name", None)
                target = session_of(self.model).schema.concepts.get(target_name)
                if target is None:
                    target = target_name
                attributes[member_name] = AttributeRepresentation(target, True)
            else:
                target_type = getattr(member, "target_type", None)
                try:
                    target = PRIMITIVE_TYPE_NAMES.get(target_type, target_type)
                except TypeError:
                    target = target_type
                attributes[member_name] = AttributeRepresentation(target, False)
        return attributes

    @property
    def name(self):
        """Returns either the semantic 'name' PropertyReference if defined/inherited, or the concept name string."""
        fields = self.__dict__
        properties = fields.get("properties") or {}
        if "name" in properties:
            return PropertyReference(self, "name", properties["name"])
        for parent in fields.get("extends") or []:
            try:
                result = parent.name
                if isinstance(result, PropertyReference):
                    return PropertyReference(self, "name", result.prop_obj)
            except AttributeError:
                continue
        return fields.get("_concept_name")

    def require(self, condition, name=None):
        """Registers an invariant constraint condition for this concept."""
        if name is None:
            name = str(self._concept_name) + "_requirement"
        session_of(self.model).requirements.checker.require(self.model, name, condition)
        return self

    def __getattr__(self, name):
        fields = self.__dict__
        concept_name = fields.get("_concept_name")
        # A declared field the concept does not hold is absent, never a member.
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST or name in type(self)._fields:
            raise AttributeError(
                "Concept '" + str(concept_name) + "' has no attribute '" + name + "'"
            )
        properties = fields.get("properties")
        if properties is None:
            raise AttributeError(
                "Concept '" + str(concept_name) + "' has no attribute '" + name + "'"
            )

        if name in properties:
            return PropertyReference(self, name, properties[name])

        wanted = name.upper()
        for key, member in list(properties.items()):
            if key.upper() == wanted:
                properties[name] = member
                reference = PropertyReference(self, name, member)
                object.__setattr__(self, name, reference)
                return reference

        for parent in fields.get("extends") or []:
            try:
                result = getattr(parent, name)
                if isinstance(result, PropertyReference):
                    return PropertyReference(self, name, result.prop_obj)
            except AttributeError:
                continue

        if name == "id":
            return self._declare_automatic_member("id", "String")

        if getattr(self, "_is_cte_backed", False) or _real_column_exists(
            self.model, self.table_name, name
        ):
            return self._declare_automatic_member(name, "Float")

        siblings = find_sibling_property_concepts(self.model, self, name)
        if siblings:
            raise AttributeError(
                str(concept_name) + " has no property " + repr(name) + "."
                + describe_property_reachability(self.model, concept_name, name, siblings)
            )
        raise AttributeError(
            str(concept_name) + " has no property " + repr(name) + ". Undeclared properties are "
            "not auto-created -- declare it first (e.g. via Concept.new(...), "
            "model.data(df).to_schema(), or defining a Property explicitly) before accessing it."
        )

    def _declare_automatic_member(self, name, type_name):
        """Declare `name` as a value member with its own column (the automatic `id`, a live column)."""
        member = Property(
            self.model,
            "{Concept:" + self._concept_name + "} has {Primitive:"
            + PRIMITIVE_TYPE_NAMES[type_name].name + "}",
            column_name=name,
        )
        member.name = name
        member.is_concept_to_concept = False
        self.properties[name] = member
        reference = PropertyReference(self, name, member)
        object.__setattr__(self, name, reference)
        return reference

    def __getitem__(self, key):
        if key in self.properties:
            return getattr(self, key)
        raise KeyError(key)

    def __setattr__(self, name, value):
        if name == "name":
            if _is_declaration(value):
                value.bind_name(self, "name")
                self.properties["name"] = value
                return
            if isinstance(value, PropertyReference):
                self.__dict__["name"] = value
                return
            self._concept_name = value
            return
        if _is_declaration(value):
            value.bind_name(self, name)
            self.properties[name] = value
            self.__dict__[name] = PropertyReference(self, name, value)
            return
        object.__setattr__(self, name, value)

    def __str__(self):
        return "{Concept:" + str(self._concept_name) + "}"

    def __format__(self, format_spec):
        if not format_spec:
            return "{Concept:" + str(self._concept_name) + "}"
        return "{Concept:" + str(self._concept_name) + ":" + str(format_spec) + "}"

    def _sync_schema(self):
        session_of(self.model).schema.dirty = True
        sync_concept_schema(self)


later.Concept = Concept


register_concept_class(Concept)
