"""The schema text, error translation, the restricted namespace and the in-process runner."""

import threading
import types

import pytest

from morvik_duckdb import Integer, Model, String
from morvik_duckdb.nlq import SandboxExecutionError, execute_morvik_code, serialize_model_schema
from morvik_duckdb.nlq.error_translation import translate_error
from morvik_duckdb.nlq.sandbox import _SAFE_BUILTINS, build_restricted_namespace
from morvik_duckdb.query.query import get_active_model, set_active_model


def test_schema_text_of_the_worked_example():
    m = Model("schema")
    try:
        Company = m.Concept("Company")
        Person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{Person} has {String:name}")
        m.Property(f"{Person} works at {Company:employer}")
        text = serialize_model_schema(m)
    finally:
        m.close()
    person = ("Concept Person  (identity: id)\n    Person.id -> Integer\n    Person.name -> String\n"
              "    Person.employer -> Company   (relationship)\n")
    assert person in text and text.endswith("\n") and not text.endswith("\n\n")
    assert "\n\n" in text


def test_schema_text_of_a_graph_and_of_nothing():
    concept = lambda name: types.SimpleNamespace(_concept_name=name)
    graph = types.SimpleNamespace(_node_concept=concept("City"), _edge_concept=concept("Road"),
                                  directed=True, weighted=False)
    empty = types.SimpleNamespace(concepts=[])
    assert serialize_model_schema(empty) == serialize_model_schema(empty, {}) == \
        "(this model declares no concepts)\n"
    lines = serialize_model_schema(empty, {"g": graph}).splitlines()
    assert lines[0] == "Graph g  (directed, unweighted; nodes: City, edges: Road)"
    assert lines[2].endswith("Available: num_nodes, num_edges, neighbor, inneighbor, outneighbor, "
                             "common_neighbor, degree, indegree, outdegree, weighted_degree, "
                             "weighted_indegree, weighted_outdegree, degree_centrality, "
                             "eigenvector_centrality, betweenness_centrality, pagerank, triangle, "
                             "unique_triangle, num_triangles, triangle_count, "
                             "local_clustering_coefficient, average_clustering_coefficient, "
                             "reachable, distance, weakly_connected_component, diameter_range, "
                             "is_connected, is_acyclic, jaccard_similarity, cosine_similarity, "
                             "adamic_adar, preferential_attachment, infomap, louvain, leiden, "
                             "label_propagation")


MODEL = types.SimpleNamespace(concepts=[types.SimpleNamespace(_concept_name=n)
                                        for n in ("Person", "query", "Person_1")])
BIND = ('Binder Error: Failed to bind dynamic query: {"exception_type":"Parser",'
        '"exception_message":"syntax error at or near X","position":"12"} trailing\nmore')


@pytest.mark.parametrize("error, model, text", [
    (SandboxExecutionError("plain sentence"), MODEL, "plain sentence"),
    (ZeroDivisionError("division by zero"), None, "ZeroDivisionError: division by zero"),
    (ValueError(""), None, "ValueError: "),
    (MemoryError(), None, "MemoryError: generated code ran out of memory"),
    (MemoryError("cannot allocate"), None, "MemoryError: cannot allocate"),
    (ValueError("Person_3 and query_12, union_3, col_1, Person_1x"), None,
     "ValueError: Person_3 and query_12, union_3, col_1, Person_1x"),
    (ValueError("Person_3 and query_2, union_3, col_1, Person_1_2, Person_1x"), MODEL,
     "ValueError: `Person` (your `.ref()` of it) and `query` (your `.ref()` of it), an internal "
     "intermediate query, col_1, `Person_1` (your `.ref()` of it), Person_1x"),
    (RuntimeError('Catalog Error: Table "vesk_query_[1, Person_1]" does not exist'), MODEL,
     "RuntimeError: Catalog Error: Table <compiled query> does not exist"),
    (RuntimeError(BIND), None,
     "RuntimeError: Binder Error: syntax error in the compiled SQL: syntax error at or near X (position 12)"),
    (RuntimeError("Failed to bind dynamic query: {bad"), None,
     "RuntimeError: Failed to bind dynamic query: {bad"),
    (RuntimeError("LATERAL join cannot contain window functions; Cannot join the WCOJ result back to concept"),
     None, "RuntimeError: LATERAL join cannot contain window functions; Cannot join the WCOJ result "
     "back to concept\n\nMorvik note: a correlated aggregate/window function referencing an outer "
     "concept isn't supported in this shape -- try `.per(...)` directly on the outer concept "
     "instead, or restructure so the aggregate doesn't need to reference the outer reference."),
])
def test_translate_error(error, model, text):
    assert translate_error(error, model) == text


def test_namespace(demo):
    model, _ = demo
    first = build_restricted_namespace(model)
    assert len(first) == 190 + 3
    assert first["Person"] is model.concept_index["Person"]
    assert first["Float"] is not build_restricted_namespace(model)["Float"]
    first["__builtins__"]["open"] = open
    assert "open" not in _SAFE_BUILTINS
    assert "open" not in build_restricted_namespace(model, graphs={})["__builtins__"]
    assert build_restricted_namespace(model, graphs={"Person": 1})["Person"] == 1


@pytest.mark.parametrize("code, message", [
    ("x = select(Person.name)", "generated code must assign its final, materialized answer"),
    ("while True:\n    pass", "generated query did not finish within 0.4s"),
])
def test_execution_errors(demo, code, message):
    with pytest.raises(SandboxExecutionError, match=message):
        execute_morvik_code(demo[0], code, timeout_seconds=0.4)


def test_result_none_and_the_active_model_is_restored(demo):
    model, _ = demo
    other = Model("other")
    try:
        set_active_model(other)
        assert execute_morvik_code(model, "x = None\nresult = x") is None
        assert get_active_model() is other
        with pytest.raises(ZeroDivisionError):
            execute_morvik_code(model, "result = 1 / 0")
        assert get_active_model() is other
    finally:
        set_active_model(model)
        other.close()


def test_renaming_a_concept_is_refused_and_undone(demo):
    model, _ = demo
    # The validator lets a plain attribute assignment through; the run is refused afterwards.
    with pytest.raises(SandboxExecutionError, match="changed a concept's identity"):
        execute_morvik_code(model, "Person.name = 'X'\nresult = len([])")
    assert model.concept_index["Person"]._concept_name == "Person"


def test_off_the_main_thread_runs_without_a_limit(demo):
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(
        execute_morvik_code(demo[0], "result = select(City.name).to_dict()", timeout_seconds=1)))
    worker.start()
    worker.join()
    assert len(outcome[0]) == 3
