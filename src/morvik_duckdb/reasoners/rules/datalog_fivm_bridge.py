"""Recursive relations maintained as the engine's incremental views instead of being recomputed.

With a model's `enable_fivm_bridge` set, two shapes of self-recursive relation
leave the engine's Datalog evaluation and become incremental views:

- a Boolean relationship stored in a join table (reachability over an edge
  relationship): one recursive rule, any number of base rules, no negation or
  aggregation; its view is `__fivm__<join table>`;
- a weighted property (a shortest distance) whose value travels along one
  join-table relationship, weighted by a Float or Integer column of that join
  table, under the TROPICAL (min, +) or REAL (sum, *) semiring, with base rules
  that give a constant to one literal identity; its view is
  `__fivm__<concept table>__<property>`.

`get_fivm_eligible_relations` picks them (the catalog sync leaves their rules
out of the engine's registration); `sync_fivm_bridge`, run by the evaluation
driver, registers each view once per model, seeds it from the rows its base
tables already hold, and at every pass copies the view into the relation's
table or column, which is what queries read. Between passes the connection
proxy carries every write into the views (proxy/write_propagation.py).

Decisions of our own:
- A new view is filled by one set-based propagation of each base table it
  reads (`fivm_bulk_load`), concept tables included, not by deleting and
  re-inserting the rows: the other views over those tables never see the rows
  twice, and nothing is lost when the load fails part-way.
- The copy of a Boolean view into its join table is one transaction (a failing
  insert leaves the table as it was) and writes only the difference: the pairs
  the view lost go, the pairs it gained come.
- The constants of a weighted view's base rules are kept in the view itself:
  at every pass each entity that a base rule matches now is seeded once, and a
  seed whose entity no longer matches is taken back, so the view's payload is
  the column's value as it stands; nothing is folded into the column after the
  copy (under REAL a constant would be counted twice).
"""

import math
import warnings

import duckdb

from ...dsl.concept_helpers import ConceptReference
from ...dsl.expression import Expression, PropertyReference, PropertyReferenceCall, RelationshipCall
from ...dsl.relationship import JoinTable, Property, Relationship
from ...sql.errors import MemoryLimitExceeded, RuleRefused, ViewWithoutNotes, engine_error
from ...sql.quoting import quote_identifier
from ...sql.model_session import concepts_of, session_of
from .datalog_scc import compute_sccs
from .datalog_semiring import REAL, TROPICAL, _declared_type_name, _numeric_body_columns
from ...compiler.fivm_table_views import TableView, fill_table_view, table_view_fits
from ...sql.refusals import RuleError

__all__ = [
    "WeightedEligibilityInfo",
    "get_fivm_eligible_relations",
    "sync_fivm_bridge",
]

_FIVM_PREFIX = "__fivm__"

_CREATE_BOOLEAN = "SELECT vesk_create_incremental_view_recursive(?, ?, ?, 'boolean');"
_CREATE_WEIGHTED = "SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?);"
_ADD_RULE = "SELECT vesk_add_incremental_view_rule(?, ?);"
_SEED = "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?);"


# ---------------------------------------------------------------------------
# Names and eligibility.


def _fivm_view_name(table_name):
    return _FIVM_PREFIX + str(table_name)


def _fivm_property_view_name(concept_table, prop_name):
    return _FIVM_PREFIX + str(concept_table) + "__" + str(prop_name)


def _holds(pairs, relation):
    return any(a is relation or b is relation for a, b in pairs)


def _recursive_rules(relation, rules):
    return [r for r in rules if any(bp is relation for bp, _kind in r.body_properties)]


def _head_of(rule):
    """(source reference, target) of the rule's head, whichever way the head is spelled, else None.

    `a.reach(b)` (a member call), `reach(a, b)` (the relationship called with
    both ends) and `dist(a, v)` (a property called with its owner and value)
    name one head; the bridge reads them alike so that every spelling of a
    rule takes the same road.
    """
    if not rule.consequences:
        return None
    head = rule.consequences[0]
    if isinstance(head, PropertyReferenceCall):
        if isinstance(head.prop_ref, PropertyReference):
            return head.prop_ref.concept_ref, head.target
        if isinstance(head.prop_ref, Property) and isinstance(head.target, tuple) and len(head.target) == 2:
            return head.target
        return None
    if isinstance(head, RelationshipCall) and len(head.args) == 2:
        return head.args[0], head.args[1]
    return None


def _head_value(rule):
    """The value the rule's head gives (its target), or None."""
    head = _head_of(rule)
    return None if head is None else head[1]


def _plain_head(rule):
    return _head_of(rule) is not None


