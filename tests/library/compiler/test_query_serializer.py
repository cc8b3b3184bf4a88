"""QUERY and UNION_QUERY nodes: the road of a query and its structural checks."""

import threading

import pytest

from compiler_fakes import (
    DataColumnReference,
    DataFrameWrapper,
    PathTraversal,
    Query,
    TopExpression,
    UnionQuery,
    WindowAggExpression,
    _CaseChain,
    asc,
    concept,
    make_problem_values,
    member,
    namespace,
    new_model,
    relationship,
)
from morvik_duckdb.compiler import ast_serializer, ast_serializer_query
from morvik_duckdb.compiler.ast_serializer import current_scalar_agg_ids, serialize_node
from morvik_duckdb.compiler.ast_serializer_query import (
    _apply_presence_semantics,
    _OrderedVarSet,
    expressions_equal,
    serialize_query,
)
from morvik_duckdb.dsl.aggregate_expression import AggregateExpression
from morvik_duckdb.dsl.concept_helpers import ConceptReference, EntityCreation
from morvik_duckdb.dsl.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    RelationshipCall,
)
from morvik_duckdb.dsl.parameter import Parameter
from morvik_duckdb.dsl.types import Boolean, Integer, String

EMPTY_TAIL = "[15,,,]]"
SCALAR = "[5,vesk_scalar_agg,true]"


def count(arg=None):
    return AggregateExpression("COUNT", arg)


def total(arg):
    return AggregateExpression("SUM", arg)


@pytest.fixture
def shop():
    model = new_model()
    names = ("Person", "Company", "Order", "Customer", "Payment", "Region")
    concepts = {name: concept(model, name) for name in names}
    for name, c in concepts.items():
        member(c, "id", Integer)
        member(c, "name", String)
    person = concepts["Person"]
    member(person, "age", Integer)
    member(person, "active", Boolean)
    member(person, "employer", target="Company", column_name="employer_id")
    order = concepts["Order"]
    member(order, "status", String)
    member(order, "customer", target="Customer")
    member(concepts["Payment"], "amount", Integer)
    aliases = {"Person": "p1", "Company": "co1", "Order": "o1", "Customer": "c1",
               "Payment": "pay1", "Region": "r1"}
    refs = {name: ConceptReference(c, aliases[name]) for name, c in concepts.items()}
    return namespace(model=model, concepts=concepts, refs=refs, **{k.lower(): v for k, v in refs.items()})


def query(model, projections=(), filters=(), **fields):
    q = Query(model)
    q.projections.extend(projections)
    q.filters.extend(filters)
    for key, value in fields.items():
        setattr(q, key, value)
    return q


# ---------------------------------------------------------------------------
# The QUERY node


def test_minimal_query_node(shop):
    text = serialize_query(query(shop.model, [shop.person.age]))
    assert text == "[9,,,[10,,,[1,age,p1]][11,,,][12,,,][13,,,[0,p1,Person]][15,,,]]"


def test_rollup_ctes_and_filters(shop):
    q = query(
        shop.model, [shop.person.age], [shop.person.age > 3],
        grouping=[shop.person.age], _is_rollup=True,
        _graph_ctes={"c one": "SELECT a, b FROM t/x", "c2": "SELECT [1]"},
    )
    assert serialize_query(q) == (
        "[9,,,[10,,,[1,age,p1]][11,,,[2,%3E,,[1,age,p1][5,,3]]][12,rollup,,[1,age,p1]]"
        "[13,,,[0,p1,Person]][15,,,[5,c%20one,SELECT%20a%2C%20b%20FROM%20t/x]"
        "[5,c2,SELECT%20%5B1%5D]]]"
    )
    q.grouping = []
    assert "[12,rollup,,]" in serialize_query(q)


