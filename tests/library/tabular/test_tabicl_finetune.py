"""Fine-tuning through the outside `tabicl` package (a stand-in here): what reaches the package,
the missing-value modes on the matrices, the checkpoint path, and the refusals."""

import os
import pathlib

import numpy as np
import pytest

from morvik_duckdb import Float, Integer, String
from morvik_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner
from tabicl_outside_fixtures import fake_tabicl, items, labelled, model, no_tabicl  # noqa: F401

# key, a, b, y
ROWS = [
    (1, 1.0, 10.0, 0.5),
    (2, 2.0, 20.0, 1.5),
    (3, 3.0, 30.0, 2.5),
    (4, 4.0, 40.0, None),
    (5, 5.0, None, None),
]


def view_exists(model, name):
    return model.con.execute(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ?", [name]).fetchone()[0] == 1


@pytest.mark.parametrize("output_dir", [None, "", False])
def test_output_dir_is_required_before_anything_else(model, no_tabicl, output_dir):  # noqa: F811
    item = items(model, ROWS)
    tuner = TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3]))
    with pytest.raises(ValueError) as info:
        tuner.finetune(output_dir)
    assert str(info.value).startswith("TabICLFineTuner.finetune(): output_dir is required -- ")


def test_missing_package_raises_with_the_install_hint_and_touches_nothing(model, no_tabicl, tmp_path):  # noqa: F811
    item = items(model, ROWS)
    tuner = TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3]))
    with pytest.raises(RuntimeError) as info:
        tuner.finetune(tmp_path)
    assert isinstance(info.value.__cause__, ImportError)
    assert 'pip install "tabicl[finetune]"' in str(info.value)
    assert str(info.value).startswith("TabICLFineTuner: the `tabicl` package with its `finetune` extra is required")
    assert not view_exists(model, "vesk_tabicl_ft_" + tuner._tabicl.tabicl_name)
    assert not tuner._tabicl._ext_loaded


@pytest.mark.parametrize("value", ["median", "drop", None])
def test_constructor_refuses_other_missing_modes(model, value):
    with pytest.raises(ValueError) as info:
        TabICLFineTuner(model, handle_missing=value)
    assert str(info.value) == ("TabICLFineTuner: handle_missing must be one of ['error', 'indicator', 'mean'], got "
                               + repr(value) + ".")


def test_constructor_refuses_a_bad_task_type(model):
    with pytest.raises(ValueError, match="TabICL task_type must be"):
        TabICLFineTuner(model, task_type="ranking")


def test_defaults_reach_the_regressor_and_the_matrices_follow_the_training_rows(model, fake_tabicl, tmp_path):  # noqa: F811
    item = items(model, ROWS)
    tuner = TabICLFineTuner(model, train=labelled(model, item, [3, 1, 2]))
    est = tuner.finetune(tmp_path)
    assert type(est).__name__ == "FinetunedTabICLRegressor"
    assert est.kwargs == {"epochs": 5, "device": "cpu", "random_state": 42}
    by_key = {1: [1.0, 10.0], 2: [2.0, 20.0], 3: [3.0, 30.0]}
    targets = {1: 0.5, 2: 1.5, 3: 2.5}
    order = [int(k) for k in model.select(item.id, item.y).where(item.id.isin([3, 1, 2])).to_df().iloc[:, 0]]
    x = est.fit_args["X"]
    assert x.dtype == np.float64
    assert x.tolist() == [by_key[k] for k in order]
    assert est.fit_args["y"].tolist() == [targets[k] for k in order]
    assert est.fit_args["X_val"] is None and est.fit_args["y_val"] is None
    assert est.fit_args["output_dir"] is tmp_path  # handed on unchanged
    assert est.checkpoint_path_ == os.path.join(str(tmp_path), "best.ckpt")
    assert os.path.exists(est.checkpoint_path_)
    assert view_exists(model, "vesk_tabicl_ft_" + tuner._tabicl.tabicl_name)
    assert fake_tabicl.MADE == [est]


@pytest.mark.parametrize("construct, call, want_cls, want_kwargs", [
    ({"task_type": "classification"}, {}, "FinetunedTabICLClassifier",
     {"epochs": 5, "device": "cpu", "random_state": 42}),
    ({"seed": 11}, {}, "FinetunedTabICLRegressor", {"epochs": 5, "device": "cpu", "random_state": 11}),
    ({"seed": 11}, {"epochs": 2, "device": "cuda", "random_state": 3, "learning_rate": 0.01},
     "FinetunedTabICLRegressor", {"epochs": 2, "device": "cuda", "random_state": 3, "learning_rate": 0.01}),
])
def test_estimator_choice_and_keywords(model, fake_tabicl, tmp_path, construct, call, want_cls, want_kwargs):  # noqa: F811
    item = items(model, ROWS)
    tuner = TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3]), **construct)
    est = tuner.finetune(tmp_path, **call)
    assert type(est).__name__ == want_cls
    assert est.kwargs == want_kwargs


