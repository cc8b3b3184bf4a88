"""Property schema synchronisation against a real DuckDB database: columns,
foreign keys, bridges, NOT NULL, the identity guards and registrations."""

import types

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.expression import PropertyReference
from morvik_duckdb.dsl.property import ForeignKey, Property
from morvik_duckdb.dsl.property_schema import (
    _raise_if_phantom_identity_column,
    _raise_if_single_column_fk_targets_composite_identity,
    apply_required_not_null,
    sync_property_schema,
)
from morvik_duckdb.dsl.relationship import JoinTable
from morvik_duckdb.dsl.types import Integer, String


@pytest.fixture
def person(model):
    return Concept(model, "Person", identify_by={"pid": Integer})


@pytest.fixture
def org(model):
    return Concept(model, "Org", identify_by={"code": String})


def test_primitive_column_and_registration(model, person, registrations, columns):
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    Property(model, "{Concept:Person} has nickname")
    assert columns(model, "person")[1:] == [("age", "BIGINT"), ("has_nickname", "VARCHAR")]
    assert ("Person", "age", "age") in registrations.of("vesk_register_property")


def test_foreign_key_column_and_registrations(model, person, org, registrations, columns, sql_log):
    sql_log.clear()
    prop = Property(model, "{Concept:Person} works at {Concept:Org}", required=True)
    assert isinstance(prop.mapped_to, ForeignKey) and prop.mapped_to.column_name == "works_at_id"
    assert 'ALTER TABLE "person" ADD COLUMN "works_at_id" VARCHAR;' in sql_log
    not_null = 'ALTER TABLE "person" ALTER COLUMN "works_at_id" SET NOT NULL;'
    assert not_null in sql_log
    assert registrations.of("vesk_register_fk") == [("person", "works_at_id", "org", "code")]
    assert registrations.of("vesk_register_relationship") == [("Person", "works_at", "Org", "FK:works_at_id")]


def test_existing_foreign_key_column_runs_no_alter(model, person, org, registrations, sql_log):
    model.con.execute('ALTER TABLE person ADD COLUMN "employer" VARCHAR')
    sql_log.clear()
    Property(model, "{Concept:Person} works at {Concept:Org}", mapped_to=ForeignKey("employer"))
    assert not any(s.startswith("ALTER TABLE") for s in sql_log)
    assert registrations.of("vesk_register_relationship") == [("Person", "works_at", "Org", "FK:employer")]


@pytest.mark.parametrize(
    "reading, mapping, ddl",
    [
        (
            "{Concept:Person} mentors {Concept:Org}",
            JoinTable("mentoring", "p", "o"),
            'CREATE TABLE IF NOT EXISTS "mentoring" ("p" BIGINT, "o" VARCHAR, PRIMARY KEY ("p", "o"));',
        ),
        (
            "{Concept:Person} ships to {Concept:Org} on {Primitive:Date:day} {Primitive:Float:qty}",
            JoinTable("ships", "p", "o"),
            'CREATE TABLE IF NOT EXISTS "ships" ("p" BIGINT, "o" VARCHAR, "day" DATE, "qty" DOUBLE, '
            'PRIMARY KEY ("p", "o", "day"));',
        ),
        (
            "{Concept:Person} likes {Concept:Org}",
            JoinTable("likes", "p", "o", source_qualified=True, target_qualified=True),
            'CREATE TABLE IF NOT EXISTS "likes" ("p" VARCHAR, "o" VARCHAR, PRIMARY KEY ("p", "o"));',
        ),
    ],
)
def test_bridge_ddl(model, person, org, registrations, sql_log, reading, mapping, ddl):
    sql_log.clear()
    prop = Property(model, reading, mapped_to=mapping)
    assert ddl in sql_log
    (rel,) = registrations.of("vesk_register_relationship")
    fks = registrations.of("vesk_register_fk")
    if mapping.source_qualified:
        assert rel[3] == "JT:likes:p:o@qq" and fks == []
    else:
        assert fks == [(mapping.table_name, "p", "person", "pid"), (mapping.table_name, "o", "org", "code")]
    if prop.target_type is not None:
        assert rel[3] == "JT:ships:p:o!day#qty"


