// The set-up every table function of the two extensions shares: the function's signature, its
// bind (arguments, named parameters, result columns), its init and its chunked scan, each C
// callback guarded so that no exception crosses into DuckDB. Header only; the including file
// declares the extension's API table (DUCKDB_EXTENSION_EXTERN) first.
//
// A table function is a definition `Def`:
//   static constexpr const char *kName;            the SQL name
//   static std::unique_ptr<BindData> Bind(Extra &, BindInput &);
//   static std::unique_ptr<ScanState> Init(BindData &, InitInput &);
//   static idx_t Scan(BindData &, ScanState &, Output &);   the rows written into the chunk
// where Extra is what the registration keeps, BindData what the bind keeps and ScanState what
// one run of the statement keeps (the kit reads these types off Bind and Init).
// and an error policy `Errors` that says how a failure reads:
//   static std::string Text(const std::exception &);        a caught exception
//   static std::string Unexpected(const char *function);    anything else caught
//   static const char *NoMemory();                          when there is no memory for either
//   [[noreturn]] static void NotRegistered(const char *function);
#pragma once

#include "duckdb_extension.h"
#include "duckdb_handles.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace table_function {

namespace handles = duckdb_handles;

template <class T>
void Delete(void *data) {
	delete static_cast<T *>(data);
}

// What a bind reads (positional and named arguments, the caller's context) and declares (the
// result columns, the row count).
class BindInput {
public:
	explicit BindInput(duckdb_bind_info info) : info_(info) {
	}

	handles::Value Parameter(idx_t index) const {
		return handles::Value(duckdb_bind_get_parameter(info_, index));
	}
	// Absent when the call did not name it.
	handles::Value Named(const char *name) const {
		return handles::Value(duckdb_bind_get_named_parameter(info_, name));
	}
	// The text of a positional argument; nullopt for NULL.
	std::optional<std::string> Text(idx_t index) const {
		handles::Value value = Parameter(index);
		return value.IsNull() ? std::nullopt : std::optional<std::string>(value.Text());
	}
	// The entries of a named LIST argument as text; nullopt when it was not given (or is NULL).
	std::optional<std::vector<std::string>> NamedTexts(const char *name) const {
		handles::Value value = Named(name);
		return value.IsNull() ? std::nullopt : std::optional<std::vector<std::string>>(value.Texts());
	}
	// The calling connection's context; empty when DuckDB gives none.
	handles::ClientContext Client() const {
		handles::ClientContext client;
		duckdb_table_function_get_client_context(info_, client.Out());
		return client;
	}

	void AddColumn(const char *name, duckdb_type type) {
		AddColumn(name, handles::TypeOf(type));
	}
	void AddColumn(const char *name, const handles::LogicalType &type) {
		duckdb_bind_add_result_column(info_, name, type.Get());
	}
	void SetCardinality(idx_t rows, bool exact) {
		duckdb_bind_set_cardinality(info_, rows, exact);
	}

private:
	duckdb_bind_info info_;
};

class InitInput {
public:
	explicit InitInput(duckdb_init_info info) : info_(info) {
	}
	// The result columns the statement reads, in output order (with projection pushdown).
	std::vector<idx_t> Columns() const {
		std::vector<idx_t> columns;
		for (idx_t i = 0, n = duckdb_init_get_column_count(info_); i < n; i++) {
			columns.push_back(duckdb_init_get_column_index(info_, i));
		}
		return columns;
	}

private:
	duckdb_init_info info_;
};

// The chunk a scan fills.
class Output {
public:
	explicit Output(duckdb_data_chunk chunk) : chunk_(chunk) {
	}
	// Rows one chunk holds at most.
	idx_t Capacity() const {
		return duckdb_vector_size();
	}
	duckdb_vector Vector(idx_t column) const {
		return duckdb_data_chunk_get_vector(chunk_, column);
	}
	template <class T>
	T *Data(idx_t column) const {
		return static_cast<T *>(duckdb_vector_get_data(Vector(column)));
	}

private:
	duckdb_data_chunk chunk_;
};

inline void SetText(duckdb_vector vector, idx_t row, std::string_view text) {
	duckdb_vector_assign_string_element_len(vector, row, text.data(), text.size());
}

