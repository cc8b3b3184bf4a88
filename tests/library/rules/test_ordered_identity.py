"""The identity check of a keyless table whose rows come in identity order proves it unique by one
ordered pass, and groups it as before otherwise: a duplicate is refused exactly when hand SQL's
grouping finds one, however the rows were written (appended, updated in place, deleted, NULLs)."""

import random

import duckdb
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.rules import ordered_identity
from morvik_duckdb.reasoners.rules.model_requirements import _identity_probes
from engine_release import release_and_close

DUPLICATES_SQL = "SELECT k1, k2 FROM line GROUP BY k1, k2 HAVING count(*) > 1"

# Statements run on the table of distinct rows (k1 in 1..30, k2 in 1..3, inserted in that order),
# and whether a pass still proves the identity unique afterwards: its rows in strictly increasing
# identity order, or k1 non-decreasing in runs of at most `RUN_ROWS` rows with no identity twice
# among them.
CASES = {
    "as loaded": ([], True),
    "a row appended after the last": (["INSERT INTO line VALUES (31, 1, 'y')"], True),
    "the last row appended again": (["INSERT INTO line VALUES (30, 3, 'y')"], False),
    "an early row appended again": (["INSERT INTO line VALUES (2, 2, 'y')"], False),
    "a distinct row appended out of order": (["INSERT INTO line VALUES (0, 9, 'y')"], False),
    "a second key updated onto its neighbour": (["UPDATE line SET k2 = 2 WHERE k1 = 5 AND k2 = 3"], False),
    "a first key updated onto another row": (["UPDATE line SET k1 = 9 WHERE k1 = 20 AND k2 = 1"], False),
    "an update that keeps the order": (["UPDATE line SET k2 = k2 + 10 WHERE k1 = 30"], True),
    "a row deleted": (["DELETE FROM line WHERE k1 = 4 AND k2 = 2"], True),
    "deleted, then appended again": (
        ["DELETE FROM line WHERE k1 = 4 AND k2 = 2", "INSERT INTO line VALUES (4, 2, 'y')"], False),
    # The rows of the first row ids gone: the first look at them reads few rows or none.
    "the first rows deleted": (["DELETE FROM line WHERE k1 <= 3"], True),
    "the first rows deleted, then a later row appended again": (
        ["DELETE FROM line WHERE k1 <= 3", "INSERT INTO line VALUES (10, 2, 'y')"], False),
    # Beside an equal first key a NULL leaves the order unknown; the runs of k1 prove it unique.
    "a NULL second key once": (["UPDATE line SET k2 = NULL WHERE k1 = 8 AND k2 = 1"], True),
    "a NULL second key twice in a row": (["INSERT INTO line VALUES (31, NULL, 'y'), (31, NULL, 'z')"], False),
    "NULL keys twice": (["INSERT INTO line VALUES (NULL, NULL, 'y'), (NULL, NULL, 'z')"], False),
    "NULL second keys of other first keys": (["INSERT INTO line VALUES (31, NULL, 'y'), (32, NULL, 'z')"], True),
}


@pytest.fixture
def line(monkeypatch):
    # Every table is large enough for the ordered pass.
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE line (k1 BIGINT, k2 INTEGER, note VARCHAR)")
    con.execute("INSERT INTO line SELECT k1, k2, 'x' FROM range(1, 31) a(k1), range(1, 4) b(k2) ORDER BY k1, k2")
    model = Model("ordered", connection=con)
    model.Concept("Line", table_name="line", identify_by={"k1": Integer, "k2": Integer})
    yield model, con
    model.close()
    release_and_close(con)


# The first rows read to choose the pass: all 90 rows, or only 8, so that a row out of order
# further on is met by the parallel pass rather than by the first look; or (a table below
# `GUIDED_ROWS`) no first look, the parallel pass running at once.
GUIDES = {"first 8 rows": (8, 0), "first rows": (ordered_identity.FIRST_ROWS, 0),
          "no first look": (ordered_identity.FIRST_ROWS, ordered_identity.GUIDED_ROWS)}


