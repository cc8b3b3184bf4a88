"""Concepts that stand for a query's rows, registered with the engine's catalog directly."""

from ..sql.model_session import session_of

__all__ = ["register_cte_concept"]


def register_cte_concept(model, concept, properties):
    """Register one query-internal CTE-backed concept and its columns directly.

    No DDL, no resynchronisation, and the model's dirty flag is left alone.
    The first ordinary error ends the registration silently: a bookkeeping
    concept that failed to register only makes the query that needs it fail
    to compile, with the compiler's own message.
    """
    try:
        con = session_of(model).database.con
        name = concept._concept_name
        con.execute(
            "SELECT vesk_register_concept(?, ?, ?, ?);", [name, concept.table_name, "id", ""]
        ).fetchall()
        if not _identified_by_view(concept):
            con.execute("SELECT vesk_mark_concept_synthetic(?);", [name]).fetchall()
        for prop_name, prop in properties.items():
            con.execute(
                "SELECT vesk_register_property(?, ?, ?);", [name, prop_name, prop.column_name]
            ).fetchall()
    except Exception:
        return


def _identified_by_view(concept):
    """Whether a concept without a table of its own still has identities: a union concept, whose
    view holds the members' identities (disjoint by its declaration) under `id`. A concept that
    stands for a query's rows (a top-K sub-query, a set operation) has none, and the engine is
    told so (`vesk_mark_concept_synthetic`)."""
    return bool(getattr(concept, "_is_concept_union", False))
