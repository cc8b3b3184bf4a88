"""The nodes the standard-library functions build: names, argument order, defaults and refusals.

What SQL a node becomes is checked end to end in test_std_functions.py; here the
calls themselves: the defaults that are always sent, the optional arguments that
are left out, the names that differ from the function's own, the composed math
functions, the date texts, the decimal inspection and the calls refused before
any node exists.
"""

import subprocess
import sys

import pytest

from morvik_duckdb import Date, DateTime, Decimal, Integer, Model, Number, String
from morvik_duckdb.compiler.ast_serializer import serialize_node
from morvik_duckdb.dsl.expression import Expression, FunctionCallExpression
from morvik_duckdb.std import (
    blob_module as blob,
    datetime as dt,
    json_module as js,
    list_module as lst,
    map_module as mp,
    math as m_,
    numbers as num,
    regex as rx,
    strings as s,
    struct_module as st,
    union_module as un,
)

A, B, C = object(), object(), object()


def _shape(node):
    return node.func_name, node.args


# (id, call, expected function name, expected arguments)
NODES = [
    ("isclose_default", lambda: m_.isclose(A, B), "isclose", [A, B, 1e-09]),
    ("isclose_keyword", lambda: m_.isclose(A, B, tol=0.5), "isclose", [A, B, 0.5]),
    ("log_keeps_its_name", lambda: m_.log(A), "log", [A]),
    ("maximum_keeps_its_name", lambda: m_.maximum(A, B), "maximum", [A, B]),
    ("urand_keeps_its_name", lambda: m_.urand(), "urand", []),
    ("radians_by_keyword", lambda: m_.radians(degrees=180), "radians", [180]),
    ("shift_by_keyword", lambda: m_.bitwise_shift_left(expr=A, shift=2), "bitwise_shift_left", [A, 2]),
    ("haversine_order", lambda: m_.haversine(1, 2, 3, 4), "haversine", [1, 2, 3, 4]),
    ("coalesce_empty", lambda: m_.coalesce(), "coalesce", []),
    ("least_empty", lambda: m_.least(), "least", []),
    ("sqrt_keeps_a_number", lambda: m_.sqrt(4), "sqrt", [4]),
    ("acoth_of_a_number", lambda: m_.acoth(2), "atanh", [0.5]),
    ("acoth_of_a_negative", lambda: m_.acoth(-4), "atanh", [-0.25]),
    ("age_one", lambda: dt.age(A), "age", [A]),
    ("age_none", lambda: dt.age(A, None), "age", [A]),
    ("age_false_value_is_sent", lambda: dt.age(A, 0), "age", [A, 0]),
    ("date_diff_keywords", lambda: dt.date_diff(end=C, start=B, part="day"), "date_diff", ["day", B, C]),
    ("weeks_keeps_its_name", lambda: dt.weeks(2), "weeks", [2]),
    ("now", lambda: dt.now(), "now", []),
    ("list_prepend_element_first", lambda: lst.list_prepend(A, B), "list_prepend", [A, B]),
    ("list_slice_none_bound_stays", lambda: lst.list_slice(A, None, 3), "list_slice", [A, None, 3]),
    ("list_filter_text", lambda: lst.list_filter(A, "x -> x > 1"), "list_filter", [A, "x -> x > 1"]),
    ("list_value_order", lambda: lst.list_value(3, 1, 2), "list_value", [3, 1, 2]),
    ("element_at_map_first", lambda: mp.element_at(A, B), "element_at", [A, B]),
    ("map_keys_dict_unchanged", lambda: mp.map_keys({"a": 1}), "map_keys", [{"a": 1}]),
    ("json_object_call_order", lambda: js.json_object(b=A, a=3), "json_object", ["b", A, "a", 3]),
    ("json_object_odd_key", lambda: js.json_object(**{"a-b c": 1}), "json_object", ["a-b c", 1]),
    ("json_array_order", lambda: js.json_array(3, 1, 2), "json_array", [3, 1, 2]),
    ("decode_default", lambda: blob.decode(A), "decode", [A, "utf-8"]),
    ("decode_keyword", lambda: blob.decode(A, encoding="latin-1"), "decode", [A, "latin-1"]),
    ("float_is_not_cast", lambda: num.float(A), "float", [A]),
    ("cast_order", lambda: num.cast(A, "INTEGER"), "cast", [A, "INTEGER"]),
    ("parse_decimal_order", lambda: num.parse_decimal(A, 10, 2), "parse_decimal", [A, 10, 2]),
    ("raw_source_any_case", lambda: num.raw_source("SqL", "1 + 1"), "raw_source", ["1 + 1"]),
    ("strip_is_not_trim", lambda: s.strip(A), "strip", [A]),
    ("trim_plain", lambda: s.trim(A), "trim", [A]),
    ("trim_empty_set_is_sent", lambda: s.trim(A, ""), "trim", [A, ""]),
    ("rtrim_set", lambda: s.rtrim(A, "xy"), "rtrim", [A, "xy"]),
    ("substring_two", lambda: s.substring(A, 2), "substring", [A, 2]),
    ("substring_none_length", lambda: s.substring(A, 2, None), "substring", [A, 2]),
    ("substring_three", lambda: s.substring(A, 2, 3), "substring", [A, 2, 3]),
    ("lpad_default", lambda: s.lpad(A, 5), "lpad", [A, 5, " "]),
    ("lpad_none_is_sent", lambda: s.lpad(A, 5, None), "lpad", [A, 5, None]),
    ("join_list_stays_one_argument", lambda: s.join([A, B], "-"), "join", [[A, B], "-"]),
    ("like_plain_text", lambda: s.like("abc", "a%"), "like", ["abc", "a%"]),
    ("match_name", lambda: rx.match(A, B), "regex_match_anchored", [A, B]),
    ("search_keywords", lambda: rx.search(pattern=B, expr=A), "regex_search", [A, B]),
    ("fullmatch_name", lambda: rx.fullmatch(A, B), "regex_fullmatch", [A, B]),
    ("findall_name", lambda: rx.findall(A, B), "regex_findall", [A, B]),
    ("sub_order", lambda: rx.sub(A, B, C), "regex_sub", [A, B, C]),
    ("regexp_extract_default_group", lambda: rx.regexp_extract(A, B), "regexp_extract", [A, B, 0]),
    ("struct_pack_call_order", lambda: st.struct_pack(b=1, a=A), "struct_pack", ["b", 1, "a", A]),
    ("struct_pack_empty", lambda: st.struct_pack(), "struct_pack", []),
    ("union_value", lambda: un.union_value(tag=A), "union_value", ["tag", A]),
]


