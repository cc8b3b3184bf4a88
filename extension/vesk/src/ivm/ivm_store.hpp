// The rows one incremental view maintains: the engine's own copies of the base rows propagated
// to it, and the derived rows, kept as the least fixpoint of its rules (set semantics).
// Inserts are propagated semi-naively from the new row; a delete takes away every row with a
// derivation through the deleted row and derives again those that still have another one
// (delete and rederive), which retracts through cycles.
//
// Pure C++: no DuckDB API here.
#pragma once

#include "ivm/ivm_compact.hpp"
#include "ivm/ivm_rule.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {
namespace ivm {

using Row = std::vector<std::optional<std::string>>;

// What the tree node of one row costs in a relation or a view's weighted rows, beside the row.
constexpr size_t kNodeBytes = 48;

// The text a value is compared by: spellings of one value of `type` ('1.50' and '1.5' as
// DOUBLE, 'True' and 'true' as BOOLEAN, ' 7' and '7' as BIGINT) read the same. Throws
// ViewError when the text is no value of the type.
std::string CanonicalValue(const std::string &type, const std::string &text);

class Relation {
public:
	// Its indexes and counts point into its rows: moved, never copied.
	Relation() = default;
	Relation(const Relation &) = delete;
	Relation &operator=(const Relation &) = delete;
	Relation(Relation &&) = default;
	Relation &operator=(Relation &&) = default;
	// False when the row was there already.
	bool Insert(const Row &row);
	// False when the row was not there.
	bool Erase(const Row &row);
	void Clear();
	// A copy of a base table counts the table rows each of its rows stands for (rows agreeing on
	// every column the copy keeps, and a weighted row's weight). One more (op 1) or one fewer (op
	// -1) of them: true when that leaves the rows as they are (the row had one already, or keeps
	// one; or a row not held is deleted); false when the row is new or its last one goes, for the
	// caller to insert or erase it.
	bool Recount(const Row &row, int op);
	bool Contains(const Row &row) const {
		return rows_.count(row) != 0;
	}
	const std::set<Row> &Rows() const {
		return rows_;
	}
	// The rows whose `column` holds `value`.
	const std::vector<const Row *> &Lookup(size_t column, const std::string &value) const;
	// From now on every row inserted or erased is noted, net of the others (a row inserted and
	// erased again is not noted); any earlier notes are dropped.
	void RecordChanges();
	bool RecordsChanges() const {
		return recording_;
	}
	// The rows added (+1) and taken away (-1) since the last call (or since RecordChanges), in
	// row order; the notes start empty again.
	std::vector<std::pair<Row, int>> TakeChanges();
	// How many rows the notes hold.
	size_t ChangeCount() const {
		return changes_.size();
	}
	// About how many bytes the rows, their indexes and the notes hold.
	size_t Bytes() const {
		return bytes_;
	}

private:
	void Note(const Row &row, int change);

	mutable size_t bytes_ = 0;
	std::set<Row> rows_;
	bool recording_ = false;
	std::map<Row, int> changes_;
	// The rows that stand for more than one table row (their places in `rows_`), with how many more.
	std::unordered_map<const Row *, uint32_t> extra_holders_;
	mutable std::map<size_t, std::unordered_map<std::string, std::vector<const Row *>>> index_;
};

// How a rule's condition compares two values of its columns' types, read as their canonical texts
// (see CanonicalValue): as texts, integers or reals; other types only for = and <>.
enum class ValueOrder { Text, Integer, Real, EqualityOnly };

class ViewStore {
public:
	// The columns of a base table, in declared order; empty when there is no such table.
	using ColumnSource = std::function<std::vector<Column>(const std::string &table)>;
	// Called with the bytes the view holds as it grows; throws to refuse the growth, and the write
	// that grew it is then undone.
	using Budget = std::function<void(size_t bytes)>;

	// `weighted`: payloads combine under (min, +) (tropical) or (sum, *) (real); a Boolean view
	// has none.
	enum class Payload { None, Tropical, Real };

	ViewStore(std::string view_name, std::vector<Column> view_columns, Payload payload = Payload::None);

