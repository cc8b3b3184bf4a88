"""Procedure blocks and fixpoint loops: statement-by-statement changes to a model's relations.

`with model.procedure(*outputs) as p:` opens a `ProcedureContext`. Its
statements (`assign`, `with_arity(n).upsert`, `empty`, `raw_sql`) each become
a list of SQL statements (`compiler/procedural_dml.py`) that runs at once on
the model's connection, or, inside `with p.loop():`, is recorded and then run
again on every iteration until a `break_if` test holds.

Scope: `assign`, `upsert` and `empty` write only the block's outputs and the
relations declared inside it (the block wraps the model's `Concept`,
`Property` and `Relationship` while it is open to record them). A property
declared from primitive types alone is anchored to the hidden one-row concept
`_ProcSingleton`.

Atomicity: each statement's list is one unit. Outside a transaction of the
caller it runs in a transaction of its own, so a failure anywhere in the list
(after the clearing DELETE or UPDATE, say) leaves the relation as it was.
Inside the caller's transaction it runs in that transaction, which the block
never commits nor rolls back: DuckDB has no savepoints, and a failing
statement aborts the caller's transaction, so nothing of the list can be
committed and the caller's ROLLBACK restores everything. Rule evaluation
waits until the list has ended; the rules are settled before it starts.
"""

import contextlib
import re

from ..compiler.procedural_dml import (
    build_assign_sql,
    build_empty_sql,
    build_source_select,
    build_upsert_sql,
    resolve_relation_physical,
)
from ..dsl.expression import AliasedExpression, PropertyReference
from ..model.loader_helpers import quote_identifier
from ..model.model_sql import transaction_is_open
from .query_define_guardrail import relation_has_rule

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
    singleton = getattr(model, "_proc_singleton", None)
    if singleton is not None:
        return singleton
    from ..dsl.types import Integer

    singleton = model.Concept(_SINGLETON_NAME, identify_by={"id": Integer})
    model.con.execute("INSERT OR IGNORE INTO " + quote_identifier(singleton.table_name) + " (id) VALUES (0)")
    model._proc_singleton = singleton
    return singleton


def _check_no_rule_heads(model, relation):
    """Refuse a write into a relation that a rule heads: the next evaluation would discard it."""
    if isinstance(relation, PropertyReference):
        relation = relation.prop_obj
    if relation_has_rule(model, relation):
        raise ValueError(
            "A procedure can't write to " + repr(str(getattr(relation, "name", relation))) + " -- a "
            "where(...).define(...) rule heads it, and the rule evaluation that runs before the next "
            "statement recomputes its rows from the rules, discarding the write."
        )


# ---------------------------------------------------------------------------
# Running statement lists


@contextlib.contextmanager
def rules_waiting(model):
    """Hold rule evaluation back while a list runs: it would otherwise run between its statements."""
    already = getattr(model, "_deferring_evaluation", False)
    model._deferring_evaluation = True
    try:
        yield
    finally:
        model._deferring_evaluation = already


_ABORTED_MESSAGE = (
    "a procedure statement's transaction was aborted by a failure the connection reported no "
    "error for; none of the statement's changes were applied"
)


def _run_unit(model, statements, own_transaction):
    """Run `statements` in order as one unit: all of them take effect, or none.

    With `own_transaction` the unit is a transaction of its own, rolled back
    on any failure; otherwise it runs inside the caller's open transaction
    and a failure is left to abort that transaction.
    """
    con = model.con
    if not statements:
        return
    if own_transaction:
        # Runs through the pipeline, so pending rules settle before the transaction opens.
        con.execute("BEGIN TRANSACTION")
    try:
        with rules_waiting(model):
            for statement in statements:
                con.execute(statement)
            # A failure that some bookkeeping swallowed still aborts the
            # transaction, and DuckDB then turns COMMIT into a silent ROLLBACK:
            # ask before committing, so that is reported, not taken for success.
            try:
                con.execute("SELECT 1").fetchall()
            except Exception as exc:
                raise RuntimeError(_ABORTED_MESSAGE) from exc
            if own_transaction:
                con.execute("COMMIT")
    except BaseException:
        if own_transaction:
            try:
                con.rollback()
            except Exception:
                pass  # the error that brought us here is the one to report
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

    def __enter__(self):
        model = self.model
        own = model.__dict__
        # (operation, whether it was set on the model object itself) of each declaration.
        self._kept = {name: (getattr(model, name), name in own) for name in _DECLARATIONS}
        self._orig_concept = self._kept["Concept"][0]
        self._orig_property = self._kept["Property"][0]
        self._orig_relationship = self._kept["Relationship"][0]
        model.Concept = self._wrap_concept
        model.Property = self._wrap_property
        model.Relationship = self._wrap_relationship
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        model = self.model
        for name in _DECLARATIONS:
            operation, was_own = self._kept[name]
            if was_own:
                setattr(model, name, operation)
            else:
                # The model's own method again, not a bound copy of it.
                model.__dict__.pop(name, None)
        return False

    def _wrap_concept(self, *args, **kwargs):
        concept = self._orig_concept(*args, **kwargs)
        self._local_ids.add(_relation_identity(concept))
        return concept

    def _wrap_relationship(self, *args, **kwargs):
        rel = self._orig_relationship(*args, **kwargs)
        self._local_ids.add(_relation_identity(rel))
        return rel

    def _wrap_property(self, fstring, *args, **kwargs):
        if _CONCEPT_PLACEHOLDER_RE.search(str(fstring)):
            prop = self._orig_property(fstring, *args, **kwargs)
            self._local_ids.add(_relation_identity(prop))
            return prop
        singleton = _get_singleton_concept(self.model)
        anchored = "{Concept:" + str(singleton._concept_name) + "} " + str(fstring)
        prop = self._orig_property(anchored, *args, **kwargs)
        ref = getattr(singleton, prop.name)
        self._local_ids.add(_relation_identity(prop))
        return ref

    # -- scope ----------------------------------------------------------------

    def _check_relation_scope(self, relation):
        identity = _relation_identity(relation)
        if identity in self._output_ids or identity in self._local_ids:
            _check_no_rule_heads(self.model, relation)
            return
        name = getattr(relation, "name", None)
        shown = repr(str(name)) if name is not None else repr(relation)
        raise ValueError(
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
        _run_unit(model, stmts, own_transaction=not transaction_is_open(model.con))
        model.datalog_dirty = True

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
            raise ValueError("p.break_if(...) may only be called inside a `with p.loop():` block.")
        from .query import Query

        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        loop.break_conditions.append(("SELECT EXISTS (" + query.to_sql() + ")", empty))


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
            raise ValueError(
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
            raise ValueError(
                "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate."
            )
        con = model.con
        # No user code runs while the loop drives, so the caller's transaction
        # (or its absence) stays as it is now.
        own_transaction = not transaction_is_open(con)
        for _ in range(MAX_LOOP_ITERATIONS):
            for unit in self._units:
                _run_unit(model, unit, own_transaction)
            model.datalog_dirty = True
            if self._a_test_holds(con):
                return
        raise RuntimeError(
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
