/*
 * Checks that blocks of identities hold no duplicates, and stitches separately checked spans of
 * rows into one. Add joins a span that directly follows the last one added, Merge only pools two
 * states' spans, and Proven sorts what is left and joins it from left to right. Failure is sticky:
 * once set, later rows are ignored and merging passes it to both states.
 */
#include "identity_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "identity_runs.hpp"

namespace vesk {
namespace catalog {

namespace {

// A total order of one column's values in which a grouping's equal values are equal: NULL before
// every value, two NULLs equal.
Order GroupOrder(const KeyPart &a, const KeyPart &b) {
	bool null_a = a.kind == KeyPart::Kind::Null;
	bool null_b = b.kind == KeyPart::Kind::Null;
	if (null_a || null_b) {
		return null_a == null_b ? Order::Equal : (null_a ? Order::Less : Order::Greater);
	}
	return ComparePart(a, b);
}

bool GroupsBefore(const Key *a, const Key *b) {
	// A key that is a prefix of the other sorts first, through the size comparison after the loop.
	for (size_t i = 0; i < a->size() && i < b->size(); i++) {
		Order order = GroupOrder((*a)[i], (*b)[i]);
		if (order != Order::Equal) {
			return order == Order::Less;
		}
	}
	return a->size() < b->size();
}

} // namespace

bool NoTwoAlike(std::vector<const Key *> &rows) {
	// Sorting puts equal identities side by side, so comparing neighbours covers every pair.
	std::sort(rows.begin(), rows.end(), GroupsBefore);
	for (size_t i = 1; i < rows.size(); i++) {
		if (NotDistinct(*rows[i - 1], *rows[i])) {
			return false;
		}
	}
	return true;
}

void IdentityBlocks::Fail() {
	failed_ = true;
	kept_ = 0;
	pieces_.clear();
	pieces_.shrink_to_fit();
}

bool IdentityBlocks::Join(BlockPiece &before, BlockPiece &after) {
	// The block still open at the end of `before`: its tail is empty while all its rows are one
	// block.
	std::vector<Key> &last_block = before.one_block ? before.head : before.tail;
	if (last_block.empty() || after.head.empty()) {
		return false;
	}
	Order step = ComparePart(last_block.back()[0], after.head.front()[0]);
	if (step == Order::Less) {
		before.one_block = false;
		// A new block starts at the join, so the old last block is closed and its identities can
		// be dropped, unless it is also the head.
		before.tail = after.one_block ? std::move(after.head) : std::move(after.tail);
		before.last_row = after.last_row;
		return true;
	}
	// The cap applies to the joined block: 4,000 rows meeting 97 more make 4,097, and the join is
	// refused.
	if (step != Order::Equal || last_block.size() + after.head.size() > kMaxBlockRows) {
		return false;
	}
	// The block goes on across the join: each side was checked among itself, so the pairs across
	// are what is left.
	std::vector<const Key *> block;
	block.reserve(last_block.size() + after.head.size());
	for (const Key &key : last_block) {
		block.push_back(&key);
	}
	for (const Key &key : after.head) {
		block.push_back(&key);
	}
	if (!NoTwoAlike(block)) {
		return false;
	}
	// Keys move only after every check has passed, so a refused join leaves both pieces intact.
	last_block.insert(last_block.end(), std::make_move_iterator(after.head.begin()),
	                  std::make_move_iterator(after.head.end()));
	if (!after.one_block) {
		before.one_block = false;
		before.tail = std::move(after.tail);
	}
	before.last_row = after.last_row;
	return true;
}

void IdentityBlocks::Add(BlockPiece piece) {
	if (failed_) {
		return;
	}
	size_t added = Kept(piece);
	if (!pieces_.empty() && piece.first_row == pieces_.back().last_row + 1) {
		BlockPiece &last = pieces_.back();
		size_t was = Kept(last);
		if (!Join(last, piece)) {
			// The two are next to each other in any order of the rows by order number.
			Fail();
			return;
		}
		// Joining may drop a closed tail: a piece keeping 3 + 2 keys, followed by a new block of
		// 4, keeps 3 + 4, so the count grows by 2.
		kept_ = kept_ - was + Kept(last);
	} else {
		pieces_.push_back(std::move(piece));
		kept_ += added;
	}
	if (pieces_.size() > kMaxPieces || kept_ > kMaxKeptRows) {
		Fail();
	}
}

void IdentityBlocks::Merge(IdentityBlocks &other) {
	if (failed_ || other.failed_ || pieces_.size() + other.pieces_.size() > kMaxPieces ||
	    kept_ + other.kept_ > kMaxKeptRows) {
		Fail();
		other.Fail();
		return;
	}
	for (BlockPiece &piece : other.pieces_) {
		pieces_.push_back(std::move(piece));
	}
	kept_ += other.kept_;
	other.pieces_.clear();
	other.kept_ = 0;
}

bool IdentityBlocks::Proven() {
	if (failed_) {
		return false;
	}
	std::sort(pieces_.begin(), pieces_.end(),
	          [](const BlockPiece &a, const BlockPiece &b) { return a.first_row < b.first_row; });
	for (size_t i = 1; i < pieces_.size(); i++) {
		// Spans include both ends, so 0..9 and 9..20 overlap; gaps between them are accepted.
		if (pieces_[i - 1].last_row >= pieces_[i].first_row) {
			return false;
		}
	}
	for (size_t i = 1; i < pieces_.size(); i++) {
		if (!Join(pieces_[0], pieces_[i])) {
			return false;
		}
	}
	if (!pieces_.empty()) {
		pieces_.resize(1);
		kept_ = Kept(pieces_[0]);
	}
	return true;
}

} // namespace catalog
} // namespace vesk
