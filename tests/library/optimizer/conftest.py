"""Models with declared inverses and partitions."""

import pytest


@pytest.fixture
def staff():
    """People with a boss (functional, declared the inverse of `manages`), a mentor relation
    whose way back is declared at most one, and a dept with an optional link."""
    import types

    from morvik_duckdb import Integer, Model

    m = Model()
    person = m.Concept("Person", identify_by={"pid": Integer})
    dept = m.Concept("Dept", identify_by={"did": Integer})
    m.Property("{Concept:Person} has {Primitive:String:name}")
    m.Property("{Concept:Person} has {Primitive:Integer:age}")
    m.Property("{Concept:Dept} has {Primitive:String:title}")
    boss = m.Property("{Concept:Person} has {Concept:Person:boss}", inverse="manages")
    manages = m.Relationship("{Concept:Person} manages {Concept:Person:manages}", inverse="boss")
    mentors = m.Relationship("{Concept:Person} mentors {Concept:Person:mentors}")
    mentored_by = m.Relationship(
        "{Concept:Person} is mentored by {Concept:Person:mentored_by}", inverse="mentors"
    )
    mentored_by._max_cardinality = 1
    works = m.Relationship("{Concept:Person} works in {Concept:Dept:works_in}")
    m.Property("{Concept:Person} has {Concept:Person:partner}", inverse="partner")
    m.con.execute(
        "INSERT INTO person (pid, name, age, boss_id) VALUES (1, 'ann', 50, NULL), "
        "(2, 'bob', 40, 1), (3, 'cy', NULL, 1), (4, 'di', 30, 2), (5, 'ed', 25, 2), (6, 'flo', 60, NULL)"
    )
    m.con.execute("INSERT INTO rel_person_manages_person VALUES (1, 2), (1, 3), (2, 4), (2, 5)")
    m.con.execute(
        "UPDATE person SET partner_id = CASE pid WHEN 1 THEN 6 WHEN 6 THEN 1 WHEN 2 THEN 3 "
        "WHEN 3 THEN 2 END"
    )
    m.con.execute("INSERT INTO rel_person_mentors_person VALUES (1, 4), (6, 5), (2, 3)")
    m.con.execute(
        "INSERT INTO rel_person_mentored_by_person VALUES (4, 1), (5, 6), (3, 2)"
    )
    m.con.execute("INSERT INTO dept (did, title) VALUES (10, 'ops'), (20, 'lab')")
    m.con.execute("INSERT INTO rel_person_works_in_dept VALUES (1, 10), (2, 10), (4, 20)")
    yield types.SimpleNamespace(
        m=m, P=person, D=dept, boss=boss, manages=manages, mentors=mentors,
        mentored_by=mentored_by, works=works,
    )
    m.close()


@pytest.fixture
def shop():
    """Sales partitioned by region, readings by ranges of their tick (open at either end), and
    logs in one partition open at both ends; some amounts and levels are unknown."""
    import types

    from morvik_duckdb import Integer, Model

    m = Model()
    sale = m.Concept(
        "Sale", identify_by={"sid": Integer}, partition_by="region",
        partitions={"eu": "EU", "us": "US", "apac": "APAC"},
    )
    m.Property("{Concept:Sale} has {Primitive:String:region}")
    m.Property("{Concept:Sale} has {Primitive:Integer:amount}")
    reading = m.Concept(
        "Reading", identify_by={"rid": Integer}, partition_by="tick",
        partitions={"old": (None, 100), "mid": (100, 200), "new": (200, None)},
    )
    m.Property("{Concept:Reading} has {Primitive:Integer:tick}")
    m.Property("{Concept:Reading} has {Primitive:Integer:level}")
    log = m.Concept(
        "Log", identify_by={"lid": Integer}, partition_by="level",
        partitions={"all": (None, None)},
    )
    m.Property("{Concept:Log} has {Primitive:Integer:level}")
    m.Property("{Concept:Log} has {Primitive:String:text}")
    m.con.execute(
        "INSERT INTO sale (sid, region, amount) VALUES (1, 'EU', 10), (2, 'EU', NULL), "
        "(3, 'US', 7), (4, 'APAC', 3), (5, 'US', NULL), (6, 'APAC', 12)"
    )
    m.con.execute(
        "INSERT INTO reading (rid, tick, level) VALUES (1, 5, 1), (2, 99, NULL), (3, 100, 2), "
        "(4, 150, 3), (5, 199, NULL), (6, 200, 4), (7, 420, 5)"
    )
    m.con.execute(
        "INSERT INTO log (lid, level, text) VALUES (1, 1, 'a'), (2, NULL, 'b'), (3, 7, NULL)"
    )
    yield types.SimpleNamespace(m=m, S=sale, R=reading, L=log)
    m.close()
