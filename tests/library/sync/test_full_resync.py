"""The full catalog resynchronisation: skip test, order, arguments, failures, epoch."""

import pytest

from morvik_duckdb.compiler import catalog_sync as cs
from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import ForeignKey, Property
from morvik_duckdb.dsl.relationship import JoinTable, Relationship

from real_engine import engine_connection
from sync_fakes import in_sync


def _clean(model):
    model._schema_dirty = False
    model._catalog_synced_epoch = cs._SYNC_EPOCH[0]


def test_in_sync_model_is_skipped_and_force_runs_the_pass(recorded_model):
    model = recorded_model()
    con = model.con
    _clean(model)
    model._plan_cache["k"] = {"sql": "x"}
    cs.sync_catalog_to_cpp(model)
    assert con.statements == [] and "k" in model._plan_cache
    cs.sync_catalog_to_cpp(model, force=True)
    assert con.calls()[0] == ("vesk_clear_catalog", ())
    assert "k" not in model._plan_cache and in_sync(model)


def test_pass_order_arguments_and_recorded_epoch(recorded_model):
    seen_flag = []

    def fail(sql, params):
        if "vesk_clear_catalog" in sql:
            seen_flag.append(con.__dict__.get("_vesk_internal_catalog_clear"))
        return None

    model = recorded_model(fail)
    con = model.con
    base = Concept(model, "Base")
    Property(model, "{Concept:Base} has {Primitive:String:name}")
    Concept(model, "Tag")
    Concept(model, "Person", table_name="person_t", identify_by={"pid": "Integer", "code": "String"},
            extends=[base, model._concepts["Tag"]])
    Property(model, "{Concept:Person} has {Primitive:Integer:pid}", column_name="person_id")
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    synth = Concept(model, "topk_1", sync=False)
    synth.__dict__["_is_cte_backed"] = True  # as a split's query-result concept is
    model.views["v1"] = "SELECT 1"
    model.constraints["c1"] = "SELECT 2"
    extra_calls = []
    model._extra_catalog_syncs.append(lambda: extra_calls.append(1))
    model._extra_catalog_rows.append(lambda: [("vesk_register_concept", ("Extra", "extra_t", "k", ""))])
    con.statements.clear()
    cs.sync_catalog_to_cpp(model)
    assert seen_flag == [True] and "_vesk_internal_catalog_clear" not in con.__dict__
    calls = con.calls()
    assert calls[0] == ("vesk_clear_catalog", ())
    assert calls[1] == ("vesk_register_view", ("v1", "SELECT 1"))
    assert ("vesk_register_concept", ("Person", "person_t", "person_id,code", "Base,Tag")) in calls
    assert ("vesk_register_concept", ("Base", "base", "id", "")) in calls
    assert ("vesk_register_concept", ("Extra", "extra_t", "k", "")) in calls
    assert ("vesk_mark_concept_synthetic", ("topk_1",)) in calls
    # inherited first, own names last
    person_props = [args[1] for fn, args in calls if fn == "vesk_register_property" and args[0] == "Person"]
    assert person_props == ["name", "pid", "code", "age"]
    # every concept before any property; constraints after the batch
    kinds = [fn for fn, _ in calls]
    assert kinds.index("vesk_register_property") > max(
        i for i, k in enumerate(kinds) if k == "vesk_register_concept"
    )
    assert calls[-1] == ("vesk_register_constraint", ("c1", "SELECT 2"))
    assert extra_calls == [1]
    assert in_sync(model)


def test_inherited_plain_column_missing_on_subtype_table_is_skipped(recorded_model):
    model = recorded_model()
    Concept(model, "Dog", extends=[Concept(model, "Animal")])
    Property(model, "{Concept:Animal} has {Primitive:String:sound}")
    model.con.execute('ALTER TABLE "dog" DROP COLUMN "sound"')  # a subtype table made without it
    model.con.statements.clear()
    cs.sync_catalog_to_cpp(model)
    props = [args for fn, args in model.con.calls() if fn == "vesk_register_property"]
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
def test_foreign_key_mapping_prefix(recorded_model, is_relationship, fk_on_source, concept, expected):
    model = recorded_model()
    Concept(model, "Company")
    holder = model._concepts["Company"] if concept == "Company" else Concept(model, concept)
    if is_relationship:
        # the fields of a relationship stored as a foreign key, on either end
        prop = Relationship.__new__(Relationship)
        prop.__dict__.update(
            column_name="mgr", is_concept_to_concept=True, target_concept_name="Company",
            mapped_to=ForeignKey("mgr"), fk_on_source=fk_on_source, _column_exists=lambda t, c: True,
        )
    else:
        prop = Property(model, "{Concept:" + concept + "} has {Concept:Company:boss}",
                        mapped_to=ForeignKey("mgr"), sync=False)
    holder.properties["boss"] = prop
    model.con.statements.clear()
    cs.sync_catalog_to_cpp(model)
    rels = [args for fn, args in model.con.calls() if fn == "vesk_register_relationship"]
    assert rels == [(concept, "boss", "Company", expected)]


