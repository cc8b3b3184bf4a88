"""The session a model hands to each layer: the state its layers share, in one typed object.

A layer reaches it as `session_of(model)` (or `model.session`) and reads or sets the fields of
one concern (`session_of(model).views.table_views`), rather than flags of its own on the model.
Each concern is a dataclass of its own; a field that is None where its concern builds it at its
first use stays None until then.
"""

from __future__ import annotations

import contextlib
import dataclasses
from typing import Any

from .refusals import StateError

__all__ = ["CompilingState", "DatabaseState", "LoadingState", "ModelSession", "PrescriptiveState", "RequirementChecker",
           "RequirementState", "RuleHooks", "RuleState", "SchemaState", "ViewState", "concepts_of", "connection_of", "declared_concepts",
           "session_of"]


class RuleHooks:
    """What the statement pipeline and the query road ask of the model's rules, as `rules.hooks`.

    This default answers for an object with no rules layer behind it (a stand-in for a model):
    there is nothing to settle, every write may reach the rules, their standing cannot be told,
    and nothing is carried across a write. The model installs its own, which asks its rules.
    """

    def settle(self, model: Any) -> None:
        """Settle the pending rules and the Datalog rules together (the model's `flush_and_evaluate`)."""
        return None

    def load_pending(self, model: Any) -> None:
        """Apply the pending body-less rules alone, evaluating no Datalog rule (the model's
        `flush_pending_rules`)."""
        return None

    def may_read(self, model: Any, tables: frozenset | None) -> bool:
        """Whether the rules may read one of `tables` (lower-cased names; None: any table)."""
        return True

    def still_stand(self, model: Any) -> bool | None:
        """Whether the rules' last evaluation still holds though writes may have passed uncounted;
        None when it cannot be told."""
        return None

    def carry_across_write(self, model: Any, tally: Any) -> None:
        """Let the rules' standing stand across a row write the pipeline counted (a `WriteTally`)."""
        return None


class RequirementChecker:
    """What the query road and the statement pipeline ask of the model's requirement check, as
    `requirements.checker`.

    This default answers for an object with no check of its own (a stand-in for a model): a
    narrowed check is not run (the caller runs the whole check), the whole check is the object's
    own `check_requirements`, if any, no run is found to have nothing to check, no check folds
    into a statement, rows read stand, nothing is reported or carried, and no requirement can be
    registered. The model installs its own, which runs its check.
    """

    def check_all(self, model: Any) -> None:
        """Run every check (the model's `check_requirements`)."""
        check = getattr(model, "check_requirements", None)
        if check is not None:
            check()

    def require(self, model: Any, *arguments: Any) -> Any:
        """Register a requirement, `arguments` as the model's `require` takes them; returns its wrapper."""
        raise StateError("requirements are not set up: only a Model registers a requirement (Model.require)")

    def check_for(self, model: Any, identities: Any) -> bool:
        """Run the checks before a query whose plan rests on the named identities alone; True when
        they ran (False: the caller runs the whole check)."""
        return False

    def nothing_to_check(self, model: Any, identities: Any) -> bool:
        """Whether a run whose plan rests on the named identities alone has nothing to check."""
        return False

    def begin_folded_check(self, model: Any, identities: Any) -> Any:
        """The check of a run whose statement reads the database's counters itself, or None."""
        return None

    def note_run_cost(self, model: Any, seconds: float) -> None:
        """A query run that answered took `seconds` in all, its checks included."""
        return None

    def finish_folded_check(self, model: Any, fold: Any, mark: Any, reads: Any) -> bool:
        """Whether the check `begin_folded_check` began stands at the statement's `mark`."""
        return False

    def keyed_ride(self, model: Any, identities: Any) -> Any:
        """The keyed check a run's own statement may carry in its LIMIT, or None."""
        return None

    def finish_keyed_ride(self, model: Any, fold: Any, ride: Any, mark: Any) -> bool:
        """Whether the rows of a statement that carried `ride` and noted `mark` stand."""
        return False

    def keyless_ride(self, model: Any, identities: Any) -> Any:
        """The keyless check a run's own statement may carry in its LIMIT, or None."""
        return None

    def finish_keyless_ride(self, model: Any, fold: Any, ride: Any, mark: Any) -> bool:
        """Whether the rows of a statement that carried the keyless `ride` and noted `mark` stand."""
        return False

    def check_after_read(self, model: Any, identities: Any = None, read_at: Any = None) -> bool:
        """The checks after a run's statement read; True when its rows stand."""
        return True

    def report_unseen_writes(self, model: Any) -> None:
        """Tell the engine of statements the library did not see, before a compile that may rest on
        the data."""
        return None

    def carry_across_write(self, model: Any, tally: Any) -> None:
        """Let a passed check stand across a row write the pipeline counted (a `WriteTally`)."""
        return None


