"""A query compiled now reads what the engine's compile found (a contradiction, the identities its
plan rests on) from the engine's slot for the calling thread, without a statement.

What the slot gives must be what the engine's probes answer right after the statement (the
engine's own tests cover the contradiction flag in the slot), and a run
whose plan rests on an identity must still check it: on tables without key constraints a
duplicated identity is refused, from any thread. When another compile was recorded after the
thread's own, the slot gives nothing and the probes answer.
"""

import threading

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.compiler.main import last_compile_outcome
from morvik_duckdb.proxy import proxy as proxy_module
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close

_CONFIG = {"allow_unsigned_extensions": "true"}
DUPLICATE = "^Identity uniqueness violation for concept 'Company'$"

# Hand-written SQL for each query's rows.
ORACLES = {
    "head count": "SELECT c.cname, count(*) FROM person p JOIN company c ON c.cid = p.employer_id "
                  "WHERE c.cid = 1 GROUP BY c.cid, c.cname",
    "count per person": "SELECT p.name, count(*) FROM person p WHERE p.pid = 2 GROUP BY p.pid, p.name",
    "navigated name": "SELECT p.name, c.cname FROM person p JOIN company c ON c.cid = p.employer_id "
                      "WHERE p.pid = 3",
    "no row": "SELECT p.name FROM person p WHERE p.pid = 1 AND p.pid = 2",
}


def _people(path):
    """A model adopting `company` and `person` (no key constraints; a NULL employer and a NULL
    name among them) on the file at `path`."""
    con = duckdb.connect(path, config=_CONFIG)
    con.execute("CREATE TABLE company (cid INTEGER, cname VARCHAR)")
    con.execute("CREATE TABLE person (pid INTEGER, name VARCHAR, employer_id INTEGER)")
    con.execute("INSERT INTO company VALUES (1, 'acme'), (2, 'globex'), (3, NULL)")
    con.execute("INSERT INTO person VALUES (1, 'ann', 1), (2, 'bob', 1), (3, 'cy', 2), (4, NULL, NULL), (5, 'di', 3)")
    model = Model("people", connection=con)
    company = model.Concept("Company", table_name="company", identify_by={"cid": Integer})
    person = model.Concept("Person", table_name="person", identify_by={"pid": Integer})
    model.Property(f"{company} has {String:cname}", column_name="cname")
    model.Property(f"{person} has {String:name}", column_name="name")
    model.Property(f"{person} works at {company:employer}", column_name="employer_id")
    return model, con, company, person


def _queries(model, company, person):
    p, c = person.ref(), company.ref()
    return {
        "head count": lambda: model.where(c.cid == 1, p.employer == c).select(c.cname, count(p).per(c).alias("n")),
        "count per person": lambda: model.where(p.pid == 2).select(p.name, count(p).alias("n")),
        "navigated name": lambda: model.where(p.pid == 3).select(p.name, p.employer.cname),
        "no row": lambda: model.where(p.pid == 1, p.pid == 2).select(p.name),
    }


def _rows(frame):
    return sorted(tuple(None if v != v else v for v in row) for row in frame.itertuples(index=False))


@pytest.fixture
def people(tmp_path):
    model, con, company, person = _people(str(tmp_path / "people.duckdb"))
    yield model, con, company, person
    model.close()
    release_and_close(con)


@pytest.fixture
def slot_outcomes(monkeypatch):
    """Each outcome the slot gave, beside what the engine's probes answer right after it."""
    seen = []
    real = proxy_module.CompileOutcomeReader.outcome_since

    def compared(self, before):
        outcome = real(self, before)
        seen.append((outcome, threading.get_ident()))
        return outcome

    monkeypatch.setattr(proxy_module.CompileOutcomeReader, "outcome_since", compared)
    return seen


