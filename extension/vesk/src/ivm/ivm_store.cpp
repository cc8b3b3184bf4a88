/*
 * Keeps the rows of a view up to date in memory as rows of the tables it reads come and go. Apply
 * compiles the rules into plans, brings the given row to canonical form, and then either adds it
 * and lets Saturate derive what follows, or deletes it and derives again what still holds. Views
 * without a payload keep rows as ids interned in pool_, in compact relations; weighted ones keep
 * rows of texts in Relation. One Join serves both through IdAccess and TextAccess. Compile has to
 * come first, since it fills the plans and read positions the other steps use.
 */
#include "ivm/ivm_store.hpp"
#include "runtime/error_kinds.hpp"

#include "ivm/ivm_views.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vesk {
namespace ivm {

namespace {

std::string Trimmed(const std::string &text) {
	size_t begin = text.find_first_not_of(" \t\r\n");
	if (begin == std::string::npos) {
		return std::string();
	}
	size_t end = text.find_last_not_of(" \t\r\n");
	return text.substr(begin, end - begin + 1);
}

bool IsIntegerType(const std::string &type) {
	static const char *kTypes[] = {"bigint", "integer", "int", "smallint", "tinyint", "int8", "int4", "int2",
	                               "int1", "long", "short", "signed", "hugeint", "ubigint", "uinteger",
	                               "usmallint", "utinyint"};
	for (const char *name : kTypes) {
		if (type == name) {
			return true;
		}
	}
	return false;
}

bool IsRealType(const std::string &type) {
	return type == "double" || type == "float" || type == "real" || type == "float8" || type == "float4" ||
	       type.rfind("decimal", 0) == 0 || type.rfind("numeric", 0) == 0;
}

bool IsTextType(const std::string &type) {
	return type == "varchar" || type == "text" || type == "string" || type == "bpchar" ||
	       type.rfind("varchar(", 0) == 0 || type.rfind("char", 0) == 0;
}

// How values of the two column types compare, or nothing when they do not (the types differ and
// are not both numbers). BOOLEAN values ('false', 'true') order as their texts.
std::optional<ValueOrder> OrderOf(const std::string &left_type, const std::string &right_type) {
	auto order = [](const std::string &type_text) {
		std::string type = Lower(Trimmed(type_text));
		if (IsIntegerType(type)) {
			return ValueOrder::Integer;
		}
		if (IsRealType(type)) {
			return ValueOrder::Real;
		}
		if (IsTextType(type) || type == "boolean" || type == "bool" || type == "logical") {
			return ValueOrder::Text;
		}
		return ValueOrder::EqualityOnly;
	};
	ValueOrder left = order(left_type);
	ValueOrder right = order(right_type);
	bool numbers = (left == ValueOrder::Integer || left == ValueOrder::Real) &&
	               (right == ValueOrder::Integer || right == ValueOrder::Real);
	// Two types outside the known groups compare only when they are the same type: DATE with DATE
	// gives EqualityOnly, DATE with UUID gives nothing. INTEGER with DOUBLE falls through to Real
	// below.
	if (left == right && (left != ValueOrder::EqualityOnly || Lower(Trimmed(left_type)) == Lower(Trimmed(right_type)))) {
		return left;
	}
	if (numbers) {
		return ValueOrder::Real;
	}
	return std::nullopt;
}

// -1, 0 or 1 as `a` is below, equal to or above `b` (two non-NULL canonical values). NaN is equal
// to itself and above every other number, as in DuckDB.
int CompareValues(std::string_view a, std::string_view b, ValueOrder order) {
	// Numbers are compared by value, as texts would put '10' before '9'. The copies into
	// std::string are needed because strtoll wants a terminated string and a string_view need not
	// be one.
	if (order == ValueOrder::Integer) {
		long long x = std::strtoll(std::string(a).c_str(), nullptr, 10);
		long long y = std::strtoll(std::string(b).c_str(), nullptr, 10);
		return x < y ? -1 : x > y ? 1 : 0;
	}
	if (order == ValueOrder::Real) {
		long double x = std::strtold(std::string(a).c_str(), nullptr);
		long double y = std::strtold(std::string(b).c_str(), nullptr);
		// In C++ an ordering comparison with NaN is false, so without this branch NaN would come
		// out equal to every number.
		if (std::isnan(x) || std::isnan(y)) {
			return std::isnan(x) == std::isnan(y) ? 0 : std::isnan(x) ? 1 : -1;
		}
		return x < y ? -1 : x > y ? 1 : 0;
	}
	// EqualityOnly values land here too; for them just zero or non-zero matters, because Compile
	// refuses operators other than = and <>.
	int c = a.compare(b);
	return c < 0 ? -1 : c > 0 ? 1 : 0;
}

[[noreturn]] void NotAValue(const std::string &type, const std::string &text) {
	throw ViewError("value '" + text + "' is not a " + type);
}

} // namespace

// Gives equal values one spelling, so that joins can compare texts or interned ids. As INTEGER '
// 007 ' becomes '7' and '2.0' becomes '2'; as DOUBLE '1.50' becomes '1.5'; as BOOLEAN 'T' becomes
// 'true'. Types outside these groups, text among them, come back untouched, spaces included.
std::string CanonicalValue(const std::string &type_text, const std::string &text) {
	std::string type = Lower(Trimmed(type_text));
	if (IsIntegerType(type)) {
		std::string value = Trimmed(text);
		char *end = nullptr;
		// strtoll sets errno on overflow but does not clear it on success, so an older ERANGE
		// would be mistaken for this call's.
		errno = 0;
		long long number = std::strtoll(value.c_str(), &end, 10);
		if (value.empty() || *end != '\0' || errno == ERANGE) {
			// An integral DOUBLE spelling ('2.0') is the same integer.
			double real = std::strtod(value.c_str(), &end);
			// The limit lies below 2^63, about 9.22e18, so the cast that follows cannot overflow.
			// Infinity fails the limit and NaN fails the floor test.
			if (value.empty() || *end != '\0' || std::floor(real) != real || std::fabs(real) > 9.0e18) {
				NotAValue(type_text, text);
			}
			number = static_cast<long long>(real);
		}
		return std::to_string(number);
	}
	if (IsRealType(type)) {
		std::string value = Trimmed(text);
		char *end = nullptr;
		double number = std::strtod(value.c_str(), &end);
		if (value.empty() || *end != '\0') {
			NotAValue(type_text, text);
		}
		if (number == 0) {
			number = 0; // -0 and 0 are one value
		}
		char buffer[40];
		// Takes the fewest digits, from 15 to 17, that read back as the same double; 17 suffice
		// for any finite one. 0.1 stops at 15 and prints as 0.1, while the sum 0.1 + 0.2 needs 17.
		// NaN equals nothing, so it runs through to the last round and keeps its text.
		for (int precision = 15; precision <= 17; precision++) {
			std::snprintf(buffer, sizeof(buffer), "%.*g", precision, number);
			if (std::strtod(buffer, nullptr) == number) {
				break;
			}
		}
		return buffer;
	}
	if (type == "boolean" || type == "bool" || type == "logical") {
		std::string value = Lower(Trimmed(text));
		if (value == "true" || value == "t" || value == "1" || value == "yes" || value == "y") {
			return "true";
		}
		if (value == "false" || value == "f" || value == "0" || value == "no" || value == "n") {
			return "false";
		}
		NotAValue(type_text, text);
	}
	return text;
}

// ---------------------------------------------------------------------------------------------
// Relation

namespace {

// What a row costs in a relation: the tree node (kNodeBytes), the row's vector and each value's
// text beyond the short-string buffer. An index entry costs a pointer and its share of the buckets.
constexpr size_t kIndexEntryBytes = 24;
// A row's count of the table rows it stands for beyond the first: a hash node and its bucket.
constexpr size_t kHoldersEntryBytes = 40;
// How many rows a round derives between two checks of the budget.
constexpr size_t kRowsBetweenChecks = 4096;

// An estimate taken from the row's contents alone, so the amount subtracted on erase is the amount
// added on insert.
size_t RowBytes(const Row &row) {
	size_t bytes = kNodeBytes + sizeof(Row) + row.size() * sizeof(std::optional<std::string>);
	for (const auto &value : row) {
		if (value && value->size() > 15) {
			bytes += value->size() + 1;
		}
	}
	return bytes;
}

} // namespace

// Keeps the net change of each row since recording began. A row can be inserted only while absent
// and erased only while present, so a second change to a noted row is the opposite of the first:
// insert then erase leaves no entry.
void Relation::Note(const Row &row, int change) {
	auto found = changes_.find(row);
	if (found == changes_.end()) {
		changes_.emplace(row, change);
		bytes_ += RowBytes(row);
	} else {
		// The opposite change was noted: together they change nothing.
		bytes_ -= std::min(bytes_, RowBytes(found->first));
		changes_.erase(found);
	}
}

void Relation::RecordChanges() {
	recording_ = true;
	for (const auto &entry : changes_) {
		bytes_ -= std::min(bytes_, RowBytes(entry.first));
	}
	changes_.clear();
}

// Hands over the net changes and empties the log; recording goes on, so the next call returns what
// changed after this one.
std::vector<std::pair<Row, int>> Relation::TakeChanges() {
	std::vector<std::pair<Row, int>> taken;
	taken.reserve(changes_.size());
	for (auto &entry : changes_) {
		bytes_ -= std::min(bytes_, RowBytes(entry.first));
		taken.emplace_back(entry.first, entry.second);
	}
	changes_.clear();
	return taken;
}

bool Relation::Insert(const Row &row) {
	auto inserted = rows_.insert(row);
	if (!inserted.second) {
		return false;
	}
	if (recording_) {
		Note(row, 1);
	}
	// The indexes point at the row stored in the set, not at the argument, which may be gone after
	// the call.
	const Row &stored = *inserted.first;
	bytes_ += RowBytes(stored) + index_.size() * kIndexEntryBytes;
	// Covers the indexes Lookup has built so far. A NULL is left out because no equality matches
	// it.
	for (auto &entry : index_) {
		if (entry.first < stored.size() && stored[entry.first]) {
			entry.second[*stored[entry.first]].push_back(&stored);
		}
	}
	return true;
}

bool Relation::Erase(const Row &row) {
	auto found = rows_.find(row);
	if (found == rows_.end()) {
		return false;
	}
	if (recording_) {
		Note(row, -1);
	}
	// Indexes and extra_holders_ refer to the row by address, so they are cleaned before
	// rows_.erase frees it.
	const Row *stored = &*found;
	bytes_ -= std::min(bytes_, RowBytes(*stored) + index_.size() * kIndexEntryBytes);
	for (auto &entry : index_) {
		if (entry.first >= stored->size() || !(*stored)[entry.first]) {
			continue;
		}
		auto bucket = entry.second.find(*(*stored)[entry.first]);
		if (bucket == entry.second.end()) {
			continue;
		}
		auto &rows = bucket->second;
		rows.erase(std::remove(rows.begin(), rows.end(), stored), rows.end());
		if (rows.empty()) {
			entry.second.erase(bucket);
		}
	}
	if (extra_holders_.erase(stored) != 0) {
		bytes_ -= std::min(bytes_, kHoldersEntryBytes);
	}
	rows_.erase(found);
	return true;
}

// Counts table rows that collapse into one stored row, the first of them not counted. True means
// nothing more is to be done; false means the row itself has to be inserted or erased. With three
// alike, the first insert returns false, the next two raise the count to 1 and 2; two deletes
// bring it back to 0 and the third returns false. Deleting an absent row returns true.
bool Relation::Recount(const Row &row, int op) {
	auto found = rows_.find(row);
	if (found == rows_.end()) {
		return op < 0;
	}
	auto extra = extra_holders_.find(&*found);
	if (op > 0) {
		if (extra == extra_holders_.end()) {
			extra_holders_.emplace(&*found, 1);
			bytes_ += kHoldersEntryBytes;
		} else if (extra->second == UINT32_MAX) {
			throw ViewError("a row of a view's copy of a table stands for 4 billion rows, the most it can count");
		} else {
			extra->second++;
		}
		return true;
	}
	if (extra == extra_holders_.end()) {
		return false;
	}
	if (--extra->second == 0) {
		bytes_ -= std::min(bytes_, kHoldersEntryBytes);
		extra_holders_.erase(extra);
	}
	return true;
}

// Noting the erasures has to come before rows_ is emptied. The log of changes outlives the rows,
// so its bytes are counted again from zero.
void Relation::Clear() {
	if (recording_) {
		for (const Row &row : rows_) {
			Note(row, -1);
		}
	}
	rows_.clear();
	extra_holders_.clear();
	index_.clear();
	bytes_ = 0;
	for (const auto &entry : changes_) {
		bytes_ += RowBytes(entry.first);
	}
}

// Builds the index of a column the first time it is asked for; from then on Insert and Erase keep
// it current. The returned list belongs to the index and holds good until the relation changes.
const std::vector<const Row *> &Relation::Lookup(size_t column, const std::string &value) const {
	static const std::vector<const Row *> kNone;
	auto found = index_.find(column);
	if (found == index_.end()) {
		auto &index = index_[column];
		bytes_ += rows_.size() * kIndexEntryBytes;
		for (const Row &row : rows_) {
			if (column < row.size() && row[column]) {
				index[*row[column]].push_back(&row);
			}
		}
		found = index_.find(column);
	}
	auto hit = found->second.find(value);
	return hit == found->second.end() ? kNone : hit->second;
}

// ---------------------------------------------------------------------------------------------
// ViewStore

ViewStore::ViewStore(std::string view_name, std::vector<Column> view_columns, Payload payload)
    : view_(Lower(view_name)), view_columns_(std::move(view_columns)), payload_(payload),
      compact_derived_(view_columns_.size()) {
}

// Asks the callback for a table's columns once and remembers the answer; the view answers from its
// own columns. An empty list counts as a missing table, so it throws and nothing is remembered.
const std::vector<Column> &ViewStore::TableColumns(const std::string &table, const ColumnSource &columns) {
	if (table == view_) {
		return view_columns_;
	}
	auto found = table_columns_.find(table);
	if (found == table_columns_.end()) {
		std::vector<Column> read = columns(table);
		if (read.empty()) {
			throw ViewError("view '" + view_ + "' reads table '" + table + "', which does not exist");
		}
		found = table_columns_.emplace(table, std::move(read)).first;
	}
	return found->second;
}

// Builds the plans aside and puts them in place at the end, so a rule that throws leaves the
// former plans in use. The same rules as last time cost one comparison.
void ViewStore::Compile(const std::vector<std::string> &rules, const ColumnSource &columns) {
	if (rules == compiled_rules_) {
		return;
	}
	std::vector<Plan> plans;
	for (const std::string &sql : rules) {
		ParsedRule rule = ParseRuleSql(sql);
		Plan plan;
		for (const RuleAtom &atom : rule.atoms) {
			plan.tables.push_back(atom.table);
		}
		// Turns a column name into a position in its table. A constant comes back with its text as
		// written, since the type it should take is known to the callers.
		auto bind = [&](const Operand &operand) {
			Bound bound;
			bound.table = operand.table;
			bound.constant = operand.constant;
			if (operand.table < 0) {
				return bound;
			}
			const auto &table_columns = TableColumns(plan.tables[operand.table], columns);
			for (size_t i = 0; i < table_columns.size(); i++) {
				if (Lower(table_columns[i].name) == Lower(operand.column)) {
					bound.position = i;
					return bound;
				}
			}
			throw ViewError(error_kinds::kViewRule.marker + sql + "': table '" + plan.tables[operand.table] + "' has no column '" +
			                operand.column + "'");
		};
		auto type_of = [&](const Bound &bound) {
			return TableColumns(plan.tables[bound.table], columns)[bound.position].type;
		};
		for (const Equality &equality : rule.equalities) {
			Bound left = bind(equality.left);
			Bound right = bind(equality.right);
			if (left.table < 0 && right.table < 0) {
				throw ViewError(error_kinds::kViewRule.marker + sql + "': an equality must name a column");
			}
			// A constant compares as a value of the column's type.
			if (left.table < 0) {
				left.constant = CanonicalValue(type_of(right), left.constant);
			}
			if (right.table < 0) {
				right.constant = CanonicalValue(type_of(left), right.constant);
			}
			// Interned after being made canonical, so that the id equals that of the same value in
			// a stored row: '05' against an INTEGER column shares the id of '5'.
			left.constant_id = left.table < 0 ? pool_.Intern(left.constant) : kNullId;
			right.constant_id = right.table < 0 ? pool_.Intern(right.constant) : kNullId;
			plan.equalities.emplace_back(left, right);
		}
		if (!rule.conditions.empty()) {
			auto tests = std::make_shared<Tests>();
			// Besides the bound tree, fills atoms with the tables its leaves read, without
			// repeats; Join waits for them to be placed before testing the condition.
			std::function<Test(const Condition &, std::vector<int> &)> bind_test = [&](const Condition &condition,
			                                                                         std::vector<int> &atoms) {
				Test test;
				test.kind = condition.kind;
				test.op = condition.op;
				for (const Condition &operand : condition.operands) {
					test.operands.push_back(bind_test(operand, atoms));
				}
				if (condition.kind != Condition::Kind::Compare && condition.kind != Condition::Kind::IsNull &&
				    condition.kind != Condition::Kind::IsNotNull) {
					return test;
				}
				test.left = bind(condition.left);
				if (condition.kind == Condition::Kind::Compare) {
					test.right = bind(condition.right);
					if (test.left.table < 0) {
						test.left.constant = CanonicalValue(type_of(test.right), test.left.constant);
					}
					if (test.right.table < 0) {
						test.right.constant = CanonicalValue(type_of(test.left), test.right.constant);
					}
					std::string left_type = type_of(test.left.table < 0 ? test.right : test.left);
					std::string right_type = type_of(test.right.table < 0 ? test.left : test.right);
					std::optional<ValueOrder> order = OrderOf(left_type, right_type);
					// DATE = DATE passes while DATE < DATE is refused: for such types nothing here
					// says that the texts order as the values do.
					if (!order || (*order == ValueOrder::EqualityOnly && test.op != "=" && test.op != "<>")) {
						throw ViewError(error_kinds::kViewRule.marker + sql + "': a condition compares " + left_type + " with " +
						                right_type + " by '" + test.op + "', which is not maintained");
					}
					test.order = *order;
				}
				for (Bound *side : {&test.left, &test.right}) {
					if (side->table >= 0) {
						if (std::find(atoms.begin(), atoms.end(), side->table) == atoms.end()) {
							atoms.push_back(side->table);
						}
					} else if (condition.kind == Condition::Kind::Compare) {
						side->constant_id = pool_.Intern(side->constant);
					}
				}
				return test;
			};
			for (const Condition &condition : rule.conditions) {
				std::vector<int> atoms;
				tests->tests.push_back(bind_test(condition, atoms));
				tests->atoms.push_back(std::move(atoms));
			}
			plan.tests = std::move(tests);
		}
		if (rule.outputs.size() != view_columns_.size()) {
			throw ViewError(error_kinds::kViewRule.marker + sql + "' returns " + std::to_string(rule.outputs.size()) +
			                " columns; view '" + view_ + "' has " + std::to_string(view_columns_.size()));
		}
		for (size_t i = 0; i < rule.outputs.size(); i++) {
			Bound output = bind(rule.outputs[i]);
			if (output.table < 0) {
				output.constant = CanonicalValue(view_columns_[i].type, output.constant);
				output.constant_id = pool_.Intern(output.constant);
			}
			plan.outputs.push_back(output);
		}
		if (payload_ != Payload::None) {
			// After the key, each atom's payload: the last column of its rows.
			for (size_t atom = 0; atom < plan.tables.size(); atom++) {
				Bound weight;
				weight.table = static_cast<int>(atom);
				// One past the table's own columns. A two-column view over a rule with two atoms
				// thus gets four outputs.
				weight.position = TableColumns(plan.tables[atom], columns).size();
				plan.outputs.push_back(weight);
			}
		}
		plans.push_back(std::move(plan));
	}
	// Collects which columns of each table the rules read, so CanonicalRow can blank the rest.
	// Payload positions lie past the table's columns and are skipped.
	std::map<std::string, std::set<size_t>> read;
	for (const Plan &plan : plans) {
		auto note = [&](const Bound &bound) {
			if (bound.table >= 0 && bound.position < TableColumns(plan.tables[bound.table], columns).size()) {
				read[plan.tables[bound.table]].insert(bound.position);
			}
		};
		for (const auto &equality : plan.equalities) {
			note(equality.first);
			note(equality.second);
		}
		for (const Bound &output : plan.outputs) {
			note(output);
		}
		std::function<void(const Test &)> note_test = [&](const Test &test) {
			note(test.left);
			note(test.right);
			for (const Test &operand : test.operands) {
				note_test(operand);
			}
		};
		for (const Test &test : plan.tests ? plan.tests->tests : std::vector<Test>()) {
			note_test(test);
		}
	}
	plans_ = std::move(plans);
	read_positions_ = std::move(read);
	compiled_rules_ = rules;
}

const Relation &ViewStore::RelationOf(const std::string &table) {
	return table == view_ ? derived_ : base_[table];
}

// The at() below needs the table's columns to be cached, which CanonicalRow has done by the time
// Apply gets here.
CompactRelation &ViewStore::CompactOf(const std::string &table) {
	if (table == view_) {
		return compact_derived_;
	}
	auto found = compact_base_.find(table);
	if (found == compact_base_.end()) {
		// The table's columns were read for the row about to be kept.
		found = compact_base_.emplace(table, CompactRelation(table_columns_.at(table).size())).first;
	}
	return found->second;
}

const CompactRelation &ViewStore::CompactRead(const std::string &table) const {
	static const CompactRelation kEmpty;
	if (table == view_) {
		return compact_derived_;
	}
	// A table no row was propagated to holds nothing (a rule may join one without naming a column).
	auto found = compact_base_.find(table);
	return found == compact_base_.end() ? kEmpty : found->second;
}

std::vector<ValueId> ViewStore::Intern(const Row &row) {
	std::vector<ValueId> ids(row.size());
	for (size_t i = 0; i < row.size(); i++) {
		ids[i] = row[i] ? pool_.Intern(*row[i]) : kNullId;
	}
	return ids;
}

// Looks ids up without adding to the pool. One text the pool lacks proves that no stored row can
// match, so a delete of such a row ends early with ids partly filled.
bool ViewStore::Known(const Row &row, std::vector<ValueId> &ids) const {
	ids.assign(row.size(), kNullId);
	for (size_t i = 0; i < row.size(); i++) {
		if (row[i]) {
			ids[i] = pool_.Find(*row[i]);
			if (ids[i] == ValuePool::kAbsent) {
				return false;
			}
		}
	}
	return true;
}

Row ViewStore::Decode(const ValueId *ids, size_t width) const {
	Row row(width);
	for (size_t i = 0; i < width; i++) {
		if (ids[i] != kNullId) {
			row[i] = std::string(pool_.Text(ids[i]));
		}
	}
	return row;
}

size_t ViewStore::RowCount() const {
	return payload_ == Payload::None ? compact_derived_.Size() : derived_.Rows().size();
}

std::vector<Row> ViewStore::Rows() const {
	std::vector<Row> rows;
	if (payload_ != Payload::None) {
		rows.assign(derived_.Rows().begin(), derived_.Rows().end());
		return rows;
	}
	size_t width = view_columns_.size();
	rows.reserve(compact_derived_.Size());
	for (uint32_t at : OrderedRows(compact_derived_.Rows())) {
		rows.push_back(Decode(compact_derived_.Rows().At(at), width));
	}
	return rows;
}

// Expects an empty snapshot, since it appends and counts starts from 0. Weighted views return
// false and leave it as it was.
bool ViewStore::Snapshot(ViewSnapshot &snapshot) const {
	if (payload_ != Payload::None) {
		return false;
	}
	size_t width = view_columns_.size();
	const RowSet &rows = compact_derived_.Rows();
	{
		// The order lives in its own block so that its memory is released before the texts are
		// copied.
		std::vector<uint32_t> order = OrderedRows(rows);
		snapshot.ids.reserve(order.size() * width);
		for (uint32_t at : order) {
			snapshot.ids.insert(snapshot.ids.end(), rows.At(at), rows.At(at) + width);
		}
	}
	// The text of an id begins at starts[id - 1] and its closing NUL sits at starts[id] - 1. With
	// 'ab' as id 1 and 'c' as id 2, starts is 0, 3, 5.
	snapshot.starts.reserve(pool_.Size() + 1);
	snapshot.starts.push_back(0);
	for (ValueId id = 1; id <= pool_.Size(); id++) {
		snapshot.texts.append(pool_.Text(id));
		snapshot.texts.push_back('\0');
		snapshot.starts.push_back(snapshot.texts.size());
	}
	return true;
}

size_t ViewStore::SnapshotBytes() const {
	// The ids, the order they are sorted by and the ranks, and the pool's texts with their places.
	return compact_derived_.Size() * (view_columns_.size() + 1) * sizeof(ValueId) + pool_.Bytes() +
	       pool_.Size() * (sizeof(uint32_t) + sizeof(size_t));
}

std::vector<uint32_t> ViewStore::OrderedRows(const RowSet &set) const {
	// In the order of their texts, as a tree of rows kept them.
	std::vector<uint32_t> ranks = pool_.Ranks();
	std::vector<uint32_t> order;
	order.reserve(set.Size());
	set.ForEach([&](uint32_t at, const ValueId *) { order.push_back(at); });
	size_t width = set.Width();
	std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
		const ValueId *x = set.At(a);
		const ValueId *y = set.At(b);
		for (size_t i = 0; i < width; i++) {
			// Equal ids mean equal texts, but the size of an id says nothing about order, so ranks
			// decide between different ones.
			if (x[i] != y[i]) {
				return ranks[x[i]] < ranks[y[i]];
			}
		}
		return false;
	});
	return order;
}

