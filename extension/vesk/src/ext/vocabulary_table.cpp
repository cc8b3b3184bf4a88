/*
 * Flattens the engine's node kinds, aggregates and graph algorithms into text rows and serves them
 * as a table function. Bind builds the whole list through VocabularyRows and keeps it in the bind
 * data; Scan then copies it out chunk by chunk from the position held in the scan state. Scanning
 * therefore does not consult the engine's own tables again.
 */
#include "vocabulary_table.hpp"

#include "../runtime/table_function.hpp"

#include "compile/function_table.hpp"
#include "graph/graph_table.hpp"
#include "wire/wire_ast.hpp"

#include <memory>

namespace vesk {
namespace {

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// one is added. Without its own case it would read as "none".
const char *DecompositionName(compile::Decomposition decomposition) {
	switch (decomposition) {
	case compile::Decomposition::Itself:
		return "itself";
	case compile::Decomposition::Count:
		return "count";
	case compile::Decomposition::Average:
		return "average";
	case compile::Decomposition::None:
		break;
	}
	return "none";
}

// These words are values in the table's rows, so rewording one changes what its readers get.
const char *OverEntitiesName(compile::OverEntities over) {
	switch (over) {
	case compile::OverEntities::Counted:
		return "counted";
	case compile::OverEntities::OneOf:
		return "one_of";
	case compile::OverEntities::Refused:
		break;
	}
	return "refused";
}

// The comma goes in only once out holds text: "a" and "b" give "a,b", and an empty list gives an
// empty string. Parts are written as they are, without quoting.
std::string Joined(const std::vector<std::string> &parts) {
	std::string out;
	for (auto &part : parts) {
		out += (out.empty() ? "" : ",") + part;
	}
	return out;
}

// Filled once in Bind; Scan only reads it.
struct VocabularyData {
	std::vector<VocabularyRow> rows;
};

struct VocabularyScan {
	// Index of the first row not yet handed out. Init makes a fresh state, so a scan starts at row
	// 0.
	size_t next = 0;
};

struct VocabularyTable {
	static constexpr const char *kName = "vesk_vocabulary";

	static std::unique_ptr<VocabularyData> Bind(std::weak_ptr<DatabaseState> &, BindInput &input) {
		auto data = std::make_unique<VocabularyData>();
		data->rows = VocabularyRows();
		// The order of these names fixes the vector numbers that Scan writes to: "vocabulary" is 0
		// and "value" is 3.
		for (const char *name : {"vocabulary", "entry", "field", "value"}) {
			input.AddColumn(name, DUCKDB_TYPE_VARCHAR);
		}
		// The rows already exist at this point, so the count is exact, not an estimate.
		input.SetCardinality(data->rows.size(), true);
		return data;
	}

	static std::unique_ptr<VocabularyScan> Init(VocabularyData &, InitInput &) {
		return std::make_unique<VocabularyScan>();
	}

	static idx_t Scan(VocabularyData &data, VocabularyScan &scan, Output &output) {
		// With a capacity of 2048, 5000 rows go out as 2048, 2048 and 904; the count of 0 after
		// that ends the scan.
		table_function::Chunk chunk = table_function::NextChunk(scan.next, data.rows.size(), output.Capacity());
		for (idx_t at = 0; at < chunk.count; at++) {
			const VocabularyRow &row = data.rows[chunk.first + at];
			table_function::SetText(output.Vector(0), at, row.vocabulary);
			table_function::SetText(output.Vector(1), at, row.entry);
			table_function::SetText(output.Vector(2), at, row.field);
			table_function::SetText(output.Vector(3), at, row.value);
		}
		return chunk.count;
	}
};

} // namespace

// An entry gives a fixed number of rows, 4 for a node kind, 8 for an aggregate and 4 for a graph
// algorithm, even where a value is empty.
std::vector<VocabularyRow> VocabularyRows() {
	std::vector<VocabularyRow> rows;
	auto add = [&rows](const char *vocabulary, const std::string &entry, const char *field, const std::string &value) {
		rows.push_back({vocabulary, entry, field, value});
	};
	for (auto &kind : wire::NodeKinds()) {
		add("node_kind", kind.name, "number", std::to_string(static_cast<unsigned>(kind.type)));
		add("node_kind", kind.name, "name_field", kind.name_field);
		add("node_kind", kind.name, "value_field", kind.value_field);
		add("node_kind", kind.name, "children", kind.children);
	}
	for (const compile::AggregateEntry *entry : compile::AllAggregates()) {
		add("aggregate", entry->wire_name, "sql", entry->sql_name);
		add("aggregate", entry->wire_name, "min_args", std::to_string(entry->min_args));
		add("aggregate", entry->wire_name, "max_args", std::to_string(entry->max_args));
		add("aggregate", entry->wire_name, "decomposition", DecompositionName(entry->decomposition));
		add("aggregate", entry->wire_name, "skips_nulls", entry->skips_nulls ? "true" : "false");
		add("aggregate", entry->wire_name, "zero_neutral", entry->zero_neutral ? "true" : "false");
		// A std::string cannot be built from a null pointer, so an aggregate with no default
		// separator gets an empty value.
		add("aggregate", entry->wire_name, "default_separator",
		    entry->default_separator ? entry->default_separator : "");
		add("aggregate", entry->wire_name, "over_entities", OverEntitiesName(entry->over_entities));
	}
	for (auto &algorithm : graph::DescribeAlgorithms()) {
		add("graph_algorithm", algorithm.name, "node_columns", std::to_string(algorithm.node_columns));
		add("graph_algorithm", algorithm.name, "value", algorithm.value);
		add("graph_algorithm", algorithm.name, "columns", Joined(algorithm.columns));
		// Pairs become one text: ("a", "1") and ("b", "2") are written as "a=1,b=2".
		std::vector<std::string> parameters;
		for (auto &parameter : algorithm.parameters) {
			parameters.push_back(parameter.first + "=" + parameter.second);
		}
		add("graph_algorithm", algorithm.name, "parameters", Joined(parameters));
	}
	return rows;
}

void RegisterVocabularyTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	// Only a weak pointer is handed over, so the registered table does not keep the DatabaseState
	// alive.
	Table<VocabularyTable>::Register(con, Signature(), std::make_unique<std::weak_ptr<DatabaseState>>(db));
}

} // namespace vesk