@pytest.mark.parametrize("call, name, args", [pytest.param(c, n, a, id=k) for k, c, n, a in NODES])
def test_call_builds_its_node(call, name, args):
    node = call()
    assert type(node) is FunctionCallExpression
    assert node.func_name == name
    assert len(node.args) == len(args) and all(
        got is want or (type(got) is type(want) and got == want) for got, want in zip(node.args, args)
    )


def test_two_calls_build_two_nodes_with_lists_of_their_own():
    first, second = lst.list_value(1, 2), lst.list_value(1, 2)
    assert first is not second and first.args is not second.args
    first.args.append(3)
    assert second.args == [1, 2]


REFUSED = [
    ("round_without_precision", lambda: m_.round(A), TypeError),
    ("pi_with_an_argument", lambda: m_.pi(1), TypeError),
    ("coalesce_keyword", lambda: m_.coalesce(a=1), TypeError),
    ("acoth_of_zero", lambda: m_.acoth(0), ZeroDivisionError),
    ("acoth_of_text", lambda: m_.acoth("x"), TypeError),
    ("list_sort_with_a_direction", lambda: lst.list_sort(A, "desc"), TypeError),
    ("list_slice_without_end", lambda: lst.list_slice(A, 1), TypeError),
    ("map_with_one_list", lambda: mp.map(A), TypeError),
    ("json_object_positional", lambda: js.json_object(A), TypeError),
    ("json_array_keyword", lambda: js.json_array(a=1), TypeError),
    ("json_extract_without_path", lambda: js.json_extract(A), TypeError),
    ("encode_with_an_encoding", lambda: blob.encode(A, "utf-8"), TypeError),
    ("concat_of_three", lambda: s.concat(A, B, C), TypeError),
    ("union_value_of_nothing", lambda: un.union_value(), ValueError),
    ("union_value_of_two", lambda: un.union_value(a=1, b=2), ValueError),
    ("union_value_positional", lambda: un.union_value(A), TypeError),
    ("struct_pack_positional", lambda: st.struct_pack(A), TypeError),
    ("raw_source_other_language", lambda: num.raw_source("python", "x"), ValueError),
    ("raw_source_no_language", lambda: num.raw_source(None, "x"), ValueError),
]


