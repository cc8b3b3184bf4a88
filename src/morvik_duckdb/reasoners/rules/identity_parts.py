"""The duplicate-identity probe of a large table, in parts that each group a range of its first key.

Grouping a table of tens of millions of rows by its identity builds one hash table of as many
groups: about 2.9 GiB for TPC-H's 60 million line items at sf 10, close to a 4 GB
`memory_limit`. Two rows with the same identity have the same first key column (or both a NULL
there), so grouping each range of that column apart, and the rows where it is NULL apart, finds
every duplicate the whole grouping finds. Each part is a statement of its own, run in turn, so
only one part's groups are held at a time; on a table stored in the order of that column
DuckDB's zone maps skip the row groups outside a range, and the parts together read the table
about once (at sf 10: 10.3 s and 0.69 GiB in 8 parts, 10.5 s and 2.9 GiB whole, 2 threads).

Only base tables whose estimated size in DuckDB's catalog exceeds `PART_ROWS`, with an integer
first key column, are cut: their row count and the column's bounds come from DuckDB's statistics
without a scan. A view or a smaller table keeps the whole grouping.
"""

from ...sql.quoting import quote_identifier

# The most rows a part aims to group at once.
PART_ROWS = 8_000_000

_LARGE_TABLES_SQL = (
    "SELECT lower(table_name), estimated_size FROM duckdb_tables() "
    "WHERE database_name = current_database() AND schema_name = current_schema() "
    "AND NOT temporary AND estimated_size > "
)


class ProbeParts(list):
    """The statements of a probe cut in parts: it found a row when any of them does."""


def large_tables(read, rows=None):
    """{lower-case table name: estimated rows} of the base tables of more than `rows` rows (by
    default those worth cutting, `PART_ROWS`); `read` runs a statement and returns its rows."""
    least = PART_ROWS if rows is None else rows
    return {name: size for name, size in read(_LARGE_TABLES_SQL + str(int(least)))}


def _bounds(read, table, column):
    """(min, max) of an integer column, or None for any other type or an empty table."""
    lo, hi = read("SELECT min(" + column + "), max(" + column + ") FROM " + table)[0]
    if type(lo) is not int or type(hi) is not int:
        return None
    return lo, hi


def identity_parts(read, table, keys, rows):
    """The duplicate-identity probe of `table` (about `rows` rows) by `keys`, as `ProbeParts`, or
    None when it is not cut (its first key column is not an integer one)."""
    quoted_table = quote_identifier(table)
    first = quote_identifier(keys[0])
    bounds = _bounds(read, quoted_table, first)
    if bounds is None:
        return None
    lo, hi = bounds
    count = max(2, -(-rows // PART_ROWS))
    step = (hi - lo) // count + 1
    key_list = ", ".join(quote_identifier(k) for k in keys)
    tail = " GROUP BY " + key_list + " HAVING COUNT(*) > 1"
    head = "SELECT " + key_list + " FROM " + quoted_table + " WHERE "
    parts = ProbeParts(
        head + first + " >= " + str(lo + i * step) + " AND " + first + " < " + str(lo + (i + 1) * step) + tail
        for i in range(count)
    )
    parts.append(head + first + " IS NULL" + tail)
    return parts
