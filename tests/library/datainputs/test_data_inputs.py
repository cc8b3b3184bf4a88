"""Frames and tables brought in as data inputs: queried with concepts, named without clobbering anything."""
import pandas
import pytest

from morvik_duckdb import Integer, Model, alias, data, where
from morvik_duckdb.query.wrapper import DataColumnReference, DataFrameWrapper

def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def relation_names(model):
    return sorted(
        r[0] for r in model.con.execute("SELECT DISTINCT table_name FROM information_schema.tables").fetchall()
    )


SCORES = [(1, 10), (3, 30), (4, 40)]
JOINED_SQL = "SELECT p.name, s.score FROM person AS p JOIN ({scores}) AS s(pid, score) ON p.id = s.pid"
SCORES_SQL = "VALUES (1, 10), (3, 30), (4, 40)"


def _frame():
    return pandas.DataFrame(SCORES, columns=["pid", "score"])


def _copied_table(model):
    model.con.execute("CREATE SCHEMA src")
    model.con.execute("CREATE TABLE src.scores AS SELECT * FROM (" + SCORES_SQL + ") AS s(pid, score)")
    return model.Table("src.scores")


@pytest.mark.parametrize("make_input", [
    pytest.param(lambda m: data(_frame()), id="free-data-frame"),
    pytest.param(lambda m: data(SCORES, columns=["pid", "score"]), id="free-data-tuples"),
    pytest.param(lambda m: data([{"pid": p, "score": s} for p, s in SCORES]), id="free-data-dicts"),
    pytest.param(lambda m: m.data(_frame()), id="model-data"),
    pytest.param(lambda m: m.data(_frame()).ref(), id="ref-generated"),
    pytest.param(lambda m: m.data(_frame()).ref("pairs"), id="ref-alias"),
    pytest.param(_copied_table, id="model-table"),
])
def test_an_input_joined_with_a_concept_gives_the_rows_of_the_hand_written_join(people, make_input):
    model, person = people
    scores = make_input(model)
    got = where(person.id == scores.pid).select(alias(person.name, "name"), alias(scores.score, "score")).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == rows(model, JOINED_SQL.format(scores=SCORES_SQL))


def test_a_frame_joined_with_its_own_ref_gives_the_hand_written_self_join(people):
    model, _ = people
    scores = model.data(_frame())
    other = scores.ref()
    got = where(scores.score < other.score).select(alias(scores.pid, "lo"), alias(other.pid, "hi")).to_df()
    expected = rows(model, "SELECT a.pid, b.pid FROM (" + SCORES_SQL + ") a(pid, score), (" + SCORES_SQL
                    + ") b(pid, score) WHERE a.score < b.score")
    assert sorted(map(tuple, got.itertuples(index=False))) == expected


def test_names_count_up_over_data_and_generated_refs(people):
    model, _ = people
    first = model.data(_frame())
    second = model.data(_frame())
    view = first.ref()
    named = first.ref("pairs")
    fourth = model.data(_frame())
    assert [w._wrapper_name for w in (first, second, view, named, fourth)] == ["df_1", "df_2", "df_3", "pairs", "df_4"]
    assert view.df is first.df and view._model is model
    assert rows(model, 'SELECT * FROM "df_3"') == rows(model, 'SELECT * FROM "df_1"') == sorted(SCORES)


def test_ref_with_its_own_alias_again_makes_the_view_anew(people):
    model, _ = people
    first = model.data(_frame())
    second = model.data(pandas.DataFrame({"pid": [9], "score": [90]}))
    first.ref("pairs")
    again = second.ref("pairs")
    assert again._wrapper_name == "pairs"
    assert rows(model, "SELECT * FROM pairs") == [(9, 90)]


def test_an_alias_with_a_double_quote_names_the_view_exactly(people):
    model, _ = people
    view = model.data(_frame()).ref('odd"name')
    assert view._wrapper_name == 'odd"name'
    assert rows(model, 'SELECT * FROM "odd""name"') == sorted(SCORES)


