"""The solve of a problem: pre-solve checks, the problem's wire AST and its concept references,
the solver call, and the write-back of the solution."""

import logging
import uuid
import weakref
from collections.abc import Mapping

from ...compiler.ast_serializer import _apply_presence_semantics as apply_presence_semantics, escape, serialize_node
from ...compiler.catalog_sync import sync_catalog_to_cpp
from ...dsl.node_utils import bind_definition, get_alias, get_pk_column
from ...dsl.aggregate_expression import AggregateExpression
from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference
from ...dsl.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...dsl.nodes import declares_field
from ...dsl.relationship import Relationship
from ...query.query import Query
from ...std.math import abs as abs_of
from ..rules.model_requirements import build_violation_sql
from ...sql.errors import EmptyVariableError, NoVariableInstances, ProblemDataNull, engine_error, kind_marker
from ...sql.quoting import ReadsNoTable, TakesReport, as_python_scalar, quote_identifier
from ...sql.vocabulary import NodeKind, wire_node
from ...sql.session import _connection_lock
from ...sql.model_session import session_of
from .prescriptive_result import ProblemSolveInfo
from ...sql.refusals import ArgumentTypeError, EvaluationError, NotSupportedError, OptionError, ReasonerInputError

_log = logging.getLogger(__name__)

__all__ = [
    "collect_concept_references",
    "compile_prescriptive_problem",
    "serialize_prescriptive_problem",
]

_COMPARISONS = ("<=", ">=", "=", "==", "!=", "<", ">")
_SOLVED = ("OPTIMAL", "SOLUTION_LIMIT")
# The solve keeps its variable and constraint rows in the engine under a token and returns the
# outcome rows only; the write-back then copies each element's rows in SQL.
# The status row's key holds what the status means where it does not say it itself.
_OUTCOME_COLUMNS = "element_type, value, in_conflict, status, key"
_SOLVE_CALL = "vesk_solve_prescriptive(?, ?, ?, keep => ?)"
_SOLVE_CALL_TIMED = "vesk_solve_prescriptive(?, ?, ?, time_limit_sec => ?, keep => ?)"
# How the engine's refusals of the problem begin.
_ENGINE_PREFIX = "vesk_solve_prescriptive: "
# How the engine's words on a decision variable without instances end.
_NO_INSTANCES_END = ". Make sure your where= filters match active data."


def _variable_without_instances(error):
    """The engine's words on a decision variable that no row instantiates, from the kind's marker
    to the advice that ends them (the caller's input, said as such); None for any other error."""
    if not isinstance(engine_error(error), NoVariableInstances):
        return None
    text = str(error)
    start = text.find(kind_marker(NoVariableInstances.kind))
    end = text.find(_NO_INSTANCES_END, start)
    return None if end < 0 else text[start:end + len(_NO_INSTANCES_END)]


def _null_problem_data(error):
    """The engine's words on a NULL data value in a term with a decision variable, without the
    database's and the engine's prefixes (the caller's data, said as such); None for any other error."""
    if not isinstance(engine_error(error), ProblemDataNull):
        return None
    text = str(error)
    start = text.find(_ENGINE_PREFIX)
    return text[start + len(_ENGINE_PREFIX):] if start >= 0 else text


# -- pre-solve checks ---------------------------------------------------------------------------


def _validate_constraints(constraints):
    """Refuse the first constraint whose top-level shape the solver cannot take."""
    for constraint in constraints:
        e = constraint.constraint_expr
        if isinstance(e, AggregateExpression) and e.func == "ALL_DIFFERENT":
            continue
        if isinstance(e, FunctionCallExpression) and e.func_name in ("sos1", "sos2"):
            if len(e.args) != 1:
                raise ReasonerInputError("special_ordered_set_type_1/2() requires exactly one variable argument")
            continue
        if not isinstance(e, Expression):
            raise ArgumentTypeError("Constraint must be an expression")
        if e.op == "implies":
            if not (isinstance(e.left, Expression) and e.left.op in ("=", "==")):
                raise ReasonerInputError("implies() antecedent must be a binary comparison (e.g. x == 1)")
            if not (isinstance(e.right, Expression) and e.right.op in _COMPARISONS):
                raise ReasonerInputError("implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)")
            continue
        if e.op not in _COMPARISONS:
            raise ArgumentTypeError("Constraint must be a comparison expression (<=, >=, ==, !=, <, >)")


# Where a looked-up reference keeps its fields and the conditions the problem serializer made of
# them, once its `lookup_fields` are consumed.
_LOOKUP_CONDITIONS = "_lookup_conditions"


def _lookup_text(concept, fields):
    return str(concept._concept_name) + ".lookup(" + ", ".join(
        str(field) + "=" + repr(value) for field, value in fields.items()) + ")"


