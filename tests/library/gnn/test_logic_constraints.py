"""Constraints on the predicted property: analysis, static values, compilation, and numpy training."""

import warnings

import numpy as np
import pytest

from morvik_duckdb.dsl.expression import AliasedExpression, Expression, NegatedExpression
from morvik_duckdb.query.query import Query
from morvik_duckdb.reasoners.predictive import predictive_logic
from morvik_duckdb.reasoners.predictive.predictive_logic import (
    compile_logic_constraints,
    extract_properties_and_variables,
    load_static_property_values,
)
from morvik_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _Binary,
    _Const,
    _Not,
    _Ones,
    _Probs,
    compile_expr_numpy,
    logic_loss_and_grad,
)
from morvik_duckdb.reasoners.predictive.predictive_serving import predict_ids


@pytest.fixture
def world(planted):
    """The planted graph with a stored friendship between Person nodes: 1-2, 7-3, and 5 to a non-node."""
    planted.model.Relationship(f"{planted.person} knows {planted.person:friend}")
    planted.model.con.execute("INSERT INTO rel_person_friend_person VALUES (1, 2), (7, 3), (5, 999)")
    planted.index = {"Person": {i: i for i in range(len(planted.labels))}}
    return planted


def _sets(expr, world):
    props, vars_set = set(), set()
    extract_properties_and_variables(expr, "Person", "label", props, vars_set)
    return props, vars_set


def test_analysis_collects_static_properties_and_variables(world):
    person, edge = world.person, world.edge
    p1, p2 = person.ref(), person.ref()
    cases = [
        (None, set(), []),
        ([], set(), []),
        (Query(world.model, []), set(), []),
        (person.x1 > 18, {"x1"}, [person]),
        (person.label == 1, set(), [person]),
        (NegatedExpression(person.x1 > 18), {"x1"}, [person]),
        (Expression(p1.label, "&", p2.label), set(), [p1, p2]),
        (Expression(p1.label, "&", p1.x2), {"x2"}, [p1]),
        (Expression(person.x1, "&", p1.x1), {"x1"}, [person, p1]),
        (person.friend(p1), set(), [person, p1]),
        (edge.eid > 3, set(), []),
        (person.label(1), set(), [person]),
    ]
    for expr, props, variables in cases:
        got_props, got_vars = _sets(expr, world)
        assert got_props == props, expr
        assert {id(v) for v in got_vars} == {id(v) for v in variables}, expr


def test_static_values_follow_the_node_index(world):
    model = world.model
    index = {"Person": {3: 0, "1": 1, 999: 2}}
    x1 = dict(model.con.execute("SELECT id, x1 FROM person").fetchall())
    values = load_static_property_values(model, "Person", "x1", index)
    assert values.dtype == np.float32
    np.testing.assert_allclose(values, [x1[3], x1[1], 0.0], rtol=1e-6)
    missing = load_static_property_values(model, "Person", "no_such_column", index)
    np.testing.assert_array_equal(missing, np.zeros(3, dtype=np.float32))


def test_text_values_read_as_numbers(graph_class):
    from morvik_duckdb import Integer, Model, String

    m = Model("logic_text")
    try:
        thing = m.Concept("Thing", identify_by={"id": Integer})
        m.Property(f"{thing} has {String:flag}")
        m.con.execute("INSERT INTO thing VALUES (1, 'TRUE'), (2, 'False'), (3, '2.5'), (4, 'yes'), (5, ''), (6, NULL)")
        index = {"Thing": {str(i): i - 1 for i in range(1, 8)}}
        values = load_static_property_values(m, "Thing", "flag", index)
        np.testing.assert_allclose(values, [1.0, 0.0, 2.5, 0.0, 0.0, 0.0, 0.0])
    finally:
        m.close()


