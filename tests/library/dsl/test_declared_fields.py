"""Declared node fields: reading one a node does not hold never resolves a model member."""

import warnings

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.nodes import field_of
from morvik_duckdb.dsl.property import Property

_MISSING = object()


@pytest.fixture
def shop(model):
    """Order -> Customer (with name); the customers' table also has a live column `score`."""
    customer = Concept(model, "Customer")
    order = Concept(model, "Order")
    Property(model, "{Concept:Customer} has {Primitive:String:name}")
    Property(model, "{Concept:Order} has {Concept:Customer:customer}")
    model.con.execute("ALTER TABLE " + customer.table_name + " ADD COLUMN score DOUBLE")
    return model, order, customer


def _model_state(model, *concepts):
    return (
        model.ref_counter,
        [sorted(concept.properties) for concept in concepts],
        [sorted(vars(concept)) for concept in concepts],
    )


@pytest.mark.parametrize(
    ("build", "field"),
    [
        (lambda order, customer: order.customer, "active_target"),
        (lambda order, customer: order.customer, "semiring"),
        (lambda order, customer: order.customer, "relationship_path"),
        (lambda order, customer: order.ref().customer, "active_target"),
        (lambda order, customer: customer, "lookup_fields"),
        (lambda order, customer: customer.ref(), "lookup_fields"),
        (lambda order, customer: customer.ref(), "relationship_path"),
    ],
)
def test_an_absent_declared_field_is_absent_without_side_effects(shop, build, field):
    model, order, customer = shop
    node = build(order, customer)
    assert field in type(node)._fields
    before = _model_state(model, order, customer)
    assert getattr(node, field, _MISSING) is _MISSING
    assert not hasattr(node, field)
    assert field_of(node, field, _MISSING) is _MISSING
    assert _model_state(model, order, customer) == before


def test_held_fields_read_plainly_and_members_still_resolve(shop):
    model, order, customer = shop
    through = order.customer
    # A navigation read holds the read it came through.
    name = through.name
    assert isinstance(name, PropertyReference)
    assert name.relationship_path is through
    assert field_of(name, "relationship_path") is through
    ref = customer.ref()
    assert field_of(ref, "concept") is ref.concept is customer
    # A live column that is no declared field still becomes a member on first read.
    score = customer.score
    assert isinstance(score, PropertyReference) and "score" in customer.properties


# Members named like fields the library reads off nodes of other kinds.
_FIELD_NAMED_MEMBERS = ("filters", "expr", "concept", "wrapper", "lookup_fields", "alias")


def _customer_with_members(model, names):
    """A concept Customer (identified by cid) with an Integer member of each name, and a Boolean `big`.

    Such names draw a warning that references cannot read them; the concept itself can.
    """
    customer = Concept(model, "Customer", identify_by={"cid": "Integer"})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            Property(model, "{Concept:Customer} has {Primitive:Integer:" + name + "}")
        Property(model, "{Concept:Customer} has {Primitive:Boolean:big}")
    return customer


@pytest.fixture
def field_named_shop(model):
    """Order -> Customer; Customer's members carry the names of node fields."""
    customer = _customer_with_members(model, _FIELD_NAMED_MEMBERS)
    order = Concept(model, "Order", identify_by={"oid": "Integer"})
    Property(model, "{Concept:Order} has {Concept:Customer:customer}")
    rows = [(1, 10, 11, 12, 13, 14, 15), (2, 20, 21, 22, 23, 24, 25), (3, None, 31, None, 33, None, 35)]
    model.define(*[customer.new(cid=row[0], **dict(zip(_FIELD_NAMED_MEMBERS, row[1:]))) for row in rows])
    model.define(*[order.new(oid=oid, customer=customer.lookup(cid=cid)) for oid, cid in
                   [(100, 1), (101, 2), (102, 3), (103, 1)]])
    return model, order, customer


def _members(model):
    """Each concept's members, and the attributes of member names it holds (no member starts with "_")."""
    return {
        name: (sorted(c.properties), sorted(k for k in vars(c) if not k.startswith("_")))
        for name, c in model._concepts.items()
    }


def test_members_named_like_node_fields_read_through_navigation(field_named_shop):
    model, order, customer = field_named_shop
    o = order.ref()
    query = model.where(o.customer.filters > 5).select(
        o.oid.alias("oid"), *(getattr(o.customer, name).alias("m_" + name) for name in _FIELD_NAMED_MEMBERS)
    )
    before = _members(model)
    got = sorted(tuple(row) for row in query.to_df().itertuples(index=False))
    # The library's own reads while it runs the query create no member.
    assert _members(model) == before
    columns = ", ".join("c." + '"' + name + '"' for name in _FIELD_NAMED_MEMBERS)
    expected = sorted(model.con.execute(
        "SELECT o.oid, " + columns + " FROM " + '"' + order.table_name + '"' + " o JOIN "
        + '"' + customer.table_name + '"' + " c ON c.cid = o.customer_id WHERE c.filters > 5"
    ).fetchall())
    assert got == expected
    assert [row[0] for row in got] == [100, 101, 103]


def test_a_rule_over_members_named_like_node_fields_registers(model, caplog):
    """The rule's walks read node fields, never the concept's members of those names."""
    names = ("filters", "expr", "args", "left", "right", "target", "concept", "prop_ref", "children")
    customer = _customer_with_members(model, names)
    model.define(*[customer.new(cid=i, **{name: i * 10 for name in names}) for i in (1, 2, 3)])
    before = _members(model)
    with caplog.at_level("WARNING"):
        model.where(customer.filters > 15, customer.left < 30).define(customer.big(True))
        got = sorted(model.where(customer.big == True).select(customer.cid).to_df()["cid"])  # noqa: E712
    assert not [r for r in caplog.records if "failed to register" in r.getMessage()]
    assert got == [row[0] for row in model.con.execute(
        "SELECT cid FROM customer WHERE filters > 15 AND \"left\" < 30 ORDER BY cid").fetchall()] == [2]
    assert _members(model) == before


def test_a_member_named_lookup_fields_is_no_lookup(model):
    """Only references look their entity up; a concept's `lookup_fields` is its member so named."""
    customer = _customer_with_members(model, ("lookup_fields", "score", "twice"))
    model.define(*[customer.new(cid=i, lookup_fields=i, score=i * 10) for i in (1, 2, 3)])
    model.define(customer.twice(customer.score * 2))
    got = sorted(model.where(customer.twice > 30).select(customer.cid.alias("cid")).to_df()["cid"])
    assert got == [row[0] for row in model.con.execute(
        "SELECT cid FROM customer WHERE score * 2 > 30 ORDER BY cid").fetchall()] == [2, 3]
