"""The message of a violated requirement as the tests expect it, from the rows an oracle finds."""

import re

SHOWN = 5

_DETAILS = re.compile(r"^(Requirement '.*' violated) by (\d+) (?:row\(s\): (.*)|aggregate group\(s\))$")


def violation_message(name, rows):
    """The message for the requirement `name` broken by `rows` (each a tuple of the identity
    fields of one broken row): its count, then the first few identities in order."""
    rows = sorted(rows, key=lambda row: [(value is None, value) for value in row])  # NULLs last
    shown = ", ".join(repr(row[0]) if len(row) == 1 else repr(tuple(row)) for row in rows[:SHOWN])
    more = "" if len(rows) <= SHOWN else " and " + str(len(rows) - SHOWN) + " more"
    return "Requirement '" + name + "' violated by " + str(len(rows)) + " row(s): " + shown + more


def headline(message):
    """The message without the count and identities of the broken rows (as it is for an identity)."""
    found = _DETAILS.match(message)
    return found.group(1) if found else message


def is_aggregate_violation(message):
    """Whether the message reports an aggregate's broken groups (which have no identities)."""
    found = _DETAILS.match(message)
    return bool(found) and found.group(3) is None


def same_violation(got, expected):
    """Whether `got` is the message `expected` that `violation_message` built from an oracle's rows.
    An aggregate's broken groups have no identities to show: its message is the same when its
    headline is and it counts at least one group and at most as many as the oracle's rows (the
    oracle may count the rows of a group one by one)."""
    if got is None or expected is None or not is_aggregate_violation(got):
        return got == expected
    found, oracle = _DETAILS.match(got), _DETAILS.match(expected)
    return bool(oracle) and found.group(1) == oracle.group(1) and 1 <= int(found.group(2)) <= int(oracle.group(2))