void ViewStore::RecordChanges() {
	if (payload_ == Payload::None) {
		compact_derived_.RecordChanges();
	} else {
		derived_.RecordChanges();
	}
}

bool ViewStore::RecordsChanges() const {
	return payload_ == Payload::None ? compact_derived_.RecordsChanges() : derived_.RecordsChanges();
}

size_t ViewStore::ChangeCount() const {
	return payload_ == Payload::None ? compact_derived_.ChangeCount() : derived_.ChangeCount();
}

std::vector<std::pair<Row, int>> ViewStore::TakeChanges() {
	if (payload_ != Payload::None) {
		return derived_.TakeChanges();
	}
	size_t width = view_columns_.size();
	std::vector<std::pair<Row, int>> changes;
	for (auto &change : compact_derived_.TakeChanges()) {
		changes.emplace_back(Decode(change.first.data(), width), change.second);
	}
	// The compact relation hands changes over in its own order; sorting the decoded rows makes the
	// result depend on the changes alone.
	std::sort(changes.begin(), changes.end());
	return changes;
}

// Picks an atom that an equality ties to a constant, so that the join starts from an index probe;
// without one it starts at atom 0. The first such equality wins, which Derivable uses by putting
// its own in front.
size_t ViewStore::FirstBoundAtom(const Plan &plan) {
	for (const auto &equality : plan.equalities) {
		if (equality.first.table < 0 && equality.second.table >= 0) {
			return static_cast<size_t>(equality.second.table);
		}
		if (equality.second.table < 0 && equality.first.table >= 0) {
			return static_cast<size_t>(equality.first.table);
		}
	}
	return 0;
}

