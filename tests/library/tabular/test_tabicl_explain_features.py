"""Feature importance of the tabular estimator's predictions: the explainer's set-up, the rows to
explain, perturbation importance against hand-written tabular calls, and Shapley values from the
outside `tabicl` package (a stand-in here)."""

import gc
import math

import pandas as pd
import pytest

from morvik_duckdb import Boolean, Float, Integer, String
from morvik_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer, _build_domain_view
from tabicl_outside_fixtures import fake_tabicl, items, labelled, model, no_tabicl  # noqa: F401


def regression_rows(n=30):
    # key, a, b, y: y follows a closely and b a little
    return [(i, float(i % 7), float(i * 3 % 11), float(i % 7) * 2.0 + (i * 3 % 11) * 0.1) for i in range(1, n + 1)]


def stored(model, concept, order="feature, id"):
    return model.con.execute(f'SELECT * FROM "{concept.table_name}" ORDER BY {order}').df()


def as_map(triples):
    """(key, feature, value) triples as {(key, feature): value}, for approximate comparison."""
    return {(k, f): v for k, f, v in triples}


def view_names(model):
    return {r[0] for r in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}


# ---- set-up ---------------------------------------------------------------------------------


@pytest.mark.parametrize("value", ["drop", "median", None])
def test_constructor_refuses_other_missing_modes(model, value):
    with pytest.raises(ValueError) as info:
        TabICLExplainer(model, handle_missing=value)
    assert str(info.value) == ("TabICLExplainer: handle_missing must be one of ['error', 'indicator', 'mean'], got "
                               + repr(value) + ".")


@pytest.mark.parametrize("kwargs, message", [
    ({"task_type": "ranking"}, "TabICL task_type must be"),
    ({"task_type": "regression", "multi_label": True}, "TabICL multi_label=True requires"),
])
def test_constructor_passes_estimator_refusals_on(model, kwargs, message):
    with pytest.raises(ValueError, match=message):
        TabICLExplainer(model, **kwargs)


@pytest.mark.parametrize("method", ["SHAP", "lime", None])
def test_unknown_method_is_refused_before_any_work(model, method):
    explainer = TabICLExplainer(model, handle_missing="indicator")
    with pytest.raises(ValueError) as info:
        explainer.explain_features(method=method)
    assert str(info.value) == ("TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got "
                               + repr(method))
    assert explainer._explain_call_count == 0


def test_explain_names_are_fresh_per_call_and_per_explainer(model):
    first, second = TabICLExplainer(model), TabICLExplainer(model)
    names = [first._next_explain_name(), first._next_explain_name(), second._next_explain_name()]
    assert names[0].endswith("_1") and names[1].endswith("_2") and names[2].endswith("_1")
    assert len(set(names)) == 3 and all(n.startswith("tabiclexplain_") for n in names)
    # a freed explainer's number is never handed out again
    kept = set(names)
    for _ in range(3):
        del first
        gc.collect()
        first = TabICLExplainer(model)
        name = first._next_explain_name()
        assert name not in kept
        kept.add(name)


# ---- rows to explain ------------------------------------------------------------------------


@pytest.fixture
def data_view(model):
    item = items(model, regression_rows(10))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 6)), task_type="regression")
    tabicl = explainer._tabicl
    root, target, train_df = tabicl._resolve_predict_inputs()
    view = "vesk_tabicl_explaindata_t"
    pk_col, _ = tabicl._build_data_view(root, target, train_df, view)
    return model, item, tabicl, view, pk_col


@pytest.mark.parametrize("domain_keys, sample_size, want", [
    (None, 2.9, "rowid <= 2"),
    (None, 1000, "all"),
    (None, 0, "none"),
    ([3, 7], 200, [3, 7]),
    ([3, 3, 999], 200, [3]),
    ([999], 200, []),
])
def test_domain_view_rows(data_view, domain_keys, sample_size, want):
    model, item, tabicl, view, pk_col = data_view
    domain = None if domain_keys is None else model.select(item.id).where(item.id.isin(domain_keys))
    if domain_keys == [999]:
        domain = model.select(item.id).where(item.id == 999)
    count = _build_domain_view(model, tabicl, view, "dom", pk_col, "y", domain, sample_size)
    got = sorted(r[0] for r in model.con.execute("SELECT id FROM dom").fetchall())
    assert count == len(got)
    if want == "rowid <= 2":
        want = sorted(r[0] for r in model.con.execute(f'SELECT id FROM "{view}" WHERE __tabicl_rowid <= 2').fetchall())
    elif want == "all":
        want = list(range(1, 11))
    elif want == "none":
        want = []
    assert got == sorted(want)
    described = [r[0] for r in model.con.execute("DESCRIBE dom").fetchall()]
    assert "y" not in described and "a" in described and "__tabicl_rowid" in described
    if domain is not None:
        assert "dom_ids" in view_names(model)


