// A Datalog rule as the library registers it: the DATALOG_RULE wire text read, checked and taken
// apart into its heads, its body QUERY and its optional semiring, plus the relations it reads.
//
// Pure C++: no DuckDB API here.
#pragma once

#include "wire/utf8.hpp"
#include "wire/wire_ast.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace datalog {

// A rule text (or a program of rules) the engine refuses; the message is meant for users. It
// echoes names from the text, so a NUL or malformed byte in them is written as \xNN: the message
// stays whole as a C string.
class RuleError : public std::runtime_error {
public:
	explicit RuleError(const std::string &message) : std::runtime_error(wire::EscapeInvalidUtf8(message)) {
	}
};

enum class HeadKind {
	Link,         // [14,<rel>,<src>,[5,,<tgt>]]: adds a link src -> tgt
	WeightedLink, // [27,<rel>,<src>,[5,,<tgt>]<value>]: adds a link with a value
	SetValue,     // [2,=,,[1,<member>,<owner>]<value>]: sets a member of owner
	Create,       // [25,<Concept>,,[7,<column>,,<value>]...]: creates an entity
};

struct Head {
	HeadKind kind = HeadKind::Link;
	// Index of the head's node among the rule node's children.
	size_t child = 0;
	// The relationship or property written (Link, WeightedLink, SetValue).
	std::string member;
	// The body alias the head writes for (Link, WeightedLink, SetValue).
	std::string owner;
	// The body alias linked to (Link, WeightedLink).
	std::string target;
	// The owner's concept, or the created concept.
	std::string concept_name;
	// Create: the columns set, in order; a column set to None has no value node.
	std::vector<std::string> columns;

	// The relation path "Concept.member" (for Create: "Concept.<first column>" is not used;
	// see Writes()).
	std::string Path() const;
};

struct SemiringTerms {
	std::string name;
	// Upper-case: MIN, MAX, SUM or OR.
	std::string add_op;
	// Upper-case: +, *, LEAST, AND or MIN (scalar, as LEAST).
	std::string mult_op;
	std::string weight;
	// The zero element as SQL text from a fixed set of literals; empty when none was given.
	std::string zero;
	std::string p_stable;
	bool absorptive = false;

	// Adding a value twice changes nothing (MIN, MAX, OR): rows may be derived again freely.
	bool Idempotent() const;
	// The SQL aggregate of the additive operation.
	std::string AggregateSql() const;
};

enum class ReadKind { Positive, Negated, Aggregated };

struct Read {
	std::string concept_name;
	std::string member;
	ReadKind kind = ReadKind::Positive;
	std::string Path() const;
};

struct Rule {
	std::string name;
	wire::Node root;
	std::vector<Head> heads;
	// Index of the body's QUERY node among the rule node's children.
	size_t body = 0;
	std::optional<SemiringTerms> semiring;
	// Every alias a FROM list of the body binds to a concept (nested queries included).
	std::map<std::string, std::string> aliases;

	const wire::Node &Body() const {
		return root.children[body];
	}
	// The value node of a WeightedLink or SetValue head; of a Create head, of its i-th column
	// (nullptr when the column is set to None).
	const wire::Node *HeadValue(const Head &head, size_t column = 0) const;
	// The relation paths the rule writes, one per written member, in head order, unique.
	std::vector<std::string> Writes() const;
	// The relations the body and the head values read, each once, with the strongest use
	// (negated or aggregated over positive), in order of first use.
	std::vector<Read> Reads() const;
};

// Reads and checks a DATALOG_RULE text. Throws RuleError naming the rule, what is wrong and the
// byte offset where it is.
Rule ParseRule(const std::string &name, std::string_view text);

} // namespace datalog
} // namespace vesk
