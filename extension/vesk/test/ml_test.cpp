// The inference layer without DuckDB: the featuriser's rows rebuilt from its JSON form (against
// the golden vectors that the library's featuriser is tested against too), the word hash and the
// lower-casing, the JSON reader, and the nearest-neighbour quantiles.
#include "ml/featuriser.hpp"
#include "ml/knn_quantiles.hpp"
#include "test_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vesk::ml;

namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string rather
// than an error, which is the case TestGolden tests for first.
std::string ReadFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream buffer;
	buffer << in.rdbuf();
	return buffer.str();
}

// Any word other than the three tested here counts as Text.
FeatureKind KindOf(const std::string &kind) {
	if (kind == "numeric") {
		return FeatureKind::Numeric;
	}
	if (kind == "category") {
		return FeatureKind::Category;
	}
	if (kind == "datetime") {
		return FeatureKind::Datetime;
	}
	return FeatureKind::Text;
}

// The engine's reading of one golden column, in the order of `columns`.
std::vector<ColumnValues> ValuesFor(const std::vector<FeatureColumn> &columns, const JsonValue &golden) {
	// One slot per requested column keeps the result parallel to `columns`; a column with no
	// golden entry keeps its empty vectors.
	std::vector<ColumnValues> out(columns.size());
	for (size_t i = 0; i < columns.size(); i++) {
		// Matched by name, not position, because the featuriser chooses the order of `columns` and
		// the golden file has its own.
		for (const JsonValue &column : golden.Find("columns")->items) {
			if (column.Find("name")->text != columns[i].column) {
				continue;
			}
			for (const JsonValue &v : column.Find("engine_values")->items) {
				// A null still adds an entry, as nullopt, so that entry n stays the value of row
				// n.
				bool null = v.kind == JsonValue::Kind::Null;
				switch (KindOf(column.Find("kind")->text)) {
				case FeatureKind::Numeric:
					out[i].numbers.push_back(null ? std::nullopt : std::optional<double>(v.number));
					break;
				case FeatureKind::Category:
				case FeatureKind::Text:
					out[i].texts.push_back(null ? std::nullopt : std::optional<std::string>(v.text));
					break;
				case FeatureKind::Datetime:
					if (null) {
						out[i].dates.push_back(std::nullopt);
					} else {
						// A date is an array of numbers whose first four items are read, so the
						// golden file must give at least four for a date that is not null.
						out[i].dates.push_back(std::array<int32_t, 4> {
						    static_cast<int32_t>(v.items[0].number), static_cast<int32_t>(v.items[1].number),
						    static_cast<int32_t>(v.items[2].number), static_cast<int32_t>(v.items[3].number)});
					}
					break;
				}
			}
		}
	}
	return out;
}

// Stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits agree.
bool SameBits(float a, float b) {
	return std::memcmp(&a, &b, sizeof a) == 0;
}

// Checks the word splitting and hashing first and whole rows after them, so a row mismatch can be
// read together with the results of the steps that text features rest on.
void TestGolden(const std::string &path) {
	std::string text = ReadFile(path);
	CHECK(!text.empty());
	// ParseJson refuses empty text by throwing, as TestJson shows, and nothing here would catch
	// it, so the test ends first.
	if (text.empty()) {
		return;
	}
	JsonValue golden = ParseJson(text);
	for (const JsonValue &w : golden.Find("words")->items) {
		std::vector<std::string> expected;
		for (const JsonValue &word : w.Find("words")->items) {
			expected.push_back(word.text);
		}
		// The words must agree in order and number, not just as a set.
		bool same = LowerWords(w.Find("text")->text) == expected;
		if (!same) {
			std::printf("  words of: %s\n", w.Find("text")->text.c_str());
		}
		CHECK(same);
	}
	for (const JsonValue &h : golden.Find("hashes")->items) {
		CHECK(WordHash(h.Find("word")->text) == static_cast<int32_t>(h.Find("hash")->number));
		CHECK(WordBucket(h.Find("word")->text, 16) == static_cast<int64_t>(h.Find("bucket")->number));
	}
	for (const JsonValue &c : golden.Find("cases")->items) {
		std::vector<std::string> names;
		for (const JsonValue &column : c.Find("columns")->items) {
			names.push_back(column.Find("name")->text);
		}
		const JsonValue &expected = *c.Find("features");
		// Both forms of the JSON give the same rows.
		for (const char *form : {"json", "json_dotted_keys"}) {
			// The golden file holds each featuriser as a string of JSON inside its own JSON, so it
			// is parsed a second time here.
			Featuriser f = Featuriser::Parse(c.Find(form)->text);
			std::vector<FeatureColumn> columns = f.ColumnsFor(c.Find("concept")->text, names);
			// Both arguments follow the order of `columns`, so the values are gathered only after
			// ColumnsFor has settled it.
			FeatureMatrix m = BuildFeatures(columns, ValuesFor(columns, c), expected.items.size());
			CHECK(m.rows == expected.items.size());
			CHECK(!expected.items.empty() && m.width == expected.items[0].items.size());
			if (m.rows != expected.items.size() || m.width != expected.items[0].items.size()) {
				continue;
			}
			int mismatches = 0;
			for (size_t r = 0; r < m.rows; r++) {
				for (size_t k = 0; k < m.width; k++) {
					// JSON numbers are read as double; the narrowing to float has to come before
					// the comparison of bits.
					float want = static_cast<float>(expected.items[r].items[k].number);
					// Rows lie one after another: with a width of 3, row 1 column 2 is at 1 * 3 +
					// 2 = 5.
					if (!SameBits(m.values[r * m.width + k], want)) {
						// The increment runs for each mismatch, but only the first five are
						// printed. Nine significant digits are enough to tell any two floats
						// apart.
						if (mismatches++ < 5) {
							std::printf("  %s row %zu column %zu: %.9g, expected %.9g\n", form, r, k,
							            m.values[r * m.width + k], want);
						}
					}
				}
			}
			CHECK(mismatches == 0);
		}
	}
}