def _refuse_unplaced_lookups(refs):
    """Refuse a looked-up reference read where its fields restrict nothing (a per() grouping, a
    variable's bound): solving would read every entity of its concept in its place."""
    for node in refs.values():
        fields = getattr(node, "lookup_fields", None) if isinstance(node, ConceptReference) else None
        if fields:
            concept = node.concept
            first = next(iter(fields))
            raise NotSupportedError(
                "Problem.solve(): " + _lookup_text(concept, fields) + " is read where a lookup cannot "
                "narrow the rows (a per() grouping or a variable's bound), so it would stand for every "
                + str(concept._concept_name) + ". Name the entity by a condition instead, e.g. "
                "where=[" + str(concept._concept_name) + "." + str(first) + " == " + repr(fields[first])
                + "] or .where(" + str(concept._concept_name) + "." + str(first) + " == "
                + repr(fields[first]) + ")."
            )


def _refuse_lookups_matching_no_row(problem):
    """Refuse a lookup of the problem that names no entity: what reads it would hold for no row
    and restrict nothing."""
    con = session_of(problem.model).database.con
    for node, fields in getattr(problem, "_looked_up", {}).values():
        concept = node.concept
        properties = getattr(concept, "properties", {}) or {}
        columns, params = [], []
        for field, value in fields.items():
            value = as_python_scalar(value)
            if value is None:
                # Compared with '=', a NULL names no row.
                columns, params = ["FALSE"], []
                break
            if not isinstance(value, (bool, int, float, str)):
                columns = None
                break
            prop = properties.get(field)
            columns.append(quote_identifier(getattr(prop, "column_name", None) or field) + " = ?")
            params.append(value)
        if not columns:
            continue
        sql = ("SELECT EXISTS (SELECT 1 FROM " + quote_identifier(concept.table_name) + " WHERE "
               + " AND ".join(columns) + ")")
        if not con.execute(sql, params).fetchall()[0][0]:
            raise ReasonerInputError(
                "Problem.solve(): " + _lookup_text(concept, fields) + " matches no row of "
                + str(concept._concept_name) + ", so what reads it would hold for no entity. Nothing "
                "was solved -- create that " + str(concept._concept_name) + " first, or correct the lookup."
            )


# -- concept references -------------------------------------------------------------------------


def _concept_type_name(node):
    if isinstance(node, ConceptReference):
        concept = node.concept
        return concept._concept_name if isinstance(concept, Concept) else None
    if isinstance(node, Concept):
        return node._concept_name
    return None


def _check_alias_collision(alias, node, refs):
    stored = refs.get(alias)
    if stored is None or stored is node:
        return
    stored_type = _concept_type_name(stored)
    new_type = _concept_type_name(node)
    if stored_type is not None and new_type is not None and stored_type != new_type:
        raise ReasonerInputError(
            'prescriptive solver: alias "' + str(alias) + '" is ambiguous in this problem -- it refers to '
            'both a "' + stored_type + '" concept and a "' + new_type + '" concept (for example, one may '
            'be an explicit .ref("' + str(alias) + '") alias for a different concept type, while the other '
            "is that exact string used elsewhere as a concept's own name/alias). Rename one of them (e.g. "
            "choose a different .ref(...) alias string) to resolve this collision."
        )


def collect_concept_references(node, refs, visited=None):
    """Record every concept and concept reference under `node` in `refs`, keyed by alias."""
    if node is None:
        return
    if visited is None:
        visited = set()
    # Nodes made during the walk (bound definitions) stay alive in `keep` so that no identity
    # in `visited` is reused by a later node.
    keep = []
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None or id(current) in visited:
            continue
        visited.add(id(current))
        keep.append(current)
        children = []
        if isinstance(current, ConceptReference):
            _check_alias_collision(current.alias, current, refs)
            refs[current.alias] = current
            children = [getattr(current, "relationship_path", None)]
        elif isinstance(current, Concept):
            alias = get_alias(current)
            _check_alias_collision(alias, current, refs)
            refs[alias] = current
            children = [getattr(current, "relationship_path", None)]
        elif isinstance(current, Relationship):
            children = [getattr(current, "concept", None)]
        elif isinstance(current, PropertyReference):
            children = [current.concept_ref]
            definition = getattr(getattr(current, "prop_obj", None), "definition", None)
            if definition is not None:
                children.append(bind_definition(definition, current.concept_ref))
        elif isinstance(current, PropertyReferenceCall):
            children = [current.prop_ref, current.target]
        elif isinstance(current, RelationshipCall):
            children = [current.rel, *current.args]
        elif isinstance(current, Expression):
            children = [current.left, current.right]
        elif isinstance(current, (AliasedExpression, PresenceExpression, NegatedExpression)):
            children = [current.expr]
        elif isinstance(current, DistinctExpression):
            children = list(current.exprs)
        elif isinstance(current, FunctionCallExpression):
            children = list(current.args)
        elif isinstance(current, AggregateExpression):
            children = [current.arg, *current._per, *current._filters]
        # Depth first, children left to right: push in reverse.
        stack.extend(reversed([child for child in children if child is not None]))
    del keep


# -- the problem's wire AST ---------------------------------------------------------------------


def _holds(node, field):
    """Whether `node` holds `field` as a declared field (read without side effects)."""
    return declares_field(node, field) and hasattr(node, field)


