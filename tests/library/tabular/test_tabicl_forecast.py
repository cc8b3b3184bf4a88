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
        ("a", datetime.date(2024, 1, 4), 3.0, 12.0),  # a gap: Jan 3 is a day without a value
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
    # By hand: every day from a store's first to its last, the missing ones without values, and the
    # lags and windows counted in days over that.
    want = model.con.execute("""
        WITH days AS (SELECT store, UNNEST(generate_series(MIN(day), MAX(day), INTERVAL 1 DAY))::DATE AS day
                      FROM sales GROUP BY store),
             filled AS (SELECT d.store, d.day, s.units, s.Price FROM days d LEFT JOIN sales s USING (store, day))
        SELECT store || '_' || CAST(day AS VARCHAR),
               LAG(units, 1) OVER w, LAG(Price, 1) OVER w, LAG(units, 2) OVER w,
               AVG(units) OVER (PARTITION BY store ORDER BY day ROWS BETWEEN 3 PRECEDING AND 1 PRECEDING)
        FROM filled WINDOW w AS (PARTITION BY store ORDER BY day) ORDER BY 1""").fetchall()
    assert got == want
    assert got[2:4] == [("a_2024-01-03", None, 11.0, 1.0, 1.0), ("a_2024-01-04", None, None, None, 1.0)]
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


