"""vesk_register_datalog_rule and vesk_datalog_dependencies(): rule texts checked at registration,
rules kept per database under their names, forgotten by vesk_clear_catalog(), and the relations
each rule writes and reads."""

import duckdb
import pytest

from test_datalog_engine_evaluation import (
    CATALOG,
    SCHEMA,
    TC_BASE,
    TC_STEP,
    TROPICAL,
    body,
    col,
    const,
    create,
    edge,
    evaluate,
    link,
    op,
    prim,
    register,
    rows,
    rule,
    semiring,
    set_value,
    var,
    weighted,
)


@pytest.fixture
def graph(con):
    con.execute(SCHEMA)
    for fn, *args in CATALOG:
        con.execute(f"SELECT {fn}({', '.join('?' * len(args))})", args).fetchall()
    return con


def dependencies(con):
    return rows(con, "SELECT rule_name, writes, reads FROM vesk_datalog_dependencies()")


AB = body([var("a"), var("b")], edge("a", "b"))


@pytest.mark.parametrize(
    "text, message",
    [
        ("[22,r,,[14,reach,a,[5,,b]]", "wire AST: "),
        (TC_BASE.replace("[22,", "[23,", 1), "wire AST: "),
        (AB, "expected a DATALOG_RULE node (type 22), found QUERY at offset 0"),
        ("[22,r,,[14,reach,a,[5,,b]]]", "the rule has no body (a QUERY node after its heads) at offset 0"),
        (rule("r", [], AB), "the rule has no head before its body at offset 7"),
        (rule("r", link("reach", "a", "zz"), AB), "the head's target 'zz' is not a concept variable"),
        (rule("r", set_value("dist", "q", const(1)), AB), "the head's owner 'q' is not a concept variable"),
        (rule("r", const(1), AB), "a CONSTANT node cannot be a head"),
        (rule("r", "[14,reach,a,[5,,b][5,,c]]", AB), "a link head takes its target only"),
        (rule("r", weighted("far", "a", "b", const(1)) + "", AB + const(1)),
         "unexpected CONSTANT node after the body"),
        (rule("r", create("Node", id=const(1), **{"id ": const(2)}).replace("id%20", "id"), AB),
         "the entity creation sets 'id' twice"),
        (rule("r", link("reach", "a", "b"), AB, semiring("s", "AVG", "+", "0")),
         "the semiring's additive operation 'AVG' is not one of MIN, MAX, SUM, OR"),
        (rule("r", link("reach", "a", "b"), AB, semiring("s", "MIN", "-", "0")),
         "the semiring's multiplicative operation '-' is not one of"),
        (rule("r", link("reach", "a", "b"), AB, semiring("s", "MIN", "+", "0); DROP TABLE node; --")),
         "the semiring's zero element '0); DROP TABLE node; --' is not a number"),
        (rule("r", link("reach", "a", "b"), AB, TROPICAL + TROPICAL), "only one SEMIRING may follow it"),
    ],
)
def test_malformed_rule_text_is_refused_and_not_registered(graph, text, message):
    with pytest.raises(duckdb.Error) as error:
        graph.execute("SELECT vesk_register_datalog_rule('r', ?)", [text]).fetchall()
    assert message in str(error.value)
    assert "Datalog rule 'r'" in str(error.value)
    assert "offset" in str(error.value)
    assert dependencies(graph) == []


def test_rules_are_replaced_by_name_and_forgotten_by_clear_catalog(graph):
    register(graph, TC_BASE, TC_STEP)
    graph.execute("SELECT vesk_register_datalog_rule('tc_step', ?)", [TC_BASE.replace("tc_base", "tc_step")])
    assert dependencies(graph) == [("tc_base", "Node.reach", "Node.edge"), ("tc_step", "Node.reach", "Node.edge")]
    graph.execute("SELECT vesk_clear_catalog()").fetchall()
    assert dependencies(graph) == []
    graph.execute("INSERT INTO edge VALUES (1, 2, 1.0)")
    evaluate(graph)  # nothing registered: nothing derived
    assert rows(graph, "SELECT * FROM reach") == []


def test_rules_belong_to_their_database(connect, tmp_path):
    path = tmp_path / "shared.duckdb"
    first, same_file, other = connect(path), connect(path), connect()
    register(first, TC_BASE)
    assert [r[0] for r in dependencies(same_file)] == ["tc_base"]
    assert dependencies(other) == []


@pytest.mark.parametrize(
    "text, expected",
    [
        # A rule that reads nothing: one row, reads NULL.
        (rule("fact", create("Node", id=const(1), depth=const(0)), body([])),
         [("fact", "Node.depth", None), ("fact", "Node.id", None)]),
        # Identity columns are no relation; the head's value reads what it names.
        (rule("copy", set_value("best", "n", col("dist", "n")), body([var("n")], op(">", col("id", "n"), const(2)))),
         [("copy", "Node.best", "Node.dist")]),
        # A relationship reached through a traversal of the body (the alias b is edge's target).
        (rule("walk", link("shortcut", "a", "b"), body([var("a"), "[0,b,Node,[1,edge,a]]"])),
         [("walk", "Node.shortcut", "Node.edge")]),
        # Negated and aggregated reads are relations read too.
        (rule("neg", set_value("hub", "a", const("True")),
              body([var("a"), var("b")], "[6,NOT,,[14,reach,a,[5,,b]]]",
                   op(">", "[6,count,,[0,b,Node][12,,,[0,a,Node]]]", prim("k")))),
         [("neg", "Node.hub", "Node.reach")]),
        # An aggregate in the head value binds its own variable: what its filters read is read.
        (rule("agg", set_value("paths", "n", "[6,count,,[0,m,Node][11,,," + op("=", col("boss", "m"), var("n"))
                                + op("=", col("hub", "m"), const("TRUE")) + "]]"), body([var("n")])),
         [("agg", "Node.paths", "Node.boss"), ("agg", "Node.paths", "Node.hub")]),
        # Several heads: one row per written relation and read relation.
        (rule("two", [link("reach", "a", "b"), set_value("dist", "a", prim("w"))], AB, TROPICAL),
         [("two", "Node.dist", "Node.edge"), ("two", "Node.reach", "Node.edge")]),
    ],
    ids=["no reads", "head value", "traversal", "negation", "aggregate variable", "two heads"],
)
def test_dependencies_name_every_relation_written_and_read(graph, text, expected):
    name = text[4 : text.index(",,")]
    graph.execute("SELECT vesk_register_datalog_rule(?, ?)", [name, text]).fetchall()
    assert dependencies(graph) == sorted(expected)


