// Pattern text -> syntax tree -> nondeterministic automaton (with empty moves) -> deterministic
// automaton by subset construction, with states that can no longer accept pruned away.
#include "paths/rpq_automaton.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace vesk {
namespace paths {

namespace {

// Nesting deeper than this is refused rather than followed (the parser and the builder recurse).
constexpr int kMaxDepth = 400;
// Parsed bounds run from 0 to 1000000, so -1 cannot collide with one.
constexpr int64_t kUnbounded = -1;

enum class Kind { Label, Empty, Seq, Alt, Repeat };

// One node of the tree. Children are indexes into Parser::nodes and are added before their parent.
// A Repeat has exactly one child; min and max matter only there, and label only for Label, where
// it stays -1 if the parser was given no label list.
struct Syntax {
	Kind kind = Kind::Empty;
	int label = -1;
	int64_t min = 0;
	int64_t max = 0; // kUnbounded: no upper bound
	std::vector<int> children;
};

// Recursive descent, loosest binding first: ParseAlt splits at '|', ParseSeq at '.', ParsePost
// takes the suffixes, ParseAtom a label or a parenthesised pattern. Each returns the index of its
// node. The text and the label list are held by reference and pointer, so both must outlive the
// parser.
class Parser {
public:
	Parser(const std::string &text, const std::vector<std::string> *labels) : text_(text), labels_(labels) {
	}

	int ParseAll() {
		int root = ParseAlt(0);
		SkipBlanks();
		// ParseAlt also stops at a ')' that nothing opened, as in "`a`)"; that is caught here.
		if (pos_ < text_.size()) {
			Fail("unexpected " + Quote(text_.substr(pos_, 1)));
		}
		return root;
	}

	std::vector<Syntax> nodes;
	std::vector<std::string> seen_labels;

private:
	const std::string &text_;
	const std::vector<std::string> *labels_;
	size_t pos_ = 0;

	static std::string Quote(const std::string &s) {
		return "'" + s + "'";
	}

	[[noreturn]] void Fail(const std::string &what) const {
		throw PatternError("vesk: regular path pattern: " + what + " at offset " + std::to_string(pos_));
	}

	void SkipBlanks() {
		while (pos_ < text_.size() && text_[pos_] == ' ') {
			pos_++;
		}
	}

	// Skips blanks but does not consume the character; the caller advances pos_ itself.
	bool Peek(char c) {
		SkipBlanks();
		return pos_ < text_.size() && text_[pos_] == c;
	}

	int Add(Syntax node) {
		nodes.push_back(std::move(node));
		return static_cast<int>(nodes.size() - 1);
	}

	bool AtSequenceEnd() {
		SkipBlanks();
		return pos_ >= text_.size() || text_[pos_] == ')' || text_[pos_] == '|';
	}

	// depth counts open parentheses only, since ParseAtom alone raises it. Stacked suffixes are
	// not counted here; Build has its own limit for them.
	int ParseAlt(int depth) {
		if (depth > kMaxDepth) {
			Fail("nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
		}
		std::vector<int> branches {ParseSeq(depth)};
		while (Peek('|')) {
			pos_++;
			branches.push_back(ParseSeq(depth));
		}
		if (branches.size() == 1) {
			return branches[0];
		}
		Syntax alt;
		alt.kind = Kind::Alt;
		alt.children = std::move(branches);
		return Add(std::move(alt));
	}

	// Both "()" and the right side of "`a`|" give an Empty node, but after a '.' an operand is
	// required, so "`a`." fails in ParseAtom.
	int ParseSeq(int depth) {
		if (AtSequenceEnd()) {
			return Add(Syntax {}); // an empty sequence matches the empty path
		}
		std::vector<int> parts {ParsePost(depth)};
		while (Peek('.')) {
			pos_++;
			parts.push_back(ParsePost(depth));
		}
		// Two atoms with no '.' between them, as in "`a` `b`", end up here.
		if (!AtSequenceEnd()) {
			Fail("expected ' . ', '|' or ')' but found " + Quote(text_.substr(pos_, 1)));
		}
		if (parts.size() == 1) {
			return parts[0];
		}
		Syntax seq;
		seq.kind = Kind::Seq;
		seq.children = std::move(parts);
		return Add(std::move(seq));
	}

	int64_t ParseNumber() {
		SkipBlanks();
		size_t start = pos_;
		int64_t value = 0;
		while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
			value = value * 10 + (text_[pos_] - '0');
			// Checked after each digit, so value never exceeds 10000009 and cannot overflow
			// however long the number is.
			if (value > 1000000) {
				Fail("a repeat bound is too large");
			}
			pos_++;
		}
		if (pos_ == start) {
			Fail("expected a repeat bound (a non-negative integer)");
		}
		return value;
	}

