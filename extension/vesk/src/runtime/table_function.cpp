/*
 * Gathers what a table function's bind knows of its caller, starting from the live database state;
 * without a client context only the thread limit is read and connection_id stays empty.
 */
#include "table_function.hpp"

namespace vesk {

TableCaller ReadTableCaller(const std::weak_ptr<DatabaseState> &db, const BindInput &input) {
	TableCaller caller;
	caller.db = LiveState(db);
	handles::ClientContext client = input.Client();
	if (client) {
		caller.connection_id = duckdb_client_context_get_connection_id(client.Get());
		caller.nested = caller.db->pool.OwnsConnection(*caller.connection_id);
		caller.budget = ReadMemoryBudget(client.Get());
		caller.threads = ReadThreadLimit(client.Get());
	} else {
		caller.threads = ReadThreadLimit(nullptr);
	}
	return caller;
}

} // namespace vesk
