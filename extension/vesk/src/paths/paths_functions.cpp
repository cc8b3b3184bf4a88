// SQL surface of the paths area: the walk of regular path queries and path walks.
//
// vesk_rpq_walk(sources, targets, edge_labels, starts, start_texts, labels, pattern, selector, k,
// restrictor) is a scalar function, so that it runs inside the statement that needs it (the
// caller's own connection and transaction: temp tables and uncommitted rows are seen) and takes its
// edges from a subquery, which DuckDB's table functions do not accept as an argument. The edges come
// as the raw end values of the edge relation; the function numbers the nodes itself.
//   sources, targets  lists of node values, one entry per edge (an entry that is NULL joins nothing)
//   edge_labels       INTEGER[]  the label index (0-based into labels) of each edge
//   starts            a list of node values to start from (NULL entries are skipped)
//   start_texts       VARCHAR[]  more starts, as the text of a node value (CAST(value AS VARCHAR));
//                     a text that is no node's starts nothing
//   labels            VARCHAR[]  the labels a label index names, as the pattern writes them
//   pattern           VARCHAR    the regular expression over labels in backticks
//   selector VARCHAR, k BIGINT, restrictor VARCHAR
// Node values are integers of any width (one node per value, across widths), or values of one other
// type, compared by value. The result names nodes by position: a node is the 1-based position of
// its first entry in sources || targets || starts, which the SQL around the call reads back.
// returns STRUCT(path_id BIGINT, src INTEGER, dst INTEGER, length BIGINT, nodes INTEGER[],
//                labels VARCHAR[], group_num BIGINT, rank_num BIGINT)[]
#include "paths_functions.hpp"

#include "runtime/memory_budget.hpp"
#include "paths/node_numbering.hpp"
#include "paths/rpq_automaton.hpp"
#include "paths/rpq_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace paths {

namespace {

constexpr const char *kName = "vesk_rpq_walk";

using handles::LogicalType;

LogicalType Type(duckdb_type type) {
	return handles::TypeOf(type);
}

LogicalType ListOf(const LogicalType &child) {
	return LogicalType(duckdb_create_list_type(child.Get()));
}

// A member of a struct type; the type lives until the struct type is made from it.
struct Member {
	const char *name;
	const LogicalType &type;
};

LogicalType StructOf(std::initializer_list<Member> members) {
	std::vector<duckdb_logical_type> types;
	std::vector<const char *> names;
	for (const auto &m : members) {
		names.push_back(m.name);
		types.push_back(m.type.Get());
	}
	return LogicalType(duckdb_create_struct_type(types.data(), names.data(), types.size()));
}

LogicalType ResultType(duckdb_type node) {
	return ListOf(StructOf({{"path_id", Type(DUCKDB_TYPE_BIGINT)},
	                        {"src", Type(node)},
	                        {"dst", Type(node)},
	                        {"length", Type(DUCKDB_TYPE_BIGINT)},
	                        {"nodes", ListOf(Type(node))},
	                        {"labels", ListOf(Type(DUCKDB_TYPE_VARCHAR))},
	                        {"group_num", Type(DUCKDB_TYPE_BIGINT)},
	                        {"rank_num", Type(DUCKDB_TYPE_BIGINT)}}));
}

bool Valid(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

[[noreturn]] void Fail(const std::string &argument, const std::string &problem) {
	throw WalkError(std::string(kName) + ": argument " + argument + " " + problem);
}

std::string ReadText(duckdb_vector vector, idx_t row, const char *argument) {
	if (!Valid(vector, row)) {
		Fail(argument, "must not be NULL");
	}
	auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
	std::string text(duckdb_string_t_data(&strings[row]), duckdb_string_t_length(strings[row]));
	if (wire::FirstInvalidUtf8(text) != wire::kValidUtf8) {
		Fail(argument, "is not valid UTF-8");
	}
	return text;
}

int64_t ReadBigInt(duckdb_vector vector, idx_t row, const char *argument) {
	if (!Valid(vector, row)) {
		Fail(argument, "must not be NULL");
	}
	return static_cast<int64_t *>(duckdb_vector_get_data(vector))[row];
}

// The list entry of a row of a LIST vector (an empty list for NULL).
duckdb_list_entry ListEntry(duckdb_vector vector, idx_t row) {
	if (!Valid(vector, row)) {
		return {0, 0};
	}
	return static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector))[row];
}

