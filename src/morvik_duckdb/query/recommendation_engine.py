"""Join-pattern recommendations: a plain-text report of materialisation advice for one query.

The analysis functions collect the query's concept variables, find the
cycles of its join graph and name each join by its table and key columns;
`recommend` writes the report. Nothing here touches the database or runs
any of the SQL it writes, and nothing read is changed.

Node and mapping kinds are told apart by their exact class (from the node
registry), so a subclass of a listed class is not recognised.

The cycle search visits simple paths, whose number grows exponentially with
the number of aliases; it stops after `CYCLE_SEARCH_STEPS` steps, and the
report then says that more cycles may exist.
"""

from ..dsl.nodes import field_of, node_classes
from ..sql.model_session import session_of

__all__ = [
    "CYCLE_SEARCH_STEPS",
    "collect_concept_refs",
    "default_rel_join_table_name",
    "find_cycles",
    "get_join_step_info",
    "get_pk",
    "get_rel_join_info",
    "recommend",
]

# Walk steps (paths extended by one alias) the cycle search makes at most.
CYCLE_SEARCH_STEPS = 100_000

_SELF_JOIN_NOTE = (
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} more "
    "than once,\n"
    "  -- and vesk_create_incremental_view rejects a query that names one table twice. Use "
    "Option A or C."
)

_RULE = "=" * 42
_PY_FENCE = "  ```python"
_SQL_FENCE = "  ```sql"
_END_FENCE = "  ```"
_OPTION_A = (
    "  -- Option A: Materialize as a physical table (recommended for static data and maximum "
    "performance)"
)
_OPTION_C = "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)"
_TRUNCATED = (
    "  (The cycle search stopped after {steps} steps: this join graph may hold further cycles.)"
)


def _concept_name(concept):
    """A concept's name (a member called "name" does not hide it)."""
    name = getattr(concept, "_concept_name", None)
    return name if name is not None else concept.name


# ---------------------------------------------------------------------------
# Join-graph analysis


def collect_concept_refs(expr, refs=None):
    """Record every concept reference under `expr` in `refs` (alias -> reference)."""
    if refs is None:
        refs = {}
    c = node_classes()
    operands = _operand_readers(c)
    stack = [expr]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        kind = type(node)
        if kind is c.ConceptReference:
            refs[node.alias] = node
            continue
        read = operands.get(kind)
        below = read(node) if read is not None else ()
        stack.extend(reversed([b for b in below if b is not None]))
    return refs


def _operand_readers(c):
    """The operands searched below each node class (exact classes; other kinds end the search)."""
    return {
        c.PropertyReference: lambda node: [node.concept_ref],
        c.RelationshipCall: lambda node: list(node.args),
        c.Expression: lambda node: [node.left, node.right],
        c.DistinctExpression: lambda node: list(node.exprs),
        c.FunctionCallExpression: _call_operands,
        c.AggregateExpression: _aggregate_operands,
        c.NegatedExpression: lambda node: [node.expr],
        c.PresenceExpression: lambda node: [node.expr],
    }


def _call_operands(node):
    below = []
    for arg in node.args:
        if isinstance(arg, list):
            below.extend(arg)
        else:
            below.append(arg)
    return below


def _aggregate_operands(node):
    below = [node.arg]
    if hasattr(node, "_per"):
        below.extend(node._per)
    if hasattr(node, "_filters"):
        below.extend(node._filters)
    return below


