"""The order of a family's variables: the model's columns follow the keys, whatever order the rows
are stored in.

HiGHS's column order decides which of several equal optima it returns, so a problem with many
equal optima must give the same solution (values, reduced costs, basis statuses, duals) however
its rows are stored: in key order, reversed, shuffled, with rows repeated, with NULL keys, under one
or four threads and under a memory limit. The variable rows of the solve come in column order;
they must be the keys as DuckDB's ORDER BY over the distinct non-NULL keys gives them, and the
optimum must be the one highspy finds on the same matrix written here from the data (a repeated
row counts in every sum it is read by, the objective's too)."""

import random

import pytest

from morvik_duckdb import Float, Integer, Model, String, sum
from morvik_duckdb.reasoners.prescriptive import Problem
from morvik_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem

highspy = pytest.importorskip("highspy")

ROWS = 300
CAP = 70.0
GROUP_CAP = 9.0


def _keys(sql_type):
    """Distinct keys of the type, in key order."""
    if sql_type == "VARCHAR":
        return sorted({"k" + str(i * 7919 % 1000) for i in range(ROWS)})
    if sql_type in ("UTINYINT",):
        return list(range(0, 2 * 120, 2))
    if sql_type == "TINYINT":
        return list(range(-120, 120, 2))
    if sql_type == "UBIGINT":
        return [2 ** 63 + i for i in range(-ROWS // 2, ROWS // 2)]
    if sql_type == "BIGINT":
        return [i * 2 ** 40 for i in range(-ROWS // 2, ROWS // 2)]
    return [i * 3 - 400 for i in range(ROWS)]


def _data(keys):
    """(key, group, value, weight, upper or None) per key: few distinct values and weights, so
    that many vertices are optimal and the column order picks one."""
    return [(k, "g" + str(i % 7), float(i % 3 + 1), float(i % 2 + 1), None if i % 5 == 0 else float(i % 4 + 1))
            for i, k in enumerate(keys)]


def _stored(data, layout, rng):
    """The rows as stored: in key order, reversed, shuffled, with each fifth row repeated next to
    itself and far from itself, or with rows of a NULL key among them."""
    if layout == "in order":
        return list(data)
    if layout == "reversed":
        return data[::-1]
    if layout == "shuffled":
        return rng.sample(data, len(data))
    if layout == "repeated":
        twice = [r for i, r in enumerate(data) for _ in range(2 if i % 5 == 0 else 1)]
        return twice + data[::9]
    if layout == "null keys":
        rows = rng.sample(data, len(data))
        for at in (0, len(rows) // 2, len(rows)):
            rows.insert(at, (None, "g0", 50.0, 1.0, None))
        return rows
    raise AssertionError(layout)


def _solve(sql_type, stored, threads, memory_limit, settings=()):
    """The solve's rows (element, name, key, value, reduced cost, basis status) and the variable
    keys in DuckDB's order, on a model over a table holding `stored`; `settings`: statements run on
    the model's connection first."""
    m = Model()
    try:
        con = m.con
        for setting in settings:
            con.execute(setting)
        con.execute(f"SET threads = {threads}")
        if memory_limit:
            con.execute(f"SET memory_limit = '{memory_limit}'")
        con.execute(f"CREATE TABLE item (sku {sql_type}, grp VARCHAR, value DOUBLE, w DOUBLE, ub DOUBLE, qty DOUBLE)")
        con.executemany("INSERT INTO item (sku, grp, value, w, ub) VALUES (?, ?, ?, ?, ?)", [list(r) for r in stored])
        Item = m.Concept("Item", identify_by={"sku": String if sql_type == "VARCHAR" else Integer})
        Item.grp = m.Property(f"{Item} has {String:grp}")
        Item.value = m.Property(f"{Item} has {Float:value}")
        Item.w = m.Property(f"{Item} has {Float:w}")
        Item.ub = m.Property(f"{Item} has {Float:ub}")
        Item.qty = m.Property(f"{Item} has {Float:qty}")
        p = Problem(m)
        p.solve_for(Item.qty, lower=0, upper=Item.ub)
        p.satisfy(sum(Item.w * Item.qty) <= CAP, name="weight")
        p.satisfy(sum(Item.qty).per(Item.grp) <= GROUP_CAP, name="per_group", keyed_by={"grp": String})
        p.maximize(sum(Item.value * Item.qty))
        text = serialize_prescriptive_problem(p)
        rows = con.execute(
            "SELECT element_type, name, key, value, reduced_cost, basis_status, status "
            "FROM vesk_solve_prescriptive(?, false, 1)", [text]).fetchall()
        ordered = [r[0] for r in con.execute(
            "SELECT DISTINCT CAST(sku AS VARCHAR) AS k, sku FROM item WHERE sku IS NOT NULL ORDER BY sku").fetchall()]
        return rows, ordered
    finally:
        m.close()


def _highspy(stored, keys):
    """The optimum highspy finds on the matrix written from the stored rows, columns in the order
    of `keys` (the keys' texts); a key's bound from its first row."""
    column = {k: j for j, k in enumerate(keys)}
    first = {}
    for r in stored:
        if r[0] is not None:
            first.setdefault(str(r[0]), r)
    inf = highspy.kHighsInf
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    n = len(keys)
    for k in keys:
        h.addVar(0.0, inf if first[k][4] is None else first[k][4])
    cost = [0.0] * n
    weight = [0.0] * n
    groups = {}
    for k, g, value, w, _ub in stored:  # every row counts in every sum, the objective's too
        if k is None:
            continue
        cost[column[str(k)]] -= value
        weight[column[str(k)]] += w
        groups.setdefault(g, [0.0] * n)[column[str(k)]] += 1.0
    for j, c in enumerate(cost):
        h.changeColCost(j, c)
    for coefficients, hi in [(weight, CAP)] + [(groups[g], GROUP_CAP) for g in sorted(groups)]:
        index = [j for j, c in enumerate(coefficients) if c]
        h.addRow(-inf, hi, len(index), index, [coefficients[j] for j in index])
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return -h.getInfo().objective_function_value


LAYOUTS = ["in order", "reversed", "shuffled", "repeated", "null keys"]


@pytest.mark.parametrize("sql_type", ["INTEGER", "BIGINT", "TINYINT", "UTINYINT", "UBIGINT", "VARCHAR"])
def test_the_columns_follow_the_keys_however_the_rows_are_stored(sql_type):
    rng = random.Random(sql_type)
    keys = _keys(sql_type)
    data = _data(keys)
    baseline = None
    for layout in LAYOUTS:
        stored = _stored(data, layout, rng)
        settings = [(1, None), (4, None), (4, "64MB")] if layout in ("shuffled", "null keys") else [(4, None)]
        for threads, memory_limit in settings:
            label = (sql_type, layout, threads, memory_limit)
            rows, ordered = _solve(sql_type, stored, threads, memory_limit)
            variables = [r[2] for r in rows if r[0] == "variable"]
            # one column per distinct non-NULL key, in DuckDB's key order
            assert variables == ordered, label
            assert rows[0][0] == "status" and rows[0][6] == "OPTIMAL", label
            assert rows[0][3] == pytest.approx(_highspy(stored, ordered), abs=1e-9), label
            if layout == "repeated":
                continue  # a repeated row counts twice in the sums: another problem
            # the same vertex, duals and statuses whatever the rows' storage order
            if baseline is None:
                baseline = rows
            assert [r for r in rows if r[0] != "solve_time"] == [r for r in baseline if r[0] != "solve_time"], label


def test_repeated_rows_out_of_order_read_one_variable_each():
    """A key whose rows lie apart in the stored order is still one column, its bound taken from
    the row read first, and the rows the key's duplicates add to a sum count as before."""
    keys = _keys("INTEGER")
    data = _data(keys)
    rng = random.Random(5)
    stored = rng.sample(data + data[::4], len(data) + len(data[::4]))
    in_order = sorted(stored, key=lambda r: r[0])
    rows, ordered = _solve("INTEGER", stored, 4, None)
    sorted_rows, _ = _solve("INTEGER", in_order, 4, None)
    assert [r[2] for r in rows if r[0] == "variable"] == ordered == [str(k) for k in keys]
    assert [r for r in rows if r[0] != "solve_time"] == [r for r in sorted_rows if r[0] != "solve_time"]


@pytest.mark.parametrize("sql_type", ["INTEGER", "VARCHAR"])
def test_the_connection_s_default_order_leaves_the_columns_in_key_order(sql_type):
    """A connection that sorts descending, NULLs first, by default gets the solution of one that
    sorts as DuckDB does out of the box: the columns follow the keys ascending for text and
    integer keys alike."""
    rng = random.Random(11)
    keys = _keys(sql_type)
    stored = _stored(_data(keys), "null keys", rng)
    plain, ordered = _solve(sql_type, stored, 4, None)
    turned, _ = _solve(sql_type, stored, 4, None,
                       ("SET default_order = 'DESC'", "SET default_null_order = 'NULLS FIRST'"))
    assert [r[2] for r in plain if r[0] == "variable"] == ordered
    assert [r for r in turned if r[0] != "solve_time"] == [r for r in plain if r[0] != "solve_time"]
