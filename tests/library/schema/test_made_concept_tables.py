"""Concepts whose tables the model made on a database of its own go to the engine with their key's
facts (`vesk_register_concept_known`), without the engine's read of the tables; every other
concept's table is read.

The oracle is the same declarations on a named in-memory database, where the read always runs:
the engine's catalog must answer alike, seen through the compiled SQL and the rows of queries that
count entities (a primary key lets the engine count rows) and navigate keys."""

import os

import pytest

from morvik_duckdb import Date, Float, Integer, Model, Number, String, count

KNOWN = "vesk_register_concept_known"




def _named():
    return Model(db_path=":memory:made_concepts_" + str(os.getpid()))


# (identity of the parent concept, whether its table's key goes with its facts)
IDENTITIES = [
    ({"name": String}, True),
    ({"code": Integer}, True),
    ({"a": Integer, "b": String}, True),
    (None, False),  # no identity: the generated text id's column has a default, read
    ({"day": Date}, True),
    ({"amount": Number.size(10, 2)}, False),  # DuckDB may spell a decimal otherwise: read
]


def _declare(m, identity):
    P = m.Concept("Parent", identify_by=identity) if identity else m.Concept("Parent")
    P.weight = m.Property(f"{P} has {Float:weight}")
    K = m.Concept("Kid", identify_by={"id": Integer})
    K.parent = m.Property(f"{K} has {P:parent}")
    K.size = m.Property(f"{K} has {Float:size}")
    return P, K


def _load(m, identity):
    if identity is None:
        m.con.execute("INSERT INTO parent (weight) VALUES (1.5), (NULL), (1.5)")
        # The ids are random: taken in the order of their weights, the answers do not depend on them.
        ids = [row[0] for row in m.con.execute("SELECT id FROM parent ORDER BY weight NULLS FIRST").fetchall()]
    else:
        values = {"name": ["'p1'", "'p2'", "'p3'"], "code": ["1", "2", "3"], "day": [
            "DATE '2024-01-01'", "DATE '2024-01-02'", "DATE '2024-01-03'"], "amount": ["1.25", "2.50", "3.75"]}
        if len(identity) > 1:
            m.con.execute("INSERT INTO parent (a, b, weight) VALUES (1, 'x', 1.5), (1, 'y', NULL), (2, 'x', 1.5)")
            ids = [row[0] for row in m.con.execute("SELECT id FROM parent ORDER BY id").fetchall()]
        else:
            (column,) = identity
            m.con.execute(f"INSERT INTO parent ({column}, weight) VALUES ({values[column][0]}, 1.5), "
                          f"({values[column][1]}, NULL), ({values[column][2]}, 1.5)")
            ids = [row[0] for row in m.con.execute(f"SELECT {column} FROM parent ORDER BY 1").fetchall()]
    rows = [(10, ids[0], 2.0), (11, ids[0], None), (12, ids[1], 3.0), (13, None, 1.0)]
    for row in rows:
        m.con.execute("INSERT INTO kid (id, parent_id, size) VALUES (?, ?, ?)", list(row))


def _answers(m, P, K):
    queries = [
        m.where(P).select(P.weight, count(P).per(P.weight).alias("n")),
        m.where(K, K.parent == P).select(K.id, P.weight),
        m.where(K).select(count(K.parent).alias("n")),
    ]
    rows = [sorted((tuple(None if v != v else v for v in row) for row in q.to_df().itertuples(index=False)),
                   key=repr) for q in queries]
    return [q.to_sql() for q in queries], rows


@pytest.mark.parametrize("identity, known", IDENTITIES, ids=lambda v: repr(v))
def test_concepts_of_made_tables_answer_as_the_read_ones(identity, known, sent):
    own, named = Model(), _named()
    try:
        answers, functions = [], []
        for m in (own, named):
            sent.clear()
            concepts = _declare(m, identity)
            _load(m, identity)
            answers.append(_answers(m, *concepts))
            functions.append(list(sent))
        assert answers[0] == answers[1]
        # The model's own database sends the kid's facts (its key's type is spelled alike) and the
        # parent's where its key's type is too; a parent of another type is read. The named
        # database's concepts are always read.
        own_sent, named_sent = functions
        assert own_sent.count(KNOWN) >= (2 if known else 1)
        if not known:
            assert "vesk_register_concept" in own_sent
        assert KNOWN not in named_sent
    finally:
        own.close()
        named.close()


# Between the declarations and the flush of their registrations, the parent's table changes by a
# road the model sees: it loses its primary key. The count must then take the form of a table
# without one, as on the database where the table is read.
CHANGES = {
    "the raw connection": lambda m: m.con.raw_connection().execute(
        "DROP TABLE parent; CREATE TABLE parent (name VARCHAR, weight DOUBLE)"),
    "a cursor": lambda m: m.con.cursor().execute(
        "DROP TABLE parent; CREATE TABLE parent (name VARCHAR, weight DOUBLE)"),
    "statements through the model": lambda m: [
        m.con.execute("DROP TABLE parent"), m.con.execute("CREATE TABLE parent (name VARCHAR, weight DOUBLE)")],
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_before_the_flush_reads_the_table(change, sent):
    own, named = Model(), _named()
    try:
        compiled = []
        for m in (own, named):
            P = m.Concept("Parent", identify_by={"name": String})
            P.weight = m.Property(f"{P} has {Float:weight}")
            CHANGES[change](m)
            m.con.execute("INSERT INTO parent VALUES ('p1', 1.0), ('p1', 2.0)")
            query = m.where(P).select(count(P).alias("n"))
            compiled.append(query.to_sql())
        assert compiled[0] == compiled[1]
        if change != "statements through the model":
            # Those send the queue before their statements run, while the facts still held.
            assert KNOWN not in sent
    finally:
        own.close()
        named.close()


def test_a_concept_declared_after_a_statement_is_read(sent):
    m = Model()
    try:
        m.Concept("First", identify_by={"id": Integer})
        m.con.execute("SELECT 1").fetchall()
        assert sent.count(KNOWN) == 1
        sent.clear()
        # A read changes no table: the next concept's facts still go with it.
        m.Concept("Second", identify_by={"id": Integer})
        m.con.execute("SELECT 1").fetchall()
        assert sent.count(KNOWN) == 1 and "vesk_register_concept" not in sent
        sent.clear()
        m.con.execute("CREATE TABLE side (x INTEGER)")
        m.Concept("Third", identify_by={"id": Integer})
        m.con.execute("SELECT 1").fetchall()
        assert KNOWN not in sent and "vesk_register_concept" in sent
    finally:
        m.close()
