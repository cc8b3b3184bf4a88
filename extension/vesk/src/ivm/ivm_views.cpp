/*
 * Keeps a database's incremental views and decides which of them a table write must reach. Create
 * and AddRule check a definition's text, scan its SELECT for the tables it names and file the view
 * under those names in lower case. A writer asks ViewsForTable for the affected views and hands
 * each row to Propagate, which passes it with the view's rules to that view's store. Readers then
 * fetch the result whole with Rows or Snapshot, or call RecordChanges once and TakeChanges
 * afterwards. One mutex guards the list of views, while a separate atomic count lets outsiders
 * notice a changed list without taking it.
 */
#include "ivm/ivm_views.hpp"
#include "runtime/error_kinds.hpp"

#include "ivm/ivm_rule.hpp"

#include <algorithm>
#include <cctype>

namespace vesk {
namespace ivm {

// Works byte by byte, so in the default C locale only A to Z change and the bytes of a multibyte
// character stay as they are. Names are compared through this function throughout, so both sides
// of a comparison must pass through it.
std::string Lower(const std::string &text) {
	std::string out = text;
	for (char &c : out) {
		// The cast to unsigned char is needed because std::tolower is undefined for negative
		// values other than EOF, and a plain char may be negative for bytes from 0x80 up.
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

namespace {

bool IsSpace(char c) {
	return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsWordChar(char c) {
	// Bytes from 0x80 up count as part of a word, so a bare UTF-8 name is not cut in the middle of
	// a character.
	return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Text of nothing but white space comes back empty, which is how Create recognises a blank name or
// schema.
std::string Trim(const std::string &text) {
	size_t begin = 0;
	size_t end = text.size();
	while (begin < end && IsSpace(text[begin])) {
		begin++;
	}
	while (end > begin && IsSpace(text[end - 1])) {
		end--;
	}
	return text.substr(begin, end - begin);
}

// Reads an identifier at `pos` (quoted, with "" for a quote, or bare); advances `pos`.
std::optional<std::string> ReadIdentifier(const std::string &text, size_t &pos) {
	if (pos < text.size() && text[pos] == '"') {
		std::string name;
		size_t i = pos + 1;
		while (i < text.size()) {
			if (text[i] == '"') {
				if (i + 1 < text.size() && text[i + 1] == '"') {
					name += '"';
					i += 2;
					continue;
				}
				pos = i + 1;
				return name;
			}
			name += text[i++];
		}
		// No closing quote was found. `pos` still stands on the opening quote, and TableMentions
		// relies on that to step over it.
		return std::nullopt;
	}
	size_t begin = pos;
	// A bare name may begin with a digit here, since the first character gets no stricter test
	// than the others.
	while (pos < text.size() && IsWordChar(text[pos])) {
		pos++;
	}
	if (pos == begin) {
		return std::nullopt;
	}
	return text.substr(begin, pos - begin);
}

void SkipSpace(const std::string &text, size_t &pos) {
	while (pos < text.size() && IsSpace(text[pos])) {
		pos++;
	}
}

} // namespace

Semiring ParseSemiring(const std::string &text) {
	std::string word = Lower(Trim(text));
	if (word == "boolean") {
		return Semiring::Boolean;
	}
	if (word == "tropical") {
		return Semiring::Tropical;
	}
	if (word == "real") {
		return Semiring::Real;
	}
	if (word == "natural") {
		return Semiring::Natural;
	}
	// The message quotes the caller's text as given, not the trimmed, lower-cased word that was
	// compared.
	throw ViewError("unknown semiring '" + text + "' (expected boolean, tropical, real or natural)");
}

const char *SemiringName(Semiring semiring) {
	switch (semiring) {
	case Semiring::Boolean:
		return "boolean";
	case Semiring::Tropical:
		return "tropical";
	case Semiring::Real:
		return "real";
	case Semiring::Natural:
		return "natural";
	}
	// Reached only by a value outside the enumeration; the switch handles the four named ones.
	return "boolean";
}

// Reads name and type pairs until the text ends right after a type. Empty text and a trailing
// comma are both refused, because each pass must begin with a name.
std::vector<Column> ParseSchema(const std::string &text) {
	std::vector<Column> columns;
	size_t pos = 0;
	while (true) {
		SkipSpace(text, pos);
		auto name = ReadIdentifier(text, pos);
		if (!name || name->empty()) {
			throw ViewError("column list '" + text + "': expected a column name at offset " + std::to_string(pos));
		}
		// The type runs to the next comma outside parentheses.
		size_t begin = pos;
		int depth = 0;
		// In `price DECIMAL(10,2), id INT` the depth is 1 at the comma after 10, so that comma
		// stays in the type. At the next comma the depth is 0 again, which ends the type as
		// `DECIMAL(10,2)`.
		while (pos < text.size() && !(depth == 0 && text[pos] == ',')) {
			depth += text[pos] == '(' ? 1 : text[pos] == ')' ? -1 : 0;
			pos++;
		}
		std::string type = Trim(text.substr(begin, pos - begin));
		if (type.empty()) {
			throw ViewError("column list '" + text + "': column '" + *name + "' has no type");
		}
		for (const Column &column : columns) {
			// Quoted names are compared without case too, so `"Id" INT, id INT` is refused as a
			// duplicate.
			if (Lower(column.name) == Lower(*name)) {
				throw ViewError("column list '" + text + "': column '" + *name + "' appears twice");
			}
		}
		columns.push_back({*name, type});
		if (pos >= text.size()) {
			return columns;
		}
		pos++; // the comma
	}
}

// Scans words without parsing the SQL. Literals and quoted names are skipped first, so a `from`
// inside them is not taken for the keyword.
std::vector<std::string> TableMentions(const std::string &select_sql) {
	std::vector<std::string> tables;
	size_t pos = 0;
	const std::string &sql = select_sql;
	while (pos < sql.size()) {
		char c = sql[pos];
		if (c == '\'') { // a string literal
			pos++;
			// Stops at a quote that is not followed by another one. In `'it''s'` the doubled quote
			// is passed in one step of 2, and the scan ends at the last quote.
			while (pos < sql.size() && !(sql[pos] == '\'' && (pos + 1 >= sql.size() || sql[pos + 1] != '\''))) {
				pos += sql[pos] == '\'' ? 2 : 1;
			}
			pos++;
			continue;
		}
		if (c == '"') {
			ReadIdentifier(sql, pos);
			// True only when the quoted name never closed, as ReadIdentifier then left `pos` in
			// place. Without this step the outer loop would not advance.
			if (pos < sql.size() && sql[pos] == '"') {
				pos++;
			}
			continue;
		}
		if (!IsWordChar(c)) {
			pos++;
			continue;
		}
		std::string word;
		while (pos < sql.size() && IsWordChar(sql[pos])) {
			word += sql[pos++];
		}
		std::string lower = Lower(word);
		if (lower != "from" && lower != "join") {
			continue;
		}
		SkipSpace(sql, pos);
		// A second position is used so that `pos` moves only once a name was read. After `FROM
		// (SELECT` it stays on the parenthesis and the scan goes on inside the subquery.
		size_t at = pos;
		auto name = ReadIdentifier(sql, at);
		if (!name) {
			continue; // a subquery: its own FROM is found later
		}
		if (at < sql.size() && sql[at] == '.') { // schema.table
			at++;
			auto table = ReadIdentifier(sql, at);
			if (table) {
				// For `main.Edge` the name first holds `main` and is then replaced by `Edge`,
				// which is listed as `edge`.
				name = table;
			}
		}
		std::string key = Lower(*name);
		if (key != "select") {
			tables.push_back(key);
		}
		pos = at;
	}
	return tables;
}

std::vector<std::string> TablesRead(const std::string &select_sql) {
	std::vector<std::string> tables;
	for (std::string &table : TableMentions(select_sql)) {
		if (std::find(tables.begin(), tables.end(), table) == tables.end()) {
			tables.push_back(std::move(table));
		}
	}
	return tables;
}

namespace {

void CheckSelect(const std::string &select_sql) {
	// substr clamps to the length of the text, so a rule shorter than six characters is refused
	// with the message below instead of failing here.
	std::string head = Lower(Trim(select_sql)).substr(0, 6);
	if (head != "select" && head.substr(0, 4) != "with") {
		throw ViewError("a view rule must be a SELECT, got '" + select_sql + "'");
	}
}

void AddTables(View &view, const std::string &select_sql) {
	std::string self = Lower(view.name);
	for (const std::string &table : TablesRead(select_sql)) {
		// A recursive rule names its own view, which is not a base table. Leaving it out keeps
		// ViewsForTable from listing the view as a reader of itself.
		if (table != self && std::find(view.tables.begin(), view.tables.end(), table) == view.tables.end()) {
			view.tables.push_back(table);
		}
	}
}

// Builds a store without rows from the view's name, columns and semiring, so these must be set
// before the call. Create uses it for a new definition and Reset for an existing one.
std::shared_ptr<ViewStore> EmptyStore(const View &view) {
	return std::make_shared<ViewStore>(view.name, view.columns,
	                                   view.semiring == Semiring::Tropical ? ViewStore::Payload::Tropical
	                                   : view.semiring == Semiring::Real   ? ViewStore::Payload::Real
	                                                                       : ViewStore::Payload::None);
}

} // namespace

// Takes no lock itself: callers must hold `mutex_`, which is not recursive. The pointer leads into
// `views_`, so it is good only until an element is added or erased.
View *ViewRegistry::Find(const std::string &name) {
	std::string key = Lower(name);
	for (View &view : views_) {
		if (Lower(view.name) == key) {
			return &view;
		}
	}
	return nullptr;
}

namespace {
// The counts of registries that are gone: the library reads a count by its address, also after
// its database closed. Eight bytes per database the process opened.
std::mutex retired_counts_mutex;
// Held through a plain pointer that is never deleted, so no destructor frees the counts when the
// process exits.
std::vector<std::unique_ptr<std::atomic<uint64_t>>> *retired_counts =
    new std::vector<std::unique_ptr<std::atomic<uint64_t>>>();
} // namespace

ViewRegistry::ViewRegistry() : created_(std::make_unique<std::atomic<uint64_t>>(0)) {
}

ViewRegistry::~ViewRegistry() {
	std::lock_guard<std::mutex> guard(retired_counts_mutex);
	// Moving the unique_ptr hands over ownership without moving the atomic, so the address given
	// out by CreatedCount stays valid.
	retired_counts->push_back(std::move(created_));
}

// The new view is built and checked in full before the lock is taken, so a refused definition
// leaves the registry, and any earlier view of that name, as it was.
void ViewRegistry::Create(const std::string &name, const std::string &schema, const std::string &select_sql,
                          const std::string &semiring, bool recursive) {
	if (Trim(name).empty()) {
		throw ViewError("a view needs a name");
	}
	View view;
	view.name = name;
	// A recursive view must bring columns, as ParseSchema refuses empty text. Another view may
	// leave them out, but Propagate will then refuse to maintain it.
	if (recursive || !Trim(schema).empty()) {
		view.columns = ParseSchema(schema);
	}
	view.semiring = ParseSemiring(semiring);
	view.recursive = recursive;
	CheckSelect(select_sql);
	if (!recursive) {
		// A non-recursive view joins each table once: a delta of a table named twice would
		// have to be joined with itself.
		std::vector<std::string> mentions = TableMentions(select_sql);
		for (size_t i = 0; i < mentions.size(); i++) {
			// Compares each mention with the later ones. `FROM edge JOIN Edge` yields `edge` twice
			// and is refused.
			if (std::find(mentions.begin() + i + 1, mentions.end(), mentions[i]) != mentions.end()) {
				throw ViewError("view '" + name + "' names table '" + mentions[i] +
				                "' twice; a non-recursive incremental view may read each table once");
			}
		}
	}
	view.rules.push_back(select_sql);
	AddTables(view, select_sql);
	if (recursive) {
		ParseRuleSql(select_sql); // refused now rather than at the first write
	}
	view.store = EmptyStore(view);
	// An omitted schema counts as zero columns, so a weighted view must name its key column even
	// when it is not recursive.
	if (view.semiring != Semiring::Boolean && view.columns.size() != 1) {
		throw ViewError("weighted view '" + name + "' must have exactly one key column");
	}

	std::lock_guard<std::mutex> lock(mutex_);
	View *existing = Find(name);
	if (!existing) {
		views_.push_back(std::move(view));
		// Raised after the list has changed and still under the lock, so whoever sees the new
		// count and asks again finds the new view.
		created_->fetch_add(1);
		return;
	}
	// Only the first rule is compared, so repeating the original definition keeps rules added
	// since. Names and types must match exactly: `id INT` against `ID INT` is a different
	// definition.
	bool same = existing->semiring == view.semiring && existing->recursive == view.recursive &&
	            existing->rules.front() == select_sql && existing->columns.size() == view.columns.size();
	for (size_t i = 0; same && i < view.columns.size(); i++) {
		same = existing->columns[i].name == view.columns[i].name && existing->columns[i].type == view.columns[i].type;
	}
	// The replacement takes the old view's place in the order and discards its added rules, rows
	// and noted changes. An identical definition leaves the count alone.
	if (!same) {
		*existing = std::move(view);
		created_->fetch_add(1);
	}
}

void ViewRegistry::AddRule(const std::string &name, const std::string &select_sql) {
	CheckSelect(select_sql);
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	// Compares the exact text, the creation rule included, and returns before the count moves. A
	// rule that differs only in spacing is added as a new one.
	if (std::find(view->rules.begin(), view->rules.end(), select_sql) != view->rules.end()) {
		return; // the same rule again (a retried model) adds nothing
	}
	if (view->recursive) {
		ParseRuleSql(select_sql);
	}
	// Parsing comes before this line so that a refused rule changes nothing. The store is not
	// touched here; it receives the longer rule list at the next Propagate.
	view->rules.push_back(select_sql);
	AddTables(*view, select_sql);
	created_->fetch_add(1);
}

std::vector<std::string> ViewRegistry::ViewsForTable(const std::string &table, bool boolean_only) const {
	std::string key = Lower(table);
	std::vector<std::string> names;
	std::lock_guard<std::mutex> lock(mutex_);
	for (const View &view : views_) {
		if (boolean_only && view.semiring != Semiring::Boolean) {
			continue;
		}
		if (std::find(view.tables.begin(), view.tables.end(), key) != view.tables.end()) {
			names.push_back(view.name);
		}
	}
	return names;
}

View ViewRegistry::Get(const std::string &name) const {
	std::lock_guard<std::mutex> lock(mutex_);
	// Find is not const, hence the cast; the view is only read and copied here.
	View *view = const_cast<ViewRegistry *>(this)->Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	return *view;
}

namespace {

// A stored row of the view as its columns and its payload's text.
std::pair<Row, std::string> WithPayload(const View &view, Row row) {
	if (view.semiring != Semiring::Boolean) {
		// In a weighted row the payload is the last value: {"7", "2.5"} becomes the row {"7"} with
		// payload "2.5". It must be copied out before pop_back destroys it, and a NULL payload
		// becomes empty text.
		std::string payload = row.back().value_or("");
		row.pop_back();
		return {std::move(row), std::move(payload)};
	}
	return {std::move(row), "true"};
}

} // namespace

std::vector<std::pair<Row, std::string>> ViewRegistry::Rows(const std::string &name) const {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = const_cast<ViewRegistry *>(this)->Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	std::vector<std::pair<Row, std::string>> rows;
	std::vector<Row> held = view->store->Rows();
	rows.reserve(held.size());
	for (Row &row : held) {
		rows.push_back(WithPayload(*view, std::move(row)));
	}
	return rows;
}

void ViewRegistry::RecordChanges(const std::string &name) {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	view->store->RecordChanges();
}

std::vector<std::pair<std::pair<Row, std::string>, int>> ViewRegistry::TakeChanges(const std::string &name) {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	// Checked first, so that a reader cannot mistake a view that stopped noting changes for one
	// where nothing changed.
	if (!view->store->RecordsChanges()) {
		throw ViewError("view '" + view->name + "' " + error_kinds::kViewWithoutNotes.marker +
		                " (it was reset or defined again since they were asked for); read it whole with vesk_fivm_view");
	}
	std::vector<std::pair<std::pair<Row, std::string>, int>> changes;
	for (auto &change : view->store->TakeChanges()) {
		changes.emplace_back(WithPayload(*view, std::move(change.first)), change.second);
	}
	return changes;
}

size_t ViewRegistry::RowCount(const std::string &name, bool changes) const {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = const_cast<ViewRegistry *>(this)->Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	return changes ? view->store->ChangeCount() : view->store->RowCount();
}

bool ViewRegistry::Snapshot(const std::string &name, ViewSnapshot &snapshot) const {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = const_cast<ViewRegistry *>(this)->Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	return view->store->Snapshot(snapshot);
}

size_t ViewRegistry::CopyBytes(const std::string &name, bool changes) const {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = const_cast<ViewRegistry *>(this)->Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	// A whole Boolean view can be copied as a snapshot, so the store gives that size. Changes, and
	// weighted rows, travel as texts and are estimated below.
	if (!changes && view->semiring == Semiring::Boolean) {
		return view->store->SnapshotBytes();
	}
	// Rows of texts: the rows' vectors, their values and their slots, long values aside.
	size_t rows = changes ? view->store->ChangeCount() : view->store->RowCount();
	size_t width = view->columns.size();
	// The extra slot in `width + 1` is for the payload. Where a vector takes 24 bytes and an
	// optional string 40, a two-column row counts 48 + 120 + 8 + 16 = 192 bytes.
	return rows * (2 * sizeof(std::vector<std::optional<std::string>>) + (width + 1) * sizeof(std::optional<std::string>) +
	               sizeof(int64_t) + 16);
}

size_t ViewRegistry::Bytes() const {
	std::lock_guard<std::mutex> lock(mutex_);
	size_t bytes = 0;
	for (const View &view : views_) {
		bytes += view.store->Bytes();
	}
	return bytes;
}

// Checks that the view can be maintained, then gives the row and all its rules to the store. The
// lock is held throughout, so `budget` must not call back into this registry.
size_t ViewRegistry::Propagate(const std::string &name, const std::string &table, int op, const Row &row,
                               const std::optional<std::string> &weight, const ViewStore::ColumnSource &columns,
                               const Budget &budget) {
	if (op != 1 && op != -1) {
		throw ViewError("op must be 1 (insert) or -1 (delete), got " + std::to_string(op));
	}
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	if (view->semiring == Semiring::Natural) {
		throw ViewError("view '" + view->name + "' counts under the natural semiring, which is not maintained");
	}
	if (view->columns.empty()) {
		throw ViewError("view '" + view->name + "' was defined without columns and cannot be maintained");
	}
	ViewStore::Budget counted;
	if (budget) {
		// Summed here because Bytes() would lock `mutex_` a second time. The store being written
		// is left out, since it reports its own size through the callback.
		size_t others = 0;
		for (const View &other : views_) {
			if (other.store != view->store) {
				others += other.store->Bytes();
			}
		}
		// With 500 bytes in the other views and 50 reported by this one, `budget` receives 550.
		// `others` cannot go stale, as the lock keeps those views unchanged during the call.
		// `budget` is captured by reference, so this wrapper must not outlive the call.
		counted = [this, &budget, others](size_t bytes) { budget(others + bytes, reading_); };
	}
	if (view->semiring != Semiring::Boolean) {
		return view->store->ApplyWeighted(view->rules, table, op, row, weight, columns, counted);
	}
	return view->store->Apply(view->rules, table, op, row, columns, counted);
}

void ViewRegistry::Reset(const std::string &name) {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	// A fresh store replaces the old one, so copies from Get keep the earlier rows. The count
	// stays put because the tables read by the view have not changed.
	view->store = EmptyStore(*view);
}

void ViewRegistry::Drop(const std::string &name) {
	std::lock_guard<std::mutex> lock(mutex_);
	View *view = Find(name);
	if (!view) {
		throw ViewError("no incremental view named '" + name + "'");
	}
	// The pointer's distance from the start of the vector is the index. Erasing shifts the later
	// views down, so `view` must not be used after this line.
	views_.erase(views_.begin() + (view - views_.data()));
	created_->fetch_add(1);
}

std::vector<std::string> ViewRegistry::ColumnsRead(const std::string &name, const std::string &table) const {
	// Get takes the lock and returns a copy, so the rules are parsed without holding it. Locking
	// here as well would block on the same mutex.
	View view = Get(name);
	std::string key = Lower(table);
	std::vector<std::string> read;
	for (const std::string &sql : view.rules) {
		// Create and AddRule parse only the rules of recursive views, so a rule of another view
		// that ParseRuleSql refuses is first refused here.
		ParsedRule rule = ParseRuleSql(sql);
		auto note = [&](const Operand &operand) {
			// The sign must be tested first: a negative index refers to no atom and would read
			// outside `rule.atoms`.
			if (operand.table < 0 || rule.atoms[operand.table].table != key) {
				return;
			}
			std::string column = Lower(operand.column);
			if (std::find(read.begin(), read.end(), column) == read.end()) {
				read.push_back(column);
			}
		};
		for (const Equality &equality : rule.equalities) {
			note(equality.left);
			note(equality.right);
		}
		for (const Operand &output : rule.outputs) {
			note(output);
		}
		// A std::function rather than `auto`, because the lambda calls itself to reach conditions
		// nested in `operands`.
		std::function<void(const Condition &)> note_condition = [&](const Condition &condition) {
			note(condition.left);
			note(condition.right);
			for (const Condition &operand : condition.operands) {
				note_condition(operand);
			}
		};
		for (const Condition &condition : rule.conditions) {
			note_condition(condition);
		}
	}
	return read;
}

std::vector<std::string> ViewRegistry::Names() const {
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<std::string> names;
	for (const View &view : views_) {
		names.push_back(view.name);
	}
	return names;
}

} // namespace ivm
} // namespace vesk