	// Adds (op 1) or removes (op -1) one base row of `table`; returns the number of view rows
	// added or removed. The copy counts the table rows each of its rows stands for: a row held
	// inserted again, a delete that leaves one, or an absent row deleted change no view row.
	size_t Apply(const std::vector<std::string> &rules, const std::string &table, int op, const Row &row,
	             const ColumnSource &columns, const Budget &budget = Budget());
	// About how many bytes the copies, the rows and their indexes hold.
	size_t Bytes() const;
	// Weighted views: adds or removes one row with its weight (NULL: the weight that changes
	// nothing, 0 under min-plus and 1 under sum-times); rows of the view itself are seeds, their
	// keys entering the view with that payload. The view is evaluated again from the copies.
	// `budget` is asked each round with the bytes the evaluation holds (the view, its copies and
	// the rows of the round); a refused write is undone.
	size_t ApplyWeighted(const std::vector<std::string> &rules, const std::string &table, int op, const Row &row,
	                     const std::optional<std::string> &weight, const ColumnSource &columns,
	                     const Budget &budget = Budget());
	// The view's rows, in the order of their values; a weighted view's rows end with the payload's text.
	std::vector<Row> Rows() const;
	size_t RowCount() const;
	// A Boolean view's rows as `Rows` orders them, as ids (RowCount() rows of the view's width) into
	// `texts` (id i is texts[i - 1], 0 NULL); false for a weighted view.
	bool Snapshot(ViewSnapshot &snapshot) const;
	// About what Snapshot's copy takes while it is made and read.
	size_t SnapshotBytes() const;
	// What a reader that keeps its own copy of the view needs to stay in step (see Relation).
	void RecordChanges();
	bool RecordsChanges() const;
	std::vector<std::pair<Row, int>> TakeChanges();
	// How many rows the notes hold.
	size_t ChangeCount() const;

private:
	struct Bound {
		int table = -1;
		size_t position = 0;
		std::string constant;
		ValueId constant_id = kNullId; // the constant in the view's pool (Boolean views)
	};
	struct TextAccess;
	struct IdAccess;
	// A condition of the rule beyond its equalities, its operands bound.
	struct Test {
		Condition::Kind kind = Condition::Kind::Compare;
		std::string op;
		Bound left, right;
		ValueOrder order = ValueOrder::Text;
		std::vector<Test> operands;
	};
	struct Tests {
		std::vector<Test> tests;
		// Per test, the atoms it reads: it is checked once they are all bound.
		std::vector<std::vector<int>> atoms;
	};
	struct Plan {
		std::vector<std::string> tables; // per atom, lower-cased
		std::vector<std::pair<Bound, Bound>> equalities;
		std::vector<Bound> outputs;
		// Null when the rule has no condition beyond its equalities (shared by the plan's copies).
		std::shared_ptr<const Tests> tests;
	};

	void Compile(const std::vector<std::string> &rules, const ColumnSource &columns);
	const std::vector<Column> &TableColumns(const std::string &table, const ColumnSource &columns);
	const Relation &RelationOf(const std::string &table);
	CompactRelation &CompactOf(const std::string &table);
	const CompactRelation &CompactRead(const std::string &table) const;
	// The row's values as ids, each interned.
	std::vector<ValueId> Intern(const Row &row);
	// The row's values as ids; false when the pool lacks one (so no relation holds the row).
	bool Known(const Row &row, std::vector<ValueId> &ids) const;
	Row Decode(const ValueId *ids, size_t width) const;
	// The rows of `set`, ordered by their values' texts.
	std::vector<uint32_t> OrderedRows(const RowSet &set) const;
	enum class Truth { False, True, Unknown };
	template <class Access, class KeyOf>
	static Truth Check(const Test &test, const Access &access, const KeyOf &key_of);
	template <class Access>
	void Join(const Plan &plan, int fixed, const std::vector<typename Access::Ref> &rows, const Access &access,
	          const std::function<void(const std::vector<typename Access::Ref> &)> &emit) const;
	// Evaluates `plan` with atom `fixed` ranging over `rows` only (fixed < 0: every atom over its
	// whole relation); each result row is handed to `emit`. Rows of texts (weighted views) and of
	// ids (Boolean views).
	void Evaluate(const Plan &plan, int fixed, const std::vector<const Row *> &rows,
	              const std::function<void(Row &&)> &emit);
	void EvaluateIds(const Plan &plan, int fixed, const std::vector<const ValueId *> &rows,
	                 const std::function<void(const ValueId *)> &emit);
	// The atom a whole evaluation starts from: one an equality binds to a constant, else the first.
	static size_t FirstBoundAtom(const Plan &plan);
	// Whether `plan` derives `out` from the rows there are now.
	bool Derivable(const Plan &plan, const ValueId *out);
	// Adds `delta` (rows of the view's width, not yet derived) and what follows from them; returns
	// how many were added. Each row added is noted in `added` when given; `budget` is asked after
	// each round and every few thousand rows a round derives.
	size_t Saturate(std::vector<ValueId> delta, std::vector<uint32_t> *added = nullptr,
	                const Budget &budget = Budget());

