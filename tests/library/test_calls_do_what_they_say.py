"""Declarations, loads and raw SQL either do what they say, with types and values kept exactly, or
refuse at the call, naming the call, the offending name or value and the fix.

A refused call changes nothing: the list of tables and columns, the rows of every model table and the
rows of a bystander table the model never touches are the same before and after.
"""

import datetime
import decimal
import json
import uuid

import pandas as pd
import pytest

from morvik_duckdb import Any, Integer, Model, Number, String
from morvik_duckdb.dsl.concept_helpers import RelationshipFact
from morvik_duckdb.std import aggregates as agg


class World:
    """Person (id) with name, age, a Tag and liked Tags; `friend` is derived by a rule."""

    def __init__(self):
        m = Model("say")
        m.con.execute("CREATE TABLE bystander (k INTEGER, v VARCHAR)").fetchall()
        m.con.execute("INSERT INTO bystander VALUES (1, 'a'), (2, NULL)").fetchall()
        person = m.Concept("Person", identify_by={"id": Integer})
        tag = m.Concept("Tag", identify_by={"tid": Integer})
        m.Property(f"{person} has {String:name}")
        m.Property(f"{person} has {Integer:age}")
        m.Property(f"{person} has {tag:tag}")
        m.Relationship(f"{person} likes {tag:likes}")
        self.knows = m.Relationship(f"{person} knows {person:friend}")
        m.define(tag.new(tid=1), tag.new(tid=2), person.new(id=1, name="Ann", age=40),
                 person.new(id=2, name="Bo", age=20), person.new(id=3, name="Cy", age=50))
        m.flush_pending_rules()
        a, b = person.ref(), person.ref()
        m.where(a.age > 30, b.age > 30, a.id != b.id).define(a.friend(b))
        m.con.execute("SELECT 1").fetchall()  # evaluates the rule
        self.m, self.person, self.tag = m, person, tag

    def raw(self, sql):
        return sorted(self.m.con._con.execute(sql).fetchall(), key=repr)

    def state(self):
        """Tables with their columns and types, and every table's rows, read past the proxy."""
        columns = self.raw(
            "SELECT schema_name, table_name, column_name, data_type FROM duckdb_columns() "
            "WHERE NOT internal AND database_name = current_database()"
        )
        tables = sorted({(schema, table) for schema, table, _c, _t in columns})
        rows = {table: self.raw('SELECT * FROM "' + schema + '"."' + table + '"') for schema, table in tables}
        return columns, rows


@pytest.fixture
def w():
    world = World()
    yield world
    world.m._pending_rules.clear()
    world.m.close()


def _frame(w, **columns):
    return w.m.data(pd.DataFrame(columns))


def _settled(w, *facts):
    """Define facts that wait as a body-less rule (they read lookups), and settle them at once."""
    w.m.define(*facts)
    w.m.flush_pending_rules()


