"""The full evaluation's marks of the tables it read, taken by the walk's own read of the edges,
let the next evaluation start from the rows inserted since.

A closure on the graph road over more link rows than the road walks whole again after inserts
(chains of three nodes, two links each): the evaluation reads the marks in the statement that reads
the links, so a wrong count or rowid there sends the next evaluation back to the full one (the
spy sees it) and a wrong row count of the derived bridge skips or repeats its emptying (a key
clash, or pairs twice). Integer and text identities, links with and without a key (the keyless
ones with NULL ends and ends that are no entity), 1 and 4 threads, one case under a memory limit.
Oracle: a recursive CTE by hand over the same tables, compared in SQL both ways.
"""

import pytest

from morvik_duckdb import Integer, String

from links_support import open_links_model

CHAINS = 250_000  # 500,000 links: the graph road's closure is evaluated from inserts above that

CLOSURE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM rel_node_edge_node e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t "
    "JOIN node b ON b.id = e.target_id) "
)


def _differences(con):
    """Pairs of the stored closure missing from the CTE's and the other way round, and the stored
    pairs counted twice."""
    return con.execute(
        CLOSURE + "SELECT (SELECT count(*) FROM (SELECT s, t FROM c EXCEPT "
        "SELECT source_id, target_id FROM rel_node_reach_node)), "
        "(SELECT count(*) FROM (SELECT source_id, target_id FROM rel_node_reach_node EXCEPT SELECT s, t FROM c)), "
        "(SELECT count(*) - count(DISTINCT (source_id, target_id)) FROM rel_node_reach_node), "
        "(SELECT count(*) FROM c)").fetchone()


@pytest.mark.parametrize("kind, keyless, threads, memory_limit", [
    (Integer, False, 1, None),
    (Integer, True, 4, "1GB"),
    (String, False, 4, None),
    (String, True, 1, None),
], ids=["integer-keyed-1-thread", "integer-keyless-4-threads-memory-limit", "text-keyed-4-threads",
        "text-keyless-1-thread"])
def test_inserts_after_a_walked_closure_start_from_its_marks(kind, keyless, threads, memory_limit, insert_answers):
    answers = insert_answers
    model, node = open_links_model("walk_read_takes_the_marks", kind, keyless, threads, memory_limit)
    try:
        con = model.con

        def key(sql):
            return f"('n' || ({sql}))" if kind is String else f"({sql})::BIGINT"

        con.execute(f"INSERT INTO node (id) SELECT {key('i')} FROM range({3 * CHAINS}) t(i)")
        con.execute(f"INSERT INTO rel_node_edge_node SELECT {key('3 * i + j')}, {key('3 * i + j + 1')} "
                    f"FROM range({CHAINS}) a(i), range(2) b(j)")
        if keyless:
            con.execute(f"INSERT INTO rel_node_edge_node VALUES ({key('1')}, NULL), (NULL, {key('2')}), "
                        f"({key(3 * CHAINS + 5)}, {key('0')}), ({key('2')}, {key(3 * CHAINS + 7)})")
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(a.edge(b)).define(a.reach(b))
        model.where(a.reach(b), b.edge(c)).define(a.reach(c))

        def closure_rows():
            a, b = node.ref(), node.ref()
            return len(model.where(a.reach(b)).select(a.id, b.id).to_df())

        assert closure_rows() == 3 * CHAINS
        assert _differences(con._con) == (0, 0, 0, 3 * CHAINS)
        # Links joining chains: new pairs from the inserted rows alone.
        for batch in ([(2, 3)], [(5, 6), (8, 0)]):
            before = len(answers)
            con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(
                f"({key(s)}, {key(t)})" for s, t in batch))
            rows = closure_rows()
            assert answers[before:] == [True], answers
            missing, extra, twice, expected = _differences(con._con)
            assert (missing, extra, twice) == (0, 0, 0)
            assert rows == expected > 3 * CHAINS
        # A full evaluation again over the non-empty bridge: its rows replaced, none kept twice.
        con.execute(f"DELETE FROM rel_node_edge_node WHERE source_id = {key('0')}")
        assert closure_rows() == _differences(con._con)[3]
        assert _differences(con._con)[:3] == (0, 0, 0)
    finally:
        model.close()
