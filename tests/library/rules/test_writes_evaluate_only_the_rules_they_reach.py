"""A write leaves the rules to evaluate again only when it wrote a table they read, and nothing
settles between a load's own statements.

Counted with a spy on the engine's evaluation: after a recursive rule, defines, loads and
statements that write only a concept no rule reads (loaded from a frame, stated as facts,
linked to the rule's concept by a reference, plain SQL, COPY, a new table, the relational API)
run no evaluation, and the next query runs none either. A write of the rule's links runs none
while it loads and one before the next query, whose answer is DuckDB's recursive CTE's. Integer
and text identities alike.
"""

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.reasoners.rules import datalog_compiler
from morvik_duckdb.sql.model_session import session_of

ROADS = "rel_depot_to_depot"


def _ids(kind, values):
    return [f"D{v:03d}" if kind is String else v for v in values]


@pytest.fixture(params=[Integer, String], ids=["integer ids", "text ids"])
def logistics(request):
    """(model, Depot, reaches, Site, the identity type) of depots linked by roads, reached by a
    closure rule, and sites that no rule reads."""
    kind = request.param
    m = Model("logistics")
    depot = m.Concept("Depot", identify_by={"id": kind})
    m.Relationship(f"{depot} road {depot:to}")
    reach = m.Relationship(f"{depot} reaches {depot:reached}")
    site = m.Concept("Site", identify_by={"sid": Integer})
    m.Property(f"{site} has {String:label}")
    m.Property(f"{site} served by {depot:depot}")
    m.define(depot.new(id=m.data(pd.DataFrame({"id": _ids(kind, range(8))})).id))
    links = m.data(pd.DataFrame({"a": _ids(kind, [0, 1, 2, 4, 5]), "b": _ids(kind, [1, 2, 3, 5, 6])}))
    m.define(depot.lookup(id=links.a).to(depot.lookup(id=links.b)))
    a, b, c = depot.ref(), depot.ref(), depot.ref()
    m.where(a.to(b)).define(a.reached(b))
    m.where(a.reached(b), b.to(c)).define(a.reached(c))
    yield m, depot, reach, site, kind
    m.close()


@pytest.fixture
def evaluations(monkeypatch):
    """The evaluations the engine ran from here on (in full, or from the rows inserted since)."""
    calls = []
    real = datalog_compiler._run_evaluation
    real_inserts = datalog_compiler._evaluate_inserts

    def counted(model):
        calls.append(model)
        return real(model)

    def counted_inserts(model, tables):
        done = real_inserts(model, tables)
        if done:
            calls.append(model)
        return done

    monkeypatch.setattr(datalog_compiler, "_run_evaluation", counted)
    monkeypatch.setattr(datalog_compiler, "_evaluate_inserts", counted_inserts)
    return calls


def reached(m, depot):
    a, b = depot.ref(), depot.ref()
    frame = m.where(a.reached(b)).select(a.id.alias("a"), b.id.alias("b")).to_df()
    return set(zip(frame["a"].tolist(), frame["b"].tolist()))


def recursive_cte(m):
    """DuckDB's recursive CTE on a plain connection over the model's roads (a road with a NULL end
    is none)."""
    roads = m.con.execute(
        f"SELECT source_id, target_id FROM {ROADS} WHERE source_id IS NOT NULL AND target_id IS NOT NULL").fetchall()
    plain = duckdb.connect()
    try:
        plain.execute("CREATE TABLE e (s VARCHAR, t VARCHAR)")
        plain.executemany("INSERT INTO e VALUES (?, ?)", [(str(s), str(t)) for s, t in roads])
        pairs = plain.execute(
            "WITH RECURSIVE r(a, b) AS (SELECT s, t FROM e UNION SELECT r.a, e.t FROM r JOIN e ON e.s = r.b)"
            " SELECT a, b FROM r").fetchall()
    finally:
        plain.close()
    return {(str(a), str(b)) for a, b in pairs}


def as_text(pairs):
    return {(str(a), str(b)) for a, b in pairs}


