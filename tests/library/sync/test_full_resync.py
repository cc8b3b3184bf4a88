"""The full catalog resynchronisation: skip test, order, arguments, failures, epoch."""

import pytest

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import JoinTable, Relationship

from real_engine import engine_connection
from sync_fakes import FakeConcept, FakeProperty, RecordingCon, fake_model, in_sync


def _clean(model):
    model._schema_dirty = False
    model._catalog_synced_epoch = cs._SYNC_EPOCH[0]


def test_in_sync_model_is_skipped_and_force_runs_the_pass():
    con = RecordingCon()
    model = fake_model(con)
    _clean(model)
    model._plan_cache["k"] = {"sql": "x"}
    cs.sync_catalog_to_cpp(model)
    assert con.statements == [] and "k" in model._plan_cache
    cs.sync_catalog_to_cpp(model, force=True)
    assert con.statements[0][0] == "SELECT vesk_clear_catalog();"
    assert model._plan_cache == {} and in_sync(model)


def test_pass_order_arguments_and_recorded_epoch():
    seen_flag = []

    def fail(sql, params):
        if "vesk_clear_catalog" in sql:
            seen_flag.append(con.__dict__.get("_vesk_internal_catalog_clear"))
        return None

    con = RecordingCon(fail=fail)
    base = FakeConcept("Base", properties={"name": FakeProperty("name")})
    other = FakeConcept("Tag")
    person = FakeConcept(
        "Person",
        table="person_t",
        scheme={"pid": None, "code": None},
        extends=[base, other],
        properties={"pid": FakeProperty("person_id"), "age": FakeProperty("age")},
    )
    synth = FakeConcept("topk_1", cte=True)
    extra_calls = []
    model = fake_model(
        con,
        [base, person, synth],
        views={"v1": "SELECT 1"},
        constraints={"c1": "SELECT 2"},
        _extra_catalog_syncs=[lambda: extra_calls.append(1)],
    )
    cs.sync_catalog_to_cpp(model)
    assert seen_flag == [True] and "_vesk_internal_catalog_clear" not in con.__dict__
    calls = con.calls()
    assert calls[0] == ("vesk_clear_catalog", ())
    assert calls[1] == ("vesk_register_view", ("v1", "SELECT 1"))
    assert ("vesk_register_concept", ("Person", "person_t", "person_id,code", "Base,Tag")) in calls
    assert ("vesk_register_concept", ("Base", "base", "id", "")) in calls
    assert ("vesk_mark_concept_synthetic", ("topk_1",)) in calls
    # inherited first, own names last
    person_props = [args[1] for fn, args in calls if fn == "vesk_register_property" and args[0] == "Person"]
    assert person_props == ["name", "pid", "age"]
    # every concept before any property; constraints after the batch
    kinds = [fn for fn, _ in calls]
    assert kinds.index("vesk_register_property") > max(
        i for i, k in enumerate(kinds) if k == "vesk_register_concept"
    )
    assert calls[-1] == ("vesk_register_constraint", ("c1", "SELECT 2"))
    assert extra_calls == [1]
    assert in_sync(model)


def test_inherited_plain_column_missing_on_subtype_table_is_skipped():
    con = RecordingCon()
    parent = FakeConcept("Animal", properties={"sound": FakeProperty("sound", exists=False)})
    child = FakeConcept("Dog", extends=[parent])
    cs.sync_catalog_to_cpp(fake_model(con, [parent, child]))
    props = [args for fn, args in con.calls() if fn == "vesk_register_property"]
    assert props == [("Animal", "sound", "sound")]


@pytest.mark.parametrize(
    "is_relationship, fk_on_source, concept, expected",
    [
        (True, False, "Person", "FKT:mgr"),
        (True, True, "Person", "FK:mgr"),
        (True, False, "Company", "FK:mgr"),  # registered on its own target
        (False, False, "Person", "FK:mgr"),
    ],
)
def test_foreign_key_mapping_prefix(is_relationship, fk_on_source, concept, expected):
    con = RecordingCon()
    if is_relationship:
        prop = Relationship.__new__(Relationship)
        prop.__dict__.update(
            column_name="mgr", is_concept_to_concept=True, target_concept_name="Company",
            mapped_to=ForeignKey("mgr"), fk_on_source=fk_on_source, _column_exists=lambda t, c: True,
        )
    else:
        prop = FakeProperty("mgr", concept_to_concept=True, target_concept_name="Company",
                            mapped_to=ForeignKey("mgr"))
    cs.sync_catalog_to_cpp(fake_model(con, [FakeConcept(concept, properties={"boss": prop})]))
    rels = [args for fn, args in con.calls() if fn == "vesk_register_relationship"]
    assert rels == [(concept, "boss", "Company", expected)]


