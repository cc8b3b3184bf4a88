"""Wire-AST text of expression nodes and plain values."""

import datetime
import uuid
from decimal import Decimal

import pytest

from compiler_fakes import (
    CumsumExpression,
    CumulativeExpression,
    DataColumnReference,
    DataFrameWrapper,
    JoinTable,
    LagLeadExpression,
    PathRelationshipFieldsFieldIndex,
    PathTraversal,
    PathTraversalNodeAt,
    PrimitiveReference,
    Query,
    QueryColumnReference,
    RankExpression,
    RpqPathResult,
    TopExpression,
    UnionColumnReference,
    UnionQuery,
    ValueWindowExpression,
    WindowAggExpression,
    _CaseChain,
    asc,
    concept,
    desc,
    make_problem_values,
    member,
    namespace,
    new_model,
    relationship,
)
from morvik_duckdb.compiler import ast_serializer
from morvik_duckdb.compiler.ast_serializer import escape, serialize_node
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
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import Boolean, Integer, String


@pytest.mark.parametrize(
    "value, text",
    [
        ("O'Neil", "O%27Neil"),
        ("a,b", "a%2Cb"),
        ("x/y", "x/y"),
        ("é", "%C3%A9"),
        (True, "True"),
        (False, "False"),
        (3, "3"),
        (0, "0"),
        ("UNION ALL", "UNION%20ALL"),
        ("%", "%25"),
        ("a~b+c", "a~b%2Bc"),
        ("[x]", "%5Bx%5D"),
        (None, ""),
        ("", ""),
    ],
)
def test_escape(value, text):
    assert escape(value) == text


def agg(func, arg, per=(), filters=(), sep=None):
    node = AggregateExpression(func, arg)
    node._per.extend(per)
    node._filters.extend(filters)
    if sep is not None:
        node._sep = sep
    return node


def carrier(arg, filters):
    node = AggregateExpression.__new__(AggregateExpression)
    node.func, node.arg, node._per, node._filters = "", arg, [], list(filters)
    return node


# Complete wire texts, each built from literals only.
LITERAL_GOLDENS = [
    ("O'Neil", "[5,,%27O%27%27Neil%27]"),
    ("a'b", "[5,,%27a%27%27b%27]"),
    ("", "[5,,%27%27]"),
    (42, "[5,,42]"),
    (-5, "[5,,-5]"),
    (True, "[5,,True]"),
    (False, "[5,,False]"),
    (1.5, "[5,,1.5]"),
    (2.0, "[5,,2.0]"),
    (1e20, "[5,,1e%2B20]"),
    (1e16, "[5,,1e%2B16]"),
    (0.00001, "[5,,1e-05]"),
    (float("nan"), "[5,,nan]"),
    (Decimal("1.50"), "[5,,1.50]"),
    (Decimal("1E+2"), "[5,,1E%2B2]"),
    (None, ""),
    ([3, 1, 2], "[26,,,[5,,1][5,,2][5,,3]]"),
    ((3, 1, 2), "[26,,,[5,,1][5,,2][5,,3]]"),
    ({3, 1, 2}, "[26,,,[5,,1][5,,2][5,,3]]"),
    (("b", "a"), "[26,,,[5,,%27a%27][5,,%27b%27]]"),
    ([1, "a"], "[26,,,[5,,1][5,,%27a%27]]"),
    ([2, "a", 1], "[26,,,[5,,2][5,,%27a%27][5,,1]]"),
    ([None, 1], "[26,,,[5,,1]]"),
    ([1, None, 2], "[26,,,[5,,1][5,,2]]"),
    ([], "[26,,,]"),
    (set(), "[26,,,]"),
    ([[2, 1], [0]], "[26,,,[26,,,[5,,0]][26,,,[5,,1][5,,2]]]"),
    (Parameter("min_age"), "[5,,%27__VESK_PARAM_min_age__%27]"),
]

