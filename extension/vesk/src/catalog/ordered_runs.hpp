// The proof that a table's identity is unique because its rows, in one order, come with strictly
// increasing identities: strictly increasing values are pairwise distinct.
//
// The rows arrive in pieces (each thread's chunks, in whatever order the scan hands them out), so
// each piece is cut into runs: rows whose order numbers (the table's row ids) and identities both
// strictly increase. The runs of every piece are gathered, sorted by their first order number,
// and the whole is proven when each run ends before the next begins, in order number and in
// identity: the runs then chain into one sequence of all the rows in which the identities
// strictly increase. The order numbers serve only as that witness order: whatever they are, the
// proof holds as long as every row is in exactly one run.
//
// Comparisons follow SQL's: a NULL that decides a comparison leaves it unknown, which proves
// nothing; floating-point values compare as DuckDB orders and groups them (-0.0 equals 0.0, NaN
// equals NaN and comes after every other value), so strictly greater never joins two values that
// a grouping would take as one. Standalone C++17, no DuckDB headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {
namespace catalog {

// One identity column's value, of one of the classes the proof compares. A column holds values of
// one class only.
struct KeyPart {
	enum class Kind : uint8_t { Null, Signed, Unsigned, Double, Text };
	Kind kind = Kind::Null;
	int64_t signed_value = 0;
	uint64_t unsigned_value = 0;
	double double_value = 0;
	std::string text;

	static KeyPart Missing();
	static KeyPart OfSigned(int64_t value);
	static KeyPart OfUnsigned(uint64_t value);
	static KeyPart OfDouble(double value);
	static KeyPart OfText(std::string value);
};

using Key = std::vector<KeyPart>;

// How a value or an identity compares with another (the numbers are relied on: Less 0, Equal 1,
// Greater 2).
enum class Order : uint8_t { Less = 0, Equal = 1, Greater = 2, Unknown = 3 };

// Doubles as DuckDB orders them (see the top of this file).
Order CompareDoubles(double a, double b);
// Two values of one column; Unknown when either is NULL.
Order ComparePart(const KeyPart &a, const KeyPart &b);
// Two identities of the same columns, lexicographically; Unknown where a NULL decides.
Order CompareKeys(const Key &a, const Key &b);

// Rows in strictly increasing order number and identity, from `first` to `last`.
struct Run {
	int64_t first_row = 0;
	int64_t last_row = 0;
	Key first;
	Key last;
};

// The runs gathered so far, or the knowledge that nothing can be proven.
class OrderedRuns {
public:
	// The most runs kept: more prove nothing (the rows are not in identity order).
	static constexpr size_t kMaxRuns = 1 << 18;

	bool Failed() const {
		return failed_;
	}
	void Fail();
	// Adds a run (rows `first_row` .. `last_row` of increasing identities `first` .. `last`); it
	// continues the last run added when it starts at the next order number with a greater
	// identity, and fails everything when it starts after it in order number but not in identity
	// (two rows out of order). A run that spans order numbers held by another piece's run is
	// refused when the runs are chained, which proves nothing but is never wrong.
	void Add(Run run);
	// Takes the runs of `other` (which is left empty).
	void Merge(OrderedRuns &other);
	// Whether every row added is proven to have an identity of its own (see the top of this file).
	// An empty set of rows is proven.
	bool Proven();
	size_t RunCount() const {
		return runs_.size();
	}

private:
	bool failed_ = false;
	std::vector<Run> runs_;
};

} // namespace catalog
} // namespace vesk
