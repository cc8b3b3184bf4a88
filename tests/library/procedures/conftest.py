"""A small graph model for the procedure tests, built afresh as often as a test needs it."""

from fixture_models import FixtureModel, model_fixtures


class Graph(FixtureModel):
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


graphs, graph, _reference_graph, state_after_sql = model_fixtures(Graph, "graph")
