"""The compile probes answer per database: a compile on one database never shows in the probes of
another, whichever road compiled it (the function, or a vesk_query_ table recorded per thread)."""
import pytest

CONTRADICTION = "[9,,,[10,,,[1,qty,x]][11,,,[2,%3D,,[5,,1][5,,2]]][12,,,][13,,,[0,x,Thing]][15,,,]]"
PLAIN = "[9,,,[10,,,[1,qty,x]][11,,,][12,,,][13,,,[0,x,Thing]][15,,,]]"


def declare(con):
    con.execute("CREATE TABLE thing (id INTEGER, qty INTEGER)")
    con.execute("INSERT INTO thing VALUES (1, 5)")
    con.execute("SELECT vesk_register_concept('Thing', 'thing', 'id', '')").fetchall()
    con.execute("SELECT vesk_register_property('Thing', 'qty', 'qty')").fetchall()


def compile_on(con, text, road):
    if road == "function":
        (sql,) = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()
        return con.execute(sql).fetchall()
    return con.execute(f'SELECT * FROM "vesk_query_{text}"').fetchall()


def contradiction(con):
    return con.execute("SELECT vesk_last_compile_was_contradiction()").fetchone()[0]


@pytest.mark.parametrize("road", ["function", "query table"])
def test_a_contradiction_shows_only_in_its_own_database(connect, road):
    first, second = connect(), connect()
    declare(first)
    declare(second)
    assert compile_on(second, PLAIN, road) == [(5,)]
    assert compile_on(first, CONTRADICTION, road) == []
    assert contradiction(first) is True
    assert contradiction(second) is False
    assert compile_on(first, PLAIN, road) == [(5,)]
    assert contradiction(first) is False


def test_scan_sql_is_what_the_query_table_runs_and_leaves_the_probes_alone(connect):
    con = connect()
    declare(con)
    assert compile_on(con, CONTRADICTION, "query table") == []
    (sql,) = con.execute("SELECT vesk_scan_sql(?)", [PLAIN]).fetchone()
    assert contradiction(con) is True
    assert con.execute(sql).fetchall() == compile_on(con, PLAIN, "query table") == [(5,)]
    assert con.execute("SELECT vesk_scan_sql(NULL)").fetchone() == (None,)
    with pytest.raises(Exception, match="vesk"):
        con.execute("SELECT vesk_scan_sql('[9,')").fetchone()
