"""Node-set parameters of graph algorithms (`of`, `from_`, `to`, `between`, `full`) against networkx.

A node set is named by a reference of the query: its filters narrow the set, and a reference that
stands only for its set adds no rows. Every algorithm that takes a set is run with each of its sets,
the set given unfiltered (the concept itself) or filtered (a reference filtered on the key, or on
another property), on node tables with and without a primary key, through `to_df` and through the
SQL of `to_sql` run on the connection.
"""

import itertools
import math

import networkx as nx
import pytest

import morvik_duckdb as md
from morvik_duckdb.reasoners.graph import Graph
from random_graphs import add_edge_rows

NODES = {"a": "x", "b": "x", "c": "y", "d": "x", "e": "y", "f": "y", "g": "x"}
EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e"), ("e", "c"), ("f", "g"), ("a", "d")]

PER_NODE = ["neighbor", "degree", "triangle_count", "local_clustering_coefficient", "weakly_connected_component"]
PAIRS = ["jaccard_similarity", "adamic_adar", "preferential_attachment", "common_neighbor", "reachable", "distance"]
TRIANGLES = ["unique_triangle", "triangle"]
CASES = (
    [(algo, "of") for algo in PER_NODE]
    + [(algo, s) for algo in PAIRS for s in ("from_", "to", "between", "full")]
    + [(algo, "full") for algo in TRIANGLES]
)
# How the set is given: the concept itself, a reference filtered on its key, a reference filtered
# on another property. (A reference that stands nowhere else in the query names no set the query
# knows and is refused.)
FILTERS = {
    "concept": None,
    "key": lambda h: h.id.isin(["a", "c", "d", "f"]),
    "property": lambda h: h.grp == "x",
}
MEMBERS = {
    "concept": set(NODES),
    "key": {"a", "c", "d", "f"},
    "property": {n for n, grp in NODES.items() if grp == "x"},
}


@pytest.fixture(scope="module", params=[True, False], ids=["keyed", "no-key"])
def graph(request):
    model = md.Model()
    key = " PRIMARY KEY" if request.param else ""
    model.con.execute(f"CREATE TABLE person (id VARCHAR{key}, grp VARCHAR)")
    model.con.execute("INSERT INTO person VALUES " + ", ".join(f"('{n}', '{grp}')" for n, grp in NODES.items()))
    person = model.Concept("Person", table_name="person", identify_by={"id": md.String})
    model.Property(f"{person} has {md.String:grp}")
    g = Graph(model, directed=False, weighted=False, node_concept=person)
    add_edge_rows(model, g, EDGES)
    yield model, g, person
    model.close()


def oracle(algo, node_set, members):
    """The rows networkx gives for the algorithm with the node set, keys as text."""
    G = nx.Graph()
    G.add_nodes_from(NODES)
    G.add_edges_from(EDGES)
    nodes = sorted(NODES)
    if algo in PER_NODE:
        rows = set()
        for u in sorted(members):
            if algo == "neighbor":
                rows |= {(u, v) for v in G[u]}
            elif algo == "degree":
                rows.add((u, G.degree(u)))
            elif algo == "triangle_count":
                rows.add((u, nx.triangles(G, u)))
            elif algo == "local_clustering_coefficient":
                rows.add((u, nx.clustering(G, u)))
            else:
                component = nx.node_connected_component(G, u)
                rows.add((u, min(nodes.index(n) for n in component)))
        return rows
    if algo in TRIANGLES:
        found = {tuple(sorted(t)) for t in nx.enumerate_all_cliques(G) if len(t) == 3}
        inside = [t for t in found if set(t) <= members]
        if algo == "unique_triangle":
            return set(inside)
        return {p for t in inside for p in itertools.permutations(t)}
    sources = members if node_set in ("from_", "between", "full") else set(NODES)
    targets = members if node_set in ("to", "between", "full") else set(NODES)
    rows = set()
    for u in sources:
        for v in targets:
            nu, nv = set(G[u]), set(G[v])
            if algo == "reachable":
                if v in nx.node_connected_component(G, u):
                    rows.add((u, v))
            elif algo == "distance":
                if nx.has_path(G, u, v):
                    rows.add((u, v, float(nx.shortest_path_length(G, u, v))))
            elif u == v:
                continue
            elif algo == "jaccard_similarity":
                rows.add((u, v, len(nu & nv) / len(nu | nv) if nu | nv else 0.0))
            elif algo == "adamic_adar":
                rows.add((u, v, sum(1 / math.log(G.degree(w)) for w in nu & nv)))
            elif algo == "preferential_attachment":
                rows.add((u, v, float(len(nu) * len(nv))))
            else:
                rows |= {(u, v, w) for w in nu & nv if w not in (u, v)}
    return rows


