"""A refused load changes nothing: each case compares every table before and after.

The facts of one case go through `define` (and, when they are a pending rule,
through the settle that applies it); the refusal names what it could not write.
"""

import pandas as pd
import pytest

from loaded_rows import raw_rows, snapshot


@pytest.fixture
def stocked(shop):
    m, person, city, tag = shop
    m.define(city.new(code="OSL", label="Oslo"), city.new(code="BER", label="Berlin"))
    m.define(tag.new(label="red"), tag.new(label="blue"))
    m.define(person.new(id=1, name="Ann", home=city.lookup(code="OSL")), person.new(id=2, name="Bo"))
    m.flush_pending_rules()
    return shop


def _note(m, person):
    from morvik_duckdb import String

    note = m.Concept("Note")
    m.Property(f"{note} has {String:body}")
    m.Relationship(f"{note} mentions {person:mentions}")
    return note


def _weighted(m, person):
    from morvik_duckdb import Float

    m.Relationship(f"{person} owes {person:creditor} {Float:amount}")
    return person


def _frame(columns):
    from morvik_duckdb.query.wrapper import DataFrameWrapper

    return DataFrameWrapper(pd.DataFrame(columns))


def _rel_fact(name, source, target):
    from morvik_duckdb.dsl.concept_helpers import RelationshipFact

    return RelationshipFact(name, source, target)


CASES = {
    "literal lookup names no city": (
        lambda m, p, c, t: [p.new(id=9, home=c.lookup(code="NOPE"))],
        r"City.lookup\(code='NOPE'\), which matches no row",
    ),
    "literal lookup names two cities": (
        lambda m, p, c, t: [c.new(code="OSX", label="Oslo"), p.new(id=9, home=c.lookup(label="Oslo"))],
        r"City.lookup\(label='Oslo'\), which matches more than one row",
    ),
    "frame lookups name missing cities (first five and the count)": (
        lambda m, p, c, t: [p.new(id=(w := m.data(pd.DataFrame(
            {"pid": range(10, 18), "c": ["OSL"] + ["X" + str(i) for i in range(7)]}))).pid, home=c.lookup(code=w.c))],
        r"matches no row for 7 value\(s\): 'X0', 'X1', 'X2', 'X3', 'X4' and 2 more\. Nothing was written",
    ),
    "second creation's inline target is missing after the first wrote its bridge row": (
        lambda m, p, c, t: [p.new(id=3, tags=t.lookup(label="red")), p.new(id=4, tags=t.lookup(label="nope"))],
        r"sets 'tags' to Tag.lookup\(label='nope'\), which matches no row",
    ),
    "inline weighted-binary field": (
        lambda m, p, c, t: [_weighted(m, p).new(id=7, creditor=p.lookup(id=1))],
        r"sets 'creditor', a weighted-binary \(2 concepts \+ 1 value\) relationship.*model\.define\(ref\.creditor\(",
    ),
    "frame bridge column holds unknown tags": (
        lambda m, p, c, t: [p.new(id=(w := m.data(pd.DataFrame({"pid": [5, 6], "t": ["red", "zzz"]}))).pid, tags=w.t)],
        r"from column 't', whose Tag key matches no row for 1 value\(s\): 'zzz'",
    ),
    "frame bridge looks tags up by a field that is not their identity": (
        lambda m, p, c, t: [p.new(id=(w := m.data(pd.DataFrame({"pid": [5], "t": ["red"]}))).pid,
                                  tags=t.lookup(name=w.t))],
        r"'name' is no field of Tag \(its fields: label\)\. Nothing was written",
    ),
    "bulk bridge rows for a concept with no identity": (
        lambda m, p, c, t: [_note(m, p).new(body=(w := m.data(pd.DataFrame({"b": ["x"], "p": [1]}))).b, mentions=w.p)],
        r"many-to-many \(JoinTable-mapped\) relationship, but 'Note' has no identify_by",
    ),
    "only a bridge field comes from a frame": (
        lambda m, p, c, t: [p.new(id=5, tags=m.data(pd.DataFrame({"t": ["red"]})).t)],
        r"sets 'tags' from a data-input column, but no other field",
    ),
    "relationship fact names a person that does not exist": (
        lambda m, p, c, t: [p.new(id=3), _rel_fact("friend", p.lookup(id=3), p.lookup(id=99))],
        r"Person.lookup\(id=99\), which matches no row",
    ),
    "relationship fact mixes a column and a single value": (
        lambda m, p, c, t: [_rel_fact("friend", p.lookup(id=m.data(pd.DataFrame({"pid": [1]})).pid), p.lookup(id=2))],
        r"one end as a column and the other as a single value",
    ),
    "lookup-to-lookup link to a missing city keeps the old link": (
        lambda m, p, c, t: [p.lookup(id=1).home(c.lookup(code="NOPE"))],
        r"City.lookup\(code='NOPE'\), which matches no row",
    ),
    "a frame (no data input) looks up missing cities": (
        lambda m, p, c, t: [p.new(id=(w := _frame({"pid": [10, 11, 12], "c": ["OSL", "X1", None]})).pid,
                                  home=c.lookup(code=w.c))],
        r"City.lookup\(\.\.\.\), which matches no row for 1 value\(s\): 'X1'\. Nothing was written",
    ),
    "frame lookups name a missing city and give one key two rows: the lookup is named": (
        lambda m, p, c, t: [p.new(id=(w := _frame({"pid": [10, 10], "n": ["a", "b"], "c": ["X1", "OSL"]})).pid,
                                  name=w.n, home=c.lookup(code=w.c))],
        r"City.lookup\(\.\.\.\), which matches no row for 1 value\(s\): 'X1'",
    ),
    "frame-driven links to missing cities": (
        lambda m, p, c, t: [p.lookup(id=(w := m.data(pd.DataFrame({"pid": [1, 2], "c": ["BER", "ZZZ"]}))).pid)
                            .home(c.lookup(code=w.c))],
        r"City.lookup\(\.\.\.\), which matches no row for 1 value\(s\): 'ZZZ'",
    ),
}


