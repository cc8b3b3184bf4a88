// The compiler from the wire AST to one DuckDB SELECT statement.
//
// Pure C++: no DuckDB API here. The result is deterministic: the same AST and the same catalog
// give byte-identical SQL. The SQL ends without a semicolon.
#pragma once

#include "compile/compile_catalog.hpp"
#include "wire/wire_ast.hpp"

#include <string>
#include <vector>

namespace vesk {
namespace compile {

struct CompileOptions {
	// Setting vesk_no_asserted_key_elimination: never drop a join on the strength of a
	// registered foreign key.
	bool no_asserted_key_elimination = false;
};

struct CompileResult {
	std::string sql;
	// A top-level filter is constant false (such as 1 = 2): the query has no rows.
	bool contradiction = false;
	// The SQL rests on a registered foreign key the engine assumes rather than checks.
	bool used_asserted_key = false;
	// The concepts whose checked identity (not a primary key) the SQL rests on, sorted: a join
	// through it finds at most one row, or a count of its rows counts its entities.
	std::vector<std::string> checked_identities;
	// The concepts whose primary key, as recorded when they were registered, the SQL rests on in
	// the same way, sorted.
	std::vector<std::string> keyed_identities;
};

// Compiles a QUERY or UNION_QUERY node. Throws CompileError with a message for the user when
// the tree is malformed, names something the catalog does not know, or has a shape the
// compiler does not support.
CompileResult CompileWireTree(const wire::Node &root, const CompileCatalog &catalog,
                              const CompileOptions &options = CompileOptions());

// Reads the wire text and compiles it; reader errors become CompileError too.
CompileResult CompileWireText(const std::string &text, const CompileCatalog &catalog,
                              const CompileOptions &options = CompileOptions());

// The scope stage's analysis of the QUERY node of a wire text, printed: the variables, how each is
// reached, the scope each belongs to and the joins dropped, before any SQL is written. For golden
// tests and debugging; throws CompileError like CompileWireText.
std::string DescribeAnalysis(const std::string &text, const CompileCatalog &catalog,
                             const CompileOptions &options = CompileOptions());

} // namespace compile
} // namespace vesk