def _single_key(concept):
    """Whether the concept's key is one bare value (one identifying field, or its own `id`)."""
    return concept is not None and len(getattr(concept, "identify_by", None) or {}) <= 1


def _boolean_shape_holds(relation, rules):
    mapping = relation.mapped_to
    recursive = _recursive_rules(relation, rules)
    if len(recursive) != 1 or any(r.head_aggregate for r in rules):
        return False
    # The view's rows are the bare keys its rule bodies project: heads written
    # some other way, qualified ends and composite keys stay with the engine.
    if not all(_plain_head(r) for r in rules):
        return False
    if getattr(mapping, "source_qualified", False) or getattr(mapping, "target_qualified", False):
        return False
    source, target = _rule_head_aliases(recursive[0])
    return _single_key(_concept_of(source)) and _single_key(_concept_of(target))


def get_fivm_eligible_relations(model):
    """The relations the bridge maintains now: empty unless the model's `enable_fivm_bridge` is set."""
    if not session_of(model).views.enabled:
        return set()
    rules = list(session_of(model).rules.registered or ())
    if not rules:
        return set()
    sccs, defining, adj, negated_edges, aggregate_edges = compute_sccs(rules)
    refused = session_of(model).views.refused or ()
    eligible = set()
    for component in sccs:
        if len(component) != 1:
            continue
        p = component[0]
        if not any(q is p for q in adj.get(p, ())):
            continue
        p_rules = defining.get(p) or []
        # A negated condition on stored values (`not_(n.w == 2)`) is a condition like any other;
        # a negation of a derived relation, or of this one, stays with the evaluation.
        negated = {(a, b) for a, b in negated_edges if defining.get(a)}
        if not p_rules or _holds(negated, p) or _holds(aggregate_edges, p):
            continue
        if isinstance(p, Relationship) and isinstance(p.mapped_to, JoinTable):
            if p.table_name not in refused and _boolean_shape_holds(p, p_rules):
                eligible.add(p)
        elif _weighted_eligibility_info(model, p, p_rules) is not None:
            eligible.add(p)
    return eligible


class WeightedEligibilityInfo:
    """What the weighted bridge needs of one eligible property."""

    def __init__(self, base_rules, semiring_name, weight_col, structural_relation, concept, pk_name, pk_sql_type):
        self.base_rules = base_rules
        self.semiring_name = semiring_name
        self.weight_col = weight_col
        self.structural_relation = structural_relation
        self.concept = concept
        self.pk_name = pk_name
        self.pk_sql_type = pk_sql_type


def _weighted_semiring_fivm_name(semiring):
    if semiring is TROPICAL:
        return "tropical"
    if semiring is REAL:
        return "real"
    return None


def _is_number(value):
    return isinstance(value, (int, float)) and not (isinstance(value, float) and math.isnan(value))


def _weighted_eligibility_info(model, p, rules):
    """The record of a property the weighted bridge can maintain, or None."""
    if not isinstance(p, Property) or getattr(p, "is_concept_to_concept", False):
        return None
    recursive = _recursive_rules(p, rules)
    if len(recursive) != 1:
        return None
    rule = recursive[0]
    semiring_name = _weighted_semiring_fivm_name(getattr(p, "semiring", None))
    if semiring_name is None:
        return None
    numeric = list(_numeric_body_columns(model, rule))
    if len(numeric) != 1:
        return None
    weight_table, weight_col = numeric[0]
    structural = [
        bp for bp, _kind in rule.body_properties
        if bp is not p and isinstance(bp, Relationship) and isinstance(bp.mapped_to, JoinTable)
    ]
    if len(structural) != 1 or structural[0].mapped_to.table_name != weight_table:
        return None
    from ...compiler.datalog_helpers import get_dest_table

    weight_type, weight = "", None
    for bp, _kind in rule.body_properties:
        if bp is p or isinstance(bp, Relationship):
            continue
        if get_dest_table(model, bp) == weight_table and (getattr(bp, "column_name", None) or bp.name) == weight_col:
            if getattr(bp, "target_type", None) is not None:
                weight_type = _declared_type_name(bp)
            weight = bp
            break
    if weight_type not in ("Float", "Integer"):
        return None
    concept = (concepts_of(model) or {}).get(p.source_concept_name)
    if concept is None or not getattr(concept, "identify_by", None):
        return None
    pk_name = next(iter(concept.identify_by))
    # The view computes exactly one body: any other condition would be dropped, so it stays with
    # the rules' evaluation.
    if not _weighted_body_holds(p, rule, structural[0], weight, concept, semiring_name):
        return None
    base_rules = [r for r in rules if r is not rule]
    for base in base_rules:
        if not _is_number(_head_value(base)):
            return None
        if not _constant_base_holds(p, base, concept, pk_name):
            return None
    pk_sql_type = getattr(concept.identify_by[pk_name], "sql_type", None) or "VARCHAR"
    return WeightedEligibilityInfo(base_rules, semiring_name, weight_col, structural[0], concept, pk_name,
                                   pk_sql_type)


