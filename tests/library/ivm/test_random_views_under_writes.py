"""Randomized differential test of the incremental views (`enable_fivm_bridge`) and their write roads.

Each case declares one recursive relation in a shape the bridge takes (a closure in each spelling,
gated by a condition, along a property, with several base rules; a shortest distance under
TROPICAL, a sum of path products under REAL) or one it must decline, fills small random tables
(self-loops, cycles, duplicate and NULL-ended edges on tables without keys, NULL condition values),
then runs random writes through `model.con`: one row and many rows per statement, `INSERT ...
SELECT`, deletes that cut chains, updates of an edge's end or of a condition's column, writes
inside a transaction that commits or rolls back, `executemany`. After every write:

- the view's own rows read by hand SQL (the relation's table when the view is kept there, else the
  engine's `vesk_fivm_view`), before anything settles the rules;
- the relation read through a model query;
- the relation's table (or the property's column) read by hand SQL after that query;

must all equal DuckDB's own `WITH RECURSIVE` over the base tables as they stand (for the weighted
views a Python Bellman-Ford or path sum over the stored rows).

`SEEDS` (`BOOLEAN_SEEDS` for the Boolean shapes) run in the suite; `MORVIK_VIEW_FUZZ_SEEDS` set to a count (`300`) or a range (`100-400`)
hunts with more.
"""

import random
import threading

import pytest

from fuzz_seeds import fuzz_seeds
import morvik_duckdb as md
from morvik_duckdb import Float, Integer, JoinTable, String
from morvik_duckdb.reasoners.rules.datalog_semiring import REAL, TROPICAL
from morvik_duckdb.sql.model_session import session_of

SEEDS = list(range(4))
# Boolean shapes are many (each keyed and keyless): two seeds each in the suite.
BOOLEAN_SEEDS = list(range(2))
VIEW = "__fivm__rel_node_reach_node"
WEIGHTED_VIEW = "__fivm__node__dist"
IDS = list(range(1, 10))
WEIGHTS = [1, 2, 2, 5, None]
TAGS = ["x", "y", None]

NODE_DDL = "CREATE TABLE node (id BIGINT, w BIGINT, tag VARCHAR, parent_id BIGINT, dist DOUBLE)"
EDGE_DDL = "CREATE TABLE rel_node_edge_node (source_id BIGINT, target_id BIGINT)"
WEIGHTED_DDL = "CREATE TABLE edges (src BIGINT, dst BIGINT, w DOUBLE)"

# name -> (the condition on a step from node `a` to node `n`, as the language writes it, and as SQL
# reads it over the aliases a and n)
GATES = {
    None: (None, "TRUE"),
    "order": (lambda a, n: n.w >= 2, "n.w >= 2"),
    "equal": (lambda a, n: n.w == 2, "n.w = 2"),
    "not null": (lambda a, n: n.tag != None, "n.tag IS NOT NULL"),  # noqa: E711
    "or": (lambda a, n: (n.w < 5) | (n.tag == "y"), "(n.w < 5 OR n.tag = 'y')"),
    "not_": (lambda a, n: md.not_(n.w == 2), "(n.w <> 2 OR n.w IS NULL)"),
    "two columns": (lambda a, n: n.w >= a.w, "n.w >= a.w"),
    "two conditions": (lambda a, n: [n.w != None, n.tag != "y"], "n.w IS NOT NULL AND n.tag <> 'y'"),  # noqa: E711
    # beyond what the views keep: the relation is left to the evaluation
    "arithmetic": (lambda a, n: n.w + 1 > 2, "n.w + 1 > 2"),
}

EDGE_SQL = ("SELECT DISTINCT a.id AS s, n.id AS t FROM rel_node_edge_node e JOIN node a ON a.id = e.source_id "
            "JOIN node n ON n.id = e.target_id WHERE ")
PARENT_SQL = "SELECT a.id AS s, n.id AS t FROM node a JOIN node n ON n.id = a.parent_id"


