/*
 * Compares identity keys part by part and keeps the runs that OrderedRuns chains into a proof. Add
 * joins a run to the last one kept where it can, Merge pools two sets without joining them, and
 * Proven sorts what is left and checks each neighbouring pair. Failure is final: once failed_ is
 * set, later runs are dropped and Proven answers false.
 */
#include "ordered_runs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vesk {
namespace catalog {

KeyPart KeyPart::Missing() {
	return KeyPart();
}

KeyPart KeyPart::OfSigned(int64_t value) {
	KeyPart part;
	part.kind = Kind::Signed;
	part.signed_value = value;
	return part;
}

KeyPart KeyPart::OfUnsigned(uint64_t value) {
	KeyPart part;
	part.kind = Kind::Unsigned;
	part.unsigned_value = value;
	return part;
}

KeyPart KeyPart::OfDouble(double value) {
	KeyPart part;
	part.kind = Kind::Double;
	part.double_value = value;
	return part;
}

KeyPart KeyPart::OfText(std::string value) {
	KeyPart part;
	part.kind = Kind::Text;
	part.text = std::move(value);
	return part;
}

namespace {

template <class T>
Order CompareValues(const T &a, const T &b) {
	return a < b ? Order::Less : (b < a ? Order::Greater : Order::Equal);
}

} // namespace

Order CompareDoubles(double a, double b) {
	bool a_nan = std::isnan(a);
	bool b_nan = std::isnan(b);
	if (a_nan || b_nan) {
		// NaN is settled before CompareValues because every < against NaN is false: NaN and 5.0
		// would come out Equal there, while here NaN is Greater.
		return a_nan == b_nan ? Order::Equal : (a_nan ? Order::Greater : Order::Less);
	}
	// -0.0 == 0.0 here, as in DuckDB's comparisons and grouping.
	return CompareValues(a, b);
}

Order ComparePart(const KeyPart &a, const KeyPart &b) {
	if (a.kind == KeyPart::Kind::Null || b.kind == KeyPart::Kind::Null || a.kind != b.kind) {
		return Order::Unknown;
	}
	switch (a.kind) {
	case KeyPart::Kind::Signed:
		return CompareValues(a.signed_value, b.signed_value);
	case KeyPart::Kind::Unsigned:
		return CompareValues(a.unsigned_value, b.unsigned_value);
	case KeyPart::Kind::Double:
		return CompareDoubles(a.double_value, b.double_value);
	case KeyPart::Kind::Text: {
		// Byte order, as DuckDB compares text without a collation.
		int c = a.text.compare(b.text);
		return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Equal);
	}
	default:
		return Order::Unknown;
	}
}

Order CompareKeys(const Key &a, const Key &b) {
	if (a.size() != b.size()) {
		return Order::Unknown;
	}
	// The first part that is not Equal decides, Unknown included: (1, NULL) against (2, NULL) is
	// Less, but (1, NULL) against (1, 5) is Unknown.
	for (size_t i = 0; i < a.size(); i++) {
		Order order = ComparePart(a[i], b[i]);
		if (order != Order::Equal) {
			return order;
		}
	}
	return Order::Equal;
}

void OrderedRuns::Fail() {
	failed_ = true;
	runs_.clear();
	runs_.shrink_to_fit();
}

void OrderedRuns::Add(Run run) {
	if (failed_) {
		return;
	}
	if (!runs_.empty() && run.first_row > runs_.back().last_row) {
		Run &open = runs_.back();
		if (CompareKeys(open.last, run.first) != Order::Less) {
			// Two rows whose identities do not increase with their order number: no order of
			// all the rows by order number has increasing identities.
			Fail();
			return;
		}
		// Rows 0..9 and 10..19 become 0..19, while 0..9 and 12..19 stay apart because another
		// piece may hold 10 and 11. The + 1 cannot overflow, as last_row is below first_row here.
		if (run.first_row == open.last_row + 1) {
			// No row of another piece can come between the two: one run.
			open.last_row = run.last_row;
			open.last = std::move(run.last);
			return;
		}
	}
	if (runs_.size() >= kMaxRuns) {
		Fail();
		return;
	}
	runs_.push_back(std::move(run));
}

void OrderedRuns::Merge(OrderedRuns &other) {
	if (other.failed_) {
		Fail();
	}
	if (failed_) {
		other.runs_.clear();
		return;
	}
	// Checked before anything moves, and on the plain sum: runs that would join still count
	// separately.
	if (runs_.size() + other.runs_.size() > kMaxRuns) {
		Fail();
		other.runs_.clear();
		return;
	}
	for (Run &run : other.runs_) {
		runs_.push_back(std::move(run));
	}
	other.runs_.clear();
}

bool OrderedRuns::Proven() {
	if (failed_) {
		return false;
	}
	std::sort(runs_.begin(), runs_.end(), [](const Run &a, const Run &b) { return a.first_row < b.first_row; });
	for (size_t i = 1; i < runs_.size(); i++) {
		const Run &before = runs_[i - 1];
		const Run &after = runs_[i];
		// The >= also refuses a shared row, such as 0..5 followed by 5..9. Unknown is not Less, so
		// a deciding NULL leaves the whole unproven.
		if (before.last_row >= after.first_row || CompareKeys(before.last, after.first) != Order::Less) {
			return false;
		}
	}
	return true;
}

} // namespace catalog
} // namespace vesk