def test_ref_without_a_model_is_refused_before_any_statement():
    wrapper = DataFrameWrapper(_frame(), name="loose")
    with pytest.raises(ValueError, match=r"requires the wrapper to know its model"):
        wrapper.ref()


# Relations that already hold a name a model would generate; none of them may be
# dropped, replaced or shadowed.
SQUATTERS = {
    "concept": lambda m, n: (m.Concept("Squat" + n, table_name=n, identify_by={"k": Integer}),
                             m.con.execute('INSERT INTO "' + n + '" VALUES (42)')),
    "table": lambda m, n: m.con.execute('CREATE TABLE "' + n + '" AS SELECT 42 AS k'),
    "view": lambda m, n: m.con.execute('CREATE VIEW "' + n + '" AS SELECT 42 AS k'),
    "registered": lambda m, n: m.con.register(n, pandas.DataFrame({"k": [42]})),
}


@pytest.mark.parametrize("kind", sorted(SQUATTERS))
@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda m: m.data(_frame()), "df_2", id="data"),
    pytest.param(lambda m: m.data(_frame()).ref(), "df_3", id="ref"),
])
def test_a_relation_named_like_a_generated_name_is_skipped_and_kept(people, kind, make, expected):
    model, _ = people
    SQUATTERS[kind](model, "df_1")
    wrapper = make(model)
    assert wrapper._wrapper_name == expected
    assert rows(model, 'SELECT * FROM "df_1"') == [(42,)]
    assert rows(model, 'SELECT * FROM "' + expected + '"') == sorted(SCORES)


@pytest.mark.parametrize("kind", sorted(SQUATTERS))
def test_ref_refuses_an_alias_that_names_an_existing_relation(people, kind):
    model, _ = people
    scores = model.data(_frame())
    SQUATTERS[kind](model, "taken")
    with pytest.raises(ValueError, match=r"alias 'taken' names an existing table or view"):
        scores.ref("taken")
    assert rows(model, "SELECT * FROM taken") == [(42,)]


def test_ref_refuses_an_alias_naming_a_concept_table(people):
    model, _ = people
    with pytest.raises(ValueError, match=r"alias 'Person'"):
        model.data(_frame()).ref("Person")
    assert rows(model, "SELECT id FROM person") == [(1,), (2,), (3,)]


def test_two_models_on_one_database_never_clobber_each_others_inputs(people, clean_env):
    model, _ = people
    other = Model("other", connection=model.con._con)
    try:
        mine = model.data(_frame())
        theirs = other.data(pandas.DataFrame({"pid": [7], "score": [70]}))
        my_view = mine.ref()
        their_view = theirs.ref()
        names = [w._wrapper_name for w in (mine, theirs, my_view, their_view)]
        assert len(set(names)) == 4 and all(n.startswith("df_") for n in names)
        assert rows(model, 'SELECT * FROM "' + mine._wrapper_name + '"') == sorted(SCORES)
        assert rows(model, 'SELECT * FROM "' + my_view._wrapper_name + '"') == sorted(SCORES)
        assert rows(model, 'SELECT * FROM "' + their_view._wrapper_name + '"') == [(7, 70)]
        with pytest.raises(ValueError, match=r"names an existing table or view"):
            other.data(_frame()).ref(my_view._wrapper_name)
        model.con.execute("CREATE SCHEMA src; CREATE TABLE src.t AS SELECT 5 AS v")
        copies = [model.Table("src.t"), other.Table("src.t")]
        assert copies[0]._wrapper_name != copies[1]._wrapper_name
        assert [rows(model, 'SELECT * FROM "' + c._wrapper_name + '"') for c in copies] == [[(5,)], [(5,)]]
    finally:
        other.close()


