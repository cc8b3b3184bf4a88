"""The engine's geometry functions against shapely, which runs the same GEOS: every function on a
small fixture of points, lines and polygons, NULLs, refused input, and a missing GEOS."""

import itertools
import json
import math

import duckdb
import pytest
import shapely

from morvik_duckdb.model.geos_library import find_geos_library

from engine_files import sql_literal

GEOS = find_geos_library()


# The fixture: name -> WKT. Empty, holed, multi-part and mixed geometries included.
SHAPES = {
    "origin": "POINT (0 0)",
    "point": "POINT (1.5 2)",
    "point_in_hole": "POINT (2 2)",
    "empty_point": "POINT EMPTY",
    "diagonal": "LINESTRING (0 0, 4 4)",
    "crossing": "LINESTRING (0 4, 4 0)",
    "far_line": "LINESTRING (10 10, 12 10)",
    "square": "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0))",
    "holed": "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 3 1, 3 3, 1 3, 1 1))",
    "triangle": "POLYGON ((0 0, 3 0, 0 3, 0 0))",
    "square_reordered": "POLYGON ((4 4, 0 4, 0 0, 4 0, 4 4))",
    "two_squares": "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 1, 0 0)), ((5 5, 7 5, 7 7, 5 7, 5 5)))",
    "points": "MULTIPOINT ((0 0), (3 1))",
    "collection": "GEOMETRYCOLLECTION (POINT (1 1), LINESTRING (0 0, 1 0))",
    "empty_polygon": "POLYGON EMPTY",
}
NAMES = sorted(SHAPES)


def _nan_to_none(value):
    return None if isinstance(value, float) and math.isnan(value) else value


@pytest.fixture
def geo(con):
    con.execute(f"SET vesk_geos_library_path = {sql_literal(GEOS)}")
    con.execute("CREATE TABLE shapes (name VARCHAR, g GEOMETRY)")
    con.executemany("INSERT INTO shapes VALUES (?, ?::GEOMETRY)", [[n, w] for n, w in SHAPES.items()])
    return con


def _by_name(con, sql):
    return dict(con.execute(sql).fetchall())


# Functions of one geometry: SQL expression over column g, the shapely answer for a geometry, and
# how a result is compared (numbers within 1e-12, geometries as exact shapes after normalising).
UNARY = [
    ("st_area(g)", shapely.area, "number"),
    ("st_centroid(g)", shapely.centroid, "geometry"),
    ("st_buffer(g, 0.5)", lambda s: shapely.buffer(s, 0.5), "geometry"),
    ("st_buffer(g, -0.25)", lambda s: shapely.buffer(s, -0.25), "geometry"),
    ("st_buffer(g, 0)", lambda s: shapely.buffer(s, 0), "geometry"),
]


def _same_geometry(ours, theirs):
    if theirs is None:
        return ours is None
    mine = shapely.from_wkb(ours)
    if theirs.is_empty:
        return mine.is_empty
    return shapely.equals_exact(shapely.normalize(mine), shapely.normalize(theirs), tolerance=1e-12)


@pytest.mark.parametrize("expr,oracle,kind", UNARY, ids=[u[0] for u in UNARY])
def test_unary_function_matches_shapely(geo, expr, oracle, kind):
    got = _by_name(geo, f"SELECT name, {expr} FROM shapes")
    for name in NAMES:
        theirs = oracle(shapely.from_wkt(SHAPES[name]))
        if kind == "number":
            assert got[name] == pytest.approx(theirs, rel=1e-12, abs=1e-12), name
        else:
            assert _same_geometry(got[name], theirs), (name, got[name])


def test_boundary_matches_shapely_and_refuses_a_collection(geo):
    got = _by_name(geo, "SELECT name, st_boundary(g) FROM shapes WHERE name <> 'collection'")
    for name, wkb in got.items():
        assert _same_geometry(wkb, shapely.boundary(shapely.from_wkt(SHAPES[name]))), name
    # GEOS has no boundary for a mixed collection (shapely answers None): a clear error.
    with pytest.raises(duckdb.Error, match="st_boundary: could not compute the boundary: .*GeometryCollection"):
        geo.execute("SELECT st_boundary(g) FROM shapes WHERE name = 'collection'").fetchall()


@pytest.mark.parametrize("function,oracle", [("st_x", shapely.get_x), ("st_y", shapely.get_y)])
def test_point_coordinates_match_shapely(geo, function, oracle):
    got = _by_name(geo, f"SELECT name, {function}(g) FROM shapes WHERE name IN ('origin', 'point', 'empty_point')")
    assert got == {n: oracle(shapely.from_wkt(SHAPES[n])) for n in ("origin", "point")} | {"empty_point": None}


@pytest.mark.parametrize("function", ["st_x", "st_y"])
@pytest.mark.parametrize("name,kind", [("diagonal", "LineString"), ("square", "Polygon"), ("points", "MultiPoint")])
def test_point_coordinate_of_another_kind_is_refused(geo, function, name, kind):
    with pytest.raises(duckdb.Error, match=rf"{function}: argument 1 \(geom\) is a {kind}, not a Point"):
        geo.execute(f"SELECT {function}(g) FROM shapes WHERE name = '{name}'").fetchall()


