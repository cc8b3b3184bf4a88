"""Concept references, entity creation, facts, callable values, reserved member
names and member reachability hints."""

import warnings

from ..schema.column_cache import column_exists
from .expression import AliasedExpression, BaseExpression, PropertyReference, check_alias_name
from .later_classes import later
from .nodes import Node, register_kind
from .types import resolve_type_role
from ..sql.model_session import concepts_of, declared_concepts, session_of
from ..sql.refusals import DeclarationError

CONCEPT_ATTRIBUTE_BLOCKLIST = frozenset(
    {
        "Concept", "Enum", "OriginalConcept", "Property", "Relationship", "active_target",
        "arg", "args", "children", "concept", "concept_ref", "define", "definition", "df",
        "expr", "exprs", "filters", "func", "get_identity_scheme", "get_pk_column",
        "identify_by", "is_concept_to_concept", "left", "lookup_fields", "model", "op",
        "original_call", "original_concept", "projections", "prop_obj", "prop_ref",
        "properties", "relationship_path", "right", "select", "semiring",
        "source_concept_name", "sync", "synced", "table", "table_name", "target",
        "target_concept_name", "target_type", "to_df", "to_pandas", "values", "where",
        "wrapper",
    }
)

_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = frozenset(
    {"extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name"}
)

_UNDECLARED_HINT = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via "
    "Concept.new(...), model.data(df).to_schema(), or defining a Property explicitly) before "
    "accessing it."
)


def check_property_name_not_reserved(name, concept_name=None):
    """Refuse a member name that would replace a concept's own structural attribute."""
    if name not in _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES:
        return
    place = " on " + repr(concept_name) if concept_name else ""
    raise DeclarationError(
        repr(name) + " is reserved" + place + " -- it collides with a Concept's own structural "
        "attribute (e.g. Concept.model, the concept's back-reference to its owning Model) and "
        "assigning a Property/Relationship to it would silently break every later use of that "
        "attribute across the whole model, not just this property. Use a different member "
        "name, e.g. " + str(name) + "_, with column_name=" + repr(name)
        + " to keep the real column name."
    )


def _declared_member_hint(concept, name):
    """Why a member the concept declares under a name that references keep cannot be read here."""
    declared = getattr(concept, "__dict__", {}).get("properties") or {}
    if not isinstance(name, str) or name.startswith("_") or name not in declared:
        return ""
    return (
        " -- " + repr(name) + " names a member of " + str(concept.__dict__.get("_concept_name")) + ", but "
        "references keep that name for themselves: read it on the concept, or declare the member under "
        "another name (column_name=" + repr(name) + " keeps its column)"
    )


def warn_if_unreachable_member_name(kind, fstring, name):
    """Warn when a member is declared under a name that reference resolution never resolves.

    Such a member gets its column and is read on the concept itself, but
    `c = Concept.ref(); c.<name>` and `c[<name>]` fail, so a query over two
    references of the concept cannot name it.
    """
    if not (isinstance(name, str) and (name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST)):
        return

    warnings.warn(
        "Model." + kind + "(" + repr(fstring) + "): the member name " + repr(name) + " is one that "
        "concept references never resolve (the system reads that attribute itself), so the member can "
        "be read on the concept only, never through Concept.ref(). Declare it under another name, e.g. "
        + str(name).strip("_") + "_value, with column_name=" + repr(name) + " to keep the column name.",
        stacklevel=4,
    )


_ABSENT = object()


def member_slots(model, holder, name):
    """What `holder` and every concept of the model hold under a member `name` now.

    Taken before a declaration attaches itself, so that `restore_member_slots`
    can take a failed declaration back out without losing what was there.
    """
    owners = [holder] + [c for c in list((concepts_of(model) or {}).values()) if c is not holder]
    slots = []
    for owner in owners:
        fields = getattr(owner, "__dict__", None)
        if not isinstance(fields, dict):
            continue
        properties = fields.get("properties")
        held = properties.get(name, _ABSENT) if isinstance(properties, dict) else _ABSENT
        slots.append((owner, held, fields.get(name, _ABSENT)))
    return slots


def restore_member_slots(model, declaration, name, slots):
    """Undo what a failed `declaration` attached under `name` (members and their references)."""
    for owner, held, attribute in slots:
        fields = owner.__dict__
        properties = fields.get("properties")
        if isinstance(properties, dict) and properties.get(name) is declaration:
            if held is _ABSENT:
                del properties[name]
            else:
                properties[name] = held
        current = fields.get(name)
        if isinstance(current, PropertyReference) and current.__dict__.get("prop_obj") is declaration:
            if attribute is _ABSENT:
                del fields[name]
            else:
                fields[name] = attribute
    session_of(model).schema.dirty = True


