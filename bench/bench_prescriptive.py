"""Prescriptive solves stated on the model against the same model handed to HiGHS directly.

Two problems over generated data:
- a transportation LP: every source ships to every sink (one flow variable per route), supply
  limits per source, demands per sink, minimal cost;
- a facility-location MIP: a binary open decision per facility with a fixed cost, an assignment
  share per (facility, customer) link bounded by its facility's open decision, every customer
  served in full, minimal fixed plus service cost.

The model side times `Problem.solve` from the call to the written-back values (the problem's wire
text, grounding over the tables, the HiGHS solve inside the engine, the write-back) and reads the
HiGHS run time the engine reports. The direct side builds the same matrix with numpy/scipy and
hands it to HiGHS through highspy (the `bench` extra; one thread, as in the engine). The table
shows both totals and the share the model adds to HiGHS's own time.

"DuckDB writes" is the time DuckDB alone takes for the statements every solve must run to leave
its solution in the database (per variable: the solution table, the variable's table, the UPDATE
of the property column), run again on plain tables holding the same rows: a floor under what the
model can add, whatever the engine does.

Goal: grounding and write-back add at most 20% to HiGHS's own time.

Run: PYTHONPATH=src python bench/bench_prescriptive.py [--sources 100 --sinks 200] [--facilities 40 --customers 250]
"""

import argparse
import time

import highspy
import numpy as np
from scipy import sparse

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem


def transport_data(sources, sinks, seed=7):
    rng = np.random.default_rng(seed)
    demand = rng.uniform(10, 50, sinks)
    supply = rng.uniform(1.0, 1.5, sources) * demand.sum() / sources
    cost = rng.uniform(1, 20, (sources, sinks))
    return supply, demand, cost


def _load(m, tables):
    """Each table's columns from arrays, through a registered frame."""
    import pandas as pd

    raw = m.con._con if hasattr(m.con, "_con") else m.con
    for table, columns in tables.items():
        raw.register("bench_frame", pd.DataFrame(columns))
        names = ", ".join(columns)
        m.con.execute(f"INSERT INTO {table} ({names}) SELECT {names} FROM bench_frame").fetchall()
        raw.unregister("bench_frame")


def transport_model(supply, demand, cost):
    m = Model()
    Source = m.Concept("Source", identify_by={"name": Integer})
    Source.supply = m.Property(f"{Source} has {Float:supply}")
    Sink = m.Concept("Sink", identify_by={"name": Integer})
    Sink.demand = m.Property(f"{Sink} has {Float:demand}")
    Route = m.Concept("Route", identify_by={"id": Integer})
    Route.src = m.Property(f"{Route} has {Source}")
    Route.dst = m.Property(f"{Route} has {Sink}")
    Route.cost = m.Property(f"{Route} has {Float:cost}")
    Route.flow = m.Property(f"{Route} has {Float:flow}")
    s, d = np.meshgrid(np.arange(len(supply)), np.arange(len(demand)), indexing="ij")
    _load(m, {
        "source": {"name": np.arange(len(supply)), "supply": supply},
        "sink": {"name": np.arange(len(demand)), "demand": demand},
        "route": {"id": np.arange(s.size), "src_id": s.ravel().astype(str), "dst_id": d.ravel().astype(str),
                  "cost": cost.ravel()},
    })
    problem = Problem(m)
    problem.solve_for(Route.flow, lower=0)
    problem.satisfy(sum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply)
    problem.satisfy(sum(Route.flow).per(Sink).where(Route.dst == Sink) >= Sink.demand)
    problem.minimize(sum(Route.cost * Route.flow))
    return m, problem, [("route", "id", "flow")]


