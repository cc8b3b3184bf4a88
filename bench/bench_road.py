"""What a warm `to_df()` adds over running the same SQL on the raw connection, beside Ibis.

Queries over people (N rows) working at 1,000 companies:
- one row: a look-up by identity (the library's added time in ms; goal <= 0.3 ms);
- one row keyless: the head count of one company through the people's navigation to it, on tables
  without key constraints (the plan rests on both identities, so each run checks them: goal <= 0.3 ms);
- one row required: the look-up by identity in a model with a satisfied requirement (checked at every
  run: goal <= 0.3 ms);
- grouped join: head count and salary total per company (goal <= 1.1x);
- top-K (100 rows), ordered (all rows), ranked (all rows with a rank) (goal <= 1.2x, and a peak memory
  <= 1.2x of the raw `.df()`).
Each is timed at 10,000 and 1,000,000 people: `to_df()` on a plan-cache hit against
`duckdb.execute(to_sql()).df()`, and the same query written in Ibis against running Ibis's own SQL
text (`ibis.to_sql`) on the same connection. Each road runs on a database of its own (a statement
on the raw connection under a model is one the library cannot see, and its next query checks
again), and the calls of the two roads of a ratio take turns (medians; every other turn in the
reverse order). Peak memory is each call's rise of the process's peak
resident size (reset before the call) over the built database, measured in a fresh process per query and road (the
library's call there includes its first compile).

Run: PYTHONPATH=src python bench/bench_road.py [rows ...] [query ...]   (needs the `bench` extra for Ibis)
"""

import json
import resource
import subprocess
import sys

from timing_support import interleaved, record_ratio

QUERIES = ("one_row", "one_row_keyless", "one_row_required", "grouped_join", "top_k", "ordered", "ranked")
# Each road is timed in turns with the road it is compared with.
PAIRS = (("raw", "to_df"), ("ibis_sql", "ibis"))


_COMPANY_ROWS = "SELECT i, 'company ' || i FROM range(1000) t(i)"
_PERSON_ROWS = "SELECT i, 'person ' || i, (hash(i) % 100000) / 7.0, i % 1000 FROM range({rows}) t(i)"


def build(rows, name="one_row"):
    """(model, Company, Person): tables the model makes (with key constraints), or for the keyless
    query tables without any that the model adopts."""
    from morvik_duckdb import Float, Integer, Model, String

    if name == "one_row_keyless":
        import duckdb

        raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        raw.execute("CREATE TABLE company (cid INTEGER, cname VARCHAR)")
        raw.execute("CREATE TABLE person (pid INTEGER, name VARCHAR, salary DOUBLE, employer_id INTEGER)")
        raw.execute("INSERT INTO company " + _COMPANY_ROWS)
        raw.execute("INSERT INTO person " + _PERSON_ROWS.format(rows=rows))
        model = Model("bench_road", connection=raw)
        company = model.Concept("Company", table_name="company", identify_by={"cid": Integer})
        person = model.Concept("Person", table_name="person", identify_by={"pid": Integer})
        columns = {"cname": "cname", "name": "name", "salary": "salary", "employer": "employer_id"}
    else:
        model = Model("bench_road")
        company = model.Concept("Company", identify_by={"cid": Integer})
        person = model.Concept("Person", identify_by={"pid": Integer})
        columns = {}
    model.Property(f"{company} has {String:cname}", column_name=columns.get("cname"))
    model.Property(f"{person} has {String:name}", column_name=columns.get("name"))
    model.Property(f"{person} has {Float:salary}", column_name=columns.get("salary"))
    model.Property(f"{person} works at {company:employer}", column_name=columns.get("employer"))
    if name != "one_row_keyless":
        con = model.con
        con.execute("INSERT INTO company " + _COMPANY_ROWS)
        con.execute("INSERT INTO person " + _PERSON_ROWS.format(rows=rows))
    if name == "one_row_required":
        p = person.ref()
        model.require("non_negative_salary", p.salary >= 0)
    return model, company, person


def dsl_query(name, model, company, person):
    from morvik_duckdb.std import aggregates as agg

    p, c = person.ref(), company.ref()
    if name in ("one_row", "one_row_required"):
        return model.where(p.pid == 7).select(p.name, p.salary)
    if name == "one_row_keyless":
        return model.where(c.cid == 7, p.employer == c).select(c.cname, agg.count(p).per(c).alias("n"))
    if name == "grouped_join":
        return model.where(p.employer == c).select(c.cname, agg.count(p).per(c).alias("n"),
                                                   agg.sum(p.salary).per(c).alias("total"))
    if name == "top_k":
        return model.where(agg.top(100, agg.desc(p.salary))).select(p.name, p.salary)
    if name == "ordered":
        return model.where(agg.order_by(agg.desc(p.salary))).select(p.name, p.salary)
    return model.where(p).select(p.name, p.salary, agg.rank(agg.desc(p.salary)).alias("r"))


