"""The TPC-H queries written in the DSL, checked row for row against plain SQL, and an
IN (subquery) over the same tables.

The model adopts the tables that `load_tpch` creates (sf 0.01), once with their
primary keys and once without any key constraint, as Parquet or CSV files give
them: there the model's declared identities, which it checks itself, are what
makes a navigation reach one row. The adoption checks run on any engine build;
the query checks run once the engine provides `vesk_compile_ast` and are skipped
until then.
"""

import datetime
import decimal
import difflib
import math
import re
import warnings

import duckdb
import pandas as pd
import pytest

from fixtures.tpch_data import SCHEMA, load_tpch
from fixtures.tpch_sql import small_scale_query

from .tpch_model import TPCH_DSL_QUERIES, TPCH_DSL_VARIANTS, add_primary_keys, tpch_model

SF = 0.01

# The queries whose SQL orders every row it returns; the others compare as sets.
ORDERED = {1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16, 18, 20, 21, 22}

# The builders' keyword arguments for the substitution parameters of `small_scale_query`.
SMALL_SCALE_ARGUMENTS = {18: {"quantity": 270}, 20: {"nation": "FRANCE"}}

# Every DSL form of a query: test id -> (TPC-H query number, builder).
DSL_FORMS = {
    **{f"q{number}": (number, build) for number, build in TPCH_DSL_QUERIES.items()},
    **TPCH_DSL_VARIANTS,
}

# Forms that fail today for a known gap, with the gap; strict, so a fix shows up as XPASS.
KNOWN_GAPS = {}


def _form_params():
    return [
        pytest.param(form, marks=pytest.mark.xfail(strict=True, reason=KNOWN_GAPS[form]))
        if form in KNOWN_GAPS else form
        for form in sorted(DSL_FORMS)
    ]


def _adopted_tpch(keyed):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    counts = load_tpch(con, sf=SF)
    if keyed:
        add_primary_keys(con)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = tpch_model(con)
    t.raw = con
    t.counts = counts
    t.declaration_warnings = [str(w.message) for w in caught]
    return t


@pytest.fixture(scope="module")
def tpch():
    t = _adopted_tpch(keyed=True)
    yield t
    _close(t)


@pytest.fixture(scope="module", params=["keyed", "keyless"])
def tpch_tables(request, tpch):
    """The model over the tables with their primary keys, then over the same rows without any key."""
    if request.param == "keyed":
        yield tpch
        return
    t = _adopted_tpch(keyed=False)
    yield t
    _close(t)


def _close(t):
    """Close the model, then end the adopted connection's use of the engine and close it (the
    engine's own connections would keep the database alive)."""
    t.model.close()
    t.raw.execute("SELECT vesk_release()").fetchall()
    t.raw.close()


def _query_and_oracle(t, number, build):
    """The DSL query and the rows of its SQL, with the substitution parameters of this scale."""
    return build(t, **SMALL_SCALE_ARGUMENTS.get(number, {})), t.raw.execute(small_scale_query(number)).df()


# -- comparison helpers -------------------------------------------------------


_ISO_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")


def _normal(value):
    """One cell in a form that compares equal across DECIMAL, DOUBLE and integer renderings."""
    if value is None:
        return None
    if isinstance(value, float):
        if math.isnan(value):
            return None
        return round(value, 4)
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):  # numpy scalars
        return _normal(value.item())
    if isinstance(value, pd.Timestamp):
        return value.date()
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, str) and _ISO_DATE.fullmatch(value):
        # Rows fetched as JSON (queries with an ordering or top-K filter) carry dates as ISO text.
        return datetime.date.fromisoformat(value)
    if isinstance(value, decimal.Decimal):
        return round(float(value), 4)
    if isinstance(value, int) and not isinstance(value, bool):
        return float(value)
    return value


def _rows(df, columns):
    return [tuple(_normal(v) for v in row) for row in df[columns].itertuples(index=False, name=None)]


def _sort_key(row):
    return tuple((v is None, str(type(v)), v if v is not None else 0) for v in row)


def assert_same_rows(actual, expected, ordered, label):
    """`actual` holds `expected`'s columns and rows (in order when `ordered`); else a diff of the rows."""
    columns = list(expected.columns)
    missing = [c for c in columns if c not in actual.columns]
    assert not missing, f"{label}: columns {missing} missing; got {list(actual.columns)}"
    got, want = _rows(actual, columns), _rows(expected, columns)
    if not ordered:
        got, want = sorted(got, key=_sort_key), sorted(want, key=_sort_key)
    if got != want:
        diff = "\n".join(difflib.unified_diff(
            [repr(r) for r in want], [repr(r) for r in got], "SQL oracle", "DSL query", lineterm=""))
        pytest.fail(f"{label}: {len(got)} rows from the DSL, {len(want)} from SQL; columns {columns}\n{diff}")


# -- adoption of the existing tables -------------------------------------------


