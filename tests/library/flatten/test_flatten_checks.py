"""Support checks: every reason at once, the depth refusals, event-time and window validation,
and refused option values."""

import pytest

from morvik_duckdb import Date, DateTime, Float, Integer, String
from morvik_duckdb.dsl.property import ForeignKey
from morvik_duckdb.dsl.relationship import Relationship
from morvik_duckdb.reasoners.predictive import predictive_flatten as pf

DEPTH_TEXT = ("predictive_flatten only supports max_depth=1 (direct parents + direct children) or max_depth=2 "
              "(also grandchildren, numeric rollup only) today; deeper multi-hop rollups are future work, not yet "
              "implemented.")


def _root_and_child(m):
    root = m.Concept("Root", identify_by={"id": Integer})
    m.Property(f"{root} has {DateTime:at}")
    m.Property(f"{root} has {String:label}")
    child = m.Concept("Child", identify_by={"cid": Integer})
    m.Property(f"{child} belongs to {root:kids}")
    m.Property(f"{child} has {Date:happened}")
    return root, child


@pytest.mark.parametrize("depth", [0, 3, "2"])
def test_unsupported_depth_raises_whatever_the_schema(model, depth):
    root, _ = _root_and_child(model)
    with pytest.raises(NotImplementedError) as info:
        pf.check_flatten_supported(model, root, max_depth=depth)
    assert str(info.value) == DEPTH_TEXT


def test_depth_two_with_a_cutoff_raises_before_other_faults(model):
    root = model.Concept("Root", identify_by={"a": Integer, "b": Integer})
    with pytest.raises(NotImplementedError, match="max_depth=2 together with cutoff_col"):
        pf.build_flatten_sql(model, root, max_depth=2, cutoff_col="nope", windows=["soon"])


def test_supported_shape_has_no_reason(model):
    root, _ = _root_and_child(model)
    parent = model.Concept("Parent", identify_by={"pid": Integer})
    model.Property(f"{root} under {parent:parent}")
    assert pf.check_flatten_supported(model, root) == []


def test_reasons_in_step_order_and_flatten_error_joins_them(model):
    root = model.Concept("Root", identify_by={"a": Integer, "b": Integer})
    other = model.Concept("Other", identify_by={"id": Integer})
    model.Relationship(f"{root} links {other:peer}")
    reasons = pf.check_flatten_supported(model, root, cutoff_col="a")
    assert reasons == [
        "Root has a composite primary key (['a', 'b']) -- flattening only supports a single-column PK.",
        "Root itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas.",
        "cutoff_col='a' is not a Date/DateTime property on Root.",
    ]
    assert pf.check_flatten_supported(model, other) == [
        "Other is the target of a many-to-many (JoinTable) relationship declared on another concept -- "
        "flattening only supports 1:N/N:1 schemas."
    ]
    with pytest.raises(pf.FlattenError) as info:
        pf.create_flatten_view(model, root, "never", cutoff_col="a")
    assert str(info.value) == "; ".join(reasons)
    assert model.con.execute("SELECT COUNT(*) FROM duckdb_views() WHERE view_name = 'never'").fetchone() == (0,)


def test_self_references_on_both_sides(model):
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property(f"{node} reports to {node:boss}")
    Relationship(model, f"{node} mentors {node:mentee}", mapped_to=ForeignKey("mentor_id"))
    assert pf.check_flatten_supported(model, node) == [
        "Node.boss is a self-referential FK (parent side).",
        "Node.mentee is a self-referential FK (child side).",
    ]


def test_depth_two_reasons(model):
    root, child = _root_and_child(model)
    other = model.Concept("Other", identify_by={"oid": Integer})
    grand = model.Concept("Grand", identify_by={"gid": Integer})
    model.Property(f"{grand} of {child:grands}")
    model.Relationship(f"{grand} tagged {other:tags}")
    Relationship(model, f"{child} follows {child:next}", mapped_to=ForeignKey("next_of"))
    Relationship(model, f"{root} favours {child:fav}", mapped_to=ForeignKey("fav_of"), fk_on_source=True)
    assert pf.check_flatten_supported(model, root) == []  # depth 1 never looks at grandchildren
    assert pf.check_flatten_supported(model, root, max_depth=2) == [
        "Child.fav (a grandchild edge of Root via kids) points back to Root itself -- a depth-2 rollup cycle "
        "back to root is not supported.",
        "Grand (a grandchild of Root via kids.grands) has a many-to-many (JoinTable) relationship -- "
        "flattening only supports 1:N/N:1 schemas.",
        "Child.next is a self-referential FK (grandchild side, via Root.kids).",
    ]


