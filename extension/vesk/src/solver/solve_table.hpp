// The table function that grounds a prescriptive problem over the current data and solves it.
#pragma once

#include "../runtime/database_state.hpp"

namespace vesk {
namespace solver {

// vesk_solve_prescriptive(problem, conflict, solution_limit [, time_limit_sec => seconds]
// [, keep => token]): reads the PROBLEM text, grounds every variable, constraint and objective
// family over the rows the catalog maps their concepts to (read on an engine connection in one
// transaction: committed data), solves the model with HiGHS and returns one row per outcome,
// solution value and constraint instance. With `keep`, the solution and constraint rows are kept
// under the token and only the outcome rows are returned; vesk_solve_rows(token, element_type,
// name) reads the kept rows of one element and vesk_solve_release(token) drops them. Also
// registered here.
void RegisterSolveTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace solver
} // namespace vesk
