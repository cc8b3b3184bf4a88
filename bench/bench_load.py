"""Loading a DataFrame as entities: the fact loader against raw DuckDB ingest of the same frame.

Each side runs in a fresh process over the same 1,000,000-row frame (id,
name, age, score, city code) and the same tables: Person (three properties
and a foreign key to City) and 100 City rows. The library side loads
`Person.new(id=w.id, name=w.name, age=w.age, score=w.score, home=City.lookup(code=w.city))`
through `model.define`, which checks that every city exists, then inserts
with one statement over the registered frame, in one transaction; the frame
comes in as a `DataFrameWrapper` over it ("wrapper": the loader alone) or
through `model.data` ("data": which registers it under a name of its own and
copies it into a table only once a query asks for that name, so the load reads
the frame as the loader alone does). The raw
side runs one INSERT ... SELECT of the same frame into a table of the same
shape. Each is run over the pandas frame and over the same rows as an Arrow
table. The table shows the load time (from the frame in hand to the rows
committed), throughput, and peak resident memory above the process's memory
once the frame was built, against the frame's own size.

A third pair loads links: `--rows` distinct random (a, b) pairs over 100,000
Person rows into the keyed bridge of `Person knows Person:friend`, by
`Person.lookup(id=w.a).friend(Person.lookup(id=w.b))` over `model.data`,
against one INSERT ... SELECT of the same frame into a table of the bridge's
own definition (its PRIMARY KEY on both columns).

Goal: the loader ("wrapper") takes at most 1.2x the raw ingest's time, over
pandas and Arrow alike, and so does the bridge load.

Run: PYTHONPATH=src python bench/bench_load.py [--rows 1000000] [--repeat 3] [--only bridge]
"""

import argparse
import json
import os
import subprocess
import sys

from timing_support import record_ratio

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

_SIDE = r"""
import json, resource, sys, time
sys.path[:0] = [{src!r}]
import numpy as np, pandas as pd
n = {rows!r}
rng = np.random.default_rng(7)
df = pd.DataFrame({{
    "id": np.arange(n, dtype=np.int64),
    "name": pd.Series(["p" + str(i) for i in range(n)], dtype=object),
    "age": rng.integers(0, 100, n),
    "score": rng.random(n),
    "city": pd.Series(["c" + str(i) for i in rng.integers(0, 100, n)], dtype=object),
}})
if {arrow!r}:
    import pyarrow as pa
    df = pa.Table.from_pandas(df, preserve_index=False)
    frame_bytes = int(df.nbytes)
else:
    frame_bytes = int(df.memory_usage(deep=True).sum())
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
if {library!r}:
    from morvik_duckdb import Float, Integer, Model, String
    m = Model("bench_load")
    city = m.Concept("City", identify_by={{"code": String}})
    person = m.Concept("Person", identify_by={{"id": Integer}})
    m.Property(f"{{person}} has {{String:name}}")
    m.Property(f"{{person}} has {{Integer:age}}")
    m.Property(f"{{person}} has {{Float:score}}")
    m.Property(f"{{person}} lives in {{city:home}}")
    m.define(*[city.new(code="c" + str(i)) for i in range(100)])
    m.con.execute("SELECT 1").fetchall()
    start = time.perf_counter()
    if {library!r} == "data":
        w = m.data(df)
    else:
        from morvik_duckdb.query.wrapper import DataFrameWrapper
        w = DataFrameWrapper(df)
    m.define(person.new(id=w.id, name=w.name, age=w.age, score=w.score, home=city.lookup(code=w.city)))
    m.flush_pending_rules()
    seconds = time.perf_counter() - start
    count = m.con.execute("SELECT count(*), count(home_id) FROM person").fetchall()[0]
else:
    import duckdb
    con = duckdb.connect()
    con.execute("CREATE TABLE city (code VARCHAR PRIMARY KEY)")
    con.execute("CREATE TABLE person (id BIGINT PRIMARY KEY, name VARCHAR, age BIGINT, score DOUBLE, home_id VARCHAR)")
    con.execute("INSERT INTO city SELECT 'c' || i FROM range(100) t(i)")
    start = time.perf_counter()
    con.register("frame", df)
    con.execute("INSERT INTO person SELECT id, name, age, score, city FROM frame")
    seconds = time.perf_counter() - start
    count = con.execute("SELECT count(*), count(home_id) FROM person").fetchall()[0]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({{"seconds": seconds, "extra": peak - base, "frame": frame_bytes, "rows": list(count)}}))
"""


