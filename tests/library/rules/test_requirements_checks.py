"""The checks run before queries: identity uniqueness, every requirement, and their order."""

import pytest

from morvik_duckdb.std import aggregates as agg


def violated(name):
    return pytest.raises(ValueError, match="^Requirement '" + name + "' violated by \\d+ (row\\(s\\): .+|aggregate group\\(s\\))$")


def duplicate(concept):
    return pytest.raises(ValueError, match="^Identity uniqueness violation for concept '" + concept + "'$")


def passes(model):
    assert model.check_requirements() is None


# -- the mended narrowing: a requirement is checked over the rows its where admits ----------

# Each case: the requirement, its narrowing, hand-written SQL of the violations the narrowing
# keeps, and a row written afterwards that breaks the requirement outside the narrowing only.
NARROWED = {
    "plain": (
        lambda s: s.model.require("r", s.order.amount > 30),
        lambda s: [s.order.qty > 1],
        'SELECT oid FROM "order" WHERE NOT (amount > 30) AND qty > 1',
        'INSERT INTO "order" (oid, amount, qty) VALUES (20, 1, 0)',
    ),
    "aggregate over one concept": (
        lambda s: s.model.require("r", agg.count(s.order) <= 2),
        lambda s: [s.order.amount > 50],
        'SELECT 1 FROM "order" WHERE amount > 50 HAVING NOT (count(*) <= 2)',
        'INSERT INTO "order" (oid, amount, qty) VALUES (20, 1, 0)',
    ),
    "aggregate per joined group": (
        lambda s: (lambda o, c: s.model.require("r", agg.sum(o.amount).per(c) <= 40).where(
            o.customer == c))(*s.refs),
        lambda s: [s.refs[1].tier == 2],
        'SELECT c.cid FROM "order" o JOIN customer c ON o.customer_id = c.cid WHERE c.tier = 2 '
        "GROUP BY c.cid HAVING NOT (sum(o.amount) <= 40)",
        'INSERT INTO "order" (oid, amount, qty, customer_id) VALUES (20, 500, 0, 1)',
    ),
    "query condition": (
        lambda s: s.model.where(s.order.amount > 50).require(s.order.qty > 0, name="r"),
        lambda s: [s.order.oid > 11],
        'SELECT oid FROM "order" WHERE amount > 50 AND NOT (qty > 0) AND oid > 11',
        'INSERT INTO "order" (oid, amount, qty) VALUES (5, 90, 0)',
    ),
}


@pytest.fixture
def narrowed_shop(shop):
    shop.refs = (shop.order.ref(), shop.customer.ref())
    return shop


@pytest.mark.parametrize("case", sorted(NARROWED))
def test_a_narrowed_requirement_is_checked_with_its_narrowing(narrowed_shop, rows, case):
    s = narrowed_shop
    register, narrowing, expected_sql, outside = NARROWED[case]
    wrapper = register(s)
    with violated("r"):  # broken somewhere before the narrowing
        s.model.check_requirements()
    wrapper.where(*narrowing(s))
    from morvik_duckdb.reasoners.rules.model_requirements import build_violation_sql

    name, condition, stored = wrapper.req_tuple
    checked = build_violation_sql(s.model, condition, stored)[0]
    assert len(rows(s.model, checked)) == len(rows(s.model, expected_sql))
    if rows(s.model, expected_sql):
        with violated("r"):
            s.model.check_requirements()
    else:
        passes(s.model)
    # a violation on a row the narrowing excludes is never reported
    s.model.con.execute("DELETE FROM \"order\"")
    s.model.con.execute(outside)
    assert rows(s.model, expected_sql) == []
    passes(s.model)


def test_the_narrowed_plain_check_finds_exactly_the_narrowed_rows(shop, rows):
    o = shop.order
    from morvik_duckdb.reasoners.rules.model_requirements import build_violation_sql

    wrapper = shop.model.require("r", o.amount > 30).where(o.qty >= 1)
    name, condition, stored = wrapper.req_tuple
    checked = build_violation_sql(shop.model, condition, stored)[0]
    assert checked == shop.model.constraints["r"]
    got = sorted((r["oid"],) for r in shop.model.con.execute(checked).df().to_dict("records"))
    assert got == rows(shop.model, 'SELECT oid FROM "order" WHERE NOT (amount > 30) AND qty >= 1')
    assert got == [(12,), (14,)]


