from ..dsl.relationship import FunctionCallExpression


def match(expr, pattern):
    """Whether the start of expr matches pattern (as re.match)."""
    return FunctionCallExpression("regex_match_anchored", [expr, pattern])


def search(expr, pattern):
    """Whether expr contains a match of pattern anywhere (as re.search)."""
    return FunctionCallExpression("regex_search", [expr, pattern])


def fullmatch(expr, pattern):
    """Whether all of expr matches pattern (as re.fullmatch)."""
    return FunctionCallExpression("regex_fullmatch", [expr, pattern])


def findall(expr, pattern):
    """The list of all non-overlapping matches of pattern in expr."""
    return FunctionCallExpression("regex_findall", [expr, pattern])


def sub(expr, pattern, replacement):
    """expr with every match of pattern replaced by replacement."""
    return FunctionCallExpression("regex_sub", [expr, pattern, replacement])


def regexp_extract(expr, pattern, group=0):
    """The given capturing group of the match of pattern in expr."""
    return FunctionCallExpression("regexp_extract", [expr, pattern, group])


def regexp_escape(expr):
    """expr with the regular-expression special characters escaped."""
    return FunctionCallExpression("regexp_escape", [expr])


def regexp_split_to_array(expr, pattern):
    """The list of the parts of expr split at the matches of pattern."""
    return FunctionCallExpression("regexp_split_to_array", [expr, pattern])
