import warnings

import duckdb
import pytest

from morvik_duckdb.compiler import catalog_sync
from morvik_duckdb.proxy.proxy import ConnectionProxy
from morvik_duckdb.schema import column_cache
from morvik_duckdb.schema import concept_schema as cs
from morvik_duckdb.schema.catalog import Catalog
from morvik_duckdb.schema.composite_key import composite_key_sql
from morvik_duckdb.sql.model_session import session_of


class T:
    def __init__(self, sql_type):
        self.sql_type = sql_type


Integer, String, Float = T("BIGINT"), T("VARCHAR"), T("DOUBLE")


class FakeConcept:
    def __init__(self, model, name, identity=None, extends=(), table_name=None, properties=None):
        self.model = model
        self._concept_name = name
        self.table_name = table_name or name.lower()
        self.extends = list(extends)
        self.properties = properties or {}
        self._identity = identity or {}
        model.concept_index[name] = self

    def get_identity_scheme(self):
        if self._identity:
            return dict(self._identity)
        merged = {}
        for p in self.extends:
            merged.update(p.get_identity_scheme())
        return merged


class Prop:
    def __init__(self, column_name):
        self.column_name = column_name


class Model:
    def __init__(self, raw=None):
        self.concept_index = {}
        self.raw = raw if raw is not None else duckdb.connect()
        self.con = ConnectionProxy(self.raw, self)


@pytest.fixture(autouse=True)
def fake_concepts(monkeypatch):
    monkeypatch.setattr(cs, "_is_concept", lambda v: isinstance(v, FakeConcept))


@pytest.fixture
def model():
    return Model()


def _ddl(model, concept):
    sent = []
    orig = model.con._con

    class Spy:
        def execute(self, sql, *a, **k):
            if sql.startswith("CREATE TABLE"):
                sent.append(sql)
            return orig.execute(sql, *a, **k)

        def __getattr__(self, name):
            return getattr(orig, name)

    model.con._con = Spy()
    try:
        cs.sync_concept_schema(concept)
    finally:
        model.con._con = orig
    return sent


def _registration(model):
    return list(session_of(model).schema.pending_batch._rows["vesk_register_concept"].values())


def test_no_identity(model):
    c = FakeConcept(model, "Person")
    assert _ddl(model, c) == [
        'CREATE TABLE IF NOT EXISTS "person" ("id" VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY ("id"));'
    ]
    assert c._table_pre_existed is False
    assert _registration(model) == [("Person", "person", "id", "")]
    model.raw.execute("INSERT INTO person DEFAULT VALUES")
    assert len(model.raw.execute("SELECT id FROM person").fetchone()[0]) == 36


def test_single_identity(model):
    c = FakeConcept(model, "Person", {"ssn": String})
    assert _ddl(model, c) == ['CREATE TABLE IF NOT EXISTS "person" ("ssn" VARCHAR, PRIMARY KEY ("ssn"));']
    assert _registration(model) == [("Person", "person", "ssn", "")]


def test_composite_identity(model):
    c = FakeConcept(model, "Pair", {"a": Integer, "b": String})
    expr = composite_key_sql(['"a"', '"b"'])
    assert _ddl(model, c) == [
        'CREATE TABLE IF NOT EXISTS "pair" ("a" BIGINT, "b" VARCHAR, "id" VARCHAR GENERATED ALWAYS AS ('
        + expr + '), PRIMARY KEY ("a", "b"));'
    ]
    assert _registration(model) == [("Pair", "pair", "a,b", "")]
    model.raw.execute("INSERT INTO pair (a, b) VALUES (1, 'x_y')")
    assert model.raw.execute("SELECT id FROM pair").fetchone() == ("1_x\\_y",)


def test_composite_identity_with_id_field(model):
    c = FakeConcept(model, "Pair", {"id": Integer, "b": String})
    assert _ddl(model, c) == ['CREATE TABLE IF NOT EXISTS "pair" ("id" BIGINT, "b" VARCHAR, PRIMARY KEY ("id", "b"));']


