"""The pairs of a closure view held in memory beside its table, for the writes that add one edge.

An edge (a, b) that the base rule gains adds the pairs of X x Y the view lacks
(X: a and what reaches a; Y: b and what b reaches). Read by SQL, X and Y and
the held pairs cost a scan of the view's table by each end; read here they
cost two binary searches and a set per node of X.

The pairs are two copies of the table's rows as arrays, one sorted by source,
one by target, and the pairs added and taken away since in dictionaries; past a
few thousand of these they are put into the arrays (a pass over them, no sort).

The memory is only a faster way to read the table, trusted only while the
table is known to hold what it holds. Every write of the library's into the
view's table (any model's on the same database, any thread) takes the table's
`TableState`: its lock, for the whole write, and a new generation; a memory is
used only at the generation it was brought to. A write inside a transaction the
caller keeps open may yet be undone or committed later: its connection is then
in doubt, and no memory is used until that connection writes again outside a
transaction of its own. At every use the number of rows the table holds is
checked against the memory's too (another writer than the library's: the
memory is read again).
"""

import threading

import numpy

from ..sql.quoting import quote_identifier

__all__ = ["ClosurePairs", "MEMORY_TYPES", "TableState", "table_state"]

# The column types whose values numpy holds as Python compares them (integers exactly, text as str).
MEMORY_TYPES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER",
                          "UBIGINT", "VARCHAR"})

# Pairs added in the dictionaries before the arrays take them.
_MERGE_AT = 4096

_STATES_LOCK = threading.Lock()
# (the database's identity, the table's lower-cased name) -> TableState.
_STATES = {}


class TableState:
    """What the writers of one view table in one database share (see the module's account)."""

    def __init__(self):
        self.lock = threading.RLock()
        self.generation = 0
        self._doubted = set()

    def wrote(self, con, alone):
        """Note a write into the table by `con`: `alone` True when its statements ran in transactions of
        their own, False when in the caller's open one, None when not known. Returns the new generation."""
        key = _connection_key(con)
        if alone:
            self._doubted.discard(key)
        else:
            self._doubted.add(key)
        self.generation += 1
        return self.generation

    def trusted(self, con):
        """Whether no connection but `con` wrote into the table in a transaction that may still be open."""
        return not (self._doubted - {_connection_key(con)})


def _connection_key(con):
    return id(getattr(con, "_con", con))


def table_state(con, tv):
    """The TableState of `tv`'s table in the database of `con`.

    The database is told by the address of the engine's per-database count of views (there while the
    database is open), read once per view."""
    database = tv.__dict__.get("_database")
    if database is None:
        database = tv._database = con.execute("SELECT vesk_fivm_created_count_address()").fetchall()[0][0]
    with _STATES_LOCK:
        return _STATES.setdefault((database, str(tv.table).lower()), TableState())


def _unlink(forward, backward, x, y):
    """Take the pair (x, y) out of the two maps of it, by each end (lists or sets of the other end)."""
    forward[x].remove(y)
    backward[y].remove(x)


