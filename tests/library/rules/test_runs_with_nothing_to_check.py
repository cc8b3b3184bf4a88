"""A warm query whose plan rests on no identity, in a model without requirements, has nothing to
check: its statement runs as it is, without the check's mark. Such runs must neither hide a write
from the next query that has something to check (each way of writing, threads, open transactions)
nor skip the check of a model that has requirements.
"""

import threading

import pytest

from morvik_duckdb.reasoners.rules import model_requirements
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close
from write_roads import (  # noqa: F401 (probe_runs is a fixture)
    adopt_items, in_transaction_begun_raw, probe_runs, through_cursor, through_model, through_raw_connection,
    through_second_connection)

DUPLICATE = "^Identity uniqueness violation for concept 'Item'$"
NEGATIVE = "^Requirement 'non_negative' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$"
# The unchecked query's rows, as hand-written SQL reads them.
ROWS_SQL = "SELECT id, amount FROM item WHERE amount > 5 ORDER BY id, amount"


def _in_open_transaction(model, con, path, sql):
    con.execute("BEGIN")
    con.execute(sql)


def _from_another_thread(model, con, path, sql):
    cursor = con.cursor()
    worker = threading.Thread(target=lambda: cursor.execute(sql))
    worker.start()
    worker.join()
    cursor.close()


WRITERS = {
    "the model's connection": through_model,
    "the raw connection": through_raw_connection,
    "a cursor": through_cursor,
    "a second connection": through_second_connection,
    "a transaction begun outside": in_transaction_begun_raw,
    "a transaction begun outside, still open": _in_open_transaction,
    "another thread": _from_another_thread,
}


def _shop(tmp_path, with_requirement):
    path = str(tmp_path / "shop.duckdb")
    model, con, item = adopt_items(path, "(1, 10), (2, 20), (3, NULL), (4, 3)")
    if with_requirement:
        model.require("non_negative", item.amount >= 0)
    # Counting items per id rests on their identity; reading their columns rests on none.
    keyed = model.where(item.amount > 5).select(item.id, count(item).alias("n"))
    plain = model.where(item.amount > 5).select(item.id, item.amount)
    return model, con, path, keyed, plain


def _rows(frame):
    return sorted((int(i), None if a != a else int(a)) for i, a in zip(frame["id"], frame["amount"]))


@pytest.fixture
def shop(tmp_path, monkeypatch):
    """The shop once both queries run warm; `skipped` lists each run that had nothing to check."""
    model, con, path, keyed, plain = _shop(tmp_path, with_requirement=False)
    skipped = []
    real = model_requirements.nothing_to_check
    monkeypatch.setattr(model_requirements, "nothing_to_check",
                        lambda *args: skipped.append(real(*args)) or skipped[-1])
    for _ in range(4):
        keyed.to_df()
        plain.to_df()
    yield model, con, path, keyed, plain, skipped
    model.close()
    release_and_close(con)


def test_a_warm_plain_query_runs_unchecked_and_reads_the_rows(shop, probe_runs):
    model, con, path, keyed, plain, skipped = shop
    assert skipped and skipped[-1] is True
    probe_runs[0] = 0
    first = model.con.execute("SELECT current_query_id()").fetchall()[0][0]
    frames = [plain.to_df() for _ in range(3)]
    last = model.con.execute("SELECT current_query_id()").fetchall()[0][0]
    assert (last - first - 1) / 3 == 1
    # Its reads are the library's own: the keyed query's passed check still stands after them.
    for _ in range(3):
        keyed.to_df()
        plain.to_df()
    assert probe_runs[0] == 0
    expected = sorted(con.execute(ROWS_SQL).fetchall())
    assert all(_rows(frame) == expected for frame in frames)


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_write_between_unchecked_runs_is_read_and_checked(shop, writer):
    """The unchecked query reads the written row; the next query resting on the identity finds the
    duplicate, however many unchecked runs came between."""
    model, con, path, keyed, plain, skipped = shop
    plain.to_df()
    WRITERS[writer](model, con, path, "INSERT INTO item VALUES (1, 99)")
    for _ in range(3):
        assert _rows(plain.to_df()) == sorted(con.execute(ROWS_SQL).fetchall())
    with pytest.raises(ValueError, match=DUPLICATE):
        keyed.to_df()
    assert con.execute("SELECT id FROM item GROUP BY id HAVING count(*) > 1").fetchall() == [(1,)]
    if writer.endswith("still open"):
        con.execute("ROLLBACK")
        keyed.to_df()
        assert _rows(plain.to_df()) == [(1, 10), (2, 20)]


def test_unchecked_runs_from_threads_read_the_rows(shop):
    model, con, path, keyed, plain, skipped = shop
    expected = sorted(con.execute(ROWS_SQL).fetchall())
    results, errors = [], []

    def run():
        try:
            for _ in range(10):
                results.append(_rows(plain.to_df()))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [threading.Thread(target=run) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not errors
    assert len(results) == 40 and all(rows == expected for rows in results)
    con.execute("INSERT INTO item VALUES (2, 5)")
    with pytest.raises(ValueError, match=DUPLICATE):
        keyed.to_df()


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_model_with_requirements_checks_every_query(tmp_path, writer):
    model, con, path, keyed, plain = _shop(tmp_path, with_requirement=True)
    try:
        for _ in range(4):
            plain.to_df()
        WRITERS[writer](model, con, path, "UPDATE item SET amount = -1 WHERE id = 2")
        with pytest.raises(ValueError, match=NEGATIVE):
            plain.to_df()
        assert con.execute("SELECT id FROM item WHERE amount < 0").fetchall() == [(2,)]
        if writer.endswith("still open"):
            con.execute("ROLLBACK")
            assert _rows(plain.to_df()) == [(1, 10), (2, 20)]
    finally:
        model.close()
        release_and_close(con)
