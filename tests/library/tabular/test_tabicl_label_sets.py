"""What the tabular estimator learns from: sets of labels read as sets (from a list column or from
one row per label), never a label seen from the features' side, and classes that can be learnt.
The learner's answers are compared with scikit-learn's on the same rows."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier
from threadpoolctl import threadpool_limits

from morvik_duckdb import Float, Integer, String
from morvik_duckdb.reasoners.predictive import predictive_labels
from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from tabular_fixtures import FrameRelation, model  # noqa: F401

N_TRAIN, N_ALL = 160, 240


def _points(seed=7):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, (N_ALL, 3))
    # Noise-free labels, each a threshold on one feature; a row may hold none, one or several.
    tags = [[tag for tag, on in (("news", r[0] > 0), ("sport", r[1] > 0.3), ("tech", r[2] < -0.2)) if on]
            for r in x]
    return x, tags


def _docs(model, label_type="list", stored_labels=True):
    """Doc(id, x1..x3, tags): `tags` a VARCHAR[] column, or the joined set as one text (`text`);
    the rows from N_TRAIN on keep their labels only in the returned truth unless `stored_labels`."""
    x, tags = _points()
    doc = model.Concept("Doc", identify_by={"id": Integer})
    for name in ("x1", "x2", "x3"):
        model.Property(f"{doc} has {Float:{name}}")
    if label_type == "list":
        model.con.execute("ALTER TABLE doc ADD COLUMN tags VARCHAR[]")
    model.Property(f"{doc} has {String:tags}")
    model.con.execute("SELECT 1").fetchall()
    cells = [t if label_type == "list" else "|".join(sorted(t)) for t in tags]
    frame = pd.DataFrame({"id": range(N_ALL), "x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2],
                          "tags": [c if stored_labels or i < N_TRAIN else None for i, c in enumerate(cells)]})
    model.con.register("doc_rows", frame)
    model.con.execute("INSERT INTO doc SELECT id, x1, x2, x3, tags FROM doc_rows")
    model.con.unregister("doc_rows")
    truth = pd.DataFrame({"id": range(N_TRAIN, N_ALL), "tags": cells[N_TRAIN:]})
    return doc, FrameRelation(doc, "tags", truth)


def _oracle_exact_set_accuracy():
    """One HistGradientBoosting classifier per label; a row counts when every label is right."""
    x, tags = _points()
    names = ("news", "sport", "tech")
    y = np.array([[name in t for name in names] for t in tags])
    with threadpool_limits(1):  # its threads would spin against the other test processes
        predicted = np.column_stack([
            HistGradientBoostingClassifier(random_state=0).fit(x[:N_TRAIN], y[:N_TRAIN, j]).predict(x[N_TRAIN:])
            for j in range(len(names))])
    return float((predicted == y[N_TRAIN:]).all(axis=1).mean())


def _predicted_labels(model, est):
    rows = model.con.execute(
        f'SELECT id, predicted_label FROM "vesk_tabicl_pred_{est.tabicl_name}" ORDER BY id').fetchall()
    return rows


@pytest.mark.parametrize("stored_labels", [True, False], ids=["labels-stored", "labels-held-out"])
def test_a_list_label_learns_the_sets_as_well_as_one_classifier_per_label(model, stored_labels):  # noqa: F811
    # Whether the held-out rows' labels sit in the table must not matter: a feature made of the
    # label column (one 0/1 column per label) told the learner the answer on the labelled rows only.
    doc, truth = _docs(model, "list", stored_labels)
    est = TabICL(model, train=model.select(doc.id, doc.tags).where(doc.id < N_TRAIN), multi_label=True)
    accuracy = est.score(truth)["accuracy"]
    assert accuracy >= _oracle_exact_set_accuracy() - 0.12 and accuracy >= 0.8
    data_view = f"vesk_tabicl_data_{est.tabicl_name}"
    features = {row[0] for row in model.con.execute(f'DESCRIBE "{data_view}"').fetchall()}
    assert features == {"id", "x1", "x2", "x3", "tags", "__tabicl_rowid"}


def test_a_label_set_gives_the_same_predictions_as_its_joined_text_as_one_class(model):  # noqa: F811
    doc, truth = _docs(model, "list", stored_labels=False)
    est = TabICL(model, train=model.select(doc.id, doc.tags).where(doc.id < N_TRAIN), multi_label=True)
    est.predict()
    as_sets = _predicted_labels(model, est)
    from tabular_fixtures import open_model
    from engine_release import close_model_and_connection
    other = open_model()
    try:
        doc2, _ = _docs(other, "text", stored_labels=False)
        est2 = TabICL(other, train=other.select(doc2.id, doc2.tags).where(doc2.id < N_TRAIN))
        est2.predict()
        assert _predicted_labels(other, est2) == as_sets
    finally:
        close_model_and_connection(other)


@pytest.mark.parametrize(
    "rows, want",
    [
        # one row per label: the rows of one entity are one set, in the order keys first appear
        ([(1, "sport"), (1, "news"), (2, "tech")], [(1, "news|sport"), (2, "tech")]),
        # a list cell per entity, elements in any order, a repeated label counted once
        ([(1, ["tech", "news", "news"]), (2, [])], [(1, "news|tech"), (2, "")]),
        # list cells over several rows are one union; a missing cell adds nothing
        ([(1, ["news"]), (1, ["sport", "news"]), (1, None), (3, float("nan"))], [(1, "news|sport"), (3, "")]),
        # numbers are labels too, compared as text
        ([(1, 10), (1, 2), (2, np.int64(3))], [(1, "10|2"), (2, "3")]),
    ],
    ids=["rows", "list-cells", "rows-of-lists", "numbers"],
)
def test_label_sets_are_gathered_per_entity(rows, want):
    frame = pd.DataFrame(rows, columns=["id", "tags"])
    before = frame.copy()
    got = predictive_labels.gather_label_sets(frame)
    assert list(got.itertuples(index=False, name=None)) == want
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize(
    "cell, message",
    [
        ("news,sport", r"the label 'news,sport' is one text holding ','.*list column.*one row per label"),
        ("news;sport", r"holding ';'"),
        ("news|sport", r"holding '\|'"),
        (["news|sport"], r"the label 'news\|sport' holds '\|'.*rename the label"),
    ],
    ids=["comma", "semicolon", "bar", "bar-in-list"],
)
def test_a_text_that_is_no_set_of_labels_is_refused(cell, message):
    with pytest.raises(ValueError, match=message):
        predictive_labels.gather_label_sets(pd.DataFrame({"id": [1], "tags": [cell]}))


def test_rows_per_label_predict_one_row_per_entity(model):  # noqa: F811
    doc, _ = _docs(model, "text")
    x, tags = _points()
    rows = [(i, tag) for i in range(N_TRAIN) for tag in tags[i]] + [(i, None) for i in range(N_TRAIN) if not tags[i]]
    est = TabICL(model, train=FrameRelation(doc, "tags", pd.DataFrame(rows, columns=["id", "tags"])),
                 multi_label=True)
    est.predict()
    stored = model.con.execute(
        f'SELECT COUNT(*), COUNT(DISTINCT id), COUNT(*) FILTER (WHERE predicted_label LIKE \'%,%\')'
        f' FROM "vesk_tabicl_pred_{est.tabicl_name}"').fetchone()
    assert stored == (N_ALL, N_ALL, 0)
    classes = {r[0] for r in model.con.execute(
        f'SELECT DISTINCT predicted_label FROM "vesk_tabicl_pred_{est.tabicl_name}"').fetchall()}
    assert classes <= {"|".join(sorted(t)) for t in tags}


def test_a_joined_text_label_is_refused_before_any_prediction(model):  # noqa: F811
    doc, _ = _docs(model, "text")
    model.con.execute("UPDATE doc SET tags = replace(tags, '|', ',')")
    est = TabICL(model, train=model.select(doc.id, doc.tags), multi_label=True)
    with pytest.raises(ValueError, match=r"TabICL\(multi_label=True\): the label '.*,.*' is one text"):
        est.predict()
    tables = {r[0] for r in model.con.execute("SHOW TABLES").fetchall()}
    assert f"vesk_tabicl_pred_{est.tabicl_name}" not in tables


def _scores(model, values):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{item} has {Float:x}")
    model.Property(f"{item} has {Float:score}")
    model.con.execute("SELECT 1").fetchall()
    model.con.executemany("INSERT INTO item VALUES (?, ?, ?)", [(i, float(i), v) for i, v in enumerate(values)])
    return item


@pytest.mark.parametrize(
    "values, outcome",
    [
        ([i * 0.37 for i in range(150)], "refused"),            # a class of its own per row
        ([float(i % 5) + 0.5 for i in range(60)], "warned"),    # fractions that recur: classes, said so
        ([float(i % 2) for i in range(60)], "quiet"),           # 0.0 / 1.0: a flag, no word
        ([0.25, 0.5, 0.75], "warned"),                          # too few rows to call it a class per row
    ],
    ids=["all-distinct", "fractions", "flag", "three-rows"],
)
def test_a_float_target_under_classification_is_refused_or_named(model, values, outcome):  # noqa: F811
    item = _scores(model, values)
    est = TabICL(model, train=model.select(item.id, item.score))
    if outcome == "refused":
        with pytest.raises(ValueError, match=r"every one of the 150 labelled rows of 'score' holds a label of its"
                                             r" own.*task_type='regression'"):
            est.predict()
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est.predict()
    named = [w for w in caught if "task_type='regression'" in str(w.message)]
    if outcome == "quiet":
        assert named == []
    else:
        assert len(named) == 1 and named[0].filename == __file__
    assert TabICL(model, train=model.select(item.id, item.score), task_type="regression").predict() is not None


@pytest.mark.parametrize("label_type, message", [
    ("String", r"^TabICL\(task_type='regression'\): the label '(yes|no)' of 'grade' is not a number.*"
               r"task_type='classification'"),
    ("mixed", r"the label 'n/a' of 'grade' is not a number"),
], ids=["text", "numbers-and-a-text"])
def test_a_regression_on_labels_that_are_no_numbers_says_so(model, label_type, message):  # noqa: F811
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{item} has {Float:x}")
    model.Property(f"{item} has {String:grade}")
    model.con.execute("SELECT 1").fetchall()
    labels = ["yes" if i % 2 else "no" for i in range(20)] if label_type == "String" else (
        [str(i) for i in range(19)] + ["n/a"])
    model.con.executemany("INSERT INTO item VALUES (?, ?, ?)", [(i, float(i), v) for i, v in enumerate(labels)])
    with pytest.raises(ValueError, match=message):
        TabICL(model, train=model.select(item.id, item.grade), task_type="regression").predict()


def test_labels_held_as_rows_of_a_child_concept_are_no_features(model):  # noqa: F811
    """One Tagging row per label of a document: the count of a document's taggings is its number of
    labels, known on the labelled documents only; the learner must read the documents' own values."""
    x, tags = _points()
    doc = model.Concept("Doc", identify_by={"id": Integer})
    for name in ("x1", "x2", "x3"):
        model.Property(f"{doc} has {Float:{name}}")
    tagging = model.Concept("Tagging", identify_by={"tid": Integer})
    model.Property(f"{tagging} has {doc:doc}")
    model.Property(f"{tagging} has {String:tag}")
    model.con.execute("SELECT 1").fetchall()
    model.con.executemany("INSERT INTO doc VALUES (?, ?, ?, ?)", [(i, *map(float, x[i])) for i in range(N_ALL)])
    rows = [(i, tag) for i in range(N_TRAIN) for tag in tags[i]]
    model.con.executemany("INSERT INTO tagging VALUES (?, ?, ?)", [(k, i, tag) for k, (i, tag) in enumerate(rows)])
    t, d = tagging.ref(), doc.ref()
    # documents without a tag among the first N_TRAIN hold the empty set: give them as rows without a label
    untagged = pd.DataFrame({"id": [i for i in range(N_TRAIN) if not tags[i]], "tag": None})
    train = model.where(t.doc == d).select(d.id, t.tag)

    class WithUntagged:
        projections = train.projections

        def to_df(self):
            return pd.concat([train.to_df(), untagged], ignore_index=True)

    truth = pd.DataFrame({"id": range(N_TRAIN, N_ALL), "tags": [t_ for t_ in tags[N_TRAIN:]]})
    est = TabICL(model, train=WithUntagged(), multi_label=True)
    accuracy = est.score(FrameRelation(doc, "x1", truth))["accuracy"]
    features = {row[0] for row in model.con.execute(f'DESCRIBE "vesk_tabicl_data_{est.tabicl_name}"').fetchall()}
    assert features == {"id", "x1", "x2", "x3", "tag", "__tabicl_rowid"}
    assert accuracy >= _oracle_exact_set_accuracy() - 0.12 and accuracy >= 0.8