def test_index_role_named_like_a_key_is_refused_before_create(model, person, org, sql_log):
    sql_log.clear()
    with pytest.raises(ValueError, match="declares an index role 'P'"):
        Property(
            model,
            "{Concept:Person} ships to {Concept:Org} on {Primitive:Integer:P} {Primitive:Float:qty}",
            mapped_to=JoinTable("ships", "p", "o"),
        )
    assert not any("CREATE TABLE" in s for s in sql_log)


@pytest.mark.parametrize(
    "mapping, message",
    [
        (None, "needs an explicit mapped_to=JoinTable(table_name, src_key, tgt_key)"),
        ("weird", "has an unrecognized mapped_to (str: 'weird') -- expected a ForeignKey or JoinTable instance."),
    ],
)
def test_mapping_refusals_run_no_statement(model, person, org, sql_log, mapping, message):
    prop = Property(
        model, "{Concept:Person} rates {Concept:Org} with {Primitive:Float:score}",
        mapped_to=JoinTable("r", "a", "b"), sync=False,
    )
    prop.mapped_to = mapping
    sql_log.clear()
    with pytest.raises(ValueError) as info:
        sync_property_schema(prop, person)
    assert message in str(info.value)
    assert str(info.value).startswith("Property 'score' (source 'Person', target 'Org')")
    assert sql_log == []


def test_failed_add_column_is_reported_and_not_registered(model, registrations, sql_log):
    model.con.execute("CREATE TABLE base_rows (pid BIGINT PRIMARY KEY)")
    model.con.execute("CREATE VIEW viewed AS SELECT * FROM base_rows")
    Concept(model, "Viewed", identify_by={"pid": Integer})
    registrations.clear()
    with pytest.raises(ValueError) as info:
        Property(model, "{Concept:Viewed} has {Primitive:Integer:age}")
    assert "needs the column 'age' on table 'viewed', but adding it failed" in str(info.value)
    assert info.value.__cause__ is not None
    assert registrations.of("vesk_register_property") == []


def test_failed_bridge_create_is_reported_and_not_registered(model, person, org, registrations, monkeypatch):
    def failing(real):
        def run(sql, *args, **kwargs):
            if sql.startswith('CREATE TABLE IF NOT EXISTS "mentoring"'):
                raise RuntimeError("disk full")
            return real(sql, *args, **kwargs)
        return run

    # A declaration's own statement goes by either road, as the model knows its tables or not.
    monkeypatch.setattr(model.con, "execute", failing(model.con.execute))
    monkeypatch.setattr(model.con, "execute_declaration", failing(model.con.execute_declaration))
    with pytest.raises(ValueError, match="needs the bridge table 'mentoring', but creating it failed: disk full"):
        Property(model, "{Concept:Person} mentors {Concept:Org}", mapped_to=JoinTable("mentoring", "p", "o"))
    assert registrations.of("vesk_register_fk") == [] and registrations.of("vesk_register_relationship") == []


class TestRequiredNotNull:
    def prop(self, model, required=True):
        return types.SimpleNamespace(required=required, model=model)

    @pytest.mark.parametrize("required", [False, None])
    def test_not_required_runs_nothing(self, model, sql_log, required):
        sql_log.clear()
        assert apply_required_not_null(self.prop(model, required), "t", "c") is None
        assert apply_required_not_null(types.SimpleNamespace(model=model), "t", "c") is None
        assert sql_log == []

    def test_null_rows_give_the_hint(self, model):
        model.con.execute('CREATE TABLE "we""ird" ("co""l" INTEGER)')
        model.con.execute('INSERT INTO "we""ird" VALUES (NULL)')
        with pytest.raises(ValueError) as info:
            apply_required_not_null(self.prop(model), 'we"ird', 'co"l')
        text = str(info.value)
        assert text.startswith('we"ird.co"l was declared required=True, but it could not be made NOT NULL: ')
        assert text.endswith(
            ". The usual cause is that the column already contains NULL rows -- declare the property "
            "before loading data, or fix the rows that have no value for it."
        )
        assert info.value.__cause__ is not None

    def test_other_errors_have_no_hint(self, model):
        with pytest.raises(ValueError) as info:
            apply_required_not_null(self.prop(model), "missing_table", "c")
        assert str(info.value).endswith(".") and "The usual cause" not in str(info.value)


