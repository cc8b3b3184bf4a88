"""Random writes by every road between queries that rest on identities and checks, against a second database.

A query whose plan rests on a concept's identity (a navigation through it, a count of its entities)
must refuse a duplicated identity, and a requirement must be reported while it is broken, whatever
wrote the rows and however the checks before it stood or were carried across writes. Each write
goes one road of many (the model's connection, a cursor, the raw connection, another model on the
file, a thread, a transaction left open or rolled back, `executemany`, several statements in one
text, a text that fails half-way, DDL that replaces a table, a temporary table that shadows it, a
one-row write the pipeline counts), on tables with and without key constraints, with NULLs. The
same writes go to a second, in-memory database on matching connections, where hand-written SQL
gives every answer; reading it takes no number of the model's database, so the oracle never makes
a check probe that would otherwise have stood. Random runs per seed; MORVIK_RANDOM_SEEDS=50 runs
seeds 0..49.
"""

import os
import random
import threading

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close
from violation_messages import violation_message

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "4")))
STEPS = 60
CONFIG = {"allow_unsigned_extensions": "true"}

SCHEMA = [
    "CREATE TABLE item (id INTEGER, grp INTEGER)",
    "CREATE TABLE kitem (id INTEGER PRIMARY KEY, grp INTEGER)",
    "CREATE TABLE ref (rid INTEGER, item_id INTEGER, kitem_id INTEGER)",
    "CREATE TABLE node (id INTEGER)",
    "CREATE TABLE edge (src INTEGER, dst INTEGER)",
    "INSERT INTO item VALUES (1, 10), (2, 20), (3, NULL), (4, 5)",
    "INSERT INTO kitem VALUES (1, 7), (2, NULL), (3, 30)",
    "INSERT INTO ref VALUES (100, 1, 1), (101, 2, 3), (102, 1, NULL), (103, NULL, 2), (104, 9, 3)",
    "INSERT INTO node SELECT range FROM range(6)",
    "INSERT INTO edge VALUES (0, 1), (1, 2), (4, 5)",
]

# Which identity each concept has, and the SQL that finds it duplicated (NULLs group together,
# as the checks group them).
IDENTITIES = {
    "Item": "SELECT id FROM item GROUP BY id HAVING count(*) > 1",
    "KItem": "SELECT id FROM kitem GROUP BY id HAVING count(*) > 1",
    "Ref": "SELECT rid FROM ref GROUP BY rid HAVING count(*) > 1",
    "Node": "SELECT id FROM node GROUP BY id HAVING count(*) > 1",
    "Edge": "SELECT src, dst FROM edge GROUP BY src, dst HAVING count(*) > 1",
}
REQUIREMENT = ("non_negative", "SELECT id FROM item WHERE grp < 0")


def identity_message(name):
    return "Identity uniqueness violation for concept '" + name + "'"


