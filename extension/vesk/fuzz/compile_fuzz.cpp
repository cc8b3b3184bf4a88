// Fuzz target of the compiler: wire text in, one SQL statement out.
//
// With libFuzzer:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I<src> -I<fuzz> -I<test> \
//       compile_fuzz.cpp fuzz_common.cpp <compile and wire sources>
//   ulimit -s 65536; ./compile_fuzz <corpus dir> -max_total_time=300
// (the engine compiles deep trees on a thread with a 64 MiB stack; the driver below does too)
// Without libFuzzer (-DVESK_FUZZ_STANDALONE), a seeded random-mutation driver that also mutates
// the decoded tree (subtrees swapped between inputs, names and values from a dictionary):
//   ./compile_fuzz [-n iterations] [-t seconds] [-s seed] <corpus dir or file>...
//
// Each input is compiled against the unit tests' catalog, with and without registered foreign
// keys, and with join elimination on and off. Besides crashes, leaks and hangs, it checks that:
// - the compiler throws nothing but a CompileError, whose message starts with "vesk: ";
// - every SQL it returns is exactly one statement: no ';' outside quotes and dollar quotes, none
//   of those left open, and no comment (the compiler writes none); this scanner is written apart
//   from the compiler's own check of CTE text, so that a gap in one shows against the other;
// - every SQL it returns also passes that check, as the library hands compiled sub-queries back
//   to the compiler as CTE text;
// - compiling the same text again gives the same SQL and flags, or the same refusal.
#include "compile/compile_error.hpp"
#include "compile/compiler.hpp"
#include "compile/sql_text.hpp"
#include "fuzz_common.hpp"
#include "test_catalog.hpp"
#include "wire/wire_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vesk::fuzz::Die;
using vesk::fuzz::WriteWire;
using namespace vesk::compile;
using vesk::wire::Node;
using vesk::wire::NodeType;

const char *const kName = "compile_fuzz";

bool IsWordByte(unsigned char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
	       c >= 0x80;
}

// Empty when `sql` is exactly one statement; otherwise what is wrong with it. Follows DuckDB's
// lexer: '...' strings ('' inside; E'...' also takes backslash escapes), "..." identifiers and
// $tag$...$tag$ dollar quotes. A comment outside them is a fault too: the compiler writes none,
// so one comes from text spliced in or from tokens run together ("1 --5"), and hides the rest of
// the line or opens something never closed.
std::string StatementFault(const std::string &sql) {
	const size_t n = sql.size();
	if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
		return "empty statement";
	}
	size_t i = 0;
	while (i < n) {
		const size_t start = i;
		const char c = sql[i];
		if (c == '\'' || c == '"') {
			bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
			               (i < 2 || !IsWordByte(static_cast<unsigned char>(sql[i - 2])));
			for (i++;; i++) {
				if (i >= n) {
					return std::string(c == '"' ? "identifier" : "string") + " opened at offset " +
					       std::to_string(start) + " is never closed";
				}
				if (escapes && sql[i] == '\\') {
					i++;
				} else if (sql[i] == c) {
					if (i + 1 < n && sql[i + 1] == c) {
						i++;
					} else {
						break;
					}
				}
			}
			i++;
		} else if ((c == '-' || c == '/') && i + 1 < n && sql[i + 1] == (c == '-' ? '-' : '*')) {
			return "a comment opens at offset " + std::to_string(i);
		} else if (c == '$') {
			// $$ or $tag$ opens a dollar quote; $1 and $name are parameters.
			size_t j = i + 1;
			if (j < n && !(sql[j] >= '0' && sql[j] <= '9')) {
				while (j < n && IsWordByte(static_cast<unsigned char>(sql[j])) && sql[j] != '$') {
					j++;
				}
			}
			if (j < n && sql[j] == '$') {
				std::string delimiter = sql.substr(i, j + 1 - i);
				size_t close = sql.find(delimiter, j + 1);
				if (close == std::string::npos) {
					return "dollar quote " + delimiter + " opened at offset " + std::to_string(start) +
					       " is never closed";
				}
				i = close + delimiter.size();
			} else {
				i = j;
			}
		} else if (IsWordByte(static_cast<unsigned char>(c))) {
			// A whole word, so that a '$' inside an identifier opens nothing.
			while (i < n && IsWordByte(static_cast<unsigned char>(sql[i]))) {
				i++;
			}
		} else if (c == ';') {
			return "';' at offset " + std::to_string(i) + " ends the statement";
		} else if (c == '\0') {
			return "a NUL byte at offset " + std::to_string(i) + " outside quotes";
		} else {
			i++;
		}
	}
	return "";
}

