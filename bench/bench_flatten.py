"""The flatten view of a three-level schema against hand-written SQL of the same features.

Customers (the roots), their orders (children) and the orders' items (grandchildren):
100,000 / 1,000,000 / 5,000,000 rows at --scale 1. Two views are timed:

- depth 2: every customer with its orders rolled up (count, min/max/avg/sum of two numeric
  columns, a paid rate) and its items rolled up through the orders (count, min/max/sum/avg);
- cutoff: the same order features as of each customer's cutoff, all time and over two windows
  (7 days, 30 days); the as-of mode rolls up direct children only.

For each: the time to build the view (the selection probes and CREATE VIEW), the median time
to read it (every row, as an Arrow table), and the hand-written SQL's read time; the ratio is
flatten read / hand read. Each side runs in a child process on the same database file, so the
peak resident memory (VmHWM) of each is its own.

Run: PYTHONPATH=src python bench/bench_flatten.py [--scale 1] [--threads 2] [--repeat 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import duckdb

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "bench")]

from timing_support import median_time  # noqa: E402

WINDOWS = ["7 days", "30 days"]

HAND_DEPTH2 = """
SELECT c.id, c.name, EXTRACT(year FROM c.as_of) AS as_of_year, EXTRACT(month FROM c.as_of) AS as_of_month,
       EXTRACT(dow FROM c.as_of) AS as_of_dow,
       COALESCE(o.n, 0) AS orders_count, o.amount_min, o.amount_max, o.amount_avg, o.amount_sum,
       o.fee_min, o.fee_max, o.fee_avg, o.fee_sum, o.paid_rate,
       COALESCE(i.n, 0) AS items_count, i.qty_min, i.qty_max, i.qty_sum,
       CASE WHEN i.qty_n > 0 THEN i.qty_sum / i.qty_n END AS qty_avg
FROM customer c
LEFT JOIN (SELECT customer_id, COUNT(*) AS n, MIN(amount) AS amount_min, MAX(amount) AS amount_max,
                  AVG(amount) AS amount_avg, SUM(amount) AS amount_sum, MIN(fee) AS fee_min, MAX(fee) AS fee_max,
                  AVG(fee) AS fee_avg, SUM(fee) AS fee_sum,
                  AVG(CASE WHEN lower(trim(paid)) = 't' THEN 1 WHEN paid IS NOT NULL THEN 0 END) AS paid_rate
           FROM orders GROUP BY customer_id) o ON o.customer_id = c.id
LEFT JOIN (SELECT o.customer_id, COUNT(*) AS n, MIN(qty) AS qty_min, MAX(qty) AS qty_max,
                  SUM(qty) AS qty_sum, COUNT(qty) AS qty_n
           FROM items JOIN orders o ON items.order_id = o.oid GROUP BY o.customer_id) i ON i.customer_id = c.id
"""


def _hand_cutoff():
    def window(days):
        keep = f"FILTER (WHERE o.placed_on > c.as_of - INTERVAL '{days} days')"
        paid = "CASE WHEN lower(trim(o.paid)) = 't' THEN 1.0 WHEN o.paid IS NOT NULL THEN 0.0 END"
        return (f"COUNT(o.oid) {keep} AS count_{days}, COALESCE(SUM(o.amount) {keep}, 0) AS amount_sum_{days}, "
                f"AVG(o.amount) {keep} AS amount_avg_{days}, COALESCE(SUM(o.fee) {keep}, 0) AS fee_sum_{days}, "
                f"AVG(o.fee) {keep} AS fee_avg_{days}, AVG({paid}) {keep} AS paid_rate_{days}")

    return f"""
SELECT c.id, c.name, EXTRACT(year FROM c.as_of), EXTRACT(month FROM c.as_of), EXTRACT(dow FROM c.as_of),
       COUNT(o.oid) AS orders_count, SUM(o.amount), MIN(o.amount), MAX(o.amount), AVG(o.amount),
       SUM(o.fee), MIN(o.fee), MAX(o.fee), AVG(o.fee),
       AVG(CASE WHEN lower(trim(o.paid)) = 't' THEN 1.0 WHEN o.paid IS NOT NULL THEN 0.0 END),
       {window(7)}, {window(30)}