# Each case prepares what it needs (data inputs, a table in the way) and returns the call to refuse.
REFUSALS = {
    "2 a key given two different rows in one frame": (
        lambda w: (lambda f=_frame(w, id=[7, 7, 8], name=["a", "b", "c"]):
                   w.m.define(w.person.new(id=f.id, name=f.name))),
        ValueError,
        r"^model\.define\(Person\.new\(\.\.\.\)\) gives the key id=7 two different rows in one load: name='a' and "
        r"name='b'\. Nothing was written -- keep one row per key",
    ),
    "2 a key given two different rows as literals": (
        lambda w: lambda: w.m.define(w.person.new(id=7, name="a", age=1), w.person.new(id=7, name="a", age=2)),
        ValueError,
        r"gives the key id=7 two different rows in one load: age=1 and age=2\. Nothing was written",
    ),
    "3 a member call into a rule-derived relationship": (
        lambda w: lambda: _settled(w, w.person.lookup(id=1).friend(w.person.lookup(id=2))),
        ValueError,
        r"^An unconditional define\(\) \(no \.where\(\)\) can't safely write to property 'friend' -- it already "
        r"has a registered where\(\.\.\.\)\.define\(\.\.\.\) rule\..*Use model\.define_facts\(\.\.\.\) instead",
    ),
    "3 a relationship call into a rule-derived relationship": (
        lambda w: lambda: w.m.where().define(w.person.friend(w.person.lookup(id=1), w.person.lookup(id=2))),
        ValueError,
        r"^An unconditional define\(\) \(no \.where\(\)\) can't safely write to relationship 'friend'",
    ),
    "3 a relationship call stated as a literal fact": (
        lambda w: lambda: _settled(w, w.knows(w.person.lookup(id=2), w.person.lookup(id=3))),
        ValueError,
        r"can't safely write to relationship 'friend'",
    ),
    "3 a link stated on a new entity into a rule-derived relationship": (
        lambda w: lambda: w.m.define(RelationshipFact("friend", w.person.new(id=5), w.person.lookup(id=1))),
        ValueError,
        r"can't safely write to relationship 'friend'",
    ),
    "3 a field of a new entity that a rule derives": (
        lambda w: lambda: (w.m.where(w.person.age > 45).define(w.person.name("old")),
                           w.m.define(w.person.new(id=5, name="Eve"))),
        ValueError,
        r"can't safely write to property 'name' -- it already has a registered where",
    ),
    "4 a frame without the key column": (
        lambda w: (lambda f=_frame(w, name=["a"]): w.m.define(w.person.new(name=f.name))),
        ValueError,
        r"^model\.define\(Person\.new\(\.\.\.\)\) gives no 'id', the key of Person, and its BIGINT column cannot "
        r"hold the UUID.*pass id=\.\.\. \(a value, or a column of the data input; the data input's columns are name\)",
    ),
    "4 a lookup by a Series for one entity": (
        lambda w: lambda: _settled(w, w.person.new(id=9, tag=w.tag.lookup(tid=pd.Series([1, 2])))),
        ValueError,
        r"^model\.define\(Person\.new\(\.\.\.\)\) sets 'tag' to Tag\.lookup\(\.\.\.\) by a pandas Series.*"
        r"Nothing was written -- bring the values in with w = model\.data\(frame\)",
    ),
    "4 a bridge lookup by a frame column for one entity": (
        lambda w: (lambda f=_frame(w, tid=[1, 2]): _settled(w, w.person.new(id=9, likes=w.tag.lookup(tid=f.tid)))),
        ValueError,
        r"sets 'likes' from a data-input column, but no other field of the \.new\(\.\.\.\) comes from that input",
    ),
    "4 a misspelt lookup field over a frame": (
        lambda w: (lambda f=_frame(w, id=[9], t=[1]): _settled(w, w.person.new(id=f.id, tag=w.tag.lookup(tidd=f.t)))),
        ValueError,
        r"^model\.define\(\.\.\.\) looks up Tag\.lookup\(tidd=\.\.\.\), but 'tidd' is no field of Tag "
        r"\(its fields: tid\)\. Nothing was written -- correct the field name\.",
    ),
    "4 a misspelt lookup field of a literal": (
        lambda w: lambda: _settled(w, w.person.new(id=9, tag=w.tag.lookup(tidd=1))),
        ValueError,
        r"'tidd' is no field of Tag \(its fields: tid\)",
    ),
    "6 a reading without its f prefix": (
        lambda w: lambda: w.m.Property("{person} has {String:nick}"),
        ValueError,
        r"^Model\.Property\('\{person\} has \{String:nick\}'\): '\{person\}' is no placeholder, so it would declare "
        r"nothing -- the text reads like an f-string written without its f prefix\. Write Property\(f'",
    ),
    "6 a property declared again with another type": (
        lambda w: lambda: w.m.Property(f"{w.person} has {Integer:name}"),
        ValueError,
        r"^Model\.Property\('\{Concept:Person\} has \{Primitive:Integer:name\}'\): Person\.name is already declared "
        r"as String \(column type VARCHAR\); declaring it again as Integer would leave the column VARCHAR\.",
    ),
    "7 define with a DataFrame": (
        lambda w: lambda: w.m.define(pd.DataFrame({"id": [5]})),
        TypeError,
        r"^model\.define\(\) was given a DataFrame, which states no fact, so nothing would be written -- bring "
        r"the rows in as a data input.*w = model\.data\(df\), then model\.define\(Concept\.new\(id=w\.id",
    ),
    "8 a required column over rows without values": (
        lambda w: lambda: w.m.Property(f"{w.person} has {String:email}", required=True),
        ValueError,
        r"^person\.email was declared required=True, but it could not be made NOT NULL",
    ),
    "8 a table in the way of a bridge": (
        lambda w: (w.m.con.execute("CREATE TABLE rel_person_rel_tag (a INT, b INT)").fetchall(),
                   lambda: w.m.Relationship(f"{w.person} rel {w.tag:rel}"))[1],
        ValueError,
        r"^Relationship 'rel' needs the bridge table 'rel_person_rel_tag' with the columns source_id, target_id, "
        r"but a table of that name is there already with the columns a, b .*mapped_to=JoinTable\(",
    ),
    "9 a statement that fails": (
        lambda w: lambda: w.m.exec_sql("SELEC 1"),
        RuntimeError,
        r"(?s)^Model\.exec_sql\(\): the statement failed and returned no rows -- ParserException: .*SELEC.* -- "
        r"correct the statement",
    ),
    "12 a membership test on a DSL value": (
        lambda w: lambda: w.person.age in [1, 2],
        TypeError,
        r"A membership test `x in \[\.\.\.\]` asks the same of each comparison -- use x\.isin\(\[\.\.\.\]\)",
    ),
    "12 the built-in sum over a DSL value": (
        lambda w: lambda: sum(w.person.age),
        TypeError,
        r"^Morvik expressions can't be iterated \(PropertyReference\).*agg\.sum\(x\)",
    ),
}