@pytest.mark.parametrize("call, error", [pytest.param(c, e, id=k) for k, c, e in REFUSED])
def test_call_is_refused_before_a_node_exists(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("call, message_end", [
    (lambda: un.union_value(), "got 0"),
    (lambda: un.union_value(a=1, b=2), "got 2"),
    (lambda: num.raw_source("Python", "x"), "got 'Python'"),
    (lambda: num.raw_source(None, "x"), "got None"),
])
def test_refusal_message_names_what_was_given(call, message_end):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value).endswith(message_end)


def test_acot_is_half_pi_minus_atan():
    node = m_.acot(A)
    assert type(node) is Expression and node.op == "-"
    half_pi, atan = node.left, node.right
    assert half_pi.op == "/" and _shape(half_pi.left) == ("pi", []) and half_pi.right == 2
    assert _shape(atan) == ("atan", [A])


def test_coth_is_one_over_tanh_and_acoth_of_a_node_is_atanh_of_its_reciprocal():
    coth = m_.coth(A)
    assert type(coth) is Expression and coth.op == "/" and coth.left == 1 and _shape(coth.right) == ("tanh", [A])
    world = Model("acoth_shape")
    Item = world.Concept("Item", identify_by={"id": Integer})
    world.Property(f"{Item} has {Integer:n}")
    acoth = m_.acoth(Item.n)
    reciprocal = acoth.args[0]
    assert acoth.func_name == "atanh" and reciprocal.op == "/" and reciprocal.left == 1
    assert reciprocal.right.prop_obj is Item.n.prop_obj
    world.close()


@pytest.mark.parametrize("args, kwargs, text", [
    ((2024, 1, 5), {}, "2024-01-05"),
    ((5, 1, 1), {}, "0005-01-01"),
    ((12345, 6, 7), {}, "12345-06-07"),
    ((-44, 3, 15), {}, "-044-03-15"),
    ((2024, 13, 45), {}, "2024-13-45"),
    ((2024, 1, True), {}, "2024-01-01"),
])
def test_date_text(args, kwargs, text):
    assert dt.date(*args, **kwargs) == text


@pytest.mark.parametrize("args, kwargs, text", [
    ((2024, 1, 5), {}, "2024-01-05T00:00:00Z"),
    ((2024, 1, 5, 9, 3, 7), {"tz": "+05:30"}, "2024-01-05T09:03:07+05:30"),
    ((2024, 1, 5, 9, 3, 7), {"tz": ""}, "2024-01-05T09:03:07"),
    ((2024, 1, 5), {"tz": "utc"}, "2024-01-05T00:00:00utc"),
    ((2024, 1, 5, 24, 60, 61), {}, "2024-01-05T24:60:61Z"),
])
def test_datetime_text(args, kwargs, text):
    assert dt.datetime(*args, **kwargs) == text


@pytest.mark.parametrize("call, error", [
    (lambda: dt.datetime(2024, 1, 5, 0, 0, 7.5), ValueError),
    (lambda: dt.date("2024", 1, 5), ValueError),
    (lambda: dt.date(2024, FunctionCallExpression("month", []), 5), TypeError),
])
def test_date_text_refuses_what_is_no_integer(call, error):
    with pytest.raises(error):
        call()


@pytest.fixture(scope="module")
def product():
    world = Model("std_wrappers")
    Product = world.Concept("Product", identify_by={"id": Integer})
    world.Property(f"{Product} has {Decimal(10, 2):price}")
    world.Property(f"{Product} has {Number.size(38, 0):big}")
    world.Property(f"{Product} has {Number.size(18, 4):mid}")
    world.Property(f"{Product} has {Integer:qty}")
    world.Property(f"{Product} has {String:label}")
    world.Property(f"{Product} has {Date:made}")
    world.Property(f"{Product} has {DateTime:stamped}")
    Company = world.Concept("Company", identify_by={"id": Integer})
    world.Property(f"{Product} is made by {Company:maker}")
    yield Product
    world.close()


def test_decimal_inspection(product):
    assert (num.precision(product.price), num.scale(product.price), num.size(product.price)) == (10, 2, 34)
    assert (num.size(product.big), num.scale(product.big), num.size(product.mid)) == (127, 0, 60)
    assert num.is_number(product.price) is True
    assert _shape(num.parse("999.99", product.price)) == ("parse_decimal", ["999.99", 10, 2])


