import pytest

from morvik_duckdb.dsl.property import Property as FakeProperty
from morvik_duckdb.dsl.concept import Concept, ConceptReference
from morvik_duckdb.dsl.concept_helpers import (
    _real_column_exists,
    _walk_to_target_concept_name,
    describe_property_reachability,
    find_reachable_property_paths,
    find_sibling_property_concepts,
)
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.types import Integer, String


def declare(model, text, **kwargs):
    return FakeProperty(model, text, **kwargs)


def test_reference_fields_and_forms(model):
    person = Concept(model, "Person")
    ref = ConceptReference(person, "p")
    assert ref.concept is person and ref.alias == "p" and ref.alias.ref_obj is ref
    assert ref.is_optional is False and repr(ref) == "p" and f"{ref}" == "p"
    assert ref.optional() is ref and ref.optional() is ref and ref.is_optional is True
    for probe in ("relationship_path", "lookup_fields", "_traversed_targets", "_auto_alias",
                  "active_target"):
        assert getattr(ref, probe, None) is None


@pytest.mark.parametrize("name", ["model", "left", "concept", "_x"])
def test_blocked_names_on_references(model, name):
    person = Concept(model, "Person")
    person.properties["_x"] = object()
    ref = person.ref("p")
    reads = [lambda: ref[name]]
    if name != "concept":  # a field of the reference, readable as an attribute
        reads.append(lambda: getattr(ref, name))
    for read in reads:
        with pytest.raises(AttributeError) as info:
            read()
        assert str(info.value) == f"ConceptReference 'p' has no attribute '{name}'"


def test_member_reads_through_a_reference(model):
    person = Concept(model, "Person")
    age = declare(model, "{Concept:Person} has {Primitive:Integer:age}")
    alias_member = declare(model, "{Concept:Person} has {Primitive:String:alias}")
    p = person.ref("p")
    first, second = p.age, p.age
    assert first is not second and first.concept_ref is p and first.prop_obj is age
    assert p["alias"].prop_obj is alias_member and p.alias == "p"
    for probe in ("relationship_path", "lookup_fields", "_traversed_targets"):
        assert probe not in p.__dict__


def test_id_through_a_reference(model):
    coded = Concept(model, "Coded", identify_by={"code": String})
    via_id = coded.ref("c").id
    assert via_id._name == "code" and via_id.prop_obj is coded.properties["code"]
    pair = Concept(model, "Pair", identify_by={"a": String, "b": Integer})
    pid = pair.ref("q").id
    assert pid._name == "id" and "id" in pair.properties


