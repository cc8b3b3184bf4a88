// The grounding of a problem: the aliases and their SQL, the rows read on the engine's connection,
// and the Grounder that builds the linear model from them (see grounding.hpp).
#include "solver/grounding.hpp"

namespace vesk {
namespace solver {
namespace grounding {

// The prefix does more than label the message: RunSelect looks for it to tell an error already
// worded here from one that still needs wrapping.
void Refuse(const std::string &message) {
	throw Error(kPrefix + message);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be in a signed char.
std::string Lower(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

// SQL text of an alias's key, the counterpart of CompositeKey: both must escape alike. Backslashes
// are doubled before underscores are escaped; the other way round, the backslashes added for
// underscores would be doubled too. CONCAT_WS skips NULL parts, so the keys (NULL, x) and (x,
// NULL) both read as x.
std::string KeyText(const Alias &alias) {
	const auto &keys = alias.entry->keys;
	std::string a = QuoteIdentifier(alias.name);
	if (keys.size() == 1) {
		return "CAST(" + a + "." + QuoteIdentifier(keys[0]) + " AS VARCHAR)";
	}
	std::string parts;
	for (const auto &key : keys) {
		parts += parts.empty() ? "" : ", ";
		parts += "replace(replace(CAST(" + a + "." + QuoteIdentifier(key) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return "CONCAT_WS('_', " + parts + ")";
}

std::string PathBridge(const Alias &alias) {
	return "__vesk_path_" + alias.name;
}

// Joins key parts with underscores so that different parts cannot give the same text: a_b and c
// become a\_b_c, while a and b_c become a_b\_c. A single part is returned unescaped, as KeyText
// does for a one-column key.
std::string CompositeKey(const std::vector<std::string> &parts) {
	if (parts.size() == 1) {
		return parts[0];
	}
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		if (i) {
			out += '_';
		}
		for (char c : parts[i]) {
			if (c == '\\' || c == '_') {
				out += '\\';
			}
			out += c;
		}
	}
	return out;
}

// Recognises more names than can be grounded: GroundAggregate accepts only sum, and the others are
// matched here so that it can refuse them by name.
bool IsAggregate(const Node &node) {
	return node.type == NodeType::FUNCTION_CALL &&
	       (node.name == "sum" || node.name == "count" || node.name == "min" || node.name == "max" ||
	        node.name == "avg" || node.name == "mean");
}

// Collects the aliases an expression mentions; a COLUMN node holds its alias in value and its
// property in name. With into_aggregates false the aliases inside an aggregate are left out,
// because the aggregate binds them in a SELECT of its own.
void CollectAliases(const Node &node, std::set<std::string> &out, bool into_aggregates) {
	if (node.type == NodeType::COLUMN) {
		out.insert(node.value);
		return;
	}
	if (node.type == NodeType::VARIABLE) {
		out.insert(node.name);
		return;
	}
	if (node.type == NodeType::RELATIONSHIP_CALL) {
		out.insert(node.value);
		for (const auto &child : node.children) {
			// In a relationship call the arguments that are aliases arrive as unnamed constants,
			// so they are picked up here and not by the recursion below.
			if (child.type == NodeType::CONSTANT && child.name.empty()) {
				out.insert(child.value);
			}
		}
		return;
	}
	if (!into_aggregates && IsAggregate(node)) {
		return;
	}
	for (const auto &child : node.children) {
		CollectAliases(child, out, into_aggregates);
	}
}

// Stops at the outermost aggregate, so a nested one is found only when the search starts from the
// outer one's argument, as GroundAggregate does. The pointers lead into the caller's tree, and
// EachBinding later matches nodes by address, so the tree must stay where it is.
void CollectAggregates(const Node &node, std::vector<const Node *> &out) {
	if (IsAggregate(node)) {
		out.push_back(&node);
		return;
	}
	for (const auto &child : node.children) {
		CollectAggregates(child, out);
	}
}

bool ReadsKeyAsIs(duckdb_type type) {
	return type == DUCKDB_TYPE_VARCHAR || type == DUCKDB_TYPE_UBIGINT || FitsBigint(type);
}

// Runs one SELECT and calls each for every row. If rows is given, it first receives the row count,
// so that the caller can check memory and reserve. A Rows reads the vectors of the current chunk,
// so it must not be kept after the callback returns.
void RunSelect(duckdb_connection con, const std::string &sql, const std::vector<SqlParameter> &params,
               const std::function<void(const Rows &)> &each, const std::function<void(idx_t)> &rows) {
	StatementResult result;
	{
		// This block ends the prepared statement before the rows are read; the result is all the
		// loop below needs.
		handles::PreparedStatement statement;
		if (duckdb_prepare(con, sql.c_str(), statement.Out()) == DuckDBError) {
			// A failed prepare can still hand back a statement, and DuckDB's message is read from
			// it.
			const char *message = statement ? duckdb_prepare_error(statement.Get()) : nullptr;
			Refuse("reading the problem's data failed: " + std::string(message ? message : ""));
		}
		try {
			// DuckDB numbers parameters from 1, hence i + 1. Text is bound with its length, so it
			// need not end at a zero byte.
			for (size_t i = 0; i < params.size(); i++) {
				duckdb_state state = params[i].is_text
				                         ? duckdb_bind_varchar_length(statement.Get(), i + 1, params[i].text.data(),
				                                                      params[i].text.size())
				                         : duckdb_bind_double(statement.Get(), i + 1, params[i].number);
				if (state == DuckDBError) {
					Refuse("could not bind a value of the problem's filters");
				}
			}
			result.Check(duckdb_execute_prepared(statement.Get(), result.Get()), "reading the problem's data failed");
		} catch (const Error &e) {
			// An error that already carries the prefix came from Refuse and passes unchanged;
			// wrapping it again would repeat the prefix and the introduction.
			std::string text = e.what();
			if (text.rfind(kPrefix, 0) == 0) {
				throw;
			}
			Refuse("reading the problem's data failed: " + text);
		}
	}
	if (rows) {
		rows(duckdb_row_count(result.Get()));
	}
	idx_t columns = duckdb_column_count(result.Get());
	std::vector<duckdb_type> types;
	for (idx_t c = 0; c < columns; c++) {
		types.push_back(duckdb_column_type(result.Get(), c));
	}
	while (true) {
		handles::DataChunk chunk(duckdb_fetch_chunk(*result.Get()));
		if (!chunk) {
			break;
		}
		idx_t size = duckdb_data_chunk_get_size(chunk.Get());
		std::vector<duckdb_vector> vectors;
		std::vector<uint64_t *> validity;
		for (idx_t c = 0; c < columns; c++) {
			vectors.push_back(duckdb_data_chunk_get_vector(chunk.Get(), c));
			validity.push_back(duckdb_vector_get_validity(vectors.back()));
		}
		for (idx_t r = 0; r < size; r++) {
			each(Rows(vectors, validity, types, r));
		}
	}
}

Grounder::Grounder(duckdb_connection con, const CatalogSnapshot &snapshot, const ProblemSpec &problem,
         const MemoryBudget &budget) : con_(con), scope_(snapshot), problem_(problem), budget_(budget) {
	for (const auto &reference : problem.references) {
		scope_.AddReference(reference);
	}
}

// The order matters. ProbeTables fills the maps that KeyColumn, IntegerKey and HasRowIds only look
// up. Variables come before constraints and the objective, which resolve decision properties to
// model columns. The objective is last because it sizes its cost vector by the columns that exist
// when it starts.
void Grounder::Run() {
	ProbeTables();
	// Every read of the grounding sees the same committed rows.
	ReadTransaction transaction(con_);
	for (const auto &family : problem_.variables) {
		GroundVariable(family);
	}
	for (const auto &family : problem_.constraints) {
		GroundConstraint(family);
	}
	if (problem_.objective) {
		GroundObjective(*problem_.objective);
	}
	transaction.Commit();
}

// An estimate: the model's own bytes plus a flat kKeyBytes for the key of each column and each
// constraint instance.
uint64_t Grounder::HeldBytes() const {
	return model.Bytes() + (static_cast<uint64_t>(model.NumColumns()) + instances_) * kKeyBytes;
}

// Called for every row read, so it first makes a cheap comparison and asks the budget only when
// the estimate exceeds a quarter of the limit: with a limit of 8 GB, from 2 GB on. pending_ stands
// for sum terms that are held but not yet in the model.
void Grounder::Account(uint64_t more, const char *adding) const {
	uint64_t bytes = HeldBytes() + pending_ + more;
	if (bytes > budget_.Limit() / 4) {
		budget_.Require(bytes, std::string(kPrefix) + "the grounded problem (" +
		                           std::to_string(model.NumColumns()) + " variables, " +
		                           std::to_string(model.NumRows()) + " rows so far" +
		                           (adding ? std::string(", ") + adding : std::string()) + ")");
	}
}

// Variable families that define a property of the alias's concept, cached per alias and property,
// empty answers included. The pointers lead into the variables vector, so GroundVariable clears
// the cache whenever it adds a family.
const std::vector<const VariableColumns *> & Grounder::Decisions(const std::string &alias_name,
                                                      const std::string &property) const {
	auto key = std::make_pair(alias_name, property);
	auto cached = decisions_.find(key);
	if (cached != decisions_.end()) {
		return cached->second;
	}
	std::vector<const VariableColumns *> found;
	if (const Alias *alias = scope_.Find(alias_name)) {
		for (const auto &v : variables) {
			if (v.family->concept_name == alias->concept_name && v.family->property == property) {
				found.push_back(&v);
			}
		}
	}
	return decisions_.emplace(key, std::move(found)).first->second;
}

bool Grounder::IsDecision(const std::string &alias_name, const std::string &property) const {
	return !Decisions(alias_name, property).empty();
}

// Several families may define the same property over different rows. The first one that has the
// key wins, in the order they were grounded; -1 means that this row has no variable.
int Grounder::DecisionColumn(const std::string &alias_name, const std::string &property, const std::string &key) const {
	for (const VariableColumns *v : Decisions(alias_name, property)) {
		int column = v->Column(key);
		if (column >= 0) {
			return column;
		}
	}
	return -1;
}

// Adds to the frame what the expression reads from a row. A decision property needs the row's
// identity, from which its column is looked up; a data property needs its value. Aggregates are
// skipped, since GroundAggregate reads their rows separately.
void Grounder::Needs(const Node &node, Frame &frame) const {
	if (node.type == NodeType::COLUMN) {
		if (IsDecision(node.value, node.name)) {
			if (ByRowId(node.value, node.name)) {
				frame.AddRowId(node.value);
			} else {
				frame.AddKey(node.value);
			}
		} else {
			auto key = std::make_pair(node.value, node.name);
			// emplace succeeds only the first time, so a property used twice is selected once and
			// value_index holds its place in frame.values.
			if (frame.value_index.emplace(key, frame.values.size()).second) {
				frame.values.push_back(key);
			}
		}
		return;
	}
	if (IsAggregate(node)) {
		return;
	}
	for (const auto &child : node.children) {
		Needs(child, frame);
	}
}

// The column order is a contract: keys, values, extra text, row ids. GroundVariable,
// GroundAggregate and InstanceKey compute positions from it. With one key, two values and no extra
// text, the first row id is column 3.
std::string Grounder::Select(const Frame &frame, SqlWriter &sql, const std::set<std::string> &aliases,
                   const std::vector<const Node *> &filters, const std::vector<std::string> &order) {
	std::string select;
	for (const auto &alias : frame.key_aliases) {
		select += select.empty() ? "SELECT " : ", ";
		select += KeyColumn(scope_.Get(alias));
	}
	for (const auto &value : frame.values) {
		select += select.empty() ? "SELECT " : ", ";
		select += "CAST(" + sql.Column(value.first, value.second) + " AS DOUBLE)";
	}
	for (const auto &text : frame.extra_text) {
		select += select.empty() ? "SELECT " : ", ";
		select += "CAST(" + text + " AS VARCHAR)";
	}
	for (const auto &alias : frame.row_aliases) {
		select += select.empty() ? "SELECT " : ", ";
		select += QuoteIdentifier(alias) + ".rowid";
	}
	// A frame may need no column at all, yet its rows still count, so a constant stands in for the
	// column list.
	if (select.empty()) {
		select = "SELECT 1";
	}
	std::string from = sql.From(aliases);
	std::string where;
	// Each filter gets its own parentheses, so an OR inside one does not swallow the AND that
	// joins it to the next.
	for (const Node *filter : filters) {
		where += where.empty() ? " WHERE " : " AND ";
		where += "(" + sql.Condition(*filter) + ")";
	}
	std::string order_by;
	// Sorting uses the key columns themselves and not their text, so a numeric key puts 2 before
	// 10.
	for (const auto &alias_name : order) {
		const Alias &alias = scope_.Get(alias_name);
		for (const auto &key : alias.entry->keys) {
			order_by += order_by.empty() ? " ORDER BY " : ", ";
			// Spelt out: a connection's default_order and default_null_order would turn it.
			order_by += QuoteIdentifier(alias.name) + "." + QuoteIdentifier(key) + " ASC NULLS LAST";
		}
	}
	return select + from + where + order_by;
}

// Row ids identify a variable only if every family of the property was indexed by them and was
// read from the alias's own table. If one family does not qualify, the property is read by key for
// all of them.
bool Grounder::ByRowId(const std::string &alias_name, const std::string &property) const {
	const Alias &alias = scope_.Get(alias_name);
	const auto &decisions = Decisions(alias_name, property);
	return !decisions.empty() && std::all_of(decisions.begin(), decisions.end(), [&](const VariableColumns *v) {
		return v->by_row_id && v->table == alias.entry->table;
	});
}

// Only prepares the statement, so no rows are read. Empty when it does not prepare or does not
// have exactly one column.
std::optional<duckdb_type> Grounder::ColumnType(const std::string &sql) const {
	std::optional<duckdb_type> type;
	handles::PreparedStatement statement;
	if (duckdb_prepare(con_, sql.c_str(), statement.Out()) == DuckDBSuccess &&
	    duckdb_prepared_statement_column_count(statement.Get()) == 1) {
		type = duckdb_prepared_statement_column_type(statement.Get(), 0);
	}
	return type;
}

// Finds out, per table, whether rows can be told apart by row id, and, per single-column key,
// whether the key can be read without a cast. The key answers are stored under the probe's SQL
// text, which KeyColumn and IntegerKey rebuild to look them up: the three must spell it
// identically.
void Grounder::ProbeTables() {
	std::vector<std::string> concepts;
	for (const auto &family : problem_.variables) {
		concepts.push_back(family.concept_name);
	}
	for (const ConceptEntry *entry : scope_.Entries(concepts)) {
		const std::string from = " FROM " + QuoteIdentifier(entry->table);
		// A composite key has an empty probe and gets no entry in the key maps, so KeyColumn falls
		// back to KeyText for it.
		std::string probe = entry->keys.size() == 1 ? "SELECT " + QuoteIdentifier(entry->keys[0]) + from : "";
		if (row_ids_.count(entry->table) && (probe.empty() || key_as_is_.count(probe))) {
			continue;
		}
		// A table answers both from its definition, without a statement; anything else (a view)
		// in one prepared statement: its columns, then its row id.
		std::vector<std::pair<std::string, duckdb_type>> columns;
		bool own_row_id = false;
		bool read = ColumnsByDefinition(entry->table, columns, own_row_id);
		// own_row_id set means the definition was read and has a column named rowid. That settles
		// the question, so the prepared statements below are not tried.
		bool described = read || own_row_id;
		if (!described) {
			read = ColumnsThenRowId(from, columns);
		}
		if (!row_ids_.count(entry->table)) {
			// If the columns were read, the last entry is the row id and its type decides. If the
			// table has a rowid column of its own, the answer is no. Otherwise the name is first
			// ruled out as an ordinary column and only then is the type of rowid asked for.
			row_ids_[entry->table] = read        ? columns.back().second == DUCKDB_TYPE_BIGINT
			                         : described ? false
			                                     : !HasColumnNamedRowId(from) &&
			                                           ColumnType("SELECT rowid" + from) == DUCKDB_TYPE_BIGINT;
		}
		if (!probe.empty() && !key_as_is_.count(probe)) {
			std::optional<duckdb_type> type;
			// The bound c + 1 leaves out the last entry, which is the row id and not a column of
			// the table. The names in columns are in lower case, hence Lower on the key.
			for (size_t c = 0; read && c + 1 < columns.size(); c++) {
				if (columns[c].first == Lower(entry->keys[0])) {
					type = columns[c].second;
				}
			}
			if (!type) {
				type = ColumnType(probe);
			}
			key_as_is_[probe] = type && ReadsKeyAsIs(*type);
			// A VARCHAR key is read as is but has no integer rank, so it counts for the first map
			// and not for this one.
			integer_key_[probe] = type && *type != DUCKDB_TYPE_VARCHAR && ReadsKeyAsIs(*type);
		}
	}
}

// Reads the columns from the table's definition. It returns false either because there is no
// usable description or because a column is named rowid, and own_row_id tells the two apart.
// Columns is left empty on failure.
bool Grounder::ColumnsByDefinition(const std::string &table, std::vector<std::pair<std::string, duckdb_type>> &columns,
                         bool &own_row_id) const {
	own_row_id = false;
	handles::TableDescription description;
	if (duckdb_table_description_create_ext(con_, nullptr, nullptr, table.c_str(), description.Out()) ==
	    DuckDBError) {
		return false;
	}
	idx_t n = duckdb_table_description_get_column_count(description.Get());
	for (idx_t c = 0; c < n; c++) {
		char *name = duckdb_table_description_get_column_name(description.Get(), c);
		handles::LogicalType type(duckdb_table_description_get_column_type(description.Get(), c));
		if (!name || !type) {
			duckdb_free(name);
			columns.clear();
			return false;
		}
		std::string lower = Lower(name);
		duckdb_free(name);
		if (lower == "rowid") {
			own_row_id = true;
			columns.clear();
			return false;
		}
		columns.emplace_back(lower, duckdb_get_type_id(type.Get()));
	}
	if (columns.empty()) {
		return false;
	}
	// A definition does not list the row id, so it is appended to give the same layout as
	// ColumnsThenRowId, where the row id is last.
	columns.emplace_back("rowid", DUCKDB_TYPE_BIGINT);
	return true;
}

// Gets the columns and the row id from a single prepare. It fails if the relation offers no rowid,
// or if it has a column of that name.
bool Grounder::ColumnsThenRowId(const std::string &from, std::vector<std::pair<std::string, duckdb_type>> &columns) const {
	handles::PreparedStatement statement;
	if (duckdb_prepare(con_, ("SELECT *, rowid" + from).c_str(), statement.Out()) != DuckDBSuccess) {
		return false;
	}
	bool own_row_id = false;
	idx_t n = duckdb_prepared_statement_column_count(statement.Get());
	for (idx_t c = 0; c < n; c++) {
		const char *name = duckdb_prepared_statement_column_name(statement.Get(), c);
		std::string lower = name ? Lower(name) : std::string();
		duckdb_free(const_cast<char *>(name));
		// The last column is the rowid asked for, so only earlier ones count as the relation's
		// own. Columns id and RowId give id, rowid, rowid: the match at index 1 of 3 rejects the
		// result.
		own_row_id = own_row_id || (c + 1 < n && lower == "rowid");
		columns.emplace_back(lower, duckdb_prepared_statement_column_type(statement.Get(), c));
	}
	if (own_row_id || columns.empty()) {
		columns.clear();
		return false;
	}
	return true;
}

// Needed before the type of rowid is trusted: an ordinary column of that name would answer SELECT
// rowid and could be a BIGINT without being unique.
bool Grounder::HasColumnNamedRowId(const std::string &from) const {
	bool found = true; // a relation that does not bind has no row ids to go by either
	handles::PreparedStatement statement;
	if (duckdb_prepare(con_, ("SELECT *" + from).c_str(), statement.Out()) == DuckDBSuccess) {
		found = false;
		for (idx_t c = 0, n = duckdb_prepared_statement_column_count(statement.Get()); c < n; c++) {
			const char *name = duckdb_prepared_statement_column_name(statement.Get(), c);
			found = found || (name && Lower(name) == "rowid");
			duckdb_free(const_cast<char *>(name));
		}
	}
	return found;
}

// A table that was not probed counts as having no row ids, which leads callers to the slower but
// general way by key.
bool Grounder::HasRowIds(const std::string &table) const {
	auto known = row_ids_.find(table);
	return known != row_ids_.end() && known->second;
}

// SQL for the key in a SELECT list: the bare column if ProbeTables found that it can be read as
// is, else the text form. Either way Rows has to yield the same text, because variables are found
// by it.
std::string Grounder::KeyColumn(const Alias &alias) const {
	const auto &keys = alias.entry->keys;
	if (keys.size() != 1) {
		return KeyText(alias);
	}
	auto known = key_as_is_.find("SELECT " + QuoteIdentifier(keys[0]) + " FROM " + QuoteIdentifier(alias.entry->table));
	if (known == key_as_is_.end() || !known->second) {
		return KeyText(alias);
	}
	return QuoteIdentifier(alias.name) + "." + QuoteIdentifier(keys[0]);
}

bool Grounder::IntegerKey(const Alias &alias) const {
	const auto &keys = alias.entry->keys;
	if (keys.size() != 1) {
		return false;
	}
	auto known = integer_key_.find("SELECT " + QuoteIdentifier(keys[0]) + " FROM " + QuoteIdentifier(alias.entry->table));
	return known != integer_key_.end() && known->second;
}

// Grounds one variable family: a single SELECT over the rows of its concept, with one model column
// per distinct key. A key that appears again, from a join for instance, shares the existing
// column. The finished family is added to variables, where Decisions finds it.
void Grounder::GroundVariable(const VariableFamily &family) {
	VariableColumns out;
	out.family = &family;
	std::set<std::string> used;
	for (const auto &filter : family.filters) {
		CollectAliases(filter, used, true);
	}
	for (const auto *bound : {&family.lower, &family.upper}) {
		if (*bound) {
			CollectAliases(**bound, used, true);
		}
	}
	// The row's own alias: the first plain alias of the base concept the filters or bounds
	// use, else one of its own.
	std::string base;
	// used is a sorted set, so the first match is the first by name and does not depend on the
	// order in which the filters mention the aliases.
	for (const auto &name : used) {
		const Alias &alias = scope_.Get(name);
		if (alias.parent.empty() && alias.concept_name == family.concept_name) {
			base = name;
			break;
		}
	}
	if (base.empty()) {
		base = "__vesk_base_" + family.name;
		scope_.AddAlias(base, family.concept_name);
		used.insert(base);
	}
	used = scope_.Closure(used);
	Frame frame;
	// The base key is added first, so it is column 0 of every row read below.
	frame.AddKey(base);
	for (const auto *bound : {&family.lower, &family.upper}) {
		if (*bound) {
			Needs(**bound, frame);
		}
	}
	// Needs adds another key or a row id only for a decision property, so finding one means that a
	// bound reads a decision. The test must stay ahead of the AddRowId below, which would trip it.
	if (frame.key_aliases.size() != 1 || !frame.row_aliases.empty()) {
		Refuse("a bound of variable " + family.name + " depends on a decision variable");
	}
	// The row ids of the base rows, for the sums that read these variables.
	const std::string &table = scope_.Get(base).entry->table;
	bool row_ids = HasRowIds(table);
	bool composite = scope_.Get(base).entry->keys.size() > 1;
	if (row_ids) {
		frame.AddRowId(base);
	}
	std::vector<std::pair<int64_t, int>> rows;
	SqlWriter sql(scope_);
	std::vector<const Node *> filters;
	for (const auto &filter : family.filters) {
		filters.push_back(&filter);
	}
	// The variables are the model's columns in key order (HiGHS's column order, and so which
	// of equal optima it finds, follows it). An integer key is read in the table's own order,
	// which is usually key order already: each row's key is compared with the one before, and
	// only when a key comes out of order are the family's columns put in key order after the
	// read. Any other key is sorted by DuckDB, which compares texts as the caller's settings say.
	const bool integer_key = IntegerKey(scope_.Get(base));
	std::vector<std::string> order;
	if (!integer_key) {
		order.push_back(base);
	}
	std::string text = Select(frame, sql, used, filters, order);
	std::optional<double> fixed_lower;
	std::optional<double> fixed_upper;
	// Follows the column order of Select: a base key and two bound values put the row id in column
	// 3.
	size_t row_id_column = frame.key_aliases.size() + frame.values.size() + frame.extra_text.size();
	std::vector<uint64_t> ranks; // of an integer key, per variable
	bool in_order = true;
	std::unordered_map<uint64_t, int> seen; // rank -> variable, once a key came out of order
	RunSelect(con_, text, sql.params, [&](const Rows &row) {
		// A row whose key is NULL gets no variable.
		if (!row.Valid(0)) {
			return;
		}
		uint64_t rank = 0;
		std::string key;
		int known = -1;
		if (integer_key) {
			rank = row.Rank(0);
			if (!ranks.empty() && ranks.back() == rank) {
				// While the ranks rise, a greater rank must be new and no lookup is needed. For
				// keys 1, 2, 5, 3 the 3 ends that: 1, 2 and 5 go into seen, 3 is not found and
				// becomes variable 3. From then on each key that differs from the last is looked
				// up, so a later 2 finds variable 1.
				known = static_cast<int>(ranks.size() - 1);
			} else if (!ranks.empty() && (!in_order || rank < ranks.back())) {
				if (in_order) {
					in_order = false;
					// Memory for the lookup is accounted for before it is reserved, so that a
					// limit is reported before the allocation.
					Account(ranks.capacity() * 32, "with the lookup of its keys out of order");
					seen.reserve(ranks.capacity());
					for (size_t i = 0; i < ranks.size(); i++) {
						seen.emplace(ranks[i], static_cast<int>(i));
					}
				}
				auto found = seen.find(rank);
				known = found == seen.end() ? -1 : found->second;
			}
		} else {
			key = row.Text(0);
			// Rows come in key order, so a second row with a key follows the first: it reads the
			// same variable. A composite key's text skips NULL parts, so two keys of the same text
			// can lie apart: those are looked up.
			known = !out.keys.empty() && out.keys.back() == key ? static_cast<int>(out.keys.size() - 1)
			        : composite                                ? out.index.Find(key, out.keys)
			                                                   : -1;
		}
		if (known >= 0) {
			// A repeated key adds no variable, but its row id is still recorded, so that a sum
			// reading this row by row id reaches the shared column.
			if (row_ids) {
				rows.emplace_back(row.BigInt(row_id_column), out.columns[known]);
			}
			return;
		}
		RowResolver resolve {*this, frame, row};
		double lower = BoundOf(family.lower, fixed_lower, resolve, family.name, -kInfinity);
		double upper = BoundOf(family.upper, fixed_upper, resolve, family.name, kInfinity);
		Account();
		// The key's text is built only for a new variable, which spares the work for repeated
		// rows. The lookup entry uses ranks.size() before the push, which is the index the new
		// variable gets.
		if (integer_key) {
			row.AppendText(0, key);
			if (!in_order) {
				seen.emplace(rank, static_cast<int>(ranks.size()));
			}
			ranks.push_back(rank);
		}
		// keys, columns and, for an integer key, ranks grow together: the same index means the
		// same variable in all of them.
		out.keys.push_back(std::move(key));
		out.columns.push_back(model.AddColumn(family.kind, lower, upper));
		if (row_ids) {
			rows.emplace_back(row.BigInt(row_id_column), out.columns.back());
		}
	}, [&](idx_t count) {
		// The count is an upper limit, as repeated keys share a variable. Its memory is checked
		// before anything is reserved.
		std::string adding = "with the " + std::to_string(count) + " variables of " + family.concept_name + "." + family.property;
		Account(count * (kKeyBytes + sizeof(int) + 3 * sizeof(double) + (row_ids ? 16 : 0)), adding.c_str());
		out.keys.reserve(count);
		out.columns.reserve(count);
		rows.reserve(row_ids ? count : 0);
		ranks.reserve(integer_key ? count : 0);
		model.ReserveColumns(static_cast<size_t>(count));
	});
	// Must come before IndexRows, because it renumbers the columns held in rows.
	if (!in_order) {
		PutInKeyOrder(out, ranks, rows);
	}
	out.table = table;
	if (row_ids) {
		out.IndexRows(rows);
	}
	if (out.keys.empty()) {
		// Said in the words of the library's own check, which the caller turns into its error.
		Refuse(error_kinds::kNoVariableInstances.marker + family.concept_name +
		       ". Make sure your where= filters match active data.");
	}
	variables.push_back(std::move(out));
	decisions_.clear(); // the vector may have moved, and the new family counts from now on
}

// Sorts a family's variables by key rank after an out-of-order read. They occupy one consecutive
// block of the model starting at the family's first column, so out.columns stays as it is and only
// the contents move. It relies on no constraint row referring to these columns yet, and on ranks
// being non-empty and free of duplicates.
void Grounder::PutInKeyOrder(VariableColumns &out, const std::vector<uint64_t> &ranks,
                   std::vector<std::pair<int64_t, int>> &rows) {
	size_t n = ranks.size();
	std::vector<int> by_key(n);
	for (size_t i = 0; i < n; i++) {
		by_key[i] = static_cast<int>(i);
	}
	std::sort(by_key.begin(), by_key.end(), [&](int a, int b) { return ranks[a] < ranks[b]; });
	const size_t first = static_cast<size_t>(out.columns.front());
	// Bounds, cost and kind must all move by the same permutation, or a column would mix the
	// properties of two variables.
	auto permute = [&](auto &values) {
		std::vector<typename std::decay_t<decltype(values)>::value_type> sorted;
		sorted.reserve(n);
		for (int i : by_key) {
			sorted.push_back(std::move(values[first + i]));
		}
		std::move(sorted.begin(), sorted.end(), values.begin() + first);
	};
	permute(model.col_lower);
	permute(model.col_upper);
	permute(model.col_cost);
	permute(model.col_kind);
	std::vector<std::string> keys;
	keys.reserve(n);
	std::vector<int> position(n);
	for (size_t at = 0; at < n; at++) {
		keys.push_back(std::move(out.keys[by_key[at]]));
		position[by_key[at]] = static_cast<int>(at);
	}
	out.keys = std::move(keys);
	// Turns old column numbers into new ones. Ranks 5, 3, 4 give by_key 1, 2, 0 and position 2, 0,
	// 1; if the block starts at 10, a row that pointed to column 10 now points to 12.
	for (auto &row : rows) {
		row.second = static_cast<int>(first) + position[row.second - static_cast<int>(first)];
	}
}

// An absent or constant bound is the same for every row, so it is worked out once and kept in
// fixed. Any other bound, even constant arithmetic, is evaluated for each row.
double Grounder::BoundOf(const std::optional<Node> &bound, std::optional<double> &fixed, RowResolver &resolve,
                      const std::string &name, double none) {
	if (fixed) {
		return *fixed;
	}
	double value = BoundValue(bound, resolve, name, none);
	if (!bound || bound->type == NodeType::CONSTANT) {
		fixed = value;
	}
	return value;
}

double Grounder::BoundValue(const std::optional<Node> &bound, RowResolver &resolve, const std::string &name,
                         double none) {
	if (!bound || (bound->type == NodeType::CONSTANT && bound->value == "NULL")) {
		return none;
	}
	bool null_seen = false;
	// A NULL data value arrives as NaN. It is replaced by 0 so that the folding can finish, and
	// the flag then discards the result: a bound of stock * 2 with a NULL stock gives none, the
	// infinity passed by the caller.
	ColumnResolver wrapped = [&](const std::string &alias, const std::string &property) {
		ColumnValue value = resolve(alias, property);
		if (value.kind == ColumnValue::Kind::Data && std::isnan(value.value)) {
			null_seen = true;
			value.value = 0.0;
		}
		return value;
	};
	GroundedExpr grounded = GroundLinear(*bound, wrapped);
	if (null_seen) {
		return none; // a NULL bound value is no bound
	}
	if (!grounded.ok) {
		Refuse("a bound of variable " + name + ": " + grounded.error);
	}
	return grounded.expr.constant;
}

// Returns the aliases an aggregate groups by. A concept is its own alias. A property gets a
// derived alias over its distinct non-NULL values and an equality filter that ties rows to their
// value. It is called several times for the same aggregate, so it must give the same answer each
// time.
std::vector<std::string> Grounder::PerAliases(const Node &aggregate) {
	std::vector<std::string> out;
	for (size_t i = 1; i < aggregate.children.size(); i++) {
		const Node &child = aggregate.children[i];
		if (child.type != NodeType::GROUP_BY) {
			continue;
		}
		for (const auto &item : child.children) {
			if (item.type == NodeType::VARIABLE) {
				out.push_back(item.name);
				continue;
			}
			if (item.type != NodeType::COLUMN || !item.children.empty()) {
				Refuse("an aggregate at offset " + std::to_string(aggregate.offset) + " groups by a " +
				       wire::NodeTypeName(item.type) + " with per(...); group by a concept or a property of one");
			}
			std::string name = "__vesk_per_" + std::to_string(item.offset);
			// The name comes from the item's offset, 42 giving __vesk_per_42, so a repeated call
			// finds the alias and adds neither it nor its filter again.
			if (!scope_.Find(name)) {
				const Alias &owner = scope_.Get(item.value);
				SqlWriter sql(scope_);
				std::string value = sql.Column(item.value, item.name);
				scope_.AddDerivedAlias(name, "SELECT DISTINCT " + value + " AS \"k\" FROM " +
				                                 QuoteIdentifier(owner.entry->table) + " AS " +
				                                 QuoteIdentifier(owner.name) + " WHERE " + value + " IS NOT NULL",
				                      item.name);
				Node group;
				group.type = NodeType::VARIABLE;
				group.name = name;
				group.offset = item.offset;
				Node tie;
				tie.type = NodeType::BINARY_OPERATOR;
				tie.name = "==";
				tie.offset = item.offset;
				tie.children = {item, group};
				// The address of the stored filter is kept in the next line, so per_filters_ must
				// be a container that does not move its elements as it grows.
				per_filters_.push_back(std::move(tie));
				per_filters_of_[&aggregate].push_back(&per_filters_.back());
			}
			out.push_back(name);
		}
	}
	return out;
}

void Grounder::AddFilters(const Node &aggregate, std::set<std::string> &used, std::vector<const Node *> &filters) {
	// Called for its side effect: it creates the tie filters that are looked up below. Its result
	// is not needed here.
	PerAliases(aggregate);
	for (size_t i = 1; i < aggregate.children.size(); i++) {
		const Node &child = aggregate.children[i];
		if (child.type == NodeType::FILTERS) {
			for (const auto &filter : child.children) {
				CollectAliases(filter, used, true);
				filters.push_back(&filter);
			}
		}
	}
	auto ties = per_filters_of_.find(&aggregate);
	if (ties != per_filters_of_.end()) {
		for (const Node *tie : ties->second) {
			CollectAliases(*tie, used, true);
			filters.push_back(tie);
		}
	}
}

// Computes a sum for all bindings at once. Aliases it shares with the surrounding expression are
// correlated: the rows are grouped by them, and EachBinding later picks the group that belongs to
// its row. This takes one SELECT per aggregate, not one per binding.
void Grounder::GroundAggregate(Aggregate &aggregate, const std::set<std::string> &outer) {
	const Node &node = *aggregate.node;
	if (node.name != "sum") {
		Refuse("the aggregate '" + node.name + "' at offset " + std::to_string(node.offset) +
		       " is not linear; only sum can be used in a problem");
	}
	if (node.children.empty() || node.children[0].type == NodeType::FILTERS ||
	    node.children[0].type == NodeType::GROUP_BY) {
		Refuse("the sum at offset " + std::to_string(node.offset) + " has no argument");
	}
	const Node &arg = node.children[0];
	std::vector<const Node *> nested;
	CollectAggregates(arg, nested);
	if (!nested.empty()) {
		Refuse("an aggregate inside the sum at offset " + std::to_string(node.offset) + " is not supported");
	}
	std::set<std::string> used;
	std::vector<const Node *> filters;
	CollectAliases(arg, used, true);
	AddFilters(node, used, filters);
	for (const Node *filter : aggregate.scope_filters) {
		CollectAliases(*filter, used, true);
		filters.push_back(filter);
	}
	for (const auto &alias : PerAliases(node)) {
		used.insert(alias);
	}
	used = scope_.Closure(used);
	Frame frame;
	// used is sorted, and EachBinding walks this same list, so both sides put the key together in
	// the same order.
	for (const auto &alias : used) {
		if (outer.count(alias)) {
			aggregate.correlated.push_back(alias);
		}
	}
	// One plain correlated alias over a table with row ids: its rows are told apart by row id.
	if (aggregate.correlated.size() == 1) {
		const Alias &alias = scope_.Get(aggregate.correlated[0]);
		aggregate.by_row_id = alias.parent.empty() && HasRowIds(alias.entry->table);
	}
	for (const auto &alias : aggregate.correlated) {
		if (aggregate.by_row_id) {
			frame.AddRowId(alias);
		} else {
			frame.AddKey(alias);
		}
	}
	Needs(arg, frame);
	SqlWriter sql(scope_);
	std::string text = Select(frame, sql, used, filters, {});
	size_t correlated = aggregate.correlated.size();
	// An uncorrelated sum has one group under the empty string, the key EachBinding builds from an
	// empty list. Creating it here makes it exist even when no row is read.
	LinearExpr *whole = correlated == 0 ? &aggregate.sums[std::string()] : nullptr;
	int group_row_id = aggregate.by_row_id ? frame.RowIdColumn(frame.row_index.at(aggregate.correlated[0])) : -1;
	std::vector<size_t> group_columns;
	if (!aggregate.by_row_id) {
		for (const auto &alias : aggregate.correlated) {
			group_columns.push_back(frame.key_index.at(alias));
		}
	}
	auto group_of = [&](const Rows &row) -> LinearExpr & {
		if (whole) {
			return *whole;
		}
		if (group_row_id >= 0) {
			return aggregate.sums_by_row[row.BigInt(static_cast<size_t>(group_row_id))];
		}
		// Each key is followed by a separator, so that ab, c and a, bc stay different groups.
		// EachBinding must build the key in exactly this way.
		group_key_.clear();
		for (size_t column : group_columns) {
			row.AppendText(column, group_key_);
			group_key_ += '\x1f';
		}
		return aggregate.sums[group_key_];
	};
	const Node *decision = nullptr;
	const Node *factor = nullptr;
	SimpleTerm(arg, decision, factor);
	RunSelect(con_, text, sql.params, [&](const Rows &row) {
		// One term per row is assumed before its real size is known, so that a large sum reaches
		// the memory check while it is being read.
		pending_ += sizeof(LinearTerm);
		Account();
		RowResolver resolve {*this, frame, row};
		if (decision) {
			// The common shapes read straight from the row; a row they do not fit (a NULL or
			// unbounded factor) takes the general folding below, which reports it.
			ColumnValue column = resolve(decision->value, decision->name);
			// The row has no variable for this decision, for example because the family's filters
			// left it out, so its term is dropped.
			if (resolve.missing) {
				return;
			}
			double coefficient = 1.0;
			if (factor) {
				ColumnValue data = resolve(factor->value, factor->name);
				// NaN makes the isfinite test fail, which sends the row to the general folding.
				coefficient = data.kind == ColumnValue::Kind::Data ? data.value : std::nan("");
			}
			if (column.kind == ColumnValue::Kind::Decision && std::isfinite(coefficient)) {
				group_of(row).terms.push_back({column.column, coefficient});
				return;
			}
		}
		GroundedExpr grounded = GroundLinear(arg, std::ref(resolve));
		if (resolve.missing) {
			return;
		}
		if (!grounded.ok) {
			if (grounded.null.alias) {
				RefuseNull("a sum of " + grounding_, grounded.null, resolve);
			}
			Refuse("in the sum at offset " + std::to_string(node.offset) + ": " + grounded.error);
		}
		LinearExpr &sum = group_of(row);
		// Terms are appended without merging, so a column may occur more than once in a sum.
		sum.terms.insert(sum.terms.end(), grounded.expr.terms.begin(), grounded.expr.terms.end());
		sum.constant += grounded.expr.constant;
	});
}

void Grounder::SimpleTerm(const Node &arg, const Node *&decision, const Node *&factor) const {
	auto plain = [](const Node &node) {
		return node.type == NodeType::COLUMN && node.children.empty();
	};
	if (plain(arg) && IsDecision(arg.value, arg.name)) {
		decision = &arg;
		return;
	}
	if (arg.type != NodeType::BINARY_OPERATOR || arg.name != "*" || arg.children.size() != 2) {
		return;
	}
	for (int d = 0; d < 2; d++) {
		const Node &candidate = arg.children[d];
		const Node &other = arg.children[1 - d];
		if (plain(candidate) && plain(other) && IsDecision(candidate.value, candidate.name) &&
		    !IsDecision(other.value, other.name)) {
			decision = &candidate;
			factor = &other;
			return;
		}
	}
}

// Prepares a constraint or objective for EachBinding: it finds the aliases that bind its
// instances, shares out the filters between family and aggregates, and grounds the aggregates. An
// aggregate's aliases do not bind instances, except those it groups by.
auto Grounder::PreparePart(const std::vector<const Node *> &exprs, const std::vector<Node> &filters) -> Part {
	Part part;
	std::vector<const Node *> aggregates;
	for (const Node *expr : exprs) {
		CollectAliases(*expr, part.outer, false);
		CollectAggregates(*expr, aggregates);
	}
	for (const Node *aggregate : aggregates) {
		for (const auto &alias : PerAliases(*aggregate)) {
			part.outer.insert(alias);
		}
	}
	// A family filter over rows that only an aggregate reads scopes that aggregate's rows, as
	// in a query: in `where(r.supplier == s).require(sum(r.flow).per(s) <= s.supply)` the
	// routes summed per supplier are those of the supplier, one instance per supplier, the
	// rows `sum(r.flow).per(s).where(r.supplier == s)` gives. Such a filter names an alias
	// that is neither used outside the aggregates nor grouped by; it goes to every aggregate
	// reading that alias, and its aliases are not bound by the family.
	std::set<std::string> direct = scope_.Closure(part.outer);
	std::vector<std::set<std::string>> summed(aggregates.size());
	for (size_t i = 0; i < aggregates.size(); i++) {
		std::vector<const Node *> ignored;
		// An aggregate without children is passed whole, which avoids indexing an empty list;
		// GroundAggregate then refuses it with a proper message.
		CollectAliases(aggregates[i]->children.empty() ? *aggregates[i] : aggregates[i]->children[0], summed[i],
		               true);
		AddFilters(*aggregates[i], summed[i], ignored);
		summed[i] = scope_.Closure(summed[i]);
	}
	std::vector<std::vector<const Node *>> scoped(aggregates.size());
	for (const auto &filter : filters) {
		std::set<std::string> named;
		CollectAliases(filter, named, true);
		named = scope_.Closure(named);
		bool pushed = false;
		for (size_t i = 0; i < aggregates.size(); i++) {
			// For r.supplier == s with sum(r.flow).per(s), s is in direct through per, while r is
			// read only by the sum, so the filter moves to the sum. A filter on s alone matches
			// nothing here and stays with the family.
			bool reads = std::any_of(named.begin(), named.end(), [&](const std::string &alias) {
				return !direct.count(alias) && summed[i].count(alias);
			});
			if (reads) {
				scoped[i].push_back(&filter);
				pushed = true;
			}
		}
		if (!pushed) {
			CollectAliases(filter, part.outer, true);
			part.filters.push_back(&filter);
		}
	}
	// Closed again, because the filters kept for the family may have added aliases.
	part.outer = scope_.Closure(part.outer);
	for (const auto &alias : part.outer) {
		const Alias &a = scope_.Get(alias);
		// These aliases identify an instance, and InstanceKey applies the same test when it builds
		// the key. An alias with a parent counts only if it goes through a bridge.
		if (a.parent.empty() || scope_.ThroughBridge(a)) {
			part.frame.AddKey(alias);
		}
	}
	for (const Node *expr : exprs) {
		Needs(*expr, part.frame);
	}
	for (size_t i = 0; i < aggregates.size(); i++) {
		Aggregate aggregate;
		aggregate.node = aggregates[i];
		aggregate.scope_filters = std::move(scoped[i]);
		part.aggregates.push_back(std::move(aggregate));
	}
	// part.outer must be complete by now, since it decides which aliases are correlated.
	// Afterwards the outer frame gets the same row id or keys by which the sums were grouped;
	// without them EachBinding could not look the sums up.
	for (auto &aggregate : part.aggregates) {
		// Correlated path aliases are read by key too.
		GroundAggregate(aggregate, part.outer);
		for (const auto &alias : aggregate.correlated) {
			if (aggregate.by_row_id) {
				part.frame.AddRowId(alias);
			} else {
				part.frame.AddKey(alias);
			}
		}
	}
	return part;
}

// Calls each once per row of the outer SELECT, together with a resolver that returns the sums
// already computed for that row. The resolver recognises an aggregate by the address of its node
// and answers nullopt for any other node.
void Grounder::EachBinding(Part &part, const std::function<void(const Rows *, RowResolver *, const NodeResolver &)> &each) {
	auto aggregates_of = [&](const Rows *row) {
		return NodeResolver([&part, row, this](const Node &node) -> std::optional<GroundedExpr> {
			for (auto &aggregate : part.aggregates) {
				if (aggregate.node != &node) {
					continue;
				}
				GroundedExpr out;
				out.ok = true;
				if (aggregate.by_row_id) {
					size_t at = part.frame.row_index.at(aggregate.correlated[0]);
					auto found = aggregate.sums_by_row.find(row->BigInt(part.frame.RowIdColumn(at)));
					// A group without rows has no entry and reads as an empty sum: a supplier
					// without routes still gets its constraint.
					if (found != aggregate.sums_by_row.end()) {
						out.expr = found->second;
					}
					return out;
				}
				std::string key;
				for (const auto &alias : aggregate.correlated) {
					key += row->Text(part.frame.key_index.at(alias));
					key += '\x1f';
				}
				auto found = aggregate.sums.find(key);
				if (found != aggregate.sums.end()) {
					out.expr = found->second;
				}
				return out;
			}
			return std::nullopt;
		});
	};
	// With no outer alias there is exactly one instance, as for sum(r.flow) <= 100. No SELECT is
	// run; the callback gets a row without columns.
	if (part.outer.empty()) {
		std::vector<duckdb_vector> none;
		std::vector<uint64_t *> valid;
		std::vector<duckdb_type> types;
		Rows row(none, valid, types, 0);
		Frame empty;
		RowResolver resolve {*this, empty, row};
		each(&row, &resolve, aggregates_of(&row));
		return;
	}
	SqlWriter sql(scope_);
	// Sorting by all keys makes the order of the instances, and so of the model's rows,
	// independent of the order in which DuckDB scans.
	std::vector<std::string> order(part.frame.key_aliases.begin(), part.frame.key_aliases.end());
	std::string text = Select(part.frame, sql, part.outer, part.filters, order);
	RunSelect(con_, text, sql.params, [&](const Rows &row) {
		Account();
		RowResolver resolve {*this, part.frame, row};
		each(&row, &resolve, aggregates_of(&row));
	});
}

// Names an instance. Without declared keys it joins the key texts of the identifying aliases, so
// A_1 and 7 give A\_1_7; keys the frame holds for other reasons are passed over. Declared keys are
// read from the extra text columns added by AddKeyColumns, which follow the keys and values.
std::string Grounder::InstanceKey(const ConstraintFamily &family, const Part &part, const Rows &row) {
	std::vector<std::string> parts;
	if (family.keys.empty()) {
		for (size_t i = 0; i < part.frame.key_aliases.size(); i++) {
			const Alias &alias = scope_.Get(part.frame.key_aliases[i]);
			if (part.outer.count(alias.name) && (alias.parent.empty() || scope_.ThroughBridge(alias))) {
				parts.push_back(row.Text(i));
			}
		}
		return parts.empty() ? std::string() : CompositeKey(parts);
	}
	size_t extra = part.frame.key_aliases.size() + part.frame.values.size();
	for (size_t i = 0; i < family.keys.size(); i++) {
		parts.push_back(row.Text(extra + i));
	}
	return CompositeKey(parts);
}

// Resolves each declared key to SQL text, in the order InstanceKey reads them back. It must run
// before EachBinding builds the SELECT.
void Grounder::AddKeyColumns(const ConstraintFamily &family, Part &part) {
	SqlWriter sql(scope_);
	for (const auto &key : family.keys) {
		std::string found;
		// Names of aliases, concepts and grouped properties are tried on every alias first,
		// ignoring case. Only then is the key taken for a property, so a concept wins over a
		// property of the same name.
		for (const auto &alias_name : part.outer) {
			const Alias &alias = scope_.Get(alias_name);
			if (Lower(alias.name) == Lower(key) || Lower(alias.concept_name) == Lower(key) ||
			    (!alias.derived.empty() && Lower(alias.derived_property) == Lower(key))) {
				found = KeyText(alias);
				break;
			}
		}
		if (found.empty()) {
			for (const auto &alias_name : part.outer) {
				const Alias &alias = scope_.Get(alias_name);
				if (scope_.PropertyColumn(alias.concept_name, key)) {
					found = sql.Column(alias_name, key);
					break;
				}
			}
		}
		if (found.empty()) {
			Refuse("constraint " + family.name + " is keyed by '" + key +
			       "', which names neither a concept of the constraint nor one of its properties");
		}
		part.frame.extra_text.push_back(found);
	}
}

// Grounds one family and records, per instance, its key and the model rows it produced. grounding_
// is set first because errors raised while the sums are read already name the constraint.
void Grounder::GroundConstraint(const ConstraintFamily &family) {
	grounding_ = "constraint " + family.name;
	ConstraintRows out;
	out.family = &family;
	switch (family.kind) {
	case ConstraintKind::Comparison:
	case ConstraintKind::Implies: {
		std::vector<const Node *> exprs;
		if (family.kind == ConstraintKind::Implies) {
			if (family.expr.children.size() != 2) {
				Refuse("constraint " + family.name + ": an implication has two sides");
			}
			exprs = {&family.expr.children[0], &family.expr.children[1]};
		} else {
			exprs = {&family.expr};
		}
		Part part = PreparePart(exprs, family.filters);
		AddKeyColumns(family, part);
		EachBinding(part, [&](const Rows *row, RowResolver *resolve, const NodeResolver &aggregates) {
			Instance instance;
			// The rows of an instance are the range from first_row up to but not including
			// end_row: a comparison added as row 10 gives 10 and 11.
			instance.first_row = model.NumRows();
			if (family.kind == ConstraintKind::Comparison) {
				GroundedRow grounded = GroundComparison(family.expr, std::ref(*resolve), aggregates);
				// Tested before grounded.ok: a binding that lacks a decision variable is left out
				// silently, even if folding it also reported an error.
				if (resolve->missing) {
					return;
				}
				if (!grounded.ok) {
					if (grounded.null.alias) {
						RefuseNull(grounding_, grounded.null, *resolve);
					}
					Refuse("constraint " + family.name + ": " + grounded.error);
				}
				model.AddRow(std::move(grounded.terms), grounded.lower, grounded.upper);
			} else {
				GroundImplication(family, *resolve, aggregates);
				if (resolve->missing) {
					return;
				}
			}
			instance.end_row = model.NumRows();
			instance.key = InstanceKey(family, part, *row);
			out.instances.push_back(std::move(instance));
			instances_++;
		});
		break;
	}
	case ConstraintKind::AllDifferent:
		GroundAllDifferent(family, out);
		break;
	case ConstraintKind::Sos1:
	case ConstraintKind::Sos2:
		GroundSos(family, out);
		break;
	}
	constraints.push_back(std::move(out));
	// The sums held for this family are gone, and model.Bytes() now counts the terms that were
	// kept.
	pending_ = 0;
}

void Grounder::GroundImplication(const ConstraintFamily &family, RowResolver &resolve, const NodeResolver &aggregates) {
	const Node &antecedent = family.expr.children[0];
	if (antecedent.type != NodeType::BINARY_OPERATOR || (antecedent.name != "=" && antecedent.name != "==")) {
		Refuse("constraint " + family.name + ": the antecedent of an implication must be an equality");
	}
	GroundedRow when = GroundComparison(antecedent, std::ref(resolve), aggregates);
	GroundedRow then = GroundComparison(family.expr.children[1], std::ref(resolve), aggregates);
	// Returns before anything is added to the model, so a skipped binding leaves no rows behind.
	if (resolve.missing) {
		return;
	}
	for (const GroundedRow *side : {&when, &then}) {
		if (!side->ok && side->null.alias) {
			RefuseNull(grounding_, side->null, resolve);
		}
		if (!side->ok) {
			Refuse("constraint " + family.name + ": " + side->error);
		}
	}
	if (when.terms.size() != 1 || when.terms[0].coefficient == 0.0) {
		Refuse("constraint " + family.name + ": the antecedent of an implication must test one 0/1 variable");
	}
	// The value the variable is tested for: coefficient 3 with bound 3 tests for 1. The check
	// above has ruled out a zero coefficient, so the division is defined.
	double value = when.lower / when.terms[0].coefficient;
	MarkerResult added = AddImplication(model, when.terms[0].column, value, then.terms, then.lower, then.upper);
	if (!added.ok) {
		Refuse("constraint " + family.name + ": " + added.error);
	}
}

// Collects the variables of each per group with a SELECT of its own and adds one all-different
// instance per group; without per all of them form a single group. The filters of the expression
// and of the family both apply.
void Grounder::GroundAllDifferent(const ConstraintFamily &family, ConstraintRows &out) {
	const Node &node = family.expr;
	if (node.children.empty() || node.children[0].type != NodeType::COLUMN) {
		Refuse("constraint " + family.name + ": all_different takes a decision property");
	}
	const Node &value = node.children[0];
	if (!IsDecision(value.value, value.name)) {
		Refuse("constraint " + family.name + ": '" + value.value + "." + value.name + "' is not a decision variable");
	}
	std::set<std::string> used {value.value};
	std::vector<const Node *> filters;
	std::vector<std::string> per;
	AddFilters(node, used, filters);
	for (const auto &alias : PerAliases(node)) {
		per.push_back(alias);
		used.insert(alias);
	}
	for (const auto &filter : family.filters) {
		CollectAliases(filter, used, true);
		filters.push_back(&filter);
	}
	used = scope_.Closure(used);
	Frame frame;
	// Grouping keys go in first because the row callback reads them as columns 0 to per.size() -
	// 1.
	for (const auto &alias : per) {
		frame.AddKey(alias);
	}
	frame.AddKey(value.value);
	SqlWriter sql(scope_);
	std::vector<std::string> order = per;
	order.push_back(value.value);
	std::string text = Select(frame, sql, used, filters, order);
	std::map<std::string, std::vector<int>> groups;
	std::vector<std::string> group_order;
	RunSelect(con_, text, sql.params, [&](const Rows &row) {
		std::vector<std::string> parts;
		for (size_t i = 0; i < per.size(); i++) {
			parts.push_back(row.Text(i));
		}
		std::string key = parts.empty() ? std::string() : CompositeKey(parts);
		int column = DecisionColumn(value.value, value.name, row.Text(frame.key_index.at(value.value)));
		if (column < 0) {
			return;
		}
		auto &columns = groups[key];
		// Remembers the groups in the order the rows arrive, which is key order; the map alone
		// would order them by text and put 10 before 2.
		if (columns.empty()) {
			group_order.push_back(key);
		}
		// A join can return a row twice. Without this test a variable would have to differ from
		// itself.
		if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
			columns.push_back(column);
		}
	});
	for (const auto &key : group_order) {
		Instance instance;
		instance.key = key;
		instance.first_row = model.NumRows();
		MarkerResult added = AddAllDifferent(model, groups[key]);
		if (!added.ok) {
			Refuse("constraint " + family.name + ": " + added.error);
		}
		instance.end_row = model.NumRows();
		out.instances.push_back(instance);
		instances_++;
		Account();
	}
}

// Adds one special ordered set per variable family of the property. The order of v.columns is part
// of the meaning for Sos2, where only neighbours may both be nonzero.
void Grounder::GroundSos(const ConstraintFamily &family, ConstraintRows &out) {
	const Node &node = family.expr;
	if (node.children.size() != 1 || node.children[0].type != NodeType::COLUMN) {
		Refuse("constraint " + family.name + ": a special ordered set takes one decision property");
	}
	const Node &value = node.children[0];
	const Alias &alias = scope_.Get(value.value);
	std::vector<const VariableColumns *> matching;
	for (const auto &v : variables) {
		if (v.family->concept_name == alias.concept_name && v.family->property == value.name) {
			matching.push_back(&v);
		}
	}
	for (const VariableColumns *match : matching) {
		const VariableColumns &v = *match;
		// The family's columns are in the order of the base concept's key.
		Instance instance;
		// With several families the family name tells the instances apart; a single one needs no
		// key.
		instance.key = matching.size() > 1 ? v.family->name : std::string();
		instance.first_row = model.NumRows();
		MarkerResult added =
		    family.kind == ConstraintKind::Sos1 ? AddSos1(model, v.columns) : AddSos2(model, v.columns);
		if (!added.ok) {
			Refuse("constraint " + family.name + ": " + added.error);
		}
		instance.end_row = model.NumRows();
		out.instances.push_back(instance);
		instances_++;
		Account();
	}
	if (matching.empty()) {
		Refuse("constraint " + family.name + ": '" + value.value + "." + value.name + "' is not a decision variable");
	}
}

// Adds up the expression over all bindings: an objective of r.cost * r.flow is summed over every
// r, while one that is already a sum has a single binding. Terms on the same column accumulate, so
// 2 and 3 give a cost of 5.
void Grounder::GroundObjective(const Objective &objective) {
	grounding_ = "the objective";
	model.maximize = objective.maximize;
	Part part = PreparePart({&objective.expr}, objective.filters);
	std::vector<double> cost(model.NumColumns(), 0.0);
	double offset = 0.0;
	EachBinding(part, [&](const Rows *, RowResolver *resolve, const NodeResolver &aggregates) {
		GroundedExpr grounded = GroundLinear(objective.expr, std::ref(*resolve), aggregates);
		if (resolve->missing) {
			return;
		}
		if (!grounded.ok) {
			if (grounded.null.alias) {
				RefuseNull(grounding_, grounded.null, *resolve);
			}
			Refuse("the objective: " + grounded.error);
		}
		for (const auto &term : grounded.expr.terms) {
			cost[term.column] += term.coefficient;
		}
		offset += grounded.expr.constant;
	});
	for (size_t i = 0; i < cost.size(); i++) {
		model.col_cost[i] = cost[i];
	}
	model.objective_offset = offset;
	pending_ = 0;
}

// Builds the message for a NULL in a term, naming the row where possible. The key of the NULL's
// own alias is used if the frame selected it; otherwise the last decision column resolved is
// searched for among the families. That search is linear, but it runs at most once, as the method
// ends by throwing.
void Grounder::RefuseNull(const std::string &what, const NullValue &null, const RowResolver &resolve) const {
	const Alias &alias = scope_.Get(*null.alias);
	std::string property = alias.concept_name + "." + *null.property;
	std::string key;
	bool own_key = false;
	auto keyed = resolve.frame.key_index.find(*null.alias);
	if (keyed != resolve.frame.key_index.end() && resolve.row.Valid(keyed->second)) {
		key = resolve.row.Text(keyed->second);
		own_key = true;
	}
	std::string decision_concept;
	if (!own_key && resolve.last_decision >= 0) {
		for (const auto &v : variables) {
			auto at = std::find(v.columns.begin(), v.columns.end(), resolve.last_decision);
			if (at != v.columns.end()) {
				key = v.keys[static_cast<size_t>(at - v.columns.begin())];
				decision_concept = v.family->concept_name;
				break;
			}
		}
	}
	std::string entity;
	if (own_key || decision_concept == alias.concept_name) {
		entity = " for the " + alias.concept_name + " whose key is '" + key + "'";
	} else if (!decision_concept.empty()) {
		entity = " in the term of the " + decision_concept + " whose key is '" + key + "'";
	}
	Refuse(what + " reads " + property + ", which " + error_kinds::kProblemDataNull.marker + entity +
	       ": a term with a NULL value has no meaning (only a term whose decision variable the row lacks is "
	       "left out). Give it a value, or leave such rows out: state the constraint over the rows that have "
	       "one, as in m.where(" + property + ").require(...), or sum only those, as in sum(...).where(" +
	       property + ").");
}

} // namespace grounding
} // namespace solver
} // namespace vesk
