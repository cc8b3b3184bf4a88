// The store's primitives on the engine's own connection: statements prepared once, results read
// by column in bulk (keys as numbers, text keys by their codes) and rows appended in bulk.
#pragma once

#include "catalog/catalog.hpp"
#include "catalog/catalog_functions.hpp"
#include "compile/catalog_adapter.hpp"
#include "compile/compile_error.hpp"
#include "compile/compiler.hpp"
#include "datalog/datalog_created.hpp"
#include "datalog/datalog_graph.hpp"
#include "datalog/datalog_program.hpp"
#include "datalog/datalog_rule.hpp"
#include "runtime/error_kinds.hpp"
#include "runtime/parallel.hpp"
#include "runtime/scalar_function.hpp"
#include "runtime/statement_result.hpp"
#include "runtime/table_function.hpp"
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <pthread.h>
#include <set>
#include <type_traits>

namespace vesk {
namespace datalog {
namespace eval {

using catalog::QuoteIdentifier;

// The statements of one stratum's rounds, prepared once and run every round: planning the same
// statement again each round would cost more than running it on small deltas.
class PreparedStatements {
public:
	explicit PreparedStatements(duckdb_connection con) : con_(con) {
	}
	PreparedStatements(const PreparedStatements &) = delete;
	PreparedStatements &operator=(const PreparedStatements &) = delete;

	// Runs the statement; returns the first value of its first row as a number (for an INSERT,
	// the rows inserted), 0 when there is none. Throws vesk::Error with DuckDB's message.
	int64_t Run(const std::string &sql) {
		auto found = cache_.find(sql);
		if (found == cache_.end()) {
			handles::PreparedStatement statement;
			// Preparing takes a statement number of DuckDB's, as running does.
			StatementTally::Note(sql.c_str());
			if (duckdb_prepare(con_, sql.c_str(), statement.Out()) == DuckDBError) {
				const char *message = statement ? duckdb_prepare_error(statement.Get()) : nullptr;
				throw Error(message ? message : "vesk: a statement could not be prepared");
			}
			found = cache_.emplace(sql, std::move(statement)).first;
		}
		StatementResult result;
		StatementTally::Note(sql.c_str());
		result.Check(duckdb_execute_prepared(found->second.Get(), result.Get()), "vesk: statement failed");
		duckdb_result *rows = result.Get();
		int64_t value = 0;
		if (duckdb_column_count(rows) > 0 && duckdb_row_count(rows) > 0 && !duckdb_value_is_null(rows, 0, 0)) {
			value = duckdb_value_int64(rows, 0, 0);
		}
		return value;
	}

private:
	duckdb_connection con_;
	std::map<std::string, handles::PreparedStatement> cache_;
};

std::string Join(const std::vector<std::string> &items, const std::string &separator);

// ---------------------------------------------------------------------------------------------
// Rows in bulk, for the graph road: read from a result chunk by chunk, written with an appender

// The text of a VARCHAR value, read from its layout in duckdb.h: up to 12 bytes inlined, else a
// pointer to them.
std::string_view ViewOf(const duckdb_string_t &value);

// A VARCHAR value of `text`, which must outlive every use of it (an inlined copy up to 12 bytes,
// else a pointer to the text).
duckdb_string_t ValueOf(std::string_view text);

// Key types the graph road reads as text: text itself, and types whose every value DuckDB writes
// as a text that casts back to that very value (integers that fit a BIGINT are read as they are).
bool KeyReadAsText(duckdb_type type);

// A key column of a result chunk, read as 64-bit numbers: BIGINT values as they are, VARCHAR
// values by their numbers in the codes given (those of a whole chunk coded at once).
class KeyColumn {
public:
	KeyColumn(void *data, duckdb_type type, TextCodes *codes, uint64_t *validity, idx_t size) {
		if (type != DUCKDB_TYPE_VARCHAR) {
			integers_ = static_cast<const int64_t *>(data);
			return;
		}
		if (!codes) {
			throw Error("vesk: a text key column read without its codes");
		}
		// A NULL row's text is undefined: it is not coded, and its code (0) never read.
		const auto *strings = static_cast<const duckdb_string_t *>(data);
		coded_.assign(size, 0);
		integers_ = coded_.data();
		if (!validity) {
			std::vector<std::string_view> texts(size);
			for (idx_t i = 0; i < size; i++) {
				texts[i] = ViewOf(strings[i]);
			}
			codes->CodeMany(texts.data(), size, coded_.data());
			return;
		}
		std::vector<std::string_view> texts;
		std::vector<idx_t> rows;
		for (idx_t i = 0; i < size; i++) {
			if (duckdb_validity_row_is_valid(validity, i)) {
				texts.push_back(ViewOf(strings[i]));
				rows.push_back(i);
			}
		}
		std::vector<int64_t> valid(texts.size());
		codes->CodeMany(texts.data(), texts.size(), valid.data());
		for (size_t i = 0; i < rows.size(); i++) {
			coded_[rows[i]] = valid[i];
		}
	}
	int64_t At(idx_t i) const {
		return integers_[i];
	}

private:
	std::vector<int64_t> coded_;
	const int64_t *integers_ = nullptr;
};

// The rows of a read that carried their rowid, counted, and the largest rowid among them.
struct EdgeRowids {
	int64_t rows = 0;
	int64_t largest = -1;
};

class BulkResult {
public:
	BulkResult(duckdb_connection con, const std::string &sql) {
		StatementTally::Note(sql.c_str());
		result_.Check(duckdb_query(con, sql.c_str(), result_.Get()), "vesk: query failed");
	}
	BulkResult(const BulkResult &) = delete;
	BulkResult &operator=(const BulkResult &) = delete;

