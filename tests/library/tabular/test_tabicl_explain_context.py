"""Context attribution: how far leaving one labelled row out of the tabular model's context moves
each explained prediction, against hand-written tabular calls."""

import pytest

from morvik_duckdb import Boolean, Float, Integer, String
from morvik_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer
from tabicl_outside_fixtures import items, labelled, model  # noqa: F401


def regression_rows(n):
    return [(i, float(i % 7), float(i * 3 % 11), float(i % 7) * 2.0 + (i * 3 % 11) * 0.1) for i in range(1, n + 1)]


def data_view_of(concept):
    return "vesk_tabicl_explaindata_" + concept._concept_name.split("_", 1)[1]


def hand_run(con, function, train_view, test_view, target="y"):
    extra = ", t.proba" if function == "tabfm_classify" else ""
    return {r[0]: r[1:] for r in con.execute(
        f"SELECT CAST(d.id AS VARCHAR), t.yhat, t.yhat_score{extra} FROM {function}('{train_view}', '{target}',"
        f" test := '{test_view}', model := 'tabicl-v2', features := ['a', 'b', '__tabicl_rowid'],"
        f" opts := MAP {{'seed': '42'}}) AS t"
        f" JOIN (SELECT DISTINCT __tabicl_rowid, id FROM \"{test_view}\") AS d USING (__tabicl_rowid)").fetchall()}


def as_map(triples):
    return {(q, c): w for q, c, w in triples}


def counting_runs(explainer):
    runs = []
    original = explainer._tabicl._run_tabfm
    explainer._tabicl._run_tabfm = lambda *a, **k: runs.append(k) or original(*a, **k)
    return runs


def hand_weights(con, view, cap, query_where, function, weight):
    """The context ids and (query, context, weight) triples worked out with hand-written views and
    tabular calls: the cap's lowest-row-id labelled rows, each left out in turn."""
    context = [str(r[0]) for r in con.execute(
        f'SELECT id FROM "{view}" WHERE y IS NOT NULL ORDER BY __tabicl_rowid LIMIT {cap}').fetchall()]
    con.execute(f'CREATE VIEW h_ctx AS SELECT * FROM "{view}" WHERE CAST(id AS VARCHAR) IN'
                f' ({", ".join(repr(k) for k in context)})')
    con.execute(f'CREATE VIEW h_query AS SELECT * EXCLUDE (y) FROM "{view}" WHERE {query_where}')
    base = hand_run(con, function, "h_ctx", "h_query")
    want = []
    for i, left_out in enumerate(context):
        con.execute(f"CREATE VIEW h_drop_{i} AS SELECT * FROM h_ctx WHERE CAST(id AS VARCHAR) <> '{left_out}'")
        dropped = hand_run(con, function, f"h_drop_{i}", "h_query")
        want += [(q, left_out, weight(base[q], dropped[q])) for q in base]
    return context, want


def test_regression_weights_against_hand_written_drop_runs(model):
    item = items(model, regression_rows(20))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 11)), task_type="regression")
    runs = counting_runs(explainer)
    concept = explainer.explain_context(sample_size=4, max_context_rows=5)
    view = data_view_of(concept)
    con = model.con
    context, want = hand_weights(con, view, 5, "__tabicl_rowid <= 4", "tabfm_regress",
                                 lambda base, dropped: abs(dropped[0] - base[0]))
    got = con.execute(f'SELECT query_id, context_id, weight FROM "{concept.table_name}"').fetchall()
    assert as_map(got) == pytest.approx(as_map(want)) and len(got) == len(want)
    # grouped by context row, in context order; k times q rows; weights never negative
    assert [r[1] for r in got] == [k for k in context for _ in range(4)]
    assert all(r[2] >= 0 for r in got) and max(r[2] for r in got) > 0
    # one baseline and one run per context row, every run over the query rows
    assert len(runs) == 6
    assert [r["train_view_name"] for r in runs] == [view + "_ctxcontext"] + [
        view + "_ctxcontext_drop_" + str(i) for i in range(5)]
    assert {r["test_view_name"] for r in runs} == {view + "_ctxdomain"}
    assert all("context_rows" not in r for r in runs)
    tables = {r[0] for r in con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    assert {view + "_ctxcontext_drop_" + str(i) for i in range(5)} <= tables


def test_labelled_rows_beyond_the_cap_are_never_tested(model):
    item = items(model, regression_rows(12))
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 9)), task_type="regression")
    concept = explainer.explain_context(sample_size=3, max_context_rows=3)
    view = data_view_of(concept)
    capped = {str(r[0]) for r in model.con.execute(
        f'SELECT id FROM "{view}" WHERE y IS NOT NULL ORDER BY __tabicl_rowid LIMIT 3').fetchall()}
    got = model.con.execute(f'SELECT DISTINCT context_id FROM "{concept.table_name}"').fetchall()
    assert {r[0] for r in got} == capped


