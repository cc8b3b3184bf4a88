// Per-database engine state: the engine's kept connections and the state of each area.
#pragma once

#include "common.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

namespace catalog {
class Catalog;
}
namespace compile {
class CompileSessions;
}
namespace ivm {
class ViewRegistry;
}
namespace solver {
class KeptResults;
}

// One row of a query result, every value rendered as text (NULL as nullopt).
using TextRow = std::vector<std::optional<std::string>>;

// Connections the engine opened on its own database at LOAD time. The database handle is
// only valid during extension init, so these are the engine's only way to run SQL later.
// Such a connection sees committed data only: not the caller's open transaction, temp
// tables, registered DataFrames or SET values.
class ConnectionPool {
public:
	ConnectionPool() = default;
	~ConnectionPool();
	ConnectionPool(const ConnectionPool &) = delete;
	ConnectionPool &operator=(const ConnectionPool &) = delete;

	// Opens `count` connections on `db`. Only valid during extension init.
	void Open(duckdb_database db, size_t count);

	// True when the client context with this id belongs to one of the pool's connections,
	// i.e. the calling statement is itself running on an engine connection (a nested call).
	bool OwnsConnection(uint64_t connection_id) const;

	// Closes every kept connection so that the database can be shut down. Later calls that
	// need a connection fail with a clear error.
	void Release();
	bool Released() const;
	// The connections open now (all of them until the release).
	size_t OpenCount() const;

	class Lease {
	public:
		Lease(ConnectionPool &pool, size_t index)
		    : pool_(&pool), index_(index), unwritten_(handles::UnwrittenResults()) {
		}
		Lease(Lease &&other) noexcept : pool_(other.pool_), index_(other.index_), unwritten_(other.unwritten_) {
			other.pool_ = nullptr;
		}
		Lease(const Lease &) = delete;
		Lease &operator=(const Lease &) = delete;
		~Lease();
		duckdb_connection Get() const;

	private:
		ConnectionPool *pool_;
		size_t index_;
		// The calling thread's count of unwritten results when the lease began.
		uint64_t unwritten_;
	};

	// A top-level call waits for a free connection; a nested call fails at once when none is
	// free, since waiting could deadlock against its own caller.
	Lease Acquire(bool nested);

	// `sql` prepared once on the pool's connection `con` (leased by the caller, which alone uses it
	// until it returns the connection) and kept with it until the connection closes; null when
	// `con` is none of the pool's. DuckDB parses and plans it once: a statement every call runs
	// costs its execution alone.
	duckdb_prepared_statement Prepared(duckdb_connection con, const std::string &sql);

private:
	friend class Lease;
	// Takes the connection back; `suspect` when one of its statements ended without a result, in
	// which case a connection that refuses a trivial statement is never handed out again (it would
	// refuse every later one). The pool is then one connection smaller.
	void Return(size_t index, bool suspect);
	// A connection taken out of the pool to be closed, with its prepared statements.
	struct Taken {
		duckdb_connection connection;
		std::map<std::string, duckdb_prepared_statement> prepared;
	};
	// Takes connection `index` out of the pool (the mutex held).
	Taken Take(size_t index);
	// Destroys the prepared statements, then the connection, with no lock held: DuckDB's clean-up
	// of a connection may wait for its worker threads, which may be waiting for the pool.
	static void Close(Taken &taken);

	mutable std::mutex mutex_;
	std::condition_variable available_;
	std::vector<duckdb_connection> connections_;
	std::vector<uint64_t> connection_ids_;
	std::vector<bool> busy_;
	// Connections taken out of use (see Return), closed by the release.
	std::vector<bool> broken_;
	// Per connection, its statements prepared by `Prepared`, by text.
	std::vector<std::map<std::string, duckdb_prepared_statement>> prepared_;
	bool released_ = false;
};

// The error of every engine call once the engine's connections were released for good.
std::string ReleasedMessage();