@dataclasses.dataclass
class RuleState:
    """Where the model's rules stand against its data.

    `dirty`: the rules (or what they read) changed since they were last evaluated. Setting it
    true drops the insert ledger (rows may have changed otherwise than by inserts, so the next
    evaluation is a full one; a write that only inserted puts the ledger back, see
    `proxy.insert_ledger`) and, unless the change is `marking_rule_only`, marks the data changed.
    `data_dirty`: the data the rules read changed (False: only rules were added).
    `marking_rule_only`: the change under way adds rules and touches no data.
    `evaluating`: an evaluation of the rules is running (its own writes mark nothing).
    `inserts`: the insert ledger, the tables (lower-cased) that only gained rows since the last
    full evaluation, or None. `inserts_pending`: the tables so written inside the open
    transaction, joining the ledger at its COMMIT, or None when something else was written there.
    `inputs_waiting`: the tables the rules read as worked out for a full evaluation under way,
    kept once its statement read which of them are views (`reasoners.rules.rule_inputs`), or None.
    `standing`: the marks (a `_PassedCheck`) at which the rules' last evaluation stands, or None.
    `mark_before_evaluation`: the marks taken before the evaluation under way, that become its
    `standing` when it ends, or None. `waiting_for_evaluation`: a registration of the catalog
    leaves the rules' evaluation to the caller that is about to evaluate them. `waiting_texts`:
    the (names, texts, full) of a registration that waits for that evaluation to send them, or None.
    `auto_evaluate`: rules are evaluated before a query that reads them (the model's public
    `auto_evaluate_rules`). `on_error`: "raise", or "warn" to print a failed evaluation and run
    the query anyway (the model's public `rule_evaluation_on_error`). `deferring`: inside
    `deferred_evaluation`, nothing settles until the outermost block ends. `settling_to_report`:
    a settlement that reports each rule's result is under way. `settled_write_count`: the
    database's write counts when the rules were last settled. `query_scope`: the query an
    evaluation under way is scoped to (a `_QueryScope`), or None. `evaluated_rules`: the rules
    the last evaluation ran, or None. `registration_failures`: rule id -> (rule, error) of the
    rules the engine refused at their registration, or None. `refusals_logged`: the refusals
    already logged, so each is logged once. `input_tables`: (standing, tables) of the tables the
    rules read, kept while the rules stand, or None. `text_schema`: a token that changes when the
    texts registered for the rules change, or None. `procedure_singleton`: the one-row concept a
    procedure's scalar outputs live in, or None. `transaction_begun`: the last transaction
    statement the library saw on the model's connection began a transaction.
    `workers_to_restart`: a statement of the last evaluation ended unfinished (DuckDB's workers
    short of threads): the next evaluation first runs a statement on the caller's thread, whose
    end restarts them.
    `input_written_in_transaction`: a table the rules read was written inside that transaction.
    `failed_on_data`: the message of the last evaluation, when it failed with every rule kept (the
    rows are at fault), or None: until the rules stand again, a statement that reads nothing they
    derive runs without settling them first.
    `pending`: the rule builders `define` made that wait for their body (`where`), in order.
    `registered`: the model's Datalog rules, in the order added (the model's public
    `datalog_rules`; the model's own list marks its schema changed at each append).
    `hooks`: what the pipeline and the query road ask of the rules (a `RuleHooks`; the model
    installs its own).
    """

    _dirty: bool = False
    data_dirty: bool = True
    marking_rule_only: bool = False
    evaluating: bool = False
    inserts: frozenset | None = None
    inserts_pending: frozenset | None = frozenset()
    inputs_waiting: tuple | None = None
    standing: Any = None
    mark_before_evaluation: Any = None
    waiting_for_evaluation: bool = False
    waiting_texts: tuple | None = None
    auto_evaluate: bool = True
    on_error: str = "raise"
    deferring: bool = False
    settling_to_report: bool = False
    settled_write_count: Any = None
    query_scope: Any = None
    evaluated_rules: list | None = None
    registration_failures: dict | None = None
    refusals_logged: dict = dataclasses.field(default_factory=dict)
    input_tables: tuple | None = None
    text_schema: Any = None
    procedure_singleton: Any = None
    transaction_begun: bool = False
    workers_to_restart: bool = False
    input_written_in_transaction: bool = False
    failed_on_data: str | None = None
    pending: list = dataclasses.field(default_factory=list)
    registered: list = dataclasses.field(default_factory=list)
    hooks: RuleHooks = dataclasses.field(default_factory=RuleHooks)

    @property
    def dirty(self) -> bool:
        return self._dirty

    @dirty.setter
    def dirty(self, value: bool) -> None:
        self._dirty = value
        if value:
            self.inserts = None
            if not self.marking_rule_only:
                self.data_dirty = True

    @contextlib.contextmanager
    def rule_only_change(self):
        """Declare that the enclosed change adds rules but touches no data (the model's public
        `rule_only_change`)."""
        previous = self.marking_rule_only
        self.marking_rule_only = True
        try:
            yield
        finally:
            self.marking_rule_only = previous


