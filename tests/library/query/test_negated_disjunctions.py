"""A negated disjunction whose disjuncts read through navigations (or other variables of the
negation) against hand SQL: NOT (A OR B) is (NOT A) AND (NOT B), each negation quantifying the
variables of its own disjunct. As one NOT EXISTS over the company row of `p.employer`, a person
of 40 without an employer satisfied `~((p.age > 30) | (p.employer.city == 'Oslo'))`, while the
same condition written `~(p.age > 30) & ~(p.employer.city == 'Oslo')` dropped them.
People work for no company, for a company without a row, for companies with a NULL city; ages and
names hold NULLs; some people have several friends and some none. Tables with and without key
constraints."""

import random

import pytest

import morvik_duckdb as md
from people_model import people_model
from random_people import assert_rows_of_hand_sql, make_data

OSLO = "EXISTS (SELECT 1 FROM company x WHERE x.cid = p.employer_id AND x.city = 'Oslo')"
FRIEND_30 = ("EXISTS (SELECT 1 FROM rel_person_friend_person b JOIN person y ON y.pid = b.target_id "
             "WHERE b.source_id = p.pid AND y.age = 30)")

# (language over p, c, f and knows; the hand SQL condition on p)
CASES = [
    (lambda p, c, f, knows: ~((p.age > 30) | (p.employer.city == "Oslo")), f"NOT (p.age > 30) AND NOT {OSLO}"),
    (lambda p, c, f, knows: ~(p.age > 30) & ~(p.employer.city == "Oslo"), f"NOT (p.age > 30) AND NOT {OSLO}"),
    (lambda p, c, f, knows: md.not_((p.employer.city == "Oslo") | (p.age > 30)), f"NOT (p.age > 30) AND NOT {OSLO}"),
    (lambda p, c, f, knows: ~((p.employer.city == "Oslo") | (p.friend.age == 30)), f"NOT {OSLO} AND NOT {FRIEND_30}"),
    (lambda p, c, f, knows: ~((p.age > 30) | (p.name == "bob") | (p.employer.city == "Oslo")),
     f"NOT (p.age > 30 OR p.name = 'bob') AND NOT {OSLO}"),
    # A conjunction holding the disjunction: NOT ((A OR B) AND C) is NOT (A AND C) AND NOT (B AND C).
    (lambda p, c, f, knows: ~(((p.age > 30) | (p.employer.city == "Oslo")) & (p.name == "ann")),
     f"NOT (p.age > 30 AND p.name = 'ann') AND NOT EXISTS (SELECT 1 FROM company x WHERE "
     f"x.cid = p.employer_id AND x.city = 'Oslo' AND p.name = 'ann')"),
    # Disjuncts that share the negation's variable stay under one quantifier.
    (lambda p, c, f, knows: ~((p.employer == c) | (c.city == "Oslo")),
     "NOT EXISTS (SELECT 1 FROM company c WHERE p.employer_id = c.cid OR c.city = 'Oslo')"),
    (lambda p, c, f, knows: ~(knows(p, f) | (f.age > 30)),
     "NOT EXISTS (SELECT 1 FROM person f WHERE f.age > 30 OR EXISTS (SELECT 1 FROM rel_person_friend_person b "
     "WHERE b.source_id = p.pid AND b.target_id = f.pid))"),
    (lambda p, c, f, knows: ~((p.employer.city == "Oslo") | (p.employer.cname == "c1")),
     "NOT EXISTS (SELECT 1 FROM company x WHERE x.cid = p.employer_id AND (x.city = 'Oslo' OR x.cname = 'c1'))"),
    # Without any variable of its own the negation stays SQL's NOT.
    (lambda p, c, f, knows: ~((p.age > 30) | (p.salary < 20)), "NOT (p.age > 30 OR p.salary < 20)"),
]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
def test_negated_disjunctions_give_the_rows_of_hand_sql(keyless):
    comps, people, pairs = make_data(random.Random(11), n_people=30)
    # Aged 40 and 50 without an employer, one for a company that has no row, one without an age.
    people += [(90, "ann", 40, 20.0, None), (91, "ann", 50, None, 77), (92, None, None, 10.5, None),
               (93, "ann", 20, 10.5, comps[0][0])]
    m, person, company, knows = people_model(comps, people, pairs, keyless)
    try:
        for i, (make, cond) in enumerate(CASES):
            p, c, f = person.ref(), company.ref(), person.ref()
            q = m.where(make(p, c, f, knows)).select(p.pid, p.name)
            assert_rows_of_hand_sql(m, q, f"SELECT p.pid, p.name FROM person p WHERE {cond}", i)
    finally:
        m.close()
