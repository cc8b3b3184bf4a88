"""vesk_register_fk checks the committed schema; a compile checks the data before it drops a join.

Registration reads no rows. Whether a key's data holds (every child value has a parent row) is
seen through a compile: a navigation read for its identity alone loses its join exactly when
the key holds.
"""

import duckdb
import pytest


def register_fk(con, *args):
    return con.execute("SELECT vesk_register_fk(?, ?, ?, ?);", list(args)).fetchall()


# `C` over the child table navigates `parent` (its column `k`) to `P` over the parent table
# (key `k`), and reads only the parent's identity: `SELECT c.k WHERE c.parent.k > 0`.
_NAVIGATION = (
    "[9,,,[10,,,[1,k,C_2]][11,,,[2,%3E,,[1,k,P_1][5,,0]]][12,,,][13,,,[0,C_2,C][0,P_1,P[1,parent,C_2]]][15,,,]]"
)


def join_dropped(con, child="c", parent="p"):
    """Whether compiling the navigation from `child`.k to `parent`.k drops the parent's join."""
    con.execute(
        "SELECT vesk_register_concept('C', ?, 'k', ''), vesk_register_concept('P', ?, 'k', ''), "
        "vesk_register_property('C', 'k', 'k'), vesk_register_property('P', 'k', 'k'), "
        "vesk_register_relationship('C', 'parent', 'P', 'FK:k')",
        [child, parent],
    ).fetchall()
    sql = con.execute("SELECT vesk_compile_ast(?)", [_NAVIGATION]).fetchone()[0]
    return "JOIN" not in sql.upper()


def holds(con, child="c", parent="p"):
    """Registers the key from `child`.k to `parent`.k and answers whether a compile trusts it."""
    assert register_fk(con, child, "k", parent, "k") == [(True,)]
    return join_dropped(con, child, parent)


def refusal(con, *args):
    with pytest.raises(duckdb.Error) as error:
        register_fk(con, *args)
    return str(error.value)


@pytest.fixture
def shop(con):
    con.execute(
        """
        CREATE TABLE customer (id INTEGER PRIMARY KEY, email VARCHAR UNIQUE, region VARCHAR);
        CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, referrer INTEGER);
        CREATE TABLE line (order_id INTEGER, n INTEGER, PRIMARY KEY (order_id, n));
        CREATE TABLE note (line_order INTEGER, line_n INTEGER);
        INSERT INTO customer VALUES (1, 'a@x', 'north'), (2, 'b@x', 'north');
        INSERT INTO orders VALUES (10, 1, NULL), (11, 2, 1);
        INSERT INTO line VALUES (10, 1);
        INSERT INTO note VALUES (10, 1);
        """
    )
    return con


@pytest.mark.parametrize(
    "key",
    [
        ("orders", "customer_id", "customer", "id"),
        ("orders", "referrer", "customer", "id"),  # NULL child values have no parent to find
        ("ORDERS", "Customer_Id", "Customer", "ID"),  # names resolve like unquoted SQL names
    ],
)
def test_valid_key_registers(shop, key):
    assert register_fk(shop, *key) == [(True,)]


def test_orphans_register_and_keep_the_join_until_their_parents_exist(con):
    con.execute("CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (k INTEGER NOT NULL)")
    con.execute("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1), (7), (9)")
    assert not holds(con)
    con.execute("INSERT INTO p VALUES (7), (9)")
    assert join_dropped(con)
    con.execute("DELETE FROM p WHERE k = 9")
    assert not join_dropped(con)


@pytest.mark.parametrize(
    "key,why",
    [
        (("orders", "customer_id", "customer", "region"), "no constraint"),
        (("note", "line_order", "line", "order_id"), "only part of a two-column primary key"),
    ],
)
def test_parent_column_without_its_own_unique_constraint_is_refused(shop, key, why):
    message = refusal(shop, *key)
    assert "is not unique" in message, why
    assert "does not reference" not in message  # permanent refusal: never retried


