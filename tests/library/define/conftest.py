"""A small model for the filter-less define tests, built afresh as often as a test needs it."""

from fixture_models import FixtureModel, model_fixtures


class World(FixtureModel):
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


worlds, world, _reference_world, state_after_sql = model_fixtures(World, "world")
