// The table function that grounds a prescriptive problem over the current data and solves it.
#pragma once

#include "../ext/database_state.hpp"

namespace vesk {
namespace solver {

// vesk_solve_prescriptive(problem, conflict, solution_limit [, time_limit_sec => seconds]): reads
// the PROBLEM text, grounds every variable, constraint and objective family over the rows the
// catalog maps their concepts to (read on an engine connection: committed data), solves the model
// with HiGHS and returns one row per outcome, solution value and constraint instance.
void RegisterSolveTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace solver
} // namespace vesk