def test_unique_constraint_other_than_primary_key_counts(shop):
    shop.execute("CREATE TABLE invite (email VARCHAR NOT NULL)")
    shop.execute("INSERT INTO invite VALUES ('a@x')")
    assert register_fk(shop, "invite", "email", "customer", "email") == [(True,)]


@pytest.mark.parametrize(
    "key,expected",
    [
        (("nowhere", "x", "customer", "id"), 'child table "nowhere" does not exist'),
        (("orders", "nope", "customer", "id"), 'child table "orders" has no column "nope"'),
        (("orders", "customer_id", "nowhere", "id"), 'parent table "nowhere" does not exist'),
        (("orders", "customer_id", "customer", "nope"), 'parent table "customer" has no column "nope"'),
    ],
)
def test_missing_table_or_column_is_refused(shop, key, expected):
    message = refusal(shop, *key)
    assert expected in message
    assert "does not reference" not in message


def test_values_that_cannot_be_compared_keep_the_join(con):
    con.execute("CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (k DATE NOT NULL)")
    con.execute("INSERT INTO p VALUES (1); INSERT INTO c VALUES (DATE '2024-01-01')")
    assert not holds(con)


def test_a_child_column_that_lost_its_not_null_keeps_the_join(con):
    con.execute("CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (k INTEGER NOT NULL)")
    con.execute("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1)")
    assert holds(con)
    con.execute("ALTER TABLE c ALTER COLUMN k DROP NOT NULL")
    assert not join_dropped(con)


def test_names_with_quotes_are_quoted_not_spliced(shop):
    shop.execute('CREATE TABLE "odd ""parent\'s" ("k""ey" INTEGER PRIMARY KEY)')
    shop.execute('CREATE TABLE "odd child" ("ref\'s" INTEGER)')
    shop.execute('INSERT INTO "odd ""parent\'s" VALUES (1)')
    shop.execute('INSERT INTO "odd child" VALUES (1)')
    assert register_fk(shop, "odd child", "ref's", 'odd "parent\'s', 'k"ey') == [(True,)]
    hostile = "customer'); DROP TABLE orders; --"
    assert "does not exist" in refusal(shop, "orders", "customer_id", hostile, "id")
    assert "does not exist" in refusal(shop, 'orders"; DROP TABLE orders; --', "customer_id", "customer", "id")
    assert shop.execute("SELECT count(*) FROM orders").fetchone() == (2,)


def test_data_committed_on_another_connection_is_seen(con):
    con.execute("CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (k INTEGER NOT NULL)")
    con.execute("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1)")
    assert holds(con)
    other = con.cursor()
    other.execute("INSERT INTO c VALUES (3)")
    assert not join_dropped(con)
    other.execute("INSERT INTO p VALUES (3)")
    assert join_dropped(con)


def test_callers_uncommitted_tables_and_temp_tables_are_not_seen(shop):
    shop.execute("BEGIN")
    shop.execute("CREATE TABLE fresh (id INTEGER PRIMARY KEY)")
    # The engine's connection sees the committed schema only.
    assert 'parent table "fresh" does not exist' in refusal(shop, "orders", "customer_id", "fresh", "id")
    shop.execute("ROLLBACK")
    shop.execute("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)")
    assert 'parent table "scratch" does not exist' in refusal(shop, "orders", "customer_id", "scratch", "id")


def test_parallel_registrations_on_many_threads(shop):
    shop.execute("SET threads = 8")
    rows = shop.execute(
        "SELECT count(*) FILTER (WHERE ok) FROM (SELECT vesk_register_fk('orders', 'customer_id', "
        "'customer', 'id') AS ok FROM range(400) t(i))"
    ).fetchone()
    assert rows == (400,)


# Parent keys 1..3,000,000 except the gaps below: more than one step of the ranged orphan search.
_MANY_PARENTS = "CREATE TABLE big_parent AS SELECT CAST(i AS {ptype}) AS k FROM range(1, 3000001) t(i) WHERE i NOT IN (1500000, 2999999)"


