#include "engine_functions.hpp"

#include "../runtime/error_kinds.hpp"
#include "../runtime/scalar_function.hpp"
#include "../runtime/table_function.hpp"

namespace vesk {

namespace {

struct ErrorKindRows {};

struct ErrorKindScan {
	size_t next = 0;
};

// vesk_error_kinds(): (code, marker) of each kind of engine error a caller tells apart, in the
// order a message is told by (error_kinds.hpp).
struct ErrorKindTable {
	static constexpr const char *kName = "vesk_error_kinds";

	static std::unique_ptr<ErrorKindRows> Bind(std::weak_ptr<DatabaseState> &, BindInput &input) {
		for (const char *name : {"code", "marker"}) {
			input.AddColumn(name, DUCKDB_TYPE_VARCHAR);
		}
		return std::make_unique<ErrorKindRows>();
	}

	static std::unique_ptr<ErrorKindScan> Init(ErrorKindRows &, InitInput &) {
		return std::make_unique<ErrorKindScan>();
	}

	static idx_t Scan(ErrorKindRows &, ErrorKindScan &scan, Output &output) {
		table_function::Chunk chunk = table_function::NextChunk(scan.next, error_kinds::kCount, output.Capacity());
		for (idx_t at = 0; at < chunk.count; at++) {
			const error_kinds::ErrorKind &kind = error_kinds::kAll[chunk.first + at];
			table_function::SetText(output.Vector(0), at, kind.code);
			table_function::SetText(output.Vector(1), at, kind.marker);
		}
		return chunk.count;
	}
};

} // namespace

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
	// The release happens at bind, on the caller's thread: closing a connection on one of DuckDB's
	// worker threads ends the process when DuckDB restarts its workers in the clean-up (it would
	// join the very thread doing it). The rows give the answer the release gave.
	ScalarFunctionSpec release {"vesk_release", {}, SqlType::Boolean,
	                            [](const CallContext &call, const RowArgs &) { return ScalarValue(call.bind_answer); }};
	release.usable_after_release = true;
	release.at_bind = [](const CallContext &call) { return call.db->Release(call.connection_id); };
	RegisterScalarFunction(con, db, std::move(release));

	// A number that tells this database from every other one the process opened (in-memory
	// databases have no name of their own).
	RegisterScalarFunction(con, db, {"vesk_database_id", {}, SqlType::BigInt, [](const CallContext &call, const RowArgs &) {
		                                 return ScalarValue(static_cast<int64_t>(call.db->id));
	                                 }});

	// Reports a statement of the calling connection that may have changed rows or tables (a write,
	// a transaction's end, DDL), after it ran. Results the engine keeps are checked against the
	// tables again after it. True.
	ScalarFunctionSpec note_writes {"vesk_note_writes", {}, SqlType::Boolean, [](const CallContext &call, const RowArgs &) {
		                                    call.db->NoteWrites();
		                                    return ScalarValue(true);
	                                    }};
	note_writes.reads_session = false;
	RegisterScalarFunction(con, db, std::move(note_writes));

	// The engine's reads run so far for statements of the calling connection (DatabaseState::ReadsFor):
	// their transactions and their statements. They changed nothing.
	ScalarFunctionSpec read_transactions {"vesk_own_read_transactions", {}, SqlType::BigInt,
	                                      [](const CallContext &call, const RowArgs &) {
		                                      return ScalarValue(static_cast<int64_t>(call.db->ReadsFor(call.connection_id).first));
	                                      }};
	read_transactions.reads_session = false;
	RegisterScalarFunction(con, db, std::move(read_transactions));
	ScalarFunctionSpec read_statements {"vesk_own_read_statements", {}, SqlType::BigInt,
	                                    [](const CallContext &call, const RowArgs &) {
		                                    return ScalarValue(static_cast<int64_t>(call.db->ReadsFor(call.connection_id).second));
	                                    }};
	read_statements.reads_session = false;
	RegisterScalarFunction(con, db, std::move(read_statements));

	// The engine's statements that may have written for statements of the calling connection (a
	// Datalog evaluation's; DatabaseState::WritesFor): their transactions and their statements.
	ScalarFunctionSpec write_transactions {"vesk_own_write_transactions", {}, SqlType::BigInt,
	                                       [](const CallContext &call, const RowArgs &) {
		                                       return ScalarValue(static_cast<int64_t>(call.db->WritesFor(call.connection_id).first));
	                                       }};
	write_transactions.reads_session = false;
	RegisterScalarFunction(con, db, std::move(write_transactions));
	ScalarFunctionSpec write_statements {"vesk_own_write_statements", {}, SqlType::BigInt,
	                                     [](const CallContext &call, const RowArgs &) {
		                                     return ScalarValue(static_cast<int64_t>(call.db->WritesFor(call.connection_id).second));
	                                     }};
	write_statements.reads_session = false;
	RegisterScalarFunction(con, db, std::move(write_statements));

