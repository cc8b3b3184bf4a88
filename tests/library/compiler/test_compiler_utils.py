"""Aliases, identity columns, shape tests, definition binding, edge fields,
free variables and projection column names."""

import pytest

from compiler_fakes import (
    DataColumnReference,
    DataFrameWrapper,
    JoinTable,
    PrimitiveReference,
    Query,
    RankExpression,
    TopExpression,
    UnionColumnReference,
    UnionQuery,
    ValueWindowExpression,
    _CaseChain,
    concept,
    desc,
    member,
    namespace,
    new_model,
    relationship,
)
from morvik_duckdb.compiler.path_rewrite import resolve_edge_fields
from morvik_duckdb.dsl.node_utils import (
    AliasWrapper,
    bind_definition,
    extract_variables,
    get_alias,
    get_canonical_str,
    get_pk_column,
    get_projection_columns,
    get_table_name_with_alias,
    is_aggregate_or_window_shaped,
    is_constant_val,
)
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
)
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import Integer, String


@pytest.fixture
def world():
    model = new_model()
    person = concept(model, "Person")
    company = concept(model, "Company", identify_by={"code": "String"})
    member(company, "code", String, column_name="company_code")
    member(person, "name", String)
    member(person, "age", Integer)
    member(person, "employer", target="Company", column_name="employer_id")
    return namespace(model=model, person=person, company=company)


def carrier(arg):
    node = AggregateExpression.__new__(AggregateExpression)
    node.func, node.arg, node._per, node._filters = "", arg, [], []
    return node


# ---------------------------------------------------------------------------
# Aliases and identity columns


def test_aliases_and_from_texts(world):
    p = ConceptReference(world.person, "of_var")
    assert get_alias(p) == "of_var"
    assert get_alias(world.person) == "person"
    assert get_alias(None) == "None" and get_alias("x") == "x"
    assert get_alias(PrimitiveReference(Integer, "v")) == "v"
    assert get_alias(DataFrameWrapper("df_1")) == "df_1"
    derived = type("Renamed", (PrimitiveReference,), {})(Integer, "w")
    assert get_alias(derived) == str(derived)
    assert get_table_name_with_alias(p) == "person AS of_var"
    assert get_table_name_with_alias(world.person) == "person"
    wrapper = AliasWrapper("bridge", "b1")
    assert repr(wrapper) == get_table_name_with_alias(wrapper) == "bridge AS b1"
    assert wrapper == AliasWrapper("bridge", "b1") and hash(wrapper) == hash(AliasWrapper("bridge", "b1"))
    assert wrapper != ("bridge", "b1")


@pytest.mark.parametrize(
    "identity, code_column, expected",
    [
        ({}, None, "id"),
        ({"code": "String"}, "company_code", "company_code"),
        ({"code": "String"}, None, "code"),
        ({"other": "String"}, "company_code", "other"),
        ({"code": "String", "region": "String"}, "company_code", "id"),
        ({"code": "String", "id": "Integer"}, "company_code", "company_code"),
    ],
)
def test_identity_column(world, identity, code_column, expected):
    company = world.company
    company.__dict__["identify_by"] = identity
    company.properties["code"].column_name = code_column
    assert get_pk_column(company) == expected
    assert get_pk_column(ConceptReference(company, "c")) == expected


def test_identity_column_of_member_reads(world):
    p = ConceptReference(world.person, "p")
    assert get_pk_column(p.employer) == "company_code"
    assert get_pk_column(p.age) == "id"
    world.model._concepts.pop("Company")
    with pytest.raises(ValueError, match="Company"):
        get_pk_column(p.employer)


# ---------------------------------------------------------------------------
# Shape tests and keys


