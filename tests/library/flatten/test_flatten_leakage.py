"""No feature of the cutoff-aware view uses an event from after the entity's cutoff.

Random cutoffs on a generated event history (ties, NULL values, NULL keys and times); every
feature is recomputed in pandas from the events before each entity's cutoff and compared.
Event times are whole days and cutoffs fall at noon, so "before" and "at or before" agree.
"""

import datetime
import math
import random

import pandas as pd
import pytest

from flatten_support import columns
from morvik_duckdb import Date, DateTime, Float, Integer, String
from morvik_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view

WINDOWS = {"7 days": 7, "30 days": 30}
START = datetime.datetime(2024, 1, 1)


def _history(model, seed):
    rng = random.Random(seed)
    root = model.Concept("Account", identify_by={"id": Integer})
    model.Property(f"{root} has {DateTime:as_of}")
    event = model.Concept("Event", identify_by={"eid": Integer})
    model.Property(f"{event} of {root:events}")
    model.Property(f"{event} has {Date:day}")
    model.Property(f"{event} has {Float:amount}")
    model.Property(f"{event} has {String:flag}")
    model.Property(f"{event} has {String:channel}")
    roots = []
    for rid in range(1, 31):
        cutoff = None if rng.random() < 0.1 else START + datetime.timedelta(days=rng.randrange(0, 120), hours=12)
        roots.append((rid, cutoff))
    events = []
    for eid in range(400):
        key = None if rng.random() < 0.05 else rng.randrange(1, 32)  # 31 matches no account
        day = None if rng.random() < 0.05 else (START + datetime.timedelta(days=rng.randrange(0, 120))).date()
        amount = None if rng.random() < 0.2 else round(rng.uniform(-5, 20), 2)
        flag = rng.choice(["t", "f", " T", "F", None])
        channel = rng.choice(["web", "web", "shop", "phone", None])
        events.append((eid, key, day, amount, flag, channel))
    model.con.execute("INSERT INTO account VALUES " + ", ".join(["(?, ?)"] * len(roots)),
                      [v for r in roots for v in r])
    model.con.execute("INSERT INTO event (eid, events_id, day, amount, flag, channel) VALUES "
                      + ", ".join(["(?, ?, ?, ?, ?, ?)"] * len(events)), [v for e in events for v in e])
    frame = pd.DataFrame(events, columns=["eid", "key", "day", "amount", "flag", "channel"])
    frame["time"] = pd.to_datetime(frame["day"])
    return root, roots, frame


def _mean_or_none(series):
    series = series.dropna()
    return None if series.empty else float(series.mean())


def _expected(past, shares, suffix, window):
    """Features of the events in `past` (already cut at the cutoff, and to the window if any)."""
    flags = past["flag"].dropna().map(lambda v: float(v.strip().lower() == "t"))
    channels = past["channel"].dropna()
    amounts = past["amount"].dropna()
    out = {"events_count" + suffix: len(past)}
    if window:
        out["events_amount_sum" + suffix] = float(amounts.sum())
    else:
        out.update({
            "events_amount_sum": None if amounts.empty else float(amounts.sum()),
            "events_amount_min": None if amounts.empty else float(amounts.min()),
            "events_amount_max": None if amounts.empty else float(amounts.max()),
        })
    out["events_amount_avg" + suffix] = _mean_or_none(amounts)
    out["events_flag_rate" + suffix] = _mean_or_none(flags)
    for value in shares:
        out["events_channel_share_" + value + suffix] = _mean_or_none((channels == value).astype(float))
    return out


def _same(a, b):
    if a is None or b is None or (isinstance(a, float) and math.isnan(a)):
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_feature_comes_from_events_before_the_cutoff(model, seed):
    root, roots, events = _history(model, seed)
    create_flatten_view(model, root, "features", categorical_topk=2, cutoff_col="as_of", windows=list(WINDOWS))
    names = columns(model, "features")
    shares = [n[len("events_channel_share_"):] for n in names
              if n.startswith("events_channel_share_") and "_last_" not in n]
    assert len(shares) == 2
    view = model.con.execute("SELECT * FROM features ORDER BY id").fetchall()
    assert [r[0] for r in view] == [rid for rid, _ in roots]
    checked = 0
    for (rid, cutoff), row in zip(roots, view):
        got = dict(zip(names, row))
        mine = events[events["key"] == rid]
        past = mine[mine["time"] < cutoff] if cutoff is not None else mine.iloc[0:0]
        want = _expected(past, shares, "", False)
        for text, days in WINDOWS.items():
            label = "_last_" + text.replace(" ", "")
            recent = past[past["time"] > cutoff - datetime.timedelta(days=days)] if cutoff is not None else past
            want.update(_expected(recent, shares, label, True))
        for name, value in want.items():
            assert _same(got[name], value), (rid, cutoff, name, got[name], value)
            checked += 1
    assert set(names) - {"id", "as_of_year", "as_of_month", "as_of_dow"} == set(want)
    assert checked == len(roots) * len(want)
