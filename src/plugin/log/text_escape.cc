#include "plugin/log/text_escape.h"

#include <cstdint>

#include "base/utf8.h"

namespace plugin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit to the lowest, keeping leading zeros: 0x3c with four digits gives
  // "003c".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void AppendHtmlSafeJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(text);
    const int32_t cp = c.code_point;
    std::string_view piece = text.substr(0, c.size);
    text.remove_prefix(c.size);
    switch (cp) {
      // Each continue resumes the while loop, skipping the output code below the switch.
      case -1: out += "\\ufffd"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Four digits suffice, as the largest value escaped here is 0x2029.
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
