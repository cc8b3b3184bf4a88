"""The `Model`: one database context for the modelling language.

A model opens or adopts a DuckDB connection, wraps it in the connection proxy,
loads the vesk engine into it, and keeps the registries and change flags that
tell catalog synchronisation and Datalog evaluation what must be redone.
"""

import contextlib
import os
import weakref
from collections import UserDict

from ..sql.connections import close_managed_connection, register_managed_connection
from .model_connection import load_vesk_extension
from ..sql.execution import exec_sql as _exec_sql
from ..sql.session import _database_key, database_write_counts
from ..sql.model_session import ModelSession, declared_concepts, session_of
from .model_checks import MODEL_CHECKER, MODEL_RULE_HOOKS
from .layer_hooks import install_layer_hooks, late_module
from morvik_duckdb.dsl.property import Property, warn_unnamed_value
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.dsl.types import Integer, resolve_sql_type
from ..dsl.path import PathPattern
from ..query.model_membership import refuse_other_models
from ..dsl.rpq import Restrictor, RpqQuery, Selector
from morvik_duckdb.dsl.concept import Concept
from ..dsl.upper_kinds import ModelKind
from ..sql.refusals import DeclarationError, StateError
from ..schema import catalog_batch as _catalog_batch

__all__ = ["Model"]

# The modules of the entry points a warm query passes (`late_module`).
_MODEL_RULES = "reasoners.rules.model_rules"
_RULE_INPUTS = "reasoners.rules.rule_inputs"
_REQUIREMENTS = "reasoners.rules.model_requirements"

_MISSING_EXTENSION_MESSAGE = (
    "vesk extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading vesk: ...' message above for the specific cause). "
    "Common causes: the extension file was not built (run the engine build) or is missing "
    "from the installed package, or a connection passed in was not opened with "
    "allow_unsigned_extensions set to \"true\", which the unsigned extension needs. "
    "Pass require_extension=False to construct a degraded Model anyway (e.g. for static "
    "inspection or tests that never evaluate a query); model.extension_loaded reports the "
    "actual state either way."
)


class _DirtySetDict(UserDict):
    """A mapping whose every write or deletion marks the model's schema dirty."""

    def __init__(self, model, *args, **kwargs):
        self._model = model
        super().__init__(*args, **kwargs)

    def __setitem__(self, key, value):
        self.data[key] = value
        self._model._schema_dirty = True

    def __delitem__(self, key):
        del self.data[key]
        self._model._schema_dirty = True


