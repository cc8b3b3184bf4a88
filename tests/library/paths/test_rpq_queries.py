"""RpqQuery: its start, filter, selector and restrictor checks, and the result variables."""

import re

import pytest

from morvik_duckdb import rpq

RESTRICTORS = re.escape("['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK']")
SELECTORS = re.escape("['ALL_SHORTEST', 'ANY', 'ANY_K', 'ANY_SHORTEST', 'REACHABLE', 'SHORTEST_K', 'SHORTEST_K_GROUPS']")


@pytest.mark.parametrize(
    "start, values",
    [("a", ["a"]), ((1, 2), [1, 2]), ([], []), ((), []), (True, [True]), (1.5, [1.5])],
)
def test_literal_starts(people, start, values):
    model, person, follows, works = people
    query = model.rpq(start, follows)
    assert query.start_values == values and query.start_concept_name is None
    assert (query.selector_name, query.k, query.restrictor) == ("ANY_SHORTEST", 0, "WALK")


@pytest.mark.parametrize(
    "selector, name, k",
    [("ANY", "ANY", 0), (rpq.Selector.SHORTEST(3), "SHORTEST_K", 3), (("ANY_K", 2), "ANY_K", 2),
     (("ANY", 5), "ANY", 5), (rpq.Selector.SHORTEST_GROUPS(2), "SHORTEST_K_GROUPS", 2)],
)
def test_selectors(people, selector, name, k):
    model, person, follows, works = people
    query = model.rpq(1, follows, selector=selector)
    assert (query.selector_name, query.k) == (name, k)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(start=1, restrictor="walk"), ValueError, "restrictor must be one of " + RESTRICTORS + ", got 'walk'"),
        (dict(start=1, selector="SHORTEST"), ValueError, "selector must be one of " + SELECTORS + ", got 'SHORTEST'"),
        (dict(start=1, selector=("SHORTEST_K",)), ValueError, r"exactly 2 elements \(name, k\), got \('SHORTEST_K',\)"),
        (dict(start=None), TypeError, "rpq start value None must be a literal scalar .* got NoneType"),
        (dict(start={1, 2}), TypeError, r"rpq start value \{1, 2\} .* got set"),
        (dict(start=[1], start_where=True), ValueError, "start_where is only valid when start is a Concept"),
        (dict(start=[], start_where=True), ValueError, "start_where is only valid when start is a Concept"),
        (dict(start=1, restrictor="bad", selector="bad"), ValueError, "restrictor must be one of"),
    ],
)
def test_refusals(people, kwargs, error, message):
    model, person, follows, works = people
    with pytest.raises(error, match=message):
        model.rpq(pattern=follows, **kwargs)


def test_concepts_among_start_values_are_refused(people):
    model, person, follows, works = people
    for start in ([1, person], person.ref(), [object(), person]):
        expected = "literal scalar" if isinstance(start, list) and not isinstance(start[0], int) else "sole value"
        with pytest.raises(TypeError, match=expected):
            model.rpq(start, follows)


def test_concept_start_and_its_filter(people):
    model, person, follows, works = people
    query = model.rpq(person, follows)
    assert (query.start_values, query.start_concept_name, query.start_where, query.start_pk_prop) == (
        [], "Person", None, None,
    )
    narrowed = model.rpq(person, follows, start_where=person.age > 3)
    assert narrowed.start_pk_prop == "pid"
    other = model.Concept("Other")
    with pytest.raises(ValueError, match="must only reference start's own properties"):
        model.rpq(person, follows, start_where=other.ref().id == 1)


def test_unusable_pattern_is_refused_before_a_bad_selector(people):
    model, person, follows, works = people
    with pytest.raises(TypeError, match="Cannot use int"):
        model.rpq(1, 5, selector="nope")
    with pytest.raises(ValueError, match="restrictor must be one of .* got None"):
        rpq.RpqQuery(model, 1, follows, restrictor=None)


def test_results_are_independent_variables_with_their_columns(people):
    model, person, follows, works = people
    query = model.rpq(1, follows)
    first, second = query.paths(), query.all_paths()
    assert first._var_name == "rpq_var_q0" and second._var_name == "rpq_var_q1"
    assert repr(first) == "rpq_var_q0_tbl.path_id"
    assert first.group.prop_obj.column_name == "group_num" and first.rank.prop_obj.column_name == "rank_num"
    assert first.edges["label"].prop_obj is first.labels.prop_obj
    for key in ("labels", 0):
        with pytest.raises(KeyError):
            first.edges[key]


def test_start_filter_needs_a_single_identity_property(people):
    from morvik_duckdb import Integer

    model, person, follows, works = people
    pair = model.Concept("Pair", identify_by={"x": Integer, "y": Integer})
    model.Property("{Concept:Pair} has {Primitive:Integer:w}")
    assert model.rpq(pair, follows).start_pk_prop is None
    with pytest.raises(ValueError, match=re.escape("requires concept 'Pair' to have exactly one identity property, "
                                                   "got ['x', 'y']")):
        model.rpq(pair, follows, start_where=pair.w > 1)
    bare = model.Concept("Bare")
    model.Property("{Concept:Bare} has {Primitive:Integer:w}")
    assert model.rpq(bare, follows, start_where=bare.w > 1).start_pk_prop == "id"
