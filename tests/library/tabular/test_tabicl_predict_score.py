"""The tabular estimator's prediction road: write-back of the predictions, scoring and tuning."""

import math
import os

import duckdb
import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.predictive import predictive_labels
from morvik_duckdb.reasoners.predictive import predictive_tabicl as pt
from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from engine_release import close_model_and_connection


@pytest.fixture
def model():
    m = Model("tabular", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
              require_extension=False)
    yield m
    close_model_and_connection(m)


def customers(model, n=40):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    model.Property(f"{customer} has {Float:spend}")
    model.Property(f"{customer} has {String:tier}")
    model.Property(f"{customer} has {String:churned}")
    model.con.execute("SELECT 1")
    for i in range(n):
        churned = "yes" if i >= n / 2 else "no"
        model.con.execute(
            f"INSERT INTO customer (id, spend, tier, churned) VALUES ({i * 7919 % 1000}, {float(i)},"
            f" '{'gold' if i % 2 else 'basic'}', '{churned}')")
    return customer


def test_predict_writes_the_call_result_back(model):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    rel = est.predict()
    assert rel.name == "predictions"
    # the same tabular call made by hand, keyed by the root key
    view = "vesk_tabicl_data_" + est.tabicl_name
    direct = model.con.execute(
        f"SELECT CAST(d.id AS VARCHAR) AS id, t.yhat, t.proba FROM tabfm_classify('{view}_train', 'churned',"
        f" test := '{view}_test', model := 'tabicl-v2', features := ['spend', 'tier', '__tabicl_rowid'],"
        f" opts := MAP {{'seed': '42'}}) AS t JOIN \"{view}\" AS d USING (__tabicl_rowid) ORDER BY 1").df()
    features = [r[0] for r in model.con.execute(f'DESCRIBE "{view}"').fetchall()]
    assert set(features) == {"spend", "tier", "id", "__tabicl_rowid", "churned"}
    stored = model.con.execute(
        f'SELECT id, predicted_label, probs, predicted_labels, predicted_value FROM "vesk_tabicl_pred_{est.tabicl_name}"'
        " ORDER BY id").df()
    assert list(stored["id"]) == list(direct["id"])
    assert list(stored["predicted_label"]) == list(direct["yhat"])
    # probs is the probability of the greatest label text ('yes'), whatever the row's prediction
    want = [dict(zip(p["key"], p["value"])) if isinstance(p, dict) and "key" in p else dict(p) for p in direct["proba"]]
    assert stored["probs"].tolist() == pytest.approx([w.get("yes", 0.0) for w in want])
    assert set(stored["predicted_labels"]) == {0} and set(stored["predicted_value"]) == {0.0}
    mirrored = model.con.execute(
        f'SELECT CAST(c.id AS VARCHAR), c.predictions_probs FROM customer c JOIN "vesk_tabicl_pred_{est.tabicl_name}" p'
        " ON CAST(c.id AS VARCHAR) = p.id WHERE c.predictions_probs IS DISTINCT FROM p.probs").fetchall()
    assert mirrored == []
    assert model.con.execute("SELECT COUNT(*) FROM customer WHERE predictions_probs IS NULL").fetchone()[0] == 0


def test_domain_narrows_and_second_call_replaces(model):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    est.predict()
    keys = [r[0] for r in model.con.execute("SELECT id FROM customer ORDER BY id LIMIT 3").fetchall()]
    domain = pd.DataFrame({"id": [str(k) for k in keys] + ["no-such-key"]})

    class Rel:
        def to_df(self):
            return domain

    est.predict(domain=Rel())
    got = model.con.execute(f'SELECT id FROM "vesk_tabicl_pred_{est.tabicl_name}" ORDER BY id').fetchall()
    assert sorted(r[0] for r in got) == sorted(str(k) for k in keys)
    # rows outside the narrower domain keep their earlier mirrored values
    assert model.con.execute("SELECT COUNT(*) FROM customer WHERE predictions_probs IS NULL").fetchone()[0] == 0
    assert sum(name.startswith("TabICLPredictions_") for name in model._concepts) == 1


def test_regression_write_back_and_score_against_hand_metrics(model):
    customer = customers(model)
    est = TabICL(model, task_type="regression", eval_metric="mae",
                 train=model.select(customer.id, customer.spend),
                 validation=model.select(customer.id, customer.spend))
    metrics = est.score()
    assert list(metrics) == ["rmse", "mae", "r2", "n", "eval_metric", "eval_score"]
    row = model.con.execute(
        f'SELECT sqrt(avg((p.predicted_value - c.spend)^2)), avg(abs(p.predicted_value - c.spend)), count(*),'
        f' min(p.probs), max(p.predicted_labels), max(length(p.predicted_label))'
        f' FROM customer c JOIN "vesk_tabicl_pred_{est.tabicl_name}" p ON CAST(c.id AS VARCHAR) = p.id').fetchone()
    assert metrics["rmse"] == pytest.approx(row[0]) and metrics["mae"] == pytest.approx(row[1])
    assert metrics["n"] == row[2] == 40 and row[3:] == (1.0, 0, 0)
    assert est.eval_score == pytest.approx(metrics["mae"])