def test_bridge_with_stated_flags_and_value_column_and_algebraic_properties():
    con = RecordingCon()
    bridge = JoinTable("knows", "src", "dst", source_qualified=False, target_qualified=True)
    prop = Relationship.__new__(Relationship)
    prop.__dict__.update(
        is_concept_to_concept=True, column_name=None, target_concept_name="P", mapped_to=bridge,
        value_type="Float", value_column_name=None, properties={"since": 1},
        _algebraic_properties={"symmetric"}, _concept_bridges={}, source_concept_name="P",
        _column_exists=lambda t, c: True,
    )
    prop.bridge_for = lambda name: bridge
    cs.sync_catalog_to_cpp(fake_model(con, [FakeConcept("P", properties={"knows": prop})]))
    calls = con.calls()
    assert ("vesk_register_relationship", ("P", "knows", "P", "JT:knows:src:dst#value@-q")) in calls
    assert ("vesk_register_relationship_property", ("knows", "since")) in calls
    assert ("vesk_register_relationship_property", ("knows", "symmetric")) in calls


def test_failures_are_printed_keep_the_model_dirty_and_later_steps_still_run(capsys):
    def fail(sql, params):
        if "vesk_register_view" in sql or "vesk_register_constraint" in sql and params[0] == "bad":
            return RuntimeError("refused")
        if "vesk_register_property" in sql and params and "broken" in params:
            return RuntimeError("no column")
        return None

    con = RecordingCon(fail=fail)
    broken_concept = FakeConcept("Broken")
    broken_concept.get_identity_scheme = lambda: 1 / 0
    model = fake_model(
        con,
        [broken_concept, FakeConcept("Ok", properties={"broken": FakeProperty("broken")})],
        views={"v": "SELECT 1"},
        constraints={"bad": "x", "good": "y"},
        _schema_dirty=True,
    )
    before = cs._SYNC_EPOCH[0]
    cs.sync_catalog_to_cpp(model)
    out = capsys.readouterr().out
    assert "WARNING: failed to register concept Broken: division by zero" in out
    assert "WARNING: failed to register vesk_register_property('Ok', 'broken', 'broken'): no column" in out
    assert "WARNING: failed to re-register constraint bad: refused" in out
    assert "view" in out  # a refused view is reported too
    assert ("vesk_register_constraint", ("good", "y")) in con.calls()
    assert model._schema_dirty is True and getattr(model, "_catalog_synced_epoch", -1) != cs._SYNC_EPOCH[0]
    assert cs._SYNC_EPOCH[0] > before


def test_two_models_on_one_database_resync_each_other():
    a = fake_model(RecordingCon())
    b = fake_model(RecordingCon())
    cs.sync_catalog_to_cpp(a)
    epoch_a = a._catalog_synced_epoch
    cs.sync_catalog_to_cpp(b)
    assert b._catalog_synced_epoch == epoch_a + 1
    assert not in_sync(a)
    cs.sync_catalog_to_cpp(a)
    assert a.con.calls().count(("vesk_clear_catalog", ())) == 2


def test_real_engine_accepts_the_whole_pass():
    raw = engine_connection()
    raw.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, age INTEGER)")
    con = RecordingCon(inner=raw)
    person = FakeConcept("Person", properties={"age": FakeProperty("age")})
    model = fake_model(con, [person, FakeConcept("Syn", cte=True)], constraints={"c": "SELECT 1"})
    cs.sync_catalog_to_cpp(model)
    assert in_sync(model)
    assert "c" in raw.execute("SELECT vesk_get_constraints()").fetchone()[0]