@pytest.mark.parametrize("identity", [None, {"ssn": String}, {"a": Integer, "b": String}, {"id": Integer, "b": String}])
@pytest.mark.parametrize("members", [(), (("in_conflict", "BIGINT"), ("Shadow Price", "DOUBLE"))])
def test_made_table_columns_known_without_a_probe(model, identity, members):
    """The columns a made table is known to have are the database's own, in its order."""
    c = FakeConcept(model, "Pair", identity)
    cs.sync_concept_schema(c, members)
    known = column_cache._cache(model).get("pair")
    real = [row[0] for row in model.raw.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'pair' ORDER BY column_index").fetchall()]
    assert known == real
    assert [name for name, _t in members] == real[len(real) - len(members):]


def test_adopted_table_gets_no_member_columns(model):
    model.raw.execute("CREATE TABLE pair (a BIGINT)")
    cs.sync_concept_schema(FakeConcept(model, "Pair", {"a": Integer}), (("in_conflict", "BIGINT"),))
    assert model.raw.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'pair'").fetchall() == [("a",)]


def test_inherited_identity_and_parents(model):
    person = FakeConcept(model, "Person", {"ssn": String})
    agent = FakeConcept(model, "Agent")
    cs.sync_concept_schema(person)
    emp = FakeConcept(model, "Employee", extends=[person, agent], properties={"ssn": Prop("person_ssn")})
    assert _ddl(model, emp) == ['CREATE TABLE IF NOT EXISTS "employee" ("ssn" VARCHAR, PRIMARY KEY ("ssn"));']
    assert _registration(model)[-1] == ("Employee", "employee", "person_ssn", "Person,Agent")


def test_concept_typed_identity_types(model):
    c_ = FakeConcept(model, "C", {"code": String})
    b_int = FakeConcept(model, "BI", {"n": Integer})
    b_chain = FakeConcept(model, "BC", {"c": c_})
    b_comp = FakeConcept(model, "BX", {"p": Integer, "q": Integer})
    assert cs._resolve_concept_identity_sql_type(b_int) == "BIGINT"
    assert cs._resolve_concept_identity_sql_type(b_chain) == "VARCHAR"
    assert cs._resolve_concept_identity_sql_type(b_comp) == "VARCHAR"
    a = FakeConcept(model, "A", {"b": b_int})
    assert _ddl(model, a) == ['CREATE TABLE IF NOT EXISTS "a" ("b" BIGINT, PRIMARY KEY ("b"));']


def test_identityless_concept_resolves_through_subtypes(model):
    base = FakeConcept(model, "Base")
    assert cs._resolve_concept_identity_sql_type(base) == "VARCHAR"
    FakeConcept(model, "S1", {"n": Integer}, extends=[base])
    assert cs._resolve_concept_identity_sql_type(base) == "BIGINT"
    FakeConcept(model, "S2", {"n": Integer}, extends=[base])
    FakeConcept(model, "S3", {"p": Integer, "q": String}, extends=[base])
    assert cs._resolve_concept_identity_sql_type(base) == "BIGINT"
    FakeConcept(model, "S4", {"s": String}, extends=[base])
    assert cs._resolve_concept_identity_sql_type(base) == "VARCHAR"


def test_cyclic_identity_walk_ends(model):
    base = FakeConcept(model, "Base")
    FakeConcept(model, "Sub", {"ref": base}, extends=[base])
    assert cs._resolve_concept_identity_sql_type(base) == "VARCHAR"


def test_unknown_field_type_is_varchar_and_bad_type_refused(model):
    c = FakeConcept(model, "P", {"x": "Mystery"})
    assert _ddl(model, c) == ['CREATE TABLE IF NOT EXISTS "p" ("x" VARCHAR, PRIMARY KEY ("x"));']
    bad = FakeConcept(model, "Q", {"ssn": T("INT; DROP TABLE p")})
    with pytest.raises(ValueError, match="q.ssn"):
        cs.sync_concept_schema(bad)
    assert bad._table_pre_existed is False
    assert model.raw.execute("SELECT count(*) FROM information_schema.tables WHERE table_name = 'q'").fetchone() == (0,)
    assert ("Q",) not in session_of(model).schema.pending_batch._rows["vesk_register_concept"]


@pytest.mark.parametrize("setup", [
    'CREATE TABLE "Orders" (num VARCHAR)',
    "CREATE VIEW orders AS SELECT 'a' AS num",
    "CREATE TEMP TABLE orders (num VARCHAR)",
    "CREATE TEMP VIEW ORDERS AS SELECT 'a' AS num",
    # a view whose table is gone is still a name taken
    "CREATE TABLE gone (num VARCHAR); CREATE VIEW orders AS SELECT * FROM gone; DROP TABLE gone",
    "CREATE SCHEMA s; CREATE TABLE s.orders (num VARCHAR)",
    "ATTACH ':memory:' AS elsewhere; CREATE TABLE elsewhere.main.orders (num VARCHAR)",
    "CREATE TABLE orders_2 (num VARCHAR)",
])
def test_the_table_probe_finds_what_information_schema_lists(model, setup):
    model.raw.execute(setup)
    listed = model.raw.execute(
        "SELECT count(*) FROM information_schema.tables WHERE lower(table_name) = 'orders' "
        "AND table_schema = current_schema() AND table_catalog IN (current_database(), 'temp')").fetchone()[0]
    assert cs._table_exists(model.con, "orders") is (listed > 0)


@pytest.mark.parametrize("stored", ["orders", "Orders"])
def test_existing_table_adopted_any_case(model, stored):
    model.raw.execute('CREATE TABLE "%s" (num VARCHAR, extra INT)' % stored)
    c = FakeConcept(model, "Orders", {"num": String}, table_name="Orders")
    assert _ddl(model, c) == []
    assert c._table_pre_existed is True
    assert _registration(model) == [("Orders", "Orders", "num", "")]
    assert session_of(model).schema.pending_batch is not None


def test_table_in_other_schema_does_not_count(model):
    model.raw.execute("CREATE SCHEMA other; CREATE TABLE other.person (x INT)")
    c = FakeConcept(model, "Person", {"ssn": String})
    assert len(_ddl(model, c)) == 1
    assert c._table_pre_existed is False
    assert model.raw.execute("SELECT * FROM main.person").fetchall() == []


def test_raw_connection_model_creates_and_registers_at_once():
    sent = []

    class Raw:
        def __init__(self):
            self.real = duckdb.connect()

        def execute(self, sql, *a, **k):
            sent.append(sql)
            if "vesk_register" in sql:
                return self.real.execute("SELECT 1")
            return self.real.execute(sql, *a, **k)

    m = Model()
    m.con = Raw()
    c = FakeConcept(m, "Person")
    cs.sync_concept_schema(c)
    assert c._table_pre_existed is False
    assert sent[-1] == "SELECT vesk_register_concept(?, ?, ?, ?);"
    assert session_of(m).schema.pending_batch is None


def test_redeclared_identity_re_syncs(model):
    c = FakeConcept(model, "Acct", {"number": Integer})
    cs.sync_concept_schema(c)
    c._identity = {"number": String}
    with pytest.warns(UserWarning, match="'number' declared VARCHAR but column 'number' is BIGINT"):
        cs.sync_concept_schema(c)
    assert c._table_pre_existed is True
    assert len(_registration(model)) == 1


# -- brownfield check ---------------------------------------------------------

@pytest.mark.parametrize(
    "declared,column,warns",
    [
        (Integer, "INTEGER", False),
        (Integer, "SMALLINT", False),
        (Integer, "HUGEINT", False),
        (Integer, "VARCHAR", True),
        (Float, "DECIMAL(18,3)", False),
        (String, "UUID", False),
        (Integer, "INTEGER[]", False),
        (Integer, "STRUCT(a INTEGER)", False),
        (Integer, "MAP(VARCHAR, INTEGER)", False),
        (T(None), "VARCHAR", False),
    ],
)
def test_brownfield_family_check(model, declared, column, warns):
    model.raw.execute('CREATE TABLE accounts ("number" %s)' % column)
    c = FakeConcept(model, "Account", {"NUMBER": declared}, table_name="accounts")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cs._warn_on_brownfield_identity_type_mismatch(c, c.get_identity_scheme())
    assert len(caught) == (1 if warns else 0)


def test_brownfield_message_and_column_name(model):
    model.raw.execute("CREATE TABLE accounts (number VARCHAR, acct_no VARCHAR, k BOOLEAN)")
    c = FakeConcept(model, "Account", {"number": Integer}, table_name="accounts")
    with pytest.warns(UserWarning) as rec:
        cs._warn_on_brownfield_identity_type_mismatch(c, c.get_identity_scheme())
    assert str(rec[0].message) == (
        "vesk: concept 'Account' is declared over the pre-existing table 'accounts' with an identify_by"
        " type that disagrees with the real column: 'number' declared BIGINT but column 'number' is VARCHAR."
        " Comparisons still work (DuckDB casts across types), but the model's idea of the key's type is"
        " what propagates to generated identity columns and to any concept keyed on this one, so the two"
        " will stay out of step. Declare the type the column actually has, or change the column."
    )
    c2 = FakeConcept(model, "Acct", {"number": Integer, "k": Integer, "gone": Integer},
                     table_name="accounts", properties={"number": Prop("acct_no")})
    with pytest.warns(UserWarning, match="'number' declared BIGINT but column 'acct_no' is VARCHAR; "
                                         "'k' declared BIGINT but column 'k' is BOOLEAN\\. "):
        cs._warn_on_brownfield_identity_type_mismatch(c2, c2.get_identity_scheme())


def test_brownfield_concept_typed_and_undescribable(model):
    model.raw.execute("CREATE TABLE orders (cust VARCHAR)")
    cust = FakeConcept(model, "Customer", {"n": Integer})
    o = FakeConcept(model, "Order", {"cust": cust}, table_name="orders")
    with pytest.warns(UserWarning, match="'cust' declared BIGINT"):
        cs._warn_on_brownfield_identity_type_mismatch(o, o.get_identity_scheme())
    gone = FakeConcept(model, "Gone", {"x": Integer}, table_name="gone")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cs._warn_on_brownfield_identity_type_mismatch(gone, gone.get_identity_scheme())
        cs._warn_on_brownfield_identity_type_mismatch(gone, {})


@pytest.mark.parametrize(
    "sql_type,family",
    [("DECIMAL(10,2)", "fractional"), ("VARCHAR(50)", "string"), ("INTEGER[]", "integer"),
     ("TIMESTAMP WITH TIME ZONE", "temporal"), (" double ", "fractional"), ("STRUCT(a INTEGER)", None),
     ("(INT)", None), ("", None), (None, None), ("BIT", "binary"), ("INTERVAL", "temporal")],
)
def test_type_family(sql_type, family):
    assert cs._type_family(sql_type) == family


# -- catalog handle -------------------------------------------------------------

def test_catalog_clear_bumps_epoch_even_when_closed():
    m = Model()
    m.raw.close()
    before = catalog_sync._SYNC_EPOCH[0]
    with pytest.warns(RuntimeWarning, match="vesk: "):
        Catalog(m).clear()
    assert catalog_sync._SYNC_EPOCH[0] != before


def test_catalog_clear_and_constraints_with_stand_in_functions():
    m = Model()
    m.raw.execute("CREATE MACRO vesk_clear_catalog() AS 1")
    m.raw.execute("""CREATE MACRO vesk_get_constraints() AS '{"c1": "x > 0"}'""")
    before = catalog_sync._SYNC_EPOCH[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Catalog(m).clear()
    assert catalog_sync._SYNC_EPOCH[0] != before
    assert Catalog(m).get_constraints() == {"c1": "x > 0"}


@pytest.mark.parametrize("macro", [None, "NULL", "'not json'"])
def test_catalog_constraints_unreadable(macro):
    m = Model()
    if macro:
        m.raw.execute("CREATE MACRO vesk_get_constraints() AS " + macro)
    first = Catalog(m).get_constraints()
    assert first == {}
    first["x"] = 1
    assert Catalog(m).get_constraints() == {}
