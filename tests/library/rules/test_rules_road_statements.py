"""The rules road (the rules' define and the first query of what they derive) sends no statement
of its own to learn what it can learn without one, and answers as DuckDB's recursive CTE does.

Three programs over a small graph, with integer and text identities: a closure, same generation
over a forest, and least path values from one source. The road lists no catalog (the engine finds
the concepts' tables, and which tables the rules read are tables, by their definitions), and the
report of the writes before it rides on a statement that runs anyway: the catalog's registration,
or for least path values the read of the weights' ranges. Oracles: recursive CTEs by hand on the
model's own connection, with NULL ends and ends that are no entity among the links.
"""

import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.rules import rule_inputs
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.std import aggregates as agg

CLOSURE_CTE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM rel_node_edge_node e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t "
    "JOIN node b ON b.id = e.target_id) SELECT s, t FROM c"
)
SAMEGEN_CTE = (
    "WITH RECURSIVE sg(x, y) AS (SELECT p.source_id, q.source_id FROM rel_node_parent_node p "
    "JOIN rel_node_parent_node q ON p.target_id = q.target_id UNION "
    "SELECT p.source_id, q.source_id FROM sg JOIN rel_node_parent_node p ON p.target_id = sg.x "
    "JOIN rel_node_parent_node q ON q.target_id = sg.y) SELECT x, y FROM sg"
)
SHORTEST_CTE = (
    "WITH RECURSIVE d(id, dist) USING KEY (id) AS (SELECT ?, 0.0::DOUBLE UNION "
    "SELECT r.dst_id, min(d.dist + r.w) FROM d JOIN road r ON r.src_id = d.id "
    "JOIN node n ON n.id = r.dst_id LEFT JOIN recurring.d AS best ON best.id = r.dst_id "
    "GROUP BY r.dst_id HAVING min(d.dist + r.w) < coalesce(min(best.dist), 'Infinity'::DOUBLE)) "
    "SELECT id, dist FROM d"
)
# (source, target) links over nodes 0..9; 11 is no entity, and a NULL end links nothing.
LINKS = [(0, 1), (1, 2), (2, 0), (2, 3), (4, 5), (5, 11), (11, 6), (7, None), (8, 8), (3, 4)]
# (child, parent): two trees, 0 <- 1, 2; 1 <- 3, 4; 2 <- 5 and 6 <- 7, 8.
PARENTS = [(1, 0), (2, 0), (3, 1), (4, 1), (5, 2), (7, 6), (8, 6), (9, None)]
# (road, source, target, weight)
ROADS = [(0, 0, 1, 2.0), (1, 1, 2, 1.5), (2, 0, 2, 4.0), (3, 2, 3, 1.0), (4, 3, 1, 0.5), (5, 4, 5, 1.0),
         (6, 2, 11, 1.0), (7, 11, 6, 1.0), (8, None, 7, 1.0), (9, 3, 8, 9.0), (10, 8, 9, 0.25)]


def _key(kind, number):
    return None if number is None else (f"n{number}" if kind is String else number)


def _insert(model, table, rows, columns=""):
    """Insert `rows` through the model's connection, as a user's statement."""
    marks = ", ".join("(" + ", ".join("?" * len(row)) + ")" for row in rows)
    model.con.execute(f"INSERT INTO {table}{columns} VALUES {marks}", [value for row in rows for value in row])


# Each program's declarations beyond its concepts (relationships of two concepts; for least path
# values properties, over Road as well) and its data: the table and columns inserted into, and the
# rows for a kind of key.
DECLARED = {
    "closure": (["{node} links {node:edge}", "{node} reaches {node:reach}"], "rel_node_edge_node", "",
                lambda kind: [(_key(kind, s), _key(kind, t)) for s, t in LINKS if t is not None]),
    "samegen": (["{node} has parent {node:parent}", "{node} same generation {node:samegen}"],
                "rel_node_parent_node", "",
                lambda kind: [(_key(kind, c), _key(kind, p)) for c, p in PARENTS if p is not None]),
    "shortest": (["{node} has {Float:dist}", "{road} has {node:src}", "{road} has {node:dst}", "{road} has {Float:w}"],
                 "road", " (id, src_id, dst_id, w)",
                 lambda kind: [(r, _key(kind, s), _key(kind, t), w) for r, s, t, w in ROADS]),
}


def _program(kind, program):
    """(model, the road's frame, the CTE's rows) of `program` over nodes identified by `kind`."""
    model = Model("rules_road_statements")
    node = model.Concept("Node", identify_by={"id": kind})
    road = model.Concept("Road", identify_by={"id": Integer}) if program == "shortest" else None
    raw = model.con._con
    declarations, table, columns, rows = DECLARED[program]
    declare = model.Property if program == "shortest" else model.Relationship
    for declaration in declarations:
        declare(declaration.format(node=node, road=road, Float=Float))
    _insert(model, "node", [(_key(kind, i),) for i in range(10)], " (id)")
    _insert(model, table, rows(kind), columns)
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        if program == "closure":
            a, b, c = node.ref(), node.ref(), node.ref()
            model.where(a.edge(b)).define(a.reach(b))
            model.where(a.reach(b), b.edge(c)).define(a.reach(c))
            # The first query reads the nodes' rows (its plan rests on no identity, so the check has
            # nothing to read); the pairs, which rest on the nodes' key, are read once logging ends.
            n = node.ref()
            model.where(n.id != _key(kind, 99)).select(n.id).to_df()
        elif program == "samegen":
            x, y, p, a, b = (node.ref() for _ in range(5))
            model.where(x.parent(p), y.parent(p)).define(x.samegen(y))
            model.where(x.parent(a), a.samegen(b), y.parent(b)).define(x.samegen(y))
            n = node.ref()
            model.where(n.id != _key(kind, 99)).select(n.id).to_df()
        else:
            n, p, q, r = node.ref(), node.ref(), node.ref(), road.ref()
            model.where(n.id == _key(kind, 0)).define(n.dist(0.0))
            model.where(r.src == p, r.dst == q).define(q.dist(agg.min(p.dist + r.w)))
            n = node.ref()
            frame = model.where(n.dist >= 0).select(n.id, n.dist).to_df()
    finally:
        raw.execute("CALL disable_logging()")
    if program != "shortest":
        x, y = node.ref(), node.ref()
        pairs = model.where(x.reach(y) if program == "closure" else x.samegen(y))
        frame = pairs.select(x.id, y.id).to_df()
    if program == "shortest":
        expected = raw.execute(SHORTEST_CTE, [_key(kind, 0)]).fetchall()
    else:
        expected = raw.execute(CLOSURE_CTE if program == "closure" else SAMEGEN_CTE).fetchall()
    return model, frame, expected