@pytest.mark.parametrize("value, message", [
    (lambda p: p.qty, "got type 'Integer'"),
    (lambda p: 5, "require a property reference"),
    (lambda p: None, "require a property reference"),
    (lambda p: p, "require a property reference"),
    (lambda p: p.price.prop_obj, "require a property reference"),
])
def test_decimal_inspection_refuses_other_values(product, value, message):
    with pytest.raises(ValueError) as caught:
        num.precision(value(product))
    assert message in str(caught.value)
    assert num.is_number(value(product)) is False


@pytest.mark.parametrize("type_name, pair", [
    ("Number.size(10, 2)", (10, 2)),
    ("Number.size(10,2) and more", (10, 2)),
    ("Number.size(10 ,2)", None),
])
def test_decimal_type_name_parsing(type_name, pair):
    class Holder:
        class prop_obj:
            target_type = type_name

    if pair is None:
        assert num.is_number(Holder) is False
    else:
        assert num._decimal_type_params(Holder) == pair


@pytest.mark.parametrize("digits, bits", [(0, 0), (1, 4), (2, 7), (3, 10), (9, 30), (10, 34), (18, 60), (19, 64), (38, 127)])
def test_digits_to_bits(digits, bits):
    assert num.digits_to_bits(digits) == bits and type(num.digits_to_bits(digits)) is int


@pytest.mark.parametrize("pick, cast", [
    (lambda p: p.made, True),
    (lambda p: p.stamped, True),
    (lambda p: p.label, False),
    (lambda p: p.maker, False),
    (lambda p: p.qty + 1, False),
    (lambda p: "1996-01-01", False),
])
@pytest.mark.parametrize("function", [s.like, s.ilike, s.glob])
def test_pattern_match_casts_a_date_property_to_text(product, pick, cast, function):
    operand = pick(product)
    node = function(operand, "1996-01%")
    first = node.args[0]
    if cast:
        assert _shape(first)[0] == "cast" and first.args[0] is operand and first.args[1] == "VARCHAR"
    else:
        assert first is operand
    assert node.args[1] == "1996-01%"


def test_a_date_pattern_is_never_cast_and_other_functions_never_cast(product):
    assert s.like("x", product.made).args[1] is product.made
    assert s.startswith(product.made, "1996").args[0] is product.made


def test_date_cast_reads_a_target_type_given_as_text():
    class Ref:
        class prop_obj:
            target_type = "DateTime"

    assert _shape(s.like(Ref, "x").args[0])[0] == "cast"


@pytest.mark.parametrize("node, text", [
    (st.struct_pack(a=1), "[6,struct_pack,,[5,,%27a%27][5,,1]]"),
    (FunctionCallExpression("current_query", []), "[6,current_query,,]"),
    (rx.regexp_extract("t", "p"), "[6,regexp_extract,,[5,,%27t%27][5,,%27p%27][5,,0]]"),
    (lst.list_slice([3, 1], None, 2), "[6,list_slice,,[26,,,[5,,3][5,,1]][5,,NULL][5,,2]]"),
    (lst.list_position({3, 1}, 1), "[6,list_position,,[26,,,[5,,1][5,,3]][5,,1]]"),
    (s.join(["a"], "-"), "[6,join,,[5,,%27-%27][5,,%27a%27][5,,NULL]]"),
    (s.join([], "-"), "[6,join,,[5,,%27-%27][5,,NULL][5,,NULL]]"),
])
def test_written_call(node, text):
    assert serialize_node(node) == text


def test_package_layout():
    import morvik_duckdb
    import morvik_duckdb.std as std
    from morvik_duckdb.std import re as std_re

    assert std.__all__[:4] == ["paths", "strings", "math", "datetime"]
    assert std.list_module is std.list and std.json_module is std.json
    assert std_re.__all__ == ["findall", "fullmatch", "match", "search", "sub"]
    assert std_re.search is rx.search and std_re.regexp_escape is rx.regexp_escape
    for name in ("hash", "cast", "parse", "least", "greatest", "log10", "log2", "md5", "sha256", "strings"):
        assert name in morvik_duckdb.__all__
    assert "float" not in morvik_duckdb.__all__ and "raw_source" not in morvik_duckdb.__all__
    assert morvik_duckdb.least is m_.least and morvik_duckdb.hash is num.hash


def test_std_does_not_import_its_re_module():
    code = "import sys, morvik_duckdb.std; print('morvik_duckdb.std.re' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip().endswith("False")
