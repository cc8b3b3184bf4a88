// One transaction of an engine connection for a run of reads, so that they all see one snapshot.
#pragma once

#include "database_state.hpp"

namespace vesk {

// Ends the engine connection's transaction: committed when asked, rolled back otherwise.
class ReadTransaction {
public:
	explicit ReadTransaction(duckdb_connection con) : con_(con) {
		Execute(con_, "BEGIN TRANSACTION");
	}
	~ReadTransaction() {
		if (con_) {
			duckdb_result result;
			duckdb_query(con_, "ROLLBACK", &result);
			duckdb_destroy_result(&result);
		}
	}
	ReadTransaction(const ReadTransaction &) = delete;
	ReadTransaction &operator=(const ReadTransaction &) = delete;
	void Commit() {
		duckdb_connection con = con_;
		con_ = nullptr;
		Execute(con, "COMMIT");
	}

private:
	duckdb_connection con_;
};

} // namespace vesk
