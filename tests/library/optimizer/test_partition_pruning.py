"""Partition pruning: partition facts, three-valued decisions, and the same rows as the query written out."""

import pytest

from optimizer_helpers import both_ways, rows_of

from morvik_duckdb import count, not_, not_sql
from morvik_duckdb.dsl.expression import Expression
from morvik_duckdb.optimizer.partition import (
    collect_knowns,
    evaluate_expression,
    make_partition_condition,
    max_lower,
    min_upper,
    optimize_semantic_partitioning,
    prune_redundant_bound,
)

ALWAYS_FALSE = "(1 == 2)"

# (filters, projections, what the optimizer adds: None, a condition's text, or ALWAYS_FALSE)
CASES = {
    "value fixes one partition already written":
        (lambda s, v, w: ([v.region == "EU"], [v.sid, v.amount]), None),
    "inequality leaves two partitions":
        (lambda s, v, w: ([v.region != "EU"], [v.sid]), None),
    "value in no partition":
        (lambda s, v, w: ([v.region == "MARS"], [v.sid]), ALWAYS_FALSE),
    "negation leaves two partitions":
        (lambda s, v, w: ([not_(v.region == "EU")], [v.sid]), None),
    "strict negation of a NULL-bearing conjunction":
        (lambda s, v, w: ([not_sql((v.region == "EU") & (v.amount > 5))], [v.sid]), None),
    "disjunction with an unknown amount decides nothing":
        (lambda s, v, w: ([(v.region == "EU") | (v.amount > 5)], [v.sid]), None),
    "disjunction of two ruled-out values":
        (lambda s, v, w: ([(v.region == "MARS") | (v.region == "VENUS")], [v.sid]), ALWAYS_FALSE),
    "two values contradict each other":
        (lambda s, v, w: ([v.region == "EU", v.region == "US"], [v.sid]), ALWAYS_FALSE),
    "NULL amounts: filter on another property only":
        (lambda s, v, w: ([v.amount > 5], [v.sid, v.region]), None),
    "count over a ruled-out partition":
        (lambda s, v, w: ([v.region == "MARS"], [count(v)]), ALWAYS_FALSE),
    "tick inside the middle range gets its range":
        (lambda s, r, w: ([r.tick == 150], [r.rid]), "((Reading.tick >= 100) & (Reading.tick < 200))"),
    "tick above the open-ended range":
        (lambda s, r, w: ([r.tick > 250], [r.rid]), None),
    "tick below the range open at its start":
        (lambda s, r, w: ([r.tick < 50], [r.rid]), None),
    "range inside the middle partition":
        (lambda s, r, w: ([r.tick > 120, r.tick < 150], [r.rid]), None),
    "range from the middle partition's start":
        (lambda s, r, w: ([r.tick > 150, r.level >= 0], [r.rid]), None),
    "range reaching past the middle partition":
        (lambda s, r, w: ([r.tick > 120, r.tick <= 420], [r.rid]), None),
    "range closed on one value":
        (lambda s, r, w: ([r.tick >= 150, r.tick <= 150], [r.rid]), None),
    "empty range":
        (lambda s, r, w: ([r.tick >= 100, r.tick < 100], [r.rid]), ALWAYS_FALSE),
    "string tick is compared by SQL after a cast, so it decides nothing":
        (lambda s, r, w: ([r.tick == "150"], [r.rid]), None),
    "range open at both ends holds every row":
        (lambda s, l, w: ([l.text == "a"], [l.lid]), None),
    "range open at both ends with an unknown level":
        (lambda s, l, w: ([l.level > 3], [l.lid, l.text]), None),
    "two variables of one concept are judged apart":
        (lambda s, v, w: ([v.region == "EU", w.region == "MARS", v.amount == w.amount], [v.sid]),
         ALWAYS_FALSE),
}


def _variables(shop, name):
    if "tick" in name or "range" in name and "both ends" not in name:
        return shop.R.ref("r"), None
    if "both ends" in name:
        return shop.L.ref("l"), None
    return shop.S.ref("v"), shop.S.ref("w")


@pytest.mark.parametrize("name", list(CASES))
def test_pruning_keeps_the_rows(shop, monkeypatch, name):
    build, added = CASES[name]
    v, w = _variables(shop, name)
    filters, projections = build(shop, v, w)
    query = shop.m.where(*filters).select(*projections)
    optimized, plain, _text, _plain_text = both_ways(monkeypatch, shop.m, query)
    assert rows_of(optimized) == rows_of(plain)
    result, contradiction = optimize_semantic_partitioning(list(filters), projections, shop.m)
    appended = result[len(filters):]
    assert contradiction is (added == ALWAYS_FALSE)
    if added is None:
        assert appended == []
    else:
        alias = "Reading" if "Reading" in added else None
        text = [repr(a) for a in appended]
        expected = added if alias is None else added.replace("Reading", str(v.alias))
        assert text == [expected]