@dataclasses.dataclass
class SchemaState:
    """Where the model's declarations stand against the engine's catalog.

    `dirty`: something was declared, changed or taken back since the last full resynchronisation
    of the catalog (a model starts dirty); the next compile or solve resynchronises it in full.
    `synced_epoch`: the catalog's epoch at the model's last full resynchronisation without
    errors, or None before one. `fk_registration_failures`: the foreign keys the engine refused,
    each a dict of its `params` and `error`, asked again at each full resynchronisation, or None
    when none waits. `extra_rows`: callables giving the (function, arguments) registrations
    that every full resynchronisation sends with the model's own, in its one statement, or None.
    `extra_syncs`: callables every full resynchronisation runs after its statement, or None.
    `pending_batch`: the registrations queued for the engine's catalog that the next statement
    through the model's connection sends first (a `CatalogBatch`), or None when none wait.
    `catalog_waiting`: a full resynchronisation's whole catalog (a `CatalogBatch`) kept for the
    rules' evaluation about to run, which registers it in its own call; any other statement
    through the model's connection sends it first. None when none waits.
    `concepts`: the model's concept registry, concept name -> concept (the model's public
    `concept_index`), or None before one is set. `views`: view concept name -> the SQL of its
    view (the model's public `views`), or None before one is set. `constraints`: requirement
    name -> the SQL of its violation query, registered with the engine's catalog at each full
    resynchronisation (the model's public `constraints`), or None before one is set.
    `known_tables`: on a database the model opened for itself (`":memory:"`), the lower-cased names
    of the tables its declarations made there, while every statement on its connection has been one
    of those declarations' own; the table probe of a declaration then answers from it. None once
    anything else ran or was handed out (`ConnectionProxy.forget_known_tables`), and on every other
    database.
    `made_tables`: beside `known_tables`, what those declarations' statements made of each table,
    lower-cased name -> (its primary key columns, the columns of a plain type its CREATE TABLE or
    an ADD COLUMN gave it, the types its CREATE TABLE gave the key columns), the names
    lower-cased; it stands only while `known_tables` does.
    """

    dirty: bool = True
    synced_epoch: Any = None
    fk_registration_failures: list | None = None
    extra_rows: list | None = None
    extra_syncs: list | None = None
    pending_batch: Any = None
    catalog_waiting: Any = None
    concepts: Any = None
    views: Any = None
    constraints: Any = None
    known_tables: set | None = None
    made_tables: dict | None = None


@dataclasses.dataclass
class ViewState:
    """The incremental views that keep the model's rules (the bridge from rules to views).

    `enabled`: the model keeps eligible rules in incremental views (the model's public
    `enable_fivm_bridge`). `registered`: the view names the bridge has registered with the engine.
    `refused`: the relation tables the bridge keeps out from now on (their view failed).
    `table_views`: view name -> the `TableView` of a view kept in its relation's own table.
    `tables_in_step`: view name -> the shape of a view copied into its table in the evaluation step
    under way. `weighted_meta`: table (lower-cased) -> the weighted views its writes reach (their
    names and weight columns). `reseed_meta`: concept table (lower-cased) -> the base rules whose
    constant an inserted row seeds. `seeded_keys`: view name -> key text -> the payload seeded
    into that weighted view. `propagation_failures`: the writes that did not reach a view (at most
    100 entries; the model's public `fivm_propagation_failures`).
    """

    enabled: bool = False
    registered: set | None = None
    refused: set | None = None
    table_views: dict | None = None
    tables_in_step: dict | None = None
    weighted_meta: dict | None = None
    reseed_meta: dict | None = None
    seeded_keys: dict | None = None
    propagation_failures: list | None = None