	std::vector<duckdb_type> Types() {
		std::vector<duckdb_type> types;
		for (idx_t c = 0; c < duckdb_column_count(result_.Get()); c++) {
			types.push_back(duckdb_column_type(result_.Get(), c));
		}
		return types;
	}

	// Calls row(first, second, third) per row whose columns are all valid: the first column a key,
	// the second a key (T = int64_t) or DOUBLE (T = double), a third DOUBLE when there is one. A key
	// is a BIGINT as it is, or a VARCHAR by its number in `codes`.
	template <class T, class F>
	void ForEach(F row, TextCodes *codes = nullptr) {
		std::vector<duckdb_type> types = Types();
		idx_t columns = types.size();
		while (handles::DataChunk owned {duckdb_fetch_chunk(*result_.Get())}) {
			duckdb_data_chunk chunk = owned.Get();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::array<void *, 3> data {};
			std::array<uint64_t *, 3> validity {};
			for (idx_t c = 0; c < columns && c < 3; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				data[c] = duckdb_vector_get_data(vector);
				validity[c] = duckdb_vector_get_validity(vector);
			}
			KeyColumn first(data[0], types[0], codes, validity[0], size);
			std::optional<KeyColumn> second;
			if (std::is_same<T, int64_t>::value) {
				second.emplace(data[1], types[1], codes, validity[1], size);
			}
			for (idx_t i = 0; i < size; i++) {
				bool valid = true;
				for (idx_t c = 0; c < columns && c < 3; c++) {
					valid = valid && (!validity[c] || duckdb_validity_row_is_valid(validity[c], i));
				}
				if (valid) {
					double third = columns > 2 ? static_cast<double *>(data[2])[i] : 0;
					if constexpr (std::is_same<T, int64_t>::value) {
						row(first.At(i), second->At(i), third);
					} else {
						row(first.At(i), static_cast<T *>(data[1])[i], third);
					}
				}
			}
		}
	}

	// Calls row(values, valid) per row of a result of at most four key columns (as ForEach reads
	// them); bit c of `valid` is set when column c is not NULL (a NULL column's value is undefined).
	// With `tail`, the result's last three columns are BIGINT columns of rows of their own (their
	// key columns all NULL, and their first column NULL on every other row): each such row goes to
	// `tail` instead of `row`. With `rowids`, a row of `row`'s whose last column holds a value (its
	// rowid) is counted there, with the largest of those values.
	template <class F>
	void ForEachKeyRow(F row, TextCodes *codes = nullptr, std::vector<std::array<int64_t, 3>> *tail = nullptr,
	                   EdgeRowids *rowids = nullptr) {
		std::vector<duckdb_type> types = Types();
		idx_t columns = std::min<idx_t>(types.size() - (tail ? 3 : 0), 4);
		while (handles::DataChunk owned {duckdb_fetch_chunk(*result_.Get())}) {
			duckdb_data_chunk chunk = owned.Get();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::vector<KeyColumn> data;
			std::array<uint64_t *, 4> validity {};
			for (idx_t c = 0; c < columns; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				validity[c] = duckdb_vector_get_validity(vector);
				data.emplace_back(duckdb_vector_get_data(vector), types[c], codes, validity[c], size);
			}
			std::array<const int64_t *, 3> tail_data {};
			std::array<uint64_t *, 3> tail_validity {};
			if (tail) {
				for (idx_t c = 0; c < 3; c++) {
					duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, types.size() - 3 + c);
					tail_data[c] = static_cast<const int64_t *>(duckdb_vector_get_data(vector));
					tail_validity[c] = duckdb_vector_get_validity(vector);
				}
			}
			std::array<int64_t, 4> values {};
			for (idx_t i = 0; i < size; i++) {
				if (tail && (!tail_validity[0] || duckdb_validity_row_is_valid(tail_validity[0], i))) {
					std::array<int64_t, 3> taken {};
					for (idx_t c = 0; c < 3; c++) {
						bool valid = !tail_validity[c] || duckdb_validity_row_is_valid(tail_validity[c], i);
						taken[c] = valid ? tail_data[c][i] : -1;
					}
					tail->push_back(taken);
					continue;
				}
				if (rowids && tail && (!tail_validity[2] || duckdb_validity_row_is_valid(tail_validity[2], i))) {
					rowids->rows++;
					rowids->largest = std::max(rowids->largest, tail_data[2][i]);
				}
				unsigned valid = 0;
				for (idx_t c = 0; c < columns; c++) {
					if (!validity[c] || duckdb_validity_row_is_valid(validity[c], i)) {
						valid |= 1u << c;
						values[c] = data[c].At(i);
					}
				}
				row(values, valid);
			}
		}
	}