def _csv(tmp_path):
    path = tmp_path / "sites.csv"
    path.write_text("sid,label,depot_id\n900,copied,\n")
    return str(path)


# name -> write(model, depot, site, kind, tmp_path) of sites alone.
UNRELATED = {
    "define from a frame": lambda m, depot, site, kind, tmp: m.define(site.new(
        sid=m.data(pd.DataFrame({"sid": range(100, 140)})).sid)),
    "define of facts": lambda m, depot, site, kind, tmp: m.define(site.new(sid=7, label="seven")),
    "define linking the rule's concept": lambda m, depot, site, kind, tmp: m.define(site.new(
        sid=m.data(pd.DataFrame({"sid": [1, 2], "d": _ids(kind, [0, 3])})).sid,
        depot=depot.lookup(id=m.data(pd.DataFrame({"sid": [1, 2], "d": _ids(kind, [0, 3])})).d))),
    "define without filters": lambda m, depot, site, kind, tmp: (
        m.con.execute("INSERT INTO site (sid) VALUES (50)"), m.where().define(site.lookup(sid=50).label("x"))),
    "INSERT": lambda m, depot, site, kind, tmp: m.con.execute("INSERT INTO site (sid, label) VALUES (60, 'y')"),
    "COPY FROM": lambda m, depot, site, kind, tmp: m.con.execute(f"COPY site FROM '{_csv(tmp)}' (HEADER)"),
    "new table": lambda m, depot, site, kind, tmp: m.con.execute("CREATE TABLE scratch AS SELECT 1 AS x"),
    "relation insert_into": lambda m, depot, site, kind, tmp: m.con.from_df(
        pd.DataFrame({"sid": [70], "label": ["z"], "depot_id": [None]})).insert_into("site"),
}


# Every writer with integer ids; with text ids, the loads that cost a closure each before.
UNRELATED_CASES = ([(Integer, write) for write in UNRELATED]
                   + [(String, write) for write in ("define from a frame", "define linking the rule's concept")])


@pytest.mark.parametrize("logistics, write", UNRELATED_CASES, indirect=["logistics"],
                         ids=[("text ids-" if kind is String else "integer ids-") + write
                              for kind, write in UNRELATED_CASES])
def test_a_write_no_rule_reads_runs_no_evaluation(logistics, evaluations, write, tmp_path):
    m, depot, _reach, site, kind = logistics
    before = reached(m, depot)
    assert as_text(before) == recursive_cte(m)
    del evaluations[:]
    UNRELATED[write](m, depot, site, kind, tmp_path)
    assert m.con.execute(
        "SELECT (SELECT count(*) FROM site) + (SELECT count(*) FROM duckdb_tables() WHERE table_name = 'scratch')"
    ).fetchone()[0] > 0
    assert reached(m, depot) == before
    assert evaluations == []


@pytest.mark.parametrize("how", ["define", "SQL", "in a transaction"])
def test_a_write_of_the_rules_input_evaluates_once_and_exactly(logistics, evaluations, how):
    m, depot, _reach, _site, kind = logistics
    before = reached(m, depot)
    del evaluations[:]
    three, four = _ids(kind, [3, 4])
    if how == "define":
        links = m.data(pd.DataFrame({"a": [three], "b": [four]}))
        m.define(depot.lookup(id=links.a).to(depot.lookup(id=links.b)))
        # Nothing settled between the load's own statements.
        assert evaluations == []
    elif how == "SQL":
        m.con.execute(f"INSERT INTO {ROADS} VALUES (?, ?)", [three, four])
    else:
        m.con.execute("BEGIN")
        m.con.execute(f"INSERT INTO {ROADS} VALUES (?, ?)", [three, four])
        # Evaluated inside the transaction over the committed tables: the COMMIT leaves it to do again.
        reached(m, depot)
        m.con.execute("COMMIT")
        del evaluations[:]
    after = reached(m, depot)
    assert after != before and as_text(after) == recursive_cte(m)
    assert len(evaluations) == 1
    assert reached(m, depot) == after and len(evaluations) == 1


