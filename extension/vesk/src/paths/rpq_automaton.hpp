// The pattern of a regular path query, compiled to a deterministic automaton over edge labels.
//
// Grammar of the pattern text (labels are written verbatim between backticks, with no escape):
//   alt  := seq ('|' seq)*
//   seq  := post ('.' post)*
//   post := atom ('?' | '*' | '+' | '{' m ',' '}' | '{' m ',' n '}')*
//   atom := '`' label '`' | '(' alt ')' | '(' ')'
// Blanks between tokens are ignored. An empty text, and an empty group "()", match the empty path.
//
// Pure logic: no DuckDB API here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace paths {

class PatternError : public std::runtime_error {
public:
	explicit PatternError(const std::string &message) : std::runtime_error(message) {
	}
};

// A deterministic automaton: states 0..StateCount()-1, `next[state * label_count + label]` is the
// state after an edge of that label, or -1 when no path of the pattern continues that way.
struct Automaton {
	int start = 0;
	int label_count = 0;
	std::vector<bool> accepting;
	std::vector<int32_t> next;

	int StateCount() const {
		return static_cast<int>(accepting.size());
	}
	int Next(int state, int label) const {
		return next[static_cast<size_t>(state) * label_count + label];
	}
	// Whether some path from `state` can still reach an accepting state.
	std::vector<bool> live;
};

struct AutomatonLimits {
	// States of the nondeterministic automaton a pattern may expand to (bounded repeats copy
	// their body), and states of the deterministic one.
	size_t max_nfa_states = 200000;
	size_t max_dfa_states = 20000;
};

// Compiles the pattern text over the given labels (a label's index is its position). A label of
// the text that is not in `labels` is refused.
Automaton CompilePattern(const std::string &text, const std::vector<std::string> &labels,
                         const AutomatonLimits &limits = AutomatonLimits());

// Whether the pattern matches paths of every length (a cycle among the states that can still
// reach acceptance), as `a*` or `a{2,}` do; `a{1,5}` does not.
bool MatchesUnboundedLengths(const Automaton &automaton);

// The labels the pattern text names, in order of first appearance (each once).
std::vector<std::string> PatternLabels(const std::string &text);

} // namespace paths
} // namespace vesk