def _conditions(filters):
    """The rule's conditions, each conjunction (`a & b`) taken apart."""
    found = []

    def visit(node):
        if isinstance(node, Expression) and node.op in ("&", "and"):
            visit(node.left)
            visit(node.right)
        else:
            found.append(node)

    for condition in filters or ():
        visit(condition)
    return found


def _member(ref, prop):
    """The entity reference whose `prop` `ref` reads (`n.prop`), else None."""
    if isinstance(ref, PropertyReference) and ref.prop_obj is prop:
        return ref.concept_ref
    return None


def _equality(node):
    """(left, right) of an equality condition, else None."""
    if isinstance(node, Expression) and node.op in ("=", "==") and type(node) is Expression:
        return node.left, node.right
    return None


def _is_node(ref, concept):
    """Whether `ref` stands for an entity of `concept` itself (not of a narrower or wider concept)."""
    return isinstance(ref, ConceptReference) and ref.concept is concept


def _link_ends(node, link):
    """(source, target) of a call of the link, in either spelling (`p.edge(q)`, `edge(p, q)`), else None."""
    if isinstance(node, PropertyReferenceCall) and isinstance(node.prop_ref, PropertyReference) \
            and node.prop_ref.prop_obj is link and not getattr(node, "is_optional", False):
        return node.prop_ref.concept_ref, node.target
    if isinstance(node, RelationshipCall) and node.rel is link and len(node.args) == 2 \
            and not getattr(node, "is_optional", False):
        return node.args[0], node.args[1]
    return None


def _weighted_body_holds(p, rule, link, weight, concept, semiring_name):
    """Whether the recursive rule is exactly the step the weighted view takes.

    The view extends the value of a link's source by the weight of that link's
    own row into the link's target: the head `q.p(p.p + e.w)` (`*` under REAL)
    over the link `p.edge(q)` and the weight's row `e` bound to both ends of it
    (`e.src == p`, `e.dst == q`), and nothing else. A filter, a second link, a
    narrower concept or another value would be dropped by the view.
    """
    if weight is None or len(rule.consequences) != 1:
        return False
    head = _head_of(rule)
    if head is None:
        return False
    head_node, value = head
    conditions = _conditions(rule.query.filters)
    if len(conditions) != 3:
        return False
    links = [ends for ends in (_link_ends(c, link) for c in conditions) if ends is not None]
    if len(links) != 1:
        return False
    source, target = links[0]
    if not (_is_node(source, concept) and _is_node(target, concept)) or source is target or head_node is not target:
        return False
    op = "+" if semiring_name == "tropical" else "*"
    if not (isinstance(value, Expression) and type(value) is Expression and value.op == op):
        return False
    operands = [value.left, value.right]
    rows = [_member(v, weight) for v in operands]
    reads = [_member(v, p) for v in operands]
    if not ((reads[0] is source and rows[1] is not None) or (reads[1] is source and rows[0] is not None)):
        return False
    row = rows[1] if reads[0] is source else rows[0]
    if row is source or row is target or not isinstance(row, ConceptReference):
        return False
    mapping = link.mapped_to
    bound = set()
    for c in conditions:
        if _link_ends(c, link) is not None:
            continue
        sides = _equality(c)
        if sides is None:
            return False
        for column_ref, end in (sides, sides[::-1]):
            if isinstance(column_ref, PropertyReference) and column_ref.concept_ref is row \
                    and isinstance(end, ConceptReference):
                column = getattr(column_ref.prop_obj, "column_name", None) or column_ref.name
                if end is source and column == mapping.source_key:
                    bound.add("source")
                    break
                if end is target and column == mapping.target_key:
                    bound.add("target")
                    break
        else:
            return False
    return bound == {"source", "target"}


def _constant_base_holds(p, base, concept, pk_name):
    """Whether a base rule gives its constant to the one entity whose identity equals a literal, and
    nothing more: `where(n.id == 1).define(n.p(0.0))`. Any other condition would not reach the view."""
    if len(base.consequences) != 1:
        return False
    head = _head_of(base)
    if head is None or not _is_node(head[0], concept):
        return False
    conditions = _conditions(base.query.filters)
    if len(conditions) != 1 or _equality(conditions[0]) is None:
        return False
    for ref, value in (_equality(conditions[0]), _equality(conditions[0])[::-1]):
        if isinstance(ref, PropertyReference) and ref.concept_ref is head[0] and ref.name == pk_name \
                and isinstance(value, (str, int, float)) and not isinstance(value, bool):
            return _base_rule_filter_literal(p, base) is not None
    return False


