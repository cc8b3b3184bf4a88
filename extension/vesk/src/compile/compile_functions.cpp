#include "compile/compile_functions.hpp"

#include "../runtime/scalar_function.hpp"
#include "compile/catalog_adapter.hpp"
#include "compile/compile_error.hpp"
#include "compile/compile_sessions.hpp"
#include "compile/compiler.hpp"
#include "compile/function_table.hpp"

#include <cctype>
#include <cstring>
#include <exception>
#include <algorithm>
#include <pthread.h>
#include <string_view>

namespace vesk {
namespace compile {

namespace {

constexpr const char *kQueryPrefix = "vesk_query_";
// Compiles run on a thread of their own with this much stack, so that the deepest tree the
// reader accepts can never exhaust the stack of a DuckDB worker.
constexpr size_t kCompileStackBytes = 64u << 20;

std::shared_ptr<const CompileCatalog> CatalogFor(const DatabaseState &db) {
	if (!db.catalog) {
		throw Error("vesk: the semantic catalog is not available");
	}
	return MakeCatalogAdapter(db.catalog->Snapshot());
}

// The catalog of a compile that may drop a join through a registered foreign key: the key's data
// is confirmed on one of the engine's connections (committed data) when the compile asks, checked
// again unless no write was counted on the database since its last check. The count is read once
// per compile, before its first check. A key that cannot be confirmed (no free connection for a
// nested call, a failing check) does not hold. The statements of the count and of the checks are
// the engine's reads for the caller's statement (DatabaseState::NoteReadsFor), each in a
// transaction of its own.
std::shared_ptr<const CompileCatalog> ConfirmingCatalogFor(const std::shared_ptr<DatabaseState> &db, bool nested,
                                                           uint64_t caller) {
	if (!db->catalog) {
		throw Error("vesk: the semantic catalog is not available");
	}
	std::weak_ptr<DatabaseState> weak = db;
	auto count = std::make_shared<std::optional<std::optional<uint64_t>>>();
	return MakeCatalogAdapter(db->catalog->Snapshot(), [weak, nested, count, caller](const std::string &table,
	                                                                                 const std::string &column) {
		auto state = weak.lock();
		if (!state || !state->catalog) {
			return false;
		}
		// The statements run on this thread (the compile's), where the tally counts them.
		StatementTally tally;
		try {
			auto lease = state->pool.Acquire(nested);
			duckdb_connection con = lease.Get();
			if (!count->has_value()) {
				*count = state->WriteCount(con);
			}
			bool holds = state->catalog->ForeignKeyHolds(
			    table, column, [con](const std::string &sql) { return QueryText(con, sql); }, **count);
			state->NoteReadsFor(caller, tally.Count(), tally.Count());
			return holds;
		} catch (const std::exception &) {
			state->NoteReadsFor(caller, tally.Count(), tally.Count());
			return false;
		}
	});
}

struct CompileJob {
	const std::string *text;
	const CompileCatalog *catalog;
	CompileOptions options;
	CompileResult result;
	std::exception_ptr error;
};

void *RunCompileJob(void *data) {
	auto *job = static_cast<CompileJob *>(data);
	try {
		job->result = CompileWireText(*job->text, *job->catalog, job->options);
	} catch (...) {
		job->error = std::current_exception();
	}
	return nullptr;
}

// Deepest bracket nesting of a wire text (a bound on the compiler's recursion), counting
// brackets only outside percent-encoded fields (the writer escapes literal brackets).
size_t WireNesting(const std::string &text) {
	size_t depth = 0;
	size_t deepest = 0;
	for (char ch : text) {
		if (ch == '[') {
			deepest = std::max(deepest, ++depth);
		} else if (ch == ']' && depth > 0) {
			depth--;
		}
	}
	return deepest;
}

// Trees at most this deep compile on the calling thread; deeper ones get a thread with a large stack.
constexpr size_t kInlineNesting = 48;

CompileResult Compile(const std::string &text, const CompileCatalog &catalog, const CompileOptions &options) {
	CompileJob job {&text, &catalog, options, {}, nullptr};
	if (WireNesting(text) <= kInlineNesting) {
		RunCompileJob(&job);
		if (job.error) {
			try {
				std::rethrow_exception(job.error);
			} catch (const CompileError &e) {
				throw Error(e.what());
			}
		}
		return job.result;
	}
	pthread_attr_t attr;
	pthread_t thread;
	bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kCompileStackBytes) == 0 &&
	               pthread_create(&thread, &attr, RunCompileJob, &job) == 0;
	pthread_attr_destroy(&attr);
	if (!started) {
		throw Error("vesk: could not start the compiler's thread");
	}
	pthread_join(thread, nullptr);
	if (job.error) {
		try {
			std::rethrow_exception(job.error);
		} catch (const CompileError &e) {
			throw Error(e.what());
		}
	}
	return job.result;
}

bool HasQueryPrefix(const char *name) {
	size_t n = std::strlen(kQueryPrefix);
	if (std::strlen(name) < n) {
		return false;
	}
	for (size_t i = 0; i < n; i++) {
		if (std::tolower(static_cast<unsigned char>(name[i])) != kQueryPrefix[i]) {
			return false;
		}
	}
	return true;
}

struct ScanData {
	std::weak_ptr<DatabaseState> db;
	std::shared_ptr<CompileSessions> sessions;
};

void DeleteScanData(void *data) {
	delete static_cast<ScanData *>(data);
}

void QueryTableScan(duckdb_replacement_scan_info info, const char *table_name, void *data) {
	if (!table_name || !HasQueryPrefix(table_name)) {
		return;
	}
	auto *scan = static_cast<ScanData *>(data);
	try {
		auto db = scan->db.lock();
		if (!db) {
			throw Error("vesk: the database of this engine is closed");
		}
		if (db->pool.Released()) {
			throw Error(ReleasedMessage());
		}
		std::string text(table_name + std::strlen(kQueryPrefix));
		CompileResult result;
		try {
			// The scan has no client context, so it cannot read the session's
			// vesk_no_asserted_key_elimination: it never drops a join on an asserted key.
			CompileOptions options;
			options.no_asserted_key_elimination = true;
			result = Compile(text, *CatalogFor(*db), options);
		} catch (...) {
			scan->sessions->RecordFailure(0, false);
			throw;
		}
		scan->sessions->Record(0, false, result);
		duckdb_replacement_scan_set_function_name(info, "query");
		// The length is passed: a text value of the query may hold a NUL.
		handles::Value sql(duckdb_create_varchar_length(result.sql.data(), result.sql.size()));
		duckdb_replacement_scan_add_parameter(info, sql.Get());
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_replacement_scan_set_error(info, message); },
		             "vesk: unexpected failure while compiling a query table");
	}
}

