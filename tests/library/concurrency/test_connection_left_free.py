"""After any library call the user's connection has no unfinished result: `register` works at once."""

import pandas as pd
import pytest

from morvik_duckdb import String


def _bank():
    from write_workload import Bank

    from morvik_duckdb import Model

    return Bank(Model("free"))


CALLS = [
    ("bridge relationship declared", lambda b: b.m.Relationship(f"{b.account} follows {b.account:leader}")),
    ("value bridge declared", lambda b: b.m.Relationship(f"{b.account} is tagged {String:tag}")),
    ("fact defined", lambda b: b.link(1, 2)),
    ("procedure", lambda b: b.transfer(1, 2, 5)),
    ("load", lambda b: b.load(500)),
    ("query", lambda b: b.total()),
    ("pair of columns written from a select",
     lambda b: b.m.con.execute(
         "INSERT INTO rel_account_peer_account (source_id, target_id) SELECT id, id FROM account")),
    ("rollback", lambda b: (b.m.con.execute("BEGIN TRANSACTION"),
                            b.m.con.execute("INSERT INTO rel_account_peer_account VALUES (3, 4)"),
                            b.m.con.rollback())),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_the_connection_is_free_after_the_call(call):
    bank = _bank()
    try:
        call(bank)
        bank.m.con.register("frame", pd.DataFrame({"k": [1, 2]}))
        assert bank.m.con.execute("SELECT sum(k) FROM frame").fetchall() == [(3,)]
    finally:
        bank.m.close()
