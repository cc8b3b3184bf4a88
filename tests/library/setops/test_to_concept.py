"""A set operation as a concept: rows from a CTE that the reading query carries."""

import pytest

from row_values import frame_rows, same_multiset, sql_rows
from morvik_duckdb import concat, union
from morvik_duckdb.std.aggregates import count


def _people(model, person, condition):
    return model.where(condition).select(person.name.alias("who"), person.age.alias("years"))


def _read(model, concept, u, *filters):
    ref = concept.ref()
    query = model.where(*[f(ref) for f in filters]) if filters else model
    query = query.select(ref.who, ref.years)
    query._graph_ctes = {concept.table_name: u.to_sql()}
    return query


@pytest.mark.parametrize("combine, word", [(union, "UNION"), (concat, "UNION ALL")], ids=["union", "concat"])
@pytest.mark.parametrize("dirty", [False, True])
def test_concept_rows_are_the_set_operations_rows(world, combine, word, dirty):
    model, person, _ = world
    u = combine(_people(model, person, person.city == "oslo"), _people(model, person, person.age == 40))
    model.check_requirements()  # settles the schema: the flag is false now
    model._schema_dirty = dirty
    concept = u.to_concept()
    assert model._schema_dirty is dirty
    assert concept.table_name == u.alias and concept._is_cte_backed is True
    assert list(concept.properties) == ["who", "years"]
    oracle = (
        "SELECT name, age FROM person WHERE city = 'oslo' " + word + " SELECT name, age FROM person WHERE age = 40"
    )
    assert same_multiset(frame_rows(_read(model, concept, u).to_df()), sql_rows(model, oracle))
    older = _read(model, concept, u, lambda r: r.years > 30)
    expected = sql_rows(model, "SELECT * FROM (" + oracle + ") WHERE age > 30")
    assert same_multiset(frame_rows(older.to_df()), expected)
    assert same_multiset(sql_rows(model, older.to_sql()), expected)
    assert model.con.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", [concept.table_name]
    ).fetchone() == (0,)


def test_a_second_call_and_a_twin_share_the_concept(world):
    model, person, _ = world
    u = union(_people(model, person, person.age > 30))
    concept = u.to_concept()
    registered = len(model._concepts)
    assert u.to_concept() is concept and len(model._concepts) == registered
    twin = union(_people(model, person, person.age > 30))
    assert twin.alias != u.alias
    assert twin.to_concept() is concept and twin.alias == u.alias


def test_column_names_count_every_projection(world):
    model, person, _ = world
    u = union(model.select(person.name.alias("x"), person.age, person.city.alias("z")))
    assert list(u.to_concept().properties) == ["x", "col_1", "z"]
    repeated = union(model.select(person.name.alias("x"), person.age.alias("x")))
    assert list(repeated.to_concept().properties) == ["x"]


def test_another_shape_gets_its_own_concept(world):
    model, person, _ = world
    taken = union(_people(model, person, person.age > 30)).to_concept()
    counted = union(model.where(person.age > 30).select(person.name.alias("who"), count(person).alias("n")))
    concept = counted.to_concept()
    assert concept is not taken and list(concept.properties) == ["who", "n"]
