"""The regular path query vocabulary: patterns, builders, selectors, restrictors and queries."""

from .dsl.rpq import (
    Alt, Label, Pattern, Repeat, Restrictor, RpqQuery, Selector, Seq, alt, label, opt, plus, repeat, seq,
    star,
)

__all__ = [
    "Pattern", "Label", "Seq", "Alt", "Repeat",
    "label", "seq", "alt", "star", "plus", "opt", "repeat",
    "Selector", "Restrictor", "RpqQuery",
]
