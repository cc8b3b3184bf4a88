"""Decision-variable families and the node that reads their solved values in queries."""

from ...dsl.concept import Concept
from ...dsl.expression import Expression, PropertyReference
from ...dsl.property import ForeignKey, Property
from ...dsl.types import resolve_primitive_type_name
from ...dsl.upper_kinds import SolvedValuesKind
from ...schema.catalog_batch import queue
from ...sql.model_session import session_of

__all__ = ["ProblemVariable", "ProblemVariableValuesExpression"]



class ProblemVariableValuesExpression(Expression, SolvedValuesKind):
    """Solution number `sol_index` of a decision variable, read inside a query as `value_ref`."""

    def __init__(self, var, sol_index, value_ref):
        Expression.__init__(self, var, "vesk_values", value_ref)
        self.sol_index = sol_index


class ProblemVariable(Concept):
    """One family of decision variables: one per row of `base_concept` that `where` admits,
    standing for the property `prop_ref`. Its own table (one row per instance of solution 0) and
    its solution table exist once a solve created them."""

    def __init__(
        self,
        problem,
        name,
        base_concept,
        prop_ref,
        var_type="cont",
        lower=None,
        upper=None,
        where=None,
        name_keys=None,
        populate=True,
    ):
        self.problem = problem
        self.base_concept = base_concept
        self.prop_ref = prop_ref
        self.var_type = var_type
        self.lower = lower
        self.upper = upper
        self.where = where
        self.name_keys = name_keys
        self.populate = populate
        self.solved_values = {}
        self.temp_table_name = "vesk_sol_" + name.lower()
        model = problem.model
        Concept.__init__(self, model, name, sync=False)
        base_name = base_concept._concept_name
        link = base_name.lower()
        link_prop = Property(
            model,
            "{Concept:" + name + "} has {Concept:" + base_name + "}",
            column_name="id",
            mapped_to=ForeignKey("id"),
        )
        link_prop.name = link
        link_prop.is_concept_to_concept = True
        self.properties[link] = link_prop
        setattr(self, link, PropertyReference(self, link, link_prop))

        # Queued like every declaration's registrations, sent before the next statement that
        # reads the catalog; a refused one does not stop the declaration: the next full catalog
        # resynchronisation registers the concept again.
        queue(model, "vesk_register_concept", (name, self.table_name, "id", ""))
        queue(model, "vesk_register_relationship", (name, link, base_name, "FK:id"))
        solution_name = self.temp_table_name
        variable = self

        def _sol_concept_rows():
            base = variable.base_concept._concept_name
            return (
                ("vesk_register_concept", (solution_name, solution_name, "key_id", "")),
                ("vesk_register_relationship", (solution_name, base.lower(), base, "FK:key_id")),
            )

        # Registered again by every full catalog resynchronisation, with the model's own rows.
        schema = session_of(model).schema
        if schema.extra_rows is None:
            schema.extra_rows = []
        schema.extra_rows.append(_sol_concept_rows)
        for fn, params in _sol_concept_rows():
            queue(model, fn, params)

        for member, type_name in (("reduced_cost", "Float"), ("basis_status", "String")):
            prop = Property(
                model,
                "{Concept:" + name + "} has {Primitive:" + type_name + ":" + member + "}",
                column_name=member,
            )
            prop.name = member
            prop.target_type = resolve_primitive_type_name(type_name)
            self.properties[member] = prop
        queue(model, "vesk_register_property", (name, "reduced_cost", "reduced_cost"))
        queue(model, "vesk_register_property", (name, "basis_status", "basis_status"))

    def values(self, sol_index, value_ref):
        """Solution `sol_index` of this variable, read in a query as `value_ref`."""
        return ProblemVariableValuesExpression(self, sol_index, value_ref)

