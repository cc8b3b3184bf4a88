"""A graph call's node columns read as the node variables' keys, against networkx.

Where a node variable of the call is read nowhere but as the call's argument and its projected key
(and its concept, the graph's node concept, is keyed by one text or whole-number column whose rows
are unique), the compiled statement reads the key from the call's rows instead of joining the node
table. The rows, column names and dtypes must stay what the join gave: checked on node tables with
and without a primary key, keyed by text and by integers of two widths, with a NULL key stored, for
queries that drop the join and queries that keep it (another property read, a filter on the
variable, two calls sharing it).
"""

import networkx as nx
import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph
from random_graphs import add_edge_rows

NODES = {"a": "x", "b": "x", "c": "y", "d": "x", "e": "y", "f": "y", "g": "x"}
EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e"), ("e", "c"), ("f", "g"), ("a", "d")]
TABLES = [("VARCHAR", " PRIMARY KEY"), ("VARCHAR", ""), ("BIGINT", " PRIMARY KEY"), ("BIGINT", ""),
          ("INTEGER", "")]


@pytest.fixture(scope="module", params=TABLES,
                ids=["text-keyed", "text-no-key", "int-keyed", "int-no-key", "int32-no-key"])
def graph(request):
    sql_type, key = request.param
    model = md.Model()
    names = {n: (n if sql_type == "VARCHAR" else i) for i, n in enumerate(NODES)}
    model.con.execute(f"CREATE TABLE person (id {sql_type}{key}, grp VARCHAR)")
    model.con.execute("INSERT INTO person VALUES " + ", ".join(f"('{names[n]}', '{grp}')" for n, grp in NODES.items()))
    if not key:
        model.con.execute("INSERT INTO person VALUES (NULL, 'x')")
    kind = md.String if sql_type == "VARCHAR" else md.Integer
    person = model.Concept("Person", table_name="person", identify_by={"id": kind})
    model.Property(f"{person} has {md.String:grp}")
    g = Graph(model, directed=True, weighted=False, node_concept=person)
    add_edge_rows(model, g, [(names[u], names[v]) for u, v in EDGES])
    nxg = nx.DiGraph([(names[u], names[v]) for u, v in EDGES])
    nxg.add_nodes_from(names.values())
    yield model, g, person, names, nxg
    model.close()


def _rows(df):
    return sorted(tuple(row) for row in df.itertuples(index=False))


def _key_dtype(model):
    return model.con.execute("SELECT id FROM person WHERE id IS NOT NULL").df()["id"].dtype


def _components(nxg):
    label = {}
    for i, members in enumerate(nx.weakly_connected_components(nxg)):
        for node in members:
            label[node] = i
    return label


def _same_partition(rows, label):
    """Whether (node, component) rows give each node once and group the nodes as `label` does."""
    nodes = [r[0] for r in rows]
    if sorted(nodes, key=str) != sorted(label, key=str):
        return False
    pairs = {(label[u], c) for u, c in rows}
    return len(pairs) == len({label[u] for u, _ in rows}) == len({c for _, c in rows})


QUERIES = ["component reading query", "degree", "outneighbor", "distance from a pinned node",
           "another property read", "a filter on the variable", "two calls share the variable"]


def _queries(g, person, names):
    """Query makers by name (QUERIES)."""
    s, t, h = person.ref("s"), person.ref("t"), person.ref("h")
    d, n = md.Float.ref("d"), md.Integer.ref("n")
    return {
        "component reading query": lambda: g.weakly_connected_component()._reading_query(),
        "degree": lambda: g.model.select(s.id, n).where(g.degree()(s, n)),
        "outneighbor": lambda: g.model.select(s.id, t.id).where(g.outneighbor()(s, t)),
        "distance from a pinned node": lambda: g.model.select(s.id, t.id, d).where(
            g.distance(from_=h)(s, t, d), h.id == names["a"]),
        "another property read": lambda: g.model.select(s.id, s.grp, n).where(g.degree()(s, n)),
        "a filter on the variable": lambda: g.model.select(s.id, n).where(g.degree()(s, n), s.grp == "x"),
        "two calls share the variable": lambda: g.model.select(s.id, n, md.Integer.ref("m")).where(
            g.degree()(s, n), g.outdegree()(s, md.Integer.ref("m"))),
    }


def _expected(name, model, nxg, names):
    grp = {names[k]: v for k, v in NODES.items()}
    degree = {u: nxg.in_degree(u) + nxg.out_degree(u) for u in nxg}
    if name == "degree":
        return sorted(degree.items(), key=str)
    if name == "outneighbor":
        return sorted(nxg.edges(), key=str)
    if name == "distance from a pinned node":
        return sorted(((names["a"], t, float(k)) for t, k in nx.single_source_shortest_path_length(
            nxg, names["a"]).items()), key=str)
    if name == "another property read":
        return sorted(((u, grp[u], k) for u, k in degree.items()), key=str)
    if name == "a filter on the variable":
        return sorted(((u, k) for u, k in degree.items() if grp[u] == "x"), key=str)
    if name == "two calls share the variable":
        return sorted(((u, k, nxg.out_degree(u)) for u, k in degree.items()), key=str)
    return None


@pytest.mark.parametrize("name", QUERIES)
def test_node_rows_equal_networkx_with_the_node_table_key_types(graph, name):
    model, g, person, names, nxg = graph
    query = _queries(g, person, names)[name]()
    df = query.to_df()
    raw = model.con.execute(query.to_sql()).df()
    assert list(raw.columns) == list(df.columns)
    key_dtype = _key_dtype(model)
    node_columns = [c for c in df.columns if c.endswith("id")]
    assert node_columns and all(df[c].dtype == key_dtype for c in node_columns)
    expected = _expected(name, model, nxg, names)
    for frame in (df, raw):
        rows = sorted(_rows(frame), key=str)
        if expected is None:
            assert _same_partition(rows, _components(nxg))
        else:
            assert [tuple(r) for r in rows] == [tuple(e) for e in expected]


def test_the_node_table_join_is_dropped_only_where_nothing_else_reads_the_node(graph):
    """Keys read from the call's rows where nothing but the call and the key's projection reads the
    variable; a variable read elsewhere keeps its table's join."""
    model, g, person, names, nxg = graph
    queries = _queries(g, person, names)
    for name, dropped in [("component reading query", True), ("distance from a pinned node", True),
                          ("another property read", False), ("a filter on the variable", False),
                          ("two calls share the variable", False)]:
        assert ('FROM "person"' not in queries[name]().to_sql()) == dropped, name


def test_inside_an_open_transaction_the_rows_are_the_stored_graph_s(graph):
    """The engine reads committed rows only: a node deleted in the caller's open transaction is
    still one of the stored graph's nodes until the delete commits."""
    model, g, person, names, nxg = graph
    before = _rows(g.weakly_connected_component().to_df())
    model.con.execute("BEGIN TRANSACTION")
    try:
        model.con.execute("DELETE FROM person WHERE id = ?", [names["g"]])
        assert _rows(g.weakly_connected_component().to_df()) == before
    finally:
        model.con.execute("ROLLBACK")
    assert _rows(g.weakly_connected_component().to_df()) == before
