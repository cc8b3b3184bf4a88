"""A model used after its connection closed (`Model.close()`, `model.con.close()`, or the caller's
close of the connection it gave the model): every road refuses with the library's own error, once,
at the call, naming that call and the fix, and prints nothing (no line per registration that could
not be sent). A model on a caller's connection is not closed by `Model.close()` and goes on
answering."""

import logging

import duckdb
import pytest

from morvik_duckdb import Graph, Integer, String, rpq
from morvik_duckdb.model.model import Model
from morvik_duckdb.sql.refusals import StateError


def _declared(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {person:manager}")
    model.Relationship(f"{person} knows {person:knows}")
    model.define(person.new(id=1, name="a"), person.new(id=2, name="b"))
    return person


CALLS = {
    "Query.to_df": lambda m, p: m.where(p).select(p.id, p.name).to_df(),
    "Query.to_sql": lambda m, p: m.where(p).select(p.id).to_sql(),
    "Model.define": lambda m, p: m.define(p.new(id=3, name="c")),
    "Model.Concept": lambda m, p: m.Concept("City"),
    "Model.Property": lambda m, p: m.Property(f"{p} has {Integer:age}"),
    "ConnectionProxy.execute": lambda m, p: m.con.execute("SELECT 1"),
    "ConnectionProxy.sql": lambda m, p: m.con.sql("SELECT 1"),
    "rpq": lambda m, p: (lambda w: m.where(w).select(w.dst).to_df())(m.rpq(1, rpq.plus(p.knows)).paths()),
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_closed_model_refuses_every_road_naming_the_call_and_printing_nothing(call, capfd, caplog):
    model = Model("closed")
    person = _declared(model)
    model.close()
    capfd.readouterr()
    with caplog.at_level(logging.DEBUG), pytest.raises(StateError) as refused:
        CALLS[call](model, person)
    text = str(refused.value)
    assert "the model 'closed' is closed: its connection was closed" in text
    assert "Make a new Model" in text
    if call != "rpq":
        assert text.startswith(call + "(): ")
    assert not isinstance(refused.value, duckdb.Error)
    assert capfd.readouterr() == ("", "")
    assert caplog.records == []
    model.close()  # a second close does nothing


def test_a_graph_call_after_close_is_refused(capfd):
    model = Model("closed_graph")
    g = Graph(model, directed=True, weighted=False)
    model.con.execute("INSERT INTO node (id) VALUES ('a')")
    assert len(g.num_nodes().to_df()) == 1
    model.close()
    capfd.readouterr()
    with pytest.raises(StateError, match=r"\(\): the model 'closed_graph' is closed"):
        g.pagerank().to_df()
    assert capfd.readouterr() == ("", "")


def _close_through_the_proxy(model, con):
    model.con.close()


def _close_the_callers_connection(model, con):
    con.execute("SELECT vesk_release()").fetchall()
    con.close()


@pytest.mark.parametrize("close", [_close_through_the_proxy, _close_the_callers_connection])
def test_a_connection_closed_under_the_model_closes_the_model_too(close, capfd):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model("closed_con", connection=con) if close is _close_the_callers_connection else Model("closed_con")
    person = _declared(model)
    close(model, con)
    capfd.readouterr()
    for _ in range(2):  # refused again, the same way, on the next call
        with pytest.raises(StateError, match=r"^Query.to_df\(\): the model 'closed_con' is closed"):
            model.where(person).select(person.id).to_df()
    with pytest.raises(StateError, match=r"^Model.define\(\): the model 'closed_con' is closed"):
        model.define(person.new(id=5, name="e"))
    assert capfd.readouterr() == ("", "")
    if close is _close_through_the_proxy:
        con.close()


def test_a_file_model_closed_opens_again_and_a_callers_connection_stays_usable(tmp_path):
    path = str(tmp_path / "org.duckdb")
    model = Model("first", db_path=path)
    _declared(model)
    model.close()
    again = Model("second", db_path=path)
    person = _declared_again(again)
    assert sorted(again.where(person).select(person.id).to_df()["id"]) == [1, 2]
    again.close()

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    adopted = Model("adopted", connection=con)
    person = _declared(adopted)
    adopted.close()  # the caller's connection is the caller's to close
    assert sorted(adopted.where(person).select(person.id).to_df()["id"]) == [1, 2]
    con.execute("SELECT vesk_release()").fetchall()
    con.close()


def _declared_again(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{person} has {String:name}")
    return person