@dataclasses.dataclass
class PrescriptiveState:
    """What the model's optimisation problems share.

    `var_seq`: the number of the last variable named across the model's problems (None: not read
    from the database yet). `constraint_seq`: the number of the last unnamed constraint family.
    `unread_solutions`: the solution maps whose values are read at their first use, by id (a
    weak mapping; `close` reads them first). `writing_solution`: a solve is writing its solution
    into the model's tables (not new input to the rules).
    """

    var_seq: int | None = None
    constraint_seq: int = 0
    unread_solutions: Any = None
    writing_solution: bool = False


@dataclasses.dataclass
class RequirementState:
    """Where the model's requirements stand, and what a passed check lets later runs skip.

    `registered`: the requirements, (name, condition, violation query) triples in the order
    declared (the model's public `requirements`). `counter`: the number of the last requirement
    numbered for want of a name. `bypass`: checks are skipped (a learner's fit sets it per thread,
    as a `_ThreadBypass`). `passed_check`: the last check that passed (a `_PassedCheck`: the
    database's marks it saw, the identities it covered), or None. `write_watch`: the marks a check
    that found nothing to check left, to tell whether a later write was the library's own.
    `evaluation_mark`: the check's mark the last rule evaluation's statement read after it, for the
    check that follows it (taken once), or None.
    `watch`: the `RequirementWatch` of the tables and shapes the requirements read.
    `check_memos`: the memo of each requirement's last check, by requirement. `key_rows_seen`:
    (key state, rows) of the primary keys the last check read, then the (table, key columns) pairs
    they enforce once worked out. `table_sizes_seen`: the tables' estimated rows read with them,
    which choose how a later check proves an identity (`_light_probing_mark`). `lost_primary_keys`: how many
    times a check found a registered key not to hold. `registered_keys_rested_on`: the concepts
    whose registered key a compiled plan rests on since the catalog's last registration.
    `primary_keys_unheld`: the concepts whose key a check found not to hold, until a check finds
    it again. `grouping_costs`: (seconds, the (concept, table, identity columns) grouped) of each
    check since the last query run that grouped a large table's identity, read when the run ends.
    `costly_tables_told`: the tables whose check the user was told costs more than a query.
    `checker`: what the query road and the pipeline ask of the check (a
    `RequirementChecker`; the model installs its own).
    """

    registered: list = dataclasses.field(default_factory=list)
    counter: int = 0
    bypass: Any = False
    passed_check: Any = None
    write_watch: Any = None
    evaluation_mark: Any = None
    watch: Any = None
    check_memos: dict | None = None
    key_rows_seen: tuple | None = None
    table_sizes_seen: dict | None = None
    lost_primary_keys: int = 0
    registered_keys_rested_on: set = dataclasses.field(default_factory=set)
    primary_keys_unheld: set = dataclasses.field(default_factory=set)
    grouping_costs: list = dataclasses.field(default_factory=list)
    costly_tables_told: set = dataclasses.field(default_factory=set)
    checker: RequirementChecker = dataclasses.field(default_factory=RequirementChecker)


@dataclasses.dataclass
class LoadingState:
    """A load of facts under way (`load_facts` and the statements it runs).

    `pending_edge_syncs`: the (statement, parameters) of the edge cache that wait for the load's
    end, or None outside a load. `pending_bridge_writes`: the bridge rows that wait for the
    load's entity rows, or None. `frame_views`: the frames registered for the outermost load
    under way, dropped at its end, or None. `owns_transaction`: the load began the transaction
    it runs in. `table_copies`: source table -> the copy a data input of the model reads.
    """

    pending_edge_syncs: list | None = None
    pending_bridge_writes: list | None = None
    frame_views: list | None = None
    owns_transaction: bool = False
    table_copies: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class CompilingState:
    """What the compile road keeps between queries.

    `plan_cache`: the compiled plans by key (a `BoundedPlanCache`), or None until the first
    compile makes one. `ref_counter`: the number of the last alias generated for the model (of a
    reference, a query or a set operation), one counter shared by every producer of aliases.
    `cte_alias_registry`: the stable alias claimed by the first common table expression of each
    shape, or None until one is claimed. `unique_counter`: the number of the last uniqueness
    constraint named for the model. `rule_written_bridges`: the bridge tables the rules write.
    `bridge_has_key`: bridge table -> whether it has a key the rules' writes may rest on.
    `primitive_bridge_names`: the database's bridge table names of primitive values, claimed by
    their relationship (a weak mapping shared by the models of one database), or None.
    `ref_views`: the views (lower-cased) the model's `ref` made over data inputs.
    `traversal_var_gen`: path prefix -> the next index at which a traversal variable of that
    prefix is looked for. `use_cpp_compiler`: queries compile in the engine (False: through the
    Python compiler).
    """

    plan_cache: Any = None
    ref_counter: int = 0
    cte_alias_registry: dict | None = None
    unique_counter: int = 0
    rule_written_bridges: set = dataclasses.field(default_factory=set)
    bridge_has_key: dict = dataclasses.field(default_factory=dict)
    primitive_bridge_names: Any = None
    ref_views: set = dataclasses.field(default_factory=set)
    traversal_var_gen: dict = dataclasses.field(default_factory=dict)
    use_cpp_compiler: bool = True

    def next_ref_number(self) -> int:
        """Advance the alias counter; returns its new value."""
        self.ref_counter += 1
        return self.ref_counter


