"""Boolean incremental views kept in the relation's own table, maintained by DuckDB statements.

A Boolean view whose rules each read the view at most once is kept in the
table that queries read (the relation's join table): that table IS the view.
The engine writes the view's rules as SELECTs over tables named by the caller
(`vesk_fivm_rule_sql`), and DuckDB evaluates them set-based, so the view's
rows live in DuckDB's storage, under its memory accounting:

- fill: the table emptied and filled by one recursive statement (the rules
  that do not read the view as its start, the others as its step);
- rows inserted into a base table: semi-naive, one recursive statement whose
  start is each rule with one mention of that table reading the new rows, and
  whose step is each rule with its mention of the view reading the rows found
  the round before; rows the view holds already are passed over (what follows
  from them is in the view already);
- rows deleted from a base table: delete and rederive. Every view row with a
  derivation through a deleted row (on the tables as they were) is found by
  one recursive statement and deleted; those that a rule still derives from
  what is left are inserted again, with what follows from them (as above).

A view that is the transitive closure of one base rule, kept in a table keyed
by its columns, takes a road without rounds for a few written rows
(fivm_closure_road.py).

All statements of one write run on the caller's connection, in its
transaction (or in one of their own): they see its uncommitted rows, and a
rollback takes them back together with the write.
"""

import duckdb

from ..sql.quoting import quote_identifier
from ..sql.execution import in_one_transaction, parse_one_statement, transaction_is_open
from .fivm_closure_memory import table_state
from .fivm_closure_road import PairChanges, carry_into_closure, over_one_row, runs_alone, usable_pairs

__all__ = ["TableView", "table_view_fits", "fill_table_view", "propagate_to_table_view"]

# Names of the CTEs the statements define.
_ROWS = "__vesk_ivm_rows"
_OLD = "__vesk_ivm_old"
_GONE = "__vesk_ivm_gone"
_BACK = "__vesk_ivm_back"
_STEP = "__vesk_ivm_step"
_EDGES = "__vesk_ivm_edges"
_FOUND = "__vesk_ivm_found"
_NEW = "__vesk_ivm_new"

# A write of more rows than this takes the semi-naive road (each edge of the closure road is a statement).
_CLOSURE_ROWS = 16


class TableView:
    """A view kept in `table`, whose columns are the view's (`columns`, in the view's order).

    `owned` says that the view's rules own the table (no one else writes it): a fill may then store it
    without its key, the view's own statements keeping each row once.
    """

    def __init__(self, view, table, columns, owned=False):
        self.view = view
        self.table = table
        self.columns = tuple(columns)
        self.owned = owned
        # The table holds each row once and no NULL, by the fill and the writes since (not by a key).
        self._distinct = False
        self._selects = {}
        self._parsed = {}
        self._columns = {}
        self._types = None
        self._keyed = None
        self._closure = None
        # Per start and written row's columns: the first round's SELECTs reading one row as parameters.
        self._over_row = {}

    def selects(self, con, reads=None, changed=None, delta=None, head=None, closure=False, derived=False):
        """The engine's SELECTs of the view's rules (see vesk_fivm_rule_sql); the view reads its table.

        With `closure`, those of the base rule whose transitive closure the view is
        (vesk_fivm_closure_rule_sql), or None when the view is no such closure. With `derived`, the
        rows the view's mentions read are the rules' own derivations: a join that only checks that
        such a row's end is an entity of its concept is left out (the row's end is one already).
        """
        reads = dict(reads or {})
        reads.setdefault(self.view, self.table)
        key = (tuple(sorted(reads.items())), changed, delta, head, closure, derived)
        if key not in self._selects:
            names = list(reads)
            function = "vesk_fivm_closure_rule_sql" if closure else "vesk_fivm_rule_sql"
            hit = con.execute("SELECT " + function + "(?, ?, ?, ?, ?, ?, ?)",
                              [self.view, names, [reads[n] for n in names], changed, delta, head,
                               derived]).fetchall()[0][0]
            self._selects[key] = None if hit is None and closure else list(hit or [])
        return self._selects[key]

    def parsed(self, con, sql):
        """`sql` parsed once (see parse_one_statement): a write's statements are the same text each time."""
        statement = self._parsed.get(sql)
        if statement is None:
            statement = self._parsed[sql] = parse_one_statement(con, sql)
        return statement

    def closure(self, con):
        """Whether the view is the transitive closure of a base rule and its table holds each row once and
        no NULL."""
        if self._closure is None:
            self._closure = len(self.columns) == 2 and self.selects(con, closure=True) is not None
        return self._closure and self.distinct(con)

    def distinct(self, con):
        """Whether the table holds each row once and no NULL: keyed by the view's columns, or kept so."""
        return self._distinct or self.keyed(con)

    def check_distinct(self, con):
        """After rows were written that may hold NULL: whether a table kept without a key still holds none."""
        if self._distinct and not self.keyed(con):
            t = quote_identifier(self.table)
            self._distinct = not con.execute("SELECT count(*) FROM (SELECT 1 FROM " + t + " WHERE " + " OR ".join(
                quote_identifier(c) + " IS NULL" for c in self.columns) + " LIMIT 1)").fetchall()[0][0]

    def table_columns(self, con, table, width):
        """(name, type) of each column of base `table`, read once (again when a row's width differs)."""
        columns = self._columns.get(table)
        if columns is None or len(columns) != width:
            described = con.execute("DESCRIBE SELECT * FROM " + quote_identifier(table)).fetchall()
            columns = self._columns[table] = [(row[0], row[1]) for row in described]
        return columns

    def types(self, con):
        """The types of the view's columns, as its table declares them."""
        if self._types is None:
            t = quote_identifier(self.table)
            described = dict((row[0], row[1]) for row in con.execute(
                "DESCRIBE SELECT " + self.column_list() + " FROM " + t).fetchall())
            self._types = [described[c] for c in self.columns]
        return self._types

    def keyed(self, con):
        """Whether the table's primary key is the view's columns (none of them then holds NULL)."""
        if self._keyed is None:
            keys = con.execute(
                "SELECT constraint_column_names FROM duckdb_constraints() WHERE lower(table_name) = lower(?) "
                "AND schema_name = current_schema() AND constraint_type = 'PRIMARY KEY'",
                [self.table]).fetchall()
            wanted = sorted(str(c).lower() for c in self.columns)
            self._keyed = any(sorted(str(c).lower() for c in row[0]) == wanted for row in keys)
        return self._keyed

    def column_list(self):
        return ", ".join(quote_identifier(c) for c in self.columns)

    def absent(self, alias, keyed=False):
        """The condition that the row `alias` holds is not in the view's table.

        In a table keyed by the view's columns no column holds NULL, and plain
        equalities let DuckDB skip the parts of the table the rows cannot be in.
        """
        t = quote_identifier(self.table)
        equal = " = " if keyed else " IS NOT DISTINCT FROM "
        return ("NOT EXISTS (SELECT 1 FROM " + t + " WHERE " + " AND ".join(
            t + "." + quote_identifier(c) + equal + alias + "." + quote_identifier(c) for c in self.columns) + ")")

    def anti_join(self, con, alias, rows=None):
        """` ANTI JOIN` of the view's table (or of `rows`, a subquery of its rows) on the columns of
        the row `alias` holds."""
        equal = " = " if self.distinct(con) else " IS NOT DISTINCT FROM "
        return (" ANTI JOIN " + (rows or quote_identifier(self.table)) + " AS v ON " + " AND ".join(
            "v." + quote_identifier(c) + equal + alias + "." + quote_identifier(c) for c in self.columns))


