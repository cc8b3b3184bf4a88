"""The `Problem` object: decision variables, constraints and one objective stated over a model."""

import functools
import re

from ...sql.execution import exec_sql
from ...sql.session import database_write_lock
from ...sql.model_session import session_of
from ...dsl.concept_helpers import ConceptReference
from ...dsl.expression import NegatedExpression, PropertyReferenceCall, RelationshipCall
from ...dsl.upper_kinds import ModelKind
from ...dsl.property import parse_fstring_placeholders
from ...dsl.types import Float, resolve_sql_type
from ...query.query import where_query
from ..rules.model_requirements import build_violation_sql
from .prescriptive_constraint import ProblemConstraint, ProblemObjective
from .prescriptive_dsl import all_different, implies, special_ordered_set_type_1, special_ordered_set_type_2
from .prescriptive_result import ProblemSolveInfo
from .prescriptive_variable import ProblemVariable, ProblemVariableValuesExpression
from ...dsl.relationship import JoinTable
from ...sql.quoting import ReadsNoTable
from ...sql.refusals import (
    ArgumentTypeError,
    CallOrderError,
    EvaluationError,
    OptionError,
    ReasonerInputError,
    RuleError,
)

__all__ = [
    "Problem",
    "ProblemVariableValuesExpression",
    "ProblemVariable",
    "ProblemConstraint",
    "ProblemObjective",
    "ProblemSolveInfo",
    "implies",
    "all_different",
    "special_ordered_set_type_1",
    "special_ordered_set_type_2",
]

_VAR_TYPES = ("cont", "int", "bin")
_INTEGER_TYPE_NAMES = ("integer", "int", "int64", "int128", "bigint")
_VAR_TABLE = re.compile(r"^Variable_(\d+)_", re.IGNORECASE)
# The names of the database's tables and views (its own and the connection's temporary ones)
# that may be variable tables, read from DuckDB's listing of columns (every table and view has
# one), which costs less than its listings of tables and of views. The filter on the database
# keeps the listing out of DuckDB's system catalog.
_VAR_TABLES_SQL = ReadsNoTable(
    "SELECT DISTINCT table_name FROM duckdb_columns() WHERE database_name IN (current_database(), 'temp') "
    "AND table_name ILIKE 'variable%'"
)


def _under_write_lock(method):
    """`method` holding the model's statement lock and its database's lock throughout.

    Stating a problem runs statements of its own (the variables' numbering reads the table names,
    their concepts and tables are declared and registered, a weighted-binary domain is filled) and
    numbers its variables and families from counters of the model: from several threads at once,
    those statements met on the one connection ("connection is busy") and two problems could
    draw one number."""

    @functools.wraps(method)
    def locked(self, *args, **kwargs):
        with database_write_lock(self.model):
            return method(self, *args, **kwargs)

    return locked


