"""The anofox_tabfm extension: its table functions, its learner's accuracy and its refusals."""

from pathlib import Path

import duckdb
import numpy as np
import pandas as pd
import pytest
from engine_files import TABFM_ENV, required, tabfm_file



def lit(text):
    return "'" + str(text).replace("'", "''") + "'"


@pytest.fixture
def con():
    path = required(tabfm_file(), "anofox_tabfm", TABFM_ENV)
    c = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD " + lit(path) + ";")
    yield c
    # The extension keeps a connection of its own to the database until it is released.
    c.execute("SELECT tabfm_release()").fetchall()
    c.close()


def call(con, train, target, test, features, opts=None, classify=True, model="tabicl-v2"):
    opts = opts or {"seed": "42"}
    fn = "tabfm_classify" if classify else "tabfm_regress"
    feats = "[" + ", ".join(lit(f) for f in list(features) + ["__tabicl_rowid"]) + "]"
    omap = "MAP {" + ", ".join(lit(k) + ": " + lit(v) for k, v in opts.items()) + "}"
    sql = (
        f"SELECT * FROM {fn}({lit(train)}, {lit(target)}, test := {lit(test)}, model := {lit(model)}, "
        f"features := {feats}, opts := {omap})"
    )
    return con.execute(sql).df().sort_values("__tabicl_rowid").reset_index(drop=True)


def load_split(con, X, y, test_size, stratify):
    from sklearn.model_selection import train_test_split

    Xtr, Xte, ytr, yte = train_test_split(
        X, y, test_size=test_size, random_state=0, stratify=y if stratify else None
    )
    cols = [f"f{i}" for i in range(X.shape[1])]
    train_df = pd.DataFrame(Xtr, columns=cols)
    train_df["y"] = ytr
    test_df = pd.DataFrame(Xte, columns=cols)
    test_df["__tabicl_rowid"] = np.arange(len(test_df))
    con.register("train_df", train_df)
    con.register("test_df", test_df)
    con.execute("CREATE TABLE tr AS SELECT * FROM train_df")
    con.execute("CREATE TABLE te AS SELECT * FROM test_df")
    return cols, Xtr, Xte, ytr, yte


@pytest.mark.parametrize(
    "dataset, classify",
    [("iris", True), ("wine", True), ("breast_cancer", True), ("diabetes", False)],
)
def test_accuracy_within_two_points_of_histgradientboosting(con, dataset, classify):
    sklearn_datasets = pytest.importorskip("sklearn.datasets")
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.metrics import accuracy_score, r2_score
    from threadpoolctl import threadpool_limits

    X, y = getattr(sklearn_datasets, "load_" + dataset)(return_X_y=True)
    cols, Xtr, Xte, ytr, yte = load_split(con, X, y, 0.25, classify)
    out = call(con, "tr", "y", "te", cols, classify=classify)
    with threadpool_limits(1):
        if classify:
            ours = accuracy_score(yte.astype(str), out["yhat"].to_numpy())
            peer = accuracy_score(yte, HistGradientBoostingClassifier(random_state=0).fit(Xtr, ytr).predict(Xte))
        else:
            ours = r2_score(yte, out["yhat"].to_numpy())
            peer = r2_score(yte, HistGradientBoostingRegressor(random_state=0).fit(Xtr, ytr).predict(Xte))
    assert ours >= peer - 0.02, (dataset, ours, peer)


@pytest.fixture
def toy(con):
    rng = np.random.default_rng(0)
    n = 60
    x = rng.normal(size=n)
    colour = np.where(x > 0, "red", "blue")
    df = pd.DataFrame({"x": x, "colour": colour, "flag": x > 0, "v": 3.0 * x + 1.0})
    df.loc[::7, "x"] = np.nan
    df["__tabicl_rowid"] = np.arange(n)
    con.register("toy_df", df)
    con.execute("CREATE TABLE toy AS SELECT * FROM toy_df")
    con.execute("CREATE VIEW toy_train AS SELECT * FROM toy WHERE __tabicl_rowid % 2 = 0")
    con.execute("CREATE VIEW toy_test AS SELECT * EXCLUDE (flag, v) FROM toy")
    return df


