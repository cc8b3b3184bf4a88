"""A first model: open an in-memory database with the vesk engine and run SQL through it.

Run with `make demo` (which installs the package first) or, from a working tree with a
developer build of the engine, `PYTHONPATH=src python examples/quickstart.py`.
"""
import json

from morvik_duckdb import Model


def main() -> None:
    model = Model("quickstart")

    # Every statement runs through the model's connection proxy.
    model.con.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name VARCHAR, born DATE)")
    model.con.execute(
        "INSERT INTO person VALUES (1, 'Ada', DATE '1815-12-10'), (2, 'Alan', DATE '1912-06-23'), "
        "(3, 'Grace', DATE '1906-12-09')"
    )

    # exec_sql answers with JSON text, built inside the database.
    text = model.exec_sql(
        "SELECT name, born, date_diff('year', born, DATE '1950-01-01') AS age_in_1950 "
        "FROM person ORDER BY born",
        raise_on_error=True,
    )
    print("exec_sql JSON:", text)
    for row in json.loads(text):
        print(f"  {row['name']:<6} born {row['born']}  ({row['age_in_1950']} in 1950)")

    # The engine's settings are ordinary DuckDB settings.
    print("enable_vesk_join =", model.con.execute("SELECT current_setting('enable_vesk_join')").fetchone()[0])
    model.close()


if __name__ == "__main__":
    main()
