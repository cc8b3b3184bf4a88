"""Every complete query text of the shared wire corpus compiles, and runs, against a catalog that
declares what it names.

The corpus holds node fragments too (a filter, a literal list, ...); only texts whose root is a
QUERY or UNION_QUERY node are whole queries.
"""
import re
from pathlib import Path
from urllib.parse import unquote

import pytest

CORPUS = Path(__file__).resolve().parents[1] / "corpus" / "wire"
COMPLETE = sorted(p for p in CORPUS.glob("*.txt") if p.read_text().startswith(("[9,", "[17,")))

# Texts that must be refused, with the reason the engine gives.
REFUSED = {
    "union_empty": "a set operation without member queries has no columns",
}


def declare(con, text):
    """Concepts from FROM_CONCEPTS entries, properties from the columns read off each variable."""
    concepts = {unquote(alias): unquote(name) for alias, name in re.findall(r"\[0,([^,\[\]]+),([^,\[\]]+)[\[\]]", text)}
    columns = {}
    for column, alias in re.findall(r"\[1,([^,\[\]]+),([^,\[\]]+)\]", text):
        concept = concepts.get(unquote(alias))
        if concept is not None:
            columns.setdefault(concept, set()).add(unquote(column))
    if "person" in text:  # the CTE bodies of one text read these columns
        columns.setdefault("Person", set()).update({"name", "salary"})
    for concept in concepts.values():
        cols = sorted(columns.get(concept, set()) | {"id"})
        table = concept.lower()
        con.execute(f'CREATE TABLE IF NOT EXISTS "{table}" (' + ", ".join(
            f'"{c}" {"INTEGER" if c in ("id", "age", "salary", "amount") else "VARCHAR"}' for c in cols) + ")")
        con.execute("SELECT vesk_register_concept(?, ?, 'id', '')", [concept, table]).fetchall()
        for c in cols:
            con.execute("SELECT vesk_register_property(?, ?, ?)", [concept, c, c]).fetchall()


@pytest.mark.parametrize("path", COMPLETE, ids=lambda p: p.stem)
def test_complete_corpus_query_compiles_and_runs(con, path):
    text = path.read_text()
    declare(con, text)
    if path.stem in REFUSED:
        with pytest.raises(Exception, match=REFUSED[path.stem]):
            con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()
        return
    (sql,) = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()
    assert sql and not sql.rstrip().endswith(";")
    markers = re.findall(r"'__VESK_PARAM_(\w+)__'", sql)
    if markers:
        sql = re.sub(r"'__VESK_PARAM_(\w+)__'", lambda m: "$" + m.group(1), sql)
        con.execute(sql, {name: 1 for name in markers}).fetchall()
    else:
        con.execute(sql).fetchall()
