// The scalar function table: every row writes SQL or refuses for any children it may be given,
// and the lambda reader writes lambdas again from their parts or refuses them.
#include "compile/compile_error.hpp"
#include "compile/function_table.hpp"
#include "test_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

using vesk::compile::CompileError;
using vesk::wire::Node;
using vesk::wire::NodeType;

namespace {

// Checks the aggregate rows, the scalar function rows, the lambda reader and the unquoting of
// constants, partly by walking the real tables and partly from lists of cases. The two node
// builders make the leaf children that are handed to the code under test. A refusal has to arrive
// as a CompileError: no other exception type is caught, so a different one would end the run.
Node Constant(const std::string &value) {
	Node n;
	n.type = NodeType::CONSTANT;
	n.value = value;
	return n;
}

Node Column(const std::string &name) {
	Node n;
	n.type = NodeType::COLUMN;
	n.name = name;
	n.value = "t";
	return n;
}

// Each row, at every argument count it accepts (up to three beyond its least for open rows),
// with children of every kind: a text, a number, a NULL, a column.
void EveryRowWritesOrRefuses() {
	// A constant's value is SQL text, so the string keeps its quotes while 2 and NULL stand bare.
	const std::vector<Node> kinds = {Constant("'utf-8'"), Constant("2"), Constant("NULL"), Column("c")};
	size_t written = 0;
	for (auto *row : vesk::compile::AllScalarFunctions()) {
		// A negative max_args means no upper limit: such a row with min_args 1 is tried with 1 to
		// 4 arguments.
		int most = row->max_args >= 0 ? row->max_args : row->min_args + 3;
		for (int count = row->min_args; count <= most; count++) {
			for (auto &kind : kinds) {
				Node call;
				call.type = NodeType::FUNCTION_CALL;
				call.name = row->wire_name;
				std::vector<std::string> args;
				for (int i = 0; i < count; i++) {
					call.children.push_back(kind);
					// The renderer takes the children as nodes and their SQL separately; a0, a1
					// and so on are placeholders of matching count.
					args.push_back("a" + std::to_string(i));
				}
				try {
					std::string sql = vesk::compile::RenderScalarCall(call, args);
					CHECK(!sql.empty());
					written++;
				} catch (const CompileError &) {
				}
			}
		}
		// One argument too many, and SQL for fewer arguments than the call has.
		Node wrong;
		wrong.type = NodeType::FUNCTION_CALL;
		wrong.name = row->wire_name;
		// For a bounded row this is max_args + 1 children, which is too many; for an open row it
		// is min_args + 4, which is still allowed.
		wrong.children.assign(static_cast<size_t>(most + 1), Column("c"));
		for (size_t given : {static_cast<size_t>(most + 1), static_cast<size_t>(0)}) {
			bool refused = false;
			try {
				vesk::compile::RenderScalarCall(wrong, std::vector<std::string>(given, "x"));
			} catch (const CompileError &) {
				refused = true;
			}
			// An open row may accept the longer call, but an empty argument list must be refused
			// for bounded and open rows alike, because the call has children.
			CHECK(refused || (row->max_args < 0 && given > 0));
		}
	}
	// Refusals pass silently in the loop, so without this a table that refused every call would
	// succeed.
	CHECK(written > 0);
}

// Each case sets either sql or refusal and leaves the other null; sql decides which one is
// compared.
struct LambdaCase {
	const char *text;
	size_t params;
	const char *sql;     // the SQL written, or nullptr when refused
	const char *refusal; // a part of the refusal
};

// The expected SQL puts parentheses around each operation, so it shows how operators bind: acc + x
// * 2 gives ("acc" + ("x" * 2)). Two dashes are two minus signs and not a comment, which is why x
// --1 becomes ("x" - (-1)) and x -- comment fails on the unknown name.
const LambdaCase kLambdas[] = {
    {"x -> x > 2", 1, "lambda \"x\": (\"x\" > 2)", nullptr},
    {"lambda x: x == 2 and not x != 3", 1, "lambda \"x\": ((\"x\" = 2) AND (NOT (\"x\" <> 3)))", nullptr},
    {"(acc, x) -> acc + x * 2", 2, "lambda \"acc\", \"x\": (\"acc\" + (\"x\" * 2))", nullptr},
    {"lambda acc, x: acc || x", 2, "lambda \"acc\", \"x\": (\"acc\" || \"x\")", nullptr},
    {"x, i -> i % 2 = 0", 1, "lambda \"x\", \"i\": ((\"i\" % 2) = 0)", nullptr},
    {"s -> upper(s) || 'it''s'", 1, "lambda \"s\": (upper(\"s\") || 'it''s')", nullptr},
    {"x -> -x IS NOT NULL OR x IS NULL", 1, "lambda \"x\": (((-\"x\") IS NOT NULL) OR (\"x\" IS NULL))", nullptr},
    {"x -> startswith(x, 'a')", 1, "lambda \"x\": starts_with(\"x\", 'a')", nullptr},
    {"x -> x // 2 + 1.5e3", 1, "lambda \"x\": ((\"x\" // 2) + 1.5e3)", nullptr},
    {"x -> TRUE", 1, "lambda \"x\": TRUE", nullptr},
    {"x > 2", 1, nullptr, "expects '->'"},
    {"x -> y", 1, nullptr, "none of its parameters"},
    {"x -> x; DROP TABLE t", 1, nullptr, "does not allow"},
    {"x -> x) FROM t --", 1, nullptr, "unexpected text"},
    {"x -> x -- comment", 1, nullptr, "none of its parameters"},
    {"x -> x --1", 1, "lambda \"x\": (\"x\" - (-1))", nullptr},
    {"x -> \"x\"", 1, nullptr, "does not allow"},
    {"x -> x IN (SELECT 1)", 1, nullptr, "unexpected text"},
    {"x -> read_csv('f')", 1, nullptr, "no function it may call"},
    {"x -> cast(x)", 1, nullptr, "no function it may call"},
    {"x -> upper(x, x)", 1, nullptr, "with 2 arguments"},
    {"x -> 'open", 1, nullptr, "unclosed text"},
    {"x -> 1e", 1, nullptr, "malformed number"},
    {"x, x -> x", 1, nullptr, "twice"},
    {"x -> x", 2, nullptr, "takes 2 parameters"},
    {"a, b, c -> a", 1, nullptr, "takes 1 parameter"},
    {"and -> 1", 1, nullptr, "parameter names"},
    {"x -> x IS 3", 1, nullptr, "IS NULL"},
    {"", 1, nullptr, "parameter names"},
    {"x ->", 1, nullptr, "ends where a value belongs"},
};

void LambdasAreWrittenAgainOrRefused() {
	for (auto &c : kLambdas) {
		std::string sql;
		std::string error;
		try {
			sql = vesk::compile::RenderLambda(c.text, c.params);
		} catch (const CompileError &e) {
			error = e.what();
		}
		// A throw leaves sql unassigned, so a refused case must have both an empty sql and the
		// expected part in the message.
		bool ok = c.sql ? sql == c.sql : (sql.empty() && error.find(c.refusal) != std::string::npos);
		if (!ok) {
			std::printf("lambda %s: got [%s] error [%s]\n", c.text, sql.c_str(), error.c_str());
		}
		CHECK(ok);
	}
	// The parentheses balance and the body is valid, so depth is the only ground for refusing this
	// text.
	std::string deep = "x -> " + std::string(500, '(') + "x" + std::string(500, ')');
	bool refused = false;
	try {
		vesk::compile::RenderLambda(deep, 1);
	} catch (const CompileError &e) {
		refused = std::string(e.what()).find("nested too deeply") != std::string::npos;
	}
	CHECK(refused);
}

struct TextCase {
	const char *value;
	const char *text; // nullptr: refused
};

// 'a'b' is refused because its inner quote is not doubled, and a lone quote cannot both open and
// close a text.
const TextCase kTexts[] = {
    {"'abc'", "abc"}, {"'it''s'", "it's"}, {"''", ""}, {"'a'b'", nullptr}, {"abc", nullptr}, {"'", nullptr},
    {"2", nullptr},
};

void ConstantTextsAreUnquoted() {
	for (auto &c : kTexts) {
		std::string got;
		bool refused = false;
		try {
			got = vesk::compile::ConstantText(Constant(c.value), "the test value");
		} catch (const CompileError &) {
			refused = true;
		}
		// The case for '' expects an empty string, which is not nullptr, so it must be accepted
		// rather than refused.
		CHECK(c.text ? (!refused && got == c.text) : refused);
	}
}

} // namespace