// Counts the statements the calling thread runs on engine connections while it lives (those of
// QueryText and Execute, and those whose runner calls Note): what a read transaction took.
// It also counts the transactions they took, as far as their texts show: a BEGIN opens one that
// the statements up to its COMMIT or ROLLBACK share, any other statement outside it takes one of
// its own. A statement of another engine connection run meanwhile on the same thread inside such
// a transaction is counted as sharing it: the count can fall short, never run over.
class StatementTally {
public:
	StatementTally();
	~StatementTally();
	StatementTally(const StatementTally &) = delete;
	StatementTally &operator=(const StatementTally &) = delete;
	uint64_t Count() const {
		return count_;
	}
	uint64_t Transactions() const {
		return transactions_;
	}
	// One statement ran on the calling thread; `sql`, where known, tells a transaction's bounds.
	static void Note(const char *sql = nullptr);

private:
	void NoteOne(const char *sql);
	StatementTally *outer_;
	uint64_t count_ = 0;
	uint64_t transactions_ = 0;
	bool in_transaction_ = false;
};

// Runs one statement on an engine connection; throws vesk::Error with DuckDB's message on failure.
std::vector<TextRow> QueryText(duckdb_connection con, const std::string &sql);
// Runs a statement prepared on an engine connection (ConnectionPool::Prepared), as QueryText.
std::vector<TextRow> QueryText(duckdb_prepared_statement prepared);
// The whole number in column `column` of a row read by QueryText (DuckDB's txid_current() as text).
std::optional<int64_t> TransactionNumber(const TextRow &row, size_t column);
// DuckDB's number of the transaction `con` is in (one statement of it, counted like QueryText's).
std::optional<int64_t> CurrentTransactionNumber(duckdb_connection con);
void Execute(duckdb_connection con, const std::string &sql);

struct DatabaseState {
	DatabaseState();
	~DatabaseState();

	// Every connection to one database shares this state, so one user's release must not take
	// the engine away from the others: a connection counts as a user from each vesk_retain()
	// until its vesk_release(), and the kept connections close with the release that leaves no
	// user. Retain returns the uses that other calls hold; it fails once the engine is released.
	int64_t Retain(uint64_t connection_id);
	// Drops every use the connection holds. True when the kept connections are closed.
	bool Release(uint64_t connection_id);

	// Writes to the database's tables, as far as the engine can follow them: the library's
	// connections report each statement that may have changed rows or tables (vesk_note_writes),
	// and the engine counts its own. A result the engine keeps (a built graph) may be reused
	// without reading the tables again only while this count stands still.
	void NoteWrites();
	// A connection the engine cannot follow may write from now on (a cursor handed out, a
	// connection the user gave the library and may write through): counts are never trusted again.
	// `connection_id`: the connection that declared it, whose statements are no longer all seen.
	void NoteUntrackedWriter(uint64_t connection_id);
	// How many of the `open` connections of the database (duckdb_connection_count()) are neither
	// the caller, nor the engine's own, nor one that retained the engine and declared no untracked
	// writer (every statement on those passes the library, which counts it once it finished). A
	// statement may be running on any of them that the library knows of only by the numbers it
	// took when it began, and that commits later without taking another.
	int64_t ConnectionsBeside(uint64_t caller, int64_t open);
	// The count of noted writes, or nullopt when some write may go uncounted: an untracked
	// writer was declared, or more connections are open than the engine's own and those that
	// retained it. `con` is an engine connection, used to ask DuckDB how many are open.
	// With `caller`, the connection whose statement asked: the read of the count is noted as one
	// of the engine's reads on its behalf (NoteReadFor).
	std::optional<uint64_t> WriteCount(duckdb_connection con, std::optional<uint64_t> caller = std::nullopt);
	// The count of noted writes as WriteCount gives it, less the count of open connections: nullopt
	// when an untracked writer was declared or `caller` is no connection that retained the engine
	// (its own writes go unreported). The caller vouches for the connections some other way.
	std::optional<uint64_t> WritesOfRetainer(uint64_t caller);

