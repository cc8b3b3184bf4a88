"""A Boolean view that is the transitive closure of its base rule, kept in its table from its own rows.

The engine reads the shape from the view's rules (vesk_fivm_closure_rule_sql):
one base rule B and one rule that follows B from the view (or joins the view
with itself). Such a view V, kept in a table that holds each row once and no
NULL (keyed by its two columns, or kept so by the view's statements), is
maintained without rounds of rules:

- an edge (a, b) that B gains adds {(x, y): (x = a or V(x, a)) and
  (y = b or V(b, y))}: one INSERT;
- an edge (a, b) that B loses (no derivation of it is left) can only take away
  pairs of X x Y, where X is a with what reaches a and Y is b with what b
  reaches. A path of what is left from x in X to y in Y enters Y once: from x
  itself (x in Y), or by an edge of B from x or from a node w outside Y that x
  reaches (the pair (x, w) never passed through (a, b)); inside Y it only
  walks edges of B between nodes of Y. So the pairs of X x Y that V holds and
  no such path joins are deleted, and only the edges of B into Y are read.

The edges B gains or loses are found first (B with the written table's mention
reading the written rows; for a delete, less the edges B still derives), then
each takes its statements in turn, which is exact whatever their order. X and Y
are read first (one SELECT); a small X x Y is then worked out here (an INSERT of
its pairs, or one more SELECT of the rows that matter and a DELETE of the pairs
no path joins), a large one by one statement in DuckDB (recursive for a delete).
"""

import re

import duckdb

from ..sql.execution import in_one_transaction, parse_one_statement
from ..sql.quoting import quote_identifier
from .fivm_closure_memory import ClosurePairs, table_state
from .graph_walk import nodes_reached

__all__ = ["PairChanges", "carry_into_closure", "over_one_row", "runs_alone", "usable_pairs"]

# Above this many pairs in X x Y, a write is worked out by DuckDB rather than here.
_PAIRS_HERE = 20000
# A one-edge insert that finds no pairs in memory goes by SQL as many times as the table holds this
# many pairs (about what reading them costs over what an insert by SQL costs more), then reads them.
_PAIRS_PER_SQL_INSERT = 125000


def carry_into_closure(con, tv, table, op, ctes, params, rows_name, old_name, one_row=None,
                       write_transaction=None):
    """Carry a write of base `table` into the closure view `tv`; False (nothing done) if an edge has a NULL end.

    `ctes` are the CTE texts of the written rows (named `rows_name`) and of
    the table as it was before a delete (`old_name`); `params` theirs.
    `one_row`, for a write of one row, is (the table's (name, type) columns,
    the row's values): the base rule then reads the row as parameters rather
    than as a table to join (DuckDB filters its other tables by them), and
    the same statement reads the ends of the edge the row most likely gives
    and its transaction number. When that number is not `write_transaction`
    (the write's), the statements run in transactions of their own
    (autocommit): an insert of pairs then tries a plain INSERT first, which a
    held pair fails without harm to anything but itself. Such an insert is
    worked out from the view's pairs in memory (fivm_closure_memory) when they
    can be trusted.
    """
    if op > 0:
        found = tv.selects(con, changed=table, delta=rows_name, closure=True)
    else:
        found = tv.selects(con, reads={table: old_name}, changed=table, delta=rows_name, closure=True)
    if not found:
        return True
    state = table_state(con, tv)
    with state.lock:
        # The pairs in memory stay only where a write keeps them.
        pairs = usable_pairs(con, tv, state)
        if op > 0 and one_row is not None and write_transaction is not None and tv.__dict__.get("_alone", True):
            done = _insert_one_row(con, tv, state, found, rows_name, old_name, one_row, write_transaction, pairs)
            if done is not None:
                return done
        return _carry_by_sql(con, tv, state, op, found, ctes, params, rows_name, old_name, one_row,
                             write_transaction, pairs)


def usable_pairs(con, tv, state):
    """The view's pairs in memory taken off the view (a write puts them back once it has brought them
    to its own generation), or None when there are none or they are not of the table's generation."""
    pairs = tv.__dict__.pop("_pairs", None)
    if pairs is None or pairs.generation != state.generation or not state.trusted(con):
        return None
    return pairs


