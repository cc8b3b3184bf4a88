"""A navigation report built anew on every call, against the same question asked in SQL.

Applications build their queries on each request: every build after the first finds the first
build's plan by the query's structure, and must answer exactly what the first build answered and
what DuckDB answers to the hand-written SQL, whatever ran on the connection between (a statement
of the user's own included). One report of five hops and three aggregates over TPC-H tables with
NULLs in the filtered column, the grouped names, a foreign key and a summed value, on tables with
and without key constraints, at 1 and 4 threads; beside it, reports that differ from it in one
literal, one column, one alias or one filter, each of which must get its own plan.
"""

import datetime
import math

import duckdb
import pytest

from fixtures.tpch_data import load_tpch
from morvik_duckdb.std.aggregates import count, order_by, sum
from tests.library.engine_release import release_and_close

from .tpch_model import add_primary_keys, tpch_model

# NULLs where a wrong join, filter or grouping would show: a customer without a nation (its orders
# drop out of the inner navigation), a nation and a region without a name (a NULL group), an order
# without a date (filtered out), line items without a discount (a NULL revenue term, skipped by sum).
_NULLS = (
    "UPDATE customer SET c_nationkey = NULL WHERE c_custkey % 7 = 0",
    "UPDATE nation SET n_name = NULL WHERE n_nationkey IN (3, 17)",
    "UPDATE region SET r_name = NULL WHERE r_regionkey = 2",
    "UPDATE orders SET o_orderdate = NULL WHERE o_orderkey % 5 = 0",
    "UPDATE lineitem SET l_discount = NULL WHERE l_linenumber = 2",
)

_SINCE = datetime.date(1995, 1, 1)


def _report(t, since=_SINCE, revenue_alias="revenue", supplier_column="name", extra_filter=False):
    line = t.LineItem.ref()
    region = line.order.customer.nation.region
    supplier_nation = line.supplier.nation
    keys = (region.name, getattr(supplier_nation, supplier_column))
    filters = [line.order.orderdate >= since, order_by(*keys)]
    if extra_filter:
        filters.append(line.quantity > 10)
    return t.model.where(*filters).select(
        region.name.alias("region"),
        getattr(supplier_nation, supplier_column).alias("supplier_nation"),
        sum(line.quantity).per(*keys).alias("qty"),
        sum(line.extendedprice * (1 - line.discount)).per(*keys).alias(revenue_alias),
        count(line).per(*keys).alias("lines"),
    )


def _report_sql(since=_SINCE, revenue_alias="revenue", supplier_column="n_name", extra_filter=False):
    return (
        "SELECT r.r_name AS region, sn." + supplier_column + " AS supplier_nation,"
        " sum(l.l_quantity) AS qty,"
        " sum(l.l_extendedprice * (1 - l.l_discount)) AS " + revenue_alias + ","
        " count(*) AS lines"
        " FROM lineitem l"
        " JOIN orders o ON l.l_orderkey = o.o_orderkey"
        " JOIN customer c ON o.o_custkey = c.c_custkey"
        " JOIN nation cn ON c.c_nationkey = cn.n_nationkey"
        " JOIN region r ON cn.n_regionkey = r.r_regionkey"
        " JOIN supplier s ON l.l_suppkey = s.s_suppkey"
        " JOIN nation sn ON s.s_nationkey = sn.n_nationkey"
        " WHERE o.o_orderdate >= DATE '" + since.isoformat() + "'"
        + (" AND l.l_quantity > 10" if extra_filter else "")
        + " GROUP BY r.r_name, sn." + supplier_column
    )


# name -> (the report's arguments, the SQL's): the report and its variants of one difference each.
VARIANTS = {
    "report": ({}, {}),
    "other_literal": ({"since": datetime.date(1996, 6, 1)}, {"since": datetime.date(1996, 6, 1)}),
    "other_column": ({"supplier_column": "n_nationkey"}, {"supplier_column": "n_nationkey"}),
    "other_alias": ({"revenue_alias": "takings"}, {"revenue_alias": "takings"}),
    "one_more_filter": ({"extra_filter": True}, {"extra_filter": True}),
}


