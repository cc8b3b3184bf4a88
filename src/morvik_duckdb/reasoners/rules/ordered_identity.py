"""A cheap proof that a keyless table's identity is unique: its rows come in strictly increasing
identity order.

Grouping a table by its identity builds a hash table of as many groups as rows (about 0.55 s for
TPC-H's 6 million line items at sf 1 on 2 threads). Tables are often stored in the order of their
identity (loaded from sorted files, or appended with growing numbers), and then one pass that
compares every row's identity with the one before it shows that no two rows share it. The
engine's aggregate `vesk_ordered_identity(rowid, keys..)` makes that pass in parallel: each thread
cuts the rows it reads into runs whose row ids and identities both strictly increase, and at the
end the runs, sorted by row id, must not overlap and must go on increasing from one to the next
(about 0.22 s for the 30 million line items of sf 5 on 2 threads and 0.12-0.16 s on 4, against
0.26-0.44 s for one streaming `lag(..) OVER ()` pass on any number). It cannot stop at a first
row out of order, as the `lag` pass did, so it runs only over tables whose first rows are in
order (`first_rows_out_of_order_sql`, a guide that proves nothing). Strictly increasing identities
in one order of the rows are pairwise distinct. A NULL that decides a comparison, a column type
the aggregate does not compare, or a row out of order proves nothing, and the table's identity
is grouped as before, so a duplicate is found every time it exists. The aggregate compares text
by its bytes and says so: where a collation may decide how text groups (a table declared with
one, or a default collation set, read in a second statement only then), nothing is proven
either.

A composite identity whose first column comes in non-decreasing order, in runs of at most
`RUN_ROWS` rows per value, is proven unique by a second parallel pass, the engine's aggregate
`vesk_identity_runs(rowid, keys..)`: a part's few suppliers listed under it in any order, as
TPC-H's `partsupp` is stored (about 13 ms against 30 ms for one streaming `lag` pass and 50-80 ms
for its grouping at sf 1 on 2 threads). Two equal identities then share the first column, so
every row between them does too (the order does not fall), so they are fewer than `RUN_ROWS` rows
apart (the first column grows over every `RUN_ROWS` rows), and the pass compares every row with
each of the `RUN_ROWS - 1` rows before it, NULLs equal as the grouping takes them. A NULL first
column, a fall, a longer run or an equal pair proves nothing. Like the ordered pass it reads every
row, so it runs only where the first rows keep the runs (`run_breaks_sql` over them, a guide);
an identity of more than `ORDERED_COLUMNS` columns, or of a column type the aggregate does not
compare, has the streaming `lag` pass over the whole table instead (`run_breaks_sql`), which stops
at its first break.
"""

from ...sql.quoting import quote_identifier

# The fewest rows (DuckDB's estimate) of a table worth the ordered pass: grouping a smaller one
# costs about what the pass costs, and its one statement is spared.
ORDERED_ROWS = 50_000

# The longest run of rows sharing the first identity column that the second pass proves: each row
# is compared with the `RUN_ROWS - 1` before it, so its cost grows with it (about 20 ms at 4 and
# 40 ms at 8 for 800,000 rows of two integer columns, where a failing pass stops at its first long
# run).
RUN_ROWS = 4

# The most identity columns the engine's `vesk_ordered_identity` and `vesk_identity_runs` take; a
# longer identity has only the streaming runs pass.
ORDERED_COLUMNS = 8

# The rows of a table read first to tell whether its parallel pass may prove anything (one chunk).
FIRST_ROWS = 2048


# The answers of `vesk_ordered_identity` and `vesk_identity_runs`: not proven, proven, and proven
# where text was compared by its bytes (which holds only where no collation decides how the text
# groups); and of `vesk_identity_runs` only, a column of a type it does not compare.
NOT_PROVEN, PROVEN, PROVEN_BY_TEXT_BYTES, NOT_COMPARED = 0, 1, 2, 3

# The tables declared with a collation (lower-case names), and a NULL row where a default collation
# is set: where either may decide how an identity's text groups, its bytes prove nothing.
_COLLATED_SQL = (
    "SELECT lower(table_name) FROM duckdb_tables() WHERE contains(lower(sql), 'collate') "
    "UNION ALL SELECT NULL WHERE current_setting('default_collation') <> ''"
)


def ordered_proof_sql(table, keys, runs=False, ordered=True):
    """The one row of `table`'s proofs of its identity `keys` (see the module's text), from one
    scan of the table: the answer of `vesk_ordered_identity` (NULL without `ordered`) and, with
    `runs` (a composite identity), that of `vesk_identity_runs` beside it (else NULL)."""
    columns = ", ".join(quote_identifier(k) for k in keys)
    ordered_proof = "vesk_ordered_identity(rowid, " + columns + ")" if ordered else "NULL::TINYINT"
    runs_proof = "vesk_identity_runs(rowid, " + columns + ")" if runs else "NULL::TINYINT"
    return "SELECT " + ordered_proof + " AS proof, " + runs_proof + " AS runs_proof FROM " + quote_identifier(table)


def _increasing(count):
    """The test that the row's columns c0.. come strictly after the previous row's p0.., in
    lexicographic order; unknown where a NULL decides."""
    test = "c" + str(count - 1) + " > p" + str(count - 1)
    for i in range(count - 2, -1, -1):
        c, p = "c" + str(i), "p" + str(i)
        test = c + " > " + p + " OR (" + c + " = " + p + " AND (" + test + "))"
    return test


