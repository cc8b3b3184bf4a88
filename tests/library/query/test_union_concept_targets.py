"""Relationships whose target is a `concept_union`, by foreign key and by bridge, against
hand-written SQL, over member tables with and without key constraints."""

import pytest

import shop_fixture
from morvik_duckdb import Model, String, concept_union
from morvik_duckdb.dsl.relationship import JoinTable
from engine_release import release_and_close


@pytest.fixture(params=[True, False], ids=["keys", "no_keys"])
def accounts(request):
    import duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    key = ", PRIMARY KEY ({})" if request.param else ""
    con.execute("CREATE TABLE person (pid VARCHAR, name VARCHAR" + key.format("pid") + ")")
    con.execute("CREATE TABLE company (cid VARCHAR, name VARCHAR" + key.format("cid") + ")")
    con.execute("CREATE TABLE account (aid VARCHAR, owner_id VARCHAR" + key.format("aid") + ")")
    con.execute("CREATE TABLE shared (aid VARCHAR, oid VARCHAR" + key.format("aid, oid") + ")")
    con.execute("INSERT INTO person VALUES ('p1', 'ann'), ('p2', 'bob')")
    con.execute("INSERT INTO company VALUES ('c1', 'acme')")
    con.execute("INSERT INTO account VALUES ('a1', 'p1'), ('a2', 'c1'), ('a3', NULL), ('a4', 'gone')")
    con.execute("INSERT INTO shared VALUES ('a1', 'c1'), ('a1', 'p2'), ('a2', 'p1')")
    m = Model("accounts", connection=con)
    person = m.Concept("Person", table_name="person", identify_by={"pid": String})
    company = m.Concept("Company", table_name="company", identify_by={"cid": String})
    account = m.Concept("Account", table_name="account", identify_by={"aid": String})
    owner = concept_union(person, company, name="Owner")
    m.Property(f"{account} owned by {owner:owner}", column_name="owner_id")
    m.Relationship(f"{account} shared with {owner:sharer}", mapped_to=JoinTable("shared", "aid", "oid"))
    yield m, con, account, owner
    m.close()
    release_and_close(con)


_OWNERS = """SELECT CAST(pid AS VARCHAR) AS id, 'Person' AS kind FROM person
             UNION ALL SELECT CAST(cid AS VARCHAR), 'Company' FROM company"""

CASES = {
    "foreign_key_equality": (
        lambda m, a, o: m.where(a.owner == o).select(a.aid, o.id, o.concept_type),
        "SELECT a.aid, o.id, o.kind FROM account a JOIN (" + _OWNERS + ") o ON o.id = a.owner_id",
    ),
    "foreign_key_navigation": (
        lambda m, a, o: m.select(a.aid, a.owner.concept_type),
        "SELECT a.aid, o.kind FROM account a JOIN (" + _OWNERS + ") o ON o.id = a.owner_id",
    ),
    "bridge_call": (
        lambda m, a, o: m.where(a.sharer(o)).select(a.aid, o.id, o.concept_type),
        "SELECT s.aid, o.id, o.kind FROM shared s JOIN (" + _OWNERS + ") o ON o.id = s.oid",
    ),
    "bridge_navigation": (
        lambda m, a, o: m.select(a.aid, a.sharer.id),
        "SELECT s.aid, o.id FROM shared s JOIN (" + _OWNERS + ") o ON o.id = s.oid",
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_union_concept_target_is_queried_like_any_concept(accounts, case):
    m, con, account, owner = accounts
    build, oracle = CASES[case]
    q = build(m, account.ref(), owner.ref())
    expected = sorted(con.execute(oracle).fetchall(), key=repr)
    assert expected
    assert shop_fixture.rows(q.to_df()) == expected
    assert sorted(con.execute(q.to_sql()).fetchall(), key=repr) == expected
