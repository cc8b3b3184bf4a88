"""A small model end to end: people, the companies they work for and the cities they live in.

Declares three concepts with their properties and two relationships, loads rows
with plain SQL through the model's connection, states two rules with `define` and a
requirement with `require`, and asks questions of them: a filter, navigation along
properties and relationships, an optional relationship, a negation, an aggregate
per company, a parameter, a property and a relationship the rules derive, a
string pattern, a date part, a geometry function, and the SQL that the engine compiles for a
query.

Run from a working tree with a developer build of the engine:
    PYTHONPATH=src python examples/demo_model.py
"""

import sys

from morvik_duckdb import Date, Float, Integer, Model, Parameter, String
from morvik_duckdb.std.aggregates import count, desc, top
from morvik_duckdb.std.datetime import month, year
from morvik_duckdb.std.geometry import st_distance, st_point
from morvik_duckdb.std.strings import like


def declare(m):
    """The model: City, Company and Person, their properties and two relationships."""
    City = m.Concept("City", identify_by={"id": Integer})
    m.Property(f"{City} has {String:name}")
    m.Property(f"{City} lies at longitude {Float:lon}")
    m.Property(f"{City} lies at latitude {Float:lat}")

    Company = m.Concept("Company", identify_by={"id": Integer})
    m.Property(f"{Company} has {String:name}")
    m.Property(f"{Company} is based in {City:city}")
    m.Property(f"{Company} was founded on {Date:founded}")

    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {Integer:age_next_year}")
    m.Property(f"{Person} lives in {City:city}")
    works_for = m.Relationship(f"{Person} works for {Company:employer}")
    knows = m.Relationship(f"{Person} knows {Person:friend}")
    m.Relationship(f"{Person} works with {Person:colleague}")
    return City, Company, Person, works_for, knows


def load(m):
    """Rows in plain SQL, into the tables the declarations created."""
    con = m.con
    con.execute(
        "INSERT INTO city (id, name, lon, lat) VALUES "
        "(1, 'Lisbon', -9.14, 38.72), (2, 'Oslo', 10.75, 59.91), (3, 'Quito', -78.47, -0.18)"
    )
    con.execute(
        "INSERT INTO company (id, name, city_id, founded) VALUES "
        "(10, 'Tidewater', 1, DATE '1998-05-04'), (11, 'Northlight', 2, DATE '2011-10-12'), "
        "(12, 'Andes Data', 3, DATE '2011-03-01')"
    )
    con.execute(
        "INSERT INTO person (id, name, age, city_id) VALUES "
        "(1, 'Ana', 34, 1), (2, 'Bjorn', 45, 2), (3, 'Carla', 29, 3), "
        "(4, 'Dmitri', 52, 2), (5, 'Eva', 23, 1), (6, 'Farid', 38, NULL)"
    )
    # Who works where: Carla has two employers, Eva and Farid have none.
    con.execute(
        "INSERT INTO rel_person_employer_company (source_id, target_id) VALUES "
        "(1, 10), (2, 11), (3, 12), (3, 10), (4, 11)"
    )
    con.execute(
        "INSERT INTO rel_person_friend_person (source_id, target_id) VALUES "
        "(1, 2), (1, 5), (2, 4), (3, 1), (5, 6)"
    )


def rules(m, City, Company, Person, works_for, knows):
    """Two rules and a requirement, all settled or checked before the next question.

    Everybody's age next year, computed from their age; colleagues: two different
    people who work for the same company; and no age may be negative.
    """
    m.define(Person.age_next_year(Person.age + 1))
    p, q, c = Person.ref(), Person.ref(), Company.ref()
    m.where(works_for(p, c), works_for(q, c), p != q).define(p.colleague(q))
    m.require(Person.age >= 0, name="age_not_negative")


def show(title, run):
    """Print one question and its answer; a failure prints one clear line and the demo goes on."""
    print("\n== " + title)
    try:
        result = run()
    except Exception as error:  # the demo reports and continues
        first = (str(error).splitlines() or [""])[0]
        print(f"   could not run: {type(error).__name__}: {first[:200]}")
        return False
    print(result if isinstance(result, str) else result.to_string(index=False))
    return True


