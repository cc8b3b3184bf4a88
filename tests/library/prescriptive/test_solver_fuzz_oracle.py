"""Randomized differential test of the prescriptive solver: random small LPs and MIPs stated
through the model's problem API over a sparse matrix kept in tables, against the same problem
handed to HiGHS through scipy.

Each seed draws variables (continuous, integer or binary; bounds read from columns, a NULL bound no
bound, a lower bound above the upper one now and then; some rows left out by the family's filter),
rows of the matrix (<=, >= or = a right-hand side, each family stated with the row's sense as a
filter of the family) and their terms (coefficients zero or negative; a (row, variable) pair stated
twice adds up; a term of a variable that is no row of the table, or of one left out, counts
nothing; a row without terms is 0 compared with its right-hand side), an objective to minimise or
maximise with a constant, and tables with or without key constraints. The status must agree with
scipy's (infeasible and unbounded told apart by a second solve without objective), the optimum
too, and the values written back must keep every bound, integrality and row and give the optimum.
Then random writes through `model.con` and a new problem over the changed rows; problems solved
from several threads at once, each reading its own solution; and under a small `memory_limit`.

`SEEDS` run in the suite; `MORVIK_SOLVER_FUZZ_SEEDS` set to a count (`300`) or a range
(`100-400`) hunts with more.
"""

import random
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from fuzz_seeds import fuzz_seeds
from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem

optimize = pytest.importorskip("scipy.optimize")

SEEDS = list(range(16))
COEFFICIENTS = [-3.0, -1.0, 0.0, 0.5, 1.0, 1.0, 2.0, 4.0]
TOLERANCE = 1e-6