def test_compiled_nodes_by_condition_kind(world):
    person, p1 = world.person, world.person.ref()
    x1 = np.array([0.5, 2.0], dtype=np.float32)
    v2i = {str(p1.alias): [1, 0]}
    cases = [
        (True, _Const, 1.0),
        (False, _Const, 0.0),
        (3, _Const, 3.0),
        ("text", _Const, 0.0),
        (None, _Const, 0.0),
        (person.label, _Probs, None),
        (AliasedExpression(person.label, "l"), _Probs, None),
        (AliasedExpression(AliasedExpression(person.label, "l"), "m"), _Const, 0.0),
        (person.x1, _Const, None),
        (NegatedExpression(person.label), _Not, None),
        (person.x1 >= 1, _Binary, None),
    ]
    for expr, kind, value in cases:
        node = compile_expr_numpy(expr, "label", {"x1": x1}, v2i)
        assert type(node) is kind, expr
        if value is not None:
            assert node.value == value and node.indices is None
    restricted = compile_expr_numpy(p1.x1, "label", {"x1": x1}, v2i)
    np.testing.assert_array_equal(restricted.indices, [1, 0])
    assert compile_expr_numpy(p1.x2, "label", {"x1": x1}, v2i).value is None
    comparison = compile_expr_numpy(person.x1 >= 1, "label", {"x1": x1})
    assert comparison.op == ">=" and not comparison.forward(np.array([0.2, 0.9], dtype=np.float32)).any()


def test_presence_is_always_true(world):
    from morvik_duckdb.dsl.expression import PresenceExpression

    node = compile_expr_numpy(PresenceExpression(world.person.label), "label", {})
    assert type(node) is _Ones


# A property call asserts its property: with no value, that it holds; with a value, that it equals it.
@pytest.mark.parametrize(
    "build, truth",
    [
        (lambda p: p.label(), [0.25, 0.75]),
        (lambda p: p.label(1), [0.25, 0.75]),
        (lambda p: p.label(0), [0.75, 0.25]),
    ],
    ids=["holds", "equals-1", "equals-0"],
)
def test_property_call_compiles_to_its_property(world, build, truth):
    node = compile_expr_numpy(build(world.person), "label", {})
    probs = np.array([0.25, 0.75], dtype=np.float32)
    np.testing.assert_allclose(node.forward(probs), truth)


def test_property_call_is_a_constraint_the_driver_compiles(world):
    terms = compile_logic_constraints(world.model, "Person", "label", world.index, [world.person.label(0)],
                                      backend="numpy")
    assert len(terms) == 1
    probs = np.full(len(world.labels), 0.5, dtype=np.float32)
    total, grad = logic_loss_and_grad(terms, probs)
    assert total == pytest.approx(0.5)
    assert (grad > 0).all()  # raising any prediction moves away from label 0


def test_join_through_a_bare_concept_binds_each_row(world):
    # `person.friend(p2)` names the concept itself as one variable of the join.
    person, model = world.person, world.model
    p2 = person.ref()
    constraint = Query(model, [person.friend(p2), Expression(person.label, "implies", p2.label)])
    (term,) = compile_logic_constraints(model, "Person", "label", world.index, [constraint], backend="numpy")
    # Rows checked against the join written by hand; the friend that is no node is dropped.
    rows = model.con.execute(
        "SELECT f.source_id, f.target_id FROM rel_person_friend_person f JOIN person a ON a.id = f.source_id "
        "JOIN person b ON b.id = f.target_id ORDER BY 1"
    ).fetchall()
    assert sorted(zip(term.left.indices.tolist(), term.right.indices.tolist())) == rows
    probs = np.zeros(len(world.labels), dtype=np.float32)
    probs[[1, 7]] = 0.9
    _total, grad = logic_loss_and_grad([term], probs)
    assert grad[1] > 0 and grad[7] > 0 and grad[2] < 0 and grad[3] < 0
    assert np.count_nonzero(grad) == 4


def test_which_entries_yield_a_term(world):
    person, edge, model = world.person, world.edge, world.model
    p2 = person.ref()
    constraints = [
        person.label == 1,
        edge.eid > 3,  # never mentions Person
        Query(model, [Expression(person.label, "=", p2.label)]),  # relational, no join filter
        Query(model, [person.friend(p2), person.id > 10 ** 6, Expression(person.label, "=", p2.label)]),  # no rows
        Query(model, [person.x1 > 0, NegatedExpression(person.label == 1)]),  # one variable: last filter
    ]
    terms = compile_logic_constraints(model, "Person", "label", world.index, constraints, backend="numpy")
    assert [type(t) for t in terms] == [_Binary, _Binary]
    assert terms[1].op == "="
    assert compile_logic_constraints(model, "Person", "label", world.index, [], backend="numpy") == []


