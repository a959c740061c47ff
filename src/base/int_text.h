// The one reader of signed 32-bit decimal integers in text: identifiers,
// protocol versions and numbers a reply carries as text. Each caller words
// its own errors from the kind of failure returned here.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

enum class IntTextError : uint8_t {
  kNone,
  kSyntax,  // empty, a sign alone, or anything but one sign and digits
  kRange,   // well formed, but outside -2147483648..2147483647
};

struct Int32Text {
  int32_t value = 0;  // 0 unless error is kNone
  IntTextError error = IntTextError::kNone;
};

// Whether a leading "+" is part of the syntax ("-" always is).
enum class PlusSign : bool { kRefused, kAllowed };

// Reads all of `text`: an optional sign, then one or more ASCII digits
// (leading zeros allowed, any number of them). A syntax error anywhere wins
// over a range error, so "99999999999x" is kSyntax.
Int32Text ParseInt32Text(std::string_view text, PlusSign plus);

}  // namespace base