WINDOW_GOLDENS = [
    (RankExpression([desc(7)], "rank"), "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[5,,7]]]]"),
    (
        RankExpression([7], "row_number"),
        "[6,row_number,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]]]",
    ),
    (RankExpression([], "dense_rank").per(1), "[6,dense_rank,,[12,,,[5,,1]][6,sort_keys,,]]"),
    (TopExpression(3, [7], "top"), "[2,=,,[5,,1][5,,1]]"),
    (TopExpression(None, [asc(7)], "top"), "[2,=,,[5,,1][5,,1]]"),
    (
        TopExpression(3, [7], "top").per(1),
        "[6,top,3,[12,,,[5,,1]][6,sort_keys,,[6,sort_key_DESC,,[5,,7]]]]",
    ),
    (
        TopExpression(2, [asc(7)], "bottom").per(1),
        "[6,bottom,2,[12,,,[5,,1]][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]]]",
    ),
    (TopExpression(0, [], "top_distinct").per(1), "[6,top_distinct,0,[12,,,[5,,1]][6,sort_keys,,]]"),
    (
        CumsumExpression(5, [7]),
        "[6,cumsum_asc,,[5,,5][12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]]]",
    ),
    (
        CumulativeExpression("max", 5, [desc(7)]),
        "[6,cummax_asc,,[5,,5][12,,,][6,sort_keys,,[6,sort_key_DESC,,[5,,7]]]]",
    ),
    (WindowAggExpression("sum", 5).per(1), "[6,sum_over,,[5,,5][12,,,[5,,1]]]"),
    (WindowAggExpression("count", None), "[6,count_over,,[12,,,]]"),
    (
        LagLeadExpression("lag", 5, [7]),
        "[6,lag,,[5,,5][12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]][6,lag_offset,,[5,,1]]]",
    ),
    (
        LagLeadExpression("lead", 5, [7], offset=2, default=0),
        "[6,lead,,[5,,5][12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]][6,lag_offset,,[5,,2]]"
        "[6,lag_default,,[5,,0]]]",
    ),
    (
        ValueWindowExpression("nth_value", 5, [7], index=2),
        "[6,nth_value,,[5,,5][12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]]"
        "[6,window_index,,[5,,2]]]",
    ),
    (
        ValueWindowExpression("first_value", 5, [7]),
        "[6,first_value,,[5,,5][12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]]]",
    ),
]

CALL_GOLDENS = [
    (agg("SUM", 5), "[6,sum,,[5,,5]]"),
    (agg("COUNT", None), "[6,count,,]"),
    (
        agg("STRING_JOIN", 5, sep=", "),
        "[6,string_join,,[5,,5][6,string_join_sep,,[5,,%27%2C%20%27]]]",
    ),
    (agg("SUM", 5, per=[1], filters=[True]), "[6,sum,,[5,,5][11,,,[5,,True]][12,,,[5,,1]]]"),
    (carrier(1, [True]), "[6,,,[5,,1][11,,,[5,,True]]]"),
    (FunctionCallExpression("Upper", ["abc"]), "[6,Upper,,[5,,%27abc%27]]"),
    (
        FunctionCallExpression("JOIN", [["a", "b"], "-"]),
        "[6,join,,[5,,%27-%27][5,,%27a%27][5,,%27b%27]]",
    ),
    (
        # a tuple of texts to join keeps its order: joining ("b", "a") gives "b-a"
        FunctionCallExpression("join", [("b", "a"), "-"]),
        "[6,join,,[26,,,[5,,%27b%27][5,,%27a%27]][5,,%27-%27]]",
    ),
    (FunctionCallExpression("join", [["a"]]), "[6,join,,[26,,,[5,,%27a%27]]]"),
    (FunctionCallExpression("now", []), "[6,now,,]"),
    (DistinctExpression((1, 2)), "[6,distinct,,[5,,1][5,,2]]"),
    (DistinctExpression(()), "[6,distinct,,]"),
    (agg("COUNT", DistinctExpression((5,))), "[6,count,,[6,distinct,,[5,,5]]]"),
    (
        _CaseChain([carrier(1, [True]), 0]),
        "[6,coalesce,,[6,,,[5,,1][11,,,[5,,True]]][5,,0]]",
    ),
]