// The scanner on texts whose answer is known, so that a fault in it cannot pass every output.
void CheckStatementScanner() {
	const std::pair<std::string, bool> cases[] = {
	    {"SELECT 1", true},
	    {"SELECT ';' AS \"a;b\"", true},
	    {"SELECT 'it''s;' , \"x\"\";\"", true},
	    {"SELECT E'\\';' AS a", true},
	    {"SELECT $$;$$, $q$ ' ; $q$", true},
	    {"SELECT a$b$c FROM t WHERE x = $1", true},
	    {"SELECT 1;", false},
	    {"SELECT 1; SELECT 2", false},
	    {"SELECT a$b; SELECT 2", false},
	    {"SELECT 'a", false},
	    {"SELECT \"a", false},
	    {"SELECT E'\\'", false},
	    {"SELECT $t$ ;", false},
	    {"SELECT 1 -- ;", false},
	    {"SELECT 1 /* x */", false},
	    {"SELECT 1 - -5", true},
	    {std::string("SELECT 'a\0b' AS \"n\0\"", 20), true},
	    {std::string("SELECT 1\0", 9), false},
	    {" ", false},
	};
	for (const auto &c : cases) {
		if (StatementFault(c.first).empty() != c.second) {
			Die(kName, "the statement scanner misjudges a known text", c.first, StatementFault(c.first));
		}
	}
}

// The unit tests' catalog, with the concepts and properties the corpus's queries name besides.
InMemoryCompileCatalog FuzzCatalog(bool with_keys) {
	InMemoryCompileCatalog c = MakeCatalog();
	c.AddProperty("Person", "city", "city");
	c.AddProperty("Employee", "dept", "dept");
	for (const char *name : {"A", "B", "C"}) {
		c.AddConcept(name, {name, {"id"}, {}, false, true});
	}
	if (with_keys) {
		c.AddForeignKey("person", "employer_id", {"company", "id", true, true});
		c.AddForeignKey("orders", "customer_id", {"person", "id", true, false});
		c.AddForeignKey("line", "order_id", {"orders", "id", true, true});
	}
	return c;
}

struct Variant {
	const char *name;
	const InMemoryCompileCatalog *catalog;
	CompileOptions options;
};

const std::vector<Variant> &Variants() {
	static const InMemoryCompileCatalog plain = FuzzCatalog(false);
	static const InMemoryCompileCatalog keyed = FuzzCatalog(true);
	static const std::vector<Variant> variants = [] {
		CompileOptions no_elimination;
		no_elimination.no_asserted_key_elimination = true;
		return std::vector<Variant> {
		    {"plain catalog", &plain, CompileOptions()},
		    {"foreign keys", &keyed, CompileOptions()},
		    {"foreign keys, no elimination", &keyed, no_elimination},
		};
	}();
	return variants;
}

struct Outcome {
	bool ok = false;
	std::string sql;   // when ok
	bool contradiction = false;
	bool used_asserted_key = false;
	std::string error; // when not ok

	bool operator==(const Outcome &other) const {
		return ok == other.ok && sql == other.sql && contradiction == other.contradiction &&
		       used_asserted_key == other.used_asserted_key && error == other.error;
	}
};