@dataclasses.dataclass
class DatabaseState:
    """The model's connection and the database behind it, as the statement pipeline counts it.

    `con`: the model's connection (the connection proxy of a model; the model's public `con`
    reads and sets it), or None before one is set. `key`: the text naming the database list
    behind the connection (the key of its locks and counts), "" where it could not be found, or
    None before it was looked for. `own_writes`: the writes to that database the model itself
    counted, read with the database's counts to tell them from everyone else's. `of_stand_in`:
    the session was made for an object that had none (a stand-in for a model), whose own `con`
    the session's follows (see `session_of`). `extension_loaded`: the engine was loaded into the
    connection (the model's public `extension_loaded`).
    """

    con: Any = None
    key: str | None = None
    own_writes: int = 0
    of_stand_in: bool = False
    extension_loaded: bool = False


@dataclasses.dataclass
class ModelSession:
    """The state one model's layers share, one field per concern."""

    rules: RuleState = dataclasses.field(default_factory=RuleState)
    schema: SchemaState = dataclasses.field(default_factory=SchemaState)
    views: ViewState = dataclasses.field(default_factory=ViewState)
    prescriptive: PrescriptiveState = dataclasses.field(default_factory=PrescriptiveState)
    requirements: RequirementState = dataclasses.field(default_factory=RequirementState)
    loading: LoadingState = dataclasses.field(default_factory=LoadingState)
    compiling: CompilingState = dataclasses.field(default_factory=CompilingState)
    database: DatabaseState = dataclasses.field(default_factory=DatabaseState)


def session_of(model: Any) -> ModelSession:
    """The session of a model; an object that has none (a stand-in for a model) is given one.

    A stand-in keeps its connection and its concepts as its own `con` and `concept_index`: its
    session starts from them, and follows each while the stand-in holds it as an instance field
    (set again after the session was made).
    """
    found = model.__dict__.get("session")
    if found is None:
        found = model.__dict__["session"] = ModelSession()
        found.database.of_stand_in = True
        found.database.con = getattr(model, "con", None)
        found.schema.concepts = getattr(model, "concept_index", None)
    elif found.database.of_stand_in:
        fields = model.__dict__
        if "con" in fields:
            found.database.con = model.__dict__["con"]
        if "concept_index" in fields:
            found.schema.concepts = model.__dict__["concept_index"]
    return found


def _has_session(model: Any) -> bool:
    """Whether an object holds a session of its own (None and objects without instance fields do not)."""
    fields = getattr(model, "__dict__", None)
    return isinstance(fields, dict) and "session" in fields


def concepts_of(model: Any) -> Any:
    """The concept registry of a model's session, for the callers handed a model or something else.

    An object with no session is given none: its own `concept_index` answers, or None; so does None.
    """
    if _has_session(model):
        return session_of(model).schema.concepts
    return getattr(model, "concept_index", None)


def declared_concepts(model: Any) -> list:
    """The concepts of a model's registry in registration order (the model's public `concepts`);
    none for an object with no registry."""
    concepts = concepts_of(model)
    return [] if concepts is None else list(concepts.values())


def connection_of(model: Any) -> Any:
    """The connection of a model's session, for the callers handed a model or something else.

    An object with no session (a stand-in for a model, or a connection handed where a model may
    be) is given none: its own `con` answers, or None; so does None.
    """
    if _has_session(model):
        return session_of(model).database.con
    return getattr(model, "con", None)
