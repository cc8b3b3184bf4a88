"""The identity check of a keyless table whose rows come in identity order proves it unique by one
ordered pass, and groups it as before otherwise: a duplicate is refused exactly when hand SQL's
grouping finds one, however the rows were written (appended, updated in place, deleted, NULLs)."""

import random

import duckdb
import pytest

from morvik_duckdb import Float, Integer, Model, String
from morvik_duckdb.reasoners.rules import model_requirements, ordered_identity
from morvik_duckdb.reasoners.rules.model_requirements import _identity_probes
from engine_release import release_and_close

DUPLICATES_SQL = "SELECT k1, k2 FROM line GROUP BY k1, k2 HAVING count(*) > 1"

# Statements run on the table of distinct rows (k1 in 1..30, k2 in 1..3, inserted in that order),
# and whether a pass still proves the identity unique afterwards: its rows in strictly increasing
# identity order, or k1 non-decreasing with no identity twice among the rows of one k1.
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
    # Every table is large enough for the ordered pass, and no pass proved one before.
    monkeypatch.setattr(ordered_identity, "ORDERED_ROWS", 0)
    monkeypatch.setattr(ordered_identity, "_LAST_PASSES", {})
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
    # Descending order of the first column proves nothing, but the last one grows by one a row:
    # its blocks of one row each prove the identity unique.
    assert _identity_probes(model, ordered_first=True) == []
    model.check_requirements()
    con.execute("CREATE OR REPLACE TABLE tag AS SELECT * FROM tag ORDER BY a, b, c")
    assert _identity_probes(model, ordered_first=True) == []
    con.execute("INSERT INTO tag VALUES ('g999', 'x', 1)")
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Tag'$"):
        model.check_requirements()


def test_a_composite_identity_with_no_column_in_order_is_grouped(line):
    model, con = line
    # Each column falls somewhere (one of a single value would be one block, and prove it).
    con.execute(
        "CREATE TABLE tag AS SELECT 'g' || (1000 - i)::VARCHAR AS a, 'x' || (i % 2)::VARCHAR AS b, 100 - i AS c "
        "FROM range(50) r(i)"
    )
    model.Concept("Tag", table_name="tag", identify_by={"a": String, "b": String, "c": Integer})
    probes = [message for _sql, message in _identity_probes(model, ordered_first=True)]
    assert probes == ["Identity uniqueness violation for concept 'Tag'"]
    model.check_requirements()
    con.execute("INSERT INTO tag VALUES ('g999', 'x1', 99)")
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


def assert_proven_exactly(model, con, statements, proven, concept, duplicates_sql):
    """Runs `statements`, then: the passes prove the identity of `concept` unique exactly where
    `proven`, and the check refuses it exactly where hand SQL's grouping finds a duplicate."""
    for sql in statements:
        con.execute(sql)
    messages = [message for _sql, message in _identity_probes(model, ordered_first=True)]
    assert (f"Identity uniqueness violation for concept '{concept}'" not in messages) is proven
    if con.execute(duplicates_sql).fetchall():
        assert not proven
        with pytest.raises(ValueError, match=f"^Identity uniqueness violation for concept '{concept}'$"):
            model.check_requirements()
    else:
        model.check_requirements()


SUPPLY_DUPLICATES_SQL = "SELECT part, supplier FROM supply GROUP BY part, supplier HAVING count(*) > 1"