// A condition as SQL reads it: a comparison with NULL is unknown, NOT of unknown is unknown, AND
// is false when one operand is, OR true when one is.
template <class Access, class KeyOf>
ViewStore::Truth ViewStore::Check(const Test &test, const Access &access, const KeyOf &key_of) {
	switch (test.kind) {
	case Condition::Kind::IsNull:
	case Condition::Kind::IsNotNull: {
		bool null = Access::IsNull(key_of(test.left));
		// IS NULL and IS NOT NULL answer true or false even for NULL, unlike the comparisons
		// below.
		return null == (test.kind == Condition::Kind::IsNull) ? Truth::True : Truth::False;
	}
	case Condition::Kind::Not: {
		Truth inner = Check(test.operands[0], access, key_of);
		return inner == Truth::Unknown ? inner : inner == Truth::True ? Truth::False : Truth::True;
	}
	case Condition::Kind::And:
	case Condition::Kind::Or: {
		// One decisive operand settles the result, whatever came before it: AND over unknown and
		// false first notes Unknown and then returns False. With none decisive, an unknown operand
		// outweighs the rest.
		Truth decisive = test.kind == Condition::Kind::And ? Truth::False : Truth::True;
		Truth result = test.kind == Condition::Kind::And ? Truth::True : Truth::False;
		for (const Test &operand : test.operands) {
			Truth truth = Check(operand, access, key_of);
			if (truth == decisive) {
				return truth;
			}
			if (truth == Truth::Unknown) {
				result = Truth::Unknown;
			}
		}
		return result;
	}
	case Condition::Kind::Compare:
		break;
	}
	auto left = key_of(test.left);
	auto right = key_of(test.right);
	if (Access::IsNull(left) || Access::IsNull(right)) {
		return Truth::Unknown;
	}
	int order = CompareValues(access.Text(left), access.Text(right), test.order);
	const std::string &op = test.op;
	bool holds = op == "=" ? order == 0 : op == "<>" ? order != 0 : op == "<" ? order < 0 : op == "<=" ? order <= 0
	             : op == ">" ? order > 0 : order >= 0;
	return holds ? Truth::True : Truth::False;
}

