// UTF-8 checks for text that crosses into or out of the engine.
//
// DuckDB's VARCHAR holds UTF-8, but text can reach the engine without having
// been checked (an Arrow buffer read as-is, percent-escaped bytes of the wire
// AST). The reader, the functions' argument layer and every error message
// use these, so no malformed byte is handed back to DuckDB or to the caller.
#pragma once

#include "../../../shared/message_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {
namespace wire {

constexpr size_t kValidUtf8 = static_cast<size_t>(-1);

// Index of the first byte of `text` that does not belong to a well-formed
// UTF-8 sequence (no overlong forms, no surrogates, nothing above U+10FFFF),
// or kValidUtf8 when all of it is well formed.
size_t FirstInvalidUtf8(std::string_view text);

// `text` with each byte that is not part of a well-formed sequence, and each
// NUL, written as \xNN; well-formed text without NUL comes back unchanged.
std::string EscapeInvalidUtf8(std::string_view text);

// A message cut to its start and its end (shared with the tabfm extension).
using message_text::ShortenMiddle;

} // namespace wire
} // namespace vesk