def test_same_seed_same_predictions_and_seed_drives_context_sample(con, toy):
    a = call(con, "toy_train", "colour", "toy_test", ["x"], {"seed": "7", "context_rows": "5"})
    b = call(con, "toy_train", "colour", "toy_test", ["x"], {"seed": "7", "context_rows": "5"})
    pd.testing.assert_frame_equal(a, b)
    # One context row: every prediction is that row's label, with certainty; the seed picks the row.
    picked = set()
    for seed in range(12):
        one = call(con, "toy_train", "colour", "toy_test", ["x"], {"seed": str(seed), "context_rows": "1"})
        assert one["yhat"].nunique() == 1
        assert (one["yhat_score"] == 1.0).all()
        picked.add(one["yhat"].iloc[0])
    assert picked == {"red", "blue"}



@pytest.mark.parametrize("classify, target", [(True, "colour"), (False, "v")])
def test_numbered_train_rows_fit_alike_in_any_stored_order(con, toy, classify, target):
    """A train view that numbers its rows is read in that order: the same rows stored shuffled (as
    a parallel scan may return them) give the same context sample and the same predictions."""
    shuffled = toy.sample(frac=1.0, random_state=3)
    con.register("shuffled_df", shuffled)
    con.execute("CREATE TABLE toy_shuffled AS SELECT * FROM shuffled_df")
    con.execute("CREATE VIEW shuffled_train AS SELECT * FROM toy_shuffled WHERE __tabicl_rowid % 2 = 0")
    for opts in ({"seed": "7"}, {"seed": "7", "context_rows": "9"}):
        a = call(con, "toy_train", target, "toy_test", ["x"], opts, classify=classify)
        b = call(con, "shuffled_train", target, "toy_test", ["x"], opts, classify=classify)
        pd.testing.assert_frame_equal(a, b)

def test_classification_result_shape(con, toy):
    out = call(con, "toy_train", "colour", "toy_test", ["x"])
    assert list(out.columns) == ["__tabicl_rowid", "yhat", "yhat_score", "proba"]
    assert len(out) == len(toy)
    for _, row in out.iterrows():
        assert isinstance(row["proba"], dict) and set(row["proba"]) == {"red", "blue"}
        assert sum(row["proba"].values()) == pytest.approx(1.0)
        assert row["yhat_score"] == pytest.approx(row["proba"][row["yhat"]])
        assert row["yhat_score"] == pytest.approx(max(row["proba"].values()))
    known = out[toy["x"].notna().to_numpy()]
    assert (known["yhat"].to_numpy() == toy.loc[toy["x"].notna(), "colour"].to_numpy()).mean() > 0.9


@pytest.mark.parametrize("classify", [True, False])
def test_results_over_several_chunks_keep_each_row_with_its_prediction(con, classify):
    """5000 test rows come back in three chunks: every row once, with a NULL row id where the
    test row has none, and each row's prediction the one it gets when asked for alone."""
    con.execute("CREATE TABLE big AS SELECT i AS id, (i % 97) / 97.0 AS x, "
                "CASE WHEN i % 97 < 40 THEN 'low' WHEN i % 97 < 70 THEN 'mid' ELSE 'high' END AS band, "
                "CASE WHEN i % 500 = 3 THEN NULL ELSE i END AS __tabicl_rowid FROM range(5000) t(i)")
    con.execute("CREATE VIEW big_train AS SELECT * FROM big WHERE id < 300")
    con.execute("CREATE VIEW big_few AS SELECT * FROM big WHERE id BETWEEN 4090 AND 4110")
    target = "band" if classify else "x"
    features = ["id", "__tabicl_rowid"] if not classify else ["x", "__tabicl_rowid"]
    whole = call(con, "big_train", target, "big", features, classify=classify)
    few = call(con, "big_train", target, "big_few", features, classify=classify)
    assert len(whole) == 5000
    ids = whole["__tabicl_rowid"]
    assert ids.isna().sum() == 10
    assert sorted(ids.dropna().astype(int)) == [i for i in range(5000) if i % 500 != 3]
    if classify:
        for _, row in whole.iterrows():
            assert row["yhat_score"] == pytest.approx(row["proba"][row["yhat"]])
    picked = whole[ids.between(4090, 4110)].reset_index(drop=True)
    expected = few[few["__tabicl_rowid"].notna()].reset_index(drop=True)
    pd.testing.assert_frame_equal(picked, expected, check_dtype=False)


