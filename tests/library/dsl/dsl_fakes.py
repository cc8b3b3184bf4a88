"""Small stand-ins for the collaborators of the expression and concept modules.

Declarations (properties, relationships), the concept table writer, the path
pattern classes and the aggregate vocabulary live in other subsystems. These
fakes implement only the behaviour the DSL relies on, and are installed in
`sys.modules` for each test so the tests do not depend on those modules.
"""

import re
import sys
import types

import duckdb
import pytest

from morvik_duckdb.dsl import expression as expression_module
from morvik_duckdb.dsl.types import resolve_primitive_type_name
from shared_fakes import SchemaDirtyingConcepts

_PLACEHOLDER = re.compile(r"\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\}")


class FakeModel:
    def __init__(self):
        self.con = duckdb.connect()
        self._concepts = SchemaDirtyingConcepts(self)
        self.ref_counter = 0
        self._schema_dirty = False
        self.required = []

    @property
    def concepts(self):
        return list(self._concepts.values())

    @property
    def concept_index(self):
        return self._concepts

    def require(self, arg1, arg2=None, name=None):
        self.required.append((arg1, arg2))
        return ("requirement", arg1)


class FakeProperty:
    def __init__(self, model, fstring, column_name=None, mapped_to=None, required=False,
                 inverse=None, short_name=None, sync=True):
        from morvik_duckdb.dsl.concept_helpers import check_property_name_not_reserved

        self.model = model
        self.fstring = fstring
        self.column_name = column_name
        self.target_type = None
        self.target_concept_name = None
        self.is_concept_to_concept = False
        self.synced_for = []
        found = [m.groups() for m in _PLACEHOLDER.finditer(fstring)]
        subject = found[0][1]
        value = found[1] if len(found) > 1 else None
        name = short_name
        if value is not None:
            kind, vname, role = value
            if kind == "Concept":
                self.is_concept_to_concept = True
                self.target_concept_name = vname
            elif vname.startswith("Number.size("):
                self.target_type = vname
            else:
                self.target_type = resolve_primitive_type_name(vname)
            name = name or role
        if not name:
            words = _PLACEHOLDER.sub("", fstring).split()
            name = "_".join(words).lower()
        self.name = name
        concept = model._concepts.get(subject)
        if concept is not None and name:
            check_property_name_not_reserved(name, concept._concept_name)
            self.bind_name(concept, name, sync=sync)

    def bind_name(self, source_concept, name, sync=True):
        from morvik_duckdb.dsl.concept_helpers import check_property_name_not_reserved

        check_property_name_not_reserved(name, getattr(source_concept, "_concept_name", None))
        self.name = name
        source_concept.properties[name] = self
        setattr(source_concept, name, expression_module.PropertyReference(source_concept, name, self))
        if self.column_name is None:
            self.column_name = name
        if sync:
            self._sync_schema(source_concept)

    def _sync_schema(self, source_concept):
        self.synced_for.append(source_concept)
        if not source_concept.__dict__.get("_synced", True):
            return
        column_type = getattr(self.target_type, "sql_type", "VARCHAR")
        self.model.con.execute(
            f'ALTER TABLE "{source_concept.table_name}" ADD COLUMN IF NOT EXISTS '
            f'"{self.column_name}" {column_type}'
        )


class FakeRelationship:
    def __init__(self, name="rel", **fields):
        self.name = name
        self.properties = {}
        self.synced_for = []
        self.__dict__.update(fields)

    def bind_name(self, source_concept, name):
        self.name = name
        source_concept.properties[name] = self
        setattr(source_concept, name, expression_module.PropertyReference(source_concept, name, self))

    def _sync_schema(self, source_concept):
        self.synced_for.append(source_concept)


def _fake_property_module():
    module = types.ModuleType("morvik_duckdb.dsl.property")
    module.Property = FakeProperty
    module.calls = []

    def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling):
        module.calls.append("extra")
        roles = getattr(prop, "extra_primitive_roles", None) or ()
        weighted = getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None
        if arg_count > expected + len(roles) and getattr(prop, "is_concept_to_concept", False) and weighted:
            raise TypeError(f"{prop.name!r} {spelling}: too many ({arg_count})")

    def raise_if_index_role_in_target_position(prop, args):
        module.calls.append("position")

    def raise_if_weighted_binary_call_omits_value(prop, args, spelling):
        module.calls.append("omits")

    module.raise_if_extra_index_roles_called = raise_if_extra_index_roles_called
    module.raise_if_index_role_in_target_position = raise_if_index_role_in_target_position
    module.raise_if_weighted_binary_call_omits_value = raise_if_weighted_binary_call_omits_value
    return module