std::vector<std::string> ReadTexts(duckdb_vector list, idx_t row, const char *argument) {
	duckdb_list_entry entry = ListEntry(list, row);
	duckdb_vector child = duckdb_list_vector_get_child(list);
	std::vector<std::string> values;
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		values.push_back(ReadText(child, i, argument));
	}
	return values;
}

// How the node values of a list are read.
enum class KeyKind {
	Empty,   // the list has no entries (its type does not matter)
	Integer, // integers of any width up to 64 bits (unsigned ones that fit), read as int64
	Text,    // VARCHAR and BLOB: the bytes of the string
	Fixed,   // other fixed-width values: their bytes
};

struct KeyType {
	KeyKind kind = KeyKind::Empty;
	duckdb_type id = DUCKDB_TYPE_SQLNULL;
	duckdb_type storage = DUCKDB_TYPE_SQLNULL; // DECIMAL and ENUM: the integer type that holds them
	size_t width = 0;                          // Fixed: bytes per value
	uint8_t decimal_width = 0;
	uint8_t decimal_scale = 0;

	bool SameAs(const KeyType &other) const {
		return id == other.id && storage == other.storage && decimal_width == other.decimal_width &&
		       decimal_scale == other.decimal_scale;
	}
};

size_t FixedWidth(duckdb_type storage) {
	switch (storage) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_UTINYINT:
		return 1;
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_USMALLINT:
		return 2;
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DATE:
		return 4;
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIME_NS:
	case DUCKDB_TYPE_TIME_TZ:
		return 8;
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_UUID:
	case DUCKDB_TYPE_INTERVAL:
		return 16;
	default:
		return 0;
	}
}

// The key type of the entries of a list argument; throws for a value type the walk cannot number.
KeyType ListKeyType(duckdb_vector list, const char *argument) {
	KeyType key;
	if (duckdb_get_type_id(LogicalType(duckdb_vector_get_column_type(list)).Get()) != DUCKDB_TYPE_LIST) {
		Fail(argument, "must be a list of node values");
	}
	LogicalType child(duckdb_vector_get_column_type(duckdb_list_vector_get_child(list)));
	key.id = duckdb_get_type_id(child.Get());
	key.storage = key.id;
	if (key.id == DUCKDB_TYPE_DECIMAL) {
		key.storage = duckdb_decimal_internal_type(child.Get());
		key.decimal_width = duckdb_decimal_width(child.Get());
		key.decimal_scale = duckdb_decimal_scale(child.Get());
	} else if (key.id == DUCKDB_TYPE_ENUM) {
		key.storage = duckdb_enum_internal_type(child.Get());
	}
	if (FitsBigint(key.id)) {
		key.kind = KeyKind::Integer;
		key.width = FixedWidth(key.storage);
		return key;
	}
	switch (key.id) {
	case DUCKDB_TYPE_SQLNULL:
		key.kind = KeyKind::Empty;
		break;
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_BLOB:
		key.kind = KeyKind::Text;
		break;
	default:
		key.width = FixedWidth(key.storage);
		if (key.width == 0) {
			Fail(argument, "holds values of a type that cannot name a node (nested or variable-size values)");
		}
		key.kind = KeyKind::Fixed;
	}
	return key;
}

