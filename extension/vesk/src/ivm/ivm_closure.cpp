#include "ivm/ivm_closure.hpp"

#include "ivm/ivm_rule.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vesk {
namespace ivm {

namespace {

// The equality classes of one rule: each column a rule names (atom, lower-cased column) is a
// node; equalities join nodes into classes; constants stick to the class they are equated with.
class Classes {
public:
	// Nothing when the rule equates two constants, returns a constant or has a condition beyond its
	// equalities (shapes left alone).
	static std::optional<Classes> Of(const ParsedRule &rule) {
		if (!rule.conditions.empty()) {
			return std::nullopt;
		}
		Classes classes;
		std::vector<std::pair<int, std::string>> constants;
		for (const Equality &equality : rule.equalities) {
			bool left = equality.left.table >= 0;
			bool right = equality.right.table >= 0;
			if (left && right) {
				classes.Join(classes.Node(equality.left), classes.Node(equality.right));
			} else if (left || right) {
				const Operand &column = left ? equality.left : equality.right;
				const Operand &constant = left ? equality.right : equality.left;
				constants.push_back({classes.Node(column), constant.constant});
			} else {
				return std::nullopt;
			}
		}
		for (const Operand &output : rule.outputs) {
			if (output.table < 0) {
				return std::nullopt;
			}
			classes.outputs_.push_back(classes.Node(output));
		}
		for (const auto &constant : constants) {
			classes.constants_[classes.Root(constant.first)].insert(constant.second);
		}
		return classes;
	}

	int Root(int node) const {
		while (parent_[node] != node) {
			node = parent_[node];
		}
		return node;
	}

	// The class of a column, or -1 when the rule does not name it.
	int ClassOf(int atom, const std::string &column) const {
		auto found = nodes_.find({atom, Lower(column)});
		return found == nodes_.end() ? -1 : Root(found->second);
	}

	int OutputClass(size_t i) const {
		return Root(outputs_[i]);
	}

	bool HasConstant(int root) const {
		return constants_.count(root) > 0;
	}

	const std::set<std::string> &Constants(int root) const {
		static const std::set<std::string> kNone;
		auto found = constants_.find(root);
		return found == constants_.end() ? kNone : found->second;
	}

	// (column, class) of every column of `atom` the rule names.
	std::vector<std::pair<std::string, int>> ColumnsOf(int atom) const {
		std::vector<std::pair<std::string, int>> out;
		for (const auto &node : nodes_) {
			if (node.first.first == atom) {
				out.push_back({node.first.second, Root(node.second)});
			}
		}
		return out;
	}

private:
	int Node(const Operand &operand) {
		auto key = std::make_pair(operand.table, Lower(operand.column));
		auto found = nodes_.find(key);
		if (found != nodes_.end()) {
			return found->second;
		}
		int node = static_cast<int>(parent_.size());
		parent_.push_back(node);
		nodes_[key] = node;
		return node;
	}

	void Join(int a, int b) {
		a = Root(a);
		b = Root(b);
		if (a != b) {
			parent_[b] = a;
		}
	}

	std::map<std::pair<int, std::string>, int> nodes_;
	std::vector<int> parent_;
	std::vector<int> outputs_;
	std::map<int, std::set<std::string>> constants_;
};

struct Rule {
	const ParsedRule &parsed;
	const Classes &classes;
};

// Whether `atom` of `rule` names columns of the class `on` only and no constant.
bool OnlyOn(const Rule &rule, int atom, int on) {
	auto columns = rule.classes.ColumnsOf(atom);
	if (columns.empty()) {
		return false;
	}
	for (const auto &column : columns) {
		if (column.second != on) {
			return false;
		}
	}
	return true;
}

// Whether the base rule joins a table like `atom` of `rule` on its own output `side` alone: the
// same table, the same columns, all of them equal to that output. Every row of the view passes
// such a test on that end already.
bool ImpliedFilter(const Rule &rule, int atom, const Rule &base, size_t side) {
	auto wanted = rule.classes.ColumnsOf(atom);
	int end = base.classes.OutputClass(side);
	for (size_t b = 0; b < base.parsed.atoms.size(); b++) {
		if (base.parsed.atoms[b].table != rule.parsed.atoms[atom].table || !OnlyOn(base, static_cast<int>(b), end)) {
			continue;
		}
		auto columns = base.classes.ColumnsOf(static_cast<int>(b));
		if (columns.size() != wanted.size()) {
			continue;
		}
		bool same = true;
		for (size_t i = 0; i < columns.size(); i++) {
			same = same && columns[i].first == wanted[i].first;
		}
		if (same) {
			return true;
		}
	}
	return false;
}

// Whether the atoms `kept` of `rule`, returning the classes `from` and `to`, join exactly as the
// base rule does (up to the order and names of the atoms).
class SameJoin {
public:
	SameJoin(const Rule &rule, std::vector<int> kept, int from, int to, const Rule &base)
	    : rule_(rule), kept_(std::move(kept)), from_(from), to_(to), base_(base),
	      used_(base.parsed.atoms.size(), false), image_(kept_.size(), -1) {
	}

