from ..dsl.relationship import FunctionCallExpression


def _cast_date_like_to_varchar(expr):
    """A date or timestamp property reference cast to text; anything else unchanged."""
    prop = getattr(expr, "prop_obj", None)
    if prop is None:
        return expr
    target = getattr(prop, "target_type", None)
    if target is None:
        return expr
    if hasattr(target, "name"):
        name = target.name
    elif isinstance(target, str):
        name = target
    else:
        name = None
    if name == "Date" or name == "DateTime":
        from .numbers import cast

        return cast(expr, "VARCHAR")
    return expr


def length(expr):
    """The length of the text."""
    return FunctionCallExpression("length", [expr])


def lower(expr):
    """The text in lower case."""
    return FunctionCallExpression("lower", [expr])


def upper(expr):
    """The text in upper case."""
    return FunctionCallExpression("upper", [expr])


def strip(expr):
    """The text with white space removed at both ends."""
    return FunctionCallExpression("strip", [expr])


def concat(expr1, expr2):
    """The two texts joined; exactly two operands."""
    return FunctionCallExpression("concat", [expr1, expr2])


def join(exprs, separator):
    """A list of texts joined with the separator between them."""
    return FunctionCallExpression("join", [exprs, separator])


def replace(expr, old, new):
    """The text with the occurrences of old replaced by new."""
    return FunctionCallExpression("replace", [expr, old, new])


def like(expr, pattern):
    """SQL LIKE pattern match. A DATE or DateTime operand is cast to VARCHAR first."""
    return FunctionCallExpression("like", [_cast_date_like_to_varchar(expr), pattern])


def startswith(expr, prefix):
    """Whether the text begins with the prefix."""
    return FunctionCallExpression("startswith", [expr, prefix])


def endswith(expr, suffix):
    """Whether the text ends with the suffix."""
    return FunctionCallExpression("endswith", [expr, suffix])


def split_part(expr, delim, part):
    """The piece number part (counted from 1) of the text split at the delimiter."""
    return FunctionCallExpression("split_part", [expr, delim, part])


def contains(expr, search_expr):
    """Whether the text contains the searched text."""
    return FunctionCallExpression("contains", [expr, search_expr])


def substring(expr, start, length=None):
    """The part of the text from position start (counted from 1), length characters long or to the end."""
    if length is None:
        return FunctionCallExpression("substring", [expr, start])
    return FunctionCallExpression("substring", [expr, start, length])


def levenshtein(expr1, expr2):
    """The Levenshtein (edit) distance between the two texts."""
    return FunctionCallExpression("levenshtein", [expr1, expr2])


def split(expr, delim):
    """The list of the pieces of the text split at the delimiter."""
    return FunctionCallExpression("split", [expr, delim])


def regex_match(expr, pattern):
    """Whether the text contains a match of the regular expression."""
    return FunctionCallExpression("regex_match", [expr, pattern])


def soundex(expr):
    """The Soundex code of the text."""
    return FunctionCallExpression("soundex", [expr])


def instr(string, substring):
    """The position (counted from 1) of the first occurrence of substring in string, 0 when there is none."""
    return FunctionCallExpression("instr", [string, substring])


def left(string, count):
    """The first count characters."""
    return FunctionCallExpression("left", [string, count])


def right(string, count):
    """The last count characters."""
    return FunctionCallExpression("right", [string, count])


def lpad(string, width, pad_string=" "):
    """The text filled up on the left to width characters with pad_string."""
    return FunctionCallExpression("lpad", [string, width, pad_string])


def rpad(string, width, pad_string=" "):
    """The text filled up on the right to width characters with pad_string."""
    return FunctionCallExpression("rpad", [string, width, pad_string])


def trim(string, characters=None):
    """White space removed at both ends; with characters, every leading and trailing character of that set
    (a set, not a substring) is removed instead."""
    if characters is None:
        return FunctionCallExpression("trim", [string])
    return FunctionCallExpression("trim", [string, characters])


def ltrim(string, characters=None):
    """As trim, at the left end only; characters is a set."""
    if characters is None:
        return FunctionCallExpression("ltrim", [string])
    return FunctionCallExpression("ltrim", [string, characters])


def rtrim(string, characters=None):
    """As trim, at the right end only; characters is a set."""
    if characters is None:
        return FunctionCallExpression("rtrim", [string])
    return FunctionCallExpression("rtrim", [string, characters])


def md5(string):
    """The MD5 digest of the text as 32 hexadecimal characters."""
    return FunctionCallExpression("md5", [string])


def sha256(string):
    """The SHA-256 digest of the text as 64 hexadecimal characters."""
    return FunctionCallExpression("sha256", [string])


def reverse(string):
    """The characters of the text in reverse order."""
    return FunctionCallExpression("reverse", [string])


def repeat(string, count):
    """The text repeated count times."""
    return FunctionCallExpression("repeat", [string, count])


def ascii(string):
    """The numeric ASCII code of the first character."""
    return FunctionCallExpression("ascii", [string])


def chr(code):
    """The character whose ASCII or Unicode code is code."""
    return FunctionCallExpression("chr", [code])


def ilike(expr, pattern):
    """Pattern match that ignores case. A DATE or DateTime operand is cast to VARCHAR first."""
    return FunctionCallExpression("ilike", [_cast_date_like_to_varchar(expr), pattern])


def glob(expr, pattern):
    """File-system-style glob pattern match. A DATE or DateTime operand is cast to VARCHAR first."""
    return FunctionCallExpression("glob", [_cast_date_like_to_varchar(expr), pattern])