def _fake_relationship_module():
    module = types.ModuleType("morvik_duckdb.dsl.relationship")
    module.Relationship = FakeRelationship
    module.RelationshipCall = expression_module.RelationshipCall
    return module


def _fake_rpq_module():
    module = types.ModuleType("morvik_duckdb.dsl.rpq")

    class Pattern:
        def __rshift__(self, other):
            return Seq(self, _as_pattern(other))

        def __rrshift__(self, other):
            return Seq(_as_pattern(other), self)

    class Label(Pattern):
        def __init__(self, relationship, label=None):
            self.relationship = relationship
            self._rel_obj = getattr(relationship, "prop_obj", relationship)
            self.label = label if label is not None else self._rel_obj.name

    class Repeat(Pattern):
        def __init__(self, pattern, min_hops=0, max_hops=None):
            self.pattern = _as_pattern(pattern)
            self.min_hops = min_hops
            self.max_hops = max_hops

    class Seq(Pattern):
        def __init__(self, *patterns):
            self.patterns = []
            for p in patterns:
                self.patterns.extend(p.patterns if isinstance(p, Seq) else [p])

    def _as_pattern(value):
        if isinstance(value, Pattern):
            return value
        if isinstance(value, FakeRelationship):
            return Label(value)
        if isinstance(getattr(value, "prop_obj", None), FakeRelationship):
            return Label(value)
        raise TypeError("Cannot use " + type(value).__name__ + " as an RPQ pattern operand")

    module.Pattern, module.Label, module.Repeat, module.Seq = Pattern, Label, Repeat, Seq
    module._as_pattern = _as_pattern
    module.star = lambda p: Repeat(p, 0, None)
    module.plus = lambda p: Repeat(p, 1, None)
    module.opt = lambda p: Repeat(p, 0, 1)
    return module


def _fake_path_module(rpq):
    from morvik_duckdb.dsl.concept_helpers import ConceptReference

    module = types.ModuleType("morvik_duckdb.dsl.path")

    class RepeatPattern(rpq.Repeat):
        def __init__(self, relation, min_hops, max_hops):
            super().__init__(rpq.Label(relation), min_hops, max_hops)
            self.relation = relation

    class PathTraversal:
        def __init__(self, var_name):
            self._var_name = var_name

    class PathTraversalNodes:
        def __init__(self, traversal):
            self.traversal = traversal

    class PathNodeConceptReference(ConceptReference):
        def __init__(self, concept, traversal):
            ConceptReference.__init__(self, concept, traversal._var_name + "_node")
            self.traversal = traversal

    module.RepeatPattern = RepeatPattern
    module.PathTraversal = PathTraversal
    module.PathTraversalNodes = PathTraversalNodes
    module.PathNodeConceptReference = PathNodeConceptReference
    return module


def _fake_concept_schema_module():
    module = types.ModuleType("morvik_duckdb.schema.concept_schema")
    module.calls = []

    def sync_concept_schema(concept):
        module.calls.append(concept)
        scheme = concept.get_identity_scheme()
        if scheme:
            columns = ", ".join(
                f'"{field}" {getattr(value, "sql_type", "VARCHAR")}' for field, value in scheme.items()
            )
            ddl = f'CREATE TABLE IF NOT EXISTS "{concept.table_name}" ({columns})'
        else:
            ddl = f'CREATE TABLE IF NOT EXISTS "{concept.table_name}" (id VARCHAR DEFAULT uuid()::VARCHAR)'
        concept.model.con.execute(ddl)

    module.sync_concept_schema = sync_concept_schema
    return module


def run_as_module(module_name, source, **names):
    """Run `source` as if it were code of the module `module_name`; returns its namespace."""
    namespace = {"__name__": module_name, **names}
    exec(compile(source, f"<{module_name}>", "exec"), namespace)
    return namespace
