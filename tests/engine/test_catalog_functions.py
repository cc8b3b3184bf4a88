"""The semantic catalog's SQL functions: registration, refusals, the batch form and constraints."""

import json
import threading

import duckdb
import pytest

# (function, one valid row of arguments)
REGISTRATIONS = [
    ("vesk_register_concept", ("Person", "person", "id", "")),
    ("vesk_register_concept", ("Employee", "employee", "first_name,last_name", "Person,Worker")),
    ("vesk_mark_concept_synthetic", ("Person",)),
    ("vesk_mark_identity_checked", ("Person",)),
    ("vesk_mark_identity_checked", ("NeverRegistered",)),
    ("vesk_mark_primary_key_unheld", ("Person",)),
    ("vesk_mark_primary_key_unheld", ("NeverRegistered",)),
    ("vesk_register_property", ("Person", "age", "age")),
    ("vesk_register_relationship", ("Person", "knows", "Person", "JT:person_knows:src:dst")),
    ("vesk_register_relationship", ("Person", "nickname", "", "JV:person_nickname:id:value")),
    ("vesk_register_relationship", ("Person", "employer", "Company", None)),
    ("vesk_register_relationship_property", ("knows", "symmetric")),
    ("vesk_register_view", ("Adult", "SELECT * FROM person WHERE age >= 18")),
    ("vesk_register_constraint", ("adult_age", "SELECT * FROM person WHERE age < 0")),
]


def call(con, function, args):
    marks = ", ".join("?" for _ in args)
    return con.execute(f"SELECT {function}({marks});", list(args)).fetchall()


def batch(con, function, rows):
    """The library's multi-row form: one statement, one VALUES row per registration."""
    arity = len(rows[0])
    columns = ", ".join(f"a{i}" for i in range(arity))
    group = "(" + ", ".join("?" for _ in range(arity)) + ")"
    sql = (
        f"SELECT {function}({columns}) FROM (VALUES "
        + ", ".join(group for _ in rows)
        + f") AS t({columns})"
    )
    return con.execute(sql, [value for row in rows for value in row]).fetchall()


def constraints(con):
    (text,) = con.execute("SELECT vesk_get_constraints()").fetchone()
    return json.loads(text)


@pytest.mark.parametrize("function,args", REGISTRATIONS)
def test_registration_returns_true(con, function, args):
    assert call(con, function, args) == [(True,)]


# (function, arguments, the refusal that follows the function's name)
MALFORMED = [
        ("vesk_register_concept", (None, "t", "id", ""), "argument 1 (name) must not be NULL"),
        ("vesk_register_concept", ("", "t", "id", ""), "argument 1 (name) must not be empty"),
        ("vesk_register_concept", ("C", None, "id", ""), "argument 2 (table) must not be NULL"),
        ("vesk_register_concept", ("C", "t", "", ""), "argument 3 (keys) must name at least one key column"),
        ("vesk_register_concept", ("C", "t", "a,,b", ""), "argument 3 (keys) holds an empty name"),
        ("vesk_register_concept", ("C", "t", "id", None), "argument 4 (parents) must not be NULL"),
        ("vesk_register_concept", ("C", "t", "id", "A,"), "argument 4 (parents) holds an empty name"),
        ("vesk_mark_concept_synthetic", (None,), "argument 1 (concept) must not be NULL"),
        ("vesk_mark_identity_checked", (None,), "argument 1 (concept) must not be NULL"),
        ("vesk_mark_primary_key_unheld", (None,), "argument 1 (concept) must not be NULL"),
        ("vesk_register_property", ("C", "", "col"), "argument 2 (property) must not be empty"),
        ("vesk_register_property", ("C", "p", None), "argument 3 (column) must not be NULL"),
        ("vesk_register_relationship", ("C", None, "", None), "argument 2 (name) must not be NULL"),
        ("vesk_register_relationship", ("C", "r", None, None), "argument 3 (target) must not be NULL"),
        ("vesk_register_relationship_property", ("r", ""), "argument 2 (property) must not be empty"),
        ("vesk_register_view", ("v", None), "argument 2 (sql) must not be NULL"),
        ("vesk_register_constraint", ("", "SELECT 1"), "argument 1 (name) must not be empty"),
        ("vesk_register_fk", ("t", "c", None, "id"), "argument 3 (parent_table) must not be NULL"),
]


