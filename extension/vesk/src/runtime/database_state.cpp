#include "database_state.hpp"

#include "../catalog/catalog.hpp"
#include "../compile/compile_sessions.hpp"
#include "../ivm/ivm_views.hpp"
#include "../solver/kept_results.hpp"
#include "statement_result.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vesk {

ConnectionPool::~ConnectionPool() {
	Release();
}

void ConnectionPool::Open(duckdb_database db, size_t count) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (size_t i = 0; i < count; i++) {
		handles::Connection con;
		if (duckdb_connect(db, con.Out()) == DuckDBError) {
			throw Error("vesk: could not open an engine connection to the database");
		}
		handles::ClientContext context;
		duckdb_connection_get_client_context(con.Get(), context.Out());
		if (!context) {
			throw Error("vesk: could not read an engine connection's client context");
		}
		connection_ids_.reserve(connection_ids_.size() + 1);
		connections_.reserve(connections_.size() + 1);
		busy_.reserve(busy_.size() + 1);
		broken_.reserve(broken_.size() + 1);
		prepared_.reserve(prepared_.size() + 1);
		// From here on the pool owns the connection (closed on release or on its return).
		connection_ids_.push_back(duckdb_client_context_get_connection_id(context.Get()));
		connections_.push_back(con.Release());
		busy_.push_back(false);
		broken_.push_back(false);
		prepared_.emplace_back();
	}
}

bool ConnectionPool::OwnsConnection(uint64_t connection_id) const {
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto id : connection_ids_) {
		if (id == connection_id) {
			return true;
		}
	}
	return false;
}

void ConnectionPool::Release() {
	std::vector<Taken> closing;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		released_ = true;
		// Leased connections are closed when they come back.
		for (size_t i = 0; i < connections_.size(); i++) {
			if (!busy_[i] && connections_[i]) {
				closing.push_back(Take(i));
			}
		}
		available_.notify_all();
	}
	for (Taken &taken : closing) {
		Close(taken);
	}
}

ConnectionPool::Taken ConnectionPool::Take(size_t index) {
	Taken taken {connections_[index], std::move(prepared_[index])};
	prepared_[index].clear();
	connections_[index] = nullptr;
	return taken;
}

void ConnectionPool::Close(Taken &taken) {
	for (auto &entry : taken.prepared) {
		duckdb_destroy_prepare(&entry.second);
	}
	duckdb_disconnect(&taken.connection);
}

duckdb_prepared_statement ConnectionPool::Prepared(duckdb_connection con, const std::string &sql) {
	std::lock_guard<std::mutex> guard(mutex_);
	for (size_t i = 0; i < connections_.size(); i++) {
		if (connections_[i] != con || !con) {
			continue;
		}
		auto found = prepared_[i].find(sql);
		if (found != prepared_[i].end()) {
			return found->second;
		}
		handles::PreparedStatement prepared;
		if (duckdb_prepare(con, sql.c_str(), prepared.Out()) == DuckDBError) {
			std::string message = duckdb_prepare_error(prepared.Get()) ? duckdb_prepare_error(prepared.Get()) : "";
			throw Error("vesk: could not prepare an engine statement: " + message);
		}
		return prepared_[i].emplace(sql, prepared.Release()).first->second;
	}
	return nullptr;
}

bool ConnectionPool::Released() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return released_;
}

size_t ConnectionPool::OpenCount() const {
	std::lock_guard<std::mutex> guard(mutex_);
	size_t open = 0;
	for (auto con : connections_) {
		open += con ? 1 : 0;
	}
	return open;
}

