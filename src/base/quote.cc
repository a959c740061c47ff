/*
 * Builds a quoted copy of a string by walking it from the front, one code point at a time. Each
 * pass decodes the head of the remaining text, appends its own bytes or an escape, then drops what
 * it consumed. The utf8proc category of a code point decides whether it stays readable.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

// Whether `cp` is written as itself: letters, marks, digits, punctuation,
// symbols and the ASCII space.
bool IsPrintable(utf8proc_int32_t cp) {
  // The space has category ZS, which the switch rejects along with U+00A0 and the other spaces.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  // The longest escape, \U and eight digits, needs 11 bytes with its terminator.
  char buf[16];
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8(text);
    const int32_t cp = c.code_point;
    if (cp < 0) {
      // Without the cast, a signed char 0xff would widen to ffffffff and not print as \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    // Quote and backslash count as printable punctuation, so they must be caught before the
    // default branch.
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(0, c.size));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    text.remove_prefix(c.size);
  }
  out += '"';
  return out;
}

}  // namespace base