class PairChanges:
    """The pairs a write's statements added to and took from the view's table (read back by their
    RETURNING), to be brought into the pairs in memory once the write has committed."""

    def __init__(self):
        self.added = []
        self.removed = []

    def kept(self, tv, pairs, generation):
        """Bring the changes into `pairs` and keep them on the view at `generation`; the pairs are
        dropped when they did not hold a pair taken away (they were wrong), or a pair has a NULL end
        (which the memory does not hold)."""
        if any(None in row for row in self.added) or any(None in row for row in self.removed):
            return
        if self.removed and not pairs.remove(*zip(*self.removed)):
            return
        if self.added:
            pairs.add(*map(list, zip(*self.added)))
        pairs.generation = generation
        tv._pairs = pairs


def runs_alone(con, write_transaction):
    """Whether statements run now on `con` run in transactions of their own (autocommit), outside the
    write's (whose transaction number is `write_transaction`): the write is committed."""
    return write_transaction is not None and con.execute("SELECT txid_current()").fetchall()[0][0] != write_transaction


def _carry_by_sql(con, tv, state, op, found, ctes, params, rows_name, old_name, one_row, write_transaction,
                  pairs=None):
    """carry_into_closure with X, Y and the pairs held read from the view's table. `pairs`, the pairs in
    memory of the table's generation, are brought to this write's when its statements run in
    transactions of their own (the pairs they add and take away read back)."""
    cols = tv.column_list()
    edges_name = quote_identifier("__vesk_ivm_edges")
    rows_cte, old_cte = ctes
    read = _one_row_edges(con, tv, op, found, rows_name, old_name, one_row) if one_row is not None else None
    alone = False
    if read is not None:
        edges, ends, guess, transaction = read
        alone = write_transaction is not None and transaction is not None and transaction != write_transaction
        if transaction is not None:
            tv._alone = alone
        # Not known when the statement found no row (and nothing is written then).
        generation = state.wrote(con, alone if transaction is not None else None)
    else:
        if pairs is not None:
            alone = runs_alone(con, write_transaction)
        generation = state.wrote(con, alone or None)
        ends = guess = None
        if op > 0:
            ctes_sql = "WITH " + rows_cte + ", " + edges_name + " AS (" + " UNION ".join(found) + ")"
        else:
            ctes_sql = "WITH " + rows_cte + ", " + old_cte + ", " + edges_name + " AS (" + " UNION ".join(found) + ")"
        edges_sql = "SELECT " + cols + " FROM " + edges_name
        if op < 0:
            # Less the edges the base rule still derives from what is left.
            still = tv.selects(con, head="__vesk_ivm_edges", closure=True)
            edges_sql += " EXCEPT SELECT " + cols + " FROM (" + " UNION ".join(still) + ")"
        # Each edge once: a write's few rows are told apart here, without a DISTINCT in the statement.
        edges = list(dict.fromkeys(con.execute(ctes_sql + " " + edges_sql, params).fetchall()))
    if any(None in edge for edge in edges):
        return False
    changes = PairChanges() if pairs is not None and alone else None

    def carry(a, b, known=None, alone=False):
        if op > 0:
            _insert_edge(con, tv, a, b, known, alone, changes)
        else:
            _delete_edge(con, tv, a, b, known, changes)

    if len(edges) == 1:
        carry(*edges[0], known=ends if edges[0] == guess else None, alone=alone)
    elif edges:
        # All edges of one write or none.
        in_one_transaction(con, lambda: [carry(a, b) for a, b in edges], caller_open=False if alone else None)
    if changes is not None:
        changes.kept(tv, pairs, generation)
    return True