# -- identities -------------------------------------------------------------------


def _brownfield(model, table, name, keys="k", extra=""):
    """A concept over a table created beforehand without a primary key on its identity."""
    model.con.execute("CREATE TABLE " + table + " (k INTEGER, v INTEGER" + extra + ")")
    return model.Concept(name, table_name=table, identify_by={keys: "Integer"})


def test_duplicate_identities_name_the_first_concept(model):
    _brownfield(model, "a_rows", "A")
    _brownfield(model, "b_rows", "B")
    model.con.execute("INSERT INTO b_rows VALUES (1, 1), (1, 2)")
    with duplicate("B"):
        model.check_requirements()
    model.con.execute("INSERT INTO a_rows VALUES (7, 1), (7, 2)")
    with duplicate("A"):
        model.check_requirements()


def test_a_key_enforced_on_other_columns_does_not_hide_duplicates(model):
    """Only a primary key on exactly the identity columns makes the grouping needless."""
    _brownfield(model, "c_rows", "C", extra=", id INTEGER PRIMARY KEY")
    model.con.execute("INSERT INTO c_rows VALUES (1, 1, 1), (1, 2, 2)")
    with duplicate("C"):
        model.check_requirements()


@pytest.mark.parametrize("declare", ["unsynced", "no identity"])
def test_concepts_without_a_physical_identity_are_skipped(model, declare):
    if declare == "unsynced":
        model.con.execute("CREATE TABLE ghost (k INTEGER)")
        model.Concept("Ghost", identify_by={"k": "Integer"}, sync=False)
        model.con.execute("INSERT INTO ghost VALUES (1), (1)")
    else:
        model.Concept("Plain")
        model.con.execute("INSERT INTO plain (id) VALUES (1), (2)")
    passes(model)


def test_duplicates_are_reported_before_requirements(model):
    concept = _brownfield(model, "d_rows", "D")
    model.Property("{Concept:D} has {Primitive:Integer:v}")
    model.require("never", concept.v > 100)
    model.con.execute("INSERT INTO d_rows VALUES (1, 1), (1, 2)")
    with duplicate("D"):
        model.check_requirements()


def test_primary_key_tables_are_not_grouped(shop):
    from morvik_duckdb.reasoners.rules.model_requirements import _identity_probes

    assert _identity_probes(shop.model) == []


# -- the message names how many rows break a requirement, and their identities -------------