@pytest.mark.parametrize(
    "top, options",
    [
        (lambda p: TopExpression(10, [p.age]), "[16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,,[1,age,p1]]]"),
        (lambda p: TopExpression(10, [asc(p.age)]), "[16,,,[5,limit,10][5,limit_kind,top][6,sort_key_ASC,,[1,age,p1]]]"),
        (
            lambda p: TopExpression(Parameter("k"), [p.age], "bottom"),
            "[16,,,[5,limit,'__VESK_PARAM_k__'][5,limit_kind,bottom][6,sort_key_DESC,,[1,age,p1]]]",
        ),
        (lambda p: TopExpression(None, [asc(p.age)]), "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[1,age,p1]]]"),
        (lambda p: TopExpression(3, [p.age]).per(p.name), ""),
    ],
)
def test_query_options_of_an_ungrouped_top(shop, top, options):
    node = top(shop.person)
    text = serialize_query(query(shop.model, [shop.person.age], [node]))
    assert text.endswith(EMPTY_TAIL[:-1] + options + "]")
    if options:
        assert "[11,,,[2,=,,[5,,1][5,,1]]]" in text


def test_only_the_first_top_level_top_is_read(shop):
    p = shop.person
    q = query(shop.model, [p.age], [TopExpression(1, [p.age]), TopExpression(2, [p.name])])
    assert serialize_query(q).count("[5,limit,") == 1
    assert "[5,limit,1]" in serialize_query(q)


def test_grouped_top_with_parameter_limit_carries_the_placeholder(shop):
    p = shop.person
    node = TopExpression(Parameter("k"), [p.age]).per(p.name)
    assert serialize_node(node).startswith("[6,top,'__VESK_PARAM_k__',[12,,,[1,name,p1]]")


def test_same_query_twice_and_structural_twins_give_identical_text(shop):
    def build():
        c = shop.concepts
        p = ConceptReference(c["Person"], "x")
        o = ConceptReference(c["Order"], "y")
        return query(
            shop.model, [p.name, count(o).per(p)], [Expression(o.customer, "=", p), p.age > 1]
        )

    first = build()
    assert serialize_query(first) == serialize_query(first) == serialize_query(build())


def test_query_lists_and_nodes_are_untouched(shop):
    creation = EntityCreation(shop.concepts["Person"], {"id": 5})
    bare = shop.person.age
    q = query(shop.model, [shop.person.name], [creation, bare], _allow_cross_join=True)
    projections = list(q.projections)
    serialize_query(q)
    assert len(q.filters) == 2 and q.filters[0] is creation and q.filters[1] is bare
    assert q.projections[0] is projections[0]


def test_entity_creation_filter_compares_the_first_identity_field(shop):
    creation = EntityCreation(shop.concepts["Person"], {"id": 5})
    text = serialize_query(query(shop.model, [], [creation]))
    assert "[11,,,[2,%3D%3D,,[1,id,Person][5,,5]]]" in text
    assert "[13,,,[0,Person,Person]]" in text
    region = shop.concepts["Region"]
    region.__dict__["identify_by"] = {"name": "String", "id": "Integer"}
    text = serialize_query(query(shop.model, [], [EntityCreation(region, {"id": 1, "name": "n"})]))
    assert "[2,%3D%3D,,[1,name,Region][5,,%27n%27]]" in text


@pytest.fixture
def staff():
    """A real model: people in two regions (declared partitions), `boss` functional and the inverse of `manages`."""
    from morvik_duckdb import Model

    m = Model()
    person = m.Concept(
        "Person", identify_by={"pid": Integer}, partition_by="region", partitions={"eu": "EU", "us": "US"})
    m.Property("{Concept:Person} has {Primitive:String:region}")
    m.Property("{Concept:Person} has {Concept:Person:boss}", inverse="manages")
    m.Relationship("{Concept:Person} manages {Concept:Person:manages}", inverse="boss")
    yield m, person
    m.close()


