import pytest

from dsl_fakes import run_as_module
from morvik_duckdb.dsl import expression as expression_module
from morvik_duckdb.dsl.concept import Concept, ConceptReference
from morvik_duckdb.dsl.expression import (
    Expression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _names_this_propertys_own_concept,
    _resolve_navigated_endpoints,
)
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.dsl.relationship import JoinTable, Relationship


def declare(model, text, **kwargs):
    return Property(model, text, **kwargs)


@pytest.fixture
def shop(model):
    """Order -> Customer (with name, isin) ; Person with age."""
    customer = Concept(model, "Customer")
    order = Concept(model, "Order")
    person = Concept(model, "Person")
    declare(model, "{Concept:Customer} has {Primitive:String:name}")
    declare(model, "{Concept:Customer} has {Primitive:String:isin}")
    declare(model, "{Concept:Order} has {Concept:Customer:customer}")
    declare(model, "{Concept:Person} has {Primitive:Integer:age}")
    return model, order, customer, person


def compiler_read(source, **names):
    return run_as_module("morvik_duckdb.compiler.reader", source, **names)


def test_constructor_fields_and_shadowed_names():
    ref = PropertyReference("c", "age", None)
    assert (ref.concept_ref, ref.name, ref._name, ref.prop_obj) == ("c", "age", "age", None)
    assert PropertyReference._POTENTIALLY_SHADOWED_METHODS == frozenset(
        {"alias", "as_bool", "isin", "label", "not_in", "opt", "plus", "ref", "repeat", "star"}
    )


def test_primitive_member_name_is_plain(shop):
    model, order, customer, person = shop
    assert person.age.name == "age"
    assert compiler_read("r = p.age.name", p=person)["r"] == "age"


def test_name_redirect_on_concept_valued_member(shop):
    model, order, customer, person = shop
    node = order.customer
    redirected = node.name
    assert isinstance(redirected, PropertyReference)
    assert redirected._name == "name" and redirected.relationship_path is node
    assert isinstance(redirected.concept_ref, ConceptReference)
    assert redirected.concept_ref.concept is customer
    assert redirected.concept_ref.relationship_path is node
    assert compiler_read("r = node.name", node=node)["r"] == "customer"
    assert node._name == "customer"


def test_name_falls_back_when_target_has_no_such_member(model):
    Concept(model, "Customer")
    order = Concept(model, "Order")
    declare(model, "{Concept:Order} has {Concept:Customer:customer}")
    assert order.customer.name == "customer"


def test_shadowed_method_redirect(shop):
    model, order, customer, person = shop
    node = order.customer
    member = node.isin
    assert isinstance(member, PropertyReference) and member._name == "isin"
    method = compiler_read("r = node.isin", node=node)["r"]
    assert callable(method) and method.__func__ is PropertyReference.isin
    # a method not declared on the target is never redirected
    assert node.as_bool.__func__ is PropertyReference.as_bool


def test_member_declared_later_on_a_grandparent_redirects(model):
    base = Concept(model, "Base")
    mid = Concept(model, "Mid", extends=[base])
    Concept(model, "Leaf", extends=[mid])
    holder = Concept(model, "Holder")
    declare(model, "{Concept:Holder} has {Concept:Leaf:leaf}")
    # declared after the children exist, the member still reaches them: the target declares it
    member = declare(model, "{Concept:Base} has {Primitive:String:isin}")
    node = holder.leaf.isin
    assert isinstance(node, PropertyReference) and node.prop_obj is member
    # a method no concept of the hierarchy declares is never redirected
    assert holder.leaf.not_in.__func__ is PropertyReference.not_in


def test_who_reads_a_member_name_decides_field_or_navigation(shop):
    """The compiler reading through the standard library sees the field; user code always navigates.

    A callback of the user's is user syntax even when library code calls it, and its cost must
    not grow with the depth of the stack above it.
    """
    import operator

    model, order, customer, person = shop
    node = order.customer
    read = operator.attrgetter("name")
    assert compiler_read("r = read(node)", read=read, node=node)["r"] == "customer"

    def callback():
        return node.name

    under_compiler = compiler_read("r = callback()", callback=callback)["r"]
    assert isinstance(under_compiler, PropertyReference) and under_compiler._name == "name"

    def deep(n):
        return node.name if n == 0 else deep(n - 1)

    assert isinstance(deep(200), PropertyReference)