# ---------------------------------------------------------------------------
# Rule bodies as view SQL, and filling a new view.


def _concept_of(ref):
    return getattr(ref, "concept", ref)


def _rule_head_aliases(rule):
    """(source reference, target reference) of a rule whose head is a plain relationship call."""
    head = _head_of(rule)
    if head is None:
        name = getattr(rule, "name", None)
        raise RuleError(
            "FIVM bridge: rule '" + (str(rule) if name is None else str(name)) + "' consequence is not a plain "
            "relationship call -- not eligible for the bridge (this should have been excluded by "
            "get_fivm_eligible_relations already)"
        )
    return head


def _pk_property(concept_ref):
    identify_by = getattr(_concept_of(concept_ref), "identify_by", None) or {}
    pk_name = next(iter(identify_by), "id")
    return getattr(concept_ref, pk_name)


def _compile_rule_body_sql(rule):
    """The SQL of the rule's body projected to (source key, target key) of its head."""
    from ...query.query import Query

    source_ref, target_ref = _rule_head_aliases(rule)
    cloned = Query(rule.query.model, list(rule.query.filters))
    cloned.projections = [_pk_property(source_ref), _pk_property(target_ref)]
    return cloned.to_sql()


def _redirect_self_reference(sql, physical_table_name, fivm_view_name):
    quoted_physical = quote_identifier(physical_table_name)
    if quoted_physical not in sql:
        raise ValueError(
            "FIVM bridge: expected the recursive rule's own compiled SQL to reference " + quoted_physical
            + " (its own physical join table) at least once, but it didn't -- refusing to guess. Compiled SQL: "
            + sql
        )
    return sql.replace(quoted_physical, quote_identifier(fivm_view_name))


def _backfill_view(model, fivm_name, payload_columns=None):
    """Propagate the rows every base table of a new view holds now into that view alone.

    `payload_columns` maps a lower-cased table name to the column holding each
    row's payload (a weighted view's weights); other tables load as facts, or, for a
    weighted view, without a payload (the concept table its rule joins).
    """
    from ...fivm import bulk_load_entities, fivm_bulk_load

    con = session_of(model).database.con
    tables = con.execute("SELECT vesk_fivm_view_tables(?);", [fivm_name]).fetchall()[0][0] or []
    for table in tables:
        payload = (payload_columns or {}).get(str(table).lower())
        if payload is None and payload_columns:
            bulk_load_entities(con, fivm_name, table)
        else:
            fivm_bulk_load(con, fivm_name, table, payload_column=payload)


# ---------------------------------------------------------------------------
# Synchronisation.


def sync_fivm_bridge(model, eligible_relations):
    """Register each eligible relation's view once per model, then copy every view into its relation.

    Returns True when the views hold every rule of the model (none is left for
    the engine's evaluation), else False.
    """
    if not eligible_relations:
        return False
    sccs, defining, _adj, _neg, _agg = compute_sccs(list(session_of(model).rules.registered))
    registered = session_of(model).views.registered
    if registered is None:
        registered = set()
        session_of(model).views.registered = registered
    # Dependencies first: a view whose rules read another bridged relation's table then reads it
    # as this pass copied it.
    wanted = {id(r) for r in eligible_relations}
    ordered = [c[0] for c in sccs if len(c) == 1 and id(c[0]) in wanted]
    ordered += [r for r in eligible_relations if not any(r is o for o in ordered)]
    held = set()
    for relation in ordered:
        rules = defining.get(relation) or []
        if isinstance(relation, Relationship):
            if _sync_boolean_relationship_bridge(model, relation, rules, registered):
                held.update(id(r) for r in rules)
        elif isinstance(relation, Property):
            if _sync_weighted_property_bridge(model, relation, rules, registered):
                held.update(id(r) for r in rules)
    return all(id(r) in held for r in session_of(model).rules.registered)


def _key_sql_type(concept, table, column, con):
    """The type of a view's key column: the concept's first identifying field, else the table's column."""
    identify_by = getattr(concept, "identify_by", None) or {}
    if identify_by:
        sql_type = getattr(next(iter(identify_by.values())), "sql_type", None)
        if sql_type:
            return sql_type
    rows = con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) = lower(?) "
        "ORDER BY schema_name <> current_schema() LIMIT 1;", [table, column]).fetchall()
    return rows[0][0] if rows else "VARCHAR"