def test_a_requirement_rules_a_partition_out(shop, monkeypatch):
    m = shop.m
    signed = m.Concept(
        "Signed", identify_by={"gid": "Integer"}, partition_by="val",
        partitions={"neg": (None, 0), "pos": (0, None)},
    )
    m.Property("{Concept:Signed} has {Primitive:Integer:val}")
    m.con.execute("INSERT INTO signed (gid, val) VALUES (1, 0), (2, 5), (3, 9)")
    g = signed.ref("g")
    assert optimize_semantic_partitioning([g.gid > 1], [g.val], m)[0][1:] == []
    m.require(signed.val >= 0)
    result, contradiction = optimize_semantic_partitioning([g.gid > 1], [g.val], m)
    assert [repr(c) for c in result[1:]] == ["(g.val >= 0)"] and not contradiction
    query = m.where(g.gid > 1).select(g.val)
    optimized, plain, _t, _p = both_ways(monkeypatch, m, query)
    assert rows_of(optimized) == rows_of(plain) == rows_of(plain)
    # A requirement narrowed by `where` holds only for some rows: it rules nothing out.
    m.require(signed.val >= 100).where(signed.gid > 50)
    assert [repr(c) for c in optimize_semantic_partitioning([g.gid > 1], [g.val], m)[0][1:]] == [
        "(g.val >= 0)"
    ]


@pytest.mark.parametrize(
    "where, scoped",
    [
        ("optional reference", False),
        ("only inside an aggregate", False),
        ("in the query's own filters", True),
    ],
)
def test_only_variables_of_the_querys_own_scope_get_conditions(shop, where, scoped):
    s = shop.S.ref("s")
    r = shop.R.ref("r")
    if where == "optional reference":
        s.optional()
        filters, projections = [s.region == "MARS", r.tick == 150], [r.rid]
    elif where == "only inside an aggregate":
        filters, projections = [r.tick == 150, count(s).where(s.region == "MARS") > 0], [r.rid]
    else:
        filters, projections = [s.region == "MARS", r.tick == 150], [r.rid]
    result, contradiction = optimize_semantic_partitioning(filters, projections, shop.m)
    assert contradiction is scoped
    assert any(repr(c).startswith("((r.tick >= 100)") for c in result[len(filters):]) is not scoped


def test_the_callers_list_and_nodes_are_untouched(shop):
    r = shop.R.ref("r")
    filters = [r.tick == 150]
    before = repr(filters)
    result, _flag = optimize_semantic_partitioning(filters, [r.rid], shop.m)
    assert result is not filters and repr(filters) == before and len(result) == 2
    empty = []
    assert optimize_semantic_partitioning(empty, [r.rid], None) == (empty, False)


# ---------------------------------------------------------------------------
# Bounds, facts and three-valued decisions


@pytest.mark.parametrize(
    "fold, a, b, expected",
    [
        (max_lower, None, None, None),
        (max_lower, (5, True), (3, False), (5, True)),
        (max_lower, (3, False), (5, True), (5, True)),
        (max_lower, (5, True), (5, False), (5, False)),
        (max_lower, (5, False), (5, True), (5, False)),
        (max_lower, (5, True), (5, True), (5, True)),
        (min_upper, (3, True), (5, False), (3, True)),
        (min_upper, (5, True), (5, False), (5, False)),
        (min_upper, None, (3, True), (3, True)),
    ],
)
def test_bound_folds(fold, a, b, expected):
    assert fold(a, b) == expected


def _fact_refs(shop):
    r = shop.R.ref("r")
    return r, r.tick, r.level


@pytest.mark.parametrize(
    "filters, values, bounds",
    [
        (lambda r, x, y: [x == 5, x == 6], {"r.tick": 6}, {}),
        (lambda r, x, y: [(x == 5) & (y == 7)], {"r.tick": 5, "r.level": 7}, {}),
        (lambda r, x, y: [(x == 5) | (x == 6)], {}, {}),
        (lambda r, x, y: [not_(x == 5)], {}, {}),
        (lambda r, x, y: [x < y], {}, {}),
        (lambda r, x, y: [Expression(5, "<", x)], {}, {"r.tick": {"lower": (5, False), "upper": None}}),
        (lambda r, x, y: [x > 1, x >= 1], {}, {"r.tick": {"lower": (1, False), "upper": None}}),
        (lambda r, x, y: [x <= 10, x < 10], {}, {"r.tick": {"lower": None, "upper": (10, False)}}),
        (lambda r, x, y: [x == "5"], {}, {}),
        (lambda r, x, y: [x > 5, x < "9"], {}, {"r.tick": {"lower": (5, False), "upper": None}}),
        (lambda r, x, y: [x == float("nan")], {}, {}),
    ],
)
def test_collect_knowns(shop, filters, values, bounds):
    r, tick, level = _fact_refs(shop)
    assert collect_knowns(filters(r, tick, level)) == (values, bounds)


