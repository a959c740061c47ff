/*
 * Converts a test number to and from its decimal text, leaving the scan to base::ParseInt32Text
 * and turning its error code into a message that quotes the input.
 */
#include "statuscake/test_identifier.h"

#include <cstdint>
#include <string>

#include "base/int_text.h"
#include "base/quote.h"

namespace statuscake {
namespace {

base::Error ParseError(std::string_view id, const char* reason) {
  return base::Error("parsing test identifier " + base::QuoteText(id) + ": " + reason);
}

}  // namespace

base::Result<int32_t> ParseTestID(std::string_view id) {
  const base::Int32Text n = base::ParseInt32Text(id, base::PlusSign::kAllowed);
  switch (n.error) {
    case base::IntTextError::kNone:
      return n.value;
    case base::IntTextError::kSyntax:
      return ParseError(id, "invalid syntax");
    case base::IntTextError::kRange:
      break;
  }
  // Only kRange gets here; the switch has no default, so a compiler can warn about an unhandled
  // enumerator.
  return ParseError(id, "value out of range");
}

std::string FormatTestID(int32_t id) { return std::to_string(id); }

}  // namespace statuscake