_BRIDGE_SIDE = r"""
import json, resource, sys, time
sys.path[:0] = [{src!r}]
import numpy as np, pandas as pd
n, nodes = {rows!r}, 100_000
rng = np.random.default_rng(3)
df = pd.DataFrame({{"a": rng.integers(0, nodes, 2 * n), "b": rng.integers(0, nodes, 2 * n)}})
df = df.drop_duplicates().head(n).reset_index(drop=True)
frame_bytes = int(df.memory_usage(deep=True).sum())
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
bridge = "CREATE TABLE rel_person_friend_person (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))"
if {library!r}:
    from morvik_duckdb import Integer, Model
    m = Model("bench_bridge_load")
    person = m.Concept("Person", identify_by={{"id": Integer}})
    m.Relationship(f"{{person}} knows {{person:friend}}")
    m.con.execute("INSERT INTO person (id) SELECT range FROM range(" + str(nodes) + ")")
    m.con.execute("SELECT 1").fetchall()
    con = m.con
    start = time.perf_counter()
    w = m.data(df)
    m.define(person.lookup(id=w.a).friend(person.lookup(id=w.b)))
    m.flush_pending_rules()
    seconds = time.perf_counter() - start
else:
    import duckdb
    con = duckdb.connect()
    con.execute("CREATE TABLE person (id BIGINT PRIMARY KEY)")
    con.execute(bridge)
    con.execute("INSERT INTO person SELECT range FROM range(" + str(nodes) + ")")
    start = time.perf_counter()
    con.register("frame", df)
    con.execute("INSERT INTO rel_person_friend_person SELECT a, b FROM frame")
    seconds = time.perf_counter() - start
count = con.execute("SELECT count(*), count(target_id) FROM rel_person_friend_person").fetchall()[0]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({{"seconds": seconds, "extra": peak - base, "frame": frame_bytes, "rows": list(count)}}))
"""


def side(rows, library, arrow, template=_SIDE):
    code = template.format(src=os.path.join(ROOT, "src"), rows=rows, library=library, arrow=arrow)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="pandas,arrow,bridge", help="the loads to time: pandas, arrow, bridge")
    args = parser.parse_args()
    only = {name.strip() for name in args.only.split(",")}
    print(f"{args.rows:,} rows, best of {args.repeat} fresh processes (the sides alternate)")
    print(f"{'frame':>7} {'side':>8} {'seconds':>9} {'rows/s':>12} {'peak above frame build MiB':>27} {'frame MiB':>10}")
    for frame in ("pandas", "arrow", "bridge"):
        if frame not in only:
            continue
        sides = (("raw", False), ("wrapper", "wrapper")) if frame == "bridge" else (
            ("raw", False), ("wrapper", "wrapper"), ("data", "data"))
        template = _BRIDGE_SIDE if frame == "bridge" else _SIDE
        runs = {label: [] for label, _ in sides}
        for _ in range(args.repeat):
            for label, library in sides:
                runs[label].append(side(args.rows, library, frame == "arrow", template))
        results = {}
        for label, _ in sides:
            assert all(r["rows"] == [args.rows, args.rows] for r in runs[label]), runs[label]
            best = results[label] = min(runs[label], key=lambda r: r["seconds"])
            print(f"{frame:>7} {label:>8} {best['seconds']:9.2f} {args.rows / best['seconds']:12,.0f} "
                  f"{min(r['extra'] for r in runs[label]) / 2**20:27.0f} {best['frame'] / 2**20:10.0f}")
        for label, _ in sides[1:]:
            ratio = results[label]["seconds"] / results["raw"]["seconds"]
            record_ratio(f"load {frame} {label} / raw insert", ratio)
            print(f"{frame} {label}: {ratio:.2f}x the raw ingest's time" + (" (goal <= 1.2x)" if label == "wrapper" else ""))


if __name__ == "__main__":
    main()
