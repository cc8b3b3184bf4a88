"""What the keyed check after a raw statement runs, and what the shapes of its one statement cost.

TPC-DS at sf 1 with primary keys (bench/tpcds_data.py), 2 threads. First DuckDB's query log lists
the statements of one `to_df()` that follows the official text run on the raw connection (the start
of each, and the end of the check's). Then each
shape of the check's statement runs right after the official text and the query's own SQL, as the
check runs after them, the shapes interleaved round by round; the medians are printed in ms. The
shapes: the mark alone (the floor of any check), the mark with the tables' definitions compared in one
read of duckdb_tables() as the check reads them now in a catalog of up to 32 tables (and
vesk_temporary_entry of each name for a temporary table or view shadowing it), the mark with the
keys read by name as it reads them in a wider catalog (pragma_table_info of each qualified name),
the mark with the tables' state the check read before, the mark with the primary keys from duckdb_constraints() and the temporary tables as list
subqueries or as rows joined to the mark's row (as exact as the state), and two shapes that are not
exact (the keys without the temporary tables, which miss a keyless temporary table over a keyed
one; pragma_table_info of the names, which cannot tell a temporary table with the same key from the
table it shadows), then the two listings alone.

`--ride` times instead, right after the official text, the query's own statement with its mark's
LIMIT followed by the check's statement (as a run that stands on a separate check reads), beside the
query's statement carrying the keyed check in its LIMIT (as a run after a raw statement now reads:
`keyed_ride` in reasoners/rules/model_requirements.py), and the statement alone (the floor).

`--roads` times whole `to_df()` calls of Q3, Q42, Q52 and Q55, each right after the official text
on the raw connection, the two roads alternating round by round in one process: the check riding in
the query's statement, and the check's statement of its own after the query's (`keyed_ride` made to
decline), each timed run following an untimed one of the same road; medians and ratios to the SQL.

Run: PYTHONPATH=src python bench/bench_keyed_check_statement.py [--query 3] [--rounds 40] [--ride] [--roads]
"""

import argparse
import os
import statistics
import sys
import time

import duckdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_tpcds import copy_tables  # noqa: E402
from tpcds_data import DEFAULT_DIR, ensure_data, load_queries  # noqa: E402
from tpcds_model import TPCDS_DSL_QUERIES, tpcds_model  # noqa: E402

_MARK = (
    "txid_current(), current_query_id(), vesk_own_read_transactions(), vesk_own_read_statements(), "
    "vesk_note_writes(), vesk_connections_beside(CAST(vesk_open.count AS BIGINT))"
)
_FROM = " FROM duckdb_connection_count() AS vesk_open"
_STATE = ("database_name", "schema_name", "table_name", "temporary", "has_primary_key", "sql", "table_oid",
          "estimated_size")
_KEYS = ("duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY' AND database_name = current_database() "
         "AND schema_name = current_schema()")


def _definitions(con, tables):
    """The check's comparison of `tables`' definitions with those read now, in one duckdb_tables() read."""
    found = con.execute(
        "SELECT table_name, sql FROM duckdb_tables() WHERE database_name = 'memory' AND schema_name = 'main' "
        "AND NOT temporary AND list_contains(?, table_name) ORDER BY table_oid", [list(tables)]).fetchall()
    expected = "".join(str(len(sql.encode("utf-8"))) + ":" + sql for _name, sql in found).replace("'", "''")
    return ("(SELECT string_agg(strlen(sql) || ':' || sql, '' ORDER BY table_oid) FROM duckdb_tables() "
            "WHERE database_name = 'memory' AND schema_name = 'main' AND NOT temporary AND list_contains(["
            + ", ".join(f"'{name}'" for name, _sql in found) + "], table_name)) = '" + expected + "'")


