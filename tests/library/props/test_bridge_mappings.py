"""JoinTable, mapping strings, key qualification and index key columns."""

import types

import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import (
    JoinTable,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_key_column_cannot_be_qualified,
    build_bridge_index_columns,
    jt_mapping_string,
    resolve_bridge_qualification,
)
from morvik_duckdb.dsl.types import Integer

BASE = "JT:rel_item_link_tgt:source_id:target_id"


@pytest.mark.parametrize(
    "index_keys, value_col, flags, text",
    [
        (None, None, (None, None), BASE),
        (["day", "hour"], "value", (True, False), BASE + "!day,hour#value@q-"),
        (None, None, (False, True), BASE + "@-q"),
        (None, None, (True, True), BASE + "@qq"),
        (None, None, (False, False), BASE),
        (None, None, (False, None), BASE),
        (None, "", (None, None), BASE),
        (None, "qty", (None, None), BASE + "#qty"),
        (["day"], None, (True, False), BASE + "!day@q-"),
    ],
)
def test_jt_mapping_string(index_keys, value_col, flags, text):
    mapping = JoinTable("rel_item_link_tgt", "source_id", "target_id", *flags, index_keys=index_keys)
    assert jt_mapping_string(mapping, value_col=value_col) == text


def test_value_bridge_mapping_string_and_duck_typed_mapping():
    mapping = types.SimpleNamespace(table_name="rel_p_tags", source_key="source_id", target_key="tags")
    assert jt_mapping_string(mapping, prefix="JV") == "JV:rel_p_tags:source_id:tags"


def test_join_table_copies_its_index_keys():
    keys = ["day"]
    mapping = JoinTable("t", "s", "g", index_keys=keys)
    keys.append("hour")
    assert mapping.index_keys == ["day"]
    assert (mapping.source_qualified, mapping.target_qualified) == (None, None)


@pytest.mark.parametrize(
    "qualified, key_sql",
    [(False, "x.id"), (None, "x.id"), (True, "concat('O''Brien:', x.id)")],
)
def test_bridge_endpoint_key_sql(qualified, key_sql):
    assert bridge_endpoint_key_sql("x.id", "O'Brien", qualified) == key_sql
    assert bridge_endpoint_key_sql("2", "Sub", True) == "concat('Sub:', 2)"


class TestEndpointVerdict:
    def test_verdicts(self, model):
        assert not bridge_endpoint_is_qualified(model, None)
        assert not bridge_endpoint_is_qualified(model, "")
        assert not bridge_endpoint_is_qualified(model, "Unknown")
        abstract = Concept(model, "Abstract")
        assert not bridge_endpoint_is_qualified(model, "Abstract")
        Concept(model, "Kid", extends=[abstract], identify_by={"kid": Integer})
        assert bridge_endpoint_is_qualified(model, "Abstract")
        concrete = Concept(model, "Concrete", identify_by={"cid": Integer})
        Concept(model, "Same", extends=[concrete])
        assert not bridge_endpoint_is_qualified(model, "Concrete")
        Concept(model, "Own", extends=[concrete], identify_by={"oid": Integer})
        assert bridge_endpoint_is_qualified(model, "Concrete")

    @pytest.mark.parametrize(
        "ddl, veto",
        [
            ("CREATE TABLE b (k VARCHAR)", False),
            ("CREATE TABLE b (k BIGINT)", True),
            ("CREATE TABLE b (k INTEGER)", True),
            ("CREATE TABLE b (k UUID)", True),
            ("CREATE TABLE b (other BIGINT)", False),
            (None, False),
        ],
    )
    def test_key_column_veto(self, model, ddl, veto):
        if ddl:
            model.con.execute(ddl)
        assert bridge_key_column_cannot_be_qualified(model, "b", "k") is veto

    def test_key_column_veto_never_raises(self):
        broken = types.SimpleNamespace(con=None)
        assert bridge_key_column_cannot_be_qualified(broken, "b", "k") is False
        assert bridge_key_column_cannot_be_qualified(broken, "", "k") is False


