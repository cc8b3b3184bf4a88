// SQL surface of the Datalog rules: vesk_register_datalog_rule, vesk_datalog_dependencies() and
// vesk_evaluate_datalog_rules().
#pragma once

#include "../runtime/database_state.hpp"

#include <memory>

namespace vesk {
namespace datalog {

void RegisterDatalogFunctions(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace datalog
} // namespace vesk
