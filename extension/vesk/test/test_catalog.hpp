// The small in-memory catalog the compiler's unit tests and its fuzz target compile against:
// concepts with single and composite keys, every relationship mapping kind, inheritance, a
// synthetic concept and names that need quoting.
#pragma once

#include "compile/compile_catalog.hpp"

namespace vesk {
namespace compile {

// Builds a new catalog on each call and returns it by value, so a test that adds to its catalog
// leaves other tests' catalogs alone. Each concept is registered with its table, key columns and
// parents, and properties and relationships are then attached to it by concept name. Relationships
// also name their target by string, and some targets, such as Company and Item for Person, are
// added only further down.
inline InMemoryCompileCatalog MakeCatalog() {
	InMemoryCompileCatalog c;
	c.AddConcept("Person", {"person", {"id"}, {}, false});
	c.AddProperty("Person", "name", "name");
	c.AddProperty("Person", "age", "age");
	// The property and column names differ here, so output that used the property name as the
	// column would show up: email must become email_addr.
	c.AddProperty("Person", "email", "email_addr");
	c.AddProperty("Person", "active", "active");
	c.AddProperty("Person", "vip", "vip");
	Mapping employer;
	employer.kind = MappingKind::ForeignKey;
	employer.column = "employer_id";
	c.AddRelationship("Person", "employer", {"Company", employer});
	Mapping friends;
	friends.kind = MappingKind::JoinTable;
	friends.table = "friendship";
	friends.source_column = "person_id";
	friends.target_column = "friend_id";
	friends.index_columns = {"year"};
	friends.value_column = "weight";
	// Source and target are both Person, so the person table can appear twice in one query and
	// needs separate aliases.
	c.AddRelationship("Person", "friends", {"Person", friends});
	Mapping tags;
	tags.kind = MappingKind::ValueBridge;
	tags.table = "person_tags";
	tags.source_column = "person_id";
	tags.target_column = "tag";
	// The target concept is empty because the bridge row holds the value itself, in tag, rather
	// than a key to another concept.
	c.AddRelationship("Person", "tags", {"", tags});
	// Starts as a copy of tags, so the kind and the person_id source column carry over; changing
	// those on tags above changes score too.
	Mapping score = tags;
	score.table = "person_score";
	score.target_column = "value";
	score.index_columns = {"year"};
	c.AddRelationship("Person", "score", {"", score});
	// Declared with a target but no mapping, which gives tests a relationship that exists yet has
	// no columns to join on.
	c.AddRelationship("Person", "unmapped", {"Company", std::nullopt});

	c.AddConcept("Company", {"company", {"id"}, {}, false});
	c.AddProperty("Company", "name", "name");
	c.AddProperty("Company", "region", "region");
	Mapping ceo;
	ceo.kind = MappingKind::ForeignKeyOnTarget;
	// The column sits on the target's table: person.ceo_of refers to a company, the reverse of
	// employer, where person.employer_id does.
	ceo.column = "ceo_of";
	c.AddRelationship("Company", "ceo", {"Person", ceo});

	c.AddConcept("Order", {"orders", {"id"}, {}, false});
	c.AddProperty("Order", "amount", "amount");
	c.AddProperty("Order", "status", "status");
	Mapping customer;
	customer.kind = MappingKind::ForeignKey;
	customer.column = "customer_id";
	c.AddRelationship("Order", "customer", {"Person", customer});

	c.AddConcept("Item", {"item", {"sku", "batch"}, {}, false});
	c.AddProperty("Item", "price", "price");
	Mapping gadgets;
	gadgets.kind = MappingKind::JoinTable;
	gadgets.table = "gadget";
	gadgets.source_column = "person_id";
	gadgets.target_column = "item_id";
	c.AddRelationship("Person", "gadgets", {"Item", gadgets});
	Mapping flagship;
	flagship.kind = MappingKind::ForeignKeyOnTarget;
	flagship.column = "flagship_of";
	c.AddRelationship("Company", "flagship", {"Item", flagship});

	c.AddConcept("Line", {"line", {"order_id", "line_no"}, {}, false, true});
	c.AddProperty("Line", "qty", "qty");
	Mapping line_order;
	line_order.kind = MappingKind::ForeignKey;
	// order_id is also the first of Line's two key columns, so one column serves as both key part
	// and foreign key.
	line_order.column = "order_id";
	c.AddRelationship("Line", "order", {"Order", line_order});
	c.AddConcept("Depot", {"depot", {"id"}, {}, false, true});
	c.AddProperty("Depot", "city", "city");
	Mapping line_depot;
	line_depot.kind = MappingKind::ForeignKey;
	line_depot.column = "depot_id";
	c.AddRelationship("Line", "depot", {"Depot", line_depot});
	// Declares only salary itself; name, age and the rest are reachable only through the parent,
	// Person.
	c.AddConcept("Employee", {"employee", {"id"}, {"Person"}, false});
	c.AddProperty("Employee", "salary", "salary");

	c.AddConcept("Sub", {"q1", {"id"}, {}, true});
	c.AddProperty("Sub", "col_0", "col_0");

	c.AddConcept("Asset", {"asset", {"id"}, {}, false});
	Mapping holder;
	holder.kind = MappingKind::JoinTable;
	holder.table = "holding";
	holder.source_column = "asset";
	holder.target_column = "holder";
	holder.target_qualified = true;
	c.AddRelationship("Asset", "holder", {"Person", holder});

	// The concept, table and column names each contain a double quote, which a quoted SQL
	// identifier must double: odd"table is written "odd""table".
	c.AddConcept("Odd\"Name", {"odd\"table", {"id"}, {}, false});
	c.AddProperty("Odd\"Name", "x", "x\"col");
	return c;
}

} // namespace compile
} // namespace vesk