def test_second_domain_view_of_the_same_name_replaces_the_first(data_view):
    model, item, tabicl, view, pk_col = data_view
    _build_domain_view(model, tabicl, view, "dom", pk_col, "y", model.select(item.id).where(item.id == 1), 200)
    count = _build_domain_view(model, tabicl, view, "dom", pk_col, "y", model.select(item.id).where(item.id == 2), 200)
    assert count == 1
    assert model.con.execute("SELECT id FROM dom").fetchall() == [(2,)]
    assert model.con.execute("SELECT id FROM dom_ids").fetchall() == [(2,)]


# ---- perturbation -----------------------------------------------------------------------------


def hand_run(model, function, train_view, test_view, features, target="y"):
    """One tabular call written out by hand: key text -> (yhat, yhat_score, proba)."""
    feature_list = ", ".join(f"'{f}'" for f in features + ["__tabicl_rowid"])
    extra = ", t.proba" if function == "tabfm_classify" else ""
    result = model.con.execute(
        f"SELECT CAST(d.id AS VARCHAR) AS k, t.yhat, t.yhat_score{extra} FROM {function}('{train_view}', '{target}',"
        f" test := '{test_view}', model := 'tabicl-v2', features := [{feature_list}], opts := MAP {{'seed': '42'}})"
        f" AS t JOIN (SELECT DISTINCT __tabicl_rowid, id FROM {test_view}) AS d USING (__tabicl_rowid)"
    ).fetchall()
    return {r[0]: r[1:] for r in result}


def test_regression_importance_is_the_move_of_the_prediction(model):
    item = items(model, regression_rows())
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 21)), task_type="regression")
    runs = []
    original = explainer._tabicl._run_tabfm
    explainer._tabicl._run_tabfm = lambda *a, **k: runs.append(k) or original(*a, **k)
    concept = explainer.explain_features(sample_size=6)
    name = "vesk_tabicl_explaindata_" + concept._concept_name.split("_", 1)[1]
    con = model.con
    con.execute(f'CREATE VIEW h_train AS SELECT * FROM "{name}" WHERE y IS NOT NULL')
    con.execute(f'CREATE VIEW h_test AS SELECT * EXCLUDE (y) FROM "{name}" WHERE __tabicl_rowid <= 6')
    con.execute("CREATE VIEW h_a AS SELECT * REPLACE ((SELECT AVG(a) FROM h_train) AS a) FROM h_test")
    con.execute("CREATE VIEW h_b AS SELECT * REPLACE ((SELECT AVG(b) FROM h_train) AS b) FROM h_test")
    base = hand_run(model, "tabfm_regress", "h_train", "h_test", ["a", "b"])
    want = []
    for feature in ("a", "b"):
        moved = hand_run(model, "tabfm_regress", "h_train", "h_" + feature, ["a", "b"])
        want += [(k, feature, abs(moved[k][0] - base[k][0])) for k in base]
    got = stored(model, concept)
    assert len(got) == 12
    assert as_map(zip(got["id"], got["feature"], got["importance"])) == pytest.approx(as_map(want))
    assert (got["importance"] >= 0).all() and got["importance"].max() > 0
    # one baseline and one run per feature, every run over the same train view and the domain
    assert len(runs) == 3 and {r["train_view_name"] for r in runs} == {name + "_train"}
    assert [r["test_view_name"] for r in runs] == [name + "_domain", name + "_domain_pert_0", name + "_domain_pert_1"]
    assert {name + "_domain", name + "_domain_pert_0", name + "_domain_pert_1", name + "_train"} <= view_names(model)
    assert name + "_test" not in view_names(model)
    # rows are grouped by feature, in feature order
    raw = con.execute(f'SELECT feature FROM "{concept.table_name}"').fetchall()
    assert [r[0] for r in raw] == ["a"] * 6 + ["b"] * 6


