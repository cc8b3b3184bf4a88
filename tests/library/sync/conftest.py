import pytest

from sync_fakes import RecordingCon
from morvik_duckdb.sql.model_session import session_of


@pytest.fixture
def recorded_model():
    """Factory: a real model whose connection records every statement (`fail(sql, params)` may
    return an exception to raise instead of sending one); closed at teardown."""
    from morvik_duckdb.model.model import Model

    made = []

    def make(fail=None, **options):
        model = Model("sync_" + str(len(made)), **options)
        made.append(model)
        session_of(model).database.con = RecordingCon(inner=model.con, fail=fail)
        return model

    yield make
    for model in reversed(made):
        model.close()


@pytest.fixture
def model_on():
    """Factory: a real model that sends its statements to the connection `con` it is given (a
    recorder whose answers or failures a test decides); closed at teardown."""
    from morvik_duckdb.model.model import Model

    made = []

    def make(con, **fields):
        model = Model("sync_on_" + str(len(made)))
        made.append((model, model.con))
        session_of(model).database.con = con
        for name, value in fields.items():
            setattr(model, name, value)
        return model

    yield make
    for model, own in reversed(made):
        session_of(model).database.con = own
        model.close()
