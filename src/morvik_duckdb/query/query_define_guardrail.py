"""The guardrail of a filter-less define: no write to a relation that a rule heads.

The rules of a relation recompute its whole contents on every evaluation,
so a fact written straight into such a relation would vanish at the next
one. A define that writes one is refused before anything is written;
`model.define_facts(...)` states the same facts as rules of their own. A
field that a rule sets on the entities it creates is refused the same way:
the entities are never created again, so the write would outlast the rule.
"""

from ..dsl.concept import Concept
from ..dsl.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
from ..dsl.expression import PropertyReferenceCall, RelationshipCall
from ..dsl.relationship import Relationship
from .loader_helpers import concept_of_end
from ..sql.refusals import LoadError
from ..sql.model_session import session_of

__all__ = ["check_facts_against_rules", "check_no_conflicting_rule", "relation_has_rule"]


def _consequence_relation_identity(cons):
    """(kind, relation object) that the consequence writes, or None for a shape not examined."""
    if isinstance(cons, PropertyReferenceCall):
        return "property", cons.prop_ref.prop_obj
    if isinstance(cons, RelationshipCall):
        return "relationship", cons.rel
    return None


def _same_identity(a, b):
    """Whether two consequences write one relation: the same member object, however it was called.

    `Person.friend(a, b)` and `Person.lookup(...).friend(...)` are two calls of one relationship,
    so the kind of call does not tell them apart.
    """
    return a is not None and b is not None and a[1] is b[1]


def _kind_of(kind, relation):
    return "relationship" if isinstance(relation, Relationship) else kind


def _relation_name(relation):
    name = getattr(relation, "name", None)
    return "?" if name is None else str(name)


def _conflict_message(kind, name):
    return (
        "An unconditional define() (no .where()) can't safely write to " + kind + " '" + name
        + "' -- it already has a registered where(...).define(...) rule. Vesk's Datalog engine fully "
        "recomputes a rule-headed relation's contents from its own rule set on every evaluation pass "
        "(which fires on nearly every subsequent statement), silently discarding anything written any "
        "other way, including this call -- so an unconditional define() here would appear to succeed "
        "and then vanish. Use model.define_facts(...) instead: it expresses these facts as their own "
        "rule, which correctly unions with the existing one for '" + name + "' rather than losing to it."
    )


def _created_fields_message(kind, name, concept_name):
    return (
        "An unconditional define() (no .where()) can't safely write to " + kind + " '" + name
        + "' -- a registered where(...).define(...) rule sets it on the " + concept_name + " entities it "
        "creates. An entity that exists already is never created again, so this write would replace the "
        "rule's value for good and the rule would no longer hold. Set '" + name + "' in the rule that "
        "creates the entities, or state whole entities as facts with model.define_facts("
        + concept_name + ".new(...))."
    )


def _set_by_creation(rule_cons, relation):
    """Whether `rule_cons` creates entities and sets `relation` as one of their fields."""
    if not isinstance(rule_cons, EntityCreation):
        return False
    declared = rule_cons._concept.properties
    return any(declared.get(field) is relation for field in rule_cons._properties)


def check_no_conflicting_rule(model, cons):
    """Raise `ValueError` when a registered rule heads the relation that `cons` writes.

    A rule that sets the relation as a field of the entities it creates counts
    as its writer too.
    """
    identity = _consequence_relation_identity(cons)
    if identity is None:
        return
    kind, relation = identity
    for rule in session_of(model).rules.registered or ():
        for rule_cons in rule.consequences:
            if _same_identity(_consequence_relation_identity(rule_cons), identity):
                raise LoadError(_conflict_message(kind, _relation_name(relation)))
            if _set_by_creation(rule_cons, relation):
                raise LoadError(
                    _created_fields_message(kind, _relation_name(relation), str(rule_cons._concept._concept_name))
                )


def relation_has_rule(model, relation):
    """Whether a registered rule heads `relation` (a `Property` or `Relationship` object)."""
    for rule in session_of(model).rules.registered or ():
        for rule_cons in rule.consequences:
            identity = _consequence_relation_identity(rule_cons)
            if identity is not None and identity[1] is relation:
                return True
    return False


def check_facts_against_rules(model, facts):
    """Refuse literal facts that write a relation a registered rule heads, before anything is written.

    Facts stated through `model.define(...)` are loaded once, so they meet the same end as a
    filter-less define: the next evaluation recomputes the rule-headed relation and drops them. A
    field of an entity creation, or a link stated on one, counts as a write to its member.
    """
    if not (session_of(model).rules.registered or ()):
        return
    for fact in facts:
        for written in _written_relations(fact):
            if isinstance(written, tuple):
                check_no_conflicting_rule(model, written[1])
            elif relation_has_rule(model, written):
                raise LoadError(_conflict_message(_kind_of("property", written), _relation_name(written)))


def _written_relations(fact):
    """The consequences (as ("call", node)) or member objects that one literal fact writes."""
    if isinstance(fact, EntityCreation):
        return _declared_members(fact._concept, list(fact._properties))
    if isinstance(fact, PropertyFact):
        return _declared_members(fact.entity_creation._concept, [fact.property_name])
    if isinstance(fact, RelationshipFact):
        source = fact._source
        concept = concept_of_end(source)
        return _declared_members(concept, [fact.relationship_name])
    return [("call", fact)]


def _declared_members(concept, names):
    declared = (concept.properties if isinstance(concept, Concept) else None) or {}
    return [declared[name] for name in names if declared.get(name) is not None]
