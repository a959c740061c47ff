#include "plugin/log/text_escape.h"

#include <cstdint>

namespace plugin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 sequence at the start of `s` (non-empty). Returns the
// code point and sets `len` to its byte count, or returns -1 with `len` = 1
// for an invalid, overlong, surrogate or truncated sequence.
int32_t DecodeOne(std::string_view s, size_t& len) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < n) return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void AppendHtmlSafeJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    size_t len;
    int32_t cp = DecodeOne(text, len);
    std::string_view piece = text.substr(0, len);
    text.remove_prefix(len);
    switch (cp) {
      case -1: out += "\\ufffd"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(cp), 4);
    } else {
      out += piece;
    }
  }
  out += '"';
}

}  // namespace plugin