@pytest.mark.parametrize(
    "head, message",
    [
        (link("nowhere", "a", "b"), "the link head writes Node.nowhere, which is not a relationship"),
        (link("far", "a", "b"), "the link head writes Node.far"),
        (weighted("reach", "a", "b", prim("w")), "the weighted head writes Node.reach, which is not a relationship "
                                                "stored in a bridge table with a value column"),
        (set_value("colour", "a", const(1)), "the head sets Node.colour, which is not a registered property"),
    ],
)
def test_heads_the_evaluator_cannot_store_are_refused_at_evaluation(graph, head, message):
    register(graph, rule("bad", head, AB))
    with pytest.raises(duckdb.Error, match="Datalog rule 'bad'") as error:
        evaluate(graph)
    assert message in str(error.value)


def test_a_refusal_keeps_its_whole_message_when_the_rule_name_holds_a_nul(graph):
    with pytest.raises(duckdb.Error) as error:
        graph.execute("SELECT vesk_register_datalog_rule('r' || chr(0) || 'x', ?)", [rule("r", [], AB)]).fetchall()
    assert "Datalog rule 'r\\x00x': the rule has no head before its body at offset 7" in str(error.value)


EVALUATE_WITH_RULES = "SELECT vesk_evaluate_datalog_rules(?::VARCHAR[], ?::VARCHAR[])"
# Edges without a key: a repeated row, NULL ends, an end that is no node (99), and a cycle.
ROUGH = [(1, 2, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 1, 1.0), (3, 4, 1.0), (None, 5, 1.0), (5, None, 1.0),
         (4, 99, 1.0), (99, 6, 1.0), (6, 7, 1.0)]
# The closure over the edges whose two ends are nodes, by hand.
CLEAN_CLOSURE = (
    "WITH RECURSIVE e AS (SELECT src, dst FROM edge WHERE src IN (SELECT id FROM node) "
    "AND dst IN (SELECT id FROM node)), "
    "r(a, b) AS (SELECT src, dst FROM e UNION SELECT r.a, e.dst FROM r JOIN e ON e.src = r.b) "
    "SELECT a, b FROM r"
)


def load_rough_graph(con):
    con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in range(1, 9)])
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [list(e) for e in ROUGH])
    return rows(con, CLEAN_CLOSURE)


def test_rules_given_to_the_evaluation_replace_the_registered_ones_and_are_evaluated(graph):
    expected = load_rough_graph(graph)
    register(graph, TC_BASE.replace("tc_base", "old", 1))
    assert graph.execute(EVALUATE_WITH_RULES, [["tc_base", "tc_step"], [TC_BASE, TC_STEP]]).fetchall() == [(True,)]
    assert [name for name, _, _ in dependencies(graph)] == ["tc_base", "tc_step", "tc_step"]
    assert rows(graph, "SELECT * FROM reach") == expected
    # The same as registering them and evaluating, and again with no rule left.
    graph.execute("DELETE FROM reach")
    evaluate(graph)
    assert rows(graph, "SELECT * FROM reach") == expected
    graph.execute("INSERT INTO edge VALUES (7, 8, 1.0)")
    graph.execute(EVALUATE_WITH_RULES, [[], []]).fetchall()
    assert dependencies(graph) == [] and rows(graph, "SELECT * FROM reach") == expected


@pytest.mark.parametrize(
    "names, texts, message",
    [
        (["tc_base", "r"], [TC_BASE, "[22,r,,[14,reach,a,[5,,b]]"], "wire AST: "),
        (["tc_base"], [TC_BASE, TC_STEP], "must hold one text per name"),
        (["tc_base", None], [TC_BASE, TC_STEP], "must not hold NULL"),
        (["tc_base", "tc_step"], [TC_BASE, None], "must not hold NULL"),
        (None, [TC_BASE], "must not be NULL"),
    ],
    ids=["a malformed text", "lists of two lengths", "a NULL name", "a NULL text", "no names"],
)
def test_refused_rules_given_to_the_evaluation_leave_rules_and_rows_as_they_were(graph, names, texts, message):
    load_rough_graph(graph)
    register(graph, TC_BASE)
    evaluate(graph)
    before = rows(graph, "SELECT * FROM reach")
    graph.execute("INSERT INTO edge VALUES (7, 8, 1.0)")  # what an evaluation would pick up
    with pytest.raises(duckdb.Error, match=message):
        graph.execute(EVALUATE_WITH_RULES, [names, texts]).fetchall()
    assert dependencies(graph) == [("tc_base", "Node.reach", "Node.edge")]
    assert rows(graph, "SELECT * FROM reach") == before