# Each case: the requirement, hand SQL of the identities of the rows that break it (in the order
# the message shows them), and whether its violations are an aggregate's groups (counted only).
BROKEN_ROWS = {
    "a comparison": (
        lambda s, o, c: s.model.require("r", s.order.amount > 30),
        'SELECT oid FROM "order" WHERE NOT (amount > 30) ORDER BY oid', False),
    "a missing value": (
        lambda s, o, c: s.model.require("r", s.customer.name),
        "SELECT cid FROM customer WHERE name IS NULL ORDER BY cid", False),
    "a navigation, reaching nothing included": (
        lambda s, o, c: s.model.require("r", o.customer.tier > 1),
        'SELECT oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c WHERE c.cid = o.customer_id '
        "AND c.tier > 1) ORDER BY oid", False),
    "two references: a pair each, more than shown": (
        lambda s, o, c: (lambda a, b: s.model.require("r", (a.amount <= b.amount) | (a.oid == b.oid)))(
            s.order.ref(), s.order.ref()),
        'SELECT a.oid, b.oid FROM "order" a, "order" b WHERE NOT (a.amount <= b.amount OR a.oid = b.oid) '
        "ORDER BY ALL", False),
    "scoped by the model's where": (
        lambda s, o, c: s.model.where(s.order.amount > 50).require(s.order.qty > 0, name="r"),
        'SELECT oid FROM "order" WHERE amount > 50 AND NOT (qty > 0)', False),
    "a query condition": (
        lambda s, o, c: s.model.require("r", s.model.where(o.amount < 20).select(o.oid)),
        'SELECT oid FROM "order" WHERE amount < 20 ORDER BY oid', False),
    # An existence test without `.per` holds or fails entity by entity: the entities are shown.
    "an existence test over the model's where": (
        lambda s, o, c: s.model.where(c.tier == 2).require(
            agg.exists(o).where(o.customer == c, o.amount > 50), name="r"),
        'SELECT cid FROM customer c WHERE tier = 2 AND NOT EXISTS (SELECT 1 FROM "order" o '
        "WHERE o.customer_id = c.cid AND o.amount > 50) ORDER BY cid", False),
    "an existence test over every entity": (
        lambda s, o, c: s.model.where(c).require(agg.exists(o).where(o.customer == c, o.qty > 1), name="r"),
        'SELECT cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o '
        "WHERE o.customer_id = c.cid AND o.qty > 1) ORDER BY cid", False),
    "a non-existence test": (
        lambda s, o, c: s.model.where(c.tier >= 1).require(
            agg.not_exists(o).where(o.customer == c, o.qty == 0), name="r"),
        'SELECT cid FROM customer c WHERE tier >= 1 AND EXISTS (SELECT 1 FROM "order" o '
        "WHERE o.customer_id = c.cid AND o.qty = 0) ORDER BY cid", False),
    "an aggregate per joined customer": (
        lambda s, o, c: s.model.require("r", agg.sum(o.amount).per(c) <= 40).where(o.customer == c),
        'SELECT c.cid FROM "order" o JOIN customer c ON o.customer_id = c.cid GROUP BY c.cid '
        "HAVING NOT (sum(o.amount) <= 40)", True),
    "an aggregate of every order": (
        lambda s, o, c: s.model.require("r", agg.count(s.order) <= 2),
        'SELECT 1 FROM "order" HAVING NOT (count(*) <= 2)', True),
}


@pytest.mark.parametrize("case", sorted(BROKEN_ROWS))
def test_a_violation_names_its_broken_rows(shop, rows, case):
    register, expected_sql, groups = BROKEN_ROWS[case]
    register(shop, shop.order.ref(), shop.customer.ref())
    broken = [tuple(row) for row in rows(shop.model, expected_sql)]
    shown = ", ".join(repr(r[0]) if len(r) == 1 else repr(r) for r in broken[:5])
    more = " and " + str(len(broken) - 5) + " more" if len(broken) > 5 else ""
    details = " aggregate group(s)" if groups else " row(s): " + shown + more
    expected = "Requirement 'r' violated by " + str(len(broken)) + details
    for road in (shop.model.check_requirements, lambda: shop.model.select(shop.order.oid).to_df()):
        with pytest.raises(ValueError) as refused:
            road()
        assert str(refused.value) == expected
    # The model stays usable: mending the data lets the check pass.
    shop.model._requirements.clear()
    passes(shop.model)


def test_a_violation_by_entities_of_a_composite_identity_shows_each_as_a_tuple(model):
    leg = model.Concept("Leg", identify_by={"trip": "Integer", "seq": "Integer"})
    model.Property("{Concept:Leg} has {Primitive:Integer:km}")
    model.con.execute("INSERT INTO leg (trip, seq, km) VALUES (1, 1, 5), (1, 2, -3), (2, 1, NULL), (2, 2, -1)")
    model.require("positive", leg.km > 0)
    oracle = model.con.execute("SELECT trip, seq FROM leg WHERE NOT (km > 0) ORDER BY ALL").fetchall()
    assert oracle == [(1, 2), (2, 2)]
    with pytest.raises(ValueError, match=r"^Requirement 'positive' violated by 2 row\(s\): \(1, 2\), \(2, 2\)$"):
        model.check_requirements()


# -- requirements: order, errors, the constraint registry --------------------------------


def test_the_first_violated_requirement_is_named(shop):
    o = shop.order
    shop.model.require("holds", o.amount > 0)
    shop.model.require("first", o.amount > 30)
    shop.model.require("second", o.qty > 0)
    with violated("first"):
        shop.model.check_requirements()


def _unique_entry(model, name, sql):
    """A requirement registered with SQL only, as the standard uniqueness constraint does."""
    model._requirements.append((name, None, None))
    if sql is not None:
        model.constraints[name] = sql