@pytest.mark.parametrize("case", ["partition stated", "walk back dropped", "both, partition first"])
def test_the_logical_optimizer_shapes_the_wire_text(staff, case):
    m, person = staff
    x, y, z = person.ref(), person.ref(), person.ref()
    if case == "partition stated":
        q = m.where(x.region != "US").select(x.pid)
        expected = ["[2,%3D,,[1,region,{x}][5,,%27EU%27]]"]
        absent = []
    elif case == "walk back dropped":
        q = m.where(x.manages(y), y.boss(z)).select(x.pid, z.pid)
        expected = ["[14,manages,{x},[5,,{y}]]", "[7,{z}_pid,,[1,pid,{x}]]"]
        absent = ["[14,boss,"]
    else:
        # The partition's condition is stated about z, then z becomes x.
        q = m.where(x.manages(y), y.boss(z), z.region != "US").select(x.pid, z.pid)
        expected = ["[2,%3D,,[1,region,{x}][5,,%27EU%27]]", "[2,%21%3D,,[1,region,{x}][5,,%27US%27]]"]
        absent = ["[14,boss,", "[1,region,{z}]"]
    filters_before = list(q.filters)
    text = serialize_query(q)
    names = {"x": str(x.alias), "y": str(y.alias), "z": str(z.alias)}
    for part in expected:
        assert part.format(**names) in text, (part, text)
    for part in absent:
        assert part.format(**names) not in text, (part, text)
    assert q.filters == filters_before  # the query itself is left as it was


# ---------------------------------------------------------------------------
# The scalar-aggregate scope


def test_scope_is_restored_after_success_and_failure(shop, monkeypatch):
    before = current_scalar_agg_ids()
    serialize_query(query(shop.model, [count(shop.order).per(shop.customer)]))
    assert current_scalar_agg_ids() is before
    broken = query(shop.model, [count(shop.order).per(shop.customer), object()], _allow_cross_join=True)
    with pytest.raises(TypeError):
        serialize_query(broken)
    assert current_scalar_agg_ids() is before


def test_nested_query_uses_its_own_scalar_set(shop):
    o, c = shop.order, shop.customer
    inner_count = count(o).per(c)
    inner = query(shop.model, [inner_count])
    outer_count = count(o).per(c)
    outer = query(shop.model, [Expression(outer_count, "in", inner), outer_count])
    text = serialize_query(outer)
    assert text.count(SCALAR) == 3
    assert current_scalar_agg_ids() == frozenset()


def test_scopes_of_concurrent_threads_are_apart(shop):
    plain = AggregateExpression("SUM", 5)
    seen = {}
    entered = threading.Event()
    release = threading.Event()

    def other_thread():
        token = ast_serializer.enter_scalar_scope({id(plain)})
        entered.set()
        release.wait(5)
        seen["other"] = serialize_node(plain)
        ast_serializer.leave_scalar_scope(token)

    worker = threading.Thread(target=other_thread)
    worker.start()
    entered.wait(5)
    seen["main"] = serialize_node(plain)
    release.set()
    worker.join()
    assert seen == {"main": "[6,sum,,[5,,5]]", "other": "[6,sum,,[5,,5]" + SCALAR + "]"}


# ---------------------------------------------------------------------------
# Aggregate scoping


def test_grouping_comes_from_per_keys_and_marks_scalars(shop):
    o, c = shop.order, shop.customer
    text = serialize_query(query(shop.model, [count(o).per(c)]))
    assert "[10,,,[6,count,,[0,o1,Order][12,,,[0,c1,Customer]]" + SCALAR + "]]" in text
    assert "[12,,,[0,c1,Customer]]" in text

    text = serialize_query(query(shop.model, [count(c).per(c)]))
    assert SCALAR not in text

    key = shop.customer
    text = serialize_query(query(shop.model, [count(o).per(key), total(o.id).per(key)]))
    assert "[12,,,[0,c1,Customer]][13," in text


def test_rollup_with_a_lifted_per_key_is_refused(shop):
    q = query(shop.model, [count(shop.order).per(shop.customer)], _is_rollup=True)
    with pytest.raises(ValueError) as error:
        serialize_query(q)
    assert str(error.value) == (
        "vesk: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the "
        "same query -- drop .per(...) and let rollup(...) supply the whole query's GROUP BY "
        "dimensions."
    )