def test_the_model_adopts_the_tables_without_creating_or_changing_any(tpch):
    tables = {r[0] for r in tpch.raw.execute(
        "SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall()}
    assert tables == set(SCHEMA)
    for table, columns in SCHEMA.items():
        described = [(r[1], r[2], r[3]) for r in tpch.raw.execute(f'PRAGMA table_info("{table}")').fetchall()]
        assert [(name, sql_type) for name, sql_type, _ in described] == columns, table
        (n,) = tpch.raw.execute(f'SELECT count(*) FROM "{table}"').fetchone()
        assert n == tpch.counts[table], table


def test_identity_types_agree_with_the_real_key_columns(tpch):
    assert [w for w in tpch.declaration_warnings if "identify_by" in w] == []


def test_every_foreign_key_of_the_model_is_accepted_against_the_data(tpch):
    tpch.model.con.execute("SELECT 1")  # a statement through the model flushes queued registrations
    assert tpch.model._fk_registration_failures in (None, [])


@pytest.mark.parametrize(
    "concept, member, column",
    [
        ("Order", "customer", "o_custkey"),
        ("LineItem", "order", "l_orderkey"),
        ("LineItem", "supplier", "l_suppkey"),
        ("Customer", "nation", "c_nationkey"),
        ("Supplier", "nation", "s_nationkey"),
        ("Nation", "region", "n_regionkey"),
        ("LineItem", "extendedprice", "l_extendedprice"),
        ("Region", "name", "r_name"),
    ],
)
def test_members_map_onto_the_existing_columns(tpch, concept, member, column):
    prop = getattr(tpch, concept).properties[member]
    assert prop.column_name == column


# -- the queries ----------------------------------------------------------------


@pytest.mark.parametrize("form", _form_params())
def test_dsl_query_matches_the_sql_oracle(tpch_tables, form):
    number, build = DSL_FORMS[form]
    query, expected = _query_and_oracle(tpch_tables, number, build)
    assert len(expected) > 0, f"Q{number}: the oracle returns no rows at sf {SF}; the check would prove nothing"
    assert_same_rows(query.to_df(), expected, number in ORDERED, form)


@pytest.mark.parametrize("form", sorted(DSL_FORMS))
def test_to_sql_text_runs_on_the_raw_connection_with_the_same_rows(tpch_tables, form):
    number, build = DSL_FORMS[form]
    query, expected = _query_and_oracle(tpch_tables, number, build)
    sql = query.to_sql()
    assert not sql.rstrip().endswith(";")
    actual = tpch_tables.raw.execute(sql).df()
    assert_same_rows(actual, expected, number in ORDERED, f"Q{number} via to_sql")


def test_a_second_run_answers_the_same_from_the_plan_cache(tpch):
    first = TPCH_DSL_QUERIES[5](tpch).to_df()
    second = TPCH_DSL_QUERIES[5](tpch).to_df()
    assert_same_rows(second, first, True, "Q5 twice")


@pytest.mark.parametrize(
    "start, end, low, high, max_qty",
    [
        (datetime.date(1994, 1, 1), datetime.date(1995, 1, 1), 0.05, 0.07, 24),
        (datetime.date(1996, 1, 1), datetime.date(1997, 1, 1), 0.02, 0.04, 25),
        (datetime.date(1993, 6, 1), datetime.date(1993, 7, 1), 0.00, 0.10, 50),
    ],
)
def test_q6_with_parameters_matches_sql_with_the_same_values(tpch, start, end, low, high, max_qty):
    from morvik_duckdb import Parameter
    from morvik_duckdb.std.aggregates import sum

    line = tpch.LineItem.ref()
    query = tpch.model.where(
        line.shipdate >= Parameter("start"),
        line.shipdate < Parameter("end"),
        line.discount >= Parameter("low"),
        line.discount <= Parameter("high"),
        line.quantity < Parameter("max_qty"),
    ).select(sum(line.extendedprice * line.discount).alias("revenue"))
    params = {"start": start, "end": end, "low": low, "high": high, "max_qty": max_qty}
    actual = query.to_df(params)
    expected = tpch.raw.execute(
        "SELECT sum(l_extendedprice * l_discount) AS revenue FROM lineitem "
        "WHERE l_shipdate >= $start AND l_shipdate < $end AND l_discount BETWEEN $low AND $high "
        "AND l_quantity < $max_qty",
        params,
    ).df()
    assert_same_rows(actual, expected, True, f"Q6 with {params}")


@pytest.mark.parametrize("combine, keyword", [("union", "IN"), ("concat", "JOIN")])
def test_a_key_compared_with_a_one_member_set_operation_column(tpch, combine, keyword):
    """`c.key == union(q)[0]` reads q as a set, as `IN (subquery)` does; `concat(q)` keeps every row,
    as a join with the subquery does (customers of the BUILDING segment with an order in 1995)."""
    import morvik_duckdb

    order = tpch.Order.ref()
    placed = tpch.model.where(
        order.orderdate >= datetime.date(1995, 1, 1), order.orderdate < datetime.date(1996, 1, 1)
    ).select(order.customer)
    ordered = getattr(morvik_duckdb, combine)(placed)
    cust = tpch.Customer.ref()
    query = tpch.model.where(cust.mktsegment == "BUILDING", cust.c_custkey == ordered[0]).select(
        cust.c_custkey.alias("c_custkey"), cust.name.alias("c_name")
    )
    inner = "SELECT o_custkey FROM orders WHERE o_orderdate >= DATE '1995-01-01' AND o_orderdate < DATE '1996-01-01'"
    if keyword == "IN":
        oracle = "SELECT c_custkey, c_name FROM customer WHERE c_mktsegment = 'BUILDING' AND c_custkey IN (" + inner + ")"
    else:
        oracle = ("SELECT c_custkey, c_name FROM customer JOIN (" + inner + ") AS o ON o.o_custkey = c_custkey "
                  "WHERE c_mktsegment = 'BUILDING'")
    expected = tpch.raw.execute(oracle).df()
    assert len(expected) > 0
    assert_same_rows(query.to_df(), expected, False, combine)
    assert_same_rows(tpch.raw.execute(query.to_sql()).df(), expected, False, combine + " via to_sql")