def _insert_one_row(con, tv, state, found, rows_name, old_name, one_row, write_transaction, pairs):
    """An insert of one row carried by the view's pairs in memory (`pairs`, None when not held); None when
    it cannot be (the caller then carries it by SQL), else carry_into_closure's answer.

    For statements that run in transactions of their own (the write's is committed), with no other
    connection in doubt (TableState): the pairs of the edge the row most likely gives go in by one
    statement when the memory is of the table's generation (_insert_guessed). Else one statement reads
    the edges the base rule gains from the row, the statement's transaction number and the number of
    pairs the table holds; X, Y and the pairs held come from memory (read again from the table unless
    it is of the generation and the count), and one plain INSERT writes the pairs X x Y lacks. The
    memory is kept only once that INSERT has succeeded, at the generation of this write.
    """
    if not state.trusted(con):
        return None
    columns, values = one_row
    if pairs is not None and pairs.generation == state.generation and _insert_guessed(
            con, tv, state, found, rows_name, old_name, one_row, write_transaction, pairs):
        return True
    statement, places = _edges_statement(con, tv, found, rows_name, old_name, columns)
    if statement is None:
        return None
    rows = con.execute(statement, [values[p] for p in places]).fetchall()
    if not rows:
        # No edge: nothing written.
        if pairs is not None:
            tv._pairs = pairs
        return True
    edges = list(dict.fromkeys(tuple(row[:-2]) for row in rows))
    transaction, count = rows[0][-2], rows[0][-1]
    alone = tv._alone = transaction != write_transaction
    generation = state.wrote(con, alone)
    if any(None in edge for edge in edges):
        return False
    if not alone or len(edges) != 1:
        if len(edges) == 1:
            _insert_edge(con, tv, *edges[0])
        else:
            in_one_transaction(con, lambda: [_insert_edge(con, tv, a, b) for a, b in edges])
        return True
    a, b = edges[0]
    if pairs is None or pairs.generation != generation - 1 or pairs.rows != count:
        # The pairs are read again (a scan and two sorts of the table) once the inserts that went the
        # way of SQL since (each a scan of the table by one end, a few ms more than from memory) have
        # cost about what the read does: the first insert after a fill costs what it changes, and a
        # run of them pays the read once.
        unread = tv.__dict__.get("_unread_inserts", 0)
        if unread < count // _PAIRS_PER_SQL_INSERT:
            tv._unread_inserts = unread + 1
            _insert_edge(con, tv, a, b, alone=True)
            return True
        tv._unread_inserts = 0
        pairs = ClosurePairs.read(con, tv)
    if pairs is None:
        _insert_edge(con, tv, a, b, alone=True)
        return True
    if not pairs.holds(a, b):
        xs, ys = pairs.ends(a, b)
        if len(xs) * len(ys) > _PAIRS_HERE:
            _insert_edge(con, tv, a, b, alone=True)
            return True
        sources, targets = pairs.lacking(xs, ys)
        try:
            con.execute(_statement(con, tv, _INSERT_PAIRS_NEW), [sources, targets])
        except duckdb.ConstraintException:
            # A keyed table held a pair the memory did not: the table is the truth.
            _insert_edge(con, tv, a, b)
            return True
        pairs.add(sources, targets)
    pairs.generation = generation
    tv._pairs = pairs
    return True


def _insert_guessed(con, tv, state, found, rows_name, old_name, one_row, write_transaction, pairs):
    """Whether the pairs of the edge a written row most likely gives (_edge_guess) went in by one statement.

    The pairs X x Y lacks are worked out from memory before any statement; the INSERT writes them only
    if the base rule gives that edge alone from the row, the statement runs in a transaction of its own
    and the table holds as many pairs as the memory: all of them or none. None written (False), the
    caller reads the edges and the count as it would have.
    """
    columns, values = one_row
    guess = _edge_guess(con, tv, columns, values)
    if guess is None or pairs.holds(*guess):
        return False
    xs, ys = pairs.ends(*guess)
    if len(xs) * len(ys) > _PAIRS_HERE:
        return False
    statement, places = _guessed_statement(con, tv, found, rows_name, old_name, columns)
    if statement is None:
        return False
    sources, targets = pairs.lacking(xs, ys)
    given = [sources, targets, pairs.rows, write_transaction, guess[0], guess[1]]
    written = con.execute(statement, given + [values[p] for p in places]).fetchall()[0][0]
    if written != len(sources):
        return False
    pairs.add(sources, targets)
    pairs.generation = state.wrote(con, True)
    tv._pairs = pairs
    return True


def _row_statement(con, tv, kind, found, rows_name, old_name, columns, text_of, first=1):
    """A statement (parsed, kept on the view by `kind` and the row's shape) over the base rule's SELECTs
    of one written row of `columns` read as parameters from the `first`-th on, and the place of each of
    those parameters in the row's values; (None, None) when the SELECTs cannot read the row so.
    `text_of` makes the statement's text from the SELECTs joined by UNION ALL."""
    key = (tuple(found), rows_name, old_name, tuple(columns))
    kept = tv.__dict__.setdefault(kind, {})
    if key not in kept:
        made = (None, None)
        row_found = over_one_row(found, rows_name, old_name, columns, list(range(len(columns))), first)
        if row_found is not None:
            selects, places = row_found
            made = (parse_one_statement(con, text_of(" UNION ALL ".join(selects))), places)
        kept[key] = made
    return kept[key]


