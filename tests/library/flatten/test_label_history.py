"""Label-history configuration and features: other rows' labels known at each row's cutoff."""

import pytest

from flatten_support import rows
from morvik_duckdb import DateTime, Float, Integer, String
from morvik_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig,
    label_history_join_clauses_and_columns,
)

NEGATIVE = ("LabelHistoryConfig.resolution_horizon '-1 day' must not be NEGATIVE. A negative horizon moves the "
            "cutoff forward, so the history window would include labels from the row's own future -- the leak "
            "this parameter exists to avoid.")


@pytest.mark.parametrize("horizon", ["7 days", "30 days", "1 month", "0 seconds", "0 days"])
def test_accepted_horizons(horizon):
    config = LabelHistoryConfig("customer", horizon)
    assert (config.key_col, config.resolution_horizon, config.aggs) == ("customer", horizon, ("count", "mean"))


@pytest.mark.parametrize(
    "args, text, caused",
    [
        (("k", None), "LabelHistoryConfig.resolution_horizon is mandatory -- no default.", False),
        (("k", ""), "LabelHistoryConfig.resolution_horizon is mandatory -- no default.", False),
        (("k", "-1 day"), NEGATIVE, False),
        (("k", "soon"), "LabelHistoryConfig.resolution_horizon 'soon' could not be parsed as a duration "
                        "(e.g. '30 days').", True),
        (("k", "1 day'; DROP TABLE x; --"), "could not be parsed", True),
        (("k", "7 days", ("median",)), "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['median'].",
         False),
        (("k", "7 days", "count"), "got ['c', 'n', 'o', 't', 'u'].", False),
        (("k", "-1 day", ("median",)), NEGATIVE, False),
    ],
)
def test_refused_configurations(args, text, caused):
    with pytest.raises(ValueError) as info:
        LabelHistoryConfig(*args)
    assert text in str(info.value)
    assert (info.value.__cause__ is not None) == caused


@pytest.mark.parametrize("aggs", [("count",), ("mean",), ("mean", "count"), ("count", "count"), ["mean"], ()])
def test_accepted_statistics_are_stored_unchanged(aggs):
    assert LabelHistoryConfig("k", "7 days", aggs).aggs is aggs


def test_record_behaviour():
    config = LabelHistoryConfig(key_col="customer", resolution_horizon="7 days")
    assert repr(config) == "LabelHistoryConfig(key_col='customer', resolution_horizon='7 days', aggs=('count', 'mean'))"
    assert config == LabelHistoryConfig("customer", "7 days", ("count", "mean"))
    with pytest.raises(TypeError):
        hash(config)
    with pytest.raises(TypeError):
        LabelHistoryConfig("customer")


@pytest.fixture
def orders(model):
    order = model.Concept("Order", identify_by={"id": Integer})
    model.Property(f"{order} has {String:customer}")
    model.Property(f"{order} has {DateTime:at}")
    model.Property(f"{order} has {Float:churned}")
    model.Property(f"{order} has {String:note}")
    model.con.execute("CREATE VIEW flat_orders AS SELECT id FROM \"order\"")
    return model, order


def _features(model, order, config, prefix="label_history"):
    joins, fragments = label_history_join_clauses_and_columns(model, order, config, "churned", "at", "flat", prefix)
    sql = ("SELECT flat.id" + "".join(", " + f for f in fragments) + " FROM flat_orders AS flat\n"
           + "\n".join(joins) + "\nORDER BY flat.id")
    return rows(model, sql)


def _insert(model, data):
    model.con.execute(
        'INSERT INTO "order" (id, customer, "at", churned) VALUES '
        + ", ".join(["(?, ?, TIMESTAMP '2024-01-01' + to_days(?), ?)"] * len(data)),
        [v for row in data for v in row],
    )


WORKED = [(1, "c", 0, 1.0), (2, "c", 3, 0.0), (3, "c", 10, 1.0), (4, "c", 20, 1.0)]


@pytest.mark.parametrize(
    "horizon, expected",
    [
        ("7 days", [(1, 0, None), (2, 0, None), (3, 2, 0.5), (4, 3, 2 / 3)]),
        ("0 days", [(1, 0, None), (2, 1, 1.0), (3, 2, 0.5), (4, 3, 2 / 3)]),
    ],
)
def test_worked_example_counts_and_means(orders, horizon, expected):
    model, order = orders
    _insert(model, WORKED)
    got = _features(model, order, LabelHistoryConfig("customer", horizon))
    assert [(i, c, m if m is None else pytest.approx(m)) for i, c, m in got] == expected


