// The one scanner of plain JSON: the JSON that this system's peers write
// for its fast readers (protocol 4's call lines, the service's replies):
// objects, arrays, ASCII strings with at most the short escapes, numbers,
// true, false and null. Each piece is read from the front of a view; each
// returns false (leaving the position anywhere) for text that is not plain
// JSON, and the reader built on it then gives the whole text to the general
// parser, which accepts or refuses it with its own error. The readers built
// on it: the protocol-4 tree reader and line readers (plugin/rpc/plain_json.h,
// plugin/netrpc/diff_line.h) and the reply reader (apiclient/json_reader.h).
//
// Thread safety: one scanner per thread; it does not own the text, which
// must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A number as the general parser (nlohmann) reads it:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?.
struct PlainNumber {
  std::string_view literal;  // the number's text
  bool integral = false;     // no fraction, no exponent
  bool negative = false;     // a leading "-"
  // Integral with at most 18 digits, so that it fits both the signed and
  // the unsigned 64-bit type; `magnitude` holds it then (without its sign).
  bool exact = false;
  uint64_t magnitude = 0;
};

class PlainJsonScanner {
 public:
  explicit PlainJsonScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  // The next character; '\0' at the end.
  char Peek() const { return p_ == end_ ? '\0' : *p_; }
  // Takes `c` when it comes next.
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Takes `word` (true, false, null) when it comes next.
  bool Literal(std::string_view word);
  // A string (its opening quote next) of printable ASCII with the short
  // escapes (\" \\ \/ \b \f \n \r \t), decoded and appended to `out`.
  bool String(std::string& out);
  // A string (its opening quote next) without any escape, of printable
  // ASCII (DEL included): a view of its bytes in the text.
  bool UnescapedString(std::string_view& out);
  // A string as String reads it, as a view: of its bytes in the text when
  // it has no escape (no copy), otherwise of `decoded`, which then holds the
  // decoded text (replacing what it held).
  bool Text(std::string& decoded, std::string_view& out);
  // A number (its sign or first digit next).
  bool Number(PlainNumber& out);
  // An integer as Number reads one that is `exact`; anything else (a
  // fraction, an exponent, more digits) is declined.
  bool Integer(PlainNumber& out);
  // One whole value of any kind (numbers: Integer's), nesting at most
  // `max_depth` levels.
  bool SkipValue(size_t max_depth);
  // An array or object (its "[" or "{" next) passed over by its brackets
  // and strings alone, for text that is read again later: it ends where
  // SkipValue ends when the text is plain JSON, and checks nothing else
  // (nor the nesting, which it follows without recursion). False when the
  // text ends first.
  bool PassContainer();
  // Where the scanner is, for a view of what lies between two places.
  const char* Position() const { return p_; }

 private:
  // A string (its opening quote next) passed over.
  bool SkipString();

  const char* p_;
  const char* end_;
};

}  // namespace base