def shapes(con, tables):
    names = " UNION ALL ".join(
        f"SELECT {i} AS i, name FROM pragma_table_info('{table}') WHERE pk" for i, table in enumerate(tables))
    return {
        "mark alone": "SELECT " + _MARK + _FROM,
        "mark + definitions, one read (now, up to 32 tables)": (
            "SELECT " + _MARK + ", current_database(), current_schema(), "
            + ", ".join(f"vesk_temporary_entry('{table}')" for table in tables)
            + ", " + _definitions(con, tables) + _FROM),
        "mark + keys by name (before; now in a wider catalog)": (
            "SELECT " + _MARK + ", current_database(), current_schema(), "
            + ", ".join(f"vesk_temporary_entry('{table}')" for table in tables)
            + ", vesk_keys.i, vesk_keys.cid, vesk_keys.name" + _FROM + " LEFT JOIN (" + " UNION ALL ".join(
                f"SELECT {i} AS i, cid, name FROM pragma_table_info('\"memory\".\"main\".\"{table}\"') WHERE pk"
                for i, table in enumerate(tables)) + ") AS vesk_keys ON true"),
        "mark + tables' state (the road before)": (
            "SELECT " + _MARK + ", current_database(), current_schema(), "
            + ", ".join("vesk_rows." + c for c in _STATE) + _FROM
            + " LEFT JOIN duckdb_tables() AS vesk_rows ON vesk_rows.database_name IN (current_database(), 'temp')"),
        "mark + keys, temporary tables, lists": (
            "SELECT " + _MARK + ", (SELECT list((table_name, constraint_column_names)) FROM " + _KEYS + "), "
            "(SELECT list(table_name) FROM duckdb_tables() WHERE temporary)" + _FROM),
        "mark + keys, temporary tables, rows": (
            "SELECT " + _MARK + ", k.*" + _FROM + " LEFT JOIN (SELECT table_name, constraint_column_names FROM "
            + _KEYS + " UNION ALL SELECT table_name, NULL FROM duckdb_tables() WHERE temporary) AS k ON true"),
        "mark + keys alone (not exact)": (
            "SELECT " + _MARK + ", k.*" + _FROM + " LEFT JOIN (SELECT table_name, constraint_column_names FROM "
            + _KEYS + ") AS k ON true"),
        "mark + pragma_table_info (not exact)": "SELECT " + _MARK + ", k.*" + _FROM + " LEFT JOIN (" + names + ") AS k ON true",
        "tables' state listing alone": (
            "SELECT " + ", ".join(_STATE) + " FROM duckdb_tables() WHERE database_name IN (current_database(), 'temp')"),
        "keys listing alone": "SELECT table_name, constraint_column_names FROM " + _KEYS,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--query", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--tables", nargs="*", default=["item", "date_dim"],
                        help="the tables whose identities the query's check asks (for the keys' shapes)")
    parser.add_argument("--ride", action="store_true",
                        help="time the query's statement carrying its keyed check against it and the check's statement")
    parser.add_argument("--roads", action="store_true",
                        help="time to_df() with the check riding in the query's statement against it in its own")
    args = parser.parse_args()
    database, queries_file = ensure_data(1.0, DEFAULT_DIR)
    official = load_queries(queries_file)[args.query]
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("SET threads = 2")
    copy_tables(con, database, True)
    t = tpcds_model(con)
    build = TPCDS_DSL_QUERIES[args.query]
    text = build(t).to_sql()
    for _ in range(3):
        con.execute(official).df()
        build(t).to_df()
    con.execute("CALL enable_logging('QueryLog')")
    con.execute(official).df()
    con.execute("CALL truncate_duckdb_logs()")
    build(t).to_df()
    con.execute("CALL disable_logging()")
    logged = con.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()
    print(f"Q{args.query} keyed, to_df() after the official text on the raw connection ran:")
    for (message,) in logged:
        if "disable_logging" not in message:
            print("  " + " ".join(message.split())[:160] + (" ... " + " ".join(message.split())[-200:] if "txid_current" in message else ""))
    if args.roads:
        roads(con, t, args.rounds)
        t.model.close()
        con.close()
        return
    if args.ride:
        ride(con, t, official, build, args.rounds)
        t.model.close()
        con.close()
        return
    timed = shapes(con, args.tables)
    times = {name: [] for name in timed}
    for _ in range(args.rounds):
        for name, sql in timed.items():
            con.execute(official).df()
            con.execute(text).df()
            begin = time.perf_counter()
            con.execute(sql).fetchall()
            times[name].append((time.perf_counter() - begin) * 1000.0)
    for name, values in times.items():
        print(f"{name:40s} {statistics.median(values):6.2f} ms")
    t.model.close()
    con.close()


