"""Value bridges: per-concept tables, their claims, renames and mapping text."""

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.relationship import JoinTable, Relationship
from morvik_duckdb.dsl.types import Integer


@pytest.fixture
def prod(model):
    return Concept(model, "Prod", identify_by={"pid": Integer})


def test_bridge_per_concept(model, prod, registrations, sql_log, columns):
    sql_log.clear()
    rel = Relationship(model, "{Concept:Prod} allowed in {Primitive:String:allowed_in}")
    assert (
        'CREATE TABLE IF NOT EXISTS "rel_prod_allowed_in" ("source_id" BIGINT, "allowed_in" VARCHAR, '
        'PRIMARY KEY ("source_id", "allowed_in"));'
    ) in sql_log
    Concept(model, "Sub", extends=[prod])
    assert columns(model, "rel_sub_allowed_in") == [("source_id", "BIGINT"), ("allowed_in", "VARCHAR")]
    assert rel.mapped_to.table_name == "rel_prod_allowed_in"
    assert rel.bridge_for("Sub").table_name == "rel_sub_allowed_in" and rel.bridge_for() is rel.mapped_to
    assert rel.primitive_bridge_mapping() == "JV:rel_prod_allowed_in:source_id:allowed_in"
    assert rel.primitive_bridge_mapping("Sub") == "JV:rel_sub_allowed_in:source_id:allowed_in"
    assert rel.primitive_bridge_mapping("Other") is None and rel.bridge_for("Other") is rel.mapped_to
    assert registrations.of("vesk_register_relationship") == [
        ("Prod", "allowed_in", "", "JV:rel_prod_allowed_in:source_id:allowed_in"),
        ("Sub", "allowed_in", "", "JV:rel_sub_allowed_in:source_id:allowed_in"),
    ]


def test_index_roles_key_the_bridge_without_the_value(model, prod, sql_log):
    sql_log.clear()
    rel = Relationship(
        model, "{Concept:Prod} costs {Primitive:Integer:day} {Primitive:String:hour} {Primitive:Float:price}"
    )
    assert (
        'CREATE TABLE IF NOT EXISTS "rel_prod_price" ("source_id" BIGINT, "day" BIGINT, "hour" VARCHAR, '
        '"price" DOUBLE, PRIMARY KEY ("source_id", "day", "hour"));'
    ) in sql_log
    assert rel.primitive_bridge_mapping().endswith("!day,hour")


def test_explicit_join_table_with_empty_keys(model, prod):
    rel = Relationship(model, "{Concept:Prod} has {Primitive:String:tag}", mapped_to=JoinTable("my_tags", "", ""))
    assert rel.primitive_bridge_mapping() == "JV:my_tags:source_id:tag"
    Concept(model, "Sub", extends=[prod])
    assert rel.bridge_for("Sub").table_name == "my_tags"


def test_unnamed_relationship_creates_nothing(model, prod, registrations, sql_log):
    rel = Relationship(model, "{Concept:Ghost} has {Primitive:String:tag}")
    rel.name = ""
    sql_log.clear()
    assert rel._sync_primitive_bridge(prod) is None
    assert sql_log == [] and registrations.of("vesk_register_relationship") == []


class TestClaims:
    def test_same_auto_name_is_refused_before_any_statement(self, model, prod, sql_log):
        Relationship(model, "{Concept:Prod} has {Primitive:String:Tags}")
        sql_log.clear()
        with pytest.raises(ValueError) as info:
            Relationship(model, "{Concept:Prod} carries {Primitive:String:tags}")
        assert str(info.value) == (
            "Relationship 'tags' on 'Prod' would reuse the auto-named bridge table 'rel_prod_tags', which "
            "another relationship already claims. Two relationships over the same concept with the same "
            "value-role name cannot share one table -- that is how one silently overwrote the other. Give "
            "at least one an explicit mapped_to=JoinTable(table_name, 'source_id', value_column)."
        )
        assert not any("CREATE" in s for s in sql_log)
        Relationship(model, "{Concept:Prod} lists {Primitive:String:tags}", mapped_to=JoinTable("other_tags", "", ""))

    def test_claims_are_kept_per_database(self, make_model, registrations, tmp_path):
        path = str(tmp_path / "shared.duckdb")
        from morvik_duckdb.model.model import Model

        first = Model(db_path=path, require_extension=False)
        Concept(first, "Prod", identify_by={"pid": Integer})
        kept = Relationship(first, "{Concept:Prod} has {Primitive:String:tag}")
        second = make_model(path)
        Concept(second, "Prod", identify_by={"pid": Integer})
        with pytest.raises(ValueError, match="which another relationship already claims") as info:
            Relationship(second, "{Concept:Prod} has {Primitive:String:tag}")
        # A claim lapses once its model is closed, and with its relationship.
        first.close()
        Relationship(second, "{Concept:Prod} has {Primitive:String:tag}")
        third = make_model(path)
        Concept(third, "Prod", identify_by={"pid": Integer})
        with pytest.raises(ValueError, match="which another relationship already claims"):
            Relationship(third, "{Concept:Prod} has {Primitive:String:tag}")
        assert kept.model is first and info.value is not None

    def test_separate_in_memory_databases_do_not_share_claims(self, make_model, registrations):
        models = [make_model(), make_model()]
        for m in models:
            Concept(m, "Prod", identify_by={"pid": Integer})
            Relationship(m, "{Concept:Prod} has {Primitive:String:tag}")

    def test_composite_identity_is_refused(self, model):
        Concept(model, "Line", identify_by={"order_id": Integer, "line_no": Integer})
        with pytest.raises(ValueError) as info:
            Relationship(model, "{Concept:Line} has {Primitive:String:note}")
        assert str(info.value).startswith(
            "Relationship 'note' on 'Line' is a relationship to a primitive, which is stored in a bridge "
            "table keyed by a single source column -- but 'Line' has a composite primary key "
            "('order_id', 'line_no')."
        )


class TestRename:
    def test_rows_follow_the_new_name(self, model, prod):
        rel = Relationship(model, "{Concept:Prod} has {Primitive:String:tag}")
        model.con.execute("INSERT INTO rel_prod_tag VALUES (1, 'red'), (1, 'blue')")
        prod.label = rel
        assert rel.mapped_to.table_name == "rel_prod_label"
        assert sorted(model.con.execute("SELECT source_id, label FROM rel_prod_label").fetchall()) == [
            (1, "blue"), (1, "red"),
        ]
        tables = {r[0] for r in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
        assert "rel_prod_tag" not in tables
        assert "rel_prod_tag" not in model._primitive_bridge_names
        assert model._primitive_bridge_names["rel_prod_label"] is rel

    def test_failed_copy_keeps_the_old_table_and_mapping(self, model, prod):
        rel = Relationship(model, "{Concept:Prod} has {Primitive:String:tag}")
        old = rel.mapped_to
        model.con.execute("INSERT INTO rel_prod_tag VALUES (1, 'red')")
        model.con.execute("CREATE TABLE rel_prod_label (source_id BIGINT, label INTEGER, PRIMARY KEY (source_id, label))")
        with pytest.raises(ValueError, match="copying the rows of the bridge table 'rel_prod_tag' into 'rel_prod_label' failed"):
            prod.label = rel
        assert rel.mapped_to is old and rel._primitive_bridges["Prod"] is old
        assert model.con.execute("SELECT * FROM rel_prod_tag").fetchall() == [(1, "red")]
        assert model._primitive_bridge_names["rel_prod_tag"] is rel
