#include "base/utf8.h"

#include <cstring>

#include <utf8proc.h>

namespace base {

Utf8Char DecodeUtf8(std::string_view text) {
  utf8proc_int32_t cp = 0;
  // Rejects truncated, overlong and surrogate sequences and code points
  // beyond U+10FFFF.
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                              static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) return Utf8Char{};
  return Utf8Char{cp, static_cast<size_t>(n)};
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII, eight bytes at a time, without the decoder: replies
    // and messages are mostly ASCII.
    size_t ascii = 0;
    for (; ascii + 8 <= text.size(); ascii += 8) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + ascii, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    text.remove_prefix(ascii);
    if (text.empty()) break;
    const Utf8Char c = DecodeUtf8(text);
    if (c.code_point < 0) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8(text);
    if (c.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(0, c.size));
    }
    text.remove_prefix(c.size);
  }
  return out;
}

}  // namespace base