def test_classification_weight_is_the_fall_of_the_baseline_class(model):
    rows = [(i, float(i % 7), float(i * 3 % 11), "yes" if i % 7 > 3 else "no") for i in range(1, 21)]
    item = items(model, rows, target_type=String)
    explainer = TabICLExplainer(model, train=labelled(model, item, range(1, 9)))
    concept = explainer.explain_context(domain=model.select(item.id).where(item.id.isin([12, 15])),
                                        max_context_rows=3)
    view = data_view_of(concept)
    con = model.con
    _context, want = hand_weights(con, view, 3, "id IN (12, 15)", "tabfm_classify",
                                  lambda base, dropped: max(0.0, base[1] - float(dropped[2].get(base[0], 0.0))))
    got = con.execute(f'SELECT query_id, context_id, weight FROM "{concept.table_name}"').fetchall()
    assert as_map(got) == pytest.approx(as_map(want)) and len(got) == len(want)


def test_text_key_with_a_quote_is_left_out_of_its_own_drop_view(model):
    rows = [("o'brien", 1.0, 2.0, 1.0), ("smith", 2.0, 1.0, 2.0), ("jones", 3.0, 3.0, 3.0)]
    item = items(model, rows, key_type=String)
    explainer = TabICLExplainer(model, train=labelled(model, item, ["o'brien", "smith", "jones"]),
                                task_type="regression")
    concept = explainer.explain_context(max_context_rows=3)
    view = data_view_of(concept)
    context = [r[0] for r in model.con.execute(f'SELECT id FROM "{view}_ctxcontext" ORDER BY __tabicl_rowid')
               .fetchall()]
    for i, left_out in enumerate(context):
        kept = sorted(r[0] for r in model.con.execute(f'SELECT id FROM "{view}_ctxcontext_drop_{i}"').fetchall())
        assert kept == sorted(set(context) - {left_out})
    got = model.con.execute(f'SELECT DISTINCT context_id FROM "{concept.table_name}"').fetchall()
    assert sorted(r[0] for r in got) == sorted(context)


def test_two_labelled_rows_make_three_runs_and_integer_keys_come_back_as_text(model):
    item = items(model, regression_rows(6))
    explainer = TabICLExplainer(model, train=labelled(model, item, [7 - 6, 2]), task_type="regression")
    runs = counting_runs(explainer)
    concept = explainer.explain_context(domain=model.select(item.id).where(item.id.isin([1, 5])))
    assert len(runs) == 3
    got = model.con.execute(
        f'SELECT query_id, context_id, query_row_fk, context_row_fk FROM "{concept.table_name}"').fetchall()
    assert {r[1] for r in got} == {"1", "2"} and {r[0] for r in got} == {"1", "5"}
    assert all(r[2] == int(r[0]) and r[3] == int(r[1]) for r in got)
    # the labelled query row 1 is predicted in its own drop run too
    assert ("1", "1") in {(r[0], r[1]) for r in got}
    # the relations reach the root's properties
    through = model.select(concept.context_row.a, concept.weight).to_df()
    assert sorted(set(through.iloc[:, 0])) == [1.0, 2.0]


@pytest.mark.parametrize("cap, message", [
    (0, "TabICLExplainer.explain_context(): no labeled rows available to test as context."),
    (1, "TabICLExplainer.explain_context(): only 1 labeled row is available to test as context -- at least 2 are"
        " required (dropping the only one would leave nothing to train on). Label more rows, or raise"
        " max_context_rows if more labeled rows exist beyond the current cap."),
])
def test_too_small_a_context_is_refused(model, cap, message):
    item = items(model, regression_rows(6))
    explainer = TabICLExplainer(model, train=labelled(model, item, [1, 2, 3]), task_type="regression")
    with pytest.raises(ValueError) as info:
        explainer.explain_context(max_context_rows=cap)
    assert str(info.value) == message


