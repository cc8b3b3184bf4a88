"""Small models for the tabular estimator's tests: a customer table whose churn and spend follow
from one another, with relations whose rows the test chooses."""

import duckdb
import pytest

from morvik_duckdb import Float, Integer, Model, String
from engine_release import close_model_and_connection


def open_model():
    return Model("tabular", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
                 require_extension=False)


@pytest.fixture
def model():
    """A model on its own connection that may load the unsigned tabular extension; import this
    fixture into a test module to use it."""
    m = open_model()
    yield m
    close_model_and_connection(m)


def churn_customers(model, n=40):
    """Customers keyed by scattered integers; spend i, tier alternating, churned 'yes' for the upper half."""
    customer = model.Concept("Customer", identify_by={"id": Integer})
    model.Property(f"{customer} has {Float:spend}")
    model.Property(f"{customer} has {String:tier}")
    model.Property(f"{customer} has {String:churned}")
    model.con.execute("SELECT 1")  # flushes the declarations
    for i in range(n):
        model.con.execute(
            "INSERT INTO customer (id, spend, tier, churned) VALUES (?, ?, ?, ?)",
            [i * 7919 % 1000, float(i), "gold" if i % 2 else "basic", "yes" if i >= n / 2 else "no"])
    return customer


class FrameRelation:
    """A relation over (id, target) of a concept whose rows are a given DataFrame."""

    def __init__(self, concept, target, frame):
        self.projections = [concept.id, getattr(concept, target)]
        self.frame = frame

    def to_df(self):
        return self.frame
