import math as _math
import re as _re

from ..dsl.relationship import FunctionCallExpression
from ..sql.refusals import OptionError, QueryShapeError

PUBLIC_NAMES = (
    "hash",
    "cast",
    "try_cast",
    "parse_uuid",
    "uuid_to_string",
    "parse_float",
    "parse_int64",
    "parse_int128",
    "decimal",
    "parse_decimal",
    "precision",
    "scale",
    "digits_to_bits",
    "size",
    "is_number",
    "parse",
)

_DECIMAL_TYPE = _re.compile(r"Number\.size\((\d+),\s*(\d+)\)")


def hash(val):
    """A hash of val."""
    return FunctionCallExpression("hash", [val])


def cast(val, type_name):
    """val cast to the SQL type named by type_name (for example "INTEGER")."""
    return FunctionCallExpression("cast", [val, type_name])


def try_cast(val, type_name):
    """val cast to the SQL type named by type_name, NULL instead of an error when the cast fails."""
    return FunctionCallExpression("try_cast", [val, type_name])


def parse_uuid(val):
    """A string parsed into a UUID value, NULL on failure."""
    return FunctionCallExpression("parse_uuid", [val])


def uuid_to_string(val):
    """The string form of a UUID value."""
    return FunctionCallExpression("uuid_to_string", [val])


def float(val):
    """val as a floating-point (DOUBLE) value."""
    return FunctionCallExpression("float", [val])


def parse_float(val):
    """A string parsed into a DOUBLE, NULL on failure."""
    return FunctionCallExpression("parse_float", [val])


def parse_int64(val):
    """A string parsed into a 64-bit integer, NULL on failure."""
    return FunctionCallExpression("parse_int64", [val])


def parse_int128(val):
    """A string parsed into a 128-bit integer, NULL on failure."""
    return FunctionCallExpression("parse_int128", [val])


def decimal(val, precision, scale):
    """val as a DECIMAL(precision, scale) value."""
    return FunctionCallExpression("decimal", [val, precision, scale])


def parse_decimal(val, precision, scale):
    """A string parsed into a DECIMAL(precision, scale) value, NULL on failure."""
    return FunctionCallExpression("parse_decimal", [val, precision, scale])


def _decimal_type_params(number_concept):
    """The declared (precision, scale) of a property reference typed Number.size(p, s)."""
    prop = getattr(number_concept, "prop_obj", None)
    target = None if prop is None else getattr(prop, "target_type", None)
    type_name = target if isinstance(target, str) else getattr(target, "name", None)
    if type_name is None or type_name == "":
        raise QueryShapeError(
            "precision()/scale()/size()/is_number() require a property reference declared via "
            "Number.size(precision, scale)"
        )
    found = _DECIMAL_TYPE.match(type_name)
    if found is None:
        raise QueryShapeError("Expected a Number.size(precision, scale)-typed property, got type " + repr(type_name))
    return int(found.group(1)), int(found.group(2))


def precision(number_concept):
    """The declared precision (total number of digits) of a Number.size property."""
    return _decimal_type_params(number_concept)[0]


def scale(number_concept):
    """The declared scale (digits after the decimal point) of a Number.size property."""
    return _decimal_type_params(number_concept)[1]


def digits_to_bits(num_digits):
    """The number of bits needed for that many decimal digits."""
    return int(_math.ceil(num_digits * _math.log2(10)))


def size(number_concept):
    """The number of bits of the declared precision of a Number.size property."""
    return digits_to_bits(precision(number_concept))


def is_number(number_concept):
    """Whether the argument is a property reference declared with a Number.size type."""
    try:
        _decimal_type_params(number_concept)
    except ValueError:
        return False
    return True


def parse(value, number_concept):
    """A string parsed into the declared DECIMAL type of a Number.size property."""
    p, s = _decimal_type_params(number_concept)
    return parse_decimal(value, p, s)


def raw_source(lang, source):
    """Raw source text attached verbatim to the compiled query."""
    if str(lang).lower() != "sql":
        raise OptionError('raw_source(): vesk only understands lang="sql", got ' + repr(lang))
    return FunctionCallExpression("raw_source", [source])