def test_a_requirement_with_sql_only(shop):
    model = shop.model
    _unique_entry(model, "u", 'SELECT customer_id FROM "order" GROUP BY customer_id HAVING count(*) > 9;')
    passes(model)
    assert "u" in model.constraints
    model.constraints["u"] = 'SELECT customer_id FROM "order" GROUP BY customer_id HAVING count(*) > 1'
    with violated("u"):
        model.check_requirements()
    _unique_entry(model, "bare", None)
    model.constraints.pop("u")
    with pytest.raises(ValueError, match="'u' has neither a condition nor a registered violation query"):
        model.check_requirements()


@pytest.mark.parametrize("order", ["violation first", "error first"])
def test_a_failing_statement_and_a_violation(shop, order):
    """The first of the two in registration order is what the caller sees."""
    o = shop.order
    entries = [
        lambda: shop.model.require("broken", o.amount > 30),
        lambda: _unique_entry(shop.model, "bad", "SELECT * FROM no_such_table"),
    ]
    if order == "error first":
        entries.reverse()
    for add in entries:
        add()
    if order == "violation first":
        with violated("broken"):
            shop.model.check_requirements()
    else:
        with pytest.raises(Exception, match="no_such_table"):
            shop.model.check_requirements()


@pytest.mark.parametrize("order", ["violation first", "refusal first"])
def test_an_unjoined_aggregate_and_a_violation(shop, order):
    o, c = shop.order.ref(), shop.customer.ref()
    entries = [
        lambda: shop.model.require("broken", shop.order.amount > 30),
        lambda: shop.model.require("unjoined", agg.sum(o.amount).per(c) <= 10).where(o.qty > 0),
    ]
    if order == "refusal first":
        entries.reverse()
    for add in entries:
        add()
    if order == "violation first":
        with violated("broken"):
            shop.model.check_requirements()
    else:
        with pytest.raises(ValueError, match="^Requirement condition references multiple concepts"):
            shop.model.check_requirements()


def test_the_registry_and_the_schema_are_left_as_they_were(shop):
    """A check neither drops nor re-adds registry entries, so it does not send the next query
    into a full catalog resynchronisation (which would also empty the plan cache)."""
    model, o = shop.model, shop.order
    model.require("fine", o.amount > 0)
    model.require("broken", o.amount > 30)
    from morvik_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    sync_catalog_to_cpp(model)
    before = dict(model.constraints)
    assert model._schema_dirty is False
    with violated("broken"):
        model.check_requirements()
    assert dict(model.constraints) == before and model._schema_dirty is False


def test_a_requirement_whose_cached_sql_is_gone_still_runs(shop):
    model = shop.model
    model.require("broken", shop.order.amount > 30)
    del model.constraints["broken"]
    with violated("broken"):
        model.check_requirements()
    assert "broken" not in model.constraints


def test_repeated_checks_see_changed_conditions_and_data(shop):
    """What one check built is reused by the next only while nothing it rests on changed."""
    o = shop.order
    condition = o.amount > 0
    model = shop.model
    model.require("r", condition)
    passes(model)
    passes(model)
    condition.right = 30  # the caller's node, changed in place
    with violated("r"):
        model.check_requirements()
    condition.right = 0
    passes(model)
    model.con.execute('INSERT INTO "order" (oid, amount, qty) VALUES (30, -1, 1)')
    with violated("r"):
        model.check_requirements()


def test_implications_are_checked_again_after_a_change(shop):
    from morvik_duckdb.dsl.expression import Expression

    o = shop.order
    inner = o.qty > 0
    shop.model.require("r", Expression(o.amount > 50, "implies", inner))
    with violated("r"):  # order 11: amount 60, qty 0
        shop.model.check_requirements()
    inner.op = ">="
    passes(shop.model)
    passes(shop.model)
    inner.right = 1
    with violated("r"):
        shop.model.check_requirements()


# -- an empty table never hides a violation ----------------------------------------------

