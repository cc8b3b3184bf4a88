"""Regular path queries: the pattern tree, its builders, and the query object.

A pattern is a small tree of `Label` (one relationship as an edge label),
`Seq`, `Alt` and `Repeat` nodes. It renders as the regex text the engine's
walk reads (labels between backticks) and as the list of relationship specs
the engine resolves to labelled edges. `RpqQuery` checks a query's start,
selector and restrictor; its `paths()` is the queryable result variable.

The expression nodes build patterns from here, so this module sits below
them: the node and declaration classes it tests or creates are the ones
their modules hand down (`later_classes.later`).
"""

from .node_utils import extract_variables
from .later_classes import later
from .nodes import register_kind
from ..sql.refusals import ArgumentTypeError, QueryShapeError

__all__ = [
    "Pattern", "Label", "Seq", "Alt", "Repeat",
    "label", "seq", "alt", "star", "plus", "opt", "repeat", "RepeatPattern", "bounded_repeat_pattern",
    "Selector", "Restrictor", "RpqQuery",
]


def _as_pattern(value):
    """`value` as a pattern node: a pattern itself, or a label of a relationship."""
    if isinstance(value, Pattern):
        return value
    Relationship = later.Relationship
    if isinstance(value, Relationship):
        return Label(value)
    if isinstance(getattr(value, "prop_obj", None), Relationship):
        return Label(value)
    raise ArgumentTypeError(_operand_refusal(value))


def _operand_refusal(value):
    """Why `value` is no pattern operand, and how to write what the caller likely meant."""
    text = "Cannot use " + type(value).__name__ + " as an RPQ pattern operand"
    prop = value if isinstance(value, later.Property) else getattr(value, "prop_obj", None)
    if not isinstance(prop, later.Property):
        return (
            text + "; a pattern is built from relationships, rpq.label(...) of a property that leads to a "
            "concept, and the rpq builders (seq, alt, star, plus, opt, repeat)"
        )
    name = str(prop.source_concept_name) + "." + str(prop.name)
    if prop.is_concept_to_concept:
        return (
            text + ": the property " + name + " leads to a concept; name it as an edge label with rpq.label("
            + name + "), e.g. rpq.plus(rpq.label(" + name + ")) for one or more hops along it"
        )
    return (
        text + ": the property " + name + " holds values, not links to a concept; a pattern walks "
        "relationships, and properties that lead to a concept through rpq.label(...)"
    )


def check_repeat_bounds(min_hops, max_hops):
    """Refuse hop bounds no walk can satisfy: a negative bound, or a minimum above the maximum."""
    for name, bound in (("min_hops", min_hops), ("max_hops", max_hops)):
        if bound is None and name == "max_hops":
            continue
        if isinstance(bound, bool) or not isinstance(bound, int):
            raise ArgumentTypeError(
                "repeat " + name + " must be an integer, got " + type(bound).__name__ + ": " + repr(bound)
            )
        if bound < 0:
            raise QueryShapeError("repeat " + name + " must not be negative, got " + repr(bound))
    if max_hops is not None and min_hops > max_hops:
        raise QueryShapeError(
            "repeat min_hops " + repr(min_hops) + " is greater than max_hops " + repr(max_hops)
            + ": no walk has that many hops"
        )


class Pattern:
    """Base class for the RPQ pattern AST (Label/Seq/Alt/Repeat)."""

    def __rshift__(self, other):
        return Seq(self, _as_pattern(other))

    def __rrshift__(self, other):
        return Seq(_as_pattern(other), self)

    def __or__(self, other):
        return Alt(self, _as_pattern(other))

    def __ror__(self, other):
        return Alt(_as_pattern(other), self)

    def to_regex_string(self):
        raise NotImplementedError

    def collect_relationship_specs(self):
        """The (label, source concept name, relationship name) triples, first occurrence first."""
        specs = []
        self._collect_relationship_specs(specs, set())
        return specs

    def _collect_relationship_specs(self, specs, seen):
        raise NotImplementedError


