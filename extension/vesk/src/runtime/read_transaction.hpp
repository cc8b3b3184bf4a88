// One transaction of an engine connection for a run of reads, so that they all see one snapshot.
#pragma once

#include "database_state.hpp"
#include "statement_result.hpp"

namespace vesk {

// Ends the engine connection's transaction: committed when asked, rolled back otherwise.
class ReadTransaction {
public:
	explicit ReadTransaction(duckdb_connection con) : con_(con) {
		Execute(con_, "BEGIN TRANSACTION");
	}
	~ReadTransaction() {
		if (con_) {
			// Nothing to report from a destructor: the result is owned, and never read.
			StatementResult result;
			duckdb_query(con_, "ROLLBACK", result.Get());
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
