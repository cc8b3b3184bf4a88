// The engine's inference functions (vesk_has_onnxruntime, vesk_gnn_infer,
// vesk_onnx_quantile_regress), glue of the engine.
#pragma once

#include "../runtime/database_state.hpp"

#include <memory>

namespace vesk {
namespace ml {

void RegisterMlFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace ml
} // namespace vesk