ConnectionPool::Lease ConnectionPool::Acquire(bool nested) {
	std::unique_lock<std::mutex> guard(mutex_);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
	while (true) {
		if (released_) {
			throw Error(ReleasedMessage());
		}
		bool any_open = false;
		for (size_t i = 0; i < connections_.size(); i++) {
			if (!busy_[i] && !broken_[i] && connections_[i]) {
				busy_[i] = true;
				return Lease(*this, i);
			}
			any_open = any_open || (connections_[i] && !broken_[i]);
		}
		if (!any_open) {
			throw Error("vesk: every engine connection to this database was taken out of use, each left behind by a "
			            "statement ended unfinished by DuckDB (one that could not start its threads, for instance); "
			            "close every connection to the database and open it again to use the engine");
		}
		if (nested) {
			throw Error("vesk: no engine connection is free for a nested engine call; all " +
			            std::to_string(connections_.size()) + " are in use by the statements that called it");
		}
		if (available_.wait_until(guard, deadline) == std::cv_status::timeout) {
			throw Error("vesk: timed out waiting for a free engine connection");
		}
	}
}

namespace {
// Whether `con` still runs a statement: false when DuckDB refuses it as in use, as it refuses every
// statement on a connection left marked as holding an open result. The statement is a ROLLBACK: a
// connection comes back to the pool outside any transaction, and one that a statement ending early
// left open is ended (its refusal when none is open is no sign of a broken connection). A probe
// that itself ends without a result (threads still short) is tried again, a few times.
bool RunsStatements(duckdb_connection con) {
	for (int attempt = 0; attempt < 3; attempt++) {
		StatementResult result;
		if (duckdb_query(con, "ROLLBACK", result.Get()) != DuckDBError) {
			return true;
		}
		if (result.Get()->internal_data) {
			return duckdb_result_error_type(result.Get()) != DUCKDB_ERROR_RESOURCE_IN_USE;
		}
	}
	return false;
}
} // namespace

void ConnectionPool::Return(size_t index, bool suspect) {
	// The connection is still leased here: no other caller uses it while it is checked.
	bool broken = suspect && connections_[index] && !RunsStatements(connections_[index]);
	std::optional<Taken> closing;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		busy_[index] = false;
		// A broken connection stays open, never leased again, until the release closes it: this
		// may run on one of DuckDB's worker threads, where closing a connection ends the process.
		broken_[index] = broken_[index] || broken;
		if (released_ && connections_[index]) {
			closing = Take(index);
		}
		// A waiter finds the pool empty (and says so) once the last connection is closed.
		if (broken) {
			available_.notify_all();
		} else {
			available_.notify_one();
		}
	}
	if (closing) {
		Close(*closing);
	}
}

ConnectionPool::Lease::~Lease() {
	if (pool_) {
		pool_->Return(index_, handles::UnwrittenResults() != unwritten_);
	}
}

duckdb_connection ConnectionPool::Lease::Get() const {
	return pool_->connections_[index_];
}

namespace {
thread_local StatementTally *current_tally = nullptr;
} // namespace

StatementTally::StatementTally() : outer_(current_tally) {
	current_tally = this;
}

StatementTally::~StatementTally() {
	current_tally = outer_;
}

