// vesk_temporary_entry(name): whether the calling connection's temporary catalog holds a table or a
// view of that name, as the caller's own transaction sees it (its uncommitted DDL included, no other
// connection's). Such an entry shadows a table of the same name in every other catalog, so a check
// that vouches for a table's primary key by name asks this first. The lookup is done at bind, in the
// caller's transaction; the name must be a constant of the statement.
#include "engine_functions.hpp"

#include "../runtime/common.hpp"
#include "../runtime/scalar_function.hpp"

#include <memory>
#include <string>

namespace vesk {

namespace {

struct Answer {
	bool found = false;
};

void DeleteAnswer(void *data) {
	delete static_cast<Answer *>(data);
}

void *CopyAnswer(void *data) {
	return new Answer(*static_cast<Answer *>(data));
}

struct CatalogHandle {
	duckdb_catalog handle = nullptr;
	~CatalogHandle() {
		if (handle) {
			duckdb_destroy_catalog(&handle);
		}
	}
};

struct EntryHandle {
	duckdb_catalog_entry handle = nullptr;
	~EntryHandle() {
		if (handle) {
			duckdb_destroy_catalog_entry(&handle);
		}
	}
};

struct ExpressionHandle {
	duckdb_expression handle = nullptr;
	~ExpressionHandle() {
		if (handle) {
			duckdb_destroy_expression(&handle);
		}
	}
};

struct ErrorHandle {
	duckdb_error_data handle = nullptr;
	~ErrorHandle() {
		if (handle) {
			duckdb_destroy_error_data(&handle);
		}
	}
};

constexpr const char *kName = "vesk_temporary_entry";

// The constant text of the call's one argument; throws where it is not one.
std::string ConstantName(duckdb_bind_info info, duckdb_client_context context) {
	if (duckdb_scalar_function_bind_get_argument_count(info) != 1) {
		throw Error(std::string("vesk: ") + kName + " takes one argument, the name of a table");
	}
	ExpressionHandle argument;
	argument.handle = duckdb_scalar_function_bind_get_argument(info, 0);
	if (!argument.handle || !duckdb_expression_is_foldable(argument.handle)) {
		throw Error(std::string("vesk: ") + kName + "(name): the name must be a constant, such as 'orders'");
	}
	handles::Value value;
	ErrorHandle error;
	error.handle = duckdb_expression_fold(context, argument.handle, value.Out());
	if (error.handle && duckdb_error_data_has_error(error.handle)) {
		throw Error(std::string("vesk: ") + kName + "(name): " + duckdb_error_data_message(error.handle));
	}
	if (value.IsNull()) {
		throw Error(std::string("vesk: ") + kName + "(name): the name must not be NULL");
	}
	std::string name = value.Text();
	if (name.empty() || name.size() > kMaxNameBytes) {
		throw Error(std::string("vesk: ") + kName + "(name): the name must have 1 to " +
		            std::to_string(kMaxNameBytes) + " bytes");
	}
	return name;
}

bool HoldsEntry(duckdb_catalog catalog, duckdb_client_context context, const std::string &name) {
	// Tables and views share one namespace in a schema; each kind is asked for by its own type.
	for (duckdb_catalog_entry_type type : {DUCKDB_CATALOG_ENTRY_TYPE_TABLE, DUCKDB_CATALOG_ENTRY_TYPE_VIEW}) {
		EntryHandle entry;
		entry.handle = duckdb_catalog_get_entry(catalog, context, type, "main", name.c_str());
		if (entry.handle) {
			return true;
		}
	}
	return false;
}

void Bind(duckdb_bind_info info) {
	try {
		handles::ClientContext context;
		duckdb_scalar_function_get_client_context(info, context.Out());
		if (!context) {
			throw Error(std::string("vesk: ") + kName + " was bound without its connection");
		}
		std::string name = ConstantName(info, context.Get());
		auto answer = std::make_unique<Answer>();
		CatalogHandle temporary;
		temporary.handle = duckdb_client_context_get_catalog(context.Get(), "temp");
		answer->found = temporary.handle && HoldsEntry(temporary.handle, context.Get(), name);
		duckdb_scalar_function_set_bind_data(info, answer.release(), DeleteAnswer);
		duckdb_scalar_function_set_bind_data_copy(info, CopyAnswer);
	} catch (...) {
		ReportCaught([&](const char *message) { duckdb_scalar_function_bind_set_error(info, message); },
		             "vesk: unexpected failure while binding vesk_temporary_entry");
	}
}

void Execute(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto answer = static_cast<Answer *>(duckdb_scalar_function_get_bind_data(info));
	if (!answer) {
		duckdb_scalar_function_set_error(info, "vesk: vesk_temporary_entry was called without its bind data");
		return;
	}
	idx_t count = duckdb_data_chunk_get_size(input);
	auto *values = static_cast<bool *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < count; row++) {
		values[row] = answer->found;
	}
}

} // namespace

void RegisterTemporaryEntryFunction(duckdb_connection con) {
	handles::ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.Get(), kName);
	duckdb_scalar_function_add_parameter(function.Get(), handles::TypeOf(DUCKDB_TYPE_VARCHAR).Get());
	duckdb_scalar_function_set_return_type(function.Get(), handles::TypeOf(DUCKDB_TYPE_BOOLEAN).Get());
	// Read at every bind: never folded into a plan kept across statements.
	duckdb_scalar_function_set_volatile(function.Get());
	duckdb_scalar_function_set_special_handling(function.Get());
	duckdb_scalar_function_set_bind(function.Get(), Bind);
	duckdb_scalar_function_set_function(function.Get(), Execute);
	if (duckdb_register_scalar_function(con, function.Get()) != DuckDBSuccess) {
		throw Error(std::string("vesk: could not register ") + kName);
	}
}

} // namespace vesk
