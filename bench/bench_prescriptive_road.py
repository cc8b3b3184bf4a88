"""The whole road of a small solve against HiGHS reading the same matrix.

Each instance is stated the way a user states it: a fresh `Model`, concepts and properties
declared, the rows loaded, the problem declared (`solve_for`, `satisfy`, `minimize`), solved, and
the values read back from the property column. The peer builds the same matrix with numpy from
the same data and hands it to highspy (one thread, as in the engine). Both run in turn on every
repeat (interleaved, the order reversed every other turn), and the table shows the medians, what
the road adds to highspy in milliseconds and the ratio, with the road split into its phases (and
HiGHS's own run inside the solve phase, beside highspy's own run of `Highs.run()` alone).

Both sides start from the data in hand: highspy from the numpy arrays, the road from the
DataFrames a user would hold (built once per instance before the timings, as the arrays are; the
Python loops making their text keys are the bench's, not the road's). The load phase is the
INSERTs of those frames through the model's connection.

Instances (generated, seeded; MPS-like shapes of a few hundred to ~320,000 nonzeros, the two largest
where highspy alone takes about a second):
- transportation LP s x c: every supplier ships to every customer; supply rows, demand rows;
- facility location MIP f x c: binary open per facility, a share per link bounded by its
  facility's open decision (a family over a navigation), every customer served in full.

Goal: at most 50 ms added on problems of up to a few thousand nonzeros, at most 1.2x highspy from
mid-size up.

Run: PYTHONPATH=src python bench/bench_prescriptive_road.py [--repeat 5] [--only transport-10x10]
"""

import argparse
import os
import statistics
import sys
import time

# numpy's bundled OpenBLAS keeps its threads spinning after a call, taking cores from DuckDB and
# HiGHS on both sides of the comparison; the bench's few matrix products need no threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import highspy  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from morvik_duckdb import Float, Integer, Model, String, sum  # noqa: E402
from morvik_duckdb.reasoners.prescriptive import Problem  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "library", "prescriptive"))
# The transportation problem declared as the tests declare it.
from prescriptive_models import transport_concepts as declare_transport  # noqa: E402

INSTANCES = [
    ("transport", 3, 3),
    ("transport", 10, 10),
    ("transport", 30, 30),
    ("transport", 50, 60),
    ("facility", 8, 40),
    ("transport", 150, 150),
    ("transport", 200, 220),
    ("transport", 400, 400),
    ("facility", 20, 400),
]


def _data(kind, a, b, seed=7):
    rng = np.random.default_rng(seed + a * 1000 + b)
    if kind == "transport":
        demand = rng.uniform(1, 5, b).round(2)
        supply = np.full(a, round(float(demand.sum()) * 1.3 / a, 2))
        return {"supply": supply, "demand": demand, "cost": rng.uniform(1, 9, (a, b)).round(2)}
    fixed = rng.uniform(20, 60, a).round(1)
    return {"fixed": fixed, "cost": rng.uniform(1, 30, (a, b)).round(2)}


def _frame(con, name, frame, table, columns):
    raw = getattr(con, "_con", con)
    raw.register(name, frame)
    try:
        con.execute("INSERT INTO " + table + " (" + ", ".join(columns) + ") SELECT * FROM " + name)
    finally:
        raw.unregister(name)


