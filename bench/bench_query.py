"""What the library adds to a query, and what its plan cache saves.

1. `to_df` of a three-concept join returning 10,000 rows on a plan-cache hit, against running the
   same compiled SQL on the raw duckdb connection (ratio; the goal is that the library adds less
   than the query's own execution time, i.e. a ratio under 2).
2. The same query on a cache miss (a cleared cache) against a hit, and the bytes the cache charges
   for its entry.
3. A hit of one query object run again unchanged (its plan-cache key is reused, not recomputed).

Run: PYTHONPATH=src python bench/bench_query.py [rows]
"""

import sys

from morvik_duckdb import Integer, Model, String

from timing_support import median_time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
REPEAT = 15


def build():
    model = Model("bench_query")
    country = model.Concept("Country", identify_by={"code": Integer})
    company = model.Concept("Company", identify_by={"cid": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{country} has {String:cname}")
    model.Property(f"{company} has {String:name}")
    model.Property(f"{company} is based in {country:country}")
    model.Property(f"{person} has {String:pname}")
    model.Property(f"{person} works at {company:employer}")
    con = model.con
    con.execute("INSERT INTO country SELECT i, 'country ' || i FROM range(50) t(i)")
    con.execute("INSERT INTO company SELECT i, 'company ' || i, i % 50 FROM range(1000) t(i)")
    con.execute(f"INSERT INTO person SELECT i, 'person ' || i, i % 1000 FROM range({ROWS}) t(i)")
    return model, person


def query(model, person):
    p = person.ref()
    return model.where(p.employer.country.code >= 0).select(p.pname, p.employer.name, p.employer.country.cname)


def main():
    model, person = build()
    sql = query(model, person).to_sql()
    raw = model.con._con
    rows = len(query(model, person).to_df())
    assert rows == ROWS, rows
    assert len(raw.execute(sql).df()) == ROWS

    hit = median_time(lambda: query(model, person).to_df(), REPEAT)
    direct = median_time(lambda: raw.execute(sql).df(), REPEAT)
    again = query(model, person)
    for _ in range(3):
        again.to_df()
    rerun = median_time(lambda: again.to_df(), REPEAT)

    def miss():
        model._plan_cache.clear()
        query(model, person).to_df()

    missed = median_time(miss, REPEAT)
    query(model, person).to_df()
    cache = model._plan_cache
    charged = getattr(cache, "_charged", None)
    entries = len(cache)

    print(f"three-concept join, {ROWS:,} rows")
    print(f"raw duckdb, compiled SQL:   {direct * 1e3:8.2f} ms")
    print(f"to_df, plan-cache hit:      {hit * 1e3:8.2f} ms   ratio {hit / direct:.2f}x "
          f"(library adds {(hit - direct) * 1e3:.2f} ms)")
    print(f"to_df, same query again:    {rerun * 1e3:8.2f} ms   ratio {rerun / direct:.2f}x "
          f"(library adds {(rerun - direct) * 1e3:.2f} ms)")
    print(f"to_df, plan-cache miss:     {missed * 1e3:8.2f} ms   miss/hit {missed / hit:.2f}x")
    if charged is not None and entries:
        print(f"plan cache: {entries} entr{'y' if entries == 1 else 'ies'}, {charged / entries:,.0f} bytes charged per entry")
    model.close()


if __name__ == "__main__":
    main()
