#include "table_function.hpp"

namespace vesk {

TableCaller ReadTableCaller(const std::weak_ptr<DatabaseState> &db, const BindInput &input) {
	TableCaller caller;
	caller.db = LiveState(db);
	handles::ClientContext client = input.Client();
	if (client) {
		caller.nested = caller.db->pool.OwnsConnection(duckdb_client_context_get_connection_id(client.Get()));
		caller.budget = ReadMemoryBudget(client.Get());
	}
	return caller;
}

} // namespace vesk
