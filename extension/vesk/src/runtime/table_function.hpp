// The engine's table functions: the shared kit (extension/shared/table_function.hpp) with the
// engine's error policy, and what every bind reads about its caller.
#pragma once

#include "common.hpp"
#include "database_state.hpp"
#include "memory_budget.hpp"
#include "parallel.hpp"

#include "../../../shared/table_function.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vesk {

// Failures read as every engine message does (ErrorText); registration refused is a vesk::Error.
struct TableErrors {
	static std::string Text(const std::exception &error) {
		return ErrorText(error);
	}
	static std::string Unexpected(const char *function) {
		return std::string("vesk: unexpected failure in ") + function;
	}
	static const char *NoMemory() {
		return error_kinds::kOutOfMemory.marker;
	}
	[[noreturn]] static void NotRegistered(const char *function) {
		throw Error(std::string("vesk: could not register function ") + function);
	}
};

template <class Def>
using Table = table_function::Table<Def, TableErrors>;
using table_function::BindInput;
using table_function::InitInput;
using table_function::Output;
using table_function::Signature;

// A table function's caller as its bind sees it.
struct TableCaller {
	std::shared_ptr<DatabaseState> db;
	// True when the statement runs on one of the engine's own connections.
	bool nested = false;
	// The calling connection's id, when DuckDB gives it.
	std::optional<uint64_t> connection_id;
	// memory_limit of the calling connection's database.
	MemoryBudget budget;
	// The threads DuckDB's `threads` setting allows (the machine's cores when DuckDB gives no
	// calling connection).
	size_t threads = 1;
};

// The caller of a bind: the database's live state (vesk::Error once it was released) and, when
// DuckDB gives the calling connection, whether it is the engine's, its memory_limit and
// its threads setting.
TableCaller ReadTableCaller(const std::weak_ptr<DatabaseState> &db, const BindInput &input);

} // namespace vesk
