import pytest

from morvik_duckdb.dsl.concept import Concept
from morvik_duckdb.dsl.concept_union import concept_union
from morvik_duckdb.dsl.types import Integer, String


class RecordingConnection:
    """Passes statements to a DuckDB connection and keeps their text."""

    def __init__(self, con):
        self._con = con
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append(sql)
        return self._con.execute(sql) if params is None else self._con.execute(sql, params)

    def close(self):
        self._con.close()


@pytest.fixture
def registrations(monkeypatch):
    """Every registration of a query-result concept with the engine, recorded on its way there."""
    from morvik_duckdb.dsl import concept_union as union_module

    calls = []
    real = union_module.register_cte_concept

    def register(model, concept, props):
        calls.append((model, concept, dict(props)))
        return real(model, concept, props)

    monkeypatch.setattr(union_module, "register_cte_concept", register)
    return calls


@pytest.fixture
def parties(model):
    model.con = RecordingConnection(model.con)
    person = Concept(model, "Person")
    company = Concept(model, "Company", identify_by={"company_id": String})
    return model, person, company


def test_union_view_text_and_concept(parties, registrations):
    model, person, company = parties
    model.con.statements.clear()
    model._schema_dirty = False
    union = concept_union(person, company)
    assert model.con.statements[0] == (
        'CREATE OR REPLACE VIEW "union_person_company" AS\n'
        'SELECT CAST("id" AS VARCHAR) AS id, \'Person\' AS concept_type FROM "person"\n'
        "UNION ALL\n"
        'SELECT CAST("company_id" AS VARCHAR) AS id, \'Company\' AS concept_type FROM "company";'
    )
    assert model.con.statements[1] == 'SELECT count(*), count(DISTINCT id) FROM "union_person_company"'
    assert union._concept_name == "union_person_company" and union.table_name == "union_person_company"
    assert model._concepts["union_person_company"] is union and model._schema_dirty is True
    assert union._is_cte_backed is True and union._is_concept_union is True
    assert union._union_members == {"Person": ("person", "id"), "Company": ("company", "company_id")}
    assert list(union.properties) == ["id", "concept_type"]
    assert union.properties["concept_type"].column_name == "concept_type"
    assert f"{union:owner}" == "{Concept:union_person_company:owner}"
    [(reg_model, reg_concept, props)] = registrations
    assert reg_model is model and reg_concept is union and list(props) == ["id", "concept_type"]


def test_union_names(parties, registrations):
    model, person, company = parties
    names = [concept_union(person, company)._concept_name for _ in range(3)]
    assert names == ["union_person_company", "union_person_company_2", "union_person_company_3"]
    assert concept_union(person, company, name="Owner").table_name == "Owner"
    assert concept_union(person, company, name="")._concept_name == "union_person_company_4"


def test_union_reads_member_rows(parties, registrations):
    model, person, company = parties
    model.con.execute("INSERT INTO person VALUES ('p1')")
    model.con.execute("INSERT INTO company VALUES ('c1')")
    union = concept_union(person, company)
    rows = model.con.execute(f'SELECT id, concept_type FROM "{union.table_name}" ORDER BY id').fetchall()
    assert rows == [("c1", "Company"), ("p1", "Person")]


@pytest.mark.parametrize("count", [0, 1])
def test_union_needs_two_members(model, count):
    members = [Concept(model, "Person")][:count]
    with pytest.raises(ValueError) as info:
        concept_union(*members)
    assert str(info.value) == f"concept_union(...) requires at least 2 concept types, got {count}"


def test_union_member_refusals(parties, registrations):
    model, person, company = parties
    with pytest.raises(TypeError) as info:
        concept_union(person, Integer)
    assert str(info.value) == (
        "concept_union(...) member Integer is not a concrete Concept -- primitive/value types "
        "cannot be union members"
    )
    with pytest.raises(TypeError, match="member p is not a concrete Concept"):
        concept_union(person.ref("p"), company)
    union = concept_union(person, company)
    with pytest.raises(NotImplementedError) as info:
        concept_union(union, person)
    assert str(info.value) == (
        "concept_union(...) of a concept_union ('union_person_company') is not supported yet"
    )
    pair = Concept(model, "Pair", identify_by={"a": String, "b": Integer})
    with pytest.raises(ValueError) as info:
        concept_union(person, pair)
    assert str(info.value) == (
        "concept_union(...) member 'Pair' has a composite identify_by -- composite primary keys "
        "are not supported for union members in v1"
    )
    from morvik_duckdb.model.model import Model

    other_model = Model("other")
    stranger = Concept(other_model, "Person")
    with pytest.raises(ValueError, match=r"^concept_union\(\.\.\.\) members must all belong to the same Model$"):
        concept_union(person, stranger)
    other_model.close()
    with pytest.raises(ValueError, match=r"^concept_union\(\.\.\.\) received the same concept more than once$"):
        concept_union(person, person)


def test_union_refuses_colliding_identities(model, registrations):
    model.con = RecordingConnection(model.con)
    a = Concept(model, "A", identify_by={"k": Integer})
    b = Concept(model, "B", identify_by={"k": String})
    model.con.execute("INSERT INTO a VALUES (1)")
    model.con.execute("INSERT INTO b VALUES ('1')")
    before = dict(model._concepts)
    with pytest.raises(ValueError) as info:
        concept_union(a, b)
    assert str(info.value) == (
        "concept_union(A, B) members have 1 colliding id value(s) across their tables at "
        "declaration time -- union members must have disjoint identity values"
    )
    assert dict(model._concepts) == before and registrations == []
    views = model.con.execute("SELECT view_name FROM duckdb_views() WHERE view_name = 'union_a_b'").fetchall()
    assert views == [("union_a_b",)]


def test_union_of_empty_tables_is_accepted(parties, registrations):
    model, person, company = parties
    assert concept_union(company, person)._union_members["Company"] == ("company", "company_id")


def test_union_member_names_are_quoted(model, registrations):
    model.con.execute('CREATE TABLE "we""ird" (id VARCHAR)')
    odd = Concept(model, "Weird", table_name='we"ird', sync=False)
    plain = Concept(model, "Plain")
    union = concept_union(odd, plain)
    rows = model.con.execute(f'SELECT concept_type FROM "{union.table_name.replace(chr(34), chr(34) * 2)}"').fetchall()
    assert rows == []
