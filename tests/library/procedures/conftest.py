"""A small graph model for the procedure tests, built afresh as often as a test needs it."""

import pytest


class Graph:
    """Node (id) with a distance, a label, a parent link, a frontier flag, edges, weighted
    edges and tags; Team (id) whose members are linked by a key on the node's table."""

    EDGES = [(1, 2), (2, 3), (3, 4), (1, 3)]

    def __init__(self):
        from morvik_duckdb import ForeignKey, Integer, Model, String

        m = Model("procedures")
        node = m.Concept("Node", identify_by={"id": Integer})
        team = m.Concept("Team", identify_by={"id": Integer})
        self.dist = m.Property(f"{node} has {Integer:dist}")
        self.label = m.Property(f"{node} has {String:label}")
        self.parent = m.Property(f"{node} has parent {node:parent}")
        self.frontier = m.Relationship(f"{node} is frontier")
        self.next = m.Relationship(f"{node} links to {node:next}")
        self.cost = m.Relationship(f"{node} reaches {node:dst} for {Integer:cost}")
        self.tagged = m.Relationship(f"{node} is tagged {String:tag}")
        self.members = m.Relationship(f"{team} has member {node:member}", mapped_to=ForeignKey("team_id"))
        m.con.execute(
            "INSERT INTO node (id, dist, label) VALUES (1, 0, 'a'), (2, 5, 'b'), (3, NULL, 'x1'), (4, 9, 'd')"
        )
        m.con.execute("INSERT INTO team (id) VALUES (10), (20)")
        m.con.execute("UPDATE node SET team_id = 10 WHERE id IN (1, 2)")
        m.con.execute("UPDATE node SET parent_id = 1 WHERE id = 2")
        m.con.execute("INSERT INTO rel_node_next_node VALUES " + ", ".join(str(e) for e in self.EDGES))
        m.con.execute("INSERT INTO rel_node_dst_node VALUES (1, 2, 4), (2, 3, 1)")
        m.con.execute("INSERT INTO rel_node_tag VALUES (1, 'old')")
        self.m, self.node, self.team = m, node, team

    def rows(self, table):
        return sorted(self.m.con.execute('SELECT * FROM "' + table + '"').fetchall(), key=repr)

    def tables(self):
        """Every table of the model with its rows: the whole database state."""
        names = [r[0] for r in self.m.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE NOT internal AND NOT temporary ORDER BY 1"
        ).fetchall()]
        return {name: self.rows(name) for name in names}

    def close(self):
        self.m.close()


@pytest.fixture
def graphs():
    """Factory of fresh `Graph`s, closed after the test."""
    made = []

    def make():
        made.append(Graph())
        return made[-1]

    yield make
    for graph in made:
        graph.close()


@pytest.fixture
def graph(graphs):
    return graphs()


@pytest.fixture(scope="module")
def _reference_graph():
    graph = Graph()
    yield graph
    graph.close()


@pytest.fixture
def state_after_sql(_reference_graph):
    """Every table of a graph as hand-written statements leave it.

    The statements run on one graph of the module inside a transaction that
    is rolled back, so the next test finds it unchanged.
    """
    con = _reference_graph.m.con

    def run(statements):
        con.execute("BEGIN TRANSACTION")
        try:
            for statement in statements:
                con.execute(statement)
            return _reference_graph.tables()
        finally:
            con.rollback()

    return run