def test_boolean_labels_read_as_python_prints_them(con, toy):
    out = call(con, "toy_train", "flag", "toy_test", ["x", "colour"])
    assert set(out["yhat"]) <= {"True", "False"}
    assert set(out["proba"].iloc[0]) == {"True", "False"}


def test_categorical_feature_and_regression(con, toy):
    cls = call(con, "toy_train", "flag", "toy_test", ["colour"])
    assert (cls["yhat"].to_numpy() == np.where(toy["colour"] == "red", "True", "False")).all()
    reg = call(con, "toy_train", "v", "toy_test", ["x"], classify=False)
    assert list(reg.columns) == ["__tabicl_rowid", "yhat", "yhat_score"]
    known = toy["x"].notna().to_numpy()
    err = np.abs(reg["yhat"].to_numpy()[known] - toy["v"].to_numpy()[known])
    assert np.median(err) < 0.5


def test_quoted_names(con):
    con.execute("""CREATE TABLE "it's" ("a""b" DOUBLE, "la'bel" VARCHAR, __tabicl_rowid BIGINT)""")
    con.execute("""INSERT INTO "it's" VALUES (0, 'x', 0), (1, 'y', 1), (0.1, 'x', 2), (0.9, 'y', 3)""")
    out = call(con, "it's", "la'bel", "it's", ['a"b'])
    assert list(out["yhat"]) == ["x", "y", "x", "y"]


@pytest.mark.parametrize(
    "sql_tail, message",
    [
        ("model := 'tabfm-v1'", "not available"),
        ("model := 'tabicl-v2', opts := MAP {'context_rows': '0'}", "context_rows"),
        ("model := 'tabicl-v2', opts := MAP {'context_rows': '1; DROP TABLE toy'}", "context_rows"),
        ("model := 'tabicl-v2', opts := MAP {'seed': 'x'}", "seed"),
    ],
)
def test_refused_arguments(con, toy, sql_tail, message):
    with pytest.raises(duckdb.Error, match=message):
        con.execute(
            f"SELECT * FROM tabfm_classify('toy_train', 'colour', test := 'toy_test', features := ['x'], {sql_tail})"
        ).fetchall()


def test_no_labelled_rows_is_an_error(con, toy):
    con.execute("CREATE VIEW none_train AS SELECT * REPLACE (NULL::VARCHAR AS colour) FROM toy")
    with pytest.raises(duckdb.Error, match="no labelled rows"):
        call(con, "none_train", "colour", "toy_test", ["x"])


@pytest.mark.parametrize("sql", ["SELECT tabfm_download('tabicl-v2')", "SELECT tabfm_register_model('m', '/tmp/w')"])
def test_weights_are_not_bundled(con, sql):
    with pytest.raises(duckdb.Error, match="weights are not bundled"):
        con.execute(sql).fetchall()


def test_fits_are_measured_against_memory_limit(con, toy):
    """The fit and the predictions are sized before any row is copied: a classification whose
    probabilities grow with the test rows times the classes (one class per train row here) is
    refused with its size, while a small fit under the same limit answers as without one."""
    before = call(con, "toy_train", "colour", "toy_test", ["x"])
    con.execute("SET memory_limit = '64MB'")
    assert call(con, "toy_train", "colour", "toy_test", ["x"]).equals(before)
    con.execute("CREATE TABLE wide AS SELECT range AS __tabicl_rowid, range * 0.5 AS x, 'c' || range AS label "
                "FROM range(20000)")
    with pytest.raises(duckdb.Error, match=r"anofox_tabfm: fitting on 20000 rows and predicting 20000 rows of 1 "
                                           r"features needs about .*, memory_limit is 61\.0 MiB"):
        call(con, "wide", "label", "wide", ["x"])
