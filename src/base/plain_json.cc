/*
 * Reads plain JSON by moving p_ forward through the text, copying only when a string is decoded.
 * The string readers decode, view or skip; SkipValue joins the skipping one with Integer by
 * recursion, while PassContainer follows just quotes and brackets. After a false result p_ stands
 * wherever reading stopped, so trying another way means restoring it first, as Text does.
 */
#include "base/plain_json.h"

#include <cstring>

namespace base {
namespace {

// The bytes a string holds as they are: printable ASCII but for '"' and
// '\\'.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    // DEL (0x7F) is below the bound and so counts as plain; control bytes and bytes from 0x80 on
    // stay false.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

// The cast in the loop keeps a byte such as 0xC3 from becoming a negative index where char is
// signed.
const char* PlainRun(const char* p, const char* end) {
  while (p != end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool PlainJsonScanner::Literal(std::string_view word) {
  // The length is compared first, so the view never reaches past end_. What follows the word is
  // not looked at: "truex" leaves "x" to the caller.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool PlainJsonScanner::String(std::string& out) {
  if (!Take('"')) return false;
  for (;;) {
    const char* run = p_;
    p_ = PlainRun(p_, end_);
    // Copies a whole run at once: ab\nc is appended as "ab", a line feed, then "c". On failure,
    // `out` keeps what was appended so far.
    out.append(run, p_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ != '\\' || ++p_ == end_) return false;  // a control or non-ASCII byte
    switch (*p_++) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;  // \u and anything else
    }
  }
}

bool PlainJsonScanner::UnescapedString(std::string_view& out) {
  if (!Take('"')) return false;
  const char* run = p_;
  p_ = PlainRun(p_, end_);
  // A backslash ends the run too, so a string with an escape fails here and Text turns to String.
  if (p_ == end_ || *p_ != '"') return false;
  out = std::string_view(run, static_cast<size_t>(p_ - run));
  ++p_;
  return true;
}

bool PlainJsonScanner::Text(std::string& decoded, std::string_view& out) {
  const char* start = p_;
  if (UnescapedString(out)) return true;
  // The second reading needs the opening quote again, and String appends, hence the clear. A view
  // of `decoded` holds only until that string next changes.
  p_ = start;
  decoded.clear();
  if (!String(decoded)) return false;
  out = decoded;
  return true;
}

bool PlainJsonScanner::Number(PlainNumber& out) {
  const char* start = p_;
  out.negative = Take('-');
  if (p_ == end_ || !IsAsciiDigit(*p_)) return false;
  const char* digits = p_;
  // A leading zero is the whole integer part: "01" reads as 0 with "1" left over, which Number
  // accepts and Integer declines.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
  }
  const auto count = static_cast<size_t>(p_ - digits);
  out.integral = true;
  if (p_ != end_ && *p_ == '.') {
    out.integral = false;
    ++p_;
    const char* fraction = p_;
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
    if (p_ == fraction) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    out.integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* exponent = p_;
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
    if (p_ == exponent) return false;
  }
  out.literal = std::string_view(start, static_cast<size_t>(p_ - start));
  // Eighteen nines are below 2^63, while 19 digits may not be. "-0" is exact with magnitude 0, its
  // sign kept only in `negative`.
  out.exact = out.integral && count <= 18;
  out.magnitude = 0;
  if (out.exact) {
    for (const char* d = digits; d != digits + count; ++d) out.magnitude = out.magnitude * 10 + static_cast<uint64_t>(*d - '0');
  }
  return true;
}

bool PlainJsonScanner::Integer(PlainNumber& out) {
  // A digit right after the number is a leading zero ("01"): not JSON.
  return Number(out) && out.exact && (p_ == end_ || !IsAsciiDigit(*p_));
}

// Accepts the same strings as String without decoding them; an escape added to one belongs in the
// other.
bool PlainJsonScanner::SkipString() {
  if (!Take('"')) return false;
  for (;;) {
    p_ = PlainRun(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ != '\\' || ++p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      default:
        return false;
    }
  }
}

bool PlainJsonScanner::SkipValue(size_t max_depth) {
  switch (Peek()) {
    case '{':
    case '[': {
      // Bounds the recursion: with max_depth 1, [1] passes and [[1]] fails; a string, number or
      // word passes even at 0.
      if (max_depth == 0) return false;
      const char close = *p_ == '{' ? '}' : ']';
      const bool object = close == '}';
      ++p_;
      SkipSpace();
      // An empty container ends only here. After a comma the loop requires another member, so [1,]
      // fails.
      if (Take(close)) return true;
      for (;;) {
        SkipSpace();
        if (object) {
          if (Peek() != '"' || !SkipString()) return false;
          SkipSpace();
          if (!Take(':')) return false;
          SkipSpace();
        }
        if (!SkipValue(max_depth - 1)) return false;
        SkipSpace();
        if (Take(close)) return true;
        if (!Take(',')) return false;
      }
    }
    case '"':
      return SkipString();
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default: {
      PlainNumber n;
      return Integer(n);
    }
  }
}

bool PlainJsonScanner::PassContainer() {
  // Since the first byte is an opening bracket, `open` is at least 1 before any closing one is met
  // and cannot wrap below zero.
  if (Peek() != '[' && Peek() != '{') return false;
  size_t open = 0;
  while (p_ != end_) {
    switch (*p_++) {
      case '"':
        // To the closing quote: the first one after an even run of
        // backslashes (none, or escaped backslashes).
        for (;;) {
          // Backslashes are counted back no further than p_, just past the opening quote or the
          // last escaped one. In "a\"b\\" the quote after one backslash is passed over, and the
          // one after two closes the string.
          const auto* quote = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
          if (quote == nullptr) return false;
          const char* run = quote;
          while (run != p_ && run[-1] == '\\') --run;
          p_ = quote + 1;
          if ((quote - run) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        ++open;
        break;
      case ']':
      case '}':
        // One counter serves both kinds of bracket: {[1]} goes 1, 2, 1, 0, and a mismatched [1}
        // ends here as well.
        if (--open == 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace base