def serialize_prescriptive_problem(problem):
    """The problem as one PROBLEM node of the wire AST."""

    # A looked-up reference stands for the entity its fields name wherever it is read: its fields
    # become equality conditions of the family, aggregate or objective that reads it, also when it
    # is read through a property (`Item.lookup(k=0).qty`) and when one reference is read by several
    # of them. The conditions made for a reference are kept on it, so that a reference met again
    # (in this text, a later one or another problem's) restricts what reads it with the same
    # conditions; the problem keeps the references it read, for the check that each names a row.
    looked_up = problem.__dict__["_looked_up"] = {}
    # The references whose path is being walked: a path that leads back to one ends there.
    entered = set()

    def add(condition, target):
        if not any(existing is condition for existing in target):
            target.append(condition)

    def process_lookups(node, target_filters_list):
        if node is None:
            return
        if type(node) is AggregateExpression:
            rewritten = []
            for condition in node._filters or []:
                process_lookups(condition, rewritten)
                add(apply_presence_semantics(condition), rewritten)
            # The rows the aggregate sums are those of a reference it reads looked up.
            process_lookups(node.arg, rewritten)
            node._filters = rewritten
            return
        if isinstance(node, ConceptReference):
            if getattr(node, "lookup_fields", None):
                properties = getattr(node.concept, "properties", {}) or {}
                node.__dict__[_LOOKUP_CONDITIONS] = (dict(node.lookup_fields), [
                    Expression(PropertyReference(node, field, properties.get(field)), "=", value)
                    for field, value in node.lookup_fields.items()
                ])
                node.lookup_fields = {}
            fields, conditions = node.__dict__.get(_LOOKUP_CONDITIONS, (None, ()))
            if conditions:
                looked_up[id(node)] = (node, fields)
            for condition in conditions:
                add(condition, target_filters_list)
            if conditions or id(node) in entered or not _holds(node, "relationship_path"):
                return
            # A reference reached by following a property from a looked-up one.
            entered.add(id(node))
            process_lookups(getattr(node, "relationship_path", None), target_filters_list)
            entered.discard(id(node))
            return
        # Only fields the node's class declares are read: on a member read (`r.supplier`), any
        # other name is a chained traversal, which records the reference the member was called
        # with (`r.supplier(s)`) as reached through it and so turns `s` into a path alias.
        for field in ("left", "right", "expr"):
            if _holds(node, field):
                process_lookups(getattr(node, field), target_filters_list)
        for item in (getattr(node, "exprs", None) if _holds(node, "exprs") else None) or []:
            process_lookups(item, target_filters_list)
        if _holds(node, "arg"):
            process_lookups(node.arg, target_filters_list)
        for item in (getattr(node, "args", None) if _holds(node, "args") else None) or []:
            if isinstance(item, list):
                for element in item:
                    process_lookups(element, target_filters_list)
            else:
                process_lookups(item, target_filters_list)
        for field in ("prop_ref", "target", "concept_ref"):
            if _holds(node, field):
                process_lookups(getattr(node, field), target_filters_list)

    def rewritten(conditions):
        result = []
        for condition in conditions or []:
            process_lookups(condition, result)
            add(condition, result)
        return result

    for variable in problem.variables:
        variable.where = rewritten(variable.where)
    for constraint in problem.constraints:
        constraint.default_filters = rewritten(constraint.default_filters)
        process_lookups(constraint.constraint_expr, constraint.default_filters)
    for objective in problem.objectives:
        # The objective is summed over the bindings of the references it reads outside an
        # aggregate; a looked-up one among them is bound to the entities it names.
        objective.filters = list(getattr(objective, "filters", None) or [])
        process_lookups(objective.objective_expr, objective.filters)

    refs = {}
    for variable in problem.variables:
        for node in (variable.lower, variable.upper, variable.base_concept, *variable.where):
            collect_concept_references(node, refs)
    for constraint in problem.constraints:
        for node in (constraint.constraint_expr, *constraint.default_filters):
            collect_concept_references(node, refs)
    for objective in problem.objectives:
        for node in (objective.objective_expr, *objective.filters):
            collect_concept_references(node, refs)
    _refuse_unplaced_lookups(refs)

    def filters_node(conditions):
        # As in a query's filters: a bare concept or reference is the entity's presence and a bare
        # property that is not Boolean the presence of its value, never the truth of a key or value.
        joined = "".join(serialize_node(apply_presence_semantics(c)) for c in conditions)
        return wire_node(NodeKind.FILTERS, "", "", joined) if joined else ""

    def bound(value):
        return wire_node(NodeKind.CONSTANT, "", "NULL") if value is None else serialize_node(value)

    variables = []
    for v in problem.variables:
        concept_name = escape(v.base_concept._concept_name)
        variables.append(wire_node(
            NodeKind.FUNCTION_CALL, escape(v.name), escape(v.var_type),
            bound(v.lower) + bound(v.upper) + wire_node(NodeKind.VARIABLE, concept_name, "Concept")
            + wire_node(NodeKind.COLUMN, escape(v.prop_ref.name), concept_name) + filters_node(v.where),
        ))
    constraints = []
    for c in problem.constraints:
        keys = "".join(wire_node(NodeKind.CONSTANT, "", escape(key)) for key in c.keyed_by)
        constraints.append(wire_node(
            NodeKind.FUNCTION_CALL, escape(c.name), "",
            serialize_node(c.constraint_expr) + filters_node(c.default_filters) + wire_node(NodeKind.GROUP_BY, "", "", keys),
        ))
    objectives = [
        wire_node(NodeKind.FUNCTION_CALL, escape(o.sense), "", serialize_node(o.objective_expr) + filters_node(o.filters))
        for o in problem.objectives
    ]
    references = "".join(serialize_node(node) for node in refs.values())
    return wire_node(
        NodeKind.PROBLEM, "", "",
        wire_node(NodeKind.PROBLEM_VARIABLES, "", "", "".join(variables))
        + wire_node(NodeKind.PROBLEM_CONSTRAINTS, "", "", "".join(constraints))
        + wire_node(NodeKind.PROBLEM_OBJECTIVES, "", "", "".join(objectives))
        + wire_node(NodeKind.GROUP_BY, "", "", references),
    )


