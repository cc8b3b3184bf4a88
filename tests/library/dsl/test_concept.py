import pytest

from morvik_duckdb.dsl.concept import (
    AttributeRepresentation,
    CallableDict,
    CallableString,
    Concept,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
)
from morvik_duckdb.dsl.concept_helpers import check_property_name_not_reserved
from morvik_duckdb.dsl.expression import AliasedExpression, PropertyReference
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.dsl import concept as concept_module
from morvik_duckdb.dsl.types import Date, Integer, String, Type


def declare(model, text, **kwargs):
    return Property(model, text, **kwargs)


def table_columns(model, table):
    rows = model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]
    ).fetchall()
    return [r[0] for r in rows]


def test_minimal_concept(model):
    line = Concept(model, "OrderLine")
    assert line.table_name == "orderline" and line.model is model
    assert isinstance(line.identify_by, CallableDict) and dict(line.identify_by) == {}
    assert line.extends == [] and line.partitions == {} and line.properties == {}
    assert model._concepts["OrderLine"] is line and model._schema_dirty is True
    assert table_columns(model, "orderline") == ["id"]
    assert Concept(model, "Blank", table_name="").table_name == "blank"


def test_constructor_keeps_callers_lists_but_copies_identity(model):
    parents = [Concept(model, "Base")]
    scheme = {"code": String}
    item = Concept(model, "Item", identify_by=scheme, extends=parents)
    assert item.extends is parents
    scheme["other"] = Integer
    assert list(item.identify_by) == ["code"]


def test_text_and_placeholder_forms(model):
    person = Concept(model, "Person")
    assert str(person) == "{Concept:Person}" and f"{person}" == "{Concept:Person}"
    assert f"{person:boss}" == "{Concept:Person:boss}"


def test_ref_aliases(model):
    person, company = Concept(model, "Person"), Concept(model, "Company")
    first, second = person.ref(), company.ref()
    assert (first.alias, second.alias) == ("Person_1", "Company_2")
    assert first._auto_alias is True
    chosen = person.ref("p")
    assert chosen.alias == "p" and "_auto_alias" not in chosen.__dict__ and model.ref_counter == 2
    assert person.ref("").alias == ""


def test_identity_members(model):
    company = Concept(model, "Company")
    employee = Concept(model, "Employee", identify_by={"company": company, "number": Integer})
    assert list(employee.properties) == ["company", "number"]
    comp, num = employee.properties["company"], employee.properties["number"]
    assert comp.fstring == "{Concept:Employee} has {Concept:Company:company}"
    assert comp.is_concept_to_concept is True and comp.column_name == "company"
    assert num.fstring == "{Concept:Employee} has {Primitive:Integer:number}"
    assert num.is_concept_to_concept is False and num.column_name == "number"
    assert isinstance(employee.number, PropertyReference) and employee.number.prop_obj is num


def test_identity_type_given_as_text(model):
    item = Concept(model, "Item", identify_by={"sku": "String", "price": "Number.size(10,2)"})
    assert item.properties["sku"].fstring == "{Concept:Item} has {Primitive:String:sku}"
    assert item.properties["price"].fstring == "{Concept:Item} has {Primitive:Number.size(10,2):price}"


def test_inheritance_and_member_syncs(model):
    a = Concept(model, "A")
    b = Concept(model, "B")
    code_a = declare(model, "{Concept:A} has {Primitive:String:code}")
    code_b = declare(model, "{Concept:B} has {Primitive:String:code}")
    declare(model, "{Concept:B} has {Primitive:Integer:size}")
    child = Concept(model, "Child", extends=[a, b])
    assert child.properties["code"] is code_a and code_b is not code_a
    # every inherited member has its column in the child's table
    assert table_columns(model, "child") == ["id", "code", "size"]
    assert child.code.prop_obj is code_a and child.code.concept_ref is child


def test_member_declared_before_its_target_is_resynced(model):
    a = Concept(model, "A")
    declare(model, "{Concept:A} has {Concept:B:b}")
    assert table_columns(model, "a") == ["id"]
    Concept(model, "B", sync=False)
    assert table_columns(model, "a") == ["id", "b_id"]


def test_unsynced_concept_has_no_table(model):
    ghost = Concept(model, "Ghost", identify_by={"code": String}, sync=False)
    tables = model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name = 'ghost'").fetchall()
    assert "code" in ghost.properties and tables == []


def test_require_names_default(model):
    person = Concept(model, "Person")
    condition = object()
    # record what reaches the model's require: the name first, then the condition
    model.required = []
    model.require = lambda name, cond: model.required.append((name, cond))
    assert person.require(condition) is person
    person.require(condition)
    person.require(condition, name="")
    assert model.required == [("Person_requirement", condition)] * 2 + [("", condition)]