@pytest.mark.parametrize("prepare, error, message", REFUSALS.values(), ids=list(REFUSALS))
def test_a_refused_call_names_the_fix_and_changes_nothing(w, prepare, error, message):
    call = prepare(w)
    before = w.state()
    with pytest.raises(error, match=message):
        call()
    assert w.state() == before
    assert w.raw("SELECT * FROM bystander") == [(1, "a"), (2, None)]


def test_refused_facts_leave_derived_links_as_the_rule_makes_them(w):
    with pytest.raises(ValueError):
        w.m.where().define(w.person.friend(w.person.lookup(id=1), w.person.lookup(id=2)))
    assert w.raw("SELECT * FROM rel_person_friend_person") == [(1, 3), (3, 1)]


# -- what is done is done exactly -----------------------------------------------------------------------

EXACT = (170141183460469231731687303715884105727, datetime.date(2024, 2, 29), decimal.Decimal("123456789012345.678"))


@pytest.mark.parametrize("source", ["src.ledger", "ledger_src"])
def test_a_table_copy_keeps_types_and_values(w, source):
    m = w.m
    if "." in source:
        m.con.execute("CREATE SCHEMA src").fetchall()
    m.con.execute("CREATE TABLE " + source + " (h HUGEINT, d DATE, x DECIMAL(18,3))").fetchall()
    m.con.execute("INSERT INTO " + source + " VALUES (?, ?, ?)", list(EXACT)).fetchall()
    copy = m.Table(source)
    name = copy._wrapper_name
    assert w.raw("SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = 'main' AND table_name = '"
                 + name + "'") == sorted(
        [("h", "HUGEINT"), ("d", "DATE"), ("x", "DECIMAL(18,3)")], key=repr)
    assert w.raw('SELECT * FROM "' + name + '"') == [EXACT]
    # A load from the copy reads the copy, not its frame of floats.
    entry = m.Concept("Entry", identify_by={"d": String})
    m.Property(f"{entry} has {Number.size(18, 3):x}")
    m.define(entry.new(d=copy.d, x=copy.x))
    assert w.raw("SELECT d, x FROM entry") == [("2024-02-29", EXACT[2])]


def test_repeated_rows_that_agree_are_one_entity(w):
    f = _frame(w, id=[7, 7, 8], name=["a", "a", None])
    w.m.define(w.person.new(id=f.id, name=f.name), w.person.new(id=9, name="z"), w.person.new(id=9, name="z"))
    assert w.raw("SELECT id, name FROM person WHERE id > 6") == [(7, "a"), (8, None), (9, "z")]


@pytest.mark.parametrize("load", [
    lambda w: w.m.define(w.person.new(id=1, name="Zed"), w.person.new(id=6, name="Fay")),
    lambda w: w.m.define(w.person.new(id=(f := _frame(w, id=[1, 6], name=["Zed", "Fay"])).id, name=f.name)),
])
def test_a_load_that_names_a_stored_entity_with_other_values_keeps_it_and_says_so(w, load):
    with pytest.warns(UserWarning, match=r"model\.define\(Person\.new\(\.\.\.\)\): Person id=1 is stored already, "
                                         r"so the load left it as it is: name='Ann' stays, name='Zed' was not written\. "
                                         r"A load never changes a stored entity -- write the member instead, e\.g\. "
                                         r"Person\.lookup\(id=1\)\.name\(\.\.\.\)\."):
        load(w)
    assert w.raw("SELECT id, name FROM person WHERE id IN (1, 6)") == [(1, "Ann"), (6, "Fay")]


def test_a_load_that_repeats_stored_entities_exactly_says_nothing(w, recwarn):
    w.m.define(w.person.new(id=1, name="Ann", age=40), w.person.new(id=2, name="Bo", age=20))
    assert [str(x.message) for x in recwarn] == []


def test_any_declares_a_double_value(w):
    w.m.Property(f"{w.person} has {Any:score}")
    w.m.define(w.person.lookup(id=1).score(2.5))
    w.m.flush_pending_rules()
    assert w.raw("SELECT data_type FROM duckdb_columns() WHERE table_name = 'person' AND column_name = 'score'") \
        == [("DOUBLE",)]
    assert w.raw("SELECT id, score FROM person WHERE score IS NOT NULL") == [(1, 2.5)]


