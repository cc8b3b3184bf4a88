// SQL surface of the graph area.
#include "graph_functions.hpp"

#include "../runtime/scalar_function.hpp"
#include "graph_table.hpp"

namespace vesk {
namespace graph {

void RegisterGraphFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	// vesk_add_edge(table, from column, to column, from value, to value) is the writers' report of
	// one edge written into a pair of columns; it checks its arguments and returns true. Nothing is
	// kept: the algorithms read the edges out of their tables when they build a graph, and the
	// database's write count (reported by the writers' own statements) tells a kept graph that it
	// may be stale. Values may be empty texts but not NULL.
	RegisterScalarFunction(
	    con, db,
	    {"vesk_add_edge",
	     {{"table", SqlType::Varchar},
	      {"from_column", SqlType::Varchar},
	      {"to_column", SqlType::Varchar},
	      {"from_value", SqlType::Varchar},
	      {"to_value", SqlType::Varchar}},
	     SqlType::Boolean,
	     [](const CallContext &, const RowArgs &args) -> ScalarValue {
		     for (size_t column = 0; column < 3; column++) {
			     args.RequiredText(column);
		     }
		     args.PresentText(3);
		     args.PresentText(4);
		     return true;
	     }});
	RegisterGraphAlgorithmTable(con, db);
}

} // namespace graph
} // namespace vesk
