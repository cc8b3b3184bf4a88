"""A cheap proof that a keyless table's identity is unique: its rows come in strictly increasing
identity order.

Grouping a table by its identity builds a hash table of as many groups as rows (about 0.55 s for
TPC-H's 6 million line items at sf 1 on 2 threads). Tables are often stored in the order of their
identity (loaded from sorted files, or appended with growing numbers), and then one pass that
compares every row's identity with the one before it shows that no two rows share it. The
engine's aggregate `vesk_ordered_identity(rowid, keys..)` makes that pass in parallel: each thread
cuts the rows it reads into runs whose row ids and identities both strictly increase, and at the
end the runs, sorted by row id, must not overlap and must go on increasing from one to the next
(about 0.3 s for the 30 million line items of sf 5 on 2 threads, against 3.5 s for one streaming
`lag(..) OVER ()` pass). Strictly increasing identities in one order of the rows are pairwise
distinct. A NULL that decides a comparison, a column type the aggregate does not compare, or a
row out of order proves nothing, and the table's identity is grouped as before, so a duplicate
is found every time it exists. The aggregate compares text by its bytes: where a collation may
decide how text groups (a table declared with one, or a default collation set), nothing is
proven either.

A composite identity whose first column comes in non-decreasing order, in runs of at most
`RUN_ROWS` rows per value, is proven unique by a second pass (`run_breaks_sql`, one streaming
`lag` pass that stops at its first break): a part's few suppliers listed under it in any order, as
TPC-H's `partsupp` is stored (about 20 ms against 50-80 ms for its grouping at sf 1 on 2
threads). Two equal identities then share the first column, so every row between them does too
(the order does not fall), so they are fewer than `RUN_ROWS` rows apart (the first column grows
over every `RUN_ROWS` rows), and the pass compares every row with each of the `RUN_ROWS - 1` rows
before it, NULLs equal as the grouping takes them. A NULL first column, a fall, a longer run or
an equal pair proves nothing: the pass stops there.
"""

from ...sql.quoting import quote_identifier, sql_string_literal

# The fewest rows (DuckDB's estimate) of a table worth the ordered pass: grouping a smaller one
# costs about what the pass costs, and its one statement is spared.
ORDERED_ROWS = 50_000

# The longest run of rows sharing the first identity column that the second pass proves: each row
# is compared with the `RUN_ROWS - 1` before it, so its cost grows with it (about 20 ms at 4 and
# 40 ms at 8 for 800,000 rows of two integer columns, where a failing pass stops at its first long
# run).
RUN_ROWS = 4

# The most identity columns the engine's `vesk_ordered_identity` takes; a longer identity has only
# the second pass.
ORDERED_COLUMNS = 8


def out_of_order_sql(table, keys):
    """One row when the rows of `table` are not proven to come in strictly increasing identity
    `keys` order (see the module's text), none when they are."""
    columns = ", ".join(quote_identifier(k) for k in keys)
    return (
        "SELECT 1 FROM (SELECT vesk_ordered_identity(rowid, " + columns + ") AS proven FROM "
        + quote_identifier(table) + ") vesk_order WHERE proven IS NOT TRUE OR EXISTS (SELECT 1 FROM duckdb_tables() "
        "WHERE lower(table_name) = lower(" + sql_string_literal(table) + ") AND contains(lower(sql), 'collate')) "
        "OR current_setting('default_collation') <> ''"
    )


def run_breaks_sql(table, keys):
    """The rows of `table` that break the runs of its composite identity `keys` (see the module's
    text), at most one: a NULL first column, a first column below the one before it or not above
    the one `RUN_ROWS` rows before, or an identity equal to one of the `RUN_ROWS - 1` before it.
    A comparison with a row before the first is unknown, and only a false one breaks."""
    columns = [quote_identifier(k) for k in keys]
    first = columns[0]
    names = ["c" + str(i) for i in range(len(keys))]
    selected = [c + " AS " + n for c, n in zip(columns, names)]
    selected.append("lag(" + first + ") OVER () AS first_1")
    selected.append("lag(" + first + ", " + str(RUN_ROWS) + ") OVER () AS first_" + str(RUN_ROWS))
    breaks = ["c0 IS NULL", "(c0 >= first_1) IS FALSE", "(c0 > first_" + str(RUN_ROWS) + ") IS FALSE"]
    for back in range(1, RUN_ROWS):
        previous = [n + "_" + str(back) for n in names]
        selected += ["lag(" + c + ", " + str(back) + ") OVER () AS " + p for c, p in zip(columns, previous)]
        breaks.append("(" + " AND ".join(n + " IS NOT DISTINCT FROM " + p for n, p in zip(names, previous)) + ")")
    return (
        "SELECT 1 FROM (SELECT " + ", ".join(selected) + " FROM " + quote_identifier(table)
        + ") vesk_runs WHERE " + " OR ".join(breaks) + " LIMIT 1"
    )


def ordered_identities(read, candidates):
    """The indexes of `candidates` ((table, identity columns) pairs) whose rows are in strictly
    increasing identity order, or (a composite identity) in short runs of their first column, so
    their identity is unique; one statement, of one parallel pass per table (of identities of at
    most `ORDERED_COLUMNS` columns) and, for a composite identity, a second that stops at its
    first row out of place. `read` runs a statement and returns its rows. Where the statement
    fails (a column type without an order, a table gone) nothing is proven: the identities are
    grouped, which reports the error."""
    if not candidates:
        return set()
    branches = []
    for i, (table, keys) in enumerate(candidates):
        if len(keys) <= ORDERED_COLUMNS:
            branches.append("(SELECT " + str(2 * i) + " AS k FROM (" + out_of_order_sql(table, keys) + "))")
        if len(keys) > 1:
            branches.append("(SELECT " + str(2 * i + 1) + " AS k FROM (" + run_breaks_sql(table, keys) + "))")
    try:
        refuted = {row[0] for row in read(" UNION ALL ".join(branches))}
    except Exception:
        return set()
    return {
        i for i, (_table, keys) in enumerate(candidates)
        if (len(keys) <= ORDERED_COLUMNS and 2 * i not in refuted) or (len(keys) > 1 and 2 * i + 1 not in refuted)
    }