def test_classification_score_and_tune(model):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned),
                 validation=model.select(customer.id, customer.churned))
    metrics = est.score()
    assert list(metrics) == ["accuracy", "n", "auroc"] and metrics["n"] == 40
    acc = model.con.execute(
        f'SELECT avg(CASE WHEN p.predicted_label = c.churned THEN 1.0 ELSE 0.0 END)'
        f' FROM customer c JOIN "vesk_tabicl_pred_{est.tabicl_name}" p ON CAST(c.id AS VARCHAR) = p.id').fetchone()[0]
    assert metrics["accuracy"] == pytest.approx(acc) and metrics["accuracy"] >= 0.9
    result = est.tune([5, 30, 5])
    assert list(result["results"]) == [5, 30]
    best = result["best_context_rows"]
    assert all(result["results"][best]["auroc"] >= m["auroc"] for m in result["results"].values())


def test_refusals(model):
    customer = customers(model, n=6)
    with pytest.raises(ValueError, match="could not resolve a root concept"):
        TabICL(model)._resolve_root(None)
    with pytest.raises(ValueError, match="no validation relation"):
        TabICL(model, train=model.select(customer.id, customer.churned)).score()
    with pytest.raises(ValueError, match="val_rel must be set"):
        TabICL(model).tune()
    with pytest.raises(ValueError, match="could not resolve a target property"):
        TabICL(model, train=model.select(customer.id)).predict()


@pytest.mark.parametrize("rows, cap, refused", [
    (50000, None, False), (50001, None, True), (50001, 10, False), (5, 100, False),
])
def test_context_rows_guard(rows, cap, refused):
    if refused:
        with pytest.raises(ValueError, match="^TabICL: 50001 labeled"):
            pt._check_context_rows_guard(rows, cap)
    else:
        pt._check_context_rows_guard(rows, cap)


@pytest.mark.parametrize("labels, task, want", [
    ([0, 1, 1], "classification", "1"), (["no", "yes"], "classification", "yes"),
    ([9, 10], "classification", "9"), (["a", None, "b"], "classification", "b"), ([1.0, 2.0], "regression", None),
])
def test_positive_class_is_greatest_text(labels, task, want):
    assert predictive_labels.positive_class(pd.DataFrame({"id": range(len(labels)), "y": labels}), task) == want


@pytest.mark.parametrize("yhat, proba, positive, labels, probs", [
    ([1, 0], [{"1": 0.8, "0": 0.2}, {"0": 0.9}], "1", [1, 0], [0.8, 0.0]),
    (["a", "c"], [{"c": 0.3}, None], "c", [0, 0], [0.3, 0.0]),
    (["sports|tech"], [{"sports|tech": 1.0}], None, [0], [0.5]),
])
def test_materialize_classification_columns(model, yhat, proba, positive, labels, probs):
    customer = customers(model, n=len(yhat))
    keys = [r[0] for r in model.con.execute("SELECT id FROM customer ORDER BY id").fetchall()]
    est = TabICL(model)
    result = pd.DataFrame({"yhat": yhat, "yhat_score": [0.5] * len(yhat), "proba": proba, "id": keys})
    est._materialize_predictions(customer, "id", result, positive)
    got = model.con.execute(
        f'SELECT predicted_labels, probs, predicted_label FROM "vesk_tabicl_pred_{est.tabicl_name}" ORDER BY id').df()
    assert got["predicted_labels"].tolist() == labels
    assert got["probs"].tolist() == pytest.approx(probs)
    assert got["predicted_label"].tolist() == [str(y) for y in yhat]


def test_binary_auroc_cases():
    assert pt._binary_auroc([True, False, True, False], [0.5] * 4) == 0.5
    assert pt._binary_auroc([True, False], [0.9, 0.1]) == 1.0
    assert pt._binary_auroc([True, False], [0.1, 0.9]) == 0.0
    assert math.isnan(pt._binary_auroc([True, True], [0.1, 0.9]))


class LabelSets:
    """A training relation whose label cells are sets of labels, as a multi-valued target reads."""

    def __init__(self, customer, frame):
        self.projections = [customer.id, customer.churned]
        self.frame = frame

    def to_df(self):
        return self.frame


