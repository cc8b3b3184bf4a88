#include "engine_functions.hpp"

#include "scalar_function.hpp"

namespace vesk {

void RegisterEngineFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	// Closes the engine's own connections so that the database can shut down when its user
	// closes it (they would otherwise keep it, and its file lock, alive).
	RegisterScalarFunction(con, db, {"vesk_release", {}, SqlType::Boolean, [](const CallContext &call, const RowArgs &) {
		                                 call.db->pool.Release();
		                                 return ScalarValue(true);
	                                 }});
}

} // namespace vesk
