"""Recursive forecasting with the tabular estimator: every row of a series becomes a regression
row whose features are lagged targets, lagged covariates, rolling means and calendar parts; the
next step of every series is predicted, appended to a private copy of the data, and so on."""

import itertools
import numbers

import numpy as np
import pandas as pd

from morvik_duckdb.sql.quoting import quote_identifier, validate_sql_type_name

from .predictive_tabicl import TabICL, _tabicl_rowid_select
from ...sql.refusals import OptionError
from ...sql.model_session import session_of

__all__ = ["TabICLForecaster"]

_FREQ_INTERVALS = {
    "H": "1 hour",
    "D": "1 day",
    "W": "1 week",
    "M": "1 month",
    "Q": "3 month",
    "Y": "1 year",
}
# How many periods of each frequency lie between two times (a boundary count: a month-end series
# counts one month from Jan 31 to Feb 29), so a period no row holds is found whatever its time.
_PERIODS_BETWEEN = {
    "H": "date_diff('hour', {a}, {b})",
    "D": "date_diff('day', {a}, {b})",
    "W": "(date_diff('day', {a}, {b}) // 7)",
    "M": "date_diff('month', {a}, {b})",
    "Q": "(date_diff('month', {a}, {b}) // 3)",
    "Y": "date_diff('year', {a}, {b})",
}
# The season of each frequency: the step count after which the pattern repeats, for the
# seasonal-naive baseline (a year for yearly data: the last value).
_SEASON_STEPS = {"H": 24, "D": 7, "W": 52, "M": 12, "Q": 4, "Y": 1}
# The forecasters a backtest chooses among, simplest first: the first of equal errors wins.
_METHODS = ("seasonal_naive", "seasonal_mean", "level", "learner")
# How many past seasons the seasonal mean averages, at most: enough to average the noise of one
# season away (the error of a mean of K seasons is about sqrt((1 + 1/K) / 2) of seasonal-naive's on
# a series without trend), few enough to follow a level that moves.
_SEASONAL_MEAN_SEASONS = 8
_SINGLE_SERIES_ITEM_ID = "__single_series__"
_RESERVED_COLUMN_NAMES = frozenset({"__tabicl_rowid", "item_id", "target_col", "time_col"})
_DEFAULT_LAGS = (1, 2, 3, 7)
_DEFAULT_ROLLING_WINDOWS = (7, 28)
_CALENDAR_FEATURES = ("time_col_year", "time_col_month", "time_col_dow")

# Forecaster names are never reused within the process, so a new forecaster can't take over the
# working table of a live one.
_FORECAST_NUMBERS = itertools.count(1)


def _positive_integers(values, default, what):
    """The given sizes as a new list of ints, the default for None or empty; every value must be an
    integer of at least 1, since each one is written into the feature SQL."""
    if not values:
        return list(default)
    out = []
    for value in values:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
            raise OptionError(
                "TabICLForecaster: " + what + " must be integers >= 1, got " + repr(value) + "."
            )
        out.append(int(value))
    return out