def test_unlabelled_other_key_null_key_and_null_cutoff(orders):
    model, order = orders
    _insert(model, WORKED + [(5, "c", 30, None), (6, "d", 30, 0.0), (7, None, 5, 1.0), (8, None, 6, 1.0)])
    model.con.execute('INSERT INTO "order" (id, customer, "at", churned) VALUES (9, \'c\', NULL, 1.0)')
    got = _features(model, order, LabelHistoryConfig("customer", "0 days"))
    assert got[4:] == [(5, 4, 0.75), (6, 0, None), (7, 0, None), (8, 0, None), (9, 0, None)]


def test_zero_horizon_same_cutoff_counts_the_other_and_grouping_by_key_counts_none(orders):
    model, order = orders
    _insert(model, [(1, "c", 0, 1.0), (2, "c", 0, 0.0)])
    assert _features(model, order, LabelHistoryConfig("customer", "0 days")) == [(1, 1, 0.0), (2, 1, 1.0)]
    assert _features(model, order, LabelHistoryConfig("id", "0 days")) == [(1, 0, None), (2, 0, None)]


@pytest.mark.parametrize(
    "aggs, names",
    [(("mean",), ["p_mean"]), ((), []), (("mean", "count"), ["p_count", "p_mean"]),
     (("count", "count", "mean"), ["p_count", "p_mean"])],
)
def test_fragments_follow_a_fixed_order(orders, aggs, names):
    model, order = orders
    joins, fragments = label_history_join_clauses_and_columns(
        model, order, LabelHistoryConfig("customer", "7 days", aggs), "churned", "at", "flat", "p")
    assert [f.rsplit(" AS ", 1)[1] for f in fragments] == ['"' + n + '"' for n in names]
    assert joins[0] == 'LEFT JOIN "order" AS "p_root" ON "flat"."id" = "p_root"."id"'
    assert joins[1].startswith("ASOF LEFT JOIN (") and ') AS "p_hist" ON "p_root"."customer" = "p_hist"."join_key"' \
        ' AND "p_root"."at" >= "p_hist"."__cutoff_time"' in joins[1]


@pytest.mark.parametrize(
    "key, target, cutoff, text",
    [
        ("nope", "churned", "at", "label_history: 'nope' is not a property on Order."),
        ("customer", "churned", "note", "label_history: cutoff_col 'note' is not a Date/DateTime property on Order."),
        ("customer", "churned", "gone", "label_history: cutoff_col 'gone' is not a Date/DateTime property on Order."),
        ("customer", "label", "at", "label_history: target property 'label' must be a real, already-materialized "
                                    "column on Order -- history features aggregate OTHER rows' own historical "
                                    "values of it, which only makes sense if it's actually stored there."),
    ],
)
def test_unresolvable_columns_are_refused(orders, key, target, cutoff, text):
    model, order = orders
    with pytest.raises(ValueError) as info:
        label_history_join_clauses_and_columns(model, order, LabelHistoryConfig(key, "7 days"), target, cutoff,
                                               "flat", "p")
    assert str(info.value) == text


def test_a_horizon_changed_after_construction_is_checked_before_sql_is_built(orders):
    model, order = orders
    config = LabelHistoryConfig("customer", "7 days")
    config.resolution_horizon = "-1 day"  # the record itself does not check again
    with pytest.raises(ValueError, match="must not be NEGATIVE"):
        label_history_join_clauses_and_columns(model, order, config, "churned", "at", "flat", "p")


def test_the_horizon_probe_uses_a_connection_of_its_own(orders):
    model, _ = orders
    model.con.execute("BEGIN")
    with pytest.raises(ValueError):
        LabelHistoryConfig("customer", "soon")
    assert model.con.execute("SELECT COUNT(*) FROM \"order\"").fetchone() == (0,)
    model.con.execute("ROLLBACK")


@pytest.mark.parametrize("seed, horizon_days", [(1, 0), (2, 3), (3, 7), (4, 0)])
def test_history_counts_only_other_labels_resolved_by_the_cutoff(orders, seed, horizon_days):
    """Random rows (ties, NULL keys, labels and cutoffs) against a direct count of the rule."""
    import random

    model, order = orders
    rng = random.Random(seed)
    data = [(i, rng.choice(["a", "b", "c", None]), None if rng.random() < 0.05 else rng.randrange(0, 40),
             rng.choice([0.0, 1.0, 2.5, None])) for i in range(1, 121)]
    _insert(model, data)
    got = _features(model, order, LabelHistoryConfig("customer", f"{horizon_days} days"))
    for (rid, key, day, _), (gid, count, mean) in zip(data, got):
        known = [label for oid, okey, oday, label in data
                 if oid != rid and key is not None and okey == key and label is not None and day is not None
                 and oday is not None and oday + horizon_days <= day]
        assert gid == rid and count == len(known), (rid, count, known)
        assert mean == (pytest.approx(sum(known) / len(known)) if known else None)