// A featuriser of one concept and its values, for the reader's edge cases.
FeatureMatrix Rows(const std::string &json, const std::string &concept, const std::vector<std::string> &names,
                   const std::vector<ColumnValues> &values, size_t rows) {
	// Lets an exception from the parse, the column choice or the build pass to the caller, which
	// counts it as a refusal.
	std::vector<FeatureColumn> columns = Featuriser::Parse(json).ColumnsFor(concept, names);
	std::vector<ColumnValues> ordered;
	// `values` is parallel to `names`, but BuildFeatures takes them parallel to `columns`, so they
	// are put in that order by name. The names must be distinct: a repeated one would add its
	// values twice and shift those behind it.
	for (const FeatureColumn &c : columns) {
		for (size_t i = 0; i < names.size(); i++) {
			if (names[i] == c.column) {
				ordered.push_back(values[i]);
			}
		}
	}
	return BuildFeatures(columns, ordered, rows);
}

// Fills only the numbers; the lists of texts and dates stay empty, as for a numeric column in
// ValuesFor.
ColumnValues Numbers(std::vector<std::optional<double>> v) {
	ColumnValues c;
	c.numbers = std::move(v);
	return c;
}

// Serves category and text columns alike, since both are read from `texts`.
ColumnValues Texts(std::vector<std::optional<std::string>> v) {
	ColumnValues c;
	c.texts = std::move(v);
	return c;
}