@pytest.mark.parametrize("table_name, copy_name", [
    ("src.orders", "orders"),
    ("memory.src.orders", "orders"),
    ('src."odd""part"', None),
])
def test_table_copies_a_qualified_source_under_its_last_part(people, table_name, copy_name):
    model, _ = people
    model.con.execute("CREATE SCHEMA src")
    model.con.execute('CREATE TABLE src.orders AS SELECT 1 AS n')
    model.con.execute('CREATE TABLE src."odd""part" AS SELECT 1 AS n')
    if copy_name is None:  # a part with a double quote reaches SQL quoted, the wrapper unquoted
        table_name, copy_name = "src." + 'odd"part', 'odd"part'
    copy = model.Table(table_name)
    assert copy._wrapper_name == copy_name and copy._model is model
    assert rows(model, 'SELECT * FROM main."' + copy_name.replace('"', '""') + '"') == [(1,)]
    assert list(copy.df.columns) == ["n"]


def test_table_of_an_unqualified_name_never_replaces_its_source(people):
    model, person = people
    model.con.execute("CREATE TABLE ledger (amount DECIMAL(12, 2), note VARCHAR)")
    model.con.execute("INSERT INTO ledger VALUES (1.50, 'x'), (2.25, NULL)")
    before = model.con.execute("DESCRIBE ledger").fetchall()
    copy = model.Table("ledger")
    assert copy._wrapper_name != "ledger"
    assert model.con.execute("DESCRIBE ledger").fetchall() == before
    assert rows(model, "SELECT * FROM main.ledger") == rows(model, 'SELECT * FROM main."' + copy._wrapper_name + '"')
    model.con.execute("INSERT INTO ledger VALUES (3.00, 'later')")
    assert len(rows(model, "SELECT * FROM ledger")) == 3  # the source is still the one read unqualified
    concept_copy = model.Table("person")
    assert concept_copy._wrapper_name != "person"
    assert rows(model, "SELECT id FROM person") == [(1,), (2,), (3,)]


def test_table_keeps_a_concept_table_named_like_the_sources_last_part(people):
    model, _ = people
    model.con.execute("CREATE SCHEMA src")
    model.con.execute("CREATE TABLE src.person AS SELECT 'x' AS other")
    copy = model.Table("src.person")
    assert copy._wrapper_name != "person"
    assert rows(model, "SELECT id, name FROM person") == [(1, "ann"), (2, "bob"), (3, "cy")]
    assert rows(model, 'SELECT * FROM "' + copy._wrapper_name + '"') == [("x",)]


def test_table_again_replaces_its_own_copy_of_the_same_source(people):
    model, _ = people
    model.con.execute("CREATE SCHEMA src; CREATE TABLE src.t AS SELECT 1 AS v")
    first = model.Table("src.t")
    model.con.execute("INSERT INTO src.t VALUES (2)")
    second = model.Table("src.t")
    assert first._wrapper_name == second._wrapper_name == "t"
    assert rows(model, "SELECT * FROM main.t") == [(1,), (2,)]


def test_a_failing_source_read_leaves_nothing_behind(people):
    model, _ = people
    before = relation_names(model)
    with pytest.raises(Exception, match=r"(?i)missing"):
        model.Table("src.missing")
    assert relation_names(model) == before


def test_free_data_uses_the_active_model_and_passes_a_frame_on_unchanged(people):
    model, _ = people
    frame = _frame()
    wrapper = data(frame, columns=["ignored"])
    assert wrapper.df is frame and wrapper._model is model and wrapper._wrapper_name == "df_1"


@pytest.mark.parametrize("columns, probe, expected", [
    (["id", "name"], "name", "column"),
    (["id"], "name", "wrapper"),
])
def test_the_name_property_prefers_a_name_column(columns, probe, expected):
    wrapper = DataFrameWrapper(pandas.DataFrame(columns=columns), name="w")
    value = getattr(wrapper, probe)
    if expected == "column":
        assert isinstance(value, DataColumnReference) and repr(value) == "w.name"
    else:
        assert value == "w"
