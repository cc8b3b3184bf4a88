import duckdb
import pytest

from morvik_duckdb.proxy.proxy import ConnectionProxy

EDGE = "SELECT vesk_add_edge(?, ?, ?, ?, ?)"


class FakeRaw:
    """Records every statement; edge calls can be made to fail."""

    def __init__(self, fail_edges=False):
        self.calls = []
        self.fail_edges = fail_edges

    def execute(self, sql, *args, **kwargs):
        self.calls.append((sql, args))
        if self.fail_edges and "vesk_add_edge" in sql:
            raise duckdb.CatalogException("vesk_add_edge does not exist")
        return "result"

    def extract_statements(self, text):
        raise RuntimeError("not read here")


def _edges(raw):
    """Each edge call sent, with its five parameters (a statement may hold several calls)."""
    sent = []
    for sql, args in raw.calls:
        if "vesk_add_edge" not in sql:
            continue
        calls = sql.count("vesk_add_edge(?, ?, ?, ?, ?)")
        if not calls or not args:
            sent.append((sql, args[0] if args else None))
            continue
        sent.extend((EDGE, args[0][5 * i:5 * i + 5]) for i in range(calls))
    return sent


def _run(sql, *args, fail_edges=False):
    raw = FakeRaw(fail_edges)
    res = ConnectionProxy(raw, None).execute(sql, *args)
    assert res == "result"
    return _edges(raw)


@pytest.mark.parametrize(
    "sql,args,pair",
    [
        ("INSERT INTO e (src, dst) VALUES ('A', 'B')", (), ("A", "B")),
        ("INSERT INTO e (src, dst) VALUES (?, ?)", ([1, 2],), ("1", "2")),
        ("INSERT INTO e (src, dst) VALUES ('A', ?)", ([7],), ("A", "7")),
        ("insert or ignore into \"e\" (\"src\", dst) values ('it''s', 2.5)", (), ("it's", "2.5")),
        ("INSERT INTO e (src, dst) VALUES ('A,1', 'B')", (), ("A,1", "B")),
        ("INSERT INTO e (src, dst) VALUES ('x)', 'y'), ('C', 'D')", (), ("x)", "y")),
    ],
)
def test_insert_values_reports_both_directions(sql, args, pair):
    a, b = pair
    assert _run(sql, *args) == [
        (EDGE, ["e", "src", "dst", a, b]),
        (EDGE, ["e", "dst", "src", b, a]),
    ]


@pytest.mark.parametrize(
    "sql,args",
    [
        ("INSERT INTO e (src, dst) VALUES (?, ?)", ([1],)),      # a placeholder left unbound
        ("INSERT INTO e (src, dst) VALUES (1 + 1, 2)", ()),       # an expression, not a value
        ("INSERT INTO e (src, dst) VALUES (now(), 2)", ()),
        ("INSERT INTO e (a, b, c) VALUES (1, 2, 3)", ()),
        ("SELECT 'insert into e (src, dst) values (1, 2)'", ()),  # inside a literal
        ("SELECT 1 -- insert into e (src, dst) values (1, 2)", ()),
        ("INSERT INTO e (src, dst) VALUES (1, 2); SELECT 1", ()),  # more than one statement
        ("EXPLAIN INSERT INTO e (src, dst) VALUES (1, 2)", ()),
        ("UPDATE e SET dst = 'B' WHERE src = 'A' AND w = 1", ()),
        ("UPDATE e SET dst = 'B' WHERE src = 'A' -- note", ()),
        ("INSERT INTO e (src, dst) SELECT a, b FROM nodes WHERE k = ?", ([1],)),
    ],
)
def test_nothing_reported(sql, args):
    assert _run(sql, *args) == []


def test_update_value_form():
    assert _run("UPDATE e SET dst = 'B' WHERE src = 'A';") == [
        (EDGE, ["e", "dst", "src", "B", "A"]),
        (EDGE, ["e", "src", "dst", "A", "B"]),
    ]
    assert _run("UPDATE e SET dst = ? WHERE src = ?", 5, 6)[0] == (EDGE, ["e", "dst", "src", "5", "6"])