def _cycle_search(adj, limit):
    """(cycles, complete): the simple cycles of three or more aliases, at most `limit` steps.

    Neighbours are tried in the order of the keys of `adj` (then by name), so
    the report is the same on every run.
    """
    all_nodes = list(adj)
    position = {alias: i for i, alias in enumerate(all_nodes)}

    def ordered(node):
        neighbours = adj.get(node, ())
        return sorted(neighbours, key=lambda n: (position.get(n, len(position)), str(n)))

    cycles = []
    seen_sets = []
    steps = 0
    for start in all_nodes:
        path = [start]
        visited = {start}
        frames = [("", iter(ordered(start)))]
        while frames:
            parent, neighbours = frames[-1]
            node = path[-1]
            advanced = False
            for neighbor in neighbours:
                if neighbor == parent:
                    continue
                if neighbor in visited:
                    cycle = path[path.index(neighbor):]
                    if len(cycle) >= 3 and sorted(cycle) not in seen_sets:
                        seen_sets.append(sorted(cycle))
                        cycles.append(list(cycle))
                    continue
                steps += 1
                if steps > limit:
                    return cycles, False
                path.append(neighbor)
                visited.add(neighbor)
                frames.append((node, iter(ordered(neighbor))))
                advanced = True
                break
            if not advanced:
                frames.pop()
                visited.discard(path.pop())
    return cycles, True


def find_cycles(adj: dict[str, set[str]]) -> list[list[str]]:
    """Find all simple cycles of length three or more in an undirected graph.

    The search stops after `CYCLE_SEARCH_STEPS` steps; the cycles found by then
    are returned.
    """
    return _cycle_search(adj, CYCLE_SEARCH_STEPS)[0]


def get_pk(concept) -> str:
    """The key column of a concept: the column of its first identifying field, else "id"."""
    scheme = concept.get_identity_scheme()
    if not scheme:
        return "id"
    k = next(iter(scheme))
    properties = concept.properties
    if k in properties:
        column = properties[k].column_name
        return column if column is not None else k
    return k


def default_rel_join_table_name(r_obj) -> str:
    """The default bridge-table name of a relationship (source table, name, target table,
    table names lower-cased), for relationships whose mapping is not resolved yet."""
    concepts = session_of(r_obj.model).schema.concepts
    source_name = r_obj.source_concept_name
    target_name = r_obj.target_concept_name
    source = concepts.get(source_name) if source_name is not None else None
    target = concepts.get(target_name) if target_name is not None else None
    source_table = source.table_name if source is not None else source_name
    target_table = target.table_name if target is not None else target_name
    return (
        "rel_" + str(source_table).lower() + "_" + str(r_obj.name) + "_"
        + str(target_table).lower()
    )


def _end_concept(r_obj, name):
    return session_of(r_obj.model).schema.concepts.get(name) if name is not None else None


def _foreign_key_triple(r_obj, mapping, backwards):
    source = _end_concept(r_obj, r_obj.source_concept_name)
    target = _end_concept(r_obj, r_obj.target_concept_name)
    table = source.table_name if source is not None else r_obj.source_concept_name
    pk = get_pk(target) if target is not None else "id"
    if backwards:
        return (table, pk, mapping.column_name)
    return (table, mapping.column_name, pk)


def get_rel_join_info(r_obj) -> tuple[str, str, str]:
    """(table, source column, target column) of a relationship's storage."""
    m = r_obj.mapped_to
    if m is None or isinstance(m, str):
        return (default_rel_join_table_name(r_obj), "source_id", "target_id")
    c = node_classes()
    if type(m) is c.JoinTable:
        return (m.table_name, m.source_key, m.target_key)
    if type(m) is c.ForeignKey:
        return _foreign_key_triple(r_obj, m, False)
    return (r_obj.name, "source_id", "target_id")


def get_join_step_info(u, v, concept_refs, relationships, properties) -> tuple[str, str, str]:
    """(table, column on u's side, column on v's side) of the join between two aliases."""
    c = node_classes()
    for src, tgt, r_obj in relationships:
        if src == u and tgt == v:
            backwards = False
        elif src == v and tgt == u:
            backwards = True
        else:
            continue
        m = r_obj.mapped_to
        if m is None or isinstance(m, str):
            table = default_rel_join_table_name(r_obj)
            return (table, "target_id", "source_id") if backwards else (
                table, "source_id", "target_id"
            )
        if type(m) is c.JoinTable:
            if backwards:
                return (m.table_name, m.target_key, m.source_key)
            return (m.table_name, m.source_key, m.target_key)
        if type(m) is c.ForeignKey:
            return _foreign_key_triple(r_obj, m, backwards)
    for src, tgt, prop_name in properties:
        if src == u and tgt == v:
            owner, other = concept_refs[u].concept, concept_refs[v].concept
        elif src == v and tgt == u:
            owner, other = concept_refs[v].concept, concept_refs[u].concept
        else:
            continue
        prop = owner.properties[prop_name]
        column = prop.column_name or prop_name
        if src == u:
            return (owner.table_name, column, get_pk(other))
        return (owner.table_name, get_pk(other), column)
    return ("unknown_join", "src_col", "tgt_col")


