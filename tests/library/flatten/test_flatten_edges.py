"""Parent and child edges found from both places a foreign-key column can live, without
prediction companions, with via names unique within each list."""

from morvik_duckdb import Integer, String
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.reasoners.predictive import predictive_flatten as pf


def _named(edges):
    return [(concept._concept_name, fk, via) for concept, fk, via in edges]


def test_isolated_concept_has_no_edges(model):
    lone = model.Concept("Lone", identify_by={"id": Integer})
    assert pf._parent_edges(model, lone) == [] and pf._child_edges(model, lone) == []


def test_parent_order_and_both_sides_of_a_foreign_key(model):
    other = model.Concept("Other", identify_by={"id": Integer})
    root = model.Concept("Root", identify_by={"id": Integer})
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    model.Property(f"{root} has {a:a}")
    model.Property(f"{root} has {b:b}")
    Relationship(model, f"{other} owns {root:c}", mapped_to=ForeignKey("c_ref"))
    kid = model.Concept("Kid", identify_by={"id": Integer})
    model.Property(f"{kid} of {root:kids}")
    Relationship(model, f"{root} leads {kid:led}", mapped_to=ForeignKey("led_by"))
    assert _named(pf._parent_edges(model, root)) == [("A", "a_id", "a"), ("B", "b_id", "b"), ("Other", "c_ref", "c")]
    # Other concepts' declarations come before the root's own.
    assert _named(pf._child_edges(model, root)) == [("Kid", "kids_id", "kids"), ("Kid", "led_by", "led")]


def test_repeated_via_names_are_numbered(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    first = model.Concept("First", identify_by={"id": Integer})
    second = model.Concept("Second", identify_by={"id": Integer})
    model.Property(f"{first} of {root:customer}")
    model.Property(f"{second} of {root:customer}")
    assert _named(pf._child_edges(model, root)) == [("First", "customer_id", "customer"),
                                                    ("Second", "customer_id", "customer_2")]


def test_same_declaration_under_two_keys_and_inherited_copies_give_one_edge(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    base = model.Concept("Base", identify_by={"id": Integer})
    prop = model.Property(f"{base} of {root:owner}")
    base.properties["owner_again"] = prop
    model.Concept("Sub", extends=[base])
    assert _named(pf._child_edges(model, root)) == [("Base", "owner_id", "owner")]


def test_prediction_companions_are_skipped_case_sensitively(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    companion = model.Concept("TabICLPredictions_churn", identify_by={"id": Integer})
    model.Property(f"{companion} for {root:pred}")
    lower = model.Concept("tabiclpredictions_churn", identify_by={"id": Integer})
    model.Property(f"{lower} for {root:pred2}")
    assert _named(pf._child_edges(model, root)) == [("tabiclpredictions_churn", "pred2_id", "pred2")]
    assert pf._is_prediction_companion_concept(companion)


def test_many_to_many_tests(model):
    student = model.Concept("Student", identify_by={"id": Integer})
    course = model.Concept("Course", identify_by={"id": Integer})
    model.Relationship(f"{student} enrolled in {course:enrolled}")
    tagged = model.Concept("Tagged", identify_by={"id": Integer})
    model.Relationship(f"{tagged} has tag {String:tag}")
    assert (pf._has_many_to_many(student), pf._targeted_by_many_to_many(model, course)) == (True, True)
    assert (pf._has_many_to_many(course), pf._targeted_by_many_to_many(model, student)) == (False, False)
    assert pf._has_many_to_many(tagged) and not pf._targeted_by_many_to_many(model, tagged)
    assert pf._child_edges(model, course) == [] and pf._parent_edges(model, student) == []


def test_foreign_key_to_an_unknown_concept_yields_no_edge(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    ghost = model.Concept("Ghost", identify_by={"id": Integer})
    model.Property(f"{root} near {ghost:ghost}")
    del model._concepts["Ghost"]
    assert pf._parent_edges(model, root) == []
