"""A frame-driven load writes exactly the rows DuckDB's own INSERT OR IGNORE of the same frame writes
(a plain INSERT when the table has no key constraint, where DuckDB refuses OR IGNORE).

The oracle is a plain DuckDB connection: a table of the same definition, the
same stored rows, and one `INSERT OR IGNORE ... SELECT` over the frame. Each
case varies what decides which rows go in: keys stored already (with the same
or other values), rows repeated exactly within the frame, NULLs, a composite
identity, a key given as text for a whole-number column, a table without a key
constraint, and the frame kind (pandas, Arrow, a data input of the model).
"""

import os
import random
import warnings

import duckdb
import pandas as pd
import pytest

import morvik_duckdb as md
from morvik_duckdb import Float, Integer, String
from morvik_duckdb.query.wrapper import DataFrameWrapper
from loaded_rows import frame_input

FRAME = pd.DataFrame(
    {
        "k": [1, 2, 3, 4],
        "tag": ["a", "b", "b", "c"],
        "name": ["one", None, "three", "four"],
        "score": [0.5, 1.5, None, 4.0],
    }
)

CASES = {
    "empty table": dict(stored=[], frame=FRAME),
    "keys stored already, same values": dict(stored=[(1, "a", "one", 0.5), (3, "b", "three", None)], frame=FRAME),
    "keys stored already, other values": dict(stored=[(2, "b", "stored", 9.0)], frame=FRAME),
    "every key stored": dict(stored=[(k, "z", "old", 0.0) for k in range(1, 5)], frame=FRAME),
    "rows repeated exactly": dict(stored=[(4, "c", "x", 1.0)], frame=pd.concat([FRAME, FRAME.iloc[[0, 2]]])),
    # Keys that rise until the last row repeats the first: a check of the order alone would miss it.
    "a repeat after rising keys": dict(stored=[], frame=pd.concat([FRAME, FRAME.iloc[[0]]])),
    "keys falling": dict(stored=[(2, "b", "stored", 9.0)], frame=FRAME.iloc[::-1]),
    "only NULLs besides the key": dict(stored=[], frame=FRAME.assign(name=None, score=None)),
    # Far more rows stored than loaded: the stored keys are not read whole for a small load.
    "many more rows stored": dict(stored=[(k, "s", "stored", 1.0) for k in range(3, 80)], frame=FRAME),
    "keys given as text": dict(stored=[(2, "b", "stored", 9.0)], frame=FRAME.assign(k=["1", "2", "3", "4"])),
    # A number for a text column beside a stored key: the probe for the warning about the stored
    # row compared the number with the text, failed, and its failure aborted the load's
    # transaction, so that no row was written and nothing said so.
    "numbers for a text column, a key stored": dict(
        stored=[(2, "b", "stored", 9.0)], frame=FRAME.assign(name=pd.Series([7, 8, 9, 10], dtype=object))),
}

COLUMNS = "k, tag, name, score"


def _model(composite, keyless):
    model = md.Model()
    if keyless:
        # A table made before the model, without a key constraint (as Parquet or CSV give).
        model.con.execute("CREATE TABLE item (k BIGINT, tag VARCHAR, name VARCHAR, score DOUBLE)")
    identity = {"k": Integer, "tag": String} if composite else {"k": Integer}
    item = model.Concept("Item", identify_by=identity)
    if not composite:
        model.Property(f"{item} has {String:tag}")
    model.Property(f"{item} has {String:name}")
    model.Property(f"{item} has {Float:score}")
    return model, item


def _stored_rows(con, table="item"):
    return sorted(con.execute(f"SELECT {COLUMNS} FROM {table}").fetchall(), key=repr)


def _expected(model, stored, frame):
    """The rows after DuckDB's own INSERT OR IGNORE of the frame into the same table."""
    (ddl,) = model.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'item'").fetchone()
    oracle = duckdb.connect()
    oracle.execute(ddl)
    for row in stored:
        oracle.execute(f"INSERT INTO item ({COLUMNS}) VALUES (?, ?, ?, ?)", list(row))
    oracle.register("frame", frame)
    keyed = oracle.execute("SELECT count(*) FROM duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY'").fetchone()
    # Without a key nothing can conflict (and DuckDB refuses OR IGNORE there): every row goes in.
    conflict = "OR IGNORE " if keyed[0] else ""
    oracle.execute(f"INSERT {conflict}INTO item ({COLUMNS}) SELECT {COLUMNS} FROM frame")
    return _stored_rows(oracle)


@pytest.mark.parametrize("kind", ["pandas", "arrow", "data input"])
@pytest.mark.parametrize("shape", ["single key", "composite key", "no key constraint"])
@pytest.mark.parametrize("case", list(CASES))
def test_frame_load_writes_what_insert_or_ignore_writes(case, shape, kind):
    stored, frame = CASES[case]["stored"], CASES[case]["frame"]
    model, item = _model(composite=shape == "composite key", keyless=shape == "no key constraint")
    try:
        for row in stored:
            model.con.execute(f"INSERT INTO item ({COLUMNS}) VALUES (?, ?, ?, ?)", list(row))
        expected = _expected(model, stored, frame)
        w = frame_input(model, frame, kind)
        with warnings.catch_warnings():
            # A stored key given other values is reported; the rows written are what is checked here.
            warnings.simplefilter("ignore", UserWarning)
            model.define(item.new(k=w.k, tag=w.tag, name=w.name, score=w.score))
            model.flush_pending_rules()
        assert _stored_rows(model.con) == expected
    finally:
        model.close()


