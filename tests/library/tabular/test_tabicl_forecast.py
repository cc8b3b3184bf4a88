"""Recursive forecasting over a table: configuration checks, the feature SQL against hand-written
window queries, the step loop, and accuracy against a seasonal-naive baseline."""

import datetime

import duckdb
import numpy as np
import pandas as pd
import pytest

from morvik_duckdb import Model
from morvik_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster
from engine_release import close_model_and_connection


@pytest.fixture
def model():
    m = Model("forecast", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}),
              require_extension=False)
    yield m
    close_model_and_connection(m)


def load(model, frame, name="sales"):
    model.con.register("tmp_frame", frame)
    model.con.execute(f'CREATE OR REPLACE TABLE "{name}" AS SELECT * FROM tmp_frame')
    model.con.unregister("tmp_frame")


@pytest.mark.parametrize("kwargs, message", [
    ({"lags": [1, 0]}, r"lags must be integers >= 1, got 0"),
    ({"lags": [-2]}, r"lags must be integers >= 1, got -2"),
    ({"lags": ["1); DROP TABLE sales; --"]}, r"lags must be integers >= 1"),
    ({"lags": [1.5]}, r"lags must be integers >= 1, got 1.5"),
    ({"lags": [True]}, r"lags must be integers >= 1, got True"),
    ({"rolling_windows": [7, "7 PRECEDING"]}, r"rolling_windows must be integers >= 1"),
    ({"rolling_windows": [0]}, r"rolling_windows must be integers >= 1, got 0"),
    ({"freq": "d", "covariate_cols": ["item_id"]},
     r"^freq must be one of \['D', 'H', 'M', 'Q', 'W', 'Y'\], got 'd'$"),
    ({"covariate_cols": ["time_col", "price", "item_id"]},
     r"^TabICLForecaster: covariate_cols cannot use reserved names \['item_id', 'time_col'\]\.$"),
    ({"covariate_cols": ["__tabicl_rowid"]}, r"reserved names \['__tabicl_rowid'\]"),
])
def test_constructor_refusals(model, kwargs, message):
    with pytest.raises(ValueError, match=message):
        TabICLForecaster(model, "sales", "y", "ds", **kwargs)


def test_defaults_and_feature_order(model):
    f = TabICLForecaster(model, "sales", "y", "ds", lags=[], rolling_windows=[], covariate_cols=["Time_Col"])
    assert f.lags == [1, 2, 3, 7] and f.rolling_windows == [7, 28]
    g = TabICLForecaster(model, "sales", "y", "ds", lags=[2, 1], rolling_windows=[7],
                         covariate_cols=["price", "Promo x"])
    assert g._feature_columns() == [
        "item_id", "time_col_year", "time_col_month", "time_col_dow", "target_lag_2", "price_lag_2",
        "Promo x_lag_2", "target_lag_1", "price_lag_1", "Promo x_lag_1", "target_rollmean_7"]
    assert f._working_table() != g._working_table()


def history_fixture(model):
    rows = [
        ("a", datetime.date(2024, 1, 1), 1.0, 10.0),
        ("a", datetime.date(2024, 1, 2), None, 11.0),
        ("a", datetime.date(2024, 1, 4), 3.0, 12.0),  # a gap: lags count rows, not days
        ("a", datetime.date(2024, 1, 5), 4.0, 13.0),
        ("b", datetime.date(2024, 1, 3), 100.0, 1.0),
    ]
    load(model, pd.DataFrame(rows, columns=["store", "day", "units", "Price"]))


def test_history_and_next_step_features_match_hand_sql(model):
    history_fixture(model)
    f = TabICLForecaster(model, "sales", "units", "day", item_id_col="store", covariate_cols=["Price"],
                         lags=[1, 2], rolling_windows=[3])
    f._init_working_table()
    got = model.con.execute(
        "SELECT row_id, target_lag_1, Price_lag_1, target_lag_2, target_rollmean_3 FROM ("
        + f._historical_features_sql() + ") ORDER BY row_id").fetchall()
    want = model.con.execute("""
        SELECT store || '_' || CAST(day AS VARCHAR),
               LAG(units, 1) OVER w, LAG(Price, 1) OVER w, LAG(units, 2) OVER w,
               AVG(units) OVER (PARTITION BY store ORDER BY day ROWS BETWEEN 3 PRECEDING AND 1 PRECEDING)
        FROM sales WINDOW w AS (PARTITION BY store ORDER BY day) ORDER BY 1""").fetchall()
    assert got == want
    assert got[2] == ("a_2024-01-04", None, 11.0, 1.0, 1.0)
    step = model.con.execute(
        "SELECT item_id, time_col, row_id, target_lag_1, Price_lag_1, target_lag_2, target_rollmean_3, target_col"
        " FROM (" + f._step_features_sql() + ") ORDER BY item_id").fetchall()
    assert step == [
        ("a", datetime.datetime(2024, 1, 6), "a_2024-01-06 00:00:00", 4.0, 13.0, 3.0, 3.5, None),
        ("b", datetime.datetime(2024, 1, 4), "b_2024-01-04 00:00:00", 100.0, 1.0, None, 100.0, None),
    ]


