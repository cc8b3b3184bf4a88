"""The `Query` builder, nested-query column references, case-when chains, pivot, define/require."""

import threading
import types

import pytest

from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import Expression, NegatedExpression, PropertyReference
from morvik_duckdb.query import query as query_module
from morvik_duckdb.query.query import Query, QueryColumnReference, get_active_model, set_active_model
from morvik_duckdb.query.query_postprocess import _CaseChain


_PEOPLE = []


@pytest.fixture
def model():
    """A real model with a concept P (its members declared as they are read), its reference
    counter at 4."""
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.model.model import Model

    m = Model("builder")
    person = Concept(m, "P", sync=False)
    _PEOPLE.append(person)
    m.ref_counter = 4
    yield m
    _PEOPLE.pop()
    m.close()


def _p(alias="p", name="age"):
    """A member of the current model's concept P, read through the reference `alias`."""
    from morvik_duckdb.dsl.property import Property

    person = _PEOPLE[-1]
    if name not in person.properties:
        Property(person.model, "{Concept:P} has {Primitive:Integer:" + name + "}", sync=False)
    return PropertyReference(ConceptReference(person, alias), name, person.properties[name])


def test_construction_alias_counter_and_copied_filters(model):
    given = [Expression(1, "=", 1)]
    q = Query(model, given)
    given.append("later")
    assert (q.alias, model.ref_counter, len(q.filters), q.projections) == ("query_5", 5, 1, [])
    assert Query(model).alias == "query_6"
    with pytest.raises(ValueError, match=r"where\(\.\.\.\) received None"):
        Query(model, (given[0], None))
    assert model.ref_counter == 6
    assert Query(types.SimpleNamespace()).alias == "query_1"


def test_builders_chain_and_refuse(model):
    q = Query(model)
    a, b = Expression(1, "=", 1), Expression(2, "=", 2)
    assert q.where() is q and q.where(a).where(b) is q and q.filters == [a, b]
    assert q.select(a).select(b) is q and q.projections == [a, b]
    with pytest.raises(ValueError, match=r"select\(\.\.\.\) received None"):
        q.select(None)
    assert q.rollup(a, b).rollup(b) is q and q.grouping == [b] and q._is_rollup
    assert "_allow_cross_join" not in q.__dict__
    assert q.cross_join().cross_join() is q and q._allow_cross_join is True


@pytest.mark.parametrize("use", [lambda q: q[0], lambda q: q["name"], lambda q: q[0:2],
                                 lambda q: list(q), lambda q: 1 in q])
def test_positional_indexing_is_refused(model, use):
    with pytest.raises(ValueError, match="can't be indexed positionally"):
        use(Query(model))


def test_active_model_is_per_thread():
    seen = []

    def other():
        try:
            get_active_model()
        except ValueError as exc:
            seen.append(str(exc))

    marker = object()
    set_active_model(marker)
    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert seen == ["No active Model defined. Initialize a Model first."]
    assert get_active_model() is marker
    set_active_model(None)
    with pytest.raises(ValueError):
        get_active_model()


def test_query_column_reference(model):
    q = Query(model)
    q.alias = "query_7"
    ref = QueryColumnReference(q, 2)
    assert str(ref) == "QueryCol(query_7, 2)"
    assert hash(ref) == hash(QueryColumnReference(q, 2)) != hash(QueryColumnReference(Query(model), 2))
    assert isinstance(ref == QueryColumnReference(q, 2), Expression)


# ---------------------------------------------------------------------------
# Case-when chains


def test_chains_keep_source_order_and_splice_right_chains(model):
    q = [Query(model).where(Expression(i, "=", i)).select(_p(name="v" + str(i))) for i in range(4)]
    chain = q[0] | q[1] | q[2] | 0
    assert isinstance(chain, _CaseChain) and len(chain.arms) == 4 and chain.arms[3] == 0
    carrier = chain.arms[0]
    assert carrier.func == "" and carrier.arg is q[0].projections[0] and carrier._filters == q[0].filters
    assert len(((q[0] | q[1]) | (q[2] | q[3])).arms) == 4
    nested = q[0] | (q[1] | q[2])
    assert len(nested.arms) == 2 and isinstance(nested.arms[1], _CaseChain)
    assert (0 | q[0]).arms[0] == 0 and ("none" | (q[0] | q[1])).arms[0] == "none"
    assert (Query(model).select("high") | "low").arms[0].arg == "high"
    assert not isinstance(_p() | q[0], _CaseChain)


@pytest.mark.parametrize("projections", [(), ("a", "b")])
def test_arm_needs_exactly_one_value(model, projections):
    with pytest.raises(ValueError, match="exactly one value"):
        Query(model).select(*projections) | 0


def test_aggregate_arms_cannot_mix_with_per_row_values(model):
    count = Query(model).select(AggregateExpression("COUNT", _p()))
    assert len((count | Query(model).where(Expression(_p(), ">", 1)).select(5) | 0).arms) == 3
    with pytest.raises(ValueError, match="can't mix an aggregate arm"):
        count | _p()


# ---------------------------------------------------------------------------
# Pivot, define, require


def test_pivot_unknown_function_leaves_the_query(model):
    q = Query(model).select("x")
    with pytest.raises(ValueError, match="Unknown aggregate function SUM"):
        q.pivot(index=_p(), columns=_p(name="c"), values=_p(name="v"), column_values=[1], agg_func="SUM")
    assert q.projections == ["x"]


def test_pivot_columns_from_a_dict_and_a_list(model, monkeypatch):
    def fake_sum(values):
        return AggregateExpression("SUM", values)

    monkeypatch.setattr(query_module, "_aggregate_function", lambda name: fake_sum)
    q = Query(model).pivot((_p(name="a"), _p(name="b")), _p(name="c"), _p(name="v"), {"x": "X", "y": "Y"})
    assert [getattr(p, "alias_name", None) for p in q.projections] == [None, None, "X", "Y"]
    assert q.projections[2].expr._filters[0].right == "x"
    q2 = Query(model).pivot(_p(), _p(name="c"), _p(name="v"), [1, 2])
    assert [getattr(p, "alias_name", None) for p in q2.projections] == [None, "1", "2"]


def test_define_with_filters_registers_one_rule(monkeypatch):
    class DatalogRule:
        def __init__(self, consequences, query):
            self.consequences, self.query = consequences, query

    from morvik_duckdb.reasoners.rules import datalog_rule

    monkeypatch.setattr(datalog_rule, "DatalogRule", DatalogRule)
    model = types.SimpleNamespace()
    rules = session_of(model).rules
    rules.data_dirty = False
    q = Query(model).where(Expression(1, "=", 1))
    assert q.define("head") is model
    (rule,) = rules.registered
    assert rule.query is q and rule.consequences == ("head",) and rules.dirty is True
    # The rule was marked inside a rule-only change, which ended with the call: the data stays unmarked.
    assert (rules.data_dirty, rules.marking_rule_only) == (False, False)


def test_require_names_and_violation_queries(model):
    registered = []
    model.require = lambda name, violation: registered.append((name, violation)) or name
    base = Expression(1, "=", 1)
    q = Query(model).where(base)
    cond = Expression(_p(), ">", 1)
    assert q.require(cond) == "requirement_" + str(id(q)) + "_0"
    assert q.require(cond, cond, name="r") == ["r_0", "r_1"]
    assert q.require(cond, name="one") == "one"
    assert q.require() == []
    violation = registered[0][1]
    assert violation.filters[0] is base and isinstance(violation.filters[1], NegatedExpression)
    assert violation._original_condition is cond and q.filters == [base]
