// Escaping of text for the plug-in's messages and log entries: the quoted
// form used by %q in messages, and JSON string literals as the serve log
// writes them.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

// `text` in double quotes with backslash escapes: \" and \\, the C escapes
// \a \b \f \n \r \t \v, other control bytes and bytes that are not valid
// UTF-8 as \xNN, and non-printable characters as \uNNNN or \UNNNNNNNN
// (lower-case hex). Printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII blank) stay as they are.
std::string QuoteText(std::string_view text);

// Appends `text` to `out` as a JSON string literal: quotes, backslash and
// control characters escaped, "<", ">" and "&" written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, and every byte that is not valid UTF-8
// replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace plugin
