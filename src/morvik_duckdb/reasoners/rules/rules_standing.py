"""Whether the rules' derived relations still stand on a model whose connection others may write.

Writes through a cursor the model handed out, or through the DuckDB connection the model was
given, pass no proxy and are counted nowhere. The rules' last evaluation stands while DuckDB's
transaction and statement numbers show that nothing ran since but the library's own statements on
this connection (its reads and its marks, `ReadLedger`) and the engine's for them: its reads and
the statements of the evaluations it ran for this connection, which it counts apart
(`ConnectionProxy.rules_mark`). The count is the one a passed check stands on (`_still_stands`);
it spans the checks' own marks as well.

The mark a standing stands on is read before the evaluation it vouches for: a write that reached
the tables after that mark took a number the next mark finds uncounted, whether the evaluation
saw its rows or not.
"""

from ...sql.session import writes_of_others_between
from .model_requirements import _PassedCheck, _still_stands
from ...sql.model_session import session_of

# What a standing stands on besides the numbers: the connection's ledger alone.
_RULES = ("rules",)


def _counted(ledger):
    """The library's statements counted on the connection so far: its reads and its marks."""
    return ledger.reads + ledger.marks


def _mark_now(model):
    """(ledger, the count before the mark, the mark, the connections open beside it) of the
    model's connection now, or None."""
    con = session_of(model).database.con
    ledger_of = getattr(con, "read_ledger", None)
    mark_of = getattr(con, "rules_mark", None)
    if ledger_of is None or mark_of is None:
        return None
    ledger = ledger_of()
    before = _counted(ledger)
    try:
        taken = mark_of()
    except Exception:
        return None
    if taken is None:
        return None
    mark, beside = taken
    return ledger, before, mark, beside


def _evaluation_may_stand_on(ledger, before, mark, beside):
    """The standing an evaluation begun after this mark may take, or None.

    None while a connection the library does not see is open beside (`rules_mark`): DuckDB numbers
    a statement when it begins, and a write there that began before the mark and commits after
    the evaluation read the tables takes no number then, so no later mark would show the rows the
    evaluation missed. Without a standing the next query evaluates again.
    """
    if beside:
        return None
    return _PassedCheck(_RULES, ledger, mark, before + 1)


def rules_still_stand(model):
    """Whether the rules settled at their last evaluation still hold the tables' consequences.

    Reads one mark. Standing, the model's standing moves to it; otherwise the standing is dropped
    and the mark kept as the one the next evaluation will stand on (`note_rules_settled`).
    Without a standing (none taken yet, or the rules wait for an evaluation anyway) the answer
    is False.
    """
    taken = _mark_now(model)
    standing = session_of(model).rules.standing
    session_of(model).rules.standing = None
    if taken is None:
        session_of(model).rules.mark_before_evaluation = None
        return False
    ledger, before, mark, beside = taken
    counted = _still_stands(standing, _RULES, (ledger, before, mark))
    if counted and not session_of(model).rules.dirty:
        # Every number since the standing's mark is counted: nothing began since, and what was
        # running then could not stand there, so the standing moves on whatever is open now.
        session_of(model).rules.standing = _PassedCheck(_RULES, ledger, mark, before + 1)
        return True
    if not counted:
        _views_from_the_tables(model)
    session_of(model).rules.mark_before_evaluation = _evaluation_may_stand_on(ledger, before, mark, beside)
    return False


def _views_from_the_tables(model):
    """The incremental views the rules keep are carried by the writes the library counted only: once
    the count broke, each is derived again from the tables as they stand at the next evaluation."""
    if not session_of(model).views.registered:
        return
    rederive = getattr(session_of(model).database.con, "fivm_rederive_bridge_views", None)
    if rederive is not None:
        rederive()


def views_after_others_writes(model, settled, counts):
    """The views the rules keep, after the database's count of writes moved from `settled` to
    `counts` (`database_write_counts`).

    The model's own writes passed its connection and carried their rows into its views; a write
    by another model or connection of this process on the same database reached the tables only,
    so after one the views are derived again from the tables at the next evaluation."""
    if writes_of_others_between(settled, counts):
        _views_from_the_tables(model)


def mark_before_bridge_sync(model):
    """Before the bridge brings its views up to date outside a query run (none read a mark for
    it), on a connection others may write: the mark the evaluation will stand on, and the views
    derived again from the tables when the count since the standing broke (`rules_still_stand`)."""
    if session_of(model).rules.mark_before_evaluation is not None:
        return
    uncounted = getattr(session_of(model).database.con, "may_write_uncounted", None)
    if uncounted is not None and uncounted():
        rules_still_stand(model)


def note_bridge_synced(model):
    """The bridge just brought its views and their relations up to date, by statements of the
    library's own that no count covers: a standing the evaluation may take starts at a mark read
    now, after them (none, where no mark was read before the evaluation)."""
    if session_of(model).rules.mark_before_evaluation is None:
        return
    taken = _mark_now(model)
    if taken is None:
        session_of(model).rules.mark_before_evaluation = None
        return
    session_of(model).rules.mark_before_evaluation = _evaluation_may_stand_on(*taken)


def note_rules_settled(model):
    """A full evaluation just left the rules settled: they stand on the mark read before it."""
    session_of(model).rules.standing = session_of(model).rules.mark_before_evaluation
    session_of(model).rules.mark_before_evaluation = None


def carry_rules_across_write(model, tally):
    """Let the rules' standing count a row write the pipeline ran and counted (`WriteTally`).

    The write carried its rows into the views itself and leaves the rules to evaluate again (they
    are dirty): what is carried is the count alone, so that the next mark tells the library's
    counted writes from a road it does not see, and the views are not derived again for a write
    they hold already. The write's statement and the `tally.statements` and `tally.lookups` after
    it each ran in a transaction of its own, as the library's reads do: the standing takes them as
    counted reads.
    The next mark still has to account for every number since the standing's mark, the engine's
    statements between included, so a statement of anyone else breaks it as before. True when
    carried.
    """
    standing = session_of(model).rules.standing
    if standing is None or standing.ledger is not tally.ledger or tally.broken or tally.mark is None:
        return False
    ledger = standing.ledger
    if _counted(ledger) != tally.counted:
        return False
    # Up to the write's own statement, nothing but counted statements and the engine's may have
    # run: the engine's only add numbers, so the write's numbers can only lie past the count.
    since = tally.counted - standing.reads + 1
    transaction, statement = tally.mark
    if transaction < standing.mark[0] + since or statement < standing.mark[1] + since:
        return False
    allowance = 1 + tally.statements + tally.lookups
    session_of(model).rules.standing = _PassedCheck(_RULES, ledger, standing.mark, standing.reads - allowance)
    return True