def test_classification_importance_is_the_fall_of_the_baseline_class(model):
    rows = [(i, float(i % 7), float(i * 3 % 11), "yes" if i % 7 > 3 else "no") for i in range(1, 31)]
    item = items(model, rows, target_type=String)
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 21)))
    domain = model.select(item.id).where(item.id.isin([21, 22, 25, 3]))
    concept = explainer.explain_features(domain=domain, context_rows=10)
    name = "vesk_tabicl_explaindata_" + concept._concept_name.split("_", 1)[1]
    con = model.con
    con.execute(f'CREATE VIEW h_train AS SELECT * FROM "{name}" WHERE y IS NOT NULL')
    con.execute(f'CREATE VIEW h_test AS SELECT * EXCLUDE (y) FROM "{name}" WHERE id IN (21, 22, 25, 3)')
    con.execute("CREATE VIEW h_a AS SELECT * REPLACE ((SELECT AVG(a) FROM h_train) AS a) FROM h_test")

    def run(test_view):
        feature_list = "'a', 'b', '__tabicl_rowid'"
        return {r[0]: r[1:] for r in con.execute(
            f"SELECT CAST(d.id AS VARCHAR), t.yhat, t.yhat_score, t.proba FROM tabfm_classify('h_train', 'y',"
            f" test := '{test_view}', model := 'tabicl-v2', features := [{feature_list}],"
            f" opts := MAP {{'seed': '42', 'context_rows': '10'}}) AS t"
            f" JOIN (SELECT DISTINCT __tabicl_rowid, id FROM {test_view}) AS d USING (__tabicl_rowid)").fetchall()}

    base, moved = run("h_test"), run("h_a")
    want = {k: max(0.0, base[k][1] - float(moved[k][2].get(base[k][0], 0.0))) for k in base}
    got = stored(model, concept)
    got_a = got[got["feature"] == "a"]
    assert dict(zip(got_a["id"], got_a["importance"])) == pytest.approx(want)
    assert sorted(set(got["id"])) == ["21", "22", "25", "3"]


def test_neutral_fills_by_column_type(model):
    shop = model.Concept("Shop", identify_by={"id": Integer})
    model.Property(f"{shop} has {Float:spend}")
    model.Property(f"{shop} has {String:colour}")
    model.Property(f"{shop} has {Boolean:open}")
    model.Property(f"{shop} has {Float:y}")
    model.Property(f"{shop} has {Float:empty}")
    model.con.execute("SELECT 1")
    model.con.execute(
        "INSERT INTO shop (id, spend, colour, open, y, empty) VALUES (1, 1.0, 'red', true, 1.0, NULL),"
        " (2, 3.0, 'blue', true, 2.0, NULL), (3, 8.0, 'red', false, 3.0, NULL), (4, 4.0, 'blue', true, 4.0, NULL),"
        " (5, 100.0, 'green', false, NULL, 1.0), (6, 100.0, 'green', false, NULL, 2.0)")
    train = model.select(shop.id, shop.y).where(shop.id.isin([1, 2, 3, 4]))
    explainer = TabICLExplainer(model, train=train, task_type="regression")
    concept = explainer.explain_features(domain=model.select(shop.id).where(shop.id.isin([5, 6])))
    name = "vesk_tabicl_explaindata_" + concept._concept_name.split("_", 1)[1]
    order = [r[0] for r in model.con.execute(f'DESCRIBE "{name}"').fetchall()]
    features = [c for c in order if c not in ("id", "y", "__tabicl_rowid")]
    want = {"spend": 4.0, "colour": "blue", "open": True, "empty": None}  # mean; tie -> 'blue'; most frequent
    for i, feature in enumerate(features):
        values = model.con.execute(f'SELECT DISTINCT "{feature}" FROM "{name}_domain_pert_{i}"').fetchall()
        assert values == [(want[feature],)], feature
    got = stored(model, concept)
    assert sorted(set(got["feature"])) == sorted(features)


def test_refusals_of_perturbation(model):
    item = items(model, regression_rows(10))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 6)), task_type="regression")
    with pytest.raises(ValueError, match=r"^TabICLExplainer.explain_features\(\): no rows matched `domain` to"
                                         r" explain.$"):
        explainer.explain_features(domain=model.select(item.id).where(item.id == 999))
    with pytest.raises(ValueError, match="no rows matched"):
        explainer.explain_features(sample_size=0)
    bare = model.Concept("Bare", identify_by={"id": Integer})
    model.con.execute("SELECT 1")
    lonely = TabICLExplainer(model, train=model.select(bare.id, bare.id), task_type="regression")
    with pytest.raises(ValueError, match="the flatten view has no feature columns to explain."):
        lonely.explain_features()


def test_two_calls_leave_two_valid_answers(model):
    item = items(model, regression_rows(12))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 9)), task_type="regression")
    first = explainer.explain_features(sample_size=3)
    first_rows = stored(model, first)
    second = explainer.explain_features(sample_size=5)
    assert first._concept_name.endswith("_1") and second._concept_name.endswith("_2")
    assert first.table_name != second.table_name
    assert stored(model, first).equals(first_rows) and len(stored(model, second)) == 10
    assert model._concepts[first._concept_name] is first
    # an earlier answer never becomes a feature of a later call
    second_view = "vesk_tabicl_explaindata_" + second._concept_name.split("_", 1)[1]
    assert [r[0] for r in model.con.execute(f'DESCRIBE "{second_view}"').fetchall()] == [
        "id", "a", "b", "__tabicl_rowid", "y"]