@pytest.mark.parametrize(
    "ptype,ctype,child_values,orphan",
    [
        ("BIGINT", "BIGINT", "(1), (2000000), (3000000)", None),
        ("BIGINT", "BIGINT", "(1), (1500000), (3000000)", "1500000"),  # a gap inside a middle step
        ("BIGINT", "BIGINT", "(2999999), (7)", "2999999"),  # a gap near the top
        ("BIGINT", "BIGINT", "(0)", "0"),  # below the parent's smallest key
        ("BIGINT", "BIGINT", "(3000001)", "3000001"),  # above its largest
        ("INTEGER", "BIGINT", "(5), (1500000)", "1500000"),  # child and parent of different widths
        ("UBIGINT", "UINTEGER", "(3000000)", None),
        ("VARCHAR", "VARCHAR", "('17'), ('1500000')", "1500000"),  # not searched in ranges
    ],
)
def test_orphan_search_over_a_large_parent(con, ptype, ctype, child_values, orphan):
    con.execute(_MANY_PARENTS.format(ptype=ptype))
    con.execute("ALTER TABLE big_parent ADD PRIMARY KEY (k)")
    con.execute(f"CREATE TABLE big_child (k {ctype} NOT NULL); INSERT INTO big_child VALUES {child_values}")
    assert holds(con, "big_child", "big_parent") == (orphan is None)


@pytest.mark.parametrize(
    "parent_rows,child_values,expected",
    [
        ("(-5), (9223372036854775807), (-9223372036854775808)", "(-5), (-9223372036854775808)", True),
        ("(-5), (9223372036854775807)", "(9223372036854775806)", False),
        ("", "", True),  # nothing to reference, nothing referring
        ("", "(1)", False),
    ],
)
def test_orphan_search_at_the_edges_of_the_key_range(con, parent_rows, child_values, expected):
    con.execute("CREATE TABLE p (k BIGINT PRIMARY KEY); CREATE TABLE c (k BIGINT NOT NULL)")
    if parent_rows:
        con.execute(f"INSERT INTO p VALUES {parent_rows}")
    if child_values:
        con.execute(f"INSERT INTO c VALUES {child_values}")
    assert holds(con) == expected


def test_key_declared_to_duckdb_drops_the_join(con):
    # DuckDB enforces a declared FOREIGN KEY itself, so its data is not searched for orphans.
    con.execute("CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (k INTEGER NOT NULL REFERENCES p (k))")
    con.execute("INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (1), (2), (2)")
    assert holds(con)


@pytest.mark.parametrize(
    "main_parent, other_parent, child_in, registers",
    [
        # the main schema's table is the one an unqualified name finds, whatever another holds
        ("k INTEGER PRIMARY KEY", "k INTEGER", "main", True),
        ("k INTEGER", "k INTEGER PRIMARY KEY", "main", False),
        # a table only another schema holds is found there
        (None, "k INTEGER PRIMARY KEY", "other", True),
        (None, "k INTEGER", "other", False),
    ],
)
def test_tables_of_one_name_in_two_schemas_resolve_main_first(con, main_parent, other_parent, child_in, registers):
    con.execute("CREATE SCHEMA other")
    if main_parent is not None:
        con.execute("CREATE TABLE main.p (" + main_parent + ")")
    con.execute("CREATE TABLE other.p (" + other_parent + ")")
    con.execute("CREATE TABLE " + child_in + ".c (k INTEGER NOT NULL)")
    if registers:
        assert register_fk(con, "C", "K", "P", "K") == [(True,)]
    else:
        assert "is not unique" in refusal(con, "C", "K", "P", "K")


def test_a_key_declared_to_duckdb_in_another_schema_is_read_there(con):
    con.execute("CREATE SCHEMA other")
    con.execute("CREATE TABLE other.p (k INTEGER PRIMARY KEY)")
    con.execute("CREATE TABLE other.c (k INTEGER NOT NULL REFERENCES other.p (k))")
    con.execute("INSERT INTO other.p VALUES (1)")
    con.execute("INSERT INTO other.c VALUES (1)")
    assert holds(con, "c", "p")