// The probes answer from the state at bind time, read on the binding thread: the thread that
// also binds a statement's vesk_query_ tables (execution may move to worker threads).
enum class ProbeKind { Contradiction, AssertedKeyCompiles, CheckedIdentities, OutcomeAddress };

struct ProbeInfo {
	std::shared_ptr<CompileSessions> sessions;
	ProbeKind kind;
};

struct ProbeAnswer {
	bool contradiction = false;
	int64_t asserted_key_compiles = 0;
	int64_t outcome_address = 0;
	std::vector<std::string> checked_identities;
};

void DeleteProbeInfo(void *data) {
	delete static_cast<ProbeInfo *>(data);
}

void DeleteProbeAnswer(void *data) {
	delete static_cast<ProbeAnswer *>(data);
}

void *CopyProbeAnswer(void *data) {
	return new ProbeAnswer(*static_cast<ProbeAnswer *>(data));
}

void BindProbe(duckdb_bind_info info) {
	try {
		auto *probe = static_cast<ProbeInfo *>(duckdb_scalar_function_bind_get_extra_info(info));
		uint64_t connection_id = 0;
		handles::ClientContext client;
		duckdb_scalar_function_get_client_context(info, client.Out());
		if (client) {
			connection_id = duckdb_client_context_get_connection_id(client.Get());
		}
		auto answer = new ProbeAnswer();
		switch (probe->kind) {
		case ProbeKind::Contradiction:
			answer->contradiction = probe->sessions->LastContradiction(connection_id);
			break;
		case ProbeKind::AssertedKeyCompiles:
			answer->asserted_key_compiles = probe->sessions->AssertedKeyCompiles(connection_id);
			break;
		case ProbeKind::CheckedIdentities:
			answer->checked_identities = probe->sessions->LastCheckedIdentities(connection_id);
			break;
		case ProbeKind::OutcomeAddress:
			answer->outcome_address = static_cast<int64_t>(reinterpret_cast<intptr_t>(&probe->sessions->ThreadSlot()));
			break;
		}
		duckdb_scalar_function_set_bind_data(info, answer, DeleteProbeAnswer);
		duckdb_scalar_function_set_bind_data_copy(info, CopyProbeAnswer);
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_bind_set_error(info, message); },
		             "vesk: unexpected failure while binding a compile probe");
	}
}