def _rows(df):
    def cell(value):
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return None
        value = value.item() if hasattr(value, "item") else value
        return round(float(value), 6) if isinstance(value, float) or hasattr(value, "as_tuple") else value

    return sorted((tuple(cell(v) for v in row) for row in df.itertuples(index=False)), key=repr)


@pytest.fixture(params=[(True, 1), (True, 4), (False, 1), (False, 4)],
                ids=["keyed-1-thread", "keyed-4-threads", "keyless-1-thread", "keyless-4-threads"])
def tpch(request):
    keyed, threads = request.param
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    load_tpch(con, sf=0.002)
    for statement in _NULLS:
        con.execute(statement)
    if keyed:
        add_primary_keys(con)
    con.execute("SET threads = " + str(threads))
    t = tpch_model(con, name="built_anew")
    yield t, con
    t.model.close()
    release_and_close(con)


def test_each_build_answers_as_the_first_and_as_hand_sql(tpch):
    t, con = tpch
    expected = {name: _rows(con.execute(_report_sql(**sql)).df()) for name, (_, sql) in VARIANTS.items()}
    columns = {name: [d[0] for d in con.execute(_report_sql(**sql)).description]
               for name, (_, sql) in VARIANTS.items()}
    # Each asks its own question: another plan's answer would show in the rows or the columns.
    assert len({repr((columns[name], rows)) for name, rows in expected.items()}) == len(VARIANTS)
    first = {}
    for turn in range(3):
        for name, (args, sql) in VARIANTS.items():
            if turn == 1:
                # A statement of the user's own between two builds: the next build answers the same.
                con.execute(_report_sql(**sql)).fetchall()
            got = _report(t, **args).to_df()
            assert list(got.columns) == columns[name], name
            first.setdefault(name, _rows(got))
            assert _rows(got) == first[name] == expected[name], (name, turn)
    # The NULL rows are in play: a region without a name is one of the report's groups.
    assert any(row[0] is None for row in expected["report"])


def test_a_write_between_builds_is_read_by_the_next_build(tpch):
    t, con = tpch
    before = _rows(_report(t).to_df())
    con.execute("UPDATE lineitem SET l_quantity = l_quantity + 1 WHERE l_linenumber = 1")
    after = _rows(_report(t).to_df())
    assert after != before
    assert after == _rows(con.execute(_report_sql()).df())


def test_a_refused_part_fails_its_own_call_on_a_known_shape(tpch):
    """With the report's plan cached, a build whose parts come from another model is refused at
    the `select` that puts them in, and the model still answers the report."""
    t, con = tpch
    _report(t).to_df()
    other = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    load_tpch(other, sf=0.001)
    u = tpch_model(other, name="other")
    try:
        line = t.LineItem.ref()
        query = t.model.where(line.order.orderdate >= _SINCE)
        with pytest.raises(ValueError, match=r"^select\(\.\.\.\) combines concepts of two models"):
            query.select(line.supplier.nation.name, count(u.LineItem.ref()).alias("lines"))
        assert _rows(_report(t).to_df()) == _rows(con.execute(_report_sql()).df())
    finally:
        u.model.close()
        release_and_close(other)


def test_builds_from_four_threads_at_once_each_answer_their_own_question(tpch):
    """Four threads build the report and its variants anew at once on the one model: each build
    gets its own question's plan, whichever thread stored it."""
    import threading

    t, con = tpch
    expected = {name: _rows(con.execute(_report_sql(**sql)).df()) for name, (_, sql) in VARIANTS.items()}
    names = list(VARIANTS)
    wrong, failed = [], []
    start = threading.Barrier(4)

    def run(offset):
        try:
            start.wait()
            for turn in range(8):
                name = names[(offset + turn) % len(names)]
                got = _rows(_report(t, **VARIANTS[name][0]).to_df())
                if got != expected[name]:
                    wrong.append((offset, turn, name))
        except Exception as exc:  # reported below, with the thread's turn
            failed.append((offset, repr(exc)))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failed == [] and wrong == []