class Problem:
    """One optimisation problem over a model: variables, constraints, an objective; `solve` writes the answer back.

    Args:
        model: the model whose data the problem is grounded over.
        value_type: the type of the variables' values (default Float).
    """

    def __init__(self, model, value_type=Float):
        self.model = model
        self.value_type = value_type
        self.variables = []
        self.constraints = []
        self.objectives = []
        self._solve_info = None
        self._weighted_binary_var_props = {}

    # -- variable naming ---------------------------------------------------------------------

    def _next_var_name(self):
        """The next variable name of the model, numbered across all its problems."""
        seq = session_of(self.model).prescriptive.var_seq
        if seq is None:
            seq = self._highest_var_seq_on_disk()
        seq += 1
        session_of(self.model).prescriptive.var_seq = seq
        return "Variable_" + str(seq)

    def _highest_var_seq_on_disk(self):
        """The largest n of any `Variable_<n>_` table in the database, or 0.

        A failing catalog read raises: numbering from 1 over a database that already holds
        variable tables would re-declare their concepts with other identities."""
        highest = 0
        try:
            rows = session_of(self.model).database.con.execute(_VAR_TABLES_SQL).fetchall()
        except Exception as error:
            raise EvaluationError(
                "could not read the database's table names to number decision variables: " + str(error)
            ) from error
        for row in rows:
            match = _VAR_TABLE.match(str(row[0]))
            if match:
                highest = max(highest, int(match.group(1)))
        return highest

    @staticmethod
    def _default_var_type(prop_ref):
        """"int" for a property declared as an integer, else "cont"."""
        target = getattr(getattr(prop_ref, "prop_obj", None), "target_type", None)
        name = getattr(target, "name", None)
        if not (isinstance(name, str) and name):
            name = getattr(target, "__name__", None) if isinstance(target, type) else None
        if not (isinstance(name, str) and name):
            name = "" if target is None else str(target)
        return "int" if name.strip().lower() in _INTEGER_TYPE_NAMES else "cont"

    # -- variables -----------------------------------------------------------------------------

    @_under_write_lock
    def solve_for(self, prop_ref, type=None, lower=None, upper=None, where=None, name=None, populate=True):
        """Declare one decision variable per row of the concept owning `prop_ref`; its value is written there.

        Args:
            prop_ref: the property the solution fills, e.g. `Item.qty`.
            type: "cont", "int" or "bin" (default: from the property's type).
            lower, upper: bounds of every variable of the family.
            where: a condition, or a list of conditions that all hold, limiting the rows that
                get a variable.
            name: kept on the family as its `name_keys`; the family itself is named "Variable_<n>".
            populate: write the solution back into the property's column. After each solved
                solve the column holds that solve's decision on every row of the concept: the
                value where the row has a variable, NULL where it has none.

        Raises:
            TypeError: `prop_ref` is not a numeric or Boolean property of a concept (a text, a
                date, an entity, or one of the concept's identity fields), since the solution
                would overwrite its values.
        """
        if type is None:
            type = self._default_var_type(prop_ref)
        if type not in _VAR_TYPES:
            raise OptionError("Unsupported variable type: " + str(type))
        where = _where_list(where)
        if isinstance(prop_ref, PropertyReferenceCall):
            target = prop_ref.target
            prop_obj = getattr(prop_ref.prop_ref, "prop_obj", None)
            if (
                isinstance(target, tuple) and len(target) == 2
                and getattr(prop_obj, "is_concept_to_concept", False)
                and getattr(prop_obj, "target_type", None) is not None
            ):
                return self._solve_for_weighted_binary(
                    prop_ref.prop_ref, target, type, lower, upper, where, name, populate
                )
        _check_decision_property(prop_ref.prop_ref if isinstance(prop_ref, PropertyReferenceCall) else prop_ref)
        var_name = self._next_var_name()
        if isinstance(prop_ref, RelationshipCall):
            raise ArgumentTypeError(_called_property_message(prop_ref))
        if isinstance(prop_ref, PropertyReferenceCall):
            prop_ref = prop_ref.prop_ref
        if not hasattr(prop_ref, "concept_ref"):
            if not getattr(prop_ref, "concepts_and_roles", None) and hasattr(prop_ref, "fstring"):
                raise ArgumentTypeError(_conceptless_property_message(prop_ref))
            raise ArgumentTypeError(
                "solve_for expects a concept property reference (e.g., Concept.property), got "
                + type_name(prop_ref)
            )
        base = prop_ref.concept_ref
        if isinstance(base, ConceptReference):
            base = base.concept
        variable = ProblemVariable(
            problem=self, name=var_name, base_concept=base, prop_ref=prop_ref, var_type=type,
            lower=lower, upper=upper, where=where, name_keys=name, populate=populate,
        )
        self.variables.append(variable)
        return variable

    def _solve_for_weighted_binary(self, source_prop_ref, target_pair, type, lower, upper, where, name, populate):
        """A variable with one instance per (source, target) pair of a weighted property's bridge table.

        A concept declared over the bridge table itself, identified by both key columns, is the
        domain; its `value` property is the bridge table's value column, so a solved value reads
        back through the weighted property too. The asked pairs are settled into a scratch table
        first; missing pairs are added to the bridge table, and bridge rows outside them refused."""
        prop = source_prop_ref.prop_obj
        mapping = getattr(prop, "mapped_to", None)
        if not isinstance(mapping, JoinTable):
            raise ArgumentTypeError(
                "solve_for received `" + str(prop.name) + "(...)`, a weighted-binary property with no "
                "JoinTable mapping synced yet -- attach it to a concept (e.g. `Concept." + str(prop.name)
                + " = ...`) before calling solve_for on it."
            )
        if type is None:
            type = self._default_var_type(source_prop_ref)
        if type not in _VAR_TYPES:
            raise OptionError("Unsupported variable type: " + str(type))
        _check_decision_property(source_prop_ref)
        where = _where_list(where)
        if id(prop) in self._weighted_binary_var_props:
            raise ReasonerInputError(
                "Variables already defined for " + repr(prop.name)
                + ". Each weighted-binary property can only be used once in solve_for()."
            )
        self._weighted_binary_var_props[id(prop)] = True
        try:
            variable = self._build_weighted_binary_variable(
                prop, mapping, source_prop_ref, target_pair, type, lower, upper, where, name, populate
            )
        except Exception:
            # Every failure asks the caller to fix its cause and call again: that call must not be
            # refused as a second use of the property.
            del self._weighted_binary_var_props[id(prop)]
            raise
        self.variables.append(variable)
        return variable

    def _build_weighted_binary_variable(
        self, prop, mapping, source_prop_ref, target_pair, type, lower, upper, where, name, populate
    ):
        """The domain and pairs concepts, the settled pairs and the variable over the domain."""
        from ...sql.quoting import quote_identifier

        model = self.model
        source_ref = source_prop_ref.concept_ref
        target_ref, _value = target_pair
        source = source_ref.concept if isinstance(source_ref, ConceptReference) else source_ref
        target = target_ref.concept if isinstance(target_ref, ConceptReference) else target_ref
        var_name = self._next_var_name()
        identity = {mapping.source_key: source, mapping.target_key: target}
        domain = model.Concept(var_name + "_domain", table_name=mapping.table_name, identify_by=identity)
        value_column = prop.column_name if prop.column_name else prop.name
        domain.value = model.Property(
            "{Concept:" + domain._concept_name + "} has {Primitive:" + str(prop.target_type.name) + ":value}",
            column_name=value_column,
        )
        extra_where = []

        def normalize_domain_ref(ref):
            lookup_fields = getattr(ref, "lookup_fields", None)
            if not lookup_fields:
                return ref
            fresh = ref.concept.ref()
            for field, field_value in lookup_fields.items():
                extra_where.append(getattr(fresh, field) == field_value)
            return fresh

        source_ref = normalize_domain_ref(source_ref)
        target_ref = normalize_domain_ref(target_ref)
        filters = list(where or []) + extra_where
        pairs = model.Concept(var_name + "_pairs", table_name=var_name + "_domain_pairs", identify_by=identity)
        head = pairs.new(**{mapping.source_key: source_ref, mapping.target_key: target_ref})
        # The two references stand in the body too: a reference the body does not read would be
        # refused as a head that holds for every entity.
        where_query(model, source_ref, target_ref, *filters).define(head)
        try:
            session_of(model).rules.hooks.settle(model)
        except Exception as error:
            raise ReasonerInputError(
                "solve_for(" + repr(prop.name) + ") could not build its domain: settling the model's pending "
                "rules failed, and the failing rule may have nothing to do with this call.\n  "
                + type_name(error) + ": " + str(error) + "\nThe domain table was NOT built, so solving now "
                "would optimize over an empty domain and report OPTIMAL. Fix the rule above and call "
                "solve_for again."
            ) from error
        bridge = quote_identifier(mapping.table_name)
        pairs_table = quote_identifier(var_name + "_domain_pairs")
        src = quote_identifier(mapping.source_key)
        tgt = quote_identifier(mapping.target_key)
        outside = session_of(model).database.con.execute(
            "SELECT count(*) FROM " + bridge + " b WHERE NOT EXISTS (SELECT 1 FROM " + pairs_table
            + " p WHERE p." + src + " IS NOT DISTINCT FROM b." + src + " AND p." + tgt
            + " IS NOT DISTINCT FROM b." + tgt + ")"
        ).fetchall()[0][0]
        if outside:
            raise ReasonerInputError(
                "solve_for(" + repr(prop.name) + ") would take " + str(outside) + " row(s) already in "
                + repr(mapping.table_name) + " as decision variables and overwrite them: they lie outside "
                "the (source, target) pairs this call asks for, and the variable's domain is the whole "
                "bridge table.\nEither widen `where=` so those pairs are part of the problem, or remove "
                "them from " + repr(mapping.table_name) + " first. Nothing has been written."
            )
        try:
            session_of(model).database.con.execute(
                "INSERT INTO " + bridge + " (" + src + ", " + tgt + ") SELECT DISTINCT p." + src + ", p."
                + tgt + " FROM " + pairs_table + " AS p WHERE p." + src + " IS NOT NULL AND p." + tgt
                + " IS NOT NULL ON CONFLICT DO NOTHING"
            )
        except Exception as error:
            raise ReasonerInputError(
                "solve_for(" + repr(prop.name) + ") could not add its domain rows to bridge table "
                + repr(mapping.table_name) + ".\n  " + type_name(error) + ": " + str(error)
                + "\nsolve_for needs that table to carry a UNIQUE or PRIMARY KEY over (" + str(mapping.source_key)
                + ", " + str(mapping.target_key) + ") -- it upserts on that key -- and to have no other NOT "
                "NULL column without a default, since it writes only those two columns and the value column. "
                "A table vesk created from JoinTable(" + repr(mapping.table_name) + ", "
                + repr(mapping.source_key) + ", " + repr(mapping.target_key) + ") already has that shape. "
                "Nothing has been written."
            ) from error
        return ProblemVariable(
            problem=self, name=var_name, base_concept=domain, prop_ref=domain.value, var_type=type,
            lower=lower, upper=upper, where=None, name_keys=name, populate=populate,
        )

    # -- constraints and objective -------------------------------------------------------------

    @_under_write_lock
    def satisfy(self, constraint_expr, name=None, keyed_by=None):
        """Add a constraint family; a list or tuple adds one per element.

        The family has one instance per binding of the concepts it reads outside a sum, of those
        a sum groups by with `per(...)`, and of those its filters read: `Item.qty <= Item.cap`
        has one per item with a variable, `sum(Item.qty) <= 10` one, and
        `sum(r.flow).per(s).where(r.supplier == s) <= s.supply` one per supplier (a supplier
        without routes too: its sum is empty), the sum's `where(...)` choosing the rows summed
        for each. A requirement (`m.where(cond).require(...)`, or what `require` returned) has
        one instance per row its filters admit, and leaves the model's requirements. A term that
        reads the decision of a row without a variable is left out; a NULL value in a kept term
        is refused by the solve.

        Args:
            constraint_expr: a comparison over variables and data, e.g. `sum(Item.weight * Item.qty) <= 10`;
                `implies(b == 1, x <= 3)`, `all_different(x)` and `special_ordered_set_type_1/2(x)`
                state the markers; a requirement, or the model (its last requirement).
            name: the family's name (default: numbered).
            keyed_by: name -> type of the keys of a constraint stated per group.
        """
        from ..rules.model_requirements import RequirementWrapper
        from ...query.query import Query

        if isinstance(constraint_expr, (list, tuple)):
            return [self.satisfy(item, name=name, keyed_by=keyed_by) for item in constraint_expr]
        model = self.model
        original = constraint_expr
        filters = []
        taken = None  # the requirement records this constraint takes off the model, once it exists
        if isinstance(constraint_expr, RequirementWrapper):
            req_name, condition, violation = constraint_expr.req_tuple
            taken = (req_name, lambda records: [r for r in records if r[0] != req_name])
            if isinstance(violation, Query):
                filters = list(getattr(violation, "_prescriptive_filters", violation.filters))
            constraint_expr = _resolve_condition(condition, violation)
        elif isinstance(constraint_expr, Query):
            filters = list(constraint_expr.filters)
            # The condition is the query's own; the model's requirements are left alone.
            constraint_expr = _query_condition(constraint_expr)
        elif isinstance(constraint_expr, ModelKind):
            if not session_of(model).requirements.registered:
                raise CallOrderError("satisfy() called with Model/Query but no requirement was registered.")
            req_name, condition, violation = session_of(model).requirements.registered[-1]
            taken = (req_name, lambda records: records[:-1])
            constraint_expr = _resolve_condition(condition, violation)
        filters = [f for f in filters if not isinstance(f, NegatedExpression)]
        constraint = ProblemConstraint(self, constraint_expr, name, keyed_by, default_filters=filters)
        # Stated as a requirement: a solve checks the requirement's own query on its values.
        constraint._from_requirement = taken is not None or isinstance(original, Query)
        if taken is not None:
            req_name, remaining = taken
            session_of(model).requirements.registered = remaining(list(session_of(model).requirements.registered))
            session_of(model).schema.constraints.pop(req_name, None)
        self.constraints.append(constraint)
        return constraint

    def minimize(self, objective_expr, name=None):
        """Set the objective, to be minimised.

        Args:
            objective_expr: an expression over variables and data, e.g. `sum(Route.cost * Route.flow)`.
            name: the objective's name.
        """
        return self._set_objective(objective_expr, name, "minimize")

    def maximize(self, objective_expr, name=None):
        """Set the objective, to be maximised.

        Args:
            objective_expr: an expression over variables and data.
            name: the objective's name.
        """
        return self._set_objective(objective_expr, name, "maximize")

    @_under_write_lock
    def _set_objective(self, objective_expr, name, sense):
        if self.objectives:
            first = self.objectives[0]
            raise ReasonerInputError(
                "Problem already has an objective (" + str(first.sense) + ", name=" + repr(first.name)
                + "); only a single minimize()/maximize() call per Problem is supported -- combine "
                "multiple goals into one expression instead of calling this twice."
            )
        objective = ProblemObjective(self, objective_expr, name, sense)
        self.objectives.append(objective)
        return objective

    # -- solving -------------------------------------------------------------------------------

    def solve(self, solver_name="highs", **options):
        """Solve with HiGHS inside the engine and write the solution back.

        The model's requirements are checked first: a broken one refuses the solve with its
        `ValueError`, as it refuses a query. A problem with integer variables is solved to HiGHS's
        default relative gap (1e-4), which cannot be set; `solve_info().relative_gap` is the gap
        reached, and `time_limit` stops sooner with the best solution found. After a solved
        solve each populated column holds that solve's decision: the value on a row with a
        variable, NULL on the concept's other rows.

        Args:
            solver_name: "highs" (the only solver; "minizinc" is taken as it).
            **options: `time_limit` (seconds; also spelt `time_limit_sec`), `solution_limit`
                (solutions wanted, default 1), `conflict` (analyse an infeasible problem) and
                `sensitivity` (recorded in the solve information). Any other name is refused
                with `TypeError`.

        Raises:
            ValueError: a broken requirement, a variable family without rows, or a NULL value in
                a kept term of a constraint or the objective (named with the entity's key).
        """
        if solver_name == "minizinc":
            solver_name = "highs"
        if solver_name != "highs":
            raise OptionError(
                "Solver '" + str(solver_name) + "' is not supported. VESK only supports the 'highs' solver."
            )
        from .prescriptive_compiler import compile_prescriptive_problem

        # The solution's write-back is a write of several statements: no other thread's lands inside it.
        with database_write_lock(self.model):
            session_of(self.model).prescriptive.writing_solution = True
            try:
                compile_prescriptive_problem(self, **options)
            finally:
                session_of(self.model).prescriptive.writing_solution = False

    # -- inspection ----------------------------------------------------------------------------

    def solve_info(self):
        """The outcome of the last `solve`, a `ProblemSolveInfo`.

        It holds `termination_status` ("OPTIMAL", "INFEASIBLE", "TIME_LIMIT", ...),
        `objective_value`, `relative_gap` (of a problem with integer variables), `solve_time_sec`,
        `num_points` (the solutions found), `conflict` and `conflict_status` (after a solve that
        asked for a conflict), `error` and `write_back_errors`; `is_proven_optimal` says whether
        the solver proved the solution optimal. The values themselves are in the model's tables;
        the shadow price of each constraint instance is in its family's table (`shadow_price`).

        Raises:
            ValueError: no solve has run yet.
        """
        if self._solve_info is None:
            raise CallOrderError("No solve results available. Call solve() first.")
        return self._solve_info

    def num_variables(self):
        return len(self.variables)

    def num_constraints(self):
        return len(self.constraints)

    def num_min_objectives(self):
        return sum(1 for o in self.objectives if o.sense == "minimize")

    def num_max_objectives(self):
        return sum(1 for o in self.objectives if o.sense == "maximize")

    def display(self):
        print(
            "Problem: " + str(self.num_variables()) + " variables, " + str(self.num_constraints())
            + " constraints"
        )

    def verify(self, *constraints):
        """Verifies that the specified constraint requirements hold."""
        import json

        model = self.model
        for requirement in constraints:
            req_name, condition, _violation = requirement.req_tuple
            sql = session_of(model).schema.constraints.get(req_name)
            if not sql:
                sql = build_violation_sql(model, condition)[0]
            rows = json.loads(exec_sql(model, sql, raise_on_error=True))
            if rows:
                print(
                    "VIOLATED REQUIREMENT:", req_name, "condition:", condition, "SQL:", sql, "result:", rows
                )
                raise RuleError("Requirement '" + str(req_name) + "' violated")

    def termination_status(self):
        """Returns the termination status of the solver run."""
        if self._solve_info is None:
            return "UNDEFINED"
        return self._solve_info.termination_status