	// Suffixes apply from left to right, each wrapping what came before: "`a`+?" becomes a Repeat
	// {0,1} around a Repeat {1,unbounded}.
	int ParsePost(int depth) {
		int atom = ParseAtom(depth);
		while (true) {
			SkipBlanks();
			if (pos_ >= text_.size()) {
				return atom;
			}
			char c = text_[pos_];
			Syntax rep;
			rep.kind = Kind::Repeat;
			if (c == '?') {
				rep.min = 0, rep.max = 1;
				pos_++;
			} else if (c == '*') {
				rep.min = 0, rep.max = kUnbounded;
				pos_++;
			} else if (c == '+') {
				rep.min = 1, rep.max = kUnbounded;
				pos_++;
			} else if (c == '{') {
				pos_++;
				rep.min = ParseNumber();
				if (!Peek(',')) {
					Fail("expected ',' in a repeat bound");
				}
				pos_++;
				// "{2,}" has no upper bound and "{2,5}" has one; the lower bound may not be left
				// out, since ParseNumber needs at least one digit.
				rep.max = Peek('}') ? kUnbounded : ParseNumber();
				if (!Peek('}')) {
					Fail("expected '}' to close a repeat bound");
				}
				pos_++;
				if (rep.max != kUnbounded && rep.min > rep.max) {
					Fail("the repeat {" + std::to_string(rep.min) + "," + std::to_string(rep.max) +
					     "} has a minimum above its maximum");
				}
			} else {
				return atom;
			}
			rep.children = {atom};
			atom = Add(std::move(rep));
		}
	}

	int ParseAtom(int depth) {
		SkipBlanks();
		if (pos_ >= text_.size()) {
			Fail("the pattern ends where a label or '(' was expected");
		}
		char c = text_[pos_];
		if (c == '`') {
			// A label runs to the next backtick with no escapes, so it may hold blanks, dots or
			// parentheses but no backtick.
			size_t close = text_.find('`', pos_ + 1);
			if (close == std::string::npos) {
				Fail("a label is not closed by a backtick");
			}
			std::string label = text_.substr(pos_ + 1, close - pos_ - 1);
			// Keeps each label once, in the order of first appearance; PatternLabels returns this
			// list.
			if (std::find(seen_labels.begin(), seen_labels.end(), label) == seen_labels.end()) {
				seen_labels.push_back(label);
			}
			Syntax node;
			node.kind = Kind::Label;
			if (labels_) {
				auto it = std::find(labels_->begin(), labels_->end(), label);
				if (it == labels_->end()) {
					Fail("the label " + Quote(label) + " names no relationship of the query");
				}
				node.label = static_cast<int>(it - labels_->begin());
			}
			pos_ = close + 1;
			return Add(std::move(node));
		}
		if (c == '(') {
			pos_++;
			int inner = ParseAlt(depth + 1);
			if (!Peek(')')) {
				Fail("expected ')'");
			}
			pos_++;
			return inner;
		}
		Fail("expected a label in backticks or '(' but found " + Quote(std::string(1, c)));
	}
};

// States are indexes into the two parallel vectors. limit must be set before the first NewState,
// as the default of 0 refuses every state.
struct Nfa {
	std::vector<std::vector<int>> empty_moves;
	std::vector<std::vector<std::pair<int, int>>> label_moves; // (label, target)
	size_t limit = 0;

