/*
 * Reads a featuriser's JSON description and turns table columns into a matrix of floats. Parse
 * reads the text through JsonReader and keeps an entry for each feature, in either of two JSON
 * layouts. ColumnsFor then picks the entries of one concept whose columns are present, and
 * BuildFeatures takes that list with the matching column values and fills the matrix. Text
 * features lower-case and split the text, then count words by hash bucket. The hash, the
 * lower-casing and the column order all decide which number lands where, so a change to one of
 * them changes the matrix for the same input.
 */
#include "ml/featuriser.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace vesk {
namespace ml {

namespace {
#include "ml/unicode_tables.inc"

// ---- JSON

void AppendUtf8(uint32_t cp, std::string &out) {
	// Each branch spreads the code point over one more byte, six low bits to a continuation byte.
	// For 0xE9 the two-byte branch gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
	if (cp < 0x80) {
		out += static_cast<char>(cp);
	} else if (cp < 0x800) {
		out += static_cast<char>(0xC0 | (cp >> 6));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	} else if (cp < 0x10000) {
		out += static_cast<char>(0xE0 | (cp >> 12));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | (cp >> 18));
		out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	}
}


// A recursive-descent reader with a single cursor, pos_. Each method starts at the cursor and
// leaves it just past what it read; any error throws, so no partial value is returned.
class JsonReader {
public:
	// The text is held by reference and must outlive the reader.
	explicit JsonReader(const std::string &text) : s_(text) {
	}

	JsonValue Document() {
		JsonValue value = Value(0);
		Space();
		if (pos_ != s_.size()) {
			Fail("text after the value");
		}
		return value;
	}

private:
	[[noreturn]] void Fail(const std::string &what) const {
		throw FeaturiserError("featuriser JSON: " + what + " at offset " + std::to_string(pos_));
	}

	void Space() {
		while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
			pos_++;
		}
	}

	// The cursor moves only on a match, so callers can try one word after another. compare cuts
	// the range at the end of the text, so a truncated word such as "nul" does not match, but pos_
	// itself must not lie past the end.
	bool Take(const char *word) {
		size_t n = std::char_traits<char>::length(word);
		if (s_.compare(pos_, n, word) == 0) {
			pos_ += n;
			return true;
		}
		return false;
	}

	JsonValue Value(int depth) {
		// The limit bounds the recursion, and with it the stack: the outermost value has depth 0,
		// and a value at depth 65 is refused.
		if (depth > 64) {
			Fail("nesting too deep");
		}
		Space();
		if (pos_ >= s_.size()) {
			Fail("missing value");
		}
		JsonValue v;
		char c = s_[pos_];
		if (c == '{') {
			pos_++;
			v.kind = JsonValue::Kind::Object;
			Space();
			// The empty object is settled before the loop, because the loop demands a member name
			// on every turn; a comma straight before '}' therefore fails.
			if (pos_ < s_.size() && s_[pos_] == '}') {
				pos_++;
				return v;
			}
			while (true) {
				Space();
				if (pos_ >= s_.size() || s_[pos_] != '"') {
					Fail("expected a member name");
				}
				std::string key = String();
				Space();
				if (pos_ >= s_.size() || s_[pos_] != ':') {
					Fail("expected ':'");
				}
				pos_++;
				// Members are kept in reading order, duplicates included; JsonValue::Find decides
				// which of them counts.
				v.members.emplace_back(std::move(key), Value(depth + 1));
				Space();
				if (pos_ < s_.size() && s_[pos_] == ',') {
					pos_++;
					continue;
				}
				if (pos_ < s_.size() && s_[pos_] == '}') {
					pos_++;
					return v;
				}
				Fail("expected ',' or '}'");
			}
		}
		if (c == '[') {
			pos_++;
			v.kind = JsonValue::Kind::Array;
			Space();
			if (pos_ < s_.size() && s_[pos_] == ']') {
				pos_++;
				return v;
			}
			while (true) {
				v.items.push_back(Value(depth + 1));
				Space();
				if (pos_ < s_.size() && s_[pos_] == ',') {
					pos_++;
					continue;
				}
				if (pos_ < s_.size() && s_[pos_] == ']') {
					pos_++;
					return v;
				}
				Fail("expected ',' or ']'");
			}
		}
		if (c == '"') {
			v.kind = JsonValue::Kind::String;
			v.text = String();
			return v;
		}
		if (Take("null")) {
			// The value stays as it was constructed: null sets no kind of its own.
			return v;
		}
		if (Take("true") || Take("false")) {
			v.kind = JsonValue::Kind::Bool;
			// Take has moved past the word, so its last two letters tell which it was: "true" ends
			// in 'u', 'e' and "false" in 's', 'e'.
			v.boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
			return v;
		}
		v.kind = JsonValue::Kind::Number;
		// NaN and the infinities are not standard JSON, but are read as numbers here. They have to
		// be tried before the digit scan, which would take just the '-' of "-Infinity" and fail on
		// it. WholeNumber refuses them later where an integer is needed.
		if (Take("NaN")) {
			v.number = std::numeric_limits<double>::quiet_NaN();
			return v;
		}
		if (Take("Infinity")) {
			v.number = std::numeric_limits<double>::infinity();
			return v;
		}
		if (Take("-Infinity")) {
			v.number = -std::numeric_limits<double>::infinity();
			return v;
		}
		size_t start = pos_;
		// The scan is loose and takes any run of these characters; strtod judges the form. It must
		// use up the whole run, so "1.5e3" gives 1500 while "1-2" stops at the '-' and is refused.
		while (pos_ < s_.size() && std::string("+-0123456789.eE").find(s_[pos_]) != std::string::npos) {
			pos_++;
		}
		if (start == pos_) {
			Fail("unexpected character");
		}
		std::string number = s_.substr(start, pos_ - start);
		char *end = nullptr;
		v.number = std::strtod(number.c_str(), &end);
		if (!end || *end != '\0') {
			Fail("malformed number");
		}
		return v;
	}