	bool Holds() {
		return kept_.size() == base_.parsed.atoms.size() && Assign(0);
	}

private:
	bool Assign(size_t i) {
		if (i == kept_.size()) {
			return Matches();
		}
		for (size_t b = 0; b < used_.size(); b++) {
			if (used_[b] || base_.parsed.atoms[b].table != rule_.parsed.atoms[kept_[i]].table) {
				continue;
			}
			used_[b] = true;
			image_[i] = static_cast<int>(b);
			if (Assign(i + 1)) {
				return true;
			}
			used_[b] = false;
		}
		return false;
	}

	// Every named column maps to a named column, classes map one to one with their constants, and
	// the returned classes map to the base rule's outputs.
	bool Matches() const {
		std::map<int, int> forward, backward;
		auto pair = [&](int mine, int theirs) {
			auto f = forward.emplace(mine, theirs);
			auto b = backward.emplace(theirs, mine);
			return f.first->second == theirs && b.first->second == mine;
		};
		size_t named = 0;
		for (size_t i = 0; i < kept_.size(); i++) {
			for (const auto &column : rule_.classes.ColumnsOf(kept_[i])) {
				int theirs = base_.classes.ClassOf(image_[i], column.first);
				if (theirs < 0 || !pair(column.second, theirs) ||
				    rule_.classes.Constants(column.second) != base_.classes.Constants(theirs)) {
					return false;
				}
				named++;
			}
		}
		size_t base_named = 0;
		for (size_t b = 0; b < base_.parsed.atoms.size(); b++) {
			base_named += base_.classes.ColumnsOf(static_cast<int>(b)).size();
		}
		return named == base_named && forward.count(from_) && forward.count(to_) &&
		       forward.at(from_) == base_.classes.OutputClass(0) && forward.at(to_) == base_.classes.OutputClass(1);
	}

