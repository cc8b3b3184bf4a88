"""A multi-reference aggregate split run by `to_df()` reads its rows with one statement.

Two aggregates over private subjects that nothing ties together (a customer's orders and its
tags) cannot share one block, so the query is split per subject; joined on the key columns the
sub-queries' texts still make one statement, the one `to_sql()` returns, and `to_df()` runs that
rather than one statement per subject merged in pandas. Checked against hand SQL on tables with
and without keys, NULL amounts included.
"""

import pytest

from morvik_duckdb.std.aggregates import count, max, sum


def _amount_and_tags(s):
    c, o, t = s.Customer.ref(), s.Order.ref(), s.Tag.ref()
    return s.model.where(o.customer == c, c.tag(t)).select(
        c.name.alias("n"), sum(o.amount).per(c).alias("amt"), count(t).per(c).alias("tags")
    )


def _largest_and_lines_with_a_scalar(s):
    c, o, l = s.Customer.ref(), s.Order.ref(), s.Line.ref()
    return s.model.where(o.customer == c, l.order.customer == c).select(
        c.name.alias("n"), max(o.amount).per(c).alias("top"), count(l).per(c).alias("lines"),
        count(s.Tag.ref()).alias("all_tags"),
    )


CASES = {
    "two_subjects": (
        _amount_and_tags,
        """SELECT c.name, (SELECT sum(amount) FROM orders o WHERE o.customer_id = c.cid),
                  (SELECT count(*) FROM customer_tag ct WHERE ct.cid = c.cid)
           FROM customer c
           WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.cid)
             AND EXISTS (SELECT 1 FROM customer_tag ct WHERE ct.cid = c.cid)""",
    ),
    "two_subjects_and_a_scalar": (
        _largest_and_lines_with_a_scalar,
        """SELECT c.name, (SELECT max(amount) FROM orders o WHERE o.customer_id = c.cid),
                  (SELECT count(*) FROM line l JOIN orders o ON o.oid = l.order_id WHERE o.customer_id = c.cid),
                  (SELECT count(*) FROM tag)
           FROM customer c
           WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.cid)
             AND EXISTS (SELECT 1 FROM line l JOIN orders o ON o.oid = l.order_id WHERE o.customer_id = c.cid)""",
    ),
}


def _sorted_rows(frame):
    rows = [tuple(None if v is None or v != v else v for v in row)
            for row in frame.astype(object).itertuples(index=False, name=None)]
    return sorted(rows, key=repr)


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_split_runs_as_the_one_statement_of_to_sql(shop, monkeypatch, case):
    build, oracle = CASES[case]
    statements = []
    run_read = shop.model.con.run_read

    def recording(statement, params=None):
        statements.append(statement)
        return run_read(statement, params)

    monkeypatch.setattr(shop.model.con, "run_read", recording)
    frame = build(shop).to_df()
    assert _sorted_rows(frame) == sorted(shop.sql(oracle), key=repr)
    # Before it the model's identity checks may run; the query itself is one statement.
    checks = ("duckdb_constraints()", "duckdb_tables()", " vesk_probe ")
    queries = [s for s in statements if not any(mark in s for mark in checks)]
    assert queries == [build(shop).to_sql()], statements
