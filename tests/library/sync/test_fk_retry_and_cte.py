"""The foreign-key retry of a full resynchronisation and direct CTE concept registration."""

import types

import pytest

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import Property
from morvik_duckdb.schema.query_concepts import register_cte_concept

from engine_release import release_and_close
from real_engine import engine_connection
from sync_fakes import RecordingCon, in_sync
from morvik_duckdb.sql.model_session import session_of

ORPHAN = "child value 7 does not reference a parent row"
STRUCTURAL = "parent column has no uniqueness constraint"


def _cte_concept(model, name, table=None):
    return Concept(model, name, table_name=table, sync=False)


def _columns(model, concept, columns):
    """Members of a query-result concept, by name: each declared from a reading, with its column."""
    return {
        name: Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + name + "}",
                       column_name=column, sync=False)
        for name, column in columns.items()
    }


def _entry(params, error):
    return {"params": tuple(params), "error": error}


def test_no_record_runs_nothing(model_on):
    con = RecordingCon()
    model = model_on(con)
    cs._retry_recorded_fk_failures(model)
    assert con.statements == []


def test_mixed_record_keeps_order_and_rewrites_only_retryable_entries(model_on):
    def fail(sql, params):
        if params and params[0] == "again":
            return RuntimeError("value 9 does not reference anything yet")
        return None

    con = RecordingCon(fail=fail)
    model = model_on(con)
    model._fk_registration_failures = [
        _entry(("structural", "c", "p", "id"), STRUCTURAL),
        _entry(("landed", "c", "p", "id"), ORPHAN),
        _entry(("again", "c", "p", "id"), ORPHAN),
        {"params": ("no_error", "c", "p", "id")},
    ]
    cs._retry_recorded_fk_failures(model)
    assert [p for _, p in con.statements] == [["landed", "c", "p", "id"], ["again", "c", "p", "id"]]
    assert model._fk_registration_failures == [
        _entry(("structural", "c", "p", "id"), STRUCTURAL),
        {"params": ("again", "c", "p", "id"), "error": "value 9 does not reference anything yet"},
        {"params": ("no_error", "c", "p", "id")},
    ]


def test_all_landed_removes_the_record_and_prefers_the_catalog_neutral_path(model_on):
    neutral = RecordingCon()
    con = RecordingCon()
    con.execute_catalog_neutral = neutral.execute
    model = model_on(con)
    model._fk_registration_failures = [_entry(("c", "x", "p", "id"), ORPHAN)]
    cs._retry_recorded_fk_failures(model)
    assert model._fk_registration_failures is None
    assert con.statements == [] and neutral.statements[0][0] == "SELECT vesk_register_fk(?, ?, ?, ?);"


def test_refused_keys_do_not_keep_a_resync_dirty(model_on):
    con = RecordingCon(fail=lambda sql, params: RuntimeError(ORPHAN) if "register_fk" in sql else None)
    model = model_on(con)
    model._fk_registration_failures = [_entry(("c", "x", "p", "id"), ORPHAN)]
    cs.sync_catalog_to_cpp(model)
    assert in_sync(model) and len(model._fk_registration_failures) == 1


def test_real_engine_registers_a_key_whose_rows_are_not_loaded_yet(model_on):
    # The engine checks a key's data when a compile would drop a join through it, not at
    # registration, so a recorded refusal of missing parent rows lands on its first retry.
    raw = engine_connection()
    try:
        raw.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
        raw.execute("CREATE TABLE child (pid INTEGER)")
        raw.execute("INSERT INTO child VALUES (1)")
        assert raw.execute("SELECT vesk_register_fk('child', 'pid', 'parent', 'id')").fetchall() == [(True,)]
        model = model_on(RecordingCon(inner=raw))
        model._fk_registration_failures = [_entry(("child", "pid", "parent", "id"), ORPHAN)]
        cs._retry_recorded_fk_failures(model)
        assert model._fk_registration_failures is None
    finally:
        release_and_close(raw)


# ---------------------------------------------------------------------------
# CTE concepts


def test_cte_concept_statements_in_order_and_flags_untouched(model_on):
    con = RecordingCon()
    model = model_on(RecordingCon())
    concept = _cte_concept(model, "union_3", "union all_3")
    props = _columns(model, concept, {"col_0": "col_0", "col_1": "c1"})
    session_of(model).database.con = con
    model._schema_dirty, model._catalog_synced_epoch = False, 5
    epoch = cs._SYNC_EPOCH[0]
    register_cte_concept(model, concept, props)
    assert con.calls() == [
        ("vesk_register_concept", ("union_3", "union all_3", "id", "")),
        ("vesk_mark_concept_synthetic", ("union_3",)),
        ("vesk_register_property", ("union_3", "col_0", "col_0")),
        ("vesk_register_property", ("union_3", "col_1", "c1")),
    ]
    assert model._schema_dirty is False and model._catalog_synced_epoch == 5
    assert cs._SYNC_EPOCH[0] == epoch


@pytest.mark.parametrize("failing, sent", [("vesk_register_concept", 1), ("col_1", 4)])
def test_cte_concept_failure_stops_silently(model_on, failing, sent):
    con = RecordingCon(fail=lambda sql, params: RuntimeError("no") if failing in sql or failing in (params or []) else None)
    model = model_on(RecordingCon())
    concept = _cte_concept(model, "u")
    props = _columns(model, concept, {"col_0": "col_0", "col_1": "col_1", "col_2": "col_2"})
    session_of(model).database.con = con
    register_cte_concept(model, concept, props)
    assert len(con.statements) == sent


def test_cte_concept_on_the_real_engine(model_on):
    raw = engine_connection()
    try:
        con = RecordingCon(inner=raw)
        model = model_on(RecordingCon())
        concept = _cte_concept(model, "u")
        props = _columns(model, concept, {"col_0": "col_0"})
        session_of(model).database.con = con
        register_cte_concept(model, concept, props)
        assert len(con.statements) == 3
    finally:
        release_and_close(raw)