class Shape:
    """One recursive relation: how the model declares it and the recursive SQL that derives it."""

    def __init__(self, name, form, gate=None, bases=("edge",), kept=True):
        self.name, self.form, self.gate, self.bases, self.kept = name, form, gate, bases, kept

    def __repr__(self):
        return self.name

    def declare(self, m, node, edge):
        reach = m.Relationship(f"{node} reaches {node:reach}")
        cond = GATES[self.gate][0]

        def gated(a, n):
            if cond is None:
                return []
            made = cond(a, n)
            return made if isinstance(made, list) else [made]

        p, q, r = node.ref(), node.ref(), node.ref()
        for base in self.bases:
            if base == "edge":
                m.where(edge(p, q), *gated(p, q)).define(reach(p, q))
            else:
                m.where(p.parent == q).define(reach(p, q))
        if self.form in ("left", "both"):
            m.where(reach(p, q), edge(q, r), *gated(q, r)).define(p.reach(r))
        if self.form in ("right", "both"):
            m.where(edge(p, q), reach(q, r), *gated(p, q)).define(reach(p, r))
        if self.form == "doubling":
            m.where(reach(p, q), reach(q, r)).define(reach(p, r))
        if self.form == "parent":
            m.where(reach(p, q), q.parent == r).define(reach(p, r))
        a, b = node.ref(), node.ref()
        return m.where(reach(a, b)).select(a.id, b.id.alias("t"))

    def expected(self, con):
        step = EDGE_SQL + GATES[self.gate][1]
        first = " UNION ".join(step if base == "edge" else PARENT_SQL for base in self.bases)
        if self.form == "parent":
            step = PARENT_SQL
        if self.form == "doubling":
            recursive = "SELECT r.s, x.t FROM reach r JOIN first x ON x.s = r.t"
        elif self.form == "right":
            recursive = "SELECT x.s, r.t FROM steps x JOIN reach r ON r.s = x.t"
        else:
            # left-linear, along a property, or both linear rules over one base rule (its closure)
            recursive = "SELECT r.s, x.t FROM reach r JOIN steps x ON x.s = r.t"
        rows = con.execute(
            "WITH RECURSIVE first AS (" + first + "), steps AS (" + step + "), reach(s, t) AS ("
            "SELECT s, t FROM first UNION " + recursive + ") SELECT DISTINCT s, t FROM reach").fetchall()
        return sorted((int(s), int(t)) for s, t in rows)


SHAPES = [
    Shape("closure, left", "left"),
    Shape("closure, right", "right"),
    Shape("closure, doubling", "doubling"),
    Shape("closure gated by an order, left", "left", "order"),
    Shape("closure gated by an equality, right", "right", "equal"),
    Shape("closure gated by != None, left", "left", "not null"),
    Shape("closure gated by |, right", "right", "or"),
    Shape("closure gated by not_, left", "left", "not_"),
    Shape("closure gated by two columns, left", "left", "two columns"),
    Shape("closure gated by two conditions, right", "right", "two conditions"),
    Shape("closure gated, doubling", "doubling", "order"),
    Shape("closure along the parent property", "parent", bases=("parent",)),
    Shape("two base rules, left", "left", bases=("edge", "parent")),
    Shape("two base rules, right", "right", "not null", bases=("edge", "parent")),
    Shape("two base rules, doubling", "doubling", bases=("edge", "parent")),
    Shape("declined: arithmetic in the gate", "left", "arithmetic", kept=False),
    Shape("declined: two recursive rules", "both", kept=False),
]


def _model(keyless, path=":memory:"):
    m = md.Model(db_path=path)
    if keyless:
        m.con.execute(NODE_DDL)
        m.con.execute(EDGE_DDL)
    m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Integer:w}")
    m.Property(f"{node} has {String:tag}")
    m.Property(f"{node} has {node:parent}")
    edge = m.Relationship(f"{node} links {node:edge}")
    return m, node, edge


def _rows(query):
    return sorted(tuple(int(v) for v in row) for row in query.to_df().itertuples(index=False, name=None))


def _raw(m, sql):
    return sorted(tuple(r) for r in m.con._con.execute(sql).fetchall())


def _literal(value):
    if value is None:
        return "NULL"
    return f"'{value}'" if isinstance(value, str) else str(value)