def first_rows_out_of_order_sql(table, keys):
    """One row when the first `FIRST_ROWS` rows of `table` (as a scan gives them) are not in
    strictly increasing identity `keys` order, at most one: the whole table then is not either
    (where the scan gives them in row order), and its parallel pass, which reads every row,
    would prove nothing. Only a guide to which pass to run: it proves nothing itself."""
    columns = [quote_identifier(k) for k in keys]
    previous = ["lag(" + c + ") OVER ()" for c in columns]
    names = ["c" + str(i) for i in range(len(keys))] + ["p" + str(i) for i in range(len(keys))]
    return (
        "SELECT 1 FROM (SELECT lag(true) OVER (), " + ", ".join(columns + previous) + " FROM (SELECT "
        + ", ".join(columns) + " FROM " + quote_identifier(table) + " LIMIT " + str(FIRST_ROWS)
        + ")) vesk_order(has_previous, " + ", ".join(names) + ") WHERE has_previous AND ("
        + _increasing(len(keys)) + ") IS NOT TRUE LIMIT 1"
    )


def run_breaks_sql(table, keys, first_rows=None):
    """The rows of `table` that break the runs of its composite identity `keys` (see the module's
    text), at most one: a NULL first column, a first column below the one before it or not above
    the one `RUN_ROWS` rows before, or an identity equal to one of the `RUN_ROWS - 1` before it.
    A comparison with a row before the first is unknown, and only a false one breaks. With
    `first_rows`, only over the table's first rows as a scan gives them (a guide to whether the
    parallel pass may prove anything: it proves nothing itself)."""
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
    source = quote_identifier(table)
    if first_rows is not None:
        source = "(SELECT " + ", ".join(columns) + " FROM " + source + " LIMIT " + str(first_rows) + ") vesk_first"
    return (
        "SELECT 1 FROM (SELECT " + ", ".join(selected) + " FROM " + source
        + ") vesk_runs WHERE " + " OR ".join(breaks) + " LIMIT 1"
    )


def ordered_identities(read, candidates):
    """The indexes of `candidates` ((table, identity columns) pairs) whose rows are in strictly
    increasing identity order, or (a composite identity) in short runs of their first column, so
    their identity is unique. A first statement reads the first rows of each table, in order
    (`first_rows_out_of_order_sql`) and, for a composite identity, in runs (`run_breaks_sql` over
    them), and runs the streaming runs pass over the whole table for an identity too long for the
    engine's aggregates; a second runs the parallel passes over the tables whose first rows may
    prove something (`ordered_proof_sql`, one scan per table); a third the streaming runs pass
    where the runs aggregate does not compare a column's type; a last one only where a pass
    compared text (`_collated`). `read` runs a statement and returns its rows. Where a statement
    fails (a table gone) nothing is proven: the identities are grouped, which reports the error."""
    if not candidates:
        return set()
    branches = []
    for i, (table, keys) in enumerate(candidates):
        if len(keys) <= ORDERED_COLUMNS:
            branches.append("(SELECT " + str(2 * i) + " AS k FROM (" + first_rows_out_of_order_sql(table, keys) + "))")
        if len(keys) > 1:
            runs = run_breaks_sql(table, keys, FIRST_ROWS if len(keys) <= ORDERED_COLUMNS else None)
            branches.append("(SELECT " + str(2 * i + 1) + " AS k FROM (" + runs + "))")
    try:
        refuted = {row[0] for row in read(" UNION ALL ".join(branches))}
        proven = {
            i for i, (_table, keys) in enumerate(candidates)
            if len(keys) > ORDERED_COLUMNS and 2 * i + 1 not in refuted
        }
        passes = []
        for i, (table, keys) in enumerate(candidates):
            if len(keys) > ORDERED_COLUMNS:
                continue
            ordered = 2 * i not in refuted
            runs = len(keys) > 1 and 2 * i + 1 not in refuted
            if ordered or runs:
                sql = ordered_proof_sql(table, keys, runs, ordered)
                passes.append("(SELECT " + str(i) + " AS i, proof, runs_proof FROM (" + sql + "))")
        if not passes:
            return proven
        answers = [(i, proof) for i, *proofs in read(" UNION ALL ".join(passes)) for proof in proofs]
        not_compared = [i for i, proof in answers if proof == NOT_COMPARED]
        if not_compared:
            streaming = [
                "(SELECT " + str(i) + " AS k FROM (" + run_breaks_sql(*candidates[i]) + "))" for i in not_compared
            ]
            refuted = {row[0] for row in read(" UNION ALL ".join(streaming))}
            proven |= {i for i in not_compared if i not in refuted}
        by_bytes = {i for i, proof in answers if proof == PROVEN_BY_TEXT_BYTES}
        unsure = _collated(read, candidates, by_bytes) if by_bytes else set()
        return proven | {i for i, proof in answers if proof in (PROVEN, PROVEN_BY_TEXT_BYTES) and i not in unsure}
    except Exception:
        return set()


def _collated(read, candidates, by_bytes):
    """Of the candidates `by_bytes` (indexes whose proof compared text by its bytes), those of
    tables where a collation may decide how text groups (see `_COLLATED_SQL`)."""
    names = {row[0] for row in read(_COLLATED_SQL)}
    if None in names:
        return set(by_bytes)
    return {i for i in by_bytes if candidates[i][0].lower() in names}
