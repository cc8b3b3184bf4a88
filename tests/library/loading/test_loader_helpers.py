"""The loaders' shared pieces, on small stand-ins and a plain DuckDB connection."""

import datetime
import types

import duckdb
import pandas as pd
import pytest

from morvik_duckdb.sql.quoting import RenderedSQL
from morvik_duckdb.query import loader_helpers as helpers
from morvik_duckdb.query.loader import _reset_traversal_cache
from morvik_duckdb.sql.model_session import session_of


class RecordingCon:
    def __init__(self):
        self.statements = []
        self.registered = {}

    def execute(self, sql, params=None):
        self.statements.append(sql)
        return types.SimpleNamespace(fetchall=lambda: [])

    def register(self, name, frame):
        self.registered[name] = frame


class _Concept:
    def __init__(self, table):
        self.table_name = table
        self._concept_name = table.title()

    def get_identity_scheme(self):
        return {}


_concept = _Concept


def _inserts(concept_df, rows_by_concept):
    model = types.SimpleNamespace(con=RecordingCon())
    helpers._execute_concept_insertions(model, concept_df, rows_by_concept)
    return [s for s in model.con.statements if s.startswith("INSERT")]


def test_literal_rows_are_grouped_by_their_column_lists_in_order_of_first_appearance():
    t = _concept("t")
    rows = [{"a": RenderedSQL("1"), "b": RenderedSQL("2")}, {"a": RenderedSQL("3")},
            {"a": RenderedSQL("4"), "b": RenderedSQL("5")}, {"b": RenderedSQL("6"), "a": RenderedSQL("7")}]
    # The stand-in table has no key constraint, so nothing can conflict: plain INSERTs.
    assert _inserts({}, {t: rows}) == [
        'INSERT INTO "t" ("a", "b") VALUES (1, 2), (4, 5);',
        'INSERT INTO "t" ("a") VALUES (3);',
        'INSERT INTO "t" ("b", "a") VALUES (6, 7);',
    ]


@pytest.mark.parametrize(
    "cell, selected",
    [
        (RenderedSQL("0"), "0"),  # rendered literal: a constant even though a column is labelled "0"
        ("0", '."0"'),  # plain text naming a column: that column
        ("NULL", "NULL"),  # plain text naming no column: SQL text
    ],
)
def test_a_frame_row_reads_columns_only_for_plain_text_naming_one(cell, selected):
    from morvik_duckdb.query.wrapper import DataFrameWrapper

    t = _concept("t")
    frame = pd.DataFrame({"0": [1, 2]})
    (statement,) = _inserts({t: DataFrameWrapper(frame)}, {t: [{"a": cell}]})
    view = "temp_df_" + str(id(frame))
    expected = view + selected if selected.startswith(".") else selected
    # The stand-in table has no key constraint, so nothing can conflict: a plain INSERT.
    assert statement == 'INSERT INTO "t" ("a") SELECT ' + expected + " FROM " + view


def test_a_table_source_is_quoted_part_by_part():
    from morvik_duckdb.query.wrapper import TableWrapper

    t = _concept("t")
    (statement,) = _inserts({t: TableWrapper('sch.x"y; DROP')}, {t: [{"a": "c"}]})
    assert statement == 'INSERT INTO "t" ("a") SELECT "sch"."x""y; DROP"."c" FROM "sch"."x""y; DROP"'


@pytest.mark.parametrize(
    "ddl, table, writable",
    [
        ("CREATE TABLE p (id BIGINT, x INT)", "p", True),
        ("CREATE TABLE p (a INT, b INT, id VARCHAR GENERATED ALWAYS AS (a::VARCHAR || '_' || b::VARCHAR))", "p", False),
        ("CREATE TABLE p (x INT)", "p", False),
        ("CREATE TABLE p (x INT)", "missing", False),
        ("CREATE TABLE p (ID BIGINT)", "p", True),
        ("CREATE TABLE p (id BIGINT)", "P", False),
        ("CREATE TABLE p (id BIGINT DEFAULT 1)", "p", False),
    ],
)
def test_has_writable_id_column(ddl, table, writable):
    con = duckdb.connect()
    con.execute(ddl)
    assert helpers.has_writable_id_column(types.SimpleNamespace(con=con), table) is writable


