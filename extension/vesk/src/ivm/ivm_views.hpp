// Incremental views as the library defines them: a name, the columns of its rows, the SELECT
// rules that derive them and the semiring their payloads combine under, plus the base tables
// the rules read (what a write to a table must be propagated to).
//
// Pure C++: no DuckDB API here.
#pragma once

#include "ivm/ivm_store.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace ivm {

// A definition the engine refuses; the message is meant for users.
class ViewError : public std::runtime_error {
public:
	explicit ViewError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class Semiring { Boolean, Tropical, Real, Natural };

// Reads 'boolean', 'tropical', 'real' or 'natural' (any case).
Semiring ParseSemiring(const std::string &text);
const char *SemiringName(Semiring semiring);

// Reads a column list such as `"src" BIGINT, "dst" VARCHAR(10)`: names quoted or bare, each
// followed by its type.
std::vector<Column> ParseSchema(const std::string &text);

// The tables a SELECT reads: every name after FROM or JOIN (quoted or bare, a schema prefix
// dropped), lower-cased, each once, in order of first use.
std::vector<std::string> TablesRead(const std::string &select_sql);
// The same names with each mention kept (a table joined twice appears twice).
std::vector<std::string> TableMentions(const std::string &select_sql);

std::string Lower(const std::string &text);

struct View {
	std::string name;
	std::vector<Column> columns;
	Semiring semiring = Semiring::Boolean;
	bool recursive = false;
	// The rule given at creation, then each added rule.
	std::vector<std::string> rules;
	// Lower-cased base tables the rules read (the view itself excluded).
	std::vector<std::string> tables;
	// The base copies and derived rows (shared by the copies Get() hands out).
	std::shared_ptr<ViewStore> store;
};

// What a write's memory check last read of DuckDB's own memory use, and what every view held then.
// Kept from write to write, so that views grown a little since are not read for again.
struct MemoryReading {
	bool taken = false;
	uint64_t duckdb_bytes = 0;
	size_t views_bytes = 0;
};

// Every view of one database. Names match case-insensitively and keep the case they were
// created with.
class ViewRegistry {
public:
	// Called with the bytes every view holds as a view grows or is evaluated again, and the last
	// reading (which it may take again); throws to refuse the growth (see ViewStore::Budget).
	using Budget = std::function<void(size_t bytes, MemoryReading &reading)>;

	// `schema` may be empty for a non-recursive view (its columns are those of its SELECT).
	// Creating a view again with the same definition keeps it and its rows; a different
	// definition replaces it, empty.
	void Create(const std::string &name, const std::string &schema, const std::string &select_sql,
	            const std::string &semiring, bool recursive);
	void AddRule(const std::string &name, const std::string &select_sql);
	// The views reading `table`, in creation order; only Boolean ones when asked.
	std::vector<std::string> ViewsForTable(const std::string &table, bool boolean_only) const;
	// A copy of the view's definition; throws ViewError when there is none.
	View Get(const std::string &name) const;
	// The view's rows, each with its payload as text.
	std::vector<std::pair<Row, std::string>> Rows(const std::string &name) const;
	// From now on the view notes the rows it gains and loses, for a reader that keeps a copy of
	// it; earlier notes are dropped. Reset, or a definition replaced, stops it.
	void RecordChanges(const std::string &name);
	// The rows gained (+1) and lost (-1) since the last call or since RecordChanges, each with
	// its payload as text; a weighted row whose payload changed is lost with the old payload and
	// gained with the new. Throws ViewError when the view does not note its changes.
	std::vector<std::pair<std::pair<Row, std::string>, int>> TakeChanges(const std::string &name);
	// Adds (op 1) or removes (op -1) one row of a base table of the view; returns how many view
	// rows were added or removed.
	// `weight` is the payload of the row for a weighted view (ignored for a Boolean one).
	// `budget` is asked with the bytes every view holds as a view grows or is evaluated again (see ViewStore).
	size_t Propagate(const std::string &name, const std::string &table, int op, const Row &row,
	                 const std::optional<std::string> &weight, const ViewStore::ColumnSource &columns,
	                 const Budget &budget = Budget());
	// A Boolean view's rows as ids into their texts (see ViewStore::Snapshot); false for a weighted view.
	bool Snapshot(const std::string &name, ViewSnapshot &snapshot) const;
	// How many rows the view holds, or how many changes it has noted.
	size_t RowCount(const std::string &name, bool changes) const;
	// About what a reader's copy of the view's rows (or of its changes) takes.
	size_t CopyBytes(const std::string &name, bool changes) const;
	// About how many bytes every view holds.
	size_t Bytes() const;
	// Empties the view: its copies, seeds and rows; its definition stays. Throws ViewError when
	// there is no such view.
	void Reset(const std::string &name);
	// Forgets the view: its definition, copies and rows. Throws ViewError when there is no such view.
	void Drop(const std::string &name);
	// The names of every view, in creation order.
	std::vector<std::string> Names() const;
	// The lower-cased columns of `table` that the view's rules read (join, compare or return).
	std::vector<std::string> ColumnsRead(const std::string &name, const std::string &table) const;
	ViewRegistry();
	~ViewRegistry();
	ViewRegistry(const ViewRegistry &) = delete;
	ViewRegistry &operator=(const ViewRegistry &) = delete;

	// How many times a view was created, replaced, given a rule or dropped here (never lowered): 0
	// means that no table has a view, which the library reads at this address, without a
	// statement, before it asks for the views of a table it writes; a count that moved tells it
	// that the view lists it remembers may be stale, whichever connection changed them. The count
	// stays at its address for the life of the process (it is kept when the registry goes), so a
	// read after the database closed finds memory.
	const std::atomic<uint64_t> &CreatedCount() const {
		return *created_;
	}

private:
	View *Find(const std::string &name);

	mutable std::mutex mutex_;
	std::vector<View> views_;
	MemoryReading reading_;
	std::unique_ptr<std::atomic<uint64_t>> created_;
};

} // namespace ivm
} // namespace vesk
