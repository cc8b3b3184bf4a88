"""Names given at declaration: refused where no later step could carry them, carried end to end
otherwise (rows compared with hand-written SQL)."""

import pytest

@pytest.fixture
def model():
    from morvik_duckdb.model.model import Model

    m = Model()
    yield m
    m.close()


@pytest.fixture
def pair(model):
    """Concepts A and B with integer identities."""
    from morvik_duckdb.dsl.types import Integer

    a = model.Concept("A", identify_by={"aid": Integer})
    b = model.Concept("B", identify_by={"bid": Integer})
    return a, b


def _concept(name):
    return lambda m, a, b: m.Concept(name)


def _reading(kind, text):
    return lambda m, a, b: getattr(m, kind)(text)


def _join_table(**names):
    def declare(m, a, b):
        from morvik_duckdb.dsl.relationship import JoinTable

        fields = {"table_name": "ab", "source_key": "s", "target_key": "t"}
        fields.update(names)
        m.Relationship("{Concept:A} links {Concept:B}", mapped_to=JoinTable(**fields))

    return declare


def _foreign_key(column):
    def declare(m, a, b):
        from morvik_duckdb.dsl.property import ForeignKey

        m.Property("{Concept:A} has {Concept:B:boss}", mapped_to=ForeignKey(column))

    return declare


def _identity(field):
    def declare(m, a, b):
        from morvik_duckdb.dsl.types import Integer

        m.Concept("K", identify_by={field: Integer, "k2": Integer})

    return declare


def _union(name):
    def declare(m, a, b):
        from morvik_duckdb.dsl.concept_union import concept_union

        concept_union(a, b, name=name)

    return declare


def _weighted_column(column):
    def declare(m, a, b):
        from morvik_duckdb.dsl.relationship import JoinTable

        m.Property(
            "{Concept:A} to {Concept:B} has {Primitive:Float:qty}",
            column_name=column,
            mapped_to=JoinTable("ab_qty", "s", "t"),
        )

    return declare


REFUSED = [
    # concept names a reading cannot write as {Concept:<name>}
    ("concept with a blank", _concept("My Thing"), "Concept name 'My Thing' cannot be used"),
    ("concept with a quote", _concept('Q"t'), "Concept name 'Q\"t' cannot be used"),
    ("concept with a hyphen", _concept("hy-phen"), "Concept name 'hy-phen' cannot be used"),
    ("concept with a non-ASCII letter", _concept("Café"), "Concept name 'Café' cannot be used"),
    ("concept with NUL", _concept("A\x00"), "cannot be used"),
    ("empty concept name", _concept(""), "Concept name '' cannot be used"),
    ("union name", _union("my union"), "Concept name 'my union' cannot be used"),
    # roles the placeholder grammar does not read
    ("role with a hyphen", _reading("Relationship", "{Concept:A} knows {Concept:B:co-author}"),
     "holds '{Concept:B:co-author}', which is not read as a placeholder"),
    ("role with a blank", _reading("Property", "{Concept:A} has {Primitive:String:first name}"),
     "which is not read as a placeholder"),
    ("role with a non-ASCII letter", _reading("Property", "{Concept:A} has {Primitive:String:prénom}"),
     "which is not read as a placeholder"),
    ("two roles", _reading("Property", "{Concept:A} has {Primitive:String:x:y}"),
     "which is not read as a placeholder"),
    # names the engine's mapping text splits at
    ("bridge table with ':'", _join_table(table_name="a:b"), "JoinTable table_name 'a:b' contains ':'"),
    ("bridge table with '!'", _join_table(table_name="a!b"), "contains '!'"),
    ("bridge source key with '#'", _join_table(source_key="s#"), "JoinTable source_key 's#' contains '#'"),
    ("bridge target key with '@'", _join_table(target_key="t@"), "contains '@'"),
    ("bridge table with NUL", _join_table(table_name="a\x00b"), "contains NUL"),
    ("index key with ','", _join_table(index_keys=["d,h"]), "JoinTable index_keys 'd,h' contains ','"),
    ("foreign key with '!'", _foreign_key("a!b"), "ForeignKey column_name 'a!b' contains '!'"),
    ("foreign key with NUL", _foreign_key("a\x00b"), "contains NUL"),
    ("bridge value column with '#'", _weighted_column("q#x"), "Property column_name 'q#x' contains '#'"),
    # identity fields the registered key list would split
    ("identity field with ','", _identity("a,b"), "identity field 'a,b'"),
    ("identity field with NUL", _identity("a\x00b"), "identity field 'a\\x00b'"),
]