@pytest.mark.parametrize("guide", sorted(GUIDES))
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_duplicate_is_refused_exactly_when_grouping_finds_one(line, case, guide, monkeypatch):
    model, con = line
    first_rows, guided_rows = GUIDES[guide]
    monkeypatch.setattr(ordered_identity, "FIRST_ROWS", first_rows)
    monkeypatch.setattr(ordered_identity, "GUIDED_ROWS", guided_rows)
    statements, ordered = CASES[case]
    for sql in statements:
        con.execute(sql)
    # The ordered pass proves the identity unique, or leaves its grouping to the check.
    assert (_identity_probes(model, ordered_first=True) == []) is ordered
    if con.execute(DUPLICATES_SQL).fetchall():
        with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
            model.check_requirements()
    else:
        model.check_requirements()


def test_descending_and_composite_string_identities(line):
    model, con = line
    con.execute("CREATE TABLE tag AS SELECT 'g' || (1000 - i)::VARCHAR AS a, 'x' AS b, i AS c FROM range(50) r(i)")
    model.Concept("Tag", table_name="tag", identify_by={"a": String, "b": String, "c": Integer})
    # Descending order proves nothing: it is grouped, and it is unique.
    probes = [message for _sql, message in _identity_probes(model, ordered_first=True)]
    assert probes == ["Identity uniqueness violation for concept 'Tag'"]
    model.check_requirements()
    con.execute("CREATE OR REPLACE TABLE tag AS SELECT * FROM tag ORDER BY a, b, c")
    assert _identity_probes(model, ordered_first=True) == []
    con.execute("INSERT INTO tag VALUES ('g999', 'x', 1)")
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Tag'$"):
        model.check_requirements()


# A table below `ORDERED_ROWS` beside `line`, which is above it: its rows, and whether the ordered
# pass's first statement proves it (text proven by its bytes alone is grouped: reading the
# collations would cost a statement its grouping does not).
SMALL_BESIDE = {
    "integers in order": ("INTEGER", [1, 2, 3], True),
    "integers out of order": ("INTEGER", [2, 1, 3], False),
    "an integer twice": ("INTEGER", [1, 2, 2], False),
    "a NULL twice": ("INTEGER", [1, None, None], False),
    "text in order": ("VARCHAR", ["a", "b", "c"], False),
}


@pytest.mark.parametrize("case", sorted(SMALL_BESIDE))
def test_a_small_table_rides_in_the_ordered_pass_of_a_large_one(line, monkeypatch, case):
    model, con = line
    column_type, values, proven = SMALL_BESIDE[case]
    con.execute(f"CREATE TABLE dot (d {column_type})")
    con.executemany("INSERT INTO dot VALUES (?)", [[v] for v in values])
    model.Concept("Dot", table_name="dot", identify_by={"d": String if column_type == "VARCHAR" else Integer})
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 10)
    collations = []
    collated = ordered_identity._collated
    monkeypatch.setattr(ordered_identity, "_collated", lambda *a: collations.append(1) or collated(*a))
    messages = [message for _sql, message in _identity_probes(model, ordered_first=True)]
    assert messages == ([] if proven else ["Identity uniqueness violation for concept 'Dot'"])
    assert collations == []
    if con.execute("SELECT d FROM dot GROUP BY d HAVING count(*) > 1").fetchall():
        with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Dot'$"):
            model.check_requirements()
    else:
        model.check_requirements()
    # Alone, the small table is grouped without the ordered pass.
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 1000)
    assert [m for _sql, m in _identity_probes(model, ordered_first=True)] == [
        "Identity uniqueness violation for concept 'Line'", "Identity uniqueness violation for concept 'Dot'"]


def test_a_small_table_is_grouped_without_the_ordered_pass(line, monkeypatch):
    model, _con = line
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 1000)
    ((probe, _),) = _identity_probes(model, ordered_first=True)
    assert "GROUP BY" in probe


# Float identities in increasing order but for the last row, and whether the grouping joins it with
# another (DuckDB's `=` and its grouping both take -0.0 for 0.0 and NaN for NaN).
FLOAT_ROWS = {
    "distinct": ([-1.5, -0.0, 2.0, float("inf"), float("nan")], False),
    "zero of the other sign": ([-1.5, -0.0, 0.0], True),
    "NaN twice": ([1.0, float("nan"), float("nan")], True),
}