class ClosurePairs:
    """The (source, target) pairs of a closure view's table (see the module's account)."""

    def __init__(self, sources, targets):
        self._sorted(sources, targets)
        # The TableState generation the pairs are those of.
        self.generation = None

    @classmethod
    def read(cls, con, tv):
        """The pairs of `tv`'s table as it stands on `con`; None when a column is not of MEMORY_TYPES or
        holds NULL."""
        if any(str(t).upper() not in MEMORY_TYPES for t in tv.types(con)):
            return None
        src, dst = (quote_identifier(c) for c in tv.columns)
        arrays = con.execute("SELECT " + src + ", " + dst + " FROM " + quote_identifier(tv.table)).fetchnumpy()
        sources, targets = (arrays[c] for c in tv.columns)
        if isinstance(sources, numpy.ma.MaskedArray) or isinstance(targets, numpy.ma.MaskedArray):
            if numpy.ma.is_masked(sources) or numpy.ma.is_masked(targets):
                return None
            sources, targets = sources.data, targets.data
        return cls(sources, targets)

    def _sorted(self, sources, targets):
        by_source = numpy.argsort(sources)
        by_target = numpy.argsort(targets)
        self._hold(sources[by_source], targets[by_source], targets[by_target], sources[by_target])

    def _hold(self, src_s, dst_s, dst_t, src_t):
        """Hold the pairs as the arrays sorted by source and by target, with no change since."""
        self._src_s, self._dst_s, self._dst_t, self._src_t = src_s, dst_s, dst_t, src_t
        self._succ_added, self._pred_added = {}, {}
        # Pairs of the arrays taken away since they were sorted, by each end.
        self._succ_gone, self._pred_gone = {}, {}
        self._added = self._gone = 0
        self.rows = len(src_s)

    @staticmethod
    def _slice(keys, values, node, gone):
        lo = numpy.searchsorted(keys, node, side="left")
        hi = numpy.searchsorted(keys, node, side="right")
        found = values[lo:hi].tolist()
        left = gone.get(node)
        return [v for v in found if v not in left] if left else found

    def targets_of(self, node):
        """The nodes `node` reaches (as a list)."""
        return self._slice(self._src_s, self._dst_s, node, self._succ_gone) + self._succ_added.get(node, [])

    def sources_of(self, node):
        """The nodes that reach `node` (as a list)."""
        return self._slice(self._dst_t, self._src_t, node, self._pred_gone) + self._pred_added.get(node, [])

    def ends(self, a, b):
        """X (a and its sources) and Y (b and its targets) of edge (a, b), each node once."""
        return list(dict.fromkeys([a] + self.sources_of(a))), list(dict.fromkeys([b] + self.targets_of(b)))

    def holds(self, a, b):
        return b in self.targets_of(a)

    def lacking(self, xs, ys):
        """The pairs of xs x ys not held, as two lists of equal length."""
        sources, targets = [], []
        for x in xs:
            held = set(self.targets_of(x))
            for y in ys:
                if y not in held:
                    sources.append(x)
                    targets.append(y)
        return sources, targets

    def add(self, sources, targets):
        """Take pairs the table has just gained (none held before)."""
        for x, y in zip(sources, targets):
            if y in self._succ_gone.get(x, ()):
                # Back in the arrays' place.
                _unlink(self._succ_gone, self._pred_gone, x, y)
                self._gone -= 1
                continue
            self._succ_added.setdefault(x, []).append(y)
            self._pred_added.setdefault(y, []).append(x)
            self._added += 1
        self.rows += len(sources)
        self._merge_when_many()

    def remove(self, sources, targets):
        """Take away pairs the table has just lost; False (the memory then not to be used) when one of
        them was not held. The arrays are searched once per source (all sources at once)."""
        by_source = {}
        for x, y in zip(sources, targets):
            by_source.setdefault(x, []).append(y)
        for x, (lo, hi) in zip(by_source, _ranges(self._src_s, list(by_source))):
            held = None
            for y in by_source[x]:
                if y in self._succ_added.get(x, ()):
                    _unlink(self._succ_added, self._pred_added, x, y)
                    self._added -= 1
                else:
                    if held is None:
                        held = set(self._dst_s[lo:hi].tolist()) - self._succ_gone.get(x, set())
                    if y not in held:
                        return False
                    held.discard(y)
                    self._succ_gone.setdefault(x, set()).add(y)
                    self._pred_gone.setdefault(y, set()).add(x)
                    self._gone += 1
                self.rows -= 1
        self._merge_when_many()
        return True

    def _merge_when_many(self):
        """Bring the pairs added and those taken away into the arrays, past _MERGE_AT of them: a pass
        over the arrays (the few changed pairs sorted, put in their places), not a sort of them all."""
        if self._added + self._gone < _MERGE_AT:
            return
        added_s = [x for x, ys in self._succ_added.items() for _y in ys]
        added_t = [y for ys in self._succ_added.values() for y in ys]
        src_s, dst_s = _placed(*_without(self._src_s, self._dst_s, self._succ_gone), added_s, added_t)
        dst_t, src_t = _placed(*_without(self._dst_t, self._src_t, self._pred_gone), added_t, added_s)
        self._hold(src_s, dst_s, dst_t, src_t)


def _ranges(keys, nodes):
    """The (start, end) of each of `nodes` in the sorted array `keys`, searched at once."""
    wanted = numpy.array(nodes, dtype=keys.dtype)
    return zip(numpy.searchsorted(keys, wanted, side="left").tolist(),
               numpy.searchsorted(keys, wanted, side="right").tolist())


def _without(keys, values, gone):
    """The arrays `keys` (sorted) and `values` without the pairs of `gone` (key -> values taken away)."""
    gone = {key: left for key, left in gone.items() if left}
    places = []
    for (lo, hi), left in zip(_ranges(keys, list(gone)), gone.values()):
        places += [lo + at for at, value in enumerate(values[lo:hi].tolist()) if value in left]
    if not places:
        return keys, values
    return numpy.delete(keys, places), numpy.delete(values, places)


def _placed(keys, values, new_keys, new_values):
    """The arrays `keys` (sorted) and `values` with the pairs of `new_keys` and `new_values` put in their
    places by key."""
    if not new_keys:
        return keys, values
    new_keys = numpy.array(new_keys, dtype=keys.dtype)
    order = numpy.argsort(new_keys, kind="stable")
    new_keys, new_values = new_keys[order], numpy.array(new_values, dtype=values.dtype)[order]
    at = numpy.searchsorted(keys, new_keys, side="right")
    return numpy.insert(keys, at, new_keys), numpy.insert(values, at, new_values)
