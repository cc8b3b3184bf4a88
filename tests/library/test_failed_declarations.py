"""A concept declaration that raises registers nothing, so declaring it again starts afresh."""

import pytest

from morvik_duckdb import Integer, Model


@pytest.fixture
def model():
    m = Model()
    yield m
    m.close()


def _tables(m):
    return {r[0] for r in m.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"identify_by": {"sku": "Strng"}}, ValueError, r"Unrecognized primitive type name 'Strng'\. Did you mean 'String'\?"),
        ({"identify_by": {"sku": int}}, TypeError, r"identity field 'sku' the type <class 'int'> \(type\)"),
        ({"identify_by": {"sku": Integer}, "extends": [5]}, TypeError, r"extends=\.\.\.\) received 5 \(int\) where a parent concept"),
        # refused only after the table was created
        ({"identify_by": {"model": Integer}}, ValueError, r"'model' is reserved on 'Bad'"),
    ],
)
def test_a_failed_declaration_leaves_no_trace_and_can_be_redone(model, arguments, error, message):
    with pytest.raises(error, match=message):
        model.Concept("Bad", **arguments)
    assert "Bad" not in model.concept_index and "bad" not in _tables(model)

    fixed = model.Concept("Bad", identify_by={"sku": Integer})
    assert model.concept_index["Bad"] is fixed and list(fixed.properties) == ["sku"]
    columns = model.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'bad'"
    ).fetchall()
    assert columns == [("sku", "BIGINT")]
    model.con.execute("INSERT INTO bad VALUES (7)")
    assert model.select(fixed.sku).to_df()["sku"].tolist() == [7]


def test_a_failed_declaration_keeps_a_table_it_did_not_create(model):
    model.con.execute("CREATE TABLE legacy (model BIGINT PRIMARY KEY); INSERT INTO legacy VALUES (1)")
    with pytest.raises(ValueError, match="'model' is reserved"):
        model.Concept("Legacy", identify_by={"model": Integer})
    assert "Legacy" not in model.concept_index
    assert model.con.execute("SELECT * FROM legacy").fetchall() == [(1,)]
