// The graph estimator's featuriser, rebuilt from its JSON form: the engine turns a concept's rows
// into exactly the float32 feature rows the library's featuriser gives the network (z-scores,
// category codes, four calendar features, 16 word-hash buckets; columns in code-point order of
// their keys). Plain C++17: nothing here touches DuckDB, so it is unit-tested on its own against
// golden vectors that the library's own tests check too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace ml {

class FeaturiserError : public std::runtime_error {
public:
	explicit FeaturiserError(const std::string &message) : std::runtime_error(message) {
	}
};

// ---- JSON (the standard JSON writer's output, with the bare tokens NaN, Infinity, -Infinity)

struct JsonValue {
	enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<JsonValue> items;
	// Members in the order written; a repeated key keeps every occurrence (the last one wins on lookup).
	std::vector<std::pair<std::string, JsonValue>> members;

	const JsonValue *Find(const std::string &key) const;
};

JsonValue ParseJson(const std::string &text);

// ---- the word hash and the text splitting of the featuriser

// djb2 over the word's UTF-8 bytes, each read as a signed byte; the 32-bit signed result.
int32_t WordHash(const std::string &word);
// The bucket among `buckets` (floor remainder: never negative).
int64_t WordBucket(const std::string &word, int64_t buckets);
// The text lower-cased as Python's str.lower() does (full mappings, final sigma) and split at runs
// of whitespace as str.split() does. Invalid UTF-8 bytes are kept as they are.
std::vector<std::string> LowerWords(const std::string &text);

// ---- the fitted state

enum class FeatureKind { Numeric, Category, Datetime, Text };

// One column of the concept that the featuriser encodes, with its fitted state.
struct FeatureColumn {
	std::string column;
	FeatureKind kind = FeatureKind::Numeric;
	double mean = 0.0;
	double std = 1.0;
	std::map<std::string, int64_t> codes;
	// Text: the number of feature columns, and whether they hold word-hash counts (else zeros).
	int64_t width = 0;
	bool hashed = false;
};

class Featuriser {
public:
	// Reads the JSON form. Both forms are read: the one that keys the fitted state by
	// "<concept>.<column>" and the one that lists it per concept and column ("features").
	static Featuriser Parse(const std::string &json);

	// The columns encoded for `concept`, among `columns` (the concept's own columns), in the order
	// of the featuriser's passes. Throws for a text column encoded with sentence embeddings, which
	// the engine cannot rebuild.
	std::vector<FeatureColumn> ColumnsFor(const std::string &concept, const std::vector<std::string> &columns) const;

private:
	struct Entry {
		std::string concept;
		std::string column;
		FeatureKind kind;
		double mean = 0.0;
		double std = 1.0;
		std::map<std::string, int64_t> codes;
		int64_t width = 0;
		bool hashed = false;
		bool embedded = false;
	};
	bool per_concept_ = false;
	std::vector<std::string> numeric_names_, category_names_, datetime_names_, text_names_;
	std::vector<Entry> entries_;
};

// The values read for one feature column, one entry per row.
struct ColumnValues {
	// Numeric: the value as a double, nullopt for NULL or a text that is no number.
	std::vector<std::optional<double>> numbers;
	// Category and Text: the value's text, nullopt for NULL.
	std::vector<std::optional<std::string>> texts;
	// Datetime: year, month, day, day of week (Monday 0), nullopt for NULL or no date.
	std::vector<std::optional<std::array<int32_t, 4>>> dates;
};

// The feature rows of `rows` nodes: row-major float32, `Width(columns)` values per row. `values[i]`
// holds the values of `columns[i]`.
struct FeatureMatrix {
	size_t rows = 0;
	size_t width = 0;
	std::vector<float> values;
};
FeatureMatrix BuildFeatures(const std::vector<FeatureColumn> &columns, const std::vector<ColumnValues> &values,
                            size_t rows);

} // namespace ml
} // namespace vesk