@pytest.mark.parametrize("value, text", LITERAL_GOLDENS + WINDOW_GOLDENS + CALL_GOLDENS)
def test_golden_texts_of_literals_windows_and_calls(value, text):
    assert serialize_node(value) == text


def test_scalar_flag_follows_the_aggregates_grouping(monkeypatch):
    plain = agg("SUM", 5)
    grouped = agg("SUM", 5, per=[1])
    monkeypatch.setattr(ast_serializer, "_CURRENT_SCALAR_AGG_IDS", frozenset({id(plain), id(grouped)}))
    assert serialize_node(plain) == "[6,sum,,[5,,5][5,vesk_scalar_agg,true]]"
    assert serialize_node(grouped) == "[6,sum,,[5,,5][12,,,[5,,1]][5,vesk_scalar_agg,true]]"


def test_multi_argument_aggregate_is_refused_unless_leading_arguments_are_references():
    model = new_model()
    person = concept(model, "Person")
    accepted = agg("COUNT", 5)
    accepted._over = [ConceptReference(person, "p1")]
    assert serialize_node(accepted) == "[6,count,,[5,,5]]"
    refused = agg("COUNT", 5)
    refused._over = [3]
    with pytest.raises(ValueError) as error:
        serialize_node(refused)
    lines = str(error.value).split("\n")
    assert lines[0].startswith("COUNT(...) was called with more than one argument")
    assert lines[0].endswith("FILTER which rows COUNT(...) counts.")
    assert lines[1] == ""
    assert lines[3] == '    problem.solve_for(X.picked, type="bin")'
    assert lines[4] == "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"


@pytest.mark.parametrize(
    "value, text",
    [
        (datetime.date(2024, 1, 31), "DATE '2024-01-31'"),
        (datetime.datetime(2024, 1, 31, 10, 0, 5), "TIMESTAMP '2024-01-31 10:00:05'"),
        (
            datetime.datetime(2024, 1, 31, 10, 0, tzinfo=datetime.timezone.utc),
            "TIMESTAMPTZ '2024-01-31 10:00:00+00:00'",
        ),
        (datetime.time(10, 30), "TIME '10:30:00'"),
        (datetime.timedelta(days=1, microseconds=7), "INTERVAL '86400000007 microseconds'"),
        (
            uuid.UUID("12345678-1234-5678-1234-567812345678"),
            "UUID '12345678-1234-5678-1234-567812345678'",
        ),
    ],
)
def test_dates_times_and_uuids_are_typed_quoted_literals(value, text):
    assert serialize_node(value) == "[5,," + escape(text) + "]"


def test_typed_literals_round_trip_through_duckdb():
    import duckdb
    from urllib.parse import unquote

    values = [
        datetime.date(2024, 1, 31),
        datetime.datetime(2024, 1, 31, 10, 0, 5, 250000),
        datetime.time(10, 30),
        datetime.timedelta(days=-1, seconds=5),
        uuid.UUID("12345678-1234-5678-1234-567812345678"),
    ]
    sql = ", ".join(unquote(serialize_node(v)[4:-1]) for v in values)
    assert duckdb.connect().execute("SELECT " + sql).fetchone() == tuple(values)


def test_numpy_scalars_are_written_as_plain_numbers():
    import numpy as np
    assert serialize_node(np.int64(7)) == "[5,,7]"
    assert serialize_node(np.bool_(True)) == "[5,,True]"
    assert serialize_node([np.int64(2), np.int64(1)]) == "[26,,,[5,,1][5,,2]]"