class Shop:
    """The model's database on a file and its twin in memory, with matching connections.

    `con` is the raw connection under the model (its twin: `twin`), `other` a second connection to
    the file (its twin: a cursor of the twin). A write on the model's connection or `con` sees a
    temporary table that shadows a table; a write on any other connection does not.
    """

    def __init__(self, path, with_requirement):
        self.path = path
        self.con = duckdb.connect(path, config=CONFIG)
        self.twin = duckdb.connect()
        for sql in SCHEMA:
            self.con.execute(sql)
            self.twin.execute(sql)
        self.twin_other = self.twin.cursor()
        # Opened where a road needs it, closed after it unless a transaction is left open on it:
        # a connection open beside the model's keeps every check from standing.
        self._other = None
        self.second_model = None
        self.open = {}  # "main" / "other" -> the road that left a transaction open
        self.shadowed = False
        m = self.model = Model("shop", connection=self.con)
        m.enable_fivm_bridge = True
        self.Item = m.Concept("Item", table_name="item", identify_by={"id": Integer})
        m.Property(f"{self.Item} has {Integer:grp}", column_name="grp")
        self.KItem = m.Concept("KItem", table_name="kitem", identify_by={"id": Integer})
        m.Property(f"{self.KItem} has {Integer:grp}", column_name="grp")
        self.Ref = m.Concept("Ref", table_name="ref", identify_by={"rid": Integer})
        m.Property(f"{self.Ref} refers to {self.Item:item}", column_name="item_id")
        m.Property(f"{self.Ref} refers to {self.KItem:kitem}", column_name="kitem_id")
        self.Node = m.Concept("Node", table_name="node", identify_by={"id": Integer})
        edge = m.Relationship(f"{self.Node} links {self.Node:edge}", mapped_to=JoinTable("edge", "src", "dst"))
        self.reach = m.Relationship(f"{self.Node} reaches {self.Node:reach}")
        self.Edge = m.Concept("Edge", table_name="edge", identify_by={"src": Integer, "dst": Integer})
        p, q, r = self.Node.ref(), self.Node.ref(), self.Node.ref()
        m.where(edge(p, q)).define(self.reach(p, q))
        m.where(self.reach(p, q), edge(q, r)).define(self.reach(p, r))
        if with_requirement:
            i = self.Item.ref()
            m.require(REQUIREMENT[0], i.grp >= 0)
        self.with_requirement = with_requirement

    @property
    def other(self):
        if self._other is None:
            self._other = duckdb.connect(self.path, config=CONFIG)
        return self._other

    def done_with_other(self):
        if self._other is not None and not self.open.get("other"):
            self._other.close()
            self._other = None

    def twin_of(self, side):
        return self.twin if side == "main" else self.twin_other

    def oracle(self, sql):
        """Rows of `sql` as the model's connection sees the data (its open transaction, its temporary tables)."""
        return sorted(self.twin.execute(sql).fetchall(), key=repr)

    def broken(self, names):
        """The messages of the checks among `names` (concept names, or the requirement's) that fail now."""
        found = []
        for name in names:
            if name == REQUIREMENT[0]:
                rows = self.oracle(REQUIREMENT[1]) if self.with_requirement else []
                if rows:
                    found.append(violation_message(name, rows))
            elif self.oracle(IDENTITIES[name]):
                found.append(identity_message(name))
        return found

    def close(self):
        for side in list(self.open):
            self.end_transaction(side, "ROLLBACK")
        if self.second_model is not None:
            self.second_model.close()
        self.model.close()
        self.done_with_other()
        release_and_close(self.con)
        self.twin.close()

    def end_transaction(self, side, how):
        road = self.open.pop(side)
        road(how)
        self.twin_of(side).execute(how)


# ---------------------------------------------------------------------------
# The writes: each a list of (statement, parameters); the roads decide how they run.


def random_write(rng, shop):
    """One logical write: a list of (SQL with ? placeholders, parameters)."""
    value = lambda: rng.choice([None, 1, 2, 3, 4, 5, 6, 9])  # noqa: E731
    group = lambda: rng.choice([None, 1, 5, 10, 20, 40, -1] if rng.random() < 0.15 else [None, 1, 5, 10, 20, 40])  # noqa: E731
    kind = rng.randrange(13)
    if kind == 0:
        return [("INSERT INTO item VALUES (?, ?)", [value(), group()])]
    if kind == 1:
        return [("DELETE FROM item WHERE id = ?", [value()])]
    if kind == 2:
        return [("UPDATE item SET id = ? WHERE id = ?", [value(), value()])]
    if kind == 3:
        return [("UPDATE item SET grp = ? WHERE id = ?", [group(), value()])]
    if kind == 4:
        return [("INSERT INTO kitem VALUES (?, ?)", [rng.choice([1, 2, 3, 4, 5]), group()])]
    if kind == 5:
        return [("DELETE FROM kitem WHERE id = ?", [value()])]
    if kind == 6:
        return [("INSERT INTO ref VALUES (?, ?, ?)", [rng.choice([100, 101, 105, 106]), value(), value()])]
    if kind == 7:
        return [("DELETE FROM ref WHERE rid = ?", [rng.choice([100, 101, 102, 105])])]
    if kind == 8:
        return [("INSERT INTO edge VALUES (?, ?)", [rng.randrange(6), rng.randrange(6)])]
    if kind == 9:
        return [("DELETE FROM edge WHERE src = ? AND dst = ?", [rng.randrange(6), rng.randrange(6)])]
    if kind == 10:
        # Restore unique items: what a fixed identity looks like.
        return [("DELETE FROM item WHERE rowid NOT IN (SELECT min(rowid) FROM item GROUP BY id)", [])]
    if kind == 11:
        return [("DELETE FROM edge WHERE rowid NOT IN (SELECT min(rowid) FROM edge GROUP BY src, dst)", [])]
    return [("INSERT INTO item VALUES (?, ?)", [value(), group()]), ("DELETE FROM ref WHERE item_id = ?", [value()])]