# ---------------------------------------------------------------------------
# Random data and writes over the Boolean views' tables
# ---------------------------------------------------------------------------

def _fill(rng, m, keyless):
    ids = rng.sample(IDS, rng.choice([3, 6, 9]))
    m.con.executemany("INSERT INTO node (id, w, tag, parent_id) VALUES (?, ?, ?, ?)",
                      [(i, rng.choice(WEIGHTS), rng.choice(TAGS), _end(rng, ids)) for i in ids])
    pairs = [(rng.choice(ids), _end(rng, ids, keyless)) for _ in range(rng.choice([0, 4, 10]))]
    pairs = [(s, t) for s, t in pairs if keyless or t is not None]
    pairs = pairs + pairs[:2] if keyless else sorted(set(pairs))
    if pairs:
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", pairs)


def _end(rng, ids, null=True):
    roll = rng.random()
    if roll < 0.1 and null:
        return None
    if roll < 0.15:
        return 99  # no node
    return rng.choice(ids)


def _edges(m):
    return m.con._con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()


def _pair_text(s, t):
    return f"({_literal(s)}, {_literal(t)})"


def _match(s, t):
    return ("source_id " + ("IS NULL" if s is None else f"= {s}") + " AND target_id "
            + ("IS NULL" if t is None else f"= {t}"))


