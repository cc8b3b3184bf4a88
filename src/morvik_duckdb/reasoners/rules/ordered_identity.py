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

A composite identity one of whose columns comes in non-decreasing order, each value's rows
together (a block) and the rest of the identity in any order within it, is proven unique by a
second parallel pass, the engine's aggregate `vesk_identity_blocks(rowid, keys..)` with that
column first: a part's few suppliers listed under it, as TPC-H's `partsupp` is stored, or a
ticket's lines in no order of their items, as TPC-DS's `store_sales` is (its identity is the
item, then the ticket). Two equal identities then share that column, so every row between them
does too (the order does not fall), so they are in one block, and the pass compares the rows of
each block among themselves, NULLs equal as the grouping takes them. A NULL in that column, a
fall, a block of more than 4,096 rows or an equal pair proves nothing. Like the ordered pass it
reads every row, so over a large table it runs only where the first rows keep the blocks of that
column (the same aggregate over them, with each column first in turn, a guide); over a smaller
table the blocks of the first column are tried at once, and another column's only where its
first rows keep them. An identity of more than `ORDERED_COLUMNS` columns, or of a column type the
aggregate does not compare, has the streaming `lag` pass over the whole table instead
(`run_breaks_sql`: runs of at most `RUN_ROWS` rows of its first column), which stops at its first
break.

