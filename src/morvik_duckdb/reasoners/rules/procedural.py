"""Procedure blocks and fixpoint loops: statement-by-statement changes to a model's relations.

`with model.procedure(*outputs) as p:` opens a `ProcedureContext`. Its
statements (`assign`, `with_arity(n).upsert`, `empty`, `raw_sql`) each become
a list of SQL statements (`reasoners/rules/procedural_dml.py`) that runs at once on
the model's connection, or, inside `with p.loop():`, is recorded and then run
again on every iteration until a `break_if` test holds.

Scope: `assign`, `upsert` and `empty` write only the block's outputs and the
relations declared inside it (the block wraps the model's `Concept`,
`Property` and `Relationship` while it is open to record them). A property
declared from primitive types alone is anchored to the hidden one-row concept
`_ProcSingleton`.

Atomicity: a block is one transaction. Its first statement opens it (when the
caller has none open) and the block's end commits it; an exception out of the
block, or a statement whose failure the body caught, rolls every statement of
the block back, loops included. Inside a transaction of the caller the block
joins it and neither commits nor rolls back: DuckDB has no savepoints, so a
failing statement aborts the caller's transaction and the caller's ROLLBACK
ends it. Relations declared while the block's transaction is open are
declared again (empty) after a rollback, so the model and its tables agree.

Concurrency: an entered block holds its connection's statement lock and its
database's lock from start to end, so blocks on one model (or on models of
one database in this process) run one after the other, never interleaved.
A statement used outside `with` is one transaction of its own under the same
locks. Rule evaluation waits until a statement list has ended; the rules are
settled before it starts.
"""

import contextlib
import re

from ...sql.session import database_write_lock, rules_waiting
from .procedural_dml import (
    build_assign_sql,
    build_empty_sql,
    build_source_select,
    build_upsert_sql,
    resolve_relation_physical,
)
from ...dsl.concept import Concept
from ...dsl.expression import AliasedExpression, PropertyReference
from ...sql.quoting import quote_identifier
from ...sql.execution import raise_if_aborted, transaction_is_open
from ...query.query_define_guardrail import relation_has_rule
from ...dsl.types import Integer
from ...sql.model_session import session_of
from ...sql.refusals import EvaluationError, RuleError

__all__ = ["MAX_LOOP_ITERATIONS", "LoopContext", "ProcedureContext"]

MAX_LOOP_ITERATIONS = 10000

_CONCEPT_PLACEHOLDER_RE = re.compile(re.escape("{Concept:"))

_SINGLETON_NAME = "_ProcSingleton"

_DECLARATIONS = ("Concept", "Property", "Relationship")


def _relation_identity(obj):
    """The identity of the shared relation object behind `obj` (a reference's `prop_obj`)."""
    if isinstance(obj, PropertyReference):
        return id(obj.prop_obj)
    return id(obj)


def _get_singleton_concept(model):
    """The model's hidden one-row concept, declared (with its row, id 0) on first need."""
    singleton = session_of(model).rules.procedure_singleton
    if singleton is not None:
        return singleton

    singleton = model.Concept(_SINGLETON_NAME, identify_by={"id": Integer})
    session_of(model).database.con.execute("INSERT OR IGNORE INTO " + quote_identifier(singleton.table_name) + " (id) VALUES (0)")
    session_of(model).rules.procedure_singleton = singleton
    return singleton


def _check_no_rule_heads(model, relation):
    """Refuse a write into a relation that a rule heads: the next evaluation would discard it."""
    if isinstance(relation, PropertyReference):
        relation = relation.prop_obj
    if relation_has_rule(model, relation):
        raise RuleError(
            "A procedure can't write to " + repr(str(getattr(relation, "name", relation))) + " -- a "
            "where(...).define(...) rule heads it, and the rule evaluation that runs before the next "
            "statement recomputes its rows from the rules, discarding the write."
        )


# ---------------------------------------------------------------------------
# Running statement lists


_ABORTED_MESSAGE = (
    "a procedure's transaction was aborted by a failure the connection reported no error for "
    "(or one the block's body caught); none of its changes were applied"
)


def _run_statements(model, statements):
    """Run `statements` in order on the model's connection, rule evaluation held back."""
    con = session_of(model).database.con
    with rules_waiting(model):
        for statement in statements:
            con.execute(statement)


def _check_not_aborted(con):
    """Raise when the open transaction was aborted: DuckDB would turn its COMMIT into a silent ROLLBACK."""
    raise_if_aborted(con, _ABORTED_MESSAGE)


def _rollback_quietly(con):
    try:
        con.rollback()
    except Exception:
        pass  # the error that brought us here is the one to report


def _run_unit(model, statements):
    """Run `statements` as one transaction of their own (or in the caller's): all take effect, or none."""
    if not statements:
        return
    con = session_of(model).database.con
    with database_write_lock(model):
        if transaction_is_open(con):
            _run_statements(model, statements)
            return
        # Runs through the pipeline, so pending rules settle before the transaction opens.
        con.execute("BEGIN TRANSACTION")
        try:
            _run_statements(model, statements)
            _check_not_aborted(con)
            con.execute("COMMIT")
        except BaseException:
            _rollback_quietly(con)
            raise