class Label(Pattern):
    """One edge label: a relationship used as an atom of the pattern."""

    def __init__(self, relationship, label=None):
        self.relationship = relationship
        rel_obj = relationship.prop_obj if hasattr(relationship, "prop_obj") else relationship
        if not hasattr(rel_obj, "source_concept_name"):
            # The walk resolves a label's edges by its relationship's concept and name: a text or
            # another value names none.
            raise ArgumentTypeError(
                "rpq.label(" + repr(relationship) + "): the label's edges come from a relationship of the"
                " model, given as the object itself, not " + ("its name as text" if isinstance(
                    relationship, str) else "a value of type " + type(relationship).__name__) + " -- write e.g."
                " rpq.label(Person.knows), or rpq.label(Person.knows, " + repr(label if label is not None else "na")
                + ") to give the label a name of its own."
            )
        self._rel_obj = rel_obj
        if label is None:
            label = rel_obj.name if hasattr(rel_obj, "name") else str(rel_obj)
        if "`" in str(label):
            raise QueryShapeError(
                "RPQ label " + repr(label) + " cannot contain a backtick (vesk_rpq_walk's regex "
                "grammar has no escape sequence for one)"
            )
        self.label = label

    def to_regex_string(self):
        return "`" + str(self.label) + "`"

    def _collect_relationship_specs(self, specs, seen):
        key = (self.label, self._rel_obj.source_concept_name, self._rel_obj.name)
        if key not in seen:
            seen.add(key)
            specs.append(key)

    def __repr__(self):
        return "rpq.label(" + repr(self.label) + ")"


def _flat_children(kind, children):
    patterns = []
    for child in children:
        node = _as_pattern(child)
        if isinstance(node, kind):
            patterns.extend(node.patterns)
        else:
            patterns.append(node)
    return patterns


class Seq(Pattern):
    """Concatenation: matches each child pattern in order."""

    def __init__(self, *patterns):
        self.patterns = _flat_children(Seq, patterns)

    def to_regex_string(self):
        return " . ".join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs, seen):
        for pattern in self.patterns:
            pattern._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.seq(" + ", ".join(repr(p) for p in self.patterns) + ")"


class Alt(Pattern):
    """Alternation: matches any one of the child patterns."""

    def __init__(self, *patterns):
        self.patterns = _flat_children(Alt, patterns)

    def to_regex_string(self):
        return "|".join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs, seen):
        for pattern in self.patterns:
            pattern._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.alt(" + ", ".join(repr(p) for p in self.patterns) + ")"


class Repeat(Pattern):
    """Repetition of one child pattern between `min_hops` and `max_hops` (None: unbounded) times."""

    def __init__(self, pattern, min_hops=0, max_hops=None):
        check_repeat_bounds(min_hops, max_hops)
        self.pattern = _as_pattern(pattern)
        self.min_hops = min_hops
        self.max_hops = max_hops

    def to_regex_string(self):
        inner = "(" + self.pattern.to_regex_string() + ")"
        low, high = self.min_hops, self.max_hops
        if low == 0 and high == 1:
            return inner + "?"
        if low == 0 and high is None:
            return inner + "*"
        if low == 1 and high is None:
            return inner + "+"
        if high is None:
            return inner + "{" + str(low) + ",}"
        return inner + "{" + str(low) + "," + str(high) + "}"

    def _collect_relationship_specs(self, specs, seen):
        self.pattern._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return (
            "rpq.repeat(" + repr(self.pattern) + ", " + str(self.min_hops) + ", " + str(self.max_hops) + ")"
        )


def label(relationship, name=None):
    return Label(relationship, name)


def seq(*patterns):
    return Seq(*patterns)


def alt(*patterns):
    return Alt(*patterns)


def star(pattern):
    return Repeat(pattern, 0, None)


def plus(pattern):
    return Repeat(pattern, 1, None)


def opt(pattern):
    return Repeat(pattern, 0, 1)


def repeat(pattern, min_hops, max_hops=None):
    """`pattern` repeated `min_hops` to `max_hops` times; an omitted maximum means no upper bound."""
    return Repeat(pattern, min_hops, max_hops)


class RepeatPattern(Repeat):
    """A relationship repeated between two hop bounds: the pattern of a path walk."""

    def __init__(self, relation, min_hops, max_hops):
        Repeat.__init__(self, Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self):
        return (
            format(self.relation, "") + ".repeat(" + format(self.min_hops, "") + ", "
            + format(self.max_hops, "") + ")"
        )


