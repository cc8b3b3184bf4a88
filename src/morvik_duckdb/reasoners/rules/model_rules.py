"""Rules of a model: `define`, `define_facts`, and settling what they leave behind.

- `define` sorts its arguments into a view definition (a concept paired with a
  query), a body-less rule (a `RuleBuilder` waiting on the model until `where`
  gives it a body or a settle applies it) or literal facts, loaded at once.
- `define_facts` makes each fact a Datalog rule of its own, so that it stays
  part of every evaluation of the rules that share its head.
- `flush_pending_rules` applies the waiting body-less rules once each, oldest
  first (`_apply_one_pending_rule`): a computed property value (one set-based
  UPDATE), a refusal, a standing Datalog rule over the concepts it reads, or a
  one-time load.
- `flush_and_evaluate` settles body-less rules and Datalog rules together; the
  connection runs it before every statement.
- `deferred_evaluation` holds every settling back for the length of a block
  and settles once when the outermost block ends normally.
- `RuleResult` is one rule's outcome in the reporting modes "collect" and "skip".
"""

import contextlib
import datetime
import decimal
import re
import uuid

import duckdb

from ...sql.errors import kind_marker
from ...sql.session import database_write_counts, database_write_lock, writes_of_others_between
from .datalog_compiler import evaluate_datalog_rules, evaluate_datalog_rules_incremental
from .fact_types import refused_misfit
from .datalog_rule import DatalogRule, RuleResult, describe_heads  # noqa: F401  (RuleResult is read from here too)
from ...dsl.node_utils import extract_variables, get_pk_column
from ...dsl.aggregate_expression import AggregateExpression
from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference, EntityCreation, PropertyFact, RelationshipFact
from ...dsl.expression import (
    AliasedExpression,
    BaseExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...dsl.nodes import field_of, walk
from ...dsl.property import PropertyDefinition
from ...dsl.relationship import middle_columns
from .procedural import rules_waiting
from .rules_standing import views_after_others_writes
from ...query.loader_helpers import lookup_fields_of
from ...query.model_membership import refuse_other_models
from ...query.query import Query, select_query
from ...query.union_query import UnionQuery
from ...query.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper
from ...sql.quoting import quote_identifier, sql_string_literal
from ...sql.model_session import session_of
from ...sql.refusals import ArgumentTypeError, OptionError, RuleError


__all__ = [
    "RuleBuilder",
    "RuleResult",
    "define",
    "define_facts",
    "deferred_evaluation",
    "flush_and_evaluate",
    "flush_pending_rules",
]

# Error modes of settling: "raise" lets the first failure out and keeps the
# failing rule and every later one; the other two attempt every rule and report
# each outcome, "collect" keeping failed rules for a retry, "skip" dropping them.
_ERROR_MODES = ("raise", "collect", "skip")

# One settle alternates Datalog evaluation and pending-rule flushes at most this often.
_MAX_SETTLE_ITERATIONS = 10

# Column names of the compiled value query that a computed definition joins back.
_KEY_COLUMN = "vesk_rule_key"
_VALUE_COLUMN = "vesk_rule_val"


def _load_facts(model, facts):
    from ...query.loader import load_facts
    from ...query.query_define_guardrail import check_facts_against_rules

    check_facts_against_rules(model, facts)
    # Links of a relationship of three or more concepts keep the ends between the first and the last
    # in columns of their own, which the writer of filter-less definitions fills.
    n_ary = [fact for fact in facts if isinstance(fact, RelationshipCall) and len(fact.args) > 2
             and middle_columns(fact.rel)]
    if n_ary:
        for fact in n_ary:
            Query(model, []).define(fact)
        facts = [fact for fact in facts if all(fact is not link for link in n_ary)]
    if not facts:
        return
    try:
        load_facts(model, facts)
    except duckdb.ConversionException as exc:
        refusal = refused_misfit(model, facts)
        if refusal is None:
            raise
        raise refusal from exc


def _check_error_mode(on_error):
    """Refuse a mode other than the three: a misspelt "collect" must not drop rules as "skip" does."""
    if not (isinstance(on_error, str) and on_error in _ERROR_MODES):
        raise OptionError(
            "on_error must be one of 'raise', 'collect' or 'skip', not " + repr(on_error)
            + " -- 'skip' drops every failing rule for good, so other values are not taken as it."
        )


# ---------------------------------------------------------------------------
# define and define_facts

# Field values that make an entity creation read other data (a rule head).
_READING_FIELD_KINDS = (
    Concept, ConceptReference, Expression, FunctionCallExpression, PropertyReference,
    AggregateExpression,
)


def define(model, *rules):
    """A view concept, a pending body-less rule (its `RuleBuilder`) or facts loaded at once.

    Returns the `RuleBuilder` when some argument is a rule head, else the model.
    Rule heads that name only looked-up entities and plain values are facts:
    they are written at once (committed when `define` returns, outside a
    transaction of the caller) and the builder returned waits for nothing.
    """
    refuse_other_models(model, "define", *rules)
    if len(rules) == 2 and isinstance(rules[0], Concept) and isinstance(rules[1], _QUERY_KINDS):
        return _define_view(model, rules[0], rules[1])
    heads = [rule for rule in rules if _is_rule_head(rule)]
    if any(not _is_fact_of_looked_up_entities(rule) for rule in heads):
        return RuleBuilder(model, rules)
    for rule in rules:
        _refuse_unloadable(rule)
    with database_write_lock(model):
        _load_facts(model, rules)
    # A `where()` may still follow the call, as for any rule head: it finds the facts written.
    return RuleBuilder(model, rules, written=True) if heads else model


# Values a fact states outright (no expression, no variable).
_PLAIN_VALUE_TYPES = (str, int, float, bool, bytes, type(None), datetime.date, datetime.time,
                      datetime.timedelta, decimal.Decimal, uuid.UUID)


def _is_fact_of_looked_up_entities(rule):
    """Whether a rule head names only entities found by lookup and plain values: a fact, written at once.

    `Edge.new(src=Node.lookup(id=1))`, `Node.lookup(id=1).dist(5)` and
    `linked(Node.lookup(id=1), Node.lookup(id=2))` read no data a rule could
    range over, so they are loaded when `define` is called (durable when it
    returns) instead of waiting for the model's next statement.
    """
    if isinstance(rule, EntityCreation):
        values = list(rule._properties.values())
    elif isinstance(rule, PropertyReferenceCall):
        if not isinstance(rule.prop_ref, PropertyReference):
            return False
        target = rule.target
        values = [rule.prop_ref.concept_ref] + (list(target) if isinstance(target, tuple) else [target])
    elif isinstance(rule, RelationshipCall):
        values = list(rule.args)
    else:
        return False
    return all(_is_lookup_or_plain(value) for value in values)


def _is_lookup_or_plain(value):
    if isinstance(value, ConceptReference):
        return bool(lookup_fields_of(value))
    return isinstance(value, _PLAIN_VALUE_TYPES)


# What a view concept is defined by.
_QUERY_KINDS = (Query, UnionQuery)

# What a fact load writes, and the DSL values it passes over; an object of any other kind (a frame,
# a plain value) would be passed over without a word.
_FACT_KINDS = (EntityCreation, PropertyDefinition, RelationshipFact, PropertyFact, BaseExpression)


def _refuse_unloadable(rule):
    """Refuse an argument of `define` that is not a DSL value: it would write nothing."""
    if isinstance(rule, _FACT_KINDS):
        return
    # Frames of pandas and the other frame libraries (polars, pyarrow) are known by their class
    # names here, so that none of those libraries is imported to tell them.
    if isinstance(rule, (DataFrameWrapper, TableWrapper)) or type(rule).__name__ in ("DataFrame", "Table"):
        fix = (
            "bring the rows in as a data input and say what they are: w = model.data(df), then "
            "model.define(Concept.new(id=w.id, name=w.name, ...))"
        )
    elif isinstance(rule, _QUERY_KINDS):
        fix = "a view concept is defined by model.define(Concept, query), with exactly those two arguments"
    else:
        fix = (
            "pass facts: Concept.new(...), Concept.lookup(...).member(value) or a relationship "
            "call rel(a, b)"
        )
    raise ArgumentTypeError(
        "model.define() was given a " + type(rule).__name__ + ", which states no fact, so nothing would be "
        "written -- " + fix + "."
    )


def _is_rule_head(rule):
    """Whether `define` hands this argument to a rule instead of writing it as a fact."""
    if isinstance(rule, (RelationshipCall, PropertyReferenceCall, Expression)):
        return True
    if isinstance(rule, EntityCreation):
        return any(isinstance(value, _READING_FIELD_KINDS) for value in rule._properties.values())
    return False


def define_facts(model, *consequences):
    """Register each consequence as a Datalog rule of its own with an empty body; returns the model."""
    from ...query.query import Query

    for consequence in consequences:
        # A plain value states no fact: registered, it would fail every later statement.
        if consequence is None or isinstance(
            consequence, (str, bytes, int, float, dict, list, tuple, set)
        ):
            raise ArgumentTypeError(
                "define_facts() was given " + repr(consequence)[:80] + " (a "
                + type(consequence).__name__ + "), which states no fact -- pass a property or "
                "relationship fact such as Person.age(p, 30), or Concept.new(...)."
            )
    for consequence in consequences:
        session_of(model).rules.registered.append(DatalogRule([consequence], Query(model, [])))
    with session_of(model).rules.rule_only_change():
        session_of(model).rules.dirty = True
    return model


def _projection_name(projection):
    if isinstance(projection, AliasedExpression):
        return projection.alias_name
    if isinstance(projection, PropertyReference):
        return projection.name
    return None


def _define_view(model, concept, query):
    """Declare the view's columns, compile its query and register the concept as a view over it."""
    from ...compiler.main import compile_query

    q_table = quote_identifier(concept.table_name)
    # Columns cannot be added to a view: a view defined again gets its new
    # columns declared once the new view holds them.
    already_a_view = _is_view(model, concept.table_name)
    if not already_a_view:
        _refuse_dropping_rows(model, concept)
        _declare_view_columns(model, concept, query)
    _run_quietly(model, "SET vesk_no_asserted_key_elimination=true")
    try:
        sql = compile_query(query)
    finally:
        _run_quietly(model, "SET vesk_no_asserted_key_elimination=false")
    _run_quietly(model, "DROP TABLE IF EXISTS " + q_table + ";")
    session_of(model).database.con.execute("SELECT vesk_register_view(?, ?)", [concept._concept_name, sql]).fetchall()
    # The engine's compiler reads a concept from its table: a view of that name gives it the rows.
    session_of(model).database.con.execute("CREATE OR REPLACE VIEW " + q_table + " AS " + sql)
    if already_a_view:
        _declare_view_columns(model, concept, query)
    session_of(model).schema.views[concept._concept_name] = sql
    return model


def _declare_view_columns(model, concept, query):
    """A String property for each named projection the concept does not declare yet."""
    for projection in query.projections:
        name = _projection_name(projection)
        if name and name not in concept.properties:
            model.Property(
                "{Concept:" + concept._concept_name + "} has {Primitive:String:" + str(name) + "}"
            )


def _run_quietly(model, statement):
    try:
        session_of(model).database.con.execute(statement)
    except Exception:
        pass


def _is_view(model, name):
    return bool(session_of(model).database.con.execute(
        "SELECT 1 FROM duckdb_views() WHERE NOT internal AND lower(view_name) = lower(?)", [str(name)]
    ).fetchall())


def _refuse_dropping_rows(model, concept):
    """Refuse a view over a concept whose table holds rows: defining the view drops that table."""
    q_table = quote_identifier(concept.table_name)
    try:
        holds_rows = bool(session_of(model).database.con.execute("SELECT 1 FROM " + q_table + " LIMIT 1").fetchall())
    except duckdb.CatalogException:
        return  # no relation of that name
    if holds_rows:
        raise RuleError(
            "define(" + concept._concept_name + ", query) makes the concept a view, which replaces "
            "its table " + q_table + " -- but that table holds rows, and they would be lost. Declare "
            "the view on a concept of its own, or empty the table first if its rows are meant to go."
        )


# ---------------------------------------------------------------------------
# Settling: flush_and_evaluate


def flush_and_evaluate(model, on_error="raise"):
    """Settle pending body-less rules and Datalog rules together, in at most ten rounds.

    Returns None in mode "raise", else the list of `RuleResult`, one per rule
    attempted, each with its latest outcome, in the order first attempted.
    """
    _check_error_mode(on_error)
    if session_of(model).rules.deferring:
        return None if on_error == "raise" else []
    _notice_writes_to_the_database(model)
    if session_of(model).rules.settling_to_report:
        # A statement run by a reporting settle: that settle owns the rules
        # and their errors, and evaluates again after every flush.
        _evaluate_quietly(model)
        return None if on_error == "raise" else []
    if on_error == "raise":
        _settle_raising(model)
        return None
    session_of(model).rules.settling_to_report = True
    try:
        return _settle_reporting(model, on_error)
    finally:
        session_of(model).rules.settling_to_report = False


@contextlib.contextmanager
def deferred_evaluation(model):
    """Suspend settling while the block runs; the outermost block settles once on a normal exit.

    A block left by an exception settles nothing: the pending work waits for
    the next ordinary settlement.
    """
    outermost = not session_of(model).rules.deferring
    with rules_waiting(model):
        yield model
    if outermost:
        flush_and_evaluate(model)


def _notice_writes_to_the_database(model):
    """Mark the rules for evaluation when a write reached the database since they were last settled.

    Writes are counted per database, whichever model or connection of this
    process made them: a model on the same file as the writer derives its
    relations again instead of answering from rows derived before the write.
    """
    counts = database_write_counts(model)
    settled = session_of(model).rules.settled_write_count
    if settled == counts:
        return
    session_of(model).rules.settled_write_count = counts
    # The model's own writes marked the rules that read their tables already (the proxy's
    # `_mark_write`): only another's write, whose tables are not known here, marks them all.
    if session_of(model).rules.registered and (settled is None or writes_of_others_between(settled, counts)):
        session_of(model).rules.dirty = True
        if settled is not None:
            views_after_others_writes(model, settled, counts)


def _datalog_waiting(model):
    """Whether Datalog rules wait for an evaluation (the flag alone, with no rule, asks for none).

    Inside a query's evaluation scope, once the rows that query reads are in
    place, the rest waits for the first statement after the query.
    """
    scope = session_of(model).rules.query_scope
    if scope is not None and scope.done:
        return False
    return bool(session_of(model).rules.dirty) and bool(session_of(model).rules.registered)


def _has_pending(model):
    return bool(session_of(model).rules.pending)


def _settle_raising(model):
    rules = session_of(model).rules
    for _ in range(_MAX_SETTLE_ITERATIONS):
        was_dirty = _datalog_waiting(model)
        had_pending = _has_pending(model)
        if not (was_dirty or had_pending):
            return
        if was_dirty:
            if rules.failed_on_data is not None and rules.transaction_begun:
                # The evaluation reads the committed rows, which fail the rules still: run inside the
                # caller's transaction its failure would abort it, and the mend with it.
                raise RuleError(rules.failed_on_data + _INSIDE_A_TRANSACTION)
            try:
                evaluate_datalog_rules(model)
            except Exception as exc:
                message, rows_at_fault = _taken_back(model, exc)
                if not rows_at_fault:
                    # A rule taken back, rules that fail together, or a failure no rule is to blame
                    # for (memory, an interrupt).
                    rules.failed_on_data = None
                    raise RuleError(message) from exc
                if had_pending:
                    # The rows define waits to write may be the ones that mend the data: they go
                    # in, and the rules are evaluated again over them.
                    flush_pending_rules(model)
                    continue
                rules.failed_on_data = _failed_on_data(model, message)
                raise RuleError(rules.failed_on_data) from exc
            rules.failed_on_data = None
        if had_pending:
            # Its writes leave the rules that read their tables to evaluate again.
            flush_pending_rules(model)


# Said after the rules' failure when it is met inside a transaction the caller began.
_INSIDE_A_TRANSACTION = (
    " A transaction is open: the rules are evaluated over the committed rows, so a mend made inside "
    "it counts once it is committed. The transaction is left as it was: COMMIT it (or ROLLBACK), "
    "then read again."
)


def _failed_on_data(model, message):
    """The message of an evaluation that the rows, not a new rule, fail: every rule stays, and so
    does the failure, until the rows or the rules change. Statements that read nothing the rules
    derive run meanwhile (the connection's pipeline), so the rows can be mended through the model."""
    heads = {describe_heads(rule) for rule in session_of(model).rules.registered}
    # The rules the error names, when it names some; else every rule, as any may be at fault.
    named = "; ".join(sorted({head for head in heads if head in message} or heads))
    return (
        message + " -- the rows as they stand fail the rules writing " + named + ", and every rule was "
        "kept. Mend the rows those rules read (a DELETE or UPDATE through the model's connection, "
        "or a define) and read again: statements that read nothing the rules derive still run."
    )


def _taken_back(model, error):
    """(message, rows at fault) of a failed evaluation, after the rules that failed it are taken back.

    The rules defined since the last evaluation that succeeded are the suspects. When the
    rules before them evaluate alone, the new ones are added back one by one, each kept
    only when the evaluation still succeeds: a refused rule is reported once, by the
    statement that met it, and the model is left as it was before that rule (an
    evaluation that fails writes nothing). When the earlier rules fail by themselves the
    data is at fault, not a new rule: every rule stays, and so does the failure, until
    the data or the rules change.
    """
    rules = session_of(model).rules.registered
    settled = {id(rule) for rule in session_of(model).rules.evaluated_rules or ()}
    original = list(rules)
    new = [rule for rule in original if id(rule) not in settled]
    if not new or not _refuses_the_rules(error):
        return str(error), not new and _refuses_the_rules(error) and _datalog_waiting(model)
    rules[:] = [rule for rule in original if id(rule) in settled]
    if not _evaluates(model):
        rules[:] = original
        session_of(model).rules.dirty = True
        return str(error), True
    refused = []
    for position, rule in enumerate(new):
        rules.append(rule)
        # With every earlier one kept, the last is the whole set that failed: not evaluated again.
        last_of_all = position == len(new) - 1 and not refused
        if not last_of_all and _evaluates(model):
            continue
        rules[:] = [kept for kept in rules if kept is not rule]
        refused.append(rule)
        if not last_of_all:
            _evaluates(model)  # the kept rules' evaluation, which the failed one did not record
    if not refused:
        # Together they failed, one by one each evaluates: the failure stays with them all.
        rules[:] = original
        session_of(model).rules.dirty = True
        return str(error), False
    if not rules:
        session_of(model).rules.dirty = False  # no rule is left to evaluate
    named = "; ".join(describe_heads(rule) for rule in refused)
    return (
        str(error) + " -- the rule writing " + named + " was taken back" + (" (" + str(len(refused)) + " rules)"
        if len(refused) > 1 else "") + ": the model's other rules and its data are as they were before it. "
        "Correct the rule and define it again."
    ), False


def _refuses_the_rules(error):
    """Whether an evaluation's error is a refusal of what the rules say (the library's checks, or
    the engine's words on a rule or on the rows it derives), not a failure to evaluate at all (an
    engine that cannot be reached, an interrupt), which no rule is to blame for."""
    text = str(error)
    if any(cause in text for cause in _NOT_THE_RULES):
        return False
    if isinstance(error, (ValueError, NotImplementedError, TypeError)):
        return True
    return isinstance(error, duckdb.Error) and "vesk:" in text


# Failures an evaluation may meet whatever its rules say: a write of another connection at the same
# time, the disk, memory, an interrupt, a statement DuckDB ended unfinished (no thread to be had).
# A rule is never taken back for them.
_NOT_THE_RULES = ("TransactionContext Error", "onflict", "IO Error", "Out of Memory", "Interrupt", "INTERRUPT",
                  "Connection Error", "FATAL Error", "INTERNAL Error", kind_marker("statement_unfinished"))


def _evaluates(model):
    """Evaluate the model's rules as they stand now; whether that succeeded."""
    session_of(model).rules.dirty = True
    try:
        evaluate_datalog_rules(model)
    except Exception:
        return False
    return True


def _settle_reporting(model, on_error):
    outcomes = {}
    evaluated_with_nothing_pending = False
    for _ in range(_MAX_SETTLE_ITERATIONS):
        was_dirty = _datalog_waiting(model)
        had_pending = _has_pending(model)
        if not (was_dirty or had_pending):
            break
        if was_dirty:
            if not had_pending and evaluated_with_nothing_pending:
                break  # the same evaluation again would give the same outcomes
            _keep_outcomes(outcomes, evaluate_datalog_rules_incremental(model, on_error))
            evaluated_with_nothing_pending = not had_pending
        if had_pending:
            _keep_outcomes(outcomes, flush_pending_rules(model, on_error))
            evaluated_with_nothing_pending = False
    return list(outcomes.values())


def _keep_outcomes(outcomes, results):
    """Key each result by its rule's identity: a later outcome replaces an earlier one in place."""
    for result in results or ():
        outcomes[id(result.rule)] = result


def _evaluate_quietly(model):
    """Bring Datalog rules up to date for a statement; a failure stays flagged for its settle to report."""
    if not _datalog_waiting(model):
        return
    try:
        evaluate_datalog_rules(model)
    except Exception:
        pass


# ---------------------------------------------------------------------------
# Settling: the pending body-less rules


def flush_pending_rules(model, on_error="raise"):
    """Apply every pending body-less rule once, oldest first.

    Returns None in mode "raise", else one `RuleResult` per rule attempted.
    """
    _check_error_mode(on_error)
    pending = session_of(model).rules.pending
    if not pending:
        return None if on_error == "raise" else []
    # Statements run by an application settle again (re-entering here): they
    # must find only rules queued after this snapshot.
    snapshot = list(pending)
    pending.clear()
    results = []
    # Rules that failed in mode "collect" go back to the pending list only once every rule was
    # attempted: the statements a later rule runs settle first, and must not fail on them.
    failed = []
    try:
        for idx, builder in enumerate(snapshot):
            try:
                _apply_one_pending_rule(model, builder)
            except Exception as exc:
                if on_error == "raise":
                    # The failing rule is reported once, here, and goes: kept pending, it would fail
                    # every later statement of the model with the same error. Those after it wait.
                    unapplied = snapshot[idx + 1:]
                    queued_meanwhile = [b for b in pending if all(b is not u for u in unapplied)]
                    pending[:] = unapplied + queued_meanwhile
                    raise
                results.append(RuleResult(builder, _describe_rule_builder(builder), False, exc))
                if on_error == "collect":
                    failed.append(builder)
                continue
            if on_error != "raise":
                results.append(RuleResult(builder, _describe_rule_builder(builder), True))
    finally:
        pending.extend(failed)
    return None if on_error == "raise" else results


def _describe_rule_builder(builder):
    """A readable label for a pending rule: Concept.property, or the first consequence's text."""
    try:
        first = builder.consequences[0]
        prop_ref = field_of(first, "prop_ref")
        if prop_ref is not None:
            concept = _concept_of(getattr(prop_ref, "concept_ref", None))
            name = field_of(concept, "_concept_name") or field_of(concept, "name")
            if name:
                return str(name) + "." + str(prop_ref.name)
        return str(first)
    except Exception:
        return repr(builder)


def _as_property_definition(consequence):
    """The consequence read as a `PropertyDefinition`, or None."""
    if isinstance(consequence, PropertyReferenceCall):
        return PropertyDefinition(consequence.prop_ref, consequence.target)
    if (
        isinstance(consequence, Expression)
        and consequence.op in ("=", "==")
        and isinstance(consequence.left, PropertyReference)
    ):
        return PropertyDefinition(consequence.left, consequence.right)
    if isinstance(consequence, PropertyDefinition):
        return consequence
    return None


def _computed_definition(consequences):
    """The single consequence as a definition whose value SQL can compute, or None."""
    if len(consequences) != 1:
        return None
    definition = _as_property_definition(consequences[0])
    if definition is None:
        return None
    value = definition.value
    if isinstance(value, (DataColumnReference, Concept, ConceptReference, tuple, list)):
        return None
    if lookup_fields_of(definition.prop_ref.concept_ref):
        return None  # one entity found by lookup: a fact, not a computation
    return definition


def _concept_of(variable):
    concept = field_of(variable, "concept")
    return variable if concept is None else concept


def _apply_one_pending_rule(model, rule_builder):
    """Carry out one body-less rule: computed value, refusal, standing rule or one-time load."""
    consequences = rule_builder.consequences
    definition = _computed_definition(consequences)
    if definition is None:
        sources = _standing_rule_sources(consequences) or _whole_concept_ends(consequences)
        if sources:
            from ...query.query import Query

            Query(model, list(sources)).define(*consequences)
        else:
            _load_facts(model, consequences)
        return
    prop_ref = definition.prop_ref
    value = definition.value
    head = _concept_of(prop_ref.concept_ref)
    variables = set()
    extract_variables(value, variables)
    for variable in variables:
        concept = _concept_of(variable)
        if isinstance(concept, Concept) and concept is not head:
            raise RuleError(_cross_concept_message(prop_ref.name))
    prop = prop_ref.prop_obj
    if _reads_property(value, prop):
        raise RuleError(
            "model.define(" + str(prop_ref.name) + "(...)) with no .where(...) computes "
            + str(prop_ref.name) + " from its own value -- a computed property cannot read itself "
            "(directly or through other computed properties). Give the result a property of its own."
        )
    root = _row_variable(head, prop_ref, variables) if variables else None
    earlier = prop.definition
    if variables:
        prop.definition = value
    try:
        _write_computed_value(model, head, prop_ref, value, root)
    except Exception:
        # Nothing was written: the property keeps the definition it had.
        prop.definition = earlier
        raise


def _cross_concept_message(name):
    name = str(name)
    return (
        "model.define(" + name + "(...)) with no .where(...) can't compute a value that references "
        "a different concept (e.g. a cross-concept aggregate(...).per(...) expression) -- this "
        "silently leaves the property NULL on this build. Compute the value separately (e.g. "
        "model.select(...).to_df(), or a pandas groupby) and load it back as a plain property via "
        "Concept.lookup(id=...)." + name + "(value) instead."
    )


def _reads_property(value, prop):
    """Whether `value` reads `prop`, directly or through the definitions of the properties it reads."""
    seen_props = set()
    roots = [value]
    while roots:
        for node in walk(roots.pop()):
            if not isinstance(node, PropertyReference):
                continue
            member = node.prop_obj
            if member is prop:
                return True
            definition = getattr(member, "definition", None)
            if definition is not None and id(member) not in seen_props:
                seen_props.add(id(member))
                roots.append(definition)
    return False


def _write_computed_value(model, head, prop_ref, value, root):
    """Write the value into the property's column of every row, with one statement.

    A statement the database refuses (a value the column's type cannot hold, several values for
    one entity) changes no row; it is refused as the `define` call's own error.
    """
    statement, params = _computed_value_statement(model, head, prop_ref, value, root)
    try:
        session_of(model).database.con.execute(statement, params)
    except duckdb.Error as exc:
        raise _refused_computed_value(head, prop_ref, exc) from None


def _database_reason(exc):
    """The first line of a database error, without its class prefix ("Conversion Error: ")."""
    line = re.sub(r"^[A-Z][A-Za-z ]* Error: ", "", str(exc).strip().split("\n", 1)[0], count=1)
    return re.sub(r" when casting from source column \S+", "", line)


def _refused_computed_value(head, prop_ref, exc):
    call = "model.define(" + str(head._concept_name) + "." + str(prop_ref.name) + "(...)) with no .where(...)"
    reason = _database_reason(exc)
    if isinstance(exc, duckdb.ConversionException):
        declared = getattr(prop_ref.prop_obj, "target_type", None)
        type_name = str(getattr(declared, "name", declared)) if declared is not None else "its column's type"
        return RuleError(
            call + ": the value computed for " + str(head._concept_name) + "." + str(prop_ref.name)
            + " does not fit the property's type " + type_name + " (" + reason + "), so nothing was"
            " written. Compute a value of that type (convert it in the expression with"
            " morvik_duckdb.std.numbers.cast, or try_cast for NULL where a value does not convert), or"
            " declare the property with the type the value has."
        )
    if reason.startswith("model.define("):
        return RuleError(reason + " Nothing was written.")
    return RuleError(call + " could not write its value: " + reason + " -- nothing was written.")


def _computed_value_statement(model, head, prop_ref, value, root):
    """(statement, parameters) of the UPDATE that writes a computed value.

    `root` is the reference of the head concept the value is computed over,
    None for a value that reads no variable.
    """
    from ...compiler.main import compile_query

    q_table = quote_identifier(head.table_name)
    q_column = quote_identifier(prop_ref.name)
    if root is None:
        if not isinstance(value, BaseExpression):
            return "UPDATE " + q_table + " SET " + q_column + " = ?;", [value]
        sql = compile_query(select_query(model, AliasedExpression(value, _VALUE_COLUMN)))
        return (
            "UPDATE " + q_table + " SET " + q_column + " = (SELECT __rule_q." + quote_identifier(_VALUE_COLUMN)
            + " FROM (" + sql + ") AS __rule_q);",
            [],
        )
    sql = compile_query(
        select_query(model, AliasedExpression(root, _KEY_COLUMN), AliasedExpression(value, _VALUE_COLUMN))
    )
    q_key = quote_identifier(get_pk_column(head))
    key = "__rule_q." + quote_identifier(_KEY_COLUMN)
    several = sql_string_literal(
        "model.define(" + str(prop_ref.name) + "(...)) with no .where(...): the value has more than "
        "one row for the " + str(head._concept_name) + " with key "
    )
    advice = sql_string_literal(" -- reduce it to one value per entity, e.g. with an aggregate.")
    return (
        "UPDATE " + q_table + " SET " + q_column + " = __rule_src.__rule_val FROM ("
        "SELECT __rule_row." + q_key + " AS __rule_key, CASE WHEN count(" + key + ") > 1 THEN error("
        + several + " || CAST(__rule_row." + q_key + " AS VARCHAR) || " + advice + ") ELSE any_value("
        "__rule_q." + quote_identifier(_VALUE_COLUMN) + ") END AS __rule_val FROM " + q_table
        + " AS __rule_row LEFT JOIN (" + sql + ") AS __rule_q ON __rule_row." + q_key + " = " + key
        + " GROUP BY __rule_row." + q_key + ") AS __rule_src WHERE " + q_table + "." + q_key
        + " = __rule_src.__rule_key;",
        [],
    )


def _row_variable(head, prop_ref, variables):
    """The one reference of the head concept that the value is computed over.

    References reached by navigation (a `relationship_path`) hang off it; two
    independent references of the concept would pair every row with every row.
    """
    roots = [
        v for v in variables
        if _concept_of(v) is head and getattr(v, "relationship_path", None) is None
    ]
    if len(roots) == 1:
        return roots[0]
    if not roots:
        raise RuleError(
            "model.define(" + str(prop_ref.name) + "(...)) with no .where(...): the value reads no "
            "column of " + str(head._concept_name) + ", only other inputs -- load such values as facts."
        )
    raise RuleError(
        "model.define(" + str(prop_ref.name) + "(...)) with no .where(...): the value reads "
        + str(head._concept_name) + " through " + str(len(roots)) + " separate references, which "
        "would pair every row with every other -- write it over one reference of the concept."
    )


def _standing_rule_sources(consequences):
    """The concepts, other than its own, that a single entity creation reads, in first-met order."""
    if len(consequences) != 1:
        return []
    consequence = consequences[0]
    if not isinstance(consequence, EntityCreation):
        return []
    head_concept = _concept_of(consequence._concept)
    sources = []
    seen = set()
    for value in consequence._properties.values():
        if isinstance(value, PropertyReference):
            candidate = value.concept_ref
        elif isinstance(value, (Concept, ConceptReference)):
            candidate = value
        else:
            continue
        if lookup_fields_of(candidate):
            continue  # a looked-up entity is one fixed row, not a source to follow
        candidate = _concept_of(candidate)
        if isinstance(candidate, Concept) and candidate is not head_concept and id(candidate) not in seen:
            seen.add(id(candidate))
            sources.append(candidate)
    return sources


def _call_ends(call):
    if isinstance(call, RelationshipCall):
        return list(call.args)
    target = call.target
    return [call.prop_ref.concept_ref] + (list(target) if isinstance(target, tuple) else [target])


def _looks_up_by_read_values(end):
    """Whether `end` looks its entity up by values read from data (`Person.lookup(name=Person.buddy)`)."""
    fields = lookup_fields_of(end)
    return bool(fields) and not all(isinstance(v, _PLAIN_VALUE_TYPES) for v in dict(fields).values())


def _whole_concept_ends(consequences):
    """The concepts standing whole (not looked up) as ends of a single member or relationship
    call, in first-met order: `Customer.friend(Customer.lookup(cid=1))` states it for every
    customer, as a rule ranging over Customer."""
    if len(consequences) != 1 or not isinstance(consequences[0], (PropertyReferenceCall, RelationshipCall)):
        return []
    ends = _call_ends(consequences[0])
    if any(_looks_up_by_read_values(end) for end in ends):
        return []  # the fact load pairs such a lookup with each entity of the concept it reads
    sources = []
    for end in ends:
        if not isinstance(end, (Concept, ConceptReference)) or lookup_fields_of(end):
            continue
        concept = _concept_of(end)
        if isinstance(concept, Concept) and all(concept is not seen for seen in sources):
            sources.append(concept)
    return sources


class RuleBuilder:
    """A body-less `define` waiting on its model: `where` gives it a body, or a settle applies it."""

    def __init__(self, model, consequences, written=False):
        self.model = model
        self.consequences = consequences
        # Facts of looked-up entities are written when `define` is called; such a builder waits for nothing.
        self.written = written
        if written:
            return
        session_of(model).rules.pending.append(self)

    def where(self, *filters):
        """Define the consequences with these filters as the body; returns the model."""
        if self.written:
            if filters:
                raise RuleError(
                    "model.define(...) named only entities found by lookup and plain values, so its facts "
                    "were written when define was called -- a where(...) after it can't condition them. "
                    "State the condition first: model.where(...).define(...)."
                )
            return self.model

        pending = session_of(self.model).rules.pending
        if pending is not None:
            for i, queued in enumerate(pending):
                if queued is self:
                    del pending[i]
                    break
        Query(self.model, list(filters)).define(*self.consequences)
        return self.model
