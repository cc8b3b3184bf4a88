"""A small model for the filter-less define tests, built afresh as often as a test needs it."""

import pytest


class World:
    """Person (id), its subtype Employee, City (name, country), their members, and a few rows."""

    def __init__(self):
        from morvik_duckdb import Integer, Model, String

        m = Model("define")
        person = m.Concept("Person", identify_by={"id": Integer})
        city = m.Concept("City", identify_by={"name": String, "country": String})
        m.Property(f"{person} has {Integer:age}")
        m.Property(f"{person} has {String:name}")
        m.Property(f"{person} reports to {person:manager}")
        m.Property(f"{person} lives in {city:home}")
        self.knows = m.Relationship(f"{person} knows {person:friend}")
        self.visits = m.Relationship(f"{person} visits {city:place}")
        self.tagged = m.Relationship(f"{person} is tagged {String:tag}")
        self.active = m.Relationship(f"{person} is active")
        self.sends = m.Relationship(f"{person} sends {person:to} via {city:hub}")
        m.Property(f"{city} has {Integer:population}")
        self.houses = m.Relationship(f"{city} houses {person:resident}")
        # A subtype keeps bridges of its own.
        self.employee = m.Concept("Employee", extends=[person])
        m.con.execute("INSERT INTO employee (id, name) VALUES (7, 'Di')")
        m.con.execute(
            "INSERT INTO person (id, name, age, manager_id) VALUES "
            "(1, 'Ann', NULL, 3), (2, 'Bo', 20, 3), (3, 'Cy', 50, NULL)"
        )
        # Underscores inside the parts: the composite identity must escape them.
        m.con.execute("INSERT INTO city (name, country) VALUES ('a_b', 'c'), ('a', 'b_c'), ('Oslo', 'NO')")
        self.m, self.person, self.city = m, person, city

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
def worlds():
    """Factory of fresh `World`s, closed after the test."""
    made = []

    def make():
        made.append(World())
        return made[-1]

    yield make
    for world in made:
        world.close()


@pytest.fixture
def world(worlds):
    return worlds()


@pytest.fixture(scope="module")
def _reference_world():
    world = World()
    yield world
    world.close()


@pytest.fixture
def state_after_sql(_reference_world):
    """Every table of a world as hand-written statements leave it.

    The statements run on one world of the module inside a transaction that
    is rolled back, so the next test finds it unchanged.
    """
    con = _reference_world.m.con

    def run(statements):
        con.execute("BEGIN TRANSACTION")
        try:
            for statement in statements:
                con.execute(statement)
            return _reference_world.tables()
        finally:
            con.rollback()

    return run