	int NewState() {
		if (empty_moves.size() >= limit) {
			throw PatternError("vesk: regular path pattern: it expands to more than " + std::to_string(limit) +
			                   " automaton states (bounded repeats copy their body); use smaller bounds");
		}
		empty_moves.emplace_back();
		label_moves.emplace_back();
		return static_cast<int>(empty_moves.size() - 1);
	}
};

// A part of the automaton entered at in and left at out; the two are the same state for an empty
// pattern.
struct Fragment {
	int in;
	int out;
};

// Adds the states for one subtree and returns its ends. A Repeat builds its child anew for each
// copy, so nested bounds multiply: three nested {10,10} make 1000 copies of the innermost body.
// The state limit in NewState is what stops such growth.
Fragment Build(const std::vector<Syntax> &nodes, int id, Nfa &nfa, int depth) {
	// One level of parentheses can add an Alt, a Seq and a Repeat to the tree, hence a limit above
	// the parser's; long runs of suffixes are stopped here too.
	if (depth > 4 * kMaxDepth) {
		throw PatternError("vesk: regular path pattern: nesting is too deep");
	}
	const Syntax &node = nodes[id];
	switch (node.kind) {
	case Kind::Empty: {
		int s = nfa.NewState();
		return {s, s};
	}
	case Kind::Label: {
		int s = nfa.NewState();
		int t = nfa.NewState();
		nfa.label_moves[s].push_back({node.label, t});
		return {s, t};
	}
	case Kind::Seq: {
		Fragment whole = Build(nodes, node.children[0], nfa, depth + 1);
		for (size_t i = 1; i < node.children.size(); i++) {
			Fragment next = Build(nodes, node.children[i], nfa, depth + 1);
			nfa.empty_moves[whole.out].push_back(next.in);
			whole.out = next.out;
		}
		return whole;
	}
	case Kind::Alt: {
		int s = nfa.NewState();
		int t = nfa.NewState();
		for (int child : node.children) {
			Fragment branch = Build(nodes, child, nfa, depth + 1);
			nfa.empty_moves[s].push_back(branch.in);
			nfa.empty_moves[branch.out].push_back(t);
		}
		return {s, t};
	}
	// The required copies come first in a chain, then either a loop or the optional copies. For
	// {2,4} that is two copies, then two more, with an empty move to end before each optional copy
	// and after the last.
	case Kind::Repeat: {
		int start = nfa.NewState();
		int cur = start;
		for (int64_t i = 0; i < node.min; i++) {
			Fragment copy = Build(nodes, node.children[0], nfa, depth + 1);
			nfa.empty_moves[cur].push_back(copy.in);
			cur = copy.out;
		}
		if (node.max == kUnbounded) {
			// The loop state is also the exit, so the body may be taken zero or more times after
			// the required copies.
			int loop = nfa.NewState();
			nfa.empty_moves[cur].push_back(loop);
			Fragment body = Build(nodes, node.children[0], nfa, depth + 1);
			nfa.empty_moves[loop].push_back(body.in);
			nfa.empty_moves[body.out].push_back(loop);
			return {start, loop};
		}
		int end = nfa.NewState();
		for (int64_t i = node.min; i < node.max; i++) {
			nfa.empty_moves[cur].push_back(end);
			Fragment copy = Build(nodes, node.children[0], nfa, depth + 1);
			nfa.empty_moves[cur].push_back(copy.in);
			cur = copy.out;
		}
		nfa.empty_moves[cur].push_back(end);
		return {start, end};
	}
	}
	throw PatternError("vesk: regular path pattern: internal error");
}

// All states reachable by empty moves, each once. The marks also end the walk on cycles of empty
// moves, which arise when a repeated body can match nothing. The result is sorted so that equal
// sets compare equal as map keys.
std::vector<int> Closure(const Nfa &nfa, std::vector<int> states) {
	std::vector<char> in(nfa.empty_moves.size(), 0);
	std::vector<int> stack;
	for (int s : states) {
		if (!in[s]) {
			in[s] = 1;
			stack.push_back(s);
		}
	}
	std::vector<int> result;
	while (!stack.empty()) {
		int s = stack.back();
		stack.pop_back();
		result.push_back(s);
		for (int t : nfa.empty_moves[s]) {
			if (!in[t]) {
				in[t] = 1;
				stack.push_back(t);
			}
		}
	}
	std::sort(result.begin(), result.end());
	return result;
}

} // namespace

// Without a label list any name is accepted, but syntax errors still throw.
std::vector<std::string> PatternLabels(const std::string &text) {
	Parser parser(text, nullptr);
	parser.ParseAll();
	return parser.seen_labels;
}

Automaton CompilePattern(const std::string &text, const std::vector<std::string> &labels,
                         const AutomatonLimits &limits) {
	Parser parser(text, &labels);
	int root = parser.ParseAll();
	Nfa nfa;
	nfa.limit = limits.max_nfa_states;
	Fragment whole = Build(parser.nodes, root, nfa, 0);

	Automaton dfa;
	dfa.label_count = static_cast<int>(labels.size());
	std::map<std::vector<int>, int> ids;
	std::vector<std::vector<int>> sets;
	// Returns the number of a state set, giving a new set the next number and a row of -1 moves in
	// dfa.next. The empty set is no state and yields -1.
	auto intern = [&](std::vector<int> set) -> int {
		if (set.empty()) {
			return -1;
		}
		auto it = ids.find(set);
		if (it != ids.end()) {
			return it->second;
		}
		if (sets.size() >= limits.max_dfa_states) {
			throw PatternError("vesk: regular path pattern: its automaton has more than " +
			                   std::to_string(limits.max_dfa_states) + " states; simplify the pattern");
		}
		int id = static_cast<int>(sets.size());
		ids.emplace(set, id);
		bool accepting = std::binary_search(set.begin(), set.end(), whole.out);
		sets.push_back(std::move(set));
		dfa.accepting.push_back(accepting);
		dfa.next.resize(sets.size() * labels.size(), -1);
		return id;
	};
	dfa.start = intern(Closure(nfa, {whole.in}));
	// intern appends to sets, so this loop also visits the states it discovers and ends when no
	// new set turns up.
	for (size_t state = 0; state < sets.size(); state++) {
		for (int label = 0; label < dfa.label_count; label++) {
			std::vector<int> moved;
			for (int s : sets[state]) {
				for (auto &move : nfa.label_moves[s]) {
					if (move.first == label) {
						moved.push_back(move.second);
					}
				}
			}
			// Runs only after the loop over sets[state] is done, because intern may reallocate
			// sets; it may also resize dfa.next, so the result is stored afterwards.
			int target = intern(Closure(nfa, std::move(moved)));
			dfa.next[state * labels.size() + label] = target;
		}
	}

	// States from which no accepting state is reachable lead nowhere: cut the moves into them.
	int n = dfa.StateCount();
	dfa.live.assign(n, false);
	bool changed = true;
	for (int s = 0; s < n; s++) {
		dfa.live[s] = dfa.accepting[s];
	}
	// Liveness spreads backwards, one pass at a time if need be: in a chain 0, 1, 2 with 2
	// accepting, the first pass marks 1 and the second marks 0.
	while (changed) {
		changed = false;
		for (int s = 0; s < n; s++) {
			if (dfa.live[s]) {
				continue;
			}
			for (int label = 0; label < dfa.label_count; label++) {
				int t = dfa.Next(s, label);
				if (t >= 0 && dfa.live[t]) {
					dfa.live[s] = true;
					changed = true;
					break;
				}
			}
		}
	}
	for (auto &target : dfa.next) {
		if (target >= 0 && !dfa.live[target]) {
			target = -1;
		}
	}
	return dfa;
}

// Every move consumes one label, so a reachable cycle of live states means matches of any length:
// "`a`*" gives true, "`a`{0,1000}" false.
bool MatchesUnboundedLengths(const Automaton &automaton) {
	const int states = automaton.StateCount();
	if (states == 0 || !automaton.live[automaton.start]) {
		return false;
	}
	// Depth-first search over live states from the start; a state met again while on the stack
	// closes a cycle.
	enum : char { kUnseen, kOnStack, kDone };
	std::vector<char> mark(static_cast<size_t>(states), kUnseen);
	std::vector<std::pair<int, int>> stack; // (state, next label to try)
	stack.push_back({automaton.start, 0});
	mark[automaton.start] = kOnStack;
	while (!stack.empty()) {
		auto &top = stack.back();
		if (top.second == automaton.label_count) {
			mark[top.first] = kDone;
			stack.pop_back();
			continue;
		}
		// The label index advances before any push, so the state resumes at its next label. top
		// must not be used after the push_back below, which may reallocate the stack.
		int next = automaton.Next(top.first, top.second++);
		if (next < 0 || !automaton.live[next]) {
			continue;
		}
		if (mark[next] == kOnStack) {
			return true;
		}
		// A state marked kDone was searched in full without closing a cycle, so it is not entered
		// again.
		if (mark[next] == kUnseen) {
			mark[next] = kOnStack;
			stack.push_back({next, 0});
		}
	}
	return false;
}

} // namespace paths
} // namespace vesk