class Matrix:
    """The model, its concepts and the stored rows of one seed."""

    def __init__(self, seed):
        rng = self.rng = random.Random(seed)
        self.keyless = rng.random() < 0.5
        m = self.model = Model()
        if self.keyless:
            m.con.execute("CREATE TABLE var (id BIGINT, lo DOUBLE, hi DOUBLE, c DOUBLE, act BIGINT, x DOUBLE, n BIGINT)")
            m.con.execute("CREATE TABLE row (id BIGINT, b DOUBLE, sense VARCHAR, up BIGINT, down BIGINT)")
            m.con.execute("CREATE TABLE term (id BIGINT, row_id BIGINT, var_id BIGINT, a DOUBLE)")
        var = self.var = m.Concept("Var", identify_by={"id": Integer})
        for name, kind in (("lo", Float), ("hi", Float), ("c", Float), ("act", Integer), ("x", Float), ("n", Integer)):
            setattr(var, name, m.Property(f"{var} has {kind:{name}}"))
        row = self.row = m.Concept("Row", identify_by={"id": Integer})
        row.b = m.Property(f"{row} has {Float:b}")
        row.sense = m.Property(f"{row} has {String:sense}")
        row.up = m.Property(f"{row} has {Integer:up}")
        row.down = m.Property(f"{row} has {Integer:down}")
        term = self.term = m.Concept("Term", identify_by={"id": Integer})
        term.row = m.Property(f"{term} has {row:row}")
        term.var = m.Property(f"{term} has {var:var}")
        term.a = m.Property(f"{term} has {Float:a}")
        self.next_term = 0
        for i in range(rng.randint(1, 10)):
            self.add_var(i)
        for j in range(rng.randint(0, 7)):
            self.add_row(100 + j)

    def add_var(self, i):
        rng = self.rng
        lo = rng.choice([None, -2.0, 0.0, 0.0, 1.0])
        hi = rng.choice([None, 0.0, 2.0, 3.0, 5.0, 8.0])
        if lo is not None and hi is not None and lo > hi and rng.random() < 0.7:
            lo, hi = hi, lo
        self.model.con.execute("INSERT INTO var (id, lo, hi, c, act) VALUES (?, ?, ?, ?, ?)",
                               [i, lo, hi, rng.choice([-2.0, -1.0, 0.0, 1.0, 3.0]), int(rng.random() < 0.85)])

    def add_row(self, j):
        rng, con = self.rng, self.model.con
        sense = rng.choice(["le", "le", "ge", "eq"])
        con.execute("INSERT INTO row VALUES (?, ?, ?, ?, ?)", [j, rng.choice([-2.0, 0.0, 1.0, 3.5, 6.0, 10.0]), sense,
                                                              int(sense != "ge"), int(sense != "le")])
        ids = [r[0] for r in con.execute("SELECT id FROM var").fetchall()]
        for _ in range(rng.randint(0, 4)):
            self.add_term(j, rng.choice(ids + [999]) if rng.random() < 0.1 else rng.choice(ids))

    def add_term(self, j, v):
        self.model.con.execute("INSERT INTO term VALUES (?, ?, ?, ?)", [self.next_term, j, v, self.rng.choice(COEFFICIENTS)])
        self.next_term += 1

    def write(self):
        rng, con = self.rng, self.model.con
        roll = rng.random()
        terms = [r[0] for r in con.execute("SELECT id FROM term").fetchall()]
        rows = [r[0] for r in con.execute("SELECT id FROM row").fetchall()]
        if roll < 0.2 and terms:
            con.execute("UPDATE term SET a = ? WHERE id = ?", [rng.choice(COEFFICIENTS), rng.choice(terms)])
        elif roll < 0.35 and terms:
            con.execute("DELETE FROM term WHERE id = ?", [rng.choice(terms)])
        elif roll < 0.5:
            self.add_row(200 + len(rows))
        elif roll < 0.65 and rows:
            con.execute("UPDATE row SET b = ? WHERE id = ?", [rng.choice([-1.0, 0.0, 2.0, 7.0]), rng.choice(rows)])
        elif roll < 0.8:
            con.execute("UPDATE var SET act = 1 - act WHERE id = (SELECT min(id) FROM var)")
        elif rows:
            ids = [r[0] for r in con.execute("SELECT id FROM var").fetchall()]
            self.add_term(rng.choice(rows), rng.choice(ids))
        else:
            self.add_var(50 + len(con.execute("SELECT id FROM var").fetchall()))

    def draw(self):
        rng = self.rng
        return {"kind": rng.choice(["cont", "cont", "int", "bin"]), "filtered": rng.random() < 0.5,
                "maximize": rng.random() < 0.5, "constant": rng.choice([0.0, 0.0, 2.5])}

    def stored(self):
        con = self.model.con
        variables = con.execute("SELECT DISTINCT id, lo, hi, c, act FROM var ORDER BY id").fetchall()
        rows = con.execute("SELECT DISTINCT id, b, sense FROM row ORDER BY id").fetchall()
        terms = con.execute("SELECT DISTINCT id, row_id, var_id, a FROM term").fetchall()
        return variables, rows, terms


# ---------------------------------------------------------------------------
# The problem through the model, and through scipy
# ---------------------------------------------------------------------------

def state(matrix, problem_args, model=None):
    """The problem of `problem_args` over the matrix's concepts; returns (problem, property)."""
    m = model or matrix.model
    var, row, term = matrix.var, matrix.row, matrix.term
    prop = var.x if problem_args["kind"] == "cont" else var.n
    problem = Problem(m)
    bounds = {} if problem_args["kind"] == "bin" else {"lower": var.lo, "upper": var.hi}
    where = [var.act == 1] if problem_args["filtered"] else None
    variable = problem.solve_for(prop, type=problem_args["kind"], where=where, **bounds)
    for side in ("up", "down"):
        # A family over the rows with that side, as the violation query of its condition (an
        # equality row has both sides: a membership test in a family's filter is refused).
        r, t = row.ref(), term.ref()
        total = sum(t.a * getattr(t.var, "x" if problem_args["kind"] == "cont" else "n")).per(r).where(t.row == r)
        condition = total <= r.b if side == "up" else total >= r.b
        problem.satisfy(m.where(getattr(r, side) == 1, ~condition))
    objective = sum(var.c * prop) + problem_args["constant"]
    (problem.maximize if problem_args["maximize"] else problem.minimize)(objective)
    return problem, variable