def test_worked_example_of_a_private_aggregate(shop):
    c, o, pay, region = shop.customer, shop.order, shop.payment, shop.region
    counted = count(o).where(o.status == "open", Expression(o.customer, "=", c)).per(c)
    summed = total(pay.amount).per(region)
    text = serialize_query(query(shop.model, [c.name, counted, summed], _allow_cross_join=True))
    end = text.index("[13,")
    group_by = text[text.rindex("[12,", 0, end) : end]
    assert group_by == "[12,,,[0,r1,Region]]"
    assert text.count(SCALAR) == 2


def test_aggregates_inside_windows_and_case_chains(shop):
    o, c = shop.order, shop.customer
    windowed = WindowAggExpression("sum", count(o).per(c))
    text = serialize_query(query(shop.model, [c.name, windowed], _allow_cross_join=True))
    assert "][12,,,][13," in text and SCALAR not in text

    chained = _CaseChain([AggregateExpression("COUNT", o).per(c), 0])
    text = serialize_query(query(shop.model, [chained]))
    assert "][12,,,[0,c1,Customer]][13," in text


@pytest.mark.parametrize(
    "make, equal",
    [
        (lambda s: (1, 1.0), False),
        (lambda s: (True, 1), False),
        (lambda s: (ConceptReference(s.concepts["Person"], "a"), ConceptReference(s.concepts["Person"], "a")), True),
        (lambda s: (s.person.age, ConceptReference(s.concepts["Person"], "p1").age), True),
        (lambda s: (s.person.age, s.person.name), False),
        (lambda s: ([1, 2], [1]), False),
        (lambda s: (total(s.person.age), AggregateExpression("AVG", s.person.age)), True),
        (lambda s: (s.person.age > 1, s.person.age < 1), True),
    ],
)
def test_expressions_equal(shop, make, equal):
    a, b = make(shop)
    assert expressions_equal(a, b) is equal


# ---------------------------------------------------------------------------
# Referenced concepts and FROM order


def test_from_order_follows_first_reference(shop):
    p, o = shop.person, shop.order
    twin = ConceptReference(shop.concepts["Person"], "p2")
    q = query(shop.model, [p.name, twin.name, o.status], [Expression(twin.age, "=", p.age), o.customer == p])
    text = serialize_query(q)
    assert text[text.index("[13,"):] == (
        "[13,,,[0,p2,Person][0,p1,Person][0,o1,Order]][15,,,]]"
    )


def test_lookup_equalities_come_after_filters_and_place_the_reference(shop):
    a = shop.person
    order = shop.concepts["Order"].to_identity(id=5, status="x")
    q = query(shop.model, [a.name, order.status], _allow_cross_join=True)
    text = serialize_query(q)
    alias = str(order.alias)
    assert "[11,,,[2,%3D,,[1,id," + alias + "][5,,5]][2,%3D,,[1,status," + alias + "][5,,%27x%27]]]" in text
    assert "[13,,,[0," + alias + ",Order][0,p1,Person]]" in text


def test_walk_endpoints_join_the_from_list(shop):
    start = ConceptReference(shop.concepts["Person"], "s")
    end = ConceptReference(shop.concepts["Person"], "e")
    rel = relationship(shop.concepts["Person"], "knows", target="Person")
    walk = PathTraversal(
        concept(shop.model, "w_tbl"), "w",
        namespace(args=(start, namespace(relation=rel, min_hops=1, max_hops=2), end)),
    )
    text = serialize_query(query(shop.model, [walk]))
    from_list = text[text.index("[13,"):text.index("[15,")]
    assert from_list.index("[0,s,Person]") < from_list.index("[0,e,Person]")
    assert from_list.startswith("[13,,,[0,w,w_tbl")


