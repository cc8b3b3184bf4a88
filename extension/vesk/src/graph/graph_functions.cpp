// SQL surface of the graph area.
#include "graph_functions.hpp"

#include "../runtime/scalar_function.hpp"
#include "edge_cache.hpp"
#include "graph_table.hpp"

namespace vesk {
namespace graph {

void RegisterGraphFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	// One cache per database: this runs once for each database the extension is loaded into.
	auto edges = std::make_shared<EdgeCache>();

	// vesk_add_edge(table, from column, to column, from value, to value) appends one edge and
	// returns true. Values may be empty texts but not NULL.
	RegisterScalarFunction(
	    con, db,
	    {"vesk_add_edge",
	     {{"table", SqlType::Varchar},
	      {"from_column", SqlType::Varchar},
	      {"to_column", SqlType::Varchar},
	      {"from_value", SqlType::Varchar},
	      {"to_value", SqlType::Varchar}},
	     SqlType::Boolean,
	     [edges](const CallContext &, const RowArgs &args) -> ScalarValue {
		     EdgeSetKey key {args.RequiredText(0), args.RequiredText(1), args.RequiredText(2)};
		     std::string from = args.PresentText(3);
		     edges->Add(key, std::move(from), args.PresentText(4));
		     return true;
	     }});
	RegisterGraphAlgorithmTable(con, db);
}

} // namespace graph
} // namespace vesk