// The join of one rule, over either kind of relation: `Access` reads a bound row's value at a
// position (its Key, or a NULL key), a constant, probes an atom's index and scans an atom's rows.
// The fixed atom ranges over `rows` only (fixed < 0: every atom over its whole relation); `emit`
// is handed the row bound to each atom.
template <class Access>
void ViewStore::Join(const Plan &plan, int fixed, const std::vector<typename Access::Ref> &rows, const Access &access,
                     const std::function<void(const std::vector<typename Access::Ref> &)> &emit) const {
	using Ref = typename Access::Ref;
	size_t atoms = plan.tables.size();
	// Join order: the fixed atom first (else one a constant binds, whose rows are probed by it),
	// then always an atom tied to one already placed.
	std::vector<size_t> order;
	std::vector<bool> placed(atoms, false);
	auto place = [&](size_t atom) {
		order.push_back(atom);
		placed[atom] = true;
	};
	place(fixed >= 0 ? static_cast<size_t>(fixed) : FirstBoundAtom(plan));
	// Following the equalities lets an atom be probed through one already placed. With t0.dst =
	// t1.src and t1.dst = t2.id and atom 2 fixed, the order is 2, 1, 0.
	while (order.size() < atoms) {
		size_t next = atoms;
		for (const auto &equality : plan.equalities) {
			const Bound &a = equality.first;
			const Bound &b = equality.second;
			if (a.table >= 0 && b.table >= 0 && placed[a.table] != placed[b.table]) {
				next = placed[a.table] ? b.table : a.table;
				break;
			}
		}
		// No equality leads to the atoms that are left, so the first of them comes next and,
		// unless a constant binds it, is scanned whole: a cross product.
		if (next == atoms) {
			for (next = 0; placed[next]; next++) {
			}
		}
		place(next);
	}

	// A null entry means the atom has no row yet, which is how the checks below know what they can
	// test.
	std::vector<Ref> bound(atoms, Ref());
	auto key_of = [&](const Bound &operand) {
		return operand.table < 0 ? access.Constant(operand) : access.Value(bound[operand.table], operand.position);
	};
	// Whether every equality between placed atoms holds (NULL equals nothing).
	auto holds = [&](size_t depth) {
		for (const auto &equality : plan.equalities) {
			const Bound &a = equality.first;
			const Bound &b = equality.second;
			bool ready = (a.table < 0 || bound[a.table]) && (b.table < 0 || bound[b.table]);
			// Equalities among atoms placed earlier were tested at their own depth, so just those
			// naming the newest atom are looked at.
			bool touches = (a.table >= 0 && static_cast<size_t>(a.table) == order[depth]) ||
			               (b.table >= 0 && static_cast<size_t>(b.table) == order[depth]);
			if (ready && touches && !Access::Equal(key_of(a), key_of(b))) {
				return false;
			}
		}
		// Every other condition once the atoms it reads are placed (one reading none, at the first).
		if (plan.tests) {
			for (size_t t = 0; t < plan.tests->tests.size(); t++) {
				bool ready = true;
				bool touches = depth == 0 && plan.tests->atoms[t].empty();
				for (int atom : plan.tests->atoms[t]) {
					ready = ready && bound[atom];
					touches = touches || static_cast<size_t>(atom) == order[depth];
				}
				// Unknown drops the row as False does, like WHERE in SQL.
				if (ready && touches && Check(plan.tests->tests[t], access, key_of) != Truth::True) {
					return false;
				}
			}
		}
		return true;
	};
	std::function<void(size_t)> step = [&](size_t depth) {
		if (depth == atoms) {
			emit(bound);
			return;
		}
		size_t atom = order[depth];
		// Clears the binding once the deeper steps return. Otherwise a shallower atom trying its
		// next row would be tested against this atom's stale row.
		auto visit = [&](Ref row) {
			bound[atom] = row;
			if (holds(depth)) {
				step(depth + 1);
			}
			bound[atom] = Ref();
		};
		// The rows of the fixed atom come from the caller and not from its relation; this is how a
		// delta enters the join.
		if (depth == 0 && fixed >= 0) {
			for (Ref row : rows) {
				visit(row);
			}
			return;
		}
		// Probe the index through an equality with a placed atom or a constant.
		for (const auto &equality : plan.equalities) {
			for (int side = 0; side < 2; side++) {
				const Bound &mine = side == 0 ? equality.first : equality.second;
				const Bound &other = side == 0 ? equality.second : equality.first;
				if (mine.table < 0 || static_cast<size_t>(mine.table) != atom) {
					continue;
				}
				// Passes over equalities with atoms not placed yet, and with this atom itself,
				// which has no row at this moment.
				if (other.table >= 0 && !bound[other.table]) {
					continue;
				}
				auto key = key_of(other);
				if (Access::IsNull(key)) {
					return; // NULL joins nothing
				}
				// Relations change only between evaluations: the probe stays valid.
				access.Probe(plan.tables[atom], mine.position, key, visit);
				// One equality picks the candidates; holds tests the others on each row.
				return;
			}
		}
		access.Scan(plan.tables[atom], visit);
	};
	step(0);
}

