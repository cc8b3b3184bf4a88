"""The graph estimator end to end over a model: learning, scoring, write-back, explanations, embeddings."""

import importlib.util
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from morvik_duckdb import String
from morvik_duckdb.reasoners.predictive import GNN
from morvik_duckdb.reasoners.predictive import predictive as predictive_module
from morvik_duckdb.reasoners.predictive.predictive_data import get_edges_query
from morvik_duckdb.reasoners.predictive.predictive_serving import predict_ids

# These cases exercise the estimator on the numpy network; the torch network has its own tests.
pytestmark = pytest.mark.usefixtures("numpy_backend")


def quiet_fit(gnn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()


def test_message_passing_beats_the_structure_blind_model(planted, logged):
    gnn = planted.gnn()
    quiet_fit(gnn)
    fallback = planted.gnn(allow_fallback=True)
    quiet_fit(fallback)
    out = logged()
    assert gnn.backend == "numpy" and fallback.backend == "nearest-neighbour"
    assert "Vesk GNN: torch/torch_geometric not available" in out
    assert "Vesk validation accuracy: " in out
    assert gnn.eval_score >= 0.8
    assert gnn.eval_score >= fallback.eval_score + 0.15


def test_regression_target_reaches_a_high_r2(planted):
    gnn = planted.gnn(train=planted.train_score, validation=planted.validation_score, task_type="regression",
                      eval_metric="r2", n_epochs=150, lr=0.03)
    quiet_fit(gnn)
    assert gnn.eval_score >= planted.feature_only_r2(gnn) + 0.15


def test_predictions_are_written_back_per_node(planted):
    gnn = planted.gnn()
    quiet_fit(gnn)
    rel = gnn.predictions()
    assert rel.name == "predictions"
    stored = planted.model.con.execute(
        "SELECT id, predictions_probs, predictions_predicted_labels, predictions_predicted_value "
        "FROM person ORDER BY id"
    ).fetchall()
    ids = [row[0] for row in stored]
    probs, labels, values = predict_ids(gnn, ids, "Person")
    assert [r[1] for r in stored] == pytest.approx(probs)
    assert [r[2] for r in stored] == labels
    assert [r[3] for r in stored] == values
    # The predicted classes read through the model agree with the rows.
    p = planted.person.ref()
    ones = planted.model.select(p.id).where(p.predictions_predicted_labels == 1).to_df()
    assert sorted(ones.iloc[:, 0].tolist()) == [i for i, lab in zip(ids, labels) if lab == 1]


# Keys of the predicted concept: (identity field, its type name, key of node i).
PREDICTED_KEYS = {
    "integer id": ("id", "Integer", lambda i: i),
    "integer key of another name": ("pid", "Integer", lambda i: i),
    "text key": ("code", "String", lambda i: "m%02d" % i),
}


@pytest.mark.parametrize("case", sorted(PREDICTED_KEYS))
def test_predictions_are_queried_through_the_returned_relationship(graph_class, case):
    """The relation `predictions` returns reaches each node's prediction row in a query, as a join of
    the node table with the prediction table on the key's text does, again after a second call."""
    from morvik_duckdb import Float, Integer, Model, String
    from morvik_duckdb.reasoners.predictive import PropertyTransformer

    key, type_name, key_of = PREDICTED_KEYS[case]
    m = Model("gnn_queried")
    try:
        member = m.Concept("Member", identify_by={key: {"Integer": Integer, "String": String}[type_name]})
        m.Property(f"{member} has {Float:x1}")
        m.Property(f"{member} has {Integer:label}")
        link = m.Concept("Link", identify_by={"lid": Integer})
        src, dst = m.Property(f"{link} has {member:src}"), m.Property(f"{link} has {member:dst}")
        m.con.execute("INSERT INTO member VALUES " + ", ".join(
            str((key_of(i), float(i % 2) + 0.1 * i, i % 2)) for i in range(12)))
        m.con.execute("INSERT INTO link VALUES " + ", ".join(
            str((e, key_of(e % 12), key_of((e + 2) % 12))) for e in range(24)))
        p = member.ref()
        gnn = GNN(graph=graph_class(m, member, link, src, dst),
                  property_transformer=PropertyTransformer(continuous=[member.x1]),
                  train=m.select(getattr(p, key), p.label).where(p.label >= 0), eval_metric=None, n_epochs=2)
        quiet_fit(gnn)
        table = '"vesk_pred_' + str(gnn.gnn_name) + '"'
        oracle = ("SELECT m." + key + ", p.probs, p.predicted_labels FROM member m JOIN " + table
                  + " p ON CAST(m." + key + " AS VARCHAR) = p.id ORDER BY ALL")
        for _call in range(2):
            pred = gnn.predictions()
            expected = [tuple(row) for row in m.con.execute(oracle).fetchall()]
            assert len(expected) == 12
            n, v = member.ref(), m._concepts["GNNPredictions_" + str(gnn.gnn_name)].ref()
            through_call = m.where(pred(n, v)).select(getattr(n, key), v.probs, v.predicted_labels).to_df()
            through_member = m.select(getattr(n, key), n.predictions.probs, n.predictions.predicted_labels).to_df()
            for frame in (through_call, through_member):
                assert sorted(map(tuple, frame.values.tolist())) == pytest.approx(expected)
            ones = m.where(pred(n, v), v.predicted_labels == 1).select(getattr(n, key)).to_df()
            assert sorted(ones.iloc[:, 0].tolist()) == [row[0] for row in expected if row[2] == 1]
    finally:
        m.close()


def test_repeated_fit_rebuilds_the_edge_lists(planted):
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    first = {k: list(v) for k, v in gnn.edge_index_dict.items()}
    quiet_fit(gnn)
    assert gnn.edge_index_dict == first
    # An undirected graph lists every stored edge in both directions.
    assert len(first[("Person", "to", "Person")]) == 2 * len(planted.pairs)


def test_repeated_pretrain_rebuilds_the_edge_lists(planted, logged):
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    first = {k: list(v) for k, v in gnn.edge_index_dict.items()}
    gnn.pretrain(epochs=1)
    gnn.pretrain(epochs=1)
    assert gnn.edge_index_dict == first and len(gnn.node_to_idx["Person"]) == 120
    assert logged().count("torch/torch_geometric not available -- skipping pretraining.") == 2
    assert gnn.pretrained_model is None


def test_undirected_edge_query_doubles_the_stored_edges(planted):
    rows = planted.model.con.execute(get_edges_query(planted.graph, undirected=True)).fetchall()
    by_hand = planted.model.con.execute(
        "SELECT src_id, dst_id FROM edge UNION ALL SELECT dst_id, src_id FROM edge"
    ).fetchall()
    assert sorted((r[0], r[2]) for r in rows) == sorted(by_hand)
    assert {(r[1], r[3], r[4]) for r in rows} == {("Person", "Person", 1.0)}


def test_estimator_names_are_never_reused(planted):
    names = set()
    for _ in range(3):
        gnn = planted.gnn()
        names.add(gnn.gnn_name)
        del gnn
    assert len(names) == 3


def test_fit_bypasses_requirements_only_for_its_own_thread(planted):
    model = planted.model
    p = planted.person
    model.require("positive_x1", p.x1 > 100)
    seen = {}

    def other_thread():
        seen["other"] = bool(getattr(model, "_bypass_requirements", False))

    real = predictive_module.prepare_gnn_data

    def spy(gnn_obj):
        seen["own"] = bool(model._bypass_requirements)
        worker = threading.Thread(target=other_thread)
        worker.start()
        worker.join()
        return real(gnn_obj)

    predictive_module.prepare_gnn_data = spy
    try:
        quiet_fit(planted.gnn(n_epochs=1))
    finally:
        predictive_module.prepare_gnn_data = real
    assert seen == {"own": True, "other": False}
    assert not model._bypass_requirements
    with pytest.raises(Exception, match="positive_x1"):
        model.check_requirements()


@pytest.mark.parametrize("before", [False, True])
def test_fit_leaves_the_requirement_setting_as_it_found_it(planted, before):
    model = planted.model
    model._bypass_requirements = before
    seen = {}
    real = predictive_module.prepare_gnn_data

    def spy(gnn_obj):
        seen["own"] = bool(model._bypass_requirements)
        worker = threading.Thread(target=lambda: seen.setdefault("other", bool(model._bypass_requirements)))
        worker.start()
        worker.join()
        return real(gnn_obj)

    predictive_module.prepare_gnn_data = spy
    try:
        quiet_fit(planted.gnn(n_epochs=1, eval_metric=None))
    finally:
        predictive_module.prepare_gnn_data = real
    assert seen == {"own": True, "other": before}
    assert model._bypass_requirements is before


def test_overlapping_trainings_on_two_threads_keep_their_own_bypass(planted):
    model = planted.model
    model._bypass_requirements = False
    views = []
    entered, release = threading.Event(), threading.Event()

    def other_training():
        flag = predictive_module._enter_bypass(model)
        entered.set()
        release.wait(10)
        views.append(("other, first out", bool(model._bypass_requirements)))
        predictive_module._leave_bypass(model, flag)

    worker = threading.Thread(target=other_training)
    worker.start()
    entered.wait(10)
    own = predictive_module._enter_bypass(model)
    own_again = predictive_module._enter_bypass(model)  # a training nested in a training
    predictive_module._leave_bypass(model, own_again)
    views.append(("own, nested one left", bool(model._bypass_requirements)))
    release.set()
    worker.join()
    views.append(("own, other left", bool(model._bypass_requirements)))
    predictive_module._leave_bypass(model, own)
    views.append(("own, all left", bool(model._bypass_requirements)))
    assert views == [("own, nested one left", True), ("other, first out", True), ("own, other left", True),
                     ("own, all left", False)]
    assert model._bypass_requirements is False


def test_failed_fit_restores_the_requirement_setting(planted):
    planted.model.con.execute("DELETE FROM edge")
    gnn = planted.gnn()
    with pytest.raises(ValueError, match="the graph has no edges"):
        gnn.fit()
    assert not planted.model._bypass_requirements


def test_validation_ids_outside_the_graph_are_left_out_with_a_warning(planted, capsys):
    gnn = planted.gnn(eval_metric=None)
    quiet_fit(gnn)
    gnn.eval_metric = "accuracy"
    ids = list(range(60, 120))
    truth = [int(planted.labels[i]) for i in ids]
    _probs, predicted, _values = predict_ids(gnn, ids, "Person")
    expected = float(np.mean(np.array(truth) == np.array(predicted)))
    frame = pd.DataFrame({"id": ids + [999, 1000], "label": truth + [0, 0]})
    with pytest.warns(RuntimeWarning, match="2 validation id"):
        gnn._evaluate_on_validation(frame, "Person")
    assert gnn.eval_score == pytest.approx(expected)


@pytest.mark.parametrize("frame, line", [
    (pd.DataFrame({"id": [], "label": []}), "Vesk eval_metric: validation split is empty; accuracy not computed"),
    (pd.DataFrame(), "Vesk eval_metric: could not compute accuracy (IndexError: "),
])
def test_scoring_never_fails_fit(planted, logged, frame, line):
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    logged()
    gnn.eval_metric = "accuracy"
    gnn._evaluate_on_validation(frame, "Person")
    assert logged().startswith(line)
    assert gnn.eval_score is None


def test_explanation_tables_hold_real_edges_of_the_target(planted):
    gnn = planted.gnn(n_epochs=5)
    quiet_fit(gnn)
    node_concept, edge_concept = gnn.explain(3, top_k=4)
    con = planted.model.con
    nodes = con.execute('SELECT node, weight FROM "explain_nodes_' + gnn.gnn_name + '"').fetchall()
    assert nodes[0] == ("3", 1.0)
    assert len({n for n, _w in nodes}) == len(nodes)
    edges = con.execute('SELECT src, dst, weight FROM "explain_edges_' + gnn.gnn_name + '"').fetchall()
    stored = {(str(a), str(b)) for _e, a, b in planted.pairs}
    assert edges and all((s, d) in stored or (d, s) in stored for s, d, _w in edges)
    assert node_concept._concept_name == "ExplainNode_" + gnn.gnn_name
    assert list(edge_concept.properties)[-3:] == ["src", "dst", "weight"]


def test_save_embeddings_writes_one_vector_per_row(planted):
    gnn = planted.gnn(n_epochs=2, eval_metric=None)
    quiet_fit(gnn)
    emb = gnn.get_embeddings("Person")
    gnn.save_embeddings("Person", "emb")
    rows = dict(planted.model.con.execute("SELECT id, emb FROM person").fetchall())
    assert len(rows) == 120
    for key in (0, 57, 119):
        assert rows[key] == pytest.approx(emb[key])


def test_saved_embeddings_are_no_feature_of_a_later_call(planted):
    """The column is named by the caller, so it is known by who wrote it: table autocomplete and the
    flatten view leave it out, silently (it is no user embedding to warn about)."""
    from morvik_duckdb import Float
    from morvik_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete
    from morvik_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql

    gnn = planted.gnn(n_epochs=2, eval_metric=None)
    quiet_fit(gnn)
    gnn.save_embeddings("Person", "my_vectors")
    model = planted.model
    model.Property(f"{planted.person} has {Float:my_vectors}")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sql = build_flatten_sql(model, planted.person)
    assert "my_vectors" not in sql and '"x1"' in sql
    features = TabICLAutocomplete(model, "person", "label", "id")._resolve_feature_cols()
    assert "my_vectors" not in features and "x1" in features


@pytest.mark.parametrize("concept, column", [("Person", "id"), ("Edge", "eid"), ("Edge", "id")],
                         ids=["key-named-id", "key-named-otherwise", "id-beside-another-key"])
def test_save_embeddings_refuses_a_key_column(planted, concept, column):
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    before = planted.model.con.execute("PRAGMA table_info(" + concept.lower() + ")").fetchall()
    with pytest.raises(ValueError, match="key column"):
        gnn.save_embeddings(concept, column)
    assert planted.model.con.execute("PRAGMA table_info(" + concept.lower() + ")").fetchall() == before


def test_save_embeddings_refuses_before_altering_when_there_are_none(planted):
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    gnn.node_to_idx["Person"] = {}
    with pytest.raises(ValueError, match="no node embeddings"):
        gnn.save_embeddings("Person", "emb")
    columns = [r[1] for r in planted.model.con.execute("PRAGMA table_info(person)").fetchall()]
    assert "emb" not in columns


def test_fallback_refuses_unless_asked_for(planted, logged):
    gnn = planted.gnn()
    with pytest.raises(RuntimeError) as info:
        gnn._fit_fallback(pd.DataFrame({"id": [1], "l": [1]}), None, "Person")
    lines = str(info.value).split("\n")
    assert lines[0].startswith("GNN requires torch and torch_geometric") and len(lines) == 9
    assert lines[4].index("--") == 35 and lines[6].index("--") == 35 and lines[5].index("the fix") == 38
    assert logged() == ""


def test_unknown_metric_is_refused_before_training(planted):
    with pytest.raises(ValueError, match="is not a supported metric"):
        GNN(graph=planted.graph, eval_metric="auc", task_type="regression")


def test_stored_relationship_between_nodes_is_an_edge_kind_of_its_own(planted):
    model = planted.model
    model.Relationship(f"{planted.person} knows {planted.person:friend}")
    model.con.execute("INSERT INTO rel_person_friend_person VALUES (1, 2), (7, 3), (5, 999)")
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    index = gnn.node_to_idx["Person"]
    # Stored direction only; the pair whose target is no node is dropped.
    assert gnn.edge_index_dict[("Person", "friend", "Person")] == [(index[1], index[2]), (index[7], index[3])]


def test_features_are_fitted_on_the_training_nodes_only(planted):
    gnn = planted.gnn(n_epochs=1, eval_metric=None)
    quiet_fit(gnn)
    mean, std = planted.model.con.execute("SELECT AVG(x1), STDDEV_POP(x1) FROM person WHERE id < 60").fetchone()
    assert gnn.property_transformer.continuous_stats[("Person", "x1")] == pytest.approx((mean, std))
    x1 = dict(planted.model.con.execute("SELECT id, x1 FROM person").fetchall())
    row = gnn.features_dict["Person"][gnn.node_to_idx["Person"][100]]
    assert row[0] == pytest.approx((x1[100] - mean) / std)


def test_edges_between_two_concepts_are_typed_by_their_endpoints(graph_class):
    from morvik_duckdb import Float, Integer, Model, String

    m = Model("gnn_bipartite")
    try:
        person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{person} has {Float:x}")
        m.Property(f"{person} has {Integer:label}")
        company = m.Concept("Company", identify_by={"code": String})
        m.Property(f"{company} has {Float:size}")
        link = m.Concept("Works", identify_by={"wid": Integer})
        src = m.Property(f"{link} has {person:who}")
        dst = m.Property(f"{link} has {company:where}")
        m.con.execute("INSERT INTO person VALUES (1, 0.1, 0), (2, 0.2, 1), (3, 0.3, 0), (4, 0.4, 1)")
        m.con.execute("INSERT INTO company VALUES ('a', 1.0), ('b', 2.0)")
        m.con.execute("INSERT INTO works VALUES (10, 1, 'a'), (11, 2, 'b'), (12, 3, 'a'), (13, 4, 'b')")
        p = person.ref()
        from morvik_duckdb.reasoners.predictive import PropertyTransformer

        gnn = GNN(graph=graph_class(m, person, link, src, dst), train=m.select(p.id, p.label).where(p.id < 4),
                  property_transformer=PropertyTransformer(continuous=[person.x, company.size]),
                  n_epochs=30, lr=0.05)
        quiet_fit(gnn)
        people, firms = gnn.node_to_idx["Person"], gnn.node_to_idx["Company"]
        by_hand = m.con.execute("SELECT who_id, where_id FROM works").fetchall()
        assert sorted(gnn.edge_index_dict[("Person", "to", "Company")]) == sorted(
            (people[a], firms[b]) for a, b in by_hand)
        assert sorted(gnn.edge_index_dict[("Company", "to", "Person")]) == sorted(
            (firms[b], people[a]) for a, b in by_hand)
        probs, labels, _values = predict_ids(gnn, [4], "Person")
        assert labels == [1]
    finally:
        m.close()


def test_explanations_follow_the_estimator_seed(planted):
    gnn = planted.gnn(n_epochs=5, seed=3)
    quiet_fit(gnn)
    query = 'SELECT src, dst, weight FROM "explain_edges_' + gnn.gnn_name + '" ORDER BY ALL'
    runs = []
    for seed in (3, 3, 4):
        gnn.seed = seed
        gnn.explain(3, top_k=6)
        runs.append(planted.model.con.execute(query).fetchall())
    assert runs[0] == runs[1] and runs[0] and runs[0] != runs[2]


@pytest.mark.parametrize("has_torch, allow_fallback, backend", [
    (True, False, "torch"), (True, True, "torch"),
    (False, False, "numpy"), (False, True, "nearest-neighbour"),
])
def test_the_backend_is_chosen_once_when_the_estimator_is_made(planted, monkeypatch, has_torch, allow_fallback,
                                                               backend):
    from morvik_duckdb.reasoners.predictive import predictive_backends, predictive_nn

    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", has_torch)
    gnn = planted.gnn(allow_fallback=allow_fallback)
    assert gnn.learner.name == backend and gnn.backend is None
    for method in ("fit", "predict", "explain", "export"):
        assert callable(getattr(gnn.learner, method))
    assert isinstance(gnn.learner, (predictive_backends.TorchBackend, predictive_backends.NumpyBackend,
                                    predictive_backends.NearestNeighbourBackend))
    # What imports later does not change the backend of an estimator already made.
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", not has_torch)
    assert gnn.learner.name == backend


def _edgeless_or_float(planted, case):
    """The estimator's arguments for a graph without edges, or a Float score as the class label."""
    if case == "no-edges":
        planted.model.con.execute("DELETE FROM edge")
        return {}
    p = planted.person.ref()
    if case == "text-regression":
        planted.model.Property(f"{planted.person} has {String:grade}")
        planted.model.con.execute("UPDATE person SET grade = CASE WHEN label = 1 THEN 'high' ELSE 'low' END")
        return dict(train=planted.model.select(p.id, p.grade).where(p.id < 60), validation=None, eval_metric=None,
                    task_type="regression")
    train = planted.model.select(p.id, p.score).where(p.id < 60)
    kinds = {"binary": "binary_classification", "multiclass": "multiclass_classification"}
    return dict(train=train, validation=None, eval_metric=None, task_type=kinds[case])


@pytest.mark.parametrize("backend", ["torch", "numpy"])
@pytest.mark.parametrize("case, message", [
    ("no-edges", r"^GNN\.fit\(\): the graph has no edges \(no row of Edge\).*add the edges first, or .*TabICL"),
    ("binary", r"^GNN\.fit\(\): task_type='binary_classification' needs class numbers 0, 1, \.\.\. as labels, and"
               r" the label \d+\.\d+ of 'score' is none -- pass task_type='regression'"),
    ("multiclass", r"task_type='multiclass_classification' needs class numbers"),
    ("text-regression", r"^GNN\.fit\(\): task_type='regression' predicts a number, and the label '(high|low)' of"
                        r" 'grade' is none"),
], ids=["no-edges", "float-binary", "float-multiclass", "text-regression"])
def test_what_the_network_cannot_learn_from_is_refused_at_fit(planted, request, backend, case, message):
    if backend == "numpy":
        request.getfixturevalue("numpy_backend")
    elif importlib.util.find_spec("torch_geometric") is None:
        pytest.skip("torch backend not installed")
    gnn = planted.gnn(**_edgeless_or_float(planted, case))
    with pytest.raises(ValueError, match=message):
        gnn.fit()
    assert gnn.backend is None and gnn.torch_model is None and gnn.numpy_model is None