	uint32_t Hex4() {
		// One check covers all four digits, so the loop can index without looking for the end.
		if (pos_ + 4 > s_.size()) {
			Fail("short \\u escape");
		}
		uint32_t value = 0;
		for (int i = 0; i < 4; i++) {
			char h = s_[pos_++];
			value <<= 4;
			if (h >= '0' && h <= '9') {
				value |= static_cast<uint32_t>(h - '0');
			} else if (h >= 'a' && h <= 'f') {
				value |= static_cast<uint32_t>(h - 'a' + 10);
			} else if (h >= 'A' && h <= 'F') {
				value |= static_cast<uint32_t>(h - 'A' + 10);
			} else {
				Fail("bad \\u escape");
			}
		}
		return value;
	}

	// Expects the cursor on the opening quote, which both callers have checked. Bytes other than
	// quotes and backslashes are copied unchanged, so UTF-8 in the text passes through undecoded.
	std::string String() {
		pos_++; // the opening quote
		std::string out;
		while (true) {
			if (pos_ >= s_.size()) {
				Fail("unterminated string");
			}
			char c = s_[pos_++];
			if (c == '"') {
				return out;
			}
			if (c != '\\') {
				out += c;
				continue;
			}
			if (pos_ >= s_.size()) {
				Fail("unterminated escape");
			}
			char e = s_[pos_++];
			switch (e) {
			case '"':
			case '\\':
			case '/':
				out += e;
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'n':
				out += '\n';
				break;
			case 'r':
				out += '\r';
				break;
			case 't':
				out += '\t';
				break;
			case 'u': {
				uint32_t cp = Hex4();
				if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
					size_t back = pos_;
					pos_ += 2;
					uint32_t low = Hex4();
					if (low >= 0xDC00 && low <= 0xDFFF) {
						cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
					} else {
						// The second escape is no low surrogate, so the cursor goes back and the
						// next turn reads it as a character of its own. The high one is left alone
						// and becomes '?'.
						pos_ = back;
					}
				}
				// A lone surrogate cannot be UTF-8; the featuriser's writer encodes it as '?'.
				AppendUtf8(cp >= 0xD800 && cp <= 0xDFFF ? '?' : cp, out);
				break;
			}
			default:
				Fail("bad escape");
			}
		}
	}

	const std::string &s_;
	size_t pos_ = 0;
};