def _write(rng, m, keyless):
    """One random write (as text or statement with parameters) over the node and link tables."""
    raw = m.con._con
    ids = [r[0] for r in raw.execute("SELECT id FROM node").fetchall()]
    links = _edges(m)
    roll = rng.random()
    if roll < 0.3:
        # one link or several in one statement: self-loops, cycles, duplicates, NULL ends
        pairs = [(rng.choice(ids or [1]), _end(rng, ids or [1], keyless)) for _ in range(rng.choice([1, 1, 3]))]
        if not keyless:
            pairs = sorted({p for p in pairs if p[1] is not None and p not in links})
        if not pairs:
            return None
        if len(pairs) == 1 and rng.random() < 0.5:
            return ("INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (?, ?)", list(pairs[0]))
        return "INSERT INTO rel_node_edge_node VALUES " + ", ".join(_pair_text(*p) for p in pairs)
    if roll < 0.4 and ids:
        # INSERT ... SELECT: every node links to one node (a star; a self-loop on it)
        t = rng.choice(ids)
        have = "" if keyless else (f" AND NOT EXISTS (SELECT 1 FROM rel_node_edge_node x "
                                   f"WHERE x.source_id = node.id AND x.target_id = {t})")
        return (f"INSERT INTO rel_node_edge_node SELECT id, {t} FROM node WHERE id % 3 = {rng.randint(0, 2)}" + have)
    if roll < 0.6 and links:
        s, t = rng.choice(links)
        if rng.random() < 0.15:
            # executemany of one shape: several links cut, a chain with them
            chosen = rng.sample(links, min(len(links), 3))
            return ("many", "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", chosen)
        if rng.random() < 0.3:
            return ("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [s, t])
        if rng.random() < 0.3 and s is not None:
            return f"DELETE FROM rel_node_edge_node WHERE source_id = {s}"  # every link out of a node
        if keyless and rng.random() < 0.3:
            # one row of a link stored twice: the other still derives what it did
            return (f"DELETE FROM rel_node_edge_node WHERE rowid = (SELECT min(rowid) FROM rel_node_edge_node "
                    f"WHERE {_match(s, t)})")
        return "DELETE FROM rel_node_edge_node WHERE " + _match(s, t)
    if roll < 0.7 and links:
        s, t = rng.choice(links)
        new = rng.choice(ids or [1])
        if not keyless and (s, new) in links:
            return None
        return f"UPDATE rel_node_edge_node SET target_id = {new} WHERE " + _match(s, t)  # an end moved
    if roll < 0.85 and ids:
        column, values = rng.choice([("w", WEIGHTS), ("tag", TAGS), ("parent_id", ids + [None, 99])])
        chosen = rng.sample(ids, min(len(ids), rng.choice([1, 1, 3])))
        return (f"UPDATE node SET {column} = {_literal(rng.choice(values))} WHERE id IN "
                f"({', '.join(str(i) for i in chosen)})")  # flips a gate, a NULL in its column
    if roll < 0.93:
        free = [i for i in IDS if i not in ids]
        if not free:
            return None
        i = rng.choice(free)
        return f"INSERT INTO node (id, w, tag, parent_id) VALUES ({i}, {_literal(rng.choice(WEIGHTS))}, 'x', NULL)"
    if ids:
        victim = rng.choice(ids)
        return [f"DELETE FROM rel_node_edge_node WHERE source_id = {victim} OR target_id = {victim}",
                f"DELETE FROM node WHERE id = {victim}"]
    return None


def _run(con, write):
    if isinstance(write, tuple) and write[0] == "many":
        con.executemany(write[1], write[2])
    elif isinstance(write, tuple):
        con.execute(*write)
    elif isinstance(write, list):
        for statement in write:
            con.execute(statement)
    else:
        con.execute(write)


def _view_rows(m):
    """The view's own rows, read by hand SQL: its table when the bridge keeps it there, else the
    engine's rows. None when the relation is left to the evaluation."""
    raw = m.con._con
    if VIEW not in raw.execute("SELECT vesk_fivm_view_names()").fetchall()[0][0]:
        return None
    if VIEW in (session_of(m).views.table_views or {}):
        return _raw(m, "SELECT source_id, target_id FROM rel_node_reach_node")
    return sorted(tuple(r[:2]) for r in _raw(m, f"SELECT * FROM vesk_fivm_view('{VIEW}')"))


def _check(m, shape, query, context, read_view):
    expected = shape.expected(m.con._con)
    failures = []
    if read_view:
        seen = _view_rows(m)
        if shape.kept and seen is None:
            failures.append(f"{context}: not kept by a view")
        elif not shape.kept and seen is not None:
            failures.append(f"{context}: kept by a view it should decline")
        elif seen is not None and seen != expected:
            failures.append(f"{context}: view rows {_diff(seen, expected)}")
    got = _rows(query)
    if got != expected:
        failures.append(f"{context}: query {_diff(got, expected)}")
    table = [tuple(int(v) for v in r) for r in _raw(m, "SELECT source_id, target_id FROM rel_node_reach_node")]
    if table != expected:
        failures.append(f"{context}: table after the query {_diff(table, expected)}")
    return failures


def _diff(got, expected):
    return f"missing {sorted(set(expected) - set(got))[:8]} extra {sorted(set(got) - set(expected))[:8]}" + (
        " (a row twice)" if len(got) != len(set(got)) else "")


def write_and_check(rng, m, draw, check, label, writes=8):
    """`writes` random writes drawn by `draw()` (None: nothing to write), each alone or in an explicit
    transaction with a second one, committed or rolled back; `check(context, record)` after the fill
    (record None) and after each. Returns the mismatches, stopping at the first write that shows one."""
    done = []
    try:
        failures = check(f"{label} filled", None)
        for _ in range(writes):
            write = draw()
            if write is None:
                continue
            ending = rng.choice([None, None, None, "COMMIT", "ROLLBACK"])
            if ending:
                m.con.execute("BEGIN")
                _run(m.con, write)
                extra = draw()
                if extra is not None:
                    _run(m.con, extra)
                m.con.execute(ending)
                done.append(("BEGIN", write, extra, ending))
            else:
                _run(m.con, write)
                done.append(write)
            failures += check(f"{label} after {done}", done[-1])
            if failures:
                break
    except Exception as error:  # a refusal while writing is a finding too
        failures = [f"{label} after {done}: {type(error).__name__}: {error}"]
    return failures


def _rolled_back(record):
    return isinstance(record, tuple) and record[-1] == "ROLLBACK"


def run_boolean(seed, shape, keyless):
    rng = random.Random(f"views:{seed}:{shape.name}:{keyless}")
    m, node, edge = _model(keyless)
    try:
        query = shape.declare(m, node, edge)
        _fill(rng, m, keyless)
        # After a rollback the views are derived again at the next pass: their rows are read after it.
        return write_and_check(rng, m, lambda: _write(rng, m, keyless), lambda context, record: _check(
            m, shape, query, context, record is not None and not _rolled_back(record)), f"seed {seed}")
    finally:
        m.close()


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("shape", SHAPES, ids=repr)
def test_random_writes_keep_a_boolean_view_equal_to_the_recursive_cte(shape, keyless):
    failures = []
    for seed in fuzz_seeds("MORVIK_VIEW_FUZZ_SEEDS", BOOLEAN_SEEDS):
        failures += run_boolean(seed, shape, keyless)
    assert not failures, f"{len(failures)} mismatches:\n" + "\n\n".join(failures[:6])


# ---------------------------------------------------------------------------
# Weighted views: a least distance under TROPICAL, a sum of path products under REAL
# ---------------------------------------------------------------------------

SEEDED = {1: 0.0, 4: 3.0}  # the base rules: one literal id each


def _weighted_model(semiring, keyless, seeds):
    m = md.Model()
    if keyless:
        m.con.execute("CREATE TABLE node (id BIGINT, dist DOUBLE)")
        m.con.execute(WEIGHTED_DDL)
    m.enable_fivm_bridge = True
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    edge = m.Concept("Edge", table_name="edges", identify_by={"src": node, "dst": node})
    m.Property(f"{edge} has {Float:w}")
    m.Relationship(f"{node} links {node:edge}", mapped_to=JoinTable("edges", "src", "dst"))
    dist = node.properties["dist"]
    getattr(dist, "prop_obj", dist).semiring = semiring
    n, p, q, e = node.ref(), node.ref(), node.ref(), edge.ref()
    for i in seeds:
        value = SEEDED[i] if semiring is TROPICAL else SEEDED[i] + 1.0
        m.where(n.id == i).define(n.dist(value))
    if semiring is TROPICAL:
        m.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist + e.w))
    else:
        m.where(p.edge(q), e.src == p, e.dst == q).define(q.dist(p.dist * e.w))
    k = node.ref()
    return m, m.select(k.id, k.dist.alias("d"))