# ---------------------------------------------------------------------------
# Procedure blocks


class _ArityBuilder:
    """The upsert of a procedure with its key arity (`p.with_arity(n).upsert(...)`)."""

    def __init__(self, proc, arity):
        self.proc = proc
        self.arity = arity

    def upsert(self, cons, *filters):
        """Merge the consequence's rows under the filters into its relation."""
        proc = self.proc
        relation, phys, create_stmt, tmp_name = build_source_select(proc.model, filters, cons)
        proc._check_relation_scope(relation)
        proc._dispatch(build_upsert_sql(phys, create_stmt, tmp_name, self.arity, proc.model))


class ProcedureContext:
    """An imperative block over a model's relations: `with model.procedure(*outputs) as p:`."""

    def __init__(self, model, outputs):
        self.model = model
        self.outputs = outputs
        self._output_ids = {_relation_identity(o) for o in outputs}
        self._local_ids = set()
        self._active_loop = None

    # -- the block ------------------------------------------------------------

    # The block's transaction: None before its first statement, else whether the block opened it.
    _owns_transaction = None
    _held = None

    def __enter__(self):
        model = self.model
        held = contextlib.ExitStack()
        held.enter_context(database_write_lock(model))
        try:
            self._install_wrappers(model)
        except BaseException:
            held.close()
            raise
        self._held = held
        self._owns_transaction = None
        self._declared_in_transaction = []
        return self

    def _install_wrappers(self, model):
        own = model.__dict__
        # (operation, whether it was set on the model object itself) of each declaration.
        self._kept = {name: (getattr(model, name), name in own) for name in _DECLARATIONS}
        self._orig_concept = self._kept["Concept"][0]
        self._orig_property = self._kept["Property"][0]
        self._orig_relationship = self._kept["Relationship"][0]
        model.Concept = self._wrap_concept
        model.Property = self._wrap_property
        model.Relationship = self._wrap_relationship

    def __exit__(self, exc_type, exc_val, exc_tb):
        model = self.model
        held, self._held = self._held, None
        try:
            for name in _DECLARATIONS:
                operation, was_own = self._kept[name]
                if was_own:
                    setattr(model, name, operation)
                else:
                    # The model's own method again, not a bound copy of it.
                    model.__dict__.pop(name, None)
            self._end_transaction(committing=exc_type is None)
        finally:
            if held is not None:
                held.close()
        return False

    def _begin_transaction(self):
        """Open the block's transaction at its first statement, or join the caller's."""
        if self._held is None or self._owns_transaction is not None:
            return
        con = session_of(self.model).database.con
        if transaction_is_open(con):
            self._owns_transaction = False
            return
        # Runs through the pipeline, so pending rules settle before the transaction opens.
        con.execute("BEGIN TRANSACTION")
        self._owns_transaction = True

    def _end_transaction(self, committing):
        """Commit the block's own transaction, or roll it back; a joined one is the caller's."""
        owns, self._owns_transaction = self._owns_transaction, None
        if not owns:
            return
        con = session_of(self.model).database.con
        if committing:
            try:
                _check_not_aborted(con)
                con.execute("COMMIT")
                return
            except BaseException:
                self._roll_back(con)
                raise
        self._roll_back(con)

    def _roll_back(self, con):
        _rollback_quietly(con)
        model = self.model
        # Derived rows evaluated inside the transaction went back with it.
        session_of(model).rules.dirty = True
        _declare_again(model, self._declared_in_transaction)

    def _note_declared(self, declared):
        self._local_ids.add(_relation_identity(declared))
        if self._owns_transaction:
            self._declared_in_transaction.append(declared)

    def _wrap_concept(self, *args, **kwargs):
        concept = self._orig_concept(*args, **kwargs)
        self._note_declared(concept)
        return concept

    def _wrap_relationship(self, *args, **kwargs):
        rel = self._orig_relationship(*args, **kwargs)
        self._note_declared(rel)
        return rel

    def _wrap_property(self, fstring, *args, **kwargs):
        if _CONCEPT_PLACEHOLDER_RE.search(str(fstring)):
            prop = self._orig_property(fstring, *args, **kwargs)
            self._note_declared(prop)
            return prop
        singleton = _get_singleton_concept(self.model)
        anchored = "{Concept:" + str(singleton._concept_name) + "} " + str(fstring)
        prop = self._orig_property(anchored, *args, **kwargs)
        ref = getattr(singleton, prop.name)
        self._note_declared(prop)
        return ref

    # -- scope ----------------------------------------------------------------

    def _check_relation_scope(self, relation):
        identity = _relation_identity(relation)
        if identity in self._output_ids or identity in self._local_ids:
            _check_no_rule_heads(self.model, relation)
            return
        name = getattr(relation, "name", None)
        shown = repr(str(name)) if name is not None else repr(relation)
        raise RuleError(
            "Relation " + shown + " is neither a procedure output (pass it as a model.procedure(...) "
            "argument) nor declared inside the procedure body -- a procedure can't mutate a global "
            "relation it wasn't given."
        )

    def _dispatch(self, stmts):
        """Record the list into the open loop, or run it at once as one unit."""
        stmts = list(stmts)
        if self._active_loop is not None:
            self._active_loop._record(stmts)
            return
        model = self.model
        if self._held is None:
            # Used without `with`: the list is a transaction of its own.
            _run_unit(model, stmts)
        else:
            self._begin_transaction()
            _run_statements(model, stmts)
        session_of(model).rules.dirty = True

    # -- statements -----------------------------------------------------------

    def assign(self, cons, *filters):
        """Overwrite the consequence's relation with exactly the rows it produces under the filters."""
        relation, phys, create_stmt, tmp_name = build_source_select(self.model, filters, cons)
        self._check_relation_scope(relation)
        self._dispatch(build_assign_sql(phys, create_stmt, tmp_name))

    def empty(self, relation):
        """Clear the relation: every row of a bridge, or the column of every entity."""
        self._check_relation_scope(relation)
        phys = resolve_relation_physical(relation, self.model)
        self._dispatch(build_empty_sql(phys, self.model))

    def with_arity(self, n):
        """The upsert keyed on the consequence's first `n` positions."""
        return _ArityBuilder(self, n)

    def raw_sql(self, sql):
        """Run literal SQL: one statement's text, or a sequence of them run in order as one unit."""
        self._dispatch([sql] if isinstance(sql, str) else list(sql))

    # -- loops ----------------------------------------------------------------

    def loop(self):
        """A fixpoint loop over this procedure: `with p.loop():`."""
        return LoopContext(self)

    def break_if(self, *filters, empty=False):
        """End the open loop after the first iteration whose filters match a row (none, with `empty`)."""
        loop = self._active_loop
        if loop is None:
            raise RuleError("p.break_if(...) may only be called inside a `with p.loop():` block.")
        from ...query.query import Query

        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        loop.break_conditions.append(("SELECT EXISTS (" + query.to_sql() + ")", empty))