# Each case: the requirement, and the table emptied, after which hand SQL finds it broken.
BROKEN_OVER_AN_EMPTY_TABLE = {
    # The customer an order reaches is quantified under the negation: an order that reaches none
    # breaks it. The violation query listed the customer concept as a filter of its own, a test
    # that its table is not empty.
    "a navigated comparison, no customers": (
        lambda s, o, c: s.model.require("r", o.customer.tier >= 1),
        "customer",
        'SELECT oid FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM customer c WHERE c.cid = o.customer_id '
        "AND c.tier >= 1)",
    ),
    # A customer without orders has no sum, which the negation of the equality counts as breaking
    # it. Written twice by that negation, the sum ranged over the query's rows: a cross join with
    # the orders, empty when they are.
    "a scoped sum against a value, no orders": (
        lambda s, o, c: s.model.where(c.tier >= 1).require(
            agg.sum(o.amount).per(c).where(o.customer == c) == c.tier, name="r"),
        '"order"',
        'SELECT cid FROM customer c WHERE c.tier >= 1 AND (SELECT sum(amount) FROM "order" o '
        "WHERE o.customer_id = c.cid) IS NULL",
    ),
    # Compared with a constant, selected beside the count the constant was a group key: no group,
    # and no row, over an empty table.
    "a count of orders equal to a constant, no orders": (
        lambda s, o, c: s.model.require("r", agg.count(o) == 1),
        '"order"',
        'SELECT 1 FROM "order" HAVING count(*) <> 1',
    ),
    "a scoped count against a value, no orders": (
        lambda s, o, c: s.model.where(c.tier >= 1).require(
            agg.count(o).per(c).where(o.customer == c) == c.tier, name="r"),
        '"order"',
        "SELECT cid FROM customer c WHERE c.tier >= 1 AND c.tier <> 0",
    ),
}


@pytest.mark.parametrize("case", sorted(BROKEN_OVER_AN_EMPTY_TABLE))
@pytest.mark.parametrize("road", ["check", "query"])
def test_an_empty_table_does_not_hide_a_violation(shop, rows, case, road):
    register, emptied, broken_sql = BROKEN_OVER_AN_EMPTY_TABLE[case]
    o, c = shop.order.ref(), shop.customer.ref()
    register(shop, o, c)
    shop.model.con.execute("DELETE FROM " + emptied)
    assert rows(shop.model, broken_sql)
    with violated("r"):
        if road == "check":
            shop.model.check_requirements()
        else:
            shop.model.select(agg.count(shop.order).alias("n")).to_df()


# -- an aggregate per the entity a navigation reaches, against a value of that entity ---------

# Rows written to the shop's customers and orders, and whether `sum(o.amount).per(o.customer) ==
# o.customer.tier * 10` holds over the orders of qty >= 1 (orders 10, 12, 13, 14 of the shop). The
# customer is quantified under the negation: an order that reaches none breaks it, as does one
# whose customer has no tier. The check's SQL was refused by the compiler.
PER_NAVIGATION = {
    "as loaded": ([], False),  # order 14 reaches no customer
    "every order reaches a customer whose sum matches": (
        ['DELETE FROM "order" WHERE oid = 14', "UPDATE customer SET tier = 6 WHERE cid = 1",
         "UPDATE customer SET tier = 5 WHERE cid = 2"], True),
    "a sum that does not match": (
        ['DELETE FROM "order" WHERE oid = 14', "UPDATE customer SET tier = 6 WHERE cid = 1"], False),
    "a customer without a tier": (
        ['DELETE FROM "order" WHERE oid = 14', "UPDATE customer SET tier = NULL WHERE cid = 1",
         "UPDATE customer SET tier = 5 WHERE cid = 2"], False),
    "a customer that is not there": (
        ['UPDATE "order" SET customer_id = 9 WHERE oid = 14', "UPDATE customer SET tier = 6 WHERE cid = 1",
         "UPDATE customer SET tier = 5 WHERE cid = 2"], False),
    "the order outside the scope": (
        ['UPDATE "order" SET qty = 0 WHERE oid = 14', "UPDATE customer SET tier = 6 WHERE cid = 1",
         "UPDATE customer SET tier = 5 WHERE cid = 2"], True),
}
PER_NAVIGATION_BROKEN = (
    'SELECT oid FROM "order" o WHERE qty >= 1 AND NOT EXISTS (SELECT 1 FROM customer c WHERE c.cid = o.customer_id '
    'AND c.tier * 10 = (SELECT sum(amount) FROM "order" o2 WHERE o2.qty >= 1 AND o2.customer_id = o.customer_id))'
)


