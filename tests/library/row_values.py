"""Rows as plain Python values, to compare a query's answer with hand-written SQL."""

import math
from collections import Counter


def plain_value(v):
    """The value as plain Python: missing values as None, whole floats as int, numpy scalars unwrapped."""
    if v is None or v is getattr(__import__("pandas"), "NA"):
        return None
    if isinstance(v, float):
        if math.isnan(v):
            return None
        if v.is_integer():
            return int(v)
    if hasattr(v, "item"):
        return plain_value(v.item())
    return v


def frame_rows(df):
    """The frame's rows as tuples of plain values (missing values as None), in order."""
    return [tuple(plain_value(v) for v in row) for row in df.itertuples(index=False, name=None)]


def sql_rows(model, sql, params=None):
    """The rows of SQL text run on the model's raw DuckDB connection, in order."""
    raw = model.con._con
    result = raw.execute(sql, params) if params is not None else raw.execute(sql)
    return [tuple(plain_value(v) for v in row) for row in result.fetchall()]


def same_multiset(left, right):
    return Counter(left) == Counter(right)