@pytest.mark.parametrize(
    "build, refused",
    [
        (lambda s: query(s.model, [count()]), True),
        (lambda s: query(s.model, [count(s.person)]), False),
        (lambda s: query(s.model, [count()], [s.person.age > 1]), False),
    ],
)
def test_bare_aggregate_without_concept(shop, build, refused):
    if refused:
        with pytest.raises(ValueError, match="^vesk: this query references no concept anywhere"):
            serialize_query(build(shop))
    else:
        serialize_query(build(shop))


def test_data_frame_input_is_a_from_entry(shop):
    frame = DataFrameWrapper("df_1")
    text = serialize_query(query(shop.model, [DataColumnReference(frame, "a"), DataColumnReference(frame, "b")]))
    assert "[13,,,[0,df_1,df_1]]" in text


def test_ordered_var_set_dedups_by_hook_and_identity(shop):
    union = UnionQuery([query(shop.model)])
    from compiler_fakes import UnionColumnReference

    first, second = UnionColumnReference(union, 0), UnionColumnReference(union, 0)
    a, b = ConceptReference(shop.concepts["Person"], "a"), ConceptReference(shop.concepts["Person"], "a")
    found = _OrderedVarSet()
    found.update([first, a, second, b, a])
    assert [id(x) for x in found] == [id(first), id(a), id(b)]
    assert len(found) == 3 and second in found


# ---------------------------------------------------------------------------
# Presence semantics


def test_presence_semantics(shop):
    p = shop.person
    assert serialize_node(_apply_presence_semantics(p)) == "[8,IS NOT NULL,,[0,p1,Person]]"
    assert _apply_presence_semantics(p.active) is not None
    flag = p.active
    assert _apply_presence_semantics(flag) is flag
    # value types no reading gives, written into the declarations as they are
    lower_decl = member(shop.concepts["Person"], "x", Boolean)
    lower_decl.target_type = namespace(name="boolean")
    lower = PropertyReference(p, "x", lower_decl)
    assert isinstance(_apply_presence_semantics(lower), PresenceExpression)
    text_decl = member(shop.concepts["Person"], "y", Boolean)
    text_decl.target_type = "BOOLEAN"
    text_type = PropertyReference(p, "y", text_decl)
    assert _apply_presence_semantics(text_type) is text_type
    both = flag & p.age
    rewritten = _apply_presence_semantics(both)
    assert rewritten.left is flag and isinstance(rewritten.right, PresenceExpression)
    assert both.right is not rewritten.right
    strict = NegatedExpression(p.name, strict_sql=True)
    assert _apply_presence_semantics(strict).strict_sql is True
    comparison = p.age > 30
    assert _apply_presence_semantics(comparison) is comparison


def test_bare_filters_become_presence_checks_only_in_filters(shop):
    p = shop.person
    q = query(shop.model, [p.age | 0], [(p.name | p.age) & p, NegatedExpression(p.name)])
    text = serialize_query(q)
    assert "[10,,,[4,%7C,,[1,age,p1][5,,0]]]" in text
    assert (
        "[11,,,[3,%26,,[4,%7C,,[8,IS NOT NULL,,[1,name,p1]][8,IS NOT NULL,,[1,age,p1]]]"
        "[8,IS NOT NULL,,[0,p1,Person]]][6,NOT,,[8,IS NOT NULL,,[1,name,p1]]]]"
    ) in text
    assert isinstance(q.filters[0].left.left, PropertyReference)


def test_two_thousand_chained_filters(shop):
    p = shop.person
    chain = p.age
    for _ in range(1999):
        chain = chain & p.name
    text = serialize_query(query(shop.model, [p.age], [chain]))
    assert text.count("[8,IS NOT NULL,,") == 2000


# ---------------------------------------------------------------------------
# Cartesian-product check


def cartesian_message(*names):
    return (
        "vesk: " + ", ".join(names) + " are all referenced in this query, but nothing relates "
        "them -- compiling this as-is would silently produce a Cartesian product (a comma-joined "
        "FROM with no connecting predicate). Add a where(...) condition relating them, e.g. "
        "where(ConceptA.some_fk == ConceptB)."
    )