def _weighted_expected(m, semiring, seeds):
    raw = m.con._con
    nodes = {r[0] for r in raw.execute("SELECT id FROM node").fetchall()}
    edges = [(s, t, w) for s, t, w in raw.execute("SELECT src, dst, w FROM edges").fetchall()
             if s in nodes and t in nodes and w is not None]
    start = {i: (SEEDED[i] if semiring is TROPICAL else SEEDED[i] + 1.0) for i in seeds if i in nodes}
    if semiring is TROPICAL:
        best = dict(start)
        for _ in range(len(nodes) + 1):  # Bellman-Ford: no negative weights, so it settles
            changed = False
            for s, t, w in edges:
                if s in best and (t not in best or best[s] + w < best[t]):
                    best[t] = best[s] + w
                    changed = True
            if not changed:
                break
        return sorted((i, round(v, 6)) for i, v in best.items())
    # REAL over a DAG (every edge goes up): the sum over paths of the product of the weights
    total = {}
    for i in sorted(nodes):
        value = start.get(i)
        for s, t, w in edges:
            if t == i and s in total:
                value = (value or 0.0) + total[s] * w
        if value is not None:
            total[i] = value
    return sorted((i, round(v, 6)) for i, v in total.items())


def _weighted_edge(rng, ids, dag):
    s, t = rng.choice(ids), rng.choice(ids)
    if rng.random() < 0.1:
        t = rng.choice([i for i in IDS if i not in ids] or [99])  # an end that is no node (yet)
    if dag and s >= t:
        s, t = min(s, t), max(s, t) + (s == t)
    return s, t, rng.choice([1.0, 2.0, 0.5, 3.0, None])


