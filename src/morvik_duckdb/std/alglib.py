"""Algebraic facts about relationships, passed on to the engine's catalog.

A declaration records a word ("symmetric", "transitive", ...) in the
relationship's `_algebraic_properties` and registers it with the engine; the
library never checks the rows against it. The catalog resynchronisation
registers every recorded word again, so a registration that fails now (no
engine, no connection) is repaired there. `max_cardinality` is kept on the
relationship only, for the logical optimizer.
"""

from morvik_duckdb.dsl.relationship import Relationship
from ..sql.model_session import session_of
from ..sql.refusals import ArgumentTypeError

_REGISTER = "SELECT vesk_register_relationship_property(?, ?);"

_NOT_A_RELATIONSHIP = "alglib relation properties can only be declared on Relationship types."


def _require_relationship(rel):
    if not isinstance(rel, Relationship):
        raise ArgumentTypeError(_NOT_A_RELATIONSHIP)


def _register_property(rel, prop):
    _require_relationship(rel)
    words = getattr(rel, "_algebraic_properties", None)
    if words is None:
        words = rel._algebraic_properties = set()
    words.add(prop)
    try:
        session_of(rel.model).database.con.execute(_REGISTER, (str(rel.name), prop)).fetchall()
    except Exception:
        pass  # recorded: the next full catalog synchronisation registers it


def symmetric(rel):
    """Declares that the relation is symmetric (R(x, y) <=> R(y, x))."""
    _register_property(rel, "symmetric")


def transitive(rel):
    """Declares that the relation is transitive (R(x, y) and R(y, z) => R(x, z))."""
    _register_property(rel, "transitive")


def reflexive(rel):
    """Declares that the relation is reflexive (R(x, x) is true for every x)."""
    _register_property(rel, "reflexive")


def irreflexive(rel):
    """Declares that the relation is irreflexive (R(x, x) is false)."""
    _register_property(rel, "irreflexive")


def antisymmetric(rel):
    """Declares that the relation is antisymmetric (R(x, y) and R(y, x) => x = y)."""
    _register_property(rel, "antisymmetric")


def equivalence_relation(rel):
    """Declares that the relation is an equivalence relation (reflexive, symmetric, and transitive)."""
    reflexive(rel)
    symmetric(rel)
    transitive(rel)


def max_cardinality(rel, limit=1):
    """Declares the maximum out-degree cardinality constraint on the relationship."""
    _require_relationship(rel)
    rel._max_cardinality = limit
