"""The foreign-key retry of a full resynchronisation and direct CTE concept registration."""

import types

import pytest

from morvik_duckdb.compiler import catalog_sync as cs

from real_engine import engine_connection
from sync_fakes import FakeConcept, FakeProperty, RecordingCon, fake_model, in_sync

ORPHAN = "child value 7 does not reference a parent row"
STRUCTURAL = "parent column has no uniqueness constraint"


def _entry(params, error):
    return {"params": tuple(params), "error": error}


def test_no_record_runs_nothing():
    con = RecordingCon()
    model = fake_model(con)
    cs._retry_recorded_fk_failures(model)
    assert con.statements == []


def test_mixed_record_keeps_order_and_rewrites_only_retryable_entries():
    def fail(sql, params):
        if params and params[0] == "again":
            return RuntimeError("value 9 does not reference anything yet")
        return None

    con = RecordingCon(fail=fail)
    model = fake_model(con)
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


def test_all_landed_removes_the_record_and_prefers_the_catalog_neutral_path():
    neutral = RecordingCon()
    con = RecordingCon()
    con.execute_catalog_neutral = neutral.execute
    model = fake_model(con)
    model._fk_registration_failures = [_entry(("c", "x", "p", "id"), ORPHAN)]
    cs._retry_recorded_fk_failures(model)
    assert "_fk_registration_failures" not in model.__dict__
    assert con.statements == [] and neutral.statements[0][0] == "SELECT vesk_register_fk(?, ?, ?, ?);"


def test_refused_keys_do_not_keep_a_resync_dirty():
    con = RecordingCon(fail=lambda sql, params: RuntimeError(ORPHAN) if "register_fk" in sql else None)
    model = fake_model(con)
    model._fk_registration_failures = [_entry(("c", "x", "p", "id"), ORPHAN)]
    cs.sync_catalog_to_cpp(model)
    assert in_sync(model) and len(model._fk_registration_failures) == 1


def test_real_engine_retry_lands_once_parent_rows_exist():
    raw = engine_connection()
    raw.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    raw.execute("CREATE TABLE child (pid INTEGER)")
    raw.execute("INSERT INTO child VALUES (1)")
    with pytest.raises(Exception) as refused:
        raw.execute("SELECT vesk_register_fk('child', 'pid', 'parent', 'id')").fetchall()
    assert "does not reference" in str(refused.value)
    model = fake_model(RecordingCon(inner=raw))
    model._fk_registration_failures = [_entry(("child", "pid", "parent", "id"), str(refused.value))]
    cs._retry_recorded_fk_failures(model)
    assert model._fk_registration_failures[0]["params"] == ("child", "pid", "parent", "id")
    raw.execute("INSERT INTO parent VALUES (1)")
    cs._retry_recorded_fk_failures(model)
    assert "_fk_registration_failures" not in model.__dict__


# ---------------------------------------------------------------------------
# CTE concepts


def test_cte_concept_statements_in_order_and_flags_untouched():
    con = RecordingCon()
    model = fake_model(con, _schema_dirty=False, _catalog_synced_epoch=5)
    epoch = cs._SYNC_EPOCH[0]
    concept = FakeConcept("union_3", table="union all_3")
    props = {"col_0": FakeProperty("col_0"), "col_1": FakeProperty("c1")}
    cs.register_cte_concept(model, concept, props)
    assert con.calls() == [
        ("vesk_register_concept", ("union_3", "union all_3", "id", "")),
        ("vesk_mark_concept_synthetic", ("union_3",)),
        ("vesk_register_property", ("union_3", "col_0", "col_0")),
        ("vesk_register_property", ("union_3", "col_1", "c1")),
    ]
    assert model._schema_dirty is False and model._catalog_synced_epoch == 5
    assert cs._SYNC_EPOCH[0] == epoch


@pytest.mark.parametrize("failing, sent", [("vesk_register_concept", 1), ("col_1", 4)])
def test_cte_concept_failure_stops_silently(failing, sent):
    con = RecordingCon(fail=lambda sql, params: RuntimeError("no") if failing in sql or failing in (params or []) else None)
    props = {"col_0": FakeProperty("col_0"), "col_1": FakeProperty("col_1"), "col_2": FakeProperty("col_2")}
    cs.register_cte_concept(fake_model(con), FakeConcept("u"), props)
    assert len(con.statements) == sent


def test_cte_concept_on_the_real_engine():
    raw = engine_connection()
    con = RecordingCon(inner=raw)
    cs.register_cte_concept(fake_model(con), FakeConcept("u"), {"col_0": FakeProperty("col_0")})
    assert len(con.statements) == 3
