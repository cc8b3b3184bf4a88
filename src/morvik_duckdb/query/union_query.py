"""Set operations over queries: `UnionQuery` and the column references into it.

A `UnionQuery` combines the rows of same-shaped queries with UNION, UNION
ALL, INTERSECT or EXCEPT. It runs on its own (`to_df`, `to_dict`, `to_sql`),
is pivoted, becomes a concept whose rows come from a CTE (`to_concept`), or is
read by other queries through its columns: `u[i]` is a
`UnionColumnReference`, an expression node like any other operand.

The compiler recognises both classes by their class names, and reads the
fields `queries`, `set_op`, `projections`, `alias` and `union_query`, `idx`.
A set operation always runs the SQL text that `compile_query` gives, never
the `vesk_query_` table-name road of single queries; its rows come back
through DuckDB's own DataFrame conversion, like every query's.
"""

from ..dsl.ast_clone import clone_query
from ..dsl.concept import Concept
from ..dsl.concept_helpers import ConceptReference
from ..dsl.expression import AliasedExpression, BaseExpression, DistinctExpression
from ..dsl.upper_kinds import QueryKind, SetOperationColumnKind, SetOperationKind
from .model_membership import other_models_error
from ..sql.refusals import ArgumentTypeError, NotSupportedError, QueryShapeError
from ..sql.model_session import session_of

__all__ = ["UnionColumnReference", "UnionQuery"]

_SELECT_MESSAGE = (
    "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/"
    "except_() result) is not supported -- it's silently ignored by the compiler, not applied. "
    "Index into the union instead and select that: where(...).select(u[0].alias('col'), ...) or "
    "model.select(u[0].alias('col'), ...), which already works for subsetting, reordering, and "
    "computing over the combined result."
)
_NESTED_SET_OP_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of "
    "that set operation's OWN members is itself another set operation (e.g. where(union(qA, "
    "except_(qB, qC)))), is not supported yet -- flatten the nested set operation into its own "
    "top-level query first."
)
_ITERATION_MESSAGE = (
    "a UnionQuery is not iterable: its columns are reached by position, u[0], u[1], ... and "
    "have no end to iterate to -- index the columns you mean, or run it with .to_df()."
)


class UnionColumnReference(BaseExpression, SetOperationColumnKind):
    """One column, by position, of the combined rows of a set operation."""

    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.union_query), self.idx))

    def _dedup_key(self):
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __str__(self):
        return "UnionCol(" + str(self.union_query.alias) + ", " + str(self.idx) + ")"


class UnionQuery(SetOperationKind):
    """Represents a SQL UNION/INTERSECT/EXCEPT query operation."""

    def _empty_query(self):
        return self.queries[0]._empty_query()

    @property
    def model(self):
        return self.queries[0].model

    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.set_op = set_op
        self.projections = []
        model = self.queries[0].model
        _check_members(self.queries, set_op)
        from .query_run import next_ref_number

        number = next_ref_number(model)
        # The alias names a relation and a concept: one word, so "UNION ALL" joins with "_".
        self.alias = "_".join(set_op.lower().split()) + "_" + str(number)

    def __getitem__(self, idx):
        return UnionColumnReference(self, idx)

    def __iter__(self):
        raise ArgumentTypeError(_ITERATION_MESSAGE)

    def select(self, *projections):
        raise QueryShapeError(_SELECT_MESSAGE)

    def pivot(self, index_idx, columns_idx, values_idx, column_values, agg_func="sum"):
        """One output column per static value of column `columns_idx`, aggregating `values_idx`."""
        return self._empty_query().pivot(
            index=self[index_idx],
            columns=self[columns_idx],
            values=self[values_idx],
            column_values=column_values,
            agg_func=agg_func,
        )

    def to_df(self, params=None):
        """Run the set operation; returns its rows as a pandas DataFrame."""
        from ..sql.session import _connection_lock

        with _connection_lock(self.model):
            return self._to_df_locked(params)

    def _to_df_locked(self, params=None):
        """The body of `to_df`, for callers that already hold the statement lock."""
        from .query_run import check_params_of_run, notice_uncounted_writes, read_frame

        notice_uncounted_writes(self.model)
        check_params_of_run(self, params)
        session_of(self.model).requirements.checker.check_all(self.model)
        return read_frame(self, self._compiled_sql(), params)

    def to_dict(self, params=None):
        """The rows as a list of one mapping per row."""
        return self.to_df(params).convert_dtypes().to_dict(orient="records")

    def to_sql(self):
        """Returns the compiled SQL query string."""
        from ..sql.session import _connection_lock

        with _connection_lock(self.model):
            return self._compiled_sql()

    def _compiled_sql(self):
        from ..compiler.main import compile_query
        from .query_errors import reporting_query_errors

        with reporting_query_errors(self):
            return compile_query(self)

    def to_concept(self):
        """The concept whose rows are this set operation's rows, one property per column.

        The concept has no table: a query that reads it carries this set
        operation's SQL (`to_sql()`) in its `_graph_ctes` under the concept's
        table name, which is this union's `alias` once the call returns.
        Structurally identical set operations share one concept.
        """
        from ..compiler.query_prepasses import _stable_cte_alias, declare_cte_concept

        model = self.model
        existing = session_of(model).schema.concepts.get(self.alias)
        if existing is not None:
            return existing
        columns = _column_names(self.queries[0])
        stable = _stable_cte_alias(model, self, namespace="to_concept")
        if stable is not None and stable != self.alias:
            adopted = session_of(model).schema.concepts.get(stable)
            if adopted is None:
                self.alias = stable
            elif getattr(adopted, "_is_cte_backed", False) and sorted(adopted.properties) == sorted(
                columns
            ):
                self.alias = stable
                return adopted
        return declare_cte_concept(model, self.alias, columns)