def test_semiring_assignment_reaches_the_declaration(model):
    Concept(model, "A")
    prop = Relationship(model, "{Concept:A} weighs {Primitive:Float:weight}")
    node = PropertyReference(None, "weight", prop)
    node.semiring = "TROPICAL"
    assert node.semiring == "TROPICAL" and prop.semiring == "TROPICAL"
    bare = PropertyReference(None, "weight", None)
    bare.semiring = "VITERBI"
    assert bare.semiring == "VITERBI"


def test_ref_on_member(shop):
    model, order, customer, person = shop
    node = order.customer
    c = node.ref("c")
    assert isinstance(c, ConceptReference) and c.alias == "c" and c.concept is customer
    assert c.relationship_path is node
    auto = node.ref()
    assert auto._auto_alias is True and auto.alias == f"Customer_{model.ref_counter}"
    with pytest.raises(ValueError) as info:
        person.age.ref()
    assert str(info.value) == "Target concept 'None' not found for property reference path"


def test_reprs(shop):
    model, order, customer, person = shop
    before = model.ref_counter
    assert repr(person.ref("p").age) == "p.age"
    assert repr(person.age) == "{Concept:Person}.age"
    assert repr(order.customer) == "{Concept:Order}.customer"
    assert model.ref_counter == before


def test_equality_with_concept_builds_expression(shop):
    model, order, customer, person = shop
    node = order.customer == customer
    assert isinstance(node, Expression) and node.op == "=" and node.right is customer


# chained traversal


def test_traversal_without_call_mints_a_reference(model):
    comment = Concept(model, "Comment")
    ticket = Concept(model, "Ticket")
    declare(model, "{Concept:Comment} has {Primitive:String:author}")
    declare(model, "{Concept:Ticket} has {Concept:Comment:has_comment}")
    model.ref_counter = 7
    hop = ticket.has_comment
    author = hop.author
    assert author._name == "author" and author.relationship_path is hop
    assert author.concept_ref.alias == "Comment_8" and author.concept_ref._auto_alias is True
    assert author.concept_ref.relationship_path is hop
    assert author.concept_ref.concept is comment


def test_traversal_after_a_call_anchors_on_the_target(shop):
    model, order, customer, person = shop
    c = customer.ref("c")
    call = order.customer(c)
    assert isinstance(call, PropertyReferenceCall) and call.target is c
    name = order.customer.name
    assert name.concept_ref is c and c.relationship_path._name == "customer"
    order.customer(customer)
    after_concept = order.customer.name
    assert after_concept.concept_ref is not c
    assert after_concept.concept_ref.concept is customer


def test_traversal_finds_parent_and_grandparent_members(model):
    grand = Concept(model, "Grand")
    declare(model, "{Concept:Grand} has {Primitive:String:g}")
    parent = Concept(model, "Parent", extends=[grand])
    declare(model, "{Concept:Parent} has {Primitive:String:p}")
    Concept(model, "Child", extends=[parent])
    owner = Concept(model, "Owner")
    declare(model, "{Concept:Owner} has {Concept:Child:child}")
    hop = owner.child
    from_parent = hop.p
    assert from_parent.relationship_path is hop and from_parent.prop_obj is parent.properties["p"]
    # a member declared later on the grandparent reaches the child too
    declare(model, "{Concept:Grand} has {Primitive:String:late}")
    late = hop.late
    assert late.prop_obj is grand.properties["late"] and late.relationship_path is hop


def test_traversal_errors_and_table_name(shop):
    model, order, customer, person = shop
    with pytest.raises(AttributeError) as info:
        person.age.total
    assert str(info.value) == "PropertyReference 'age' has no attribute 'total'"
    with pytest.raises(AttributeError) as info:
        person.age.relationship_path
    assert str(info.value) == "PropertyReference has no attribute 'relationship_path'"
    Relationship(model, "{Concept:Person} knows {Concept:Person}", mapped_to=JoinTable("rel_knows", "a", "b"))
    assert person.knows.table_name == "rel_knows"