def _incremental_view_option(view_name, select_sql, tables):
    """The Option B lines of a pattern, or the note that explains their absence."""
    seen = set()
    repeated = []
    for table in tables:
        key = str(table).lower()
        if key in seen and key not in repeated:
            repeated.append(key)
        seen.add(key)
    if repeated:
        return [_SELF_JOIN_NOTE.replace("{tables}", ", ".join(sorted(repeated)))]
    return [
        "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
        "  SELECT vesk_create_incremental_view('" + str(view_name) + "', '" + str(select_sql)
        + "', 'natural');",
    ]


# ---------------------------------------------------------------------------
# The report


def _side_alias(node):
    """The alias of one side of an inequality: its own, else its variable's; or None."""
    alias = field_of(node, "alias")
    if isinstance(alias, str):
        return alias
    owner = field_of(node, "concept_ref")
    alias = field_of(owner, "alias") if owner is not None else None
    return alias if isinstance(alias, str) else None


def _join_graph(query, concept_refs):
    adj = {alias: set() for alias in concept_refs}
    relationships = []
    properties = []
    inequalities = []

    def link(a, b):
        adj[a].add(b)
        adj[b].add(a)

    c = node_classes()
    for node in query.filters:
        kind = type(node)
        if kind is c.RelationshipCall:
            aliases = []
            for arg in node.args:
                if not (hasattr(arg, "alias") or hasattr(arg, "concept_ref")):
                    continue
                if type(arg) is c.ConceptReference:
                    aliases.append(arg.alias)
                else:
                    aliases.append(arg.concept_ref.alias)
            if len(aliases) == 2:
                relationships.append((aliases[0], aliases[1], node.rel))
                link(aliases[0], aliases[1])
        elif kind is c.Expression:
            left, right, op = node.left, node.right, node.op
            if op == "=":
                if type(left) is c.PropertyReference and type(right) is c.ConceptReference:
                    properties.append((left.concept_ref.alias, right.alias, left._name))
                    link(left.concept_ref.alias, right.alias)
                elif type(right) is c.PropertyReference and type(left) is c.ConceptReference:
                    properties.append((right.concept_ref.alias, left.alias, right._name))
                    link(right.concept_ref.alias, left.alias)
            elif op == "!=":
                a1, a2 = _side_alias(left), _side_alias(right)
                if a1 and a2:
                    inequalities.append((a1, a2))
    return adj, relationships, properties, inequalities