def _column_names(first_member):
    """The result column names: each projection's alias, else col_<position>."""
    names = []
    for position, projection in enumerate(first_member.projections):
        if isinstance(projection, AliasedExpression):
            names.append(projection.alias_name)
        else:
            names.append("col_" + str(position))
    return names


def _check_members(members, set_op):
    """Refuse members that are no queries, of another model, or of different widths.

    Members of two models would be compiled against the first model's tables
    and catalog, which may hold other rows under the same names. A width is
    only compared where it is certain: a member that projects a whole concept,
    or nothing, has as many columns as the catalog says.
    """
    word = set_op.lower() if isinstance(set_op, str) else str(set_op)
    model = members[0].model
    widths = []
    for position, member in enumerate(members, start=1):
        if not isinstance(member, (QueryKind, UnionQuery)):
            raise ArgumentTypeError(
                word + "(...) received " + repr(member) + ", which is not a query -- the members "
                "of a set operation are queries built with where(...)/select(...), set operations, "
                "or conditions (each becomes a query filtered by it)."
            )
        if member.model is not model:
            raise other_models_error(word, model, member.model)
        widths.append((position, _width(member)))
    known = [(position, width) for position, width in widths if width is not None]
    for position, width in known[1:]:
        first_position, first_width = known[0]
        if width != first_width:
            raise QueryShapeError(
                word + "(...) combines queries of different widths: member " + str(first_position)
                + " selects " + _columns_text(first_width) + ", member " + str(position) + " selects "
                + _columns_text(width) + " -- the members of a set operation are combined column "
                "by column, so each must select the same number of columns, in the same order."
            )


def _columns_text(width):
    return str(width) + (" column" if width == 1 else " columns")


def _width(member):
    """The number of result columns of a member, or None where only the catalog knows it."""

    if isinstance(member, UnionQuery):
        return _width(member.queries[0])
    projections = getattr(member, "projections", None)
    if not projections:
        return None
    width = 0
    for projection in projections:
        items = projection.exprs if isinstance(projection, DistinctExpression) else (projection,)
        for item in items:
            if isinstance(item, AliasedExpression):
                item = item.expr
            if isinstance(item, (Concept, ConceptReference)):
                return None
            width += 1
    return width


def _build_union_filter_recombination(query):
    """Fan a query with a set-operation filter out into one branch per member."""
    position = None
    for i, f in enumerate(query.filters):
        if isinstance(f, UnionQuery):
            position, set_op_filter = i, f
            break
    if position is None:
        return None

    branches = []
    for member in set_op_filter.queries:
        if not hasattr(member, "filters"):
            raise NotSupportedError(_NESTED_SET_OP_MESSAGE)
        branch = clone_query(query)
        del branch.filters[position]
        branch.filters.extend(member.filters)
        branches.append(branch)
    return UnionQuery(branches, set_op=set_op_filter.set_op)