// ---- UTF-8 and the interpreter's lower-casing

constexpr uint32_t kInvalid = 0xFFFFFFFF;

// Decodes the code points of `text`; an invalid byte becomes kInvalid | byte << 8 (kept as is).
std::vector<uint32_t> Decode(const std::string &text) {
	std::vector<uint32_t> out;
	size_t i = 0;
	auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
	while (i < text.size()) {
		unsigned char c = byte(i);
		// The lead byte's top bits give the length: 110 for two bytes, 1110 for three, 11110 for
		// four. A stray continuation byte matches none and gets 0, which marks it invalid.
		size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
		// A sequence cut off by the end of the text is invalid too; testing this first keeps the
		// loop below inside the string.
		bool ok = n > 0 && i + n <= text.size();
		uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
		for (size_t k = 1; ok && k < n; k++) {
			if ((byte(i + k) & 0xC0) != 0x80) {
				ok = false;
			}
			cp = (cp << 6) | (byte(i + k) & 0x3F);
		}
		if (!ok) {
			// The byte is stored as 0xFFFFFF00 + c, far above any decoded value, which has at most
			// 21 bits. Only this one byte is skipped, so decoding resumes at the next: a lone 0xE9
			// becomes 0xFFFFFFE9 and Encode turns it back into 0xE9.
			out.push_back(kInvalid - 0xFF + c);
			i++;
			continue;
		}
		out.push_back(cp);
		i += n;
	}
	return out;
}

bool IsInvalid(uint32_t cp) {
	return cp >= kInvalid - 0xFF;
}

void Encode(uint32_t cp, std::string &out) {
	// Has to come before AppendUtf8, which would write the marker as a four-byte sequence instead
	// of the original byte.
	if (IsInvalid(cp)) {
		out += static_cast<char>(cp - (kInvalid - 0xFF));
		return;
	}
	AppendUtf8(cp, out);
}

// Binary search over inclusive [first, last] pairs. The table must be in ascending order without
// overlaps, or matches are missed.
template <size_t N>
bool InRanges(const uint32_t (&table)[N][2], uint32_t cp) {
	size_t lo = 0, hi = N;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (cp < table[mid][0]) {
			hi = mid;
		} else if (cp > table[mid][1]) {
			lo = mid + 1;
		} else {
			return true;
		}
	}
	return false;
}

bool IsSpace(uint32_t cp) {
	// binary_search relies on kWhitespace being in ascending order.
	return std::binary_search(std::begin(kWhitespace), std::end(kWhitespace), cp);
}

bool IsCased(uint32_t cp) {
	return !IsInvalid(cp) && InRanges(kCased, cp);
}

bool IsCaseIgnorable(uint32_t cp) {
	return !IsInvalid(cp) && InRanges(kCaseIgnorable, cp);
}

// Finds the first row whose key is not below cp, so kLowerMap must be sorted by its first column.
// The result points at the replacement code points within that row; null means the character stays
// as it is.
const uint32_t *LowerOf(uint32_t cp) {
	size_t lo = 0, hi = sizeof(kLowerMap) / sizeof(kLowerMap[0]);
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (kLowerMap[mid][0] < cp) {
			lo = mid + 1;
		} else {
			hi = mid;
		}
	}
	if (lo < sizeof(kLowerMap) / sizeof(kLowerMap[0]) && kLowerMap[lo][0] == cp) {
		return &kLowerMap[lo][1];
	}
	return nullptr;
}

// Capital sigma lowers to final sigma after a cased letter (case-ignorables skipped) and not
// before one.
uint32_t LowerSigma(const std::vector<uint32_t> &cps, size_t i) {
	// Looks at the original code points, not the lowered ones. A sigma ending a word after a
	// letter gives 0x3C2; one at the start of a word, or standing alone, has no cased letter
	// before it and gives 0x3C3.
	size_t j = i;
	while (j > 0 && IsCaseIgnorable(cps[j - 1])) {
		j--;
	}
	bool final_sigma = j > 0 && IsCased(cps[j - 1]);
	if (final_sigma) {
		size_t k = i + 1;
		while (k < cps.size() && IsCaseIgnorable(cps[k])) {
			k++;
		}
		final_sigma = k == cps.size() || !IsCased(cps[k]);
	}
	return final_sigma ? 0x3C2 : 0x3C3;
}

} // namespace