def test_require_reaches_a_real_model(model):
    person = Concept(model, "Person")
    person.require(person.ref().id != None)  # noqa: E711
    assert model.requirements


def test_name_accessor(model):
    parent = Concept(model, "Parent")
    person = Concept(model, "Person", extends=[parent])
    assert person.name == "Person"
    member = declare(model, "{Concept:Parent} has {Primitive:String:name}")
    name = person.name
    assert isinstance(name, PropertyReference) and name.concept_ref is person and name.prop_obj is member
    person.name = "Human"
    assert person._concept_name == "Human" and person.table_name == "person"


def test_assigning_a_declaration_binds_it(model):
    person = Concept(model, "Person")
    Concept(model, "Other")
    score = Relationship(model, "{Concept:Other} scores {Primitive:Integer:x}")
    person.score = score
    assert person.properties["score"] is score and score.name == "score"
    assert person.score is person.score and person.score.prop_obj is score
    label = declare(model, "{Concept:Other} has {Primitive:String:y}")
    person.name = label
    assert person.properties["name"] is label and person.name.prop_obj is label
    person.other = 5
    assert person.other == 5


# member access


def test_automatic_id(model):
    person = Concept(model, "Person")
    with pytest.raises(KeyError):
        person["id"]
    first = person.id
    assert person.properties["id"].fstring == "{Concept:Person} has {Primitive:String}"
    assert person.properties["id"].column_name == "id" and first is person.id is person["id"]


def test_case_insensitive_and_inherited_reads(model):
    person = Concept(model, "Person")
    age = declare(model, "{Concept:Person} has {Primitive:Integer:age}")
    upper = person.AGE
    assert upper._name == "AGE" and upper.prop_obj is age and set(person.properties) == {"age", "AGE"}
    child = Concept(model, "Child", extends=[person])
    late = declare(model, "{Concept:Person} has {Primitive:String:nick}")
    read = child.nick
    # a member declared later on the parent reaches the child
    assert read.concept_ref is child and read.prop_obj is late and child.properties["nick"] is late


def test_first_declared_case_variant_wins(model):
    thing = Concept(model, "Thing")
    first = declare(model, "{Concept:Thing} has {Primitive:Integer:Age}")
    declare(model, "{Concept:Thing} has {Primitive:Integer:age}")
    assert thing.AGE.prop_obj is first


def test_child_reads_id_declared_on_first_parent(model):
    root = Concept(model, "Root")
    mid = Concept(model, "Mid", extends=[root])
    leaf = Concept(model, "Leaf", extends=[mid])
    ref = leaf.id
    assert "id" in root.properties and ref.prop_obj is root.properties["id"]


@pytest.mark.parametrize("name", ["where", "left", "_secret", "model_like_but_blocked"])
def test_internal_names_are_refused_first(model, name):
    person = Concept(model, "Person")
    # declarations refuse these names: members under them are written straight into the map
    member = Relationship(model, "{Concept:Person} is flagged")
    person.properties["where"] = person.properties["_secret"] = member
    if name == "model_like_but_blocked":
        name = "values"
    with pytest.raises(AttributeError) as info:
        getattr(person, name)
    assert str(info.value) == f"Concept 'Person' has no attribute '{name}'"
    assert getattr(person, "_is_cte_backed", False) is False


def test_cte_backed_and_live_columns(model):
    view = Concept(model, "Result", sync=False)
    view._is_cte_backed = True
    col = view.anything
    assert view.properties["anything"].fstring == "{Concept:Result} has {Primitive:Float}"
    assert col is view.anything
    scored = Concept(model, "Scored")
    model.con.execute('ALTER TABLE "scored" ADD COLUMN preds DOUBLE')
    assert scored.preds.prop_obj.column_name == "preds"


def test_undeclared_member_messages(model):
    person = Concept(model, "Person")
    with pytest.raises(AttributeError) as info:
        person.salary
    assert str(info.value) == (
        "Person has no property 'salary'. Undeclared properties are not auto-created -- declare "
        "it first (e.g. via Concept.new(...), model.data(df).to_schema(), or defining a Property "
        "explicitly) before accessing it."
    )
    Concept(model, "Job")
    declare(model, "{Concept:Job} has {Primitive:Integer:salary}")
    with pytest.raises(AttributeError) as info:
        person.salary
    assert str(info.value) == (
        "Person has no property 'salary'.\n\nNot reachable from Person (within 3 hops). "
        "Defined on: Job"
    )


# reserved names