def table_view_fits(con, view, table):
    """Whether the view can be kept in `table`: no view reads `table`, and the view's rules read it at most
    once each or it is the transitive closure of a base rule."""
    if con.execute("SELECT vesk_fivm_views_for_table(?)", [table]).fetchall()[0][0]:
        return False
    recursive = con.execute("SELECT vesk_fivm_rule_sql(?, [], [], ?, ?, NULL)", [view, view, _STEP]).fetchall()[0][0]
    if len(recursive or []) <= 1:
        return True
    return con.execute("SELECT vesk_fivm_closure_rule_sql(?, [], [], NULL, NULL, NULL)", [view]).fetchall()[0][0] \
        is not None


def fill_table_view(con, tv):
    """Empty the view's table and fill it with the least fixpoint of the rules over the tables as they stand."""
    step = quote_identifier(_STEP)
    t, cols = quote_identifier(tv.table), tv.column_list()
    base = tv.selects(con, closure=True)
    if base is not None:
        # A closure: the base rule's edges once, then followed from the rows found the round before.
        edges = quote_identifier(_EDGES)
        src, dst = (quote_identifier(c) for c in tv.columns)
        ctes = (edges + " AS MATERIALIZED (" + " UNION ".join(base) + "), " + step + "(" + cols + ") AS (SELECT "
                + cols + " FROM " + edges + " UNION SELECT s." + src + ", e." + dst + " FROM " + step + " AS s, "
                + edges + " AS e WHERE e." + src + " = s." + dst + ")")
    else:
        # The step reads the rows derived so far: their ends are entities already.
        every = tv.selects(con, reads={tv.view: _STEP}, derived=True)
        start = [s for s in every if step + " AS" not in s]
        recursive = [s for s in every if step + " AS" in s]
        ctes = step + "(" + cols + ") AS (" + " UNION ".join(start + recursive) + ")" if start else None

    fill = ("WITH RECURSIVE " + ctes + " SELECT " + cols + " FROM " + step + " ORDER BY " + cols) if ctes else None
    # In the order of the columns: rows of one source share a few row groups, which lookups by source
    # skip to, and the key over the columns is built from rows in its own order (a fifth faster than
    # from rows in the order of the first column alone).
    state = table_state(con, tv)
    with state.lock:
        committed = not transaction_is_open(con)
        state.wrote(con, committed)
        tv.__dict__.pop("_pairs", None)
        _fill(con, tv, base, fill, committed)