def _sync_boolean_relationship_bridge(model, relation, rules, registered):
    con = session_of(model).database.con
    mapping = relation.mapped_to
    physical_table = relation.table_name
    fivm_name = _fivm_view_name(physical_table)
    recursive = _recursive_rules(relation, rules)
    base_rules = [r for r in rules if r not in recursive]
    src_col, tgt_col = mapping.source_key, mapping.target_key
    if fivm_name not in registered:
        recursive_rule = recursive[0]
        source_ref, _target_ref = _rule_head_aliases(recursive_rule)
        pk_sql_type = _key_sql_type(_concept_of(source_ref), physical_table, src_col, con)
        schema = (quote_identifier(src_col) + " " + pk_sql_type + ", " + quote_identifier(tgt_col) + " "
                  + pk_sql_type)
        recursive_sql = _redirect_self_reference(_compile_rule_body_sql(recursive_rule), physical_table, fivm_name)
        try:
            con.execute(_CREATE_BOOLEAN, [fivm_name, schema, recursive_sql]).fetchall()
            for base in base_rules:
                con.execute(_ADD_RULE, [fivm_name, _compile_rule_body_sql(base)]).fetchall()
        except duckdb.Error as exc:
            if not _rule_refused(exc):
                raise
            _decline_relation(model, relation, fivm_name)
            return False
        kept = _table_views(model)
        kept.pop(fivm_name, None)
        if table_view_fits(con, fivm_name, physical_table):
            # The relation's table is the view: filled here, then kept by the writes themselves.
            # The rules own the table (its other writers leave out rows it holds themselves).
            tv = TableView(fivm_name, physical_table, (src_col, tgt_col), owned=True)
            try:
                fill_table_view(con._con if hasattr(con, "_con") else con, tv)
            except duckdb.OutOfMemoryException as exc:
                # DuckDB could not hold the fill within memory_limit (the table is as it was).
                _leave_to_evaluation(model, relation, fivm_name, exc)
                return False
            kept[fivm_name] = tv
            registered.add(fivm_name)
            return True
        try:
            _backfill_view(model, fivm_name)
        except Exception as exc:
            if isinstance(exc, duckdb.Error) and _rule_refused(exc):
                # A condition the views read but cannot keep over these columns' types.
                _decline_relation(model, relation, fivm_name)
                return False
            if not isinstance(engine_error(exc), MemoryLimitExceeded):
                raise
            _leave_to_evaluation(model, relation, fivm_name, exc)
            return False
        registered.add(fivm_name)
        # A view registered again (after a rollback emptied it) is copied whole once more, and so
        # is every other: the new view may read their tables, whose writes must then reach it.
        (session_of(model).views.tables_in_step or {}).clear()
    if fivm_name in _table_views(model):
        return True
    _copy_view_into_table(model, fivm_name, physical_table, src_col, tgt_col)
    return True


def _table_views(model):
    """View name -> TableView of the bridge's views kept in their relation's table."""
    kept = session_of(model).views.table_views
    if kept is None:
        kept = session_of(model).views.table_views = {}
    return kept


def _copy_view_into_table(model, fivm_name, table, src_col, tgt_col):
    """Make the relation's join table hold the view's rows, in one transaction.

    The first pass after a view is registered (or after a pass that failed)
    writes the difference between the whole view and the table: the pairs
    the view lost are deleted and the pairs it gained inserted. It also has
    the engine note every row the view gains or loses from then on, so each
    later pass writes only those rows: a write and the query after it cost
    what they change, not what the relation holds.
    """
    in_step = session_of(model).views.tables_in_step
    if in_step is None:
        in_step = session_of(model).views.tables_in_step = {}
    shape = in_step.pop(fivm_name, None)
    if shape is not None:
        # Out of step until the changes are written: a failure below leaves the next pass the
        # whole copy, since the engine handed its notes out already.
        changes = _view_changes(model, fivm_name)
        if changes is not None:
            try:
                _write_view_changes(model, table, src_col, tgt_col, shape, changes)
            except _PairHeldAlready:
                pass
            else:
                in_step[fivm_name] = shape
                return
    con = session_of(model).database.con
    con.execute("SELECT vesk_fivm_record_changes(?);", [fivm_name]).fetchall()
    _write_whole_view(model, fivm_name, table, src_col, tgt_col)
    in_step[fivm_name] = _TableShape(con, table, (src_col, tgt_col))


