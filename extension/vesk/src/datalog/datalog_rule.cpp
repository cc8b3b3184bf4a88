/*
 * Turns a rule's wire text into a checked Rule and answers which relations that rule writes and
 * reads. ParseRule takes the first QUERY child as the body, the nodes before it as heads and a
 * node after it as the semiring. It then resolves link and value heads through the aliases
 * gathered from the body's FROM lists, so those must be collected first. Heads keep indexes into
 * the rule's own tree, which HeadValue and Reads go back to. A refusal ends the parse with a
 * RuleError, so no partly checked Rule is returned.
 */
#include "datalog/datalog_rule.hpp"
#include "runtime/error_kinds.hpp"

#include "compile/function_table.hpp"
#include "wire/wire_reader.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace vesk {
namespace datalog {

namespace {

using wire::Node;
using wire::NodeType;

std::string Upper(std::string text) {
	for (char &ch : text) {
		ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
	}
	return text;
}

std::string Lower(std::string text) {
	for (char &ch : text) {
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	return text;
}

// Puts the rule's name into every message it throws. It keeps a reference to the name, not a copy,
// so the string passed in must outlive it.
class Checker {
public:
	Checker(const std::string &name) : name_(name) {
	}

	[[noreturn]] void Fail(const std::string &what, size_t offset) const {
		throw RuleError(error_kinds::kDatalogRule.marker + name_ + "': " + what + " at offset " + std::to_string(offset));
	}

private:
	const std::string &name_;
};

// Window functions: a relation read under one of them, as under an aggregate (compile's table
// of aggregates), is not read monotonically.
const std::set<std::string> &WindowFunctions() {
	static const std::set<std::string> names = {
	    "rank",      "dense_rank", "percent_rank", "cume_dist",    "row_number", "first_value",
	    "last_value", "nth_value", "cumsum_asc",   "cummax_asc",   "cummin_asc", "sum_over",
	    "avg_over",  "min_over",   "max_over",     "count_over",   "lag",        "lead",
	    "top",       "bottom",     "top_distinct", "bottom_distinct"};
	return names;
}

// Expects the name already in lower case: the window names are matched exactly, so RANK would not
// be found.
bool IsNonMonotoneFunction(const std::string &lower_name) {
	return compile::FindAggregate(lower_name) != nullptr || WindowFunctions().count(lower_name) != 0;
}

// Finds a count call compared with the constant 0 on either side, so count(x) != 0 and 0 !=
// count(x) both match. The operator's name is not looked at; Reads tells the cases apart
// afterwards. count is set only when the answer is true.
bool IsCountAgainstZero(const Node &node, const Node **count) {
	if (node.type != NodeType::BINARY_OPERATOR || node.children.size() != 2) {
		return false;
	}
	for (int side = 0; side < 2; side++) {
		const Node &agg = node.children[side];
		const Node &zero = node.children[1 - side];
		if (agg.type == NodeType::FUNCTION_CALL && compile::IsCount(agg.name) && zero.type == NodeType::CONSTANT &&
		    zero.name.empty() && zero.value == "0") {
			*count = &agg;
			return true;
		}
	}
	return false;
}

// The SQL text of a semiring's zero element: only the literals the library writes for its
// semirings, and plain numbers, are taken; anything else is refused rather than spliced.
bool ZeroLiteralAccepted(const std::string &text) {
	static const std::set<std::string> literals = {"'Infinity'::DOUBLE", "'-Infinity'::DOUBLE", "FALSE", "TRUE",
	                                               "false", "true"};
	if (text.empty() || literals.count(text)) {
		return true;
	}
	// An optional minus, digits and at most one dot: -1.5 and .5 pass, while 1e5, +1 and 1.2.3
	// stop at the first character that does not fit.
	size_t i = 0;
	if (text[i] == '-') {
		i++;
	}
	bool digits = false;
	bool dot = false;
	for (; i < text.size(); i++) {
		if (std::isdigit(static_cast<unsigned char>(text[i]))) {
			digits = true;
		} else if (text[i] == '.' && !dot) {
			dot = true;
		} else {
			return false;
		}
	}
	return digits;
}

// Walks the whole tree with its own stack, so nested queries are covered and depth does not use up
// the call stack. When an alias is bound twice, emplace keeps the binding this walk meets first,
// and the walk visits later siblings before earlier ones.
void CollectAliases(const Node &root, std::map<std::string, std::string> &aliases) {
	std::vector<const Node *> stack {&root};
	while (!stack.empty()) {
		const Node *node = stack.back();
		stack.pop_back();
		if (node->type == NodeType::FROM_CONCEPTS) {
			for (const Node &var : node->children) {
				if (var.type == NodeType::VARIABLE && !var.name.empty() && !var.value.empty() &&
				    var.value != "Primitive") {
					aliases.emplace(var.name, var.value);
				}
			}
		}
		for (const Node &child : node->children) {
			stack.push_back(&child);
		}
	}
}

// Expects the additive operation in the node's value, the multiplicative one as a FUNCTION_CALL
// first child whose value is the weight, and named constants after it. Operations are compared in
// upper case, so min is taken as MIN, while the messages echo the spelling given.
SemiringTerms ReadSemiring(const Node &node, const Checker &check) {
	SemiringTerms ring;
	ring.name = node.name;
	ring.add_op = Upper(node.value);
	if (ring.add_op != "MIN" && ring.add_op != "MAX" && ring.add_op != "SUM" && ring.add_op != "OR") {
		check.Fail("the semiring's additive operation '" + node.value + "' is not one of MIN, MAX, SUM, OR",
		           node.offset);
	}
	if (node.children.empty() || node.children[0].type != NodeType::FUNCTION_CALL) {
		check.Fail("the semiring has no multiplicative operation (a FUNCTION_CALL child)", node.offset);
	}
	ring.mult_op = Upper(node.children[0].name);
	ring.weight = node.children[0].value;
	if (ring.mult_op != "+" && ring.mult_op != "*" && ring.mult_op != "LEAST" && ring.mult_op != "AND" &&
	    ring.mult_op != "MIN") {
		check.Fail("the semiring's multiplicative operation '" + node.children[0].name +
		               "' is not one of +, *, LEAST, AND, MIN",
		           node.children[0].offset);
	}
	for (size_t i = 1; i < node.children.size(); i++) {
		const Node &flag = node.children[i];
		if (flag.type != NodeType::CONSTANT) {
			check.Fail("unexpected " + std::string(wire::NodeTypeName(flag.type)) + " node in the semiring",
			           flag.offset);
		}
		if (flag.name == "zero_literal") {
			if (!ZeroLiteralAccepted(flag.value)) {
				check.Fail("the semiring's zero element '" + flag.value +
				               "' is not a number, TRUE, FALSE or 'Infinity'::DOUBLE",
				           flag.offset);
			}
			ring.zero = flag.value;
		} else if (flag.name == "p_stable") {
			ring.p_stable = flag.value;
		} else if (flag.name == "absorptive") {
			ring.absorptive = flag.value == "1";
		} else {
			check.Fail("unknown semiring field '" + flag.name + "'", flag.offset);
		}
	}
	return ring;
}

} // namespace

std::string Head::Path() const {
	return concept_name + "." + member;
}

std::string Read::Path() const {
	return concept_name + "." + member;
}

bool SemiringTerms::Idempotent() const {
	return add_op != "SUM";
}

std::string SemiringTerms::AggregateSql() const {
	if (add_op == "OR") {
		return "bool_or";
	}
	return Lower(add_op);
}

// Relies on the shape ParseRule has checked: weighted links and values have children[1], and a
// Create node's children run parallel to head.columns, so column must be below their count. The
// pointer leads into this Rule's tree and is valid only as long as that tree.
const wire::Node *Rule::HeadValue(const Head &head, size_t column) const {
	const Node &node = root.children[head.child];
	switch (head.kind) {
	case HeadKind::Link:
		return nullptr;
	case HeadKind::WeightedLink:
	case HeadKind::SetValue:
		return &node.children[1];
	case HeadKind::Create:
		return node.children[column].children.empty() ? nullptr : &node.children[column].children[0];
	}
	return nullptr;
}

std::vector<std::string> Rule::Writes() const {
	std::vector<std::string> out;
	auto add = [&out](const std::string &path) {
		if (std::find(out.begin(), out.end(), path) == out.end()) {
			out.push_back(path);
		}
	};
	for (const Head &head : heads) {
		if (head.kind == HeadKind::Create) {
			for (const std::string &column : head.columns) {
				add(head.concept_name + "." + column);
			}
		} else {
			add(head.Path());
		}
	}
	return out;
}

// Works in two walks: the first gathers the variable bindings, the second carries a ReadKind down
// from each start node and notes the members it meets. The kind can only move away from Positive
// on the way down.
std::vector<Read> Rule::Reads() const {
	std::vector<Read> reads;
	// The body's aliases, and those an aggregate binds to its own variable outside any FROM list.
	std::map<std::string, std::string> bound = aliases;
	// An owner bound to no concept is not a relation read and is dropped. A relation noted as
	// Positive takes a later, stronger kind; once Negated or Aggregated, it keeps the first of
	// these it got.
	auto note = [&](const std::string &owner, const std::string &member, ReadKind kind) {
		auto alias = bound.find(owner);
		if (alias == bound.end() || member.empty()) {
			return;
		}
		for (Read &read : reads) {
			if (read.concept_name == alias->second && read.member == member) {
				if (read.kind == ReadKind::Positive) {
					read.kind = kind;
				}
				return;
			}
		}
		reads.push_back(Read {alias->second, member, kind});
	};
	struct Item {
		const Node *node;
		ReadKind kind;
	};
	std::vector<Item> stack;
	// Visited in reverse so that the first use of a relation comes first.
	std::vector<const Node *> starts;
	// The body comes first, then the heads' values. A head's own member is what it writes, so only
	// the value side is walked; taking the whole node would make a SetValue rule appear to read
	// the member it sets.
	starts.push_back(&Body());
	for (const Head &head : heads) {
		const Node &node = root.children[head.child];
		if (head.kind == HeadKind::Create) {
			for (const Node &column : node.children) {
				starts.push_back(&column);
			}
		} else if (head.kind != HeadKind::Link) {
			starts.push_back(&node.children[1]);
		}
	}
	// Bindings are complete before any read is noted, since a variable may be used at a place the
	// second walk reaches before its binding. The body's own aliases win, as emplace does not
	// overwrite them.
	for (const Node *start : starts) {
		std::vector<const Node *> walk {start};
		while (!walk.empty()) {
			const Node *node = walk.back();
			walk.pop_back();
			if (node->type == NodeType::VARIABLE && !node->name.empty() && !node->value.empty() &&
			    node->value != "Primitive") {
				bound.emplace(node->name, node->value);
			}
			for (const Node &child : node->children) {
				walk.push_back(&child);
			}
		}
	}
	for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
		stack.push_back(Item {*it, ReadKind::Positive});
	}
	while (!stack.empty()) {
		Item item = stack.back();
		stack.pop_back();
		const Node &node = *item.node;
		ReadKind kind = item.kind;
		auto push_children = [&stack](const Node &parent, ReadKind child_kind) {
			for (auto child = parent.children.rbegin(); child != parent.children.rend(); ++child) {
				stack.push_back(Item {&*child, child_kind});
			}
		};
		const Node *count = nullptr;
		switch (node.type) {
		case NodeType::COLUMN:
			note(node.value, node.name, kind);
			break;
		case NodeType::RELATIONSHIP_CALL:
		case NodeType::PROPERTY_CALL:
			note(node.value, node.name, kind);
			break;
		case NodeType::BINARY_OPERATOR:
			if (IsCountAgainstZero(node, &count)) {
				// count(..) != 0 is EXISTS (monotone); == 0 is NOT EXISTS.
				ReadKind inner = (node.name == "!=") ? kind : ReadKind::Negated;
				// The count's children are pushed, not the count itself, which would otherwise be
				// classed as an aggregate. At a Positive place != 0 leaves them Positive and any
				// other operator makes them Negated, the stricter reading; a place already Negated
				// or Aggregated keeps its kind.
				push_children(*count, kind == ReadKind::Positive ? inner : kind);
				continue;
			}
			// Only the right operand is excluded by NOT IN; the left one is read as its
			// surroundings are. It is pushed last so that it is visited first.
			if (Lower(node.name) == "not in" && node.children.size() == 2) {
				stack.push_back(Item {&node.children[1], kind == ReadKind::Positive ? ReadKind::Negated : kind});
				stack.push_back(Item {&node.children[0], kind});
				continue;
			}
			break;
		case NodeType::FUNCTION_CALL: {
			std::string fn = Lower(node.name);
			// Only a Positive kind changes, so the outermost use decides: sum under not stays
			// Negated, and a double not stays Negated rather than turning Positive again.
			if (fn == "not" && kind == ReadKind::Positive) {
				kind = ReadKind::Negated;
			} else if (IsNonMonotoneFunction(fn) && kind == ReadKind::Positive) {
				kind = ReadKind::Aggregated;
			}
			break;
		}
		default:
			break;
		}
		push_children(node, kind);
	}
	return reads;
}

Rule ParseRule(const std::string &name, std::string_view text) {
	Checker check(name);
	wire::ReadResult read = wire::ParseWireAst(text);
	if (!read) {
		throw RuleError(error_kinds::kDatalogRule.marker + name + "': " + read.error.message);
	}
	Rule rule;
	rule.name = name;
	rule.root = std::move(read.root);
	const Node &root = rule.root;
	if (root.type != NodeType::DATALOG_RULE) {
		check.Fail("expected a DATALOG_RULE node (type 22), found " + std::string(wire::NodeTypeName(root.type)),
		           root.offset);
	}
	size_t body = root.children.size();
	for (size_t i = 0; i < root.children.size(); i++) {
		if (root.children[i].type == NodeType::QUERY) {
			body = i;
			break;
		}
	}
	if (body == root.children.size()) {
		check.Fail("the rule has no body (a QUERY node after its heads)", root.offset);
	}
	if (body == 0) {
		check.Fail("the rule has no head before its body", root.children[0].offset);
	}
	rule.body = body;
	for (size_t i = body + 1; i < root.children.size(); i++) {
		const Node &extra = root.children[i];
		// A second SEMIRING fails here too, because the first one has already filled
		// rule.semiring.
		if (extra.type != NodeType::SEMIRING || rule.semiring) {
			check.Fail("unexpected " + std::string(wire::NodeTypeName(extra.type)) +
			               " node after the body (only one SEMIRING may follow it)",
			           extra.offset);
		}
		rule.semiring = ReadSemiring(extra, check);
	}
	CollectAliases(rule.Body(), rule.aliases);
	// Returns the concept an alias stands for, or fails with the head's role in the message. The
	// call for a link's target drops the result and is made for the check alone.
	auto bound = [&](const std::string &alias, const char *role, size_t offset) -> std::string {
		auto found = rule.aliases.find(alias);
		if (found == rule.aliases.end()) {
			check.Fail("the head's " + std::string(role) + " '" + alias +
			               "' is not a concept variable of the body's FROM list",
			           offset);
		}
		return found->second;
	};
	for (size_t i = 0; i < body; i++) {
		const Node &node = root.children[i];
		Head head;
		head.child = i;
		switch (node.type) {
		case NodeType::RELATIONSHIP_CALL:
		case NodeType::PROPERTY_CALL: {
			bool weighted = node.type == NodeType::PROPERTY_CALL;
			head.kind = weighted ? HeadKind::WeightedLink : HeadKind::Link;
			if (node.name.empty()) {
				check.Fail("the head names no relationship", node.offset);
			}
			if (node.children.empty() || node.children[0].type != NodeType::CONSTANT || !node.children[0].name.empty()) {
				check.Fail("the head has no target (a [5,,<alias>] child)", node.offset);
			}
			size_t expected = weighted ? 2 : 1;
			size_t used = node.children.size();
			// A trailing constant named optional is a marker, not a value: target, value, optional
			// counts 3 children and is taken as 2. It is dropped only when there are more children
			// than needed, so a lone value with that name still counts as the value.
			if (used > expected && node.children.back().type == NodeType::CONSTANT &&
			    node.children.back().name == "optional") {
				used--;
			}
			if (used != expected) {
				check.Fail(weighted ? "a weighted link head takes its target and one value, nothing more"
				                    : "a link head takes its target only",
				           node.offset);
			}
			head.member = node.name;
			head.owner = node.value;
			head.target = node.children[0].value;
			head.concept_name = bound(head.owner, "source", node.offset);
			bound(head.target, "target", node.children[0].offset);
			break;
		}
		case NodeType::BINARY_OPERATOR: {
			if ((node.name != "=" && node.name != "==") || node.children.size() != 2 ||
			    node.children[0].type != NodeType::COLUMN) {
				check.Fail("a value head must be [2,=,,[1,<member>,<alias>]<value>]", node.offset);
			}
			head.kind = HeadKind::SetValue;
			head.member = node.children[0].name;
			head.owner = node.children[0].value;
			if (head.member.empty()) {
				check.Fail("the head names no member", node.children[0].offset);
			}
			head.concept_name = bound(head.owner, "owner", node.children[0].offset);
			break;
		}
		case NodeType::ENTITY_CREATION: {
			head.kind = HeadKind::Create;
			head.concept_name = node.name;
			if (node.name.empty()) {
				check.Fail("the entity creation names no concept", node.offset);
			}
			if (node.children.empty()) {
				check.Fail("the entity creation sets no field", node.offset);
			}
			// A field without a child is a column set to None, for which HeadValue gives nullptr;
			// more than one child is refused.
			for (const Node &field : node.children) {
				if (field.type != NodeType::ALIAS || field.name.empty() || field.children.size() > 1) {
					check.Fail("an entity creation's fields must be [7,<column>,,<value>]", field.offset);
				}
				if (std::find(head.columns.begin(), head.columns.end(), field.name) != head.columns.end()) {
					check.Fail("the entity creation sets '" + field.name + "' twice", field.offset);
				}
				head.columns.push_back(field.name);
			}
			break;
		}
		default:
			check.Fail("a " + std::string(wire::NodeTypeName(node.type)) +
			               " node cannot be a head (expected a link, a weighted link, a value or an entity creation)",
			           node.offset);
		}
		rule.heads.push_back(std::move(head));
	}
	return rule;
}

} // namespace datalog
} // namespace vesk
