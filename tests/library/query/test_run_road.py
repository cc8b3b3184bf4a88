"""`Query.to_df`: parameter check, plan-cache hits, the asserted-key bracket, roads and failures."""

import duckdb
import pandas as pd
import pytest

from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import AliasedExpression, Expression, FunctionCallExpression, PropertyReference
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import PrimitiveReference
from morvik_duckdb.query.union_query import UnionQuery, _build_union_filter_recombination
from morvik_duckdb.query.query import Query
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.query.query_run import _augment_group_by_error
from morvik_duckdb.query.query_errors import QueryError
from morvik_duckdb.compiler.main import query_holds_parameter
from morvik_duckdb.sql.model_session import session_of

from query_fakes import engine_model, isolate_compile_side


@pytest.fixture
def model(monkeypatch):
    isolate_compile_side(monkeypatch)
    return engine_model()


def _p(name="age"):
    import types

    ref = ConceptReference(types.SimpleNamespace(_concept_name="P", properties={}), "p")
    return PropertyReference(ref, name, None)


def _query(model, value=1):
    return Query(model).where(Expression(_p(), ">", value)).select(_p())


def _nested(model):
    return Query(model).where(Expression(_p(), "=", Parameter("x")))


@pytest.mark.parametrize(
    "build",
    [
        lambda m: Query(m).where(Expression(_p(), "=", Parameter("x"))),
        lambda m: Query(m).select(Parameter("x")),
        lambda m: Query(m).select(AggregateExpression("COUNT", _p()).where(Expression(_p(), "=", Parameter("x")))),
        lambda m: Query(m).select(AggregateExpression("COUNT", _p()).per(Parameter("x"))),
        lambda m: Query(m).where(_p().isin([1, Parameter("x")])),
        lambda m: Query(m).select(FunctionCallExpression("f", [(1, Parameter("x"))])),
        lambda m: Query(m).where(Expression(_p(), "in", _nested(m))),
    ],
)
def test_parameters_are_found_anywhere(model, build):
    with pytest.raises(ValueError, match="Query has parameters, but no 'params' dict was passed"):
        build(model).to_df()
    assert model.con.statements == []


def _shared_reads(model, second):
    """A query whose two projections read one reference object; the second adds `second`."""
    shared = _p()
    return Query(model).select(Expression(shared, "+", 1), Expression(shared, "+", second))


class _Members:
    """A set operation's shape as the parameter search reads it: its member queries."""

    def __init__(self, *queries):
        self.queries = list(queries)


@pytest.mark.parametrize(
    "build, holds",
    [
        (lambda m: _shared_reads(m, Parameter("x")), True),
        (lambda m: _shared_reads(m, 2), False),
        (lambda m: Query(m).select(Expression(_p(), "+", Parameter("x"))).where(
            Expression(_p(), ">", 1)), True),
        (lambda m: _Members(_shared_reads(m, 2), _shared_reads(m, 3)), False),
        (lambda m: _Members(_shared_reads(m, 2), Query(m).select(Expression(_p(), "=", Parameter("y")))), True),
    ],
    ids=["beside a shared read", "shared reads, none", "in a projection after a filter",
         "members, none", "in the second member"],
)
def test_the_parameter_search_shares_what_it_searched(model, build, holds):
    # The projections' searches share the objects searched through already: what the first
    # found nothing in is not followed again, and what lies beside it still is.
    assert query_holds_parameter(build(model)) is holds


def test_second_run_hits_and_internal_columns_are_dropped(model):
    first = _query(model).to_df()
    assert list(first.columns) == ["x"]
    assert len(model.con.sent("vesk_query_")) == 1 and len(model.con.sent("contradiction")) == 1
    sent = len(model.con.statements)
    again = _query(model)  # a rebuilt query shares the entry
    again.to_df()
    # The first hit asks the engine once for the SQL its query table runs; hits run that text.
    statement = model.con.sent("vesk_query_")[0]
    ast = statement[len('SELECT * FROM "vesk_query_'):-1].replace('""', '"')
    assert model.con.statements[sent:] == [("SELECT vesk_scan_sql(?)", [ast]), (model.con.scan_sql, None)]
    assert again.is_contradiction is False and again._graph_ctes == {}
    # That text gave internal columns: later hits ask DuckDB to leave them out.
    sent = len(model.con.statements)
    assert list(_query(model).to_df().columns) == ["x"]
    without = 'SELECT * EXCLUDE ("__sort_key_0") FROM (\n' + model.con.scan_sql + "\n)"
    assert model.con.statements[sent:] == [(without, None)]


