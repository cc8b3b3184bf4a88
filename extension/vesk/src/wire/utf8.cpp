/*
 * Measures sequences from the front of the text, one at a time. Both public functions use the same
 * measure, so they agree on which byte is malformed: one stops there, the other escapes it and
 * carries on.
 */
#include "wire/utf8.hpp"

#include <algorithm>

namespace vesk {
namespace wire {

namespace {

// Length of the well-formed sequence that starts at `i`, or 0 when the byte
// there does not start one.
size_t SequenceLength(const unsigned char *bytes, size_t n, size_t i) {
	unsigned char c = bytes[i];
	if (c < 0x80) {
		return 1;
	}
	size_t len;
	// E0 and F0 raise `lo` to shut out overlong forms, ED lowers `hi` to shut out surrogates (ED
	// A0 80 would be U+D800), and F4 lowers it to stop at U+10FFFF.
	unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
	if (c >= 0xC2 && c <= 0xDF) {
		len = 2;
	} else if (c == 0xE0) {
		len = 3, lo = 0xA0;
	} else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
		len = 3;
	} else if (c == 0xED) {
		len = 3, hi = 0x9F;
	} else if (c == 0xF0) {
		len = 4, lo = 0x90;
	} else if (c >= 0xF1 && c <= 0xF3) {
		len = 4;
	} else if (c == 0xF4) {
		len = 4, hi = 0x8F;
	} else {
		return 0;
	}
	// The length test must come first: it keeps this and the later reads inside the text.
	if (i + len > n || bytes[i + 1] < lo || bytes[i + 1] > hi) {
		return 0;
	}
	for (size_t k = 2; k < len; k++) {
		if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
			return 0;
		}
	}
	return len;
}

} // namespace

size_t FirstInvalidUtf8(std::string_view text) {
	const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
	size_t n = text.size();
	for (size_t i = 0; i < n;) {
		size_t len = SequenceLength(bytes, n, i);
		if (len == 0) {
			return i;
		}
		i += len;
	}
	return kValidUtf8;
}

std::string EscapeInvalidUtf8(std::string_view text) {
	static const char kHex[] = "0123456789ABCDEF";
	const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
	size_t n = text.size();
	std::string out;
	out.reserve(n);
	for (size_t i = 0; i < n;) {
		size_t len = SequenceLength(bytes, n, i);
		if (len == 0 || bytes[i] == 0) {
			out += "\\x";
			out += kHex[bytes[i] >> 4];
			out += kHex[bytes[i] & 0xF];
			// Only one byte is skipped, so E2 41 becomes \xE2 followed by A.
			i++;
			continue;
		}
		out.append(text.data() + i, len);
		i += len;
	}
	return out;
}

} // namespace wire
} // namespace vesk
