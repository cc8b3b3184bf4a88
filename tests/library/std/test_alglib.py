"""Algebraic relationship properties: recorded on the relationship, registered with the engine."""

import types

import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.std import alglib


@pytest.fixture
def model():
    m = Model("alglib")
    yield m
    m.close()


@pytest.fixture
def knows(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    return model.Relationship(f"{person} knows {person:friend}")


@pytest.fixture
def registrations(monkeypatch):
    """The (name, word) pairs registered through the model's connection, in order."""
    seen = []
    real = ConnectionProxy.execute

    def spy(self, query, *args, **kwargs):
        if "vesk_register_relationship_property" in str(query):
            assert str(query) == "SELECT vesk_register_relationship_property(?, ?);"
            seen.append(tuple(args[0]))
        return real(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", spy)
    return seen


WORDS = [
    (alglib.symmetric, "symmetric"),
    (alglib.transitive, "transitive"),
    (alglib.reflexive, "reflexive"),
    (alglib.irreflexive, "irreflexive"),
    (alglib.antisymmetric, "antisymmetric"),
]


@pytest.mark.parametrize("declare, word", WORDS, ids=[w for _d, w in WORDS])
def test_each_word_is_recorded_and_registered(knows, registrations, declare, word):
    assert declare(knows) is None
    assert knows._algebraic_properties == {word}
    assert registrations == [("friend", word)]
    assert not hasattr(knows, "_max_cardinality")


def test_a_word_declared_twice_is_kept_once_and_registered_twice(knows, registrations):
    alglib.symmetric(knows)
    alglib.symmetric(knows)
    assert knows._algebraic_properties == {"symmetric"}
    assert len(registrations) == 2


def test_equivalence_relation_is_three_declarations_in_order(knows, registrations):
    alglib.symmetric(knows)
    alglib.equivalence_relation(knows)
    assert knows._algebraic_properties == {"reflexive", "symmetric", "transitive"}
    assert [word for _name, word in registrations] == ["symmetric", "reflexive", "symmetric", "transitive"]


def test_max_cardinality_is_stored_unchecked_and_never_registered(knows, registrations):
    alglib.max_cardinality(knows)
    assert knows._max_cardinality == 1
    for limit in (5, 0, "many"):
        alglib.max_cardinality(knows, limit)
        assert knows._max_cardinality == limit
    assert registrations == [] and not hasattr(knows, "_algebraic_properties")


@pytest.mark.parametrize("declare", [d for d, _w in WORDS] + [alglib.equivalence_relation, alglib.max_cardinality])
def test_only_relationships_take_a_declaration(model, declare):
    person = model.Concept("Person", identify_by={"id": Integer})
    age = model.Property(f"{person} has {Integer:age}")
    for wrong in (age, person, "knows"):
        with pytest.raises(TypeError, match="^alglib relation properties can only be declared on Relationship types\\.$"):
            declare(wrong)
    assert not hasattr(age, "_algebraic_properties") and not hasattr(age, "_max_cardinality")


def test_a_failing_registration_is_dropped_and_the_word_kept(knows):
    def broken(*_args):
        raise RuntimeError("no engine here")

    knows.model = types.SimpleNamespace(con=types.SimpleNamespace(execute=broken))
    alglib.transitive(knows)
    knows.model = None
    alglib.antisymmetric(knows)
    assert knows._algebraic_properties == {"transitive", "antisymmetric"}


def test_a_full_catalog_synchronisation_registers_the_words_again(model, knows, monkeypatch):
    from morvik_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
    from morvik_duckdb.schema.catalog_batch import CatalogBatch

    alglib.symmetric(knows)
    alglib.transitive(knows)
    added = []
    real = CatalogBatch.add
    monkeypatch.setattr(CatalogBatch, "add", lambda self, fn, params, **facts: (
        added.append((fn, tuple(params))), real(self, fn, params, **facts))[1])
    sync_catalog_to_cpp(model, force=True)
    words = {params[1] for fn, params in added if fn == "vesk_register_relationship_property"}
    assert {"symmetric", "transitive"} <= words
