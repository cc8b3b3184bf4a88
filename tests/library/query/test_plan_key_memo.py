"""The plan-cache key memo: a query run again, unchanged, reuses its key; any change recomputes it.

The memo must always give the key the query has now (never the key of an
earlier state), and keys must still tell apart queries that compile
differently.
"""

import random
import re

import pytest

from morvik_duckdb import Integer, Model, Parameter, String
from morvik_duckdb.compiler.alias_canon import (
    _MEMOS,
    canonical_plan_cache_key,
    memoized_plan_cache_key,
    structural_plan_cache_key,
)
from morvik_duckdb.compiler.ast_serializer_query import serialize_query
from morvik_duckdb.compiler.main import compile_query
from morvik_duckdb.std import aggregates as agg


@pytest.fixture(scope="module")
def staff():
    model = Model("plan_key_memo")
    company = model.Concept("Company", identify_by={"cid": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{company} has {String:cname}")
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} works at {company:employer}")
    model.con.execute("INSERT INTO company VALUES (1, 'acme'), (2, 'zeta')")
    model.con.execute(
        "INSERT INTO person VALUES (1, 'ann', 40, 1), (2, 'bob', 20, 1), (3, 'cy', 35, 2), (4, 'di', 35, NULL)"
    )
    yield model, person
    model.close()


def _key(query):
    return memoized_plan_cache_key(query, serialize_query)


def _fresh_key(query):
    return canonical_plan_cache_key(query, serialize_query)


def _compiled(model, query):
    """The query's SQL from a real compile, never from the cache; generated names by first use."""
    model._plan_cache.clear()
    sql = compile_query(query)
    names = {}
    return re.sub(r'"(Person|Company)_\d+"', lambda m: names.setdefault(m.group(0), "g" + str(len(names))), sql)


def _random_query(model, person, rng):
    p = person.ref()
    employer = p.employer.optional() if rng.random() < 0.3 else p.employer
    filters = []
    for _ in range(rng.randint(0, 2)):
        field = rng.choice([p.age, employer.cid])
        op = rng.choice([">", ">=", "==", "<"])
        right = Parameter(rng.choice(["lo", "hi"])) if rng.random() < 0.3 else rng.choice([1, 2, 35, 36])
        filters.append({">": field > right, ">=": field >= right, "==": field == right, "<": field < right}[op])
    if rng.random() < 0.3:
        direction = rng.choice([agg.asc, agg.desc])
        filters.append(agg.top(rng.choice([1, 2]), direction(p.age)))
    projections = [p.name.alias(rng.choice(["n", "who"])) if rng.random() < 0.4 else p.name]
    if rng.random() < 0.5:
        projections.append(rng.choice([employer.cname, p.age]))
    return model.where(*filters).select(*projections)


def test_generated_queries_same_key_means_same_sql(staff):
    model, person = staff
    rng = random.Random(15)
    sql_by_key = {}
    for _ in range(60):
        query = _random_query(model, person, rng)
        key = _key(query)
        assert _key(query) == key == _fresh_key(query)
        sql = _compiled(model, query)
        assert sql_by_key.setdefault(key, sql) == sql
    # The generator reaches many shapes, and sometimes the same one twice.
    assert 10 < len(sql_by_key) < 60


def _mutations():
    """(name, change) pairs; each change edits a query that has run, in place."""

    def add_filter(q, p):
        q.where(p.age > 30)

    def add_projection(q, p):
        q.select(p.age)

    def literal_in_place(q, p):
        q.filters[0].right = 21

    def parameter_renamed(q, p):
        q.filters[1].right.name = "other"

    def reference_made_optional(q, p):
        q.projections[2].concept_ref.optional()

    def sort_direction(q, p):
        q.filters[2].sort_keys[0].direction = "ASC"

    def alias_replaced(q, p):
        q.projections[0] = p.name.alias("renamed")

    def filter_dropped_by_hand(q, p):
        del q.filters[0]

    def aggregate_grouped(q, p):
        q.projections[1].per(p.employer)

    return [
        add_filter, add_projection, literal_in_place, parameter_renamed, reference_made_optional,
        sort_direction, alias_replaced, filter_dropped_by_hand, aggregate_grouped,
    ]


@pytest.mark.parametrize("change", _mutations(), ids=lambda f: f.__name__)
def test_a_query_changed_after_its_run_never_reuses_the_old_key(staff, change):
    model, person = staff
    p = person.ref()
    query = model.where(p.age > 20, p.age < Parameter("hi"), agg.top(3, agg.desc(p.age))).select(
        p.name, agg.count(p), p.employer.cname
    )
    before = _key(query)
    assert _key(query) == before
    change(query, p)
    after = _key(query)
    assert after == _fresh_key(query)
    assert after != before
    assert _key(query) == after


@pytest.mark.parametrize(
    "left, right",
    [
        pytest.param(lambda p: [p.age > 20], lambda p: [p.age > 21], id="literal"),
        pytest.param(lambda p: [p.age > 20], lambda p: [p.age > 20.0], id="literal-type"),
        pytest.param(lambda p: [p.age > Parameter("a")], lambda p: [p.age > Parameter("b")], id="parameter-name"),
        pytest.param(
            lambda p: [agg.top(2, agg.desc(p.age))], lambda p: [agg.top(2, agg.asc(p.age))], id="sort-direction"
        ),
        pytest.param(lambda p: [p.employer.cid > 0], lambda p: [p.employer.optional().cid > 0], id="optional"),
    ],
)
def test_queries_differing_in_one_detail_have_different_keys(staff, left, right):
    model, person = staff
    keys = []
    for build in (left, right):
        p = person.ref()
        query = model.where(*build(p)).select(p.name)
        keys.append(_key(query))
    assert keys[0] != keys[1]


def test_aliases_tell_keys_apart(staff):
    model, person = staff
    p = person.ref()
    keys = {_key(model.where(p.age > 1).select(p.name.alias(name))) for name in ("a", "b")}
    assert len(keys) == 2


def test_a_rerun_reads_its_memo_and_the_memo_goes_with_the_query(staff):
    model, person = staff
    p = person.ref()
    # A generated name spelled as text leaves the query without a structural key: it is keyed
    # by its text, through the memo.
    query = model.where(p.age > 30, p.name != str(p.alias)).select(p.name)
    assert structural_plan_cache_key(query) is None
    first = sorted(query.to_df()["name"])
    # A hit copies the entry's flags onto the query, which changes it once; then the memo stands.
    assert sorted(query.to_df()["name"]) == first == ["ann", "cy", "di"]
    assert sorted(query.to_df()["name"]) == first
    memo = _MEMOS[id(query)]
    assert sorted(query.to_df()["name"]) == first
    assert _MEMOS[id(query)] is memo
    query.where(p.age < 40)
    assert sorted(query.to_df()["name"]) == ["cy", "di"]
    ident = id(query)
    del query, memo
    assert ident not in _MEMOS


def test_an_unchanged_plain_query_skips_the_shape_checks_until_it_or_the_schema_changes(staff, monkeypatch):
    from morvik_duckdb.query.query import Query

    model, person = staff
    p = person.ref()
    checked = []
    real = Query._try_splits

    def counting(self, road, params):
        checked.append(road)
        return real(self, road, params)

    monkeypatch.setattr(Query, "_try_splits", counting)
    query = model.where(p.age > 30).select(p.name)
    for _ in range(4):
        assert sorted(query.to_df()["name"]) == ["ann", "cy", "di"]
    settled = len(checked)
    assert sorted(query.to_df()["name"]) == ["ann", "cy", "di"]
    assert len(checked) == settled < 5

    query.where(p.age < 40)
    assert sorted(query.to_df()["name"]) == ["cy", "di"]
    assert len(checked) == settled + 1

    for _ in range(3):
        query.to_df()
    settled = len(checked)
    model.Property(f"{person} has {String:nickname}")
    assert sorted(query.to_df()["name"]) == ["cy", "di"]
    assert len(checked) == settled + 1


def test_a_query_that_holds_a_parameter_is_refused_at_every_run_without_params(staff):
    model, person = staff
    p = person.ref()
    query = model.where(p.age > Parameter("lo")).select(p.name)
    for _ in range(3):
        assert sorted(query.to_df({"lo": 30})["name"]) == ["ann", "cy", "di"]
    for _ in range(2):
        with pytest.raises(ValueError, match="no 'params' dict"):
            query.to_df()


def test_hits_run_the_scan_sql_and_see_every_write_since(staff):
    model, person = staff
    p = person.ref()
    name = 'o"neil\x00x'
    query = model.where(p.age > 90).select(p.name)
    found = []
    for round_ in range(4):
        found.append(sorted(query.to_df()["name"]))
        fresh = model.where(p.age > 90, p.name != name).select(p.name)
        assert sorted(fresh.to_df()["name"]) == found[-1]
        model.con.execute("INSERT INTO person (pid, name, age) VALUES (?, ?, 91)", [100 + round_, "n" + str(round_)])
    model.con.execute("DELETE FROM person WHERE pid >= 100")
    assert found == [[], ["n0"], ["n0", "n1"], ["n0", "n1", "n2"]]
    entries = [entry for entry in model._plan_cache.values() if "scan_sql" in entry]
    assert entries and all('"vesk_query_' not in entry["scan_sql"] for entry in entries)