def _cycle_lines(c, concept_refs, relationships, properties):
    lines = []
    n = len(c)
    c_names = [_concept_name(concept_refs[alias].concept) for alias in c]
    path_str = " -> ".join(
        alias + " (" + _concept_name(concept_refs[alias].concept) + ")" for alias in c
    ) + " -> " + c[0]
    lines.append("\n  Found a join cycle: " + path_str)
    lines.append(
        "  -> High execution overhead in nested binary seeks. Propose materializing as a "
        "Relationship:"
    )
    if "knows" in path_str:
        rel_name = "Friend" + c_names[0] + "On" + c_names[1]
        tbl_name = "friend_" + c_names[0].lower() + "_on_" + c_names[1].lower()
    else:
        rel_name = "".join(c_names) + "Cycle"
        tbl_name = "_".join(name.lower() for name in c_names) + "_cycle"
    first, last = c_names[0], c_names[-1]
    lines += [
        "  * Morvik Model Definition:",
        _PY_FENCE,
        "  " + rel_name + " = Relationship(",
        "      m, ",
        '      "{Concept:' + first + "} cycle {Concept:" + last + '}",',
        '      mapped_to=JoinTable("' + tbl_name + '", "' + first.upper() + 'ID", "'
        + last.upper() + 'ID")',
        "  )",
        _END_FENCE,
    ]
    tbl, src_col, tgt_col = get_join_step_info(c[0], c[1], concept_refs, relationships, properties)
    sql_joins = ["FROM " + tbl + " t1"]
    cycle_tables = [tbl]
    first_src = src_col
    prev_tgt = tgt_col
    for idx in range(1, n):
        next_idx = (idx + 1) % n
        tbl_i, src_i, tgt_i = get_join_step_info(
            c[idx], c[next_idx], concept_refs, relationships, properties
        )
        cycle_tables.append(tbl_i)
        entry = (
            "JOIN " + tbl_i + " t" + str(idx + 1) + " ON t" + str(idx) + "." + prev_tgt
            + " = t" + str(idx + 1) + "." + src_i
        )
        if next_idx == 0:
            entry += " AND t" + str(idx + 1) + "." + tgt_i + " = t1." + first_src
        sql_joins.append(entry)
        prev_tgt = tgt_i
    select = (
        "SELECT t1." + first_src + " AS " + first.upper() + "1ID, t" + str(n) + "." + prev_tgt
        + " AS " + last.upper() + "2ID"
    )
    lines += ["  * Backing Database SQL to Materialize:", _SQL_FENCE, _OPTION_A,
              "  CREATE TABLE " + tbl_name + " AS", "  " + select]
    lines += ["  " + j for j in sql_joins]
    lines += ["  ;", ""]
    select_sql = " ".join([select] + [j.strip() for j in sql_joins])
    lines += _incremental_view_option(tbl_name, select_sql, cycle_tables)
    lines += ["", _OPTION_C, "  CREATE VIEW " + tbl_name + " AS", "  " + select]
    lines += ["  " + j for j in sql_joins]
    lines += ["  ;", _END_FENCE]
    return lines


