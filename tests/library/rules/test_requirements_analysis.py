"""The analysis of requirement conditions and the violation SQL built from them.

Violation SQL is run against the small `shop` fixture and compared, row for
row, with SQL written by hand.
"""

import pytest

from morvik_duckdb.dsl.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
)
from morvik_duckdb.reasoners.rules.model_requirements import (
    build_violation_sql,
    has_aggregate,
    rewrite_implies,
)
from morvik_duckdb.query.query import Query
from morvik_duckdb.std import aggregates as agg


def implies(a, b):
    return Expression(a, "implies", b)


def ops(node):
    """Every operator in an expression tree (through wrappers and both sides)."""
    found = []
    stack = [node]
    while stack:
        n = stack.pop()
        op = getattr(n, "op", None) if isinstance(n, (Expression, NegatedExpression)) else None
        if isinstance(op, str):
            found.append(op)
        for name in ("left", "right", "expr"):
            child = n.__dict__.get(name) if hasattr(n, "__dict__") else None
            if isinstance(child, (Expression, NegatedExpression, AliasedExpression)):
                stack.append(child)
    return found


# -- implication rewriting ----------------------------------------------------


def test_implies_becomes_not_a_or_b(shop):
    o = shop.order
    a, b = o.amount > 50, o.qty > 0
    rewritten = rewrite_implies(implies(a, b))
    assert type(rewritten) is Expression and rewritten.op == "|"
    assert isinstance(rewritten.left, NegatedExpression) and rewritten.left.expr is a
    assert rewritten.left.strict_sql is False and rewritten.right is b


@pytest.mark.parametrize("wrap", [
    lambda i, x: i & x,
    lambda i, x: x | i,
    lambda i, x: NegatedExpression(i),
    lambda i, x: NegatedExpression(i & NegatedExpression(x | i)),
], ids=["and", "or", "not", "deep"])
def test_nested_implications_are_rewritten_at_every_depth(shop, wrap):
    o = shop.order
    condition = wrap(implies(o.amount > 50, o.qty > 0), o.qty < 9)
    before = ops(condition)
    rewritten = rewrite_implies(condition)
    assert "implies" in before and "implies" not in ops(rewritten)
    assert ops(condition) == before  # the caller's tree is left as it was


def test_a_condition_without_implication_comes_back_unchanged(shop):
    o = shop.order
    condition = NegatedExpression((o.amount > 50) & (o.qty > 0), strict_sql=True)
    assert rewrite_implies(condition) is condition


def test_rebuilt_wrappers_keep_their_own_fields(shop):
    o = shop.order
    strict = NegatedExpression(implies(o.amount > 50, o.qty > 0), strict_sql=True)
    aliased = AliasedExpression(implies(o.amount > 50, o.qty > 0), "ok")
    assert rewrite_implies(strict).strict_sql is True
    new_alias = rewrite_implies(aliased)
    assert new_alias is not aliased and new_alias.alias_name == "ok"
    assert new_alias.expr.op == "|" and aliased.expr.op == "implies"


@pytest.mark.parametrize("leaf", ["none", "literal", "member", "concept", "aggregate"])
def test_leaves_pass_through(shop, leaf):
    o = shop.order
    value = {"none": None, "literal": 5, "member": o.amount, "concept": o,
             "aggregate": agg.sum(o.amount)}[leaf]
    assert rewrite_implies(value) is value


def test_a_query_condition_is_rewritten_in_place(shop):
    o = shop.order
    plain = o.qty > 0
    query = Query(shop.model, [implies(o.amount > 50, o.qty > 0), plain])
    assert rewrite_implies(query) is query
    assert query.filters[0].op == "|" and query.filters[1] is plain
    untouched = Query(shop.model, [plain])
    before = untouched.filters
    assert rewrite_implies(untouched) is untouched and untouched.filters is before


def test_a_long_chain_is_rewritten_without_recursion(shop):
    o = shop.order
    condition = implies(o.amount > 0, o.qty > 0)
    for i in range(5000):
        condition = condition & (o.qty > i)
    rewritten = rewrite_implies(condition)
    node = rewritten
    while node.op == "&":
        node = node.left
    assert node.op == "|"


# -- aggregate detection ------------------------------------------------------


@pytest.mark.parametrize("build, expected", [
    (lambda o: agg.sum(o.amount) <= 100, True),
    (lambda o: NegatedExpression(agg.sum(o.amount) <= 100), True),
    (lambda o: (o.qty > 0) & (agg.count(o) > 1), True),
    (lambda o: agg.exists(o), True),
    (lambda o: Expression(o.amount, "avg", None), True),
    # an aggregate inside a function call is an aggregate too
    (lambda o: FunctionCallExpression("round", [agg.sum(o.amount)]) <= 100, True),
    (lambda o: o.amount > 3, False),
    (lambda o: FunctionCallExpression("abs", [o.amount]) <= 100, False),
    (lambda o: agg.rank(agg.desc(o.amount)), False),
    (lambda o: agg.top(2, agg.desc(o.amount)), False),
    (lambda o: 7, False),
], ids=["sum", "negated", "one-side", "exists", "avg-op", "in-call", "plain", "plain-call",
        "rank", "top", "literal"])