@pytest.mark.parametrize(
    "build, names",
    [
        (lambda s: query(s.model, [s.person.age, s.order.status]), ("Person", "Order")),
        (
            lambda s: query(s.model, [s.person.age, ConceptReference(s.concepts["Person"], "p2").age]),
            ("Person",),
        ),
        (
            lambda s: query(
                s.model, [s.person.age, s.order.status, s.company.name],
                [Expression(s.order.customer, "=", s.person)],
            ),
            ("Order", "Person", "Company"),
        ),
        (
            lambda s: query(s.model, [s.person.age, count(s.order).per(s.company)]),
            ("Person", "Order", "Company"),
        ),
        (
            lambda s: query(s.model, [DataColumnReference(DataFrameWrapper("df_9"), "a"), s.person.age]),
            ("df_9", "Person"),
        ),
        (
            lambda s: query(s.model, [s.person.age, s.order.status], [s.person]),
            ("Person", "Order"),
        ),
    ],
)
def test_unrelated_concepts_are_refused(shop, build, names):
    with pytest.raises(ValueError) as error:
        serialize_query(build(shop))
    assert str(error.value) == cartesian_message(*names)
    assert current_scalar_agg_ids() == frozenset()


@pytest.mark.parametrize(
    "build",
    [
        lambda s: query(s.model, [s.person.age, s.order.status], [Expression(s.order.customer, "=", s.person)]),
        lambda s: query(s.model, [s.person.age, s.order.status], _allow_cross_join=True),
        lambda s: query(s.model, [s.person.age, s.order.status], [False]),
        lambda s: query(s.model, [s.order.status], [s.person]),
        lambda s: query(s.model, [s.person.age, count(s.order)]),
        lambda s: query(s.model, [s.person.age, count(s.order).per(s.person)]),
        lambda s: query(
            s.model,
            [s.person.age, s.company.name],
            [RelationshipCall(relationship(s.concepts["Person"], "works", target="Company"), [s.person, s.company])],
        ),
    ],
)
def test_related_or_exempt_concepts_pass(shop, build):
    serialize_query(build(shop))


def test_navigated_reference_needs_no_condition(shop):
    p = shop.person
    company = ConceptReference(shop.concepts["Company"], "nav")
    company.relationship_path = p.employer
    serialize_query(query(shop.model, [p.age, company.name]))


def test_keyword_concepts_and_solution_indexes_relate(shop):
    algo = relationship(shop.concepts["Person"], "pagerank", target="Company")
    algo.kwargs = {"seed": shop.order}
    call = RelationshipCall(algo, [shop.person, shop.company])
    serialize_query(query(shop.model, [shop.order.status, call]))

    var_a, var_b = shop.concepts["Person"], shop.concepts["Company"]
    index = 7
    related = query(
        shop.model,
        [make_problem_values(var_a, 1, index), make_problem_values(var_b, 2, index)],
    )
    serialize_query(related)
    unrelated = query(
        shop.model,
        [make_problem_values(var_a, 1, 1), make_problem_values(var_b, 2, 2)],
    )
    with pytest.raises(ValueError, match="nothing relates them"):
        serialize_query(unrelated)


# ---------------------------------------------------------------------------
# Set operations


