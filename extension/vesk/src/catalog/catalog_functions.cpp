// SQL surface of the semantic catalog and the foreign-key catalog.
//
// Every registration function returns BOOLEAN true once its row is registered and raises an
// error when it refuses the row. All are volatile and run once per row, so that a
// SELECT f(a0, ...) FROM (VALUES ...) registers every row.
#include "catalog_functions.hpp"

#include "../runtime/scalar_function.hpp"
#include "catalog.hpp"

namespace vesk {
namespace catalog {

namespace {

constexpr SqlType V = SqlType::Varchar;

Catalog &CatalogOf(const CallContext &call) {
	return *call.db->catalog;
}

std::vector<std::string> NameList(const RowArgs &args, size_t index) {
	try {
		if (args.Text(index).size() > kMaxNameBytes * 64) {
			args.Fail(index, "is a list of " + std::to_string(args.Text(index).size()) + " bytes; names are at most " +
			                     std::to_string(kMaxNameBytes) + " bytes");
		}
		return SplitNameList(args.PresentText(index));
	} catch (const std::invalid_argument &e) {
		args.Fail(index, e.what());
	}
}

ScalarValue ClearCatalog(const CallContext &call, const RowArgs &) {
	CatalogOf(call).Clear();
	return true;
}

ScalarValue RegisterConceptRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	ConceptEntry entry;
	entry.table = args.Name(1);
	entry.keys = NameList(args, 2);
	if (entry.keys.empty()) {
		args.Fail(2, "must name at least one key column");
	}
	entry.parents = NameList(args, 3);
	{
		// Read on one of the engine's own connections, so a table of the caller's open
		// transaction is not seen and simply counts as having no primary key.
		auto lease = call.db->pool.Acquire(call.nested);
		duckdb_connection con = lease.Get();
		entry.keys_are_primary_key =
		    KeysArePrimaryKey([con](const std::string &sql) { return QueryText(con, sql); }, entry.table, entry.keys);
	}
	CatalogOf(call).RegisterConcept(name, std::move(entry));
	return true;
}

ScalarValue MarkConceptSyntheticRow(const CallContext &call, const RowArgs &args) {
	CatalogOf(call).MarkConceptSynthetic(args.RequiredText(0));
	return true;
}

ScalarValue MarkIdentityCheckedRow(const CallContext &call, const RowArgs &args) {
	CatalogOf(call).MarkIdentityChecked(args.RequiredText(0));
	return true;
}

ScalarValue RegisterPropertyRow(const CallContext &call, const RowArgs &args) {
	std::string concept_name = args.RequiredText(0);
	std::string property = args.RequiredText(1);
	CatalogOf(call).RegisterProperty(concept_name, property, args.RequiredText(2));
	return true;
}

ScalarValue RegisterRelationshipRow(const CallContext &call, const RowArgs &args) {
	std::string concept_name = args.RequiredText(0);
	std::string name = args.RequiredText(1);
	RelationshipEntry entry;
	entry.target = args.PresentText(2);
	if (!args.IsNull(3)) {
		entry.mapping = std::string(args.Text(3));
		try {
			entry.parsed_mapping = ParseMapping(*entry.mapping);
		} catch (const MappingError &e) {
			args.Fail(3, e.what());
		}
	}
	CatalogOf(call).RegisterRelationship(concept_name, name, std::move(entry));
	return true;
}

// Parses a mapping without registering anything: the library asks at declaration time, so a
// mapping the catalog would refuse is refused before any table or registration exists.
ScalarValue CheckMappingRow(const CallContext &, const RowArgs &args) {
	std::string text = args.PresentText(0);
	try {
		return ToString(ParseMapping(text));
	} catch (const MappingError &e) {
		args.Fail(0, e.what());
	}
}

ScalarValue RegisterRelationshipPropertyRow(const CallContext &call, const RowArgs &args) {
	std::string relationship = args.RequiredText(0);
	CatalogOf(call).RegisterRelationshipProperty(relationship, args.RequiredText(1));
	return true;
}

ScalarValue RegisterViewRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	CatalogOf(call).RegisterView(name, args.RequiredText(1));
	return true;
}

ScalarValue RegisterConstraintRow(const CallContext &call, const RowArgs &args) {
	std::string name = args.RequiredText(0);
	CatalogOf(call).RegisterConstraint(name, args.RequiredText(1));
	return true;
}

ScalarValue GetConstraints(const CallContext &call, const RowArgs &) {
	return ToJsonObject(CatalogOf(call).Constraints());
}

// Checks the key's schema on one of the engine's own connections, so against committed tables
// only. Its data is checked when a compile would drop a join through it (Catalog::ForeignKeyHolds),
// so registering the keys of a large database reads none of its rows.
ScalarValue RegisterFkRow(const CallContext &call, const RowArgs &args) {
	std::string table = args.Name(0);
	std::string column = args.Name(1);
	std::string parent_table = args.Name(2);
	std::string parent_column = args.Name(3);
	ForeignKeyEntry entry;
	{
		auto lease = call.db->pool.Acquire(call.nested);
		duckdb_connection con = lease.Get();
		entry = CheckForeignKey([con](const std::string &sql) { return QueryText(con, sql); }, table, column,
		                        parent_table, parent_column);
	}
	CatalogOf(call).RegisterForeignKey(table, column, std::move(entry));
	return true;
}

} // namespace

void RegisterCatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	const std::vector<ScalarFunctionSpec> functions = {
	    {"vesk_clear_catalog", {}, SqlType::Boolean, ClearCatalog},
	    {"vesk_register_concept",
	     {{"name", V}, {"table", V}, {"keys", V}, {"parents", V}},
	     SqlType::Boolean,
	     RegisterConceptRow},
	    {"vesk_mark_concept_synthetic", {{"concept", V}}, SqlType::Boolean, MarkConceptSyntheticRow},
	    {"vesk_mark_identity_checked", {{"concept", V}}, SqlType::Boolean, MarkIdentityCheckedRow},
	    {"vesk_register_property",
	     {{"concept", V}, {"property", V}, {"column", V}},
	     SqlType::Boolean,
	     RegisterPropertyRow},
	    {"vesk_register_relationship",
	     {{"concept", V}, {"name", V}, {"target", V}, {"mapping", V}},
	     SqlType::Boolean,
	     RegisterRelationshipRow},
	    {"vesk_check_mapping", {{"mapping", V}}, SqlType::Varchar, CheckMappingRow},
	    {"vesk_register_relationship_property",
	     {{"relationship", V}, {"property", V}},
	     SqlType::Boolean,
	     RegisterRelationshipPropertyRow},
	    {"vesk_register_fk",
	     {{"table", V}, {"column", V}, {"parent_table", V}, {"parent_column", V}},
	     SqlType::Boolean,
	     RegisterFkRow},
	    {"vesk_register_view", {{"name", V}, {"sql", V}}, SqlType::Boolean, RegisterViewRow},
	    {"vesk_register_constraint", {{"name", V}, {"sql", V}}, SqlType::Boolean, RegisterConstraintRow},
	    {"vesk_get_constraints", {}, SqlType::Varchar, GetConstraints},
	};
	for (auto &function : functions) {
		RegisterScalarFunction(con, db, function);
	}
}

} // namespace catalog
} // namespace vesk
