"""Relationship schema synchronisation against a real DuckDB database."""

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import (
    Relationship,
    concept_descendants,
    realign_auto_named_bridge_key_types,
)
from morvik_duckdb.dsl.types import Integer


@pytest.fixture
def item(model):
    return Concept(model, "Item", identify_by={"iid": Integer})


@pytest.fixture
def tgt(model):
    return Concept(model, "Tgt", identify_by={"tid": Integer})


@pytest.mark.parametrize(
    "reading, ddl, mapping",
    [
        (
            "{Concept:Item} link {Concept:Tgt}",
            'CREATE TABLE IF NOT EXISTS "rel_item_link_tgt" ("source_id" BIGINT, "target_id" BIGINT, '
            'PRIMARY KEY ("source_id", "target_id"));',
            "JT:rel_item_link_tgt:source_id:target_id",
        ),
        (
            "{Concept:Item} sends {Concept:Tgt} via {Concept:Tgt}",
            'CREATE TABLE IF NOT EXISTS "rel_item_sends_via_tgt" ("source_id" BIGINT, field_1 VARCHAR, '
            '"target_id" BIGINT, PRIMARY KEY ("source_id", field_1, "target_id"));',
            "JT:rel_item_sends_via_tgt:source_id:target_id",
        ),
        (
            "{Concept:Item} ships {Concept:Tgt:Ships} on {Primitive:Integer:day} {Primitive:String:hour} "
            "{Primitive:Float:qty}",
            'CREATE TABLE IF NOT EXISTS "rel_item_Ships_tgt" ("source_id" BIGINT, "target_id" BIGINT, '
            '"day" BIGINT, "hour" VARCHAR, "qty" DOUBLE, PRIMARY KEY ("source_id", "target_id", "day", "hour"));',
            "JT:rel_item_Ships_tgt:source_id:target_id!day,hour#qty",
        ),
    ],
)
def test_bridge_layouts(model, item, tgt, registrations, sql_log, reading, ddl, mapping):
    sql_log.clear()
    rel = Relationship(model, reading)
    assert ddl in sql_log
    table = rel.mapped_to.table_name
    assert registrations.of("vesk_register_relationship") == [("Item", rel.name, "Tgt", mapping)]
    assert registrations.of("vesk_register_fk") == [
        (table, "source_id", "item", "iid"),
        (table, "target_id", "tgt", "tid"),
    ]
    assert rel._concept_bridges["Item"] is rel.mapped_to


def test_unary_flag_on_concept_and_subtypes(model, item, registrations, sql_log, columns):
    a = Concept(model, "SubA", extends=[item])
    model.con.execute('ALTER TABLE suba ADD COLUMN "IS_HOT" BOOLEAN')
    Concept(model, "SubB", extends=[item])
    sql_log.clear()
    registrations.clear()
    rel = Relationship(model, "{Concept:Item} is hot")
    assert sql_log == [
        'ALTER TABLE "item" ADD COLUMN "is_hot" BOOLEAN DEFAULT false;',
        'UPDATE "item" SET "is_hot" = false;',
        'ALTER TABLE "subb" ADD COLUMN "is_hot" BOOLEAN DEFAULT false;',
        'UPDATE "subb" SET "is_hot" = false;',
    ]
    assert a.properties["is_hot"] is rel and registrations == []


def test_unary_flag_of_other_type_defaults_to_null(model, item, sql_log):
    from morvik_duckdb.dsl.types import Type

    rel = Relationship(model, "{Concept:Ghost} is odd")
    rel.target_type = Type("Lower", "boolean")
    rel.name = ""
    sql_log.clear()
    rel._sync_schema(item)
    assert sql_log == [
        'ALTER TABLE "item" ADD COLUMN "unary_flag" boolean DEFAULT NULL;',
        'UPDATE "item" SET "unary_flag" = NULL;',
    ]


@pytest.mark.parametrize(
    "fk_on_source, holder, referenced, prefix",
    [(True, "item", "tgt", "FK:"), (False, "tgt", "item", "FKT:")],
)
def test_foreign_key_mapping(model, item, tgt, registrations, columns, fk_on_source, holder, referenced, prefix):
    rel = Relationship(model, "{Concept:Item} owns {Concept:Tgt}", mapped_to=ForeignKey("owner_ref"), fk_on_source=fk_on_source)
    assert ("owner_ref", "BIGINT") in columns(model, holder)
    pk = {"item": "iid", "tgt": "tid"}[referenced]
    assert registrations.of("vesk_register_fk") == [(holder, "owner_ref", referenced, pk)]
    assert registrations.of("vesk_register_relationship") == [("Item", "owns", "Tgt", prefix + "owner_ref")]
    assert rel.table_name is None


def test_self_referencing_foreign_key_prefix(model, item, registrations):
    rel = Relationship(model, "{Concept:Item} follows {Concept:Item}", mapped_to=ForeignKey("prev_id"))
    sub = Concept(model, "SubItem", extends=[item])
    assert [r[3] for r in registrations.of("vesk_register_relationship")] == ["FK:prev_id", "FKT:prev_id"]
    assert sub.properties["follows"] is rel