def test_forecast_steps_append_predictions(model):
    history_fixture(model)
    f = TabICLForecaster(model, "sales", "units", "day", item_id_col="store", covariate_cols=["Price"],
                         freq="Q", lags=[1], rolling_windows=[2])
    with pytest.raises(ValueError, match="^prediction_length must be >= 1, got 0$"):
        f.forecast(0)
    out = f.forecast(2)
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(out.index) == [0, 1, 2, 3]
    by_key = {(r.item_id, r.step): r.time_col.date() for r in out.itertuples()}
    assert by_key == {("a", 1): datetime.date(2024, 4, 5), ("a", 2): datetime.date(2024, 7, 5),
                      ("b", 1): datetime.date(2024, 4, 3), ("b", 2): datetime.date(2024, 7, 3)}
    work = model.con.execute(f'SELECT COUNT(*), COUNT(Price) FROM "{f._working_table()}"').fetchone()
    assert work == (9, 5)  # five history rows, two predicted rows per series with NULL covariates
    again = f.forecast(1)
    assert len(again) == 2
    assert model.con.execute(f'SELECT COUNT(*) FROM "{f._working_table()}"').fetchone()[0] == 7


def test_single_series_gets_the_fixed_item_id(model):
    load(model, pd.DataFrame({"ds": pd.date_range("2024-01-01", periods=10, freq="D"), "y": np.arange(10.0)}))
    out = TabICLForecaster(model, "sales", "y", "ds", item_id_col="", lags=[1], rolling_windows=[2]).forecast(1)
    assert out["item_id"].tolist() == ["__single_series__"]


def test_recursive_forecast_beats_seasonal_naive(model):
    """A weekly-seasonal series with noise: the recursive forecast's MAE over two weeks, summed over
    three seeds, is below the seasonal-naive forecast's (last week repeated)."""
    n, h, period = 196, 14, 7
    ours = naive = 0.0
    for seed in range(3):
        rng = np.random.default_rng(seed)
        t = np.arange(n + h)
        y = 50 + 10 * np.sin(2 * np.pi * t / period) + rng.normal(0, 1.0, n + h)
        load(model, pd.DataFrame({"ds": pd.date_range("2024-01-01", periods=n, freq="D"), "y": y[:n]}))
        out = TabICLForecaster(model, "sales", "y", "ds").forecast(h)
        truth = y[n:]
        ours += np.abs(out["predicted_value"].to_numpy() - truth).mean()
        naive += np.abs(np.array([y[n - period + i % period] for i in range(h)]) - truth).mean()
    assert ours / naive < 0.95


def seasonal_frame(levels, n, noise, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return pd.concat([pd.DataFrame({
        "store": "s%d" % i, "ds": pd.date_range("2024-01-31", periods=n, freq="D"),
        "y": level + 10 * np.sin(2 * np.pi * t / 7) + rng.normal(0, noise, n)}) for i, level in enumerate(levels)],
        ignore_index=True)


@pytest.mark.parametrize("method", ["seasonal_naive", "level"])
def test_baselines_against_hand_computed_values(model, method):
    frame = seasonal_frame((20.0, 120.0), 30, 1.0)
    load(model, frame)
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store")
    f._init_working_table()
    out = f._baseline_forecast(method, 9)
    for store, rows in frame.groupby("store"):
        y = rows["y"].to_numpy()
        want = [y[-7 + (s - 1) % 7] for s in range(1, 10)] if method == "seasonal_naive" else [y[-7:].mean()] * 9
        got = out[out["item_id"] == store].sort_values("step")
        assert got["target_col"].tolist() == pytest.approx(want)
        last = rows["ds"].max()
        assert [t.date() for t in got["time_col"]] == [(last + pd.Timedelta(days=s)).date() for s in range(1, 10)]


def test_several_levels_with_little_noise_choose_seasonal_naive(model):
    """Series at different levels with little noise: the learner loses to repeating the last week on
    the held-out days, so the forecast is seasonal-naive's, with the backtest errors to show why."""
    load(model, seasonal_frame((20.0, 50.0, 120.0), 70, 0.3))
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store")
    out = f.forecast(3)
    assert set(f.backtest_errors_) == {"seasonal_naive", "level", "learner"}
    assert f.chosen_method_ == min(f.backtest_errors_, key=f.backtest_errors_.get) == "seasonal_naive"
    f._init_working_table()
    want = f._baseline_forecast("seasonal_naive", 3).rename(columns={"target_col": "predicted_value"})
    pd.testing.assert_frame_equal(out.reset_index(drop=True), want.reset_index(drop=True))


def test_a_series_too_short_to_hold_out_keeps_the_learner(model):
    load(model, seasonal_frame((50.0,), 12, 0.3))
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store")
    out = f.forecast(2)
    assert f.backtest_errors_ == {} and f.chosen_method_ == "learner" and len(out) == 2
