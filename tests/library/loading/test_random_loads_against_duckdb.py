"""Random frames loaded through the model, each decided by DuckDB itself.

Each seed builds random frames of 0-40 rows: NULL, None, NaN and pd.NA in every column but the
identity, whole numbers near the int64 bounds, floats with -0.0 and infinities, decimals, dates,
naive and zoned timestamps, booleans, empty, unicode and number-like texts, rows repeated exactly,
identities repeated with equal and with different values, identities stored already. A frame
comes as plain object columns, pandas' nullable dtypes or an Arrow table, and reaches the load as
a wrapper the model did not make, `Model.data`, the free `data` or `Model.Table`; the concept's
table is made by the model (keyed) or adopted from a table made before it (keyless). The same
frame is registered on a plain DuckDB connection holding a table of the same definition and the
same stored rows, where hand SQL writes what the load must write (`INSERT ... SELECT`; joins for
the links of an inline bridge field) or finds the repeated identity the load must refuse. The
stored rows are read back by SQL on the model's connection and through a model query, and
compared with the oracle's exactly, in any order.

Fixed seeds run in the suite; MORVIK_LOAD_FUZZ_SEEDS=300 (or 100-400) runs more.
"""

import datetime
import decimal
import math
import random
import warnings

import duckdb
import pandas as pd
import pyarrow as pa
import pytest

from morvik_duckdb import Boolean, Date, DateTime, Float, Integer, Model, Number, String
from morvik_duckdb.query.wrapper import DataFrameWrapper
from fuzz_seeds import fuzz_seeds
from loaded_rows import errors_in_threads

SEEDS = fuzz_seeds("MORVIK_LOAD_FUZZ_SEEDS", range(10))

BIG = 2**63 - 1
KEYS = [1, 2, 3, 4, 5, 6, 7, 8, 0, -1, BIG, -BIG - 1]

# Column name -> (declared type, SQL type of a keyless table, values drawn from).
COLUMNS = {
    "i": (Integer, "BIGINT", [0, -1, 7, BIG, -BIG - 1, BIG - 1]),
    "f": (Float, "DOUBLE", [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, 1e308, 5e-324]),
    "d": (Number.size(18, 3), "DECIMAL(18,3)",
          [decimal.Decimal("1.250"), decimal.Decimal("-0.001"), decimal.Decimal("999999999999999.999"),
           decimal.Decimal("0.000")]),
    "day": (Date, "DATE", [datetime.date(1970, 1, 1), datetime.date(2024, 2, 29), datetime.date(1, 1, 1),
                           datetime.date(9999, 12, 31)]),
    "ts": (DateTime, "TIMESTAMP", [datetime.datetime(2024, 3, 31, 1, 30), datetime.datetime(1970, 1, 1),
                                   datetime.datetime(2000, 1, 1, 23, 59, 59, 999999)]),
    "b": (Boolean, "BOOLEAN", [True, False]),
    "s": (String, "VARCHAR", ["", "ü€😀", "1", "1e3", " 01", "NULL", "x'y", "a\"b", "-0"]),
}
CODES = ["OSL", "BER", "ÅRH", ""]
TAGS = ["red", "blue", "grün"]
MISSING = ["NOPE", "zz"]

KEYLESS_DDL = (
    "CREATE TABLE item (k BIGINT, " + ", ".join(c + " " + t for c, (_d, t, _v) in COLUMNS.items())
    + ", home_id VARCHAR)"
)


def world(keyless, connection=None):
    model = Model("loadhunt", connection=connection) if connection is not None else Model("loadhunt")
    if keyless:
        model.con.execute(KEYLESS_DDL)
    city = model.Concept("City", identify_by={"code": String})
    tag = model.Concept("Tag", identify_by={"label": String})
    item = model.Concept("Item", identify_by={"k": Integer})
    for column, (declared, _sql, _values) in COLUMNS.items():
        model.Property(f"{item} has {declared:{column}}")
    model.Property(f"{item} lives in {city:home}")
    model.Relationship(f"{item} is tagged {tag:tags}")
    return model, item, city, tag


