// Shared definitions for every engine translation unit that talks to DuckDB.
#pragma once

#include "duckdb_extension.h"
#include "wire/utf8.hpp"

#include <stdexcept>
#include <string>

DUCKDB_EXTENSION_EXTERN

namespace vesk {

// The one exception type the engine throws for an error the caller should see.
// It is caught at every C callback boundary and reported through DuckDB's error setters.
class Error : public std::runtime_error {
public:
	explicit Error(const std::string &message) : std::runtime_error(message) {
	}
};

// A message as it may be handed to DuckDB's error setters: messages echo names and values,
// which may hold bytes that are not UTF-8; those are written as \xNN.
inline std::string ErrorText(const char *message) {
	return wire::EscapeInvalidUtf8(message);
}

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

} // namespace vesk