	// Notes the mark of the calling statement in the calling connection's slot: its transaction and
	// statement numbers (txid_current(), current_query_id(), given as arguments) and the engine's
	// reads for the connection so far. A query's own statement reads the mark this way, in a filter
	// that always holds, and the library reads the slot afterwards. True. The arguments are the
	// statement's own numbers, the same on every row: it runs once per chunk. They are taken as
	// DuckDB gives them (UBIGINT), so the statement needs no casts, or as BIGINT.
	// Both touch this state's memory only, so they keep working after a release.
	std::vector<ScalarFunctionSpec> note_marks;
	for (SqlType type : {SqlType::UBigInt, SqlType::BigInt}) {
		ScalarFunctionSpec note_mark {"vesk_note_statement_mark",
		                              {{"transaction", type}, {"statement", type}},
		                              SqlType::Boolean,
		                              [](const CallContext &call, const RowArgs &args) -> ScalarValue {
			                              if (!args.IsNull(0) && !args.IsNull(1)) {
				                              call.db->NoteStatementMark(call.connection_id, args.BigInt(0), args.BigInt(1));
			                              }
			                              return true;
		                              }};
		note_mark.usable_after_release = true;
		note_mark.reads_session = false;
		note_mark.once_per_chunk = true;
		note_marks.push_back(std::move(note_mark));
	}
	RegisterScalarFunctionSet(con, db, std::move(note_marks));
	// The same, as the bound of a LIMIT: notes the mark and returns NULL (no limit), so that
	// `LIMIT vesk_statement_mark_limit(txid_current(), current_query_id())` keeps every row.
	ScalarFunctionSpec mark_limit {"vesk_statement_mark_limit",
	                               {{"transaction", SqlType::UBigInt}, {"statement", SqlType::UBigInt}},
	                               SqlType::BigInt,
	                               [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		                               if (!args.IsNull(0) && !args.IsNull(1)) {
			                               call.db->NoteStatementMark(call.connection_id, args.BigInt(0), args.BigInt(1));
		                               }
		                               return std::monostate {};
	                               }};
	mark_limit.usable_after_release = true;
	mark_limit.reads_session = false;
	mark_limit.once_per_chunk = true;
	RegisterScalarFunction(con, db, std::move(mark_limit));
	// The address of the calling connection's mark slot: four 64-bit integers, at that address for
	// as long as the database is open.
	ScalarFunctionSpec mark_address {"vesk_statement_mark_address", {}, SqlType::BigInt,
	                                 [](const CallContext &call, const RowArgs &) {
		                                 auto &slot = call.db->MarkOf(call.connection_id);
		                                 return ScalarValue(static_cast<int64_t>(reinterpret_cast<intptr_t>(&slot)));
	                                 }};
	mark_address.usable_after_release = true;
	mark_address.reads_session = false;
	RegisterScalarFunction(con, db, std::move(mark_address));

	// The connections open on the database (`open`: duckdb_connection_count(), read in the same
	// statement) on which a statement may be running that the library does not see finish
	// (DatabaseState::ConnectionsBeside). A check that found the data sound while one is open
	// cannot vouch for it later: such a statement commits without taking a number.
	ScalarFunctionSpec beside {"vesk_connections_beside", {{"open", SqlType::BigInt}}, SqlType::BigInt,
	                           [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		                           if (args.IsNull(0)) {
			                           return std::monostate {};
		                           }
		                           return ScalarValue(call.db->ConnectionsBeside(call.connection_id, args.BigInt(0)));
	                           }};
	beside.reads_session = false;
	RegisterScalarFunction(con, db, std::move(beside));

	// Declares that a connection the engine cannot follow may write this database (a cursor, or a
	// connection the user holds): from then on every kept result is checked against the tables
	// before it is reused. True.
	RegisterScalarFunction(con, db,
	                       {"vesk_note_untracked_writer", {}, SqlType::Boolean, [](const CallContext &call, const RowArgs &) {
		                        call.db->NoteUntrackedWriter(call.connection_id);
		                        return ScalarValue(true);
	                        }});
	Table<ErrorKindTable>::Register(con, Signature(), std::make_unique<std::weak_ptr<DatabaseState>>(db));
	RegisterTemporaryEntryFunction(con);
}

} // namespace vesk
