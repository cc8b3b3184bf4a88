"""The guardrail of a filter-less define: no write to a relation that a rule heads.

The rules of a relation recompute its whole contents on every evaluation,
so a fact written straight into such a relation would vanish at the next
one. A define that writes one is refused before anything is written;
`model.define_facts(...)` states the same facts as rules of their own.
"""

from ..dsl.expression import PropertyReferenceCall

__all__ = ["check_no_conflicting_rule", "relation_has_rule"]


def _consequence_relation_identity(cons):
    """(kind, relation object) that the consequence writes, or None for a shape not examined."""
    if isinstance(cons, PropertyReferenceCall):
        return "property", cons.prop_ref.prop_obj
    if type(cons).__name__ == "RelationshipCall":
        return "relationship", cons.rel
    return None


def _same_identity(a, b):
    return a is not None and b is not None and a[0] == b[0] and a[1] is b[1]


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


def check_no_conflicting_rule(model, cons):
    """Raise `ValueError` when a registered rule heads the relation that `cons` writes."""
    identity = _consequence_relation_identity(cons)
    if identity is None:
        return
    for rule in getattr(model, "datalog_rules", None) or ():
        for rule_cons in rule.consequences:
            if _same_identity(_consequence_relation_identity(rule_cons), identity):
                kind, relation = identity
                raise ValueError(_conflict_message(kind, _relation_name(relation)))


def relation_has_rule(model, relation):
    """Whether a registered rule heads `relation` (a `Property` or `Relationship` object)."""
    for rule in getattr(model, "datalog_rules", None) or ():
        for rule_cons in rule.consequences:
            identity = _consequence_relation_identity(rule_cons)
            if identity is not None and identity[1] is relation:
                return True
    return False