// For a repeated name the last member wins. The pointer refers into this value and is good only as
// long as its members are left unchanged; values read as arrays or scalars have no members and
// give null.
const JsonValue *JsonValue::Find(const std::string &key) const {
	const JsonValue *found = nullptr;
	for (const auto &member : members) {
		if (member.first == key) {
			found = &member.second;
		}
	}
	return found;
}

JsonValue ParseJson(const std::string &text) {
	return JsonReader(text).Document();
}

int32_t WordHash(const std::string &word) {
	// Multiply by 33 and add, in unsigned arithmetic so that overflow wraps modulo 2^32 instead of
	// being undefined. "a" gives 5381 * 33 + 97 = 177670.
	uint32_t h = 5381;
	for (unsigned char b : word) {
		// Bytes from 128 up count as negative (0xE9 as -23). Spelling this out keeps the hash the
		// same whether the platform's char is signed or not.
		int32_t c = b < 128 ? b : static_cast<int32_t>(b) - 256;
		h = h * 33u + static_cast<uint32_t>(c);
	}
	return static_cast<int32_t>(h);
}

int64_t WordBucket(const std::string &word, int64_t buckets) {
	// The hash may be negative, and % keeps the sign of the dividend: -5 % 16 is -5, which is
	// moved to bucket 11. buckets must be above zero.
	int64_t r = static_cast<int64_t>(WordHash(word)) % buckets;
	return r < 0 ? r + buckets : r;
}

std::vector<std::string> LowerWords(const std::string &text) {
	// The whole text is lowered before it is split, since the form of a sigma depends on its
	// neighbours. Words come back in text order with repeats, which BuildFeatures counts.
	std::vector<uint32_t> cps = Decode(text);
	std::vector<uint32_t> lowered;
	lowered.reserve(cps.size());
	for (size_t i = 0; i < cps.size(); i++) {
		uint32_t cp = cps[i];
		if (cp == 0x3A3) {
			lowered.push_back(LowerSigma(cps, i));
			continue;
		}
		const uint32_t *low = IsInvalid(cp) ? nullptr : LowerOf(cp);
		if (!low) {
			lowered.push_back(cp);
			continue;
		}
		// One character may lower to as many as three; a zero ends a shorter replacement.
		for (int k = 0; k < 3 && low[k]; k++) {
			lowered.push_back(low[k]);
		}
	}
	std::vector<std::string> words;
	std::string word;
	bool in_word = false;
	for (uint32_t cp : lowered) {
		if (!IsInvalid(cp) && IsSpace(cp)) {
			if (in_word) {
				words.push_back(word);
				word.clear();
				in_word = false;
			}
			continue;
		}
		// An invalid byte is no whitespace, so it stays part of its word and reaches the hash
		// unchanged.
		Encode(cp, word);
		in_word = true;
	}
	// Text that does not end in whitespace still has its last word pending here.
	if (in_word) {
		words.push_back(word);
	}
	return words;
}

// ---- the featuriser's JSON form