@pytest.mark.parametrize("case", sorted(PER_NAVIGATION))
@pytest.mark.parametrize("form", ["scoped", "narrowed"])
def test_an_aggregate_per_a_navigation_against_its_value(shop, rows, case, form):
    writes, holds = PER_NAVIGATION[case]
    for text in writes:
        shop.model.con.execute(text)
    assert bool(rows(shop.model, PER_NAVIGATION_BROKEN)) is not holds
    o = shop.order.ref()
    condition = agg.sum(o.amount).per(o.customer) == o.customer.tier * 10
    if form == "scoped":
        shop.model.where(o.qty >= 1).require(condition, name="r")
    else:
        shop.model.require("r", condition).where(o.qty >= 1)
    if holds:
        passes(shop.model)
    else:
        with violated("r"):
            shop.model.check_requirements()


# -- settling and bypassing --------------------------------------------------------


def test_rules_settle_before_the_checks(shop):
    """A settle that writes a violating row is seen by the check that follows it."""
    model = shop.model
    model.require("r", shop.order.amount > 0)
    calls = []

    def settle():
        calls.append(1)
        if len(calls) == 1:
            model.con.execute('INSERT INTO "order" (oid, amount, qty) VALUES (40, -5, 1)')

    model.flush_and_evaluate = settle
    with violated("r"):
        model.check_requirements()
    assert calls


def test_bypassed_checks_still_settle(shop):
    model = shop.model
    model.require("r", shop.order.amount > 30)
    calls = []
    model.flush_and_evaluate = lambda: calls.append(1)
    model._bypass_requirements = True
    passes(model)
    assert calls == [1]


def test_a_model_without_requirements_only_settles(model):
    calls = []
    model.flush_and_evaluate = lambda: calls.append(1)
    passes(model)
    assert calls == [1]


# -- end to end ------------------------------------------------------------------


def test_a_query_refuses_to_run_over_a_violation(shop):
    o = shop.order
    query = lambda: shop.model.where(o.amount > 50).select(o.oid)  # noqa: E731
    assert sorted(query().to_df()["oid"]) == [10, 11]
    shop.customer.require(shop.customer.name)
    with violated("Customer_requirement"):
        query().to_df()
    shop.model.con.execute("UPDATE customer SET name = 'cy' WHERE cid = 3")
    assert sorted(query().to_df()["oid"]) == [10, 11]
    assert query().to_sql()  # SQL text is compiled without checking
    shop.model.con.execute("UPDATE customer SET name = NULL WHERE cid = 3")
    assert query().to_sql()


def test_checks_keep_the_plan_cache(shop):
    o = shop.order
    shop.model.require("fine", o.amount > 0)
    query = lambda: shop.model.where(o.amount > 50).select(o.oid)  # noqa: E731
    query().to_df()
    entries = len(shop.model._plan_cache)
    query().to_df()
    assert len(shop.model._plan_cache) == entries and shop.model._schema_dirty is False


# -- the duplicate-identity text ------------------------------------------------------


@pytest.mark.parametrize("includes_type, expected_where", [
    (True, " WHERE NOT (c1:A) AND NOT (c2:A) AND NOT (c1:B) AND NOT (c2:B)"),
    (False, ""),
])
def test_identity_constraint_text(model, includes_type, expected_where):
    base = model.Concept("Base", identify_by={"code": "String", "n": "Integer"},
                         identity_includes_type=includes_type)
    a = model.Concept("A", extends=[base])
    model.Concept("B", extends=[base])
    model.Concept("AA", extends=[a])
    text = model._build_identity_constraint_gql(base)
    assert text == ('SELECT "code", "n" FROM "base" c1' + expected_where
                    + ' GROUP BY "code", "n" HAVING COUNT(*) > 1')


def test_identity_constraint_text_without_identity(model):
    plain = model.Concept("Plain")
    assert model._build_identity_constraint_gql(plain) == (
        'SELECT "id" FROM "plain" c1 GROUP BY "id" HAVING COUNT(*) > 1')


