"""Small models built afresh per test, with the whole database state as rows, and their fixtures.

A test folder subclasses `FixtureModel` (its `__init__` declares the model as `self.m` and loads
rows) and binds the fixtures of `model_fixtures(cls, name)` in its conftest.
"""

import pytest


class FixtureModel:
    """A model whose tables can be read whole, to compare against hand-written statements."""

    def rows(self, table):
        return sorted(self.m.con.execute('SELECT * FROM "' + table + '"').fetchall(), key=repr)

    def tables(self):
        """Every table of the model with its rows: the whole database state."""
        names = [r[0] for r in self.m.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE NOT internal AND NOT temporary ORDER BY 1"
        ).fetchall()]
        return {name: self.rows(name) for name in names}

    def close(self):
        self.m.close()


def model_fixtures(cls, name):
    """The fixtures over `cls`, named `<name>s`, `<name>`, `_reference_<name>` and
    `state_after_sql`: a factory of fresh models closed after the test, one fresh model, one model
    of the module, and a runner of hand-written statements on that model inside a transaction that
    is rolled back, which returns every table as they leave it."""

    @pytest.fixture(name=name + "s")
    def factory():
        made = []

        def make():
            made.append(cls())
            return made[-1]

        yield make
        for model in made:
            model.close()

    @pytest.fixture(name=name)
    def single(request):
        return request.getfixturevalue(name + "s")()

    @pytest.fixture(name="_reference_" + name, scope="module")
    def reference():
        model = cls()
        yield model
        model.close()

    @pytest.fixture(name="state_after_sql")
    def state_after_sql(request):
        reference = request.getfixturevalue("_reference_" + name)
        con = reference.m.con

        def run(statements):
            con.execute("BEGIN TRANSACTION")
            try:
                for statement in statements:
                    con.execute(statement)
                return reference.tables()
            finally:
                con.rollback()

        return run

    return factory, single, reference, state_after_sql