@pytest.mark.parametrize(
    "build, shaped",
    [
        (lambda p: RankExpression([p.age], "rank"), True),
        (lambda p: TopExpression(3, [p.age]), True),
        (lambda p: AggregateExpression("count", p.age), True),
        (lambda p: carrier(p.age), False),
        (lambda p: carrier(5), False),
        (lambda p: carrier(AggregateExpression("COUNT", p)), True),
        (lambda p: carrier(carrier(RankExpression([], "rank"))), True),
        (lambda p: carrier(None), False),
        (lambda p: AggregateExpression("COUNT", p) + 1, False),
        (lambda p: None, False),
    ],
)
def test_aggregate_or_window_shape(world, build, shaped):
    assert is_aggregate_or_window_shaped(build(ConceptReference(world.person, "p"))) is shaped


def test_canonical_keys_and_constants(world):
    p1 = ConceptReference(world.person, "p1")
    assert get_canonical_str(p1.age > 30) == "(p1.age > 30)" == get_canonical_str(p1.age > 30)
    assert get_canonical_str(p1.age > "30") == "(p1.age > '30')"
    assert get_canonical_str(world.person.age) == "person.age"
    deep = p1.age > 0
    for i in range(3000):
        deep = deep & (p1.age > i)
    assert get_canonical_str(deep).count("&") == 3000
    assert [is_constant_val(v) for v in (0, 1.5, "", False, None)] == [True] * 4 + [False]


# ---------------------------------------------------------------------------
# Definition binding


def test_definition_binding(world):
    person = world.person
    p = ConceptReference(person, "p")
    age = person.age
    bound = bind_definition(age, p)
    assert bound is not age and bound.concept_ref is p and age.concept_ref is person
    doubled = bind_definition(age * 2, p)
    assert doubled.op == "*" and doubled.right == 2 and doubled.left.concept_ref is p
    assert bind_definition(5, p) == 5
    title = PropertyReference(person.employer, "title", member(world.company, "title"))
    chained = bind_definition(title, p)
    assert chained.name == "title" and chained.concept_ref.concept_ref is p
    subtype = concept(world.model, "Employee")
    assert bind_definition(age, ConceptReference(subtype, "e")) is age
    r = ConceptReference(person, "r")
    assert bind_definition(r.age, ConceptReference(person, "q")).concept_ref.alias == "q"
    assert bind_definition(r.age, person).concept_ref is person
    call = FunctionCallExpression("abs", [age])
    assert bind_definition(call, p) is call


# ---------------------------------------------------------------------------
# Edge fields


def test_edge_fields(world):
    knows = relationship(world.person, "knows", target="Person")
    assert resolve_edge_fields(knows, world.model) == ("rel_person_knows_person", "source_id", "target_id")
    works = relationship(world.person, "worksAt", target="Company")
    assert resolve_edge_fields(works, world.model)[0] == "rel_person_worksAt_company"
    flag = relationship(world.person, "vip")
    assert resolve_edge_fields(flag, world.model) == ("rel_person_vip", "source_id", None)

    own = JoinTable("emp_bridge", "e", "m")
    mapped = relationship(world.person, "manages", target="Person", mapped_to=JoinTable("b", "s", "t"))
    mapped._concept_bridges = {"Employee": own}  # the bridge a subtype's declaration records
    assert resolve_edge_fields(mapped, world.model) == ("b", "s", "t")
    assert resolve_edge_fields(mapped, world.model, "Employee") == ("emp_bridge", "e", "m")
    assert resolve_edge_fields(mapped, world.model, "") == ("b", "s", "t")
    ref = PropertyReference(world.person, "manages", mapped)
    assert resolve_edge_fields(ref, world.model, "Employee") == ("emp_bridge", "e", "m")

    employer = world.person.properties["employer"]
    assert resolve_edge_fields(employer, world.model) == ("person", "employer_id", "company_code")
    with pytest.raises(ValueError, match="age"):
        resolve_edge_fields(world.person.properties["age"], world.model)
    for bad, name in (("x", "str"), (3, "int"), (world.person, "Concept")):
        with pytest.raises(ValueError, match="^Unsupported relation type for path traversal: " + name + "$"):
            resolve_edge_fields(bad, world.model)


# ---------------------------------------------------------------------------
# Free variables


def variables(expr, start=()):
    found = set(start)
    extract_variables(expr, found)
    return found


