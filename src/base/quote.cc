/*
 * Escapes text byte by byte or code point by code point into quoted messages, single-line log text
 * and JSON string literals. The JSON writers share one loop that copies runs of plain bytes whole
 * and stops only at a byte needing attention, with two flags selecting the variant. Message
 * quoting instead decodes every code point, because whether one prints depends on its Unicode
 * category. The JSON functions append to the caller's string, while the other two return a new
 * one; no state is kept between calls.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdint>

#include "base/utf8.h"

namespace base {
namespace {

// Whether `cp` is written as itself: letters, marks, digits, punctuation,
// symbols and the ASCII space.
bool IsPrintable(utf8proc_int32_t cp) {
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

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, zero-padded; higher bits of `v` are dropped.
// For 0x1f and 4 digits the shifts 12, 8, 4, 0 give "001f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// What a JSON string variant escapes beyond what all of them do.
struct JsonForm {
  bool short_bf;   // \b and \f rather than \u0008 and \u000c
  bool html_safe;  // "<", ">", "&", U+2028 and U+2029 escaped; bad UTF-8 repaired
};

// Whether byte `c` is written as it is, in a run of such bytes.
bool IsPlainJsonByte(unsigned char c, JsonForm form) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (!form.html_safe) return true;
  // Bytes from 0x80 up end the run here so that the caller decodes them; in the other forms they
  // count as plain and never reach the decoder.
  return c < 0x80 && c != '<' && c != '>' && c != '&';
}

// `text` must not view into `out`, whose buffer may move as it grows.
void AppendJsonString(std::string& out, std::string_view text, JsonForm form) {
  out += '"';
  while (!text.empty()) {
    size_t run = 0;
    while (run < text.size() && IsPlainJsonByte(static_cast<unsigned char>(text[run]), form)) ++run;
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    // The run may have taken the rest of the text, and both text[0] and DecodeUtf8 need at least
    // one byte.
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {  // the HTML-safe form only
      const Utf8Char u = DecodeUtf8(text);
      if (u.code_point < 0) {
        out += "\\ufffd";
      } else if (u.code_point == 0x2028 || u.code_point == 0x2029) {
        out += "\\u";
        AppendHex(out, static_cast<uint32_t>(u.code_point), 4);
      } else {
        out.append(text.substr(0, u.size));
      }
      text.remove_prefix(u.size);
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b':
        if (form.short_bf) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (form.short_bf) {
          out += "\\f";
          continue;
        }
        break;
      default: break;
    }
    out += "\\u";  // the other control bytes, and "<", ">", "&" when HTML-safe
    AppendHex(out, c, 4);
  }
  out += '"';
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8(text);
    const int32_t cp = c.code_point;
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Only one byte is skipped, so decoding resumes at the next: ED A0 80 comes out as
      // \xed\xa0\x80.
      text.remove_prefix(1);
      continue;
    }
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
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(cp), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(cp), 8);
        }
    }
    text.remove_prefix(c.size);
  }
  out += '"';
  return out;
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes would compare as negative and be escaped without this
    // conversion.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        AppendHex(out, c, 2);
    }
  }
  return out;
}

void AppendRawJsonString(std::string& out, std::string_view text) {
  AppendJsonString(out, text, {.short_bf = false, .html_safe = false});
}

void AppendDumpJsonString(std::string& out, std::string_view text) {
  // Without `html_safe` nothing is decoded, so the validity of `text` rests on the caller.
  AppendJsonString(out, text, {.short_bf = true, .html_safe = false});
}

void AppendHtmlSafeJsonString(std::string& out, std::string_view text) {
  AppendJsonString(out, text, {.short_bf = false, .html_safe = true});
}

}  // namespace base
