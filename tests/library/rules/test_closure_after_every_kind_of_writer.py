"""A closure derived by rules, queried after a write of its links by every kind of writer the
model's connection has: plain row writes, COPY ... FROM, CREATE OR REPLACE TABLE ... AS, an
upsert, executemany, a text of several statements, a WITH list that writes, a prepared statement
run by EXECUTE (whose table the pipeline cannot read), the connection's append, and the relational
API's writes (from_df(...).insert_into, table(...).insert, values(...).insert_into, a filtered
relation's insert_into, table(...).update, a relation's query() that writes).

After each, the next query answers what DuckDB's own recursive CTE answers on a plain connection
over the same rows, with the closure derived by the engine's evaluation or kept by an incremental
view, on a keyed node table and on a keyless one holding a NULL id.
"""

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Integer, Model
from test_closure_after_writes_by_every_road import closure

EDGES = "rel_node_edge_node"
# 0 -> 1, 2 -> 3 -> 4, and 5 alone: three links whose closure the writers change.
START = [(0, 1), (2, 3), (3, 4)]

# The closure over entities only: a link whose end is no row of the node table is no link.
CLOSURE_CTE = (
    "WITH RECURSIVE r(a, b) AS ("
    " SELECT s, t FROM e WHERE s IN (SELECT id FROM n) AND t IN (SELECT id FROM n)"
    " UNION"
    " SELECT r.a, e.t FROM r JOIN e ON e.s = r.b WHERE e.t IN (SELECT id FROM n))"
    " SELECT a, b FROM r"
)


def _csv(tmp_path, rows):
    path = tmp_path / "links.csv"
    path.write_text("source_id,target_id\n" + "".join(f"{s},{t}\n" for s, t in rows))
    return str(path)


def _relation_update(m):
    links = m.con.table(EDGES)
    links.update({"target_id": duckdb.ConstantExpression(2)},
                 condition=duckdb.ColumnExpression("source_id") == duckdb.ConstantExpression(0))


def _in_a_transaction(m, node):
    m.con.execute("BEGIN")
    m.con.execute(f"INSERT INTO {EDGES} VALUES (1, 2)")
    closure(m, node)  # the rules settle inside the transaction, over the committed tables
    m.con.execute("COMMIT")


# name -> write(model, node concept, tmp_path); each changes the closure.
WRITERS = {
    "INSERT": lambda m, node, tmp: m.con.execute(f"INSERT INTO {EDGES} VALUES (1, 2)"),
    "UPDATE": lambda m, node, tmp: m.con.execute(f"UPDATE {EDGES} SET target_id = 2 WHERE source_id = 0"),
    "DELETE": lambda m, node, tmp: m.con.execute(f"DELETE FROM {EDGES} WHERE source_id = 3"),
    "TRUNCATE": lambda m, node, tmp: m.con.execute(f"TRUNCATE {EDGES}"),
    "COPY FROM": lambda m, node, tmp: m.con.execute(f"COPY {EDGES} FROM '{_csv(tmp, [(1, 2)])}' (HEADER)"),
    "sql(COPY FROM)": lambda m, node, tmp: m.con.sql(f"COPY {EDGES} FROM '{_csv(tmp, [(4, 5)])}' (HEADER)"),
    "CREATE OR REPLACE TABLE AS": lambda m, node, tmp: m.con.execute(
        f"CREATE OR REPLACE TABLE {EDGES} AS SELECT * FROM {EDGES} UNION ALL SELECT 1, 2"),
    "INSERT OR REPLACE": lambda m, node, tmp: m.con.execute(f"INSERT OR REPLACE INTO {EDGES} VALUES (1, 2)"),
    "executemany": lambda m, node, tmp: m.con.executemany(f"INSERT INTO {EDGES} VALUES (?, ?)", [(1, 2), (4, 5)]),
    "several statements": lambda m, node, tmp: m.con.execute(
        f"SELECT 1; INSERT INTO {EDGES} VALUES (1, 2); SELECT 2"),
    "writing WITH list": lambda m, node, tmp: m.con.execute(
        f"WITH w AS (INSERT INTO {EDGES} VALUES (1, 2) RETURNING *) SELECT count(*) FROM w").fetchall(),
    "EXECUTE": lambda m, node, tmp: (m.con.execute(f"PREPARE add_link AS INSERT INTO {EDGES} VALUES ($1, $2)"),
                                     m.con.execute("EXECUTE add_link(1, 2)")),
    "append": lambda m, node, tmp: m.con.append(EDGES, pd.DataFrame({"source_id": [1], "target_id": [2]})),
    "from_df().insert_into": lambda m, node, tmp: m.con.from_df(
        pd.DataFrame({"source_id": [1], "target_id": [2]})).insert_into(EDGES),
    "table().insert": lambda m, node, tmp: m.con.table(EDGES).insert([1, 2]),
    "values().insert_into": lambda m, node, tmp: m.con.values([4, 5]).insert_into(EDGES),
    "filtered relation insert_into": lambda m, node, tmp: m.con.sql("SELECT * FROM range(6) t(i)").filter(
        "i = 1").project("i, i + 1").insert_into(EDGES),
    "table().update": lambda m, node, tmp: _relation_update(m),
    "relation query() that writes": lambda m, node, tmp: m.con.table(EDGES).query(
        "links", f"INSERT INTO {EDGES} SELECT 1, 2"),
    "in a transaction": lambda m, node, tmp: _in_a_transaction(m, node),
}