@pytest.mark.parametrize("name", ["model", "properties", "extends", "table_name", "partitions"])
def test_reserved_member_names(model, name):
    thing = Concept(model, "Thing")
    before = getattr(thing, name)
    with pytest.raises(ValueError) as info:
        declare(model, "{Concept:Thing} has {Primitive:String:" + name + "}")
    assert str(info.value).startswith(f"'{name}' is reserved on 'Thing' -- it collides with")
    assert str(info.value).endswith(
        f"e.g. {name}_, with column_name='{name}' to keep the real column name."
    )
    assert getattr(thing, name) is before


def test_reserved_message_without_concept_and_allowed_names():
    for concept_name in (None, ""):
        with pytest.raises(ValueError) as info:
            check_property_name_not_reserved("model", concept_name)
        assert str(info.value).startswith("'model' is reserved -- it collides with a Concept's")
    for name in ("id", "name", "model_", "_x", "target"):
        check_property_name_not_reserved(name, "Thing")


def test_blocked_member_readable_on_concept_only(model):
    person = Concept(model, "Person")
    with pytest.warns(UserWarning, match="the member name 'target' is one that concept references never resolve"):
        declare(model, "{Concept:Person} has {Primitive:String:target}")
    assert isinstance(person.target, PropertyReference)
    ref = person.ref("p")
    for read in (lambda: ref.target, lambda: ref["target"]):
        with pytest.raises(AttributeError, match="ConceptReference 'p' has no attribute 'target'"):
            read()


# identity scheme, labels, metadata


def test_identity_scheme_resolution(model):
    parent = Concept(model, "Parent", identify_by={"id": String})
    child = Concept(model, "Child", identify_by={"sku": "String"}, extends=[parent])
    assert child.get_identity_scheme() == {"sku": String}
    a = Concept(model, "A", identify_by={"a": Integer})
    b = Concept(model, "B", identify_by={"a": String, "b": Date})
    merged = Concept(model, "M", extends=[a, b]).get_identity_scheme()
    assert list(merged) == ["a", "b"] and merged["a"] is String and merged["b"] is Date
    priced = Concept(model, "Priced", identify_by={"price": "Number.size(10,2)"}, sync=False)
    role = priced.get_identity_scheme()["price"]
    assert isinstance(role, Type) and role.sql_type == "DECIMAL(10,2)"
    assert Concept(model, "Loose").get_identity_scheme() == {}


def test_identity_includes_type_and_labels(model):
    a = Concept(model, "A", identity_includes_type=True)
    b = Concept(model, "B", extends=[a])
    c = Concept(model, "C", extends=[a])
    d = Concept(model, "D", extends=[b, c])
    assert d.get_identity_includes_type() is True and Concept(model, "E").get_identity_includes_type() is False
    assert d.get_labels() == ["D", "B", "A", "C"]
    assert a.get_labels() == ["A"]


def test_attributes_metadata(model):
    parent = Concept(model, "Parent")
    declare(model, "{Concept:Parent} has {Primitive:String:code}")
    declare(model, "{Concept:Parent} has {Primitive:String:kept}")
    child = Concept(model, "Child", extends=[parent])
    declare(model, "{Concept:Child} has {Primitive:Integer:code}")
    declare(model, "{Concept:Child} has {Concept:Missing:ghost}")
    declare(model, "{Concept:Child} has {Primitive:Number.size(10,2):price}")
    attributes = child._attributes
    assert list(attributes)[:2] == ["code", "kept"]
    assert attributes["code"]._target is Integer and attributes["code"]._is_relationship is False
    assert attributes["ghost"]._target == "Missing" and attributes["ghost"]._is_relationship is True
    assert attributes["price"]._target == "Number.size(10,2)"
    assert isinstance(attributes["kept"], AttributeRepresentation)


def test_lookup_references(model):
    person = Concept(model, "Person")
    model.ref_counter = 4
    ref = person.to_identity(email="a@b")
    assert ref.alias == "Person_5" and ref._auto_alias is True and ref.lookup_fields == {"email": "a@b"}
    again, other = person.lookup(), person.lookup()
    assert again.lookup_fields == {} and again.alias != other.alias and model.ref_counter == 7


# entity creation and facts


def test_new_declares_missing_fields(model):
    order = Concept(model, "Order")
    model.ref_counter = 4
    payload = order.new({"a": 1, "b": 2}, [("x", 1)], b=3)
    assert isinstance(payload, EntityCreation) and payload._concept is order
    assert payload._properties == {"a": 1, "b": 3} and payload._var_name == "order_5"
    assert order.properties["a"].fstring == "{Concept:Order} has {Primitive:String:a}"
    assert isinstance(order.a, PropertyReference)
    declared = dict(order.properties)
    assert order.new(a=7)._var_name == "order_6" and order.properties == declared
    assert order.new([("a", 1)])._properties == {}