def test_multi_label_predicts_and_scores_joined_classes(model):
    customer = customers(model)
    keys = [r[0] for r in model.con.execute("SELECT id FROM customer ORDER BY spend").fetchall()]
    sets = [["tech", "sports"] if i >= 20 else ["news"] for i in range(len(keys))]
    frame = pd.DataFrame({"id": keys, "labels": sets})
    rel = LabelSets(customer, frame)
    est = TabICL(model, multi_label=True, train=rel, validation=rel)
    metrics = est.score()
    assert frame["labels"].tolist() == sets  # the caller's frame is left as it was
    stored = set(model.con.execute(f'SELECT predicted_label FROM "vesk_tabicl_pred_{est.tabicl_name}"').fetchall())
    assert stored <= {("sports|tech",), ("news",)}
    assert metrics["n"] == 40 and metrics["accuracy"] >= 0.9 and "auroc" in metrics


def test_a_fixed_size_embedding_separates_the_classes(model):
    """Only the second element of a FLOAT[4] column tells the classes apart; expanded into one
    feature per element the learner reads it (as one opaque value it predicted at chance)."""
    item = model.Concept("Doc", identify_by={"id": Integer})
    model.con.execute("ALTER TABLE doc ADD COLUMN emb FLOAT[4]")
    model.Property(f"{item} has {Float:emb}")
    model.Property(f"{item} has {String:label}")
    model.con.execute("SELECT 1")
    model.con.execute(
        "INSERT INTO doc SELECT i, [((i * 37) % 11)::FLOAT, CASE WHEN i % 2 = 0 THEN 1.0 ELSE -1.0 END"
        " + ((i * 13) % 7) / 20.0, ((i * 5) % 3)::FLOAT, 0.5], CASE WHEN i % 2 = 0 THEN 'up' ELSE 'down' END"
        " FROM range(120) t(i)")
    est = TabICL(model, train=model.select(item.id, item.label).where(item.id < 80), validation=model.select(
        item.id, item.label).where(item.id >= 80))
    assert est.score()["accuracy"] == 1.0


def test_file_database_used_by_the_learner_reopens_and_lets_its_threads_go(tmp_path):
    # The tabular extension keeps a connection of its own to each database it is loaded into; the
    # engine's last release ends it, so the file re-opens at once and the database's threads end.
    import subprocess
    import sys
    import textwrap

    root = __file__.rsplit("/tests/", 1)[0]
    script = textwrap.dedent(f"""
        import os
        import duckdb
        from morvik_duckdb import Float, Integer, Model, String
        from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL

        def threads():
            return len(os.listdir("/proc/self/task"))

        path = {str(tmp_path / "learned.duckdb")!r}
        start = None
        for round in range(3):
            m = Model("tabular", db_path=path, config={{"threads": "4"}})
            if round == 0:
                customer = m.Concept("Customer", identify_by={{"id": Integer}})
                m.Property(f"{{customer}} has {{Float:spend}}")
                m.Property(f"{{customer}} has {{String:churned}}")
                m.con.execute("SELECT 1")
                for i in range(30):
                    m.con.execute("INSERT INTO customer (id, spend, churned) VALUES (?, ?, ?)",
                                  [i, float(i), "yes" if i >= 15 else "no"])
            else:
                customer = m.Concept("Customer", identify_by={{"id": Integer}})
                m.Property(f"{{customer}} has {{Float:spend}}")
                m.Property(f"{{customer}} has {{String:churned}}")
            TabICL(m, train=m.select(customer.id, customer.churned)).predict()
            m.close()
            if start is None:
                start = threads()
        print(threads() - start)
        raw = duckdb.connect(path)
        print(raw.execute("SELECT count(*) FROM customer").fetchone()[0])
        raw.close()
    """)
    env = dict(os.environ, PYTHONPATH=os.path.join(root, "src"))
    env.pop("VESK_DB_PATH", None)
    result = subprocess.run([sys.executable, "-c", script], cwd=root, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    grown, rows = result.stdout.strip().splitlines()[-2:]
    assert int(grown) <= 2 and rows == "30"


def test_the_learner_refuses_after_the_extension_let_its_connection_go(model):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    est.predict()
    view = "vesk_tabicl_data_" + est.tabicl_name
    assert model.con.execute("SELECT tabfm_release(), tabfm_release()").fetchone() == (True, True)
    with pytest.raises(duckdb.Error, match=r"anofox_tabfm: released on this database \(tabfm_release\(\) closed"):
        model.con.execute(f"SELECT * FROM tabfm_classify('{view}_train', 'churned', test := '{view}_test')").fetchall()
