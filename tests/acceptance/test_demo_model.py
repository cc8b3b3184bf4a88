"""The example model's questions give the answers that its rows imply.

Runs the questions of examples/demo_model.py on a fresh model with the demo's
rows; skipped while the engine has no `vesk_compile_ast`.
"""

import os
import runpy
import types

import pytest


_DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo_model.py")

# key -> (columns, expected rows as a sorted list; None stands for SQL NULL)
EXPECTED = {
    "over_30": (["name", "age"], [("Ana", 34), ("Bjorn", 45), ("Dmitri", 52), ("Farid", 38)]),
    "lives_in": (["person", "city"], [
        ("Ana", "Lisbon"), ("Bjorn", "Oslo"), ("Carla", "Quito"), ("Dmitri", "Oslo"), ("Eva", "Lisbon"),
    ]),
    "works_for": (["person", "company", "based_in"], [
        ("Ana", "Tidewater", "Lisbon"), ("Bjorn", "Northlight", "Oslo"), ("Carla", "Andes Data", "Quito"),
        ("Carla", "Tidewater", "Lisbon"), ("Dmitri", "Northlight", "Oslo"),
    ]),
    "employer_if_any": (["person", "company"], [
        ("Ana", "Tidewater"), ("Bjorn", "Northlight"), ("Carla", "Andes Data"), ("Carla", "Tidewater"),
        ("Dmitri", "Northlight"), ("Eva", None), ("Farid", None),
    ]),
    "no_employer": (["person"], [("Eva",), ("Farid",)]),
    "head_count": (["company", "people"], [("Andes Data", 1), ("Northlight", 2), ("Tidewater", 2)]),
    "aged_40": (["person", "age"], [("Bjorn", 45), ("Dmitri", 52)]),
    "aged_25": (["person", "age"], [("Ana", 34), ("Bjorn", 45), ("Carla", 29), ("Dmitri", 52), ("Farid", 38)]),
    "near_lisbon": (["city"], [("Lisbon",), ("Oslo",)]),
    "lisbon_friends": (["person", "friend"], [("Ana", "Bjorn"), ("Ana", "Eva"), ("Eva", "Farid")]),
    "next_year": (["person", "next_year"], [("Bjorn", 46), ("Dmitri", 53)]),
    "name_pattern": (["person"], [("Carla",), ("Farid",)]),
    "founded_2011": (["company", "month"], [("Andes Data", 3), ("Northlight", 10)]),
    "colleagues": (["person", "colleague"], [
        ("Ana", "Carla"), ("Bjorn", "Dmitri"), ("Carla", "Ana"), ("Dmitri", "Bjorn"),
    ]),
}

# Questions that fail today for a known gap; strict, so a fix shows up as XPASS.
KNOWN_GAPS = {}


def _demo_module():
    return types.SimpleNamespace(**runpy.run_path(_DEMO))


@pytest.fixture(scope="module")
def demo():
    from morvik_duckdb import Model

    module = _demo_module()
    m = Model("demo_acceptance")
    declared = module.declare(m)
    module.load(m)
    module.rules(m, *declared)
    asked = {key: run for key, _, run in module.questions(m, *declared)}
    yield m, asked
    m.close()


def _cell(value):
    if value is None:
        return None
    if isinstance(value, float) and value != value:
        return None
    if hasattr(value, "item"):
        return value.item()
    return value


def _params():
    return [
        pytest.param(key, marks=pytest.mark.xfail(strict=True, reason=KNOWN_GAPS[key]))
        if key in KNOWN_GAPS else key
        for key in sorted(EXPECTED)
    ]


@pytest.mark.parametrize("key", _params())
def test_question_answers_what_the_rows_imply(demo, key):
    _, asked = demo
    columns, expected = EXPECTED[key]
    df = asked[key]()
    assert list(df.columns) == columns
    rows = sorted(
        (tuple(_cell(v) for v in row) for row in df.itertuples(index=False, name=None)),
        key=lambda r: tuple((v is None, v if v is not None else "") for v in r),
    )
    assert rows == expected


def test_ordered_question_keeps_its_order(demo):
    _, asked = demo
    assert asked["over_30"]()["age"].tolist() == [52, 45, 38, 34]


def test_the_rule_wrote_its_values(demo):
    m, _ = demo
    computed = "SELECT id, age_next_year FROM person ORDER BY id"
    assert m.con.execute(computed).fetchall() == m.con.execute(
        "SELECT id, age + 1 FROM person ORDER BY id"
    ).fetchall()


def test_the_requirement_stops_a_query_over_a_negative_age(demo):
    m, asked = demo
    m.con.execute("UPDATE person SET age = -1 WHERE id = 6")
    try:
        with pytest.raises(ValueError, match="age_not_negative"):
            asked["over_30"]()
    finally:
        m.con.execute("UPDATE person SET age = 38 WHERE id = 6")
    assert asked["over_30"]()["age"].tolist() == [52, 45, 38, 34]


def test_the_sql_text_runs_on_its_own_and_answers_the_same(demo):
    m, asked = demo
    sql = asked["lisbon_friends_sql"]()
    assert not sql.rstrip().endswith(";")
    assert sorted(m.con.execute(sql).fetchall()) == EXPECTED["lisbon_friends"][1]