def inline(sql, params):
    """The statement with its parameters written in as literals."""
    for p in params:
        sql = sql.replace("?", "NULL" if p is None else str(int(p)), 1)
    return sql


def run_on(con, statements):
    """Run the statements on `con` in turn; the first failure stops them (raised)."""
    for sql, params in statements:
        con.execute(sql, params)


def through_model(shop, rng, statements):
    run_on(shop.model.con, statements)


def through_raw(shop, rng, statements):
    run_on(shop.con, statements)


def through_cursor(shop, rng, statements):
    cursor = (shop.model.con if rng.random() < 0.5 else shop.con).cursor()
    try:
        run_on(cursor, statements)
    finally:
        cursor.close()


def through_second_connection(shop, rng, statements):
    run_on(shop.other, statements)


def through_another_model(shop, rng, statements):
    if shop.second_model is None:
        shop.second_model = Model("second", db_path=shop.path)
    run_on(shop.second_model.con, statements)


def in_a_thread(shop, rng, statements):
    failure = []

    def write():
        cursor = shop.con.cursor()
        try:
            run_on(cursor, statements)
        except Exception as exc:
            failure.append(exc)
        finally:
            cursor.close()

    thread = threading.Thread(target=write)
    thread.start()
    thread.join()
    if failure:
        raise failure[0]


def executemany(shop, rng, statements):
    # One text with several parameter sets: the logical write's first statement, twice.
    sql, params = statements[0]
    statements[:] = [(sql, params), (sql, params)]
    shop.model.con.executemany(sql, [params, params])


def several_in_one_text(shop, rng, statements):
    text = "; ".join(inline(sql, params) for sql, params in statements) + ";"
    statements[:] = [(text, [])]
    shop.model.con.execute(text)


def failing_half_way(shop, rng, statements):
    """The write, then a failing statement, in one text: the statements before it stand."""
    text = "; ".join(inline(sql, params) for sql, params in statements) + "; INSERT INTO item VALUES ('x', 1)"
    statements[:] = [(text, [])]
    con = shop.model.con if rng.random() < 0.5 else shop.con
    con.execute(text)


ROADS_OF_ONE_WRITE = {
    "model": through_model,
    "raw": through_raw,
    "cursor": through_cursor,
    "second connection": through_second_connection,
    "another model": through_another_model,
    "thread": in_a_thread,
    "executemany": executemany,
    "several in one text": several_in_one_text,
    "failing half-way": failing_half_way,
}


def apply_write(shop, rng):
    """One random write by a random road, mirrored on the twin."""
    statements = random_write(rng, shop)
    road = rng.choice(sorted(ROADS_OF_ONE_WRITE))
    if road in ("several in one text", "failing half-way") and shop.open.get("main"):
        road = "model"
    if road in ("second connection", "another model", "cursor", "thread") and shop.open.get("other"):
        road = "raw"
    side = "other" if road in ("cursor", "second connection", "another model", "thread") else "main"
    mirrored(shop, side, statements, lambda: ROADS_OF_ONE_WRITE[road](shop, rng, statements))
    assert road != "failing half-way" or shop.last_failure is not None
    return road


def mirrored(shop, side, statements, write):
    """Run `write` on the file, then `statements` on the twin's connection of `side`; both fail or
    neither does (a key refused a row, a write conflicted with an open transaction: what ran before
    the failure stands on both)."""
    try:
        write()
        failed = None
    except duckdb.Error as exc:
        failed = exc
    twin = shop.twin_of(side)
    try:
        run_on(twin, statements)
        twin_failed = None
    except duckdb.Error as exc:
        twin_failed = exc
    assert (failed is None) == (twin_failed is None), (statements, failed, twin_failed)
    shop.last_failure = failed
    if failed is not None and shop.open.get(side):
        # The failure aborted the open transaction: it is rolled back on both.
        shop.end_transaction(side, "ROLLBACK")
    shop.done_with_other()


def open_transaction(shop, rng):
    """BEGIN on the raw connection (the model's queries then run inside it) or on the second one."""
    side = rng.choice(["main", "other"])
    if shop.open.get(side):
        shop.end_transaction(side, rng.choice(["COMMIT", "ROLLBACK"]))
        return "end " + side
    con = shop.con if side == "main" else shop.other
    if side == "main" and rng.random() < 0.5:
        con = shop.model.con
    con.execute("BEGIN")
    shop.twin_of(side).execute("BEGIN")
    if con is shop.model.con:
        shop.open[side] = lambda how: shop.model.con.execute(how)
    elif side == "main":
        shop.open[side] = lambda how: shop.con.execute(how)
    else:
        shop.open[side] = lambda how: shop.other.execute(how)
    return "begin " + side


