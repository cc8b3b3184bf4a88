"""Readings: the placeholder grammar and the inferred member name."""

import pytest

from morvik_duckdb.dsl.property import infer_name, parse_fstring, parse_fstring_placeholders


@pytest.mark.parametrize(
    "reading, records",
    [
        ("Person has age", []),
        (
            "{Concept:Person} is parent of {Concept:Person}",
            [
                {"type": "Concept", "name": "Person", "role": None},
                {"type": "Concept", "name": "Person", "role": None},
            ],
        ),
        ("{Concept:Person:parent}", [{"type": "Concept", "name": "Person", "role": "parent"}]),
        (
            "{Primitive:Number.size(10,2):amount}",
            [{"type": "Primitive", "name": "Number.size(10,2)", "role": "amount"}],
        ),
        # Not placeholders: a blank in the decimal, lower-case kind, empty role,
        # hyphenated role, two role parts.
        ("{Primitive:Number.size(10, 2)}", []),
        ("{concept:Person}", []),
        ("{Concept:Person:}", []),
        ("{Concept:Person:co-author}", []),
        ("{Primitive:Integer:x:y}", []),
    ],
)
def test_placeholder_records(reading, records):
    assert parse_fstring_placeholders(reading) == records


def test_records_keep_key_order():
    (record,) = parse_fstring_placeholders("{Concept:Person:parent}")
    assert list(record) == ["type", "name", "role"]


def test_parse_fstring_groups_by_kind_and_role():
    reading = "{Concept:A:x} with {Concept:B} and {Primitive:Integer} at {Primitive:Float:qty}"
    assert parse_fstring(reading) == (["B"], [("A", "x")], ["Integer"], [("Float", "qty")])
    assert parse_fstring("no placeholders") == ([], [], [], [])


@pytest.mark.parametrize(
    "reading, name",
    [
        ("{Concept:Person} is parent of {Concept:Person}", "is_parent_of"),
        ("Person has age", "person_has_age"),
        ("{Concept:Person}, {Primitive:Integer}!", ""),
        ("{Concept:Order} has total {Primitive:Number.size(10,2)}", "has_total_primitive_number_size_10_2"),
        ("{Concept:A} IS Co-Author_of {Concept:B}", "is_co_author_of"),
        ("{concept:Person} x {Concept:Person:} {Primitive:Integer:x:y}", "x"),
        ("{Concept:Person:co-author} y", "concept_person_co_author_y"),
    ],
)
def test_infer_name(reading, name):
    assert infer_name(reading) == name