inline void SetNull(duckdb_vector vector, idx_t row) {
	duckdb_vector_ensure_validity_writable(vector);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

template <class T, class Value>
void SetOptional(duckdb_vector vector, idx_t row, const std::optional<Value> &value) {
	if (value) {
		static_cast<T *>(duckdb_vector_get_data(vector))[row] = static_cast<T>(*value);
	} else {
		SetNull(vector, row);
	}
}

// The rows of the next chunk of a result held whole: `count` rows from `first`.
struct Chunk {
	size_t first = 0;
	idx_t count = 0;
};

// Takes the next chunk of `total` rows held whole, `next` being the first row not yet returned,
// and moves `next` past it.
inline Chunk NextChunk(size_t &next, size_t total, idx_t capacity) {
	Chunk chunk {next, static_cast<idx_t>(std::min<size_t>(capacity, total - std::min(next, total)))};
	next += chunk.count;
	return chunk;
}

// Runs `body`, handing the message of whatever it throws to `report`. Making the message takes
// memory too: where there is none left, `report` gets Errors::NoMemory(), a text that needs none.
template <class Errors, class Body, class Report>
void Guarded(const char *function, Body &&body, Report &&report) {
	try {
		try {
			body();
		} catch (const std::exception &error) {
			report(Errors::Text(error).c_str());
		} catch (...) {
			report(Errors::Unexpected(function).c_str());
		}
	} catch (...) {
		report(Errors::NoMemory());
	}
}

// The parameters of a table function, as DuckDB is told them.
class Signature {
public:
	Signature() : function_(duckdb_create_table_function()) {
	}
	Signature &Parameter(duckdb_type type) {
		return Parameter(handles::TypeOf(type));
	}
	Signature &Parameter(const handles::LogicalType &type) {
		duckdb_table_function_add_parameter(function_.Get(), type.Get());
		return *this;
	}
	Signature &Named(const char *name, duckdb_type type) {
		return Named(name, handles::TypeOf(type));
	}
	Signature &Named(const char *name, const handles::LogicalType &type) {
		duckdb_table_function_add_named_parameter(function_.Get(), name, type.Get());
		return *this;
	}
	// The scan is told which result columns the statement reads (InitInput::Columns).
	Signature &ProjectionPushdown() {
		duckdb_table_function_supports_projection_pushdown(function_.Get(), true);
		return *this;
	}
	duckdb_table_function Get() const {
		return function_.Get();
	}

private:
	handles::TableFunction function_;
};

// The types a definition's Bind or Init names: what it takes first, and what it makes.
template <class Callback>
struct CallbackTypes;
template <class Made, class Taken, class Input>
struct CallbackTypes<std::unique_ptr<Made> (*)(Taken &, Input &)> {
	using Taken_ = Taken;
	using Made_ = Made;
};

// The C callbacks of a definition, and its registration.
template <class Def, class Errors>
class Table {
public:
	using Extra = typename CallbackTypes<decltype(&Def::Bind)>::Taken_;
	using BindData = typename CallbackTypes<decltype(&Def::Bind)>::Made_;
	using ScanState = typename CallbackTypes<decltype(&Def::Init)>::Made_;

	// Registers the function on `con`; it owns `extra`, which `destroy` deletes (nullptr: kept by
	// the caller). Calls Errors::NotRegistered when DuckDB refuses it.
	static void Register(duckdb_connection con, const Signature &signature, Extra *extra,
	                     duckdb_delete_callback_t destroy) {
		duckdb_table_function function = signature.Get();
		duckdb_table_function_set_name(function, Def::kName);
		duckdb_table_function_set_extra_info(function, extra, destroy);
		duckdb_table_function_set_bind(function, Bind);
		duckdb_table_function_set_init(function, Init);
		duckdb_table_function_set_function(function, Scan);
		if (duckdb_register_table_function(con, function) == DuckDBError) {
			Errors::NotRegistered(Def::kName);
		}
	}
	static void Register(duckdb_connection con, const Signature &signature, std::unique_ptr<Extra> extra) {
		Register(con, signature, extra.release(), Delete<Extra>);
	}

private:
	static void Bind(duckdb_bind_info info) {
		Guarded<Errors>(
		    Def::kName,
		    [&] {
			    BindInput input(info);
			    std::unique_ptr<BindData> data =
			        Def::Bind(*static_cast<Extra *>(duckdb_bind_get_extra_info(info)), input);
			    duckdb_bind_set_bind_data(info, data.release(), Delete<BindData>);
		    },
		    [&](const char *message) { duckdb_bind_set_error(info, message); });
	}

	static void Init(duckdb_init_info info) {
		Guarded<Errors>(
		    Def::kName,
		    [&] {
			    duckdb_init_set_max_threads(info, 1);
			    InitInput input(info);
			    std::unique_ptr<ScanState> state =
			        Def::Init(*static_cast<BindData *>(duckdb_init_get_bind_data(info)), input);
			    duckdb_init_set_init_data(info, state.release(), Delete<ScanState>);
		    },
		    [&](const char *message) { duckdb_init_set_error(info, message); });
	}

	static void Scan(duckdb_function_info info, duckdb_data_chunk chunk) {
		Guarded<Errors>(
		    Def::kName,
		    [&] {
			    Output output(chunk);
			    idx_t count = Def::Scan(*static_cast<BindData *>(duckdb_function_get_bind_data(info)),
			                            *static_cast<ScanState *>(duckdb_function_get_init_data(info)), output);
			    duckdb_data_chunk_set_size(chunk, count);
		    },
		    [&](const char *message) { duckdb_function_set_error(info, message); });
	}
};

} // namespace table_function
