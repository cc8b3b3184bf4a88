"""The road before a solve (`Model()`, declaring, loading the rows, `close()`) against plain DuckDB
doing the same work in the same process.

The model's side is the 10x10 transportation road of `bench_prescriptive_road.py`: a fresh
`Model`, three concepts and six properties declared, three DataFrames registered on the raw
connection and inserted through the model's connection (the user's INSERT ... SELECT), then
`m.close()`. The peer is a plain DuckDB connection with the engine loaded and counted as a user
(as every connection the model opens) that runs the tables' final CREATE TABLE statements, the
same three registered INSERTs and the engine's release and DuckDB's close. Each repeat runs both,
the order reversed every other repeat, so that the machine's load falls on both alike; the table
gives each phase's median and the model's excess over the peer.

The first INSERT through the model carries the queued catalog registrations; the others show
what the connection's proxy adds to a statement.

Run: PYTHONPATH=src python bench/bench_road_before_solve.py [--repeat 40] [--size 10]
"""

import argparse
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from morvik_duckdb import Model  # noqa: E402
from morvik_duckdb.model.model_connection import find_vesk_extension  # noqa: E402

from bench_prescriptive_road import declare_transport  # noqa: E402


def _frames(size):
    k = np.arange(size * size)
    return [
        ("bench_s", pd.DataFrame({"n": ["s" + str(i) for i in range(size)], "v": np.ones(size)}),
         "supplier", ["name", "supply"]),
        ("bench_c", pd.DataFrame({"n": ["c" + str(j) for j in range(size)], "v": np.ones(size)}),
         "customer", ["name", "demand"]),
        ("bench_r", pd.DataFrame({"id": k, "s": ["s" + str(i) for i in k // size],
                                  "c": ["c" + str(j) for j in k % size], "cost": np.ones(size * size)}),
         "route", ["id", "supplier_id", "customer_id", "cost"]),
    ]


def _load(con, raw, frames, laps, lap):
    for number, (name, frame, table, columns) in enumerate(frames):
        raw.register(name, frame)
        con.execute("INSERT INTO " + table + " (" + ", ".join(columns) + ") SELECT * FROM " + name)
        raw.unregister(name)
        lap("insert " + str(number + 1))


def _timer(phases):
    mark = [time.perf_counter()]

    def lap(name):
        now = time.perf_counter()
        phases[name] = (now - mark[0]) * 1000.0
        mark[0] = now
    return lap


def model_road(frames):
    phases = {}
    lap = _timer(phases)
    m = Model()
    lap("open")
    declare_transport(m)
    lap("declare")
    _load(m.con, m.con._con, frames, phases, lap)
    m.close()
    lap("close")
    return phases


def plain_road(frames, ddl, extension):
    phases = {}
    lap = _timer(phases)
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + extension.replace("'", "''") + "'")
    con.execute("SELECT vesk_retain()").fetchall()
    lap("open")
    for statement in ddl:
        con.execute(statement)
    lap("declare")
    _load(con, con, frames, phases, lap)
    con.execute("SELECT vesk_release()").fetchall()
    con.close()
    lap("close")
    return phases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=40)
    parser.add_argument("--size", type=int, default=10)
    args = parser.parse_args()
    frames = _frames(args.size)
    m = Model()
    declare_transport(m)
    ddl = [row[0] for row in m.con.execute("SELECT sql FROM duckdb_tables() ORDER BY table_oid").fetchall()]
    m.close()
    extension = find_vesk_extension()
    model_road(frames)  # warm-up: imports, the engine's first load
    plain_road(frames, ddl, extension)
    runs = {"model": [], "plain": []}
    for turn in range(args.repeat):
        for side in (("model", "plain") if turn % 2 == 0 else ("plain", "model")):
            runs[side].append(model_road(frames) if side == "model" else plain_road(frames, ddl, extension))
    names = list(runs["model"][0])
    print("| phase | model (ms) | plain DuckDB (ms) | model - plain (ms) |")
    print("|---|---|---|---|")
    for name in names + ["total"]:
        values = {side: [sum(r.values()) if name == "total" else r[name] for r in runs[side]] for side in runs}
        a, b = statistics.median(values["model"]), statistics.median(values["plain"])
        print(f"| {name} | {a:.2f} | {b:.2f} | {a - b:.2f} |")
    print("load average:", " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