namespace {
bool StartsWith(const char *text, const char *prefix) {
	return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
} // namespace

void StatementTally::Note(const char *sql) {
	for (StatementTally *tally = current_tally; tally; tally = tally->outer_) {
		tally->NoteOne(sql);
	}
}

void StatementTally::NoteOne(const char *sql) {
	count_++;
	if (sql && StartsWith(sql, "BEGIN")) {
		in_transaction_ = true;
		transactions_++;
	} else if (sql && (StartsWith(sql, "COMMIT") || StartsWith(sql, "ROLLBACK"))) {
		in_transaction_ = false;
	} else if (!in_transaction_) {
		transactions_++;
	}
}

namespace {
// Every row of a statement's result, each value as text.
std::vector<TextRow> TextRows(StatementResult &result) {
	duckdb_result *raw = result.Get();
	std::vector<TextRow> rows;
	idx_t column_count = duckdb_column_count(raw);
	idx_t row_count = duckdb_row_count(raw);
	rows.reserve(row_count);
	for (idx_t r = 0; r < row_count; r++) {
		TextRow row;
		row.reserve(column_count);
		for (idx_t c = 0; c < column_count; c++) {
			if (duckdb_value_is_null(raw, c, r)) {
				row.emplace_back(std::nullopt);
			} else {
				char *text = duckdb_value_varchar(raw, c, r);
				row.emplace_back(std::string(text ? text : ""));
				duckdb_free(text);
			}
		}
		rows.push_back(std::move(row));
	}
	return rows;
}
} // namespace

std::vector<TextRow> QueryText(duckdb_connection con, const std::string &sql) {
	StatementResult result;
	StatementTally::Note(sql.c_str());
	result.Check(duckdb_query(con, sql.c_str(), result.Get()), "vesk: query failed");
	return TextRows(result);
}

std::vector<TextRow> QueryText(duckdb_prepared_statement prepared) {
	StatementResult result;
	StatementTally::Note();
	result.Check(duckdb_execute_prepared(prepared, result.Get()), "vesk: query failed");
	return TextRows(result);
}

std::optional<int64_t> TransactionNumber(const TextRow &row, size_t column) {
	if (row.size() <= column || !row[column]) {
		return std::nullopt;
	}
	const std::string &text = *row[column];
	char *end = nullptr;
	long long number = std::strtoll(text.c_str(), &end, 10);
	if (end == text.c_str() || *end != '\0') {
		return std::nullopt;
	}
	return static_cast<int64_t>(number);
}

std::optional<int64_t> CurrentTransactionNumber(duckdb_connection con) {
	auto rows = QueryText(con, "SELECT CAST(txid_current() AS VARCHAR)");
	return rows.size() == 1 ? TransactionNumber(rows[0], 0) : std::nullopt;
}

void Execute(duckdb_connection con, const std::string &sql) {
	StatementResult result;
	StatementTally::Note(sql.c_str());
	result.Check(duckdb_query(con, sql.c_str(), result.Get()), "vesk: statement failed");
}

std::string ReleasedMessage() {
	return "vesk: the engine's connections to this database were released (vesk_release by its last "
	       "user); close every connection to the database and open it again to use the engine";
}

namespace {
std::atomic<uint64_t> database_ids {0};
} // namespace

DatabaseState::DatabaseState()
    : id(++database_ids), catalog(std::make_unique<catalog::Catalog>()), compile_sessions(std::make_shared<compile::CompileSessions>()),
      ivm_views(std::make_unique<ivm::ViewRegistry>()), kept_solves(std::make_unique<solver::KeptResults>()) {
}

int64_t DatabaseState::Retain(uint64_t connection_id) {
	std::lock_guard<std::mutex> guard(users_mutex_);
	if (pool.Released()) {
		throw Error(ReleasedMessage());
	}
	int64_t others = 0;
	for (const auto &entry : uses_) {
		others += entry.second;
	}
	uses_[connection_id]++;
	return others;
}

bool DatabaseState::Release(uint64_t connection_id) {
	std::lock_guard<std::mutex> guard(users_mutex_);
	uses_.erase(connection_id);
	untracked_users_.erase(connection_id);
	{
		std::lock_guard<std::mutex> reads_guard(reads_mutex_);
		reads_for_.erase(connection_id);
	}
	if (uses_.empty()) {
		if (!pool.Released()) {
			ReleaseTabularExtension();
		}
		pool.Release();
	}
	return pool.Released();
}

void DatabaseState::ReleaseTabularExtension() {
	// The tabular extension the library loads beside the engine keeps a connection of its own to
	// the database as well; the last user's release ends it too, so that one call lets the
	// database shut down. Where that extension is not loaded there is nothing to call.
	// A call of a function the database does not know costs a failed bind with its spelling
	// suggestions; the list of loaded extensions says whether there is one to call.
	try {
		auto lease = pool.Acquire(true);
		StatementResult loaded;
		if (duckdb_query(lease.Get(),
		                 "SELECT 1 FROM duckdb_extensions() WHERE extension_name = 'anofox_tabfm' AND loaded",
		                 loaded.Get()) == DuckDBSuccess &&
		    duckdb_row_count(loaded.Get()) == 0) {
			return;
		}
		StatementResult result;
		duckdb_query(lease.Get(), "SELECT tabfm_release()", result.Get());
	} catch (...) {
		// no engine connection free, or the pool already closed: nothing to do
	}
}

void DatabaseState::NoteWrites() {
	writes_.fetch_add(1);
}

void DatabaseState::NoteUntrackedWriter(uint64_t connection_id) {
	untracked_writer_.store(true);
	std::lock_guard<std::mutex> guard(users_mutex_);
	untracked_users_.insert(connection_id);
}

int64_t DatabaseState::ConnectionsBeside(uint64_t caller, int64_t open) {
	int64_t seen = static_cast<int64_t>(pool.OpenCount()) + 1;
	std::lock_guard<std::mutex> guard(users_mutex_);
	for (const auto &entry : uses_) {
		if (entry.first != caller && untracked_users_.count(entry.first) == 0) {
			seen++;
		}
	}
	return open > seen ? open - seen : 0;
}

namespace {
// Numbered reads kept per caller: a statement runs a few engine reads before its mark is noted.
constexpr size_t kNumberedReadsKept = 16;
} // namespace

void DatabaseState::NoteReadsFor(uint64_t caller, uint64_t transactions, uint64_t statements,
                                 std::optional<int64_t> first_transaction) {
	std::lock_guard<std::mutex> guard(reads_mutex_);
	auto &noted = reads_for_[caller];
	noted.transactions += transactions;
	noted.statements += statements;
	if (first_transaction) {
		if (noted.latest.size() == kNumberedReadsKept) {
			noted.latest.erase(noted.latest.begin());
		}
		noted.latest.push_back({*first_transaction, transactions, statements});
	}
}

std::pair<uint64_t, uint64_t> DatabaseState::ReadsFor(uint64_t caller) {
	std::lock_guard<std::mutex> guard(reads_mutex_);
	auto found = reads_for_.find(caller);
	return found == reads_for_.end() ? std::pair<uint64_t, uint64_t> {0, 0}
	                                 : std::pair<uint64_t, uint64_t> {found->second.transactions, found->second.statements};
}

void DatabaseState::NoteWritesFor(uint64_t caller, uint64_t transactions, uint64_t statements) {
	std::lock_guard<std::mutex> guard(reads_mutex_);
	auto &noted = writes_for_[caller];
	noted.first += transactions;
	noted.second += statements;
}

std::pair<uint64_t, uint64_t> DatabaseState::WritesFor(uint64_t caller) {
	std::lock_guard<std::mutex> guard(reads_mutex_);
	auto found = writes_for_.find(caller);
	return found == writes_for_.end() ? std::pair<uint64_t, uint64_t> {0, 0} : found->second;
}

std::pair<uint64_t, uint64_t> DatabaseState::ReadsBefore(uint64_t caller, int64_t transaction) {
	std::lock_guard<std::mutex> guard(reads_mutex_);
	auto found = reads_for_.find(caller);
	if (found == reads_for_.end()) {
		return {0, 0};
	}
	CallerReads &noted = found->second;
	std::pair<uint64_t, uint64_t> before {noted.transactions, noted.statements};
	// The caller's statements run one after another, so a read numbered below this statement's
	// number is earlier than every later statement too: it is no longer needed.
	size_t kept = 0;
	for (auto &read : noted.latest) {
		if (read.first_transaction > transaction) {
			before.first -= read.transactions;
			before.second -= read.statements;
		}
		if (read.first_transaction >= transaction) {
			noted.latest[kept++] = read;
		}
	}
	noted.latest.resize(kept);
	return before;
}

DatabaseState::StatementMark &DatabaseState::MarkOf(uint64_t connection_id) {
	std::lock_guard<std::mutex> guard(marks_mutex_);
	auto &slot = marks_[connection_id];
	if (!slot) {
		slot = std::make_unique<StatementMark>();
		for (auto &value : slot->values) {
			value.store(0);
		}
	}
	return *slot;
}

void DatabaseState::NoteStatementMark(uint64_t connection_id, int64_t transaction, int64_t statement) {
	StatementMark &mark = MarkOf(connection_id);
	if (mark.values[0].load(std::memory_order_relaxed) == transaction &&
	    mark.values[1].load(std::memory_order_relaxed) == statement) {
		// Noted already by this statement (once per row): the engine's reads stand still inside a
		// statement that runs none.
		return;
	}
	// What the statement's engine reads were before it began: those it ran itself before this
	// call (a graph algorithm's check of its kept graph) are counted after the mark, where the
	// next mark finds them.
	auto reads = ReadsBefore(connection_id, transaction);
	mark.values[2].store(static_cast<int64_t>(reads.first), std::memory_order_relaxed);
	mark.values[3].store(static_cast<int64_t>(reads.second), std::memory_order_relaxed);
	mark.values[0].store(transaction, std::memory_order_relaxed);
	mark.values[1].store(statement, std::memory_order_relaxed);
}

std::optional<uint64_t> DatabaseState::WriteCount(duckdb_connection con, std::optional<uint64_t> caller) {
	// Read first: a write noted while the connections are counted makes the count stale, never
	// a stale count look current.
	uint64_t writes = writes_.load();
	if (untracked_writer_.load()) {
		return std::nullopt;
	}
	size_t known = pool.OpenCount();
	{
		std::lock_guard<std::mutex> guard(users_mutex_);
		known += uses_.size();
	}
	// Prepared once per engine connection: it runs on every warm graph call, where parsing and
	// planning it again cost about as much as the algorithm on a graph of 10^5 edges.
	const std::string count_sql = "SELECT CAST(count AS VARCHAR), CAST(txid_current() AS VARCHAR) FROM "
	                              "duckdb_connection_count()";
	duckdb_prepared_statement prepared = pool.Prepared(con, count_sql);
	auto rows = prepared ? QueryText(prepared) : QueryText(con, count_sql);
	if (caller) {
		NoteReadsFor(*caller, 1, 1, rows.size() == 1 ? TransactionNumber(rows[0], 1) : std::nullopt);
	}
	if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][0]) {
		return std::nullopt;
	}
	char *end = nullptr;
	unsigned long long open = std::strtoull(rows[0][0]->c_str(), &end, 10);
	if (end == rows[0][0]->c_str() || *end != '\0' || open > known) {
		return std::nullopt;
	}
	return writes;
}