@pytest.mark.parametrize("case", sorted(FLOAT_ROWS))
def test_float_identities_are_refused_as_the_grouping_refuses_them(line, case):
    model, con = line
    values, duplicated = FLOAT_ROWS[case]
    con.execute("CREATE TABLE reading (k DOUBLE)")
    con.executemany("INSERT INTO reading VALUES (?)", [[v] for v in values])
    model.Concept("Reading", table_name="reading", identify_by={"k": Float})
    assert bool(con.execute("SELECT k FROM reading GROUP BY k HAVING count(*) > 1").fetchall()) is duplicated
    if duplicated:
        with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Reading'$"):
            model.check_requirements()
    else:
        assert [m for _sql, m in _identity_probes(model, ordered_first=True)] == []
        model.check_requirements()


SUPPLY_DUPLICATES_SQL = "SELECT part, supplier FROM supply GROUP BY part, supplier HAVING count(*) > 1"

# Statements run on a table stored as TPC-H stores a part's suppliers (part in 1..30 in order, its
# three suppliers in a rotating order, never sorted), and whether the pass over the runs of `part`
# still proves the identity unique afterwards.
RUN_CASES = {
    "as loaded": ([], True),
    "a supplier of a run set to another of the same run": (
        ["UPDATE supply SET supplier = (part % 3) + 1 WHERE part = 7 AND supplier = ((part + 1) % 3) + 1"], False),
    "a part of four suppliers appended": (["INSERT INTO supply VALUES (31, 4, 'y'), (31, 2, 'y'), (31, 9, 'y'), (31, 1, 'y')"], True),
    # Longer than a run the pass compares: the bound on runs leaves it to the grouping.
    "a supplier again five rows on": (
        ["INSERT INTO supply VALUES (31, 1, 'y'), (31, 2, 'y'), (31, 3, 'y'), (31, 4, 'y'), (31, 1, 'z')"], False),
    "five distinct suppliers of a part appended": (
        ["INSERT INTO supply VALUES (31, 5, 'y'), (31, 2, 'y'), (31, 3, 'y'), (31, 4, 'y'), (31, 1, 'z')"], False),
    "a NULL supplier twice in a run": (["INSERT INTO supply VALUES (31, NULL, 'y'), (31, 4, 'y'), (31, NULL, 'z')"], False),
    "NULL suppliers of other parts": (["INSERT INTO supply VALUES (31, NULL, 'y'), (32, NULL, 'z')"], True),
    "a NULL part": (["INSERT INTO supply VALUES (NULL, 1, 'y')"], False),
    "a part appended out of order": (["INSERT INTO supply VALUES (3, 9, 'y')"], False),
    "an earlier part's supplier appended again": (["INSERT INTO supply VALUES (31, 1, 'y'), (2, 1, 'y')"], False),
}


# The first rows read to choose the pass, as above; the supplier column of a type the engine's
# runs pass compares, or not (a decimal: the streaming pass then decides).
@pytest.mark.parametrize("guide, supplier_type", [
    ("first 8 rows", "INTEGER"), ("first rows", "INTEGER"), ("first 8 rows", "DECIMAL(10, 0)"),
    ("no first look", "INTEGER"), ("no first look", "DECIMAL(10, 0)"),
])
@pytest.mark.parametrize("case", sorted(RUN_CASES))
def test_runs_of_the_first_key_are_proven_exactly_when_no_grouping_finds_a_duplicate(
    line, case, guide, supplier_type, monkeypatch
):
    model, con = line
    first_rows, guided_rows = GUIDES[guide]
    monkeypatch.setattr(ordered_identity, "FIRST_ROWS", first_rows)
    monkeypatch.setattr(ordered_identity, "GUIDED_ROWS", guided_rows)
    con.execute(f"CREATE TABLE supply (part BIGINT, supplier {supplier_type}, note VARCHAR)")
    con.execute(
        "INSERT INTO supply SELECT part, ((part + j) % 3) + 1, 'x' FROM range(1, 31) a(part), range(3) b(j) "
        "ORDER BY part, j"
    )
    model.Concept("Supply", table_name="supply", identify_by={"part": Integer, "supplier": Integer})
    statements, proven = RUN_CASES[case]
    for sql in statements:
        con.execute(sql)
    messages = [message for _sql, message in _identity_probes(model, ordered_first=True)]
    assert ("Identity uniqueness violation for concept 'Supply'" not in messages) is proven
    if con.execute(SUPPLY_DUPLICATES_SQL).fetchall():
        assert not proven
        with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Supply'$"):
            model.check_requirements()
    else:
        model.check_requirements()


