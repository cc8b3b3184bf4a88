"""Explanations of the tabular estimator on planted data.

A root concept of 600 rows (400 labelled) with five numeric features: the target follows `strong`
closely, `weak` a little, and `noise1`..`noise3` not at all (regression: y = 3*strong + weak +
noise; classification: the sign of the same sum). Five seeds.

For perturbation importance the table shows the mean importance per feature over 200 explained
rows and whether `strong` > `weak` > every noise feature. Goal: that order holds on every seed,
for both task types.

For context attribution five query rows copy the features of five of the ten context rows; the
table shows the mean weight of a query row's own twin against that of the other context rows.
Goal: the twin weighs more on every seed.

Time: the wall time of `explain_features` (200 rows, one tabular call per feature plus one) and
of `explain_context` (10 context rows, eleven calls) over that of one `TabICL.predict` of the
unlabelled rows with its write-back. Goal: both stay below the number of calls, since every call
predicts the whole batch at once (never one call per row).

Run: PYTHONPATH=src python bench/bench_tabular_explain.py
"""

import time

import duckdb
import numpy as np

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from morvik_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer

FEATURES = ["strong", "weak", "noise1", "noise2", "noise3"]
N_ROWS, N_LABELLED = 600, 400


def planted(seed, classify):
    model = Model("bench", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
                  require_extension=False)
    item = model.Concept("Item", identify_by={"id": Integer})
    for name in FEATURES:
        model.Property(f"{item} has " + format(Float, name))
    target_type = String if classify else Float
    model.Property(f"{item} has {target_type:y}")
    model.con.execute("SELECT 1")
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N_ROWS, len(FEATURES)))
    score = 3.0 * x[:, 0] + 1.0 * x[:, 1] + rng.normal(scale=0.3, size=N_ROWS)
    y = np.where(score > 0, "pos", "neg") if classify else score
    rows = []
    for i in range(N_ROWS):
        label = y[i] if i < N_LABELLED else None
        rows.append((i + 1, *map(float, x[i]), label))
    model.con.executemany("INSERT INTO item VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    train = model.select(item.id, item.y).where(item.id <= N_LABELLED)
    return model, item, train


def feature_order(seed, classify):
    model, item, train = planted(seed, classify)
    task = "classification" if classify else "regression"
    t0 = time.perf_counter()
    TabICL(model, train=train, task_type=task).predict(domain=model.select(item.id).where(item.id > N_LABELLED))
    predict_time = time.perf_counter() - t0
    explainer = TabICLExplainer(model, train=train, task_type=task)
    t0 = time.perf_counter()
    concept = explainer.explain_features(domain=model.select(item.id).where(item.id > N_ROWS - 200))
    explain_time = time.perf_counter() - t0
    means = dict(model.con.execute(
        f'SELECT feature, AVG(importance) FROM "{concept.table_name}" GROUP BY feature').fetchall())
    ok = means["strong"] > means["weak"] > max(means[f] for f in FEATURES[2:])
    model.close()
    return means, ok, explain_time / predict_time


def context_twins(seed):
    model, item, train = planted(seed, classify=False)
    # The context is the labelled rows of lowest row id (hash order); the five query rows copy the
    # features of the first five of them.
    context = [r[0] for r in model.con.execute(
        "SELECT id FROM item WHERE id <= ? ORDER BY hash(id), id LIMIT 10", [N_LABELLED]).fetchall()]
    queries = list(range(N_ROWS - 4, N_ROWS + 1))
    for twin, query in zip(context[:5], queries):
        model.con.execute(
            "UPDATE item SET strong = s.strong, weak = s.weak, noise1 = s.noise1, noise2 = s.noise2,"
            " noise3 = s.noise3 FROM (SELECT * FROM item WHERE id = ?) AS s WHERE item.id = ?", [twin, query])
    explainer = TabICLExplainer(model, train=train, task_type="regression")
    t0 = time.perf_counter()
    concept = explainer.explain_context(domain=model.select(item.id).where(item.id.isin(queries)),
                                        max_context_rows=10)
    context_time = time.perf_counter() - t0
    weights = {(int(q), int(c)): w for q, c, w in model.con.execute(
        f'SELECT query_id, context_id, weight FROM "{concept.table_name}"').fetchall()}
    model.close()
    own = np.mean([weights[(q, t)] for t, q in zip(context[:5], queries)])
    others = np.mean([w for (q, c), w in weights.items() if (c, q) not in set(zip(context[:5], queries))])
    return own, others, context_time


def predict_time_of(seed):
    model, item, train = planted(seed, classify=False)
    t0 = time.perf_counter()
    TabICL(model, train=train, task_type="regression").predict(
        domain=model.select(item.id).where(item.id > N_ROWS - 5))
    elapsed = time.perf_counter() - t0
    model.close()
    return elapsed


def main():
    print("perturbation importance (mean over 200 explained rows)")
    print(f"{'task':<15}{'seed':>5}  " + "".join(f"{f:>9}" for f in FEATURES) + f"{'order':>7}{'time/predict':>14}")
    all_ok = True
    max_ratio = 0.0
    for classify in (False, True):
        for seed in range(5):
            means, ok, ratio = feature_order(seed, classify)
            all_ok &= ok
            max_ratio = max(max_ratio, ratio)
            print(f"{'classification' if classify else 'regression':<15}{seed:>5}  "
                  + "".join(f"{means[f]:>9.4f}" for f in FEATURES) + f"{'ok' if ok else 'WRONG':>7}{ratio:>14.1f}")
    print("goal: strong > weak > noise on every seed:", "met" if all_ok else "NOT met")
    print("goal: time/predict below 6 calls:", "met" if max_ratio < 6 else "NOT met")
    print()
    print("context attribution (10 context rows, 5 query rows copying context rows)")
    print(f"{'seed':>5}{'own twin':>10}{'others':>10}{'time/predict':>14}")
    twins_ok, max_ratio = True, 0.0
    for seed in range(5):
        own, others, context_time = context_twins(seed)
        ratio = context_time / predict_time_of(seed)
        twins_ok &= own > others
        max_ratio = max(max_ratio, ratio)
        print(f"{seed:>5}{own:>10.4f}{others:>10.4f}{ratio:>14.1f}")
    print("goal: a query row's own twin weighs more than the other context rows:", "met" if twins_ok else "NOT met")
    print("goal: time/predict below 11 calls:", "met" if max_ratio < 11 else "NOT met")


if __name__ == "__main__":
    main()
