// Shortening of the messages both extensions hand to DuckDB. Header only, no DuckDB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace message_text {

// The largest position at most `i` that does not fall inside a UTF-8 sequence.
inline size_t CharacterBoundary(std::string_view text, size_t i) {
	while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
		i--;
	}
	return i;
}

// `text` cut to at most about `limit` bytes, on a character boundary: its first part, a note of
// how many bytes were left out, and its last `tail` bytes. Shorter text comes back unchanged. Every
// error message passes through it, so a message quotes at most a short prefix of a long argument.
inline std::string ShortenMiddle(std::string_view text, size_t limit, size_t tail) {
	if (text.size() <= limit) {
		return std::string(text);
	}
	tail = std::min(tail, limit / 2);
	size_t head_end = CharacterBoundary(text, limit - tail);
	size_t tail_start = CharacterBoundary(text, text.size() - tail);
	while (tail_start < text.size() && (static_cast<unsigned char>(text[tail_start]) & 0xC0) == 0x80) {
		tail_start++;
	}
	std::string out(text.substr(0, head_end));
	out += "... (" + std::to_string(tail_start - head_end) + " bytes left out) ...";
	out.append(text.substr(tail_start));
	return out;
}

} // namespace message_text