def test_prediction_companion_member(model):
    customer = Concept(model, "Customer")
    declare(model, "{Concept:Customer} has {Primitive:String:predictions}")
    probs = declare(model, "{Concept:Customer} has {Primitive:Float:predictions_probs}")
    ref = customer.ref("c")
    node = ref.predictions.probs
    assert node._name == "probs" and node.prop_obj is probs and node.concept_ref is ref


def test_interpreter_probes_do_not_mint_references(shop):
    model, order, customer, person = shop
    before = model.ref_counter
    assert getattr(order.customer, "__deepcopy__", None) is None
    assert model.ref_counter == before


def test_names_this_propertys_own_concept(model):
    item = Concept(model, "Item")
    declare(model, "{Concept:Item} has {Primitive:String:tag}")
    mid = Concept(model, "Mid", extends=[item])
    user = Concept(model, "User", extends=[mid])
    other = Concept(model, "Other")
    assert _names_this_propertys_own_concept(item.tag, user.ref("u")) is True
    assert _names_this_propertys_own_concept(item.tag, item) is True
    assert _names_this_propertys_own_concept(item.tag, other) is False
    assert _names_this_propertys_own_concept(item.tag, 5) is False


def test_resolve_navigated_endpoints(model):
    Concept(model, "Base")
    station = Concept(model, "Station")
    declare(model, "{Concept:Station} has {Concept:Base:base}")
    s = station.ref("s")
    bh = object()
    vpt = Relationship(model, "{Concept:Base} hosts {Concept:Station}")
    resolved = _resolve_navigated_endpoints(vpt, (bh, s.base))
    assert isinstance(resolved, list) and resolved[0] is bh
    assert isinstance(resolved[1], ConceptReference) and resolved[1].alias == "__nav_s_base"
    assert resolved[1].relationship_path._name == "base"
    weight = s.base
    assert _resolve_navigated_endpoints(vpt, (bh, bh, weight))[2] is weight
    args = (s.base,)
    flat = Relationship(model, "{Concept:Station} is flat")
    assert _resolve_navigated_endpoints(flat, args) is args
    # through a RelationshipCall the endpoints are resolved at construction
    call = RelationshipCall(vpt, (bh, s.base))
    assert call.args[1].alias == "__nav_s_base"
    # a navigation from a bare concept is left as written
    bare = station.base
    assert _resolve_navigated_endpoints(vpt, (bare,))[0] is bare


# path-pattern builders