def test_statement_quotes_the_ast_as_one_identifier(model):
    q = Query(model).where(Expression(_p(), "=", 'say "hi"'))
    q.to_df()
    (statement,) = model.con.sent("vesk_query_")
    name = statement[len("SELECT * FROM "):]
    assert name.startswith('"vesk_query_') and name.endswith('"') and 'say ""hi""' in name


def test_the_table_name_road_reads_no_asserted_key_count(model):
    """The scan's compile never drops a join on an asserted key: the road reads the compile's flags
    in one statement after the query and caches the plan, whatever the counter says."""
    model.con.count_step = 1
    q = _query(model)
    q.to_df()
    assert model.con.sent("vesk_asserted_key_compile_count") == []
    assert len(model.con.sent("vesk_last_compile_was_contradiction")) == 1
    (entry,) = session_of(model).compiling.plan_cache.values()
    assert entry["sql"] == model.con.sent("vesk_query_")[0]


def test_dirty_schema_clears_the_cache_and_missing_cache_is_created(model, monkeypatch):
    from morvik_duckdb.compiler import catalog_sync as cs

    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", lambda m, force=False: None)
    session_of(model).compiling.plan_cache = None
    session_of(model).schema.dirty = True
    _query(model).to_df()
    assert session_of(model).compiling.plan_cache is not None and len(session_of(model).compiling.plan_cache) == 1
    _query(model).to_df()
    assert len(model.con.sent("vesk_query_")) == 2


def test_contradiction_probe_sets_the_flag(model):
    model.con.contradiction = True
    q = _query(model)
    q.to_df()
    assert q.is_contradiction is True


@pytest.mark.parametrize("mode, raises", [("warn", False), ("raise", True), ("Warn", True)])
def test_rule_evaluation_failure(model, monkeypatch, logged, mode, raises):
    def evaluate(m, q):
        raise KeyError("stratum")

    from morvik_duckdb.query import rule_hooks

    monkeypatch.setitem(rule_hooks._HOOKS, "evaluate", evaluate)
    session_of(model).rules.on_error = mode
    if raises:
        with pytest.raises(RuntimeError, match="datalog rule evaluation failed: 'stratum'\nEvery concept") as err:
            _query(model).to_df()
        assert isinstance(err.value.__cause__, KeyError)
    else:
        assert len(_query(model).to_df()) == 1
        assert "datalog rule evaluation failed: 'stratum'" in logged()


def test_requirement_violation_stops_the_run(model):
    def check():
        raise ValueError("Requirement 'r' violated")

    model.check_requirements = check
    with pytest.raises(ValueError, match="Requirement 'r' violated"):
        _query(model).to_df()
    assert model.con.sent("vesk_query_") == []


def test_group_by_failure_gets_the_window_hint(model):
    model.con.error = duckdb.BinderException('column "x" must appear in the GROUP BY clause or be used')
    node = _p()
    q = Query(model).select(node, AggregateExpression("COUNT", node).per(_p("comp")))
    with pytest.raises(QueryError) as err:
        q.to_df()
    text = str(err.value)
    assert text.startswith('column "x" must appear in the GROUP BY clause')
    assert text.endswith("\n    count_over(...).per(...)   instead of   count(...).per(...)")
    assert err.value.__cause__ is None and err.value.__suppress_context__


@pytest.mark.parametrize(
    "message, projections, hinted",
    [
        ("must appear in the GROUP BY clause", [AggregateExpression("MEDIAN", None).per(_p("g"))], False),
        ("MUST APPEAR IN THE GROUP BY CLAUSE", [AggregateExpression("SUM", None).per(_p("g"))], False),
        ("other error", [AggregateExpression("SUM", None).per(_p("g"))], False),
        ("must appear in the GROUP BY clause",
         [Expression(AggregateExpression("COUNT", None), "+", AggregateExpression("AVG", None).per(_p("g")))], True),
    ],
)
def test_group_by_hint_cases(model, message, projections, hinted):
    exc = RuntimeError(message)
    q = Query(model).select(*projections)
    out = _augment_group_by_error(q, exc)
    assert (out is not exc) == hinted
    if hinted:
        assert "avg_over(...).per(...)   instead of   avg(...).per(...)" in str(out)


