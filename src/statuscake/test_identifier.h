// The instance identifier of a statuscake_test: the service's test number as
// decimal text.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace statuscake {

// Parses an identifier: an optional "+" or "-", then one or more ASCII digits
// and nothing else (leading zeros allowed), within the signed 32-bit range.
// The error quotes the text and says whether its syntax is invalid or its
// value out of range, e.g. `parsing test identifier "abc": invalid syntax`.
base::Result<int32_t> ParseTestID(std::string_view id);

// The identifier text of a test number: "%d".
std::string FormatTestID(int32_t id);

}  // namespace statuscake
