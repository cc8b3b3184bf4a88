"""A query, rule, requirement or set operation built from concepts of two models is refused at its call.

Two models with a `person` table each: a part of the second compiled against the first reads the
first model's rows under the second's names (a join of `p1.id == p2.id` answered Ann/Ann, Bo/Bo).
Every call that puts parts together refuses, naming both models, and leaves both models as they were.
"""

import pytest

import morvik_duckdb as md
from morvik_duckdb import Integer, Model, String
from morvik_duckdb.dsl.query_start import select_on, where_on
from morvik_duckdb.query.query import select_query, where_query
from morvik_duckdb.reasoners.rules.model_rules import define
from morvik_duckdb.std.aggregates import count

NAMED_BOTH = r"^{call}\(\.\.\.\) combines concepts of two models, Model 'm1' and Model 'm2' -- "


def _people(name, names):
    m = Model(name)
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:flag}")
    for i, who in enumerate(names, start=1):
        m.con.execute("INSERT INTO person (id, name) VALUES (?, ?)", [i, who])
    return m, person


@pytest.fixture
def two():
    m1, a = _people("m1", ["Ann", "Bo"])
    m2, b = _people("m2", ["Xi", "Yu"])
    yield m1, a, m2, b
    m2.close()
    m1.close()


CASES = [
    ("where", lambda m1, a, m2, b, p, q: m1.where(p.id == q.id)),
    ("where", lambda m1, a, m2, b, p, q: m1.where(p.id > 0).where(q.id > 0)),
    ("select", lambda m1, a, m2, b, p, q: m1.where(p.id > 0).select(p.name, q.name)),
    ("select", lambda m1, a, m2, b, p, q: m1.select(q.name)),
    ("select", lambda m1, a, m2, b, p, q: m1.select(count(m2.where(q.id > 0).select(q.id)))),
    ("define", lambda m1, a, m2, b, p, q: m1.where(p.id > 0).define(q.flag(1))),
    ("define", lambda m1, a, m2, b, p, q: m1.where(p.id > 0).define(p.flag(q.id))),
    ("define", lambda m1, a, m2, b, p, q: m1.define(b.flag(3))),
    ("define", lambda m1, a, m2, b, p, q: m1.define(b.new(id=7, name="Zed"))),
    ("define", lambda m1, a, m2, b, p, q: m1.define(p.flag(1)).where(q.id > 0)),
    ("require", lambda m1, a, m2, b, p, q: m1.where(p.id > 0).require(q.id > 0)),
    ("require", lambda m1, a, m2, b, p, q: m1.require(b.id > 0)),
    ("require", lambda m1, a, m2, b, p, q: m1.require(m2.where(q.id > 5))),
    ("where", lambda m1, a, m2, b, p, q: md.where(p.id == q.id)),
    ("define", lambda m1, a, m2, b, p, q: md.define(p.flag(q.id))),
    ("union", lambda m1, a, m2, b, p, q: md.union(m1.where(p.id > 0).select(p.name), m2.select(q.name))),
    ("union", lambda m1, a, m2, b, p, q: md.union(p.id > 1, q.id > 1)),
    # The model's calls as the library's own layers start them.
    ("where", lambda m1, a, m2, b, p, q: where_on(m1, p.id == q.id)),
    ("select", lambda m1, a, m2, b, p, q: select_on(m1, q.name)),
    ("where", lambda m1, a, m2, b, p, q: where_query(m1, p.id > 0, q.id > 0)),
    ("select", lambda m1, a, m2, b, p, q: select_query(m1, p.name, q.name)),
    ("define", lambda m1, a, m2, b, p, q: define(m1, b.flag(3))),
]


