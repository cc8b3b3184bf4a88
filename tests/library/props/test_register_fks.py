"""Foreign-key discovery and registration: the report, the probes and the warning."""

import types
import warnings

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import ForeignKey, Property
from morvik_duckdb.dsl.relationship import JoinTable, Relationship
from morvik_duckdb.dsl.types import Integer
from morvik_duckdb.model.model_fk import discover_fk_candidates, register_fks
from morvik_duckdb.sql.model_session import session_of

EMPTY = {
    "discovered": 0,
    "registered": 0,
    "rejected_nullable_child": [],
    "rejected_parent_not_unique": [],
    "rejected_error": [],
}


class FakeEngine:
    """Stands in for vesk_register_fk on top of a real connection: records or refuses."""

    def __init__(self, con, refuse=()):
        self._con = con
        self.registered = []
        self.refuse = refuse

    def execute(self, sql, params=None):
        if sql == "SELECT vesk_register_fk(?, ?, ?, ?);":
            if tuple(params) in self.refuse:
                raise RuntimeError("child value 7 does not reference a parent row")
            self.registered.append(tuple(params))
            return self._con.execute("SELECT true")
        return self._con.execute(sql) if params is None else self._con.execute(sql, params)


class Cache:
    cleared = 0

    def clear(self):
        self.cleared += 1


@pytest.fixture
def shop(model):
    customer = Concept(model, "Customer", identify_by={"cid": Integer})
    order = Concept(model, "Order", identify_by={"oid": Integer})
    model._plan_cache = Cache()
    return customer, order


def test_no_connection_writes_nothing():
    model = types.SimpleNamespace(con=None, concept_index={})
    session_of(model).compiling.plan_cache = Cache()
    assert register_fks(model) is None
    assert not hasattr(model, "_fk_registration_report") and session_of(model).compiling.plan_cache.cleared == 0


def test_empty_model(model):
    model._plan_cache = Cache()
    register_fks(model, FakeEngine(model.con))
    assert model._fk_registration_report == EMPTY and model._plan_cache.cleared == 1


def test_discovery_shapes(model, shop):
    customer, order = shop
    Property(model, "{Concept:Order} placed by {Concept:Customer}")
    Relationship(model, "{Concept:Order} ships with {Concept:Order}", mapped_to=JoinTable("together", "a", "b"))
    Relationship(model, "{Concept:Customer} prefers {Concept:Order}", mapped_to=ForeignKey("fav"), fk_on_source=True)
    Relationship(model, "{Concept:Customer} owns {Concept:Order}", mapped_to=ForeignKey("owner"))
    Relationship(model, "{Concept:Customer} likes {Concept:Nowhere}")
    assert discover_fk_candidates(model) == [
        ("customer", "fav", "order", "oid"),
        ("order", "owner", "customer", "cid"),
        ("order", "placed_by_id", "customer", "cid"),
        ("together", "a", "order", "oid"),
        ("together", "b", "order", "oid"),
    ]


def test_probes_sort_every_key_into_one_place(model, shop):
    customer, order = shop
    Property(model, "{Concept:Order} placed by {Concept:Customer}", required=True)
    Property(model, "{Concept:Order} billed to {Concept:Customer}")
    model.con.execute("CREATE TABLE pair (a BIGINT, b BIGINT, PRIMARY KEY (a, b))")
    pair = Concept(model, "Pair", table_name="pair", identify_by={"a": Integer}, sync=False)
    Property(model, "{Concept:Order} in pair {Concept:Pair}", sync=False)
    model.con.execute('ALTER TABLE "order" ADD COLUMN in_pair_id BIGINT')
    model.con.execute('ALTER TABLE "order" ALTER COLUMN in_pair_id SET NOT NULL')
    engine = FakeEngine(model.con)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        register_fks(model, engine)
    report = model._fk_registration_report
    assert report["discovered"] == 3 and report["registered"] == 1
    assert engine.registered == [("order", "placed_by_id", "customer", "cid")]
    assert report["rejected_nullable_child"] == ["order.billed_to_id"]
    assert report["rejected_parent_not_unique"] == ["order.in_pair_id -> pair.a"]
    assert report["rejected_error"] == [] and pair.table_name == "pair"


def test_refusal_is_recorded_and_the_run_goes_on(model, shop):
    Property(model, "{Concept:Order} placed by {Concept:Customer}", required=True)
    Relationship(model, "{Concept:Order} ships with {Concept:Order}", mapped_to=JoinTable("together", "a", "b"))
    key = ("order", "placed_by_id", "customer", "cid")
    engine = FakeEngine(model.con, refuse={key})
    register_fks(model, engine)
    report = model._fk_registration_report
    assert report["rejected_error"] == [
        "order.placed_by_id -> customer.cid: child value 7 does not reference a parent row"
    ]
    assert report["registered"] == 2 and sorted(engine.registered) == [
        ("together", "a", "order", "oid"), ("together", "b", "order", "oid"),
    ]


def test_warning_when_no_parent_is_unique(model):
    model._plan_cache = Cache()
    for i in range(4):
        model.con.execute(f"CREATE TABLE p{i} (k BIGINT)")
        Concept(model, f"P{i}", table_name=f"p{i}", identify_by={"k": Integer}, sync=False)
    child = Concept(model, "Kid", identify_by={"kid": Integer})
    for i in range(4):
        Property(model, "{Concept:Kid} points at {Concept:P" + str(i) + "}", short_name=f"to{i}")
    with pytest.warns(RuntimeWarning) as record:
        register_fks(model, FakeEngine(model.con), stacklevel=2)
    (warning,) = record
    text = str(warning.message)
    assert text.startswith(
        "vesk: discovered 4 foreign key(s) and registered none -- every referenced parent lacks a "
        "single-column PRIMARY KEY/UNIQUE, so join elimination and every other foreign-key-dependent "
        "optimization is inert. For a benchmark fixture this usually means the data was generated "
        "before its loader began emitting constraints. First few: ['kid.to"
    )
    assert text.count("->") == 3 and warning.filename == __file__
    assert model._plan_cache.cleared == 1 and child.table_name == "kid"


def test_quoted_names_reach_the_probes_as_literals(model):
    model.con.execute("""CREATE TABLE "o'rg" ("i'd" BIGINT PRIMARY KEY)""")
    Concept(model, "Org", table_name="o'rg", identify_by={"i'd": Integer}, sync=False)
    Concept(model, "Emp", identify_by={"eid": Integer})
    Property(model, "{Concept:Emp} works at {Concept:Org}", column_name="o'rg_id", required=True)
    engine = FakeEngine(model.con)
    register_fks(model, engine)
    assert engine.registered == [("emp", "o'rg_id", "o'rg", "i'd")]