def test_has_aggregate(shop, build, expected):
    assert has_aggregate(build(shop.order)) is expected


# -- violation SQL against hand-written SQL -----------------------------------

# Each case: the condition, and hand-written SQL returning the same violating rows. Plain
# conditions are compared on the violating rows' keys, aggregate ones on the number of
# violating groups.
PLAIN_CASES = {
    "comparison": (lambda s: s.order.amount > 30, 'SELECT oid FROM "order" WHERE NOT (amount > 30)'),
    "implication": (
        lambda s: implies(s.order.amount > 50, s.order.qty > 0),
        'SELECT oid FROM "order" WHERE amount > 50 AND NOT (qty > 0)',
    ),
    "bare member": (lambda s: s.customer.name, "SELECT cid FROM customer WHERE name IS NULL"),
    "two references": (
        lambda s: (lambda a: (a.amount > 30) | (a.qty > 1))(s.order.ref()),
        'SELECT oid FROM "order" WHERE NOT (amount > 30 OR qty > 1)',
    ),
}


@pytest.mark.parametrize("case", sorted(PLAIN_CASES))
def test_plain_violations_match_hand_written_sql(shop, rows, case):
    build, expected_sql = PLAIN_CASES[case]
    sql, violation_query = build_violation_sql(shop.model, build(shop))
    assert sql == violation_query.to_sql()
    key = "cid" if "customer" in expected_sql else "oid"
    got = sorted((r[key],) for r in shop.model.con.execute(sql).df().to_dict("records"))
    assert got == rows(shop.model, expected_sql)


AGGREGATE_CASES = {
    # a customer's orders may sum to at most 100: customer 1 has 120
    "per group, joined through where": (
        lambda s: (lambda o, c: (agg.sum(o.amount).per(c) <= 100, [o.customer == c]))(
            s.order.ref(), s.customer.ref()),
        'SELECT customer_id FROM "order" GROUP BY customer_id HAVING sum(amount) > 100',
    ),
    "per group, reached by traversal": (
        lambda s: (agg.sum(s.order.amount).per(s.order.customer) <= 50, None),
        'SELECT customer_id FROM "order" GROUP BY customer_id HAVING sum(amount) > 50',
    ),
    "whole table": (lambda s: (agg.count(s.order) <= 4, None), 'SELECT 1 FROM "order" HAVING count(*) > 4'),
    "rounded sum": (
        lambda s: (FunctionCallExpression("round", [agg.sum(s.order.amount)]) <= 100, None),
        'SELECT 1 FROM "order" HAVING round(sum(amount)) > 100',
    ),
}


@pytest.mark.parametrize("case", sorted(AGGREGATE_CASES))
def test_aggregate_violations_match_hand_written_sql(shop, rows, case):
    build, expected_sql = AGGREGATE_CASES[case]
    condition, joins = build(shop)
    stored = None
    if joins is not None:
        stored = Query(shop.model, [])
        stored.filters.extend(joins)
    sql, violation_query = build_violation_sql(shop.model, condition, stored)
    assert sql.startswith("SELECT 1 FROM (") and sql.endswith(") sub WHERE sub.violation")
    assert violation_query.filters == [] and violation_query.projections == []
    expected = rows(shop.model, expected_sql)
    assert expected, "the fixture must break this requirement"
    assert len(rows(shop.model, sql)) == len(expected)


def test_query_condition_without_aggregates_is_its_own_violation_query(shop, rows):
    o = shop.order.ref()
    condition = shop.model.where(o.qty == 0).select(o.oid)
    sql, violation_query = build_violation_sql(shop.model, condition)
    assert violation_query is condition and sql == condition.to_sql()
    assert rows(shop.model, sql) == [(11,)]


def test_query_condition_without_projections_selects_its_rows(shop, rows):
    o = shop.order.ref()
    condition = Query(shop.model, [o.qty == 0])
    sql, violation_query = build_violation_sql(shop.model, condition)
    assert violation_query is condition and condition.projections == []
    assert [r["oid"] for r in shop.model.con.execute(sql).df().to_dict("records")] == [11]


def test_query_condition_with_aggregate_filters(shop, rows):
    """Two aggregate filters become one OR'ed violation column; the plain filter stays a filter."""
    o = shop.order
    condition = Query(shop.model, [agg.sum(o.amount) > 150, o.qty > 0, agg.count(o) > 10])
    sql, violation_query = build_violation_sql(shop.model, condition)
    assert violation_query is condition
    # over orders with qty > 0 (all but 11): sum 115, count 4 -- neither filter holds
    assert rows(shop.model, sql) == []
    condition.filters[0] = agg.sum(o.amount) > 100
    assert len(rows(shop.model, build_violation_sql(shop.model, condition)[0])) == 1


