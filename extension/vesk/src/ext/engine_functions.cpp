#include "engine_functions.hpp"

#include "scalar_function.hpp"

namespace vesk {

void RegisterEngineFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	// Counts the calling connection as a user of the engine on this database; returns the uses
	// that other calls hold (0: the caller is the only user).
	RegisterScalarFunction(con, db,
	                       {"vesk_retain", {}, SqlType::BigInt, [](const CallContext &call, const RowArgs &) {
		                        return ScalarValue(call.db->Retain(call.connection_id));
	                        }});

	// Ends the calling connection's use of the engine. The last user's release closes the
	// engine's own connections so that the database can shut down when its user closes it (they
	// would otherwise keep it, and its file lock, alive). True when they are closed.
	ScalarFunctionSpec release {"vesk_release", {}, SqlType::Boolean, [](const CallContext &call, const RowArgs &) {
		                            return ScalarValue(call.db->Release(call.connection_id));
	                            }};
	release.usable_after_release = true;
	RegisterScalarFunction(con, db, std::move(release));
}

} // namespace vesk