class _TableShape:
    """The types of a join table's two key columns, and whether they are its primary key."""

    def __init__(self, con, table, columns):
        rows = dict(con.execute(
            "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
            "AND schema_name = current_schema();", [table]).fetchall())
        self.types = tuple(rows.get(str(c).lower(), "VARCHAR") for c in columns)
        keys = con.execute(
            "SELECT constraint_column_names FROM duckdb_constraints() WHERE lower(table_name) = lower(?) "
            "AND schema_name = current_schema() AND constraint_type IN ('PRIMARY KEY', 'UNIQUE');", [table]).fetchall()
        wanted = sorted(str(c).lower() for c in columns)
        self.keyed = any(sorted(str(c).lower() for c in row[0]) == wanted for row in keys)
        # Writes to a table that views read go through the connection's pipeline, which carries
        # them into those views; the others go straight to DuckDB.
        self.read_by_views = bool(con.execute("SELECT vesk_fivm_views_for_table(?);", [table]).fetchall()[0][0])


def _in_one_transaction(con, statements):
    """Run (sql, params) pairs in the caller's transaction, or in one of their own when none is open."""
    from ...sql.execution import in_one_transaction

    if len(statements) == 1:
        con.execute(*statements[0])
        return

    def work():
        for sql, params in statements:
            con.execute(sql, params)

    in_one_transaction(con, work)


def _write_whole_view(model, fivm_name, table, src_col, tgt_col):
    t, s, g = quote_identifier(table), quote_identifier(src_col), quote_identifier(tgt_col)
    con = session_of(model).database.con
    if not con.execute("SELECT EXISTS (SELECT 1 FROM " + t + ");").fetchall()[0][0]:
        # An empty table (the first pass of a new view) takes the view as it is, read once.
        con.execute("INSERT INTO " + t + " (" + s + ", " + g + ") SELECT * EXCLUDE (payload) FROM vesk_fivm_view(?);",
                    [fivm_name])
        return
    _in_one_transaction(con, [
        ("DELETE FROM " + t + " WHERE NOT EXISTS (SELECT 1 FROM vesk_fivm_view(?) AS v WHERE v." + s + " = " + t
         + "." + s + " AND v." + g + " = " + t + "." + g + ");", [fivm_name]),
        ("INSERT INTO " + t + " (" + s + ", " + g + ") SELECT * EXCLUDE (payload) FROM vesk_fivm_view(?) EXCEPT "
         "SELECT " + s + ", " + g + " FROM " + t + ";", [fivm_name]),
    ])


def _view_changes(model, fivm_name):
    """(columns..., change) of each row the view gained or lost since the last pass; None when the
    engine kept no notes (the view was reset or defined again behind the bridge's back).

    Read on a cursor of its own: the engine's views read no table, and a refusal must not abort
    a transaction the caller holds open.
    """
    cursor = _own_cursor(session_of(model).database.con)
    try:
        return cursor.execute("SELECT * EXCLUDE (payload) FROM vesk_fivm_view_changes(?);", [fivm_name]).fetchall()
    except Exception as exc:
        if not isinstance(engine_error(exc), ViewWithoutNotes):
            raise
        return None
    finally:
        cursor.close()


class _PairHeldAlready(Exception):
    """A pair the view gained is in its table already: some other writer put it there."""


def _write_view_changes(model, table, src_col, tgt_col, shape, changes):
    """Delete the pairs the view lost since the last pass and insert those it gained.

    Into a table keyed by the pair, the gained pairs are inserted plainly: one
    the table holds already fails the insert, which is then undone, and the
    caller copies the whole view instead (`_PairHeldAlready`). Inside a
    transaction the caller holds, where a failure would abort it, and into a
    table without that key, a pair the table holds is passed over instead.
    """
    if not changes:
        return
    con = session_of(model).database.con if shape.read_by_views else session_of(model).database.con._con
    t, s, g = quote_identifier(table), quote_identifier(src_col), quote_identifier(tgt_col)
    pairs = ("(SELECT CAST(unnest(?) AS " + shape.types[0] + ") AS " + s + ", CAST(unnest(?) AS " + shape.types[1]
             + ") AS " + g + ") AS d")
    matches = "d." + s + " IS NOT DISTINCT FROM " + t + "." + s + " AND d." + g + " IS NOT DISTINCT FROM " + t + "." + g
    lost = [row for row in changes if row[2] < 0]
    gained = [row for row in changes if row[2] > 0]
    from ...sql.execution import transaction_is_open

    guarded = not shape.keyed or transaction_is_open(con)
    statements = []
    if lost:
        statements.append(("DELETE FROM " + t + " WHERE EXISTS (SELECT 1 FROM " + pairs + " WHERE " + matches + ");",
                           [[_text(r[0]) for r in lost], [_text(r[1]) for r in lost]]))
    if gained:
        absent = ";"
        if guarded:
            absent = " ON CONFLICT DO NOTHING;" if shape.keyed else (
                " WHERE NOT EXISTS (SELECT 1 FROM " + t + " WHERE " + matches + ");")
        statements.append(("INSERT INTO " + t + " (" + s + ", " + g + ") SELECT d." + s + ", d." + g + " FROM " + pairs
                           + absent, [[_text(r[0]) for r in gained], [_text(r[1]) for r in gained]]))
    try:
        _in_one_transaction(con, statements)
    except duckdb.ConstraintException as exc:
        if guarded:
            raise
        raise _PairHeldAlready() from exc