def _weighted_write(rng, m, keyless, dag):
    raw = m.con._con
    ids = [r[0] for r in raw.execute("SELECT id FROM node").fetchall()] or [1]
    links = raw.execute("SELECT src, dst FROM edges").fetchall()
    roll = rng.random()
    if roll < 0.35:
        rows = [_weighted_edge(rng, ids, dag) for _ in range(rng.choice([1, 1, 3]))]
        if not keyless:
            rows = list({(s, t): (s, t, w) for s, t, w in rows if (s, t) not in links}.values())
        if not rows:
            return None
        if len(rows) == 1 and rng.random() < 0.5:
            return ("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", list(rows[0]))
        return "INSERT INTO edges (src, dst, w) VALUES " + ", ".join(
            f"({s}, {t}, {_literal(w)})" for s, t, w in rows)
    if roll < 0.45:
        t = rng.choice(ids)
        have = "" if keyless else f" AND NOT EXISTS (SELECT 1 FROM edges x WHERE x.src = node.id AND x.dst = {t})"
        return f"INSERT INTO edges SELECT id, {t}, 1.5 FROM node WHERE id < {t}" + have
    if roll < 0.65 and links:
        s, t = rng.choice(links)
        if rng.random() < 0.5:
            return ("DELETE FROM edges WHERE src = ? AND dst = ?", [s, t])
        return f"DELETE FROM edges WHERE src = {s}"
    if roll < 0.85 and links:
        s, t = rng.choice(links)
        return f"UPDATE edges SET w = {_literal(rng.choice([0.5, 1.0, 4.0, None]))} WHERE src = {s} AND dst = {t}"
    free = [i for i in IDS if i not in ids]
    if roll < 0.93 and free:
        return f"INSERT INTO node (id) VALUES ({rng.choice(free)})"
    victim = rng.choice(ids)
    if rng.random() < 0.3:
        return f"DELETE FROM node WHERE id = {victim}"  # its edges stay, leading nowhere
    return [f"DELETE FROM edges WHERE src = {victim} OR dst = {victim}", f"DELETE FROM node WHERE id = {victim}"]


def _weighted_check(m, semiring, seeds, query, context, read_view):
    expected = _weighted_expected(m, semiring, seeds)
    failures = []

    def rounded(rows):
        return sorted((int(i), round(float(v), 6)) for i, v in rows if v is not None and v == v)

    if read_view:
        names = m.con._con.execute("SELECT vesk_fivm_view_names()").fetchall()[0][0]
        if WEIGHTED_VIEW not in names:
            failures.append(f"{context}: not kept by a view")
        else:
            seen = rounded(r[:2] for r in _raw(m, f"SELECT * FROM vesk_fivm_view('{WEIGHTED_VIEW}')"))
            if seen != expected:
                failures.append(f"{context}: view rows {seen} expected {expected}")
    got = rounded(query.to_df().itertuples(index=False, name=None))
    if got != expected:
        failures.append(f"{context}: query {got} expected {expected}")
    column = rounded(_raw(m, "SELECT id, dist FROM node"))
    if column != expected:
        failures.append(f"{context}: column after the query {column} expected {expected}")
    return failures


def run_weighted(seed, semiring, keyless):
    rng = random.Random(f"weighted:{seed}:{semiring.name}:{keyless}")
    dag = semiring is REAL
    seeds = [1] if rng.random() < 0.5 else [1, 4]
    m, query = _weighted_model(semiring, keyless, seeds)
    try:
        ids = sorted(set(rng.sample(IDS, rng.choice([4, 7, 9])) + [1]))
        m.con.executemany("INSERT INTO node (id) VALUES (?)", [(i,) for i in ids])
        rows = [_weighted_edge(rng, ids, dag) for _ in range(rng.choice([0, 5, 12]))]
        if not keyless:
            rows = list({(s, t): (s, t, w) for s, t, w in rows}.values())
        if rows:
            m.con.executemany("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", rows)

        def check(context, record):
            # A seed whose node went is taken back at the next pass, not by the write.
            read_view = record is not None and not _rolled_back(record) and "DELETE FROM node" not in str(record)
            return _weighted_check(m, semiring, seeds, query, context, read_view)

        return write_and_check(rng, m, lambda: _weighted_write(rng, m, keyless, dag), check,
                               f"seed {seed} seeds {seeds}")
    finally:
        m.close()


@pytest.mark.parametrize("semiring, keyless", [(TROPICAL, False), (TROPICAL, True), (REAL, False)],
                         ids=["tropical-keyed", "tropical-keyless", "real-keyed"])
