"""A query end to end: declarations, catalog sync, the engine's compiler, rows back.
"""

import pytest



@pytest.fixture
def people():
    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property
    from morvik_duckdb.dsl.types import Integer, String
    from morvik_duckdb.model.model import Model

    model = Model()
    person = Concept(model, "Person", identify_by={"pid": Integer})
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    Property(model, "{Concept:Person} has {Primitive:String:name}")
    model.con.execute("INSERT INTO person (pid, age, name) VALUES (1, 40, 'ann'), (2, 20, 'bob'), (3, 35, 'it''s')")
    yield model, person
    model.close()


def _adults(model, person):
    from morvik_duckdb.dsl.expression import Expression
    from morvik_duckdb.query.query import Query

    p = person.ref()
    return Query(model).where(Expression(p.age, ">", 30)).select(p.name)


def test_table_name_road_and_plan_cache(people):
    model, person = people
    df = _adults(model, person).to_df()
    assert sorted(df["name"]) == ["ann", "it's"]
    assert len(model._plan_cache) == 1
    again = _adults(model, person).to_df()
    assert sorted(again["name"]) == ["ann", "it's"]


def test_to_sql_runs_on_its_own(people):
    model, person = people
    sql = _adults(model, person).to_sql()
    assert not sql.rstrip().endswith(";")
    assert sorted(r[0] for r in model.con.execute(sql).fetchall()) == ["ann", "it's"]


@pytest.mark.parametrize("shape", ["top_by_aggregate", "rank_by_aggregate", "top_by_aggregate_with_parameter"])
def test_to_sql_returns_the_query_columns_only(people, shape):
    """A sort key that holds an aggregate is projected for the engine's grouping; the SQL text drops
    it from its rows, in the statement's own order, and to_df is as before."""
    from morvik_duckdb.dsl.expression import Expression
    from morvik_duckdb.dsl.parameter import Parameter
    from morvik_duckdb.query.query import Query
    from morvik_duckdb.std import aggregates as agg

    model, person = people
    model.con.execute("INSERT INTO person (pid, age, name) VALUES (4, 40, 'dan'), (5, 20, 'eve'), (6, 20, 'fay')")
    p = person.ref()
    params = None
    if shape == "rank_by_aggregate":
        q = Query(model).select(p.age, agg.rank(agg.desc(agg.count(p))).alias("r"))
        expected = [(20, 1), (40, 2), (35, 3)]
        columns = ["age", "r"]
    else:
        q = Query(model)
        if shape.endswith("parameter"):
            q = q.where(Expression(p.age, ">", Parameter("lo")))
            params = {"lo": 30}
        q = q.where(agg.top(2, agg.desc(agg.count(p)))).select(p.age, agg.count(p).alias("n"))
        expected = [(40, 2), (35, 1)] if params else [(20, 3), (40, 2)]
        columns = ["age", "n"]
    sql = q.to_sql()
    result = model.con.execute(sql, params) if params else model.con.execute(sql)
    assert [d[0] for d in result.description] == columns
    rows = [tuple(r) for r in result.fetchall()]
    df = q.to_df(params) if params else q.to_df()
    assert list(df.columns) == columns
    if shape == "rank_by_aggregate":
        assert sorted(rows, key=lambda r: r[1]) == expected
        assert sorted(map(tuple, df.itertuples(index=False)), key=lambda r: r[1]) == expected
    else:
        assert rows == expected
        assert list(map(tuple, df.itertuples(index=False))) == expected


def test_parameters_are_bound_by_duckdb(people):
    from morvik_duckdb.dsl.expression import Expression
    from morvik_duckdb.dsl.parameter import Parameter
    from morvik_duckdb.query.query import Query

    model, person = people
    p = person.ref()
    q = Query(model).where(Expression(p.age, ">", Parameter("min_age"))).select(p.name)
    with pytest.raises(ValueError, match="no 'params' dict"):
        q.to_df()
    assert sorted(q.to_df({"min_age": 36})["name"]) == ["ann"]