def test_a_concept_read_twice_is_queried_once(shop):
    o = shop.order
    _, violation_query = build_violation_sql(shop.model, (o.amount > 0) & (o.qty >= 0))
    concepts = [f for f in violation_query.filters if f is o]
    assert len(concepts) == 1


# -- connectivity of an aggregate's bare concepts ------------------------------


@pytest.fixture
def three(model):
    """X, Y, Z, each X row pointing at a Y and each Y at a Z."""
    for name in ("X", "Y", "Z"):
        model.Concept(name, identify_by={"k": "Integer"})
    model.Property("{Concept:X} has {Primitive:Integer:v}")
    model.Property("{Concept:X} belongs to {Concept:Y:y}")
    model.Property("{Concept:Y} belongs to {Concept:Z:z}")
    return model


def _aggregate_over(model, names):
    """sum(X.v) per each of the other named concepts, as bare references, and the references."""
    refs = {name: model.concept_index[name].ref() for name in names}
    grouping = [refs[n] for n in names[1:]]
    return agg.sum(refs[names[0]].v).per(*grouping) <= 10, refs


@pytest.mark.parametrize("names, joins, refused", [
    (("X", "Y"), [("X", "y", "Y")], False),
    (("X", "Y"), [], True),
    (("X", "Y"), [("X", "v", None), ("Y", None, None)], True),
    (("X", "Y", "Z"), [("X", "y", "Y"), ("Y", "z", "Z")], False),
    (("X", "Y", "Z"), [("X", "y", "Y")], True),
], ids=["joined", "no-filter", "one-each", "chain", "one-link-of-two"])
def test_bare_concepts_must_all_be_joined(three, names, joins, refused):
    condition, refs = _aggregate_over(three, list(names))
    stored = Query(three, [])
    for left, member, right in joins:
        ref = refs[left]
        if member is None:
            stored.filters.append(ref.k > 0)
        elif right is None:
            stored.filters.append(getattr(ref, member) > 0)
        else:
            stored.filters.append(getattr(ref, member) == refs[right])
    if refused:
        with pytest.raises(ValueError) as raised:
            build_violation_sql(three, condition, stored)
        message = str(raised.value)
        assert message.startswith("Requirement condition references multiple concepts (")
        listed = message.split("(", 1)[1].split(")", 1)[0].split(", ")
        assert sorted(listed) == sorted(names)
    else:
        sql, _ = build_violation_sql(three, condition, stored)
        assert sql.startswith("SELECT 1 FROM (")


def test_connectivity_is_judged_only_at_check_time(three):
    condition, _ = _aggregate_over(three, ["X", "Y"])
    sql, _ = build_violation_sql(three, condition)  # at registration: nothing to judge yet
    assert "violation" in sql


def test_a_traversed_concept_needs_no_joining_filter(three):
    x = three.concept_index["X"].ref()
    condition = agg.sum(x.v).per(x.y) <= 10
    sql, _ = build_violation_sql(three, condition, Query(three, []))
    assert sql.startswith("SELECT 1 FROM (")


@pytest.mark.parametrize("orders", ["some", "none"])
def test_every_customer_has_an_order_matches_the_anti_join(shop, rows, orders):
    """The rows an exists() looks for are no row source of the check: with no order at all,
    every customer is a violation."""
    o, c = shop.order.ref(), shop.customer.ref()
    if orders == "none":
        shop.model.con.execute('DELETE FROM "order"')
    wrapper = shop.model.where(c).require(agg.exists(o).where(o.customer == c), name="has_order")
    sql = build_violation_sql(shop.model, wrapper.req_tuple[1])[0]
    anti_join = ('SELECT c.cid FROM customer c WHERE NOT EXISTS '
                 '(SELECT 1 FROM "order" o WHERE o.customer_id = c.cid)')
    expected = rows(shop.model, anti_join)
    assert len(expected) == (1 if orders == "some" else 3)
    assert len(rows(shop.model, sql)) == len(expected)


@pytest.mark.parametrize("through", ["concept", "reference"])
def test_an_aggregate_over_an_empty_table_still_checks(shop, rows, through):
    """`at least one order` is broken by an empty table, however the orders are named."""
    shop.model.con.execute('DELETE FROM "order"')
    orders = shop.order if through == "concept" else shop.order.ref()
    sql = build_violation_sql(shop.model, agg.count(orders) >= 1)[0]
    expected = rows(shop.model, 'SELECT 1 FROM "order" HAVING NOT (count(*) >= 1)')
    assert len(expected) == 1 and len(rows(shop.model, sql)) == 1