@pytest.mark.parametrize("function,args,message", MALFORMED)
def test_malformed_arguments_are_refused_naming_function_and_argument(con, function, args, message):
    with pytest.raises(duckdb.Error) as error:
        call(con, function, args)
    assert f"{function}: {message}" in str(error.value)


@pytest.mark.parametrize(
    "sql,function",
    [
        ("SELECT vesk_register_concept('A', 'a', 'id')", "vesk_register_concept"),
        ("SELECT vesk_register_property('A', 'p')", "vesk_register_property"),
        ("SELECT vesk_clear_catalog(1)", "vesk_clear_catalog"),
        ("SELECT vesk_get_constraints('x')", "vesk_get_constraints"),
    ],
)
def test_wrong_argument_count_is_refused_by_the_binder(con, sql, function):
    with pytest.raises(duckdb.BinderException) as error:
        con.execute(sql)
    assert function in str(error.value)


def test_get_constraints_is_escaped_json_in_name_order(con):
    texts = {
        "zeta": "SELECT 1",
        "alpha": 'SELECT "a\\b" FROM t -- it\'s',
        "ctl": "SELECT 1\n\tWHERE x = '\x01'\r",
        "uni": "SELECT 'Zürich ✓'",
        'quo"te': "SELECT 2",
    }
    for name, sql in texts.items():
        call(con, "vesk_register_constraint", (name, sql))
    (text,) = con.execute("SELECT vesk_get_constraints()").fetchone()
    decoded = json.loads(text)
    assert decoded == texts
    assert list(decoded) == sorted(texts)
    assert con.execute("SELECT vesk_get_constraints()").fetchone() == (text,)


def _unchecked_text(values):
    """An Arrow string column whose bytes DuckDB reads without checking them."""
    import pyarrow as pa

    offsets = [0]
    for value in values:
        offsets.append(offsets[-1] + len(value))
    return pa.Array.from_buffers(
        pa.string(),
        len(values),
        [None, pa.py_buffer(b"".join(o.to_bytes(4, "little") for o in offsets)), pa.py_buffer(b"".join(values))],
    )


