"""A write that commits between a passed check and the next warm query's statement is checked.

A warm query's statement notes where DuckDB's two counters stand (transactions and statements) and
the check stands when they moved by the library's own reads alone. A transaction begun before the
pass and committed after it takes no transaction number at its writes or its COMMIT, only statement
numbers: these cases make sure such a commit, on every road, still makes the next query probe and
report the violation. The commit of another model's transaction is counted by that model once
its COMMIT returned: a query that runs in between (another thread) is given the moment by a hook
here, and only the statement number shows it.
"""

import re

import duckdb
import pytest

from morvik_duckdb import Model
from morvik_duckdb.sql import session
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close
from held_write import write_held_open
from write_roads import adopt_items, probe_runs  # noqa: F401 (probe_runs is a fixture)

DUPLICATE = "^Identity uniqueness violation for concept 'Item'$"
NEGATIVE = "^Requirement 'non_negative' violated by 1 row\\(s\\): 2$"

# Each violation: the held statement that writes it (it waits in `gate()` until let go), the
# message, and the hand-written SQL that finds it.
VIOLATIONS = {
    "inserted duplicate": ("INSERT INTO item SELECT 1, 99 WHERE gate()", DUPLICATE,
                           "SELECT id FROM item GROUP BY id HAVING count(*) > 1"),
    "updated value": ("UPDATE item SET amount = -1 WHERE id = 2 AND gate()", NEGATIVE,
                      "SELECT id FROM item WHERE amount < 0"),
}


@pytest.fixture
def warm(tmp_path, probe_runs):  # noqa: F811 (the fixture)
    """(model, raw connection, file, query): a model adopting `item` with one requirement, its
    query (a count per identity) run until it stands without probing."""
    path = str(tmp_path / "shop.duckdb")
    model, con, item = adopt_items(path, "(1, 10), (2, 20), (3, NULL)")
    model.require("non_negative", item.amount >= 0)
    query = lambda: model.where(item.amount > 5).select(item.id, count(item).alias("n")).to_df()  # noqa: E731
    for _ in range(6):
        before = probe_runs[0]
        query()
        if probe_runs[0] == before:
            break
    else:
        pytest.fail("every run of an unchanged query probed")
    yield model, con, path, query
    model.close()
    release_and_close(con)


class _Road:
    """A connection beside the model's: `execute`, `create_function` (for the held write), `close`."""

    def __init__(self, con, close):
        self.con, self._close = con, close

    def execute(self, sql):
        return self.con.execute(sql)

    def create_function(self, *args, **kwargs):
        return self.con.create_function(*args, **kwargs)

    def close(self):
        self._close()


def _cursor(model, con, path):
    cursor = con.cursor()
    return _Road(cursor, cursor.close)


def _second_connection(model, con, path):
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    return _Road(other, other.close)


def _second_model(model, con, path):
    # A model that opens the file itself: its connection is the library's, so the first model's
    # checks do not count it among the connections beside theirs.
    other = Model("other", db_path=path)
    return _Road(other.con, other.close)


def _cursor_of_the_model(model, con, path):
    cursor = model.con.cursor()
    return _Road(cursor, cursor.close)


ROADS = {
    "a cursor of the raw connection": _cursor,
    "a cursor of the model's connection": _cursor_of_the_model,
    "a second connection": _second_connection,
    "a second model on the file": _second_model,
}


@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_transaction_begun_before_a_pass_and_committed_after_it_is_checked(warm, road, violation):
    """The transaction begins, and its write begins and waits inside its statement, while the
    queries' checks pass; it commits once they passed, and the next query reports it."""
    model, con, path, query = warm
    held, message, oracle = VIOLATIONS[violation]
    other = ROADS[road](model, con, path)
    other.execute("BEGIN")
    expected = query()
    with write_held_open(other, held):
        assert query().equals(expected)
    # Written, not committed: the queries still read the rows as they were.
    assert query().equals(expected)
    assert query().equals(expected)
    other.execute("COMMIT")
    with pytest.raises(ValueError, match=message):
        query()
    other.close()
    assert con.execute(oracle).fetchall()


# The ways a model's transaction ends with a commit.
COMMITS = {
    "the COMMIT statement": lambda con: con.execute("COMMIT"),
    "the commit call": lambda con: con.commit(),
}


@pytest.mark.parametrize("commit", sorted(COMMITS))
@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
def test_another_models_commit_read_before_that_model_counted_it_is_checked(warm, monkeypatch, violation, commit):
    """A second model's transaction, begun before the pass, commits; its model counts the change
    once the commit returned, and a query of the first model runs in between (as another thread
    would). The commit took a statement number but no transaction number: the query's check must
    not stand on its transaction number alone (with the commit call nothing else runs between the
    commit and its count: a check that read the transaction number alone stood there and answered
    over the duplicate)."""
    model, con, path, query = warm
    held, message, oracle = VIOLATIONS[violation]
    other = Model("other", db_path=path)
    other.con.execute("BEGIN")
    other.con.execute(held.replace(" WHERE gate()", "").replace(" AND gate()", ""))
    expected = query()
    assert query().equals(expected)
    outcomes = []

    def query_before_counting(real):
        def counted(counted_model):
            if counted_model is other and not outcomes:
                try:
                    outcomes.append(("rows", query()))
                except ValueError as exc:
                    outcomes.append(("refused", str(exc)))
            return real(counted_model)

        return counted

    # The model counts its COMMIT as a change and as a write, each once the COMMIT returned: the
    # query runs before the first of them.
    counters = {name: getattr(session, name) for name in ("note_database_change", "note_database_write")}
    for name, real in counters.items():
        monkeypatch.setattr(session, name, query_before_counting(real))
    COMMITS[commit](other.con)
    for name, real in counters.items():
        monkeypatch.setattr(session, name, real)
    assert outcomes and outcomes[0][0] == "refused", outcomes
    assert re.fullmatch(message.strip("^$"), outcomes[0][1])
    with pytest.raises(ValueError, match=message):
        query()
    other.close()
    assert con.execute(oracle).fetchall()


@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
def test_a_write_from_a_connection_opened_after_the_pass_is_checked(warm, violation):
    model, con, path, query = warm
    held, message, oracle = VIOLATIONS[violation]
    query()
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    other.execute(held.replace(" WHERE gate()", "").replace(" AND gate()", ""))
    with pytest.raises(ValueError, match=message):
        query()
    other.close()
    assert con.execute(oracle).fetchall()


@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
@pytest.mark.parametrize("begin", ["the model's connection", "the raw connection under it"])
def test_an_explicit_transaction_on_the_models_own_connection_is_checked(warm, begin, violation):
    """Begun before a pass (the query inside it passes), written and committed after it."""
    model, con, path, query = warm
    held, message, oracle = VIOLATIONS[violation]
    target = model.con if begin == "the model's connection" else con
    target.execute("BEGIN")
    expected = query()
    assert query().equals(expected)
    target.execute(held.replace(" WHERE gate()", "").replace(" AND gate()", ""))
    target.execute("COMMIT")
    with pytest.raises(ValueError, match=message):
        query()
    assert con.execute(oracle).fetchall()