namespace {

std::vector<std::string> Names(const JsonValue &form, const char *member) {
	std::vector<std::string> out;
	const JsonValue *array = form.Find(member);
	// A missing array means no columns of that kind, not an error; items that are not strings are
	// passed over.
	if (!array) {
		return out;
	}
	for (const JsonValue &item : array->items) {
		if (item.kind == JsonValue::Kind::String) {
			out.push_back(item.text);
		}
	}
	return out;
}

// An integer of the form: a finite whole number within `limit` either side of 0.
int64_t WholeNumber(const JsonValue &value, double limit, const char *what) {
	// The range and finiteness tests must precede the cast, because converting a NaN or an
	// out-of-range double to an integer is undefined.
	double v = value.number;
	if (value.kind != JsonValue::Kind::Number || !std::isfinite(v) || std::floor(v) != v || std::fabs(v) > limit) {
		throw FeaturiserError(std::string("featuriser JSON: ") + what + " is not a whole number in range");
	}
	return static_cast<int64_t>(v);
}

// The widest text feature the reader builds.
constexpr double kMaxWidth = 1 << 16;

std::map<std::string, int64_t> Codes(const JsonValue &map) {
	std::map<std::string, int64_t> codes;
	for (const auto &member : map.members) {
		// The limit is 2^53, up to which a double holds every whole number exactly. A category
		// named twice keeps its later code.
		codes[member.first] = WholeNumber(member.second, 9007199254740992.0, "a category code");
	}
	return codes;
}

void Stats(const JsonValue &pair, double &mean, double &std) {
	if (pair.items.size() != 2) {
		throw FeaturiserError("featuriser JSON: a continuous statistic is not a [mean, std] pair");
	}
	mean = pair.items[0].number;
	std = pair.items[1].number;
}

FeatureKind KindNamed(const std::string &kind) {
	// Integers are standardised just like continuous values, so both become Numeric.
	if (kind == "continuous" || kind == "integer") {
		return FeatureKind::Numeric;
	}
	if (kind == "category") {
		return FeatureKind::Category;
	}
	if (kind == "datetime") {
		return FeatureKind::Datetime;
	}
	if (kind == "text") {
		return FeatureKind::Text;
	}
	throw FeaturiserError("featuriser JSON: unknown feature kind '" + kind + "'");
}

// Shared by three steps that must agree: Parse gives hashed columns this width, ColumnsFor
// recognises them by it in the keyed form, and BuildFeatures sizes its count arrays with it.
constexpr int64_t kHashWidth = 16;

} // namespace

Featuriser Featuriser::Parse(const std::string &json) {
	JsonValue form = ParseJson(json);
	if (form.kind != JsonValue::Kind::Object) {
		throw FeaturiserError("featuriser JSON: not an object");
	}
	Featuriser f;
	// The presence of "features" selects the layout, and per_concept_ records the choice for
	// ColumnsFor, which matches entries differently in each.
	if (const JsonValue *features = form.Find("features")) {
		// Per concept and column: unambiguous whatever the names hold.
		f.per_concept_ = true;
		for (const JsonValue &item : features->items) {
			const JsonValue *concept = item.Find("concept");
			const JsonValue *column = item.Find("column");
			const JsonValue *kind = item.Find("kind");
			if (!concept || !column || !kind) {
				throw FeaturiserError("featuriser JSON: a feature names no concept, column or kind");
			}
			Entry e;
			e.concept = concept->text;
			e.column = column->text;
			e.kind = KindNamed(kind->text);
			if (const JsonValue *stats = item.Find("stats")) {
				Stats(*stats, e.mean, e.std);
			}
			if (const JsonValue *map = item.Find("map")) {
				e.codes = Codes(*map);
			}
			if (const JsonValue *width = item.Find("width")) {
				e.width = WholeNumber(*width, kMaxWidth, "a text width");
				if (e.width < 0) {
					throw FeaturiserError("featuriser JSON: a text width is negative");
				}
			}
			// Read after "width" so that a hashed column ends up with kHashWidth whatever width
			// was given. An embedded column is accepted here and refused only when ColumnsFor is
			// asked for it.
			if (const JsonValue *encoding = item.Find("encoding")) {
				e.embedded = encoding->text == "embedding";
				e.hashed = encoding->text == "hash";
				if (e.hashed) {
					e.width = kHashWidth;
				}
			}
			f.entries_.push_back(std::move(e));
		}
		return f;
	}
	// Keyed "<concept>.<column>": the arrays name the columns, the state objects hold their state.
	f.numeric_names_ = Names(form, "continuous");
	// Integer names follow the continuous ones in one list, so a name in both is taken once by
	// ColumnsFor.
	for (auto &name : Names(form, "integer")) {
		f.numeric_names_.push_back(name);
	}
	f.category_names_ = Names(form, "category");
	f.datetime_names_ = Names(form, "datetime");
	f.text_names_ = Names(form, "text");
	// Turns one state object into entries. Datetime columns have no such object, as their scaling
	// is fixed in BuildFeatures.
	auto state = [&](const char *member, FeatureKind kind) {
		if (const JsonValue *object = form.Find(member)) {
			for (const auto &m : object->members) {
				Entry e;
				e.column = m.first; // the whole key; matched against "<concept>.<column>" later
				e.kind = kind;
				if (kind == FeatureKind::Numeric) {
					Stats(m.second, e.mean, e.std);
				} else if (kind == FeatureKind::Category) {
					e.codes = Codes(m.second);
				} else {
					e.width = WholeNumber(m.second, kMaxWidth, "a text width");
				}
				f.entries_.push_back(std::move(e));
			}
		}
	};
	state("continuous_stats", FeatureKind::Numeric);
	state("category_maps", FeatureKind::Category);
	state("text_dims", FeatureKind::Text);
	return f;
}