@pytest.mark.parametrize("bad", [b"x\xff > 0", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"])
@pytest.mark.parametrize(
    "function,args,position",
    [
        ("vesk_register_constraint", ("c1", "BAD"), "argument 2 (sql)"),
        ("vesk_register_constraint", ("BAD", "SELECT 1"), "argument 1 (name)"),
        ("vesk_register_concept", ("BAD", "t", "id", ""), "argument 1 (name)"),
        ("vesk_register_relationship", ("P", "r", "Q", "BAD"), "argument 4 (mapping)"),
        ("vesk_register_fk", ("BAD", "c", "p", "id"), "argument 1 (table)"),
        ("vesk_compile_ast", ("BAD",), "argument 1"),
    ],
)
def test_text_that_is_not_utf8_is_refused_at_the_engines_boundary(con, bad, function, args, position):
    """Arrow data reaches the engine unchecked: it is refused, and nothing malformed comes back."""
    import pyarrow as pa

    columns = {f"a{i}": (_unchecked_text([bad]) if a == "BAD" else pa.array([a])) for i, a in enumerate(args)}
    con.register("unchecked", pa.table(columns))
    with pytest.raises(duckdb.InvalidInputException) as error:
        con.execute(f"SELECT {function}({', '.join(columns)}) FROM unchecked").fetchall()
    message = str(error.value)
    assert function in message and position in message and "is not valid UTF-8" in message
    assert constraints(con) == {}


def test_empty_catalog_has_no_constraints(con):
    assert constraints(con) == {}


def test_last_registration_wins_and_clear_empties(con):
    call(con, "vesk_register_constraint", ("c1", "SELECT 1"))
    call(con, "vesk_register_constraint", ("c1", "SELECT 2"))
    call(con, "vesk_register_constraint", ("c2", "SELECT 3"))
    assert constraints(con) == {"c1": "SELECT 2", "c2": "SELECT 3"}
    assert con.execute("SELECT vesk_clear_catalog()").fetchall() == [(True,)]
    assert constraints(con) == {}


def test_catalog_is_shared_by_connections_of_one_database(con, connect):
    call(con, "vesk_register_constraint", ("shared", "SELECT 1"))
    assert constraints(con.cursor()) == {"shared": "SELECT 1"}
    assert constraints(connect()) == {}  # another database has its own catalog


@pytest.mark.parametrize("function,args", [r for r in REGISTRATIONS if r[0] != "vesk_register_view"])
def test_batch_form_registers_every_row(con, function, args):
    total, chunk = 5000, 1000
    rows = [tuple(f"{a}_{i}" if isinstance(a, str) and a else a for a in args) for i in range(total)]
    for start in range(0, total, chunk):
        assert batch(con, function, rows[start : start + chunk]) == [(True,)] * chunk
    if function == "vesk_register_constraint":
        assert len(constraints(con)) == total


def test_batch_of_constraints_lands_every_row(con):
    rows = [(f"c{i}", f"SELECT {i}") for i in range(2500)]
    for start in range(0, len(rows), 1000):
        batch(con, "vesk_register_constraint", rows[start : start + 1000])
    assert constraints(con) == dict(rows)


def test_refused_row_fails_the_batch_and_the_retry_isolates_it(con):
    rows = [("c0", "SELECT 0"), ("", "SELECT 1"), ("c2", "SELECT 2")]
    with pytest.raises(duckdb.Error) as error:
        batch(con, "vesk_register_constraint", rows)
    assert "vesk_register_constraint: argument 1 (name) must not be empty" in str(error.value)
    refused = []
    for row in rows:
        try:
            call(con, "vesk_register_constraint", row)
        except duckdb.Error:
            refused.append(row)
    assert refused == [("", "SELECT 1")]
    assert constraints(con) == {"c0": "SELECT 0", "c2": "SELECT 2"}


def test_engine_error_leaves_database_usable(con):
    con.execute("CREATE TABLE kept (x INTEGER)")
    call(con, "vesk_register_constraint", ("before", "SELECT 1"))
    with pytest.raises(duckdb.Error):
        call(con, "vesk_register_concept", (None, "t", "id", ""))
    with pytest.raises(duckdb.Error):
        call(con, "vesk_register_fk", ("missing", "c", "p", "id"))
    con.execute("INSERT INTO kept VALUES (1)")
    assert con.execute("SELECT count(*) FROM kept").fetchone() == (1,)
    assert constraints(con) == {"before": "SELECT 1"}
    call(con, "vesk_register_constraint", ("after", "SELECT 2"))
    assert constraints(con) == {"after": "SELECT 2", "before": "SELECT 1"}


def test_parallel_execution_registers_every_row(con):
    # A table of several row groups is scanned by several threads, so the function runs on
    # several threads at once within one statement.
    con.execute("SET threads = 8")
    con.execute("CREATE TABLE numbers AS SELECT range AS i FROM range(400000)")
    (registered_rows,) = con.execute(
        "SELECT count(*) FILTER (WHERE ok) FROM (SELECT vesk_register_constraint('c' || i, 'SELECT ' || i) AS ok "
        "FROM numbers)"
    ).fetchone()
    assert registered_rows == 400000
    registered = constraints(con)
    assert len(registered) == 400000
    assert registered["c123456"] == "SELECT 123456"


def test_concurrent_python_threads_register_without_loss(con):
    errors = []

    def work(worker):
        try:
            cursor = con.cursor()
            for start in range(0, 2000, 500):
                rows = [(f"w{worker}_{i}", f"SELECT {i}") for i in range(start, start + 500)]
                batch(cursor, "vesk_register_constraint", rows)
        except Exception as exc:  # surfaced below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "a registering thread hung"
    assert errors == []
    assert len(constraints(con)) == 6 * 2000


@pytest.mark.parametrize("mapping", [
    "FK:dept_id", "FKT:owner_id", "JT:rel_works:person_id:company_id",
    "JT:rel_w:src:dst!year#weight@q-", "JV:rel_tags:person_id:tag",
])
def test_well_formed_mappings_are_accepted(con, mapping):
    assert call(con, "vesk_register_relationship", ["Person", "r", "Company", mapping]) == [(True,)]
    # The check reads the same grammar, registers nothing, and gives the canonical text back.
    assert call(con, "vesk_check_mapping", [mapping]) == [(mapping,)]


@pytest.mark.parametrize(
    "mapping", ["FK:", "XX:a", "JT:t:a", "JT:t:a:b@zz", "JV:t:a:b#w", "JT:bad:table:s:t", "JT:t:k:K", ""]
)
@pytest.mark.parametrize(
    "function, args, argument",
    [
        ("vesk_register_relationship", lambda m: ["Person", "r", "Company", m], "argument 4 (mapping)"),
        ("vesk_check_mapping", lambda m: [m], "argument 1 (mapping)"),
    ],
)
def test_malformed_mapping_is_refused_quoting_it(con, mapping, function, args, argument):
    with pytest.raises(duckdb.Error) as info:
        call(con, function, args(mapping))
    text = str(info.value)
    assert f"{function}: {argument} invalid relationship mapping" in text
    assert f'"{mapping}"' in text
    # The refusal leaves the database and the catalog usable.
    assert call(con, "vesk_register_relationship", ["Person", "r", "Company", "FK:x"]) == [(True,)]


def test_checking_a_mapping_registers_nothing(con):
    con.execute("CREATE TABLE person (pid INTEGER PRIMARY KEY); CREATE TABLE company (cid INTEGER PRIMARY KEY)")
    con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    call(con, "vesk_register_concept", ["Person", "person", "pid", ""])
    call(con, "vesk_register_concept", ["Company", "company", "cid", ""])
    assert call(con, "vesk_check_mapping", ["JT:t:a:b"]) == [("JT:t:a:b",)]
    with pytest.raises(duckdb.Error, match="must not be NULL"):
        call(con, "vesk_check_mapping", [None])
    ast = "[9,,,[10,,,[1,pid,x]][11,,,[14,r,x,[5,,y]]][12,,,][13,,,[0,x,Person][0,y,Company]][15,,,]]"
    with pytest.raises(duckdb.Error, match="concept 'Person' has no relationship 'r'"):
        call(con, "vesk_compile_ast", [ast])


def whole_catalog(con, rows, call_name="vesk_register_catalog"):
    """The library's one-statement form: every row's function name, and all arguments in one list
    (the whole catalog, or with `vesk_register_rows` rows added to the catalog as it is)."""
    functions = [function for function, _ in rows]
    arguments = [value for _, args in rows for value in args]
    return con.execute(f"SELECT {call_name}(?::VARCHAR[], ?::VARCHAR[])", [functions, arguments]).fetchall()


ROW_LIST_CALLS = ["vesk_register_catalog", "vesk_register_rows"]


@pytest.mark.parametrize("call_name", ROW_LIST_CALLS)
@pytest.mark.parametrize(
    "function,args,message",
    [case for case in MALFORMED if case[0] not in ("vesk_register_view", "vesk_register_constraint")],
)
def test_whole_catalog_checks_each_row_as_its_own_function_does(con, function, args, message, call_name):
    good = ("vesk_register_concept", ("Person", "person", "id", ""))
    with pytest.raises(duckdb.Error) as error:
        whole_catalog(con, [good, (function, args)], call_name)
    assert f"{function}: {message}" in str(error.value)


@pytest.mark.parametrize(
    "functions,arguments,message",
    [
        (["vesk_register_view"], ["v", "SELECT 1"], "entry 1 is not a registration function: 'vesk_register_view'"),
        ([None], [], "entry 1 is not a registration function: NULL"),
        (["vesk_mark_identity_checked", "vesk_register_property"], ["A", "A", "p"],
         "ends before the arguments of entry 2 (vesk_register_property)"),
        (["vesk_mark_identity_checked"], ["A", "B"], "holds 1 entries beyond the last row's arguments"),
    ],
)
@pytest.mark.parametrize("call_name", ROW_LIST_CALLS)
def test_whole_catalog_refuses_lists_that_do_not_match(con, functions, arguments, message, call_name):
    call(con, "vesk_register_constraint", ("kept", "SELECT 1"))
    with pytest.raises(duckdb.Error) as error:
        con.execute(f"SELECT {call_name}(?::VARCHAR[], ?::VARCHAR[])", [functions, arguments]).fetchall()
    assert message in str(error.value)
    assert constraints(con) == {"kept": "SELECT 1"}  # refused before the catalog was cleared


COUNT_PER_AGE = "[9,,,[10,,,[1,age,p][6,count,,[0,p,Person]]][11,,,][12,,,[1,age,p]][13,,,[0,p,Person]][15,,,]]"
PERSON_ROWS = [
    ("vesk_register_concept", ("Person", "person", "id", "")),
    ("vesk_mark_identity_checked", ("Person",)),
    ("vesk_register_property", ("Person", "age", "age")),
]
# A concept over a table that does not exist makes the one read of every table's key fail: each
# concept then reads its own.
GHOST = ("vesk_register_concept", ("Ghost", "no_such_table", "id", ""))
# A temporary table of the caller's is not there for the engine's connections either.
CALLERS_OWN = ("vesk_register_concept", ("Own", "callers_own", "id", ""))
# A view is listed with the tables: its columns are read (it has no primary key).
OVER_A_VIEW = ("vesk_register_concept", ("Adult", "adult_view", "id", ""))
# The table named in another case, as an unquoted name finds it (by its definition when every
# concept's table is a table, through the listing beside a view).
PERSON_IN_CAPITALS = [("vesk_register_concept", ("Person", "PERSON", "id", ""))] + PERSON_ROWS[1:]


@pytest.mark.parametrize("primary_key", [True, False])
@pytest.mark.parametrize(
    "rows",
    [PERSON_ROWS, [GHOST] + PERSON_ROWS, PERSON_ROWS + [CALLERS_OWN, GHOST], [GHOST] + PERSON_IN_CAPITALS,
     [CALLERS_OWN, OVER_A_VIEW] + PERSON_ROWS, PERSON_IN_CAPITALS, [OVER_A_VIEW] + PERSON_IN_CAPITALS],
    ids=["tables", "missing table", "temporary and missing tables", "missing table, name in capitals",
         "temporary table and a view", "name in capitals", "a view, name in capitals"],
)
def test_whole_catalog_compiles_as_row_by_row_registration(connect, primary_key, rows):
    """Whether a concept's keys are its table's primary key (read for all concepts at once) decides
    how entities are counted: every form of registration must give the same compiled SQL (row by
    row, one statement per function with a VALUES row per registration, the whole catalog)."""
    compiled = []
    for form in ("row by row", "per function", "whole", "added"):
        con = connect()
        con.execute("CREATE TEMP TABLE callers_own (id BIGINT PRIMARY KEY)")
        con.execute(f"CREATE TABLE person (id BIGINT {'PRIMARY KEY' if primary_key else ''}, age INTEGER)")
        con.execute("CREATE VIEW adult_view AS SELECT * FROM person WHERE age >= 18")
        call(con, "vesk_register_constraint", ("dropped", "SELECT 1"))
        if form == "whole":
            assert whole_catalog(con, rows) == [(True,)]
            assert constraints(con) == {}  # the call replaced the whole catalog
        elif form == "added":
            assert whole_catalog(con, rows, "vesk_register_rows") == [(True,)]
            assert constraints(con) == {"dropped": "SELECT 1"}  # the catalog kept what it held
        elif form == "per function":
            for function in dict.fromkeys(function for function, _ in rows):
                of_it = [args for named, args in rows if named == function]
                assert batch(con, function, of_it) == [(True,)] * len(of_it)
        else:
            for function, args in rows:
                call(con, function, args)
        compiled.append(call(con, "vesk_compile_ast", [COUNT_PER_AGE])[0][0])
    assert compiled[0] == compiled[1] == compiled[2] == compiled[3]
    assert ("count(*)" in compiled[2]) == primary_key


# The oracle of `vesk_tables_not_defined`: the committed tables of the database's main schema, as
# DuckDB lists them on a connection of its own (names compared as DuckDB compares identifiers).
_COMMITTED_TABLES = ("SELECT lower(table_name) FROM duckdb_tables() WHERE database_name = current_database() "
                     "AND schema_name = 'main' AND NOT temporary")


@pytest.mark.parametrize(
    "names",
    [[], ["person"], ["PERSON", "Spaced Name"], ["person", "adult_view", "no_such_table", "callers_own", None],
     ["uncommitted", "person", "adult_view"], ["adult_view", "adult_view", "person"]],
    ids=["none", "a table", "capitals and a quoted name", "view, missing, temporary, NULL",
         "a table of the caller's open transaction", "repeated"],
)
def test_tables_not_defined_are_every_name_but_the_committed_tables(connect, names):
    con = connect()
    con.execute("CREATE TABLE person (id BIGINT PRIMARY KEY)")
    con.execute('CREATE TABLE "Spaced Name" (id BIGINT)')
    con.execute("CREATE VIEW adult_view AS SELECT * FROM person")
    con.execute("CREATE TEMP TABLE callers_own (id BIGINT)")
    con.execute("BEGIN")
    con.execute("CREATE TABLE uncommitted (id BIGINT)")
    (undefined,) = con.execute("SELECT vesk_tables_not_defined(?::VARCHAR[])", [names]).fetchone()
    con.execute("ROLLBACK")
    committed = {row[0] for row in con.execute(_COMMITTED_TABLES).fetchall()}
    assert undefined == [name for name in names if name is not None and name.lower() not in committed]


# vesk_register_concept_known takes the caller's word for a concept's table (its primary key is the
# key columns, the one key column of the type given) and reads nothing: what it registers must be
# what the engine's own read of such a table records, in every form that carries rows, seen through
# the compiled SQL of a count (which a primary key lets count rows) and of a navigation.
NAVIGATE = "[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"


@pytest.mark.parametrize("form", ["call", "vesk_register_rows", "vesk_register_catalog"])
@pytest.mark.parametrize(
    "columns, keys, key_type",
    [("id BIGINT, age INTEGER, name VARCHAR", "id", "BIGINT"),
     ("id VARCHAR, age INTEGER, name VARCHAR", "id", "VARCHAR"),
     ("a BIGINT, b VARCHAR, age INTEGER, name VARCHAR", "a,b", "")],
    ids=["integer key", "text key", "composite key"],
)
def test_a_known_concept_registers_as_the_read_one(connect, form, columns, keys, key_type):
    compiled = []
    for function in ("vesk_register_concept", "vesk_register_concept_known"):
        con = connect()
        con.execute(f"CREATE TABLE person ({columns}, PRIMARY KEY ({keys}))")
        args = ["Person", "person", keys, ""] + ([key_type] if function.endswith("known") else [])
        rows = [(function, tuple(args)), ("vesk_register_property", ("Person", "age", "age")),
                ("vesk_register_property", ("Person", "name", "name"))]
        if form == "call":
            for named, row in rows:
                assert call(con, named, row) == [(True,)]
        else:
            assert whole_catalog(con, rows, form) == [(True,)]
        compiled.append([call(con, "vesk_compile_ast", [ast])[0][0] for ast in (COUNT_PER_AGE, NAVIGATE)])
    assert compiled[0] == compiled[1]
    assert "count(*)" in compiled[0][0]


def test_a_known_concept_reads_no_table(con):
    # No such table: the caller's word is taken, and the count takes the primary key's form.
    assert call(con, "vesk_register_concept_known", ("Person", "nowhere", "id", "", "BIGINT")) == [(True,)]
    call(con, "vesk_register_property", ("Person", "age", "age"))
    assert "count(*)" in call(con, "vesk_compile_ast", [COUNT_PER_AGE])[0][0]
    for args, message in [(("C", "t", "id", "", None), "argument 5 (key_type) must not be NULL"),
                          (("C", "t", "", "", "BIGINT"), "argument 3 (keys) must name at least one key column")]:
        with pytest.raises(duckdb.Error, match=message.replace("(", r"\(").replace(")", r"\)")):
            call(con, "vesk_register_concept_known", args)