def test_path_builders(model):
    from morvik_duckdb.dsl import path, rpq

    person = Concept(model, "Person")
    Relationship(model, "{Concept:Person} knows {Concept:Person}")
    knows = person.knows
    repeat = knows.repeat(2)
    assert isinstance(repeat, path.RepeatPattern) and repeat.relation is knows
    assert (repeat.min_hops, repeat.max_hops) == (2, 2)
    assert (knows.repeat(0, 3).min_hops, knows.repeat(0, 3).max_hops) == (0, 3)
    with pytest.raises(ValueError) as info:
        knows.repeat(0)
    assert str(info.value) == (
        ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
        "'0 or more' or .repeat(0, N) for a bounded range"
    )
    label = knows.label()
    assert label.relationship is knows and label._rel_obj is person.properties["knows"]
    assert label.label == "knows" and knows.label("k").label == "k"
    for method, bounds in [("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))]:
        pattern = getattr(knows, method)()
        assert isinstance(pattern, rpq.Repeat) and (pattern.min_hops, pattern.max_hops) == bounds
        assert pattern.pattern.relationship is knows
    seq = knows.star() >> knows >> knows.plus()
    assert isinstance(seq, rpq.Seq) and len(seq.patterns) == 3


def test_path_builders_on_property_and_union_typed_members(model):
    person = Concept(model, "Person")
    declare(model, "{Concept:Person} has {Concept:Person:manager}")
    with pytest.raises(TypeError, match="Cannot use PropertyReference as an RPQ pattern operand"):
        person.manager.star()
    assert person.manager.repeat(1, 3).max_hops == 3
    Relationship(model, "{Concept:Person} owns {Concept:Person}")._is_union_typed = True
    for build, name in [(lambda r: r.repeat(1), "repeat"), (lambda r: r.label(), "label"),
                        (lambda r: r.star(), "star"), (lambda r: r.plus(), "plus"),
                        (lambda r: r.opt(), "opt"), (lambda r: r >> person.owns, "label")]:
        with pytest.raises(NotImplementedError) as info:
            build(person.owns)
        assert str(info.value) == (
            f"'owns'.{name}() -- RPQ traversal through a concept_union(...)-typed relationship "
            "is not supported yet"
        )


# member call forms


@pytest.fixture
def call_model(model):
    a = Concept(model, "A")
    b = Concept(model, "B")
    return model, a, b


# Members of A by kind: the class and reading each is declared with.
_MEMBERS = {
    "link": (Property, "{Concept:A} has {Concept:B:link}"),  # concept-valued, not weighted
    "flag": (Relationship, "{Concept:A} is flagged"),  # a check on one concept
    "p": (Property, "{Concept:A} has {Primitive:Integer:p}"),  # a value
    "weight": (Property, "{Concept:A} to {Concept:B} has {Primitive:Integer:weight}"),  # weighted
    "w2": (Property, "{Concept:A} to {Concept:B} on {Primitive:String:day} has {Primitive:Integer:w2}"),
    "vw": (Relationship, "{Concept:A} to {Concept:B} has {Primitive:Integer:vw}"),  # only a value type
    "w": (Property, "{Concept:A} to {Concept:B} on {Primitive:Integer:day} has {Primitive:Integer:w}"),
    "score": (Relationship, "{Concept:A} scores {Primitive:Integer:year} {Primitive:String:kind} "
                            "{Primitive:Float:score}"),
    "tax": (Relationship, "{Concept:A} pays {Primitive:Integer:year} {Primitive:Float:tax}"),
}


def member(concept, name):
    """Declares the member `name` of A (see _MEMBERS) and returns A's reference to it."""
    cls, reading = _MEMBERS[name]
    # a weighted member needs its bridge named
    declaration = cls(concept.model, reading, mapped_to=JoinTable("a_" + name, "source_id", "target_id"))
    setattr(concept, name, declaration)
    return getattr(concept, name)


def test_call_without_arguments_records_nothing(call_model):
    model, a, b = call_model
    ref = member(a, "link")
    call = ref()
    assert isinstance(call, PropertyReferenceCall) and call.target is True
    assert "_traversed_targets" not in a.__dict__ and "active_target" not in ref.__dict__


def test_plain_traversal_records_the_latest_target(call_model):
    model, a, b = call_model
    ref = member(a, "link")
    first, second = b.ref("x"), b.ref("y")
    ref(first)
    call = ref(second)
    assert call.prop_ref is ref and call.target is second
    assert a._traversed_targets["link"] is second and ref.active_target is second


def test_call_forms(call_model):
    model, a, b = call_model
    aref, bref = a.ref("a"), b.ref("b")
    # relationship check on the own concept
    flag = member(a, "flag")
    call = flag(aref)
    assert isinstance(call, RelationshipCall) and call.args == (aref,)
    # source and value on the own concept
    p = member(a, "p")
    call = p(aref, 5)
    assert isinstance(call, PropertyReferenceCall) and call.target == 5
    assert call.prop_ref.concept_ref is aref and call.prop_ref._name == "p"
    # two arguments, first unrelated: refused (a tuple target compiled to a list comparison)
    with pytest.raises(TypeError, match=r"^'p' holds one value"):
        p(7, 5)
    assert "p" not in getattr(a, "_traversed_targets", {})
    # weighted with a target type
    weight = member(a, "weight")
    call = weight(aref, bref, 3)
    assert isinstance(call, PropertyReferenceCall) and call.target == (bref, 3)
    assert call.prop_ref.concept_ref is aref
    dotted = aref.weight(bref, 3)
    assert isinstance(dotted, PropertyReferenceCall) and dotted.target == (bref, 3)
    assert dotted.prop_ref.concept_ref is aref
    indexed = member(a, "w2")
    assert aref.w2(bref, "mon", 3).target == (bref, 3, "mon")
    # weighted with only a value type
    vw = member(a, "vw")
    assert list(vw(aref, bref, 3).args) == [aref, bref, 3]
    assert list(aref.vw(bref, 3).args) == [aref, bref, 3]
    # concept-to-concept, not weighted
    link = member(a, "link")
    call = link(aref, bref)
    assert isinstance(call, RelationshipCall) and list(call.args) == [aref, bref]


def test_subtype_source_anchors_on_the_subtype(call_model):
    model, a, b = call_model
    sub = Concept(model, "Sub", extends=[a])
    p = member(a, "p")
    s = sub.ref("s")
    call = p(s, 1)
    assert isinstance(call, PropertyReferenceCall) and call.prop_ref.concept_ref is s


def test_indexed_member_forms_and_messages(call_model):
    model, a, b = call_model
    aref = a.ref("a")
    two_roles = member(a, "score")
    with pytest.raises(TypeError) as info:
        two_roles(1)
    assert str(info.value) == (
        "'score' is indexed by year, kind, so the dotted form takes 3 arguments "
        "(2 index value(s), value); 1 was given."
    )
    one_role = member(a, "tax")
    assert one_role(aref, 2020, 9).args == (aref, 2020, 9)
    assert aref.tax(2020, 9).args == (aref, 2020, 9)
    with pytest.raises(TypeError) as info:
        one_role(aref, 1, 2, 3)
    assert str(info.value) == (
        "'tax' is indexed by year, so it takes 3 arguments called directly (source, 1 index "
        "value(s), value) or 2 called on an instance (1 index value(s), value); 4 were given."
    )
    weighted = member(a, "w")
    with pytest.raises(TypeError) as info:
        weighted(1, 2)
    assert str(info.value) == (
        "'w' is a weighted-binary relation indexed by day, so it takes 4 arguments called "
        "directly (source, target, 1 index value(s), value) or 3 called on an instance (target, "
        "1 index value(s), value); 2 were given."
    )
    with pytest.raises(TypeError) as info:
        weighted(1, 2, 3, 4, 5)
    assert str(info.value) == (
        "Property 'w' is a weighted-binary relation indexed by day, so the direct call form "
        "Prop(source, target, value) takes 4 arguments (its concepts, one value per index role, then the "
        "value); 5 were given."
    )


def test_weighted_checks_run_in_order(call_model, monkeypatch):
    model, a, b = call_model
    calls = []
    for short, name in [("extra", "raise_if_extra_index_roles_called"),
                        ("position", "raise_if_index_role_in_target_position"),
                        ("omits", "raise_if_weighted_binary_call_omits_value")]:
        def spy(*args, _short=short, _real=getattr(expression_module, name)):
            calls.append(_short)
            return _real(*args)

        monkeypatch.setattr(expression_module, name, spy)
    w = member(a, "weight")
    w(a.ref("a"), b.ref("b"), 1)
    assert calls == ["extra", "position", "omits"]
    calls.clear()
    w(b.ref("b"), 1)
    assert calls == ["extra", "omits"]


def test_refused_traversal_record_still_returns_the_call(call_model):
    model, a, b = call_model

    class Frozen:
        def __setattr__(self, name, value):
            raise AttributeError(name)

    node = PropertyReference(Frozen(), "link", Property(model, "{Concept:A} has {Concept:B:link}"))
    call = node(5)
    assert isinstance(call, PropertyReferenceCall) and node.active_target == 5


def test_property_declared_on_the_relationship_itself(model):
    Concept(model, "Company")
    person = Concept(model, "Person")
    works_at = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    person.works_at = works_at
    # no reading declares a member of a relationship yet: it is written into the relationship's members
    since = Relationship(model, "{Concept:Company} started {Primitive:Date:since}")
    works_at.properties["since"] = since
    hop = person.works_at
    node = hop.since
    assert node.prop_obj is since and node.relationship_path is hop
    assert node.concept_ref.concept is model._concepts["Company"]
    assert node.concept_ref.relationship_path is hop
