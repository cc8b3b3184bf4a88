"""Constraint families and the objective of a problem."""

from ...dsl.concept import Concept
from ...dsl.property import Property
from ...dsl.types import resolve_primitive_type_name
from ...schema.concept_schema import sync_concept_schema
from ...sql.model_session import session_of

__all__ = ["ProblemConstraint", "ProblemObjective"]


class ProblemConstraint(Concept):
    """One constraint family: an expression stated once per binding of its keys, narrowed by
    default filters. Its table holds, per instance, the conflict flag and the shadow price of the
    last solve."""

    def __init__(self, problem, constraint_expr, name=None, keyed_by=None, default_filters=None):
        self.problem = problem
        self.constraint_expr = constraint_expr
        self.keyed_by = dict(keyed_by) if keyed_by else {}
        self.default_filters = list(default_filters) if default_filters else []
        if isinstance(name, list):
            name = name[0] if name else None
        if not name:
            problem._constraint_counter = getattr(problem, "_constraint_counter", 0) + 1
            # Numbered across the model's problems: a family of one problem never takes the
            # concept and table of another's, so one solve never empties another's results.
            number = session_of(problem.model).prescriptive.constraint_seq + 1
            session_of(problem.model).prescriptive.constraint_seq = number
            name = "Constraint_" + str(number)
        Concept.__init__(self, problem.model, name, identify_by=self.keyed_by, sync=False)
        for member, type_name in (("in_conflict", "Integer"), ("shadow_price", "Float")):
            prop = Property(
                problem.model,
                "{Concept:" + name + "} has {Primitive:" + type_name + ":" + member + "}",
                column_name=member,
            )
            prop.name = member

            prop.target_type = resolve_primitive_type_name(type_name)
            self.properties[member] = prop
        session_of(self.model).schema.dirty = True
        # A table made here gets its two result columns in its CREATE statement.
        sync_concept_schema(self, tuple(
            (member, self.properties[member].target_type.sql_type) for member in ("in_conflict", "shadow_price")
        ))
        self._synced = True
        try:
            self.properties["in_conflict"]._sync_schema(self)
            self.properties["shadow_price"]._sync_schema(self)
            for key in self.keyed_by:
                member = self.properties.get(key)
                if member is not None:
                    member._sync_schema(self)
        finally:
            self._synced = False

    @property
    def shadow_price(self):
        """The `shadow_price` member's reference (or a value assigned to the object)."""
        return self.__dict__.get("_shadow_price_value", 0.0)

    @shadow_price.setter
    def shadow_price(self, value):
        self.__dict__["_shadow_price_value"] = value


class ProblemObjective:
    """The expression a problem optimises and its direction."""

    def __init__(self, problem, objective_expr, name=None, sense="minimize"):
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
        # Conditions on the references read outside its aggregates (those its lookups became).
        self.filters = []