def build(bridge, keyless):
    m = Model("closure_writers")
    m.enable_fivm_bridge = bridge
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    if keyless:
        # No key constraint; a row without an id is no entity and ends no link. (Two such rows
        # would share the identity NULL, which the check refuses: the closure's query joins the
        # nodes by their identity.)
        m.con.execute("CREATE OR REPLACE TABLE node (id BIGINT)")
        m.con.execute("INSERT INTO node VALUES (NULL)")
    m.con.execute("INSERT INTO node (id) SELECT i FROM range(6) t(i)")
    m.con.execute(f"INSERT INTO {EDGES} VALUES " + ", ".join(f"({s}, {t})" for s, t in START))
    a, b, c = node.ref(), node.ref(), node.ref()
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, node


def recursive_cte(m, plain):
    """DuckDB's recursive CTE on the plain connection `plain`, over the model's rows as they stand."""
    nodes = m.con.execute("SELECT id FROM node").fetchall()
    links = m.con.execute(f"SELECT source_id, target_id FROM {EDGES}").fetchall()
    plain.execute("CREATE OR REPLACE TABLE n (id BIGINT)")
    plain.execute("CREATE OR REPLACE TABLE e (s BIGINT, t BIGINT)")
    if nodes:
        plain.executemany("INSERT INTO n VALUES (?)", nodes)
    if links:
        plain.executemany("INSERT INTO e VALUES (?, ?)", links)
    return set(plain.execute(CLOSURE_CTE).fetchall())


@pytest.fixture(scope="module")
def plain():
    con = duckdb.connect()
    yield con
    con.close()


WORLDS = {"evaluated": (False, False), "incremental view, keyless nodes": (True, True),
          "evaluated, keyless nodes": (False, True), "incremental view": (True, False)}
# Plain row writes reach the views by roads of their own, tested on their own elsewhere.
_ROW_WRITES = ("INSERT", "UPDATE", "DELETE", "TRUNCATE", "sql(COPY FROM)")
# Every writer on the first world, all but plain row writes on the second, two the issue met on
# the other two.
CASES = ([("evaluated", writer) for writer in WRITERS]
         + [("incremental view, keyless nodes", writer) for writer in WRITERS if writer not in _ROW_WRITES]
         + [(world, writer) for world in list(WORLDS)[2:] for writer in ("COPY FROM", "from_df().insert_into")])


@pytest.fixture(scope="module")
def worlds():
    """(model, node concept, the DDL that declares the links' table again) per world, built once."""
    built = {}

    def world(name):
        if name not in built:
            m, node = build(*WORLDS[name])
            ddl = m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [EDGES]).fetchone()[0]
            built[name] = (m, node, ddl.replace("CREATE TABLE", "CREATE OR REPLACE TABLE", 1))
        return built[name]

    yield world
    for m, _node, _ddl in built.values():
        m.close()


@pytest.mark.filterwarnings("ignore:vesk. F-IVM view")
@pytest.mark.parametrize("world_name, writer", CASES, ids=[f"{w}-{x}" for w, x in CASES])
def test_the_next_query_answers_what_a_recursive_cte_answers(worlds, plain, world_name, writer, tmp_path):
    m, node, ddl = worlds(world_name)
    # The links as they were, in a table declared as the model declares it (a writer may replace it).
    m.con.execute(ddl)
    m.con.execute(f"INSERT INTO {EDGES} VALUES " + ", ".join(f"({s}, {t})" for s, t in START))
    before = closure(m, node)
    assert before == recursive_cte(m, plain) == {(0, 1), (2, 3), (2, 4), (3, 4)}
    WRITERS[writer](m, node, tmp_path)
    after = recursive_cte(m, plain)
    assert after != before
    assert closure(m, node) == after