def test_model_requirements_are_the_default_constraints(world):
    model = world.model
    model._requirements = [("r", world.person.label == 0, None), ("u", None, None)]
    terms = compile_logic_constraints(model, "Person", "label", world.index, backend="numpy")
    assert len(terms) == 1 and terms[0].op == "="


def test_torch_backend_compiles_the_same_terms(world):
    torch = pytest.importorskip("torch")
    constraint = world.person.label == 1
    (term,) = compile_logic_constraints(world.model, "Person", "label", world.index, [constraint])
    probs = torch.tensor([0.25, 1.0], dtype=torch.float32)
    # A term is the penalty 1 - truth, here |p - 1|.
    np.testing.assert_allclose(term(probs).numpy(), [0.75, 0.0])
    assert callable(predictive_logic.compile_expr(constraint, "label", {}))


def _probs(gnn, world):
    ids = list(range(len(world.labels)))
    probs, _labels, _values = predict_ids(gnn, ids, "Person")
    return np.asarray(probs, dtype=float)


def _fit(gnn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gnn.fit()
    return [str(w.message) for w in caught]


@pytest.mark.usefixtures("numpy_backend")
def test_constraint_moves_numpy_training_towards_it(world, logged):
    free = world.gnn(n_epochs=30, eval_metric=None)
    _fit(free)
    constrained = world.gnn(n_epochs=30, eval_metric=None, logic_constraints=[world.person.label == 0],
                            logic_weight=5.0)
    messages = _fit(constrained)
    assert not any("NOT being enforced" in m for m in messages)
    assert "1 logic constraint(s) enforced" in logged()
    assert _probs(constrained, world).mean() < _probs(free, world).mean() - 0.2


@pytest.mark.usefixtures("numpy_backend")
def test_relational_constraint_pulls_friends_together(world):
    person, model = world.person, world.model
    p2 = person.ref()
    model.con.execute("DELETE FROM rel_person_friend_person")
    pairs = [(a, b) for _e, a, b in world.pairs[:80] if a != b]
    model.con.execute("INSERT INTO rel_person_friend_person VALUES " + ", ".join(str(p) for p in pairs))
    same = Query(model, [person.friend(p2), Expression(person.label, "=", p2.label)])
    gaps = []
    for constraints in (None, [same]):
        gnn = world.gnn(n_epochs=30, eval_metric=None, logic_constraints=constraints, logic_weight=5.0)
        _fit(gnn)
        probs = _probs(gnn, world)
        gaps.append(np.mean([abs(probs[a] - probs[b]) for a, b in pairs]))
    assert gaps[1] < 0.7 * gaps[0]


@pytest.mark.usefixtures("numpy_backend")
def test_unenforceable_constraint_still_warns(world):
    gnn = world.gnn(n_epochs=1, eval_metric=None, logic_constraints=[world.edge.eid > 3])
    messages = _fit(gnn)
    assert any("NOT being enforced" in m for m in messages)


@pytest.mark.parametrize("backend", ["numpy", "torch"])
def test_integer_keys_with_a_static_property_constraint_train_on_both_backends(world, backend, monkeypatch):
    """Person is keyed by Integer; the constraint reads the static x1, whose values must have one entry
    per node (the node index holds each key once, and finds it by its text too)."""
    from morvik_duckdb.reasoners.predictive import predictive_nn

    if backend == "torch":
        if not predictive_nn.HAS_TORCH_PYG:
            pytest.skip("torch and PyTorch Geometric are not installed")
    else:
        monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
    person = world.person
    constraint = Expression(person.label, "=", person.x1 > 0)
    gnn = world.gnn(n_epochs=3, eval_metric=None, logic_constraints=[constraint], logic_weight=1.0)
    messages = _fit(gnn)
    assert not any("NOT being enforced" in m for m in messages)
    index = gnn.node_to_idx["Person"]
    n = len(world.labels)
    assert len(index) == n == len(list(index.items()))
    assert index[7] == index["7"] and 7 in index and "7" in index and "x" not in index
    values = load_static_property_values(world.model, "Person", "x1", gnn.node_to_idx)
    assert values.shape == (n,)
    assert len(_probs(gnn, world)) == n