int64_t ReadInteger(const void *data, duckdb_type id, idx_t i) {
	switch (id) {
	case DUCKDB_TYPE_TINYINT:
		return static_cast<const int8_t *>(data)[i];
	case DUCKDB_TYPE_SMALLINT:
		return static_cast<const int16_t *>(data)[i];
	case DUCKDB_TYPE_INTEGER:
		return static_cast<const int32_t *>(data)[i];
	case DUCKDB_TYPE_UTINYINT:
		return static_cast<const uint8_t *>(data)[i];
	case DUCKDB_TYPE_USMALLINT:
		return static_cast<const uint16_t *>(data)[i];
	case DUCKDB_TYPE_UINTEGER:
		return static_cast<const uint32_t *>(data)[i];
	default:
		return static_cast<const int64_t *>(data)[i];
	}
}

// Equal floating-point values with different bytes: one zero and one NaN.
const double kZero = 0.0;
const float kZeroFloat = 0.0f;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNFloat = std::numeric_limits<float>::quiet_NaN();

std::string_view FixedBytes(const uint8_t *data, const KeyType &key, idx_t i) {
	const uint8_t *at = data + i * key.width;
	if (key.id == DUCKDB_TYPE_DOUBLE) {
		double v;
		std::memcpy(&v, at, sizeof v);
		if (v == 0 || v != v) {
			at = reinterpret_cast<const uint8_t *>(v == 0 ? &kZero : &kNaN);
		}
	} else if (key.id == DUCKDB_TYPE_FLOAT) {
		float v;
		std::memcpy(&v, at, sizeof v);
		if (v == 0 || v != v) {
			at = reinterpret_cast<const uint8_t *>(v == 0 ? &kZeroFloat : &kNaNFloat);
		}
	}
	return std::string_view(reinterpret_cast<const char *>(at), key.width);
}

// One list argument of the row: where its entries are.
struct KeyList {
	duckdb_vector child = nullptr;
	idx_t offset = 0;
	idx_t length = 0;
	KeyType type;
};

KeyList ReadKeyList(duckdb_vector list, idx_t row, const char *argument) {
	KeyList keys;
	if (duckdb_get_type_id(LogicalType(duckdb_vector_get_column_type(list)).Get()) == DUCKDB_TYPE_SQLNULL) { // a plain NULL: no entries
		return keys;
	}
	keys.type = ListKeyType(list, argument);
	duckdb_list_entry entry = ListEntry(list, row);
	keys.child = duckdb_list_vector_get_child(list);
	keys.offset = entry.offset;
	keys.length = entry.length;
	if (keys.length == 0) {
		keys.type.kind = KeyKind::Empty;
	}
	return keys;
}

// The node values of sources, targets and starts, numbered; positions run through the three
// lists in that order.
struct NodeValues {
	KeyList lists[3];
	KeyType type;
	NodeNumbers numbers;

	// The list and index of the entry at `position`.
	std::pair<const KeyList *, idx_t> Entry(int64_t position) const {
		for (auto &list : lists) {
			if (position < static_cast<int64_t>(list.length)) {
				return {&list, list.offset + static_cast<idx_t>(position)};
			}
			position -= static_cast<int64_t>(list.length);
		}
		return {nullptr, 0};
	}
};