@pytest.mark.parametrize("facts, message", CASES.values(), ids=list(CASES))
def test_a_refused_load_changes_nothing(stocked, facts, message):
    m, person, city, tag = stocked
    built = facts(m, person, city, tag)
    before = snapshot(m)
    with pytest.raises(ValueError, match=message):
        m.define(*built)
        m.flush_pending_rules()
    after = snapshot(m)
    # The frames the case registered as data inputs are its own; every other table is unchanged.
    assert {k: v for k, v in after.items() if not k.startswith("df_")} == {
        k: v for k, v in before.items() if not k.startswith("df_")
    }


def test_a_refused_load_sends_no_edges(stocked, capsys):
    m, person, _city, tag = stocked
    # Facts of looked-up entities are written, or refused, when define is called.
    with pytest.raises(ValueError):
        m.define(person.new(id=3, tags=tag.lookup(label="red")), person.new(id=4, tags=tag.lookup(label="nope")))
    assert m._pending_rules == []
    assert m._pending_edge_syncs is None
    assert "vesk_add_edge" not in capsys.readouterr().out


def test_a_load_inside_the_caller_s_transaction_is_the_caller_s_to_commit(stocked):
    m, person, _city, _tag = stocked
    before = snapshot(m)
    m.con.execute("BEGIN TRANSACTION").fetchall()
    m.define(person.new(id=8, name="Tmp"))
    assert raw_rows(m, "SELECT id FROM person WHERE id = 8") == [(8,)]
    m.con.execute("ROLLBACK").fetchall()
    assert snapshot(m) == before


def test_a_refused_frame_lookup_leaves_the_caller_s_transaction_usable(stocked):
    m, person, city, _tag = stocked
    raw = m.con._con
    w = _frame({"pid": [10, 11], "c": ["OSL", "X1"]})
    m.con.execute("BEGIN TRANSACTION").fetchall()
    with pytest.raises(ValueError, match=r"matches no row for 1 value\(s\): 'X1'"):
        m.define(person.new(id=w.pid, home=city.lookup(code=w.c)))
        m.flush_pending_rules()
    # An aborted transaction would refuse these statements (the raw connection: the refused rule
    # stays pending on the model's).
    raw.execute("INSERT INTO person (id, name) VALUES (8, 'Tmp')").fetchall()
    assert sorted(raw.execute("SELECT id FROM person WHERE id IN (8, 10, 11)").fetchall()) == [(8,)]
    raw.execute("ROLLBACK").fetchall()
    assert raw.execute("SELECT count(*) FROM person WHERE id IN (8, 10, 11)").fetchall() == [(0,)]
