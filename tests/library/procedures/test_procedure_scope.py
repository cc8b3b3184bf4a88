"""What a procedure block may write, what it records while open, and the hidden one-row concept."""

import pytest

from morvik_duckdb import Integer, Model


def _scope_message(name):
    return (
        "Relation " + name + " is neither a procedure output (pass it as a model.procedure(...) "
        "argument) nor declared inside the procedure body -- a procedure can't mutate a global "
        "relation it wasn't given."
    )


def test_an_output_given_as_a_reference_covers_every_reference_of_it(graph):
    with graph.m.procedure(graph.node.dist) as p:
        n = graph.node.ref()
        p.assign(n.dist(1))
    assert {row[1] for row in graph.rows("node")} == {1}


@pytest.mark.parametrize("statement", [
    lambda g, p, n: p.assign(n.label("z")),
    lambda g, p, n: p.with_arity(0).upsert(n.label("z")),
    lambda g, p, n: p.empty(g.label),
], ids=["assign", "upsert", "empty"])
def test_a_relation_not_given_is_refused_before_anything_runs(graph, statement):
    before = graph.tables()
    with graph.m.procedure(graph.dist) as p:
        with pytest.raises(ValueError) as refused:
            statement(graph, p, graph.node.ref())
    assert str(refused.value) == _scope_message("'label'")
    assert graph.tables() == before


def test_empty_checks_the_scope_before_resolving(graph):
    with graph.m.procedure(graph.dist) as p:
        with pytest.raises(ValueError, match="is neither a procedure output"):
            p.empty(object())


def test_empty_of_a_reference_passes_the_scope_and_is_refused_by_resolution(graph):
    with graph.m.procedure(graph.dist) as p:
        with pytest.raises(ValueError, match="^Unsupported relation type for procedural DML: PropertyReference$"):
            p.empty(graph.node.dist)


def test_relations_declared_inside_are_writable(graph):
    from morvik_duckdb import String

    m = graph.m
    with m.procedure() as p:
        note = m.Property(f"{graph.node} has {String:note}")
        seen = m.Relationship(f"{graph.node} was seen by {graph.node:seer}")
        n, s = graph.node.ref(), graph.node.ref()
        p.assign(n.note("hi"), n.id == 1)
        p.assign(seen(n, s), n.next(s), n.id == 1)
    assert [row for row in graph.rows("node") if row[0] == 1][0][-1] == "hi"
    assert graph.rows("rel_node_seer_node") == [(1, 2), (1, 3)]
    assert note is not None


def test_the_declaration_operations_come_back_after_the_block_whatever_happened(graph):
    m = graph.m
    with pytest.raises(KeyError):
        with m.procedure() as p:
            assert m.Concept == p._wrap_concept
            raise KeyError("body")
    assert {"Concept", "Property", "Relationship"}.isdisjoint(vars(m))
    assert m.Concept.__func__ is Model.Concept


def test_nested_blocks_record_inner_declarations_in_both(graph):
    m = graph.m
    with m.procedure() as outer:
        with m.procedure() as inner:
            flag = m.Relationship(f"{graph.node} is marked")
        assert m.Relationship == outer._wrap_relationship
        later = m.Relationship(f"{graph.node} is checked")
    assert id(flag) in outer._local_ids and id(flag) in inner._local_ids
    assert id(later) in outer._local_ids and id(later) not in inner._local_ids


# -- the hidden one-row concept -------------------------------------------------------


def test_a_concept_less_property_is_anchored_to_one_row(graph):
    m = graph.m
    with m.procedure() as p:
        counter = m.Property(f"{Integer:counter}")
        p.assign(counter(5))
        total = m.Property(f"{Integer:total}")
        p.assign(total(counter + 1))
    assert graph.rows("_procsingleton") == [(0, 5, 6)]
    # Later blocks reuse it, with no second row.
    with m.procedure(counter) as p:
        p.assign(counter(counter * 2))
    assert graph.rows("_procsingleton") == [(0, 10, 6)]
    assert m._proc_singleton is m._concepts["_ProcSingleton"]


def test_a_concept_less_property_of_one_block_is_not_in_scope_in_the_next(graph):
    m = graph.m
    with m.procedure() as p:
        counter = m.Property(f"{Integer:counter}")
    with m.procedure() as p:
        with pytest.raises(ValueError, match="^Relation 'counter' is neither"):
            p.assign(counter(1))


def test_a_placeholder_anywhere_in_the_reading_declares_an_ordinary_property(graph):
    m = graph.m
    with m.procedure() as p:
        rank = m.Property(f"rank of {graph.node} is {Integer:rank}")
        p.assign(graph.node.rank(graph.node.id * 10))
    assert getattr(m, "_proc_singleton", None) is None
    assert sorted(r[0] for r in m.con.execute("SELECT rank FROM node").fetchall()) == [10, 20, 30, 40]
    assert rank.source_concept_name == "Node"


def test_a_singleton_row_a_model_before_this_one_wrote_is_kept(tmp_path):
    path = str(tmp_path / "db.duckdb")
    rows = []
    for step in (lambda p, c: p.assign(c(1)), lambda p, c: p.with_arity(0).upsert(c(c + 1))):
        m = Model("file", db_path=path)
        with m.procedure() as p:
            step(p, m.Property(f"{Integer:counter}"))
        rows.append(m.con.execute('SELECT * FROM "_procsingleton"').fetchall())
        m.close()
    assert rows == [[(0, 1)], [(0, 2)]]


def test_a_bare_property_call_outside_a_block_is_refused(graph):
    from morvik_duckdb.reasoners.rules.procedural_dml import extract_consequence

    with pytest.raises(ValueError, match="^Bare \\(concept-less\\) Property calls must be declared inside"):
        extract_consequence(graph.dist(1))