void NumberNodes(NodeValues &nodes) {
	std::vector<const KeyList *> lists {&nodes.lists[0], &nodes.lists[1], &nodes.lists[2]};
	size_t total = 0;
	for (auto *list : lists) {
		total += list->length;
		if (list->type.kind == KeyKind::Empty) {
			continue;
		}
		if (nodes.type.kind == KeyKind::Empty) {
			nodes.type = list->type;
		} else if (!nodes.type.SameAs(list->type)) {
			throw WalkError(std::string(kName) + ": the node values of the sources, targets and starts differ in type");
		}
	}
	if (total > static_cast<size_t>(INT32_MAX)) {
		throw WalkError(std::string(kName) + ": more than 2^31 - 1 node values");
	}
	std::vector<uint8_t> present(total, 0);
	// Marks the entries that hold a value, then `read(list, data, first, count, to)` reads a list's
	// entries first..first+count-1 into positions to.. (fixed-width entries without a value are
	// read too: their bytes are there, and the numbering passes them over).
	auto each = [&](auto read) {
		size_t at = 0;
		for (auto *list : lists) {
			if (list->type.kind != KeyKind::Empty) {
				uint64_t *validity = duckdb_vector_get_validity(list->child);
				for (idx_t i = 0; i < list->length; i++) {
					present[at + i] = !validity || duckdb_validity_row_is_valid(validity, list->offset + i);
				}
				read(*list, duckdb_vector_get_data(list->child), list->offset, list->length, at);
			}
			at += list->length;
		}
	};
	if (nodes.type.kind == KeyKind::Integer) {
		std::vector<int64_t> values(total, 0);
		each([&](const KeyList &list, void *data, idx_t first, idx_t count, size_t to) {
			if (list.type.id == DUCKDB_TYPE_BIGINT) {
				std::memcpy(values.data() + to, static_cast<const int64_t *>(data) + first, count * sizeof(int64_t));
				return;
			}
			for (idx_t i = 0; i < count; i++) {
				values[to + i] = ReadInteger(data, list.type.id, first + i);
			}
		});
		nodes.numbers = NumberIntegers(values, present);
	} else {
		std::vector<std::string_view> values(total);
		if (nodes.type.kind == KeyKind::Text) {
			each([&](const KeyList &, void *data, idx_t first, idx_t count, size_t to) {
				auto *strings = static_cast<duckdb_string_t *>(data);
				for (idx_t i = first; i < first + count; i++, to++) {
					if (present[to]) {
						values[to] = std::string_view(duckdb_string_t_data(&strings[i]), duckdb_string_t_length(strings[i]));
					}
				}
			});
		} else {
			each([&](const KeyList &list, void *data, idx_t first, idx_t count, size_t to) {
				for (idx_t i = first; i < first + count; i++) {
					values[to++] = FixedBytes(static_cast<const uint8_t *>(data), list.type, i);
				}
			});
		}
		nodes.numbers = NumberByteStrings(values, present);
	}
}

// The text DuckDB gives a fixed-width or BLOB value cast to VARCHAR; throws for types whose text
// depends on the session (time zones) or that this does not render.
std::string ValueText(const KeyList &list, idx_t i) {
	const KeyType &key = list.type;
	const void *data = duckdb_vector_get_data(list.child);
	auto fixed = [&](auto sample) {
		decltype(sample) v;
		std::memcpy(&v, static_cast<const uint8_t *>(data) + i * sizeof v, sizeof v);
		return v;
	};
	handles::Value value;
	switch (key.id) {
	case DUCKDB_TYPE_BOOLEAN:
		*value.Out() = duckdb_create_bool(fixed(bool()));
		break;
	case DUCKDB_TYPE_UBIGINT:
		*value.Out() = duckdb_create_uint64(fixed(uint64_t()));
		break;
	case DUCKDB_TYPE_FLOAT:
		*value.Out() = duckdb_create_float(fixed(float()));
		break;
	case DUCKDB_TYPE_DOUBLE:
		*value.Out() = duckdb_create_double(fixed(double()));
		break;
	case DUCKDB_TYPE_DATE:
		*value.Out() = duckdb_create_date(fixed(duckdb_date()));
		break;
	case DUCKDB_TYPE_TIME:
		*value.Out() = duckdb_create_time(fixed(duckdb_time()));
		break;
	case DUCKDB_TYPE_TIMESTAMP:
		*value.Out() = duckdb_create_timestamp(fixed(duckdb_timestamp()));
		break;
	case DUCKDB_TYPE_TIMESTAMP_S:
		*value.Out() = duckdb_create_timestamp_s(fixed(duckdb_timestamp_s()));
		break;
	case DUCKDB_TYPE_TIMESTAMP_MS:
		*value.Out() = duckdb_create_timestamp_ms(fixed(duckdb_timestamp_ms()));
		break;
	case DUCKDB_TYPE_TIMESTAMP_NS:
		*value.Out() = duckdb_create_timestamp_ns(fixed(duckdb_timestamp_ns()));
		break;
	case DUCKDB_TYPE_HUGEINT:
		*value.Out() = duckdb_create_hugeint(fixed(duckdb_hugeint()));
		break;
	case DUCKDB_TYPE_UHUGEINT:
		*value.Out() = duckdb_create_uhugeint(fixed(duckdb_uhugeint()));
		break;
	case DUCKDB_TYPE_UUID: {
		// Stored as a signed 128-bit value with the top bit flipped, so that it sorts as unsigned.
		duckdb_hugeint h = fixed(duckdb_hugeint());
		duckdb_uhugeint u;
		u.lower = h.lower;
		u.upper = static_cast<uint64_t>(h.upper) ^ (uint64_t(1) << 63);
		*value.Out() = duckdb_create_uuid(u);
		break;
	}
	case DUCKDB_TYPE_DECIMAL: {
		duckdb_decimal d;
		d.width = key.decimal_width;
		d.scale = key.decimal_scale;
		d.value.lower = 0;
		d.value.upper = 0;
		int64_t small = key.storage == DUCKDB_TYPE_HUGEINT ? 0 : ReadInteger(data, key.storage, i);
		if (key.storage == DUCKDB_TYPE_HUGEINT) {
			d.value = fixed(duckdb_hugeint());
		} else {
			d.value.lower = static_cast<uint64_t>(small);
			d.value.upper = small < 0 ? -1 : 0;
		}
		*value.Out() = duckdb_create_decimal(d);
		break;
	}
	case DUCKDB_TYPE_BLOB: {
		auto *strings = static_cast<duckdb_string_t *>(const_cast<void *>(data));
		*value.Out() = duckdb_create_blob(reinterpret_cast<const uint8_t *>(duckdb_string_t_data(&strings[i])),
		                           duckdb_string_t_length(strings[i]));
		break;
	}
	default:
		throw WalkError(std::string(kName) +
		                ": start values given as text cannot be matched to node values of this type; start from "
		                "a concept instead");
	}
	return value.Text();
}