class TestResolution:
    @pytest.fixture
    def hierarchy(self, model):
        item = Concept(model, "Item")
        Concept(model, "Sub", extends=[item], identify_by={"sid": Integer})
        Concept(model, "Plain", identify_by={"pid": Integer})
        return model

    def test_unchanged_objects(self, hierarchy):
        fk = ForeignKey("c")
        assert resolve_bridge_qualification(hierarchy, fk, "Item", "Plain") is fk
        assert resolve_bridge_qualification(hierarchy, None, "Item", "Plain") is None
        stated = JoinTable("t", "s", "g", source_qualified=False, target_qualified=True)
        assert resolve_bridge_qualification(hierarchy, stated, "Item", "Plain") is stated

    def test_derives_only_unstated_ends(self, hierarchy):
        mapping = JoinTable("t", "s", "g", source_qualified=False, index_keys=["day"])
        resolved = resolve_bridge_qualification(hierarchy, mapping, "Item", "Item")
        assert resolved is not mapping and mapping.target_qualified is None
        assert (resolved.source_qualified, resolved.target_qualified) == (False, True)
        assert resolved.index_keys == ["day"] and resolved._stated_qualification == (False, None)

    def test_resolving_again_derives_again(self, model):
        item = Concept(model, "Item")
        first = resolve_bridge_qualification(model, JoinTable("t", "s", "g"), "Item", "Item")
        assert (first.source_qualified, first.target_qualified) == (False, False)
        Concept(model, "Sub", extends=[item], identify_by={"sid": Integer})
        again = resolve_bridge_qualification(model, first, "Item", "Item")
        assert (again.source_qualified, again.target_qualified) == (True, True)

    @pytest.mark.parametrize(
        "ddl, stated, qualified",
        [
            ("CREATE TABLE bridge (s BIGINT, g BIGINT)", None, False),
            ("CREATE TABLE bridge (s VARCHAR, g BIGINT)", None, True),
            (None, None, True),
            ("CREATE TABLE bridge (s BIGINT, g BIGINT)", True, True),
        ],
    )
    def test_existing_key_column_vetoes_qualification(self, hierarchy, ddl, stated, qualified):
        if ddl:
            hierarchy.con.execute(ddl)
        mapping = JoinTable("bridge", "s", "g", source_qualified=stated)
        resolved = resolve_bridge_qualification(hierarchy, mapping, "Item", "Plain")
        assert resolved.source_qualified is qualified and resolved.target_qualified is False


class TestIndexColumns:
    def declaration(self, *roles, name="rel"):
        return types.SimpleNamespace(name=name, extra_primitive_roles=list(roles))

    def test_columns_are_recorded_on_the_mapping(self):
        mapping = JoinTable("t", "s", "g", index_keys=["stale"])
        columns = build_bridge_index_columns(
            self.declaration(("Integer", "Day"), ("Date", None), ("String", "shift")),
            "t", mapping, reserved=("s", "g", None),
        )
        assert columns == [("Day", "BIGINT"), ("shift", "VARCHAR")]
        assert mapping.index_keys == ["Day", "shift"]
        assert build_bridge_index_columns(self.declaration(), "t", mapping) == [] and mapping.index_keys == []
        assert build_bridge_index_columns(self.declaration(("Integer", "d")), "t") == [("d", "BIGINT")]

    @pytest.mark.parametrize(
        "roles, reserved, role",
        [
            ([("Integer", "SOURCE_ID")], ("source_id", "target_id", "value"), "SOURCE_ID"),
            ([("Integer", "value")], ("source_id", "target_id", "value"), "value"),
            ([("Integer", "day"), ("Integer", "Day")], ("s", "g"), "Day"),
        ],
    )
    def test_clashing_role_is_refused(self, roles, reserved, role):
        mapping = JoinTable("t", "s", "g", index_keys=["kept"])
        with pytest.raises(ValueError) as info:
            build_bridge_index_columns(self.declaration(*roles, name="ships"), "t", mapping, reserved=reserved)
        assert str(info.value) == (
            "Relationship 'ships' declares an index role " + repr(role) + ", but its bridge table 't' "
            "already has a column of that name (an endpoint key or the value). Index roles become real "
            "columns beside them, so the name has to be distinct -- rename the role in the reading."
        )
        assert mapping.index_keys == ["kept"]