def type_name(value):
    return value.__class__.__name__


def _where_list(where):
    """The variable filters as a list: one condition stands for a list of one."""
    if where is None:
        return None
    if isinstance(where, (list, tuple)):
        return list(where)
    return [where]


# DuckDB types a solved value (a number) can be written into.
_DECISION_SQL_TYPE = re.compile(
    r"^(TINYINT|SMALLINT|INTEGER|INT|INT8|INT16|INT32|INT64|INT128|BIGINT|HUGEINT|UTINYINT|USMALLINT|UINTEGER|UBIGINT|UHUGEINT|"
    r"FLOAT|REAL|DOUBLE|DECIMAL(\(.*\))?|NUMERIC(\(.*\))?|BOOLEAN|BOOL)$",
    re.IGNORECASE,
)


def _check_decision_property(prop_ref):
    """Refuses a property whose values a solution cannot stand for: a text, a date, an entity or
    an identity field. The solve writes numbers over its column, so its data would be lost."""
    prop = getattr(prop_ref, "prop_obj", None)
    if prop is None:
        return
    owner = getattr(prop_ref, "concept_ref", None)
    owner = getattr(owner, "concept", owner)
    owner_name = getattr(owner, "_concept_name", None) or "Concept"
    label = owner_name + "." + str(prop_ref.name)
    target = getattr(prop, "target_type", None)
    kind = None
    if target is None:
        if getattr(prop, "is_concept_to_concept", False):
            kind = "an entity-valued property (each value is an entity of another concept)"
    else:
        try:
            sql_type = str(resolve_sql_type(target, default=""))
        except Exception:  # noqa: BLE001 - a type held as a DuckDB type name
            sql_type = str(target)
        if not _DECISION_SQL_TYPE.match(sql_type.strip()):
            kind = "a " + str(getattr(target, "name", target)) + " property"
    scheme = owner.get_identity_scheme() if hasattr(owner, "get_identity_scheme") else {}
    if kind is None and prop_ref.name in (scheme or {}):
        kind = "an identity field of " + owner_name + " (its values are the entities' keys)"
    if kind is None:
        return
    raise ArgumentTypeError(
        "solve_for(" + label + "): a decision variable needs a numeric or Boolean property, and " + label
        + " is " + kind + "; the solve would write numbers over its values. Declare the decision as a "
        "property of its own, e.g. " + owner_name + ".amount = model.Property(f\"{" + owner_name
        + "} has {Float:amount}\"), and solve for that."
    )