// Rows of texts (the weighted views): a key is the text, or null for NULL.
struct ViewStore::TextAccess {
	using Ref = const Row *;
	ViewStore &store;
	static bool IsNull(const std::string *key) {
		return key == nullptr;
	}
	static bool Equal(const std::string *a, const std::string *b) {
		return a && b && *a == *b;
	}
	const std::string *Constant(const Bound &bound) const {
		return &bound.constant;
	}
	std::string_view Text(const std::string *key) const {
		return *key;
	}
	const std::string *Value(Ref row, size_t position) const {
		return position < row->size() && (*row)[position] ? &*(*row)[position] : nullptr;
	}
	template <class F>
	void Probe(const std::string &table, size_t position, const std::string *key, F &&visit) const {
		for (const Row *row : store.RelationOf(table).Lookup(position, *key)) {
			visit(row);
		}
	}
	template <class F>
	void Scan(const std::string &table, F &&visit) const {
		for (const Row &row : store.RelationOf(table).Rows()) {
			visit(&row);
		}
	}
};

// Rows of interned ids (the Boolean views): a key is the id, kNullId for NULL.
struct ViewStore::IdAccess {
	using Ref = const ValueId *;
	ViewStore &store;
	static bool IsNull(ValueId key) {
		return key == kNullId;
	}
	static bool Equal(ValueId a, ValueId b) {
		return a != kNullId && a == b;
	}
	ValueId Constant(const Bound &bound) const {
		return bound.constant_id;
	}
	std::string_view Text(ValueId key) const {
		return store.pool_.Text(key);
	}
	ValueId Value(Ref row, size_t position) const {
		// Positions are used without a bound check: Compile finds them among the table's columns,
		// and payload positions past those exist for weighted views alone.
		return row[position];
	}
	template <class F>
	void Probe(const std::string &table, size_t position, ValueId key, F &&visit) const {
		store.CompactRead(table).Lookup(position, key, visit);
	}
	template <class F>
	void Scan(const std::string &table, F &&visit) const {
		store.CompactRead(table).Rows().ForEach([&](uint32_t, const ValueId *row) { visit(row); });
	}
};