def test_depth_two_child_pointing_back_and_composite_child(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    child = model.Concept("Child", identify_by={"a": Integer, "b": Integer})
    model.Property(f"{child} belongs to {root:kids}")
    assert pf.check_flatten_supported(model, root, max_depth=2) == []  # no grandchildren: no key check
    Relationship(model, f"{root} loves {child:loved}", mapped_to=ForeignKey("loved_by"))
    grand = model.Concept("Grand", identify_by={"gid": Integer})
    model.Property(f"{grand} of {child:grands}")
    assert pf.check_flatten_supported(model, root, max_depth=2) == [
        "Child (a child of Root via kids) has a composite primary key -- depth-2 rollup requires a "
        "single-column PK on the child.",
        "Child (a child of Root via loved) has a composite primary key -- depth-2 rollup requires a "
        "single-column PK on the child.",
    ]


@pytest.mark.parametrize(
    "window, reason",
    [
        ("30 days", None),
        ("1 day 12:00:00", None),
        ("0 days", "windows entry '0 days' must be a positive duration (e.g. '30 days') -- zero or negative "
                   "durations are not supported."),
        ("-1 day", "windows entry '-1 day' must be a positive duration (e.g. '30 days') -- zero or negative "
                   "durations are not supported."),
        ("soon", "windows entry 'soon' could not be parsed as a duration (e.g. '30 days')."),
        ("1 day') OR (1=1", "windows entry \"1 day') OR (1=1\" could not be parsed as a duration (e.g. '30 days')."),
    ],
)
def test_window_duration_reason(model, window, reason):
    assert pf._window_duration_reason(model, window) == reason


def test_bad_window_leaves_an_open_transaction_usable(model):
    model.con.execute("BEGIN")
    model.con.execute("CREATE TABLE scratch (x INTEGER)")
    assert pf._window_duration_reason(model, "soon") is not None
    assert model.con.execute("SELECT COUNT(*) FROM scratch").fetchone() == (0,)
    model.con.execute("ROLLBACK")


def test_windows_without_cutoff_and_time_column_reasons(model):
    root, child = _root_and_child(model)
    assert pf.check_flatten_supported(model, root, windows=["soon", "7 days"]) == [
        "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, and has "
        "no effect without one.",
        "windows entry 'soon' could not be parsed as a duration (e.g. '30 days').",
    ]
    assert pf.check_flatten_supported(model, root, windows=[]) == []
    assert pf.check_flatten_supported(model, root, child_time_cols={"Child": "nope"}) == []
    model.Property(f"{child} has {DateTime:shipped}")
    assert pf.check_flatten_supported(model, root, cutoff_col="at") == [
        "Child (a child via kids) has 2 Date/DateTime columns ['happened', 'shipped'] -- ambiguous for "
        "cutoff-aware rollup; pass child_time_cols={'Child': '<name>'} to disambiguate."
    ]
    assert pf.check_flatten_supported(model, root, cutoff_col="at", child_time_cols={"Child": "shipped"}) == []
    assert pf.check_flatten_supported(model, root, cutoff_col="label", child_time_cols={"Child": "cid"}) == [
        "cutoff_col='label' is not a Date/DateTime property on Root.",
        "child_time_cols override 'cid' for Child is not a Date/DateTime property on that concept.",
    ]


@pytest.mark.parametrize("child_time_cols, column", [(None, "happened_col"), ({}, "happened_col"),
                                                     ({"Child": "other"}, "other")])
def test_resolved_child_time_column_is_the_physical_column(model, child_time_cols, column):
    root = model.Concept("Root", identify_by={"id": Integer})
    child = model.Concept("Child", identify_by={"cid": Integer})
    model.Property(f"{child} belongs to {root:kids}")
    model.Property(f"{child} has {Date:happened}", column_name="happened_col")
    model.Property(f"{child} has {Float:other}")
    assert pf._resolve_child_time_column(child, child_time_cols) == column
    lone = model.Concept("Lone", identify_by={"id": Integer})
    model.Property(f"{lone} belongs to {root:lone}")
    assert pf._child_time_column_reason(lone, "lone", None) == (
        "Lone (a child via lone) has no Date/DateTime column for cutoff-aware rollup -- pass "
        "child_time_cols={...} to name one, or omit cutoff_col."
    )


@pytest.mark.parametrize(
    "options, error, text",
    [
        ({"max_columns": -1}, ValueError, "max_columns must be at least 0"),
        ({"categorical_topk": 0}, ValueError, "categorical_topk must be at least 1"),
        ({"categorical_topk": -3}, ValueError, "categorical_topk must be at least 1"),
        ({"max_columns": 2.5}, TypeError, "max_columns must be a whole number"),
        ({"categorical_topk": True}, TypeError, "categorical_topk must be a whole number"),
    ],
)
def test_bad_budget_options_are_refused(model, options, error, text):
    root, child = _root_and_child(model)
    with pytest.raises(error, match=text):
        pf.build_flatten_sql(model, root, **options)
    with pytest.raises(error, match=text):
        if "max_columns" in options:
            pf._budgeted_child_agg_properties(model, child, options["max_columns"])
        else:
            pf._categorical_agg_properties(model, child, options["categorical_topk"], 0.01)