def replace_table(shop, rng):
    """DDL that replaces a table on some road: the key goes, or comes back where the rows allow it."""
    if shop.open:
        return None
    choice = rng.randrange(4)
    if choice == 0:
        texts = ["CREATE OR REPLACE TABLE kitem AS SELECT * FROM kitem"]
    elif choice == 1:
        texts = ["CREATE OR REPLACE TABLE kitem AS SELECT * FROM kitem UNION ALL SELECT * FROM kitem LIMIT 1"]
    elif choice == 2:
        texts = ["CREATE TABLE kitem_new (id INTEGER PRIMARY KEY, grp INTEGER)",
                 "INSERT INTO kitem_new SELECT * FROM kitem WHERE id IS NOT NULL "
                 "AND rowid IN (SELECT min(rowid) FROM kitem GROUP BY id)",
                 "DROP TABLE kitem", "ALTER TABLE kitem_new RENAME TO kitem"]
    else:
        texts = ["CREATE OR REPLACE TABLE item AS SELECT * FROM item UNION ALL SELECT * FROM item WHERE id = 2"]
    road = rng.choice(["model", "raw", "other"])
    con = {"model": shop.model.con, "raw": shop.con, "other": shop.other}[road]
    twin = shop.twin_of("other" if road == "other" else "main")
    for text in texts:
        con.execute(text)
        twin.execute(text)
    shop.done_with_other()
    return "replace " + road


def shadow_table(shop, rng):
    """A temporary table of the model's connection that shadows `item` (with a duplicate or not), or its end."""
    if shop.open.get("main"):
        return None
    if shop.shadowed:
        texts = ["DROP TABLE temp.item"]
    else:
        dup = " UNION ALL SELECT * FROM main.item WHERE id = 1" if rng.random() < 0.5 else ""
        texts = ["CREATE TEMP TABLE item AS SELECT * FROM main.item" + dup]
    con = shop.model.con if rng.random() < 0.5 else shop.con
    for text in texts:
        con.execute(text)
        shop.twin.execute(text)
    shop.shadowed = not shop.shadowed
    return "shadow" if shop.shadowed else "unshadow"


def counted_edge_write(shop, rng):
    """A one-row write to the edge table through the model: the pipeline reads it back for the view
    kept beside it, counts its statements, and may carry a passed check across it."""
    if rng.random() < 0.7:
        # A query resting on Edge's identity first, so that the check carried across the write covers it.
        build, sql, rests_on = queries(shop)["edges counted"]
        check_query(shop, "edges counted", build, sql, rests_on)
    sql = rng.choice(["INSERT INTO edge VALUES (?, ?)"] * 3 + ["DELETE FROM edge WHERE src = ? AND dst = ?"])
    params = [rng.randrange(6), rng.randrange(6)]
    pairs = shop.oracle("SELECT src, dst FROM edge")
    if pairs and rng.random() < 0.6:
        # A pair that is there already: the edge table has no key, so an insert duplicates Edge's identity.
        params = list(rng.choice(pairs))
    mirrored(shop, "main", [(sql, params)], lambda: shop.model.con.execute(sql, params))
    return "counted"


# ---------------------------------------------------------------------------
# The queries: (builder, oracle SQL, the checks its answer rests on).