def seasonal_means(y, steps, season=7, most=8):
    """The seasonal mean by hand: for step s, the mean of the values one, two, ... k seasons before
    it (k the complete seasons of the history, at most `most`), missing values left out."""
    k = min(len(y) // season, most)
    return [float(np.nanmean([y[len(y) - j * season + (s - 1) % season] for j in range(1, k + 1)]))
            for s in range(1, steps + 1)]


def seasonal_naive(y, steps, season=7):
    """For step s the value one season before it, or where that one is missing the one a season
    earlier still."""
    def latest(i):
        while i >= 0 and np.isnan(y[i]):
            i -= season
        return y[i] if i >= 0 else float("nan")
    return [latest(len(y) - season + (s - 1) % season) for s in range(1, steps + 1)]


BASELINES = {
    "seasonal_naive": seasonal_naive,
    "seasonal_mean": seasonal_means,
    "level": lambda y, steps: [float(np.nanmean(y[-7:]))] * steps,
}


@pytest.mark.parametrize("method", sorted(BASELINES))
@pytest.mark.parametrize("n", [30, 75], ids=["four seasons", "more seasons than averaged"])
def test_baselines_against_hand_computed_values(model, method, n):
    frame = seasonal_frame((20.0, 120.0), n, 1.0)
    frame.loc[[n - 3, 2 * n - 5], "y"] = None  # a missing value in the last week of each store
    load(model, frame)
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store")
    f._init_working_table()
    out = f._baseline_forecast(method, 9)
    for store, rows in frame.groupby("store"):
        y = rows["y"].to_numpy(dtype=float)
        got = out[out["item_id"] == store].sort_values("step")
        assert got["target_col"].tolist() == pytest.approx(BASELINES[method](y, 9), nan_ok=True)
        last = rows["ds"].max()
        assert [t.date() for t in got["time_col"]] == [(last + pd.Timedelta(days=s)).date() for s in range(1, 10)]


def test_each_series_is_forecast_by_the_forecaster_best_on_its_own_held_out_days(model):
    """A noisy series without trend, a quiet one and a rising one, forecast together: each series
    takes the forecaster of least error on its own 7 held-out days (the simpler on a tie), the
    baselines' errors are those computed by hand, and the noisy series takes the seasonal mean."""
    n, season = 70, 7
    frame = seasonal_frame((50.0, 120.0, 20.0), n, 3.0)
    quiet, rising = frame["store"] == "s1", frame["store"] == "s2"
    frame.loc[quiet, "y"] = 120 + 10 * np.sin(2 * np.pi * np.arange(n) / season)
    frame.loc[rising, "y"] += 2.0 * np.arange(n)
    load(model, frame)
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store")
    out = f.forecast(3)
    methods = ["seasonal_naive", "seasonal_mean", "level", "learner"]
    for store, rows in frame.groupby("store"):
        y = rows["y"].to_numpy(dtype=float)
        errors = f.series_backtest_errors_[store]
        for method, by_hand in BASELINES.items():
            held_out = np.abs(np.array(by_hand(y[:-season], season)) - y[-season:]).mean()
            assert errors[method] == pytest.approx(held_out)
        assert f.chosen_methods_[store] == min(methods, key=lambda m: (errors[m], methods.index(m)))
    assert f.chosen_methods_["s0"] == "seasonal_mean" and f.chosen_methods_["s2"] != "seasonal_mean"
    assert f.backtest_errors_ == pytest.approx(
        {m: np.mean([e[m] for e in f.series_backtest_errors_.values()]) for m in methods})
    assert f.chosen_method_ == ("per_series" if len(set(f.chosen_methods_.values())) > 1
                                else f.chosen_methods_["s0"])
    # Each series' rows are its forecaster's forecast from the whole history.
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    for store, method in f.chosen_methods_.items():
        if method == "learner":
            continue
        f._init_working_table()
        want = f._baseline_forecast(method, 3)
        want = want[want["item_id"] == store].reset_index(drop=True)
        got = out[out["item_id"] == store].reset_index(drop=True)
        assert got["predicted_value"].tolist() == pytest.approx(want["target_col"].tolist())
        assert got["time_col"].tolist() == want["time_col"].tolist() and got["step"].tolist() == [1, 2, 3]


def test_a_series_too_short_to_hold_out_keeps_the_learner(model):
    load(model, seasonal_frame((50.0,), 12, 0.3))
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store")
    out = f.forecast(2)
    assert f.backtest_errors_ == {} and f.chosen_method_ == "learner" and len(out) == 2


@pytest.mark.parametrize("freq, times, dropped", [
    ("D", pd.date_range("2024-01-01", periods=30, freq="D"), [3, 4, 17]),
    ("H", pd.date_range("2024-01-01 06:00", periods=30, freq="h"), [1, 28]),
    ("W", pd.date_range("2024-01-01", periods=30, freq="7D"), [10]),
    ("M", pd.date_range("2023-01-31", periods=30, freq="ME"), [1, 2, 13]),  # month-ends: Feb 28, Mar 31
    ("Q", pd.date_range("2020-03-31", periods=30, freq="QE"), [5]),
    ("Y", pd.date_range("1990-01-01", periods=30, freq="YS"), [7, 8]),
], ids=["D", "H", "W", "M", "Q", "Y"])
@pytest.mark.parametrize("as_dates", [True, False], ids=["DATE", "TIMESTAMP"])
def test_a_period_without_a_row_becomes_a_row_without_a_value(model, freq, times, dropped, as_dates):
    if as_dates and freq == "H":
        pytest.skip("an hourly series needs times of day")
    full = pd.DataFrame({"store": "s", "ds": times.date if as_dates else times, "y": np.arange(30.0)})
    other = full.assign(store="t", y=full["y"] + 100).iloc[5:]  # a second series starting later, no gap
    load(model, pd.concat([full.drop(index=dropped), other], ignore_index=True))
    f = TabICLForecaster(model, "sales", "y", "ds", item_id_col="store", freq=freq)
    f._init_working_table()
    work = model.con.execute(f'SELECT item_id, time_col, target_col FROM "{f._working_table()}"'
                             " ORDER BY item_id, time_col").df()
    want = pd.concat([full.assign(y=full["y"].where(~full.index.isin(dropped))), other], ignore_index=True)
    assert work["item_id"].tolist() == want["store"].tolist()
    assert [pd.Timestamp(t) for t in work["time_col"]] == [pd.Timestamp(t) for t in want["ds"]]
    assert work["target_col"].tolist() == pytest.approx(want["y"].tolist(), nan_ok=True)
    column_type = model.con.execute(f'SELECT typeof(time_col) FROM "{f._working_table()}" LIMIT 1').fetchone()[0]
    assert column_type == ("DATE" if as_dates else "TIMESTAMP")


def test_days_missing_from_a_clean_series_forecast_as_days_without_values(model):
    """A clean daily series with a weekly season: six days left out of the table forecast exactly as
    the same six days written as rows without a value."""
    n, h = 196, 14
    t = np.arange(n + h)
    y = 50 + 10 * np.sin(2 * np.pi * t / 7)
    frame = pd.DataFrame({"ds": pd.date_range("2024-01-01", periods=n, freq="D").date, "y": y[:n]})
    gaps = [20, 50, 51, 90, 130, 170]
    outcomes = []
    for table in (frame.drop(index=gaps), frame.assign(y=frame["y"].where(~frame.index.isin(gaps)))):
        load(model, table)
        f = TabICLForecaster(model, "sales", "y", "ds")
        out = f.forecast(h)
        outcomes.append((f.backtest_errors_, out))
    (errors_left_out, out_left_out), (errors_written, out_written) = outcomes
    assert errors_left_out == pytest.approx(errors_written)
    assert errors_left_out["seasonal_naive"] == pytest.approx(0.0, abs=1e-9)
    assert out_left_out["predicted_value"].tolist() == pytest.approx(out_written["predicted_value"].tolist())
    assert np.abs(out_left_out["predicted_value"].to_numpy() - y[n:]).mean() < 0.05
