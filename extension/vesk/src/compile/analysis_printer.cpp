/*
 * Renders an Analysis as text by appending line after line to one string. PrintAnalysis walks the
 * variables, scopes, bridge aliases, CTE names and absorbed calls, and the helpers above it each
 * return or append one fragment. Optional fragments carry their own leading space, so leaving one
 * out leaves no gap in the line. Lines follow the order of the analysis's containers, except
 * absorbed calls, which are sorted by their text.
 */
#include "compile/analysis_printer.hpp"

#include "wire/wire_printer.hpp"

#include <algorithm>

namespace vesk {
namespace compile {

namespace {

std::string Quoted(const std::string &text) {
	std::string out;
	wire::AppendQuoted(text, &out);
	return out;
}

std::string QuotedList(const std::vector<std::string> &items) {
	std::string out = "[";
	for (size_t i = 0; i < items.size(); i++) {
		// The separator goes before each item but the first, so an empty list prints as [].
		out += (i ? ", " : "") + Quoted(items[i]);
	}
	return out + "]";
}

std::string NodeSummary(const Node &node) {
	return std::string(wire::NodeTypeName(node.type)) + " name=" + Quoted(node.name) + " value=" + Quoted(node.value);
}

std::string MappingText(const Mapping &m) {
	switch (m.kind) {
	case MappingKind::ForeignKey:
		return "FK " + Quoted(m.column);
	case MappingKind::ForeignKeyOnTarget:
		return "FKT " + Quoted(m.column);
	case MappingKind::JoinTable: {
		// The word qualified follows the key column it describes, so with only the source end
		// qualified it stands between the two columns, and with only the target end it comes after
		// both.
		std::string out = "JT " + Quoted(m.table) + " " + Quoted(m.source_column) +
		                  (m.source_qualified ? " qualified " : " ") + Quoted(m.target_column) +
		                  (m.target_qualified ? " qualified" : "");
		if (!m.index_columns.empty()) {
			out += " index " + QuotedList(m.index_columns);
		}
		if (!m.value_column.empty()) {
			out += " value " + Quoted(m.value_column);
		}
		return out;
	}
	case MappingKind::ValueBridge: {
		std::string out = "JV " + Quoted(m.table) + " " + Quoted(m.source_column) + " " + Quoted(m.target_column);
		if (!m.index_columns.empty()) {
			out += " index " + QuotedList(m.index_columns);
		}
		return out;
	}
	}
	// Reached only by a kind that matches no case above. Without a default label, a compiler that
	// checks enum switches can point out a newly added kind.
	return "?";
}

const char *ScopeKindName(ScopeKind kind) {
	switch (kind) {
	case ScopeKind::Query:
		return "query";
	case ScopeKind::Aggregate:
		return "aggregate";
	case ScopeKind::Negation:
		return "negation";
	case ScopeKind::Presence:
		return "presence";
	}
	return "?";
}

void PrintVariable(const Variable &v, std::string &out) {
	out += "variable " + Quoted(v.alias);
	switch (v.kind) {
	case VariableKind::Concept:
		out += " concept " + Quoted(v.name) + " table " + Quoted(v.concept.table) + " keys " +
		       QuotedList(v.concept.keys);
		out += v.concept.synthetic ? " synthetic" : "";
		out += v.concept.keys_are_primary_key ? " primary_key" : "";
		out += v.concept.identity_checked ? " identity_checked" : "";
		break;
	case VariableKind::Primitive:
		out += " primitive";
		break;
	case VariableKind::DataInput:
		out += " data_input " + Quoted(v.name);
		break;
	}
	out += " order " + std::to_string(v.order) + " scope " + std::to_string(v.scope);
	out += v.optional ? " optional" : "";
	out += v.eliminated ? " eliminated" : "";
	// Zero is printed like any other number; only a negative value means there is nothing to show.
	if (v.joined_from_aggregate >= 0) {
		out += " joined_from_aggregate " + std::to_string(v.joined_from_aggregate);
	}
	if (!v.bound_row.empty()) {
		out += " bound_to " + Quoted(v.bound_row) + "." + Quoted(v.bound_column);
	}
	// The variable's own line ends here, before the navigation test, so a variable that was not
	// navigated still gets a complete line.
	out += "\n";
	if (!v.navigated) {
		return;
	}
	out += "  navigation from " + Quoted(v.nav_source) + " by " + Quoted(v.nav_relationship) + " " +
	       MappingText(v.nav_mapping);
	out += v.nav_inverse ? " inverse" : "";
	out += v.nav_call_optional ? " call_optional" : "";
	if (!v.bridge_alias.empty()) {
		out += " bridge " + Quoted(v.bridge_alias);
	}
	out += "\n";
	for (size_t i = 0; i < v.nav_cells.size(); i++) {
		// The flags run parallel to nav_cells but may be shorter: with three cells and one flag,
		// the second and third cells print with = rather than binds.
		bool binds = i < v.nav_cell_binds.size() && v.nav_cell_binds[i];
		out += "    cell " + Quoted(v.nav_cells[i].second) + (binds ? " binds " : " = ") +
		       NodeSummary(*v.nav_cells[i].first) + "\n";
	}
}

} // namespace

std::string PrintAnalysis(const Analysis &a) {
	std::string out;
	for (auto &v : a.variables) {
		PrintVariable(v, out);
	}
	for (size_t i = 0; i < a.scopes.size(); i++) {
		const Scope &s = a.scopes[i];
		out += "scope " + std::to_string(i) + " " + ScopeKindName(s.kind);
		// Depth is printed only together with a parent, so a scope with a negative parent shows
		// neither, whatever its depth holds.
		if (s.parent >= 0) {
			out += " parent " + std::to_string(s.parent) + " depth " + std::to_string(s.depth);
		}
		// The node may be null here, unlike the cell and absorbed call nodes, which are
		// dereferenced without a test.
		if (s.node) {
			out += " at " + NodeSummary(*s.node);
		}
		out += " locals " + QuotedList(s.locals);
		if (!s.joined_navigations.empty()) {
			out += " joined " + QuotedList(s.joined_navigations);
		}
		out += "\n";
	}
	for (auto &entry : a.bridge_aliases) {
		out += "bridge " + Quoted(entry.first) + " " + Quoted(entry.second) + "\n";
	}
	for (auto &name : a.cte_names) {
		out += "cte " + Quoted(name) + "\n";
	}
	// Absorbed calls in the order of the tree is not known here: sort their summaries.
	std::vector<std::string> absorbed;
	for (auto *call : a.absorbed_calls) {
		absorbed.push_back(NodeSummary(*call));
	}
	// Sorting the finished text makes the output independent of the container's order. Duplicates
	// are kept: two calls with the same type, name and value give two identical lines.
	std::sort(absorbed.begin(), absorbed.end());
	for (auto &line : absorbed) {
		out += "absorbed " + line + "\n";
	}
	return out;
}

} // namespace compile
} // namespace vesk
