"""Random set operations (union, concat, intersect, except_) of two or three random queries over
the people of random_people.py against SQL's UNION, UNION ALL, INTERSECT and EXCEPT of the same
members: values that repeat, NULLs in every column (a NULL meets a NULL in a set operation), people
without an employer, tables with and without key constraints. Rows through `to_df()` and through
the text of `to_sql()` are compared as multisets.

More seeds: MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

from morvik_duckdb import concat, except_, intersect, union
from morvik_duckdb.std import aggregates as agg
from people_model import people_model
from random_people import assert_rows_of_hand_sql, atom, make_data

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))
OPERATIONS = [(union, "UNION"), (concat, "UNION ALL"), (intersect, "INTERSECT"), (except_, "EXCEPT")]
# Projections of one or two columns, each as the language and as SQL over p.
COLUMNS = [[("p.name", "p.name")], [("p.age", "p.age")], [("p.name", "p.name"), ("p.age", "p.age")],
           [("p.salary", "p.salary")]]


def member(rng, m, person, knows, columns):
    p = person.ref()
    cond, cond_sql = atom(rng, False)
    env = {"p": p, "agg": agg, "knows": knows, "f": person.ref()}
    q = m.where(eval(cond, {}, env)).select(*[eval(c, {}, env).alias(f"c{i}") for i, (c, _) in enumerate(columns)])
    frm = "person p" + (" JOIN company NAV ON NAV.cid = p.employer_id" if "NAV." in cond_sql else "")
    return q, f"SELECT {', '.join(s for _, s in columns)} FROM {frm} WHERE {cond_sql}"


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_set_operations_give_the_rows_of_sql(seed, keyless):
    rng = random.Random(seed + (4000 if keyless else 8000))
    comps, people, pairs = make_data(rng, n_people=25)
    m, person, company, knows = people_model(comps, people, pairs, keyless)
    try:
        for _ in range(3):
            columns = rng.choice(COLUMNS)
            op, op_sql = rng.choice(OPERATIONS)
            members = [member(rng, m, person, knows, columns) for _ in range(rng.randint(2, 3))]
            q = op(*[q for q, _ in members])
            sql = f" {op_sql} ".join(f"({s})" for _, s in members)
            assert_rows_of_hand_sql(m, q, sql, op_sql)
    finally:
        m.close()