def _guessed_statement(con, tv, found, rows_name, old_name, columns):
    """_insert_guessed's INSERT (parsed) and the places of the row's values in its parameters from the
    seventh on; (None, None) when the base rule's SELECTs cannot read the row as parameters."""
    return _row_statement(con, tv, "_guessed_statements", found, rows_name, old_name, columns,
                          lambda selects: _sql(_INSERT_GUESSED, tv, con).replace("{found}", selects), 7)


def _edges_statement(con, tv, found, rows_name, old_name, columns):
    """_insert_one_row's statement (parsed) for a written row of `columns`, and the place of each of its
    parameters in the row's values; (None, None) when the base rule's SELECTs cannot read the row as
    parameters. Its rows: an edge, the transaction number and the table's count of rows."""
    return _row_statement(con, tv, "_edges_statements", found, rows_name, old_name, columns,
                          lambda selects: "SELECT *, txid_current(), (SELECT count(*) FROM "
                          + quote_identifier(tv.table) + ") FROM (" + selects + ")")


def _one_row_edges(con, tv, op, found, rows_name, old_name, one_row):
    """(edges, ends, guess, transaction) of a write of one row read by one statement, or None when it
    cannot be.

    The base rule's SELECTs read the row as parameters; the statement also reads the ends of the edge
    the row most likely gives (`guess`, see _edge_guess) and, for a delete, whether the base rule still
    derives that edge from what is left. The ends are for the guess alone (None when no edge found is
    it); a delete whose row gives another edge is read the general way (None). `transaction` is the
    statement's transaction number (None when it returned no row).
    """
    columns, values = one_row
    guess = _edge_guess(con, tv, columns, values)
    if guess is None:
        return None
    statement, places = _one_row_statement(con, tv, op, found, rows_name, old_name, columns)
    if statement is None:
        return None
    found_edges, kept, rows, transaction = {}, False, [], None
    given = list(values) + list(guess)
    for row in con.execute(statement, [given[p] for p in places]).fetchall():
        transaction, row = row[-1], row[:-1]
        if row[0] == 3:
            found_edges[tuple(row[1:])] = None
        elif row[0] == 4:
            kept = True
        else:
            rows.append(row)
    if op < 0:
        if any(edge != guess for edge in found_edges):
            return None
        if kept:
            found_edges.clear()
    return list(found_edges), _ends_of(con, tv, guess[0], guess[1], rows), guess, transaction


def _one_row_statement(con, tv, op, found, rows_name, old_name, columns):
    """_one_row_edges's statement (parsed) for a row of `columns` and, for each of its parameters in
    turn, the place of its value in the row's values followed by the guess's two; (None, None) when the
    base rule's SELECTs cannot read the row as parameters. Kept per view: the text does not depend on
    the values.
    """
    key = (op, tuple(found), rows_name, old_name, tuple(columns))
    kept = tv.__dict__.setdefault("_one_row_statements", {})
    if key in kept:
        return kept[key]
    made = (None, None)
    row_found = over_one_row(found, rows_name, old_name, columns, list(range(len(columns))))
    if row_found is not None:
        selects, places = row_found
        parts = ["SELECT 3, * FROM (" + " UNION ALL ".join(selects) + ")"]
        guess = [len(columns), len(columns) + 1]
        row_still = None
        if op < 0:
            still = tv.selects(con, head="__vesk_ivm_edges", closure=True)
            view_columns = list(zip(tv.columns, tv.types(con)))
            row_still = over_one_row(still, "__vesk_ivm_edges", old_name, view_columns, guess, len(places) + 1)
            if row_still is not None:
                parts.append("SELECT 4, * FROM (" + " UNION ALL ".join(row_still[0]) + ")")
                places = places + row_still[1]
        if op > 0 or row_still is not None:
            first = len(places) + 1
            parts.append(_numbered(_sql(_ends_rows(con, tv), tv, con), [first + p for p in _ends_places(con, tv)]))
            text = "SELECT *, txid_current() FROM (" + " UNION ALL ".join(parts) + ")"
            made = (parse_one_statement(con, text), places + guess)
    kept[key] = made
    return made


