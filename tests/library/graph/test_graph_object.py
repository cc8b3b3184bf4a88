"""The Graph object, its proxies and algorithm methods, and the wire node of an algorithm call."""

import pytest

import morvik_duckdb as md
from morvik_duckdb.compiler.ast_serializer import serialize_node
from morvik_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from morvik_duckdb.reasoners.graph.graph import _validate_aggregator


@pytest.fixture
def model():
    m = md.Model()
    yield m
    m.close()


def test_package_exports_in_order():
    import morvik_duckdb.reasoners.graph as package

    assert package.__all__ == ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
    assert md.Graph is Graph


def test_default_concepts_are_declared_once_and_adopted_after(model):
    g = Graph(model, directed=True, weighted=False)
    assert model.use_cpp_compiler is True
    assert set(model._concepts) >= {"Node", "Edge"}
    assert g.aggregator is None and g._edge_weight_relationship is None and g.EdgeWeight is None
    assert g.EdgeSrc is g._edge_src_relationship and g.EdgeSrc.name == "src"
    assert g._edge_dst_relationship.name == "dst"
    assert "weight" not in g._edge_concept.properties
    weighted = Graph(model, directed=False, weighted=True)
    assert weighted._edge_concept is g._edge_concept and weighted._node_concept is g._node_concept
    assert "weight" in g._edge_concept.properties and weighted.EdgeWeight.name == "weight"
    again = Graph(model, directed=False, weighted=True)
    assert again.EdgeWeight.prop_obj is weighted.EdgeWeight.prop_obj


def test_node_concept_given_leads_the_created_edge_members(model):
    person = model.Concept("Person", identify_by={"pid": md.String})
    g = Graph(model, directed=True, weighted=False, node_concept=person)
    assert g._node_concept is person
    assert g.EdgeSrc.prop_obj.fstring == "{Concept:Edge} has src {Concept:Person:src}"
    assert g.EdgeDst.prop_obj.fstring == "{Concept:Edge} has dst {Concept:Person:dst}"
    # One bridge per edge member, named by the member.
    tables = model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_%' "
                               "ORDER BY 1").fetchall()
    assert tables == [("rel_edge_dst_person",), ("rel_edge_src_person",)]
    assert list(g._edge_concept.properties) == ["src", "dst"]


def test_adopted_edge_concept_without_src_fails(model):
    model.Concept("Edge")
    with pytest.raises(AttributeError, match="src"):
        Graph(model, directed=True, weighted=False)


def test_given_edge_concept_takes_the_member_arguments(model):
    edge = model.Concept("Link")
    with pytest.raises(ValueError, match="requires edge_weight_relationship"):
        Graph(model, directed=True, weighted=True, edge_concept=edge)
    g = Graph(model, directed=True, weighted=False, edge_concept=edge)
    assert (g.EdgeSrc, g.EdgeDst, g.EdgeWeight) == (None, None, None)
    marker = object()
    h = Graph(model, directed=True, weighted=False, edge_weight_relationship=marker)
    assert h._edge_weight_relationship is marker


@pytest.mark.parametrize(
    "given, stored",
    [(None, None), ("SUM", "sum"), ("  max ", "max"), ("mean", "mean"), ("avg", "avg"), ("Min", "min")],
)
def test_aggregator_names_are_normalised(given, stored):
    assert _validate_aggregator(given) == stored


@pytest.mark.parametrize("given, shown", [("median", "'median'"), ("", "''"), (0, "0"), (False, "False")])
def test_unsupported_aggregators_are_refused(given, shown):
    with pytest.raises(ValueError) as err:
        _validate_aggregator(given)
    assert str(err.value) == (
        "Graph(aggregator=" + shown + ") is not a supported aggregator. Supported: avg, max, mean, min, sum, "
        "or None to keep parallel edges as separate edges (a multigraph)."
    )