def query(model, g, person, algo, node_set, how, named=True):
    """The algorithm's query; `named` false gives every reference the model's generated alias, the
    set's reference made first, so that its alias is not the one its place in the query gives."""
    rel = getattr(g, algo)
    columns = rel(**{node_set: person}).column_types
    h = person.ref("h") if named else person.ref()
    refs = [(person.ref("n%d" % i) if named else person.ref()) if t is person
            else (t.ref("v%d" % i) if named else t.ref()) for i, t in enumerate(columns)]
    call = rel(**{node_set: person if how == "concept" else h})(*refs)
    projections = [r.id if t is person else r for r, t in zip(refs, columns)]
    filters = [call] + ([FILTERS[how](h)] if FILTERS[how] else [])
    return model.select(*projections).where(*filters)


def rounded(rows):
    return {tuple(round(x, 9) if isinstance(x, float) else x for x in row) for row in rows}


@pytest.mark.parametrize("how", FILTERS)
@pytest.mark.parametrize("algo, node_set", CASES)
def test_node_set_rows_equal_networkx(graph, algo, node_set, how):
    model, g, person = graph
    q = query(model, g, person, algo, node_set, how)
    expected = rounded(oracle(algo, node_set, MEMBERS[how]))
    by_df = [tuple(r) for r in q.to_df().itertuples(index=False)]
    by_sql = model.con.execute(q.to_sql()).fetchall()
    for rows in (by_df, by_sql):
        assert len(rows) == len(set(rows)), "a row is repeated"
        assert rounded(rows) == expected


@pytest.mark.parametrize("algo, node_set", [c for c in CASES if c[1] != "full"])
def test_node_sets_named_by_generated_aliases(graph, algo, node_set):
    """A set's reference lives on the algorithm's relationship, beside the query's own tree: the
    query's numbering of generated aliases must name it as it names its copy in the query."""
    model, g, person = graph
    model.select(person.ref().id).to_df()  # the model's counter moves on
    q = query(model, g, person, algo, node_set, "key", named=False)
    expected = rounded(oracle(algo, node_set, MEMBERS["key"]))
    assert rounded(tuple(r) for r in q.to_df().itertuples(index=False)) == expected
    assert rounded(model.con.execute(q.to_sql()).fetchall()) == expected


def test_a_set_variable_also_read_elsewhere(graph):
    model, g, person = graph
    s, t, h = person.ref("s"), person.ref("t"), person.ref("h")
    d = md.Float.ref("d")
    # from_ binds a variable the query also reads to the source column.
    rows = model.select(h.grp, s.id, t.id, d).where(g.distance(from_=h)(s, t, d), h.id == "f").to_df()
    assert sorted(map(tuple, rows.values.tolist())) == [("y", "f", "f", 0.0), ("y", "f", "g", 1.0)]
    # The set variable as one of the call's arguments: the other end is in the set too.
    j = md.Float.ref("j")
    rows = model.select(s.id, t.id, j).where(g.jaccard_similarity(between=s)(s, t, j), s.grp == "y").to_df()
    assert sorted((u, v) for u, v, _ in rows.values.tolist()) == sorted(
        (u, v) for u in "cef" for v in "cef" if u != v
    )
    # between over a variable read elsewhere and bound to no column would repeat every row.
    with pytest.raises(Exception, match="between=h names a node set that covers several columns"):
        model.select(h.grp, s.id, t.id, j).where(g.jaccard_similarity(between=h)(s, t, j)).to_df()