# -- the solve ----------------------------------------------------------------------------------


# The options a solve reads. `time_limit` is the same as `time_limit_sec`.
SOLVE_OPTIONS = ("conflict", "solution_limit", "time_limit_sec", "time_limit", "sensitivity")


def check_solve_options(options):
    """Refuses an option the solve does not read (a misspelt one would be ignored without a word)."""
    unknown = [name for name in options if name not in SOLVE_OPTIONS]
    if unknown:
        raise ArgumentTypeError(
            "Problem.solve() got unknown option(s) " + ", ".join(repr(name) for name in unknown)
            + "; the options are " + ", ".join(SOLVE_OPTIONS)
        )
    if options.get("time_limit") is not None and options.get("time_limit_sec") is not None:
        raise ArgumentTypeError(
            "Problem.solve() got both time_limit and time_limit_sec, two names of one option; pass one"
        )


def _solve_options(options):
    check_solve_options(options)
    conflict = bool(options.get("conflict", False))
    solution_limit = options.get("solution_limit", 1)
    solution_limit = int(solution_limit) if solution_limit else 1
    if solution_limit < 1:
        raise OptionError("solution_limit must be >= 1, got " + str(solution_limit))
    name = "time_limit" if options.get("time_limit") is not None else "time_limit_sec"
    time_limit = options.get(name)
    if time_limit is not None:
        time_limit = float(time_limit)
        if not time_limit > 0:
            raise OptionError(name + " must be a positive number of seconds, got " + str(time_limit))
    return conflict, solution_limit, time_limit


def _tables_to_empty(problem):
    """The constraint families' tables whose rows the solve's statement reads the presence of, in
    family order: an empty one needs no DELETE before its instances go in. None (every table is
    emptied) when a variable's values land in a family's table, which the write-back then writes
    before it empties it, or when two families share a table: the second's DELETE takes the
    first's rows, as it always did."""
    tables = [constraint.table_name for constraint in problem.constraints]
    if len({str(table).lower() for table in tables}) < len(tables):
        return None
    if any(variable.base_concept is constraint for variable in problem.variables for constraint in problem.constraints):
        return None
    return tables


def _solve_statement(timed, tables):
    """The solve's statement: its outcome rows, then on each row whether each of `tables` holds
    rows, read in the same statement (the solve writes none of them)."""
    held = "".join(
        ", EXISTS (SELECT 1 FROM " + quote_identifier(table) + ") AS held_" + str(i) for i, table in enumerate(tables)
    )
    return "SELECT " + _OUTCOME_COLUMNS + held + " FROM " + (_SOLVE_CALL_TIMED if timed else _SOLVE_CALL)


class _SolveRows:
    """What the solver's rows say. The variable and constraint rows stay in the engine under
    `token`, from which the write-back copies them in SQL; the outcome rows are read here, with
    which of the constraint tables `tables` held rows when the solve ran (None: not read)."""

    def __init__(self, token, outcome, tables=None):
        self.token = token
        self.status = "ERROR"
        self.objective = None
        self.conflict = False
        self.gap = None
        self.solve_time = 0.0
        self.num_points = 0
        self.message = None
        self.held = {}
        if tables is not None and outcome:
            self.held = dict(zip(tables, outcome[0][5:]))
        for element_type, value, in_conflict, status, key, *_held in outcome:
            # The status of the last row stands.
            self.status = status
            if element_type == "status":
                self.conflict = in_conflict == 1
                self.objective = value
                self.message = key or None
            elif element_type == "mip_gap":
                self.gap = value
            elif element_type == "solve_time":
                self.solve_time = value
            elif element_type == "solutions":
                self.num_points = int(value or 0)

    def variable_rows(self, name, columns, first_only=False):
        """SELECT of the given columns over the rows of one variable (of the first solution only
        when `first_only`), in row order; its parameters are the second item."""
        sql = "SELECT " + columns + " FROM vesk_solve_rows(?, 'variable', ?)"
        return (sql + " WHERE sol_index = 0" if first_only else sql), [self.token, name]

    def constraint_rows(self, name, columns):
        """SELECT of the given columns over the instances of one constraint, the last row of a key
        standing; its parameters are the second item."""
        return "SELECT " + columns + " FROM vesk_solve_rows(?, 'constraint', ?, last_of_key => true)", [self.token, name]

    def may_hold_rows(self, table):
        """Whether the constraint table `table` may hold rows (False only when the solve's
        statement read it empty)."""
        return self.held.get(table, True) is not False

    @property
    def is_solved(self):
        if self.status in _SOLVED:
            return True
        return self.status == "TIME_LIMIT" and self.num_points > 0