def test_bridge_with_stated_flags_and_value_column_and_algebraic_properties(recorded_model):
    model = recorded_model()
    bridge = JoinTable("knows", "src", "dst", source_qualified=False, target_qualified=True)
    # the fields of a weighted relationship with algebraic properties and members of its own
    prop = Relationship.__new__(Relationship)
    prop.__dict__.update(
        is_concept_to_concept=True, column_name=None, target_concept_name="P", mapped_to=bridge,
        value_type="Float", value_column_name=None, properties={"since": 1},
        _algebraic_properties={"symmetric"}, _concept_bridges={}, source_concept_name="P",
        _column_exists=lambda t, c: True,
    )
    prop.bridge_for = lambda name: bridge
    Concept(model, "P").properties["knows"] = prop
    cs.sync_catalog_to_cpp(model)
    calls = model.con.calls()
    assert ("vesk_register_relationship", ("P", "knows", "P", "JT:knows:src:dst#value@-q")) in calls
    assert ("vesk_register_relationship_property", ("knows", "since")) in calls
    assert ("vesk_register_relationship_property", ("knows", "symmetric")) in calls


def test_failures_are_printed_keep_the_model_dirty_and_later_steps_still_run(recorded_model, logged):
    def fail(sql, params):
        if "vesk_register_view" in sql or "vesk_register_constraint" in sql and params[0] == "bad":
            return RuntimeError("refused")
        if "vesk_register_property" in sql and params and "broken" in params:
            return RuntimeError("no column")
        # The engine refuses a statement of several functions' rows that holds the refused row.
        if "vesk_register_rows" in sql and "broken" in params[1]:
            return RuntimeError("no column")
        return None

    model = recorded_model(fail)
    broken_concept = Concept(model, "Broken")
    broken_concept.get_identity_scheme = lambda: 1 / 0
    Concept(model, "Ok")
    Property(model, "{Concept:Ok} has {Primitive:String:broken}")
    model.views["v"] = "SELECT 1"
    model.constraints["bad"] = "x"
    model.constraints["good"] = "SELECT 1"
    model._schema_dirty = True
    before = cs._SYNC_EPOCH[0]
    logged()
    cs.sync_catalog_to_cpp(model)
    out = logged()
    assert "failed to register concept Broken: division by zero" in out
    assert "failed to register vesk_register_property('Ok', 'broken', 'broken'): no column" in out
    assert "failed to re-register constraint bad: refused" in out
    assert "view" in out  # a refused view is reported too
    assert ("vesk_register_constraint", ("good", "SELECT 1")) in model.con.calls()
    assert model._schema_dirty is True and getattr(model, "_catalog_synced_epoch", -1) != cs._SYNC_EPOCH[0]
    assert cs._SYNC_EPOCH[0] > before


def test_two_models_on_one_database_resync_each_other(recorded_model):
    a = recorded_model()
    b = recorded_model(connection=a.con._con)
    cs.sync_catalog_to_cpp(a)
    epoch_a = a._catalog_synced_epoch
    cs.sync_catalog_to_cpp(b)
    assert b._catalog_synced_epoch > epoch_a
    assert not in_sync(a)
    a.con.statements.clear()
    cs.sync_catalog_to_cpp(a)
    assert a.con.calls().count(("vesk_clear_catalog", ())) == 1


def test_real_engine_accepts_the_whole_pass(recorded_model):
    model = recorded_model()
    Concept(model, "Person")
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    Concept(model, "Syn", sync=False).__dict__["_is_cte_backed"] = True
    model.constraints["c"] = "SELECT 1"
    cs.sync_catalog_to_cpp(model)
    assert in_sync(model)
    assert "c" in model.con.execute("SELECT vesk_get_constraints()").fetchone()[0]