def scipy_answer(stored, problem_args):
    """(status, objective, columns) of the same problem; columns are the variables' ids."""
    variables, rows, terms = stored
    kind = problem_args["kind"]
    columns = [v for v in variables if not problem_args["filtered"] or v[4] == 1]
    index = {v[0]: i for i, v in enumerate(columns)}
    n = len(columns)
    if kind == "bin":
        lower, upper = [0.0] * n, [1.0] * n
    else:
        lower = [-np.inf if v[1] is None else v[1] for v in columns]
        upper = [np.inf if v[2] is None else v[2] for v in columns]
    coefficient = defaultdict(float)
    for _, r, v, a in terms:
        if v in index:
            coefficient[(r, index[v])] += a
    matrix, low, high = [], [], []
    for r, b, sense in rows:
        line = [0.0] * n
        for (rid, col), a in coefficient.items():
            if rid == r:
                line[col] += a
        matrix.append(line)
        low.append(b if sense in ("ge", "eq") else -np.inf)
        high.append(b if sense in ("le", "eq") else np.inf)
    cost = np.array([v[3] for v in columns], dtype=float)
    sign = -1.0 if problem_args["maximize"] else 1.0

    def solve(objective):
        if n == 0:
            feasible = all(lo <= 0 <= hi for lo, hi in zip(low, high))
            return (0 if feasible else 2), 0.0
        result = optimize.milp(
            objective,
            constraints=[optimize.LinearConstraint(np.array(matrix), low, high)] if matrix else [],
            bounds=optimize.Bounds(lower, upper),
            integrality=[0 if kind == "cont" else 1] * n,
        )
        return result.status, result.fun

    if any(lo > hi for lo, hi in zip(lower, upper)):
        return "INFEASIBLE", None, columns
    status, value = solve(sign * cost)
    if status not in (0, 2, 3):
        # "infeasible or unbounded": the problem without its objective tells which
        status = 3 if solve(np.zeros(n))[0] == 0 else 2
    if status == 2:
        return "INFEASIBLE", None, columns
    if status == 3:
        return "UNBOUNDED", None, columns
    return "OPTIMAL", sign * value + problem_args["constant"], columns


def check_solution(stored, problem_args, values, best, context):
    """The values solved keep every bound, integrality and row, and give the optimum."""
    variables, rows, terms = stored
    kind = problem_args["kind"]
    x = {v[0]: values[str(v[0])] for v in variables if str(v[0]) in values}
    for vid, lo, hi, _, act in variables:
        if problem_args["filtered"] and act != 1:
            assert str(vid) not in values, context
            continue
        value = x[vid]
        if kind == "bin":
            assert value in (0, 1), context
        else:
            assert lo is None or value >= lo - TOLERANCE, context
            assert hi is None or value <= hi + TOLERANCE, context
            assert kind == "cont" or abs(value - round(value)) < TOLERANCE, context
    for r, b, sense in rows:
        total = np.sum([a * x[v] for _, rid, v, a in terms if rid == r and v in x])
        if sense in ("le", "eq"):
            assert total <= b + 1e-5, (context, r, total, b)
        if sense in ("ge", "eq"):
            assert total >= b - 1e-5, (context, r, total, b)
    objective = np.sum([c * x[vid] for vid, _, _, c, _ in variables if vid in x]) + problem_args["constant"]
    assert objective == pytest.approx(best, abs=1e-5), context


