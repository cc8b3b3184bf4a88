"""vesk_evaluate_datalog_rules(names, texts, functions, arguments): the catalog replaced by the
registration rows, then the rules by the texts, then the evaluation, in that order in one call.

A closure over a keyed bridge on a fresh database, where nothing but the call registers the
concepts the rules name, so an evaluation ahead of the registration would refuse them. Oracle: a
recursive CTE by hand. A refused row or text stops the call before the evaluation, with the row's
or the text's own error, and the database stays usable; malformed lists are refused by name.
"""

import duckdb
import pytest

CALL = "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[], ?::VARCHAR[], ?::VARCHAR[], ?::VARCHAR[])"
NAMES = ["base", "step"]
TEXTS = [
    "[22,base,,[14,reach,Node_1,[5,,Node_2]][9,,,[10,,,][11,,,[14,edge,Node_1,[5,,Node_2]]][12,,,]"
    "[13,,,[0,Node_1,Node][0,Node_2,Node]][15,,,]]]",
    "[22,step,,[14,reach,Node_1,[5,,Node_3]][9,,,[10,,,][11,,,[14,reach,Node_1,[5,,Node_2]]"
    "[14,edge,Node_2,[5,,Node_3]]][12,,,][13,,,[0,Node_1,Node][0,Node_2,Node][0,Node_3,Node]][15,,,]]]",
]
FUNCTIONS = ["vesk_register_concept_known", "vesk_mark_identity_checked", "vesk_register_property",
             "vesk_register_relationship", "vesk_register_relationship"]
ARGUMENTS = ["Node", "node", "id", "", "{type}", "Node", "Node", "id", "id",
             "Node", "edge", "Node", "JT:rel_node_edge_node:source_id:target_id",
             "Node", "reach", "Node", "JT:rel_node_reach_node:source_id:target_id"]
CLOSURE = (
    "WITH RECURSIVE c(s, t) AS (SELECT e.source_id, e.target_id FROM rel_node_edge_node e "
    "JOIN node a ON a.id = e.source_id JOIN node b ON b.id = e.target_id UNION "
    "SELECT c.s, e.target_id FROM c JOIN rel_node_edge_node e ON e.source_id = c.t "
    "JOIN node b ON b.id = e.target_id) SELECT s, t FROM c ORDER BY 1, 2"
)


def _graph(con, key_type, keyless):
    key = "" if keyless else ", PRIMARY KEY (source_id, target_id)"
    con.execute(f"CREATE TABLE node (id {key_type} PRIMARY KEY)")
    con.execute(f"CREATE TABLE rel_node_edge_node (source_id {key_type}, target_id {key_type}{key})")
    con.execute(f"CREATE TABLE rel_node_reach_node (source_id {key_type} NOT NULL, target_id {key_type} NOT NULL, "
                "PRIMARY KEY (source_id, target_id))")

    def k(n):
        return None if n is None else (f"n{n}" if key_type == "VARCHAR" else n)

    con.executemany("INSERT INTO node VALUES (?)", [(k(i),) for i in range(8)])
    links = [(0, 1), (1, 2), (2, 0), (2, 3), (4, 4), (5, 6)]
    if keyless:
        links += [(1, None), (None, 2), (30, 0), (3, 31), (0, 1)]
    con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [(k(s), k(t)) for s, t in links])


def _arguments(key_type):
    return [a.format(type=key_type) for a in ARGUMENTS]


@pytest.mark.parametrize("key_type, keyless, threads", [
    ("BIGINT", False, 1), ("BIGINT", True, 4), ("VARCHAR", False, 4), ("VARCHAR", True, 1)])
def test_the_call_registers_the_catalog_then_the_rules_then_evaluates(con, key_type, keyless, threads):
    con.execute(f"SET threads = {threads}")
    _graph(con, key_type, keyless)
    # Something registered before: the call's catalog replaces it.
    con.execute("SELECT vesk_register_concept('Stale', 'node', 'id', '')")
    assert con.execute(CALL, [NAMES, TEXTS, FUNCTIONS, _arguments(key_type)]).fetchall() == [(True,)]
    assert con.execute("SELECT source_id, target_id FROM rel_node_reach_node ORDER BY 1, 2").fetchall() == \
        con.execute(CLOSURE).fetchall()
    assert sorted(r[0] for r in con.execute("SELECT DISTINCT rule_name FROM vesk_datalog_dependencies()").fetchall()) \
        == NAMES
    # The catalog is the call's alone: the concept registered before is gone.
    with pytest.raises(duckdb.Error, match="Stale"):
        con.execute("SELECT vesk_compile_ast('[9,,,[10,,,[1,id,n]][11,,,][12,,,][13,,,[0,n,Stale]][15,,,]]')").fetchall()
    assert con.execute("SELECT vesk_compile_ast('[9,,,[10,,,[1,id,n]][11,,,][12,,,][13,,,[0,n,Node]][15,,,]]')").fetchall()


@pytest.mark.parametrize("functions, arguments, names, texts, message", [
    (["vesk_register_relationship"], ["Node", "bad", "Node", "JT:zz"], NAMES, TEXTS, "invalid relationship mapping"),
    (["vesk_not_a_function"], ["x"], NAMES, TEXTS, "is not a registration function"),
    (FUNCTIONS, ["Node", "node"], NAMES, TEXTS, "ends before the arguments of entry 1"),
    (FUNCTIONS, None, NAMES, TEXTS + ["[22,extra"], "must hold one text per name"),
    (FUNCTIONS, None, ["base"], ["[22,base,,[14,reach"],
     r"Datalog rule 'base': wire AST: expected ',' after the name field at offset 19, found end of text"),
], ids=["refused-row", "unknown-function", "short-arguments", "texts-without-names", "malformed-text"])
def test_a_refused_part_stops_the_call_before_the_evaluation(con, functions, arguments, names, texts, message):
    _graph(con, "BIGINT", False)
    arguments = _arguments("BIGINT") if arguments is None else arguments
    with pytest.raises(duckdb.Error, match=message):
        con.execute(CALL, [names, texts, functions, arguments]).fetchall()
    assert con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone() == (0,)
    # The database is usable and a good call afterwards evaluates exactly.
    assert con.execute(CALL, [NAMES, TEXTS, FUNCTIONS, _arguments("BIGINT")]).fetchall() == [(True,)]
    assert con.execute("SELECT source_id, target_id FROM rel_node_reach_node ORDER BY 1, 2").fetchall() == \
        con.execute(CLOSURE).fetchall()


def test_null_lists_and_entries_are_refused_by_name(con):
    _graph(con, "BIGINT", False)
    for args, name in [([None, TEXTS, FUNCTIONS, _arguments("BIGINT")], "names"),
                       ([NAMES, TEXTS, None, _arguments("BIGINT")], "functions"),
                       ([NAMES, TEXTS, FUNCTIONS, None], "arguments"),
                       ([NAMES, [None, TEXTS[1]], FUNCTIONS, _arguments("BIGINT")], "texts")]:
        with pytest.raises(duckdb.Error, match=name):
            con.execute(CALL, args).fetchall()
    assert con.execute("SELECT 1").fetchall() == [(1,)]
