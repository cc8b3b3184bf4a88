/*
 * Registers the engine's settings as DuckDB config options and reads them back into a
 * SessionSettings for one client context. Both directions name an option by the same constant, so
 * a setting added to RegisterSettings also needs its read in ReadSessionSettings. Flags without a
 * usable value keep what SessionSettings starts with, while paths without one become empty.
 */
#include "settings.hpp"

namespace vesk {

namespace {

// Takes ownership of default_value: it is destroyed here, so callers pass a freshly created value
// and must not use it afterwards.
void RegisterOption(duckdb_connection con, const char *name, duckdb_type type, duckdb_value default_value,
                    const char *description) {
	duckdb_config_option option = duckdb_create_config_option();
	duckdb_config_option_set_name(option, name);
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_config_option_set_type(option, logical);
	duckdb_destroy_logical_type(&logical);
	duckdb_config_option_set_default_value(option, default_value);
	duckdb_destroy_value(&default_value);
	duckdb_config_option_set_description(option, description);
	duckdb_state state = duckdb_register_config_option(con, option);
	// Destroyed before the state is tested, so the handle is freed on the throwing path too.
	duckdb_destroy_config_option(&option);
	if (state == DuckDBError) {
		throw Error(std::string("vesk: could not register setting ") + name);
	}
}

// The caller owns the returned value and must destroy it. The handle can be null, which callers
// test first; the scope DuckDB reports is dropped.
duckdb_value ReadOption(duckdb_client_context context, const char *name) {
	duckdb_config_option_scope scope;
	return duckdb_client_context_get_config_option(context, name, &scope);
}

// A VARCHAR option's value; unset or NULL reads as the empty string.
std::string ReadTextOption(duckdb_client_context context, const char *name) {
	std::string result;
	if (duckdb_value value = ReadOption(context, name)) {
		if (!duckdb_is_null_value(value)) {
			// DuckDB allocates this text, so it is copied into result and then given back through
			// duckdb_free.
			char *text = duckdb_get_varchar(value);
			result = text ? text : "";
			duckdb_free(text);
		}
		duckdb_destroy_value(&value);
	}
	return result;
}

} // namespace

void RegisterSettings(duckdb_connection con) {
	RegisterOption(con, kEnableVeskJoin, DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(true),
	               "Let the vesk compiler reorder joins of the queries it compiles");
	RegisterOption(con, kNoAssertedKeyElimination, DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(false),
	               "Keep joins that asserted keys would let the vesk compiler eliminate");
	RegisterOption(con, kDatalogGraphRoad, DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(true),
	               "Let vesk evaluate a closure or least path values over one edge relation on the graph, "
	               "not round by round");
	RegisterOption(con, kOnnxRuntimeOverridePath, DUCKDB_TYPE_VARCHAR, duckdb_create_varchar(""),
	               "Path of the ONNX Runtime library that vesk loads for in-database inference");
	RegisterOption(con, kGeosLibraryPath, DUCKDB_TYPE_VARCHAR, duckdb_create_varchar(""),
	               "Path of the GEOS C library (libgeos_c) that vesk loads for its geometry functions");
}

SessionSettings ReadSessionSettings(duckdb_client_context context) {
	SessionSettings settings;
	if (duckdb_value value = ReadOption(context, kEnableVeskJoin)) {
		// Two different absences are told apart: the outer test skips a null handle, this one a
		// value that is SQL NULL. The handle is destroyed in the second case as well, so the
		// destroy stays outside this block.
		if (!duckdb_is_null_value(value)) {
			settings.enable_vesk_join = duckdb_get_bool(value);
		}
		duckdb_destroy_value(&value);
	}
	if (duckdb_value value = ReadOption(context, kNoAssertedKeyElimination)) {
		if (!duckdb_is_null_value(value)) {
			settings.no_asserted_key_elimination = duckdb_get_bool(value);
		}
		duckdb_destroy_value(&value);
	}
	if (duckdb_value value = ReadOption(context, kDatalogGraphRoad)) {
		if (!duckdb_is_null_value(value)) {
			settings.datalog_graph_road = duckdb_get_bool(value);
		}
		duckdb_destroy_value(&value);
	}
	settings.onnxruntime_override_path = ReadTextOption(context, kOnnxRuntimeOverridePath);
	settings.geos_library_path = ReadTextOption(context, kGeosLibraryPath);
	return settings;
}

} // namespace vesk
