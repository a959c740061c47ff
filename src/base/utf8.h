// Walking UTF-8 text one code point at a time, the one decoder that quoting,
// the serve log and the protocol's diagnostics share.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The first code point of some text.
struct Utf8Char {
  // The code point, or -1 when the first byte begins no valid sequence
  // (truncated, overlong or surrogate sequences, code points beyond
  // U+10FFFF, stray continuation bytes).
  int32_t code_point = -1;
  // The bytes it takes: 1..4 for a code point, 1 for an invalid byte.
  size_t size = 1;
};

// The code point that starts `text`. REQUIRES: !text.empty().
Utf8Char DecodeUtf8(std::string_view text);

// Whether all of `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

// `text` with each byte that begins no valid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace base