Outcome Compile(const std::string &text, const Variant &variant) {
	Outcome outcome;
	try {
		CompileResult result = CompileWireText(text, *variant.catalog, variant.options);
		outcome.ok = true;
		outcome.sql = std::move(result.sql);
		outcome.contradiction = result.contradiction;
		outcome.used_asserted_key = result.used_asserted_key;
	} catch (const CompileError &e) {
		outcome.error = e.what();
	} catch (const std::exception &e) {
		Die(kName, "the compiler threw something other than a CompileError", text,
		    std::string(variant.name) + ": " + e.what());
	}
	return outcome;
}

// Runs every check on one input; true when some variant compiled it and it is short enough to
// mutate further (long texts, deep trees mostly, are slow to mutate and checked as they come).
bool CheckOne(std::string_view input) {
	static const bool scanner_checked = (CheckStatementScanner(), true);
	(void)scanner_checked;
	std::string text(input);
	bool compiled = false;
	for (const auto &variant : Variants()) {
		Outcome first = Compile(text, variant);
		if (first.ok) {
			compiled = true;
			std::string fault = StatementFault(first.sql);
			if (!fault.empty()) {
				Die(kName, "the SQL is not exactly one statement", input,
				    std::string(variant.name) + ": " + fault + " in " + first.sql);
			}
			// The library hands compiled sub-queries back as CTE text, which the compiler
			// takes only when its own one-query check passes: its output must pass that check.
			// Except a NUL byte: the check refuses one anywhere, while the compiler writes the
			// NUL of a name or string inside its quotes, where DuckDB reads it as it is.
			try {
				if (first.sql.find('\0') == std::string::npos) {
					CheckOneQueryText(first.sql, "the compiled SQL");
				}
			} catch (const CompileError &e) {
				Die(kName, "the SQL fails the compiler's own one-query check", input,
				    std::string(variant.name) + ": " + e.what() + " in " + first.sql);
			}
		} else if (first.error.compare(0, 6, "vesk: ") != 0) {
			Die(kName, "a refusal without the \"vesk: \" prefix", input,
			    std::string(variant.name) + ": " + first.error);
		}
		Outcome again = Compile(text, variant);
		if (!(again == first)) {
			Die(kName, "a second compile differs", input,
			    std::string(variant.name) + ":\n  first  " + (first.ok ? first.sql : first.error) + "\n  second " +
			        (again.ok ? again.sql : again.error));
		}
	}
	return compiled && input.size() <= 4096;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	CheckOne(std::string_view(reinterpret_cast<const char *>(data), size));
	return 0;
}

#ifdef VESK_FUZZ_STANDALONE

#include <pthread.h>