@pytest.mark.parametrize("value", [{"a": 1}, object(), complex(1, 2)])
def test_unsupported_values_are_refused_naming_their_type(value):
    with pytest.raises(TypeError, match=type(value).__name__):
        serialize_node(value)


# ---------------------------------------------------------------------------
# Variables, property references and calls


@pytest.fixture
def world():
    model = new_model()
    person = concept(model, "Person")
    company = concept(model, "Company")
    member(person, "age", Integer)
    member(person, "active", Boolean)
    member(person, "name", String)
    member(person, "employer", target="Company", column_name="employer_id")
    return namespace(model=model, person=person, company=company)


def test_road_of_one_filter(world):
    p = ConceptReference(world.person, "Person_1")
    assert serialize_node(p.age > 30) == "[2,%3E,,[1,age,Person_1][5,,30]]"


def test_concept_variables(world):
    p = ConceptReference(world.person, "p,1")
    assert serialize_node(p) == "[0,p%2C1,Person]"
    assert serialize_node(p.optional()) == "[0,p%2C1,Person[5,optional,true]]"
    assert serialize_node(world.person) == "[0,person,Person]"


def test_property_references(world):
    p1 = ConceptReference(world.person, "p1")
    assert serialize_node(p1.age) == "[1,age,p1]"
    years = PropertyReference(p1, "years", world.person.properties["age"])
    assert serialize_node(years) == "[7,years,[1,age,p1]]"


def test_computed_property_is_written_as_its_bound_definition(world):
    age = world.person.properties["age"]
    twice = member(world.person, "twice", Integer)
    twice.definition = PropertyReference(world.person, "age", age) * 2
    q = ConceptReference(world.person, "q")
    assert serialize_node(q.twice) == "[2,%2A,,[1,age,q][5,,2]]"


def test_join_table_alias_of_a_relationship_property(world):
    works_at = relationship(world.person, "works_at", target="Company", mapped_to=JoinTable("wa", "p", "c"))
    # a member of the relationship itself: its subject is the relationship, not a concept
    since = member(namespace(_concept_name="works_at", model=world.model), "since", Integer)
    p1 = ConceptReference(world.person, "p1")
    c1 = ConceptReference(world.company, "c1")
    c1.relationship_path = PropertyReference(p1, "works_at", works_at)
    text = serialize_node(PropertyReference(c1, "since", since))
    assert text == "[1,since,jt_p1%01works_at%01c1]"
    renamed = PropertyReference(c1, "from_year", since)
    assert serialize_node(renamed) == "[7,from_year,[1,since,jt_p1%01works_at%01c1]]"
    works_at.mapped_to = None
    assert serialize_node(PropertyReference(c1, "since", since)) == "[1,since,c1]"


def test_entity_creation(world):
    c1 = ConceptReference(world.company, "c1")
    creation = EntityCreation(world.person, {"name": "n", "employer": c1, "nick": None})
    assert serialize_node(creation) == (
        "[25,Person,,[7,name,,[5,,%27n%27]][7,employer_id,,[1,id,c1]][7,nick,,]]"
    )
    assert serialize_node(EntityCreation(world.company, {})) == "[25,Company,,]"


