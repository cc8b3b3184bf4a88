"""The query's check after a rule evaluation stands on the mark the evaluation's own statement read.

The road of a first query that evaluates the rules (their define, then the first `to_df()`) runs
no statement of the check's own after the evaluation; a write after that query, by any road
(the model's connection, the raw connection under it, a second connection on the file, a
transaction rolled back), is still found by the next query's check exactly as a check of its own
would have: a broken requirement is reported, a duplicated identity refused, and the rows equal
hand-written SQL (a recursive CTE for the closure) on the file, keyed and keyless node tables,
integer and text keys, with links to no entity, NULL ends and repeated links.
"""

import os
import random

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.std.aggregates import count
from engine_release import release_and_close
from violation_messages import violation_message

CONFIG = {"allow_unsigned_extensions": "true"}

CLOSURE_CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.src, e.dst FROM edge e JOIN node a ON a.id = e.src "
    "JOIN node b ON b.id = e.dst UNION SELECT c.s, e.dst FROM c JOIN edge e ON e.src = c.t "
    "JOIN node b ON b.id = e.dst) SELECT a.id, b.id FROM c JOIN node a ON a.id = c.s JOIN node b ON b.id = c.t"
)
REQUIREMENT = ("non_negative", "SELECT id FROM item WHERE grp < 0")
DUPLICATED = "SELECT id FROM item GROUP BY id HAVING count(*) > 1"


def _schema(keyed, text=False):
    key = " PRIMARY KEY" if keyed else ""
    kind = "VARCHAR" if text else "INTEGER"
    # 9 is no node, 4 links to NULL, 1 -> 2 comes twice.
    links = [(0, 1), (1, 2), (2, 0), (3, 9), (9, 4), (4, None), (5, 5), (1, 2)]
    end = lambda n: "NULL" if n is None else (f"'n{n}'" if text else str(n))  # noqa: E731
    ends = ", ".join(f"({end(s)}, {end(t)})" for s, t in links)
    return [
        f"CREATE TABLE node (id {kind}{key})",
        f"CREATE TABLE edge (src {kind}, dst {kind})",
        "CREATE TABLE item (id INTEGER, grp INTEGER)",
        "INSERT INTO node SELECT " + ("'n' || range" if text else "range") + " FROM range(6)",
        "INSERT INTO edge VALUES " + ends,
        "INSERT INTO item VALUES (1, 10), (2, NULL)",
    ]


class _Road:
    """A model over a file with a closure and a requirement, and the road a write takes."""

    def __init__(self, path, keyed, required, text=False):
        self.path = path
        self.con = duckdb.connect(path, config=CONFIG)
        for sql in _schema(keyed, text):
            self.con.execute(sql)
        m = self.model = Model("check_after_evaluation", connection=self.con)
        self.node = m.Concept("Node", table_name="node", identify_by={"id": String if text else Integer})
        self.item = m.Concept("Item", table_name="item", identify_by={"id": Integer})
        m.Property(f"{self.item} has {Integer:grp}", column_name="grp")
        edge = m.Relationship(f"{self.node} links {self.node:edge}", mapped_to=JoinTable("edge", "src", "dst"))
        self.reach = m.Relationship(f"{self.node} reaches {self.node:reach}")
        p, q, r = self.node.ref(), self.node.ref(), self.node.ref()
        m.where(edge(p, q)).define(self.reach(p, q))
        m.where(self.reach(p, q), edge(q, r)).define(self.reach(p, r))
        self.required = required
        if required:
            i = self.item.ref()
            m.require(REQUIREMENT[0], i.grp >= 0)

    def closure(self):
        a, b = self.node.ref(), self.node.ref()
        frame = self.model.where(self.reach(a, b)).select(a.id, b.id).to_df()
        return sorted(map(tuple, frame.itertuples(index=False, name=None)))

    def item_rows(self):
        i = self.item.ref()
        frame = self.model.where(i.id > 0).select(i.id, i.grp).to_df()
        return sorted((int(a), None if pd.isna(b) else int(b)) for a, b in frame.itertuples(index=False, name=None))

    def items(self):
        i = self.item.ref()
        return self.model.where(i).select(count(i)).to_df().iloc[0, 0]

    def oracle(self, sql):
        return sorted(self.con.execute(sql).fetchall())

    def write(self, road, sql):
        if road == "model":
            self.model.con.execute(sql)
        elif road == "raw":
            self.con.execute(sql)
        elif road == "other":
            other = duckdb.connect(self.path, config=CONFIG)
            try:
                other.execute(sql)
            finally:
                other.close()
        else:
            self.model.con.execute("BEGIN")
            self.model.con.execute(sql)
            self.model.con.execute("ROLLBACK")

    def close(self):
        self.model.close()
        release_and_close(self.con)


