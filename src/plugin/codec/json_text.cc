/*
 * Writes JSON string literals and trims the JSON reader's error texts.
 */
#include "plugin/codec/json_text.h"

#include <cstdio>
#include <cstring>

namespace plugin {

void AppendRawJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
    // below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string JSONReaderText(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s[0] == '[') {
    // A text with no closing bracket and space is kept whole; "[x] bad" gives "bad".
    size_t end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace plugin