def test_a_failing_edge_statement_is_a_warning(logged):
    model = types.SimpleNamespace(con=duckdb.connect())
    sql = "SELECT no_such_function(?, ?, ?)"
    assert helpers.sync_edge_cache(model, sql, ("t", "a", "b")) is None
    out = logged()
    assert out.startswith("vesk_add_edge cache sync failed (") and out.rstrip().endswith(sql)


def test_edge_statements_of_a_load_wait_for_its_end():
    model = types.SimpleNamespace(con=None)
    session_of(model).loading.pending_edge_syncs = []
    helpers.sync_edge_cache(model, "SELECT 1", ("t", "a", "b"))
    assert session_of(model).loading.pending_edge_syncs == [("SELECT 1", ("t", "a", "b"))]


def test_unmatched_values_are_shown_sorted_with_their_count():
    model = types.SimpleNamespace(con=duckdb.connect())
    with pytest.raises(ValueError, match=r"^X matches no row for 3 value\(s\): 1, 2, 3\. Nothing was written"):
        helpers.refuse_unmatched(model, "SELECT * FROM (VALUES (3), (1), (2)) v(x)", "X")
    helpers.refuse_unmatched(model, "SELECT 1 WHERE false", "X")  # nothing unmatched: no refusal


@pytest.mark.parametrize("through", ["reference", "concept"])
def test_reset_traversal_cache(shop, through):
    _m, person, city, _tag = shop
    holder = person.ref() if through == "reference" else person
    other = person.ref()
    holder.friend(other)  # a traversal stashed under `friend`
    home = holder.home
    home(city.ref())  # and one the reset forgets
    _reset_traversal_cache(home)
    assert holder._traversed_targets == {"friend": other, "home": None}
    assert home.__dict__.get("active_target") is None
    fresh = person.ref().home
    _reset_traversal_cache(fresh)  # a reference that stashed nothing
    assert "_traversed_targets" not in fresh.concept_ref.__dict__
    _reset_traversal_cache(None)  # nothing to reset


def test_get_concept_class(shop):
    _m, person, _city, _tag = shop
    for value in (person, person.ref(), person.lookup(id=1), person.new(id=1)):
        assert helpers.get_concept_class(value) is person
        assert helpers.concept_of_end(value) is (None if value is person else person)
    assert helpers.get_concept_class(5) == 5 and helpers.concept_of_end(5) is None


def test_bridge_key_types_are_validated_before_they_reach_ddl():
    from morvik_duckdb.query.loader_entity import _key_type

    concept = types.SimpleNamespace(
        get_identity_scheme=lambda: {"id": types.SimpleNamespace(sql_type="BIGINT); DROP TABLE person; --")}
    )
    with pytest.raises(ValueError, match=r'invalid bridge\.source_id "BIGINT\); DROP'):
        _key_type(concept, False, "bridge.source_id")
    assert _key_type(concept, True, "bridge.source_id") == "VARCHAR"


@pytest.mark.parametrize(
    "value, shown",
    [
        ("text", None),
        (5, None),
        (None, None),
        (datetime.date(2020, 1, 1), None),
        ("expr:<node at 0x1>", "was given a Probe, which"),
        ("expr:a + 1", r"was given a Probe \(a \+ 1\), which"),
    ],
)
def test_an_expression_written_as_a_literal_is_refused(value, shown):
    from morvik_duckdb.dsl.expression import BaseExpression
    from morvik_duckdb.query.loader_entity import _refuse_unevaluatable_field

    if isinstance(value, str) and value.startswith("expr:"):
        text = value[5:]
        value = type("Probe", (BaseExpression,), {"__str__": lambda self: text})()
    if shown is None:
        assert _refuse_unevaluatable_field(value, "Person", "name") is None
        return
    with pytest.raises(ValueError, match=r"^Person\.new\(name=\.\.\.\) " + shown + " is not supported"):
        _refuse_unevaluatable_field(value, "Person", "name")