@pytest.mark.parametrize("declare, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_unusable_names_are_refused_at_declaration(model, pair, declare, message):
    before = set(model._concepts)
    tables = model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
    with pytest.raises(ValueError) as error:
        declare(model, *pair)
    assert message in str(error.value)
    assert set(model._concepts) == before
    assert model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall() == tables


def test_union_name_is_refused_before_its_view_exists(model, pair):
    from morvik_duckdb.dsl.concept_union import concept_union

    with pytest.raises(ValueError, match="cannot be used"):
        concept_union(*pair, name="my union")
    assert model.con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name = 'my union'").fetchone() == (0,)


@pytest.mark.parametrize("column", ["boss:id", "boss,id", 'bo"ss', "bo ss"])
def test_foreign_key_columns_the_engine_can_read_are_carried(model, pair, column):
    """Separators that only a bridge text uses stay usable in a foreign-key column."""
    from morvik_duckdb.dsl.property import ForeignKey

    a_concept, b_concept = pair
    model.Property("{Concept:A} has {Concept:B:boss}", mapped_to=ForeignKey(column))
    model.con.execute("INSERT INTO b VALUES (1), (2)")
    quoted = '"' + column.replace('"', '""') + '"'
    model.con.execute("INSERT INTO a (aid, " + quoted + ") VALUES (10, 1), (11, 2), (12, NULL)")
    a, b = a_concept.ref(), b_concept.ref()
    df = model.where(a.boss == b).select(a.aid, b.bid).to_df()
    expected = model.con.execute(
        "SELECT a.aid, b.bid FROM a JOIN b ON a." + quoted + " = b.bid ORDER BY 1"
    ).fetchall()
    assert sorted(map(tuple, df.values.tolist())) == expected == [(10, 1), (11, 2)]


@pytest.mark.parametrize("table", ["a b", 'a"b', "a,b"])
def test_bridge_tables_named_outside_the_separators_are_carried(model, pair, table):
    from morvik_duckdb.dsl.relationship import JoinTable

    a_concept, b_concept = pair
    model.Relationship("{Concept:A} links {Concept:B}", mapped_to=JoinTable(table, "s", "t"))
    quoted = '"' + table.replace('"', '""') + '"'
    model.con.execute("INSERT INTO a VALUES (1), (2)")
    model.con.execute("INSERT INTO b VALUES (7), (8)")
    model.con.execute("INSERT INTO " + quoted + " (s, t) VALUES (1, 7), (1, 8)")
    a, b = a_concept.ref(), b_concept.ref()
    df = model.where(a.links(b)).select(a.aid, b.bid).to_df()
    expected = model.con.execute("SELECT s, t FROM " + quoted + " ORDER BY 1, 2").fetchall()
    assert sorted(map(tuple, df.values.tolist())) == expected == [(1, 7), (1, 8)]


@pytest.mark.parametrize("field", ["order id", "i'd", 'q"k', "a:b"])
def test_identity_fields_of_existing_columns_are_members_under_their_own_name(model, field):
    """A field no role can spell becomes the member of that name, with no second member beside it."""
    from morvik_duckdb.dsl.types import Integer

    concept = model.Concept("K", identify_by={field: Integer, "k2": Integer})
    model.Property("{Concept:K} has {Primitive:String:label}")
    assert list(concept.properties) == [field, "k2", "label"]
    assert concept.properties[field].column_name == field
    quoted = '"' + field.replace('"', '""') + '"'
    model.con.execute("INSERT INTO k (" + quoted + ", k2, label) VALUES (1, 2, 'x'), (3, 4, 'y')")
    k = concept.ref()
    df = model.where(k == concept.to_identity(**{field: 3, "k2": 4})).select(k.label).to_df()
    assert df["label"].tolist() == ["y"]


@pytest.mark.parametrize("road", ["direct", "parameter", "to_sql"])
def test_a_value_holding_nul_is_carried_whole(model, road):
    from morvik_duckdb.dsl.parameter import Parameter
    from morvik_duckdb.dsl.types import Integer

    concept = model.Concept("P", identify_by={"pid": Integer})
    model.Property("{Concept:P} has {Primitive:String:name}")
    model.con.execute("INSERT INTO p VALUES (1, 'a' || chr(0) || 'b'), (2, 'a'), (3, 'a' || chr(0))")
    p = concept.ref()
    expected = model.con.execute("SELECT pid FROM p WHERE name = 'a' || chr(0) || 'b'").fetchall()
    if road == "direct":
        rows = model.where(p.name == "a\x00b").select(p.pid).to_df().values.tolist()
    else:
        q = model.where(p.name == "a\x00b", p.pid >= Parameter("low")).select(p.pid)
        if road == "parameter":
            rows = q.to_df({"low": 0}).values.tolist()
        else:
            rows = model.con.execute(q.to_sql(), {"low": 0}).fetchall()
    assert [tuple(r) for r in rows] == expected == [(1,)]


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "is empty"),
        (None, "is empty"),
        ("__x", "starts with '__'"),
        ("x\x00y", "contains NUL"),
    ],
)
@pytest.mark.parametrize("on", ["expression", "variable"])
def test_alias_refuses_names_results_could_not_show(model, name, message, on):
    from morvik_duckdb.dsl.types import Integer

    concept = model.Concept("P", identify_by={"pid": Integer})
    p = concept.ref()
    target = p.pid if on == "expression" else p
    if on == "variable" and name is None:
        assert p.alias(None) is p.alias  # no argument reads the variable's own alias
        return
    with pytest.raises(ValueError, match="alias\\(.*\\): the output column name " + message):
        target.alias(name)


def test_pivot_labels_go_through_the_same_check(model):
    from morvik_duckdb.dsl.types import Integer

    concept = model.Concept("P", identify_by={"pid": Integer})
    model.Property("{Concept:P} has {Primitive:String:kind}")
    p = concept.ref()
    with pytest.raises(ValueError, match="is empty"):
        model.select(p.pid).pivot(p.pid, p.kind, p.pid, {"a": ""})