def compile_prescriptive_problem(problem, **options):
    """Check, serialize and solve the problem, then write the solution back."""
    # An option the solve does not read is refused before anything runs.
    check_solve_options(options)
    model = problem.model
    session_of(model).requirements.checker.check_all(model)
    con = session_of(model).database.con
    _validate_constraints(problem.constraints)
    conflict, solution_limit, time_limit = _solve_options(options)
    text = serialize_prescriptive_problem(problem)
    _refuse_lookups_matching_no_row(problem)
    sync_catalog_to_cpp(model)
    token = "vesk_prescriptive_" + uuid.uuid4().hex
    tables = _tables_to_empty(problem)
    failed = True
    try:
        try:
            timed = time_limit is not None
            params = [text, conflict, solution_limit, *([time_limit] if timed else []), token]
            outcome = con.execute(_solve_statement(timed, tables or ()), params).fetchall()
        except Exception as error:
            # A variable without instances in the data is the caller's input, said as such.
            said = _variable_without_instances(error)
            if said is not None:
                raise EmptyVariableError(said) from None
            said = _null_problem_data(error)
            if said is not None:
                raise ReasonerInputError("Problem.solve(): " + said) from None
            raise
        _apply_rows(problem, options, _SolveRows(token, outcome, tables))
        failed = False
    finally:
        _release(con, token, failed)


def _release(con, token, failed):
    """Drops the rows the solve kept. After a failure inside the caller's transaction, that
    transaction no longer runs statements, so the release goes through a connection of its own;
    the failure is what the caller sees."""
    # Reading no table, it carries the report of the write-back's writes that the next read owes.
    release = TakesReport("SELECT vesk_solve_release(?)")
    try:
        con.execute(release, [token]).fetchall()
        return
    except Exception:
        if not failed:
            raise
    try:
        cursor = _raw_connection(con).cursor()
        try:
            cursor.execute(release, [token]).fetchall()
        finally:
            cursor.close()
    except Exception:  # noqa: BLE001 - the rows then go with the database
        pass


def _outcome_error(read):
    """The solve information's error: the solver's failure, or what an unusual status means."""
    if read.status == "ERROR":
        return "Solver error or model error" + (": " + read.message if read.message else "")
    return read.message


def _apply_rows(problem, options, read):
    solved = read.is_solved
    info = ProblemSolveInfo(
        termination_status=read.status,
        objective_value=read.objective if solved else None,
        error=_outcome_error(read),
        conflict=read.conflict,
        conflict_status="CONFLICT_FOUND" if read.conflict else "NO_CONFLICT_EXISTS",
        num_points=read.num_points or None,
        sensitivity=options.get("sensitivity", False),
        relative_gap=read.gap if solved else None,
        solve_time_sec=read.solve_time,
    )
    problem._solve_info = info
    errors = []
    if solved:
        _write_solution(problem, read, errors)
    else:
        _reset_solution(problem, errors)
    info.write_back_errors = errors
    violated = _check_requirements_hold(problem) if solved and not errors else None
    try:
        _write_constraint_rows(problem, read)
    except Exception:
        # A failed write-back inside the caller's transaction aborted it: nothing more runs there,
        # and the failed write-back is what the caller needs to see.
        if not errors:
            raise
    if errors:
        # Values that did not land must not read as a solved problem.
        info.error = "write-back failed: " + "; ".join(target + ": " + str(e) for target, e in errors)
        info.termination_status = "ERROR"
        info.proven_optimal = False
        raise EvaluationError(
            "the solution could not be written back: "
            + "; ".join(target + ": " + str(error) for target, error in errors)
        ) from errors[0][1]
    if violated:
        # The values break a requirement the problem was stated from: a wrong plan is never
        # reported as solved, whatever the solver said about the rows it was given.
        info.error = violated
        info.termination_status = "ERROR"
        info.objective_value = None
        info.relative_gap = None
        raise EvaluationError(violated)


# A solved row may miss its bound by the solver's feasibility tolerance: the check allows that
# much and a little more, relative to the bound's size.
_TOLERANCE = 1e-6


