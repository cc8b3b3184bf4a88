"""Relationships: multi-valued members of concepts, and their bridge tables.

A relationship is a unary flag, a concept-to-primitive value relationship
(stored in a value bridge), a concept-to-concept relationship (a bridge table
or a foreign-key column), a weighted binary with optional index roles, or an
n-ary relation. What every bridge shares (`JoinTable`, mapping strings, key
qualification, index key columns) is in `bridges`.
"""

import gc
import threading
import weakref

from ..schema.catalog_batch import queue
from ..schema.column_cache import column_exists
from ..schema.concept_schema import _resolve_concept_identity_sql_type
from ..sql.execution import first_row
from ..sql.quoting import quote_identifier, validate_sql_type_name
from ..sql.model_session import concepts_of, connection_of, session_of
from . import rpq
from ..schema.tables import (
    add_column_or_raise,
    add_flag_column,
    copy_bridge_rows,
    create_bridge_table,
    quoted_columns,
)
from .bridges import (  # noqa: F401  (the package imports these names from this module as well)
    ForeignKey,
    JoinTable,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_key_column_cannot_be_qualified,
    bridge_key_sql_types,
    build_bridge_index_columns,
    concept_descendants,
    jt_mapping_string,
    middle_columns,
    queue_bridge_foreign_keys,
    realign_auto_named_bridge_key_types,
    refuse_mapping_the_engine_rejects,
    resolve_bridge_qualification,
)
from .concept_helpers import (
    check_property_name_not_reserved,
    member_slots,
    restore_member_slots,
    warn_if_unreachable_member_name,
)
from .declared_names import check_inverse_name, check_reading
from .dsl_validation import (  # noqa: F401  (the package imports these names from this module as well)
    _call_arity,
    _raise_if_call_arity_is_wrong,
    may_hold_multi_valued_member,
    note_multi_valued_member,
    raise_if_weighted_binary_call_omits_value,
)
# The package imports these names from this module as well.
from .expression import (  # noqa: F401
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    binary_operator_method,
    bounded_repeat_pattern,
    caller_is_internal_ast_code,
)
from .later_classes import later
from .node_utils import get_pk_column
from .nodes import register_kind
from .property import Property, PropertyDefinition, infer_name, parse_fstring, parse_fstring_placeholders  # noqa: F401
from .types import Boolean, resolve_declared_type_name, resolve_sql_type
from ..sql.model_session import session_of
from ..sql.refusals import ArgumentTypeError, DeclarationError, NotSupportedError

class RelationshipName(str):
    """A Relationship's own `.name`, which knows what it is likely mistaken for."""

    def __new__(cls, value, relationship=None):
        text = str.__new__(cls, value)
        text.__dict__["_relationship"] = relationship
        return text

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        rel = self.__dict__.get("_relationship")
        concept = getattr(rel, "source_concept_name", None) or getattr(rel, "target_concept_name", None)
        if concept is None:
            raise AttributeError(
                "'" + type(self).__name__ + "' object has no attribute '" + attr + "'"
            )
        name = str.__str__(self)
        raise AttributeError(
            "'" + name + ".name' is the relationship's OWN name (the string '" + name
            + "'), so it has no '." + attr + "' -- it is not " + str(concept) + "'s 'name' property, "
            "which is the usual intent. A Relationship has no projectable properties of its own; "
            "bind the concept to a reference and project from that instead:\n    customer = "
            + str(concept) + ".ref()\n    ....where(" + name
            + "(customer)).select(customer.name.alias('customer'))"
        )


# Claims on automatically named value-bridge tables, kept per database so that
# two models on one database cannot share (and overwrite) one table. A claim
# lapses with the relationship that made it.
_CLAIMS_LOCK = threading.Lock()
_CLAIMS_BY_PATH = {}
_CLAIMS_BY_CONNECTION = weakref.WeakKeyDictionary()


def _raw_connection(model):
    con = connection_of(model)
    inner = getattr(con, "__dict__", {}).get("_con") if con is not None else None
    return inner if inner is not None else con