def _resolve_condition(condition, violation):
    for holder in (condition, violation):
        if hasattr(holder, "_original_condition"):
            return holder._original_condition
    return _query_condition(condition)


def _query_condition(value):
    """The condition a query stands for: its last filter's operand when that filter is a negation
    (a violation query), else the query itself."""
    from ...query.query import Query

    if isinstance(value, Query):
        if hasattr(value, "_original_condition"):
            return value._original_condition
        if value.filters and isinstance(value.filters[-1], NegatedExpression):
            return value.filters[-1].expr
    return value


def _called_property_message(call):
    label = getattr(getattr(call, "rel", None), "name", None) or "the property"
    return (
        "solve_for received a CALLED property -- `" + str(label) + "(...)`. Calling a property that "
        "spans two concepts (plus an extra index role beyond its value) builds a relationship call "
        "this cannot resolve to a single row set. Pass the property UNCALLED and express the "
        "indexing with where=:\n"
        "    problem.solve_for(Concept." + str(label) + ", lower=..., where=[...])\n"
        "Variables indexed by an extra role beyond a property's 2 concepts + value are not supported yet."
    )


def _conceptless_property_message(prop):
    primitives = [p for p in parse_fstring_placeholders(prop.fstring) if p["type"] == "Primitive"]
    value = primitives[-1] if primitives else None
    indexes = primitives[:-1]
    label = (value or {}).get("role") or getattr(prop, "name", None) or "that property"
    shown = prop.fstring.replace("{Primitive:", "{")
    lines = [
        "solve_for received `" + str(label) + "`, declared as f\"" + shown + "\" -- a property with no "
        "Concept in it. A variable is created per row of the property's owning concept, and this one "
        "has no owner, so there are no rows to create variables over."
    ]
    if indexes and value is not None:
        entries = ", ".join('"' + str(p.get("role")) + '": ' + str(p.get("name")) for p in indexes)
        lines += [
            "Declare what it is indexed by as a concept, and hang the value off it:",
            '    Day = model.Concept("Day", identify_by={' + entries + "})",
            "    Day." + str(label) + ' = model.Property(f"{Day} has {' + str(value.get("name")) + ":"
            + str(label) + '}")',
            "    problem.solve_for(Day." + str(label) + ", type=...)",
        ]
    lines.append("Variables over a concept-less property are not supported.")
    return "\n".join(lines)