namespace {

// Names, operators, function names and literals the compiler knows, and texts that try to end
// a statement or open a quote or comment.
const char *const kWords[] = {
    "Person", "Company", "Order", "Item", "Line", "Depot", "Employee", "Sub", "Asset", "Odd\"Name", "Primitive", "A",
    "p", "c", "o", "f", "q", "x", "Person_1", "jt_p\x01" "friends\x01" "f", "name", "age", "email", "active", "vip",
    "city", "dept", "salary", "employer", "friends", "tags", "score", "ceo", "flagship", "gadgets", "holder",
    "customer", "order", "depot", "qty", "price", "region", "amount", "status", "col_0", "id", "since", "weight",
    "optional", "true", "limit", "limit_kind", "top", "bottom", "sort_key_ASC", "sort_key_DESC", "sort_keys",
    "rollup", "count", "sum", "avg", "max", "distinct", "string_join", "string_join_sep", "coalesce", "join",
    "upper", "startswith", "rank", "lead", "lag_offset", "lag_default", "nth_value", "window_index", "count_over",
    "vesk_scalar_agg", "NOT", "IS NOT NULL", "IS NULL", "in", "not in", "=", "==", "!=", "<", ">=", "+", "-", "*",
    "/", "%", "&", "|", "UNION", "UNION ALL", "INTERSECT", "EXCEPT", "1", "0", "-5", "2.50", "1e+16", "nan", "-inf",
    "True", "False", "NULL", "None", "'a'", "''", "'O''Neil'", "DATE '2024-01-31'", "'__VESK_PARAM_k__'",
    "query_3", "SELECT 1 AS col_0", "", ";", "a;b", "'a;b'", "'; SELECT 1; --'", "x'; DROP TABLE t; --", "\"",
    "\";--", "$$;$$", "$a$;", "--", "/*", "*/", "a\nb", "E'\\';'", "\\", "1) ; (", "SELECT 1; SELECT 2",
};

// A tree mutation: decode the text, change one to three nodes, write it back.
std::string MutateTree(const std::string &input, const std::vector<std::string> &pool, std::mt19937_64 &rng) {
	auto pick = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
	auto read = vesk::wire::ParseWireAst(input);
	if (!read.ok) {
		return input;
	}
	auto nodes_of = [](Node &root) {
		std::vector<Node *> nodes = {&root};
		for (size_t k = 0; k < nodes.size(); k++) {
			for (auto &child : nodes[k]->children) {
				nodes.push_back(&child);
			}
		}
		return nodes;
	};
	int rounds = 1 + static_cast<int>(pick(3));
	for (int round = 0; round < rounds; round++) {
		std::vector<Node *> nodes = nodes_of(read.root);
		Node &node = *nodes[pick(nodes.size())];
		const char *word = kWords[pick(sizeof kWords / sizeof kWords[0])];
		switch (pick(9)) {
		case 8: { // nest the node under a chain of operators, sometimes as deep as the reader allows
			size_t depth = pick(16) == 0 ? 900 + pick(90) : 1 + pick(8);
			for (size_t d = 0; d < depth; d++) {
				Node outer;
				switch (pick(4)) {
				case 0:
					outer.type = NodeType::FUNCTION_CALL;
					outer.name = "NOT";
					break;
				case 1:
					outer.type = NodeType::CONJUNCTION;
					outer.name = "&";
					break;
				case 2:
					outer.type = NodeType::DISJUNCTION;
					outer.name = "|";
					break;
				default:
					outer.type = NodeType::BINARY_OPERATOR;
					outer.name = "+";
					break;
				}
				outer.comma_after_value = true;
				outer.children.push_back(std::move(node));
				if (outer.type != NodeType::FUNCTION_CALL) {
					Node one;
					one.type = NodeType::CONSTANT;
					one.value = "1";
					outer.children.push_back(std::move(one));
				}
				node = std::move(outer);
			}
			break;
		}
		case 0: // a subtree of another input in its place, or as a new child
		case 1: {
			auto donor = vesk::wire::ParseWireAst(pool[pick(pool.size())]);
			if (!donor.ok) {
				break;
			}
			std::vector<Node *> donor_nodes = nodes_of(donor.root);
			Node part = *donor_nodes[pick(donor_nodes.size())];
			if (pick(2) == 0) {
				node = std::move(part);
			} else {
				node.children.insert(node.children.begin() + pick(node.children.size() + 1), std::move(part));
			}
			break;
		}
		case 2: // drop a child
			if (!node.children.empty()) {
				node.children.erase(node.children.begin() + pick(node.children.size()));
			}
			break;
		case 3: // repeat a child
			if (!node.children.empty()) {
				Node copy = node.children[pick(node.children.size())];
				node.children.insert(node.children.begin() + pick(node.children.size() + 1), std::move(copy));
			}
			break;
		case 4: // swap two children
			if (node.children.size() > 1) {
				std::swap(node.children[pick(node.children.size())], node.children[pick(node.children.size())]);
			}
			break;
		case 5:
			node.name = word;
			break;
		case 6:
			node.value = pick(4) == 0 ? node.value + word : word;
			break;
		default: { // another node type
			NodeType type;
			if (vesk::wire::NodeTypeFromNumber(static_cast<unsigned>(pick(28)), &type)) {
				node.type = type;
			}
			break;
		}
		}
	}
	return WriteWire(read.root);
}

// Queries over the catalog, one per shape the compiler handles, to start the mutations from.
const char *const kSeeds[] = {
    "[9,,,[10,,,[1,name,p][1,age,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    "[9,,,[10,,,[1,name,c]][11,,,][12,,,][13,,,[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]][15,,,]]",
    "[9,,,[10,,,[1,name,f][1,weight,jt_p%01friends%01f]][11,,,][12,,,][13,,,[0,p,Person][0,f,Person[1,friends,p[5,,"
    "2024]]]][15,,,]]",
    "[9,,,[10,,,[1,name,p]][11,,,[6,startswith,,[1,tags,p][5,,%27a%27]][4,%7C,,[1,active,p][1,vip,p]]][12,,,][13,,,"
    "[0,p,Person]][15,,,]]",
    "[9,,,[10,,,[1,name,a][1,name,b]][11,,,[14,friends,a,[5,,b][5,optional,true]]][12,,,][13,,,[0,a,Person][0,b,"
    "Person[5,optional,true]]][15,,,]]",
    "[9,,,[10,,,[1,region,c][7,n,,[6,count,,[0,p,Person][11,,,[1,vip,p]][12,,,[1,region,c]][5,vesk_scalar_agg,true]"
    "]]][11,,,[2,%3D,,[1,employer,p][0,c,Company]]][12,,,[1,region,c]][13,,,[0,c,Company][0,p,Person]][15,,,]]",
    "[9,,,[10,,,[1,name,p][7,m,,[6,max,,[1,col_1,query_3][11,,,[2,%3D,,[1,col_0,query_3][1,id,p]]]]]][11,,,][12,,,]"
    "[13,,,[0,p,Person]][15,,,[5,query_3,SELECT%201%20AS%20col_0%2C%202%20AS%20col_1]]]",
    "[9,,,[10,,,[1,name,p]][11,,,[2,in,,[1,id,p][9,,,[10,,,[1,customer,o]][11,,,][12,,,][13,,,[0,o,Order]][15,,,]]]]"
    "[12,,,][13,,,[0,p,Person]][15,,,]]",
    "[9,,,[10,,,[7,a,,[5,,%27O%27%27Neil%27]][7,b,,[5,,1.50]][7,d,,[5,,nan]][7,e,,[5,,True]][7,f,,[5,,DATE%20%27"
    "2024-01-31%27]]][11,,,[2,%3E%3D,,[1,age,p][5,,%27__VESK_PARAM_min_age__%27]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    "[9,,,[10,,,[1,name,p][6,rank,,[12,,,[1,vip,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]][11,,,][12,,,][13,,,"
    "[0,p,Person]][15,,,][16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
    "[9,,,[10,,,[1,price,i][1,qty,l][1,city,d]][11,,,[2,%3D,,[0,i,Item][25,Item,,[7,batch,,[5,,2]][7,sku,,[5,,%27a_1"
    "%27]]]]][12,,,][13,,,[0,i,Item][0,l,Line][0,d,Depot[1,depot,l]]][15,,,]]",
    "[9,,,[10,,,[1,x,n]][11,,,][12,,,][13,,,[0,n,Odd%22Name]][15,,,]]",
    "[17,,UNION%20ALL,[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]][9,,,[10,,,[1,name,c]][11,,,]"
    "[12,,,][13,,,[0,c,Company]][15,,,]]]",
};

void *RunOnThread(void *arg) {
	auto *args = static_cast<std::pair<int, char **> *>(arg);
	vesk::fuzz::StandaloneTarget target;
	target.name = kName;
	target.seeds.assign(std::begin(kSeeds), std::end(kSeeds));
	target.check = CheckOne;
	target.mutate = MutateTree;
	vesk::fuzz::RunStandalone(args->first, args->second, target);
	return nullptr;
}

} // namespace

int main(int argc, char **argv) {
	// The engine compiles deep trees on a thread with a 64 MiB stack; the driver runs on one
	// like it, so that deep inputs meet the limits the engine has.
	std::pair<int, char **> args(argc, argv);
	pthread_attr_t attr;
	pthread_t thread;
	if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t(64) << 20) != 0 ||
	    pthread_create(&thread, &attr, RunOnThread, &args) != 0) {
		std::fprintf(stderr, "%s: could not start the driver's thread\n", kName);
		return 1;
	}
	pthread_attr_destroy(&attr);
	pthread_join(thread, nullptr);
	return 0;
}

#endif