A large table is checked again after every statement the library did not run, and its rows seldom
change shape between two checks: the pass that proved its identity last time (`_LAST_PASSES`) runs
over the whole table in the next check's first statement, in place of the look, so that a check
of an unchanged table is one statement; only where that pass now proves nothing do the look and the
other passes follow.
"""

from ...sql.quoting import quote_identifier, sql_literal

# The fewest rows (DuckDB's estimate) of a table worth the ordered pass: grouping a smaller one
# costs about what the pass costs, and its one statement is spared. A smaller table rides in the
# pass's first statement where a larger one has the pass anyway, and is grouped where that pass
# proves nothing or proves its text by its bytes only (`ordered_identities`).
ORDERED_ROWS = 50_000

# The longest run of rows sharing the first identity column that the streaming pass proves: each
# row is compared with the `RUN_ROWS - 1` before it, so its cost grows with it.
RUN_ROWS = 4

# The most identity columns the engine's `vesk_ordered_identity` and `vesk_identity_blocks` take;
# a longer identity has only the streaming runs pass.
ORDERED_COLUMNS = 8

# The fewest rows (DuckDB's estimate) of a table whose parallel passes wait for the look at its
# first rows: over a smaller one they run in the look's own statement, where a table out of order
# costs a scan of a few milliseconds more before its grouping, which costs ten times that.
GUIDED_ROWS = 2_000_000

# The row ids below which a table's rows are read first to tell whether its parallel passes may prove
# anything (one chunk).
FIRST_ROWS = 2048

# The most identities whose last proving pass is kept (`_LAST_PASSES`).
KEPT_PASSES = 1024

# For each (lower-case table name, identity columns) the pass over the whole table that last proved
# that identity unique: None for the ordered pass, "runs" for the runs pass, else the index of the
# column whose blocks proved it. The next check of the table runs that pass alone at once in its
# first statement, in place of the passes and the look at its first rows it would have had there,
# and only where it proves nothing do those and the other passes follow. A hint only: every check still reads the whole table, and a pass
# proves or proves nothing whatever it is told (a table of the same name in another database runs
# at worst one pass too many).
_LAST_PASSES = {}


# For each identity of `_LAST_PASSES` whose last check it proved: `PROVEN` where that pass compared
# no text, `PROVEN_BY_TEXT_BYTES` where it compared text by its bytes and no collation could decide
# how the text groups (`riding_pass_sql`). An identity the check grouped after its pass (a collation
# may decide) has none, so no query carries that pass in place of the check.
_PROVEN_BY = {}


# The answers of `vesk_ordered_identity` and `vesk_identity_blocks`: not proven, proven, and proven
# where text was compared by its bytes (which holds only where no collation decides how the text
# groups); and of `vesk_identity_blocks` only, a column of a type it does not compare.
NOT_PROVEN, PROVEN, PROVEN_BY_TEXT_BYTES, NOT_COMPARED = 0, 1, 2, 3

# The tables declared with a collation (lower-case names), and a NULL row where a default collation
# is set: where either may decide how an identity's text groups, its bytes prove nothing.
_COLLATED_SQL = (
    "SELECT lower(table_name) FROM duckdb_tables() WHERE contains(lower(sql), 'collate') "
    "UNION ALL SELECT NULL WHERE current_setting('default_collation') <> ''"
)


def ordered_proof_sql(table, keys, ordered=True, blocks=(), first_rows=None, runs=False):
    """The one row of `table`'s proofs of its identity `keys` (see the module's text), from one
    scan of the table, as a list: the answer of `vesk_ordered_identity` (NULL without `ordered`),
    then for each column of `keys` in turn the answer of `vesk_identity_blocks` with that column
    first and the others after it in their order, where its index is in `blocks` (else NULL), and
    with `runs` that of `vesk_identity_runs` last. With `first_rows`, over the rows whose row id is
    below it only (DuckDB reads no other row group): a guide to whether the passes over the whole
    table may prove anything, which proves nothing."""
    columns = [quote_identifier(k) for k in keys]
    answers = ["vesk_ordered_identity(rowid, " + ", ".join(columns) + ")" if ordered else "NULL::TINYINT"]
    for j in range(len(columns)):
        rotated = [columns[j]] + columns[:j] + columns[j + 1:]
        answers.append("vesk_identity_blocks(rowid, " + ", ".join(rotated) + ")" if j in blocks else "NULL::TINYINT")
    if runs:
        answers.append("vesk_identity_runs(rowid, " + ", ".join(columns) + ")")
    sql = "SELECT [" + ", ".join(answers) + "] AS answers FROM " + quote_identifier(table)
    return sql if first_rows is None else sql + " WHERE rowid < " + str(int(first_rows))


# What `_proving_pass` gives where no pass proved the identity.
_NO_PASS = object()


def _whole_pass_sql(table, keys, column):
    """The pass over the whole of `table` that `column` names (`_LAST_PASSES`)."""
    if column is None:
        return ordered_proof_sql(table, keys, True)
    if column == "runs":
        return ordered_proof_sql(table, keys, False, runs=True)
    return ordered_proof_sql(table, keys, False, {column})


def _proving_pass(answers, keys):
    """The pass (as `_LAST_PASSES` names it) whose answer in `answers`, a list as `ordered_proof_sql`
    gives it over the whole table, proves the identity `keys`; `_NO_PASS` where none does."""
    may_prove = (PROVEN, PROVEN_BY_TEXT_BYTES)
    if answers[0] in may_prove:
        return None
    column = next((j for j, a in enumerate(answers[1:1 + len(keys)]) if a in may_prove), None)
    if column is not None:
        return column
    return "runs" if len(answers) > 1 + len(keys) and answers[-1] in may_prove else _NO_PASS


def _first_branches(i, table, keys, small):
    """The first statement's branches for candidate `i` (`ordered_identities`): over a `small`
    table the ordered and runs passes over the whole of it, and over any table a look at its first
    rows at the passes the whole table has not had."""
    others = set(range(1, len(keys))) if len(keys) > 1 else set()
    branches = []
    if small:
        # The ordered pass and the runs pass cost less than the blocks pass over a table in
        # identity order (a composite identity's first column in blocks of a few rows), the
        # common shape; the blocks pass waits for its look at the first rows.
        sql = ordered_proof_sql(table, keys, True, runs=len(keys) > 1)
        branches.append("(SELECT " + str(i) + " AS i, 1 AS kind, answers FROM (" + sql + "))")
        look = ordered_proof_sql(table, keys, False, others | {0}, FIRST_ROWS) if others else None
    else:
        look = ordered_proof_sql(table, keys, True, others | ({0} if others else set()), FIRST_ROWS)
    if look is not None:
        branches.append("(SELECT " + str(i) + " AS i, 0 AS kind, answers FROM (" + look + "))")
    return branches


def _remember(candidate, column):
    """Keeps `column` (as `_LAST_PASSES` holds it) as the pass that proved `candidate`."""
    table, keys = candidate
    if len(_LAST_PASSES) >= KEPT_PASSES:
        _LAST_PASSES.clear()
        _PROVEN_BY.clear()
    _LAST_PASSES[(table.lower(), tuple(keys))] = column


def _note_proofs(candidates, by_values, by_bytes):
    """Keeps in `_PROVEN_BY` how each of `candidates` was proven by its kept pass (`by_values`,
    `by_bytes`: indexes), and forgets it for the others."""
    for i, (table, keys) in enumerate(candidates):
        last = (table.lower(), tuple(keys))
        if last in _LAST_PASSES and (i in by_values or i in by_bytes):
            _PROVEN_BY[last] = PROVEN if i in by_values else PROVEN_BY_TEXT_BYTES
        else:
            _PROVEN_BY.pop(last, None)


def _forget(candidate):
    """Forgets the pass that proved `candidate` last."""
    last = (candidate[0].lower(), tuple(candidate[1]))
    _LAST_PASSES.pop(last, None)
    _PROVEN_BY.pop(last, None)


def riding_pass_sql(table, keys):
    """(the pass over the whole of `table` that last proved its identity `keys` unique
    (`_LAST_PASSES`), as a scalar subquery of its answer, whether that proof compared text by its
    bytes), or None where no pass is kept (never proven by a pass over the whole table, or an
    identity too long for the engine's aggregates). A bare answer, not the list `ordered_proof_sql`
    gives: in a query's own statement the list and a union over the passes cost about 1 ms more
    (bench/bench_keyless_ride.py)."""
    last = (table.lower(), tuple(keys))
    if last not in _LAST_PASSES or last not in _PROVEN_BY:
        return None
    column = _LAST_PASSES[last]
    columns = [quote_identifier(k) for k in keys]
    if column is None:
        answer = "vesk_ordered_identity(rowid, " + ", ".join(columns) + ")"
    elif column == "runs":
        answer = "vesk_identity_runs(rowid, " + ", ".join(columns) + ")"
    else:
        rotated = [columns[column]] + columns[:column] + columns[column + 1:]
        answer = "vesk_identity_blocks(rowid, " + ", ".join(rotated) + ")"
    sql = "(SELECT " + answer + " FROM " + quote_identifier(table) + ")"
    return sql, _PROVEN_BY[last] == PROVEN_BY_TEXT_BYTES


def uncollated_sql(tables):
    """A condition, true where no collation may decide how the text of `tables`' identities groups
    (see `_COLLATED_SQL`): where it holds, a pass that compared text by its bytes proves as a
    grouping would."""
    names = ", ".join(sql_literal(table.lower()) for table in tables)
    return (
        "current_setting('default_collation') = '' AND NOT EXISTS (SELECT 1 FROM duckdb_tables() "
        "WHERE contains(lower(sql), 'collate') AND lower(table_name) IN (" + names + "))"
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


def _first_statement(candidates, rows):
    """(the branches of `ordered_identities`' first statement, the candidates too wide for the
    engine's aggregates, the candidates whose last proving pass runs at once with that pass
    (`_LAST_PASSES`), and the branches each of those waits with until it proves nothing)."""
    # Identities too long for the aggregates: the streaming pass gives a row where it found a break.
    wide = [i for i, (_table, keys) in enumerate(candidates) if len(keys) > ORDERED_COLUMNS]
    hinted = {}
    waiting = {}
    branches = []
    for i, (table, keys) in enumerate(candidates):
        if i in wide:
            branches.append("(SELECT " + str(i) + " AS i, 2 AS kind, NULL::TINYINT[] AS answers FROM ("
                            + run_breaks_sql(table, keys) + "))")
            continue
        first = _first_branches(i, table, keys, rows is not None and rows[i] < GUIDED_ROWS)
        last = (table.lower(), tuple(keys))
        if last in _LAST_PASSES:
            hinted[i] = _LAST_PASSES[last]
            waiting[i] = first
            first = ["(SELECT " + str(i) + " AS i, 1 AS kind, answers FROM ("
                     + _whole_pass_sql(table, keys, hinted[i]) + "))"]
        branches += first
    return branches, wide, hinted, waiting


def first_statement_sql(candidates, rows=None):
    """The text of the first statement `ordered_identities` runs for `candidates` and `rows` as
    things stand, or None for no candidate (for a caller that reads it ahead, in another
    statement)."""
    if not candidates:
        return None
    return " UNION ALL ".join(_first_statement(candidates, rows)[0])


def ordered_identities(read, candidates, rows=None):
    """The indexes of `candidates` ((table, identity columns) pairs) whose rows are in strictly
    increasing identity order, or (a composite identity) in blocks of one of its columns, so their
    identity is unique. `rows`: the tables' estimated rows, beside the candidates (without them
    every table counts as large).

    A first statement runs, over the whole of each table of fewer than `GUIDED_ROWS` rows, the
    ordered pass and (a composite identity) the runs pass of `vesk_identity_runs` (blocks of at
    most four rows, compared in place), and over the first rows of each table (`ordered_proof_sql`
    with `FIRST_ROWS`: an aggregate over one row group costs about a millisecond where a window over
    the same rows cost two to five) the passes it has not had: the ordered one, and the blocks pass
    with each column first; and the streaming runs pass over the whole table for an identity too
    long for the engine's aggregates. A second statement runs one
    parallel pass over each table still unproven whose first rows may be proven: the ordered pass
    where they are in order (it is the cheapest), else the blocks pass with the first column whose
    blocks they keep; where the ordered pass proves nothing, that blocks pass runs next, in a
    statement of its own. Another runs the streaming runs pass where the blocks aggregate does not
    compare a column's type; a last one only where a pass compared text (`_collated`). A large
    table whose identity a pass over its whole table proved before (`_LAST_PASSES`) has that pass
    in the first statement in place of its look, and its look and the other passes only where that
    pass now proves nothing. `read` runs a statement and returns its rows. Where a statement fails (a table gone) nothing is
    proven: the identities are grouped, which reports the error."""
    if not candidates:
        return set()
    may_prove = (PROVEN, PROVEN_BY_TEXT_BYTES)
    # The answers of each candidate's passes over its whole table, and of its looks at its first
    # rows, each a list as `ordered_proof_sql` gives it.
    whole = {}
    looks = {}
    branches, wide, hinted, waiting = _first_statement(candidates, rows)
    try:
        refuted = set()
        # The answers that prove, each (candidate, answer).
        answered = []

        def take(found):
            for i, kind, answers in found:
                if kind == 2:
                    refuted.add(i)
                    continue
                (whole if kind == 1 else looks)[i] = list(answers)
                if kind == 1:
                    answered.extend((i, a) for a in answers if a is not None)
                    column = _proving_pass(answers, candidates[i][1])
                    if column is not _NO_PASS:
                        _remember(candidates[i], column)

        take(read(" UNION ALL ".join(branches)))
        proven = {i for i in wide if i not in refuted}
        # A last proving pass that proved nothing now: what the first statement would have run.
        missed = [i for i in hinted if not any(a in may_prove for a in whole.get(i, ()))]
        for i in missed:
            _forget(candidates[i])
        if missed:
            take(read(" UNION ALL ".join(branch for i in missed for branch in waiting[i])))
        # Each unproven candidate's passes over its whole table, cheapest first: the ordered pass
        # where its first rows are in order, then the blocks pass of the first column whose blocks
        # they keep; a later one runs only where the one before proved nothing. Each try is the
        # pass as `_LAST_PASSES` names it.
        tries = {}
        for i, (table, keys) in enumerate(candidates):
            if i in wide or i not in looks or any(a in may_prove for a in whole.get(i, ())):
                continue
            first = looks[i]
            column = next((j for j, a in enumerate(first[1:]) if a in may_prove), None)
            tries[i] = [None] if first[0] in may_prove else []
            if column is not None:
                tries[i].append(column)
            # The pass that ran at once, in place of the first statement's, is not run again.
            tries[i] = [c for c in tries[i] if i not in hinted or c != hinted[i]]
            answered += [(i, a) for a in first[1:] if a == NOT_COMPARED]
        while tries:
            running = {i: columns.pop(0) for i, columns in tries.items() if columns}
            if not running:
                break
            passes = [
                "(SELECT " + str(i) + " AS i, answers FROM (" + _whole_pass_sql(*candidates[i], column) + "))"
                for i, column in running.items()
            ]
            found = [(i, a) for i, answers in read(" UNION ALL ".join(passes)) for a in answers if a is not None]
            answered += found
            done = {i for i, a in found if a in may_prove}
            for i in done:
                _remember(candidates[i], running[i])
            tries = {i: columns for i, columns in tries.items() if columns and i not in done}
        by_answer = {}
        for i, answer in answered:
            by_answer.setdefault(i, set()).add(answer)
        # Where a column is of a type the blocks aggregate does not compare and no pass proved the
        # identity, the streaming pass decides.
        not_compared = sorted(
            i for i, found in by_answer.items() if NOT_COMPARED in found and not found & set(may_prove)
        )
        if not_compared:
            streaming = [
                "(SELECT " + str(i) + " AS k FROM (" + run_breaks_sql(*candidates[i]) + "))" for i in not_compared
            ]
            broken = {row[0] for row in read(" UNION ALL ".join(streaming))}
            proven |= {i for i in not_compared if i not in broken}
        # Proven by a pass that compared no text, or only by text bytes.
        by_values = {i for i, found in by_answer.items() if PROVEN in found}
        by_bytes = {i for i, found in by_answer.items() if PROVEN_BY_TEXT_BYTES in found} - by_values
        # A table below `ORDERED_ROWS` costs no statement of its own: its grouping is cheaper than
        # reading the collations for it alone.
        small = {i for i in by_bytes if rows is not None and rows[i] < ORDERED_ROWS}
        if small == by_bytes:
            unsure = small
        else:
            unsure = _collated(read, candidates, by_bytes)
        _note_proofs(candidates, by_values, by_bytes - unsure)
        return proven | by_values | (by_bytes - unsure)
    except Exception:
        for candidate in candidates:
            _PROVEN_BY.pop((candidate[0].lower(), tuple(candidate[1])), None)
        return set()


def _collated(read, candidates, by_bytes):
    """Of the candidates `by_bytes` (indexes whose proof compared text by its bytes), those of
    tables where a collation may decide how text groups (see `_COLLATED_SQL`)."""
    names = {row[0] for row in read(_COLLATED_SQL)}
    if None in names:
        return set(by_bytes)
    return {i for i in by_bytes if candidates[i][0].lower() in names}