void ViewStore::Evaluate(const Plan &plan, int fixed, const std::vector<const Row *> &rows,
                         const std::function<void(Row &&)> &emit) {
	TextAccess access{*this};
	Join<TextAccess>(plan, fixed, rows, access, [&](const std::vector<const Row *> &bound) {
		Row out;
		out.reserve(plan.outputs.size());
		for (const Bound &output : plan.outputs) {
			const std::string *value = output.table < 0 ? &output.constant : access.Value(bound[output.table], output.position);
			out.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
		}
		emit(std::move(out));
	});
}

// out is one buffer reused for each result, so emit has to copy the ids it wants to keep.
void ViewStore::EvaluateIds(const Plan &plan, int fixed, const std::vector<const ValueId *> &rows,
                            const std::function<void(const ValueId *)> &emit) {
	IdAccess access{*this};
	std::vector<ValueId> out(plan.outputs.size());
	Join<IdAccess>(plan, fixed, rows, access, [&](const std::vector<const ValueId *> &bound) {
		for (size_t i = 0; i < plan.outputs.size(); i++) {
			const Bound &output = plan.outputs[i];
			out[i] = output.table < 0 ? output.constant_id : bound[output.table][output.position];
		}
		emit(out.data());
	});
}

size_t ViewStore::Bytes() const {
	size_t bytes = derived_.Bytes() + compact_derived_.Bytes() + pool_.Bytes();
	for (const auto &entry : base_) {
		bytes += entry.second.Bytes();
	}
	for (const auto &entry : compact_base_) {
		bytes += entry.second.Bytes();
	}
	return bytes;
}