@pytest.mark.parametrize(
    "condition, values, bounds, expected",
    [
        (lambda x: x == 5, {"r.tick": 5}, {}, True),
        (lambda x: x == 5, {"r.tick": 6}, {}, False),
        (lambda x: x == 5, {}, {"r.tick": {"lower": (5, False), "upper": None}}, False),
        (lambda x: x == 5, {}, {"r.tick": {"lower": None, "upper": (4, True)}}, False),
        (lambda x: x == 5, {}, {"r.tick": {"lower": (5, True), "upper": None}}, None),
        (lambda x: x > 5, {}, {"r.tick": {"lower": (5, False), "upper": None}}, True),
        (lambda x: x > 5, {}, {"r.tick": {"lower": (6, True), "upper": None}}, True),
        (lambda x: x > 5, {}, {"r.tick": {"lower": (5, True), "upper": None}}, None),
        (lambda x: x > 5, {}, {"r.tick": {"lower": None, "upper": (5, True)}}, False),
        (lambda x: x < 5, {}, {"r.tick": {"lower": None, "upper": (5, False)}}, True),
        (lambda x: x < 5, {}, {"r.tick": {"lower": (5, True), "upper": None}}, False),
        (lambda x: x != 5, {}, {"r.tick": {"lower": (9, True), "upper": None}}, None),
        (lambda x: x < 5, {"r.tick": "5"}, {}, None),
        (lambda x: (x == 5) & (x > 100), {}, {}, None),
        (lambda x: (x == 5) & (x == 6), {"r.tick": 6}, {}, False),
        (lambda x: (x == 6) | (x > 100), {"r.tick": 6}, {}, True),
        (lambda x: (x == 5) | (x == 7), {"r.tick": 6}, {}, False),
        (lambda x: (x == 5) | (x > 100), {}, {}, None),
        (lambda x: not_(x == 5), {"r.tick": 6}, {}, True),
        (lambda x: not_(x == 5), {}, {}, None),
        (lambda x: Expression(1, "==", 2), {}, {}, False),
        (lambda x: x + 1 > 5, {"r.tick": 9}, {}, None),
    ],
)
def test_evaluate_expression(shop, condition, values, bounds, expected):
    r, tick, _level = _fact_refs(shop)
    assert evaluate_expression(condition(tick), values, bounds) is expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ((None, None), None),
        ((10, None), "(r.tick >= 10)"),
        ((None, 20), "(r.tick < 20)"),
        ((10, 20), "((r.tick >= 10) & (r.tick < 20))"),
        (7, "(r.tick = 7)"),
    ],
)
def test_make_partition_condition(shop, value, expected):
    r = shop.R.ref("r")
    cond = make_partition_condition(r, "tick", value)
    assert (None if cond is None else repr(cond)) == expected


@pytest.mark.parametrize(
    "cond, bounds, expected",
    [
        ((100, None), {"lower": (120, False), "upper": None}, None),
        ((100, 200), {"lower": (120, False), "upper": None}, "(r.tick < 200)"),
        ((100, 200), {"lower": (120, False), "upper": (150, True)}, None),
        ((100, 200), {"lower": (100, True), "upper": None}, "(r.tick < 200)"),
        ((100, 200), {"lower": None, "upper": None}, "((r.tick >= 100) & (r.tick < 200))"),
        ((None, 200), {"lower": None, "upper": (200, True)}, "(r.tick < 200)"),
    ],
)
def test_prune_redundant_bound(shop, cond, bounds, expected):
    r = shop.R.ref("r")
    pruned = prune_redundant_bound(make_partition_condition(r, "tick", cond), {"r.tick": bounds})
    assert (None if pruned is None else repr(pruned)) == expected


def test_a_long_chain_of_conditions_is_decided_without_recursion(shop):
    r = shop.R.ref("r")
    chain = r.tick == 150
    for level in range(3000):
        chain = chain & (r.level != level) if level % 2 else (r.level != level) & chain
    result, contradiction = optimize_semantic_partitioning([chain], [r.rid], shop.m)
    assert not contradiction and repr(result[-1]) == "((r.tick >= 100) & (r.tick < 200))"