def test_proxies_forward_to_their_concepts(model):
    g = Graph(model, directed=True, weighted=True)
    assert isinstance(g.Node, GraphNodeProxy) and isinstance(g.Edge, GraphEdgeProxy)
    assert g.Node.ref("n").concept is g._node_concept
    assert g.Edge.ref("e").concept is g._edge_concept
    assert g.Node.id.name == "id"
    g.Node.label = model.Property("{Concept:Node} has {Primitive:String:label}")
    assert "label" in g._node_concept.properties
    other = Graph(model, directed=False, weighted=False)
    g.Node.graph = other
    assert g.Node.graph is other


def test_edge_proxy_new_passes_only_given_members(model, monkeypatch):
    g = Graph(model, directed=True, weighted=True)
    seen = []
    monkeypatch.setattr(type(g._edge_concept), "new", lambda self, **kw: seen.append(kw) or kw, raising=False)
    g.Edge.new("a", "b")
    g.Edge.new(src="a", dst="b", weight=0.0)
    g.Edge.new(src="a")
    assert seen == [{"src": "a", "dst": "b"}, {"src": "a", "dst": "b", "weight": 0.0}, {"src": "a"}]
    with pytest.raises(TypeError):
        g.Edge.new(src="a", colour="red")
    with pytest.raises(TypeError):
        g.Edge.new("a", "b", 1.0, 2.0)


@pytest.mark.parametrize(
    "call, name, types, params",
    [
        (lambda g: g.num_nodes(), "num_nodes", ["Integer"], {}),
        (lambda g: g.degree(), "degree", ["Node", "Integer"], {"of": None}),
        (lambda g: g.weighted_degree(), "weighted_degree", ["Node", "Float"], {"of": None}),
        (lambda g: g.pagerank(0.9), "pagerank", ["Node", "Float"],
         {"damping_factor": 0.9, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False}),
        (lambda g: g.leiden(1.5), "leiden", ["Node", "Integer"], {"resolution": 1.5, "max_levels": 100, "of": None}),
        (lambda g: g.reachable(use_cache=True, depth=3), "reachable", ["Node", "Node"],
         {"full": None, "from_": None, "to": None, "between": None, "use_cache": True, "depth": 3}),
        (lambda g: g.distance(), "distance", ["Node", "Node", "Float"],
         {"full": None, "from_": None, "to": None, "between": None}),
        (lambda g: g.common_neighbor(), "common_neighbor", ["Node", "Node", "Node"],
         {"full": None, "from_": None, "to": None, "between": None}),
        (lambda g: g.triangle(), "triangle", ["Node", "Node", "Node"], {"full": None}),
        (lambda g: g.is_connected(), "is_connected", ["Boolean"], {"use_cache": False}),
        (lambda g: g.weakly_connected_component(), "weakly_connected_component", ["Node", "Integer"],
         {"of": None, "use_cache": False}),
    ],
)
def test_methods_build_their_relationships(model, call, name, types, params):
    g = Graph(model, directed=True, weighted=False)
    rel = call(g)
    assert isinstance(rel, GraphAlgorithmRelationship)
    assert rel.name == name and rel.algo_name == name and type(rel.algo_name) is str
    assert rel.arity == len(types)
    assert [t._concept_name if t is g._node_concept else t.name for t in rel.column_types] == types
    assert list(rel.kwargs.items()) == list(params.items())
    assert rel.mapped_to is None and rel.is_concept_to_concept is False and rel.table_name is None


def test_infomap_defaults_and_diameter_range(model):
    g = Graph(model, directed=True, weighted=False)
    params = list(g.infomap().kwargs.items())
    assert len(params) == 8 and params[-2:] == [("randomization_seed", 8675309), ("diagnostic_info", False)]
    low, high = g.diameter_range()
    assert (low.name, high.name) == ("min_bound", "max_bound") and low is not high
    assert low.kwargs == {} and low.arity == 1
    assert g.degree() is not g.degree()


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.degree(g._node_concept),
        lambda g: g.pagerank(0.85, 1e-6, 200, True),
        lambda g: g.distance(use_cache=True),
        lambda g: g.num_nodes(extra=1),
        lambda g: g.reachable(name="x"),
        lambda g: g.is_connected(graph=1),
        lambda g: g.weakly_connected_component(column_types=[]),
    ],
)
def test_method_misuse_is_refused(model, call):
    g = Graph(model, directed=True, weighted=False)
    with pytest.raises(TypeError):
        call(g)