def _fill(con, tv, base, fill, committed):
    """fill_table_view's writes, `committed` when the caller has no transaction open."""
    t, cols = quote_identifier(tv.table), tv.column_list()
    if committed:
        if tv.owned and _fill_owned_afresh(con, tv, base, fill):
            return
        if fill is not None and _fill_keyed_afresh(con, tv, fill):
            return

    def work():
        con.execute("DELETE FROM " + t)
        if fill is not None:
            con.execute("INSERT INTO " + t + " (" + cols + ") " + fill)

    in_one_transaction(con, work)
    # The fill's rows are distinct (UNION), though a table without the key may have taken NULLs; filled
    # in the caller's transaction, a rollback may bring back what the table held before.
    tv._distinct = committed
    tv.check_distinct(con)


def _fill_keyed_afresh(con, tv, fill):
    """Fill a table that holds nothing but the view's columns and its primary key over them by building
    a new one beside it, keyed once its rows are in, and putting it in the table's place. False (nothing
    done) for any other table.

    DuckDB keys rows one by one as they are inserted into a keyed table, but all at once when the key is
    added to a table that holds them, in a fraction of the time. The rows are committed before the key
    is added (a key over rows of the same transaction is built at its COMMIT, where running out of
    memory cannot be undone), and the new table takes the old one's place in one transaction, so that
    a failure at any step leaves the table as it was.
    """
    key = _bare_key(con, tv)
    cols = tv.column_list()
    return key is not None and _fill_afresh(
        con, tv, key, lambda fresh, _edges: con.execute("INSERT INTO " + fresh + " (" + cols + ") " + fill))


def _fill_afresh(con, tv, key, insert, walk=None):
    """Build a new table beside the view's, filled by `insert(fresh, edges)` (the quoted names of the
    new table and of the temporary ones it may use, two) in one transaction, keyed by `key` once committed when
    there is a key, and put it in the table's place. False (nothing done) when a table of those names
    exists or the catalog keeps the table from being replaced.

    `walk(fresh_name)`, when given and the caller's connection has no temporary table or view (which
    the engine's connections would not see), is tried first on the new table, made empty and
    committed: True when it filled it, False when `insert` is to (the table is then made again)."""
    names = ("__vesk_ivm_fill_" + tv.table, "__vesk_ivm_fill_edges_" + tv.table, "__vesk_ivm_fill_ranks_" + tv.table)
    taken, temporary = con.execute(
        "SELECT (SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) IN (lower(?), lower(?), lower(?))), "
        "(SELECT count(*) FROM duckdb_tables() WHERE temporary) + "
        "(SELECT count(*) FROM duckdb_views() WHERE temporary AND NOT internal)", list(names)).fetchall()[0]
    if taken:
        return False
    t = quote_identifier(tv.table)
    fresh, *edges = (quote_identifier(n) for n in names)
    create = "CREATE TABLE " + fresh + " AS SELECT * FROM " + t + " LIMIT 0"

    def build():
        con.execute(create)
        insert(fresh, edges)

    def swap():
        con.execute("DROP TABLE " + t)
        con.execute("ALTER TABLE " + fresh + " RENAME TO " + t)

    # Called with no transaction of the caller's open (fill_table_view).
    walked = False
    if walk is not None and not temporary:
        con.execute(create)
        try:
            walked = walk(names[0])
        finally:
            if not walked:
                con.execute("DROP TABLE IF EXISTS " + fresh)
    if not walked:
        in_one_transaction(con, build, caller_open=False)
    try:
        if key:
            con.execute("ALTER TABLE " + fresh + " ADD PRIMARY KEY (" + ", ".join(quote_identifier(c) for c in key)
                        + ")")
    except BaseException:
        con.execute("DROP TABLE IF EXISTS " + fresh)
        raise
    try:
        in_one_transaction(con, swap, caller_open=False)
    except BaseException as exc:
        con.execute("DROP TABLE IF EXISTS " + fresh)
        if isinstance(exc, duckdb.Error) and not isinstance(exc, duckdb.OutOfMemoryException):
            # Something the catalog holds keeps the table from being replaced: filled in place instead.
            return False
        raise
    return True


# A closure's fill takes at most this many statements, each of at least this many sources: every round
# of a statement reads all of the base rule's edges, and a source that reaches r nodes may take r rounds.
_FILL_PARTS = 8
_FILL_SOURCES = 20000
# Up to this many edges of the base rule, the closure is worked out by one statement, over every
# source (each statement of parts costs what the whole closure does on such a graph).
_FILL_WHOLE_EDGES = 150000
# The rows of one of DuckDB's row groups, and of three.
_ROW_GROUP_ROWS = 122880
_CLUSTER_ROWS = 3 * _ROW_GROUP_ROWS


def _fill_owned_afresh(con, tv, base, fill):
    """Fill a table that the view's rules own and that holds nothing but the view's columns (and maybe
    their key) by building a new one without the key beside it and putting it in the table's place.
    False (nothing done) for any other table.

    The table keeps no key: the view's statements leave out rows it holds (the key cost about as much
    as the closure itself to build, and as much memory as the table). A closure (`base`, its base
    rule's SELECTs) is worked out a range of sources at a time (_fill_closure), any other view by `fill`.
    """
    if _bare_key(con, tv, keyless=True) is None:
        return False
    cols = tv.column_list()

    def insert(fresh, edges):
        if base is not None:
            _fill_closure(con, tv, base, fresh, edges)
        elif fill is not None:
            con.execute("INSERT INTO " + fresh + " (" + cols + ") " + fill)

    walk = None if base is None else lambda fresh_name: _walk_closure(con, tv, base, fresh_name)
    if not _fill_afresh(con, tv, None, insert, walk):
        return False
    # The rows are distinct (UNION); a NULL end (which joins nothing) is a row of the view too.
    tv._keyed, tv._distinct = False, True
    tv.check_distinct(con)
    return True