def table_sql(model, table):
    (ddl,) = model.con._con.execute(
        "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()
    return ddl


def _none_like(rng, kind):
    return rng.choice([None, float("nan"), pd.NA]) if kind == "object" else None


def random_frame(rng, columns, stored_keys, links):
    """Rows of random values for `columns` (always with the identity `k`); a value column may be
    all missing; some rows repeat whole, some repeat a key with equal or with other values."""
    rows = []
    n = rng.choice([0, 1, 3, 8, 20, 40])
    keys = rng.sample(KEYS, rng.randint(1, len(KEYS)))
    if stored_keys and rng.random() < 0.5:
        keys += rng.sample(stored_keys, rng.randint(1, len(stored_keys)))
    for _ in range(n):
        if rows and rng.random() < 0.15:
            rows.append(dict(rng.choice(rows)))
            continue
        row = {"k": rng.choice(keys)}
        for column in columns:
            values = COLUMNS[column][2]
            row[column] = None if rng.random() < 0.3 else rng.choice(values)
        if links:
            row["code"] = None if rng.random() < 0.3 else rng.choice(CODES + (MISSING if rng.random() < 0.1 else []))
            row["tag"] = None if rng.random() < 0.3 else rng.choice(TAGS + (MISSING if rng.random() < 0.1 else []))
        rows.append(row)
    if rows and rng.random() < 0.5:
        # The same key again with its values, so only an exact repeat of the key is likely.
        rows = [dict(r, k=rows[0]["k"]) if j % 7 == 3 and r == rows[0] else r for j, r in enumerate(rows)]
    names = ["k"] + list(columns) + (["code", "tag"] if links else [])
    return pd.DataFrame({c: pd.Series([r[c] for r in rows], dtype=object) for c in names})


NULLABLE = {"i": "Int64", "f": "Float64", "b": "boolean", "s": "string[pyarrow]", "code": "string[pyarrow]",
            "tag": "string[pyarrow]", "k": "Int64"}


def dressed(rng, frame, dtype_kind, zoned):
    """The frame's columns in one of the ways a user hands them in."""
    frame = frame.copy()
    if dtype_kind != "arrow" and len(frame) and rng.random() < 0.2:
        # The key as text, with leading zeros now and then: '07' and '7' are one key.
        frame["k"] = pd.Series([("0" if rng.random() < 0.5 and k > 0 else "") + str(k) for k in frame["k"]],
                               dtype=object)
        return _dressed_values(rng, frame, dtype_kind, zoned)
    return _dressed_values(rng, frame, dtype_kind, zoned)


def _dressed_values(rng, frame, dtype_kind, zoned):
    if "ts" in frame and zoned:
        frame["ts"] = pd.to_datetime(frame["ts"]).dt.tz_localize("UTC")
    elif "ts" in frame:
        frame["ts"] = pd.to_datetime(frame["ts"])
    if dtype_kind == "nullable":
        for column, dtype in NULLABLE.items():
            if column in frame and not (column == "k" and frame[column].dtype == object):
                frame[column] = frame[column].astype(dtype)
    elif dtype_kind == "object":
        for column in frame.columns:
            if column in ("k", "ts"):
                continue
            values = [_none_like(rng, "object") if v is None or (isinstance(v, float) and math.isnan(v))
                      and column != "f" else v for v in frame[column].astype(object)]
            frame[column] = pd.Series(values, dtype=object)
        if len(frame) == 0:
            frame["k"] = frame["k"].astype("int64")
    else:
        for column in frame.columns:
            if column != "ts" and not frame[column].isna().any():
                frame[column] = frame[column].infer_objects()
    return frame


def arrow_of(frame):
    fields = []
    for column in frame.columns:
        if column == "k":
            text = pd.api.types.infer_dtype(frame[column], skipna=True) == "string"
            fields.append(pa.field(column, pa.string() if text else pa.int64()))
        elif column in ("code", "tag", "s"):
            fields.append(pa.field(column, pa.string()))
        elif column == "i":
            fields.append(pa.field(column, pa.int64()))
        elif column == "f":
            fields.append(pa.field(column, pa.float64()))
        elif column == "d":
            fields.append(pa.field(column, pa.decimal128(18, 3)))
        elif column == "day":
            fields.append(pa.field(column, pa.date32()))
        elif column == "b":
            fields.append(pa.field(column, pa.bool_()))
        else:
            fields.append(pa.field(column, pa.timestamp("us", tz=getattr(frame[column].dtype, "tz", None))))
    arrays = []
    for field in fields:
        values = [None if _missing(v) else v for v in frame[field.name].astype(object)]
        if field.name == "ts":
            values = [None if v is None else pd.Timestamp(v).to_pydatetime() for v in values]
        arrays.append(pa.array(values, type=field.type))
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def _missing(value):
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    return isinstance(value, float) and math.isnan(value)


def comparable(row):
    """A row's values with NaN made equal to NaN and -0.0 told from 0.0."""
    out = []
    for value in row:
        if isinstance(value, float):
            value = ("float", "nan" if math.isnan(value) else repr(value))
        out.append(value)
    return tuple(out)


def rows_of(con, sql):
    return sorted((comparable(r) for r in con.execute(sql).fetchall()), key=repr)


def hand_in(rng, model, frame, how):
    """The load's data input of the frame; the name the oracle reads it under is always `frame`."""
    if how == "literal":
        return None
    if how == "wrapper":
        return DataFrameWrapper(frame)
    if how == "model data":
        return model.data(frame)
    if how == "free data":
        from morvik_duckdb import data
        from morvik_duckdb.query.query import get_active_model

        assert get_active_model() is model
        return data(frame)
    # Model.Table of a table made from the frame in the model's database.
    model.con._con.register("__hunt_source", frame)
    model.con._con.execute("CREATE OR REPLACE TABLE hunt_source AS SELECT * FROM __hunt_source")
    model.con._con.unregister("__hunt_source")
    return model.Table("hunt_source")


class Oracle:
    """A plain DuckDB connection with the model's tables and stored rows."""

    def __init__(self, model, tables):
        self.con = duckdb.connect()
        for table in tables:
            self.con.execute(table_sql(model, table))
            for row in model.con._con.execute(f"SELECT * FROM {table}").fetchall():
                self.con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", list(row))

    def keyed(self, table):
        return bool(self.con.execute(
            "SELECT count(*) FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
            [table]).fetchone()[0])


def frame_source(oracle, frame, how, model):
    if how == "model table":
        # The load reads the copy Model.Table made; so does the oracle.
        oracle.con.execute(table_sql(model, "hunt_source").replace("hunt_source", "frame", 1))
        rows = model.con._con.execute("SELECT * FROM hunt_source").fetchall()
        if rows:
            oracle.con.executemany(f"INSERT INTO frame VALUES ({', '.join('?' * len(rows[0]))})", rows)
    elif how == "literal":
        # Literal values go in as SQL literals: a missing value of any kind is NULL, a zoned
        # timestamp is written in UTC.
        oracle.con.register("frame", arrow_of(frame if isinstance(frame, pd.DataFrame) else frame.to_pandas()))
    else:
        oracle.con.register("frame", frame)


def expected_load(oracle, columns, links, keyed):
    """What the load must do, by hand SQL over `frame`: ("refused", key) or ("rows", item, bridge)."""
    con = oracle.con
    cast = ", ".join(["CAST(k AS BIGINT) AS k"] + [f"CAST({c} AS {COLUMNS[c][1]}) AS {c}" for c in columns]
                     + (["CAST(code AS VARCHAR) AS code"] if links else []))
    def unmatched(column, table, key):
        return links and con.execute(
            f"SELECT count(*) FROM frame WHERE {column} IS NOT NULL AND {column} NOT IN (SELECT {key} FROM {table})"
        ).fetchone()[0]

    # The entity rows' own lookups are checked first, the inline bridge field's after the rows.
    if unmatched("code", "city", "code"):
        return ("unmatched", None)
    if keyed:
        repeated = con.execute(
            f"SELECT k FROM (SELECT DISTINCT {cast} FROM frame) GROUP BY k HAVING count(*) > 1 ORDER BY k LIMIT 1"
        ).fetchall()
        if repeated:
            return ("refused", repeated[0][0])
    if unmatched("tag", "tag", "label"):
        return ("unmatched", None)
    target = ", ".join(["k"] + list(columns) + (["home_id"] if links else []))
    values = ", ".join(["k"] + list(columns) + (["code"] if links else []))
    conflict = "OR IGNORE " if keyed else ""
    con.execute(f"INSERT {conflict}INTO item ({target}) SELECT {values} FROM frame")
    if links:
        con.execute("INSERT OR IGNORE INTO rel_item_tags_tag SELECT DISTINCT CAST(f.k AS BIGINT), t.label "
                    "FROM frame AS f JOIN tag AS t ON t.label = f.tag")
    return ("rows",)


ITEM_ROWS = "SELECT k, " + ", ".join(COLUMNS) + ", home_id FROM item"
BRIDGE_ROWS = "SELECT * FROM rel_item_tags_tag"


def load_once(rng, keyless, seed):
    model, item, city, tag = world(keyless)
    try:
        model.define(*[city.new(code=c) for c in CODES], *[tag.new(label=t) for t in TAGS])
        model.flush_pending_rules()
        stored_keys = []
        if rng.random() < 0.6:
            stored_keys = rng.sample(KEYS, rng.randint(1, 4))
            for k in stored_keys:
                model.con._con.execute("INSERT INTO item (k, i, s) VALUES (?, ?, ?)", [k, 42, "stored"])
        columns = rng.sample(list(COLUMNS), rng.randint(0, len(COLUMNS)))
        links = rng.random() < 0.4
        frame = random_frame(rng, columns, stored_keys, links)
        how = rng.choice(["wrapper", "model data", "free data", "model table", "literal"])
        dtype_kind = rng.choice(["plain", "object", "nullable"] + ([] if how == "literal" else ["arrow"]))
        zoned = rng.random() < 0.4
        frame = dressed(rng, frame, "plain" if dtype_kind == "arrow" else dtype_kind, zoned)
        if dtype_kind == "arrow":
            frame = arrow_of(frame)
        case = dict(seed=seed, keyless=keyless, columns=columns, links=links, dtype=dtype_kind, zoned=zoned,
                    how=how, stored=stored_keys, frame=frame.to_pandas() if dtype_kind == "arrow" else frame)
        oracle = Oracle(model, ["city", "tag", "item", "rel_item_tags_tag"])
        w = hand_in(rng, model, frame, how)
        frame_source(oracle, frame, how, model)
        expected = expected_load(oracle, columns, links, oracle.keyed("item"))
        if how == "literal":
            creations = [item.new(**literal_fields(frame, j, columns, links, city, tag)) for j in range(len(frame))]
        else:
            fields = {c: getattr(w, c) for c in columns}
            if links:
                fields["home"] = city.lookup(code=w.code)
                fields["tags"] = tag.lookup(label=w.tag)
            creations = [item.new(k=w.k, **fields)]
        if not creations:
            return case
        before = (rows_of(model.con._con, ITEM_ROWS), rows_of(model.con._con, BRIDGE_ROWS))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            if expected[0] == "refused":
                with pytest.raises(ValueError, match=f"gives the key k={expected[1]!r} two different rows"):
                    model.define(*creations)
                    model.flush_pending_rules()
                after = (rows_of(model.con._con, ITEM_ROWS), rows_of(model.con._con, BRIDGE_ROWS))
                assert after == before, case
                return case
            if expected[0] == "unmatched":
                with pytest.raises(ValueError, match="NOPE|zz"):
                    model.define(*creations)
                    model.flush_pending_rules()
                after = (rows_of(model.con._con, ITEM_ROWS), rows_of(model.con._con, BRIDGE_ROWS))
                assert after == before, case
                return case
            model.define(*creations)
            model.flush_pending_rules()
        assert rows_of(model.con._con, ITEM_ROWS) == rows_of(oracle.con, ITEM_ROWS), case
        assert rows_of(model.con._con, BRIDGE_ROWS) == rows_of(oracle.con, BRIDGE_ROWS), case
        if keyless and len(set(oracle.con.execute("SELECT k FROM item").fetchall())) < \
                oracle.con.execute("SELECT count(*) FROM item").fetchone()[0]:
            return case  # a repeated identity of a keyless table is the requirements' concern
        queried = model.select(item.k, *[getattr(item, c) for c in columns]).to_df()
        projected = "SELECT DISTINCT k" + "".join(", " + c for c in columns) + " FROM item"
        assert frame_rows(queried) == frame_rows(oracle.con.execute(projected).df()), case
        return case
    finally:
        model.close()


def literal_fields(frame, j, columns, links, city, tag):
    """Row `j` of the frame as the fields of one literal creation, values as the frame holds them
    (NumPy scalars, NaN, pd.NA, Timestamps with or without a zone)."""
    fields = {"k": frame["k"].iloc[j]}
    fields.update({c: frame[c].iloc[j] for c in columns})
    if links:
        code, label = frame["code"].iloc[j], frame["tag"].iloc[j]
        fields["home"] = None if _missing(code) else city.lookup(code=code)
        if not _missing(label):
            fields["tags"] = tag.lookup(label=label)
    return fields


def frame_rows(df):
    return sorted((comparable(_plain(r)) for r in df.itertuples(index=False)), key=repr)


def _plain(row):
    return tuple(None if _missing(v) else (v.to_pydatetime() if isinstance(v, pd.Timestamp) else v) for v in row)


@pytest.mark.parametrize("keyless", [False, True], ids=["keyed", "keyless"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_loads_store_what_duckdb_stores(seed, keyless):
    rng = random.Random(seed * 2 + keyless)
    load_once(rng, keyless, seed)


# ---------------------------------------------------------------------------
# Shrunk cases the hunt found, and loads under threads, a memory limit and a rollback
# ---------------------------------------------------------------------------

def _stored(model, columns="k, s"):
    return sorted(model.con._con.execute(f"SELECT {columns} FROM item").fetchall(), key=repr)


@pytest.mark.parametrize("keys", [["7", "07"], [6.0, 6], ["7", 7]], ids=["texts", "fractions", "mixed"])
@pytest.mark.parametrize("kind", ["pandas", "model data"])
def test_keys_equal_once_cast_are_one_key(keys, kind):
    """'07' and '7' are one key of a whole-number column: equal rows load once, other values are
    refused naming the key as the table holds it (before, the check compared the frame's values,
    saw two keys, and the insert failed on DuckDB's duplicate key with nothing said of the load)."""
    model, item, _city, _tag = world(keyless=False)
    try:
        key = int(float(keys[0]))
        same = pd.DataFrame({"k": pd.Series(keys, dtype=object), "s": ["a", "a"]})
        w = model.data(same) if kind == "model data" else DataFrameWrapper(same)
        model.define(item.new(k=w.k, s=w.s))
        model.flush_pending_rules()
        assert _stored(model) == [(key, "a")]
        other = pd.DataFrame({"k": pd.Series(keys, dtype=object), "s": ["b", "c"]})
        w = model.data(other) if kind == "model data" else DataFrameWrapper(other)
        with pytest.raises(ValueError, match=f"gives the key k={key} two different rows"):
            model.define(item.new(k=w.k, s=w.s))
            model.flush_pending_rules()
        assert _stored(model) == [(key, "a")]
    finally:
        model.close()


@pytest.mark.parametrize("values", [[math.inf, 1.5], [-math.inf, 2], [-0.0, 1.5], [math.nan, -0.0, 1e308]],
                         ids=["inf", "minus-inf", "minus-zero", "nan"])
def test_literal_floats_load_as_duckdb_stores_them(values):
    """Literal creations of special floats beside plain ones: the rows an INSERT of the same values
    stores (NaN is a missing value, NULL). Before, 'inf' beside 1.5 failed the check's VALUES list
    ("Cannot combine types VARCHAR and DECIMAL"), and -0.0 was stored as 0.0."""
    model, item, _city, _tag = world(keyless=False)
    try:
        model.define(*[item.new(k=k, f=v) for k, v in enumerate(values)])
        model.flush_pending_rules()
        oracle = duckdb.connect()
        oracle.execute("CREATE TABLE t (k BIGINT, f DOUBLE)")
        oracle.executemany("INSERT INTO t VALUES (?, ?)", [[k, None if math.isnan(v) else v] for k, v in
                                                           enumerate(values)])
        assert rows_of(model.con._con, "SELECT k, f FROM item") == rows_of(oracle, "SELECT * FROM t")
    finally:
        model.close()


def test_two_threads_loading_one_model_lose_and_double_no_row():
    model, item, _city, _tag = world(keyless=False)
    try:
        frames = [pd.DataFrame({"k": range(t * 1000, t * 1000 + 700), "s": [f"t{t}"] * 700}) for t in (0, 1)]
        frames[1] = pd.concat([frames[1], frames[0].iloc[::50]])  # keys the other thread loads too

        def load(frame):
            for start in range(0, len(frame), 100):
                w = DataFrameWrapper(frame.iloc[start:start + 100])
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", UserWarning)
                    model.define(item.new(k=w.k, s=w.s))

        errors = errors_in_threads([lambda f=f: load(f) for f in frames])
        assert errors == []
        model.flush_pending_rules()
        oracle = duckdb.connect()
        oracle.execute("CREATE TABLE item (k BIGINT PRIMARY KEY, s VARCHAR)")
        oracle.register("f0", frames[0])
        oracle.register("f1", frames[1])
        expected = oracle.execute("SELECT k FROM (SELECT k FROM f0 UNION ALL SELECT k FROM f1) GROUP BY k "
                                  "ORDER BY k").fetchall()
        assert model.con._con.execute("SELECT k FROM item ORDER BY k").fetchall() == expected
        # A key both threads load keeps the row of whichever came first; every other row is its thread's.
        assert model.con._con.execute(
            "SELECT count(*) FROM item WHERE s <> CASE WHEN k < 1000 AND k % 50 <> 0 THEN 't0' "
            "WHEN k >= 1000 THEN 't1' ELSE s END").fetchone()[0] == 0
    finally:
        model.close()


def test_a_load_under_a_memory_limit_stores_every_row():
    model, item, _city, _tag = world(keyless=False)
    try:
        model.con._con.execute("SET memory_limit='64MB'")
        n = 300_000
        frame = pd.DataFrame({"k": range(n), "i": [j * 7 - BIG // 2 for j in range(n)],
                              "s": [f"ü{j % 977}" for j in range(n)], "f": [j / 3 for j in range(n)]})
        for kind in ("pandas", "arrow"):
            model.con._con.execute("DELETE FROM item")
            w = DataFrameWrapper(frame if kind == "pandas" else pa.Table.from_pandas(frame, preserve_index=False))
            model.define(item.new(k=w.k, i=w.i, s=w.s, f=w.f))
            model.flush_pending_rules()
            oracle = duckdb.connect()
            oracle.register("frame", frame)
            summary = "SELECT count(*), sum(k), sum(i::HUGEINT), count(DISTINCT s), sum(round(f * 3)::BIGINT), max(s) FROM "
            assert model.con._con.execute(summary + "item").fetchall() == oracle.execute(summary + "frame").fetchall()
    finally:
        model.close()


@pytest.mark.parametrize("literal", [False, True], ids=["frame", "literal"])
def test_a_load_inside_a_rolled_back_transaction_leaves_nothing(literal):
    model, item, city, tag = world(keyless=False)
    try:
        model.define(city.new(code="OSL"), tag.new(label="red"))
        model.flush_pending_rules()
        before = {t: rows_of(model.con._con, f"SELECT * FROM {t}") for t in ("item", "rel_item_tags_tag", "city")}
        frame = pd.DataFrame({"k": [1, 2, 3], "s": ["a", None, "c"], "code": ["OSL", None, "OSL"],
                              "tag": ["red", "red", None]})
        model.con.execute("BEGIN TRANSACTION")
        if literal:
            model.define(item.new(k=1, s="a", home=city.lookup(code="OSL"), tags=tag.lookup(label="red")),
                         city.new(code="BER"))
        else:
            w = model.data(frame)
            model.define(item.new(k=w.k, s=w.s, home=city.lookup(code=w.code), tags=tag.lookup(label=w.tag)))
        model.flush_pending_rules()
        assert model.con.execute("SELECT count(*) FROM item").fetchone()[0] > 0
        model.con.execute("ROLLBACK")
        after = {t: rows_of(model.con._con, f"SELECT * FROM {t}") for t in ("item", "rel_item_tags_tag", "city")}
        assert after == before
        assert model.select(item.k).to_df().empty
    finally:
        model.close()