def _numbered(template, numbers):
    """`template` (no literals) with its `?` parameters numbered `$n` in turn by `numbers`."""
    parts = template.split("?")
    return parts[0] + "".join("$" + str(n) + part for n, part in zip(numbers, parts[1:]))


def _edge_guess(con, tv, columns, values):
    """The edge a written row most likely gives the base rule: its values in the columns named as the
    view's (or its two values, for a table of two columns), when their types are the view's; else None.
    A guess only saves a statement: the edges the rule gives are read all the same."""
    names = [str(c).lower() for c, _t in columns]
    wanted = [c.lower() for c in tv.columns]
    if all(c in names for c in wanted):
        places = [names.index(c) for c in wanted]
    elif len(columns) == 2:
        places = [0, 1]
    else:
        return None
    if [str(columns[i][1]) for i in places] != [str(t) for t in tv.types(con)]:
        return None
    guess = tuple(values[i] for i in places)
    return None if None in guess else guess


# A single-quoted literal, a double-quoted name, or an alias (`tN`, or `h` of the head) before a dot.
_TOKEN = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|\b(?:t\d+|h)(?=\.)")


def over_one_row(selects, rows_name, old_name, columns, values, first=1):
    """The engine's SELECTs (their mention of `rows_name` reading the written rows) with that mention
    reading one row of numbered parameters instead, and those parameters' values (of `values`, the row's
    in the order of `columns`); None when a SELECT names `rows_name` other than as one table of its FROM list, or reads
    `old_name` (whose CTE reads the rows too).

    The engine writes each SELECT as `SELECT ... FROM "a" AS t0, "b" AS t1 WHERE ...`, names quoted and
    constants as literals, so the mention and its columns are found outside literals token by token.
    """
    rows, old = quote_identifier(rows_name), quote_identifier(old_name)
    place = {quote_identifier(str(c)): (i, t) for i, (c, t) in enumerate(columns)}
    # Only the values the SELECTs read are parameters (DuckDB refuses any other), numbered as first read.
    numbers = {}
    out = []
    for select in selects:
        tokens = list(_TOKEN.finditer(select))
        mentions = [k for k, m in enumerate(tokens) if m.group(0) == rows]
        if len(mentions) != 1 or any(m.group(0) == old for m in tokens):
            return None
        item = tokens[mentions[0]]
        alias = re.match(r" AS (t\d+|h)\b", select[item.end():])
        if alias is None:
            return None
        alias = alias.group(1)
        pieces, at = [], 0
        for k, m in enumerate(tokens):
            if m.group(0) != alias:
                continue
            column = tokens[k + 1] if k + 1 < len(tokens) else None
            if column is None or column.start() != m.end() + 1 or column.group(0) not in place:
                return None
            position, sql_type = place[column.group(0)]
            number = numbers.setdefault(position, len(numbers) + first)
            pieces += [select[at:m.start()], "CAST($" + str(number) + " AS " + sql_type + ")"]
            at = column.end()
        text = "".join(pieces) + select[at:]
        # The mention leaves the FROM list (the list itself when it was all there was).
        mention = rows + " AS " + alias
        for spelled, by in ((", " + mention, ""), (mention + ", ", ""), (" FROM " + mention, "")):
            if text.count(spelled) == 1:
                text = text.replace(spelled, by)
                break
        else:
            return None
        out.append(text)
    return out, [values[position] for position in sorted(numbers, key=numbers.get)]


