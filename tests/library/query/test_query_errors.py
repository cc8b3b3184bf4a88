"""A refused query raises `QueryError`: the refusal itself, in the user's names, without the wire text."""

import types

import duckdb
import pytest

from morvik_duckdb.dsl.concept_helpers import ConceptReference
from morvik_duckdb.dsl.expression import Expression, PropertyReference
from morvik_duckdb.query.query import Query
from morvik_duckdb.query.query_errors import QueryError, query_error, readable_message





def _query_over(*references):
    concepts = {"Person": object(), "Company": object()}
    model = types.SimpleNamespace(concept_index=concepts)
    filters = [Expression(PropertyReference(ref, "age", None), ">", 1) for ref in references]
    return Query(model, filters)


def _ref(concept, alias, auto):
    ref = ConceptReference(types.SimpleNamespace(_concept_name=concept, properties={}), alias)
    if auto:
        ref._auto_alias = True
    return ref


@pytest.mark.parametrize(
    "message, readable",
    [
        (
            "Binder Error: Error in replacement scan: vesk: variable 'Person_3' is reached from 'query_2', "
            "which is not a variable of the query\n",
            "vesk: variable `Person` (your `.ref()` of it) is reached from an internal intermediate query, "
            "which is not a variable of the query",
        ),
        (
            "Binder Error: vesk: variable 'Person_3' is reached from 'union_all_12' and 'except_4'",
            "vesk: variable `Person` (your `.ref()` of it) is reached from an internal intermediate query "
            "and an internal intermediate query",
        ),
        (  # the alias the user chose is theirs, even when it looks generated
            "Invalid Input Error: vesk: the alias 'Person_9' names both 'Person' and 'Company'",
            "vesk: the alias 'Person_9' names both 'Person' and 'Company'",
        ),
        (  # words that name no concept stay
            "Binder Error: Referenced column \"col_1\" not found",
            "Binder Error: Referenced column \"col_1\" not found",
        ),
        (
            "Binder Error: No function matches 'avg(VARCHAR)'.\n\tCandidate functions:\n\tavg(x DOUBLE)\n\n\n"
            "LINE 1: SELECT * FROM \"vesk_query_[9,,,[10,,,[6,avg,,[1,name,Company_4]]][11,,,][12...\n"
            "                       ^^^^^^^^^^^^^^^^^^^^",
            "Binder Error: No function matches 'avg(VARCHAR)'.\n\tCandidate functions:\n\tavg(x DOUBLE)",
        ),
        (
            "Catalog Error: Table with name vesk_query_[9,,,[10,,,[1,a,Person_1]]] does not exist!",
            "Catalog Error: Table with name <compiled query>",
        ),
    ],
)
def test_readable_message(message, readable):
    query = _query_over(_ref("Person", "Person_3", True), _ref("Person", "Person_9", False))
    assert readable_message(message, query) == readable


def test_only_database_errors_are_translated():
    query = _query_over()
    plain = ValueError("vesk: x")
    assert query_error(query, plain) is plain
    already = QueryError("vesk: y")
    assert query_error(query, already) is already
    interrupt = duckdb.InterruptException("INTERRUPT Error: Interrupted!")
    assert query_error(query, interrupt) is interrupt
    translated = query_error(query, duckdb.BinderException("Binder Error: Error in replacement scan: vesk: z\n"))
    assert type(translated) is QueryError and str(translated) == "vesk: z"


@pytest.fixture(scope="module")
def people():
    from morvik_duckdb import Integer, Model
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property

    m = Model()
    person = Concept(m, "Person", identify_by={"pid": Integer})
    company = Concept(m, "Company", identify_by={"cid": Integer})
    Property(m, "{Concept:Person} has {Primitive:Integer:age}")
    works = m.Relationship(f"{person} works at {company}")
    m.con.execute("INSERT INTO person (pid, age) VALUES (1, 40), (2, 20)")
    yield m, person, company, works
    m.close()


@pytest.mark.parametrize(
    "run",
    [
        lambda q: q.to_df(),
        lambda q: q.to_sql(),
        lambda q: q.to_df({}),
        lambda q: q.to_dict(),
    ],
)
@pytest.mark.parametrize("json_road", [False, True])
def test_engine_refusals_raise_query_error_without_wire_text(people, run, json_road):
    from morvik_duckdb.std.aggregates import desc, rank

    m, person, company, works = people
    x, y = person.ref("x"), company.ref("x")
    q = m.where(works(x, y)).select(x.age)
    if json_road:
        q.select(rank(desc(x.age)).alias("r"))
    with pytest.raises(QueryError) as info:
        run(q)
    error = info.value
    assert str(error) == "vesk: the alias 'x' names both 'Person' and 'Company'"
    assert isinstance(error, duckdb.Error)
    assert error.__cause__ is None and error.__suppress_context__


def test_database_errors_while_running_lose_the_statement(people):
    m, person, company, works = people
    p = person.ref()
    with pytest.raises(QueryError) as info:
        m.where(p.age == "abc").select(p.age).to_df()
    assert str(info.value) == "Conversion Error: Could not convert string 'abc' to INT64"
