"""The benchmark guard flags a ratio more than 25% above its baseline, and only such a ratio."""

import importlib.util
import pathlib

import pytest

_GUARD = pathlib.Path(__file__).resolve().parents[2] / "bench" / "guard.py"


@pytest.fixture(scope="module")
def guard():
    import sys

    sys.path.insert(0, str(_GUARD.parent))
    try:
        spec = importlib.util.spec_from_file_location("bench_guard", _GUARD)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        yield module
    finally:
        sys.path.remove(str(_GUARD.parent))


@pytest.mark.parametrize(
    "baseline, today, flag",
    [
        (1.0, 1.0, ""),
        (1.0, 1.25, ""),  # at the tolerance: not flagged
        (1.0, 1.26, "WORSE"),
        (0.4, 0.6, "WORSE"),  # judged relative to the baseline, not by a fixed step
        (2.0, 1.5, "better"),
        (2.0, 1.7, ""),
        (None, 1.0, "new"),
        (1.0, None, "not run"),
    ],
)
def test_each_ratio_is_judged_against_its_own_baseline(guard, baseline, today, flag):
    rows, worse = guard.compare({} if today is None else {"r": today}, {} if baseline is None else {"r": baseline})
    assert [row[-1] for row in rows] == [flag]
    assert worse == (["r"] if flag == "WORSE" else [])