	// Evaluates a weighted view from its seeds and copies; throws ViewError, the rows kept as
	// they were, when it does not settle (and whatever `budget` throws, the rows kept as well).
	// `held` is what the caller keeps besides while it runs (bytes).
	void RecomputeWeighted(const Budget &budget, size_t held);
	// Jacobi rounds from the keys in `affected`: each round evaluates those keys again from every
	// derivation on the rows of the round before, and the next round takes the keys some rule
	// derives from a key that changed. False when keys still change past `bound` rounds (the rows
	// are left as they came; with `undo`, each key changed is noted there with its row before).
	bool SettleWeighted(std::set<Row> affected, size_t bound, const Budget &budget, size_t held,
	                    std::map<Row, std::optional<Row>> *undo);
	// Under sum-times, an insert of a base row or a seed carried from the view as it stands (see
	// SettleWeighted); `changed` counts the view rows changed. False, the view, copies and seeds
	// as they were, when it does not settle; the caller evaluates the view again.
	bool InsertReal(const std::string &table, const Row &row, double value, const Budget &budget, size_t &changed);
	// The key's value: its seed combined with every derivation of it; none when there is neither.
	std::optional<double> WeightedValue(const Row &key);
	// Puts back the row each key of `undo` had (none: the key's row taken away).
	void UndoWeighted(const std::map<Row, std::optional<Row>> &undo);
	// The view's row of `key`, if any.
	const Row *WeightedRow(const Row &key) const;
	// The keys the rules derive with an atom of `table` ranging over `rows`.
	std::set<Row> KeysDerivedFrom(const std::string &table, const std::vector<const Row *> &rows);
	// A weighted evaluation's round limit: the rows of the copies and the seeds, plus two.
	size_t RoundBound() const;
	// Two payloads combined under the view's semiring's sum.
	double Combine(double sum, double value) const;
	// Under min-plus, an insert only lowers values: relaxes the view from the new rows (`fixed`
	// of `table`, or a seed `key` with `value`) and counts the view rows changed. False, the view
	// as it was, when the relaxation does not settle within the bound; the caller evaluates again.
	bool RelaxTropical(const std::string &table, const Row *fixed, const Row *key, double value, size_t &changed,
	                   const Budget &budget);
	// About what `count` weighted rows cost while a round holds them (in a map and in the view).
	size_t WeightedRoundBytes(size_t count) const;
	// The derivation's key and value from an evaluated row (key columns, then each atom's payload).
	std::pair<Row, double> Weigh(Row &&out) const;
	// Throws ViewError unless a rule reads `table`.
	void CheckReads(const std::string &table) const;
	Row CanonicalRow(const std::string &table, const Row &given, const ColumnSource &columns);

	std::string view_;
	std::vector<Column> view_columns_;
	Payload payload_;
	std::map<Row, double> seeds_;
	std::vector<std::string> compiled_rules_;
	std::vector<Plan> plans_;
	std::map<std::string, std::vector<Column>> table_columns_;
	// Per base table, the positions of the columns some rule reads; a copy keeps only those
	// (the others read as NULL), so a write to a column no rule reads changes nothing.
	std::map<std::string, std::set<size_t>> read_positions_;
	// Weighted views keep rows of texts; Boolean views rows of ids in the pool's values.
	std::map<std::string, Relation> base_;
	Relation derived_;
	ValuePool pool_;
	std::map<std::string, CompactRelation> compact_base_;
	CompactRelation compact_derived_;
};

} // namespace ivm
} // namespace vesk