@pytest.mark.parametrize(
    "parent, child, registers",
    [
        # The words the definitions are read for, inside a literal: the constraints are listed.
        ("k INTEGER PRIMARY KEY, note VARCHAR DEFAULT 'unique'", "k INTEGER NOT NULL", True),
        ("k INTEGER, note VARCHAR DEFAULT 'unique'", "k INTEGER NOT NULL", False),
        ("k INTEGER PRIMARY KEY", "k INTEGER NOT NULL, note VARCHAR DEFAULT 'references'", True),
        # The column leads a primary key of two: not unique alone.
        ("k INTEGER, j INTEGER DEFAULT 0, PRIMARY KEY (k, j)", "k INTEGER NOT NULL", False),
        ("k INTEGER UNIQUE, j INTEGER PRIMARY KEY DEFAULT (random() * 1e9)::INTEGER", "k INTEGER NOT NULL", True),
    ],
)
def test_the_parent_key_reads_alike_from_definitions_and_constraints(con, parent, child, registers):
    con.execute("CREATE TABLE p (" + parent + "); CREATE TABLE c (" + child + ")")
    con.execute("INSERT INTO p (k) VALUES (1), (2); INSERT INTO c (k) VALUES (1), (2), (2)")
    if registers:
        assert holds(con)
        con.execute("INSERT INTO c (k) VALUES (3)")  # an orphan: the join stays
        assert not join_dropped(con)
    else:
        assert "is not unique" in refusal(con, "c", "k", "p", "k")


# Keys registered by one statement, each over its own pair of tables: (child definition, parent
# definition, child values). Key i's tables are c<i> and p<i>; every parent holds 1 and 2.
MANY_KEYS = [
    ("k INTEGER NOT NULL", "k INTEGER PRIMARY KEY", (1, 2)),
    ("k INTEGER", "k INTEGER PRIMARY KEY", (1,)),  # a child that may be NULL
    ("k INTEGER NOT NULL REFERENCES {parent} (k)", "k INTEGER PRIMARY KEY", (2,)),  # declared to DuckDB
    ("k INTEGER NOT NULL", "k INTEGER PRIMARY KEY", (1, 7)),  # an orphan
    ("k INTEGER NOT NULL", "k INTEGER UNIQUE, j INTEGER", (1,)),  # unique, not the primary key
]


def _key_tables(con, keys):
    for i, (child, parent, values) in enumerate(keys):
        con.execute(f"CREATE TABLE p{i} ({parent}); INSERT INTO p{i} (k) VALUES (1), (2)")
        con.execute(f"CREATE TABLE c{i} ({child.format(parent=f'p{i}')})")
        con.executemany(f"INSERT INTO c{i} VALUES (?)", [[v] for v in values])


def _trusted_by_duckdb(con, i):
    """The oracle from DuckDB's own catalog and rows: a key holds when its child column is NOT
    NULL and DuckDB enforces it, or no child value lacks a parent row."""
    nullable = con.execute(
        "SELECT is_nullable FROM duckdb_columns() WHERE table_name = ? AND column_name = 'k'", [f"c{i}"]
    ).fetchone()[0]
    orphans = con.execute(f"SELECT count(*) FROM c{i} WHERE k NOT IN (SELECT k FROM p{i})").fetchone()[0]
    return not nullable and orphans == 0


def _register_all(con, count, form="values"):
    """Registers the keys c<i>.k -> p<i>.k in one statement: a VALUES row per key, or the keys as
    rows of one of the catalog's calls of several functions' rows (a concept row first)."""
    if form == "values":
        values = ", ".join(f"('c{i}', 'p{i}')" for i in range(count))
        return con.execute(f"SELECT vesk_register_fk(c, 'k', p, 'k') FROM (VALUES {values}) t(c, p)").fetchall()
    functions = ["vesk_register_concept"] + ["vesk_register_fk"] * count
    arguments = ["P0", "p0", "k", ""] + [value for i in range(count) for value in (f"c{i}", "k", f"p{i}", "k")]
    rows = con.execute(f"SELECT {form}(?::VARCHAR[], ?::VARCHAR[])", [functions, arguments]).fetchall()
    return rows * count