def _declare_again(model, declared):
    """Give relations declared inside a rolled-back transaction their tables and columns again.

    The rollback took back the DDL of their declaration, while the model keeps
    the declared objects: each is synchronised again, empty.
    """
    if not declared:
        return
    session_of(model).schema.dirty = True
    for item in declared:
        try:
            if isinstance(item, Concept):
                item._sync_schema()
                for member in list(item.properties.values()):
                    _sync_member_again(member, item)
                continue
            member = item.prop_obj if isinstance(item, PropertyReference) else item
            for concept in list(session_of(model).schema.concepts.values()):
                if concept.properties.get(getattr(member, "name", None)) is member:
                    _sync_member_again(member, concept)
        except Exception:
            pass  # the next use of the relation reports what is missing
    singleton = session_of(model).rules.procedure_singleton
    if singleton is not None:
        session_of(model).database.con.execute(
            "INSERT OR IGNORE INTO " + quote_identifier(singleton.table_name) + " (id) VALUES (0)"
        )


def _sync_member_again(member, concept):
    # The member remembers its last completed synchronisation, which the rollback took back.
    member.__dict__.pop("_completed_sync_signature", None)
    member._sync_schema(concept)


class LoopContext:
    """A do-while fixpoint loop: its body is recorded once, then run until a break test holds."""

    def __init__(self, proc):
        self.proc = proc
        self.statements = []
        self.break_conditions = []
        # The statement lists as recorded: each one runs as one unit.
        self._units = []

    def _record(self, stmts):
        self.statements.extend(stmts)
        self._units.append(stmts)

    def __enter__(self):
        if self.proc._active_loop is not None:
            raise RuleError(
                "Nested `with p.loop():` blocks are not supported by the current wendel DSL "
                "implementation -- run them sequentially instead."
            )
        self.proc._active_loop = self
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.proc._active_loop = None
        if exc_type is None:
            self._drive()
        return False

    def _drive(self):
        model = self.proc.model
        if not self.break_conditions:
            raise RuleError(
                "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate."
            )
        con = session_of(model).database.con
        proc = self.proc
        if proc._held is None:
            with database_write_lock(model):
                self._iterate(model, lambda unit: _run_unit(model, unit))
            return
        proc._begin_transaction()
        self._iterate(model, lambda unit: _run_statements(model, unit))

    def _iterate(self, model, run_unit):
        con = session_of(model).database.con
        for _ in range(MAX_LOOP_ITERATIONS):
            for unit in self._units:
                run_unit(unit)
            session_of(model).rules.dirty = True
            if self._a_test_holds(con):
                return
        raise EvaluationError(
            "Loop did not converge within " + str(MAX_LOOP_ITERATIONS)
            + " iterations -- check the break_if(...) condition(s)."
        )

    def _a_test_holds(self, con):
        for sql, empty in self.break_conditions:
            # The result is read under the lock that ran it: no other thread's
            # statement can replace it in between.
            with con.statement_lock():
                row = con.execute(sql).fetchone()
            row_exists = bool(row[0])
            if row_exists != bool(empty):
                return True
        return False