def highs_direct(cost, a, lo, hi, col_lo, col_hi, integrality=None):
    """Solve min cost·x with lo <= a·x <= hi and col_lo <= x <= col_hi, handed to highspy as arrays."""
    a = a.tocsr()
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = a.shape[1], a.shape[0]
    lp.col_cost_ = cost
    lp.col_lower_ = np.broadcast_to(col_lo, (a.shape[1],)).astype(float)
    lp.col_upper_ = np.broadcast_to(col_hi, (a.shape[1],)).astype(float)
    lp.row_lower_ = np.where(np.isinf(lo), -highspy.kHighsInf, lo)
    lp.row_upper_ = np.where(np.isinf(hi), highspy.kHighsInf, hi)
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    lp.a_matrix_.num_col_, lp.a_matrix_.num_row_ = a.shape[1], a.shape[0]
    lp.a_matrix_.start_ = a.indptr
    lp.a_matrix_.index_ = a.indices
    lp.a_matrix_.value_ = a.data
    if integrality is not None:
        lp.integrality_ = [highspy.HighsVarType.kInteger if flag else highspy.HighsVarType.kContinuous
                           for flag in integrality]
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)
    h.passModel(lp)
    h.run()
    return h.getInfo().objective_function_value


def transport_direct(supply, demand, cost):
    start = time.perf_counter()
    n_s, n_d = cost.shape
    n = n_s * n_d
    idx = np.arange(n)
    rows_s = sparse.csr_matrix((np.ones(n), (idx // n_d, idx)), shape=(n_s, n))
    rows_d = sparse.csr_matrix((np.ones(n), (idx % n_d, idx)), shape=(n_d, n))
    a = sparse.vstack([rows_s, rows_d]).tocsr()
    lo = np.concatenate([np.full(n_s, -np.inf), demand])
    hi = np.concatenate([supply, np.full(n_d, np.inf)])
    objective = highs_direct(cost.ravel(), a, lo, hi, 0.0, np.inf)
    return time.perf_counter() - start, objective


def facility_data(facilities, customers, seed=11):
    rng = np.random.default_rng(seed)
    fixed = rng.uniform(50, 150, facilities)
    service = rng.uniform(1, 30, (facilities, customers))
    return fixed, service


def facility_model(fixed, service):
    m = Model()
    Facility = m.Concept("Facility", identify_by={"name": Integer})
    Facility.fixed = m.Property(f"{Facility} has {Float:fixed}")
    Facility.open = m.Property(f"{Facility} has {Integer:open}")
    Customer = m.Concept("Customer", identify_by={"name": Integer})
    Link = m.Concept("Link", identify_by={"id": Integer})
    Link.fac = m.Property(f"{Link} has {Facility}")
    Link.cust = m.Property(f"{Link} has {Customer}")
    Link.cost = m.Property(f"{Link} has {Float:cost}")
    Link.share = m.Property(f"{Link} has {Float:share}")
    f, c = np.meshgrid(np.arange(len(fixed)), np.arange(service.shape[1]), indexing="ij")
    _load(m, {
        "facility": {"name": np.arange(len(fixed)), "fixed": fixed},
        "customer": {"name": np.arange(service.shape[1])},
        "link": {"id": np.arange(f.size), "fac_id": f.ravel().astype(str), "cust_id": c.ravel().astype(str),
                 "cost": service.ravel()},
    })
    problem = Problem(m)
    problem.solve_for(Facility.open, type="bin")
    problem.solve_for(Link.share, lower=0, upper=1)
    problem.satisfy(sum(Link.share).per(Customer).where(Link.cust == Customer) == 1)
    problem.satisfy(Link.share <= Link.fac.open)
    problem.minimize(sum(Facility.fixed * Facility.open) + sum(Link.cost * Link.share))
    return m, problem, [("facility", "name", "open"), ("link", "id", "share")]


def facility_direct(fixed, service):
    start = time.perf_counter()
    n_f, n_c = service.shape
    n_l = n_f * n_c
    n = n_f + n_l
    idx = np.arange(n_l)
    serve = sparse.csr_matrix((np.ones(n_l), (idx % n_c, n_f + idx)), shape=(n_c, n))
    link = sparse.csr_matrix(
        (np.concatenate([np.ones(n_l), -np.ones(n_l)]),
         (np.concatenate([idx, idx]), np.concatenate([n_f + idx, idx // n_c]))),
        shape=(n_l, n),
    )
    a = sparse.vstack([serve, link]).tocsr()
    lo = np.concatenate([np.ones(n_c), np.full(n_l, -np.inf)])
    hi = np.concatenate([np.ones(n_c), np.zeros(n_l)])
    integrality = np.concatenate([np.ones(n_f), np.zeros(n_l)])
    objective = highs_direct(np.concatenate([fixed, service.ravel()]), a, lo, hi, 0.0, 1.0, integrality)
    return time.perf_counter() - start, objective


def duckdb_writes(m, problem, targets):
    """DuckDB's own time for the solve's write-back statements, over copies of the solved rows."""
    raw = m.con._con if hasattr(m.con, "_con") else m.con
    elapsed = 0.0
    for variable, (table, key, column) in zip(problem.variables, targets):
        raw.execute("CREATE TEMP TABLE bench_rows AS SELECT s.*, v.reduced_cost, v.basis_status, v.termination_status "
                    f"FROM {variable.temp_table_name} s LEFT JOIN {variable.table_name} v "
                    "ON v.id = s.key_id AND s.sol_index = 0")
        start = time.perf_counter()
        raw.execute("CREATE TEMP TABLE bench_sol AS SELECT sol_index, key_id, val FROM bench_rows")
        raw.execute("CREATE TEMP TABLE bench_ids AS SELECT key_id AS id, reduced_cost, basis_status, termination_status "
                    "FROM bench_rows WHERE sol_index = 0")
        raw.execute(f"UPDATE {table} tbl SET {column} = sol.val FROM bench_sol sol "
                    f"WHERE tbl.{key} = sol.key_id AND sol.sol_index = 0")
        elapsed += time.perf_counter() - start
        raw.execute("DROP TABLE bench_rows; DROP TABLE bench_sol; DROP TABLE bench_ids")
    return elapsed


def run_model(build, *data):
    m, problem, targets = build(*data)
    start = time.perf_counter()
    problem.solve()
    total = time.perf_counter() - start
    info = problem.solve_info()
    writes = duckdb_writes(m, problem, targets)
    m.close()
    return total, info.solve_time_sec, info.objective_value, info.termination_status, writes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", type=int, default=100)
    parser.add_argument("--sinks", type=int, default=200)
    parser.add_argument("--facilities", type=int, default=40)
    parser.add_argument("--customers", type=int, default=250)
    args = parser.parse_args()
    cases = [
        (f"transportation LP {args.sources}x{args.sinks}", args.sources * args.sinks,
         transport_model, transport_direct, transport_data(args.sources, args.sinks)),
        (f"facility MIP {args.facilities}x{args.customers}", args.facilities * (args.customers + 1),
         facility_model, facility_direct, facility_data(args.facilities, args.customers)),
    ]
    # Warm-up: the first solve of a process imports the write-back's modules.
    run_model(transport_model, *transport_data(3, 3))
    print(f"{'problem':34} {'vars':>7} {'model s':>9} {'HiGHS in engine s':>18} {'added':>7} "
          f"{'DuckDB writes s':>16} {'direct s':>9} {'model/direct':>13}  objective (model / direct)")
    for name, size, build, direct, data in cases:
        total, highs, objective, status, writes = run_model(build, *data)
        direct_total, direct_objective = direct(*data)
        added = (total - highs) / highs if highs > 0 else float("nan")
        print(f"{name:34} {size:7d} {total:9.3f} {highs:18.3f} {added:7.1%} {writes:16.3f} {direct_total:9.3f} "
              f"{total / direct_total:13.2f}  {objective:.4f} / {direct_objective:.4f} ({status})")


if __name__ == "__main__":
    main()