	// Calls edge(from, to, weight) per row whose first three columns are all valid, value(key,
	// value) per row whose last two are, and other(value) per row whose last alone is, in a result of
	// the five columns (s, t, w, s, v) that is the UNION ALL of a walk's edges (the last two NULL), its
	// base values (the first three NULL) and rows of one number (the first four NULL): the keys as
	// ForEach reads them, the weights and values DOUBLE.
	template <class E, class V, class O>
	void ForEachEdgeOrValue(E edge, V value, O other, TextCodes *codes) {
		while (handles::DataChunk owned {duckdb_fetch_chunk(*result_.Get())}) {
			duckdb_data_chunk chunk = owned.Get();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::array<void *, 5> data {};
			std::array<uint64_t *, 5> validity {};
			std::array<duckdb_type, 5> types {};
			for (idx_t c = 0; c < 5; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				data[c] = duckdb_vector_get_data(vector);
				validity[c] = duckdb_vector_get_validity(vector);
				types[c] = duckdb_column_type(result_.Get(), c);
			}
			KeyColumn from(data[0], types[0], codes, validity[0], size);
			KeyColumn to(data[1], types[1], codes, validity[1], size);
			KeyColumn key(data[3], types[3], codes, validity[3], size);
			auto valid = [&](idx_t c, idx_t i) { return !validity[c] || duckdb_validity_row_is_valid(validity[c], i); };
			for (idx_t i = 0; i < size; i++) {
				if (valid(3, i)) {
					if (valid(4, i)) {
						value(key.At(i), static_cast<double *>(data[4])[i]);
					}
				} else if (valid(4, i)) {
					other(static_cast<double *>(data[4])[i]);
				} else if (valid(0, i) && valid(1, i) && valid(2, i)) {
					edge(from.At(i), to.At(i), static_cast<double *>(data[2])[i]);
				}
			}
		}
	}

private:
	StatementResult result_;
};

// The type of each named column of a table of the connection's default schema, as the table's
// definition holds them (a catalog lookup, no statement); none when the table is not found (a view,
// say) or lacks one of the columns. A lookup that fails for a table that is there throws: read as
// "not found", it would leave the table's rows out of what the caller derives. The engine's
// connections see no temporary table of a caller, so an unqualified name in their SQL reads this
// same table.
std::optional<std::vector<duckdb_type>> DefinedColumnTypes(duckdb_connection con, const std::string &table,
                                                          const std::vector<std::string> &columns);

// Appends rows of (BIGINT, BIGINT) or (BIGINT, DOUBLE) to a temporary table, a chunk at a time. A
// key column given codes (`texts`) is VARCHAR instead, and each number is written as its text.
template <class T>
class BulkAppender {
public:
	using Texts = std::array<const TextCodes *, 2>;

