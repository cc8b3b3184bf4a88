// The kinds of engine error that a caller tells apart, one table. DuckDB's error setters carry a
// message only, so each kind has a marker: a text that every message of the kind holds and that
// the site raising it writes from here. `vesk_error_kinds()` lists the table (in this order: a
// message holding two markers is of the first kind), and the library's error classes are checked
// against it. Any other engine message is of no kind of its own.
#pragma once

#include <cstddef>

namespace vesk {
namespace error_kinds {

struct ErrorKind {
	const char *code;   // the stable name the library's error class is filed under
	const char *marker; // held by every message of the kind
};

// vesk_fivm_view_changes of a view that was reset or defined again.
inline constexpr ErrorKind kViewWithoutNotes {"view_without_notes", "does not note its changes"};
// The solver met a decision variable that no row of the data instantiates.
inline constexpr ErrorKind kNoVariableInstances {"no_variable_instances",
                                                 "Problem has 0 variable instances for variable on "};
// A Datalog rule refused at registration or evaluation; its name follows the marker, closed by "': ".
inline constexpr ErrorKind kDatalogRule {"datalog_rule", "vesk: Datalog rule '"};
// A rule of an incremental view that the views cannot keep; its SQL text follows the marker.
inline constexpr ErrorKind kViewRule {"view_rule", "rule '"};
// Work that would need more than the database's memory_limit allows (nothing was changed).
inline constexpr ErrorKind kMemoryLimit {"memory_limit", "memory_limit is"};
// The process could not get the memory a call needed.
inline constexpr ErrorKind kOutOfMemory {"out_of_memory", "vesk: out of memory"};
// A statement of the engine's that DuckDB ended without its result (the text duckdb_handles::Result
// writes), as when DuckDB could not start or join one of its threads: no fault of the caller's
// input, and nothing the statement began is kept.
inline constexpr ErrorKind kStatementUnfinished {"statement_unfinished", "ended unfinished by DuckDB"};
// A query shape the compiler does not translate yet.
inline constexpr ErrorKind kNotSupported {"not_supported", " is not supported by the compiler yet"};

// The solver met a NULL data value in a term that has a decision variable.
inline constexpr ErrorKind kProblemDataNull {"problem_data_null", "is NULL in the problem's data"};

inline constexpr ErrorKind kAll[] = {kViewWithoutNotes, kNoVariableInstances, kDatalogRule,  kViewRule,
                                     kMemoryLimit,      kOutOfMemory,         kStatementUnfinished, kNotSupported,
                                     kProblemDataNull};
inline constexpr size_t kCount = sizeof(kAll) / sizeof(kAll[0]);

} // namespace error_kinds
} // namespace vesk