def _insert_edge(con, tv, a, b, known=None, alone=False, changes=None):
    """Put edge (a, b), which the tables hold already, into the view: the pairs of X x Y it lacks.

    When the view holds (a, b) already it holds X x Y too (every x reaches a,
    a reaches b, b reaches every y), and nothing is written. A keyed table is
    asked with the ends (a lookup by its key); a table without a key only
    before a large X x Y (a small one's statement leaves out the pairs held
    anyway, for less than a scan of the table costs). `known` are the ends
    when read already. `alone`: the statement runs in a transaction of its
    own, outside the caller's. `changes` (a PairChanges), when given, takes the pairs written.
    """
    xs, ys, held = known or _ends(con, tv, a, b)
    if held:
        return
    keyed = tv.keyed(con)
    back = _RETURNING if changes is not None else ""

    def run(statement, values):
        written = con.execute(statement, values)
        if changes is not None:
            changes.added += written.fetchall()

    if len(xs) * len(ys) > _PAIRS_HERE:
        if held is None and con.execute(_statement(con, tv, _HOLDS), [a, b]).fetchall()[0][0]:
            return
        run(_sql((_INSERT if keyed else _INSERT_ABSENT) + back, tv, con), [a, a, b, b])
        return
    # As two lists of equal length, one pair per place: DuckDB inserts them faster than the
    # product of two short lists.
    pairs = [[x for x in xs for _y in ys], [y for _x in xs for y in ys]]
    if not keyed:
        # No key fails a held pair: the pairs held are left out by the statement itself.
        run(_statement(con, tv, _INSERT_PAIRS_ABSENT + back), pairs + [xs])
        return
    if alone:
        # Most often the view holds none of the pairs, and a plain INSERT costs about half of one
        # that passes over held keys. A held pair fails it, in its own transaction, which is then
        # undone whole and changes nothing: the pairs go in again past the held ones.
        try:
            run(_statement(con, tv, _INSERT_PAIRS_NEW + back), pairs)
            return
        except duckdb.ConstraintException:
            pass
    run(_statement(con, tv, _INSERT_PAIRS + back), pairs)


def _delete_edge(con, tv, a, b, known=None, changes=None):
    """Take edge (a, b), which the tables lack already, out of the view.

    Every pair of X x Y that no path of what is left joins goes (a pair the
    view does not hold, deleted, changes nothing). `changes` (a PairChanges),
    when given, takes the pairs deleted.
    """
    base = tv.selects(con, closure=True)
    xs, ys, _held = known or _ends(con, tv, a, b)
    back = _RETURNING if changes is not None else ""
    if len(xs) * len(ys) > _PAIRS_HERE:
        deleted = con.execute(_sql(_DELETE + back, tv, con, base), [a, a, b, b])
        if changes is not None:
            changes.removed += deleted.fetchall()
        return
    in_ys = set(ys)
    outside = [x for x in xs if x not in in_ys]
    edges, reached = [], []
    for tag, s, d in con.execute(_statement(con, tv, _REGION, base), [ys, outside, ys]).fetchall():
        (edges if tag == 0 else reached).append((s, d))
    still = _still_joined(xs, in_ys, outside, edges, reached)
    gone = [(x, y) for x in xs for y in ys if (x, y) not in still]
    if gone:
        sources, targets = zip(*gone)
        deleted = con.execute(_statement(con, tv, _DELETE_ROWS + back), [list(sources), list(targets)])
        if changes is not None:
            changes.removed += deleted.fetchall()


def _ends_rows(con, tv):
    """The statement of an edge's ends (_ENDS_ROWS), and in a keyed table whether the view holds it."""
    return _ENDS_ROWS + (_HELD_ROW if tv.keyed(con) else "")


def _ends_places(con, tv):
    """The places of a and b (0 and 1) in the parameters of _ends_rows."""
    return (0, 1) * (2 if tv.keyed(con) else 1)


def _ends(con, tv, a, b):
    """X (a and the view's sources of a) and Y (b and the view's targets of b), as lists, and whether the
    view holds (a, b) (None when not asked: see _ends_rows)."""
    rows = con.execute(_statement(con, tv, _ends_rows(con, tv)), [(a, b)[p] for p in _ends_places(con, tv)])
    return _ends_of(con, tv, a, b, rows.fetchall())


def _ends_of(con, tv, a, b, rows):
    """X, Y and whether the view holds (a, b) (None when not asked), from the tagged rows of _ends_rows."""
    xs, ys, held = {a: None}, {b: None}, (False if tv.keyed(con) else None)
    for tag, x, y in rows:
        if tag == 0:
            xs[x] = None
        elif tag == 1:
            ys[y] = None
        else:
            held = True
    return list(xs), list(ys), held


def _still_joined(xs, in_ys, outside, edges, reached):
    """The pairs of xs and ys that a path of what is left joins (see the module's account).

    `edges` are the base rule's edges into ys, `reached` the pairs (x, w) of
    the view with x in `outside` and w outside ys at the start of one of them.
    """
    into = {}
    inside = {}
    for s, d in edges:
        into.setdefault(s, []).append(d)
        if s in in_ys:
            inside.setdefault(s, []).append(d)
    starts = {x: list(into.get(x, ())) for x in outside}
    for x, w in reached:
        starts[x].extend(into.get(w, ()))
    for x in xs:
        if x in in_ys:
            starts[x] = list(inside.get(x, ()))
    return {(x, y) for x, first in starts.items() for y in nodes_reached(first, inside)}