def test_entity_member_calls(model):
    order = Concept(model, "Order")
    Concept(model, "Shipment")
    order.shipments = Relationship(model, "{Concept:Order} ships {Concept:Shipment}")
    declare(model, "{Concept:Order} has {Primitive:String:status}")
    payload = order.new()
    link = payload.shipments
    fact = link("s1")
    assert isinstance(fact, RelationshipFact) and fact.relationship_name == "shipments"
    assert fact._source is payload and fact._target == "s1" and payload._properties == {}
    assert payload.shipments is not link
    setter = payload.status
    first, second = setter("new"), setter("done")
    assert isinstance(first, PropertyFact) and first.entity_creation is payload
    assert (second.property_name, second.value) == ("status", "done")
    assert payload._properties == {"status": "done"}
    for name in ("nothing", "_private"):
        with pytest.raises(AttributeError) as info:
            getattr(payload, name)
        assert str(info.value) == f"EntityCreation for concept 'Order' has no attribute '{name}'"


def test_concept_call(model):
    from morvik_duckdb.dsl import path

    person, company = Concept(model, "Person"), Concept(model, "Company")
    Relationship(model, "{Concept:Person} knows {Concept:Person}")
    traversal = model.path(person.knows.repeat(1, 2)).all_paths()
    nodes = path.PathTraversalNodes(traversal)
    as_person = person(nodes)
    assert isinstance(as_person, path.PathNodeConceptReference)
    assert as_person is person(path.PathTraversalNodes(traversal))
    assert as_person.alias == traversal._var_name + "_node"
    assert company(nodes) is not as_person
    assert set(traversal._node_concept_refs) == {"Person", "Company"}
    other = model.path(person.knows.repeat(1, 2)).all_paths()
    assert person(path.PathTraversalNodes(other)) is not as_person

    employee = Concept(model, "Employee", identify_by={"ssn": String})
    p = person.ref("p")
    payload = employee(p)
    assert isinstance(payload, EntityCreation) and payload._properties["ssn"] is p
    assert company(p)._properties["id"] is p
    a = Concept(model, "A", identify_by={"x": String, "y": Integer})
    b = Concept(model, "B", identify_by={"y": String, "x": String})
    bref = b.ref("b")
    assert a(bref) is bref and a(b) is b
    c = Concept(model, "C", identify_by={"k": String, "m": String})
    cref = c.ref("c2")
    assert list(a(cref)._properties) == ["x"]
    with pytest.raises(TypeError) as info:
        person(5)
    assert str(info.value) == "Concept 'Person' is not callable with argument of type int"


# callable values


def test_callable_string():
    text = CallableString("p", ref_obj="owner")
    assert text == "p" and hash(text) == hash("p") and {"p": 1}[text] == 1
    assert text() is text and text(None) is text
    aliased = text("who")
    assert isinstance(aliased, AliasedExpression) and aliased.expr == "owner" and aliased.alias_name == "who"
    assert text("who") is not aliased


def test_reference_alias_call(model):
    ref = Concept(model, "Person").ref("p")
    node = ref.alias("who")
    assert isinstance(node, AliasedExpression) and node.expr is ref
    assert ref.alias() is ref.alias


def test_callable_dict_redeclares_identity(model, monkeypatch):
    item = Concept(model, "Item")
    declare(model, "{Concept:Item} has {Primitive:Integer:a}")
    declare(model, "{Concept:Item} has {Primitive:String:b}")
    calls = []
    real_sync = concept_module.sync_concept_schema

    def sync(concept):
        calls.append(concept)
        return real_sync(concept)

    monkeypatch.setattr(concept_module, "sync_concept_schema", sync)
    item.identify_by(item.a, item.b, item.a)
    assert list(item.identify_by.items()) == [("a", Integer), ("b", String)]
    item.identify_by(item.b)
    assert dict(item.identify_by) == {"b": String}
    item.identify_by()
    assert dict(item.identify_by) == {} and len(calls) == 3
    other = Concept(model, "Other")
    declare(model, "{Concept:Other} has {Primitive:String:c}")
    item.identify_by(item.a)
    for bad in [(item.b, other.c), (item.ref("i").a,)]:
        with pytest.raises(ValueError, match="^Cannot configure identity using property of another concept$"):
            item.identify_by(*bad)
        assert dict(item.identify_by) == {"a": Integer}


def test_callable_dict_copies_its_input(model):
    source = {"k": String}
    copy = CallableDict("concept", source)
    source["z"] = Integer
    assert dict(copy) == {"k": String} and copy.concept == "concept"
    assert dict(CallableDict("c")) == {} and dict(CallableDict("c", {})) == {}


def test_fact_class_names_are_a_contract():
    assert PropertyFact.__name__ == "PropertyFact" and RelationshipFact.__name__ == "RelationshipFact"
    assert ConceptReference.__name__ == "ConceptReference"
