"""The identity check of a large keyless table, cut in parts by ranges of its first key column,
finds exactly the duplicates one grouping of the whole table finds (hand SQL is the oracle)."""

import duckdb
import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.reasoners.rules import identity_parts
from morvik_duckdb.reasoners.rules.model_requirements import _identity_probes
from engine_release import release_and_close

DUPLICATES_SQL = "SELECT k1, k2 FROM line GROUP BY k1, k2 HAVING count(*) > 1"

# Rows added to the distinct rows (k1 in 1..40, k2 in 1..3): which duplicate, if any, is found.
CASES = {
    "distinct keys": [],
    "same first key, another second": [(5, 4)],
    "duplicate at the least first key": [(1, 1)],
    "duplicate at the greatest first key": [(40, 3)],
    "two rows with a NULL first key": [(None, 2), (None, 2)],
    "NULL first keys with other second keys": [(None, 1), (None, 2)],
    "two rows with NULL keys": [(None, None), (None, None)],
    "a NULL second key twice": [(7, None), (7, None)],
    "first key below the former least": [(-3, 1), (-3, 1)],
}


@pytest.fixture
def line():
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE line (k1 BIGINT, k2 INTEGER, note VARCHAR)")
    con.execute("INSERT INTO line SELECT k1, k2, 'x' FROM range(1, 41) a(k1), range(1, 4) b(k2)")
    model = Model("parts", connection=con)
    model.Concept("Line", table_name="line", identify_by={"k1": Integer, "k2": Integer})
    yield model, con
    model.close()
    release_and_close(con)


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_parts_find_what_one_grouping_finds(line, monkeypatch, case):
    model, con = line
    for row in CASES[case]:
        con.execute("INSERT INTO line VALUES (?, ?, 'y')", list(row))
    monkeypatch.setattr(identity_parts, "PART_ROWS", 25)
    ((probe, _),) = _identity_probes(model)
    assert isinstance(probe, identity_parts.ProbeParts) and len(probe) == 6  # 5 ranges and NULLs
    found = sorted((r for part in probe for r in con.execute(part).fetchall()), key=repr)
    assert found == sorted(con.execute(DUPLICATES_SQL).fetchall(), key=repr)
    if found:
        with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Line'$"):
            model.check_requirements()
    else:
        model.check_requirements()


def test_small_tables_and_other_key_types_are_grouped_whole(line, monkeypatch):
    model, con = line
    ((probe, _),) = _identity_probes(model)
    assert isinstance(probe, str)  # 120 rows: below the size worth cutting
    monkeypatch.setattr(identity_parts, "PART_ROWS", 25)
    con.execute("CREATE TABLE tag AS SELECT 't' || i AS name FROM range(100) r(i)")
    model.Concept("Tag", table_name="tag", identify_by={"name": String})
    probes = dict((message.split("'")[1], sql) for sql, message in _identity_probes(model))
    assert isinstance(probes["Line"], identity_parts.ProbeParts) and isinstance(probes["Tag"], str)