def _tolerant(condition):
    """The conditions that together say `condition` holds up to the tolerance (none when it
    is no plain comparison)."""
    if not isinstance(condition, Expression) or condition.op not in _COMPARISONS or condition.op == "!=":
        return []
    lhs, op, rhs = condition.left, condition.op, condition.right
    slack = _TOLERANCE * (1 + abs_of(rhs))
    below = Expression(lhs, "<=", rhs + slack)
    above = Expression(lhs, ">=", rhs - slack)
    if op in ("<=", "<"):
        return [below]
    if op in (">=", ">"):
        return [above]
    return [below, above]


def _check_requirements_hold(problem):
    """After a solved write-back: the first requirement (taken by `satisfy`) whose check finds
    violating rows in the written values, said as the solve's error; none when all hold.

    The check is the requirement's own query (its filters, the negated condition), as `verify`
    runs it, with the tolerance of a solved row. It reads the populated columns, so it runs
    only when every variable populates; a check the query compiler cannot write is passed over."""
    if not all(variable.populate for variable in problem.variables):
        return None
    model = problem.model
    for constraint in problem.constraints:
        if not constraint.__dict__.get("_from_requirement", False):
            continue
        for condition in _tolerant(constraint.constraint_expr):
            violation = Query(model, list(constraint.default_filters))
            violation.where(NegatedExpression(condition))
            try:
                sql = build_violation_sql(model, violation)[0]
                count = session_of(model).database.con.execute("SELECT count(*) FROM (" + sql.strip().rstrip(";") + ")").fetchall()[0][0]
            except Exception as error:  # noqa: BLE001 - the check is a guard, not the solve
                _log.debug("requirement check of %s not run: %s", constraint.name, error)
                continue
            if count:
                return (
                    "the solution violates the requirement behind constraint " + repr(constraint.name) + " in "
                    + str(count) + " row(s), though the solver met every row it was given: the problem "
                    "was grounded with another meaning than the requirement's. Nothing of this solve "
                    "reads as solved."
                )
    return None


# -- write-back ---------------------------------------------------------------------------------


def _resolve_populate_target(variable):
    """(join condition, column, concepts) of the columns a variable's solution is written to."""
    base = variable.base_concept
    scheme = base.get_identity_scheme()
    if scheme and len(scheme) > 1:
        parts = []
        for field in scheme:
            prop = base.properties.get(field)
            column = getattr(prop, "column_name", None) or field
            parts.append(
                "replace(replace(CAST(tbl." + quote_identifier(column)
                + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
            )
        join = "CONCAT_WS('_', " + ", ".join(parts) + ") = sol.key_id AND sol.sol_index = 0"
    else:
        join = "tbl." + quote_identifier(get_pk_column(base)) + " = sol.key_id AND sol.sol_index = 0"
    prop_obj = getattr(variable.prop_ref, "prop_obj", None)
    member = variable.prop_ref.name
    column = getattr(prop_obj, "column_name", None) or member
    # Concepts hold their members under the member's name, not its column's.
    concepts = [
        concept for concept in list(session_of(base.model).schema.concepts.values())
        if concept.properties.get(member) is prop_obj and prop_obj is not None
    ]
    if not any(concept is base for concept in concepts):
        concepts.append(base)
    return join, column, concepts


def _update_statement(table, column, sol_table, join, value):
    pad = "\n" + " " * 20
    return (
        pad + "UPDATE " + quote_identifier(table) + " tbl"
        + pad + "SET " + quote_identifier(column) + " = " + value
        + pad + "FROM " + quote_identifier(sol_table) + " sol"
        + pad + "WHERE " + join + ";" + pad
    )


# Identity types whose keys `vesk_solve_value` compares as the join on the solution table does: an
# integer column by its decimal digits (BIGINT, UBIGINT and the integers DuckDB widens to BIGINT),
# a text column by its text.
_TEXT_EXACT_KEY_TYPES = frozenset({"BIGINT", "VARCHAR"})


def _solved_key(variable, concept):
    """The key of a row of `concept`'s table (aliased `tbl`) as `vesk_solve_value` looks it up,
    where that finds exactly the rows the UPDATE's join on the solution table finds: a composite
    identity's text (the join compares the same text), or a single identity column declared as
    an integer or a text on the variable's own concept (the solver wrote its keys from that very
    column), in a table the model made itself: an adopted table's column may be of another type
    than the one declared (a HUGEINT or a DECIMAL declared Integer), which the lookup does not
    take. None: the UPDATE joins the solution table."""
    base = variable.base_concept
    scheme = base.get_identity_scheme()
    if scheme and len(scheme) > 1:
        return _resolve_populate_target(variable)[0].split(" = sol.key_id", 1)[0]
    if concept is not base or not scheme or getattr(base, "_table_pre_existed", True):
        return None
    (kind,) = scheme.values()
    if str(getattr(kind, "sql_type", "")).upper() not in _TEXT_EXACT_KEY_TYPES:
        return None
    return "tbl." + quote_identifier(get_pk_column(base))


def _value_update_statement(table, column, key):
    """The UPDATE of a solved column from the values the solve kept, looked up per row by key;
    its parameters are the token and the variable's name, twice."""
    pad = "\n" + " " * 20
    value = "vesk_solve_value(?, ?, " + key + ")"
    return (
        pad + "UPDATE " + quote_identifier(table) + " tbl"
        + pad + "SET " + quote_identifier(column) + " = " + value
        + pad + "WHERE " + value + " IS NOT NULL;" + pad
    )