_FORMS = ["values", "vesk_register_rows", "vesk_register_catalog"]


# Few keys, and more than one read takes (the keys are read a group at a time).
@pytest.mark.parametrize("form", _FORMS)
@pytest.mark.parametrize("copies", [1, 4])
def test_keys_registered_by_one_statement_read_as_each_alone(con, copies, form):
    keys = MANY_KEYS * copies
    _key_tables(con, keys)
    assert _register_all(con, len(keys), form) == [(True,)] * len(keys)
    assert [join_dropped(con, f"c{i}", f"p{i}") for i in range(len(keys))] == [
        _trusted_by_duckdb(con, i) for i in range(len(keys))
    ]


# The refused parent: no key at all, or a primary key the column is only part of.
@pytest.mark.parametrize("refused_at, parent", [(1, "k INTEGER"), (12, "k INTEGER"), (5, "k INTEGER, j INTEGER DEFAULT 0, PRIMARY KEY (k, j)")])
@pytest.mark.parametrize("form", _FORMS)
def test_a_key_refused_among_many_leaves_the_keys_before_it_registered(con, refused_at, parent, form):
    keys = [MANY_KEYS[0]] * 15
    keys[refused_at] = ("k INTEGER NOT NULL", parent, (1,))
    _key_tables(con, keys)
    with pytest.raises(duckdb.Error, match=f'parent column "p{refused_at}"."k" is not unique'):
        _register_all(con, len(keys), form)
    # As one row at a time: the keys before the refused one stand, those after were never registered.
    assert [join_dropped(con, f"c{i}", f"p{i}") for i in (0, refused_at - 1, refused_at + 1, 14)] == [
        True, True, False, False]


# One statement's group mixing parents of the main schema with tables found only in another schema
# (child, parent or both), and names spelled in another case: (schema of c<i>, schema of p<i>,
# how the key names the child table, how it names the parent table).
MIXED_SCHEMAS = [
    ("main", "main", "c{i}", "p{i}"),
    ("main", "other", "c{i}", "p{i}"),
    ("other", "main", "C{i}", "p{i}"),
    ("other", "other", "c{i}", "P{i}"),
    ("main", "main", "C{i}", "P{i}"),
]


@pytest.mark.parametrize("first", [0, 1, 3])
def test_a_group_across_schemas_reads_each_key_as_alone(con, first):
    layout = (MIXED_SCHEMAS[first:] + MIXED_SCHEMAS[:first]) * 2
    con.execute("CREATE SCHEMA other")
    for i, (child_schema, parent_schema, _, _) in enumerate(layout):
        nullable = "" if i % 3 else " NOT NULL"
        con.execute(f"CREATE TABLE {parent_schema}.p{i} (k INTEGER PRIMARY KEY); INSERT INTO {parent_schema}.p{i} VALUES (1)")
        con.execute(f"CREATE TABLE {child_schema}.c{i} (k INTEGER{nullable}); INSERT INTO {child_schema}.c{i} VALUES (1)")
    values = ", ".join(f"('{c.format(i=i)}', '{p.format(i=i)}')" for i, (_, _, c, p) in enumerate(layout))
    rows = con.execute(f"SELECT vesk_register_fk(c, 'k', p, 'k') FROM (VALUES {values}) t(c, p)").fetchall()
    assert rows == [(True,)] * len(layout)
    # The oracle: the child column's NOT NULL, every value having its parent row.
    dropped = [join_dropped(con, c.format(i=i), p.format(i=i)) for i, (_, _, c, p) in enumerate(layout)]
    assert dropped == [i % 3 == 0 for i in range(len(layout))]