def _database_claims(model):
    """The claim table of the database the model works on."""
    raw = _raw_connection(model)
    path = None
    try:
        row = first_row(session_of(model).database.con.execute(
            "SELECT path FROM duckdb_databases() WHERE database_name = current_database()"
        ))
        if row and row[0]:
            import os

            path = os.path.realpath(str(row[0]))
    except Exception:
        path = None
    with _CLAIMS_LOCK:
        if path is not None:
            claims = _CLAIMS_BY_PATH.get(path)
            if claims is None:
                claims = weakref.WeakValueDictionary()
                _CLAIMS_BY_PATH[path] = claims
            return claims
        try:
            claims = _CLAIMS_BY_CONNECTION.get(raw)
            if claims is None:
                claims = weakref.WeakValueDictionary()
                _CLAIMS_BY_CONNECTION[raw] = claims
            return claims
        except TypeError:
            pass
    claims = session_of(model).compiling.primitive_bridge_names
    return claims if claims is not None else weakref.WeakValueDictionary()


def _claim_is_live(claimant):
    """Whether the model of a claiming relationship can still use the database."""
    raw = _raw_connection(getattr(claimant, "model", None))
    if raw is None:
        return False
    try:
        raw.execute("SELECT 1").fetchall()
    except Exception:
        return False
    return True


def _endpoint_copy_expr(old_col, old_qualified, new_qualified, concept_name, rel, old_table):
    expr = quote_identifier(old_col)
    if new_qualified and not old_qualified:
        return bridge_endpoint_key_sql(expr, concept_name, True)
    if old_qualified and not new_qualified:
        raise DeclarationError(
            "Relationship " + repr(str(rel.name)) + ": the old bridge table " + repr(old_table)
            + " stores qualified \"<Concept>:<pk>\" keys in " + repr(old_col) + ", which the new "
            "table keeps bare; the rows cannot be carried over without losing which concept each "
            "key names."
        )
    return expr


