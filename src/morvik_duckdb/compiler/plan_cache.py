"""The model's plan cache: a byte-budgeted least-recently-used mapping.

Keys are canonical plan-cache keys; values are plan entries (maps of compile
artefacts). Every entry is a pure function of its key, so evicting one only
costs a recompile. The budget comes from `VESK_PLAN_CACHE_BYTES` (0 or a
negative value: unbounded).
"""

import os
import threading
from collections import OrderedDict

__all__ = ["BoundedPlanCache", "new_plan_cache"]

_DEFAULT_BUDGET_BYTES = 16 * 1024 * 1024
_ENTRY_OVERHEAD_BYTES = 256


def _budget_from_env():
    """Byte budget from `VESK_PLAN_CACHE_BYTES`; the default when unset or unreadable."""
    raw = os.environ.get("VESK_PLAN_CACHE_BYTES")
    if raw is None:
        return _DEFAULT_BUDGET_BYTES
    try:
        return int(raw)
    except ValueError:
        return _DEFAULT_BUDGET_BYTES


def _text_len(obj):
    """Characters of text held in `obj`, through lists, tuples and dicts."""
    if isinstance(obj, str):
        return len(obj)
    if isinstance(obj, (tuple, list)):
        return sum(_text_len(x) for x in obj)
    if isinstance(obj, dict):
        return sum(_text_len(k) + _text_len(v) for k, v in obj.items())
    return 0


def _charge(key, value):
    """The charge of one entry against the budget."""
    return _ENTRY_OVERHEAD_BYTES + _text_len(key) + _text_len(value)


class BoundedPlanCache(OrderedDict):
    """LRU map of plan entries, bounded by the total text it holds."""

    def __init__(self, budget_bytes=None):
        super().__init__()
        self.budget_bytes = budget_bytes if budget_bytes is not None else _budget_from_env()
        self._lock = threading.RLock()
        self._charged = 0
        self._charges = {}

    def __getitem__(self, key):
        with self._lock:
            value = OrderedDict.__getitem__(self, key)
            if self.budget_bytes > 0:
                self.move_to_end(key)
            return value

    def get(self, key, default=None):
        with self._lock:
            if OrderedDict.__contains__(self, key):
                return self[key]
            return default

    def __setitem__(self, key, value):
        with self._lock:
            if OrderedDict.__contains__(self, key):
                self._charged -= self._charges.pop(key, 0)
            charge = _charge(key, value)
            OrderedDict.__setitem__(self, key, value)
            self.move_to_end(key)
            self._charges[key] = charge
            self._charged += charge
            self._evict()

    def setdefault(self, key, default=None):
        with self._lock:
            if OrderedDict.__contains__(self, key):
                return self[key]
            self[key] = default
            return default

    def __delitem__(self, key):
        with self._lock:
            OrderedDict.__delitem__(self, key)
            self._charged -= self._charges.pop(key, 0)

    def pop(self, key, *default):
        with self._lock:
            present = OrderedDict.__contains__(self, key)
            value = OrderedDict.pop(self, key, *default)
            if present:
                self._charged -= self._charges.pop(key, 0)
            return value

    def popitem(self, last=True):
        with self._lock:
            key, value = OrderedDict.popitem(self, last=last)
            self._charged -= self._charges.pop(key, 0)
            return key, value

    def __or__(self, other):
        with self._lock:
            if not isinstance(other, dict):
                return NotImplemented
            merged = dict(OrderedDict.items(self))
        merged.update(other)
        return merged

    def __ror__(self, other):
        if not isinstance(other, dict):
            return NotImplemented
        merged = dict(other)
        with self._lock:
            merged.update(OrderedDict.items(self))
        return merged

    def clear(self):
        with self._lock:
            OrderedDict.clear(self)
            self._charges.clear()
            self._charged = 0

    def _evict(self):
        # Caller holds the lock. The newest entry is never evicted by its own store.
        if self.budget_bytes <= 0:
            return
        while self._charged > self.budget_bytes and len(self) > 1:
            self.popitem(last=False)

    @property
    def charged_bytes(self):
        return self._charged


def new_plan_cache():
    """A new, empty plan cache with the budget the environment gives now."""
    return BoundedPlanCache()