def test_two_calls_share_one_set(graph):
    model, g, person = graph
    s, t, h = person.ref("s"), person.ref("t"), person.ref("h")
    d = md.Integer.ref("d")
    rows = model.select(s.id, t.id, d).where(
        g.reachable(from_=h)(s, t), g.degree(of=h)(s, d), h.id.isin(["f", "g"])
    ).to_df()
    assert sorted(map(tuple, rows.values.tolist())) == [("f", "f", 1), ("f", "g", 1), ("g", "f", 1), ("g", "g", 1)]


def _person_graph(kind, extra_rows=()):
    """A directed graph over EDGES whose node concept Person sits on a table without a key
    constraint, keyed by `kind`, holding `extra_rows` too; the node names mapped to the keys."""
    model = md.Model()
    sql_type = "VARCHAR" if kind is md.String else "BIGINT"
    model.con.execute(f"CREATE TABLE person (id {sql_type})")
    names = {n: (n if kind is md.String else i) for i, n in enumerate(NODES)}
    rows = list(names.values()) + [names.get(r, r) for r in extra_rows]
    model.con.execute("INSERT INTO person VALUES " + ", ".join("(NULL)" if r is None else f"('{r}')" for r in rows))
    person = model.Concept("Person", table_name="person", identify_by={"id": kind})
    g = Graph(model, directed=True, weighted=False, node_concept=person)
    add_edge_rows(model, g, [(names[u], names[v]) for u, v in EDGES])
    return model, g, person, names


def _distance_query(model, g, person, pin):
    h, s, t, d = person.ref("h"), person.ref("s"), person.ref("t"), md.Float.ref("d")
    return model.select(s.id, t.id, d).where(g.distance(from_=h)(s, t, d), pin(h))


@pytest.mark.parametrize("kind, keys", [
    (md.String, ["a", "zz"]),          # one key is no node
    (md.String, ["zz"]),               # none is
    (md.Integer, [1, 3, 99]),
])
def test_distance_from_pinned_keys_that_are_not_all_nodes(kind, keys):
    """A source set pinned to keys is computed from the keys that are nodes of the node table; keys
    without a row give no rows, on text and integer keys, with a NULL key stored."""
    model, g, person, names = _person_graph(kind, [None])
    nxg = nx.DiGraph([(names[u], names[v]) for u, v in EDGES])
    nxg.add_nodes_from(names.values())
    want = sorted((s, t, float(d)) for s in keys if s in nxg
                  for t, d in nx.single_source_shortest_path_length(nxg, s).items())
    try:
        for pin in ([lambda h: h.id == keys[0]] if len(keys) == 1 else []) + [lambda h: h.id.isin(keys)]:
            query = _distance_query(model, g, person, pin)
            df = query.to_df()
            key_dtype = model.con.execute("SELECT id FROM person WHERE id IS NOT NULL").df()["id"].dtype
            assert list(df.columns) == ["s_id", "t_id", "d"]
            assert df.empty or list(df.dtypes[:2]) == [key_dtype] * 2
            got = sorted((r[0], r[1], float(r[2])) for r in df.itertuples(index=False))
            assert got == want
            raw = sorted((r[0], r[1], float(r[2])) for r in model.con.execute(query.to_sql()).fetchall())
            assert raw == got
    finally:
        model.close()


def test_a_stored_duplicate_of_a_text_node_key_is_refused_as_an_identity_violation():
    """Read from the call's own rows, a text-keyed node needs its declared identity to hold on a
    table without a key constraint: a second row with a node's key is reported, as for any query
    that rests on the identity, not answered with the node's rows twice."""
    model, g, person, names = _person_graph(md.String, ["a"])
    try:
        with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Person'"):
            g.weakly_connected_component().to_df()
        model.con.execute("DELETE FROM person WHERE id = 'a'")
        model.con.execute("INSERT INTO person VALUES ('a')")
        df = g.weakly_connected_component().to_df()
        components = nx.weakly_connected_components(nx.DiGraph([(u, v) for u, v in EDGES]))
        want = sorted(sorted(c) for c in components)
        got = sorted(sorted(group) for group in df.groupby(df.columns[1])[df.columns[0]].apply(list))
        assert got == want
    finally:
        model.close()
