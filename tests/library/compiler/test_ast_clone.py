"""Memoized copies of expression trees and queries."""

import pytest

from compiler_fakes import (
    CumsumExpression,
    CumulativeExpression,
    DataFrameWrapper,
    LagLeadExpression,
    PathTraversal,
    PrimitiveReference,
    Query,
    QueryColumnReference,
    RankExpression,
    SortKey,
    TopExpression,
    UnionColumnReference,
    UnionQuery,
    ValueWindowExpression,
    WindowAggExpression,
    _CaseChain,
    concept,
    desc,
    make_problem_values,
    member,
    namespace,
    new_model,
    relationship,
)
from morvik_duckdb.dsl.ast_clone import clone_expression, clone_query
from morvik_duckdb.compiler.ast_serializer import serialize_node
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept_helpers import ConceptReference, EntityCreation
from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReferenceCall,
    RelationshipCall,
)
from morvik_duckdb.dsl.nodes import child_plan
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import Integer


@pytest.fixture
def world():
    model = new_model()
    person = concept(model, "Person")
    member(person, "age", Integer)
    return namespace(model=model, person=person, p=ConceptReference(person, "p"))


def test_copy_is_deep_and_serializes_the_same(world):
    p = world.p
    agg = AggregateExpression("STRING_JOIN", p.age).where(p.age > 1).per(p)
    agg._sep = ", "
    tree = (NegatedExpression(p.age == 5, strict_sql=True) & (agg > 2)) | FunctionCallExpression(
        "f", [[p.age, 1], (p,)]
    )
    copy = clone_expression(tree)
    assert copy is not tree and serialize_node(copy) == serialize_node(tree)
    assert copy.left.left.strict_sql is True
    copy_agg = copy.left.right.left
    assert copy_agg is not agg and copy_agg._sep is agg._sep
    assert copy_agg._filters is not agg._filters and copy_agg._per[0] is not p
    args = copy.right.args
    assert args[0] is not tree.right.args[0] and args[1] is tree.right.args[1]
    copy.left.right.right = 99
    assert tree.left.right.right == 2


def test_values_and_unknown_kinds_are_shared(world):
    memo = {}
    values = [1, 2]
    for shared in (
        5, "s", values, DataFrameWrapper("df"), PrimitiveReference(Integer, "v"),
        EntityCreation(world.person, {}), make_problem_values(world.person, 1, 0),
        PathTraversal(world.person, "w", namespace(args=())),
    ):
        assert clone_expression(shared, memo) is shared
        assert memo[id(shared)] is shared
    assert clone_expression(None) is None
    assert clone_expression(Expression(world.p.age, "in", values)).right is values


def test_shared_subtrees_and_cycles_stay_shared(world):
    p = world.p
    shared = p.age + 1
    tree = Expression(shared, "*", shared)
    copy = clone_expression(tree)
    assert copy.left is copy.right and copy.left is not shared
    loop = Expression(None, "+", 1)
    loop.left = loop
    looped = clone_expression(loop)
    assert looped.left is looped and looped is not loop
    memo = {id(shared): "given"}
    assert clone_expression(shared, memo) == "given"


def test_references_keep_their_acquired_fields(world):
    p = world.p.optional()
    p.lookup_fields = {"id": 1}
    q = ConceptReference(world.person, "q")
    q.relationship_path = p.age
    copy = clone_expression(q)
    assert copy.alias == "q" and copy.alias.ref_obj is copy and copy.concept is world.person
    assert copy.relationship_path is not q.relationship_path
    copied_p = copy.relationship_path.concept_ref
    assert copied_p is not p and copied_p.is_optional is True
    assert copied_p.lookup_fields is p.lookup_fields


def test_window_exists_parameter_and_case_chain_copies(world):
    p = world.p
    limit = Parameter("k")
    top = TopExpression(limit, [desc(p.age)], "bottom").per(p)
    top_copy = clone_expression(top)
    assert top_copy.limit is limit and top_copy.kind == "bottom"
    assert isinstance(top_copy.sort_keys[0], SortKey) and top_copy.sort_keys[0] is not top.sort_keys[0]
    lag = LagLeadExpression("lead", p.age, [p.age], offset=2, default=0)
    assert serialize_node(clone_expression(lag)) == serialize_node(lag)
    param_copy = clone_expression(Parameter("x"))
    assert param_copy.name == "x"
    exists = ExistsExpression(AggregateExpression("COUNT", p), negate=True)
    exists_copy = clone_expression(exists)
    assert exists_copy.left is exists_copy._agg and exists_copy.op == "=="
    assert clone_expression(ExistsExpression(AggregateExpression("COUNT", p), False)).op == "!="
    arm = AggregateExpression.__new__(AggregateExpression)
    arm.func, arm.arg, arm._per, arm._filters = "", 1, [], [p.age > 1]
    chain = _CaseChain([arm, 0])
    assert serialize_node(clone_expression(chain)) == serialize_node(chain)
    rank = RankExpression([p.age], "dense_rank").per(p)
    assert serialize_node(clone_expression(rank)) == serialize_node(rank)
    call = RelationshipCall(namespace(is_concept_to_concept=True, name="r"), [p, p]).optional()
    assert clone_expression(call).is_optional is True
    prc = PropertyReferenceCall(p.age, (p, 1))
    assert serialize_node(clone_expression(prc)) == serialize_node(prc)
    assert isinstance(clone_expression(AliasedExpression(p.age, "a")), AliasedExpression)


def test_multi_argument_leading_arguments_travel_with_the_copy(world):
    agg = AggregateExpression("COUNT", world.p)
    agg._over = [3]
    with pytest.raises(ValueError, match="more than one argument"):
        serialize_node(clone_expression(agg))


