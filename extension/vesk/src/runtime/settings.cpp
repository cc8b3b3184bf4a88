/*
 * Registers five options on a DuckDB connection and reads them back through a client context.
 * RegisterSettings passes each option's name, type, default and description through
 * RegisterOption, which turns a refusal into an Error. ReadOption is the common way back:
 * ReadSessionSettings collects the five values into a SessionSettings, and ExternalAccessEnabled
 * uses it for an option of DuckDB's own.
 */
#include "settings.hpp"

namespace vesk {

namespace {

void RegisterOption(duckdb_connection con, const char *name, duckdb_type type, handles::Value default_value,
                    const char *description) {
	handles::ConfigOption option(duckdb_create_config_option());
	duckdb_config_option_set_name(option.Get(), name);
	duckdb_config_option_set_type(option.Get(), handles::TypeOf(type).Get());
	duckdb_config_option_set_default_value(option.Get(), default_value.Get());
	duckdb_config_option_set_description(option.Get(), description);
	if (duckdb_register_config_option(con, option.Get()) == DuckDBError) {
		throw Error(std::string("vesk: could not register setting ") + name);
	}
}

// DuckDB's call wants somewhere to write the option's scope; it is dropped here, as the callers
// need only the value.
handles::Value ReadOption(duckdb_client_context context, const char *name) {
	duckdb_config_option_scope scope;
	return handles::Value(duckdb_client_context_get_config_option(context, name, &scope));
}

// A VARCHAR option's value; unset or NULL reads as the empty string.
std::string ReadTextOption(duckdb_client_context context, const char *name) {
	return ReadOption(context, name).Text();
}

} // namespace

void RegisterSettings(duckdb_connection con) {
	RegisterOption(con, kEnableVeskJoin, DUCKDB_TYPE_BOOLEAN, handles::Value(duckdb_create_bool(true)),
	               "Let the vesk compiler reorder joins of the queries it compiles");
	RegisterOption(con, kNoAssertedKeyElimination, DUCKDB_TYPE_BOOLEAN, handles::Value(duckdb_create_bool(false)),
	               "Keep joins that asserted keys would let the vesk compiler eliminate");
	RegisterOption(con, kDatalogGraphRoad, DUCKDB_TYPE_BOOLEAN, handles::Value(duckdb_create_bool(true)),
	               "Let vesk evaluate a closure or least path values over one edge relation on the graph, "
	               "not round by round");
	RegisterOption(con, kOnnxRuntimeOverridePath, DUCKDB_TYPE_VARCHAR, handles::Value(duckdb_create_varchar("")),
	               "Path of the ONNX Runtime library that vesk loads for in-database inference");
	RegisterOption(con, kGeosLibraryPath, DUCKDB_TYPE_VARCHAR, handles::Value(duckdb_create_varchar("")),
	               "Path of the GEOS C library (libgeos_c) that vesk loads for its geometry functions");
}

SessionSettings ReadSessionSettings(duckdb_client_context context) {
	SessionSettings settings;
	// A null value leaves the member's initialiser in place. Those initialisers match the defaults
	// given at registration (true, false and true for the three flags), so an option that cannot
	// be read behaves like one nobody has set; change both together.
	if (handles::Value value = ReadOption(context, kEnableVeskJoin); !value.IsNull()) {
		settings.enable_vesk_join = duckdb_get_bool(value.Get());
	}
	if (handles::Value value = ReadOption(context, kNoAssertedKeyElimination); !value.IsNull()) {
		settings.no_asserted_key_elimination = duckdb_get_bool(value.Get());
	}
	if (handles::Value value = ReadOption(context, kDatalogGraphRoad); !value.IsNull()) {
		settings.datalog_graph_road = duckdb_get_bool(value.Get());
	}
	settings.onnxruntime_override_path = ReadTextOption(context, kOnnxRuntimeOverridePath);
	settings.geos_library_path = ReadTextOption(context, kGeosLibraryPath);
	return settings;
}

// The null test comes first, so duckdb_get_bool is not handed a null value and an unreadable
// option counts as enabled.
bool ExternalAccessEnabled(duckdb_client_context context) {
	handles::Value value = ReadOption(context, "enable_external_access");
	return value.IsNull() || duckdb_get_bool(value.Get());
}

} // namespace vesk
