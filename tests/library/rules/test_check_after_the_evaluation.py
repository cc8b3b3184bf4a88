"""The query's check after a rule evaluation stands on the mark the evaluation's own statement read.

The road of a first query that evaluates the rules (their define, then the first `to_df()`) runs
no statement of the check's own after the evaluation; a write after that query, by any road
(the model's connection, the raw connection under it, a second connection on the file, a
transaction rolled back), is still found by the next query's check exactly as a check of its own
would have: a broken requirement is reported, a duplicated identity refused, and the rows equal
hand-written SQL (a recursive CTE for the closure) on the file, keyed and keyless node tables,
with links to no entity and NULL ends.
"""

import duckdb
import pytest

from morvik_duckdb import Integer, Model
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


def _schema(keyed):
    key = " PRIMARY KEY" if keyed else ""
    return [
        f"CREATE TABLE node (id INTEGER{key})",
        "CREATE TABLE edge (src INTEGER, dst INTEGER)",
        "CREATE TABLE item (id INTEGER, grp INTEGER)",
        "INSERT INTO node SELECT range FROM range(6)",
        "INSERT INTO edge VALUES (0, 1), (1, 2), (2, 0), (3, 9), (9, 4), (4, NULL), (5, 5)",
        "INSERT INTO item VALUES (1, 10), (2, NULL)",
    ]


class _Road:
    """A model over a file with a closure and a requirement, and the road a write takes."""

    def __init__(self, path, keyed, required):
        self.path = path
        self.con = duckdb.connect(path, config=CONFIG)
        for sql in _schema(keyed):
            self.con.execute(sql)
        m = self.model = Model("check_after_evaluation", connection=self.con)
        self.node = m.Concept("Node", table_name="node", identify_by={"id": Integer})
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
            first = shop.closure()
        finally:
            raw.execute("CALL disable_logging()")
        texts = [" ".join(row[0].split()) for row in raw.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
        assert first == shop.oracle(CLOSURE_CTE)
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
        if road in ("model", "rolled back") or write == "a node deleted":
            # A write the library saw (or one that took nothing away from the ends) leaves the
            # closure as the CTE gives it.
            assert shop.closure() == shop.oracle(CLOSURE_CTE)
    finally:
        shop.close()