class _DirtyAppendList(list):
    """A list whose `append` marks the model's schema dirty."""

    def __init__(self, model, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._model = model

    def append(self, value):
        super().append(value)
        self._model._schema_dirty = True


def _open_connection(db_path, options):
    import duckdb

    return duckdb.connect(db_path, config=options)


def _session_field(concern, field):
    """A model attribute that reads and sets one field of one concern of the session."""
    return property(
        lambda model: getattr(getattr(session_of(model), concern), field),
        lambda model, value: setattr(getattr(session_of(model), concern), field, value),
    )


class Model(ModelKind):
    """Central database context for the Morvik semantic layer.

    Args:
        name: the model's name (default "model").
        db_path: the DuckDB database file; ":memory:" (the default) opens an in-memory database, or
            the file named by the environment variable VESK_DB_PATH when it is set.
        connection: a DuckDB connection to adopt instead of opening one (it stays the caller's:
            `close` leaves it open).
        config: DuckDB configuration merged over the model's own, or an object whose
            `get_connection()` gives the connection.
        require_extension: raise when the engine cannot be loaded (default True); False builds a
            model that cannot answer queries, for inspection.
    """

    # The state the layers share lives on the session (`sql.model_session`); the names the user
    # sets or reads, and the flags the tests set, forward to it.
    datalog_dirty = _session_field("rules", "dirty")
    _datalog_data_dirty = _session_field("rules", "data_dirty")
    _marking_rule_only = _session_field("rules", "marking_rule_only")
    _evaluating_datalog = _session_field("rules", "evaluating")
    enable_fivm_bridge = _session_field("views", "enabled")
    fivm_propagation_failures = _session_field("views", "propagation_failures")
    _writing_solution = _session_field("prescriptive", "writing_solution")
    _prescriptive_var_seq = _session_field("prescriptive", "var_seq")
    _fivm_table_views = _session_field("views", "table_views")
    _rules_standing = _session_field("rules", "standing")
    _requirements = _session_field("requirements", "registered")
    _bypass_requirements = _session_field("requirements", "bypass")
    auto_evaluate_rules = _session_field("rules", "auto_evaluate")
    rule_evaluation_on_error = _session_field("rules", "on_error")
    _deferring_evaluation = _session_field("rules", "deferring")
    _pending_edge_syncs = _session_field("loading", "pending_edge_syncs")
    _proc_singleton = _session_field("rules", "procedure_singleton")
    _cte_alias_registry = _session_field("compiling", "cte_alias_registry")
    _primitive_bridge_names = _session_field("compiling", "primitive_bridge_names")
    # Whether the declarations changed since the catalog's last full resynchronisation.
    _schema_dirty = _session_field("schema", "dirty")
    _catalog_synced_epoch = _session_field("schema", "synced_epoch")
    _fk_registration_failures = _session_field("schema", "fk_registration_failures")
    _concepts = _session_field("schema", "concepts")
    _traversal_var_gen = _session_field("compiling", "traversal_var_gen")
    use_cpp_compiler = _session_field("compiling", "use_cpp_compiler")
    _plan_cache = _session_field("compiling", "plan_cache")
    _pending_rules = _session_field("rules", "pending")
    ref_counter = _session_field("compiling", "ref_counter")
    _extra_catalog_rows = _session_field("schema", "extra_rows")
    _extra_catalog_syncs = _session_field("schema", "extra_syncs")
    _pending_catalog_batch = _session_field("schema", "pending_batch")
    datalog_rules = _session_field("rules", "registered")
    views = _session_field("schema", "views")
    constraints = _session_field("schema", "constraints")
    extension_loaded = _session_field("database", "extension_loaded")

    @contextlib.contextmanager
    def rule_only_change(self):
        """Declare that the enclosed change adds rules but touches no data."""
        with session_of(self).rules.rule_only_change():
            yield self

    def __init__(
        self,
        name="model",
        db_path=":memory:",
        connection=None,
        config=None,
        require_extension=True,
    ):
        from morvik_duckdb.proxy.proxy import ConnectionProxy

        self.session = ModelSession()
        self.session.rules.hooks = MODEL_RULE_HOOKS
        self.session.requirements.checker = MODEL_CHECKER
        self.name = name
        self.ref_counter = 0
        raw = self._choose_connection(db_path, connection, config)
        try:
            self.con = ConnectionProxy(raw, self)
            self.use_cpp_compiler = True
            from morvik_duckdb.compiler.plan_cache import new_plan_cache

            session_of(self).compiling.plan_cache = new_plan_cache()
            self.extension_loaded = load_vesk_extension(self)
            if require_extension and not self.extension_loaded:
                raise StateError(_MISSING_EXTENSION_MESSAGE)
        except BaseException:
            # A connection this model opened must not keep its database
            # (and a file's lock) open after a failed construction.
            if self.__dict__.get("_connection_finalizer") is not None:
                self.close()
            raise

        self._schema_dirty = True
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._pending_rules = []
        self.datalog_rules = _DirtyAppendList(self)
        self.datalog_dirty = False
        self._extra_catalog_syncs = _DirtyAppendList(self)
        # Callables giving (function, arguments) registrations that every full resynchronisation
        # sends with the model's own, in its one statement.
        self._extra_catalog_rows = _DirtyAppendList(self)

        from morvik_duckdb.query import query as _query_module

        _query_module.set_active_model(self)

        from .model_helpers import Enum

        self.Enum = type("BoundEnum", (Enum,), {"_model": self})

        # Known from the start: writes are counted per database from inside the statement pipeline.
        _database_key(self)
        session_of(self).rules.settled_write_count = database_write_counts(self)
        # A database of its own holds no table yet: until anything but the declarations' own
        # statements runs, their table probes answer from what they made.
        if self.__dict__.get("_in_memory") is True and self.__dict__.get("_connection_finalizer") is not None:
            session_of(self).schema.known_tables = set()
            session_of(self).schema.made_tables = {}

    def _choose_connection(self, db_path, connection, config):
        """The raw connection to wrap: adopted, taken from `config`, or opened."""
        if connection is not None:
            return connection
        if db_path == ":memory:" and "VESK_DB_PATH" in os.environ:
            db_path = os.environ["VESK_DB_PATH"]
        if config is not None and hasattr(config, "get_connection"):
            try:
                return config.get_connection(None).get_session().con
            except Exception as exc:
                # Opening a fresh database here would send the caller's writes
                # somewhere they never look.
                raise StateError(
                    "could not adopt a connection from config.get_connection(): " + str(exc)
                ) from exc
        options = {"allow_unsigned_extensions": "true"}
        if isinstance(config, dict) and config:
            options.update(config)
        raw = _open_connection(db_path, options)
        # ":memory:" opens a database of its own, which no other connection reaches (a named
        # in-memory database, ":memory:name", is shared within the process).
        self._in_memory = db_path == ":memory:"
        register_managed_connection(raw)
        # Closed (engine released first) by close(), or when the model is
        # collected, so a dropped model does not keep its database open.
        self._connection_finalizer = weakref.finalize(self, close_managed_connection, raw)
        return raw

    @property
    def con(self):
        """The model's connection (its proxy), kept on the session (`session.database.con`)."""
        return session_of(self).database.con

    @con.setter
    def con(self, value):
        if session_of(self).schema.pending_batch is not None:
            target = session_of(self).database.con
            if target is None:
                target = value
            if target is not None:
                _catalog_batch.drain(self, target)
        session_of(self).schema.known_tables = None
        _catalog_batch.forget_known_keys(self)
        session_of(self).database.con = value

    @property
    def concepts(self):
        """Returns a list of all defined concepts in this model."""
        return declared_concepts(self)

    @property
    def concept_index(self):
        """Returns a mapping of concept names to Concept objects."""
        return self._concepts

    @property
    def requirements(self):
        """Returns the list of all registered requirements."""
        return session_of(self).requirements.registered

    # -- declarations ------------------------------------------------------

    def Concept(self, name, table_name=None, identify_by=None, extends=None,
                identity_includes_type=False, partition_by=None, partitions=None, sync=True):
        """Creates a new concept in this model, with its table; returns the existing one of that name.

        Args:
            name: the concept's name.
            table_name: its table (default: the name in lower case).
            identify_by: the identifying properties and their types, e.g. {"id": Integer}.
            extends: a concept (or list of them) this one specialises.
            identity_includes_type: with `extends`, the identity includes the concept's type.
            partition_by: the property whose value splits the concept into `partitions`.
            partitions: partition name -> a value, a (low, high) range or a condition.
            sync: register the concept with the engine at once (default True).
        """
        from morvik_duckdb.sql.session import database_write_lock

        with database_write_lock(self):
            existing = self._concepts.get(name)
            if existing is not None:
                return existing

            return Concept(self, name, table_name=table_name, identify_by=identify_by, extends=extends,
                           identity_includes_type=identity_includes_type, partition_by=partition_by,
                           partitions=partitions, sync=sync)

    def Property(self, fstring, column_name=None, mapped_to=None, required=False, inverse=None,
                 short_name=None):
        """Declares a functional property on a concept: at most one value per entity.

        Args:
            fstring: the reading, e.g. f"{Person} has {Integer:age}" or f"{Person} lives in {City:city}".
            column_name: the column that holds it (default: its name, or `<name>_id` for a concept value).
            mapped_to: an existing table or relationship that stores it.
            required: every entity must have a value.
            inverse: the name of the relationship that walks it back.
            short_name: the name to use in place of the one the reading gives.
        """
        from morvik_duckdb.sql.session import database_write_lock

        with database_write_lock(self):
            prop = Property(self, fstring, column_name=column_name, mapped_to=mapped_to,
                            required=required, inverse=inverse, short_name=short_name)
        warn_unnamed_value(prop)
        return prop

    def Relationship(self, fstring, mapped_to=None, required=False, inverse=None, short_name=None):
        """Declares a relationship between concepts, stored in a table of its own.

        With no concept in the reading it returns a scalar variable instead.

        Args:
            fstring: the reading, e.g. f"{Person} knows {Person:friend}".
            mapped_to: an existing table that stores it.
            required: every entity must take part.
            inverse: the name of the relationship that walks it back.
            short_name: the name to use in place of the one the reading gives.
        """
        from morvik_duckdb.sql.session import database_write_lock

        with database_write_lock(self):
            rel = Relationship(self, fstring, mapped_to=mapped_to, required=required, inverse=inverse,
                               short_name=short_name)
            if not rel.concepts_and_roles:
                return self._declare_scalar_variable(rel)
            return rel

    _SCALAR_CONCEPT = "VeskScalar"
    _SCALAR_TABLE = "vesk_scalar"

    def _declare_scalar_variable(self, rel):
        """Back a concept-less relationship with a column of the one-row `VeskScalar` concept."""
        from ..sql.quoting import quote_identifier, validate_sql_type_name

        table = quote_identifier(self._SCALAR_TABLE)
        scalar = self._concepts.get(self._SCALAR_CONCEPT)
        if scalar is None:
            scalar = self.Concept(self._SCALAR_CONCEPT, table_name=self._SCALAR_TABLE,
                                  identify_by={"vesk_scalar_id": Integer})
            self.con.execute(
                "INSERT INTO " + table + " (vesk_scalar_id) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM "
                + table + ");"
            )
        column = rel.name
        target_type = getattr(rel, "target_type", None)
        # Without a target type the reading below says Integer, so the column is one too.
        sql_type = resolve_sql_type(target_type if target_type is not None else Integer)
        validate_sql_type_name(sql_type, context=self._SCALAR_TABLE + "." + str(column))
        declared = scalar.properties.get(column)
        declared_type = getattr(declared, "target_type", None)
        if declared_type is not None and resolve_sql_type(declared_type) != sql_type:
            raise DeclarationError(
                "Model.Relationship(" + repr(rel.fstring) + "): the scalar variable " + repr(column)
                + " is already declared as " + str(getattr(declared_type, "name", declared_type))
                + " (column type " + resolve_sql_type(declared_type) + "); declaring it again as another "
                "type would leave its column as it is. Keep its type, or declare the new variable under "
                "another name."
            )
        present = {row[1] for row in self.con.execute("PRAGMA table_info(" + table + ")").fetchall()}
        if column not in present:
            from morvik_duckdb.schema.tables import add_column_or_raise

            add_column_or_raise(rel, self._SCALAR_TABLE, column, sql_type)
        type_name = "Integer" if target_type is None else type(target_type).__name__
        if target_type is not None and getattr(target_type, "name", None):
            type_name = target_type.name
        prop = self.Property("{Concept:" + self._SCALAR_CONCEPT + "} has {Primitive:" + str(type_name)
                             + ":" + str(column) + "}")
        setattr(scalar, column, prop)
        return getattr(scalar, column)

    def register_fks(self, connection=None):
        """Discovers and registers all valid foreign key constraint hints in DuckDB."""
        from .model_fk import register_fks

        return register_fks(self, connection)

    def data(self, df):
        """Wrap a pandas DataFrame or Arrow table as a data input for fact loading.

        Args:
            df: the frame or table; its columns are read as attributes of the result
                (`rows = m.data(df)`, then `Person.new(id=rows.pid)` in `define`).
        """
        from ..query.data_inputs import data

        return data(self, df)

    def Table(self, table_name):
        """Copy an existing table or view into a data input of this model.

        Args:
            table_name: the table or view, optionally "schema.table".
        """
        from ..query.data_inputs import table

        return table(self, table_name)

    # -- rules -------------------------------------------------------------

    def define(self, *rules):
        """State facts, a rule (a `RuleBuilder` whose `where` gives it a body) or a view concept.

        Args:
            *rules: consequences (`Concept.new(...)`, `Concept.lookup(...).prop(value)`, a relationship
                call, a property set to an expression), or a concept and a query (a view concept).
        """
        from ..reasoners.rules.model_rules import define

        return define(self, *rules)

    def define_facts(self, *consequences):
        """Register each fact as a rule of its own, so it survives every rule evaluation.

        Args:
            *consequences: the facts, as for `define`.
        """
        from ..reasoners.rules.model_rules import define_facts

        return define_facts(self, *consequences)

    def flush(self):
        """Apply the pending body-less rules and evaluate the rules now; their rows are committed on return.

        Inside a transaction of the caller they are written in it, and the
        caller's COMMIT makes them durable.
        """
        from morvik_duckdb.sql.session import database_write_lock

        with database_write_lock(self):
            # Writes the library does not count (another process, a connection it does not wrap)
            # leave the rules marked settled and the bridge's views behind: a flush derives them
            # from the tables as they stand, whatever the marks say.
            if getattr(self, "datalog_rules", None):
                self.datalog_dirty = True
                rederive = getattr(self.con, "fivm_rederive_bridge_views", None)
                if rederive is not None:
                    rederive()
            self.flush_and_evaluate()

    def flush_pending_rules(self, on_error="raise"):
        """Apply the pending body-less rules; a list of `RuleResult` unless `on_error` is "raise".

        Args:
            on_error: "raise" (the first failure raises), "collect" (report each rule, keep failing
                ones pending) or "skip" (report each rule, drop failing ones).
        """
        from ..reasoners.rules.model_rules import flush_pending_rules

        return flush_pending_rules(self, on_error)

    def flush_and_evaluate(self, on_error="raise"):
        """Settle pending rules and Datalog rules together; a list of `RuleResult` unless "raise".

        Args:
            on_error: "raise", "collect" or "skip", as for `flush_pending_rules`.
        """
        return late_module(_MODEL_RULES).flush_and_evaluate(self, on_error)

    def deferred_evaluation(self):
        """A context manager: no settling inside the block, one settlement when the outermost ends."""
        from ..reasoners.rules.model_rules import deferred_evaluation

        return deferred_evaluation(self)

    # -- questions ---------------------------------------------------------

    def where(self, *filters):
        """Starts a query with conditions; `.select(...)` then names its columns.

        Args:
            *filters: conditions (comparisons, relationship calls, `not_(...)`, ...), all of which hold.
        """
        from morvik_duckdb.query.query import Query

        refuse_other_models(self, "where", *filters)
        return Query(self, filters)

    def select(self, *projections):
        """Starts a query with its columns; `.where(...)` then adds conditions.

        Args:
            *projections: the values to answer with (properties, expressions, aggregates, `.alias(name)`).
        """
        from morvik_duckdb.query.query import Query

        refuse_other_models(self, "select", *projections)
        return Query(self).select(*projections)

    def range(self, *bounds):
        """A joinable table of integers, as Python's `range` counts; per row of a concept its bounds read."""
        from .model_range import range_

        return range_(self, *bounds)

    def union(self, *queries):
        """Combines queries with UNION (the free `union`; the model is the queries' own)."""
        from .set_operations import union

        return union(*queries)

    def intersect(self, *queries):
        """Combines queries with INTERSECT (the free `intersect`; the model is the queries' own)."""
        from .set_operations import intersect

        return intersect(*queries)

    def except_(self, *queries):
        """Combines queries with EXCEPT (the free `except_`; the model is the queries' own)."""
        from .set_operations import except_

        return except_(*queries)

    # -- procedures --------------------------------------------------------

    def procedure(self, *outputs):
        """Opens a procedure block over the output relations: `with model.procedure(*outputs) as p:`."""
        from morvik_duckdb.reasoners.rules.procedural import ProcedureContext

        return ProcedureContext(self, outputs)

    def path(self, *args):
        """Creates a PathPattern for path enumeration."""
        return PathPattern(self, args)

    def rpq(self, start, pattern, end=None, selector=None, restrictor=None, start_where=None):
        """A regular path query over a pattern of relationships, from literal start values or every
        row of a start concept (narrowed by `start_where`), to an optional end joined downstream."""
        if selector is None:
            selector = Selector.ANY_SHORTEST
        if restrictor is None:
            restrictor = Restrictor.WALK
        return RpqQuery(
            self, start, pattern, end=end, selector=selector, restrictor=restrictor, start_where=start_where,
        )

    # -- requirements ------------------------------------------------------

    def require(self, arg1, arg2=None, name=None):
        """Registers a requirement, checked before every query; a violation raises.

        Args:
            arg1: the condition every row must meet, or the requirement's name (then `arg2` is the condition).
            arg2: the condition when `arg1` is a name, else the name.
            name: the requirement's name (wins over a positional one); without one the model numbers it.
        """
        from ..reasoners.rules.model_requirements import require

        refuse_other_models(self, "require", arg1, arg2)
        return require(self, arg1, arg2, name)

    def check_requirements(self):
        """Runs identity uniqueness checks and custom requirement checks."""
        from ..reasoners.rules.model_requirements import check_requirements

        return check_requirements(self)

    def _check_requirements_for(self, identities):
        """The checks before a query whose plan rests on the identities of the named concepts alone
        (a set of names; None: every concept's)."""
        from ..reasoners.rules.model_requirements import check_requirements

        return check_requirements(self, identities)

    def _begin_folded_check(self, identities=frozenset()):
        """The check of a run whose statement reads the database's counters itself, or None."""
        return late_module(_REQUIREMENTS).begin_folded_check(self, identities)

    def _nothing_to_check(self, identities):
        """Whether a run whose plan rests on the named identities alone has nothing to check."""
        return late_module(_REQUIREMENTS).nothing_to_check(self, identities)

    def _finish_folded_check(self, fold, mark, reads):
        """Whether the check begun with `_begin_folded_check` stands at the statement's `mark`."""
        return late_module(_REQUIREMENTS).finish_folded_check(self, fold, mark, reads)

    def _keyed_ride(self, identities):
        """The keyed check a run's own statement may carry in its LIMIT, or None."""
        return late_module(_REQUIREMENTS).keyed_ride(self, identities)

    def _finish_keyed_ride(self, fold, ride, mark):
        """Whether the rows of a statement that carried `ride` and noted `mark` stand."""
        return late_module(_REQUIREMENTS).finish_keyed_ride(self, fold, ride, mark)

    def _keyless_ride(self, identities):
        """The keyless check a run's own statement may carry in its LIMIT, or None."""
        return late_module(_REQUIREMENTS).keyless_ride(self, identities)

    def _finish_keyless_ride(self, fold, ride, mark):
        """Whether the rows of a statement that carried the keyless `ride` and noted `mark` stand."""
        return late_module(_REQUIREMENTS).finish_keyless_ride(self, fold, ride, mark)

    def _rules_may_read(self, tables):
        """Whether the rules may read one of `tables` (lower-cased names; None: any table), so that
        a write of them leaves the rules to evaluate again."""
        return late_module(_RULE_INPUTS).rules_may_read(self, tables)

    def _rules_still_stand(self):
        """Whether the rules' last evaluation still holds though writes may pass the library uncounted."""
        from ..reasoners.rules.rules_standing import rules_still_stand

        return rules_still_stand(self)

    def _carry_rules_across_write(self, tally):
        """Let the rules' standing stand across a row write the pipeline counted (`WriteTally`)."""
        from ..reasoners.rules.rules_standing import carry_rules_across_write

        return carry_rules_across_write(self, tally)

    def _carry_check_across_write(self, tally):
        """Let a passed check stand across a row write the pipeline counted (`WriteTally`)."""
        from ..reasoners.rules.model_requirements import carry_check_across_write

        return carry_check_across_write(self, tally)

    def _check_after_read(self, identities=None, read_at=None):
        """The model's checks after a run's statement read; True when its rows stand (the checks
        stood, or `read_at`, the statement's own mark, shows they saw the data it read)."""
        return late_module(_REQUIREMENTS).check_after_read(self, identities, read_at)

    def _note_run_cost(self, seconds):
        """A query run answered in `seconds`: a check that grouped a large keyless table for longer
        than the rest of the run is told once per table, with its fix."""
        return late_module(_REQUIREMENTS).warn_of_costly_checks(self, seconds)

    def _report_unseen_writes(self):
        """Tell the engine of statements the library did not see, before a compile that may rest on the data."""
        from ..reasoners.rules.model_requirements import report_unseen_writes

        return report_unseen_writes(self)

    def _build_violation_sql(self, condition):
        from ..reasoners.rules.model_requirements import build_violation_sql

        return build_violation_sql(self, condition)

    def _build_identity_constraint_gql(self, concept):
        from ..reasoners.rules.model_requirements import build_identity_constraint_gql

        return build_identity_constraint_gql(self, concept)

    # -- raw SQL -----------------------------------------------------------

    def exec_sql(self, query, raise_on_error=False):
        """Run one SQL statement and return its rows as JSON text.

        Args:
            query: the statement.
            raise_on_error: raise the database's own error; otherwise a failure raises the library's
                error naming the statement.
        """
        return _exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql

    def close(self):
        """Release the engine and close the connection this model opened.

        A connection passed in by the caller is left open: it is the caller's.
        Calling it again does nothing.
        """
        # Solution maps left to be read at their first use are read while the connection is open.
        unread = session_of(self).prescriptive.unread_solutions
        if unread:
            from ..reasoners.prescriptive.prescriptive_compiler import read_unread_solutions

            try:
                read_unread_solutions(self)
            except Exception:  # noqa: BLE001 - a map that cannot be read says so when used
                pass
        finalizer = self.__dict__.get("_connection_finalizer")
        if finalizer is not None:
            finalizer()
            mark_closed = getattr(self.con, "mark_closed", None)
            if mark_closed is not None:
                mark_closed()


install_layer_hooks(Model)
