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

from .model_requirements import _PassedCheck, _still_stands

# What a standing stands on besides the numbers: the connection's ledger alone.
_RULES = ("rules",)


def _counted(ledger):
    """The library's statements counted on the connection so far: its reads and its marks."""
    return ledger.reads + ledger.marks


def _mark_now(model):
    """(ledger, the count before the mark, the mark) of the model's connection now, or None."""
    con = model.con
    ledger_of = getattr(con, "read_ledger", None)
    mark_of = getattr(con, "rules_mark", None)
    if ledger_of is None or mark_of is None:
        return None
    ledger = ledger_of()
    before = _counted(ledger)
    try:
        mark = mark_of()
    except Exception:
        return None
    if mark is None:
        return None
    return ledger, before, mark


def rules_still_stand(model):
    """Whether the rules settled at their last evaluation still hold the tables' consequences.

    Reads one mark. Standing, the model's standing moves to it; otherwise the standing is dropped
    and the mark kept as the one the next evaluation will stand on (`note_rules_settled`).
    Without a standing (none taken yet, or the rules wait for an evaluation anyway) the answer
    is False.
    """
    taken = _mark_now(model)
    standing = model.__dict__.get("_rules_standing")
    model._rules_standing = None
    if taken is None:
        model._rules_mark_before_evaluation = None
        return False
    ledger, before, mark = taken
    here = _PassedCheck(_RULES, ledger, mark, before + 1)
    if not getattr(model, "datalog_dirty", False) and _still_stands(standing, _RULES, (ledger, before, mark)):
        model._rules_standing = here
        return True
    model._rules_mark_before_evaluation = here
    return False


def note_rules_settled(model):
    """A full evaluation just left the rules settled: they stand on the mark read before it."""
    model._rules_standing = model.__dict__.pop("_rules_mark_before_evaluation", None)
