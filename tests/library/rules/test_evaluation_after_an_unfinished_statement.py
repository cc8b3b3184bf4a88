"""An evaluation whose engine statement DuckDB ended unfinished (its workers short of threads)
fails with that error, once; the next evaluation first runs a statement on the caller's own
thread, whose end restarts DuckDB's workers. Any other failure asks for nothing of the kind."""

import duckdb
import pytest

from morvik_duckdb.reasoners.rules import datalog_compiler
from morvik_duckdb.sql.model_session import session_of

EVALUATE = "SELECT vesk_evaluate_datalog_rules()"
UNFINISHED = ("Invalid Input Error: vesk: evaluating the Datalog rules of {Node.anc}: vesk: statement failed "
              "(ended unfinished by DuckDB, without an error; it may have been unable to start a thread)")
REFUSED = "Invalid Input Error: vesk: Datalog rule 'r': bad"


class _Rows:
    def __init__(self, rows):
        self._rows = rows

    def fetchall(self):
        return self._rows


class _Connection:
    """Answers each statement with the next outcome of its script (an exception is raised) and
    keeps the statements it ran."""

    def __init__(self, outcomes, raw=None):
        self.outcomes = list(outcomes)
        self.ran = []
        self._raw = raw

    def execute(self, statement, args=None):
        self.ran.append(statement)
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, Exception):
            raise outcome
        return _Rows(outcome)

    def raw_connection(self):
        return self._raw


class _Model:
    def __init__(self, con):
        self.con = con


@pytest.mark.parametrize(
    ("first", "restarts", "restarted"),
    [
        # Unfinished: the next evaluation restarts the workers first, once.
        (duckdb.InvalidInputException(UNFINISHED), [[(1,)]], ["SELECT 1"]),
        # The restart fails (a transaction of the caller's that the failure aborted): the
        # evaluation runs anyway, and the one after it tries the restart again.
        (duckdb.InvalidInputException(UNFINISHED), [duckdb.TransactionException("aborted"), [(1,)]],
         ["SELECT 1", "SELECT 1"]),
        # A refused rule restarts nothing.
        (duckdb.InvalidInputException(REFUSED), [], []),
    ],
    ids=["unfinished", "restart-fails", "refused-rule"],
)
def test_an_unfinished_evaluation_has_the_next_one_restart_the_workers(first, restarts, restarted):
    raw = _Connection(restarts)
    con = _Connection([first, [(True,)], [(True,)]], raw)
    model = _Model(con)
    with pytest.raises(duckdb.Error) as caught:
        datalog_compiler._engine_evaluation(model, EVALUATE)
    assert caught.value is first and raw.ran == []
    for _ in range(2):
        assert datalog_compiler._engine_evaluation(model, EVALUATE) == [(True,)]
    assert con.ran == [EVALUATE] * 3
    assert raw.ran == restarted
    assert not session_of(model).rules.workers_to_restart