@pytest.mark.parametrize("call, build", CASES, ids=[str(i) + "-" + c[0] for i, c in enumerate(CASES)])
def test_each_call_refuses_parts_of_another_model_and_changes_nothing(two, call, build):
    m1, a, m2, b = two
    p, q = a.ref(), b.ref()
    before = [(len(m.datalog_rules), len(m.requirements), len(getattr(m, "_pending_rules", ())))
              for m in (m1, m2)]
    with pytest.raises(ValueError, match=NAMED_BOTH.format(call=call)):
        build(m1, a, m2, b, p, q)
    after = [(len(m.datalog_rules), len(m.requirements), len(getattr(m, "_pending_rules", ())))
             for m in (m1, m2)]
    assert after == before
    # Both models answer from their own rows afterwards, nothing flagged.
    for m, person, names in ((m1, a, ["Ann", "Bo"]), (m2, b, ["Xi", "Yu"])):
        r = person.ref()
        assert sorted(m.where(r.id > 0).select(r.name).to_df()["name"]) == names
        assert m.con.execute("SELECT count(flag) FROM person").fetchone() == (0,)


def test_two_models_of_one_name_are_told_apart_in_the_message():
    m1, a = _people("model", ["Ann"])
    m2, b = _people("model", ["Xi"])
    try:
        with pytest.raises(ValueError, match="Model 'model' and another Model 'model' -- "):
            m1.where(a.id == b.id)
    finally:
        m2.close()
        m1.close()


def test_parts_of_one_model_pass_every_call(two):
    m1, a, _, _ = two
    p, q = a.ref(), a.ref()
    rows = m1.where(p.id == q.id).select(p.name.alias("x"), q.name.alias("y")).to_df()
    assert sorted(zip(rows["x"], rows["y"])) == [("Ann", "Ann"), ("Bo", "Bo")]
    m1.where(p.name == "Bo").define(p.flag(1))
    assert m1.con.execute("SELECT id, flag FROM person ORDER BY id").fetchall() == [(1, None), (2, 1)]


def _models_by_the_general_walk(*nodes):
    """The models of `nodes` as read off `dsl.nodes.walk`, node by node: the reference for the
    membership check's own walk."""
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.concept_helpers import ConceptReference, EntityCreation
    from morvik_duckdb.dsl.nodes import walk
    from morvik_duckdb.dsl.upper_kinds import QueryColumnKind, QueryKind, SetOperationColumnKind, SetOperationKind

    found = {}
    for node in nodes:
        for item in walk(node):
            if isinstance(item, ConceptReference):
                model = item.concept.model
            elif isinstance(item, Concept):
                model = item.model
            elif isinstance(item, EntityCreation):
                model = item.__dict__["_concept"].model
            elif isinstance(item, (QueryKind, SetOperationKind)):
                model = item.model
            elif isinstance(item, QueryColumnKind):
                model = item.query.model
            elif isinstance(item, SetOperationColumnKind):
                model = item.union_query.model
            else:
                continue
            found.setdefault(id(model), model)
    return list(found.values())


def test_the_membership_walk_meets_the_models_the_general_walk_meets(two):
    """Parts of the other model hidden where only one kind of field leads: a list inside a call's
    arguments, a tuple, an entity creation's field values, a nested query, a node shared by two
    parts; the first model met decides the order the refusal names them in."""
    from morvik_duckdb.dsl.expression import FunctionCallExpression
    from morvik_duckdb.query.model_membership import models_of

    m1, a, m2, b = two
    p, q = a.ref(), b.ref()
    shared = q.name == "Xi"
    cases = [
        (p.id > 0,),
        (p.id == q.id,),
        (q.id == p.id,),
        (FunctionCallExpression("coalesce", [[p.name, [q.name]], None]),),
        (FunctionCallExpression("coalesce", [(p.name, q.name)]),),
        (FunctionCallExpression("coalesce", [[None, q.name]]),),
        (b.new(id=7, name=p.name),),
        (count(m2.where(q.id > 0).select(q.id)),),
        (p.id > 0, shared, shared & (p.id > 1)),
        ([p.id > 0, [q.id > 0]],),
        (None, p.name),
    ]
    for nodes in cases:
        expected = _models_by_the_general_walk(*nodes)
        assert [id(m) for m in models_of(*nodes)] == [id(m) for m in expected], nodes
    assert models_of(q.id == p.id) == [m2, m1]
    assert models_of(FunctionCallExpression("coalesce", [[p.name, [q.name]]])) == [m1, m2]