# A key naming a missing table or column among many: refused as alone, the keys before it standing.
@pytest.mark.parametrize(
    "missing_at, key, expected",
    [
        (0, ("nowhere", "k", "p0", "k"), 'child table "nowhere" does not exist'),
        (5, ("c5", "k", "nowhere", "k"), 'parent table "nowhere" does not exist'),
        (9, ("c9", "nope", "p9", "k"), 'child table "c9" has no column "nope"'),
        (10, ("c10", "k", "p10", "nope"), 'parent table "p10" has no column "nope"'),
    ],
)
def test_a_missing_name_among_many_is_refused_as_alone(con, missing_at, key, expected):
    count = 12
    _key_tables(con, [MANY_KEYS[0]] * count)
    assert expected in refusal(con, *key)
    values = ", ".join(
        "(" + ", ".join(f"'{name}'" for name in (key if i == missing_at else (f"c{i}", "k", f"p{i}", "k"))) + ")"
        for i in range(count)
    )
    with pytest.raises(duckdb.Error, match=expected):
        con.execute(f"SELECT vesk_register_fk(c, k, p, pk) FROM (VALUES {values}) t(c, k, p, pk)").fetchall()
    before = [join_dropped(con, f"c{i}", f"p{i}") for i in range(missing_at)]
    after = [join_dropped(con, f"c{i}", f"p{i}") for i in range(missing_at + 1, count)]
    assert before == [True] * missing_at and after == [False] * (count - missing_at - 1)


# Names compare lowered as DuckDB lowers them, letters outside ASCII too.
@pytest.mark.parametrize("child, parent", [("REÇU", "émetteur"), ("reçu", "ÉMETTEUR"), ("Reçu", "Émetteur")])
def test_names_outside_ascii_resolve_without_regard_to_case(con, child, parent):
    con.execute('CREATE TABLE "Émetteur" ("Clé" INTEGER PRIMARY KEY); CREATE TABLE "Reçu" ("Clé" INTEGER NOT NULL)')
    assert register_fk(con, child, "clé", parent, "CLÉ") == [(True,)]
    assert "is not unique" in refusal(con, parent, "clé", child, "CLÉ")


# `C` over c counted per its column n: the compiled SQL counts rows, `count(*)`, exactly when the
# concept's key is its table's primary key.
_COUNT_PER_N = "[9,,,[10,,,[1,n,x][6,count,,[0,x,C]]][11,,,][12,,,[1,n,x]][13,,,[0,x,C]][15,,,]]"
_CONCEPTS_AND_KEY = [
    ("vesk_register_concept", ("C", "c", "k", "")),
    ("vesk_register_concept", ("P", "p", "k", "")),
    ("vesk_register_property", ("C", "k", "k")),
    ("vesk_register_property", ("C", "n", "n")),
    ("vesk_register_property", ("P", "k", "k")),
    ("vesk_register_relationship", ("C", "parent", "P", "FK:k")),
    ("vesk_register_fk", ("c", "k", "p", "k")),
]
_ANOTHER_KEY = {
    "none": [],
    "a second key": [("vesk_register_fk", ("c", "n", "p", "k"))],
    "a missing parent": [("vesk_register_fk", ("c", "n", "nowhere", "k"))],
}


def _registered_as(con, rows, form):
    """Registers `rows` one call per row, or all in one call of `form`; the refusal's text (None
    when none) and the compiles that show what the catalog holds."""
    error = None
    try:
        if form == "row by row":
            for function, args in rows:
                con.execute(f"SELECT {function}({', '.join('?' for _ in args)})", list(args)).fetchall()
        else:
            functions = [function for function, _ in rows]
            arguments = [value for _, args in rows for value in args]
            con.execute(f"SELECT {form}(?::VARCHAR[], ?::VARCHAR[])", [functions, arguments]).fetchall()
    except duckdb.Error as exc:
        error = str(exc).split("\n")[0]
    compiled = [con.execute("SELECT vesk_compile_ast(?)", [ast]).fetchone()[0] for ast in (_NAVIGATION, _COUNT_PER_N)]
    return error, compiled


