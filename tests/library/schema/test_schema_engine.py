"""Registration batching against the real engine.

The scenario runs in a child interpreter so that a fault inside the loaded
engine shows up as this test's failure instead of ending the whole run.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from real_engine import engine_file

_ROOT = Path(__file__).resolve().parents[3]


_SCENARIO = textwrap.dedent(
    """
    import json, sys
    import duckdb
    from morvik_duckdb.proxy.proxy import ConnectionProxy
    from morvik_duckdb.schema import catalog_batch as cb
    from morvik_duckdb.sql.model_session import session_of

    class Model:
        pass

    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    raw.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
    raw.execute("CREATE TABLE a (id INT PRIMARY KEY, b_id INT); CREATE TABLE b (id INT PRIMARY KEY)")
    m = Model()
    m.con = ConnectionProxy(raw, m)
    for name, table in (("A", "a"), ("B", "b")):
        cb.queue(m, "vesk_register_concept", (name, table, "id", ""))
    cb.queue(m, "vesk_register_property", ("A", "b_id", "b_id"))
    cb.queue(m, "vesk_register_fk", ("a", "b_id", "b", "id"))
    cb.queue(m, "vesk_register_fk", ("a", "id", "b", "nope"))
    out = {
        "select": m.con.execute("SELECT 1").fetchall(),
        "pending": session_of(m).schema.pending_batch is not None,
        "record": [[list(e["params"]), e["error"]] for e in session_of(m).schema.fk_registration_failures or []],
    }
    raw.execute("SELECT vesk_release()").fetchall()
    raw.close()
    print(json.dumps(out))
    """
)


def test_queued_registrations_go_out_before_next_statement():
    env = dict(os.environ, PYTHONPATH=str(_ROOT / "src"))
    proc = subprocess.run(
        [sys.executable, "-c", _SCENARIO, engine_file()],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["select"] == [[1]]
    assert out["pending"] is False
    assert [r[0] for r in out["record"]] == [["a", "id", "b", "nope"]]
    assert "nope" in out["record"][0][1]