def test_random_writes_keep_a_weighted_view_equal_to_a_fixpoint(semiring, keyless):
    failures = []
    for seed in fuzz_seeds("MORVIK_VIEW_FUZZ_SEEDS", SEEDS):
        failures += run_weighted(seed, semiring, keyless)
    assert not failures, f"{len(failures)} mismatches:\n" + "\n\n".join(failures[:6])


# ---------------------------------------------------------------------------
# Shrunk findings, kept as named cases
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("semiring", [TROPICAL, REAL], ids=["tropical", "real"])
@pytest.mark.parametrize("road", ["fill", "insert", "update"])
def test_an_edge_without_a_weight_derives_nothing_in_a_weighted_view(semiring, road):
    """An edge whose weight is NULL gives the rule no value (`p.dist + NULL`), as the plain
    evaluation reads it; the view took it as the semiring's one (0 under TROPICAL, 1 under REAL),
    and node 2 got a distance, node 3 a shorter one."""
    m, query = _weighted_model(semiring, False, [1])
    try:
        m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
        m.con.execute("INSERT INTO edges VALUES (1, 3, 2.0), (2, 3, 1.0)")
        if road == "fill":
            m.con.execute("INSERT INTO edges VALUES (1, 2, NULL)")
        elif road == "update":
            m.con.execute("INSERT INTO edges VALUES (1, 2, 4.0)")
        query.to_df()
        if road == "insert":
            m.con.execute("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)", [1, 2, None])
        elif road == "update":
            m.con.execute("UPDATE edges SET w = NULL WHERE src = 1 AND dst = 2")
        start = 0.0 if semiring is TROPICAL else 1.0
        assert _weighted_check(m, semiring, [1], query, road, True) == []
        assert _weighted_expected(m, semiring, [1]) == [(1, start), (3, 2.0)]
        m.con.execute("UPDATE edges SET w = 0.5 WHERE src = 1 AND dst = 2")  # and a weight again
        assert _weighted_check(m, semiring, [1], query, road + ", weighed again", True) == []
    finally:
        m.close()


@pytest.mark.parametrize("semiring", [TROPICAL, REAL], ids=["tropical", "real"])
@pytest.mark.parametrize("road", ["fill", "insert"])
def test_a_weighted_view_walks_no_edge_through_an_end_that_is_no_node(semiring, road):
    """Edges 1 -> 2 -> 3 where 2 is no node: the rules reach no node through 2, as the plain
    evaluation reads them; the view gave 2 a value and 3 one through it. Node 2 stored later
    opens the path; deleted again (its edges kept), closes it."""
    m, query = _weighted_model(semiring, False, [1])
    try:
        m.con.execute("INSERT INTO node (id) VALUES (1), (3)")
        if road == "insert":
            query.to_df()
        m.con.execute("INSERT INTO edges VALUES (1, 2, 2.0), (2, 3, 3.0), (1, 3, 7.0)")
        start = 0.0 if semiring is TROPICAL else 1.0
        assert _weighted_expected(m, semiring, [1]) == [(1, start), (3, 7.0)]
        assert _weighted_check(m, semiring, [1], query, road, True) == []
        for write in ("INSERT INTO node (id) VALUES (2)", "DELETE FROM node WHERE id = 2"):
            m.con.execute(write)
            assert _weighted_check(m, semiring, [1], query, write, True) == []
    finally:
        m.close()


# ---------------------------------------------------------------------------
# Two writers at once: two cursors of one model, or two models on one database file
# ---------------------------------------------------------------------------

THREAD_WRITES = 12
# DuckDB's refusals of a write that meets another transaction's (optimistic concurrency); a statement
# after one inside the same transaction finds it aborted.
_CONFLICTS = ("onflict", "another transaction has dropped", "dropped by a different transaction",
              "transaction is aborted",
              # DuckDB's word for a commit that met the other writer's changes to the same table.
              "Failed to commit: Attempting to modify table")


