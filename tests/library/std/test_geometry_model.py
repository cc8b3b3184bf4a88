"""Geometry functions in a model's queries and rules answer what hand-written SQL over the same
tables answers (the engine loads GEOS from the path the library hands it)."""

import pandas as pd
import pytest

from morvik_duckdb import Float, Integer, Model
from morvik_duckdb.std.geometry import (
    st_area,
    st_asgeojson,
    st_astext,
    st_boundary,
    st_buffer,
    st_centroid,
    st_contains,
    st_distance,
    st_equals,
    st_intersects,
    st_point,
    st_x,
    st_y,
)

ROWS = [(1, 0.0, 0.0, 1.0), (2, 3.0, 4.0, 0.5), (3, 1.0, 1.0, 2.0), (4, -2.0, 0.5, None)]


@pytest.fixture(scope="module")
def world():
    m = Model("geometry")
    site = m.Concept("Site", identify_by={"id": Integer})
    m.Property(f"{site} has {Float:x}")
    m.Property(f"{site} has {Float:y}")
    m.Property(f"{site} has {Float:r}")
    m.Property(f"{site} has {Float:reach}")
    m.con.executemany("INSERT INTO site (id, x, y, r) VALUES (?, ?, ?, ?)", [list(r) for r in ROWS])
    yield m, site
    m.close()


# (model expression over a Site s, the same expression in SQL over the table's columns)
CASES = [
    (lambda s: st_x(st_point(s.x, s.y)), "st_x(st_point(x, y))"),
    (lambda s: st_y(st_point(s.x, s.y)), "st_y(st_point(x, y))"),
    (lambda s: st_area(st_buffer(st_point(s.x, s.y), s.r)), "st_area(st_buffer(st_point(x, y), r))"),
    (lambda s: st_distance(st_point(s.x, s.y), st_point(0, 0)), "st_distance(st_point(x, y), st_point(0, 0))"),
    (lambda s: st_intersects(st_buffer(st_point(s.x, s.y), s.r), st_point(0, 1)),
     "st_intersects(st_buffer(st_point(x, y), r), st_point(0, 1))"),
    (lambda s: st_contains(st_buffer(st_point(s.x, s.y), s.r), st_point(1, 1)),
     "st_contains(st_buffer(st_point(x, y), r), st_point(1, 1))"),
    (lambda s: st_contains(st_point(1, 1), st_buffer(st_point(s.x, s.y), s.r)),
     "st_contains(st_point(1, 1), st_buffer(st_point(x, y), r))"),
    (lambda s: st_equals(st_point(s.x, s.y), st_point(1, 1)), "st_equals(st_point(x, y), st_point(1, 1))"),
    (lambda s: st_astext(st_centroid(st_buffer(st_point(s.x, s.y), s.r))),
     "st_astext(st_centroid(st_buffer(st_point(x, y), r)))"),
    (lambda s: st_astext(st_boundary(st_buffer(st_point(s.x, s.y), s.r))),
     "st_astext(st_boundary(st_buffer(st_point(x, y), r)))"),
    (lambda s: st_asgeojson(st_point(s.x, s.y)), "st_asgeojson(st_point(x, y))"),
]


def _cell(value):
    if not isinstance(value, str) and pd.isna(value):
        return None
    return value.item() if hasattr(value, "item") else value


def _rows(df):
    return sorted(tuple(_cell(v) for v in row) for row in df.itertuples(index=False, name=None))


@pytest.mark.parametrize("build,sql", CASES, ids=[c[1] for c in CASES])
def test_projection_answers_what_the_sql_answers(world, build, sql):
    m, site = world
    s = site.ref()
    got = _rows(m.select(s.id, build(s).alias("value")).to_df())
    expected = sorted(m.con.execute(f"SELECT id, {sql} FROM site").fetchall())
    assert got == expected
    assert any(v is not None for _, v in got)


def test_geometry_predicate_as_a_filter(world):
    m, site = world
    s = site.ref()
    got = _rows(m.where(st_intersects(st_buffer(st_point(s.x, s.y), s.r), st_point(0, 1))).select(s.id).to_df())
    assert got == [(1,), (3,)]
    assert got == sorted(m.con.execute(
        "SELECT id FROM site WHERE st_intersects(st_buffer(st_point(x, y), r), st_point(0, 1))").fetchall())


def test_a_rule_derives_a_value_with_a_geometry_function(world):
    m, site = world
    s = site.ref()
    m.define(s.reach(st_area(st_buffer(st_point(s.x, s.y), s.r))))
    got = _rows(m.select(s.id, s.reach).to_df())
    assert got == sorted(m.con.execute(
        "SELECT id, st_area(st_buffer(st_point(x, y), r)) FROM site").fetchall())


def test_the_engine_checks_geometry_calls_by_name_and_argument_count(world):
    from morvik_duckdb.dsl.expression import FunctionCallExpression

    m, site = world
    s = site.ref()
    # A name in another letter case is the same function.
    upper = FunctionCallExpression("ST_X", [st_point(s.x, s.y)])
    assert _rows(m.select(s.id, upper.alias("value")).to_df()) == [(1, 0.0), (2, 3.0), (3, 1.0), (4, -2.0)]
    # A call with the wrong number of arguments is refused when the query is compiled.
    short = FunctionCallExpression("st_buffer", [st_point(s.x, s.y)])
    with pytest.raises(Exception, match="st_buffer.* called with 1 arguments"):
        m.select(s.id, short.alias("value")).to_df()