// Whether `text` is exactly how DuckDB writes the integer `value` (decimal, no leading zeros).
bool ParseCanonicalInteger(const std::string &text, int64_t *value) {
	if (text.empty() || text.size() > 20) {
		return false;
	}
	errno = 0;
	char *end = nullptr;
	long long parsed = std::strtoll(text.c_str(), &end, 10);
	if (errno != 0 || end != text.c_str() + text.size() || std::to_string(parsed) != text) {
		return false;
	}
	*value = parsed;
	return true;
}

// The nodes whose value reads as one of `texts`.
std::vector<int32_t> MatchTexts(const NodeValues &nodes, const std::vector<std::string> &texts) {
	std::vector<int32_t> matched;
	if (texts.empty() || nodes.type.kind == KeyKind::Empty) {
		return matched;
	}
	const NodeNumbers &numbers = nodes.numbers;
	if (nodes.type.kind == KeyKind::Integer || nodes.type.id == DUCKDB_TYPE_VARCHAR) {
		for (auto &text : texts) {
			int64_t wanted = 0;
			if (nodes.type.kind == KeyKind::Integer && !ParseCanonicalInteger(text, &wanted)) {
				continue;
			}
			for (int32_t n = 0; n < numbers.Count(); n++) {
				auto entry = nodes.Entry(numbers.first[n]);
				void *data = duckdb_vector_get_data(entry.first->child);
				bool same;
				if (nodes.type.kind == KeyKind::Integer) {
					same = ReadInteger(data, entry.first->type.id, entry.second) == wanted;
				} else {
					auto *strings = static_cast<duckdb_string_t *>(data);
					same = std::string_view(duckdb_string_t_data(&strings[entry.second]),
					                        duckdb_string_t_length(strings[entry.second])) == text;
				}
				if (same) {
					matched.push_back(n);
					break;
				}
			}
		}
		return matched;
	}
	for (int32_t n = 0; n < numbers.Count(); n++) {
		auto entry = nodes.Entry(numbers.first[n]);
		std::string text = ValueText(*entry.first, entry.second);
		for (auto &wanted : texts) {
			if (wanted == text) {
				matched.push_back(n);
				break;
			}
		}
	}
	return matched;
}

