"""A cheap proof that a keyless table's identity is unique: its rows come in strictly increasing
identity order.

Grouping a table by its identity builds a hash table of as many groups as rows (about 0.55 s for
TPC-H's 6 million line items at sf 1 on 2 threads). Tables are often stored in the order of their
identity (loaded from sorted files, or appended with growing numbers), and then one streaming pass
that compares every row's identity with the one before it (`lag(..) OVER ()`, which keeps no
state beyond the previous row) shows that no two rows share it, in about a twentieth of the
time (30 ms there). Strictly increasing identities in one order of the rows are pairwise
distinct: each row is compared with the row the window puts just before it, in the one order in
which the window reads them all, and the comparisons chain. A NULL in a compared column, where
the columns before it are equal, leaves the comparison unknown, which counts as a row out of
order. A row out of order proves nothing: the probe stops at the first one (`LIMIT 1`) and the
table's identity is grouped as before, so a duplicate is found every time it exists.
"""

from ...sql.quoting import quote_identifier

# The fewest rows (DuckDB's estimate) of a table worth the ordered pass: grouping a smaller one
# costs about what the pass costs, and its one statement is spared.
ORDERED_ROWS = 50_000


def _increasing(count):
    """The test that the row's columns c0.. come strictly after the previous row's p0.., in
    lexicographic order; unknown where a NULL decides."""
    test = "c" + str(count - 1) + " > p" + str(count - 1)
    for i in range(count - 2, -1, -1):
        c, p = "c" + str(i), "p" + str(i)
        test = c + " > " + p + " OR (" + c + " = " + p + " AND (" + test + "))"
    return test


def out_of_order_sql(table, keys):
    """The rows of `table` whose identity `keys` does not come strictly after the one before it
    (the first row excepted), at most one."""
    columns = [quote_identifier(k) for k in keys]
    previous = ["lag(" + c + ") OVER ()" for c in columns]
    names = ["c" + str(i) for i in range(len(keys))] + ["p" + str(i) for i in range(len(keys))]
    return (
        "SELECT 1 FROM (SELECT lag(true) OVER (), " + ", ".join(columns + previous)
        + " FROM " + quote_identifier(table) + ") vesk_order(has_previous, " + ", ".join(names)
        + ") WHERE has_previous AND (" + _increasing(len(keys)) + ") IS NOT TRUE LIMIT 1"
    )


def ordered_identities(read, candidates):
    """The indexes of `candidates` ((table, identity columns) pairs) whose rows are in strictly
    increasing identity order, so their identity is unique; one statement. `read` runs a
    statement and returns its rows. Where the statement fails (a column type without an order,
    a table gone) nothing is proven: the identities are grouped, which reports the error."""
    if not candidates:
        return set()
    branches = [
        "(SELECT " + str(i) + " AS k FROM (" + out_of_order_sql(table, keys) + "))"
        for i, (table, keys) in enumerate(candidates)
    ]
    try:
        unordered = {row[0] for row in read(" UNION ALL ".join(branches))}
    except Exception:
        return set()
    return set(range(len(candidates))) - unordered