def test_property_and_relationship_calls(world):
    order = concept(world.model, "Order")
    customer = concept(world.model, "Customer")
    member(order, "customer", target="Customer")
    o = ConceptReference(order, "Order_1")
    c = ConceptReference(customer, "Customer_1")
    assert serialize_node(PropertyReferenceCall(o.customer, c)) == "[14,customer,Order_1,[5,,Customer_1]]"

    knows = relationship(world.person, "knows", target="Person")
    a = ConceptReference(world.person, "Person_1")
    b = ConceptReference(world.person, "Person_2")
    call = RelationshipCall(knows, [a, b])
    assert serialize_node(call) == "[14,knows,Person_1,[5,,Person_2]]"
    assert serialize_node(call.optional()) == "[14,knows,Person_1,[5,,Person_2][5,optional,true]]"

    p = ConceptReference(world.person, "p")
    assert serialize_node(PropertyReferenceCall(p.age, None)) == "[2,%3D,,[1,age,p][5,,null]]"
    assert serialize_node(PropertyReferenceCall(p.age, 5)) == "[2,%3D,,[1,age,p][5,,5]]"

    score = relationship(world.person, "score", roles=["year"])
    s = ConceptReference(world.person, "s")
    assert serialize_node(RelationshipCall(score, [s, 2024, 4.5])) == (
        "[2,%3D,,[1,score,s[5,,2024]][5,,4.5]]"
    )
    assert serialize_node(RelationshipCall(score, [s, 4.5])) == "[2,%3D,,[1,score,s][5,,4.5]]"
    flag = relationship(world.person, "is_active")
    assert serialize_node(RelationshipCall(flag, [s])) == "[2,%3D,,[1,is_active,s][5,,True]]"


def test_weighted_calls_write_target_value_then_indexes(world):
    a1 = ConceptReference(world.person, "a1")
    b1 = ConceptReference(world.person, "b1")
    weighs = relationship(world.person, "weighs", target="Person", value_type=Integer)
    assert serialize_node(RelationshipCall(weighs, [a1, b1, "d", 9])) == (
        "[27,weighs,a1,[5,,b1][5,,9][5,,%27d%27]]"
    )
    assert serialize_node(RelationshipCall(weighs, [a1, b1, 9])) == "[27,weighs,a1,[5,,b1][5,,9]]"
    prop = member(world.person, "weighs", Integer, target="Person")
    ref = PropertyReference(a1, "weighs", prop)
    assert serialize_node(PropertyReferenceCall(ref, (b1, 9, "d"))) == (
        "[27,weighs,a1,[5,,b1][5,,9][5,,%27d%27]]"
    )
    # A one-element tuple is no weighted call.
    assert serialize_node(PropertyReferenceCall(ref, (b1,))).startswith("[14,weighs,a1,")


def test_operators_negation_presence_and_alias(world):
    p = ConceptReference(world.person, "p")
    a = "[1,age,p]"
    flag = "[1,active,p]"
    assert serialize_node(p.age + 1) == "[2,%2B,,[1,age,p][5,,1]]"
    assert serialize_node(p.age.isin([2, 1])) == "[2,in,," + a + "[26,,,[5,,1][5,,2]]]"
    assert serialize_node((p.age > 1) & (p.age < 9)) == (
        "[3,%26,,[2,%3E,," + a + "[5,,1]][2,%3C,," + a + "[5,,9]]]"
    )
    assert serialize_node((p.age > 1) | (p.age < 9)).startswith("[4,%7C,,[2,%3E,,")
    assert serialize_node(NegatedExpression(p.age == 5)) == (
        "[4,%7C,,[2,%21%3D,," + a + "[5,,5]][6,NOT,,[8,IS NOT NULL,," + a + "]]]"
    )
    assert serialize_node(NegatedExpression(p.age == 5, strict_sql=True)) == (
        "[6,NOT,,[2,%3D,," + a + "[5,,5]]]"
    )
    assert serialize_node(NegatedExpression(p.age > 5)) == "[6,NOT,,[2,%3E,," + a + "[5,,5]]]"
    assert serialize_node(NegatedExpression(p.age)) == "[6,NOT,,[8,IS NOT NULL,," + a + "]]"
    assert serialize_node(NegatedExpression(p.active)) == "[6,NOT,," + flag + "]"
    assert serialize_node(NegatedExpression(PropertyReferenceCall(p.age, 5))) == (
        serialize_node(NegatedExpression(p.age == 5))
    )
    assert serialize_node(PresenceExpression(None)) == "[8,IS NOT NULL,,]"
    assert serialize_node(AliasedExpression(p.age, "total amount")) == (
        "[7,total%20amount,," + a + "]"
    )
    exists = ExistsExpression(AggregateExpression("COUNT", p), negate=False)
    assert serialize_node(exists) == "[2,%21%3D,,[6,count,,[0,p,Person]][5,,0]]"