// Inserts the rows of delta and derives from them round by round until a round brings nothing new,
// and returns how many rows were added. delta is flat: for a view of two columns, ids 1, 2, 2, 3
// are the rows (1, 2) and (2, 3). Outputs are copied from stored rows or constants, so no new
// values arise and the rounds come to an end.
size_t ViewStore::Saturate(std::vector<ValueId> delta, std::vector<uint32_t> *added_rows, const Budget &budget) {
	size_t width = view_columns_.size();
	size_t added = 0;
	while (!delta.empty()) {
		std::vector<const ValueId *> fresh;
		for (size_t at = 0; at < delta.size(); at += width) {
			if (compact_derived_.Insert(&delta[at])) {
				uint32_t stored = compact_derived_.Find(&delta[at]);
				fresh.push_back(compact_derived_.Rows().At(stored));
				if (added_rows) {
					added_rows->push_back(stored);
				}
				added++;
			}
		}
		// Swapping with an empty vector gives the memory back, which clear() would not, before the
		// next round grows.
		std::vector<ValueId>().swap(delta);
		if (fresh.empty()) {
			break;
		}
		size_t held = fresh.size() * sizeof(const ValueId *) + (added_rows ? added_rows->capacity() * sizeof(uint32_t) : 0);
		if (budget) {
			budget(Bytes() + held);
		}
		// The rows of the next round are asked for as they come: a round can derive many times what
		// the view holds.
		size_t rows = 0;
		for (const Plan &plan : plans_) {
			for (size_t atom = 0; atom < plan.tables.size(); atom++) {
				if (plan.tables[atom] != view_) {
					continue;
				}
				// Each mention of the view in turn ranges over the fresh rows while other mentions
				// read the whole view, fresh rows included, so pairs of two fresh rows are found
				// as well.
				EvaluateIds(plan, static_cast<int>(atom), fresh, [&](const ValueId *row) {
					if (!compact_derived_.Contains(row)) {
						delta.insert(delta.end(), row, row + width);
						if (budget && ++rows % kRowsBetweenChecks == 0) {
							budget(Bytes() + held + delta.capacity() * sizeof(ValueId));
						}
					}
				});
			}
		}
	}
	return added;
}