class TabICLForecaster:
    def __init__(self, model, table, target_col, time_col, item_id_col=None, covariate_cols=None, freq="D",
                 lags=None, rolling_windows=None, seed=42, tabfm_model="tabicl-v2"):
        if freq not in _FREQ_INTERVALS:
            raise OptionError("freq must be one of " + str(sorted(_FREQ_INTERVALS)) + ", got " + repr(freq))
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.time_col = time_col
        self.item_id_col = item_id_col
        self.covariate_cols = list(covariate_cols) if covariate_cols else []
        reserved = _RESERVED_COLUMN_NAMES & set(self.covariate_cols)
        if reserved:
            raise OptionError(
                "TabICLForecaster: covariate_cols cannot use reserved names " + str(sorted(reserved)) + "."
            )
        self.freq = freq
        self.lags = _positive_integers(lags, _DEFAULT_LAGS, "lags")
        self.rolling_windows = _positive_integers(rolling_windows, _DEFAULT_ROLLING_WINDOWS, "rolling_windows")
        self.seed = seed
        self.tabfm_model = tabfm_model
        self._name = "tabicl_forecast_" + str(next(_FORECAST_NUMBERS))
        self._tabicl = TabICL(model, task_type="regression", seed=seed, tabfm_model=tabfm_model)

    def _working_table(self):
        return "vesk_" + self._name + "_working"

    def _init_working_table(self):
        q_work = quote_identifier(self._working_table())
        q_source = quote_identifier(self.table_name)
        if self.item_id_col:
            series = quote_identifier(self.item_id_col)
        else:
            series = "'" + _SINGLE_SERIES_ITEM_ID + "'"
        covariates = "".join(", " + quote_identifier(c) + " AS " + quote_identifier(c) for c in self.covariate_cols)
        pad = "\n" + " " * 12
        col = "\n" + " " * 19
        con = session_of(self.model).database.con
        con.execute(
            pad + "CREATE OR REPLACE TABLE " + q_work + " AS" + pad + "SELECT " + series + " AS item_id," + col
            + quote_identifier(self.time_col) + " AS time_col," + col
            + quote_identifier(self.target_col) + " AS target_col" + col
            + covariates + pad + "FROM " + q_source + ";" + pad
        )
        self._fill_missing_periods(con, q_work)

    def _fill_missing_periods(self, con, q_work):
        """Add a row with a NULL target (and NULL covariates) for every period between a series'
        first and last time that no row holds, so that a lag, a rolling window or a season counted
        in rows is counted in periods of `freq`: a missing day is a missing value, not a day less."""
        time_type = con.execute("SELECT column_type FROM (DESCRIBE " + q_work + ") WHERE column_name = 'time_col'"
                                ).fetchone()[0]
        time_type = validate_sql_type_name(time_type, "time column type")
        between = _PERIODS_BETWEEN[self.freq]
        con.execute(
            "INSERT INTO " + q_work + " (item_id, time_col)\n"
            "WITH held AS (SELECT DISTINCT w.item_id, " + between.format(a="b.first_time", b="w.time_col")
            + " AS period FROM " + q_work + " AS w JOIN (SELECT item_id, MIN(time_col) AS first_time FROM "
            + q_work + " WHERE time_col IS NOT NULL GROUP BY item_id) AS b ON w.item_id IS NOT DISTINCT FROM"
            " b.item_id WHERE w.time_col IS NOT NULL),\n"
            "bounds AS (SELECT item_id, MIN(time_col) AS first_time, MAX(time_col) AS last_time FROM " + q_work
            + " WHERE time_col IS NOT NULL GROUP BY item_id),\n"
            "grid AS (SELECT item_id, first_time, UNNEST(range(0, " + between.format(a="first_time", b="last_time")
            + " + 1)) AS period FROM bounds)\n"
            "SELECT g.item_id, CAST(g.first_time + g.period * INTERVAL '" + _FREQ_INTERVALS[self.freq] + "' AS "
            + time_type + ") FROM grid AS g WHERE NOT EXISTS (SELECT 1 FROM held AS h WHERE h.item_id IS NOT"
            " DISTINCT FROM g.item_id AND h.period = g.period)"
        )

    def _feature_columns(self):
        names = ["item_id", *_CALENDAR_FEATURES]
        for lag in self.lags:
            names.append("target_lag_" + str(lag))
            names.extend(c + "_lag_" + str(lag) for c in self.covariate_cols)
        names.extend("target_rollmean_" + str(w) for w in self.rolling_windows)
        return names

    def _historical_features_sql(self):
        items = [
            "item_id",
            "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id",
            "target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ]
        for lag in self.lags:
            items.append("LAG(target_col, " + str(lag) + ") OVER w AS " + quote_identifier("target_lag_" + str(lag)))
            for c in self.covariate_cols:
                items.append("LAG(" + quote_identifier(c) + ", " + str(lag) + ") OVER w AS "
                             + quote_identifier(c + "_lag_" + str(lag)))
        for w in self.rolling_windows:
            items.append("AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN " + str(w)
                         + " PRECEDING AND 1 PRECEDING) AS " + quote_identifier("target_rollmean_" + str(w)))
        return (
            "SELECT " + ",\n       ".join(items) + "\nFROM " + quote_identifier(self._working_table())
            + "\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)"
        )

    def _step_features_sql(self):
        aggregates = [
            "item_id",
            "MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '" + _FREQ_INTERVALS[self.freq] + "' AS time_col",
        ]
        for lag in self.lags:
            aggregates.append("MAX(target_col) FILTER (WHERE rn = " + str(lag) + ") AS "
                              + quote_identifier("target_lag_" + str(lag)))
            for c in self.covariate_cols:
                aggregates.append("MAX(" + quote_identifier(c) + ") FILTER (WHERE rn = " + str(lag) + ") AS "
                                  + quote_identifier(c + "_lag_" + str(lag)))
        for w in self.rolling_windows:
            aggregates.append("AVG(target_col) FILTER (WHERE rn <= " + str(w) + ") AS "
                              + quote_identifier("target_rollmean_" + str(w)))
        fixed = {"item_id", *_CALENDAR_FEATURES}
        outer = [
            "item_id",
            "time_col",
            "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id",
            "CAST(NULL AS DOUBLE) AS target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ] + [quote_identifier(c) for c in self._feature_columns() if c not in fixed]
        return (
            "WITH ranked AS (\n    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn FROM "
            + quote_identifier(self._working_table()) + "\n),\nagg AS (\n    SELECT "
            + ",\n           ".join(aggregates) + "\n    FROM ranked\n    GROUP BY item_id\n)\nSELECT "
            + ",\n       ".join(outer) + "\nFROM agg"
        )

    def _predict_one_step(self, context_rows):
        con = session_of(self.model).database.con
        step_view = "vesk_" + self._name + "_step"
        combined = "(" + self._historical_features_sql() + ")\nUNION ALL BY NAME\n(" + self._step_features_sql() + ")"
        con.execute(
            "\n            CREATE OR REPLACE VIEW " + quote_identifier(step_view) + " AS\n            SELECT *, "
            + _tabicl_rowid_select("row_id") + "\n            FROM (" + combined + ");\n            "
        )
        predictions = self._tabicl._run_tabfm(
            step_view, "row_id", "target_col", self._feature_columns(), context_rows=context_rows)
        keys = con.execute(
            "SELECT item_id, time_col, item_id || '_' || CAST(time_col AS VARCHAR) AS row_id FROM ("
            + self._step_features_sql() + ");"
        ).df()
        joined = keys.merge(predictions[["row_id", "yhat"]], on="row_id", how="inner")
        return joined[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})

    def forecast(self, prediction_length, context_rows=None):
        """Forecast `prediction_length` steps of every series.

        Four forecasters compete for each series: the learner (recursive tabular regression over all
        series together), seasonal-naive (the value one season earlier), the seasonal mean (the mean
        of the values at the same point of the last few seasons) and level (the mean of the last
        season). The last max(`prediction_length`, season) steps of every series are held out, each
        forecaster predicts them from the rest, and for each series the one of lowest mean absolute
        error there (the simpler on a tie) forecasts it from the whole history.
        `chosen_methods_` tells which per series, `chosen_method_` the one they all chose (or
        "per_series"), `backtest_errors_` each forecaster's error over all series and
        `series_backtest_errors_` per series; a series too short to hold out steps from leaves the
        learner for every series."""
        if prediction_length < 1:
            raise OptionError("prediction_length must be >= 1, got " + str(prediction_length))
        self._tabicl._ensure_extension_loaded()
        self._init_working_table()
        self.series_backtest_errors_ = self._backtest(prediction_length, context_rows)
        self.backtest_errors_ = _overall_errors(self.series_backtest_errors_)
        if self.series_backtest_errors_:
            self.chosen_methods_ = {
                item: min(_METHODS, key=lambda m: (errors[m], _METHODS.index(m)))
                for item, errors in self.series_backtest_errors_.items()
            }
            self._init_working_table()
        else:
            self.chosen_methods_ = {}
        used = sorted(set(self.chosen_methods_.values()), key=_METHODS.index) or ["learner"]
        self.chosen_method_ = used[0] if len(used) == 1 else "per_series"
        frames = []
        for method in used:
            if method == "learner":
                frame = self._recursive_forecast(prediction_length, context_rows)
            else:
                frame = self._baseline_forecast(method, prediction_length)
            if len(used) > 1:
                frame = frame[frame["item_id"].map(self.chosen_methods_) == method]
            frames.append(frame)
        out = frames[0] if len(frames) == 1 else (
            pd.concat(frames).sort_values(["item_id", "step"], kind="stable").reset_index(drop=True))
        return out.rename(columns={"target_col": "predicted_value"})

    def _history(self):
        """The working table's (item_id, time_col, target_col), each series in time order."""
        return session_of(self.model).database.con.execute(
            "SELECT item_id, time_col, target_col FROM " + quote_identifier(self._working_table())
            + " ORDER BY item_id, time_col;").df()

    def _backtest(self, prediction_length, context_rows):
        """{series: {forecaster: mean absolute error on the series' held-out last steps}}, or {}
        when a series is too short to hold them out. Leaves the working table without the held-out
        rows."""
        season = _SEASON_STEPS[self.freq]
        horizon = max(prediction_length, season)
        history = self._history()
        lengths = history.groupby("item_id", sort=False).size()
        if len(lengths) == 0 or lengths.min() < horizon + season + max(self.lags):
            return {}
        q_work = quote_identifier(self._working_table())
        session_of(self.model).database.con.execute(
            "DELETE FROM " + q_work + " WHERE (item_id, time_col) IN (SELECT item_id, time_col FROM (SELECT item_id,"
            " time_col, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn FROM " + q_work
            + ") WHERE rn <= " + str(horizon) + ");")
        actual = history.groupby("item_id", sort=False).tail(horizon).copy()
        actual["step"] = actual.groupby("item_id", sort=False).cumcount() + 1
        actual = actual[["item_id", "step", "target_col"]].rename(columns={"target_col": "actual"})
        errors = {item: {} for item in lengths.index}
        for method in _METHODS:
            if method == "learner":
                predicted = self._recursive_forecast(horizon, context_rows)
            else:
                predicted = self._baseline_forecast(method, horizon)
            joined = actual.merge(predicted[["item_id", "step", "target_col"]], on=["item_id", "step"], how="left")
            # A held-out period without a value has nothing to be compared with; a step without a
            # prediction counts as missed by any margin.
            joined = joined[joined["actual"].notna()]
            joined["gap"] = (joined["target_col"].astype(float) - joined["actual"].astype(float)).abs()
            for item in lengths.index:
                gap = joined.loc[joined["item_id"] == item, "gap"]
                errors[item][method] = float(gap.fillna(float("inf")).mean()) if len(gap) else 0.0
        return errors

    def _baseline_forecast(self, method, steps):
        """The next `steps` steps of every series from the working table: the value one season
        before each step (seasonal_naive), the mean of the values at the same point of the last
        seasons, up to `_SEASONAL_MEAN_SEASONS` of them (seasonal_mean), or the mean of the last
        season (level). Missing values are left out of a mean."""
        season = _SEASON_STEPS[self.freq]
        history = self._history()
        con = session_of(self.model).database.con
        registration = "vesk_" + self._name + "_last_times"
        last = con.execute("SELECT item_id, MAX(time_col) AS time_col FROM " + quote_identifier(self._working_table())
                           + " GROUP BY item_id ORDER BY item_id;").df()
        frames = []
        for item_id, group in history.groupby("item_id", sort=False):
            values = group["target_col"].astype(float).to_numpy()
            tail = values[-season:]
            if method == "seasonal_naive":
                predicted = _seasonal_naive(values, season, steps)
            elif method == "seasonal_mean":
                predicted = _seasonal_means(values, season, steps)
            else:
                predicted = [_mean(tail)] * steps
            frames.append(pd.DataFrame({"item_id": item_id, "target_col": predicted, "step": range(1, steps + 1)}))
        out = pd.concat(frames, ignore_index=True)
        # The times of the steps, each one interval after the last, as the recursive forecast makes them.
        times = []
        current = last
        for step in range(1, steps + 1):
            con.register(registration, current)
            try:
                current = con.execute("SELECT item_id, time_col + INTERVAL '" + _FREQ_INTERVALS[self.freq]
                                      + "' AS time_col FROM " + quote_identifier(registration) + ";").df()
            finally:
                con.unregister(registration)
            times.append(current.assign(step=step))
        out = out.merge(pd.concat(times, ignore_index=True), on=["item_id", "step"], how="left")
        return out[["item_id", "time_col", "target_col", "step"]]

    def _recursive_forecast(self, steps, context_rows):
        """The learner's forecast: one step of every series at a time, each appended to the working
        table before the next."""
        con = session_of(self.model).database.con
        frames = []
        q_work = quote_identifier(self._working_table())
        columns = ["item_id", "time_col", "target_col", *self.covariate_cols]
        q_columns = ", ".join(quote_identifier(c) for c in columns)
        registration = "vesk_" + self._name + "_step_insert"
        for step in range(1, steps + 1):
            frame = self._predict_one_step(context_rows).copy()
            frame["step"] = step
            frames.append(frame)
            insert = frame[["item_id", "time_col", "target_col"]].copy()
            for c in self.covariate_cols:
                insert[c] = None
            con.register(registration, insert)
            try:
                con.execute("INSERT INTO " + q_work + " (" + q_columns + ") SELECT " + q_columns + " FROM "
                            + quote_identifier(registration) + ";")
            finally:
                con.unregister(registration)
        return pd.concat(frames, ignore_index=True)


def _mean(values):
    """The mean of the values that are not missing; NaN when none is."""
    present = values[~np.isnan(values)]
    return float(present.mean()) if len(present) else float("nan")


def _seasonal_naive(values, season, steps):
    """For each of the next `steps` steps, the latest value at the same point of the season: one
    season earlier, or a season before that where that value is missing; the last values
    repeated for a series shorter than one season."""
    period = min(season, len(values))
    phases = []
    for phase in range(period):
        earlier = values[len(values) - period + phase::-period]
        present = earlier[~np.isnan(earlier)]
        phases.append(float(present[0]) if len(present) else float("nan"))
    return [phases[(s - 1) % period] for s in range(1, steps + 1)]


def _seasonal_means(values, season, steps):
    """For each of the next `steps` steps of the series `values`, the mean of its values at the same
    point of each of its last complete seasons (at most `_SEASONAL_MEAN_SEASONS`); the last values
    repeated, as seasonal-naive does, for a series shorter than one season."""
    seasons = min(len(values) // season, _SEASONAL_MEAN_SEASONS)
    if seasons == 0:
        return [values[(s - 1) % len(values)] for s in range(1, steps + 1)]
    tail = values[len(values) - seasons * season:]
    phases = [_mean(tail[phase::season]) for phase in range(season)]
    return [phases[(s - 1) % season] for s in range(1, steps + 1)]


def _overall_errors(series_errors):
    """{forecaster: mean over the series of its backtest error}, {} without a backtest."""
    if not series_errors:
        return {}
    return {method: float(np.mean([errors[method] for errors in series_errors.values()])) for method in _METHODS}