def _statement(con, tv, template, base=()):
    """`template` filled in for the view (_sql) and parsed, kept per view and template: DuckDB then runs
    it without parsing it again (about 0.5 ms of a statement of a few joins)."""
    kept = tv.__dict__.setdefault("_closure_statements", {})
    key = (template, tuple(base))
    statement = kept.get(key)
    if statement is None:
        statement = kept[key] = parse_one_statement(con, _sql(template, tv, con, base))
    return statement


def _sql(template, tv, con, base=()):
    """`template` with the view's table, columns and types and the CTEs' names filled in.

    The CTEs' names are prefixed so that no table the rules read is hidden by one.
    """
    names = {name: quote_identifier("__vesk_ivm_" + name)
             for name in ("xs", "ys", "edge", "inside", "outside", "entry", "kept", "gone")}
    src, dst = (quote_identifier(c) for c in tv.columns)
    ty = tv.types(con)
    return template.format(t=quote_identifier(tv.table), cols=tv.column_list(), src=src, dst=dst, ty0=ty[0],
                           ty1=ty[1], base=" UNION ".join(base), **names)


# The pairs a statement wrote or deleted, read back.
_RETURNING = " RETURNING {cols}"

# xs: the parameter a and what reaches it; ys: the parameter b and what it reaches.
_ENDS = ("{xs}(n) AS MATERIALIZED (SELECT CAST(? AS {ty0}) UNION SELECT {src} FROM {t} WHERE {dst} = ?), "
         "{ys}(n) AS MATERIALIZED (SELECT CAST(? AS {ty1}) UNION SELECT {dst} FROM {t} WHERE {src} = ?)")

# Edge (a, b) into the view: every pair of xs and ys it lacks (parameters a, a, b, b).
_INSERT = "INSERT OR IGNORE INTO {t} ({cols}) WITH " + _ENDS + " SELECT x.n, y.n FROM {xs} AS x, {ys} AS y"

# The same into a table without a key (the view's statements keep its rows distinct): the pairs p it
# lacks, by an anti-join with the table's rows from xs (a filter on the sources, which DuckDB skips row
# groups by; an anti-join with the whole table reads it all).
_ABSENT = " AS p ANTI JOIN (SELECT {src}, {dst} FROM {t} WHERE {held}) AS h ON h.{src} = p.s AND h.{dst} = p.d"
_INSERT_ABSENT = ("INSERT INTO {t} ({cols}) WITH " + _ENDS + " SELECT p.s, p.d FROM (SELECT x.n AS s, y.n AS d FROM "
                  "{xs} AS x, {ys} AS y)" + _ABSENT.replace("{held}", "{src} IN (SELECT n FROM {xs})"))

# The ends of edge (a, b) (parameters a, b), tagged: 0 the view's sources of a, 1 the view's targets of b.
_ENDS_ROWS = ("SELECT 0, {src}, NULL FROM {t} WHERE {dst} = ? UNION ALL SELECT 1, NULL, {dst} FROM {t} "
              "WHERE {src} = ?")
# With them in a keyed table (parameters a, b once more), tagged 2: the edge itself when the view holds
# it, a lookup by the key.
_HELD_ROW = " UNION ALL SELECT 2, NULL, NULL FROM {t} WHERE {src} = ? AND {dst} = ?"
# Whether the view holds edge (a, b) (parameters a, b).
_HOLDS = "SELECT count(*) FROM (SELECT 1 FROM {t} WHERE {src} = ? AND {dst} = ? LIMIT 1)"

# The pairs of two lists of equal length, place by place, into the view: past the pairs it holds, or
# none of which it holds.
_INSERT_PAIRS = "INSERT OR IGNORE INTO {t} ({cols}) SELECT unnest(CAST(? AS {ty0}[])), unnest(CAST(? AS {ty1}[]))"
_INSERT_PAIRS_NEW = "INSERT INTO {t} ({cols}) SELECT unnest(CAST(? AS {ty0}[])), unnest(CAST(? AS {ty1}[]))"
# The same only when (parameters 3 to 6) the table holds that many rows, the statement runs outside the
# write's transaction, and the base rule's SELECTs over the written row ({found}, parameters from the
# seventh) give the edge (a, b) and no other.
_INSERT_GUESSED = (_INSERT_PAIRS_NEW + " WHERE (SELECT count(*) FROM {t}) = $3 AND txid_current() <> $4 AND "
                   "(SELECT coalesce(bool_and(e.s = CAST($5 AS {ty0}) AND e.d = CAST($6 AS {ty1})), false) "
                   "FROM ({{found}}) AS e(s, d))").replace("CAST(? AS {ty0}[])", "CAST($1 AS {ty0}[])").replace(
                       "CAST(? AS {ty1}[])", "CAST($2 AS {ty1}[])")