def _inequality_lines(rec_count, a1, a2, p1, p2, prop_name, concept1, concept_refs,
                      relationships):
    c1 = concept_refs[p1].concept
    c2 = concept_refs[p2].concept
    prop_owner = p1 if prop_name in c1.properties else p2
    prop = concept_refs[prop_owner].concept.properties[prop_name]
    p1_join_col = prop.column_name or prop_name
    p1_type, p2_type = _concept_name(c1), _concept_name(c2)
    p1_table, p2_table = c1.table_name, c2.table_name
    p1_pk, p2_pk = get_pk(c1), get_pk(c2)
    r1_obj = next(r for s, t, r in relationships if s == p1 and t == a1)
    r2_obj = next(r for s, t, r in relationships if s == p2 and t == a2)
    p1_rel_table, p1_rel_col, tag_pk = get_rel_join_info(r1_obj)
    p2_rel_table, p2_rel_col, _unused = get_rel_join_info(r2_obj)
    lines = [
        "\n[Recommendation " + str(rec_count) + "] Heavy Filter Inequality Pattern Detected!",
        "  Query joins " + p1 + " (" + p1_type + ") and " + p2 + " (" + p2_type
        + "), both mapping to " + concept1 + " through relationship joins,",
        "  and filters with tag inequality " + a1 + " != " + a2 + ".",
        "  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass "
        "inequality checks:",
    ]
    rule_name = p1_type + "Shares" + concept1 + "With" + p2_type
    table_name = p1_type.lower() + "_shares_" + concept1.lower() + "_with_" + p2_type.lower()
    lines += [
        "  * Morvik Model & Datalog Rule Definition:",
        _PY_FENCE,
        "  " + rule_name + " = Relationship(",
        "      m, ",
        '      "{Concept:' + p1_type + "} shares_" + concept1.lower() + "_with {Concept:"
        + p2_type + '}",',
        '      mapped_to=JoinTable("' + table_name + '", "' + p1_type.upper() + 'ID", "'
        + p2_type.upper() + 'ID")',
        "  )",
        "  m.define(" + rule_name + "(C, M)).where(",
        "      C.reply_to == M,",
        "      MessageTags(C, T),",
        "      MessageTags(M, T)",
        "  )",
        _END_FENCE,
    ]
    if prop_owner == p1:
        join_condition = "p1." + p1_join_col + " = p2." + p2_pk
    else:
        join_condition = "p2." + p1_join_col + " = p1." + p1_pk
    sql = [
        "  SELECT p1." + p1_pk + " AS " + p1_type.upper() + "ID, p2." + p2_pk + " AS "
        + p2_type.upper() + "ID",
        "  FROM " + p1_table + " p1",
        "  JOIN " + p2_table + " p2 ON " + join_condition,
        "  JOIN " + p1_rel_table + " t1 ON t1." + p1_rel_col + " = p1." + p1_pk,
        "  JOIN " + p2_rel_table + " t2 ON t2." + p2_rel_col + " = p2." + p2_pk + " AND t2."
        + tag_pk + " = t1." + tag_pk,
    ]
    lines += ["  * Backing Database SQL to Materialize:", _SQL_FENCE, _OPTION_A,
              "  CREATE TABLE " + table_name + " AS"]
    lines += sql + ["  ;", ""]
    select_sql = " ".join(line[2:] for line in sql)
    lines += _incremental_view_option(
        table_name, select_sql, [p1_table, p2_table, p1_rel_table, p2_rel_table]
    )
    lines += ["", _OPTION_C, "  CREATE VIEW " + table_name + " AS"]
    lines += sql + ["  ;", _END_FENCE]
    return lines


def recommend(query) -> str:
    """The join-pattern report of `query` (a `Query`): its variables, join cycles and the
    materialisation options of each cycle."""
    lines = [_RULE, " Vesk Query Recommendation Engine", _RULE]
    concept_refs = {}
    for node in list(query.filters) + list(query.projections):
        collect_concept_refs(node, concept_refs)
    lines.append("\nAnalyzed query variables:")
    if not concept_refs:
        lines.append("  (None found)")
    for alias, ref in concept_refs.items():
        lines.append("  - Var '" + alias + "' of concept '" + _concept_name(ref.concept) + "'")

    adj, relationships, properties, inequalities = _join_graph(query, concept_refs)
    rec_count = 0
    cycles, complete = _cycle_search(adj, CYCLE_SEARCH_STEPS)
    if cycles or not complete:
        rec_count += 1
        lines.append("\n[Recommendation " + str(rec_count) + "] Join Graph Cycles Detected!")
        for c in cycles:
            lines += _cycle_lines(c, concept_refs, relationships, properties)
        if not complete:
            lines.append(_TRUNCATED.replace("{steps}", str(CYCLE_SEARCH_STEPS)))

    for a1, a2 in inequalities:
        concept1 = _concept_name(concept_refs[a1].concept)
        if concept1 != _concept_name(concept_refs[a2].concept):
            continue
        parents1 = [src for src, tgt, _r in relationships if tgt == a1]
        parents2 = [src for src, tgt, _r in relationships if tgt == a2]
        for p1 in parents1:
            for p2 in parents2:
                for src, tgt, prop_name in properties:
                    if (src == p1 and tgt == p2) or (src == p2 and tgt == p1):
                        rec_count += 1
                        lines += _inequality_lines(
                            rec_count, a1, a2, p1, p2, prop_name, concept1, concept_refs,
                            relationships,
                        )

    if rec_count == 0:
        lines.append(
            "\n  No heavy optimization recommendations found. The query join pattern is "
            "optimized."
        )
    lines.append("\n" + _RULE)
    return "\n".join(lines)