def _clear_rows_without_a_variable(problem, token, errors):
    """After the solved values are written: NULL on every row of a populated column that no family
    of the problem writing that column has a value for in solution 0. The column then says what
    this solve decided; a row the solve gave no variable holds no decision of an earlier solve.
    Several families may write one column (over disjoint rows), so a row is cleared only when
    none of them has it: one UPDATE per column, after all of them wrote."""
    targets = {}
    for variable in problem.variables:
        if not variable.populate:
            continue
        join, column, concepts = _resolve_populate_target(variable)
        for concept in concepts:
            entry = targets.setdefault((str(concept.table_name).lower(), column), (concept, []))
            entry[1].append((variable, join))
    pad = "\n" + " " * 20
    failed = {target for target, _error in errors}
    for (_table, column), (concept, writers) in targets.items():
        if str(concept.table_name) + "." + str(column) in failed:
            continue  # its values did not land: reported once, by the UPDATE that failed
        parts, params = [], []
        for variable, join in writers:
            key = _solved_key(variable, concept)
            if key is None:
                parts.append("NOT EXISTS (SELECT 1 FROM " + quote_identifier(variable.temp_table_name) + " sol WHERE "
                             + join + ")")
            else:
                parts.append("vesk_solve_value(?, ?, " + key + ") IS NULL")
                params += [token, variable.name]
        sql = (
            pad + "UPDATE " + quote_identifier(concept.table_name) + " tbl"
            + pad + "SET " + quote_identifier(column) + " = NULL"
            + pad + "WHERE tbl." + quote_identifier(column) + " IS NOT NULL AND " + " AND ".join(parts) + ";" + pad
        )
        try:
            session_of(problem.model).database.con.execute(sql, params)
        except Exception as error:  # noqa: BLE001 - collected, then raised by the solve
            errors.append((str(concept.table_name) + "." + str(column), error))
            _log.error("PRESCRIPTIVE UPDATE ERROR: " + str(error))


def _run_updates(problem, variable, value, label, errors, token=None):
    """One UPDATE per target concept: the solved values when `token` names the solve's kept rows,
    else `value` through the join on the solution table."""
    join, column, concepts = _resolve_populate_target(variable)
    for concept in concepts:
        key = _solved_key(variable, concept) if token is not None else None
        if key is None:
            sql, params = _update_statement(concept.table_name, column, variable.temp_table_name, join, value), None
        else:
            sql, params = _value_update_statement(concept.table_name, column, key), [token, variable.name] * 2
        try:
            con = session_of(problem.model).database.con
            con.execute(sql) if params is None else con.execute(sql, params)
        except Exception as error:  # noqa: BLE001 - collected, then raised by the solve
            errors.append((str(concept.table_name) + "." + str(column), error))
            _log.error(label + " " + str(error))


def _raw_connection(con):
    return getattr(con, "_con", con)


def _insert_frame(con, table, columns, frame, target=None):
    """Insert a DataFrame (into the `target` columns when given) through a relation name unique to
    this call."""
    raw = _raw_connection(con)
    name = "vesk_prescriptive_" + uuid.uuid4().hex
    into = " (" + ", ".join(quote_identifier(c) for c in target) + ")" if target else ""
    raw.register(name, frame)
    try:
        con.execute(
            "INSERT INTO " + quote_identifier(table) + into + " SELECT " + ", ".join(columns) + " FROM "
            + quote_identifier(name)
        )
    finally:
        raw.unregister(name)


class SolvedValues(Mapping):
    """A variable's values in the first solution by instance key, read from its solution table at
    the first use: for a large problem, turning every value into Python objects costs more than
    the rest of the write-back, and callers often read the written-back columns instead.

    The map stays true to its solve: before a later solve replaces the table, and before the
    model closes its connection, every map still held somewhere is read."""

    def __init__(self, model, table, count):
        self._model = model
        self._table = table
        self._count = count
        self._values = None if count else {}
        if count:
            unread = session_of(model).prescriptive.unread_solutions
            if unread is None:
                unread = session_of(model).prescriptive.unread_solutions = weakref.WeakValueDictionary()
            unread[id(self)] = self

    def read(self):
        """The values as a dict, read now if they were not yet (holding the connection's statement
        lock: a map read from one thread while another solves met its statements on the connection)."""
        if self._values is None:
            with _connection_lock(self._model):
                rows = session_of(self._model).database.con.execute(
                    "SELECT key_id, val FROM temp.main." + quote_identifier(self._table) + " WHERE sol_index = 0"
                ).fetchnumpy()
            # A key repeated in the first solution keeps its last value.
            self._values = dict(zip(rows["key_id"].tolist(), rows["val"].tolist()))
            session_of(self._model).prescriptive.unread_solutions.pop(id(self), None)
        return self._values

    def __getitem__(self, key):
        return self.read()[key]

    def __iter__(self):
        return iter(self.read())

    def __len__(self):
        return len(self.read())

    def __bool__(self):
        return self._count > 0

    def __eq__(self, other):
        if isinstance(other, Mapping):
            return self.read() == dict(other.items())
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return repr(self.read())


