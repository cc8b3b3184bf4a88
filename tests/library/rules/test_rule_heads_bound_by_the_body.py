"""A rule's head names only entities its body binds; a head that names another one is refused at `define`.

`m.where(p.age > 30).define(q.flag(1))`, with `q` read nowhere in the body, once set the flag on every
person (the engine refused the rule, twice in the log, and the library wrote it as a cross product).
Now `define` refuses it naming the reference, nothing is derived and the model goes on. Bound heads
(a navigation from a bound reference, a looked-up entity, an aggregate's own variables) still derive
the rows hand SQL gives.
"""

import pandas as pd
import pytest

from morvik_duckdb import Integer, Model, Semiring, String
from morvik_duckdb.std.aggregates import count, min as min_

PEOPLE = [(1, "ann", 29, 10), (2, "bob", 40, 10), (3, "cyd", 50, None), (4, "dan", None, 20)]


@pytest.fixture(params=[False, True], ids=["keyed", "keyless"])
def people(request):
    m = Model("people")
    if request.param:
        m.con.execute("CREATE TABLE team (tid BIGINT, tname VARCHAR)")
        m.con.execute("CREATE TABLE person (id BIGINT, name VARCHAR, age BIGINT, team_id BIGINT, flag BIGINT, "
                      "note VARCHAR)")
        m.con.execute("CREATE TABLE rel_person_peer_person (source_id BIGINT, target_id BIGINT)")
    team = m.Concept("Team", identify_by={"tid": Integer})
    m.Property(f"{team} has {String:tname}")
    m.Property(f"{team} has {Integer:size}")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} is in {team:team}")
    m.Property(f"{person} has {Integer:flag}")
    m.Property(f"{person} has {String:note}")
    peer = m.Relationship(f"{person} peers with {person:peer}")
    m.con.execute("INSERT INTO team (tid, tname) VALUES (10, 'red'), (20, 'blue')")
    for row in PEOPLE:
        m.con.execute("INSERT INTO person (id, name, age, team_id) VALUES (?, ?, ?, ?)", list(row))
    yield m, person, team, peer
    m.close()


def _derived(m):
    return (m.con.execute("SELECT id, flag, note FROM person ORDER BY id").fetchall(),
            m.con.execute("SELECT count(*) FROM rel_person_peer_person").fetchone(),
            m.con.execute("SELECT tid, size FROM team ORDER BY tid").fetchall())


UNBOUND = [
    ("owner", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(q.flag(1)), "Person_"),
    ("owner_named", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(P.ref("who").flag(1)), "who"),
    ("value", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(p.flag(q.age)), "Person_"),
    ("link_target", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(p.peer(q)), "Person_"),
    ("link_call", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(peer(q, p)), "Person_"),
    ("navigated_owner", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(q.team.size(1)), "Person_"),
    ("lookup_field", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(P.lookup(id=q.id).flag(1)),
     "Person_"),
    ("entity_field", lambda m, P, T, peer, p, q: m.where(p.age > 30).define(T.new(tid=q.id)), "Person_"),
    ("builder", lambda m, P, T, peer, p, q: m.define(q.flag(1)).where(p.age > 30), "Person_"),
]


@pytest.mark.parametrize("build, named", [c[1:] for c in UNBOUND], ids=[c[0] for c in UNBOUND])
def test_a_head_the_body_does_not_bind_is_refused_at_define(people, logged, build, named):
    m, P, T, peer = people
    before = _derived(m)
    rules = len(m.datalog_rules)
    p, q = P.ref(), P.ref()
    with pytest.raises(ValueError, match=r"^define\(\.\.\.\): the head names '" + named + r"[^']*' \(a Person\), "
                                         r"which the rule's body .* does not bind -- .*nothing was defined\.$"):
        build(m, P, T, peer, p, q)
    assert len(m.datalog_rules) == rules and not getattr(m, "_pending_rules", None)
    assert _derived(m) == before
    assert "failed to register" not in logged()
    # The model goes on: a bound rule derives what hand SQL gives.
    r = P.ref()
    m.where(r.age > 30).define(r.flag(1))
    assert _derived(m)[0] == [(i, 1 if age is not None and age > 30 else None, None)
                              for i, _, age, _ in PEOPLE]


def _bound_rules(m, P, T, peer):
    p, q, o = P.ref(), P.ref(), P.ref()
    m.where(p.age > 30).define(p.flag(1))
    m.where(p.age > 30, q.age < p.age, q.id != p.id).define(p.peer(q))
    m.where(p.age > 30).define(p.team.size(2))  # a navigation from a bound reference
    rows = m.data(pd.DataFrame({"pid": [1, 4]}))
    m.where(rows.pid > 0).define(P.lookup(id=rows.pid).note("looked up"))
    m.where(T.tid > 15).define(T.size(count(o).per(T).where(o.team == T)))  # the aggregate's own variable


def test_heads_bound_through_navigation_lookup_and_aggregates_derive_what_sql_gives(people):
    m, P, T, peer = people
    _bound_rules(m, P, T, peer)
    flags, peers, teams = _derived(m)
    assert flags == [(1, None, "looked up"), (2, 1, None), (3, 1, None), (4, None, "looked up")]
    expected_peers = m.con.execute(
        "SELECT count(*) FROM person p, person q WHERE p.age > 30 AND q.age < p.age AND q.id <> p.id").fetchone()
    assert peers == expected_peers
    assert teams == [(10, 2), (20, 1)]


def test_an_engine_refusal_is_logged_once_and_raised_once(people, logged):
    m, P, T, peer = people
    odd = Semiring("odd", "MIN", "*", 0.0, 1.0, sql_zero="0); DROP TABLE person; --")
    p, q = P.ref(), P.ref()
    m.where(p.peer(q)).define(q.age(min_(p.age * 1)))
    P.properties["age"].semiring = odd
    with pytest.raises(Exception, match="vesk: Datalog rule 'rule_[0-9]+': .*zero"):
        m.con.execute("SELECT 1").fetchall()
    # The refused rule is taken back: later statements run, and the refusal is logged once.
    for _ in range(2):
        assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    assert logged().count("failed to register Datalog rule") == 1