@register_kind
class Relationship:
    """Represents a multi-valued (many-to-many) relationship between two concepts."""

    # How schema messages name a relationship's declaration.
    message_kind = "Relationship"

    def __init__(
        self,
        model,
        fstring,
        mapped_to=None,
        required=False,
        inverse=None,
        short_name=None,
        fk_on_source=False,
    ):
        check_reading(fstring, "Relationship")
        check_inverse_name("Relationship", inverse)
        self.model = model
        note_multi_valued_member(model)
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type = None
        self.value_column_name = None
        self.extra_primitive_roles = []

        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [(p["name"], p["role"]) for p in placeholders if p["type"] == "Concept"]
        if self.concepts_and_roles:
            self.source_concept_name = self.concepts_and_roles[0][0]
            if len(self.concepts_and_roles) > 1:
                self.target_concept_name = self.concepts_and_roles[-1][0]
                if not short_name:
                    last_role = self.concepts_and_roles[-1][1]
                    self.name = last_role if last_role else infer_name(fstring)
            else:
                self.target_concept_name = None

        self._is_union_typed = False
        if self.target_concept_name is not None:
            target = (concepts_of(model) or {}).get(self.target_concept_name)
            if target is not None and getattr(target, "_is_concept_union", False):
                self._is_union_typed = True
                self.fk_on_source = True
                self._union_members = target._union_members

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring)
        if not self.name:
            self.name = "rel_anon_" + str(id(self))

        self.properties = {}
        self.target_type = None
        prim_placeholders = [p for p in placeholders if p["type"] == "Primitive"]

        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            self.is_primitive_valued = bool(prim_placeholders)
            if prim_placeholders:
                named = [p for p in prim_placeholders if p["role"] is not None]
                value_placeholder = named[-1] if named else prim_placeholders[0]
                self.extra_primitive_roles = [(p["name"], p["role"]) for p in named[:-1]]
                self.target_type = resolve_declared_type_name(value_placeholder["name"])
                if value_placeholder["role"]:
                    self.name = value_placeholder["role"]
                    self.column_name = self.name
            else:
                self.target_type = Boolean
        elif len(self.concepts_and_roles) == 2 and prim_placeholders:
            named = [p for p in prim_placeholders if p["role"] is not None]
            value_placeholder = named[-1] if named else prim_placeholders[0]
            self.extra_primitive_roles = [(p["name"], p["role"]) for p in named[:-1]]
            self.value_type = value_placeholder["name"]
            self.value_column_name = value_placeholder["role"] or "value"

        if self._custom_mapping and self.is_concept_to_concept:
            value_col = None if self.value_type is None else (self.value_column_name or "value")
            refuse_mapping_the_engine_rejects(self, mapped_to, value_col)

        if self.source_concept_name and self.name:
            concept = (concepts_of(model) or {}).get(self.source_concept_name)
            if concept is not None:
                check_property_name_not_reserved(self.name, getattr(concept, "_concept_name", None))
                warn_if_unreachable_member_name("Relationship", fstring, self.name)
                slots = member_slots(model, concept, self.name)
                try:
                    concept.properties[self.name] = self
                    setattr(concept, self.name, PropertyReference(concept, self.name, self))
                    self._sync_schema(concept)
                except BaseException:
                    restore_member_slots(model, self, self.name, slots)
                    raise

    def __setattr__(self, attr, value):
        if attr == "name" and type(value) is str:
            value = RelationshipName(value, self)
        object.__setattr__(self, attr, value)

    @property
    def table_name(self):
        mapping = self.mapped_to
        if not mapping:
            return None
        # A ForeignKey mapping has no table of its own.
        return getattr(mapping, "table_name", None)

    def __call__(self, *args):
        raise_if_weighted_binary_call_omits_value(self, args, "direct call form Rel(source, target, value)")
        roles = getattr(self, "extra_primitive_roles", None) or []
        n = len(roles)
        if n > 0 and not getattr(self, "is_concept_to_concept", True) and len(args) != n + 2:
            raise ArgumentTypeError(
                repr(str(self.name)) + " is indexed by " + ", ".join(str(role) for _t, role in roles)
                + ", so it takes " + str(n + 2) + " arguments (source, " + str(n)
                + " index value(s), value); " + str(len(args)) + " were given."
            )
        _raise_if_call_arity_is_wrong(self, len(args))
        return RelationshipCall(self, args)

    def __str__(self):
        return self.name if self.name else ""

    def __format__(self, format_spec):
        if format_spec:
            return "{Concept:" + str(self.name) + ":" + format_spec + "}"
        return "{Concept:" + str(self.name) + "}"

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        return self.target_concept_name

    def bind_name(self, source_concept, name):
        """Bind the relationship to a concept under a member name, then synchronise."""
        check_property_name_not_reserved(name, getattr(source_concept, "_concept_name", None))
        previous_name = self.name
        self.name = name
        self.source_concept_name = source_concept._concept_name
        if (
            self.is_primitive_valued
            and previous_name
            and previous_name != name
            and source_concept.properties.get(previous_name) is self
        ):
            del source_concept.properties[previous_name]
            if isinstance(source_concept.__dict__.get(previous_name), PropertyReference):
                delattr(source_concept, previous_name)
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if self.target_concept_name is None:
            self.column_name = self.name
        self._sync_schema(source_concept)

    def bridge_for(self, concept_name=None):
        """The JoinTable this relationship uses for a concept; else `mapped_to`."""
        if concept_name:
            for registry in (getattr(self, "_concept_bridges", None), getattr(self, "_primitive_bridges", None)):
                if not registry:
                    continue
                entry = registry.get(concept_name)
                if entry is not None:
                    return entry
        return self.mapped_to

    def primitive_bridge_mapping(self, concept_name=None):
        """The "JV:" mapping string of a concept's value bridge, or None."""
        bridges = getattr(self, "_primitive_bridges", None)
        if not bridges:
            return None
        entry = bridges.get(concept_name or self.source_concept_name)
        if entry is None:
            return None
        return jt_mapping_string(entry, prefix="JV")

    def _sync_primitive_bridge(self, source_concept):
        value_col = self.name
        if not value_col:
            return None
        model = self.model
        src_key = "source_id"
        automatic = not (self._custom_mapping and isinstance(self.mapped_to, JoinTable))
        if not automatic:
            tbl = self.mapped_to.table_name
            if self.mapped_to.source_key:
                src_key = self.mapped_to.source_key
            if self.mapped_to.target_key:
                value_col = self.mapped_to.target_key
        else:
            tbl = "rel_" + str(source_concept.table_name).lower() + "_" + str(value_col).lower()
            claims = _database_claims(model)
            session_of(model).compiling.primitive_bridge_names = claims
            claimant = claims.get(tbl)
            if claimant is not None and claimant is not self:
                # A claim of a model that is gone but not yet collected, or
                # whose connection is closed, lapses.
                del claimant
                gc.collect()
                claimant = claims.get(tbl)
                if claimant is not None and not _claim_is_live(claimant):
                    claimant = None
            if claimant is not None and claimant is not self:
                # The error's traceback must not keep the claimant alive.
                claimant = None
                raise DeclarationError(
                    "Relationship " + repr(str(self.name)) + " on "
                    + repr(source_concept._concept_name) + " would reuse the auto-named bridge table "
                    + repr(tbl) + ", which another relationship already claims. Two relationships "
                    "over the same concept with the same value-role name cannot share one table -- "
                    "that is how one silently overwrote the other. Give at least one an explicit "
                    "mapped_to=JoinTable(table_name, 'source_id', value_column)."
                )
            claims[tbl] = self
        target_type = self.target_type
        value_type = (
            target_type.sql_type
            if target_type is not None and hasattr(target_type, "sql_type")
            else "VARCHAR"
        )
        identity = list(getattr(source_concept, "identify_by", None) or {})
        if len(identity) > 1:
            raise DeclarationError(
                "Relationship " + repr(str(self.name)) + " on " + repr(source_concept._concept_name)
                + " is a relationship to a primitive, which is stored in a bridge table keyed by a "
                "single source column -- but " + repr(source_concept._concept_name) + " has a "
                "composite primary key " + repr(tuple(identity)) + ". Collapsing it to its first "
                "column would let two different entities share one key and read back each other's "
                "values. Give the concept a single-column identity, or model this as a "
                "concept-to-concept relationship."
            )
        src_type = _resolve_concept_identity_sql_type(source_concept)
        validate_sql_type_name(src_type, context=str(tbl) + "." + str(src_key))
        validate_sql_type_name(value_type, context=str(tbl) + "." + str(value_col))
        bridges = getattr(self, "_primitive_bridges", None)
        if bridges is None:
            bridges = {}
            self._primitive_bridges = bridges
        cname = source_concept._concept_name
        previous_entry = bridges.get(cname)
        previous = getattr(previous_entry, "table_name", None) if previous_entry is not None else None
        rename_from = previous if previous and previous != tbl else None
        index_cols = build_bridge_index_columns(self, tbl, None, reserved=(src_key, value_col))
        # Without index roles the value belongs to the key: a set of values per entity.
        keys = quoted_columns([(src_key, src_type)] + ([] if index_cols else [(value_col, value_type)]))
        value_column = (quote_identifier(value_col), value_type) if index_cols else None
        create_bridge_table(self, tbl, src_key, keys, quoted_columns(index_cols), value_column)
        if rename_from:
            carried = copy_bridge_rows(
                self,
                rename_from,
                tbl,
                {
                    src_key: (previous_entry.source_key, quote_identifier(previous_entry.source_key)),
                    value_col: (previous_entry.target_key, quote_identifier(previous_entry.target_key)),
                },
            )
            if carried:
                session_of(model).database.con.execute("DROP TABLE IF EXISTS " + quote_identifier(rename_from) + ";")
            claims = session_of(model).compiling.primitive_bridge_names
            if claims is not None and claims.get(rename_from) is self:
                del claims[rename_from]
        this_jt = JoinTable(tbl, src_key, value_col, index_keys=[n for n, _t in index_cols])
        bridges[cname] = this_jt
        if cname == self.source_concept_name or not isinstance(self.mapped_to, JoinTable):
            self.mapped_to = this_jt
        try:
            bridge_mapping = self.primitive_bridge_mapping(cname)
            queue(model, "vesk_register_relationship", (cname, self.name, "", bridge_mapping))
        except Exception:
            pass
        return None

    def _propagate_to_descendants(self, source_concept):
        if not self.name or getattr(self, "_propagating", False):
            return None
        self._propagating = True
        try:
            for descendant in concept_descendants(source_concept):
                if self.name in descendant.properties:
                    continue
                descendant.properties[self.name] = self
                setattr(descendant, self.name, PropertyReference(descendant, self.name, self))
        finally:
            self._propagating = False
        return None

    def _sync_schema(self, source_concept):
        model = self.model
        session_of(model).schema.dirty = True
        if not getattr(source_concept, "_synced", True):
            return None
        if self.target_concept_name is None and self.is_primitive_valued:
            self._sync_primitive_bridge(source_concept)
            for descendant in concept_descendants(source_concept):
                self._sync_primitive_bridge(descendant)
            self._propagate_to_descendants(source_concept)
            return None
        if self.target_concept_name is None:
            column = self.name if self.name else "unary_flag"
            target_type = getattr(self, "target_type", None)
            if target_type is not None and hasattr(target_type, "sql_type"):
                column_type = target_type.sql_type
            else:
                column_type = "BOOLEAN"
            default = "false" if column_type == "BOOLEAN" else "NULL"
            for concept in [source_concept] + concept_descendants(source_concept):
                if self._column_exists(concept.table_name, column):
                    continue
                validate_sql_type_name(column_type, context=str(concept.table_name) + "." + str(column))
                add_flag_column(self, concept.table_name, column, column_type, default)
            self._propagate_to_descendants(source_concept)
            return None

        target_concept = session_of(model).schema.concepts.get(self.target_concept_name)
        if target_concept is None:
            return None

        rename_from = None
        previous_entry = None
        commit = None
        if not self._custom_mapping or self.mapped_to is None:
            source_verdict = bridge_endpoint_is_qualified(model, self.source_concept_name)
            owner = source_concept
            if source_verdict:
                declaring = session_of(model).schema.concepts.get(self.source_concept_name)
                if declaring is not None:
                    owner = declaring
            table = (
                "rel_" + str(owner.table_name).lower() + "_" + str(self.name) + "_"
                + str(target_concept.table_name).lower()
            )
            bridge = JoinTable(
                table,
                "source_id",
                "target_id",
                source_qualified=source_verdict,
                target_qualified=bridge_endpoint_is_qualified(model, self.target_concept_name),
            )
            if getattr(self, "_concept_bridges", None) is None:
                self._concept_bridges = {}
            previous_entry = self._concept_bridges.get(source_concept._concept_name)
            if previous_entry is not None:
                old_name = getattr(previous_entry, "table_name", None)
                if old_name and old_name != table:
                    rename_from = old_name

            def record_bridge():
                # Recorded only once the table exists and holds the carried rows.
                bridges = self._concept_bridges
                bridges[source_concept._concept_name] = bridge
                for key, entry in list(bridges.items()):
                    if key == source_concept._concept_name:
                        continue
                    if getattr(entry, "table_name", None) != table:
                        continue
                    if bool(getattr(entry, "source_qualified", False)) == bool(source_verdict) and bool(
                        getattr(entry, "target_qualified", False)
                    ) == bool(bridge.target_qualified):
                        continue
                    replacement = JoinTable(
                        entry.table_name,
                        entry.source_key,
                        entry.target_key,
                        source_qualified=source_verdict,
                        target_qualified=bridge.target_qualified,
                        index_keys=list(getattr(entry, "index_keys", None) or []),
                    )
                    bridges[key] = replacement
                    if getattr(self.mapped_to, "table_name", None) == table:
                        self.mapped_to = replacement
                if source_concept._concept_name == self.source_concept_name or not isinstance(
                    self.mapped_to, JoinTable
                ):
                    self.mapped_to = bridge

            commit = record_bridge
            mapping = bridge
        else:
            mapping = resolve_bridge_qualification(
                model, self.mapped_to, self.source_concept_name, self.target_concept_name
            )
            self.mapped_to = mapping

        if isinstance(mapping, ForeignKey):
            column = mapping.column_name
            if self.fk_on_source:
                holder, referenced = source_concept, target_concept
            else:
                holder, referenced = target_concept, source_concept
            column_type = _resolve_concept_identity_sql_type(referenced)
            if not self._column_exists(holder.table_name, column):
                add_column_or_raise(self, holder.table_name, column, column_type)
            referenced_pk = get_pk_column(referenced)
            try:
                queue(model, "vesk_register_fk", (holder.table_name, column, referenced.table_name, referenced_pk))
            except Exception:
                pass
        elif isinstance(mapping, JoinTable):
            self._create_bridge(source_concept, target_concept, mapping, rename_from, previous_entry, commit)

        try:
            if isinstance(mapping, ForeignKey):
                if self.fk_on_source:
                    prefix = "FK:"
                elif source_concept._concept_name != self.target_concept_name:
                    prefix = "FKT:"
                else:
                    prefix = "FK:"
                mapping_text = prefix + str(mapping.column_name)
            elif isinstance(mapping, JoinTable):
                value_col = None if self.value_type is None else (self.value_column_name or "value")
                mapping_text = jt_mapping_string(mapping, value_col=value_col)
            else:
                mapping_text = None
            if mapping_text is not None:
                queue(
                    model,
                    "vesk_register_relationship",
                    (source_concept._concept_name, self.name, self.target_concept_name, mapping_text),
                )
        except Exception:
            pass
        return None

    def _create_bridge(self, source_concept, target_concept, mapping, rename_from, previous_entry, commit):
        """CREATE the bridge of a concept-to-concept relationship and register its keys."""
        model = self.model
        table, source_key, target_key = mapping.table_name, mapping.source_key, mapping.target_key
        source_qualified = bool(getattr(mapping, "source_qualified", False))
        target_qualified = bool(getattr(mapping, "target_qualified", False))
        source_type, target_type = bridge_key_sql_types(mapping, source_concept, target_concept)
        index_cols = build_bridge_index_columns(
            self, table, mapping, reserved=(source_key, target_key, self.value_column_name)
        )
        source_end = (quote_identifier(source_key), source_type)
        target_end = (quote_identifier(target_key), target_type)
        layout = {"keys": [source_end, target_end]}
        if self.value_type is not None:
            value_name = self.value_column_name or "value"
            value_type = resolve_sql_type(self.value_type)
            validate_sql_type_name(value_type, context=str(table) + "." + str(value_name))
            layout["index_columns"] = quoted_columns(index_cols)
            layout["value_column"] = (quote_identifier(value_name), value_type)
        elif middle_columns(self):
            # The concepts between the ends of an n-ary reading are kept as text, between the two
            # ends, one column each: a reading of four concepts keeps all four.
            layout["keys"] = [source_end] + [(column, "VARCHAR") for column in middle_columns(self)] + [target_end]
        realign_auto_named_bridge_key_types(
            model,
            table,
            {source_key: source_type, target_key: target_type},
            {source_key: self.source_concept_name, target_key: self.target_concept_name},
        )
        create_bridge_table(self, table, source_key, **layout)
        if rename_from:
            old_source_q = bool(getattr(previous_entry, "source_qualified", False))
            old_target_q = bool(getattr(previous_entry, "target_qualified", False))
            copy_bridge_rows(
                self,
                rename_from,
                table,
                {
                    source_key: (
                        previous_entry.source_key,
                        _endpoint_copy_expr(
                            previous_entry.source_key, old_source_q, source_qualified,
                            source_concept._concept_name, self, rename_from,
                        ),
                    ),
                    target_key: (
                        previous_entry.target_key,
                        _endpoint_copy_expr(
                            previous_entry.target_key, old_target_q, target_qualified,
                            target_concept._concept_name, self, rename_from,
                        ),
                    ),
                },
            )
        if commit is not None:
            commit()
        self._propagate_to_descendants(source_concept)
        queue_bridge_foreign_keys(
            model,
            table,
            ((source_key, source_qualified, source_concept), (target_key, target_qualified, target_concept)),
        )

    def _column_exists(self, table_name, column_name):
        return column_exists(self.model, table_name, column_name)

    def _reject_union_typed_rpq(self, method_name):
        if getattr(self, "_is_union_typed", False):
            raise NotSupportedError(
                "'" + str(self.name) + "'." + method_name + "() -- RPQ traversal through a "
                "concept_union(...)-typed relationship is not supported yet"
            )

    def repeat(self, min_hops, max_hops=None):
        self._reject_union_typed_rpq("repeat")
        return bounded_repeat_pattern(self, min_hops, max_hops)

    def label(self, name=None):
        self._reject_union_typed_rpq("label")
        return rpq.Label(self, name)

    def star(self):
        self._reject_union_typed_rpq("star")
        return rpq.star(self)

    def plus(self):
        self._reject_union_typed_rpq("plus")
        return rpq.plus(self)

    def opt(self):
        self._reject_union_typed_rpq("opt")
        return rpq.opt(self)

    def __rshift__(self, other):
        return self.label() >> other

    def __rrshift__(self, other):
        return other >> self.label()

    def __eq__(self, other):
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return self is other
        if isinstance(other, (Relationship, Property)) and other is self:
            return True
        return Expression(self, "==", other)

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return self is not other
        if isinstance(other, (Relationship, Property)) and other is self:
            return False
        return Expression(self, "!=", other)

    __lt__ = binary_operator_method("<")
    __le__ = binary_operator_method("<=")
    __gt__ = binary_operator_method(">")
    __ge__ = binary_operator_method(">=")
    __add__ = binary_operator_method("+")
    __sub__ = binary_operator_method("-")
    __mul__ = binary_operator_method("*")
    __truediv__ = binary_operator_method("/")
    __radd__ = binary_operator_method("+", reflected=True)
    __rsub__ = binary_operator_method("-", reflected=True)
    __rmul__ = binary_operator_method("*", reflected=True)


later.Relationship = Relationship