# Text identities in byte order that a collation joins, and identities longer than the engine's
# pass takes: each is still refused exactly when the grouping finds a duplicate.
COLLATED = {
    "a column declared NOCASE": ("CREATE TABLE word (w VARCHAR COLLATE NOCASE)", [], True),
    "a default collation": ("CREATE TABLE word (w VARCHAR)", ["SET default_collation = 'nocase'"], True),
    "no collation": ("CREATE TABLE word (w VARCHAR)", [], False),
}


@pytest.mark.parametrize("case", sorted(COLLATED))
def test_text_a_collation_groups_is_not_proven_by_its_bytes(line, case):
    model, con = line
    create, settings, duplicated = COLLATED[case]
    con.execute(create)
    con.execute("INSERT INTO word VALUES ('A'), ('B'), ('a')")
    for sql in settings:
        con.execute(sql)
    model.Concept("Word", table_name="word", identify_by={"w": String})
    try:
        assert bool(con.execute("SELECT w FROM word GROUP BY w HAVING count(*) > 1").fetchall()) is duplicated
        if duplicated:
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Word'$"):
                model.check_requirements()
        else:
            assert [m for _sql, m in _identity_probes(model, ordered_first=True)] == []
    finally:
        con.execute("RESET default_collation")


def test_an_identity_longer_than_the_parallel_pass_takes(line):
    model, con = line
    columns = ["c" + str(i) for i in range(ordered_identity.ORDERED_COLUMNS + 1)]
    con.execute("CREATE TABLE wide AS SELECT " + ", ".join("i AS " + c for c in columns) + " FROM range(20) r(i)")
    model.Concept("Wide", table_name="wide", identify_by={c: Integer for c in columns})
    # Its first column grows by one a row: the runs pass proves it.
    assert _identity_probes(model, ordered_first=True) == []
    con.execute("INSERT INTO wide SELECT " + ", ".join("19" for _ in columns))
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Wide'$"):
        model.check_requirements()


@pytest.mark.parametrize("threads", [1, 4])
def test_random_writes_are_refused_exactly_when_grouping_finds_a_duplicate(line, threads):
    """A keyed-in-order table of 250,000 rows (three row groups, so parallel scans cut it), written
    at random, checked after each write against hand SQL's grouping."""
    model, con = line
    rng = random.Random(threads)
    con.execute(f"SET threads = {threads}")
    con.execute(
        "CREATE TABLE big AS SELECT i // 3 AS a, 't' || (i % 3)::VARCHAR AS b FROM range(250000) r(i)"
    )
    model.Concept("Big", table_name="big", identify_by={"a": Integer, "b": String})
    for _step in range(5):
        n = rng.randrange(250000 // 3)
        con.execute(rng.choice([
            f"INSERT INTO big VALUES ({n}, 't1')",
            "INSERT INTO big SELECT max(a) + 1, 't0' FROM big",
            f"UPDATE big SET b = NULL WHERE a = {n} AND b = 't2'",
            f"DELETE FROM big WHERE a = {n}",
        ]))
        if con.execute("SELECT a, b FROM big GROUP BY a, b HAVING count(*) > 1").fetchall():
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Big'$"):
                model.check_requirements()
            con.execute("CREATE OR REPLACE TABLE big AS SELECT DISTINCT * FROM big ORDER BY a, b NULLS FIRST")
        else:
            model.check_requirements()