def test_negated_value_call_without_argument_is_a_presence_test(world):
    p = ConceptReference(world.person, "p")
    assert serialize_node(NegatedExpression(PropertyReferenceCall(p.age, None))) == (
        "[8,IS NOT NULL,,[1,age,p]]"
    )


def test_problem_variable_values(world):
    node = make_problem_values(world.person, ConceptReference(world.company, "v"), 0)
    assert serialize_node(node) == "[2,vesk_values,,[0,person,Person][0,v,Company][5,,0]]"


def test_leaves_data_inputs_and_nested_query_columns(world):
    assert serialize_node(PrimitiveReference(Integer, "val_ref_0a1b2c3d")) == "[0,val_ref_0a1b2c3d,Primitive]"
    frame = DataFrameWrapper("df_3")
    assert serialize_node(frame) == "[0,df_3,df_3]"
    assert serialize_node(DataColumnReference(frame, "unit price")) == "[1,unit%20price,df_3]"
    table = namespace(name="main.orders", alias="orders")
    assert serialize_node(DataColumnReference(table, "amount")) == "[1,amount,main.orders]"
    walk = PathTraversal(concept(world.model, "w_tbl"), "w", namespace(args=()))
    assert serialize_node(PathTraversalNodeAt(walk, 2)) == "[1,node_id,w]"
    assert serialize_node(PathRelationshipFieldsFieldIndex(walk)) == "[1,fidx,w]"

    first = Query(world.model).select(PrimitiveReference(Integer, "total"), 5)
    union = UnionQuery([first, Query(world.model).select(PrimitiveReference(Integer, "total"), 6)], "UNION ALL")
    union.alias = "union all_1"  # an alias that needs escaping
    assert serialize_node(UnionColumnReference(union, 0)) == "[1,total," + escape(union.alias) + "]"
    assert serialize_node(UnionColumnReference(union, 1)) == "[1,col_1," + escape(union.alias) + "]"
    assert "%20" in escape(union.alias)
    assert serialize_node(QueryColumnReference(first, 1)) == "[1,col_1," + first.alias + "]"


def test_relationship_standing_as_a_value(world):
    rel = relationship(world.person, "knows", target="Person")
    assert serialize_node(rel) == "[5,,knows]"
    rel.concept_ref = ConceptReference(world.person, "p")
    assert serialize_node(rel) == "[1,knows,p]"


def test_path_walk_options_node(world):
    item = concept(world.model, "Item")
    connected = relationship(item, "connected_to", target="Item")
    repeat = namespace(relation=connected, min_hops=1, max_hops=3)
    pattern = namespace(args=(ConceptReference(item, "Item_1"), repeat, ConceptReference(item, "Item_2")))
    walk = PathTraversal(concept(world.model, "path_var_q0_tbl"), "path_var_q0", pattern)
    assert serialize_node(walk) == (
        "[0,path_var_q0,path_var_q0_tbl[16,connected_to,1,[5,,3][5,,Item][5,,Item]"
        "[5,,Item_1][5,,Item_2]]]"
    )


def test_path_walk_options_escape_user_names(world):
    # Declarations refuse such a concept name; the serializer still escapes whatever reaches it.
    odd = concept(world.model, "AB", table_name="a]b")
    rel = relationship(odd, "linked to", target="AB")
    odd.__dict__["_concept_name"] = "A]B"
    world.model._concepts["A]B"] = odd
    rel.source_concept_name = rel.target_concept_name = "A]B"
    walk = PathTraversal(
        concept(world.model, "w_tbl"), "w",
        namespace(args=(namespace(relation=rel, min_hops=1, max_hops=2),)),
    )
    text = serialize_node(walk)
    assert text == (
        "[0,w,w_tbl[16,linked%20to,1,[5,,2][5,,A%5DB][5,,A%5DB][5,,a%5Db][5,,a%5Db]]]"
    )
    assert odd.table_name == "a]b"