def bounded_repeat_pattern(step, min_hops, max_hops=None):
    """The rpq pattern of `step` repeated `min_hops` to `max_hops` times.

    An omitted `max_hops` means exactly `min_hops` hops; zero hops exactly is refused.
    """
    if max_hops is None:
        max_hops = min_hops
    if min_hops == 0 and max_hops == 0:
        raise QueryShapeError(
            ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
            "'0 or more' or .repeat(0, N) for a bounded range"
        )
    return RepeatPattern(step, min_hops, max_hops)


# ---------------------------------------------------------------------------
# Queries


class Selector:
    """Which of the matching paths a query returns, per (start, end) pair."""

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    @staticmethod
    def SHORTEST(k):
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k):
        return ("SHORTEST_K_GROUPS", k)


class Restrictor:
    """Which repetitions a path may hold."""

    WALK = "WALK"
    TRAIL = "TRAIL"
    SIMPLE = "SIMPLE"
    ACYCLIC = "ACYCLIC"


_VALID_SELECTOR_NAMES = frozenset(
    {"ANY", "ANY_K", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS"}
)
_VALID_RESTRICTORS = frozenset(
    value for name, value in vars(Restrictor).items() if not name.startswith("_")
)
_SCALAR_START_TYPES = (str, int, float, bool)


def _normalize_selector(selector):
    """The (name, k) pair of a selector given as a name or as a (name, k) tuple."""
    if isinstance(selector, tuple):
        if len(selector) != 2:
            raise QueryShapeError(
                "rpq selector tuple must have exactly 2 elements (name, k), got " + repr(selector)
            )
        name, k = selector
    else:
        name, k = selector, 0
    if name not in _VALID_SELECTOR_NAMES:
        raise QueryShapeError(
            "selector must be one of " + repr(sorted(_VALID_SELECTOR_NAMES)) + ", got " + repr(name)
        )
    return name, k


@register_kind
class RpqQuery:
    """A checked regular path query; `paths()` gives its result variable."""

    def __init__(
        self, model, start, pattern, end=None, selector=Selector.ANY_SHORTEST,
        restrictor=Restrictor.WALK, start_where=None,
    ):
        Concept, ConceptReference = later.Concept, later.ConceptReference
        if restrictor not in _VALID_RESTRICTORS:
            raise QueryShapeError(
                "restrictor must be one of " + repr(sorted(_VALID_RESTRICTORS)) + ", got " + repr(restrictor)
            )
        if start_where is not None and not isinstance(start, Concept):
            raise QueryShapeError("start_where is only valid when start is a Concept")
        if isinstance(start, Concept):
            self.start_values = []
            self.start_concept_name = start._concept_name
            self.start_concept_obj = start
            self.start_where = None
            self.start_pk_prop = None
            if start_where is not None:
                self.start_pk_prop = _start_key(start, start_where)
                self.start_where = start_where
        else:
            values = start if isinstance(start, (list, tuple)) else [start]
            for value in values:
                if isinstance(value, (Concept, ConceptReference)):
                    raise ArgumentTypeError(
                        "a Concept must be the sole value of rpq's start argument (start from every row "
                        "of that concept's own table), not one element of a list/tuple mixed with other "
                        "values"
                    )
                if not isinstance(value, _SCALAR_START_TYPES):
                    raise ArgumentTypeError(
                        "rpq start value " + repr(value) + " must be a literal scalar (str/int/float/bool) "
                        "or a bare Concept, got " + type(value).__name__
                    )
            self.start_values = list(values)
            self.start_concept_name = None
            self.start_concept_obj = None
            self.start_where = None
            self.start_pk_prop = None
        self.model = model
        self.pattern = _as_pattern(pattern)
        self.end = end
        self.selector_name, self.k = _normalize_selector(selector)
        self.restrictor = restrictor

    def paths(self):
        """A new result variable over this query: one row per path found."""
        return later.RpqPathResult(self)

    all_paths = paths


def _start_key(concept, start_where):
    """The one identity property of a start concept narrowed by `start_where`."""
    found = set()
    extract_variables(start_where, found)
    if any(var is not concept for var in found):
        raise QueryShapeError(
            "start_where must only reference start's own properties, not another concept or a "
            "relationship traversal"
        )
    keys = list(concept.get_identity_scheme()) or ["id"]
    if len(keys) != 1:
        raise QueryShapeError(
            "rpq start_where requires concept " + repr(concept._concept_name)
            + " to have exactly one identity property, got " + repr(keys)
        )
    return keys[0]
