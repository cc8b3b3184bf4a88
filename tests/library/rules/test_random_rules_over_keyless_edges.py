"""Relationships derived by rules (a two-step one and a recursive one) over a friendship table
without key constraints that holds repeated rows, rows with a NULL end and rows whose end is no
person, checked against a recursive CTE over the same table: the derived pairs, a count per person
over them, and the friendship rows themselves (each stored row is a row of the query), on both
roads. Random friendships per seed; MORVIK_RANDOM_SEEDS=200 runs seeds 0..199.
"""

import os
import random

import pytest

from morvik_duckdb.std import aggregates as agg
from people_model import derive_rules, people_model
from random_people import assert_rows_of_hand_sql, make_data

SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))

REACH = ("WITH RECURSIVE reach(s, t) AS (SELECT source_id, target_id FROM rel_person_friend_person UNION "
         "SELECT reach.s, k.target_id FROM reach JOIN rel_person_friend_person k ON k.source_id = reach.t) ")
ENDS = "JOIN person p ON p.pid = {s} JOIN person g ON g.pid = {t}"
N = 14


def friendships(rng, pairs, keyless):
    """The random pairs, and on a table without keys repeated pairs and pairs with a missing end."""
    if not keyless:
        return pairs
    pairs = pairs + [rng.choice(pairs) for _ in range(4)]
    return pairs + [(rng.randint(1, N), None), (None, rng.randint(1, N)), (None, None), (rng.randint(1, N), 99),
                    (98, rng.randint(1, N))]


def pairs_of(rel):
    def build(m, person):
        p, g = person.ref(), person.ref()
        return m.where(rel(p, g)).select(p.pid.alias("a"), g.pid.alias("b"))
    return build


def count_reached(reaches):
    def build(m, person):
        p, h = person.ref(), person.ref()
        return m.select(p.pid.alias("a"), agg.count(h).per(p).where(reaches(p, h)).alias("n"))
    return build


def queries(knows, meets, reaches):
    """(query builder, hand SQL) pairs."""
    return [
        (pairs_of(reaches), REACH + "SELECT DISTINCT p.pid, g.pid FROM reach r " + ENDS.format(s="r.s", t="r.t")),
        (pairs_of(meets), "SELECT DISTINCT p.pid, g.pid FROM rel_person_friend_person x JOIN rel_person_friend_person y "
                          "ON y.source_id = x.target_id JOIN person h ON h.pid = x.target_id "
                          + ENDS.format(s="x.source_id", t="y.target_id")),
        (count_reached(reaches), REACH + "SELECT p.pid, (SELECT count(DISTINCT r.t) FROM reach r JOIN person g "
                                         "ON g.pid = r.t WHERE r.s = p.pid) FROM person p"),
        (pairs_of(knows), "SELECT p.pid, g.pid FROM rel_person_friend_person x "
                          + ENDS.format(s="x.source_id", t="x.target_id")),
    ]


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_derived_relationships_give_the_pairs_of_a_recursive_cte(seed, keyless):
    rng = random.Random(seed + (4000 if keyless else 2000))
    comps, people, pairs = make_data(rng, n_people=N)
    m, person, company, knows = people_model(comps, people, friendships(rng, pairs, keyless), keyless)
    try:
        meets, reaches = derive_rules(m, person, knows)
        for build, sql in queries(knows, meets, reaches):
            assert_rows_of_hand_sql(m, build(m, person), sql)
    finally:
        m.close()