def _frames(kind, a, b, data):
    """The rows a user holds before the road starts: one DataFrame per table."""
    k = np.arange(a * b)
    if kind == "transport":
        return {
            "s": pd.DataFrame({"n": ["s" + str(i) for i in range(a)], "v": data["supply"]}),
            "c": pd.DataFrame({"n": ["c" + str(j) for j in range(b)], "v": data["demand"]}),
            "r": pd.DataFrame({"id": k, "s": ["s" + str(i) for i in k // b], "c": ["c" + str(j) for j in k % b],
                               "cost": data["cost"].ravel()}),
        }
    return {
        "f": pd.DataFrame({"n": np.arange(a), "v": data["fixed"]}),
        "c": pd.DataFrame({"n": np.arange(b)}),
        "l": pd.DataFrame({"id": k, "f": k // b, "c": k % b, "cost": data["cost"].ravel()}),
    }


def road(kind, a, b, frames):
    """The road through the model from the frames in hand; its phases in ms and the objective."""
    phases = {}
    mark = time.perf_counter()

    def lap(name):
        nonlocal mark
        now = time.perf_counter()
        phases[name] = (now - mark) * 1000.0
        mark = now

    m = Model()
    lap("Model()")
    if kind == "transport":
        S, C, R = declare_transport(m)
        lap("declare")
        con = m.con
        _frame(con, "bench_s", frames["s"], "supplier", ["name", "supply"])
        _frame(con, "bench_c", frames["c"], "customer", ["name", "demand"])
        _frame(con, "bench_r", frames["r"], "route", ["id", "supplier_id", "customer_id", "cost"])
        lap("load")
        p = Problem(m)
        p.solve_for(R.flow, lower=0)
        p.satisfy(sum(R.flow).per(S).where(R.supplier == S) <= S.supply)
        p.satisfy(sum(R.flow).per(C).where(R.customer == C) >= C.demand)
        p.minimize(sum(R.cost * R.flow))
        lap("problem")
        p.solve()
        lap("solve")
        con.execute("SELECT id, flow FROM route").fetchnumpy()
    else:
        F = m.Concept("Facility", identify_by={"name": Integer})
        F.fixed = m.Property(f"{F} has {Float:fixed}")
        F.open = m.Property(f"{F} has {Integer:open}")
        C = m.Concept("Customer", identify_by={"name": Integer})
        L = m.Concept("Link", identify_by={"id": Integer})
        L.fac = m.Property(f"{L} has {F:fac}")
        L.cust = m.Property(f"{L} has {C:cust}")
        L.cost = m.Property(f"{L} has {Float:cost}")
        L.share = m.Property(f"{L} has {Float:share}")
        lap("declare")
        con = m.con
        _frame(con, "bench_f", frames["f"], "facility", ["name", "fixed"])
        _frame(con, "bench_c", frames["c"], "customer", ["name"])
        _frame(con, "bench_l", frames["l"], "link", ["id", "fac_id", "cust_id", "cost"])
        lap("load")
        p = Problem(m)
        p.solve_for(F.open, type="bin")
        p.solve_for(L.share, lower=0, upper=1)
        p.satisfy(sum(L.share).per(C).where(L.cust == C) == 1)
        p.satisfy(L.share <= L.fac.open)
        p.minimize(sum(F.fixed * F.open) + sum(L.cost * L.share))
        lap("problem")
        p.solve()
        lap("solve")
        con.execute("SELECT id, share FROM link").fetchnumpy()
    lap("read")
    # HiGHS's own run inside the solve phase: the rest of that phase is the grounding, the
    # statements around it and the write-back.
    phases["HiGHS"] = p.solve_info().solve_time_sec * 1000.0
    objective = p.solve_info().objective_value
    m.close()
    return phases, objective


def direct(kind, a, b, data):
    """highspy on the same matrix, built here from the data: the objective, the nonzeros and the
    time of `run()` alone in ms."""
    inf = highspy.kHighsInf
    n = a * b
    k = np.arange(n)
    lp = highspy.HighsLp()
    if kind == "transport":
        cost = data["cost"].ravel()
        rows = np.concatenate([k // b, a + k % b])
        cols = np.concatenate([k, k])
        values = np.ones(2 * n)
        lower = np.concatenate([np.full(a, -inf), data["demand"]])
        upper = np.concatenate([data["supply"], np.full(b, inf)])
        col_lo, col_hi, integrality, n_col, n_row = np.zeros(n), np.full(n, inf), None, n, a + b
    else:
        # columns: open per facility, then a share per link; rows: one per customer, one per link
        cost = np.concatenate([data["fixed"], data["cost"].ravel()])
        rows = np.concatenate([k % b, b + k, b + k])
        cols = np.concatenate([a + k, a + k, k // b])
        values = np.concatenate([np.ones(n), np.ones(n), -np.ones(n)])
        lower = np.concatenate([np.ones(b), np.full(n, -inf)])
        upper = np.concatenate([np.ones(b), np.zeros(n)])
        col_lo, col_hi = np.zeros(a + n), np.ones(a + n)
        integrality = [highspy.HighsVarType.kInteger] * a + [highspy.HighsVarType.kContinuous] * n
        n_col, n_row = a + n, b + n
    order = np.lexsort((cols, rows))
    rows, cols, values = rows[order], cols[order], values[order]
    lp.num_col_, lp.num_row_ = n_col, n_row
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = cost, col_lo, col_hi
    lp.row_lower_, lp.row_upper_ = lower, upper
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    lp.a_matrix_.num_col_, lp.a_matrix_.num_row_ = n_col, n_row
    lp.a_matrix_.start_ = np.searchsorted(rows, np.arange(n_row + 1))
    lp.a_matrix_.index_ = cols
    lp.a_matrix_.value_ = values
    if integrality is not None:
        lp.integrality_ = integrality
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)
    h.passModel(lp)
    start = time.perf_counter()
    h.run()
    run_ms = (time.perf_counter() - start) * 1000.0
    return h.getInfo().objective_function_value, len(values), run_ms


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default=None)
    args = parser.parse_args()
    warm = _data("transport", 3, 3)
    road("transport", 3, 3, _frames("transport", 3, 3, warm))  # warm-up: imports, the engine's first load
    print("| problem | nonzeros | road (ms) | highspy (ms) | added (ms) | road / highspy | Model() | declare | load | "
          "problem | solve | of it HiGHS | highspy's run | read |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for kind, a, b in INSTANCES:
        label = kind + "-" + str(a) + "x" + str(b)
        if args.only and args.only != label:
            continue
        data = _data(kind, a, b)
        frames = _frames(kind, a, b, data)
        road_ms, direct_ms, run_ms, phases = [], [], [], []
        for turn in range(args.repeat):
            for side in (("road", "direct") if turn % 2 == 0 else ("direct", "road")):
                start = time.perf_counter()
                if side == "road":
                    lap, objective = road(kind, a, b, frames)
                    road_ms.append((time.perf_counter() - start) * 1000.0)
                    phases.append(lap)
                else:
                    expected, nonzeros, run = direct(kind, a, b, data)
                    direct_ms.append((time.perf_counter() - start) * 1000.0)
                    run_ms.append(run)
        assert abs(objective - expected) <= 1e-6 * max(1.0, abs(expected)), (label, objective, expected)
        r, d = statistics.median(road_ms), statistics.median(direct_ms)
        medians = [statistics.median(p[name] for p in phases)
                   for name in ("Model()", "declare", "load", "problem", "solve", "HiGHS")]
        medians += [statistics.median(run_ms), statistics.median(p["read"] for p in phases)]
        split = " | ".join(str(round(value, 1)) for value in medians)
        print(f"| {label} | {nonzeros:,} | {r:.1f} | {d:.1f} | {r - d:.1f} | {r / d:.2f} | {split} |")


if __name__ == "__main__":
    main()
