"""A declaration that raises registers nothing, so declaring it again starts afresh."""

import re

import pytest

from morvik_duckdb import Float, ForeignKey, Integer, JoinTable, Model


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


# -- mappings the engine's catalog cannot read ------------------------------
# (names holding the mapping text's separators are refused earlier, when the
# JoinTable or ForeignKey is made: see test_declared_names.py)


@pytest.mark.parametrize(
    "declare, shown, reason",
    [
        (lambda m, P, A: m.Relationship(f"{P} audited by {A:audited}", mapped_to=JoinTable("aud", "k", "K")),
         "Relationship 'audited'", r'"JT:aud:k:K": target key "K" repeats the source key "k"'),
    ],
)
def test_a_mapping_the_engine_refuses_is_refused_at_declaration(model, declare, shown, reason):
    person = model.Concept("Person", identify_by={"pid": Integer})
    auditor = model.Concept("Auditor", identify_by={"aid": Integer})
    tables = _tables(model)
    with pytest.raises(ValueError) as info:
        declare(model, person, auditor)
    text = str(info.value)
    assert text.startswith(shown + ": the engine refuses its mapped_to -- invalid relationship mapping ")
    assert re.search(reason, text), text
    assert "audited" not in person.properties and _tables(model) == tables

    audited = model.Relationship(f"{person} audited by {auditor:audited}", mapped_to=JoinTable("aud", "s", "t"))
    model.con.execute("INSERT INTO person VALUES (1), (2); INSERT INTO auditor VALUES (9); INSERT INTO aud VALUES (2, 9)")
    p, a = person.ref(), auditor.ref()
    got = model.where(audited(p, a)).select(p.pid).to_df()["pid"].tolist()
    assert got == [r[0] for r in model.con.execute("SELECT s FROM aud JOIN person ON pid = s").fetchall()]


@pytest.mark.parametrize("mapping, refused", [(("aud2", "k", "K"), True), (("aud2", "s", "t"), False)],
                         ids=["refused", "accepted"])
def test_a_mapping_is_judged_alike_in_every_model_and_an_accepted_one_checked_once(mapping, refused):
    counts = []
    for _ in range(2):
        m = Model()
        try:
            person = m.Concept("Person", identify_by={"pid": Integer})
            auditor = m.Concept("Auditor", identify_by={"aid": Integer})
            raw = m.con._con
            raw.execute("CALL enable_logging('QueryLog')")
            try:
                m.Relationship(f"{person} audited by {auditor:audited}", mapped_to=JoinTable(*mapping))
            except ValueError as error:
                assert refused and "the engine refuses its mapped_to" in str(error)
            else:
                assert not refused
                assert "audited" in person.properties
            counts.append(raw.execute("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' "
                                      "AND message LIKE '%vesk_check_mapping%'").fetchone()[0])
        finally:
            m.close()
    # A refusal asks the engine every time; an accepted text is asked at most once in a process.
    assert counts[1] == (1 if refused else 0), counts


# -- members ---------------------------------------------------------------


@pytest.mark.parametrize(
    "declare, message",
    [
        (lambda m, P, A: m.Relationship(f"{P} ships {A} on {Integer:source_id} with {Float:qty}"),
         "declares an index role 'source_id'"),
        (lambda m, P, A: m.Property(f"{P} ships {A} on {Integer:day} with {Float:qty}"),
         "needs an explicit mapped_to=JoinTable"),
    ],
)
def test_a_failed_member_declaration_leaves_no_member(model, declare, message):
    person = model.Concept("Person", identify_by={"pid": Integer})
    auditor = model.Concept("Auditor", identify_by={"aid": Integer})
    before = dict(person.properties)
    with pytest.raises(ValueError, match=message):
        declare(model, person, auditor)
    assert person.properties == before
    assert "qty" not in vars(person) and "ships_on_with" not in vars(person)


def test_a_failed_redeclaration_keeps_the_member_it_would_have_replaced(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    auditor = model.Concept("Auditor", identify_by={"aid": Integer})
    score = model.Property(f"{person} has {Integer:score}")
    with pytest.raises(ValueError, match="needs an explicit mapped_to=JoinTable"):
        model.Property(f"{person} rates {auditor} with {Float:score}")
    assert person.properties["score"] is score and person.score.prop_obj is score
    model.con.execute("INSERT INTO person VALUES (1, 5)")
    p = person.ref()
    assert model.where(p.score > 1).select(p.pid).to_df()["pid"].tolist() == [1]