def _fill_closure(con, tv, base, fresh, edges):
    """Insert into `fresh` the closure of the base rule (its SELECTs `base`), by way of the temporary table
    `edges` of its edges.

    Over more than `_FILL_WHOLE_EDGES` edges, the closure is worked out a range of sources at a time, in
    the order of the sources: each statement holds only its own rows while it runs (one recursive CTE
    over every source holds them all), and the rows of one source lie in a few row groups, which
    lookups by source skip to (a statement of many rows puts them in the order of their sources, a
    sort of its own rows alone). Over fewer, one statement works out every source straight into
    `fresh`, in the order the walk finds them: a one-edge insert reads X and Y from the pairs in memory
    rather than by source, and a copy by ranges of sources cost a fifth of the fill.
    """
    cols, step = tv.column_list(), quote_identifier(_STEP)
    src, dst = (quote_identifier(c) for c in tv.columns)
    edges, ranks = edges

    def walk(start, follow):
        return ("INSERT INTO " + fresh + " (" + cols + ") WITH RECURSIVE " + step + "(" + cols + ") AS (SELECT "
                + cols + " FROM " + start + " UNION SELECT s." + src + ", e." + dst + " FROM " + step + " AS s, "
                + follow + " AS e WHERE e." + src + " = s." + dst + ") SELECT " + cols + " FROM " + step)

    count = con.execute("CREATE TEMPORARY TABLE " + edges + " AS SELECT " + cols + " FROM (" + " UNION ".join(base)
                        + ") AS b").fetchall()[0][0]
    if count <= _FILL_WHOLE_EDGES:
        con.execute(walk(edges, edges))
        con.execute("DROP TABLE " + edges)
        return
    rank = quote_identifier("__vesk_ivm_source_rank")
    chunk = walk(ranks + " WHERE " + rank + " BETWEEN ? AND ?", ranks)
    con.execute("CREATE TEMPORARY TABLE " + ranks + " AS SELECT dense_rank() OVER (ORDER BY " + src + ") AS " + rank
                + ", " + cols + " FROM " + edges)
    con.execute("DROP TABLE " + edges)
    edges = ranks
    sources = con.execute("SELECT max(" + rank + ") FROM " + edges).fetchall()[0][0] or 0
    rows = _CLUSTER_ROWS + 1
    size = max(_FILL_SOURCES, -(-sources // _FILL_PARTS))
    for low in range(1, sources + 1, size):
        # A statement's rows go in the order of their sources unless they are few enough to lie in a few
        # row groups anyway (judged by the statement before; the first is ordered).
        ordered = chunk + (" ORDER BY " + src if rows > _CLUSTER_ROWS else "")
        rows = con.execute(ordered, [low, low + size - 1]).fetchall()[0][0]
    con.execute("DROP TABLE " + edges)


def _walk_closure(con, tv, base, fresh_name):
    """Whether the engine's walk of the graph wrote the closure of the base rule (its SELECTs `base`) into
    the committed, empty table `fresh_name`; False when its edges are outside the walk's terms (a NULL
    end, keys other than BIGINT or text, columns of another type than the keys'), and then the table
    may hold some rows.

    The edges are read without the tables that only test an end (an entity's table joined on its key)
    when the engine finds the base rule of that shape (vesk_fivm_closure_edges): their keys are read
    apart and looked up in memory. Else, or when that read is outside the walk's terms, the base
    rule's SELECTs are read as they are. The walk reads and writes on an engine connection, which
    sees what is committed and none of the caller's temporary tables (the caller makes sure it has
    none and no transaction open). Each pair is written once, as the SQL fill's UNION writes it.
    """
    src, dst = (quote_identifier(c) for c in tv.columns)
    # The edges with no end tested, in the four columns the walk reads (see vesk_closure_pairs_into).
    none = "CASE WHEN false THEN s END"
    edges = ("SELECT " + none + " AS a, s, t, " + none + " AS b FROM (SELECT " + src + " AS s, " + dst + " AS t FROM ("
             + " UNION ".join(base) + ") AS e) AS e")
    into = [fresh_name, tv.columns[0], tv.columns[1]]
    try:
        shaped, written = con.execute(
            "SELECT e IS NOT NULL, vesk_closure_pairs_into(?, ?, ?, coalesce(e[1], ?), coalesce(CAST(e[2] AS BIGINT), 0))"
            " FROM (SELECT vesk_fivm_closure_edges(?) AS e)", into + [edges, tv.view]).fetchall()[0]
        if written < 0 and shaped:
            # Nothing written: read again as B's SELECTs are.
            written = con.execute("SELECT vesk_closure_pairs_into(?, ?, ?, ?, 0)", into + [edges]).fetchall()[0][0]
    except duckdb.OutOfMemoryException:
        raise
    except duckdb.Error:
        # Whatever the engine's connection cannot read or write (a name it resolves otherwise, say):
        # the SQL fill reads and writes on the caller's own.
        return False
    return written >= 0


def _bare_key(con, tv, keyless=False):
    """The columns of the table's primary key when the table holds nothing but the view's columns and
    that key (no other constraint, default, index or table referring to it), else None. With `keyless`,
    a table of the view's columns alone gives [] (no key)."""
    # The table's columns, its constraints and those that refer to it, its indexes and whether it is
    # temporary, read by one statement.
    where = "database_name = current_database() AND schema_name = current_schema()"
    names, plains, kinds, nameds, owns, indexes, temporary = con.execute(
        "SELECT c.names, c.plains, k.kinds, k.nameds, k.owns, i.n, t.temporary FROM "
        "(SELECT list(column_name) AS names, list(column_default IS NULL) AS plains FROM duckdb_columns() "
        "WHERE lower(table_name) = lower($1) AND " + where + " AND NOT internal) AS c, "
        "(SELECT list(constraint_type) AS kinds, list(constraint_column_names) AS nameds, "
        "list(lower(table_name) = lower($1)) AS owns FROM duckdb_constraints() "
        "WHERE (lower(table_name) = lower($1) OR lower(referenced_table) = lower($1)) AND " + where + ") AS k, "
        "(SELECT count(*) AS n FROM duckdb_indexes() WHERE lower(table_name) = lower($1) AND " + where + ") AS i, "
        "(SELECT bool_or(temporary) AS temporary FROM duckdb_tables() WHERE lower(table_name) = lower($1) AND "
        + where + ") AS t", [tv.table]).fetchall()[0]
    columns = list(zip(names or [], plains or []))
    if sorted(str(c).lower() for c, _plain in columns) != sorted(c.lower() for c in tv.columns) \
            or not all(plain for _c, plain in columns):
        return None
    names = {str(c).lower() for c, _plain in columns}
    key = None
    for kind, named, own in zip(kinds or [], nameds or [], owns or []):
        if kind == "PRIMARY KEY" and own and key is None:
            key = list(named)
        elif not (kind == "NOT NULL" and own and {str(c).lower() for c in named} <= names):
            return None
    if key is None and keyless:
        key = []
    return key if key is not None and (key or keyless) and not indexes and temporary is False else None


def _following(con, tv, start):
    """A recursive CTE `_STEP` of the rows of the SELECTs `start` and every row that follows from them.

    Rows the view holds already are not passed over here: comparing each
    round with the whole view costs more than the rounds it spares while a
    write adds few rows (the price: a write that adds nothing new may still
    walk what follows from its rows). The caller inserts only the rows the
    view lacks.
    """
    cols, step = tv.column_list(), quote_identifier(_STEP)
    body = " UNION ".join(start + tv.selects(con, changed=tv.view, delta=_STEP, derived=tv.owned))
    return step + "(" + cols + ") AS (" + body + ")"


def _held_for(con, tv, rows):
    """The view's rows for the sources of `rows` (a CTE's quoted name) alone, as a subquery: DuckDB
    filters the table's scan by them (the row groups they cannot be in are skipped), which it does not
    for an anti join with the whole table. A table that may hold NULLs gives those too."""
    t, cols, first = quote_identifier(tv.table), tv.column_list(), quote_identifier(tv.columns[0])
    return ("(SELECT " + cols + " FROM " + t + " WHERE " + first + " IN (SELECT " + first + " FROM " + rows + ")"
            + ("" if tv.distinct(con) else " OR " + first + " IS NULL") + ")")


def _insert_absent(con, tv, ctes, params):
    """The INSERT of the rows of `_STEP` (defined by `ctes`) that the view's table lacks: the rows found
    once (materialized), then those the table's rows for their sources lack."""
    t, cols, step = quote_identifier(tv.table), tv.column_list(), quote_identifier(_STEP)
    found = quote_identifier(_NEW)
    sql = ("INSERT INTO " + t + " (" + cols + ") WITH RECURSIVE " + ", ".join(ctes) + ", " + found
           + " AS MATERIALIZED (SELECT DISTINCT " + cols + " FROM " + step + ") SELECT "
           + ", ".join("n." + quote_identifier(c) for c in tv.columns) + " FROM " + found + " AS n"
           + tv.anti_join(con, "n", _held_for(con, tv, found)))
    return sql, params


def _run_noted(con, tv, sql, params, changes, kind):
    """Run the write `sql`; with `changes` (a PairChanges), the rows it wrote or deleted (`kind`: "added"
    or "removed") read back by its RETURNING."""
    if changes is None:
        return con.execute(sql, params)
    rows = con.execute(sql + " RETURNING " + tv.column_list(), params).fetchall()
    getattr(changes, kind).extend(rows)
    return rows


def _rows_cte(name, columns, rows):
    """A CTE `name` of `rows` (tuples in the order of `columns`, (name, type) pairs) and its parameters."""
    casts, params = [], []
    for i, (_column, sql_type) in enumerate(columns):
        values = [row[i] for row in rows]
        kinds = {type(v) for v in values if v is not None}
        if len(kinds) <= 1 and not kinds & {str}:
            # Values of one kind (as a write's RETURNING gives them) go as they are, as a list of
            # the column's type: a parameter of no stated type has DuckDB plan the statement twice.
            params.append(values)
            casts.append("unnest(CAST(? AS " + sql_type + "[]))")
        else:
            # Texts (as the statement's text gives them) are read as the column's type.
            params.append([None if v is None else str(v) for v in values])
            casts.append("CAST(unnest(?::VARCHAR[]) AS " + sql_type + ")")
    names = ", ".join(quote_identifier(c) for c, _t in columns)
    return quote_identifier(name) + "(" + names + ") AS (SELECT " + ", ".join(casts) + ")", params


def propagate_to_table_view(con, tv, table, op, rows, write_transaction=None):
    """Carry rows inserted into (op 1) or deleted from (op -1) base `table` into the view's table.

    The write itself has happened already on `con`: `table` holds the inserted
    rows and lacks the deleted ones. `write_transaction`, when known, is the
    write's transaction number (`txid_current()`), by which a statement tells
    whether it runs in the caller's transaction or in one of its own.
    """
    if not rows:
        return
    table = str(table).lower()
    columns = tv.table_columns(con, table, len(rows[0]))
    rows_cte, params = _rows_cte(_ROWS, columns, rows)
    if len(rows) <= _CLOSURE_ROWS and tv.closure(con):
        old = _old_cte(table)
        one_row = (columns, rows[0]) if len(rows) == 1 else None
        if carry_into_closure(con, tv, table, op, (rows_cte, old), params, _ROWS, _OLD, one_row,
                              write_transaction):
            return
    # Past the closure's own road: pairs held in memory stand when the write is committed, brought
    # to it by the rows the statements write and delete.
    state = table_state(con, tv)
    with state.lock:
        pairs = usable_pairs(con, tv, state)
        changes = PairChanges() if pairs is not None and runs_alone(con, write_transaction) else None
        generation = state.wrote(con, True if changes is not None else None)
        _carry_by_rounds(con, tv, table, op, rows, columns, rows_cte, params, changes)
        if changes is not None:
            changes.kept(tv, pairs, generation)


def _carry_by_rounds(con, tv, table, op, rows, columns, rows_cte, params, changes=None):
    """propagate_to_table_view by the view's rules (rounds, or closure steps). `changes` (a PairChanges,
    given when the write is committed and its statements run in transactions of their own) takes the
    rows written and deleted."""
    if _reads_itself_twice(con, tv) or (op > 0 and tv.closure(con)):
        # An insert into a closure follows its base rule's edges, read once by the statement: a step
        # that joins the rows found with the base rule's tables would be planned as a product of the
        # tables with those rows (whose count DuckDB cannot know in a recursive statement).
        _carry_by_closure_steps(con, tv, table, op, rows_cte, params, changes)
        return
    if op > 0:
        # A table the rules own holds their derivations alone: its rows' ends are entities.
        start = tv.selects(con, changed=table, delta=_ROWS, derived=tv.owned)
        if start:
            over_row = _first_round_over_row(tv, start, columns, rows[0]) if len(rows) == 1 else None
            _insert_by_rounds(con, tv, rows_cte, params, start, over_row, changes)
        return
    in_one_transaction(con, lambda: _delete_and_rederive(con, tv, table, rows_cte, params, changes),
                       caller_open=False if changes is not None else None)


# A write's semi-naive rounds run one statement each up to this many; the rest, if any, by one
# recursive statement.
_ROUNDS_HERE = 6


def _first_round_over_row(tv, start, columns, row):
    """The first round's SELECTs `start` with their mention of `_ROWS` reading the one written `row` (of
    base-table `columns`) as parameters, and those parameters' values; None when a SELECT cannot.

    DuckDB then filters the tables the row joins by its values, and plans a statement of one join fewer
    in each SELECT (a round of same generation's four SELECTs of five joins: a sixth less).
    """
    key = (tuple(start), tuple(columns))
    if key not in tv._over_row:
        tv._over_row[key] = over_one_row(start, _ROWS, _OLD, columns, list(range(len(columns))))
    made = tv._over_row[key]
    if made is None:
        return None
    selects, places = made
    return selects, [row[p] for p in places]


def _insert_by_rounds(con, tv, rows_cte, params, start, over_row=None, changes=None):
    """Insert what the written rows `_ROWS` (defined by `rows_cte`) add to the view, a round at a time.

    `over_row`, for one written row, is the first round's SELECTs reading it as parameters and their
    values (_first_round_over_row), which take the place of `rows_cte` and `start`.

    Each round is an INSERT of the rows the round derives that the view lacks, returning them; the
    next round follows the rules from those rows alone (a row the view held already adds nothing
    that it does not hold: every rule reads the view once). The rows of a round are parameters of
    the next statement, so DuckDB joins the tables to those few rows, where a recursive statement
    joins them whole in every round. Past `_ROUNDS_HERE` rounds, one recursive statement follows
    the rest.

    The rounds are statements of their own (most writes take one): a round that fails leaves the
    view short of rows, never with a row it should not hold, and the caller derives it again.
    """
    t, cols = quote_identifier(tv.table), tv.column_list()
    step = tv.selects(con, changed=tv.view, delta=_STEP, derived=tv.owned)

    found_name = quote_identifier(_FOUND)

    def insert(ctes, selects, values):
        # The rows found, once; the view's rows are read for the sources found alone (_held_for).
        held = _held_for(con, tv, found_name)
        sql = ("INSERT INTO " + t + " (" + cols + ") WITH " + "".join(c + ", " for c in ctes) + found_name
               + " AS MATERIALIZED (" + " UNION ".join(selects) + ") SELECT DISTINCT "
               + ", ".join("n." + quote_identifier(c) for c in tv.columns) + " FROM " + found_name + " AS n"
               + tv.anti_join(con, "n", held) + " RETURNING " + cols)
        found = con.execute(tv.parsed(con, sql), values).fetchall()
        if changes is not None:
            changes.added += found
        if any(None in row for row in found):
            # Rules may derive rows with a NULL end, which a key would have refused.
            tv.check_distinct(con)
        return found

    found = insert([], *over_row) if over_row is not None else insert([rows_cte], start, params)
    columns = list(zip(tv.columns, tv.types(con)))
    rounds = 0
    while found and step:
        if rounds == _ROUNDS_HERE:
            last, values = _rows_cte(_FOUND, columns, found)
            sql, values = _insert_absent(con, tv, [last, _following(con, tv, ["SELECT " + cols + " FROM "
                                                                              + quote_identifier(_FOUND)])], values)
            _run_noted(con, tv, sql, values, changes, "added")
            tv.check_distinct(con)
            return
        frontier, values = _rows_cte(_STEP, columns, found)
        found = insert([frontier], step, values)
        rounds += 1


def _old_cte(table):
    """The CTE `_OLD`: `table` as it was before its rows `_ROWS` were deleted."""
    return (quote_identifier(_OLD) + " AS (SELECT * FROM " + quote_identifier(table) + " UNION ALL SELECT * FROM "
            + quote_identifier(_ROWS) + ")")


def _delete_and_rederive(con, tv, table, rows_cte, params, changes=None):
    t, cols, step = quote_identifier(tv.table), tv.column_list(), quote_identifier(_STEP)
    # Every view row with a derivation through a deleted row, on the tables as they were.
    # A table the rules own holds their derivations alone: the ends of its rows are entities, and are
    # not joined with their tables again. (The rows found each round keep those joins: without them
    # DuckDB plans the round as a product of a table with the rows found, whose count it cannot know.)
    start = tv.selects(con, reads={table: _OLD}, changed=table, delta=_ROWS, derived=tv.owned)
    if not start:
        return
    old = _old_cte(table)
    recursive = tv.selects(con, reads={table: _OLD}, changed=tv.view, delta=_STEP)
    gone = ("WITH RECURSIVE " + rows_cte + ", " + old + ", " + step + "(" + cols + ") AS ("
            + " UNION ".join(start + recursive) + ") SELECT DISTINCT " + cols + " FROM " + step)
    lost = con.execute("DELETE FROM " + t + " USING (" + gone + ") AS g WHERE " + _matched(con, tv, "g")
                       + " RETURNING " + cols, params).fetchall()
    if changes is not None:
        changes.removed += lost
    if not lost:
        return
    if tv.closure(con):
        _rederive_closure(con, tv, lost, changes)
        return
    # Those that a rule still derives from what is left come back, with what follows from them.
    gone_cte, gone_params = _rows_cte(_GONE, [(c, t_) for c, t_ in zip(tv.columns, tv.types(con))], lost)
    back = quote_identifier(_BACK) + "(" + cols + ") AS (" + " UNION ".join(tv.selects(con, head=_GONE)) + ")"
    start = ["SELECT " + cols + " FROM " + quote_identifier(_BACK)]
    sql, params = _insert_absent(con, tv, [gone_cte, back, _following(con, tv, start)], gone_params)
    _run_noted(con, tv, sql, params, changes, "added")


def _matched(con, tv, alias):
    """The condition that the view's table row is the row `alias` holds: by plain equalities in a table
    that holds no NULL (DuckDB then filters the table's scan by the rows' values), else matching NULLs."""
    t = quote_identifier(tv.table)
    equal = " = " if tv.distinct(con) else " IS NOT DISTINCT FROM "
    return " AND ".join(alias + "." + quote_identifier(c) + equal + t + "." + quote_identifier(c) for c in tv.columns)


def _walk(tv, start):
    """The recursive CTE `_STEP` of the rows of `start` and every pair that follows from them along the
    base rule's edges, the CTE `_EDGES`: two inputs joined on their ends, which DuckDB cannot plan as a
    product."""
    cols, step, edges = tv.column_list(), quote_identifier(_STEP), quote_identifier(_EDGES)
    src, dst = (quote_identifier(c) for c in tv.columns)
    return (step + "(" + cols + ") AS (" + start + " UNION SELECT s." + src + ", e." + dst + " FROM " + step
            + " AS s, " + edges + " AS e WHERE e." + src + " = s." + dst + ")")


def _rederive_closure(con, tv, deleted, changes=None):
    """Insert again those of the pairs `deleted` from a closure view's table that the base rule B still
    derives from what is left, with what follows from them.

    A deleted pair (x, y) still joined by a path of B takes the last node w of the path whose pair
    (x, w) the table still holds (or x itself): the pair after it comes from (x, w) and an edge of B,
    and every pair after that is a deleted one, one edge of B further. So only B's edges into the
    targets of the pairs deleted are read, and the walk joins those alone.
    """
    t = quote_identifier(tv.table)
    src, dst = (quote_identifier(c) for c in tv.columns)
    gone_cte, gone_params = _rows_cte(_GONE, list(zip(tv.columns, tv.types(con))), deleted)
    g, edges = quote_identifier(_GONE), quote_identifier(_EDGES)
    # A table without NULLs is matched by plain equalities, which DuckDB filters the scans by.
    equal = " = " if tv.distinct(con) else " IS NOT DISTINCT FROM "
    into = (edges + " AS MATERIALIZED (SELECT b." + src + ", b." + dst + " FROM (" + " UNION ".join(
        tv.selects(con, closure=True)) + ") AS b WHERE b." + dst + " IN (SELECT " + dst + " FROM " + g + ")"
            + ("" if equal == " = " else " OR b." + dst + " IS NULL") + ")")
    # The pairs deleted that an edge gives, or a pair the table holds and an edge after it.
    back = ("SELECT g." + src + ", g." + dst + " FROM " + g + " AS g JOIN " + edges + " AS e ON g." + src + equal
            + "e." + src + " AND g." + dst + equal + "e." + dst + " UNION SELECT g." + src + ", g." + dst + " FROM "
            + g + " AS g JOIN " + edges + " AS e ON g." + dst + equal + "e." + dst + " JOIN " + t + " AS v ON g."
            + src + equal + "v." + src + " AND v." + dst + " = e." + src)
    _run_noted(con, tv, *_insert_absent(con, tv, [gone_cte, into, _walk(tv, back)], gone_params), changes, "added")


def _reads_itself_twice(con, tv):
    """Whether a rule of the view reads the view twice (V(x, z) :- V(x, y), V(y, z)): its rounds cannot be
    one recursive statement, which names its own rows once a round. Such a view kept in a table is the
    transitive closure of its base rule (table_view_fits)."""
    return len(tv.selects(con, changed=tv.view, delta=_STEP)) > 1


def _carry_by_closure_steps(con, tv, table, op, rows_cte, params, changes=None):
    """Carry a write of base `table` (its rows `_ROWS`) into a closure view by following the base rule's
    edges B (the closure of V(x, y), B(y, z) is the view's), where the closure road does not take it
    (an edge with a NULL end, a table that may hold a row twice or a NULL, many rows).

    - insert: a pair the write adds has a path whose first new edge (a, b) comes after a prefix the view
      held (x = a or V(x, a)) and before any walk of B: the new edges and the view joined with them, then
      followed along B;
    - delete (delete and rederive): every pair with such a path through a lost edge, on the tables as they
      were, is deleted; a deleted pair (x, y) that B still gives, or that a pair V(x, w) left gives with
      B(w, y), comes back with what follows along B. A pair of a path from x to y left takes the first
      node w past the pairs of x left, (x, w) is then one of these, and the walk reaches y.

    A NULL end joins nothing (a pair with a NULL source is followed from its target only, one with a NULL
    target ends there); rows are matched to the table's with IS NOT DISTINCT FROM.
    """
    t, cols, step = quote_identifier(tv.table), tv.column_list(), quote_identifier(_STEP)
    src, dst = (quote_identifier(c) for c in tv.columns)
    found, edges = quote_identifier(_FOUND), quote_identifier(_EDGES)

    def edges_cte(reads):
        return edges + " AS MATERIALIZED (" + " UNION ".join(tv.selects(con, reads=reads, closure=True)) + ")"

    def walk(start):
        return _walk(tv, start)

    def after_prefix(rows):
        # The edges of `rows` and the pairs the view holds before them.
        return ("SELECT " + cols + " FROM " + rows + " UNION SELECT v." + src + ", f." + dst + " FROM " + t
                + " AS v, " + rows + " AS f WHERE f." + src + " = v." + dst)

    if op > 0:
        new = tv.selects(con, changed=table, delta=_ROWS, closure=True)
        if new:
            ctes = [rows_cte, found + " AS (" + " UNION ".join(new) + ")", edges_cte(None), walk(after_prefix(found))]
            _run_noted(con, tv, *_insert_absent(con, tv, ctes, params), changes, "added")
            tv.check_distinct(con)
        return

    def delete_and_rederive():
        lost = tv.selects(con, reads={table: _OLD}, changed=table, delta=_ROWS, closure=True)
        if not lost:
            return
        gone = ("WITH RECURSIVE " + ", ".join([rows_cte, _old_cte(table), found + " AS (" + " UNION ".join(lost)
                                                + ")", edges_cte({table: _OLD}), walk(after_prefix(found))])
                + " SELECT DISTINCT " + cols + " FROM " + step)
        deleted = con.execute("DELETE FROM " + t + " USING (" + gone + ") AS g WHERE " + _matched(con, tv, "g")
                              + " RETURNING " + cols, params).fetchall()
        if changes is not None:
            changes.removed += deleted
        if deleted:
            _rederive_closure(con, tv, deleted, changes)

    in_one_transaction(con, delete_and_rederive, caller_open=False if changes is not None else None)