def test_insert_select_set_form_runs_to_end_of_statement():
    edges = _run("INSERT INTO e (src, dst) SELECT a, b FROM nodes\nWHERE w > 1;")
    assert edges == [
        ("SELECT vesk_add_edge('e', 'src', 'dst', CAST(\"a\" AS VARCHAR), CAST(\"b\" AS VARCHAR)) "
         "FROM nodes\nWHERE w > 1", None),
        ("SELECT vesk_add_edge('e', 'dst', 'src', CAST(\"b\" AS VARCHAR), CAST(\"a\" AS VARCHAR)) "
         "FROM nodes\nWHERE w > 1", None),
    ]


def test_update_from_set_form_keeps_the_join():
    edges = _run("UPDATE e SET dst = val FROM s WHERE e.src = s.key")
    assert edges[0][0] == (
        "SELECT vesk_add_edge('e', 'src', 'dst', CAST(\"key\" AS VARCHAR), CAST(\"val\" AS VARCHAR)) "
        "FROM \"s\" WHERE EXISTS (SELECT 1 FROM \"e\" WHERE e.src = s.key)"
    )
    assert len(edges) == 2


def test_failing_edge_call_is_swallowed_and_mirror_still_sent():
    assert len(_run("INSERT INTO e (src, dst) VALUES ('A', 'B')", fail_edges=True)) == 2


def test_set_form_against_real_duckdb_reads_only_matching_rows():
    # A stand-in for the engine function records what it is given.
    raw = duckdb.connect()
    raw.execute("CREATE TABLE seen (v VARCHAR)")
    raw.execute("CREATE MACRO vesk_add_edge(t, a, b, x, y) AS t || ':' || a || '>' || b || ':' || x || '>' || y")
    raw.execute("CREATE TABLE e (src VARCHAR, dst VARCHAR)")
    raw.execute("CREATE TABLE s (key VARCHAR, val VARCHAR)")
    raw.execute("INSERT INTO e VALUES ('A', NULL)")
    raw.execute("INSERT INTO s VALUES ('A', 'X'), ('Z', 'Y')")
    sent = []

    class Spy:
        def execute(self, sql, *a, **k):
            res = raw.execute(sql, *a, **k)
            if "vesk_add_edge" in sql:
                sent.extend(r[0] for r in res.fetchall())
            return res

        def extract_statements(self, text):
            return raw.extract_statements(text)

    ConnectionProxy(Spy(), None).execute("UPDATE e SET dst = val FROM s WHERE e.src = s.key")
    assert sent == ["e:src>dst:A>X", "e:dst>src:X>A"]
    assert raw.execute("SELECT * FROM e").fetchall() == [("A", "X")]


@pytest.mark.parametrize(
    "sql,params,count",
    [
        ("INSERT INTO e (src, dst) VALUES (1, 2)", None, 1),
        ("INSERT INTO e (src, dst) VALUES (?, ?)", [5, 6], 1),
        ("UPDATE e SET dst = 9 WHERE src = 3", None, 2),
        ("INSERT INTO e (src, dst) SELECT src + 10, dst FROM e WHERE src = 3", None, 2),
    ],
)
def test_a_write_that_reports_edges_keeps_its_own_result(sql, params, count):
    # The edge statements run after the write on the same connection; the write's
    # count must still be what the caller fetches, from the result or the connection.
    raw = duckdb.connect()
    raw.execute("CREATE TABLE e (src INTEGER, dst INTEGER); INSERT INTO e VALUES (3, 4), (3, 5)")
    proxy = ConnectionProxy(raw, None)
    result = proxy.execute(sql, params) if params else proxy.execute(sql)
    assert result.description[0][0] == "Count"
    assert result.fetchall() == [(count,)]
    again = proxy.execute(sql, params) if params else proxy.execute(sql)
    assert again.df()["Count"].tolist() == [count]
    raw.close()


def test_a_model_connection_returns_the_count_of_an_edge_write():
    from morvik_duckdb import Integer, Model

    m = Model("edge_counts")
    try:
        person = m.Concept("Person", identify_by={"id": Integer})
        m.Relationship(f"{person} knows {person:friend}")
        m.con.execute("INSERT INTO person (id) VALUES (1), (2)")
        sql = "INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (1, 2)"
        assert m.con.execute(sql).fetchall() == [(1,)]
    finally:
        m.close()


def test_nothing_reported_where_the_engine_reads_edges_from_their_tables():
    # The engine keeps no reported edge: a report would only cost a statement.
    raw = FakeRaw()
    proxy = ConnectionProxy(raw, None)
    proxy.set_engine_database(1)
    assert proxy.execute("INSERT INTO e (src, dst) VALUES ('A', 'B')") == "result"
    assert _edges(raw) == []