def test_rpq_marker(world):
    pattern = namespace(
        to_regex_string=lambda: "`follows`",
        collect_relationship_specs=lambda: [("follows", "Person", "follows")],
    )
    query = namespace(
        pattern=pattern, end=None, start_concept_name=None, start_values=["a"], start_where=None,
        model=world.model, selector_name="ANY_SHORTEST", k=0, restrictor="WALK",
    )
    node = RpqPathResult(concept(world.model, "rpq_var_q0_tbl"), "rpq_var_q0", query)
    assert serialize_node(node) == (
        "[0,rpq_var_q0,rpq_var_q0_tbl[16,__vesk_rpq__,%60follows%60,[5,,ANY_SHORTEST][5,,0]"
        "[5,,WALK][16,,][16,,][5,,][5,,a][16,follows,Person,[5,,follows]]]]"
    )
    query.start_values = [7, "a b", True, "x,y"]
    query.pattern = namespace(to_regex_string=lambda: "", collect_relationship_specs=lambda: [])
    assert serialize_node(node).endswith("[5,,][5,,7][5,,a%20b][5,,True][5,,x%2Cy]]]")
    query.pattern = namespace(
        to_regex_string=lambda: "", collect_relationship_specs=lambda: [("a", "b")]
    )
    with pytest.raises(ValueError):
        serialize_node(node)


def test_nested_query_is_written_whole(world):
    p = ConceptReference(world.person, "p")
    inner = Query(world.model).select(p.age)
    text = serialize_node(Expression(p.age, "in", inner))
    assert text == (
        "[2,in,,[1,age,p][9,,,[10,,,[1,age,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]]"
    )


def test_two_thousand_chained_conditions_serialize(world):
    p = ConceptReference(world.person, "p")
    chain = p.age > 0
    for i in range(1, 2000):
        chain = chain & (p.age > i)
    text = serialize_node(chain)
    assert text.count("[3,%26,,") == 1999
    assert text == serialize_node(chain)


def test_path_walk_variants(world):
    stop = concept(world.model, "Stop")
    rel = relationship(stop, "next", target="Stop")
    one_arg = namespace(args=(namespace(relation=rel, min_hops=2, max_hops=2),))
    walk = PathTraversal(concept(world.model, "w_tbl"), "w", one_arg)
    assert serialize_node(walk) == (
        "[0,w,w_tbl[16,next,2,[5,,2][5,,Stop][5,,Stop][5,,stop][5,,stop]]]"
    )
    world.model._concepts.pop("Stop")
    assert serialize_node(walk.optional()) == (
        "[0,w,w_tbl[16,next,2,[5,,2][5,,Stop][5,,Stop][5,,Stop][5,,Stop]][5,optional,true]]"
    )
    assert stop.table_name == "stop"
    with pytest.raises(AttributeError):
        serialize_node(PathTraversal(stop, "x", namespace(args=(1, 2))))


def test_rank_without_func_and_derived_union(world):
    rank = RankExpression([7], "rank")
    del rank.func
    assert serialize_node(rank) == "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[5,,7]]]]"
    member = Query(world.model).select(world.person)
    derived = type("Intersection", (UnionQuery,), {})([member], "INTERSECT")
    assert serialize_node(derived).startswith("[17,,INTERSECT,[9,,,")


def test_member_read_alias_does_not_mint_traversal_variables(world):
    from morvik_duckdb.dsl.node_utils import get_alias

    p = ConceptReference(world.person, "p")
    before = world.model.ref_counter
    assert get_alias(p.employer) == "p.employer"
    assert world.model.ref_counter == before