	BulkAppender(duckdb_connection con, const std::string &table, Texts texts = {})
	    : BulkAppender(con, "temp", "main", table, {}, texts) {
	}
	// A table of the connection's current schema (catalog and schema null), or of the given ones; with
	// `columns`, only those two columns are appended (the others take their defaults).
	BulkAppender(duckdb_connection con, const char *catalog, const char *schema, const std::string &table,
	             const std::vector<std::string> &columns, Texts texts = {})
	    : texts_(texts) {
		if (std::is_same<T, double>::value && texts_[1]) {
			throw Error("vesk: a value column written as text");
		}
		// Each code's VARCHAR value, made once: a row then costs a copy, as a number does. The
		// appender copies the texts out of each chunk it is given.
		const TextCodes *codes = texts_[0] ? texts_[0] : texts_[1];
		if (texts_[0] && texts_[1] && texts_[0] != texts_[1]) {
			throw Error("vesk: two key columns written with different codes");
		}
		if (codes) {
			strings_.reserve(codes->Size());
			for (size_t code = 0; code < codes->Size(); code++) {
				strings_.push_back(ValueOf(codes->Text(static_cast<int64_t>(code))));
			}
		}
		if (duckdb_appender_create_ext(con, catalog, schema, table.c_str(), appender_.Out()) == DuckDBError) {
			Fail("could not append to " + table);
		}
		for (const std::string &column : columns) {
			if (duckdb_appender_add_column(appender_.Get(), column.c_str()) == DuckDBError) {
				Fail("could not append to " + table + "." + column);
			}
		}
		handles::LogicalType first = handles::TypeOf(texts_[0] ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT);
		handles::LogicalType second = handles::TypeOf(texts_[1]                             ? DUCKDB_TYPE_VARCHAR
		                                              : std::is_same<T, double>::value ? DUCKDB_TYPE_DOUBLE
		                                                                                : DUCKDB_TYPE_BIGINT);
		duckdb_logical_type types[2] = {first.Get(), second.Get()};
		chunk_ = handles::DataChunk(duckdb_create_data_chunk(types, 2));
		capacity_ = duckdb_vector_size();
		Bind();
	}
	BulkAppender(const BulkAppender &) = delete;
	BulkAppender &operator=(const BulkAppender &) = delete;

	void Add(int64_t first, T second) {
		if (texts_[0]) {
			reinterpret_cast<duckdb_string_t *>(first_)[size_] = strings_[static_cast<size_t>(first)];
		} else {
			first_[size_] = first;
		}
		if constexpr (std::is_same<T, int64_t>::value) {
			if (texts_[1]) {
				reinterpret_cast<duckdb_string_t *>(second_)[size_] = strings_[static_cast<size_t>(second)];
			} else {
				second_[size_] = second;
			}
		} else {
			second_[size_] = second;
		}
		if (++size_ == capacity_) {
			Send();
		}
	}
	void Close() {
		if (size_) {
			Send();
		}
		// The close flushes what waits, which takes a statement number of DuckDB's.
		if (pending_) {
			StatementTally::Note();
		}
		if (duckdb_appender_close(appender_.Get()) == DuckDBError) {
			Fail("could not finish appending");
		}
	}

private:
	void Bind() {
		first_ = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_.Get(), 0)));
		second_ = static_cast<T *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk_.Get(), 1)));
	}
	void Send() {
		duckdb_data_chunk_set_size(chunk_.Get(), size_);
		if (duckdb_append_data_chunk(appender_.Get(), chunk_.Get()) == DuckDBError) {
			Fail("could not append rows");
		}
		duckdb_data_chunk_reset(chunk_.Get());
		Bind();
		size_ = 0;
		// Flushed here, well before DuckDB would flush on its own: each flush takes a statement
		// number of DuckDB's, and the evaluation counts its statements.
		if (++pending_ == kChunksPerFlush) {
			StatementTally::Note();
			if (duckdb_appender_flush(appender_.Get()) == DuckDBError) {
				Fail("could not append rows");
			}
			pending_ = 0;
		}
	}
	static constexpr idx_t kChunksPerFlush = 32;
	[[noreturn]] void Fail(const std::string &what) {
		const char *message = appender_ ? duckdb_appender_error(appender_.Get()) : nullptr;
		throw Error("vesk: " + what + (message ? std::string(": ") + message : std::string()));
	}

	Texts texts_;
	std::vector<duckdb_string_t> strings_;
	handles::Appender appender_;
	handles::DataChunk chunk_;
	idx_t capacity_ = 0;
	idx_t size_ = 0;
	// Chunks sent since the last flush.
	idx_t pending_ = 0;
	int64_t *first_ = nullptr;
	T *second_ = nullptr;
};

// Numbers that DuckDB adds to a DOUBLE by casting them to DOUBLE first (a BOOLEAN is no such number).
bool NumericType(duckdb_type type);

} // namespace eval
} // namespace datalog
} // namespace vesk
