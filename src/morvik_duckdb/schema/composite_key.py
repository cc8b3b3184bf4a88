"""The one SQL expression for a composite identity.

Every writer of composite keys must produce exactly this text, or the
identities it computes will not match the stored ones.
"""

from __future__ import annotations

from typing import Iterable

__all__ = ["COMPOSITE_KEY_SEPARATOR", "escaped_key_part_sql", "composite_key_sql"]

COMPOSITE_KEY_SEPARATOR = "_"


def escaped_key_part_sql(part_sql: str) -> str:
    """One part cast to VARCHAR, backslashes doubled, then underscores escaped."""
    return "replace(replace(CAST(" + str(part_sql) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def composite_key_sql(part_sqls: Iterable[str]) -> str:
    """The single-scalar identity expression over the parts, in identity order."""
    joined = ", ".join(escaped_key_part_sql(p) for p in part_sqls)
    return "CONCAT_WS('" + COMPOSITE_KEY_SEPARATOR + "', " + joined + ")"