@pytest.mark.parametrize("domain_keys, sample_size", [([999], 200), (None, 0)])
def test_nothing_to_explain_is_refused(model, domain_keys, sample_size):
    item = items(model, regression_rows(6))
    explainer = TabICLExplainer(model, train=labelled(model, item, [1, 2, 3]), task_type="regression")
    domain = None if domain_keys is None else model.select(item.id).where(item.id == 999)
    with pytest.raises(ValueError) as info:
        explainer.explain_context(domain=domain, sample_size=sample_size)
    assert str(info.value) == "TabICLExplainer.explain_context(): no rows matched `domain` to explain."


def test_two_calls_make_two_answers_and_neither_becomes_a_feature(model):
    item = items(model, regression_rows(8))
    explainer = TabICLExplainer(model, train=labelled(model, item, [1, 2, 3, 4]), task_type="regression")
    first = explainer.explain_context(sample_size=2, max_context_rows=2)
    first_rows = sorted(model.con.execute(f'SELECT * FROM "{first.table_name}"').fetchall())
    second = explainer.explain_context(sample_size=3, max_context_rows=3)
    assert first.table_name != second.table_name and len(first_rows) == 4
    assert sorted(model.con.execute(f'SELECT * FROM "{first.table_name}"').fetchall()) == first_rows
    assert model.con.execute(f'SELECT COUNT(*) FROM "{second.table_name}"').fetchone()[0] == 9
    assert [r[0] for r in model.con.execute(f'DESCRIBE "{data_view_of(second)}"').fetchall()] == [
        "id", "a", "b", "__tabicl_rowid", "y"]


def test_root_with_a_name_property_still_gets_its_relations(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Float:a}")
    model.Property(f"{person} has {Float:y}")
    model.con.execute("SELECT 1")
    model.con.execute("INSERT INTO person VALUES (1, 'ann', 1.0, 1.0), (2, 'bob', 2.0, 2.0), (3, 'cy', 3.0, NULL)")
    explainer = TabICLExplainer(model, train=model.select(person.id, person.y).where(person.id.isin([1, 2])),
                                task_type="regression")
    concept = explainer.explain_context()
    got = model.select(concept.query_row.name, concept.context_row.name).to_df()
    assert sorted(set(got.iloc[:, 1])) == ["ann", "bob"]


def _flags(model):
    """A concept keyed by a Boolean, with one row per key."""
    flag = model.Concept("Flag", identify_by={"id": Boolean})
    model.Property(f"{flag} has {Float:a}")
    model.Property(f"{flag} has {Float:y}")
    model.con.execute("SELECT 1")
    model.con.execute("INSERT INTO flag VALUES (true, 1.0, 1.0), (false, 2.0, 5.0)")
    return flag


def test_boolean_keys_are_left_out_by_the_database_text(model):
    # the host writes True where the database writes true; the drop view must still lose its row
    flag = _flags(model)
    explainer = TabICLExplainer(model, train=model.select(flag.id, flag.y), task_type="regression")
    concept = explainer.explain_context()
    view = data_view_of(concept)
    for i in (0, 1):
        assert model.con.execute(f'SELECT COUNT(*) FROM "{view}_ctxcontext_drop_{i}"').fetchone()[0] == 1
    got = model.con.execute(f'SELECT DISTINCT context_id, context_row_fk FROM "{concept.table_name}"').fetchall()
    assert sorted(got) == [("false", False), ("true", True)]


def test_boolean_keys_match_a_domain(model):
    # a domain given by a query over the Boolean key explains exactly the rows it names
    flag = _flags(model)
    explainer = TabICLExplainer(model, train=model.select(flag.id, flag.y), task_type="regression")
    concept = explainer.explain_context(domain=model.select(flag.id).where(flag.id == True))  # noqa: E712
    got = model.con.execute(f'SELECT DISTINCT query_row_fk FROM "{concept.table_name}"').fetchall()
    assert got == [(True,)]
