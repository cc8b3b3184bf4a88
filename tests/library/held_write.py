"""A write held inside its own statement, for the tests of a statement that began before a mark
and commits after it (DuckDB numbers a statement when it begins)."""

import contextlib
import threading


@contextlib.contextmanager
def write_held_open(con, sql):
    """Run `sql` on `con` in another thread, held inside its statement until the block ends.

    `sql` calls `gate()` (registered on `con` here) in a condition: the block runs while the
    statement waits there, uncommitted; on leaving it the statement goes on and commits.
    """
    started, release = threading.Event(), threading.Event()

    def gate():
        started.set()
        assert release.wait(30)
        return True

    con.create_function("gate", gate, [], "BOOLEAN", side_effects=True)
    failure = []

    def write():
        try:
            con.execute(sql)
        except Exception as exc:
            failure.append(exc)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        assert started.wait(30)
        yield
    finally:
        release.set()
        writer.join()
    assert not failure, failure
