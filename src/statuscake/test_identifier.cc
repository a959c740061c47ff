#include "statuscake/test_identifier.h"

#include <cstdint>
#include <string>

#include "base/quote.h"

namespace statuscake {
namespace {

base::Error ParseError(std::string_view id, const char* reason) {
  return base::Error("parsing test identifier " + base::QuoteText(id) + ": " + reason);
}

}  // namespace

base::Result<int32_t> ParseTestID(std::string_view id) {
  std::string_view digits = id;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return ParseError(id, "invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseError(id, "invalid syntax");
  }
  // Accumulate the magnitude; stop as soon as it leaves the 32-bit range, so
  // any number of digits is safe.
  const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
  int64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return ParseError(id, "value out of range");
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::string FormatTestID(int32_t id) { return std::to_string(id); }

}  // namespace statuscake