# Functions of two geometries, over every ordered pair of the fixture. Distance to an empty
# geometry is NULL where shapely answers NaN.
BINARY = [
    ("st_distance", shapely.distance),
    ("st_intersects", shapely.intersects),
    ("st_contains", shapely.contains),
    ("st_equals", shapely.equals),
]


@pytest.mark.parametrize("function,oracle", BINARY, ids=[b[0] for b in BINARY])
def test_binary_function_matches_shapely_on_every_pair(geo, function, oracle):
    rows = geo.execute(
        f"SELECT a.name, b.name, {function}(a.g, b.g) FROM shapes a, shapes b"
    ).fetchall()
    assert len(rows) == len(NAMES) ** 2
    for first, second, value in rows:
        theirs = _nan_to_none(oracle(shapely.from_wkt(SHAPES[first]), shapely.from_wkt(SHAPES[second])))
        if isinstance(theirs, float):
            assert value == pytest.approx(theirs, rel=1e-12, abs=1e-12), (first, second)
        else:
            assert value == theirs, (first, second)


def test_contains_is_asymmetric_and_respects_holes(geo):
    got = {
        pair: geo.execute(
            f"SELECT st_contains(a.g, b.g) FROM shapes a, shapes b WHERE a.name = '{pair[0]}' AND b.name = '{pair[1]}'"
        ).fetchone()[0]
        for pair in [("square", "point"), ("point", "square"), ("holed", "point_in_hole"), ("square", "point_in_hole")]
    }
    assert got == {
        ("square", "point"): True,
        ("point", "square"): False,
        ("holed", "point_in_hole"): False,
        ("square", "point_in_hole"): True,
    }


def test_point_builds_the_wkb_duckdb_and_shapely_read(geo):
    wkb, text, x, y = geo.execute(
        "SELECT st_point(1.5, -2), st_astext(st_point(1.5, -2)), st_x(st_point(1.5, -2)), st_y(st_point(1.5, -2))"
    ).fetchone()
    assert wkb == shapely.to_wkb(shapely.Point(1.5, -2), byte_order=1)
    assert text == "POINT (1.5 -2)"
    assert (x, y) == (1.5, -2.0)
    assert geo.execute("SELECT typeof(st_point(1, 2)), st_point(1, 2) = 'POINT (1 2)'::GEOMETRY").fetchone() == (
        "GEOMETRY",
        True,
    )


@pytest.mark.parametrize("expr", ["st_astext(st_centroid(g))", "st_asgeojson(st_buffer(g, 1))"])
def test_results_read_back_through_duckdb_text_functions(geo, expr):
    # DuckDB's own st_astext and st_asgeojson read what the engine wrote.
    got = _by_name(geo, f"SELECT name, {expr} FROM shapes WHERE name IN ('square', 'diagonal', 'points')")
    for name, text in got.items():
        shape = shapely.from_wkt(SHAPES[name])
        if "astext" in expr:
            ours, theirs = shapely.from_wkt(text), shapely.centroid(shape)
        else:
            ours, theirs = shapely.from_geojson(text), shapely.buffer(shape, 1)
            assert json.loads(text)["type"] == theirs.geom_type
        assert shapely.equals_exact(ours, theirs, tolerance=1e-9), name


def test_z_and_m_coordinates_survive_a_geometry_result(geo):
    text = geo.execute("SELECT st_astext(st_boundary('LINESTRING ZM (0 0 1 2, 1 1 3 4)'::GEOMETRY))").fetchone()[0]
    assert text == "MULTIPOINT ZM (0 0 1 2, 1 1 3 4)"


CALLS = [
    "st_point(NULL, 1)",
    "st_point(1, NULL)",
    "st_x(NULL::GEOMETRY)",
    "st_y(NULL::GEOMETRY)",
    "st_area(NULL::GEOMETRY)",
    "st_centroid(NULL::GEOMETRY)",
    "st_boundary(NULL::GEOMETRY)",
    "st_buffer(NULL::GEOMETRY, 1)",
    "st_buffer('POINT (0 0)'::GEOMETRY, NULL)",
    "st_distance(NULL::GEOMETRY, 'POINT (0 0)'::GEOMETRY)",
    "st_distance('POINT (0 0)'::GEOMETRY, NULL::GEOMETRY)",
    "st_intersects(NULL::GEOMETRY, 'POINT (0 0)'::GEOMETRY)",
    "st_contains('POINT (0 0)'::GEOMETRY, NULL::GEOMETRY)",
    "st_equals(NULL::GEOMETRY, NULL::GEOMETRY)",
]


@pytest.mark.parametrize("call", CALLS)
def test_null_argument_gives_null(geo, call):
    assert geo.execute(f"SELECT {call}").fetchone() == (None,)


def test_null_rows_among_values_stay_null(geo):
    rows = geo.execute(
        "SELECT st_area(g) FROM (VALUES ('POLYGON ((0 0, 2 0, 2 2, 0 0))'::GEOMETRY), (NULL), "
        "('POLYGON ((0 0, 1 0, 1 1, 0 0))'::GEOMETRY)) t(g)"
    ).fetchall()
    assert rows == [(2.0,), (None,), (0.5,)]