// Carries one inserted (op > 0) or deleted row of a base table into the view and returns how many
// view rows were gained or, for a delete, lost on balance.
size_t ViewStore::Apply(const std::vector<std::string> &rules, const std::string &table_name, int op,
                        const Row &given, const ColumnSource &columns, const Budget &budget) {
	// Has to precede CanonicalRow, which drops the columns that the compiled rules do not read.
	Compile(rules, columns);
	std::string table = Lower(table_name);
	Row row = CanonicalRow(table, given, columns);
	if (table == view_) {
		throw ViewError("rows of view '" + view_ + "' are derived; propagate rows of the tables it reads");
	}
	CheckReads(table);
	CompactRelation &base = CompactOf(table);
	size_t width = view_columns_.size();
	if (op > 0) {
		std::vector<ValueId> ids = Intern(row);
		auto held = base.Hold(ids.data());
		if (!held.second) {
			return 0; // another table row stands for it already: it derives nothing new
		}
		const ValueId *stored = base.Rows().At(held.first);
		// Past the budget (or on any failure) the insert is undone: the copy and the view stay as
		// they were.
		std::vector<uint32_t> added;
		try {
			std::vector<ValueId> delta;
			for (const Plan &plan : plans_) {
				for (size_t atom = 0; atom < plan.tables.size(); atom++) {
					if (plan.tables[atom] != table) {
						continue;
					}
					// The stored row is in its relation by now, so a rule that joins the table to
					// itself also pairs the row with itself.
					EvaluateIds(plan, static_cast<int>(atom), {stored}, [&](const ValueId *out) {
						if (!compact_derived_.Contains(out)) {
							delta.insert(delta.end(), out, out + width);
						}
					});
				}
			}
			return Saturate(std::move(delta), &added, budget);
		} catch (...) {
			// Erased in place (no copy): undoing needs no memory, even once memory ran out.
			for (uint32_t out : added) {
				compact_derived_.EraseAt(out);
			}
			base.EraseAt(held.first);
			throw;
		}
	}
	std::vector<ValueId> ids;
	if (!Known(row, ids)) {
		return 0; // a value the view never held: the row is not there
	}
	uint32_t present = base.Find(ids.data());
	if (present == RowSet::kNone) {
		return 0;
	}
	if (!base.Release(present)) {
		return 0; // another table row still stands for it
	}
	// Delete and rederive. First every view row with a derivation through the deleted row,
	// found on the state before the delete (cycles included: a row is taken once).
	const RowSet &held = compact_derived_.Rows();
	std::vector<bool> marked(held.Extent(), false);
	std::vector<uint32_t> removed;
	std::vector<const ValueId *> wave;
	auto collect = [&](const ValueId *out) {
		uint32_t at = compact_derived_.Find(out);
		if (at != RowSet::kNone && !marked[at]) {
			marked[at] = true;
			removed.push_back(at);
			wave.push_back(held.At(at));
		}
	};
	for (const Plan &plan : plans_) {
		for (size_t atom = 0; atom < plan.tables.size(); atom++) {
			if (plan.tables[atom] == table) {
				EvaluateIds(plan, static_cast<int>(atom), {base.Rows().At(present)}, collect);
			}
		}
	}
	// Follows the marked rows through the rules that read the view. This overshoots: a row is
	// marked for one lost derivation even when another remains.
	while (!wave.empty()) {
		std::vector<const ValueId *> rows;
		rows.swap(wave);
		for (const Plan &plan : plans_) {
			for (size_t atom = 0; atom < plan.tables.size(); atom++) {
				if (plan.tables[atom] == view_) {
					EvaluateIds(plan, static_cast<int>(atom), rows, collect);
				}
			}
		}
	}
	std::vector<bool>().swap(marked);
	// Erased only after the search, because that reads the relations as they were before the
	// delete.
	base.EraseAt(present);
	std::vector<ValueId> taken;
	taken.reserve(removed.size() * width);
	// Ids are copied out before the erase, since the place no longer stands for the row
	// afterwards.
	for (uint32_t at : removed) {
		taken.insert(taken.end(), held.At(at), held.At(at) + width);
		compact_derived_.EraseAt(at);
	}
	// Then what is still derivable in one step from what is left comes back, with what follows.
	std::vector<ValueId> back;
	for (size_t at = 0; at < taken.size(); at += width) {
		for (const Plan &plan : plans_) {
			if (Derivable(plan, &taken[at])) {
				back.insert(back.end(), &taken[at], &taken[at] + width);
				break;
			}
		}
	}
	// Rows that came back do not count as lost. Take edges (1, 2), (2, 3) and (1, 3), with rules
	// making a path of an edge and of a path followed by an edge: deleting edge (1, 3) removes
	// path (1, 3), finds it again through 2, and returns 1 - 1 = 0.
	return removed.size() - Saturate(std::move(back));
}

void ViewStore::CheckReads(const std::string &table) const {
	for (const Plan &plan : plans_) {
		for (const std::string &atom : plan.tables) {
			if (atom == table) {
				return;
			}
		}
	}
	throw ViewError("view '" + view_ + "' does not read table '" + table + "'");
}

// Brings a row to the form in which it is stored. If the rules read the first two columns of a
// table with three, (1, 2, 'x') and (1, 2, 'y') both become (1, 2, NULL), one stored row held
// twice. A value in an unread column is not converted, so its text is not checked against its
// type.
Row ViewStore::CanonicalRow(const std::string &table, const Row &given, const ColumnSource &columns) {
	const auto &table_columns = TableColumns(table, columns);
	if (given.size() != table_columns.size()) {
		throw ViewError("a row of table '" + table + "' has " + std::to_string(table_columns.size()) +
		                " values, got " + std::to_string(given.size()));
	}
	const std::set<size_t> *read = nullptr;
	if (table != view_) {
		auto found = read_positions_.find(table);
		static const std::set<size_t> kNone;
		read = found == read_positions_.end() ? &kNone : &found->second;
	}
	Row row;
	for (size_t i = 0; i < given.size(); i++) {
		bool kept = given[i] && (!read || read->count(i) != 0);
		row.push_back(kept ? std::optional<std::string>(CanonicalValue(table_columns[i].type, *given[i]))
		                   : std::nullopt);
	}
	return row;
}


// Asks whether a rule yields this exact row from what is stored now, by turning its output values
// into equalities with constants. Copying the plan does not copy the conditions, which both plans
// share.
bool ViewStore::Derivable(const Plan &plan, const ValueId *out) {
	// The rule with its outputs fixed to the row's values; a NULL output binds nothing and is
	// matched on the rows derived.
	Plan bound = plan;
	for (size_t i = 0; i < plan.outputs.size(); i++) {
		const Bound &output = plan.outputs[i];
		if (output.table < 0) {
			if (out[i] != output.constant_id) {
				return false;
			}
			continue;
		}
		if (out[i] == kNullId) {
			continue;
		}
		Bound constant;
		constant.constant_id = out[i];
		// Put in front so that FirstBoundAtom and the index probe meet these before the rule's own
		// equalities.
		bound.equalities.emplace(bound.equalities.begin(), output, constant);
	}
	size_t width = plan.outputs.size();
	bool found = false;
	EvaluateIds(bound, -1, {}, [&](const ValueId *result) {
		// Outputs that are NULL in the wanted row were not bound, so the whole row is compared.
		found = found || std::equal(result, result + width, out);
	});
	return found;
}

} // namespace ivm
} // namespace vesk
