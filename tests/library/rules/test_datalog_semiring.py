"""Semirings: the built-in instances, inference from a rule's aggregate, and the checks on a rule's data."""

import math
import re

import duckdb
import pytest

import morvik_duckdb as md
from morvik_duckdb import Float, Integer, Model, Number, String
from morvik_duckdb.reasoners.rules import datalog_semiring as ds
from morvik_duckdb.reasoners.rules.datalog_semiring import (
    BOOLEAN,
    COUNTING,
    FUZZY,
    IMPLICIT_SEMIRINGS,
    REAL,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
    verify_monotonicity,
)
from magic_semiring_support import fake_rule
from shared_fakes import record_statements

INF = math.inf

# name, add, mult, zero, identity, p_stable, absorptive, idempotent, sql ⊕, sql ⊗, sql ≤, sql zero, epsilon, convergent
BUILT_INS = [
    (BOOLEAN, "boolean", "OR", "AND", False, True, 0, True, True,
     "({a} OR {b})", "({a} AND {b})", "({a} <= {b})", "FALSE", 0.0, True),
    (TROPICAL, "tropical", "MIN", "+", INF, 0, 1, False, True,
     "LEAST({a}, {b})", "({a} + {b})", "({a} <= {b})", "'Infinity'::DOUBLE", 0.0, True),
    (VITERBI, "viterbi", "MAX", "*", 0.0, 1.0, 1, False, True,
     "GREATEST({a}, {b})", "({a} * {b})", "({a} >= {b})", "0.0", 0.0, True),
    (SPANNING, "spanning", "MAX", "LEAST", -INF, INF, 1, True, True,
     "GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "'-Infinity'::DOUBLE", 0.0, True),
    (COUNTING, "counting", "SUM", "*", 0, 1, None, False, False,
     "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0", 1e-06, False),
    # Sum-product recursion diverges over cycles: REAL has no p-stability bound.
    (REAL, "real", "SUM", "*", 0.0, 1.0, None, False, False,
     "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0.0", 1e-06, False),
    (FUZZY, "fuzzy", "MAX", "MIN", 0.0, 1.0, 1, True, True,
     "GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "0.0", 0.0, True),
]


@pytest.mark.parametrize(
    "ring, name, add, mult, zero, identity, p_stable, absorptive, idempotent, sql_add, sql_mult, sql_order,"
    " sql_zero, epsilon, convergent", BUILT_INS, ids=[row[1] for row in BUILT_INS])
def test_built_in_semiring(ring, name, add, mult, zero, identity, p_stable, absorptive, idempotent, sql_add,
                           sql_mult, sql_order, sql_zero, epsilon, convergent):
    assert (ring.name, ring.add_op, ring.mult_op, ring.p_stable, ring.absorptive, ring.idempotent) == (
        name, add, mult, p_stable, absorptive, idempotent)
    assert ring.zero == zero and type(ring.zero) is type(zero)
    assert ring.identity == identity and type(ring.identity) is type(identity)
    assert ring.naturally_ordered is True
    assert (ring.get_sql_add(), ring.get_sql_mult(), ring.get_sql_order(), ring.get_sql_zero()) == (
        sql_add, sql_mult, sql_order, sql_zero)
    assert ring.get_convergence_epsilon() == epsilon
    assert ring.is_convergent() is convergent


@pytest.mark.parametrize("ring", [row[0] for row in BUILT_INS], ids=[row[1] for row in BUILT_INS])
def test_templates_are_sql_that_computes_the_operations(ring):
    """⊕ and ⊗ filled with 1̄ and 0̄ give back the identities; the zero literal reads as the zero; the
    order template is a condition."""
    con = duckdb.connect()
    try:
        zero = ring.get_sql_zero()
        one = format_zero_value(ring.identity)
        fill = lambda template, a, b: template.replace("{a}", a).replace("{b}", b)  # noqa: E731
        row = con.execute("SELECT " + ", ".join([
            zero,
            fill(ring.get_sql_add(), zero, one),   # 0̄ ⊕ 1̄ = 1̄
            fill(ring.get_sql_mult(), one, one),   # 1̄ ⊗ 1̄ = 1̄
            fill(ring.get_sql_mult(), zero, one),  # 0̄ ⊗ 1̄ = 0̄
            fill(ring.get_sql_order(), zero, one),
        ])).fetchone()
    finally:
        con.close()
    assert row[:4] == (ring.zero, ring.identity, ring.identity, ring.zero)
    assert isinstance(row[4], bool)


@pytest.mark.parametrize("pair, ring", [
    (("MIN", "+"), TROPICAL), (("MAX", "*"), VITERBI), (("MAX", "LEAST"), SPANNING),
    (("SUM", "*"), REAL), (("MAX", "MIN"), FUZZY), (("SUM", "+"), COUNTING),
    (("min", "+"), None), (("OR", "AND"), None), (("SUM", None), None), (("COUNT", None), None),
])
def test_semiring_implied_by_aggregate_and_operator(pair, ring):
    assert IMPLICIT_SEMIRINGS.get(pair) is ring


def test_implicit_semirings_has_six_entries_in_order():
    assert list(IMPLICIT_SEMIRINGS) == [
        ("MIN", "+"), ("MAX", "*"), ("MAX", "LEAST"), ("SUM", "*"), ("MAX", "MIN"), ("SUM", "+")]


def test_package_exports_the_built_in_objects():
    assert (md.Semiring, md.TROPICAL, md.VITERBI, md.SPANNING) == (Semiring, TROPICAL, VITERBI, SPANNING)
    assert md.TROPICAL is TROPICAL and md.VITERBI is VITERBI and md.SPANNING is SPANNING
    assert {"Semiring", "TROPICAL", "VITERBI", "SPANNING"} <= set(md.__all__)
    assert "BOOLEAN" not in md.__all__ and "REAL" not in md.__all__


@pytest.mark.parametrize("ring, node", [
    (TROPICAL, "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1]"
               "[5,absorptive,0]]"),
    # No p-stability bound: the engine is told so by an empty field.
    (REAL, "[24,real,SUM,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,][5,absorptive,0]]"),
    (SPANNING, "[24,spanning,MAX,[6,LEAST,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE][5,p_stable,1]"
               "[5,absorptive,1]]"),
])
def test_registration_carries_the_built_in_semiring(ring, node):
    from morvik_duckdb.reasoners.rules.datalog_catalog_sync import semiring_node

    assert semiring_node(ring) == node


def _ring(**kw):
    args = dict(name="user", add_op="SUM", mult_op="*", zero=0, identity=1)
    args.update(kw)
    return Semiring(**args)


@pytest.mark.parametrize("kw, method, expected", [
    ({"add_op": "min"}, "get_sql_add", "LEAST({a}, {b})"),
    ({"add_op": "min"}, "get_sql_order", "({a} <= {b})"),
    ({"add_op": "max"}, "get_sql_order", "({a} >= {b})"),
    ({"add_op": "or"}, "get_sql_add", "({a} OR {b})"),
    ({"add_op": "product"}, "get_sql_add", "PRODUCT({a}, {b})"),
    ({"add_op": "PRODUCT"}, "get_sql_order", "({a} <= {b})"),
    ({"sql_add": ""}, "get_sql_add", "({a} + {b})"),
    ({"sql_add": "MY_ADD({a}, {b})"}, "get_sql_add", "MY_ADD({a}, {b})"),
    ({"sql_order": "({a} < {b})", "add_op": "MAX"}, "get_sql_order", "({a} < {b})"),
    # ⊗ is matched as written: a lower-case name is written infix.
    ({"mult_op": "min"}, "get_sql_mult", "({a} min {b})"),
    ({"mult_op": "MAX"}, "get_sql_mult", "GREATEST({a}, {b})"),
    ({"mult_op": "||"}, "get_sql_mult", "({a} || {b})"),
    ({"sql_mult": None, "mult_op": "AND"}, "get_sql_mult", "({a} AND {b})"),
    ({"sql_zero": "", "zero": -INF}, "get_sql_zero", "'-Infinity'::DOUBLE"),
    ({"sql_zero": "NULL"}, "get_sql_zero", "NULL"),
    ({"epsilon": 0.0}, "get_convergence_epsilon", 0.0),
    ({"epsilon": None}, "get_convergence_epsilon", 1e-06),
    ({"idempotent": True}, "get_convergence_epsilon", 0.0),
    ({"p_stable": 0}, "is_convergent", True),
    ({"p_stable": None}, "is_convergent", False),
])
def test_user_semiring_operations(kw, method, expected):
    assert getattr(_ring(**kw), method)() == expected


def test_fuzzy_explicit_mult_matches_what_its_operator_derives():
    assert FUZZY.sql_mult == _ring(mult_op=FUZZY.mult_op).get_sql_mult()


def test_add_op_that_is_not_text_fails_where_it_is_used():
    ring = _ring(add_op=None)
    with pytest.raises(AttributeError):
        ring.get_sql_add()
    assert ring.get_sql_mult() == "({a} * {b})"


@pytest.mark.parametrize("value, text", [
    (INF, "'Infinity'::DOUBLE"), (-INF, "'-Infinity'::DOUBLE"), (True, "TRUE"), (False, "FALSE"),
    (0, "0"), (0.0, "0.0"), (1, "1"), (1e-06, "1e-06"), (None, "None"), (math.nan, "nan"), ("x", "x"),
])
def test_format_zero_value(value, text):
    assert format_zero_value(value) == text


def test_equality_and_hash_follow_the_name():
    other = Semiring("tropical", "MAX", "*", 0, 1)
    assert other == TROPICAL and hash(other) == hash(TROPICAL) and other is not TROPICAL
    assert TROPICAL != "tropical" and not (TROPICAL == "tropical")
    assert TROPICAL != VITERBI
    assert len({TROPICAL, other, REAL}) == 2
    assert repr(TROPICAL) == "Semiring('tropical', ⊕=MIN, ⊗=+)"


def test_constructor_stores_its_fifteen_arguments_in_order():
    check = object()
    ring = Semiring("n", "A", "M", 0, 1, 2, True, True, False, "sa", "sm", "so", "sz", 0.5, check)
    assert list(vars(ring).items()) == [
        ("name", "n"), ("add_op", "A"), ("mult_op", "M"), ("zero", 0), ("identity", 1), ("p_stable", 2),
        ("absorptive", True), ("idempotent", True), ("naturally_ordered", False), ("sql_add", "sa"),
        ("sql_mult", "sm"), ("sql_order", "so"), ("sql_zero", "sz"), ("epsilon", 0.5),
        ("monotonicity_check", check)]


# ---------------------------------------------------------------------------
# Inference from analysed rules (the rule analysis is built alongside this module).

def _datalog_rule_class():
    from morvik_duckdb.reasoners.rules.datalog_rule import DatalogRule

    return DatalogRule


@pytest.mark.parametrize("aggregate, build, ring", [
    ("min", lambda a, b: a.dist + b.w, TROPICAL),
    ("max", lambda a, b: a.dist * b.w, VITERBI),
    ("sum", lambda a, b: a.dist * b.w, REAL),
    ("sum", lambda a, b: a.dist + b.w, COUNTING),
    ("sum", lambda a, b: a.dist, None),
])
def test_semiring_inferred_from_a_defined_rule(network, aggregate, build, ring):
    DatalogRule = _datalog_rule_class()
    m, node = network
    a, b = node.ref(), node.ref()
    head = b.dist(getattr(md, aggregate)(build(a, b)))
    rule = DatalogRule([head], m.where(a.dst(b)))
    assert IMPLICIT_SEMIRINGS.get((rule.head_aggregate, rule.propagation_op)) is ring


# ---------------------------------------------------------------------------
# Data checks before evaluation.

@pytest.fixture
def network():
    m = Model("semirings")
    node = m.Concept("Node", identify_by={"id": String})
    m.Relationship(f"{node} links to {node:dst}")
    m.Relationship(f"{node} feeds {node:feed}")
    for text in (f"{node} has {Float:dist}", f"{node} has {Float:w}", f"{node} has {Integer:hops}",
                 f"{node} has {String:label}", f"{node} has {Number.size(10, 2):amount}",
                 f"{node} has {String:nxt}", f"{node} points at {node:boss}"):
        m.Property(text)
    # The rules these tests build are only checked, never evaluated.
    m.auto_evaluate_rules = False
    yield m, node
    m.close()


def _set_column(m, column, values):
    m.con.execute("DELETE FROM node")
    for i, value in enumerate(values):
        m.con.execute(f"INSERT INTO node (id, {column}) VALUES (?, ?)", [f"n{i}", value])


_TROPICAL_MSG = ("Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee adding an"
                 " edge never decreases path cost). Found negative value -2.5 in 'node.w'.")
_SUM_MSG = ("Monotonicity violation: {} semiring requires non-negative values (SUM-based accumulation must be"
            " monotonically non-decreasing to converge). Found negative value -1 in 'node.hops'.")


@pytest.mark.parametrize("ring, column, values, message", [
    (TROPICAL, "w", [0.0, 3.0], None),
    (TROPICAL, "w", [-2.5, 1.0], _TROPICAL_MSG),
    (TROPICAL, "w", [None, None], None),
    (TROPICAL, "amount", [-2.5, 1.0], _TROPICAL_MSG.replace("-2.5 in 'node.w'", "-2.50 in 'node.amount'")),
    (TROPICAL, "w", [], None),
    (COUNTING, "hops", [0, 2], None),
    (COUNTING, "hops", [-1, 2], _SUM_MSG.format("Counting")),
    (REAL, "hops", [-1, 5], _SUM_MSG.format("Real")),
    (VITERBI, "w", [0.0, 1.0], None),
    (VITERBI, "w", [0.2, 1.5], "Monotonicity violation: Viterbi semiring requires values in range [0, 1]."
                               " Found values [0.2, 1.5] in 'node.w'."),
    (FUZZY, "w", [-0.1, 0.5], "Monotonicity violation: Fuzzy semiring requires values in range [0, 1]."
                              " Found values [-0.1, 0.5] in 'node.w'."),
    (FUZZY, "w", [None], None),
    (BOOLEAN, "w", [-5.0], None),
    (SPANNING, "w", [-5.0, 7.0], None),
])
def test_monotonicity_verdicts(network, ring, column, values, message):
    m, node = network
    _set_column(m, column, values)
    props = node.properties
    rule = fake_rule(heads=[props["dist"]], body=[props[column], props["dist"], props["dst"]])
    if message is None:
        verify_monotonicity(m, rule, ring)
    else:
        with pytest.raises(ValueError) as refused:
            verify_monotonicity(m, rule, ring)
        assert str(refused.value) == message


@pytest.mark.parametrize("ring, weights, message", [
    (TROPICAL, [2.0, 0.0], None),
    (TROPICAL, [2.0, -3.5], "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee "
                            "adding an edge never decreases path cost). Found negative value -3.5 in "
                            "'rel_node_road_node.len'."),
    (VITERBI, [0.5, 1.5], "Monotonicity violation: Viterbi semiring requires values in range [0, 1]. Found values "
                          "[0.5, 1.5] in 'rel_node_road_node.len'."),
])
def test_a_weight_stored_in_a_relationship_is_checked_like_one_in_a_property(
        network, ring, weights, message):
    m, node = network
    road = m.Relationship(f"{node} road {node:road} {Float:len}")
    _set_column(m, "w", [1.0, 1.0])
    for i, weight in enumerate(weights):
        m.con.execute("INSERT INTO rel_node_road_node VALUES (?, ?, ?)", ["n0", "n" + str(i), weight])
    rule = fake_rule(heads=[node.properties["dist"]], body=[road, node.properties["dist"]])
    if message is None:
        verify_monotonicity(m, rule, ring)
    else:
        with pytest.raises(ValueError) as refused:
            verify_monotonicity(m, rule, ring)
        assert str(refused.value) == message


@pytest.mark.parametrize("ring, body, queried", [
    # No declared check: nothing is read, whatever the data.
    (SPANNING, ["w", "hops"], []),
    # The head property itself is never range-checked.
    (TROPICAL, ["dist"], []),
    # Text and concept links are not numeric columns; a sized number (DECIMAL) is.
    (TROPICAL, ["label", "dst"], []),
    (TROPICAL, ["hops"], ["hops"]),
    (TROPICAL, ["amount"], ["amount"]),
    # A column read twice by the body is read once; every column in one statement.
    (VITERBI, [("w", "normal"), ("w", "negated")], ["w"]),
    (TROPICAL, ["w", "hops", "amount"], ["w", "hops", "amount"]),
])
def test_only_numeric_body_columns_are_queried(network, ring, body, queried):
    m, node = network
    props = node.properties
    body = [(props[b[0]], b[1]) if isinstance(b, tuple) else props[b] for b in body]
    record_statements(m)
    verify_monotonicity(m, fake_rule(heads=[props["dist"]], body=body), ring)
    reads = [sql for sql, _ in m.con.statements if "MIN(" in sql]
    assert len(reads) == (1 if queried else 0)
    columns = re.findall(r'MIN\(("[^"]*")\)', reads[0]) if reads else []
    assert sorted(columns) == sorted('"' + c + '"' for c in queried)


def test_user_semiring_name_is_capitalised_in_the_message(network):
    m, node = network
    _set_column(m, "w", [-1.0])
    ring = Semiring("myRing", "MIN", "+", INF, 0, p_stable=1,
                    monotonicity_check=lambda model, rule, sr: ds._check_non_negative(model, rule, sr, "w", ""))
    with pytest.raises(ValueError, match=r"^Monotonicity violation: Myring semiring requires non-negative w\. "):
        verify_monotonicity(m, fake_rule(body=[node.properties["w"]]), ring)


# ---------------------------------------------------------------------------
# Finite recursion under a semiring without a convergence guarantee.

CYCLE = [("a", "b"), ("b", "c"), ("c", "a")]
CHAIN = [("a", "b"), ("b", "c"), ("a", "c")]
USER_SUM = Semiring("weighted", "SUM", "*", 0.0, 1.0)


def _edges(m, table, pairs):
    for source, target in pairs:
        m.con.execute(f"INSERT INTO {table} VALUES (?, ?)", [source, target])


def _recursive_rule(node, body, shape, head="dist", source="dist"):
    """A rule deriving `head` of h from `source` of x, with the filters written in `shape`."""
    refs = {name: node.ref(name) for name in ("h", "x", "y")}
    props = node.properties
    return fake_rule(heads=[props[head]], body=[props[b] for b in body],
                     consequences=[getattr(refs["h"], head)(getattr(refs["x"], source))],
                     filters=[eval(part, {}, refs) for part in shape.split(";") if part.strip()])


def _verdict(m, rule, ring):
    """None when accepted, else the refusal's message."""
    try:
        verify_monotonicity(m, rule, ring)
    except ValueError as refused:
        return str(refused)
    return None


CYCLE_REFUSAL = "form a cycle"
NO_LINK_REFUSAL = "does not carry its values along stored links between entities"


@pytest.mark.parametrize("ring, edges, shape, refusal", [
    (REAL, CHAIN, "x.dst(h)", None),
    (REAL, CYCLE, "x.dst(h)", CYCLE_REFUSAL),
    (REAL, [("a", "a")], "x.dst(h)", CYCLE_REFUSAL),
    (REAL, CHAIN, "h.dst(x)", None),
    (REAL, CYCLE, "h.dst(x)", CYCLE_REFUSAL),
    # Values carried both ways along one edge go round it.
    (REAL, [("a", "b")], "x.dst(h) | h.dst(x)", CYCLE_REFUSAL),
    (REAL, [("a", "b")], "x.dst(h); h.dst(y)", CYCLE_REFUSAL),
    # A call that touches no head could carry values either way.
    (REAL, [("a", "b")], "x.dst(y)", CYCLE_REFUSAL),
    (REAL, [], "x.dst(h)", None),
    (COUNTING, CHAIN, "x.dst(h)", None),
    (COUNTING, CYCLE, "x.dst(h)", CYCLE_REFUSAL),
    (USER_SUM, CYCLE, "x.dst(h)", CYCLE_REFUSAL),
    # Semirings with a fixed-point guarantee take cycles.
    (TROPICAL, CYCLE, "x.dst(h)", None),
    (VITERBI, CYCLE, "x.dst(h) | h.dst(x)", None),
])
def test_recursion_along_a_cycle_is_refused_without_a_convergence_guarantee(
        network, ring, edges, shape, refusal):
    m, node = network
    _edges(m, "rel_node_dst_node", edges)
    message = _verdict(m, _recursive_rule(node, ["dist", "dst"], shape), ring)
    if refusal is None:
        assert message is None
    else:
        assert message.startswith("Non-convergent recursion: the " + ring.name + " semiring (")
        assert refusal in message and "'rel_node_dst_node'" in message


@pytest.mark.parametrize("pointers, refused", [
    ([("a", "b"), ("b", "c")], False),
    ([("a", "b"), ("b", "a")], True),
    ([("a", "a")], True),
])
def test_recursion_along_natural_key_columns(network, pointers, refused):
    """h.dist from x.dist where x.nxt names h: a cycle of pointers is a cycle of derivations."""
    m, node = network
    for key, nxt in pointers:
        m.con.execute("INSERT OR REPLACE INTO node (id, nxt) VALUES (?, ?)", [key, nxt])
    message = _verdict(m, _recursive_rule(node, ["dist", "nxt"], "x.nxt == h.id"), REAL)
    if refused:
        assert CYCLE_REFUSAL in message and "'node'" in message
    else:
        assert message is None


@pytest.mark.parametrize("edge, pointer, refused", [
    # a -> b along both links: no cycle.
    (("a", "b"), ("a", "b"), False),
    # a -> b along the relationship, b -> a along the pointer: a cycle.
    (("a", "b"), ("b", "a"), True),
])
def test_relationship_and_natural_key_links_are_read_in_one_direction(
        network, edge, pointer, refused):
    m, node = network
    _edges(m, "rel_node_dst_node", [edge])
    m.con.execute("INSERT INTO node (id, nxt) VALUES (?, ?)", list(pointer))
    along_edge = _recursive_rule(node, ["dist", "dst"], "x.dst(h)")
    along_pointer = _recursive_rule(node, ["dist", "nxt"], "x.nxt == h.id")
    m.datalog_rules.extend([along_edge, along_pointer])
    message = _verdict(m, along_edge, REAL)
    assert (message is not None) is refused
    if refused:
        assert "'rel_node_dst_node', 'node'" in message


def test_cycle_found_across_the_links_of_a_mutual_recursion(network):
    """dist is derived from w along dst, w from dist along feed: neither link alone has a cycle."""
    m, node = network
    _edges(m, "rel_node_dst_node", [("a", "b")])
    _edges(m, "rel_node_feed_node", [("b", "a")])
    first = _recursive_rule(node, ["w", "dst"], "x.dst(h)", head="dist", source="w")
    second = _recursive_rule(node, ["dist", "feed"], "x.feed(h)", head="w", source="dist")
    m.datalog_rules.extend([first, second])
    message = _verdict(m, first, REAL)
    assert CYCLE_REFUSAL in message and "'rel_node_dst_node', 'rel_node_feed_node'" in message
    m.con.execute("DELETE FROM rel_node_feed_node")
    _edges(m, "rel_node_feed_node", [("c", "a")])
    assert _verdict(m, first, REAL) is None


@pytest.mark.parametrize("body, shape, refusal", [
    # Reads its own head along no link: every value feeds itself.
    (["dist", "w"], "x.w > 0", NO_LINK_REFUSAL),
    # A link stored as a foreign-key column is not read as a table of edges.
    (["dist", "boss"], "x.boss(h)", NO_LINK_REFUSAL),
    # A rule outside the cycle (the base of the recursion) is not concerned.
    (["w"], "x.w > 0", None),
    (["w", "dst"], "x.dst(h)", None),
])
def test_recursion_along_no_stored_link_is_refused(network, body, shape, refusal):
    m, node = network
    _edges(m, "rel_node_dst_node", CYCLE)
    message = _verdict(m, _recursive_rule(node, body, shape, source=body[0]), REAL)
    assert message is None if refusal is None else refusal in message


def test_cycle_check_reads_integer_identities():
    m = Model("int_ids")
    try:
        person = m.Concept("Person", identify_by={"pid": Integer})
        m.Relationship(f"{person} knows {person:friend}")
        m.Property(f"{person} has {Float:trust}")
        props = person.properties
        _edges(m, "rel_person_friend_person", [(1, 2), (2, 1)])
        h, x = person.ref("h"), person.ref("x")
        rule = fake_rule(heads=[props["trust"]], body=[props["trust"], props["friend"]],
                         consequences=[h.trust(x.trust)], filters=[x.friend(h)])
        assert CYCLE_REFUSAL in _verdict(m, rule, REAL)
    finally:
        m.close()