	// The engine's own reads for a caller's statement: transactions of an engine connection that
	// changed nothing (a statement in autocommit, or a read transaction with its BEGIN and COMMIT),
	// each having taken one transaction number and `statements` statement numbers of DuckDB's.
	// The caller (a client connection id) counts them between two of its statements to tell them
	// from anyone else's (`vesk_own_read_transactions()`, `vesk_own_read_statements()`).
	// `first_transaction`, when known: DuckDB's transaction number of the first of them (the others
	// came after it). A mark noted inside the caller's statement then leaves out the reads that
	// statement ran before the mark (NoteStatementMark).
	void NoteReadsFor(uint64_t caller, uint64_t transactions, uint64_t statements,
	                  std::optional<int64_t> first_transaction = std::nullopt);
	// (transactions, statements) noted for the caller so far.
	std::pair<uint64_t, uint64_t> ReadsFor(uint64_t caller);
	// The engine's statements that may have written for a caller's statement (a Datalog
	// evaluation's), counted apart from its reads: (transactions, statements) so far. The
	// library's rules stand on these (`vesk_own_write_transactions()`, `vesk_own_write_statements()`);
	// its checks, which trust the engine's reads as changing nothing, never do.
	void NoteWritesFor(uint64_t caller, uint64_t transactions, uint64_t statements);
	std::pair<uint64_t, uint64_t> WritesFor(uint64_t caller);
	// (transactions, statements) noted for the caller before its statement numbered `transaction`
	// began: every read noted so far, less those known to have begun after that number.
	std::pair<uint64_t, uint64_t> ReadsBefore(uint64_t caller, int64_t transaction);
	// The mark a connection's statement read last (vesk_note_statement_mark): DuckDB's transaction
	// and statement numbers of that statement, then the engine's reads for the connection
	// (ReadsFor) at that time. One slot per connection, kept at one address for the life of this
	// state and after it (the slots are never freed), so that the library reads it after the
	// statement without running one of its own.
	struct StatementMark {
		std::atomic<int64_t> values[4];
	};
	// The calling connection's slot (made at its first use, zeros until a mark is noted).
	StatementMark &MarkOf(uint64_t connection_id);
	void NoteStatementMark(uint64_t connection_id, int64_t transaction, int64_t statement);
	// A number no other database of this process has: the library keys its reports by it.
	const uint64_t id;

	ConnectionPool pool;
	std::unique_ptr<catalog::Catalog> catalog;
	// The outcome of the last compiles, for the compile probes; shared with the registered
	// functions, which may outlive this state.
	std::shared_ptr<compile::CompileSessions> compile_sessions;
	// The incremental views and their rows.
	std::unique_ptr<ivm::ViewRegistry> ivm_views;
	// Solve results kept for their caller to read in parts.
	std::unique_ptr<solver::KeptResults> kept_solves;
	// What the last Datalog evaluation that ended well read, for a later one from the rows inserted
	// since: the rules it evaluated (name -> text) and, per table it read a relation from (its name
	// lower-cased), the table's row count and largest rowid then. Absent after a failed evaluation.
	struct DatalogMarks {
		std::map<std::string, std::string> rules;
		std::map<std::string, std::pair<int64_t, int64_t>> tables;
	};
	std::mutex datalog_marks_mutex;
	std::optional<DatalogMarks> datalog_marks;
	// Rows a Datalog evaluation hands to one statement it runs on an engine connection, which reads
	// them as vesk_walk_values(number): (key, value) pairs, the keys numbers or, when `text`, the
	// texts. An entry is here only while that statement runs; the evaluation owns the rows.
	struct HandedValues {
		bool text = false;
		std::vector<int64_t> keys;
		std::vector<std::string_view> texts;
		std::vector<double> values;
	};
	std::mutex handed_values_mutex;
	std::map<uint64_t, const HandedValues *> handed_values;
	uint64_t next_handed_values = 0;

private:
	// Asks the tabular extension, where it is loaded, to close its own connection (the last release).
	void ReleaseTabularExtension();
	std::mutex users_mutex_;
	std::map<uint64_t, int64_t> uses_;
	// The retaining connections that declared an untracked writer.
	std::set<uint64_t> untracked_users_;
	std::atomic<uint64_t> writes_ {0};
	std::atomic<bool> untracked_writer_ {false};
	std::mutex reads_mutex_;
	// The reads noted for one caller: their totals, and the latest of them whose transaction
	// number is known (a few, oldest first; a read dropped from them counts as an earlier one).
	struct CallerReads {
		uint64_t transactions = 0;
		uint64_t statements = 0;
		struct Numbered {
			int64_t first_transaction;
			uint64_t transactions;
			uint64_t statements;
		};
		std::vector<Numbered> latest;
	};
	std::map<uint64_t, CallerReads> reads_for_;
	std::map<uint64_t, std::pair<uint64_t, uint64_t>> writes_for_;
	std::mutex marks_mutex_;
	std::map<uint64_t, std::unique_ptr<StatementMark>> marks_;
};

// The state a table function was registered with, for its bind: fails when the database is gone
// or the engine's connections were released for good (the same error as every other engine call).
std::shared_ptr<DatabaseState> LiveState(const std::weak_ptr<DatabaseState> &weak);

} // namespace vesk
