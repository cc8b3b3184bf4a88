"""Traversal variables: reused names, stub concepts, renames, accessors and path patterns."""

import pytest

from morvik_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from morvik_duckdb.sql.model_session import session_of
from morvik_duckdb.dsl.path import (
    _PATH_STUB_PROPS, _RPQ_STUB_PROPS, PathNodeConceptReference, PathTraversalNodeIndex, RepeatPattern,
    _traversal_stub,
)


def test_names_are_claimed_per_prefix_and_reused_after_canonicalisation(people):
    model, person, follows, works = people
    pattern = model.path(person.follows.repeat(1, 3))
    first, second = pattern.all_paths(), pattern.all_paths()
    assert (first._var_name, second._var_name) == ("path_var_q0", "path_var_q1")
    assert first.concept is not second.concept and str(first.alias) == "path_var_q0_tbl"
    assert model.rpq(1, follows).paths()._var_name == "rpq_var_q0"
    assert session_of(model).compiling.traversal_var_gen == {"path_var": 2, "rpq_var": 1}
    query = model.select(first.path_id, second.path_id)
    canonicalize_traversal_vars(query)
    assert session_of(model).compiling.traversal_var_gen == {}
    concepts = dict(model._concepts)
    model._schema_dirty = False
    again = pattern.all_paths()
    assert again._var_name == "path_var_q0" and again.concept is first.concept
    assert dict(model._concepts) == concepts and not model._schema_dirty


def test_taken_names_are_skipped_and_layouts_are_part_of_a_stub(people):
    model, person, follows, works = people
    model.Concept("path_var_q0_tbl")
    walk = model.path(person.follows.repeat(1, 1)).all_paths()
    assert walk._var_name == "path_var_q1"
    walk._rebind_traversal_var("path_var_q0")
    assert walk._var_name == "path_var_q1"
    assert _traversal_stub(model, "path_var_q1", _RPQ_STUB_PROPS) is None
    stub = _traversal_stub(model, "path_var_q1", _PATH_STUB_PROPS)
    assert stub is walk.concept and list(stub.identify_by) == ["path_id"]
    assert [(n, p.column_name) for n, p in stub.properties.items()] == list(_PATH_STUB_PROPS)


def test_rename_moves_length_and_node_references(people):
    model, person, follows, works = people
    walk = model.path(person.follows.repeat(1, 2)).all_paths()
    index = walk.nodes["index"]
    node_ref = person(walk.nodes)
    assert isinstance(node_ref, PathNodeConceptReference) and person(walk.nodes) is node_ref
    nodes, length = walk.nodes, walk.length
    assert walk.length is length
    walk._rebind_traversal_var("path_var_q7")
    assert str(walk.alias) == "path_var_q7_tbl" and walk.length is not length
    assert str(node_ref.alias) == "path_var_q7_node" and repr(node_ref) == "path_var_q7_node"
    assert repr(index) == "path_var_q7_tbl.step" and walk.nodes is nodes


@pytest.mark.parametrize(
    "get, error",
    [
        (lambda w: w.nodes["Index"], KeyError),
        (lambda w: w.nodes[0], KeyError),
        (lambda w: w.relationship_fields["idx"], KeyError),
        (lambda w: w.nodes(), TypeError),
        (lambda w: w.nodes(0, 1), TypeError),
        (lambda w: w.ref(), AttributeError),
        (lambda w: w.no_such_column, AttributeError),
    ],
)
def test_accessor_misuse(people, get, error):
    model, person, follows, works = people
    walk = model.path(person.follows.repeat(1, 2)).all_paths()
    with pytest.raises(error):
        get(walk)


def test_accessors_name_their_columns(people):
    model, person, follows, works = people
    walk = model.path(person.follows.repeat(1, 2)).all_paths()
    fields = walk.relationship_fields
    assert [repr(x) for x in (walk.nodes["index"], walk.nodes(3), fields["index"], fields["field_index"],
                              fields["field"])] == [
        "path_var_q0_tbl.step", "path_var_q0_tbl.node_id", "path_var_q0_tbl.step", "path_var_q0_tbl.fidx",
        "path_var_q0_tbl.field_1",
    ]
    assert isinstance(walk.nodes["index"], PathTraversalNodeIndex)
    assert walk.nodes["index"] is not walk.nodes["index"]


def test_ref_explains_how_walks_bind(people):
    from morvik_duckdb.dsl.path import PathTraversal

    with pytest.raises(AttributeError, match=r"^PathTraversal.ref\(\) does not exist") as raised:
        PathTraversal.ref()
    assert len(str(raised.value).split("\n")) == 5


def test_path_pattern_where_refuses_filters_it_would_ignore(people):
    model, person, follows, works = people
    pattern = model.path(person.follows.repeat(1, 2))
    assert pattern.where() is pattern
    with pytest.raises(NotImplementedError, match="cannot restrict a walk"):
        pattern.where(person.age > 3)


def test_repeat_patterns(people):
    model, person, follows, works = people
    exactly = follows.repeat(2)
    assert isinstance(exactly, RepeatPattern) and (exactly.min_hops, exactly.max_hops) == (2, 2)
    assert exactly.to_regex_string() == "(`follows`){2,2}"
    open_ended = RepeatPattern(follows, 1, None)
    assert open_ended.max_hops is None and repr(open_ended).endswith(".repeat(1, None)")


def test_package_function_path_uses_the_active_model(people):
    import morvik_duckdb

    model, person, follows, works = people
    assert morvik_duckdb.path(person.follows.repeat(1, 1)).model is model
