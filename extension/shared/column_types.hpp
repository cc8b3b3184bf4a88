// Kinds of DuckDB column types both extensions read. Header only.
#pragma once

#include "duckdb_extension.h"

namespace column_types {

// Whole-number column types whose every value a BIGINT holds unchanged (UBIGINT and HUGEINT do not).
inline bool FitsBigint(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
		return true;
	default:
		return false;
	}
}

// Types whose values read as numbers (a TRY_CAST to DOUBLE keeps their value, about).
inline bool IsNumeric(duckdb_type type) {
	if (FitsBigint(type)) {
		return true;
	}
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
		return true;
	default:
		return false;
	}
}

} // namespace column_types