void TestReaderCases() {
	struct Case {
		const char *name;
		std::string json;
		std::string concept;
		std::vector<std::string> names;
		std::vector<ColumnValues> values;
		// Stated apart from the values, so it must equal the length of each value list in the
		// case.
		size_t rows;
		std::vector<float> expected; // row-major; empty when the reader must refuse
	};
	// The same column name under two concepts. Person.age has mean 10 and deviation 2, so 14 gives
	// (14 - 10) / 2 = 2, and a NULL, taken as 0 before scaling, gives (0 - 10) / 2 = -5.
	// Company.age gives (7 - 6) / 1 = 1.
	const std::string dotted_two_concepts =
	    R"({"category": [], "continuous": ["age"], "datetime": [], "integer": [], "text": [], "category_maps": {},)"
	    R"( "continuous_stats": {"Person.age": [10.0, 2.0], "Company.age": [6.0, 1.0]}, "text_dims": {}})";
	// The key A.b.c can be split as A and b.c or as A.b and c; only the list tells them apart. For
	// A, 110 gives (110 - 100) / 10 = 1, where the dotted key's statistics would give 109. For
	// A.b, 3 gives (3 - 1) / 1 = 2.
	const std::string ambiguous =
	    R"({"category": [], "continuous": ["c", "b.c"], "datetime": [], "integer": [], "text": [], "category_maps": {},)"
	    R"( "continuous_stats": {"A.b.c": [1.0, 1.0]}, "text_dims": {}, "features": [)"
	    R"({"concept": "A.b", "column": "c", "kind": "continuous", "stats": [1.0, 1.0]},)"
	    R"( {"concept": "A", "column": "b.c", "kind": "continuous", "stats": [100.0, 10.0]}]})";
	// In the category cases b has code 1, while an unseen value and a NULL both fall to 0. Once
	// the map has an entry named missing, a NULL takes that entry's code instead, here 1.
	std::vector<Case> cases = {
	    {"the concept's own statistics, a NULL as 0", dotted_two_concepts, "Person", {"age"},
	     {Numbers({14.0, std::nullopt})}, 2, {2.0f, -5.0f}},
	    {"another concept's statistics", dotted_two_concepts, "Company", {"age"}, {Numbers({7.0})}, 1, {1.0f}},
	    {"a listed column the concept lacks gives the zero column", dotted_two_concepts, "Person", {"other"},
	     {Numbers({3.0})}, 1, {0.0f}},
	    {"names with full stops: the list names concept and column", ambiguous, "A", {"b.c"}, {Numbers({110.0})},
	     1, {1.0f}},
	    {"names with full stops: the other concept", ambiguous, "A.b", {"c"}, {Numbers({3.0})}, 1, {2.0f}},
	    {"NaN statistics of an empty fit", R"({"continuous": ["x"], "continuous_stats": {"P.x": [NaN, NaN]}})", "P",
	     {"x"}, {Numbers({1.0})}, 1, {std::nanf("")}},
	    {"unseen and NULL category values", R"({"category": ["c"], "category_maps": {"P.c": {"a": 0, "b": 1}}})", "P",
	     {"c"}, {Texts({"b", "zzz", std::nullopt})}, 3, {1.0f, 0.0f, 0.0f}},
	    {"NULL category takes the code of missing",
	     R"({"category": ["c"], "category_maps": {"P.c": {"a": 0, "missing": 1}}})", "P", {"c"},
	     {Texts({std::nullopt})}, 1, {1.0f}},
	    {"a zero-encoded text keeps its width",
	     R"({"features": [{"concept": "P", "column": "t", "kind": "text", "encoding": "zero", "width": 3}]})", "P",
	     {"t"}, {Texts({"a b"})}, 1, {0.0f, 0.0f, 0.0f}},
	    {"a sentence-model text is refused (dotted form)",
	     R"({"text": ["t"], "text_dims": {"P.t": 384}})", "P", {"t"}, {Texts({"a"})}, 1, {}},
	    {"a text width beyond any featuriser is refused",
	     R"({"features": [{"concept": "P", "column": "t", "kind": "text", "encoding": "zero", "width": 1e12}]})", "P",
	     {"t"}, {Texts({"a"})}, 1, {}},
	    {"a text width that is no whole number is refused", R"({"text": ["t"], "text_dims": {"P.t": NaN}})", "P",
	     {"t"}, {Texts({"a"})}, 1, {}},
	    {"a category code that is no whole number is refused",
	     R"({"category": ["c"], "category_maps": {"P.c": {"a": 0.5}}})", "P", {"c"}, {Texts({"a"})}, 1, {}},
	    {"a sentence-model text is refused (listed form)",
	     R"({"features": [{"concept": "P", "column": "t", "kind": "text", "encoding": "embedding", "width": 8}]})",
	     "P", {"t"}, {Texts({"a"})}, 1, {}},
	};
	for (const Case &c : cases) {
		bool ok = true;
		// Only FeaturiserError counts as a refusal; any other exception leaves the test.
		try {
			FeatureMatrix m = Rows(c.json, c.concept, c.names, c.values, c.rows);
			// Coming this far without a throw is itself a failure when `expected` is empty. The
			// size test also keeps the loop below inside `expected`.
			ok = !c.expected.empty() && m.values.size() == c.expected.size();
			for (size_t i = 0; ok && i < m.values.size(); i++) {
				// NaNs may differ in sign or payload after arithmetic, so two of them agree here
				// whatever their bits.
				ok = SameBits(m.values[i], c.expected[i]) || (std::isnan(m.values[i]) && std::isnan(c.expected[i]));
			}
		} catch (const FeaturiserError &) {
			// A refusal is right only for a case that lists no expected values.
			ok = c.expected.empty();
		}
		if (!ok) {
			std::printf("  case: %s\n", c.name);
		}
		CHECK(ok);
	}
}

void TestJson() {
	// In a raw literal the escapes reach the parser unchanged. The pair d83d de00 joins to
	// U+1F600, four bytes in UTF-8, and e9 becomes two. -Infinity is not standard JSON but has to
	// be read.
	JsonValue v = ParseJson(R"({"a": [1, -2.5e3, true, false, null], "s": "\u00e9\ud83d\ude00\n\"", "n": -Infinity})");
	CHECK(v.Find("a")->items.size() == 5);
	CHECK(v.Find("a")->items[1].number == -2500.0);
	CHECK(v.Find("a")->items[2].boolean && !v.Find("a")->items[3].boolean);
	CHECK(v.Find("a")->items[4].kind == JsonValue::Kind::Null);
	CHECK(v.Find("s")->text == "\xc3\xa9\xf0\x9f\x98\x80\n\"");
	// isinf holds for both signs, so the sign is tested separately.
	CHECK(std::isinf(v.Find("n")->number) && v.Find("n")->number < 0);
	// In turn: no value, an unclosed object, a trailing comma, a missing colon, an unclosed
	// string, text after the value and a literal cut short.
	for (const char *bad : {"", "{", "[1,]", "{\"a\" 1}", "\"open", "[1] 2", "tru"}) {
		bool refused = false;
		try {
			ParseJson(bad);
		} catch (const FeaturiserError &) {
			refused = true;
		}
		if (!refused) {
			std::printf("  accepted: %s\n", bad);
		}
		CHECK(refused);
	}
}

