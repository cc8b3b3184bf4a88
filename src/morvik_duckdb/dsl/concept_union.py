"""Union concepts: one synthetic concept over the rows of several concrete ones."""

from ..schema.query_concepts import register_cte_concept
from ..sql.execution import first_row
from ..sql.quoting import quote_identifier, sql_string_literal
from .concept import Concept
from .declared_names import check_concept_name
from .node_utils import get_pk_column
from .property import Property
from ..sql.model_session import session_of
from ..sql.refusals import ArgumentTypeError, DeclarationError, NotSupportedError


def concept_union(*concepts, name=None):
    """Declare a union type over two or more concrete concepts of one model.

    The result is a `Concept` backed by a view with the columns `id` (each
    member row's identity as text) and `concept_type` (the member's name).
    Members must have disjoint identity values when the union is declared.
    """
    if len(concepts) < 2:
        raise DeclarationError(
            "concept_union(...) requires at least 2 concept types, got " + str(len(concepts))
        )
    first_model = None
    for position, member in enumerate(concepts):
        if not isinstance(member, Concept):
            raise ArgumentTypeError(
                "concept_union(...) member " + repr(member)
                + " is not a concrete Concept -- primitive/value types cannot be union members"
            )
        if getattr(member, "_is_concept_union", False):
            raise NotSupportedError(
                "concept_union(...) of a concept_union (" + repr(member._concept_name)
                + ") is not supported yet"
            )
        if member.identify_by and len(member.identify_by) != 1:
            raise DeclarationError(
                "concept_union(...) member " + repr(member._concept_name)
                + " has a composite identify_by -- composite primary keys are not supported for "
                "union members in v1"
            )
        if position == 0:
            first_model = member.model
        elif member.model is not first_model:
            raise DeclarationError("concept_union(...) members must all belong to the same Model")

    member_names = [member._concept_name for member in concepts]
    if len(set(member_names)) < len(concepts):
        raise DeclarationError("concept_union(...) received the same concept more than once")

    model = first_model
    if name:
        check_concept_name(name)
        base_name = name
    else:
        base_name = "union_" + "_".join(str(n).lower() for n in member_names)
    view_name = base_name
    suffix = 2
    while view_name in session_of(model).schema.concepts:
        view_name = base_name + "_" + str(suffix)
        suffix += 1

    union_members = {}
    for member in concepts:
        union_members[member._concept_name] = (member.table_name, get_pk_column(member))

    branches = [
        "SELECT CAST(" + quote_identifier(pk) + " AS VARCHAR) AS id, "
        + sql_string_literal(member_name) + " AS concept_type FROM " + quote_identifier(table)
        for member_name, (table, pk) in union_members.items()
    ]
    view_sql = (
        "CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS\n"
        + "\nUNION ALL\n".join(branches) + ";"
    )
    con = session_of(model).database.con
    con.execute(view_sql)
    total, distinct = first_row(con.execute(
        "SELECT count(*), count(DISTINCT id) FROM " + quote_identifier(view_name)
    ))
    if total != distinct:
        raise DeclarationError(
            "concept_union(" + ", ".join(str(n) for n in member_names) + ") members have "
            + str(total - distinct) + " colliding id value(s) across their tables at declaration "
            "time -- union members must have disjoint identity values"
        )

    union = Concept(model, view_name, table_name=view_name, sync=False)
    union._is_cte_backed = True
    union._is_concept_union = True
    union._union_members = union_members

    id_property = Property(
        model, "{Concept:" + view_name + "} has id", column_name="id", short_name="id", sync=False
    )
    union.properties["id"] = id_property
    type_property = Property(
        model,
        "{Concept:" + view_name + "} has type",
        column_name="concept_type",
        short_name="concept_type",
        sync=False,
    )
    union.properties["concept_type"] = type_property

    register_cte_concept(model, union, {"id": id_property, "concept_type": type_property})
    session_of(model).schema.dirty = True
    return union
