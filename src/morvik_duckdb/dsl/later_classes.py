"""The classes of `dsl` that the modules loaded before them tell apart or build.

The walks, the argument checks and the expression nodes sit low in `dsl`, yet they must tell a
concept, a reference to one, a member read, a property or a relationship apart, and build a
concept reference, whose classes are defined by modules loaded after them (and importing them).
The module that defines each of those classes hands it down here once its class statement has
run (`later.Concept = Concept` at the end of `dsl.concept`); the modules below read it from
`later`, by identity. A name not handed down yet fails with AttributeError, never with another
class: every defining module has run once the package `dsl` is imported.

This module imports nothing of the package: it sits at the bottom of `dsl` with `nodes`.
"""

__all__ = ["LaterClasses", "later"]


class LaterClasses:
    """The slots the defining modules fill, one per class, each named for its class.

    `BaseExpression`, `Expression`, `AliasedExpression`, `DistinctExpression`,
    `PropertyReference` and `PropertyReferenceCall` come from `dsl.expression`;
    `PrimitiveReference` from `dsl.types`; `AggregateExpression` from `dsl.aggregate_expression`;
    `ConceptReference` from `dsl.concept_helpers`; `Property` from `dsl.property`;
    `Relationship` from `dsl.relationship`; `RpqPathResult` from `dsl.path`; `Concept` from
    `dsl.concept`.
    """

    __slots__ = (
        "AggregateExpression", "AliasedExpression", "BaseExpression", "Concept", "ConceptReference",
        "DistinctExpression", "Expression", "PrimitiveReference", "Property", "PropertyReference",
        "PropertyReferenceCall", "Relationship", "RpqPathResult",
    )


later = LaterClasses()