@pytest.mark.parametrize(
    "call",
    [
        "st_area(g)",
        "st_centroid(g)",
        "st_intersects('POINT (0 0)'::GEOMETRY, g)",
    ],
)
def test_wkb_that_geos_refuses_is_a_clear_error_and_the_database_goes_on(geo, call):
    # DuckDB stores a polygon whose ring is not closed; GEOS refuses to read it.
    geo.execute("CREATE TABLE bad AS SELECT 'POLYGON ((0 0, 1 0, 1 1, 0 1))'::GEOMETRY AS g")
    argument = "argument 2 \\(geom2\\)" if "intersects" in call else "argument 1 \\(geom1?\\)"
    with pytest.raises(duckdb.Error, match=argument + " is not a valid WKB geometry: .*closed"):
        geo.execute(f"SELECT {call} FROM bad").fetchall()
    assert geo.execute("SELECT st_area(g) FROM shapes WHERE name = 'square'").fetchone() == (16.0,)


@pytest.mark.parametrize("distance", ["'inf'::DOUBLE", "'-inf'::DOUBLE", "'nan'::DOUBLE"])
def test_buffer_refuses_a_distance_that_is_not_finite(geo, distance):
    with pytest.raises(duckdb.Error, match="st_buffer: the buffer distance must be a finite number"):
        geo.execute(f"SELECT st_buffer(st_point(0, 0), {distance})").fetchall()


def test_a_crs_geometry_is_accepted_and_the_result_has_none(geo):
    row = geo.execute(
        "SELECT st_area(g), typeof(st_centroid(g)) FROM "
        "(SELECT st_setcrs('POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))'::GEOMETRY, 'EPSG:4326') AS g)"
    ).fetchone()
    assert row == (4.0, "GEOMETRY")


GEOS_CALLS = ["st_area(g)", "st_x(st_centroid(g))", "st_distance(g, g)", "st_intersects(g, g)"]


@pytest.mark.parametrize(
    "setting,message",
    [
        (None, "no path to it is set"),
        ("/nonexistent/libgeos_c.so.1", "could not load the GEOS library /nonexistent/libgeos_c.so.1"),
        ("libm.so.6", "the library libm.so.6 is not the GEOS C library"),
    ],
    ids=["unset", "missing-file", "not-geos"],
)
def test_without_geos_only_the_geometry_functions_fail(con, setting, message):
    if setting is not None:
        con.execute(f"SET vesk_geos_library_path = {sql_literal(setting)}")
    con.execute("CREATE TABLE shapes AS SELECT 'POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))'::GEOMETRY AS g")
    for call in GEOS_CALLS:
        function = call.split("(")[0] if not call.startswith("st_x") else "st_centroid"
        with pytest.raises(duckdb.Error, match=f"{function}: .*{message}"):
            con.execute(f"SELECT {call} FROM shapes").fetchall()
    # What needs no GEOS still runs: the point maker and DuckDB's own text functions.
    assert con.execute("SELECT st_astext(st_point(1, 2)), st_astext(g) FROM shapes").fetchone() == (
        "POINT (1 2)",
        "POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))",
    )


def test_setting_the_path_later_makes_the_functions_work(con):
    with pytest.raises(duckdb.Error, match="no path to it is set"):
        con.execute("SELECT st_area(st_point(0, 0))").fetchall()
    con.execute(f"SET vesk_geos_library_path = {sql_literal(GEOS)}")
    assert con.execute("SELECT st_area(st_buffer(st_point(0, 0), 1)) > 3").fetchone() == (True,)


def test_many_rows_in_parallel_match_shapely(geo):
    # Enough rows for DuckDB to run the functions on several threads, each with its own context.
    geo.execute("SET threads = 4")
    geo.execute(
        "CREATE TABLE many AS SELECT i, st_buffer(st_point(i % 97, i // 97), 0.5 + (i % 7) / 10.0) AS g "
        "FROM range(20000) r(i)"
    )
    rows = geo.execute(
        "SELECT i, st_area(g), st_intersects(g, st_point(10, 10)) FROM many ORDER BY i"
    ).fetchall()
    shapes = shapely.buffer(
        shapely.points([i % 97 for i in range(20000)], [i // 97 for i in range(20000)]),
        [0.5 + (i % 7) / 10.0 for i in range(20000)],
    )
    areas = shapely.area(shapes)
    hits = shapely.intersects(shapes, shapely.Point(10, 10))
    assert [r[1] for r in rows] == pytest.approx(list(areas), rel=1e-12)
    assert [r[2] for r in rows] == list(hits)


def test_a_global_path_reaches_other_connections(con):
    # The library sets the path GLOBAL, so that connections it did not set up (the engine's
    # own, which evaluate rules) find GEOS too.
    con.execute(f"SET GLOBAL vesk_geos_library_path = {sql_literal(GEOS)}")
    other = con.cursor()
    try:
        assert other.execute("SELECT st_area(st_buffer(st_point(0, 0), 1)) > 3").fetchone() == (True,)
    finally:
        other.close()