def test_a_stored_key_given_other_values_is_still_reported():
    model, item = _model(composite=False, keyless=False)
    try:
        model.con.execute("INSERT INTO item (k, tag, name, score) VALUES (2, 'b', 'stored', 9.0)")
        w = DataFrameWrapper(FRAME)
        with pytest.warns(UserWarning, match=r"Item k=2 is stored already"):
            model.define(item.new(k=w.k, tag=w.tag, name=w.name, score=w.score))
            model.flush_pending_rules()
    finally:
        model.close()


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_a_key_given_two_rows_is_refused_and_nothing_written(kind):
    model, item = _model(composite=False, keyless=False)
    try:
        frame = pd.concat([FRAME, FRAME.iloc[[1]].assign(name="other")])
        w = frame_input(model, frame, kind)
        with pytest.raises(ValueError, match=r"gives the key k=2 two different rows in one load"):
            model.define(item.new(k=w.k, tag=w.tag, name=w.name, score=w.score))
            model.flush_pending_rules()
        assert _stored_rows(model.con) == []
    finally:
        model.close()


@pytest.mark.parametrize("keyless", [False, True], ids=["key constraint", "no key constraint"])
def test_literal_facts_write_what_insert_or_ignore_writes(keyless):
    model, item = _model(composite=False, keyless=keyless)
    try:
        stored = [(2, "b", "stored", 9.0)]
        model.con.execute(f"INSERT INTO item ({COLUMNS}) VALUES (?, ?, ?, ?)", list(stored[0]))
        expected = _expected(model, stored, FRAME)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            model.define(*[
                item.new(k=k, tag=tag, name=name, score=None if pd.isna(score) else score)
                for k, tag, name, score in FRAME.itertuples(index=False)
            ])
            model.flush_pending_rules()
        assert _stored_rows(model.con) == expected
    finally:
        model.close()


SEEDS = range(int(os.environ.get("MORVIK_RANDOM_SEEDS", "3")))


def _random_frame(rng):
    """Rows of random keys (some repeated exactly, some with other values), NULLs and NaN in the
    values, and now and then keys given as text or a value column of mixed Python types."""
    rows = []
    for _ in range(rng.randint(1, 8)):
        if rows and rng.random() < 0.2:
            rows.append(rng.choice(rows))  # a row repeated exactly
            continue
        rows.append((rng.randint(1, 6), rng.choice(["a", "b", None]), rng.choice(["one", "", None, "x'y"]),
                     rng.choice([0.5, -1.0, None, float("nan")])))
    frame = pd.DataFrame(rows, columns=["k", "tag", "name", "score"])
    if rng.random() < 0.2:
        frame["k"] = frame["k"].astype(str)
    if rng.random() < 0.2:
        frame["name"] = pd.Series([rng.choice([7, "seven", None]) for _ in rows], dtype=object)
    return frame


@pytest.mark.parametrize("seed", SEEDS)
def test_random_frames_write_what_insert_or_ignore_writes(seed):
    """A random frame of each kind into each table shape: the rows DuckDB's own INSERT (OR IGNORE)
    of the frame writes, or, when the frame gives one key two different rows, the refusal and
    nothing written; a NULL in a key column of a key constraint is refused naming the column, nothing written."""
    rng = random.Random(seed)
    for _ in range(3):
        shape = rng.choice(["single key", "composite key", "no key constraint"])
        kind = rng.choice(["pandas", "arrow", "data input"])
        frame = _random_frame(rng)
        if kind == "arrow" and frame["name"].dropna().map(type).nunique() > 1:
            kind = "pandas"  # Arrow has no column of numbers and texts
        stored = [(k, "a", "stored", 1.0) for k in rng.sample(range(1, 7), rng.randint(0, 3))]
        model, item = _model(composite=shape == "composite key", keyless=shape == "no key constraint")
        try:
            for row in stored:
                model.con.execute(f"INSERT INTO item ({COLUMNS}) VALUES (?, ?, ?, ?)", list(row))
            keys = ["k", "tag"] if shape == "composite key" else ["k"]
            distinct = frame.astype(str).drop_duplicates()
            conflict = shape != "no key constraint" and distinct.duplicated(subset=keys).any()
            w = frame_input(model, frame, kind)
            null_key = shape != "no key constraint" and frame[keys].isna().any().any()
            if conflict or null_key:
                with pytest.raises((ValueError, duckdb.ConstraintException),
                                   match="two different rows in one load|gives no value for (k|tag) in"):
                    model.define(item.new(k=w.k, tag=w.tag, name=w.name, score=w.score))
                    model.flush_pending_rules()
                assert _stored_rows(model.con) == sorted(stored, key=repr), (shape, kind, frame)
                continue
            expected = _expected(model, stored, frame)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                model.define(item.new(k=w.k, tag=w.tag, name=w.name, score=w.score))
                model.flush_pending_rules()
            assert _stored_rows(model.con) == expected, (shape, kind, frame)
        finally:
            model.close()