	const Rule &rule_;
	std::vector<int> kept_;
	int from_;
	int to_;
	const Rule &base_;
	std::vector<bool> used_;
	std::vector<int> image_;
};

bool IsView(const View &view, const RuleAtom &atom) {
	return atom.table == Lower(view.name);
}

// The classes of the view's two columns in `atom`, when the rule names no other column of it.
std::optional<std::pair<int, int>> ViewEnds(const View &view, const Rule &rule, int atom) {
	std::string first = Lower(view.columns[0].name);
	std::string second = Lower(view.columns[1].name);
	for (const auto &column : rule.classes.ColumnsOf(atom)) {
		if (column.first != first && column.first != second) {
			return std::nullopt;
		}
	}
	int from = rule.classes.ClassOf(atom, first);
	int to = rule.classes.ClassOf(atom, second);
	if (from < 0 || to < 0 || from == to || rule.classes.HasConstant(from) || rule.classes.HasConstant(to)) {
		return std::nullopt;
	}
	return std::make_pair(from, to);
}

// One view mention at `at`: right-linear (the view first) or left-linear (the view last).
bool Linear(const View &view, const Rule &rule, int at, const Rule &base) {
	auto ends = ViewEnds(view, rule, at);
	if (!ends) {
		return false;
	}
	int out0 = rule.classes.OutputClass(0);
	int out1 = rule.classes.OutputClass(1);
	// Right-linear: V(x, y), B(y, z) -> (x, z); left-linear: B(w, x), V(x, y) -> (w, y).
	for (bool right : {true, false}) {
		int shared = right ? ends->first : ends->second;
		if ((right ? out0 : out1) != shared) {
			continue;
		}
		std::vector<int> kept;
		bool fits = true;
		for (size_t i = 0; i < rule.parsed.atoms.size() && fits; i++) {
			int atom = static_cast<int>(i);
			if (atom == at) {
				continue;
			}
			if (OnlyOn(rule, atom, shared)) {
				fits = ImpliedFilter(rule, atom, base, right ? 0 : 1);
				continue;
			}
			for (const auto &column : rule.classes.ColumnsOf(atom)) {
				fits = fits && column.second != shared;
			}
			kept.push_back(atom);
		}
		int from = right ? ends->second : out0;
		int to = right ? out1 : ends->first;
		if (fits && SameJoin(rule, kept, from, to, base).Holds()) {
			return true;
		}
	}
	return false;
}

// Two view mentions: V(x, y), V(y, z) -> (x, z); other atoms only test an end the view's rows pass.
bool Doubly(const View &view, const Rule &rule, int first, int second, const Rule &base) {
	auto one = ViewEnds(view, rule, first);
	auto two = ViewEnds(view, rule, second);
	if (!one || !two) {
		return false;
	}
	if (one->second != two->first) {
		std::swap(one, two);
	}
	int x = one->first, y = one->second, z = two->second;
	if (y != two->first || x == z || rule.classes.OutputClass(0) != x || rule.classes.OutputClass(1) != z) {
		return false;
	}
	for (size_t i = 0; i < rule.parsed.atoms.size(); i++) {
		int atom = static_cast<int>(i);
		if (atom == first || atom == second) {
			continue;
		}
		bool on_x = OnlyOn(rule, atom, x) && ImpliedFilter(rule, atom, base, 0);
		bool on_z = OnlyOn(rule, atom, z) && ImpliedFilter(rule, atom, base, 1);
		bool on_y = OnlyOn(rule, atom, y) && (ImpliedFilter(rule, atom, base, 0) || ImpliedFilter(rule, atom, base, 1));
		if (!on_x && !on_z && !on_y) {
			return false;
		}
	}
	return true;
}

} // namespace

std::optional<size_t> ClosureBaseRule(const View &view) {
	if (view.semiring != Semiring::Boolean || view.columns.size() != 2 || view.rules.size() != 2) {
		return std::nullopt;
	}
	std::vector<ParsedRule> rules;
	std::vector<Classes> classes;
	for (const std::string &text : view.rules) {
		rules.push_back(ParseRuleSql(text));
		auto of = Classes::Of(rules.back());
		if (!of || rules.back().outputs.size() != 2) {
			return std::nullopt;
		}
		classes.push_back(*of);
	}
	for (size_t b = 0; b < 2; b++) {
		const ParsedRule &recursive = rules[1 - b];
		bool base_reads_view = false;
		for (const RuleAtom &atom : rules[b].atoms) {
			base_reads_view = base_reads_view || IsView(view, atom);
		}
		std::vector<int> mentions;
		for (size_t i = 0; i < recursive.atoms.size(); i++) {
			if (IsView(view, recursive.atoms[i])) {
				mentions.push_back(static_cast<int>(i));
			}
		}
		if (base_reads_view || mentions.empty() || mentions.size() > 2) {
			continue;
		}
		Rule base {rules[b], classes[b]};
		Rule rule {recursive, classes[1 - b]};
		if (base.classes.OutputClass(0) == base.classes.OutputClass(1)) {
			continue;
		}
		bool closure = mentions.size() == 1 ? Linear(view, rule, mentions[0], base)
		                                    : Doubly(view, rule, mentions[0], mentions[1], base);
		if (closure) {
			return b;
		}
	}
	return std::nullopt;
}

} // namespace ivm
} // namespace vesk