def _is_relationship(value):
    return isinstance(value, later.Relationship)


class RelationshipFact:
    """Represents a relationship fact assertion: e.g. source -> target relationship link."""

    def __init__(self, relationship_name, source, target):
        self.relationship_name = relationship_name
        self._source = source
        self._target = target


class PropertyFact:
    """Represents a primitive property fact assertion on a newly created entity."""

    def __init__(self, entity_creation, property_name, value):
        self.entity_creation = entity_creation
        self.property_name = property_name
        self.value = value


class EntityCreation(Node, fields=("_concept", "_var_name")):
    """The payload of a new entity of a concept, with its field values."""

    _children = ("*_properties",)

    def __init__(self, concept, fields):
        self._concept = concept
        self._properties = fields
        number = session_of(concept.model).compiling.next_ref_number()
        self._var_name = concept._concept_name.lower() + "_" + str(number)

    def __getattr__(self, name):
        """Supports traversal assertions: e.g. o_fact.shipments(s_fact1) returning a RelationshipFact."""
        concept = self.__dict__.get("_concept")
        concept_name = concept.__dict__.get("_concept_name") if concept is not None else None
        if concept is None or name in type(self)._fields:
            raise AttributeError(
                "EntityCreation for concept '" + str(concept_name) + "' has no attribute '"
                + str(name) + "'"
            )
        attributes = concept._attributes
        if name not in attributes:
            raise AttributeError(
                "EntityCreation for concept '" + str(concept_name) + "' has no attribute '"
                + str(name) + "'"
            )
        member = concept.properties.get(name)
        if attributes[name]._is_relationship and _is_relationship(member):

            def link_func(target):
                return RelationshipFact(name, self, target)

            return link_func

        def prop_func(value):
            self._properties[name] = value
            return PropertyFact(self, name, value)

        return prop_func


class CallableString(str):
    """A string subclass that supports method call syntax to alias expressions."""

    def __new__(cls, value, ref_obj=None):
        text = str.__new__(cls, value)
        text.ref_obj = ref_obj
        return text

    def __call__(self, alias_name=None):
        if alias_name is None:
            return self
        check_alias_name(alias_name)
        return AliasedExpression(self.ref_obj, alias_name)


class ConceptReference(
    BaseExpression, fields=("concept", "alias", "is_optional", "lookup_fields", "_traversed_targets")
):
    """A named variable ranging over the entities of a concept."""

    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self):
        """Marks this variable as joining optionally (LEFT JOIN)."""
        self.is_optional = True
        return self

    def __getattr__(self, name):
        return ConceptReference._member_or_absent_field(self, name)

    def _member_or_absent_field(self, name):
        """The member `name` reads; a declared field the reference does not hold is absent."""
        if name in type(self)._fields:
            raise AttributeError(
                "the reference " + repr(str(self.__dict__.get("alias"))) + " does not hold its field "
                + repr(name)
            )
        return ConceptReference._resolve_member(self, name)

    def __getitem__(self, key):
        return ConceptReference._resolve_member(self, key)

    def __repr__(self):
        return self.alias

    def _resolve_member(self, name):
        fields = self.__dict__
        if not isinstance(name, str) or name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError(
                "ConceptReference '" + str(fields.get("alias")) + "' has no attribute '"
                + str(name) + "'" + _declared_member_hint(fields.get("concept"), name)
            )
        concept = fields.get("concept")
        if concept is None:
            raise AttributeError(
                "ConceptReference '" + str(fields.get("alias")) + "' has no attribute '"
                + str(name) + "'"
            )
        concept_name = concept._concept_name
        if name == "id" and "id" not in concept.properties:
            scheme = concept.get_identity_scheme()
            if len(scheme) == 1:
                only_field = next(iter(scheme))
                if only_field != "id":
                    return getattr(self, only_field)
            if "id" not in concept.properties:
                getattr(concept, "id")
        if name not in concept.properties:
            try:
                getattr(concept, name)
            except AttributeError:
                pass
        if name in concept.properties:
            return PropertyReference(self, name, concept.properties[name])
        # A member a parent declared after this concept was made is inherited
        # but not copied; look at the parents before calling the name foreign,
        # since the parent itself would otherwise be reported as a sibling.
        for parent in concept.extends:
            try:
                value = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(value, PropertyReference):
                return PropertyReference(self, name, value.prop_obj)
        siblings = find_sibling_property_concepts(concept.model, concept, name)
        if siblings:
            raise AttributeError(
                str(concept_name) + " has no property " + repr(name) + "."
                + describe_property_reachability(concept.model, concept_name, name, siblings)
            )
        raise AttributeError(str(concept_name) + " has no property " + repr(name) + _UNDECLARED_HINT)