def test_the_slot_gives_what_the_probes_answer(people, monkeypatch):
    model, con, company, person = people
    pairs = []
    real = proxy_module.CompileOutcomeReader.outcome_since

    def compared(self, before):
        outcome = real(self, before)
        pairs.append((outcome, last_compile_outcome(model.con)))
        return outcome

    monkeypatch.setattr(proxy_module.CompileOutcomeReader, "outcome_since", compared)
    queries = _queries(model, company, person)
    for name, make in queries.items():
        query = make()
        frame = query.to_df()
        assert _rows(frame) == _rows(con.execute(ORACLES[name]).df()), name
        assert not getattr(query, "is_contradiction", False), name
    assert len(pairs) == len(queries)
    for outcome, probed in pairs:
        assert outcome == probed
    assert {frozenset(outcome[1]) for outcome, _ in pairs} >= {
        frozenset({"Person", "Company"}), frozenset({"Person"}), frozenset()}


def test_a_plan_resting_on_an_identity_read_from_the_slot_is_checked(people, slot_outcomes):
    model, con, company, person = people
    con.execute("INSERT INTO company VALUES (1, 'acme again')")
    with pytest.raises(ValueError, match=DUPLICATE):
        _queries(model, company, person)["head count"]().to_df()
    assert slot_outcomes and slot_outcomes[-1][0] is not None
    # A navigation finds its target by the identity: each duplicate would add a row.
    with pytest.raises(ValueError, match=DUPLICATE):
        _queries(model, company, person)["navigated name"]().to_df()
    # A plan that rests on no identity answers as plain SQL does.
    frame = model.where(company.cid == 1).select(company.cname).to_df()
    assert _rows(frame) == _rows(con.execute("SELECT cname FROM company WHERE cid = 1").df())


def test_queries_compiled_from_threads_read_their_own_outcomes(people, slot_outcomes):
    model, con, company, person = people
    oracle = {name: _rows(con.execute(sql).df()) for name, sql in ORACLES.items()}
    failures = []
    barrier = threading.Barrier(4)
    # Each thread starts with another query and waits for the others to have run theirs, so that
    # every thread compiles at least once whatever the scheduler does.
    after_first = threading.Barrier(4, timeout=120)

    def run(names):
        try:
            barrier.wait()
            for turn in range(3):
                for index, name in enumerate(names):
                    query = _queries(model, company, person)[name]()
                    assert _rows(query.to_df()) == oracle[name], name
                    assert not getattr(query, "is_contradiction", False), name
                    if turn == 0 and index == 0:
                        after_first.wait()
        except Exception as exc:  # noqa: BLE001 (reported below)
            after_first.abort()
            failures.append(exc)

    names = sorted(ORACLES)
    workers = [threading.Thread(target=run, args=(names[i:] + names[:i],)) for i in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures, failures
    assert len({thread for _, thread in slot_outcomes}) == 4
    # Every thread that compiled then refuses the duplicated identity.
    con.execute("INSERT INTO company VALUES (2, 'globex again')")
    refused = []

    def refuse():
        try:
            _queries(model, company, person)["head count"]().to_df()
        except ValueError as exc:
            refused.append(str(exc))

    threads = [threading.Thread(target=refuse) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert refused == ["Identity uniqueness violation for concept 'Company'"] * 3


def test_a_compile_recorded_after_the_threads_own_gives_nothing(people):
    model, con, company, person = people
    reader = model.con.compile_outcome_reader()
    assert reader is not None
    before = reader.count()
    query = _queries(model, company, person)["count per person"]()
    query.to_df()
    own = reader.outcome_since(before)
    assert own == (False, frozenset({"Person"}))
    # Another thread's compile on the same database comes after it.
    other = threading.Thread(target=lambda: _queries(model, company, person)["head count"]().to_df())
    other.start()
    other.join()
    assert reader.outcome_since(before) is None
    assert model.con.compile_outcome_reader() is reader


def test_without_the_slot_the_probes_answer(people, monkeypatch):
    model, con, company, person = people
    monkeypatch.setattr(type(model.con), "compile_outcome_reader", lambda self: None)
    con.execute("INSERT INTO company VALUES (1, 'acme again')")
    with pytest.raises(ValueError, match=DUPLICATE):
        _queries(model, company, person)["head count"]().to_df()
    frame = _queries(model, company, person)["count per person"]().to_df()
    assert _rows(frame) == _rows(con.execute(ORACLES["count per person"]).df())
