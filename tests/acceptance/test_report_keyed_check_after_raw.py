"""The five-hop report over six keyed TPC-H tables after statements of the user's own on its
connection: its keyed check rides in the report's own statement, which reads its rows once; raw DDL
that takes the key away from any of the six tables (the last of them included) leaves the next
report refused, the user's open transaction still usable; undone, it answers as hand SQL again."""

import duckdb
import pytest

from fixtures.tpch_data import load_tpch
from morvik_duckdb.query import query as query_module
from morvik_duckdb.reasoners.rules import model_requirements as requirements
from tests.library.engine_release import release_and_close
from tests.library.query_log import rows_and_statements

from .test_report_built_anew import _NULLS, _report, _report_sql, _rows
from .tpch_model import add_primary_keys, tpch_model

# A supplier that line items reference, again under its key: the report's supplier navigation would
# count those line items twice.
_DUPLICATE = "INSERT INTO {table} SELECT * FROM {source} WHERE s_suppkey = 1"

# name -> (raw statements that take supplier's key away and duplicate its identity, those undoing them).
KEY_TAKING_DDL = {
    "made again without its key": (
        ["CREATE TABLE bare AS SELECT * FROM supplier", "DROP TABLE supplier", "ALTER TABLE bare RENAME TO supplier",
         _DUPLICATE.format(table="supplier", source="supplier")],
        ["DELETE FROM supplier WHERE s_suppkey = 1 AND rowid = (SELECT max(rowid) FROM supplier)"],
    ),
    "made again with its key on another column": (
        ["CREATE TABLE moved AS SELECT * FROM supplier", "DROP TABLE supplier", "ALTER TABLE moved RENAME TO supplier",
         "ALTER TABLE supplier ADD PRIMARY KEY (s_phone)", "UPDATE supplier SET s_suppkey = 1 WHERE s_suppkey = 2"],
        ["UPDATE supplier SET s_suppkey = 2 WHERE s_phone = (SELECT s_phone FROM supplier WHERE s_suppkey = 1 "
         "ORDER BY rowid DESC LIMIT 1)"],
    ),
    "key column renamed": (
        ["ALTER TABLE supplier RENAME COLUMN s_suppkey TO old_suppkey", "ALTER TABLE supplier ADD COLUMN s_suppkey INTEGER",
         "UPDATE supplier SET s_suppkey = old_suppkey", "UPDATE supplier SET s_suppkey = 1 WHERE old_suppkey = 2"],
        ["UPDATE supplier SET s_suppkey = old_suppkey"],
    ),
    "a view in its place": (
        ["ALTER TABLE supplier RENAME TO supplier_rows",
         "CREATE VIEW supplier AS SELECT * FROM supplier_rows UNION ALL SELECT * FROM supplier_rows WHERE s_suppkey = 1"],
        ["DROP VIEW supplier", "ALTER TABLE supplier_rows RENAME TO supplier"],
    ),
    "shadowed by a temporary table": (
        ["CREATE TEMP TABLE supplier AS SELECT * FROM main.supplier",
         _DUPLICATE.format(table="temp.supplier", source="main.supplier")],
        ["DROP TABLE temp.supplier"],
    ),
    "made again without its key in an open transaction": (
        ["BEGIN", "CREATE OR REPLACE TABLE supplier AS SELECT * FROM supplier",
         _DUPLICATE.format(table="supplier", source="supplier")],
        ["ROLLBACK"],
    ),
    "USE of a schema with keyless copies": (
        ["CREATE SCHEMA other"]
        + ["CREATE TABLE other." + t + " AS SELECT * FROM main." + t
           for t in ("lineitem", "orders", "customer", "nation", "region", "supplier")]
        + [_DUPLICATE.format(table="other.supplier", source="main.supplier"), "USE memory.other"],
        ["USE memory.main", "DROP SCHEMA other CASCADE"],
    ),
}


# Beyond this many tables in the catalog the keyed check reads each table's key by name rather than
# every table's definition (`_DEFINITIONS_READ_TABLES`): the wide catalog takes that road.
_WIDE = requirements._DEFINITIONS_READ_TABLES + 8


@pytest.fixture(scope="module", params=[(1, 0), (4, 0), (1, _WIDE)], ids=["1-thread", "4-threads", "wide-catalog"])
def keyed_tpch(request):
    threads, unrelated = request.param
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    load_tpch(con, sf=0.002)
    for statement in _NULLS:
        con.execute(statement)
    add_primary_keys(con)
    for i in range(unrelated):
        con.execute(f"CREATE TABLE unrelated_{i} (k INTEGER PRIMARY KEY, v VARCHAR)")
    con.execute("SET threads = " + str(threads))
    t = tpch_model(con, name="keyed_after_raw")
    yield t, con, unrelated
    t.model.close()
    release_and_close(con)


def _after_raw_reads(t, con, expected):
    """Three reports after raw reads (the compile, the plan cache's first hit, then a check after a
    raw read), each answering as hand SQL; then one more after a raw read: the statements it ran."""
    for _ in range(3):
        con.execute(_report_sql()).fetchall()
        assert _rows(_report(t).to_df()) == expected
    con.execute("SELECT count(*) FROM supplier").fetchall()
    frame, statements = rows_and_statements(t.model, lambda: _report(t).to_df())
    assert _rows(frame) == expected
    return [text for text in statements if "disable_logging" not in text]


def test_the_report_after_a_raw_read_is_one_statement_carrying_its_check(keyed_tpch, monkeypatch):
    t, con, unrelated = keyed_tpch
    expected = _rows(con.execute(_report_sql()).df())
    ran = _after_raw_reads(t, con, expected)
    # The six tables' definitions in one read of the catalog, or in a wide one their keys by name, in
    # the report's own statement.
    assert len(ran) == 1 and "vesk_statement_mark_limit" in ran[0] and ran[0].count("vesk_temporary_entry(") == 6
    if unrelated:
        assert ran[0].count("pragma_table_info(") == 6 and "duckdb_tables()" not in ran[0]
    else:
        assert ran[0].count("duckdb_tables()") == 1 and "pragma_table_info" not in ran[0]
    reads = []
    original = query_module.read_frame

    def counting(*args, **kwargs):
        reads.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(query_module, "read_frame", counting)
    for raw in ("SELECT count(*) FROM lineitem", "UPDATE part SET p_size = p_size WHERE p_partkey = 1",
                "INSERT INTO region SELECT 99, 'X', 'x'"):
        con.execute(raw).fetchall()
        reads.clear()
        got = _rows(_report(t).to_df())
        assert reads == [1], raw
        assert got == _rows(con.execute(_report_sql()).df()), raw
    con.execute("DELETE FROM region WHERE r_regionkey = 99")


@pytest.mark.parametrize("ddl", sorted(KEY_TAKING_DDL))
def test_raw_ddl_on_the_sixth_table_leaves_the_report_refused_until_undone(keyed_tpch, ddl):
    t, con, unrelated = keyed_tpch
    expected = _rows(con.execute(_report_sql()).df())
    _after_raw_reads(t, con, expected)
    change, undo = KEY_TAKING_DDL[ddl]
    for statement in change:
        con.execute(statement)
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Supplier'$"):
        _report(t).to_df()
    # A refusal inside the user's open transaction leaves it open: its own statements still run.
    assert con.execute("SELECT count(*) FROM nation").fetchone()[0] == 25
    for statement in undo:
        con.execute(statement)
    assert _rows(_report(t).to_df()) == expected
    assert _after_raw_reads(t, con, expected)
