"""What a model's start and a solve run on the model's connection, and that what the engine reads
after a solve still sees the solution.

The statements are read from DuckDB's query log of the connection; the values against plain SQL
on the same connection and against scipy solving the same matrix."""

import builtins

import duckdb
import pytest
from scipy.optimize import linprog

from morvik_duckdb import Float, Model, sum
from morvik_duckdb.reasoners.prescriptive import Problem
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.sql.session import _key_from_database_list

from engine_release import release_and_close
from prescriptive_models import transport_concepts

SUPPLY = {"s0": 6.0, "s1": 5.0}
DEMAND = {"c0": 4.0, "c1": 3.5, "c2": 2.0}
ROUTES = [  # id, supplier, customer, cost
    (0, "s0", "c0", 2.0), (1, "s0", "c1", 4.0), (2, "s0", "c2", 1.0),
    (3, "s1", "c0", 3.0), (4, "s1", "c1", 1.5), (5, "s1", "c2", 2.5),
]


def _optimum():
    rows = [[1.0 if r[1] == s else 0.0 for r in ROUTES] for s in SUPPLY]
    rows += [[-1.0 if r[2] == c else 0.0 for r in ROUTES] for c in DEMAND]
    rhs = list(SUPPLY.values()) + [-d for d in DEMAND.values()]
    result = linprog([r[3] for r in ROUTES], A_ub=rows, b_ub=rhs, bounds=[(0, None)] * len(ROUTES), method="highs")
    assert result.status == 0
    return result.fun


def _logged_connection(path=":memory:"):
    raw = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    raw.execute("CALL enable_logging('QueryLog')")
    return raw


def _texts(raw):
    return [" ".join(row[0].split()) for row in raw.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]


@pytest.mark.parametrize("attached", [False, True], ids=["in memory", "a file with another attached"])
def test_a_model_counts_itself_a_user_and_reads_the_engines_numbers_in_one_statement(tmp_path, attached):
    raw = _logged_connection(str(tmp_path / "main.duckdb") if attached else ":memory:")
    if attached:
        raw.execute("ATTACH '" + str(tmp_path / "other.duckdb") + "' AS other")
    m = Model(connection=raw)
    try:
        texts = _texts(raw)
        engine = [t for t in texts if "vesk_retain()" in t or "vesk_database_id()" in t or "duckdb_databases()" in t]
        assert len(engine) == 1 and "vesk_retain()" in engine[0] and "vesk_database_id()" in engine[0], engine
        # The writes the proxy reports are the engine's database's.
        (number,) = raw.execute("SELECT vesk_database_id()").fetchone()
        assert m.con.__dict__["_engine_database"] == number
        # The database's key, which its locks and write counts go by, is the one its list gives.
        listed = raw.execute("SELECT NULL, database_name, path FROM duckdb_databases() WHERE NOT internal").fetchall()
        assert len(listed) == (2 if attached else 1)
        assert session_of(m).database.key == _key_from_database_list(listed)
    finally:
        m.close()
        release_and_close(raw)


def _transport(raw):
    m = Model(connection=raw)
    S, C, R = transport_concepts(m)
    m.con.executemany("INSERT INTO supplier (name, supply) VALUES (?, ?)", list(SUPPLY.items()))
    m.con.executemany("INSERT INTO customer (name, demand) VALUES (?, ?)", list(DEMAND.items()))
    m.con.executemany("INSERT INTO route (id, supplier_id, customer_id, cost) VALUES (?, ?, ?, ?)", ROUTES)
    return m, S, C, R


def _state_per_supplier(m, S, R):
    p = Problem(m)
    p.solve_for(R.flow, lower=0)
    p.satisfy(sum(R.flow).per(S).where(R.supplier == S) <= S.supply)
    return p


def _state_per_route_supplier(m, S, R):
    # The same supply rows spelt as a requirement of a query.
    p = Problem(m)
    p.solve_for(R.flow, lower=0)
    p.satisfy(m.where(R.supplier == S).require(sum(R.flow).per(S) <= S.supply))
    return p


def _doubled(m, R):
    """(id, doubled) of every route whose doubled flow the rule derived, by id."""
    r = R.ref()
    frame = m.where(r.doubled >= 0).select(r.id, r.doubled).to_df()
    return sorted(zip(frame.iloc[:, 0].tolist(), frame.iloc[:, 1].tolist()))


@pytest.mark.parametrize("state", [_state_per_supplier, _state_per_route_supplier],
                         ids=["per supplier", "a query's requirement"])
def test_the_write_back_sends_no_report_of_its_own_and_what_reads_after_it_sees_the_solution(state):
    raw = _logged_connection()
    m, S, C, R = _transport(raw)
    try:
        R.doubled = m.Property(f"{R} has {Float:doubled}")
        m.define(R.doubled(R.flow * 2))
        # The rule is evaluated once before the solve, over flows not yet written.
        assert _doubled(m, R) == []
        p = state(m, S, R)
        p.satisfy(sum(R.flow).per(C).where(R.customer == C) >= C.demand)
        p.minimize(sum(R.cost * R.flow))
        raw.execute("CALL truncate_duckdb_logs()")
        p.solve()
        texts = _texts(raw)
        assert p.termination_status() == "OPTIMAL"
        assert p.solve_info().objective_value == pytest.approx(_optimum(), abs=1e-7)
        solve = next(i for i, t in enumerate(texts) if "FROM vesk_solve_prescriptive(" in t)
        after = texts[solve + 1:]
        # A read of the kept rows reads no table: the report of the writes before it waits for a
        # statement that reads them (the check of a query's requirement), or goes with the release.
        reported_for = [after[i + 1] for i, t in enumerate(after[:-1]) if t == "SELECT vesk_note_writes()"]
        assert not [t for t in reported_for if "vesk_solve_" in t], reported_for
        assert after[-1] == "SELECT vesk_solve_release(?) WHERE vesk_note_writes()", after
        # The rule reads the written flows, as plain SQL does.
        got = _doubled(m, R)
        expected = raw.execute("SELECT id, 2 * flow FROM route ORDER BY id").fetchall()
        assert [k for k, _ in got] == [k for k, _ in expected]
        assert [v for _, v in got] == pytest.approx([v for _, v in expected])
        assert builtins.sum(v for _, v in expected) == pytest.approx(2 * builtins.sum(DEMAND.values()))
    finally:
        m.close()
        release_and_close(raw)