std::optional<uint64_t> DatabaseState::WritesOfRetainer(uint64_t caller) {
	uint64_t writes = writes_.load();
	if (untracked_writer_.load()) {
		return std::nullopt;
	}
	std::lock_guard<std::mutex> guard(users_mutex_);
	if (uses_.find(caller) == uses_.end()) {
		return std::nullopt;
	}
	return writes;
}

namespace {
// Mark slots of states that are gone. The library reads a slot by its address, and a read that
// comes after the database closed (a connection closed under a model) must find memory that is
// still there: four integers per connection that ever noted a mark, kept for the process's life.
std::mutex retired_marks_mutex;
std::vector<std::unique_ptr<DatabaseState::StatementMark>> *retired_marks =
    new std::vector<std::unique_ptr<DatabaseState::StatementMark>>();
} // namespace

DatabaseState::~DatabaseState() {
	std::lock_guard<std::mutex> guard(marks_mutex_);
	std::lock_guard<std::mutex> retired_guard(retired_marks_mutex);
	for (auto &entry : marks_) {
		retired_marks->push_back(std::move(entry.second));
	}
}

std::shared_ptr<DatabaseState> LiveState(const std::weak_ptr<DatabaseState> &weak) {
	auto db = weak.lock();
	if (!db || !db->catalog) {
		throw Error("vesk: the database of this engine is closed");
	}
	if (db->pool.Released()) {
		throw Error(ReleasedMessage());
	}
	return db;
}

} // namespace vesk