# The statements of each program's define and first query, on every connection (the prepare of a
# prepared statement counted as one). Least path values: the ranges' read, the evaluation's call,
# BEGIN, the edges' read carrying the base values and the column's count of values (none: nothing
# to clear), the column set from the walk's pairs, COMMIT, the query.
ROAD_STATEMENTS = {"closure": 6, "samegen": 8, "shortest": 7}


@pytest.mark.parametrize("kind", [Integer, String], ids=["integer ids", "text ids"])
@pytest.mark.parametrize("program", ["closure", "samegen", "shortest"])
def test_the_road_lists_no_catalog_and_sends_no_report_of_its_own(kind, program):
    model, frame, expected = _program(kind, program)
    try:
        raw = model.con._con
        texts = [" ".join(row[0].split()) for row in raw.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
        texts = [text for text in texts if "enable_logging" not in text and "disable_logging" not in text]
        assert sorted(map(tuple, frame.itertuples(index=False, name=None))) == sorted(expected)
        assert expected
        listings = [text for text in texts
                    if any(f in text for f in ("duckdb_tables()", "duckdb_views()", "duckdb_columns()"))]
        assert not listings, listings
        # The model's own tables are registered with their keys' facts: no key is read, the ranges'
        # read before the evaluation included.
        assert not [text for text in texts if "pragma_table_info" in text], texts
        assert "SELECT vesk_note_writes()" not in texts
        carrying = [text for text in texts if text.endswith("WHERE vesk_note_writes()")]
        assert len(carrying) == 1, texts
        ranges = "SELECT (SELECT {'low': MIN("
        # The catalog's registration rides in the evaluation's own call, which carries the report.
        assert carrying[0].startswith(ranges if program == "shortest" else "SELECT vesk_evaluate_datalog_rules("), carrying
        registering = [text for text in texts if "vesk_register_catalog(" in text]
        evaluating = [text for text in texts if text.startswith("SELECT vesk_evaluate_datalog_rules(")]
        assert not registering and len(evaluating) == 1, texts
        assert evaluating[0].startswith("SELECT vesk_evaluate_datalog_rules(" + ", ".join(["?::VARCHAR[]"] * 4) + ")")
        assert len(texts) == ROAD_STATEMENTS[program], texts
        if program == "shortest":
            # The base values ride on the edges' read, and the walk's values go to the column by one
            # UPDATE that reads them in place: no prepared lists, no work table.
            assert [text for text in texts if "__vesk_dl_base" in text] == [
                text for text in texts if "__vesk_dl_e" in text], texts
            assert len([text for text in texts if "vesk_walk_values(" in text]) == 1, texts
            assert not [text for text in texts if "unnest(" in text or "__vesk_dl_f" in text], texts
        if program == "closure":
            # The evaluation's marks of the tables it read ride on the walk's read of the edges, and
            # the edge table's is counted from the edges' own rows with their rowids: no count or
            # max of that table in any statement.
            marking = [text for text in texts if "rowid" in text]
            assert len(marking) == 1 and "source_id" in marking[0], marking
            assert "max(rowid)" not in marking[0] and 'count(*), coalesce' not in marking[0], marking
    finally:
        model.close()


@pytest.mark.parametrize(
    "undefined,view,kept",
    [([], False, True), (None, False, True), (None, True, False), (["n_view"], True, False), (["n_temp"], False, True)],
    ids=["all tables: no listing", "not read: listed, no view", "not read: listed, a view",
         "a view named", "a caller's temporary table named"],
)
def test_the_tables_the_rules_read_are_kept_unless_one_is_a_view(undefined, view, kept):
    """`keep_rule_inputs_found`: the engine's answer decides without a statement when it names no
    table; otherwise the database's views are listed, and a view among the tables keeps none."""
    model = Model("rule_inputs_found")
    try:
        raw = model.con._con
        raw.execute("CREATE TABLE n_table (id BIGINT)")
        raw.execute("CREATE TEMP TABLE n_temp (id BIGINT)")
        if view:
            raw.execute("CREATE VIEW n_view AS SELECT * FROM n_table")
        inputs = frozenset({"n_table", "n_temp"} | ({"n_view"} if view else set()))
        raw.execute("CALL enable_logging('QueryLog')")
        rule_inputs.keep_rule_inputs_found(model, ("standing", inputs), undefined)
        raw.execute("CALL disable_logging()")
        listed = raw.execute("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' "
                             "AND message ILIKE '%duckdb_views()%'").fetchone()[0]
        assert session_of(model).rules.input_tables == ("standing", inputs if kept else None)
        assert listed == (0 if undefined == [] else 1)
    finally:
        model.close()
