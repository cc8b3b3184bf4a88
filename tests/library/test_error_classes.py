"""The package's error classes on the library's roads: raised where the old class was, caught as it."""

import duckdb
import pytest

import morvik_duckdb as md
from morvik_duckdb import Float, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem
from morvik_duckdb.sql import errors


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


def test_every_class_is_reachable_from_the_root_and_is_the_packages():
    for name in md._ERROR_CLASSES:
        klass = getattr(md, name)
        assert klass is getattr(errors, name) and issubclass(klass, errors.MorvikError)
    assert issubclass(md.QueryError, duckdb.Error) and issubclass(md.EmptyVariableError, ValueError)
    from morvik_duckdb.query.query_errors import QueryError

    assert QueryError is md.QueryError
    with pytest.raises(AttributeError):
        md.NoSuchError  # noqa: B018


def test_a_variable_without_instances_is_the_callers_value_error(model):
    Item = model.Concept("Item", identify_by={"sku": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.cost = model.Property(f"{Item} has {Float:cost}")
    model.con.execute("INSERT INTO item (sku, cost) VALUES ('a', 1), ('b', 2)")
    problem = Problem(model)
    problem.solve_for(Item.qty, upper=1, where=[Item.cost > 100])
    problem.maximize(sum(Item.qty))
    with pytest.raises(ValueError) as caught:
        problem.solve()
    assert type(caught.value) is md.EmptyVariableError
    assert str(caught.value) == ("Problem has 0 variable instances for variable on Item. Make sure your where= "
                                 "filters match active data.")
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    # The model stays usable.
    assert model.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchall() == [(0,)]