def _own_cursor(con):
    """A cursor of the library's own on `con` (the model's connection, or a raw one)."""
    own = getattr(con, "own_cursor", None)
    return own() if own is not None else con.cursor()


def _text(value):
    # Sent as text and cast to the column's type in SQL: one list type whatever the key's type.
    return None if value is None else str(value)


def _leave_to_evaluation(model, relation, fivm_name, exc):
    """Give a relation whose view the engine refused for memory back to the rules' evaluation.

    The view is emptied (its memory given back) and the relation is derived in
    full from then on, by the evaluation that keeps its rows in DuckDB: never a
    view short of rows its tables hold.
    """
    cursor = _own_cursor(session_of(model).database.con)
    try:
        cursor.execute("SELECT vesk_fivm_reset(?);", [fivm_name]).fetchall()
    finally:
        cursor.close()
    _note_refused(model, relation)
    warnings.warn(
        "vesk: the incremental view of relation '" + str(relation.name) + "' was refused (" + str(exc)
        + "); the relation is evaluated in full instead", RuntimeWarning, stacklevel=2)


def _note_refused(model, relation):
    """Keep the relation out of the bridge from now on (get_fivm_eligible_relations reads this)."""
    refused = session_of(model).views.refused
    if refused is None:
        refused = session_of(model).views.refused = set()
    refused.add(relation.table_name)


def _rule_refused(exc):
    """Whether the engine refused one of a view's rules: a shape its incremental views do not keep."""
    return isinstance(engine_error(exc), RuleRefused)


def _decline_relation(model, relation, fivm_name):
    """Leave a relation whose rules the incremental views cannot keep to the rules' evaluation.

    Declined as the bridge declines the shapes it never takes: the view is
    forgotten (no write reaches it) and the relation is derived in full from
    then on.
    """
    cursor = _own_cursor(session_of(model).database.con)
    try:
        if fivm_name.lower() in [str(v).lower() for v in
                                 cursor.execute("SELECT vesk_fivm_view_names();").fetchall()[0][0] or ()]:
            cursor.execute("SELECT vesk_drop_incremental_view(?);", [fivm_name]).fetchall()
    finally:
        cursor.close()
    invalidate = getattr(session_of(model).database.con, "_invalidate_fivm_view_memo", None)
    if invalidate is not None:
        invalidate()
    _table_views(model).pop(fivm_name, None)
    _note_refused(model, relation)


def _append_once(records, record):
    # A registration made again (after a failure, or after a rollback emptied
    # the view) must not make the write paths propagate a row twice.
    if record not in records:
        records.append(record)


