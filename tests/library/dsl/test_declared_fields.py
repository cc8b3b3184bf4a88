"""Declared node fields: reading one a node does not hold never resolves a model member."""

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.node_utils import read_field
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
    assert read_field(node, field, _MISSING) is _MISSING
    assert _model_state(model, order, customer) == before


def test_held_fields_read_plainly_and_members_still_resolve(shop):
    model, order, customer = shop
    through = order.customer
    # A navigation read holds the read it came through.
    name = through.name
    assert isinstance(name, PropertyReference)
    assert name.relationship_path is through
    assert read_field(name, "relationship_path") is through
    ref = customer.ref()
    assert read_field(ref, "concept") is ref.concept is customer
    # A live column that is no declared field still becomes a member on first read.
    score = customer.score
    assert isinstance(score, PropertyReference) and "score" in customer.properties