def ibis_expr(name, backend):
    import ibis

    person, company = backend.table("person"), backend.table("company")
    if name in ("one_row", "one_row_required"):
        return person.filter(person.pid == 7).select("name", "salary")
    if name == "one_row_keyless":
        joined = person.join(company, person.employer_id == company.cid).filter(company.cid == 7)
        return joined.group_by("cid", "cname").aggregate(n=joined.pid.count()).select("cname", "n")
    if name == "grouped_join":
        joined = person.join(company, person.employer_id == company.cid)
        return joined.group_by("cid", "cname").aggregate(n=joined.pid.count(), total=joined.salary.sum()).select(
            "cname", "n", "total")
    if name == "top_k":
        return person.order_by(ibis.desc(person.salary)).limit(100).select("name", "salary")
    if name == "ordered":
        return person.order_by(ibis.desc(person.salary)).select("name", "salary")
    return person.select("name", "salary", r=ibis.rank().over(order_by=ibis.desc(person.salary)) + 1)


def road_call(road, name, rows):
    """(model, the call of that road) on a freshly built database."""
    model, company, person = build(rows, name)
    raw = model.con._con
    if road in ("raw", "to_df"):
        query = dsl_query(name, model, company, person)
        if road == "to_df":
            return model, lambda: query.to_df()
        sql = query.to_sql()
        return model, lambda: raw.execute(sql).df()
    import ibis

    backend = ibis.duckdb.from_connection(raw)
    expr = ibis_expr(name, backend)
    if road == "ibis":
        return model, expr.to_pandas
    sql = ibis.to_sql(expr, dialect="duckdb")
    return model, lambda: raw.execute(sql).df()


def peak_rise(road, name, rows):
    """MiB the process's peak resident size rises by in one call (run in a child process)."""
    model, call = road_call(road, name, rows)
    import gc

    gc.collect()
    before = _reset_peak()
    frame = call()
    after = _peak_kib()
    del frame
    model.close()
    return (after - before) / 1024.0


def _peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _reset_peak():
    """Reset the process's peak resident size to its current size (Linux); returns it in KiB."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    return _peak_kib()


def child_peak(road, name, rows):
    out = subprocess.run(
        [sys.executable, __file__, "--peak", road, name, str(rows)], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def have_ibis():
    try:
        import ibis  # noqa: F401
    except ImportError:
        return False
    return True


def run(rows, queries=QUERIES):
    ibis_present = have_ibis()
    repeat = 61 if rows <= 10_000 else 5
    print(f"\n{rows:,} people" + ("" if ibis_present else "   (Ibis not installed: pip install .[bench])"))
    print(f"{'query':<13} {'raw SQL':>10} {'to_df':>10} {'ratio':>7} {'added':>9} {'ibis SQL':>10} {'ibis':>10} "
          f"{'ratio':>7} {'peak raw':>9} {'peak to_df':>10}")
    for name in queries:
        times = {}
        for pair in PAIRS:
            if pair[0].startswith("ibis") and not ibis_present:
                continue
            built = [road_call(road, name, rows) for road in pair]
            for _model, call in built:
                call()
                call()
            # The two calls take turns, each on a database of its own: a busy machine slows them alike.
            medians, _cpu, _results = interleaved([call for _model, call in built], repeat)
            times.update((road, ms / 1e3) for road, ms in zip(pair, medians))
            for model, _call in built:
                model.close()
        big = rows >= 1_000_000 and not name.startswith("one_row")
        peaks = (child_peak("raw", name, rows), child_peak("to_df", name, rows)) if big else None
        ib = (f"{times['ibis_sql'] * 1e3:8.2f}ms {times['ibis'] * 1e3:8.2f}ms {times['ibis'] / times['ibis_sql']:6.2f}x"
              if "ibis" in times else f"{'-':>10} {'-':>10} {'-':>7}")
        peak = f"{peaks[0]:7.1f}MB {peaks[1]:8.1f}MB" if peaks else f"{'-':>9} {'-':>10}"
        record_ratio(f"road {rows} {name} to_df / raw SQL", times["to_df"] / times["raw"])
        print(f"{name:<13} {times['raw'] * 1e3:8.2f}ms {times['to_df'] * 1e3:8.2f}ms "
              f"{times['to_df'] / times['raw']:6.2f}x {(times['to_df'] - times['raw']) * 1e3:7.2f}ms {ib} {peak}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--peak":
        print(json.dumps(peak_rise(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    sizes = [int(a) for a in sys.argv[1:] if a.isdigit()]
    queries = [a for a in sys.argv[1:] if not a.isdigit()]
    unknown = set(queries) - set(QUERIES)
    if unknown:
        sys.exit(f"unknown queries {sorted(unknown)}; known: {', '.join(QUERIES)}")
    for rows in sizes or [10_000, 1_000_000]:
        run(rows, tuple(queries) or QUERIES)


if __name__ == "__main__":
    main()
