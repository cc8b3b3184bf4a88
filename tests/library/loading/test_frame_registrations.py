"""A load reads a frame where it is and leaves no registration of its own behind.

A frame that is no data input of the model is registered for the load and
unregistered when it is done, whatever its outcome; a data input made by
`Model.data` stays registered under its own name and is copied into a table of
that name only when something asks for the name (a query), never for a load.
The rows written are compared with a hand-written INSERT of the same frame.
"""

import pandas as pd
import pytest

from morvik_duckdb import select, where
from loaded_rows import errors_in_threads, frame_input

PEOPLE = pd.DataFrame({"pid": [10, 11, 12, 13], "n": ["a", None, "c", "d"], "c": ["OSL", "BER", None, "OSL"]})


# Read on the raw connection under the model: a refused rule stays pending on the model's own.
def _registered(m):
    return sorted(r[0] for r in m.con._con.execute(
        "SELECT view_name FROM duckdb_views() WHERE temporary AND NOT internal").fetchall())


def _tables(m):
    return sorted(r[0] for r in m.con._con.execute("SELECT table_name FROM duckdb_tables()").fetchall())


def _people(m):
    return sorted(m.con._con.execute("SELECT id, name, home_id FROM person").fetchall(), key=repr)


def _hand_insert(m, frame):
    """The people after the rows of `frame` went in by a plain INSERT resolving each code by hand."""
    m.con.register("__oracle", frame)
    try:
        rows = m.con.execute(
            "SELECT pid, n, (SELECT c2.code FROM city c2 WHERE c2.code = f.c) FROM __oracle f").fetchall()
    finally:
        m.con.unregister("__oracle")
    stored = m.con.execute("SELECT id, name, home_id FROM person").fetchall()
    return sorted(stored + rows, key=repr)


@pytest.fixture
def cities(shop):
    m, person, city, tag = shop
    m.define(city.new(code="OSL", label="Oslo"), city.new(code="BER", label="Berlin"))
    m.define(person.new(id=1, name="Ann", home=city.lookup(code="OSL")))
    m.flush_pending_rules()
    return shop


OUTCOMES = {
    "written": (PEOPLE, None),
    "a lookup that misses": (PEOPLE.assign(c=["OSL", "XX", None, "OSL"]), r"matches no row for 1 value\(s\): 'XX'"),
    "a key given two rows": (PEOPLE.assign(pid=[10, 10, 12, 13]), r"gives the key id=10 two different rows"),
}


@pytest.mark.parametrize("kind", ["pandas", "arrow", "data input"])
@pytest.mark.parametrize("outcome", list(OUTCOMES))
def test_a_load_writes_the_hand_insert_and_leaves_no_registration_of_its_own(cities, kind, outcome):
    m, person, city, tag = cities
    frame, refusal = OUTCOMES[outcome]
    before, tables = _registered(m), _tables(m)
    expected = _people(m) if refusal else _hand_insert(m, frame)
    w = frame_input(m, frame, kind)
    own = [] if kind != "data input" else [w.__dict__.get("_uncopied_name")]

    def load():
        m.define(person.new(id=w.pid, name=w.n, home=city.lookup(code=w.c)))
        m.flush_pending_rules()

    if refusal:
        with pytest.raises(ValueError, match=refusal):
            load()
    else:
        load()
    assert _people(m) == expected
    assert _registered(m) == sorted(before + own)
    # The load read the frame where it is: no table was made for it.
    assert _tables(m) == tables


def test_a_data_input_is_copied_when_a_query_first_names_it(cities):
    m, person, city, tag = cities
    w = m.data(PEOPLE)
    m.define(person.new(id=w.pid, name=w.n, home=city.lookup(code=w.c)))
    name = w.__dict__.get("_uncopied_name")
    assert name not in _tables(m)
    got = where(person.id == w.pid, person.name == w.n).select(person.id).to_df()
    assert sorted(got["id"]) == [10, 12, 13]
    assert w.__dict__.get("_uncopied_name") is None and w._wrapper_name == name and name in _tables(m)
    assert sorted(m.con.execute('SELECT pid FROM "' + name + '"').fetchall()) == [(10,), (11,), (12,), (13,)]
    # Later loads of the copied input read it as before.
    more = m.data(pd.DataFrame({"pid": [20], "n": ["z"], "c": ["BER"]}))
    m.define(person.new(id=more.pid, name=more.n, home=city.lookup(code=more.c)))
    assert select(person.id).where(person.id == 20).to_df()["id"].tolist() == [20]


def test_loads_from_threads_write_every_frame_and_leave_no_registration(cities):
    m, person, city, tag = cities
    before = _registered(m)
    frames = [
        pd.DataFrame({"pid": [100 * t + i for i in range(50)], "n": ["t%d" % t] * 50, "c": ["OSL", "BER"] * 25})
        for t in range(1, 7)
    ]
    expected = sorted(
        _people(m) + [(pid, f["n"][0], c) for f in frames for pid, c in zip(f["pid"], f["c"])], key=repr)

    def load(frame, kind):
        w = frame_input(m, frame, kind)
        m.define(person.new(id=w.pid, name=w.n, home=city.lookup(code=w.c)))
        m.flush_pending_rules()

    calls = [lambda f=f, i=i: load(f, ("pandas", "arrow")[i % 2]) for i, f in enumerate(frames)]
    assert errors_in_threads(calls) == []
    assert _people(m) == expected
    assert _registered(m) == before


def test_a_data_input_named_from_threads_is_copied_once(cities):
    m, person, city, tag = cities
    w = m.data(PEOPLE)
    names = []
    assert errors_in_threads([lambda: names.append(w._wrapper_name)] * 8) == []
    assert len(set(names)) == 1 and len(names) == 8
    assert m.con._con.execute('SELECT count(*) FROM main."' + names[0] + '"').fetchall() == [(4,)]