std::vector<FeatureColumn> Featuriser::ColumnsFor(const std::string &concept,
                                                  const std::vector<std::string> &columns) const {
	std::set<std::string> present(columns.begin(), columns.end());
	std::vector<FeatureColumn> out;
	auto text_column = [&](FeatureColumn &c, int64_t width, bool hashed, bool embedded) {
		if (embedded) {
			throw FeaturiserError("the text column '" + c.column + "' of " + concept +
			                      " was encoded with a sentence model, which the engine cannot run");
		}
		c.width = width;
		c.hashed = hashed;
	};
	// The order of kinds in the result matters: when two columns produce the same feature key,
	// BuildFeatures keeps the later one.
	const FeatureKind passes[] = {FeatureKind::Numeric, FeatureKind::Category, FeatureKind::Datetime,
	                              FeatureKind::Text};
	if (per_concept_) {
		for (FeatureKind pass : passes) {
			for (const Entry &e : entries_) {
				if (e.kind != pass || e.concept != concept || !present.count(e.column)) {
					continue;
				}
				FeatureColumn c;
				c.column = e.column;
				c.kind = e.kind;
				c.mean = e.mean;
				c.std = e.std;
				c.codes = e.codes;
				if (e.kind == FeatureKind::Text) {
					text_column(c, e.width, e.hashed, e.embedded);
				}
				out.push_back(std::move(c));
			}
		}
		return out;
	}
	auto state_of = [&](FeatureKind kind, const std::string &column) -> const Entry * {
		const Entry *found = nullptr;
		// For concept "person" and column "age" the key is "person.age". The last matching entry
		// wins.
		std::string key = concept + "." + column;
		for (const Entry &e : entries_) {
			if (e.kind == kind && e.column == key) {
				found = &e;
			}
		}
		return found;
	};
	// The lists must stand in the same order as passes, since one index p reads both.
	const std::vector<std::string> *lists[] = {&numeric_names_, &category_names_, &datetime_names_, &text_names_};
	for (size_t p = 0; p < 4; p++) {
		// A fresh set for each kind: a name repeated within a list gives one column, while a name
		// in two lists gives one for each kind.
		std::set<std::string> seen;
		for (const std::string &name : *lists[p]) {
			if (!present.count(name) || !seen.insert(name).second) {
				continue;
			}
			FeatureColumn c;
			c.column = name;
			c.kind = passes[p];
			const Entry *state = state_of(passes[p], name);
			if (state) {
				c.mean = state->mean;
				c.std = state->std;
				c.codes = state->codes;
			}
			if (c.kind == FeatureKind::Text) {
				// This form does not say how a text was encoded: 16 columns are word-hash counts, any
				// other width came from a sentence model.
				int64_t width = state ? state->width : 0;
				// Width 16 is hashed and any other nonzero width throws. Without state the width
				// is 0, which is neither, and the column adds no features.
				text_column(c, width, width == kHashWidth, width != 0 && width != kHashWidth);
			}
			out.push_back(std::move(c));
		}
	}
	return out;
}

// ---- the feature rows