PAGERANK_WIRE = (
    "[14,pagerank,var_0,[5,,var_1][16,pagerank,,[5,,node][5,,score][5,node_concept,Node][5,edge_concept,Edge]"
    "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,1]"
    "[5,weighted,0][5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
    "[5,param_diagnostic_info,0]]]"
)


def test_wire_node_worked_example(model):
    g = Graph(model, directed=True, weighted=False)
    call = g.pagerank()(g._node_concept.ref("var_0"), md.Float.ref("var_1"))
    assert serialize_node(call) == PAGERANK_WIRE


def test_wire_node_of_a_one_column_call_on_a_weighted_graph(model):
    g = Graph(model, directed=False, weighted=True, aggregator="SUM")
    text = serialize_node(g.num_nodes()(md.Integer.ref("var_0")))
    assert text.startswith("[14,num_nodes,var_0,[16,num_nodes,,[5,,count][5,node_concept,Node]")
    assert "[5,weight_rel,weight][5,directed,0][5,weighted,1][5,aggregator,sum]]]" in text
    assert text.endswith("[5,aggregator,sum]]]")


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda g: g.degree(of=g._node_concept), "[5,param_of,node]"),
        (lambda g: g.degree(of=g._node_concept.ref("hubs")), "[5,param_of,hubs]"),
        (lambda g: g.reachable(from_=g._node_concept, use_cache=True), "[5,param_use_cache,1]"),
        (lambda g: g.eigenvector_centrality(0.000001, 200), "[5,param_tolerance,1e-06]"),
        (lambda g: g.louvain(1, 10, 0.01, 1.5e-07), "[5,param_sweep_tolerance,1.5e-07]"),
        (lambda g: g.pagerank(1e16), "[5,param_damping_factor,1e%2B16]"),
        (lambda g: g.reachable(from_=g._node_concept, note="a b,c"), "[5,param_note,a%20b%2Cc]"),
    ],
)
def test_wire_parameter_texts(model, make, text):
    g = Graph(model, directed=True, weighted=False)
    rel = make(g)
    args = [t.ref("var_%d" % i) for i, t in enumerate(rel.column_types)]
    written = serialize_node(rel(*args))
    assert text in written
    assert "param_full" not in written  # a node set left at None writes nothing


@pytest.mark.parametrize("value", ["", "unmapped"])
def test_wire_refuses_a_node_set_without_alias(model, value):
    g = Graph(model, directed=True, weighted=False)
    if value == "unmapped":
        value = g.degree()  # an algorithm relationship is mapped to no table
    rel = g.degree(of=value)
    with pytest.raises(ValueError, match=r"^degree\(of=\.\.\.\) was given a .*resolves to no query alias"):
        serialize_node(rel(g._node_concept.ref("var_0"), md.Integer.ref("var_1")))


def test_wire_refuses_an_unknown_algorithm_after_the_parameters(model):
    g = Graph(model, directed=True, weighted=False)
    rel = GraphAlgorithmRelationship(g, "mystery", arity=1, column_types=[md.Integer])
    with pytest.raises(ValueError, match="no result-column schema registered for graph algorithm 'mystery'"):
        serialize_node(rel(md.Integer.ref("var_0")))
    bad = GraphAlgorithmRelationship(g, "mystery", arity=1, column_types=[md.Integer], of="")
    with pytest.raises(ValueError, match="resolves to no query alias"):
        serialize_node(bad(md.Integer.ref("var_0")))


def test_wire_encodes_names_and_keeps_unregistered_end_concepts(model):
    import types

    link = model.Concept("Link")
    src = types.SimpleNamespace(name="from node,[x]", target_concept_name="Unregistered")
    dst = types.SimpleNamespace(name="to", target_concept_name="Link")
    g = Graph(model, directed=True, weighted=False, edge_concept=link, edge_src_relationship=src,
              edge_dst_relationship=dst)
    text = serialize_node(g.num_edges()(md.Integer.ref("var_0")))
    assert "[5,src_concept,Node][5,dst_concept,Link][5,src_rel,from%20node%2C%5Bx%5D][5,dst_rel,to]" in text