@pytest.mark.parametrize("output_dir, want", [
    ("runs/ft", os.path.join("runs", "ft", "best.ckpt")),
    ("runs/ft/", os.path.join("runs", "ft", "best.ckpt")),
    (pathlib.Path("runs/ft"), os.path.join("runs", "ft", "best.ckpt")),
])
def test_checkpoint_path(model, fake_tabicl, tmp_path, monkeypatch, output_dir, want):  # noqa: F811
    monkeypatch.chdir(tmp_path)
    item = items(model, ROWS)
    est = TabICLFineTuner(model, train=labelled(model, item, [1, 2])).finetune(output_dir)
    assert est.checkpoint_path_ == want


def test_validation_rows_get_their_own_targets(model, fake_tabicl, tmp_path):  # noqa: F811
    item = items(model, ROWS)
    # 4 is unlabelled in training; 2 is in both relations
    val = model.select(item.id, item.a).where(item.id.isin([4, 2]))
    tuner = TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3]), validation=val)
    est = tuner.finetune(tmp_path)
    keys = [int(k) for k in val.to_df().iloc[:, 0]]
    assert est.fit_args["X_val"].tolist() == [[float(k), 10.0 * k] for k in keys]
    assert est.fit_args["y_val"].tolist() == [float(k) for k in keys]


def test_validation_id_outside_the_root_is_refused(model, fake_tabicl, tmp_path):  # noqa: F811
    item = items(model, ROWS)
    other = model.Concept("Other", identify_by={"id": Integer})
    model.Property(f"{other} has {Float:y}")
    model.con.execute("SELECT 1")
    model.con.execute('INSERT INTO "other" (id, y) VALUES (99, 1.0)')
    tuner = TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3]), validation=model.select(other.id, other.y))
    with pytest.raises(ValueError, match="^TabICLFineTuner: some rows in `train`/`validation` had no matching"):
        tuner.finetune(tmp_path)


MISSING_ROWS = [
    # key, a, b, y: labelled 1..3 with a NULL on 2 (b) and 3 (a); 4 is a validation row with
    # a NULL a; 5 is neither and has a NULL b
    (1, 1.0, 10.0, 0.5),
    (2, 3.0, None, 1.5),
    (3, None, 30.0, 2.5),
    (4, None, 40.0, None),
    (5, 5.0, None, None),
]


@pytest.mark.parametrize("mode, want_train, want_val", [
    # a's training mean (1+3)/2 = 2, b's (10+30)/2 = 20
    ("mean", {1: [1.0, 10.0], 2: [3.0, 20.0], 3: [2.0, 30.0]}, {4: [2.0, 40.0]}),
    # indicators a_was_null, b_was_null after the features, marking the stored NULLs
    ("indicator", {1: [1.0, 10.0, 0, 0], 2: [3.0, 20.0, 0, 1], 3: [2.0, 30.0, 1, 0]}, {4: [2.0, 40.0, 1, 0]}),
])
def test_missing_modes_fill_with_training_means(model, fake_tabicl, tmp_path, mode, want_train, want_val):  # noqa: F811
    item = items(model, MISSING_ROWS)
    train = labelled(model, item, [1, 2, 3])
    val = model.select(item.id, item.a).where(item.id.isin([4]))
    est = TabICLFineTuner(model, train=train, validation=val, handle_missing=mode).finetune(tmp_path)
    order = [int(k) for k in train.to_df().iloc[:, 0]]
    assert est.fit_args["X"].tolist() == [want_train[k] for k in order]
    assert est.fit_args["X_val"].tolist() == [want_val[4]]


def test_error_mode_refuses_nulls_on_training_rows_only(model, fake_tabicl, tmp_path):  # noqa: F811
    item = items(model, MISSING_ROWS)
    with pytest.raises(ValueError) as info:
        TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3])).finetune(tmp_path)
    assert str(info.value).startswith("TabICLFineTuner: feature column(s) ['a', 'b'] contain a NULL value")
    # row 5's NULL b is on a row that is neither trained nor validated on
    est = TabICLFineTuner(model, train=labelled(model, item, [1])).finetune(tmp_path)
    assert est.fit_args["X"].tolist() == [[1.0, 10.0]]


def test_text_feature_is_refused_and_the_data_view_stays(model, fake_tabicl, tmp_path):  # noqa: F811
    item = items(model, ROWS)
    model.Property(f"{item} has {String:colour}")
    model.con.execute("SELECT 1")
    tuner = TabICLFineTuner(model, train=labelled(model, item, [1, 2, 3]))
    with pytest.raises(ValueError) as info:
        tuner.finetune(tmp_path)
    assert str(info.value).startswith("TabICLFineTuner: non-numeric feature column(s) [('colour', 'VARCHAR')]")
    assert "tabicl's own estimator only accepts numeric features" in str(info.value)
    assert view_exists(model, "vesk_tabicl_ft_" + tuner._tabicl.tabicl_name)
    assert fake_tabicl.MADE == []
