"""The tables a model's Datalog rules read, and whether a write of some tables can change what
they derive.

A write through the model's connection leaves the rules to evaluate again only when it wrote a
table they read (`rules_may_read`): the tables of the concepts the rules range over, create or
link (with their ancestors' and descendants' tables, which share their entities), and the
tables keeping every member they read or write. A concept kept in a view reads whatever its
view reads: rules over one count every table as read.

The set is worked out by the evaluation (`rule_inputs_to_note`, then `keep_rule_inputs` once the
database said which tables are views: the evaluation's own statement asks the engine which of them
it finds no table for, `UNDEFINED_TABLES_COLUMN`, and only when it names one are the database's
views listed) and kept with the rules and concepts it was worked out for. Until an
evaluation of the same rules worked it out, every table counts as read: a change of the rules
leaves them to evaluate anyway.
"""

from ...compiler.datalog_helpers import get_dest_table
from ...dsl.concept import Concept
from ...dsl.concept_helpers import ConceptReference, EntityCreation
from ...dsl.node_utils import extract_variables
from ...sql.model_session import concepts_of, session_of

__all__ = ["UNDEFINED_TABLES_COLUMN", "concepts_ranged_over", "keep_rule_inputs", "keep_rule_inputs_found",
           "note_rule_inputs", "rule_inputs_need_views", "rule_inputs_to_note", "rules_may_read", "tables_to_find"]

# A column of a statement giving those of the tables its parameter names (a list) that the engine
# finds no table definition for: views, tables that are not there, a caller's temporary tables. The
# engine looks them up in its catalog without a statement, for a statement that runs anyway; a
# listing of the database's views (a catalog function) costs a millisecond or more in a new database.
UNDEFINED_TABLES_COLUMN = "vesk_tables_not_defined(?::VARCHAR[])"


def concepts_ranged_over(rule):
    """The concepts whose entities a rule's variables stand for, each once."""
    found = set()
    for node in list(rule.query.filters) + list(rule.consequences):
        extract_variables(node, found)
    concepts = {}
    for var in found:
        concept = var.concept if isinstance(var, ConceptReference) else var
        if isinstance(concept, Concept):
            concepts[id(concept)] = concept
    return concepts.values()


def _standing_of(model):
    """What the kept set stands for: the rules, and the concepts and views declared."""
    rules = session_of(model).rules.registered or ()
    return (tuple(id(rule) for rule in rules), len(concepts_of(model) or ()),
            len(session_of(model).schema.views or ()))


def rules_may_read(model, tables):
    """Whether the model's rules may read one of `tables` (lower-cased names; None: any table)."""
    if not session_of(model).rules.registered:
        return False
    if tables is None:
        return True
    kept = session_of(model).rules.input_tables
    if kept is None or kept[0] != _standing_of(model):
        return True
    inputs = kept[1]
    return inputs is None or not inputs.isdisjoint(tables)


def note_rule_inputs(model):
    """Work out and keep the tables the model's rules read (at an evaluation: it may run a statement)."""
    noted = rule_inputs_to_note(model)
    if noted is not None:
        keep_rule_inputs(model, noted)


def rule_inputs_to_note(model):
    """(what the set stands for, the tables the rules read or None) when the kept set does not
    stand for the model's rules and declarations as they are; None when it does. No statement."""
    standing = _standing_of(model)
    kept = session_of(model).rules.input_tables
    if kept is not None and kept[0] == standing:
        return None
    try:
        return standing, _tables_read(model)
    except Exception:
        return standing, None


def rule_inputs_need_views(noted):
    """Whether keeping `noted` (`rule_inputs_to_note`'s) needs the database's view names."""
    return noted is not None and noted[1] is not None


def keep_rule_inputs(model, noted, views=None):
    """Keep `noted` (`rule_inputs_to_note`'s); `views` the lower-cased names of the database's views
    (None: asked here, one statement, when it matters)."""
    standing, inputs = noted
    if inputs is not None:
        try:
            if views is None:
                views = _view_names(model)
            if inputs & views:
                inputs = None
        except Exception:
            inputs = None
    session_of(model).rules.input_tables = (standing, inputs)


def tables_to_find(noted):
    """The parameter of `UNDEFINED_TABLES_COLUMN` for `noted` (`rule_inputs_to_note`'s, needing views)."""
    return sorted(noted[1])


def keep_rule_inputs_found(model, noted, undefined):
    """Keep `noted`, `undefined` the names among its tables that the engine found no table for
    (`UNDEFINED_TABLES_COLUMN`, None when not read): when there is none, none is a view; otherwise
    the database's views are listed (one statement), as such a name may be a view or a table the
    engine's connections do not see (a caller's temporary table)."""
    keep_rule_inputs(model, noted, frozenset() if undefined is not None and not undefined else None)


def _view_names(model):
    """The lower-cased names of the database's views (a concept kept in one reads what it reads)."""
    rows = session_of(model).database.con.execute("SELECT lower(view_name) FROM duckdb_views() WHERE NOT internal").fetchall()
    return {row[0] for row in rows}


def _tables_read(model):
    """The lower-cased tables the rules read or write; None when that cannot be told."""
    concepts = concepts_of(model) or {}
    involved = {}
    members = []
    for rule in session_of(model).rules.registered:
        for concept in concepts_ranged_over(rule):
            involved[id(concept)] = concept
        for consequence in rule.consequences:
            if isinstance(consequence, EntityCreation):
                involved[id(consequence._concept)] = consequence._concept
        members.extend(rule.head_properties)
        members.extend(prop for prop, _kind in rule.body_properties)
    tables = set()
    for member in members:
        for name in (getattr(member, "source_concept_name", None), getattr(member, "target_concept_name", None)):
            concept = concepts.get(name) if name else None
            if concept is not None:
                involved[id(concept)] = concept
        member_tables = _member_tables(model, member)
        if member_tables is None:
            return None
        tables |= member_tables
    views = session_of(model).schema.views or {}
    for concept in _with_relatives(involved.values(), concepts.values()):
        if concept._concept_name in views:
            return None
        table = getattr(concept, "table_name", None)
        if not table:
            return None
        tables.add(str(table).lower())
    return frozenset(tables)


def _member_tables(model, member):
    """The lower-cased tables keeping a member's values: its own table, or its owner's."""
    found = set()
    try:
        table = get_dest_table(model, member)
    except Exception:
        return None
    if table:
        found.add(str(table).lower())
    for source in (getattr(member, "mapped_to", None), member):
        name = getattr(source, "table_name", None)
        if isinstance(name, str) and name:
            found.add(name.lower())
    for registry in (getattr(member, "_concept_bridges", None), getattr(member, "_primitive_bridges", None)):
        for bridge in (registry or {}).values():
            name = getattr(bridge, "table_name", None)
            if isinstance(name, str) and name:
                found.add(name.lower())
    return found


def _with_relatives(involved, every):
    """The involved concepts with their ancestors and descendants, each once."""
    every = list(every)
    out = {}
    queue = list(involved)
    while queue:
        concept = queue.pop()
        if id(concept) in out:
            continue
        out[id(concept)] = concept
        queue.extend(getattr(concept, "extends", None) or ())
        queue.extend(other for other in every
                     if any(parent is concept for parent in getattr(other, "extends", None) or ()))
    return out.values()