def test_reference_declares_like_the_concept(model):
    person = Concept(model, "Person")
    declare(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert person.ref("p").AGE.prop_obj is person.properties["age"]
    model.con.execute('ALTER TABLE "person" ADD COLUMN score DOUBLE')
    assert person.ref("p").score.prop_obj.column_name == "score"


def test_reference_refusals(model):
    person = Concept(model, "Person")
    ref = person.ref("p")
    with pytest.raises(AttributeError, match=r"^Person has no property 'salary'\. Undeclared"):
        ref.salary
    Concept(model, "Job")
    declare(model, "{Concept:Job} has {Primitive:Integer:salary}")
    with pytest.raises(AttributeError) as info:
        ref.salary
    assert str(info.value) == (
        "Person has no property 'salary'.\n\nNot reachable from Person (within 3 hops). Defined on: Job"
    )


def test_cte_backed_siblings_are_ignored(model):
    person = Concept(model, "Person")
    result = Concept(model, "Result", sync=False)
    result._is_cte_backed = True
    result.properties["total"] = object()
    with pytest.raises(AttributeError, match="Undeclared properties are not auto-created"):
        person.ref("p").total
    assert find_sibling_property_concepts(model, result, "total") == []


def test_member_declared_later_on_a_parent_reads_through_a_child_reference(model):
    parent = Concept(model, "Parent")
    child = Concept(model, "Child", extends=[parent])
    late = declare(model, "{Concept:Parent} has {Primitive:String:late}")
    read = child.ref("c").late
    assert isinstance(read, PropertyReference) and read.prop_obj is late


# reachability


@pytest.fixture
def geo(model):
    for name in ("Order", "Customer", "Address", "Region"):
        Concept(model, name)
    declare(model, "{Concept:Order} has {Concept:Customer:customer}")
    declare(model, "{Concept:Customer} has {Concept:Address:address}")
    declare(model, "{Concept:Address} has {Primitive:String:county}")
    declare(model, "{Concept:Region} has {Primitive:String:county}")
    return model


def test_worked_example_text(geo):
    text = describe_property_reachability(geo, "Order", "county", ["Address", "Region"])
    assert text == (
        "\n\nReachable from Order:\n"
        "    Order.customer.address.county    (Address)\n"
        "\n"
        "Also defined on, but not reachable from Order: Region"
    )
    with pytest.raises(AttributeError) as info:
        geo._concepts["Order"].county
    assert str(info.value) == "Order has no property 'county'." + text


def test_siblings_rules(geo):
    order = geo._concepts["Order"]
    assert find_sibling_property_concepts(geo, order, "county") == ["Address", "Region"]
    assert find_sibling_property_concepts(geo, order, "id") == []
    assert describe_property_reachability(geo, "Order", "county", []) == ""


def test_shortest_paths_only_and_padding(model):
    for name in ("Start", "Near", "Mid", "Far"):
        Concept(model, name)
    declare(model, "{Concept:Start} has {Concept:Near:n1}")
    declare(model, "{Concept:Start} has {Concept:Near:second_near}")
    declare(model, "{Concept:Start} has {Concept:Mid:m}")
    declare(model, "{Concept:Mid} has {Concept:Far:f}")
    declare(model, "{Concept:Near} has {Primitive:String:tag}")
    declare(model, "{Concept:Far} has {Primitive:String:tag}")
    assert find_reachable_property_paths(model, "Start", "tag") == [["n1"], ["second_near"]]
    text = describe_property_reachability(model, "Start", "tag", ["Near", "Far"])
    assert text == (
        "\n\nReachable from Start:\n"
        "    Start.n1.tag             (Near)\n"
        "    Start.second_near.tag    (Near)\n"
        "\n"
        "Also defined on, but not reachable from Start: Far"
    )


def test_search_ends_on_cycles_and_respects_hops(model):
    for name in ("A", "B", "C", "D", "E"):
        Concept(model, name)
    declare(model, "{Concept:A} has {Concept:A:self_link}")
    declare(model, "{Concept:A} has {Concept:B:b}")
    declare(model, "{Concept:B} has {Concept:A:back}")
    declare(model, "{Concept:B} has {Concept:C:c}")
    declare(model, "{Concept:C} has {Concept:D:d}")
    declare(model, "{Concept:D} has {Primitive:String:deep}")
    declare(model, "{Concept:E} has {Concept:D:deep_link}")
    assert find_reachable_property_paths(model, "A", "deep") == [["b", "c", "d"]]
    assert find_reachable_property_paths(model, "A", "deep", max_hops=2) == []
    assert find_reachable_property_paths(model, "A", "deep", max_hops=0) == []
    assert find_reachable_property_paths(model, "Nowhere", "deep") == []
    # a sibling whose member of that name links to a concept is never arrived at
    assert find_reachable_property_paths(model, "A", "deep_link") == []
    assert describe_property_reachability(model, "Nowhere", "deep", ["D"]) == (
        "\n\nNot reachable from Nowhere (within 3 hops). Defined on: D"
    )


def test_walk_to_target(geo):
    assert _walk_to_target_concept_name(geo, "Order", ["customer", "address"]) == "Address"
    assert _walk_to_target_concept_name(geo, "Order", ["nope", "customer"]) == "Customer"


def test_real_column_exists(model):
    Concept(model, "Person")
    model.con.execute('ALTER TABLE "person" ADD COLUMN "Score" DOUBLE')
    assert _real_column_exists(model, "person", "score") is True
    assert _real_column_exists(model, "person", "") is False
    assert _real_column_exists(model, "missing_table", "x") is False