struct WalkAnswer {
	std::vector<FoundPath> paths;
	std::vector<std::string> labels;
	NodeValues nodes;
};

WalkAnswer WalkRow(duckdb_data_chunk input, idx_t row, const MemoryBudget &budget) {
	auto arg = [&](idx_t i) { return duckdb_data_chunk_get_vector(input, i); };
	WalkAnswer answer;
	answer.labels = ReadTexts(arg(5), row, "6 (labels)");
	std::string pattern = ReadText(arg(6), row, "7 (pattern)");
	WalkRequest request;
	// The walk counts DuckDB's copy of the paths it returns too, and leaves DuckDB half the limit
	// for the query around it.
	request.limits.memory_limit = budget.Limit();
	request.limits.max_bytes = budget.Limit() / 2;
	request.selector = ParseSelector(ReadText(arg(7), row, "8 (selector)"));
	request.k = ReadBigInt(arg(8), row, "9 (k)");
	request.restrictor = ParseRestrictor(ReadText(arg(9), row, "10 (restrictor)"));
	Automaton automaton = CompilePattern(pattern, answer.labels);

	NodeValues &nodes = answer.nodes;
	const KeyList &sources = nodes.lists[0] = ReadKeyList(arg(0), row, "1 (sources)");
	const KeyList &targets = nodes.lists[1] = ReadKeyList(arg(1), row, "2 (targets)");
	const KeyList &starts = nodes.lists[2] = ReadKeyList(arg(3), row, "4 (starts)");
	if (sources.length != targets.length) {
		Fail("2 (targets)", "must have one entry per source");
	}
	duckdb_list_entry label_entry = ListEntry(arg(2), row);
	if (label_entry.length != sources.length) {
		Fail("3 (edge_labels)", "must have one entry per source");
	}
	NumberNodes(nodes);
	std::vector<int32_t> &ids = nodes.numbers.ids;
	const size_t m = sources.length;
	duckdb_vector label_child = duckdb_list_vector_get_child(arg(2));
	uint64_t *label_valid = duckdb_vector_get_validity(label_child);
	const int32_t *label_data = static_cast<int32_t *>(duckdb_vector_get_data(label_child)) + label_entry.offset;
	for (size_t i = 0; label_valid && i < m; i++) {
		if (!duckdb_validity_row_is_valid(label_valid, label_entry.offset + i)) {
			ids[i] = -1; // an edge without a label joins nothing
		}
	}
	for (size_t i = 0; i < starts.length; i++) {
		if (ids[2 * m + i] >= 0) {
			request.starts.push_back(ids[2 * m + i]);
		}
	}
	if (Valid(arg(4), row)) {
		for (int32_t n : MatchTexts(nodes, ReadTexts(arg(4), row, "5 (start_texts)"))) {
			request.starts.push_back(n);
		}
	}
	// Starts walk in the order of their values (the order of the node numbers), each node once
	// (a node may be given both as a value and as a text, or by two rows of the start).
	std::sort(request.starts.begin(), request.starts.end());
	request.starts.erase(std::unique(request.starts.begin(), request.starts.end()), request.starts.end());
	EdgeList edges;
	edges.node_count = nodes.numbers.Count();
	edges.label_count = static_cast<int32_t>(answer.labels.size());
	edges.sources = ids.data();
	edges.targets = ids.data() + m;
	edges.labels = label_data;
	edges.count = m;
	answer.paths = RunWalk(edges, automaton, request);
	return answer;
}

