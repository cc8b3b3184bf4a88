"""Properties: functional attributes of concepts, declared by a reading.

A reading is the declaration text in which concepts and primitive types stand
as placeholders ("{Concept:<name>[:<role>]}", "{Primitive:<type>[:<role>]}").
This module reads those placeholders and builds `Property` objects from them;
the call checks shared by weighted-binary members are in `dsl_validation`.
"""

import re
import warnings

from ..schema.column_cache import column_exists
from .bridges import ForeignKey, JoinTable, refuse_mapping_the_engine_rejects
from .concept_helpers import (
    _real_column_exists,
    check_property_name_not_reserved,
    member_slots,
    restore_member_slots,
    warn_if_unreachable_member_name,
)
from .declared_names import _PLACEHOLDER_RE, check_inverse_name, check_mapping_name, check_reading
from .dsl_validation import (
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from .expression import PropertyReference, PropertyReferenceCall, caller_is_internal_ast_code
from .later_classes import later
from .nodes import register_kind
from .property_schema import sync_property_schema
from .types import Type, resolve_declared_type_name, resolve_sql_type  # noqa: F401  (Type is read from here too)
from ..sql.model_session import concepts_of, session_of
from ..sql.refusals import ArgumentTypeError, DeclarationError

_NAME_PLACEHOLDER_RE = re.compile(r"\{[a-zA-Z0-9_:]+\}")
_NON_WORD_RE = re.compile(r"[^a-zA-Z0-9_]")

_DIRECT_CALL_SPELLING = "direct call form Prop(source, target, value)"


class PropertyDefinition:
    """The assignment value of a computed or static property."""

    def __init__(self, prop_ref, value):
        self.prop_ref = prop_ref
        self.value = value


def parse_fstring_placeholders(fstring):
    """Every recognised placeholder of a reading, in reading order."""
    records = []
    for match in _PLACEHOLDER_RE.finditer(fstring):
        records.append({"type": match.group(1), "name": match.group(2), "role": match.group(3) or None})
    return records


def parse_fstring(fstring):
    """(bare concepts, concept roles, bare types, type roles) of a reading."""
    records = parse_fstring_placeholders(fstring)
    bare_concepts = [r["name"] for r in records if r["type"] == "Concept" and r["role"] is None]
    concept_roles = [(r["name"], r["role"]) for r in records if r["type"] == "Concept" and r["role"] is not None]
    bare_types = [r["name"] for r in records if r["type"] == "Primitive" and r["role"] is None]
    type_roles = [(r["name"], r["role"]) for r in records if r["type"] == "Primitive" and r["role"] is not None]
    return bare_concepts, concept_roles, bare_types, type_roles


def infer_name(fstring):
    """The member name made from the reading's literal words."""
    text = _NAME_PLACEHOLDER_RE.sub(" ", fstring)
    text = _NON_WORD_RE.sub(" ", text)
    return "_".join(text.split()).lower()


def _find_holder(model, holder_name):
    """The registered concept of that name, or a relationship standing as one."""
    concepts = concepts_of(model) or {}
    holder = concepts.get(holder_name)
    if holder is not None:
        return holder
    for concept in list(concepts.values()):
        entry = (getattr(concept, "properties", None) or {}).get(holder_name)
        if entry is None:
            continue
        if not (isinstance(entry, later.Relationship) or getattr(entry, "is_concept_to_concept", False)):
            continue
        # Only a member that has a member table of its own can hold a property.
        if not isinstance(getattr(entry, "properties", None), dict):
            continue
        return entry
    return None


def _attach_reference(holder, name, prop):
    """Set the holder's attribute `name` to a reference of `prop`."""
    if isinstance(holder, later.Relationship):
        current = holder.__dict__.get(name)
        if current is not None and not isinstance(current, PropertyReference):
            # A relationship's own field (its name, model, mapping) is never
            # replaced by a member; the member stays reachable via `properties`.
            return
    setattr(holder, name, PropertyReference(holder, name, prop))


def warn_unnamed_value(prop):
    """Say when a user's value placeholder without a role left the member named after the reading's words.

    Only the user's declaration says so: built-in code declares role-less members and names them itself.
    """
    if prop._has_explicit_name or prop.is_concept_to_concept or prop.target_type is None:
        return
    if not prop.source_concept_name:
        return

    warnings.warn(
        "Model.Property(" + repr(prop.fstring) + "): the value placeholder has no member name, so the "
        "property is named " + repr(prop.name) + " after the reading's words (and so is its column). "
        "Write {Type:<name>}, e.g. {String:email}, to name it.",
        stacklevel=3,
    )


def _refuse_retyping(holder, prop):
    """Refuse declaring a value property again with another type: its column would keep the first."""
    old = holder.properties.get(prop.name)
    if not isinstance(old, Property) or old is prop or old.is_concept_to_concept or prop.is_concept_to_concept:
        return
    if old.source_concept_name != getattr(holder, "_concept_name", None):
        return  # an inherited member: the subtype's own declaration stands for it
    if old.target_type is None or prop.target_type is None:
        return
    old_sql, new_sql = resolve_sql_type(old.target_type), resolve_sql_type(prop.target_type)
    if old_sql == new_sql:
        return
    concept_name = str(getattr(holder, "_concept_name", "?"))
    raise DeclarationError(
        "Model.Property(" + repr(prop.fstring) + "): " + concept_name + "." + str(prop.name) + " is "
        "already declared as " + _type_name(old.target_type) + " (column type " + old_sql + "); declaring "
        "it again as " + _type_name(prop.target_type) + " would leave the column " + old_sql + ". Keep "
        "the type " + _type_name(old.target_type) + ", or declare the new value under another name."
    )


def _type_name(target_type):
    return str(getattr(target_type, "name", target_type))


@register_kind
class Property:
    """A functional (many-to-one) attribute of a concept."""

    def __init__(
        self,
        model,
        fstring,
        column_name=None,
        mapped_to=None,
        required=False,
        inverse=None,
        short_name=None,
        sync=True,
    ):
        check_reading(fstring, "Property")
        check_inverse_name("Property", inverse)
        self.model = model
        self.fstring = fstring
        if column_name is not None and not isinstance(column_name, str):
            raise ArgumentTypeError(
                "Property column_name must be a string, got " + type(column_name).__name__ + ": "
                + repr(column_name) + " -- a composite (multi-column) foreign key mapping isn't "
                "supported yet."
            )
        self.column_name = column_name
        self._custom_column_name = column_name is not None
        if mapped_to is not None:
            if not isinstance(mapped_to, (ForeignKey, JoinTable)):
                raise ArgumentTypeError(
                    "Property mapped_to must be a ForeignKey or JoinTable instance, got "
                    + type(mapped_to).__name__ + ": " + repr(mapped_to)
                )
            if isinstance(mapped_to, JoinTable):
                # The column of a property kept in a bridge is the bridge's value column.
                check_mapping_name("Property column_name", column_name)
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.name = None
        self._has_explicit_name = False
        self.source_concept_name = None
        self.target_concept_name = None
        self.target_type = None
        self.is_concept_to_concept = False
        self.definition = None

        bare_concepts, concept_roles, bare_types, type_roles = parse_fstring(fstring)
        self.concepts_and_roles = [
            (r["name"], r["role"]) for r in parse_fstring_placeholders(fstring) if r["type"] == "Concept"
        ]

        if bare_concepts:
            self.source_concept_name = bare_concepts[0]
        elif concept_roles:
            self.source_concept_name = concept_roles[0][0]

        if concept_roles:
            self.target_concept_name = self.concepts_and_roles[-1][0]
            self.name = concept_roles[0][1]
            self.is_concept_to_concept = True
            self._has_explicit_name = True
        elif len(bare_concepts) >= 2:
            self.target_concept_name = bare_concepts[1]
            self.is_concept_to_concept = True

        self.extra_primitive_roles = list(type_roles[:-1]) if len(type_roles) >= 2 else []

        if type_roles:
            self.name = type_roles[-1][1]
            self.target_type = type_roles[-1][0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False
            self._has_explicit_name = True
        elif bare_types:
            self.target_type = bare_types[0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False

        if short_name is not None:
            self.name = short_name
            self._has_explicit_name = True
        if self.name is None:
            self.name = infer_name(fstring)
        self.placeholder_name = self.name if self._has_explicit_name else None

        if self.target_type is not None and not (
            isinstance(self.target_type, str) and self.target_type.startswith("Number.size(")
        ):
            self.target_type = resolve_declared_type_name(self.target_type)

        if self.column_name is None:
            self.column_name = self.name

        if self._custom_mapping and self.is_concept_to_concept:
            value_col = (self.column_name or self.name) if self.target_type is not None else None
            refuse_mapping_the_engine_rejects(self, mapped_to, value_col)

        if not (self.source_concept_name and self.name):
            return
        holder = _find_holder(model, self.source_concept_name)
        if holder is None:
            return
        check_property_name_not_reserved(self.name, getattr(holder, "_concept_name", None))
        _refuse_retyping(holder, self)
        if sync:
            warn_if_unreachable_member_name("Property", fstring, self.name)
        # A declaration that fails registers nothing: what it attached is taken back.
        slots = member_slots(model, holder, self.name)
        try:
            holder.properties[self.name] = self
            _attach_reference(holder, self.name, self)
            self.bind_name(holder, self.name, sync)
        except BaseException:
            restore_member_slots(model, self, self.name, slots)
            raise

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        if self.is_concept_to_concept:
            return self.target_concept_name
        target_type = self.target_type
        if target_type is None:
            return None
        if isinstance(target_type, str):
            return target_type
        name = getattr(target_type, "name", None)
        if name is not None:
            return name
        return getattr(target_type, "__name__", None) or str(target_type)

    def bind_name(self, source_concept, name, sync=True):
        """Bind the property to a concept (or relationship) under a member name."""
        check_property_name_not_reserved(name, getattr(source_concept, "_concept_name", None))
        self.name = name
        self.placeholder_name = name
        concept_name = getattr(source_concept, "_concept_name", None)
        if concept_name is None:
            concept_name = getattr(source_concept, "name", None)
        self.source_concept_name = concept_name
        source_concept.properties[name] = self
        _attach_reference(source_concept, name, self)
        if not self._custom_column_name:
            if self.is_concept_to_concept and self.target_type is None:
                model = getattr(source_concept, "model", None)
                table_name = getattr(source_concept, "table_name", None)
                if model is not None and table_name and _real_column_exists(model, table_name, name):
                    self.column_name = name
                else:
                    self.column_name = name + "_id"
            elif self.is_concept_to_concept:
                pass
            else:
                self.column_name = name
        if sync:
            self._sync_schema(source_concept)

    def _sync_signature(self, source_concept):
        try:
            mapping = self.mapped_to
            return (
                getattr(source_concept, "_concept_name", None),
                getattr(source_concept, "table_name", None),
                self.name,
                self.column_name,
                self.target_concept_name,
                bool(self.is_concept_to_concept),
                type(mapping).__name__,
                getattr(mapping, "column_name", None),
                getattr(mapping, "table_name", None),
                getattr(mapping, "source_key", None),
                getattr(mapping, "target_key", None),
                getattr(self, "target_type", None) is not None,
            )
        except Exception:
            return None

    def _sync_schema(self, source_concept):
        if not getattr(source_concept, "_synced", True):
            return None
        session_of(self.model).schema.dirty = True
        signature = self._sync_signature(source_concept)
        if signature is not None and signature == getattr(self, "_completed_sync_signature", None):
            return None
        result = sync_property_schema(self, source_concept)
        if result:
            self._completed_sync_signature = self._sync_signature(source_concept)
        return result

    def _column_exists(self, table_name, column_name):
        return column_exists(self.model, table_name, column_name)

    def __call__(self, *args):
        raise_if_extra_index_roles_called(self, len(args), 3, _DIRECT_CALL_SPELLING)
        raise_if_weighted_binary_call_omits_value(self, args, _DIRECT_CALL_SPELLING)
        if len(args) == 3:
            raise_if_index_role_in_target_position(self, args)
        n = len(getattr(self, "extra_primitive_roles", None) or [])
        if len(args) == n + 3 and self.is_concept_to_concept and self.target_type is not None:
            return PropertyReferenceCall(
                PropertyReference(args[0], self.name, self), (args[1], args[-1]) + args[2:-1]
            )
        return PropertyReferenceCall(self, args)

    def _ref(self):
        return PropertyReference(None, self.name, self)

    def __eq__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return self is other
        if isinstance(other, Property) and other is self:
            return True
        return self._ref() == other

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return self is not other
        if isinstance(other, Property) and other is self:
            return False
        return self._ref() != other

    def isin(self, collection):
        return self._ref().isin(collection)

    def not_in(self, collection):
        return self._ref().not_in(collection)

    def __lt__(self, other):
        return self._ref() < other

    def __le__(self, other):
        return self._ref() <= other

    def __gt__(self, other):
        return self._ref() > other

    def __ge__(self, other):
        return self._ref() >= other

    def __add__(self, other):
        return self._ref() + other

    def __sub__(self, other):
        return self._ref() - other

    def __mul__(self, other):
        return self._ref() * other

    def __truediv__(self, other):
        return self._ref() / other

    def __radd__(self, other):
        return other + self._ref()

    def __rsub__(self, other):
        return other - self._ref()

    def __rmul__(self, other):
        return other * self._ref()


later.Property = Property