# Statements run on a table stored as TPC-H stores a part's suppliers (part in 1..30 in order, its
# three suppliers in a rotating order, never sorted), and whether the pass over the blocks of
# `part` still proves the identity unique afterwards.
RUN_CASES = {
    "as loaded": ([], True),
    "a supplier of a run set to another of the same run": (
        ["UPDATE supply SET supplier = (part % 3) + 1 WHERE part = 7 AND supplier = ((part + 1) % 3) + 1"], False),
    "a part of four suppliers appended": (["INSERT INTO supply VALUES (31, 4, 'y'), (31, 2, 'y'), (31, 9, 'y'), (31, 1, 'y')"], True),
    # Longer runs of a part: its block is compared whole, however long.
    "a supplier again five rows on": (
        ["INSERT INTO supply VALUES (31, 1, 'y'), (31, 2, 'y'), (31, 3, 'y'), (31, 4, 'y'), (31, 1, 'z')"], False),
    # (Proven by the engine's pass; not by the streaming one, which compares runs of four at most.)
    "five distinct suppliers of a part appended": (
        ["INSERT INTO supply VALUES (31, 5, 'y'), (31, 2, 'y'), (31, 3, 'y'), (31, 4, 'y'), (31, 1, 'z')"],
        (True, False)),
    "a supplier again twelve rows on": (
        ["INSERT INTO supply SELECT 31, 12 - i, 'y' FROM range(12) r(i)", "INSERT INTO supply VALUES (31, 5, 'z')"],
        False),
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
    if isinstance(proven, tuple):
        proven = proven[supplier_type != "INTEGER"]
    assert_proven_exactly(model, con, statements, proven, 'Supply', SUPPLY_DUPLICATES_SQL)


TICKET_DUPLICATES_SQL = "SELECT item, ticket FROM sale GROUP BY item, ticket HAVING count(*) > 1"

# Statements run on a table stored as TPC-DS stores a ticket's lines (ticket in 1..40 in order, 1 to
# 16 lines each, their items in no order; the identity is the item, then the ticket), and whether
# the pass over the blocks of `ticket` still proves the identity unique afterwards.
TICKET_CASES = {
    "as loaded": ([], True),
    "an item twice at a ticket's start and end": (
        ["UPDATE sale SET item = (SELECT item FROM sale WHERE ticket = 9 ORDER BY rowid LIMIT 1) "
         "WHERE rowid = (SELECT max(rowid) FROM sale WHERE ticket = 9)"], False),
    "an item twice in a ticket's middle": (
        ["UPDATE sale SET item = (SELECT item FROM sale WHERE ticket = 25 ORDER BY rowid LIMIT 1 OFFSET 4) "
         "WHERE rowid = (SELECT min(rowid) + 10 FROM sale WHERE ticket = 25)"], False),
    "an item twice side by side": (
        ["UPDATE sale SET item = (SELECT item FROM sale WHERE ticket = 25 ORDER BY rowid LIMIT 1 OFFSET 7) "
         "WHERE rowid = (SELECT min(rowid) + 8 FROM sale WHERE ticket = 25)"], False),
    "the same item in other tickets": (["UPDATE sale SET item = 1000 WHERE rowid IN (3, 100, 200)"], True),
    "a ticket of forty lines appended": (["INSERT INTO sale SELECT (i * 17) % 40, 41, 'y' FROM range(40) r(i)"], True),
    "a ticket of forty lines with an item twice": (
        ["INSERT INTO sale SELECT (i * 17) % 39, 41, 'y' FROM range(40) r(i)"], False),
    "a NULL item twice in a ticket": (["INSERT INTO sale VALUES (NULL, 41, 'y'), (5, 41, 'y'), (NULL, 41, 'z')"], False),
    "NULL items of other tickets": (["INSERT INTO sale VALUES (NULL, 41, 'y'), (NULL, 42, 'z')"], True),
    "a NULL ticket": (["INSERT INTO sale VALUES (1, NULL, 'y')"], False),
    "a line appended to an earlier ticket": (["INSERT INTO sale VALUES (999, 3, 'y')"], False),
    "a line deleted": (["DELETE FROM sale WHERE rowid = 50"], True),
    "a ticket's lines deleted, then one appended again": (
        ["DELETE FROM sale WHERE ticket = 40 AND item % 2 = 0",
         "INSERT INTO sale SELECT item, ticket, 'y' FROM sale WHERE ticket = 40 LIMIT 1"], False),
}


def ticket_sales(model, con):
    """The table of the ticket cases, and its concept."""
    con.execute("CREATE TABLE sale (item INTEGER, ticket BIGINT, note VARCHAR)")
    con.execute(
        "INSERT INTO sale SELECT (t * 13 + j * 7) % 101, t, 'x' FROM range(1, 41) a(t), range(16) b(j) "
        "WHERE j <= (t * 7) % 16 ORDER BY t, (j * 37 + t) % 16"
    )
    model.Concept("Sale", table_name="sale", identify_by={"item": Integer, "ticket": Integer})


@pytest.mark.parametrize("guide", sorted(GUIDES))
@pytest.mark.parametrize("case", sorted(TICKET_CASES))
def test_tickets_are_proven_exactly_when_no_grouping_finds_a_duplicate(line, case, guide, monkeypatch):
    model, con = line
    first_rows, guided_rows = GUIDES[guide]
    monkeypatch.setattr(ordered_identity, "FIRST_ROWS", first_rows)
    monkeypatch.setattr(ordered_identity, "GUIDED_ROWS", guided_rows)
    ticket_sales(model, con)
    statements, proven = TICKET_CASES[case]
    assert_proven_exactly(model, con, statements, proven, 'Sale', TICKET_DUPLICATES_SQL)


# Beside the ticket cases: the table emptied and filled again in identity order, where the blocks
# of `ticket` prove nothing and the ordered pass proves it.
AGAIN_IN_ORDER = (["DELETE FROM sale", "INSERT INTO sale SELECT i // 10, i % 10, 'x' FROM range(100) r(i)"], True)


@pytest.mark.parametrize("guided_rows", [0, ordered_identity.GUIDED_ROWS], ids=["large", "small"])
@pytest.mark.parametrize("case", sorted(TICKET_CASES) + ["made again in identity order"])
def test_the_pass_that_proved_a_table_runs_at_once_the_next_time_and_stays_exact(line, case, guided_rows, monkeypatch):
    """A table proven by the blocks of `ticket` (after a look, and where it is small, the ordered
    and runs passes) is checked again in one statement, that pass over the whole table; after a
    write the check is exact as before, what the first statement would have run and the other
    passes following where that pass proves nothing."""
    model, con = line
    monkeypatch.setattr(ordered_identity, "GUIDED_ROWS", guided_rows)
    statements_read = []
    passes = model_requirements.ordered_identities

    def counted(read, *args):
        return passes(lambda sql: statements_read.append(sql) or read(sql), *args)

    monkeypatch.setattr(model_requirements, "ordered_identities", counted)
    ticket_sales(model, con)
    assert _identity_probes(model, ordered_first=True) == []
    assert len(statements_read) == 2
    statements_read.clear()
    assert _identity_probes(model, ordered_first=True) == []
    assert len(statements_read) == 1 and 'vesk_identity_blocks(rowid, "ticket", "item")' in statements_read[0]
    statements, proven = TICKET_CASES.get(case, AGAIN_IN_ORDER)
    assert_proven_exactly(model, con, statements, proven, 'Sale', TICKET_DUPLICATES_SQL)


@pytest.mark.parametrize("threads", [1, 4])
def test_random_writes_on_tickets_are_refused_exactly_when_grouping_finds_a_duplicate(line, threads, monkeypatch):
    """Tickets of 1 to 40 lines, items in no order, 250,000 rows (three row groups, so parallel
    scans cut blocks), with a memory limit, written at random, checked after each write against
    hand SQL's grouping: the first rows' look and the pass over the whole table."""
    model, con = line
    monkeypatch.setattr(ordered_identity, "GUIDED_ROWS", 0)
    rng = random.Random(threads + 7)
    con.execute(f"SET threads = {threads}")
    con.execute("SET memory_limit = '500MB'")
    con.execute(
        "CREATE TABLE sale AS SELECT ((line * 41 + ticket) % lines) * 53 + ticket % 53 AS item, ticket FROM ("
        "SELECT ticket, lines, unnest(range(lines)) AS line FROM (SELECT i AS ticket, "
        "(1 + hash(i) % 40)::BIGINT AS lines FROM range(12200) r(i))) ORDER BY ticket, hash(line)"
    )
    model.Concept("Sale", table_name="sale", identify_by={"item": Integer, "ticket": Integer})
    proven = 0
    for _step in range(6):
        n = rng.randrange(12200)
        con.execute(rng.choice([
            f"INSERT INTO sale VALUES (1, {n})",
            "INSERT INTO sale SELECT 5, max(ticket) + 1 FROM sale",
            f"UPDATE sale SET item = NULL WHERE ticket = {n}",
            f"UPDATE sale SET item = item + 53 WHERE ticket = {n} AND item % 2 = 0",
            f"UPDATE sale SET item = (SELECT min(item) FROM sale WHERE ticket = {n}) WHERE rowid = "
            f"(SELECT max(rowid) FROM sale WHERE ticket = {n})",
            f"DELETE FROM sale WHERE ticket BETWEEN {n} AND {n + 500}",
        ]))
        if con.execute("SELECT item, ticket FROM sale GROUP BY item, ticket HAVING count(*) > 1").fetchall():
            with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Sale'$"):
                model.check_requirements()
            con.execute(
                "CREATE OR REPLACE TABLE sale AS SELECT DISTINCT ON (item, ticket) * FROM sale ORDER BY ticket, hash(item)"
            )
        else:
            proven += not [m for _sql, m in _identity_probes(model, ordered_first=True) if "'Sale'" in m]
            model.check_requirements()
    assert proven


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
