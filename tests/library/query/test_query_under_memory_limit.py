"""A grouped query over a file database whose rows do not fit the memory limit: under a limit DuckDB
can work within by spilling to disk the answer is the one computed without a limit (both roads);
under a limit too small for it the query raises DuckDB's out-of-memory error, and once the limit is
raised again the same model answers exactly."""

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import people_model

PEOPLE = 300_000
SUMMARY = ("SELECT count(*), round(sum(s), 3), sum(n) FROM ({}) AS q(k, c, s, n)")
HAND = ("SELECT p.name, c.cname, sum(p.salary), count(DISTINCT p.pid) FROM person p "
        "JOIN company c ON c.cid = p.employer_id GROUP BY p.name, c.cname")


@pytest.fixture
def big(tmp_path):
    m, person, _, _ = people_model([], [], [], False, db_path=str(tmp_path / "big.duckdb"))
    try:
        companies = PEOPLE // 4
        m.con.execute(f"INSERT INTO company SELECT i, 'c' || (i % 100), NULL FROM range({companies}) AS r(i)")
        # Names repeat twice, a salary in seven is missing, a person in eleven works nowhere.
        m.con.execute(
            f"INSERT INTO person SELECT i, 'n' || (i % {PEOPLE // 2}), NULL, CASE WHEN i % 7 = 0 THEN NULL "
            f"ELSE (i % 1000) * 1.5 END, CASE WHEN i % 11 = 0 THEN NULL ELSE (i * 7919) % {companies} END "
            f"FROM range({PEOPLE}) AS r(i)")
        expected = m.con.execute(SUMMARY.format(HAND)).fetchall()
        m.con.execute("CHECKPOINT")
        m.con.execute(f"SET temp_directory = '{tmp_path / 'spill'}'")
        m.con.execute("SET threads = 2")
        p = person.ref()
        q = m.select(p.name.alias("k"), p.employer.cname.alias("c"), agg.sum(p.salary).alias("s"),
                     agg.count(p).alias("n"))
        yield m, q, expected
    finally:
        m.close()


def summary(m, q):
    m.con.register("frame", q.to_df())
    try:
        return m.con.execute(SUMMARY.format("SELECT * FROM frame")).fetchall()
    finally:
        m.con.unregister("frame")


def test_answer_under_a_tight_memory_limit_is_exact(big):
    m, q, expected = big
    m.con.execute("SET memory_limit = '24MB'")
    assert summary(m, q) == expected
    assert m.con.execute(SUMMARY.format(q.to_sql())).fetchall() == expected


def test_a_limit_too_small_raises_and_the_model_answers_once_it_is_raised(big):
    m, q, expected = big
    m.con.execute("SET memory_limit = '6MB'")
    with pytest.raises(Exception, match="Out of Memory"):
        q.to_df()
    m.con.execute("SET memory_limit = '1GB'")
    assert summary(m, q) == expected
