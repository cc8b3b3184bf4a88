"""The regular path query vocabulary: patterns, builders, selectors, restrictors and queries."""

from .dsl.rpq import (  # noqa: F401
    Alt, Label, Pattern, Repeat, Restrictor, RpqQuery, Selector, Seq, alt, label, opt, plus, repeat, seq,
    star,
)
from .dsl.rpq import __all__  # noqa: F401