// The aggregate rows: one per name, and fields that agree with one another.
void AggregateRowsAgree() {
	using vesk::compile::Decomposition;
	using vesk::compile::OverEntities;
	std::vector<std::string> names;
	for (auto *row : vesk::compile::AllAggregates()) {
		names.push_back(row->wire_name);
		// Compares addresses, so the lookup has to return this very row and not another one with
		// the same name.
		CHECK(vesk::compile::FindAggregate(row->wire_name) == row);
		CHECK(row->min_args <= row->max_args);
		// A combining aggregate (sum, count, min, max) is one whose finer groups give its union's.
		CHECK(vesk::compile::Combines(*row) ==
		      (row->decomposition == Decomposition::Itself || row->decomposition == Decomposition::Count));
		// Only a sum adds nothing for a 0; only a count counts entities.
		CHECK(!row->zero_neutral || row->decomposition == Decomposition::Itself);
		CHECK((row->over_entities == OverEntities::Counted) == (row->decomposition == Decomposition::Count));
		CHECK(vesk::compile::IsCount(row->wire_name) == (row->decomposition == Decomposition::Count));
	}
	// adjacent_find only sees equal neighbours, so the names are sorted first to bring duplicates
	// together.
	std::vector<std::string> sorted = names;
	std::sort(sorted.begin(), sorted.end());
	CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
	// The upper-case name must match too, and a longer name that merely starts with count must
	// not.
	CHECK(vesk::compile::IsCount("COUNT") && !vesk::compile::IsCount("count_over") && !vesk::compile::IsCount("sum"));
	// The default separator is SQL text, so its quotes are part of the expected value.
	const auto *join = vesk::compile::FindAggregate("STRING_JOIN");
	CHECK(join && std::string(join->sql_name) == "string_agg" && join->default_separator &&
	      std::string(join->default_separator) == "','");
}

int main() {
	AggregateRowsAgree();
	EveryRowWritesOrRefuses();
	LambdasAreWrittenAgainOrRefused();
	ConstantTextsAreUnquoted();
	std::printf("%d failures\n", failures);
	// Returns 1 rather than the count, since an exit status keeps only eight bits on POSIX and 256
	// failures would read as success.
	return failures == 0 ? 0 : 1;
}