later.ConceptReference = ConceptReference


class AttributeRepresentation:
    """Represents an attribute's target and whether it is a relationship."""

    def __init__(self, target, is_relationship):
        self._target = target
        self._is_relationship = is_relationship


@register_kind
class CallableDict(dict):
    """A dictionary subclass that is also callable.
    Supports both dict-like access and method-like call config for identity properties."""

    def __init__(self, concept, initial_dict=None):
        super().__init__(initial_dict if initial_dict else {})
        self.concept = concept

    def __call__(self, *props):
        for prop in props:
            if prop.concept_ref is not self.concept:
                raise DeclarationError("Cannot configure identity using property of another concept")
        self.clear()
        for prop in props:
            # `_name` is the member name whatever the caller; `name` may be
            # redirected to the target concept's member of that name.
            key = prop.__dict__.get("_name") if isinstance(prop, PropertyReference) else prop.name
            self[key] = resolve_type_role(prop.prop_obj.target_type)
        self.concept._sync_schema()
        return None


def find_sibling_property_concepts(model, requesting_concept, name):
    """The other concepts of the model that declare a member `name`."""
    if name == "id":
        return []
    if getattr(requesting_concept, "_is_cte_backed", False):
        return []
    siblings = []
    for concept in declared_concepts(model):
        if concept is requesting_concept:
            continue
        if getattr(concept, "_is_cte_backed", False):
            continue
        if name in (concept.properties or {}):
            siblings.append(concept._concept_name)
    return siblings


def find_reachable_property_paths(model, start_concept_name, prop_name, max_hops=3):
    """The shortest member paths from a concept to concepts that own `prop_name`."""
    own_names = {}
    links = {}
    for concept in declared_concepts(model):
        cname = concept._concept_name
        own_names[cname] = set()
        links[cname] = []
        for member_name, member in (concept.properties or {}).items():
            if getattr(member, "is_concept_to_concept", False):
                target_name = getattr(member, "target_concept_name", None)
                if target_name:
                    links[cname].append((member_name, target_name))
            else:
                own_names[cname].add(member_name)
    if start_concept_name not in own_names:
        return []
    found = []
    depth = {start_concept_name: 0}
    queue = [(start_concept_name, [])]
    while queue:
        node, path = queue.pop(0)
        if len(path) >= max_hops:
            continue
        for member_name, target_name in links.get(node, []):
            step = path + [member_name]
            if prop_name in own_names.get(target_name, ()):
                found.append(step)
                continue
            if target_name in depth and depth[target_name] != len(step):
                continue
            depth[target_name] = len(step)
            queue.append((target_name, step))
    if not found:
        return []
    shortest = min(len(p) for p in found)
    return [p for p in found if len(p) == shortest]


def _walk_to_target_concept_name(model, start_concept_name, path):
    current = start_concept_name
    for member_name in path:
        concept = session_of(model).schema.concepts.get(current)
        if concept is None:
            continue
        member = concept.properties.get(member_name)
        if member is None:
            continue
        target_name = getattr(member, "target_concept_name", None)
        if target_name:
            current = target_name
    return current


def describe_property_reachability(model, start_concept_name, prop_name, siblings):
    """The paragraph that tells where a member of another concept can be reached."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return (
            f"\n\nNot reachable from {start_concept_name} (within 3 hops). Defined on: "
            + ", ".join(str(s) for s in siblings)
        )
    entries = []
    for path in paths:
        target = _walk_to_target_concept_name(model, start_concept_name, path)
        full = ".".join([f"{start_concept_name}"] + [str(m) for m in path] + [str(prop_name)])
        entries.append((full, target))
    width = max(len(full) for full, _ in entries)
    lines = ["    " + full.ljust(width) + "    (" + str(target) + ")" for full, target in entries]
    text = f"\n\nReachable from {start_concept_name}:\n" + "\n".join(lines)
    targets = [target for _, target in entries]
    unreachable = [s for s in siblings if s not in targets]
    if unreachable:
        text += f"\n\nAlso defined on, but not reachable from {start_concept_name}: " + ", ".join(
            str(s) for s in unreachable
        )
    return text


def _real_column_exists(model, table_name, column_name):
    """Whether the live table really has that column (case-insensitive), from the column cache."""
    return column_exists(model, table_name, column_name)