def _thread_writes(rng, con, owned, conflicts):
    """Random inserts (one row or several) and deletes of the links leaving the nodes `owned`,
    some inside a transaction that commits or rolls back. A write that DuckDB refuses for a
    conflict with the other writer is noted and rolled back; the views must still follow the
    tables."""
    for _ in range(THREAD_WRITES):
        mine = con.execute("SELECT source_id, target_id FROM rel_node_edge_node WHERE list_contains(?, source_id)",
                           [owned]).fetchall()
        ending = rng.choice([None, None, "COMMIT", "ROLLBACK"])
        began = False
        try:
            if ending:
                con.execute("BEGIN")
                began = True
            if mine and rng.random() < 0.35:
                con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?",
                            list(rng.choice(sorted(mine))))
            else:
                new = {(rng.choice(owned), rng.choice(IDS)) for _ in range(rng.choice([1, 3]))} - set(mine)
                if new:
                    con.execute("INSERT INTO rel_node_edge_node VALUES "
                                + ", ".join(_pair_text(*p) for p in sorted(new)))
            if ending:
                con.execute(ending)
        except Exception as error:
            if not any(word in str(error) for word in _CONFLICTS):
                raise
            conflicts.append(str(error))
            if began and "Failed to commit" not in str(error):  # a failed COMMIT ends its transaction
                try:
                    con.execute("ROLLBACK")
                except Exception as again:
                    # A conflict met by the COMMIT itself ends the transaction too, in other words.
                    if "no transaction is active" not in str(again):
                        raise


@pytest.mark.parametrize("shape", [SHAPES[0], SHAPES[6]], ids=repr)
@pytest.mark.parametrize("writers", ["two cursors", "two models"])
def test_two_writers_at_once_keep_the_view_equal_to_the_recursive_cte(tmp_path, writers, shape):
    path = str(tmp_path / "graph.db")
    m, node, edge = _model(False, path)
    models = [m]
    try:
        query = shape.declare(m, node, edge)
        m.con.executemany("INSERT INTO node (id, w, tag, parent_id) VALUES (?, ?, ?, NULL)",
                          [(i, 2, "x" if i % 3 else None) for i in IDS])
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(1, 2), (2, 3), (3, 1)])
        queries = [query]
        if writers == "two models":
            other, onode, oedge = _model(False, path)
            models.append(other)
            queries.append(shape.declare(other, onode, oedge))
            cons = [m.con, other.con]
        else:
            cons = [m.con.cursor(), m.con.cursor()]
        for q in queries:
            assert _rows(q) == shape.expected(m.con._con)
        errors, conflicts = [], []

        def writer(i):
            try:
                _thread_writes(random.Random(f"threads:{i}:{writers}"), cons[i], IDS[i::2], conflicts)
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(f"writer {i}: {type(exc).__name__}: {exc}")

        threads = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        if writers == "two cursors":
            m.flush()  # writes past the model's connection
        expected = shape.expected(m.con._con)
        for q in queries:
            assert _rows(q) == expected
        assert [tuple(r) for r in _raw(m, "SELECT source_id, target_id FROM rel_node_reach_node")] == expected
        for each in models:
            # A propagation that met the other model's write is recorded (and the view derived again).
            failed = [f["error"] for f in getattr(each, "fivm_propagation_failures", None) or ()]
            assert [e for e in failed if writers == "two cursors" or not any(w in e for w in _CONFLICTS)] == []
    finally:
        for each in models:
            each.close()


def test_a_rollback_runs_when_the_rules_cannot_settle():
    """Before each statement the model's connection settles the rules; a ROLLBACK reads nothing
    they derive. Found with two models writing one file: the other's write made the settle before a
    ROLLBACK fail with a conflict, the ROLLBACK never ran, and the transaction stayed open, aborted,
    every later ROLLBACK failing the same way."""
    m, node, edge = _model(False)
    try:
        query = Shape("closure", "left").declare(m, node, edge)
        m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
        assert _rows(query) == [(1, 2)]
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")

        def conflict():
            raise ValueError("TransactionContext Error: Conflict on tuple deletion!")

        m.flush_and_evaluate = conflict
        m.con.execute("ROLLBACK")
        del m.flush_and_evaluate
        assert _edges(m) == [(1, 2)]
        assert _rows(query) == [(1, 2)]
    finally:
        m.close()