void SetNull(duckdb_vector vector, idx_t row) {
	duckdb_vector_ensure_validity_writable(vector);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// Writes the value of `node` to row `at` of `out` (a vector of the node values' own type).
void CopyNode(duckdb_vector out, idx_t at, const NodeValues &nodes, int32_t node) {
	auto entry = nodes.Entry(nodes.numbers.first[node]);
	const KeyList &list = *entry.first;
	void *data = duckdb_vector_get_data(list.child);
	if (list.type.kind == KeyKind::Text) {
		auto *strings = static_cast<duckdb_string_t *>(data);
		duckdb_vector_assign_string_element_len(out, at, duckdb_string_t_data(&strings[entry.second]),
		                                        duckdb_string_t_length(strings[entry.second]));
	} else {
		size_t width = list.type.width;
		std::memcpy(static_cast<uint8_t *>(duckdb_vector_get_data(out)) + at * width,
		            static_cast<const uint8_t *>(data) + entry.second * width, width);
	}
}

void WriteRows(duckdb_vector output, const std::vector<WalkAnswer> &rows) {
	size_t total = 0;
	size_t total_nodes = 0;
	size_t total_labels = 0;
	for (auto &row : rows) {
		total += row.paths.size();
		for (auto &p : row.paths) {
			total_nodes += p.nodes.size();
			total_labels += p.labels.size();
		}
	}
	if (duckdb_list_vector_reserve(output, total) == DuckDBError) {
		throw WalkError(std::string(kName) + ": could not allocate the result");
	}
	duckdb_vector item = duckdb_list_vector_get_child(output);
	duckdb_vector field[8];
	for (idx_t f = 0; f < 8; f++) {
		field[f] = duckdb_struct_vector_get_child(item, f);
	}
	if (duckdb_list_vector_reserve(field[4], total_nodes) == DuckDBError ||
	    duckdb_list_vector_reserve(field[5], total_labels) == DuckDBError) {
		throw WalkError(std::string(kName) + ": could not allocate the result");
	}
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	auto *path_id = static_cast<int64_t *>(duckdb_vector_get_data(field[0]));
	auto *length = static_cast<int64_t *>(duckdb_vector_get_data(field[3]));
	auto *node_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(field[4]));
	auto *label_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(field[5]));
	auto *group = static_cast<int64_t *>(duckdb_vector_get_data(field[6]));
	auto *rank = static_cast<int64_t *>(duckdb_vector_get_data(field[7]));
	duckdb_vector node_values = duckdb_list_vector_get_child(field[4]);
	duckdb_vector label_values = duckdb_list_vector_get_child(field[5]);

	size_t at = 0, node_at = 0, label_at = 0;
	for (size_t r = 0; r < rows.size(); r++) {
		const NodeValues &values = rows[r].nodes;
		entries[r] = {at, rows[r].paths.size()};
		for (auto &p : rows[r].paths) {
			path_id[at] = p.path_id;
			CopyNode(field[1], at, values, p.source);
			CopyNode(field[2], at, values, p.target);
			length[at] = p.length;
			if (p.has_path) {
				node_entries[at] = {node_at, p.nodes.size()};
				for (int32_t n : p.nodes) {
					CopyNode(node_values, node_at++, values, n);
				}
				label_entries[at] = {label_at, p.labels.size()};
				for (int32_t l : p.labels) {
					const std::string &text = rows[r].labels[l];
					duckdb_vector_assign_string_element_len(label_values, label_at++, text.data(), text.size());
				}
			} else {
				node_entries[at] = {node_at, 0};
				label_entries[at] = {label_at, 0};
				SetNull(field[4], at);
				SetNull(field[5], at);
			}
			if (p.group > 0) {
				group[at] = p.group;
				rank[at] = p.rank;
			} else {
				SetNull(field[6], at);
				SetNull(field[7], at);
			}
			at++;
		}
	}
	duckdb_list_vector_set_size(field[4], node_at);
	duckdb_list_vector_set_size(field[5], label_at);
	duckdb_list_vector_set_size(output, at);
}

// The memory_limit read at bind, for the calling connection.
void DeleteBudget(void *data) {
	delete static_cast<MemoryBudget *>(data);
}

void *CopyBudget(void *data) {
	return new MemoryBudget(*static_cast<MemoryBudget *>(data));
}

