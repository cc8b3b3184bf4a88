// Checks of the catalog's logic on its own, without DuckDB: the clear that keeps foreign keys,
// last registration wins, name lists, quoting, the total flag of a key.
#include "catalog/catalog.hpp"
#include "test_check.hpp"

#include <cstdio>
#include <cstdlib>

using namespace vesk::catalog;

static void ClearKeepsForeignKeysOnly() {
	Catalog catalog;
	catalog.RegisterConcept("Person", {"person", {"id"}, {}});
	catalog.MarkConceptSynthetic("Person");
	catalog.RegisterProperty("Person", "age", "age");
	catalog.RegisterRelationship("Person", "knows", {"Person", std::string("JT:k:s:t")});
	catalog.RegisterRelationshipProperty("knows", "symmetric");
	catalog.RegisterView("Adult", "SELECT 1");
	catalog.RegisterConstraint("c", "SELECT 2");
	catalog.RegisterForeignKey("orders", "customer_id", {"customer", "id", true});
	catalog.Clear();
	CatalogSnapshot after = catalog.Snapshot();
	CHECK(after.concepts.empty());
	CHECK(after.synthetic_concepts.empty());
	CHECK(after.properties.empty());
	CHECK(after.relationships.empty());
	CHECK(after.relationship_properties.empty());
	CHECK(after.views.empty());
	CHECK(after.constraints.empty());
	CHECK(after.foreign_keys.size() == 1);
	const ForeignKeyEntry &fk = after.foreign_keys.at({"orders", "customer_id"});
	CHECK(fk.parent_table == "customer" && fk.parent_column == "id" && fk.total);
}

static void LastRegistrationWins() {
	Catalog catalog;
	catalog.RegisterConcept("Person", {"person", {"id"}, {}});
	catalog.RegisterConcept("Person", {"people", {"first", "last"}, {"Agent"}});
	catalog.RegisterRelationship("Person", "knows", {"Person", std::string("FK:a")});
	catalog.RegisterRelationship("Person", "knows", {"", std::nullopt});
	catalog.RegisterForeignKey("o", "c", {"p", "id", false});
	catalog.RegisterForeignKey("o", "c", {"q", "id", true});
	CatalogSnapshot state = catalog.Snapshot();
	CHECK(state.concepts.size() == 1);
	CHECK(state.concepts.at("Person").table == "people");
	CHECK((state.concepts.at("Person").keys == std::vector<std::string>{"first", "last"}));
	CHECK((state.concepts.at("Person").parents == std::vector<std::string>{"Agent"}));
	CHECK(state.relationships.at({"Person", "knows"}).target.empty());
	CHECK(!state.relationships.at({"Person", "knows"}).mapping.has_value());
	CHECK(state.foreign_keys.at({"o", "c"}).parent_table == "q");
}

static void SplitsNameLists() {
	CHECK(SplitNameList("").empty());
	CHECK((SplitNameList("a") == std::vector<std::string>{"a"}));
	CHECK((SplitNameList("a,b c,d") == std::vector<std::string>{"a", "b c", "d"}));
	for (const char *bad : {",", "a,", ",a", "a,,b"}) {
		bool refused = false;
		try {
			SplitNameList(bad);
		} catch (const std::invalid_argument &) {
			refused = true;
		}
		CHECK(refused);
	}
}

static void Quotes() {
	CHECK(QuoteIdentifier("a\"b") == "\"a\"\"b\"");
	CHECK(QuoteLiteral("it's") == "'it''s'");
	CHECK(ToJsonObject({}) == "{}");
	CHECK(ToJsonObject({{"b", "x\"\\\n\x01"}, {"a", ""}}) == "{\"a\": \"\", \"b\": \"x\\\"\\\\\\n\\u0001\"}");
}

// The key is total exactly when the child column is NOT NULL, as the database reports it.
static void RecordsWhetherTheKeyIsTotal() {
	for (const char *nullable : {"false", "true"}) {
		QueryRunner run = [nullable](const std::string &sql) -> QueryRows {
			if (sql.find("duckdb_columns()") != std::string::npos) {
				bool child = sql.find("'orders'") != std::string::npos;
				return {{std::string("main"), std::string(child ? "orders" : "customer"),
				         std::string(child ? "customer_id" : "id"), std::string(child ? nullable : "false")}};
			}
			if (sql.find("duckdb_constraints()") != std::string::npos) {
				return {{std::string("1")}};
			}
			return {{std::string("0"), std::nullopt}};
		};
		ForeignKeyEntry entry = CheckForeignKey(run, "orders", "customer_id", "customer", "id");
		CHECK(entry.total == (std::string(nullable) == "false"));
		CHECK(entry.parent_table == "customer" && entry.parent_column == "id");
	}
}

int main() {
	RecordsWhetherTheKeyIsTotal();
	ClearKeepsForeignKeysOnly();
	LastRegistrationWins();
	SplitsNameLists();
	Quotes();
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
