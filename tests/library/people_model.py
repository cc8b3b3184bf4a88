"""People, companies and a friendship relationship, declared over tables the model makes (with key
constraints) or over tables made before it without any, for the tests that check queries against
hand-written SQL on the same tables (`person`, `company`, `rel_person_friend_person`), and two
relationships derived from friendship by rules."""

import morvik_duckdb as md
from morvik_duckdb import Float, Integer, String


def people_model(comps, people, pairs, keyless, db_path=None):
    """The model, Person, Company and the `knows` relationship, filled with the given rows:
    companies (cid, cname, city), people (pid, name, age, salary, employer_id), pairs of friends;
    in memory, or in the database file `db_path`."""
    m = md.Model(db_path=db_path) if db_path else md.Model()
    if keyless:
        m.con.execute("CREATE TABLE company (cid BIGINT, cname VARCHAR, city VARCHAR)")
        m.con.execute("CREATE TABLE person (pid BIGINT, name VARCHAR, age BIGINT, salary DOUBLE, employer_id BIGINT)")
        m.con.execute("CREATE TABLE rel_person_friend_person (source_id BIGINT, target_id BIGINT)")
    company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{company} has {String:cname}")
    m.Property(f"{company} has {String:city}")
    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {Float:salary}")
    m.Property(f"{person} works for {company:employer}")
    knows = m.Relationship(f"{person} knows {person:friend}")
    m.con.execute("SELECT 1").fetchall()
    for row in comps:
        m.con.execute("INSERT INTO company (cid, cname, city) VALUES (?, ?, ?)", list(row))
    for row in people:
        m.con.execute("INSERT INTO person (pid, name, age, salary, employer_id) VALUES (?, ?, ?, ?, ?)", list(row))
    for a, b in pairs:
        m.con.execute("INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (?, ?)", [a, b])
    return m, person, company, knows


def derive_rules(m, person, knows):
    """`meets` (a friend's friend) and `reaches` (friendship's transitive closure), derived by rules."""
    meets = m.Relationship(f"{person} meets {person:peer}")
    reaches = m.Relationship(f"{person} reaches {person:goal}")
    a, b, c = person.ref(), person.ref(), person.ref()
    m.where(knows(a, b), knows(b, c)).define(meets(a, c))
    m.where(knows(a, b)).define(reaches(a, b))
    m.where(reaches(a, b), knows(b, c)).define(reaches(a, c))
    return meets, reaches