def queries(shop):
    m, Item, KItem, Ref, Node, Edge = shop.model, shop.Item, shop.KItem, shop.Ref, shop.Node, shop.Edge

    def through_item():
        r = Ref.ref()
        return m.where(r.item.grp > 0).select(r.rid.alias("rid"), r.item.grp.alias("g"))

    def through_kitem():
        r = Ref.ref()
        return m.where(r.kitem.grp > 0).select(r.rid.alias("rid"), r.kitem.grp.alias("g"))

    def items_counted():
        i = Item.ref()
        return m.select(count(i).alias("n"))

    def kitems_per_group():
        k = KItem.ref()
        return m.where(k.grp > 0).select(k.grp.alias("g"), count(k).per(k.grp).alias("n"))

    def plain_items():
        i = Item.ref()
        return m.where(i.grp > 5).select(i.id.alias("id"), i.grp.alias("g"))

    def edges_counted():
        e = Edge.ref()
        return m.select(count(e).alias("n"))

    def reached():
        a, b = Node.ref(), Node.ref()
        return m.where(shop.reach(a, b), a.id == 0).select(b.id.alias("id"))

    reach_sql = ("WITH RECURSIVE r(s, t) AS (SELECT src, dst FROM edge UNION SELECT r.s, e.dst FROM r JOIN edge e "
                 "ON e.src = r.t) SELECT DISTINCT n.id FROM r JOIN node n ON n.id = r.t WHERE r.s = 0 "
                 "AND r.s IN (SELECT id FROM node)")
    return {
        "through item": (through_item, "SELECT r.rid, i.grp FROM ref r JOIN item i ON i.id = r.item_id "
                                       "WHERE i.grp > 0", ["Item"]),
        "through kitem": (through_kitem, "SELECT r.rid, k.grp FROM ref r JOIN kitem k ON k.id = r.kitem_id "
                                         "WHERE k.grp > 0", ["KItem"]),
        "items counted": (items_counted, "SELECT count(DISTINCT id) FROM item", ["Item"]),
        "kitems per group": (kitems_per_group, "SELECT grp, count(DISTINCT id) FROM kitem WHERE grp > 0 "
                                               "GROUP BY grp", ["KItem"]),
        "plain items": (plain_items, "SELECT id, grp FROM item WHERE grp > 5", []),
        "edges counted": (edges_counted, "SELECT count(*) FROM (SELECT DISTINCT src, dst FROM edge "
                                         "WHERE src IS NOT NULL AND dst IS NOT NULL)", ["Edge"]),
        "reached": (reached, reach_sql, None),
    }


def frame_rows(df):
    return sorted((tuple(None if pd.isna(v) else int(v) for v in row) for row in df.itertuples(index=False)),
                  key=repr)


def check_query(shop, name, build, sql, rests_on):
    """The query's answer against the twin: its rows when nothing it rests on is broken, else a
    refusal naming one of the broken checks. `rests_on` None: the answer is the rows, or a refusal
    of any broken check (the engine decides what the plan rests on)."""
    names = (list(IDENTITIES) if rests_on is None else rests_on) + [REQUIREMENT[0]]
    broken = shop.broken(names)
    try:
        rows = frame_rows(build().to_df())
    except ValueError as exc:
        message = str(exc)
        assert broken, (name, "refused with nothing broken", message)
        assert message in broken, (name, message, broken)
        return "refused"
    expected = shop.oracle(sql)
    assert not broken or rests_on is None, (name, "answered over broken checks", broken, rows, expected)
    assert rows == expected, (name, rows, expected)
    return "rows"


def check_all(shop):
    """`check_requirements()` checks every identity and the requirement."""
    broken = shop.broken(list(IDENTITIES) + [REQUIREMENT[0]])
    try:
        shop.model.check_requirements()
    except ValueError as exc:
        assert str(exc) in broken, (str(exc), broken)
        return "refused"
    assert not broken, ("check passed", broken)
    return "passed"


STEP_KINDS = [
    (apply_write, 8), (open_transaction, 2), (replace_table, 1), (shadow_table, 1), (counted_edge_write, 4),
]


@pytest.mark.parametrize("with_requirement", [False, True], ids=["identities", "requirement"])
@pytest.mark.parametrize("seed", SEEDS)
def test_every_answer_after_random_writes_by_every_road_is_the_oracles(tmp_path, seed, with_requirement):
    rng = random.Random(seed * 2 + with_requirement)
    shop = Shop(str(tmp_path / "shop.duckdb"), with_requirement)
    try:
        all_queries = queries(shop)
        kinds = [kind for kind, weight in STEP_KINDS for _ in range(weight)]
        for _ in range(STEPS):
            did = rng.choice(kinds)(shop, rng)
            # A few answers after each step, in random order, some asked twice (the second may stand).
            asked = rng.sample(sorted(all_queries), 3) + [rng.choice(sorted(all_queries))]
            if did == "counted":
                # The check carried across the write is what the next query stands on.
                asked.insert(0, rng.choice(["edges counted", "reached"]))
            for name in asked:
                build, sql, rests_on = all_queries[name]
                check_query(shop, name, build, sql, rests_on)
            if rng.random() < 0.3:
                check_all(shop)
    finally:
        shop.close()