def _sync_weighted_property_bridge(model, p, rules, registered):
    info = _weighted_eligibility_info(model, p, rules)
    if info is None:
        return False
    con = session_of(model).database.con
    node_table = info.concept.table_name
    pk_col = info.pk_name
    prop_col = getattr(p, "column_name", None) or p.name
    mapping = info.structural_relation.mapped_to
    edge_table, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
    fivm_name = _fivm_property_view_name(node_table, p.name)
    if fivm_name not in registered:
        schema = quote_identifier(pk_col) + " " + info.pk_sql_type
        # The node reached is an entity of the concept (the join with its table): an edge whose end
        # is no stored entity carries no value, as the rules' evaluation reads it.
        recursive_sql = (
            "SELECT e." + quote_identifier(tgt_key) + " FROM " + quote_identifier(fivm_name) + " AS p1 JOIN "
            + quote_identifier(edge_table) + " AS e ON e." + quote_identifier(src_key) + " = p1."
            + quote_identifier(pk_col) + " JOIN " + quote_identifier(node_table) + " AS n ON n."
            + quote_identifier(pk_col) + " = e." + quote_identifier(tgt_key)
        )
        con.execute(_CREATE_WEIGHTED, [fivm_name, schema, recursive_sql, info.semiring_name]).fetchall()
        weighted = session_of(model).views.weighted_meta
        if weighted is None:
            weighted = session_of(model).views.weighted_meta = {}
        _append_once(weighted.setdefault(edge_table.lower(), []),
                     {"fivm_name": fivm_name, "weight_col": info.weight_col})
        if node_table.lower() != edge_table.lower():
            # The rule joins the concept's table for the node reached: its rows carry no weight.
            _append_once(weighted.setdefault(node_table.lower(), []), {"fivm_name": fivm_name, "weight_col": None})
        reseed = session_of(model).views.reseed_meta
        if reseed is None:
            reseed = session_of(model).views.reseed_meta = {}
        seeded = _seeded_keys(model, fivm_name)
        seeded.clear()
        for base in info.base_rules:
            _seed_constant_base_rule(model, fivm_name, base)
            _append_once(reseed.setdefault(node_table.lower(), []), {
                "fivm_name": fivm_name, "pk_col": pk_col, "filter_literal": _base_rule_filter_literal(p, base),
                "payload": _head_value(base),
            })
        _backfill_view(model, fivm_name, {edge_table.lower(): info.weight_col})
        registered.add(fivm_name)
    else:
        _reconcile_seeds(model, fivm_name, info.base_rules, info.semiring_name)
    con.execute("UPDATE " + quote_identifier(node_table) + " SET " + quote_identifier(prop_col) + " = NULL;")
    con.execute(
        "UPDATE " + quote_identifier(node_table) + " SET " + quote_identifier(prop_col)
        + " = fivm.payload FROM (SELECT * FROM vesk_fivm_view(?)) AS fivm(pk_val, payload) WHERE "
        + quote_identifier(node_table) + "." + quote_identifier(pk_col) + " = fivm.pk_val;", [fivm_name])
    return True


# ---------------------------------------------------------------------------
# Constant base rules.


def _identity_literals(query):
    """Concept name -> the literals the query's filters bind that concept's `id` to by equality."""
    bound = {}

    def literal(value):
        return isinstance(value, (str, int, float))

    def visit(node):
        if not isinstance(node, Expression):
            return
        if node.op in ("&", "and"):
            visit(node.left)
            visit(node.right)
            return
        if node.op not in ("=", "=="):
            return
        for ref, value in ((node.left, node.right), (node.right, node.left)):
            if isinstance(ref, PropertyReference) and ref.name == "id" and literal(value):
                name = getattr(_concept_of(ref.concept_ref), "_concept_name", None)
                if name is not None:
                    bound.setdefault(name, set()).add(value)

    for condition in getattr(query, "filters", None) or ():
        visit(condition)
    return bound


def _base_rule_filter_literal(p, base_rule):
    literals = _identity_literals(base_rule.query).get(p.source_concept_name)
    if literals is None or len(literals) != 1:
        return None
    return next(iter(literals))


def _matching_identities(base_rule):
    from ...query.query import Query

    source_ref, _value = _rule_head_aliases(base_rule)
    matching = Query(base_rule.query.model, list(base_rule.query.filters))
    matching.projections = [_pk_property(source_ref)]
    return [row[0] for row in session_of(base_rule.query.model).database.con.execute(matching.to_sql()).fetchall()]


def _seeded_keys(model, fivm_name):
    """Key text -> payload seeded into a weighted view; the reseed on insert writes it too."""
    seeded = session_of(model).views.seeded_keys
    if seeded is None:
        seeded = session_of(model).views.seeded_keys = {}
    return seeded.setdefault(fivm_name, {})


def _seed(model, fivm_name, key, constant, op_type=1):
    session_of(model).database.con.execute(_SEED, [fivm_name, fivm_name, op_type, [str(key)], str(constant)]).fetchall()


def _seed_constant_base_rule(model, fivm_name, base_rule):
    constant = _head_value(base_rule)
    seeded = _seeded_keys(model, fivm_name)
    for key in _matching_identities(base_rule):
        _seed(model, fivm_name, key, constant)
        seeded[str(key)] = str(constant)


def _reconcile_seeds(model, fivm_name, base_rules, semiring_name):
    """Seed the entities the base rules match now and were not seeded; take back seeds whose entity went."""
    wanted = {}
    for base in base_rules:
        constant = _head_value(base)
        for key in _matching_identities(base):
            key = str(key)
            if key in wanted:
                constant = min(wanted[key], constant) if semiring_name == "tropical" else wanted[key] + constant
            wanted[key] = constant
    seeded = _seeded_keys(model, fivm_name)
    for key in [k for k in seeded if k not in wanted]:
        _seed(model, fivm_name, key, seeded[key], -1)
        del seeded[key]
    for key, constant in wanted.items():
        if seeded.get(key) != str(constant):
            _seed(model, fivm_name, key, constant)
            seeded[key] = str(constant)
