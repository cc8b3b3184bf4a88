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

All statements of one write run on the caller's connection, in its
transaction (or in one of their own): they see its uncommitted rows, and a
rollback takes them back together with the write.
"""

from ..model.loader_helpers import quote_identifier

__all__ = ["TableView", "table_view_fits", "fill_table_view", "propagate_to_table_view"]

_ROWS = "__vesk_ivm_rows"
_OLD = "__vesk_ivm_old"
_GONE = "__vesk_ivm_gone"
_BACK = "__vesk_ivm_back"
_STEP = "__vesk_ivm_step"


class TableView:
    """A view kept in `table`, whose columns are the view's (`columns`, in the view's order)."""

    def __init__(self, view, table, columns):
        self.view = view
        self.table = table
        self.columns = tuple(columns)
        self._selects = {}

    def selects(self, con, reads=None, changed=None, delta=None, head=None):
        """The engine's SELECTs of the view's rules (see vesk_fivm_rule_sql); the view reads its table."""
        reads = dict(reads or {})
        reads.setdefault(self.view, self.table)
        key = (tuple(sorted(reads.items())), changed, delta, head)
        hit = self._selects.get(key)
        if hit is None:
            names = list(reads)
            hit = con.execute("SELECT vesk_fivm_rule_sql(?, ?, ?, ?, ?, ?)",
                              [self.view, names, [reads[n] for n in names], changed, delta, head]).fetchall()[0][0]
            hit = self._selects[key] = list(hit or [])
        return hit

    def column_list(self):
        return ", ".join(quote_identifier(c) for c in self.columns)

    def absent(self, alias):
        """The condition that the row `alias` holds is not in the view's table."""
        t = quote_identifier(self.table)
        return ("NOT EXISTS (SELECT 1 FROM " + t + " WHERE " + " AND ".join(
            t + "." + quote_identifier(c) + " IS NOT DISTINCT FROM " + alias + "." + quote_identifier(c)
            for c in self.columns) + ")")


def table_view_fits(con, view, table):
    """Whether the view can be kept in `table`: its rules read the view at most once, and no view reads `table`."""
    recursive = con.execute("SELECT vesk_fivm_rule_sql(?, [], [], ?, ?, NULL)", [view, view, _STEP]).fetchall()[0][0]
    if len(recursive or []) > 1:
        return False
    return not con.execute("SELECT vesk_fivm_views_for_table(?)", [table]).fetchall()[0][0]


def _in_one_transaction(con, work):
    from ..model.model_sql import begin_unless_open

    opened = begin_unless_open(con)
    try:
        work()
        if opened:
            con.execute("COMMIT")
    except BaseException:
        if opened:
            con.execute("ROLLBACK")
        raise


def fill_table_view(con, tv):
    """Empty the view's table and fill it with the least fixpoint of the rules over the tables as they stand."""
    step = quote_identifier(_STEP)
    every = tv.selects(con, reads={tv.view: _STEP})
    start = [s for s in every if step + " AS" not in s]
    recursive = [s for s in every if step + " AS" in s]
    t, cols = quote_identifier(tv.table), tv.column_list()

    def work():
        con.execute("DELETE FROM " + t)
        if start:
            con.execute("INSERT INTO " + t + " (" + cols + ") WITH RECURSIVE " + step + "(" + cols + ") AS ("
                        + " UNION ".join(start + recursive) + ") SELECT " + cols + " FROM " + step)

    _in_one_transaction(con, work)


def _insert_following(con, tv, start):
    """Insert into the view the rows of the SELECTs `start` it lacks, and every row that follows from them."""
    if not start:
        return
    t, cols, step = quote_identifier(tv.table), tv.column_list(), quote_identifier(_STEP)
    recursive = tv.selects(con, changed=tv.view, delta=_STEP)

    def pruned(selects):
        return "SELECT * FROM (" + " UNION ".join(selects) + ") AS n WHERE " + tv.absent("n")

    body = pruned(start)
    if recursive:
        body += " UNION " + pruned(recursive)
    con.execute("INSERT INTO " + t + " (" + cols + ") WITH RECURSIVE " + step + "(" + cols + ") AS (" + body
                + ") SELECT " + cols + " FROM " + step)


def _load_rows(con, table, rows):
    """The written rows (in the table's column order) as the temp table _ROWS, typed as `table`."""
    r = quote_identifier(_ROWS)
    con.execute("CREATE OR REPLACE TEMP TABLE " + r + " AS SELECT * FROM " + quote_identifier(table) + " LIMIT 0")
    width = len(rows[0])
    # One list of texts per column, each cast to the column's type by the insert.
    columns = [[None if row[i] is None else str(row[i]) for row in rows] for i in range(width)]
    con.execute("INSERT INTO " + r + " SELECT " + ", ".join("unnest(?::VARCHAR[])" for _ in range(width)),
                columns)


def propagate_to_table_view(con, tv, table, op, rows):
    """Carry rows inserted into (op 1) or deleted from (op -1) base `table` into the view's table.

    The write itself has happened already on `con`: `table` holds the inserted
    rows and lacks the deleted ones.
    """
    if not rows:
        return
    table = str(table).lower()

    def work():
        _load_rows(con, table, rows)
        try:
            if op > 0:
                _insert_following(con, tv, tv.selects(con, changed=table, delta=_ROWS))
            else:
                _delete_and_rederive(con, tv, table)
        finally:
            for name, kind in ((_ROWS, "TABLE"), (_OLD, "VIEW"), (_GONE, "TABLE"), (_BACK, "TABLE")):
                con.execute("DROP " + kind + " IF EXISTS " + quote_identifier(name))

    _in_one_transaction(con, work)


def _delete_and_rederive(con, tv, table):
    t, cols, step = quote_identifier(tv.table), tv.column_list(), quote_identifier(_STEP)
    old, gone, back = quote_identifier(_OLD), quote_identifier(_GONE), quote_identifier(_BACK)
    # The table as it was before the write, for the derivations that went through a deleted row.
    con.execute("CREATE OR REPLACE TEMP VIEW " + old + " AS SELECT * FROM " + quote_identifier(table)
                + " UNION ALL SELECT * FROM " + quote_identifier(_ROWS))
    start = tv.selects(con, reads={table: _OLD}, changed=table, delta=_ROWS)
    if not start:
        return
    recursive = tv.selects(con, reads={table: _OLD}, changed=tv.view, delta=_STEP)
    body = " UNION ".join(start + recursive)
    con.execute("CREATE OR REPLACE TEMP TABLE " + gone + " AS WITH RECURSIVE " + step + "(" + cols + ") AS (" + body
                + ") SELECT " + cols + " FROM " + step)
    match = " AND ".join("g." + quote_identifier(c) + " IS NOT DISTINCT FROM " + t + "." + quote_identifier(c)
                         for c in tv.columns)
    con.execute("DELETE FROM " + t + " WHERE EXISTS (SELECT 1 FROM " + gone + " AS g WHERE " + match + ")")
    # Rows some rule still derives from what is left come back, with what follows from them.
    again = tv.selects(con, head=_GONE)
    con.execute("CREATE OR REPLACE TEMP TABLE " + back + " AS " + " UNION ".join(again))
    con.execute("INSERT INTO " + t + " (" + cols + ") SELECT " + cols + " FROM " + back)
    _insert_following(con, tv, tv.selects(con, changed=tv.view, delta=_BACK))
