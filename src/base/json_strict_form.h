// Valid JSON text in the form a strict JSON parser (nlohmann's) takes.
//
// Two things are valid JSON that such a parser refuses: a \u escape of a
// surrogate that is not one half of a pair ("\ud83d" alone, "\udc00", a high
// surrogate followed by anything but a low one), and a number beyond the
// double range (1e400, a 400-digit integer). Anywhere in a text, either makes
// the whole text unreadable to it, even where the reader would have skipped
// the member. The strict form of a text replaces:
// - each lone surrogate escape by "\ufffd" (six bytes for six), which reads
//   as U+FFFD, the replacement character;
// - each number beyond the double range by "0" followed by spaces to the
//   number's length; the number is listed, with its place among all the
//   numbers of the text, so that a reader can take its text instead of the
//   zero the parser reports.
// Every other byte stays at its offset, so a parser's error positions in the
// strict form are those of the text. The scan follows JSON's lexical rules
// only (strings and their escapes, number tokens); text that is not JSON is
// left for the parser to refuse, and what follows the first error of a text
// is not looked at by any parser, so may be replaced or not. A null byte
// outside a string ends the text for nlohmann's parser, and so for the scan.
//
// Thread safety: pure functions; a StrictForm is a plain value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A number the strict form replaced: its place among the number tokens of
// the text (the first is 0) and its text, a view of the original text.
struct ReplacedNumber {
  size_t index = 0;
  std::string_view text;
};

struct StrictForm {
  // The strict form: the text itself when nothing needed replacing (a view
  // of the caller's text), else a view of `copy`.
  std::string_view text;
  std::string copy;
  // In the order of the text; empty when no number was replaced.
  std::vector<ReplacedNumber> numbers;
};

// Follows a parser's number events over a strict form: call Take once for
// each number the parser reports, in order; it gives the replaced number
// that the number stands for, or null for a number of the text itself.
// REQUIRES: the StrictForm outlives it.
class ReplacedNumberCursor {
 public:
  explicit ReplacedNumberCursor(const StrictForm& form) : numbers_(form.numbers) {}

  const ReplacedNumber* Take() {
    const ReplacedNumber* replaced =
        next_ < numbers_.size() && numbers_[next_].index == count_ ? &numbers_[next_++] : nullptr;
    ++count_;
    return replaced;
  }

 private:
  const std::vector<ReplacedNumber>& numbers_;
  size_t count_ = 0;  // numbers reported so far
  size_t next_ = 0;   // the first replaced number not yet reported
};

// The strict form of `text`. REQUIRES: `text` outlives the result (its text
// and numbers may view it).
StrictForm MakeStrictForm(std::string_view text);

// Whether a JSON number token (as the grammar writes it) is beyond the
// double range, i.e. its nearest double is infinite. A token of other text
// is not.
bool IsBeyondDoubleRange(std::string_view number);

// Whether a JSON number token has a whole value (1, 1.0, 1e400, 100e-2); a
// token of other text has not.
bool IsWholeNumber(std::string_view number);

}  // namespace base