@pytest.mark.parametrize("declare, warning", [
    (lambda w: w.m.Property(f"{w.person} has {Integer:target}"),
     r"the member name 'target' is one that concept references never resolve.*column_name='target'"),
    (lambda w: w.m.Relationship(f"{w.person} follows {w.tag:values}"),
     r"the member name 'values' is one that concept references never resolve"),
    (lambda w: w.m.Property(f"{w.person} has {String}"),
     r"the value placeholder has no member name, so the property is named 'has'.*Write \{Type:<name>\}"),
])
def test_declarations_prescribed_as_they_are_say_what_happened(w, declare, warning):
    with pytest.warns(UserWarning, match=warning):
        declare(w)


def test_a_member_named_like_a_reference_field_is_read_on_the_concept_and_named_on_the_reference(w):
    with pytest.warns(UserWarning):
        w.m.Property(f"{w.person} has {Integer:target}")
    w.m.define(w.person.new(id=4, target=5))
    assert list(w.m.where(w.person.target > 1).select(w.person.target).to_df()["target"]) == [5]
    with pytest.raises(AttributeError, match=r"'target' names a member of Person, but references keep that name"):
        w.person.ref().target


@pytest.mark.parametrize("sql, expected", [
    ("SELECT '9a1b2c3d-0000-4000-8000-00000000000a'::UUID AS v;", "9a1b2c3d-0000-4000-8000-00000000000a"),
    ("SELECT TIME '12:34:56.5' AS v ;\n", "12:34:56.5"),
    ("SELECT INTERVAL '14 months 3 days' AS v;", "1 year 2 months 3 days"),
    ("SELECT 'ab\\x01'::BLOB AS v;", "ab\\x01"),
    ("SELECT 170141183460469231731687303715884105727::HUGEINT AS v;", 170141183460469231731687303715884105727),
])
def test_exec_sql_of_a_statement_with_its_semicolon_keeps_the_value(w, sql, expected):
    assert json.loads(w.m.exec_sql(sql)) == [{"v": expected}]


def test_the_default_graph_makes_one_bridge_per_edge_member():
    from morvik_duckdb import Graph

    m = Model("say_graph")
    try:
        Graph(m, directed=True, weighted=True)
        tables = m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
        assert tables == [("edge",), ("node",), ("rel_edge_dst_node",), ("rel_edge_src_node",)]
    finally:
        m.close()


def test_isin_and_the_aggregates_are_what_the_messages_name(w):
    assert w.person.age.isin([1, 2]) is not None
    assert list(w.m.select(agg.sum(w.person.age).alias("s")).to_df()["s"]) == [110]


def test_a_scalar_of_a_uuid_key_still_gets_its_made_up_identity():
    m = Model("say_uuid")
    try:
        note = m.Concept("Note")
        m.Property(f"{note} has {String:body}")
        m.define(note.new(body="x"))
        (key,), = m.con._con.execute("SELECT id FROM note").fetchall()
        assert uuid.UUID(str(key))
    finally:
        m.close()


@pytest.mark.parametrize("weight, expected", [
    (2.0, [(1, 0.0), (2, 1.0), (3, 3.0)]),
    (-5.0, "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee adding an edge "
           "never decreases path cost). Found negative value -5.0 in 'rel_node_to_node.len'."),
])
def test_shortest_paths_over_weights_stored_in_a_relationship(weight, expected):
    from morvik_duckdb import Float

    m = Model("say_paths")
    try:
        node = m.Concept("Node", identify_by={"id": Integer})
        m.Property(f"{node} has {Float:dist}")
        road = m.Relationship(f"{node} road {node:to} {Float:len}")
        m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)").fetchall()
        m.con.execute("INSERT INTO rel_node_to_node VALUES (1, 2, 1.0), (2, 3, ?)", [weight]).fetchall()
        n, p, q, r, length = node.ref(), node.ref(), node.ref(), node.ref(), Float.ref()
        m.where(n.id == 1).define(n.dist(0.0))
        m.where(road(p, q, length)).define(q.dist(agg.min(p.dist + length)))
        query = m.where(r.dist >= -100).select(r.id, r.dist)
        if isinstance(expected, str):
            with pytest.raises(ValueError) as refused:
                query.to_df()
            assert str(refused.value) == expected + (
                " -- the rule writing Node.dist was taken back: the model's other rules and its data are as "
                "they were before it. Correct the rule and define it again.")
            # Reported once: the refused rule went, the start node's rule stays and answers.
            assert sorted((int(i), float(d)) for i, d in query.to_df().values.tolist()) == [(1, 0.0)]
        else:
            assert sorted((int(i), float(d)) for i, d in query.to_df().values.tolist()) == expected
    finally:
        m._pending_rules.clear()
        m.datalog_rules.clear()
        m.close()