ROADS = ["model", "raw", "other", "rolled back"]
WRITES = {
    "a broken requirement": "INSERT INTO item VALUES (3, -1)",
    "a duplicated identity": "INSERT INTO item VALUES (1, 5)",
    "a node deleted": "DELETE FROM node WHERE id = 1",
    "a link added": "INSERT INTO edge VALUES (2, 3)",
}


@pytest.mark.parametrize("required", [False, True], ids=["no requirement", "a requirement"])
@pytest.mark.parametrize("keyed", [True, False], ids=["keyed nodes", "keyless nodes"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("write", list(WRITES))
def test_a_write_after_the_first_road_is_found_by_the_next_check(tmp_path, keyed, road, write, required):
    shop = _Road(str(tmp_path / "shop.duckdb"), keyed, required)
    try:
        raw = shop.con
        raw.execute("CALL enable_logging('QueryLog')")
        try:
            # A first query whose plan rests on no identity (the closure's rests on the nodes'),
            # so that its check has nothing to probe.
            first = shop.item_rows()
        finally:
            raw.execute("CALL disable_logging()")
        texts = [" ".join(row[0].split()) for row in raw.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
        assert first == shop.oracle("SELECT id, grp FROM item")
        assert shop.closure() == shop.oracle(CLOSURE_CTE)
        evaluation = [n for n, text in enumerate(texts) if "vesk_evaluate_datalog_rules(" in text]
        assert len(evaluation) == 1, texts
        if not required:
            # With no check before it to stand on, the check after the evaluation takes the mark the
            # evaluation read: the road's only statement after it on the model's connection is the query.
            after = [text for text in texts[evaluation[0] + 1:] if text.startswith("SELECT txid_current()")]
            assert not after, texts
        shop.write(road, WRITES[write])
        expected = []
        if road != "rolled back" and required:
            if shop.oracle(REQUIREMENT[1]):
                expected.append(violation_message(REQUIREMENT[0], shop.oracle(REQUIREMENT[1])))
        if expected:
            with pytest.raises(Exception) as raised:
                shop.items()
            assert expected[0] in str(raised.value)
            return
        if shop.oracle(DUPLICATED):
            with pytest.raises(Exception, match="Identity uniqueness violation for concept 'Item'"):
                shop.items()
        else:
            assert shop.items() == len(shop.oracle("SELECT DISTINCT id FROM item"))
        assert shop.closure() == shop.oracle(CLOSURE_CTE)
    finally:
        shop.close()


SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


def _random_write(rng, text):
    """One statement that changes the nodes, the links (NULL ends, ends that are no node, repeated
    links) or the items (a duplicated identity, a broken requirement, either mended)."""
    def key():
        number = rng.choice([None, 0, 1, 2, 3, 4, 5, 7])
        return "NULL" if number is None else (f"'n{number}'" if text else str(number))
    kind = rng.randrange(7)
    if kind == 0:
        return f"INSERT INTO edge VALUES ({key()}, {key()})"
    if kind == 1:
        return f"DELETE FROM edge WHERE src = {key()}"
    if kind == 2:
        return f"DELETE FROM node WHERE id = {key()}"
    if kind == 3:
        return f"INSERT INTO node SELECT {key()} AS id WHERE id IS NOT NULL AND id NOT IN (SELECT id FROM node)"
    if kind == 4:
        return f"INSERT INTO item VALUES ({rng.choice([1, 2, 3])}, {rng.choice([-1, 1, 5])})"
    if kind == 5:
        return "DELETE FROM item WHERE grp < 0"
    return "DELETE FROM item WHERE rowid NOT IN (SELECT min(rowid) FROM item GROUP BY id)"


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("text", [False, True], ids=["integer keys", "text keys"])
def test_random_writes_before_each_evaluation_and_its_first_query_against_sql(tmp_path, seed, text):
    """Each write leaves the rules to evaluate at the next query, whose check then stands on the
    evaluation's mark: the closure equals the recursive CTE, a broken requirement or a duplicated
    identity is reported, whatever road the write took."""
    rng = random.Random(seed * 2 + int(text))
    shop = _Road(str(tmp_path / "shop.duckdb"), rng.random() < 0.5, True, text)
    try:
        for _ in range(12):
            road = rng.choice(ROADS)
            shop.write(road, _random_write(rng, text))
            broken = shop.oracle(REQUIREMENT[1])
            if broken:
                # Every query reports it, the closure's first.
                for query in (shop.closure, shop.items):
                    with pytest.raises(Exception) as raised:
                        query()
                    assert violation_message(REQUIREMENT[0], broken) in str(raised.value)
                continue
            if shop.oracle(DUPLICATED):
                with pytest.raises(Exception, match="Identity uniqueness violation for concept 'Item'"):
                    shop.items()
            else:
                assert shop.items() == len(shop.oracle("SELECT DISTINCT id FROM item"))
            assert shop.closure() == shop.oracle(CLOSURE_CTE), road
    finally:
        shop.close()