FeatureMatrix BuildFeatures(const std::vector<FeatureColumn> &columns, const std::vector<ColumnValues> &values,
                            size_t rows) {
	// Feature key -> (column index, slot within the column); a later pass replaces an earlier key.
	std::map<std::string, std::pair<size_t, int>> keys;
	// The position in this array is the slot number that the Datetime case below tests, so the two
	// must keep the same order.
	static const char *const kDateSuffixes[] = {"_year", "_month", "_day", "_dayofweek"};
	for (size_t i = 0; i < columns.size(); i++) {
		const FeatureColumn &c = columns[i];
		switch (c.kind) {
		case FeatureKind::Numeric:
		case FeatureKind::Category:
			// Assigning replaces an earlier holder of the key: a numeric column "a_year" gives way
			// to the year of a datetime column "a" that comes later, and the matrix has one column
			// for both.
			keys[c.column] = {i, 0};
			break;
		case FeatureKind::Datetime:
			for (int k = 0; k < 4; k++) {
				keys[c.column + kDateSuffixes[k]] = {i, k};
			}
			break;
		case FeatureKind::Text:
			for (int64_t k = 0; k < c.width; k++) {
				keys[c.column + "_dim_" + std::to_string(k)] = {i, static_cast<int>(k)};
			}
			break;
		}
	}
	FeatureMatrix m;
	m.rows = rows;
	// Without any feature each row still gets a single column of zeros, so the width is never 0.
	m.width = keys.empty() ? 1 : keys.size();
	m.values.assign(rows * m.width, 0.0f);
	if (keys.empty()) {
		return m;
	}
	// Text columns: the word counts of each row, computed once per column.
	std::map<size_t, std::vector<std::array<double, kHashWidth>>> counts;
	for (size_t i = 0; i < columns.size(); i++) {
		if (columns[i].kind != FeatureKind::Text || !columns[i].hashed) {
			continue;
		}
		// Each bucket is a separate feature key, so counting in the loop below would split and
		// hash the same text 16 times. values runs parallel to columns and needs an entry for each
		// row.
		auto &rows_counts = counts[i];
		rows_counts.assign(rows, {});
		for (size_t r = 0; r < rows; r++) {
			const auto &text = values[i].texts[r];
			if (!text) {
				continue;
			}
			for (const std::string &word : LowerWords(*text)) {
				rows_counts[r][static_cast<size_t>(WordBucket(word, kHashWidth))] += 1.0;
			}
		}
	}
	size_t col = 0;
	// The map yields its keys in byte order, and that order fixes the matrix columns: "t_dim_10"
	// comes before "t_dim_2", whatever order the columns were given in.
	for (const auto &key : keys) {
		size_t i = key.second.first;
		int slot = key.second.second;
		const FeatureColumn &c = columns[i];
		const ColumnValues &v = values[i];
		for (size_t r = 0; r < rows; r++) {
			double x = 0.0;
			switch (c.kind) {
			case FeatureKind::Numeric: {
				// A missing number counts as 0 before scaling, not after: with mean 10 and std 5
				// it becomes -2.
				double raw = v.numbers[r] ? *v.numbers[r] : 0.0;
				x = (raw - c.mean) / c.std;
				break;
			}
			case FeatureKind::Category: {
				// A null is looked up under the name "missing", like a real value of that text. A
				// category without a code gives 0, the same as one whose code is 0.
				auto found = c.codes.find(v.texts[r] ? *v.texts[r] : std::string("missing"));
				x = found == c.codes.end() ? 0.0 : static_cast<double>(found->second);
				break;
			}
			case FeatureKind::Datetime: {
				// Each date part is scaled on its own: 15 March 2024 gives 2.4 for the year, 2/12
				// for the month and 14/31 for the day. A null date gives 0 in all four.
				const auto &d = v.dates[r];
				if (!d) {
					x = 0.0;
				} else if (slot == 0) {
					x = (static_cast<double>((*d)[0]) - 2000.0) / 10.0;
				} else if (slot == 1) {
					x = (static_cast<double>((*d)[1]) - 1.0) / 12.0;
				} else if (slot == 2) {
					x = (static_cast<double>((*d)[2]) - 1.0) / 31.0;
				} else {
					x = static_cast<double>((*d)[3]) / 7.0;
				}
				break;
			}
			case FeatureKind::Text: {
				auto found = counts.find(i);
				// A text column that is not hashed has no counts and stays at 0.
				x = found == counts.end() ? 0.0 : found->second[r][static_cast<size_t>(slot)];
				break;
			}
			}
			// Values lie row by row: with width 3, row 2 and column 1 land at index 7.
			m.values[r * m.width + col] = static_cast<float>(x);
		}
		col++;
	}
	return m;
}

} // namespace ml
} // namespace vesk