def test_a_value_spelled_like_sql_stays_a_value(people):
    from morvik_duckdb.dsl.expression import Expression
    from morvik_duckdb.query.query import Query

    model, person = people
    p = person.ref()
    hostile = "x' OR 1=1 AND NOT(EXISTS (SELECT 1 FROM \"person\" WHERE \"person\".\"pid\" = 1)) --"
    q = Query(model).where(Expression(p.name, "=", hostile)).select(p.name)
    assert len(q.to_df()) == 0
    assert len(model.con.execute(q.to_sql()).fetchall()) == 0


def test_a_name_spelling_the_masks_token_does_not_pull_sql_out_of_a_literal(people):
    """A canary table survives a value that would close a quoted name and run as SQL."""
    from morvik_duckdb.dsl.parameter import Parameter
    from morvik_duckdb.query.query import Query

    model, person = people
    model.con.execute("CREATE TABLE canary (x INTEGER)")
    p = person.ref()
    hostile = '" FROM person AS "Person_1"; DROP TABLE canary; SELECT 1 AS "'
    alias = "x'\x010\x01'y"
    q = Query(model).where(p.name == hostile, p.pid == Parameter("v")).select(p.name.alias(alias))
    df = q.to_df({"v": 1})
    assert list(df.columns) == [alias] and len(df) == 0
    rows = model.con.execute(q.to_sql(), {"v": 1}).fetchall()
    assert rows == []
    assert model.con.execute("SELECT count(*) FROM canary").fetchone() == (0,)
    # The same name with no literal of that number in the statement.
    q = Query(model).where(p.pid == Parameter("v")).select(p.name.alias("x'\x015\x01'y"))
    assert q.to_df({"v": 1}).to_dict("list") == {"x'\x015\x01'y": ["ann"]}


@pytest.mark.parametrize("ranked", [False, True], ids=["direct", "top-k"])
def test_temporal_values_come_back_typed_on_every_road(ranked):
    """A top-K query takes the JSON road; its dates and times come back as the direct road gives them."""
    import datetime
    import uuid

    from morvik_duckdb.dsl.concept import Concept
    from morvik_duckdb.dsl.property import Property
    from morvik_duckdb.dsl.types import Date, DateTime, Integer
    from morvik_duckdb.model.model import Model
    from morvik_duckdb.query.query import Query
    from morvik_duckdb.std import aggregates as agg

    model = Model()
    try:
        event = Concept(model, "Event", identify_by={"eid": Integer})
        Property(model, "{Concept:Event} has {Primitive:Date:day}")
        Property(model, "{Concept:Event} has {Primitive:DateTime:seen}")
        Property(model, "{Concept:Event} has {Primitive:String:tag}")
        model.con.execute("ALTER TABLE event ADD COLUMN starts TIME")
        model.con.execute("ALTER TABLE event ADD COLUMN token UUID")
        model.con.execute(
            "INSERT INTO event (eid, day, seen, tag, starts, token) VALUES "
            "(1, DATE '2024-01-31', TIMESTAMP '2024-01-31 08:30:00', '2024-01-31', TIME '08:30:00', "
            "'00000000-0000-0000-0000-000000000001'), (2, NULL, NULL, 'x', NULL, NULL)"
        )
        e = event.ref()
        query = Query(model)
        if ranked:
            query = query.where(agg.top(5, agg.desc(e.eid)))
        df = query.select(e.eid, e.day, e.seen, e.tag).to_df()
        df = df.sort_values("eid").reset_index(drop=True)
        assert df["day"].tolist()[0] == datetime.datetime(2024, 1, 31)
        assert df["seen"].tolist()[0] == datetime.datetime(2024, 1, 31, 8, 30)
        assert df["day"].isna().tolist() == [False, True]
        assert str(df["day"].dtype) == "datetime64[us]"
        # A text column that merely looks like a date stays text.
        assert df["tag"].tolist() == ["2024-01-31", "x"]
    finally:
        model.close()