void TestQuantiles() {
	// Halfway between 1 and 3 is 1 + 0.5 * 2 = 2. A single value is its own quantile, and an empty
	// list gives NaN instead of reading an element.
	CHECK(QuantileOfSorted({1.0, 3.0}, 0.5) == 2.0);
	CHECK(QuantileOfSorted({5.0}, 0.9) == 5.0);
	CHECK(std::isnan(QuantileOfSorted({}, 0.5)));
	// Two clusters of labelled rows; each query takes its own cluster's targets.
	std::vector<FeatureRow> labelled = {{0.0}, {0.1}, {0.2}, {10.0}, {10.1}, {10.2}};
	std::vector<std::optional<double>> targets = {1.0, 2.0, 3.0, 100.0, 200.0, 300.0};
	// With three neighbours, 0.05 draws on the targets 1, 2, 3 and 10.05 on 100, 200, 300, so the
	// middle quantiles must be 2 and 200.
	auto q = KnnQuantiles(labelled, targets, {{0.05}, {10.05}, {std::nullopt}}, 3);
	CHECK(q.size() == 3);
	CHECK(q[0].size() == kQuantileCount);
	CHECK(std::abs(q[0][499] - 2.0) < 1e-12 && q[0].front() >= 1.0 && q[0].back() <= 3.0);
	CHECK(std::abs(q[1][499] - 200.0) < 1e-12);
	CHECK(std::is_sorted(q[1].begin(), q[1].end()));
	// A missing feature sits at the mean (5.1): the three nearest are the left cluster's top and
	// the right cluster's bottom rows, whichever are nearer; the quantiles stay within the targets.
	CHECK(q[2].front() >= 1.0 && q[2].back() <= 300.0);
	// Labelled rows without a target are left out; with none left every quantile is NaN.
	auto none = KnnQuantiles({{1.0}}, {std::nullopt}, {{1.0}}, 5);
	CHECK(none.size() == 1 && std::isnan(none[0][0]));
	// Five neighbours are asked for but only one row has a target, so its 4 fills the quantiles
	// however far away the query is.
	auto fewer = KnnQuantiles({{1.0}, {2.0}}, {4.0, std::nullopt}, {{9.0}}, 5);
	CHECK(fewer[0].front() == 4.0 && fewer[0].back() == 4.0);
}

void TestModelFileShape() {
	// ir_version 8, then a graph of two bytes: a ModelProto's shape.
	const std::string model("\x08\x08\x3a\x02\x0a\x00", 6);
	// 0x08 is field 1 as a varint, here 8; 0x3a is field 7 with a length, here the 2 bytes that
	// follow. The strings with zero bytes are built with explicit lengths, as a plain literal
	// would end at the first zero.
	CHECK(LooksLikeOnnxModel(model));
	CHECK(!LooksLikeOnnxModel(""));
	CHECK(!LooksLikeOnnxModel("not a model"));
	CHECK(!LooksLikeOnnxModel(std::string("\x08\x08", 2)));             // no graph
	CHECK(!LooksLikeOnnxModel(std::string("\x3a\x05\x0a\x00", 4)));     // length beyond the end
	CHECK(!LooksLikeOnnxModel(std::string("\x08\xff\xff", 3)));          // varint cut short
	CHECK(!LooksLikeOnnxModel(std::string("\x3a\x00\x0f", 3)));          // wire type 7
	CHECK(!LooksLikeOnnxModel("{\"model\": 1}\n"));
}

} // namespace

int main(int argc, char **argv) {
	TestJson();
	TestReaderCases();
	TestQuantiles();
	TestModelFileShape();
	// Running without the golden file counts as a failure, so a forgotten argument cannot pass for
	// a clean run.
	if (argc > 1) {
		TestGolden(argv[1]);
	} else {
		std::printf("FAILED: no golden vector file given\n");
		failures++;
	}
	if (failures) {
		std::printf("%d check(s) failed\n", failures);
	}
	return failures;
}
