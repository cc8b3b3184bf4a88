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
row out of order, as the `lag` pass did, so over a table of `GUIDED_ROWS` rows or more it runs
only where the rows of the first row ids are in order (the same aggregate over them, a guide that
proves nothing). Strictly increasing identities in one order of the rows are pairwise distinct.
A NULL that decides a comparison, a column type the aggregate does not compare, or a row out of
order proves nothing, and the table's identity is grouped as before, so a duplicate is found
every time it exists. The aggregate compares text by its bytes and says so: where a collation may
decide how text groups (a table declared with one, or a default collation set, read in a second
statement only then), nothing is proven either.

A composite identity whose first column comes in non-decreasing order, in runs of at most
`RUN_ROWS` rows per value, is proven unique by a second parallel pass, the engine's aggregate
`vesk_identity_runs(rowid, keys..)`: a part's few suppliers listed under it in any order, as
TPC-H's `partsupp` is stored (about 13 ms against 30 ms for one streaming `lag` pass and 50-80 ms
for its grouping at sf 1 on 2 threads). Two equal identities then share the first column, so
every row between them does too (the order does not fall), so they are fewer than `RUN_ROWS` rows
apart (the first column grows over every `RUN_ROWS` rows), and the pass compares every row with
each of the `RUN_ROWS - 1` rows before it, NULLs equal as the grouping takes them. A NULL first
column, a fall, a longer run or an equal pair proves nothing. Like the ordered pass it reads every
row, so it runs only where the first rows keep the runs (the same aggregate over them, a guide);
an identity of more than `ORDERED_COLUMNS` columns, or of a column type the aggregate does not
compare, has the streaming `lag` pass over the whole table instead (`run_breaks_sql`), which stops
at its first break.
"""

from ...sql.quoting import quote_identifier

# The fewest rows (DuckDB's estimate) of a table worth the ordered pass: grouping a smaller one
# costs about what the pass costs, and its one statement is spared. A smaller table rides in the
# pass's first statement where a larger one has the pass anyway, and is grouped where that pass
# proves nothing or proves its text by its bytes only (`ordered_identities`).
ORDERED_ROWS = 50_000

# The longest run of rows sharing the first identity column that the second pass proves: each row
# is compared with the `RUN_ROWS - 1` before it, so its cost grows with it (about 20 ms at 4 and
# 40 ms at 8 for 800,000 rows of two integer columns, where a failing pass stops at its first long
# run).
RUN_ROWS = 4

# The most identity columns the engine's `vesk_ordered_identity` and `vesk_identity_runs` take; a
# longer identity has only the streaming runs pass.
ORDERED_COLUMNS = 8

# The fewest rows (DuckDB's estimate) of a table whose parallel passes wait for the look at its
# first rows: over a smaller one they run in the look's own statement, where a table out of order
# costs a scan of a few milliseconds more before its grouping, which costs ten times that.
GUIDED_ROWS = 2_000_000

# The row ids below which a table's rows are read first to tell whether its parallel passes may prove
# anything (one chunk).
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


def ordered_proof_sql(table, keys, runs=False, ordered=True, first_rows=None):
    """The one row of `table`'s proofs of its identity `keys` (see the module's text), from one
    scan of the table: the answer of `vesk_ordered_identity` (NULL without `ordered`) and, with
    `runs` (a composite identity), that of `vesk_identity_runs` beside it (else NULL). With
    `first_rows`, over the rows whose row id is below it only (DuckDB reads no other row group): a
    guide to whether the passes over the whole table may prove anything, which proves nothing."""
    columns = ", ".join(quote_identifier(k) for k in keys)
    ordered_proof = "vesk_ordered_identity(rowid, " + columns + ")" if ordered else "NULL::TINYINT"
    runs_proof = "vesk_identity_runs(rowid, " + columns + ")" if runs else "NULL::TINYINT"
    sql = "SELECT " + ordered_proof + " AS proof, " + runs_proof + " AS runs_proof FROM " + quote_identifier(table)
    return sql if first_rows is None else sql + " WHERE rowid < " + str(int(first_rows))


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


def ordered_identities(read, candidates, rows=None):
    """The indexes of `candidates` ((table, identity columns) pairs) whose rows are in strictly
    increasing identity order, or (a composite identity) in short runs of their first column, so
    their identity is unique. `rows`: the tables' estimated rows, beside the candidates (without
    them every table counts as large).

    A first statement runs the engine's passes over the whole of each table of fewer than
    `GUIDED_ROWS` rows, over the first rows of each larger one (`ordered_proof_sql` with
    `FIRST_ROWS`: an aggregate over one row group costs about a millisecond where a window over the
    same rows cost two to five), and the streaming runs pass over the whole table for an identity
    too long for the engine's aggregates; a second runs the parallel passes over the larger tables
    whose first rows may prove something (one scan per table); a third the streaming runs pass
    where the runs aggregate does not compare a column's type; a last one only where a pass
    compared text (`_collated`). `read` runs a statement and returns its rows. Where a statement
    fails (a table gone) nothing is proven: the identities are grouped, which reports the error."""
    if not candidates:
        return set()
    count = len(candidates)
    branches = []
    for i, (table, keys) in enumerate(candidates):
        if len(keys) > ORDERED_COLUMNS:
            look = "SELECT NULL::TINYINT AS proof, NULL::TINYINT AS runs_proof FROM (" + run_breaks_sql(table, keys) + ")"
        elif rows is not None and rows[i] < GUIDED_ROWS:
            # The whole table's answers, numbered after the looks.
            sql = ordered_proof_sql(table, keys, len(keys) > 1)
            branches.append("(SELECT " + str(count + i) + " AS i, proof, runs_proof FROM (" + sql + "))")
            continue
        else:
            look = ordered_proof_sql(table, keys, len(keys) > 1, first_rows=FIRST_ROWS)
        branches.append("(SELECT " + str(i) + " AS i, proof, runs_proof FROM (" + look + "))")
    may_prove = (PROVEN, PROVEN_BY_TEXT_BYTES)
    try:
        first = read(" UNION ALL ".join(branches))
        looks = {row[0]: row[1:] for row in first if row[0] < count}
        answers = [(i - count, proof) for i, *proofs in first if i >= count for proof in proofs]
        # A streaming runs pass gives a row where it found a break.
        proven = {
            i for i, (_table, keys) in enumerate(candidates)
            if len(keys) > ORDERED_COLUMNS and i not in looks
        }
        passes = []
        # Where the first rows hold a column type the runs aggregate does not compare, the streaming
        # pass decides.
        not_compared = []
        for i, (table, keys) in enumerate(candidates):
            if len(keys) > ORDERED_COLUMNS or i not in looks:
                continue
            first_ordered, first_runs = looks[i]
            ordered = first_ordered in may_prove
            runs = len(keys) > 1 and first_runs in may_prove
            if len(keys) > 1 and first_runs == NOT_COMPARED:
                not_compared.append(i)
            if ordered or runs:
                sql = ordered_proof_sql(table, keys, runs, ordered)
                passes.append("(SELECT " + str(i) + " AS i, proof, runs_proof FROM (" + sql + "))")
        if passes:
            answers += [(i, proof) for i, *proofs in read(" UNION ALL ".join(passes)) for proof in proofs]
        not_compared += [i for i, proof in answers if proof == NOT_COMPARED and i not in not_compared]
        if not_compared:
            streaming = [
                "(SELECT " + str(i) + " AS k FROM (" + run_breaks_sql(*candidates[i]) + "))" for i in not_compared
            ]
            refuted = {row[0] for row in read(" UNION ALL ".join(streaming))}
            proven |= {i for i in not_compared if i not in refuted}
        by_bytes = {i for i, proof in answers if proof == PROVEN_BY_TEXT_BYTES}
        # A table below `ORDERED_ROWS` costs no statement of its own: its grouping is cheaper than
        # reading the collations for it alone.
        small = {i for i in by_bytes if rows is not None and rows[i] < ORDERED_ROWS}
        if small == by_bytes:
            unsure = small
        else:
            unsure = _collated(read, candidates, by_bytes)
        return proven | {i for i, proof in answers if proof in may_prove and i not in unsure}
    except Exception:
        return set()


def _collated(read, candidates, by_bytes):
    """Of the candidates `by_bytes` (indexes whose proof compared text by its bytes), those of
    tables where a collation may decide how text groups (see `_COLLATED_SQL`)."""
    names = {row[0] for row in read(_COLLATED_SQL)}
    if None in names:
        return set(by_bytes)
    return {i for i in by_bytes if candidates[i][0].lower() in names}
