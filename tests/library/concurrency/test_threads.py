"""Threads writing through one model, through a model each on one file, and through models sharing one
connection: no procedure is ever seen half done, and the end state is that of a serial replay."""

import threading

import duckdb
import pytest

from write_workload import TOTAL, Bank, operations, replay_state, state_of

THREADS = 8
OPS_PER_THREAD = 12


def _run_threads(bank_of_thread, seeds):
    """Run each thread's seeded operations; the totals its queries read, and any error."""
    totals, errors = [], []
    start = threading.Barrier(len(seeds))

    def work(index, seed):
        try:
            bank = bank_of_thread(index)
            start.wait()
            for op in operations(seed, OPS_PER_THREAD):
                total = bank.run(op)
                if total is not None:
                    totals.append(total)
        except BaseException as exc:  # noqa: BLE001 - reported by the test below
            errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(i, seed)) for i, seed in enumerate(seeds)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return totals, errors


def _all_ops(seeds):
    return [op for seed in seeds for op in operations(seed, OPS_PER_THREAD)]


def test_threads_on_one_model_queue_their_procedures_and_defines():
    from morvik_duckdb import Model

    seeds = list(range(100, 100 + THREADS))
    model = Model("bank")
    try:
        bank = Bank(model)
        totals, errors = _run_threads(lambda _i: bank, seeds)
        assert errors == []
        # Every query ran between two procedures, never inside one.
        assert totals and set(totals) == {TOTAL}
        assert bank.state() == replay_state(_all_ops(seeds))
    finally:
        model.close()


def test_one_model_per_thread_on_one_file(tmp_path):
    from morvik_duckdb import Model

    path = str(tmp_path / "bank.duckdb")
    seeds = list(range(200, 200 + THREADS))
    keeper = Model("keeper", db_path=path)
    models = []
    guard = threading.Lock()
    try:
        Bank(keeper)

        def bank_of_thread(index):
            # The models declare the same relations at the same time, each on a connection of its own.
            model = Model("bank" + str(index), db_path=path)
            with guard:
                models.append(model)
            return Bank(model, fill=False)

        totals, errors = _run_threads(bank_of_thread, seeds)
        assert errors == []
        assert totals and set(totals) == {TOTAL}
        assert state_of(keeper.con) == replay_state(_all_ops(seeds))
    finally:
        for model in models:
            model.close()
        keeper.close()


def test_models_sharing_one_connection_declare_and_write_from_threads():
    from morvik_duckdb import Model

    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    seeds = list(range(300, 300 + THREADS))
    try:
        totals, errors = _run_threads(lambda i: Bank(Model("bank" + str(i), connection=raw)), seeds)
        assert errors == []
        assert totals and set(totals) == {TOTAL}
        assert state_of(raw) == replay_state(_all_ops(seeds))
    finally:
        raw.execute("SELECT vesk_release()").fetchall()
        raw.close()


@pytest.mark.parametrize("with_rules", [False, True], ids=["plain", "recursive rule"])
def test_another_model_on_the_file_reads_every_committed_write(tmp_path, with_rules):
    """Model B answers a recursive rule over edges that model A wrote by plain SQL, at once."""
    from morvik_duckdb import Integer, Model

    path = str(tmp_path / "graph.duckdb")
    models = [Model(name, db_path=path) for name in ("a", "b")]
    try:
        declared = []
        for model in models:
            node = model.Concept("Node", identify_by={"id": Integer})
            edge = model.Relationship(f"{node} points to {node:dst}")
            reach = model.Relationship(f"{node} reaches {node:far}")
            if with_rules:
                x, y, z = node.ref(), node.ref(), node.ref()
                model.where(edge(x, y)).define(reach(x, y))
                model.where(reach(x, y), edge(y, z)).define(reach(x, z))
            declared.append((node, reach))
        a, b = models
        a.con.execute("INSERT INTO node SELECT i FROM range(1, 8) AS r(i)")
        node_b, reach_b = declared[1]
        x, y = node_b.ref(), node_b.ref()
        closure_sql = (
            "WITH RECURSIVE c(s, t) AS (SELECT source_id, target_id FROM rel_node_dst_node "
            "UNION SELECT c.s, e.target_id FROM c JOIN rel_node_dst_node e ON c.t = e.source_id) "
            "SELECT s, t FROM c ORDER BY 1, 2"
        )
        for source, target in [(1, 2), (2, 3), (3, 4), (5, 6), (4, 5), (6, 1)]:
            a.con.execute("INSERT INTO rel_node_dst_node VALUES (?, ?)", [source, target])
            if not with_rules:
                got = b.con.execute("SELECT source_id, target_id FROM rel_node_dst_node ORDER BY 1, 2").fetchall()
                assert got == a.con.execute(
                    "SELECT source_id, target_id FROM rel_node_dst_node ORDER BY 1, 2").fetchall()
                continue
            frame = b.where(reach_b(x, y)).select(x.id, y.id).to_df()
            got = sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False))
            assert got == a.con.execute(closure_sql).fetchall()
    finally:
        for model in models:
            model.close()


def test_a_fact_is_on_the_file_when_define_returns_and_a_rule_after_flush(tmp_path):
    from morvik_duckdb import Model

    path = str(tmp_path / "bank.duckdb")
    writer = Model("writer", db_path=path)
    try:
        bank = Bank(writer)
        other = writer.con._con.cursor()  # a connection of its own to the same database
        try:
            bank.link(1, 2)
            # A fact of looked-up entities is committed by the call, seen from another connection at once.
            assert other.execute("SELECT * FROM rel_account_peer_account").fetchall() == [(1, 2)]
            account = bank.account
            writer.define(account.balance(account.id * 7))
            assert other.execute("SELECT balance FROM account WHERE id = 3").fetchall() == [(100,)]
            writer.flush()
            assert other.execute("SELECT balance FROM account WHERE id = 3").fetchall() == [(21,)]
        finally:
            other.close()
    finally:
        writer.close()
