// Checks of the catalog's logic on its own, without DuckDB: the clear that keeps foreign keys,
// last registration wins, name lists, quoting, the total flag of a key, when a key's data is
// checked again, what a table's columns say of a concept's keys.
#include "catalog/catalog.hpp"
#include "test_check.hpp"

#include <cstdio>
#include <cstdlib>

using namespace vesk::catalog;

// One entry goes into each store that is checked below, so an empty store afterwards shows that
// Clear removed something, not that nothing was there. The surviving key is compared field by
// field, since a count of 1 would also pass for a key that had lost its total flag.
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

// The second registration must replace the first as a whole. A merge of the two would show: the
// relationship goes from a target and a mapping to an empty target and no mapping, and neither old
// value may come back.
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
	// The second pair of parentheses is needed if CHECK is a macro: the preprocessor splits
	// arguments at a comma inside braces, though not at one inside parentheses, as in the calls of
	// at below.
	CHECK((state.concepts.at("Person").keys == std::vector<std::string>{"first", "last"}));
	CHECK((state.concepts.at("Person").parents == std::vector<std::string>{"Agent"}));
	CHECK(state.relationships.at({"Person", "knows"}).target.empty());
	CHECK(!state.relationships.at({"Person", "knows"}).mapping.has_value());
	CHECK(state.foreign_keys.at({"o", "c"}).parent_table == "q");
}

// An empty text is an empty list, not a list of one empty name, while an empty name beside a comma
// is refused. Spaces belong to the name: "a,b c,d" gives three names, the second being "b c".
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
		// Answers for the database by looking for marker texts in the SQL. Only the child's
		// nullability varies: the parent column says "false" in both rounds, so a check that read
		// the parent's row would report a total key in the "true" round and fail.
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

// Registration reads no rows. A check of the data stands while the write count it ran at does;
// a moved or unknown count, or a new registration, checks again. A key DuckDB enforces is
// never searched.
static void DataCheckStandsWhileTheWriteCountDoes() {
	int searches = 0;
	bool orphan = false;
	QueryRunner run = [&](const std::string &sql) -> QueryRows {
		auto has = [&sql](const char *part) { return sql.find(part) != std::string::npos; };
		if (has("NOT EXISTS")) {
			searches++;
			return orphan ? QueryRows {{std::string("1")}} : QueryRows {};
		}
		// Tested before duckdb_constraints(), so a query that holds both texts gets "0" here and
		// not the "1" below.
		if (has("'FOREIGN KEY'")) {
			return {{std::string("0")}};
		}
		if (has("duckdb_constraints()")) {
			return {{std::string("1")}};
		}
		if (has("c.data_type")) {
			return {{std::string("VARCHAR"), std::string("VARCHAR")}};
		}
		bool child = has("'orders'");
		return {{std::string("main"), std::string(child ? "orders" : "customer"),
		         std::string(child ? "customer_id" : "id"), std::string("false")}};
	};
	Catalog catalog;
	auto holds = [&](std::optional<uint64_t> writes) {
		return catalog.ForeignKeyHolds("orders", "customer_id", run, writes);
	};
	catalog.RegisterForeignKey("orders", "customer_id", CheckForeignKey(run, "orders", "customer_id", "customer", "id"));
	CHECK(searches == 0);
	CHECK(holds(5) && searches == 1);
	orphan = true;
	// The orphan exists now, but count 5 was already searched, so its answer stands. Count 6
	// searches and fails, and the failure is kept for 6 too. An unknown count searches both times
	// and leaves the answer kept for 6 in place, as the check after the orphan is gone shows.
	CHECK(holds(5) && searches == 1);
	CHECK(!holds(6) && searches == 2);
	CHECK(!holds(6) && searches == 2);
	CHECK(!holds(std::nullopt) && searches == 3);
	CHECK(!holds(std::nullopt) && searches == 4);
	orphan = false;
	CHECK(!holds(6) && searches == 4);
	catalog.RegisterForeignKey("orders", "customer_id", CheckForeignKey(run, "orders", "customer_id", "customer", "id"));
	CHECK(holds(6) && searches == 5);
	CHECK(!catalog.ForeignKeyHolds("orders", "other", run, 6));
	ForeignKeyEntry enforced {"customer", "id", true};
	enforced.enforced = true;
	catalog.RegisterForeignKey("orders", "customer_id", enforced);
	orphan = true;
	CHECK(holds(std::nullopt) && searches == 5);
}

// What a table's columns (name, of the primary key, type) say of a concept's keys.
static void NotesKeyColumnsFromTheTableColumns() {
	struct Case {
		std::vector<std::string> keys;
		QueryRows columns;
		bool primary;
		std::string type;
	};
	const Case cases[] = {
	    {{"id"}, {{"ID", "true", "VARCHAR"}, {"name", "false", "INTEGER"}}, true, "VARCHAR"},
	    {{"id"}, {{"id", "false", "VARCHAR"}}, false, "VARCHAR"},
	    {{"id"}, {{"id", "true", "BIGINT"}}, true, "BIGINT"},
	    {{"id"}, {{"id", "false", "VARCHAR[]"}}, false, "VARCHAR[]"},
	    {{"id"}, {{"code", "true", "VARCHAR"}}, false, ""},
	    {{"a", "b"}, {{"a", "true", "VARCHAR"}, {"b", "true", "VARCHAR"}}, true, ""},
	    {{"a", "b"}, {{"a", "true", "VARCHAR"}, {"b", "false", "VARCHAR"}}, false, ""},
	    {{"id"}, {}, false, ""},
	    {{"id"}, {{"id", std::nullopt, std::nullopt}}, false, ""},
	};
	for (const Case &c : cases) {
		ConceptEntry entry {"t", c.keys, {}};
		// Both fields start out wrong, the flag as the opposite of the expected one and the type
		// as "stale", so NoteKeyColumns must write them even when the columns say nothing of the
		// key. In the table "ID" still matches the key id, and two keys leave the type empty.
		entry.keys_are_primary_key = !c.primary;
		entry.key_type = "stale";
		NoteKeyColumns(c.columns, entry);
		CHECK(entry.keys_are_primary_key == c.primary);
		CHECK(entry.key_type == c.type);
	}
}

int main() {
	NotesKeyColumnsFromTheTableColumns();
	RecordsWhetherTheKeyIsTotal();
	DataCheckStandsWhileTheWriteCountDoes();
	ClearKeepsForeignKeysOnly();
	LastRegistrationWins();
	SplitsNameLists();
	Quotes();
	if (failures == 0) {
		std::printf("OK\n");
	}
	return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
