// The engine's configuration options.
#pragma once

#include "scalar_function.hpp"

namespace vesk {

constexpr const char *kEnableVeskJoin = "enable_vesk_join";
constexpr const char *kNoAssertedKeyElimination = "vesk_no_asserted_key_elimination";
constexpr const char *kDatalogGraphRoad = "vesk_datalog_graph_road";
constexpr const char *kOnnxRuntimeOverridePath = "vesk_onnxruntime_override_path";
constexpr const char *kGeosLibraryPath = "vesk_geos_library_path";

void RegisterSettings(duckdb_connection con);
SessionSettings ReadSessionSettings(duckdb_client_context context);
// DuckDB's enable_external_access as the calling connection sees it; true when it cannot be read.
bool ExternalAccessEnabled(duckdb_client_context context);

} // namespace vesk