# A call of several functions' rows reads the concepts' tables' columns and its keys' first check in
# one statement; each concept and key must come out as registered alone, where that statement goes
# through, where it cannot (a parent outside the main schema, a missing parent) and where a key is
# refused (a parent without a key).
@pytest.mark.parametrize("another", list(_ANOTHER_KEY))
@pytest.mark.parametrize("parent_schema", ["main", "other"])
@pytest.mark.parametrize("child_key, parent_key", [(True, True), (False, True), (True, False)])
@pytest.mark.parametrize("form", ["vesk_register_rows", "vesk_register_catalog"])
def test_concepts_and_keys_in_one_call_register_as_each_alone(connect, form, child_key, parent_key, parent_schema,
                                                              another):
    outcomes = []
    for registration in ("row by row", form):
        con = connect()
        con.execute("CREATE SCHEMA other")
        con.execute(f"CREATE TABLE {parent_schema}.p (k INTEGER{' PRIMARY KEY' if parent_key else ''})")
        con.execute(f"CREATE TABLE c (k INTEGER{' PRIMARY KEY' if child_key else ' NOT NULL'}, n INTEGER NOT NULL)")
        con.execute(f"INSERT INTO {parent_schema}.p VALUES (1), (2); INSERT INTO c VALUES (1, 2), (2, 1)")
        outcomes.append(_registered_as(con, _CONCEPTS_AND_KEY + _ANOTHER_KEY[another], registration))
    assert outcomes[0] == outcomes[1]
    error, (navigation, count) = outcomes[1]
    # The oracle: DuckDB's own schema. The key is refused without a parent key; the navigation
    # drops its join when every key registered (c.k is NOT NULL and each value has its parent);
    # rows are counted with count(*) when C's key is c's primary key.
    if not parent_key:
        assert error is not None and "is not unique" in error
    elif another == "a missing parent":
        assert error is not None and 'parent table "nowhere" does not exist' in error
    else:
        assert error is None
    assert ("JOIN" not in navigation.upper()) == parent_key
    assert ("count(*)" in count) == child_key


# vesk_register_fk_known takes the caller's word for a key's schema (a nullable child column
# declaring no key, onto its parent's primary key alone) and reads nothing: the entry must be the
# one the check records for such a key, in every form that carries rows, orphans or not, with the
# tables missing even.
@pytest.mark.parametrize("form", ["call", "vesk_register_rows", "vesk_register_catalog"])
@pytest.mark.parametrize("orphan", [False, True])
def test_a_known_key_registers_as_the_checked_one(connect, form, orphan):
    answers = []
    for function in ("vesk_register_fk", "vesk_register_fk_known"):
        con = connect()
        con.execute("CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (k INTEGER)")
        con.execute("INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (1), (NULL)")
        if orphan:
            con.execute("INSERT INTO c VALUES (7)")
        if form == "call":
            assert con.execute(f"SELECT {function}('c', 'k', 'p', 'k')").fetchall() == [(True,)]
        else:
            functions = ["vesk_register_concept", function]
            arguments = ["Q", "p", "k", "", "c", "k", "p", "k"]
            assert con.execute(f"SELECT {form}(?::VARCHAR[], ?::VARCHAR[])", [functions, arguments]).fetchall() == [(True,)]
        dropped = [join_dropped(con)]
        # Made total and whole afterwards, the key still holds only as it was registered.
        con.execute("DELETE FROM c WHERE k IS NULL OR k = 7; ALTER TABLE c ALTER COLUMN k SET NOT NULL")
        dropped.append(join_dropped(con))
        answers.append(dropped)
    assert answers[0] == answers[1] == [False, False]


def test_a_known_key_reads_no_table(con):
    # No such tables: the check would refuse; the caller's word is taken.
    assert con.execute("SELECT vesk_register_fk_known('nowhere', 'k', 'none', 'k')").fetchall() == [(True,)]
    with pytest.raises(duckdb.Error, match="must not be NULL"):
        con.execute("SELECT vesk_register_fk_known('c', NULL, 'p', 'k')").fetchall()