class TestSubtypesAndQualification:
    def test_abstract_source_shares_the_declaring_table(self, model, tgt, registrations):
        base = Concept(model, "Base")
        Concept(model, "Kid1", extends=[base], identify_by={"k": Integer})
        rel = Relationship(model, "{Concept:Base} likes {Concept:Tgt}")
        kid2 = Concept(model, "Kid2", extends=[base], identify_by={"k": Integer})
        assert rel._concept_bridges["Kid2"].table_name == "rel_base_likes_tgt"
        assert rel.mapped_to is rel._concept_bridges["Base"] and rel.mapped_to.source_qualified
        assert rel.bridge_for("Kid2") is rel._concept_bridges["Kid2"]
        assert "JT:rel_base_likes_tgt:source_id:target_id@q-" in [r[3] for r in registrations.of("vesk_register_relationship")]
        assert kid2.properties["likes"] is rel

    def test_unqualified_subtype_gets_its_own_table(self, model, item, tgt, columns):
        rel = Relationship(model, "{Concept:Item} likes {Concept:Tgt}")
        Concept(model, "Same", extends=[item])
        assert rel._concept_bridges["Same"].table_name == "rel_same_likes_tgt"
        assert rel.mapped_to.table_name == "rel_item_likes_tgt"
        assert columns(model, "rel_same_likes_tgt")

    def test_relationship_declared_after_subtypes_is_only_propagated(self, model, item, tgt, columns):
        sub_b = Concept(model, "SubB", extends=[item])
        sub_c = Concept(model, "SubC", extends=[sub_b])
        rel = Relationship(model, "{Concept:Item} likes {Concept:Tgt}")
        assert list(rel._concept_bridges) == ["Item"]
        for sub in (sub_b, sub_c):
            assert sub.properties["likes"] is rel and sub.__dict__["likes"].concept_ref is sub
            assert rel.bridge_for(sub._concept_name) is rel.mapped_to
        assert columns(model, "rel_subb_likes_tgt") == []

    def test_redeclaring_subtype_realigns_an_empty_bridge(self, model, item, tgt, columns):
        rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
        assert ("source_id", "BIGINT") in columns(model, "rel_item_link_tgt")
        Concept(model, "Own", extends=[item], identify_by={"oid": Integer})
        assert ("source_id", "VARCHAR") in columns(model, "rel_item_link_tgt")
        assert rel._concept_bridges["Own"].source_qualified is True

    def test_populated_bridge_is_refused_and_kept(self, model, item, tgt, columns):
        Relationship(model, "{Concept:Item} link {Concept:Tgt}")
        model.con.execute("INSERT INTO rel_item_link_tgt VALUES (1, 1), (2, 1), (3, 1)")
        with pytest.raises(ValueError) as info:
            Concept(model, "Own", extends=[item], identify_by={"oid": Integer})
        assert str(info.value).startswith(
            "vesk: the bridge table 'rel_item_link_tgt' already holds 3 row(s) with source_id BIGINT, "
            "but source_id VARCHAR is now required -- declaring a subtype of 'Item' after this "
            'relationship changed its key format to the hierarchy-global "<Concept>:<pk>".'
        )
        assert model.con.execute("SELECT count(*) FROM rel_item_link_tgt").fetchone()[0] == 3

    def test_rename_carries_rows_by_column_name(self, model, item, tgt):
        rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
        model.con.execute("INSERT INTO rel_item_link_tgt VALUES (1, 10)")
        item.connected = rel
        new_bridge = rel._concept_bridges["Item"]
        assert new_bridge.table_name == "rel_item_connected_tgt" and rel.mapped_to is new_bridge
        assert model.con.execute("SELECT source_id, target_id FROM rel_item_connected_tgt").fetchall() == [(1, 10)]

    def test_rename_that_cannot_carry_the_rows_keeps_the_old_table(self, model, item, tgt):
        rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
        old = rel.mapped_to
        model.con.execute("INSERT INTO rel_item_link_tgt VALUES (1, 10)")
        model.con.execute("ALTER TABLE rel_item_link_tgt ADD COLUMN note VARCHAR")
        with pytest.raises(ValueError, match=r"has column\(s\) \['note'\] with no place in the new table"):
            item.connected = rel
        assert rel.mapped_to is old and rel._concept_bridges["Item"] is old


class TestDescendants:
    def test_order_diamond_and_cycle(self, model):
        a = Concept(model, "A", sync=False)
        b = Concept(model, "B", extends=[a], sync=False)
        c = Concept(model, "C", extends=[a], sync=False)
        d = Concept(model, "D", extends=[b, c], sync=False)
        e = Concept(model, "E", extends=[d], sync=False)
        assert concept_descendants(a) == [b, c, d, e]
        assert concept_descendants(b) == [d, e]
        a.extends = [b]
        assert concept_descendants(a) == [b, c, d, e]
        assert concept_descendants(object()) == []


class TestRealignment:
    @pytest.mark.parametrize(
        "ddl, wanted, result",
        [
            (None, {"source_id": "VARCHAR"}, False),
            ("CREATE TABLE br (source_id BIGINT, target_id BIGINT)", {"source_id": "varchar", "target_id": "BIGINT"}, True),
            ("CREATE TABLE br (source_id VARCHAR, target_id BIGINT)", {"source_id": "BIGINT"}, False),
            ("CREATE TABLE br (target_id BIGINT)", {"source_id": "VARCHAR"}, False),
        ],
    )
    def test_drop_only_when_empty_and_mismatched(self, model, ddl, wanted, result):
        if ddl:
            model.con.execute(ddl)
        assert realign_auto_named_bridge_key_types(model, "br", wanted, {}) is result

    def test_fallback_concept_text(self, model):
        model.con.execute("CREATE TABLE br (source_id BIGINT)")
        model.con.execute("INSERT INTO br VALUES (1)")
        with pytest.raises(ValueError, match="declaring a subtype of 'the endpoint concept' after"):
            realign_auto_named_bridge_key_types(model, "br", {"source_id": "VARCHAR"}, {})