# ---- Shapley values ---------------------------------------------------------------------------


def shap_rows(labels):
    """Ten rows whose first six are labelled with the given labels, cycled."""
    return [(i, float(i), float(10 - i), labels[(i - 1) % len(labels)] if i <= 6 else None) for i in range(1, 11)]


TRAIN_MEAN_A, TRAIN_MEAN_B = 3.5, 6.5  # a = 1..6, b = 9..4


@pytest.mark.parametrize("target_type, labels, kept_index", [
    (Integer, [0, 1], 1),
    (String, ["no", "yes"], 1),
    (Boolean, [False, True], 1),
    (String, ["b", "c", "a"], 2),
    (Integer, [10, 2], 0),  # the text "2" sorts after "10"
])
def test_shap_keeps_the_class_whose_text_sorts_last(model, fake_tabicl, target_type, labels, kept_index):  # noqa: F811
    rows = shap_rows(labels)
    if target_type is Boolean:
        rows = [(k, a, b, None if y is None else ("true" if y else "false")) for k, a, b, y in rows]
    item = items(model, rows, target_type=target_type)
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 7)), seed=7, handle_missing="mean")
    concept = explainer.explain_features(domain=model.select(item.id).where(item.id.isin([2, 9])), method="shap",
                                         context_rows=5)
    est = fake_tabicl.MADE[-1]
    assert type(est).__name__ == "TabICLClassifier" and est.random_state == 7
    scale = kept_index + 1
    got = stored(model, concept)
    want = sorted((str(k), f, (v - m) * scale) for k in (2, 9)
                  for f, v, m in (("a", float(k), TRAIN_MEAN_A), ("b", float(10 - k), TRAIN_MEAN_B)))
    assert len(got) == len(want)
    assert as_map(zip(got["id"], got["feature"], got["importance"])) == pytest.approx(as_map(want))


def test_shap_regression_values_are_signed_and_follow_row_id_order(model, fake_tabicl):  # noqa: F811
    item = items(model, shap_rows([1.0, 2.0]), target_type=Float)
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 7)), task_type="regression")
    concept = explainer.explain_features(sample_size=5, method="shap")
    name = "vesk_tabicl_explaindata_" + concept._concept_name.split("_", 1)[1]
    first_five = [str(r[0]) for r in model.con.execute(
        f'SELECT id FROM "{name}" WHERE __tabicl_rowid <= 5 ORDER BY __tabicl_rowid').fetchall()]
    raw = model.con.execute(f'SELECT id, feature, importance FROM "{concept.table_name}"').fetchall()
    assert [r[0] for r in raw] == [k for k in first_five for _ in ("a", "b")]
    assert [r[1] for r in raw] == ["a", "b"] * 5
    want = [(float(k) - TRAIN_MEAN_A) if f == "a" else (10.0 - float(k) - TRAIN_MEAN_B) for k in first_five
            for f in ("a", "b")]
    assert [r[2] for r in raw] == pytest.approx(want)
    assert min(want) < 0 < max(want)
    assert type(fake_tabicl.MADE[-1]).__name__ == "TabICLRegressor" and fake_tabicl.MADE[-1].random_state == 42
    assert fake_tabicl.shap.CALLS[-1]["attribute_names"] == ["a", "b"]


def test_shap_indicator_mode_adds_a_column_per_feature_null_on_labelled_rows(model, fake_tabicl):  # noqa: F811
    rows = [(1, 1.0, 10.0, 1.0), (2, None, 20.0, 2.0), (3, 3.0, 30.0, 3.0), (4, 5.0, None, None)]
    item = items(model, rows)
    explainer = TabICLExplainer(model, train=labelled(model, item, [1, 2, 3]), task_type="regression",
                                handle_missing="indicator")
    concept = explainer.explain_features(domain=model.select(item.id).where(item.id.isin([2, 4])), method="shap")
    assert fake_tabicl.shap.CALLS[-1]["attribute_names"] == ["a", "b", "a_was_null"]
    est = fake_tabicl.MADE[-1]
    # a's training mean (1+3)/2 = 2 fills row 2; b is NULL only on unlabelled row 4: filled, no indicator
    assert sorted(est.X_.tolist()) == [[1.0, 10.0, 0.0], [2.0, 20.0, 1.0], [3.0, 30.0, 0.0]]
    x_query = fake_tabicl.shap.CALLS[-1]["x_query"]
    assert sorted(x_query.tolist()) == [[2.0, 20.0, 1.0], [5.0, 20.0, 0.0]]
    assert sorted(set(stored(model, concept)["feature"])) == ["a", "a_was_null", "b"]


