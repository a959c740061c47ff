// Quoted text for messages: the form that %q gives a string in the messages
// this system writes ("invalid value for \"a.b\"", "parsing test identifier
// \"x\": invalid syntax").
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` in double quotes with backslash escapes: \" and \\; \a \b \f \n \r
// \t \v for those control characters; \xNN for every other ASCII control
// byte (DEL included) and for each byte that is not part of valid UTF-8
// (truncated, overlong and surrogate sequences byte by byte); \uNNNN or
// \UNNNNNNNN for code points that do not print (spaces other than " ",
// separators, format and other control characters, non-characters). Letters,
// marks, digits, punctuation and symbols stay as they are. The result is
// always valid UTF-8.
std::string QuoteText(std::string_view text);

}  // namespace base