def ids(items):
    return {id(x) for x in items}


def test_free_variables_of_leaves_and_operands(world):
    person = world.person
    p = ConceptReference(person, "p")
    for leaf in (None, 3, "s", Parameter("x"), PrimitiveReference(Integer, "v")):
        assert variables(leaf) == set()
    keep = object()
    assert ids(variables(p.age > 1, [keep])) == {id(keep), id(p)}
    assert variables(p.age.isin([p, 1])) == {p}
    nav = ConceptReference(world.company, "nav")
    nav.relationship_path = p.employer
    assert ids(variables(nav)) == {id(p), id(nav)}


def test_free_variables_of_computed_properties(world):
    person, company = world.person, world.company
    twice = member(person, "twice", Integer)
    twice.definition = person.age * 2
    constant = member(person, "const", Integer)
    constant.definition = Expression(1, "+", 1)
    size = member(company, "size", Integer)
    size.definition = company.code
    p = ConceptReference(person, "p")
    c = ConceptReference(company, "c")
    assert ids(variables(p.twice)) == {id(p)}
    assert variables(p.const) == set()
    assert ids(variables(p.twice + c.size)) == {id(p), id(c)}


def test_free_variables_of_other_node_kinds(world):
    p = ConceptReference(world.person, "p")
    frame = DataFrameWrapper("df")
    pair = Expression(DataColumnReference(frame, "a"), "+", DataColumnReference(frame, "b"))
    assert ids(variables(pair)) == {id(frame)}
    union = UnionQuery([Query(world.model)])
    assert ids(variables(UnionColumnReference(union, 0))) == {id(union)}
    registered = concept(world.model, union.alias)
    assert ids(variables(UnionColumnReference(union, 0))) == {id(registered)}
    assert ids(variables(FunctionCallExpression("f", [[p.age], (p,)]))) == {id(p)}
    assert variables(FunctionCallExpression("f", [(p,)])) == set()
    assert ids(variables(RankExpression([desc(p.age)], "rank"))) == {id(p)}
    assert ids(variables(ValueWindowExpression("first_value", 1, [desc(p.age)]))) == {id(p)}
    assert ids(variables(ValueWindowExpression("first_value", 1, [p.age]))) == {id(p)}
    assert ids(variables(_CaseChain([AggregateExpression("COUNT", p)]))) == {id(p)}
    from compiler_fakes import QueryColumnReference

    assert variables(QueryColumnReference(Query(world.model), 0)) == set()
    assert variables(Query(world.model)) == set()


def test_free_variables_end_on_cycles_and_deep_chains(world):
    p = ConceptReference(world.person, "p")
    loop = Expression(p, "+", None)
    loop.right = loop
    assert ids(variables(loop)) == {id(p)}
    chain = p.age > 0
    for i in range(3000):
        chain = chain & (p.age > i)
    assert ids(variables(chain)) == {id(p)}


# ---------------------------------------------------------------------------
# Projection column names


def test_projection_columns(world):
    person = world.person
    p, q = ConceptReference(person, "p"), ConceptReference(person, "q")
    query = Query(world.model)
    assert get_projection_columns(query) == []
    query.projections = [p]
    assert get_projection_columns(query) == ["name", "age"]
    query.projections = [p.age, q.age]
    assert get_projection_columns(query) == ["p_age", "q_age"]
    query.projections = [p.age, AliasedExpression(p.name, "age")]
    assert get_projection_columns(query) == ["p_age", "age"]
    query.projections = [p, q.name]
    assert get_projection_columns(query) == ["name", "age", "q_name"]
    query.projections = [p.age, p.age]
    assert get_projection_columns(query) == ["p_age", "p_age"]
    query.projections = [
        AggregateExpression("COUNT", p),
        AggregateExpression("SUM", p.age),
        AliasedExpression(AggregateExpression("SUM", p.age), "total"),
        PrimitiveReference(Integer, "v"),
        RankExpression([p.age], "rank"),
    ]
    assert get_projection_columns(query) == ["val", "val", "total", "val", "val"]