void ExecuteProbe(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto *probe = static_cast<ProbeInfo *>(duckdb_scalar_function_get_extra_info(info));
	auto *answer = static_cast<ProbeAnswer *>(duckdb_scalar_function_get_bind_data(info));
	if (!answer) {
		duckdb_scalar_function_set_error(info, "vesk: a compile probe was called without its bind data");
		return;
	}
	idx_t count = duckdb_data_chunk_get_size(input);
	try {
		for (idx_t row = 0; row < count; row++) {
			switch (probe->kind) {
			case ProbeKind::Contradiction:
				static_cast<bool *>(duckdb_vector_get_data(output))[row] = answer->contradiction;
				break;
			case ProbeKind::AssertedKeyCompiles:
				static_cast<int64_t *>(duckdb_vector_get_data(output))[row] = answer->asserted_key_compiles;
				break;
			case ProbeKind::OutcomeAddress:
				static_cast<int64_t *>(duckdb_vector_get_data(output))[row] = answer->outcome_address;
				break;
			case ProbeKind::CheckedIdentities:
				WriteValue(output, SqlType::VarcharList, row, answer->checked_identities);
				break;
			}
		}
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_set_error(info, message); },
		             "vesk: unexpected failure in a compile probe");
	}
}

handles::LogicalType ProbeType(ProbeKind kind) {
	switch (kind) {
	case ProbeKind::Contradiction:
		return handles::TypeOf(DUCKDB_TYPE_BOOLEAN);
	case ProbeKind::AssertedKeyCompiles:
	case ProbeKind::OutcomeAddress:
		return handles::TypeOf(DUCKDB_TYPE_BIGINT);
	case ProbeKind::CheckedIdentities:
		break;
	}
	return handles::LogicalType(duckdb_create_list_type(handles::TypeOf(DUCKDB_TYPE_VARCHAR).Get()));
}

void RegisterProbe(duckdb_connection con, const std::shared_ptr<CompileSessions> &sessions, const char *name,
                   ProbeKind kind) {
	handles::ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.Get(), name);
	duckdb_scalar_function_set_return_type(function.Get(), ProbeType(kind).Get());
	duckdb_scalar_function_set_volatile(function.Get());
	duckdb_scalar_function_set_bind(function.Get(), BindProbe);
	duckdb_scalar_function_set_function(function.Get(), ExecuteProbe);
	duckdb_scalar_function_set_extra_info(function.Get(), new ProbeInfo {sessions, kind}, DeleteProbeInfo);
	if (duckdb_register_scalar_function(con, function.Get()) == DuckDBError) {
		throw Error(std::string("vesk: could not register function ") + name);
	}
}

// American Soundex: the first letter, then up to three digits for the consonants that follow
// (b f p v 1, c g j k q s x z 2, d t 3, l 4, m n 5, r 6). Letters of one digit in a row count
// once, also across h and w; a vowel (and y) between them separates them. Other characters are
// skipped; a text without a letter has the empty code.
std::string Soundex(std::string_view text) {
	auto digit = [](char c) -> char {
		switch (c) {
		case 'b': case 'f': case 'p': case 'v':
			return '1';
		case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z':
			return '2';
		case 'd': case 't':
			return '3';
		case 'l':
			return '4';
		case 'm': case 'n':
			return '5';
		case 'r':
			return '6';
		case 'h': case 'w':
			return 'h';
		default:
			return '0';
		}
	};
	std::string code;
	char last = 0;
	for (char raw : text) {
		auto byte = static_cast<unsigned char>(raw);
		if (byte > 127 || !std::isalpha(byte)) {
			continue;
		}
		char c = static_cast<char>(std::tolower(byte));
		char d = digit(c);
		if (code.empty()) {
			code += static_cast<char>(std::toupper(byte));
			last = d;
			continue;
		}
		if (d == 'h') {
			continue;
		}
		if (d != '0' && d != last) {
			code += d;
			if (code.size() == 4) {
				break;
			}
		}
		last = d;
	}
	if (!code.empty()) {
		code.resize(4, '0');
	}
	return code;
}

} // namespace

void RegisterCompileFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db) {
	std::shared_ptr<CompileSessions> sessions = db->compile_sessions;

	// The SQL of a wire AST. A tree the compiler refuses raises an error that says why, rather
	// than returning the empty text: the caller learns what to fix.
	RegisterScalarFunction(
	    con, db,
	    {"vesk_compile_ast",
	     {{"ast", SqlType::Varchar}},
	     SqlType::Varchar,
	     [sessions](const CallContext &call, const RowArgs &args) -> ScalarValue {
		     if (args.IsNull(0)) {
			     return std::monostate();
		     }
		     CompileOptions options;
		     options.no_asserted_key_elimination = call.settings.no_asserted_key_elimination;
		     CompileResult result;
		     try {
			     result = Compile(std::string(args.Text(0)), *ConfirmingCatalogFor(call.db, call.nested, call.connection_id), options);
		     } catch (...) {
			     sessions->RecordFailure(call.connection_id, true);
			     throw;
		     }
		     sessions->Record(call.connection_id, true, result);
		     return result.sql;
	     }});

	// The SQL a `vesk_query_` table of this wire AST runs: compiled as the replacement scan
	// compiles it (never dropping a join on an asserted key), and recorded nowhere, so the
	// compile probes still answer for the caller's last real compile. The library runs this
	// text directly when the same query comes again.
	RegisterScalarFunction(con, db,
	                       {"vesk_scan_sql",
	                        {{"ast", SqlType::Varchar}},
	                        SqlType::Varchar,
	                        [](const CallContext &call, const RowArgs &args) -> ScalarValue {
		                        if (args.IsNull(0)) {
			                        return std::monostate();
		                        }
		                        CompileOptions options;
		                        options.no_asserted_key_elimination = true;
		                        return Compile(std::string(args.Text(0)), *CatalogFor(*call.db), options).sql;
	                        }});

	// The compiler's soundex: DuckDB has no function of its own for it.
	ScalarFunctionSpec soundex {"vesk_soundex",
	                            {{"text", SqlType::Varchar}},
	                            SqlType::Varchar,
	                            [](const CallContext &, const RowArgs &args) -> ScalarValue {
		                            if (args.IsNull(0)) {
			                            return std::monostate();
		                            }
		                            return Soundex(args.Text(0));
	                            }};
	soundex.usable_after_release = true;
	RegisterScalarFunction(con, db, std::move(soundex));

	// The DuckDB function a library function name is written as (its row's DuckDB name); NULL for
	// a name of no row and for a row with a form of its own. The library's error messages name
	// the library's function where DuckDB's refusal names DuckDB's.
	ScalarFunctionSpec sql_name {"vesk_function_sql_name",
	                             {{"name", SqlType::Varchar}},
	                             SqlType::Varchar,
	                             [](const CallContext &, const RowArgs &args) -> ScalarValue {
		                             if (args.IsNull(0)) {
			                             return std::monostate();
		                             }
		                             const ScalarEntry *entry = FindScalarFunction(std::string(args.Text(0)));
		                             if (!entry || entry->form) {
			                             return std::monostate();
		                             }
		                             return std::string(entry->sql_name);
	                             }};
	sql_name.usable_after_release = true;
	sql_name.pure = true;
	sql_name.reads_session = false;
	RegisterScalarFunction(con, db, std::move(sql_name));

	RegisterProbe(con, sessions, "vesk_last_compile_was_contradiction", ProbeKind::Contradiction);
	RegisterProbe(con, sessions, "vesk_asserted_key_compile_count", ProbeKind::AssertedKeyCompiles);
	RegisterProbe(con, sessions, "vesk_last_compile_checked_identities", ProbeKind::CheckedIdentities);
	// The address of the binding thread's outcome slot (CompileSessions::OutcomeSlot), for reading
	// what the thread's next compiles find without a statement.
	RegisterProbe(con, sessions, "vesk_compile_outcome_address", ProbeKind::OutcomeAddress);
}

void RegisterCompileReplacementScan(duckdb_database database, const std::shared_ptr<DatabaseState> &db) {
	auto *data = new ScanData {db, db->compile_sessions};
	duckdb_add_replacement_scan(database, QueryTableScan, data, DeleteScanData);
}

} // namespace compile
} // namespace vesk