def ride(con, t, official, build, rounds):
    """Medians (ms) of the query's statement and the check's, and of the statement carrying the
    check, each right after the official text, interleaved round by round."""
    from morvik_duckdb.reasoners.rules.model_requirements import keyed_ride
    from morvik_duckdb.sql.execution import noting_mark
    from morvik_duckdb.sql.model_session import session_of

    requirements = session_of(t.model).requirements
    asked = requirements.passed_check.identities if requirements.passed_check is not None else None
    carried = keyed_ride(t.model, asked) if asked else None
    if carried is None:
        print("the check of this query cannot ride in its statement (more tables, or no key sparing them)")
        return
    text = build(t).to_sql()
    folded = noting_mark(text)
    ridden = noting_mark(text, False, carried.limit)
    check = _check_statement(con, carried)
    forms = {
        "statement, then the check's (before)": lambda: (con.execute(folded).df(), con.execute(check).fetchall()),
        "statement carrying the check (now)": lambda: con.execute(ridden).df(),
        "statement alone (the floor)": lambda: con.execute(folded).df(),
    }
    times = {name: [] for name in forms}
    for _ in range(rounds):
        for name, run in forms.items():
            con.execute(official).df()
            begin = time.perf_counter()
            run()
            times[name].append((time.perf_counter() - begin) * 1000.0)
    for name, values in times.items():
        print(f"{name:40s} {statistics.median(values):6.2f} ms")


def roads(con, t, rounds):
    """Medians of `to_df()` after the official text on either road of the keyed check, alternating."""
    from morvik_duckdb.reasoners.rules import model_requirements

    _database, queries_file = ensure_data(1.0, DEFAULT_DIR)
    queries = load_queries(queries_file)
    carrying = model_requirements.keyed_ride
    try:
        for number in (3, 42, 52, 55):
            official, build = queries[number], TPCDS_DSL_QUERIES[number]
            for _ in range(3):
                con.execute(official).df()
                build(t).to_df()
            times = {"sql": [], "riding": [], "apart": []}
            for _ in range(rounds):
                for road in ("riding", "apart"):
                    model_requirements.keyed_ride = carrying if road == "riding" else (lambda model, identities: None)
                    con.execute(official).df()
                    build(t).to_df()
                    begin = time.perf_counter()
                    con.execute(official).df()
                    times["sql"].append(time.perf_counter() - begin)
                    begin = time.perf_counter()
                    build(t).to_df()
                    times[road].append(time.perf_counter() - begin)
            sql = statistics.median(times["sql"])
            apart, riding = statistics.median(times["apart"]), statistics.median(times["riding"])
            print(f"Q{number}: SQL {sql * 1e3:.1f} ms; check apart {apart * 1e3:.1f} ms ({apart / sql:.2f}); "
                  f"riding {riding * 1e3:.1f} ms ({riding / sql:.2f})")
    finally:
        model_requirements.keyed_ride = carrying


def _check_statement(con, carried):
    """The check's statement of its own for the tables `carried` names (the mark with their definitions
    compared in one duckdb_tables() read)."""
    tables = [table for table, _keys in carried.key_rows]
    return ("SELECT " + _MARK + ", current_database(), current_schema(), "
            + ", ".join(f"vesk_temporary_entry('{table}')" for table in tables)
            + ", " + _definitions(con, tables) + _FROM)


if __name__ == "__main__":
    main()
