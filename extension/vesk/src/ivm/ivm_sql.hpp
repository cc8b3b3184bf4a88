// A view's rules written back as plain SQL SELECTs over tables the caller names, so that DuckDB
// evaluates them set-based: over the whole tables (to fill a view kept in a table), or with one
// mention of a table reading the rows a write added or removed (the delta of a semi-naive round, or
// of delete-and-rederive), or restricted to given head rows (to derive those rows again).
//
// Pure C++: no DuckDB API here.
#pragma once

#include "ivm/ivm_views.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace ivm {

struct RuleSqlRequest {
	// Lower-cased table (or the view's own name) -> the table or view that a mention of it reads;
	// a name not listed reads itself.
	std::map<std::string, std::string> reads;
	// When set, each mention of this table (lower-cased; it may be the view itself) in turn reads
	// `delta` instead, one SELECT per mention; rules that do not mention it give none. When unset,
	// every rule gives one SELECT.
	std::optional<std::string> changed;
	std::string delta;
	// When set, only derivations of rows held by this table (the view's columns) are returned.
	std::optional<std::string> head;
	// Whether the head is joined with `=` rather than `IS NOT DISTINCT FROM` (rows without NULLs).
	bool head_equal = false;
	// When set, only the rule at this index of the view's rules is written.
	std::optional<size_t> only_rule;
	// Whether the view's rows are known to be the rules' own derivations (no other writer adds
	// any). A table joined only to check that a column of a view mention holds one of its values
	// (an entity's table, joined on its key) is then left out when every rule draws that column
	// of the view from that column of that table: the view's row holds such a value already.
	bool rows_derived = false;
};

// One SELECT per rule (and mention), its columns named and typed as the view's.
std::vector<std::string> RuleSelects(const View &view, const RuleSqlRequest &request);

// The edges of a closure's base rule read without joining the tables that only test an end: a
// rule that joins one table E with, on each end at most, one table M whose one column the end of E
// equals (an entity's table joined on its key), and nothing else. `sql` returns four columns, each
// part of the read in its own so that each keeps its column type: "a" the keys of the table the
// source is tested against, "s" and "t" the ends of E's rows, "b" the keys of the target's table.
// An edge is the base rule's when each tested end is one of its table's keys (a NULL end is none).
struct ClosureEdgesRead {
	std::string sql;
	bool source_tested = false;
	bool target_tested = false;
	// The target is tested against the keys "a" (the same column of the same table as the source's).
	bool target_as_source = false;
};

// The read of the base rule at `base_rule` of the view's rules, or nothing when the rule is not of
// that shape.
std::optional<ClosureEdgesRead> ClosureEdgesOf(const View &view, size_t base_rule);

} // namespace ivm
} // namespace vesk