void Bind(duckdb_bind_info info) {
	try {
		handles::ClientContext client;
		duckdb_scalar_function_get_client_context(info, client.Out());
		auto budget = std::make_unique<MemoryBudget>(ReadMemoryBudget(client.Get()));
		duckdb_scalar_function_set_bind_data(info, budget.release(), DeleteBudget);
		duckdb_scalar_function_set_bind_data_copy(info, CopyBudget);
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_bind_set_error(info, message); },
		             "vesk_rpq_walk: unexpected failure while binding");
	}
}

void Execute(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto *bound = static_cast<MemoryBudget *>(duckdb_scalar_function_get_bind_data(info));
		MemoryBudget budget = bound ? *bound : MemoryBudget();
		idx_t count = duckdb_data_chunk_get_size(input);
		std::vector<WalkAnswer> rows(count);
		for (idx_t row = 0; row < count; row++) {
			rows[row] = WalkRow(input, row, budget);
		}
		WriteRows(output, rows);
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_set_error(info, message); },
		             "vesk_rpq_walk: unexpected failure");
	}
}

} // namespace

// The node value types the walk takes, one overload each (the result holds nodes of the same type).
constexpr duckdb_type kNodeTypes[] = {
    DUCKDB_TYPE_BIGINT,       DUCKDB_TYPE_INTEGER,     DUCKDB_TYPE_SMALLINT,     DUCKDB_TYPE_TINYINT,
    DUCKDB_TYPE_UBIGINT,      DUCKDB_TYPE_UINTEGER,    DUCKDB_TYPE_USMALLINT,    DUCKDB_TYPE_UTINYINT,
    DUCKDB_TYPE_HUGEINT,      DUCKDB_TYPE_UHUGEINT,    DUCKDB_TYPE_VARCHAR,      DUCKDB_TYPE_BLOB,
    DUCKDB_TYPE_BOOLEAN,      DUCKDB_TYPE_DOUBLE,      DUCKDB_TYPE_FLOAT,        DUCKDB_TYPE_DATE,
    DUCKDB_TYPE_TIME,         DUCKDB_TYPE_TIMESTAMP,   DUCKDB_TYPE_TIMESTAMP_S,  DUCKDB_TYPE_TIMESTAMP_MS,
    DUCKDB_TYPE_TIMESTAMP_NS, DUCKDB_TYPE_TIMESTAMP_TZ, DUCKDB_TYPE_UUID,
};

void RegisterPathsFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &) {
	handles::ScalarFunctionSet set(duckdb_create_scalar_function_set(kName));
	bool added = true;
	for (duckdb_type node : kNodeTypes) {
		handles::ScalarFunction function(duckdb_create_scalar_function());
		duckdb_scalar_function_set_name(function.Get(), kName);
		LogicalType parameters[] = {
		    ListOf(Type(node)),
		    ListOf(Type(node)),
		    ListOf(Type(DUCKDB_TYPE_INTEGER)),
		    ListOf(Type(node)),
		    ListOf(Type(DUCKDB_TYPE_VARCHAR)),
		    ListOf(Type(DUCKDB_TYPE_VARCHAR)),
		    Type(DUCKDB_TYPE_VARCHAR),
		    Type(DUCKDB_TYPE_VARCHAR),
		    Type(DUCKDB_TYPE_BIGINT),
		    Type(DUCKDB_TYPE_VARCHAR),
		};
		for (auto &type : parameters) {
			duckdb_scalar_function_add_parameter(function.Get(), type.Get());
		}
		duckdb_scalar_function_set_return_type(function.Get(), ResultType(node).Get());
		duckdb_scalar_function_set_special_handling(function.Get());
		duckdb_scalar_function_set_bind(function.Get(), Bind);
		duckdb_scalar_function_set_function(function.Get(), Execute);
		added = added && duckdb_add_scalar_function_to_set(set.Get(), function.Get()) == DuckDBSuccess;
	}
	if (!added || duckdb_register_scalar_function_set(con, set.Get()) == DuckDBError) {
		throw Error(std::string("vesk: could not register function ") + kName);
	}
}

} // namespace paths
} // namespace vesk