def test_ranked_query_reads_its_frame_through_the_connection_in_the_sql_order(model, monkeypatch):
    from morvik_duckdb.dsl import ast_clone

    monkeypatch.setattr(ast_clone, "clone_query", lambda q, memo=None: q)

    from morvik_duckdb.std import aggregates

    class RankExpression(aggregates.RankExpression):
        func = "rank"
        sort_keys = [object()]
        grouping = []

        def __init__(self):
            pass

    def no_json(sql, raise_on_error=False):
        raise AssertionError("rows must not come back as JSON text")

    model.exec_sql = no_json
    model.con.frame = pd.DataFrame({"name": ["b", "a"], "r": [2, 1], "__sort_key_0": [2, 1]})
    df = Query(model).select(AliasedExpression(RankExpression(), "r")).to_df()
    # The database's ranks and order stand; only the internal column goes.
    assert df.to_dict(orient="records") == [{"name": "b", "r": 2}, {"name": "a", "r": 1}]
    assert model.con.sent("vesk_query_")


def test_compile_road_when_the_table_name_road_is_off(model):
    session_of(model).compiling.use_cpp_compiler = False
    model.con.frame = pd.DataFrame({"x": [1], "__k": [2]})
    assert _query(model).to_df().to_dict(orient="records") == [{"x": 1}]
    assert model.con.sent("vesk_query_") == [] and len(model.con.sent("vesk_compile_ast")) == 1


def test_parameterised_road_binds_params(model):
    model.con.compiled_sql = "SELECT 1 WHERE a = '__VESK_PARAM_x__'"
    checked = []
    model.check_requirements = lambda: checked.append(1)
    df = Query(model).where(Expression(_p(), "=", Parameter("x"))).to_df({"x": 3})
    assert model.con.statements[-1] == ("SELECT 1 WHERE a = $x", {"x": 3})
    # The compiled text rests on identities the model checks: the road checks before it runs.
    assert list(df.columns) == ["x"] and checked == [1]


def test_to_dict_and_inspect(model, capsys):
    q = _query(model)
    assert q.to_dict() == [{"x": 1}]
    assert q.inspect() is q
    assert capsys.readouterr().out == " x\n 1\n"


# ---------------------------------------------------------------------------
# Set operations used as filters


@pytest.fixture
def with_union(monkeypatch):
    """Set operations whose SQL and rows are fixed: the road around them is tested."""
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 1 AS x")
    monkeypatch.setattr(UnionQuery, "to_df", lambda self, params=None: pd.DataFrame({"from_union": [1]}))


def test_fan_out_keeps_the_caller_query(model, with_union):
    a, b = Expression(1, "=", 1), Expression(2, "=", 2)
    members = UnionQuery([Query(model).where(a), Query(model).where(b)], set_op="EXCEPT")
    keep = Expression(3, "=", 3)
    q = Query(model).where(keep, members).select(_p())
    uq = _build_union_filter_recombination(q)
    assert uq.set_op == "EXCEPT" and [len(br.filters) for br in uq.queries] == [2, 2]
    assert q.filters[1] is members
    assert q.to_df().columns.tolist() == ["from_union"]


def test_nested_set_operation_is_refused(model, with_union):
    inner = UnionQuery([Query(model)])
    q = Query(model).where(UnionQuery([Query(model), inner]))
    with pytest.raises(NotImplementedError, match="is itself another set operation"):
        q.to_df()


def test_flat_sum_quotes_the_variable_names(model, with_union):
    lead, value = PrimitiveReference(None, 'g"x'), PrimitiveReference(None, "n")
    total = AggregateExpression("SUM", value)
    total._over = [lead]
    q = Query(model).where(UnionQuery([Query(model)])).select(total)
    q.to_df()
    assert model.con.sent("FROM (SELECT 1 AS x)") == [
        'SELECT "g""x", sum("n") AS "n" FROM (SELECT 1 AS x) AS sub GROUP BY "g""x"'
    ]


def test_grouped_or_non_primitive_aggregates_are_refused(model, with_union):
    per_sum = AggregateExpression("SUM", PrimitiveReference(None, "n")).per(PrimitiveReference(None, "g"))
    for projection in (per_sum, AggregateExpression("COUNT", _p())):
        q = Query(model).where(UnionQuery([Query(model)])).select(projection)
        with pytest.raises(NotImplementedError, match="only supported for a single count"):
            q.to_df()


def test_table_name_entry_shares_the_compile_roads_half(model):
    q = _query(model)
    key = None
    q.to_df()
    (key,) = session_of(model).compiling.plan_cache.keys()
    session_of(model).compiling.plan_cache[key] = {"compiled_sql": "SELECT 9"}
    q.to_df()  # an entry without "sql" is a miss
    assert session_of(model).compiling.plan_cache[key]["compiled_sql"] == "SELECT 9" and "sql" in session_of(model).compiling.plan_cache[key]