# Into a table without a key (parameters: the two lists, then xs).
_INSERT_PAIRS_ABSENT = ("INSERT INTO {t} ({cols}) SELECT p.s, p.d FROM (SELECT unnest(CAST(? AS {ty0}[])) AS s, "
                        "unnest(CAST(? AS {ty1}[])) AS d)"
                        + _ABSENT.replace("{held}", "{src} IN (SELECT unnest(CAST(? AS {ty0}[])))"))

# The rows a delete of edge (a, b) is worked out from besides its ends (parameters ys, the nodes of xs
# outside ys, ys), tagged: 0 the base rule's edges into ys, 1 the view's pairs (x, w), x outside ys
# and w outside ys, w at the start of such an edge. The lists are tested with list_contains, which
# DuckDB filters the scans with, rather than joined.
_REGION = (
    "WITH {edge}(s, d) AS MATERIALIZED (SELECT b.{src}, b.{dst} FROM ({base}) AS b "
    "WHERE list_contains(CAST(? AS {ty1}[]), b.{dst})) "
    "SELECT 0, s, d FROM {edge} "
    "UNION ALL SELECT 1, r.{src}, r.{dst} FROM {t} AS r WHERE list_contains(CAST(? AS {ty0}[]), r.{src}) "
    "AND r.{dst} IN (SELECT s FROM {edge}) AND NOT list_contains(CAST(? AS {ty1}[]), r.{dst})")

_DELETE_ROWS = ("DELETE FROM {t} USING (SELECT unnest(CAST(? AS {ty0}[])) AS s, unnest(CAST(? AS {ty1}[])) AS d) AS g "
                "WHERE {t}.{src} = g.s AND {t}.{dst} = g.d")

# The same worked out by DuckDB (parameters a, a, b, b). `edge` holds the base rule's edges into ys,
# `inside` what they join among the nodes of ys, `entry` the nodes of ys that a source outside ys
# reaches first, and `kept` the pairs of xs and ys still joined by a path.
_DELETE = (
    "WITH RECURSIVE " + _ENDS
    + ", {edge}(s, d) AS MATERIALIZED (SELECT b.{src}, b.{dst} FROM ({base}) AS b"
    + " WHERE b.{dst} IN (SELECT n FROM {ys}))"
    + ", {inside}(s, d) AS (SELECT s, d FROM {edge} WHERE s IN (SELECT n FROM {ys})"
    + " UNION SELECT i.s, e.d FROM {inside} AS i, {edge} AS e WHERE e.s = i.d)"
    + ", {outside}(n) AS MATERIALIZED (SELECT n FROM {xs} WHERE n NOT IN (SELECT n FROM {ys}))"
    + ", {entry}(x, u) AS (SELECT s, d FROM {edge} WHERE s IN (SELECT n FROM {outside})"
    + " UNION SELECT r.{src}, e.d FROM {t} AS r, {edge} AS e WHERE e.s = r.{dst}"
    + " AND r.{src} IN (SELECT n FROM {outside}) AND e.s NOT IN (SELECT n FROM {ys}))"
    + ", {kept}(s, d) AS (SELECT x, u FROM {entry} UNION SELECT e.x, i.d FROM {entry} AS e, {inside} AS i"
    + " WHERE i.s = e.u UNION SELECT s, d FROM {inside} WHERE s IN (SELECT n FROM {xs}))"
    + ", {gone}(s, d) AS (SELECT {cols} FROM {t} WHERE {src} IN (SELECT n FROM {xs}) AND {dst} IN (SELECT n FROM {ys})"
    + " EXCEPT SELECT s, d FROM {kept})"
    + " DELETE FROM {t} USING {gone} AS g WHERE {t}.{src} = g.s AND {t}.{dst} = g.d")