def solve_and_check(matrix, problem_args, stored, model=None):
    if not [v for v in stored[0] if not problem_args["filtered"] or v[4] == 1]:
        with pytest.raises(ValueError, match="0 variable instances"):
            state(matrix, problem_args, model)[0].solve()
        return None
    problem, variable = state(matrix, problem_args, model)
    problem.solve()
    info = problem.solve_info()
    status, best, _ = scipy_answer(stored, problem_args)
    context = (problem_args, stored)
    if status == "UNBOUNDED":
        assert info.termination_status in ("UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED"), (info.termination_status, context)
        return None
    if status == "INFEASIBLE":
        assert info.termination_status in ("INFEASIBLE", "INFEASIBLE_OR_UNBOUNDED"), (info.termination_status, context)
        return None
    assert info.termination_status == "OPTIMAL", (info.termination_status, context)
    assert info.objective_value == pytest.approx(best, abs=1e-6), context
    values = {str(k): v for k, v in variable.solved_values.items()}
    check_solution(stored, problem_args, values, best, context)
    return values


def written_back(matrix, problem_args):
    """The property column of the rows that had a variable (the others keep what an earlier solve
    wrote there, as the write-back is documented to)."""
    column = "x" if problem_args["kind"] == "cont" else "n"
    rows = matrix.model.con.execute(f"SELECT DISTINCT id, {column}, act FROM var").fetchall()
    return {str(i): v for i, v, act in rows if not problem_args["filtered"] or act == 1}


@pytest.mark.parametrize("seed", fuzz_seeds("MORVIK_SOLVER_FUZZ_SEEDS", SEEDS))
def test_random_problems_against_scipy(seed):
    matrix = Matrix(seed)
    try:
        for step in range(3):
            problem_args = matrix.draw()
            stored = matrix.stored()
            values = solve_and_check(matrix, problem_args, stored)
            if values is not None:
                status, best, _ = scipy_answer(stored, problem_args)
                check_solution(stored, problem_args, written_back(matrix, problem_args), best, problem_args)
            matrix.write()
        # Problems solved from several threads at once, each reading its own solution.
        drawn = [matrix.draw() for _ in range(3)]
        stored = matrix.stored()
        with ThreadPoolExecutor(3) as pool:
            for run in [pool.submit(solve_and_check, matrix, args, stored) for args in drawn]:
                run.result()
        matrix.model.con.execute("SET memory_limit = '32MB'")
        solve_and_check(matrix, drawn[0], stored)
    finally:
        matrix.model.close()


def test_problems_stated_and_solved_from_several_threads_at_once():
    """Shrunk from the threaded runs above: stating a problem (the variables' numbering reads the
    table names, the families declare and register their concepts) and reading a solution's values
    executed on the model's connection and fetched after its statement lock was let go, so beside
    another thread's statements they failed with DuckDB's "connection is busy" (or read the other
    statement's rows), and two problems stated at once could draw one variable number. Each problem
    here has its own optimum, which its own solution must give."""
    m = Model()
    try:
        item = m.Concept("Item", identify_by={"id": Integer})
        item.cost = m.Property(f"{item} has {Float:cost}")
        item.qty = m.Property(f"{item} has {Float:qty}")
        m.con.execute("INSERT INTO item (id, cost) VALUES (1, 2.0), (2, -1.0), (3, 0.5)")

        def stated_and_solved(cap):
            problem = Problem(m)
            variable = problem.solve_for(item.qty, lower=0, upper=cap)
            problem.satisfy(sum(item.qty) <= 6)
            problem.minimize(sum(item.cost * item.qty))
            problem.solve()
            return problem.solve_info().objective_value, dict(variable.solved_values), variable.name

        caps = [1 + n % 5 for n in range(24)]
        with ThreadPoolExecutor(4) as pool:
            answers = list(pool.map(stated_and_solved, caps))
        for cap, (objective, values, _) in zip(caps, answers):
            assert objective == pytest.approx(-cap)
            assert values == {"1": 0.0, "2": float(cap), "3": 0.0}
        assert len({name for _, _, name in answers}) == len(caps)
    finally:
        m.close()
