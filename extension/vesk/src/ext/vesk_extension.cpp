// Entry point of the vesk extension: opens the engine's connections and registers each area.
#include "engine_functions.hpp"
#include "vocabulary_table.hpp"

#include "../runtime/common.hpp"
#include "../runtime/database_state.hpp"
#include "../runtime/settings.hpp"

#include "../catalog/catalog_functions.hpp"
#include "../compile/compile_functions.hpp"
#include "../datalog/datalog_functions.hpp"
#include "../geo/geo_functions.hpp"
#include "../ml/ml_functions.hpp"
#include "../graph/graph_functions.hpp"
#include "../ivm/ivm_functions.hpp"
#include "../paths/paths_functions.hpp"
#include "../solver/solve_table.hpp"

#include <algorithm>
#include <thread>

namespace {

// Twice the core count, kept within 8 to 32: 2 cores give 8, 6 give 12 and 24 give 32.
// hardware_concurrency may return 0 when it cannot tell; that counts as 1 core and so gives 8.
size_t EnginePoolSize() {
	size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
	return std::min<size_t>(32, std::max<size_t>(8, 2 * cores));
}

// False goes back only after set_error has been given a message. Exceptions from the registrations
// end in the catch below, because they must not cross into DuckDB's C caller.
bool InitExtension(duckdb_extension_info info, struct duckdb_extension_access *access) {
	try {
		// The connection the functions are registered through, closed on every path.
		vesk::handles::Connection owned;
		duckdb_database *db = access->get_database(info);
		if (!db || duckdb_connect(*db, owned.Out()) == DuckDBError) {
			access->set_error(info, "vesk: could not connect to the database being loaded into");
			return false;
		}
		duckdb_connection con = owned.Get();
		auto state = std::make_shared<vesk::DatabaseState>();
		// The pool is opened before any function is registered, so a failure to open it leaves
		// none of them behind.
		state->pool.Open(*db, EnginePoolSize());
		vesk::RegisterSettings(con);
		vesk::RegisterEngineFunctions(con, state);
		vesk::RegisterVocabularyTable(con, state);
		vesk::catalog::RegisterCatalogFunctions(con, state);
		vesk::compile::RegisterCompileFunctions(con, state);
		// Takes the database, not the connection, because DuckDB attaches replacement scans to a
		// database.
		vesk::compile::RegisterCompileReplacementScan(*db, state);
		vesk::graph::RegisterGraphFunctions(con, state);
		vesk::datalog::RegisterDatalogFunctions(con, state);
		vesk::ivm::RegisterIvmFunctions(con, state);
		vesk::geo::RegisterGeoFunctions(con, state);
		vesk::ml::RegisterMlFunctions(con, state);
		vesk::paths::RegisterPathsFunctions(con, state);
		vesk::solver::RegisterSolveTable(con, state);
		return true;
	} catch (...) {
		vesk::ReportCaught([&](const char *message) { access->set_error(info, message); },
		                   "vesk: unexpected failure while loading");
		return false;
	}
}

} // namespace

// The macro fills in DuckDB's C API function table before this body runs; the duckdb_ calls in
// InitExtension depend on that.
DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	return InitExtension(info, access);
}