def test_a_temporary_table_shadowing_a_keyed_table_is_checked(model):
    """The concept's name reaches the temporary table, which enforces nothing."""
    model.con.execute("CREATE TABLE e_rows (k INTEGER PRIMARY KEY, v INTEGER)")
    model.Concept("E", table_name="e_rows", identify_by={"k": "Integer"})
    passes(model)
    model.con.execute("CREATE TEMPORARY TABLE e_rows (k INTEGER, v INTEGER)")
    model.con.execute("INSERT INTO e_rows VALUES (1, 1), (1, 2)")
    with duplicate("E"):
        model.check_requirements()


# -- a requirement changed in place after a passed check is checked again ------------------

# Each case registers a requirement that holds on the shop's rows and returns the change that makes
# it fail; every change is one the language allows after registration.


def _literal_assigned(s):
    condition = s.order.amount > 0
    s.model.require("r", condition)
    return lambda: setattr(condition, "right", 30)


def _operator_assigned(s):
    condition = s.order.qty >= 0
    s.model.require("r", condition)
    return lambda: setattr(condition, "op", ">")


def _isin_list_changed(s):
    values = [60, 10, 40, 5]
    s.model.require("r", s.order.amount.isin(values))
    return lambda: values.remove(5)


def _isin_set_changed(s):
    values = {60, 10, 40, 5}
    s.model.require("r", s.order.amount.isin(values))
    return lambda: values.discard(5)


def _aggregate_where(s):
    count = agg.count(s.order)
    s.model.require("r", count >= 5)
    return lambda: count.where(s.order.amount > 50)


def _aggregate_per(s):
    highest = agg.max(s.order.amount)
    s.model.require("r", highest >= 60)
    return lambda: highest.per(s.order.customer)


def _existence_where(s):
    c, o = s.customer.ref(), s.order.ref()
    found = agg.exists(o).where(o.customer == c)
    s.model.where(c, c.tier == 1).require(found, name="r")
    return lambda: found.where(o.amount > 100)


def _requirement_where(s):
    wrapper = s.model.require("r", agg.count(s.order) >= 5)
    return lambda: wrapper.where(s.order.amount > 50)


def _query_condition_filter(s):
    query = s.model.where(s.order.qty < 0).select(s.order.oid)
    s.model.require("r", query)
    return lambda: query.filters.__setitem__(0, s.order.qty < 1)


CHANGED_IN_PLACE = {
    "a literal assigned": _literal_assigned,
    "an operator assigned": _operator_assigned,
    "an isin list changed": _isin_list_changed,
    "an isin set changed": _isin_set_changed,
    "an aggregate's where": _aggregate_where,
    "an aggregate's per": _aggregate_per,
    "an existence test's where": _existence_where,
    "the requirement's where": _requirement_where,
    "a query condition's filter": _query_condition_filter,
}


@pytest.mark.parametrize("case", sorted(CHANGED_IN_PLACE))
def test_a_requirement_changed_in_place_is_checked_again(shop, case, monkeypatch):
    """Through queries, whose passed check stands while nothing changed."""
    from morvik_duckdb.reasoners.rules import model_requirements

    probes = []
    real = model_requirements._run_checks
    monkeypatch.setattr(model_requirements, "_run_checks", lambda m, *a: (probes.append(1), real(m, *a))[1])
    model, o = shop.model, shop.order
    change = CHANGED_IN_PLACE[case](shop)
    run = lambda: model.where(o.amount > 0).select(o.oid).to_df()  # noqa: E731
    for _ in range(3):
        run()
    before = len(probes)
    run()
    assert len(probes) == before, "the passed check did not stand"
    change()
    with violated("r"):
        run()


def test_the_checked_state_reads_the_identity_columns_of_every_concept(model):
    """The state a passed check stands on names the columns the identity probes group by, inherited
    identities included."""
    from morvik_duckdb.reasoners.rules import model_requirements as mr

    a = model.Concept("A", identify_by={"x": "Integer", "y": "String"})
    b = model.Concept("B", identify_by={"z": "Integer"})
    one = model.Concept("One", extends=[a])
    both = model.Concept("Both", extends=[b, a])
    plain = model.Concept("Plain")
    classes = mr._classes()
    for concept in (a, b, one, both, plain):
        assert mr._identity_names(concept, classes) == tuple(mr._identity_keys(concept)), concept._concept_name
    assert mr._identity_names(both, classes) == ("z", "x", "y")
