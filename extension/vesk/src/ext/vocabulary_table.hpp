// vesk_vocabulary(): the engine's tables of node kinds, aggregates and graph algorithms, one row
// per (vocabulary, entry, field, value), all VARCHAR. The library's own copy of them
// (src/morvik_duckdb/sql/vocabulary.py) is written from it by tools/write_vocabulary.py and
// checked against it by tests/library/layers/test_vocabulary.py.
#pragma once

#include "../runtime/database_state.hpp"

#include <string>
#include <vector>

namespace vesk {

struct VocabularyRow {
	std::string vocabulary;
	std::string entry;
	std::string field;
	std::string value;
};

// Every row vesk_vocabulary() returns, in table order.
std::vector<VocabularyRow> VocabularyRows();

void RegisterVocabularyTable(duckdb_connection con, const std::shared_ptr<DatabaseState> &db);

} // namespace vesk