FROM customer c LEFT JOIN orders o ON o.customer_id = c.id AND o.placed_on <= c.as_of
GROUP BY c.id, c.name, c.as_of
"""


def generate(path, scale, threads):
    roots = max(int(100_000 * scale), 10)
    con = duckdb.connect(path)
    con.execute(f"SET threads = {threads}")
    con.execute(f"""
        CREATE TABLE customer AS SELECT i AS id, 'c' || i AS name,
               TIMESTAMP '2024-01-01' + to_days(CAST(hash(i) % 365 AS INTEGER)) + INTERVAL 12 HOUR AS as_of
        FROM range({roots}) t(i)""")
    con.execute(f"""
        CREATE TABLE orders AS SELECT i AS oid, CAST(hash(i, 1) % {roots} AS BIGINT) AS customer_id,
               CASE WHEN i % 11 = 0 THEN NULL ELSE (hash(i, 2) % 10000) / 100.0 END AS amount,
               (hash(i, 3) % 500) / 100.0 AS fee,
               CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 't' WHEN 2 THEN ' T' ELSE 'f' END AS paid,
               DATE '2023-06-01' + CAST(hash(i, 4) % 600 AS INTEGER) AS placed_on
        FROM range({roots * 10}) t(i)""")
    con.execute(f"""
        CREATE TABLE items AS SELECT i AS iid, CAST(hash(i, 5) % {roots * 10} AS BIGINT) AS order_id,
               CASE WHEN i % 7 = 0 THEN NULL ELSE CAST(hash(i, 6) % 20 AS BIGINT) END AS qty
        FROM range({roots * 50}) t(i)""")
    con.close()
    return roots


def _declare(model):
    from morvik_duckdb import Date, DateTime, Float, Integer, String

    customer = model.Concept("Customer", table_name="customer", identify_by={"id": Integer})
    model.Property(f"{customer} has {String:name}")
    model.Property(f"{customer} has {DateTime:as_of}")
    order = model.Concept("Order", table_name="orders", identify_by={"oid": Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} has {Float:amount}")
    model.Property(f"{order} has {Float:fee}")
    model.Property(f"{order} has {String:paid}")
    model.Property(f"{order} has {Date:placed_on}")
    item = model.Concept("Item", table_name="items", identify_by={"iid": Integer})
    model.Property(f"{item} of {order:order}")
    model.Property(f"{item} has {Integer:qty}")
    return customer


def _peak_rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def _read(con, sql):
    result = con.execute(sql)
    return result.to_arrow_table().num_rows


def child(args):
    """One side of one case, in its own process: prints a JSON line of times and peak memory."""
    raw = duckdb.connect(args.db)
    raw.execute(f"SET threads = {args.threads}")
    out = {}
    if args.side == "flatten":
        from morvik_duckdb import Model
        from morvik_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view

        model = Model("bench", connection=raw, require_extension=False)
        customer = _declare(model)
        options = {"max_depth": 2} if args.case == "depth2" else {"cutoff_col": "as_of", "windows": WINDOWS}
        start = time.perf_counter()
        create_flatten_view(model, customer, "flat", **options)
        out["build_s"] = time.perf_counter() - start
        sql = "SELECT * FROM flat"
        con = raw
    else:
        sql = HAND_DEPTH2 if args.case == "depth2" else _hand_cutoff()
        con = raw
    out["rows"] = _read(con, sql)
    out["read_s"] = median_time(lambda: _read(con, sql), args.repeat)
    out["peak_mb"] = _peak_rss_mb()
    print(json.dumps(out))


def run_side(path, case, side, args):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "src"))
    proc = subprocess.run(
        [sys.executable, __file__, "--child", "--db", path, "--case", case, "--side", side,
         "--threads", str(args.threads), "--repeat", str(args.repeat)],
        capture_output=True, text=True, env=env, check=False,
    )
    if proc.returncode != 0:
        raise SystemExit(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--db", help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--side", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "flatten.duckdb")
        start = time.perf_counter()
        roots = generate(path, args.scale, args.threads)
        print(f"data: {roots:,} customers, {roots * 10:,} orders, {roots * 50:,} items "
              f"({time.perf_counter() - start:.1f} s), threads {args.threads}")
        print(f"{'case':8} {'build s':>8} {'read s':>8} {'hand s':>8} {'ratio':>6} {'peak MB':>8} {'hand MB':>8}")
        for case in ("depth2", "cutoff"):
            flat = run_side(path, case, "flatten", args)
            hand = run_side(path, case, "hand", args)
            assert flat["rows"] == hand["rows"] == roots, (flat, hand)
            print(f"{case:8} {flat['build_s']:8.3f} {flat['read_s']:8.3f} {hand['read_s']:8.3f} "
                  f"{flat['read_s'] / hand['read_s']:6.2f} {flat['peak_mb']:8.0f} {hand['peak_mb']:8.0f}")


if __name__ == "__main__":
    main()