class TestIdentityGuards:
    def test_phantom_identity_column_on_a_brownfield_table(self, model):
        model.con.execute('CREATE TABLE mail ("Date received" DATE, body VARCHAR)')
        with pytest.raises(ValueError) as info:
            Concept(model, "Mail", identify_by={"date_received": "Date"})
        assert str(info.value) == (
            "identify_by key 'date_received' on concept 'Mail' has no matching column 'date_received' "
            "on the existing table 'mail' -- did you mean 'Date received'?"
        )
        assert [row[0] for row in model.con.execute("DESCRIBE mail").fetchall()] == ["Date received", "body"]

    def test_phantom_guard_is_silent_for_own_tables_and_other_members(self, model):
        owner = types.SimpleNamespace(
            _table_pre_existed=False, table_name="t", _concept_name="N", get_identity_scheme=lambda: {"k": 1}
        )
        _raise_if_phantom_identity_column(types.SimpleNamespace(name="k", model=model), owner, owner, "k")
        owner._table_pre_existed = True
        _raise_if_phantom_identity_column(types.SimpleNamespace(name="other", model=model), owner, owner, "x")

    def test_phantom_guard_without_suggestion(self, model):
        owner = types.SimpleNamespace(
            _table_pre_existed=True, table_name="nope", _concept_name="N", get_identity_scheme=lambda: {"k": 1}
        )
        with pytest.raises(ValueError) as info:
            _raise_if_phantom_identity_column(types.SimpleNamespace(name="k", model=model), owner, owner, "k")
        assert str(info.value).endswith("on the existing table 'nope'")

    def test_single_column_fk_to_composite_identity(self):
        target = types.SimpleNamespace(
            _concept_name="Line", get_identity_scheme=lambda: {"order_id": 1, "line_no": 2}
        )
        prop = types.SimpleNamespace(name="line")
        with pytest.raises(ValueError) as info:
            _raise_if_single_column_fk_targets_composite_identity(prop, target, "ORDER_ID")
        assert str(info.value).startswith(
            "Property 'line' maps to column 'ORDER_ID', the same name as one of 'Line''s OWN identity "
            "columns -- but 'Line''s identity is composite (['order_id', 'line_no'])"
        )
        _raise_if_single_column_fk_targets_composite_identity(prop, target, "order_ref")
        single = types.SimpleNamespace(_concept_name="S", get_identity_scheme=lambda: {"order_id": 1})
        _raise_if_single_column_fk_targets_composite_identity(prop, single, "order_id")


class TestSubtypes:
    def test_property_reaches_existing_subtypes_in_declaration_order(self, model, registrations, columns):
        base = Concept(model, "Base", identify_by={"bid": Integer})
        mid = Concept(model, "Mid", extends=[base])
        leaf = Concept(model, "Leaf", extends=[mid])
        registrations.clear()
        prop = Property(model, "{Concept:Base} has {Primitive:Integer:size}")
        for concept, table in [(mid, "mid"), (leaf, "leaf")]:
            assert concept.properties["size"] is prop
            assert isinstance(concept.__dict__["size"], PropertyReference)
            assert ("size", "BIGINT") in columns(model, table)
        assert [p[0] for p in registrations.of("vesk_register_property")] == ["Base", "Mid", "Leaf"]

    def test_subtype_that_refuses_the_column_gets_nothing_and_a_warning(self, model, registrations):
        base = Concept(model, "Base", identify_by={"bid": Integer})
        model.con.execute("CREATE VIEW frozen AS SELECT 1::BIGINT AS bid")
        frozen = Concept(model, "Frozen", table_name="frozen", extends=[base])
        registrations.clear()
        with pytest.warns(RuntimeWarning, match="was not extended to the subtype 'Frozen'"):
            Property(model, "{Concept:Base} has {Primitive:Integer:size}")
        assert "size" not in frozen.properties
        assert [p[0] for p in registrations.of("vesk_register_property")] == ["Base"]

    def test_bridge_property_gives_subtypes_only_the_member(self, model, org, registrations):
        base = Concept(model, "Base", identify_by={"bid": Integer})
        sub = Concept(model, "Sub", extends=[base])
        registrations.clear()
        prop = Property(model, "{Concept:Base} follows {Concept:Org}", mapped_to=JoinTable("follows", "s", "t"))
        assert sub.properties["follows"] is prop
        assert [p[0] for p in registrations.of("vesk_register_relationship")] == ["Base"]