def test_deep_chains_copy(world):
    chain = world.p.age > 0
    for i in range(3000):
        chain = chain & (world.p.age > i)
    assert serialize_node(clone_expression(chain)) == serialize_node(chain)


def _separated(p):
    agg = AggregateExpression("STRING_JOIN", p.age).per(p)
    agg._sep = ", "
    return agg


# One node of each kind whose class declares its clone shell, with its
# non-child fields away from their defaults.
_SHELL_KINDS = {
    "Expression": lambda p: Expression(p.age, "+", 1),
    "AliasedExpression": lambda p: AliasedExpression(p.age, "a"),
    "PresenceExpression": lambda p: PresenceExpression(p.age),
    "DistinctExpression": lambda p: DistinctExpression([p.age, p]),
    "NegatedExpression": lambda p: NegatedExpression(p.age == 5, strict_sql=True),
    "FunctionCallExpression": lambda p: FunctionCallExpression("f", [[p.age, 1], (p,)]),
    "PropertyReferenceCall": lambda p: PropertyReferenceCall(p.age, (p, 1)),
    "RelationshipCall": lambda p: RelationshipCall(
        namespace(is_concept_to_concept=True, name="r"), [p, p]
    ).optional(),
    "Parameter": lambda p: Parameter("x"),
    "AggregateExpression": _separated,
    "SortKey": lambda p: desc(p.age),
    "RankExpression": lambda p: RankExpression([p.age], "dense_rank").per(p),
    "TopExpression": lambda p: TopExpression(Parameter("k"), [desc(p.age)], "bottom").per(p),
    "CumsumExpression": lambda p: CumsumExpression(p.age, [p.age]),
    "CumulativeExpression": lambda p: CumulativeExpression("max", p.age, [p.age]),
    "WindowAggExpression": lambda p: WindowAggExpression("sum", p.age).per(p),
    "LagLeadExpression": lambda p: LagLeadExpression("lead", p.age, [p.age], offset=2, default=0),
    "ValueWindowExpression": lambda p: ValueWindowExpression("nth_value", p.age, [p.age], index=2),
    "CaseChain": lambda p: _CaseChain([p.age, 0]),
}


@pytest.mark.parametrize("kind", sorted(_SHELL_KINDS))
def test_each_shell_copies_every_field(world, kind):
    source = _SHELL_KINDS[kind](world.p)
    assert "_clone_shell" in vars(type(source))
    copy = clone_expression(source)
    assert type(copy) is type(source) and copy is not source
    assert set(vars(copy)) == set(vars(source))
    children = {name for name, _ in child_plan(type(source))}
    for name, value in vars(source).items():
        if name not in children:
            assert vars(copy)[name] is value or vars(copy)[name] == value, name
    if kind != "SortKey":  # a sort key is written only inside its window
        assert serialize_node(copy) == serialize_node(source)


def test_a_subclass_without_its_own_shell_is_shared(world):
    class Tagged(Expression):
        pass

    node = Tagged(world.p.age, "+", 1)
    assert clone_expression(node) is node


# ---------------------------------------------------------------------------
# Queries


def test_query_copy_fields(world):
    model = world.model
    source = Query(model).select(world.p.age).where(world.p.age > 1)
    source._graph_ctes = {"c": "SELECT 1"}
    source.is_contradiction = True
    before = model.ref_counter
    copy = clone_query(source)
    assert copy.alias == "query_" + str(before + 1) and model.ref_counter == before + 1
    assert copy.model is model and copy.filters[0] is not source.filters[0]
    copy.filters.append(1)
    assert len(source.filters) == 1
    assert copy._graph_ctes == source._graph_ctes and copy._graph_ctes is not source._graph_ctes
    assert not hasattr(copy, "is_contradiction")
    assert not hasattr(copy, "grouping") and not hasattr(copy, "_is_rollup")
    assert not hasattr(copy, "_allow_cross_join")
    source.grouping, source._is_rollup, source._allow_cross_join = [world.p.age], True, True
    rolled = clone_query(source)
    assert rolled._is_rollup is True and rolled._allow_cross_join is True
    assert rolled.grouping[0] is not source.grouping[0]
    source.grouping = []
    assert not hasattr(clone_query(source), "grouping")


def test_memo_spans_one_copying_operation(world):
    model = world.model
    source = Query(model)
    memo = {}
    assert clone_query(source, memo) is clone_query(source, memo)
    before = model.ref_counter
    assert clone_query(source) is not clone_query(source)
    assert model.ref_counter == before + 2
    for other in (None, "s", 5):
        assert clone_query(other) is other


def test_union_copy_and_its_self_references(world):
    first = Query(world.model).select(world.p.age)
    union = UnionQuery([first, Query(world.model)])
    union.projections = [UnionColumnReference(union, 0)]
    copy = clone_query(union)
    assert copy.alias == union.alias and copy.set_op == union.set_op
    assert copy.queries[0] is not first and copy.projections[0].union_query is copy


def test_nested_queries_inside_expressions(world):
    inner = Query(world.model).select(world.p.age)
    tree = Expression(QueryColumnReference(inner, 0), "+", QueryColumnReference(inner, 0))
    copy = clone_expression(tree)
    assert copy.left.query is copy.right.query and copy.left.query is not inner
    nested = Expression(world.p.age, "in", inner)
    twice = Expression(nested, "&", Expression(world.p.age, "in", inner))
    copied = clone_expression(twice)
    assert copied.left.right is not copied.right.right
    assert copied.left.right.projections[0] is not copied.right.right.projections[0]
