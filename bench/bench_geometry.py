"""st_area and st_intersects over 100,000 polygons: the engine (GEOS per row, inside DuckDB) vs. shapely's
vectorized functions on the same GEOS.

The polygons are buffered points kept in a DuckDB table (GEOMETRY, WKB inside). The engine's side runs
one aggregate query per function (every row's WKB is read into GEOS, then measured or tested). shapely's
side is timed twice: on geometries already in memory (its best case), and from the WKB bytes fetched from
the same table (the work the engine does per row). Both sides' answers are checked to agree.

Goal: the engine within 3x of shapely from WKB, at DuckDB's default thread count.

Run: PYTHONPATH=src python bench/bench_geometry.py [polygons] [--threads N]
"""

import argparse

import duckdb
import numpy as np
import shapely

from morvik_duckdb.model.geos_library import find_geos_library

from timing_support import median_time

REPEAT = 5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("polygons", nargs="?", type=int, default=100_000)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    n = args.polygons

    import os

    engine = os.path.join(os.path.dirname(__file__), "..", "build", "release", "extension", "vesk",
                          "vesk.duckdb_extension")
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + os.path.abspath(engine).replace("'", "''") + "'")
    con.execute("SET vesk_geos_library_path = '" + find_geos_library().replace("'", "''") + "'")
    if args.threads:
        con.execute(f"SET threads = {args.threads}")
    con.execute(
        "CREATE TABLE shapes AS SELECT i, st_buffer(st_point((i % 1000) * 1.0, (i // 1000) * 1.0), "
        f"0.3 + (i % 13) / 20.0) AS g FROM range({n}) r(i)"
    )
    probe = "st_buffer(st_point(500, 50), 5)"
    area_sql = "SELECT sum(st_area(g)) FROM shapes"
    hits_sql = f"SELECT count(*) FILTER (WHERE st_intersects(g, {probe})) FROM shapes"

    wkb = [row[0] for row in con.execute("SELECT st_aswkb(g) FROM shapes ORDER BY i").fetchall()]
    wkb = np.array(wkb, dtype=object)
    shapes = shapely.from_wkb(wkb)
    probe_shape = shapely.buffer(shapely.Point(500, 50), 5)

    engine_area = con.execute(area_sql).fetchone()[0]
    engine_hits = con.execute(hits_sql).fetchone()[0]
    assert np.isclose(engine_area, shapely.area(shapes).sum(), rtol=1e-12)
    assert engine_hits == int(shapely.intersects(shapes, probe_shape).sum())

    rows = [
        ("st_area",
         median_time(lambda: con.execute(area_sql).fetchone(), REPEAT),
         median_time(lambda: shapely.area(shapes).sum(), REPEAT),
         median_time(lambda: shapely.area(shapely.from_wkb(wkb)).sum(), REPEAT)),
        ("st_intersects",
         median_time(lambda: con.execute(hits_sql).fetchone(), REPEAT),
         median_time(lambda: shapely.intersects(shapes, probe_shape).sum(), REPEAT),
         median_time(lambda: shapely.intersects(shapely.from_wkb(wkb), probe_shape).sum(), REPEAT)),
    ]
    threads = con.execute("SELECT current_setting('threads')").fetchone()[0]
    print(f"polygons: {n:,}   DuckDB threads: {threads}   GEOS {shapely.geos_version_string}")
    print(f"{'function':<14} {'engine':>9} {'shapely':>9} {'shapely+wkb':>12} {'ratio':>7} {'ratio wkb':>10}")
    for name, ours, theirs, theirs_wkb in rows:
        print(f"{name:<14} {ours:>8.3f}s {theirs:>8.3f}s {theirs_wkb:>11.3f}s "
              f"{ours / theirs:>6.1f}x {ours / theirs_wkb:>9.1f}x")
    con.execute("SELECT vesk_release()").fetchall()
    con.close()


if __name__ == "__main__":
    main()
