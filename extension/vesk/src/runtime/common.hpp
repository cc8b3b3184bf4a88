// Shared definitions for every engine translation unit that talks to DuckDB.
#pragma once

#include "duckdb_extension.h"
#include "runtime/error_kinds.hpp"
#include "wire/utf8.hpp"

#include <new>
#include <stdexcept>
#include <string>

DUCKDB_EXTENSION_EXTERN

#include "../../../shared/column_types.hpp"
#include "../../../shared/duckdb_handles.hpp"

namespace vesk {

// Owners of C API handles (one owner each, destroyed on every path).
namespace handles = duckdb_handles;

// The one exception type the engine throws for an error the caller should see.
// It is caught at every C callback boundary and reported through DuckDB's error setters.
class Error : public std::runtime_error {
public:
	explicit Error(const std::string &message) : std::runtime_error(message) {
	}
};

// Longest message handed to DuckDB, and how much of its end is kept when one is cut.
constexpr size_t kMaxMessageBytes = 600;
constexpr size_t kMessageTailBytes = 160;

// A message as it may be handed to DuckDB's error setters: messages echo names and values,
// which may hold bytes that are not UTF-8; those are written as \xNN. A message that quotes a
// long argument keeps its start (what went wrong) and its end (where), not the whole argument.
inline std::string ErrorText(const char *message) {
	return wire::ShortenMiddle(wire::EscapeInvalidUtf8(message), kMaxMessageBytes, kMessageTailBytes);
}

// The message of an exception caught at a C callback boundary; running out of memory is said in
// words rather than as std::bad_alloc.
inline std::string ErrorText(const std::exception &error) {
	if (dynamic_cast<const std::bad_alloc *>(&error)) {
		return std::string(error_kinds::kOutOfMemory.marker) +
		       ": the call needed more memory than the process could get; narrow it (fewer nodes, pairs or rows) or free "
		       "memory";
	}
	return ErrorText(error.what());
}

// Hands `report` (taking the text) the message of the exception being handled: call it from a
// catch block of a C callback. `unexpected` is the text for what is no std::exception. Making the
// message takes memory too: where there is none left, `report` gets the out-of-memory marker,
// which needs none, so that nothing leaves the callback.
template <class Report>
void ReportCaught(Report &&report, const char *unexpected) {
	try {
		try {
			throw;
		} catch (const std::exception &error) {
			report(ErrorText(error).c_str());
		} catch (...) {
			report(unexpected);
		}
	} catch (...) {
		report(error_kinds::kOutOfMemory.marker);
	}
}

using column_types::FitsBigint;

} // namespace vesk
