/*
 * Tests whether neighbouring rows keep the run rules and carries that test across the borders of
 * pieces. `Add` joins a piece to the last one where it can, `Merge` only gathers the pieces of
 * another instance, and `Proven` sorts and joins what is left. `Breaks` is the per-row test behind
 * each join. Once `failed_` is set it stays set, and `Proven` then answers false.
 */
#include "identity_runs.hpp"

#include <algorithm>
#include <utility>

namespace vesk {
namespace catalog {

bool NotDistinct(const Key &a, const Key &b) {
	for (size_t i = 0; i < a.size() && i < b.size(); i++) {
		bool null_a = a[i].kind == KeyPart::Kind::Null;
		bool null_b = b[i].kind == KeyPart::Kind::Null;
		// Parts are compared only when both hold a value, so two NULLs match and a NULL beside a
		// value does not.
		if (null_a != null_b || (!null_a && ComparePart(a[i], b[i]) != Order::Equal)) {
			return false;
		}
	}
	return a.size() == b.size();
}

bool IdentityRuns::Breaks(const std::vector<const Key *> &before, const Key &row) {
	if (row.empty() || row[0].kind == KeyPart::Kind::Null) {
		return true;
	}
	size_t count = before.size();
	if (count == 0) {
		return false;
	}
	Order step = ComparePart((*before[count - 1])[0], row[0]);
	if (step != Order::Less && step != Order::Equal) {
		return true;
	}
	// With `kRunRows` at 4, first columns 7, 7, 7, 7 pass, but a fifth 7 finds its equal four rows
	// back and breaks.
	if (count >= kRunRows && ComparePart((*before[count - kRunRows])[0], row[0]) != Order::Less) {
		return true;
	}
	for (size_t back = 1; back < kRunRows && back <= count; back++) {
		if (NotDistinct(*before[count - back], row)) {
			return true;
		}
	}
	return false;
}

void IdentityRuns::Fail() {
	failed_ = true;
	pieces_.clear();
	pieces_.shrink_to_fit();
}

bool IdentityRuns::Joins(const RunPiece &before, const RunPiece &after) {
	std::vector<const Key *> window;
	for (const Key &key : before.tail) {
		window.push_back(&key);
	}
	// The head is enough: for a row after the first `kRunRows`, the rows `Breaks` reads all lie
	// inside its own piece.
	for (const Key &key : after.head) {
		if (Breaks(window, key)) {
			return false;
		}
		window.push_back(&key);
	}
	return true;
}

void IdentityRuns::Append(RunPiece &before, RunPiece &after) {
	// Under `kRunRows` rows a piece's head and tail are all its rows.
	if (before.head.size() < kRunRows) {
		for (const Key &key : after.head) {
			if (before.head.size() == kRunRows) {
				break;
			}
			before.head.push_back(key);
		}
	}
	if (after.tail.size() < kRunRows) {
		std::vector<Key> tail = std::move(before.tail);
		for (Key &key : after.tail) {
			tail.push_back(std::move(key));
		}
		// A tail of 2 rows followed by one of 3 makes 5, so the oldest is dropped to leave 4.
		size_t drop = tail.size() > kRunRows ? tail.size() - kRunRows : 0;
		before.tail.assign(std::make_move_iterator(tail.begin() + drop), std::make_move_iterator(tail.end()));
	} else {
		before.tail = std::move(after.tail);
	}
	before.last_row = after.last_row;
}

void IdentityRuns::Add(RunPiece piece) {
	if (failed_) {
		return;
	}
	if (!pieces_.empty()) {
		RunPiece &last = pieces_.back();
		if (piece.first_row == last.last_row + 1 && Joins(last, piece)) {
			Append(last, piece);
			return;
		}
	}
	if (pieces_.size() >= kMaxPieces) {
		Fail();
		return;
	}
	pieces_.push_back(std::move(piece));
}

void IdentityRuns::Merge(IdentityRuns &other) {
	if (failed_ || other.failed_) {
		Fail();
		other.pieces_.clear();
		return;
	}
	if (pieces_.size() + other.pieces_.size() > kMaxPieces) {
		Fail();
		other.pieces_.clear();
		return;
	}
	for (RunPiece &piece : other.pieces_) {
		pieces_.push_back(std::move(piece));
	}
	other.pieces_.clear();
}

bool IdentityRuns::Proven() {
	if (failed_) {
		return false;
	}
	std::sort(pieces_.begin(), pieces_.end(),
	          [](const RunPiece &a, const RunPiece &b) { return a.first_row < b.first_row; });
	for (size_t i = 1; i < pieces_.size(); i++) {
		const RunPiece &before = pieces_[i - 1];
		const RunPiece &after = pieces_[i];
		// After the sort, comparing neighbours finds any overlap; a gap between spans is allowed.
		if (before.last_row >= after.first_row) {
			return false;
		}
	}
	// The pieces joined in order: each join is checked against the last rows before it, which a
	// piece of fewer than `kRunRows` rows takes from the pieces before it too.
	RunPiece whole;
	bool first = true;
	for (RunPiece &piece : pieces_) {
		if (first) {
			whole = std::move(piece);
			first = false;
			continue;
		}
		if (!Joins(whole, piece)) {
			return false;
		}
		Append(whole, piece);
	}
	// The joined whole replaces the pieces, so asking again after a success gives the same answer.
	pieces_.clear();
	if (!first) {
		pieces_.push_back(std::move(whole));
	}
	return true;
}

} // namespace catalog
} // namespace vesk