def test_a_load_never_evaluates_between_its_own_statements(logistics, monkeypatch):
    m, depot, _reach, site, kind = logistics
    reached(m, depot)
    during_load = []
    real = datalog_compiler._run_evaluation
    real_inserts = datalog_compiler._evaluate_inserts

    def noting(model):
        # A load keeps the edge statements it owes while it runs.
        during_load.append(session_of(model).loading.pending_edge_syncs is not None)
        return real(model)

    def noting_inserts(model, tables):
        done = real_inserts(model, tables)
        if done:
            during_load.append(session_of(model).loading.pending_edge_syncs is not None)
        return done

    monkeypatch.setattr(datalog_compiler, "_run_evaluation", noting)
    monkeypatch.setattr(datalog_compiler, "_evaluate_inserts", noting_inserts)
    frame = m.data(pd.DataFrame({"sid": [1, 2], "d": _ids(kind, [0, 7])}))
    m.con.execute(f"INSERT INTO {ROADS} VALUES (?, ?)", _ids(kind, [6, 7]))
    # A define of entities looked up by a frame waits for the next statement, which settles the
    # rules (the road above) and loads the sites: the rules read no site, so once is enough.
    m.define(site.new(sid=frame.sid, depot=depot.lookup(id=frame.d)))
    m.con.execute("SELECT 1").fetchall()
    assert m.con.execute("SELECT count(*) FROM site").fetchone() == (2,)
    assert during_load == [False]
    assert as_text(reached(m, depot)) == recursive_cte(m)
    assert during_load == [False]


@pytest.mark.parametrize("kind", [Integer, String], ids=["integer ids", "text ids"])
def test_links_kept_in_a_view_evaluate_again_after_a_write_of_what_it_reads(kind, evaluations):
    """A bridge the user replaced by a view reads another table: a write there evaluates again (the
    view has no rowid to mark inserted rows by, so the evaluation is a full one)."""
    m = Model("roads_in_a_view")
    try:
        depot = m.Concept("Depot", identify_by={"id": kind})
        m.Relationship(f"{depot} road {depot:to}")
        m.Relationship(f"{depot} reaches {depot:reached}")
        m.define(depot.new(id=m.data(pd.DataFrame({"id": _ids(kind, range(8))})).id))
        key = "VARCHAR" if kind is String else "BIGINT"
        m.con.execute(f"CREATE TABLE raw_roads (a {key}, b {key})")
        m.con.execute("INSERT INTO raw_roads VALUES (?, ?), (?, ?), (?, NULL)", _ids(kind, [0, 1, 1, 2, 5]))
        m.con.execute(f"DROP TABLE {ROADS}")
        m.con.execute(f"CREATE VIEW {ROADS} AS SELECT a AS source_id, b AS target_id FROM raw_roads")
        a, b, c = depot.ref(), depot.ref(), depot.ref()
        m.where(a.to(b)).define(a.reached(b))
        m.where(a.reached(b), b.to(c)).define(a.reached(c))
        before = reached(m, depot)
        assert before and as_text(before) == recursive_cte(m)
        del evaluations[:]
        m.con.execute("INSERT INTO raw_roads VALUES (?, ?), (NULL, ?)", _ids(kind, [2, 3, 7]))
        after = reached(m, depot)
        assert after != before and as_text(after) == recursive_cte(m)
        assert len(evaluations) == 1
    finally:
        m.close()


def test_the_first_query_after_the_rules_probes_no_views_by_a_statement_of_its_own(logistics):
    """Which tables the rules read are views comes with the evaluation's own statement: the engine
    finds every one of them as a table there, so the database's views are never listed."""
    m, depot, _reach, _site, kind = logistics
    raw = m.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        assert as_text(reached(m, depot)) == recursive_cte(m)
    finally:
        raw.execute("CALL disable_logging()")
    texts = [row[0] for row in raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    assert not [text for text in texts if "duckdb_views()" in text], texts
    asked = [text for text in texts if "vesk_tables_not_defined" in text]
    assert asked and all("vesk_evaluate_datalog_rules" in text for text in asked), asked
    assert session_of(m).rules.input_tables[1] >= {ROADS, "depot"}
