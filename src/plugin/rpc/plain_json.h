// A fast reader for the plain JSON that call lines are made of: objects,
// arrays, ASCII strings with the short escapes, integers of up to 18 digits,
// true, false and null. It builds the same tree the general parser
// (nlohmann::json::parse) builds from such text, in a fraction of its time,
// and declines any other text (a \u escape, a byte outside printable ASCII
// in a string, a fraction or exponent, a longer integer, anything that is
// not JSON), which the caller then gives to the general parser: that one
// accepts or refuses it with its own error.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mux {

// The pieces of plain JSON text, read from the front of a view; each
// returns false (leaving the position anywhere) for text that is not plain
// JSON as above. For readers that take the values of a known shape without
// building a tree.
class PlainText {
 public:
  explicit PlainText(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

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
  // A string (its opening quote next), appended to `out`.
  bool String(std::string& out);
  // A string (its opening quote next) as a view: of its bytes in the text
  // when it has no escape (no copy), otherwise of `decoded`, which then
  // holds the decoded text (replacing what it held).
  bool Text(std::string& decoded, std::string_view& out);
  // An integer: unsigned without a sign, signed with one.
  bool Integer(nlohmann::json& out);
  // One whole value of any kind, nesting at most `max_depth` levels.
  bool SkipValue(size_t max_depth);
  // An array or object (its "[" or "{" next) passed over by its brackets
  // and strings alone, for text that is read again later: it ends where
  // SkipValue ends when the text is plain JSON, and checks nothing else
  // (nor the nesting, which it follows without recursion). False when the
  // text ends first.
  bool PassContainer();
  // Where the reader is, for a view of what lies between two places.
  const char* Position() const { return p_; }

 private:
  // A string (its opening quote next) passed over.
  bool SkipString();

  const char* p_;
  const char* end_;
};

// The tree of `text` (one JSON value, whitespace around it allowed), or
// nullopt when `text` is not plain JSON as above or nests arrays and
// objects deeper than `max_depth` levels.
std::optional<nlohmann::json> ParsePlainJSON(std::string_view text, size_t max_depth);

}  // namespace mux