def questions(m, City, Company, Person, works_for, knows):
    """The demo's questions: (key, title, a function that answers with a DataFrame or SQL text)."""
    asked = []

    # A filter: people over 30, oldest first.
    p = Person.ref()
    asked.append(("over_30", "people over 30, oldest first", lambda: m.where(
        p.age > 30, top(10, desc(p.age))).select(p.name, p.age).to_df()))

    # Navigation along a property: each person's city.
    p2 = Person.ref()
    asked.append(("lives_in", "where each person lives (navigation)", lambda: m.select(
        p2.name.alias("person"), p2.city.name.alias("city")).to_df()))

    # Navigation along a relationship and on to the employer's city.
    p3, c3 = Person.ref(), Company.ref()
    asked.append(("works_for", "who works for which company, and where it is based", lambda: m.where(
        works_for(p3, c3)).select(
        p3.name.alias("person"), c3.name.alias("company"), c3.city.name.alias("based_in")).to_df()))

    # An optional relationship: everybody, with their employer when they have one.
    p4, c4 = Person.ref(), Company.ref().optional()
    asked.append(("employer_if_any", "everybody, with an employer if any (optional relationship)",
                  lambda: m.where(works_for(p4, c4).optional()).select(
                      p4.name.alias("person"), c4.name.alias("company")).to_df()))

    # A negation: people who work for no company.
    p5, c5 = Person.ref(), Company.ref()
    asked.append(("no_employer", "people without an employer (negation)", lambda: m.where(
        ~works_for(p5, c5)).select(p5.name.alias("person")).to_df()))

    # An aggregate per company.
    p6, c6 = Person.ref(), Company.ref()
    asked.append(("head_count", "head count per company", lambda: m.where(works_for(p6, c6)).select(
        c6.name.alias("company"), count(p6).per(c6).alias("people")).to_df()))

    # A parameter, bound when the query runs.
    p7 = Person.ref()
    by_age = m.where(p7.age >= Parameter("min_age")).select(p7.name.alias("person"), p7.age)
    asked.append(("aged_40", "people aged at least 40 (parameter min_age=40)",
                  lambda: by_age.to_df({"min_age": 40})))
    asked.append(("aged_25", "people aged at least 25 (same query, min_age=25)",
                  lambda: by_age.to_df({"min_age": 25})))

    # A property the rule computes, used as a filter.
    p9 = Person.ref()
    asked.append(("next_year", "people who will be 40 or older next year (a rule)", lambda: m.where(
        p9.age_next_year >= 40).select(p9.name.alias("person"), p9.age_next_year.alias("next_year")).to_df()))

    # A relationship the second rule derives.
    p7, q7 = Person.ref(), Person.ref()
    asked.append(("colleagues", "who works with whom (a rule over a relationship)", lambda: m.where(
        p7.colleague(q7)).select(p7.name.alias("person"), q7.name.alias("colleague")).to_df()))

    # A string pattern: people whose name holds "ar".
    p10 = Person.ref()
    asked.append(("name_pattern", "people whose name holds 'ar' (a LIKE pattern)", lambda: m.where(
        like(p10.name, "%ar%")).select(p10.name.alias("person")).to_df()))

    # A date part: the companies founded in 2011, with the month of their founding.
    c11 = Company.ref()
    asked.append(("founded_2011", "companies founded in 2011, and in which month (a date part)", lambda: m.where(
        year(c11.founded) == 2011).select(c11.name.alias("company"), month(c11.founded).alias("month")).to_df()))

    # A geometry function: cities less than 30 degrees (a planar distance) from Lisbon.
    c12 = City.ref()
    asked.append(("near_lisbon", "cities within 30 degrees of Lisbon (geometry)", lambda: m.where(
        st_distance(st_point(c12.lon, c12.lat), st_point(-9.14, 38.72)) < 30).select(
        c12.name.alias("city")).to_df()))

    # The friends of Lisbon residents, and the SQL the engine compiles for it.
    p8, f8 = Person.ref(), Person.ref()
    friends = m.where(knows(p8, f8), p8.city.name == "Lisbon").select(
        p8.name.alias("person"), f8.name.alias("friend"))
    asked.append(("lisbon_friends", "friends of people living in Lisbon", friends.to_df))
    asked.append(("lisbon_friends_sql", "the SQL of that query (to_sql)", friends.to_sql))
    return asked


def main():
    m = Model("demo")
    declared = declare(m)
    load(m)
    rules(m, *declared)

    names = {r[0] for r in m.con.execute("SELECT function_name FROM duckdb_functions()").fetchall()}
    if "vesk_compile_ast" not in names:
        print("note: this engine build cannot compile queries yet (no vesk_compile_ast); "
              "every question below will say so")

    asked = questions(m, *declared)
    answered = sum(1 for _, title, run in asked if show(title, run))
    print(f"\n{answered} of {len(asked)} questions answered")
    m.close()
    return 0 if answered == len(asked) else 1


if __name__ == "__main__":
    sys.exit(main())
