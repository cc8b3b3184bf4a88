"""The schema overview (text and dictionaries), field listing and concept lookup of a model."""
import pytest

from morvik_duckdb import Boolean, Float, Integer, Model, String
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.semantics import inspect


@pytest.fixture
def model():
    m = Model("shop")
    yield m
    m.close()


def shop(m):
    customer = m.Concept("Customer")
    order = m.Concept("Order", identify_by={"region": String, "number": Integer})
    m.Property(f"{customer} has {String:name}")
    m.Property(f"{customer} has {String:email}")
    m.Relationship(f"{customer} places {order:orders}")
    m.Property(f"{order} has {Float:total}")
    return customer, order


def subtype_after_parent(m):
    account = m.Concept("Account", identify_by={"acct": Integer})
    m.Property(f"{account} has {String:owner}")
    premium = m.Concept("Premium", extends=[account])
    m.Relationship(f"{premium} is vip")
    m.Relationship(f"{premium} tagged {String:tag}")
    m.Property(f"{premium} managed by {account:manager}")


def only_links_and_a_bare_concept(m):
    a = m.Concept("A", identify_by={"k": Integer})
    m.Concept("Bare")
    b = m.Concept("B")
    m.Property(f"{b} points at {a:target}")


@pytest.mark.parametrize("declare, expected", [
    (lambda m: None, ["Model: shop"]),
    (shop, [
        "Model: shop",
        "  Concept: Customer",
        "    Identity: id",
        "    Properties: name, email",
        "    Relationships: orders",
        "  Concept: Order",
        "    Identity: region, number",
        "    Properties: region, number, total",
    ]),
    (subtype_after_parent, [
        "Model: shop",
        "  Concept: Account",
        "    Identity: acct",
        "    Properties: acct, owner",
        "  Concept: Premium",
        "    Identity: id",
        "    Properties: acct, owner, is_vip, tag",
        "    Relationships: manager",
    ]),
    (only_links_and_a_bare_concept, [
        "Model: shop",
        "  Concept: A",
        "    Identity: k",
        "    Properties: k",
        "  Concept: Bare",
        "    Identity: id",
        "  Concept: B",
        "    Identity: id",
        "    Relationships: target",
    ]),
], ids=["empty", "shop", "subtype", "links-only-and-bare"])
def test_overview_text(model, declare, expected):
    declare(model)
    overview = inspect.schema(model)
    assert repr(overview) == "\n".join(expected)
    assert str(overview) == repr(overview)


def test_overview_of_an_unnamed_model(clean_env):
    m = Model()
    try:
        assert repr(inspect.schema(m)) == "Model: model"
        assert inspect.schema(m).to_dict() == {"concepts": {}}
    finally:
        m.close()


def test_overview_dictionaries(model):
    customer, order = shop(model)
    subtype_after_parent(model)
    overview = inspect.schema(model)
    whole = overview.to_dict()
    assert list(whole["concepts"]) == ["Customer", "Order", "Account", "Premium"]
    assert whole["concepts"]["Customer"] == {
        "name": "Customer",
        "identity": ["id"],
        "properties": {
            "name": {"type": String, "column": "name"},
            "email": {"type": String, "column": "email"},
        },
        "relationships": {"orders": {"target": "Order", "inverse": None}},
    }
    premium = overview["Premium"]
    assert premium == whole["concepts"]["Premium"]
    assert premium["properties"]["is_vip"] == {"type": Boolean, "column": "is_vip"}
    assert premium["properties"]["tag"]["column"] == "tag"
    assert premium["relationships"] == {"manager": {"target": "Account", "inverse": None}}
    assert overview.to_dict() is not whole


def test_members_without_optional_fields(model):
    customer, _ = shop(model)
    email = customer.properties["email"]
    email.target_type = None
    del email.column_name
    entry = inspect.schema(model)["Customer"]["properties"]["email"]
    assert entry == {"type": None, "column": None}
    del email.target_type
    assert inspect.schema(model)["Customer"]["properties"]["email"]["type"] == "Any"


def test_lookup_of_an_unknown_concept(model):
    customer, _ = shop(model)
    for key, shown in (("Nope", "Nope"), (customer, "{Concept:Customer}")):
        with pytest.raises(KeyError) as caught:
            inspect.schema(model)[key]
        assert caught.value.args[0] == "Concept '" + shown + "' not found in model."


def test_overview_is_live(model):
    overview = inspect.schema(model)
    model.Concept("Late")
    assert repr(overview).splitlines()[1:] == ["  Concept: Late", "    Identity: id"]


def _names(refs):
    return [ref.name for ref in refs]


def test_fields_of_relations(model):
    customer, order = shop(model)
    listed = inspect.fields(customer)
    assert _names(listed) == ["name", "email"]
    assert all(isinstance(f, PropertyReference) and f.concept_ref is customer for f in listed)
    ref = customer.ref()
    through_ref = inspect.fields(ref)
    assert _names(through_ref) == ["name", "email"] and all(f.concept_ref is ref for f in through_ref)
    for handle in (customer.orders, customer.properties["orders"]):
        chained = inspect.fields(handle)
        assert _names(chained) == ["region", "number", "total"]
        # All fields are read through one traversal from the customer, not on Order itself.
        traversal = chained[0].concept_ref
        assert traversal.concept is order and traversal.relationship_path is not None
        assert all(f.concept_ref is traversal for f in chained)


def test_fields_of_a_multi_valued_link_keep_each_related_row_together(model):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order = model.Concept("Order", identify_by={"oid": Integer})
    model.Property(f"{order} has {Float:total}")
    model.Relationship(f"{customer} places {order:orders}")
    model.con.execute("INSERT INTO customer VALUES (1), (2)")
    model.con.execute('INSERT INTO "order" VALUES (10, 1.5), (11, 2.5), (12, 9.0)')
    model.con.execute("INSERT INTO rel_customer_orders_order VALUES (1, 10), (1, 11), (2, 12)")
    expected = sorted(model.con.execute(
        'SELECT r.source_id, o.oid, o.total FROM rel_customer_orders_order AS r '
        'JOIN "order" AS o ON o.oid = r.target_id'
    ).fetchall())
    for handle in (customer.orders, customer.properties["orders"]):
        frame = model.select(customer.cid, *inspect.fields(handle)).to_df()
        assert sorted(map(tuple, frame.itertuples(index=False))) == expected


def test_fields_pass_through(model):
    customer, order = shop(model)
    total = order.total
    total_member = order.properties["total"]
    for value in (total, total_member, "text", 3, None):
        result = inspect.fields(value)
        assert type(result) is tuple and len(result) == 1 and result[0] is value
    bare = model.Concept("Bare")
    assert inspect.fields(bare) == ()
    orders = customer.properties["orders"]
    del model.concept_index["Order"]
    assert inspect.fields(orders)[0] is orders


def test_to_concept(model):
    customer, order = shop(model)
    assert inspect.to_concept(customer) is customer
    assert inspect.to_concept(customer.ref()) is customer
    assert inspect.to_concept(order.total) is order
    assert inspect.to_concept(customer.orders) is order
    assert inspect.to_concept(customer.properties["orders"]) is order
    assert inspect.to_concept(order.properties["total"]) is order
    with pytest.raises(ValueError) as caught:
        inspect.to_concept(42)
    assert str(caught.value) == "Could not resolve handle 42 to a Concept."
    assert inspect.to_concept(42, None) is None
    orders = customer.properties["orders"]
    del model.concept_index["Order"]
    assert inspect.to_concept(orders, "fallback") == "fallback"
    with pytest.raises(ValueError, match="Could not resolve handle"):
        inspect.to_concept(orders)
