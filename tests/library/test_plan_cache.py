"""Byte-budgeted plan cache and the join-optimizer switch."""

import threading

import pytest

from morvik_duckdb.compiler import plan_cache as pc
from morvik_duckdb.compiler.plan_cache import BoundedPlanCache, new_plan_cache


def _value_of_charge(charge, key):
    """A string value making the entry under `key` cost exactly `charge`."""
    return "x" * (charge - 256 - len(key))


@pytest.mark.parametrize(
    "raw, budget",
    [
        (None, 16777216),
        ("", 16777216),
        ("16MiB", 16777216),
        ("1e6", 16777216),
        ("4.5", 16777216),
        ("0x1000", 16777216),
        ("4_096", 4096),
        (" 4096 ", 4096),
        ("+4096", 4096),
        ("0", 0),
        ("-1", -1),
    ],
)
def test_budget_from_environment(monkeypatch, raw, budget):
    if raw is None:
        monkeypatch.delenv("VESK_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("VESK_PLAN_CACHE_BYTES", raw)
    assert new_plan_cache().budget_bytes == budget
    assert BoundedPlanCache(123).budget_bytes == 123


def test_worked_charge():
    entry = {"compiled_sql": "s" * 500, "is_contradiction": False, "_graph_ctes": {}, "is_unsolvable": False}
    assert pc._charge("k" * 40, entry) == 848
    assert pc._text_len(["ab", ("c", {"d": ["ef", 3, None, True]})]) == 6
    assert pc._text_len(12) == 0 and pc._text_len(b"abc") == 0


def test_worked_eviction_sequence():
    cache = BoundedPlanCache(1000)
    for key in "ABC":
        cache[key] = _value_of_charge(400, key)
    assert list(cache) == ["B", "C"] and cache.charged_bytes == 800
    cache["B"]
    cache["D"] = _value_of_charge(400, "D")
    assert list(cache) == ["B", "D"]
    cache["E"] = _value_of_charge(1500, "E")
    assert list(cache) == ["E"] and cache.charged_bytes == 1500
    cache["F"] = _value_of_charge(400, "F")
    assert list(cache) == ["F"] and cache.charged_bytes == 400


def test_unbounded_cache_keeps_everything_and_does_not_refresh_on_read():
    cache = BoundedPlanCache(0)
    for key, charge in zip("ABCDEF", [400, 400, 400, 400, 1500, 400]):
        cache[key] = _value_of_charge(charge, key)
    assert cache.charged_bytes == 3500 and len(cache) == 6
    cache["A"]
    assert cache.popitem(last=False)[0] == "A"

    bounded = BoundedPlanCache(10_000)
    bounded["A"] = "1"
    bounded["B"] = "2"
    bounded["A"]
    assert bounded.popitem(last=False)[0] == "B"


def test_total_equal_to_budget_evicts_nothing():
    cache = BoundedPlanCache(800)
    cache["A"] = _value_of_charge(400, "A")
    cache["B"] = _value_of_charge(400, "B")
    assert list(cache) == ["A", "B"]


def test_overwrite_recharges_and_refreshes():
    cache = BoundedPlanCache(10_000)
    cache["A"] = "x" * 10
    cache["B"] = "y"
    cache["A"] = "z"
    assert list(cache) == ["B", "A"]
    assert cache.charged_bytes == (256 + 1 + 1) * 2


def test_setdefault_fill_then_store_back():
    cache = BoundedPlanCache(10_000)
    entry = cache.setdefault("key", {})
    assert entry is cache["key"]
    assert cache.charged_bytes == 256 + 3
    entry["compiled_sql"] = "SELECT 1"
    assert cache.charged_bytes == 256 + 3
    cache["key"] = entry
    assert cache.charged_bytes == 256 + 3 + len("compiled_sql") + len("SELECT 1")
    assert cache.setdefault("key", {"other": 1}) is entry


def test_removals_keep_charges_consistent():
    cache = BoundedPlanCache(10_000)
    cache.update({"a": "1", "b": "22", "c": "333"})
    assert cache.charged_bytes == 3 * 257 + 6
    with pytest.raises(KeyError):
        cache.pop("zz")
    assert cache.pop("zz", None) is None
    assert cache.pop("a") == "1"
    del cache["b"]
    with pytest.raises(KeyError):
        del cache["b"]
    assert cache.popitem() == ("c", "333")
    assert cache.charged_bytes == 0 and cache._charges == {}
    with pytest.raises(KeyError):
        cache.popitem()
    cache["x"] = "1"
    cache.clear()
    assert len(cache) == 0 and cache.charged_bytes == 0
    assert cache.get("missing") is None and cache.get("missing", 5) == 5


def test_union_operators_return_plain_dicts():
    cache = BoundedPlanCache(10_000)
    cache["a"] = "1"
    cache["b"] = "2"
    before = (list(cache), cache.charged_bytes)
    left = cache | {"a": "L"}
    right = {"a": "R", "z": "0"} | cache
    assert type(left) is dict and left == {"a": "L", "b": "2"}
    assert type(right) is dict and right == {"a": "1", "z": "0", "b": "2"}
    assert (list(cache), cache.charged_bytes) == before
    with pytest.raises(TypeError):
        cache | ["x"]
    cache |= {"c": "3"}
    assert cache.charged_bytes == 3 * 257 + 3


def test_concurrent_stores_keep_the_invariant():
    cache = BoundedPlanCache(50_000)

    def worker(n):
        for i in range(500):
            key = f"{n}-{i}"
            cache[key] = "v" * (i % 50)
            cache.get(f"{n}-{i // 2}")
            if i % 7 == 0:
                cache.pop(key, None)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert cache.charged_bytes == sum(cache._charges.values())
    assert set(cache._charges) == set(cache)
    assert cache.charged_bytes <= 50_000


def test_join_switch_stores_values_unchanged():
    from morvik_duckdb.compiler import vesk_join_optimizer as vjo

    saved = vjo._is_vesk_join_enabled
    try:
        vjo.enable_vesk_join(0)
        assert vjo.is_vesk_join_enabled() == 0 and vjo.is_vesk_join_enabled() is not False
        vjo.enable_vesk_join()
        assert vjo.is_vesk_join_enabled() is True
    finally:
        vjo._is_vesk_join_enabled = saved