def test_union_query_node(shop):
    q1 = query(shop.model, [shop.person.age])
    q2 = query(shop.model, [shop.company.name])
    t1, t2 = serialize_query(q1), serialize_query(q2)
    assert serialize_query(UnionQuery([q1, q2])) == "[17,,UNION," + t1 + t2 + "]"
    assert serialize_query(UnionQuery([q1, q2], "UNION ALL")) == "[17,,UNION%20ALL," + t1 + t2 + "]"
    for op in ("INTERSECT", "EXCEPT"):
        assert serialize_query(UnionQuery([q1], op)) == "[17,," + op + "," + t1 + "]"
    inner = UnionQuery([q1, q2])
    assert serialize_query(UnionQuery([inner, q1])) == (
        "[17,,UNION,[17,,UNION," + t1 + t2 + "]" + t1 + "]"
    )
    empty = UnionQuery([q1])
    empty.queries = []
    assert serialize_query(empty) == "[17,,UNION,]"
    bad = query(shop.model, [shop.person.age, shop.order.status])
    mixed = UnionQuery([q1])
    mixed.queries = [q1, bad]  # the constructor would refuse the widths first
    with pytest.raises(ValueError, match="^vesk: Person, Order are all referenced"):
        serialize_query(mixed)


# ---------------------------------------------------------------------------
# The variables read once per expression


class _NothingKept:
    """A stand-in for the kept variables that keeps none: every read walks its expression."""

    def get(self):
        return None

    def set(self, _value):
        return None

    def reset(self, _token):
        return None


def _outcome(q):
    try:
        return serialize_query(q)
    except ValueError as error:
        return ("refused", str(error))


def _shared_total(s):
    revenue = Expression(s.person.age, "*", s.payment.amount)
    return query(
        s.model,
        [total(revenue).per(s.person), total(revenue).per(s.person, s.company), s.company.name],
        [Expression(s.person.employer, "=", s.company), Expression(s.payment.amount, ">", s.person.age)],
    )


READ_ONCE_SHAPES = {
    "related by a filter": lambda s: query(
        s.model, [s.person.age, s.order.status], [Expression(s.order.customer, "=", s.person)]
    ),
    "unrelated, refused": lambda s: query(s.model, [s.person.age, s.order.status, s.company.name]),
    "one expression object in two places": _shared_total,
    "lookup equalities added between the reads": lambda s: query(
        s.model,
        [s.person.name, s.concepts["Order"].to_identity(id=5, status="x").status],
        [Expression(s.person.age, ">", 3)],
        _allow_cross_join=True,
    ),
    "lookup equalities added between the reads, unrelated": lambda s: query(
        s.model,
        [s.person.name, s.concepts["Order"].to_identity(id=5, status="x").status],
        [Expression(s.person.age, ">", 3)],
    ),
    "a query among the filters": lambda s: query(
        s.model,
        [s.person.name, s.company.name],
        [query(s.model, [], [Expression(s.person.employer, "=", s.company)])],
    ),
    "a query among the filters, unrelated": lambda s: query(
        s.model,
        [s.person.name, s.company.name],
        [query(s.model, [], [Expression(s.person.age, ">", 1)])],
    ),
    "aggregates without per": lambda s: query(s.model, [s.person.age, count(s.order)]),
    "presence only": lambda s: query(s.model, [s.order.status], [s.person]),
}


@pytest.mark.parametrize("shape", sorted(READ_ONCE_SHAPES))
def test_kept_variables_give_the_text_and_refusals_of_walking_each_time(shop, monkeypatch, shape):
    q = READ_ONCE_SHAPES[shape](shop)
    kept = _outcome(q)
    monkeypatch.setattr(ast_serializer_query, "_VARIABLES_KEPT", _NothingKept())
    assert kept == _outcome(q)


def test_each_expression_is_walked_for_its_variables_once(shop, monkeypatch):
    walked = []
    walk = ast_serializer_query.extract_variables

    def counting(node, into):
        walked.append(id(node))
        return walk(node, into)

    monkeypatch.setattr(ast_serializer_query, "extract_variables", counting)
    q = _shared_total(shop)
    serialize_query(q)
    # The FROM list reads every filter and projection twice and the Cartesian-product check each
    # once more; the aggregates' scoping, before them, walks what it walks on its own.
    read_by_both = [id(node) for node in list(q.filters) + list(q.projections)]
    assert all(walked.count(node) <= 2 for node in read_by_both)
    assert sum(walked.count(node) for node in read_by_both) < 2 * len(read_by_both)
