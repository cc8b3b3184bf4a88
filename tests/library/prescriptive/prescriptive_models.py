"""Models the prescriptive tests share."""

from morvik_duckdb import Float, Integer, String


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


def transport_concepts(model):
    """Suppliers with a supply, customers with a demand, and the routes between them with a cost
    and a flow decision: (Supplier, Customer, Route)."""
    Supplier = model.Concept("Supplier", identify_by={"name": String})
    Supplier.supply = model.Property(f"{Supplier} has {Float:supply}")
    Customer = model.Concept("Customer", identify_by={"name": String})
    Customer.demand = model.Property(f"{Customer} has {Float:demand}")
    Route = model.Concept("Route", identify_by={"id": Integer})
    Route.supplier = model.Property(f"{Route} has {Supplier:supplier}")
    Route.customer = model.Property(f"{Route} has {Customer:customer}")
    Route.cost = model.Property(f"{Route} has {Float:cost}")
    Route.flow = model.Property(f"{Route} has {Float:flow}")
    return Supplier, Customer, Route