def read_unread_solutions(model, table=None):
    """Reads the solution maps of `model` not read yet (over `table` only, when given)."""
    for values in list((session_of(model).prescriptive.unread_solutions or {}).values()):
        if table is None or values._table == table:
            values.read()


def _write_solution(problem, read, errors):
    model = problem.model
    con = session_of(model).database.con
    for variable in problem.variables:
        # The previous map goes first; one still held elsewhere is read before its table changes.
        variable.solved_values = {}
        read_unread_solutions(model, variable.temp_table_name)
        # Both tables are the connection's temporary ones: a persistent table of the same name is
        # never replaced.
        sql, params = read.variable_rows(variable.name, "sol_index, key AS key_id, value AS val")
        con.execute(ReadsNoTable("CREATE OR REPLACE TEMP TABLE " + quote_identifier(variable.temp_table_name) + " AS " + sql),
                    params)
        sql, params = read.variable_rows(
            variable.name,
            "key AS id, coalesce(reduced_cost, 0.0) AS reduced_cost, coalesce(basis_status, 'NONBASIC') AS "
            "basis_status, status AS termination_status",
            first_only=True,
        )
        count = con.execute(
            ReadsNoTable("CREATE OR REPLACE TEMP TABLE " + quote_identifier(variable.table_name) + " AS " + sql), params
        ).fetchall()[0][0]
        variable.solved_values = SolvedValues(model, variable.temp_table_name, count)
        if variable.populate:
            _run_updates(problem, variable, "sol.val", "PRESCRIPTIVE UPDATE ERROR:", errors, read.token)
    _clear_rows_without_a_variable(problem, read.token, errors)


def _reset_solution(problem, errors):
    for variable in problem.variables:
        if not variable.solved_values:
            continue
        if variable.populate:
            _run_updates(problem, variable, "NULL", "PRESCRIPTIVE RESET ERROR:", errors)
        variable.solved_values = {}


def _split_key(key, count):
    """The parts of a composite instance key: '_' separates, '\\' escapes."""
    parts, current, escaped = [], [], False
    for char in str(key):
        if escaped:
            current.append(char)
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == "_":
            parts.append("".join(current))
            current = []
        else:
            current.append(char)
    parts.append("".join(current))
    if len(parts) != count:
        raise ValueError(
            "the solver reported the key " + repr(key) + " with " + str(len(parts)) + " part(s) for a "
            "constraint keyed by " + str(count) + " fields"
        )
    return parts


def _write_constraint_rows(problem, read):
    con = session_of(problem.model).database.con
    for constraint in problem.constraints:
        table = quote_identifier(constraint.table_name)
        if read.may_hold_rows(constraint.table_name):
            con.execute("DELETE FROM " + table)
        keys = list(constraint.keyed_by) if constraint.keyed_by else ["id"]
        flag = "nullif(in_conflict, 0)"
        shadow = "CASE WHEN isnan(value) THEN NULL ELSE value END"
        if len(keys) == 1:
            # An unkeyed constraint that binds no entity has one instance, with the key '' and the
            # id 0. Among the instances of one that binds entities, '' is an entity's own key
            # (a text key may be empty), kept as it is: taken for 0, it met the entity keyed '0'.
            key = "key" if constraint.keyed_by else "CASE WHEN key = '' AND count(*) OVER () = 1 THEN '0' ELSE key END"
            sql, params = read.constraint_rows(constraint.name, key + ", " + flag + ", " + shadow)
            target = (_key_column(constraint, keys[0]), "in_conflict", "shadow_price")
            con.execute(
                "INSERT INTO " + table + " (" + ", ".join(quote_identifier(c) for c in target) + ") " + sql, params
            )
            continue
        sql, params = read.constraint_rows(constraint.name, "key, " + flag + ", " + shadow)
        rows = [(*_split_key(key, len(keys)), in_conflict, value)
                for key, in_conflict, value in con.execute(ReadsNoTable(sql), params).fetchall()]
        if rows:
            _insert_rows(con, constraint.table_name, [_key_column(constraint, k) for k in keys], rows)


def _insert_rows(con, table, key_columns, rows):
    """One INSERT of every instance row of a constraint: its keys, in_conflict and shadow_price."""
    import pandas as pd

    names = ["k" + str(i) for i in range(len(key_columns))]
    frame = pd.DataFrame({
        **{name: pd.Series([row[i] for row in rows], dtype=object) for i, name in enumerate(names)},
        "in_conflict": pd.array([row[-2] for row in rows], dtype="Int64"),
        "shadow_price": pd.array([row[-1] for row in rows], dtype="Float64"),
    })
    _insert_frame(con, table, (*names, "in_conflict", "shadow_price"), frame,
                  target=(*key_columns, "in_conflict", "shadow_price"))


def _key_column(constraint, key):
    prop = constraint.properties.get(key)
    return getattr(prop, "column_name", None) or key