def test_shap_error_mode_sends_nan_for_explained_rows_and_refuses_labelled_nulls(model, fake_tabicl):  # noqa: F811
    rows = [(1, 1.0, 10.0, 1.0), (2, 2.0, 20.0, 2.0), (3, None, 30.0, None)]
    item = items(model, rows)
    explainer = TabICLExplainer(model, train=labelled(model, item, [1, 2]), task_type="regression")
    concept = explainer.explain_features(domain=model.select(item.id).where(item.id == 3), method="shap")
    x_query = fake_tabicl.shap.CALLS[-1]["x_query"]
    assert math.isnan(x_query[0, 0]) and x_query[0, 1] == 30.0
    assert len(stored(model, concept)) == 2
    with_null_label = TabICLExplainer(model, train=labelled(model, item, [1, 3]), task_type="regression")
    model.con.execute('UPDATE item SET y = 5.0 WHERE id = 3')
    with pytest.raises(ValueError, match=r"^TabICLExplainer: feature column\(s\) \['a'\] contain a NULL"):
        with_null_label.explain_features(method="shap")


@pytest.mark.parametrize("domain_keys, sample_size", [([999], 200), (None, 0)])
def test_shap_with_nothing_to_explain(model, fake_tabicl, domain_keys, sample_size):  # noqa: F811
    item = items(model, shap_rows([1.0]))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 7)), task_type="regression")
    domain = None if domain_keys is None else model.select(item.id).where(item.id == 999)
    with pytest.raises(ValueError, match=r"^TabICLExplainer.explain_features\(\): no rows matched `domain`"):
        explainer.explain_features(domain=domain, sample_size=sample_size, method="shap")


def test_shap_refuses_text_features(model, fake_tabicl):  # noqa: F811
    item = items(model, shap_rows([1.0]))
    model.Property(f"{item} has {String:colour}")
    model.con.execute("SELECT 1")
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 7)), task_type="regression")
    with pytest.raises(ValueError) as info:
        explainer.explain_features(method="shap")
    assert str(info.value).startswith(
        "TabICLExplainer(method='shap'): non-numeric feature column(s) [('colour', 'VARCHAR')]")
    assert "tabicl's own estimator only accepts" in str(info.value)


def test_shap_without_the_package_creates_nothing(model, no_tabicl):  # noqa: F811
    item = items(model, shap_rows([1.0]))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 7)), task_type="regression")
    before = view_names(model)
    with pytest.raises(RuntimeError) as info:
        explainer.explain_features(method="shap")
    assert isinstance(info.value.__cause__, ImportError)
    assert str(info.value).startswith("TabICLExplainer.explain_features(method='shap'): the `tabicl` package with"
                                      ' its `shap` extra is required (pip install "tabicl[shap]"; BSD-3-Clause)')
    assert view_names(model) == before
    assert explainer._explain_call_count == 0


class LabelSets:
    """A training relation whose label cells are sets of labels, as a multi-valued target reads."""

    def __init__(self, item, frame):
        self.projections = [item.id, item.y]
        self.frame = frame

    def to_df(self):
        return self.frame


def test_shap_multi_label_reports_the_label_set_whose_text_sorts_last(model, fake_tabicl):  # noqa: F811
    item = items(model, shap_rows(["x"]), target_type=String)
    sets = [["b", "a"], ["c"], ["a", "b"], ["c"], ["b", "a"], ["c"]]
    rel = LabelSets(item, pd.DataFrame({"id": list(range(1, 7)), "labels": sets}))
    explainer = TabICLExplainer(model, train=rel, multi_label=True)
    concept = explainer.explain_features(domain=model.select(item.id).where(item.id == 8), method="shap")
    est = fake_tabicl.MADE[-1]
    assert sorted(est.y_.tolist()) == ["a|b", "a|b", "a|b", "c", "c", "c"]
    # classes in order: 'a|b', 'c'; 'c' sorts last and is kept (scale 2)
    got = stored(model, concept)
    assert as_map(zip(got["id"], got["feature"], got["importance"])) == pytest.approx(
        {("8", "a"): (8.0 - TRAIN_MEAN_A) * 2, ("8", "b"): (2.0 - TRAIN_MEAN_B) * 2})
