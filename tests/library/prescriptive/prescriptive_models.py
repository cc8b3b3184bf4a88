"""Models the prescriptive tests share."""

from morvik_duckdb import Float, Integer


def facility_concepts(model):
    """Facilities with a fixed cost and an open decision, customers, and the links between them
    with a cost and a share decision: (Facility, Customer, Link)."""
    Facility = model.Concept("Facility", identify_by={"name": Integer})
    Facility.fixed = model.Property(f"{Facility} has {Float:fixed}")
    Facility.open = model.Property(f"{Facility} has {Integer:open}")
    Customer = model.Concept("Customer", identify_by={"name": Integer})
    Link = model.Concept("Link", identify_by={"id": Integer})
    Link.fac = model.Property(f"{Link} has {Facility}")
    Link.cust = model.Property(f"{Link} has {Customer}")
    Link.cost = model.Property(f"{Link} has {Float:cost}")
    Link.share = model.Property(f"{Link} has {Float:share}")
    return Facility, Customer, Link
