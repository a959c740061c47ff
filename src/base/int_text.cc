#include "base/int_text.h"

#include <charconv>
#include <system_error>

namespace base {

Int32Text ParseInt32Text(std::string_view text, PlusSign plus) {
  // std::from_chars takes "-" but not "+", and would stop at the first
  // byte that is not a digit: the syntax is checked here, over the whole
  // text, before the range.
  std::string_view number = text;
  if (plus == PlusSign::kAllowed && number.starts_with('+')) number.remove_prefix(1);
  const std::string_view digits = number.starts_with('-') && number.data() == text.data()
                                      ? number.substr(1)
                                      : number;
  if (digits.empty()) return {0, IntTextError::kSyntax};
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, IntTextError::kSyntax};
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return {0, IntTextError::kRange};
  if (ec != std::errc() || end != number.data() + number.size()) return {0, IntTextError::kSyntax};
  return {value, IntTextError::kNone};
}

}  // namespace base
