// Window stage: ranks, value windows, running and broadcast aggregates, lag/lead, and the
// window clause shared with the per-group top-K of the emit stage.
#include "compile/compile_internal.hpp"
#include "compile/sql_text.hpp"

namespace vesk {
namespace compile {

namespace {

// Turns a window call of the wire tree into SQL of the form function(args) OVER (clause). The
// table pairs each wire name with a SQL function and a shape, and the shape decides which
// arguments are needed, whether sort keys count and which frame is written. RenderWindow sorts the
// node's children into roles, renders the arguments and lets WindowClause build the partition and
// order before it appends the frame.
struct WindowEntry {
	const char *wire;
	const char *sql;
	enum Shape { Rank, Value, Running, Broadcast, Shift } shape;
};

// The SQL name alone does not tell the calls apart: cumsum_asc and sum_over both become sum, and
// the shape makes one a running total and the other a single value per partition.
const WindowEntry kWindows[] = {
    {"rank", "rank", WindowEntry::Rank},
    {"dense_rank", "dense_rank", WindowEntry::Rank},
    {"percent_rank", "percent_rank", WindowEntry::Rank},
    {"cume_dist", "cume_dist", WindowEntry::Rank},
    {"row_number", "row_number", WindowEntry::Rank},
    {"first_value", "first_value", WindowEntry::Value},
    {"last_value", "last_value", WindowEntry::Value},
    {"nth_value", "nth_value", WindowEntry::Value},
    {"cumsum_asc", "sum", WindowEntry::Running},
    {"cummax_asc", "max", WindowEntry::Running},
    {"cummin_asc", "min", WindowEntry::Running},
    {"sum_over", "sum", WindowEntry::Broadcast},
    {"avg_over", "avg", WindowEntry::Broadcast},
    {"min_over", "min", WindowEntry::Broadcast},
    {"max_over", "max", WindowEntry::Broadcast},
    {"count_over", "count", WindowEntry::Broadcast},
    {"lag", "lag", WindowEntry::Shift},
    {"lead", "lead", WindowEntry::Shift},
};

const WindowEntry *FindWindow(const std::string &name) {
	for (auto &entry : kWindows) {
		if (name == entry.wire) {
			return &entry;
		}
	}
	return nullptr;
}

} // namespace

bool IsWindowFunction(const std::string &name) {
	return FindWindow(name) != nullptr;
}

// Either node may be null or childless, and its part is then left out. invert flips every key, so
// a ASC, b DESC comes out as ORDER BY a DESC, b ASC.
std::string QueryCompiler::WindowClause(const Node *partition, const Node *sort_keys, const ExprContext &ctx,
                                        bool invert) {
	std::vector<std::string> parts;
	if (partition && !partition->children.empty()) {
		std::vector<std::string> keys;
		for (auto &key : partition->children) {
			keys.push_back(Expr(key, ctx));
		}
		parts.push_back("PARTITION BY " + JoinStrings(keys, ", "));
	}
	if (sort_keys && !sort_keys->children.empty()) {
		std::vector<std::string> keys;
		for (auto &key : sort_keys->children) {
			if (key.type != NodeType::FUNCTION_CALL || key.children.size() != 1 ||
			    (key.name != "sort_key_ASC" && key.name != "sort_key_DESC")) {
				throw CompileError("vesk: a sort key is [6,sort_key_ASC|sort_key_DESC,,<expression>]");
			}
			bool asc = key.name == "sort_key_ASC";
			if (invert) {
				asc = !asc;
			}
			keys.push_back(Expr(key.children[0], ctx) + (asc ? " ASC" : " DESC"));
		}
		parts.push_back("ORDER BY " + JoinStrings(keys, ", "));
	}
	return JoinStrings(parts, " ");
}

// n.name must be one that IsWindowFunction accepts, because the entry found is used without a null
// test.
std::string QueryCompiler::RenderWindow(const Node &n, const ExprContext &ctx) {
	const WindowEntry *entry = FindWindow(n.name);
	const Node *arg = nullptr;
	const Node *partition = nullptr;
	const Node *sort_keys = nullptr;
	const Node *index = nullptr;
	const Node *offset = nullptr;
	const Node *fallback = nullptr;
	// The argument is positional: once it or the partition has been seen, a further plain child is
	// refused.
	for (auto &child : n.children) {
		if (child.type == NodeType::GROUP_BY && !partition) {
			partition = &child;
		} else if (child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
			sort_keys = &child;
		} else if (child.type == NodeType::FUNCTION_CALL &&
		           (child.name == "window_index" || child.name == "lag_offset" || child.name == "lag_default")) {
			if (child.children.size() != 1) {
				throw CompileError("vesk: " + QuoteString(child.name) + " holds one value");
			}
			(child.name == "window_index" ? index : child.name == "lag_offset" ? offset : fallback) =
			    &child.children[0];
		} else if (!arg && !partition) {
			arg = &child;
		} else {
			throw CompileError("vesk: unexpected " + std::string(wire::NodeTypeName(child.type)) + " in window " +
			                   QuoteString(n.name));
		}
	}
	// The flags are cleared on a copy, so the caller's context keeps its own, and nothing rendered
	// inside can reach the caller's saw_aggregate.
	ExprContext inner = ctx;
	inner.condition = false;
	inner.saw_aggregate = nullptr;
	inner.in_projection = false;
	bool needs_arg = entry->shape != WindowEntry::Rank && n.name != "count_over";
	if (needs_arg && !arg) {
		throw CompileError("vesk: window " + QuoteString(n.name) + " needs an argument");
	}
	if (entry->shape == WindowEntry::Rank && arg) {
		throw CompileError("vesk: " + QuoteString(n.name) + " takes no argument");
	}
	std::vector<std::string> args;
	if (arg) {
		args.push_back(Expr(*arg, inner));
	} else if (n.name == "count_over") {
		args.push_back("*");
	}
	if (entry->shape == WindowEntry::Value && n.name == "nth_value") {
		if (!index) {
			throw CompileError("vesk: nth_value needs its index");
		}
		args.push_back(Expr(*index, inner));
	}
	if (entry->shape == WindowEntry::Shift) {
		if (offset) {
			args.push_back(Expr(*offset, inner));
		}
		// The default is the third positional argument, so an offset must stand before it: lag of
		// x with default 0 and no offset becomes lag(x, 1, 0).
		if (fallback) {
			if (!offset) {
				args.push_back("1");
			}
			args.push_back(Expr(*fallback, inner));
		}
	}
	// A broadcast aggregate drops its sort keys: with an ORDER BY, the default frame would end at
	// the current row's peers and the total would become a running one.
	std::string over = WindowClause(partition, entry->shape == WindowEntry::Broadcast ? nullptr : sort_keys, inner, false);
	if (entry->shape == WindowEntry::Value) {
		// The value of the whole sorted partition, not of the frame up to the current row.
		over += std::string(over.empty() ? "" : " ") + "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
	} else if (entry->shape == WindowEntry::Running) {
		// ROWS counts tied rows one by one. Amounts 10 and 20 under equal sort keys, taken in that
		// order, give 10 and 30, where the default RANGE frame would give 30 for both.
		over += std::string(over.empty() ? "" : " ") + "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";
	}
	if (ctx.saw_window) {
		*ctx.saw_window = true;
	}
	return std::string(entry->sql) + "(" + JoinStrings(args, ", ") + ") OVER (" + over + ")";
}

} // namespace compile
} // namespace vesk
